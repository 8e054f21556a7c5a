#include "kestrum/ipc/scan.h"

#include <arrow/buffer.h>
#include <arrow/extension_type.h>
#include <arrow/ipc/dictionary.h>
#include <arrow/ipc/message.h>
#include <arrow/ipc/reader.h>
#include <arrow/status.h>

#include <string>

#include "kestrum/arrow/errors.h"
#include "kestrum/ipc/framing_internal.h"

namespace kestrum::ipc {

namespace {

// The Arrow schema a verified `Schema` message describes.
ArrowResult<std::shared_ptr<arrow::Schema>> schema_of(const std::shared_ptr<arrow::Buffer>& metadata) {
  auto empty = std::make_shared<arrow::Buffer>(nullptr, 0);
  arrow::Result<std::unique_ptr<arrow::ipc::Message>> message = arrow::ipc::Message::Open(metadata, empty);
  if (!message.ok()) return ArrowRecordError::arrow(message.status());
  arrow::ipc::DictionaryMemo memo;
  arrow::Result<std::shared_ptr<arrow::Schema>> schema = arrow::ipc::ReadSchema(**message, &memo);
  if (!schema.ok()) return ArrowRecordError::arrow(schema.status());
  return std::move(schema).ValueUnsafe();
}

// The field nodes a column of `type` takes in a record batch: its own and,
// depth first, those of its children (an extension column lays out as its
// storage; a dictionary column as its indices alone).
uint64_t node_count(const arrow::DataType& type) {
  if (type.id() == arrow::Type::EXTENSION) {
    return node_count(*static_cast<const arrow::ExtensionType&>(type).storage_type());
  }
  uint64_t count = 1;
  for (const std::shared_ptr<arrow::Field>& child : type.fields()) count += node_count(*child->type());
  return count;
}

// Every column of a record batch holds the batch's rows, so a `length` that
// some column's field node disagrees with is damage, not a count. A message
// that lists no field nodes states nothing to weigh the length against.
ArrowStatus check_column_lengths(const arrow::Schema& schema, const MessageHead& head) {
  if (head.node_lengths.empty()) return {};
  uint64_t at = 0;
  for (const std::shared_ptr<arrow::Field>& field : schema.fields()) {
    if (at >= head.node_lengths.size()) {
      return ipc_error("expected a field node for every column of an IPC record batch, got " +
                       std::to_string(head.node_lengths.size()) + " nodes");
    }
    const int64_t rows = head.node_lengths[at];
    if (rows != head.batch_length) {
      return ipc_error("expected the IPC record batch's columns to hold its " + std::to_string(head.batch_length) +
                       " rows, got a column of " + std::to_string(rows) + " rows");
    }
    at += node_count(*field->type());
  }
  return {};
}

}  // namespace

ArrowRecordError ipc_error(std::string_view message) {
  return ArrowRecordError::arrow(ipc_status(std::string(message)));
}

ArrowResult<IpcScan> scan_ipc_messages(std::unique_ptr<ByteSource> source, bool count_rows, std::string location) {
  MessageFramer framer(*source, std::move(location));
  IpcScan scan;
  bool completed = false;
  for (;;) {
    ArrowResult<std::optional<FramedMetadata>> next = framer.next_metadata();
    if (!next) return std::move(next.error());
    if (!*next) {
      // The end of the source before any message is an empty value; the
      // end-of-stream marker or messages without a schema are not.
      if (scan.schema == nullptr && (completed || framer.saw_end_marker())) {
        return ipc_error("an IPC stream has no schema message");
      }
      return scan;
    }
    FramedMetadata& message = **next;
    const MessageHead& head = message.head;
    switch (static_cast<HeaderTag>(head.header_type)) {
      case HeaderTag::None:
        break;
      case HeaderTag::Schema: {
        if (scan.schema != nullptr) return ipc_error("an IPC stream cannot declare its schema more than once");
        if (!head.has_header) return ipc_error("an IPC schema message has no schema header");
        ArrowResult<std::shared_ptr<arrow::Schema>> schema = schema_of(message.bytes);
        if (!schema) return std::move(schema.error());
        scan.schema = std::move(*schema);
        if (!count_rows) return scan;
        break;
      }
      case HeaderTag::DictionaryBatch:
        if (scan.schema == nullptr) return ipc_error("an IPC dictionary appeared before the stream schema");
        if (!head.has_header) return ipc_error("an IPC dictionary message has no dictionary header");
        break;
      case HeaderTag::RecordBatch:
        if (scan.schema == nullptr) return ipc_error("an IPC record batch appeared before the stream schema");
        if (!head.has_header) return ipc_error("an IPC record-batch message has no record-batch header");
        if (head.batch_length < 0) return ipc_error("an IPC record batch has negative length");
        if (ArrowStatus columns = check_column_lengths(*scan.schema, head); !columns) {
          return std::move(columns.error());
        }
        if (__builtin_add_overflow(scan.rows, static_cast<uint64_t>(head.batch_length), &scan.rows)) {
          return ipc_error("the IPC row count exceeds u64::MAX");
        }
        break;
      default:
        return ipc_error("unsupported IPC stream message type " + header_tag_name(head.header_type));
    }
    message.bytes.reset();
    if (ArrowStatus skipped = framer.skip(static_cast<uint64_t>(head.body_length)); !skipped) {
      return std::move(skipped.error());
    }
    completed = true;
  }
}

Result<uint64_t> ipc_stream_row_count(std::unique_ptr<ByteSource> source, std::string location) {
  ArrowResult<IpcScan> scan = scan_ipc_messages(std::move(source), true, std::move(location));
  if (!scan) return arrow_bridge::error_from_record_error(std::move(scan.error()));
  return scan->rows;
}

}  // namespace kestrum::ipc
