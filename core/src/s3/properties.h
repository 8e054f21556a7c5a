#pragma once
// The settings an object-store client is built from: the client-wide
// options, and the storage properties that the option table collects
// (endpoints, regions, the AWS credential chain's settings, encryption,
// application identities and the three per-store parts).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrum/s3/credentials.h"
#include "kestrum/s3/option_values.h"

namespace kestrum::s3 {

enum class CredentialSource : uint8_t { Environment, Ec2InstanceMetadata, EcsContainer };

struct ClientOptions {
  std::vector<std::string> env_prefixes{"AWS_", "GOOGLE_", "AZURE_", "KESTRUM_"};
  // User metadata every upload of the client carries, (name, value) in order.
  std::vector<std::pair<std::string, std::string>> metadata;
  bool read_environment = true;
  std::optional<std::string> proxy;
  std::optional<AwsCredentials> credentials;
  OptionDuration request_timeout{120, 0};
  OptionDuration connect_timeout{10, 0};
  uint64_t part_size = 16777216;
  uint64_t multipart_threshold = 67108864;
  uint32_t max_attempts = 3;
  uint16_t list_page_size = 1000;
  bool anonymous = false;
  bool allow_bucket_creation = true;
  bool allow_bucket_deletion = true;
  std::optional<bool> path_style;
};

ClientOptions default_client_options();
// The explicit options laid over the environment's: every field the explicit
// options leave unset, or at its default, takes the environment's value
// (`max_attempts` 0 read as 1; the environment's metadata names trimmed and
// in lower case). Explicit credentials are never replaced and
// an explicit `anonymous` stays; when neither side has credentials, an
// anonymous environment makes the result anonymous unless the explicit
// settings name a credential source of their own.
ClientOptions merge_client_options(ClientOptions given, const ClientOptions& environment,
                                   bool given_names_credential_source);
// The text trimmed; an empty one removes the proxy.
ClientOptions set_client_proxy(ClientOptions options, std::string_view text);

struct S3Properties {
  std::optional<std::string> storage_class;
  bool requester_pays = false;
  std::optional<bool> payload_signing;
  std::optional<ChecksumAlgorithm> checksum_algorithm;
};

struct GoogleProperties {
  std::optional<std::string> project, user_project, quota_project, service_account_file, service_account_json,
      access_token, target_principal, scopes, storage_class, predefined_acl, metadata_host;
};

struct AzureStorageConfig {
  std::optional<std::string> account_name, account_key, sas_token, bearer_token, federated_token_file, api_version, access_tier, authority_host, blob_endpoint;
  bool use_managed_identity = false;
  bool hierarchical_namespace = false;
  AzureBlobType blob_type = AzureBlobType::Block;
};

// Trimmed, then every leading "?" removed (an empty rest is stored).
AzureStorageConfig set_sas_token(AzureStorageConfig azure, std::string_view text);
// Trimmed, then every trailing "/" removed (an empty rest is stored).
AzureStorageConfig set_authority_host(AzureStorageConfig azure, std::string_view text);

// The storage emulator's development account: used only when a connection
// string asks for development storage. The key is the emulator's published
// development key, kept here as a setting and never sent anywhere else.
struct DevelopmentStorage {
  std::string account = "devstoreaccount1";
  std::string account_key =
      "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";
  std::string blob_endpoint = "http://127.0.0.1:10000/devstoreaccount1";
};
inline constexpr std::string_view kAzureEndpointSuffix = "core.windows.net";

// Reads ";"-separated key=value settings into the Azure part; never fails.
// With development storage the emulator's account, key and endpoint are used
// whatever the text names; a shared access signature in the text is kept.
AzureStorageConfig parse_azure_connection_string(AzureStorageConfig azure, std::string_view text,
                                                 const DevelopmentStorage& development = {});

struct StorageProperties {
  std::optional<std::string> endpoint, s3_endpoint, scheme, region, default_region, access_key_id,
      secret_access_key, session_token, role_arn, role_session_name, external_id, sts_endpoint, sts_region, profile,
      mfa_serial, source_profile, web_identity_token_file, credential_process, config_file,
      shared_credentials_file, ca_bundle, ec2_metadata_endpoint, sso_start_url, sso_region, sso_account_id,
      sso_role_name, sso_session_name, sse_type, sse_key, sse_key_digest, kms_key_id, encryption_context, tenant_id,
      client_id, client_secret;
  S3Properties s3;
  GoogleProperties google;
  AzureStorageConfig azure;
  std::optional<uint32_t> ec2_metadata_attempts;
  std::optional<OptionDuration> role_session_duration;
  std::optional<OptionDuration> ec2_metadata_timeout;
  std::optional<bool> use_fips_endpoint, use_dualstack_endpoint, sts_regional_endpoints, ec2_metadata_disabled,
      bucket_key_enabled;
  std::optional<CredentialSource> credential_source;
};

// "environment", "ec2instancemetadata" or "ecscontainer" in any case.
Result<CredentialSource> parse_credential_source(std::string_view value);

}  // namespace kestrum::s3
