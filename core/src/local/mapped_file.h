#pragma once
// MappedFile: the bytes of one local file, written with write(2) and read
// through a shared read-only memory map of the file (ranges past the map, and
// large ones, through pread(2): one page cache serves both, so the map sees
// every write at once).
//
// Every handle of this process on one file (one device and inode) shares a
// file gate: copying out of a map takes it shared and first checks the
// file's length on disk, and every shortening of the file takes it
// exclusively. So one handle's truncation never makes another handle touch a
// page past the end of the file.
//
// A positional write or an append of a handle that has nothing staged and
// holds no writes lands in the file where it stands and costs the bytes it
// writes: an append is one atomic append (as O_APPEND writes are), so
// appends of several handles and processes all land, each where it says.
//
// Other changes are staged: the first change copies the file into a private
// sibling (a dot-prefixed name, mode 0600, same folder) and every later
// write lands there, so the file itself changes only at publication, and
// discarding removes the sibling and leaves the file as it was. Whole
// replacements start so (a truncation stages only what it keeps), and so
// does every write while the handle holds its writes (a scope of the
// caller is open, or an archive commits through it). A stage that
// holds nothing but appends is published by appending its new bytes to the
// file as it stands then (O_APPEND, as open('ab') does), so appends through
// several handles all land; any other stage is synced and moved over the
// file (with the file's own permission bits), and what others appended to
// the file since the stage began (past the length it had then) is carried
// after the stage's bytes: a truncation or a rewrite pending in one handle
// never undoes an append another handle was told had landed. A file that cannot be replaced
// by a rename without losing something callers see (not a regular file,
// more than one link, another owner, a folder that takes no new entry) is
// written in place as before.
//
// The functions below run with the owner's lock held.
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "kestrum/error/error.h"

namespace kestrum::local {

struct FileGate;

struct MappedFile {
  enum class State : uint8_t { Closed, Open, Mapped };

  State state = State::Closed;
  uint8_t* map = nullptr;
  uint64_t map_length = 0;
  int64_t logical_size = 0;
  int descriptor = -1;
  bool dirty = false;
  // Opened read-only because the file may not be written; a write opens it
  // again for writing (and fails as the platform says).
  bool read_only = false;
  // While staged: the private sibling written, the file it replaces and the
  // permission bits that file gets.
  std::string staged;
  std::string target;
  uint32_t target_mode = 0;
  // The file is written where it stands (see above).
  bool in_place = false;
  // The stage holds the file's first `appended_from` bytes and, after
  // them, nothing but appends: published by appending.
  bool appends_only = false;
  uint64_t appended_from = 0;
  // What reserve asked for; the capacity never answers less.
  uint64_t reserved = 0;
  // Bytes were written into the file where it stands since it was last
  // synced: a flush or close syncs them.
  bool unsynced = false;
  // Where the first byte of the last stage published by appending landed.
  uint64_t landed_at = 0;
  // The empty file the stage of a new name put at its target, so that the
  // name exists from the first write on (device and inode); removed again
  // when the stage is dropped unpublished and the target is still it.
  std::optional<std::pair<uint64_t, uint64_t>> placeholder;
  // The file a stage replaces as it stood when the stage began (device and
  // inode, and its length then): what others append to it meanwhile is
  // kept, after the stage's bytes, when the stage is published.
  std::optional<std::pair<uint64_t, uint64_t>> base;
  uint64_t base_length = 0;
  std::shared_ptr<FileGate> gate;

  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  // Unmaps and closes without publishing.
  ~MappedFile();

  // The logical size, or more when reserved.
  uint64_t capacity() const noexcept;
};

// Opens the file (creating it and its missing parent folders when `create`
// is set). False when it is absent and `create` is not set.
Result<bool> open_mapped_file(MappedFile& file, const std::string& path, bool create);
// Opens a read-only file again for writing; nothing when it is writable.
Status require_writable(MappedFile& file, const std::string& path);
// Whether a change of the file at `path` is written where the file stands
// rather than staged and moved over it (the cases above: not a regular
// file, more than one link, another owner, a folder that takes no new
// entry). False for a file that does not exist.
bool changed_in_place(const std::string& path);
// Makes the file ready for a change: staged (its first `keep` bytes copied
// into the sibling) or opened for writing in place. A handle with nothing
// pending starts from the file as it stands at the path now, not from the
// one it read before. The folders missing on the way are created.
Status stage_mapped_file(MappedFile& file, const std::string& path, uint64_t keep);
// A handle with nothing pending reads the file it opened at the length that
// file has now: another writer may have grown or cut it in place. (A file
// replaced at the path by another handle's publication stays the one this
// handle reads until it writes.)
Status refresh_clean_file(MappedFile& file);
// Maps the whole file for reading (state open → mapped).
Status map_for_reading(MappedFile& file);
// Makes room for `capacity` bytes without changing the length.
Status reserve_mapped_file(MappedFile& file, uint64_t capacity);
// Whether a stage begun for the file at `path` now would be published by a
// rename over it (the file is missing, or a regular file of one link and
// this user's, in a folder that takes a new entry): such a replacement
// leaves the file as it was until it is published. Otherwise the file is
// written where it stands.
bool replaced_through_stage(const std::string& path) noexcept;
// Publishes a staged file: appends its new bytes to the file, or syncs it
// and moves it over the file; a file written in place is synced. The length
// on disk is the logical size (state → open). A failure keeps the stage for
// a later publication or discard.
Status publish_mapped_file(MappedFile& file);
// Unmaps and closes without publishing, removing a staged sibling (state →
// closed).
void drop_mapped_file(MappedFile& file) noexcept;

// The whole file as it stands, one read-only map of the descriptor held
// (the file this handle opened, whatever the path names later), handed out
// as a buffer that owns the map. Null when the handle has changes pending,
// or the file is not a regular file of one link (such files are written in
// place), or is empty. While the buffer lives, a shortening of the file by
// this process, or a write in place, first moves the mapped bytes into
// private memory at the same address, so the buffer keeps its content and
// never touches a page past the end of the file.
Result<std::shared_ptr<arrow::Buffer>> map_snapshot(MappedFile& file);

// Copies up to `length` bytes at `offset`, never past the logical size nor
// past the file's current length on disk: small ranges inside the map out
// of it, the rest with pread(2). The count copied.
Result<uint64_t> copy_from_map(MappedFile& file, uint64_t offset, uint8_t* out, uint64_t length);
// Writes `length` bytes at `offset` with pwrite(2); the bytes between the
// logical size and `offset` read as zeros. The logical size grows to cover
// the write.
Status write_at(MappedFile& file, uint64_t offset, const uint8_t* bytes, uint64_t length);
// Opens the file for a write where it stands (creating it and its missing
// parent folders), at the length it has now.
Status open_for_writing(MappedFile& file, const std::string& path);
// Writes `length` bytes at `offset` into the file where it stands; a gap
// past its end reads as zeros. Nothing is staged.
Status write_in_place(MappedFile& file, uint64_t offset, const uint8_t* bytes, uint64_t length);
// Appends `length` bytes at the end the file has at the moment of writing,
// in one atomic append; answers the offset where the first byte landed.
Result<uint64_t> append_in_place(MappedFile& file, const uint8_t* bytes, uint64_t length);
// Syncs what was written where the file stands.
Status sync_in_place(MappedFile& file);

// Sets the length on disk and the logical size to `length` (zeros when it
// grows); a shortening takes the gate exclusively.
Status set_length(MappedFile& file, uint64_t length);

// Empties the file at `path` when it exists, taking its gate exclusively so
// that no handle of this process copies through a map meanwhile.
Status empty_local_file(const std::string& path);

// Creates the folder and its missing ancestors (bits 0o777 less the umask).
Status create_folder_tree(const std::string& path);

}  // namespace kestrum::local
