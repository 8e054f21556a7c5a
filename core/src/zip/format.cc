/*
 * Turns zip records into bytes and bytes back into values, in both directions from the same
 * constants. Writers append to a caller's string through the put_ helpers. Readers pull fields
 * through RecordCursor, which checks every length before handing out bytes and reports failures at
 * absolute archive positions. A size or offset too large for 32 bits is written as kSaturated32
 * and carried in a zip64 extra field, and read_extra_fields undoes this by the same marker, so the
 * two sides must agree on field order. The restart index starts as checkpoints thinned while
 * compressing and travels in an extra field of the central record.
 */
#include "kestrum/zip/format.h"

#include <chrono>
#include <limits>

#include <fmt/format.h>
#include <zlib.h>

#include "kestrum/error/try.h"
#include "kestrum/timezone/calendar.h"

namespace kestrum::zip {

namespace {

constexpr uint16_t kZip64FieldId = 0x0001;
constexpr uint16_t kTimestampFieldId = 0x5455;
// Carries the block index. Of the two record writers only write_central_record emits it, so a
// local header never grows with the number of blocks.
constexpr uint16_t kRestartFieldId = 0x4B73;
constexpr uint16_t kUnicodePathFieldId = 0x7075;
constexpr int64_t kNanosPerSecond = 1'000'000'000;
// Both the length of one extra field and that of the whole extra block are stored in 16 bits.
constexpr std::size_t kMaxExtraLength = 0xFFFF;

// Rounds towards negative infinity, where C++ division truncates towards zero. Times before 1970
// need this: -1 ns gives second -1, while plain division would give 0. The quotient drops by one
// only when there is a remainder and the signs differ.
int64_t floor_div(int64_t a, int64_t b) noexcept {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The result 0xFFFFFFFF doubles as the marker for "look in the zip64 field". A value of exactly
// 0xFFFFFFFF therefore counts as too large here, matching the >= tests in zip64_extra_field.
uint32_t saturate32(uint64_t value) noexcept {
  return value >= kSaturated32 ? kSaturated32 : static_cast<uint32_t>(value);
}

// The extended timestamp field (flags 0x01 and the seconds), when the time's
// seconds fit a signed 32-bit integer.
std::string timestamp_field(int64_t nanos) {
  // Floors, so that a fraction of a second before 1970 lands in the earlier second.
  const int64_t seconds = floor_div(nanos, kNanosPerSecond);
  std::string field;
  // An empty string means no field at all. Callers add its size and bytes without a special case,
  // and the DOS time remains in the record.
  if (seconds < std::numeric_limits<int32_t>::min() || seconds > std::numeric_limits<int32_t>::max()) return field;
  put_u16(field, kTimestampFieldId);
  // Five bytes of data follow: one of flags and four of seconds.
  put_u16(field, 5);
  field.push_back('\x01');
  put_u32(field, static_cast<uint32_t>(static_cast<int32_t>(seconds)));
  return field;
}

// The data is the block size followed by one 64-bit position per block, the layout
// read_extra_fields expects. An empty index gives no field.
std::string restart_field(const ZipBlockIndex& index) {
  std::string field;
  if (index.empty()) return field;
  const std::size_t size = 8 + 8 * index.length;
  // The limit allows 8,190 positions, since 8 + 8 * 8,190 = 65,528. A list kept by
  // record_checkpoint ends below 2,048 points and takes at most 16,384 bytes.
  if (size > kMaxExtraLength) return field;
  put_u16(field, kRestartFieldId);
  put_u16(field, static_cast<uint16_t>(size));
  put_u64(field, index.block_size);
  for (const uint64_t position : index.items()) put_u64(field, position);
  return field;
}

// Zstd is tested first because its 63 is higher than the 45 that zip64 asks for, so it covers both
// needs.
uint16_t version_needed(const ZipEntry& entry, bool zip64) noexcept {
  if (entry.method == kMethodZstd) return 63;
  return zip64 ? 45 : 20;
}

// The fields a local header and a central directory record share, from the
// version needed to the name length.
void put_shared_fields(std::string& out, const ZipEntry& entry, bool zip64, DosDateTime dos, std::string_view name) {
  put_u16(out, version_needed(entry, zip64));
  put_u16(out, entry.flags);
  put_u16(out, entry.method);
  put_u16(out, dos.time);
  put_u16(out, dos.date);
  put_u32(out, entry.crc32);
  put_u32(out, saturate32(entry.compressed_size));
  // The order is compressed size and then uncompressed size, the reverse of the order inside the
  // zip64 field.
  put_u32(out, saturate32(entry.uncompressed_size));
  put_u16(out, static_cast<uint16_t>(name.size()));
}

// `position` is the start of the record, not the cursor's place after the signature, so the error
// points at the bytes that differ.
Status check_signature(uint32_t found, uint32_t expected, uint64_t position, std::string_view what) {
  if (found == expected) return ok();
  return zip_codec_error(position, fmt::format("expected {}, got {}", what, signature_text(found)));
}

}  // namespace

// Low byte first whatever the byte order of the machine: 0x0403 is appended as 03 04. The wider
// versions build on this one, low half first.
void put_u16(std::string& out, uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}
void put_u32(std::string& out, uint32_t value) {
  put_u16(out, static_cast<uint16_t>(value & 0xFFFF));
  put_u16(out, static_cast<uint16_t>(value >> 16));
}
void put_u64(std::string& out, uint64_t value) {
  put_u32(out, static_cast<uint32_t>(value & 0xFFFFFFFF));
  put_u32(out, static_cast<uint32_t>(value >> 32));
}
// The store_ functions overwrite bytes in place and check no bounds: the caller must own 2, 4 or 8
// writable bytes at `at`. No alignment is needed, as they write single bytes.
void store_u16(char* at, uint16_t value) noexcept {
  at[0] = static_cast<char>(value & 0xFF);
  at[1] = static_cast<char>(value >> 8);
}
void store_u32(char* at, uint32_t value) noexcept {
  store_u16(at, static_cast<uint16_t>(value & 0xFFFF));
  store_u16(at + 2, static_cast<uint16_t>(value >> 16));
}
void store_u64(char* at, uint64_t value) noexcept {
  store_u32(at, static_cast<uint32_t>(value & 0xFFFFFFFF));
  store_u32(at + 4, static_cast<uint32_t>(value >> 32));
}
uint16_t load_u16(const char* at) noexcept {
  // Plain char may be signed, and a byte such as 0x80 would then widen to a negative number and
  // set the upper bits of the result.
  const auto* p = reinterpret_cast<const unsigned char*>(at);
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t load_u32(const char* at) noexcept {
  // The upper half is widened before the shift, because a uint16_t would promote to int and could
  // overflow into its sign bit.
  return static_cast<uint32_t>(load_u16(at)) | (static_cast<uint32_t>(load_u16(at + 2)) << 16);
}

Error zip_codec_error(uint64_t position, std::string_view reason) {
  return Error::codec(Word("zip"), position, Text::from_lossy(reason));
}

Error zip_io_error(IoKind kind, std::string_view message) {
  return Error::io(IoError::custom(kind, Text::from_lossy(message)));
}

// The width of 10 counts the "0x" prefix, which leaves eight digits padded with zeros.
std::string signature_text(uint32_t value) { return fmt::format("{:#010x}", value); }

Error zip_unsupported(Word operation, std::string_view subject) { return error_unsupported(operation, subject); }

// All reads of the cursor go through here. The returned view points into the bytes the cursor was
// built on, so it must not outlive them. On failure nothing is consumed, and position() still
// names the field that could not be read.
Result<std::string_view> RecordCursor::take_bytes(uint64_t n) {
  // Written as a subtraction so that the test itself cannot wrap. It keeps position() from
  // overflowing after the bytes are consumed.
  if (position() > std::numeric_limits<uint64_t>::max() - n) {
    return zip_codec_error(position(), "a record field length exceeds the address space");
  }
  if (remaining() < n) {
    return zip_codec_error(position(), fmt::format("expected {} more bytes of the record, got {}", n, remaining()));
  }
  std::string_view out = bytes_.substr(consumed_, n);
  consumed_ += n;
  return out;
}

Result<uint8_t> RecordCursor::read_u8() {
  KS_ASSIGN_OR_RETURN(std::string_view b, take_bytes(1));
  return static_cast<uint8_t>(b[0]);
}
Result<uint16_t> RecordCursor::read_u16() {
  KS_ASSIGN_OR_RETURN(std::string_view b, take_bytes(2));
  return load_u16(b.data());
}
Result<uint32_t> RecordCursor::read_u32() {
  KS_ASSIGN_OR_RETURN(std::string_view b, take_bytes(4));
  return load_u32(b.data());
}
Result<uint64_t> RecordCursor::read_u64() {
  KS_ASSIGN_OR_RETURN(std::string_view b, take_bytes(8));
  return static_cast<uint64_t>(load_u32(b.data())) | (static_cast<uint64_t>(load_u32(b.data() + 4)) << 32);
}

namespace {

// The one empty list every index without blocks refers to; never released.
const std::shared_ptr<const std::vector<uint64_t>>& shared_empty_positions() noexcept {
  // A heap object behind a static pointer has no destructor run at exit, so indexes that live in
  // other static objects can still use the list during shutdown.
  static const auto* empty = new std::shared_ptr<const std::vector<uint64_t>>(
      std::make_shared<const std::vector<uint64_t>>());
  return *empty;
}

}  // namespace

// The pointer starts out non-null, which items() relies on when it calls positions->data() even
// for length 0.
ZipBlockIndex::ZipBlockIndex() noexcept : positions(shared_empty_positions()) {}

ZipBlockIndex zip_block_index(uint64_t block_size, std::vector<uint64_t> positions) {
  ZipBlockIndex index;
  // Both cases collapse to the canonical empty index, so two indexes without blocks compare equal
  // whatever block size was passed.
  if (block_size == 0 || positions.empty()) return index;
  index.length = positions.size();
  index.block_size = block_size;
  index.positions = std::make_shared<const std::vector<uint64_t>>(std::move(positions));
  return index;
}

// The caller must call this only when the uncompressed position has reached `list.next`, because a
// point stores no uncompressed position: it follows from the index and the stride.
void record_checkpoint(CheckpointList& list, uint64_t value) {
  list.points.push_back(value);
  list.next += list.stride;
  if (list.points.size() < kMaxCheckpoints) return;
  std::vector<uint64_t> kept;
  kept.reserve(kMaxCheckpoints / 2);
  // Starts at index 1 because point j stands for (j + 1) * stride, so the odd indexes are the
  // multiples of the doubled stride. With stride 100, index 1 is position 200, which becomes the
  // first point of stride 200.
  for (std::size_t i = 1; i < list.points.size(); i += 2) kept.push_back(list.points[i]);
  list.points = std::move(kept);
  list.stride *= 2;
  // Follows the kept points: with stride 100 the 2,048th point is at 204,800. Thinning leaves
  // 1,024 points at stride 200, the last still at 204,800, and the next is due at 1,025 * 200 =
  // 205,000.
  list.next = (list.points.size() + 1) * list.stride;
}

// The caller fills the three 64-bit values from the record's 32-bit fields first, since they
// decide what the zip64 field holds. Unknown ids are skipped. If an error is returned, `values`
// may already be partly changed.
Status read_extra_fields(std::string_view block, uint64_t record_position, ExtraValues& values) {
  RecordCursor cursor(block, record_position);
  // A field header takes 4 bytes, so a tail of 1 to 3 bytes is ignored as padding and not
  // reported.
  while (cursor.remaining() >= 4) {
    KS_ASSIGN_OR_RETURN(const uint16_t id, cursor.read_u16());
    KS_ASSIGN_OR_RETURN(const uint16_t size, cursor.read_u16());
    const uint64_t start = cursor.position();
    KS_ASSIGN_OR_RETURN(std::string_view data, cursor.take_bytes(size));
    // A cursor of its own keeps a field from reading into the next one. The outer cursor is
    // already past the data, so bytes a case leaves unread are skipped.
    RecordCursor field(data, start);
    switch (id) {
      case kZip64FieldId:
        // The field lists only the values that are saturated in the record, in this fixed order.
        // If just the offset is 0xFFFFFFFF, the first 8 bytes are the offset. Reading a value that
        // is not saturated would shift all those after it.
        for (uint64_t* value : {&values.uncompressed_size, &values.compressed_size, &values.local_header_offset}) {
          if (*value == kSaturated32 && field.remaining() >= 8) {
            KS_ASSIGN_OR_RETURN(*value, field.read_u64());
          }
        }
        break;
      case kTimestampFieldId:
        if (size >= 5) {
          KS_ASSIGN_OR_RETURN(const uint8_t flags, field.read_u8());
          if (flags & 1) {
            KS_ASSIGN_OR_RETURN(const uint32_t seconds, field.read_u32());
            // The seconds are signed: 0xFFFFFFFF means -1, one second before 1970. The cast to
            // int32_t must come before the widening, or it would become a date in 2106.
            values.modified_nanos = static_cast<int64_t>(static_cast<int32_t>(seconds)) * kNanosPerSecond;
          }
        }
        break;
      case kRestartFieldId:
        if (size >= 8) {
          KS_ASSIGN_OR_RETURN(const uint64_t block_size, field.read_u64());
          std::vector<uint64_t> positions;
          positions.reserve(field.remaining() / 8);
          // Up to 7 bytes left over at the end are ignored. A block size of 0 gives the empty
          // index, whatever positions follow.
          while (field.remaining() >= 8) {
            KS_ASSIGN_OR_RETURN(const uint64_t position, field.read_u64());
            positions.push_back(position);
          }
          values.block_index = zip_block_index(block_size, std::move(positions));
        }
        break;
      case kUnicodePathFieldId:
        if (size >= 5) {
          KS_ASSIGN_OR_RETURN(const uint8_t version, field.read_u8());
          // Other versions may lay out the rest differently, so they are left alone. The checksum
          // is passed on with the name and is not compared with anything here.
          if (version == 1) {
            KS_ASSIGN_OR_RETURN(const uint32_t crc, field.read_u32());
            KS_ASSIGN_OR_RETURN(std::string_view name, field.take_bytes(field.remaining()));
            values.unicode_path = UnicodePath{crc, std::string(name)};
          }
        }
        break;
      default:
        break;
    }
  }
  return ok();
}

Status check_single_volume(uint64_t first, uint64_t second) {
  if (first == 0 && second == 0) return ok();
  return zip_unsupported(Word("reading a zip archive split across volumes"),
                         fmt::format("volume {} of a directory on volume {}", first, second));
}

Result<std::optional<uint64_t>> read_zip64_locator(std::string_view bytes, uint64_t position) {
  RecordCursor cursor(bytes, position);
  KS_ASSIGN_OR_RETURN(const uint32_t signature, cursor.read_u32());
  // A different signature is not an error: it just means that no zip64 locator stands at this
  // place.
  if (signature != kZip64LocatorSignature) return std::optional<uint64_t>();
  KS_ASSIGN_OR_RETURN(const uint32_t disk, cursor.read_u32());
  KS_ASSIGN_OR_RETURN(const uint64_t offset, cursor.read_u64());
  KS_ASSIGN_OR_RETURN(const uint32_t disks, cursor.read_u32());
  // The locator holds the number of disks, while the check wants the number of the last one: 1
  // disk becomes 0. A count of 0 is treated as one disk, which also avoids wrapping below zero.
  KS_TRY(check_single_volume(disk, disks == 0 ? 0 : disks - 1));
  return std::optional<uint64_t>(offset);
}

Result<Zip64End> read_zip64_end_record(std::string_view bytes, uint64_t position) {
  RecordCursor cursor(bytes, position);
  KS_ASSIGN_OR_RETURN(const uint32_t signature, cursor.read_u32());
  KS_TRY(check_signature(signature, kZip64EndRecordSignature, position, "a zip64 end of central directory record"));
  // Skips the record's own size (8 bytes) and its two version fields (2 bytes each).
  KS_TRY(cursor.take_bytes(12));
  KS_ASSIGN_OR_RETURN(const uint32_t this_disk, cursor.read_u32());
  KS_ASSIGN_OR_RETURN(const uint32_t start_disk, cursor.read_u32());
  // Skips the count of records on this disk. With a single volume the total read next is the one
  // that matters.
  KS_TRY(cursor.read_u64());
  Zip64End end;
  KS_ASSIGN_OR_RETURN(end.total_records, cursor.read_u64());
  KS_TRY(check_single_volume(this_disk, start_disk));
  KS_ASSIGN_OR_RETURN(end.directory_size, cursor.read_u64());
  KS_ASSIGN_OR_RETURN(end.directory_offset, cursor.read_u64());
  return end;
}

// The two lengths must come from the local header, because its extra block can differ in size from
// that of the central record. At position 100 with a 5-byte name and 20 extra bytes, the data
// begins at 100 + 30 + 5 + 20 = 155.
Result<uint64_t> read_local_header(std::string_view fixed, uint64_t position) {
  RecordCursor cursor(fixed, position);
  KS_ASSIGN_OR_RETURN(const uint32_t signature, cursor.read_u32());
  KS_TRY(check_signature(signature, kLocalHeaderSignature, position, "a local file header"));
  // Moves from byte 4 to byte 26, where the name length stands.
  KS_TRY(cursor.take_bytes(22));
  KS_ASSIGN_OR_RETURN(const uint16_t name_length, cursor.read_u16());
  KS_ASSIGN_OR_RETURN(const uint16_t extra_length, cursor.read_u16());
  return position + kLocalHeaderFixedSize + name_length + extra_length;
}

// Gives an empty string when nothing needs 64 bits, which callers also use to choose the version
// needed.
std::string zip64_extra_field(const ZipEntry& entry, bool local) {
  std::string values;
  if (local) {
    // A local header carries both sizes or neither. With 5 GiB stored as 1 GiB the local field
    // holds 16 bytes of values, but the central one holds only the 8 of the uncompressed size.
    if (entry.uncompressed_size >= kSaturated32 || entry.compressed_size >= kSaturated32) {
      put_u64(values, entry.uncompressed_size);
      put_u64(values, entry.compressed_size);
    }
  } else {
    // The same order and the same condition as the loop in read_extra_fields. Changing one without
    // the other would assign values to the wrong fields.
    for (const uint64_t value : {entry.uncompressed_size, entry.compressed_size, entry.local_header_offset}) {
      if (value >= kSaturated32) put_u64(values, value);
    }
  }
  if (values.empty()) return values;
  std::string field;
  put_u16(field, kZip64FieldId);
  put_u16(field, static_cast<uint16_t>(values.size()));
  return field + values;
}

void write_local_header(const ZipEntry& entry, bool reserve, std::string& out) {
  std::string zip64;
  if (reserve) {
    // The field is always 20 bytes here, however small the sizes are, so a later rewrite with
    // final sizes keeps the header's length and the data after it stays in place.
    put_u16(zip64, kZip64FieldId);
    put_u16(zip64, 16);
    put_u64(zip64, entry.uncompressed_size);
    put_u64(zip64, entry.compressed_size);
  } else {
    zip64 = zip64_extra_field(entry, true);
  }
  const std::string timestamp = timestamp_field(entry.modified_nanos);
  const DosDateTime dos = dos_date_time(entry.modified_nanos);
  const std::string_view name = stored_member_name(entry);
  put_u32(out, kLocalHeaderSignature);
  put_shared_fields(out, entry, !zip64.empty(), dos, name);
  put_u16(out, static_cast<uint16_t>(zip64.size() + timestamp.size()));
  out += name;
  out += zip64;
  out += timestamp;
}

// The extra fields are built before anything is appended, because their total length stands in the
// fixed part ahead of them.
void write_central_record(const ZipEntry& entry, std::string& out) {
  const std::string zip64 = zip64_extra_field(entry, false);
  const std::string timestamp = timestamp_field(entry.modified_nanos);
  std::string restart = restart_field(entry.block_index);
  // A restart index that does not fit beside the other fields is left out:
  // readers then decode the member from its start.
  if (zip64.size() + timestamp.size() + restart.size() > kMaxExtraLength) restart.clear();
  const DosDateTime dos = dos_date_time(entry.modified_nanos);
  const std::string_view name = stored_member_name(entry);
  put_u32(out, kCentralRecordSignature);
  put_u16(out, entry.version_made_by);
  put_shared_fields(out, entry, !zip64.empty(), dos, name);
  put_u16(out, static_cast<uint16_t>(zip64.size() + timestamp.size() + restart.size()));
  put_u16(out, static_cast<uint16_t>(entry.comment.size()));
  // The two zeros are the starting disk and the internal attributes.
  put_u16(out, 0);
  put_u16(out, 0);
  put_u32(out, entry.external_attributes);
  put_u32(out, saturate32(entry.local_header_offset));
  out += name;
  out += zip64;
  out += timestamp;
  out += restart;
  out += entry.comment;
}

// Must be appended directly after the central directory, which starts at `position` and is `size`
// bytes long: the locator's offset is computed from these two and not measured.
void write_end_records(uint64_t count, uint64_t size, uint64_t position, std::string_view comment,
                       std::string& out) {
  // One value out of range is enough to add the zip64 record and its locator, which then carry all
  // the values in full.
  if (position >= kSaturated32 || count >= 0x10000 || size >= kSaturated32) {
    put_u32(out, kZip64EndRecordSignature);
    // The record's size leaves out the signature and the size field itself: 56 - 4 - 8 = 44.
    put_u64(out, 44);
    put_u16(out, kVersionMadeBy);
    put_u16(out, 45);
    put_u32(out, 0);
    put_u32(out, 0);
    put_u64(out, count);
    put_u64(out, count);
    put_u64(out, size);
    put_u64(out, position);
    put_u32(out, kZip64LocatorSignature);
    put_u32(out, 0);
    // The zip64 end record begins where the directory ends. For a directory of 1,000 bytes at
    // 5,000,000,000 the locator says 5,000,001,000.
    put_u64(out, position + size);
    // The total number of disks, which read_zip64_locator turns back into last disk 0.
    put_u32(out, 1);
  }
  const uint16_t records = count >= kSaturated16 ? kSaturated16 : static_cast<uint16_t>(count);
  put_u32(out, kEndRecordSignature);
  put_u16(out, 0);
  put_u16(out, 0);
  put_u16(out, records);
  put_u16(out, records);
  put_u32(out, saturate32(size));
  put_u32(out, saturate32(position));
  put_u16(out, static_cast<uint16_t>(comment.size()));
  out += comment;
}

// The view points into `entry`, so the entry must outlive it and keep its name unchanged
// meanwhile.
std::string_view stored_member_name(const ZipEntry& entry) noexcept {
  return entry.raw_name ? std::string_view(*entry.raw_name) : std::string_view(entry.key);
}

Result<MemberCoding> member_coding(const ZipEntry& entry) {
  switch (entry.method) {
    case kMethodStored: return MemberCoding::Identity;
    case kMethodDeflate: return MemberCoding::Deflate;
    case kMethodZstd: return MemberCoding::Zstd;
    default: break;
  }
  return zip_unsupported(Word("decoding a zip member"), fmt::format("compression method {}", entry.method));
}

uint16_t coding_method(MemberCoding coding) noexcept {
  switch (coding) {
    case MemberCoding::Identity: return kMethodStored;
    case MemberCoding::Deflate: return kMethodDeflate;
    case MemberCoding::Zstd: return kMethodZstd;
  }
  return kMethodStored;
}

// Out-of-range parts are clamped and never refused, so a record with a zero date still gets a
// time: month 0 and day 0 become 1. The fields are read as UTC, with no zone offset.
int64_t dos_to_unix_nanos(uint16_t date, uint16_t time) noexcept {
  const int64_t year = 1980 + (date >> 9);
  uint32_t month = (date >> 5) & 0x0F;
  if (month == 0) month = 1;
  if (month > 12) month = 12;
  uint32_t day = date & 0x1F;
  if (day == 0) day = 1;
  int64_t hour = time >> 11;
  if (hour > 23) hour = 23;
  int64_t minute = (time >> 5) & 0x3F;
  if (minute > 59) minute = 59;
  // Seconds are stored halved. The 5 bits reach 31, which gives 62 and is cut to 59.
  int64_t second = 2 * (time & 0x1F);
  if (second > 59) second = 59;
  const int64_t days = temporal::days_from_civil(year, month, day);
  return (days * 86'400 + hour * 3'600 + minute * 60 + second) * kNanosPerSecond;
}

DosDateTime dos_date_time(int64_t nanos) noexcept {
  // Both divisions floor, so `of_day` stays within 0 to 86,399 for times before 1970 too.
  const int64_t seconds = floor_div(nanos, kNanosPerSecond);
  const int64_t days = floor_div(seconds, 86'400);
  const int64_t of_day = seconds - days * 86'400;
  const temporal::CivilDate civil = temporal::civil_from_days(days);
  // The year has 7 bits counted from 1980. Earlier times become 1980-01-01 00:00:00, and later
  // ones become 2107-12-31 23:59:58.
  if (civil.year < 1980) return {0x0021, 0x0000};
  if (civil.year > 2107) return {0xFF9F, 0xBF7D};
  const auto date = static_cast<uint16_t>(((civil.year - 1980) << 9) | (civil.month << 5) | civil.day);
  const auto time =
      static_cast<uint16_t>(((of_day / 3'600) << 11) | (((of_day / 60) % 60) << 5) | ((of_day % 60) / 2));
  return {date, time};
}

int64_t now_unix_nanos() noexcept {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before 1970 gives 0, so the result is never negative.
  return nanos < 0 ? 0 : static_cast<int64_t>(nanos);
}

uint32_t zip_crc32(uint32_t crc, std::string_view bytes) noexcept {
  // zlib takes lengths as uInt: feed long runs in pieces.
  const char* data = bytes.data();
  // Empty input skips the loop and returns `crc` unchanged, without passing zlib a pointer that
  // may be null, for which it would return its start value instead.
  std::size_t left = bytes.size();
  while (left > 0) {
    const auto piece = static_cast<uInt>(left > (1u << 30) ? (1u << 30) : left);
    crc = static_cast<uint32_t>(::crc32(crc, reinterpret_cast<const Bytef*>(data), piece));
    data += piece;
    left -= piece;
  }
  return crc;
}

}  // namespace kestrum::zip
