#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "kestrum/auth/digest.h"
#include "kestrum/aws/role_cache.h"
#include "kestrum/aws/session.h"
#include "kestrum/aws/sso.h"

namespace kestrum::aws {
namespace {

const env::Instant kNow{1700000000, 0};

// A scratch home folder, removed at the end of the test.
struct Home {
  std::filesystem::path dir;
  Home() {
    dir = std::filesystem::temp_directory_path() /
          ("kestrum-sso-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  ~Home() { std::filesystem::remove_all(dir); }
  std::string path(const std::string& relative) const { return (dir / relative).string(); }
  void write(const std::string& relative, const std::string& content) const {
    std::filesystem::create_directories((dir / relative).parent_path());
    std::ofstream(dir / relative, std::ios::binary) << content;
  }
  std::string read(const std::string& relative) const {
    std::ifstream in(dir / relative, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

std::shared_ptr<AwsSession> session_with_home(const std::optional<std::string>& home) {
  env::EnvironmentSource::Map map;
  if (home) map.emplace("HOME", Text::from_lossy(*home));
  AwsSessionSettings settings;
  settings.environment = env::EnvironmentSource::from_map(std::move(map));
  settings.config_text = "";
  settings.credentials_text = "";
  return new_aws_session(std::move(settings), [](const AwsSession&, env::Instant) {
    return Result<std::optional<AwsCredentials>>(std::optional<AwsCredentials>());
  });
}

AwsCredentials lapsing_at(int64_t seconds) {
  AwsCredentials set = new_aws_credentials("AKIDCACHED", "cached-secret");
  set.session_token = "cached-token";
  set.expiration = env::Instant{seconds, 0};
  return set;
}

TEST(RoleCredentialCache, ReadsBackWhileMoreThanTheMarginRemains) {
  Home home;
  const std::string folder = home.path("cli/cache");
  struct Case {
    int64_t lapses_after;
    bool read_back;
  };
  for (const Case& c : {Case{901, true}, Case{900, false}, Case{-5, false}}) {
    write_cached_credentials(folder, "k", lapsing_at(kNow.seconds + c.lapses_after));
    std::optional<AwsCredentials> got = read_cached_credentials(folder, "k", kNow);
    ASSERT_EQ(got.has_value(), c.read_back) << c.lapses_after;
    if (got) {
      EXPECT_EQ(got->access_key_id, "AKIDCACHED");
      EXPECT_EQ(got->session_token, "cached-token");
      EXPECT_EQ(got->expiration, (env::Instant{kNow.seconds + c.lapses_after, 0}));
    }
  }
  write_cached_credentials(folder, "k", lapsing_at(kNow.seconds + 901));
  struct stat info{};
  ASSERT_EQ(::stat((folder + "/k.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // Compact, keys in byte order, "UTC" in place of the final "Z".
  EXPECT_EQ(home.read("cli/cache/k.json"),
            "{\"Credentials\":{\"AccessKeyId\":\"AKIDCACHED\",\"Expiration\":\"2023-11-14T22:28:21UTC\","
            "\"SecretAccessKey\":\"cached-secret\",\"SessionToken\":\"cached-token\"}}");
}

TEST(RoleCredentialCache, ToleratesOtherWritersAndRefusesNothing) {
  Home home;
  const std::string folder = home.path("cli/cache");
  struct Case {
    std::string content;
    bool read_back;
    std::optional<std::string> token, account;
  };
  const Case cases[] = {
      {R"({"Credentials":{"AccessKeyId":"A","SecretAccessKey":"s","SessionToken":"","Expiration":"2030-01-01T00:00:00Z"}})",
       true, std::nullopt, std::nullopt},
      {R"({"AccountId":"1","Credentials":{"AccessKeyId":"A","SecretAccessKey":"s","AccountId":"2","Expiration":"2030-01-01T00:00:00UTC"}})",
       true, std::nullopt, "2"},
      {R"({"AccountId":"1","Credentials":{"AccessKeyId":"A","SecretAccessKey":"s","Expiration":"2030-01-01T00:00:00UTC"}})",
       true, std::nullopt, std::nullopt},
      {R"({"Credentials":{"SecretAccessKey":"s","Expiration":"2030-01-01T00:00:00Z"}})", false, {}, {}},
      {R"(["Credentials"])", false, {}, {}},
      {R"({"Credentials":{"AccessKeyId":"A","SecretAccessKey":"s","Expiration":"soon"}})", false, {}, {}},
      {"{\"Credentials\":{\"AccessKeyId\":\"A\",", false, {}, {}},
  };
  for (const Case& c : cases) {
    home.write("cli/cache/k.json", c.content);
    std::optional<AwsCredentials> got = read_cached_credentials(folder, "k", kNow);
    ASSERT_EQ(got.has_value(), c.read_back) << c.content;
    if (got) {
      EXPECT_EQ(got->session_token, c.token) << c.content;
      EXPECT_EQ(got->account_id, c.account) << c.content;
    }
  }
  // A set without an expiration is not filed at all.
  write_cached_credentials(home.path("other"), "k", new_aws_credentials("A", "s"));
  EXPECT_FALSE(std::filesystem::exists(home.path("other/k.json")));
}

TEST(RoleCredentialCache, KeysAreTheDigestsOtherToolsFileUnder) {
  RoleSettings role;
  role.role_arn = "arn:aws:iam::123456789012:role/reader";
  role.external_id = "say \"hi\"";
  role.duration_seconds = 900;
  EXPECT_EQ(role_cache_key(role),
            auth::sha1_hex("{\"DurationSeconds\": 900, \"ExternalId\": \"say \\\"hi\\\"\", "
                           "\"RoleArn\": \"arn:aws:iam::123456789012:role/reader\"}"));

  SsoSettings sso{.start_url = "https://start.example/start", .region = "us-east-1", .account_id = "1", .role_name = "r"};
  EXPECT_EQ(sso_role_cache_key(sso),
            auth::sha1_hex("{\"accountId\":\"1\",\"roleName\":\"r\",\"startUrl\":\"https://start.example/start\"}"));
  sso.session_name = "work";
  EXPECT_EQ(sso_role_cache_key(sso), auth::sha1_hex("{\"accountId\":\"1\",\"roleName\":\"r\",\"sessionName\":\"work\"}"));
}

const SsoSettings kSignIn{.start_url = "https://start.example/start", .region = "us-east-1",
                          .account_id = "123456789012", .role_name = "reader"};
constexpr std::string_view kNoSignIn =
    "codec I/O error: the IAM Identity Center sign-in for https://start.example/start has lapsed or was never made: "
    "run `aws sso login`, or tell the session how to show the sign-in with Session::with_sso_login";

TEST(SsoSignIn, WithoutAHomeFolderNothingIsRead) {
  auto session = session_with_home(std::nullopt);
  Result<AwsCredentials> got = sso_role_credentials(*session, kSignIn, kNow);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "codec I/O error: no home directory to read the IAM Identity Center sign-in from: set "
            "Session::with_directory");
}

TEST(SsoSignIn, UnusableTokenFilesCountAsNoSignIn) {
  Home home;
  auto session = session_with_home(home.dir.string());
  const std::string token_file = "/.aws/sso/cache/" + auth::sha1_hex(kSignIn.start_url) + ".json";
  ASSERT_EQ(sso_token_path(*session, kSignIn), home.dir.string() + token_file);
  for (std::string content : {std::string("not json"), std::string(R"({"expiresAt":"2030-01-01T00:00:00Z"})"),
                              std::string(R"({"accessToken":"","expiresAt":"2030-01-01T00:00:00Z"})"),
                              std::string(R"({"accessToken":"t","expiresAt":"garbage"})"),
                              // lapsed a second ago, and nothing to refresh it with
                              std::string(R"({"accessToken":"t","expiresAt":"2023-11-14T22:13:19Z"})")}) {
    home.write(token_file.substr(1), content);
    Result<AwsCredentials> got = sso_role_credentials(*session, kSignIn, kNow);
    ASSERT_FALSE(got) << content;
    EXPECT_EQ(got.error().message(), kNoSignIn) << content;
  }
}

TEST(SsoSignIn, TheSessionsAwsFolderHoldsTheSignInFilesNotTheHomeFolder) {
  Home home;
  env::EnvironmentSource::Map map;
  map.emplace("HOME", Text::from_lossy(home.path("home")));
  AwsSessionSettings settings;
  settings.environment = env::EnvironmentSource::from_map(std::move(map));
  settings.config_text = "";
  settings.credentials_text = "";
  settings.directory = home.path("folder");
  auto session = new_aws_session(std::move(settings), [](const AwsSession&, env::Instant) {
    return Result<std::optional<AwsCredentials>>(std::optional<AwsCredentials>());
  });
  EXPECT_EQ(sso_token_path(*session, kSignIn),
            home.path("folder") + "/sso/cache/" + auth::sha1_hex(kSignIn.start_url) + ".json");
  // A role set filed under the home folder's .aws is not this session's.
  write_cached_credentials(home.path("home/.aws/cli/cache"), sso_role_cache_key(kSignIn),
                           lapsing_at(kNow.seconds + 3600));
  Result<AwsCredentials> elsewhere = sso_role_credentials(*session, kSignIn, kNow);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().message(), kNoSignIn);
  write_cached_credentials(home.path("folder/cli/cache"), sso_role_cache_key(kSignIn), lapsing_at(kNow.seconds + 3600));
  Result<AwsCredentials> filed = sso_role_credentials(*session, kSignIn, kNow);
  ASSERT_TRUE(filed) << filed.error().message();
  EXPECT_EQ(filed->access_key_id, "AKIDCACHED");
}

TEST(SsoSignIn, AForcedRefreshSkipsTheCachedRoleSet) {
  Home home;
  auto session = session_with_home(home.dir.string());
  write_cached_credentials(home.path(".aws/cli/cache"), sso_role_cache_key(kSignIn), lapsing_at(kNow.seconds + 3600));
  Result<AwsCredentials> cached = sso_role_credentials(*session, kSignIn, kNow);
  ASSERT_TRUE(cached) << cached.error().message();
  EXPECT_EQ(cached->access_key_id, "AKIDCACHED");

  // The store refused the cached set: the next attempt must not hand it out
  // again but sign in afresh (here: there is no sign-in to use).
  session->lease().lease_forget();
  Result<AwsCredentials> forced = sso_role_credentials(*session, kSignIn, kNow);
  ASSERT_FALSE(forced);
  EXPECT_EQ(forced.error().message(), kNoSignIn);
}

}  // namespace
}  // namespace kestrum::aws
