#pragma once
// LocalFolder: the handle on one directory of the local file system. It
// holds only its location; every operation asks the file system afresh.
// Listings are lazy per level and sorted by entry name; the recursive walk
// stops at a link that leads back to a folder above it, and removals never
// descend a link to a folder (the link itself is unlinked).
#include <string>

#include "kestrum/iobase/iobase.h"

namespace kestrum::local {

class LocalFolder final : public iobase::IOBase {
 public:
  explicit LocalFolder(uri::Url location) : location_(std::move(location)) {}

  const IOBase& as_io_base() const override { return *this; }
  IOBase& as_io_base_mut() override { return *this; }
  Result<uint64_t> pread(uint64_t offset, std::span<char> destination) const override;
  Result<uint64_t> pwrite(uint64_t offset, std::string_view bytes) override;
  uint64_t size() const override { return 0; }
  uint64_t capacity() const override { return 0; }
  Status reserve(uint64_t) override { return ok(); }
  Status truncate(uint64_t length) override;
  uri::Uri uri() const override { return location_.uri(); }
  std::optional<uri::Url> url() const override { return location_; }
  std::optional<int64_t> modified_ns() const override;
  const media_type::MediaType& media_type() const override;
  void set_media_type(media_type::MediaType) override {}
  Status flush() override { return ok(); }
  Status open() override { return ok(); }
  bool opened() const override { return false; }
  Status close() override { return ok(); }
  Result<std::optional<iobase::IOBaseVariant>> parent() const override;
  Result<iobase::IOBaseVariant> joinpath(std::string_view name) const override;
  Result<iobase::IOBaseVariant> join_name(std::string_view name) const override;
  iobase::HandleIterPtr ls(bool recursive, bool include_private) const override;
  iobase::StorageKind kind() const override { return iobase::StorageKind::Directory; }
  bool is_atomic() const override { return false; }
  bool is_tabular() const override;
  Status clear() override;
  Status remove(bool recursive) override;

  const uri::Url& location() const noexcept { return location_; }

 private:
  uri::Url location_;
};

// A LocalFolder for a location that ends with "/" or names an existing
// directory, else a LocalFile on its platform path.
Result<iobase::IOBaseVariant> local_handle_of(const uri::Url& location);

// The listing of a folder's children (sorted by name, private entries
// skipped unless asked for), recursive through the walk when asked.
iobase::HandleIterPtr local_folder_listing(const uri::Url& location, bool recursive, bool include_private);

// Removes every child of the folder, the folder itself staying.
Status clear_local_folder(const iobase::IOBase& folder);
// Removes the folder (with everything below it when `recursive`); a link to
// a folder is unlinked, never descended; absence is success.
Status remove_local_folder(const uri::Url& location, bool recursive);

// The device and inode of the directory a local handle names, the walk's
// test for a link back to a folder above.
std::optional<std::string> local_folder_identity(const iobase::IOBase& handle);

// Whether a container's tree holds a tabular leaf, depth first, stopping at
// the first.
bool tree_holds_tabular(const iobase::IOBase& container);

}  // namespace kestrum::local
