#pragma once
// The scanner of Arrow IPC streams: the shape of a stored stream (its schema
// and, when asked, the rows its record batches declare) learnt without
// decoding a body.
//
// Messages are framed as the stream reader frames them (framing_internal.h):
// a file (its magic first) scans as the stream it embeds, each metadata
// block is verified as a FlatBuffers `Message`, and the order is held
// (schema first, then dictionaries and record batches). Bodies are passed
// over through a small scratch buffer and never kept; only one metadata
// block is held at a time. Failures of the stream's own framing and order
// are Arrow IPC errors (the Arrow variant); failures of the source are Core.
//
// Thread-safety: a scan runs on the calling thread and shares nothing.
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kestrum/error/error.h"
#include "kestrum/error/record_error.h"
#include "kestrum/ipc/frame.h"

namespace kestrum::ipc {

struct IpcScan {
  // Absent only when the source ended before its first message.
  std::shared_ptr<arrow::Schema> schema;
  // The sum of every record batch's declared length; 0 when not counted.
  uint64_t rows = 0;
};

// Scans the stream the source holds (the source is dropped before the call
// returns). Without counting rows the scan stops at the schema and reads
// nothing after it; counting, it reads to the end of the stream. `location`,
// when given, names the stream in the refusal of one cut short.
ArrowResult<IpcScan> scan_ipc_messages(std::unique_ptr<ByteSource> source, bool count_rows,
                                       std::string location = {});

// The rows of the stream the source holds; an empty source counts 0. A
// record error is converted as `arrow_bridge::error_from_record_error` does.
Result<uint64_t> ipc_stream_row_count(std::unique_ptr<ByteSource> source, std::string location = {});

// The Arrow IPC error of `message` (the Arrow variant).
ArrowRecordError ipc_error(std::string_view message);

}  // namespace kestrum::ipc
