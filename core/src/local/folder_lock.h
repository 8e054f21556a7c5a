#pragma once
// An advisory lock on a local folder, held by one writer at a time across
// processes and threads: a read, rewrite and publish of a file in that
// folder (an append or a keyed merge, and an overwrite) runs under it, so two
// writers of one file take turns instead of each publishing what it read
// before the other.
//
// The lock is `flock` on the folder itself: the folder keeps its identity
// while the files in it are replaced, and nothing is left on disk. Each lock
// opens the folder anew, so threads of one process exclude each other as
// processes do. A lock held elsewhere is waited for with the interpreter
// lock released. A thread that holds the lock for one file and starts a
// write of another file of the same folder (from the stream feeding the
// first, say) goes on under the lock it holds; a second write of the same
// file from inside the first would wait for itself, and is refused instead.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "kestrum/error/error.h"

namespace kestrum::local {

class FolderLock {
 public:
  // Locks the folder that holds `file_path` for a write of that file,
  // creating the folder (and those above it) when it does not exist yet.
  static Result<FolderLock> lock_holder_of(const std::string& file_path);
  // The same, waiting at most `wait_limit` for a lock held elsewhere; past
  // it the write fails with a TimedOut I/O error naming the file.
  static Result<FolderLock> lock_holder_of(const std::string& file_path, std::chrono::milliseconds wait_limit);
  // Locks the folder that holds `file_path` for a read and rewrite of that
  // file made of other writes of it (a delete reads the file, then
  // overwrites it): the writes of the file this thread makes meanwhile go
  // on under this lock.
  static Result<FolderLock> lock_for_rewrite_of(const std::string& file_path);
  // Locks the folder that holds `file_path` for publishing bytes held back
  // for the file (appends staged while a scope was open): a thread that
  // holds the folder's lock already, for this file or another, publishes
  // under it, since the write that holds it is the one publishing them.
  static Result<FolderLock> lock_for_publication_of(const std::string& file_path);

  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

 private:
  FolderLock(int descriptor, uint64_t device, uint64_t inode, std::string name) noexcept
      : descriptor_(descriptor), device_(device), inode_(inode), owner_(std::this_thread::get_id()),
        name_(std::move(name)), held_(true) {}
  // What the lock is taken for: a write of the file (refused inside
  // another write of the same file on this thread), a rewrite made of
  // writes of the file, or a publication of bytes held back for it.
  enum class Purpose { Write, Rewrite, Publication };
  static Result<FolderLock> lock_holder(const std::string& file_path,
                                        std::optional<std::chrono::milliseconds> wait_limit,
                                        Purpose purpose = Purpose::Write);
  void release() noexcept;
  // The folder's open descriptor when this lock took the folder's lock;
  // -1 for a write under a lock the thread held already.
  int descriptor_ = -1;
  uint64_t device_ = 0;
  uint64_t inode_ = 0;
  std::thread::id owner_;
  std::string name_;
  bool held_ = false;
};

}  // namespace kestrum::local
