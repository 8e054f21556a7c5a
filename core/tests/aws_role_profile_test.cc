/*
 * Checks how a role is read from a profile or from explicit settings, how the keys that assume it
 * are found, and which STS host is asked. Sessions are built from literal variables and config
 * text, and the credential chain is then resolved at a fixed time. None of the chains here
 * succeeds: each test reads the failure recorded in CredentialAttempts to see how far resolution
 * got. Where the source keys are expected to be found, STS is pointed at a loopback port, so a
 * connection error there means that the steps before it worked.
 */
#include <gtest/gtest.h>

#include <string>

#include "kestrum/aws/profile.h"
#include "kestrum/objstore/chain.h"
#include "kestrum/s3/properties.h"

namespace kestrum::objstore {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// The test's pairs become the session's environment and its string becomes the config file, so a
// profile or variable a case needs has to be spelled out in that case.
std::shared_ptr<aws::AwsSession> session_with(const Env& values, std::string config) {
  env::EnvironmentSource::Map map;
  for (const auto& [name, value] : values) map.emplace(name, Text::from_lossy(value));
  aws::AwsSessionSettings settings;
  settings.environment = env::EnvironmentSource::from_map(std::move(map));
  settings.config_text = std::move(config);
  settings.credentials_text = "";
  return aws::new_aws_session(std::move(settings), aws_credential_chain());
}

// This is 2023-11-14T22:13:20Z, fixed so that the outcome does not depend on the clock.
const env::Instant kNow{1700000000, 0};

// The given lines continue the section of profile p, right after its role_arn, so they must not
// contain a header of their own. The profile always exists, which allows the unchecked lookup.
Result<std::optional<aws::RoleSettings>> role_of(const std::string& lines) {
  auto session = session_with({}, "[profile p]\nrole_arn = arn:aws:iam::1:role/r\n" + lines);
  return role_settings_from_profile(*aws::lookup_aws_profile(session->profiles(), "p"));
}

// The cases here are accepted; the refusals have a test of their own below.
TEST(AwsProfileRole, ReadsDurationsAndNames) {
  struct Case {
    std::string lines;
    std::optional<int64_t> duration;
  };
  // A duration is clamped to 900 to 43200 seconds: 60 rises to 900 and 99999 falls to 43200. The
  // value 18446744073709551615 is the largest a uint64_t holds, so it still parses and is clamped.
  // A leading plus is allowed, and without the key the duration stays unset. The credential source
  // is matched in any case, and a token file may stand alone or beside a source_profile.
  const Case cases[] = {
      {"source_profile = b\n", std::nullopt},
      {"source_profile = b\nduration_seconds = 60\n", 900},
      {"source_profile = b\nduration_seconds = 99999\n", 43200},
      {"source_profile = b\nduration_seconds = +3600\n", 3600},
      {"source_profile = b\nduration_seconds = 18446744073709551615\n", 43200},
      {"credential_source = environment\n", std::nullopt},
      {"web_identity_token_file = /t\n", std::nullopt},
      {"web_identity_token_file = /t\nsource_profile = b\n", std::nullopt},
  };
  for (const Case& c : cases) {
    auto role = role_of(c.lines);
    // Tests both layers, since an empty optional would mean that the profile was read as having no
    // role.
    ASSERT_TRUE(role && *role) << c.lines << (role ? "" : role.error().message());
    EXPECT_EQ((*role)->duration_seconds, c.duration) << c.lines;
  }
  // Values are trimmed, and a session name that is blank afterwards counts as unset. The
  // unbalanced quote in external_id is kept as an ordinary character.
  auto named = role_of("source_profile =  b \nrole_session_name =    \nexternal_id = \" x\nmfa_serial = m \n");
  ASSERT_TRUE(named && *named);
  EXPECT_EQ((*named)->source_profile, "b");
  EXPECT_EQ((*named)->session_name, std::nullopt);
  EXPECT_EQ((*named)->external_id, "\" x");
  EXPECT_EQ((*named)->mfa_serial, "m");
  EXPECT_EQ((*named)->sts_region, std::nullopt);
  auto sourced = role_of("credential_source = Ec2InstanceMetadata\n");
  ASSERT_TRUE(sourced && *sourced);
  EXPECT_EQ((*sourced)->credential_source, s3::CredentialSource::Ec2InstanceMetadata);

  // Without role_arn the result is a success with an empty optional, which means there is no role
  // to assume.
  auto none = role_settings_from_profile(*aws::lookup_aws_profile(session_with({}, "[profile p]\nregion = x\n")->profiles(), "p"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(AwsProfileRole, RefusesBadDurationsAndSources) {
  // A negative duration is refused, not raised to 900, and one more than the largest uint64_t is
  // refused, not lowered to 43200. Naming two key sources is an error even when a token file is
  // present. The last entry gives only the start of its message, which is enough for the substring
  // search below.
  const std::pair<std::string, std::string> cases[] = {
      {"source_profile = b\nduration_seconds = -1\n",
       "the profile p expected a number of seconds in duration_seconds, got \"-1\""},
      {"source_profile = b\nduration_seconds = 1h\n",
       "the profile p expected a number of seconds in duration_seconds, got \"1h\""},
      {"source_profile = b\nduration_seconds = 1 2\n",
       "the profile p expected a number of seconds in duration_seconds, got \"1 2\""},
      {"source_profile = b\nduration_seconds = +\n",
       "the profile p expected a number of seconds in duration_seconds, got \"+\""},
      {"source_profile = b\nduration_seconds = 18446744073709551616\n",
       "the profile p expected a number of seconds in duration_seconds, got \"18446744073709551616\""},
      {"source_profile = b\ncredential_source = Environment\n",
       "the profile p names both source_profile and credential_source for its role, and a role has one source"},
      {"web_identity_token_file = /t\nsource_profile = b\ncredential_source = Environment\n",
       "the profile p names both source_profile and credential_source for its role, and a role has one source"},
      {"", "the profile p names role_arn without source_profile, credential_source or web_identity_token_file"},
      {"credential_source = Ec2\n", "the profile p credential_source: "},
  };
  for (const auto& [lines, message] : cases) {
    auto role = role_of(lines);
    ASSERT_FALSE(role) << lines;
    // The error kind is visible in the debug text but not in the message, so the two are searched
    // separately.
    EXPECT_NE(role.error().debug().find("InvalidData"), std::string::npos) << role.error().debug();
    std::string got = role.error().message();
    EXPECT_NE(got.find(message), std::string::npos) << lines << ": " << got;
  }
}

// A chain of `roles` profiles p0, p1, ... each assuming a role with the next
// as source_profile, the last source holding static keys.
std::string role_chain(int roles) {
  std::string config;
  // For roles = 2 this writes p0 with source p1 and p1 with source p2; the return below adds p2
  // with the keys. The count is thus the number of roles, and there is one profile more than that.
  for (int i = 0; i < roles; ++i)
    config += "[profile p" + std::to_string(i) + "]\nrole_arn = arn:aws:iam::1:role/r" + std::to_string(i) +
              "\nsource_profile = p" + std::to_string(i + 1) + "\n";
  return config + "[profile p" + std::to_string(roles) + "]\naws_access_key_id = A\naws_secret_access_key = s\n";
}

// The limit counts steps from the starting profile, which has depth 0, and depth 8 is still
// accepted. With ten roles, p9 is reached at depth 9 and refused.
TEST(AwsProfileRole, FollowsSourceProfilesUpToTheDepthLimit) {
  struct Case {
    Env environment;
    std::string config;
    std::string failure;  // the entry the chain records
  };
  // Starts at p0, keeps the instance metadata service out of the chain, and sends STS requests to
  // loopback port 1, where a refused connection is expected. A case that gets as far as STS
  // therefore ends quickly and without network access.
  const Env quiet{{"AWS_PROFILE", "p0"}, {"AWS_EC2_METADATA_DISABLED", "true"},
                  {"AWS_ENDPOINT_URL_STS", "http://127.0.0.1:1"}};
  // A loop between two profiles is caught by the same depth limit and not by remembering names.
  // Even depths are p0 and odd ones p1, so the message for depth 9 names p1. A broken role deeper
  // in the chain is reported with the name of the profile that holds it, not the one where the
  // chain started.
  const Case cases[] = {
      // Nine profiles with roles (depths 0 to 8): the last role is asked of STS.
      {quiet, role_chain(9), "assumed role: codec I/O error: could not reach STS at http://127.0.0.1:1"},
      {quiet, role_chain(10),
       "assumed role: codec I/O error: the source_profile chain through p9 is longer than 8, which is a cycle"},
      {quiet,
       "[profile p0]\nrole_arn = arn:aws:iam::1:role/a\nsource_profile = p1\n"
       "[profile p1]\nrole_arn = arn:aws:iam::1:role/b\nsource_profile = p0\n",
       "assumed role: codec I/O error: the source_profile chain through p1 is longer than 8, which is a cycle"},
      {quiet, "[profile p0]\nrole_arn = arn:aws:iam::1:role/a\nsource_profile = p1\n[profile p1]\nrole_arn = x\n",
       "assumed role: codec I/O error: the profile p1 names role_arn without source_profile, credential_source or "
       "web_identity_token_file"},
      {quiet, "[profile p0]\nrole_arn = arn:aws:iam::1:role/a\ncredential_source = Ec2InstanceMetadata\n",
       "assumed role: codec I/O error: credential_source Ec2InstanceMetadata, and the service is disabled"},
      {{{"AWS_PROFILE", "p0"}, {"AWS_EC2_METADATA_DISABLED", "true"}},
       "[profile p0]\nrole_arn = arn:aws:iam::1:role/a\ncredential_source = Environment\n",
       "assumed role: codec I/O error: credential_source Environment names no AWS_ACCESS_KEY_ID"},
  };
  for (const Case& c : cases) {
    auto session = session_with(c.environment, c.config);
    CredentialAttempts attempts;
    EXPECT_FALSE(resolve_credential_chain(*session, attempts, kNow));
    // Guards the call to front() below, which is undefined on an empty list.
    ASSERT_FALSE(attempts.failures.empty()) << c.config;
    // The role is the first source expected to record a failure, whatever later ones add. Only the
    // start is compared, because a connection error may carry further detail at its end.
    EXPECT_TRUE(attempts.failures.front().starts_with(c.failure)) << attempts.failures.front();
  }
}

TEST(AwsProfileRole, AProfileWhoseRoleFailsGivesNoneOfItsOwnKeys) {
  // No AWS_PROFILE is set, so the default profile is used. It holds a complete pair of keys beside
  // a role whose duration cannot be read.
  auto session = session_with({{"AWS_EC2_METADATA_DISABLED", "true"}},
                              "[default]\nrole_arn = arn:aws:iam::1:role/a\nduration_seconds = soon\n"
                              "aws_access_key_id = A\naws_secret_access_key = s\n");
  CredentialAttempts attempts;
  EXPECT_FALSE(resolve_credential_chain(*session, attempts, kNow));
  // Exactly one entry shows that the profile's own keys were not tried after the role failed.
  // Using them would sign in as a different identity from the role that the profile asks for.
  ASSERT_EQ(attempts.failures.size(), 1u);
  EXPECT_EQ(attempts.failures[0],
            "assumed role: codec I/O error: the profile default expected a number of seconds in duration_seconds, got "
            "\"soon\"");
}

// Both calls stop at the token file, before any request to STS, so the session needs no endpoint
// setting.
TEST(AwsWebIdentity, NamesTheMissingOrUnreadableTokenFile) {
  auto session = session_with({}, "");
  aws::RoleSettings role;
  role.role_arn = "arn:aws:iam::1:role/w";
  auto unnamed = assume_role_with_web_identity(*session, role, kNow);
  ASSERT_FALSE(unnamed);
  EXPECT_NE(unnamed.error().debug().find("PermissionDenied"), std::string::npos) << unnamed.error().debug();
  EXPECT_EQ(unnamed.error().message(), "codec I/O error: the role names no web identity token file");
  // The same role is reused with only the path added, so the second failure can only come from
  // reading the file.
  role.web_identity_token_file = "/nonexistent/token";
  auto missing = assume_role_with_web_identity(*session, role, kNow);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "codec I/O error: could not read the web identity token file /nonexistent/token: No such file or directory");
}

}  // namespace
}  // namespace kestrum::objstore

namespace kestrum::objstore {
namespace {

// Each case gives the session's variables, extra lines for the default profile and a region, then
// the expected host and the region to sign for. The two can differ: the global host is signed for
// us-east-1 whatever region was asked for.
TEST(StsEndpoints, ChoosesTheHostForTheRegionAndSwitches) {
  struct Case {
    Env environment;
    std::string profile_lines, region, url, signing_region;
  };
  // An explicit endpoint wins over the FIPS switch, loses its trailing slash and keeps the
  // requested region for signing. FIPS wins over the legacy setting, and the environment wins over
  // the profile. Legacy is matched in any case but does not move ap-east-1 to the global host.
  // FIPS and dual-stack can be combined, and the word enabled does not switch FIPS on.
  const Case cases[] = {
      {{}, "", "eu-west-1", "https://sts.eu-west-1.amazonaws.com", "eu-west-1"},
      {{{"AWS_STS_REGIONAL_ENDPOINTS", "LEGACY"}}, "", "eu-west-1", "https://sts.amazonaws.com", "us-east-1"},
      {{}, "sts_regional_endpoints = legacy\n", "us-west-2", "https://sts.amazonaws.com", "us-east-1"},
      {{{"AWS_STS_REGIONAL_ENDPOINTS", "regional"}}, "sts_regional_endpoints = legacy\n", "us-west-2",
       "https://sts.us-west-2.amazonaws.com", "us-west-2"},
      {{{"AWS_STS_REGIONAL_ENDPOINTS", "legacy"}, {"AWS_USE_FIPS_ENDPOINT", "true"}}, "", "eu-west-1",
       "https://sts-fips.eu-west-1.amazonaws.com", "eu-west-1"},
      {{{"AWS_STS_REGIONAL_ENDPOINTS", "legacy"}}, "", "ap-east-1", "https://sts.ap-east-1.amazonaws.com", "ap-east-1"},
      {{{"AWS_USE_DUALSTACK_ENDPOINT", "yes"}}, "", "cn-north-1", "https://sts.cn-north-1.amazonaws.com.cn",
       "cn-north-1"},
      {{}, "use_dualstack_endpoint = true\nuse_fips_endpoint = on\n", "us-west-2", "https://sts-fips.us-west-2.api.aws",
       "us-west-2"},
      {{{"AWS_USE_FIPS_ENDPOINT", "enabled"}}, "", "us-east-2", "https://sts.us-east-2.amazonaws.com", "us-east-2"},
      {{{"AWS_ENDPOINT_URL_STS", "http://127.0.0.1:9/"}, {"AWS_USE_FIPS_ENDPOINT", "1"}}, "", "eu-west-1",
       "http://127.0.0.1:9", "eu-west-1"},
  };
  for (const Case& c : cases) {
    // The header comes first so that the case's lines belong to the default profile, which is used
    // because no case names another.
    auto session = session_with(c.environment, "[default]\n" + c.profile_lines);
    StsEndpoint endpoint = choose_sts_endpoint(*session, c.region);
    EXPECT_EQ(endpoint.url, c.url) << c.region << " " << c.profile_lines;
    EXPECT_EQ(endpoint.signing_region, c.signing_region) << c.url;
  }
  // Settings given in code outrank the profile. If the profile's use_fips_endpoint applied, the
  // host would be a FIPS one, as that switch beats the legacy choice in the table above. Setting
  // sts_regional_endpoints to false selects the global host.
  aws::AwsSessionSettings settings;
  settings.use_fips_endpoint = false;
  settings.sts_regional_endpoints = false;
  settings.consult_environment = false;
  settings.config_text = "[default]\nuse_fips_endpoint = true\n";
  auto explicit_session = aws::new_aws_session(std::move(settings), aws_credential_chain());
  EXPECT_EQ(choose_sts_endpoint(*explicit_session, "eu-west-1").url, "https://sts.amazonaws.com");
}

}  // namespace
}  // namespace kestrum::objstore

namespace kestrum::objstore {
namespace {

// The role comes from the session settings and not from a profile, so its keys can only come from
// the named source or from the rest of the chain.
TEST(AwsExplicitRole, TakesItsKeysFromTheNamedCredentialSource) {
  struct Case {
    Env environment;
    std::optional<s3::CredentialSource> source;
    std::string failure;
  };
  // The first two sources are unavailable and say why. The third finds its keys in the
  // environment, which shows in the failure moving on to STS. With no source named and no keys
  // elsewhere, the message names the role that could not be assumed and has no codec prefix.
  const Case cases[] = {
      {{{"AWS_EC2_METADATA_DISABLED", "true"}}, s3::CredentialSource::Ec2InstanceMetadata,
       "assumed role: codec I/O error: credential_source Ec2InstanceMetadata, and the service is disabled"},
      {{{"AWS_EC2_METADATA_DISABLED", "true"}}, s3::CredentialSource::EcsContainer,
       "assumed role: codec I/O error: credential_source EcsContainer, and no container endpoint is configured"},
      {{{"AWS_EC2_METADATA_DISABLED", "true"}, {"AWS_ACCESS_KEY_ID", "A"}, {"AWS_SECRET_ACCESS_KEY", "s"},
        {"AWS_ENDPOINT_URL_STS", "http://127.0.0.1:1"}},
       s3::CredentialSource::Environment, "assumed role: codec I/O error: could not reach STS at http://127.0.0.1:1"},
      {{{"AWS_EC2_METADATA_DISABLED", "true"}}, std::nullopt,
       "assumed role: found no keys to assume arn:aws:iam::1:role/x with"},
  };
  for (const Case& c : cases) {
    env::EnvironmentSource::Map map;
    for (const auto& [name, value] : c.environment) map.emplace(name, Text::from_lossy(value));
    aws::AwsSessionSettings settings;
    settings.environment = env::EnvironmentSource::from_map(std::move(map));
    settings.config_text = "";
    settings.credentials_text = "";
    // The optional must hold a role before its fields can be set through the arrow on the next
    // lines.
    settings.role = aws::RoleSettings{};
    settings.role->role_arn = "arn:aws:iam::1:role/x";
    settings.role->credential_source = c.source;
    auto session = aws::new_aws_session(std::move(settings), aws_credential_chain());
    CredentialAttempts attempts;
    EXPECT_FALSE(resolve_credential_chain(*session, attempts, kNow));
    ASSERT_FALSE(attempts.failures.empty()) << c.failure;
    // Here the role's failure is expected as the last entry, so back() is compared, where the
    // profile tests above look at front().
    EXPECT_TRUE(attempts.failures.back().starts_with(c.failure)) << attempts.failures.back();
  }
}

}  // namespace
}  // namespace kestrum::objstore
