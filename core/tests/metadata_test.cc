/*
 * Exercises metadata keys, the shared metadata map, entry validation, field path lists and schema
 * limits through table-driven and scenario tests. Two helpers feed the key and map tests: one
 * turns a string into a Text, the other builds a Metadata map straight from string pairs,
 * bypassing validation. Most validation tables hold raw input beside the exact stored form or the
 * full refusal message, so rewording an error breaks them. Map tests compare identity as well as
 * content, because sharing one map between holders is part of the behaviour under test. The limit
 * tests walk trees computed from node numbers, so a million nodes cost no storage.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/error/rep.h"
#include "kestrum/metadata/field_path_list.h"
#include "kestrum/metadata/metadata.h"
#include "kestrum/metadata/schema_limits.h"
#include "kestrum/metadata/uri_scheme.h"
#include "kestrum/metadata/validation.h"

namespace kestrum::metadata {
namespace {

// Taking a view lets literals and std::string values both convert. A literal is measured up to its
// first NUL byte, so a value with an embedded NUL has to come in as a std::string.
Text T(std::string_view s) { return Text::copy_unchecked(s); }

// Keys go in exactly as spelled, with no call to canonical_metadata_key here. Callers therefore
// write them in canonical form, such as "HTTP:accept", or the lookups, which canonicalize the key
// they are asked for, would not match.
Metadata map_of(std::vector<std::pair<std::string, std::string>> entries) {
  MetadataEntries m;
  for (auto& [k, v] : entries) m.emplace(T(k), T(v));
  return Metadata(std::move(m));
}

// The text before the first colon is upper-cased only if it has the form of a URI scheme: "my_key"
// has an underscore, "1abc" starts with a digit and "a b" has a space, so those keys stay as they
// are. A key with no colon is untouched too, even "http". HTTPS folds into HTTP, and only HTTP
// names are lowered: "http:Accept" becomes "HTTP:accept", while "postgresql:Db" keeps its capital
// D. Later colons belong to the name, as in "arrow:extension:name".
TEST(MetadataKeys, CanonicalForms) {
  const std::pair<std::string, std::string> cases[] = {
      {"https:Content-Type", "HTTP:content-type"},
      {"HTTP:ETag", "HTTP:etag"},
      {"HTTP:etag", "HTTP:etag"},
      {"http:Accept", "HTTP:accept"},
      {"HTTPS:Accept", "HTTP:accept"},
      {"Http:ACCEPT", "HTTP:accept"},
      {"http:", "HTTP:"},
      {"field:init", "FIELD:init"},
      {"Parquet:field_id", "PARQUET:field_id"},
      {"arrow:extension:name", "ARROW:extension:name"},
      {"s3Tables:x", "S3TABLES:x"},
      {"postgresql:Db", "POSTGRESQL:Db"},
      {"FIELD:Init", "FIELD:Init"},
      {"my_key:x", "my_key:x"},
      {"1abc:x", "1abc:x"},
      {"a b:x", "a b:x"},
      {":x", ":x"},
      {"alias", "alias"},
      {"http", "http"},
  };
  for (const auto& [key, canonical] : cases) {
    // The raw key is streamed so that a failure names the row of the table it came from.
    EXPECT_EQ(canonical_metadata_key(T(key)).view(), canonical) << key;
  }
}

TEST(MetadataKeys, CanonicalKeyOfACanonicalKeySharesItsBytes) {
  // Long enough to live in a shared buffer rather than inline.
  for (std::string key : {"HTTP:accept-language-and-a-long-tail", "FIELD:Init-with-a-long-tail-xx",
                          "plain-key-that-is-long-enough-to-share"}) {
    // The source must stay alive until the comparison. If it were a temporary, its buffer could be
    // freed and the address check would prove nothing.
    Text text = T(key);
    Text canonical = canonical_metadata_key(text);
    // This compares addresses, not characters, so a fresh copy with equal content would fail.
    EXPECT_EQ(canonical.data(), text.data()) << key;
  }
}

TEST(MetadataKeys, SchemePrefixWords) {
  struct Case {
    UriScheme scheme;
    const char* word;
  };
  // HTTP and HTTPS give the same word, which is what makes their keys fall into one family. The
  // dereferenced reads have no check of their own, so a new row needs a string that
  // read_uri_scheme accepts.
  const Case cases[] = {
      {KnownScheme::Https, "HTTP"},
      {KnownScheme::Http, "HTTP"},
      {*read_uri_scheme("s3tables"), "S3TABLES"},
      {*read_uri_scheme("abfss"), "ABFSS"},
      {*read_uri_scheme("ftp"), "FTP"},
      {*read_uri_scheme("x-Custom9"), "X-CUSTOM9"},
      // Only ASCII letters change case.
      {UriScheme::custom(T("caf\xc3\xa9")), "CAF\xc3\xa9"},
      {UriScheme::custom(T("")), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(scheme_prefix_word(c.scheme).view(), c.word) << c.word;
}

// Building a key and looking one up treat HTTP names differently. The builder joins the upper-case
// word to the name as given, while the lookups also lower an HTTP name, so "Content-Type" finds
// the entry stored under "HTTP:content-type".
TEST(MetadataKeys, ProtocolKeyAndLookups) {
  Metadata map = map_of({{"HTTP:content-type", "text/csv"},
                         {"FIELD:partition", "true"},
                         {"PARQUET:field_id", "7"},
                         {"FIELD:" + std::string(130, 'n'), "long"}});
  // The capitals in the name survive here, so this result is not yet the canonical key.
  EXPECT_EQ(protocol_metadata_key(KnownScheme::Https, "Content-Type").view(), "HTTP:Content-Type");
  EXPECT_EQ(protocol_metadata_key(*read_uri_scheme("Parquet"), "field_id").view(), "PARQUET:field_id");

  // Falling back to an empty Text turns a miss into an ordinary mismatch instead of a dereference
  // of an empty result.
  EXPECT_EQ(metadata_get(map, T("field:partition")).value_or(T("")).view(), "true");
  // Only the prefix ignores case for FIELD. The name is compared exactly, so "Partition" does not
  // find "partition".
  EXPECT_FALSE(metadata_get(map, T("FIELD:Partition")));
  EXPECT_EQ(metadata_get(map, T("https:Content-Type")).value_or(T("")).view(), "text/csv");

  EXPECT_EQ(metadata_get_text(map, KnownScheme::Http, "Content-Type").value_or(T("")).view(), "text/csv");
  EXPECT_EQ(metadata_get_text(map, KnownScheme::Field, "partition").value_or(T("")).view(), "true");
  // With its six-byte prefix this name makes a 136-byte key, which checks that lookup by scheme
  // and name also works for long names.
  EXPECT_EQ(metadata_get_text(map, KnownScheme::Field, std::string(130, 'n')).value_or(T("")).view(), "long");
  EXPECT_EQ(metadata_get_text(map, *read_uri_scheme("parquet"), "field_id").value_or(T("")).view(), "7");
  EXPECT_FALSE(metadata_get_text(map, KnownScheme::Field, "init"));
}

// The decoys sort on both sides of the wanted entry: in byte order the keys run "S3", "S3-x:b",
// "S3:a", "S3A:c". A walk that matched on "S3" without the colon would pick up neighbours, so only
// "a=1" may come out.
TEST(MetadataKeys, ProtocolPropertiesStopAtOtherFamilies) {
  Metadata map = map_of({{"S3:a", "1"}, {"S3-x:b", "2"}, {"S3A:c", "3"}, {"S3", "4"},
                         {"HTTP:accept", "5"}, {"HTTP:etag", "6"}});
  std::vector<std::string> names;
  std::optional<Text> last;
  // The walk keeps no iterator. Each call receives the last name returned and looks for the next
  // one after it, starting from an empty optional and ending when nothing is returned.
  while (auto p = protocol_next_property(map, KnownScheme::S3, last)) {
    names.push_back(p->first.to_string() + "=" + p->second.to_string());
    // The name is handed back without its "S3:" prefix, just as it was received. Without this step
    // the call would find the same first property again and the loop would not end.
    last = p->first;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a=1"}));
  // An HTTP name is lowered before the walk continues after it.
  auto next = protocol_next_property(map, KnownScheme::Http, T("ACCEPT"));
  // Upper-case letters sort before lower-case ones, so continuing after an unlowered "HTTP:ACCEPT"
  // would return "accept" itself instead of "etag".
  ASSERT_TRUE(next);
  EXPECT_EQ(next->first.view(), "etag");
}

// Copies share one map until a write really changes something. The results of insert and remove
// tell whether that happened, and same_map shows whether the holders still share storage.
TEST(MetadataMap, CopyOnWriteAndSharedEmpty) {
  Metadata a = map_of({{"FIELD:init", "false"}});
  Metadata b = a;
  // Storing the value already held writes nothing: the map stays shared.
  EXPECT_FALSE(metadata_insert(b, T("field:init"), T("false")));
  EXPECT_TRUE(a.same_map(b));
  EXPECT_TRUE(metadata_insert(b, T("FIELD:init"), T("true")));
  // Changing the value through b gives b its own map, and a must go on reading the old "false".
  EXPECT_FALSE(a.same_map(b));
  EXPECT_EQ(metadata_get(a, T("FIELD:init"))->view(), "false");

  // A miss leaves the map untouched and shared.
  Metadata c = a;
  EXPECT_FALSE(metadata_remove(c, T("FIELD:partition")));
  EXPECT_TRUE(c.same_map(a));
  // Removing the last entry leaves the one shared empty map, for every holder.
  EXPECT_EQ(metadata_remove(c, T("field:init"))->view(), "false");
  EXPECT_TRUE(c.is_shared_empty());
  // c shared its map with a until the removal, so a must still hold its single entry.
  EXPECT_EQ(a.size(), 1u);
  Metadata d = map_of({{"x", "1"}});
  metadata_remove(d, T("x"));
  // This map was emptied on its own, from unrelated content, yet it ends up as the same object as
  // c and as a default-constructed Metadata.
  EXPECT_TRUE(d.same_map(c));
  EXPECT_TRUE(Metadata().same_map(c));
}

// Removal covers a whole family and reports whether anything went. The match includes the colon,
// so "FIELDS:c" survives the removal of FIELD, and a family with no entries leaves the map shared
// with its copy.
TEST(MetadataMap, RemoveProtocol) {
  Metadata map = map_of({{"FIELD:a", "1"}, {"FIELD:b", "2"}, {"FIELDS:c", "3"}, {"alias", "x"}});
  Metadata before = map;
  EXPECT_FALSE(remove_protocol_metadata(map, KnownScheme::Python));
  EXPECT_TRUE(map.same_map(before));
  EXPECT_TRUE(remove_protocol_metadata(map, KnownScheme::Field));
  std::vector<std::string> keys;
  for (const auto& [k, v] : map.entries()) keys.push_back(k.to_string());
  EXPECT_EQ(keys, (std::vector<std::string>{"FIELDS:c", "alias"}));
  // The copy taken beforehand keeps all four entries, so the removal worked on a separate map.
  EXPECT_EQ(before.size(), 4u);
  Metadata only = map_of({{"FIELD:a", "1"}});
  EXPECT_TRUE(remove_protocol_metadata(only, KnownScheme::Field));
  EXPECT_TRUE(only.is_shared_empty());
}

TEST(MetadataKeys, QuotedText) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\"b\\c\td\x01", R"("a\"b\\c\td\u0001")"},
      {"\b\f\n\r\x1b", R"("\b\f\n\r\u001b")"},
      {"\x7f\xc2\x85\xc2\x9f\xc2\xa0\xc3\xa9", "\"\\u007f\\u0085\\u009f\xc2\xa0\xc3\xa9\""},
      {"", "\"\""},
  };
  for (const auto& [text, expected] : cases) {
    // Declared inside the loop so that each row starts with an empty buffer.
    std::string out;
    write_quoted_metadata_text(text, out);
    EXPECT_EQ(out, expected);
  }
}

// ---- Validation gate ---------------------------------------------------------

struct GateCase {
  std::string key;
  std::string value;
  // Can differ from the key: "field:partition" is stored as "FIELD:partition".
  std::string canonical_key;    // on success
  std::string canonical_value;  // on success
  // The loop branches on this field alone. In a refusal row the two canonical fields are not read,
  // so they are left empty.
  std::string error;            // the refusal's message, or empty
};

// The key is canonicalized first, and the rules then follow the canonical key: "http:Content-Type"
// is refused under the name "HTTP:content-type". An HTTP name that is not a token, such as "a b",
// keeps its original spelling in the message. Keys outside the known set pass with little
// checking, so "plain" may hold a newline that an HTTP value may not.
TEST(MetadataValidation, Entries) {
  const std::string http_name = "HTTP field name must be a non-empty ASCII token without a colon";
  const std::string http_value =
      "HTTP field value must not contain CR, LF, NUL, DEL, or controls other than HTAB";
  // Integer rows sit on both sides of each range. 18446744073709551615 is the largest unsigned
  // 64-bit value and passes, one more is refused; -2147483648 passes for a signed 32-bit field and
  // 2147483648 does not. The two readers differ on signs: "+7" is accepted for PARQUET:field_id
  // and stored as "7", while "+5" is refused for content-length.
  const GateCase cases[] = {
      {"", "x", "", "", "metadata keys must not be empty"},
      {" ", "\n", " ", "\n", ""},
      {"http:Content-Type", "a\nb", "", "", "invalid metadata value for \"HTTP:content-type\": " + http_value},
      {"plain", "a\nb", "plain", "a\nb", ""},
      {"HTTP:x", "a\tb", "HTTP:x", "a\tb", ""},
      {"HTTP:x", "a\x7f", "", "", "invalid metadata value for \"HTTP:x\": " + http_value},
      {"HTTP:x", "caf\xc3\xa9", "HTTP:x", "caf\xc3\xa9", ""},
      {"HTTP:", "v", "", "", "invalid metadata value for \"HTTP:\": " + http_name},
      {"http:a b", "v", "", "", "invalid metadata value for \"http:a b\": " + http_name},
      {"http:a:b", "v", "", "", "invalid metadata value for \"http:a:b\": " + http_name},
      {"HTTP:content-length", "0042", "HTTP:content-length", "42", ""},
      {"HTTP:content-length", "18446744073709551615", "HTTP:content-length", "18446744073709551615", ""},
      {"HTTP:content-length", "+5", "", "",
       "invalid metadata value for \"HTTP:content-length\": must be an unsigned 64-bit decimal integer"},
      {"HTTP:content-length", "-1", "", "",
       "invalid metadata value for \"HTTP:content-length\": must be an unsigned 64-bit decimal integer"},
      {"HTTP:content-length", "", "", "",
       "invalid metadata value for \"HTTP:content-length\": must be an unsigned 64-bit decimal integer"},
      {"HTTP:content-length", "18446744073709551616", "", "",
       "invalid metadata value for \"HTTP:content-length\": must be an unsigned 64-bit decimal integer"},
      {"PARQUET:field_id", "+7", "PARQUET:field_id", "7", ""},
      {"parquet:field_id", "007", "PARQUET:field_id", "7", ""},
      {"PARQUET:field_id", "-2147483648", "PARQUET:field_id", "-2147483648", ""},
      {"PARQUET:field_id", "2147483648", "", "",
       "invalid metadata value for \"PARQUET:field_id\": must be a signed 32-bit decimal integer"},
      {"PARQUET:field_id", "-", "", "",
       "invalid metadata value for \"PARQUET:field_id\": must be a signed 32-bit decimal integer"},
      {"PARQUET:field_id", " 1", "", "",
       "invalid metadata value for \"PARQUET:field_id\": must be a signed 32-bit decimal integer"},
      {"FIELD:init", "True", "", "", "invalid metadata value for \"FIELD:init\": expected true or false, got \"True\""},
      {"FIELD:init", "false", "FIELD:init", "false", ""},
      {"field:partition", "true", "FIELD:partition", "true", ""},
      {"FIELD:partition", "1", "", "",
       "invalid metadata value for \"FIELD:partition\": expected true or false, got \"1\""},
      // Only the canonical spelling is a known key.
      {"FIELD:Init", "yes", "FIELD:Init", "yes", ""},
      {"DIGEST:role", "holder", "DIGEST:role", "holder", ""},
      {"DIGEST:role", "Holder", "", "", "invalid metadata value for \"DIGEST:role\": expected holder, got \"Holder\""},
      {"PYTHON:module", "pkg.sub", "PYTHON:module", "pkg.sub", ""},
      {"PYTHON:module", "pkg.class", "", "",
       "invalid metadata value for \"PYTHON:module\": expected a dotted Python module path, got \"pkg.class\""},
      {"PYTHON:module", "1pkg", "", "",
       "invalid metadata value for \"PYTHON:module\": expected a dotted Python module path, got \"1pkg\""},
      {"PYTHON:module", "a..b", "", "",
       "invalid metadata value for \"PYTHON:module\": expected a dotted Python module path, got \"a..b\""},
      {"PYTHON:module", "a.", "", "",
       "invalid metadata value for \"PYTHON:module\": expected a dotted Python module path, got \"a.\""},
      {"PYTHON:qualname", "Outer.<locals>.Inner", "PYTHON:qualname", "Outer.<locals>.Inner", ""},
      {"PYTHON:module", "Outer.<locals>", "", "",
       "invalid metadata value for \"PYTHON:module\": expected a dotted Python module path, got \"Outer.<locals>\""},
      {"PYTHON:qualname", "caf\xc3\xa9.\xce\xbb\xc2\xb2", "PYTHON:qualname", "caf\xc3\xa9.\xce\xbb\xc2\xb2", ""},
      {"PYTHON:qualname", "a\xc2\xa0" "b", "", "",
       "invalid metadata value for \"PYTHON:qualname\": expected a dotted Python qualified name, got \"a\\u{a0}b\""},
      {"PYTHON:kind", "dataclass", "PYTHON:kind", "dataclass", ""},
      {"PYTHON:kind", "Enum", "", "",
       "invalid metadata value for \"PYTHON:kind\": expected one of field, dataclass, typed_dict, "
       "named_tuple, enum, newtype, type_alias, class, got \"Enum\""},
      {"PARTITION:transform", "LCASE", "PARTITION:transform", "lower", ""},
      {"PARTITION:transform", "cardinality", "PARTITION:transform", "size", ""},
      {"PARTITION:transform", "concat", "PARTITION:transform", "concat", ""},
      {"PARTITION:transform", "substr", "", "",
       "invalid metadata value for \"PARTITION:transform\": expected a transform of one argument, "
       "got substr taking 2 to 3"},
      {"PARTITION:transform", "date_trunc", "", "",
       "invalid metadata value for \"PARTITION:transform\": expected a transform of one argument, "
       "got date_trunc taking 2 to 2"},
      {"PARTITION:transform", "filter", "", "",
       "invalid metadata value for \"PARTITION:transform\": expected one of lower, upper, length, "
       "substring, trim, starts_with, ends_with, contains, concat, year, month, day, hour, truncate, "
       "coalesce, if_null, size, get, slice, got \"filter\""},
      {"FIELD:x", "", "FIELD:x", "", ""},
      {"FIELD:", "v", "", "", "invalid metadata value for \"FIELD:\": property name must not be empty"},
      {"PARQUET:a\x01", "v", "", "",
       "invalid metadata value for \"PARQUET:a\\u{1}\": property name must not contain control characters"},
      {"my_key:x", "\x01", "my_key:x", "\x01", ""},
      {"alias", "", "", "", "invalid metadata value for \"alias\": value must not be empty"},
      {"comment", "a\xc2\x85", "", "",
       "invalid metadata value for \"comment\": value must not contain control characters"},
      {"description", "fine", "description", "fine", ""},
      {"DIGEST:sources", "[ \"a\" , \"b.c\" ]", "DIGEST:sources", "[\"a\",\"b.c\"]", ""},
      {"partition:sources", "[\"*\",\"a\"]", "", "",
       "invalid metadata value for \"PARTITION:sources\": expected \"*\" alone, got it beside 1 named path(s)"},
      // A string enum document is stored in its canonical JSON: "members"
      // first, members in byte order, then "name", no white space.
      {"field:enum", " { \"members\" : {\"B\":\"b\", \"A\":\"a\"}, \"name\":\"E\" } ", "FIELD:enum",
       "{\"members\":{\"A\":\"a\",\"B\":\"b\"},\"name\":\"E\"}", ""},
      {"FIELD:enum", "{\"name\":\"E\",\"members\":{\"A\":\"a\"}}", "FIELD:enum",
       "{\"members\":{\"A\":\"a\"},\"name\":\"E\"}", ""},
      // The enum reader's refusal is wrapped, its message kept as the reason.
      {"FIELD:enum", "{\"members\":{}}", "", "",
       "invalid metadata value for \"FIELD:enum\": invalid string-enum datatype: expected a JSON string \"name\""},
      {"FIELD:enum", "[1]", "", "",
       "invalid metadata value for \"FIELD:enum\": invalid string-enum datatype: expected an enum JSON object, "
       "got [1]"},
      {"FIELD:enum", "{\"name\":\"\",\"members\":{}}", "", "",
       "invalid metadata value for \"FIELD:enum\": invalid string-enum datatype: expected a non-empty enum name"},
      {"FIELD:enum", "{\"name\":\"E\",\"members\":{\"A\":1}}", "", "",
       "invalid metadata value for \"FIELD:enum\": invalid string-enum datatype: expected a JSON string for the "
       "member \"A\", got 1"},
      // Only the canonical spelling is checked.
      {"FIELD:Enum", "not json", "FIELD:Enum", "not json", ""},
      // A location is stored with its scheme in lower case; the URL
      // reader's own error goes back unchanged.
      {"location", "HTTPS://example.com/a?b#c", "location", "https://example.com/a?b#c", ""},
      {"location", "s3://bucket/key", "location", "s3://bucket/key", ""},
      {"location", "file:///tmp/x", "location", "file:///tmp/x", ""},
      {"location", "urn:isbn:1", "", "", "invalid url expression at byte 0: URN values are not URLs"},
      {"location", "http:/nohost", "", "", "invalid url expression at byte 5: URL requires hierarchical authority syntax and "
       "non-file URLs require a host"},
      {"location", "s3:///key", "", "", "invalid url expression at byte 3: URL requires hierarchical authority syntax and "
       "non-file URLs require a host"},
      {"location", "1http://x", "", "", "invalid uri expression at byte 0: scheme must start with an ASCII letter"},
      {"location", "", "", "", "invalid path expression at byte 0: file path must not be empty"},
      // A local path is a file URL.
      {"location", "/tmp/a b", "location", "file:///tmp/a%20b", ""},
      {"location", "http://h/a b", "", "", "invalid uri expression at byte 10: character is not permitted in this URI component"},
      {"Location", "anything", "Location", "anything", ""},
  };
  for (const GateCase& c : cases) {
    auto got = validate_metadata_entry(T(c.key), T(c.value));
    if (c.error.empty()) {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a successful result.
      ASSERT_TRUE(got) << c.key << ": " << got.error().message();
      EXPECT_EQ(got->first.view(), c.canonical_key) << c.key;
      EXPECT_EQ(got->second.view(), c.canonical_value) << c.key;
    } else {
      // An ASSERT leaves the whole test, so the rows after an unexpected success are not run. It
      // has to come before error() is read.
      ASSERT_FALSE(got) << c.key << " = " << c.value;
      EXPECT_EQ(got.error().message(), c.error) << c.key;
    }
  }
}

// The two keys differ as written and collide only once canonicalized, so duplicates must be looked
// for among the canonical forms.
TEST(MetadataValidation, MapRefusesTwoSpellingsOfOneKey) {
  std::vector<std::pair<Text, Text>> pairs = {{T("http:Accept"), T("a")}, {T("HTTP:accept"), T("b")}};
  auto map = validate_metadata_map(pairs);
  ASSERT_FALSE(map);
  EXPECT_EQ(map.error().kind(), ErrorKind::DuplicateMetadataKey);
  // The error carries the canonical key, not either caller's spelling as such.
  EXPECT_EQ(error_as<errors::DuplicateMetadataKey>(map.error())->key.view(), "HTTP:accept");

  std::vector<std::pair<Text, Text>> good = {{T("field:init"), T("false")}, {T("alias"), T("x")}};
  auto built = validate_metadata_map(good);
  ASSERT_TRUE(built);
  EXPECT_EQ(metadata_get(*built, T("FIELD:init"))->view(), "false");
  // No entries is valid input and gives the shared empty map rather than a new one.
  EXPECT_TRUE(validate_metadata_map({})->is_shared_empty());

  // The first failing entry wins; nothing is built.
  std::vector<std::pair<Text, Text>> bad = {{T("alias"), T("x")}, {T(""), T("y")}, {T("alias"), T("z")}};
  EXPECT_EQ(validate_metadata_map(bad).error().kind(), ErrorKind::EmptyMetadataKey);
}

TEST(MetadataValidation, PairsComeInKeyOrderAndTheEarliestFailureWins) {
  std::vector<std::pair<Text, Text>> pairs = {{T("b"), T("1")}, {T("field:init"), T("true")}, {T("a"), T("2")}};
  auto sorted = validate_metadata_map(pairs);
  ASSERT_TRUE(sorted) << sorted.error().message();
  std::vector<std::string> keys;
  for (const auto& [key, value] : sorted->entries()) keys.emplace_back(key.view());
  // The order is by bytes of the canonical key, not by input: "F" is 0x46 and "a" is 0x61, so
  // "FIELD:init" comes first although it was given second.
  EXPECT_EQ(keys, (std::vector<std::string>{"FIELD:init", "a", "b"}));

  // A key stated again before a refused entry fails as the repeat; a refused
  // entry before the repeat fails as itself.
  std::vector<std::pair<Text, Text>> repeat_first = {{T("a"), T("1")}, {T("a"), T("2")}, {T(""), T("3")}};
  EXPECT_EQ(validate_metadata_map(repeat_first).error().kind(), ErrorKind::DuplicateMetadataKey);
  std::vector<std::pair<Text, Text>> refused_first = {{T("a"), T("1")}, {T(""), T("2")}, {T("a"), T("3")}};
  EXPECT_EQ(validate_metadata_map(refused_first).error().kind(), ErrorKind::EmptyMetadataKey);
}

// Letters outside ASCII count, and U+00B2 is accepted after a first letter, while the symbols
// U+00A9 and U+2295 and the space U+2000 are not. Reserved words are matched with their exact
// case: "None" is refused and "none" passes.
TEST(MetadataValidation, PythonIdentifiers) {
  const std::pair<std::string, bool> cases[] = {
      {"x", true}, {"_", true}, {"a1", true}, {"\xc3\xa9t\xc3\xa9", true}, {"x\xc2\xb2", true},
      {"", false}, {"1a", false}, {"class", false}, {"None", false}, {"none", true},
      {"a-b", false}, {"a b", false}, {"a\xc2\xa9", false}, {"a\xe2\x80\x80", false},
      {"a\xe2\x8a\x95", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_python_identifier(text), expected) << text;
}

// ---- Field path lists ----------------------------------------------------------

TEST(FieldPathList, ReadAndWrittenCanonically) {
  const std::pair<std::string, std::string> cases[] = {
      {"[]", "[]"},
      {" [ \"*\" ] ", "[\"*\"]"},
      {"[\"a.b\", \"with space\", \"\\u0041\\n\"]", "[\"a.b\",\"with space\",\"A\\n\"]"},
      {"[\"\\ud83d\\ude00\"]", "[\"\xf0\x9f\x98\x80\"]"},
  };
  const Text key = T("DIGEST:sources");
  for (const auto& [value, canonical] : cases) {
    auto text = check_sources_value(key, value);
    ASSERT_TRUE(text) << value << ": " << text.error().message();
    EXPECT_EQ(text->view(), canonical);
    auto again = parse_field_path_list(key, text->view());
    ASSERT_TRUE(again);
    // Canonical text must come back unchanged when checked again, otherwise storing a value twice
    // could alter it.
    EXPECT_EQ(check_sources_value(key, text->view())->view(), canonical);
  }
}

TEST(FieldPathList, Refusals) {
  const std::string what = "expected a JSON array of unique non-empty field path strings, got ";
  // Quoted, this is 302 bytes. The message keeps the first 256, the opening quote and 255 of the x
  // characters, then adds an ellipsis.
  const std::string long_value = "\"" + std::string(300, 'x') + "\"";
  // Indexes count from zero. A refused element is shown as compact JSON and then quoted again, so
  // the spaces in {"k": [1, null]} vanish and its quotes gain backslashes.
  const std::pair<std::string, std::string> cases[] = {
      {"[\"a\",\"a\"]", "expected each field path once, got \"a\" twice"},
      {"[\"a\",\"\"]", "expected a non-empty field path string at index 1"},
      {"[\"a\",3]", "expected a field path string at index 1, got \"3\""},
      {"[\"a\",{\"k\": [1, null]}]", "expected a field path string at index 1, got \"{\\\"k\\\":[1,null]}\""},
      {"[\"*\",\"a\",\"b\"]", "expected \"*\" alone, got it beside 2 named path(s)"},
      // The "*" rule is checked only once every element passed.
      {"[\"*\",\"a\",\"\"]", "expected a non-empty field path string at index 2"},
      {"{\"a\":1}", what + "\"{\\\"a\\\":1}\""},
      {"\"a\"", what + "\"\\\"a\\\"\""},
      {long_value, what + "\"\\\"" + std::string(255, 'x') + "\u2026\""},
      // The reader's own message, cut to 64 bytes.
      {"", what + "invalid JSON: invalid json data at byte 0: expected one JSON value"},
      {"[\"a\"] x", what + "invalid JSON: invalid json data at byte 6: trailing characters after JSON valu\u2026"},
      {"[\"a\"", what + "invalid JSON: invalid json data at byte 4: expected ',' or ']' after JSON arra\u2026"},
      {std::string(130, '[') + std::string(130, ']'),
       what + "invalid JSON: invalid json data at byte 128: nesting depth limit exceeded"},
  };
  // The key appears in the message prefix, so the expected text below has to name the same one.
  const Text key = T("TRANSFORM:sources");
  for (const auto& [value, reason] : cases) {
    auto got = parse_field_path_list(key, value);
    ASSERT_FALSE(got) << value;
    EXPECT_EQ(got.error().message(), "invalid metadata value for \"TRANSFORM:sources\": " + reason) << value;
  }
  // Depth 128 is within the reader's limit.
  auto deep = parse_field_path_list(key, std::string(128, '[') + std::string(128, ']'));
  // The outer array is read as the list, which leaves an element of 127 nested arrays. It is
  // refused for its type, not its depth, and at 254 bytes it is short enough to be shown without
  // an ellipsis.
  EXPECT_EQ(deep.error().message(),
            "invalid metadata value for \"TRANSFORM:sources\": expected a field path string at index 0, got \"" +
                std::string(127, '[') + std::string(127, ']') + "\"");
}

// Writing enforces the same rules as reading, with the same messages, so a bad list is caught
// before it becomes text. The "*" is refused beside other paths wherever it stands in the list.
TEST(FieldPathList, EncodeRefusals) {
  const Text key = T("PARTITION:sources");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"a", ""}, "expected a non-empty field path string at index 1"},
      {{"a", "b", "a"}, "expected each field path once, got \"a\" twice"},
      {{"a", "*"}, "expected \"*\" alone, got it beside 1 named path(s)"},
  };
  for (const auto& [paths, reason] : cases) {
    std::vector<Text> texts;
    for (const auto& p : paths) texts.push_back(T(p));
    auto got = encode_field_path_list(key, texts);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "invalid metadata value for \"PARTITION:sources\": " + reason);
  }
  // Alone, "*" is a valid list.
  EXPECT_EQ(encode_field_path_list(key, {T("*")})->view(), "[\"*\"]");
}

// ---- Schema limits --------------------------------------------------------------

// A chain of `depth` nodes, or a root with `width` leaf children.
struct ChainTree {
  uint64_t depth;
  // Nodes are numbered from 0 to depth - 1. With depth 3, nodes 0 and 1 have one child each, and
  // node 2 is the leaf because 3 < 3 is false.
  uint64_t child_count(uint64_t node) const { return node + 1 < depth ? 1 : 0; }
  uint64_t child(uint64_t node, uint64_t) const { return node + 1; }
};
// The root is node 0 and its children are 1 to width, so the tree holds width + 1 nodes.
struct FanTree {
  uint64_t width;
  uint64_t child_count(uint64_t node) const { return node == 0 ? width : 0; }
  // The offset keeps child 0 from being the root again, which would turn the tree into a cycle.
  uint64_t child(uint64_t, uint64_t i) const { return i + 1; }
};

// Both limits are inclusive and count the root. A chain of 64 nodes passes and 65 fails; the limit
// tests start at node 0, the root of both trees.
TEST(SchemaLimits, NestingAndNodeCountAtTheLimitAndPast) {
  EXPECT_TRUE(check_schema_limits(uint64_t{0}, "DefaultValue", ChainTree{64}));
  auto deep = check_schema_limits(uint64_t{0}, "DefaultValue", ChainTree{65});
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "invalid DefaultValue datatype: $: schema nesting exceeds the hard limit of 64");

  // 999,999 children plus the root make exactly 1,000,000 nodes, the most allowed. One more child
  // goes over while the nesting stays at two levels, so only the node count can cause the refusal.
  EXPECT_TRUE(check_schema_limits(uint64_t{0}, "Field", FanTree{999'999}));
  auto wide = check_schema_limits(uint64_t{0}, "Field", FanTree{1'000'000});
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message(), "invalid Field datatype: $: schema exceeds the 1000000 node safety limit");
}

}  // namespace
}  // namespace kestrum::metadata
