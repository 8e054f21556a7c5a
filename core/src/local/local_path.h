#pragma once
// LocalPath: the handle on a local name that does not yet say whether it is
// a file or a folder. Operations that need bytes or the open state resolve
// it once, under its own lock, to a LocalFile or a LocalFolder and keep that
// handle (until `remove`); operations that only describe the name answer
// from the name and the disk each time. Naming one touches nothing on disk.
// Lock order: this path's lock, then its resolved file's.
#include <memory>
#include <optional>
#include <string>

#include "kestrum/iobase/iobase.h"
#include "kestrum/parallel/poison_lock.h"
#include "kestrum/once/once.h"

namespace kestrum::local {

class LocalFile;
class LocalFolder;

class LocalPath final : public iobase::IOBase {
 public:
  // Fails unless the location names a platform path; no file system call.
  static Result<std::unique_ptr<LocalPath>> make(uri::Url location);
  explicit LocalPath(uri::Url location);
  ~LocalPath() override;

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
  std::optional<int64_t> modified_ns() const override;
  const media_type::MediaType& media_type() const override;
  void set_media_type(media_type::MediaType media) override;
  Status flush() override;
  Status open() override;
  bool opened() const override;
  Status close() override;
  Status discard() override;
  Result<std::optional<iobase::IOBaseVariant>> parent() const override;
  Result<iobase::IOBaseVariant> joinpath(std::string_view name) const override;
  Result<iobase::IOBaseVariant> join_name(std::string_view name) const override;
  iobase::HandleIterPtr ls(bool recursive, bool include_private) const override;
  iobase::StorageKind kind() const override;
  // The same, raising a failure to look other than nothing there.
  Result<iobase::StorageKind> checked_kind() const override;
  bool is_atomic() const override;
  bool is_tabular() const override;
  Status clear() override;
  Status remove(bool recursive) override;
  Result<std::optional<uint64_t>> append_at_end(std::string_view bytes) override;
  void hold_writes(bool held) noexcept override;
  bool holds_unpublished() const noexcept override;
  // The answer of the file a write of the name writes; a folder stages none.
  bool stages_replacements() const noexcept override;

  // The name read as a file or as a folder, whether or not it exists.
  Result<std::unique_ptr<LocalFile>> as_file() const;
  Result<std::unique_ptr<LocalFolder>> as_directory() const;

  // Whether the name reads as a folder: a trailing "/", an existing
  // directory, or a pattern.
  bool directory_like() const;
  bool existing_file() const;
  // Whether the name is a glob pattern: a segment of the location's path
  // holds "*", "?" or "[" (a platform path keeps only "*" unescaped), the
  // path does not end in "/", and nothing stands at the name itself. A
  // pattern is listed for reading; a write names the file the text spells,
  // and a file or folder of that very name is the name's, not the pattern's.
  bool names_pattern() const;
  // Whether the name itself is a folder: a trailing "/" or an existing
  // directory.
  bool names_folder() const;

 private:
  // The child at location path text `text`; a file refuses it naming
  // `asked`, the text the caller gave.
  Result<iobase::IOBaseVariant> join_text(std::string_view asked, std::string_view text) const;
  // The resolved handle; null when reading finds nothing there.
  Result<iobase::IOBase*> resolve(bool for_writing) const;
  // A write made through the name before it was resolved: to the file the
  // name spells, without asking first what stands there (the write is the
  // question); a name that holds a folder answers EISDIR, and the write is
  // then made to what the name resolves to. Runs with the lock held.
  template <class Write>
  auto write_unresolved(Write&& write) const -> decltype(write(std::declval<iobase::IOBase&>()));

  uri::Url location_;
  std::optional<media_type::MediaType> explicit_media_type_;
  mutable once::OnceCell<media_type::MediaType> guessed_media_type_;
  mutable parallel::PoisonMutex mutex_;
  mutable std::unique_ptr<iobase::IOBase> resolved_;
  // The resolved handle lists a pattern: a write resolves the name again.
  mutable bool resolved_pattern_ = false;
  // Writes are held (the resolved handle is told when it is made).
  bool held_ = false;
};

// A LocalPath from path text (a POSIX, drive or UNC path).
Result<std::unique_ptr<LocalPath>> local_path_from_text(std::string_view text);

}  // namespace kestrum::local
