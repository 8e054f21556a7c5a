/*
 * Reserves merge spill files by having the system create each candidate name exclusively, so
 * finding a free name and taking it are one step. The process id keeps processes apart and the
 * shared counter keeps threads apart. The SpillFile handed back is the one owner of its
 * descriptor.
 */
#include "kestrum/typed/spill.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "kestrum/error/try.h"
#include "kestrum/uri/path.h"
#include "kestrum/uri/uri.h"

namespace kestrum::typed {

namespace {

constexpr int kAttempts = 100;

std::atomic<uint64_t> attempts{0};

// The temporary folder (TMPDIR when set) through the normalisation every
// local folder gets.
Result<std::string> spill_folder() {
  std::error_code failed;
  std::filesystem::path folder = std::filesystem::temp_directory_path(failed);
  if (failed) return Error::io(IoError::from_os(failed.value()));
  KS_ASSIGN_OR_RETURN(uri::Uri location, uri::uri_from_path(folder.string()));
  return uri::file_uri_to_path(location);
}

}  // namespace

SpillFile& SpillFile::operator=(SpillFile&& other) noexcept {
  if (this != &other) {
    // Closed first, or the descriptor held so far would leak; the self-assignment test keeps this
    // from closing the one about to be kept.
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

SpillFile::~SpillFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<SpillFile> reserve_merge_spill_file() {
  KS_ASSIGN_OR_RETURN(std::string folder, spill_folder());
  const std::filesystem::path base(folder);
  const long pid = static_cast<long>(::getpid());
  for (int i = 0; i < kAttempts; ++i) {
    // Relaxed order is enough: the atomic add alone gives callers distinct numbers, and no other
    // data is published through it.
    uint64_t n = attempts.fetch_add(1, std::memory_order_relaxed);
    std::string path = (base / ("kestrum-merge-" + std::to_string(pid) + "-" + std::to_string(n) + ".arrow")).string();
    // Owner-only: the folder is shared with every user of the machine.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return SpillFile(std::move(path), fd);
    // Only a taken name is worth another try; a missing folder would fail the same way under the
    // next name.
    if (errno != EEXIST) return Error::io(IoError::from_os(errno));
  }
  return Error::io(IoError::custom(IoKind::AlreadyExists,
                                   Text::from_static("could not reserve a unique merge spill file after 100 attempts")));
}

uint64_t next_merge_spill_attempt() noexcept { return attempts.load(std::memory_order_relaxed); }

}  // namespace kestrum::typed
