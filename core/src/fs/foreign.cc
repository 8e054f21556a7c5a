/*
 * Puts file, folder and undecided-path handles on top of a FileSystem reached through a
 * BoundLocation, and asks that filesystem again for size, kind and time instead of remembering
 * them. FsPath hands byte work to a file form and tree work to a folder form, built when needed.
 * Threads that rewrite a file can first take a WriteTurn, whose slot is shared through one
 * process-wide registry. After expect_current() has recorded a version, the publishing operations
 * compare it before they write and record the new one afterwards.
 */
#include "kestrum/fs/foreign.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <new>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "kestrum/error/rep.h"
#include "kestrum/error/try.h"
#include "kestrum/iobase/copy.h"
#include "kestrum/iobase/derived.h"
#include "kestrum/iobase/listings.h"
#include "kestrum/iobase/owning_table.h"
#include "kestrum/iobase/pull.h"
#include "kestrum/iobase/stream.h"
#include "kestrum/parallel/blocking.h"

namespace kestrum::fs {

namespace {

using iobase::FileInfo;
using iobase::FileSystem;

Error io_error(IoKind kind, std::string message) {
  return Error::io(IoError::custom(kind, Text::from_lossy(message)));
}

// An error that is not an I/O error at all answers false, whatever kind is asked for.
bool io_kind_is(const Error& error, IoKind kind) noexcept {
  const auto* io = error_as<errors::Io>(error);
  return io != nullptr && io->error.kind() == kind;
}

Error unsupported(const BoundLocation& binding, Word operation) {
  return error_unsupported(operation, binding.filesystem()->type_name());
}

Result<FileInfo> file_info(const BoundLocation& binding) { return binding.filesystem()->get_file_info(binding.path()); }

// Reads through an input file from a position it was already moved to.
class FileSource final : public iobase::ByteSource {
 public:
  explicit FileSource(std::unique_ptr<iobase::InputFile> file) : file_(std::move(file)) {}
  Result<uint64_t> read(std::span<char> destination) override { return file_->read(destination); }

 private:
  std::unique_ptr<iobase::InputFile> file_;
};

using Opener = Result<std::unique_ptr<OutputStream>> (FileSystem::*)(std::string_view);

// Opens `path` (the binding's own, or a name beside it), creating the
// binding's missing parent folder once.
Result<std::unique_ptr<OutputStream>> open_with_parent_retry(const BoundLocation& binding, Opener open,
                                                             std::string_view path) {
  FileSystem& filesystem = *binding.filesystem();
  auto first = (filesystem.*open)(path);
  // Only a not-found failure leads to the folder being created; other errors go back unchanged, so
  // a refused access does not make folders.
  if (first || !is_not_found(first.error())) return first;
  KS_ASSIGN_OR_RETURN(std::optional<BoundLocation> parent, iobase::location_parent(binding));
  // Without a parent there is nothing to create, so the caller gets the first not-found error.
  if (!parent) return first;
  KS_TRY(filesystem.create_dir(parent->path(), true));
  // The second answer is final, whatever it is, so the retry cannot loop.
  return (filesystem.*open)(path);
}

Result<std::unique_ptr<OutputStream>> open_with_parent_retry(const BoundLocation& binding, Opener open) {
  return open_with_parent_retry(binding, open, binding.path());
}

// Closes an input file, keeping the first failure of the data path.
template <class T>
Result<T> close_after(iobase::InputFile& file, Result<T> answer) {
  // The file is closed whether or not the read worked. A read error wins over a close error, and a
  // close error replaces a good answer.
  Status closed = file.close();
  if (!answer) return answer;
  if (!closed) return std::move(closed).error();
  return answer;
}

// The last segment has a "." that is neither its first nor its last
// character (".profile.csv" names no extension: it is a hidden name).
bool has_extension(std::string_view path) {
  // A path ending in a slash has no last segment to judge.
  if (path.empty() || path.back() == '/') return false;
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The first dot decides. In "a.tar.gz" it is at 1, and 2 < 8 passes; in ".profile.csv" it is at
  // 0, so the later dot is not looked at; in "name." nothing follows it.
  const std::size_t dot = last.find('.');
  return dot != std::string_view::npos && dot != 0 && dot + 1 < last.size();
}

const MediaType& file_media_type() {
  // Built once, on first use, and kept for the life of the program, so callers may hold the
  // reference. If the text does not parse, the known File type stands in.
  static const MediaType kFile = [] {
    auto mime = mime_type::parse_mime_type("inode/file", "MIME type", 0);
    return MediaType(mime ? std::move(*mime) : mime_type::MimeType(mime_type::KnownMime::File));
  }();
  return kFile;
}

// A file that the filesystem says is a file and whose size it reports; a
// failure of the query is the caller's failure, never an empty file.
struct Stored {
  StorageKind kind;
  uint64_t size;
};
Result<Stored> stored_state(const BoundLocation& binding) {
  KS_ASSIGN_OR_RETURN(FileInfo info, file_info(binding));
  return Stored{info.kind, info.size.value_or(0)};
}

// The plain listing of a folder, entry by entry.
class FolderListing final : public iobase::HandleIter {
 public:
  FolderListing(iobase::ListingContext context, std::unique_ptr<iobase::FileInfoIter> entries)
      : context_(std::move(context)), entries_(std::move(entries)) {}
  // Pulls entries until one gives a handle. A failure is returned as an item of the listing, and
  // an exhausted source ends it with nullopt.
  std::optional<Result<IOBaseVariant>> next() override {
    while (auto entry = iobase::pull_next_owned(entries_)) {
      auto located = iobase::listing_entry_location(context_, std::move(*entry));
      if (!located) return Result<IOBaseVariant>(std::move(located).error());
      // An entry without a location is passed over without ending the listing.
      if (!*located) continue;
      auto& [location, kind] = **located;
      // The kind that came with the entry picks the handle, which saves a query per entry. A kind
      // that is neither directory nor file gets an FsPath, which looks the kind up when used.
      if (kind == StorageKind::Directory) return Result<IOBaseVariant>(fs_folder(std::move(location)));
      if (kind == StorageKind::File) return Result<IOBaseVariant>(fs_file(std::move(location)));
      return Result<IOBaseVariant>(fs_path(std::move(location)));
    }
    return std::nullopt;
  }

 private:
  iobase::ListingContext context_;
  std::unique_ptr<iobase::FileInfoIter> entries_;
};

HandleIterPtr list_folder(const BoundLocation& binding, bool recursive, bool include_private) {
  iobase::FileSelector selector{Text::copy_unchecked(binding.path()), recursive, true};
  auto entries = binding.filesystem()->select_file_info(selector);
  // The return type has no place for an error, so a failed selection becomes a listing that
  // carries it.
  if (!entries) return iobase::failed_listing(std::move(entries).error());
  // The context owns its copies of path and binding, since the listing is read after this call has
  // returned.
  iobase::ListingContext context{Text::copy_unchecked(binding.path()), binding, include_private};
  return std::make_unique<FolderListing>(std::move(context), std::move(*entries));
}

// The handle `make` builds on the parent location; none without a parent or
// when it cannot be built.
std::optional<IOBaseVariant> parent_as(const BoundLocation& binding, IOBaseVariant (*make)(BoundLocation)) {
  auto parent = iobase::location_parent(binding);
  // A failed lookup and a missing parent both end as nullopt here; the error itself is not passed
  // on.
  if (!parent || !*parent) return std::nullopt;
  return make(std::move(**parent));
}

}  // namespace

// ---- Turns of writers --------------------------------------------------------------

struct StoredVersion {
  // The default value stands for "nothing stored". Equality compares all three fields, so a file
  // that appears, vanishes, or changes its size or time counts as another version.
  StorageKind kind = StorageKind::Unknown;
  std::optional<uint64_t> size;
  std::optional<int64_t> modified_ns;
  friend bool operator==(const StoredVersion&, const StoredVersion&) = default;
};

struct WriteTurn::Slot {
  // Timed, so that a waiting writer can give up. It is not recursive, which is why owner and depth
  // handle a second take by the same thread.
  std::timed_mutex turn;
  // Set and read by the thread that holds the turn.
  std::atomic<std::thread::id> owner{};
  // Number of live WriteTurn objects of the owner; the mutex is released when it falls to 0.
  uint32_t depth = 0;
  // Empty until expect_current() is called; while it is empty, the checks around a publication do
  // nothing.
  std::optional<StoredVersion> expected;
  // Set when a check finds another version, so the caller can tell a lost race from other I/O
  // failures of kind Other.
  bool lost_race = false;
};

namespace {

using TurnKey = std::pair<const void*, std::string>;

struct TurnRegistry {
  // Guards the map only. It is held for short lookups, never while a writer waits for its turn.
  std::mutex mutex;
  // The slots of files whose turn some writer holds or waits for; a slot
  // no writer refers to any more is dropped at its last writer's end.
  std::map<TurnKey, std::weak_ptr<WriteTurn::Slot>> slots;
};

TurnRegistry& turn_registry() {
  // Allocated and never destroyed, so turns that end during program exit still find a live
  // registry.
  static TurnRegistry* registry = new TurnRegistry();
  return *registry;
}

// The path is normalized so that different spellings of one file meet in the same slot. Bindings
// share a slot when both type_id() and normalized path are equal.
Result<TurnKey> turn_key(const BoundLocation& binding) {
  KS_ASSIGN_OR_RETURN(std::string normal, binding.filesystem()->normalize_path(binding.path()));
  return TurnKey{binding.filesystem()->type_id(), std::move(normal)};
}

std::shared_ptr<WriteTurn::Slot> slot_of(const TurnKey& key) {
  TurnRegistry& registry = turn_registry();
  auto lock = parallel::lock_blocking(registry.mutex);
  // The index operator adds an empty cell for a new key. Locking gives null for such a cell and
  // for an expired one alike, so both cases get a fresh slot below.
  std::weak_ptr<WriteTurn::Slot>& cell = registry.slots[key];
  std::shared_ptr<WriteTurn::Slot> slot = cell.lock();
  if (!slot) {
    slot = std::make_shared<WriteTurn::Slot>();
    // Stored while the registry mutex is still held; otherwise two threads arriving together could
    // each make a slot for the same file and both write.
    cell = slot;
  }
  // Cells of ended turns are swept once they are many.
  if (registry.slots.size() > 64) {
    // Runs from the 65th cell on. The cell just filled survives the sweep because the local
    // pointer still owns its slot.
    for (auto it = registry.slots.begin(); it != registry.slots.end();) {
      it = it->second.expired() ? registry.slots.erase(it) : std::next(it);
    }
  }
  return slot;
}

// The slot of the turn this thread holds on the binding's file, if any.
std::shared_ptr<WriteTurn::Slot> held_slot(const BoundLocation& binding) {
  TurnRegistry& registry = turn_registry();
  {
    auto lock = parallel::lock_blocking(registry.mutex);
    // Spares the path normalization on every write while no turn is registered.
    if (registry.slots.empty()) return nullptr;
  }
  // Done between the two locks, so a slow filesystem call does not keep other writers out of the
  // registry.
  Result<TurnKey> key = turn_key(binding);
  if (!key) return nullptr;
  auto lock = parallel::lock_blocking(registry.mutex);
  const auto found = registry.slots.find(*key);
  if (found == registry.slots.end()) return nullptr;
  std::shared_ptr<WriteTurn::Slot> slot = found->second.lock();
  // A slot owned by another thread counts as none. Its depth, expected and lost_race belong to
  // that thread and must not be touched from here.
  if (!slot || slot->owner.load(std::memory_order_acquire) != std::this_thread::get_id()) return nullptr;
  return slot;
}

Result<StoredVersion> stored_version(const BoundLocation& binding) {
  Result<FileInfo> info = binding.filesystem()->get_file_info(binding.path());
  if (!info) {
    // Some filesystems report a missing file as an error, others as kind Unknown. Both become the
    // default version, so they compare equal.
    if (is_not_found(info.error())) return StoredVersion{};
    return std::move(info).error();
  }
  if (info->kind == StorageKind::Unknown) return StoredVersion{};
  return StoredVersion{info->kind, info->size, info->modified_ns};
}

std::string location_text(const BoundLocation& binding) {
  // Error texts use the masked form, so that secrets in a location do not end up in messages or
  // logs.
  return binding.masked_uri() ? std::string(binding.masked_uri()->view()) : iobase::mask_secrets(binding.path());
}

// Before a publication of the file inside a turn that recorded a version:
// the file must still be of that version.
Status check_before_publish(const BoundLocation& binding) {
  std::shared_ptr<WriteTurn::Slot> slot = held_slot(binding);
  // Outside a turn, or in one that recorded no version, a publication goes ahead unchecked.
  if (!slot || !slot->expected) return ok();
  KS_ASSIGN_OR_RETURN(StoredVersion now, stored_version(binding));
  // If 10 bytes were recorded and the file now has 12, the versions differ and the publication
  // stops before anything is opened for writing. A failed query returns above and leaves lost_race
  // as it was.
  if (now == *slot->expected) return ok();
  slot->lost_race = true;
  return io_error(IoKind::Other, fmt::format("expected {} to stand as it was read until the rewrite was published, got "
                                             "a version another writer published meanwhile; nothing was written",
                                             location_text(binding)));
}

// After a publication inside such a turn: what this writer published is
// the version its next publication replaces.
Status note_published(const BoundLocation& binding) {
  std::shared_ptr<WriteTurn::Slot> slot = held_slot(binding);
  if (!slot || !slot->expected) return ok();
  KS_ASSIGN_OR_RETURN(StoredVersion now, stored_version(binding));
  // Without this, a second write in the same turn would take this writer's own first write for a
  // foreign one and fail.
  slot->expected = now;
  return ok();
}

// Runs one publication of the file with the checks of a turn around it.
template <class Publish>
auto published_in_turn(const BoundLocation& binding, Publish&& publish) -> decltype(publish()) {
  KS_TRY(check_before_publish(binding));
  auto done = publish();
  // A failed publication leaves the recorded version alone, so a retry is still compared with what
  // was originally read.
  if (!done) return done;
  KS_TRY(note_published(binding));
  return done;
}

}  // namespace

Result<WriteTurn> WriteTurn::take(const BoundLocation& binding, std::chrono::milliseconds wait_limit) {
  KS_ASSIGN_OR_RETURN(TurnKey key, turn_key(binding));
  std::shared_ptr<Slot> slot = slot_of(key);
  const std::thread::id self = std::this_thread::get_id();
  // A thread's id gets into owner only through that thread's own store below, so a match means it
  // already holds the turn. Trying the mutex again would be undefined for a non-recursive mutex,
  // hence the count.
  if (slot->owner.load(std::memory_order_acquire) == self) {
    // A nested turn keeps the version the outer one recorded; it does not reset it.
    ++slot->depth;
    return WriteTurn(std::move(slot), binding);
  }
  // A free turn is taken at once; the blocking scope is entered only when there is something to
  // wait for.
  if (!slot->turn.try_lock()) {
    bool taken = false;
    {
      parallel::BlockingScope scope;
      taken = slot->turn.try_lock_for(wait_limit);
    }
    if (!taken) {
      // The limit is shown in seconds with its fraction: 1500 milliseconds print as 1.5.
      return io_error(IoKind::TimedOut,
                      fmt::format("cannot write {}: another writer of this process held its turn for more than {} "
                                  "seconds; nothing was written",
                                  location_text(binding), std::chrono::duration<double>(wait_limit).count()));
    }
  }
  // The slot may have served an earlier writer on the same file. Its lost_race outlives that turn
  // and would be reported for this one if it were not cleared.
  slot->depth = 1;
  slot->expected.reset();
  slot->lost_race = false;
  slot->owner.store(self, std::memory_order_release);
  return WriteTurn(std::move(slot), binding);
}

// The moved-from turn is left with a null slot, which its destructor skips, so the turn is given
// back once.
WriteTurn::WriteTurn(WriteTurn&& other) noexcept
    : slot_(std::move(other.slot_)), binding_(std::move(other.binding_)) {}

// Must run on the thread that took the turn: a mutex has to be unlocked by its owner, and depth is
// a plain counter.
WriteTurn::~WriteTurn() {
  if (!slot_) return;
  // With two nested turns the first to end brings depth from 2 to 1 and the file stays held.
  if (--slot_->depth > 0) return;
  slot_->expected.reset();
  // The owner is cleared before the unlock. Afterwards the next writer may already have stored its
  // id, and a late clear would wipe it.
  slot_->owner.store(std::thread::id(), std::memory_order_release);
  slot_->turn.unlock();
}

// Call this before reading the content to be rewritten: a change made between the two then shows
// up at publication. The version is kept in the slot, so nested turns of the thread share it. The
// turn must not have been moved from.
Status WriteTurn::expect_current() {
  KS_ASSIGN_OR_RETURN(StoredVersion now, stored_version(binding_));
  slot_->expected = now;
  slot_->lost_race = false;
  return ok();
}

bool WriteTurn::lost_race() const { return slot_ && slot_->lost_race; }

// ---- Shared operations -----------------------------------------------------------

bool is_not_found(const Error& error) noexcept {
  // Absence comes in two forms, the library's own Absent and an I/O NotFound; callers should use
  // this test instead of checking one of them.
  return error.kind() == ErrorKind::Absent || io_kind_is(error, IoKind::NotFound);
}

// Opens a stream of the content from `start`. A missing file is no failure: source stays null and
// an empty stream is returned.
Result<ByteStreamPtr> fs_byte_stream(const BoundLocation& binding, uint64_t start, uint64_t batch_size) {
  FileSystem& filesystem = *binding.filesystem();
  std::unique_ptr<iobase::ByteSource> source;
  // From the beginning a sequential stream is enough; any other start needs an input file that can
  // seek.
  if (start == 0) {
    auto stream = filesystem.open_input_stream(binding.path());
    if (stream) {
      source = iobase::input_stream_source(std::move(*stream));
    } else if (!is_not_found(stream.error())) {
      return std::move(stream).error();
    }
  } else {
    auto file = filesystem.open_input_file(binding.path());
    if (file) {
      // The seek takes a signed offset. A start above INT64_MAX is clamped to it, because the
      // plain cast would turn it negative.
      auto moved = (*file)->seek(iobase::SeekFrom::Start, static_cast<int64_t>(std::min<uint64_t>(start, INT64_MAX)));
      if (!moved) {
        (void)(*file)->close();
        // The seek error is the one worth reporting; the result of the close is dropped.
        return std::move(moved).error();
      }
      source = std::make_unique<FileSource>(std::move(*file));
    } else if (!is_not_found(file.error())) {
      return std::move(file).error();
    }
  }
  if (!source) source = iobase::empty_byte_source();
  return iobase::open_byte_stream(std::move(source), batch_size);
}

Result<std::unique_ptr<OutputStream>> fs_open_output(const BoundLocation& binding) {
  return open_with_parent_retry(binding, &FileSystem::open_output_stream);
}

Result<std::unique_ptr<OutputStream>> fs_open_append(const BoundLocation& binding) {
  return open_with_parent_retry(binding, &FileSystem::open_append_stream);
}

MediaType derived_media_type(const BoundLocation& binding) {
  // The type is judged by the path of the URL, not by binding.path(). A name without an extension
  // gets the plain file type.
  const std::string_view path = binding.url().uri().path();
  return has_extension(path) ? iobase::media_type_from_last_segment(path) : file_media_type();
}

// The filesystem is not asked here; that the location is a file is the caller's word.
IOBaseVariant fs_file(BoundLocation binding) {
  return IOBaseVariant(iobase::HandleKind::FsFile, std::make_unique<FsFile>(std::move(binding)));
}
IOBaseVariant fs_folder(BoundLocation binding) {
  return IOBaseVariant(iobase::HandleKind::FsFolder, std::make_unique<FsFolder>(std::move(binding)));
}
IOBaseVariant fs_path(BoundLocation binding) {
  return IOBaseVariant(iobase::HandleKind::FsPath, std::make_unique<FsPath>(std::move(binding)));
}

const MediaType& NamedMedia::get(const BoundLocation& binding) const {
  // A type that was set explicitly wins over the one derived from the name.
  if (set_) return *set_;
  // call_once lets several threads call this const method together. The type comes from the
  // binding of the first call; later calls return the same one.
  std::call_once(once_, [&] { derived_ = derived_media_type(binding); });
  return *derived_;
}

// ---- FsFile ------------------------------------------------------------------------

FsFile::FsFile(BoundLocation binding, std::optional<MediaType> media) : binding_(std::move(binding)) {
  if (media) media_.set(std::move(*media));
}

// Opens and closes the file on each call, and makes a single read_at, unlike read_range, which
// loops. A missing file reads as 0 bytes, just like the end of a file.
Result<uint64_t> FsFile::pread(uint64_t offset, std::span<char> destination) const {
  auto file = binding_.filesystem()->open_input_file(binding_.path());
  if (!file) {
    if (is_not_found(file.error())) return uint64_t{0};
    return std::move(file).error();
  }
  return close_after(**file, (*file)->read_at(offset, destination));
}

Result<ByteStreamPtr> FsFile::pstream_bytes(uint64_t position, uint64_t batch_size) const {
  return fs_byte_stream(binding_, position, batch_size);
}

Result<uint64_t> FsFile::pwrite(uint64_t offset, std::string_view bytes) {
  KS_ASSIGN_OR_RETURN(Stored stored, stored_state(binding_));
  // Comes before any stream is opened, since opening one for output may already change the file.
  KS_TRY(check_before_publish(binding_));
  std::unique_ptr<OutputStream> stream;
  // Writing at the start of an empty or missing file is a replacement, never
  // an append (which object-store filesystems refuse).
  if (offset == 0 && (stored.kind == StorageKind::Unknown || (stored.kind == StorageKind::File && stored.size == 0))) {
    KS_ASSIGN_OR_RETURN(stream, fs_open_output(binding_));
  } else if (offset == stored.size && stored.kind == StorageKind::File) {
    KS_ASSIGN_OR_RETURN(stream, fs_open_append(binding_));
  } else {
    return unsupported(binding_, "positional writes that are not a sequential append");
  }
  KS_TRY(iobase::write_all_then_close(std::move(stream), bytes));
  // Taken after the stream is closed, so that the recorded size and time include the bytes just
  // written.
  KS_TRY(note_published(binding_));
  return uint64_t{bytes.size()};
}

// A failed query answers 0, the same as an empty or missing file. Where the difference matters,
// checked_kind() passes the error on.
uint64_t FsFile::size() const {
  auto info = file_info(binding_);
  return info ? info->size.value_or(0) : 0;
}

std::optional<int64_t> FsFile::modified_ns() const {
  auto info = file_info(binding_);
  return info ? info->modified_ns : std::nullopt;
}

// Unknown means either that nothing is there or that the query failed; checked_kind() tells the
// two apart.
StorageKind FsFile::kind() const {
  auto info = file_info(binding_);
  return info ? info->kind : StorageKind::Unknown;
}

Result<StorageKind> FsFile::checked_kind() const {
  KS_ASSIGN_OR_RETURN(FileInfo info, file_info(binding_));
  return info.kind;
}

bool FsFile::is_empty() const { return size() == 0; }

// Nothing is set aside in advance. The call succeeds only when the file already has that many
// bytes.
Status FsFile::reserve(uint64_t capacity) {
  if (capacity <= size()) return ok();
  return unsupported(binding_, "reserve");
}

// With 10 bytes stored, truncate(10) does nothing, truncate(0) rewrites the file as empty and
// truncate(4) is refused. On a missing file truncate(0) returns early and creates nothing.
Status FsFile::truncate(uint64_t length) {
  const uint64_t current = size();
  if (length == current) return ok();
  if (length != 0) return unsupported(binding_, "non-zero truncation");
  return published_in_turn(binding_, [&]() -> Status {
    KS_ASSIGN_OR_RETURN(auto stream, fs_open_output(binding_));
    return iobase::write_all_then_close(std::move(stream), {});
  });
}

// Reads up to `length` bytes in one piece. A range that runs past the end gives a shorter string,
// and a missing file gives an empty one.
Result<std::string> FsFile::read_range(uint64_t offset, uint64_t length) const {
  if (length == 0) return std::string();
  auto file = binding_.filesystem()->open_input_file(binding_.path());
  if (!file) {
    if (is_not_found(file.error())) return std::string();
    return std::move(file).error();
  }
  std::string buffer;
  try {
    // Compared at full width before the cast below, which could otherwise cut the length where
    // size_t has 32 bits.
    if (length > buffer.max_size()) throw std::length_error("the capacity exceeds the maximum");
    buffer.resize(static_cast<std::size_t>(length));
  } catch (const std::exception& failure) {
    (void)(*file)->close();
    // A range too large for memory is answered as an error, not as an exception, and the file is
    // closed before that.
    return io_error(IoKind::Other, fmt::format("cannot allocate a {}-byte range read: {}", length, failure.what()));
  }
  // Wrapped in a lambda so that every return inside it still passes through close_after and the
  // file gets closed.
  Result<std::string> answer = [&]() -> Result<std::string> {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
      // Guards the sum below against wrapping round to the start of the file.
      if (offset > UINT64_MAX - filled) return io_error(IoKind::InvalidInput, "range read position exceeds u64::MAX");
      const std::size_t room = buffer.size() - filled;
      // A read may return less than asked. For offset 100 and length 10, a first read of 6 bytes
      // is followed by one at 106 for the remaining 4.
      KS_ASSIGN_OR_RETURN(uint64_t n, (*file)->read_at(offset + filled, std::span<char>(buffer.data() + filled, room)));
      if (n == 0) break;
      // Accepting such a count would push filled past the buffer, and the room of the next round
      // would underflow.
      if (n > room) return io_error(IoKind::InvalidData, "filesystem read beyond the supplied range buffer");
      filled += n;
    }
    // Drops the zero bytes that were allocated but not filled because the file ended early.
    buffer.resize(filled);
    return std::move(buffer);
  }();
  return close_after(**file, std::move(answer));
}

// Grows the string batch by batch and so does not depend on a reported size. A missing file gives
// an empty string; a failing batch discards what was read so far.
Result<std::string> FsFile::read_bytes() const {
  KS_ASSIGN_OR_RETURN(ByteStreamPtr stream, fs_byte_stream(binding_, 0, iobase::kStreamBatchSize));
  std::string out;
  while (auto batch = stream->next()) {
    if (!*batch) return std::move(*batch).error();
    try {
      out.append(**batch);
    } catch (const std::exception& failure) {
      return io_error(IoKind::Other, fmt::format("cannot grow whole-file read: {}", failure.what()));
    }
  }
  return out;
}

// Returns the offset at which the bytes landed, which has to be found out before they are written.
Result<uint64_t> FsFile::append_bytes(std::string_view bytes) {
  KS_TRY(check_before_publish(binding_));
  KS_ASSIGN_OR_RETURN(auto stream, fs_open_append(binding_));
  // If the position cannot be read, the call ends here with nothing written.
  auto position = stream->tell();
  if (!position) {
    (void)stream->close();
    return std::move(position).error();
  }
  uint64_t landed = *position;
  if (landed == 0) {
    // Some filesystems' append streams count from where they were opened, not
    // from the file's start: the bytes then land at the file's size.
    Result<FileInfo> info = file_info(binding_);
    if (!info) {
      (void)stream->close();
      return std::move(info).error();
    }
    // With 40 bytes in the file, a stream that counts from its opening says 0 and the answer
    // becomes 40; one that counts from the start says 40 and skips this query. A new file stays at
    // 0.
    if (info->kind == StorageKind::File && info->size) landed = *info->size;
  }
  KS_TRY(iobase::write_all_then_close(std::move(stream), bytes));
  KS_TRY(note_published(binding_));
  return landed;
}

Status FsFile::write_bytes(std::string_view bytes) { return replace_content(bytes); }

Status FsFile::replace_content(std::string_view bytes) {
  // The version check and the note enclose both ways of writing below, so the fallback needs no
  // check of its own.
  return published_in_turn(binding_, [&]() -> Status {
    // The new content is written whole beside the file, under a hidden
    // name, and moved over it: a write that fails part way (a full disk, a
    // dropped connection) leaves the old content as it was.
    FileSystem& filesystem = *binding_.filesystem();
    const std::string staged = iobase::transfer_file_name(binding_.path());
    // The staged name is opened, but a missing folder is created from the binding, whose parent is
    // the same.
    KS_ASSIGN_OR_RETURN(auto stream, open_with_parent_retry(binding_, &FileSystem::open_output_stream, staged));
    Status written = iobase::write_all_then_close(std::move(stream), bytes);
    if (!written) {
      (void)filesystem.delete_file(staged);
      // The write error is returned even if the clean-up of the staged file fails too.
      return written;
    }
    Status moved = filesystem.move(staged, binding_.path());
    if (moved) return ok();
    (void)filesystem.delete_file(staged);
    // A filesystem that moves nothing gets the bytes in place, as before.
    if (error_as<errors::Unsupported>(moved.error()) == nullptr) return moved;
    KS_ASSIGN_OR_RETURN(auto direct, fs_open_output(binding_));
    return iobase::write_all_then_close(std::move(direct), bytes);
  });
}

// A missing file stays missing and counts as cleared. The parent retry is not needed, since the
// file was just found to exist.
Status FsFile::clear() {
  KS_ASSIGN_OR_RETURN(FileInfo info, file_info(binding_));
  if (info.kind == StorageKind::Unknown) return ok();
  if (info.kind == StorageKind::Directory) {
    return io_error(IoKind::IsADirectory, binding_.masked_uri() ? std::string(binding_.masked_uri()->view())
                                                                : iobase::mask_secrets(binding_.path()));
  }
  KS_ASSIGN_OR_RETURN(auto stream, binding_.filesystem()->open_output_stream(binding_.path()));
  return iobase::write_all_then_close(std::move(stream), {});
}

// The flag has no meaning for a file and is ignored. A file that is already gone counts as
// removed, so the call can be repeated.
Status FsFile::remove(bool) {
  Status removed = binding_.filesystem()->delete_file(binding_.path());
  if (removed || is_not_found(removed.error())) return ok();
  return removed;
}

Result<std::optional<IOBaseVariant>> FsFile::parent() const { return parent_as(binding_, &fs_folder); }

// A file has no children, so the join fails whatever the name is.
Result<IOBaseVariant> FsFile::joinpath(std::string_view name) const {
  return io_error(IoKind::NotADirectory, fmt::format("expected a container to resolve {} against, got the file {}",
                                                     name, binding_.url().to_string()));
}

// ---- FsFolder ----------------------------------------------------------------------

Result<ByteStreamPtr> FsFolder::pstream_bytes(uint64_t, uint64_t batch_size) const {
  // A folder has no bytes of its own; reading it gives an empty stream and not an error.
  return iobase::open_byte_stream(iobase::empty_byte_source(), batch_size);
}

Result<uint64_t> FsFolder::pwrite(uint64_t, std::string_view bytes) {
  return io_error(IoKind::IsADirectory, fmt::format("expected a file to write {} bytes into, got the directory {}",
                                                    bytes.size(), binding_.url().to_string()));
}

Status FsFolder::truncate(uint64_t length) {
  if (length != 0) {
    return io_error(IoKind::IsADirectory, fmt::format("expected a truncation to 0 for the directory {}, got {}",
                                                      binding_.url().to_string(), length));
  }
  // Truncating to 0 makes sure that the folder exists; what it contains is not deleted here.
  return binding_.filesystem()->create_dir(binding_.path(), true);
}

const MediaType& FsFolder::media_type() const { return iobase::folder_media_type(); }

Result<std::optional<IOBaseVariant>> FsFolder::parent() const { return parent_as(binding_, &fs_folder); }

Result<IOBaseVariant> FsFolder::joinpath(std::string_view name) const {
  KS_ASSIGN_OR_RETURN(BoundLocation child, iobase::location_join(binding_, name));
  // The child may be a file, a folder or nothing yet, so it gets the undecided handle.
  return fs_path(std::move(child));
}

HandleIterPtr FsFolder::ls(bool recursive, bool include_private) const {
  // A folder made for a pattern ("data/*.csv") lists what the pattern
  // matches below the folder above its first wildcard segment.
  const std::string_view path = binding_.path();
  std::size_t start = 0;
  std::optional<std::size_t> wild;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start).find_first_of("*?[") != std::string_view::npos) {
      wild = start;
      break;
    }
    start = end + 1;
  }
  if (!wild) return list_folder(binding_, recursive, include_private);
  const std::string_view pattern = path.substr(*wild);
  std::size_t levels = 0;
  for (std::size_t i = 0; i < pattern.size();) {
    std::size_t end = pattern.find('/', i);
    if (end == std::string_view::npos) end = pattern.size();
    if (end > i) ++levels;
    i = end + 1;
  }
  BoundLocation base = binding_;
  for (std::size_t i = 0; i < levels; ++i) {
    auto up = iobase::location_parent(base);
    // If the parents run out or a lookup fails, the listing is empty.
    if (!up || !*up) return iobase::empty_listing();
    base = std::move(**up);
  }
  // The base no longer contains the pattern, which is now relative to it. How deep to look follows
  // from the pattern; `recursive` is not used on this way.
  auto matched = FsFolder(std::move(base)).glob(pattern, include_private);
  if (!matched) return iobase::failed_listing(std::move(matched).error());
  return std::move(*matched);
}

bool FsFolder::is_tabular() const {
  // A folder that belongs to a table is tabular without a look at its files; a failed lookup falls
  // through to the walk.
  if (Result<std::unique_ptr<iobase::OwnedTable>> owner = iobase::find_owning_table(*this); owner && *owner) return true;
  // Depth first through the tree: any tabular file makes the folder tabular.
  std::vector<HandleIterPtr> stack;
  // The stack holds one open listing per level, so folders are listed only when the walk reaches
  // them. Private entries are left out.
  stack.push_back(ls(false, false));
  while (!stack.empty()) {
    auto item = stack.back()->next();
    if (!item) {
      stack.pop_back();
      continue;
    }
    // The bool cannot carry an error, so a listing that fails ends the whole walk with false.
    if (!*item) return false;
    if (is_container_kind((*item)->kind())) {
      stack.push_back((*item)->ls(false, false));
    } else if ((*item)->media_type().base().is_tabular()) {
      return true;
    }
  }
  return false;
}

Status FsFolder::clear() {
  // An empty path is the filesystem's root. It is refused before any call, so a blank location
  // cannot wipe everything.
  if (binding_.path().empty()) return unsupported(binding_, "clear at filesystem root; use delete_root_dir_contents");
  return binding_.filesystem()->delete_dir_contents(binding_.path(), true);
}

Status FsFolder::remove(bool recursive) {
  if (binding_.path().empty()) {
    return unsupported(binding_, "remove at filesystem root; use delete_root_dir_contents");
  }
  FileSystem& filesystem = *binding_.filesystem();
  // Without `recursive` the plain delete_dir is called, and its refusal, if any, goes back to the
  // caller. A folder that is already gone counts as removed.
  Status removed = recursive ? filesystem.delete_dir_recursive(binding_.path()) : filesystem.delete_dir(binding_.path());
  if (removed || is_not_found(removed.error())) return ok();
  return removed;
}

// ---- FsPath ------------------------------------------------------------------------

Result<uint64_t> FsPath::pread(uint64_t offset, std::span<char> destination) const {
  // The file form is made for this one call, so no open file is kept between calls.
  return file_form().pread(offset, destination);
}
Result<ByteStreamPtr> FsPath::pstream_bytes(uint64_t position, uint64_t batch_size) const {
  return fs_byte_stream(binding_, position, batch_size);
}
Result<uint64_t> FsPath::pwrite(uint64_t offset, std::string_view bytes) {
  FsFile file = file_form();
  return file.pwrite(offset, bytes);
}
uint64_t FsPath::size() const { return file_form().size(); }
std::optional<int64_t> FsPath::modified_ns() const { return file_form().modified_ns(); }
StorageKind FsPath::kind() const { return file_form().kind(); }
Result<StorageKind> FsPath::checked_kind() const { return file_form().checked_kind(); }
bool FsPath::is_empty() const { return size() == 0; }

Status FsPath::reserve(uint64_t capacity) {
  if (capacity <= size()) return ok();
  return unsupported(binding_, "reserve");
}

Status FsPath::truncate(uint64_t length) {
  FsFile file = file_form();
  return file.truncate(length);
}

// The kind is looked up on each call, so the answer follows a path that becomes a folder. If the
// query fails, the name decides.
const MediaType& FsPath::media_type() const {
  auto info = file_info(binding_);
  if (info && is_container_kind(info->kind)) return iobase::folder_media_type();
  return media_.get(binding_);
}

bool FsPath::is_tabular() const {
  const MediaType& media = media_type();
  // Compares addresses: the shared folder type doubles as the sign for "this is a folder", which
  // spares a second query. It relies on folder_media_type() returning the same object each time.
  if (&media == &iobase::folder_media_type()) return folder_form().is_tabular();
  return media.base().is_tabular();
}

bool FsPath::is_atomic() const {
  const MediaType& media = media_type();
  // Atomic means neither a folder nor tabular content; both parts rest on the single lookup above.
  return &media != &iobase::folder_media_type() && !media.base().is_tabular();
}

// The parent is again an undecided path, whereas FsFile and FsFolder give a folder.
Result<std::optional<IOBaseVariant>> FsPath::parent() const { return parent_as(binding_, &fs_path); }

Result<IOBaseVariant> FsPath::joinpath(std::string_view name) const {
  KS_ASSIGN_OR_RETURN(BoundLocation child, iobase::location_join(binding_, name));
  return fs_path(std::move(child));
}

HandleIterPtr FsPath::ls(bool recursive, bool include_private) const {
  // Lists the path as it stands; wildcards are expanded only by FsFolder::ls.
  return list_folder(binding_, recursive, include_private);
}

Result<std::string> FsPath::read_bytes() const { return file_form().read_bytes(); }
Result<std::string> FsPath::read_range(uint64_t offset, uint64_t length) const {
  return file_form().read_range(offset, length);
}
Result<uint64_t> FsPath::append_bytes(std::string_view bytes) {
  FsFile file = file_form();
  return file.append_bytes(bytes);
}
Status FsPath::write_bytes(std::string_view bytes) { return replace_content(bytes); }
Status FsPath::replace_content(std::string_view bytes) {
  FsFile file = file_form();
  return file.replace_content(bytes);
}

Status FsPath::clear() {
  // A file is emptied, never handed to the folder clearing: some filesystems
  // (fsspec's through pyarrow's handler) list a file as its own content and
  // delete it there instead of answering that it is no directory.
  if (Result<FileInfo> info = file_info(binding_); info && info->kind == StorageKind::File) {
    FsFile file = file_form();
    return file.clear();
  }
  // Reached for folders, for missing paths and when the query failed. Only an answer of
  // NotADirectory leads on to the file clearing; other errors are returned.
  Status cleared = binding_.filesystem()->delete_dir_contents(binding_.path(), true);
  if (cleared) return ok();
  if (!io_kind_is(cleared.error(), IoKind::NotADirectory)) return cleared;
  FsFile file = file_form();
  return file.clear();
}

Status FsPath::remove(bool recursive) {
  // Tries the deletion as a file first and lets the kind of failure choose the next step, so a
  // plain file costs one call.
  Status removed = binding_.filesystem()->delete_file(binding_.path());
  if (removed) return ok();
  if (io_kind_is(removed.error(), IoKind::IsADirectory)) {
    FsFolder folder = folder_form();
    // The folder's own rules apply from here: the refusal at the root and the meaning of
    // `recursive`.
    return folder.remove(recursive);
  }
  if (!is_not_found(removed.error())) return removed;
  // Some filesystems know a folder only through the files beneath it: their
  // file deletion answers not-found there while their info call answers a
  // directory. Ask what is there before calling the location gone.
  Result<FileInfo> info = file_info(binding_);
  // Not-found from both calls settles that nothing is there, which counts as removed; other query
  // errors are passed on.
  if (!info) return is_not_found(info.error()) ? ok() : std::move(info).error();
  if (is_container_kind(info->kind)) {
    FsFolder folder = folder_form();
    return folder.remove(recursive);
  }
  if (info->kind == StorageKind::Unknown) return ok();  // nothing there
  return removed;                                       // still there: the deletion did not happen
}

}  // namespace kestrum::fs
