/*
 * Checks the JSON form of a URI in both directions. Reading accepts an object or a six-element
 * array, applies the same normalization and component rules as URI text, and reports each failure
 * as a Json error. Writing gives one fixed object layout, and whatever is written must read back
 * as an equal URI.
 */
#include <gtest/gtest.h>

#include <string>

#include "kestrum/uri/document.h"
#include "kestrum/uri/uri.h"

namespace kestrum::uri {
namespace {

// The text form read back, or the error message.
std::string read(std::string_view json) {
  auto uri = uri_from_json(json);
  return uri ? uri->to_string() : uri.error().message();
}

bool starts_with(const std::string& text, std::string_view prefix) { return text.starts_with(prefix); }

TEST(UriDocument, Reads) {
  // The closing brace is left off so that each case can append more fields.
  const std::string s3 = R"({"scheme":"s3","authority":"bucket","path":"/k","has_authority":true)";
  EXPECT_EQ(read(s3 + "}"), "s3://bucket/k");
  EXPECT_EQ(read(s3 + R"(,"query":null})"), "s3://bucket/k");
  // An empty fragment is present and prints a bare #, while a null one is absent. Unknown fields
  // are skipped, nested values included, and %7e gets upper-case digits.
  EXPECT_EQ(read(s3 + R"(,"query":"a=%7e","fragment":"","extra":[1,{"x":2}]})"), "s3://bucket/k?a=%7E#");
  // The array form goes by position: scheme, authority, path, has_authority, query, fragment.
  EXPECT_EQ(read(R"(["S3","bucket","/k%2f",true,null,"f"])"), "s3://bucket/k%2F#f");
  // A drive letter given as the authority of a file URI moves into the path and leaves the
  // authority empty.
  EXPECT_EQ(read(R"({"scheme":"file","authority":"C:","path":"/data/x.csv","has_authority":true})"),
            "file:///C:/data/x.csv");
  EXPECT_EQ(read(s3 + "} \n\t"), "s3://bucket/k");
}

TEST(UriDocument, Refuses) {
  // An object may omit query and fragment but not has_authority, and an array needs all six
  // elements. Byte positions count within the component named in the message, so the space in /a b
  // is at byte 2.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"scheme":"s3","authority":"b","path":"/k"})", "missing field `has_authority`"},
      {R"({"scheme":"s3","authority":"b","path":"/k","path":"/j","has_authority":true})", "duplicate field `path`"},
      {R"({"scheme":"1x","authority":"b","path":"/k","has_authority":true})", "scheme must start with an ASCII letter"},
      {R"({"scheme":"s3","authority":"b","path":"/a b","has_authority":true})",
       "invalid uri path expression at byte 2: character is not permitted in this URI component"},
      {R"({"scheme":"s3","authority":"b:x","path":"/k","has_authority":true})",
       "invalid authority expression at byte 2: authority port must contain one or more decimal digits"},
      {R"({"scheme":"s3","authority":"b","path":"k","has_authority":true})",
       "invalid uri expression at byte 0: a path following an authority must be empty or start with slash"},
      {R"({"scheme":"s3","authority":"b","path":"/k","has_authority":true,"query":"a b"})",
       "invalid uri query expression at byte 1: character is not permitted in this URI component"},
      {R"(["s3","b","/k",true,null])", "invalid length 5, expected struct Representation with 6 elements"},
      {R"({"scheme":"s3","authority":"b","path":"/k","has_authority":"yes"})", "invalid type: string \"yes\""},
      {R"({"scheme":"s3","authority":"b","path":"/k","has_authority":true} x)", "trailing characters"},
  };
  for (const auto& [json, message] : cases) {
    auto uri = uri_from_json(json);
    ASSERT_FALSE(uri) << json;
    EXPECT_EQ(uri.error().kind(), ErrorKind::Json) << json;
    EXPECT_NE(uri.error().message().find(message), std::string::npos) << uri.error().message();
  }
}

TEST(UriDocument, WritesWhatItReads) {
  // The list pairs forms that are easy to merge by mistake: x: has no query or fragment, while
  // x:?# has both, empty.
  for (std::string_view text : {"s3://bucket/k", "http://u:p@[::1]:80/a%20b?q=1#f", "x:", "x:?#", "file:///C:/x",
                                "urn:ab:c", "file:rel/x"}) {
    auto uri = Uri::from_str(text);
    ASSERT_TRUE(uri) << text;
    std::string json = uri_into_json(*uri);
    auto back = uri_from_json(json);
    ASSERT_TRUE(back) << json << ": " << back.error().message();
    EXPECT_EQ(*back, *uri) << json;
  }
  // Absent parts are written as explicit nulls, and the field order is fixed because the text is
  // compared whole.
  EXPECT_EQ(uri_into_json(*Uri::from_str("s3://b/k")),
            R"({"scheme":"s3","authority":"b","path":"/k","has_authority":true,"query":null,"fragment":null})");
  EXPECT_TRUE(starts_with(uri_into_json(*Uri::from_str("x:?#")), R"({"scheme":"x","authority":"","path":"")"));
}

}  // namespace
}  // namespace kestrum::uri
