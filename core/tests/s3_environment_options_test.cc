/*
 * Checks how client options are built from environment variables and then combined with the
 * options a caller gave. The path has three stages: a scan cuts known prefixes off variable names,
 * the resulting pairs are applied in sorted order to options and storage properties, and a merge
 * lays the caller's options over the outcome. Variables are passed in as plain lists, so each case
 * controls its own input.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrum/s3/environment_options.h"
#include "kestrum/s3/credentials.h"

namespace kestrum::s3 {
namespace {

// The scan keeps input order; sorting belongs to the next stage. A variable is dropped when its
// name is reserved, when nothing follows the prefix (AWS_), when its value is blank (AZURE_BLANK)
// or when no prefix matches (HOME). The reserved check minds case, so AWS_REGION goes while
// aws_region yields region, and the rest of a name keeps its own case.
TEST(EnvironmentOptions, ScanKeepsPrefixedNonReservedVariables) {
  const std::vector<std::string> prefixes = {"aws_", "AWS_S3_", "AZURE_"};
  const std::vector<EnvironmentPair> variables = {
      {"AWS_REGION", "reserved"},
      {"aws_region", "lower-case-is-not-reserved"},
      {"AWS_ENDPOINT_URL_S3", "reserved-family"},
      {"AWS_S3_FORCE_PATH_STYLE", "true"},
      {"AZURE_STORAGE_ACCOUNT_NAME", "acct"},
      {"AWS_", "nothing-left"},
      {"AZURE_BLANK", "  "},
      {"HOME", "/h"},
  };
  std::vector<EnvironmentPair> expected = {
      {"region", "lower-case-is-not-reserved"},
      {"FORCE_PATH_STYLE", "true"},  // the longer prefix decides
      {"STORAGE_ACCOUNT_NAME", "acct"},
  };
  EXPECT_EQ(scan_environment_options(prefixes, variables), expected);
}

TEST(EnvironmentOptions, AppliesSortedPairsAndStopsAtTheFirstError) {
  ClientOptions given = default_client_options();
  const std::vector<EnvironmentPair> variables = {
      {"AZURE_ENDPOINT", "http://azure"},
      {"AWS_ENDPOINT", "http://aws"},
      {"AWS_S3_FORCE_PATH_STYLE", "true"},
      {"AZURE_STORAGE_ACCOUNT_NAME", " acct "},
      {"KESTRUM_PART_SIZE", "8mb"},
  };
  auto got = options_from_environment(given, variables);
  ASSERT_TRUE(got.has_value());
  // Both rest names are "ENDPOINT": sorted by value, the later one wins.
  EXPECT_EQ(got->properties.endpoint, "http://azure");
  EXPECT_EQ(got->options.path_style, true);
  EXPECT_EQ(got->properties.azure.account_name, "acct");
  EXPECT_EQ(got->options.part_size, 8u << 20);

  // The refusal below names S3_FORCE_PATH_STYLE, the part left once AWS_ is cut off, not the full
  // variable name.
  const std::vector<EnvironmentPair> bad = {{"AWS_S3_FORCE_PATH_STYLE", "sometimes"}};
  auto refused = options_from_environment(given, bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().source_message(), "expected a boolean for S3_FORCE_PATH_STYLE, got sometimes");

  // With read_environment off the variables are ignored, yet the prefix list is still tidied: "
  // MY_ " is trimmed and the empty entry is dropped.
  ClientOptions off = default_client_options();
  off.read_environment = false;
  off.env_prefixes = {" MY_ ", ""};
  auto nothing = options_from_environment(off, variables);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->properties.endpoint.has_value());
  EXPECT_EQ(nothing->options.env_prefixes, std::vector<std::string>{"MY_"});
}


TEST(EnvironmentOptions, MergeLaysExplicitOptionsOverTheEnvironment) {
  ClientOptions environment = default_client_options();
  environment.proxy = "http://proxy";
  environment.part_size = 8u << 20;
  environment.max_attempts = 0;
  environment.allow_bucket_creation = false;
  environment.path_style = true;
  environment.request_timeout = {30, 0};

  // Fields the caller leaves at their defaults are open to the environment's value. The two bucket
  // switches behave differently from the rest: a false on either side gives false.
  ClientOptions given = default_client_options();
  given.connect_timeout = {5, 0};
  given.allow_bucket_deletion = false;
  ClientOptions merged = merge_client_options(given, environment, false);
  EXPECT_EQ(merged.proxy, "http://proxy");
  EXPECT_EQ(merged.part_size, 8u << 20);
  EXPECT_EQ(merged.max_attempts, 1u);  // 0 from the environment reads as 1
  EXPECT_FALSE(merged.allow_bucket_creation);
  EXPECT_FALSE(merged.allow_bucket_deletion);  // explicit false stays
  EXPECT_EQ(merged.path_style, true);
  EXPECT_EQ(merged.request_timeout, (OptionDuration{30, 0}));
  EXPECT_EQ(merged.connect_timeout, (OptionDuration{5, 0}));

  // Once the caller sets these two fields, the environment's 0 and its proxy no longer matter.
  given.max_attempts = 7;
  given.proxy = "http://mine";
  merged = merge_client_options(given, environment, false);
  EXPECT_EQ(merged.max_attempts, 7u);
  EXPECT_EQ(merged.proxy, "http://mine");
}

// Metadata is taken as a whole list, never joined name by name: with Owner given, the
// environment's Team entry does not appear either. Lowering applies to the environment's names, so
// the caller's Owner keeps its capital.
TEST(EnvironmentOptions, MergeTakesTheEnvironmentMetadataOnlyWhenNoneIsGiven) {
  ClientOptions environment = default_client_options();
  environment.metadata = {{" Team ", " Ledger "}, {"OWNER", "ada"}};
  // Names trimmed and lowered; values as they are.
  const std::vector<std::pair<std::string, std::string>> lowered{{"team", " Ledger "}, {"owner", "ada"}};
  EXPECT_EQ(merge_client_options(default_client_options(), environment, false).metadata, lowered);

  ClientOptions given = default_client_options();
  given.metadata = {{"Owner", "mine"}};
  const std::vector<std::pair<std::string, std::string>> mine{{"Owner", "mine"}};
  EXPECT_EQ(merge_client_options(given, environment, false).metadata, mine) << "an explicit list is kept whole";
  EXPECT_EQ(merge_client_options(given, default_client_options(), false).metadata, mine);
}

TEST(EnvironmentOptions, MergeOfCredentialsAndAnonymousAccess) {
  const AwsCredentials mine = new_aws_credentials("mine", "secret");
  const AwsCredentials theirs = new_aws_credentials("theirs", "secret");
  struct Case {
    const char* name;
    std::optional<AwsCredentials> given_credentials;
    bool given_anonymous;
    bool names_source;
    std::optional<AwsCredentials> environment_credentials;
    bool environment_anonymous;
    const char* expected_key;  // nullptr: none
    bool expected_anonymous;
  };
  // Credentials are settled before anonymity: in the first row the caller's key also defeats an
  // anonymous environment. Explicit anonymity blocks the environment's key in the last row.
  const Case cases[] = {
      {"explicit credentials are kept", mine, false, false, theirs, true, "mine", false},
      {"environment credentials fill the gap", std::nullopt, false, false, theirs, false, "theirs", false},
      {"anonymous environment makes it anonymous", std::nullopt, false, false, std::nullopt, true, nullptr, true},
      {"a named credential source keeps it signed", std::nullopt, false, true, std::nullopt, true, nullptr, false},
      {"explicit anonymous takes nothing", std::nullopt, true, false, theirs, false, nullptr, true},
  };
  for (const Case& c : cases) {
    ClientOptions given = default_client_options();
    given.credentials = c.given_credentials;
    given.anonymous = c.given_anonymous;
    ClientOptions environment = default_client_options();
    environment.credentials = c.environment_credentials;
    environment.anonymous = c.environment_anonymous;
    ClientOptions merged = merge_client_options(given, environment, c.names_source);
    // The key and the anonymous flag are checked separately because a merge may end with neither,
    // as in the row that names a credential source.
    if (c.expected_key) {
      ASSERT_TRUE(merged.credentials.has_value()) << c.name;
      EXPECT_EQ(merged.credentials->access_key_id, c.expected_key) << c.name;
    } else {
      EXPECT_FALSE(merged.credentials.has_value()) << c.name;
    }
    EXPECT_EQ(merged.anonymous, c.expected_anonymous) << c.name;
  }
}

}  // namespace
}  // namespace kestrum::s3
