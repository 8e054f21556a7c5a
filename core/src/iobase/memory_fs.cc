/*
 * Keeps files and directories in two ordered containers, so a prefix scan finds what lies below a
 * path. Calls that touch them take the state's mutex, classify the path through entry_info, then
 * read or change the containers. Readers share a file's bytes and need no lock afterwards, while
 * output streams lock and look up their path again at each write, copying the bytes first when
 * they are shared. A recursive listing holds the state and locks it for one directory at a time.
 */
#include "kestrum/iobase/memory_fs.h"

#include <time.h>

#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "kestrum/error/local_errors.h"
#include "kestrum/error/mask.h"
#include "kestrum/error/try.h"

namespace kestrum::iobase {

struct MemoryEntry {
  std::optional<int64_t> modified;
  std::shared_ptr<std::vector<uint8_t>> content;
};

// The mutex guards both containers; the helpers that take a MemoryState expect it to be held,
// except locked_children, which takes it itself. A path is in files or in directories, not in
// both.
struct MemoryState {
  parallel::PoisonMutex mutex;
  std::map<std::string, MemoryEntry, std::less<>> files;
  std::set<std::string, std::less<>> directories;
};

namespace {

constexpr std::string_view kPoisoned = "the memory filesystem lock was poisoned";

Error io_at(IoKind kind, std::string_view format_text, std::string_view path) {
  return Error::io(IoError::custom(
      kind, Text::from_lossy(fmt::format(fmt::runtime(format_text), mask_location_text(path)))));
}
Error not_a_directory(std::string_view path) {
  return io_at(IoKind::NotADirectory, "expected a directory at {}, got a file", path);
}
Error is_a_directory(std::string_view path) {
  return io_at(IoKind::IsADirectory, "expected a file at {}, got a directory", path);
}
Error unsupported(Word operation) { return error_unsupported(operation, "memory"); }

// The added slash keeps siblings out: for "a" the search starts at "a/", so "ab" does not count.
// Keys are sorted, so if any key has the prefix, the first one found does.
bool has_below(const MemoryState& state, std::string_view path) {
  std::string prefix = std::string(path) + "/";
  auto file = state.files.lower_bound(prefix);
  if (file != state.files.end() && file->first.starts_with(prefix)) return true;
  auto directory = state.directories.lower_bound(prefix);
  return directory != state.directories.end() && directory->starts_with(prefix);
}

// A path that does not exist gives the kind Unknown, and callers decide whether that is an error.
// The root is tested first because it is a directory even when nothing is stored.
FileInfo entry_info(const MemoryState& state, std::string_view path) {
  FileInfo info{Text::from_lossy(path), StorageKind::Unknown, std::nullopt, std::nullopt};
  if (path.empty()) {
    info.kind = StorageKind::Directory;
  } else if (auto file = state.files.find(path); file != state.files.end()) {
    info.kind = StorageKind::File;
    info.size = file->second.content->size();
    info.modified_ns = file->second.modified;
  } else if (state.directories.contains(path) || has_below(state, path)) {
    info.kind = StorageKind::Directory;
  }
  return info;
}

// Looks only at the nearest parent: "a/b/c" asks for "a/b", which may be an implied directory. "c"
// and "/c" have no parent to look up and pass.
Status check_parent(const MemoryState& state, std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return ok();
  std::string_view parent = path.substr(0, slash);
  switch (entry_info(state, parent).kind) {
    case StorageKind::Directory: return ok();
    case StorageKind::File: return not_a_directory(parent);
    default: break;
  }
  return error_expected_at("parent directory", parent);
}

// The entries one level below `directory`, in ascending byte order.
std::vector<FileInfo> list_children(const MemoryState& state, std::string_view directory) {
  std::string prefix = directory.empty() ? std::string() : std::string(directory) + "/";
  std::map<std::string, FileInfo, std::less<>> children;
  auto collect = [&](const std::string& key) {
    // With directory "a", the key "a/b/c" leaves "b/c" and gives the child "a/b". A key such as
    // "a//b" has an empty segment there and gives none.
    std::string_view rest = std::string_view(key).substr(prefix.size());
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.empty()) return;
    std::string child = prefix + std::string(segment);
    // Many keys can share one child, so it is described once. The map also settles the order: key
    // "a/b.txt" sorts before "a/b/c", but child "a/b" must precede "a/b.txt".
    if (!children.contains(child)) children.emplace(child, entry_info(state, child));
  };
  for (auto it = state.files.lower_bound(prefix); it != state.files.end() && it->first.starts_with(prefix); ++it) {
    collect(it->first);
  }
  for (auto it = state.directories.lower_bound(prefix); it != state.directories.end() && it->starts_with(prefix);
       ++it) {
    collect(*it);
  }
  std::vector<FileInfo> out;
  out.reserve(children.size());
  for (auto& [path, info] : children) out.push_back(std::move(info));
  return out;
}

Result<std::vector<FileInfo>> locked_children(MemoryState& state, std::string_view directory) {
  auto guard = state.mutex.lock();
  if (guard.poisoned()) return poisoned_lock_error(kPoisoned);
  return list_children(state, directory);
}

// Removes every stored key below `path` (beginning with it and "/").
void erase_below(MemoryState& state, std::string_view path) {
  std::string prefix = std::string(path) + "/";
  auto file = state.files.lower_bound(prefix);
  while (file != state.files.end() && file->first.starts_with(prefix)) file = state.files.erase(file);
  auto directory = state.directories.lower_bound(prefix);
  while (directory != state.directories.end() && directory->starts_with(prefix)) {
    directory = state.directories.erase(directory);
  }
}

std::shared_ptr<std::vector<uint8_t>> empty_content() { return std::make_shared<std::vector<uint8_t>>(); }

}  // namespace

std::optional<int64_t> memory_clock_now() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  int64_t result;
  // Seconds beyond about 9.2 billion do not fit in 64 signed bits as nanoseconds; the time is then
  // absent instead of wrapped.
  if (__builtin_mul_overflow(static_cast<int64_t>(now.tv_sec), int64_t{1000000000}, &result)) return std::nullopt;
  if (__builtin_add_overflow(result, static_cast<int64_t>(now.tv_nsec), &result)) return std::nullopt;
  return result;
}

// ---- Readers ----------------------------------------------------------------

namespace {
// A closed reader refuses everything but close: the stream is no longer
// connected to the content it still holds.
Error closed_reader_error(std::string_view operation) {
  return Error::io(IoError::custom(IoKind::NotConnected,
                                   Text::from_lossy(fmt::format("cannot {} a closed input stream", operation))));
}
}  // namespace

Result<uint64_t> MemoryFileReader::read(std::span<char> out) {
  if (closed_) return closed_reader_error("read");
  KS_ASSIGN_OR_RETURN(uint64_t count, read_at(position_, out));
  position_ += count;
  return count;
}

Result<uint64_t> MemoryFileReader::read_at(uint64_t offset, std::span<char> out) {
  if (closed_) return closed_reader_error("read");
  uint64_t length = content_->size();
  // Must come before the subtraction, which would wrap for an offset past the end. With 10 bytes,
  // offset 8 and room for 4, the count is min(4, 2) = 2.
  if (offset >= length) return uint64_t{0};
  uint64_t count = std::min<uint64_t>(out.size(), length - offset);
  std::memcpy(out.data(), content_->data() + offset, count);
  return count;
}

// A target past the end is accepted, and reads there give 0 bytes; a negative or overflowing one
// fails and leaves position_ as it was. With 10 bytes, End and -3 land at 7.
Result<uint64_t> MemoryFileReader::seek(SeekFrom whence, int64_t offset) {
  if (closed_) return closed_reader_error("seek");
  int64_t base = whence == SeekFrom::Start ? 0
                 : whence == SeekFrom::End ? static_cast<int64_t>(content_->size())
                                         : static_cast<int64_t>(position_);
  int64_t target;
  if (__builtin_add_overflow(base, offset, &target) || target < 0) {
    return Error::io(IoError::custom(IoKind::InvalidInput, Text::from_static("a seek cannot land before the start")));
  }
  position_ = static_cast<uint64_t>(target);
  return position_;
}

// ---- Output streams ---------------------------------------------------------

Result<uint64_t> MemoryOutputStream::write(std::string_view bytes) {
  // The kept failure is tested before closed_, so a failed stream repeats its first error even
  // after it was closed.
  if (failure_) return failure_->clone();
  if (closed_) {
    return Error::io(IoError::custom(IoKind::NotConnected, Text::from_static("cannot write a closed output stream")));
  }
  auto attempt = [&]() -> Status {
    auto guard = state_->mutex.lock();
    if (guard.poisoned()) {
      return poisoned_lock_error("memory filesystem lock poisoned");
    }
    // Looked up anew at each write, because the file may have been deleted, moved or replaced
    // since the last one.
    auto entry = state_->files.find(path_);
    if (entry == state_->files.end()) return error_expected_at("file", path_);
    auto& content = entry->second.content;
    // Other holders, such as an open reader or a copied file, must not see the new bytes, so the
    // entry gets its own vector before anything is appended.
    if (content.use_count() > 1) content = std::make_shared<std::vector<uint8_t>>(*content);
    // Only appending where this stream last ended is allowed. If two streams stand at 5 and one
    // writes 3 bytes, the size becomes 8 and the other's next write fails here.
    if (position_ != content->size()) return unsupported("non-sequential write");
    if (content->capacity() - content->size() < bytes.size()) {
      // At least doubles the room, so small writes do not each reallocate: size 6, capacity 8 and
      // 5 new bytes give max(16, 11, 8) = 16. Reserving first turns a failed allocation into an
      // error before any byte is added.
      std::size_t wanted = std::max({content->capacity() * 2, content->size() + bytes.size(), std::size_t{8}});
      try {
        content->reserve(wanted);
      } catch (const std::exception& failure) {
        return Error::io(IoError::custom(
            IoKind::Other, Text::from_lossy(fmt::format("cannot grow memory file: {}", failure.what()))));
      }
    }
    const auto* first = reinterpret_cast<const uint8_t*>(bytes.data());
    content->insert(content->end(), first, first + bytes.size());
    entry->second.modified = memory_clock_now();
    return ok();
  };
  if (auto written = attempt(); !written) {
    failure_ = written.error().clone();
    return std::move(written).error();
  }
  position_ += bytes.size();
  return static_cast<uint64_t>(bytes.size());
}

Status MemoryOutputStream::flush() {
  if (failure_) return failure_->clone();
  if (closed_) {
    return Error::io(IoError::custom(IoKind::NotConnected, Text::from_static("cannot flush a closed output stream")));
  }
  return ok();
}

// The stream counts as closed even when a kept failure is returned.
Status MemoryOutputStream::close() {
  closed_ = true;
  if (failure_) return failure_->clone();
  return ok();
}

// ---- Listings ---------------------------------------------------------------

std::unique_ptr<MemoryListing> MemoryListing::failed(Error error) {
  auto listing = std::make_unique<MemoryListing>();
  listing->pending_ = std::move(error);
  return listing;
}

std::unique_ptr<MemoryListing> MemoryListing::of(std::vector<FileInfo> entries) {
  auto listing = std::make_unique<MemoryListing>();
  // state_ stays null here, which keeps next from descending into these entries.
  for (auto& entry : entries) listing->found_.push(std::move(entry));
  return listing;
}

std::unique_ptr<MemoryListing> MemoryListing::recursive(std::shared_ptr<MemoryState> state, std::string base_dir) {
  auto listing = std::make_unique<MemoryListing>();
  listing->state_ = std::move(state);
  listing->next_directory_ = std::move(base_dir);
  return listing;
}

// The queue holds entries found but not yet handed out, smallest path on top. Children sort after
// their directory, so adding them as it leaves keeps the order: after "a" come "a.txt" and then
// "a/b". Changes made between two calls can show up in directories not yet read.
std::optional<Result<FileInfo>> MemoryListing::next() {
  if (done_) return std::nullopt;
  if (pending_) {
    done_ = true;
    Error error = std::move(*pending_);
    pending_.reset();
    return Result<FileInfo>(std::move(error));
  }
  if (next_directory_) {
    std::string directory = std::move(*next_directory_);
    next_directory_.reset();
    auto children = locked_children(*state_, directory);
    if (!children) {
      done_ = true;
      return Result<FileInfo>(std::move(children.error()));
    }
    for (auto& child : *children) found_.push(std::move(child));
  }
  if (found_.empty()) return std::nullopt;
  FileInfo entry = found_.top();
  found_.pop();
  if (entry.kind == StorageKind::Directory && state_) {
    auto children = locked_children(*state_, entry.path.view());
    if (children) {
      for (auto& child : *children) found_.push(std::move(child));
    } else {
      // The directory itself was found, so it is still handed out; the error follows on the next
      // call and ends the listing.
      pending_ = std::move(children.error());
    }
  }
  return Result<FileInfo>(std::move(entry));
}

// ---- The filesystem ---------------------------------------------------------

MemoryFileSystem::MemoryFileSystem() : state_(std::make_shared<MemoryState>()) {}

const void* MemoryFileSystem::type_id() const noexcept {
  static const char kMemoryType = 0;
  return &kMemoryType;
}

bool MemoryFileSystem::same_filesystem(const FileSystem& other) const {
  // The type id is compared first, because the cast is valid only when the other object is a
  // MemoryFileSystem too.
  return other.type_id() == type_id() && static_cast<const MemoryFileSystem&>(other).state_ == state_;
}

Result<std::string> MemoryFileSystem::normalize_path(std::string_view path) const {
  auto first = path.find_first_not_of('/');
  if (first == std::string_view::npos) return std::string();
  auto last = path.find_last_not_of('/');
  // Inner slashes stay: "//a//b/" has first 2 and last 5 and gives "a//b".
  return std::string(path.substr(first, last - first + 1));
}

// A macro because it must return from the calling method and keep guard alive to the end of the
// caller's scope. It is two statements, so it needs a braced block.
#define KS_MEMORY_LOCK(guard)                                        \
  auto guard = state_->mutex.lock();                                 \
  if (guard.poisoned()) return poisoned_lock_error(kPoisoned)

Result<FileInfo> MemoryFileSystem::get_file_info(std::string_view path) {
  KS_MEMORY_LOCK(guard);
  return entry_info(*state_, path);
}

// Failures come back as a listing whose first item is the error, while the outer result is a
// success.
Result<std::unique_ptr<FileInfoIter>> MemoryFileSystem::select_file_info(const FileSelector& selector) {
  std::string_view base_dir = selector.base_dir.view();
  {
    // This guard ends with the block, before locked_children takes the same mutex; the directory
    // can change in between.
    auto guard = state_->mutex.lock();
    if (guard.poisoned()) return MemoryListing::failed(poisoned_lock_error(kPoisoned));
    FileInfo base = entry_info(*state_, base_dir);
    if (base.kind == StorageKind::File) return MemoryListing::failed(not_a_directory(base_dir));
    if (base.kind == StorageKind::Unknown) {
      if (selector.allow_not_found) return MemoryListing::of({});
      return MemoryListing::failed(error_expected_at("directory", base_dir));
    }
  }
  if (selector.recursive) return MemoryListing::recursive(state_, std::string(base_dir));
  auto children = locked_children(*state_, base_dir);
  if (!children) return MemoryListing::failed(std::move(children.error()));
  return MemoryListing::of(std::move(*children));
}

Status MemoryFileSystem::create_dir(std::string_view path, bool recursive) {
  KS_MEMORY_LOCK(guard);
  MemoryState& state = *state_;
  // Checked before the loop too, so a path that is itself a file is refused before any prefix is
  // recorded.
  if (state.files.contains(path)) return not_a_directory(path);
  if (!recursive) {
    KS_TRY(check_parent(state, path));
    state.directories.emplace(path);
    return ok();
  }
  // "a/b/c" records "a", "a/b" and "a/b/c" in turn. A file on the way ends the loop with an error,
  // and prefixes already recorded stay.
  for (std::size_t from = 0;;) {
    std::size_t slash = path.find('/', from);
    std::string_view prefix = path.substr(0, slash);
    if (!prefix.empty()) {
      if (state.files.contains(prefix)) return not_a_directory(prefix);
      state.directories.emplace(prefix);
    }
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  return ok();
}

Status MemoryFileSystem::delete_dir(std::string_view path) {
  if (path.empty()) return unsupported("delete_dir at filesystem root");
  KS_MEMORY_LOCK(guard);
  FileInfo info = entry_info(*state_, path);
  if (info.kind == StorageKind::File) return not_a_directory(path);
  if (info.kind == StorageKind::Unknown) return error_expected_at("directory", path);
  // An implied directory exists only through keys below it, so it is refused here; past this line
  // the path is recorded and empty.
  if (has_below(*state_, path)) return io_at(IoKind::DirectoryNotEmpty, "directory {} is not empty", path);
  state_->directories.erase(std::string(path));
  return ok();
}

Status MemoryFileSystem::delete_dir_recursive(std::string_view path) {
  if (path.empty()) return unsupported("recursive delete at filesystem root");
  KS_MEMORY_LOCK(guard);
  FileInfo info = entry_info(*state_, path);
  if (info.kind == StorageKind::File) return not_a_directory(path);
  if (info.kind == StorageKind::Unknown) return error_expected_at("directory", path);
  erase_below(*state_, path);
  state_->directories.erase(std::string(path));
  return ok();
}

Status MemoryFileSystem::delete_dir_contents(std::string_view path, bool missing_dir_ok) {
  if (path.empty()) return unsupported("delete_dir_contents at filesystem root; use delete_root_dir_contents");
  KS_MEMORY_LOCK(guard);
  FileInfo info = entry_info(*state_, path);
  if (info.kind == StorageKind::File) return not_a_directory(path);
  if (info.kind == StorageKind::Unknown) {
    if (missing_dir_ok) return ok();
    return error_expected_at("directory", path);
  }
  erase_below(*state_, path);
  // An implied directory would vanish with its contents, so it is recorded to stay as an empty
  // one.
  state_->directories.emplace(path);
  return ok();
}

Status MemoryFileSystem::delete_root_dir_contents() {
  KS_MEMORY_LOCK(guard);
  state_->files.clear();
  state_->directories.clear();
  return ok();
}

Status MemoryFileSystem::delete_file(std::string_view path) {
  KS_MEMORY_LOCK(guard);
  if (auto file = state_->files.find(path); file != state_->files.end()) {
    // Parents that were implied only by this file disappear with it.
    state_->files.erase(file);
    return ok();
  }
  if (entry_info(*state_, path).kind == StorageKind::Directory) return is_a_directory(path);
  return error_expected_at("file", path);
}

namespace {

// Steps shared by copy and move: the source is a file, the destination is
// no directory and its parent is one.
Result<std::map<std::string, MemoryEntry, std::less<>>::iterator> check_transfer(MemoryState& state,
                                                                                std::string_view source,
                                                                                std::string_view destination) {
  auto file = state.files.find(source);
  if (file == state.files.end()) {
    if (entry_info(state, source).kind == StorageKind::Directory) return is_a_directory(source);
    return error_expected_at("file", source);
  }
  if (entry_info(state, destination).kind == StorageKind::Directory) return is_a_directory(destination);
  // A file cannot go below itself: for "a" to "a/b" the parent "a" is a file and is refused. A
  // file already at the destination passes this check.
  KS_TRY(check_parent(state, destination));
  return file;
}

}  // namespace

Status MemoryFileSystem::copy_file(std::string_view source, std::string_view destination) {
  KS_MEMORY_LOCK(guard);
  KS_ASSIGN_OR_RETURN(auto file, check_transfer(*state_, source, destination));
  // Only the pointer is copied: both entries share one vector until a write to either gives that
  // one its own.
  MemoryEntry copy{memory_clock_now(), file->second.content};
  state_->files.insert_or_assign(std::string(destination), std::move(copy));
  return ok();
}

Status MemoryFileSystem::move(std::string_view source, std::string_view destination) {
  KS_MEMORY_LOCK(guard);
  KS_ASSIGN_OR_RETURN(auto file, check_transfer(*state_, source, destination));
  // Tested after check_transfer, so a missing source fails even when both paths are equal.
  if (source == destination) return ok();
  // Taken out before erase destroys the entry; the modification time moves along unchanged.
  MemoryEntry moved = std::move(file->second);
  state_->files.erase(file);
  state_->files.insert_or_assign(std::string(destination), std::move(moved));
  return ok();
}

Result<SharedBytes> MemoryFileSystem::file_at(std::string_view path) const {
  KS_MEMORY_LOCK(guard);
  // The extra share raises the use count, which makes a later write copy the vector instead of
  // changing the reader's bytes.
  if (auto file = state_->files.find(path); file != state_->files.end()) return SharedBytes(file->second.content);
  if (entry_info(*state_, path).kind == StorageKind::Directory) return is_a_directory(path);
  return error_expected_at("file", path);
}

Result<std::unique_ptr<InputFile>> MemoryFileSystem::open_input_file(std::string_view path) {
  KS_ASSIGN_OR_RETURN(SharedBytes content, file_at(path));
  return std::unique_ptr<InputFile>(std::make_unique<MemoryFileReader>(std::move(content)));
}

Result<std::unique_ptr<InputStream>> MemoryFileSystem::open_input_stream(std::string_view path) {
  KS_ASSIGN_OR_RETURN(SharedBytes content, file_at(path));
  return std::unique_ptr<InputStream>(std::make_unique<MemoryFileReader>(std::move(content)));
}

Result<std::unique_ptr<OutputStream>> MemoryFileSystem::open_output_stream(std::string_view path) {
  {
    KS_MEMORY_LOCK(guard);
    if (entry_info(*state_, path).kind == StorageKind::Directory) return is_a_directory(path);
    KS_TRY(check_parent(*state_, path));
    // Truncates by storing a new vector, so readers opened earlier keep the old bytes.
    state_->files.insert_or_assign(std::string(path), MemoryEntry{memory_clock_now(), empty_content()});
  }
  return std::unique_ptr<OutputStream>(std::make_unique<MemoryOutputStream>(state_, std::string(path), 0));
}

Result<std::unique_ptr<OutputStream>> MemoryFileSystem::open_append_stream(std::string_view path) {
  uint64_t position = 0;
  {
    KS_MEMORY_LOCK(guard);
    FileInfo info = entry_info(*state_, path);
    if (info.kind == StorageKind::File) {
      // entry_info sets the size for every file, so it is present here. If the file's length
      // changes before the stream's first write, that write is refused.
      position = *info.size;
    } else if (info.kind == StorageKind::Directory) {
      return is_a_directory(path);
    } else {
      KS_TRY(check_parent(*state_, path));
      state_->files.insert_or_assign(std::string(path), MemoryEntry{memory_clock_now(), empty_content()});
    }
  }
  return std::unique_ptr<OutputStream>(std::make_unique<MemoryOutputStream>(state_, std::string(path), position));
}

#undef KS_MEMORY_LOCK

}  // namespace kestrum::iobase
