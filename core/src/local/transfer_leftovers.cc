/*
 * Deletes the staging files that dead writers left beside a local file, using a flock and the
 * file's age to tell them from live ones. A writer locks its own file through mark_transfer_live;
 * the sweep filters the folder's entries by name, type and age, then tries for the same exclusive
 * lock. Neither side waits for the other.
 */
#include "kestrum/local/transfer_leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string_view>

namespace kestrum::local {

namespace {

// A live writer's transfer file keeps changing or stays locked; one a minute
// old and unlocked was left behind. The age also covers the instant between
// a writer creating its file and locking it.
constexpr time_t kAbandonedAfterSeconds = 60;
constexpr std::string_view kMark = ".kestrum-transfer-";
constexpr std::size_t kHexDigits = 32;

bool is_hex_tail(std::string_view text) {
  if (text.size() != kHexDigits) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

int flock_retrying(int fd, int operation) {
  for (;;) {
    int done = ::flock(fd, operation);
    if (done == 0 || errno != EINTR) return done;
  }
}

}  // namespace

// The result is dropped: if the lock cannot be taken, only the file's recent changes keep the
// sweep away from it.
void mark_transfer_live(int descriptor) noexcept {
  if (descriptor >= 0) (void)flock_retrying(descriptor, LOCK_EX | LOCK_NB);
}

void sweep_abandoned_transfers(const std::string& file_path) noexcept {
  // c_str() would end at the NUL, so a different folder could be swept.
  if (file_path.find('\0') != std::string::npos) return;
  const std::size_t slash = file_path.rfind('/');
  // For "data/a.csv" the folder is "data" and the prefix below becomes ".a.csv.kestrum-transfer-".
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : file_path.substr(0, slash));
  const std::string_view name = slash == std::string::npos ? std::string_view(file_path)
                                                           : std::string_view(file_path).substr(slash + 1);
  if (name.empty()) return;
  std::string prefix;
  prefix.reserve(name.size() + kMark.size() + 1);
  prefix.push_back('.');
  prefix.append(name);
  prefix.append(kMark);
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return;
  // On success the listing owns dir_fd, and closedir closes it.
  DIR* listing = ::fdopendir(dir_fd);
  if (listing == nullptr) {
    ::close(dir_fd);
    return;
  }
  const time_t now = ::time(nullptr);
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view entry_name(entry->d_name);
    if (!entry_name.starts_with(prefix) || !is_hex_tail(entry_name.substr(prefix.size()))) continue;
    struct stat seen;
    if (::fstatat(dir_fd, entry->d_name, &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(seen.st_mode)) continue;
    // A modification time in the future gives a negative age, so the file is kept.
    if (now - seen.st_mtime < kAbandonedAfterSeconds) continue;
    // O_NONBLOCK keeps the open from hanging if a FIFO has taken the name since the check.
    const int fd = ::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat held;
    // The name may have passed to another file, or a writer may have written, since the first
    // look, so identity and age are checked again under the lock.
    if (flock_retrying(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && held.st_dev == seen.st_dev &&
        held.st_ino == seen.st_ino && now - held.st_mtime >= kAbandonedAfterSeconds) {
      // Removed while locked: a writer that still held it would hold the lock.
      (void)::unlinkat(dir_fd, entry->d_name, 0);
    }
    ::close(fd);
  }
  ::closedir(listing);
}

}  // namespace kestrum::local
