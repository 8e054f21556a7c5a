#pragma once
// Helpers the Arrow exchange of series shares between its files: reading
// Arrow data and Python values in (serie_arrow.cc), classifying Python
// values and reading rows and frames (serie_intake.cc), and the members
// built on them (serie_arrow_members.cc). Included by those files only.
#include <arrow/type_fwd.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/cast/options.h"
#include "kestrum/cast/plan.h"
#include "kestrum/chunked_serie/chunked_serie.h"
#include "kestrum/serie/serie.h"
#include "kspy/glue/args.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/ref.h"
#include "kspy/glue/result.h"
#include "kspy/serie/serie_object.h"

namespace kestrum::py::serie_arrow_internal {

using cast::CastOptions;

// ---- Defined in serie_arrow.cc ----------------------------------------------------------------

PyResult<std::shared_ptr<cast::ArrowCastPlan>> plan_between(const Field& source, const Field& target,
                                                            const CastOptions& options);
PyResult<Serie> cast_through(const cast::ArrowCastPlan& plan, const Serie& column);
PyResult<CastOptions> cast_options(const Call& c, std::size_t first);

PyResult<Ref> import_module(const char* name);
std::string python_type_name(Borrowed o);
bool type_is_named(Borrowed o, std::string_view package, std::string_view qualname);
PyResult<bool> has_attribute(Borrowed o, const char* name);

std::unexpected<ErrorSet> raise_arrow(const arrow::Status& status);

struct ImportedArray {
  std::shared_ptr<arrow::Field> field;
  std::shared_ptr<arrow::Array> array;
  // Whether the array is already checked in full (its buffers need no
  // second look when it becomes a column).
  bool checked = false;
};

PyResult<ImportedArray> import_array(Borrowed o);
PyResult<std::vector<ImportedArray>> import_stream_arrays(Borrowed o);
PyResult<std::shared_ptr<arrow::RecordBatch>> import_batch(Borrowed o);
serie::BufferCheck buffer_check(const ImportedArray& imported) noexcept;
PyResult<Serie> column_of_array(const ImportedArray& imported, std::string_view name);
PyResult<PyObject*> pyarrow_array_class();
PyResult<Serie> column_of_batch(const std::shared_ptr<arrow::RecordBatch>& batch, std::string_view root_name);

// The batches of a stream-like object, read to the end: the stream's schema
// and its batches, every one checked to have that schema.
struct Batches {
  std::shared_ptr<arrow::Schema> schema;
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  // Whether every batch came through a checked reader, checked in full.
  bool checked = false;
};

PyStatus read_stream(const std::shared_ptr<arrow::RecordBatchReader>& reader, Batches& out);

// ---- Defined in serie_intake.cc ---------------------------------------------------------------

PyResult<Ref> frame_as_arrow(Borrowed o);
PyResult<std::shared_ptr<arrow::RecordBatchReader>> one_batch_reader(std::shared_ptr<arrow::RecordBatch> batch);
// What becomes of a column that a later item of an iterable holds and the
// first item lacks: a read takes the later items under the first one's
// columns; a write refuses the item, since its values would not be written.
enum class LaterColumns : uint8_t { UnderFirst, Refused };

PyResult<std::shared_ptr<arrow::RecordBatchReader>> rows_reader_from_python(
    Borrowed o, const CastOptions& options = {}, LaterColumns later = LaterColumns::UnderFirst);
PyResult<Batches> batches_from_python(Borrowed o, const CastOptions& options = {});
PyResult<chunked_serie::ChunkedSerie> chunks_of_batches(const Batches& in, const std::optional<Field>& root,
                                                        const CastOptions& options = {});
PyStatus check_table_root(const Field& root);

struct Input {
  enum class Kind : uint8_t { Column, Chunked, Stream, Value };
  Kind kind = Kind::Value;
  Serie column;
  std::optional<chunked_serie::ChunkedSerie> chunked;
  Batches stream;
  // The one-row column of a pyarrow scalar.
  bool arrow_scalar = false;
  // The root of a taken reader, which its columns are typed by.
  std::optional<Field> root;
};

PyResult<std::shared_ptr<arrow::RecordBatchReader>> take_reader(SerieReaderObject* o);
PyResult<chunked_serie::ChunkedSerie> chunks_of_arrays(std::vector<ImportedArray> arrays,
                                                       const std::optional<Field>& field,
                                                       const CastOptions& options = {});
PyResult<Input> classify(Borrowed o);
PyResult<Serie> column_of_value(Borrowed o, Borrowed field_arg);

}  // namespace kestrum::py::serie_arrow_internal
