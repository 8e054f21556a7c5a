#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kestrum/aws/session.h"
#include "kestrum/s3/credentials.h"

namespace kestrum::aws {
namespace {

// A chain that hands out one fixed set and counts how often it was asked.
struct CountingChain {
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  CredentialChain chain() const {
    return [calls = calls](const AwsSession& session, env::Instant) -> Result<std::optional<AwsCredentials>> {
      ++*calls;
      if (session.settings().unsigned_requests) return std::optional<AwsCredentials>();
      if (session.settings().credentials) return session.settings().credentials;
      return std::optional<AwsCredentials>(s3::new_aws_credentials("CHAIN", "chain-secret"));
    };
  }
};

AwsSessionSettings quiet_settings() {
  AwsSessionSettings s;
  s.consult_environment = false;
  s.config_text = "";
  s.credentials_text = "";
  s.region = "eu-west-3";
  return s;
}

constexpr env::Instant kNow{1'700'000'000, 0};

TEST(AwsSessionBuilders, SwitchBetweenUnsignedAndSignedKeepingTheOtherSettings) {
  CountingChain counting;
  AwsSessionSettings settings = quiet_settings();
  settings.credentials = s3::new_aws_credentials("GIVEN", "given-secret");
  auto signed_session = new_aws_session(settings, counting.chain());

  auto anonymous = with_unsigned(*signed_session, true);
  EXPECT_TRUE(anonymous->settings().unsigned_requests);
  EXPECT_FALSE(anonymous->settings().credentials.has_value());
  EXPECT_EQ(anonymous->settings().region, "eu-west-3");
  auto none = anonymous->lease().current_credential(kNow);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  auto resigned = with_credentials(*anonymous, s3::new_aws_credentials("OTHER", "other-secret"));
  EXPECT_FALSE(resigned->settings().unsigned_requests);
  EXPECT_EQ(resigned->settings().region, "eu-west-3");
  auto got = resigned->lease().current_credential(kNow);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->access_key_id, "OTHER");

  // Not unsigned keeps what the session had.
  auto kept = with_unsigned(*signed_session, false);
  EXPECT_FALSE(kept->settings().unsigned_requests);
  ASSERT_TRUE(kept->settings().credentials.has_value());
  EXPECT_EQ(kept->settings().credentials->access_key_id, "GIVEN");
}

TEST(AwsSessionBuilders, ABuiltSessionStartsWithAnEmptyLease) {
  CountingChain counting;
  auto first = new_aws_session(quiet_settings(), counting.chain());
  auto held = first->lease().current_credential(kNow);
  ASSERT_TRUE(held.has_value() && held->has_value());
  EXPECT_EQ((*held)->access_key_id, "CHAIN");
  ASSERT_EQ(*counting.calls, 1);
  ASSERT_TRUE(first->lease().current_credential(kNow).has_value());
  EXPECT_EQ(*counting.calls, 1);  // held by the first session's lease

  auto second = with_credentials(*first, s3::new_aws_credentials("NEW", "new-secret"));
  auto fresh = second->lease().current_credential(kNow);
  ASSERT_TRUE(fresh.has_value() && fresh->has_value());
  EXPECT_EQ((*fresh)->access_key_id, "NEW");
  EXPECT_EQ(*counting.calls, 2);  // asked again: nothing carried over
  // The first session still holds its own.
  auto again = first->lease().current_credential(kNow);
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ((*again)->access_key_id, "CHAIN");
}

}  // namespace
}  // namespace kestrum::aws
