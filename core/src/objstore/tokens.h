#pragma once
// OAuth bearer tokens of Azure Blob Storage and Google Cloud Storage: token
// answers, token forms, the Azure sources (client secret, federated client
// assertion, managed identity) and the Google sources (service-account
// assertions signed with RS256, authorized-user refresh tokens, the
// metadata server), each behind a credential lease that renews it.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kestrum/auth/lease.h"
#include "kestrum/env/setting.h"
#include "kestrum/error/error.h"
#include "kestrum/http/agent.h"

namespace kestrum::objstore {

struct BearerToken {
  std::string token;
  std::optional<env::Instant> expires_at;
};
inline std::optional<env::Instant> credential_expiry(const BearerToken& t) { return t.expires_at; }

using TokenLease = auth::CredentialLease<BearerToken>;

// A token answer: "access_token" and an optional "expires_in" in whole
// seconds (a text lifetime is trimmed first when `trim_lifetime`).
Result<BearerToken> parse_token_answer(std::string_view body, env::Instant now, bool trim_lifetime = true);
// Name=value pairs percent-encoded byte by byte, joined with "&".
std::string encode_token_form(const std::vector<std::pair<std::string, std::string>>& pairs);
// Posts a form to a token endpoint; refusals are Remote errors of `store`.
Result<std::string> post_token_request(http::HttpAgent& agent, std::string_view url, std::string_view content_type,
                                       std::string_view body, Word store);

struct AzureClientSecret {
  std::string token_url, client_id, client_secret;
};
struct AzureClientAssertion {
  std::string token_url, client_id, token_file;
};
struct AzureManagedIdentity {
  std::optional<std::string> client_id;
  env::EnvironmentSource environment = env::EnvironmentSource::process();
  // The instance metadata identity endpoint.
  std::string metadata_endpoint = "http://169.254.169.254/metadata/identity/oauth2/token";
};
using AzureTokenSource = std::variant<std::string, AzureClientSecret, AzureClientAssertion, AzureManagedIdentity>;

inline constexpr std::string_view kAzureAuthorityHost = "https://login.microsoftonline.com";
inline constexpr std::string_view kAzureStorageScope = "https://storage.azure.com/.default";
inline constexpr std::string_view kAzureStorageResource = "https://storage.azure.com";

Result<BearerToken> fetch_azure_token(const AzureTokenSource& source, http::HttpAgent& agent, env::Instant now);

struct GoogleServiceAccount {
  std::optional<std::string> key_id;
  std::string client_email;
  // The DER body of the document's PEM-wrapped key.
  std::string private_key;
  std::string token_uri;
};
struct GoogleAuthorizedUser {
  std::string client_id, client_secret, refresh_token, token_uri;
};
struct GoogleMetadataServer {
  std::string host;
};
struct GoogleImpersonated;
using GoogleTokenSource = std::variant<GoogleServiceAccount, GoogleAuthorizedUser, GoogleMetadataServer,
                                       std::shared_ptr<const GoogleImpersonated>>;
// A service account impersonated with the token of other credentials,
// through the IAM credentials service.
struct GoogleImpersonated {
  GoogleTokenSource source;
  std::string url;
  std::vector<std::string> delegates;
};
inline constexpr std::string_view kGoogleIamCredentials = "https://iamcredentials.googleapis.com";
// The generateAccessToken URL of a target: the target itself when it is an
// https URL, else the IAM credentials service's URL for that account.
std::string impersonation_url(std::string_view target);

inline constexpr std::string_view kGoogleTokenUri = "https://oauth2.googleapis.com/token";
inline constexpr std::string_view kGoogleStorageScope = "https://www.googleapis.com/auth/devstorage.full_control";
inline constexpr std::string_view kGoogleMetadataHost = "metadata.google.internal";

// A Google credentials document ("service_account", "authorized_user" or
// "impersonated_service_account", whose source may nest).
Result<GoogleTokenSource> parse_google_credentials(std::string_view document);
// The bytes of a PEM-wrapped key: the base64 body between the marker lines.
Result<std::string> decode_pem_private_key(std::string_view pem);
// The RS256-signed JWT a service account presents for a token; the key must
// be a PKCS#8 RSA key.
Result<std::string> sign_service_account_assertion(const GoogleServiceAccount& account, std::string_view scope,
                                                   env::Instant now);
Result<BearerToken> fetch_google_token(const GoogleTokenSource& source, http::HttpAgent& agent,
                                       std::string_view scope, env::Instant now);

// Base64 with the URL-safe alphabet and no padding.
std::string base64url(std::string_view bytes);

}  // namespace kestrum::objstore
