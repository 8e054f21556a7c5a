#include <gtest/gtest.h>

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
      {R"({"type":"service_account","client_email":"e"})", "expected private_key in the Google credentials document"},
      {R"({"type":"external_account"})", "expected a Google credentials document of type service_account, "
                                         "authorized_user or impersonated_service_account, got external_account"},
  };
  for (const auto& [text, message] : refused) EXPECT_EQ(io_message(parse_google_credentials(text).error()), message);
  EXPECT_EQ(impersonation_url("sa@p.iam.gserviceaccount.com"),
            "https://iamcredentials.googleapis.com/v1/projects/-/serviceAccounts/sa%40p.iam.gserviceaccount.com:"
            "generateAccessToken");
  EXPECT_EQ(impersonation_url("https://custom/x"), "https://custom/x");
  auto bad_key = sign_service_account_assertion(GoogleServiceAccount{std::nullopt, "e", "not a key", "u"}, "s", kNow);
  ASSERT_FALSE(bad_key);
  EXPECT_TRUE(io_message(bad_key.error()).starts_with("could not sign the assertion: "));
}

}  // namespace
}  // namespace kestrum::objstore
