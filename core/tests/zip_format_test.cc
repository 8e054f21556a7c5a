// Zip records: DOS times, extra fields, end records, cursors and names.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kestrum/zip/format.h"
#include "kestrum/zip/name.h"

namespace kestrum::zip {
namespace {

constexpr int64_t kSecond = 1'000'000'000;

// A packed date holds the years since 1980 from bit 9, the month from bit 5 and the day in the low
// five bits; a packed time holds hours from bit 11, minutes from bit 5 and halved seconds. 0x025F
// is thus year 1, month 2, day 31.
struct DosCase {
  uint16_t date;
  uint16_t time;
  int64_t seconds;
};

TEST(ZipCheckpoints, StayBoundedAndKeepEveryPointAtItsPosition) {
  CheckpointList list(100);
  EXPECT_TRUE(list.points.empty());
  EXPECT_EQ(list.next, 100u);
  for (uint64_t j = 0; j < kMaxCheckpoints - 1; ++j) record_checkpoint(list, (j + 1) * 7);
  EXPECT_EQ(list.points.size(), kMaxCheckpoints - 1);
  EXPECT_EQ(list.stride, 100u);
  EXPECT_EQ(list.next, kMaxCheckpoints * 100);
  // The point that fills the list halves it: the odd entries stay, each still
  // at (j + 1) * stride of the doubled stride.
  record_checkpoint(list, kMaxCheckpoints * 7);
  // Entry j is now the old entry 2j + 1. The first holds 14, which was recorded second and so
  // belongs to position 200, just what (0 + 1) * stride gives after the doubling.
  ASSERT_EQ(list.points.size(), kMaxCheckpoints / 2);
  EXPECT_EQ(list.stride, 200u);
  EXPECT_EQ(list.next, (kMaxCheckpoints / 2 + 1) * 200);
  for (std::size_t j = 0; j < list.points.size(); ++j) EXPECT_EQ(list.points[j], (j + 1) * 2 * 7) << j;
  // Recording goes on at the doubled stride and halves again at the bound.
  for (std::size_t j = 0; j < kMaxCheckpoints / 2; ++j) record_checkpoint(list, 0);
  // Half a list plus as many new entries reaches the bound once more, so the size falls back to
  // half. The zeros recorded don't matter, only their number.
  EXPECT_EQ(list.points.size(), kMaxCheckpoints / 2);
  EXPECT_EQ(list.stride, 400u);
  EXPECT_EQ(list.next, (list.points.size() + 1) * 400);
}

TEST(ZipDosTime, DecodesWithClamps) {
  // Fields beyond their range are brought to its limit: 0xFFFF carries month 15, hour 31, minute
  // 63 and second 62, which become 12, 23, 59 and 59. A day that its month lacks is carried into
  // the next month instead.
  const DosCase cases[] = {
      {0x0000, 0x0000, 315'532'800},    // month and day 0 read as 1: 1980-01-01
      {0xFFFF, 0xFFFF, 4'354'819'199},  // 2107-12-31 23:59:59
      {0x025F, 0x0000, 352'425'600},    // 31 February 1981 is 3 March 1981
      {0x025F, 0xF7FE, 352'425'600 + 23 * 3'600 + 59 * 60 + 59},  // hour 30, second 60 clamp
  };
  for (const DosCase& c : cases) {
    EXPECT_EQ(dos_to_unix_nanos(c.date, c.time), c.seconds * kSecond) << std::hex << c.date << " " << c.time;
  }
}

TEST(ZipDosTime, EncodesAndClampsToItsRange) {
  // 2024-02-29 12:34:57 rounds down to an even second.
  const int64_t leap = 1'709'210'097 * kSecond;
  // The 57 seconds are stored as 28 units of two seconds and read back as 56, so the round trip
  // below comes out one second early.
  const DosDateTime dos = dos_date_time(leap);
  EXPECT_EQ(dos.date, ((2024 - 1980) << 9) | (2 << 5) | 29);
  EXPECT_EQ(dos.time, (12 << 11) | (34 << 5) | 28);
  EXPECT_EQ(dos_to_unix_nanos(dos.date, dos.time), leap - kSecond);
  const DosDateTime early = dos_date_time(-1);
  EXPECT_EQ(early.date, 0x0021);
  EXPECT_EQ(early.time, 0x0000);
  // Five billion seconds falls in 2128, beyond the seven-bit year. The result is 2107-12-31
  // 23:59:58, since 0xBF7D ends in 29 units of two seconds.
  const DosDateTime late = dos_date_time(int64_t{5'000'000'000} * kSecond);
  EXPECT_EQ(late.date, 0xFF9F);
  EXPECT_EQ(late.time, 0xBF7D);
}

// Builds one extra field: id, data length, then the data. The length is cut to 16 bits, so the
// data must stay under 65,536 bytes for the header to match it.
std::string field(uint16_t id, std::string data) {
  std::string out;
  put_u16(out, id);
  put_u16(out, static_cast<uint16_t>(data.size()));
  return out + data;
}

std::string u64s(std::initializer_list<uint64_t> values) {
  std::string out;
  for (uint64_t v : values) put_u64(out, v);
  return out;
}

TEST(ZipExtraFields, ReadsTheFieldsItKnowsAndSkipsTheRest) {
  struct Case {
    const char* name;
    std::string block;
    std::array<uint64_t, 3> before;  // uncompressed, compressed, offset
    uint64_t uncompressed, compressed, offset;
    std::optional<int64_t> seconds;
    ZipBlockIndex block_index;
  };
  const uint64_t sat = kSaturated32;
  // A timestamp field is a flag byte, whose low bit announces a modification time, and then signed
  // 32-bit seconds. The cast keeps the bits of -100, which must read back as a time before 1970.
  std::string ts_negative(1, '\x01');
  put_u32(ts_negative, static_cast<uint32_t>(-100));
  std::string ts_clear(1, '\x00');
  put_u32(ts_clear, 77);
  // Zip64 values go in order to the saturated fields alone: with {5, sat, sat} before, 10 becomes
  // the compressed size and 20 the offset. A restart index is a block size followed by eight-byte
  // offsets; an incomplete offset at its end is dropped, and with no whole offset there is no
  // index.
  const Case cases[] = {
      {"short block ignored", "\x01\x00\x08", {1, 0, 0}, 1, 0, 0, std::nullopt, {}},
      {"zip64 replaces only saturated values", field(1, u64s({10, 20})), {5, sat, sat}, 5, 10, 20, std::nullopt, {}},
      {"zip64 without saturation changes nothing", field(1, u64s({10, 20, 30})), {1, 2, 3}, 1, 2, 3, std::nullopt,
       {}},
      {"zip64 too short for the offset", field(1, u64s({10})) + "\x01\x02", {sat, 2, sat}, 10, 2, sat, std::nullopt,
       {}},
      {"negative timestamp", field(0x5455, ts_negative), {}, 0, 0, 0, -100, {}},
      {"timestamp flag clear", field(0x5455, ts_clear), {}, 0, 0, 0, std::nullopt, {}},
      {"timestamp too short", field(0x5455, "\x01\x01\x02\x03"), {}, 0, 0, 0, std::nullopt, {}},
      {"restart index", field(0x4B73, u64s({65536, 100, 200}) + "\x01"), {}, 0, 0, 0, std::nullopt,
       zip_block_index(65536, {100, 200})},
      {"restart interval without offsets", field(0x4B73, u64s({65536}) + "1234567"), {}, 0, 0, 0, std::nullopt, {}},
      {"unknown field skipped", field(0xCAFE, "abc") + field(1, u64s({9})), {sat, 0, 0}, 9, 0, 0, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    ExtraValues values;
    values.uncompressed_size = c.before[0];
    values.compressed_size = c.before[1];
    values.local_header_offset = c.before[2];
    ASSERT_TRUE(read_extra_fields(c.block, 1000, values)) << c.name;
    EXPECT_EQ(values.uncompressed_size, c.uncompressed) << c.name;
    EXPECT_EQ(values.compressed_size, c.compressed) << c.name;
    EXPECT_EQ(values.local_header_offset, c.offset) << c.name;
    EXPECT_EQ(values.modified_nanos, c.seconds ? std::optional<int64_t>(*c.seconds * kSecond) : std::nullopt)
        << c.name;
    EXPECT_EQ(values.block_index, c.block_index) << c.name;
  }
}

TEST(ZipExtraFields, AFieldLongerThanItsBlockFailsAtItsPosition) {
  ExtraValues values;
  // The explicit length 4 keeps the zero bytes that would end a C string. The header announces 16
  // bytes and three follow; the error names byte 504, the block's position 500 plus the four
  // header bytes.
  const Result<void> read = read_extra_fields(std::string("\x01\x00\x10\x00", 4) + "abc", 500, values);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "invalid zip data at byte 504: expected 16 more bytes of the record, got 3");
}

TEST(ZipExtraFields, UnicodePathNeedsVersionOneMatchingCrcAndUtf8) {
  const std::string raw = "caf\x82";
  // The field carries the checksum of the raw name it was made for. If the two no longer match,
  // the Unicode path is dropped, as it is for another version or for a name that is not UTF-8.
  const uint32_t crc = zip_crc32(0, raw);
  auto path = [&](char version, uint32_t c, std::string name) {
    std::string data(1, version);
    put_u32(data, c);
    ExtraValues values;
    EXPECT_TRUE(read_extra_fields(field(0x7075, data + name), 0, values));
    return unicode_path_name(raw, values.unicode_path);
  };
  EXPECT_EQ(path(1, crc, "caf\xC3\xA9"), std::optional<std::string>("caf\xC3\xA9"));
  EXPECT_EQ(path(2, crc, "caf\xC3\xA9"), std::nullopt);
  EXPECT_EQ(path(1, crc + 1, "caf\xC3\xA9"), std::nullopt);
  EXPECT_EQ(path(1, crc, "caf\xE9"), std::nullopt);
}

TEST(ZipRecords, EndRecordsTakeZip64OnlyPastTheirFields) {
  struct Case {
    uint64_t count, size, position;
    bool zip64;
    uint16_t written_count;
  };
  // The count may use all of its 16 bits, so 65,535 needs no zip64 while 65,536 does. A size or
  // position of 0xFFFFFFFF is itself the marker and needs zip64; 0xFFFFFFFE doesn't. A count that
  // fits is written as it is even then.
  const Case cases[] = {
      {65'535, 100, 100, false, 0xFFFF},
      {65'536, 100, 100, true, 0xFFFF},
      {3, 0xFFFFFFFF, 100, true, 3},
      {3, 100, 0xFFFFFFFF, true, 3},
      {3, 100, 0xFFFFFFFE, false, 3},
  };
  for (const Case& c : cases) {
    std::string out;
    write_end_records(c.count, c.size, c.position, "hi", out);
    // The end record is 22 bytes plus the two of the comment "hi"; zip64 puts a 56-byte record and
    // a 20-byte locator before it.
    ASSERT_EQ(out.size(), (c.zip64 ? 76u : 0u) + 24u) << c.count;
    const std::string_view end = std::string_view(out).substr(out.size() - 24);
    EXPECT_EQ(load_u32(end.data()), kEndRecordSignature);
    EXPECT_EQ(load_u16(end.data() + 8), c.written_count);
    EXPECT_EQ(load_u16(end.data() + 10), c.written_count);
    if (c.zip64) {
      auto offset = read_zip64_locator(std::string_view(out).substr(56, 20), c.position + c.size + 56);
      ASSERT_TRUE(offset && offset->has_value());
      EXPECT_EQ(**offset, c.position + c.size);
      auto record = read_zip64_end_record(std::string_view(out).substr(0, 56), c.position + c.size);
      ASSERT_TRUE(record);
      EXPECT_EQ(record->total_records, c.count);
      EXPECT_EQ(record->directory_size, c.size);
      EXPECT_EQ(record->directory_offset, c.position);
    }
  }
}

TEST(ZipRecords, RefusalsCarryTheirTexts) {
  EXPECT_EQ(read_local_header(std::string(30, '\0'), 7).error().message(),
            "invalid zip data at byte 7: expected a local file header, got 0x00000000");
  EXPECT_EQ(check_single_volume(1, 0).error().message(),
            "filesystem \"volume 1 of a directory on volume 0\" does not support reading a zip archive split "
            "across volumes");
  ZipEntry entry;
  entry.method = 12;
  EXPECT_EQ(member_coding(entry).error().message(),
            "filesystem \"compression method 12\" does not support decoding a zip member");
  std::string locator;
  put_u32(locator, kZip64LocatorSignature);
  put_u32(locator, 0);
  put_u64(locator, 5);
  // A total of two volumes makes the locator an error, whereas bytes without the signature, as in
  // the last check, are a success that holds no locator.
  put_u32(locator, 2);
  EXPECT_FALSE(read_zip64_locator(locator, 0));
  EXPECT_EQ(read_zip64_locator(std::string(20, 'x'), 0)->has_value(), false);
}

TEST(ZipRecords, SizesOfExactlyFourGibibytesGoThroughZip64) {
  ZipEntry entry;
  entry.key = "big";
  // This size fits 32 bits but equals the marker, so it has to move to the zip64 field along with
  // the larger one; the offset 12 stays in the fixed record.
  entry.compressed_size = 0xFFFFFFFF;
  entry.uncompressed_size = 0x1'0000'0001;
  entry.local_header_offset = 12;
  std::string central;
  write_central_record(entry, central);
  EXPECT_EQ(load_u32(central.data() + 20), 0xFFFFFFFFu);
  EXPECT_EQ(load_u32(central.data() + 24), 0xFFFFFFFFu);
  EXPECT_EQ(load_u16(central.data() + 6), 45);
  ExtraValues values;
  values.uncompressed_size = values.compressed_size = 0xFFFFFFFF;
  values.local_header_offset = 12;
  const uint16_t extra_length = load_u16(central.data() + 30);
  ASSERT_TRUE(read_extra_fields(std::string_view(central).substr(46 + 3, extra_length), 0, values));
  EXPECT_EQ(values.uncompressed_size, 0x1'0000'0001u);
  EXPECT_EQ(values.compressed_size, 0xFFFFFFFFu);
  EXPECT_EQ(values.local_header_offset, 12u);
  // A local header reserved for final sizes keeps its length.
  std::string small, reserved;
  // Sizes of 0 and of 8 GiB must give the same header length, or writing the final sizes over a
  // reserved header would shift the content behind it.
  entry.compressed_size = entry.uncompressed_size = 0;
  write_local_header(entry, true, small);
  entry.compressed_size = entry.uncompressed_size = 0x2'0000'0000;
  write_local_header(entry, true, reserved);
  EXPECT_EQ(small.size(), reserved.size());
}

TEST(ZipNames, NormaliseUnderABase) {
  struct Case {
    const char* base;
    const char* path;
    const char* expected;  // nullptr: refused
  };
  // A leading slash is dropped, and ".." may reach the archive root, written as the empty string,
  // but not pass it: from a/b the third ".." of ../../../c has nothing left to remove.
  const Case cases[] = {
      {"", "a/b/../c", "a/c"},   {"a/b", "../c", "a/c"}, {"", "./a//b/", "a/b"}, {"", "/a/b", "a/b"},
      {"", "x/..", ""},          {"", "/", ""},          {"a/b", "../../../c", nullptr},
      {"", "../x", nullptr},     {"", "a/../../x", nullptr},
  };
  for (const Case& c : cases) {
    const Result<std::string> got = normalize_member_path(c.base, c.path);
    if (c.expected == nullptr) {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().kind(), ErrorKind::Parse);
      EXPECT_NE(got.error().message().find(fmt::format("expected a path inside the archive, got {} under {}",
                                                       c.path, c.base)),
                std::string::npos)
          << got.error().message();
    } else {
      ASSERT_TRUE(got) << c.path;
      EXPECT_EQ(*got, c.expected) << c.path;
    }
  }
  // Unlike normalize_member_path, member_key keeps a trailing slash, reduced to one, because that
  // slash marks a folder entry.
  for (const char* name : {"dir/", "dir//", "./dir/"}) EXPECT_EQ(*member_key(name), "dir/") << name;
}

TEST(ZipNames, BytesThatAreNotUtf8ReadAsIbm437) {
  EXPECT_EQ(decode_zip_text("a/\x81"), "a/\xC3\xBC");
  EXPECT_EQ(decode_zip_text("caf\xC3\xA9"), "caf\xC3\xA9");
}

TEST(ZipBlockIndexes, IndexesWithoutBlocksAreTheOneEmptyIndex) {
  const ZipBlockIndex none;
  // Either a zero block size or a lack of positions makes the index empty, and the other value is
  // dropped too, so an empty index looks the same however it came about.
  for (const ZipBlockIndex& empty : {zip_block_index(0, {10, 20}), zip_block_index(65'536, {})}) {
    EXPECT_EQ(empty.length, 0u);
    EXPECT_EQ(empty.block_size, 0u);
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.positions.get(), none.positions.get());
  }
  const ZipBlockIndex three = zip_block_index(65'536, {300, 100, 200});
  EXPECT_EQ(three.length, 3u);
  EXPECT_EQ(three.block_size, 65'536u);
  EXPECT_EQ(std::vector<uint64_t>(three.items().begin(), three.items().end()), (std::vector<uint64_t>{300, 100, 200}));
  const ZipBlockIndex copy = three;
  EXPECT_EQ(copy.positions.get(), three.positions.get());
}

}  // namespace
}  // namespace kestrum::zip
