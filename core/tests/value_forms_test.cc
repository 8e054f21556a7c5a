/*
 * Checks how scalars become version, UUID and borrowed-byte forms, how dotted paths walk into
 * them, and which of them count as true. The tests build small scalars in place and compare
 * results with literals. Where many inputs share a rule, a table is walked in a loop and the path
 * or a label is streamed into the failure message, so the failing row can be found.
 */
#include <cmath>
#include <limits>
#include <string>

#include "kestrum/scalar/containers.h"
#include "kestrum/scalar/paths.h"
#include "kestrum/scalar/render.h"
#include "kestrum/scalar/value_forms.h"
#include "kestrum/timezone/timezone.h"

namespace kestrum::scalar {
namespace {

TEST(ValueForms, VersionText) {
  // Trailing zero parts are dropped, but a zero in front of a non-zero part stays: {1, 0, 0} gives
  // "1" while {1, 0, 5} gives "1.0.5".
  const std::pair<Version, std::string_view> cases[] = {
      {{1, 0, 0}, "1"}, {{1, 2, 0}, "1.2"}, {{1, 0, 5}, "1.0.5"}, {{1, 2, 3}, "1.2.3"}, {{255, 0, 65535}, "255.0.65535"}};
  for (const auto& [v, text] : cases) EXPECT_EQ(version_text(v), text);
}

TEST(ValueForms, UuidText) {
  uuid::UuidBytes one{};
  one[15] = 1;
  const Text t = uuid_text(one);
  EXPECT_EQ(t, "00000000-0000-0000-0000-000000000001");
  EXPECT_EQ(t.size(), 36u);
}

TEST(ValueForms, BorrowedBytes) {
  const Scalar text = Scalar::string(Text::from_static("abc"));
  const Scalar code = Scalar::code(ScalarKind::Ccy, Text::from_static("EUR"));
  const Scalar bin = Scalar::bytes("\x01\x02");
  uuid::UuidBytes u{};
  u[0] = 0xAB;
  EXPECT_EQ(scalar_bytes(text), std::optional<std::string_view>("abc"));
  EXPECT_EQ(scalar_bytes(code), std::optional<std::string_view>("EUR"));
  EXPECT_EQ(scalar_bytes(Scalar::side(1)), std::optional<std::string_view>("BUY"));
  EXPECT_EQ(scalar_bytes(bin), std::optional<std::string_view>("\x01\x02"));
  // Equal pointers show that the view borrows the scalar's own payload, so it must not outlive the
  // scalar.
  EXPECT_EQ(scalar_bytes(bin)->data(), bin.byte_payload().data());
  EXPECT_FALSE(scalar_bytes(Scalar::uuid(u)).has_value());
  EXPECT_FALSE(scalar_bytes(Scalar::i32(7)).has_value());
  EXPECT_FALSE(scalar_bytes(Scalar::geometry("\x01")).has_value());
}

// The result is unwrapped without a check, so pass only field lists that form a valid record.
Scalar rec(std::vector<NamedValue> fields) { return *record_scalar_from_fields(std::move(fields)); }

TEST(ScalarPath, Walks) {
  const Scalar list = serie_scalar_from_pair(Scalar::i32(10), Scalar::i32(20));
  const Scalar root = rec({{"a", list}});
  struct Case {
    std::string_view path;
    std::optional<int128> value;
  };
  // An index may carry one plus sign and leading zeros, so "+1" and "01" both mean item 1. Empty
  // segments are skipped: "..a..0." walks a, then 0, and yields 10. Nothing comes back for index 2
  // of the two-item list, for a step into the integer at "a.1", or for 18446744073709551616, which
  // is 2^64 and does not fit 64 bits.
  const Case cases[] = {{"a.1", 20},  {"a.+1", 20},   {"a.01", 20},  {"..a..0.", 10}, {"a.2", {}},
                        {"a.-1", {}}, {"a.+", {}},    {"a.1.0", {}}, {"A.1", {}},    {"a.x", {}},
                        {"a.1.0", {}}, {"a.18446744073709551616", {}}, {"a.++1", {}}};
  for (const Case& c : cases) {
    const auto r = scalar_path(root, c.path);
    EXPECT_EQ(r.has_value(), c.value.has_value()) << c.path;
    if (r && c.value) { EXPECT_EQ(r->as_i128(), *c.value) << c.path; }
  }
  for (std::string_view p : {"", ".."}) {
    const auto r = scalar_path(root, p);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->shares_block_with(root));
  }
}

TEST(ScalarPath, MapKeys) {
  const Scalar texts = *mapping_scalar_from_pairs({Scalar::i32(1), Scalar::i32(100)},
                                                  {Scalar::string(Text::from_static("k")), Scalar::i32(7)});
  EXPECT_EQ(scalar_path(texts, "k")->as_i128(), 7);
  // The integer key 1 is in the map, yet the segment "1" does not find it; only the text key
  // matched.
  EXPECT_FALSE(scalar_path(texts, "1").has_value());
  for (const Scalar& leaf : {Scalar::i32(5), Scalar::string(Text::from_static("x")), Scalar::null()}) {
    EXPECT_FALSE(scalar_path_step(leaf, "0").has_value());
  }
}

TEST(ScalarTruth, Table) {
  const Scalar empty_text = Scalar::string(Text());
  struct Case {
    Scalar value;
    bool truthy;
    std::string_view what;
  };
  // Wide integers use values whose low 64 bits are zero, so a test on a truncated value would
  // wrongly say false. Text is trimmed and compared without case against words for false, so "0.0"
  // and "none" are true. A container is false when all its values are; map keys do not count, as
  // {1: 0, 2: null} is false. The "f" after the no-break space is a separate literal because a hex
  // escape would otherwise swallow it.
  const Case cases[] = {
      {Scalar::null(), false, "null"},
      {Scalar::boolean(false), false, "false"},
      {Scalar::boolean(true), true, "true"},
      {Scalar::i8(0), false, "0"},
      {Scalar::i64(-1), true, "-1"},
      {Scalar::u128(static_cast<uint128>(1) << 100), true, "2^100"},
      {Scalar::i128(static_cast<int128>(1) << 90), true, "2^90"},
      {Scalar::f64(0.0), false, "0.0"},
      {Scalar::f64(-0.0), false, "-0.0"},
      {Scalar::f64(std::nan("")), true, "NaN"},
      {Scalar::f16_bits(0x8000), false, "f16 -0"},
      {Scalar::f16_bits(0x3C00), true, "f16 1"},
      {Scalar::d64(0, 2), false, "0.00"},
      {Scalar::d256(I256::from_i64(1), 30), true, "1e-30"},
      {Scalar::string(Text::from_static("OFF")), false, "OFF"},
      {Scalar::string(Text::from_static("\tNo\n")), false, "No"},
      {Scalar::string(Text::from_static(" False ")), false, "False"},
      {Scalar::string(Text::from_static("\xC2\xA0" "f")), false, "nbsp f"},
      {empty_text, false, "empty"},
      {Scalar::string(Text::from_static("0.0")), true, "0.0 text"},
      {Scalar::string(Text::from_static("none")), true, "none"},
      {Scalar::string(Text::from_static("nil")), true, "nil"},
      {Scalar::code(ScalarKind::Country, Text::from_static("N")), false, "code N"},
      {Scalar::bytes(""), false, "empty bytes"},
      {Scalar::bytes(std::string_view("\0", 1)), true, "NUL byte"},
      {Scalar::geometry(""), false, "empty geometry"},
      {serie_scalar_from_values({}), false, "empty list"},
      {serie_scalar_from_values({Scalar::null(), Scalar::i32(0), empty_text}), false, "falsy list"},
      {serie_scalar_from_pair(Scalar::null(), Scalar::i32(1)), true, "list with 1"},
      {rec({{"a", empty_text}, {"b", Scalar::i32(0)}}), false, "falsy record"},
      {rec({{"a", Scalar::null()}, {"b", Scalar::i32(2)}}), true, "record with 2"},
      {*mapping_scalar_from_pairs({Scalar::i32(1), Scalar::i32(0)}, {Scalar::i32(2), Scalar::null()}), false,
       "map of falsy values"},
      {*mapping_scalar_from_pairs({Scalar::i32(0), Scalar::i32(3)}, {Scalar::i32(1), Scalar::null()}), true,
       "map with a true value"},
      {Scalar::temporal(ScalarKind::Date32, 0, TimeUnit::Day), true, "epoch date"},
      {Scalar::interval({}), true, "zero interval"},
      {Scalar::version({}), true, "version 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(scalar_is_truthy(c.value), c.truthy) << c.what;
}

}  // namespace
}  // namespace kestrum::scalar
