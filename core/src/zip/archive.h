#pragma once
// ZipArchive: a zip archive mounted on a store (the handle underneath), its
// directory read on first use, its members read and decoded, written,
// emptied and removed, and the archive written back.
//
// Ownership: the archive owns its store; every reader and handle made from
// it holds a shared reference. Thread-safety: one lock guards the whole
// archive; every operation below takes it for its own duration (a member
// write holds it from the look-up to the commit), and readers take it for
// each read of the store.
//
// What is on the store stays a readable archive at every step: new member
// data and each new central directory are written behind the end of the
// archive as stored, so the directory in force is replaced only by writing a
// new end record; a failed change cuts the store back to the archive it held
// and forgets the loaded directory, which the next operation reads again.
// Removals are compacted into a fresh region behind the stored archive first
// and moved down only once that copy is in force.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kestrum/coding/decode.h"
#include "kestrum/error/error.h"
#include "kestrum/zip/format.h"
#include "kestrum/zip/member_codec.h"
#include "kestrum/zip/store.h"

namespace kestrum::zip {

// The directory of a loaded archive.
struct ZipDirectory {
  std::string comment;
  std::map<std::string, ZipEntry> members;
  // Where the central directory starts; also the end of the member data.
  uint64_t directory_position = 0;
  uint64_t prefix_length = 0;
  std::map<std::string, uint64_t> data_offsets;
  std::set<std::string> checked_restart;
  // The largest end the archive has reached in the store.
  uint64_t archive_size = 0;
  // Where the archive as stored ends: the end of its end record.
  uint64_t stored_end = 0;
  // The stored bytes from directory_position to stored_end (the central
  // directory and end records as read or last written): a store that still
  // holds them holds the archive this directory describes.
  std::string stored_tail;
  bool dirty = false;
  bool compaction_needed = false;
};

// One entry of a folder listing.
struct ListedChild {
  std::string path;
  bool is_folder = false;
  friend bool operator==(const ListedChild&, const ListedChild&) = default;
};

struct ArchiveSettings {
  int level = 6;
  MemberCoding default_coding = MemberCoding::Deflate;
  uint64_t restart_interval = 65'536;
};

class ZipArchive;

// One writer's turn at changing an archive: from the read of what stands to
// the publication of the change (see ZipArchive::begin_commit). Move-only;
// the turn ends when the outermost one is dropped.
class ArchiveCommit {
 public:
  ArchiveCommit(ArchiveCommit&& other) noexcept : archive_(other.archive_) { other.archive_ = nullptr; }
  ArchiveCommit& operator=(ArchiveCommit&&) = delete;
  ArchiveCommit(const ArchiveCommit&) = delete;
  ~ArchiveCommit();

 private:
  friend class ZipArchive;
  explicit ArchiveCommit(ZipArchive* archive) noexcept : archive_(archive) {}
  ZipArchive* archive_;
};

// How long a writer waits for another writer's turn on the same archive
// before it fails.
inline constexpr std::chrono::milliseconds kCommitWaitLimit{120'000};

class ZipArchive : public std::enable_shared_from_this<ZipArchive> {
 public:
  static std::shared_ptr<ZipArchive> mount(std::unique_ptr<ArchiveStore> store, ArchiveSettings settings = {});
  ZipArchive(std::unique_ptr<ArchiveStore> store, ArchiveSettings settings);

  const ArchiveSettings& settings() const noexcept { return settings_; }

  // A copy of the loaded directory (loading it when needed).
  Result<ZipDirectory> directory();
  Result<std::optional<ZipEntry>> find_member_entry(std::string_view key);
  // A reader of the member's content from an uncompressed offset. It holds
  // the content to the member's recorded size (an end before or after it is
  // refused) and, read from offset 0 to the end, to its recorded CRC-32; it
  // never reads past the member's compressed bytes. Refused when the member
  // is encrypted, of an unknown method, its local header names another
  // member, its stored bytes run past the member data, or (stored) its two
  // recorded sizes differ, or (compressed) its recorded sizes claim more
  // content than the decoder lets the stored bytes expand to.
  Result<std::unique_ptr<ByteSource>> open_member_reader(const ZipEntry& entry, uint64_t offset);
  // The member's whole content (empty when the archive has no such member),
  // with the checks of open_member_reader, however long it is.
  Result<std::string> read_member_bytes(std::string_view key);
  // Whether the member's content may be read: the refusals of
  // open_member_reader, among them recorded sizes that claim more content
  // than the decoder lets the stored bytes expand to (a bomb). Checked before
  // a buffer of the recorded size is made.
  Status check_whole_read(const ZipEntry& entry);
  Result<std::vector<ListedChild>> list_children(std::string_view folder, bool recursive, bool include_dot_names);
  // Whether the path is a folder: an explicit directory entry or a proper
  // ancestor of a member key. The root is always one.
  Result<bool> is_folder(std::string_view path);
  // Whether the path names a stored member that is no directory entry.
  Result<bool> is_member(std::string_view path);

  // Starts this thread's turn at changing the archive, or (when the thread
  // has one already) joins it. Writers of the archive through other handles,
  // threads and processes take turns: the turn holds the claim of the store
  // (the writers' turn of a local archive file, the turn of an outer archive),
  // and its start forgets the loaded directory unless it holds changes, so
  // that the change is made to the archive as it stands now. A turn held
  // elsewhere is waited for with the interpreter lock released, for at most
  // kCommitWaitLimit; then the change fails and nothing is written. Every
  // change below runs in a turn, and a change made of several (a member's
  // content read and written anew, a write and its write-back) holds one
  // across all of them.
  Result<ArchiveCommit> begin_commit();

  // Writes a member anew (no write-back: commit_archive follows).
  Result<ZipEntry> write_member(std::string_view key, std::string_view content, MemberCoding coding);
  // Rewrites an existing member as empty content in its own coding.
  Status clear_member(std::string_view key);
  Status create_folder_entry(std::string_view path);
  Result<bool> remove_member(std::string_view key);
  Result<uint64_t> remove_descendants(std::string_view path);
  Status remove_all_members();
  // Writes the archive back when its directory changed.
  Status commit_archive();
  // Whether the loaded directory holds changes not written back.
  bool holds_changes();
  // Writes back, then forgets the loaded directory.
  Status close_archive();
  // Loads the directory when it is not loaded.
  Status open_archive();
  bool directory_loaded();

  // The location of a place inside the archive: the archive's location with
  // the path as its fragment ("outer//path" inside a nested archive).
  uri::Uri member_location(std::string_view path) const;
  // Its text, with credentials masked, for messages.
  std::string member_location_text(std::string_view path) const;
  // What the store's container is: the parent of the archive's root.
  Result<std::optional<iobase::IOBaseVariant>> archive_parent();
  // Counts the relocations of member data (a reader opened before one
  // stops); readers keep it to know their positions still hold.
  uint64_t generation();
  // Runs `change` on the store with the lock held and forgets the loaded
  // directory first (the store is about to change under it).
  Status with_store_unloaded(const std::function<Status(ArchiveStore&)>& change);

 private:
  friend class MemberStoreReads;
  // Where a member's data lies, checked against the directory.
  struct MemberData {
    MemberCoding coding;
    uint64_t start;
    uint64_t generation;
  };
  Result<MemberData> member_data(const ZipEntry& entry);
  Result<ZipDirectory*> load_directory_locked();
  // The loaded directory when the store still ends where it was left;
  // otherwise (another handle has written the archive since) the store is
  // reopened and the directory loaded again, so that nothing is written
  // from a stale view of it.
  Result<ZipDirectory*> current_directory_locked();
  // Whether the store still holds the archive the loaded directory was
  // read from or written as.
  Result<bool> stored_archive_unchanged_locked();
  Result<uint64_t> locate_member_data_locked(const ZipEntry& entry);
  Result<ZipEntry> write_member_locked(ZipEntry entry, std::string_view content, MemberCoding coding,
                                       uint64_t interval);
  void commit_member_locked(const ZipEntry& entry, uint64_t data_start);
  Status write_back_locked();
  Status relocate_members_locked(ZipDirectory& directory, uint64_t start, uint64_t& end);
  Status write_directory_locked(ZipDirectory& directory, uint64_t position);
  // After a failed change: cut the store back to the archive it holds and
  // forget the directory; answers `failure`.
  Error abandon_change_locked(Error failure);
  Result<std::pair<uint64_t, uint64_t>> choose_restart_point(const ZipEntry& entry, uint64_t offset,
                                                             uint64_t data_start, MemberCoding coding);

  friend class ArchiveCommit;
  void end_commit() noexcept;

  std::mutex mutex_;
  // The turn of a writer: taken before mutex_, never while holding it.
  std::timed_mutex commit_mutex_;
  std::atomic<std::thread::id> commit_owner_{};
  // Touched only by the thread that owns the turn.
  uint32_t commit_depth_ = 0;
  std::unique_ptr<StoreClaim> commit_claim_;
  std::unique_ptr<ArchiveStore> store_;
  std::optional<ZipDirectory> directory_;
  std::string scratch_;
  ArchiveSettings settings_;
  // Counts the relocations of member data; a reader opened before one stops.
  uint64_t generation_ = 0;
  uri::Uri location_;
};

// The edits of one member gathered in memory until a flush writes the
// member anew. A flush that fails keeps the edits and the dirty state, so a
// later flush writes them; nothing else can put an empty member in place of
// a stored one. Thread-safety: one user at a time.
class MemberEdits {
 public:
  enum class LoadState : uint8_t { NotLoaded, LoadedAbsent, LoadedFromEntry };

  // The edit buffer, loading the member's content first when needed.
  Result<std::string*> load(ZipArchive& archive, std::string_view key);
  Status pwrite(ZipArchive& archive, std::string_view key, uint64_t offset, std::string_view data);
  Status truncate(ZipArchive& archive, std::string_view key, uint64_t size);
  // Writes the edits into the archive and writes it back, when dirty.
  // `coding` chooses the member's coding.
  Status flush(ZipArchive& archive, std::string_view key, MemberCoding coding);
  // Drops the buffer (after a flush, on close).
  void unload() noexcept;

  bool dirty() const noexcept { return dirty_; }
  bool loaded() const noexcept { return buffer_.has_value(); }
  // The edit buffer, when loaded.
  const std::string* buffer() const noexcept { return buffer_ ? &*buffer_ : nullptr; }
  // Drops the edits (after the archive took new content, or a removal).
  void discard() noexcept {
    unload();
    dirty_ = false;
  }

 private:
  std::optional<std::string> buffer_;
  uint64_t stamp_ = 0;
  LoadState state_ = LoadState::NotLoaded;
  bool dirty_ = false;
};

// Resizes an edit buffer (new bytes are zero); a size that cannot be had is
// an OutOfMemory I/O error.
Status resize_buffer(std::string& buffer, uint64_t size);

// The coding a member is written in: its present coding when it has one the
// archive decodes; else none for content that is compressed already (a
// media type whose last encoding is a compression, or an archive type);
// else the archive's default.
MemberCoding choose_member_coding(const std::optional<ZipEntry>& entry, bool content_compressed,
                                  MemberCoding default_coding);

}  // namespace kestrum::zip
