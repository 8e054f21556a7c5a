// The Python class Records: rows under one struct root, read once, one at a
// time, all at once, or batched back into a pyarrow reader. The row source
// sits behind its own lock, so rows pulled from several threads each go to
// exactly one caller; rows that come from the caller's iterable are pulled
// from it with that lock released.
#include <arrow/record_batch.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "kestrum/expression/records.h"
#include "kestrum/field/equality.h"
#include "kspy/expression/expression_eval.h"
#include "kspy/expression/expression_objects.h"
#include "kspy/expression/record_rows.h"
#include "kspy/expression/user_function_calls.h"
#include "kspy/field/field_object.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/gil.h"
#include "kspy/glue/slots.h"
#include "kspy/glue/text.h"
#include "kspy/scalar/typed_into_python.h"
#include "kspy/serie/record_sources.h"
#include "kspy/storage/record_members.h"

namespace kestrum::py {

namespace ex = expression;
using arrow_bridge::RowPull;

namespace {

// The root, and the row source until it is taken. A panic while the lock is
// held leaves `poisoned` set for good.
struct RecordsState {
  RecordsState(Field r, std::unique_ptr<arrow_bridge::RowSource> source, bool canonical_rows,
               std::shared_ptr<RecordFeed> given)
      : root(std::move(r)), rows(std::move(source)), feed(std::move(given)), canonical(canonical_rows) {}
  Field root;
  std::unique_ptr<std::mutex> lock = std::make_unique<std::mutex>();
  std::unique_ptr<arrow_bridge::RowSource> rows;
  // Where the rows come from when they come from the caller's iterable: the
  // row source answers the end while it waits for the next item.
  std::shared_ptr<RecordFeed> feed;
  uint64_t pulled = 0;
  bool canonical = false;
  bool poisoned = false;
};

using RecordsObject = FrozenObject<RecordsState>;

RecordsState& state_of(Borrowed self) { return as_object<RecordsObject>(self)->value; }

std::unexpected<ErrorSet> raise_poisoned() {
  return raise_message(PyExc_ValueError, "the record stream was poisoned by an earlier panic");
}

// Marks the state poisoned unless released by `done`.
struct PoisonGuard {
  RecordsState& state;
  bool armed = true;
  ~PoisonGuard() {
    if (armed) state.poisoned = true;
  }
};

// The row source's lock. A thread that has to wait for it waits with the
// interpreter lock released, so the holder can finish a pull that runs Python.
std::unique_lock<std::mutex> take_lock(RecordsState& state) {
  std::unique_lock held(*state.lock, std::try_to_lock);
  if (!held.owns_lock()) {
    gil::Released unlocked;
    held.lock();
  }
  return held;
}

// One pull: a row as a mapping, nothing at the end. The row source is
// pulled with the lock held; when it waits on the caller's iterable, the
// next item is pulled from it with the lock released, and handed over.
PyResult<std::optional<Ref>> pull_one(RecordsState& state) {
  for (;;) {
    std::shared_ptr<RecordFeed> waiting;
    {
      std::unique_lock held = take_lock(state);
      if (state.poisoned) return raise_poisoned();
      if (!state.rows) return std::optional<Ref>();
      PoisonGuard guard{state};
      RowPull pull = state.rows->next(state.pulled);
      guard.armed = false;
      switch (pull.kind) {
        case RowPull::Kind::End:
          if (!state.feed || state.feed->exhausted()) return std::optional<Ref>();
          waiting = state.feed;
          break;
        case RowPull::Kind::Failed:
          return raise_evaluation_error(std::move(*pull.error));
        case RowPull::Kind::Row: {
          ++state.pulled;
          KS_PY_ASSIGN(Ref row, typed_scalar_into_python(pull.row, state.root));
          return std::optional<Ref>(std::move(row));
        }
      }
    }
    // The iterable's own exception is raised as it is.
    KS_PY_TRY(waiting->pull());
  }
}

PyObject* records_next(PyObject* self) noexcept {
  PyObject* answer = nullptr;
  if (run_status([&]() -> PyStatus {
        KS_PY_ASSIGN(std::optional<Ref> row, pull_one(state_of(Borrowed(self))));
        if (row) answer = row->release();
        return {};
      }) < 0)
    return nullptr;
  return answer;
}

PyResult<Ref> records_collect(Borrowed self) {
  RecordsState& state = state_of(self);
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return error_set();
  for (;;) {
    KS_PY_ASSIGN(std::optional<Ref> row, pull_one(state));
    if (!row) return list;
    if (PyList_Append(list.get(), row->get()) < 0) return error_set();
  }
}

PyResult<Ref> records_into_arrow_reader(Borrowed self) {
  RecordsState& state = state_of(self);
  std::unique_ptr<arrow_bridge::RowSource> rows;
  {
    std::unique_lock held = take_lock(state);
    if (state.poisoned) return raise_poisoned();
    if (!state.rows) return raise_message(PyExc_ValueError, "these records were already consumed");
    rows = std::move(state.rows);
    // The reader is pulled on any thread: its rows pull the iterable
    // themselves from now on.
    if (state.feed) state.feed->pull_on_demand();
  }
  ArrowResult<std::shared_ptr<arrow::RecordBatchReader>> reader =
      ex::records_into_batch_reader(ex::Records{state.root, std::move(rows), state.canonical});
  if (!reader) return render_arrow_record_error(std::move(reader.error()));
  return storage::reader_into_pyarrow(std::move(*reader));
}

// A reader, or a table, a batch or a pandas frame read as one.
PyResult<std::shared_ptr<arrow::RecordBatchReader>> any_reader_from_python(Borrowed value) {
  for (const char* kind : {"Table", "RecordBatch"}) {
    KS_PY_ASSIGN(Ref type, pyarrow_attribute(kind));
    const int is = PyObject_IsInstance(value.get(), type.get());
    if (is < 0) return error_set();
    if (is == 1) return import_stream_capsule(value);
  }
  // pandas is only asked when the caller has imported it.
  PyObject* modules = PyImport_GetModuleDict();
  if (PyDict_GetItemString(modules, "pandas") != nullptr) {
    Ref frame = module_attribute_or_null("pandas", "DataFrame");
    if (frame) {
      const int is = PyObject_IsInstance(value.get(), frame.get());
      if (is < 0) return error_set();
      if (is == 1) return frame_reader_from_python(value, FrameKind::Pandas);
    }
  }
  return reader_from_python(value);
}

PyResult<Ref> records_from_arrow_reader(Call& c) {
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatchReader> reader, any_reader_from_python(c.arg(0)));
  ArrowResult<ex::Records> records = ex::records_from_batch_reader(std::move(reader));
  if (!records) return render_arrow_record_error(std::move(records.error()));
  return new_records_object(std::move(*records));
}

PyResult<Ref> records_field(Borrowed self) { return new_field_object(state_of(self).root); }

PyResult<Ref> records_repr(Borrowed self) { return expression_repr("Records", field_to_text(state_of(self).root)); }

using M = Members<"Records">;

const MemberRow kRecordsMembers[] = {
    M::method<"collect($self)", &records_collect>("Every remaining row, as a list of mappings."),
    M::method<"into_arrow_reader($self)", &records_into_arrow_reader>(
        "The remaining rows as a `pyarrow.RecordBatchReader`, batched lazily."),
    M::method<"from_arrow_reader(reader)", &records_from_arrow_reader>(
        "The records a `pyarrow.RecordBatchReader` holds, one row at a time."),
    getter("field", &records_field, "The struct root every row is shaped under."),
    slot(Py_tp_repr, &unary_shim<&records_repr>),
    slot(Py_tp_iter, &PyObject_SelfIter),
    slot(Py_tp_iternext, &records_next),
};

const ClassSpec kRecordsSpec{"Records",
                             "Rows under one struct root, read once: one at a time, all at once, or as a reader.",
                             nullptr,
                             false,
                             sizeof(RecordsObject),
                             &dealloc_shim<RecordsObject>,
                             kRecordsMembers};

}  // namespace

TypeCell records_cell{kRecordsSpec};

PyResult<Ref> new_records_object(ex::Records records) { return new_records_object(std::move(records), nullptr); }

PyResult<Ref> new_records_object(ex::Records records, std::shared_ptr<RecordFeed> feed) {
  return new_object<RecordsObject>(records_cell.get_or_panic(),
                                   RecordsState(std::move(records.root), std::move(records.rows), records.canonical,
                                                std::move(feed)));
}

}  // namespace kestrum::py
