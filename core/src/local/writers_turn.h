#pragma once
// The turn of a local file's writers: one writer at a time, across
// processes and threads, reads the file, builds its new content and
// publishes it (an append or a keyed merge, the publication of an
// overwrite, of appends held back, of an archive's new directory), so two
// writers of one file take turns instead of each publishing what it read
// before the other. A turn belongs to the file a path resolves to: a
// symbolic link, a relative path and a file URI of one file share it, and
// two files never do.
//
// The turn is an open-file-description lock (fcntl F_OFD_SETLK) on one
// byte of the file far past any content, taken through a descriptor the
// turn opens on the file: nothing is left on disk, the lock goes with the
// descriptor when a process dies, and byte-range locks of the content's own
// bytes, and flock locks, are untouched. A child forked while a turn was
// held never keeps its lock: the turn's release lets it go. A writer that publishes by moving
// a new file over the name leaves the next writer to find the old file
// unlinked once it holds its lock: that one opens the file the name holds
// now and waits for its turn there. A file that does not exist yet is
// created empty by its first turn, so that the turn has a file to lock; a
// turn that published nothing into it removes it again. A file the process
// may not open for writing (a folder, a read-only file) gets a turn that
// holds nothing: the write itself then fails as the platform says.
//
// A writer pulls the caller's rows before it asks for its turn, so no turn
// is held while the caller's code runs (save for an overwrite of a file that
// is written where it stands, which has no publication to take it for). A turn held elsewhere is waited
// for with the interpreter lock released, asking the interruption check
// (Ctrl-C) as it waits. A thread that holds a file's turn and asks it again
// (a publication inside a rewrite) goes on under the turn it holds; a write
// of a file started while this thread writes the same file (from the
// stream feeding the first, say) is refused.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "kestrum/error/error.h"

namespace kestrum::local {

class WritersTurn {
 public:
  // The turn for a write of the file, creating its folder (and those above
  // it) when it does not exist yet. Refused while this thread writes the
  // same file. With `wait_limit`, a turn held elsewhere for longer fails the
  // write with a TimedOut I/O error naming the file.
  static Result<WritersTurn> for_write(const std::string& file_path,
                                       std::optional<std::chrono::milliseconds> wait_limit = std::nullopt);
  // The turn for a read and rewrite of the file made of other writes of it
  // (a delete reads the file, then overwrites it): the writes of the file
  // this thread makes meanwhile go on under this turn.
  static Result<WritersTurn> for_rewrite(const std::string& file_path);
  // The turn for publishing a write of the file (a write in progress, or
  // bytes held back for it): never refused, and taken under the turn this
  // thread holds already when it holds one.
  static Result<WritersTurn> for_publication(const std::string& file_path,
                                             std::optional<std::chrono::milliseconds> wait_limit = std::nullopt);

  WritersTurn(WritersTurn&& other) noexcept;
  WritersTurn& operator=(WritersTurn&& other) noexcept;
  WritersTurn(const WritersTurn&) = delete;
  WritersTurn& operator=(const WritersTurn&) = delete;
  ~WritersTurn();

 private:
  enum class Purpose : uint8_t { Write, Rewrite, Publication };
  static Result<WritersTurn> take(const std::string& file_path, Purpose purpose,
                                  std::optional<std::chrono::milliseconds> wait_limit);
  WritersTurn(uint64_t entry, int descriptor, uint64_t forks, std::optional<std::pair<uint64_t, uint64_t>> created,
              std::string created_at) noexcept
      : entry_(entry), descriptor_(descriptor), forks_(forks), created_(created), created_at_(std::move(created_at)) {}
  void release() noexcept;

  // This thread's record of the turn; 0 once released or moved from.
  uint64_t entry_ = 0;
  // The descriptor holding the lock; -1 for a turn taken under one this
  // thread held already, or one that holds nothing.
  int descriptor_ = -1;
  // How many times the process had forked before the descriptor was opened.
  uint64_t forks_ = 0;
  // The empty file this turn created (device, inode) and where.
  std::optional<std::pair<uint64_t, uint64_t>> created_;
  std::string created_at_;
};

// A write of a local file on this thread, from the first row it pulls to
// its end: a second write of the file begun on this thread meanwhile (from
// the stream feeding this one) is refused. It holds no turn: the write asks
// for the turn of its publication once it holds what it publishes.
class WriteInProgress {
 public:
  static Result<WriteInProgress> begin(const std::string& file_path);

  WriteInProgress(WriteInProgress&& other) noexcept;
  WriteInProgress& operator=(WriteInProgress&&) = delete;
  WriteInProgress(const WriteInProgress&) = delete;
  WriteInProgress& operator=(const WriteInProgress&) = delete;
  ~WriteInProgress();

 private:
  explicit WriteInProgress(uint64_t entry) noexcept : entry_(entry) {}
  uint64_t entry_ = 0;
};

// Creates the folder the file resolves into, and those above it, when they
// do not exist yet; fails naming the folder.
Status make_folder_of(const std::string& file_path);

// The file a write through `path` changes: the path with every symbolic
// link at its end followed (also one that points at nothing yet), so that
// staging and creation happen beside the file itself.
std::string resolved_file_path(const std::string& path);

}  // namespace kestrum::local
