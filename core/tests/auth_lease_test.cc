#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kestrum/aws/lease.h"
#include "kestrum/log/log.h"

namespace kestrum::auth {
namespace {

using aws::AwsCredentials;

// A scripted credential source: each attempt takes the next answer.
struct Script {
  enum class Kind { Give, Nothing, Fail };
  struct Step {
    Kind kind;
    std::optional<int64_t> expires;  // for Give
    std::string key = "AK1";
  };
  std::vector<Step> steps;
  size_t calls = 0;

  Result<std::optional<AwsCredentials>> next(env::Instant) {
    const Step& step = steps.at(calls++);
    switch (step.kind) {
      case Kind::Give: {
        AwsCredentials c = aws::new_aws_credentials(step.key, "SECRET");
        if (step.expires) c.expiration = env::Instant{*step.expires, 0};
        return std::optional<AwsCredentials>(std::move(c));
      }
      case Kind::Nothing:
        return std::optional<AwsCredentials>();
      case Kind::Fail:
        return Error::io(IoError::custom(IoKind::ConnectionAborted, Text::from_static("the source is down")));
    }
    return std::optional<AwsCredentials>();
  }
};

struct Fixture {
  Script script;
  aws::AwsLease lease{aws::kAwsLeaseLabel, aws::kAwsLeaseTimings,
                      [this](env::Instant now) { return script.next(now); }};
  Result<std::optional<AwsCredentials>> at(int64_t seconds) { return lease.current_credential({seconds, 0}); }
};

std::vector<log::Record> lease_warnings() {
  std::vector<log::Record> out;
  for (auto& record : log::take_buffered())
    if (record.target == "kestrum::auth::lease") out.push_back(std::move(record));
  return out;
}

using K = Script::Kind;

TEST(Lease, CredentialWithoutExpiryIsKeptForever) {
  Fixture f;
  f.script.steps = {{K::Give, std::nullopt}};
  for (int64_t t : {0, 10, 1'000'000'000}) ASSERT_TRUE(f.at(t).value().has_value());
  EXPECT_EQ(f.script.calls, 1u);
}

TEST(Lease, RenewsWithinTheMarginOnly) {
  Fixture f;
  f.script.steps = {{K::Give, 2000}, {K::Give, 10000, "AK2"}};
  EXPECT_EQ(f.at(1000).value()->access_key_id, "AK1");
  EXPECT_EQ(f.at(1099).value()->access_key_id, "AK1");  // expires 901 s later: fresh
  EXPECT_EQ(f.script.calls, 1u);
  EXPECT_EQ(f.at(1100).value()->access_key_id, "AK2");  // 900 s: due
  EXPECT_EQ(f.script.calls, 2u);
}

TEST(Lease, FailedRenewalKeepsTheValidCredentialAndPauses) {
  log::take_buffered();
  Fixture f;
  f.script.steps = {{K::Give, 2000}, {K::Fail, {}}, {K::Fail, {}}, {K::Give, 99999, "AK2"}};
  ASSERT_TRUE(f.at(0).value().has_value());
  EXPECT_EQ(f.at(1500).value()->access_key_id, "AK1");  // due, renewal fails, kept
  auto warnings = lease_warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].message.starts_with("keeping the AWS credential set in hand")) << warnings[0].message;
  EXPECT_NE(warnings[0].message.find("the source is down"), std::string::npos);
  EXPECT_EQ(f.at(1529).value()->access_key_id, "AK1");  // within the pause: not asked, no warning
  EXPECT_EQ(f.script.calls, 2u);
  EXPECT_TRUE(lease_warnings().empty());
  // A failure shortly before expiry; once expired, within the pause, the
  // stored failure comes back as permission denied without asking.
  EXPECT_EQ(f.at(1990).value()->access_key_id, "AK1");
  EXPECT_EQ(f.script.calls, 3u);
  EXPECT_EQ(lease_warnings().size(), 1u);
  auto failed = f.at(2010);
  ASSERT_FALSE(failed.has_value());
  // Its own message is the whole rendering of the failure it remembers.
  EXPECT_EQ(failed.error().source_message(), "codec I/O error: the source is down");
  EXPECT_NE(failed.error().debug().find("PermissionDenied"), std::string::npos) << failed.error().debug();
  EXPECT_EQ(f.script.calls, 3u);
  EXPECT_EQ(f.at(2020).value()->access_key_id, "AK2");  // after the pause: asked again
}

TEST(Lease, FirstFailurePassesTheSourceErrorOn) {
  Fixture f;
  f.script.steps = {{K::Fail, {}}, {K::Give, std::nullopt}};
  auto first = f.at(0);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().source_message(), "the source is down");
  auto again = f.at(29);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(f.script.calls, 1u);
  EXPECT_TRUE(f.at(30).value().has_value());
}

TEST(Lease, AbsenceIsBelievedForItsDelay) {
  Fixture f;
  f.script.steps = {{K::Nothing, {}}, {K::Give, std::nullopt}};
  EXPECT_FALSE(f.at(0).value().has_value());
  EXPECT_FALSE(f.at(299).value().has_value());
  EXPECT_EQ(f.script.calls, 1u);
  EXPECT_TRUE(f.at(300).value().has_value());
}

TEST(Lease, NothingFoundWhileAliveKeepsTheCredential) {
  Fixture f;
  f.script.steps = {{K::Give, 2000}, {K::Nothing, {}}, {K::Nothing, {}}};
  ASSERT_TRUE(f.at(0).value().has_value());
  EXPECT_EQ(f.at(1500).value()->access_key_id, "AK1");
  EXPECT_EQ(f.at(1529).value()->access_key_id, "AK1");
  EXPECT_EQ(f.script.calls, 2u);
  // Expired: nothing found means none, believed for the absence delay.
  EXPECT_FALSE(f.at(2100).value().has_value());
  EXPECT_FALSE(f.at(2399).value().has_value());
  EXPECT_EQ(f.script.calls, 3u);
}

TEST(Lease, DueCredentialIsUsedWithoutAskingForTheRetryDelay) {
  Fixture f;
  f.script.steps = {{K::Give, 100}, {K::Give, 99999, "AK2"}};
  EXPECT_EQ(f.at(0).value()->access_key_id, "AK1");
  EXPECT_EQ(f.at(29).value()->access_key_id, "AK1");
  EXPECT_EQ(f.script.calls, 1u);
  EXPECT_EQ(f.at(30).value()->access_key_id, "AK2");
}

TEST(Lease, ForgetObtainsAtOnceAndSetsTheRefreshFlag) {
  Fixture f;
  f.script.steps = {{K::Nothing, {}}, {K::Give, std::nullopt, "AK1"}, {K::Give, std::nullopt, "AK2"},
                    {K::Give, std::nullopt, "AK3"}};
  EXPECT_FALSE(f.at(0).value().has_value());
  f.lease.lease_forget();
  EXPECT_TRUE(f.lease.forced_refresh());
  EXPECT_EQ(f.at(1).value()->access_key_id, "AK1");  // inside the absence period
  EXPECT_FALSE(f.lease.forced_refresh());
  // A refusal of an older key changes nothing; of the held key, forgets it.
  EXPECT_FALSE(f.lease.lease_forget_if_key("AK0"));
  EXPECT_EQ(f.at(2).value()->access_key_id, "AK1");
  EXPECT_TRUE(f.lease.lease_forget_if_key("AK1"));
  EXPECT_EQ(f.at(3).value()->access_key_id, "AK2");
  EXPECT_EQ(f.script.calls, 3u);
}

TEST(Lease, CredentialDisplayHidesSecrets) {
  AwsCredentials c = aws::with_session_token(aws::new_aws_credentials("AKIDSHOWN", "TOP-SECRET"), "TOKEN-VALUE");
  c.expiration = env::Instant{1700000000, 0};
  std::string shown = c.display();
  EXPECT_NE(shown.find("AKIDSHOWN"), std::string::npos);
  EXPECT_NE(shown.find("2023-11-14T22:13:20Z"), std::string::npos);
  EXPECT_EQ(shown.find("TOP-SECRET"), std::string::npos);
  EXPECT_EQ(shown.find("TOKEN-VALUE"), std::string::npos);
  EXPECT_FALSE(aws::with_session_token(c, "").session_token.has_value());
}

}  // namespace
}  // namespace kestrum::auth
