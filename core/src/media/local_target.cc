/*
 * Walks down a chain of wrapper handles by dynamic type to find what stores the bytes, then
 * answers for one kind of storage: a local file or folder, an object-store object, a
 * foreign-filesystem file or a zip archive. Most lookups pass through coding and buffering
 * wrappers; those that hand out the object or foreign file itself stop there, since bytes written
 * beneath such a wrapper would bypass it. Appends use the same walk to decide whether to take the
 * file's writers' turn.
 */
#include "kestrum/media/local_target.h"

#include "kestrum/coded/coded.h"
#include "kestrum/fs/foreign.h"
#include "kestrum/holder/buffered.h"
#include "kestrum/local/writers_turn.h"
#include "kestrum/local/local_file.h"
#include "kestrum/local/local_folder.h"
#include "kestrum/local/local_path.h"
#include "kestrum/local/names.h"
#include "kestrum/media/media.h"
#include "kestrum/media/text_handle.h"
#include "kestrum/objstore/handles.h"
#include "kestrum/uri/url_path.h"
#include "kestrum/zip/leaf.h"
#include "kestrum/zip/path.h"

namespace kestrum::media {

namespace {

std::optional<std::string> path_of(const iobase::IOBase& handle) {
  // A handle without a location and a location that is no local path both give nothing; the
  // conversion error is dropped.
  std::optional<uri::Url> location = handle.url();
  if (!location) return std::nullopt;
  Result<std::string> path = local::path_of_location(*location);
  if (!path) return std::nullopt;
  return std::move(*path);
}

// The handle one wrapper stands in front of, or null at the storage itself;
// coding and buffering wrappers are looked through only with
// `through_codings`.
const iobase::IOBase* wrapped_by(const iobase::IOBase& at, bool through_codings) {
  if (const auto* held = dynamic_cast<const iobase::IOBaseVariant*>(&at)) return &held->held();
  if (const auto* record = dynamic_cast<const MediaHandle*>(&at)) return &record->inner();
  if (const auto* text = dynamic_cast<const TextHandle*>(&at)) return &text->inner();
  // With through_codings false the walk ends on the coding or buffering wrapper itself, which
  // matches no storage type, so the caller finds nothing.
  if (!through_codings) return nullptr;
  if (const auto* coded = dynamic_cast<const coded::Coded*>(&at)) return &coded->inner();
  if (const auto* buffered = dynamic_cast<const holder::Buffered*>(&at)) return &buffered->inner();
  return nullptr;
}

}  // namespace

const iobase::IOBase& storage_beneath_wrappers(const iobase::IOBase& handle) {
  const iobase::IOBase* at = &handle;
  while (const iobase::IOBase* next = wrapped_by(*at, true)) at = next;
  return *at;
}

std::optional<std::string> local_file_path(const iobase::IOBase& handle) {
  const iobase::IOBase& storage = storage_beneath_wrappers(handle);
  // Foreign-filesystem handles give nothing here even when they sit on the local disk;
  // local_storage_path_of covers those as well.
  if (const auto* file = dynamic_cast<const local::LocalFile*>(&storage)) return file->path();
  if (dynamic_cast<const local::LocalPath*>(&storage) != nullptr) return path_of(storage);
  return std::nullopt;
}

namespace {

// The platform path of the local file that a storage handle (beneath every
// wrapper) keeps its bytes in: a local file, or a file of the local
// filesystem of the foreign-filesystem handles (the same file, whose
// writers take the same turn).
std::optional<std::string> local_storage_path(const iobase::IOBase& storage) {
  if (const auto* file = dynamic_cast<const local::LocalFile*>(&storage)) return file->path();
  if (dynamic_cast<const local::LocalPath*>(&storage) != nullptr) return path_of(storage);
  if (dynamic_cast<const fs::FsFile*>(&storage) == nullptr && dynamic_cast<const fs::FsPath*>(&storage) == nullptr) {
    return std::nullopt;
  }
  std::optional<iobase::BoundLocation> bound = storage.bound_location();
  // Only an absolute path on a filesystem of type "local" counts: "/data/a.parquet" is returned,
  // "data/a.parquet" is not.
  if (bound && bound->filesystem()->type_name() == "local" && bound->path().starts_with('/')) {
    return std::string(bound->path());
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> local_storage_path_of(const iobase::IOBase& handle) {
  return local_storage_path(storage_beneath_wrappers(handle));
}

std::optional<LocalAppends> local_appends(const iobase::IOBase& handle) {
  bool coded = false;
  const iobase::IOBase* at = &handle;
  while (const iobase::IOBase* next = wrapped_by(*at, true)) {
    // Each wrapper is tested before it is stepped past, which is why this loop does not use
    // storage_beneath_wrappers. A media handle over a coding over a local file gives RecodesWhole;
    // without the coding it gives AtEnd.
    if (dynamic_cast<const coded::Coded*>(at) != nullptr) coded = true;
    at = next;
  }
  if (!local_storage_path(*at)) return std::nullopt;
  return coded ? LocalAppends::RecodesWhole : LocalAppends::AtEnd;
}

Result<uint64_t> append_in_writers_turn(iobase::IOBase& handle, std::string_view bytes) {
  // An empty optional also differs from AtEnd, so storage that is not local takes this direct
  // route along with coded files and empty input.
  if (bytes.empty() || local_appends(handle) != LocalAppends::AtEnd) return handle.append_bytes(bytes);
  std::optional<std::string> path = local_storage_path(storage_beneath_wrappers(handle));
  if (!path) return handle.append_bytes(bytes);
  // The turn is a local variable that lives until the function returns, so it covers the whole
  // append. If it cannot be taken, the error is returned and nothing is appended.
  KS_ASSIGN_OR_RETURN(local::WritersTurn turn, local::WritersTurn::for_write(*path));
  return handle.append_bytes(bytes);
}

Result<objstore::S3File*> object_written_by(iobase::IOBase& handle) {
  const iobase::IOBase* at = &handle;
  while (const iobase::IOBase* next = wrapped_by(*at, false)) at = next;
  // Every wrapper passed belongs to `handle`, which the caller holds for
  // writing.
  auto* storage = const_cast<iobase::IOBase*>(at);
  // The walk stopped at codings and buffers, so an S3 file beneath either one is not found here.
  if (auto* file = dynamic_cast<objstore::S3File*>(storage)) return file;
  if (auto* path = dynamic_cast<objstore::S3Path*>(storage)) return path->object_for_write();
  // A null pointer is a successful answer meaning no such object; errors come only from
  // object_for_write.
  return static_cast<objstore::S3File*>(nullptr);
}

std::optional<iobase::BoundLocation> foreign_file_written_by(const iobase::IOBase& handle) {
  const iobase::IOBase* at = &handle;
  for (;;) {
    // Follows the same wrappers as wrapped_by without codings, so a coded or buffered foreign file
    // ends the loop at its wrapper and gives nothing.
    if (const auto* held = dynamic_cast<const iobase::IOBaseVariant*>(at)) {
      at = &held->held();
    } else if (const auto* record = dynamic_cast<const MediaHandle*>(at)) {
      at = &record->inner();
    } else if (const auto* text = dynamic_cast<const TextHandle*>(at)) {
      at = &text->inner();
    } else {
      break;
    }
  }
  if (dynamic_cast<const fs::FsFile*>(at) == nullptr && dynamic_cast<const fs::FsPath*>(at) == nullptr) {
    return std::nullopt;
  }
  // The storage may itself have no bound location, in which case the answer is also empty.
  return at->bound_location();
}

std::shared_ptr<zip::ZipArchive> zip_archive_beneath(const iobase::IOBase& handle) {
  // Codings and buffers are passed here, so a coded member still leads to its archive.
  const iobase::IOBase& storage = storage_beneath_wrappers(handle);
  if (const auto* member = dynamic_cast<const zip::ZipMember*>(&storage)) return member->archive();
  if (const auto* path = dynamic_cast<const zip::ZipPath*>(&storage)) return path->archive();
  return nullptr;
}

std::optional<std::string> local_folder_path(const iobase::IOBase& handle) {
  const iobase::IOBase* at = &handle;
  for (;;) {
    // Only held variants and media handles are stepped through. A text, coding or buffering
    // wrapper falls to the last branch and gives nothing, even over a local folder.
    if (const auto* held = dynamic_cast<const iobase::IOBaseVariant*>(at)) {
      at = &held->held();
    } else if (const auto* record = dynamic_cast<const MediaHandle*>(at)) {
      at = &record->inner();
    } else if (dynamic_cast<const local::LocalFolder*>(at) != nullptr ||
               dynamic_cast<const local::LocalPath*>(at) != nullptr) {
      // A pattern names the folders it matches, not one folder.
      std::optional<uri::Url> location = at->url();
      // A LocalPath is accepted by its location alone; nothing here checks that a folder exists at
      // that path.
      if (!location || uri::url_is_glob(*location)) return std::nullopt;
      return path_of(*at);
    } else {
      return std::nullopt;
    }
  }
}

}  // namespace kestrum::media
