/*
 * Serves a local name before it is known whether a file, a folder, a pattern or nothing stands
 * there. Operations on content go through `resolve`, which picks a LocalFile or LocalFolder, keeps
 * it in `resolved_` under `mutex_` and passes later calls to it; a read that finds nothing keeps
 * no handle, so the next call looks again. Byte writes try the name as a file first and look at
 * the disk only if it proves to be a directory. Listing, joining and the questions of kind and
 * media type work from the location without the resolved handle.
 */
#include "kestrum/local/local_path.h"

#include <cerrno>

#include <fmt/format.h>

#include "kestrum/error/local_errors.h"
#include "kestrum/error/rep.h"
#include "kestrum/error/try.h"
#include "kestrum/iobase/errors.h"
#include "kestrum/iobase/listings.h"
#include "kestrum/local/local_file.h"
#include "kestrum/local/local_folder.h"
#include "kestrum/local/names.h"
#include "kestrum/uri/file_name.h"
#include "kestrum/uri/path.h"
#include "kestrum/uri/url_path.h"

namespace kestrum::local {

namespace {

Error poisoned() { return poisoned_lock_error("the resolved handle lock was poisoned"); }

const media_type::MediaType& plain_file_media_type() {
  // Allocated once and not freed, so the reference handed out stays valid even while static
  // objects are destroyed at exit.
  static const auto* media = new media_type::MediaType(mime_type::KnownMime::File);
  return *media;
}

}  // namespace

LocalPath::LocalPath(uri::Url location) : location_(std::move(location)) {}
LocalPath::~LocalPath() = default;

// The path is worked out only to refuse a location that has none; the constructor does not check,
// so handles should be made here.
Result<std::unique_ptr<LocalPath>> LocalPath::make(uri::Url location) {
  KS_TRY(path_of_location(location));
  return std::make_unique<LocalPath>(std::move(location));
}

Result<std::unique_ptr<LocalPath>> local_path_from_text(std::string_view text) {
  KS_ASSIGN_OR_RETURN(uri::Url location, location_of_path(text));
  return LocalPath::make(std::move(location));
}

// A trailing "/" decides without the disk. Any other name is looked up on each call, so the answer
// can change as folders come and go.
bool LocalPath::names_folder() const {
  return location_.uri().path().ends_with('/') || uri::url_is_dir(location_);
}

// What exists wins over the wildcard: with a file named "a[1].csv" on disk, that location is the
// file, and it is a pattern only while neither a file nor a folder has the name.
bool LocalPath::names_pattern() const {
  return uri::url_is_glob(location_) && !location_.uri().path().ends_with('/') && !uri::url_is_dir(location_) &&
         !uri::url_is_file(location_);
}

bool LocalPath::directory_like() const { return names_folder() || names_pattern(); }

bool LocalPath::existing_file() const { return !directory_like() && uri::url_is_file(location_); }

// Makes a new handle each time, with the media type set by the caller but without the held state,
// which the code that fills `resolved_` adds.
Result<std::unique_ptr<LocalFile>> LocalPath::as_file() const {
  KS_ASSIGN_OR_RETURN(std::string path, path_of_location(location_));
  KS_ASSIGN_OR_RETURN(auto file, LocalFile::from_path(std::move(path)));
  if (explicit_media_type_) file->set_media_type(*explicit_media_type_);
  return file;
}

Result<std::unique_ptr<LocalFolder>> LocalPath::as_directory() const {
  KS_ASSIGN_OR_RETURN(uri::Url location, require_local_location(location_));
  return std::make_unique<LocalFolder>(std::move(location));
}

// Call with `mutex_` held, as it reads and replaces `resolved_`. Null means that nothing stands at
// the name, which only a read can get: with `for_writing` set, every branch gives a folder or a
// file.
Result<iobase::IOBase*> LocalPath::resolve(bool for_writing) const {
  if (resolved_ && !(for_writing && resolved_pattern_)) return resolved_.get();
  if (names_folder()) {
    KS_ASSIGN_OR_RETURN(resolved_, as_directory());
    resolved_pattern_ = false;
  } else if (!for_writing && names_pattern()) {
    KS_ASSIGN_OR_RETURN(resolved_, as_directory());
    resolved_pattern_ = true;
  } else if (for_writing || uri::url_is_file(location_)) {
    KS_ASSIGN_OR_RETURN(resolved_, as_file());
    resolved_pattern_ = false;
  } else {
    return static_cast<iobase::IOBase*>(nullptr);
  }
  // Writes may have been held before there was a handle to tell, so each new one is told here.
  if (held_) resolved_->hold_writes(true);
  return resolved_.get();
}

namespace {

// Both forms are needed: a failed system call carries EISDIR, while LocalFolder builds its refusal
// from the kind alone.
bool is_a_directory_error(const Error& error) {
  const auto* io = error_as<errors::Io>(error);
  return io != nullptr && (io->error.os_code() == EISDIR || io->error.kind() == IoKind::IsADirectory);
}

}  // namespace

// Runs `write` on the file or folder of the name, with `mutex_` held by the caller. `write` may
// run twice, so it must not use up what it captures.
template <class Write>
auto LocalPath::write_unresolved(Write&& write) const -> decltype(write(std::declval<iobase::IOBase&>())) {
  // With no handle yet, the name is taken for a file without asking the disk first. A trailing "/"
  // can only mean a folder and goes straight to `resolve`.
  if (!resolved_ && !location_.uri().path().ends_with('/')) {
    KS_ASSIGN_OR_RETURN(resolved_, as_file());
    resolved_pattern_ = false;
    if (held_) resolved_->hold_writes(true);
    auto written = write(*resolved_);
    // Other errors belong to the file, which stays resolved for the next call.
    if (written || !is_a_directory_error(written.error())) return written;
    resolved_.reset();
  }
  // After the reset this finds the directory and repeats the write on a LocalFolder, whose own
  // error then names it.
  KS_ASSIGN_OR_RETURN(iobase::IOBase * handle, resolve(true));
  if (handle == nullptr) return decltype(write(*handle))();
  return write(*handle);
}

// Expands without a block of its own, so `guard` and `handle` live in the calling method and the
// lock is held until the delegated call returns. Usable once per method.
#define KS_PATH_RESOLVE(handle, writing, nothing)     \
  auto guard = mutex_.lock();                         \
  if (guard.poisoned()) return poisoned();            \
  KS_ASSIGN_OR_RETURN(iobase::IOBase* handle, resolve(writing)); \
  if (handle == nullptr) return nothing

Result<uint64_t> LocalPath::pread(uint64_t offset, std::span<char> destination) const {
  KS_PATH_RESOLVE(handle, false, uint64_t{0});
  return handle->pread(offset, destination);
}

Result<uint64_t> LocalPath::pwrite(uint64_t offset, std::string_view bytes) {
  auto guard = mutex_.lock();
  if (guard.poisoned()) return poisoned();
  return write_unresolved([&](iobase::IOBase& handle) { return handle.pwrite(offset, bytes); });
}

Status LocalPath::reserve(uint64_t capacity) {
  KS_PATH_RESOLVE(handle, true, ok());
  return handle->reserve(capacity);
}

Status LocalPath::truncate(uint64_t length) {
  // A write names no pattern: only the name's own folder is truncated as one.
  if (names_folder()) {
    // Taken without the lock or the resolved handle. A name such as "/d/new/" comes here even if
    // nothing stands there, and a length of 0 then creates the folder.
    KS_ASSIGN_OR_RETURN(auto folder, as_directory());
    return folder->truncate(length);
  }
  KS_PATH_RESOLVE(handle, true, ok());
  return handle->truncate(length);
}

// Resolves as a write, as do `open` and `close`, so a handle that has only read a pattern changes
// here to the file of that name.
Status LocalPath::flush() {
  KS_PATH_RESOLVE(handle, true, ok());
  return handle->flush();
}

Status LocalPath::open() {
  KS_PATH_RESOLVE(handle, true, ok());
  return handle->open();
}

Status LocalPath::close() {
  KS_PATH_RESOLVE(handle, true, ok());
  return handle->close();
}

Result<std::optional<uint64_t>> LocalPath::append_at_end(std::string_view bytes) {
  // A name of a folder resolves to the folder, which takes no bytes.
  auto guard = mutex_.lock();
  if (guard.poisoned()) return poisoned();
  return write_unresolved([&](iobase::IOBase& handle) { return handle.append_at_end(bytes); });
}

#undef KS_PATH_RESOLVE

void LocalPath::hold_writes(bool held) noexcept {
  auto guard = mutex_.lock();
  // Kept even when nothing is resolved, for the handle that a later call makes.
  held_ = held;
  if (resolved_) resolved_->hold_writes(held);
}

bool LocalPath::holds_unpublished() const noexcept {
  auto guard = mutex_.lock();
  // A poisoned lock answers true, so the caller does not take the writes for published when that
  // cannot be known.
  return guard.poisoned() || (resolved_ && resolved_->holds_unpublished());
}

// Resolves as for a write, so asking may leave a LocalFile in `resolved_`; a failure answers
// false.
bool LocalPath::stages_replacements() const noexcept {
  if (names_folder()) return false;
  auto guard = mutex_.lock();
  if (guard.poisoned()) return false;
  Result<iobase::IOBase*> handle = resolve(true);
  return handle && *handle != nullptr && (*handle)->stages_replacements();
}

Status LocalPath::discard() {
  auto guard = mutex_.lock();
  if (guard.poisoned()) return poisoned();
  // Without a resolved handle nothing can have been staged.
  return resolved_ ? resolved_->discard() : ok();
}

// The operations that never fail answer their value for nothing there.
#define KS_PATH_READ(nothing, call)                          \
  auto guard = mutex_.lock();                                \
  if (guard.poisoned()) return nothing;                      \
  auto handle = resolve(false);                              \
  if (!handle || *handle == nullptr) return nothing;         \
  return (*handle)->call

// Zero stands for an absent name as well as for a failed lookup or a poisoned lock, so it does not
// prove that an empty file exists.
uint64_t LocalPath::size() const { KS_PATH_READ(0, size()); }
uint64_t LocalPath::capacity() const { KS_PATH_READ(0, capacity()); }
std::optional<int64_t> LocalPath::modified_ns() const { KS_PATH_READ(std::nullopt, modified_ns()); }
bool LocalPath::opened() const { KS_PATH_READ(false, opened()); }

#undef KS_PATH_READ

// A pattern's name says what a write of it holds, as a file's does; a
// pattern without an extension reads as the folder of its matches.
const media_type::MediaType& LocalPath::media_type() const {
  if (names_folder()) return iobase::folder_media_type();
  if (explicit_media_type_) return *explicit_media_type_;
  if (uri::path_extension(location_.uri().path())) {
    return guessed_media_type_.get_or_build([this] { return guess_local_media_type(location_); });
  }
  if (names_pattern()) return iobase::folder_media_type();
  return plain_file_media_type();
}

void LocalPath::set_media_type(media_type::MediaType media) {
  {
    auto guard = mutex_.lock();
    // The resolved handle gets a copy, so this has to come before the move below.
    if (!guard.poisoned() && resolved_) resolved_->set_media_type(media);
  }
  explicit_media_type_ = std::move(media);
}

// Gives another LocalPath, and nothing when the parent has no URL or no local path.
Result<std::optional<iobase::IOBaseVariant>> LocalPath::parent() const {
  auto parent = uri::uri_parent(location_.uri());
  if (!parent) return std::optional<iobase::IOBaseVariant>();
  auto url = parent->into_url();
  if (!url) return std::optional<iobase::IOBaseVariant>();
  auto path = make(std::move(*url));
  if (!path) return std::optional<iobase::IOBaseVariant>();
  return std::optional<iobase::IOBaseVariant>(iobase::IOBaseVariant(iobase::HandleKind::LocalPath, std::move(*path)));
}

Result<iobase::IOBaseVariant> LocalPath::joinpath(std::string_view name) const { return join_text(name, name); }

Result<iobase::IOBaseVariant> LocalPath::join_name(std::string_view name) const {
  return join_text(name, names_as_location_text(name));
}

// `asked` is the name as the caller wrote it, used in the error, while `text` is what gets joined.
// Only an existing file refuses children; an absent name can be joined, so paths can be built
// before their folders exist.
Result<iobase::IOBaseVariant> LocalPath::join_text(std::string_view asked, std::string_view text) const {
  if (existing_file()) {
    KS_ASSIGN_OR_RETURN(auto file, as_file());
    return iobase::error_not_a_container(asked, file->url()->to_string());
  }
  KS_ASSIGN_OR_RETURN(uri::Uri joined, uri::join_path(location_.uri(), text));
  KS_ASSIGN_OR_RETURN(uri::Url url, joined.into_url());
  KS_ASSIGN_OR_RETURN(auto child, make(std::move(url)));
  return iobase::IOBaseVariant(iobase::HandleKind::LocalPath, std::move(child));
}

iobase::HandleIterPtr LocalPath::ls(bool recursive, bool include_private) const {
  // A file, or a name with nothing there, lists as empty rather than failing.
  if (!directory_like()) return iobase::empty_listing();
  auto folder = as_directory();
  if (!folder) {
    // Hands out the stored error on the first pull and ends on the next, so a loop over the
    // listing stops.
    struct Failed final : iobase::HandleIter {
      std::optional<Error> error;
      std::optional<Result<iobase::IOBaseVariant>> next() override {
        if (!error) return std::nullopt;
        Result<iobase::IOBaseVariant> out(std::move(*error));
        error.reset();
        return out;
      }
    };
    auto failed = std::make_unique<Failed>();
    failed->error = std::move(folder.error());
    return failed;
  }
  return (*folder)->ls(recursive, include_private);
}

// A pattern counts as a directory even when nothing matches it.
iobase::StorageKind LocalPath::kind() const {
  if (directory_like()) return iobase::StorageKind::Directory;
  if (uri::url_is_file(location_)) return iobase::StorageKind::File;
  return iobase::StorageKind::Unknown;
}

Result<iobase::StorageKind> LocalPath::checked_kind() const {
  if (directory_like()) return iobase::StorageKind::Directory;
  KS_ASSIGN_OR_RETURN(std::string path, path_of_location(location_));
  KS_ASSIGN_OR_RETURN(bool file, regular_file_at(path));
  return file ? iobase::StorageKind::File : iobase::StorageKind::Unknown;
}

bool LocalPath::is_atomic() const {
  const auto& media = media_type();
  // Needed ahead of the next test: a folder's media type is not itself tabular, so a folder would
  // otherwise count as atomic.
  if (media.base().is_directory()) return false;
  return !media.base().is_tabular();
}

bool LocalPath::is_tabular() const {
  const auto& media = media_type();
  if (!media.base().is_directory()) return media.base().is_tabular();
  // For a folder or pattern the type says nothing about the rows, so its tree is searched, which
  // reads the disk on each call.
  return tree_holds_tabular(*this);
}

Status LocalPath::clear() {
  {
    auto guard = mutex_.lock();
    if (guard.poisoned()) return poisoned();
    // A resolved handle clears itself, so that writes it still holds are not left out of account.
    // The block ends the lock before the disk is looked at.
    if (resolved_) return resolved_->clear();
  }
  if (directory_like()) {
    KS_ASSIGN_OR_RETURN(auto folder, as_directory());
    return folder->clear();
  }
  if (uri::url_is_file(location_)) {
    KS_ASSIGN_OR_RETURN(auto file, as_file());
    return file->clear();
  }
  // Clearing an absent name succeeds and creates nothing.
  return ok();
}

Status LocalPath::remove(bool recursive) {
  // Both answers are taken before the resolved handle is dropped, and they choose the branch
  // below.
  const bool folder_like = directory_like();
  const bool file = !folder_like && uri::url_is_file(location_);
  {
    auto guard = mutex_.lock();
    // What the resolved file holds unpublished goes with it, unpublished.
    if (!guard.poisoned() && resolved_) (void)resolved_->discard();
    // A LocalFile publishes its stage when dropped, so a reset without the discard could put the
    // file back. Later calls then resolve the name afresh.
    if (!guard.poisoned()) resolved_.reset();
  }
  if (folder_like) {
    KS_ASSIGN_OR_RETURN(auto folder, as_directory());
    return folder->remove(recursive);
  }
  // A file that was only staged is not on disk, so the discard above was all there was to remove.
  if (!file) return ok();
  KS_ASSIGN_OR_RETURN(auto handle, as_file());
  return handle->remove(false);
}

}  // namespace kestrum::local
