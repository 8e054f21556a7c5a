/*
 * Checks Avro object containers from both ends: hand-built bytes go to the readers, and the
 * writers' output goes back through those readers or is compared with hand-built bytes. Small
 * builders assemble headers and blocks from length-prefixed pieces and a 16-byte marker without
 * checking that counts and sizes agree, which is how malformed inputs are made. Headers are read
 * over a handle and from memory and the outcomes compared; blocks are stepped, read, counted or
 * walked whole. Refusals are compared as text with byte positions, so many expectations rest on
 * the exact length of the schema text. Namespace-scope constants are built in order of definition,
 * and later ones use earlier ones.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kestrum/avro/block_stream.h"
#include "kestrum/avro/codec.h"
#include "kestrum/avro/container_errors.h"
#include "kestrum/avro/container_hash.h"
#include "kestrum/avro/container_header.h"
#include "kestrum/avro/container_writer.h"
#include "kestrum/holder/buffer.h"

namespace kestrum::avro {
namespace {

using ::testing::HasSubstr;
using Entries = std::vector<std::pair<std::string, std::string>>;

// The json namespace these headers bring would make another file's
// file-level `json` helper ambiguous in a shared unity batch: declaring the
// name here keeps such files in other batches.
[[maybe_unused]]
void json() {}

// Turns a result into comparable text: the error's message, or an empty string when there is a
// value. Comparing with "" therefore asserts success, while comparing two refusals shows the same
// outcome but says nothing about the values held.
template <class T>
std::string refusal(const Result<T>& result) {
  return result ? std::string() : result.error().message();
}

// Gives the zig-zag varint of v through the writer's own append_avro_long. Values from -64 to 63
// take one byte, so 1 gives 02 and -1 gives 01, while 64 gives 80 01 and 100 also needs two bytes.
// Expected positions count on these widths.
std::string long_bytes(int64_t v) {
  std::string out;
  append_avro_long(out, v);
  return out;
}

// Prefixes the text with its length in bytes, as Avro strings and byte values are framed: "abc"
// becomes 06 61 62 63. The length is the only boundary, so zero bytes inside the text are kept.
std::string avro_bytes(std::string_view s) { return long_bytes(static_cast<int64_t>(s.size())) + std::string(s); }

// Sixteen different bytes, so a marker that is shifted or cut cannot compare equal to the whole
// one.
const SyncMarker kMarker = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
// Built with an explicit size because the array has no terminating zero for a string constructor
// to stop at.
const std::string kMarkerBytes(kMarker.data(), kMarker.size());
// This text is 15 bytes long, and the literal positions 34, 35, 36 and 61 in the refusals below
// depend on that. Changing it moves them, and it also breaks the max_input_bytes = 15 case, which
// needs a schema that just fits.
const std::string kSchema = R"({"type":"long"})";

// A header written by hand: `blocks` of entries, each block counted
// positively, or negatively with its byte size when `size` is given.
struct MapBlock {
  Entries entries;
  // Written as given and not compared with the entries, so a test can declare a size that does not
  // match them.
  std::optional<int64_t> size;
};
// Builds magic, map blocks, closing zero and marker. With only the schema entry the parts are 4 +
// 1 + 12 + 16 + 1 + 16 = 50 bytes, the marker starting at byte 34.
std::string header_of(const std::vector<MapBlock>& blocks, std::string_view marker = kMarkerBytes) {
  std::string out = "Obj\x01";
  for (const MapBlock& block : blocks) {
    const auto n = static_cast<int64_t>(block.entries.size());
    // A negative count announces that a byte size follows it. Two entries with size 99 give 03 for
    // -2 and then C6 01 for 99; without a size the count is 04 alone.
    out += block.size ? long_bytes(-n) + long_bytes(*block.size) : long_bytes(n);
    for (const auto& [k, v] : block.entries) out += avro_bytes(k) + avro_bytes(v);
  }
  // A block count of zero ends the map, and the reader takes the marker from right behind it.
  return out + long_bytes(0) + std::string(marker);
}
// Puts all entries in one positively counted block. An empty list still writes its block, whose
// count of zero already ends the map for a reader.
std::string header_of(const Entries& entries) { return header_of({MapBlock{entries, std::nullopt}}); }

// Frames a block as row count, payload length, payload and marker. A one-byte payload with a small
// count takes 1 + 2 + 16 = 19 bytes. The count is not checked against the payload, and the marker
// can be replaced to provoke a mismatch.
std::string block_of(int64_t count, std::string_view payload, std::string_view marker = kMarkerBytes) {
  return long_bytes(count) + avro_bytes(payload) + std::string(marker);
}

// The header read both ways: from a handle and from bytes in memory.
Result<ContainerHeader> read_both(const std::string& bytes, const json::DocumentLimits& limits = {},
                                  const SchemaTextCheck& check = {}) {
  holder::Buffer buffer(bytes);
  auto from_handle = open_avro_container(ContainerInput(buffer), limits, check);
  // Receives the place where the in-memory reader stopped, which on success must be where the
  // handle's input stands, just before the first block.
  uint64_t position = 0;
  auto from_memory = read_avro_header(bytes, limits, check, position);
  // An EXPECT is used because ASSERT macros return without a value and so do not compile in a
  // function that returns a Result. The text comparison holds both readers to the same message and
  // the same byte position.
  EXPECT_EQ(refusal(from_handle), refusal(from_memory));
  // A failed result holds no stream, so this return has to come before its input position is read.
  if (!from_handle) return std::move(from_handle).error();
  EXPECT_EQ(position, from_handle->input.position());
  return std::move(from_handle->header);
}

TEST(AvroHeader, MagicIsObjAndTheByteOne) {
  EXPECT_EQ(refusal(read_both("Ob")), "invalid avro data at byte 0: expected 4 bytes, got 2 bytes");
  // All four magic bytes are present here but the last is 2, so the refusal shows the bytes found
  // instead of a length error.
  EXPECT_EQ(refusal(read_both("Obj\x02" + long_bytes(0) + kMarkerBytes)),
            "invalid avro data at byte 0: expected an Avro object container starting with [79, 98, 106, 1], got "
            "[79, 98, 106, 2]");
  EXPECT_EQ(refusal(read_both(header_of(Entries{}))),
            "invalid avro data at byte 0: expected an Avro header carrying avro.schema");
}

TEST(AvroHeader, EntriesSplitOverBlocksComeInFileOrder) {
  // The middle block declares 99 bytes although its two entries take 11 + 7 + 11 + 2 = 31. The
  // header must still be read, which shows that entries are read by count and the declared size is
  // not used to find the next block.
  const std::string bytes = header_of({MapBlock{{{"avro.schema", kSchema}, {"a", "1"}}, std::nullopt},
                                       MapBlock{{{"avro.codec", "snappy"}, {"avro.extra", "2"}}, 99},
                                       MapBlock{{{"b", "\xff\x41"}}, std::nullopt}});
  auto header = read_both(bytes);
  ASSERT_TRUE(header) << header.error().message();
  EXPECT_EQ(header->schema_text, kSchema);
  EXPECT_EQ(header->codec, AvroCodec::Snappy);
  EXPECT_EQ(header->marker, kMarker);
  // The schema and codec entries are taken out into their own fields, so three of the five entries
  // remain, in file order. An unknown key that begins with "avro." stays among them.
  ASSERT_EQ(header->metadata.size(), 3u);
  EXPECT_EQ(header->metadata[0].first.view(), "a");
  EXPECT_EQ(header->metadata[1].first.view(), "avro.extra");
  // A value that is not UTF-8 is repaired, unlike a key, which is refused: FF becomes the
  // replacement character EF BF BD. The expected literal is split because an A directly after \xbd
  // would be read as one more hex digit.
  EXPECT_EQ(header->metadata[2].second.view(), "\xef\xbf\xbd" "A");
  auto no_codec = read_both(header_of(Entries{{"avro.schema", kSchema}}));
  ASSERT_TRUE(no_codec);
  // Without an avro.codec entry the blocks count as uncompressed.
  EXPECT_EQ(no_codec->codec, AvroCodec::Null);
}

// Both header readers are one reader: each refuses a negative byte size
// after a negative count.
TEST(AvroHeader, RefusalsOfTheMap) {
  struct Case {
    const char* label;
    std::string bytes;
    const char* refusal;
  };
  // One entry takes 12 + 16 = 28 bytes and starts at byte 5, so a second entry starts at 33. That
  // places a bad one-byte key's refusal at 35, after the key, and a repeated avro.schema at 61,
  // after its value as well.
  const std::string schema_entry = avro_bytes("avro.schema") + avro_bytes(kSchema);
  const Case cases[] = {
      {"negative byte size", "Obj\x01" + long_bytes(-1) + long_bytes(-5) + schema_entry + long_bytes(0) + kMarkerBytes,
       "invalid avro data at byte 6: expected a non-negative block byte size, got -5"},
      {"duplicate key", header_of(Entries{{"avro.schema", kSchema}, {"avro.schema", kSchema}}),
       "invalid avro data at byte 61: expected unique Avro header keys, got duplicate \"avro.schema\""},
      {"key not UTF-8", header_of(Entries{{"avro.schema", kSchema}, {"\xff", "v"}}),
       "invalid avro data at byte 35: expected UTF-8 in an Avro header key, got invalid utf-8 sequence of 1 bytes "
       "from index 0"},
      {"codec in capitals", header_of(Entries{{"avro.schema", kSchema}, {"avro.codec", "SNAPPY"}}),
       "invalid avro data at byte 0: expected an Avro block codec this build implements (null, deflate, snappy, "
       "zstandard), got \"SNAPPY\""},
      {"short marker", header_of({MapBlock{{{"avro.schema", kSchema}}, std::nullopt}}, "0123"),
       "invalid avro data at byte 34: expected 16 bytes, got 4 bytes"},
      {"ends inside an entry", "Obj\x01" + long_bytes(1) + avro_bytes("avro.schema"),
       "invalid avro data at byte 17: expected another byte, got the end of the container"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(refusal(read_both(c.bytes)), c.refusal);
  }
}

TEST(AvroHeader, SchemaIsCheckedBeforeTheCodec) {
  // Both entries are bad and the codec comes first in the file, so only the order of checking can
  // make the schema's refusal the answer.
  const std::string bytes = header_of(Entries{{"avro.codec", "bzip2"}, {"avro.schema", "{not json"}});
  std::string seen;
  json::DocumentLimits seen_limits;
  // Records what the reader passes in and then refuses. read_both runs it twice, once for each
  // reader, so the recorded values are those of the second run.
  const SchemaTextCheck check = [&](std::string_view text, const json::DocumentLimits& limits) -> Status {
    seen = text;
    seen_limits = limits;
    return error_avro(0, "schema refused");
  };
  EXPECT_EQ(refusal(read_both(bytes, json::DocumentLimits{.max_nodes = 10}, check)),
            "invalid avro data at byte 0: schema refused");
  EXPECT_EQ(seen, "{not json");
  // The caller asked for 10 nodes, yet the check is given max(10, 1,000,000). A small node limit
  // meant for rows therefore does not make the schema text unreadable.
  EXPECT_EQ(seen_limits.max_nodes, 1'000'000u);
}

TEST(AvroHeader, EntryCountAndSizeLimits) {
  // At most max(max_nodes, 1,000,000) entries, whatever max_nodes says.
  Entries many = {{"avro.schema", kSchema}};
  // The schema entry and a million numbered ones make 1,000,001 entries, one too many. Removing
  // the last leaves exactly the limit, which must pass.
  for (int i = 1; i < 1'000'001; ++i) many.emplace_back(std::to_string(i), "");
  EXPECT_EQ(refusal(read_both(header_of(many), json::DocumentLimits{.max_nodes = 10})),
            "invalid avro data at byte 0: expected at most 1000000 header entries");
  many.pop_back();
  EXPECT_EQ(refusal(read_both(header_of(many), json::DocumentLimits{.max_nodes = 10})), "");

  // From a handle a value is bounded by max_input_bytes; in memory only by
  // the bytes present.
  const std::string bytes = header_of(Entries{{"avro.schema", kSchema}, {"k", std::string(16, 'v')}});
  // The limit of 15 lets the 15-byte schema through and stops the 16-byte value. That value's
  // length byte is at 35, hence the refusal at 36, before any of the value is taken.
  holder::Buffer buffer(bytes);
  EXPECT_EQ(refusal(open_avro_container(ContainerInput(buffer), json::DocumentLimits{.max_input_bytes = 15})),
            "invalid avro data at byte 36: expected at most 15 bytes, got 16");
  uint64_t position = 0;
  EXPECT_EQ(refusal(read_avro_header(bytes, json::DocumentLimits{.max_input_bytes = 15}, {}, position)), "");
}

TEST(AvroSyncMarker, DerivedMarkersFollowTheirInput) {
  // Pins the first eight bytes for empty input, so a change to how markers are derived shows up
  // here and not only as different container bytes.
  const SyncMarker empty = derive_sync_marker("", "");
  EXPECT_EQ(std::string(empty.data(), 8), std::string("\x95\xa7\xd7\xa4\x3a\x21\x5d\xc1", 8));
  EXPECT_EQ(derive_sync_marker(kSchema, "rows"), derive_sync_marker(kSchema, "rows"));
  const SyncMarker other_rows = derive_sync_marker(kSchema, "other rows");
  // The first eight bytes depend on the schema and not on the rows. As the whole markers differ in
  // the next check, the rows must affect the second half.
  EXPECT_EQ(std::memcmp(other_rows.data(), derive_sync_marker(kSchema, "rows").data(), 8), 0);
  EXPECT_NE(other_rows, derive_sync_marker(kSchema, "rows"));
  EXPECT_NE(random_sync_marker(), random_sync_marker());
}

// ---- Blocks ---------------------------------------------------------------------------

Result<AvroContainerStream> open_bytes(const std::string& bytes, json::DocumentLimits limits = {}) {
  // Hands the buffer over to the input, so the returned stream can outlive this call. The limits
  // are passed on and no schema check is given.
  return open_avro_container(ContainerInput(std::make_unique<holder::Buffer>(bytes)), limits);
}

// Fifty bytes long, the offset at which the first block starts in the tests below. It is built at
// start-up from kSchema and kMarkerBytes, so it has to stay below both of them.
const std::string kHead = header_of(Entries{{"avro.schema", kSchema}});

TEST(AvroBlocks, StepAndReadGiveTheFramedBlocks) {
  const std::string bytes = kHead + block_of(2, "\x02\x04") + block_of(0, "") + block_of(1, "\x06");
  auto stream = open_bytes(bytes);
  ASSERT_TRUE(stream);
  std::vector<uint64_t> counts;
  for (;;) {
    auto count = next_avro_block(*stream);
    ASSERT_TRUE(count) << count.error().message();
    // The inner optional is empty only at the end of the container. A block of zero rows still
    // holds a count, so **count is 0 there and the loop goes on.
    if (!*count) break;
    counts.push_back(**count);
  }
  EXPECT_EQ(counts, (std::vector<uint64_t>{2, 0, 1}));
  auto again = open_bytes(bytes);
  std::vector<std::string> payloads;
  // An error also ends this loop, without a message of its own; the payload list then comes out
  // short and the comparison below fails.
  while (auto block = read_avro_block(*again)) {
    if (!*block) break;
    payloads.push_back((*block)->payload);
  }
  EXPECT_EQ(payloads, (std::vector<std::string>{"\x02\x04", "", "\x06"}));
  auto header_only = open_bytes(kHead);
  EXPECT_EQ(*next_avro_block(*header_only), std::nullopt);
}

TEST(AvroBlocks, StreamingRefusals) {
  const std::string other_marker = "0123456789abcdeF";
  struct Case {
    const char* label;
    std::string blocks;
    const char* refusal;
  };
  const uint64_t at = kHead.size();
  const Case cases[] = {
      {"negative count", long_bytes(-1), "expected a non-negative Avro block count, got -1"},
      {"too many rows", long_bytes(1'000'001) + avro_bytes("") + kMarkerBytes,
       "expected at most 1000000 rows in a block"},
      {"marker differs in one byte", block_of(1, "\x02", other_marker),
       "expected the header's synchronization marker after an Avro block"},
      {"payload past the end", long_bytes(1) + long_bytes(100) + "abc", "expected 100 bytes, got 3 bytes"},
      {"trailing zero byte", std::string(1, '\0'), "expected another byte, got the end of the container"},
      {"payload over max_input_bytes", long_bytes(1) + long_bytes(67'108'865),
       "expected at most 67108864 bytes, got 67108865"},
  };
  // These run parallel to the cases and must keep their order. With the header ending at 50, the
  // third is 50 + 1 + 2 + 16 = 69, behind the bad marker. The fourth is 53 because the length 100
  // takes two bytes, and the last is 55 because 67,108,865 takes four. The row limit is reported
  // at byte 0.
  const uint64_t positions[] = {at + 1, 0, at + 1 + 2 + 16, at + 3, at + 1, at + 5};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    const std::string expected = fmt::format("invalid avro data at byte {}: {}", positions[i], c.refusal);
    // Stepping and reading each get a fresh stream over the same bytes, since the first call has
    // already moved its stream. Both must give the same refusal, though stepping returns only a
    // count.
    auto stepped = open_bytes(kHead + c.blocks);
    EXPECT_EQ(refusal(next_avro_block(*stepped)), expected);
    auto read = open_bytes(kHead + c.blocks);
    EXPECT_EQ(refusal(read_avro_block(*read)), expected);
  }
}

TEST(AvroBlocks, RowCountsComeFromTheFramingAlone) {
  holder::Buffer empty("");
  // An input of no bytes at all counts as zero rows and not as a missing header.
  EXPECT_EQ(*count_avro_container_rows(empty, {}), 0u);
  holder::Buffer header_only(kHead);
  EXPECT_EQ(*count_avro_container_rows(header_only, {}), 0u);
  // Payloads that no codec could decode still count.
  const std::string deflate_head = header_of(Entries{{"avro.schema", kSchema}, {"avro.codec", "deflate"}});
  // The zero-row block in the middle must not stop the count: 5 + 0 + 7 = 12.
  holder::Buffer damaged(deflate_head + block_of(5, "garbage") + block_of(0, "") + block_of(7, "more"));
  EXPECT_EQ(*count_avro_container_rows(damaged, {}), 12u);
  // Four bytes of the block remain: its count, its length of 3 and two payload bytes. Counting
  // skips payloads but still has to notice that this one is cut.
  holder::Buffer cut(kHead + block_of(5, "abc").substr(0, 4));
  EXPECT_THAT(refusal(count_avro_container_rows(cut, {})), HasSubstr("expected 3 bytes, got 2 bytes"));
  holder::Buffer not_avro("PK\x03\x04 and more");
  EXPECT_THAT(refusal(count_avro_container_rows(not_avro, {})), HasSubstr("got [80, 75, 3, 4]"));
}

// A row decoder that takes one byte per row.
Result<uint64_t> one_byte_rows(uint64_t count, std::string_view payload) {
  // The return value is the number of bytes used, which here equals the row count. The walker
  // compares it with the payload's size to find bytes left over.
  if (count > payload.size()) return error_avro(payload.size(), "row past the end");
  return count;
}

TEST(AvroBlocks, WholeContainersHoldTheirLimits) {
  struct Case {
    const char* label;
    std::string bytes;
    json::DocumentLimits limits;
    const char* refusal;  // nullptr: read
  };
  // The block's payload follows the header, its count and its length.
  const std::string at_payload = "invalid avro data at byte " + std::to_string(kHead.size() + 2) + ": ";
  // Named strings are needed because the cases keep only c_str() pointers, which would dangle if
  // taken from temporaries.
  const std::string left_over_none = at_payload + "expected the block to end after 0 declared rows";
  const std::string left_over_one = at_payload + "expected the block to end after 1 declared rows";
  // Limits apply to the whole container: 6 + 5 = 11 rows pass the limit of 10 although neither
  // block does so alone. A single one-byte block makes 50 + 19 = 69 bytes, refused at a limit of
  // 68 and accepted at 69.
  const Case cases[] = {
      {"rows end the block", kHead + block_of(2, "ab") + block_of(0, ""), {}, nullptr},
      {"count 0 with bytes", kHead + block_of(0, "x"), {}, left_over_none.c_str()},
      {"bytes after the rows", kHead + block_of(1, "xyz"), {}, left_over_one.c_str()},
      {"rows of the container", kHead + block_of(6, "abcdef") + block_of(5, "abcde"), {.max_nodes = 10},
       "invalid avro data at byte 0: expected at most 10 rows in a container"},
      {"container bytes", kHead + block_of(1, "a"), {.max_input_bytes = kHead.size() + 1 + 2 + 16 - 1},
       "invalid avro data at byte 0: expected a container of at most 68 bytes, got 69"},
      {"exactly max_input_bytes", kHead + block_of(1, "a"), {.max_input_bytes = kHead.size() + 1 + 2 + 16}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(refusal(walk_avro_container(c.bytes, c.limits, {}, one_byte_rows)), c.refusal ? c.refusal : "");
  }
}

// ---- Writers ---------------------------------------------------------------------------

AvroWriterSettings settings_of(AvroCodec codec, uint64_t workers, std::optional<SyncMarker> marker = std::nullopt) {
  AvroWriterSettings settings;
  settings.codec = codec;
  settings.workers = workers;
  settings.marker = marker;
  return settings;
}

TEST(AvroWriter, OneBlockContainersAreFixedByTheirInput) {
  const std::vector<MetadataPair> metadata = {{"zeta", "1"}, {"avro.user", "2"}, {"alpha", "3"}};
  // No codec or marker is given, so this also fixes the defaults: deflate, and a marker derived
  // from the schema and the rows before compression. That derivation is what lets the second call
  // match byte for byte.
  auto first = encode_avro_container(kSchema, "\x02\x04\x06", 3, metadata);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*encode_avro_container(kSchema, "\x02\x04\x06", 3, metadata), *first);
  auto stream = open_bytes(*first);
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->header.codec, AvroCodec::Deflate);
  EXPECT_EQ(stream->header.marker, derive_sync_marker(kSchema, "\x02\x04\x06"));
  ASSERT_EQ(stream->header.metadata.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(stream->header.metadata[i].first.view(), metadata[i].first);
  auto block = read_avro_block(*stream);
  ASSERT_TRUE(block && *block);
  EXPECT_EQ((*block)->count, 3u);
  EXPECT_EQ(*decode_avro_block_to_vec(AvroCodec::Deflate, (*block)->payload, 100), "\x02\x04\x06");
  EXPECT_EQ(*read_avro_block(*stream), std::nullopt);

  auto empty = encode_avro_container(kSchema, "", 0, {});
  ASSERT_TRUE(empty);
  // A container without rows still ends with the marker derived from its empty payload, and its
  // row count reads back as zero.
  EXPECT_TRUE(empty->ends_with(std::string(derive_sync_marker(kSchema, "").data(), 16)));
  EXPECT_EQ(*count_avro_container_rows(holder::Buffer(*empty), {}), 0u);
}

// Keys that every reader would refuse are refused before anything is
// written; any other key, "avro."-prefixed ones included, is written.
TEST(AvroWriter, MetadataKeysAreCheckedBeforeWriting) {
  struct Case {
    std::vector<MetadataPair> metadata;
    const char* refusal;  // nullptr: written
  };
  std::vector<MetadataPair> many;
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back("k" + std::to_string(i));
  for (const std::string& name : names) many.emplace_back(name, "v");
  // Repeats a key from the middle of forty distinct ones, so a check that compares only neighbours
  // or only a short list would miss it.
  many.emplace_back("k17", "again");
  const Case cases[] = {
      {{{"avro.schema", "{}"}},
       "expected user metadata keys other than \"avro.schema\" and \"avro.codec\", got \"avro.schema\""},
      {{{"a", "1"}, {"avro.codec", "null"}},
       "expected user metadata keys other than \"avro.schema\" and \"avro.codec\", got \"avro.codec\""},
      {{{"a", "1"}, {"b", "2"}, {"a", "3"}}, "expected unique user metadata keys, got duplicate \"a\""},
      {many, "expected unique user metadata keys, got duplicate \"k17\""},
      {{{"avro.schema.note", "x"}, {"", "empty key"}}, nullptr},
  };
  for (const Case& c : cases) {
    // The target starts with content so that a refused write can be told apart from one that first
    // emptied it: the size must be unchanged afterwards.
    holder::Buffer target("previous content");
    const Status written = write_avro_container(target, kSchema, "\x02", 1, c.metadata);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(written) << written.error().message();
      auto stream = open_bytes(std::string(target.bytes()));
      ASSERT_TRUE(stream) << stream.error().message();
      EXPECT_EQ(stream->header.metadata.size(), c.metadata.size());
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().message(), std::string("invalid avro data at byte 0: ") + c.refusal);
      EXPECT_EQ(target.size(), std::string("previous content").size());
    }
  }
}

TEST(AvroWriter, BlockRowsAimAtAMebibyte) {
  // The values follow 1,048,576 divided by the bytes in a row, which is the third argument over
  // the first. Here 40 / 10 = 4 gives 262,144, which may exceed the rows at hand. One byte a row
  // would give 1,048,576 and is cut to the 1,000,000-row block limit; two million bytes a row
  // would give 0 and is raised to 1.
  EXPECT_EQ(avro_block_rows(10, 4, 40), 262'144u);
  EXPECT_EQ(avro_block_rows(2'500'000, 1, 10'000'000), 262'144u);
  EXPECT_EQ(avro_block_rows(3'000'000, 1, 3'000'000), 1'000'000u);
  EXPECT_EQ(avro_block_rows(3, 1, 3 * 2'000'000), 1u);
  EXPECT_EQ(avro_block_rows(1, 1, 1'048'576), 1u);
}

// Blocks land in index order whatever order the workers finish in, and the
// first failure in index order is the answer even when a later block fails
// first.
TEST(AvroWriter, StreamedBlocksKeepTheirOrder) {
  for (uint64_t workers : {1u, 2u, 7u}) {
    SCOPED_TRACE(workers);
    // The null codec and a fixed marker make the writer's output equal to block_of's bytes, which
    // the comparison after the failure relies on.
    AvroContainerWriter writer(kSchema, settings_of(AvroCodec::Null, workers, kMarker));
    EXPECT_EQ(writer.flush_threshold(), 2 * workers);
    ASSERT_TRUE(writer.append_blocks(6, [](uint64_t i) -> Result<EncodedRows> {
      // Later blocks sleep less, so with several workers they tend to finish first. Block i holds
      // i + 1 copies of its letter, so a misplaced block shows in the joined text.
      std::this_thread::sleep_for(std::chrono::milliseconds(6 - i));
      return EncodedRows{i + 1, std::string(i + 1, static_cast<char>('a' + i))};
    }));
    const std::string before = writer.bytes();
    // Atomic because the callbacks for blocks 2 and 3 may run on different threads at the same
    // time.
    std::atomic<bool> later_failed{false};
    const Status failed = writer.append_blocks(5, [&](uint64_t i) -> Result<EncodedRows> {
      if (i == 3) {
        later_failed = true;
        return error_avro(3, "block 3");
      }
      if (i == 2) {
        // Block 2 fails after block 3 when they run at once.
        for (int spin = 0; spin < 200 && !later_failed && workers > 1; ++spin)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return error_avro(2, "block 2");
      }
      return EncodedRows{1, "z"};
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "invalid avro data at byte 2: block 2");
    // Blocks 0 and 1 of the failed call are appended; nothing from block 2 on.
    EXPECT_EQ(writer.bytes(), before + block_of(1, "z") + block_of(1, "z"));

    // finish is called on an rvalue, so the writer is used up here and its bytes must be read
    // before this point.
    auto stream = open_bytes(std::move(writer).finish());
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->header.codec, AvroCodec::Null);
    std::string rows;
    while (auto block = read_avro_block(*stream)) {
      if (!*block) break;
      rows += (*block)->payload;
    }
    // The six blocks of the first call are followed by the two that came before the failure; a
    // failed call keeps its earlier blocks and the container still reads cleanly.
    EXPECT_EQ(rows, "abbcccddddeeeeeffffffzz");
  }
}

TEST(AvroWriter, EveryCodecStreamsReadableBlocks) {
  for (AvroCodec codec : {AvroCodec::Null, AvroCodec::Deflate, AvroCodec::Snappy, AvroCodec::Zstandard}) {
    SCOPED_TRACE(avro_codec_name(codec));
    AvroContainerWriter writer(kSchema, settings_of(codec, 3));
    ASSERT_TRUE(writer.append_blocks(4, [](uint64_t i) -> Result<EncodedRows> {
      // Block 0 has neither rows nor payload, which takes every codec through the empty case. The
      // four blocks together hold 0 + 1 + 2 + 3 = 6 rows.
      return EncodedRows{i, std::string(i * 1000, 'r')};
    }));
    // The refused block must leave nothing behind: the walk below still finds six rows in a
    // container that was finished normally.
    const Status too_many = writer.append_blocks(1, [](uint64_t) -> Result<EncodedRows> {
      return EncodedRows{1'000'001, std::string(1'000'001, '\0')};
    });
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().message(), "invalid avro data at byte 0: expected at most 1000000 rows in a block");
    const std::string bytes = std::move(writer).finish();
    uint64_t rows = 0;
    auto header = walk_avro_container(bytes, {}, {}, [&](uint64_t count, std::string_view payload) -> Result<uint64_t> {
      // The callback is given the payload after decompression, so the same expectation holds for
      // each codec. Returning the full size tells the walker that no bytes are left over.
      EXPECT_EQ(payload, std::string(count * 1000, 'r'));
      rows += count;
      return payload.size();
    });
    ASSERT_TRUE(header) << header.error().message();
    EXPECT_EQ(header->codec, codec);
    EXPECT_EQ(rows, 6u);
  }
}

TEST(AvroContainerHash, MetadataOrderDoesNotMatter) {
  const Scalar schema = Scalar::string(Text::from_static("long"));
  const std::vector<Scalar> rows = {Scalar::i64(1), Scalar::i64(2)};
  const std::vector<std::pair<Text, Text>> ab = {{Text::from_static("a"), Text::from_static("1")},
                                                 {Text::from_static("b"), Text::from_static("2")}};
  // The same two pairs in reverse. Equal hashes for both orders must not come from ignoring
  // metadata, which the last check rules out by leaving it empty, and row order has to keep
  // counting.
  const std::vector<std::pair<Text, Text>> ba = {ab[1], ab[0]};
  EXPECT_EQ(avro_container_stable_hash(schema, ab, rows), avro_container_stable_hash(schema, ba, rows));
  EXPECT_NE(avro_container_stable_hash(schema, ab, rows),
            avro_container_stable_hash(schema, ab, std::vector<Scalar>{Scalar::i64(2), Scalar::i64(1)}));
  EXPECT_NE(avro_container_stable_hash(schema, ab, rows), avro_container_stable_hash(schema, {}, rows));
}

}  // namespace
}  // namespace kestrum::avro
