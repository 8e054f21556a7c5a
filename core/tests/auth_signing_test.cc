#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrum/auth/canonical.h"
#include "kestrum/auth/digest.h"
#include "kestrum/auth/sigv4.h"

namespace kestrum::auth {
namespace {

std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

struct HmacCase {
  std::string key;
  std::string message;
  std::string expected;  // hexadecimal; a shorter text compares a prefix
};

// RFC 4231, test cases 1 to 7 (case 5 is truncated to 128 bits).
std::vector<HmacCase> rfc4231_cases() {
  return {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
}

TEST(Digest, HmacSha256MatchesRfc4231) {
  for (const auto& c : rfc4231_cases()) {
    std::string got = hex_lower(hmac_sha256(c.key, c.message));
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.message;
  }
}

TEST(Digest, Sha256HexAndBase64) {
  EXPECT_EQ(hex_lower(sha256("")), kEmptySha256Hex);
  EXPECT_EQ(hex_lower(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Digest32 zeros{};
  EXPECT_EQ(hex_lower(zeros), std::string(64, '0'));
  Digest32 ten{};
  ten[0] = 0x0a;
  EXPECT_EQ(hex_lower(ten).substr(0, 2), "0a");

  const std::vector<std::pair<std::string, std::string>> base64 = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="}};
  for (const auto& [bytes, text] : base64) {
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_decode(text), bytes) << text;
  }
  for (std::string_view bad : {"Zg=", "Z===", "Zg=a", "Zm 9v", "Zm9v\n", "Zm-_"})
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
}

TEST(Canonical, UriEncode) {
  struct Case {
    std::string text;
    bool keep_slash;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a/b c~d", false, "a%2Fb%20c~d"}, {"a/b c~d", true, "a/b%20c~d"}, {"\xc3\xa9", false, "%C3%A9"},
      {"+", false, "%2B"},               {"*", false, "%2A"},            {"AZaz09-._", false, "AZaz09-._"},
      {"", true, ""},                    {"%", true, "%25"},
  };
  for (const auto& c : cases) EXPECT_EQ(uri_encode(c.text, c.keep_slash), c.expected) << c.text;
}

TEST(Canonical, QueryStringSortsEncodedPairs) {
  HeaderList pairs = {{"prefix", "a/b"}, {"list-type", "2"}};
  EXPECT_EQ(canonical_query_string(pairs), "list-type=2&prefix=a%2Fb");
  HeaderList same = {{"k", "b"}, {"k", "a"}, {"empty", ""}};
  EXPECT_EQ(canonical_query_string(same), "empty=&k=a&k=b");
  // Sorted by the encoded form: "%20" (a space) sorts before letters.
  HeaderList encoded = {{"b", "1"}, {" a", "1"}};
  EXPECT_EQ(canonical_query_string(encoded), "%20a=1&b=1");
  EXPECT_EQ(canonical_query_string(HeaderList{}), "");
}

TEST(Canonical, HeaderEntriesNormaliseAndSkipSignerHeaders) {
  HeaderList headers = {{"X-Amz-Meta-Note", "two   words\t"}, {"HOST", "h"}, {"x-AMZ-date", "d"},
                        {"X-Amz-Content-Sha256", "x"},      {"x-amz-security-token", "t"},
                        {"Content-Type", " \v text "}};
  auto entries = canonical_header_entries(headers);
  HeaderList got;
  while (auto entry = entries.next()) got.push_back(*entry);
  // A vertical tab is not white space here.
  HeaderList expected = {{"x-amz-meta-note", "two words"}, {"content-type", "\v text"}};
  EXPECT_EQ(got, expected);
  EXPECT_EQ(signed_header_list(got), "x-amz-meta-note;content-type");
}

// The example request of the AWS Signature Version 4 documentation for S3
// (GET /test.txt with a range header).
TEST(SigV4, SignsTheDocumentedExample) {
  SigV4Signer signer("AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1", std::nullopt,
                     "s3");
  HeaderList headers = {{"Range", "bytes=0-9"}};
  env::Instant now{1369353600, 0};  // 2013-05-24T00:00:00Z
  HeaderList got = sign_request_sigv4(signer, "GET", "examplebucket.s3.amazonaws.com", "/test.txt", {}, headers,
                                      kEmptySha256Hex, now);
  HeaderList expected = {
      {"x-amz-date", "20130524T000000Z"},
      {"x-amz-content-sha256", std::string(kEmptySha256Hex)},
      {"authorization",
       "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
       "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
       "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
  };
  EXPECT_EQ(got, expected);
}

TEST(SigV4, MergesEqualNamesAndIgnoresCallerSignerHeaders) {
  SigV4Signer signer("AK", "SECRET", "eu-west-1", std::string("TOKEN"), "s3");
  env::Instant now{1700000000, 999};
  HeaderList plain = {{"X-Meta", "a"}, {"x-meta", "  b   c "}};
  HeaderList with_own = {{"X-Meta", "a"}, {"x-meta", "  b   c "}, {"Host", "evil"}, {"X-Amz-Date", "19990101T000000Z"}};
  HeaderList a = sign_request_sigv4(signer, "PUT", "h", "/k", {}, plain, "UNSIGNED-PAYLOAD", now);
  HeaderList b = sign_request_sigv4(signer, "PUT", "h", "/k", {}, with_own, "UNSIGNED-PAYLOAD", now);
  EXPECT_EQ(a, b);
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a[0], HeaderPair("x-amz-date", "20231114T221320Z"));
  EXPECT_EQ(a[2], HeaderPair("x-amz-security-token", "TOKEN"));
  EXPECT_NE(a[3].second.find("SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-security-token;x-meta,"),
            std::string::npos);
  // The signing key is derived per date: a later day signs differently.
  HeaderList later = sign_request_sigv4(signer, "PUT", "h", "/k", {}, plain, "UNSIGNED-PAYLOAD",
                                        env::Instant{1700000000 + 86400, 0});
  EXPECT_NE(later[3].second.substr(later[3].second.find("Signature=")),
            a[3].second.substr(a[3].second.find("Signature=")));
  EXPECT_EQ(amz_time_stamp(env::Instant{-5, 0}), "19700101T000000Z");
}

TEST(SigV4, PayloadHashChoice) {
  const std::string body_hash = hex_lower(sha256("body"));
  struct Case {
    std::optional<std::string_view> body;
    PayloadSigning signing;
    std::string_view scheme;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"body", PayloadSigning::Automatic, "https", "UNSIGNED-PAYLOAD"},
      {"body", PayloadSigning::Automatic, "HTTPS", "UNSIGNED-PAYLOAD"},
      {"body", PayloadSigning::Automatic, "http", body_hash},
      {"body", PayloadSigning::On, "https", body_hash},
      {"body", PayloadSigning::Off, "http", "UNSIGNED-PAYLOAD"},
      {std::nullopt, PayloadSigning::Off, "https", std::string(kEmptySha256Hex)},
      {"", PayloadSigning::Automatic, "https", std::string(kEmptySha256Hex)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(choose_payload_hash(c.body, c.signing, c.scheme), c.expected) << c.scheme;
}

TEST(SigV4, DisplayHidesSecrets) {
  SigV4Signer signer("AKID", "SECRET-KEY", "us-east-1", std::string("SESSION-TOKEN"), "s3");
  std::string shown = signer.display();
  EXPECT_NE(shown.find("AKID"), std::string::npos);
  EXPECT_EQ(shown.find("SECRET-KEY"), std::string::npos);
  EXPECT_EQ(shown.find("SESSION-TOKEN"), std::string::npos);
}

}  // namespace
}  // namespace kestrum::auth
