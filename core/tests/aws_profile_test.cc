/*
 * Checks the parser for the AWS config and credentials files, from splitting words and properties
 * up to whole profiles. Both files are given as text to build_aws_profiles, whose set is then
 * searched by profile name; a found profile offers a merged view, the section of each file, and
 * the sso-session and services sections it refers to. Static keys and sign-in settings are derived
 * from that profile. Many cases pin down input that is silently ignored, so a key that turns up in
 * the wrong profile is as much a failure as a missing one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrum/aws/profile.h"

namespace kestrum::aws {
namespace {

// A missing profile and a missing key both give nullopt, so tests that care about the difference
// call lookup_aws_profile themselves.
std::optional<std::string> get(const AwsProfileSet& set, std::string_view profile, std::string_view key) {
  auto found = lookup_aws_profile(set, profile);
  if (!found) return std::nullopt;
  return profile_get(*found, key);
}

TEST(AwsProfile, SplitCommandLine) {
  // Quoted and bare pieces that touch form one word, and empty quotes form an empty word. Inside
  // double quotes a backslash escapes a quote or a backslash but stays in front of z. An unclosed
  // quote runs to the end, a final lone backslash is dropped, and the UTF-8 no-break space
  // separates words like a blank.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"profile  x", {"profile", "x"}},
      {"profile \"my name\"", {"profile", "my name"}},
      {"a'b c'd", {"ab cd"}},
      {"\"\" x", {"", "x"}},
      {"a\\ b", {"a b"}},
      {"\"q\\\"x\\\\y\\z\"", {"q\"x\\y\\z"}},
      {"'unclosed rest", {"unclosed rest"}},
      {" \t\xc2\xa0 ", {}},
      {"end\\", {"end"}},
  };
  for (const auto& [text, words] : cases) EXPECT_EQ(split_command_line(text), words) << text;
}

TEST(AwsProfile, SplitProperty) {
  using P = std::optional<std::pair<std::string, std::string>>;
  // The split is made at the first separator, so later ones stay in the value. An empty value is
  // allowed, an empty key is not.
  EXPECT_EQ(split_property("a = b = c"), P({"a", "b = c"}));
  EXPECT_EQ(split_property("url: x"), P({"url", "x"}));
  EXPECT_EQ(split_property("k ="), P({"k", ""}));
  EXPECT_EQ(split_property("= v"), P());
  EXPECT_EQ(split_property("no separator"), P());
}

TEST(AwsProfile, ConfigHeadersAndMerging) {
  // The three spellings of default feed one profile. Headers such as [Default] and [Profile x] are
  // not accepted, and the keys below them are dropped and do not fall into the section before. The
  // line under [profile work] ends up in Work, and no profile named work comes into being.
  const std::string config =
      "region = ignored-before-any-header\n"
      "[default]\n"
      "region = us-east-1\n"
      "[profile default]\n"
      "output = json\n"
      "[ default ]\n"
      "Color = Blue\n"
      "[Default]\n"
      "region = nope\n"
      "[Profile x]\n"
      "region = nope\n"
      "[profile  spaced]\n"
      "region: eu-west-1\n"
      "[profile \"two words\"]\n"
      "region = q\n"
      "[profile Work]\n"
      "note = value # not a comment\n"
      "# a comment\n"
      "; another\n"
      "[profile work] ; trailing text\n"
      "region = lands-in-Work\n"
      "[profile both]\n"
      "aws_access_key_id = config-id\n"
      "aws_secret_access_key = config-secret\n"
      "region = r1\r\n";
  // The profile both has only a key id here, in upper case, so it can override one key of the
  // config file but cannot form a pair of keys.
  const std::string credentials =
      "[both]\n"
      "AWS_ACCESS_KEY_ID = cred-id\n"
      "[only-creds]\n"
      "aws_access_key_id = a\n"
      "aws_secret_access_key = b\n"
      "[profile x]\n"
      "k = v\n";
  AwsProfileSet set = build_aws_profiles(config, credentials);
  EXPECT_EQ(get(set, "default", "region"), "us-east-1");
  EXPECT_EQ(get(set, "default", "output"), "json");
  EXPECT_EQ(get(set, "default", "COLOR"), "Blue");
  EXPECT_FALSE(lookup_aws_profile(set, "Default").has_value());
  EXPECT_EQ(get(set, "spaced", "region"), "eu-west-1");
  EXPECT_EQ(get(set, "two words", "region"), "q");
  EXPECT_EQ(get(set, "Work", "note"), "value # not a comment");
  EXPECT_EQ(get(set, "Work", "region"), "lands-in-Work");
  EXPECT_FALSE(lookup_aws_profile(set, "work").has_value());
  // The line ends in \r\n, and the carriage return must not become part of the value.
  EXPECT_EQ(get(set, "both", "region"), "r1");
  // The credentials file wins key by key; each file's own keys stay apart.
  EXPECT_EQ(get(set, "both", "aws_access_key_id"), "cred-id");
  auto both = lookup_aws_profile(set, "both");
  ASSERT_TRUE(both);
  // Reading the config section alone bypasses the merged view, which gives cred-id for the same
  // key.
  EXPECT_EQ(keys_from_section(both->config)->access_key_id, "config-id");
  // The credentials section has a key id but no secret: nothing is mixed.
  EXPECT_EQ(static_keys_of_profile(*both)->access_key_id, "config-id");
  EXPECT_EQ(static_keys_of_profile(*lookup_aws_profile(set, "only-creds"))->secret_access_key, "b");
  // In the credentials file the whole header text is the name.
  EXPECT_EQ(get(set, "profile x", "k"), "v");
  EXPECT_FALSE(lookup_aws_profile(set, "x").has_value());
}

TEST(AwsProfile, NestedValuesAndContinuations) {
  // A key with an empty value opens a block, and the indented lines below it become its nested
  // keys. Under region, which has a value, an indented line is dropped. The indented [profile
  // hidden] is not a header either, so p stays the open section and receives the line after =
  // kept.
  const std::string config =
      "[profile p]\n"
      "s3 =\n"
      "  Max_Concurrent_Requests = 10\n"
      "  empty =\n"
      "region = r\n"
      "  dropped = yes\n"
      "other = x\n"
      "    [profile hidden]\n"
      "    also = dropped\n"
      "after = kept\n";
  AwsProfileSet set = build_aws_profiles(config, std::nullopt);
  auto p = lookup_aws_profile(set, "p");
  ASSERT_TRUE(p);
  // Both the outer and the nested name are matched without regard to case.
  EXPECT_EQ(profile_get_nested(*p, "S3", "max_concurrent_requests"), "10");
  // An empty nested value reads as absent, and so does s3 itself when asked for as a plain value.
  EXPECT_EQ(profile_get_nested(*p, "s3", "empty"), std::nullopt);
  EXPECT_EQ(profile_get(*p, "s3"), std::nullopt);
  EXPECT_EQ(profile_get(*p, "region"), "r");
  EXPECT_EQ(profile_get(*p, "dropped"), std::nullopt);
  EXPECT_EQ(profile_get(*p, "after"), "kept");
  EXPECT_EQ(profile_get(*p, "also"), std::nullopt);
  EXPECT_FALSE(lookup_aws_profile(set, "hidden").has_value());
}

TEST(AwsProfile, SessionsServicesAndKeys) {
  // The references in p are resolved to the sections they name, although those sections come later
  // in the text.
  const std::string config =
      "[profile p]\n"
      "sso_session = s\n"
      "services = svc\n"
      "[sso-session s]\n"
      "sso_region = us-east-1\n"
      "[services svc]\n"
      "s3 =\n"
      "  endpoint_url = http://localhost:9000\n"
      "[profile tok]\n"
      "aws_access_key_id = id\n"
      "aws_secret_access_key = secret\n"
      "aws_security_token = old-token\n"
      "aws_account_id = 123456789012\n";
  AwsProfileSet set = build_aws_profiles(config, std::nullopt);
  auto p = lookup_aws_profile(set, "p");
  // Both references must have been resolved before the lines below dereference them.
  ASSERT_TRUE(p && p->sso_session && p->services);
  EXPECT_EQ(p->sso_session->first, "s");
  EXPECT_EQ(nested_get(p->services->second, "s3", "endpoint_url"), "http://localhost:9000");
  auto keys = static_keys_of_profile(*lookup_aws_profile(set, "tok"));
  ASSERT_TRUE(keys);
  // The older name aws_security_token fills the session token when aws_session_token is not given.
  EXPECT_EQ(keys->session_token, "old-token");
  EXPECT_EQ(keys->account_id, "123456789012");
  EXPECT_FALSE(keys->expiration.has_value());
}

// Only a tilde that stands alone or is followed by a slash is replaced. Extra slashes after it
// collapse into one, and a lone tilde keeps a trailing slash. Without a home folder the path is
// returned unchanged.
TEST(AwsProfile, ExpandHome) {
  const std::optional<std::string> home = "/h";
  EXPECT_EQ(expand_home("~/cfg", home), "/h/cfg");
  EXPECT_EQ(expand_home("~//cfg", home), "/h/cfg");
  EXPECT_EQ(expand_home("~", home), "/h/");
  EXPECT_EQ(expand_home("~user/cfg", home), "~user/cfg");
  EXPECT_EQ(expand_home("~/cfg", std::nullopt), "~/cfg");
  EXPECT_EQ(expand_home("/abs/~/x", home), "/abs/~/x");
}

}  // namespace
}  // namespace kestrum::aws

namespace kestrum::aws {
namespace {

TEST(AwsProfile, SsoSettings) {
  // The profiles cover the outcomes of reading sign-in settings: through a session section,
  // through a name that no section defines, from the profile alone, with keys missing, and with no
  // sign-in keys at all.
  const std::string config =
      "[profile via-session]\n"
      "sso_session = corp\n"
      "sso_start_url = https://ignored.example\n"
      "sso_account_id = 111122223333\n"
      "sso_role_name = Reader\n"
      "[sso-session corp]\n"
      "sso_start_url = https://corp.example/start\n"
      "sso_region = eu-west-1\n"
      "sso_registration_scopes = a, ,b ,\n"
      "[profile dangling]\n"
      "sso_session = nowhere\n"
      "sso_start_url = https://x\n"
      "[profile legacy]\n"
      "sso_start_url = https://legacy\n"
      "sso_region = us-east-1\n"
      "sso_account_id = 1\n"
      "sso_role_name = R\n"
      "[profile partial]\n"
      "sso_account_id = 1\n"
      "[profile plain]\n"
      "region = us-east-1\n";
  AwsProfileSet set = build_aws_profiles(config, std::nullopt);
  // The lookup is dereferenced unchecked, so each name passed here must be a profile in the text
  // above.
  auto settings = [&](std::string_view name) { return sso_settings_of_profile(*lookup_aws_profile(set, name)); };

  auto via = settings("via-session");
  ASSERT_TRUE(via.has_value() && via->has_value());
  // Start URL and region come from the session section, not from the profile's own sso_start_url,
  // while account and role come from the profile. The scopes "a, ,b ," are split at commas,
  // trimmed, and lose their blank entries.
  EXPECT_EQ(**via, (SsoSettings{"https://corp.example/start", "eu-west-1", "111122223333", "Reader", "corp",
                                {"a", "b"}}));
  auto legacy = settings("legacy");
  ASSERT_TRUE(legacy.has_value() && legacy->has_value());
  EXPECT_EQ((*legacy)->start_url, "https://legacy");
  EXPECT_FALSE((*legacy)->session_name.has_value());
  // A profile without sign-in keys is a success with an empty optional, not an error.
  EXPECT_FALSE(settings("plain").value().has_value());

  // An undefined session is refused even though the profile has a start URL of its own. A single
  // sign-in key is enough to demand the rest, and the message lists all three missing ones at
  // once.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {"dangling", "the profile dangling names sso_session nowhere, which no [sso-session nowhere] section defines"},
      {"partial",
       "the profile partial signs in through IAM Identity Center without sso_start_url, sso_region, sso_role_name"},
  };
  for (const auto& [name, message] : failures) {
    auto got = settings(name);
    ASSERT_FALSE(got.has_value()) << name;
    EXPECT_EQ(got.error().source_message(), message);
    EXPECT_NE(got.error().debug().find("InvalidData"), std::string::npos);
  }
}

}  // namespace
}  // namespace kestrum::aws
