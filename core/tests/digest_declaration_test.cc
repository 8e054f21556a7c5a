/*
 * Checks the functions that declare a digest on a field through its metadata, and the metadata
 * gate that normalises such entries. The parameterised suite pairs storage types with algorithms,
 * the next test shows that refused changes leave the field as it was, and the last runs single
 * entries through the gate. That last test installs a value check that is shared beyond the test
 * body, and takes it out again at the end.
 */
#include <gtest/gtest.h>

#include <string>

#include "kestrum/datatype/grammar.h"
#include "kestrum/digest/declaration.h"
#include "kestrum/field/field.h"
#include "kestrum/metadata/validation.h"

namespace {

using namespace kestrum;
using digest::DigestAlgorithm;

// Entries go straight into the map and not through the digest setters, so a test can start from
// values such as "md5" that the readers reject. The extra entries are applied after the role, and
// insert_or_assign lets a later duplicate key win. The type text must parse, since the result is
// dereferenced at once.
Field holder(std::string_view type, std::vector<std::pair<const char*, const char*>> meta = {}) {
  metadata::MetadataEntries entries;
  entries.insert_or_assign(Text::from_static("DIGEST:role"), Text::from_static("holder"));
  for (auto [k, v] : meta) entries.insert_or_assign(Text::copy_unchecked(k), Text::copy_unchecked(v));
  return field::new_field_with_metadata("h", *datatype::parse_datatype(type), true,
                                        metadata::Metadata(std::move(entries)));
}

// The storage each algorithm needs, uncoupled and coupled to an instant.
struct StorageCase {
  const char* type;
  DigestAlgorithm algorithm;
  // When true, the holder also gets a DIGEST:time entry, so its storage must hold an instant next
  // to the hash.
  bool coupled;
  bool fits;
};

class DigestStorage : public testing::TestWithParam<StorageCase> {};

// A successful set must read back as the same algorithm, and a refused one must leave no
// DIGEST:algorithm entry behind.
TEST_P(DigestStorage, AlgorithmFitsItsHolder) {
  const StorageCase& c = GetParam();
  // "ts" refers to no real column here. The setter is handed this one field alone, so the presence
  // of the entry is what makes the holder coupled.
  Field f = c.coupled ? holder(c.type, {{"DIGEST:time", "ts"}}) : holder(c.type);
  Status set = digest::set_digest_algorithm(f, c.algorithm);
  // The error is read only when the set failed, as a successful result holds none.
  ASSERT_EQ(set.has_value(), c.fits) << (set ? "" : set.error().message());
  if (c.fits) {
    EXPECT_EQ(*digest::read_digest_algorithm(f), c.algorithm);
  } else {
    EXPECT_FALSE(metadata::metadata_get(f.metadata_map(), "DIGEST:algorithm"));
  }
}

// Uncoupled storage must match the hash width: 4 bytes for Xxh32, 8 for the 64-bit algorithms, 16
// for Xxh3_128, with signed integers accepted too. Coupling adds 8 bytes for the instant, giving 4
// + 8 = 12, 8 + 8 = 16 and 16 + 8 = 24. So fixed_binary(16) suits Xxh3_128 when uncoupled but
// Xxh64 when coupled, and a coupled int64 has no room for both parts.
INSTANTIATE_TEST_SUITE_P(Table, DigestStorage,
                         testing::Values(StorageCase{"int32", DigestAlgorithm::Xxh32, false, true},
                                         StorageCase{"uint64", DigestAlgorithm::Xxh32, false, false},
                                         StorageCase{"uint64", DigestAlgorithm::Xxh3_64, false, true},
                                         StorageCase{"int64", DigestAlgorithm::Xxh64, false, true},
                                         StorageCase{"fixed_binary(16)", DigestAlgorithm::Xxh3_128, false, true},
                                         StorageCase{"fixed_binary(16)", DigestAlgorithm::Xxh64, false, false},
                                         StorageCase{"fixed_binary(12)", DigestAlgorithm::Xxh32, true, true},
                                         StorageCase{"fixed_binary(16)", DigestAlgorithm::Xxh64, true, true},
                                         StorageCase{"fixed_binary(24)", DigestAlgorithm::Xxh3_128, true, true},
                                         StorageCase{"fixed_binary(16)", DigestAlgorithm::Xxh3_128, true, false},
                                         StorageCase{"int64", DigestAlgorithm::Xxh64, true, false}));

TEST(DigestDeclaration, RefusalsKeepTheField) {
  // This field has no DIGEST:role entry. Both setters must refuse it, and the failed calls must
  // not turn it into a holder.
  Field contributor = field::new_field_with_metadata("c", *datatype::parse_datatype("fixed_binary(16)"), true,
                                                     metadata::Metadata());
  EXPECT_FALSE(digest::set_digest_time(contributor, "ts"));
  EXPECT_FALSE(digest::set_digest_algorithm(contributor, DigestAlgorithm::Xxh64));
  EXPECT_FALSE(digest::is_digest_holder(contributor));

  // With time and unit both declared, neither the time nor the role can be taken away.
  Field f = holder("fixed_binary(16)", {{"DIGEST:time", "ts"}, {"DIGEST:unit", "ms"}});
  EXPECT_TRUE(digest::is_coupled_holder(f));
  EXPECT_FALSE(digest::remove_digest_time(f));
  EXPECT_FALSE(digest::remove_digest_role(f));
  // Day is not a unix unit, so the call fails and the stored "ms" still reads back as Millisecond.
  EXPECT_FALSE(digest::set_digest_unit(f, datatype::TimeUnit::Day));
  EXPECT_EQ(*digest::read_digest_unit(f), datatype::TimeUnit::Millisecond);

  // Both values are well-formed text that the readers do not accept: "md5" is no known algorithm,
  // and "year_month" is a calendar unit.
  Field bad = holder("fixed_binary(16)", {{"DIGEST:algorithm", "md5"}, {"DIGEST:unit", "year_month"}});
  EXPECT_FALSE(digest::read_digest_algorithm(bad));
  EXPECT_FALSE(digest::read_digest_unit(bad));
  EXPECT_FALSE(digest::set_digest_time(bad, "ts"));  // the stored algorithm does not read
}

// The metadata gate, once the digest checks are in it, stores each digest
// entry in its canonical form and refuses what the declaration would refuse.
TEST(DigestDeclaration, GateStoresCanonicalEntries) {
  // Has to run before the loop: until the checks are installed the gate accepts a unit of "day",
  // as the final assertion shows.
  digest::install_digest_value_checks();
  struct Case {
    const char* key;
    const char* value;
    const char* stored;  // empty: refused with `message`
    const char* message;
  };
  // Algorithm names are trimmed, matched without regard to case and expanded from short forms, so
  // " XXH3 " is stored as "xxh3-64". Units shrink to their abbreviation, "nanosecond" to "ns".
  // "day" is recognised as a unit but refused because it is not a unix one. A time must name a
  // single field, which rules out both the empty path and "*".
  for (const Case& c : {
           Case{"DIGEST:algorithm", " XXH3 ", "xxh3-64", ""},
           Case{"DIGEST:algorithm", "xXh128", "xxh3-128", ""},
           Case{"DIGEST:algorithm", "md5", "",
                "invalid metadata value for \"DIGEST:algorithm\": invalid digest algorithm expression at byte 0: "
                "expected one of xxh32, xxh64, xxh3-64, xxh3-128, got \"md5\""},
           Case{"DIGEST:unit", "ms", "ms", ""},
           Case{"DIGEST:unit", "nanosecond", "ns", ""},
           Case{"DIGEST:unit", "day", "",
                "invalid metadata value for \"DIGEST:unit\": unix unit must be second, millisecond, microsecond, or "
                "nanosecond, got day"},
           Case{"DIGEST:time", "a.ts", "a.ts", ""},
           Case{"DIGEST:time", "", "",
                "invalid metadata value for \"DIGEST:time\": expected one non-empty field path, got \"\""},
           Case{"DIGEST:time", "*", "",
                "invalid metadata value for \"DIGEST:time\": expected one non-empty field path, got \"*\""},
       }) {
    auto got = metadata::validate_metadata_entry(Text::copy_unchecked(c.key), Text::copy_unchecked(c.value));
    // Looks at the first character because stored is a plain pointer; comparing it with "" would
    // compare addresses.
    if (*c.stored != '\0') {
      ASSERT_TRUE(got) << c.key << " " << c.value << ": " << got.error().message();
      EXPECT_EQ(got->second.view(), c.stored) << c.key << " " << c.value;
    } else {
      ASSERT_FALSE(got) << c.key << " " << c.value;
      EXPECT_EQ(got.error().message(), c.message);
    }
  }
  // Removes the shared check, both for the assertion below and so that later tests in the same
  // process do not inherit it.
  metadata::set_digest_value_check(nullptr);
  // Without the checks the gate keeps the text as given.
  EXPECT_EQ(metadata::validate_metadata_entry(Text::from_static("DIGEST:unit"), Text::from_static("day"))->second.view(),
            "day");
}

}  // namespace
