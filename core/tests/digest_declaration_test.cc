#include <gtest/gtest.h>

#include <string>

#include "kestrum/datatype/grammar.h"
#include "kestrum/digest/declaration.h"
#include "kestrum/field/field.h"

namespace {

using namespace kestrum;
using digest::DigestAlgorithm;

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
  bool coupled;
  bool fits;
};

class DigestStorage : public testing::TestWithParam<StorageCase> {};

TEST_P(DigestStorage, AlgorithmFitsItsHolder) {
  const StorageCase& c = GetParam();
  Field f = c.coupled ? holder(c.type, {{"DIGEST:time", "ts"}}) : holder(c.type);
  Status set = digest::set_digest_algorithm(f, c.algorithm);
  ASSERT_EQ(set.has_value(), c.fits) << (set ? "" : set.error().message());
  if (c.fits) {
    EXPECT_EQ(*digest::read_digest_algorithm(f), c.algorithm);
  } else {
    EXPECT_FALSE(metadata::metadata_get(f.metadata_map(), "DIGEST:algorithm"));
  }
}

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
  Field contributor = field::new_field_with_metadata("c", *datatype::parse_datatype("fixed_binary(16)"), true,
                                                     metadata::Metadata());
  EXPECT_FALSE(digest::set_digest_time(contributor, "ts"));
  EXPECT_FALSE(digest::set_digest_algorithm(contributor, DigestAlgorithm::Xxh64));
  EXPECT_FALSE(digest::is_digest_holder(contributor));

  Field f = holder("fixed_binary(16)", {{"DIGEST:time", "ts"}, {"DIGEST:unit", "ms"}});
  EXPECT_TRUE(digest::is_coupled_holder(f));
  EXPECT_FALSE(digest::remove_digest_time(f));
  EXPECT_FALSE(digest::remove_digest_role(f));
  EXPECT_FALSE(digest::set_digest_unit(f, datatype::TimeUnit::Day));
  EXPECT_EQ(*digest::read_digest_unit(f), datatype::TimeUnit::Millisecond);

  Field bad = holder("fixed_binary(16)", {{"DIGEST:algorithm", "md5"}, {"DIGEST:unit", "year_month"}});
  EXPECT_FALSE(digest::read_digest_algorithm(bad));
  EXPECT_FALSE(digest::read_digest_unit(bad));
  EXPECT_FALSE(digest::set_digest_time(bad, "ts"));  // the stored algorithm does not read
}

}  // namespace
