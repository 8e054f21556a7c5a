#pragma once
// Zip records: the byte layout of every record the archive code reads or
// writes (local file header, central directory record, end of central
// directory record, zip64 end record and locator, and the extra fields the
// system understands), the cursor records are read through, the method
// mapping and the DOS time conversions.
//
// Every integer of every record is little-endian. Only single-volume
// archives are read. Everything here is a pure function of its arguments.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/error/error.h"

namespace kestrum::zip {

inline constexpr uint32_t kLocalHeaderSignature = 0x04034B50;
inline constexpr uint32_t kCentralRecordSignature = 0x02014B50;
inline constexpr uint32_t kEndRecordSignature = 0x06054B50;
inline constexpr uint32_t kZip64EndRecordSignature = 0x06064B50;
inline constexpr uint32_t kZip64LocatorSignature = 0x07064B50;

inline constexpr uint64_t kLocalHeaderFixedSize = 30;
inline constexpr uint64_t kCentralRecordFixedSize = 46;
inline constexpr uint64_t kEndRecordSize = 22;
inline constexpr uint64_t kZip64LocatorSize = 20;
inline constexpr uint64_t kZip64EndRecordSize = 56;

inline constexpr uint32_t kSaturated32 = 0xFFFFFFFF;
inline constexpr uint16_t kSaturated16 = 0xFFFF;

inline constexpr uint16_t kFlagEncrypted = 0x0001;
inline constexpr uint16_t kFlagDataDescriptor = 0x0008;
inline constexpr uint16_t kFlagUtf8 = 0x0800;

inline constexpr uint16_t kMethodStored = 0;
inline constexpr uint16_t kMethodDeflate = 8;
inline constexpr uint16_t kMethodZstd = 93;

inline constexpr uint16_t kVersionMadeBy = 0x032D;
inline constexpr uint32_t kFileAttributes = 0x81A40000;
inline constexpr uint32_t kFolderAttributes = 0x41ED0010;

// The content codings a member's data may be stored in.
enum class MemberCoding : uint8_t { Identity, Deflate, Zstd };

// The block index of a member the writer compressed in blocks of
// `block_size` uncompressed bytes: for block i (from 1), decoding may begin at
// positions[i - 1] of the compressed data, which holds the content from
// uncompressed position i * block_size on. Entries copy an index by sharing
// its list. Every index without blocks is the one canonical empty index: the
// process-wide empty list, length 0 and block size 0.
struct ZipBlockIndex {
  std::shared_ptr<const std::vector<uint64_t>> positions;
  uint64_t length = 0;
  uint64_t block_size = 0;

  ZipBlockIndex() noexcept;
  bool empty() const noexcept { return length == 0; }
  std::span<const uint64_t> items() const noexcept { return {positions->data(), length}; }
  friend bool operator==(const ZipBlockIndex& a, const ZipBlockIndex& b) noexcept {
    return a.block_size == b.block_size && std::ranges::equal(a.items(), b.items());
  }
};

// The index of `positions` recorded every `block_size` bytes; the canonical
// empty index when the block size is 0 or there are no positions.
ZipBlockIndex zip_block_index(uint64_t block_size, std::vector<uint64_t> positions);

// The bounded list of restart points a member writer records while it
// compresses: point j belongs to uncompressed position (j + 1) * stride, and
// `next` is where the next one is due. A stride of 0 means none is ever due.
// The list never holds more than kMaxCheckpoints points: on reaching it every
// second point is kept and the stride doubles.
inline constexpr std::size_t kMaxCheckpoints = 2'048;

struct CheckpointList {
  std::vector<uint64_t> points;
  uint64_t stride = 0;
  uint64_t next = 0;

  explicit CheckpointList(uint64_t every) noexcept : stride(every), next(every) {}
};

// Records `value` (the compressed bytes written when the uncompressed
// position reached `list.next`) and moves `next` on.
void record_checkpoint(CheckpointList& list, uint64_t value);

// One member as the central directory records it. Positions are absolute
// offsets in the handle underneath.
struct ZipEntry {
  std::string key;
  std::string comment;
  ZipBlockIndex block_index;
  int64_t modified_nanos = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint64_t local_header_offset = 0;
  // The stored name bytes, kept only when they differ from the key (a name
  // not in UTF-8, or one the key normalises), so that the name is written
  // back as stored and stays the name of the member's local header.
  std::optional<std::string> raw_name;
  uint32_t crc32 = 0;
  uint32_t external_attributes = 0;
  uint16_t version_made_by = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
};

// The read position inside the bytes of a record (or a run of records).
// `position` is the absolute position of the first byte; errors name the
// absolute position of the field that could not be read.
class RecordCursor {
 public:
  RecordCursor(std::string_view bytes, uint64_t position) noexcept : bytes_(bytes), position_(position) {}
  Result<std::string_view> take_bytes(uint64_t n);
  Result<uint8_t> read_u8();
  Result<uint16_t> read_u16();
  Result<uint32_t> read_u32();
  Result<uint64_t> read_u64();
  uint64_t remaining() const noexcept { return bytes_.size() - consumed_; }
  uint64_t consumed() const noexcept { return consumed_; }
  uint64_t position() const noexcept { return position_ + consumed_; }

 private:
  std::string_view bytes_;
  uint64_t position_;
  uint64_t consumed_ = 0;
};

// The Unicode path extra field: the CRC-32 of the raw name it stands for and
// the name bytes it gives.
struct UnicodePath {
  uint32_t name_crc32 = 0;
  std::string name;
};

// What the extra field block of a central directory record may change.
struct ExtraValues {
  uint64_t uncompressed_size = 0;
  uint64_t compressed_size = 0;
  uint64_t local_header_offset = 0;
  std::optional<int64_t> modified_nanos;
  ZipBlockIndex block_index;
  std::optional<UnicodePath> unicode_path;
};

// Walks the extra field block of a central directory record found at
// `record_position`; the three 64-bit values of `values` are replaced where
// they hold 0xFFFFFFFF and the zip64 field carries them.
Status read_extra_fields(std::string_view block, uint64_t record_position, ExtraValues& values);

// The zip64 end record's offset from the 20-byte locator at `position`, or
// none when the locator's signature differs.
Result<std::optional<uint64_t>> read_zip64_locator(std::string_view bytes, uint64_t position);

struct Zip64End {
  uint64_t total_records = 0;
  uint64_t directory_size = 0;
  uint64_t directory_offset = 0;
};
Result<Zip64End> read_zip64_end_record(std::string_view bytes, uint64_t position);

// The position of the member's first data byte, from the 30 fixed bytes of
// its local header at `position`.
Result<uint64_t> read_local_header(std::string_view fixed, uint64_t position);

// Refuses every disk pair but (0, 0).
Status check_single_volume(uint64_t first, uint64_t second);

// Writers: each appends one record to `out`. `reserve` writes the local
// header with a zip64 field holding both sizes, so that it can be rewritten
// in place with final sizes.
void write_local_header(const ZipEntry& entry, bool reserve, std::string& out);
std::string zip64_extra_field(const ZipEntry& entry, bool local);
void write_central_record(const ZipEntry& entry, std::string& out);
void write_end_records(uint64_t count, uint64_t size, uint64_t position, std::string_view comment,
                       std::string& out);

// The name bytes a member's records carry: the stored bytes, else the key.
std::string_view stored_member_name(const ZipEntry& entry) noexcept;

// The coding of a member's method; methods other than 0, 8 and 93 refused.
Result<MemberCoding> member_coding(const ZipEntry& entry);
uint16_t coding_method(MemberCoding coding) noexcept;

int64_t dos_to_unix_nanos(uint16_t date, uint16_t time) noexcept;
struct DosDateTime {
  uint16_t date;
  uint16_t time;
};
DosDateTime dos_date_time(int64_t nanos) noexcept;
int64_t now_unix_nanos() noexcept;

// The CRC-32 of the zip format, continued from `crc` (0 to start).
uint32_t zip_crc32(uint32_t crc, std::string_view bytes) noexcept;

// The Codec error of format "zip" at a position.
Error zip_codec_error(uint64_t position, std::string_view reason);
// Four bytes read as a little-endian number, in the form 0x0000abcd.
std::string signature_text(uint32_t value);
// An I/O error of the archive code: a kind and a message.
Error zip_io_error(IoKind kind, std::string_view message);
// The refusal of something the archive code does not do: "filesystem
// {subject} does not support {operation}".
Error zip_unsupported(Word operation, std::string_view subject);

// Little-endian helpers for the writers and the in-place patches.
void put_u16(std::string& out, uint16_t value);
void put_u32(std::string& out, uint32_t value);
void put_u64(std::string& out, uint64_t value);
void store_u16(char* at, uint16_t value) noexcept;
void store_u32(char* at, uint32_t value) noexcept;
void store_u64(char* at, uint64_t value) noexcept;
uint16_t load_u16(const char* at) noexcept;
uint32_t load_u32(const char* at) noexcept;

}  // namespace kestrum::zip
