#pragma once
// LocalFile: the handle on one file of the local file system, read through
// a shared memory map and written with write(2) (see mapped_file.h). Naming
// one touches nothing on disk; the first operation that needs the file opens
// it, and an absent file reads as empty without being created. Positional
// writes and appends land in the file where it stands; whole replacements,
// and every write while the handle holds its writes, are staged beside the
// file under a private name and published (moved over it, or, for appends,
// appended to it) when the handle is flushed, closed or dropped; `discard`
// drops them. A stage is published in the turn of the file's writers (see
// writers_turn.h): staged appends land where the file ends then, never
// between the size another writer read in its turn and its write there, and
// a replacement lands before or after another writer's read and rewrite of
// the file, never between them.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "kestrum/error/error.h"
#include "kestrum/iobase/iobase.h"
#include "kestrum/local/writers_turn.h"
#include "kestrum/local/mapped_file.h"
#include "kestrum/parallel/poison_lock.h"
#include "kestrum/media_type/media_type.h"
#include "kestrum/once/once.h"
#include "kestrum/uri/uri.h"

namespace kestrum::local {

inline constexpr std::string_view kLocalFileLogTarget = "kestrum::local::file";

class LocalFile final : public iobase::IOBase {
 public:
  // A closed handle on the platform path; its location is the path made
  // absolute. Nothing is looked up on disk.
  static Result<std::unique_ptr<LocalFile>> from_path(std::string path);
  LocalFile(std::string path, uri::Url location) : path_(std::move(path)), location_(std::move(location)) {}
  // Publishes the exact length; a failure is logged (there is no caller to
  // report it to).
  ~LocalFile() override;

  const std::string& path() const noexcept { return path_; }
  const uri::Url& location() const noexcept { return location_; }

  const IOBase& as_io_base() const override { return *this; }
  IOBase& as_io_base_mut() override { return *this; }
  Result<uint64_t> pread(uint64_t offset, std::span<char> destination) const override;
  Result<uint64_t> pwrite(uint64_t offset, std::string_view bytes) override;
  uint64_t size() const override;
  uint64_t capacity() const override;
  Status reserve(uint64_t capacity) override;
  Status truncate(uint64_t length) override;
  uri::Uri uri() const override { return location_.uri(); }
  std::optional<uri::Url> url() const override { return location_; }
  // Nanoseconds since the Unix epoch of the last change, when known.
  std::optional<int64_t> modified_ns() const override;
  const media_type::MediaType& media_type() const override;
  void set_media_type(media_type::MediaType media) override { explicit_media_type_ = std::move(media); }
  Status flush() override;
  Status open() override;
  bool opened() const override;
  Status close() override;
  // Drops the staged writes; the file stays as it was.
  Status discard() override;
  // A LocalFolder on the containing folder, when the path has one.
  Result<std::optional<iobase::IOBaseVariant>> parent() const override;
  // "file" for any entry at the path, "unknown" for none.
  iobase::StorageKind kind() const override;
  // The same, raising a failure to look other than nothing there.
  Result<iobase::StorageKind> checked_kind() const override;
  bool is_atomic() const override { return !is_tabular(); }
  bool is_tabular() const override;
  Status clear() override;
  Status remove(bool recursive) override;
  // One atomic append at the file's end as it is then (held writes append
  // to the stage, published by appending).
  Result<std::optional<uint64_t>> append_at_end(std::string_view bytes) override;
  void hold_writes(bool held) noexcept override;
  bool holds_unpublished() const noexcept override;
  // A whole replacement is staged beside the file unless the file is
  // written where it stands (see mapped_file.h).
  bool stages_replacements() const noexcept override;

  // The whole file as one read-only map of the file this handle reads (see
  // `map_snapshot`); null when it has changes pending or cannot be mapped so.
  Result<std::shared_ptr<arrow::Buffer>> mapped_snapshot() const;

 private:
  // The turn of the file's writers when the handle holds a stage to
  // publish; nothing when it holds none (a write in place lands at once).
  Result<std::optional<WritersTurn>> turn_to_publish() const;

  std::string path_;
  uri::Url location_;
  std::optional<media_type::MediaType> explicit_media_type_;
  mutable once::OnceCell<media_type::MediaType> guessed_media_type_;
  mutable parallel::PoisonMutex mutex_;
  mutable MappedFile file_;
  // Writes wait in a stage until published (set without the lock: a scope
  // opens with the interpreter lock held).
  std::atomic<bool> held_ = false;
};

// Hands the record reads the maps of local files (iobase::install_mapped_bytes).
void install_mapped_local_files() noexcept;

// The media type a local name guesses from its last path segment:
// "inode/file" without an extension.
media_type::MediaType guess_local_media_type(const uri::Url& location);

}  // namespace kestrum::local
