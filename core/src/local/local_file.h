#pragma once
// LocalFile: the handle on one file of the local file system, read and
// written through a shared memory map (see mapped_file.h). Naming one
// touches nothing on disk; the first operation that needs the file opens it,
// and an absent file reads as empty without being created. The exact length
// is written to disk when the handle is flushed, closed or dropped.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "kestrum/error/error.h"
#include "kestrum/local/mapped_file.h"
#include "kestrum/local/poison_lock.h"
#include "kestrum/media_type/media_type.h"
#include "kestrum/once/once.h"
#include "kestrum/uri/uri.h"

namespace kestrum::local {

inline constexpr std::string_view kLocalFileLogTarget = "kestrum::local::file";

class LocalFile {
 public:
  // A closed handle on the platform path; its location is the path made
  // absolute. Nothing is looked up on disk.
  static Result<std::unique_ptr<LocalFile>> from_path(std::string path);
  LocalFile(std::string path, uri::Url location) : path_(std::move(path)), location_(std::move(location)) {}
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;
  // Publishes the exact length; a failure is logged (there is no caller to
  // report it to).
  ~LocalFile();

  const std::string& path() const noexcept { return path_; }
  const uri::Url& url() const noexcept { return location_; }

  Result<uint64_t> pread(uint64_t offset, std::span<uint8_t> out);
  Result<uint64_t> pwrite(uint64_t offset, std::span<const uint8_t> bytes);
  uint64_t size();
  uint64_t capacity();
  Status reserve(uint64_t capacity);
  Status truncate(uint64_t size);

  // Nanoseconds since the Unix epoch of the last change, when known.
  std::optional<int64_t> modified() const;
  media_type::MediaType media_type() const;
  void set_media_type(media_type::MediaType media_type);
  bool is_tabular() const;
  bool is_atomic() const { return !is_tabular(); }
  // Whether any entry is at the path.
  bool exists() const;

  Status flush();
  Status open();
  bool opened();
  Status close();

  // The location of the containing folder, when the path has one.
  std::optional<uri::Url> parent_location() const;

  Status clear();
  Status remove();

 private:
  Status discard();

  std::string path_;
  uri::Url location_;
  std::optional<media_type::MediaType> explicit_media_type_;
  mutable once::OnceCell<media_type::MediaType> guessed_media_type_;
  PoisonMutex mutex_;
  MappedFile file_;
};

// The media type a local name guesses from its last path segment:
// "inode/file" without an extension.
media_type::MediaType guess_local_media_type(const uri::Url& location);

}  // namespace kestrum::local
