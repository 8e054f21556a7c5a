#pragma once
// MemoryFileSystem: a filesystem in process memory. Files are shared,
// copy-on-write byte vectors with a modification time, kept in an ordered map
// by path; directories recorded explicitly are an ordered set. Paths are
// texts used exactly as given ("//", "." and ".." mean nothing); the empty
// path is the root. A path is also an (implicit) directory when a stored
// file or directory lies below it. Copies of the value share one state
// behind one mutex; readers hold the content they opened, so later writes
// never show through them. Each copy that cannot go location to location
// stages the source on a private one (copy_via_stage).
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
#include "kestrum/iobase/filesystem.h"
#include "kestrum/parallel/poison_lock.h"

namespace kestrum::iobase {

using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

struct MemoryState;

// A sequential and random-access reader over a file's bytes as they were at
// open; reads fail once it is closed.
class MemoryFileReader final : public InputFile {
 public:
  explicit MemoryFileReader(SharedBytes content) : content_(std::move(content)) {}
  Result<uint64_t> read(std::span<char> destination) override;
  Result<uint64_t> read_at(uint64_t offset, std::span<char> destination) override;
  Result<uint64_t> seek(SeekFrom from, int64_t offset) override;
  Result<uint64_t> tell() const override { return position_; }
  Status close() override {
    closed_ = true;
    return ok();
  }
  bool closed() const override { return closed_; }
  const SharedBytes& content() const noexcept { return content_; }

 private:
  SharedBytes content_;
  uint64_t position_ = 0;
  bool closed_ = false;
};

// Writes that land at the end of one stored file. The first failure is kept
// and answered by every later write, flush and close.
class MemoryOutputStream final : public OutputStream {
 public:
  MemoryOutputStream(std::shared_ptr<MemoryState> state, std::string path, uint64_t position)
      : state_(std::move(state)), path_(std::move(path)), position_(position) {}
  Result<uint64_t> write(std::string_view bytes) override;
  Result<uint64_t> tell() const override { return position_; }
  Status flush() override;
  Status close() override;
  bool closed() const override { return closed_; }

 private:
  std::shared_ptr<MemoryState> state_;
  std::string path_;
  uint64_t position_;
  std::optional<Error> failure_;
  bool closed_ = false;
};

// The entries below a directory, every level, in ascending byte order of
// their full paths; each directory is read when it is handed out.
class MemoryListing final : public FileInfoIter {
 public:
  static std::unique_ptr<MemoryListing> failed(Error error);
  static std::unique_ptr<MemoryListing> of(std::vector<FileInfo> entries);
  static std::unique_ptr<MemoryListing> recursive(std::shared_ptr<MemoryState> state, std::string base_dir);

  // The next entry, an error, or nothing at the end.
  std::optional<Result<FileInfo>> next() override;

 private:
  struct ByPath {
    bool operator()(const FileInfo& a, const FileInfo& b) const { return a.path.view() > b.path.view(); }
  };
  std::priority_queue<FileInfo, std::vector<FileInfo>, ByPath> found_;
  std::optional<std::string> next_directory_;
  std::optional<Error> pending_;
  std::shared_ptr<MemoryState> state_;
  bool done_ = false;
};

class MemoryFileSystem final : public FileSystem {
 public:
  MemoryFileSystem();
  MemoryFileSystem(const MemoryFileSystem&) = default;

  const void* type_id() const noexcept override;
  std::string_view type_name() const noexcept override { return "memory"; }
  // True only for a filesystem sharing this state.
  bool same_filesystem(const FileSystem& other) const override;
  Result<bool> equals(const FileSystem& other) const override { return same_filesystem(other); }
  // Every leading and trailing "/" removed.
  Result<std::string> normalize_path(std::string_view path) const override;

  Result<FileInfo> get_file_info(std::string_view path) override;
  Result<std::unique_ptr<FileInfoIter>> select_file_info(const FileSelector& selector) override;
  Status create_dir(std::string_view path, bool recursive) override;
  Status delete_dir(std::string_view path) override;
  Status delete_dir_recursive(std::string_view path) override;
  Status delete_dir_contents(std::string_view path, bool missing_dir_ok) override;
  Status delete_root_dir_contents() override;
  Status delete_file(std::string_view path) override;
  Status copy_file(std::string_view source, std::string_view destination) override;
  Status move(std::string_view source, std::string_view destination) override;
  Result<std::unique_ptr<InputFile>> open_input_file(std::string_view path) override;
  Result<std::unique_ptr<InputStream>> open_input_stream(std::string_view path) override;
  Result<std::unique_ptr<OutputStream>> open_output_stream(std::string_view path) override;
  Result<std::unique_ptr<OutputStream>> open_append_stream(std::string_view path) override;

  // The content of the file at the path, shared, not copied.
  Result<SharedBytes> file_at(std::string_view path) const;

 private:
  std::shared_ptr<MemoryState> state_;
};

// The wall clock as nanoseconds since the Unix epoch, when it fits.
std::optional<int64_t> memory_clock_now();

}  // namespace kestrum::iobase
