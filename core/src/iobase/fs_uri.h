#pragma once
// Filesystem URI resolution: a `file` URI into a local path, an `s3`, `s3a`
// or `s3n` URI (with the options of its query and of a caller's mapping)
// into a bucket, a key and the settings an S3 filesystem is built with. The
// filesystem objects themselves are built by the caller. Pure functions.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kestrum/error/error.h"
#include "kestrum/string/word.h"
#include "kestrum/uri/uri.h"

namespace kestrum::iobase {

enum class S3Addressing : uint8_t { Automatic, Path, Virtual };
enum class FilesystemKind : uint8_t { Local, S3Anonymous, S3Credentials };

struct FilesystemTarget {
  std::optional<std::string> bucket;
  std::optional<std::string> key;
  // The path to bind: the local path, or bucket "/" key (the bucket alone
  // when the key is empty).
  std::string path;
  std::string uri;
  std::string masked_uri;
  std::optional<std::string> access_key;
  std::optional<std::string> secret_key;
  std::optional<std::string> session_token;
  std::optional<std::string> endpoint_override;
  std::optional<std::string> region;
  std::string scheme = "https";
  S3Addressing addressing = S3Addressing::Automatic;
  FilesystemKind kind = FilesystemKind::Local;
};

// Keys lower-cased (ASCII) by the caller or on entry; values as given.
using FilesystemOptions = std::map<std::string, std::string>;

Result<FilesystemTarget> resolve_file_filesystem_uri(std::string_view text, const uri::Uri& uri);
Result<FilesystemTarget> resolve_s3_filesystem_uri(std::string_view text, const uri::Uri& uri,
                                                   const FilesystemOptions* options);
// "true"/"1" and "false"/"0", ignoring ASCII case.
Result<bool> parse_option_boolean(std::string_view key, std::string_view value);
// The bucket before the first "/" and the key after it.
Result<std::pair<std::string, std::string>> split_endpoint_uri_path(std::string_view path);
// Parse, target "S3 filesystem options", position 0: "{key}: {message}".
Error s3_options_error(std::string_view key, std::string_view message);

}  // namespace kestrum::iobase
