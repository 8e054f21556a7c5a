/*
 * Lists, clears, joins and removes directories of the local file system, with nothing kept between
 * calls but the location. A listing starts as one LocalLevel, which reads a directory on the first
 * pull and turns each path into a LocalFolder or LocalFile through local_handle_of; a recursive
 * listing hands that level to the tree walk, with local_folder_identity to tell folders apart. A
 * location that is a pattern is split into a base folder and a glob before it is listed. Clearing
 * goes through the listing and removes each child by its own handle, while removal works on the
 * path itself.
 */
#include "kestrum/local/local_folder.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"
#include "kestrum/iobase/errors.h"
#include "kestrum/iobase/listings.h"
#include "kestrum/iobase/owning_table.h"
#include "kestrum/local/local_file.h"
#include "kestrum/local/names.h"
#include "kestrum/uri/path.h"
#include "kestrum/uri/url_path.h"

namespace kestrum::local {

namespace {

// The pattern of a glob location in the names a listing matches: the URL's
// escapes decoded, and an escaped "*", "?" or "[" (a literal in the name it
// was made from) held in a class of its own, so it matches only itself.
std::string pattern_as_names(std::string_view pattern) {
  // The value of one hex digit, or -1 for any other character, which is how a "%" that starts no
  // escape is told apart.
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(pattern.size());
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // For "a%2A%20b*", "%2A" is 2 * 16 + 10 = 42, a "*", and becomes "[*]"; "%20" is 32, a plain
    // space; the bare "*" stays a wildcard, so the result is "a[*] b*". The size test keeps both
    // digits inside the text: a trailing "%2" is copied as it stands, as is "%zz".
    if (pattern[i] == '%' && pattern.size() - i > 2 && hex(pattern[i + 1]) >= 0 && hex(pattern[i + 2]) >= 0) {
      const char byte = static_cast<char>(hex(pattern[i + 1]) * 16 + hex(pattern[i + 2]));
      if (byte == '*' || byte == '?' || byte == '[') {
        out.push_back('[');
        out.push_back(byte);
        out.push_back(']');
      } else {
        out.push_back(byte);
      }
      // Skips the two digits; the loop's own step passes the "%".
      i += 2;
      continue;
    }
    out.push_back(pattern[i]);
  }
  return out;
}

Error nul_in_path() {
  return Error::io(IoError::custom(IoKind::InvalidInput, Text::from_static("file name contained an unexpected NUL byte")));
}

// The platform path of a folder, refused when it holds a NUL byte: the system calls take it
// through c_str(), which would end at the NUL and act on a shorter path, another folder than the
// one named.
Result<std::string> folder_path(const uri::Url& location) {
  KS_ASSIGN_OR_RETURN(std::string path, path_of_location(location));
  if (path.find('\0') != std::string::npos) return nul_in_path();
  return path;
}

// Judges the last segment only, with trailing slashes dropped first: "/a/.git/" is private,
// "/.a/b" is not, and "/" leaves an empty segment, which is not private either.
bool is_private_name(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return !last.empty() && last.front() == '.';
}

// A local path reads "\\" as a separator, so an entry whose own name holds
// one has no location that names it: the location made of its path would
// name another entry (or, under a wildcard name, the pattern that lists the
// folder again). It is refused by name rather than read as something else or
// passed over.
Status check_nameable_entry(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.find('\\') == std::string_view::npos) return ok();
  return Error::io(IoError::custom(
      IoKind::InvalidData,
      Text::from_lossy(fmt::format("expected a local entry name without a backslash, which a local path reads as a "
                                   "separator, got {}",
                                   quoted(path)))));
}

// One level of a local folder: its entries read in full on the first pull,
// sorted by path, and turned into handles one at a time.
class LocalLevel final : public iobase::HandleIter {
 public:
  LocalLevel(uri::Url location, bool include_private)
      : location_(std::move(location)), include_private_(include_private) {}

  // Ends after a failed read of the directory, but not after a failed entry: position_ has moved
  // on by then, so the next pull continues with the entry after it.
  std::optional<Result<iobase::IOBaseVariant>> next() override {
    if (done_) return std::nullopt;
    if (!read_) {
      // Set before the read, so the directory is read at most once, whatever the outcome.
      read_ = true;
      if (auto failure = read_level(); !failure) {
        done_ = true;
        return Result<iobase::IOBaseVariant>(std::move(failure.error()));
      }
    }
    while (position_ < entries_.size()) {
      const std::string& path = entries_[position_++];
      // Private entries are passed over before the name check, so one with a backslash in its name
      // raises no error unless private entries were asked for.
      if (!include_private_ && is_private_name(path)) continue;
      if (Status named = check_nameable_entry(path); !named) return Result<iobase::IOBaseVariant>(std::move(named.error()));
      auto location = location_of_path(path);
      if (!location) return Result<iobase::IOBaseVariant>(std::move(location.error()));
      return local_handle_of(*location);
    }
    done_ = true;
    return std::nullopt;
  }

 private:
  Status read_level() {
    KS_ASSIGN_OR_RETURN(std::string base, folder_path(location_));
    DIR* directory = ::opendir(base.c_str());
    if (directory == nullptr) {
      // A folder that does not exist lists as empty. Other failures, such as a path that names a
      // file, are errors.
      if (errno == ENOENT) return ok();
      return Error::io(IoError::from_os(errno));
    }
    if (base.empty() || base.back() != '/') base.push_back('/');
    // readdir returns null both at the end and on failure, and leaves errno alone at the end; only
    // a zero set beforehand lets the two be told apart.
    errno = 0;
    while (struct dirent* entry = ::readdir(directory)) {
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      entries_.push_back(base + std::string(name));
    }
    // Saved before closedir, which may set errno itself.
    int failure = errno;
    ::closedir(directory);
    if (failure != 0) return Error::io(IoError::from_os(failure));
    // readdir gives no order of its own. The paths share their base, so comparing them whole
    // orders them by name, byte by byte: "B" comes before "a".
    std::sort(entries_.begin(), entries_.end());
    return ok();
  }

  uri::Url location_;
  std::vector<std::string> entries_;
  std::size_t position_ = 0;
  bool include_private_;
  bool read_ = false;
  bool done_ = false;
};

}  // namespace

// A trailing "/" makes a folder even where nothing stands yet; without one, a name that is absent
// becomes a LocalFile.
Result<iobase::IOBaseVariant> local_handle_of(const uri::Url& location) {
  if (location.uri().path().ends_with('/') || uri::url_is_dir(location)) {
    return iobase::IOBaseVariant(iobase::HandleKind::LocalFolder, std::make_unique<LocalFolder>(location));
  }
  KS_ASSIGN_OR_RETURN(std::string path, path_of_location(location));
  KS_ASSIGN_OR_RETURN(auto file, LocalFile::from_path(std::move(path)));
  return iobase::IOBaseVariant(iobase::HandleKind::LocalFile, std::move(file));
}

// Uses stat, which follows links, so a link and the folder it points at give the same text; that
// is what exposes a loop. Device 5 and inode 12 give "5:12". A handle without a local path, or
// with nothing at it, has no identity.
std::optional<std::string> local_folder_identity(const iobase::IOBase& handle) {
  auto url = handle.url();
  if (!url) return std::nullopt;
  auto path = path_of_location(*url);
  if (!path) return std::nullopt;
  struct stat status;
  if (::stat(path->c_str(), &status) != 0) return std::nullopt;
  return fmt::format("{}:{}", static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino));
}

// The level yields only the children, so the identity of the starting folder is handed to the walk
// separately.
iobase::HandleIterPtr local_folder_listing(const uri::Url& location, bool recursive, bool include_private) {
  auto level = std::make_unique<LocalLevel>(location, include_private);
  if (!recursive) return level;
  return iobase::tree_walk(std::move(level), include_private, local_folder_identity,
                           local_folder_identity(LocalFolder(location)));
}

// Stops at the first failure, leaving the children before it removed and the rest in place.
// Private children are included, since the folder would not be empty otherwise. A folder handle
// whose location is a pattern lists its matches, so those are what is removed.
Status clear_local_folder(const iobase::IOBase& folder) {
  auto listing = folder.ls(false, true);
  while (auto item = listing->next()) {
    if (!*item) return std::move(item->error());
    KS_TRY((*item)->remove(true));
  }
  return ok();
}

Status remove_local_folder(const uri::Url& location, bool recursive) {
  // Trailing slashes must go before lstat, which follows a link when its path ends in "/": "link/"
  // would be taken for the folder behind it. The size test keeps the root path "/" whole.
  KS_ASSIGN_OR_RETURN(std::string path, folder_path(location));
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return ok();
    return Error::io(IoError::from_os(errno));
  }
  if (S_ISLNK(status.st_mode)) {
    // A link to a folder goes alone; what it points at stays.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error::io(IoError::from_os(errno));
    return ok();
  }
  if (recursive) {
    std::error_code code;
    // The overload with an error code reports failures without throwing, and remove_all removes
    // links found on the way without following them.
    std::filesystem::remove_all(path, code);
    if (code && code.value() != ENOENT) return Error::io(IoError::from_os(code.value()));
    return ok();
  }
  if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return ok();
  // POSIX lets rmdir report a folder that still has entries with either code.
  if (errno == ENOTEMPTY || errno == EEXIST) {
    return Error::io(IoError::custom(
        IoKind::DirectoryNotEmpty,
        Text::from_lossy(fmt::format("expected an empty container to remove, got {}, which still has children; pass "
                                     "recursive to delete them too",
                                     location.to_string()))));
  }
  return Error::io(IoError::from_os(errno));
}

// Keeps its own stack of running listings instead of recursing: the last one is pulled first, so a
// container's children are seen before its remaining siblings. Private entries are not looked at.
bool tree_holds_tabular(const iobase::IOBase& container) {
  // A folder a table owns holds the table's rows; a failed probe counts as
  // no table.
  if (Result<std::unique_ptr<iobase::OwnedTable>> owner = iobase::find_owning_table(container); owner && *owner) {
    return true;
  }
  std::vector<iobase::HandleIterPtr> stack;
  stack.push_back(container.ls(false, false));
  std::vector<iobase::IOBaseVariant> held;  // keeps the containers whose listings run
  while (!stack.empty()) {
    auto item = stack.back()->next();
    if (!item) {
      stack.pop_back();
      continue;
    }
    // An entry that cannot be read ends the whole search with false, even if a later one would
    // have been tabular.
    if (!*item) return false;
    // Asked before the kind, so a tabular entry settles the answer without being listed.
    if ((*item)->media_type().base().is_tabular()) return true;
    if (iobase::is_container_kind((*item)->kind())) {
      held.push_back(std::move(**item));
      stack.push_back(held.back().ls(false, false));
    }
  }
  return false;
}

// Zero bytes read is the end of the data, in line with a size of 0.
Result<uint64_t> LocalFolder::pread(uint64_t, std::span<char>) const { return uint64_t{0}; }

Result<uint64_t> LocalFolder::pwrite(uint64_t, std::string_view bytes) {
  return Error::io(IoError::custom(
      IoKind::IsADirectory, Text::from_lossy(fmt::format("expected a file to write {} bytes into, got the directory {}",
                                                         bytes.size(), location_.to_string()))));
}

// Length 0 agrees with the size a folder reports and goes on to create the folder; any other
// length would need bytes to cut or fill.
Status LocalFolder::truncate(uint64_t length) {
  if (length != 0) {
    return Error::io(IoError::custom(
        IoKind::IsADirectory, Text::from_lossy(fmt::format("expected a truncation to 0 for the directory {}, got {}",
                                                           location_.to_string(), length))));
  }
  return create_local_folder(location_);
}

std::optional<int64_t> LocalFolder::modified_ns() const {
  auto path = path_of_location(location_);
  if (!path) return std::nullopt;
  return modified_at(*path);
}

const media_type::MediaType& LocalFolder::media_type() const { return iobase::folder_media_type(); }

// A parent that cannot be made into a URL counts as no parent, not as a failure.
Result<std::optional<iobase::IOBaseVariant>> LocalFolder::parent() const {
  auto parent = uri::uri_parent(location_.uri());
  if (!parent) return std::optional<iobase::IOBaseVariant>();
  auto url = parent->into_url();
  if (!url) return std::optional<iobase::IOBaseVariant>();
  return std::optional<iobase::IOBaseVariant>(
      iobase::IOBaseVariant(iobase::HandleKind::LocalFolder, std::make_unique<LocalFolder>(std::move(*url))));
}

Result<iobase::IOBaseVariant> LocalFolder::joinpath(std::string_view name) const {
  KS_ASSIGN_OR_RETURN(uri::Uri joined, uri::join_path(location_.uri(), name));
  KS_ASSIGN_OR_RETURN(uri::Url url, joined.into_url());
  // "." and ".." name folders whether or not they stand yet: the folder
  // itself (the table search starts there) and its ancestors.
  const std::size_t slash = name.rfind('/');
  // Judged on the name as given: "a/.." ends in ".." and becomes a LocalFolder without a look at
  // the disk, where local_handle_of could settle for a LocalFile.
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (last == "." || last == "..") {
    return iobase::IOBaseVariant(iobase::HandleKind::LocalFolder, std::make_unique<LocalFolder>(std::move(url)));
  }
  return local_handle_of(url);
}

Result<iobase::IOBaseVariant> LocalFolder::join_name(std::string_view name) const {
  return joinpath(names_as_location_text(name));
}

iobase::HandleIterPtr LocalFolder::ls(bool recursive, bool include_private) const {
  // A folder that stands at the name itself is the name's, not a pattern's.
  if (!uri::url_is_glob(location_) || uri::url_is_dir(location_)) {
    return local_folder_listing(location_, recursive, include_private);
  }
  // Past this point `recursive` has no effect, as glob is given only the pattern and the wish for
  // private entries.
  auto [base, pattern] = uri::url_glob_parts(location_);
  if (!pattern) return local_folder_listing(base, recursive, include_private);
  LocalFolder root(std::move(base));
  auto globbed = root.glob(pattern_as_names(*pattern), include_private);
  // ls has no error result, so the failure travels inside the listing.
  if (!globbed) return iobase::failed_listing(std::move(globbed.error()));
  return std::move(*globbed);
}

// Nothing is cached: each call may walk the tree until a tabular entry turns up.
bool LocalFolder::is_tabular() const { return tree_holds_tabular(*this); }

Status LocalFolder::clear() { return clear_local_folder(*this); }

Status LocalFolder::remove(bool recursive) { return remove_local_folder(location_, recursive); }

}  // namespace kestrum::local
