/*
 * Pins down the behaviour of the URI library with tables of inputs and exact outputs, for reading,
 * building, joining, query editing and conversion to and from file paths. A typical test runs a
 * row through the library and folds the outcome into one string, the written form on success or
 * the error message on failure, so a single comparison covers both. parse_error rebuilds the
 * messages, which makes the target name, byte offset and wording part of what is tested. The
 * unnamed namespace is closed and reopened several times, but within one translation unit it stays
 * the same namespace, so later tests still use read, ReadCase and parse_error from the top.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>
#include <utility>

#include "kestrum/uri/authority.h"
#include "kestrum/uri/escape.h"
#include "kestrum/uri/parameters.h"
#include "kestrum/uri/path.h"
#include "kestrum/uri/uri.h"
#include "kestrum/uri/uri_debug.h"

namespace kestrum::uri {
namespace {

// Has to match the library's message format character for character, since callers compare whole
// strings. For example, target "uri", position 9 and a reason give "invalid uri expression at byte
// 9: " followed by the reason. Positions are zero-based byte offsets, so a two-byte UTF-8
// character advances them by two.
std::string parse_error(std::string_view target, int position, std::string_view reason) {
  return "invalid " + std::string(target) + " expression at byte " + std::to_string(position) + ": " +
         std::string(reason);
}

// What reading gives: the text form, or the error message.
std::string read(std::string_view text) {
  auto uri = Uri::from_str(text);
  return uri ? uri->to_string() : uri.error().message();
}

// The input is a view because the rows use string literals, which outlive the test. The
// expectation owns its text because many rows build it with parse_error, whose returned temporary
// would leave a view dangling.
struct ReadCase {
  std::string_view text;
  std::string expected;  // text form, or the error message
};

TEST(Uri, ReadsAndWritesBack) {
  const std::string bad_char = "character is not permitted in this URI component";
  const std::string bad_escape = "percent escape must contain exactly two hexadecimal digits";
  const ReadCase cases[] = {
      // The examples of RFC 3986 sections 1.1.2 and 3 read and print unchanged.
      {"ftp://ftp.is.co.za/rfc/rfc1808.txt", "ftp://ftp.is.co.za/rfc/rfc1808.txt"},
      {"http://www.ietf.org/rfc/rfc2396.txt", "http://www.ietf.org/rfc/rfc2396.txt"},
      {"ldap://[2001:db8::7]/c=GB?objectClass?one", "ldap://[2001:db8::7]/c=GB?objectClass?one"},
      {"mailto:John.Doe@example.com", "mailto:John.Doe@example.com"},
      {"news:comp.infosystems.www.servers.unix", "news:comp.infosystems.www.servers.unix"},
      {"tel:+1-816-555-1212", "tel:+1-816-555-1212"},
      {"telnet://192.0.2.16:80/", "telnet://192.0.2.16:80/"},
      {"urn:oasis:names:tc:docbook:dtd:xml:4.1.2", "urn:oasis:names:tc:docbook:dtd:xml:4.1.2"},
      {"foo://example.com:8042/over/there?name=ferret#nose", "foo://example.com:8042/over/there?name=ferret#nose"},
      // Normalization: scheme case, escape digits; host case and dot segments stay.
      {"HTTP://Host/a%2fb?x=%7e#Top", "http://Host/a%2Fb?x=%7E#Top"},
      {"http://a/b/../c/./d", "http://a/b/../c/./d"},
      {"x:", "x:"},
      {"x:?#", "x:?#"},
      {"http://", "http://"},
      {"s3://bucket", "s3://bucket"},
      {"MyScheme:x", "myscheme:x"},
      {"http://u:p@[fe80::1%25eth0]:8080/x", "http://u:p@[fe80::1%25eth0]:8080/x"},
      // Local paths become file URIs.
      {"C:\\data\\x.csv", "file:///C:/data/x.csv"},
      {"c:/data/x.csv", "file:///C:/data/x.csv"},
      {"C:/x?y", "c:/x?y"},
      {"dir/a:b", "file:dir/a:b"},
      {"/tmp/a b", "file:///tmp/a%20b"},
      {"data/x.csv", "file:data/x.csv"},
      {"\\\\srv\\share\\a.txt", "file://srv/share/a.txt"},
      {"FILE:C:\\x", "file:///C:/x"},
      {"file:/tmp/x", "file:///tmp/x"},
      {"file:rel/x", "file:rel/x"},
      {"file://c:/x", parse_error("uri", 9, "authority port must contain one or more decimal digits")},
      // Refusals, with positions in the caller's text.
      {":x", parse_error("uri", 0, "scheme must start with an ASCII letter")},
      {"a b:c", parse_error("uri", 1, "scheme may contain only ASCII letters, digits, plus, hyphen, or dot")},
      {"http://a b/", parse_error("uri", 8, bad_char)},
      {"http:x#%zz", parse_error("uri", 7, bad_escape)},
      {"http:x%4", parse_error("uri", 6, bad_escape)},
      {"http://h/caf\xC3\xA9", parse_error("uri", 12, bad_char)},
      {"http://h/a?b c", parse_error("uri", 12, bad_char)},
      {"http://h/a?b#c#d", parse_error("uri", 14, bad_char)},
      {"http://a@b@c/", parse_error("uri", 8, "authority may contain at most one user-information delimiter")},
      {"http://h:99999/", parse_error("uri", 9, "authority port must be between 0 and 65535")},
      {"http://[::1/", parse_error("uri", 11, "bracketed host is missing its closing bracket")},
      {"x://h//p", "x://h//p"},
      {"x:a//b", "x:a//b"},
      {"x:////b", "x:////b"},
      {"", parse_error("path", 0, "file path must not be empty")},
  };
  // Streaming the input names the failing row, which the loop would otherwise hide because all
  // rows share one source line.
  for (const ReadCase& c : cases) EXPECT_EQ(read(c.text), c.expected) << c.text;
}

// The written form alone could not show in which component a piece of text ended up, so the
// accessors are compared one by one. The delimiters belong to no component: the query comes back
// without its ? and the fragment without its #.
TEST(Uri, KeepsComponentsApart) {
  auto uri = Uri::from_str("HTTP://Host/a%2fb?x=%7e#Top");
  ASSERT_TRUE(uri);
  EXPECT_EQ(uri->scheme().word(), "http");
  EXPECT_EQ(uri->authority(), "Host");
  EXPECT_EQ(uri->path(), "/a%2Fb");
  EXPECT_EQ(uri->query(), "x=%7E");
  EXPECT_EQ(uri->fragment(), "Top");
  EXPECT_TRUE(uri->has_authority());
  auto bare = Uri::from_str("x:");
  ASSERT_TRUE(bare);
  // These test presence, not content: an optional holding an empty string would convert to true
  // and fail here.
  EXPECT_FALSE(bare->query());
  EXPECT_FALSE(bare->fragment());
  auto empty = Uri::from_str("x:?#");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->query(), "");
  EXPECT_EQ(empty->fragment(), "");
  EXPECT_NE(*bare, *empty);  // present but empty differs from absent
}

TEST(Uri, NarrowsToUrl) {
  // The structure refusal points just past the scheme's colon, hence 5 for "http:" and "file:" but
  // 7 for "mailto:". URN and ARN values are refused at byte 0 because the scheme itself rules them
  // out, and the upper-case ARN row shows that letter case does not matter. An empty host is
  // accepted for file only.
  const ReadCase cases[] = {
      {"s3://bucket", "s3://bucket"},
      {"file:///tmp/x", "file:///tmp/x"},
      {"http://", parse_error("url", 5, "URL requires hierarchical authority syntax and non-file URLs require a host")},
      {"file:rel/x", parse_error("url", 5, "URL requires hierarchical authority syntax and non-file URLs require a host")},
      {"mailto:a@b", parse_error("url", 7, "URL requires hierarchical authority syntax and non-file URLs require a host")},
      {"urn:ab:c", parse_error("url", 0, "URN values are not URLs")},
      {"ARN:aws:s3:::b", parse_error("url", 0, "ARN values are not URLs")},
  };
  for (const ReadCase& c : cases) {
    auto url = Url::from_str(c.text);
    EXPECT_EQ(url ? url->to_string() : url.error().message(), c.expected) << c.text;
  }
}

TEST(Uri, BuilderAppliesDriveAndStructureRules) {
  struct Case {
    UriScheme scheme;
    std::string_view authority, path;
    bool has_authority;
    std::optional<std::string_view> query;
    std::string expected;
  };
  // For file URIs the builder repairs drives: authority "c:" with path "/x" becomes an empty
  // authority and path "/C:/x", although the row passes no authority marker. For http the same
  // kind of mismatch is an error at byte 0, since separate components have no common text to point
  // into. A bad query is the exception: it is reported under its own target, with the offset
  // counted inside the query.
  const Case cases[] = {
      {KnownScheme::File, "c:", "/x", false, std::nullopt, "file:///C:/x"},
      {KnownScheme::File, "", "c:\\x", false, std::nullopt, "file:///C:\\x"},
      {KnownScheme::File, "", "/c:/x", false, std::nullopt, "file:///C:/x"},
      {KnownScheme::File, "", "rel", false, std::nullopt, "file:rel"},
      {KnownScheme::Http, "h", "/x", false, std::nullopt,
       parse_error("uri", 0, "a non-empty authority requires an authority marker")},
      {KnownScheme::Http, "h", "x", true, std::nullopt,
       parse_error("uri", 0, "a path following an authority must be empty or start with slash")},
      {KnownScheme::Http, "", "//x", false, std::nullopt,
       parse_error("uri", 0, "a path without authority must not start with two slashes")},
      {KnownScheme::Http, "h", "/", true, "a=%7e", "http://h/?a=%7E"},
      {KnownScheme::Http, "h", "/", true, "a b",
       parse_error("uri query", 1, "character is not permitted in this URI component")},
  };
  for (const Case& c : cases) {
    std::optional<Text> query;
    // Filled only when the row has a query, so that an absent one reaches the builder as absent
    // and not as an empty string, which would be written as a bare question mark.
    if (c.query) query = Text::copy_unchecked(*c.query);
    auto uri = Uri::build(c.scheme, Text::copy_unchecked(c.authority), Text::copy_unchecked(c.path),
                          c.has_authority, query, std::nullopt);
    EXPECT_EQ(uri ? uri->to_string() : uri.error().message(), c.expected) << c.path;
    if (uri) {
      // Whatever the builder accepts must also satisfy the URI's own validation, including the
      // rows where it moved or rewrote a drive.
      EXPECT_TRUE(uri->validate());
    }
  }
}

TEST(Uri, OrdersFieldByField) {
  std::vector<Uri> uris;
  for (std::string_view text : {"https:x", "http://a", "http:x", "http://a?q", "http://a?", "s3://b/k#f", "s3://b/k"}) {
    // The result is dereferenced without a check, so any text added to this list has to be a valid
    // URI.
    uris.push_back(*Uri::from_str(text));
  }
  std::sort(uris.begin(), uris.end());
  std::vector<std::string> texts;
  for (const Uri& u : uris) texts.push_back(u.to_string());
  EXPECT_EQ(texts, (std::vector<std::string>{"http:x", "http://a", "http://a?", "http://a?q", "https:x", "s3://b/k",
                                             "s3://b/k#f"}));
  // Equality sees the normalized form: scheme case and the hex digits of an escape are folded
  // while reading, so these two are equal. The host's case is kept, which makes the next pair
  // differ.
  EXPECT_EQ(*Uri::from_str("HTTP://h/%7e"), *Uri::from_str("http://h/%7E"));
  EXPECT_NE(*Uri::from_str("http://H/"), *Uri::from_str("http://h/"));
}

// Fields in declared order, each in its own debug form; credentials masked.
TEST(Uri, DebugForm) {
  // Known schemes print as a bare name, others as Custom with the lower-cased word. The last row
  // guards the masking: everything before the @ turns into three asterisks, the user name as well
  // as the password, while the host stays readable.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://host:8/a%2Fb?x=1#f",
       R"(Uri { scheme: Https, authority: "host:8", path: "/a%2Fb", has_authority: true, query: Some("x=1"), fragment: Some("f") })"},
      {"urn:isbn:0451450523",
       R"(Uri { scheme: Urn, authority: "", path: "isbn:0451450523", has_authority: false, query: None, fragment: None })"},
      {"parquet://u:secret@h/p",
       R"(Uri { scheme: Custom("parquet"), authority: "***@h", path: "/p", has_authority: true, query: None, fragment: None })"},
  };
  for (const auto& [text, expected] : cases) {
    auto uri = Uri::from_str(text);
    ASSERT_TRUE(uri) << text;
    EXPECT_EQ(uri_debug(*uri), expected);
  }
}

TEST(Uri, SchemeFacts) {
  auto https = parse_uri_scheme("HTTPS");
  ASSERT_TRUE(https);
  EXPECT_TRUE(https->is(KnownScheme::Https));
  EXPECT_EQ(https->default_port(), 443);
  EXPECT_TRUE(https->is_storage());
  EXPECT_FALSE(parse_uri_scheme("postgres")->is_storage());
  EXPECT_EQ(parse_uri_scheme("postgres")->default_port(), 5432);
  EXPECT_TRUE(parse_uri_scheme("s3tables")->is_object_store());
  EXPECT_FALSE(parse_uri_scheme("file")->is_object_store());
  // An unknown but well-formed scheme is accepted rather than refused. It is lower-cased like a
  // known one, and it has no default port to report.
  auto custom = parse_uri_scheme("Parquet+X");
  ASSERT_TRUE(custom);
  EXPECT_FALSE(custom->is_known());
  EXPECT_EQ(custom->word(), "parquet+x");
  EXPECT_FALSE(custom->default_port());
  // Called directly, the scheme parser names "scheme" as the target; the same mistake met through
  // Uri::from_str is reported under "uri".
  EXPECT_EQ(parse_uri_scheme("1x").error().message(),
            parse_error("scheme", 0, "scheme must start with an ASCII letter"));
  EXPECT_EQ(parse_uri_scheme("x_y").error().message(),
            parse_error("scheme", 1, "scheme may contain only ASCII letters, digits, plus, hyphen, or dot"));
}

TEST(Uri, FileName) {
  // The URI is built with an authority marker, so a path passed here must be empty or start with a
  // slash; any other path would make the build fail and leave nothing to dereference.
  auto name = [](std::string_view path) {
    auto uri = Uri::build(KnownScheme::Http, Text::from_static("h"), Text::copy_unchecked(path), true, std::nullopt,
                          std::nullopt);
    return uri_file_name(*uri);
  };
  // The name is what follows the last slash. A path that ends in a slash, or is empty, has no name
  // and gives nullopt rather than an empty string. With no slash at all, as in "x:b.txt", the
  // whole path is the name.
  EXPECT_EQ(name("/a/b.txt"), "b.txt");
  EXPECT_EQ(name("/a/"), std::nullopt);
  EXPECT_EQ(name(""), std::nullopt);
  EXPECT_EQ(uri_file_name(*Uri::from_str("x:b.txt")), "b.txt");
}

// ---- Authority ---------------------------------------------------------------

TEST(UriAuthority, Grammar) {
  struct Case {
    std::string_view authority;
    int position;  // -1: accepted
    std::string_view reason;
  };
  const std::string_view chars = "character is not permitted in this URI component";
  const std::string_view digits = "authority port must contain one or more decimal digits";
  const std::string_view future = "IPvFuture literal contains an invalid version or address";
  const std::string_view not_ipv6 = "bracketed host must contain a valid IPv6 or IPvFuture literal";
  // When something is missing, the offset is where it should have stood, which can be the end of
  // the text: 2 for "h:", 4 for "[::1". A port out of range is reported at its first digit, and a
  // malformed literal at byte 1, just inside the bracket. A dotted IPv4 tail fills two of the
  // eight groups, so six groups may precede it. "[1:2:3:4:5:6:7::8]" fails because eight written
  // groups leave none for the double colon to stand for.
  const Case cases[] = {
      {"", -1, ""}, {"h", -1, ""}, {"user:pw@h:8080", -1, ""}, {"Host", -1, ""}, {"h:0", -1, ""},
      {"h:0080", -1, ""}, {"[::1]", -1, ""}, {"[::1]:443", -1, ""}, {"[fe80::1%25eth0]", -1, ""},
      {"[v1.x]", -1, ""}, {"h%41st", -1, ""}, {"[2001:db8::7]", -1, ""}, {"[::ffff:192.0.2.1]", -1, ""},
      {"[1:2:3:4:5:6:7:8]", -1, ""}, {"[1:2:3:4:5:6:1.2.3.4]", -1, ""}, {"[1::]", -1, ""},
      {"a@b@c", 1, "authority may contain at most one user-information delimiter"},
      {"u[1]@h", 1, "brackets are permitted only around an IP literal host"},
      {"h[1]", 1, "brackets are permitted only around an IP literal host"},
      {"u@", 2, "non-empty authority must contain a host"},
      {":80", 0, "authority host must not be empty"},
      {"h:", 2, digits},
      {"h:8x", 2, digits},
      {"h:65536", 2, "authority port must be between 0 and 65535"},
      {"h:99999999999999999999", 2, "authority port must be between 0 and 65535"},
      {"::1", 0, "IPv6 hosts must be enclosed in brackets"},
      {"[::1]x", 5, "characters after a bracketed host must form a numeric port"},
      {"[::1]:", 6, digits},
      {"[::1", 4, "bracketed host is missing its closing bracket"},
      {"[]", 1, "bracketed host must not be empty"},
      {"[fe80::1%25]", 11, "IPv6 zone identifier must not be empty"},
      {"[fe80::1%25a!b]", 12, chars},
      {"[fe80::1%eth0]", 8, "percent escape must contain exactly two hexadecimal digits"},
      {"[v.x]", 1, future}, {"[vg.x]", 1, future}, {"[v1.]", 1, future},
      {"[v1]", 1, "IPvFuture literal requires a hexadecimal version and address"},
      {"[1:2:3:4:5:6:7:8:9]", 1, not_ipv6}, {"[1::2::3]", 1, not_ipv6}, {"[12345::]", 1, not_ipv6},
      {"[1:2:3:4:5:6:7::8]", 1, not_ipv6}, {"[::1.2.3.256]", 1, not_ipv6}, {"[::01.2.3.4]", 1, not_ipv6},
      {"[1:]", 1, not_ipv6}, {"[:1]", 1, not_ipv6}, {"[host]", 1, not_ipv6},
      {"h%4", 1, "percent escape must contain exactly two hexadecimal digits"},
      {"h st", 1, chars}, {"h\xC3\xA9", 1, chars}, {"a/b", 1, chars},
  };
  for (const Case& c : cases) {
    Status status = check_uri_authority(c.authority);
    if (c.position < 0) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful status.
      EXPECT_TRUE(status) << c.authority << ": " << status.error().message();
    } else {
      ASSERT_FALSE(status) << c.authority;
      EXPECT_EQ(status.error().message(), parse_error("authority", c.position, c.reason)) << c.authority;
    }
  }
}

// ---- Percent escapes ---------------------------------------------------------

TEST(UriEscapes, DecodeAndEncode) {
  // Decoding makes a single pass: "%2541" gives "%41", not "A". A plus sign is left alone, since
  // only percent escapes are decoded. When the decoded bytes are not UTF-8, the offset is that of
  // the offending escape in the encoded text: "%41%FF" reports 3, because the first escape is
  // good.
  const std::pair<std::string_view, std::string> decoded[] = {
      {"a%20b", "a b"}, {"%C3%A9", "\xC3\xA9"}, {"abc", "abc"}, {"%2541", "%41"}, {"a+b%2B", "a+b+"},
      {"%2F", "/"}, {"%zz", parse_error("uri path", 0, "percent escape must contain exactly two hexadecimal digits")},
      {"a%4", parse_error("uri path", 1, "percent escape must contain exactly two hexadecimal digits")},
      {"%FF", parse_error("uri path", 0, "percent escapes must decode to UTF-8")},
      {"ab%C3", parse_error("uri path", 2, "percent escapes must decode to UTF-8")},
      {"%41%FF", parse_error("uri path", 3, "percent escapes must decode to UTF-8")},
  };
  for (const auto& [text, expected] : decoded) {
    auto result = percent_decode(Text::copy_unchecked(text), "uri path");
    EXPECT_EQ(result ? result->to_string() : result.error().message(), expected) << text;
  }
  // Encodes text as one path component, so a slash inside it is escaped while a colon and an at
  // sign, which a path segment may hold, stay. Non-ASCII text is escaped byte by byte, which gives
  // two escapes for a two-byte character.
  const std::pair<std::string_view, std::string_view> encoded[] = {
      {"a/b c", "a%2Fb%20c"}, {"100%", "100%25"}, {"\xC3\xA9", "%C3%A9"}, {"x:y@z", "x:y@z"}, {"a?b#c", "a%3Fb%23c"},
  };
  for (const auto& [text, expected] : encoded) {
    EXPECT_EQ(percent_encode_component(Text::copy_unchecked(text)).view(), expected) << text;
    // What is encoded decodes back.
    EXPECT_EQ(percent_decode(percent_encode_component(Text::copy_unchecked(text)), "x")->view(), text);
  }
  // Backslashes become slashes in both the first and the last call, and a percent sign counts as
  // data and is written as %25. The slash in front of the drive appears only in the call whose
  // second argument is true; without it the drive is still upper-cased.
  EXPECT_EQ(encode_path_bytes("C:\\a b", true, true), "/C:/a%20b");
  EXPECT_EQ(encode_path_bytes("c:x", false, true), "C:x");
  EXPECT_EQ(encode_path_bytes("a\\b%", false, false), "a/b%25");
}

// ---- Paths -------------------------------------------------------------------

TEST(UriPath, FromPlatformPath) {
  // Errors point into the path as the caller wrote it, not into its escaped form: in "//a b:x/y"
  // the bad port is at 6, although escaping the space would move it to 8. Tab is the one control
  // character shown to be accepted, and it is escaped. Exactly two leading slashes announce a
  // server, while "///x" is an ordinary absolute path. A drive without a slash after it is
  // relative, so "c:dir" gets neither a leading slash nor an upper-case letter.
  const ReadCase cases[] = {
      {"", parse_error("path", 0, "file path must not be empty")},
      {"/tmp\nx", parse_error("path", 4, "file path must not contain control characters")},
      {"/a\xC2\x85", parse_error("path", 2, "file path must not contain control characters")},
      {"/a\tb", "file:///a%09b"},
      {"//", parse_error("path", 2, "UNC path must contain a server name")},
      {"\\\\", parse_error("path", 2, "UNC path must contain a server name")},
      {"\\\\srv", "file://srv/"},
      {"\\\\srv\\share\\a.txt", "file://srv/share/a.txt"},
      {"\\\\srv\\\\share", "file://srv//share"},
      {"//a b/x", "file://a%20b/x"},
      {"//a%b/x", "file://a%25b/x"},
      {"//h:x/y", parse_error("path", 4, "authority port must contain one or more decimal digits")},
      {"//a b:x/y", parse_error("path", 6, "authority port must contain one or more decimal digits")},
      {"c:/Data", "file:///C:/Data"},
      {"C:", "file:C:"},
      {"c:dir", "file:c:dir"},
      {"caf\xC3\xA9", "file:caf%C3%A9"},
      {"a\\b", "file:a/b"},
      {"///x", "file:///x"},
      {"/a?b#c[d]", "file:///a%3Fb%23c%5Bd%5D"},
      {"\xFF", parse_error("path", 0, "file path must be valid UTF-8")},
  };
  for (const ReadCase& c : cases) {
    auto uri = uri_from_path(c.text);
    EXPECT_EQ(uri ? uri->to_string() : uri.error().message(), c.expected) << c.text;
  }
}

TEST(UriPath, Segments) {
  // Empty segments do not count, so the doubled and the trailing slash in "/a//b/" add nothing.
  // Indexes follow the same rule: b is segment 1, and index 2 is past the end.
  EXPECT_EQ(path_segment_count("/a//b/"), 2u);
  EXPECT_EQ(path_segment_count("/"), 0u);
  EXPECT_EQ(path_segment_count(""), 0u);
  EXPECT_EQ(path_segment_at("/a//b/", 1), "b");
  EXPECT_EQ(path_segment_at("/a//b/", 2), std::nullopt);
  EXPECT_TRUE(path_contains_segment("/a//b/", "b"));
  // The text is compared with one whole segment at a time, so a text containing a slash cannot
  // match.
  EXPECT_FALSE(path_contains_segment("/a//b/", "a//b"));
  // A ".." removes the segment before it. At the root of an absolute path there is nothing to
  // remove and it vanishes, while in a relative path it must be kept: in "a/../.." the first one
  // cancels a and the second remains.
  const std::pair<std::string_view, std::vector<std::string_view>> parts[] = {
      {"/a/./b/../c", {"a", "c"}}, {"../../a", {"..", "..", "a"}}, {"/../a", {"a"}},
      {"a/../..", {".."}},         {"/..", {}},
  };
  for (const auto& [path, expected] : parts) EXPECT_EQ(path_parts(path), expected) << path;
  // Unlike the list of parts, the normalized text keeps a trailing slash. The flag is true for the
  // rooted input, where removing x from "/x/../" still leaves the root slash; the relative "./"
  // shrinks to nothing.
  EXPECT_EQ(normalize_path_text("a/./b/", false), "a/b/");
  EXPECT_EQ(normalize_path_text("/x/../", true), "/");
  EXPECT_EQ(normalize_path_text("./", false), "");
  EXPECT_EQ(normalize_path_text("a/b/../", false), "a/");
}

// The reference resolution examples of RFC 3986 section 5.4, base
// http://a/b/c/d;p?q. The resolution (section 5.2.2) is spelled out here;
// what it exercises is the reading of the base and of each result and the
// dot-segment resolution of paths. Where a reference ends in a "." or ".."
// segment the system's path resolution drops the segment without leaving a
// trailing "/" (the RFC writes one): those rows give both forms.
TEST(UriPath, Rfc3986ReferenceResolution) {
  struct Case {
    std::string_view reference;
    std::string_view rfc;
    std::string_view here;  // empty: the same as the RFC's
  };
  // The row "../.." needs no second form although it ends in a dot segment: it removes both b and
  // c and reaches the root, whose slash always remains.
  const Case cases[] = {
      // 5.4.1 normal examples
      {"g:h", "g:h", ""}, {"g", "http://a/b/c/g", ""}, {"./g", "http://a/b/c/g", ""}, {"g/", "http://a/b/c/g/", ""},
      {"/g", "http://a/g", ""}, {"//g", "http://g", ""}, {"?y", "http://a/b/c/d;p?y", ""},
      {"g?y", "http://a/b/c/g?y", ""}, {"#s", "http://a/b/c/d;p?q#s", ""}, {"g#s", "http://a/b/c/g#s", ""},
      {"g?y#s", "http://a/b/c/g?y#s", ""}, {";x", "http://a/b/c/;x", ""}, {"g;x", "http://a/b/c/g;x", ""},
      {"g;x?y#s", "http://a/b/c/g;x?y#s", ""}, {"", "http://a/b/c/d;p?q", ""},
      {".", "http://a/b/c/", "http://a/b/c"}, {"./", "http://a/b/c/", ""}, {"..", "http://a/b/", "http://a/b"},
      {"../", "http://a/b/", ""}, {"../g", "http://a/b/g", ""}, {"../..", "http://a/", ""},
      {"../../", "http://a/", ""}, {"../../g", "http://a/g", ""},
      // 5.4.2 abnormal examples
      {"../../../g", "http://a/g", ""}, {"../../../../g", "http://a/g", ""}, {"/./g", "http://a/g", ""},
      {"/../g", "http://a/g", ""}, {"g.", "http://a/b/c/g.", ""}, {".g", "http://a/b/c/.g", ""},
      {"g..", "http://a/b/c/g..", ""}, {"..g", "http://a/b/c/..g", ""}, {"./../g", "http://a/b/g", ""},
      {"./g/.", "http://a/b/c/g/", "http://a/b/c/g"}, {"g/./h", "http://a/b/c/g/h", ""},
      {"g/../h", "http://a/b/c/h", ""}, {"g;x=1/./y", "http://a/b/c/g;x=1/y", ""},
      {"g;x=1/../y", "http://a/b/c/y", ""}, {"g?y/./x", "http://a/b/c/g?y/./x", ""},
      {"g?y/../x", "http://a/b/c/g?y/../x", ""}, {"g#s/./x", "http://a/b/c/g#s/./x", ""},
      {"g#s/../x", "http://a/b/c/g#s/../x", ""}, {"http:g", "http:g", ""},
  };
  auto base = Uri::from_str("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  // Passes absence through, so a reference without a query or fragment does not gain an empty one
  // in the result.
  auto text = [](std::optional<std::string_view> v) {
    return v ? std::optional<Text>(Text::copy_unchecked(*v)) : std::nullopt;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.reference));
    std::string_view ref = c.reference;
    std::optional<std::string_view> fragment, query;
    // The fragment has to be cut off before the query is looked for, because a question mark after
    // the # belongs to the fragment. "g?y#s" yields fragment s, then query y, and leaves g as the
    // path.
    if (std::size_t hash = ref.find('#'); hash != std::string_view::npos) {
      fragment = ref.substr(hash + 1);
      ref = ref.substr(0, hash);
    }
    if (std::size_t q = ref.find('?'); q != std::string_view::npos) {
      query = ref.substr(q + 1);
      ref = ref.substr(0, q);
    }
    std::string resolved;
    std::size_t colon = ref.find(':');
    // A colon ends a scheme only if no slash comes before it; after a slash it is ordinary path
    // text.
    if (colon != std::string_view::npos && ref.substr(0, colon).find('/') == std::string_view::npos) {
      // Reads the full reference, not ref, which has lost its query and fragment by now.
      resolved = Uri::from_str(c.reference)->to_string();
    } else if (ref.starts_with("//")) {
      // A reference opening on two slashes takes only the scheme from the base. The scheme is
      // written out here, so it must change along with the base.
      resolved = Uri::from_str("http:" + std::string(c.reference))->to_string();
    } else {
      std::string path;
      if (ref.empty()) {
        path = base->path();
        // The base's query is inherited only when the reference has neither a path nor a query of
        // its own: "#s" keeps q, "?y" replaces it, and "g" drops it.
        if (!query) query = base->query();
      } else if (ref.starts_with("/")) {
        path = normalize_path_text(ref, true);
      } else {
        // Keeps the base path up to and including its last slash, so "/b/c/d;p" gives "/b/c/" and
        // the reference replaces the last segment. "../g" then becomes "/b/c/../g", which
        // normalizes to "/b/g".
        std::string_view dir = base->path().substr(0, base->path().rfind('/') + 1);
        path = normalize_path_text(std::string(dir) + std::string(ref), true);
      }
      auto uri = Uri::build(base->scheme(), Text::copy_unchecked(base->authority()), Text::copy_unchecked(path), true,
                            text(query), text(fragment));
      ASSERT_TRUE(uri);
      resolved = uri->to_string();
    }
    EXPECT_EQ(resolved, c.here.empty() ? c.rfc : c.here);
    // The RFC's result reads and prints unchanged.
    EXPECT_EQ(read(c.rfc), c.rfc);
  }
}

TEST(UriPath, JoinResolvesDotSegments) {
  auto base = *Uri::from_str("s3://b/t");
  // Joining treats the base as a directory, so "x/y" goes after t instead of replacing it as
  // reference resolution would. A leading slash replaces the whole path, and surplus ".." segments
  // stop at the root without an error. The offset in the last row counts in the joined path: in
  // "/t/a b" the space is byte 4.
  const ReadCase cases[] = {
      {"x/y", "s3://b/t/x/y"},
      {"/k", "s3://b/k"},
      {"x/../../..", "s3://b/"},
      {"dir/", "s3://b/t/dir/"},
      {"a b", parse_error("uri path", 4, "character is not permitted in this URI component")},
  };
  for (const ReadCase& c : cases) {
    auto joined = join_path(base, c.text);
    EXPECT_EQ(joined ? joined->to_string() : joined.error().message(), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace kestrum::uri

namespace kestrum::uri {
namespace {

// Shows the stored keys and values in order and without escaping them again, so a test can tell
// decoded pairs from raw ones. A key without a value prints as "(b,)".
std::string pairs_text(const Parameters& p) {
  std::string out;
  for (const auto& [k, v] : p.pairs) out += "(" + k.to_string() + "," + v.to_string() + ")";
  return out;
}

TEST(UriQuery, ReadsPairs) {
  struct Case {
    std::string_view query;
    bool decode;
    std::string expected;  // pairs, or the error message
  };
  // Empty pieces between ampersands are skipped, yet "=x" is kept as a pair with an empty key.
  // Only the first equals sign splits a pair. Even with decoding on, a plus sign does not become a
  // space. Offsets count from the start of the whole query, not of the pair: in "ok=1&k=ab%FF" the
  // bad escape is at 9.
  const Case cases[] = {
      {"a=1&&b", false, "(a,1)(b,)"},
      {"&", false, ""},
      {"=x", false, "(,x)"},
      {"a=b=c", false, "(a,b=c)"},
      {"k=x%20y", false, "(k,x%20y)"},
      {"k=x%20y", true, "(k,x y)"},
      {"k=a+b", true, "(k,a+b)"},
      {"ok=1&k%zz=1", true, parse_error("uri query key", 6, "percent escape must contain exactly two hexadecimal digits")},
      {"ok=1&k=ab%FF", true, parse_error("uri query value", 9, "percent escapes must decode to UTF-8")},
  };
  for (const Case& c : cases) {
    auto p = parse_query_parameters(c.query, c.decode);
    EXPECT_EQ(p ? pairs_text(*p) : p.error().message(), c.expected) << c.query;
  }
}

TEST(UriQuery, EditsAndWritesBack) {
  // Decoded pairs are escaped again on writing. The plus sign comes back as %2B, so a reader that
  // takes a plus for a space still gets the right value, and a key without a value gains an equals
  // sign.
  auto decoded = *parse_query_parameters("k=x%20y&p=a+b&c", true);
  EXPECT_EQ(query_parameters_text(decoded), "k=x%20y&p=a%2Bb&c=");
  ASSERT_TRUE(set_query_parameter(decoded, "k", "a&b=c#"));
  EXPECT_EQ(query_parameters_text(decoded), "k=a%26b%3Dc%23&p=a%2Bb&c=");
  // What is written reads back to the same pairs.
  EXPECT_EQ(pairs_text(*parse_query_parameters(*query_parameters_text(decoded), true)), pairs_text(decoded));

  auto raw = *parse_query_parameters("a=1&b=2&a=3", false);
  // Setting a key that occurs more than once leaves a single pair: the first keeps its place and
  // takes the new value, the later ones are dropped. The value handed back is the first one, "1",
  // not the "3" that also went.
  auto previous = set_query_parameter(raw, "a", "NEW");
  ASSERT_TRUE(previous);
  EXPECT_EQ(*previous, Text::from_static("1"));
  EXPECT_EQ(query_parameters_text(raw), "a=NEW&b=2");
  EXPECT_EQ(pop_query_parameter(raw, "a"), Text::from_static("NEW"));
  EXPECT_EQ(query_parameters_text(raw), "b=2");
  EXPECT_EQ(pop_query_parameter(raw, "a"), std::nullopt);
  EXPECT_EQ(pop_query_parameter(raw, "b"), Text::from_static("2"));
  // With no pairs left the query text is absent rather than empty, so a URI built from it would
  // not end in a stray question mark.
  EXPECT_EQ(query_parameters_text(raw), std::nullopt);

  auto first = *parse_query_parameters("a=1&b=2&a=3", false);
  // Popping also removes every pair with that key but returns only the first value; the "3" is
  // gone as well.
  EXPECT_EQ(pop_query_parameter(first, "a"), Text::from_static("1"));
  EXPECT_EQ(query_parameters_text(first), "b=2");

  // Raw pairs are written out as they are, so an edit must already be valid query text that cannot
  // break up its pair. The decoded set above took "a&b=c#" because writing escapes it. Offsets
  // here count within the key or the value passed in, not within the query.
  const std::tuple<std::string_view, std::string_view, std::string> refused[] = {
      {"a&b", "1", parse_error("uri query key", 1, "a raw key must not carry the & or = that ends it")},
      {"a=b", "1", parse_error("uri query key", 1, "a raw key must not carry the & or = that ends it")},
      {"k", "x y", parse_error("uri query value", 1, "character is not permitted in this URI component")},
      {"k", "%4", parse_error("uri query value", 0, "percent escape must contain exactly two hexadecimal digits")},
      {"k", "a&b", parse_error("uri query value", 1, "a raw value must not carry the & that ends its pair")},
      {"k\xC3\xA9", "1", parse_error("uri query key", 1, "character is not permitted in this URI component")},
  };
  for (const auto& [key, value, message] : refused) {
    // Parsed afresh for each row, so that an edit wrongly applied by one row could not affect the
    // next.
    Parameters p = *parse_query_parameters("z=1", false);
    auto result = set_query_parameter(p, key, value);
    ASSERT_FALSE(result) << key << "=" << value;
    EXPECT_EQ(result.error().message(), message);
    EXPECT_EQ(query_parameters_text(p), "z=1");  // a failed edit changes nothing
  }
}

}  // namespace
}  // namespace kestrum::uri

namespace kestrum::uri {
namespace {

TEST(UriPath, FileUriToPath) {
  auto to_path = [](std::string_view text) -> std::string {
    auto uri = Uri::from_str(text);
    // The prefix keeps a text that fails to read as a URI from passing for a conversion error,
    // since both end up as plain message strings.
    if (!uri) return "unread: " + uri.error().message();
    auto path = file_uri_to_path(*uri);
    return path ? *path : path.error().message();
  };
  const std::string fp = "file URI path";
  const ReadCase cases[] = {
      {"s3://b/k", parse_error("path", 0, "only a file URI can be converted to a platform path")},
      {"file:", parse_error("path", 5, "file URI path must not be empty")},
      {"file:///a?x", parse_error("path", 9, "file URI query and fragment components cannot be represented by a path")},
      {"file:///a#", parse_error("path", 9, "file URI query and fragment components cannot be represented by a path")},
      {"file:///a/%2E%2E/b", parse_error(fp, 3, "percent escapes cannot create a dot segment")},
      {"file:///a/.%2e/b", parse_error(fp, 3, "percent escapes cannot create a dot segment")},
      {"file:///a/%2E%2Ex/b", "/a/..x/b"},
      {"file:///a/../b", "/a/../b"},
      {"file:///a%2Fb", parse_error(fp, 2, "encoded path separators cannot be converted safely")},
      {"file:///a%5Cb", parse_error(fp, 2, "encoded path separators cannot be converted safely")},
      {"file:///a%00", parse_error(fp, 2, "file path must not contain NUL")},
      {"file:///a%FF", parse_error(fp, 2, "file path percent escapes must decode to UTF-8")},
      {"file:///a%0A", parse_error(fp, 2, "file path must not contain control characters")},
      {"file:///a%09b", "/a\tb"},
      {"file:////srv/x", parse_error(fp, 0, "a path opening on two slashes would name a UNC server this URI has no authority for")},
      {"file:///%43:/x", parse_error(fp, 1, "percent escapes cannot create a Windows drive designator")},
      {"file:///C%3A/x", parse_error(fp, 2, "percent escapes cannot create a Windows drive designator")},
      {"file:///C:/x", "C:/x"},
      {"file:///C:", "/C:"},
      {"file://srv%41/x", parse_error("file URI authority", 3, "escaped ASCII authority syntax cannot round-trip through a path")},
      {"file://sr%20v/x", "//sr v/x"},
      {"file://server/share/x", "//server/share/x"},
      {"file://server", "//server/"},
      {"file://localhost/x", "//localhost/x"},
      {"file:data/x.csv", "data/x.csv"},
  };
  for (const ReadCase& c : cases) EXPECT_EQ(to_path(c.text), c.expected) << c.text;
  // Platform paths survive the trip through a file URI.
  const std::pair<std::string_view, std::string_view> round_trips[] = {
      {"/tmp/a b", "/tmp/a b"}, {"C:\\data\\x.csv", "C:/data/x.csv"}, {"\\\\srv\\share\\x", "//srv/share/x"},
      {"caf\xC3\xA9", "caf\xC3\xA9"}, {"/a/100%/#x?y", "/a/100%/#x?y"}, {"rel/../x", "rel/../x"},
  };
  // What comes back equals the input except that backslashes have become slashes. Characters with
  // a meaning in URIs survive because they are escaped on the way in: "/a/100%/#x?y" travels as
  // "/a/100%25/%23x%3Fy", so nothing is taken for a query or fragment.
  for (auto [path, back] : round_trips) {
    auto uri = uri_from_path(path);
    ASSERT_TRUE(uri) << path;
    auto again = file_uri_to_path(*uri);
    ASSERT_TRUE(again) << path << ": " << again.error().message();
    EXPECT_EQ(*again, back);
  }
}

}  // namespace
}  // namespace kestrum::uri

namespace kestrum::uri {
namespace {

TEST(UriEscapes, ComponentChecks) {
  EXPECT_TRUE(check_uri_path_chars("/a%20b/c", 0));
  EXPECT_EQ(check_uri_path_chars("/a%2", 0).error().message(),
            parse_error("uri", 2, "percent escape must contain exactly two hexadecimal digits"));
  EXPECT_EQ(check_uri_path_chars("/a b", 0).error().message(),
            parse_error("uri", 2, "character is not permitted in this URI component"));
  EXPECT_EQ(check_uri_path_chars("/\xC3\xA9", 0).error().message(),
            parse_error("uri", 1, "character is not permitted in this URI component"));
  // The second argument is added to the reported offset, so a caller checking a slice can have
  // errors point into the full text: 10 plus the space at 2 gives 12.
  EXPECT_EQ(check_uri_path_chars("/a b", 10).error().message(),
            parse_error("uri", 12, "character is not permitted in this URI component"));
  EXPECT_TRUE(check_uri_authority_chars("[::1]:8080", 0));
  EXPECT_EQ(check_uri_authority_chars("host/x", 0).error().message(),
            parse_error("uri", 4, "character is not permitted in this URI component"));
  // There are two layers to unwrap: the outer result says whether the check passed, the inner
  // optional whether there was a query at all. On success the text comes back with its escape
  // digits in upper case, and a further question mark is allowed.
  EXPECT_EQ((*check_uri_query_chars("a=1&b=%2f?c", "uri query"))->view(), "a=1&b=%2F?c");
  EXPECT_EQ(check_uri_query_chars("a#b", "uri query").error().message(),
            parse_error("uri query", 1, "character is not permitted in this URI component"));
  // An absent component passes the check and stays absent; it does not turn into an empty one.
  EXPECT_EQ(*check_uri_query_chars(std::nullopt, "uri fragment"), std::nullopt);
}

}  // namespace
}  // namespace kestrum::uri
