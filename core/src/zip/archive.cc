/*
 * Reads and changes a zip archive through an ArchiveStore, which may itself be a member of another
 * archive. The directory is loaded on first use and kept in memory; look-ups copy entries out of
 * it, and readers open a member's bytes from such a copy. Writes append members behind what is
 * stored and mark the directory dirty, and a commit then writes a new directory after them,
 * compacting when too much is dead. mutex_ guards the store and the directory, while the commit
 * turn orders writers and is taken before mutex_. Each relocation of members raises generation_,
 * which stops readers opened earlier. MemberEdits buffers one member's content and publishes it
 * through the same path.
 */
#include "kestrum/zip/archive.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "kestrum/coding/decode.h"
#include "kestrum/coding/stream.h"
#include "kestrum/parallel/blocking.h"
#include "kestrum/error/panic.h"
#include "kestrum/error/rep.h"
#include "kestrum/error/try.h"
#include "kestrum/holder/range_reader.h"
#include "kestrum/iobase/errors.h"
#include "kestrum/iobase/location.h"
#include "kestrum/local/writers_turn.h"
#include "kestrum/local/local_file.h"
#include "kestrum/local/local_path.h"
#include "kestrum/local/names.h"
#include "kestrum/uri/escape.h"
#include "kestrum/zip/leaf.h"
#include "kestrum/zip/name.h"
#include "kestrum/zip/path.h"

namespace kestrum::zip {

namespace {

// The fixed end record plus the longest comment its 16-bit length can state, 65,535 bytes. An end
// record whose comment reaches the end of the archive therefore begins inside this window,
// wherever it is.
constexpr uint64_t kEndWindow = kEndRecordSize + 0xFFFF;
// Serves as the largest step in which content is fed to an encoder and as the buffer size when
// members are relocated.
constexpr uint64_t kCopyPiece = 65'536;
constexpr uint64_t kWriterFlushSize = 1'048'576;
constexpr std::size_t kMaxNameLength = 0xFFFF;
// Superseded bytes (replaced members, old directories) are compacted away
// once they pass both the live bytes and this floor.
constexpr uint64_t kDeadBytesFloor = 1'048'576;

// Where the next member goes: behind the stored directory, not over it. With a directory at 900 in
// an archive of 1,000 bytes the answer is 1,000, so the old directory stays intact until a new one
// is written. Once members have been appended, both values have moved up to the end of the last
// one.
uint64_t append_position(const ZipDirectory& directory) noexcept {
  return std::max(directory.directory_position, directory.archive_size);
}

// The bytes of [position, position + length) from the window when they lie
// in it, else read from the store.
Result<std::string> window_or_read(ArchiveStore& store, std::string_view window, uint64_t window_start,
                                   uint64_t position, uint64_t length) {
  // Written with differences because position + length could wrap for recorded values near the
  // 64-bit limit. For a window of 100 bytes from 1,000, position 1,060 with length 40 is served
  // from memory, while length 41 goes to the store.
  if (position >= window_start && position - window_start <= window.size() &&
      length <= window.size() - (position - window_start)) {
    return std::string(window.substr(position - window_start, length));
  }
  return store.read_range(position, length);
}

Error offset_outside(uint64_t reference, uint64_t recorded) {
  return zip_codec_error(reference, fmt::format("a recorded offset of {} does not lie in the archive", recorded));
}

// A recorded position moved by the shift of a prefix, when it stays a
// position.
std::optional<uint64_t> shifted(uint64_t recorded, __int128 shift) {
  // 128 bits hold both a negative result and a sum past the 64-bit range, so neither wraps. A
  // recorded 100 shifted by -150 gives -50 and is answered as no position.
  const __int128 moved = static_cast<__int128>(recorded) + shift;
  if (moved < 0 || moved > static_cast<__int128>(std::numeric_limits<uint64_t>::max())) return std::nullopt;
  return static_cast<uint64_t>(moved);
}

Error crc_mismatch_error(const ZipEntry& entry, uint32_t found) {
  return zip_codec_error(entry.local_header_offset,
                         fmt::format("expected the member {} to hash to {}, got {}", entry.key,
                                     signature_text(entry.crc32), signature_text(found)));
}

Status check_member_crc(const ZipEntry& entry, std::string_view content) {
  const uint32_t found = zip_crc32(0, content);
  if (found != entry.crc32) return crc_mismatch_error(entry, found);
  return ok();
}

// A name field holds at most 65,535 bytes.
Status check_name_length(std::string_view key) {
  if (key.size() <= kMaxNameLength) return ok();
  return zip_io_error(IoKind::InvalidInput,
                      fmt::format("expected a member name of at most {} bytes, got {}", kMaxNameLength, key.size()));
}

// Names other readers would turn into other names are not written: a NUL
// ends a name for most of them, and a backslash separates folders for some.
Status check_name_characters(std::string_view name) {
  // The length 2 is spelled out because the literal begins with a NUL: a view built from the
  // pointer alone would end there and be empty, and nothing would be found.
  if (name.find_first_of(std::string_view("\0\\", 2)) == std::string_view::npos) return ok();
  std::string shown;
  for (const char c : name) {
    if (c == '\0') {
      shown += "%00";
    } else {
      shown.push_back(c);
    }
  }
  return zip_io_error(IoKind::InvalidInput,
                      fmt::format("expected a member name without NUL bytes or backslashes, got {}", shown));
}

// The key a writer uses: the normalised path, which must name a file.
Result<std::string> writable_key(const ZipArchive& archive, std::string_view key) {
  // Characters and the trailing slash are judged on the key as the caller gave it, before
  // normalisation produces the path that is stored.
  KS_TRY(check_name_characters(key));
  if (key.ends_with('/')) {
    return zip_io_error(IoKind::IsADirectory,
                        fmt::format("expected a file name to write, got {}, which names a directory", key));
  }
  KS_ASSIGN_OR_RETURN(std::string normal, normalize_member_path("", key));
  if (normal.empty()) {
    return zip_io_error(IoKind::IsADirectory, fmt::format("expected a member to write into, got the archive root {}",
                                                      archive.member_location_text("")));
  }
  // The limit applies to the normalised path, since that is the name the entry will carry, not to
  // the spelling passed in.
  KS_TRY(check_name_length(normal));
  return normal;
}

// Starts an entry whose sizes and CRC are filled in after encoding. A replaced member hands on its
// comment, attributes and version_made_by; the time, flags, method and position are those of the
// new write.
ZipEntry new_member_entry(std::string key, uint64_t offset, MemberCoding coding, const ZipEntry* previous) {
  ZipEntry entry;
  // Asked before `key` is moved into the entry, as the parameter can no longer be relied on
  // afterwards.
  const bool folder = key.ends_with('/');
  entry.key = std::move(key);
  entry.modified_nanos = now_unix_nanos();
  entry.local_header_offset = offset;
  entry.external_attributes = folder ? kFolderAttributes : kFileAttributes;
  entry.version_made_by = kVersionMadeBy;
  entry.flags = kFlagUtf8;
  entry.method = coding_method(coding);
  if (previous != nullptr) {
    entry.comment = previous->comment;
    entry.external_attributes = previous->external_attributes;
    entry.version_made_by = previous->version_made_by;
  }
  return entry;
}

// The bytes the live members occupy (headers counted without their extra
// fields, which are small).
uint64_t live_bytes(const ZipDirectory& directory) noexcept {
  uint64_t live = 0;
  for (const auto& [key, entry] : directory.members) {
    live += entry.compressed_size + kLocalHeaderFixedSize + stored_member_name(entry).size();
  }
  return live;
}

// Marks the directory for compaction when dead bytes outweigh both the live ones and the floor.
// With 5,000,000 bytes behind the prefix and 2,000,000 live, 3,000,000 are dead and the flag is
// set; with 2,500,000 live out of 3,000,000 the 500,000 dead bytes stay. It does not clear the
// flag, which write_back_locked does after relocating.
void note_dead_bytes(ZipDirectory& directory) noexcept {
  // The minimum keeps the subtraction from wrapping when the prefix is longer than the append
  // position; the data length is then 0.
  const uint64_t data = append_position(directory) - std::min(append_position(directory), directory.prefix_length);
  const uint64_t live = live_bytes(directory);
  const uint64_t dead = data > live ? data - live : 0;
  if (dead > live && dead > kDeadBytesFloor) directory.compaction_needed = true;
}

// Receives a member's encoded bytes and writes them behind its local
// header: one write for a member under 1 MiB, else pieces of at least 1 MiB
// behind a header reserved for the final sizes and rewritten at the end.
// The sink of a member's encoder: encoded bytes are written behind the local
// header in pieces of at least kWriterFlushSize.
class MemberWriter final : public coding::ByteSink {
 public:
  MemberWriter(ArchiveStore& store, ZipEntry entry) : store_(store), entry_(std::move(entry)) {}

  Status write(std::string_view bytes) override {
    // Encoders may hand over many small parts, so they are gathered first. After parts of 700,000
    // and 400,000 bytes the buffer holds 1,100,000, passes kWriterFlushSize and goes out in one
    // store write.
    pending_ += bytes;
    encoded_ += bytes.size();
    if (pending_.size() >= kWriterFlushSize) return flush_pending(false);
    return ok();
  }
  // What is pending goes out with the header at finish.
  Status flush() override { return ok(); }
  // Counts every byte taken from the encoder, written out or still pending. It is thus the
  // compressed position reached in the member's data, which write_member_locked records for
  // restart points.
  uint64_t encoded() const noexcept { return encoded_; }

  // Writes what is pending and the final header; answers the data start.
  Result<uint64_t> finish(ZipEntry entry) {
    // The entry given at construction had no sizes or CRC yet. The final one must be in place
    // before the last flush, because a member that fits in one write gets its header from it right
    // there.
    entry_ = std::move(entry);
    KS_TRY(flush_pending(true));
    // Data already stands directly behind the reserved header, so the final one must take exactly
    // the same room. It is therefore written with the same `true` as the reserved header was.
    if (reserved_) {
      std::string header;
      write_local_header(entry_, true, header);
      KS_TRY(store_.pwrite_all(entry_.local_header_offset, header));
    }
    return entry_.local_header_offset + header_length_;
  }

 private:
  Status flush_pending(bool final) {
    // The first call settles the layout. If it is also the last, the header is written with its
    // final values together with the data; otherwise a header is reserved and finish comes back to
    // rewrite it.
    if (!header_written_) {
      std::string bytes;
      write_local_header(entry_, !final, bytes);
      // Measured before the pending data is appended, since later pieces and the answered data
      // start are reckoned from the header's length alone.
      header_length_ = bytes.size();
      bytes += pending_;
      KS_TRY(store_.pwrite_all(entry_.local_header_offset, bytes));
      header_written_ = true;
      reserved_ = !final;
    } else {
      // Later pieces follow what has been written. With the header at 1,000, 50 bytes long, and
      // 1,100,000 data bytes out, the next piece goes to 1,101,050.
      KS_TRY(store_.pwrite_all(entry_.local_header_offset + header_length_ + written_, pending_));
    }
    written_ += pending_.size();
    pending_.clear();
    return ok();
  }

  ArchiveStore& store_;
  ZipEntry entry_;
  std::string pending_;
  uint64_t header_length_ = 0;
  uint64_t written_ = 0;
  uint64_t encoded_ = 0;
  bool header_written_ = false;
  bool reserved_ = false;
};

// The bytes of [position, position + length), fewer at the end of the store,
// read straight into their buffer (no zero fill first).
Result<std::string> read_stored_bytes(ArchiveStore& store, uint64_t position, uint64_t length) {
  std::string out;
  // The callback below has to answer a byte count, so a store failure is parked here and returned
  // once the string is whole again.
  std::optional<Error> failure;
  try {
    const auto n = static_cast<std::size_t>(length);
    // The room is `n`, whatever count the library hands the callback.
    out.resize_and_overwrite(n, [&](char* data, std::size_t) {
      std::size_t done = 0;
      while (done < n) {
        Result<uint64_t> got = store.pread(position + done, std::span<char>(data + done, n - done));
        if (!got) {
          failure = std::move(got).error();
          break;
        }
        // The store has ended early. The shorter string is answered without an error, and
        // read_member_bytes compares its length with the recorded one.
        if (*got == 0) break;
        done += static_cast<std::size_t>(*got);
      }
      return done;
    });
  } catch (const std::bad_alloc&) {
    // The length comes from the archive's own records and may be larger than any memory, so a
    // failed allocation is answered as an ordinary error instead of an exception.
    return zip_io_error(IoKind::OutOfMemory, fmt::format("cannot hold {} stored bytes in memory", length));
  } catch (const std::length_error&) {
    return zip_io_error(IoKind::OutOfMemory, fmt::format("cannot hold {} stored bytes in memory", length));
  }
  if (failure) return std::move(*failure);
  return out;
}

// A failure of a member's decoder, named after the member: bytes that are
// not of the member's coding, or a stream cut short by the member's end.
// Failures of the store pass as they are.
Error member_decoding_error(const ZipEntry& entry, Error failure) {
  const auto* io = error_as<errors::Io>(failure);
  if (io == nullptr || (io->error.kind() != IoKind::InvalidData && io->error.kind() != IoKind::UnexpectedEof)) {
    return failure;
  }
  return zip_codec_error(entry.local_header_offset,
                         fmt::format("the member {} cannot be decoded: {}", entry.key, failure.message()));
}

// Stored content is as long as the stored bytes, which lie in the archive.
// Compressed content whose recorded size claims more than the decoder lets
// the stored bytes expand to is a bomb, refused on every path before any
// decoding; content within it is held to the recorded size as it decodes.
Status check_recorded_expansion(const ZipEntry& entry) {
  if (entry.method == kMethodStored || entry.uncompressed_size <= coding::expansion_bound(entry.compressed_size)) {
    return ok();
  }
  return zip_codec_error(entry.local_header_offset,
                         fmt::format("the member {} records {} bytes of content in {} stored bytes, more than {} to 1 "
                                     "past the first {} bytes: refused as a decompression bomb",
                                     entry.key, entry.uncompressed_size, entry.compressed_size,
                                     coding::kMaxExpansion, coding::kExpansionFloor));
}

Error past_recorded_size(const ZipEntry& entry) {
  return zip_codec_error(entry.local_header_offset, fmt::format("the member {} decodes past its recorded size of {} bytes",
                                                                entry.key, entry.uncompressed_size));
}

Error short_of_recorded_size(const ZipEntry& entry, uint64_t ended) {
  return zip_codec_error(entry.local_header_offset,
                         fmt::format("the member {} ends after {} bytes, short of its recorded size of {} bytes",
                                     entry.key, ended, entry.uncompressed_size));
}

// The content of one member from an uncompressed offset, held to what its
// central record states: never a byte past the recorded size, an end exactly
// there, and for a reading from the start the recorded CRC-32. The checks run
// when the last recorded byte is handed out, so a reader that stops at the
// recorded size (a whole read in pieces, a cursor) is checked as surely as
// one that reads on to the end; a failed check hands out no byte of that read.
class MemberContentReader final : public ByteSource {
 public:
  // A reader opened at or past the recorded size starts out done, which is the one case where
  // `inner` may be null. An empty member read from offset 0 is not done: its first read still runs
  // the end and CRC checks. Hashing is on only from offset 0, since a partial CRC cannot be
  // compared with the recorded one.
  MemberContentReader(ZipEntry entry, std::unique_ptr<ByteSource> inner, uint64_t offset)
      : entry_(std::move(entry)), inner_(std::move(inner)), position_(offset), hashing_(offset == 0),
        done_(offset > 0 && offset >= entry_.uncompressed_size) {}

  Result<uint64_t> read(std::span<char> out) override {
    if (out.empty() || done_) return uint64_t{0};
    // Reached by the first read of an empty member; for other members the read that hands out the
    // last byte has already run finish.
    if (position_ == entry_.uncompressed_size) {
      KS_TRY(finish());
      return uint64_t{0};
    }
    // Never asks past the recorded size. At position 90 of a 100-byte member, a 64-byte buffer
    // requests 10 bytes, and what may follow them is left for the probe in finish.
    const uint64_t want = std::min<uint64_t>(out.size(), entry_.uncompressed_size - position_);
    Result<uint64_t> got = inner_->read(out.first(static_cast<std::size_t>(want)));
    if (!got) return member_decoding_error(entry_, std::move(got).error());
    if (*got == 0) return short_of_recorded_size(entry_, position_);
    if (hashing_) crc_ = zip_crc32(crc_, std::string_view(out.data(), static_cast<std::size_t>(*got)));
    position_ += *got;
    // When a check fails here the error is returned in place of the count, although `out` has been
    // filled; the caller must not use those bytes.
    if (position_ == entry_.uncompressed_size) KS_TRY(finish());
    return *got;
  }

 private:
  // At the recorded size: the content must end there and hash as recorded.
  Status finish() {
    // Set before the checks so that they run once; later reads answer 0 without touching inner_
    // again.
    done_ = true;
    // Asking for one more byte tells an exact end from content that runs on past its recorded
    // size.
    char probe = 0;
    Result<uint64_t> more = inner_->read(std::span<char>(&probe, 1));
    if (!more) return member_decoding_error(entry_, std::move(more).error());
    if (*more != 0) return past_recorded_size(entry_);
    if (hashing_ && crc_ != entry_.crc32) return crc_mismatch_error(entry_, crc_);
    return ok();
  }

  ZipEntry entry_;
  std::unique_ptr<ByteSource> inner_;
  // The uncompressed position of the next byte, counted from the start of the member even when
  // reading began further in.
  uint64_t position_;
  uint32_t crc_ = 0;
  bool hashing_;
  bool done_;
};

}  // namespace

// Repeats pread until `out` is full, because one call may answer fewer bytes than asked for. An
// empty `out` succeeds without a read, and the end of the store before `out` is full is a
// short-read error.
Status pread_exact(ArchiveStore& store, uint64_t position, std::span<char> out) {
  uint64_t done = 0;
  while (done < out.size()) {
    KS_ASSIGN_OR_RETURN(const uint64_t got, store.pread(position + done, out.subspan(done)));
    if (got == 0) return iobase::error_short_read(out.size(), position, done);
    done += got;
  }
  return ok();
}

// The archive's store as the member readers share it: each positional read
// is made under the archive's lock, and stops with an error once the
// archive's member data has been relocated, since its positions then hold
// other bytes.
class MemberStoreReads final : public holder::SharedPositionalStore {
 public:
  // The shared pointer keeps the archive and its store alive for as long as a reader is open, even
  // after every other holder has let go.
  MemberStoreReads(std::shared_ptr<ZipArchive> archive, uint64_t generation)
      : archive_(std::move(archive)), generation_(generation) {}

  Result<uint64_t> locked_pread(uint64_t position, std::span<char> out) override {
    // The generation is compared under the same lock as the read, so no relocation can slip in
    // between. The lock is let go after each read, so writers can take their turn between two
    // reads of one member.
    auto lock = parallel::lock_blocking(archive_->mutex_);
    if (archive_->generation_ != generation_) {
      return zip_codec_error(position, "the archive's member data moved while a member was being read");
    }
    return archive_->store_->pread(position, out);
  }

 private:
  std::shared_ptr<ZipArchive> archive_;
  uint64_t generation_;
};

namespace {

// The turn of the archive file's writers, in every process.
class FileClaim final : public StoreClaim {
 public:
  explicit FileClaim(local::WritersTurn turn) : turn_(std::move(turn)) {}

 private:
  // Not read anywhere; it is kept so that the turn lives exactly as long as the claim.
  local::WritersTurn turn_;
};

// The claim of an archive stored inside another one: it holds the outer archive's commit turn
// while the inner archive is being changed.
class OuterCommitClaim final : public StoreClaim {
 public:
  OuterCommitClaim(std::shared_ptr<ZipArchive> outer, ArchiveCommit commit)
      : outer_(std::move(outer)), commit_(std::move(commit)) {}

 private:
  // Declared before commit_ and so destroyed after it. The commit's destructor calls end_commit
  // through a plain pointer, which needs the outer archive to be alive still.
  std::shared_ptr<ZipArchive> outer_;
  ArchiveCommit commit_;
};

}  // namespace

// Finds what lies under the store and claims that. A local file gives a path and takes its
// writers' turn; a member or path inside a zip gives the outer archive and takes that one's commit
// turn, which claims its own store in the same way, so nested archives are claimed outwards. Other
// kinds succeed with a null claim, which callers must accept.
Result<std::unique_ptr<StoreClaim>> HandleStore::claim_for_commit(std::chrono::milliseconds wait_limit) {
  std::optional<std::string> path;
  std::shared_ptr<ZipArchive> outer;
  switch (handle_.handle_kind()) {
    case iobase::HandleKind::LocalFile: path = static_cast<const local::LocalFile&>(handle_.held()).path(); break;
    case iobase::HandleKind::LocalPath:
      // A local path without a location leaves `path` unset and falls through to the null claim at
      // the end.
      if (std::optional<uri::Url> location = handle_.url()) {
        KS_ASSIGN_OR_RETURN(path, local::path_of_location(*location));
      }
      break;
    case iobase::HandleKind::ZipMember: outer = static_cast<const ZipMember&>(handle_.held()).archive(); break;
    case iobase::HandleKind::ZipPath: outer = static_cast<const ZipPath&>(handle_.held()).archive(); break;
    default: break;
  }
  if (path) {
    KS_ASSIGN_OR_RETURN(local::WritersTurn turn, local::WritersTurn::for_write(*path, wait_limit));
    return std::unique_ptr<StoreClaim>(std::make_unique<FileClaim>(std::move(turn)));
  }
  if (outer) {
    KS_ASSIGN_OR_RETURN(ArchiveCommit commit, outer->begin_commit());
    return std::unique_ptr<StoreClaim>(std::make_unique<OuterCommitClaim>(std::move(outer), std::move(commit)));
  }
  return std::unique_ptr<StoreClaim>();
}

ArchiveCommit::~ArchiveCommit() {
  // A commit without an archive holds no turn and has nothing to end.
  if (archive_ != nullptr) archive_->end_commit();
}

// Takes this thread's turn at changing the archive: first commit_mutex_, then the store's claim,
// then a check that the loaded directory still matches the store. It locks mutex_ itself, so
// callers ask for the turn before they lock mutex_. Calls nest within a thread: clear_member holds
// a turn while write_member begins another.
Result<ArchiveCommit> ZipArchive::begin_commit() {
  const std::thread::id self = std::this_thread::get_id();
  // Only this thread stores its own id here, so a match proves that it already holds the turn.
  // commit_depth_ can then be raised without any further lock.
  if (commit_owner_.load(std::memory_order_acquire) == self) {
    ++commit_depth_;
    return ArchiveCommit(this);
  }
  // Tried without waiting first, so that the blocking scope is entered only when another writer is
  // in the way.
  if (!commit_mutex_.try_lock()) {
    bool taken = false;
    {
      parallel::BlockingScope scope;
      taken = commit_mutex_.try_lock_for(kCommitWaitLimit);
    }
    if (!taken) {
      return zip_io_error(IoKind::TimedOut,
                          fmt::format("cannot change {}: another writer held its turn at changing the archive for "
                                      "more than {} seconds; nothing was written",
                                      member_location_text(""),
                                      std::chrono::duration<double>(kCommitWaitLimit).count()));
    }
  }
  Result<std::unique_ptr<StoreClaim>> claim = store_->claim_for_commit(kCommitWaitLimit);
  if (!claim) {
    // No ArchiveCommit exists yet whose destructor would release the turn, so each failure from
    // here on has to unlock by hand.
    commit_mutex_.unlock();
    return std::move(claim).error();
  }
  Status refreshed = ok();
  {
    // What was loaded before the turn may be older than what stands: the
    // change starts from the stored archive (a directory holding changes of
    // this handle's own is kept).
    auto lock = parallel::lock_blocking(mutex_);
    // A dirty directory describes members that no stored directory lists yet. Reading it again
    // would lose them, so only one without changes is compared with the store.
    if (directory_ && !directory_->dirty) {
      refreshed = store_->reopen();
      Result<bool> unchanged = refreshed ? stored_archive_unchanged_locked() : Result<bool>(false);
      if (!unchanged) refreshed = std::move(unchanged).error();
      if (!refreshed || !*unchanged) {
        // Dropping the directory makes the next use load it afresh, and the raised generation
        // stops readers whose positions came from the old one.
        directory_.reset();
        ++generation_;
      }
    }
  }
  if (!refreshed) {
    // Let go in the same order as in end_commit: the store's claim first, then the mutex that lets
    // the next thread in.
    claim->reset();
    commit_mutex_.unlock();
    return std::move(refreshed).error();
  }
  commit_claim_ = std::move(*claim);
  commit_depth_ = 1;
  // Published last: a thread that finds its own id here relies on the claim and the depth being
  // set.
  commit_owner_.store(self, std::memory_order_release);
  return ArchiveCommit(this);
}

void ZipArchive::end_commit() noexcept {
  // An inner commit only lowers the depth; the outermost one releases the turn.
  if (--commit_depth_ > 0) return;
  // Cleared while the mutex is still held. Done after the unlock, it could wipe out the id the
  // next writer has just stored.
  commit_owner_.store(std::thread::id(), std::memory_order_release);
  // The store's claim is let go before the turn, so that a writer let in
  // next claims it anew.
  commit_claim_.reset();
  commit_mutex_.unlock();
}

// The archive must be owned by a shared pointer, because open_member_reader calls shared_from_this
// to keep it alive behind its readers.
std::shared_ptr<ZipArchive> ZipArchive::mount(std::unique_ptr<ArchiveStore> store, ArchiveSettings settings) {
  return std::make_shared<ZipArchive>(std::move(store), settings);
}

// The location is asked of store_, since the parameter has been moved from by then. It is kept so
// that member locations can be built without locking the store.
ZipArchive::ZipArchive(std::unique_ptr<ArchiveStore> store, ArchiveSettings settings)
    : store_(std::move(store)), settings_(settings), location_(store_->location()) {}

// The member's path becomes the fragment of the archive's location. For a nested archive whose
// fragment is already inner.zip, the member a/b.txt gets inner.zip//a/b.txt; without a fragment it
// is just a/b.txt. When a fragment cannot be decoded or set, the archive's own location is
// answered, so that messages always have something to show.
uri::Uri ZipArchive::member_location(std::string_view path) const {
  const std::string_view stripped = trim_trailing_slashes(path);
  std::string fragment;
  if (const auto present = location_.fragment()) {
    Result<Text> decoded = uri::percent_decode(Text::from_lossy(*present), Word("uri fragment"));
    if (!decoded) return location_;
    if (!decoded->view().empty()) fragment = fmt::format("{}//{}", decoded->view(), stripped);
  }
  if (fragment.empty()) {
    if (stripped.empty()) return location_;
    fragment = std::string(stripped);
  }
  Result<uri::Uri> placed = uri::set_fragment_text(location_, fragment);
  return placed ? std::move(*placed) : location_;
}

std::string ZipArchive::member_location_text(std::string_view path) const {
  return iobase::mask_secrets(member_location(path).to_string());
}

Result<std::optional<iobase::IOBaseVariant>> ZipArchive::archive_parent() {
  auto lock = parallel::lock_blocking(mutex_);
  return store_->parent();
}

// Runs a change on the bare store with nothing cached. The directory is dropped beforehand,
// unsaved changes included, whatever `change` answers. mutex_ is held during the call, so `change`
// works on the store it is handed and does not call back into this archive.
Status ZipArchive::with_store_unloaded(const std::function<Status(ArchiveStore&)>& change) {
  KS_ASSIGN_OR_RETURN(ArchiveCommit turn, begin_commit());
  auto lock = parallel::lock_blocking(mutex_);
  directory_.reset();
  ++generation_;
  return change(*store_);
}

uint64_t ZipArchive::generation() {
  auto lock = parallel::lock_blocking(mutex_);
  return generation_;
}

// Expects mutex_ to be held. It answers the directory in memory or reads it: the end record, the
// zip64 record if a field is saturated, then the central records. The pointer aims into directory_
// and is void once that is reset. directory_ is assigned after everything has been read, so a
// failed load leaves none behind.
Result<ZipDirectory*> ZipArchive::load_directory_locked() {
  if (directory_) return &*directory_;
  KS_ASSIGN_OR_RETURN(const uint64_t size, store_->size());
  // An empty store counts as an archive without members rather than as a damaged one, so a new
  // file can be written into directly.
  if (size == 0) {
    directory_.emplace();
    return &*directory_;
  }
  if (size < kEndRecordSize) {
    return zip_codec_error(0, fmt::format("expected at least {} bytes of zip archive, got {}", kEndRecordSize, size));
  }
  const uint64_t window_length = std::min(size, kEndWindow);
  const uint64_t window_start = size - window_length;
  // This one read often covers the directory as well; window_or_read then serves the later ranges
  // from it without going back to the store.
  KS_ASSIGN_OR_RETURN(const std::string window, store_->read_range(window_start, window_length));
  auto no_end_record = [&] {
    return zip_codec_error(window_start, "expected an end of central directory record in the archive's last 64 KiB");
  };
  // The read may have answered fewer bytes than asked for, and the subtraction below would wrap on
  // a shorter window.
  if (window.size() < kEndRecordSize) return no_end_record();

  // The end record nearest the end whose comment ends exactly at the end of
  // the archive, else the nearest one whose comment fits.
  std::optional<std::size_t> found;
  std::optional<std::size_t> nearest;
  // Counts down to and including 0 without an unsigned index passing below it. The first position
  // tested is the last one that leaves room for a whole fixed record.
  for (std::size_t i = window.size() - kEndRecordSize + 1; i-- > 0;) {
    if (load_u32(window.data() + i) != kEndRecordSignature) continue;
    const std::size_t end = i + kEndRecordSize + load_u16(window.data() + i + 20);
    if (end == window.size()) {
      found = i;
      break;
    }
    // A record whose comment ends early is kept as second choice, which admits archives with
    // foreign bytes behind them. A comment that would run past the window disqualifies its record.
    if (end < window.size() && !nearest) nearest = i;
  }
  if (!found) found = nearest;
  if (!found) return no_end_record();
  const uint64_t end_position = window_start + *found;

  RecordCursor cursor(std::string_view(window).substr(*found), end_position);
  KS_ASSIGN_OR_RETURN(const uint32_t signature, cursor.read_u32());
  if (signature != kEndRecordSignature) {
    return zip_codec_error(end_position, fmt::format("expected an end of central directory record, got {}",
                                                     signature_text(signature)));
  }
  KS_ASSIGN_OR_RETURN(const uint16_t this_disk, cursor.read_u16());
  KS_ASSIGN_OR_RETURN(const uint16_t start_disk, cursor.read_u16());
  KS_ASSIGN_OR_RETURN(const uint16_t on_this_disk, cursor.read_u16());
  KS_ASSIGN_OR_RETURN(const uint16_t total16, cursor.read_u16());
  KS_ASSIGN_OR_RETURN(const uint32_t size32, cursor.read_u32());
  KS_ASSIGN_OR_RETURN(const uint32_t offset32, cursor.read_u32());
  KS_ASSIGN_OR_RETURN(const uint16_t comment_length, cursor.read_u16());
  KS_ASSIGN_OR_RETURN(const std::string_view comment,
                      cursor.take_bytes(std::min<uint64_t>(comment_length, cursor.remaining())));
  KS_TRY(check_single_volume(this_disk, start_disk));
  // A saturated total says that the real count is in the zip64 record, so the difference from the
  // count on this volume proves nothing then.
  if (total16 != on_this_disk && total16 != kSaturated16) {
    return zip_unsupported(Word("reading a zip archive whose directory is split across volumes"),
                           fmt::format("{} of {} records on this volume", on_this_disk, total16));
  }

  uint64_t total = total16;
  uint64_t directory_size = size32;
  uint64_t directory_offset = offset32;
  uint64_t reference = end_position;
  // One saturated field is enough to look for the zip64 records. The test on end_position keeps
  // the subtraction below from wrapping when no locator could fit in front.
  if ((total16 == kSaturated16 || offset32 == kSaturated32 || size32 == kSaturated32) &&
      end_position >= kZip64LocatorSize) {
    const uint64_t locator_position = end_position - kZip64LocatorSize;
    KS_ASSIGN_OR_RETURN(const std::string locator,
                        window_or_read(*store_, window, window_start, locator_position, kZip64LocatorSize));
    KS_ASSIGN_OR_RETURN(const std::optional<uint64_t> zip64_offset, read_zip64_locator(locator, locator_position));
    // Without a locator the plain values stand, since an archive may really hold exactly 65,535
    // members.
    if (zip64_offset) {
      KS_ASSIGN_OR_RETURN(const std::string record,
                          window_or_read(*store_, window, window_start, *zip64_offset, kZip64EndRecordSize));
      KS_ASSIGN_OR_RETURN(const Zip64End zip64, read_zip64_end_record(record, *zip64_offset));
      total = zip64.total_records;
      directory_size = zip64.directory_size;
      directory_offset = zip64.directory_offset;
      // The central directory is expected to end where the first of the end records begins, which
      // is now the zip64 record.
      reference = *zip64_offset;
    }
  }
  // The sum is formed in 64 bits below and must not wrap.
  if (directory_offset > std::numeric_limits<uint64_t>::max() - directory_size) {
    return zip_codec_error(reference, "the central directory extends past the address space");
  }
  // The directory must end at `reference`; the difference from the recorded end is what was put in
  // front of the archive. With offset 1,000, size 200 and the end record at 1,300 the shift is
  // 100: the directory really begins at 1,100, and a member recorded at 0 lies at 100. A negative
  // shift moves positions back and leaves the prefix at 0.
  const __int128 shift =
      static_cast<__int128>(reference) - static_cast<__int128>(directory_offset + directory_size);
  const std::optional<uint64_t> directory_position = shifted(directory_offset, shift);
  if (!directory_position) return offset_outside(reference, directory_offset);

  ZipDirectory directory;
  directory.comment = std::string(comment);
  directory.directory_position = *directory_position;
  directory.prefix_length = shift > 0 ? static_cast<uint64_t>(shift) : 0;
  directory.archive_size = size;
  directory.stored_end = size;
  // The stored bytes from the directory to the end are kept for comparison, because another writer
  // can leave an archive of the very same size.
  if (*directory_position <= size) {
    KS_ASSIGN_OR_RETURN(directory.stored_tail, window_or_read(*store_, window, window_start, *directory_position,
                                                              size - *directory_position));
  }

  KS_ASSIGN_OR_RETURN(const std::string central,
                      window_or_read(*store_, window, window_start, *directory_position, directory_size));
  RecordCursor records(central, *directory_position);
  // Ends at the stated count or when too little is left for another fixed record, whichever comes
  // first.
  for (uint64_t n = 0; n < total && records.remaining() >= kCentralRecordFixedSize; ++n) {
    const uint64_t record_position = records.position();
    KS_ASSIGN_OR_RETURN(const uint32_t record_signature, records.read_u32());
    if (record_signature != kCentralRecordSignature) {
      return zip_codec_error(record_position, fmt::format("expected a central directory record, got {}",
                                                          signature_text(record_signature)));
    }
    ZipEntry entry;
    KS_ASSIGN_OR_RETURN(entry.version_made_by, records.read_u16());
    KS_TRY(records.read_u16());
    KS_ASSIGN_OR_RETURN(entry.flags, records.read_u16());
    KS_ASSIGN_OR_RETURN(entry.method, records.read_u16());
    KS_ASSIGN_OR_RETURN(const uint16_t dos_time, records.read_u16());
    KS_ASSIGN_OR_RETURN(const uint16_t dos_date, records.read_u16());
    KS_ASSIGN_OR_RETURN(entry.crc32, records.read_u32());
    // The 32-bit fields are put into this struct first, and read_extra_fields receives the same
    // struct, so a wider value from an extra field can take their place before the entry copies
    // them.
    ExtraValues values;
    KS_ASSIGN_OR_RETURN(values.compressed_size, records.read_u32());
    KS_ASSIGN_OR_RETURN(values.uncompressed_size, records.read_u32());
    KS_ASSIGN_OR_RETURN(const uint16_t name_length, records.read_u16());
    KS_ASSIGN_OR_RETURN(const uint16_t extra_length, records.read_u16());
    KS_ASSIGN_OR_RETURN(const uint16_t comment_bytes, records.read_u16());
    KS_TRY(records.read_u16());
    KS_TRY(records.read_u16());
    KS_ASSIGN_OR_RETURN(entry.external_attributes, records.read_u32());
    KS_ASSIGN_OR_RETURN(values.local_header_offset, records.read_u32());
    KS_ASSIGN_OR_RETURN(const std::string_view raw_name, records.take_bytes(name_length));
    KS_ASSIGN_OR_RETURN(const std::string_view extra, records.take_bytes(extra_length));
    KS_ASSIGN_OR_RETURN(const std::string_view member_comment, records.take_bytes(comment_bytes));
    KS_TRY(read_extra_fields(extra, record_position, values));

    // A name from the Unicode path field is preferred; the raw bytes are decoded only when there
    // is none to use.
    std::optional<std::string> name = unicode_path_name(raw_name, values.unicode_path);
    if (!name) name = decode_zip_text(raw_name);
    entry.comment = decode_zip_text(member_comment);
    // A time from the extra fields wins, as the DOS fields count in steps of two seconds.
    entry.modified_nanos = values.modified_nanos ? *values.modified_nanos : dos_to_unix_nanos(dos_date, dos_time);
    entry.compressed_size = values.compressed_size;
    entry.uncompressed_size = values.uncompressed_size;
    entry.block_index = std::move(values.block_index);
    // Member offsets are off by the same prefix as the directory's, so they are moved by the same
    // shift.
    const std::optional<uint64_t> header = shifted(values.local_header_offset, shift);
    if (!header && shift < 0) {
      // The end record places the directory past where it begins: that
      // offset is the one at fault, not the member's.
      return zip_codec_error(reference, fmt::format("a recorded offset of {} does not lie in the archive: the central "
                                                    "directory it places begins at {}",
                                                    directory_offset, *directory_position));
    }
    if (!header) return offset_outside(reference, values.local_header_offset);
    entry.local_header_offset = *header;
    KS_ASSIGN_OR_RETURN(entry.key, member_key(*name));
    // The stored bytes are kept when the key differs from them, because the local header is
    // compared with the stored name and not with the key.
    if (entry.key != raw_name) entry.raw_name = std::string(raw_name);
    // Copied first, since the entry that owns the key is moved in the same call. When two records
    // give the same key, the later one replaces the earlier.
    const std::string key = entry.key;
    directory.members.insert_or_assign(key, std::move(entry));
  }
  // Bytes in front of the first member belong to whatever put them there (a
  // stub that runs the archive, say): compaction starts behind them, also
  // once a write-back has recorded the offsets from the start of the store.
  uint64_t first_member = directory.directory_position;
  // If offsets are recorded from the start of the store, the shift is 0 and says nothing of a
  // stub. With the first member at 500 the prefix becomes 500. Without members it reaches up to
  // the directory.
  for (const auto& [key, entry] : directory.members) first_member = std::min(first_member, entry.local_header_offset);
  directory.prefix_length = std::max(directory.prefix_length, first_member);
  directory_ = std::move(directory);
  return &*directory_;
}

// Needs a loaded directory and compares it with the store: the size first, which is cheap, then
// the bytes from the directory to the end. Member data is not compared.
Result<bool> ZipArchive::stored_archive_unchanged_locked() {
  const ZipDirectory& directory = *directory_;
  KS_ASSIGN_OR_RETURN(const uint64_t size, store_->size());
  if (size != directory.stored_end) return false;
  // Keeps the length below from wrapping.
  if (directory.stored_end < directory.directory_position) return false;
  KS_ASSIGN_OR_RETURN(const std::string tail, store_->read_range(directory.directory_position,
                                                                 directory.stored_end - directory.directory_position));
  return tail == directory.stored_tail;
}

// The entry point for look-ups and changes, which should see what other writers have stored. It
// notices a changed size only; begin_commit makes the full comparison. A dirty directory is kept.
// Code that already holds an entry calls load_directory_locked instead, which does not look for
// changes.
Result<ZipDirectory*> ZipArchive::current_directory_locked() {
  if (directory_ && !directory_->dirty) {
    KS_ASSIGN_OR_RETURN(const uint64_t size, store_->size());
    if (size != directory_->stored_end) {
      directory_.reset();
      ++generation_;
      KS_TRY(store_->reopen());
    }
  }
  return load_directory_locked();
}

Result<ZipDirectory> ZipArchive::directory() {
  auto lock = parallel::lock_blocking(mutex_);
  KS_ASSIGN_OR_RETURN(ZipDirectory * directory, current_directory_locked());
  // Answers a copy, which the caller can use after the lock is gone.
  return *directory;
}

Result<std::optional<ZipEntry>> ZipArchive::find_member_entry(std::string_view key) {
  auto lock = parallel::lock_blocking(mutex_);
  KS_ASSIGN_OR_RETURN(ZipDirectory * directory, current_directory_locked());
  // The key is looked up exactly as given, without normalisation. A missing member is an empty
  // optional, not an error.
  const auto it = directory->members.find(std::string(key));
  if (it == directory->members.end()) return std::optional<ZipEntry>();
  return std::optional<ZipEntry>(it->second);
}

// Finds where a member's data begins, which depends on the name and extra lengths in its local
// header and so cannot be told from the central record. The answer is kept per key in
// data_offsets, so the header is read and checked once.
Result<uint64_t> ZipArchive::locate_member_data_locked(const ZipEntry& entry) {
  KS_ASSIGN_OR_RETURN(ZipDirectory * directory, load_directory_locked());
  if (const auto it = directory->data_offsets.find(entry.key); it != directory->data_offsets.end()) {
    return it->second;
  }
  // The local header must carry the name of the central record: one local
  // entry claimed by several central records, or a name that differs
  // between the two, is not read as this member.
  const std::string_view name = stored_member_name(entry);
  // Room for the fixed part and a name as long as the central one, so that a single read fetches
  // both.
  std::string header(kLocalHeaderFixedSize + name.size(), '\0');
  KS_TRY(pread_exact(*store_, entry.local_header_offset, header));
  KS_ASSIGN_OR_RETURN(const uint64_t start, read_local_header(std::string_view(header).substr(0, kLocalHeaderFixedSize),
                                                              entry.local_header_offset));
  // The local name's length is taken from the header but cut to what was read, so the view stays
  // inside the buffer.
  const std::string_view local = std::string_view(header).substr(
      kLocalHeaderFixedSize, std::min<std::size_t>(load_u16(header.data() + 26), name.size()));
  // The lengths are compared as well as the bytes. For a member a.txt, a local name a.txt.bak
  // agrees in the five bytes read and is refused because 9 is not 5.
  if (load_u16(header.data() + 26) != name.size() || local != name) {
    return zip_codec_error(entry.local_header_offset,
                           fmt::format("expected the local header of the member {} to carry the same name, got {}",
                                       entry.key, decode_zip_text(local)));
  }
  directory->data_offsets[entry.key] = start;
  return start;
}

// Answers a pair of compressed and uncompressed positions to start decoding from, {0, 0} meaning
// the member's start. With blocks of 1,000 bytes and an offset of 2,500, the second point is
// chosen: decoding starts at uncompressed 2,000 and the caller skips 500. It locks mutex_ itself,
// so it is called without the lock.
Result<std::pair<uint64_t, uint64_t>> ZipArchive::choose_restart_point(const ZipEntry& entry, uint64_t offset,
                                                                       uint64_t data_start, MemberCoding coding) {
  const ZipBlockIndex& index = entry.block_index;
  const std::pair<uint64_t, uint64_t> none{0, 0};
  if (index.empty() || offset < index.block_size) return none;
  // An offset beyond the last recorded point uses that last one. Since the offset is at least one
  // block, k is at least 1 and k - 1 is a valid index.
  const uint64_t k = std::min<uint64_t>(offset / index.block_size, index.length);
  const uint64_t compressed = index.items()[k - 1];
  if (compressed == 0) return none;
  const std::pair<uint64_t, uint64_t> point{compressed, k * index.block_size};
  {
    auto lock = parallel::lock_blocking(mutex_);
    KS_ASSIGN_OR_RETURN(ZipDirectory * directory, load_directory_locked());
    // The index comes from the archive and is tested on the first point used; the outcome then
    // holds for the member until it is written again.
    if (directory->checked_restart.contains(entry.key)) {
      const auto it = directory->members.find(entry.key);
      // The check may have emptied the index since this entry was copied.
      if (it != directory->members.end() && it->second.block_index.empty()) return none;
      return point;
    }
  }
  bool right = false;
  // The test needs four bytes on either side of the point. The middle comparison comes first so
  // that the subtraction cannot wrap.
  if (compressed >= 4 && compressed <= entry.compressed_size && entry.compressed_size - compressed >= 4) {
    auto lock = parallel::lock_blocking(mutex_);
    // For a point at 100 this reads the data bytes 96 to 103, so the point itself is at index 4,
    // where the scanner has to report a restart.
    KS_ASSIGN_OR_RETURN(const std::string eight, store_->read_range(data_start + compressed - 4, 8));
    // The point is right when the scan finds a restart at its fifth byte.
    RestartScanner scanner(content_coding_of(coding));
    std::vector<uint64_t> found;
    scanner.scan(eight, found);
    right = eight.size() == 8 && std::find(found.begin(), found.end(), 4) != found.end();
  }
  auto lock = parallel::lock_blocking(mutex_);
  // The lock was released in between and the directory may have been dropped, so it is fetched
  // anew before the result is noted.
  KS_ASSIGN_OR_RETURN(ZipDirectory * directory, load_directory_locked());
  if (!right) {
    if (const auto it = directory->members.find(entry.key); it != directory->members.end()) {
      // One wrong point discards the whole index; later reads of this member decode from its
      // start.
      it->second.block_index = ZipBlockIndex{};
    }
  }
  directory->checked_restart.insert(entry.key);
  return right ? point : none;
}

// Checks a member's records against the archive before any of its content is read: not encrypted,
// a known coding, a matching local header, and stored bytes that stay within the member data. Both
// the streamed and the whole read go through here.
Result<ZipArchive::MemberData> ZipArchive::member_data(const ZipEntry& entry) {
  if (entry.flags & kFlagEncrypted) {
    return zip_unsupported(Word("reading an encrypted zip member"), member_location_text(entry.key));
  }
  KS_ASSIGN_OR_RETURN(const MemberCoding coding, member_coding(entry));
  auto lock = parallel::lock_blocking(mutex_);
  KS_ASSIGN_OR_RETURN(ZipDirectory * directory, load_directory_locked());
  KS_ASSIGN_OR_RETURN(const uint64_t data_start, locate_member_data_locked(entry));
  // Member data ends where the central directory begins (for a member
  // stored behind the directory, at the end of the archive): a recorded
  // size that reaches past it would hand out the directory's own records.
  const uint64_t end = entry.local_header_offset < directory->directory_position
                           ? directory->directory_position
                           : std::max(directory->archive_size, directory->directory_position);
  // The first test makes the subtraction in the second one valid. With data from 900 and an end at
  // 1,000, up to 100 stored bytes are accepted.
  if (data_start > end || entry.compressed_size > end - data_start) {
    return zip_codec_error(entry.local_header_offset,
                           fmt::format("the member {} records {} stored bytes from position {}, past the end of the "
                                       "member data at {}",
                                       entry.key, entry.compressed_size, data_start, end));
  }
  if (coding == MemberCoding::Identity && entry.compressed_size != entry.uncompressed_size) {
    return zip_codec_error(entry.local_header_offset,
                           fmt::format("the stored member {} records {} bytes of content in {} stored bytes", entry.key,
                                       entry.uncompressed_size, entry.compressed_size));
  }
  // The generation is taken under the same lock as the position, so a reader can tell later
  // whether that position still holds.
  return MemberData{coding, data_start, generation_};
}

// Builds the chain that a read runs through: locked store reads, the member's range of stored
// bytes, the decoder, a skip to the wanted offset, and outermost the reader that enforces the
// recorded size and CRC.
Result<std::unique_ptr<ByteSource>> ZipArchive::open_member_reader(const ZipEntry& entry, uint64_t offset) {
  KS_ASSIGN_OR_RETURN(const MemberData data, member_data(entry));
  KS_TRY(check_recorded_expansion(entry));
  // Nothing is left to read, so no source is built; MemberContentReader starts out done and does
  // not touch the null pointer.
  if (offset > 0 && offset >= entry.uncompressed_size) {
    return std::unique_ptr<ByteSource>(std::make_unique<MemberContentReader>(entry, nullptr, offset));
  }
  if (data.coding == MemberCoding::Identity) {
    // Stored content has one stored byte per content byte, so the offset applies directly to the
    // range and nothing has to be skipped.
    auto range = std::make_unique<holder::SharedRangeReader>(
        std::make_shared<MemberStoreReads>(shared_from_this(), data.generation), data.start + offset,
        entry.compressed_size - offset);
    return std::unique_ptr<ByteSource>(std::make_unique<MemberContentReader>(entry, std::move(range), offset));
  }
  KS_ASSIGN_OR_RETURN(const auto point, choose_restart_point(entry, offset, data.start, data.coding));
  const auto [compressed, uncompressed] = point;
  auto source = std::make_unique<holder::SharedRangeReader>(
      std::make_shared<MemberStoreReads>(shared_from_this(), data.generation), data.start + compressed,
      entry.compressed_size - compressed);
  std::unique_ptr<ByteSource> content = open_member_decoder(data.coding, std::move(source), entry.uncompressed_size);
  // A restart point seldom falls on the offset itself. From the point at 2,000 to the offset
  // 2,500, 500 decoded bytes are thrown away.
  if (offset > uncompressed)
    content = std::make_unique<coding::SkippingSource>(std::move(content), offset - uncompressed);
  return std::unique_ptr<ByteSource>(std::make_unique<MemberContentReader>(entry, std::move(content), offset));
}

// Makes the checks that come before decoding without reading the content, so a caller can learn of
// a refusal early.
Status ZipArchive::check_whole_read(const ZipEntry& entry) {
  KS_TRY(member_data(entry));
  return check_recorded_expansion(entry);
}

Result<std::string> ZipArchive::read_member_bytes(std::string_view key) {
  KS_ASSIGN_OR_RETURN(const std::optional<ZipEntry> entry, find_member_entry(key));
  // A missing member reads as empty content. MemberEdits::load relies on this when it starts a new
  // member.
  if (!entry) return std::string();
  KS_ASSIGN_OR_RETURN(const MemberData data, member_data(*entry));
  KS_TRY(check_recorded_expansion(*entry));
  std::string stored;
  {
    auto lock = parallel::lock_blocking(mutex_);
    // member_data has released the lock, and a compaction may have run since. The position is good
    // only while the generation is the same.
    if (generation_ != data.generation) {
      return zip_codec_error(data.start, "the archive's member data moved while a member was being read");
    }
    KS_ASSIGN_OR_RETURN(stored, read_stored_bytes(*store_, data.start, entry->compressed_size));
  }
  // read_stored_bytes answers fewer bytes at the end of the store, which shows up here before any
  // decoding.
  if (stored.size() != entry->compressed_size) {
    return zip_codec_error(entry->local_header_offset,
                           fmt::format("the member {} records {} stored bytes, but the archive holds {} of them",
                                       entry->key, entry->compressed_size, stored.size()));
  }
  std::string content;
  if (data.coding == MemberCoding::Identity) {
    content = std::move(stored);
  } else if (stored.empty()) {
    // No stored byte decodes to nothing, as the streamed reader has it.
    if (entry->uncompressed_size != 0) return short_of_recorded_size(*entry, 0);
  } else {
    // Held to the recorded size, which the check above holds to the stored
    // bytes' expansion bound.
    coding::DecodeBudget budget = coding::unbounded_budget();
    // Runs after the lock is released, so a long decoding does not hold up other users of the
    // archive. The recorded size serves as the cap on the output.
    Result<std::string> decoded = coding::decode_capped(member_content_encoding(data.coding), stored, budget,
                                                        entry->uncompressed_size);
    if (!decoded) return member_decoding_error(*entry, std::move(decoded).error());
    content = std::move(*decoded);
  }
  KS_TRY(check_member_crc(*entry, content));
  return content;
}

// Derives a folder listing from the flat member keys. Folders need no entry of their own, since
// each key also implies the folders above it. Sets take care of the many members that share one.
Result<std::vector<ListedChild>> ZipArchive::list_children(std::string_view folder, bool recursive,
                                                           bool include_dot_names) {
  auto lock = parallel::lock_blocking(mutex_);
  KS_ASSIGN_OR_RETURN(ZipDirectory * directory, current_directory_locked());
  std::set<std::string> folders;
  std::set<std::string> files;
  for (const auto& [key, entry] : directory->members) {
    const std::string_view trimmed = trim_trailing_slashes(key);
    std::string_view rest = trimmed;
    if (!folder.empty()) {
      // The character after the folder's name must be a slash: for the folder a, the key a/x
      // belongs and ab/x does not.
      if (trimmed.size() <= folder.size() || !trimmed.starts_with(folder) || trimmed[folder.size()] != '/') continue;
      rest = trimmed.substr(folder.size() + 1);
    }
    if (rest.empty()) continue;
    if (!include_dot_names) {
      // A dot at the start of any part hides the member, so a/.git/config is left out as well as
      // .git/config.
      bool dotted = rest.front() == '.';
      for (std::size_t i = rest.find('/'); !dotted && i != std::string_view::npos; i = rest.find('/', i + 1)) {
        dotted = i + 1 < rest.size() && rest[i + 1] == '.';
      }
      if (dotted) continue;
    }
    const std::size_t slash = rest.find('/');
    const bool deeper = slash != std::string_view::npos;
    // Without a slash the whole rest is taken. For the folder docs and the key docs/a/b.txt the
    // child is docs/a, a folder because more follows it.
    const std::string child = join_archive_path(folder, rest.substr(0, slash));
    const bool explicit_folder = key.ends_with('/');
    if (!recursive) {
      (deeper || explicit_folder ? folders : files).insert(child);
      continue;
    }
    if (deeper) folders.insert(child);
    (explicit_folder ? folders : files).insert(join_archive_path(folder, rest));
    for (std::size_t i = rest.rfind('/'); i != std::string_view::npos && i > 0; i = rest.rfind('/', i - 1)) {
      folders.insert(join_archive_path(folder, rest.substr(0, i)));
    }
  }
  std::vector<ListedChild> listing;
  listing.reserve(folders.size() + files.size());
  for (const std::string& path : files) {
    // A path that occurs both as a member and as a folder is listed once, as a folder.
    if (!folders.contains(path)) listing.push_back({path, false});
  }
  for (const std::string& path : folders) listing.push_back({path, true});
  std::sort(listing.begin(), listing.end(), [](const ListedChild& a, const ListedChild& b) { return a.path < b.path; });
  return listing;
}

// The root counts as a folder even in an empty archive. Any other path is one when some key begins
// with it and a slash, be that its own folder entry or a member below it.
Result<bool> ZipArchive::is_folder(std::string_view path) {
  KS_ASSIGN_OR_RETURN(const std::string normal, normalize_member_path("", path));
  if (normal.empty()) return true;
  auto lock = parallel::lock_blocking(mutex_);
  KS_ASSIGN_OR_RETURN(ZipDirectory * directory, current_directory_locked());
  // Keys below the folder begin with "path/", and sort together from there.
  const std::string below = append_slash(normal);
  const auto it = directory->members.lower_bound(below);
  return it != directory->members.end() && it->first.starts_with(below);
}

Result<bool> ZipArchive::is_member(std::string_view path) {
  auto lock = parallel::lock_blocking(mutex_);
  KS_ASSIGN_OR_RETURN(ZipDirectory * directory, current_directory_locked());
  const auto it = directory->members.find(std::string(path));
  // Keys ending in a slash are folder entries and do not count as members.
  return it != directory->members.end() && (it->first.empty() || !it->first.ends_with('/'));
}

// Encodes the content and writes it at the entry's position, then records the member in the
// directory in memory. The stored directory is not touched. The directory in memory changes only
// after all bytes and the header are written, so a failure leaves it as it was.
Result<ZipEntry> ZipArchive::write_member_locked(ZipEntry entry, std::string_view content, MemberCoding coding,
                                                 uint64_t interval) {
  MemberWriter writer(*store_, entry);
  const coding::ContentEncoding encoding =
      coding == MemberCoding::Identity ? coding::ContentEncoding::Identity : member_content_encoding(coding);
  KS_ASSIGN_OR_RETURN(std::unique_ptr<coding::Encoder> encoder,
                      coding::make_encoder(encoding, static_cast<uint8_t>(std::clamp(settings_.level, 0, 9)), writer));
  CheckpointList restarts(interval);
  uint32_t crc = 0;
  uint64_t done = 0;
  while (done < content.size()) {
    // Pieces stop exactly at the next restart point. With that point at 100,000, the pieces are
    // 65,536 and 34,464 bytes long.
    uint64_t piece = std::min<uint64_t>(content.size() - done, kCopyPiece);
    if (interval != 0) piece = std::min(piece, restarts.next - done);
    const std::string_view part = content.substr(done, piece);
    KS_TRY(encoder->write(part));
    // Taken over the uncompressed bytes, as zip records it and as the readers check it.
    crc = zip_crc32(crc, part);
    done += piece;
    // No restart is made at the very end, where no content would follow it.
    if (interval != 0 && done < content.size() && done >= restarts.next) {
      // A DEFLATE full flush (ending 00 00 FF FF) forgets the window, and a
      // Zstandard frame end starts a frame that decodes on its own.
      if (coding == MemberCoding::Zstd) {
        KS_TRY(encoder->restart_frame());
      } else {
        KS_TRY(encoder->flush());
      }
      // Read after the flush or frame end, so the encoder has handed over everything before the
      // restart and the count is the position where the next block begins.
      record_checkpoint(restarts, writer.encoded());
    }
  }
  // The encoder may still hold bytes back, so the compressed size is taken after this.
  KS_TRY(encoder->finish());
  entry.crc32 = crc;
  entry.compressed_size = writer.encoded();
  entry.uncompressed_size = content.size();
  entry.block_index = zip_block_index(restarts.stride, std::move(restarts.points));
  KS_ASSIGN_OR_RETURN(const uint64_t data_start, writer.finish(entry));
  commit_member_locked(entry, data_start);
  return entry;
}

// Brings the directory in memory up to the member just written. With data at 1,040 and 60 stored
// bytes, the directory position becomes 1,100, where the next member or the new directory goes.
// The stored archive does not list the member until a directory is written.
void ZipArchive::commit_member_locked(const ZipEntry& entry, uint64_t data_start) {
  ZipDirectory& directory = *directory_;
  directory.directory_position = data_start + entry.compressed_size;
  directory.archive_size = std::max(directory.archive_size, directory.directory_position);
  directory.members.insert_or_assign(entry.key, entry);
  directory.data_offsets[entry.key] = data_start;
  // The new data has its own restart index, which has not been tested yet.
  directory.checked_restart.erase(entry.key);
  directory.dirty = true;
  note_dead_bytes(directory);
}

// Appends the member without committing it: the caller follows up with commit_archive or
// write_back does it on closing. A member of the same name is replaced in the directory, and its
// old bytes become dead.
Result<ZipEntry> ZipArchive::write_member(std::string_view key, std::string_view content, MemberCoding coding) {
  KS_ASSIGN_OR_RETURN(std::string normal, writable_key(*this, key));
  KS_ASSIGN_OR_RETURN(ArchiveCommit turn, begin_commit());
  auto lock = parallel::lock_blocking(mutex_);
  KS_ASSIGN_OR_RETURN(ZipDirectory * directory, current_directory_locked());
  const uint64_t start = append_position(*directory);
  const auto previous = directory->members.find(normal);
  ZipEntry entry = new_member_entry(std::move(normal), start, coding,
                                    previous == directory->members.end() ? nullptr : &previous->second);
  // Stored content can be read from any offset directly and needs no restart points.
  const uint64_t interval = coding == MemberCoding::Identity ? 0 : settings_.restart_interval;
  Result<ZipEntry> written = write_member_locked(std::move(entry), content, coding, interval);
  if (!written) {
    // What this write left behind the member data is cut away again (when
    // that fails, it stays there unreferenced).
    (void)store_->truncate(start);
  }
  return written;
}

// Empties a member but keeps its name and, where it is supported, its coding. The turn is held
// over the look-up, the write and the commit, so no other writer comes between them. A missing
// member is left missing.
Status ZipArchive::clear_member(std::string_view key) {
  KS_ASSIGN_OR_RETURN(ArchiveCommit turn, begin_commit());
  KS_ASSIGN_OR_RETURN(const std::optional<ZipEntry> present, find_member_entry(key));
  if (!present) return ok();
  const MemberCoding coding = choose_member_coding(present, false, settings_.default_coding);
  KS_TRY(write_member(key, "", coding));
  return commit_archive();
}

Status ZipArchive::create_folder_entry(std::string_view path) {
  KS_TRY(check_name_characters(path));
  KS_ASSIGN_OR_RETURN(const std::string normal, normalize_member_path("", path));
  // The turn outlives the inner scope, which holds mutex_ only for the edit, because
  // commit_archive locks mutex_ again.
  KS_ASSIGN_OR_RETURN(ArchiveCommit turn, begin_commit());
  {
    auto lock = parallel::lock_blocking(mutex_);
    KS_ASSIGN_OR_RETURN(ZipDirectory * directory, current_directory_locked());
    if (normal.empty()) {
      // The root has no entry of its own; marking the directory dirty is enough for the commit to
      // write out an archive, even one without members.
      directory->dirty = true;
    } else {
      std::string key = append_slash(normal);
      KS_TRY(check_name_length(key));
      // Creating a folder that already has its entry succeeds and writes nothing.
      if (directory->members.contains(key)) return ok();
      const uint64_t start = append_position(*directory);
      ZipEntry entry = new_member_entry(std::move(key), start, MemberCoding::Identity, nullptr);
      if (Result<ZipEntry> written = write_member_locked(std::move(entry), "", MemberCoding::Identity, 0); !written) {
        (void)store_->truncate(start);
        return std::move(written).error();
      }
    }
  }
  return commit_archive();
}

// Removes the file entry and the folder entry of this name, but not what lies below the folder.
// The change is in memory until a commit, and the answer tells whether there was anything to
// remove.
Result<bool> ZipArchive::remove_member(std::string_view key) {
  KS_ASSIGN_OR_RETURN(const std::string normal, normalize_member_path("", key));
  KS_ASSIGN_OR_RETURN(ArchiveCommit turn, begin_commit());
  auto lock = parallel::lock_blocking(mutex_);
  KS_ASSIGN_OR_RETURN(ZipDirectory * directory, current_directory_locked());
  const std::string folder = append_slash(normal);
  const bool removed = directory->members.erase(normal) + directory->members.erase(folder) > 0;
  if (removed) {
    directory->data_offsets.erase(normal);
    directory->data_offsets.erase(folder);
    directory->dirty = true;
    // Set whatever the number of dead bytes, so the next commit compacts after a removal instead
    // of waiting for the floor to be passed.
    directory->compaction_needed = true;
  }
  return removed;
}

// Removes what lies below a folder and answers how many entries went. The folder's own entry
// stays, and the root is answered with 0; clearing a whole archive is done by remove_all_members.
Result<uint64_t> ZipArchive::remove_descendants(std::string_view path) {
  KS_ASSIGN_OR_RETURN(const std::string normal, normalize_member_path("", path));
  KS_ASSIGN_OR_RETURN(ArchiveCommit turn, begin_commit());
  auto lock = parallel::lock_blocking(mutex_);
  KS_ASSIGN_OR_RETURN(ZipDirectory * directory, current_directory_locked());
  if (normal.empty()) return uint64_t{0};
  const std::string below = append_slash(normal);
  uint64_t removed = 0;
  for (auto it = directory->members.lower_bound(below);
       it != directory->members.end() && it->first.starts_with(below);) {
    // Passes over docs/ itself and keys that are nothing more than docs with further slashes.
    if (it->first == below || trim_trailing_slashes(it->first).size() <= normal.size()) {
      ++it;
      continue;
    }
    it = directory->members.erase(it);
    ++removed;
  }
  if (removed > 0) {
    directory->dirty = true;
    directory->compaction_needed = true;
  }
  return removed;
}

Status ZipArchive::remove_all_members() {
  KS_ASSIGN_OR_RETURN(ArchiveCommit turn, begin_commit());
  auto lock = parallel::lock_blocking(mutex_);
  KS_ASSIGN_OR_RETURN(ZipDirectory * directory, current_directory_locked());
  // An archive that has no members is not marked dirty, so no needless commit follows.
  if (!directory->members.empty()) {
    directory->members.clear();
    directory->data_offsets.clear();
    directory->dirty = true;
    directory->compaction_needed = true;
  }
  return ok();
}

bool ZipArchive::holds_changes() {
  auto lock = parallel::lock_blocking(mutex_);
  return directory_ && directory_->dirty;
}

Status ZipArchive::commit_archive() {
  // An archive without changes is written by nobody: no turn is waited for.
  if (!holds_changes()) return ok();
  KS_ASSIGN_OR_RETURN(ArchiveCommit turn, begin_commit());
  auto lock = parallel::lock_blocking(mutex_);
  // Another thread may have written the changes while this one waited for its turn;
  // write_back_locked looks at the dirty flag again and then does nothing.
  return write_back_locked();
}

Status ZipArchive::close_archive() {
  // Declared before the lock and so released after it: the turn lasts until mutex_ is free again.
  // Without changes no turn is taken.
  std::optional<ArchiveCommit> turn;
  if (holds_changes()) {
    KS_ASSIGN_OR_RETURN(ArchiveCommit taken, begin_commit());
    turn.emplace(std::move(taken));
  }
  auto lock = parallel::lock_blocking(mutex_);
  KS_TRY(write_back_locked());
  // Reached only when the write-back succeeded. The archive stays usable, as the next call loads
  // the directory again.
  directory_.reset();
  return ok();
}

Status ZipArchive::open_archive() {
  auto lock = parallel::lock_blocking(mutex_);
  // Loads the directory now, so that a damaged archive is reported on opening and not at the first
  // look-up.
  KS_TRY(current_directory_locked());
  return ok();
}

bool ZipArchive::directory_loaded() {
  auto lock = parallel::lock_blocking(mutex_);
  return directory_.has_value();
}

// Gives up the changes in memory after a failed write-back. The store is cut back to its last
// stored end as far as that works, the directory is dropped to be read again, and open readers are
// stopped. The failure is handed back for the caller to return.
Error ZipArchive::abandon_change_locked(Error failure) {
  if (directory_) (void)store_->truncate(directory_->stored_end);
  directory_.reset();
  ++generation_;
  return failure;
}

// Copies the live members one behind the other from `start` and sets `end` behind the last.
// `start` must lie either behind all members or no higher than the first of them, or a copy would
// overwrite data still to be read.
Status ZipArchive::relocate_members_locked(ZipDirectory& directory, uint64_t start, uint64_t& end) {
  std::vector<ZipEntry> entries;
  entries.reserve(directory.members.size());
  for (const auto& [key, entry] : directory.members) entries.push_back(entry);
  // In order of position, a move towards the front fills only space whose members have already
  // been copied.
  std::stable_sort(entries.begin(), entries.end(), [](const ZipEntry& a, const ZipEntry& b) {
    return a.local_header_offset < b.local_header_offset;
  });
  // Raised before the first byte is written, so readers opened earlier fail cleanly instead of
  // reading another member's bytes.
  ++generation_;
  std::string piece(kCopyPiece, '\0');
  uint64_t to = start;
  for (ZipEntry& entry : entries) {
    const uint64_t from = entry.local_header_offset;
    std::string header(kLocalHeaderFixedSize, '\0');
    KS_TRY(pread_exact(*store_, from, header));
    KS_ASSIGN_OR_RETURN(const uint64_t data_start, read_local_header(header, from));
    const uint64_t header_length = data_start - from;
    // Sizes that do not fit 32 bits stand in the header's zip64 field, so the whole header is read
    // and patched; otherwise the fixed part is enough.
    const bool wide = entry.compressed_size >= kSaturated32 || entry.uncompressed_size >= kSaturated32;
    if (wide) {
      header.resize(header_length);
      KS_TRY(pread_exact(*store_, from, header));
    }
    // The CRC and sizes are written into the header itself, and a descriptor behind the data is
    // not copied, so the flag announcing one has to go.
    store_u16(header.data() + 6, static_cast<uint16_t>(load_u16(header.data() + 6) & ~kFlagDataDescriptor));
    store_u32(header.data() + 14, entry.crc32);
    store_u32(header.data() + 18, static_cast<uint32_t>(std::min<uint64_t>(entry.compressed_size, kSaturated32)));
    store_u32(header.data() + 22, static_cast<uint32_t>(std::min<uint64_t>(entry.uncompressed_size, kSaturated32)));
    if (wide) {
      // The zip64 field of the header takes both sizes, as far as it has room.
      std::size_t at = kLocalHeaderFixedSize + load_u16(header.data() + 26);
      while (at + 4 <= header.size()) {
        const uint16_t id = load_u16(header.data() + at);
        const uint16_t size = load_u16(header.data() + at + 2);
        if (id == 0x0001) {
          const std::size_t room = std::min<std::size_t>(size, header.size() - at - 4);
          // The zip64 field holds the uncompressed size first and the compressed one after it,
          // eight bytes each.
          if (room >= 8) store_u64(header.data() + at + 4, entry.uncompressed_size);
          if (room >= 16) store_u64(header.data() + at + 12, entry.compressed_size);
          break;
        }
        at += 4 + size;
      }
    }
    KS_TRY(store_->pwrite_all(to, header));
    const uint64_t patched = header.size();
    // What follows the patched part: the rest of the header and the data. With a header of 50
    // bytes, 30 of them patched, and 100 stored bytes, 120 remain to be copied.
    const uint64_t rest = header_length - patched + entry.compressed_size;
    for (uint64_t copied = 0; copied < rest;) {
      const uint64_t n = std::min(rest - copied, kCopyPiece);
      // Each piece is read in full before it is written, and pieces go upwards, so a move towards
      // the front works even where the old and new ranges overlap.
      KS_TRY(pread_exact(*store_, from + patched + copied, std::span<char>(piece.data(), n)));
      KS_TRY(store_->pwrite_all(to + patched + copied, std::string_view(piece.data(), n)));
      copied += n;
    }
    entry.flags = static_cast<uint16_t>(entry.flags & ~kFlagDataDescriptor);
    entry.local_header_offset = to;
    to += header_length + entry.compressed_size;
  }
  // The entries are put back only after all copies succeeded. On an earlier failure the directory
  // still has the old positions, and the caller abandons it.
  directory.members.clear();
  for (ZipEntry& entry : entries) {
    std::string key = entry.key;
    directory.members.emplace(std::move(key), std::move(entry));
  }
  directory.directory_position = to;
  directory.archive_size = std::max(directory.archive_size, to);
  // The cached data starts belong to the old positions and are found again when needed.
  directory.data_offsets.clear();
  end = to;
  return ok();
}

// Writes the central records and end records at `position` as one block and makes that the archive
// in force. Members must already stand where their entries say, since the block records their
// positions.
Status ZipArchive::write_directory_locked(ZipDirectory& directory, uint64_t position) {
  std::string bytes;
  for (const auto& [key, entry] : directory.members) write_central_record(entry, bytes);
  // Taken before the end records are appended, because they state the size of the central records
  // alone.
  const uint64_t size = bytes.size();
  write_end_records(directory.members.size(), size, position, directory.comment, bytes);
  KS_TRY(store_->pwrite_all(position, bytes));
  const uint64_t end = position + bytes.size();
  // Exactly what now stands from the directory to the end, so a later turn can recognise the
  // archive as unchanged.
  directory.stored_tail = bytes;
  // Cuts off older bytes behind the new end, so that the end record is the last thing in the
  // store.
  if (end < directory.archive_size) KS_TRY(store_->truncate(end));
  KS_TRY(store_->flush());
  directory.directory_position = position;
  directory.archive_size = end;
  directory.stored_end = end;
  // Cleared after the flush succeeded; until then the changes still count as unwritten.
  directory.dirty = false;
  return ok();
}

// Writes pending changes in one of two ways. Without compaction a new directory is appended behind
// the new members. With it, the live members are first copied to the tail and put in force there,
// then moved to the front if they fit.
Status ZipArchive::write_back_locked() {
  if (!directory_ || !directory_->dirty) return ok();
  ZipDirectory& directory = *directory_;
  if (!directory.compaction_needed) {
    if (Status done = write_directory_locked(directory, append_position(directory)); !done) {
      return abandon_change_locked(std::move(done).error());
    }
    return ok();
  }
  // First the live members are copied behind the stored archive and a
  // directory of the copies is written after them: the archive in force
  // changes only when that end record lands.
  const uint64_t tail = append_position(directory);
  uint64_t end = 0;
  Status moved = relocate_members_locked(directory, tail, end);
  if (moved) moved = write_directory_locked(directory, end);
  if (!moved) return abandon_change_locked(std::move(moved).error());
  // The copies are in force now, so the wish for compaction is met even if the move to the front
  // does not happen.
  directory.compaction_needed = false;
  // Then they move down to the front, which nothing in force refers to any
  // more, when the compacted archive ends before the copies begin.
  const uint64_t compact_end = directory.prefix_length + (end - tail);
  // Built to learn the size the directory would have; this text is not written.
  std::string central;
  for (const auto& [key, entry] : directory.members) write_central_record(entry, central);
  write_end_records(directory.members.size(), central.size(), compact_end, directory.comment, central);
  // In the example above, a directory of 2,000 bytes would end at 302,000, well before the copies
  // at 1,000,000, so they can be moved. An end past `tail` would overwrite the copies in force, so
  // they stay where they are.
  if (compact_end + central.size() > tail) return ok();
  moved = relocate_members_locked(directory, directory.prefix_length, end);
  if (moved) moved = write_directory_locked(directory, end);
  // The copies behind stay in force when the move down fails: the change
  // stands, and the directory is read again from the store.
  if (!moved) (void)abandon_change_locked(std::move(moved).error());
  return ok();
}

// Grows with zero bytes or cuts the end off. When memory runs out, the buffer keeps its old
// content and the caller gets an error.
Status resize_buffer(std::string& buffer, uint64_t size) {
  try {
    buffer.resize(static_cast<std::size_t>(size), '\0');
  } catch (const std::bad_alloc&) {
    return zip_io_error(IoKind::OutOfMemory, fmt::format("cannot hold a member of {} bytes in memory", size));
  } catch (const std::length_error&) {
    return zip_io_error(IoKind::OutOfMemory, fmt::format("cannot hold a member of {} bytes in memory", size));
  }
  return ok();
}

// Fetches the member's content on the first edit and answers the buffer from then on. It also
// notes whether the member existed and where, which flush compares to detect a change by another
// writer.
Result<std::string*> MemberEdits::load(ZipArchive& archive, std::string_view key) {
  if (buffer_) return &*buffer_;
  KS_ASSIGN_OR_RETURN(const std::optional<ZipEntry> entry, archive.find_member_entry(key));
  KS_ASSIGN_OR_RETURN(std::string content, archive.read_member_bytes(key));
  state_ = entry ? LoadState::LoadedFromEntry : LoadState::LoadedAbsent;
  stamp_ = entry ? entry->local_header_offset : 0;
  buffer_ = std::move(content);
  return &*buffer_;
}

Status MemberEdits::pwrite(ZipArchive& archive, std::string_view key, uint64_t offset, std::string_view data) {
  KS_ASSIGN_OR_RETURN(std::string * buffer, load(archive, key));
  // A write of nothing still makes the member the handle's to publish (a
  // touched name the archive lacks is created by the next flush), and like
  // any write it extends the content to its offset.
  const std::size_t at = static_cast<std::size_t>(offset);
  // The gap in front of a far write is filled with zeros. Five bytes written at 20 into a content
  // of 10 give 25 bytes, with 10 to 19 zero.
  if (at + data.size() > buffer->size()) KS_TRY(resize_buffer(*buffer, at + data.size()));
  buffer->replace(at, data.size(), data);
  dirty_ = true;
  return ok();
}

Status MemberEdits::truncate(ZipArchive& archive, std::string_view key, uint64_t size) {
  if (size == 0) {
    // Cutting to nothing needs none of the old content, so it is not loaded. If the state is still
    // NotLoaded, flush has nothing to compare and replaces whatever stands.
    buffer_.emplace();
  } else {
    KS_ASSIGN_OR_RETURN(std::string * buffer, load(archive, key));
    KS_TRY(resize_buffer(*buffer, size));
  }
  dirty_ = true;
  return ok();
}

// Publishes the buffered content as one write and one commit under a single turn, so no other
// writer gets between the comparison and the write. Without edits it does nothing.
Status MemberEdits::flush(ZipArchive& archive, std::string_view key, MemberCoding coding) {
  if (!dirty_) return ok();
  KS_ASSERT(buffer_.has_value(), "a member with edits holds its edit buffer");
  // The look-up below sees what stands once the turn is taken: a member
  // another writer changed since it was loaded is a conflict, never lost.
  KS_ASSIGN_OR_RETURN(ArchiveCommit turn, archive.begin_commit());
  if (state_ != LoadState::NotLoaded) {
    KS_ASSIGN_OR_RETURN(const std::optional<ZipEntry> entry, archive.find_member_entry(key));
    // A member that was absent must still be absent; one that was loaded must still be there with
    // its header at the same position.
    const bool unchanged = state_ == LoadState::LoadedAbsent ? !entry.has_value()
                                                             : entry && entry->local_header_offset == stamp_;
    if (!unchanged) {
      return Error::conflict(Word("the member this value was decoded from"),
                             Word("a member another handle has since written"),
                             Text::from_lossy(archive.member_location_text(key)));
    }
  }
  // The edits stay in the buffer until the archive holds them: a failed
  // write or write-back leaves this handle dirty with its edits, and the
  // archive as it was.
  KS_ASSIGN_OR_RETURN(const ZipEntry written, archive.write_member(key, *buffer_, coding));
  KS_TRY(archive.commit_archive());
  state_ = LoadState::LoadedFromEntry;
  stamp_ = written.local_header_offset;
  dirty_ = false;
  return ok();
}

// Forgets the buffered content, so the next edit loads the member again. dirty_ is left alone, and
// flush expects a buffer while it is set, so this belongs after the edits have been flushed.
void MemberEdits::unload() noexcept {
  buffer_.reset();
  state_ = LoadState::NotLoaded;
}

// An existing member keeps its coding. If its method is not one that can be written, or there is
// no member, content that is already compressed is stored as it is, and anything else gets the
// default.
MemberCoding choose_member_coding(const std::optional<ZipEntry>& entry, bool content_compressed,
                                  MemberCoding default_coding) {
  if (entry) {
    if (Result<MemberCoding> coding = member_coding(*entry); coding) return *coding;
  }
  if (content_compressed) return MemberCoding::Identity;
  return default_coding;
}

}  // namespace kestrum::zip
