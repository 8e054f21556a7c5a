#pragma once
// ZipPath: the storage handle on a path inside a mounted archive that is not
// known to be a member or a folder. Each operation decides afresh: a folder
// when the archive holds members below the path, else the member of that
// name (which a write creates). The member is built on first need and kept;
// a folder is made for one operation at a time.
//
// Ownership and thread-safety as ZipMember; the member cell is built once,
// safely under concurrent first use.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kestrum/iobase/iobase.h"
#include "kestrum/media_type/media_type.h"
#include "kestrum/zip/archive.h"
#include "kestrum/zip/leaf.h"

namespace kestrum::zip {

class ZipPath final : public iobase::IOBase {
 public:
  // `named_as_folder`: the path was given with a trailing "/", so it names a
  // directory and never a file to write.
  ZipPath(std::shared_ptr<ZipArchive> archive, std::string path, bool named_as_folder = false);

  const IOBase& as_io_base() const override { return *this; }
  IOBase& as_io_base_mut() override { return *this; }
  Result<uint64_t> pread(uint64_t offset, std::span<char> destination) const override;
  Result<iobase::ByteStreamPtr> pstream_bytes(uint64_t position, uint64_t batch_size) const override;
  // A path named as a folder writes as the folder at the path does: a
  // truncation to 0 adds its directory entry, bytes are refused.
  Result<uint64_t> pwrite(uint64_t offset, std::string_view bytes) override;
  uint64_t size() const override;
  uint64_t capacity() const override { return size(); }
  Status reserve(uint64_t) override { return ok(); }
  Status truncate(uint64_t length) override;
  uri::Uri uri() const override { return location_; }
  std::optional<uri::Url> url() const override;
  const media_type::MediaType& media_type() const override;
  void set_media_type(media_type::MediaType media) override { explicit_media_ = std::move(media); }
  Status flush() override;
  // Writes what the path holds, as flush does; the member's edit buffer stays.
  Status close() override { return flush(); }
  bool opened() const override { return false; }
  Status discard() override { return member_ ? member_->discard() : ok(); }
  Result<std::optional<iobase::IOBaseVariant>> parent() const override;
  Result<iobase::IOBaseVariant> joinpath(std::string_view name) const override;
  iobase::HandleIterPtr ls(bool recursive, bool include_private) const override;
  Result<iobase::HandleIterPtr> glob(std::string_view pattern, bool include_private) const override;
  iobase::Partitions partitions() const override { return zip_partitions(*archive_, path_); }
  iobase::StorageKind kind() const override;
  bool is_atomic() const override;
  bool is_tabular() const override;
  Result<std::string> read_bytes() const override;
  Result<std::string> read_range(uint64_t offset, uint64_t length) const override;
  Result<uint64_t> append_bytes(std::string_view bytes) override;
  Status write_bytes(std::string_view bytes) override;
  // As ZipMember::check_whole_read; a path that reads as a folder always is.
  Status check_whole_read() const;
  Status clear() override;
  Status remove(bool recursive) override;
  Result<uint64_t> move_into(IOBase& target) override;

  const std::shared_ptr<ZipArchive>& archive() const noexcept { return archive_; }
  const std::string& path() const noexcept { return path_; }

 private:
  // Whether members lie below the path (the root always); a failed look-up
  // counts as no.
  bool has_directory() const;
  // Whether reads answer as a folder: members lie below the path and the
  // archive holds no file member of exactly its name (a file "a" beside
  // "a/b.txt" reads as the file).
  bool reads_as_folder() const;
  ZipMember& member() const;

  std::shared_ptr<ZipArchive> archive_;
  std::string path_;
  bool named_as_folder_;
  uri::Uri location_;
  std::optional<media_type::MediaType> explicit_media_;
  media_type::MediaType derived_media_;
  mutable std::once_flag member_built_;
  mutable std::unique_ptr<ZipMember> member_;
};

iobase::IOBaseVariant zip_path_at(std::shared_ptr<ZipArchive> archive, std::string path, bool named_as_folder = false);

}  // namespace kestrum::zip
