/*
 * Finds the AWS credentials a session signs with, by trying sources in a fixed order and assuming
 * roles through STS where one is named. obtain_aws_credentials runs resolve_credential_chain and,
 * when nothing is found, turns the collected CredentialAttempts into one error. A profile's role
 * goes through assume_profile_role and role_source_credentials, which call each other along
 * source_profile links, then through assume_role with its file cache to call_sts. Sources that may
 * be absent return an empty optional for "not configured" and an error for "configured but
 * failed", and the chain records the two apart. The instant `now` comes from the caller and is
 * handed down, so one resolution works with one time.
 */
#include "kestrum/objstore/chain.h"

#include <arpa/inet.h>

#include <chrono>
#include <fmt/format.h>
#include <fstream>
#include <sstream>
#include <thread>

#include "kestrum/error/mask.h"
#include "kestrum/error/try.h"
#include "kestrum/auth/canonical.h"
#include "kestrum/auth/sigv4.h"
#include "kestrum/aws/document.h"
#include "kestrum/aws/ca_bundle.h"
#include "kestrum/aws/files.h"
#include "kestrum/aws/env_credentials.h"
#include "kestrum/aws/process.h"
#include "kestrum/aws/profile.h"
#include "kestrum/aws/role_cache.h"
#include "kestrum/aws/sso.h"
#include "kestrum/error/quoted.h"
#include "kestrum/objstore/errors.h"
#include "kestrum/s3/properties.h"
#include "kestrum/string/digits.h"
#include "kestrum/string/fold.h"
#include "kestrum/string/trim.h"
#include "kestrum/xml/element.h"

namespace kestrum::objstore {

namespace {

// The error kind for credentials that cannot be had for any reason other than an unreachable STS
// or a malformed setting, which have their own kinds below.
Error denied(std::string message) {
  return Error::io(IoError::custom(IoKind::PermissionDenied, Text::from_lossy(message)));
}

Error unreachable(std::string message) {
  return Error::io(IoError::custom(IoKind::ConnectionAborted, Text::from_lossy(message)));
}

std::optional<std::string> read_file_text(const std::string& path, std::string& error) {
  std::optional<std::string> text = aws::read_whole_file(path);
  // errno has to be read right here, before another library call can change it.
  if (!text) error = std::strerror(errno);
  return text;
}

// The agent of identity services: its own timeouts, the session's CA bundle.
std::shared_ptr<http::HttpAgent> identity_agent(const aws::AwsSession& session, int64_t timeout_ms) {
  http::AgentSettings settings;
  settings.connect_timeout_ms = timeout_ms;
  // The whole request gets at least one second even when connecting is given less: a metadata
  // timeout of 250 ms limits connecting to 250 ms and the request to 1000 ms.
  settings.request_timeout_ms = std::max<int64_t>(1000, timeout_ms);
  settings.ca_bundle_path = aws::identity_ca_bundle(session);
  return http::build_http_agent(std::move(settings));
}

// Regions that use the global STS endpoint in legacy mode; any region not listed gets its regional
// endpoint even then. Used by choose_sts_endpoint.
constexpr std::string_view kLegacyStsRegions[] = {
    "ap-northeast-1", "ap-south-1", "ap-southeast-1", "ap-southeast-2", "ca-central-1", "eu-central-1", "eu-north-1",
    "eu-west-1",      "eu-west-2",  "eu-west-3",      "sa-east-1",      "us-east-1",    "us-east-2",    "us-west-1",
    "us-west-2"};

// The endpoint of a role's STS call: its own endpoint when it names one,
// else the session's choice for the role's region.
StsEndpoint role_sts_endpoint(const aws::AwsSession& session, const aws::RoleSettings& role) {
  // The region is needed even when the role names its own endpoint, because the request is signed
  // for it. The order is the role's region, the session's, then us-east-1.
  std::string region = role.sts_region.value_or(session.region().value_or("us-east-1"));
  if (role.sts_endpoint) return {*role.sts_endpoint, region};
  return choose_sts_endpoint(session, region);
}

Result<std::pair<std::string, std::string>> split_sts_endpoint(std::string_view text) {
  std::string scheme = "https";
  std::string_view rest = text;
  if (size_t sep = text.find("://"); sep != std::string_view::npos) {
    scheme = std::string(text.substr(0, sep));
    rest = text.substr(sep + 3);
  }
  std::string_view host = rest.substr(0, rest.find('/'));
  if (host.empty())
    return Error::io(IoError::custom(IoKind::InvalidInput,
                                     Text::from_lossy(fmt::format("expected an STS endpoint naming a host, got {}", text))));
  return std::pair{scheme, std::string(host)};
}

// STS actions are posted as forms, so a web identity token never travels in
// a URL that proxies and servers log.
constexpr std::string_view kFormType = "application/x-www-form-urlencoded; charset=utf-8";

// Posts one STS form and reads the credentials from the XML answer. `action` also names the
// expected elements: AssumeRole leads to AssumeRoleResponse, then AssumeRoleResult, then
// Credentials. The same headers go out on each attempt, so a signed request keeps its signature
// and time through the retries.
Result<aws::AwsCredentials> call_sts(http::HttpAgent& agent, const std::string& url, const http::HeaderList& headers,
                                     const std::string& form, std::string_view action, std::string_view endpoint_text,
                                     std::string_view role_arn, env::Instant now) {
  http::HeaderList sent{{"Accept", "application/xml"}};
  for (const auto& h : headers) sent.push_back(h);
  std::optional<http::HttpAnswer> last;
  std::string transport;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    auto answer = agent.send(http::HttpExchange{"POST", url, sent, form}, 262144);
    if (!answer) {
      transport = answer.error().text;
      // Drops an earlier answer so that the outcome is that of the latest attempt: a 503 followed
      // by two failed connections is reported as unreachable, not as a 503.
      last.reset();
    } else {
      last = std::move(*answer);
      // Answers below 500 are final, except 429, which asks for a later try. After the third
      // attempt a 5xx or 429 answer stays in `last` and is reported as a remote error below.
      if (last->status < 500 && last->status != 429) break;
    }
    if (attempt < 3) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (!last) return unreachable(fmt::format("could not reach STS at {}: {}", endpoint_text, transport));
  if (last->status >= 300) {
    std::string code = fmt::format("{}Failed", action), message;
    if (auto root = xml::parse_xml(last->body)) {
      // The error element may sit inside ErrorResponse or be the root itself. With a body of
      // neither form the code stays the action name followed by "Failed", so the status is still
      // reported with something readable.
      const xml::XmlElement* error = root->name == "ErrorResponse" ? root->child("Error") : root->name == "Error" ? &*root : nullptr;
      if (error) {
        code = error->child_text("Code");
        message = error->child_text("Message");
      }
    }
    return remote_error("sts", Word::from_static(action), last->status, code, message, role_arn);
  }
  auto malformed = [&] {
    return remote_error("sts", Word::from_static(action), last->status, "MalformedAnswer",
                        "the answer carried no credential set", role_arn);
  };
  auto root = xml::parse_xml_root(last->body, fmt::format("{}Response", action));
  if (!root) return malformed();
  const xml::XmlElement* result = root->child(fmt::format("{}Result", action));
  const xml::XmlElement* creds = result ? result->child("Credentials") : nullptr;
  // Tests that the two key elements are present before reading them. A success status with a body
  // of another shape ends as MalformedAnswer and not as a half-filled credential set.
  if (!creds || !creds->child("AccessKeyId") || !creds->child("SecretAccessKey")) return malformed();
  aws::AwsCredentials out = aws::new_aws_credentials(std::string(creds->child_text("AccessKeyId")),
                                                     std::string(creds->child_text("SecretAccessKey")));
  if (std::string_view token = creds->child_text("SessionToken"); !token.empty()) out.session_token = std::string(token);
  out.expiration = aws::parse_instant_text(creds->child_text("Expiration"));
  // A missing or unreadable expiry is taken as one hour after `now`, so the credentials always
  // carry an end and can be renewed.
  if (!out.expiration) out.expiration = env::Instant{now.seconds + 3600, now.nanos};
  if (const xml::XmlElement* user = result->child("AssumedRoleUser")) {
    std::string_view arn = user->child_text("Arn");
    // The account is the fifth colon-separated field, so the loop steps past four colons. In
    // "arn:aws:sts::123456789012:assumed-role/r/s" the position goes 4, 8, 12, 13, and the next
    // colon at 25 ends the twelve digits. With fewer colons the position becomes npos and the
    // account stays unset.
    size_t pos = 0;
    for (int i = 0; i < 4 && pos != std::string_view::npos; ++i) {
      pos = arn.find(':', pos);
      if (pos != std::string_view::npos) ++pos;
    }
    if (pos != std::string_view::npos) {
      std::string_view account = arn.substr(pos, arn.find(':', pos) - pos);
      if (!account.empty()) out.account_id = std::string(account);
    }
  }
  return out;
}

// An empty session name counts as none. The generated name carries the seconds of `now`, held at 0
// for times before the epoch so that no second minus sign gets into it.
std::string session_name_of(const aws::RoleSettings& role, env::Instant now) {
  if (role.session_name && !role.session_name->empty()) return *role.session_name;
  return fmt::format("kestrum-session-{}", std::max<int64_t>(0, now.seconds));
}

// Decides which hosts may be asked over plain http for container credentials. The host must come
// without port and brackets. Beyond the listed names, just literal addresses are accepted, and no
// name is looked up.
bool is_loopback_or_agent(std::string_view host) {
  std::string lower = string::ascii_lowercase(host);
  if (lower == "localhost" || lower == "169.254.170.2" || lower == "169.254.170.23" || lower == "fd00:ec2::23")
    return true;
  in_addr v4;
  if (inet_pton(AF_INET, lower.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  if (inet_pton(AF_INET6, lower.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// The endpoint without the user information of its authority: a name and
// password written into the variable are never sent (as Basic
// authorization) to the endpoint; only the authorization token is.
std::string without_user_info(std::string_view url) {
  const std::size_t start = url.find("://");
  if (start == std::string_view::npos) return std::string(url);
  const std::size_t authority = start + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", authority), url.size());
  const std::size_t at = url.substr(authority, end - authority).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, authority)) + std::string(url.substr(authority + at + 1));
}

// An answer came but its body could not be read: cut short, or longer than
// the limit.
bool body_unreadable(const http::TransportFailure& f) {
  // The over-limit case is recognised by the start of the message text, so this test and the one
  // in container_credentials depend on that wording.
  return f.body_begun || (f.kind == http::TransportKind::Final && f.text.starts_with("answer body over"));
}

// The instance metadata service is switched off by the session, the
// environment or the profile.
bool instance_metadata_disabled(const aws::AwsSession& session) {
  // A session that does not consult the environment never asks the metadata service, whatever the
  // variable or the profile says. With nothing set, the service is in use.
  if (!session.settings().consult_environment || session.settings().ec2_metadata_disabled) return true;
  return session.bool_setting("AWS_EC2_METADATA_DISABLED", "ec2_metadata_disabled").value_or(false);
}

std::optional<aws::AwsCredentials> static_keys(const aws::AwsSession& session, const aws::AwsProfile& profile) {
  (void)session;
  return aws::static_keys_of_profile(profile);
}

// The credentials a role is assumed with.
Result<std::optional<aws::AwsCredentials>> role_source_credentials(const aws::AwsSession& session,
                                                                   const aws::RoleSettings& role,
                                                                   const aws::AwsProfile* referrer, env::Instant now,
                                                                   int depth);

// For a profile that is written wrongly, as opposed to one whose credentials were refused; the
// kind differs from the one in denied.
Error invalid_profile(const aws::AwsProfile& profile, std::string_view reason) {
  return Error::io(IoError::custom(IoKind::InvalidData, Text::from_lossy(fmt::format("the profile {} {}", profile.name, reason))));
}

// A profile value trimmed of white space; empty gives none.
std::optional<std::string> trimmed_value(const aws::AwsProfile& profile, std::string_view key) {
  std::optional<std::string> value = aws::profile_get(profile, key);
  if (!value) return std::nullopt;
  std::string trimmed(string::trim_unicode_white_space(*value));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// An optional "+" and decimal digits that fit in 64 bits.
std::optional<uint64_t> whole_seconds(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so `v` cannot wrap. With v = 1844674407370955161 a last digit of 5
    // gives exactly the 64-bit maximum and passes, while 6 lowers the bound to 1844674407370955160
    // and is refused.
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

// The bounds, in seconds, that a profile's duration_seconds is brought into: 15 minutes and 12
// hours.
constexpr int64_t kShortestRole = 900, kLongestRole = 43200;

// Depths 0 to 8 of a source_profile chain are followed; a deeper chain is
// taken for profiles that lead back to each other.
constexpr int kMaxRoleDepth = 8;

// Assumes the role of one profile, finding the credentials for it first. `depth` counts the
// source_profile links followed so far; role_source_credentials passes depth + 1 for the next
// profile, which is what ends a chain of profiles leading back to each other.
Result<aws::AwsCredentials> assume_profile_role(const aws::AwsSession& session, const aws::RoleSettings& role,
                                                const aws::AwsProfile& profile, env::Instant now, int depth) {
  if (depth > kMaxRoleDepth)
    return denied(fmt::format("the source_profile chain through {} is longer than {}, which is a cycle", profile.name,
                              kMaxRoleDepth));
  // A token file comes before the other sources, because that call needs no credentials of its
  // own; a source named beside it is not consulted.
  if (role.web_identity_token_file) return assume_role_with_web_identity(session, role, now);
  KS_ASSIGN_OR_RETURN(std::optional<aws::AwsCredentials> source, role_source_credentials(session, role, &profile, now, depth));
  if (!source) return denied(fmt::format("the profile {} names role_arn without a source", profile.name));
  return assume_role(session, role, *source, now);
}

// Looks up what a role is assumed with: another profile, or the place credential_source names.
// `referrer` is the profile holding the role, or null for a role set on the session. An empty
// answer means the role names neither, and the caller decides what to do then.
Result<std::optional<aws::AwsCredentials>> role_source_credentials(const aws::AwsSession& session,
                                                                   const aws::RoleSettings& role,
                                                                   const aws::AwsProfile* referrer, env::Instant now,
                                                                   int depth) {
  std::string label = referrer ? "the profile " + referrer->name : "the role " + role.role_arn;
  if (role.source_profile) {
    // This has to come before the general lookup: the profile has a role_arn, so following it as a
    // source would come back to the same role again and again until the depth limit. A profile
    // naming itself means its own static keys.
    if (referrer && *role.source_profile == referrer->name) {
      if (auto keys = aws::static_keys_of_profile(*referrer)) return std::optional(*keys);
      return denied(fmt::format("the profile {} names itself as source_profile and holds no keys", referrer->name));
    }
    std::optional<aws::AwsProfile> p = aws::lookup_aws_profile(session.profiles(), *role.source_profile);
    if (!p) return denied(fmt::format("{} names source_profile {}, which is in neither file", label, *role.source_profile));
    KS_ASSIGN_OR_RETURN(std::optional<aws::RoleSettings> own, role_settings_from_profile(*p));
    // A source profile that has a role of its own is resolved first, and its temporary credentials
    // then assume the outer role. With A naming B and B naming C, C's keys assume B's role and B's
    // credentials assume A's.
    if (own) {
      KS_ASSIGN_OR_RETURN(aws::AwsCredentials c, assume_profile_role(session, *own, *p, now, depth + 1));
      return std::optional(c);
    }
    // Sign-in comes before static keys, and static keys before the process. An error from a
    // configured role, sign-in or process is returned at once and does not lead on to the next
    // kind.
    KS_ASSIGN_OR_RETURN(std::optional<aws::SsoSettings> sso, aws::sso_settings_of_profile(*p));
    if (sso) {
      KS_ASSIGN_OR_RETURN(aws::AwsCredentials c, aws::sso_role_credentials(session, *sso, now));
      return std::optional(c);
    }
    if (auto keys = static_keys(session, *p)) return std::optional(*keys);
    if (auto process = aws::profile_get(*p, "credential_process")) {
      KS_ASSIGN_OR_RETURN(aws::AwsCredentials c, aws::run_credential_process(*process));
      return std::optional(c);
    }
    return denied(fmt::format("the profile {} holds no keys, role, sign-in or process", p->name));
  }
  if (role.credential_source) {
    // The three places below are outside the session's own settings, so a session told not to
    // consult the environment must refuse them.
    if (!session.settings().consult_environment)
      return denied(fmt::format("{} names credential_source, and the session consults no environment", label));
    switch (*role.credential_source) {
      case s3::CredentialSource::Environment: {
        // In these cases an empty answer is made an error: the role named this one source, so "not
        // configured" there leaves nothing to go on with, unlike in the general chain.
        KS_ASSIGN_OR_RETURN(std::optional<aws::AwsCredentials> c, aws::env_credentials(session.settings().environment));
        if (!c) return denied("credential_source Environment names no AWS_ACCESS_KEY_ID");
        return c;
      }
      case s3::CredentialSource::Ec2InstanceMetadata: {
        if (instance_metadata_disabled(session))
          return denied("credential_source Ec2InstanceMetadata, and the service is disabled");
        KS_ASSIGN_OR_RETURN(std::optional<aws::AwsCredentials> c, instance_metadata_credentials(session));
        if (!c) return denied("credential_source Ec2InstanceMetadata, and the service did not answer");
        return c;
      }
      case s3::CredentialSource::EcsContainer: {
        KS_ASSIGN_OR_RETURN(std::optional<aws::AwsCredentials> c, container_credentials(session));
        if (!c) return denied("credential_source EcsContainer, and no container endpoint is configured");
        return c;
      }
    }
  }
  // Reached when the role names no source. resolve_credential_chain then searches the remaining
  // chain for keys, while assume_profile_role refuses.
  return std::optional<aws::AwsCredentials>();
}

std::string file_location_text(const std::optional<std::string>& path) { return path ? *path : "no file"; }

}  // namespace

// Whether the regional STS endpoints are in force rather than the legacy
// global one.
bool sts_uses_regional_endpoints(const aws::AwsSession& session) {
  // The session's own setting wins, then the variable, then the profile key. Regional is the
  // default, and any text other than "legacy" also means regional.
  if (session.settings().sts_regional_endpoints) return *session.settings().sts_regional_endpoints;
  std::optional<std::string> text = session.env_text("AWS_STS_REGIONAL_ENDPOINTS");
  if (!text)
    if (auto profile = session.current_profile()) text = aws::profile_get(*profile, "sts_regional_endpoints");
  return !text || !string::equal_ignoring_ascii_case(*text, "legacy");
}

// Returns the URL together with the region to sign for, which are not always the same region. A
// configured endpoint URL is used as it stands and ignores the FIPS, dual-stack and legacy
// choices.
StsEndpoint choose_sts_endpoint(const aws::AwsSession& session, const std::string& region) {
  if (auto e = session.configured_endpoint_url("sts")) return {*e, region};
  const aws::AwsSessionSettings& s = session.settings();
  bool fips = s.use_fips_endpoint ? *s.use_fips_endpoint
                                  : session.bool_setting("AWS_USE_FIPS_ENDPOINT", "use_fips_endpoint").value_or(false);
  bool dual = s.use_dualstack_endpoint
                  ? *s.use_dualstack_endpoint
                  : session.bool_setting("AWS_USE_DUALSTACK_ENDPOINT", "use_dualstack_endpoint").value_or(false);
  bool regional = sts_uses_regional_endpoints(session);
  std::string_view service = fips ? "sts-fips" : "sts";
  if (!regional && !fips && !dual) {
    for (std::string_view legacy : kLegacyStsRegions)
      if (legacy == region) return {"https://sts.amazonaws.com", "us-east-1"};
  }
  std::string_view suffix = region.size() >= 3 && region.starts_with("cn-") ? "amazonaws.com.cn"
                            : dual                                          ? "api.aws"
                                                                            : "amazonaws.com";
  return {fmt::format("https://{}.{}.{}", service, region, suffix), region};
}

// Reads the role keys of a profile and checks that they make sense together. No role_arn gives an
// empty answer, so callers can go on to the profile's other kinds of credentials; a role_arn with
// bad or missing companions is an error.
Result<std::optional<aws::RoleSettings>> role_settings_from_profile(const aws::AwsProfile& profile) {
  std::optional<std::string> arn = aws::profile_get(profile, "role_arn");
  if (!arn) return std::optional<aws::RoleSettings>();
  aws::RoleSettings role;
  role.role_arn = *arn;
  role.session_name = trimmed_value(profile, "role_session_name");
  role.external_id = trimmed_value(profile, "external_id");
  role.mfa_serial = trimmed_value(profile, "mfa_serial");
  if (auto d = aws::profile_get(profile, "duration_seconds")) {
    std::optional<uint64_t> seconds = whole_seconds(*d);
    if (!seconds) return invalid_profile(profile, "expected a number of seconds in duration_seconds, got " + quoted(*d));
    // A number outside the bounds is brought to the nearer one rather than refused: 60 becomes 900
    // and 100000 becomes 43200. Clamping while still unsigned keeps a huge value from turning
    // negative in the cast.
    role.duration_seconds = static_cast<int64_t>(std::clamp<uint64_t>(*seconds, kShortestRole, kLongestRole));
  }
  role.web_identity_token_file = aws::profile_get(profile, "web_identity_token_file");
  role.source_profile = trimmed_value(profile, "source_profile");
  if (auto source = aws::profile_get(profile, "credential_source")) {
    Result<s3::CredentialSource> parsed = s3::parse_credential_source(*source);
    if (!parsed) return invalid_profile(profile, "credential_source: " + parsed.error().message());
    role.credential_source = *parsed;
  }
  if (role.source_profile && role.credential_source)
    return invalid_profile(profile, "names both source_profile and credential_source for its role, and a role has one source");
  // Because of this check a role read from a profile always has a source, so the "without a
  // source" refusal in assume_profile_role is not reached through such profiles.
  if (!role.web_identity_token_file && !role.source_profile && !role.credential_source)
    return invalid_profile(profile, "names role_arn without source_profile, credential_source or web_identity_token_file");
  return std::optional(std::move(role));
}

// Puts a file cache, kept under the session's AWS folder, in front of assume_role_uncached. The
// key is made from the role settings. Looking in the cache first also means that a role needing an
// MFA code does not prompt again while a cached answer is usable.
Result<aws::AwsCredentials> assume_role(const aws::AwsSession& session, const aws::RoleSettings& role,
                                        const aws::AwsCredentials& source, env::Instant now) {
  std::string key = aws::role_cache_key(role);
  std::optional<std::string> folder;
  if (auto aws_folder = session.aws_dir()) {
    while (aws_folder->size() > 1 && aws_folder->back() == '/') aws_folder->pop_back();
    folder = *aws_folder + "/cli/cache";
  }
  // A forced refresh skips the read but not the write below, so the new credentials replace the
  // cached ones.
  if (folder && !session.lease().forced_refresh())
    if (auto cached = aws::read_cached_credentials(*folder, key, now)) return *cached;
  KS_ASSIGN_OR_RETURN(aws::AwsCredentials assumed, assume_role_uncached(session, role, source, now));
  // Reached after a successful call only, so a failed attempt leaves the cached entry as it was.
  // Without an AWS folder nothing is stored.
  if (folder) aws::write_cached_credentials(*folder, key, assumed);
  return assumed;
}

// Asks for the MFA code, builds the form, signs it with the source credentials and posts it. The
// prompt comes before any network work, so a session without a prompt, or a user who gives no
// code, ends here without a request.
Result<aws::AwsCredentials> assume_role_uncached(const aws::AwsSession& session, const aws::RoleSettings& role,
                                                 const aws::AwsCredentials& source, env::Instant now) {
  std::optional<std::string> code;
  if (role.mfa_serial) {
    if (!session.settings().mfa_prompt)
      return denied(fmt::format("the role {} needs a code from the MFA device {}, and the session has no prompt to ask "
                                "for one: set Session::with_mfa_prompt",
                                role.role_arn, *role.mfa_serial));
    code = session.settings().mfa_prompt(*role.mfa_serial);
    if (!code)
      return denied(fmt::format("no code was given for the MFA device {}, which the role {} needs", *role.mfa_serial,
                                role.role_arn));
  }
  StsEndpoint endpoint = role_sts_endpoint(session, role);
  KS_ASSIGN_OR_RETURN(auto split, split_sts_endpoint(endpoint.url));
  http::HeaderList query{{"Action", "AssumeRole"},
                         {"Version", "2011-06-15"},
                         {"RoleArn", role.role_arn},
                         {"RoleSessionName", session_name_of(role, now)}};
  // A role without a duration of its own asks for one hour.
  query.emplace_back("DurationSeconds", std::to_string(role.duration_seconds.value_or(3600)));
  if (role.external_id) query.emplace_back("ExternalId", *role.external_id);
  if (role.mfa_serial && code) {
    query.emplace_back("SerialNumber", *role.mfa_serial);
    query.emplace_back("TokenCode", *code);
  }
  // The form text is built once and used both for the hash that is signed and as the body. Host,
  // path, content type and body must reach STS exactly as signed, or the signature does not match.
  std::string form = auth::canonical_query_string(query);
  auth::SigV4Signer signer(source.access_key_id, source.secret_access_key, endpoint.signing_region,
                           source.session_token, "sts");
  http::HeaderList headers{{"content-type", std::string(kFormType)}};
  // The signing call runs once, before the loop body, so it sees just the content type; the
  // headers it returns are then added to those sent.
  for (auto& h : auth::sign_request_sigv4(signer, "POST", split.second, "/", {}, headers,
                                          auth::hex_lower(auth::sha256(form)), now))
    headers.push_back(std::move(h));
  // The path "/" here is the one that was signed above.
  std::string url = fmt::format("{}://{}/", split.first, split.second);
  auto agent = identity_agent(session, 30000);
  return call_sts(*agent, url, headers, form, "AssumeRole", endpoint.url, role.role_arn, now);
}

// The token in the file stands in for credentials, so the request is not signed and needs no
// source. The file is read on each call, which picks up a token that has been replaced since, and
// the result does not go through the role cache.
Result<aws::AwsCredentials> assume_role_with_web_identity(const aws::AwsSession& session, const aws::RoleSettings& role,
                                                          env::Instant now) {
  if (!role.web_identity_token_file) return denied("the role names no web identity token file");
  std::string error;
  std::optional<std::string> token = read_file_text(*role.web_identity_token_file, error);
  if (token && !is_valid_utf8(*token)) {
    token.reset();
    error = "the file is not valid UTF-8";
  }
  if (!token)
    return denied(fmt::format("could not read the web identity token file {}: {}", *role.web_identity_token_file, error));
  StsEndpoint endpoint = role_sts_endpoint(session, role);
  KS_ASSIGN_OR_RETURN(auto split, split_sts_endpoint(endpoint.url));
  http::HeaderList query{{"Action", "AssumeRoleWithWebIdentity"},
                         {"Version", "2011-06-15"},
                         {"RoleArn", role.role_arn},
                         {"RoleSessionName", session_name_of(role, now)},
                         {"WebIdentityToken", std::string(string::trim_unicode_white_space(*token))}};
  query.emplace_back("DurationSeconds", std::to_string(role.duration_seconds.value_or(3600)));
  std::string url = fmt::format("{}://{}/", split.first, split.second);
  auto agent = identity_agent(session, 30000);
  return call_sts(*agent, url, {{"content-type", std::string(kFormType)}}, auth::canonical_query_string(query),
                  "AssumeRoleWithWebIdentity", endpoint.url, role.role_arn, now);
}

// Asks the container's credential endpoint named by the environment. The relative variable wins
// over the full one, and with neither set the answer is empty. Once an endpoint is named, any
// failure is an error, so the chain reports it instead of listing the source as unconfigured.
Result<std::optional<aws::AwsCredentials>> container_credentials(const aws::AwsSession& session) {
  std::string url;
  if (auto relative = session.env_text("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
    // The path is appended straight to the agent's address, so without the leading slash its text
    // would run on into the host.
    if (!relative->starts_with('/'))
      return denied(fmt::format("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI {} is not a path on the container agent", *relative));
    url = "http://169.254.170.2" + *relative;
  } else if (auto full = session.env_text("AWS_CONTAINER_CREDENTIALS_FULL_URI")) {
    auto refuse = [&] {
      return denied(fmt::format("AWS_CONTAINER_CREDENTIALS_FULL_URI {} is neither https nor on a loopback or "
                                "container-agent address, so nothing here presents a token to it",
                                mask_location_text(*full)));
    };
    size_t sep = full->find("://");
    if (sep == std::string::npos) return refuse();
    std::string scheme = string::ascii_lowercase(full->substr(0, sep));
    // Over plain http the authorization token would travel readable, so the host must be local to
    // the machine or the container agent; https is accepted for any host.
    if (scheme == "http") {
      std::string_view rest = std::string_view(*full).substr(sep + 3);
      rest = rest.substr(0, rest.find_first_of("/?#"));
      if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
      std::string_view host;
      // Takes the host out of brackets or cuts off the port: "[::1]:80" gives "::1", and
      // "localhost:80" gives "localhost". An IPv6 address holds colons itself, so cutting at the
      // first colon would not do for it.
      if (rest.starts_with('[')) host = rest.substr(1, rest.find(']') - 1);
      else host = rest.substr(0, rest.find(':'));
      if (!is_loopback_or_agent(host)) return refuse();
    } else if (scheme != "https") {
      return refuse();
    }
    url = without_user_info(*full);
  } else {
    return std::optional<aws::AwsCredentials>();
  }
  std::optional<std::string> token;
  // The token file comes before the token variable. When the file is named but cannot be read, the
  // call fails and does not turn to the variable.
  if (auto file = session.env_text("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE")) {
    std::string error;
    token = read_file_text(*file, error);
    if (!token) return denied(fmt::format("could not read AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE {}: {}", *file, error));
  } else {
    token = session.env_text("AWS_CONTAINER_AUTHORIZATION_TOKEN");
  }
  http::HeaderList headers;
  if (token) {
    // Trimming first removes the line break that token files often end with, so the check that
    // follows refuses just a break inside the token.
    std::string trimmed(string::trim_unicode_white_space(*token));
    if (trimmed.find_first_of("\r\n") != std::string::npos)
      return denied("the container authorization token holds a line break, which no header may carry");
    headers.emplace_back("Authorization", trimmed);
  }
  auto agent = identity_agent(session, 2000);
  std::string remembered;
  // Up to three tries follow one another without a pause. No answer and a 5xx answer are tried
  // again; a body over the limit and any other status end the loop at once. `remembered` holds the
  // reason of the latest failed try and is set whenever the loop runs out.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    auto answer = agent->send(http::HttpExchange{"GET", url, headers, std::nullopt}, 65536);
    if (!answer) {
      if (answer.error().kind == http::TransportKind::Final && answer.error().text.starts_with("answer body over"))
        return denied("reading container credentials failed: " + answer.error().text);
      remembered = fmt::format("the container credential endpoint {} did not answer: {}", mask_location_text(url),
                               answer.error().text);
      continue;
    }
    if (answer->status >= 500) {
      remembered = fmt::format("the container credential endpoint answered {}", answer->status);
      continue;
    }
    if (answer->status == 200) {
      KS_ASSIGN_OR_RETURN(aws::AwsCredentials c, aws::read_credential_document(answer->body, "container credentials"));
      return std::optional(c);
    }
    return remote_error("ecs", "ContainerCredentials", answer->status, "CredentialsUnavailable",
                        fmt::format("the container credential endpoint answered {}", answer->status),
                        mask_location_text(url));
  }
  return denied(remembered);
}

// Reads the role credentials of an EC2 instance: first a session token, then the role name, then
// that role's credentials. A service that does not answer, or has no role to offer, gives an empty
// answer, since that is normal on a machine that is not such an instance; a 5xx answer or an
// unreadable body is an error.
Result<std::optional<aws::AwsCredentials>> instance_metadata_credentials(const aws::AwsSession& session) {
  // A setting from its variable when set, else from the profile key.
  std::optional<aws::AwsProfile> profile = session.current_profile();
  auto setting = [&](std::string_view variable, std::string_view key) -> std::optional<std::string> {
    if (auto v = session.env_text(variable)) return v;
    if (profile) return aws::profile_get(*profile, key);
    return std::nullopt;
  };
  constexpr std::string_view kIpv4 = "http://169.254.169.254", kIpv6 = "http://[fd00:ec2::254]";
  std::string endpoint;
  // The session's endpoint wins, then the endpoint setting, then the mode setting, then the IPv6
  // switch. An endpoint setting that is blank is passed over, so the mode is still looked at. Any
  // mode other than "ipv6" means IPv4.
  if (session.settings().ec2_metadata_endpoint) {
    endpoint = *session.settings().ec2_metadata_endpoint;
  } else if (auto e = setting("AWS_EC2_METADATA_SERVICE_ENDPOINT", "ec2_metadata_service_endpoint");
             e && !string::trim_unicode_white_space(*e).empty()) {
    endpoint = std::string(string::trim_unicode_white_space(*e));
  } else if (auto mode = setting("AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE", "ec2_metadata_service_endpoint_mode")) {
    endpoint = string::equal_ignoring_ascii_case(string::trim_unicode_white_space(*mode), "ipv6") ? kIpv6 : kIpv4;
  } else {
    endpoint = session.bool_setting("AWS_IMDS_USE_IPV6", "imds_use_ipv6").value_or(false) ? kIpv6 : kIpv4;
  }
  while (endpoint.ends_with('/')) endpoint.pop_back();
  // One attempt by default. A readable number is brought into 1 to 100, so 0 becomes 1 and 250
  // becomes 100; text that is no number, or a number above 32 bits, leaves the default.
  int attempts = 1;
  if (auto a = setting("AWS_METADATA_SERVICE_NUM_ATTEMPTS", "metadata_service_num_attempts"))
    if (auto n = string::read_decimal_u64(string::trim_unicode_white_space(*a)); n && *n <= UINT32_MAX)
      attempts = static_cast<int>(std::clamp<uint64_t>(*n, 1, 100));
  int64_t timeout_ms = 1000;
  if (auto t = setting("AWS_METADATA_SERVICE_TIMEOUT", "metadata_service_timeout")) {
    // Given in seconds, with fractions allowed: "2.5" becomes 2500 ms. Text that is no number
    // reads as 0, which fails the range test and leaves one second.
    double seconds = std::atof(t->c_str());
    if (seconds > 0 && seconds < 3600) timeout_ms = static_cast<int64_t>(seconds * 1000);
  }
  auto agent = identity_agent(session, timeout_ms);
  // Tells "nothing is there" from "something answered without giving a token". The first ends the
  // search below, and the second may go on without a token.
  bool any_answer = false;
  std::optional<std::string> token;
  for (int i = 0; i < attempts; ++i) {
    http::HeaderList h{{"x-aws-ec2-metadata-token-ttl-seconds", "21600"}};
    auto answer = agent->send(http::HttpExchange{"PUT", endpoint + "/latest/api/token", h, std::string_view()}, 10485760);
    if (!answer) {
      // An answer whose body cannot be read gives no token; the service is there.
      if (body_unreadable(answer.error())) {
        any_answer = true;
        break;
      }
      continue;
    }
    any_answer = true;
    if (answer->status == 200) {
      std::string t(string::trim_unicode_white_space(answer->body));
      if (!t.empty() && is_valid_utf8(t)) token = t;
      break;
    }
    // These answers mean the service gives no token here, so asking again would not help. Other
    // statuses, such as 500, use up the remaining attempts.
    if (answer->status == 400 || answer->status == 403 || answer->status == 404 || answer->status == 405) break;
  }
  if (!any_answer) return std::optional<aws::AwsCredentials>();
  bool v1_disabled = session.bool_setting("AWS_EC2_METADATA_V1_DISABLED", "ec2_metadata_v1_disabled").value_or(false);
  // Without a token the requests below would be of the older, tokenless kind. When that kind is
  // switched off, the source counts as not available.
  if (!token && v1_disabled) return std::optional<aws::AwsCredentials>();
  // One GET with retries: a try without an answer or with a 5xx answer is
  // tried again; a body that cannot be read fails.
  auto get = [&](const std::string& path) -> Result<std::optional<http::HttpAnswer>> {
    http::HeaderList h;
    if (token) h.emplace_back("x-aws-ec2-metadata-token", *token);
    // Keeps the latest 5xx answer, so that the caller can report its status when no better answer
    // comes. The result is empty only if no try was answered at all.
    std::optional<http::HttpAnswer> server_error;
    for (int i = 0; i < attempts; ++i) {
      auto answer = agent->send(http::HttpExchange{"GET", endpoint + path, h, std::nullopt}, 65536);
      if (!answer) {
        if (body_unreadable(answer.error()))
          return Error::io(
              IoError::custom(IoKind::Other, Text::from_lossy("reading instance metadata failed: " + answer.error().text)));
        continue;
      }
      if (answer->status < 500) return std::optional(std::move(*answer));
      server_error = std::move(*answer);
    }
    return server_error;
  };
  constexpr std::string_view kPath = "/latest/meta-data/iam/security-credentials/";
  KS_ASSIGN_OR_RETURN(std::optional<http::HttpAnswer> roles, get(std::string(kPath)));
  if (!roles) return std::optional<aws::AwsCredentials>();
  if (roles->status >= 500) return Error::io(IoError::custom(IoKind::Other, Text::from_lossy(fmt::format("the instance metadata service answered {}", roles->status))));
  // Any other status, such as 404 where the instance has no role, means there are no credentials
  // here and is not an error.
  if (roles->status != 200) return std::optional<aws::AwsCredentials>();
  std::string role;
  Text lossy = Text::from_lossy(roles->body);
  std::string_view lines = lossy.view();
  // Takes the first line that is not blank as the role name. `lines` looks into `lossy`, which
  // therefore has to live as long as the loop.
  while (!lines.empty() && role.empty()) {
    size_t nl = lines.find('\n');
    role = std::string(string::trim_unicode_white_space(lines.substr(0, nl)));
    lines = nl == std::string_view::npos ? std::string_view() : lines.substr(nl + 1);
  }
  if (role.empty()) return std::optional<aws::AwsCredentials>();
  KS_ASSIGN_OR_RETURN(std::optional<http::HttpAnswer> creds, get(std::string(kPath) + role));
  if (!creds) return std::optional<aws::AwsCredentials>();
  if (creds->status >= 500) return Error::io(IoError::custom(IoKind::Other, Text::from_lossy(fmt::format("the instance metadata service answered {}", creds->status))));
  if (creds->status != 200) return std::optional<aws::AwsCredentials>();
  KS_ASSIGN_OR_RETURN(aws::AwsCredentials c, aws::read_credential_document(creds->body, "instance metadata"));
  return std::optional(c);
}

// Tries the sources in order and returns the first that gives credentials, with a label naming it.
// Failures and unconfigured sources go into `attempts`. Some failures end the search, namely those
// of a role set on the session and of a broken key pair in the environment; after others the
// search moves on.
std::optional<FoundCredentials> resolve_credential_chain(const aws::AwsSession& session, CredentialAttempts& attempts,
                                                         env::Instant now, bool skip_explicit_role) {
  const aws::AwsSessionSettings& s = session.settings();
  auto record = [&](std::string_view source, const Error& error) {
    attempts.failures.push_back(fmt::format("{}: {}", source, error.message()));
  };
  // Requests that are not signed need no credentials. Nothing is recorded, and
  // obtain_aws_credentials tests the same setting to tell this from a failed search.
  if (s.unsigned_requests) return std::nullopt;
  // A role set on the session is binding: whatever goes wrong here ends the search, since
  // credentials from elsewhere would act as someone other than the role asked for.
  if (!skip_explicit_role && s.role) {
    if (s.role->web_identity_token_file) {
      Result<aws::AwsCredentials> c = assume_role_with_web_identity(session, *s.role, now);
      if (c) return FoundCredentials{*c, "web identity"};
      record("web identity", c.error());
      return std::nullopt;
    }
    Result<std::optional<aws::AwsCredentials>> source = role_source_credentials(session, *s.role, nullptr, now, 0);
    if (!source) {
      record("assumed role", source.error());
      return std::nullopt;
    }
    std::optional<aws::AwsCredentials> keys = *source;
    if (!keys) {
      // The role names no source, so the rest of the chain is searched for keys to assume it with.
      // The `true` skips this block in the inner call; without it the call would repeat itself
      // without end. What the inner search records stays in the same `attempts`.
      std::optional<FoundCredentials> found = resolve_credential_chain(session, attempts, now, true);
      if (!found) {
        attempts.failures.push_back(fmt::format("assumed role: found no keys to assume {} with", s.role->role_arn));
        return std::nullopt;
      }
      keys = found->credentials;
    }
    Result<aws::AwsCredentials> assumed = assume_role(session, *s.role, *keys, now);
    if (assumed) return FoundCredentials{*assumed, "assumed role"};
    record("assumed role", assumed.error());
    return std::nullopt;
  }
  if (s.credentials) return FoundCredentials{*s.credentials, "explicit credentials"};
  if (s.sign_in) {
    Result<aws::AwsCredentials> c = aws::sso_role_credentials(session, *s.sign_in, now);
    if (c) return FoundCredentials{*c, "sso"};
    record("sso", c.error());
  }
  if (s.credential_process) {
    Result<aws::AwsCredentials> c = aws::run_credential_process(*s.credential_process);
    if (c) return FoundCredentials{*c, "credential process"};
    record("credential process", c.error());
  }
  if (!s.consult_environment) return std::nullopt;
  // A profile chosen on the session outranks the keys in the environment, so they are not looked
  // at then.
  if (!s.profile) {
    Result<std::optional<aws::AwsCredentials>> c = aws::env_credentials(s.environment);
    if (!c) {
      // Half a key pair in the environment ends the search: signing with
      // keys from further down would act for someone the caller did not name.
      record("environment", c.error());
      return std::nullopt;
    }
    if (*c) return FoundCredentials{**c, "environment"};
    attempts.unconfigured.push_back("environment");
  }
  std::string name = session.profile_name();
  std::optional<aws::AwsProfile> profile = session.current_profile();
  // Set when the profile has a role that could not be read or assumed. The profile's sign-in, keys
  // and process are then passed over, so its plain keys are not used in place of the role. The
  // sources outside the profile are still tried.
  bool role_failed = false;
  if (profile) {
    Result<std::optional<aws::RoleSettings>> role = role_settings_from_profile(*profile);
    if (!role) {
      record("assumed role", role.error());
      role_failed = true;
    } else if (*role) {
      Result<aws::AwsCredentials> c = assume_profile_role(session, **role, *profile, now, 0);
      if (c) return FoundCredentials{*c, "assumed role"};
      record("assumed role", c.error());
      role_failed = true;
    }
  } else {
    std::string text = fmt::format("profile {} (not in {} or {})", name, file_location_text(session.config_file_path()),
                                   file_location_text(session.credentials_file_path()));
    // A missing profile is a failure when a name was asked for and just a note otherwise. The
    // search goes on in both cases.
    if (session.profile_name_asked()) attempts.failures.push_back("profile: no " + text);
    else attempts.unconfigured.push_back(text);
  }
  // Both variables are needed; with just one of them set, this source is passed over without a
  // record.
  if (auto arn = session.env_text("AWS_ROLE_ARN")) {
    if (auto file = session.env_text("AWS_WEB_IDENTITY_TOKEN_FILE")) {
      aws::RoleSettings role;
      role.role_arn = *arn;
      role.web_identity_token_file = *file;
      role.session_name = session.env_text("AWS_ROLE_SESSION_NAME");
      Result<aws::AwsCredentials> c = assume_role_with_web_identity(session, role, now);
      if (c) return FoundCredentials{*c, "web identity"};
      record("web identity", c.error());
    }
  }
  if (profile && !role_failed) {
    Result<std::optional<aws::SsoSettings>> sso = aws::sso_settings_of_profile(*profile);
    if (!sso) {
      record("sso", sso.error());
    } else if (*sso) {
      Result<aws::AwsCredentials> c = aws::sso_role_credentials(session, **sso, now);
      if (c) return FoundCredentials{*c, "sso"};
      record("sso", c.error());
    }
    // Within the profile the order is sign-in, keys in the credentials file, the process, then
    // keys in the config file. The two files are therefore read as separate sections here, with
    // the process between them.
    if (auto keys = aws::keys_from_section(profile->credentials)) return FoundCredentials{*keys, "shared credentials file"};
    if (auto process = aws::profile_get(*profile, "credential_process")) {
      Result<aws::AwsCredentials> c = aws::run_credential_process(*process);
      if (c) return FoundCredentials{*c, "credential process"};
      record("credential process", c.error());
    }
    if (auto keys = aws::keys_from_section(profile->config)) return FoundCredentials{*keys, "config file"};
  }
  if (auto boto = aws::boto_credentials(s.environment, session.home_dir())) return FoundCredentials{*boto, "boto config"};
  {
    Result<std::optional<aws::AwsCredentials>> c = container_credentials(session);
    if (!c) record("container", c.error());
    else if (*c) return FoundCredentials{**c, "container"};
    else attempts.unconfigured.push_back("container");
  }
  // Tested before the call so that the final message can say the service was disabled and not
  // merely unconfigured, and so that no time is spent waiting for it.
  if (instance_metadata_disabled(session)) {
    attempts.unconfigured.push_back("instance metadata (disabled)");
    return std::nullopt;
  }
  Result<std::optional<aws::AwsCredentials>> c = instance_metadata_credentials(session);
  if (!c) record("instance metadata", c.error());
  else if (*c) return FoundCredentials{**c, "instance metadata"};
  else attempts.unconfigured.push_back("instance metadata");
  return std::nullopt;
}

// The entry point of the search. The answer is empty just for a session with unsigned requests;
// otherwise it holds credentials or is an error.
Result<std::optional<aws::AwsCredentials>> obtain_aws_credentials(const aws::AwsSession& session, env::Instant now) {
  CredentialAttempts attempts;
  std::optional<FoundCredentials> found = resolve_credential_chain(session, attempts, now);
  if (found) return std::optional(std::move(found->credentials));
  if (session.settings().unsigned_requests) return std::optional<aws::AwsCredentials>();
  // Nothing was found although the requests were to be signed: say so rather
  // than sending them unsigned.
  std::string message = "no AWS credentials could be obtained";
  std::string joined;
  // Failures come first, joined by "; ", then the unconfigured sources, joined by ", ". One
  // failure and one note give "no AWS credentials could be obtained: environment: ...; nothing
  // configured in: container".
  for (const std::string& f : attempts.failures) joined += (joined.empty() ? "" : "; ") + f;
  if (!joined.empty()) message += ": " + joined;
  if (!attempts.unconfigured.empty()) {
    std::string notes;
    for (const std::string& u : attempts.unconfigured) notes += (notes.empty() ? "" : ", ") + u;
    message += (joined.empty() ? ": nothing configured in: " : "; nothing configured in: ") + notes;
  }
  return denied(message);
}

// Hands the search out as a function value, so that code holding a CredentialChain can run it
// without naming this function.
aws::CredentialChain aws_credential_chain() { return obtain_aws_credentials; }

}  // namespace kestrum::objstore
