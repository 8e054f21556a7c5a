#pragma once
// MemoryFileSystem: a filesystem in process memory. Files are shared,
// copy-on-write byte vectors with a modification time, kept in an ordered map
// by path; directories recorded explicitly are an ordered set. Paths are
// texts used exactly as given ("//", "." and ".." mean nothing); the empty
// path is the root. A path is also an (implicit) directory when a stored
// file or directory lies below it. Copies of the value share one state
// behind one mutex; readers hold the content they opened, so later writes
// never show through them.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/local/poison_lock.h"

namespace kestrum::local {

using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

enum class EntryKind : uint8_t { NotFound, File, Directory };

struct FileInfo {
  std::string path;
  EntryKind kind = EntryKind::NotFound;
  std::optional<uint64_t> size;
  std::optional<int64_t> modified;

  // "file", "directory" or "unknown".
  std::string_view kind_text() const noexcept;
  friend bool operator==(const FileInfo&, const FileInfo&) = default;
};

struct FileSelector {
  std::string base_dir;
  bool recursive = false;
  bool allow_not_found = false;
};

struct MemoryState;

// A sequential and random-access reader over a file's bytes as they were at
// open.
class MemoryFileReader {
 public:
  explicit MemoryFileReader(SharedBytes content) : content_(std::move(content)) {}
  // Io "cannot read a closed input stream" once closed.
  Result<uint64_t> read(std::span<uint8_t> out);
  // Reads at `offset` without moving the position.
  Result<uint64_t> read_at(uint64_t offset, std::span<uint8_t> out) const;
  enum class Whence : uint8_t { Start, End, Current };
  Result<uint64_t> seek(Whence whence, int64_t offset);
  uint64_t tell() const noexcept { return position_; }
  void close() noexcept { closed_ = true; }
  bool closed() const noexcept { return closed_; }
  const SharedBytes& content() const noexcept { return content_; }

 private:
  SharedBytes content_;
  uint64_t position_ = 0;
  bool closed_ = false;
};

// Writes that land at the end of one stored file. The first failure is kept
// and answered by every later write, flush and close.
class MemoryOutputStream {
 public:
  MemoryOutputStream(std::shared_ptr<MemoryState> state, std::string path, uint64_t position)
      : state_(std::move(state)), path_(std::move(path)), position_(position) {}
  Result<uint64_t> write(std::span<const uint8_t> bytes);
  uint64_t tell() const noexcept { return position_; }
  Status flush();
  Status close();
  bool closed() const noexcept { return closed_; }

 private:
  std::shared_ptr<MemoryState> state_;
  std::string path_;
  uint64_t position_;
  std::optional<Error> failure_;
  bool closed_ = false;
};

// The entries below a directory, every level, in ascending byte order of
// their full paths; each directory is read when it is handed out.
class MemoryListing {
 public:
  static MemoryListing failed(Error error);
  static MemoryListing of(std::vector<FileInfo> entries);
  static MemoryListing recursive(std::shared_ptr<MemoryState> state, std::string base_dir);

  // The next entry, an error, or nothing at the end.
  std::optional<Result<FileInfo>> next();
  // Skips up to `count` items; how many were missing at the end.
  uint64_t skip(uint64_t count);

 private:
  struct ByPath {
    bool operator()(const FileInfo& a, const FileInfo& b) const { return a.path > b.path; }
  };
  std::priority_queue<FileInfo, std::vector<FileInfo>, ByPath> found_;
  std::optional<std::string> next_directory_;
  std::optional<Error> pending_;
  std::shared_ptr<MemoryState> state_;
  bool done_ = false;
};

class MemoryFileSystem {
 public:
  MemoryFileSystem();

  static constexpr std::string_view type_name() noexcept { return "memory"; }
  bool same_filesystem(const MemoryFileSystem& other) const noexcept { return state_ == other.state_; }
  // Every leading and trailing "/" removed.
  static std::string normalize_path(std::string_view path);

  Result<FileInfo> get_file_info(std::string_view path) const;
  MemoryListing select_file_info(const FileSelector& selector) const;
  Status create_dir(std::string_view path, bool recursive);
  Status delete_dir(std::string_view path);
  Status delete_dir_recursive(std::string_view path);
  Status delete_dir_contents(std::string_view path, bool missing_dir_ok);
  Status delete_root_dir_contents();
  Status delete_file(std::string_view path);
  Status copy_file(std::string_view source, std::string_view destination);
  Status move(std::string_view source, std::string_view destination);
  // The content of the file at the path, shared.
  Result<SharedBytes> file_at(std::string_view path) const;
  Result<MemoryFileReader> open_input_file(std::string_view path) const;
  Result<MemoryFileReader> open_input_stream(std::string_view path) const { return open_input_file(path); }
  Result<MemoryOutputStream> open_output_stream(std::string_view path);
  Result<MemoryOutputStream> open_append_stream(std::string_view path);

 private:
  std::shared_ptr<MemoryState> state_;
};

// The wall clock as nanoseconds since the Unix epoch, when it fits.
std::optional<int64_t> memory_clock_now();

}  // namespace kestrum::local
