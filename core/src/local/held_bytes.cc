/*
 * Holds a write's bytes until they can be published, first in a string and then, past a limit, in
 * a file that no listing shows. append decides where bytes go: while descriptor_ is negative they
 * live in memory_, and the first append that would pass the limit calls spill, which moves
 * everything held into the file. From then on reads and writes use the descriptor, and nothing
 * moves back to memory. size_ counts the bytes held in either place and is both the next write
 * offset and the bound for reads.
 */
#include "kestrum/local/held_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>

#include <fmt/format.h>

#include "kestrum/error/try.h"
#include "kestrum/iobase/copy.h"
#include "kestrum/local/writers_turn.h"

namespace kestrum::local {

namespace {

// The parent by text alone: "/data/a.bin" gives "/data", "/a.bin" gives "/", and a bare "a.bin"
// gives ".". Repeated calls therefore end at "/" or ".", which is where the search for an existing
// folder stops.
std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A failure leaves errno as open set it, since the caller picks its next attempt by that value.
int open_unnamed_in(const std::string& folder) {
  for (;;) {
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// A hidden name made in `folder` and removed at once: only its descriptor
// stays.
int open_removed_in(const std::string& folder, const std::string& name) {
  const std::string hidden = iobase::transfer_file_name(folder + "/" + name);
  int fd;
  do fd = ::open(hidden.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  while (fd < 0 && errno == EINTR);
  // The descriptor keeps the file alive after its name is gone; its space is freed once the last
  // descriptor closes.
  if (fd >= 0) ::unlink(hidden.c_str());
  return fd;
}

// Keeps the kind of the system error and only rewords the message, so callers can still branch on
// the kind.
Error held_bytes_error(int code, std::string_view operation, const std::string& path) {
  IoError os = IoError::from_os(code);
  return Error::io(IoError::custom(
      os.kind(), Text::from_lossy(fmt::format("cannot {} the rows held for {}: {}", operation, path, os.message()))));
}

}  // namespace

// Tries an unnamed file near the target first, then a removed hidden name there, then both ways in
// the scratch folder. The caller owns the descriptor returned.
Result<int> open_unnamed_file_beside(const std::string& file_path) {
  const char* temporary = std::getenv("TMPDIR");
  const std::string scratch = temporary != nullptr && *temporary != '\0' ? temporary : "/tmp";
  if (file_path.empty()) {
    int fd = open_unnamed_in(scratch);
    if (fd < 0) fd = open_removed_in(scratch, "held");
    if (fd >= 0) return fd;
    return held_bytes_error(errno, "make a file for", scratch);
  }
  const std::string resolved = resolved_file_path(file_path);
  const std::size_t slash = resolved.rfind('/');
  const std::string name = slash == std::string::npos ? resolved : resolved.substr(slash + 1);
  std::string folder = folder_of(resolved);
  // The nearest folder that exists: the file's own may be made only when
  // the write publishes.
  int fd = open_unnamed_in(folder);
  // For "/data/new/x/a.bin" with only "/data" present, this tries "/data/new/x", "/data/new" and
  // then "/data". An error other than ENOENT ends the climb, as the folder is there but refuses.
  while (fd < 0 && errno == ENOENT && folder != "/" && folder != ".") {
    folder = folder_of(folder);
    fd = open_unnamed_in(folder);
  }
  if (fd >= 0) return fd;
  // Saved now because the attempts below overwrite errno; if all of them fail, the error tells why
  // the target's own folder was refused, not the scratch folder.
  const int first = errno;
  if (first != ENOENT) {
    fd = open_removed_in(folder, name);
    if (fd >= 0) return fd;
  }
  fd = open_unnamed_in(scratch);
  if (fd >= 0) return fd;
  fd = open_removed_in(scratch, name);
  if (fd >= 0) return fd;
  return held_bytes_error(first, "make a file for", file_path);
}

// The source is left with descriptor -1 and size 0, so only one object closes the file.
HeldBytes::HeldBytes(HeldBytes&& other) noexcept
    : file_path_(std::move(other.file_path_)), memory_limit_(other.memory_limit_), memory_(std::move(other.memory_)),
      descriptor_(std::exchange(other.descriptor_, -1)), size_(std::exchange(other.size_, 0)) {}

HeldBytes::~HeldBytes() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

Status HeldBytes::spill() {
  KS_ASSIGN_OR_RETURN(descriptor_, open_unnamed_file_beside(file_path_));
  uint64_t done = 0;
  while (done < memory_.size()) {
    const ssize_t put = ::pwrite(descriptor_, memory_.data() + done, memory_.size() - done, static_cast<off_t>(done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return held_bytes_error(put < 0 ? errno : EIO, "write", file_path_);
    done += static_cast<uint64_t>(put);
  }
  // Swapping with an empty string gives the memory back, where clear() could keep the capacity.
  // size_ stays as it is, since the same bytes are now in the file.
  std::string().swap(memory_);
  return ok();
}

Status HeldBytes::append(std::string_view bytes) {
  if (bytes.empty()) return ok();
  // With a limit of 8 MiB and 7 MiB held, appending 2 MiB spills the 7 and then writes the 2 at
  // offset 7 MiB. Reaching the limit exactly stays in memory.
  if (descriptor_ < 0 && size_ + bytes.size() > memory_limit_) KS_TRY(spill());
  if (descriptor_ < 0) {
    try {
      memory_.append(bytes);
    } catch (const std::bad_alloc&) {
      return Error::io(IoError::custom(IoKind::OutOfMemory, Text::from_lossy(fmt::format(
                                                                "cannot hold {} bytes for {}", bytes.size(), file_path_))));
    }
    size_ += bytes.size();
    return ok();
  }
  uint64_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::pwrite(descriptor_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(size_ + done));
    if (put < 0 && errno == EINTR) continue;
    // A write of zero bytes sets no errno, so it is reported as EIO rather than retried without
    // end.
    if (put <= 0) return held_bytes_error(put < 0 ? errno : EIO, "write", file_path_);
    done += static_cast<uint64_t>(put);
  }
  // Advanced only once all the bytes are written: after a failure part way, size_ still excludes
  // them and the next append writes over them.
  size_ += bytes.size();
  return ok();
}

Result<uint64_t> HeldBytes::read_at(uint64_t offset, std::span<char> out) const {
  if (offset >= size_ || out.empty()) return uint64_t{0};
  // With 100 bytes held, a read of 30 from offset 90 is cut to 10.
  const uint64_t wanted = std::min<uint64_t>(out.size(), size_ - offset);
  if (descriptor_ < 0) {
    std::copy_n(memory_.data() + offset, wanted, out.data());
    return wanted;
  }
  uint64_t done = 0;
  while (done < wanted) {
    const ssize_t got = ::pread(descriptor_, out.data() + done, wanted - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return held_bytes_error(errno, "read", file_path_);
    // The file ended before size_ bytes, so bytes counted as held are missing: an error, not a
    // short read.
    if (got == 0) return held_bytes_error(EIO, "read", file_path_);
    done += static_cast<uint64_t>(got);
  }
  return done;
}

// Ten bytes with a chunk of 4 arrive as 4, 4 and 2. A view passed to the callback is good only
// during that call, as the spilled case reuses one buffer; an error from the callback ends the
// walk.
Status HeldBytes::for_each_piece(uint64_t chunk, const std::function<Status(std::string_view)>& piece) const {
  if (descriptor_ < 0) {
    for (uint64_t at = 0; at < size_; at += chunk) {
      KS_TRY(piece(std::string_view(memory_).substr(at, std::min<uint64_t>(chunk, size_ - at))));
    }
    return ok();
  }
  std::string buffer(static_cast<std::size_t>(std::min<uint64_t>(std::max<uint64_t>(chunk, 1), size_)), '\0');
  for (uint64_t at = 0; at < size_;) {
    KS_ASSIGN_OR_RETURN(uint64_t got, read_at(at, std::span<char>(buffer.data(), buffer.size())));
    KS_TRY(piece(std::string_view(buffer.data(), got)));
    at += got;
  }
  return ok();
}

}  // namespace kestrum::local
