#pragma once
// Object-store locations written in their several ways (bucket as
// authority, path style under a service host, virtual-hosted, custom
// endpoints, Azure containers in the user information) read into one record
// of bucket, key, endpoint, account and region. Texts are slices of the
// Uri's own texts. Pure functions.
#include <optional>
#include <string_view>

namespace kestrum::uri {

class Uri;

struct StoreEndpoint {
  std::string_view key;
  std::optional<std::string_view> hostname;
  std::optional<std::string_view> store_endpoint;
  std::optional<std::string_view> bucket;
  std::optional<std::string_view> account;
  std::optional<std::string_view> region;
  bool virtual_hosted = false;
};

// Nothing for a Uri whose scheme is no object-store scheme.
std::optional<StoreEndpoint> parse_store_endpoint(const Uri& uri);

// Google Cloud Storage service host prefixes ("www", "storage",
// "storage.mtls", "storage.<location>.rep").
bool is_gcs_endpoint_label(std::string_view prefix) noexcept;
std::optional<std::string_view> gcs_regional_location(std::string_view prefix) noexcept;

}  // namespace kestrum::uri
