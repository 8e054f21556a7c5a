#pragma once
// FileSystem: the interface through which a bound location reaches the
// storage it points into. Two implementations stand behind it: the
// in-memory filesystem that stages copies, and the wrapper of a filesystem
// object supplied from Python. Paths are texts used exactly as given.
//
// A filesystem is shared by every location derived from it; implementations
// guard their own state and may be used from any thread. Streams and
// listings are used by one caller at a time.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestrum/error/error.h"
#include "kestrum/iobase/types.h"
#include "kestrum/string/text.h"

namespace kestrum::iobase {

// What one path holds: its kind is File, Directory or Unknown (not found);
// size and modification time are known for files only.
struct FileInfo {
  Text path;
  StorageKind kind = StorageKind::Unknown;
  std::optional<uint64_t> size;
  std::optional<int64_t> modified_ns;
};

// What select_file_info lists: every path below base_dir (recursively when
// asked); a missing base_dir is an empty listing when allow_not_found is set.
struct FileSelector {
  Text base_dir;
  bool recursive = false;
  bool allow_not_found = false;
};

enum class SeekFrom : uint8_t { Start, End, Current };

// A sequential reader.
class InputStream {
 public:
  virtual ~InputStream() = default;
  // Bytes copied into `destination`; 0 at the end.
  virtual Result<uint64_t> read(std::span<char> destination) = 0;
  virtual Result<uint64_t> tell() const = 0;
  virtual Status close() = 0;
  virtual bool closed() const = 0;
};

// A random-access reader.
class InputFile : public InputStream {
 public:
  // Bytes copied from `offset`; the position does not move.
  virtual Result<uint64_t> read_at(uint64_t offset, std::span<char> destination) = 0;
  // The new position.
  virtual Result<uint64_t> seek(SeekFrom from, int64_t offset) = 0;
};

class OutputStream {
 public:
  virtual ~OutputStream() = default;
  virtual Result<uint64_t> write(std::string_view bytes) = 0;
  virtual Result<uint64_t> tell() const = 0;
  virtual Status flush() = 0;
  virtual Status close() = 0;
  virtual bool closed() const = 0;
};

// A listing of entry information; failures are items.
class FileInfoIter {
 public:
  virtual ~FileInfoIter() = default;
  virtual std::optional<Result<FileInfo>> next() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The identity of the implementing type (the address of a static of it).
  virtual const void* type_id() const noexcept = 0;
  // A short name of the filesystem kind ("memory", "local", "s3", ...).
  virtual std::string_view type_name() const noexcept = 0;
  // Whether `other` is this very filesystem state.
  virtual bool same_filesystem(const FileSystem& other) const = 0;
  // Whether both address the same storage.
  virtual Result<bool> equals(const FileSystem& other) const = 0;
  // The path with leading and trailing "/" removed.
  virtual Result<std::string> normalize_path(std::string_view path) const = 0;

  virtual Result<FileInfo> get_file_info(std::string_view path) = 0;
  virtual Result<std::unique_ptr<FileInfoIter>> select_file_info(const FileSelector& selector) = 0;
  virtual Status create_dir(std::string_view path, bool recursive) = 0;
  virtual Status delete_dir(std::string_view path) = 0;
  virtual Status delete_dir_recursive(std::string_view path) = 0;
  virtual Status delete_dir_contents(std::string_view path, bool missing_dir_ok) = 0;
  virtual Status delete_root_dir_contents() = 0;
  virtual Status delete_file(std::string_view path) = 0;
  virtual Status copy_file(std::string_view source, std::string_view destination) = 0;
  virtual Status move(std::string_view source, std::string_view destination) = 0;
  virtual Result<std::unique_ptr<InputFile>> open_input_file(std::string_view path) = 0;
  virtual Result<std::unique_ptr<InputStream>> open_input_stream(std::string_view path) = 0;
  virtual Result<std::unique_ptr<OutputStream>> open_output_stream(std::string_view path) = 0;
  virtual Result<std::unique_ptr<OutputStream>> open_append_stream(std::string_view path) = 0;
};

using FileSystemPtr = std::shared_ptr<FileSystem>;

}  // namespace kestrum::iobase
