#include "kestrum/ipc/stream.h"

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/message.h>
#include <arrow/ipc/dictionary.h>
#include <arrow/ipc/reader.h>
#include <arrow/ipc/writer.h>
#include <arrow/record_batch.h>
#include <arrow/status.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "kestrum/arrow/errors.h"
#include "kestrum/arrow/readers.h"
#include "kestrum/arrow/schema.h"
#include "kestrum/coding/stream.h"
#include "kestrum/error/try.h"
#include "kestrum/ipc/framing_internal.h"
#include "kestrum/ipc/scan.h"
#include "kestrum/serie/serie.h"

namespace kestrum::ipc {

namespace {

std::string message_type_name(arrow::ipc::MessageType type) {
  switch (type) {
    case arrow::ipc::MessageType::SCHEMA: return "Schema";
    case arrow::ipc::MessageType::DICTIONARY_BATCH: return "DictionaryBatch";
    case arrow::ipc::MessageType::RECORD_BATCH: return "RecordBatch";
    case arrow::ipc::MessageType::TENSOR: return "Tensor";
    case arrow::ipc::MessageType::SPARSE_TENSOR: return "SparseTensor";
    case arrow::ipc::MessageType::NONE: break;
  }
  return "NONE";
}

// A compressed buffer opens on the size it decodes to, which the Arrow reader
// allocates before it decodes a byte: the claims of one body together must
// stay within what its stored bytes can expand to. Buffers that lie outside
// the body or are too short to state a size are left to the reader's own
// checks; -1 marks a buffer stored as it is.
Status check_decoded_claims(const MessageHead& head, const arrow::Buffer& body) {
  if (head.compressed_buffers.empty()) return {};
  const auto size = static_cast<uint64_t>(body.size());
  uint64_t claimed = 0;
  for (const auto& [offset, length] : head.compressed_buffers) {
    if (offset < 0 || length < 8 || static_cast<uint64_t>(offset) > size ||
        static_cast<uint64_t>(length) > size - static_cast<uint64_t>(offset)) {
      continue;
    }
    int64_t decoded = 0;
    std::memcpy(&decoded, body.data() + offset, sizeof decoded);
    if (decoded < 0) continue;
    claimed = static_cast<uint64_t>(decoded) > UINT64_MAX - claimed ? UINT64_MAX : claimed + static_cast<uint64_t>(decoded);
  }
  const uint64_t bound = coding::expansion_bound(size);
  if (claimed <= bound) return {};
  return Error::io(IoError::custom(
      IoKind::InvalidData,
      Text::from_lossy(fmt::format("expected the compressed buffers of an IPC message body of {} bytes to state at "
                                   "most {} decoded bytes, got {}",
                                   size, bound, claimed))));
}

// The messages of the source, framed as the stream format says.
class FramedMessages final : public arrow::ipc::MessageReader {
 public:
  FramedMessages(std::unique_ptr<ByteSource> source, std::string location)
      : source_(std::move(source)), framer_(*source_, std::move(location)) {}

  // The first message, read before the Arrow reader is opened and handed to
  // it as its first; an error when the stream holds none or starts with
  // another message. A read for a declared field states what its head read
  // found; any other read what the stream reader expected.
  Result<const arrow::ipc::Message*> peek_schema(bool declared) {
    KS_ASSIGN_OR_RETURN(pending_, next());
    if (pending_ == nullptr) {
      return Error::arrow(ipc_status(declared ? "an IPC stream has no schema message"
                                              : "Expected schema message, found empty stream."));
    }
    const arrow::ipc::MessageType type = pending_->type();
    if (type == arrow::ipc::MessageType::SCHEMA) return pending_.get();
    const std::string name = message_type_name(type);
    if (!declared) {
      return Error::arrow(ipc_status("Expected a schema as the first message in the stream, got: " + name));
    }
    if (type == arrow::ipc::MessageType::RECORD_BATCH) {
      return Error::arrow(ipc_status("an IPC record batch appeared before the stream schema"));
    }
    if (type == arrow::ipc::MessageType::DICTIONARY_BATCH) {
      return Error::arrow(ipc_status("an IPC dictionary appeared before the stream schema"));
    }
    return Error::arrow(ipc_status("unsupported IPC stream message type " + name));
  }

  arrow::Result<std::unique_ptr<arrow::ipc::Message>> ReadNextMessage() override {
    if (pending_ != nullptr) return std::move(pending_);
    Result<std::unique_ptr<arrow::ipc::Message>> message = next();
    if (!message) {
      ended_ = true;
      return arrow_bridge::external_arrow_status(std::move(message.error()));
    }
    return std::move(*message);
  }

 private:
  Result<std::unique_ptr<arrow::ipc::Message>> next() {
    if (ended_) return nullptr;
    ArrowResult<std::optional<FramedMetadata>> framed = framer_.next_metadata();
    if (!framed) return arrow_bridge::error_from_record_error(std::move(framed.error()));
    if (!*framed) {
      ended_ = true;
      return nullptr;
    }
    ArrowResult<std::shared_ptr<arrow::Buffer>> body =
        framer_.body(static_cast<uint64_t>((*framed)->head.body_length));
    if (!body) return arrow_bridge::error_from_record_error(std::move(body.error()));
    KS_TRY(check_decoded_claims((*framed)->head, **body));
    arrow::Result<std::unique_ptr<arrow::ipc::Message>> message =
        arrow::ipc::Message::Open(std::move((*framed)->bytes), std::move(*body));
    if (!message.ok()) return Error::arrow(message.status());
    return std::move(message).ValueUnsafe();
  }

  std::unique_ptr<ByteSource> source_;
  MessageFramer framer_;
  std::unique_ptr<arrow::ipc::Message> pending_;
  bool ended_ = false;
};

}  // namespace

Result<std::shared_ptr<arrow::RecordBatchReader>> ipc_record_reader(std::unique_ptr<ByteSource> source,
                                                                   bool declared, std::string location) {
  auto messages = std::make_unique<FramedMessages>(std::move(source), std::move(location));
  KS_TRY(messages->peek_schema(declared));
  arrow::Result<std::shared_ptr<arrow::ipc::RecordBatchStreamReader>> reader =
      arrow::ipc::RecordBatchStreamReader::Open(std::move(messages));
  if (!reader.ok()) return arrow_bridge::error_from_arrow_status(reader.status());
  return arrow_bridge::checked_reader(std::move(reader).ValueUnsafe());
}

ArrowResult<Field> ipc_source_root_field(std::unique_ptr<ByteSource> source, const Field* declared,
                                         std::string_view name) {
  if (declared != nullptr) return *declared;
  // The scan stops at the schema; its failures reach callers as the
  // system's errors, as every failure of reading a source does.
  ArrowResult<IpcScan> scan = scan_ipc_messages(std::move(source), false);
  if (!scan) return ArrowRecordError::core(arrow_bridge::error_from_record_error(std::move(scan.error())));
  if (scan->schema == nullptr) {
    return ArrowRecordError::core(
        arrow_bridge::error_from_record_error(ipc_error("an IPC stream has no schema message")));
  }
  return arrow_bridge::field_from_arrow_schema(name, *scan->schema);
}

}  // namespace kestrum::ipc
