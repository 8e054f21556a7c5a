#include "kestrum/arrow/cells.h"

#include <gtest/gtest.h>

#include <arrow/buffer.h>

#include <string>
#include <vector>

#include "serie_fixtures.h"

namespace {

using namespace kestrum;
using namespace kestrum::arrow_bridge;
using datatype::TimeUnit;
using serie::fixtures::field_of;

TEST(Cells, TimeSlots) {
  struct Case {
    DataType dtype;
    bool wide;
    std::string want;  // the unit's position, or the error text
  };
  std::vector<Case> cases = {
      {*datatype::time32_datatype(TimeUnit::Millisecond), false, "ok"},
      {*datatype::time64_datatype(TimeUnit::Nanosecond), true, "ok"},
      {*datatype::time64_datatype(TimeUnit::Nanosecond), false,
       "unsupported Arrow record datatype time64: a time32 slot"},
      {field_of("x", "int32").dtype(), true, "unsupported Arrow record datatype int32: a time64 slot"},
  };
  for (const Case& c : cases) {
    auto got = c.wide ? time64_slot_of(c.dtype, 3) : time32_slot_of(c.dtype, 3);
    if (c.want == "ok") {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->rows, 3u);
      EXPECT_EQ(got->unit, c.dtype.unit());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

TEST(Cells, FixedWidthSplice) {
  auto buffer = arrow::Buffer::FromString("aabbccdd");
  struct Case {
    uint64_t first, end;
    std::string replacement, want;
  };
  std::vector<Case> cases = {
      {1, 3, "XXYYZZ", "aaXXYYZZdd"},
      {0, 0, "QQ", "QQaabbccdd"},
      {4, 4, "QQ", "aabbccddQQ"},
      {0, 4, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(splice_fixed_width(*buffer, 2, c.first, c.end, c.replacement)->ToString(), c.want);
  }
  EXPECT_EQ(buffer->ToString(), "aabbccdd");
}

TEST(Cells, Windows1252Values) {
  Field cp = field_of("c", "cp1252");
  std::vector<Scalar> fine = {Scalar::null(), Scalar::string(Text::copy_unchecked("caf\xc3\xa9 \xe2\x82\xac"))};
  EXPECT_TRUE(charset_bytes_of_scalar(cp, 0, fine));
  // The second value holds a snowman, which windows-1252 lacks.
  std::vector<Scalar> outside = {Scalar::string(Text::copy_unchecked("ok")),
                                 Scalar::string(Text::copy_unchecked("\xe2\x98\x83"))};
  Status refused = charset_bytes_of_scalar(cp, 10, outside);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("c[11]"), std::string::npos) << refused.error().message();
  EXPECT_NE(refused.error().message().find("U+2603"), std::string::npos) << refused.error().message();
  EXPECT_TRUE(charset_bytes_of_scalar(field_of("u", "utf8"), 0, outside));
}

TEST(Cells, StringCells) {
  auto utf8 = serie::fixtures::json_array(field_of("s", "utf8"), R"(["caf\u00e9", null])");
  auto large = serie::fixtures::json_array(field_of("s", "large_utf8"), R"(["x"])");
  auto value = string_cell_scalar(0, 0, *utf8, 0);
  ASSERT_TRUE(value) << value.error().message();
  EXPECT_EQ(serie::fixtures::short_text(*value), "\"caf\xc3\xa9\"");
  auto absent = string_cell_scalar(0, 0, *utf8, 1);
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->is_null());
  EXPECT_TRUE(string_cell_scalar(1, 0, *large, 0));
  auto wrong = string_cell_scalar(0, 0, *large, 0);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            "incompatible Arrow record schema: expected Arrow array arrow::StringArray, got large_string");
  // An ascii layout refuses a value that is not ASCII, read from the same array.
  EXPECT_FALSE(string_cell_scalar(6, 0, *utf8, 0));
}

TEST(Cells, SequencesOfRows) {
  Field item = field_of("item", "int64");
  auto ints = serie::fixtures::json_array(item, "[1, null, 3]");
  auto whole = sequence_scalar_of_array(item, *ints);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(serie::fixtures::short_text(*whole), "[1, null, 3]");

  std::vector<Scalar> rows = {*whole, Scalar::null()};
  auto collected = collect_sequence_rows(rows, "a sequence of map entries");
  ASSERT_TRUE(collected);
  ASSERT_EQ(collected->size(), 2u);
  EXPECT_EQ((*collected)[0]->size(), 3u);
  EXPECT_FALSE((*collected)[1].has_value());
  std::vector<Scalar> bad = {Scalar::i64(4)};
  auto refused = collect_sequence_rows(bad, "a sequence of map entries");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "invalid Arrow record value at $: expected a sequence of map entries, got i64");
}

}  // namespace
