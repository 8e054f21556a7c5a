#include <gtest/gtest.h>

#include <memory>

#include "kestrum/text/line.h"

namespace kestrum::text {
namespace {

using options::TextOptions;

TextLine line_of(uint64_t index, std::string body, std::shared_ptr<const TextOptions> options) {
  return new_text_line(index, LineBody::owned(std::move(body)), std::move(options)).value();
}

TEST(TextLineOrder, KeysInTurn) {
  auto options = std::make_shared<const TextOptions>();
  // The index decides whatever the bodies.
  EXPECT_LT(compare_text_lines(line_of(1, "zzz", options), line_of(2, "aaa", options)), 0);
  // Then the source: none before one.
  TextLine bare = line_of(3, "same", options);
  TextLine sourced = line_of(3, "same", options);
  sourced.source = std::make_shared<const LineSource>(LineSource{std::nullopt, Text::from_static("file:///a")});
  TextLine other = sourced;
  other.source = std::make_shared<const LineSource>(LineSource{std::nullopt, Text::from_static("file:///b")});
  EXPECT_LT(compare_text_lines(bare, sourced), 0);
  EXPECT_LT(compare_text_lines(sourced, other), 0);
  // Equal options built apart compare equal; a differing level decides.
  auto copy = std::make_shared<const TextOptions>(*options);
  EXPECT_EQ(compare_text_lines(line_of(0, "x", options), line_of(0, "x", copy)), 0);
  TextOptions leveled = *options;
  leveled.level = options->level + 1;
  EXPECT_LT(compare_text_lines(line_of(0, "x", options), line_of(0, "x", std::make_shared<const TextOptions>(leveled))),
            0);
}

TEST(TextLineOrder, StatedValuesAndNotDerivedOnes) {
  auto options = std::make_shared<const TextOptions>();
  TextLine never = line_of(0, "a=1", options);
  TextLine none = never;
  none.stated_entries.emplace();  // stated as none
  TextLine some = never;
  (void)state_line_entries(some);
  EXPECT_LT(compare_text_lines(never, none), 0);
  EXPECT_LT(compare_text_lines(none, some), 0);
  // Entries read on an ask take no part.
  TextLine asked = never;
  (void)line_entries(asked);
  EXPECT_EQ(compare_text_lines(never, asked), 0);
  TextLine stated = never;
  stated.stated_curruuid = uuid::UuidBytes{};
  EXPECT_GT(compare_text_lines(stated, never), 0);
  // Captures found on an ask take no part either; stated ones do.
  TextLine found = never;
  ensure_line_captures(found);
  EXPECT_EQ(compare_text_lines(found, never), 0);
  TextLine given = never;
  set_line_captures(given, {std::string("x")});
  EXPECT_GT(compare_text_lines(given, never), 0);
}

}  // namespace
}  // namespace kestrum::text
