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
  const std::pair<Version, std::string_view> cases[] = {
      {{1, 0, 0}, "1"}, {{1, 2, 0}, "1.2"}, {{1, 0, 5}, "1.0.5"}, {{1, 2, 3}, "1.2.3"}, {{255, 0, 65535}, "255.0.65535"}};
  for (const auto& [v, text] : cases) EXPECT_EQ(version_text(v), text);
}

TEST(ValueForms, UuidAndDecimalText) {
  uuid::UuidBytes one{};
  one[15] = 1;
  const Text t = uuid_text(one);
  EXPECT_EQ(t, "00000000-0000-0000-0000-000000000001");
  EXPECT_EQ(t.size(), 36u);
  EXPECT_EQ(decimal_value_text(decimal::Decimal32{-5, 2}), decimal_value_text(decimal::Decimal256{I256::from_i64(-5), 2}));
  EXPECT_EQ(decimal_value_text(decimal::Decimal32{-5, 2}), "-0.05");
}

TEST(ValueForms, TemporalValueText) {
  using datatype::TimeUnit;
  EXPECT_EQ(temporal_value_text(-5, TimeUnit::Second, timezone::NAIVE), "-5@s[NAIVE]");
  EXPECT_EQ(temporal_value_text(1700000000000000000, TimeUnit::Nanosecond, timezone::UTC), "1700000000000000000@ns[UTC]");
  EXPECT_EQ(temporal_value_text(3, TimeUnit::MonthDayNano, timezone::UTC), "3@month_day_nano[UTC]");
  const Result<timezone::Timezone> east = timezone::fixed_offset_timezone(5400);
  ASSERT_TRUE(east.has_value());
  EXPECT_EQ(temporal_value_text(0, TimeUnit::Day, *east), "0@d[+01:30]");
}

TEST(ValueForms, Temporal32ValueText) {
  using datatype::TimeUnit;
  // A 32-bit count at both ends of its range, never widened from its bits as
  // unsigned.
  EXPECT_EQ(temporal32_value_text(-2147483647 - 1, TimeUnit::Day, timezone::NAIVE), "-2147483648@d[NAIVE]");
  EXPECT_EQ(temporal32_value_text(2147483647, TimeUnit::Millisecond, timezone::UTC), "2147483647@ms[UTC]");
  const Scalar date = Scalar::temporal(ScalarKind::Date32, -1, TimeUnit::Day);
  EXPECT_EQ(temporal32_value_text(static_cast<int32_t>(date.temporal().count), date.temporal().unit,
                                  timezone::Timezone(date.temporal().timezone)),
            "-1@d[NAIVE]");
  const Result<timezone::Timezone> west = timezone::fixed_offset_timezone(-3600);
  ASSERT_TRUE(west.has_value());
  EXPECT_EQ(temporal32_value_text(86399, TimeUnit::Second, *west), "86399@s[-01:00]");
}

TEST(ValueForms, ByteValuesOrderByTheirBytesWhateverTheirForm) {
  const ByteValue ab = ByteValue::inline_copy("ab");
  const ByteValue abc = ByteValue::static_bytes("abc");
  const ByteValue abd = ByteValue::shared_copy("abd");
  EXPECT_LT(compare_byte_values(ab, abc), 0);
  EXPECT_LT(compare_byte_values(abc, abd), 0);
  EXPECT_GT(compare_byte_values(abd, ab), 0);
  EXPECT_EQ(compare_byte_values(ByteValue::inline_copy("abc"), ByteValue::shared_copy("abc")), 0);
  EXPECT_EQ(compare_byte_values(ByteValue::none(), ByteValue::inline_copy("")), 0);
  // Bytes compare unsigned: 0x80 comes after 0x7f.
  EXPECT_GT(compare_byte_values(ByteValue::inline_copy("\x80"), ByteValue::inline_copy("\x7f")), 0);
  const std::string long_a(40, 'a');
  EXPECT_LT(compare_byte_values(ByteValue::shared_copy(long_a), ByteValue::shared_copy(long_a + "a")), 0);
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
  EXPECT_EQ(scalar_bytes(bin)->data(), bin.byte_payload().data());
  EXPECT_FALSE(scalar_bytes(Scalar::uuid(u)).has_value());
  EXPECT_FALSE(scalar_bytes(Scalar::i32(7)).has_value());
  EXPECT_FALSE(scalar_bytes(Scalar::geometry("\x01")).has_value());
}

TEST(ValueForms, OwnedBytes) {
  using Form = ByteValue::Form;
  uuid::UuidBytes u{};
  for (std::size_t i = 0; i < 16; ++i) u[i] = static_cast<uint8_t>(i + 1);
  const std::string b31(31, 'x');
  const std::string b30(30, 'y');
  struct Case {
    Scalar value;
    Form form;
    std::string bytes;
  };
  const Case cases[] = {
      {Scalar::code(ScalarKind::Ccy, Text::from_static("EUR")), Form::Inline, "EUR"},
      {Scalar::string(Text::copy_unchecked(b31)), Form::Shared, b31},
      {Scalar::string(Text::copy_unchecked(b30)), Form::Inline, b30},
      {Scalar::i64(5), Form::None, ""},
      {Scalar::uuid(u), Form::Inline, std::string(reinterpret_cast<const char*>(u.data()), 16)},
      {Scalar::bytes("ab"), Form::Inline, "ab"},
      {Scalar::bytes(b31), Form::Shared, b31},
      {Scalar::static_bytes_of(ScalarKind::Binary, "static bytes that are longer than thirty"), Form::Static,
       "static bytes that are longer than thirty"},
      {Scalar::geometry("\x01\x02"), Form::Inline, "\x01\x02"},
      {Scalar::geography(b31), Form::Shared, b31},
  };
  for (const Case& c : cases) {
    const ByteValue v = scalar_bytes_value(c.value);
    EXPECT_EQ(v.form(), c.form) << scalar_kind_name(c.value);
    EXPECT_EQ(v.bytes(), c.bytes) << scalar_kind_name(c.value);
  }
  // A shared byte payload is shared, not copied, and outlives the scalar.
  ByteValue kept;
  {
    const Scalar shared = Scalar::bytes(b31);
    kept = scalar_bytes_value(shared);
    EXPECT_EQ(kept.bytes().data(), shared.byte_payload().data());
  }
  EXPECT_EQ(kept.bytes(), b31);
}

Scalar rec(std::vector<NamedValue> fields) { return *record_scalar_from_fields(std::move(fields)); }

TEST(ScalarPath, Walks) {
  const Scalar list = serie_scalar_from_pair(Scalar::i32(10), Scalar::i32(20));
  const Scalar root = rec({{"a", list}});
  struct Case {
    std::string_view path;
    std::optional<int128> value;
  };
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
