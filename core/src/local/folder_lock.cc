/*
 * Serialises writers, across threads and processes, with an exclusive flock on the folder that
 * holds the file. lock_holder creates and opens the folder, then asks the process-wide table
 * behind held_locks whether this thread already holds it. If so, the new FolderLock carries no
 * descriptor and just adds its name to the entry; otherwise it takes the flock and records it.
 * release undoes whichever was done, so the FolderLock with the descriptor has to outlive those
 * nested in it.
 */
#include "kestrum/local/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "kestrum/parallel/blocking.h"

namespace kestrum::local {

namespace {

// Keeps the kind of the OS error while replacing its message, so callers can still tell the cause
// by kind.
Error lock_error(int code, std::string_view operation, const std::string& folder) {
  IoError os = IoError::from_os(code);
  return Error::io(IoError::custom(os.kind(), Text::from_lossy(fmt::format("cannot {} {}: {}", operation, folder,
                                                                            os.message()))));
}

int open_folder(const std::string& folder) {
  for (;;) {
    // O_CLOEXEC matters for the lock: a flock lasts until every copy of its descriptor is closed,
    // and a program started by exec would otherwise keep one.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// Answers as flock does, with errno set on failure; callers read errno straight after it.
int flock_retrying(int fd, int operation) {
  for (;;) {
    int done = ::flock(fd, operation);
    if (done == 0 || errno != EINTR) return done;
  }
}

// The folders each thread holds locked, with the files it writes under each.
using HeldKey = std::tuple<uint64_t, uint64_t, std::thread::id>;

// `mutex` guards `held` and is held just for table work, not while waiting for a flock, so a
// waiting writer doesn't stop others from releasing.
struct HeldLocks {
  std::mutex mutex;
  std::map<HeldKey, std::vector<std::string>> held;
};

HeldLocks& held_locks() {
  // Never deleted, so a FolderLock released during static destruction still finds the table.
  static HeldLocks* locks = new HeldLocks();
  return *locks;
}

// Waits for the folder's lock with the interpreter lock released, for at
// most `limit`: 0 when taken, else the errno of the failure (EWOULDBLOCK
// when the limit passed).
int wait_for_flock(int fd, std::chrono::milliseconds limit) {
  parallel::BlockingScope scope;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (flock_retrying(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK) return errno;
    const auto now = std::chrono::steady_clock::now();
    // The deadline is tested after an attempt, so even a limit of zero gets one try here.
    if (now >= deadline) return EWOULDBLOCK;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    // The pauses run 1, 2, 4, 8, 16, 32 and then 50 ms, and the last is cut to the time left.
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace

Result<FolderLock> FolderLock::lock_holder_of(const std::string& file_path) { return lock_holder(file_path, std::nullopt); }

Result<FolderLock> FolderLock::lock_holder_of(const std::string& file_path, std::chrono::milliseconds wait_limit) {
  return lock_holder(file_path, wait_limit);
}

Result<FolderLock> FolderLock::lock_for_rewrite_of(const std::string& file_path) {
  return lock_holder(file_path, std::nullopt, Purpose::Rewrite);
}

Result<FolderLock> FolderLock::lock_for_publication_of(const std::string& file_path) {
  return lock_holder(file_path, std::nullopt, Purpose::Publication);
}

Result<FolderLock> FolderLock::lock_holder(const std::string& file_path,
                                           std::optional<std::chrono::milliseconds> wait_limit, Purpose purpose) {
  // The system calls stop at the first NUL and could lock another folder. The refusal also keeps
  // the NUL prefix of a rewrite's name from matching a real file name.
  if (file_path.find('\0') != std::string::npos) {
    return Error::io(IoError::custom(IoKind::InvalidInput, Text::from_static("file name contained an unexpected NUL byte")));
  }
  const std::filesystem::path path(file_path);
  std::filesystem::path at = path.parent_path();
  if (at.empty()) at = ".";
  const std::string folder = at.string();
  std::string name = path.filename().string();
  // A rewrite is held under a name no file has, so that the writes of the
  // file inside it are not taken for a write started from inside another.
  if (purpose == Purpose::Rewrite) name.insert(0, 1, '\0');
  // The folder the write is about to create is made first, so that every
  // writer of the file locks the same folder.
  std::error_code made;
  std::filesystem::create_directories(at, made);
  if (made) return lock_error(made.value(), "create the folder", folder);
  const int fd = open_folder(folder);
  if (fd < 0) return lock_error(errno, "lock the folder", folder);
  struct stat status;
  if (::fstat(fd, &status) != 0) {
    // Saved first, because close may change errno.
    const int code = errno;
    ::close(fd);
    return lock_error(code, "lock the folder", folder);
  }
  const uint64_t device = static_cast<uint64_t>(status.st_dev);
  const uint64_t inode = static_cast<uint64_t>(status.st_ino);
  // Device and inode identify the folder however its path is spelled. The thread belongs to the
  // key because other threads must wait for the flock like other processes.
  const HeldKey key{device, inode, std::this_thread::get_id()};
  {
    HeldLocks& locks = held_locks();
    std::lock_guard guard(locks.mutex);
    // This has to be settled before any flock: a second open of the folder has its own lock state,
    // so the thread would wait for itself. The new descriptor is not needed and is closed.
    if (auto found = locks.held.find(key); found != locks.held.end()) {
      ::close(fd);
      std::vector<std::string>& names = found->second;
      // Names are compared within one folder, so the file name is enough. A publication skips the
      // test and may therefore be nested in a write of the same file, which puts the name in the
      // list twice.
      if (purpose != Purpose::Publication && std::find(names.begin(), names.end(), name) != names.end()) {
        return Error::io(IoError::custom(
            IoKind::Other,
            Text::from_lossy(fmt::format("cannot write {}: a write of the same file on this thread holds its folder's "
                                         "lock (a write started from inside another write of the file)",
                                         file_path))));
      }
      names.push_back(name);
      return FolderLock(-1, device, inode, std::move(name));
    }
  }
  // Tried without waiting first, so an uncontended lock doesn't enter a BlockingScope.
  if (flock_retrying(fd, LOCK_EX | LOCK_NB) != 0) {
    int code = errno;
    if (code == EWOULDBLOCK && wait_limit) {
      code = wait_for_flock(fd, *wait_limit);
      if (code == EWOULDBLOCK) {
        ::close(fd);
        return Error::io(IoError::custom(
            IoKind::TimedOut,
            Text::from_lossy(fmt::format("cannot write {}: another writer held the lock of its folder for more than {} "
                                         "seconds; nothing was written",
                                         file_path, std::chrono::duration<double>(*wait_limit).count()))));
      }
    } else if (code == EWOULDBLOCK) {
      parallel::BlockingScope scope;
      code = flock_retrying(fd, LOCK_EX) == 0 ? 0 : errno;
    }
    if (code != 0) {
      ::close(fd);
      return lock_error(code, "lock the folder", folder);
    }
  }
  {
    HeldLocks& locks = held_locks();
    std::lock_guard guard(locks.mutex);
    // Recorded only once the flock is held, so an entry in the table means that this thread has
    // the lock.
    locks.held[key] = {name};
  }
  return FolderLock(fd, device, inode, std::move(name));
}

FolderLock::FolderLock(FolderLock&& other) noexcept
    : descriptor_(other.descriptor_), device_(other.device_), inode_(other.inode_), owner_(other.owner_),
      name_(std::move(other.name_)), held_(other.held_) {
  // The source must stop being a holder, or its destructor would close the descriptor now owned
  // here.
  other.descriptor_ = -1;
  other.held_ = false;
}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  // Without this test a self-move would release the lock it is meant to keep.
  if (this != &other) {
    release();
    descriptor_ = other.descriptor_;
    device_ = other.device_;
    inode_ = other.inode_;
    owner_ = other.owner_;
    name_ = std::move(other.name_);
    held_ = other.held_;
    other.descriptor_ = -1;
    other.held_ = false;
  }
  return *this;
}

FolderLock::~FolderLock() { release(); }

void FolderLock::release() noexcept {
  if (!held_) return;
  held_ = false;
  {
    HeldLocks& locks = held_locks();
    std::lock_guard guard(locks.mutex);
    // Uses the stored owner, not the calling thread, so a FolderLock moved to another thread still
    // finds its entry.
    const HeldKey key{device_, inode_, owner_};
    if (auto found = locks.held.find(key); found != locks.held.end()) {
      // The descriptor marks the outermost holder, whose release removes the whole entry. This
      // comes before the close: with the flock gone first, the owner thread could find a stale
      // entry and write without a lock.
      if (descriptor_ >= 0) {
        locks.held.erase(found);
      } else {
        std::vector<std::string>& names = found->second;
        // Removes one occurrence, so a publication nested in a write of the same file leaves the
        // outer write's name in place.
        if (auto at = std::find(names.begin(), names.end(), name_); at != names.end()) names.erase(at);
      }
    }
  }
  // Closing the only descriptor of the open folder releases its lock.
  if (descriptor_ >= 0) ::close(descriptor_);
  descriptor_ = -1;
}

}  // namespace kestrum::local
