#pragma once
// Writing Avro object containers, byte for byte: the header (magic, one map
// block holding "avro.schema", "avro.codec" and the user metadata, the
// count 0, the marker) and data blocks (row count, payload size, payload,
// marker). The writer schema arrives as its JSON text and the rows as their
// encoded datum bytes; encoding rows is the datum layer's work.
//
// Two writers:
// - encode_avro_container, the one-block writer of containers made whole
//   from rows in memory: deflate at level 6 and a marker derived from the
//   schema text and the payload, so equal input gives equal bytes;
// - AvroContainerWriter, the streaming writer: blocks are encoded and
//   compressed on scoped workers and appended strictly in block order; the
//   first failure in block order ends the write and nothing after it is
//   appended.
//
// User metadata never names "avro.schema" or "avro.codec" and never repeats
// a key: such a header would be refused by every reader, so it is refused
// before anything is written.
//
// Thread-safety: a writer belongs to one thread; its block encoders run on
// workers joined before append_blocks returns.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrum/avro/codec.h"
#include "kestrum/avro/container_header.h"
#include "kestrum/error/error.h"
#include "kestrum/iobase/fwd.h"

namespace kestrum::avro {

// The most rows the streaming writer puts into one block: the most a block
// reader accepts under the default limits.
inline constexpr uint64_t kAvroMaxBlockRows = 1'000'000;
// What a streamed block aims at, in bytes of Arrow data.
inline constexpr uint64_t kAvroBlockTargetBytes = 1'048'576;

using MetadataPair = std::pair<std::string_view, std::string_view>;

// Refuses a user metadata key that is one of the two reserved keys or that
// appears twice.
Status check_user_metadata(std::span<const MetadataPair> metadata);

// Appends `write_avro_long` of `value`: the zig-zag varint of the Avro binary
// encoding.
void append_avro_long(std::string& out, int64_t value);

// The one-block container of `payload`, the concatenated datums of
// `row_count` rows of the schema whose compact JSON text is `schema_text`:
// the header with "avro.codec" "deflate" and `metadata` in the given order,
// then, when there is at least one row, one block compressed with deflate
// at level 6, the marker derived from the schema text and the payload.
Result<std::string> encode_avro_container(std::string_view schema_text, std::string_view payload, uint64_t row_count,
                                          std::span<const MetadataPair> metadata);

// Rows per streamed block for a batch of `rows` rows and `columns` columns
// whose Arrow data takes about `bytes` bytes: about 1 MiB of Arrow data per
// block, at most 1,000,000 rows and at least 1.
uint64_t avro_block_rows(uint64_t rows, uint64_t columns, uint64_t bytes) noexcept;

// One block's rows, encoded: the row count and the concatenated datums.
struct EncodedRows {
  uint64_t count = 0;
  std::string datums;
};

struct AvroWriterSettings {
  AvroCodec codec = AvroCodec::Deflate;
  uint8_t level = 6;
  // The container's marker; a fresh random one when absent.
  std::optional<SyncMarker> marker;
  // Encoding threads; the processors online when absent.
  std::optional<uint64_t> workers;
  // User metadata of the header, in order (a rewrite keeps the stored
  // container's own).
  std::vector<std::pair<std::string, std::string>> metadata;
};

class AvroContainerWriter {
 public:
  // Encodes the rows of block `index` of the current call to append_blocks.
  // Runs on a worker thread: it may only read what it shares.
  using BlockEncoder = std::function<Result<EncodedRows>(uint64_t index)>;

  // A writer whose output starts with the header of `schema_text` and the
  // settings' user metadata under their codec and marker.
  AvroContainerWriter(std::string_view schema_text, const AvroWriterSettings& settings);

  // How many blocks to gather before calling append_blocks: twice the
  // worker count, so every thread gets about two blocks per call.
  uint64_t flush_threshold() const noexcept { return 2 * workers_; }
  const SyncMarker& marker() const noexcept { return marker_; }

  // Blocks 0 .. count-1: each encoded by `encode` and compressed on
  // min(count, workers) threads, then appended in index order. The first
  // failing block in index order ends the call with its error, and nothing
  // from it on is appended.
  Status append_blocks(uint64_t count, const BlockEncoder& encode);

  // The container written so far.
  const std::string& bytes() const noexcept { return out_; }
  std::string finish() && { return std::move(out_); }

 private:
  AvroCodec codec_;
  uint8_t level_;
  SyncMarker marker_;
  uint64_t workers_;
  std::string out_;
};

}  // namespace kestrum::avro
