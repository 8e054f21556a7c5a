#pragma once
// A column handed to pyarrow across the Arrow C data interface.
#include <arrow/type_fwd.h>

#include <memory>

#include "kestrum/serie/serie.h"
#include "kspy/glue/ref.h"
#include "kspy/glue/result.h"

namespace kestrum::py {

// The column's buffers as a pyarrow.Array typed by its field, shared; a run
// is the record error "a schema-free run declares no field".
PyResult<Ref> column_into_pyarrow(const Serie& column);

// The record-batch stream an object exports through __arrow_c_stream__
// (a pyarrow reader, table or batch, or any Arrow C stream exporter).
PyResult<std::shared_ptr<arrow::RecordBatchReader>> import_stream_capsule(Borrowed o);

// An array or record batch an object exports through __arrow_c_array__ (or
// a pyarrow.Array), checked in full before anything reads its buffers and
// before Arrow builds objects over them.
PyResult<std::shared_ptr<arrow::Array>> import_checked_array(Borrowed o);
PyResult<std::shared_ptr<arrow::RecordBatch>> import_checked_batch(Borrowed o);

// A reader handed to pyarrow as a pyarrow.RecordBatchReader. pyarrow pulls
// its batches with the interpreter lock released; a pull's failure reaches
// Python as the exception pyarrow raises for that status.
PyResult<Ref> stream_into_pyarrow(const std::shared_ptr<arrow::RecordBatchReader>& reader);

// The field a `field` argument names: a pyarrow.Schema becomes a record
// root named `root_name`; every other form is a field (field_from_python).
PyResult<Field> schema_from_python(Borrowed o, std::string_view root_name);

// The frame package "pandas" or "polars", imported; a failed import is the
// ImportError "reading rows as {package} frames needs {package} installed,
// and importing it failed: {error}".
PyResult<Ref> import_frame_package(const char* package);
// A pyarrow.Table as a frame of the imported package `module`.
PyResult<Ref> table_into_frame(const char* package, Ref table, Borrowed module);

// An attribute of the pyarrow module (imported on demand), and whether `o`
// is an instance of the pyarrow class named `cls`; import failures raise.
PyResult<Ref> pyarrow_attribute(const char* name);
PyResult<bool> is_pyarrow_instance(Borrowed o, const char* cls);

}  // namespace kestrum::py
