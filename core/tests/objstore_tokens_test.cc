#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

#include "kestrum/objstore/tokens.h"

namespace kestrum::objstore {
namespace {

const env::Instant kNow{1700000000, 5};

std::string io_message(const Error& e) {
  std::string m = e.message();
  constexpr std::string_view prefix = "codec I/O error: ";
  return m.starts_with(prefix) ? m.substr(prefix.size()) : m;
}

TEST(ObjstoreTokens, ReadsTokenAnswers) {
  struct Case {
    std::string body;
    bool trim;
    std::optional<int64_t> lifetime;
  };
  const Case cases[] = {
      {R"({"access_token":"t","expires_in":3600})", true, 3600},
      {R"({"access_token":"t","expires_in":" +60 "})", true, 60},
      {R"({"access_token":"t","expires_in":" 60"})", false, std::nullopt},
      {R"({"access_token":"t","expires_in":-5})", true, std::nullopt},
      {R"({"access_token":"t","expires_in":1.5})", true, std::nullopt},
      {R"({"access_token":"t"})", true, std::nullopt},
  };
  for (const Case& c : cases) {
    auto token = parse_token_answer(c.body, kNow, c.trim);
    ASSERT_TRUE(token) << c.body;
    EXPECT_EQ(token->token, "t");
    std::optional<env::Instant> expected;
    if (c.lifetime) expected = env::Instant{kNow.seconds + *c.lifetime, kNow.nanos};
    EXPECT_EQ(token->expires_at, expected) << c.body;
  }
  EXPECT_EQ(io_message(parse_token_answer(R"({"access_token":5})", kNow).error()),
            "expected access_token in the token answer");
  EXPECT_TRUE(io_message(parse_token_answer("not json", kNow).error()).starts_with("expected an access token: "));
  EXPECT_EQ(encode_token_form({{"scope", "https://x/.default"}, {"a b", ""}, {"k", "~-._"}}),
            "scope=https%3A%2F%2Fx%2F.default&a%20b=&k=~-._");
  EXPECT_EQ(base64url("\xfb\xff"), "-_8");
}

TEST(ObjstoreTokens, ReadsGoogleCredentialDocuments) {
  auto nested = parse_google_credentials(
      R"({"type":"impersonated_service_account","service_account_impersonation_url":"https://iam/x",)"
      R"("delegates":{"a":"d1","b":2},"source_credentials":{"type":"impersonated_service_account",)"
      R"("service_account_impersonation_url":"https://iam/y","delegates":"single",)"
      R"("source_credentials":{"type":"authorized_user","client_id":"c","client_secret":"s","refresh_token":"r"}}})");
  ASSERT_TRUE(nested) << nested.error().message();
  const auto& outer = *std::get<std::shared_ptr<const GoogleImpersonated>>(*nested);
  EXPECT_EQ(outer.delegates, std::vector<std::string>{"d1"});
  const auto& inner = *std::get<std::shared_ptr<const GoogleImpersonated>>(outer.source);
  EXPECT_TRUE(inner.delegates.empty());
  EXPECT_EQ(std::get<GoogleAuthorizedUser>(inner.source).token_uri, kGoogleTokenUri);
  const std::pair<std::string, std::string> refused[] = {
      {R"({"type":"impersonated_service_account","service_account_impersonation_url":"u"})",
       "expected source_credentials in an impersonated credentials document"},
      {R"({"type":"service_account","client_email":"e"})", "expected private_key in a Google credentials document"},
      {R"({"type":"service_account","client_email":5,"private_key":""})",
       "expected client_email in a Google credentials document"},
      {R"({"type":"external_account"})", "a Google credentials document of type external_account is not one this client "
                                         "obtains a token from; name a service account, an authorized user, or an "
                                         "access token"},
      {R"({"type":"Service_Account"})", "a Google credentials document of type Service_Account is not one this client "
                                        "obtains a token from; name a service account, an authorized user, or an "
                                        "access token"},
      {R"({"client_email":"e"})", "expected a type in a Google credentials document"},
      {R"({"type":1})", "expected a type in a Google credentials document"},
      {R"(["service_account"])", "expected a type in a Google credentials document"},
      {R"({"type":"service_account","client_email":"e","private_key":"-----BEGIN PRIVATE KEY-----\nab$d\n"})",
       "expected a PEM-wrapped private key: the body is not standard base64"},
  };
  for (const auto& [text, message] : refused) EXPECT_EQ(io_message(parse_google_credentials(text).error()), message);
  EXPECT_EQ(impersonation_url("sa@p.iam.gserviceaccount.com"),
            "https://iamcredentials.googleapis.com/v1/projects/-/serviceAccounts/sa%40p.iam.gserviceaccount.com:"
            "generateAccessToken");
  EXPECT_EQ(impersonation_url("https://custom/x"), "https://custom/x");
  auto bad_key = sign_service_account_assertion(GoogleServiceAccount{std::nullopt, "e", "not a key", "u"}, "s", kNow);
  ASSERT_FALSE(bad_key);
  EXPECT_TRUE(io_message(bad_key.error()).starts_with("expected an RSA private key: "));
}

}  // namespace
}  // namespace kestrum::objstore

namespace kestrum::objstore {
namespace {

TEST(ObjstoreTokens, DecodesPemWrappedKeys) {
  const std::pair<std::string, std::string> cases[] = {
      {"-----BEGIN PRIVATE KEY-----\nYWJj\nZGVm\n-----END PRIVATE KEY-----\n", "abcdef"},
      {"-----BEGIN PRIVATE KEY-----\r\nYWJj\r\nZGVm\r\n-----END PRIVATE KEY-----\r\n", "abcdef"},
      {"-----BEGIN PRIVATE KEY-----\n-----END PRIVATE KEY-----\n", ""},
      {"  YW Jj\tZGVm\u3000\n\n", "abcdef"},
      {"-----\nYWJj\nZA==\n", "abcd"},
  };
  for (const auto& [pem, bytes] : cases) {
    auto got = decode_pem_private_key(pem);
    ASSERT_TRUE(got) << pem << ": " << got.error().message();
    EXPECT_EQ(*got, bytes) << pem;
  }
}

// DER forms of one fresh RSA key and of an EC key.
struct Keys {
  std::string pkcs8, pkcs1, ec_pkcs8;
  Keys() {
    EVP_PKEY* rsa = EVP_RSA_gen(2048);
    EVP_PKEY* ec = EVP_EC_gen("P-256");
    pkcs8 = pkcs8_of(rsa);
    ec_pkcs8 = pkcs8_of(ec);
    unsigned char* out = nullptr;
    int n = i2d_PrivateKey(rsa, &out);
    pkcs1.assign(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    OPENSSL_free(out);
    EVP_PKEY_free(rsa);
    EVP_PKEY_free(ec);
  }
  static std::string pkcs8_of(EVP_PKEY* key) {
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
    unsigned char* out = nullptr;
    int n = i2d_PKCS8_PRIV_KEY_INFO(info, &out);
    std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    OPENSSL_free(out);
    PKCS8_PRIV_KEY_INFO_free(info);
    return der;
  }
};

TEST(ObjstoreTokens, SignsAssertionsOnlyWithPkcs8RsaKeys) {
  Keys keys;
  GoogleServiceAccount account{std::nullopt, "sa@example", keys.pkcs8, "https://token.example/"};
  auto jwt = sign_service_account_assertion(account, "scope", env::Instant{1700000000, 900000000});
  ASSERT_TRUE(jwt) << jwt.error().message();
  EXPECT_TRUE(jwt->starts_with(base64url(R"({"alg":"RS256","typ":"JWT"})") + "." +
                               base64url(R"({"aud":"https://token.example/","exp":1700003600,"iat":1700000000,)"
                                         R"("iss":"sa@example","scope":"scope"})") + "."));
  account.key_id = "k1";
  auto with_id = sign_service_account_assertion(account, "scope", kNow);
  ASSERT_TRUE(with_id);
  EXPECT_TRUE(with_id->starts_with(base64url(R"({"alg":"RS256","kid":"k1","typ":"JWT"})") + "."));

  const std::pair<std::string, std::string> refused[] = {
      {keys.pkcs1, "expected an RSA private key: "},
      {keys.ec_pkcs8, "expected an RSA private key: "},
      {keys.pkcs8 + "x", "expected an RSA private key: "},
  };
  for (const auto& [der, message] : refused) {
    auto got = sign_service_account_assertion(GoogleServiceAccount{std::nullopt, "e", der, "u"}, "s", kNow);
    ASSERT_FALSE(got);
    EXPECT_TRUE(io_message(got.error()).starts_with(message)) << io_message(got.error());
  }
  auto early = sign_service_account_assertion(account, "s", env::Instant{-1, 0});
  ASSERT_FALSE(early);
  EXPECT_EQ(io_message(early.error()), "expected a clock reading at or after the Unix epoch");
}

}  // namespace
}  // namespace kestrum::objstore
