#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrum/s3/environment_options.h"

namespace kestrum::s3 {
namespace {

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

  const std::vector<EnvironmentPair> bad = {{"AWS_S3_FORCE_PATH_STYLE", "sometimes"}};
  auto refused = options_from_environment(given, bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().source_message(), "expected a boolean for S3_FORCE_PATH_STYLE, got sometimes");

  ClientOptions off = default_client_options();
  off.read_environment = false;
  off.env_prefixes = {" MY_ ", ""};
  auto nothing = options_from_environment(off, variables);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->properties.endpoint.has_value());
  EXPECT_EQ(nothing->options.env_prefixes, std::vector<std::string>{"MY_"});
}

}  // namespace
}  // namespace kestrum::s3
