/*
 * Adds the partition columns spelled by a location's path to rows, or takes them out again, for
 * rows that come from and go back to Python. Both row functions collect the pairs first, then try
 * the rows as one record batch, then as a pyarrow reader that can be handed back as it is, and
 * last as an Arrow C stream. The stream case wraps the imported reader in another reader and
 * exports that to pyarrow. Core and Arrow failures are turned into Python exceptions on the way,
 * so a caller sees either a value or a pending exception.
 */
#include "kspy/storage/partition_functions.h"

#include <arrow/array.h>
#include <arrow/c/abi.h>
#include <arrow/c/bridge.h>
#include <arrow/record_batch.h>
#include <arrow/scalar.h>

#include <string>
#include <unordered_set>
#include <functional>
#include <utility>
#include <vector>

#include "kestrum/field/arrow.h"
#include "kestrum/arrow/errors.h"
#include "kestrum/arrow/mapped.h"
#include "kestrum/arrow/values.h"
#include "kestrum/iobase/partition_columns.h"
#include "kestrum/media/partition.h"
#include "kestrum/scalar/scalar.h"
#include "kestrum/serie/infer.h"
#include "kspy/datatype/arrow_bridge.h"
#include "kspy/glue/collect.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/text.h"
#include "kspy/hash/arrow_digests.h"
#include "kspy/scalar/from_python.h"
#include "kspy/serie/c_intake.h"

namespace kestrum::py::storage {
namespace {

using Pair = std::pair<std::string, std::string>;

// Each Arrow status becomes a ValueError, whatever its code; the code survives only in the text.
std::unexpected<ErrorSet> raise_arrow_status(const arrow::Status& status) {
  return raise_message(PyExc_ValueError, status.ToString());
}

// The text a folder level carries for one value: the core's one rule, which
// the partitioned writers use too (a text holding "/" is refused).
PyResult<std::string> partition_value_text(const Scalar& value) { return from_core(media::partition_text(value)); }

PyResult<Ref> partition_text(Call& c) {
  KS_PY_ASSIGN(Scalar value, scalar_from_python(c.arg(0)));
  KS_PY_ASSIGN(std::string text, partition_value_text(value));
  return py_text(text);
}

// Any iterable of (column, value) tuples of two str, in iteration order:
// an item that is no tuple is the downcast TypeError, a tuple of another
// length the ValueError naming its length, an element that is no str the
// str conversion's TypeError.
PyResult<std::vector<Pair>> partition_pairs_from_python(Borrowed o) {
  std::vector<Pair> pairs;
  KS_PY_ASSIGN(Ref iterator, checked(PyObject_GetIter(o.get())));
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    KS_PY_ASSIGN(TextPair pair, text_pair_from_python(item.borrow()));
    // The pairs own their strings, so they outlive `item`, which is released at the end of each
    // turn.
    pairs.emplace_back(std::string(pair.first), std::string(pair.second));
  }
  // PyIter_Next answers null both at the end and when the iterator raises. Without this check a
  // generator that fails after two pairs would pass as a complete list of two.
  if (PyErr_Occurred()) return error_set();
  return pairs;
}

// The rows as one record batch, or none when they are no batch exporter.
PyResult<std::shared_ptr<arrow::RecordBatch>> batch_or_null(Borrowed rows) {
  int exports = PyObject_HasAttrString(rows.get(), "__arrow_c_array__");
  if (!exports) return std::shared_ptr<arrow::RecordBatch>();
  PyResult<std::shared_ptr<arrow::RecordBatch>> batch = import_batch(rows);
  // A failed import is no error here: the exception is cleared and the null answer sends the
  // caller on to the stream interface. The indicator must be clear before that, since more Python
  // calls follow.
  if (!batch) PyErr_Clear();
  return batch ? std::move(*batch) : std::shared_ptr<arrow::RecordBatch>();
}

// The rows as a record-batch stream, through the Arrow C stream interface.
PyResult<std::shared_ptr<arrow::RecordBatchReader>> reader_from_python(Borrowed rows) {
  if (!PyObject_HasAttrString(rows.get(), "__arrow_c_stream__")) {
    return raise_message(PyExc_TypeError,
                         "expected rows as a pyarrow RecordBatch, RecordBatchReader, Table or another Arrow C "
                         "stream exporter, got " + std::string(Py_TYPE(rows.get())->tp_name));
  }
  KS_PY_ASSIGN(Ref capsule, checked(PyObject_CallMethod(rows.get(), "__arrow_c_stream__", nullptr)));
  // The capsule owns the stream struct and must stay alive until the import below has moved the
  // stream out of it. A capsule of another name gives null with the exception already set.
  auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule.get(), "arrow_array_stream"));
  if (stream == nullptr) return error_set();
  KS_PY_TRY(guard_stream(*stream));
  arrow::Result<std::shared_ptr<arrow::RecordBatchReader>> reader = arrow::ImportRecordBatchReader(stream);
  if (!reader.ok()) return raise_arrow_status(reader.status());
  return std::move(*reader);
}

PyResult<Ref> reader_into_pyarrow(std::shared_ptr<arrow::RecordBatchReader> reader) {
  // The struct lives on this stack frame and starts zeroed. pyarrow receives its address as an
  // integer and moves the stream out before the call returns, so the frame need not outlive the
  // answer.
  ArrowArrayStream stream{};
  if (arrow::Status st = arrow::ExportRecordBatchReader(kestrum::field::c_crossing_reader(std::move(reader)), &stream); !st.ok()) {
    return raise_arrow_status(st);
  }
  Ref answer;
  // A failure in these steps doesn't return at once but leaves `answer` null, so that the release
  // below is reached on every path after the export.
  Ref module = Ref::steal(PyImport_ImportModule("pyarrow"));
  if (module) {
    Ref type = Ref::steal(PyObject_GetAttrString(module.get(), "RecordBatchReader"));
    if (type) {
      answer = Ref::steal(PyObject_CallMethod(type.get(), "_import_from_c", "K",
                                              static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&stream))));
    }
  }
  // A successful import takes the stream over and sets `release` to null. It is still set when
  // pyarrow never took the stream, and calling it then frees the exported reader, which would leak
  // otherwise.
  if (stream.release != nullptr) stream.release(&stream);
  if (!answer) return error_set();
  return answer;
}

PyResult<std::shared_ptr<arrow::RecordBatch>> widened_or_raise(std::vector<iobase::PartitionSlot>& slots,
                                                               const std::shared_ptr<arrow::RecordBatch>& batch) {
  ArrowResult<std::shared_ptr<arrow::RecordBatch>> widened = iobase::widen_record_batch(slots, batch);
  if (!widened) return render_arrow_record_error(std::move(widened.error()));
  return std::move(*widened);
}

// A pyarrow RecordBatchReader given with no pairs: it is the answer itself,
// since there is no column to add or drop. Null for any other rows.
PyResult<Ref> reader_without_pairs(Borrowed rows, const std::vector<Pair>& pairs) {
  // An empty Ref means "go on with the stream", while a failure travels as the error of the
  // result; callers test the two separately.
  if (!pairs.empty()) return Ref();
  Ref module = Ref::steal(PyImport_ImportModule("pyarrow"));
  if (!module) return error_set();
  Ref type = Ref::steal(PyObject_GetAttrString(module.get(), "RecordBatchReader"));
  if (!type) return error_set();
  const int is_reader = PyObject_IsInstance(rows.get(), type.get());
  if (is_reader < 0) return error_set();
  // The caller gets the very same object with one more reference, so no batch is pulled from it
  // and it isn't wrapped again.
  return is_reader ? Ref::incref(rows.get()) : Ref();
}

PyResult<Ref> with_partitions(Call& c) {
  // The pairs are read before the rows are touched, so a malformed pair raises while a one-pass
  // stream is still unconsumed.
  KS_PY_ASSIGN(std::vector<Pair> pairs, partition_pairs_from_python(c.arg(1)));
  std::optional<Field> root;
  // Leaving `field` out and passing None mean the same: `root` stays empty and the core gets a
  // null schema.
  if (c.given(2) && c.arg(2).get() != Py_None) {
    KS_PY_ASSIGN(root, field_argument(c, 2));
  }
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatch> batch, batch_or_null(c.arg(0)));
  // One batch is widened at once and goes back as a batch. This comes before the check for empty
  // pairs, so a batch given with no pairs still passes through the widening.
  if (batch) {
    std::vector<iobase::PartitionSlot> slots = iobase::partition_slots(pairs, root ? &*root : nullptr);
    KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatch> widened, widened_or_raise(slots, batch));
    return arrow_batch_into_pyarrow(*widened);
  }
  KS_PY_ASSIGN(Ref same, reader_without_pairs(c.arg(0), pairs));
  if (same) return same;
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatchReader> inner, reader_from_python(c.arg(0)));
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatchReader> widened,
               from_core(media::with_partitions_reader(std::move(inner), pairs, root ? &*root : nullptr)));
  return reader_into_pyarrow(std::move(widened));
}

// Follows the same order of attempts as with_partitions, so the kind of answer depends on the rows
// in the same way: a batch gives a batch, a stream gives a reader.
PyResult<Ref> without_partitions(Call& c) {
  KS_PY_ASSIGN(std::vector<Pair> pairs, partition_pairs_from_python(c.arg(1)));
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatch> batch, batch_or_null(c.arg(0)));
  if (batch) return arrow_batch_into_pyarrow(*media::drop_partition_columns(batch, pairs));
  KS_PY_ASSIGN(Ref same, reader_without_pairs(c.arg(0), pairs));
  if (same) return same;
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatchReader> inner, reader_from_python(c.arg(0)));
  return reader_into_pyarrow(media::without_partitions_reader(std::move(inner), pairs));
}

using M = Members<"">;

}  // namespace

// The header's extern declarations give these constants external linkage. A const at namespace
// scope is otherwise local to its source file, and the class table could not link to it.
const MemberRow kPartitionText = M::method<"partition_text(value)", &partition_text>(
    "Render one value as the text a partition directory name carries.\n\nThis is the only partition renderer: a date "
    "is written as its ISO day, a decimal at its scale, and a null as `NULL_PARTITION`; a path written any other way "
    "is not the path a read finds. A text is its own partition text, \"/\" included: the folder level's name "
    "escapes it, so it stays one level.");
const MemberRow kWithPartitions = M::method<"with_partitions(rows, partitions, field=None)", &with_partitions>(
    "Widen rows with the partition columns their location's path spells.\n\nEach text value is cast to the type that "
    "`field` gives its column and stays text when no schema declares the column; a `pyarrow.RecordBatchReader` is "
    "widened lazily and reports its widened schema before the first batch is pulled.");
const MemberRow kWithoutPartitions = M::method<"without_partitions(rows, partitions)", &without_partitions>(
    "Drop from rows every column a path already spells out.\n\nThe write-side mirror of `with_partitions`, so that a "
    "partitioned value is not stored again in every row; rows carrying none of the named columns pass through "
    "unchanged.");

}  // namespace kestrum::py::storage
