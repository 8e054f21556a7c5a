/*
 * Maps each accepted spelling of a storage option to a small handler that parses the value and
 * writes it to the client options or the storage properties. Handlers are lambdas without
 * captures, kept as plain function pointers in a hash map that is built on first use; what they
 * work on reaches them through an Apply record. apply_storage_option looks up the key, runs the
 * handler and hands back the options. Several rows write the same field, so the order in which a
 * caller applies options matters. Keys must already be in the form normalize_option_key gives,
 * because the lookup is exact.
 */
#include "kestrum/s3/option_table.h"

#include <initializer_list>
#include <limits>
#include <string>
#include <unordered_map>

#include "kestrum/error/panic.h"

namespace kestrum::s3 {
namespace {

using Text_ = std::optional<std::string>;

// The references point at the caller's properties and at the by-value options of
// apply_storage_option, so a record must not outlive that call.
struct Apply {
  ClientOptions& options;
  StorageProperties& properties;
  std::string_view key;  // as given
  std::string_view value;
};

using Handler = Status (*)(Apply&);

void put(Text_& field, std::string_view value) { field = std::string(value); }

// The assignment runs only after a successful parse, which is what keeps a field at its former
// value when the text is refused. It runs before this function returns, so the callers' lambdas
// may capture by reference.
template <class T>
Status store(Result<T> parsed, auto&& assign) {
  if (!parsed.has_value()) return std::move(parsed.error());
  assign(std::move(*parsed));
  return ok();
}

// Rows live only while the table is built. The map copies the key views, and these point at string
// literals, so nothing dangles once the rows are gone.
struct Row {
  std::initializer_list<std::string_view> keys;
  Handler handler;
};

// The macros paste a member path after "a.properties.", which lets a nested field such as
// google.project be named directly. The outer lambda captures nothing, as the conversion to a
// function pointer requires.
#define KS_TEXT(field) [](Apply& a) -> Status { put(a.properties.field, a.value); return ok(); }
// Here the inner lambda does the capturing; the outer one stays capture-free and can still become
// a Handler.
#define KS_BOOL(field) \
  [](Apply& a) -> Status { return store(parse_bool(a.key, a.value), [&](bool v) { a.properties.field = v; }); }
// Same shape as the boolean form, with the value read as seconds, fractions included.
#define KS_SECONDS(field)                                                                       \
  [](Apply& a) -> Status {                                                                      \
    return store(parse_seconds(a.key, a.value), [&](OptionDuration v) { a.properties.field = v; }); \
  }

// Initialization of the static pointer runs once even when several threads call first. The map is
// left allocated until the process ends, so the returned reference stays valid during static
// destruction too.
const std::unordered_map<std::string_view, Handler>& table() {
  static const auto* built = [] {
    const Row rows[] = {
        // Client-wide settings.
        {{"blocksize", "block_size", "chunk_size", "part_size", "upload_chunk_size", "multipart_part_size",
          "multipart_part_size_bytes"},
         [](Apply& a) -> Status {
           // Sizes may carry a unit, and a product too large for 64 bits arrives as the largest
           // value rather than as an error. Zero is stored as given.
           return store(parse_byte_count(a.key, a.value), [&](uint64_t v) { a.options.part_size = v; });
         }},
        {{"multipart_threshold", "multipart_threshold_bytes"},
         [](Apply& a) -> Status {
           return store(parse_byte_count(a.key, a.value), [&](uint64_t v) { a.options.multipart_threshold = v; });
         }},
        {{"max_attempts"},
         [](Apply& a) -> Status {
           // The count includes the first try, so zero is raised to one.
           return store(parse_whole_number(a.key, a.value),
                        [&](uint32_t v) { a.options.max_attempts = v == 0 ? 1 : v; });
         }},
        {{"max_retries", "num_retries", "retry_num_retries"},
         [](Apply& a) -> Status {
           return store(parse_whole_number(a.key, a.value), [&](uint32_t v) {
             // Retries come after the first try, so 3 retries are stored as 4 attempts. The
             // largest value is kept as it is, because adding one would wrap to zero. This row and
             // max_attempts write the same field, and the later option wins.
             a.options.max_attempts = v == std::numeric_limits<uint32_t>::max() ? v : v + 1;
           });
         }},
        {{"max_keys", "max_results", "page_size", "list_page_size"},
         [](Apply& a) -> Status {
           return store(parse_whole_number(a.key, a.value), [&](uint32_t v) {
             // Clamped before the cast to 16 bits: 70000 becomes 65535, where a bare cast would
             // leave 4464.
             a.options.list_page_size = static_cast<uint16_t>(std::min<uint32_t>(v, 65535));
           });
         }},
        {{"timeout", "request_timeout"},
         [](Apply& a) -> Status {
           return store(parse_seconds(a.key, a.value), [&](OptionDuration v) { a.options.request_timeout = v; });
         }},
        {{"connect_timeout", "connection_timeout"},
         [](Apply& a) -> Status {
           return store(parse_seconds(a.key, a.value), [&](OptionDuration v) { a.options.connect_timeout = v; });
         }},
        {{"anonymous", "allow_anonymous", "no_sign_request"},
         [](Apply& a) -> Status {
           return store(parse_bool(a.key, a.value), [&](bool v) {
             a.options.anonymous = v;
             // Turning anonymous access on also drops credentials already held in the options.
             // Turning it off does not bring them back, and key texts stored in the properties are
             // left alone either way.
             if (v) a.options.credentials.reset();
           });
         }},
        {{"allow_bucket_creation", "allow_container_creation"},
         [](Apply& a) -> Status {
           return store(parse_bool(a.key, a.value), [&](bool v) { a.options.allow_bucket_creation = v; });
         }},
        {{"allow_bucket_deletion", "allow_container_deletion"},
         [](Apply& a) -> Status {
           return store(parse_bool(a.key, a.value), [&](bool v) { a.options.allow_bucket_deletion = v; });
         }},
        {{"path_style", "use_path_style", "force_path_style"},
         [](Apply& a) -> Status {
           // Shares its field with the virtual addressing row below, so whichever of the two is
           // applied last decides.
           return store(parse_bool(a.key, a.value), [&](bool v) { a.options.path_style = v; });
         }},
        {{"virtual_addressing", "force_virtual_addressing", "virtual_hosted_style_request"},
         [](Apply& a) -> Status {
           // The opposite switch for the same field: "true" here stores false in path_style.
           return store(parse_bool(a.key, a.value), [&](bool v) { a.options.path_style = !v; });
         }},
        {{"proxy", "proxy_url", "proxy_uri", "proxy_options"},
         [](Apply& a) -> Status {
           // The helper takes the whole options record and returns it, so it is moved out and
           // assigned back. This row has no parse step and reports no error of its own.
           a.options = set_client_proxy(std::move(a.options), a.value);
           return ok();
         }},
        // Endpoints, regions and AWS credentials.
        {{"host", "endpoint", "endpoint_url", "service_host", "blob_endpoint", "storage_endpoint",
          "endpoint_override", "storage_blob_endpoint"},
         KS_TEXT(endpoint)},
        {{"endpoint_url_s3"}, KS_TEXT(s3_endpoint)},
        {{"scheme"}, KS_TEXT(scheme)},
        {{"region", "location"}, KS_TEXT(region)},
        {{"default_region"}, KS_TEXT(default_region)},
        {{"access_key", "access_key_id", "hmac_key_id", "hmac_access_key"}, KS_TEXT(access_key_id)},
        {{"secret_key", "secret_access_key", "hmac_secret", "hmac_secret_key"}, KS_TEXT(secret_access_key)},
        {{"session_token"}, KS_TEXT(session_token)},
        {{"ca_bundle"}, KS_TEXT(ca_bundle)},
        {{"fips_endpoint", "use_fips_endpoint"}, KS_BOOL(use_fips_endpoint)},
        {{"dualstack_endpoint", "use_dualstack_endpoint"}, KS_BOOL(use_dualstack_endpoint)},
        // Roles, profiles, single sign-on, instance metadata.
        {{"role_arn"}, KS_TEXT(role_arn)},
        {{"session_name", "role_session_name"}, KS_TEXT(role_session_name)},
        {{"external_id", "role_external_id"}, KS_TEXT(external_id)},
        {{"mfa_serial", "role_mfa_serial"}, KS_TEXT(mfa_serial)},
        {{"role_duration", "role_session_duration", "assume_role_duration_seconds"}, KS_SECONDS(role_session_duration)},
        {{"sts_endpoint", "role_sts_endpoint"}, KS_TEXT(sts_endpoint)},
        {{"sts_region", "role_region"}, KS_TEXT(sts_region)},
        {{"sts_regional_endpoints"},
         [](Apply& a) -> Status {
           // Takes "legacy" and "regional" as well as the usual boolean words; "regional" stores
           // true.
           return store(parse_regional_switch(a.key, a.value),
                        [&](bool v) { a.properties.sts_regional_endpoints = v; });
         }},
        {{"profile", "profile_name"}, KS_TEXT(profile)},
        {{"source_profile", "role_source_profile"}, KS_TEXT(source_profile)},
        {{"credential_source", "role_credential_source"},
         [](Apply& a) -> Status {
           // The parser gets the value alone, so its error cannot name the option key.
           return store(parse_credential_source(a.value),
                        [&](CredentialSource v) { a.properties.credential_source = v; });
         }},
        {{"web_identity_token_file", "role_web_identity_token_file"}, KS_TEXT(web_identity_token_file)},
        {{"credential_process"}, KS_TEXT(credential_process)},
        {{"config_file"}, KS_TEXT(config_file)},
        {{"shared_credentials_file"}, KS_TEXT(shared_credentials_file)},
        {{"sso_start_url"}, KS_TEXT(sso_start_url)},
        {{"sso_region"}, KS_TEXT(sso_region)},
        {{"sso_account_id"}, KS_TEXT(sso_account_id)},
        {{"sso_role_name"}, KS_TEXT(sso_role_name)},
        {{"sso_session", "sso_session_name"}, KS_TEXT(sso_session_name)},
        {{"ec2_metadata_endpoint", "metadata_service_endpoint", "ec2_metadata_service_endpoint"},
         KS_TEXT(ec2_metadata_endpoint)},
        {{"metadata_disabled", "ec2_metadata_disabled"}, KS_BOOL(ec2_metadata_disabled)},
        {{"metadata_service_timeout", "ec2_metadata_service_timeout"}, KS_SECONDS(ec2_metadata_timeout)},
        {{"metadata_service_num_attempts", "ec2_metadata_service_num_attempts"},
         [](Apply& a) -> Status {
           // Unlike max_attempts, a zero is stored unchanged here.
           return store(parse_whole_number(a.key, a.value),
                        [&](uint32_t v) { a.properties.ec2_metadata_attempts = v; });
         }},
        // Server-side encryption.
        {{"sse", "sse_type", "encryption_type", "server_side_encryption"}, KS_TEXT(sse_type)},
        {{"sse_key", "customer_key", "encryption_key"}, KS_TEXT(sse_key)},
        {{"encryption_scope"},
         [](Apply& a) -> Status {
           // One option sets two fields: the type is fixed to "scope" and the value goes to the
           // key field. It overwrites an earlier sse_type or sse_key, and a later one of those
           // replaces just its own half.
           a.properties.sse_type = "scope";
           put(a.properties.sse_key, a.value);
           return ok();
         }},
        {{"sse_md5", "sse_key_md5", "customer_key_sha256", "encryption_key_sha256"}, KS_TEXT(sse_key_digest)},
        {{"kms_key_id", "kms_key_name", "sse_kms_key", "sse_kms_key_id"}, KS_TEXT(kms_key_id)},
        {{"sse_context", "encryption_context", "sse_encryption_context"}, KS_TEXT(encryption_context)},
        {{"sse_bucket_key", "bucket_key_enabled", "sse_bucket_key_enabled"}, KS_BOOL(bucket_key_enabled)},
        // Amazon S3 requests.
        {{"storage_class"},
         [](Apply& a) -> Status {
           // The handler does not look at which store is in use, so the class is recorded for both
           // S3 and Google.
           put(a.properties.s3.storage_class, a.value);
           put(a.properties.google.storage_class, a.value);
           return ok();
         }},
        {{"request_payer", "requester_pays", "requester_pays_enabled"},
         [](Apply& a) -> Status {
           // Accepts the word "requester" besides the boolean words, so either form turns the
           // switch on.
           return store(parse_requester_switch(a.key, a.value), [&](bool v) { a.properties.s3.requester_pays = v; });
         }},
        {{"sign_payload", "payload_signing", "payload_signing_enabled"}, KS_BOOL(s3.payload_signing)},
        {{"checksum", "checksum_algorithm"},
         [](Apply& a) -> Status {
           // Dashes, underscores and case are ignored by the parser, so "SHA-256" and "sha256"
           // choose the same algorithm.
           return store(parse_checksum_algorithm(a.value),
                        [&](ChecksumAlgorithm v) { a.properties.s3.checksum_algorithm = v; });
         }},
        // Google Cloud Storage.
        {{"project", "project_id", "cloud_project"}, KS_TEXT(google.project)},
        {{"user_project", "billing_project", "requester_pays_project"}, KS_TEXT(google.user_project)},
        {{"quota_project", "quota_project_id"}, KS_TEXT(google.quota_project)},
        {{"service_account", "credentials_file", "service_account_file", "application_credentials",
          "application_default_credentials"},
         KS_TEXT(google.service_account_file)},
        {{"credentials_json", "service_account_info", "service_account_json"}, KS_TEXT(google.service_account_json)},
        {{"oauth2_token"}, KS_TEXT(google.access_token)},
        {{"access_token", "bearer_token"},
         [](Apply& a) -> Status {
           // A bare access token could belong to either service, so it is stored for both. The
           // oauth2_token row above sets the Google one alone.
           put(a.properties.google.access_token, a.value);
           put(a.properties.azure.bearer_token, a.value);
           return ok();
         }},
        {{"impersonate", "target_principal", "impersonate_service_account"}, KS_TEXT(google.target_principal)},
        {{"scope", "scopes", "oauth_scope"}, KS_TEXT(google.scopes)},
        {{"acl", "canned_acl", "predefined_acl"}, KS_TEXT(google.predefined_acl)},
        {{"metadata_host", "gce_metadata_host"}, KS_TEXT(google.metadata_host)},
        // Azure Blob Storage and application identities.
        {{"account", "account_name", "storage_account_name"}, KS_TEXT(azure.account_name)},
        {{"shared_key", "account_key", "storage_key", "storage_account_key"}, KS_TEXT(azure.account_key)},
        {{"sas", "sas_token", "storage_sas_token", "shared_access_signature"},
         [](Apply& a) -> Status {
           // The current Azure record goes in and the returned one replaces it whole, so fields
           // set by earlier options reach the helper.
           a.properties.azure = set_sas_token(a.properties.azure, a.value);
           return ok();
         }},
        {{"federated_token_file", "workload_identity_token_file"}, KS_TEXT(azure.federated_token_file)},
        {{"api_version", "blob_api_version"}, KS_TEXT(azure.api_version)},
        {{"tier", "blob_tier", "access_tier"}, KS_TEXT(azure.access_tier)},
        {{"authority_host"},
         [](Apply& a) -> Status {
           // Goes through a helper like the SAS token, instead of a plain text store, and likewise
           // replaces the whole record.
           a.properties.azure = set_authority_host(a.properties.azure, a.value);
           return ok();
         }},
        {{"msi", "managed_identity", "use_managed_identity"},
         [](Apply& a) -> Status {
           return store(parse_bool(a.key, a.value), [&](bool v) { a.properties.azure.use_managed_identity = v; });
         }},
        {{"data_lake", "use_data_lake", "hierarchical_namespace"},
         [](Apply& a) -> Status {
           return store(parse_bool(a.key, a.value), [&](bool v) { a.properties.azure.hierarchical_namespace = v; });
         }},
        {{"blob_type"},
         [](Apply& a) -> Status {
           // The value is parsed before the assignment, so an unknown blob type fails and keeps
           // the former one.
           return store(parse_blob_type(a.value), [&](AzureBlobType v) { a.properties.azure.blob_type = v; });
         }},
        {{"connection_string", "storage_connection_string"},
         [](Apply& a) -> Status {
           // Starts from the Azure record built so far, so the outcome can depend on Azure options
           // applied earlier; those applied later write over what this one sets.
           a.properties.azure = parse_azure_connection_string(a.properties.azure, a.value);
           return ok();
         }},
        {{"tenant", "tenant_id"}, KS_TEXT(tenant_id)},
        {{"client_id"}, KS_TEXT(client_id)},
        {{"client_secret"}, KS_TEXT(client_secret)},
        // Refused: a custom signer would be silently ignored.
        {{"signer", "signer_uri", "signer_endpoint"},
         [](Apply& a) -> Status {
           // Fails for whatever value is given and touches neither record. The message opens with
           // the key as the source wrote it, so the user can find the setting to remove.
           std::string message(a.key);
           message.append(" asks for something this object-store client does not do; remove it rather than have it "
                          "silently not happen");
           return Error::io(IoError::custom(IoKind::InvalidInput, Text::from_lossy(message)));
         }},
    };
    auto* map = new std::unordered_map<std::string_view, Handler>();
    for (const Row& row : rows)
      for (std::string_view key : row.keys) {
        // emplace keeps the existing entry and returns false for a known key, so without the
        // assertion a spelling listed twice would silently keep its first handler. The check
        // covers the whole table the first time it is built: adding "region" to a second row would
        // trip it on the first option applied.
        bool inserted = map->emplace(key, row.handler).second;
        KS_ASSERT(inserted, "a storage option key stands in two rows");
      }
    return map;
  }();
  return *built;
}

#undef KS_TEXT
#undef KS_BOOL
#undef KS_SECONDS

}  // namespace

Result<ClientOptions> apply_storage_option(ClientOptions options, std::string_view key, std::string_view given_key,
                                           std::string_view value, StorageProperties& properties) {
  const auto& rows = table();
  auto found = rows.find(key);
  // An unknown key is no error: the options come back unchanged. This lets a broad environment
  // prefix match variables that are not storage options. A key that was not normalized, such as
  // "Part-Size", also ends up here, while "part_size" is found.
  if (found == rows.end()) return options;
  // The record refers to the local options, so what the handler writes is in the value returned
  // below. Its key is the given spelling, not the one used for the lookup.
  Apply apply{options, properties, given_key, value};
  Status done = found->second(apply);
  // Handlers that can fail parse first and assign afterwards, so the properties are still
  // unwritten here. The local options are dropped, so a caller that moved its own in does not get
  // them back on failure.
  if (!done.has_value()) return std::move(done.error());
  return options;
}

}  // namespace kestrum::s3
