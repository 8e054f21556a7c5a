/*
 * Checks glob matching, listing roots and `column=value` partition segments on URLs. The segment
 * matcher comes first, then matching over lists of segments, then the functions that take whole
 * locations and build on the same glob rules. Most tests are tables that pair an input with its
 * expected answer and print the input on failure, so a new rule usually means a new row. Splitting
 * a glob location and matching under its root are also tested as a pair: the root and pattern that
 * come out of one must find the location again through the other.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrum/uri/pattern.h"
#include "kestrum/uri/uri.h"
#include "kestrum/uri/url_path.h"

namespace kestrum::uri {
namespace {

// Pass text that parses: a failed expectation is recorded but does not leave the helper, and the
// result is dereferenced right after it.
Url url(std::string_view text) {
  auto u = Url::from_str(text);
  EXPECT_TRUE(u) << text;
  return *u;
}

TEST(UriPattern, SegmentGlob) {
  struct Case {
    std::string_view text, pattern;
    bool matches;
  };
  // Both `!` and `^` negate a class, a `]` in first place is a member of it, and a hyphen at an
  // edge stands for itself. An unclosed `[` is plain text, so `x[ab` matches its own spelling and
  // not `xa`. A backslash escapes nothing: `\*` is a backslash followed by anything. `?` takes one
  // whole character, here the two bytes of an accented letter. The reversed range `[c-a]` does not
  // match `b`. The last row gets very slow in a matcher that retries at every star.
  const Case cases[] = {
      {"bx", "[a-c]x", true},      {"dx", "[!a-c]x", true},    {"dx", "[^a-c]x", true},
      {"bx", "[!a-c]x", false},    {"]x", "[]]x", true},       {"-x", "[a-]x", true},
      {"x[ab", "x[ab", true},      {"xa", "x[ab", false},      {"\\abc", "\\*", true},
      {"FILE.CSV", "*.csv", false}, {".hidden", "*", true},    {"", "*", true},
      {"", "", true},              {"a", "", false},           {"a", "?", true},
      {"", "?", false},            {"\xC3\xA9", "?", true},    {"\xC3\xA9t\xC3\xA9", "[\xC3\xA0-\xC3\xAB]t?", true},
      {"b", "[c-a]", false},       {"]", "[!]]", false},       {"x", "[!]]", true},
      {"a-b", "a[-]b", true},      {"abcabc", "*abc", true},   {"ab", "a**b", true},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*a*a*c", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(glob_segment_match(c.text, c.pattern), c.matches) << c.text << " ~ " << c.pattern;
  }
}

TEST(UriPattern, ManyRecursiveSegmentsStayCheap) {
  // No path segment is `b`, so the match must fail, but a plain recursive search would first try
  // the countless ways to share 200 segments among 40 `**`. No time is asserted; a loss of the
  // bound shows up as a test that hangs.
  std::vector<std::string_view> path(200, "a");
  std::vector<std::string_view> pattern;
  for (int i = 0; i < 40; ++i) {
    pattern.push_back("**");
    pattern.push_back("a");
  }
  pattern.push_back("b");
  EXPECT_FALSE(match_path_segments(path, pattern));
}

TEST(UrlPath, Match) {
  const Url file = url("s3://b/data/2024/x.parquet");
  const std::pair<std::string_view, bool> cases[] = {
      {"*.parquet", true},           {"data/*/x.parquet", true},    {"*/x.parquet", false},
      {"/data/**/x.parquet", true},  {"/data/**", true},            {"/data/**/*/x.parquet", true},
      {"/data/*/*/x.parquet", false}, {"/x.parquet", true},         {"", false},
  };
  for (auto [pattern, expected] : cases) EXPECT_EQ(url_match(file, pattern), expected) << pattern;
  const Url dir = url("s3://b/data/dir/");
  // The trailing slash leaves no file name for `dir` to match, yet the full path pattern still
  // matches.
  EXPECT_FALSE(url_match(dir, "dir"));
  EXPECT_TRUE(url_match(dir, "/data/dir"));
  EXPECT_TRUE(url_match(url("s3://b"), "/"));
}

TEST(UrlPath, GlobParts) {
  EXPECT_TRUE(url_is_glob(url("s3://b/data/*x")));
  // A percent-encoded star is a literal character of the name, not a wildcard.
  EXPECT_FALSE(url_is_glob(url("s3://b/data/%2A")));
  EXPECT_TRUE(url_is_recursive_glob(url("s3://b/a/**/x")));
  // `**` is recursive when it is the whole segment; inside `x**` it is not.
  EXPECT_FALSE(url_is_recursive_glob(url("s3://b/a/x**/x")));
  struct Case {
    std::string_view location, root;
    std::optional<std::string_view> pattern;
  };
  const Case cases[] = {
      {"s3://b/data/2024/*/part-*.csv?v=1", "s3://b/data/2024?v=1", "*/part-*.csv"},
      {"s3://b/data/x.csv", "s3://b/data/x.csv", std::nullopt},
      {"file:///*.csv", "file:///", "*.csv"},
      {"s3://b/*.csv", "s3://b/", "*.csv"},
      {"s3://b/a/./**/x/", "s3://b/a", "**/x"},
  };
  for (const Case& c : cases) {
    auto [root, pattern] = url_glob_parts(url(c.location));
    EXPECT_EQ(root.to_string(), c.root) << c.location;
    EXPECT_EQ(pattern, c.pattern) << c.location;
    // A listing from the root with the pattern finds the location again.
    if (pattern) {
      EXPECT_TRUE(url_full_match_under(url(c.location), root, *pattern)) << c.location;
    }
  }
}

TEST(UrlPath, RelativeAndFullMatch) {
  const Url f = url("s3://b/lake/t/year=2024/f.parquet");
  using Segments = std::vector<std::string_view>;
  EXPECT_EQ(url_relative_to(f, url("s3://b/lake/t")), (Segments{"year=2024", "f.parquet"}));
  EXPECT_EQ(url_relative_to(f, url("s3://b/lake/t/")), (Segments{"year=2024", "f.parquet"}));
  // Empty segments do not count, so doubled slashes name the same root.
  EXPECT_EQ(url_relative_to(f, url("s3://b//lake//t")), (Segments{"year=2024", "f.parquet"}));
  EXPECT_EQ(url_relative_to(f, url("s3://c/lake/t")), std::nullopt);
  EXPECT_EQ(url_relative_to(f, url("s3://B/lake/t")), std::nullopt);
  EXPECT_EQ(url_relative_to(f, url("gs://b/lake/t")), std::nullopt);
  // A root has to match whole segments; `lak` is a prefix of `lake` as text but not as a path.
  EXPECT_EQ(url_relative_to(f, url("s3://b/lak")), std::nullopt);
  // The location itself gives an empty list, which differs from the null result for a location
  // outside the root. The empty pattern further down matches for the same reason.
  EXPECT_EQ(url_relative_to(f, f), Segments{});
  EXPECT_TRUE(url_full_match_under(f, url("s3://b/lake/t"), "*/*.parquet"));
  // Two segments remain below the root and the pattern has one; there is no file name shortcut
  // here as in `url_match`.
  EXPECT_FALSE(url_full_match_under(f, url("s3://b/lake/t"), "*.parquet"));
  EXPECT_TRUE(url_full_match_under(f, url("s3://b/lake"), "**/*.parquet"));
  EXPECT_TRUE(url_full_match_under(f, f, ""));
  EXPECT_FALSE(url_full_match_under(f, url("s3://c/lake"), "**"));
}

TEST(UrlPath, Partitions) {
  // The split is at the first `=`, so `a=b=c` gives `a` and `b=c`. The name must not be empty or
  // hold a space, though a tab passes; the value may be empty or hold spaces.
  const std::pair<std::string_view, std::optional<std::pair<std::string_view, std::string_view>>> segments[] = {
      {"year=2024", std::pair{"year", "2024"}}, {"a=b=c", std::pair{"a", "b=c"}}, {"k=", std::pair{"k", ""}},
      {"=v", std::nullopt},                     {"my key=v", std::nullopt},       {"k=a b", std::pair{"k", "a b"}},
      {"k\t=v", std::pair{"k\t", "v"}},        {"plain", std::nullopt},
  };
  for (const auto& [segment, expected] : segments) {
    auto pair = partition_segment(segment);
    ASSERT_EQ(pair.has_value(), expected.has_value()) << segment;
    if (pair) {
      EXPECT_EQ(pair->first, expected->first);
      EXPECT_EQ(pair->second, expected->second);
    }
  }
  auto texts = [](const std::vector<PartitionPair>& pairs) {
    std::vector<std::string> out;
    for (const auto& [c, v] : pairs) out.push_back(c.to_string() + "=" + v.to_string());
    return out;
  };
  const Url f = url("s3://b/lake/year=2024/m=1/m=2/a=1");
  EXPECT_EQ(texts(url_partitions(f)), (std::vector<std::string>{"year=2024", "m=1", "m=2", "a=1"}));
  // `m` occurs twice in the path and the first value is returned, while the full list above keeps
  // both in path order.
  EXPECT_EQ(url_partition(f, "m"), Text::from_static("1"));
  EXPECT_EQ(url_partition(f, "M"), std::nullopt);
  // Partitions that belong to the root itself are left out.
  EXPECT_EQ(texts(url_partitions_under(url("s3://b/lake/year=2024"), url("s3://b/lake/year=2024"))),
            std::vector<std::string>{});
  EXPECT_EQ(texts(url_partitions_under(url("s3://b/lake/year=2024/m=1/f"), url("s3://b/lake"))),
            (std::vector<std::string>{"year=2024", "m=1"}));
  // A location outside the root gives an empty list rather than an error.
  EXPECT_EQ(texts(url_partitions_under(url("s3://b/lake/year=2024/m=1/f"), url("s3://x/lake"))),
            std::vector<std::string>{});
  // Nothing is decoded before the split: `%3D` stays in the name and the literal `=` divides the
  // segment.
  EXPECT_EQ(texts(url_partitions(url("s3://b/a%3Db=c%20d"))), (std::vector<std::string>{"a%3Db=c%20d"}));
}

TEST(UrlPath, WithPartitionStaysUnderItsLocation) {
  struct Case {
    std::string_view location, column, value;
    std::string expected;
  };
  // The partition goes in before the query and fragment, and escapes come out in upper case. Dot
  // segments are refused in the value, but a column named `..` passes because its segment reads
  // `..=x`. The positions have two bases: byte 5 is the first dot within `dt=x/../..`, while byte
  // 7 is the space within the whole path `/t/dt=a b`.
  const Case cases[] = {
      {"s3://b/t", "dt", "2024-01-01", "s3://b/t/dt=2024-01-01"},
      {"s3://b/t/", "dt", "x", "s3://b/t/dt=x"},
      {"s3://b/t?q=1#f", "dt", "x", "s3://b/t/dt=x?q=1#f"},
      {"s3://b/t", "dt", "a/b", "s3://b/t/dt=a/b"},
      {"s3://b/t", "dt", "a%2fb", "s3://b/t/dt=a%2Fb"},
      {"s3://b/t", "dt", "x/../..", "invalid uri path expression at byte 5: a partition must not hold a dot segment"},
      {"s3://b/t", "dt", "x/.", "invalid uri path expression at byte 5: a partition must not hold a dot segment"},
      {"s3://b/t", "..", "x", "s3://b/t/..=x"},
      {"s3://b/t", "/etc/dt", "x", "invalid uri path expression at byte 0: a partition must not start with a slash"},
      {"s3://b/t", "dt", "a b", "invalid uri path expression at byte 7: character is not permitted in this URI component"},
  };
  for (const Case& c : cases) {
    auto result = url_with_partition(url(c.location), c.column, c.value);
    EXPECT_EQ(result ? result->to_string() : result.error().message(), c.expected) << c.value;
  }
}

}  // namespace
}  // namespace kestrum::uri
