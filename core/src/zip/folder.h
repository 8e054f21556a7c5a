#pragma once
// ZipFolder: the storage handle on one directory level of a mounted
// archive (the root is the empty path). It holds no bytes: it lists the
// members and folders below it, joins names onto itself, creates its own
// directory entry, clears and removes what lies below it, and flushes and
// closes the whole archive. Also the constructors of the zip handles.
//
// Ownership and thread-safety as ZipMember.
#include <memory>
#include <string>

#include "kestrum/iobase/iobase.h"
#include "kestrum/zip/archive.h"

namespace kestrum::zip {

class ZipFolder final : public iobase::IOBase {
 public:
  ZipFolder(std::shared_ptr<ZipArchive> archive, std::string path);

  const IOBase& as_io_base() const override { return *this; }
  IOBase& as_io_base_mut() override { return *this; }
  Result<uint64_t> pread(uint64_t, std::span<char>) const override { return uint64_t{0}; }
  Result<uint64_t> pwrite(uint64_t offset, std::string_view bytes) override;
  uint64_t size() const override { return 0; }
  uint64_t capacity() const override { return 0; }
  Status reserve(uint64_t) override { return ok(); }
  Status truncate(uint64_t length) override;
  uri::Uri uri() const override { return location_; }
  std::optional<uri::Url> url() const override;
  const media_type::MediaType& media_type() const override;
  void set_media_type(media_type::MediaType) override {}
  Status flush() override { return archive_->commit_archive(); }
  Status open() override { return archive_->open_archive(); }
  bool opened() const override { return archive_->directory_loaded(); }
  Status close() override { return archive_->close_archive(); }
  Result<std::optional<iobase::IOBaseVariant>> parent() const override;
  Result<iobase::IOBaseVariant> joinpath(std::string_view name) const override;
  iobase::HandleIterPtr ls(bool recursive, bool include_private) const override;
  Result<iobase::HandleIterPtr> glob(std::string_view pattern, bool include_private) const override;
  iobase::Partitions partitions() const override;
  iobase::StorageKind kind() const override { return iobase::StorageKind::Directory; }
  bool is_atomic() const override { return false; }
  bool is_tabular() const override { return false; }
  Status pread_exact(uint64_t offset, std::span<char> destination) const override;
  Result<std::string> read_bytes() const override { return std::string(); }
  Result<std::string> read_range(uint64_t, uint64_t) const override { return std::string(); }
  Status clear() override;
  Status remove(bool recursive) override;
  Result<uint64_t> move_into(IOBase& target) override;

  const std::string& path() const noexcept { return path_; }
  const std::shared_ptr<ZipArchive>& archive() const noexcept { return archive_; }

 private:
  std::shared_ptr<ZipArchive> archive_;
  std::string path_;
  uri::Uri location_;
};

// Mounts an archive on a handle, which it takes over. Nothing is read until
// an operation needs the directory.
std::shared_ptr<ZipArchive> mount_zip_archive(iobase::IOBaseVariant handle, ArchiveSettings settings = {});
// The handles of the union on a place of an archive; none reads the archive.
iobase::IOBaseVariant zip_folder_at(std::shared_ptr<ZipArchive> archive, std::string path);
iobase::IOBaseVariant zip_file_at(std::shared_ptr<ZipArchive> archive, std::string key);
// The folder a place of an archive becomes (a zip member, path or folder
// made a directory): the directory entry of its path is added and the
// archive written back when the archive lacks it; a file member of exactly
// that path is a Conflict. None for a handle of any other kind.
std::optional<Result<iobase::IOBaseVariant>> make_zip_folder(const iobase::IOBase& handle);

}  // namespace kestrum::zip
