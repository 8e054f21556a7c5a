/*
 * Tests decimal values from their limits to their text: which precision and scale each width
 * accepts, how text becomes a scaled coefficient, how a coefficient is written back, moved to
 * another scale and turned into a sort key. The hand-written tables go through params, which
 * builds a target, and describe, which flattens a parse result into one string so that successes
 * and errors fit the same column. The last test runs the same operations over rows of a data file
 * found through KESTRUM_TEST_DATA_DIR.
 */
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kestrum/decimal/decimal.h"
#include "kestrum/error/rep.h"

namespace kestrum::decimal {
namespace {

// Unwraps without checking, so it suits targets that are expected to be valid. The limits test
// calls decimal_parameters itself because it needs the error.
DecimalParameters params(DecimalWidth width, uint8_t precision, int8_t scale) {
  return decimal_parameters(width, precision, scale).value();
}

// "ok:<coefficient>@<scale>/<d128|d256>" or "<ErrorKind name>: <message>".
std::string describe(const Result<ParsedDecimal>& r) {
  // The error branch must come first, since the lines below dereference the result. Both
  // coefficient widths are then printed through I256, so one text routine serves them, and the
  // suffix tells which alternative was held.
  if (!r) return std::string(error_kind_name(r.error().kind())) + ": " + r.error().message();
  if (const auto* d = std::get_if<Decimal128>(&*r)) {
    return "ok:" + int256::i256_text(I256::from_i128(d->coefficient)) + "@" + std::to_string(d->scale) + "/d128";
  }
  const auto& d = std::get<Decimal256>(*r);
  return "ok:" + int256::i256_text(d.coefficient) + "@" + std::to_string(d.scale) + "/d256";
}

TEST(Decimal, PrecisionAndScaleLimits) {
  struct Case {
    DecimalWidth width;
    uint8_t precision;
    int8_t scale;
    std::string expected;  // the width chosen, or the error message
  };
  // The width asked for is kept, not adjusted: precision 10 is refused for W32 instead of moving
  // up to W64, and precision 5 stays Decimal128 under W128. Rows sit on both sides of each limit,
  // such as 38 and 39 for the scale, and reach the ends of the parameter types with 255 and -128.
  const Case cases[] = {
      {DecimalWidth::W32, 0, 0, "invalid Decimal32 datatype: precision must be between 1 and 9: 0"},
      {DecimalWidth::W32, 1, 0, "Decimal32"},
      {DecimalWidth::W32, 9, 9, "Decimal32"},
      {DecimalWidth::W64, 10, 0, "Decimal64"},
      {DecimalWidth::W64, 18, 0, "Decimal64"},
      {DecimalWidth::W128, 19, 0, "Decimal128"},
      {DecimalWidth::W128, 38, 0, "Decimal128"},
      {DecimalWidth::W256, 39, 0, "Decimal256"},
      {DecimalWidth::W256, 76, 76, "Decimal256"},
      {DecimalWidth::W256, 77, 0, "invalid Decimal256 datatype: precision must be between 1 and 76: 77"},
      {DecimalWidth::W256, 255, 0, "invalid Decimal256 datatype: precision must be between 1 and 76: 255"},
      {DecimalWidth::W128, 0, 0, "invalid Decimal128 datatype: precision must be between 1 and 38: 0"},
      {DecimalWidth::W128, 38, 39, "invalid Decimal128 datatype: positive scale cannot exceed precision: 39 > 38"},
      {DecimalWidth::W128, 38, 38, "Decimal128"},
      {DecimalWidth::W128, 5, 0, "Decimal128"},
      {DecimalWidth::W128, 5, -128, "Decimal128"},
      {DecimalWidth::W128, 5, -10, "Decimal128"},
      {DecimalWidth::W32, 10, 0, "invalid Decimal32 datatype: precision must be between 1 and 9: 10"},
      {DecimalWidth::W64, 18, 19, "invalid Decimal64 datatype: positive scale cannot exceed precision: 19 > 18"},
      {DecimalWidth::W256, 76, 127, "invalid Decimal256 datatype: positive scale cannot exceed precision: 127 > 76"},
  };
  for (const auto& c : cases) {
    const auto r = decimal_parameters(c.width, c.precision, c.scale);
    const std::string got = r ? std::string(decimal_kind_word(r->width).view()) : r.error().message();
    // The braces turn the 8-bit values into int, which would otherwise be streamed as characters.
    EXPECT_EQ(got, c.expected) << int{c.precision} << "," << int{c.scale};
    if (r) {
      EXPECT_EQ(r->precision, c.precision);
      EXPECT_EQ(r->scale, c.scale);
    } else {
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidDataType);
    }
  }
  // Callers of other kinds name their own kind in the error.
  const auto own = check_decimal_precision_scale("decimal", 40, 0, 38);
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().message(), "invalid decimal datatype: precision must be between 1 and 38: 40");
}

// The target scale decides the coefficient, which must come out whole. At scale 1, "1.50" is 15
// because the dropped digit is zero, while "1.55" is refused. At scale -2 the unit is a hundred,
// so "1e3" gives 10 and "150" fails.
TEST(Decimal, ReadText) {
  const auto d128_10_1 = params(DecimalWidth::W128, 10, 1);
  const auto d128_10_0 = params(DecimalWidth::W128, 10, 0);
  const auto d128_10_2 = params(DecimalWidth::W128, 10, 2);
  const auto d128_m2 = params(DecimalWidth::W128, 10, -2);
  const auto d256_0 = params(DecimalWidth::W256, 76, 0);
  const auto d32_5_2 = params(DecimalWidth::W32, 5, 2);
  // Sizes picked around the storage limits: 78 nines overflow 256 bits, 10 to the 39th fits 256
  // bits but not 128, and 10 to the 38th still fits 128.
  const std::string digits78(78, '9');
  const std::string digits40 = "1" + std::string(39, '0');
  const std::string ten_to_38 = "1" + std::string(38, '0');
  struct Case {
    DecimalParameters target;
    std::string text;
    std::string expected;
  };
  // The exponent itself must fit 32 signed bits, even for zero, so "0e2147483648" is a parse error
  // while "0e2147483647" is plain zero. For other digits the sums count too: "1e2147483647" at
  // scale 2 goes past the range and reports the scale, but at scale 0 it gets as far as the
  // coefficient and reports that. Outer spaces are accepted, inner ones are not, and parse errors
  // name byte 0 wherever the bad character stands.
  const Case cases[] = {
      {d128_10_1, "  1.50  ", "ok:15@1/d128"},
      {d128_10_1, "1.55", "InvalidRecord: invalid record value at $: decimal has more fractional digits than the field allows"},
      {d128_10_0, "1e3", "ok:1000@0/d128"},
      {d128_m2, "1e3", "ok:10@-2/d128"},
      {d128_m2, "150", "InvalidRecord: invalid record value at $: decimal has more fractional digits than the field allows"},
      {d128_10_2, "1.5E-1", "ok:15@2/d128"},
      {d128_10_2, "0e2147483647", "ok:0@2/d128"},
      {d128_10_2, "-0.000e-2147483648", "ok:0@2/d128"},
      {d128_10_2, "0e2147483648", "Parse: invalid decimal expression at byte 0: invalid decimal exponent"},
      {d128_10_2, "1e-2147483648", "InvalidRecord: invalid record value at $: decimal scale is too large"},
      {d128_10_2, "1e-2147483647", "InvalidRecord: invalid record value at $: decimal has more fractional digits than the field allows"},
      {d128_10_2, "1.5e-2147483648", "InvalidRecord: invalid record value at $: decimal scale is too large"},
      {d128_10_0, "1e2147483647", "InvalidRecord: invalid record value at $: decimal coefficient exceeds 256 bits"},
      {d128_10_2, "1e2147483647", "InvalidRecord: invalid record value at $: decimal scale is too large"},
      {d128_10_0, "1e", "Parse: invalid decimal expression at byte 0: invalid decimal exponent"},
      {d128_10_0, "1e+", "Parse: invalid decimal expression at byte 0: invalid decimal exponent"},
      {d128_10_0, "1e5e3", "Parse: invalid decimal expression at byte 0: invalid decimal exponent"},
      {d128_10_0, "1e1.5", "Parse: invalid decimal expression at byte 0: invalid decimal exponent"},
      {d128_10_0, "1e 5", "Parse: invalid decimal expression at byte 0: invalid decimal exponent"},
      {d128_10_0, "", "Parse: invalid decimal expression at byte 0: invalid decimal digits"},
      {d128_10_0, ".", "Parse: invalid decimal expression at byte 0: invalid decimal digits"},
      {d128_10_0, "+", "Parse: invalid decimal expression at byte 0: invalid decimal digits"},
      {d128_10_0, "-e5", "Parse: invalid decimal expression at byte 0: invalid decimal digits"},
      {d128_10_0, "1.2.3", "Parse: invalid decimal expression at byte 0: invalid decimal digits"},
      {d128_10_0, "1_000", "Parse: invalid decimal expression at byte 0: invalid decimal digits"},
      {d128_10_0, "0x10", "Parse: invalid decimal expression at byte 0: invalid decimal digits"},
      {d128_10_0, "1,5", "Parse: invalid decimal expression at byte 0: invalid decimal digits"},
      {d128_10_0, "+-1", "Parse: invalid decimal expression at byte 0: invalid decimal digits"},
      {d128_10_0, "inf", "Parse: invalid decimal expression at byte 0: invalid decimal digits"},
      {d128_10_1, "-.5", "ok:-5@1/d128"},
      {d128_10_0, "5.", "ok:5@0/d128"},
      {d128_10_0, "-0", "ok:0@0/d128"},
      {d128_10_0, "0007", "ok:7@0/d128"},
      {d128_10_0, digits78, "InvalidRecord: invalid record value at $: decimal coefficient exceeds 256 bits"},
      {d128_10_0, digits40, "InvalidRecord: invalid record value at $: decimal coefficient exceeds 128 bits"},
      {d256_0, digits40, "ok:" + digits40 + "@0/d256"},
      {d128_10_0, ten_to_38, "ok:" + ten_to_38 + "@0/d128"},
      {d128_10_0, "-170141183460469231731687303715884105728", "ok:-170141183460469231731687303715884105728@0/d128"},
      {d128_10_0, "170141183460469231731687303715884105728", "InvalidRecord: invalid record value at $: decimal coefficient exceeds 128 bits"},
      // The column narrows and tests precision later; reading keeps the value.
      {d32_5_2, "123456.78", "ok:12345678@2/d128"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(parse_decimal_text(c.target, c.text)), c.expected) << c.text;
}

TEST(Decimal, WriteText) {
  struct Case {
    int64_t coefficient;
    int8_t scale;
    const char* expected;
  };
  // A positive scale prints exactly that many places and pads with zeros on the left, so 5 at
  // scale 3 is "0.005". A negative scale appends zeros, even to zero itself, so 0 at scale -2 is
  // "000".
  const Case cases[] = {
      {0, 0, "0"},       {0, -2, "000"},      {1, 5, "0.00001"},   {-1, 0, "-1"},      {-5, 0, "-5"},
      {12, -3, "12000"}, {-12345, 2, "-123.45"}, {5, 3, "0.005"}, {123, 3, "0.123"},  {0, 2, "0.00"},
      {-5, 1, "-0.5"},   {-10, 1, "-1.0"},    {100, 2, "1.00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decimal_text(I256::from_i64(c.coefficient), c.scale), c.expected) << c.coefficient;
  }
  // Extremes whose sign change or scaling would overflow their own type: the magnitude of
  // INT32_MIN does not fit int32, and INT64_MAX with one more zero does not fit int64. The text
  // must still be exact.
  EXPECT_EQ(decimal_text(Decimal32{INT32_MIN, 9}), "-2.147483648");
  EXPECT_EQ(decimal_text(Decimal64{INT64_MAX, -1}), "92233720368547758070");
  EXPECT_EQ(decimal_text(Decimal256{I256::min(), 76}),
            "-5.7896044618658097711785492504343953926634992332820282019728792003956564819968");
}

TEST(Decimal, CoefficientAtScale) {
  auto text128 = [](std::optional<int128> v) { return v ? int256::i256_text(I256::from_i128(*v)) : "none"; };
  // Raising the scale multiplies and lowering it divides, and the division must leave nothing
  // over. The value 123.45 at scale 4 becomes 12345 * 100 = 1234500; at scale 1 it would lose the
  // 5 and gives none, while 123.00 drops to 123.
  EXPECT_EQ(text128(decimal_coefficient_at_scale_128(Number::d64(12345, 2), 4)), "1234500");
  EXPECT_EQ(text128(decimal_coefficient_at_scale_128(Number::d64(12345, 2), 1)), "none");
  EXPECT_EQ(text128(decimal_coefficient_at_scale_128(Number::d64(12345, 2), 0)), "none");
  EXPECT_EQ(text128(decimal_coefficient_at_scale_128(Number::d64(12300, 2), 0)), "123");
  EXPECT_EQ(text128(decimal_coefficient_at_scale_128(Number::d32(-1000, 3), 0)), "-1");
  // A 39-place drop is beyond any 128-bit power of ten, even for zero.
  EXPECT_EQ(text128(decimal_coefficient_at_scale_128(Number::d128(0, 39), 0)), "none");
  EXPECT_EQ(text128(decimal_coefficient_at_scale_128(Number::d128(0, 38), 0)), "0");
  // The shift is done unsigned and the cast then gives the smallest int128. Dividing it by 10 to
  // the 38th leaves a remainder, and multiplying it by 10 overflows, so just the unchanged scale
  // succeeds.
  const int128 i128_min = static_cast<int128>(uint128{1} << 127);
  EXPECT_EQ(text128(decimal_coefficient_at_scale_128(Number::d128(i128_min, 38), 0)), "none");
  EXPECT_EQ(text128(decimal_coefficient_at_scale_128(Number::d128(i128_min, 0), 0)),
            "-170141183460469231731687303715884105728");
  EXPECT_EQ(text128(decimal_coefficient_at_scale_128(Number::d128(i128_min, 0), 1)), "none");
  const I256 two_to_127 = I256::from_u128(uint128{1} << 127);
  // 2 to the 127th is one more than int128 can hold. Scales 0 and 5 fail on size, and -5 fails
  // because the number ends in 05728 and does not divide evenly.
  for (const int8_t target : {int8_t{-5}, int8_t{0}, int8_t{5}}) {
    EXPECT_EQ(text128(decimal_coefficient_at_scale_128(Number::d256(two_to_127, 0), target)), "none");
  }
  EXPECT_EQ(text128(decimal_coefficient_at_scale_128(Number::i32(5), 0)), "none");
}

TEST(Decimal, SortKeyOrdersCoefficients) {
  // Neighbours straddle the places where an encoding is likeliest to slip: the change of sign,
  // magnitudes 255 and 256 where one more byte is needed, and the two ends of the range. Among
  // negatives the larger magnitude must sort first.
  const I256 ordered[] = {I256::min(),          I256::from_i128(-(int128{1} << 100)), I256::from_i64(-256),
                          I256::from_i64(-255), I256::from_i64(-1),                   I256::from_i64(0),
                          I256::from_i64(1),    I256::from_i64(255),                  I256::from_i64(256),
                          I256::from_u128(~uint128{0}), I256::max()};
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    const auto a = decimal256_sort_key(ordered[i]);
    const auto b = decimal256_sort_key(ordered[i + 1]);
    // Keys may differ in length, so the order has to hold between views of unequal size as well.
    EXPECT_LE(a.length, 78);
    EXPECT_LT(a.view(), b.view()) << int256::i256_text(ordered[i]);
  }
  EXPECT_EQ(decimal256_sort_key(I256::from_i64(7)).view(), decimal256_sort_key(I256::from_i64(7)).view());
}

// Cases generated from Python's decimal module by tools/gen_decimal_cases.py.
TEST(Decimal, CasesFromReferenceArithmetic) {
  const auto path = std::filesystem::path(KESTRUM_TEST_DATA_DIR) / "decimal_cases.tsv";
  std::ifstream in(path);
  ASSERT_TRUE(in) << "cannot open " << path;
  std::string line;
  int rows = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string> f;
    std::stringstream ss(line);
    // Splits on tabs. Empty cells in the middle are kept, but an empty last cell yields nothing,
    // so such a row has four cells and stops the test at the size check.
    for (std::string cell; std::getline(ss, cell, '\t');) f.push_back(cell);
    ASSERT_EQ(f.size(), 5u) << line;
    ++rows;
    if (f[0] == "parse") {
      const auto width = f[1] == "256" ? DecimalWidth::W256 : DecimalWidth::W128;
      // Uses the largest precision of the width, so the row's scale is the parameter that varies.
      const auto target = params(width, max_precision(width), static_cast<int8_t>(std::stoi(f[2])));
      const auto r = parse_decimal_text(target, f[3]);
      std::string got;
      if (!r) {
        // Compares the bare reason instead of the full message. Error alternatives without a
        // reason member give "?", chosen at compile time because naming a missing member would not
        // compile.
        got = "err:" + std::visit(
                           [](const auto& v) -> std::string {
                             if constexpr (requires { v.reason; }) return v.reason.to_string();
                             else return "?";
                           },
                           r.error().rep().value);
      } else if (const auto* d = std::get_if<Decimal128>(&*r)) {
        got = "ok:" + int256::i256_text(I256::from_i128(d->coefficient));
      } else {
        got = "ok:" + int256::i256_text(std::get<Decimal256>(*r).coefficient);
      }
      EXPECT_EQ(got, f[4]) << line;
    } else if (f[0] == "text") {
      EXPECT_EQ(decimal_text(int256::parse_i256(f[1]).value(), static_cast<int8_t>(std::stoi(f[2]))), f[4]) << line;
    } else if (f[0] == "rescale") {
      // The row holds the coefficient, the scale it has and the scale wanted; "none" in the last
      // column stands for a rescale with no exact result.
      const auto r = int256::rescale_exact(int256::parse_i256(f[1]).value(), static_cast<int8_t>(std::stoi(f[2])),
                                           static_cast<int8_t>(std::stoi(f[3])));
      EXPECT_EQ(r ? int256::i256_text(*r) : "none", f[4]) << line;
    } else {
      ADD_FAILURE() << "unknown case " << line;
    }
  }
  // Without this, a file holding just comments or blank lines would pass with nothing tested.
  EXPECT_GT(rows, 0);
}

}  // namespace
}  // namespace kestrum::decimal
