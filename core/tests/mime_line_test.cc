/*
 * Checks the forward and backward searches for a field separator that is a byte, a spelled-out SOH
 * or white space. next_field_separator answers with begin and end, last_field_separator with begin
 * and length, so one Span type carries two meanings. Without a hit the first gives the text's size
 * twice, the second nullopt.
 */
#include <gtest/gtest.h>

#include "kestrum/mime_type/line.h"

namespace kestrum::mime_type {
namespace {

using Span = std::pair<std::size_t, std::size_t>;

TEST(FieldSeparators, NextAndLast) {
  const FieldSeparator bar{FieldSeparator::Kind::Byte, '|'};
  const std::string_view fix = "8=FIX.4.4|9=12|35=D";
  EXPECT_EQ(next_field_separator(bar, fix, 0), Span(9, 10));
  EXPECT_EQ(next_field_separator(bar, fix, 10), Span(14, 15));
  EXPECT_EQ(next_field_separator(bar, fix, 15), Span(19, 19));
  EXPECT_EQ(next_field_separator(bar, fix, 19), Span(19, 19));
  EXPECT_EQ(last_field_separator(bar, fix, 19), Span(14, 1));
  // The bar at byte 9 would end at 10, past the limit of 9, so it is not found.
  EXPECT_EQ(last_field_separator(bar, fix, 9), std::nullopt);

  const FieldSeparator soh{FieldSeparator::Kind::SpelledSoh};
  const std::string_view spelled = "8=FIX.4.4^A9=12<SOH>35=D";
  EXPECT_EQ(next_field_separator(soh, spelled, 0), Span(9, 11));
  EXPECT_EQ(next_field_separator(soh, spelled, 11), Span(15, 20));
  EXPECT_EQ(last_field_separator(soh, spelled, 24), Span(15, 5));
  EXPECT_EQ(last_field_separator(soh, spelled, 19), Span(9, 2));  // <SOH> does not end before 19
  EXPECT_EQ(next_field_separator(soh, "a^b^A", 0), Span(3, 5));    // a "^" not followed by "A" is passed over
  EXPECT_EQ(next_field_separator(soh, "a\\x01b{SOH}", 0), Span(1, 5));
  // The literal is split so that b is not taken as another hex digit of \x01. A raw SOH byte is no
  // spelled one, so the search runs to the end at 3.
  EXPECT_EQ(next_field_separator(soh, std::string_view("a\x01" "b", 3), 0), Span(3, 3));

  const FieldSeparator white{FieldSeparator::Kind::WhiteSpace};
  const std::string_view spaced = "35=D \t 49=X";
  EXPECT_EQ(next_field_separator(white, spaced, 0), Span(4, 7));
  // Forward, the run from 4 to 7 is one separator; backward, only its last byte is returned.
  EXPECT_EQ(last_field_separator(white, spaced, 8), Span(6, 1));
  EXPECT_EQ(next_field_separator(white, "a\vb", 0), Span(3, 3));  // vertical tab is no white space here
  EXPECT_EQ(last_field_separator(white, "ab", 2), std::nullopt);
}

}  // namespace
}  // namespace kestrum::mime_type
