#include <gtest/gtest.h>

#include <string>

#include "kestrum/aws/ca_bundle.h"
#include "kestrum/aws/session.h"
#include "scratch_folder.h"

namespace kestrum::aws {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

std::shared_ptr<AwsSession> session_of(const Env& values, AwsSessionSettings settings = {}) {
  env::EnvironmentSource::Map map;
  for (const auto& [name, value] : values) map.emplace(name, Text::from_lossy(value));
  settings.environment = env::EnvironmentSource::from_map(std::move(map));
  return new_aws_session(std::move(settings), [](const AwsSession&, env::Instant) {
    return Result<std::optional<AwsCredentials>>(std::optional<AwsCredentials>());
  });
}

TEST(AwsSessionFiles, FindsTheFoldersAndFiles) {
  struct Case {
    Env environment;
    std::optional<std::string> directory, config_file;
    std::optional<std::string> home, aws_dir, config, credentials;
  };
  const Case cases[] = {
      {{{"HOME", "/h"}}, std::nullopt, std::nullopt, "/h", "/h/.aws", "/h/.aws/config", "/h/.aws/credentials"},
      {{{"USERPROFILE", "/u"}}, std::nullopt, std::nullopt, "/u", "/u/.aws", "/u/.aws/config", "/u/.aws/credentials"},
      {{{"HOME", "/h"}, {"USERPROFILE", "/u"}}, std::nullopt, std::nullopt, "/h", "/h/.aws", "/h/.aws/config",
       "/h/.aws/credentials"},
      {{{"HOME", "/h"}}, "/d", std::nullopt, "/h", "/d", "/d/config", "/d/credentials"},
      {{}, "/d/", std::nullopt, std::nullopt, "/d/", "/d/config", "/d/credentials"},
      {{}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      // An explicit path is used as given; the variables expand ~.
      {{{"HOME", "/h"}}, std::nullopt, "~/cfg", "/h", "/h/.aws", "~/cfg", "/h/.aws/credentials"},
      {{{"HOME", "/h"}, {"AWS_CONFIG_FILE", "~/cfg"}, {"AWS_SHARED_CREDENTIALS_FILE", "~/c"}}, std::nullopt, std::nullopt,
       "/h", "/h/.aws", "/h/cfg", "/h/c"},
      {{{"AWS_CONFIG_FILE", "~/cfg"}}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "~/cfg", std::nullopt},
  };
  for (const Case& c : cases) {
    AwsSessionSettings settings;
    settings.directory = c.directory;
    settings.config_file = c.config_file;
    auto session = session_of(c.environment, std::move(settings));
    std::string label = c.directory.value_or("-") + " " + c.config_file.value_or("-");
    EXPECT_EQ(session->home_dir(), c.home) << label;
    EXPECT_EQ(session->aws_dir(), c.aws_dir) << label;
    EXPECT_EQ(session->config_file_path(), c.config) << label;
    EXPECT_EQ(session->credentials_file_path(), c.credentials) << label;
  }
  AwsSessionSettings quiet;
  quiet.consult_environment = false;
  EXPECT_EQ(session_of({{"HOME", "/h"}}, quiet)->aws_dir(), std::nullopt);
}

constexpr std::string_view kCertificate =
    "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUZm9vYmFy\n-----END CERTIFICATE-----\n";

TEST(AwsSessionFiles, ChecksTheCertificateBundle) {
  testing_support::ScratchFolder scratch;
  std::string good = scratch.write("roots.pem", "# roots\n" + std::string(kCertificate));
  std::string keys = scratch.write("keys.pem", "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIA==\n-----END PRIVATE KEY-----\n");
  std::string broken = scratch.write("broken.pem", "-----BEGIN CERTIFICATE-----\n%%%\n-----END CERTIFICATE-----\n");
  std::string missing = scratch.path("missing.pem");
  struct Case {
    Env environment;
    std::optional<std::string> explicit_path, profile_key;
    std::optional<std::string> path;  // the path found
    std::string failure;              // the load's message, empty when it loads
  };
  const Case cases[] = {
      {{}, std::nullopt, std::nullopt, std::nullopt, ""},
      {{}, good, std::nullopt, good, ""},
      {{{"AWS_CA_BUNDLE", good}}, std::nullopt, "/elsewhere", good, ""},
      {{{"HOME", scratch.dir.string()}}, std::nullopt, "~/roots.pem", good, ""},
      {{{"HOME", scratch.dir.string()}, {"AWS_CA_BUNDLE", "~/roots.pem"}}, std::nullopt, std::nullopt, good, ""},
      {{{"HOME", "/h"}}, "~/roots.pem", std::nullopt, "~/roots.pem",
       "could not read the certificate bundle ~/roots.pem: No such file or directory"},
      {{}, missing, std::nullopt, missing, "could not read the certificate bundle " + missing + ": No such file or directory"},
      {{}, keys, std::nullopt, keys, "the certificate bundle " + keys + " holds no certificate"},
      {{}, broken, std::nullopt, broken, "the certificate bundle " + broken + " holds no certificate"},
  };
  for (const Case& c : cases) {
    AwsSessionSettings settings;
    settings.ca_bundle = c.explicit_path;
    settings.config_text = c.profile_key ? "[default]\nca_bundle = " + *c.profile_key + "\n" : "";
    settings.credentials_text = "";
    auto session = session_of(c.environment, std::move(settings));
    EXPECT_EQ(session->ca_bundle_path(), c.path);
    auto loaded = load_ca_bundle(*session);
    if (c.failure.empty()) {
      ASSERT_TRUE(loaded) << loaded.error().message();
      EXPECT_EQ(*loaded, c.path);
      EXPECT_EQ(identity_ca_bundle(*session), c.path);
    } else {
      ASSERT_FALSE(loaded) << c.failure;
      EXPECT_EQ(loaded.error().message(), "codec I/O error: " + c.failure);
      // The identity services keep the platform's roots.
      EXPECT_EQ(identity_ca_bundle(*session), std::nullopt);
    }
  }
}

}  // namespace
}  // namespace kestrum::aws
