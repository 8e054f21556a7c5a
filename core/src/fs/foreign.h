#pragma once
// Handles on a foreign filesystem: a FileSystem supplied by the caller (in
// practice a Python filesystem object behind an adapter) and a raw path on
// it, bound together in a BoundLocation. FsFile is one file, FsFolder one
// directory, FsPath a location whose nature is asked of the filesystem at
// each call. None of them keeps an answer of the filesystem: every operation
// asks afresh, so handles on one path always see its current state.
//
// Files are read by range or streamed, and changed only by whole
// replacement or sequential append (a filesystem offers streams, not random
// writes). A missing file reads as empty; a failed size query is never taken
// for an empty file by a write: writes that depend on what is stored
// propagate the failure.
//
// Thread-safety: handles hold no lock; every operation but set_media_type
// only reads the handle, and the derived media type is computed once.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kestrum/iobase/iobase.h"
#include "kestrum/iobase/location.h"

namespace kestrum::fs {

using iobase::BoundLocation;
using iobase::ByteStreamPtr;
using iobase::HandleIterPtr;
using iobase::IOBase;
using iobase::IOBaseVariant;
using iobase::OutputStream;
using iobase::StorageKind;
using media_type::MediaType;

// ---- Shared operations over a binding ------------------------------------------

// An error that says nothing is at the path: Absent, or Io of kind NotFound.
bool is_not_found(const Error& error) noexcept;
// The file's bytes from `start` in batches; a missing file is an empty
// stream; a batch size of 0 is refused after the open.
Result<ByteStreamPtr> fs_byte_stream(const BoundLocation& binding, uint64_t start, uint64_t batch_size);
// An output (replacing) or append stream; when the open finds no parent
// directory, the parent is created once and the open tried once more.
Result<std::unique_ptr<OutputStream>> fs_open_output(const BoundLocation& binding);
Result<std::unique_ptr<OutputStream>> fs_open_append(const BoundLocation& binding);
// The media type a location's name spells: its file name's when the last
// segment has an extension, else "inode/file".
MediaType derived_media_type(const BoundLocation& binding);

// ---- Turns of writers ----------------------------------------------------------

// One writer's turn at rewriting a file of a foreign filesystem from what it
// holds (a record append or merge): the read of what stands, the new content
// computed from it and its publication. Writers of one file in this process
// take turns (keyed by the filesystem's kind and the normalised path; a
// thread that holds the turn joins it again); a turn held elsewhere is
// waited for with the interpreter lock released, at most the given limit,
// then the write fails. No filesystem call excludes another process: once the turn
// records the version that stands (`expect_current`), every publication of
// the file in the turn first asks the filesystem again and is refused, with
// nothing written and `lost_race` set, when the size or modification time
// differ, so that the caller computes its content again from what stands.
class WriteTurn {
 public:
  static Result<WriteTurn> take(const BoundLocation& binding, std::chrono::milliseconds wait_limit);
  WriteTurn(WriteTurn&& other) noexcept;
  WriteTurn& operator=(WriteTurn&&) = delete;
  WriteTurn(const WriteTurn&) = delete;
  ~WriteTurn();

  // Records the version of the file as it stands now.
  Status expect_current();
  // Whether a publication in this turn was refused because another writer
  // changed the file since its version was recorded.
  bool lost_race() const;

  struct Slot;

 private:
  WriteTurn(std::shared_ptr<Slot> slot, BoundLocation binding) : slot_(std::move(slot)), binding_(std::move(binding)) {}
  std::shared_ptr<Slot> slot_;
  BoundLocation binding_;
};

// How long a writer waits for another writer's turn on one file.
inline constexpr std::chrono::milliseconds kWriteTurnWaitLimit{120'000};

// Handles in the union.
IOBaseVariant fs_file(BoundLocation binding);
IOBaseVariant fs_folder(BoundLocation binding);
IOBaseVariant fs_path(BoundLocation binding);

// Media types: one set by the caller, else one derived from the name once.
class NamedMedia {
 public:
  const MediaType& get(const BoundLocation& binding) const;
  void set(MediaType media) { set_ = std::move(media); }
  const std::optional<MediaType>& set_value() const noexcept { return set_; }

 private:
  std::optional<MediaType> set_;
  mutable std::once_flag once_;
  mutable std::optional<MediaType> derived_;
};

class FsFile final : public IOBase {
 public:
  explicit FsFile(BoundLocation binding, std::optional<MediaType> media = std::nullopt);

  const IOBase& as_io_base() const override { return *this; }
  IOBase& as_io_base_mut() override { return *this; }
  Result<uint64_t> pread(uint64_t offset, std::span<char> destination) const override;
  Result<ByteStreamPtr> pstream_bytes(uint64_t position, uint64_t batch_size) const override;
  Result<uint64_t> pwrite(uint64_t offset, std::string_view bytes) override;
  uint64_t size() const override;
  uint64_t capacity() const override { return size(); }
  Status reserve(uint64_t capacity) override;
  Status truncate(uint64_t length) override;
  uri::Uri uri() const override { return iobase::location_uri(binding_); }
  std::optional<uri::Url> url() const override { return binding_.url(); }
  std::optional<BoundLocation> bound_location() const override { return binding_; }
  std::optional<int64_t> modified_ns() const override;
  const MediaType& media_type() const override { return media_.get(binding_); }
  void set_media_type(MediaType media) override { media_.set(std::move(media)); }
  bool opened() const override { return false; }
  Result<std::optional<IOBaseVariant>> parent() const override;
  Result<IOBaseVariant> joinpath(std::string_view name) const override;
  StorageKind kind() const override;
  // The kind, or the failure of the filesystem's information query.
  Result<StorageKind> checked_kind() const override;
  bool is_atomic() const override { return !is_tabular(); }
  bool is_tabular() const override { return media_type().base().is_tabular(); }
  bool is_empty() const override;
  Result<std::string> read_bytes() const override;
  Result<std::string> read_range(uint64_t offset, uint64_t length) const override;
  Result<uint64_t> append_bytes(std::string_view bytes) override;
  Status write_bytes(std::string_view bytes) override;
  // One replacing output stream: whole writes never go through appends,
  // which object-store filesystems refuse.
  Status replace_content(std::string_view bytes) override;
  bool replaces_whole() const noexcept override { return true; }
  Status clear() override;
  Status remove(bool recursive) override;

 private:
  BoundLocation binding_;
  NamedMedia media_;
};

class FsFolder final : public IOBase {
 public:
  explicit FsFolder(BoundLocation binding) : binding_(std::move(binding)) {}

  const IOBase& as_io_base() const override { return *this; }
  IOBase& as_io_base_mut() override { return *this; }
  Result<uint64_t> pread(uint64_t, std::span<char>) const override { return uint64_t{0}; }
  Result<ByteStreamPtr> pstream_bytes(uint64_t position, uint64_t batch_size) const override;
  Result<uint64_t> pwrite(uint64_t offset, std::string_view bytes) override;
  uint64_t size() const override { return 0; }
  uint64_t capacity() const override { return 0; }
  Status reserve(uint64_t) override { return ok(); }
  Status truncate(uint64_t length) override;
  uri::Uri uri() const override { return iobase::location_uri(binding_); }
  std::optional<uri::Url> url() const override { return binding_.url(); }
  std::optional<BoundLocation> bound_location() const override { return binding_; }
  const MediaType& media_type() const override;
  void set_media_type(MediaType) override {}
  bool opened() const override { return false; }
  Result<std::optional<IOBaseVariant>> parent() const override;
  Result<IOBaseVariant> joinpath(std::string_view name) const override;
  HandleIterPtr ls(bool recursive, bool include_private) const override;
  StorageKind kind() const override { return StorageKind::Directory; }
  bool is_atomic() const override { return false; }
  bool is_tabular() const override;
  bool is_empty() const override { return true; }
  Result<std::string> read_bytes() const override { return std::string(); }
  Result<std::string> read_range(uint64_t, uint64_t) const override { return std::string(); }
  Status clear() override;
  Status remove(bool recursive) override;

 private:
  BoundLocation binding_;
};

class FsPath final : public IOBase {
 public:
  explicit FsPath(BoundLocation binding) : binding_(std::move(binding)) {}

  const IOBase& as_io_base() const override { return *this; }
  IOBase& as_io_base_mut() override { return *this; }
  Result<uint64_t> pread(uint64_t offset, std::span<char> destination) const override;
  Result<ByteStreamPtr> pstream_bytes(uint64_t position, uint64_t batch_size) const override;
  Result<uint64_t> pwrite(uint64_t offset, std::string_view bytes) override;
  uint64_t size() const override;
  uint64_t capacity() const override { return size(); }
  Status reserve(uint64_t capacity) override;
  Status truncate(uint64_t length) override;
  uri::Uri uri() const override { return iobase::location_uri(binding_); }
  std::optional<uri::Url> url() const override { return binding_.url(); }
  std::optional<BoundLocation> bound_location() const override { return binding_; }
  std::optional<int64_t> modified_ns() const override;
  const MediaType& media_type() const override;
  void set_media_type(MediaType media) override { media_.set(std::move(media)); }
  bool opened() const override { return false; }
  Result<std::optional<IOBaseVariant>> parent() const override;
  Result<IOBaseVariant> joinpath(std::string_view name) const override;
  HandleIterPtr ls(bool recursive, bool include_private) const override;
  StorageKind kind() const override;
  // The kind, or the failure of the filesystem's information query.
  Result<StorageKind> checked_kind() const override;
  bool is_atomic() const override;
  bool is_tabular() const override;
  bool is_empty() const override;
  Result<std::string> read_bytes() const override;
  Result<std::string> read_range(uint64_t offset, uint64_t length) const override;
  Result<uint64_t> append_bytes(std::string_view bytes) override;
  Status write_bytes(std::string_view bytes) override;
  Status replace_content(std::string_view bytes) override;
  bool replaces_whole() const noexcept override { return true; }
  Status clear() override;
  Status remove(bool recursive) override;

 private:
  FsFile file_form() const { return FsFile(binding_, media_.set_value()); }
  FsFolder folder_form() const { return FsFolder(binding_); }

  BoundLocation binding_;
  NamedMedia media_;
};

}  // namespace kestrum::fs
