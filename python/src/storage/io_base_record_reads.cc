// The record reads of IOBase: the records of any handle as a SerieReader, a
// pyarrow reader or scanner, a root Field, or Python rows one at a time, and
// the conversion that puts a handle into the record encoding it holds.
//
// Readers are lazy: opening one reads at most a header or a footer, and each
// pull decodes one batch with the interpreter lock released for that native
// work alone. Batches reach pyarrow through the Arrow C data interface, so no
// buffer is copied on the way.
#include <arrow/c/bridge.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include "kestrum/arrow/columns.h"
#include "kestrum/arrow/errors.h"
#include "kestrum/arrow/schema.h"
#include "kestrum/holder/buffered.h"
#include "kestrum/iobase/interrupt.h"
#include "kestrum/media/counts.h"
#include "kestrum/media/media.h"
#include "kestrum/media/text_handle.h"
#include "kestrum/serie/serie.h"
#include "kestrum/uri/path.h"
#include "kspy/datatype/arrow_bridge.h"
#include "kspy/field/field_object.h"
#include "kspy/glue/args.h"
#include "kspy/glue/coercions.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/gil.h"
#include "kspy/glue/slots.h"
#include "kspy/glue/storage_errors.h"
#include "kspy/glue/text.h"
#include "kspy/options/options_object.h"
#include "kspy/scalar/typed_into_python.h"
#include "kspy/serie/serie_arrow.h"
#include "kspy/serie/serie_object.h"
#include "kspy/storage/arguments.h"
#include "kspy/storage/handle_object.h"
#include "kspy/storage/object_store_class.h"
#include "kspy/storage/record_members.h"
#include "kspy/storage/record_options_arg.h"
#include "kspy/text/text_line_objects.h"

namespace kestrum::py::storage {
namespace {

using iobase::BatchReaderPtr;
using iobase::HandleKind;
using iobase::IOBaseVariant;
using options::RecordOptions;

// ---- Python helpers -------------------------------------------------------------------

PyResult<Ref> import_module(const char* name) { return checked(PyImport_ImportModule(name)); }

PyResult<Ref> attribute(Borrowed o, const char* name) { return checked(PyObject_GetAttrString(o.get(), name)); }

// The address crosses as a Python integer, the form pyarrow's `_import_from_c` takes. It owns
// nothing, so the struct behind it must outlive the call that receives it.
PyResult<Ref> pointer_object(const void* address) { return checked(PyLong_FromVoidPtr(const_cast<void*>(address))); }

// ---- _ArrowBatchIterator ---------------------------------------------------------------

// The native stream (null once it ended or failed), the pyarrow schema every
// batch is imported under (its metadata included), and the importer.
struct ArrowBatchIteration {
  // Null is a terminal state: once arrow_batch_next has dropped the stream, each later pull
  // answers the end of iteration without entering native code.
  BatchReaderPtr stream;
  // Kept next to the pyarrow form because batch_into_pyarrow compares every batch with it natively
  // before the import.
  std::shared_ptr<arrow::Schema> native_schema;
  Ref schema;
  // The bound `RecordBatch._import_from_c`, looked up once in reader_into_pyarrow so that a pull
  // needs no attribute lookup.
  Ref import_batch;
};
using ArrowBatchIteratorObject = MutableObject<ArrowBatchIteration>;

// The pyarrow exception class an Arrow status kind maps to.
const char* pyarrow_error_class(const arrow::Status& status) {
  // The status kinds without a line of their own, a type or key error for example, fall through to
  // ArrowInvalid.
  if (status.IsNotImplemented()) return "ArrowNotImplementedError";
  if (status.IsOutOfMemory()) return "ArrowMemoryError";
  if (status.IsIOError()) return "ArrowIOError";
  return "ArrowInvalid";
}

// A failed pull as pyarrow's exception: the system's own message when the
// status carries one of its errors (a failure raised outside the system, by
// its own text alone), else the status's text.
std::unexpected<ErrorSet> raise_pull_failure(const arrow::Status& status) {
  ArrowRecordError recovered = arrow_bridge::recover_wrapped_error(status);
  const Error* core = recovered.core_error();
  std::optional<std::string_view> foreign = core != nullptr ? foreign_error_text(*core) : std::nullopt;
  const std::string message = foreign ? std::string(*foreign) : recovered.message();
  // If looking up the class or building the text fails, that Python error is the one left set, in
  // place of the pull's own.
  KS_PY_ASSIGN(Ref cls, pyarrow_attribute(pyarrow_error_class(status)));
  KS_PY_ASSIGN(Ref text, py_text(message));
  Ref exception = Ref::steal(PyObject_CallOneArg(cls.get(), text.get()));
  if (!exception) return error_set();
  // The type is read from the instance just built rather than from `cls`, so the type and the
  // value that are raised always agree.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
  return error_set();
}

// One native pull with the interpreter lock released: the interruption
// check first, so a long read stops between batches.
struct Pulled {
  std::shared_ptr<arrow::RecordBatch> batch;
  arrow::Status status;
  // Must be tested first. When it is set, ReadNext was not called, so `status` is still OK and
  // `batch` is null, which otherwise means the end of the stream. A caller that skipped this check
  // would take an interruption for a complete read.
  std::optional<Error> interrupted;
};

// `after` runs on the pulled batch with the lock still released.
template <class After>
Pulled pull_released(arrow::RecordBatchReader& stream, After&& after) {
  Pulled out;
  // From here to the return no Python object may be touched, and that binds `after` as well. The
  // guard is scoped to the function, so both return paths take the lock back.
  gil::Released released;
  if (Status check = iobase::check_interrupt(); !check) {
    out.interrupted = std::move(check.error());
    return out;
  }
  out.status = stream.ReadNext(&out.batch);
  // An OK status with a null batch is the end of the stream; `after` is not run then, and whatever
  // it would have filled stays empty.
  if (out.status.ok() && out.batch) after(*out.batch);
  return out;
}

// A batch as a pyarrow.RecordBatch under the held schema, buffers shared.
// pyarrow reads the buffers by the schema it is given, so a batch whose
// columns are laid out otherwise is refused rather than misread.
PyResult<Ref> batch_into_pyarrow(const arrow::RecordBatch& batch, const ArrowBatchIteration& it) {
  // The `false` leaves metadata out of the comparison: a batch that differs only in key-value
  // metadata passes, while another field name, type, order or nullability is refused.
  if (!batch.schema()->Equals(*it.native_schema, false)) {
    return raise_pull_failure(arrow::Status::Invalid("expected every batch under the stream's schema ",
                                                     it.native_schema->ToString(), ", got ",
                                                     batch.schema()->ToString()));
  }
  // Once exported, this struct keeps the batch's buffers alive until its release callback runs, so
  // every path after a successful export must reach the release check below.
  ArrowArray exported;
  // The schema argument is null because the schema crossed once, when the reader was made, and
  // `it.schema` stands for it at each import.
  arrow::Status status = arrow::ExportRecordBatch(batch, &exported, nullptr);
  if (!status.ok()) return raise_pull_failure(status);
  // Held as a result instead of unwrapped with KS_PY_ASSIGN, whose early return would skip the
  // release of `exported`.
  PyResult<Ref> address = pointer_object(&exported);
  PyResult<Ref> imported =
      address ? checked(PyObject_CallFunctionObjArgs(it.import_batch.get(), address->get(), it.schema.get(), nullptr))
              : PyResult<Ref>(error_set());
  // pyarrow moves the array out when it takes it; anything left is ours.
  if (exported.release != nullptr) exported.release(&exported);
  return imported;
}

// One step of the stream that pyarrow's reader pulls from. The exclusive borrow covers the whole
// step, including the time the interpreter lock is released, so a second thread that steps the
// same iterator meanwhile fails on the borrow instead of entering ReadNext alongside the first.
PyObject* arrow_batch_next(PyObject* self) noexcept {
  return iterator_step([&]() -> PyResult<std::optional<Ref>> {
    auto* o = as_object<ArrowBatchIteratorObject>(self);
    KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
    ArrowBatchIteration& it = o->value;
    if (!it.stream) return std::optional<Ref>();
    // Nothing is converted while the lock is released: the import in batch_into_pyarrow calls
    // Python and needs the lock.
    Pulled pulled = pull_released(*it.stream, [](const arrow::RecordBatch&) {});
    if (pulled.interrupted) {
      // The stream is dropped before the error is raised, so an interrupted read cannot be
      // resumed; the next pull reports the end. The failure branches below do the same.
      it.stream.reset();
      return raise_storage(std::move(*pulled.interrupted));
    }
    if (!pulled.status.ok()) {
      it.stream.reset();
      return raise_pull_failure(pulled.status);
    }
    if (!pulled.batch) {
      it.stream.reset();
      return std::optional<Ref>();
    }
    PyResult<Ref> batch = batch_into_pyarrow(*pulled.batch, it);
    // A refused or failed import ends the stream too. Going on would silently leave this batch out
    // of the rows the caller gets.
    if (!batch) {
      it.stream.reset();
      return error_set();
    }
    return std::optional<Ref>(std::move(*batch));
  });
}

// The hash slot makes instances unhashable, and iterating an instance returns the instance itself,
// so there is a single position shared by everyone who holds it.
const MemberRow kArrowBatchIteratorMembers[] = {
    slot(Py_tp_hash, &PyObject_HashNotImplemented),
    slot(Py_tp_iter, &PyObject_SelfIter),
    slot(Py_tp_iternext, &arrow_batch_next),
};

const ClassSpec kArrowBatchIteratorSpec{"_ArrowBatchIterator",
                                        "One native batch per pull; no public iterator vocabulary or retained batches.",
                                        nullptr,
                                        false,
                                        sizeof(ArrowBatchIteratorObject),
                                        &dealloc_shim<ArrowBatchIteratorObject>,
                                        kArrowBatchIteratorMembers};
TypeCell arrow_batch_iterator_cell{kArrowBatchIteratorSpec};

// Exports the schema and imports it as a `pyarrow.Schema`. This runs once per reader, and the
// object it returns is then used for every batch.
PyResult<Ref> schema_into_pyarrow(const arrow::Schema& schema) {
  ArrowSchema exported;
  // The form the schema's fields cross in (a dictionary of uuids names the
  // extension on its values); the batches share their buffers as they are.
  const std::shared_ptr<arrow::Schema> crossing = crossing_schema(schema);
  // A null `crossing` means that no field needs another form, and the schema is exported as it is.
  arrow::Status status = arrow::ExportSchema(crossing ? *crossing : schema, &exported);
  if (!status.ok()) return render_arrow_record_error(arrow_bridge::recover_wrapped_error(status));
  // The steps that can fail sit in a lambda so that their early returns leave only the lambda, and
  // the release check after it runs whether or not pyarrow took the struct.
  PyResult<Ref> imported = [&]() -> PyResult<Ref> {
    KS_PY_ASSIGN(Ref cls, pyarrow_attribute("Schema"));
    KS_PY_ASSIGN(Ref address, pointer_object(&exported));
    return checked(PyObject_CallMethod(cls.get(), "_import_from_c", "O", address.get()));
  }();
  if (exported.release != nullptr) exported.release(&exported);
  return imported;
}

// ---- Handles ------------------------------------------------------------------------------

template <class Borrow>
struct Held {
  // A plain pointer that owns nothing. The `borrow` beside it is what guards the object's value,
  // so a member keeps its Held alive for as long as it uses the handle.
  HandleObject* object;
  Borrow borrow;
};

// The borrow for members that leave the handle in place: the reads, the counts and the settings.
PyResult<Held<SharedBorrow>> shared(Borrowed self) {
  HandleObject* o = handle_object(self);
  KS_PY_ASSIGN(SharedBorrow borrow, SharedBorrow::take(o->borrow));
  return Held<SharedBorrow>{o, std::move(borrow)};
}

// The borrow for members that may change the handle under others: into_media moves the value out,
// and scan_arrow may close it through native_parquet_scan_path.
PyResult<Held<ExclusiveBorrow>> exclusive(Borrowed self) {
  HandleObject* o = handle_object(self);
  KS_PY_ASSIGN(ExclusiveBorrow borrow, ExclusiveBorrow::take(o->borrow));
  return Held<ExclusiveBorrow>{o, std::move(borrow)};
}

}  // namespace

// Refuses a handle whose kind is Unknown, which counts here as nothing being stored, with an error
// naming the expected file and its location. `storage` picks the mapping of that error: the Arrow
// reader passes true, while read_arrow_field and read_records pass false, in line with the
// from_core they use afterwards.
PyStatus require_stored_records(const iobase::IOBaseVariant& handle, bool storage) {
  KS_PY_ASSIGN(iobase::StorageKind kind, checked_kind(handle));
  if (kind != iobase::StorageKind::Unknown) return {};
  Error absent = error_expected_at("file", location_text(handle));
  if (storage) return raise_storage(std::move(absent));
  return render_error(std::move(absent));
}

namespace {

// The record stream of the handle under the options, its failure through
// the storage mapping.
PyResult<Ref> handle_arrow_reader(const RecordReadTarget& target) {
  // Checked before the reader is opened, so an absent resource is reported as absent and not as a
  // failed decode.
  KS_PY_TRY(require_stored_records(target.reading(), true));
  KS_PY_ASSIGN(BatchReaderPtr stream, from_storage(target.reading().read_arrow_reader(&*target.options)));
  return reader_into_pyarrow(std::move(stream));
}

// ---- Members ---------------------------------------------------------------------------------

PyResult<Ref> read_arrow(Call& c) {
  KS_PY_ASSIGN(auto held, shared(c.self()));
  KS_PY_ASSIGN(std::optional<RecordOptions> options,
               effective_record_options_or_none(held.object, c.arg(0), c.star_star()));
  KS_PY_ASSIGN(IOBaseVariant * h, held_handle(held.object));
  // An object is asked about once; the read answers from what that learned.
  KS_PY_ASSIGN(std::optional<IOBaseVariant> known, object_known_for_read(*h));
  const IOBaseVariant& reading = known ? *known : *h;
  // The pointer is null when no options came out of the call, whereas the other reads always pass
  // a RecordOptions. This read also makes no require_stored_records check of its own.
  KS_PY_ASSIGN(iobase::SerieReaderPtr reader, from_storage(reading.read_arrow(options ? &*options : nullptr)));
  SerieReaderState state{std::move(*reader), false};
  return new_object<SerieReaderObject>(serie_reader_cell.get_or_panic(), std::move(state));
}

// The shared borrow lasts only while the reader is opened. The batches are pulled later, after
// this call has returned and the borrow is gone.
PyResult<Ref> read_arrow_reader(Call& c) {
  KS_PY_ASSIGN(auto held, shared(c.self()));
  KS_PY_ASSIGN(RecordReadTarget target, record_read_target(held.object, c.arg(0), c.star_star()));
  KS_PY_TRY(require_stored_records(target.reading(), true));
  KS_PY_ASSIGN(BatchReaderPtr stream, from_storage(target.reading().read_arrow_reader(&*target.options)));
  return reader_into_pyarrow(std::move(stream));
}

PyResult<Ref> read_arrow_field(Call& c) {
  KS_PY_ASSIGN(auto held, shared(c.self()));
  KS_PY_ASSIGN(RecordOptions options, effective_record_options(held.object, c.arg(0), c.star_star()));
  KS_PY_ASSIGN(IOBaseVariant * h, held_handle(held.object));
  // A declared root and the root of text records need nothing stored.
  if (!options.common().field && options.text() == nullptr) KS_PY_TRY(require_stored_records(*h, false));
  KS_PY_ASSIGN(Field root, from_core(h->read_arrow_field(&options)));
  return new_field_object(std::move(root));
}

PyResult<Ref> scan_arrow(Call& c) {
  KS_PY_ASSIGN(auto held, exclusive(c.self()));
  KS_PY_ASSIGN(RecordReadTarget target, record_read_target(held.object, c.arg(0), c.star_star()));
  KS_PY_ASSIGN(Ref dataset, import_module("pyarrow.dataset"));
  // An explicit `options=None` counts the same as leaving the argument out, so both may take the
  // path scan.
  if (!c.given(0) || c.arg(0).get() == Py_None) {
    // An empty result is no error; it means that pyarrow cannot be given a path, and control falls
    // through to the native reader. A real failure returns from here.
    KS_PY_ASSIGN(std::optional<Ref> path, native_parquet_scan_path(*target.handle));
    if (path) {
      KS_PY_ASSIGN(Ref make, attribute(dataset.borrow(), "dataset"));
      KS_PY_ASSIGN(Ref args, checked(PyTuple_Pack(1, path->get())));
      KS_PY_ASSIGN(Ref named, checked(Py_BuildValue("{s:s}", "format", "parquet")));
      KS_PY_ASSIGN(Ref files, checked(PyObject_Call(make.get(), args.get(), named.get())));
      return checked(PyObject_CallMethod(files.get(), "scanner", nullptr));
    }
  }
  KS_PY_ASSIGN(Ref reader, handle_arrow_reader(target));
  KS_PY_ASSIGN(Ref scanner, attribute(dataset.borrow(), "Scanner"));
  // The schema comes from the reader, so none is passed. The scanner sits on a one-pass stream,
  // unlike the path scan above, which has a file to go back to.
  return checked(PyObject_CallMethod(scanner.get(), "from_batches", "O", reader.get()));
}

// ---- RecordIterator -----------------------------------------------------------------------

// The stream, its root field, the current batch as one record column and the
// next row's position in it, and the row factory (from_dict, the class) when
// rows become instances of a class.
struct RecordIteration {
  // Unlike the stream of ArrowBatchIteration, this one is never reset: a step after the end or
  // after a failure pulls from it again.
  BatchReaderPtr stream;
  Field root;
  // Empty until the first pull. Afterwards it holds the last batch converted, even when all its
  // rows have been given out.
  std::optional<Serie> current;
  // Runs from 0 up to the length of `current`; when it equals that length the batch is used up and
  // the next step pulls another.
  uint64_t position = 0;
  Ref from_dict;
  Ref cls;
};
using RecordIteratorObject = ThreadBoundObject<RecordIteration>;
// A named array with static storage because the dealloc shim takes it as a template argument,
// where a string literal is not allowed. The thread checks use the same name.
constexpr char kRecordIteratorPath[] = "_native::iobase::PyRecordIterator";

// Yields one row per step, pulling a batch only when the current one is used up. The thread check
// comes before the borrow and before any state is read.
PyObject* record_iterator_next(PyObject* self) noexcept {
  return iterator_step([&]() -> PyResult<std::optional<Ref>> {
    auto* o = as_object<RecordIteratorObject>(self);
    check_thread(*o, kRecordIteratorPath);
    KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
    RecordIteration& it = o->value;
    // A loop and not a single test, so that batches without rows are passed over. With batches of
    // 2, 0 and 1 rows, the third step finds position 2 >= 2 and pulls the empty batch, finds 0 >=
    // 0 and pulls again, then returns the one row of the last batch.
    while (!it.current || it.position >= serie::serie_len(*it.current)) {
      // The pull and the batch's conversion into one record column.
      std::optional<ArrowResult<Serie>> column;
      Pulled pulled = pull_released(*it.stream, [&](const arrow::RecordBatch& batch) {
        column.emplace(arrow_bridge::serie_from_record_batch(it.root, batch));
      });
      if (pulled.interrupted) return raise_storage(std::move(*pulled.interrupted));
      if (!pulled.status.ok()) {
        return render_arrow_record_error(arrow_bridge::recover_wrapped_error(pulled.status));
      }
      if (!pulled.batch) return std::optional<Ref>();
      // `column` is sure to be filled here: the lambda runs exactly when the status is OK and a
      // batch arrived, and the checks above have returned in every other case.
      if (!*column) return render_arrow_record_error(std::move(column->error()));
      it.current = std::move(**column);
      it.position = 0;
    }
    KS_PY_ASSIGN(Scalar row, from_core(serie::serie_get(*it.current, it.position)));
    // Advanced before the row is turned into Python objects, so a row whose conversion or factory
    // call raises is passed by on the next step instead of failing forever.
    ++it.position;
    KS_PY_ASSIGN(Ref value, typed_scalar_into_python(row, it.root));
    // Without a row factory the converted value itself is the result; with one, it becomes the
    // argument from which the instance is built.
    if (!it.from_dict) return std::optional<Ref>(std::move(value));
    KS_PY_ASSIGN(Ref instance,
                 checked(PyObject_CallFunctionObjArgs(it.from_dict.get(), it.cls.get(), value.get(), nullptr)));
    return std::optional<Ref>(std::move(instance));
  });
}

PyObject* record_iterator_iter(PyObject* self) noexcept {
  return run_object([&]() -> PyResult<Ref> {
    check_thread(*as_object<RecordIteratorObject>(self), kRecordIteratorPath);
    return Borrowed(self).to_ref();
  });
}

const MemberRow kRecordIteratorMembers[] = {
    slot(Py_tp_hash, &PyObject_HashNotImplemented),
    slot(Py_tp_iter, &record_iterator_iter),
    slot(Py_tp_iternext, &record_iterator_next),
};

const ClassSpec kRecordIteratorSpec{"RecordIterator",
                                    "The rows of a record read, one mapping or dataclass instance per step.",
                                    nullptr,
                                    false,
                                    sizeof(RecordIteratorObject),
                                    &thread_bound_dealloc_shim<RecordIteratorObject, kRecordIteratorPath>,
                                    kRecordIteratorMembers};

std::unexpected<ErrorSet> refuse_record_class(PyTypeObject* type) {
  return raise_message(PyExc_TypeError, "expected a dataclass type or None, got " + python_type_name(type));
}

// The class read_records builds rows into: a dataclass, checked by the
// standard library's own test.
PyStatus check_record_class(Borrowed cls) {
  // This test has to come first because `is_dataclass` also answers true for an instance of a
  // dataclass, and only the class can be used to build rows.
  if (!PyType_Check(cls.get())) return refuse_record_class(cls.type());
  KS_PY_ASSIGN(Ref dataclasses, import_module("dataclasses"));
  KS_PY_ASSIGN(Ref answer, checked(PyObject_CallMethod(dataclasses.get(), "is_dataclass", "O", cls.get())));
  // PyObject_IsTrue has three answers: -1 with a Python error set, 0 for false and 1 for true.
  int truth = PyObject_IsTrue(answer.get());
  if (truth < 0) return error_set();
  if (truth == 0) return refuse_record_class(cls.type());
  return {};
}

// Opens the stream, settles the root field and returns the iterator; no batch is pulled before the
// first step. The order matters: the class may still change the options, so it is handled before
// the reader is opened with them.
PyResult<Ref> read_records(Call& c) {
  // A null Borrowed stands for "no class" and tests false below; `None` and a missing argument
  // both end up there.
  Borrowed cls = c.given(0) && c.arg(0).get() != Py_None ? c.arg(0) : Borrowed();
  KS_PY_ASSIGN(auto held, shared(c.self()));
  KS_PY_ASSIGN(RecordReadTarget target, record_read_target(held.object, c.arg(1), c.star_star()));
  // A reference into `target`, so the field set from the class below is the one the reader is
  // opened with.
  RecordOptions& options = *target.options;
  if (cls) {
    // A field declared in the options wins over the class: it alone shapes the stream, and the
    // class then serves only to build instances.
    KS_PY_TRY(check_record_class(cls));
    // Without a declared field the class's own field projects and casts.
    if (!options.common().field) {
      KS_PY_ASSIGN(Field root, schema_from_python(cls, options::record_options_name(options)));
      options::set_record_options_field(options, std::move(root));
    }
  }
  KS_PY_TRY(require_stored_records(target.reading(), false));
  KS_PY_ASSIGN(BatchReaderPtr stream, from_core(target.reading().read_arrow_reader(&options)));
  // The root is taken from the schema the stream really has, not from the options, because
  // serie_from_record_batch and the row conversion must match the batches as they arrive.
  ArrowResult<Field> root = arrow_bridge::field_from_arrow_schema("row", *stream->schema());
  if (!root) return render_arrow_record_error(std::move(root.error()));
  RecordIteration it{std::move(stream), std::move(*root), std::nullopt, 0, Ref(), Ref()};
  if (cls) {
    KS_PY_ASSIGN(Ref classes, import_module("kestrum._classes"));
    KS_PY_ASSIGN(it.from_dict, attribute(classes.borrow(), "from_dict"));
    // A reference of its own, since the iterator outlives the call that lent the argument.
    it.cls = cls.to_ref();
  }
  return new_object<RecordIteratorObject>(record_iterator_cell.get_or_panic(), std::move(it));
}

// ---- Role ------------------------------------------------------------------------------------

PyResult<Ref> into_media(Borrowed self) {
  // Moves the handle out of this object into a new one wrapped by its media type. The old object
  // is left empty.
  KS_PY_ASSIGN(auto held, exclusive(self));
  // Only the check matters here: it returns the error for an object that no longer holds a handle,
  // before the value is dereferenced.
  KS_PY_TRY(held_handle(held.object));
  IOBaseVariant handle = std::move(*held.object->value);
  // Moving from an optional leaves it engaged with a moved-from value, so it has to be reset for
  // held_handle to see that the handle is gone.
  held.object->value.reset();
  // Taken as a copy in a statement of its own, because `handle` is moved in the call below, where
  // the arguments have no fixed order of evaluation and a reference could look into the moved-from
  // handle.
  const media_type::MediaType media = handle.media_type();
  return new_handle_object(wrap_by_media_type(std::move(handle), media));
}

// ---- Counts and settings ---------------------------------------------------------------------

PyResult<Ref> row_size(Borrowed self) {
  KS_PY_ASSIGN(auto held, shared(self));
  KS_PY_ASSIGN(IOBaseVariant * h, held_handle(held.object));
  KS_PY_ASSIGN(uint64_t rows, from_core(h->row_size()));
  return py_u64(rows);
}

PyResult<Ref> column_size(Borrowed self) {
  KS_PY_ASSIGN(auto held, shared(self));
  KS_PY_ASSIGN(IOBaseVariant * h, held_handle(held.object));
  KS_PY_ASSIGN(uint64_t columns, from_core(media::column_size(*h)));
  return py_u64(columns);
}

PyResult<Ref> record_options(Borrowed self) {
  KS_PY_ASSIGN(auto held, shared(self));
  KS_PY_ASSIGN(IOBaseVariant * h, held_handle(held.object));
  KS_PY_ASSIGN(iobase::RecordOptionsPtr own, from_core(h->record_options()));
  return record_options_into_python(*own);
}

using M = Members<"IOBase">;

// The indexes in `c.arg(n)` follow these signatures with `$self` left out: `options` is argument 0
// in most reads but 1 in read_records, where `cls` comes first. `**properties` arrives through
// `c.star_star()`. Changing the order of a signature means changing the indexes in its function.
const MemberRow kRecordReadMembers[] = {
    getter("row_size", &row_size, "The number of logical rows in this media value."),
    getter("column_size", &column_size, "The number of columns in this media value's canonical struct field."),
    M::method<"record_options($self)", &record_options>(
        "The record settings for the encoding this handle's media type names."),
    M::method<"read_arrow($self, *, options=None, **properties)", &read_arrow>(
        "Read this resource's rows as a `SerieReader`, whatever it holds."),
    M::method<"read_arrow_reader($self, *, options=None, **properties)", &read_arrow_reader>(
        "Read this resource as a `pyarrow.RecordBatchReader`.\n\nThe reader is lazy: each batch is decoded when "
        "pyarrow pulls it, with the interpreter lock released for the decoding alone."),
    M::method<"read_arrow_field($self, *, options=None, **properties)", &read_arrow_field>(
        "Read the canonical non-null struct root `Field` of this resource."),
    M::method<"scan_arrow($self, *, options=None, **properties)", &scan_arrow>(
        "Scan this resource as a `pyarrow.dataset.Scanner`.\n\nA local uncompressed Parquet file read without "
        "`options` is scanned by pyarrow over its path; everything else streams through the native reader."),
    M::method<"read_records($self, cls=None, *, options=None, **properties)", &read_records>(
        "Lazily yield this resource as plain mappings or dataclass instances."),
    M::method<"into_media($self)", &into_media>("Retain the record encoding this resource turns out to hold."),
    M::method<"read_text_lines($self, *, options=None, **properties)", &read_text_lines>(
        "Decode this resource into typed text lines.\n\nThis is the one decode entry point for plain text: every "
        "text record read goes through the same line reader. Lines are pulled one at a time and never collected, "
        "and every line the resource holds is yielded: the options' `where`, `select` and row bounds belong to "
        "record reads."),
};

}  // namespace

// Defined outside the unnamed namespace, unlike the batch iterator's cell, because it has external
// linkage; read_records above already uses it through its declaration.
TypeCell record_iterator_cell{kRecordIteratorSpec};

// Wraps a native stream in a Python iterator and hands that to `RecordBatchReader.from_batches`,
// which pulls from it as the reader is consumed. Ownership of the stream passes to the iterator.
PyResult<Ref> reader_into_pyarrow(std::shared_ptr<arrow::RecordBatchReader> stream) {
  const std::shared_ptr<arrow::Schema> schema = stream->schema();
  // Only the success of this conversion is used. A schema that cannot become a root field is
  // refused now, before pyarrow gets a reader for it.
  ArrowResult<Field> root = arrow_bridge::field_from_arrow_schema("row", *schema);
  if (!root) return render_arrow_record_error(std::move(root.error()));
  KS_PY_ASSIGN(Ref pyarrow_schema, schema_into_pyarrow(*schema));
  KS_PY_ASSIGN(Ref batch_class, pyarrow_attribute("RecordBatch"));
  KS_PY_ASSIGN(Ref import_batch, attribute(batch_class.borrow(), "_import_from_c"));
  KS_PY_ASSIGN(Ref reader_class, pyarrow_attribute("RecordBatchReader"));
  // The schema was fetched before this move because `stream` is empty afterwards. The iterator
  // gets its own reference to the pyarrow schema, as from_batches below still needs one.
  ArrowBatchIteration it{std::move(stream), schema, pyarrow_schema.borrow().to_ref(), std::move(import_batch)};
  KS_PY_ASSIGN(Ref iterator,
               new_object<ArrowBatchIteratorObject>(arrow_batch_iterator_cell.get_or_panic(), std::move(it)));
  return checked(
      PyObject_CallMethod(reader_class.get(), "from_batches", "OO", pyarrow_schema.get(), iterator.get()));
}

namespace {

// The handle whose stored bytes a wrapper reads, looking through page caches
// and record media (never through a coding, which changes the bytes).
const IOBaseVariant& stored_bytes_handle(const IOBaseVariant& handle) {
  // Each step peels off one layer until neither kind matches. A page cache over a record medium
  // over a local file thus yields the local file, while a coding layer is returned as it is, and
  // native_parquet_scan_path then rejects its kind.
  if (handle.handle_kind() == HandleKind::Buffered) {
    return stored_bytes_handle(holder::buffered_record(handle)->inner());
  }
  if (handle.handle_kind() == HandleKind::Media) {
    return stored_bytes_handle(static_cast<const media::MediaHandle&>(handle.held()).inner());
  }
  return handle;
}

}  // namespace

// Answers a path only if pyarrow would read the very bytes the handle holds: Parquet as the base
// type, no encoding around it, and a local file underneath. In every other case the result is
// empty and the caller streams natively.
PyResult<std::optional<Ref>> native_parquet_scan_path(IOBaseVariant& handle) {
  const media_type::MediaType& media = handle.media_type();
  // An encoding rules out the path scan even when the base type is Parquet, since the file on disk
  // then holds the encoded bytes.
  if (!media.encodings().empty() || !media.base().is(mime_type::KnownMime::Parquet)) return std::optional<Ref>();
  const HandleKind stored = stored_bytes_handle(handle).handle_kind();
  if (stored != HandleKind::LocalFile && stored != HandleKind::LocalPath) return std::optional<Ref>();
  std::optional<uri::Url> location = handle_location(handle);
  // A location with a fragment names a member inside an archive, not a file.
  if (!location || location->uri().fragment()) return std::optional<Ref>();
  Result<std::string> path = uri::file_uri_to_path(location->uri());
  // A location that has no file path form is a reason to fall back, so the error is dropped rather
  // than raised.
  if (!path) return std::optional<Ref>();
  // Done only after every check has passed, so a handle that will go on to the native reader is
  // not closed. A failure to close is raised and does not turn into a fallback.
  KS_PY_TRY(from_storage(handle.close()));
  KS_PY_ASSIGN(Ref text,
               checked(PyUnicode_DecodeUTF8(path->data(), static_cast<Py_ssize_t>(path->size()), "replace")));
  return std::optional<Ref>(std::move(text));
}

// The span refers to a table with static storage, so it stays valid for the life of the program.
std::span<const MemberRow> io_base_record_read_members() { return kRecordReadMembers; }

}  // namespace kestrum::py::storage
