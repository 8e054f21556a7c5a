/*
 * Checks how a single scalar is tested against a leaf data type and turned into the form that type
 * stores. Validation returns an optional reason and canonicalization returns a result holding the
 * value and a changed flag; the tests call them separately, because one may accept what the other
 * refuses. The first table pins the refusal texts of both, the second pins the exact outcome for
 * accepted values, and the last test covers NaN bit patterns. Each table loop names its row
 * through a scoped trace, so a failure shows which row it came from.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "kestrum/datatype/datatype.h"
#include "kestrum/value/canonical/leaf.h"

namespace kestrum::value {
namespace {

using datatype::DataType;
using datatype::DataTypeKindTag;
using scalar::ScalarKind;

// Covers the types that need no parameters. Parameterised types come from builders whose result
// the rows dereference at once, so a row must give parameters the builder accepts.
DataType of(DataTypeKindTag tag) { return DataType::of(tag); }

// An empty canonical text makes the loop skip canonicalization for that row, so it asserts nothing
// about the converted value.
struct LeafCase {
  const char* what;
  DataType type;
  Scalar value;
  std::string validation;     // empty: accepted
  std::string canonical;      // an error text, or empty when canonicalization succeeds
};

TEST(LeafRules, ValidationAndCanonicalizationRefusals) {
  // The numbers sit just outside a limit: 300 is above the int8 maximum of 127, 1.555 would lose a
  // digit at scale 2, 3000000000 has ten digits against a precision of 9, and 2^127 is one more
  // than a signed 128-bit integer can hold. The same 2^127 kind of value is fine for decimal256,
  // where the u128 maximum has 39 digits against a precision of 76.
  const LeafCase cases[] = {
      {"int8 from i16 300", of(DataTypeKindTag::Int8), Scalar::i16(300), "expected int8, got i16",
       "invalid record value at $: integer does not fit declared width"},
      {"uint32 from negative i64", of(DataTypeKindTag::UInt32), Scalar::i64(-1), "expected uint32, got i64",
       "invalid record value at $: validated unsigned value could not be canonicalized"},
      {"int64 from u64 max", of(DataTypeKindTag::Int64), Scalar::u64(UINT64_MAX), "expected int64, got u64",
       "invalid record value at $: integer does not fit declared width"},
      {"int32 from string", of(DataTypeKindTag::Int32), Scalar::string(Text::from_static("1")), "expected int32, got string",
       "invalid record value at $: validated signed value could not be canonicalized from string"},
      {"float64 from i32", of(DataTypeKindTag::Float64), Scalar::i32(1), "expected float64, got i32",
       "invalid record value at $: validated float value could not be canonicalized"},
      {"null datatype", of(DataTypeKindTag::Null), Scalar::i32(1), "expected null, got i32", ""},
      {"decimal32(4,2) 1.555", *datatype::decimal32_datatype(4, 2), Scalar::d64(1555, 3),
       "expected unscaled decimal integer, got d64", "invalid record value at $: expected a d32 representable at scale 2"},
      {"decimal32 3000000000", *datatype::decimal32_datatype(9, 0), Scalar::i64(3000000000),
       "decimal value exceeds precision 9 or physical width 32",
       "invalid record value at $: decimal32 coefficient does not fit signed 32 bits"},
      // The integer is checked as it is stored: 999 becomes 99900, five digits.
      {"decimal32(4,2) integer 999", *datatype::decimal32_datatype(4, 2), Scalar::i64(999),
       "decimal value exceeds precision 4 or physical width 32", ""},
      {"decimal256(3,0) 1000", *datatype::decimal256_datatype(3, 0), Scalar::i64(1000),
       "decimal256 value exceeds precision 3", ""},
      // A u128 past the i128 range is an exact coefficient of 256 bits only.
      {"decimal256(76,0) u128 max", *datatype::decimal256_datatype(76, 0), Scalar::u128(~static_cast<scalar::uint128>(0)), "", ""},
      {"decimal128(38,0) u128 2^127", *datatype::decimal128_datatype(38, 0), Scalar::u128(static_cast<scalar::uint128>(1) << 127),
       "expected unscaled decimal integer, got u128", "invalid record value at $: expected a d128 representable at scale 0"},
      {"decimal64 from string", *datatype::decimal64_datatype(10, 2), Scalar::string(Text::from_static("1")),
       "expected unscaled decimal integer, got string",
       "invalid record value at $: expected a d64 representable at scale 2"},
      {"fixed_binary 4 with 3 bytes", *datatype::binary_datatype(datatype::Layout::Fixed, 4), Scalar::bytes("abc"),
       "expected exactly 4 bytes, got 3 bytes", "invalid record value at $: expected exactly 4 bytes, got 3 bytes"},
      {"sized_binary 4 with 5 bytes", *datatype::binary_datatype(datatype::Layout::Sized, 4), Scalar::bytes("abcde"),
       "expected at most 4 bytes, got 5 bytes", "invalid record value at $: expected at most 4 bytes, got 5 bytes"},
      {"binary from string", of(DataTypeKindTag::Binary), Scalar::string(Text::from_static("a")), "expected binary, got string",
       "invalid record value at $: validated binary value could not be canonicalized"},
      {"uuid from i64", of(DataTypeKindTag::Uuid), Scalar::i64(1), "expected uuid, got i64",
       "invalid record value at $: expected UUID text or bytes"},
  };
  for (const LeafCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<std::string> reason = validate_leaf_value(c.type, c.value);
    // An accepted value has no reason, which value_or turns into the empty text the table uses for
    // acceptance.
    EXPECT_EQ(reason.value_or(""), c.validation);
    if (!c.canonical.empty()) {
      Result<CanonicalValue> r = canonicalize_leaf_value(c.type, c.value);
      // The error may be read only from a failed result, so an unexpected success ends the whole
      // test here and later rows do not run.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.canonical);
    }
  }
}

// Every row must pass validation first and then convert to the expected scalar.
TEST(LeafRules, CanonicalFormsAndChangedFlag) {
  // The kind is listed beside the expected scalar so that the stored width is asserted directly
  // and does not depend on how compare_scalars treats two kinds with equal numbers.
  struct Case {
    const char* what;
    DataType type;
    Scalar value;
    Scalar expected;
    ScalarKind kind;
    bool changed;
  };
  // The flag follows the stored form, not the number: i16 -128 becomes i8 -128 and counts as
  // changed. Decimals are rescaled by moving the coefficient, so 15 at scale 1 becomes 150 at
  // scale 2 and the integer 5 becomes 500. The float rows use 0.5 because it is exact in every
  // binary width.
  const Case cases[] = {
      {"i8 -128 unchanged", of(DataTypeKindTag::Int8), Scalar::i8(-128), Scalar::i8(-128), ScalarKind::Int8, false},
      {"i16 -128 narrowed", of(DataTypeKindTag::Int8), Scalar::i16(-128), Scalar::i8(-128), ScalarKind::Int8, true},
      {"u8 to uint64", of(DataTypeKindTag::UInt64), Scalar::u8(7), Scalar::u64(7), ScalarKind::UInt64, true},
      {"d64 1.5 to decimal32(4,2)", *datatype::decimal32_datatype(4, 2), Scalar::d64(15, 1), Scalar::d32(150, 2),
       ScalarKind::Decimal32, true},
      {"integer 5 to decimal32(4,2) is 5.00", *datatype::decimal32_datatype(4, 2), Scalar::i64(5), Scalar::d32(500, 2),
       ScalarKind::Decimal32, true},
      {"d32 at its scale unchanged", *datatype::decimal32_datatype(4, 2), Scalar::d32(500, 2), Scalar::d32(500, 2),
       ScalarKind::Decimal32, false},
      {"f64 to float32", of(DataTypeKindTag::Float32), Scalar::f64(0.5), Scalar::f32(0.5f), ScalarKind::Float32, true},
      {"f64 to float16", of(DataTypeKindTag::Float16), Scalar::f64(0.5), Scalar::f16_bits(0x3800), ScalarKind::Float16, true},
      {"bytes to fixed_binary", *datatype::binary_datatype(datatype::Layout::Fixed, 2), Scalar::bytes("ab"),
       Scalar::bytes_of(ScalarKind::FixedBinary, "ab", 2), ScalarKind::FixedBinary, true},
      {"uuid text", of(DataTypeKindTag::Uuid), Scalar::string(Text::from_static("00000000-0000-0000-0000-000000000001")),
       Scalar::uuid({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), ScalarKind::Uuid, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(validate_leaf_value(c.type, c.value).has_value());
    Result<CanonicalValue> r = canonicalize_leaf_value(c.type, c.value);
    // A failure must stop here, since the lines below read the value through the result.
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->value.kind(), c.kind);
    EXPECT_EQ(scalar::compare_scalars(r->value, c.expected), 0);
    EXPECT_EQ(r->changed, c.changed);
  }
}

TEST(LeafRules, OneQuietNanPerWidth) {
  // The pattern has the sign bit set, all exponent bits set, the quiet bit clear and a payload of
  // 0x123. The cast keeps those bits exactly, which arithmetic would not promise.
  Scalar payload_nan = Scalar::f64(std::bit_cast<double>(uint64_t{0xFFF0000000000123}));
  Result<CanonicalValue> r32 = canonicalize_leaf_value(of(DataTypeKindTag::Float32), payload_nan);
  // NaN compares unequal to itself, so the checks compare bits. The expected patterns have a clear
  // sign, a full exponent and only the top fraction bit set.
  EXPECT_EQ(std::bit_cast<uint32_t>(r32->value.as_f32()), 0x7FC00000u);
  Result<CanonicalValue> r16 = canonicalize_leaf_value(of(DataTypeKindTag::Float16), payload_nan);
  EXPECT_EQ(r16->value.f16_bits(), 0x7E00);
  // Float64 needs no change of width here, yet the sign and payload are still replaced, so the
  // flag must be true.
  Result<CanonicalValue> r64 = canonicalize_leaf_value(of(DataTypeKindTag::Float64), payload_nan);
  EXPECT_EQ(std::bit_cast<uint64_t>(r64->value.as_f64()), 0x7FF8000000000000u);
  EXPECT_TRUE(r64->changed);
  // Canonicalizing a canonical NaN again must report no change, which makes the conversion
  // idempotent for it.
  Result<CanonicalValue> again = canonicalize_leaf_value(of(DataTypeKindTag::Float32), r32->value);
  EXPECT_FALSE(again->changed);
}

}  // namespace
}  // namespace kestrum::value
