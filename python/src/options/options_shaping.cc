// apply_arrow_batch, apply_arrow_reader and limit_arrow_reader of
// RecordOptions and TextOptions: the declared field, the `where` and
// `select` sections and an optional stored root run over Arrow data a
// caller holds, and the row and byte bounds around a stream.
#include <arrow/record_batch.h>
#include <arrow/table.h>

#include <string>

#include "kestrum/arrow/errors.h"
#include "kestrum/options/limited_reader.h"
#include "kestrum/options/shaping.h"
#include "kspy/datatype/arrow_bridge.h"
#include "kspy/field/args.h"
#include "kspy/glue/args.h"
#include "kspy/glue/errors.h"
#include "kspy/options/options_object.h"
#include "kspy/serie/record_sources.h"
#include "kspy/serie/serie_arrow.h"

namespace kestrum::py {

namespace {

using BatchReaderPtr = std::shared_ptr<arrow::RecordBatchReader>;

PyResult<options::RecordOptions> options_of(Borrowed self) {
  KS_PY_ASSIGN(std::optional<options::RecordOptions> held, held_record_options(self));
  if (!held) return raise_message(PyExc_TypeError, "expected a RecordOptions or TextOptions object");
  return std::move(*held);
}

PyResult<std::optional<Field>> existing_of(Call& c, std::size_t i) {
  if (!c.given(i) || c.arg(i).get() == Py_None) return std::optional<Field>();
  KS_PY_ASSIGN(Field root, field_from_python(c.arg(i)));
  // A stored root is a record root, as a declared one is.
  root.set_nullable(false);
  return std::optional<Field>(std::move(root));
}

// Any Arrow C stream exporter: a pyarrow reader, table or batch, a frame.
PyResult<BatchReaderPtr> stream_of(Borrowed value) {
  if (PyObject_HasAttrString(value.get(), "__arrow_c_stream__") != 1) {
    std::string message = "expected a pyarrow.RecordBatchReader or Arrow C stream reader, got ";
    message.append(Py_TYPE(value.get())->tp_name);
    return raise_message(PyExc_TypeError, message);
  }
  return import_stream_capsule(value);
}

// Any Arrow C array exporter of a struct array (a pyarrow.RecordBatch among
// them): its children are the batch's columns.
PyResult<std::shared_ptr<arrow::RecordBatch>> batch_of(Borrowed value) {
  if (PyObject_HasAttrString(value.get(), "__arrow_c_array__") != 1) {
    std::string message = "expected a pyarrow.RecordBatch or Arrow C array of a struct, got ";
    message.append(Py_TYPE(value.get())->tp_name);
    return raise_message(PyExc_TypeError, message);
  }
  return import_checked_batch(value);
}

}  // namespace

PyResult<Ref> options_apply_arrow_batch(Call& c) {
  KS_PY_ASSIGN(options::RecordOptions options, options_of(c.self()));
  KS_PY_ASSIGN(std::optional<Field> existing, existing_of(c, 1));
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatch> batch, batch_of(c.arg(0)));
  std::shared_ptr<arrow::Schema> schema = batch->schema();
  arrow::Result<BatchReaderPtr> one = arrow::RecordBatchReader::Make({std::move(batch)}, std::move(schema));
  if (!one.ok()) return render_error(Error::arrow(one.status()));
  KS_PY_ASSIGN(BatchReaderPtr shaped, from_core(options::apply_record_reader(options, std::move(one).ValueUnsafe(),
                                                                             existing ? &*existing : nullptr)));
  arrow::Result<std::shared_ptr<arrow::Table>> table = shaped->ToTable();
  if (!table.ok()) return render_error(arrow_bridge::error_from_arrow_status(table.status()));
  arrow::Result<std::shared_ptr<arrow::RecordBatch>> combined = (*table)->CombineChunksToBatch();
  if (!combined.ok()) return render_error(Error::arrow(combined.status()));
  return arrow_batch_into_pyarrow(**combined);
}

PyResult<Ref> options_apply_arrow_reader(Call& c) {
  KS_PY_ASSIGN(options::RecordOptions options, options_of(c.self()));
  KS_PY_ASSIGN(std::optional<Field> existing, existing_of(c, 1));
  KS_PY_ASSIGN(BatchReaderPtr source, stream_of(c.arg(0)));
  KS_PY_ASSIGN(BatchReaderPtr shaped,
               from_core(options::apply_record_reader(options, std::move(source), existing ? &*existing : nullptr)));
  return stream_into_pyarrow(shaped);
}

PyResult<Ref> options_limit_arrow_reader(Call& c) {
  KS_PY_ASSIGN(options::RecordOptions options, options_of(c.self()));
  KS_PY_ASSIGN(BatchReaderPtr source, stream_of(c.arg(0)));
  KS_PY_ASSIGN(BatchReaderPtr limited, from_core(options::limited_record_reader(options, std::move(source))));
  return stream_into_pyarrow(limited);
}

}  // namespace kestrum::py
