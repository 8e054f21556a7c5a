/*
 * Translates between platform paths and file URLs, and asks the file system what stands at a path.
 * The home and configuration folders are built on the two conversions, so a bad path surfaces as
 * their error. The two existence checks share one stat helper that separates absence from failure,
 * while the modification time folds every failure into an empty result.
 */
#include "kestrum/local/names.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "kestrum/error/try.h"
#include "kestrum/local/mapped_file.h"
#include "kestrum/uri/escape.h"
#include "kestrum/uri/path.h"

namespace kestrum::local {

Result<uri::Url> location_of_path(std::string_view path) {
  KS_ASSIGN_OR_RETURN(uri::Uri parsed, uri::uri_from_path(path));
  if (parsed.has_authority()) return parsed.into_url();
  // A relative path: resolved against the current directory.
  std::error_code code;
  std::filesystem::path current = std::filesystem::current_path(code);
  if (code) return Error::io(IoError::from_os(code.value()));
  // The added "/" makes the current directory the base's last folder. URI resolution drops
  // whatever follows the last slash, so "a.csv" against "/srv/data" would give "/srv/a.csv"
  // instead of "/srv/data/a.csv".
  KS_ASSIGN_OR_RETURN(uri::Uri base, uri::uri_from_path(current.string() + "/"));
  KS_ASSIGN_OR_RETURN(uri::Uri joined, uri::join_path(base, parsed.path()));
  return joined.into_url();
}

Result<std::string> path_of_location(const uri::Url& location) { return uri::file_uri_to_path(location.uri()); }

namespace {

Result<std::optional<mode_t>> entry_mode(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) == 0) return std::optional<mode_t>(status.st_mode);
  // Saved at once, since later calls may overwrite errno.
  const int code = errno;
  // The errors pathlib's own predicates read as nothing there.
  if (code == ENOENT || code == ENOTDIR || code == EBADF || code == ELOOP) return std::optional<mode_t>();
  IoError os = IoError::from_os(code);
  return Error::io(IoError::custom(os.kind(), Text::from_lossy(fmt::format("cannot look at {}: {}", path, os.message()))));
}

}  // namespace

Result<bool> regular_file_at(const std::string& path) {
  KS_ASSIGN_OR_RETURN(std::optional<mode_t> mode, entry_mode(path));
  return mode && S_ISREG(*mode);
}

Result<bool> entry_at(const std::string& path) {
  KS_ASSIGN_OR_RETURN(std::optional<mode_t> mode, entry_mode(path));
  return mode.has_value();
}

Result<uri::Url> require_local_location(uri::Url location) {
  // Run only for its error; the converted path is discarded.
  KS_TRY(path_of_location(location));
  return location;
}

Result<uri::Url> user_home_dir() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    const char* value = std::getenv(name);
    // The first non-empty variable decides: if its value fails to convert, that error is returned
    // and USERPROFILE is not tried.
    if (value != nullptr && *value != '\0') return location_of_path(value);
  }
  return error_expected_at("home directory", "HOME or USERPROFILE");
}

Result<uri::Url> user_config_dir() {
  KS_ASSIGN_OR_RETURN(uri::Url home, user_home_dir());
  KS_ASSIGN_OR_RETURN(std::string path, path_of_location(home));
  return location_of_path((std::filesystem::path(path) / ".config").string());
}

std::optional<int64_t> modified_at(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  int64_t result;
  // Seconds up to 9223372036 fit once multiplied, but that last one leaves room for only 854775807
  // nanoseconds, so the addition is checked too.
  if (__builtin_mul_overflow(static_cast<int64_t>(status.st_mtim.tv_sec), int64_t{1000000000}, &result)) {
    return std::nullopt;
  }
  if (__builtin_add_overflow(result, static_cast<int64_t>(status.st_mtim.tv_nsec), &result)) return std::nullopt;
  return result;
}

std::string names_as_location_text(std::string_view names) {
  std::string out;
  out.reserve(names.size());
  for (const char c : names) {
    // Unsigned, because a plain char may be negative for non-ASCII bytes. "a b/c" becomes
    // "a%20b/c".
    const auto byte = static_cast<uint8_t>(c);
    if (uri::is_uri_char(byte)) {
      out.push_back(c);
    } else {
      uri::append_escape(out, byte);
    }
  }
  return out;
}

Status create_local_folder(const uri::Url& location) {
  KS_ASSIGN_OR_RETURN(std::string path, path_of_location(location));
  return create_folder_tree(path);
}

}  // namespace kestrum::local
