/*
 * Checks how key=value pairs are split out of a line body into a tree of entries, and how that
 * tree is searched, changed, ordered and held by a TextLine. Most expectations go through render,
 * which turns a tree into one string, so a single comparison covers order, keys, values and
 * nesting. The path tests use names, positions and negative positions, and the line tests show a
 * body's pairs becoming an editable tree on the first change.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kestrum/expression/parse.h"
#include "kestrum/text/entry.h"
#include "kestrum/text/line.h"

namespace kestrum::text {
namespace {

BodyBytes body_of(std::string_view text) { return BodyBytes::copy_of(text).value(); }

// "key=value" texts at the top level, nested ones in brackets.
std::string render(const std::optional<TextEntries>& entries) {
  // An absent tree renders as "none" while a present but empty one renders as "", so the two can
  // be told apart.
  if (!entries) return "none";
  std::string out;
  for (const TextEntry& e : *entries) {
    if (!out.empty()) out.push_back(' ');
    write_entry_text(out, e);
    // Nested entries follow the text of their parent, so an entry with an empty value and one
    // child renders as a={b=v}.
    if (e.entries) out.append("{").append(render(e.entries)).append("}");
  }
  return out;
}

expression::FieldPath path(std::string_view text) {
  Result<expression::FieldPath> parsed = expression::parse_field_path(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : expression::FieldPath{};
}

TEST(TextEntries, FieldsOfLineBodies) {
  struct Case {
    std::string body;
    uint32_t depth;
    std::string fields;
  };
  // Depth 1 leaves k=(a=1) as the single value "(a=1", its closing bracket cut off; depth 2 keeps
  // that value and adds a=1 as a child. A numeric key may go up to 2147483647, the largest signed
  // 32-bit integer, and one above it yields no pair. The literal with \x01 is split in two because
  // a hex escape would otherwise swallow the digits 35 after it.
  const Case cases[] = {
      {"8=FIX.4.4|9=12|35=D|", 1, "8=FIX.4.4 9=12 35=D"},
      {"8=FIX.4.4\x01" "35=D\x01", 1, "8=FIX.4.4 35=D"},
      {"8=FIX.4.4^A35=D^A", 1, "8=FIX.4.4 35=D"},
      {"8=FIX.4.4<SOH>35=D<SOH>", 1, "8=FIX.4.4 35=D"},
      {"#35=D", 1, "#35=D"},
      {"a=", 1, "none"},
      {"a=|", 1, "none"},
      {"a=\"quoted\"", 1, "none"},
      {"x y=1", 1, "y=1"},
      {"xy=1", 1, "xy=1"},
      {"2147483647=1 2147483648=2", 1, "2147483647=1"},
      {"no pairs here", 1, "none"},
      {"log: msg(a=1) done", 1, "a=1"},
      {"k=(a=1) z=2", 1, "k=(a=1 z=2"},
      {"k=(a=1) z=2", 2, "k=(a=1{a=1} z=2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render(split_line_fields(body_of(c.body), c.depth)), c.fields) << c.body;
  }
  // A marked key leaves its "#" out of the key bytes.
  std::optional<TextEntries> marked = split_line_fields(body_of("#35=D"), 1);
  ASSERT_TRUE(marked);
  // The mark is kept in hashed alone, so a lookup of the key bytes has to test that flag to tell
  // 35 from #35.
  EXPECT_EQ((*marked)[0].key.view(), "35");
  EXPECT_TRUE((*marked)[0].hashed);
  // Keys and values, nested ones included, are windows of the body's page.
  const BodyBytes body = body_of("k=(a=1) z=2");
  std::optional<TextEntries> nested = split_line_fields(body, 2);
  ASSERT_TRUE(nested && (*nested)[0].entries);
  const TextEntry& inner = (*(*nested)[0].entries)[0];
  EXPECT_EQ(inner.value.page, body.page);
  // Offsets count from the start of the whole body, not of the parent value: in k=(a=1) the digit
  // 1 is byte 5.
  EXPECT_EQ(inner.value.start, 5u);
  EXPECT_EQ((*nested)[1].key.page, body.page);
}

TEST(TextEntries, PathsFindGetSetAndRemove) {
  std::optional<TextEntries> read = read_line_entries(body_of("a=1 b=2 a=3 c=4"));
  ASSERT_TRUE(read);
  TextEntries entries = *read;
  auto value_at = [&](std::string_view text) -> std::string {
    const TextEntry* found = find_entry_by_path(entries, path(text));
    return found ? std::string(found->value.view()) : "none";
  };
  EXPECT_EQ(value_at("a"), "1");  // the first of two equal keys
  // Negative positions count back from the end. With four entries [-1] is c and [-4] the first a,
  // while [-5] and [4] both fall outside and find nothing.
  EXPECT_EQ(value_at("[-1]"), "4");
  EXPECT_EQ(value_at("[-4]"), "1");
  EXPECT_EQ(value_at("[-5]"), "none");
  EXPECT_EQ(value_at("[4]"), "none");
  Result<const TextEntry*> missing = entry_by_path(entries, path("zz"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "invalid record value at $.entries.zz: expected an entry at zz, got none");

  // Removing the middle keeps the order of the others.
  std::optional<TextEntry> removed = remove_entry_by_path(entries, path("[1]"));
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->key.view(), "b");
  EXPECT_EQ(render(entries), "a=1 a=3 c=4");
  EXPECT_FALSE(remove_entry_by_path(entries, path("nothing")));

  TextEntries empty;
  // Setting a.b in an empty tree creates the missing parent a as well, with an empty value and b
  // nested under it.
  ASSERT_TRUE(set_entry_by_path(empty, path("a.b"), BodyBytes::copy_of("v").value()));
  EXPECT_EQ(render(empty), "a={b=v}");
  Status root = set_entry_by_path(empty, path(""), BodyBytes::copy_of("v").value());
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message(),
            "invalid record value at $.entries: expected a path naming an entry, got the root");
  TextEntries two = *read_line_entries(body_of("a=1 b=2"));
  // A name that is missing is added, but a position is not: [3] in a tree of two entries is
  // refused rather than padded or appended.
  Status position = set_entry_by_path(two, path("[3]"), BodyBytes::copy_of("v").value());
  ASSERT_FALSE(position);
  EXPECT_NE(position.error().message().find(
                "expected an entry at position 3, got none; a position names an entry that is already there"),
            std::string::npos)
      << position.error().message();
  ASSERT_TRUE(set_entry_by_path(two, path("[-1]"), BodyBytes::copy_of("new").value()));
  EXPECT_EQ(render(two), "a=1 b=new");
}

TEST(TextEntries, OrderOfEntries) {
  TextEntry plain{std::nullopt, BodyBytes::copy_of("k").value(), BodyBytes::copy_of("v").value(), false};
  TextEntry marked = plain;
  marked.hashed = true;
  TextEntry nested = plain;
  // The list is present but empty, which is already enough to sort after an entry with no list.
  nested.entries.emplace();
  TextEntry longer = plain;
  longer.key = BodyBytes::copy_of("kk").value();
  EXPECT_LT(compare_entries(plain, marked), 0);
  EXPECT_LT(compare_entries(plain, nested), 0);
  EXPECT_LT(compare_entries(plain, longer), 0);
  EXPECT_EQ(compare_entries(plain, plain), 0);
}

TEST(TextEntries, LinesStateTheirEntriesOnChange) {
  auto options = std::make_shared<const options::TextOptions>();
  TextLine line = new_text_line(0, LineBody::owned("a=1 b=2"), options).value();
  ASSERT_TRUE(line_entries(line));
  EXPECT_EQ(render(line_entries(line)), "a=1 b=2");
  // state_line_entries starts from the pairs read out of the body, so a and b stay and c is added
  // behind them.
  ASSERT_TRUE(set_entry_by_path(state_line_entries(line), path("c"), BodyBytes::copy_of("3").value()));
  EXPECT_EQ(render(line_entries(line)), "a=1 b=2 c=3");

  TextLine bare = new_text_line(3, LineBody::owned("no pairs"), options).value();
  EXPECT_FALSE(line_entries(bare));
  // The same miss comes back as a null pointer here and as an error with a message from
  // line_entry_by_path.
  EXPECT_EQ(get_line_entry(bare, path("a")), nullptr);
  Result<const TextEntry*> none = line_entry_by_path(bare, path("a"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "invalid record value at $.entries.a: expected an entry at a, got a line carrying none");
  EXPECT_FALSE(remove_line_entry(bare, path("a")));
  // A change states an empty tree for a body that carries none.
  ASSERT_TRUE(set_entry_by_path(state_line_entries(bare), path("x.y"), BodyBytes::copy_of("1").value()));
  EXPECT_EQ(render(line_entries(bare)), "x={y=1}");
}

}  // namespace
}  // namespace kestrum::text
