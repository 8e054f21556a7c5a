// Typed arrays from loose values and the decoders of text and byte cells.
#include <gtest/gtest.h>

#include <arrow/array.h>
#include <arrow/scalar.h>
#include <arrow/type.h>

#include <string>
#include <vector>

#include "kestrum/arrow/values.h"
#include "kestrum/datatype/params.h"
#include "kestrum/scalar/containers.h"
#include "serie_fixtures.h"

namespace {

using namespace kestrum;
using namespace kestrum::arrow_bridge;
using scalar::ScalarKind;
using serie::fixtures::field_of;
using serie::fixtures::json_array;
using serie::fixtures::short_text;

template <class T>
std::string refusal(const ArrowResult<T>& got) {
  return got ? std::string("accepted") : got.error().message();
}

constexpr std::string_view kHyphenated = "0123abcd-4567-89ab-cdef-0123456789ab";

TEST(TypedArraysFromValues, UuidsFromEveryForm) {
  uuid::UuidBytes raw{0x01, 0x23, 0xab, 0xcd, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab};
  std::string raw_text(reinterpret_cast<const char*>(raw.data()), 16);
  std::vector<Scalar> rows = {Scalar::string(Text::copy_unchecked(kHyphenated)),
                              Scalar::string(Text::from_static("0123abcd456789abcdef0123456789ab")),
                              Scalar::bytes(raw_text), Scalar::uuid(raw)};
  auto built = uuid_array_from_values(rows);
  ASSERT_TRUE(built) << built.error().message();
  const auto& array = static_cast<const arrow::FixedSizeBinaryArray&>(**built);
  EXPECT_EQ(array.byte_width(), 16);
  EXPECT_EQ(array.null_bitmap(), nullptr);  // no absent row, no validity
  for (int64_t i = 0; i < 4; ++i) EXPECT_EQ(array.GetView(i), raw_text) << i;

  std::vector<Scalar> with_null = {Scalar::uuid(raw), Scalar::null()};
  auto nulls = uuid_array_from_values(with_null);
  ASSERT_TRUE(nulls);
  EXPECT_EQ((*nulls)->null_count(), 1);
  EXPECT_TRUE((*nulls)->IsNull(1));

  std::vector<Scalar> number = {Scalar::i64(1)};
  EXPECT_EQ(refusal(uuid_array_from_values(number)),
            "invalid Arrow record value at $: expected a UUID, got i64");
  std::vector<Scalar> bad_text = {Scalar::string(Text::from_static("not a uuid"))};
  auto bad = uuid_array_from_values(bad_text);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), RecordErrorKind::Core);
}

TEST(TypedArraysFromValues, ByteLayouts) {
  std::vector<Scalar> rows = {Scalar::bytes("abcd"), Scalar::null(),
                              Scalar::bytes_of(ScalarKind::LargeBinary, "a value longer than twelve bytes")};
  struct Case {
    uint8_t layout;
    arrow::Type::type type;
  };
  for (Case c : {Case{0, arrow::Type::BINARY}, Case{1, arrow::Type::LARGE_BINARY}, Case{2, arrow::Type::BINARY_VIEW},
                 Case{3, arrow::Type::BINARY_VIEW}, Case{5, arrow::Type::BINARY}}) {
    auto built = byte_array_from_values(c.layout, 40, rows);
    ASSERT_TRUE(built) << int(c.layout) << ": " << built.error().message();
    EXPECT_EQ((*built)->type_id(), c.type) << int(c.layout);
    ASSERT_EQ((*built)->length(), 3);
    EXPECT_TRUE((*built)->IsNull(1));
    EXPECT_TRUE((*built)->ValidateFull().ok());
    auto last = (*built)->GetScalar(2).ValueOrDie();
    EXPECT_EQ(static_cast<const arrow::BaseBinaryScalar&>(*last).view(), "a value longer than twelve bytes");
  }
  // Fixed widths: the width is checked before any row, each value's length
  // against it.
  std::vector<Scalar> four = {Scalar::bytes("abcd"), Scalar::null()};
  auto fixed = byte_array_from_values(4, 4, four);
  ASSERT_TRUE(fixed) << fixed.error().message();
  EXPECT_EQ((*fixed)->type()->ToString(), "fixed_size_binary[4]");
  std::vector<Scalar> three = {Scalar::bytes("abc")};
  auto short_value = byte_array_from_values(4, 4, three);
  ASSERT_FALSE(short_value);
  EXPECT_EQ(short_value.error().kind(), RecordErrorKind::Arrow);
  for (uint8_t layout : {uint8_t{4}, uint8_t{5}}) {
    std::vector<Scalar> text = {Scalar::string(Text::from_static("x"))};  // never read
    EXPECT_EQ(refusal(byte_array_from_values(layout, 0, text)),
              "invalid bytes datatype: expected a width of at least one byte, got 0");
  }
  EXPECT_EQ(refusal(byte_array_from_values(4, 0x80000000u, four)),
            "invalid Arrow record value at $: expected a byte width within i32, got 2147483648");
  std::vector<Scalar> text = {Scalar::string(Text::from_static("x"))};
  EXPECT_EQ(refusal(byte_array_from_values(0, 0, text)), "invalid Arrow record value at $: expected bytes, got string");
}

TEST(TypedArraysFromValues, StructsWithAbsentRows) {
  Field root = field_of("r", "struct<a: int64, b: utf8 not null>");
  std::span<const Field> children = root.dtype().struct_fields();
  std::vector<Scalar> rows = {
      scalar::serie_scalar_from_pair(Scalar::i64(1), Scalar::string(Text::from_static("x"))), Scalar::null(),
      scalar::serie_scalar_from_pair(Scalar::null(), Scalar::string(Text::from_static("z")))};
  auto built = struct_array_from_values(children, rows);
  ASSERT_TRUE(built) << built.error().message();
  const auto& array = static_cast<const arrow::StructArray&>(**built);
  EXPECT_TRUE(array.ValidateFull().ok());
  EXPECT_EQ(array.null_count(), 1);
  EXPECT_TRUE(array.IsNull(1));
  // The absent row holds each child's placeholder: null where the child
  // takes one, its default where it does not.
  EXPECT_TRUE(array.field(0)->IsNull(1));
  EXPECT_FALSE(array.field(1)->IsNull(1));
  EXPECT_EQ(static_cast<const arrow::StringArray&>(*array.field(1)).GetView(1), "");
  EXPECT_TRUE(array.field(0)->IsNull(2));
  EXPECT_EQ(static_cast<const arrow::StringArray&>(*array.field(1)).GetView(2), "z");

  auto placeholders = struct_child_placeholders(children);
  ASSERT_TRUE(placeholders);
  EXPECT_EQ(short_text((*placeholders)[0]), "null");

  std::vector<Scalar> present = {scalar::serie_scalar_from_pair(Scalar::i64(1), Scalar::string(Text::from_static("x")))};
  auto no_nulls = struct_array_from_values(children, present);
  ASSERT_TRUE(no_nulls);
  EXPECT_EQ((*no_nulls)->null_bitmap(), nullptr);

  struct Bad {
    const char* name;
    Scalar row;
    std::string refusal;
  };
  for (const Bad& c : {Bad{"not a sequence", Scalar::i64(1),
                           "invalid Arrow record value at $: expected a sequence for a struct column, got i64"},
                       Bad{"too few items", scalar::serie_scalar_from_values({Scalar::i64(1)}),
                           "invalid Arrow record value at $: expected a sequence for a struct column, got serie"}}) {
    std::vector<Scalar> one = {c.row};
    EXPECT_EQ(refusal(struct_array_from_values(children, one)), c.refusal) << c.name;
  }
  // A value its child refuses.
  std::vector<Scalar> refused = {scalar::serie_scalar_from_pair(Scalar::i64(1), Scalar::null())};
  auto core = struct_array_from_values(children, refused);
  ASSERT_FALSE(core);
  EXPECT_EQ(core.error().kind(), RecordErrorKind::Core);

  // No child: the row count and the validity only.
  std::vector<Scalar> two = {scalar::serie_scalar_from_values({}), Scalar::null()};
  auto empty = struct_array_from_values({}, two);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ((*empty)->length(), 2);
  EXPECT_EQ((*empty)->null_count(), 1);
}

TEST(TypedArraysFromValues, PlaceholdersAreCharged) {
  Field root = field_of("r", "struct<a: fixed_size_serie<int64, 4>>");
  std::vector<Scalar> rows(300'000, Scalar::null());
  auto built = struct_array_from_values(root.dtype().struct_fields(), rows);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().kind(), RecordErrorKind::PhysicalLimit);
}

}  // namespace
