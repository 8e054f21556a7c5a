#pragma once
// Appends of text lines into one resource, after the stored ones (the
// containers, keyed merges and folders are the media layer's record writes).
// The append checks the options first (so an options error comes before
// anything is read, even for an empty stream), lets a stream without rows
// succeed without touching the handle, and cuts the stream into commits when
// the options set a commit size.
#include <arrow/type_fwd.h>

#include "kestrum/error/error.h"
#include "kestrum/iobase/fwd.h"
#include "kestrum/options/record_options.h"

namespace kestrum::iobase {

// The reader's batches from its first one that holds rows; null when the
// stream ends before any row.
Result<BatchReaderPtr> skip_empty_batches(BatchReaderPtr reader);

// `options` are text options; any other encoding is refused.
Status append_text_record_stream(IOBase& handle, BatchReaderPtr reader, const options::RecordOptions& options);

}  // namespace kestrum::iobase
