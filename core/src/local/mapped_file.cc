#include "kestrum/local/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include <arrow/buffer.h>

#include "kestrum/ipc/resident.h"

#include "kestrum/error/local_errors.h"
#include "kestrum/error/rep.h"
#include "kestrum/error/try.h"
#include "kestrum/iobase/copy.h"
#include "kestrum/local/transfer_leftovers.h"

namespace kestrum::local {

struct MappedView;

struct FileGate {
  std::shared_mutex mutex;
  // The snapshot maps of the file alive now; `views_mutex` guards the list
  // and every move of a map (it is taken after `mutex`, never before).
  std::mutex views_mutex;
  std::vector<MappedView*> views;
};

namespace {

constexpr uint64_t kMaxLength = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
// Copies of at least this many bytes go through the kernel.
constexpr uint64_t kLargeCopy = uint64_t{1} << 20;

struct GateKey {
  dev_t device;
  ino_t inode;
  bool operator==(const GateKey&) const = default;
};

struct GateKeyHash {
  std::size_t operator()(const GateKey& key) const noexcept {
    return std::hash<uint64_t>()(static_cast<uint64_t>(key.inode) * 0x9E3779B97F4A7C15ull ^
                                 static_cast<uint64_t>(key.device));
  }
};

// The gates of the files this process holds open, by device and inode.
struct GateRegistry {
  std::mutex mutex;
  std::unordered_map<GateKey, std::weak_ptr<FileGate>, GateKeyHash> gates;
  std::size_t sweep_at = 64;
};

GateRegistry& gate_registry() {
  static auto* registry = new GateRegistry();  // never destroyed: handles may outlive static teardown
  return *registry;
}

std::shared_ptr<FileGate> gate_of(const struct stat& status) {
  GateRegistry& registry = gate_registry();
  std::lock_guard lock(registry.mutex);
  GateKey key{status.st_dev, status.st_ino};
  if (auto found = registry.gates.find(key); found != registry.gates.end()) {
    if (auto gate = found->second.lock()) return gate;
  }
  if (registry.gates.size() >= registry.sweep_at) {
    std::erase_if(registry.gates, [](const auto& entry) { return entry.second.expired(); });
    registry.sweep_at = std::max<std::size_t>(64, registry.gates.size() * 2);
  }
  auto gate = std::make_shared<FileGate>();
  registry.gates[key] = gate;
  return gate;
}

Error io_from_errno() { return Error::io(IoError::from_os(errno)); }

}  // namespace

// A read-only map of a whole file, registered with the file's gate so that
// a shortening can move its bytes aside first.
struct MappedView final : public ipc::ResidentBytes {
  MappedView(uint8_t* address, uint64_t length, std::shared_ptr<FileGate> owner)
      : ipc::ResidentBytes(address, static_cast<int64_t>(length)), map(address), map_length(length), gate(std::move(owner)) {
    std::lock_guard lock(gate->views_mutex);
    gate->views.push_back(this);
  }
  ~MappedView() override {
    {
      std::lock_guard lock(gate->views_mutex);
      std::erase(gate->views, this);
    }
    ::munmap(map, map_length);
  }

  // Pages of a file map paged in again from the file when touched; those of
  // a map moved into private memory would read as zeros, so they stay.
  void release_resident(uint64_t start, uint64_t end) noexcept override {
    static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    std::lock_guard lock(gate->views_mutex);
    const uint64_t from = std::min(start, map_length) / page * page;
    const uint64_t until = std::min(end, map_length) / page * page;
    if (detached || until <= from) return;
    ::madvise(map + from, until - from, MADV_DONTNEED);
  }

  uint8_t* map;
  uint64_t map_length;
  bool detached = false;
  std::shared_ptr<FileGate> gate;
};

namespace {

// Replaces each snapshot map of the gate's file that reaches past `keep`
// bytes with private memory holding the same bytes, in one step (mremap), so
// a reader on another thread sees the file's bytes or their copy, never a
// hole. Bytes already gone from the file (cut by another process) read as
// zeros. Called with the gate held exclusively, before the file changes.
// A map that cannot be moved stays (the failure is the caller's no more
// than it was before the map existed).
void detach_views(FileGate& gate, int fd, uint64_t keep) noexcept {
  std::lock_guard lock(gate.views_mutex);
  if (gate.views.empty()) return;
  struct stat status;
  const uint64_t on_disk = ::fstat(fd, &status) == 0 ? static_cast<uint64_t>(status.st_size) : 0;
  for (MappedView* view : gate.views) {
    if (view->detached || view->map_length <= keep) continue;
    void* copy = ::mmap(nullptr, view->map_length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (copy == MAP_FAILED) continue;
    std::memcpy(copy, view->map, std::min(view->map_length, on_disk));
    ::mprotect(copy, view->map_length, PROT_READ);
    void* moved = ::mremap(copy, view->map_length, view->map_length, MREMAP_MAYMOVE | MREMAP_FIXED, view->map);
    if (moved == MAP_FAILED) {
      ::munmap(copy, view->map_length);
    } else {
      view->detached = true;
    }
  }
}

int open_retrying(const std::string& path, int flags) {
  int fd;
  do fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  while (fd < 0 && errno == EINTR);
  return fd;
}

int open_retrying_mode(const std::string& path, int flags, mode_t mode) {
  int fd;
  do fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

std::string fmt_descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

int truncate_retrying(int fd, uint64_t length) {
  int rc;
  do rc = ::ftruncate(fd, static_cast<off_t>(length));
  while (rc != 0 && errno == EINTR);
  return rc;
}

Result<uint64_t> length_on_disk(int fd) {
  struct stat status;
  if (::fstat(fd, &status) != 0) return io_from_errno();
  return static_cast<uint64_t>(status.st_size);
}

void unmap(MappedFile& file) noexcept {
  if (file.map != nullptr) ::munmap(file.map, std::max<uint64_t>(file.map_length, 1));
  file.map = nullptr;
  file.map_length = 0;
  if (file.state == MappedFile::State::Mapped) file.state = MappedFile::State::Open;
}

Status map_whole_file(MappedFile& file) {
  auto length = length_on_disk(file.descriptor);
  if (!length) return std::move(length.error());
  if (*length > kMaxLength) return map_length_error();
  void* address = ::mmap(nullptr, std::max<uint64_t>(*length, 1), PROT_READ, MAP_SHARED, file.descriptor, 0);
  if (address == MAP_FAILED) return io_from_errno();
  file.map = static_cast<uint8_t*>(address);
  file.map_length = *length;
  file.state = MappedFile::State::Mapped;
  return ok();
}

// Writes every byte at `offset` with pwrite(2).
Status write_fully(int fd, uint64_t offset, const uint8_t* bytes, uint64_t length) {
  uint64_t done = 0;
  while (done < length) {
    ssize_t put = ::pwrite(fd, bytes + done, static_cast<std::size_t>(std::min<uint64_t>(length - done, 1u << 30)),
                           static_cast<off_t>(offset + done));
    if (put < 0) {
      if (errno == EINTR) continue;
      return io_from_errno();
    }
    if (put == 0) return Error::io(IoError::from_os(EIO));
    done += static_cast<uint64_t>(put);
  }
  return ok();
}

std::string parent_path_of(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  return parent.string();
}

}  // namespace

MappedFile::~MappedFile() { drop_mapped_file(*this); }

uint64_t MappedFile::capacity() const noexcept { return std::max(static_cast<uint64_t>(logical_size), reserved); }

Status create_folder_tree(const std::string& path) {
  std::error_code code;
  std::filesystem::create_directories(path, code);
  if (code) return Error::io(IoError::from_os(code.value()));
  return ok();
}

Result<bool> open_mapped_file(MappedFile& file, const std::string& path, bool create) {
  if (file.state != MappedFile::State::Closed) return true;
  if (path.find('\0') != std::string::npos) {
    return Error::io(IoError::custom(IoKind::InvalidInput, Text::from_static("file name contained an unexpected NUL byte")));
  }
  bool read_only = false;
  int fd = open_retrying(path, O_RDWR | (create ? O_CREAT : 0));
  if (fd < 0) {
    int first = errno;
    if (!create && (first == EACCES || first == EROFS || first == EPERM)) {
      // A file this process may only read still reads; a write opens it
      // again for writing and fails there.
      fd = open_retrying(path, O_RDONLY);
      if (fd < 0) return file_open_error(IoError::from_os(first), path);
      read_only = true;
    } else if (first != ENOENT) {
      return file_open_error(IoError::from_os(first), path);
    } else if (!create) {
      return false;
    } else {
      std::string parent = parent_path_of(path);
      if (parent.empty()) return file_open_error(IoError::from_os(first), path);
      KS_TRY(create_folder_tree(parent));
      fd = open_retrying(path, O_RDWR | O_CREAT);
      if (fd < 0) return created_parent_error(path, parent, IoError::from_os(errno));
    }
  }
  struct stat status;
  if (::fstat(fd, &status) != 0) {
    Error error = io_from_errno();
    ::close(fd);
    return error;
  }
  file.state = MappedFile::State::Open;
  file.logical_size = status.st_size;
  file.descriptor = fd;
  file.dirty = false;
  file.read_only = read_only;
  file.gate = gate_of(status);
  return true;
}

Status require_writable(MappedFile& file, const std::string& path) {
  if (!file.read_only) return ok();
  int fd = open_retrying(path, O_RDWR);
  if (fd < 0) return file_open_error(IoError::from_os(errno), path);
  struct stat status;
  if (::fstat(fd, &status) != 0) {
    Error error = io_from_errno();
    ::close(fd);
    return error;
  }
  unmap(file);
  ::close(file.descriptor);
  file.descriptor = fd;
  file.read_only = false;
  file.gate = gate_of(status);
  return ok();
}

Status refresh_clean_file(MappedFile& file) {
  if (file.state == MappedFile::State::Closed || file.dirty || !file.staged.empty()) return ok();
  struct stat held;
  if (::fstat(file.descriptor, &held) != 0) return io_from_errno();
  if (held.st_size != file.logical_size) {
    unmap(file);
    file.logical_size = held.st_size;
  }
  return ok();
}

Status map_for_reading(MappedFile& file) { return map_whole_file(file); }

namespace {

// The bits a new file gets: 0666 less the process's umask.
uint32_t new_file_mode() {
  uint32_t mask = 022;
  if (FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
      unsigned value = 0;
      if (std::sscanf(line, "Umask: %o", &value) == 1) {
        mask = value & 0777;
        break;
      }
    }
    std::fclose(status);
  }
  return 0666 & ~mask;
}

// Copies `length` bytes of `from` at `in` into `to` at `out`; a source
// that ends first ends the copy. Answers the count copied.
Result<uint64_t> copy_range(int from, uint64_t in, int to, uint64_t out, uint64_t length) {
  loff_t at = static_cast<loff_t>(in), put_at = static_cast<loff_t>(out);
  const loff_t end = static_cast<loff_t>(in + length);
  while (at < end) {
    ssize_t n = ::copy_file_range(from, &at, to, &put_at, static_cast<std::size_t>(end - at), 0);
    if (n > 0) continue;
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return io_from_errno();
    // No kernel copy here: through a buffer.
    std::string buffer(65536, '\0');
    while (at < end) {
      ssize_t got = ::pread(from, buffer.data(), std::min<uint64_t>(buffer.size(), static_cast<uint64_t>(end - at)), at);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return io_from_errno();
      if (got == 0) break;
      for (ssize_t done = 0; done < got;) {
        ssize_t put = ::pwrite(to, buffer.data() + done, static_cast<std::size_t>(got - done), put_at);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return io_from_errno();
        done += put;
        put_at += put;
      }
      at += got;
    }
    break;
  }
  return static_cast<uint64_t>(at) - in;
}

// Copies the first `length` bytes of `from` into `to` (both at offset 0).
Status copy_prefix(int from, int to, uint64_t length) {
  KS_ASSIGN_OR_RETURN(uint64_t copied, copy_range(from, 0, to, 0, length));
  (void)copied;
  return ok();
}

// The file a write through `path` changes: a symbolic link's final target.
std::string write_target(const std::string& path) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string target(resolved);
  std::free(resolved);
  return target;
}

// Opens the file for writing where it stands, as an unstaged handle does.
Status open_in_place(MappedFile& file, const std::string& path) {
  KS_TRY(open_mapped_file(file, path, true));
  KS_TRY(require_writable(file, path));
  file.in_place = true;
  return ok();
}

}  // namespace

bool replaced_through_stage(const std::string& path) noexcept {
  if (path.find('\0') != std::string::npos) return false;
  const std::string target = write_target(path);
  struct stat status;
  if (::stat(target.c_str(), &status) == 0) {
    if (!S_ISREG(status.st_mode) || status.st_nlink != 1 || status.st_uid != ::geteuid()) return false;
  } else if (errno != ENOENT) {
    return false;
  }
  // The stage is a new entry of the file's folder (a missing folder is made).
  const std::string parent = parent_path_of(target);
  if (parent.empty()) return false;
  return ::faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) == 0 || errno == ENOENT;
}

bool changed_in_place(const std::string& path) { return !replaced_through_stage(path); }

Status stage_mapped_file(MappedFile& file, const std::string& path, uint64_t keep) {
  if (!file.staged.empty() || file.in_place) return ok();
  // Nothing pending: start from the file at the path now (another handle may
  // have published since this one read it).
  if (file.state != MappedFile::State::Closed && !file.dirty) drop_mapped_file(file);
  if (path.find('\0') != std::string::npos) return open_in_place(file, path);
  const std::string target = write_target(path);
  struct stat status;
  bool exists = ::stat(target.c_str(), &status) == 0;
  if (!exists && errno != ENOENT) return file_open_error(IoError::from_os(errno), path);
  // A file replaced keeps its own bits; only a new one is asked the umask
  // (a read of /proc, so not made for every overwrite).
  uint32_t mode = 0;
  if (exists) {
    if (!S_ISREG(status.st_mode) || status.st_nlink != 1 || status.st_uid != ::geteuid()) {
      return open_in_place(file, path);
    }
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
      return file_open_error(IoError::from_os(errno), path);
    }
    mode = status.st_mode & 07777;
  } else {
    mode = new_file_mode();
    std::string parent = parent_path_of(target);
    if (parent.empty()) return file_open_error(IoError::from_os(ENOENT), path);
    KS_TRY(create_folder_tree(parent));
  }
  const std::string staged = iobase::transfer_file_name(target);
  std::optional<std::pair<uint64_t, uint64_t>> placeholder;
  if (!exists) {
    // A new name is a file from its first write on; its content lands at
    // publish. Someone else creating it first is no failure.
    const int made = open_retrying_mode(target, O_WRONLY | O_CREAT | O_EXCL, mode);
    if (made >= 0) {
      struct stat made_status;
      if (::fstat(made, &made_status) == 0) {
        placeholder.emplace(static_cast<uint64_t>(made_status.st_dev), static_cast<uint64_t>(made_status.st_ino));
      }
      ::close(made);
    }
  }
  // A folder that takes no new entry leaves the file to be written in place.
  int fd = open_retrying_mode(staged, O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return open_in_place(file, path);
  mark_transfer_live(fd);
  auto abandon = [&](Error error) {
    ::close(fd);
    ::unlink(staged.c_str());
    return error;
  };
  if (exists && status.st_gid != ::getegid() && ::fchown(fd, static_cast<uid_t>(-1), status.st_gid) != 0) {
    ::close(fd);
    ::unlink(staged.c_str());
    return open_in_place(file, path);
  }
  uint64_t kept = 0;
  std::optional<std::pair<uint64_t, uint64_t>> base;
  uint64_t base_length = 0;
  if (exists) {
    // The content as this handle sees it: through its own descriptor when
    // it has the file open.
    int from = file.descriptor;
    bool own = false;
    if (from < 0) {
      from = open_retrying(target, O_RDONLY);
      if (from < 0) return abandon(file_open_error(IoError::from_os(errno), path));
      own = true;
    }
    auto length = length_on_disk(from);
    if (length) {
      const uint64_t have = file.state == MappedFile::State::Closed ? *length
                                                                     : std::min<uint64_t>(*length, file.logical_size);
      kept = std::min(keep, have);
      struct stat source;
      if (::fstat(from, &source) == 0) {
        base.emplace(static_cast<uint64_t>(source.st_dev), static_cast<uint64_t>(source.st_ino));
        base_length = have;
      }
    }
    Status copied = length ? copy_prefix(from, fd, kept) : Status(std::move(length).error());
    if (own) ::close(from);
    if (!copied) return abandon(std::move(copied).error());
  }
  struct stat staged_status;
  if (::fstat(fd, &staged_status) != 0) return abandon(io_from_errno());
  drop_mapped_file(file);
  file.state = MappedFile::State::Open;
  file.descriptor = fd;
  file.logical_size = static_cast<int64_t>(kept);
  file.dirty = true;
  file.staged = staged;
  file.target = target;
  file.target_mode = mode;
  file.appends_only = false;
  file.appended_from = kept;
  file.gate = gate_of(staged_status);
  file.placeholder = placeholder;
  file.base = base;
  file.base_length = base_length;
  return ok();
}

Status reserve_mapped_file(MappedFile& file, uint64_t capacity) {
  if (capacity <= file.capacity()) return ok();
  if (capacity > kMaxLength) {
    return Error::io(IoError::custom(IoKind::InvalidInput, Text::from_static("the capacity of a local file overflows i64")));
  }
  // Blocks set aside without changing the length; a filesystem that cannot
  // does without.
  int rc;
  do rc = ::fallocate(file.descriptor, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(capacity));
  while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno != EOPNOTSUPP && errno != ENOSYS) return io_from_errno();
  file.reserved = capacity;
  return ok();
}

Status set_length(MappedFile& file, uint64_t length) {
  if (length > kMaxLength) return map_length_error();
  auto disk = length_on_disk(file.descriptor);
  if (!disk) return std::move(disk.error());
  if (*disk != length) {
    if (*disk > length) {
      std::unique_lock gate(file.gate->mutex);
      detach_views(*file.gate, file.descriptor, length);
      if (truncate_retrying(file.descriptor, length) != 0) return io_from_errno();
    } else if (truncate_retrying(file.descriptor, length) != 0) {
      return io_from_errno();
    }
  }
  file.logical_size = static_cast<int64_t>(length);
  file.dirty = true;
  return ok();
}

Status write_at(MappedFile& file, uint64_t offset, const uint8_t* bytes, uint64_t length) {
  const uint64_t logical = static_cast<uint64_t>(file.logical_size);
  if (offset > logical) {
    // The gap reads as zeros: cut anything on disk past the logical size
    // first (bytes another writer left there), so the write leaves a hole.
    auto disk = length_on_disk(file.descriptor);
    if (!disk) return std::move(disk.error());
    if (*disk > logical) KS_TRY(set_length(file, logical));
  }
  if (file.in_place) {
    // A snapshot of this file keeps the bytes it was taken with.
    std::unique_lock gate(file.gate->mutex);
    detach_views(*file.gate, file.descriptor, 0);
  }
  KS_TRY(write_fully(file.descriptor, offset, bytes, length));
  file.logical_size = static_cast<int64_t>(std::max(logical, offset + length));
  file.dirty = true;
  return ok();
}

Status open_for_writing(MappedFile& file, const std::string& path) {
  if (file.state != MappedFile::State::Closed && !file.dirty && file.staged.empty() && !file.in_place) {
    // With nothing pending, the file written is the one the path names now
    // (another handle's publication may have replaced the one read).
    struct stat named, held;
    if (::stat(path.c_str(), &named) != 0 || ::fstat(file.descriptor, &held) != 0 || named.st_dev != held.st_dev ||
        named.st_ino != held.st_ino) {
      drop_mapped_file(file);
    }
  }
  // A file opened just now has the length its opening read.
  const bool opened_now = file.state == MappedFile::State::Closed;
  KS_TRY(open_mapped_file(file, path, true));
  KS_TRY(require_writable(file, path));
  return opened_now ? ok() : refresh_clean_file(file);
}

Status write_in_place(MappedFile& file, uint64_t offset, const uint8_t* bytes, uint64_t length) {
  if (length == 0) return ok();
  if (offset > kMaxLength || length > kMaxLength - offset) return map_length_error();
  {
    // A snapshot that maps the bytes written keeps the ones it was taken
    // with; one that ends before them is not touched.
    std::unique_lock gate(file.gate->mutex);
    detach_views(*file.gate, file.descriptor, offset);
    KS_TRY(write_fully(file.descriptor, offset, bytes, length));
  }
  file.logical_size = static_cast<int64_t>(std::max<uint64_t>(static_cast<uint64_t>(file.logical_size), offset + length));
  file.unsynced = true;
  return ok();
}

namespace {

// One append through a descriptor opened for appending: where the file's
// end is at the moment of writing, as the kernel places it.
Result<std::pair<uint64_t, uint64_t>> append_through(int fd, const uint8_t* bytes, uint64_t length, bool flagged) {
  for (;;) {
    struct iovec piece{const_cast<uint8_t*>(bytes), static_cast<std::size_t>(std::min<uint64_t>(length, 1u << 30))};
    const ssize_t put = flagged ? ::pwritev2(fd, &piece, 1, -1, RWF_APPEND) : ::writev(fd, &piece, 1);
    if (put < 0) {
      if (errno == EINTR) continue;
      return io_from_errno();
    }
    if (put == 0) return Error::io(IoError::from_os(EIO));
    // The descriptor's position is the end of what this write placed (a
    // device that keeps no position answers 0).
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    const uint64_t at = end >= put ? static_cast<uint64_t>(end - put) : 0;
    return std::pair<uint64_t, uint64_t>(at, static_cast<uint64_t>(put));
  }
}

}  // namespace

Result<uint64_t> append_in_place(MappedFile& file, const uint8_t* bytes, uint64_t length) {
  std::optional<uint64_t> first;
  int fallback = -1;
  uint64_t done = 0;
  Status result = ok();
  while (done < length) {
    Result<std::pair<uint64_t, uint64_t>> put =
        append_through(fallback >= 0 ? fallback : file.descriptor, bytes + done, length - done, fallback < 0);
    if (!put && fallback < 0 && done == 0) {
      const auto* io = error_as<errors::Io>(put.error());
      const int code = io != nullptr ? io->error.os_code() : 0;
      if (code == EOPNOTSUPP || code == EINVAL || code == ENOSYS) {
        // A kernel without per-write appends: the same file opened for
        // appending.
        fallback = open_retrying(fmt_descriptor_path(file.descriptor), O_WRONLY | O_APPEND);
        if (fallback < 0) return io_from_errno();
        continue;
      }
    }
    if (!put) {
      result = std::move(put).error();
      break;
    }
    if (!first) first = put->first;
    done += put->second;
    file.logical_size = static_cast<int64_t>(std::max<uint64_t>(static_cast<uint64_t>(file.logical_size), put->first + put->second));
  }
  if (fallback >= 0) ::close(fallback);
  if (!result) return std::move(result).error();
  file.unsynced = true;
  return first.value_or(static_cast<uint64_t>(file.logical_size));
}

Status sync_in_place(MappedFile& file) {
  if (!file.unsynced || file.descriptor < 0) return ok();
  if (::fsync(file.descriptor) != 0) return io_from_errno();
  file.unsynced = false;
  return ok();
}

namespace {

// Appends the stage's bytes from `appended_from` on to the file as it stands
// (O_APPEND: each write lands at the end of the moment), syncs it, and makes
// the file the handle's descriptor again.
Status publish_appends(MappedFile& file) {
  int out = open_retrying(file.target, O_WRONLY | O_APPEND | O_CREAT);
  if (out < 0) return io_from_errno();
  Status copied = [&]() -> Status {
    std::string buffer(std::min<uint64_t>(uint64_t{1} << 20, std::max<uint64_t>(
                                                                 static_cast<uint64_t>(file.logical_size) - file.appended_from, 1)),
                       '\0');
    uint64_t at = file.appended_from;
    const uint64_t end = static_cast<uint64_t>(file.logical_size);
    bool first = true;
    while (at < end) {
      ssize_t got = ::pread(file.descriptor, buffer.data(), std::min<uint64_t>(buffer.size(), end - at), static_cast<off_t>(at));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return io_from_errno();
      if (got == 0) return Error::io(IoError::from_os(EIO));
      for (ssize_t done = 0; done < got;) {
        ssize_t put = ::write(out, buffer.data() + done, static_cast<std::size_t>(got - done));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return io_from_errno();
        if (first) {
          const off_t landed = ::lseek(out, 0, SEEK_CUR);
          if (landed >= put) file.landed_at = static_cast<uint64_t>(landed - put);
          first = false;
        }
        done += put;
      }
      at += static_cast<uint64_t>(got);
    }
    if (::fsync(out) != 0) return io_from_errno();
    return ok();
  }();
  if (!copied) {
    ::close(out);
    return copied;
  }
  struct stat status;
  if (::fstat(out, &status) != 0) {
    Error error = io_from_errno();
    ::close(out);
    return error;
  }
  ::close(out);
  // The stage is spent; the handle goes on with the file itself.
  unmap(file);
  ::close(file.descriptor);
  ::unlink(file.staged.c_str());
  file.descriptor = open_retrying(file.target, O_RDWR);
  file.staged.clear();
  file.placeholder.reset();
  file.appends_only = false;
  file.dirty = false;
  if (file.descriptor < 0 || ::fstat(file.descriptor, &status) != 0) {
    drop_mapped_file(file);
    return ok();
  }
  file.target.clear();
  file.state = MappedFile::State::Open;
  file.logical_size = status.st_size;
  file.gate = gate_of(status);
  return ok();
}

// Appends to the stage what others appended to the file it replaces since
// it was staged: the bytes past the length the file had then, when the path
// still names that file. `replaced` is left open on it (or -1) and
// `carried_to` is where the carried bytes end in it.
Status carry_appends_over(MappedFile& file, int& replaced, uint64_t& carried_to) {
  if (!file.base) return ok();
  const int fd = open_retrying(file.target, O_RDONLY);
  if (fd < 0) return ok();  // gone or unreadable: nothing of it to keep
  struct stat status;
  if (::fstat(fd, &status) != 0 || static_cast<uint64_t>(status.st_dev) != file.base->first ||
      static_cast<uint64_t>(status.st_ino) != file.base->second) {
    ::close(fd);  // another publication replaced it: nothing was appended to the file staged from
    return ok();
  }
  replaced = fd;
  carried_to = file.base_length;
  const uint64_t now = static_cast<uint64_t>(status.st_size);
  if (now <= file.base_length) return ok();
  KS_ASSIGN_OR_RETURN(uint64_t carried, copy_range(fd, file.base_length, file.descriptor,
                                                   static_cast<uint64_t>(file.logical_size), now - file.base_length));
  file.logical_size += static_cast<int64_t>(carried);
  carried_to += carried;
  return ok();
}

// After the rename: bytes appended to the replaced file past `carried_to`
// while it was replaced go to the end of the published one.
Status carry_late_appends(MappedFile& file, int replaced, uint64_t carried_to) {
  struct stat status;
  if (::fstat(replaced, &status) != 0 || static_cast<uint64_t>(status.st_size) <= carried_to) return ok();
  const uint64_t late = static_cast<uint64_t>(status.st_size) - carried_to;
  KS_ASSIGN_OR_RETURN(uint64_t carried,
                      copy_range(replaced, carried_to, file.descriptor, static_cast<uint64_t>(file.logical_size), late));
  file.logical_size += static_cast<int64_t>(carried);
  if (::fsync(file.descriptor) != 0) return io_from_errno();
  return ok();
}

}  // namespace

Status publish_mapped_file(MappedFile& file) {
  if (!file.dirty) {
    unmap(file);
    return ok();
  }
  unmap(file);
  if (!file.staged.empty() && file.appends_only) return publish_appends(file);
  // What others appended to the file since the stage began follows the
  // stage's own bytes: a replacement changes what it was asked to change
  // (a truncation cuts the content it was asked to cut), never an append
  // another writer was told had landed.
  int replaced = -1;
  uint64_t carried_to = 0;
  if (!file.staged.empty()) KS_TRY(carry_appends_over(file, replaced, carried_to));
  Status published = [&]() -> Status {
    {
      auto disk = length_on_disk(file.descriptor);
      if (!disk) return std::move(disk.error());
      if (*disk != static_cast<uint64_t>(file.logical_size)) {
        std::unique_lock gate(file.gate->mutex);
        detach_views(*file.gate, file.descriptor, static_cast<uint64_t>(file.logical_size));
        if (truncate_retrying(file.descriptor, static_cast<uint64_t>(file.logical_size)) != 0) return io_from_errno();
      }
    }
    if (::fsync(file.descriptor) != 0) return io_from_errno();
    if (!file.staged.empty()) {
      if (::fchmod(file.descriptor, static_cast<mode_t>(file.target_mode)) != 0) return io_from_errno();
      if (::rename(file.staged.c_str(), file.target.c_str()) != 0) return io_from_errno();
      // The descriptor now holds the published file.
      file.staged.clear();
      file.target.clear();
      file.base.reset();
      // An append that reached the replaced file while it was being
      // replaced follows too.
      if (replaced >= 0) KS_TRY(carry_late_appends(file, replaced, carried_to));
    }
    return ok();
  }();
  if (replaced >= 0) ::close(replaced);
  KS_TRY(published);
  file.placeholder.reset();
  file.dirty = false;
  return ok();
}

namespace {

// A stage dropped unpublished takes back the empty file it put at its
// target, unless something has replaced or written it since.
void remove_placeholder(const MappedFile& file) noexcept {
  if (!file.placeholder || file.target.empty()) return;
  struct stat status;
  if (::lstat(file.target.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size != 0) return;
  if (static_cast<uint64_t>(status.st_dev) != file.placeholder->first ||
      static_cast<uint64_t>(status.st_ino) != file.placeholder->second) {
    return;
  }
  ::unlink(file.target.c_str());
}

}  // namespace

void drop_mapped_file(MappedFile& file) noexcept {
  unmap(file);
  if (file.descriptor >= 0) ::close(file.descriptor);
  if (!file.staged.empty()) {
    remove_placeholder(file);
    ::unlink(file.staged.c_str());
  }
  file.placeholder.reset();
  file.staged.clear();
  file.target.clear();
  file.base.reset();
  file.in_place = false;
  file.appends_only = false;
  file.appended_from = 0;
  file.reserved = 0;
  file.unsynced = false;
  file.descriptor = -1;
  file.state = MappedFile::State::Closed;
  file.logical_size = 0;
  file.dirty = false;
  file.read_only = false;
  file.gate.reset();
}

Result<std::shared_ptr<arrow::Buffer>> map_snapshot(MappedFile& file) {
  if (file.state == MappedFile::State::Closed || file.dirty || !file.staged.empty() || file.in_place) {
    return std::shared_ptr<arrow::Buffer>();
  }
  // Taken shared, as a copy out of the map is: no shortening by this process
  // runs between the length read and the map's registration.
  std::shared_lock gate(file.gate->mutex);
  struct stat status;
  if (::fstat(file.descriptor, &status) != 0) return io_from_errno();
  if (!S_ISREG(status.st_mode) || status.st_nlink != 1 || status.st_size <= 0) return std::shared_ptr<arrow::Buffer>();
  const uint64_t length = static_cast<uint64_t>(status.st_size);
  if (length > kMaxLength) return map_length_error();
  void* address = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, file.descriptor, 0);
  if (address == MAP_FAILED) return io_from_errno();
  ::madvise(address, length, MADV_WILLNEED);
  return std::shared_ptr<arrow::Buffer>(std::make_shared<MappedView>(static_cast<uint8_t*>(address), length, file.gate));
}

Result<uint64_t> copy_from_map(MappedFile& file, uint64_t offset, uint8_t* out, uint64_t length) {
  if (offset >= static_cast<uint64_t>(file.logical_size)) return uint64_t{0};
  const uint64_t wanted = std::min(length, static_cast<uint64_t>(file.logical_size) - offset);
  if (wanted < kLargeCopy && file.map != nullptr && offset + wanted <= file.map_length) {
    std::shared_lock gate(file.gate->mutex);
    auto disk = length_on_disk(file.descriptor);
    if (!disk) return std::move(disk.error());
    if (offset >= *disk) return uint64_t{0};
    const uint64_t count = std::min(wanted, *disk - offset);
    std::memcpy(out, file.map + offset, count);
    return count;
  }
  // Past the map, or large: the kernel copies from the same page cache,
  // without faulting every page of the map in.
  uint64_t done = 0;
  while (done < wanted) {
    ssize_t got = ::pread(file.descriptor, out + done, wanted - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return io_from_errno();
    }
    if (got == 0) break;
    done += static_cast<uint64_t>(got);
  }
  return done;
}

Status empty_local_file(const std::string& path) {
  int fd = open_retrying(path, O_WRONLY);
  if (fd < 0) {
    if (errno == ENOENT) return ok();
    return Error::io(IoError::from_os(errno));
  }
  struct stat status;
  Status result = ok();
  if (::fstat(fd, &status) != 0) {
    result = io_from_errno();
  } else {
    auto gate = gate_of(status);
    std::unique_lock lock(gate->mutex);
    detach_views(*gate, fd, 0);
    if (truncate_retrying(fd, 0) != 0) result = io_from_errno();
  }
  ::close(fd);
  return result;
}

}  // namespace kestrum::local
