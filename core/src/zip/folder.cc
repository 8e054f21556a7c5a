/*
 * Answers the storage-handle calls for one directory level of a mounted archive by turning them
 * into operations on the shared ZipArchive. The folder keeps just that archive, a path and the
 * location built from the two, so reads find no bytes and writes of content are refused. Listings
 * take names from the archive and turn them into member or folder handles one at a time. Clearing
 * and removing first change the archive's directory and then have it written back, holding one
 * commit turn across both steps. The free functions at the end mount an archive on a handle and
 * build the handles that share it.
 */
#include "kestrum/zip/folder.h"

#include <vector>

#include <fmt/format.h>

#include "kestrum/error/try.h"
#include "kestrum/iobase/errors.h"
#include "kestrum/iobase/listings.h"
#include "kestrum/uri/pattern.h"
#include "kestrum/zip/leaf.h"
#include "kestrum/zip/name.h"
#include "kestrum/zip/path.h"

namespace kestrum::zip {

namespace {

// The children of a folder, listed whole under the archive's lock on the
// first request (a listing dropped before it never reads the archive) and
// handed out one handle at a time.
class ChildListing final : public iobase::HandleIter {
 public:
  struct Request {
    std::string path;
    bool recursive = false;
    bool include_private = false;
  };
  ChildListing(std::shared_ptr<ZipArchive> archive, Request request)
      : archive_(std::move(archive)), request_(std::move(request)) {}
  // Takes a finished listing: request_ stays empty, so next() goes straight to children_ without
  // asking the archive.
  ChildListing(std::shared_ptr<ZipArchive> archive, Result<std::vector<ListedChild>> children)
      : archive_(std::move(archive)), children_(std::move(children)) {}

  std::optional<Result<iobase::IOBaseVariant>> next() override {
    if (request_) {
      children_ = archive_->list_children(request_->path, request_->recursive, request_->include_private);
      // Dropped even when the listing failed, so the archive is asked once and a later call cannot
      // retry.
      request_.reset();
    }
    if (!children_) {
      // A failed listing yields its error once and then ends, so a caller that loops until nullopt
      // terminates. The error is cloned because children_ keeps its own.
      if (failed_) return std::nullopt;
      failed_ = true;
      return Result<iobase::IOBaseVariant>(children_.error().clone());
    }
    if (at_ >= children_->size()) return std::nullopt;
    // at_ moves past the child before its path is moved out, so the emptied entry is not visited
    // again.
    ListedChild& child = (*children_)[at_++];
    return Result<iobase::IOBaseVariant>(child.is_folder ? zip_folder_at(archive_, std::move(child.path))
                                                         : zip_file_at(archive_, std::move(child.path)));
  }

 private:
  std::shared_ptr<ZipArchive> archive_;
  // Set while the listing is still to be made; once empty, children_ holds the outcome.
  std::optional<Request> request_;
  Result<std::vector<ListedChild>> children_ = std::vector<ListedChild>();
  std::size_t at_ = 0;
  bool failed_ = false;
};

}  // namespace

// location_ is computed from the members, not from the moved-from parameters, so archive_ and
// path_ must stay declared before it.
ZipFolder::ZipFolder(std::shared_ptr<ZipArchive> archive, std::string path)
    : archive_(std::move(archive)), path_(std::move(path)), location_(archive_->member_location(path_)) {}

std::optional<uri::Url> ZipFolder::url() const {
  auto url = location_.into_url();
  if (!url) return std::nullopt;
  return std::move(*url);
}

const media_type::MediaType& ZipFolder::media_type() const { return iobase::folder_media_type(); }

Result<uint64_t> ZipFolder::pwrite(uint64_t, std::string_view bytes) {
  // An empty write succeeds even on a directory; the offset plays no part.
  if (bytes.empty()) return uint64_t{0};
  return zip_io_error(IoKind::IsADirectory, fmt::format("expected a file to write {} bytes into, got the directory {}",
                                                    bytes.size(), archive_->member_location_text(path_)));
}

// Length 0 is the way to create this folder's directory entry, which make_zip_folder relies on;
// any other length is an error.
Status ZipFolder::truncate(uint64_t length) {
  if (length != 0) {
    return zip_io_error(IoKind::IsADirectory, fmt::format("expected a truncation to 0 for the directory {}, got {}",
                                                      archive_->member_location_text(path_), length));
  }
  return archive_->create_folder_entry(path_);
}

Status ZipFolder::pread_exact(uint64_t offset, std::span<char> destination) const {
  if (destination.empty()) return ok();
  return iobase::error_short_read(destination.size(), offset, 0);
}

// Cuts the path at its last slash: "a/b/" is trimmed to "a/b" and gives "a", while "a" has no
// slash and gives the root "". The root's own parent is whatever contains the archive.
Result<std::optional<iobase::IOBaseVariant>> ZipFolder::parent() const {
  const std::string_view trimmed = trim_trailing_slashes(path_);
  if (trimmed.empty()) return archive_->archive_parent();
  const std::size_t slash = trimmed.rfind('/');
  std::string up = slash == std::string_view::npos ? std::string() : std::string(trimmed.substr(0, slash));
  return std::optional<iobase::IOBaseVariant>(zip_folder_at(archive_, std::move(up)));
}

Result<iobase::IOBaseVariant> ZipFolder::joinpath(std::string_view name) const {
  KS_ASSIGN_OR_RETURN(std::string path, normalize_member_path(path_, name));
  const bool named_as_folder = name.ends_with('/');
  return zip_path_at(archive_, std::move(path), named_as_folder);
}

// The iterator shares the archive and copies the path, so it can outlive this folder. A listing
// error surfaces from its first next(), not here.
iobase::HandleIterPtr ZipFolder::ls(bool recursive, bool include_private) const {
  return std::make_unique<ChildListing>(archive_, ChildListing::Request{path_, recursive, include_private});
}

Result<iobase::HandleIterPtr> ZipFolder::glob(std::string_view pattern, bool include_private) const {
  const bool recursive = pattern.find('/') != std::string_view::npos || pattern == "**";
  KS_ASSIGN_OR_RETURN(std::vector<ListedChild> children, archive_->list_children(path_, recursive, include_private));
  const std::vector<std::string_view> wanted = uri::split_segments(pattern);
  std::vector<ListedChild> kept;
  for (ListedChild& child : children) {
    // Listed children lie below this folder: the rest follows its path.
    const std::string_view rest =
        path_.empty() ? std::string_view(child.path) : std::string_view(child.path).substr(path_.size() + 1);
    // rest is a view into child.path, so matching has to finish before the child is moved. For
    // folder "a/b" and child "a/b/c.txt", rest starts at 3 + 1 = 4 and is "c.txt".
    if (uri::match_path_segments(uri::split_segments(rest), wanted)) kept.push_back(std::move(child));
  }
  return iobase::HandleIterPtr(std::make_unique<ChildListing>(archive_, std::move(kept)));
}

iobase::Partitions ZipFolder::partitions() const { return zip_partitions(*archive_, path_); }

Status ZipFolder::clear() {
  // turn is held for its destructor: it lasts until commit_archive has returned, so no other
  // writer gets between the removal and the write-back.
  KS_ASSIGN_OR_RETURN(ArchiveCommit turn, archive_->begin_commit());
  if (path_.empty()) {
    KS_TRY(archive_->remove_all_members());
  } else {
    KS_TRY(archive_->remove_descendants(path_));
  }
  return archive_->commit_archive();
}

Status ZipFolder::remove(bool recursive) {
  KS_ASSIGN_OR_RETURN(ArchiveCommit turn, archive_->begin_commit());
  // clear() begins a commit too, but on the same thread it joins this turn instead of waiting for
  // it.
  if (recursive) KS_TRY(clear());
  // Dot names are included, so a folder holding only hidden children still counts as non-empty.
  // Direct children are enough to decide that.
  KS_ASSIGN_OR_RETURN(const std::vector<ListedChild> children, archive_->list_children(path_, false, true));
  if (!children.empty()) {
    return zip_io_error(IoKind::DirectoryNotEmpty,
                    fmt::format("expected an empty container to remove, got {}, which still has children; pass "
                                "recursive to delete them too",
                                archive_->member_location_text(path_)));
  }
  // The root has no entry to delete, so removal acts on the container: a HandleStore removes its
  // underlying handle, and another store is cut to zero bytes. The loaded directory is forgotten
  // first because it would describe an archive that is gone.
  if (path_.empty()) {
    return archive_->with_store_unloaded([](ArchiveStore& store) -> Status {
      auto* handle = dynamic_cast<HandleStore*>(&store);
      if (handle == nullptr) return store.truncate(0);
      return handle->handle().remove(false);
    });
  }
  KS_TRY(archive_->remove_member(path_));
  return archive_->commit_archive();
}

Result<uint64_t> ZipFolder::move_into(IOBase&) { return zip_move_refusal(); }

std::shared_ptr<ZipArchive> mount_zip_archive(iobase::IOBaseVariant handle, ArchiveSettings settings) {
  return ZipArchive::mount(std::make_unique<HandleStore>(std::move(handle)), settings);
}

iobase::IOBaseVariant zip_folder_at(std::shared_ptr<ZipArchive> archive, std::string path) {
  return iobase::IOBaseVariant(iobase::HandleKind::ZipFolder,
                               std::make_unique<ZipFolder>(std::move(archive), std::move(path)));
}

// Accepts the three zip handle kinds and takes archive and path from each; the new folder shares
// that archive with the handle passed in. Trailing slashes are dropped, so "a/b//" becomes "a/b".
std::optional<Result<iobase::IOBaseVariant>> make_zip_folder(const iobase::IOBase& handle) {
  std::shared_ptr<ZipArchive> archive;
  std::string path;
  if (const auto* member = dynamic_cast<const ZipMember*>(&handle)) {
    archive = member->archive();
    path = member->key();
  } else if (const auto* at = dynamic_cast<const ZipPath*>(&handle)) {
    archive = at->archive();
    path = at->path();
  } else if (const auto* folder = dynamic_cast<const ZipFolder*>(&handle)) {
    archive = folder->archive();
    path = folder->path();
  } else {
    return std::nullopt;
  }
  while (path.ends_with('/')) path.pop_back();  // a folder is named as listings name it
  using Made = Result<iobase::IOBaseVariant>;
  // Checked before anything is created, so a place that is already a file is reported as a
  // conflict and left alone.
  if (handle.kind() == iobase::StorageKind::File) {
    return Made(error_exists_at(Word("directory"), Word("file"), archive->member_location_text(path)));
  }
  iobase::IOBaseVariant made = zip_folder_at(std::move(archive), std::move(path));
  // Reaches ZipFolder::truncate, which creates the directory entry; the handle is returned only
  // once that succeeded.
  if (Status created = made.truncate(0); !created) return Made(std::move(created).error());
  return Made(std::move(made));
}

iobase::IOBaseVariant zip_file_at(std::shared_ptr<ZipArchive> archive, std::string key) {
  return iobase::IOBaseVariant(iobase::HandleKind::ZipMember,
                               std::make_unique<ZipMember>(std::move(archive), std::move(key)));
}

}  // namespace kestrum::zip
