#pragma once
// Avro container rows as Arrow record batches.
//
// An AvroBatchDecoder is the read plan of one writer schema: one entry per
// field of the root record (a column builder for a field that is read, the
// field's node for one that is only walked over) and the Arrow schema of the
// columns read. The readers here frame the blocks of a container held in
// memory, decompress each and decode its rows into the builders, finishing a
// record batch every `batch_rows` rows. Large bodies are cut into groups of
// whole blocks that scoped workers decode into batches of their own; the
// batches come back in block order.
//
// Thread-safety: a decoder belongs to one thread; each worker builds its own
// from the shared, read-only schema.
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/avro/block_stream.h"
#include "kestrum/avro/columns.h"
#include "kestrum/avro/container_header.h"
#include "kestrum/avro/container_writer.h"
#include "kestrum/avro/datum.h"
#include "kestrum/avro/resolve.h"
#include "kestrum/avro/schema.h"
#include "kestrum/error/error.h"

namespace kestrum::avro {

inline constexpr uint64_t kAvroDefaultBatchRows = 65'536;

struct AvroBatchDecoder {
  struct Column {
    std::unique_ptr<AvroColumnBuilder> builder;  // null: the field is walked over
    AvroNode node;
  };
  AvroSchema writer;
  DocumentLimits limits;
  std::vector<Column> columns;
  std::shared_ptr<arrow::Schema> schema;
  bool record_root = false;
  // Rows decoded since the last finish.
  uint64_t pending = 0;

  // One row: every column entry in order, with a fresh node count.
  Status decode_row(AvroCursor& cursor);
  // The pending rows as a record batch; the builders start again empty.
  Result<std::shared_ptr<arrow::RecordBatch>> finish_batch();
};

// The plan of `writer`: a record root gives one entry per field, read when
// the projection (if given) names it ignoring ASCII case; any other root one
// column "value" under a root named `root_name`.
Result<AvroBatchDecoder> build_avro_batch_decoder(const AvroSchema& writer, std::string_view root_name,
                                                  const std::optional<std::vector<std::string>>& projection,
                                                  const DocumentLimits& limits);

// Bytes left in a block after its declared rows are refused.
Status check_block_consumed(uint64_t position, uint64_t length);

// ---- Block frames and plans -----------------------------------------------------------

struct AvroBlockFrame {
  uint64_t rows = 0;
  std::string_view data;  // still compressed
};

// One block at the cursor: count, datum bytes, then the marker; the row
// bound is checked only after the marker was compared.
Result<AvroBlockFrame> read_avro_block_frame(AvroCursor& cursor, const SyncMarker& marker, uint64_t max_rows);

struct AvroBlockSpan {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t rows = 0;
};
struct AvroBlockGroup {
  uint64_t first = 0;
  uint64_t end = 0;
};
struct AvroBlockPlan {
  std::vector<AvroBlockSpan> spans;
  std::vector<AvroBlockGroup> groups;
};

// Groups of whole blocks for `workers` threads, or nothing when the body
// is better decoded in one pass (one worker, a small body, one block, or a
// frame that does not read: the sequential pass reports it).
std::optional<AvroBlockPlan> plan_avro_block_groups(std::string_view bytes, uint64_t body_start,
                                                    const SyncMarker& marker, uint64_t batch_rows, uint64_t workers);

// ---- Whole containers -------------------------------------------------------------------

struct AvroArrowRead {
  // Columns read; every field when absent.
  std::optional<std::vector<std::string>> projection;
  // Names the root of a schema that is no record.
  std::string root_name = "root";
  uint64_t batch_rows = kAvroDefaultBatchRows;
  // Decoding threads; one when absent.
  uint64_t workers = 1;
  DocumentLimits limits;
};

struct AvroArrowBatches {
  ContainerHeader header;
  std::shared_ptr<arrow::Schema> schema;
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
};

// The blocks `spans` name in `bytes` (the container), decoded by a decoder
// of their own into batches of at most read.batch_rows rows; the group's
// last batch may be shorter.
Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> decode_avro_block_group(
    const AvroSchema& writer, const AvroArrowRead& read, AvroCodec codec, std::string_view bytes,
    std::span<const AvroBlockSpan> spans);

// The container in `bytes` read into record batches of at most batch_rows
// rows.
Result<AvroArrowBatches> read_avro_container_batches(std::string_view bytes, const AvroArrowRead& read);

// The header check that parses the writer schema under the limits.
SchemaTextCheck avro_schema_text_check();
// The same check, keeping the parsed schema in `writer` (which must outlive
// the check).
SchemaTextCheck avro_schema_text_check(std::optional<AvroSchema>& writer);

// The rows of one compressed block as values: the payload decompressed
// under max_input_bytes, `rows` datums decoded (read through `resolution`
// when one is given), and nothing may follow them.
Result<std::vector<Scalar>> decode_avro_block_rows(const AvroSchema& writer, AvroCodec codec, uint64_t rows,
                                                   std::string_view payload, const DocumentLimits& limits,
                                                   const AvroResolution* resolution = nullptr);

}  // namespace kestrum::avro
