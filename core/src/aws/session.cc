#include "kestrum/aws/session.h"

#include "kestrum/aws/ca_bundle.h"
#include "kestrum/aws/files.h"
#include "kestrum/http/agent.h"
#include "kestrum/string/fold.h"
#include "kestrum/string/trim.h"

namespace kestrum::aws {

AwsSession::AwsSession(AwsSessionSettings settings, CredentialChain chain)
    : settings_(std::move(settings)), chain_(std::move(chain)) {
  lease_ = std::make_unique<AwsLease>(kAwsLeaseLabel, kAwsLeaseTimings,
                                      [this](env::Instant now) { return chain_(*this, now); });
}

std::shared_ptr<AwsSession> new_aws_session(AwsSessionSettings settings, CredentialChain chain) {
  return std::make_shared<AwsSession>(std::move(settings), std::move(chain));
}

std::shared_ptr<AwsSession> with_unsigned(const AwsSession& session, bool unsigned_requests) {
  AwsSessionSettings settings = session.settings_;
  settings.unsigned_requests = unsigned_requests;
  if (unsigned_requests) settings.credentials.reset();
  return new_aws_session(std::move(settings), session.chain_);
}

std::shared_ptr<AwsSession> with_credentials(const AwsSession& session, AwsCredentials credentials) {
  AwsSessionSettings settings = session.settings_;
  settings.credentials = std::move(credentials);
  settings.unsigned_requests = false;
  return new_aws_session(std::move(settings), session.chain_);
}

std::shared_ptr<http::HttpAgent> AwsSession::identity_agent() const {
  std::call_once(identity_agent_once_, [this] {
    http::AgentSettings settings;
    settings.request_timeout_ms = 30000;
    settings.ca_bundle_path = identity_ca_bundle(*this);
    identity_agent_ = http::build_http_agent(std::move(settings));
  });
  return identity_agent_;
}

std::optional<std::string> AwsSession::env_text(std::string_view name) const {
  if (!settings_.consult_environment) return std::nullopt;
  std::optional<Text> value = env::lookup_setting(settings_.environment, name);
  if (!value) return std::nullopt;
  return std::string(value->view());
}

std::optional<std::string> AwsSession::home_dir() const {
  if (auto home = env_text("HOME")) return home;
  return env_text("USERPROFILE");
}

std::optional<std::string> AwsSession::aws_dir() const {
  if (settings_.directory) return settings_.directory;
  if (auto home = home_dir()) return expand_home("~/.aws", home);
  return std::nullopt;
}

std::string AwsSession::profile_name() const {
  if (settings_.profile) return *settings_.profile;
  if (auto p = env_text("AWS_DEFAULT_PROFILE")) return *p;
  if (auto p = env_text("AWS_PROFILE")) return *p;
  return "default";
}

bool AwsSession::profile_name_asked() const {
  return settings_.profile || env_text("AWS_DEFAULT_PROFILE") || env_text("AWS_PROFILE");
}

namespace {

std::string joined(const std::string& folder, std::string_view name) {
  std::string out = folder;
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace

std::optional<std::string> AwsSession::config_file_path() const {
  if (settings_.config_file) return settings_.config_file;
  if (auto p = env_text("AWS_CONFIG_FILE")) return expand_home(*p, home_dir());
  if (auto folder = aws_dir()) return joined(*folder, "config");
  return std::nullopt;
}

std::optional<std::string> AwsSession::credentials_file_path() const {
  if (settings_.credentials_file) return settings_.credentials_file;
  if (auto p = env_text("AWS_SHARED_CREDENTIALS_FILE")) return expand_home(*p, home_dir());
  if (auto folder = aws_dir()) return joined(*folder, "credentials");
  return std::nullopt;
}

std::optional<std::string> AwsSession::ca_bundle_path() const {
  if (settings_.ca_bundle) return settings_.ca_bundle;
  std::optional<std::string> path = env_text("AWS_CA_BUNDLE");
  if (!path)
    if (auto profile = current_profile()) path = profile_get(*profile, "ca_bundle");
  if (!path) return std::nullopt;
  return expand_home(*path, home_dir());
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

namespace {

std::optional<std::string> normalize_endpoint(std::string_view text) {
  std::string out(string::trim_unicode_white_space(text));
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (out.empty()) return std::nullopt;
  return out;
}

std::string normalize_service_id(std::string_view id) {
  std::string out = string::ascii_lowercase(string::trim_unicode_white_space(id));
  for (char& c : out)
    if (c == '-' || c == ' ') c = '_';
  return out;
}

}  // namespace

std::optional<std::string> AwsSession::configured_endpoint_url(std::string_view service) const {
  std::string id = normalize_service_id(service);
  if (settings_.endpoint_url) return settings_.endpoint_url;
  std::optional<AwsProfile> profile = current_profile();
  bool ignored = false;
  if (auto v = env_text("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS")) ignored = env::is_truthy_setting(*v);
  else if (profile)
    if (auto v2 = profile_get(*profile, "ignore_configured_endpoint_urls")) ignored = env::is_truthy_setting(*v2);
  if (ignored) return std::nullopt;
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  if (auto v = env_text("AWS_ENDPOINT_URL_" + upper)) return normalize_endpoint(*v);
  if (auto v = env_text("AWS_ENDPOINT_URL")) return normalize_endpoint(*v);
  if (!profile) return std::nullopt;
  if (profile->services) {
    if (auto v = nested_get(profile->services->second, id, "endpoint_url")) return normalize_endpoint(*v);
  }
  if (auto v = profile_get(*profile, "endpoint_url")) return normalize_endpoint(*v);
  return std::nullopt;
}

std::optional<uint32_t> AwsSession::configured_max_attempts() const {
  std::optional<std::string> text = env_text("AWS_MAX_ATTEMPTS");
  if (!text)
    if (auto profile = current_profile()) text = profile_get(*profile, "max_attempts");
  if (!text) return std::nullopt;
  std::string_view digits = string::trim_unicode_white_space(*text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v == 0 || v > UINT32_MAX) return std::nullopt;  // 0 says nothing: the client's default stands
  return static_cast<uint32_t>(v);
}

std::optional<bool> AwsSession::bool_setting(std::string_view variable, std::string_view profile_key) const {
  if (auto v = env_text(variable)) return env::is_truthy_setting(*v);
  if (auto profile = current_profile())
    if (auto v = profile_get(*profile, profile_key)) return env::is_truthy_setting(*v);
  return std::nullopt;
}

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
