#include "kestrum/local/writers_turn.h"

#include <fcntl.h>
#include <pthread.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "kestrum/error/try.h"
#include "kestrum/iobase/interrupt.h"
#include "kestrum/parallel/blocking.h"

namespace kestrum::local {

namespace {

// The byte a turn locks: far past the content of any file, so that locks a
// program takes on the content's own bytes never meet it.
constexpr off_t kTurnByte = off_t{1} << 62;
// A name that keeps resolving to another file (a link to nothing made and
// removed over and over) gives up after this many tries.
constexpr int kMaxOpenAttempts = 1000;

// Forks while turns are held. A child forked while a turn's descriptor is
// open shares the descriptor's open file, and so its lock: closing the
// descriptor alone would leave the lock to the child. A turn notes the fork
// count before it opens its file; one that finds the count moved when it
// lets go unlocks before it closes. Releases and forks exclude each other,
// so no fork falls between the count read at release and the close.
struct ForkWatch {
  std::shared_mutex releasing;
  std::atomic<uint64_t> forks{0};
};

ForkWatch& fork_watch() {
  static ForkWatch* watch = [] {
    auto* made = new ForkWatch();
    ::pthread_atfork([] {
      fork_watch().releasing.lock();
      fork_watch().forks.fetch_add(1, std::memory_order_relaxed);
    }, [] { fork_watch().releasing.unlock(); }, [] { fork_watch().releasing.unlock(); });
    return made;
  }();
  return *watch;
}

// Locks (F_WRLCK) or unlocks (F_UNLCK) the turn's byte without waiting: 0,
// else the errno (EAGAIN: locked through another open file).
int set_turn_byte(int fd, short type) {
  struct flock byte{};
  byte.l_type = type;
  byte.l_whence = SEEK_SET;
  byte.l_start = kTurnByte;
  byte.l_len = 1;
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &byte) == 0) return 0;
    if (errno == EINTR) continue;
    return errno == EACCES ? EAGAIN : errno;
  }
}

Error turn_error(int code, std::string_view operation, const std::string& path) {
  IoError os = IoError::from_os(code);
  return Error::io(IoError::custom(os.kind(), Text::from_lossy(fmt::format("cannot {} {}: {}", operation, path,
                                                                            os.message()))));
}

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file's identity among this thread's writes: the folder it resolves
// into (device and inode) and its name there; a folder that is not made yet
// is spelt absolute instead.
std::string file_key(const std::string& path) {
  const std::string resolved = resolved_file_path(path);
  struct stat folder;
  if (::stat(folder_of(resolved).c_str(), &folder) == 0) {
    return fmt::format("{}:{}:{}", static_cast<uint64_t>(folder.st_dev), static_cast<uint64_t>(folder.st_ino),
                       name_of(resolved));
  }
  std::error_code failed;
  std::filesystem::path absolute = std::filesystem::absolute(resolved, failed);
  return "path:" + (failed ? resolved : absolute.lexically_normal().string());
}

enum class Kind : uint8_t { Write, Rewrite, Publication };

struct Entry {
  uint64_t id = 0;
  std::string path;
  std::string key;  // empty until asked
  Kind kind = Kind::Write;
  // A turn (the writes of the file on this thread go on under it), rather
  // than a write in progress.
  bool turn = false;
};

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::thread::id, std::vector<Entry>> entries;
  std::unordered_map<uint64_t, std::thread::id> owners;
};

Registry& registry() {
  static Registry* held = new Registry();
  return *held;
}

std::atomic<uint64_t> next_entry{1};

std::vector<Entry> entries_of_this_thread() {
  Registry& r = registry();
  auto guard = parallel::lock_blocking(r.mutex);
  auto found = r.entries.find(std::this_thread::get_id());
  if (found == r.entries.end()) return {};
  return found->second;
}

uint64_t record_entry(Entry entry) {
  entry.id = next_entry.fetch_add(1, std::memory_order_relaxed);
  const uint64_t id = entry.id;
  Registry& r = registry();
  auto guard = parallel::lock_blocking(r.mutex);
  const std::thread::id self = std::this_thread::get_id();
  r.entries[self].push_back(std::move(entry));
  r.owners[id] = self;
  return id;
}

void forget_entry(uint64_t id) noexcept {
  if (id == 0) return;
  Registry& r = registry();
  auto guard = parallel::lock_blocking(r.mutex);
  auto owner = r.owners.find(id);
  if (owner == r.owners.end()) return;
  auto held = r.entries.find(owner->second);
  r.owners.erase(owner);
  if (held == r.entries.end()) return;
  std::vector<Entry>& list = held->second;
  list.erase(std::remove_if(list.begin(), list.end(), [&](const Entry& e) { return e.id == id; }), list.end());
  if (list.empty()) r.entries.erase(held);
}

// What this thread already does with the file at `path`.
struct Standing {
  bool writing = false;  // a write of it in progress
  bool turn = false;     // a turn of it held
  std::string key;       // computed when the thread has entries at all
};

Standing standing_of(const std::string& path) {
  Standing standing;
  std::vector<Entry> held = entries_of_this_thread();
  if (held.empty()) return standing;
  for (Entry& entry : held) {
    bool same = entry.path == path;
    if (!same) {
      if (standing.key.empty()) standing.key = file_key(path);
      if (entry.key.empty()) entry.key = file_key(entry.path);
      same = entry.key == standing.key;
    }
    if (!same) continue;
    if (entry.kind != Kind::Rewrite) standing.writing = true;
    if (entry.turn) standing.turn = true;
  }
  return standing;
}

Error nested_write_error(const std::string& path) {
  return Error::io(IoError::custom(
      IoKind::Other, Text::from_lossy(fmt::format("cannot write {}: a write of the same file is in progress on this "
                                                  "thread (a write started from inside another write of the file)",
                                                  path))));
}

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  for (;;) {
    const int fd = ::open(path, flags | O_CLOEXEC | O_NOCTTY, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

int try_lock(int fd) { return set_turn_byte(fd, F_WRLCK); }

// Waits for the turn's byte with the interpreter lock released: 0 once
// locked; EAGAIN past the deadline; another errno when locking failed.
// The interruption check is asked between tries.
struct Waited {
  int code = 0;
  std::optional<Error> interrupted;
};

Waited wait_for_lock(int fd, std::optional<std::chrono::steady_clock::time_point> deadline) {
  parallel::BlockingScope scope;
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    const int code = try_lock(fd);
    if (code != EAGAIN) return Waited{code, std::nullopt};
    if (Status go_on = iobase::check_interrupt(); !go_on) return Waited{EINTR, std::move(go_on).error()};
    std::chrono::steady_clock::duration sleep = pause;
    if (deadline) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= *deadline) return Waited{EAGAIN, std::nullopt};
      sleep = std::min<std::chrono::steady_clock::duration>(sleep, *deadline - now);
    }
    std::this_thread::sleep_for(sleep);
    pause = std::min(pause * 2, std::chrono::microseconds(10'000));
  }
}

// Failures to open the file for writing that leave nothing to serialize:
// the write that follows fails on its own, as the platform says.
bool write_fails_anyway(int code) {
  switch (code) {
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ENXIO:
    case ETXTBSY:
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
    case ENODEV:
    case EOPNOTSUPP:
    case EWOULDBLOCK:
      return true;
    default: return false;
  }
}

struct Locked {
  int descriptor = -1;
  uint64_t forks = 0;
  std::optional<std::pair<uint64_t, uint64_t>> created;
  std::string created_at;
};

Result<Locked> lock_file(const std::string& path, std::optional<std::chrono::milliseconds> wait_limit) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (wait_limit) deadline = std::chrono::steady_clock::now() + *wait_limit;
  for (int attempt = 0; attempt < kMaxOpenAttempts; ++attempt) {
    Locked locked;
    locked.forks = fork_watch().forks.load(std::memory_order_relaxed);
    int fd = open_retrying(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
      // Nothing there yet: the file is made empty, in the folder the name
      // resolves into (made first), so that every writer of it locks one
      // file. A folder that cannot be made fails the write here.
      const std::string target = resolved_file_path(path);
      KS_TRY(make_folder_of(target));
      fd = open_retrying(target.c_str(), O_WRONLY | O_NONBLOCK | O_CREAT | O_EXCL, 0666);
      if (fd < 0 && (errno == EEXIST || errno == ENOENT)) continue;
      if (fd >= 0) {
        struct stat status;
        if (::fstat(fd, &status) == 0) {
          locked.created.emplace(static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino));
          locked.created_at = target;
        }
      }
    }
    if (fd < 0) {
      const int code = errno;
      if (write_fails_anyway(code)) return Locked{};
      return turn_error(code, "take the writers' turn of", path);
    }
    int code = try_lock(fd);
    if (code == EAGAIN) {
      Waited waited = wait_for_lock(fd, deadline);
      if (waited.interrupted) {
        ::close(fd);
        return std::move(*waited.interrupted);
      }
      code = waited.code;
      if (code == EAGAIN) {
        ::close(fd);
        return Error::io(IoError::custom(
            IoKind::TimedOut,
            Text::from_lossy(fmt::format("cannot write {}: another writer held the file's turn for more than {} "
                                         "seconds; nothing was written",
                                         path, std::chrono::duration<double>(*wait_limit).count()))));
      }
    }
    if (code != 0) {
      ::close(fd);
      return turn_error(code, "take the writers' turn of", path);
    }
    // The file locked must still be the one the name holds: a writer that
    // published by moving a new file over the name left this one unlinked.
    struct stat held, named;
    if (::fstat(fd, &held) == 0 && held.st_nlink > 0 && ::stat(path.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      locked.descriptor = fd;
      return locked;
    }
    ::close(fd);
  }
  return turn_error(ELOOP, "take the writers' turn of", path);
}

}  // namespace

Status make_folder_of(const std::string& file_path) {
  const std::string folder = folder_of(resolved_file_path(file_path));
  std::error_code made;
  std::filesystem::create_directories(folder, made);
  if (made) return turn_error(made.value(), "create the folder", folder);
  return ok();
}

std::string resolved_file_path(const std::string& path) {
  std::string at = path;
  for (int hop = 0; hop < 40; ++hop) {
    char target[PATH_MAX];
    const ssize_t length = ::readlink(at.c_str(), target, sizeof target);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return at;
    const std::string_view link(target, static_cast<std::size_t>(length));
    const std::size_t slash = at.rfind('/');
    if (link.starts_with('/') || slash == std::string::npos) {
      at.assign(link);
    } else {
      at.resize(slash + 1);
      at.append(link);
    }
  }
  return at;
}

Result<WritersTurn> WritersTurn::for_write(const std::string& file_path,
                                           std::optional<std::chrono::milliseconds> wait_limit) {
  return take(file_path, Purpose::Write, wait_limit);
}

Result<WritersTurn> WritersTurn::for_rewrite(const std::string& file_path) {
  return take(file_path, Purpose::Rewrite, std::nullopt);
}

Result<WritersTurn> WritersTurn::for_publication(const std::string& file_path,
                                                 std::optional<std::chrono::milliseconds> wait_limit) {
  return take(file_path, Purpose::Publication, wait_limit);
}

Result<WritersTurn> WritersTurn::take(const std::string& file_path, Purpose purpose,
                                      std::optional<std::chrono::milliseconds> wait_limit) {
  if (file_path.find('\0') != std::string::npos) {
    return Error::io(IoError::custom(IoKind::InvalidInput, Text::from_static("file name contained an unexpected NUL byte")));
  }
  const Standing standing = standing_of(file_path);
  if (purpose == Purpose::Write && standing.writing) return nested_write_error(file_path);
  Locked locked;
  if (!standing.turn) {
    KS_ASSIGN_OR_RETURN(locked, lock_file(file_path, wait_limit));
  }
  Entry entry;
  entry.path = file_path;
  entry.key = standing.key;
  entry.kind = purpose == Purpose::Write     ? Kind::Write
               : purpose == Purpose::Rewrite ? Kind::Rewrite
                                             : Kind::Publication;
  entry.turn = true;
  const uint64_t id = record_entry(std::move(entry));
  return WritersTurn(id, locked.descriptor, locked.forks, locked.created, std::move(locked.created_at));
}

WritersTurn::WritersTurn(WritersTurn&& other) noexcept
    : entry_(std::exchange(other.entry_, 0)), descriptor_(std::exchange(other.descriptor_, -1)), forks_(other.forks_),
      created_(std::exchange(other.created_, std::nullopt)), created_at_(std::move(other.created_at_)) {}

WritersTurn& WritersTurn::operator=(WritersTurn&& other) noexcept {
  if (this != &other) {
    release();
    entry_ = std::exchange(other.entry_, 0);
    descriptor_ = std::exchange(other.descriptor_, -1);
    forks_ = other.forks_;
    created_ = std::exchange(other.created_, std::nullopt);
    created_at_ = std::move(other.created_at_);
  }
  return *this;
}

WritersTurn::~WritersTurn() { release(); }

void WritersTurn::release() noexcept {
  forget_entry(std::exchange(entry_, 0));
  if (descriptor_ < 0) return;
  if (created_) {
    // The empty file this turn made, when nothing was published into it,
    // goes again (removed while the turn is still held, so that a writer
    // waiting for it finds it unlinked and starts over).
    struct stat status;
    if (::lstat(created_at_.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size == 0 &&
        static_cast<uint64_t>(status.st_dev) == created_->first &&
        static_cast<uint64_t>(status.st_ino) == created_->second) {
      ::unlink(created_at_.c_str());
    }
  }
  // Closing the turn's descriptor lets the lock go, unless a child forked
  // meanwhile shares it: then the lock is let go first.
  ForkWatch& watch = fork_watch();
  std::shared_lock no_fork(watch.releasing);
  if (watch.forks.load(std::memory_order_relaxed) != forks_) (void)set_turn_byte(descriptor_, F_UNLCK);
  ::close(std::exchange(descriptor_, -1));
}

Result<WriteInProgress> WriteInProgress::begin(const std::string& file_path) {
  const Standing standing = standing_of(file_path);
  if (standing.writing) return nested_write_error(file_path);
  Entry entry;
  entry.path = file_path;
  entry.key = standing.key;
  entry.kind = Kind::Write;
  entry.turn = false;
  return WriteInProgress(record_entry(std::move(entry)));
}

WriteInProgress::WriteInProgress(WriteInProgress&& other) noexcept : entry_(std::exchange(other.entry_, 0)) {}

WriteInProgress::~WriteInProgress() { forget_entry(std::exchange(entry_, 0)); }

}  // namespace kestrum::local
