#include "kestrum/s3/properties.h"

#include "kestrum/error/quoted.h"
#include "kestrum/string/fold.h"
#include "kestrum/string/trim.h"

namespace kestrum::s3 {

ClientOptions default_client_options() { return ClientOptions{}; }

ClientOptions merge_client_options(ClientOptions given, const ClientOptions& environment,
                                   bool given_names_credential_source) {
  const ClientOptions defaults = default_client_options();
  auto take = [](auto& field, const auto& fallback, const auto& default_value) {
    if (field == default_value) field = fallback;
  };
  if (!given.credentials && !given.anonymous) {
    if (environment.credentials) {
      given.credentials = environment.credentials;
    } else if (environment.anonymous && !given_names_credential_source) {
      given.anonymous = true;
    }
  }
  if (given.metadata.empty()) {
    for (const auto& [name, value] : environment.metadata)
      given.metadata.emplace_back(string::ascii_lowercase(string::trim_unicode_white_space(name)), value);
  }
  if (!given.proxy) given.proxy = environment.proxy;
  take(given.request_timeout, environment.request_timeout, defaults.request_timeout);
  take(given.connect_timeout, environment.connect_timeout, defaults.connect_timeout);
  take(given.part_size, environment.part_size, defaults.part_size);
  take(given.multipart_threshold, environment.multipart_threshold, defaults.multipart_threshold);
  if (given.max_attempts == defaults.max_attempts) given.max_attempts = environment.max_attempts == 0 ? 1 : environment.max_attempts;
  take(given.list_page_size, environment.list_page_size, defaults.list_page_size);
  take(given.allow_bucket_creation, environment.allow_bucket_creation, defaults.allow_bucket_creation);
  take(given.allow_bucket_deletion, environment.allow_bucket_deletion, defaults.allow_bucket_deletion);
  if (!given.path_style) given.path_style = environment.path_style;
  return given;
}

ClientOptions set_client_proxy(ClientOptions options, std::string_view text) {
  std::string_view trimmed = string::trim_unicode_white_space(text);
  if (trimmed.empty()) {
    options.proxy.reset();
  } else {
    options.proxy = std::string(trimmed);
  }
  return options;
}

AzureStorageConfig set_sas_token(AzureStorageConfig azure, std::string_view text) {
  std::string_view trimmed = string::trim_unicode_white_space(text);
  while (trimmed.starts_with('?')) trimmed.remove_prefix(1);
  azure.sas_token = std::string(trimmed);
  return azure;
}

AzureStorageConfig set_authority_host(AzureStorageConfig azure, std::string_view text) {
  std::string_view trimmed = string::trim_unicode_white_space(text);
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  azure.authority_host = std::string(trimmed);
  return azure;
}

AzureStorageConfig parse_azure_connection_string(AzureStorageConfig azure, std::string_view text,
                                                 const DevelopmentStorage& development) {
  std::string protocol = "https";
  std::string suffix(kAzureEndpointSuffix);
  std::optional<std::string> given_endpoint;
  bool development_storage = false;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find(';', pos);
    std::string_view piece = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() + 1 : end + 1;
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = string::ascii_lowercase(string::trim_unicode_white_space(piece.substr(0, eq)));
    std::string_view value = string::trim_unicode_white_space(piece.substr(eq + 1));
    if (value.empty()) continue;
    if (key == "accountname") {
      azure.account_name = std::string(value);
    } else if (key == "accountkey") {
      azure.account_key = std::string(value);
    } else if (key == "sharedaccesssignature") {
      while (value.starts_with('?')) value.remove_prefix(1);
      azure.sas_token = std::string(value);
    } else if (key == "blobendpoint") {
      while (value.ends_with('/')) value.remove_suffix(1);
      given_endpoint = std::string(value);
    } else if (key == "endpointsuffix") {
      suffix = std::string(value);
    } else if (key == "defaultendpointsprotocol") {
      protocol = string::ascii_lowercase(value);
    } else if (key == "usedevelopmentstorage") {
      std::string word = string::ascii_lowercase(value);
      development_storage = word == "true" || word == "1";
    }
  }
  if (development_storage) {
    // The emulator's account replaces whatever account the text named; a
    // signature given beside the flag stays (the emulator accepts them).
    azure.account_name = development.account;
    azure.account_key = development.account_key;
    azure.blob_endpoint = development.blob_endpoint;
  } else if (given_endpoint) {
    azure.blob_endpoint = std::move(given_endpoint);
  } else if (azure.account_name) {
    azure.blob_endpoint = protocol + "://" + *azure.account_name + ".blob." + suffix;
  } else {
    azure.blob_endpoint.reset();
  }
  return azure;
}

Result<CredentialSource> parse_credential_source(std::string_view value) {
  std::string word = string::ascii_lowercase(string::trim_unicode_white_space(value));
  if (word == "environment") return CredentialSource::Environment;
  if (word == "ec2instancemetadata") return CredentialSource::Ec2InstanceMetadata;
  if (word == "ecscontainer") return CredentialSource::EcsContainer;
  std::string message = "expected Environment, Ec2InstanceMetadata or EcsContainer, got ";
  message.append(quoted(value));
  return Error::parse("credential source", 0, Text::from_lossy(message));
}

}  // namespace kestrum::s3
