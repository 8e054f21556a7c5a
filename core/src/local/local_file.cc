/*
 * Serves reads and writes of one local file through a handle whose state, file_, is guarded by
 * mutex_. Writes go straight to the file when nothing is staged and held_ is off; otherwise they
 * gather in a stage that becomes visible when published. flush, close, the destructor and an
 * append that is not held publish it, and each first asks turn_to_publish for the writers' turn
 * and only then locks mutex_. discard, clear and remove drop the stage instead. A poisoned mutex
 * makes operations that return a Status or Result fail, while plain queries fall back to a
 * default.
 */
#include "kestrum/local/local_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "kestrum/error/local_errors.h"
#include "kestrum/error/rep.h"
#include "kestrum/error/try.h"
#include "kestrum/iobase/derived.h"
#include "kestrum/iobase/record_frame.h"
#include "kestrum/local/local_folder.h"
#include "kestrum/local/local_path.h"
#include "kestrum/local/names.h"
#include "kestrum/log/log.h"

namespace kestrum::local {

namespace {

Error poisoned() { return poisoned_lock_error("the memory-mapped file lock was poisoned by a panicking writer"); }

// A failure of the operating system while changing the file, told with the
// file it was changing ("cannot write /data/a.bin: File too large (os error
// 27)"); the kind stays, so the caller's exception class does too.
Error naming_the_file(Error error, std::string_view operation, const std::string& path) {
  const auto* io = error_as<errors::Io>(error);
  // Errors that are not I/O, or that carry no system code, pass through unchanged.
  if (io == nullptr || io->error.os_code() == 0) return error;
  return Error::io(IoError::custom(io->error.kind(),
                                   Text::from_lossy(fmt::format("cannot {} {}: {}", operation, path, io->error.message()))));
}

Status naming_the_file(Status status, std::string_view operation, const std::string& path) {
  if (status) return status;
  return naming_the_file(std::move(status).error(), operation, path);
}

}  // namespace

// An extension that gives no type falls back to the general File type, so callers get an answer
// for any name.
media_type::MediaType guess_local_media_type(const uri::Url& location) {
  auto guessed = iobase::media_type_from_path_extension(location.uri().path());
  return guessed ? std::move(*guessed) : media_type::MediaType(mime_type::KnownMime::File);
}

Result<std::unique_ptr<LocalFile>> LocalFile::from_path(std::string path) {
  // Must come before the path is moved into the handle on the next line.
  KS_ASSIGN_OR_RETURN(uri::Url location, location_of_path(path));
  return std::make_unique<LocalFile>(std::move(path), std::move(location));
}

// Returns no turn when there is nothing to publish, so a clean handle never waits for other
// writers. The state may change once the guard is gone, which is why callers look at file_ again
// under their own lock.
Result<std::optional<WritersTurn>> LocalFile::turn_to_publish() const {
  {
    auto guard = mutex_.lock();
    if (guard.poisoned() || !file_.dirty || file_.staged.empty()) return std::optional<WritersTurn>();
  }
  // Taken before the handle's own lock: the wait may be long, and another
  // writer holding the turn never needs this handle.
  KS_ASSIGN_OR_RETURN(WritersTurn turn, WritersTurn::for_publication(path_));
  return std::optional<WritersTurn>(std::move(turn));
}

LocalFile::~LocalFile() {
  // Without the turn the stage is published all the same: dropping it would
  // lose what the handle was told it holds.
  Result<std::optional<WritersTurn>> turn = turn_to_publish();
  // A destructor has no way to return an error, so failures here and below are only logged.
  if (!turn) {
    KS_LOG(log::Level::Warn, kLocalFileLogTarget, "publishing the appends to {} outside its writers' turn: {}", path_,
           turn.error().message());
  }
  // Declared after the turn and so destroyed before it: the turn lasts until the publish is over
  // and the handle is unlocked. flush and close rely on the same order.
  auto guard = mutex_.lock();
  if (guard.poisoned() || file_.state == MappedFile::State::Closed) return;
  if (auto published = publish_mapped_file(file_); !published) {
    KS_LOG(log::Level::Error, kLocalFileLogTarget, "could not publish {} when its handle was dropped: {}", path_,
           published.error().message());
  }
}

Result<uint64_t> LocalFile::pread(uint64_t offset, std::span<char> out) const {
  auto guard = mutex_.lock();
  if (guard.poisoned()) return poisoned();
  KS_TRY(naming_the_file(refresh_clean_file(file_), "read", path_));
  KS_ASSIGN_OR_RETURN(bool present, open_mapped_file(file_, path_, false));
  // A file that does not exist reads as empty rather than failing, like a read at or past the end.
  if (!present || offset >= static_cast<uint64_t>(file_.logical_size) || out.empty()) return uint64_t{0};
  if (file_.state != MappedFile::State::Mapped) KS_TRY(map_for_reading(file_));
  return copy_from_map(file_, offset, reinterpret_cast<uint8_t*>(out.data()), out.size());
}

// A null buffer means that the file does not exist; callers must tell it apart from an error.
Result<std::shared_ptr<arrow::Buffer>> LocalFile::mapped_snapshot() const {
  auto guard = mutex_.lock();
  if (guard.poisoned()) return poisoned();
  KS_TRY(naming_the_file(refresh_clean_file(file_), "read", path_));
  KS_ASSIGN_OR_RETURN(bool present, open_mapped_file(file_, path_, false));
  if (!present) return std::shared_ptr<arrow::Buffer>();
  Result<std::shared_ptr<arrow::Buffer>> mapped = map_snapshot(file_);
  if (!mapped) return naming_the_file(std::move(mapped.error()), "map", path_);
  return mapped;
}

namespace {

// Null means that no mapping is on offer: the handle is of another kind, or the path looks like a
// directory. For a LocalPath the file handle made here dies on return, so the buffer has to
// outlive it.
Result<std::shared_ptr<arrow::Buffer>> mapped_local_bytes(const iobase::IOBase& handle) {
  if (const auto* file = dynamic_cast<const LocalFile*>(&handle)) return file->mapped_snapshot();
  if (const auto* path = dynamic_cast<const LocalPath*>(&handle)) {
    if (path->directory_like()) return std::shared_ptr<arrow::Buffer>();
    KS_ASSIGN_OR_RETURN(std::unique_ptr<LocalFile> file, path->as_file());
    return file->mapped_snapshot();
  }
  return std::shared_ptr<arrow::Buffer>();
}

}  // namespace

void install_mapped_local_files() noexcept { iobase::install_mapped_bytes(&mapped_local_bytes); }

Result<uint64_t> LocalFile::pwrite(uint64_t offset, std::string_view bytes) {
  auto guard = mutex_.lock();
  if (guard.poisoned()) return poisoned();
  uint64_t end;
  // Refuses a range whose end wraps past 64 bits, such as 2 bytes at offset 2^64 - 1, before
  // anything is opened or staged.
  if (__builtin_add_overflow(offset, static_cast<uint64_t>(bytes.size()), &end)) {
    return unaddressable_size_error(std::numeric_limits<uint64_t>::max());
  }
  // Read before stage_mapped_file runs, since that call can fill file_.staged and this would no
  // longer tell whether the present write began the stage.
  const bool staging = file_.staged.empty() && !file_.in_place;
  if (staging && !held_) {
    // Nothing staged: the bytes go where the file stands.
    KS_TRY(naming_the_file(open_for_writing(file_, path_), "write", path_));
    KS_TRY(naming_the_file(
        write_in_place(file_, offset, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), "write", path_));
    return static_cast<uint64_t>(bytes.size());
  }
  KS_TRY(naming_the_file(stage_mapped_file(file_, path_, std::numeric_limits<uint64_t>::max()), "write", path_));
  // A stage this write began at the end holds appends while every later
  // write lands at its end too.
  const bool at_end = offset == static_cast<uint64_t>(file_.logical_size);
  // appends_only decides whether publishing may add to the file's end instead of replacing it.
  // With a logical size of 100, writing 20 bytes at 100 and then more at 120 keeps it true; a
  // write at 50 clears it, and later writes at the end do not set it again.
  if (staging) {
    file_.appends_only = at_end && !file_.staged.empty();
  } else if (!at_end) {
    file_.appends_only = false;
  }
  KS_TRY(naming_the_file(write_at(file_, offset, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), "write",
                         path_));
  return static_cast<uint64_t>(bytes.size());
}

// Answers with the offset where the bytes begin. While held_ is on, that is the offset in the
// stage, as the bytes are not in the file yet.
Result<std::optional<uint64_t>> LocalFile::append_at_end(std::string_view bytes) {
  // size() locks mutex_ itself, so it is called before the guard below is taken.
  if (bytes.empty()) return std::optional<uint64_t>(size());
  std::optional<WritersTurn> turn;
  // A held append publishes nothing, so it needs no turn.
  if (!held_) {
    KS_ASSIGN_OR_RETURN(turn, turn_to_publish());
  }
  auto guard = mutex_.lock();
  if (guard.poisoned()) return poisoned();
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  if (file_.staged.empty() && !held_) {
    // One atomic append to the file itself, wherever its end is by then.
    KS_TRY(naming_the_file(open_for_writing(file_, path_), "write", path_));
    Result<uint64_t> landed = append_in_place(file_, data, bytes.size());
    if (!landed) return naming_the_file(std::move(landed).error(), "append to", path_);
    return std::optional<uint64_t>(*landed);
  }
  // Into the stage, at its end as read under this lock: a stage this append
  // begins holds nothing but appends and is published by appending.
  const bool begins = file_.staged.empty() && !file_.in_place;
  KS_TRY(naming_the_file(stage_mapped_file(file_, path_, std::numeric_limits<uint64_t>::max()), "write", path_));
  if (begins) file_.appends_only = !file_.staged.empty();
  const uint64_t offset = static_cast<uint64_t>(file_.logical_size);
  KS_TRY(naming_the_file(write_at(file_, offset, data, bytes.size()), "write", path_));
  if (held_) return std::optional<uint64_t>(offset);
  // Not held: published before the append answers.
  const bool by_appending = file_.appends_only && !file_.staged.empty();
  const uint64_t from = file_.appended_from;
  KS_TRY(naming_the_file(publish_mapped_file(file_), "publish", path_));
  // If the stage began at 100, this append sits at 130 and the stage landed at 500 because the
  // file had grown, the answer is 500 + (130 - 100) = 530. A stage not published by appending
  // keeps its own offsets.
  return std::optional<uint64_t>(by_appending ? file_.landed_at + (offset - from) : offset);
}

// Turning this off publishes nothing by itself: bytes already staged wait for the next flush,
// close, append or destruction, and a pwrite meanwhile still joins the stage.
void LocalFile::hold_writes(bool held) noexcept { held_.store(held); }

// Only a stage is unseen by other handles: a write in place lands in the
// file that they read too.
bool LocalFile::holds_unpublished() const noexcept {
  auto guard = mutex_.lock();
  // A poisoned handle answers true, since its state can no longer show that nothing is pending.
  return guard.poisoned() || !file_.staged.empty();
}

bool LocalFile::stages_replacements() const noexcept {
  {
    auto guard = mutex_.lock();
    if (guard.poisoned() || file_.in_place) return false;
  }
  return replaced_through_stage(path_);
}

uint64_t LocalFile::size() const {
  {
    auto guard = mutex_.lock();
    // What this handle holds unpublished is its size; with nothing pending,
    // the length now of the file it reads (another handle may have grown or
    // cut it in place; one that replaced it at the path left this handle
    // reading the file it opened, so that file's length is what its reads
    // reach).
    if (!guard.poisoned() && file_.state != MappedFile::State::Closed) {
      // With 100 bytes on disk and 20 more staged at the end, this gives 120, matching what reads
      // through this handle cover.
      if (file_.dirty) return static_cast<uint64_t>(file_.logical_size);
      struct stat held;
      if (::fstat(file_.descriptor, &held) == 0) return static_cast<uint64_t>(held.st_size);
    }
  }
  // Reached when the handle is closed or poisoned, or when fstat failed: the length of whatever is
  // at the path now, and 0 if it cannot be examined.
  struct stat status;
  if (::stat(path_.c_str(), &status) != 0) return 0;
  return static_cast<uint64_t>(status.st_size);
}

uint64_t LocalFile::capacity() const {
  auto guard = mutex_.lock();
  if (guard.poisoned() || file_.state == MappedFile::State::Closed) return 0;
  return file_.capacity();
}

Status LocalFile::reserve(uint64_t capacity) {
  auto guard = mutex_.lock();
  if (guard.poisoned()) return poisoned();
  // The same choice as in pwrite: space is reserved in the file itself only when a write would go
  // there too, otherwise in the stage.
  if (file_.staged.empty() && !file_.in_place && !held_) {
    KS_TRY(naming_the_file(open_for_writing(file_, path_), "write", path_));
    return naming_the_file(reserve_mapped_file(file_, capacity), "reserve space for", path_);
  }
  KS_TRY(naming_the_file(stage_mapped_file(file_, path_, std::numeric_limits<uint64_t>::max()), "write", path_));
  return naming_the_file(reserve_mapped_file(file_, capacity), "reserve space for", path_);
}

Status LocalFile::truncate(uint64_t size) {
  auto guard = mutex_.lock();
  if (guard.poisoned()) return poisoned();
  KS_TRY(naming_the_file(stage_mapped_file(file_, path_, size), "write", path_));
  // A changed length cannot be published by adding bytes at the end, so the flag is cleared even
  // when the new size is larger.
  file_.appends_only = false;
  return naming_the_file(set_length(file_, size), "truncate", path_);
}

std::optional<int64_t> LocalFile::modified_ns() const { return modified_at(path_); }

// A type set explicitly wins over the guess from the location's extension.
const media_type::MediaType& LocalFile::media_type() const {
  if (explicit_media_type_) return *explicit_media_type_;
  return guessed_media_type_.get_or_build([this] { return guess_local_media_type(location_); });
}


bool LocalFile::is_tabular() const { return media_type().base().is_tabular(); }

iobase::StorageKind LocalFile::kind() const {
  struct stat status;
  // Any stat failure, a denied folder included, reads as Unknown here; checked_kind can return the
  // failure instead.
  return ::stat(path_.c_str(), &status) == 0 ? iobase::StorageKind::File : iobase::StorageKind::Unknown;
}

Result<iobase::StorageKind> LocalFile::checked_kind() const {
  KS_ASSIGN_OR_RETURN(bool stands, entry_at(path_));
  return stands ? iobase::StorageKind::File : iobase::StorageKind::Unknown;
}

Status LocalFile::flush() {
  KS_ASSIGN_OR_RETURN(std::optional<WritersTurn> turn, turn_to_publish());
  auto guard = mutex_.lock();
  if (guard.poisoned()) return poisoned();
  if (file_.state == MappedFile::State::Closed) return ok();
  // Publishing comes before the sync, so the sync covers the bytes that were still staged.
  KS_TRY(naming_the_file(publish_mapped_file(file_), "publish", path_));
  return naming_the_file(sync_in_place(file_), "sync", path_);
}

Status LocalFile::open() {
  auto guard = mutex_.lock();
  if (guard.poisoned()) return poisoned();
  // The answer about whether the file exists is dropped, so opening a missing file is no error;
  // opened() tells whether the handle holds one.
  KS_TRY(open_mapped_file(file_, path_, false));
  return ok();
}

bool LocalFile::opened() const {
  auto guard = mutex_.lock();
  return !guard.poisoned() && file_.state != MappedFile::State::Closed;
}

Status LocalFile::close() {
  KS_ASSIGN_OR_RETURN(std::optional<WritersTurn> turn, turn_to_publish());
  auto guard = mutex_.lock();
  if (guard.poisoned()) return poisoned();
  if (file_.state == MappedFile::State::Closed) return ok();
  KS_TRY(naming_the_file(publish_mapped_file(file_), "publish", path_));
  KS_TRY(naming_the_file(sync_in_place(file_), "sync", path_));
  // Reached only after the publish and the sync succeeded; a failure of either returns first,
  // without dropping the handle's state.
  drop_mapped_file(file_);
  return ok();
}

Result<std::optional<iobase::IOBaseVariant>> LocalFile::parent() const {
  std::string parent = std::filesystem::path(path_).parent_path().string();
  // A bare name such as "a.bin" has no parent in its text, so none is given; "/data/a.bin" gives
  // "/data". A parent that cannot be turned into a location also counts as none.
  if (parent.empty()) return std::optional<iobase::IOBaseVariant>();
  auto location = location_of_path(parent);
  if (!location) return std::optional<iobase::IOBaseVariant>();
  return std::optional<iobase::IOBaseVariant>(
      iobase::IOBaseVariant(iobase::HandleKind::LocalFolder, std::make_unique<LocalFolder>(std::move(*location))));
}

// Drops staged bytes without publishing them, so no turn is asked for. This is the way to abandon
// a write, as destroying the handle would publish it.
Status LocalFile::discard() {
  auto guard = mutex_.lock();
  if (guard.poisoned()) return poisoned();
  drop_mapped_file(file_);
  return ok();
}

Status LocalFile::clear() {
  // A stage left in place would be published later and bring the old content back into the emptied
  // file.
  KS_TRY(discard());
  return empty_local_file(path_);
}

Status LocalFile::remove(bool) {
  // Without this the destructor could publish the stage and make the file again after its removal.
  KS_TRY(discard());
  // A file already gone counts as removed, so a second call succeeds.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return Error::io(IoError::from_os(errno));
  return ok();
}

}  // namespace kestrum::local
