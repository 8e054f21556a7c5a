/*
 * Turns a store location and its options into a ready client for Amazon S3, Google Cloud Storage
 * or Azure Blob Storage. build_s3_client drives it: endpoint settings are settled, environment
 * options are merged beneath the explicit ones, then the session, region, endpoint, HTTP agent and
 * store credential are built in that order, each reading what the former steps left in the
 * ClientConfig. Other functions read location texts that carry stray percent signs and remove
 * secrets from locations before they are shown. A built client shares its region behind a lock and
 * its request counts through atomics.
 */
#include "kestrum/objstore/client.h"

#include <fmt/format.h>
#include <fstream>
#include <sstream>
#include <mutex>

#include "kestrum/error/try.h"
#include "kestrum/auth/digest.h"
#include "kestrum/aws/ca_bundle.h"
#include "kestrum/aws/files.h"
#include "kestrum/objstore/chain.h"
#include "kestrum/objstore/errors.h"
#include "kestrum/s3/environment_options.h"
#include "kestrum/objstore/request.h"
#include "kestrum/string/digits.h"
#include "kestrum/string/fold.h"
#include "kestrum/string/trim.h"
#include "kestrum/uri/endpoint.h"
#include "kestrum/uri/escape.h"
#include "kestrum/uri/uri.h"

namespace kestrum::objstore {

namespace {

// Shapes the refusals of bad options and locations in this code. The messages often quote user
// text, so from_lossy lets them hold bytes that are not valid UTF-8.
Error invalid_input(std::string message) {
  return Error::io(IoError::custom(IoKind::InvalidInput, Text::from_lossy(message)));
}

constexpr std::string_view kGoogleStorageHost = "storage.googleapis.com";
constexpr std::string_view kAwsSuffix = "amazonaws.com";
// Needs its own entry in suffix tests: a host ending in "amazonaws.com.cn" does not end in
// "amazonaws.com".
constexpr std::string_view kAwsChinaSuffix = "amazonaws.com.cn";
constexpr std::string_view kAccelerateHost = "s3-accelerate.amazonaws.com";
constexpr std::string_view kAccelerateDualstackHost = "s3-accelerate.dualstack.amazonaws.com";

// Copies a setting only into an empty slot, so the first argument has precedence. A value that is
// set but holds empty text still counts as set and is not replaced.
template <class T>
void fill(std::optional<T>& into, const std::optional<T>& from) {
  if (!into && from) into = from;
}

// The one endpoint a source of options names: on Amazon S3 its S3 endpoint
// wins over the general one, and its scheme stands before an endpoint text
// that names none. Settled per source, so that an endpoint the explicit
// options give is never displaced by one the environment gives.
void settle_endpoint(s3::StorageProperties& p, StoreKind kind) {
  // Must run on each source before merge_properties, which carries neither s3_endpoint nor scheme.
  // For a store other than Amazon S3 the S3 endpoint is simply dropped below.
  if (kind == StoreKind::AmazonS3 && p.s3_endpoint) p.endpoint = p.s3_endpoint;
  if (p.endpoint && p.scheme && p.endpoint->find("://") == std::string::npos)
    p.endpoint = *p.scheme + "://" + *p.endpoint;
  p.s3_endpoint.reset();
  p.scheme.reset();
}

// Every setting the explicit properties leave unset, taken from the other.
void merge_properties(s3::StorageProperties& a, const s3::StorageProperties& b) {
  // Walks the text settings by member pointer. A text property added to StorageProperties has to
  // be listed here too, or a value that only the environment gives is lost in the merge.
  for (auto field : {&s3::StorageProperties::endpoint, &s3::StorageProperties::region,
                     &s3::StorageProperties::default_region, &s3::StorageProperties::session_token,
                     &s3::StorageProperties::role_arn, &s3::StorageProperties::role_session_name,
                     &s3::StorageProperties::external_id, &s3::StorageProperties::sts_endpoint,
                     &s3::StorageProperties::sts_region, &s3::StorageProperties::profile,
                     &s3::StorageProperties::mfa_serial, &s3::StorageProperties::source_profile,
                     &s3::StorageProperties::web_identity_token_file, &s3::StorageProperties::credential_process,
                     &s3::StorageProperties::config_file, &s3::StorageProperties::shared_credentials_file,
                     &s3::StorageProperties::ca_bundle, &s3::StorageProperties::ec2_metadata_endpoint,
                     &s3::StorageProperties::sso_start_url, &s3::StorageProperties::sso_region,
                     &s3::StorageProperties::sso_account_id, &s3::StorageProperties::sso_role_name,
                     &s3::StorageProperties::sso_session_name, &s3::StorageProperties::sse_type,
                     &s3::StorageProperties::sse_key, &s3::StorageProperties::sse_key_digest,
                     &s3::StorageProperties::kms_key_id, &s3::StorageProperties::encryption_context,
                     &s3::StorageProperties::tenant_id, &s3::StorageProperties::client_id,
                     &s3::StorageProperties::client_secret})
    fill(a.*field, b.*field);
  // The key pair moves only as a pair.
  if (!a.access_key_id && !a.secret_access_key) {
    // Copying both halves together keeps a key id from one source from being joined to a secret of
    // another. If either half is set explicitly, neither is taken from the other source.
    a.access_key_id = b.access_key_id;
    a.secret_access_key = b.secret_access_key;
  }
  fill(a.s3.storage_class, b.s3.storage_class);
  fill(a.s3.payload_signing, b.s3.payload_signing);
  fill(a.s3.checksum_algorithm, b.s3.checksum_algorithm);
  // A plain bool has no unset state, so fill cannot serve here; a true from either source wins.
  // The two Azure switches below are merged in the same way.
  a.s3.requester_pays = a.s3.requester_pays || b.s3.requester_pays;
  for (auto field : {&s3::GoogleProperties::project, &s3::GoogleProperties::user_project,
                     &s3::GoogleProperties::quota_project, &s3::GoogleProperties::service_account_file,
                     &s3::GoogleProperties::service_account_json, &s3::GoogleProperties::access_token,
                     &s3::GoogleProperties::target_principal, &s3::GoogleProperties::scopes,
                     &s3::GoogleProperties::storage_class, &s3::GoogleProperties::predefined_acl,
                     &s3::GoogleProperties::metadata_host})
    fill(a.google.*field, b.google.*field);
  for (auto field : {&s3::AzureStorageConfig::account_name, &s3::AzureStorageConfig::account_key,
                     &s3::AzureStorageConfig::sas_token, &s3::AzureStorageConfig::bearer_token,
                     &s3::AzureStorageConfig::federated_token_file, &s3::AzureStorageConfig::api_version,
                     &s3::AzureStorageConfig::access_tier, &s3::AzureStorageConfig::authority_host,
                     &s3::AzureStorageConfig::blob_endpoint})
    fill(a.azure.*field, b.azure.*field);
  a.azure.use_managed_identity = a.azure.use_managed_identity || b.azure.use_managed_identity;
  a.azure.hierarchical_namespace = a.azure.hierarchical_namespace || b.azure.hierarchical_namespace;
  fill(a.ec2_metadata_attempts, b.ec2_metadata_attempts);
  fill(a.role_session_duration, b.role_session_duration);
  fill(a.ec2_metadata_timeout, b.ec2_metadata_timeout);
  fill(a.use_fips_endpoint, b.use_fips_endpoint);
  fill(a.use_dualstack_endpoint, b.use_dualstack_endpoint);
  fill(a.sts_regional_endpoints, b.sts_regional_endpoints);
  fill(a.ec2_metadata_disabled, b.ec2_metadata_disabled);
  fill(a.bucket_key_enabled, b.bucket_key_enabled);
  fill(a.credential_source, b.credential_source);
}

// Looks a variable up in the config's environment, which may be one the caller supplied rather
// than the process's. With read_environment off it yields nothing, so callers need no check of
// their own.
std::optional<std::string> env_value(const ClientConfig& config, std::string_view name) {
  if (!config.options.read_environment) return std::nullopt;
  std::optional<Text> v = env::lookup_setting(config.environment, name);
  if (!v) return std::nullopt;
  // Copied into an owned string because the view points into the local Text, which ends with this
  // call.
  return std::string(v->view());
}

// The credential set the location's user information names ("key:secret@").
std::optional<s3::AwsCredentials> userinfo_credentials(const uri::Url& location) {
  std::string_view authority = location.uri().authority();
  size_t at = authority.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view user = authority.substr(0, at);
  size_t colon = user.find(':');
  // Both halves must be present and non-empty: "key@", ":secret@" and "key:@" all yield no
  // credentials.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == user.size()) return std::nullopt;
  // Decoding happens after the split, so an escaped colon ("%3A") inside the key id does not move
  // the boundary. A part that fails to decode is used as it was written.
  auto decode = [](std::string_view part) {
    Text text = Text::from_lossy(part);
    Result<Text> decoded = uri::percent_decode(text, "authority");
    return std::string(decoded ? decoded->view() : part);
  };
  return s3::new_aws_credentials(decode(user.substr(0, colon)), decode(user.substr(colon + 1)));
}

// A sign-in through IAM Identity Center names all four of its parts; a
// partial one is refused rather than left for other credentials to stand in.
Status check_sign_in_options(const s3::StorageProperties& p) {
  // The order here is the order in which missing parts are listed in the message. Start URL and
  // region alone give "needs sso_account_id, sso_role_name".
  const std::pair<std::string_view, const std::optional<std::string>*> parts[] = {
      {"sso_start_url", &p.sso_start_url},
      {"sso_region", &p.sso_region},
      {"sso_account_id", &p.sso_account_id},
      {"sso_role_name", &p.sso_role_name}};
  std::string missing;
  // A session name by itself already counts as asking for a sign-in, so it is refused with all
  // four parts listed as missing.
  bool any = p.sso_session_name.has_value();
  for (const auto& [name, value] : parts) {
    if (*value) {
      any = true;
    } else {
      missing += (missing.empty() ? "" : ", ") + std::string(name);
    }
  }
  // Passes in two cases: nothing of a sign-in was given, or all four parts were. Only a partial
  // set reaches the error.
  if (!any || missing.empty()) return ok();
  return invalid_input("an IAM Identity Center sign-in needs " + missing);
}

// Translates the merged properties into the settings a session is made from. Called after the
// environment merge, so the values may come from either source. Keys are left out here;
// build_s3_client hands them to the session afterwards.
aws::AwsSessionSettings session_settings(const ClientConfig& config) {
  const s3::StorageProperties& p = config.properties;
  aws::AwsSessionSettings s;
  s.environment = config.environment;
  s.consult_environment = config.options.read_environment;
  s.profile = p.profile;
  if (p.region) {
    // A region of nothing but white space is left unset, so the session can still find one
    // elsewhere. client_region applies the same test, which keeps the two in agreement.
    std::string r(string::trim_unicode_white_space(*p.region));
    if (!r.empty()) s.region = r;
  }
  // The ARN decides whether there is a role at all: session name, external id, source profile and
  // the other role settings have no effect here without it.
  if (p.role_arn) {
    aws::RoleSettings role;
    role.role_arn = *p.role_arn;
    role.session_name = p.role_session_name;
    role.external_id = p.external_id;
    role.sts_region = p.sts_region;
    role.sts_endpoint = p.sts_endpoint;
    role.source_profile = p.source_profile;
    role.web_identity_token_file = p.web_identity_token_file;
    role.mfa_serial = p.mfa_serial;
    role.credential_source = p.credential_source;
    if (p.role_session_duration) role.duration_seconds = p.role_session_duration->seconds;
    s.role = std::move(role);
  }
  // check_sign_in_options has already refused a partial set in build_s3_client, so failing this
  // test means that no sign-in was asked for.
  if (p.sso_start_url && p.sso_region && p.sso_account_id && p.sso_role_name) {
    auto trimmed = [](const std::string& text) { return std::string(string::trim_unicode_white_space(text)); };
    aws::SsoSettings sso;
    sso.start_url = trimmed(*p.sso_start_url);
    sso.region = trimmed(*p.sso_region);
    sso.account_id = trimmed(*p.sso_account_id);
    sso.role_name = trimmed(*p.sso_role_name);
    // A blank session name is dropped rather than passed on as an empty name.
    if (p.sso_session_name && !string::trim_unicode_white_space(*p.sso_session_name).empty())
      sso.session_name = trimmed(*p.sso_session_name);
    s.sign_in = std::move(sso);
  }
  s.credential_process = p.credential_process;
  s.config_file = p.config_file;
  s.credentials_file = p.shared_credentials_file;
  s.ca_bundle = p.ca_bundle;
  s.use_fips_endpoint = p.use_fips_endpoint;
  s.use_dualstack_endpoint = p.use_dualstack_endpoint;
  s.sts_regional_endpoints = p.sts_regional_endpoints;
  s.ec2_metadata_endpoint = p.ec2_metadata_endpoint;
  s.ec2_metadata_disabled = p.ec2_metadata_disabled.value_or(false);
  s.sso_login = config.sso_login;
  return s;
}

// The explicit AWS credentials of the options: a credential set, else keys.
std::optional<s3::AwsCredentials> explicit_credentials(const ClientConfig& config) {
  // A complete credential set wins over separate keys, and nothing is mixed between them: the
  // session token property is attached only to keys that come from the properties.
  if (config.options.credentials) return config.options.credentials;
  const s3::StorageProperties& p = config.properties;
  if (!p.access_key_id || !p.secret_access_key) return std::nullopt;
  s3::AwsCredentials keys = s3::new_aws_credentials(*p.access_key_id, *p.secret_access_key);
  if (p.session_token) keys = s3::with_session_token(keys, *p.session_token);
  return keys;
}

// The address parts of an endpoint text. The scheme is lower case, an IPv6 host keeps its square
// brackets, and the port stays empty when the text names none.
struct ParsedEndpoint {
  std::string scheme, host;
  std::optional<uint16_t> port;
};

Result<ParsedEndpoint> parse_endpoint_text(std::string_view text) {
  ParsedEndpoint out;
  std::string_view rest = text;
  if (size_t sep = text.find("://"); sep != std::string_view::npos) {
    out.scheme = string::ascii_lowercase(text.substr(0, sep));
    rest = text.substr(sep + 3);
  } else {
    out.scheme = "https";
  }
  // A path after the host (an emulator's blob endpoint names its account
  // there) is not part of the address: the account goes into the path of
  // every request by itself.
  rest = rest.substr(0, rest.find('/'));
  auto no_host = [&] { return invalid_input(fmt::format("expected a host in the S3 endpoint {}, got none", text)); };
  // Has to precede the bracket test, since front() on an empty view is undefined.
  if (rest.empty()) return no_host();
  std::string_view host = rest;
  std::optional<std::string_view> port_text;
  // In a bracketed IPv6 address the colons belong to the host, so a port is looked for only right
  // after the "]": "[::1]:9000" gives host "[::1]" and port 9000.
  if (rest.front() == '[') {
    size_t close = rest.find(']');
    if (close != std::string_view::npos) {
      host = rest.substr(0, close + 1);
      if (close + 1 < rest.size() && rest[close + 1] == ':') port_text = rest.substr(close + 2);
    }
  } else if (size_t colon = rest.find(':'); colon != std::string_view::npos && rest.find(':', colon + 1) == std::string_view::npos) {
    host = rest.substr(0, colon);
    port_text = rest.substr(colon + 1);
  }
  if (port_text) {
    std::optional<uint64_t> value = string::read_decimal_u64(*port_text);
    // The range check must come before the cast below, which would otherwise wrap: 65536 would
    // turn into port 0.
    if (!value || *value > 65535)
      return invalid_input(fmt::format("expected a port number in the S3 endpoint {}, got {}", text, *port_text));
    out.port = static_cast<uint16_t>(*value);
  }
  // Catches what the earlier test let through, such as ":9000", where the host is empty but the
  // text is not.
  if (host.empty()) return no_host();
  out.host = std::string(host);
  return out;
}

// An unset setting counts as false, which suits the profile switches read below: absent and
// switched off mean the same there.
bool truthy(const std::optional<std::string>& text) { return text && env::is_truthy_setting(*text); }

}  // namespace

// The return after the switch is reached only by a value outside the three enumerators; it keeps
// the function defined for every input. store_short_name does the same.
std::string_view store_display_name(StoreKind kind) noexcept {
  switch (kind) {
    case StoreKind::AmazonS3: return "Amazon S3";
    case StoreKind::GoogleCloudStorage: return "Google Cloud Storage";
    case StoreKind::AzureBlobStorage: return "Azure Blob Storage";
  }
  return "Amazon S3";
}

Word store_short_name(StoreKind kind) noexcept {
  switch (kind) {
    case StoreKind::AmazonS3: return "s3";
    case StoreKind::GoogleCloudStorage: return "gs";
    case StoreKind::AzureBlobStorage: return "az";
  }
  return "s3";
}

// Matches exact lower-case scheme words, so "S3" yields none. The aliases fold into one kind here,
// and build_s3_client keeps the word itself in location_scheme.
std::optional<StoreKind> store_kind_of_scheme(std::string_view scheme) noexcept {
  if (scheme == "s3" || scheme == "s3a" || scheme == "s3n") return StoreKind::AmazonS3;
  if (scheme == "gs" || scheme == "gcs") return StoreKind::GoogleCloudStorage;
  if (scheme == "az" || scheme == "abfs" || scheme == "abfss" || scheme == "wasb" || scheme == "wasbs")
    return StoreKind::AzureBlobStorage;
  return std::nullopt;
}

// Each request adds to the total, and to a slot of its own when the method is one of the five
// listed; an OPTIONS request raises the total alone. Relaxed order is enough because the counts
// guard no other data, though a concurrent reader may see the total before the slot has followed.
void RequestCounters::count(std::string_view method) noexcept {
  counts_[All].fetch_add(1, std::memory_order_relaxed);
  Slot slot;
  if (method == "HEAD") slot = Head;
  else if (method == "GET") slot = Get;
  else if (method == "PUT") slot = Put;
  else if (method == "POST") slot = Post;
  else if (method == "DELETE") slot = Delete;
  else return;
  counts_[slot].fetch_add(1, std::memory_order_relaxed);
}

// Returns a copy, since a reference would outlive the shared lock and could be read while
// set_client_region replaces the text.
std::string S3Client::current_region() const {
  std::shared_lock lock(region_lock_);
  return region_;
}

// Takes the lock exclusively, so readers in current_region see either the old region or the new
// one, never a half-moved string. The text is moved in, so the caller's copy is made before the
// lock is held.
void S3Client::set_client_region(std::string region) {
  std::unique_lock lock(region_lock_);
  region_ = std::move(region);
}

// Picks the region by rank: the explicit property, the region in the location's host, the
// session's, the default_region property, then "us-east-1". An explicit region of "  " trims to
// nothing and falls through to the next rank. The result is never taken from an empty host region.
std::string client_region(const ClientConfig& config, const aws::AwsSession& session,
                          std::optional<std::string_view> host_region) {
  if (config.properties.region) {
    std::string r(string::trim_unicode_white_space(*config.properties.region));
    if (!r.empty()) return r;
  }
  if (host_region && !host_region->empty()) return std::string(*host_region);
  if (auto r = session.region()) return *r;
  if (config.properties.default_region) return *config.properties.default_region;
  return "us-east-1";
}

// Works in three steps: find an endpoint text, turn it (or the store's standard host) into scheme,
// host and port, then decide where bucket and account go in requests. The text comes from the
// options first, then from the location, then from the environment or AWS configuration. It
// expects settle_endpoint to have run, because it reads only the one endpoint property.
Result<StoreEndpoint> resolve_store_endpoint(StoreKind kind, const uri::Url& location, const ClientConfig& config,
                                             const aws::AwsSession& session, std::string_view region) {
  const s3::StorageProperties& p = config.properties;
  std::optional<uri::StoreEndpoint> parsed = uri::parse_store_endpoint(location.uri());
  std::optional<std::string> text = p.endpoint;
  if (!text && parsed && parsed->store_endpoint && !parsed->store_endpoint->empty())
    text = std::string(*parsed->store_endpoint);
  if (!text) {
    switch (kind) {
      case StoreKind::AmazonS3:
        text = session.configured_endpoint_url("s3");
        break;
      case StoreKind::GoogleCloudStorage:
        // The names are ranked: once one of them gives a text, the guard skips the rest.
        for (std::string_view name : {"STORAGE_EMULATOR_HOST", "GOOGLE_CLOUD_STORAGE_EMULATOR_HOST", "STORAGE_API_ENDPOINT"})
          if (!text) text = env_value(config, name);
        break;
      case StoreKind::AzureBlobStorage:
        for (std::string_view name : {"AZURE_STORAGE_BLOB_ENDPOINT", "AZURE_STORAGE_ENDPOINT"})
          if (!text) text = env_value(config, name);
        if (!text) {
          // A connection string is consulted only when neither endpoint variable is set, and only
          // its blob endpoint is used here.
          if (auto cs = env_value(config, "AZURE_STORAGE_CONNECTION_STRING"))
            text = s3::parse_azure_connection_string({}, *cs).blob_endpoint;
        }
        break;
    }
    if (!text && kind != StoreKind::AmazonS3) text = p.azure.blob_endpoint;
  }

  StoreEndpoint out;
  if (kind == StoreKind::AzureBlobStorage) {
    // The account is sought in the Azure options, then in the location, and last in the AWS-style
    // key id, which for Azure doubles as the account name. It is settled before the host because
    // the standard host is built from it.
    if (p.azure.account_name) out.account = p.azure.account_name;
    else if (parsed && parsed->account) out.account = std::string(*parsed->account);
    else if (config.options.credentials) out.account = config.options.credentials->access_key_id;
    else if (p.access_key_id) out.account = p.access_key_id;
  }

  if (text) {
    KS_ASSIGN_OR_RETURN(ParsedEndpoint e, parse_endpoint_text(*text));
    out.scheme = std::move(e.scheme);
    out.host = std::move(e.host);
    out.port = e.port;
  } else {
    switch (kind) {
      case StoreKind::GoogleCloudStorage:
        out.host = kGoogleStorageHost;
        break;
      case StoreKind::AzureBlobStorage:
        // An account is required only on this path. A custom endpoint is accepted without one,
        // since its host does not have to be derived.
        if (!out.account)
          return invalid_input(
              "expected an Azure storage account: name one in the location, in the options, or in "
              "AZURE_STORAGE_ACCOUNT_NAME");
        out.host = fmt::format("{}.{}.{}", *out.account, p.azure.hierarchical_namespace ? "dfs" : "blob",
                               s3::kAzureEndpointSuffix);
        break;
      case StoreKind::AmazonS3: {
        // China regions live under their own domain: "cn-north-1" gives
        // "s3.cn-north-1.amazonaws.com.cn".
        std::string_view suffix = region.starts_with("cn-") ? kAwsChinaSuffix : kAwsSuffix;
        bool fips = p.use_fips_endpoint ? *p.use_fips_endpoint
                                        : session.bool_setting("AWS_USE_FIPS_ENDPOINT", "use_fips_endpoint").value_or(false);
        bool dual = p.use_dualstack_endpoint
                        ? *p.use_dualstack_endpoint
                        : session.bool_setting("AWS_USE_DUALSTACK_ENDPOINT", "use_dualstack_endpoint").value_or(false);
        std::optional<aws::AwsProfile> profile = session.current_profile();
        if (!dual && profile) dual = truthy(aws::profile_get_nested(*profile, "s3", "use_dualstack_endpoint"));
        // The accelerate hosts are global names, so the region does not appear in the host when
        // the profile turns acceleration on.
        if (profile && truthy(aws::profile_get_nested(*profile, "s3", "use_accelerate_endpoint"))) {
          out.host = dual ? kAccelerateDualstackHost : kAccelerateHost;
        } else {
          // With FIPS and dual-stack both on, "eu-west-1" gives
          // "s3-fips.dualstack.eu-west-1.amazonaws.com"; with both off it is
          // "s3.eu-west-1.amazonaws.com".
          out.host = fmt::format("{}{}.{}.{}", fips ? "s3-fips" : "s3", dual ? ".dualstack" : "", region, suffix);
        }
        break;
      }
    }
  }
  // The prefix and suffix tests below compare bytes, so the host has to be in lower case before
  // them.
  out.host = string::ascii_lowercase(out.host);

  if (kind == StoreKind::AzureBlobStorage && out.account) {
    std::string prefix = string::ascii_lowercase(*out.account) + ".";
    out.account_in_path = !out.host.starts_with(prefix);
  }

  if (kind == StoreKind::AmazonS3) {
    // Path style is decided by the first source that speaks: the option, AWS_S3_FORCE_PATH_STYLE,
    // the profile's addressing_style, then the host. The variable settles the matter whenever it
    // is set, also when its value reads as false.
    std::optional<bool> style = config.options.path_style;
    if (!style) {
      if (auto force = session.env_text("AWS_S3_FORCE_PATH_STYLE")) style = env::is_truthy_setting(*force);
    }
    if (!style) {
      if (auto profile = session.current_profile()) {
        if (auto a = aws::profile_get_nested(*profile, "s3", "addressing_style")) {
          std::string lower = string::ascii_lowercase(*a);
          // Any other value, "auto" among them, leaves the style open for the host test below.
          if (lower == "path") style = true;
          else if (lower == "virtual") style = false;
        }
      }
    }
    if (!style) {
      // The leading dot makes the match start at a label, so "notamazonaws.com" does not count as
      // an AWS host.
      bool aws_host = out.host.ends_with(std::string(".") + std::string(kAwsSuffix)) ||
                      out.host.ends_with(std::string(".") + std::string(kAwsChinaSuffix));
      if (aws_host) {
        // On AWS a bucket named "my.bucket" must go into the path: the wildcard certificate covers
        // a single label, so TLS would fail for "my.bucket.s3...". Buckets without a dot use the
        // virtual-host form.
        bool dotted = parsed && parsed->bucket && parsed->bucket->find('.') != std::string_view::npos;
        style = dotted;
      } else {
        // Other hosts, such as a local server, often have no DNS names for each bucket, so the
        // bucket goes into the path.
        style = true;
      }
    }
    out.path_style = *style;
  } else {
    out.path_style = config.options.path_style.value_or(true);
  }
  return out;
}

namespace {

constexpr auth::LeaseTimings kTokenLeaseTimings{300, 30, 30};

// Wraps a plain token fetch in the form a lease expects. A success always carries a token and a
// failure passes on as an error, so the lease never sees the "nothing found" case its optional
// result allows.
std::shared_ptr<TokenLease> token_lease(std::string_view label, std::function<Result<BearerToken>(env::Instant)> fetch) {
  return std::make_shared<TokenLease>(label, kTokenLeaseTimings,
                                      [fetch = std::move(fetch)](env::Instant now) -> Result<std::optional<BearerToken>> {
                                        KS_ASSIGN_OR_RETURN(BearerToken token, fetch(now));
                                        return std::optional(std::move(token));
                                      });
}

}  // namespace

// Chooses one credential by rank: anonymous, bearer token, SAS, shared key, client secret,
// federated token file, managed identity. When none applies the default AzureCredential is
// returned without an error. No token is fetched here: the lambda given to the lease does that
// when it is called.
Result<AzureCredential> azure_credential_from_settings(const s3::StorageProperties& properties,
                                                       const std::optional<std::string>& account,
                                                       const std::optional<s3::AwsCredentials>& handed_over,
                                                       bool anonymous, std::shared_ptr<http::HttpAgent> agent,
                                                       const env::EnvironmentSource& environment) {
  const s3::AzureStorageConfig& azure = properties.azure;
  AzureCredential out;
  if (anonymous) return out;
  // Each token source ends here, the fixed token included, so callers deal with one kind of bearer
  // credential. The lease's lambda holds its own reference to the agent, which keeps it alive as
  // long as the lease.
  auto bearer = [&](AzureTokenSource source) {
    out.kind = AzureCredential::Kind::Bearer;
    out.bearer = token_lease("Azure bearer token", [source = std::move(source), agent](env::Instant now) {
      return fetch_azure_token(source, *agent, now);
    });
    return out;
  };
  if (azure.bearer_token) return bearer(*azure.bearer_token);
  if (azure.sas_token) {
    out.kind = AzureCredential::Kind::Sas;
    out.sas = *azure.sas_token;
    return out;
  }
  // A shared key signs in the name of an account, so without an account both key sources are
  // skipped.
  if (account) {
    std::optional<std::string> key;
    // An AWS-style key pair serves as a shared key only if its id is the account name, letter case
    // aside. Otherwise it belongs to something else and is ignored. An explicit account_key on the
    // line after replaces it.
    if (handed_over && handed_over->access_key_id.size() == account->size() &&
        string::equal_ignoring_ascii_case(handed_over->access_key_id, *account))
      key = handed_over->secret_access_key;
    if (azure.account_key) key = azure.account_key;
    if (key) {
      // The stored key is the decoded bytes, not the base64 text. White space around it, such as a
      // newline from a file, is trimmed first; text that still does not decode is an error rather
      // than a reason to try the next source.
      std::optional<std::string> decoded = auth::base64_decode(string::trim_unicode_white_space(*key));
      if (!decoded) return invalid_input("expected a base64 Azure account key: the text is not standard base64");
      out.kind = AzureCredential::Kind::SharedKey;
      out.shared_key = auth::SharedKeyCredential{*account, std::move(*decoded)};
      return out;
    }
  }
  std::string authority = azure.authority_host.value_or(std::string(kAzureAuthorityHost));
  if (properties.tenant_id && properties.client_id) {
    std::string url = authority + "/" + *properties.tenant_id + "/oauth2/v2.0/token";
    // Both application sign-ins need tenant and client id; the secret is preferred over the token
    // file when both are set.
    if (properties.client_secret) return bearer(AzureClientSecret{url, *properties.client_id, *properties.client_secret});
    if (azure.federated_token_file)
      return bearer(AzureClientAssertion{url, *properties.client_id, *azure.federated_token_file});
  }
  if (azure.use_managed_identity) return bearer(AzureManagedIdentity{properties.client_id, environment});
  return out;
}

// Chooses a token source by rank: anonymous, a fixed token, credentials JSON from the options,
// then a file they name, GOOGLE_APPLICATION_CREDENTIALS, gcloud's default file, and last the
// metadata server. Files are read and parsed here, so bad ones fail the build of the client;
// tokens are fetched later, through the lease.
Result<GoogleCredential> google_credential_from_settings(const ClientConfig& config,
                                                         std::shared_ptr<http::HttpAgent> agent) {
  const s3::GoogleProperties& google = config.properties.google;
  GoogleCredential out;
  if (config.options.anonymous) return out;
  out.anonymous = false;
  if (google.access_token) {
    std::string token = *google.access_token;
    // The fixed token carries no expiry time, and the fetch hands back the same text at each call.
    out.lease = token_lease("Google bearer token", [token](env::Instant) { return Result<BearerToken>(BearerToken{token, std::nullopt}); });
    return out;
  }
  std::optional<std::string> text = google.service_account_json;
  if (!text && google.service_account_file) {
    text = aws::read_whole_file(*google.service_account_file);
    // A file that was named but cannot be read is an error. Falling through would silently sign in
    // as some other identity.
    if (!text)
      return invalid_input(fmt::format("could not read the Google credentials file {}: {}", *google.service_account_file,
                                       std::strerror(errno)));
  }
  if (!text) {
    if (auto path = env_value(config, "GOOGLE_APPLICATION_CREDENTIALS")) {
      text = aws::read_whole_file(*path);
      if (!text)
        return invalid_input(fmt::format("could not read the Google credentials file {}: {}", *path, std::strerror(errno)));
    } else if (auto home = env_value(config, "HOME")) {
      std::string folder = env_value(config, "CLOUDSDK_CONFIG").value_or(*home + "/.config/gcloud");
      // This file is only a guess at a usual place, so failing to read it is no error: text stays
      // empty and the metadata server is used.
      text = aws::read_whole_file(folder + "/application_default_credentials.json");
    }
  }
  // Stands as the fallback; it is replaced below by parsed credentials or by a metadata host that
  // was configured.
  GoogleTokenSource source = GoogleMetadataServer{std::string(kGoogleMetadataHost)};
  if (text) {
    KS_ASSIGN_OR_RETURN(source, parse_google_credentials(*text));
    // The parsed source is moved into the wrapper as the identity that asks for impersonation. The
    // wrapper is held by pointer because it contains a token source itself.
    if (google.target_principal)
      source = std::make_shared<const GoogleImpersonated>(
          GoogleImpersonated{std::move(source), impersonation_url(*google.target_principal), {}});
  } else {
    // The option outranks GCE_METADATA_HOST, which outranks GCE_METADATA_ROOT; with none of them
    // set the fallback host stays.
    std::optional<std::string> host = google.metadata_host;
    if (!host) host = env_value(config, "GCE_METADATA_HOST");
    if (!host) host = env_value(config, "GCE_METADATA_ROOT");
    if (host) source = GoogleMetadataServer{*host};
  }
  std::string scope = google.scopes.value_or(std::string(kGoogleStorageScope));
  out.lease = token_lease("Google bearer token", [source = std::move(source), agent, scope](env::Instant now) {
    return fetch_google_token(source, *agent, scope, now);
  });
  return out;
}

uri::Url strip_location_secrets(const uri::Url& location) {
  const uri::Uri& u = location.uri();
  std::string_view authority = u.authority();
  const std::size_t at = authority.rfind('@');
  std::string kept_user;
  std::string_view host = authority;
  if (at != std::string_view::npos) {
    std::string_view user = authority.substr(0, at);
    const std::size_t colon = user.find(':');
    // User information without a colon holds no password. In Azure locations it is the container
    // name, so it has to stay.
    if (colon == std::string_view::npos && !u.query() && !u.fragment()) return location;
    if (colon != std::string_view::npos) {
      host = authority.substr(at + 1);
      // In Azure locations the container stands before the "@", so the text before the colon is
      // kept while the rest is cut. For the other schemes the whole user part goes, key id
      // included.
      const bool azure = u.scheme().is(uri::KnownScheme::Az) || u.scheme().is(uri::KnownScheme::Abfs) ||
                         u.scheme().is(uri::KnownScheme::Abfss) || u.scheme().is(uri::KnownScheme::Wasb) ||
                         u.scheme().is(uri::KnownScheme::Wasbs);
      if (azure && colon > 0) kept_user = std::string(user.substr(0, colon)) + "@";
    }
  } else if (!u.query() && !u.fragment()) {
    return location;
  }
  Result<uri::Url> rebuilt =
      uri::Url::from_str(fmt::format("{}://{}{}{}", u.scheme().word(), kept_user, host, u.path()));
  return rebuilt ? std::move(*rebuilt) : location;
}

namespace {

Result<uri::Url> read_location_text(std::string_view text) {
  Result<uri::Url> parsed = uri::Url::from_str(text);
  if (parsed) return parsed;
  // A "%" that starts no escape is the character itself in an object key:
  // it is read as "%25". Only the path is read so; anything else still
  // refuses the text.
  auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return parsed;
  std::optional<uri::UriScheme> scheme = uri::read_uri_scheme(text.substr(0, scheme_end));
  if (!scheme || !scheme->is_object_store()) return parsed;
  const std::size_t path_at = text.find('/', scheme_end + 3);
  const std::size_t path_end = text.find_first_of("?#", scheme_end + 3);
  // With no query or fragment path_end is npos, the largest value, so the comparison holds off
  // only a slash that lies inside a query or fragment, where there is no path to mend.
  if (path_at == std::string_view::npos || path_at > path_end) return parsed;
  std::string escaped(text.substr(0, path_at));
  bool changed = false;
  const std::size_t end = std::min(path_end, text.size());
  for (std::size_t i = path_at; i < end; ++i) {
    escaped.push_back(text[i]);
    // Both hex digits must lie before end, so an escape cannot borrow characters from the query. A
    // path ending in "%2" becomes "%252".
    if (text[i] == '%' && !(i + 2 < end && hex(text[i + 1]) && hex(text[i + 2]))) {
      escaped += "25";
      changed = true;
    }
  }
  // Nothing was escaped, so parsing again would fail in the same way; the first error is returned.
  if (!changed) return parsed;
  escaped.append(text.substr(end));
  Result<uri::Url> lenient = uri::Url::from_str(escaped);
  // If the mended text fails too, the error of the original text is returned, so the message
  // speaks of what the user wrote.
  return lenient ? std::move(lenient) : std::move(parsed);
}

}  // namespace

// The location passes through strip_location_secrets first, because error messages end up in logs
// and on screens.
Error location_naming_error(const uri::Url& location) {
  const uri::UriScheme& scheme = location.uri().scheme();
  const bool bucket = scheme.is(uri::KnownScheme::S3) || scheme.is(uri::KnownScheme::S3a) ||
                      scheme.is(uri::KnownScheme::S3n) || scheme.is(uri::KnownScheme::Gs) ||
                      scheme.is(uri::KnownScheme::Gcs);
  return invalid_input(fmt::format("expected an object-store location naming a {}, got {}",
                                   bucket ? "bucket" : "container", strip_location_secrets(location).to_string()));
}

// Accepts a URL only if it is on an object store and names a bucket or container. S3 Tables
// locations are excluded although their scheme counts as an object store. Each other parsed URL
// gets the naming error; text that does not parse keeps its parse error.
Result<uri::Url> object_store_url_from_text(std::string_view text) {
  KS_ASSIGN_OR_RETURN(uri::Url url, read_location_text(text));
  if (url.uri().scheme().is_object_store() && !url.uri().scheme().is(uri::KnownScheme::S3tables)) {
    std::optional<uri::StoreEndpoint> endpoint = uri::parse_store_endpoint(url.uri());
    if (endpoint && endpoint->bucket && !endpoint->bucket->empty()) return url;
  }
  return location_naming_error(url);
}

namespace {

// The bucket of a location and the text its handles' locations start with.
void set_shown_location(S3Client& client, const uri::Url& location) {
  // The copy must stay alive through the function: the path, the authority and the parsed key are
  // views into it.
  const uri::Url shown = strip_location_secrets(location);
  const uri::Uri& u = shown.uri();
  std::optional<uri::StoreEndpoint> parsed = uri::parse_store_endpoint(u);
  if (!parsed || !parsed->bucket || parsed->bucket->empty()) return;
  const std::string_view path = u.path();
  // The key is a slice of the path: the base is what precedes it.
  const auto path_at = reinterpret_cast<std::uintptr_t>(path.data());
  // Integers are compared because ordering pointers into unrelated buffers is unspecified, and an
  // empty key may point anywhere. In that case the whole path serves as the base. With path "/a/b"
  // and a key starting at "a", key_at is 1.
  const auto key_from = reinterpret_cast<std::uintptr_t>(parsed->key.data());
  const std::size_t key_at =
      path.empty() || key_from < path_at || key_from > path_at + path.size() ? path.size() : key_from - path_at;
  Result<Text> bucket = uri::percent_decode(Text::from_lossy(*parsed->bucket), "uri path");
  // The bucket is kept decoded for use as a name, while location_base keeps the escaped form so
  // that it stays a valid location prefix.
  client.location_bucket = bucket ? std::string(bucket->view()) : std::string(*parsed->bucket);
  client.location_base = fmt::format("{}://{}{}", u.scheme().word(), u.authority(), path.substr(0, key_at));
  // Handles append their key to this base, so it has to end in a slash even when the location had
  // no path.
  if (!client.location_base.ends_with('/')) client.location_base.push_back('/');
}

}  // namespace

// The order of the steps matters: endpoints are settled per source before the merge, checks run on
// the merged settings, the region precedes the endpoint that embeds it, and the endpoint's account
// and the agent precede the credentials. The first failing step returns its error and no client.
Result<std::shared_ptr<S3Client>> build_s3_client(const uri::Url& location, ClientConfig config) {
  std::string_view scheme = location.uri().scheme().word();
  std::optional<StoreKind> kind = store_kind_of_scheme(scheme);
  if (!kind) return invalid_input(fmt::format("expected a location on an object store, got the scheme {}", scheme));

  settle_endpoint(config.properties, *kind);
  // The blob endpoint the options name (a connection string's) is theirs
  // as much as an endpoint option: the environment's does not replace it.
  if (*kind == StoreKind::AzureBlobStorage && !config.properties.endpoint && config.properties.azure.blob_endpoint)
    config.properties.endpoint = config.properties.azure.blob_endpoint;

  if (config.options.read_environment) {
    // Only the process environment is scanned for options; a supplied
    // environment serves the credential chain and the endpoint variables.
    std::vector<s3::EnvironmentPair> variables;
    // For a supplied environment the list stays empty, so the call below then finds no variables
    // to turn into options.
    if (config.environment.is_process()) variables = s3::process_environment_variables();
    KS_ASSIGN_OR_RETURN(s3::EnvironmentOptions from_env, s3::options_from_environment(config.options, variables));
    settle_endpoint(from_env.properties, *kind);
    const s3::StorageProperties& given = config.properties;
    // Has to be worked out before merge_properties runs: given refers to the live properties, and
    // afterwards a source from the environment would look like an explicit one.
    bool names_source = (given.access_key_id && given.secret_access_key) || given.profile || given.role_arn ||
                        given.web_identity_token_file || given.credential_process || given.sso_start_url ||
                        given.credential_source;
    config.options = s3::merge_client_options(std::move(config.options), from_env.options, names_source);
    merge_properties(config.properties, from_env.properties);
  }

  // A sign-in the options leave incomplete is named before their encryption.
  KS_TRY(check_sign_in_options(config.properties));
  KS_ASSIGN_OR_RETURN(std::optional<ServerSideEncryption> encryption, encryption_from_properties(config.properties));
  // Checked once the store kind is known, so encryption settings the store cannot take fail here
  // rather than at the first request.
  if (encryption) KS_TRY(check_encryption_for_store(*encryption, *kind));

  // The session of the settings, then made unsigned for an anonymous client,
  // else given the credentials the options (or the location) carry.
  auto session = aws::new_aws_session(session_settings(config), aws_credential_chain());
  std::optional<s3::AwsCredentials> keys = explicit_credentials(config);
  // Only for Amazon S3, since in Azure locations the text before the "@" names the container.
  if (!keys && *kind == StoreKind::AmazonS3) keys = userinfo_credentials(location);
  // Anonymous wins over keys that were also given. Without either, the session is left to find
  // credentials through the chain it was made with.
  if (config.options.anonymous) session = aws::with_unsigned(*session, true);
  else if (keys) session = aws::with_credentials(*session, std::move(*keys));

  KS_ASSIGN_OR_RETURN(std::optional<std::string> bundle, aws::load_ca_bundle(*session));

  if (config.options.max_attempts == 3)
    if (std::optional<uint32_t> attempts = session->configured_max_attempts()) config.options.max_attempts = *attempts;
  // The profile decides about payload signing only when neither the options nor the environment
  // did; both are already merged at this point.
  if (*kind == StoreKind::AmazonS3 && !config.properties.s3.payload_signing)
    if (auto profile = session->current_profile())
      if (auto signing = aws::profile_get_nested(*profile, "s3", "payload_signing_enabled"))
        config.properties.s3.payload_signing = env::is_truthy_setting(*signing);
  std::optional<uri::StoreEndpoint> parsed = uri::parse_store_endpoint(location.uri());
  std::string region = client_region(config, *session, parsed ? parsed->region : std::nullopt);
  KS_ASSIGN_OR_RETURN(StoreEndpoint endpoint, resolve_store_endpoint(*kind, location, config, *session, region));

  auto client = std::make_shared<S3Client>(region);
  client->store_kind = *kind;
  client->location_scheme = std::string(scheme);
  set_shown_location(*client, location);
  http::AgentSettings agent;
  // Durations become whole milliseconds, and any rest below one is dropped: 5 seconds and
  // 250000000 nanoseconds give 5250.
  agent.connect_timeout_ms = config.options.connect_timeout.seconds * 1000 + config.options.connect_timeout.nanos / 1000000;
  agent.request_timeout_ms = config.options.request_timeout.seconds * 1000 + config.options.request_timeout.nanos / 1000000;
  agent.proxy = config.options.proxy;
  agent.ca_bundle_path = bundle;
  // Built before the store credentials because their token leases share this agent, and with it
  // the proxy, timeouts and CA bundle.
  client->agent = http::build_http_agent(std::move(agent));
  std::optional<s3::AwsCredentials> handed_over = config.options.credentials;
  if (!handed_over && config.properties.access_key_id && config.properties.secret_access_key)
    handed_over = s3::new_aws_credentials(*config.properties.access_key_id, *config.properties.secret_access_key);
  if (*kind == StoreKind::GoogleCloudStorage) {
    KS_ASSIGN_OR_RETURN(client->google_credential, google_credential_from_settings(config, client->agent));
  }
  if (*kind == StoreKind::AzureBlobStorage) {
    // Takes the account that resolve_store_endpoint settled, so the shared key signs for the same
    // account the host or path names.
    KS_ASSIGN_OR_RETURN(client->azure_credential,
                        azure_credential_from_settings(config.properties, endpoint.account, handed_over,
                                                       config.options.anonymous, client->agent, config.environment));
  }
  // The moves come last because the steps above still read endpoint and config. Once config has
  // moved into settings it must not be used again.
  client->encryption = std::move(encryption);
  client->endpoint = std::move(endpoint);
  client->session = std::move(session);
  client->jitter_counter.store(jitter_seed());
  client->settings = std::move(config);
  return client;
}

}  // namespace kestrum::objstore
