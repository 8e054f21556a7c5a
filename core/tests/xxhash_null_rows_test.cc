/*
 * Drains a NullRowCursor with next_null_selected_row and checks which rows come out: those whose
 * selection byte is nonzero and whose validity bit is 0. The cursor carries the selection, the
 * bitmap with its bit offset and length, and the next row to look at, which the calls advance.
 */
#include "kestrum/xxhash/null_rows.h"

#include <string>
#include <vector>

#include "kestrum/error/panic.h"

namespace kestrum::xxhash {
namespace {

std::vector<std::size_t> all_null_rows(NullRowCursor cursor) {
  std::vector<std::size_t> rows;
  while (std::optional<std::size_t> row = next_null_selected_row(cursor)) rows.push_back(*row);
  EXPECT_FALSE(next_null_selected_row(cursor).has_value());  // the end stays the end
  return rows;
}

TEST(XxhashNullRows, NextNullSelectedRow) {
  // Validity of ten rows: rows 1, 4, 8 and 9 are null (bits 0).
  const uint8_t bits[2] = {0b1110'1101, 0b0000'0000};
  struct Case {
    const char* label;
    std::vector<uint8_t> selection;
    int64_t offset;
    std::vector<std::size_t> rows;
  };
  const Case cases[] = {
      {"every row selected", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 0, {1, 4, 8, 9}},
      {"any nonzero byte selects", {0, 7, 0, 0, 255, 0, 0, 0, 0, 0}, 0, {1, 4}},
      {"null rows not selected are passed", {1, 0, 1, 1, 0, 1, 1, 1, 0, 0}, 0, {}},
      {"empty selection", {}, 0, {}},
      {"bitmap read from an offset", {1, 1, 1, 1, 1, 1}, 4, {0, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // With offset 4, row 0 reads bit 4, so the null bits 4, 8 and 9 become rows 0, 4 and 5. The
    // bitmap length shrinks by the same 4 to stay within the ten bits.
    EXPECT_EQ(all_null_rows({c.selection, bits, c.offset, 10 - c.offset, 0}), c.rows);
  }
}

TEST(XxhashNullRows, NoBitmapMeansNoNulls) {
  const std::vector<uint8_t> selection(100, 1);
  // Without a bitmap the length of 0 does not matter: 100 selected rows lie past it and nothing
  // panics.
  NullRowCursor cursor{selection, nullptr, 0, 0, 0};
  EXPECT_FALSE(next_null_selected_row(cursor).has_value());
  EXPECT_EQ(cursor.next, selection.size());
}

TEST(XxhashNullRows, SelectedRowPastTheBitmapPanics) {
  const uint8_t bits[1] = {0xFF};
  // Row 3 also lies past the three bits but is not selected, so row 4 is the one that panics.
  const std::vector<uint8_t> selection = {1, 1, 1, 0, 1};
  NullRowCursor cursor{selection, bits, 0, 3, 0};
  std::string message;
  try {
    next_null_selected_row(cursor);
  } catch (const Panic& p) {
    message = p.message();
  }
  EXPECT_NE(message.find("idx < self.bit_len"), std::string::npos) << message;
  // A row past the bitmap that is not selected is never looked at.
  NullRowCursor short_selected{std::span(selection).first(4), bits, 0, 3, 0};
  EXPECT_FALSE(next_null_selected_row(short_selected).has_value());
}

}  // namespace
}  // namespace kestrum::xxhash
