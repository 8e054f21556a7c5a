/*
 * Writes Arrow record batches as an IPC stream or file, leaving the encoding to Arrow and keeping
 * the placement of bytes to itself. A batch given to IpcRecordWriter goes through Arrow's batch
 * writer, which hands each encoded message to PayloadSink; that forwards it to State::put, where
 * it reaches the sink and its position is noted. For a file, write_trailer turns the noted
 * positions into a hand-built footer, and the next write cuts a standing trailer off before it
 * adds messages. State is what these steps share, including a failure mark that stops later
 * writes.
 */
#include "kestrum/ipc/writer.h"

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/ipc/message.h>
#include <arrow/ipc/writer.h>
#include <arrow/record_batch.h>
#include <arrow/status.h>
#include <fmt/format.h>

#include <array>
#include <bit>
#include <cstring>
#include <span>
#include <vector>

#include "kestrum/arrow/schema.h"
#include "kestrum/arrow/required.h"
#include "kestrum/error/try.h"
#include "kestrum/ipc/flatbuf.h"
#include "kestrum/serie/serie.h"

namespace kestrum::ipc {

// load_le and store_le copy values in the machine's own byte order, so the build stops where that
// is not the file's order.
static_assert(std::endian::native == std::endian::little, "the IPC footer is laid out in little-endian order");

arrow::Status StringSink::Write(const void* data, int64_t nbytes) {
  if (closed_) return arrow::Status::Invalid("write to a closed sink");
  bytes_.append(static_cast<const char*>(data), static_cast<std::size_t>(nbytes));
  return arrow::Status::OK();
}

arrow::Status StringSink::rewind(int64_t position) {
  if (position < 0 || static_cast<uint64_t>(position) > bytes_.size()) {
    return arrow::Status::Invalid("rewind past the end of a sink");
  }
  // The position is at most the size here, so this only shrinks the string and never pads it; a
  // position equal to the size changes nothing.
  bytes_.resize(static_cast<std::size_t>(position));
  return arrow::Status::OK();
}

namespace {

constexpr std::array<char, 8> kIpcFileMagic = {'A', 'R', 'R', 'O', 'W', '1', 0, 0};
constexpr std::array<char, 8> kIpcEndOfStream = {'\xff', '\xff', '\xff', '\xff', 0, 0, 0, 0};
// MetadataVersion V5.
constexpr int16_t kFooterMetadataVersion = 4;

// Where one message stands in the file.
struct FooterBlock {
  // Taken from the sink's Tell before the message is written, so it counts from the start of the
  // sink.
  int64_t offset = 0;
  int32_t metadata_length = 0;
  int64_t body_length = 0;
};

// Copies through memcpy, so `at` needs no alignment. Nothing is checked against the span's size:
// the caller must know that sizeof(T) bytes exist from `at` on.
template <class T>
T load_le(std::span<const uint8_t> bytes, std::size_t at) {
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof(T));
  return value;
}

template <class T>
void store_le(std::string& bytes, std::size_t at, T value) {
  std::memcpy(bytes.data() + at, &value, sizeof(T));
}

// The position of the `Schema` table inside a verified schema `Message`.
std::optional<std::size_t> schema_table_of(std::span<const uint8_t> message) {
  // The loads below have no bounds checks of their own, so they run only on a message that
  // verify_message has accepted and that carries a schema header.
  std::expected<MessageHead, std::string> head = verify_message(message);
  if (!head || head->header_type != static_cast<uint8_t>(HeaderTag::Schema) || !head->has_header) return std::nullopt;
  const std::size_t table = load_le<uint32_t>(message, 0);
  // A table starts with the signed distance back to its vtable. A negative distance becomes a very
  // large size_t, and the subtraction wraps round to the right place after the table.
  const std::size_t vtable = table - static_cast<std::size_t>(load_le<int32_t>(message, table));
  // The third field of `Message` is its header.
  constexpr std::size_t kHeaderSlot = 4 + 2 * 2;
  // A vtable may end before the fields it leaves out. Its first two bytes are its size, which must
  // reach 10 for the slot at offset 8 to exist.
  if (load_le<uint16_t>(message, vtable) < kHeaderSlot + 2) return std::nullopt;
  const uint16_t field = load_le<uint16_t>(message, vtable + kHeaderSlot);
  if (field == 0) return std::nullopt;
  const std::size_t slot = table + field;
  return slot + load_le<uint32_t>(message, slot);
}

// The footer of a file: a `Footer` table whose schema refers into a copy of
// the schema message, which keeps its own layout (its offsets are relative,
// and it starts on an 8-byte boundary as it was built).
//
//   0   root offset
//   4   vtable: size, table size, the slots of version, schema,
//       dictionaries, recordBatches
//   16  table: vtable offset, schema, dictionaries, recordBatches, version
//   36  the dictionary blocks, then the record batch blocks (24 bytes each,
//       their lengths 4 bytes before an 8-byte boundary)
//   ..  the schema message
std::string footer_bytes(std::span<const uint8_t> schema_message, std::size_t schema_table,
                         const std::vector<FooterBlock>& dictionaries, const std::vector<FooterBlock>& batches) {
  constexpr std::size_t kVtable = 4;
  constexpr std::size_t kTable = 16;
  constexpr std::size_t kBlockSize = 24;
  const std::size_t dictionary_vector = 36;
  // Four bytes of padding after the dictionary blocks put the batch count 4 past a multiple of 8,
  // as the dictionary count is. One dictionary and two batches give a batch vector at 36 + 4 + 24
  // + 4 = 68, blocks from 72, and the schema message at 68 + 4 + 48 = 120.
  const std::size_t batch_vector = dictionary_vector + 4 + kBlockSize * dictionaries.size() + 4;
  const std::size_t message_at = batch_vector + 4 + kBlockSize * batches.size();
  std::size_t total = message_at + schema_message.size();
  // Rounds up to a multiple of 8: 370 becomes 376, and 376 stays as it is.
  total = (total + 7) & ~std::size_t{7};
  std::string out(total, '\0');
  store_le<uint32_t>(out, 0, kTable);
  // After the two sizes, the slots are distances from the table's start at 16: version at 32,
  // schema at 20, dictionaries at 24, record batches at 28. The stores below use the same
  // positions and must change together with them.
  constexpr std::array<uint16_t, 6> kVtableFields = {12, 20, 16, 4, 8, 12};
  for (std::size_t i = 0; i < kVtableFields.size(); ++i) store_le<uint16_t>(out, kVtable + 2 * i, kVtableFields[i]);
  store_le<int32_t>(out, kTable, static_cast<int32_t>(kTable - kVtable));
  // Each offset counts from the field that holds it. With the message at 120 and its Schema table
  // 32 bytes in, the field at 20 stores 120 + 32 - 20 = 132.
  store_le<uint32_t>(out, kTable + 4, static_cast<uint32_t>(message_at + schema_table - (kTable + 4)));
  store_le<uint32_t>(out, kTable + 8, static_cast<uint32_t>(dictionary_vector - (kTable + 8)));
  store_le<uint32_t>(out, kTable + 12, static_cast<uint32_t>(batch_vector - (kTable + 12)));
  store_le<int16_t>(out, kTable + 16, kFooterMetadataVersion);
  auto put_blocks = [&](std::size_t at, const std::vector<FooterBlock>& blocks) {
    store_le<uint32_t>(out, at, static_cast<uint32_t>(blocks.size()));
    at += 4;
    for (const FooterBlock& block : blocks) {
      store_le<int64_t>(out, at, block.offset);
      store_le<int32_t>(out, at + 8, block.metadata_length);
      store_le<int64_t>(out, at + 16, block.body_length);
      at += kBlockSize;
    }
  };
  put_blocks(dictionary_vector, dictionaries);
  put_blocks(batch_vector, batches);
  std::memcpy(out.data() + message_at, schema_message.data(), schema_message.size());
  return out;
}

// The batch under `schema`: columns of another type that lays out alike (an
// extension type and its storage, other nested names) are seen under the
// schema's types without a copy; any other batch is refused.
ArrowResult<std::shared_ptr<arrow::RecordBatch>> batch_under_schema(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                                    const std::shared_ptr<arrow::Schema>& schema) {
  // Metadata is left out of this comparison, so a batch that differs only there is passed on with
  // its own schema object.
  if (batch->schema()->Equals(*schema, false)) return batch;
  auto refused = [&] {
    return ArrowRecordError::incompatible_schema(Text::copy_unchecked(fmt::format(
        "a batch of {} does not fit the root's schema {}", batch->schema()->ToString(), schema->ToString())));
  };
  // Columns are matched by position. Their top-level names are not compared, so a batch with
  // renamed columns is accepted and comes out under the schema's names.
  if (batch->num_columns() != schema->num_fields()) return refused();
  arrow::ArrayVector columns;
  columns.reserve(static_cast<std::size_t>(batch->num_columns()));
  for (int i = 0; i < batch->num_columns(); ++i) {
    const std::shared_ptr<arrow::DataType>& want = schema->field(i)->type();
    std::shared_ptr<arrow::Array> column = batch->column(i);
    if (!column->type()->Equals(*want)) {
      if (!serie::same_layout(*column->type(), *want)) return refused();
      arrow::Result<std::shared_ptr<arrow::Array>> viewed = column->View(want);
      if (!viewed.ok()) return ArrowRecordError::arrow(viewed.status());
      column = std::move(viewed).ValueUnsafe();
    }
    columns.push_back(std::move(column));
  }
  return arrow::RecordBatch::Make(schema, batch->num_rows(), std::move(columns));
}

// An array without rows as a fresh one, at offset 0 with buffers of its
// own, wherever it stands in the tree. Arrow's IPC encoder cuts a list's
// child by the list's offsets and then the child's buffers by the child's
// own offset: an empty slice at an offset (which brings no buffers through
// the C data interface) would be written with negative buffer lengths, and
// the message after it misread.
arrow::Result<std::shared_ptr<arrow::ArrayData>> with_fresh_empty_arrays(const std::shared_ptr<arrow::ArrayData>& data) {
  // An empty array at an offset needs no look at its children, since the new one replaces the
  // whole subtree. One already at offset 0 goes on below, as its children may have offsets of
  // their own.
  if (data->length == 0 && data->offset != 0) {
    ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Array> empty, arrow::MakeEmptyArray(data->type));
    return empty->data();
  }
  std::vector<std::shared_ptr<arrow::ArrayData>> children = data->child_data;
  bool changed = false;
  for (std::shared_ptr<arrow::ArrayData>& child : children) {
    ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::ArrayData> fresh, with_fresh_empty_arrays(child));
    // An untouched subtree comes back as the same pointer, so comparing pointers tells whether
    // anything below was replaced. This must come before the move that overwrites child.
    changed = changed || fresh != child;
    child = std::move(fresh);
  }
  std::shared_ptr<arrow::ArrayData> dictionary = data->dictionary;
  if (dictionary != nullptr) {
    ARROW_ASSIGN_OR_RAISE(dictionary, with_fresh_empty_arrays(data->dictionary));
    changed = changed || dictionary != data->dictionary;
  }
  if (!changed) return data;
  // The input may be shared, so the replacements go into a shallow copy and the original stays as
  // it was.
  std::shared_ptr<arrow::ArrayData> copy = data->Copy();
  copy->child_data = std::move(children);
  copy->dictionary = std::move(dictionary);
  return copy;
}

}  // namespace

arrow::Result<std::shared_ptr<arrow::RecordBatch>> with_fresh_empty_arrays(
    const std::shared_ptr<arrow::RecordBatch>& batch) {
  arrow::ArrayDataVector columns;
  columns.reserve(static_cast<std::size_t>(batch->num_columns()));
  bool changed = false;
  for (int i = 0; i < batch->num_columns(); ++i) {
    const std::shared_ptr<arrow::ArrayData>& column = batch->column_data(i);
    ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::ArrayData> fresh, with_fresh_empty_arrays(column));
    changed = changed || fresh != column;
    columns.push_back(std::move(fresh));
  }
  if (!changed) return batch;
  return arrow::RecordBatch::Make(batch->schema(), batch->num_rows(), std::move(columns));
}

// Stays at one heap address for the writer's whole life, because PayloadSink keeps a plain pointer
// to it; moving the unique_ptr into IpcRecordWriter does not change that address.
struct IpcRecordWriter::State {
  RewindableSink* sink = nullptr;
  IpcFormat format = IpcFormat::Stream;
  std::shared_ptr<arrow::Schema> schema;
  arrow::ipc::IpcWriteOptions options = arrow::ipc::IpcWriteOptions::Defaults();
  std::unique_ptr<arrow::ipc::RecordBatchWriter> writer;
  std::shared_ptr<arrow::Buffer> schema_message;
  std::vector<FooterBlock> dictionaries;
  std::vector<FooterBlock> batches;
  // Where the trailer written last begins; -1 when none stands at the end.
  int64_t trailer_at = -1;
  // Set when a sink or encoder call has failed and may have left part of a message behind. It is
  // never cleared, so write and write_trailer refuse from then on.
  bool failed = false;

  arrow::Status put(const arrow::ipc::IpcPayload& payload) {
    using arrow::ipc::MessageType;
    // The dictionaries a batch needs are written ahead of it, so one that arrives after the first
    // batch is taken as a replacement, which a stream lets through and a file refuses. The status
    // returns through WriteRecordBatch to write, which marks the writer as failed.
    if (format == IpcFormat::File && payload.type == MessageType::DICTIONARY_BATCH && !batches.empty()) {
      return arrow::Status::Invalid(
          "an Arrow IPC file holds one dictionary per field; a batch brought another dictionary for a field "
          "already written");
    }
    ARROW_ASSIGN_OR_RAISE(int64_t offset, sink->Tell());
    FooterBlock block{offset, 0, payload.body_length};
    ARROW_RETURN_NOT_OK(arrow::ipc::WriteIpcPayload(payload, options, sink, &block.metadata_length));
    switch (payload.type) {
      case MessageType::SCHEMA: schema_message = payload.metadata; break;
      case MessageType::DICTIONARY_BATCH: dictionaries.push_back(block); break;
      case MessageType::RECORD_BATCH: batches.push_back(block); break;
      default: break;
    }
    return arrow::Status::OK();
  }
};

namespace {

// Hands each encoded message to the writer's state, which places it.
class PayloadSink final : public arrow::ipc::internal::IpcPayloadWriter {
 public:
  explicit PayloadSink(IpcRecordWriter::State* state) : state_(state) {}
  arrow::Status Start() override {
    if (state_->format == IpcFormat::File) return state_->sink->Write(kIpcFileMagic.data(), kIpcFileMagic.size());
    return arrow::Status::OK();
  }
  arrow::Status WritePayload(const arrow::ipc::IpcPayload& payload) override { return state_->put(payload); }
  // The trailer is the record writer's own; nothing is added on close.
  arrow::Status Close() override { return arrow::Status::OK(); }

 private:
  IpcRecordWriter::State* state_;
};

}  // namespace

IpcRecordWriter::IpcRecordWriter(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
IpcRecordWriter::~IpcRecordWriter() = default;

ArrowResult<std::unique_ptr<IpcRecordWriter>> IpcRecordWriter::open(RewindableSink& sink, const Field& root,
                                                                   IpcFormat format) {
  ArrowResult<std::shared_ptr<arrow::Schema>> schema = arrow_bridge::arrow_schema_with_dictionary_ids(root);
  if (!schema) return std::move(schema.error());
  KS_TRY(arrow_bridge::check_storable_dictionaries(**schema));
  auto state = std::make_unique<State>();
  state->sink = &sink;
  state->format = format;
  state->schema = std::move(*schema);
  // Opening the writer also starts it: the magic and the schema message pass through PayloadSink
  // during this call. The state must therefore have its sink and format by now, while its own
  // writer is still null.
  arrow::Result<std::unique_ptr<arrow::ipc::RecordBatchWriter>> writer =
      arrow::ipc::internal::OpenRecordBatchWriter(std::make_unique<PayloadSink>(state.get()), state->schema,
                                                  state->options);
  if (!writer.ok()) return ArrowRecordError::arrow(writer.status());
  state->writer = std::move(writer).ValueUnsafe();
  return std::unique_ptr<IpcRecordWriter>(new IpcRecordWriter(std::move(state)));
}

const std::shared_ptr<arrow::Schema>& IpcRecordWriter::schema() const noexcept { return state_->schema; }

ArrowStatus IpcRecordWriter::write(const std::shared_ptr<arrow::RecordBatch>& batch) {
  State& s = *state_;
  if (s.failed) return ArrowRecordError::internal("ipc::IpcRecordWriter::write");
  // The schema, required-value and empty-array steps come before the trailer is cut, so a batch
  // that fails one of them leaves the sink as it was and the writer usable.
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::RecordBatch> fitted, batch_under_schema(batch, s.schema));
  if (Status required = arrow_bridge::check_required_values(*fitted); !required) {
    return ArrowRecordError::core(std::move(required).error());
  }
  arrow::Result<std::shared_ptr<arrow::RecordBatch>> fresh = with_fresh_empty_arrays(fitted);
  if (!fresh.ok()) return ArrowRecordError::arrow(fresh.status());
  fitted = std::move(fresh).ValueUnsafe();
  // New messages must follow the last batch directly, so a standing trailer goes first. The blocks
  // already noted keep their offsets, because the rewind stops where the trailer began.
  if (s.trailer_at >= 0) {
    if (arrow::Status cut = s.sink->rewind(s.trailer_at); !cut.ok()) {
      s.failed = true;
      return ArrowRecordError::arrow(cut);
    }
    s.trailer_at = -1;
  }
  if (arrow::Status written = s.writer->WriteRecordBatch(*fitted); !written.ok()) {
    s.failed = true;
    return ArrowRecordError::arrow(written);
  }
  return {};
}

ArrowStatus IpcRecordWriter::write_trailer() {
  State& s = *state_;
  if (s.failed) return ArrowRecordError::internal("ipc::IpcRecordWriter::write_trailer");
  if (s.trailer_at >= 0) return {};
  auto fail = [&](const arrow::Status& status) -> ArrowStatus {
    s.failed = true;
    return ArrowRecordError::arrow(status);
  };
  // Taken before the end-of-stream marker, so that a later rewind removes the marker together with
  // the footer.
  arrow::Result<int64_t> at = s.sink->Tell();
  if (!at.ok()) return fail(at.status());
  if (arrow::Status eos = s.sink->Write(kIpcEndOfStream.data(), kIpcEndOfStream.size()); !eos.ok()) return fail(eos);
  if (s.format == IpcFormat::File) {
    if (s.schema_message == nullptr) return ArrowRecordError::internal("ipc::IpcRecordWriter: no schema message");
    std::span<const uint8_t> message(s.schema_message->data(), static_cast<std::size_t>(s.schema_message->size()));
    std::optional<std::size_t> table = schema_table_of(message);
    if (!table) return ArrowRecordError::internal("ipc::IpcRecordWriter: the schema message has no schema table");
    std::string footer = footer_bytes(message, *table, s.dictionaries, s.batches);
    std::array<char, 4 + 6> tail = {0, 0, 0, 0, 'A', 'R', 'R', 'O', 'W', '1'};
    // The length covers the footer alone, not the ten closing bytes. With a footer of 376 bytes, a
    // reader finds its start 386 bytes before the end of the file.
    const int32_t length = static_cast<int32_t>(footer.size());
    std::memcpy(tail.data(), &length, sizeof length);
    if (arrow::Status put = s.sink->Write(footer.data(), static_cast<int64_t>(footer.size())); !put.ok()) {
      return fail(put);
    }
    if (arrow::Status put = s.sink->Write(tail.data(), tail.size()); !put.ok()) return fail(put);
  }
  s.trailer_at = *at;
  return {};
}

}  // namespace kestrum::ipc
