#pragma once
// The inputs of the record writes as native record batches and streams: one
// pyarrow batch, one table, an Arrow C stream reader, pandas and polars
// frames and iterables of them, and Python row records. Each refuses a value
// of another kind with a TypeError naming it; pandas and polars are only
// recognised by name, never imported for the test. All run with the
// interpreter lock held; the streams over Python iterables take it
// themselves for every later pull.
#include <arrow/type_fwd.h>

#include <memory>

#include "kestrum/options/record_options.h"
#include "kspy/glue/ref.h"
#include "kspy/glue/result.h"
#include "kspy/serie/serie_arrow.h"

namespace kestrum::py {

PyResult<std::shared_ptr<arrow::RecordBatch>> record_batch_from_python(Borrowed value);
PyResult<std::shared_ptr<arrow::RecordBatchReader>> table_reader_from_python(Borrowed value);
// The table's batches not checked yet, for a caller that checks each itself.
PyResult<std::shared_ptr<arrow::RecordBatchReader>> unchecked_table_reader_from_python(Borrowed value);
// A pyarrow.RecordBatchReader or any other Arrow C stream exporter, but no
// table, batch or frame (those have members of their own).
PyResult<std::shared_ptr<arrow::RecordBatchReader>> reader_from_python(Borrowed value);
// The same reader, its batches not checked yet.
PyResult<std::shared_ptr<arrow::RecordBatchReader>> unchecked_reader_from_python(Borrowed value);
PyResult<std::shared_ptr<arrow::RecordBatchReader>> frame_reader_from_python(Borrowed value, FrameKind kind);
// One frame, or an iterable of frames consumed one at a time as the stream
// is pulled, each later frame cast onto the first frame's root under the
// options' name.
PyResult<std::shared_ptr<arrow::RecordBatchReader>> frames_reader_from_python(Borrowed value, FrameKind kind,
                                                                              const options::RecordOptions& options);
// Row records (mappings, sequences of values, dataclass instances) cut into
// batches by the options' batch, commit and row bounds. Without a declared
// field, a first record that is a dataclass instance declares its class's
// field on `options`.
PyResult<std::shared_ptr<arrow::RecordBatchReader>> records_reader_from_python(Borrowed value,
                                                                               options::RecordOptions& options);

}  // namespace kestrum::py
