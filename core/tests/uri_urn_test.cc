/*
 * Checks reading URNs from text and from JSON documents, spelling them as paths, and replacing
 * their namespace-specific string. Accepted input is compared by its normalized text and refused
 * input by its error message, which share one column in most tables. Byte positions are part of
 * the messages, so a change in the order of the checks or in where a fault is reported breaks rows
 * here. The JSON test also writes accepted URNs out and reads them back.
 */
#include <gtest/gtest.h>

#include <string>

#include "kestrum/uri/document.h"
#include "kestrum/uri/urn.h"

namespace kestrum::uri {
namespace {

// Positions count from zero over the whole URN text, scheme included: in `urn:a:b` the one-letter
// namespace starts at 4 and ends at 5.
std::string urn_error(int position, std::string_view reason) {
  return "invalid urn expression at byte " + std::to_string(position) + ": " + std::string(reason);
}

// A URI document of scheme `scheme` and path `path`, without authority.
std::string document(std::string_view scheme, std::string_view path, std::string_view after = "") {
  // Nothing is escaped, so the arguments must be free of quotes and backslashes. `after` lands
  // behind the closing brace, where it tests how input that follows the document is treated.
  return R"({"scheme":")" + std::string(scheme) + R"(","authority":"","path":")" + std::string(path) +
         R"(","has_authority":false,"query":null,"fragment":null})" + std::string(after);
}

TEST(Urn, FromJson) {
  struct Case {
    std::string json;
    ErrorKind kind;  // of the refusal
    std::string text;  // the URN read, or a part of the refusal's message
  };
  // Breaking a URN rule is a `Parse` error, while bad JSON, a missing field, trailing text or a
  // character the URI does not permit is a `Json` error. In rows that are accepted the kind is a
  // filler nobody reads.
  const Case cases[] = {
      {document("URN", "Example:Part-7"), ErrorKind::Parse, "urn:example:Part-7"},
      {document("urn", "ab:x", " \t\r\n"), ErrorKind::Parse, "urn:ab:x"},
      {document("urn", "a:b"), ErrorKind::Parse,
       urn_error(5, "URN namespace must contain between 2 and 32 ASCII characters")},
      {document("urn", "ab:x", " x"), ErrorKind::Json, "trailing characters"},
      // The URN rules are applied before what follows the document is looked at.
      {document("urn", "a:b", " x"), ErrorKind::Parse, "URN namespace must contain"},
      {document("urn", "ab:a b"), ErrorKind::Json, "character is not permitted in this URI component"},
      {R"({"scheme":"urn","path":"ab:x"})", ErrorKind::Json, "missing field"},
      {"urn:ab:x", ErrorKind::Json, "expected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto urn = urn_from_json(c.json);
    // The table does not say which rows succeed; a wrong outcome shows because the URN's text or
    // the message then fails to match.
    if (urn) {
      EXPECT_EQ(urn->to_string(), c.text);
      // What a URN writes, its reader reads back.
      auto back = urn_from_json(uri_into_json(urn->uri()));
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, *urn);
    } else {
      EXPECT_EQ(urn.error().kind(), c.kind);
      EXPECT_NE(urn.error().message().find(c.text), std::string::npos) << urn.error().message();
    }
  }
}

TEST(Urn, Checks) {
  const std::string shape = "URN namespace must be alphanumeric with interior hyphens only";
  const std::string length = "URN namespace must contain between 2 and 32 ASCII characters";
  // Scheme and namespace are lower-cased, the rest keeps its case. An overlong namespace is
  // reported at its first byte past the limit: 4 + 32 = 36. `?+` must come before `?=`, and
  // neither may repeat. In `urn:ex:a?` the question mark is byte 8, so faults right after it are
  // at 9 and faults after a two-byte marker at 10. The space in the fragment is refused by the URI
  // reader, hence the different message prefix.
  const std::pair<std::string, std::string> cases[] = {
      {"urn:Example:Part-7", "urn:example:Part-7"},
      {"URN:ab:x", "urn:ab:x"},
      {"urn:a-b:x", "urn:a-b:x"},
      {"urn:ab:x?+r?=q", "urn:ab:x?+r?=q"},
      {"urn:ab:x?+r", "urn:ab:x?+r"},
      {"urn:ab:x?=q", "urn:ab:x?=q"},
      {"urn:ab:x#any thing", "invalid uri expression at byte 12: character is not permitted in this URI component"},
      {"urn:ab:x#frag", "urn:ab:x#frag"},
      {"urn:a:b", urn_error(5, length)},
      {"urn:" + std::string(40, 'a') + ":x", urn_error(36, length)},
      {"urn::b", urn_error(4, length)},
      {"urn:-ab:x", urn_error(4, shape)},
      {"urn:ab-:x", urn_error(6, shape)},
      {"urn:a_b:x", urn_error(5, shape)},
      {"urn:URN:x", urn_error(4, "the `urn` namespace identifier is reserved")},
      {"urn:ab:", urn_error(7, "URN namespace-specific string must not be empty")},
      {"urn:ab", urn_error(4, "URN must contain a namespace and namespace-specific string")},
      {"urn://host/x", urn_error(4, "URN must not contain an authority")},
      {"sql:table", urn_error(0, "URN scheme must be `urn`")},
      {"urn:ab:x?q", urn_error(9, "URN query must start with `?+` or `?=`")},
      {"urn:ex:a?", urn_error(9, "URN query must start with `?+` or `?=` and contain a component")},
      {"urn:ex:a?+", urn_error(10, "URN resolution and query components must not be empty")},
      {"urn:ex:a?+?=q", urn_error(10, "URN resolution and query components must not be empty")},
      {"urn:ex:a?+r?=", urn_error(10, "URN resolution and query components must not be empty")},
      {"urn:ex:a?+r?+s", urn_error(10, "URN resolution/query component marker may appear only once and in order")},
      {"urn:ex:a?+r?=q?=x", urn_error(10, "URN resolution/query component marker may appear only once and in order")},
      {"urn:ex:a?=q?+r", urn_error(10, "URN query component must be non-empty and contain one marker")},
      {"urn:ex:a?=", urn_error(10, "URN query component must be non-empty and contain one marker")},
  };
  for (const auto& [text, expected] : cases) {
    auto urn = urn_from_text(text);
    EXPECT_EQ(urn ? urn->to_string() : urn.error().message(), expected) << text;
  }
  auto urn = *urn_from_text("urn:Example:Part-7:x/y");
  EXPECT_EQ(urn.namespace_id(), "example");
  EXPECT_EQ(urn.namespace_specific(), "Part-7:x/y");
}

TEST(Urn, LocatorAndResolution) {
  // Colons and slashes both separate names, so `c/d:e` becomes `c/d/e` below the namespace. An
  // empty name is reported at the end of the text, such as 11 for the eleven bytes of
  // `urn:ab:c::d`. `..x` merely starts with dots and is an ordinary name.
  const std::pair<std::string_view, std::string> paths[] = {
      {"urn:lake:trades:2026:part.parquet", "lake/trades/2026/part.parquet"},
      {"urn:ab:c/d:e", "ab/c/d/e"},
      {"urn:ab:c::d", urn_error(11, "a URN with an empty name part spells no path")},
      {"urn:ab:c:", urn_error(9, "a URN with an empty name part spells no path")},
      // A name never climbs out of the base it resolves under.
      {"urn:ab:..:..:etc", urn_error(7, "a URN name part must not be a dot segment")},
      {"urn:ab:x/../../y", urn_error(4, "a URN name part must not be a dot segment")},
      {"urn:ab:.", urn_error(7, "a URN name part must not be a dot segment")},
      {"urn:ab:..x", "ab/..x"},
  };
  for (const auto& [text, expected] : paths) {
    auto urn = urn_from_text(text);
    // The URN itself must be readable in all rows; the refusals in the table come from spelling
    // the path.
    ASSERT_TRUE(urn) << text;
    auto path = urn_locator_path(*urn);
    EXPECT_EQ(path ? *path : path.error().message(), expected) << text;
  }
  auto base = *Uri::from_str("s3://bucket/root");
  auto resolved = urn_resolve(*urn_from_text("urn:lake:trades:part.parquet"), base);
  ASSERT_TRUE(resolved);
  // The path is appended below `root` although the base has no trailing slash; ordinary relative
  // reference resolution would replace that last segment.
  EXPECT_EQ(resolved->to_string(), "s3://bucket/root/lake/trades/part.parquet");
}

TEST(Urn, ReplacingTheNamespaceSpecificString) {
  auto urn = *urn_from_text("urn:ab:x?=q");
  auto changed = urn_with_namespace_specific(urn, "y:z");
  ASSERT_TRUE(changed);
  // The query component `?=q` survives the replacement, and the source URN is checked below to be
  // unchanged.
  EXPECT_EQ(changed->to_string(), "urn:ab:y:z?=q");
  EXPECT_EQ(urn_with_namespace_specific(urn, "").error().message(),
            urn_error(7, "URN namespace-specific string must not be empty"));
  // This position counts within the path `ab:a b`, where the space is byte 4, not within the whole
  // URN text as in the refusal before it.
  EXPECT_EQ(urn_with_namespace_specific(urn, "a b").error().message(),
            "invalid uri path expression at byte 4: character is not permitted in this URI component");
  EXPECT_EQ(urn.to_string(), "urn:ab:x?=q");
}

}  // namespace
}  // namespace kestrum::uri
