/*
 * Turns the text of a file or S3 URI into a FilesystemTarget without opening anything. For S3,
 * options from the query and from the caller are merged into one lower-case map and checked
 * against the known names before a value is used. Later steps build on earlier ones: user
 * information is read first so that options can replace it, addressing is settled before the host
 * decides the bucket, and an endpoint given by option is taken before the host may supply one. The
 * first failure ends the resolution with its error.
 */
#include "kestrum/iobase/fs_uri.h"

#include <array>

#include "kestrum/error/try.h"
#include "kestrum/iobase/location.h"
#include "kestrum/uri/authority.h"
#include "kestrum/uri/endpoint.h"
#include "kestrum/uri/escape.h"
#include "kestrum/uri/parameters.h"
#include "kestrum/uri/path.h"

namespace kestrum::iobase {
namespace {

// Option keys are lower-cased before the comparison, so entries here must be lower case; an option
// missing here is refused even if code below reads it.
constexpr std::array<std::string_view, 10> kS3Options = {
    "scheme",       "region",           "anonymous",          "access_key",        "secret_key",
    "session_token", "addressing_style", "force_path_style", "endpoint_override", "force_virtual_addressing"};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

Error uri_error(std::string_view reason) {
  return Error::parse("filesystem URI", 0, Text::copy_unchecked(reason));
}

// The view points into `options`, so it holds only while the map lives and the entry is unchanged.
std::optional<std::string_view> option(const FilesystemOptions& options, std::string_view key) {
  auto found = options.find(std::string(key));
  if (found == options.end()) return std::nullopt;
  return std::string_view(found->second);
}

}  // namespace

Error s3_options_error(std::string_view key, std::string_view message) {
  std::string reason(key);
  reason += ": ";
  reason += message;
  return Error::parse("S3 filesystem options", 0, Text::from_lossy(reason));
}

Result<bool> parse_option_boolean(std::string_view key, std::string_view value) {
  const std::string lower = ascii_lower(value);
  if (lower == "true" || lower == "1") return true;
  if (lower == "false" || lower == "0") return false;
  return s3_options_error(key, "expected a boolean");
}

// "data/a/b.csv" gives bucket "data" and key "a/b.csv"; "data" alone gives an empty key, and "/a"
// fails for its empty bucket.
Result<std::pair<std::string, std::string>> split_endpoint_uri_path(std::string_view path) {
  const std::size_t slash = path.find('/');
  std::string bucket(path.substr(0, slash));
  std::string key = slash == std::string_view::npos ? std::string() : std::string(path.substr(slash + 1));
  if (bucket.empty()) return uri_error("S3 endpoint URI requires a bucket path segment");
  return std::make_pair(std::move(bucket), std::move(key));
}

Result<FilesystemTarget> resolve_file_filesystem_uri(std::string_view text, const uri::Uri& uri) {
  KS_ASSIGN_OR_RETURN(std::string path, uri::file_uri_to_path(uri));
  // Percent-decoding can yield any bytes, so the path is checked before it becomes the target's.
  if (!is_valid_utf8(path)) {
    return Error::io(IoError::custom(IoKind::InvalidData,
                                     Text::from_static("file URI resolved to a path that is not valid UTF-8")));
  }
  FilesystemTarget target;
  target.path = std::move(path);
  target.uri = std::string(text);
  target.masked_uri = mask_secrets(text);
  target.kind = FilesystemKind::Local;
  return target;
}

Result<FilesystemTarget> resolve_s3_filesystem_uri(std::string_view text, const uri::Uri& uri,
                                                   const FilesystemOptions* given) {
  const std::size_t marker = text.find("://");
  if (marker == std::string_view::npos) return uri_error("filesystem URI requires an authority marker");
  // The raw path: after the first "/" following the authority, up to "?" or "#".
  std::string_view after = text.substr(marker + 3);
  after = after.substr(0, after.find_first_of("?#"));
  const std::size_t slash = after.find('/');
  const std::string_view raw_path = slash == std::string_view::npos ? std::string_view() : after.substr(slash + 1);
  if (uri.authority().empty()) return uri_error("S3 URI requires an authority");

  FilesystemOptions options;
  if (auto query = uri.query()) {
    KS_ASSIGN_OR_RETURN(uri::Parameters parameters, uri::parse_query_parameters(*query, true));
    for (const auto& [key, value] : parameters.pairs) {
      std::string lower = ascii_lower(key.view());
      // Keys are compared in lower case, so "Region=a&region=b" is a duplicate.
      if (options.contains(lower)) return s3_options_error(lower, "duplicate S3 filesystem option");
      options.emplace(std::move(lower), std::string(value.view()));
    }
  }
  if (given) {
    // The caller's options replace query values of the same name instead of counting as
    // duplicates.
    for (const auto& [key, value] : *given) options[ascii_lower(key)] = value;
  }
  for (const auto& [key, value] : options) {
    bool known = false;
    for (std::string_view name : kS3Options) known = known || key == name;
    if (!known) return s3_options_error(key, "unknown S3 filesystem option");
  }

  FilesystemTarget target;
  target.uri = std::string(text);
  target.masked_uri = mask_secrets(text);

  const std::string_view authority = uri.authority();
  // The last "@" ends the user information and the first ":" ends the access key: "k:s:t@data"
  // gives "k" and "s:t". The split comes before the decoding, so an escaped colon stays in its
  // part.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view user = authority.substr(0, at);
    const std::size_t colon = user.find(':');
    KS_ASSIGN_OR_RETURN(Text access, uri::percent_decode(Text::from_lossy(user.substr(0, colon)), "S3 access key"));
    target.access_key = std::string(access.view());
    if (colon != std::string_view::npos) {
      KS_ASSIGN_OR_RETURN(Text secret, uri::percent_decode(Text::from_lossy(user.substr(colon + 1)), "S3 secret key"));
      target.secret_key = std::string(secret.view());
    }
  }
  // Runs after the user information, so an option wins over the same value in the authority.
  if (auto v = option(options, "access_key")) target.access_key = std::string(*v);
  if (auto v = option(options, "secret_key")) target.secret_key = std::string(*v);
  if (auto v = option(options, "session_token")) target.session_token = std::string(*v);
  if (auto v = option(options, "endpoint_override")) target.endpoint_override = std::string(*v);

  const std::optional<uri::StoreEndpoint> endpoint = uri::parse_store_endpoint(uri);
  if (auto v = option(options, "region")) {
    target.region = std::string(*v);
  } else if (endpoint && endpoint->region) {
    target.region = std::string(*endpoint->region);
  }

  bool path_style_asked = false;
  if (auto v = option(options, "addressing_style")) {
    if (*v == "automatic" || *v == "auto") {
      target.addressing = S3Addressing::Automatic;
    } else if (*v == "path") {
      target.addressing = S3Addressing::Path;
      path_style_asked = true;
    } else if (*v == "virtual") {
      target.addressing = S3Addressing::Virtual;
    } else {
      return s3_options_error("addressing_style", "expected automatic, path, or virtual");
    }
  }
  if (auto v = option(options, "force_virtual_addressing")) {
    KS_ASSIGN_OR_RETURN(bool forced, parse_option_boolean("force_virtual_addressing", *v));
    if (forced && path_style_asked) return s3_options_error("force_virtual_addressing", "conflicts with path addressing");
    if (forced) target.addressing = S3Addressing::Virtual;
  }
  // Comes after force_virtual_addressing, so two true force options meet here as a conflict, as
  // does addressing_style=virtual; a false value leaves the addressing as it is.
  if (auto v = option(options, "force_path_style")) {
    KS_ASSIGN_OR_RETURN(bool forced, parse_option_boolean("force_path_style", *v));
    if (forced && target.addressing == S3Addressing::Virtual) {
      return s3_options_error("force_path_style", "conflicts with virtual addressing");
    }
    if (forced) target.addressing = S3Addressing::Path;
  }

  // An endpoint named by option stays; the host's fills in only when there is none.
  if (endpoint && endpoint->store_endpoint && !target.endpoint_override) {
    target.endpoint_override = std::string(*endpoint->store_endpoint);
  }
  if (target.endpoint_override) {
    const std::string& given_endpoint = *target.endpoint_override;
    Text normalized = uri::normalize_escapes(Text::from_lossy(given_endpoint));
    if (!uri::check_uri_authority(normalized.view())) {
      return s3_options_error("endpoint_override", "expected host or host:port");
    }
    // In URI syntax an authority may carry user information, so "@" is refused apart from the
    // check above.
    if (normalized.view().find('@') != std::string_view::npos) {
      return s3_options_error("endpoint_override", "user information is not allowed");
    }
    target.endpoint_override = std::string(normalized.view());
  }

  std::string bucket;
  std::string key;
  // The host decides where the bucket comes from. A virtual-hosted one names it, leaving the whole
  // raw path as key; another store endpoint takes it from the first path segment; otherwise the
  // parsed endpoint must still supply it.
  if (endpoint && endpoint->virtual_hosted) {
    // Only Automatic yields to the host's form; a path style chosen by option is kept.
    if (target.addressing == S3Addressing::Automatic) target.addressing = S3Addressing::Virtual;
    if (!endpoint->bucket || endpoint->bucket->empty()) return uri_error("S3 URI requires a bucket");
    bucket = std::string(*endpoint->bucket);
    key = std::string(raw_path);
  } else if (endpoint && endpoint->store_endpoint) {
    KS_ASSIGN_OR_RETURN(auto split, split_endpoint_uri_path(raw_path));
    bucket = std::move(split.first);
    key = std::move(split.second);
  } else {
    if (!endpoint || !endpoint->bucket || endpoint->bucket->empty()) return uri_error("S3 URI requires a bucket");
    bucket = std::string(*endpoint->bucket);
    key = std::string(raw_path);
  }
  // Built before the moves below take both strings. Bucket "data" with key "a/b.csv" gives
  // "data/a/b.csv"; an empty key gives "data" with no trailing slash.
  target.path = key.empty() ? bucket : bucket + "/" + key;
  target.bucket = std::move(bucket);
  target.key = std::move(key);

  if (auto v = option(options, "scheme")) {
    target.scheme = ascii_lower(*v);
    if (target.scheme != "https" && target.scheme != "http") return s3_options_error("scheme", "expected http or https");
  }
  bool anonymous = false;
  if (auto v = option(options, "anonymous")) {
    KS_ASSIGN_OR_RETURN(anonymous, parse_option_boolean("anonymous", *v));
  }
  // S3Credentials is also the answer when no keys were given, so a reader of the target must
  // expect them unset.
  target.kind = anonymous ? FilesystemKind::S3Anonymous : FilesystemKind::S3Credentials;
  return target;
}

}  // namespace kestrum::iobase
