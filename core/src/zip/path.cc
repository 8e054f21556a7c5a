/*
 * A handle on a path that may turn out to be a file, a folder or nothing. Most calls ask the
 * archive anew what the path is, then hand the work to a temporary ZipFolder or to one ZipMember
 * built on first need and kept, since it holds the edits between calls. Reads and writes choose
 * differently: reads go by what is stored, while several writes go by how the path was named.
 */
#include "kestrum/zip/path.h"

#include <fmt/format.h>

#include "kestrum/error/try.h"
#include "kestrum/iobase/listings.h"
#include "kestrum/iobase/stream.h"
#include "kestrum/zip/folder.h"
#include "kestrum/zip/name.h"

namespace kestrum::zip {

namespace {

// A read of zero bytes means the end, so a stream over this source is empty from the start.
class NoBytes final : public iobase::ByteSource {
 public:
  Result<uint64_t> read(std::span<char>) override { return uint64_t{0}; }
};

bool holds_glob(std::string_view path) noexcept { return path.find_first_of("*?[") != std::string_view::npos; }

}  // namespace

// The root is never marked as named as a folder: its path is empty, and a "/" appended to it would
// make a key that names nothing.
ZipPath::ZipPath(std::shared_ptr<ZipArchive> archive, std::string path, bool named_as_folder)
    : archive_(std::move(archive)), path_(std::move(path)), named_as_folder_(named_as_folder && !path_.empty()),
      location_(archive_->member_location(path_)),
      derived_media_(member_media_type(path_)) {}

std::optional<uri::Url> ZipPath::url() const {
  auto url = location_.into_url();
  if (!url) return std::nullopt;
  return std::move(*url);
}

bool ZipPath::has_directory() const {
  // A failed lookup counts as no directory, so the call goes on to the member.
  const Result<bool> folder = archive_->is_folder(path_);
  return folder && *folder;
}

bool ZipPath::reads_as_folder() const {
  if (!has_directory()) return false;
  if (path_.empty()) return true;
  // With both "a" and "a/b" stored, "a" is a folder and a file at once, and reads take the file.
  const Result<bool> file = archive_->is_member(path_);
  return !(file && *file);
}

ZipMember& ZipPath::member() const {
  // Const reads may get here from several threads; call_once makes them share one member. An
  // explicit media type already set is handed on at this point, as later calls skip the block.
  std::call_once(member_built_, [this] {
    // A path named with a trailing "/" keeps it in its member key, which
    // writes refuse: it never becomes a file of the name without the "/".
    member_ = std::make_unique<ZipMember>(archive_, named_as_folder_ ? append_slash(path_) : path_);
    if (explicit_media_) member_->set_media_type(*explicit_media_);
  });
  return *member_;
}

Result<uint64_t> ZipPath::pread(uint64_t offset, std::span<char> destination) const {
  if (reads_as_folder()) return uint64_t{0};
  return member().pread(offset, destination);
}

Result<iobase::ByteStreamPtr> ZipPath::pstream_bytes(uint64_t position, uint64_t batch_size) const {
  if (reads_as_folder()) return iobase::open_byte_stream(std::make_unique<NoBytes>(), batch_size);
  return member().pstream_bytes(position, batch_size);
}

uint64_t ZipPath::size() const { return reads_as_folder() ? 0 : member().size(); }

Result<uint64_t> ZipPath::pwrite(uint64_t offset, std::string_view bytes) {
  // Only the name counts here: a path named without "/" writes to its member even where a
  // directory of that name exists.
  if (named_as_folder_) return ZipFolder(archive_, path_).pwrite(offset, bytes);
  return member().pwrite(offset, bytes);
}

Status ZipPath::truncate(uint64_t length) {
  // Unlike pwrite, this also goes to the folder when a directory is stored under a plainly named
  // path.
  if (!named_as_folder_ && !has_directory()) return member().truncate(length);
  return ZipFolder(archive_, path_).truncate(length);
}

// A folder's whole write: its directory entry is added (and the archive
// written back), then any bytes are refused; nothing goes to a member.
Status ZipPath::write_bytes(std::string_view bytes) {
  if (!named_as_folder_) return member().write_bytes(bytes);
  ZipFolder folder(archive_, path_);
  // Truncating comes first so that the directory entry is there even for an empty write. A refusal
  // of the bytes returns before the flush.
  KS_TRY(folder.truncate(0));
  KS_TRY(folder.pwrite_all(0, bytes));
  return folder.flush();
}

Result<uint64_t> ZipPath::append_bytes(std::string_view bytes) {
  if (!named_as_folder_) return member().append_bytes(bytes);
  KS_TRY(ZipFolder(archive_, path_).pwrite_all(0, bytes));
  return uint64_t{0};
}

const media_type::MediaType& ZipPath::media_type() const {
  // Being a folder outranks an explicit media type, and is_atomic and is_tabular follow from this
  // answer.
  if (reads_as_folder()) return iobase::folder_media_type();
  return explicit_media_ ? *explicit_media_ : derived_media_;
}

Status ZipPath::flush() {
  // Tests the pointer rather than calling member(), which would build one just to flush it. With
  // no member there are no edits here, and only the archive is left to commit.
  if (member_) return member_->flush();
  return archive_->commit_archive();
}

Result<std::optional<iobase::IOBaseVariant>> ZipPath::parent() const {
  return ZipFolder(archive_, path_).parent();
}

Result<iobase::IOBaseVariant> ZipPath::joinpath(std::string_view name) const {
  return ZipFolder(archive_, path_).joinpath(name);
}

iobase::HandleIterPtr ZipPath::ls(bool recursive, bool include_private) const {
  // The folder handle is gone when this returns, so the iterator must hold what it needs itself.
  return ZipFolder(archive_, path_).ls(recursive, include_private);
}

Result<iobase::HandleIterPtr> ZipPath::glob(std::string_view pattern, bool include_private) const {
  return ZipFolder(archive_, path_).glob(pattern, include_private);
}

iobase::StorageKind ZipPath::kind() const {
  const std::string_view own = location_.path();
  // The tests on the name come first, so the archive is asked only when they do not settle the
  // answer.
  if (holds_glob(own) || own.ends_with('/') || named_as_folder_ || reads_as_folder()) {
    return iobase::StorageKind::Directory;
  }
  const Result<bool> stored = archive_->is_member(path_);
  // An archive that cannot be read is no proof of absence: the path answers
  // as a file, whose reads report the failure.
  if (!stored) return iobase::StorageKind::File;
  return *stored ? iobase::StorageKind::File : iobase::StorageKind::Unknown;
}

bool ZipPath::is_atomic() const {
  const media_type::MediaType& media = media_type();
  // Atomic means neither a folder nor tabular, so both this and is_tabular are false for a
  // directory.
  return !media.base().is(mime_type::KnownMime::Directory) && !media.base().is_tabular();
}

bool ZipPath::is_tabular() const { return media_type().base().is_tabular(); }

Status ZipPath::check_whole_read() const {
  if (reads_as_folder()) return ok();
  return member().check_whole_read();
}

Result<std::string> ZipPath::read_bytes() const {
  if (reads_as_folder()) return std::string();
  return member().read_bytes();
}

Result<std::string> ZipPath::read_range(uint64_t offset, uint64_t length) const {
  if (reads_as_folder()) return std::string();
  return member().read_range(offset, length);
}

Status ZipPath::clear() {
  // Tests for a directory alone, not reads_as_folder: where "a" and "a/b" are both stored, clear
  // and remove act on the folder although reads of "a" give the file.
  if (has_directory()) return ZipFolder(archive_, path_).clear();
  return member().clear();
}

Status ZipPath::remove(bool recursive) {
  if (has_directory()) return ZipFolder(archive_, path_).remove(recursive);
  return member().remove(recursive);
}

Result<uint64_t> ZipPath::move_into(IOBase&) { return zip_move_refusal(); }

iobase::IOBaseVariant zip_path_at(std::shared_ptr<ZipArchive> archive, std::string path, bool named_as_folder) {
  return iobase::IOBaseVariant(iobase::HandleKind::ZipPath,
                               std::make_unique<ZipPath>(std::move(archive), std::move(path), named_as_folder));
}

}  // namespace kestrum::zip
