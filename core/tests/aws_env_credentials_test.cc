/*
 * Runs the environment and boto credential readers against literal variable maps, so the results
 * do not depend on the variables of the machine. The environment reader can answer with keys, with
 * nothing or with an error, and the tests keep those three apart; the boto reader answers only
 * with keys or nothing. Boto cases need real files, which a scratch folder holds for the length of
 * one test. The instant parser is also tested directly, because the expiry variable accepts
 * several spellings.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kestrum/aws/env_credentials.h"

namespace kestrum::aws {
namespace {

// The result has two layers: the outer one fails on bad settings, the inner one is empty when no
// keys are set. Tests check the outer layer before they look into the inner one.
Result<std::optional<AwsCredentials>> from(env::EnvironmentSource::Map values) {
  return env_credentials(env::EnvironmentSource::from_map(std::move(values)));
}

Text t(std::string_view s) { return Text::from_lossy(s); }

TEST(EnvCredentials, ReadsKeysTokensAndExpiry) {
  // The key id is trimmed to "id", and the session token, blank after trimming, counts as unset,
  // so the older variable supplies the token.
  auto got = from({{"AWS_ACCESS_KEY_ID", t(" id ")},
                   {"AWS_SECRET_ACCESS_KEY", t("secret")},
                   {"AWS_SESSION_TOKEN", t("  ")},
                   {"AWS_SECURITY_TOKEN", t("older-token")},
                   {"AWS_ACCOUNT_ID", t("123456789012")},
                   {"AWS_CREDENTIAL_EXPIRATION", t("2023-11-14T22:13:20Z")}});
  ASSERT_TRUE(got.has_value() && got->has_value());
  const AwsCredentials& c = **got;
  EXPECT_EQ(c.access_key_id, "id");
  EXPECT_EQ(c.session_token, "older-token");
  EXPECT_EQ(c.account_id, "123456789012");
  EXPECT_EQ(c.expiration, (env::Instant{1700000000, 0}));
}

TEST(EnvCredentials, UnsetAndFailingCases) {
  // A key id of three spaces counts as unset, and the secret beside it does not turn that into an
  // error.
  auto blank = from({{"AWS_ACCESS_KEY_ID", t("   ")}, {"AWS_SECRET_ACCESS_KEY", t("s")}});
  ASSERT_TRUE(blank.has_value());
  EXPECT_FALSE(blank->has_value());

  // The reverse case is an error: a key id that is present commits the caller to this source, so a
  // missing secret is reported and not passed over.
  auto no_secret = from({{"AWS_ACCESS_KEY_ID", t("id")}});
  ASSERT_FALSE(no_secret.has_value());
  EXPECT_EQ(no_secret.error().source_message(), "AWS_ACCESS_KEY_ID is set without AWS_SECRET_ACCESS_KEY");

  // The message quotes the expiry text it could not read, so the checks below also make sure that
  // the secret set beside it stays out of the debug text.
  auto bad = from({{"AWS_ACCESS_KEY_ID", t("id")},
                   {"AWS_SECRET_ACCESS_KEY", t("TOP-SECRET")},
                   {"AWS_CREDENTIAL_EXPIRATION", t("tomorrow")}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().source_message(), "AWS_CREDENTIAL_EXPIRATION is not an ISO 8601 instant: \"tomorrow\"");
  EXPECT_NE(bad.error().debug().find("PermissionDenied"), std::string::npos);
  EXPECT_EQ(bad.error().debug().find("TOP-SECRET"), std::string::npos);
}

// The spellings that parse all mean the same second. The one with +01:00 reads 23:13:20 and loses
// an hour to give 22:13:20 UTC, and a text without a zone is taken as UTC.
TEST(EnvCredentials, InstantTexts) {
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"2023-11-14T22:13:20Z", 1700000000},
      {" 2023-11-14T22:13:20 UTC ", 1700000000},
      {"2023-11-14T22:13:20UTC", 1700000000},
      {"2023-11-14T23:13:20+01:00", 1700000000},
      {"2023-11-14T22:13:20", 1700000000},
      {"2023-11-14 22:13:20", 1700000000},
      {"tomorrow", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, seconds] : cases) {
    auto got = parse_instant_text(text);
    // Must be an ASSERT, since got is dereferenced below whenever a number of seconds is expected.
    ASSERT_EQ(got.has_value(), seconds.has_value()) << text;
    if (seconds) {
      EXPECT_EQ(got->seconds, *seconds) << text;
    }
  }
  // Half a second before 1970 is -0.5, held as second -1 plus 500000000 nanoseconds: the seconds
  // round down and the fraction stays positive.
  auto fraction = parse_instant_text("1969-12-31T23:59:59.5Z");
  ASSERT_TRUE(fraction);
  EXPECT_EQ(*fraction, (env::Instant{-1, 500000000}));
}

}  // namespace
}  // namespace kestrum::aws

namespace kestrum::aws {
namespace {

// A scratch folder of files, removed at the end of the test.
struct Scratch {
  std::filesystem::path dir;
  Scratch() {
    // The test name in the path keeps two tests of one run out of each other's folder.
    dir = std::filesystem::temp_directory_path() /
          ("kestrum-boto-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
  }
  ~Scratch() { std::filesystem::remove_all(dir); }
  std::string write(const std::string& name, const std::string& content) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the path is handed to a reader. Binary mode keeps the \r\n in the test data as
    // written.
    std::ofstream(dir / name, std::ios::binary) << content;
    return (dir / name).string();
  }
};

// The plain optional has no room for an error, so a missing, malformed or incomplete file looks
// the same as no file.
std::optional<AwsCredentials> boto(env::EnvironmentSource::Map values, std::optional<std::string> home = {}) {
  return boto_credentials(env::EnvironmentSource::from_map(std::move(values)), home);
}

TEST(BotoCredentials, CredentialFileThenConfigSections) {
  Scratch s;
  // Mixes both line endings, has spaces around one separator and none around the other, and holds
  // a line without a separator, which is skipped.
  std::string pair = s.write("pair", "AWSAccessKeyId = id\r\nignored line\nAWSSecretKey=s\n");
  // Key names in this file are matched with their case, so awssecretkey does not count and the
  // file has no secret.
  std::string half = s.write("half", "AWSAccessKeyId = id\nawssecretkey = wrong-case\n");
  // Section names match in any case, but the two credentials sections are not merged: the one with
  // only-id is passed over whole, and the keys c and cs come from the next.
  std::string cfg = s.write("boto.cfg",
                            "[default]\naws_access_key_id = d\naws_secret_access_key = d\n"
                            "[Credentials]\naws_access_key_id = only-id\n"
                            "[CREDENTIALS]\naws_access_key_id = c\naws_secret_access_key = cs\n"
                            "aws_security_token = tok\n");
  auto got = boto({{"AWS_CREDENTIAL_FILE", Text::from_lossy(pair)}});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->access_key_id, "id");
  EXPECT_EQ(got->secret_access_key, "s");

  // An incomplete credential file falls through to the boto config, whose
  // first complete credentials section wins ([default] never counts).
  got = boto({{"AWS_CREDENTIAL_FILE", Text::from_lossy(half)}, {"BOTO_CONFIG", Text::from_lossy(cfg)}});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->access_key_id, "c");
  EXPECT_EQ(got->session_token, "tok");

  // BOTO_CONFIG is expanded against the home folder.
  got = boto({{"BOTO_CONFIG", Text::from_lossy("~/boto.cfg")}}, s.dir.string());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->access_key_id, "c");

  // An environment map without BOTO_CONFIG reads no default file.
  s.write(".boto", "[Credentials]\naws_access_key_id = h\naws_secret_access_key = h\n");
  EXPECT_FALSE(boto({}, s.dir.string()));
  EXPECT_FALSE(boto({{"BOTO_CONFIG", Text::from_lossy((s.dir / "missing").string())}}));
  // The byte 0xff cannot occur in UTF-8, and a file that contains it yields nothing even though
  // both keys are present.
  std::string bad = s.write("bad.cfg", "[Credentials]\naws_access_key_id = \xff\naws_secret_access_key = x\n");
  EXPECT_FALSE(boto({{"BOTO_CONFIG", Text::from_lossy(bad)}}));
}

}  // namespace
}  // namespace kestrum::aws
