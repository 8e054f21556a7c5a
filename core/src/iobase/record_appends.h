#pragma once
// Appends of a record stream into one resource (keyed merges and folders are
// the media layer's record writes). The append checks the options first (so
// an options error comes before anything is read, even for an empty stream),
// lets a stream without rows succeed without touching the handle, and cuts
// the stream into commits when
// the options set a commit size. Text lines are appended after the stored
// ones; a container (Arrow IPC, Avro) is rebuilt: its stored records read
// back, the new ones cast to the same root after them, the whole written
// anew.
#include <arrow/type_fwd.h>

#include "kestrum/error/error.h"
#include "kestrum/field/field.h"
#include "kestrum/iobase/fwd.h"
#include "kestrum/options/record_options.h"

namespace kestrum::iobase {

// The reader's batches from its first one that holds rows; null when the
// stream ends before any row.
Result<BatchReaderPtr> skip_empty_batches(BatchReaderPtr reader);

// The root field of a write: the declared one, else the root of the records
// the handle stores, else the one the new records' schema gives under the
// options' root name.
Result<Field> resolve_write_root_field(const IOBase& handle, const arrow::Schema& incoming,
                                       const options::RecordOptions& options);

// Rebuilds the handle's content: the stored records read under `root`, the
// new ones cast onto it after them, written through write_arrow_records.
// Every failure before that write leaves the handle as it was.
Status append_container_records(IOBase& handle, BatchReaderPtr reader, const options::RecordOptions& options,
                                const Field& root);

Status append_record_stream(IOBase& handle, BatchReaderPtr reader, const options::RecordOptions& options);

}  // namespace kestrum::iobase
