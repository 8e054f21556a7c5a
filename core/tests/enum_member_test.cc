/*
 * Checks the mapping between member texts and EnumMember codes. parse_enum_member takes a
 * vocabulary name and a member text, and enum_member_text turns the result back into its canonical
 * spelling. Loose spellings are checked one way, codes are checked as a round trip, and refusals
 * are compared as whole messages. The last test covers parse_storage_kind, which is stricter about
 * surrounding space.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "kestrum/iobase/storage_kind_text.h"
#include "kestrum/securityid/enum_member.h"

namespace kestrum::securityid {
namespace {

// Case and surrounding space in a member are ignored, and a longer spelling can collapse into a
// shorter one: microsecond comes out as us. The vocabulary name may carry space too, as the last
// row shows, but its case matters, since codec is refused further down.
TEST(EnumMember, EachVocabularyReadsItsOwnSpellings) {
  struct Case {
    const char* kind;
    const char* member;
    const char* canonical;
  };
  const Case cases[] = {
      {"Codec", "gzip", "gzip"},
      {"Codec", " ZSTD ", "zstd"},
      {"DataTypeId", "int64", "int64"},
      {"DataTypeId", "INT128", "int128"},
      {"DataTypeId", "fixed_utf8", "fixed_utf8"},
      {"DataTypeKind", "Geospatial", "geospatial"},
      {"DataTypeKind", "uuid", "uuid"},
      {"EdgeAlgorithm", "KARNEY", "karney"},
      {"IOKind", "Directory", "directory"},
      {"IOKind", "unknown", "unknown"},
      {"IOMode", " readonly", "readonly"},
      {"TimeUnit", "microsecond", "us"},
      {"TimeUnit", "month_day_nano", "month_day_nano"},
      {"UnionMode", "sparse", "sparse"},
      {" \tUnionMode\n", "DENSE", "dense"},
  };
  for (const Case& c : cases) {
    Result<EnumMember> member = parse_enum_member(c.kind, c.member);
    // Has to be fatal, because the next line dereferences the result.
    ASSERT_TRUE(member) << c.kind << " " << c.member << ": " << member.error().message();
    EXPECT_EQ(enum_member_text(*member), c.canonical) << c.kind << " " << c.member;
  }
}

TEST(EnumMember, EveryMemberTextReadsBackToItself) {
  // The number is the count of codes to walk, from 0 to count - 1, so UnionMode tries 0 and 1.
  // Codes must be contiguous from zero, and a member added at the end of a vocabulary is covered
  // only once its count is raised here.
  const std::tuple<EnumKind, const char*, int> vocabularies[] = {
      {EnumKind::Codec, "Codec", 5},   {EnumKind::DataTypeKind, "DataTypeKind", 12},
      {EnumKind::EdgeAlgorithm, "EdgeAlgorithm", 5}, {EnumKind::IOKind, "IOKind", 7},
      {EnumKind::IOMode, "IOMode", 5}, {EnumKind::TimeUnit, "TimeUnit", 8},
      {EnumKind::UnionMode, "UnionMode", 2},
  };
  for (auto [kind, name, count] : vocabularies) {
    for (int code = 0; code < count; ++code) {
      const EnumMember member{kind, static_cast<uint8_t>(code)};
      const std::string_view text = enum_member_text(member);
      Result<EnumMember> back = parse_enum_member(name, text);
      ASSERT_TRUE(back) << text;
      EXPECT_EQ(*back, member) << text;
    }
  }
}

TEST(EnumMember, RefusalsNameBothTextsAsGiven) {
  struct Case {
    const char* kind;
    const char* member;
    const char* reason;
  };
  // An unknown vocabulary and an unknown member share one wording. Both texts are quoted with the
  // spaces and case they came with, although the lookup itself tolerates padding.
  const Case cases[] = {
      {"Codecs", "gzip", "unknown \"Codecs\" member \"gzip\""},
      {"codec", "gzip", "unknown \"codec\" member \"gzip\""},
      {" Codec ", "brotli", "unknown \" Codec \" member \"brotli\""},
      {"IOKind", "folder", "unknown \"IOKind\" member \"folder\""},
      {"TimeUnit", "fortnight", "unknown \"TimeUnit\" member \"fortnight\""},
      {"DataTypeId", "int7", "unknown \"DataTypeId\" member \"int7\""},
      {"EdgeAlgorithm", "vincenty ", "unknown \"EdgeAlgorithm\" member \"vincenty \""},
      {"", "", "unknown \"\" member \"\""},
  };
  for (const Case& c : cases) {
    Result<EnumMember> member = parse_enum_member(c.kind, c.member);
    ASSERT_FALSE(member) << c.kind << " " << c.member;
    EXPECT_EQ(member.error().message(), "invalid enum scalar expression at byte 0: " + std::string(c.reason));
  }
}

TEST(StorageKindText, WordsWithoutCaseOnly) {
  EXPECT_EQ(*iobase::parse_storage_kind("CATALOG"), iobase::StorageKind::Catalog);
  EXPECT_EQ(*iobase::parse_storage_kind("memory"), iobase::StorageKind::Memory);
  // A leading space is refused here, while parse_enum_member accepts one before readonly.
  for (std::string_view refused : {" file", "files", "", "dir"}) {
    Result<iobase::StorageKind> kind = iobase::parse_storage_kind(refused);
    ASSERT_FALSE(kind) << refused;
    EXPECT_EQ(kind.error().message(),
              "invalid io kind expression at byte 0: expected one of memory, file, directory, table, namespace, "
              "catalog, unknown, got \"" +
                  std::string(refused) + "\"");
  }
}

}  // namespace
}  // namespace kestrum::securityid
