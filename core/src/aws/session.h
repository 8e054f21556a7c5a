#pragma once
// The AWS session of an object-store client: its explicit settings, the
// environment it may consult, the shared config and credentials files, and
// the lease that holds its credential set. The lease's obtain operation is
// the credential chain, handed in by the client that builds the session.
//
// Thread-safety: the settings never change once the session is built; the
// profile files are loaded once under a once-flag; the lease has its own lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kestrum/auth/device_prompt.h"
#include "kestrum/aws/credentials.h"
#include "kestrum/aws/lease.h"
#include "kestrum/aws/profile.h"
#include "kestrum/env/setting.h"
#include "kestrum/error/error.h"

namespace kestrum::s3 {
enum class CredentialSource : uint8_t;
}
namespace kestrum::http {
class HttpAgent;
}

namespace kestrum::aws {

// A role to assume through STS.
struct RoleSettings {
  std::string role_arn;
  std::optional<std::string> session_name, external_id, sts_region, sts_endpoint, source_profile,
      web_identity_token_file, mfa_serial;
  std::optional<int64_t> duration_seconds;
  // Where the keys that assume the role come from when no source profile
  // is named.
  std::optional<s3::CredentialSource> credential_source;
};

struct AwsSessionSettings {
  env::EnvironmentSource environment = env::EnvironmentSource::process();
  std::optional<std::string> profile, region;
  std::optional<AwsCredentials> credentials;
  std::optional<RoleSettings> role;
  std::optional<SsoSettings> sign_in;
  std::optional<std::string> credential_process;
  std::optional<std::string> endpoint_url;
  std::optional<std::string> config_file, credentials_file;
  // The folder of the two files and of the role credential cache; else the
  // home folder's ".aws".
  std::optional<std::string> directory;
  // The files' content given directly: when present no file is read.
  std::optional<std::string> config_text, credentials_text;
  std::optional<std::string> ca_bundle;
  std::optional<std::string> ec2_metadata_endpoint;
  bool ec2_metadata_disabled = false;
  // STS endpoint switches given explicitly; unset ones come from the
  // environment or the profile.
  std::optional<bool> use_fips_endpoint, use_dualstack_endpoint, sts_regional_endpoints;
  bool unsigned_requests = false;
  bool consult_environment = true;
  // Asked for the code of an MFA device a role demands; none gives no code.
  std::function<std::optional<std::string>(std::string_view device)> mfa_prompt;
  // Shows an IAM Identity Center device sign-in; none: no sign-in is started
  // and a missing or lapsed sign-in token is an error.
  auth::DeviceSignInPrompt sso_login;
};

class AwsSession;
// The chain that obtains a credential set for a session: a set, none (the
// requests go unsigned), or an error.
using CredentialChain = std::function<Result<std::optional<AwsCredentials>>(const AwsSession&, env::Instant)>;

class AwsSession {
 public:
  AwsSession(AwsSessionSettings settings, CredentialChain chain);
  AwsSession(const AwsSession&) = delete;
  AwsSession& operator=(const AwsSession&) = delete;

  const AwsSessionSettings& settings() const noexcept { return settings_; }
  AwsLease& lease() const noexcept { return *lease_; }

  // An environment variable, trimmed; none when unset or empty, or when the
  // session does not consult the environment.
  std::optional<std::string> env_text(std::string_view name) const;
  // The home folder (HOME, else USERPROFILE), when the session consults
  // the environment.
  std::optional<std::string> home_dir() const;
  // The AWS folder: the explicit directory, else the home folder's ".aws".
  std::optional<std::string> aws_dir() const;
  // The profile name: explicit, AWS_DEFAULT_PROFILE, AWS_PROFILE, "default".
  std::string profile_name() const;
  // Whether the profile name was asked for (explicit or from the environment).
  bool profile_name_asked() const;
  // Where the two files are: explicit (unchanged), then AWS_CONFIG_FILE /
  // AWS_SHARED_CREDENTIALS_FILE (~ expanded), then in the AWS folder; none
  // when unknown.
  std::optional<std::string> config_file_path() const;
  std::optional<std::string> credentials_file_path() const;
  // The profiles of both files, loaded on first use (missing files are empty).
  const AwsProfileSet& profiles() const;
  std::optional<AwsProfile> current_profile() const;
  // The region: explicit, AWS_REGION, AWS_DEFAULT_REGION, the profile's.
  std::optional<std::string> region() const;
  // The endpoint URL configured for a service ("s3", "sts"): the explicit
  // one, AWS_ENDPOINT_URL_<ID>, AWS_ENDPOINT_URL, the profile's services
  // section, the profile's endpoint_url; none when configured URLs are
  // ignored (AWS_IGNORE_CONFIGURED_ENDPOINT_URLS).
  std::optional<std::string> configured_endpoint_url(std::string_view service) const;
  // AWS_MAX_ATTEMPTS when set (alone), else the profile's max_attempts; a
  // text that does not read as a count of 1 or more is none.
  std::optional<uint32_t> configured_max_attempts() const;
  // A switch: the variable when set, else the profile key.
  std::optional<bool> bool_setting(std::string_view variable, std::string_view profile_key) const;
  // The trusted-roots bundle: the explicit path unchanged, else AWS_CA_BUNDLE,
  // else the profile's ca_bundle (these two with ~ expanded).
  std::optional<std::string> ca_bundle_path() const;
  // The HTTP agent of the IAM Identity Center sign-in (the OIDC service and
  // the portal): built on first use with the session's trusted roots and a
  // 30-second request timeout, then shared by every sign-in of the session,
  // so its connections are reused.
  std::shared_ptr<http::HttpAgent> identity_agent() const;

 private:
  friend std::shared_ptr<AwsSession> with_unsigned(const AwsSession& session, bool unsigned_requests);
  friend std::shared_ptr<AwsSession> with_credentials(const AwsSession& session, AwsCredentials credentials);

  AwsSessionSettings settings_;
  CredentialChain chain_;
  std::unique_ptr<AwsLease> lease_;
  mutable std::once_flag profiles_once_;
  mutable AwsProfileSet profiles_;
  mutable std::once_flag identity_agent_once_;
  mutable std::shared_ptr<http::HttpAgent> identity_agent_;
};

// A new shared session with an empty lease.
std::shared_ptr<AwsSession> new_aws_session(AwsSessionSettings settings, CredentialChain chain);

// A new session with the settings and chain of `session`, its requests
// unsigned or not; unsigned also drops the explicit credentials. The new
// session starts with an empty lease and no profiles loaded.
std::shared_ptr<AwsSession> with_unsigned(const AwsSession& session, bool unsigned_requests);
// A new session with the settings and chain of `session`, these explicit
// credentials, and signed requests; empty lease, no profiles loaded.
std::shared_ptr<AwsSession> with_credentials(const AwsSession& session, AwsCredentials credentials);

}  // namespace kestrum::aws
