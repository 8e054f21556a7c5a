#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrum/auth/digest.h"
#include "kestrum/auth/shared_key.h"

namespace kestrum::auth {
namespace {

// The text that follows the method and the eleven standard header lines.
std::string tail_after_standard(const std::string& to_sign) {
  size_t at = 0;
  for (int line = 0; line < 12; ++line) at = to_sign.find('\n', at) + 1;
  return to_sign.substr(at);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

TEST(SharedKey, HttpDates) {
  EXPECT_EQ(http_date({0, 0}), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(http_date({1700000000, 123}), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(http_date({-100, 0}), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(http_date({951782400, 0}), "Tue, 29 Feb 2000 00:00:00 GMT");
}

TEST(SharedKey, CollapseWhitespace) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" two   words ", "two words"},
      {"a\tb", "a b"},
      {"a\xc2\xa0"
       "b",
       "a b"},  // no-break space
      {"\xe3\x80\x80x\xe2\x80\x83y\xe2\x80\xa9", "x y"},  // ideographic space, em space, paragraph separator
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},     // letters outside ASCII stay
      {"   ", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(collapse_whitespace(in), out) << in;
}

TEST(SharedKey, StandardHeaderLines) {
  HeaderList none = {{"x-ms-date", "D"}};
  HeaderList zero = {{"Content-Length", "0"}, {"x-ms-date", "D"}};
  HeaderList ten = {{"content-length", "10"}, {"x-ms-date", "D"}};
  HeaderList dated = {{"Date", "Mon, 01 Jan 2024 00:00:00 GMT"}, {"x-ms-date", "D"}};
  std::string base = shared_key_string_to_sign("acct", "get", "/c/b", {}, none);
  EXPECT_EQ(shared_key_string_to_sign("acct", "GET", "/c/b", {}, zero), base);
  EXPECT_EQ(shared_key_string_to_sign("acct", "GET", "/c/b", {}, dated), base);
  auto lines = lines_of(shared_key_string_to_sign("acct", "GET", "/c/b", {}, ten));
  EXPECT_EQ(lines[0], "GET");
  EXPECT_EQ(lines[3], "10");  // the Content-Length line
  HeaderList mixed = {{"Content-TYPE", "  text/plain   charset  "}, {"RANGE", "bytes=0-1"}, {"x-ms-date", "D"}};
  lines = lines_of(shared_key_string_to_sign("acct", "PUT", "/c/b", {}, mixed));
  EXPECT_EQ(lines[5], "text/plain charset");
  EXPECT_EQ(lines[11], "bytes=0-1");
}

TEST(SharedKey, CanonicalHeadersAndResource) {
  HeaderList headers = {{"x-ms-meta-a", "2"}, {"X-MS-Version", "2021-08-06"}, {"x-ms-meta-a", "1"},
                        {"x-ms-date", "D"}, {"x-ms-", "too short? no: five chars"}, {"x-m", "no"}};
  HeaderList query = {{"restype", "container"}, {"comp", "list"}, {"Include", "metadata"}, {"include", "deleted"}};
  std::string tail = tail_after_standard(shared_key_string_to_sign("acct", "GET", "/c", query, headers));
  EXPECT_EQ(tail,
            "x-ms-:too short? no: five chars\n"
            "x-ms-date:D\n"
            "x-ms-meta-a:2,1\n"
            "x-ms-version:2021-08-06\n"
            "/acct/c\n"
            "comp:list\n"
            "include:deleted,metadata\n"
            "restype:container");
  EXPECT_EQ(tail_after_standard(shared_key_string_to_sign("acct", "GET", "", {}, HeaderList{{"x-ms-date", "D"}})),
            "x-ms-date:D\n/acct/");
}

TEST(SharedKey, HeadersSignTheDatedRequest) {
  SharedKeyCredential credential{"acct", "secret-key-bytes"};
  HeaderList headers = {{"x-ms-version", "2021-08-06"}};
  env::Instant now{1700000000, 0};
  HeaderList got = shared_key_headers(credential, "GET", "/c/b", {}, headers, now);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], HeaderPair("x-ms-date", "Tue, 14 Nov 2023 22:13:20 GMT"));
  // The string to sign: the method, eleven empty standard lines, the two
  // x-ms- headers and the resource, signed under the key's bytes.
  EXPECT_EQ(got[1], HeaderPair("authorization", "SharedKey acct:UChE2coqVycONQKEUcCG49204dRpWMHqFOL/Gx+LeJw="));
  EXPECT_EQ(credential.display().find("secret-key-bytes"), std::string::npos);
}

}  // namespace
}  // namespace kestrum::auth
