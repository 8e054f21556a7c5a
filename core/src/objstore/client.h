#pragma once
// The object-store client: one type for Amazon S3 (and S3-compatible
// endpoints), Google Cloud Storage and Azure Blob Storage. It is built once
// per handle opening from a location and a client configuration, and then
// carries every request of the handles that share it.
//
// Thread-safety: a client is shared read-only by reference count; only its
// region (under a reader-writer lock), its signer slot (under its own lock),
// its credential lease, its two atomic counters and its request counters
// change afterwards.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "kestrum/auth/device_prompt.h"
#include "kestrum/auth/shared_key.h"
#include "kestrum/aws/session.h"
#include "kestrum/aws/signer_slot.h"
#include "kestrum/env/setting.h"
#include "kestrum/error/error.h"
#include "kestrum/http/agent.h"
#include "kestrum/objstore/encryption.h"
#include "kestrum/objstore/tokens.h"
#include "kestrum/s3/properties.h"

namespace kestrum::uri {
class Url;
}

namespace kestrum::objstore {

enum class StoreKind : uint8_t { AmazonS3, GoogleCloudStorage, AzureBlobStorage };

// "Amazon S3", "Google Cloud Storage", "Azure Blob Storage".
std::string_view store_display_name(StoreKind kind) noexcept;
// "s3", "gs", "az".
Word store_short_name(StoreKind kind) noexcept;

// Where every request of a client goes.
struct StoreEndpoint {
  std::string scheme = "https";
  std::string host;
  std::optional<std::string> account;  // Azure only, as found
  std::optional<uint16_t> port;
  bool path_style = false;
  bool account_in_path = false;
};

// The configuration a client is built from: the client options and the
// storage properties that the option table filled, and the environment the
// client may consult.
struct ClientConfig {
  s3::ClientOptions options = s3::default_client_options();
  s3::StorageProperties properties;
  env::EnvironmentSource environment = env::EnvironmentSource::process();
  // Shows an IAM Identity Center device sign-in when no sign-in token stands;
  // none: such a client fails and names `aws sso login`.
  auth::DeviceSignInPrompt sso_login;
};

// The requests a client sent, counted as they go out: all of them, then by
// method (HEAD, GET, PUT, POST, DELETE). Shared by every thread using the
// client; only atomic increments change them, and nothing resets them.
class RequestCounters {
 public:
  enum Slot : uint8_t { All, Head, Get, Put, Post, Delete };
  // Counts one request: always in All, and in its method's slot when the
  // method is one of the five (compared exactly).
  void count(std::string_view method) noexcept;
  uint64_t get(Slot slot) const noexcept { return counts_[slot].load(std::memory_order_relaxed); }

 private:
  std::array<std::atomic<uint64_t>, 6> counts_{};
};

// How Azure requests are authorized.
struct AzureCredential {
  enum class Kind : uint8_t { Anonymous, SharedKey, Sas, Bearer } kind = Kind::Anonymous;
  auth::SharedKeyCredential shared_key;
  std::string sas;  // without the leading "?"
  std::shared_ptr<TokenLease> bearer;
};

// How Google requests are authorized: no credential, or bearer tokens from
// a lease over a fixed token, a credentials document or the metadata server.
struct GoogleCredential {
  bool anonymous = true;
  std::shared_ptr<TokenLease> lease;
};

class S3Client {
 public:
  StoreKind store_kind = StoreKind::AmazonS3;
  StoreEndpoint endpoint;
  ClientConfig settings;
  std::string location_scheme;
  // How handles on the bucket of the location the client was built for
  // show their place: that location without its credentials, query and
  // fragment, up to where its key begins (an Azure account and a service
  // host stay). Handles on any other bucket show scheme://bucket/key.
  std::string location_bucket, location_base;
  std::shared_ptr<http::HttpAgent> agent;
  std::shared_ptr<aws::AwsSession> session;
  AzureCredential azure_credential;
  GoogleCredential google_credential;
  std::optional<ServerSideEncryption> encryption;
  aws::SignerSlot signer_slot;
  std::atomic<int64_t> retry_tokens{500};
  std::atomic<uint64_t> jitter_counter{0};
  RequestCounters requests;

  // The region requests are addressed and signed for.
  std::string current_region() const;
  void set_client_region(std::string region);

  explicit S3Client(std::string region) : region_(std::move(region)) {}

 private:
  mutable std::shared_mutex region_lock_;
  std::string region_;
};

// The store a location scheme names; none for every other scheme.
std::optional<StoreKind> store_kind_of_scheme(std::string_view scheme) noexcept;

// The location a handle shows: the text without the secret of its user
// information (user and password go; an Azure container before the
// account stays) and without query and fragment. A user name alone is no
// secret and stays.
uri::Url strip_location_secrets(const uri::Url& location);
// An object-store location given as text: URI text, except that in the
// path of an object-store scheme a "%" that starts no escape stands for
// itself (s3://b/a%zz names the key a%zz). Other texts as Url::from_str
// reads them.
Result<uri::Url> object_store_url_from_text(std::string_view text);
// The refusal of a location that names no bucket or container of a store.
Error location_naming_error(const uri::Url& location);

// Builds the client of a location: store, session, endpoint, region, agent
// and credentials. Failures are Io invalid-input errors.
Result<std::shared_ptr<S3Client>> build_s3_client(const uri::Url& location, ClientConfig config);

// The endpoint of a client being built (region: the client's region).
Result<StoreEndpoint> resolve_store_endpoint(StoreKind kind, const uri::Url& location, const ClientConfig& config,
                                             const aws::AwsSession& session, std::string_view region);

// The client region: the configuration's, the one the location's endpoint
// host names, the session's, or "us-east-1".
std::string client_region(const ClientConfig& config, const aws::AwsSession& session,
                          std::optional<std::string_view> host_region = std::nullopt);

// Azure's credential from the settings, first match: anonymous, a bearer
// token, a SAS, an account key, a client secret, a federated client
// assertion, the managed identity, else anonymous. Token sources fetch
// through `agent`.
Result<AzureCredential> azure_credential_from_settings(const s3::StorageProperties& properties,
                                                       const std::optional<std::string>& account,
                                                       const std::optional<s3::AwsCredentials>& handed_over,
                                                       bool anonymous, std::shared_ptr<http::HttpAgent> agent,
                                                       const env::EnvironmentSource& environment);

// Google's credential from the settings: anonymous, a fixed access token, a
// credentials document (given, from a file, or the application default),
// else the metadata server.
Result<GoogleCredential> google_credential_from_settings(const ClientConfig& config,
                                                         std::shared_ptr<http::HttpAgent> agent);

}  // namespace kestrum::objstore
