#include "kestrum/avro/handle_records.h"

#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

#include "kestrum/arrow/errors.h"
#include "kestrum/arrow/ordered.h"
#include "kestrum/arrow/schema.h"
#include "kestrum/avro/arrow_encode.h"
#include "kestrum/avro/block_stream.h"
#include "kestrum/avro/codec.h"
#include "kestrum/avro/container_errors.h"
#include "kestrum/avro/fields.h"
#include "kestrum/avro/summary.h"
#include "kestrum/datatype/partition.h"
#include "kestrum/error/try.h"
#include "kestrum/expression/term.h"
#include "kestrum/iobase/iobase.h"
#include "kestrum/iobase/record_frame.h"
#include "kestrum/options/commit_splitter.h"
#include "kestrum/options/shaping.h"
#include "kestrum/parallel/threads.h"
#include "kestrum/string/fold.h"

namespace kestrum::avro {

using BatchPtr = std::shared_ptr<arrow::RecordBatch>;
using iobase::BatchReaderPtr;

namespace {

// Decodes blocks on the pulling thread as far as each pull needs, holding
// one decompressed block at a time. A failure is answered once; every later
// pull answers the end.
class AvroBatchReader final : public arrow::RecordBatchReader {
 public:
  AvroBatchReader(std::shared_ptr<const std::string> content, uint64_t position, SyncMarker marker, AvroCodec codec,
                  AvroBatchDecoder decoder, uint64_t batch_rows)
      : content_(std::move(content)),
        position_(position),
        marker_(marker),
        codec_(codec),
        decoder_(std::move(decoder)),
        batch_rows_(batch_rows) {}

  std::shared_ptr<arrow::Schema> schema() const override { return decoder_.schema; }

  arrow::Status ReadNext(BatchPtr* batch) override {
    batch->reset();
    if (finished_ || batch_rows_ == 0) return arrow::Status::OK();
    Result<BatchPtr> next = step();
    if (!next) {
      finished_ = true;
      return arrow_bridge::external_arrow_status(std::move(next).error());
    }
    if (*next == nullptr) finished_ = true;
    *batch = std::move(*next);
    return arrow::Status::OK();
  }

 private:
  Result<BatchPtr> step() {
    uint64_t taken = 0;
    while (taken < batch_rows_) {
      if (block_left_ == 0) {
        AvroCursor cursor{*content_, position_};
        if (cursor.at_end()) break;
        KS_ASSIGN_OR_RETURN(const AvroBlockFrame frame, read_avro_block_frame(cursor, marker_, kAvroMaxBlockRows));
        position_ = cursor.position;
        block_at_ = static_cast<uint64_t>(frame.data.data() - content_->data());
        KS_TRY(decode_avro_block(codec_, frame.data, decoder_.limits.max_input_bytes, block_));
        block_position_ = 0;
        block_left_ = frame.rows;
        if (block_left_ == 0) {
          KS_TRY(check_block_consumed(0, block_.size(), block_at_));
          continue;
        }
      }
      AvroCursor in{block_, block_position_};
      for (; block_left_ > 0 && taken < batch_rows_; --block_left_, ++taken) KS_TRY(decoder_.decode_row(in));
      block_position_ = in.position;
      if (block_left_ == 0) KS_TRY(check_block_consumed(in.position, block_.size(), block_at_));
    }
    if (taken == 0) return BatchPtr();
    return decoder_.finish_batch();
  }

  std::shared_ptr<const std::string> content_;
  uint64_t position_;
  SyncMarker marker_;
  AvroCodec codec_;
  AvroBatchDecoder decoder_;
  uint64_t batch_rows_;
  // The current block: where its payload lies in the container, its decoded
  // bytes, how far its rows have read them, and its rows not yet decoded.
  uint64_t block_at_ = 0;
  std::string block_;
  uint64_t block_position_ = 0;
  uint64_t block_left_ = 0;
  bool finished_ = false;
};

Result<BatchReaderPtr> empty_reader(const std::optional<Field>& declared) {
  std::shared_ptr<arrow::Schema> schema = arrow::schema(arrow::FieldVector{});
  if (declared) {
    ArrowResult<std::shared_ptr<arrow::Schema>> tabular = arrow_bridge::expect_tabular_field(*declared);
    if (!tabular) return arrow_bridge::error_from_record_error(std::move(tabular.error()));
    schema = std::move(*tabular);
  }
  arrow::Result<std::shared_ptr<arrow::RecordBatchReader>> made = arrow::RecordBatchReader::Make({}, schema);
  if (!made.ok()) return Error::arrow(made.status());
  return std::move(made).ValueUnsafe();
}

// One task per group of whole blocks, each with a decoder of its own over
// the shared content; the ordered reader hands their batches out in block
// order and ends the read at the first failure.
BatchReaderPtr parallel_reader(std::shared_ptr<const std::string> content,
                               std::shared_ptr<const AvroSchema> writer, std::shared_ptr<arrow::Schema> schema,
                               const ContainerHeader& header, AvroArrowRead read, AvroBlockPlan plan,
                               uint64_t workers) {
  auto shared_read = std::make_shared<const AvroArrowRead>(std::move(read));
  auto spans = std::make_shared<const std::vector<AvroBlockSpan>>(std::move(plan.spans));
  std::vector<arrow_bridge::DecodeTask> tasks;
  tasks.reserve(plan.groups.size());
  for (const AvroBlockGroup& group : plan.groups) {
    tasks.push_back([content, writer, shared_read, spans, group, codec = header.codec](
                        const arrow_bridge::DecodeSend& send) {
      Result<std::vector<BatchPtr>> batches = decode_avro_block_group(
          *writer, *shared_read, codec, *content,
          std::span<const AvroBlockSpan>(*spans).subspan(group.first, group.end - group.first));
      if (!batches) {
        send(std::move(batches).error());
        return;
      }
      for (BatchPtr& batch : *batches) {
        if (!send(std::move(batch))) return;
      }
    });
  }
  return arrow_bridge::ordered_task_reader(std::move(schema), std::move(tasks),
                                           arrow_bridge::container_block_options(workers));
}

}  // namespace

Status require_uncoded_avro_handle(const iobase::IOBase& handle) {
  std::string_view coding;
  std::span<const mime_type::MimeType> encodings = handle.media_type().encodings();
  if (!encodings.empty()) {
    coding = encodings.back().text();
  } else if (std::optional<iobase::ContentCoding> codec = handle.codec();
             codec && *codec != iobase::ContentCoding::Identity) {
    coding = iobase::content_coding_name(*codec).view();
  } else {
    return ok();
  }
  std::string reason = "expected an Avro container without an outer content coding, got ";
  reason.append(coding);
  return error_avro(0, reason);
}

std::optional<std::vector<std::string>> avro_read_projection(const options::AvroOptions& options) {
  std::vector<std::string> names;
  if (options.field) {
    if (options.field->dtype().tag() != datatype::DataTypeKindTag::Struct) return names;
    Result<std::span<const Field>> children = datatype::struct_root_fields(*options.field);
    if (!children) return names;
    for (const Field& child : *children) names.emplace_back(child.name().view());
    return names;
  }
  if (options.select.projections().empty()) return std::nullopt;
  auto add = [&](std::string_view name) {
    const bool seen = std::any_of(names.begin(), names.end(), [&](const std::string& had) {
      return string::equal_ignoring_ascii_case(had, name);
    });
    if (!seen) names.emplace_back(name);
  };
  for (const Text& name : expression::referenced_column_names(options.filter.term())) add(name.view());
  for (const Text& name : options.select.read_columns()) add(name.view());
  return names;
}

BatchReaderPtr avro_batch_reader(std::shared_ptr<const std::string> content, uint64_t body_start,
                                 const ContainerHeader& header, AvroBatchDecoder decoder, uint64_t batch_rows) {
  return std::make_shared<AvroBatchReader>(std::move(content), body_start, header.marker, header.codec,
                                           std::move(decoder), batch_rows);
}

Result<BatchReaderPtr> read_avro_records(const iobase::IOBase& handle, const options::AvroOptions& options) {
  KS_TRY(require_uncoded_avro_handle(handle));
  KS_ASSIGN_OR_RETURN(std::string bytes, handle.read_bytes());
  if (bytes.empty()) return empty_reader(options.field);
  auto content = std::make_shared<const std::string>(std::move(bytes));

  AvroArrowRead read;
  const DocumentLimits& limits = read.limits;
  std::optional<AvroSchema> writer;
  const SchemaTextCheck check = avro_schema_text_check(writer);
  uint64_t body_start = 0;
  KS_ASSIGN_OR_RETURN(ContainerHeader header, read_avro_header(*content, limits, check, body_start));

  read.projection = avro_read_projection(options);
  // A selection or filter naming a column the file lacks is refused by the
  // layer that binds it; read every column then, so that its refusal lists
  // the columns the file has, not only the projected ones.
  if (read.projection && !options.field && writer->root.kind() == AvroKind::Record) {
    const std::vector<AvroField>& fields = writer->root.as_record().fields;
    for (const std::string& name : *read.projection) {
      if (std::none_of(fields.begin(), fields.end(), [&](const AvroField& f) {
            return string::equal_ignoring_ascii_case(f.name.view(), name);
          })) {
        read.projection.reset();
        break;
      }
    }
  }
  read.root_name = std::string(options.name.view());
  read.batch_rows = std::max<uint64_t>(options.batch_row_size.value_or(kAvroDefaultBatchRows), 1);
  // A bounded read decodes only as far as its rows reach, on this thread.
  read.workers = options.max_row_size ? 1 : parallel::worker_count(std::nullopt);
  KS_ASSIGN_OR_RETURN(AvroBatchDecoder decoder, build_avro_batch_decoder(*writer, read.root_name, read.projection, limits));

  if (std::optional<AvroBlockPlan> plan =
          plan_avro_block_groups(*content, body_start, header.marker, read.batch_rows, read.workers)) {
    const uint64_t workers = read.workers;
    return parallel_reader(std::move(content), std::make_shared<const AvroSchema>(std::move(*writer)),
                           decoder.schema, header, std::move(read), std::move(*plan), workers);
  }
  return avro_batch_reader(std::move(content), body_start, header, std::move(decoder), read.batch_rows);
}

Result<Field> read_avro_root_field(const iobase::IOBase& handle, std::string_view name) {
  KS_TRY(require_uncoded_avro_handle(handle));
  std::optional<AvroSchema> writer;
  const SchemaTextCheck check = avro_schema_text_check(writer);
  KS_TRY(read_stored_avro_header(handle, check));
  return avro_schema_to_field(*writer, name);
}

Result<std::optional<AvroSummary>> read_avro_summary(const iobase::IOBase& handle, std::string_view name) {
  if (handle.size() == 0) return std::optional<AvroSummary>();
  KS_TRY(require_uncoded_avro_handle(handle));
  std::optional<AvroSchema> writer;
  const SchemaTextCheck check = avro_schema_text_check(writer);
  // One pass: the header, then the framing of every block, no payload read.
  KS_ASSIGN_OR_RETURN(AvroContainerStream stream,
                      open_avro_container(ContainerInput(handle), json::DocumentLimits{}, check));
  uint64_t total = 0;
  for (;;) {
    KS_ASSIGN_OR_RETURN(const std::optional<uint64_t> count, next_avro_block(stream));
    if (!count) break;
    if (*count > UINT64_MAX - total) return error_avro_row_count_overflow();
    total += *count;
  }
  KS_ASSIGN_OR_RETURN(Field root, avro_schema_to_field(*writer, name));
  return std::optional<AvroSummary>(AvroSummary{std::move(root), total});
}

namespace {

Result<uint64_t> row_count_service(const iobase::IOBase& handle) {
  KS_TRY(require_uncoded_avro_handle(handle));
  return count_avro_container_rows(handle, avro_schema_text_check());
}

Result<Field> stored_root_service(const iobase::IOBase& handle, std::string_view name) {
  return read_avro_root_field(handle, name);
}

Result<std::vector<BatchPtr>> drained(arrow::RecordBatchReader& reader, std::vector<BatchPtr> into) {
  for (;;) {
    BatchPtr batch;
    if (arrow::Status pulled = reader.ReadNext(&batch); !pulled.ok()) {
      return arrow_bridge::error_from_arrow_status(pulled);
    }
    if (batch == nullptr) return into;
    into.push_back(std::move(batch));
  }
}

// The header of the stored container when the root it reads as is `root`:
// a rewrite of the same rows under its writer schema and user metadata
// keeps the container's own record names, namespaces, docs and keys.
// Nothing for an empty or unreadable resource, or another root.
std::optional<ContainerHeader> stored_header_of_root(const iobase::IOBase& handle, const Field& root,
                                                     std::string_view name) {
  if (handle.size() == 0) return std::nullopt;
  std::optional<AvroSchema> writer;
  const SchemaTextCheck check = avro_schema_text_check(writer);
  Result<ContainerHeader> header = read_stored_avro_header(handle, check);
  if (!header || !writer) return std::nullopt;
  Result<Field> stored = avro_schema_to_field(*writer, name);
  if (!stored || stored->dtype() != root.dtype()) return std::nullopt;
  return std::move(*header);
}

}  // namespace

Status write_avro_records(iobase::IOBase& handle, BatchReaderPtr reader, const options::RecordOptions& options) {
  KS_TRY(options::check_commit_row_size(options));
  KS_TRY(require_uncoded_avro_handle(handle));
  const options::AvroOptions& avro = *options.avro();
  // The declaration is checked against the input's schema now; the rows are
  // cast commit by commit, so a row refused in one commit leaves the commits
  // before it stored.
  std::shared_ptr<arrow::Schema> schema = reader->schema();
  if (avro.field) {
    arrow::Result<BatchReaderPtr> none = arrow::RecordBatchReader::Make({}, schema);
    if (!none.ok()) return Error::arrow(none.status());
    KS_ASSIGN_OR_RETURN(BatchReaderPtr cast, options::apply_write_cast(*avro.field, std::move(none).ValueUnsafe(), avro.safe));
    schema = cast->schema();
  }
  AvroArrowWrite write;
  write.root_name = std::string(options::record_options_name(options));
  KS_ASSIGN_OR_RETURN(write.settings.codec, parse_avro_codec(avro.block_codec.view()));
  write.settings.level = avro.level;
  if (avro.field) {
    if (std::optional<ContainerHeader> stored = stored_header_of_root(handle, *avro.field, write.root_name)) {
      write.schema_text = std::move(stored->schema_text);
      write.settings.metadata = std::move(stored->stored_metadata);
    }
  }
  // A leaf of a bounded partitioned write encodes on the calling thread alone.
  write.settings.workers = avro.encode_threads;
  if (avro.sync_marker) {
    SyncMarker marker;
    std::memcpy(marker.data(), avro.sync_marker->data(), marker.size());
    write.settings.marker = marker;
  }
  options::CommitSplitter commits(std::move(reader), avro.commit_row_size);
  // Every row so far: a commit publishes them all, replacing the content,
  // so a failed commit leaves the commits before it.
  std::vector<BatchPtr> rows;
  bool published = false;
  for (;;) {
    KS_ASSIGN_OR_RETURN(BatchReaderPtr commit, commits.next_commit());
    if (commit == nullptr && published) return ok();
    if (commit != nullptr) {
      if (avro.field) {
        KS_ASSIGN_OR_RETURN(commit, options::apply_write_cast(*avro.field, std::move(commit), avro.safe));
      }
      KS_ASSIGN_OR_RETURN(rows, drained(*commit, std::move(rows)));
    }
    // Rows the stored writer schema cannot encode (a value no enum symbol
    // spells) are refused: the container keeps its schema and its content.
    KS_ASSIGN_OR_RETURN(std::string bytes, write_avro_container_from_batches(schema, rows, write));
    KS_TRY(handle.write_bytes(bytes));
    if (commit == nullptr) return ok();
    published = true;
  }
}

namespace {

const iobase::AvroRecordServices kAvroServices{&read_avro_records, &row_count_service, &stored_root_service,
                                               &write_avro_records};

}  // namespace

void install_avro_records() noexcept { iobase::install_avro_record_services(&kAvroServices); }

}  // namespace kestrum::avro
