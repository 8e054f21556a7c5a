/*
 * Splits an object-store Uri into bucket, key and endpoint by trying host shapes from the most
 * specific to the least. An explicit port decides first, then the provider's own service hosts,
 * then general signs of an endpoint, and a host that matches none of these is the bucket itself.
 * Path segments are taken through one shared offset, and whatever lies past it becomes the key, so
 * each branch must take its segments before it finishes.
 */
#include "kestrum/uri/endpoint.h"

#include "kestrum/string/fold.h"
#include "kestrum/uri/authority.h"
#include "kestrum/uri/path.h"
#include "kestrum/uri/uri.h"

namespace kestrum::uri {
namespace {

using string::equal_ignoring_ascii_case;

constexpr std::string_view kS3Suffixes[] = {".amazonaws.com.cn", ".amazonaws.com"};
constexpr std::string_view kGoogleSuffix = ".googleapis.com";
constexpr std::string_view kAzureSuffixes[] = {".core.windows.net", ".core.chinacloudapi.cn", ".core.usgovcloudapi.net",
                                               ".core.cloudapi.de"};
constexpr std::string_view kLoopback = "localhost";

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) noexcept {
  return text.size() >= suffix.size() && equal_ignoring_ascii_case(text.substr(text.size() - suffix.size()), suffix);
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && equal_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

// The region an S3 service form carries: nothing when `rest` is no form;
// an empty view for a form without a region.
std::optional<std::string_view> s3_service_form(std::string_view rest) noexcept {
  // Exact names go first: the "s3-" prefix below would otherwise read "s3-accelerate" as region
  // "accelerate".
  for (std::string_view exact : {"s3", "s3-accelerate", "s3-accelerate.dualstack"}) {
    if (equal_ignoring_ascii_case(rest, exact)) return std::string_view();
  }
  for (std::string_view prefix : {"s3.dualstack.", "s3-fips.dualstack.", "s3-fips.", "s3.", "s3-"}) {
    if (!starts_with_ignoring_case(rest, prefix)) continue;
    std::string_view region = rest.substr(prefix.size());
    // A region is a single label. "s3.dualstack.us-east-1" yields "us-east-1", while a remainder
    // with another dot moves on to the next prefix.
    if (!region.empty() && region.find('.') == std::string_view::npos) return region;
  }
  return std::nullopt;
}

enum class Family { S3, Google, Azure, Other };

// Relies on the caller having dropped schemes that are no object store, since the default takes
// whatever is not listed.
Family family_of(const UriScheme& scheme) noexcept {
  switch (scheme.known()) {
    case KnownScheme::S3: case KnownScheme::S3a: case KnownScheme::S3n:
      return Family::S3;
    case KnownScheme::Gs: case KnownScheme::Gcs:
      return Family::Google;
    case KnownScheme::Az: case KnownScheme::Abfs: case KnownScheme::Abfss: case KnownScheme::Wasb:
    case KnownScheme::Wasbs:
      return Family::Azure;
    default:
      return Family::Other;  // s3tables
  }
}

std::optional<std::string_view> none_if_empty(std::string_view text) noexcept {
  return text.empty() ? std::nullopt : std::optional(text);
}

}  // namespace

// The 8 and 4 are the lengths of "storage." and ".rep". "storage.europe-west3.rep" gives
// "europe-west3"; "storage.rep" gives nothing, as only "rep" remains after the prefix.
std::optional<std::string_view> gcs_regional_location(std::string_view p) noexcept {
  if (p.size() <= 8 || !starts_with_ignoring_case(p, "storage.")) return std::nullopt;
  std::string_view rest = p.substr(8);
  if (rest.size() < 4 || !ends_with_ignoring_case(rest, ".rep")) return std::nullopt;
  std::string_view location = rest.substr(0, rest.size() - 4);
  if (location.empty() || location.find('.') != std::string_view::npos) return std::nullopt;
  return location;
}

bool is_gcs_endpoint_label(std::string_view p) noexcept {
  if (equal_ignoring_ascii_case(p, "www") || equal_ignoring_ascii_case(p, "storage.mtls") ||
      equal_ignoring_ascii_case(p, "storage")) {
    return true;
  }
  return gcs_regional_location(p).has_value();
}

std::optional<StoreEndpoint> parse_store_endpoint(const Uri& uri) {
  if (!uri.scheme().is_object_store()) return std::nullopt;
  const Family family = family_of(uri.scheme());
  const std::string_view path = uri.path();
  const std::string_view authority = uri.authority();
  std::size_t consumed = 0;
  StoreEndpoint out;

  // Takes the next path segment, moving the consumed offset past it.
  auto take_segment = [&]() -> std::optional<std::string_view> {
    auto next = next_path_segment(path, consumed);
    if (!next) return std::nullopt;
    consumed = next->second;
    return next->first;
  };
  // The offset is clamped because substr throws when it starts past the end. Leading slashes are
  // dropped, so a key never begins with one.
  auto finish = [&]() {
    std::string_view key = path.substr(std::min(consumed, path.size()));
    while (key.starts_with("/")) key.remove_prefix(1);
    out.key = key;
    return out;
  };

  std::string_view host;
  std::optional<uint16_t> port;
  std::optional<std::string_view> container;
  if (!authority.empty()) {
    std::size_t at = authority.rfind('@');
    if (family == Family::Azure && at != std::string_view::npos) {
      std::string_view user = authority.substr(0, at);
      container = none_if_empty(user.substr(0, user.find(':')));
    }
    host = authority_host(authority);
    port = authority_port(authority);
  } else {
    // With no authority the first segment plays the host, so path "/bucket/key" still ends with
    // bucket "bucket" and key "key". No segment at all means no endpoint.
    auto first = take_segment();
    if (!first) return std::nullopt;
    host = *first;
  }

  // A port marks a custom endpoint even on a provider's host, so no region is read.
  // "minio.local:9000" with path "/b/k" keeps the port in store_endpoint, drops it from hostname,
  // and gives bucket "b" and key "k".
  if (port) {
    std::size_t at = authority.rfind('@');
    out.store_endpoint = at == std::string_view::npos ? authority : authority.substr(at + 1);
    out.hostname = host;
    if (family == Family::Azure) {
      if (container) {
        out.bucket = container;
      } else {
        // Without a container in the user information the path holds the account first and the
        // container second, so these two calls must keep their order.
        out.account = take_segment();
        out.bucket = take_segment();
      }
    } else {
      out.bucket = take_segment();
    }
    return finish();
  }

  if (family == Family::S3) {
    for (std::string_view suffix : kS3Suffixes) {
      if (!ends_with_ignoring_case(host, suffix)) continue;
      std::string_view p = host.substr(0, host.size() - suffix.size());
      // Tries each label start, leftmost first. For "my.bucket.s3.us-west-2" the match comes at a
      // = 10, giving bucket "my.bucket" (the dot at a - 1 is dropped) and region "us-west-2".
      // Offsets in `p` also hold in `host`, because `p` is its prefix.
      for (std::size_t a = 0; a <= p.size();) {
        if (auto region = s3_service_form(p.substr(a))) {
          out.region = none_if_empty(*region);
          out.hostname = host;
          if (a == 0) {
            out.store_endpoint = host;
            out.bucket = take_segment();
          } else {
            out.bucket = host.substr(0, a - 1);
            out.store_endpoint = host.substr(a);
            out.virtual_hosted = true;
          }
          return finish();
        }
        std::size_t dot = p.find('.', a);
        if (dot == std::string_view::npos) break;
        a = dot + 1;
      }
      // A host with the suffix but no service form goes on to the general checks:
      // "foo.amazonaws.com" becomes an endpoint there through its ".com" ending.
      break;
    }
  } else if (family == Family::Google && ends_with_ignoring_case(host, kGoogleSuffix)) {
    std::string_view p = host.substr(0, host.size() - kGoogleSuffix.size());
    if (is_gcs_endpoint_label(p)) {
      out.store_endpoint = host;
      out.hostname = host;
      out.region = gcs_regional_location(p);
      out.bucket = take_segment();
      return finish();
    }
    // Finds the bucket before a service label: "my.bucket.storage" fails at the first dot and
    // matches at the second, giving "my.bucket". The path is left untouched, so all of it is key.
    for (std::size_t dot = p.find('.'); dot != std::string_view::npos; dot = p.find('.', dot + 1)) {
      std::string_view label = p.substr(dot + 1);
      if (!is_gcs_endpoint_label(label)) continue;
      out.bucket = p.substr(0, dot);
      out.store_endpoint = host.substr(dot + 1);
      out.hostname = host;
      out.region = gcs_regional_location(label);
      out.virtual_hosted = true;
      return finish();
    }
  } else if (family == Family::Azure || family == Family::Other) {
    for (std::string_view suffix : kAzureSuffixes) {
      if (!ends_with_ignoring_case(host, suffix)) continue;
      std::string_view p = host.substr(0, host.size() - suffix.size());
      std::size_t dot = p.find('.');
      if (dot == std::string_view::npos || dot == 0) break;
      std::string_view service = p.substr(dot + 1);
      // The service must be all that follows the first dot: "acct.blob" passes, but "acct.z1.blob"
      // leaves "z1.blob" and goes on to the general checks.
      if (!equal_ignoring_ascii_case(service, "blob") && !equal_ignoring_ascii_case(service, "dfs")) break;
      out.store_endpoint = host;
      out.hostname = host;
      out.account = p.substr(0, dot);
      // A segment is taken only when no container was given; otherwise the whole path belongs to
      // the key.
      out.bucket = container ? container : take_segment();
      return finish();
    }
  }

  // These hosts count as endpoints under any object-store scheme, with the bucket in the path. A
  // dotted name with another ending, such as "logs.example.org", is taken as a bucket below.
  if (equal_ignoring_ascii_case(host, kLoopback) || is_ipv4_address(host) || is_ipv6_address(host) ||
      ends_with_ignoring_case(host, ".com") || ends_with_ignoring_case(host, ".io") ||
      ends_with_ignoring_case(host, ".net")) {
    out.store_endpoint = host;
    out.hostname = host;
    out.bucket = container ? container : take_segment();
    return finish();
  }
  out.bucket = host;
  return finish();
}

}  // namespace kestrum::uri
