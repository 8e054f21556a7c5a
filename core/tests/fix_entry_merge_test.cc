/*
 * Checks how lists of content entries are merged, folded, sorted and given their group counters.
 * Small builders make scalar and group entries, the function under test changes or returns a list,
 * and render turns the result into one line of text to compare. That text shows order, names, tags
 * and values, so a case fails if an entry is merely in the wrong place. It leaves out a group's
 * own counter, which shows only in whether two groups were joined.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fix_registry_fixture.h"
#include "kestrum/fix/entry_merge.h"
#include "kestrum/fix/latest_form.h"
#include "kestrum/fix/properties.h"
#include "kestrum/fix/registry.h"

namespace {

using namespace kestrum;
using fix::ContentEntry;
using fix::EntryList;
using fix::InstanceSlot;

// A scalar entry of an int64 field, tagged when `tag` is not 0; null when
// `value` is nothing.
ContentEntry s(const char* name, int tag, std::optional<int64_t> value) {
  Field f = tag ? fix_testing::scalar(name, "int64", {{"FIX:tag", std::to_string(tag).c_str()}})
                : fix_testing::scalar(name, "int64", {});
  return ContentEntry::scalar(std::move(f), value ? Scalar::i64(*value) : Scalar::null());
}

// The counter goes into the field's metadata and is what identifies the group when merging. The
// slots are its occurrences by position, so an absent one still takes up an index.
ContentEntry g(const char* name, int counter, std::vector<InstanceSlot> slots) {
  ContentEntry e;
  e.field = fix_testing::group(name, {}, {{"FIX:counter", std::to_string(counter).c_str()}});
  e.is_group = true;
  e.slots = std::move(slots);
  return e;
}

const InstanceSlot absent = std::nullopt;

// "name#tag=value" per scalar entry ("null" for a null), "name[(...),-]"
// per group, "-" for an absent occurrence.
std::string render(const EntryList& entries) {
  std::string out;
  for (const ContentEntry& e : entries) {
    if (!out.empty()) out += ' ';
    out += e.field.name().view();
    if (e.is_group) {
      out += '[';
      for (std::size_t i = 0; i < e.slots.size(); ++i) {
        if (i) out += ',';
        out += e.slots[i] ? "(" + render(*e.slots[i]) + ")" : "-";
      }
      out += ']';
      continue;
    }
    if (std::optional<Text> tag = fix::fix_entry(e.field, "tag")) out += "#" + tag->to_string();
    out += '=';
    // The value is narrowed to 64 bits because std::to_string has no overload for a 128-bit
    // integer.
    out += e.value.is_null() ? "null" : std::to_string(static_cast<int64_t>(e.value.as_i128()));
  }
  return out;
}

struct MergeCase {
  const char* what;
  EntryList receiving;
  EntryList incoming;
  const char* merged;
};

TEST(FixEntryMerge, TheFirstStatementWinsALaterOneFillsWhatItLeftOpen) {
  std::vector<MergeCase> cases;
  cases.push_back({"a null filled from a later statement, its field with it",
                   {s("Price", 0, std::nullopt)}, {s("Price", 44, 10)}, "Price#44=10"});
  cases.push_back({"a stated value stands against another", {s("Price", 0, 9)}, {s("Price", 0, 10)}, "Price=9"});
  cases.push_back({"a stated value stands against a null", {s("Price", 0, 9)}, {s("Price", 0, std::nullopt)}, "Price=9"});
  // Loose matching ignores letter case and the underscore, so last_px finds LastPx, whose value 1
  // and spelling both stay. Other finds no partner and is appended.
  cases.push_back({"untagged names meet loosely", {s("LastPx", 0, 1)}, {s("last_px", 0, 2), s("Other", 0, 3)},
                   "LastPx=1 Other=3"});
  cases.push_back({"two keys that differ keep both, whatever the names",
                   {s("Price", 44, 1)}, {s("Price", 45, 2)}, "Price#44=1 Price#45=2"});
  cases.push_back({"equal keys meet whatever the names; the first value stands",
                   {s("Price", 44, 9)}, {s("px", 44, 10)}, "Price#44=9"});
  cases.push_back({"a keyed statement finds an untagged one by name",
                   {s("Price", 0, std::nullopt)}, {s("PRICE", 44, 5)}, "PRICE#44=5"});
  // A filled entry is found under its new name and key afterwards, and no
  // longer under the old ones.
  cases.push_back({"an untagged statement finds a keyed one by name, which then holds no key",
                   {s("Price", 44, std::nullopt)}, {s("price", 0, 3), s("px", 44, 9)}, "price=3 px#44=9"});
  // Tag 44 fills the null, and the entry is now named Price. The untagged price then finds it by
  // that name, and its 8 is dropped because 7 is already stated.
  cases.push_back({"a filled entry is filed again under its new name",
                   {s("px", 44, std::nullopt)}, {s("Price", 44, 7), s("price", 0, 8)}, "Price#44=7"});
  // Filling the first entry renames it to px, so the name price now leads to the entry with tag
  // 45. That one already states 5, and the 7 is dropped.
  cases.push_back({"the old name then leads to the next entry holding it",
                   {s("Price", 44, std::nullopt), s("Price", 45, 5)}, {s("px", 44, 1), s("price", 0, 7)},
                   "px#44=1 Price#45=5"});
  cases.push_back({"a scalar never meets a group",
                   {s("Parties", 0, std::nullopt)}, {g("Parties", 453, {EntryList{s("A", 0, 1)}})},
                   "Parties=null Parties[(A=1)]"});
  // Slots pair up by index: the absent incoming slot 0 leaves A=1 alone, while slots 1 and 2 lie
  // past the end of the receiving list and extend it.
  cases.push_back({"occurrences merge one by one; absent ones take the other's",
                   {g("Parties", 453, {EntryList{s("A", 0, 1)}})},
                   {g("Parties", 453, {absent, EntryList{s("B", 0, 2)}, EntryList{s("C", 0, 3)}})},
                   "Parties[(A=1),(B=2),(C=3)]"});
  // Both groups have counter 453, so they meet although their names differ. In slot 0, A keeps 1
  // over the incoming 5, and the null B takes 2.
  cases.push_back({"two present occurrences merge; an absent incoming one changes nothing",
                   {g("Parties", 453, {EntryList{s("A", 0, 1), s("B", 0, std::nullopt)}, EntryList{s("C", 0, 3)}})},
                   {g("NoParties", 453, {EntryList{s("a", 0, 5), s("B", 0, 2)}, absent})},
                   "Parties[(A=1 B=2),(C=3)]"});
  cases.push_back({"groups of two counters stay apart under one name",
                   {g("Parties", 453, {EntryList{s("A", 0, 1)}})}, {g("parties", 454, {EntryList{s("B", 0, 2)}})},
                   "Parties[(A=1)] parties[(B=2)]"});
  // Names with bytes past ASCII go through the scan and meet as the ASCII ones do.
  cases.push_back({"a receiving name past ASCII",
                   {s("Prix\xE2\x82\xAC", 0, std::nullopt), s("LastPx", 0, 1)},
                   {s("prix\xE2\x82\xAC", 0, 4), s("last_px", 0, 2), s("Price", 45, 6)},
                   "prix\xE2\x82\xAC=4 LastPx=1 Price#45=6"});
  // The hyphen is ignored in matching as well, so last-px fills LastPx and brings its own
  // spelling. The unmatched name is appended after the receiving entries.
  cases.push_back({"an incoming name past ASCII", {s("LastPx", 0, std::nullopt), s("Price", 44, 1)},
                   {s("\xC3\xA9t\xC3\xA9", 0, 4), s("last-px", 0, 2), s("px", 44, 9)},
                   "last-px=2 Price#44=1 \xC3\xA9t\xC3\xA9=4"});
  for (MergeCase& c : cases) {
    fix::merge_entries(c.receiving, nullptr, std::move(c.incoming));
    EXPECT_EQ(render(c.receiving), c.merged) << c.what;
  }
}

TEST(FixEntryMerge, FoldingOneListMergesItsDuplicatesInsideGroupsToo) {
  struct Case {
    const char* what;
    EntryList entries;
    const char* folded;
  };
  std::vector<Case> cases;
  cases.push_back({"the first stated value of a field", {s("X", 0, std::nullopt), s("X", 0, 1), s("X", 0, 2)}, "X=1"});
  cases.push_back({"inside an occurrence",
                   {g("Parties", 453, {EntryList{s("A", 0, std::nullopt), s("a", 0, 1)}, absent})},
                   "Parties[(a=1),-]"});
  // The second Parties is folded into the first one's position, ahead of Y. Slot 0 gains B=2
  // beside A=1, and slot 1 is added.
  cases.push_back({"a group stated twice",
                   {g("Parties", 453, {EntryList{s("A", 0, 1)}}), s("Y", 7, 1),
                    g("Parties", 453, {EntryList{s("B", 0, 2)}, EntryList{s("C", 0, 3)}})},
                   "Parties[(A=1 B=2),(C=3)] Y#7=1"});
  for (Case& c : cases) EXPECT_EQ(render(fix::fold_entries(nullptr, std::move(c.entries))), c.folded) << c.what;
}

TEST(FixEntryMerge, CanonicalOrder) {
  EntryList entries;
  entries.push_back(s("zeta", 0, 1));
  entries.push_back(s("foo", 0, 2));
  entries.push_back(s("abcd", 0, 3));
  entries.push_back(g("Parties", 453, {EntryList{s("b", 0, 1), s("Side", 54, 1), s("A", 0, 2)}}));
  entries.push_back(s("Foo", 0, 4));
  entries.push_back(s("Price", 44, 5));
  entries.push_back(s("abc", 0, 6));
  entries.push_back(s("NoPartyIDs", 453, 1));
  // Tagged scalars come first by number, 44 before 453, and the group with counter 453 follows the
  // scalar of that tag. Untagged names come last, compared without letter case, so Foo sorts
  // beside foo and not ahead of abc. The same order applies inside an occurrence.
  fix::sort_entries(entries, nullptr);
  EXPECT_EQ(render(entries),
            "Price#44=5 NoPartyIDs#453=1 Parties[(Side#54=1 A=2 b=1)] abc=6 abcd=3 foo=2 Foo=4 zeta=1");
}

TEST(FixEntryMerge, GroupCountersAreRestatedAsTheRegistryDefinesThem) {
  fix::FixRegistry registry = fix_testing::sample_registry();
  auto three = [] {
    return g("Parties", 453, {EntryList{s("PartyID", 0, 1)}, absent, EntryList{s("PartyID", 0, 3)}});
  };
  struct Case {
    const char* what;
    EntryList entries;
    const char* stated;
  };
  std::vector<Case> cases;
  cases.push_back({"appended where none is stated", {three()}, "Parties[(PartyID=1),-,(PartyID=3)] NoPartyIDs#453=3"});
  // The count is the number of slots, absent ones included, hence 3. The stated counter is
  // replaced where it stands, taking the registry's name as well as the new value.
  cases.push_back({"replacing the counter found by tag", {s("Count", 453, 1), three()},
                   "NoPartyIDs#453=3 Parties[(PartyID=1),-,(PartyID=3)]"});
  cases.push_back({"replacing the counter found by the definition's name", {three(), s("NoPartyIDs", 0, 7)},
                   "Parties[(PartyID=1),-,(PartyID=3)] NoPartyIDs#453=3"});
  cases.push_back({"nothing for a counter the registry does not define",
                   {g("Legs", 555, {EntryList{s("LegSide", 0, 1)}})}, "Legs[(LegSide=1)]"});
  // Counter 999 adds no entry for Outer, yet the groups nested inside it are still visited. Two
  // empty occurrences count as 2.
  cases.push_back({"inside an occurrence",
                   {g("Outer", 999, {EntryList{g("Parties", 453, {EntryList{}, EntryList{}})}})},
                   "Outer[(Parties[(),()] NoPartyIDs#453=2)]"});
  for (Case& c : cases) {
    ASSERT_TRUE(fix::state_group_counters(c.entries, registry).has_value()) << c.what;
    EXPECT_EQ(render(c.entries), c.stated) << c.what;
  }
  // The counter holds the registry's datatype.
  EntryList entries{three()};
  ASSERT_TRUE(fix::state_group_counters(entries, registry).has_value());
  // No counter was stated in this list, so the new one was appended and is the last entry.
  EXPECT_EQ(entries.back().field.dtype(), registry.field_by_tag(453)->dtype());
  EXPECT_FALSE(entries.back().field.nullable());
}

}  // namespace
