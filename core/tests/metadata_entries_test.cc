/*
 * Checks MetadataEntries, a map kept in byte order of its keys, against expected lists and against
 * std::map. The first tests use small tables to fix the order, the handling of repeated keys and
 * the positions that searches return. The later ones apply the same generated edits or keys to
 * both maps and compare the complete contents, so a mistake in order, value or count shows up. The
 * generated input comes from Walk with fixed seeds, which makes a failing step repeatable.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kestrum/metadata/entries.h"

namespace kestrum::metadata {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using Repeat = MetadataEntries::Repeat;

// Takes a view with its length, so keys that contain NUL arrive whole; some keys used here are not
// valid UTF-8.
Text T(std::string_view s) { return Text::copy_unchecked(s); }

// Keeps the given order and the repeated keys, since resolving both is the job of the builds under
// test.
std::vector<MetadataEntries::value_type> texts_of(const Pairs& pairs) {
  std::vector<MetadataEntries::value_type> out;
  for (const auto& [k, v] : pairs) out.emplace_back(T(k), T(v));
  return out;
}

// Lists entries in iteration order, so comparing two results checks the order as well as the
// content.
Pairs pairs_of(const MetadataEntries& entries) {
  Pairs out;
  for (const auto& [k, v] : entries) out.emplace_back(k.to_string(), v.to_string());
  return out;
}

// std::string compares its bytes as unsigned, so the model's order puts 0x80 and above after
// ASCII, as the entries must.
Pairs pairs_of(const std::map<std::string, std::string>& model) { return Pairs(model.begin(), model.end()); }

// One bulk build: the pairs as given, which repeat wins, and the entries that should remain. The
// name also becomes part of the test's name.
struct BulkCase {
  const char* name;
  Pairs given;
  Repeat repeat;
  Pairs expected;
};

class MetadataEntriesBulk : public testing::TestWithParam<BulkCase> {};

TEST_P(MetadataEntriesBulk, SortsOnceAndKeepsOneEntryPerKey) {
  const BulkCase& c = GetParam();
  MetadataEntries built = MetadataEntries::from_unsorted(texts_of(c.given), c.repeat);
  EXPECT_EQ(pairs_of(built), c.expected);
}

const std::string kHigh = "\xc3\xa9t\xc3\xa9";  // bytes above 0x7f sort after ASCII
// The length is spelled out because the constructor without it would stop at the NUL and give "a".
const std::string kNul("a\0b", 3);
const std::string kEightNul("abcdefgh\0", 9);
// Seven letters and a NUL look like "abcdefg" padded with zero to eight bytes, so the length has
// to decide that the shorter key comes first.
const std::string kSevenNul("abcdefg\0", 8);

// The order is by bytes and not by number or length: "k10" and "k100" come before "k2". Several
// cases agree in their first eight or sixteen bytes, so a comparison that stopped there would
// leave them in the wrong order.
INSTANTIATE_TEST_SUITE_P(
    Cases, MetadataEntriesBulk,
    testing::Values(
        BulkCase{"empty", {}, Repeat::KeepFirst, {}},
        BulkCase{"ascending", {{"a", "1"}, {"b", "2"}, {"c", "3"}}, Repeat::KeepFirst,
                 {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
        BulkCase{"descending", {{"c", "3"}, {"b", "2"}, {"a", "1"}}, Repeat::KeepFirst,
                 {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
        BulkCase{"repeats keep the first", {{"k", "1"}, {"a", "x"}, {"k", "2"}, {"k", "3"}}, Repeat::KeepFirst,
                 {{"a", "x"}, {"k", "1"}}},
        BulkCase{"repeats keep the last", {{"k", "1"}, {"a", "x"}, {"k", "2"}, {"k", "3"}}, Repeat::KeepLast,
                 {{"a", "x"}, {"k", "3"}}},
        BulkCase{"a repeat in otherwise ascending keys", {{"a", "1"}, {"a", "2"}, {"b", "3"}}, Repeat::KeepLast,
                 {{"a", "2"}, {"b", "3"}}},
        BulkCase{"prefixes sort first",
                 {{"ab", "3"}, {"a:", "2"}, {"a", "1"}, {"", "0"}},
                 Repeat::KeepFirst,
                 {{"", "0"}, {"a", "1"}, {"a:", "2"}, {"ab", "3"}}},
        BulkCase{"keys alike in their first eight bytes",
                 {{"ARROW:extension:name", "n"}, {"ARROW:extension:metadata", "m"}, {"ARROW:ex", "e"}},
                 Repeat::KeepFirst,
                 {{"ARROW:ex", "e"}, {"ARROW:extension:metadata", "m"}, {"ARROW:extension:name", "n"}}},
        BulkCase{"bytes above 0x7f and NUL",
                 {{kHigh, "h"}, {"z", "z"}, {kNul, "n"}, {"a", "a"}},
                 Repeat::KeepFirst,
                 {{"a", "a"}, {kNul, "n"}, {"z", "z"}, {kHigh, "h"}}},
        BulkCase{"keys alike past eight and sixteen bytes, NUL at their ends",
                 {{"abcdefghabcdefgh2", "6"}, {kEightNul, "3"}, {"abcdefgh", "2"}, {kSevenNul, "1"},
                  {"abcdefghabcdefgh1", "5"}, {"abcdefg", "0"}, {"abcdefghabcdefgh", "4"}},
                 Repeat::KeepFirst,
                 {{"abcdefg", "0"}, {kSevenNul, "1"}, {"abcdefgh", "2"}, {kEightNul, "3"},
                  {"abcdefghabcdefgh", "4"}, {"abcdefghabcdefgh1", "5"}, {"abcdefghabcdefgh2", "6"}}},
        BulkCase{"keys counted up in decimal",
                 {{"k10", "10"}, {"k2", "2"}, {"k1", "1"}, {"k0", "0"}, {"k100", "100"}},
                 Repeat::KeepFirst,
                 {{"k0", "0"}, {"k1", "1"}, {"k10", "10"}, {"k100", "100"}, {"k2", "2"}}}),
    [](const testing::TestParamInfo<BulkCase>& info) {
      std::string name;
      // Test names may hold only letters, digits and underscores. The cast matters because isalnum
      // is undefined for negative values. Two case names that differ only in punctuation would end
      // up the same.
      for (char c : std::string(info.param.name)) name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
      return name;
    });

TEST(MetadataEntries, RangeAndListBuildsKeepTheFirstOfAKey) {
  // "b" comes twice and keeps "1", its first value; no repeat rule is passed, so this is the rule
  // these constructors apply themselves.
  MetadataEntries listed{{T("b"), T("1")}, {T("a"), T("2")}, {T("b"), T("3")}};
  EXPECT_EQ(pairs_of(listed), (Pairs{{"a", "2"}, {"b", "1"}}));
  const std::vector<MetadataEntries::value_type> run = texts_of({{"y", "1"}, {"x", "2"}, {"y", "3"}});
  MetadataEntries ranged(run.begin(), run.end());
  EXPECT_EQ(pairs_of(ranged), (Pairs{{"x", "2"}, {"y", "1"}}));
  // The source is already sorted and free of repeats, so it has to come through unchanged.
  MetadataEntries copied(ranged.begin(), ranged.end());
  EXPECT_EQ(copied, ranged);
}

TEST(MetadataEntries, BoundsAndFindsAroundEveryKey) {
  // from_sorted is given keys that are already ascending and unique, as in its other use below.
  MetadataEntries e = MetadataEntries::from_sorted(texts_of({{"b", "1"}, {"d", "2"}, {"f", "3"}}));
  const std::pair<std::string, std::pair<int, int>> cases[] = {
      // key, {lower_bound, upper_bound} as positions
      {"a", {0, 0}}, {"b", {0, 1}}, {"c", {1, 1}}, {"d", {1, 2}}, {"e", {2, 2}}, {"f", {2, 3}}, {"g", {3, 3}},
  };
  // A key that is held spans one position and a missing one spans none: "d" gives 1 and 2, "c"
  // gives 1 and 1. So the two bounds also tell what contains and find must answer.
  for (const auto& [key, at] : cases) {
    EXPECT_EQ(e.lower_bound(key) - e.begin(), at.first) << key;
    EXPECT_EQ(e.upper_bound(key) - e.begin(), at.second) << key;
    EXPECT_EQ(e.contains(key), at.first != at.second) << key;
    EXPECT_EQ(e.find(key) == e.end(), at.first == at.second) << key;
  }
  EXPECT_EQ(MetadataEntries().find("a"), MetadataEntries().end());
}

// A small generator, so the walk below is the same on every run.
struct Walk {
  uint64_t state;
  // Returns a number from 0 to bound - 1; bound must not be 0. The low bits of such a generator
  // repeat after short periods, so the upper 31 are used.
  uint64_t next(uint64_t bound) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (state >> 33) % bound;
  }
};

// Point edits and merges of maps of every size (appended past the end, a
// few entries, many entries overlapping) answer as an ordered map would.
TEST(MetadataEntries, EditsAndMergesAnswerAsAnOrderedMap) {
  Walk walk{7};
  MetadataEntries e;
  std::map<std::string, std::string> model;
  // With 300 possible keys over 400 steps, edits meet both held and missing keys.
  auto key = [&](uint64_t bound) { return "k" + std::to_string(walk.next(bound)); };
  for (int step = 0; step < 400; ++step) {
    const std::string value = std::to_string(step);
    switch (walk.next(5)) {
      case 0: {
        const std::string k = key(300);
        // second is true only when the key was new, in both maps, so the two answers can be
        // compared directly.
        bool fresh = e.insert_or_assign(T(k), T(value)).second;
        EXPECT_EQ(fresh, model.insert_or_assign(k, value).second);
        break;
      }
      case 1: {
        const std::string k = key(300);
        // Leaves a held key's value alone, unlike the case above; the comparison after the switch
        // would show an overwritten one.
        bool fresh = e.try_emplace(T(k), T(value)).second;
        EXPECT_EQ(fresh, model.try_emplace(k, value).second);
        break;
      }
      case 2: {
        const std::string k = key(300);
        // Both return how many entries went, 0 or 1.
        EXPECT_EQ(e.erase(k), model.erase(k));
        break;
      }
      case 3: {
        // A merge of 1 to 60 entries, some past every key held.
        std::map<std::string, std::string> other;
        const uint64_t size = 1 + walk.next(60);
        const bool past_end = walk.next(3) == 0;
        // About one merge in three uses "z" keys, which sort after all "k" keys. The first of
        // these is a plain append, while later ones can overlap "z" keys already held. Drawing a
        // key twice makes the merge smaller than size.
        for (uint64_t i = 0; i < size; ++i) other[past_end ? "z" + key(1000) : key(300)] = value;
        // Filled from a std::map, so the run is sorted and unique as from_sorted needs it.
        std::vector<MetadataEntries::value_type> run;
        for (const auto& [k, v] : other) run.emplace_back(T(k), T(v));
        // On a shared key the incoming value wins, which the model repeats with insert_or_assign.
        e.insert_or_assign_all(MetadataEntries::from_sorted(std::move(run)));
        for (const auto& [k, v] : other) model.insert_or_assign(k, v);
        break;
      }
      default: {
        const std::string k = key(300);
        auto found = e.find(k);
        auto expected = model.find(k);
        ASSERT_EQ(found == e.end(), expected == model.end()) << k;
        if (found != e.end()) { EXPECT_EQ(found->second.view(), expected->second); }
        break;
      }
    }
    // Compares everything after each step and stops at the first difference, because later steps
    // would only build on it.
    ASSERT_EQ(pairs_of(e), pairs_of(model)) << "step " << step;
  }
}

// Runs of keys of every shape: a few long runs (keys counted up in
// decimal), many short ones, one run per key; keys repeated across runs keep
// the first or the last entry as an ordered map filled in order would.
TEST(MetadataEntries, BulkBuildsOfAnyRunShapeAnswerAsAnOrderedMap) {
  Walk walk{11};
  const std::pair<const char*, std::vector<std::string>> shapes[] = {
      {"counted", [] {
         std::vector<std::string> keys;
         // In byte order this gives four ascending runs: key0 to key9, key10 to key99, key100 to
         // key999, and key1000 to key1199. The next loop repeats every seventh key in runs of its
         // own.
         for (int i = 0; i < 1200; ++i) keys.push_back("key" + std::to_string(i));
         for (int i = 0; i < 1200; i += 7) keys.push_back("key" + std::to_string(i));
         return keys;
       }()},
      {"random", [&] {
         std::vector<std::string> keys;
         // 500 draws from 150 keys must repeat, and the shared 16-byte start leaves the digits to
         // decide the order.
         for (int i = 0; i < 500; ++i) keys.push_back("ARROW:extension:" + std::to_string(walk.next(150)));
         return keys;
       }()},
      // Short keys of NUL, high and plain bytes, where a key's leading bytes
      // are read in pieces that overlap.
      {"short bytes", [&] {
         static constexpr char kBytes[] = {'\0', 'a', 'b', '\x7f', '\x80', '\xff'};
         std::vector<std::string> keys;
         for (int i = 0; i < 800; ++i) {
           // Lengths run from 0 to 9, so the empty key and keys just below and above eight bytes
           // all occur.
           std::string key(walk.next(10), ' ');
           for (char& c : key) c = kBytes[walk.next(sizeof kBytes)];
           keys.push_back(std::move(key));
         }
         return keys;
       }()},
      {"descending", [] {
         std::vector<std::string> keys;
         // Lengths fall from 20 to 0, then from 39 to 0 again and again, so nearly every key sorts
         // before the one ahead of it, each is a prefix of the longer ones, and lengths repeat.
         for (int i = 300; i > 0; --i) keys.push_back(std::string(static_cast<std::size_t>(i % 40), 'x'));
         return keys;
       }()},
  };
  for (const auto& [shape, keys] : shapes) {
    std::vector<MetadataEntries::value_type> run;
    std::map<std::string, std::string> first;
    std::map<std::string, std::string> last;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // The value is the key's position in the input, which shows which of several equal keys was
      // kept.
      run.emplace_back(T(keys[i]), T(std::to_string(i)));
      first.try_emplace(keys[i], std::to_string(i));
      last.insert_or_assign(keys[i], std::to_string(i));
    }
    // Builds from a copy, because the next line moves the run away.
    EXPECT_EQ(pairs_of(MetadataEntries::from_unsorted(std::vector(run), Repeat::KeepFirst)), pairs_of(first)) << shape;
    EXPECT_EQ(pairs_of(MetadataEntries::from_unsorted(std::move(run), Repeat::KeepLast)), pairs_of(last)) << shape;
  }
}

TEST(MetadataEntries, EqualityAndOrderFollowTheEntries) {
  auto of = [](const Pairs& p) { return MetadataEntries::from_unsorted(texts_of(p), Repeat::KeepFirst); };
  EXPECT_EQ(of({{"a", "1"}, {"b", "2"}}), of({{"b", "2"}, {"a", "1"}}));
  EXPECT_NE(of({{"a", "1"}}), of({{"a", "2"}}));
  EXPECT_NE(of({{"a", "1"}}), of({{"a", "1"}, {"b", "2"}}));
  // When one list is the start of the other, the shorter is less.
  EXPECT_LT(of({{"a", "1"}}), of({{"a", "1"}, {"b", "2"}}));
  EXPECT_LT(of({{"a", "1"}}), of({{"a", "2"}}));
  // The key decides before the value: "a" with "9" is still less than "b" with "1".
  EXPECT_LT(of({{"a", "9"}}), of({{"b", "1"}}));
}

}  // namespace
}  // namespace kestrum::metadata
