/*
 * Pins the order that compare_entry_lists and compare_value_entries give to entries and to records
 * of entries. Small builders make entries that differ in as little as one member, and a case table
 * ranks pairs of records built from them, checked in both directions. Value outranks name, entries
 * outrank their count, and entries outrank the names held by the record. A second test covers
 * attribute maps, which may be shared between entries or merely alike.
 */
#include "kestrum/options/entry_lists.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace kestrum;
using namespace kestrum::options;

// Leaves the optional members unset and the attributes empty, so a member that a test sets
// afterwards is the only difference from a plain entry.
ValueEntry entry(int64_t v) { return ValueEntry{Scalar::i64(v), std::nullopt, std::nullopt, std::nullopt, {}}; }
ValueEntry named(int64_t v, const char* name) {
  ValueEntry e = entry(v);
  e.name = Text::copy_unchecked(name);
  return e;
}
metadata::Metadata attrs(const char* key, const char* value) {
  return metadata::Metadata(metadata::MetadataEntries{{Text::copy_unchecked(key), Text::copy_unchecked(value)}});
}
EntryRecord record(std::vector<ValueEntry> entries, std::vector<const char*> names = {}) {
  EntryRecord r{std::move(entries), {}};
  for (const char* n : names) r.names.push_back(Text::copy_unchecked(n));
  return r;
}

TEST(EntryLists, EachStepDecidesOnlyWhenTheEarlierOnesTie) {
  ValueEntry typed = entry(1);
  typed.kind = DataType::of(datatype::DataTypeKindTag::Int32);
  ValueEntry wider = entry(1);
  wider.kind = DataType::of(datatype::DataTypeKindTag::Int64);
  ValueEntry off = entry(1), on = entry(1);
  off.flag = false;
  on.flag = true;
  ValueEntry low = entry(1), high = entry(1);
  low.attributes = attrs("k", "a");
  high.attributes = attrs("k", "b");
  // In the unsigned case both values are 1 and the names start with 0x7A and 0xC3. Read as signed
  // bytes, the second would be negative and sort first, so the expected order needs an unsigned
  // comparison.
  struct Case {
    const char* what;
    EntryRecord smaller;
    EntryRecord larger;
  } cases[] = {
      {"no name before a name", record({entry(1)}), record({named(1, "a")})},
      {"value before name", record({named(2, "a")}), record({named(3, "")})},
      {"names bytewise, a prefix first", record({named(1, "ab")}), record({named(1, "abc")})},
      {"names unsigned bytewise", record({named(1, "z")}), record({named(1, "\xC3\xA9")})},
      {"no kind before a kind", record({entry(1)}), record({typed})},
      {"kinds by their order", record({typed}), record({wider})},
      {"no flag before false", record({entry(1)}), record({off})},
      {"false before true", record({off}), record({on})},
      {"attribute maps by their entries", record({low}), record({high})},
      {"entries before their count", record({entry(1), entry(9)}), record({entry(2)})},
      {"fewer entries first", record({entry(1)}), record({entry(1), entry(0)})},
      {"entries before names", record({entry(1)}, {"z"}), record({entry(2)}, {"a"})},
      {"names pairwise", record({entry(1)}, {"a", "z"}), record({entry(1)}, {"b"})},
      {"fewer names first", record({entry(1)}, {"a"}), record({entry(1)}, {"a", "a"})},
  };
  for (const Case& c : cases) {
    // Swapping the sides must flip the answer, so a comparison that favours one side fails here.
    EXPECT_EQ(compare_entry_lists(c.smaller, c.larger), std::strong_ordering::less) << c.what;
    EXPECT_EQ(compare_entry_lists(c.larger, c.smaller), std::strong_ordering::greater) << c.what;
    EXPECT_EQ(compare_entry_lists(c.smaller, c.smaller), std::strong_ordering::equal) << c.what;
  }
}

TEST(EntryLists, AttributeMapsEqualWhenSharedOrAlike) {
  ValueEntry a = entry(1), b = entry(1);
  a.attributes = attrs("k", "v");
  b.attributes = a.attributes;
  // The asserts establish which situation is under test: first one shared map, then two maps built
  // separately, where equality has to come from the contents.
  ASSERT_TRUE(a.attributes.same_map(b.attributes));
  EXPECT_EQ(compare_value_entries(a, b), std::strong_ordering::equal);
  b.attributes = attrs("k", "v");
  ASSERT_FALSE(a.attributes.same_map(b.attributes));
  EXPECT_EQ(compare_value_entries(a, b), std::strong_ordering::equal);
  EXPECT_EQ(compare_value_entries(entry(1), a), std::strong_ordering::less);  // the empty map first
}

}  // namespace
