// Catalog names and the properties documents of a catalog and its
// namespaces, over in-memory documents.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kestrum/holder/buffer.h"
#include "kestrum/iceberg/catalog.h"
#include "kestrum/iceberg/table.h"
#include "kestrum/uri/uri.h"

namespace kestrum::iceberg {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

iobase::IOBaseVariant document(std::string_view bytes) {
  return iobase::IOBaseVariant(iobase::HandleKind::Buffer, std::make_unique<holder::Buffer>(bytes));
}

TEST(IcebergCatalog, NamesSplitIntoCheckedSegments) {
  // The capital M matters: only the lower-case "metadata" is refused as a segment, as the last
  // case below shows.
  auto segments = check_catalog_name("nyc.taxis.Metadata");
  ASSERT_TRUE(segments);
  EXPECT_EQ(*segments, (std::vector<std::string_view>{"nyc", "taxis", "Metadata"}));
  struct Case {
    std::string_view name;
    std::string_view message;
  };
  // In the first case the dot at the end leaves an empty segment. The messages quote the name in
  // escaped form, so the tab appears as \t and the backslash is doubled.
  const Case cases[] = {
      {"a\tb.", "expected non-empty dot-separated segments in the name \"a\\tb.\", got an empty one"},
      {"a\\b/c", "got \"a\\\\b/c\"; a namespace nests with dots"},
      {"x.y=1", "got \"y=1\"; a column=value folder"},
      {"x.metadata.y", "expected a segment other than \"metadata\" in the name \"x.metadata.y\""},
  };
  for (const Case& c : cases) {
    auto refused = check_catalog_name(c.name);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_NE(refused.error().message().find(c.message), std::string::npos) << refused.error().message();
    EXPECT_TRUE(refused.error().message().starts_with("invalid iceberg data at byte 0: "));
  }
  EXPECT_EQ(qualify_catalog_name(std::nullopt, "a.b"), "a.b");
  // The namespace is joined in front with a dot, and without one the name passes through
  // unchanged.
  EXPECT_EQ(qualify_catalog_name(std::string("ns"), "a.b"), "ns.a.b");
}

TEST(IcebergCatalog, TableLocationsSpellTheFoldersLiteralPath) {
  struct Case {
    std::string_view url;
    std::string_view location;
  };
  // Escapes are decoded just once, so %2520 becomes the literal text %20. An escaped slash,
  // question mark, hash, control character or byte that is not UTF-8 stays escaped, because
  // decoding it would change the path's structure or give unreadable text.
  const Case cases[] = {
      {"file:///w/ns/a%20b", "file:///w/ns/a b"},
      {"file:///w/a%2520b", "file:///w/a%20b"},
      {"file:///w/%C3%A9t%C3%A9", "file:///w/\xC3\xA9t\xC3\xA9"},
      {"s3://bucket/wh/a%20b/", "s3://bucket/wh/a b/"},
      {"file:///w/a%2Fb%3Fc%23d", "file:///w/a%2Fb%3Fc%23d"},
      {"file:///w/tab%09x", "file:///w/tab%09x"},
      {"file:///w/bad%FF", "file:///w/bad%FF"},
      {"file:///w/plain", "file:///w/plain"},
  };
  for (const Case& c : cases) {
    auto url = uri::Url::from_str(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(table_location_of(*url), c.location) << c.url;
  }
}

TEST(IcebergCatalog, DocumentsAreWrittenCompactInTheOrderGiven) {
  auto doc = document("");
  ASSERT_TRUE(write_properties_document(doc, Pairs{{"b", "2"}, {"a", "\"1\""}}));
  EXPECT_EQ(*doc.read_bytes(), R"({"properties":{"b":"2","a":"\"1\""}})");
  // The second write is shorter than the first, so this also shows that no bytes of the older
  // document are left at the end.
  ASSERT_TRUE(write_properties_document(doc, Pairs{}));
  EXPECT_EQ(*doc.read_bytes(), R"({"properties":{}})");
  auto read = read_properties_document(doc);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->empty());
}

TEST(IcebergCatalog, RepeatedKeysAreRefusedAtTheLaterEntry) {
  // Few pairs are compared pairwise, many through a set: the same answer.
  for (std::size_t count : {4u, 40u}) {
    Pairs pairs;
    for (std::size_t i = 0; i < count; ++i) pairs.emplace_back("k" + std::to_string(i), "v");
    // With count 4 the keys k0 to k3 fill entries 0 to 3, and k1 returns at entry 4. The refusal
    // must name 4, the first repeat, and not 5, where k2 returns; the "byte" in the message is
    // thus an entry's index.
    pairs.emplace_back("k1", "again");
    pairs.emplace_back("k2", "again");
    auto doc = document("old");
    auto refused = write_properties_document(doc, pairs);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "invalid value data at byte " + std::to_string(count) + ": mapping contains a duplicate key");
    // The check comes before the write, so a refused call leaves the stored document as it was.
    EXPECT_EQ(*doc.read_bytes(), "old");
  }
}

TEST(IcebergCatalog, UpdatesKeepStoredKeysFirstAndCheckWhatTheyWrite) {
  // The result holds b first, as it was already stored, with its new value 3, and then z and c in
  // the order of the updates. Removing the absent key "never" is no error, and the member "other"
  // is not carried over.
  auto doc = document(R"({"properties":{"d":"4","b":"2"},"other":[1]})");
  const std::vector<std::string> removes{"d", "never"};
  ASSERT_TRUE(update_properties_document(doc, Pairs{{"z", "1"}, {"c", "2"}, {"b", "3"}}, removes));
  EXPECT_EQ(*doc.read_bytes(), R"({"properties":{"b":"3","z":"1","c":"2"}})");
  // Keys meet in the canonical form a read gives them.
  auto spelled = document(R"({"properties":{"HTTP:etag":"a","http:age":"1"}})");
  const std::vector<std::string> gone{"Http:Age"};
  // Update and removal both find their key despite the different case, and the rewritten entry is
  // spelled "HTTP:etag". Comparing raw text would have left two etag entries.
  ASSERT_TRUE(update_properties_document(spelled, Pairs{{"http:etag", "b"}}, gone));
  EXPECT_EQ(*spelled.read_bytes(), R"({"properties":{"HTTP:etag":"b"}})");
  struct Case {
    Pairs updates;
    std::string_view message;
  };
  // In the first case a good pair comes before the refused one, and still nothing of it may be
  // written. The last case shows that the reserved prefix is matched whatever its case, with the
  // key named in canonical form.
  const Case refusals[] = {
      {{{"ok", "1"}, {"ICEBERG:x", "1"}}, "expected a property key outside the reserved ICEBERG: prefix, got ICEBERG:x"},
      {{{"", "1"}}, "metadata keys must not be empty"},
      {{{"FIELD:partition", "sometimes"}}, "FIELD:partition"},
      {{{"iceberg:x", "1"}}, "reserved ICEBERG: prefix, got ICEBERG:x"},
  };
  for (const Case& c : refusals) {
    auto target = document(R"({"properties":{}})");
    auto refused = update_properties_document(target, c.updates, {});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find(c.message), std::string::npos) << refused.error().message();
    EXPECT_EQ(*target.read_bytes(), R"({"properties":{}})");
  }
}

TEST(IcebergCatalog, MalformedDocumentsNameTheirLocation) {
  // Each text fails at a later stage than the one before: no properties key, then a value that is
  // no mapping, then pairs whose value is a number or null. Neither is turned into a string.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"{}", R"(expected a {"properties": ...} document at <memory>, got one without the key)"},
      {R"({"properties":"x"})", R"(expected "properties" to hold a mapping at <memory> (a record or mapping value), got "x")"},
      {R"({"properties":{"a":1}})", "expected string property pairs at <memory>, got a: 1"},
      {R"({"properties":{"a":null}})", "expected string property pairs at <memory>, got a: null"},
  };
  for (const auto& [text, message] : cases) {
    auto refused = read_properties_document(document(text));
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().message(), "invalid iceberg data at byte 0: " + std::string(message));
  }
}

}  // namespace
}  // namespace kestrum::iceberg
