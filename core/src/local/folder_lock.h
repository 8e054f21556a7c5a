#pragma once
// An advisory lock on a local folder, held by one writer at a time across
// processes and threads: a read, rewrite and publish of a file in that
// folder (an append or a keyed merge) runs under it, so two writers of one
// file take turns instead of each publishing what it read before the other.
//
// The lock is `flock` on the folder itself: the folder keeps its identity
// while the files in it are replaced, and nothing is left on disk. Each lock
// opens the folder anew, so threads of one process exclude each other as
// processes do. A lock already held elsewhere is waited for with the
// interpreter lock released.
#include <string>

#include "kestrum/error/error.h"

namespace kestrum::local {

class FolderLock {
 public:
  // Locks the folder that holds `file_path`, or the nearest folder above it
  // that exists when it does not exist yet.
  static Result<FolderLock> lock_holder_of(const std::string& file_path);

  FolderLock(FolderLock&& other) noexcept : descriptor_(other.descriptor_) { other.descriptor_ = -1; }
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

 private:
  explicit FolderLock(int descriptor) noexcept : descriptor_(descriptor) {}
  int descriptor_ = -1;
};

}  // namespace kestrum::local
