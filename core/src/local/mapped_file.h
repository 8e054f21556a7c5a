#pragma once
// MappedFile: the bytes of one local file, read and written through a shared
// read-write memory map of the whole file. Writes grow the file on disk in
// doubling steps (at least 64 KiB), so until the file is published its length
// on disk is its capacity; publishing writes the mapped pages back and sets
// the exact logical length.
//
// Every handle of this process on one file (one device and inode) shares a
// file gate: copying through a map takes it shared and first checks the
// file's length on disk, and every change of that length takes it
// exclusively. So one handle's publication (which shortens the file) never
// makes another handle touch a page past the end of the file.
//
// Writes are staged: the first change copies the file into a private
// sibling (mode 0600, same folder) and every later write lands there, so the
// file itself changes only when publishing moves the sibling over it (with
// the file's own permission bits), and discarding removes the sibling and
// leaves the file as it was. A file that cannot be replaced by a rename
// without losing something callers see (not a regular file, more than one
// link, another owner, a folder that takes no new entry) is written in place
// as before.
//
// The functions below run with the owner's lock held.
#include <cstdint>
#include <memory>
#include <string>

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
  std::shared_ptr<FileGate> gate;

  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  // Unmaps and closes without publishing.
  ~MappedFile();

  // The map's length when mapped, otherwise the logical size.
  uint64_t capacity() const noexcept;
};

inline constexpr uint64_t kMinimumGrowth = 65536;

// Opens the file (creating it and its missing parent folders when `create`
// is set). False when it is absent and `create` is not set.
Result<bool> open_mapped_file(MappedFile& file, const std::string& path, bool create);
// Opens a read-only file again for writing; nothing when it is writable.
Status require_writable(MappedFile& file, const std::string& path);
// Makes the file ready for a change: staged (its first `keep` bytes copied
// into the sibling) or opened for writing in place. The folders missing on
// the way are created.
Status stage_mapped_file(MappedFile& file, const std::string& path, uint64_t keep);
// Maps the whole file (state open → mapped).
Status map_for_reading(MappedFile& file);
// Makes the map cover at least `need` bytes.
Status grow_mapped_file(MappedFile& file, uint64_t need);
// Writes the mapped pages back, sets the length on disk to the logical size
// and moves a staged sibling over the file (state → open). A failure keeps
// the stage for a later publication or discard.
Status publish_mapped_file(MappedFile& file);
// Unmaps and closes without publishing, removing a staged sibling (state →
// closed).
void drop_mapped_file(MappedFile& file) noexcept;

// Copies up to `length` bytes at `offset` out of the map, never past the
// logical size nor past the file's current length on disk. The count copied.
Result<uint64_t> copy_from_map(MappedFile& file, uint64_t offset, uint8_t* out, uint64_t length);
// Copies `length` bytes into the map at `offset` after zero-filling from
// `zero_from` up to `offset` (when below it). The map covers the range; the
// file on disk is extended again first when another handle shortened it.
Status copy_into_map(MappedFile& file, uint64_t zero_from, uint64_t offset, const uint8_t* bytes,
                     uint64_t length);

// Empties the file at `path` when it exists, taking its gate exclusively so
// that no handle of this process copies through a map meanwhile.
Status empty_local_file(const std::string& path);

// Creates the folder and its missing ancestors (bits 0o777 less the umask).
Status create_folder_tree(const std::string& path);

}  // namespace kestrum::local
