#pragma once
// Arrow IPC streams and files read from a byte source, and streams written.
//
// Messages are framed one by one, each with the continuation marker before
// its metadata length or, in the legacy framing, with the length alone; a
// length of 0 or the end of the source between two messages ends the stream,
// the end inside a message is an error. A file (its magic first) is read as
// the stream it embeds. Each message's metadata is verified as a FlatBuffers
// `Message` before the Arrow library's stream reader decodes dictionaries
// (deltas too) and record batches, compressed bodies included.
#include <arrow/type_fwd.h>

#include <memory>
#include <string>
#include <string_view>

#include "kestrum/error/error.h"
#include "kestrum/error/record_error.h"
#include "kestrum/field/field.h"
#include "kestrum/ipc/frame.h"

namespace kestrum::ipc {

// The record batches of the stream or file the source holds, under the schema
// its first message gives (schema metadata as written, so the transport entry
// of dictionary ids reaches `field_from_arrow_schema`). Failures of reading
// are the system's errors boxed in Arrow external errors (see
// `arrow_bridge::recover_wrapped_error`). Each batch is checked in full before
// it is handed on; one whose buffers contradict its metadata is an error.
// `declared`: the read is for a declared field, whose refusal of a stream
// without a leading schema names what the stream held instead. `location`,
// when given, names the stream in the refusal of one cut short.
Result<std::shared_ptr<arrow::RecordBatchReader>> ipc_record_reader(std::unique_ptr<ByteSource> source,
                                                                   bool declared = false, std::string location = {});

// The root field of an Arrow IPC source: the declared field when one is
// given (the source is not read), else the root its schema message describes,
// named `name`. A source without a schema message is refused.
ArrowResult<Field> ipc_source_root_field(std::unique_ptr<ByteSource> source, const Field* declared,
                                         std::string_view name);

}  // namespace kestrum::ipc
