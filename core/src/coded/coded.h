#pragma once
// Coded handles: a handle in front of another handle (its inner handle)
// whose stored bytes carry a content coding. The coded handle answers the
// storage interface as if the decoded bytes were stored: reads decode while
// they stream, writes are held decoded in memory and published as one
// freshly encoded value, hierarchy questions go to the inner handle.
//
// Two classes stand behind the handle union's Coded kind: IdentityCoding
// (the wrapped handle itself, every operation passed on) and Coded (gzip,
// zlib, raw DEFLATE or Zstandard). Wrapping consumes the handle; the only
// way back is into_inner, which publishes pending writes first. Dropping a
// coded handle publishes nothing.
//
// Offsets and sizes are those of the decoded content. Streams of a closed
// handle each build their own decoder over their own inner stream, in
// windows of at most 1 MiB of stored bytes. Positional reads keep the decoder
// of the last one where it stopped: a read at or after that point (a cursor,
// a page cache filling in order) continues it instead of decoding from the
// first stored byte again, so reading a value front to back in pieces costs
// one decode. The kept decoder is dropped by every change made through the
// handle and is not reused once the inner handle reports another size or
// modification time. `open`, the first write and whole reads hold the whole
// decoded content, however long; every path (whole reads, streams, digests,
// copies) decodes through the one decoder of the coding, which refuses a
// decompression bomb by its expansion (coding/stream.h).
//
// Thread-safety: one owner; const operations may run together while nothing
// changes the handle (the kept decoder is taken under a lock, and a read that
// finds it taken builds its own).
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "kestrum/iobase/coding_defaults.h"
#include "kestrum/iobase/iobase.h"

namespace kestrum::coded {

using iobase::ByteStreamPtr;
using iobase::ContentCoding;
using iobase::HandleIterPtr;
using iobase::IOBase;
using iobase::IOBaseVariant;
using media_type::MediaType;

// Stored bytes fetched at a time, and decoded pieces handed out.
inline constexpr uint64_t kCodedWindow = 1 << 20;
inline constexpr uint64_t kCodedPiece = 1 << 16;

// Wraps `handle` in `coding` at `level` (0 to 9; larger is 9). A handle that
// is already coded comes back unchanged; identity gives the Identity kind. A
// Buffered handle stays outermost: its inner handle is wrapped and put back
// behind a new, empty cache with the same options.
IOBaseVariant wrap_in_coding(IOBaseVariant handle, ContentCoding coding,
                             uint8_t level = iobase::kDefaultCompressionLevel);
// The inner handle of a coded handle, after publishing its pending writes;
// any other handle comes back unchanged. A failed publish is returned and the
// coded handle is lost with its unpublished writes.
Result<IOBaseVariant> into_inner(IOBaseVariant handle);

// The coding a coded handle applies as a layer (identity for the Identity
// kind), and its level (0 for the Identity kind); nothing for other handles.
std::optional<ContentCoding> coded_layer(const IOBaseVariant& handle);
std::optional<uint8_t> coded_level(const IOBaseVariant& handle);
// A whole read of a Gzip, Zlib or Zstd handle in two steps, so that the
// caller can make the buffer that answers the content in between: the
// stored bytes read whole (nothing for other handles and for loaded ones,
// which read from what they hold), then their content decoded in one call,
// its first bytes placed in `into` and any further ones in `rest` (answers
// how many landed in `into`). Sized from decoded_size_hint, a Zstandard
// frame decodes into `into` in one pass.
std::optional<Result<std::string>> read_stored_whole(const IOBaseVariant& handle);
uint64_t decoded_size_hint(const IOBaseVariant& handle, std::string_view stored);
Result<std::size_t> decode_stored_into(const IOBaseVariant& handle, std::string_view stored, std::span<char> into,
                                       std::string& rest);

// The platform path of the local file beneath the handle's holding, coding
// and buffering wrappers (a local file of a foreign filesystem among them);
// nothing for any other storage. The writes that read a file before they
// write it take the lock of that file's folder.
std::optional<std::string> local_file_beneath(const IOBase& handle);

// The record behind the gzip, zlib, deflate and zstd kinds.
class Coded final : public IOBase {
 public:
  Coded(IOBaseVariant inner, ContentCoding coding, uint8_t level);

  ContentCoding coding() const noexcept { return coding_; }
  uint8_t level() const noexcept { return level_; }
  const IOBaseVariant& inner() const noexcept { return inner_; }
  bool pending() const noexcept { return pending_; }
  // Publishes and gives the inner handle up.
  Result<IOBaseVariant> release_inner() &&;
  // The decoded size the stored bytes claim (0 for none).
  uint64_t claimed_size() const;

  // The decoded bytes from `offset`, in pieces of `piece` bytes, reading the
  // stored bytes `window` at a time (from the held content while loaded).
  Result<ByteStreamPtr> decoded_stream(uint64_t offset, uint64_t piece, uint64_t window) const;

  const IOBase& as_io_base() const override { return *this; }
  IOBase& as_io_base_mut() override { return *this; }
  Result<uint64_t> pread(uint64_t offset, std::span<char> destination) const override;
  Result<ByteStreamPtr> pstream_bytes(uint64_t position, uint64_t batch_size) const override;
  Result<uint64_t> pwrite(uint64_t offset, std::string_view bytes) override;
  uint64_t size() const override;
  uint64_t capacity() const override;
  Status reserve(uint64_t capacity) override;
  Status truncate(uint64_t length) override;
  uri::Uri uri() const override { return inner_.uri(); }
  std::optional<uri::Url> url() const override { return inner_.url(); }
  std::optional<iobase::BoundLocation> bound_location() const override { return inner_.bound_location(); }
  std::optional<int64_t> modified_ns() const override { return inner_.modified_ns(); }
  const MediaType& media_type() const override { return media_; }
  void set_media_type(MediaType media) override { media_ = std::move(media); }
  Status flush() override;
  Status open() override;
  bool opened() const override { return decoded_.has_value(); }
  Status close() override;
  // Drops the held content with its unpublished writes, then what the inner
  // handle holds unpublished.
  Status discard() override;
  Result<std::optional<IOBaseVariant>> parent() const override { return inner_.parent(); }
  Result<IOBaseVariant> joinpath(std::string_view name) const override { return inner_.joinpath(name); }
  Result<IOBaseVariant> join_name(std::string_view name) const override { return inner_.join_name(name); }
  HandleIterPtr ls(bool recursive, bool include_private) const override {
    return inner_.ls(recursive, include_private);
  }
  Result<HandleIterPtr> glob(std::string_view pattern, bool include_private) const override {
    return inner_.glob(pattern, include_private);
  }
  iobase::Partitions partitions() const override { return inner_.partitions(); }
  iobase::StorageKind kind() const override { return inner_.kind(); }
  Result<iobase::StorageKind> checked_kind() const override { return inner_.checked_kind(); }
  bool is_atomic() const override;
  bool is_tabular() const override;
  Result<std::string> read_bytes() const override;
  Result<std::string> read_range(uint64_t offset, uint64_t length) const override;
  Status write_bytes(std::string_view bytes) override;
  Status clear() override;
  Status remove(bool recursive) override;
  // On a local file with nothing pending, the content as it stands in the
  // turn of the file's writers, extended and published in that turn;
  // none otherwise (the bytes then join the held content).
  Result<std::optional<uint64_t>> append_at_end(std::string_view bytes) override;
  void hold_writes(bool held) noexcept override { held_ = held; }
  // Encodes the source as it streams into what the inner handle stages,
  // when that handle stages whole replacements and nothing is held here.
  Result<std::optional<uint64_t>> replace_streamed(iobase::ByteSource& source) override;

 private:
  struct Resume;
  struct ResumeDeleter {
    void operator()(Resume* resume) const noexcept;
  };
  using ResumePtr = std::unique_ptr<Resume, ResumeDeleter>;

  Status load_decoded();
  // The decoded length of the stored bytes, streamed through and never held
  // (a failure to decode them is the error).
  Result<uint64_t> count_stored() const;
  // Loaded and empty, without holding what was stored (checked as it
  // streams).
  Status load_emptied();
  // Publishes what is held. Held content that only grew at its end since it
  // was loaded, on a local file, is appended to the content as it stands in
  // the turn of the file's writers (others may have appended since the
  // load), so that appends held for a scope land after theirs.
  Status publish();
  // The held bytes past `appended_from_`, put after the stored content as it
  // is read again now; what was held stays when that fails.
  Status append_held_to_current();
  // Appends `bytes` to the coded file at `path` as one more gzip member or
  // Zstandard frame, in the turn of its writers; answers where they landed
  // in the decoded content, none when the handle beneath has no append of
  // its own (nothing was written then).
  Result<std::optional<uint64_t>> append_unit(const std::string& path, std::string_view bytes);
  // The held content coded and written whole over the stored bytes.
  Status write_encoded();
  // Up to `limit` decoded bytes from `offset`, held whole (under the cap),
  // in a first buffer of `first` bytes.
  Result<std::string> read_held(uint64_t offset, uint64_t limit, uint64_t window, uint64_t first) const;
  // A decoder of the stored bytes from their start, or the kept one when it
  // stopped at or before `offset` over the same stored bytes.
  Result<ResumePtr> decoder_at(uint64_t offset, uint64_t window) const;
  void keep(ResumePtr resume) const;
  void forget_decoder() const;

  std::optional<std::string> decoded_;
  IOBaseVariant inner_;
  MediaType media_;
  bool pending_ = false;
  // While every pending write went to the end of the held content: where
  // the content ended when the first of them was made.
  std::optional<uint64_t> appended_from_;
  // A scope of the caller is open: writes wait for its end.
  bool held_ = false;
  ContentCoding coding_;
  uint8_t level_;
  // The kept decoder reads the inner handle: it is declared after it, so it
  // goes first.
  mutable std::mutex resume_lock_;
  mutable ResumePtr resume_;
};

}  // namespace kestrum::coded
