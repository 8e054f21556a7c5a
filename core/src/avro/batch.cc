/*
 * Turns an Avro container held in memory into Arrow record batches, or a single block's rows into
 * plain values. A decoder is planned once from the writer schema, then rows go through it in byte
 * order: a block is framed, decompressed into a scratch string and decoded row by row into column
 * builders, which are emptied into a batch when enough rows are pending. Large bodies are first
 * scanned for block positions and split into groups, and workers decode these with decoders of
 * their own. Column entries, the Arrow schema and the cursor must stay in step, because Avro data
 * has no field tags to recover from a missed value.
 */
#include "kestrum/avro/batch.h"

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "kestrum/arrow/schema.h"
#include "kestrum/avro/codec.h"
#include "kestrum/avro/container_errors.h"
#include "kestrum/avro/errors.h"
#include "kestrum/avro/fields.h"
#include "kestrum/error/try.h"
#include "kestrum/parallel/scoped.h"

namespace kestrum::avro {

namespace {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds only A to Z, so "Price" matches "PRICE" while bytes above 127 must be identical. The
    // result does not depend on the locale.
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// An absent projection selects all fields, but a present and empty one selects none. The rows are
// then still walked and counted, in batches without columns.
bool projected(const std::optional<std::vector<std::string>>& projection, std::string_view name) {
  if (!projection) return true;
  return std::any_of(projection->begin(), projection->end(),
                     [&](const std::string& entry) { return equal_ignoring_ascii_case(entry, name); });
}

}  // namespace

Result<AvroBatchDecoder> build_avro_batch_decoder(const AvroSchema& writer, std::string_view root_name,
                                                  const std::optional<std::vector<std::string>>& projection,
                                                  const DocumentLimits& limits) {
  // The whole writer schema is converted before the projection is looked at, so a field that
  // cannot be converted fails the build even if it would not be read.
  KS_ASSIGN_OR_RETURN(Field root, avro_schema_to_field(writer, root_name));
  ArrowResult<std::shared_ptr<arrow::Schema>> full = arrow_bridge::expect_tabular_field(root);
  if (!full) return avro_error(0, full.error().message());
  AvroBatchDecoder decoder;
  decoder.writer = writer;
  decoder.limits = limits;
  arrow::FieldVector kept;
  // Adds to `columns` and `kept` together. finish_batch relies on this: the n-th entry that has a
  // builder belongs to the n-th field of the Arrow schema.
  auto read_column = [&](const AvroNode& node, const std::shared_ptr<arrow::Field>& field) -> Status {
    KS_ASSIGN_OR_RETURN(auto builder, new_avro_column_builder(node, writer, field->type()));
    decoder.columns.push_back(AvroBatchDecoder::Column{std::move(builder), node});
    kept.push_back(field);
    return ok();
  };
  if (writer.root.kind() == AvroKind::Record) {
    decoder.record_root = true;
    const AvroRecord& record = writer.root.as_record();
    for (std::size_t i = 0; i < record.fields.size(); ++i) {
      const AvroField& f = record.fields[i];
      if (projected(projection, f.name.view())) {
        KS_TRY(read_column(f.type, (*full)->field(static_cast<int>(i))));
      } else {
        // An unread field keeps its place in the list, since its bytes still sit between those of
        // its neighbours and must be stepped over. With fields a, b, c and projection {a, c},
        // `columns` has three entries and the schema two.
        decoder.columns.push_back(AvroBatchDecoder::Column{nullptr, f.type});
      }
    }
  } else {
    // A root that is no record has a single column, and the projection is not consulted for it.
    KS_TRY(read_column(writer.root, (*full)->field(0)));
  }
  decoder.schema = arrow::schema(std::move(kept));
  return decoder;
}

Status AvroBatchDecoder::decode_row(AvroCursor& cursor) {
  // One budget is shared by all columns of the row, and skipped values draw on it too, so leaving
  // a field out of the projection does not take its nodes out of the count.
  uint64_t remaining = limits.max_nodes;
  // The record itself costs one node. Its fields are decoded separately below, so nothing else
  // would charge for it.
  if (record_root) KS_TRY(take_datum_node(limits.max_nodes, remaining));
  const AvroDatumContext context{writer.named_types.get(), limits};
  for (Column& column : columns) {
    if (column.builder) {
      KS_TRY(column.builder->decode(cursor, limits.max_nodes, remaining));
    } else {
      // The depth starts at 1 because a skipped field sits one level under the record root; a root
      // that is no record has no skipped entries.
      KS_TRY(skip_avro_datum(context, column.node, cursor, 1, remaining));
    }
  }
  // Counted only once all columns have succeeded. After an error, earlier columns may already hold
  // a value of the failed row, so the callers here give up the decoder instead of going on with
  // it.
  ++pending;
  return ok();
}

Result<std::shared_ptr<arrow::RecordBatch>> AvroBatchDecoder::finish_batch() {
  arrow::ArrayVector arrays;
  arrays.reserve(schema->num_fields());
  // Skipped entries are passed over, which leaves the arrays in the order of the schema's fields.
  for (Column& column : columns) {
    if (!column.builder) continue;
    KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> array, column.builder->finish());
    arrays.push_back(std::move(array));
  }
  // The row count is handed over explicitly, as a batch without columns has no array to take it
  // from. Validate then compares the column lengths with it.
  const auto rows = static_cast<int64_t>(pending);
  pending = 0;
  auto batch = arrow::RecordBatch::Make(schema, rows, std::move(arrays));
  // A null that reached a column of a required field is refused here.
  if (arrow::Status st = batch->Validate(); !st.ok()) return error_avro_arrow(st);
  for (int i = 0; i < batch->num_columns(); ++i) {
    if (!schema->field(i)->nullable() && batch->column(i)->null_count() > 0) {
      return avro_error(0, fmt::format("expected no null in the required column {}", schema->field(i)->name()));
    }
  }
  return batch;
}

Status check_block_consumed(uint64_t position, uint64_t length) {
  // Position and length are offsets in the decompressed block. If the declared rows end at byte 90
  // of 100, the block is refused at 90, for its count and its data disagree.
  if (position < length) return error_avro_block_end(position);
  return ok();
}

// ---- Frames and plans -----------------------------------------------------------------

Result<AvroBlockFrame> read_avro_block_frame(AvroCursor& cursor, const SyncMarker& marker, uint64_t max_rows) {
  // The count is signed on the wire, so a negative one is refused before the cast to unsigned.
  // `data` stays a view, and the bytes under the cursor must outlive the frame.
  KS_ASSIGN_OR_RETURN(const int64_t count, read_avro_long(cursor));
  if (count < 0) return error_avro_negative_block_count(cursor.position, count);
  KS_ASSIGN_OR_RETURN(const std::string_view data, read_avro_bytes(cursor));
  KS_ASSIGN_OR_RETURN(const std::string_view got, take_avro_bytes(cursor, marker.size()));
  if (std::memcmp(got.data(), marker.data(), marker.size()) != 0) {
    return error_avro_sync_marker_mismatch(cursor.position);
  }
  // Coming last, this check lets a damaged frame be reported as a marker mismatch and not as an
  // excessive row count read from garbage.
  if (static_cast<uint64_t>(count) > max_rows) return error_avro_block_rows(max_rows);
  return AvroBlockFrame{static_cast<uint64_t>(count), data};
}

std::optional<AvroBlockPlan> plan_avro_block_groups(std::string_view bytes, uint64_t body_start,
                                                    const SyncMarker& marker, uint64_t batch_rows, uint64_t workers) {
  constexpr uint64_t kMinPlanBytes = 1'048'576;
  constexpr uint64_t kMinGroupRows = 8'192;
  // Zero workers count as one: there is nothing to share out.
  if (workers < 2) return std::nullopt;
  AvroCursor cursor{bytes, body_start};
  AvroBlockPlan plan;
  uint64_t total_bytes = 0;
  uint64_t total_rows = 0;
  while (!cursor.at_end()) {
    // This scan reads framing alone and decompresses nothing, so its cost is small beside the
    // decoding it prepares.
    Result<AvroBlockFrame> frame = read_avro_block_frame(cursor, marker, kAvroMaxBlockRows);
    if (!frame) return std::nullopt;
    // The cursor now stands just after the marker, and the data ends where the marker begins. At
    // position 1000 with a 16-byte marker and 300 data bytes, the span is 684 to 984.
    const uint64_t end = cursor.position - marker.size();
    plan.spans.push_back(AvroBlockSpan{end - frame->data.size(), end, frame->rows});
    total_bytes += frame->data.size();
    total_rows += frame->rows;
  }
  // The size compared is the compressed one, summed over the blocks.
  if (total_bytes < kMinPlanBytes || plan.spans.size() < 2) return std::nullopt;
  // Rounded up, so that the rows spread over at most about `workers` groups: 100,000 rows and 4
  // workers give 25,000.
  uint64_t target = (total_rows + workers - 1) / workers;
  target = std::max(target, kMinGroupRows);
  // Applied after the lower bound, so a small batch size wins: with batch_rows 1,000 the target is
  // 1,000 and not 8,192. A group of several blocks therefore fits in one batch.
  target = std::min(target, batch_rows);
  target = std::max<uint64_t>(target, 1);
  uint64_t first = 0;
  uint64_t sum = 0;
  for (uint64_t i = 0; i < plan.spans.size(); ++i) {
    // A group closes before the block that would push it over the target. With a target of 25,000
    // and blocks of 5,000 rows, blocks 0 to 4 form the first group and block 5 opens the next. The
    // `i > first` test lets a block larger than the target stand as a group by itself, where
    // otherwise an empty group would be pushed.
    if (i > first && sum + plan.spans[i].rows > target) {
      plan.groups.push_back(AvroBlockGroup{first, i});
      first = i;
      sum = 0;
    }
    sum += plan.spans[i].rows;
  }
  // The last group is still open when the loop ends. Groups are half-open ranges of span indexes.
  plan.groups.push_back(AvroBlockGroup{first, plan.spans.size()});
  if (plan.groups.size() < 2) return std::nullopt;
  return plan;
}

// ---- Whole containers -------------------------------------------------------------------

namespace {

// Decodes the rows of one compressed block into the decoder, finishing a
// batch every `batch_rows` rows.
Status decode_block(AvroBatchDecoder& decoder, AvroCodec codec, const AvroBlockFrame& frame, uint64_t batch_rows,
                    std::string& scratch, std::vector<std::shared_ptr<arrow::RecordBatch>>& out) {
  // `scratch` is overwritten for each block and reused by the callers, which saves allocations.
  // The cursor below points into it, so it must not change until the rows are decoded.
  KS_TRY(decode_avro_block(codec, frame.data, decoder.limits.max_input_bytes, scratch));
  AvroCursor cursor{scratch, 0};
  for (uint64_t r = 0; r < frame.rows; ++r) {
    KS_TRY(decoder.decode_row(cursor));
    // Pending rows carry over from block to block. With batch_rows 1,000 and blocks of 600 rows,
    // the first block finishes nothing, the second finishes a batch at its 400th row and leaves
    // 200 pending.
    if (decoder.pending >= batch_rows) {
      KS_ASSIGN_OR_RETURN(auto batch, decoder.finish_batch());
      out.push_back(std::move(batch));
    }
  }
  return check_block_consumed(cursor.position, scratch.size());
}

}  // namespace

Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> decode_avro_block_group(
    const AvroSchema& writer, const AvroArrowRead& read, AvroCodec codec, std::string_view bytes,
    std::span<const AvroBlockSpan> spans) {
  KS_ASSIGN_OR_RETURN(AvroBatchDecoder decoder,
                      build_avro_batch_decoder(writer, read.root_name, read.projection, read.limits));
  std::vector<std::shared_ptr<arrow::RecordBatch>> out;
  std::string scratch;
  for (const AvroBlockSpan& span : spans) {
    // The frame is rebuilt from the plan without reading the marker again, since planning has
    // already compared it.
    const AvroBlockFrame frame{span.rows, bytes.substr(span.start, span.end - span.start)};
    KS_TRY(decode_block(decoder, codec, frame, read.batch_rows, scratch, out));
  }
  // Rows do not carry over between groups, as the next group has another decoder. The remainder
  // must leave here as a shorter batch.
  if (decoder.pending > 0) {
    KS_ASSIGN_OR_RETURN(auto batch, decoder.finish_batch());
    out.push_back(std::move(batch));
  }
  return out;
}

SchemaTextCheck avro_schema_text_check() {
  return [](std::string_view text, const DocumentLimits& limits) -> Status {
    // The parsed schema is dropped; only success or failure matters to this form.
    KS_TRY(parse_avro_schema_json(text, limits));
    return ok();
  };
}

SchemaTextCheck avro_schema_text_check(std::optional<AvroSchema>& writer) {
  return [&writer](std::string_view text, const DocumentLimits& limits) -> Status {
    KS_ASSIGN_OR_RETURN(writer, parse_avro_schema_json(text, limits));
    return ok();
  };
}

Result<AvroArrowBatches> read_avro_container_batches(std::string_view bytes, const AvroArrowRead& read) {
  // Zero is treated as one row per batch. The group path compares with the unclamped value but
  // ends the same way, because `pending` is at least 1 after a row.
  const uint64_t batch_rows = std::max<uint64_t>(read.batch_rows, 1);
  uint64_t start = 0;
  std::optional<AvroSchema> writer;
  // Must be handed to the header read before `*writer` is used below: parsing the schema text
  // there is what fills the optional.
  const SchemaTextCheck check = avro_schema_text_check(writer);
  KS_ASSIGN_OR_RETURN(ContainerHeader header, read_avro_header(bytes, read.limits, check, start));
  AvroArrowBatches result;
  result.header = std::move(header);
  if (auto plan = plan_avro_block_groups(bytes, start, result.header.marker, batch_rows, read.workers)) {
    auto groups = parallel::scoped_claim_map(read.workers, plan->groups.size(), [&](uint64_t g) {
      const AvroBlockGroup& group = plan->groups[g];
      return decode_avro_block_group(*writer, read, result.header.codec, bytes,
                          std::span<const AvroBlockSpan>(plan->spans).subspan(group.first, group.end - group.first));
    });
    // Results are taken in group order, not in order of completion, so the batches follow the
    // container and the error returned is that of the earliest failed group.
    for (auto& group : groups) {
      if (!group) return std::move(group).error();
      for (auto& batch : *group) result.batches.push_back(std::move(batch));
    }
    // The groups return batches alone, so this decoder is built for its Arrow schema and decodes
    // no rows.
    KS_ASSIGN_OR_RETURN(AvroBatchDecoder decoder,
                        build_avro_batch_decoder(*writer, read.root_name, read.projection, read.limits));
    result.schema = decoder.schema;
    return result;
  }
  KS_ASSIGN_OR_RETURN(AvroBatchDecoder decoder,
                      build_avro_batch_decoder(*writer, read.root_name, read.projection, read.limits));
  result.schema = decoder.schema;
  // Starts again at the first block, even if planning got part of the way. A body without blocks
  // gives the schema and no batches.
  AvroCursor cursor{bytes, start};
  std::string scratch;
  while (!cursor.at_end()) {
    KS_ASSIGN_OR_RETURN(const AvroBlockFrame frame,
                        read_avro_block_frame(cursor, result.header.marker, kAvroMaxBlockRows));
    KS_TRY(decode_block(decoder, result.header.codec, frame, batch_rows, scratch, result.batches));
  }
  if (decoder.pending > 0) {
    KS_ASSIGN_OR_RETURN(auto batch, decoder.finish_batch());
    result.batches.push_back(std::move(batch));
  }
  return result;
}

namespace {

// `count` rows from the cursor, each with a fresh node count.
Status decode_rows_into(const AvroSchema& writer, const DocumentLimits& limits, const AvroResolution* resolution,
                        uint64_t count, AvroCursor& cursor, std::vector<Scalar>& rows) {
  const AvroDatumContext context{writer.named_types.get(), limits};
  for (uint64_t r = 0; r < count; ++r) {
    uint64_t remaining = limits.max_nodes;
    // Without a resolution the values take the shape of the writer schema; with one, its plan
    // drives the decoding. Both start at the root with depth 0.
    Result<Scalar> row = resolution == nullptr
                             ? decode_avro_datum(context, writer.root, cursor, 0, remaining)
                             : decode_avro_datum_with_plan(*resolution, limits, resolution->root, cursor, 0, remaining);
    if (!row) return std::move(row).error();
    rows.push_back(std::move(*row));
  }
  return ok();
}

}  // namespace

Result<std::vector<Scalar>> decode_avro_block_rows(const AvroSchema& writer, AvroCodec codec, uint64_t rows,
                                                   std::string_view payload, const DocumentLimits& limits,
                                                   const AvroResolution* resolution) {
  std::string decoded;
  // `rows` and `payload` fit what read_avro_block returns: a declared count and bytes still
  // compressed. A failure in any step discards the rows decoded so far.
  KS_TRY(decode_avro_block(codec, payload, limits.max_input_bytes, decoded));
  AvroCursor cursor{decoded, 0};
  std::vector<Scalar> out;
  KS_TRY(decode_rows_into(writer, limits, resolution, rows, cursor, out));
  KS_TRY(check_block_consumed(cursor.position, decoded.size()));
  return out;
}


}  // namespace kestrum::avro
