// The rows of the apply_records members, read from the caller's iterable as
// they are pulled.
#include "kspy/expression/record_rows.h"

#include <utility>

#include "kestrum/scalar/containers.h"
#include "kestrum/serie/infer.h"
#include "kestrum/value/canonical/struct_root.h"
#include "kspy/expression/expression_eval.h"
#include "kspy/expression/user_function_calls.h"
#include "kspy/field/args.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/gil.h"
#include "kspy/scalar/from_python.h"

namespace kestrum::py {

namespace ex = expression;
using arrow_bridge::RowPull;

namespace {

// One row as given: a dict is a record of its items in their order (keys
// str); anything else converts whole.
PyResult<Scalar> row_value_from_python(Borrowed item) {
  if (!PyDict_Check(item.get())) return scalar_from_python(item);
  std::vector<scalar::OwnedNamedValue> entries;
  entries.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(item.get())));
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(item.get(), &position, &key, &value)) {
    if (!PyUnicode_Check(key)) return raise_downcast_error(Borrowed(key), &PyUnicode_Type);
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(key, &size);
    if (data == nullptr) return error_set();
    KS_PY_ASSIGN(Scalar converted, scalar_from_python(Borrowed(value)));
    entries.push_back(scalar::OwnedNamedValue{
        Text::copy_unchecked(std::string_view(data, static_cast<std::size_t>(size))), std::move(converted)});
  }
  Result<Scalar> record = scalar::record_scalar_from_fields(std::move(entries));
  if (!record) return render_error(std::move(record.error()));
  return std::move(*record);
}

// The next item of an iterable as a row; nothing at its end.
PyResult<std::optional<Scalar>> next_row(Borrowed iterator) {
  Ref item = Ref::steal(PyIter_Next(iterator.get()));
  if (!item) {
    if (PyErr_Occurred()) return error_set();
    return std::optional<Scalar>();
  }
  KS_PY_ASSIGN(Scalar row, row_value_from_python(item.borrow()));
  return std::optional<Scalar>(std::move(row));
}

}  // namespace

class RecordFeed::Rows final : public arrow_bridge::RowSource {
 public:
  static constexpr int kItemsPerLock = 64;

  explicit Rows(std::shared_ptr<RecordFeed> feed) : feed_(std::move(feed)) {}

  RowPull next(uint64_t) override {
    for (;;) {
      {
        std::lock_guard held(feed_->mutex_);
        if (!feed_->rows_.empty()) {
          Scalar row = std::move(feed_->rows_.front());
          feed_->rows_.pop_front();
          return RowPull::of(std::move(row));
        }
        if (failure_) {
          RowPull failed = RowPull::failed(std::move(*failure_));
          failure_.reset();
          return failed;
        }
        if (feed_->ended_ || !feed_->on_demand_) return RowPull::end();
      }
      // A reader cuts its batches from many rows, so the iterable is read a
      // few items ahead for each time the interpreter lock is taken; a
      // failure comes after the rows pulled before it.
      gil::Acquired lock;
      for (int i = 0; i < kItemsPerLock; ++i) {
        PyResult<bool> pulled = feed_->pull();
        if (!pulled) {
          failure_.emplace(pending_exception_error(Text::from_static("$")));
          break;
        }
        if (!*pulled) break;
      }
    }
  }

 private:
  std::shared_ptr<RecordFeed> feed_;
  std::optional<Error> failure_;
};

RecordFeed::RecordFeed(Ref iterator, std::optional<DataType> declared)
    : iterator_(std::move(iterator)), declared_(std::move(declared)) {}

PyResult<bool> RecordFeed::pull() {
  PyResult<std::optional<Scalar>> row = next_row(iterator_.borrow());
  if (!row) return error_set();
  std::lock_guard held(mutex_);
  if (!*row) {
    ended_ = true;
    return false;
  }
  rows_.push_back(declared_ ? records_under_structs(*declared_, std::move(**row)) : std::move(**row));
  return true;
}

void RecordFeed::hold(Scalar row) {
  std::lock_guard held(mutex_);
  rows_.push_back(std::move(row));
}

bool RecordFeed::exhausted() {
  std::lock_guard held(mutex_);
  return ended_ && rows_.empty();
}

void RecordFeed::pull_on_demand() {
  std::lock_guard held(mutex_);
  on_demand_ = true;
}

std::unique_ptr<arrow_bridge::RowSource> RecordFeed::source(std::shared_ptr<RecordFeed> feed) {
  return std::make_unique<Rows>(std::move(feed));
}

PyResult<PythonRecords> records_from_python(Call& c) {
  std::optional<Field> schema;
  if (c.given(1) && c.arg(1).get() != Py_None) {
    KS_PY_ASSIGN(schema, field_from_python(c.arg(1)));
    // A declared root that is no struct is refused before any row is read.
    if (Status root = value::struct_root_fields(*schema); !root) return render_error(std::move(root.error()));
  }
  KS_PY_ASSIGN(Ref iterator, checked(PyObject_GetIter(c.arg(0).get())));
  if (schema) {
    // Bound against the declared root; no row is read before the first pull.
    auto feed = std::make_shared<RecordFeed>(std::move(iterator), schema->dtype());
    ex::Records records = ex::records_of_rows(*schema, RecordFeed::source(feed), false);
    return PythonRecords{std::move(records), std::move(feed)};
  }
  // The first record alone decides the root; it is read now, and each later
  // one is laid out under the root when it is pulled, so one that does not
  // fit fails alone.
  KS_PY_ASSIGN(std::optional<Scalar> first, next_row(iterator.borrow()));
  if (!first) {
    return render_error(Error::invalid_record(
        Text::from_static("$"),
        Text::from_static("expected a declared schema, or at least one record to infer one from; got neither")));
  }
  if (first->kind() != scalar::ScalarKind::Struct) {
    return render_error(Error::invalid_record(
        Text::from_static("$"), Text::copy_unchecked("expected a named record to infer a schema from, got " +
                                                     std::string(scalar::scalar_kind_name(*first)) +
                                                     "; declare the schema, or pass records built by Scalar::from_struct")));
  }
  auto run = Arc<scalar::Run>::make(scalar::Run{*first});
  Result<Field> inferred = serie::infer_struct_field(Scalar::serie_of(scalar::ScalarKind::Serie, std::move(run)));
  if (!inferred) return render_error(std::move(inferred.error()));
  auto feed = std::make_shared<RecordFeed>(std::move(iterator), std::nullopt);
  feed->hold(std::move(*first));
  ex::Records records = ex::records_of_rows(std::move(*inferred), RecordFeed::source(feed), true);
  return PythonRecords{std::move(records), std::move(feed)};
}

}  // namespace kestrum::py
