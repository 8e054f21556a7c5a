#include "kestrum/iceberg/table_staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include "kestrum/error/try.h"
#include "kestrum/iceberg/errors.h"
#include "kestrum/local/local_folder.h"
#include "kestrum/local/names.h"
#include "kestrum/log/log.h"
#include "kestrum/log/targets.h"
#include "kestrum/uri/path.h"
#include "kestrum/uri/uri.h"

namespace kestrum::iceberg {

namespace {

Error os_error_at(int code, std::string_view path) { return error_from_io_at(IoError::from_os(code), path); }

Result<std::string> temporary_folder() {
  std::error_code failed;
  std::filesystem::path folder = std::filesystem::temp_directory_path(failed);
  if (failed) return Error::io(IoError::from_os(failed.value()));
  return folder.string();
}

// Removes the entries below the open folder `fd`, links and files unlinked,
// folders entered through descriptors opened without following links.
int remove_below(int fd) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int code = errno;
    ::close(fd);
    return code;
  }
  int failure = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT && failure == 0) failure = errno;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      int child = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        if (failure == 0) failure = errno;
        continue;
      }
      if (int below = remove_below(child); below != 0 && failure == 0) failure = below;
      if (::unlinkat(::dirfd(dir), entry->d_name, AT_REMOVEDIR) != 0 && errno != ENOENT && failure == 0) {
        failure = errno;
      }
    } else if (::unlinkat(::dirfd(dir), entry->d_name, 0) != 0 && errno != ENOENT && failure == 0) {
      failure = errno;
    }
  }
  ::closedir(dir);
  return failure;
}

// The staged copy of `relative`: its last segment, the name the writer made
// (never a partition value), directly in the call's folder, so that no
// partition value's length or characters reach the local file system.
std::string staged_path(const std::string& folder, std::string_view relative) {
  const std::size_t slash = relative.rfind('/');
  return fmt::format("{}/{}", folder, slash == std::string_view::npos ? relative : relative.substr(slash + 1));
}

Status check_relative(std::string_view relative) {
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = relative.find('/', start);
    std::string_view segment = relative.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (segment.empty() || segment == "." || segment == ".." || segment.find('\0') != std::string_view::npos) {
      return iceberg_codec_error(fmt::format("expected a path inside the staging folder, got {}", relative));
    }
    if (slash == std::string_view::npos) return ok();
    start = slash + 1;
  }
}

constexpr std::string_view kCallFolderPrefix = "kestrum-iceberg-";

// Whether `name` is exactly a call folder's: the prefix, a snapshot id and a
// version 4 UUID in its text form. Anything else that shares the prefix is
// somebody else's folder and is never swept.
bool is_call_folder_name(std::string_view name) {
  if (!name.starts_with(kCallFolderPrefix)) return false;
  name.remove_prefix(kCallFolderPrefix.size());
  std::size_t at = 0;
  if (at < name.size() && name[at] == '-') ++at;
  const std::size_t digits = at;
  while (at < name.size() && name[at] >= '0' && name[at] <= '9') ++at;
  if (at == digits || at >= name.size() || name[at] != '-') return false;
  std::string_view uuid = name.substr(at + 1);
  if (uuid.size() != 36) return false;
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const char c = uuid[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// Removes the call folders below `parent` whose writer is gone: a live call
// holds the lock of its folder until the folder is removed, and the system
// gives a killed process's locks back, so a folder whose lock can be taken
// belongs to no call. Folders of other users are left alone. Best effort:
// what cannot be removed stays for a later call.
void sweep_stale_call_folders(const std::string& parent) {
  int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) return;
  DIR* dir = ::fdopendir(parent_fd);
  if (dir == nullptr) {
    ::close(parent_fd);
    return;
  }
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (!is_call_folder_name(name)) continue;
    int fd = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      const std::string path = fmt::format("{}/{}", parent, name);
      if (Status removed = remove_tree_nofollow(path); removed) {
        KS_LOG(log::Level::Debug, log::targets::kIcebergStaging,
               "removed the iceberg staging directory {} of a write that did not finish", path);
      }
    }
    ::close(fd);
  }
  ::closedir(dir);
}

}  // namespace

bool table_root_is_remote(const Table& table) {
  std::optional<uri::Url> url = table.root.url();
  if (!url) return false;
  return !url->uri().scheme().is(uri::KnownScheme::File);
}

Status remove_tree_nofollow(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return Error::io(IoError::custom(IoKind::InvalidInput, Text::from_static("file name contained an unexpected NUL byte")));
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return ok();
    return os_error_at(errno, path);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_error_at(errno, path);
    return ok();
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return os_error_at(errno, path);
  if (int failure = remove_below(fd); failure != 0) return os_error_at(failure, path);
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return os_error_at(errno, path);
  return ok();
}

Result<StagingRecord> StagingRecord::open(const std::optional<WriteStaging>& setting, bool root_is_remote,
                                          int64_t snapshot_id) {
  StagingRecord record;
  std::string parent;
  if (setting) {
    if (setting->off()) return record;
    KS_ASSIGN_OR_RETURN(parent, uri::file_uri_to_path(setting->folder->uri()));
    std::error_code failed;
    std::filesystem::create_directories(parent, failed);
    if (failed) return os_error_at(failed.value(), parent);
  } else {
    if (!root_is_remote) return record;
    KS_ASSIGN_OR_RETURN(parent, temporary_folder());
  }
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  sweep_stale_call_folders(parent);
  // The folder is made and locked under a name no sweep looks at, then
  // given its own name, so that no sweep ever meets it unlocked.
  const std::string leaf = fmt::format("{}{}-{}", kCallFolderPrefix, snapshot_id, new_uuid_v4_text());
  const std::string folder = fmt::format("{}/{}", parent, leaf);
  const std::string hidden = fmt::format("{}/.{}", parent, leaf);
  if (::mkdir(hidden.c_str(), 0700) != 0) return os_error_at(errno, hidden);
  int lock = ::open(hidden.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0 || ::rename(hidden.c_str(), folder.c_str()) != 0) {
    const int code = errno;
    if (lock >= 0) ::close(lock);
    ::rmdir(hidden.c_str());
    return os_error_at(code, folder);
  }
  record.folder_ = folder;
  record.lock_ = lock;
  return record;
}

StagingRecord::StagingRecord(StagingRecord&& other) noexcept
    : folder_(std::exchange(other.folder_, {})), lock_(std::exchange(other.lock_, -1)) {}

StagingRecord& StagingRecord::operator=(StagingRecord&& other) noexcept {
  if (this != &other) {
    release();
    folder_ = std::exchange(other.folder_, {});
    lock_ = std::exchange(other.lock_, -1);
  }
  return *this;
}

StagingRecord::~StagingRecord() { release(); }

void StagingRecord::release() noexcept {
  if (folder_.empty()) return;
  if (Status removed = remove_tree_nofollow(folder_); !removed) {
    KS_LOG(log::Level::Warn, log::targets::kIcebergStaging, "the iceberg staging directory {} could not be removed: {}",
           folder_, removed.error().message());
  }
  folder_.clear();
  if (lock_ >= 0) ::close(lock_);
  lock_ = -1;
}

Result<IOBaseVariant> StagingRecord::staged_handle(std::string_view relative) const {
  KS_TRY(check_relative(relative));
  KS_ASSIGN_OR_RETURN(uri::Url location, local::location_of_path(staged_path(folder_, relative)));
  return local::local_handle_of(location);
}

Status StagingRecord::upload(std::string_view relative, IOBaseVariant& target) const {
  KS_TRY(check_relative(relative));
  const std::string path = staged_path(folder_, relative);
  std::string bytes;
  Status read = [&]() -> Status {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return os_error_at(errno, path);
    char buffer[1 << 16];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        int code = errno;
        ::close(fd);
        return os_error_at(code, path);
      }
      if (n == 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ok();
  }();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    KS_LOG(log::Level::Warn, log::targets::kIcebergStaging, "the iceberg staging file {} could not be removed: {}", path,
           std::strerror(errno));
  }
  KS_TRY(std::move(read));
  return target.write_bytes(bytes);
}

}  // namespace kestrum::iceberg
