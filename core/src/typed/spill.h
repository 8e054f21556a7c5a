#pragma once
// Spill files of a merge: a uniquely named file in the process's temporary
// folder ("kestrum-merge-{pid}-{n}.arrow"), created exclusively and readable
// and writable by its owner alone.
#include <cstdint>
#include <string>

#include "kestrum/error/error.h"

namespace kestrum::typed {

// An open spill file: its path and its descriptor, closed when it goes.
class SpillFile {
 public:
  SpillFile(std::string path, int fd) noexcept : path_(std::move(path)), fd_(fd) {}
  SpillFile(SpillFile&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) { other.fd_ = -1; }
  SpillFile& operator=(SpillFile&& other) noexcept;
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;
  ~SpillFile();

  const std::string& path() const noexcept { return path_; }
  int fd() const noexcept { return fd_; }

 private:
  std::string path_;
  int fd_ = -1;
};

// Tries names with the process-wide attempt counter (one number per name
// tried, never twice) until one does not exist yet, at most 100 times. A
// failure other than an existing name is returned at once as Io; 100 taken
// names are Io of kind AlreadyExists.
Result<SpillFile> reserve_merge_spill_file();

// The attempt number the next name tried will use.
uint64_t next_merge_spill_attempt() noexcept;

}  // namespace kestrum::typed
