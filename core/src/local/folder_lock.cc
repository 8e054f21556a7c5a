#include "kestrum/local/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "kestrum/parallel/blocking.h"

namespace kestrum::local {

namespace {

Error lock_error(int code, std::string_view operation, const std::string& folder) {
  IoError os = IoError::from_os(code);
  return Error::io(IoError::custom(os.kind(), Text::from_lossy(fmt::format("cannot {} {}: {}", operation, folder,
                                                                            os.message()))));
}

int open_folder(const std::string& folder) {
  for (;;) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

int flock_retrying(int fd, int operation) {
  for (;;) {
    int done = ::flock(fd, operation);
    if (done == 0 || errno != EINTR) return done;
  }
}

}  // namespace

Result<FolderLock> FolderLock::lock_holder_of(const std::string& file_path) {
  if (file_path.find('\0') != std::string::npos) {
    return Error::io(IoError::custom(IoKind::InvalidInput, Text::from_static("file name contained an unexpected NUL byte")));
  }
  std::filesystem::path at = std::filesystem::path(file_path).parent_path();
  if (at.empty()) at = ".";
  int fd = -1;
  std::string folder;
  for (;;) {
    folder = at.string();
    fd = open_folder(folder);
    if (fd >= 0) break;
    // A folder the write is still to create: the nearest one that exists
    // stands for it.
    if (errno != ENOENT || !at.has_relative_path() || at.parent_path() == at) {
      return lock_error(errno, "lock the folder", folder);
    }
    at = at.parent_path();
  }
  if (flock_retrying(fd, LOCK_EX | LOCK_NB) != 0) {
    int code = errno;
    if (code == EWOULDBLOCK) {
      parallel::BlockingScope scope;
      code = flock_retrying(fd, LOCK_EX) == 0 ? 0 : errno;
    }
    if (code != 0) {
      ::close(fd);
      return lock_error(code, "lock the folder", folder);
    }
  }
  return FolderLock(fd);
}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = other.descriptor_;
    other.descriptor_ = -1;
  }
  return *this;
}

FolderLock::~FolderLock() {
  // Closing the only descriptor of the open folder releases its lock.
  if (descriptor_ >= 0) ::close(descriptor_);
}

}  // namespace kestrum::local
