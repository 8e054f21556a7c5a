#pragma once
// A column handed to pyarrow across the Arrow C data interface.
#include <arrow/type_fwd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestrum/serie/serie.h"
#include "kspy/glue/ref.h"
#include "kestrum/cast/options.h"
#include "kspy/glue/result.h"

namespace kestrum::py {

// The column's buffers as a pyarrow.Array typed by its field, shared; a run
// is the record error "a schema-free run declares no field".
PyResult<Ref> column_into_pyarrow(const Serie& column);

// The record-batch stream an object exports through __arrow_c_stream__
// (a pyarrow reader, table or batch, or any Arrow C stream exporter).
PyResult<std::shared_ptr<arrow::RecordBatchReader>> import_stream_capsule(Borrowed o);
// The same stream with its batches not checked: for a caller that checks
// each batch itself before reading its buffers.
PyResult<std::shared_ptr<arrow::RecordBatchReader>> import_unchecked_stream_capsule(Borrowed o);

// An array or record batch an object exports through __arrow_c_array__ (or
// a pyarrow.Array), checked in full before anything reads its buffers and
// before Arrow builds objects over them.
PyResult<std::shared_ptr<arrow::Array>> import_checked_array(Borrowed o);
PyResult<std::shared_ptr<arrow::RecordBatch>> import_checked_batch(Borrowed o);
// A batch checked in full only in the columns `reads` names (by schema
// name), the others for their shape alone: for callers that read those
// columns and no other.
PyResult<std::shared_ptr<arrow::RecordBatch>> import_batch_reading(Borrowed o,
                                                                  const std::function<bool(std::string_view)>& reads);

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

// ---- Rows, frames and records as one stream ----------------------------------------------

// pandas frames, or polars frames (eager or lazy), recognised by their
// class's module and qualified name, so neither package is imported for it.
enum class FrameKind : uint8_t { Pandas, Polars };
bool is_frame(Borrowed o, FrameKind kind);
// "pandas" or "polars".
std::string_view frame_kind_text(FrameKind kind) noexcept;
// A recognised frame as a pyarrow.Table: a polars frame at the newest Arrow
// compatibility level polars offers (a lazy one collected first), a pandas
// frame through pyarrow.Table.from_pandas.
PyResult<Ref> frame_into_pyarrow_table(Borrowed frame);
// A dict, or an instance of collections.abc.Mapping.
PyResult<bool> is_mapping(Borrowed o);

// How a records stream cuts its rows into batches: at most `batch_rows` rows
// (0 counts as 1), never across a multiple of `commit_period` rows counted
// from the start, and no row past `budget` taken from the caller at all.
// `declared` types every batch when set; otherwise the first batch's schema
// types the later ones.
struct RowChunking {
  uint64_t batch_rows = 65536;
  std::optional<uint64_t> commit_period;
  std::optional<uint64_t> budget;
  std::shared_ptr<arrow::Schema> declared;
};

// The batches of a Python iterator of records, each built by
// pyarrow.RecordBatch.from_pylist over the rows normalised to mappings: a
// mapping, a dataclass instance, or a sequence of values named by the
// columns of the schema once one is known.
// Every call needs the interpreter lock.
class RowBatchSource {
 public:
  RowBatchSource(Ref iterator, Ref pending, RowChunking chunking);
  ~RowBatchSource();
  RowBatchSource(const RowBatchSource&) = delete;
  RowBatchSource& operator=(const RowBatchSource&) = delete;
  // The next batch, or null at the end; a Python exception on failure.
  PyResult<std::shared_ptr<arrow::RecordBatch>> next();

 private:
  PyResult<Ref> row_into_mapping(Borrowed row);

  Ref iterator_;
  Ref pending_;
  RowChunking chunking_;
  bool exhausted_ = false;
  uint64_t offset_ = 0;
  Ref from_pylist_;
  Ref py_schema_;
  Ref names_;
};

// The stream of records whose first one (`first`) is already taken from
// `iterator`: the first batch is built now, so a wrong record in it raises
// here; later batches are built as the stream is pulled, each pull taking
// the interpreter lock itself. No row at all is a ValueError.
PyResult<std::shared_ptr<arrow::RecordBatchReader>> records_stream(Ref iterator, Ref first, RowChunking chunking);

// The stream of the frames `iterator` yields: the first is taken and
// converted now (none is a ValueError, another value the one-frame
// TypeError); each later one is converted when the stream reaches it and
// cast onto the first frame's root, named `root_name`. A later item that is
// no frame of the kind, or fails to convert or cast, ends the stream with an
// error carrying its exception.
PyResult<std::shared_ptr<arrow::RecordBatchReader>> frames_stream(Ref iterator, FrameKind kind,
                                                                  std::string_view root_name,
                                                                  const cast::CastOptions& options);

// The rows argument of a write as one stream, read lazily: a stream-like
// object or frame, a record batch, or an iterable of those or of mappings
// (one a row), whose first item fixes the schema and whose later items are
// pulled only as the stream is read. One mapping alone and every other value
// are TypeErrors; an iterable of no item is a ValueError.
PyResult<std::shared_ptr<arrow::RecordBatchReader>> rows_stream_from_python(Borrowed o);

// The exception that is no error (a KeyboardInterrupt) a pull of a stream
// made here met, taken out so its caller raises it as it is; null otherwise.
Ref take_stream_interrupt(const std::shared_ptr<arrow::RecordBatchReader>& reader);
// Any exception a pull of such a stream met in Python, an interruption first;
// null otherwise.
Ref take_stream_exception(const std::shared_ptr<arrow::RecordBatchReader>& reader);

// A value read as a stream of record columns, as SerieReader.from_ reads it
// with no root and the default casts, handed over as that stream's root and
// batches.
struct SerieStream {
  std::optional<Field> root;
  std::shared_ptr<arrow::RecordBatchReader> batches;
};
PyResult<SerieStream> serie_stream_from_python(Borrowed value);

}  // namespace kestrum::py
