/*
 * Pins where AWS credentials are looked for, in which order, and what is said when a source fails
 * or has nothing. session_of builds a session from a given environment and given file texts, and
 * resolve_credential_chain or obtain_aws_credentials then walks the sources at a fixed time. Other
 * tests ask the container source directly or read endpoints, attempt limits and switches from the
 * session. An answer has three outcomes that must be kept apart: credentials, an error, or success
 * without a value.
 */
#include <gtest/gtest.h>

#include <string>

#include "kestrum/auth/digest.h"
#include "kestrum/aws/sso.h"
#include "kestrum/objstore/chain.h"

namespace kestrum::objstore {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// Replaces whatever environment the caller's settings hold with the given pairs. A file text left
// unset becomes an empty one, so such a case behaves as if that file had no content. The settings
// are taken by value and the caller's copy stays as it was.
std::shared_ptr<aws::AwsSession> session_of(const Env& values, aws::AwsSessionSettings settings = {}) {
  env::EnvironmentSource::Map map;
  for (const auto& [name, value] : values) map.emplace(name, Text::from_lossy(value));
  settings.environment = env::EnvironmentSource::from_map(std::move(map));
  if (!settings.config_text) settings.config_text = "";
  if (!settings.credentials_text) settings.credentials_text = "";
  return aws::new_aws_session(std::move(settings), aws_credential_chain());
}

const env::Instant kNow{1700000000, 0};

TEST(AwsCredentialChain, FindsTheFirstSourceInOrder) {
  struct Case {
    Env environment;
    std::optional<std::string> config, credentials, profile;
    std::string key, source;
  };
  // The rows show the order: environment before files, and the credentials file before the config
  // file. A profile named by AWS_PROFILE does not outrank keys in the environment (ENV wins), but
  // one set on the session does (P wins). The last row starts a real /bin/sh, so it needs a POSIX
  // system. Instance metadata is turned off in these rows, which keeps the outcome from depending
  // on the machine.
  const Case cases[] = {
      {{{"AWS_ACCESS_KEY_ID", "ENV"}, {"AWS_SECRET_ACCESS_KEY", "s"}, {"AWS_EC2_METADATA_DISABLED", "true"}},
       "[default]\naws_access_key_id = CONF\naws_secret_access_key = s\n", std::nullopt, std::nullopt, "ENV", "environment"},
      {{{"AWS_EC2_METADATA_DISABLED", "true"}},
       "[default]\naws_access_key_id = CONF\naws_secret_access_key = s\n",
       "[default]\naws_access_key_id = CRED\naws_secret_access_key = s\n", std::nullopt, "CRED", "shared credentials file"},
      {{{"AWS_EC2_METADATA_DISABLED", "true"}},
       "[default]\naws_access_key_id = CONF\naws_secret_access_key = s\n", std::nullopt, std::nullopt, "CONF", "config file"},
      {{{"AWS_ACCESS_KEY_ID", "ENV"}, {"AWS_SECRET_ACCESS_KEY", "s"}, {"AWS_PROFILE", "p"}, {"AWS_EC2_METADATA_DISABLED", "1"}},
       "[profile p]\naws_access_key_id = P\naws_secret_access_key = s\n", std::nullopt, std::nullopt, "ENV", "environment"},
      {{{"AWS_ACCESS_KEY_ID", "ENV"}, {"AWS_SECRET_ACCESS_KEY", "s"}, {"AWS_EC2_METADATA_DISABLED", "1"}},
       "[profile p]\naws_access_key_id = P\naws_secret_access_key = s\n", std::nullopt, "p", "P", "config file"},
      {{{"AWS_EC2_METADATA_DISABLED", "1"}},
       "[default]\ncredential_process = /bin/sh -c 'echo {\\\"AccessKeyId\\\":\\\"PROC\\\",\\\"SecretAccessKey\\\":\\\"s\\\"}'\n",
       std::nullopt, std::nullopt, "PROC", "credential process"},
  };
  for (const Case& c : cases) {
    aws::AwsSessionSettings settings;
    settings.config_text = c.config;
    settings.credentials_text = c.credentials;
    settings.profile = c.profile;
    auto session = session_of(c.environment, std::move(settings));
    CredentialAttempts attempts;
    auto found = resolve_credential_chain(*session, attempts, kNow);
    // If no source answers, the first recorded failure is printed with the key that was expected.
    ASSERT_TRUE(found) << c.key << ": " << (attempts.failures.empty() ? "" : attempts.failures.front());
    EXPECT_EQ(found->credentials.access_key_id, c.key);
    EXPECT_EQ(found->source, c.source);
  }
}

TEST(AwsCredentialChain, SaysWhyNothingWasFound) {
  auto nothing = session_of({{"AWS_EC2_METADATA_DISABLED", "true"}});
  // When no source is configured, the message lists the places that were tried instead of blaming
  // one of them.
  auto none = obtain_aws_credentials(*nothing, kNow);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "codec I/O error: no AWS credentials could be obtained: nothing configured in: environment, profile default "
            "(not in no file or no file), container, instance metadata (disabled)");

  // An access key without its secret is a failure of the environment source, not an absence. The
  // message therefore gives that reason in place of the list of sources.
  auto asked = session_of({{"AWS_PROFILE", "missing"}, {"AWS_ACCESS_KEY_ID", "A"}, {"AWS_EC2_METADATA_DISABLED", "true"}});
  auto failed = obtain_aws_credentials(*asked, kNow);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "codec I/O error: no AWS credentials could be obtained: environment: codec I/O error: AWS_ACCESS_KEY_ID is set "
            "without AWS_SECRET_ACCESS_KEY");

  aws::AwsSessionSettings anonymous;
  anonymous.unsigned_requests = true;
  auto unsigned_session = session_of({{"AWS_ACCESS_KEY_ID", "A"}, {"AWS_SECRET_ACCESS_KEY", "s"}}, anonymous);
  auto unsigned_answer = obtain_aws_credentials(*unsigned_session, kNow);
  ASSERT_TRUE(unsigned_answer);
  // Success without a value: the session sends unsigned requests, so the key pair in its
  // environment is not used.
  EXPECT_FALSE(unsigned_answer->has_value());
}

TEST(AwsCredentialChain, RefusesContainerEndpointsThatWouldLeakTheToken) {
  // The authorization token travels with the request, so plain http is allowed only to a loopback
  // host, while https passes for example.com too. Scheme and host are compared without regard to
  // case, a user name before the host is skipped, and a URI without a scheme is refused.
  const std::pair<std::string, bool> cases[] = {
      {"http://example.com/creds", false}, {"ftp://localhost/creds", false}, {"localhost/creds", false},
      {"HTTPS://example.com/creds", true}, {"http://LOCALHOST:1/c", true},   {"http://u@127.0.0.2:1/c", true},
      {"http://[::1]:1/c", true}};
  for (const auto& [uri, allowed] : cases) {
    auto session = session_of({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", uri}, {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "tok"}});
    auto got = container_credentials(*session);
    ASSERT_FALSE(got) << uri;  // nothing listens there either
    // Rows of both kinds end in an error, so only the message tells an endpoint refused by the
    // rule from one that was tried and did not answer.
    bool refused = got.error().message().find("is neither https nor on a loopback") != std::string::npos;
    EXPECT_EQ(refused, !allowed) << uri << ": " << got.error().message();
  }
  // The value lacks its leading slash, and a relative URI has to be a path.
  auto relative = session_of({{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "creds"}});
  EXPECT_EQ(container_credentials(*relative).error().message(),
            "codec I/O error: AWS_CONTAINER_CREDENTIALS_RELATIVE_URI creds is not a path on the container agent");
  auto broken = session_of({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1:1/"},
                            {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "a\nb"}});
  // A line break inside the token would end the header early, so the token is refused for its
  // content and the error is not one about the connection.
  EXPECT_EQ(container_credentials(*broken).error().message(),
            "codec I/O error: the container authorization token holds a line break, which no header may carry");
  // A token alone names no endpoint, so the source counts as not configured and succeeds with an
  // empty value.
  EXPECT_FALSE(*container_credentials(*session_of({{"AWS_CONTAINER_AUTHORIZATION_TOKEN", "t"}})));
}

}  // namespace
}  // namespace kestrum::objstore

namespace kestrum::objstore {
namespace {

TEST(AwsSessionSettings, ReadsEndpointsAttemptsAndSwitches) {
  const std::string config =
      "[default]\nendpoint_url = https://all.example/\nmax_attempts = 7\nuse_fips_endpoint = yes\n"
      "services = local\n[services local]\nsts =\n  endpoint_url = http://sts.local:1/\n";
  struct Case {
    Env environment;
    std::string service;
    std::optional<std::string> url;
  };
  // The services section gives sts its own endpoint, and s3 falls back to the profile's general
  // one. AWS_ENDPOINT_URL outranks even the sts entry in the file. The ignore switch discards the
  // environment's URL as well as the file's. Slashes at the end are cut, both of them in the oidc
  // row.
  const Case cases[] = {
      {{}, "sts", "http://sts.local:1"},
      {{}, "s3", "https://all.example"},
      {{{"AWS_ENDPOINT_URL_SSO_OIDC", "https://oidc.example//"}}, "sso-oidc", "https://oidc.example"},
      {{{"AWS_ENDPOINT_URL", "https://env.example"}}, "sts", "https://env.example"},
      {{{"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "true"}, {"AWS_ENDPOINT_URL", "https://env.example"}}, "s3", std::nullopt},
  };
  for (const Case& c : cases) {
    aws::AwsSessionSettings settings;
    settings.config_text = config;
    auto session = session_of(c.environment, std::move(settings));
    EXPECT_EQ(session->configured_endpoint_url(c.service), c.url) << c.service;
  }
  aws::AwsSessionSettings settings;
  settings.config_text = config;
  auto session = session_of({{"AWS_USE_DUALSTACK_ENDPOINT", "off"}}, std::move(settings));
  EXPECT_EQ(session->configured_max_attempts(), 7u);
  // The variable and the profile key name the same switch: here yes comes from the profile and
  // off, below, from the environment. nullopt means that neither sets it, which differs from
  // false.
  EXPECT_EQ(session->bool_setting("AWS_USE_FIPS_ENDPOINT", "use_fips_endpoint"), true);
  EXPECT_EQ(session->bool_setting("AWS_USE_DUALSTACK_ENDPOINT", "use_dualstack_endpoint"), false);
  EXPECT_EQ(session->bool_setting("AWS_IMDS_USE_IPV6", "imds_use_ipv6"), std::nullopt);
  for (const char* unread : {"0", "-1", "3x"}) {  // unread, the profile's 7 is not consulted either
    aws::AwsSessionSettings with_profile;
    with_profile.config_text = config;
    EXPECT_EQ(session_of({{"AWS_MAX_ATTEMPTS", unread}}, std::move(with_profile))->configured_max_attempts(),
              std::nullopt)
        << unread;
  }
  EXPECT_EQ(session_of({{"AWS_MAX_ATTEMPTS", "+5"}})->configured_max_attempts(), 5u);
  EXPECT_EQ(session_of({{"AWS_MAX_ATTEMPTS", "lots"}})->configured_max_attempts(), std::nullopt);
}

}  // namespace
}  // namespace kestrum::objstore

namespace kestrum::objstore {
namespace {

TEST(AwsCredentialChain, AsksForASignInWhenNoTokenIsFiled) {
  aws::AwsSessionSettings settings;
  settings.config_text =
      "[default]\nsso_start_url = https://start.example/start\nsso_region = eu-west-1\n"
      "sso_account_id = 1\nsso_role_name = r\n";
  // HOME points to a directory without a token cache, so the lookup reaches the sign-in error
  // without a request for credentials.
  auto session = session_of({{"HOME", "/nonexistent"}, {"AWS_EC2_METADATA_DISABLED", "1"}}, std::move(settings));
  auto got = obtain_aws_credentials(*session, kNow);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("sso: codec I/O error: the IAM Identity Center sign-in for "
                                       "https://start.example/start has lapsed or was never made: run `aws sso login`"),
            std::string::npos)
      << got.error().message();
  // The cache file is named after the SHA-1 of the start URL, in hex, below HOME.
  EXPECT_EQ(aws::sso_token_path(*session, aws::SsoSettings{"https://start.example/start"}),
            "/nonexistent/.aws/sso/cache/" + auth::sha1_hex("https://start.example/start") + ".json");
  // A published SHA-1 value checks the helper itself: the line above uses sha1_hex to build its
  // expected path, so a wrong digest could appear on both sides and go unnoticed.
  EXPECT_EQ(auth::sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

}  // namespace
}  // namespace kestrum::objstore

namespace kestrum::objstore {
namespace {

TEST(AwsCredentialChain, AsksTheMfaPromptForRolesThatNeedACode) {
  const std::string config =
      "[default]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = base\nmfa_serial = arn:aws:iam::1:mfa/me\n"
      "[profile base]\naws_access_key_id = A\naws_secret_access_key = s\n";
  // No mfa_prompt is set, so the role cannot get its code, and the error names both the role and
  // the device.
  aws::AwsSessionSettings without;
  without.config_text = config;
  auto none = obtain_aws_credentials(*session_of({{"AWS_EC2_METADATA_DISABLED", "1"}}, without), kNow);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message().find("assumed role: codec I/O error: the role arn:aws:iam::1:role/r needs a code "
                                        "from the MFA device arn:aws:iam::1:mfa/me, and the session has no prompt"),
            std::string::npos)
      << none.error().message();
  aws::AwsSessionSettings silent;
  silent.config_text = config;
  std::vector<std::string> asked;
  // An empty optional stands for a user who gave no code. The lambda holds asked by reference, so
  // asked must outlive the session that keeps the prompt.
  silent.mfa_prompt = [&](std::string_view device) {
    asked.emplace_back(device);
    return std::optional<std::string>();
  };
  auto refused = obtain_aws_credentials(*session_of({{"AWS_EC2_METADATA_DISABLED", "1"}}, silent), kNow);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("no code was given for the MFA device arn:aws:iam::1:mfa/me, which the role "
                                           "arn:aws:iam::1:role/r needs"),
            std::string::npos);
  // Exactly one entry: an empty answer ends the attempt and the device is not asked for again.
  EXPECT_EQ(asked, std::vector<std::string>{"arn:aws:iam::1:mfa/me"});
}

}  // namespace
}  // namespace kestrum::objstore
