#include "kestrum/aws/session.h"

#include "kestrum/aws/files.h"

namespace kestrum::aws {

AwsSession::AwsSession(AwsSessionSettings settings, CredentialChain chain) : settings_(std::move(settings)) {
  lease_ = std::make_unique<AwsLease>(kAwsLeaseLabel, kAwsLeaseTimings,
                                      [this, chain = std::move(chain)](env::Instant now) { return chain(*this, now); });
}

std::shared_ptr<AwsSession> new_aws_session(AwsSessionSettings settings, CredentialChain chain) {
  return std::make_shared<AwsSession>(std::move(settings), std::move(chain));
}

std::optional<std::string> AwsSession::env_text(std::string_view name) const {
  if (!settings_.consult_environment) return std::nullopt;
  std::optional<Text> value = env::lookup_setting(settings_.environment, name);
  if (!value) return std::nullopt;
  return std::string(value->view());
}

std::optional<std::string> AwsSession::home_dir() const { return env_text("HOME"); }

std::string AwsSession::profile_name() const {
  if (settings_.profile) return *settings_.profile;
  if (auto p = env_text("AWS_DEFAULT_PROFILE")) return *p;
  if (auto p = env_text("AWS_PROFILE")) return *p;
  return "default";
}

bool AwsSession::profile_name_asked() const {
  return settings_.profile || env_text("AWS_DEFAULT_PROFILE") || env_text("AWS_PROFILE");
}

std::optional<std::string> AwsSession::config_file_path() const {
  if (settings_.config_file) return expand_home(*settings_.config_file, home_dir());
  if (auto p = env_text("AWS_CONFIG_FILE")) return expand_home(*p, home_dir());
  if (auto home = home_dir()) return *home + "/.aws/config";
  return std::nullopt;
}

std::optional<std::string> AwsSession::credentials_file_path() const {
  if (settings_.credentials_file) return expand_home(*settings_.credentials_file, home_dir());
  if (auto p = env_text("AWS_SHARED_CREDENTIALS_FILE")) return expand_home(*p, home_dir());
  if (auto home = home_dir()) return *home + "/.aws/credentials";
  return std::nullopt;
}

const AwsProfileSet& AwsSession::profiles() const {
  std::call_once(profiles_once_, [this] {
    std::optional<std::string> config = settings_.config_text;
    std::optional<std::string> credentials = settings_.credentials_text;
    bool files = settings_.consult_environment || settings_.config_file || settings_.credentials_file;
    if (!config && files) {
      if (auto path = config_file_path()) config = read_whole_file(*path);
    }
    if (!credentials && files) {
      if (auto path = credentials_file_path()) credentials = read_whole_file(*path);
    }
    profiles_ = build_aws_profiles(config, credentials);
  });
  return profiles_;
}

std::optional<AwsProfile> AwsSession::current_profile() const { return lookup_aws_profile(profiles(), profile_name()); }

std::optional<std::string> AwsSession::region() const {
  if (settings_.region) return settings_.region;
  if (auto r = env_text("AWS_REGION")) return r;
  if (auto r = env_text("AWS_DEFAULT_REGION")) return r;
  if (auto profile = current_profile()) {
    if (auto r = profile_get(*profile, "region"); r && !r->empty()) return r;
  }
  return std::nullopt;
}

}  // namespace kestrum::aws
