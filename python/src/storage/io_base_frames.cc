// The pandas and polars reads of IOBase. The frames are built by pyarrow,
// pandas and polars from the pyarrow reader over the native stream, so the
// buffers are shared, never copied here; the frame packages are imported by
// these members alone, never when the module loads.
#include <cstdint>
#include <string_view>

#include "kestrum/iobase/iobase.h"
#include "kspy/glue/args.h"
#include "kspy/glue/errors.h"
#include "kspy/serie/serie_arrow.h"
#include "kspy/storage/handle_object.h"
#include "kspy/storage/record_members.h"
#include "kspy/storage/record_options_arg.h"

namespace kestrum::py::storage {
namespace {

using iobase::BatchReaderPtr;
using iobase::IOBaseVariant;
using options::RecordOptions;

enum class Finish { Frames, Frame };

constexpr std::string_view kPolarsName = "polars";

// A whole polars frame keeps every batch as a chunk of each column: unless
// the options set a batch size, a Parquet read is asked for batches as
// large as the read allows (one a row group), as polars reads the file.
// Its text columns cross as views, the form polars holds text in, so that
// polars takes them over without rewriting them. True when the batches are
// so the read's row groups, which the frame keeps as its chunks rather than
// copying them into one.
bool whole_frame_batches(RecordOptions& options) {
  options::ParquetOptions* parquet = options.parquet();
  if (parquet == nullptr) return false;
  const bool row_groups = !parquet->batch_row_size;
  if (row_groups) parquet->batch_row_size = UINT64_MAX;
  parquet->text_views = true;
  return row_groups;
}

// The handle's record stream under the effective options, its failure a
// ValueError with the core's message.
PyResult<BatchReaderPtr> record_stream(HandleObject* o, const Call& c, bool whole_polars, bool* row_group_chunks) {
  KS_PY_ASSIGN(RecordReadTarget target, record_read_target(o, c.arg(0), c.star_star()));
  if (whole_polars) *row_group_chunks = whole_frame_batches(*target.options);
  KS_PY_TRY(require_stored_records(target.reading(), false));
  return from_core(target.reading().read_arrow_reader(&*target.options));
}

PyResult<Ref> whole_frame(BatchReaderPtr stream, const char* package, bool row_group_chunks) {
  KS_PY_ASSIGN(Ref module, import_frame_package(package));
  KS_PY_ASSIGN(Ref reader, reader_into_pyarrow(std::move(stream)));
  KS_PY_ASSIGN(Ref table, checked(PyObject_CallMethod(reader.get(), "read_all", nullptr)));
  if (!row_group_chunks) return table_into_frame(package, std::move(table), module.borrow());
  KS_PY_ASSIGN(Ref from_arrow, checked(PyObject_GetAttrString(module.get(), "from_arrow")));
  KS_PY_ASSIGN(Ref args, checked(PyTuple_Pack(1, table.get())));
  KS_PY_ASSIGN(Ref kwargs, checked(Py_BuildValue("{s:O}", "rechunk", Py_False)));
  return checked(PyObject_Call(from_arrow.get(), args.get(), kwargs.get()));
}

// One frame per native batch, converted as the caller iterates.
PyResult<Ref> frame_iterator(BatchReaderPtr stream, const char* package) {
  KS_PY_ASSIGN(Ref module, import_frame_package(package));
  Ref convert;
  if (std::string_view(package) == "pandas") {
    KS_PY_ASSIGN(Ref operator_module, checked(PyImport_ImportModule("operator")));
    KS_PY_ASSIGN(convert, checked(PyObject_CallMethod(operator_module.get(), "methodcaller", "s", "to_pandas")));
  } else {
    KS_PY_ASSIGN(convert, checked(PyObject_GetAttrString(module.get(), "from_arrow")));
  }
  KS_PY_ASSIGN(Ref reader, reader_into_pyarrow(std::move(stream)));
  return checked(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyMap_Type), convert.get(), reader.get(),
                                              nullptr));
}

template <Finish F, const char* Package>
PyResult<Ref> read_frames(Call& c) {
  HandleObject* o = handle_object(c.self());
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
  bool row_group_chunks = false;
  KS_PY_ASSIGN(BatchReaderPtr stream, record_stream(o, c, F == Finish::Frame && std::string_view(Package) == kPolarsName,
                                                    &row_group_chunks));
  if constexpr (F == Finish::Frame) {
    return whole_frame(std::move(stream), Package, row_group_chunks);
  } else {
    return frame_iterator(std::move(stream), Package);
  }
}

constexpr char kPandas[] = "pandas";
constexpr char kPolars[] = "polars";

PyResult<Ref> scan_polars(Call& c) {
  HandleObject* o = handle_object(c.self());
  KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
  // An object is asked about once: the options and the read both answer
  // from what that one request learned.
  KS_PY_ASSIGN(RecordReadTarget target, record_read_target(o, c.arg(0), c.star_star()));
  KS_PY_ASSIGN(Ref polars, checked(PyImport_ImportModule("polars")));
  if (!c.given(0) || c.arg(0).get() == Py_None) {
    KS_PY_ASSIGN(std::optional<Ref> path, native_parquet_scan_path(*target.handle));
    if (path) return checked(PyObject_CallMethod(polars.get(), "scan_parquet", "O", path->get()));
  }
  KS_PY_TRY(require_stored_records(target.reading(), false));
  const bool row_group_chunks = whole_frame_batches(*target.options);
  KS_PY_ASSIGN(BatchReaderPtr stream, from_core(target.reading().read_arrow_reader(&*target.options)));
  KS_PY_ASSIGN(Ref frame, whole_frame(std::move(stream), kPolars, row_group_chunks));
  return checked(PyObject_CallMethod(frame.get(), "lazy", nullptr));
}

using M = Members<"IOBase">;

const MemberRow kFrameMembers[] = {
    M::method<"read_pandas($self, *, options=None, **properties)", &read_frames<Finish::Frames, kPandas>>(
        "Read this resource's rows as a lazy iterator of `pandas` frames.\n\nOne frame per native batch; no batch "
        "is read until the iterator is advanced."),
    M::method<"read_pandas_frame($self, *, options=None, **properties)", &read_frames<Finish::Frame, kPandas>>(
        "Read every row of this resource as one `pandas` frame."),
    M::method<"read_polars($self, *, options=None, **properties)", &read_frames<Finish::Frames, kPolars>>(
        "Read this resource's rows as a lazy iterator of `polars` frames.\n\nOne frame per native batch; no batch "
        "is read until the iterator is advanced."),
    M::method<"read_polars_frame($self, *, options=None, **properties)", &read_frames<Finish::Frame, kPolars>>(
        "Read every row of this resource as one `polars` frame."),
    M::method<"scan_polars($self, *, options=None, **properties)", &scan_polars>(
        "Scan this resource as a `polars.LazyFrame`.\n\nA local uncompressed Parquet file read without `options` "
        "is scanned by polars over its path; everything else is read through the native reader."),
};

}  // namespace

std::span<const MemberRow> io_base_frame_members() { return kFrameMembers; }

}  // namespace kestrum::py::storage
