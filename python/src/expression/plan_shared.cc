// The coercions of selector, plan and expression arguments, and the road by
// which an expression meets pyarrow data: a batch as a stream of itself, a
// table as the stream of its batches, a reader as it is.
#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <arrow/status.h>
#include <arrow/table.h>
#include <arrow/util/thread_pool.h>

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kestrum/arrow/errors.h"
#include "kestrum/arrow/readers.h"
#include "kestrum/error/try.h"
#include "kestrum/expression/batch_adapters.h"
#include "kestrum/expression/parse.h"
#include "kestrum/expression/plan_apply.h"
#include "kestrum/expression/records.h"
#include "kestrum/expression/selection.h"
#include "kestrum/expression/statement.h"
#include "kestrum/expression/transform_columns.h"
#include "kestrum/hash/xxh3.h"
#include "kestrum/parallel/scoped.h"
#include "kestrum/serie/infer.h"
#include "kestrum/string/fold.h"
#include "kspy/datatype/arrow_bridge.h"
#include "kspy/expression/expression_eval.h"
#include "kspy/expression/expression_objects.h"
#include "kspy/expression/plan_objects.h"
#include "kspy/expression/record_rows.h"
#include "kspy/expression/user_function_calls.h"
#include "kspy/field/args.h"
#include "kspy/field/field_object.h"
#include "kspy/glue/collect.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/gil.h"
#include "kspy/glue/text.h"
#include "kspy/module.h"
#include "kspy/scalar/from_python.h"
#include "kspy/scalar/scalar_object.h"
#include "kspy/serie/record_sources.h"
#include "kspy/serie/serie_object.h"
#include "kspy/serie/serie_arrow.h"
#include "kspy/storage/record_members.h"

namespace kestrum::py {

namespace ex = expression;

PyResult<ex::Projection> projection_from_python(Borrowed o) {
  if (is_term(o) || is_filter(o)) {
    ex::Projection p;
    p.term = held_term(o);
    return p;
  }
  if (PyTuple_Check(o.get()) && PyTuple_GET_SIZE(o.get()) == 2 && PyUnicode_Check(PyTuple_GET_ITEM(o.get(), 1))) {
    KS_PY_ASSIGN(ex::Term t, term_from_python(Borrowed(PyTuple_GET_ITEM(o.get(), 0))));
    KS_PY_ASSIGN(std::string_view alias, str_utf8(PyTuple_GET_ITEM(o.get(), 1)));
    ex::Projection p;
    p.term = std::move(t);
    p.set_alias(Text::copy_unchecked(alias));
    return p;
  }
  KS_PY_ASSIGN(Scalar value, scalar_from_python(o));
  return from_core(ex::projection_from_scalar(value));
}

PyResult<ex::Selector> selector_from_python(Borrowed o) {
  if (o.get() == nullptr || o.get() == Py_None) return ex::Selector();
  if (is_selector(o)) return as_object<SelectorObject>(o)->value;
  if (is_expression(o)) return from_core(ex::expect_select_clause(as_object<ExpressionObject>(o)->value));
  if (PyUnicode_Check(o.get())) {
    KS_PY_ASSIGN(std::string_view text, str_utf8(o.get()));
    return from_core(ex::parse_selector_text(text));
  }
  if (is_term(o) || is_filter(o) || PyTuple_Check(o.get())) {
    KS_PY_ASSIGN(ex::Projection p, projection_from_python(o));
    return ex::Selector({std::move(p)});
  }
  // A native value is read by its own shape: a record's member names are
  // aliases, which iterating its values would lose.
  if (const Scalar* held = held_scalar(o)) return from_core(ex::select_from_value(*held));
  // A mapping names aliases by its keys; a value that is neither a mapping
  // nor iterable is refused in the words of a select value.
  PyObject* raw = o.get();
  KS_PY_ASSIGN(bool mapping, is_python_mapping(o));
  const bool iterable = Py_TYPE(raw)->tp_iter != nullptr || PySequence_Check(raw);
  if (mapping || !iterable) {
    KS_PY_ASSIGN(Scalar value, scalar_from_python(o));
    return from_core(ex::select_from_value(value));
  }
  KS_PY_ASSIGN(std::vector<ex::Projection> items, projections_from_python(o));
  return ex::Selector(std::move(items));
}

PyResult<std::vector<ex::Projection>> projections_from_python(Borrowed o) {
  Ref iterator = Ref::steal(PyObject_GetIter(o.get()));
  if (!iterator) return error_set();
  return collect_python_items(iterator.borrow(), projection_from_python);
}

PyResult<ex::Target> target_from_python(Borrowed o) {
  if (PyUnicode_Check(o.get())) {
    KS_PY_ASSIGN(std::string_view text, str_utf8(o.get()));
    // A bare URL is taken as the URL it spells.
    if (text.find("://") != std::string_view::npos && text.find('\'') == std::string_view::npos) {
      Result<uri::Url> url = uri::Url::from_str(text);
      if (url) return ex::Target{std::move(*url), {}};
    }
    return from_core(ex::parse_target_text(text));
  }
  if (PyList_Check(o.get()) || PyTuple_Check(o.get())) {
    std::vector<Text> parts;
    Ref seq = Ref::steal(PySequence_Fast(o.get(), "expected a sequence of names"));
    if (!seq) return error_set();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);
      if (!PyUnicode_Check(item)) return raise_message(PyExc_TypeError, "expected a catalog path of str names");
      KS_PY_ASSIGN(std::string_view name, str_utf8(item));
      parts.push_back(Text::copy_unchecked(name));
    }
    if (parts.empty()) return raise_message(PyExc_ValueError, "expected a catalog path of at least one name");
    return ex::Target{std::move(parts), {}};
  }
  return raise_message(PyExc_ValueError,
                       "expected the text of a target - a quoted URL or a catalog path - got another object");
}

PyResult<ex::Expression> expression_from_python(Borrowed o) {
  if (o.get() == nullptr || o.get() == Py_None) return ex::Expression();
  if (is_expression(o)) return as_object<ExpressionObject>(o)->value;
  if (is_plan(o)) return ex::plan_into_expression(as_object<PlanObject>(o)->value);
  if (is_selector(o)) return ex::Expression(as_object<SelectorObject>(o)->value);
  if (is_filter(o) || is_term(o)) return ex::Expression::filter(held_term(o));
  KS_PY_ASSIGN(Scalar value, scalar_from_python(o));
  return from_core(ex::expression_from_scalar(value));
}

PyResult<ex::Plan> plan_from_python(Borrowed o) {
  if (o.get() == nullptr || o.get() == Py_None) return ex::default_plan();
  if (is_plan(o)) return as_object<PlanObject>(o)->value;
  if (is_selector(o)) return ex::plan_from_selector(as_object<SelectorObject>(o)->value);
  if (is_filter(o) || is_term(o)) return ex::plan_from_filter(held_term(o));
  if (is_expression(o)) return from_core(ex::fold_expression(as_object<ExpressionObject>(o)->value));
  if (is_field(o)) {
    KS_PY_ASSIGN(Field f, field_from_python(o));
    return ex::plan_from_field(f);
  }
  KS_PY_ASSIGN(Scalar value, scalar_from_python(o));
  return from_core(ex::plan_from_scalar(value));
}

// ---- Application ----------------------------------------------------------------

namespace {

using Stream = std::shared_ptr<arrow::RecordBatchReader>;

PyResult<Stream> applied(const ex::Expression& e, Stream source) {
  Result<Stream> out = ex::apply_expression_to_stream(e, std::move(source));
  if (!out) return raise_evaluation_error(std::move(out.error()));
  return std::move(*out);
}

using Batches = std::vector<std::shared_ptr<arrow::RecordBatch>>;

// Every batch of the stream appended to `out`, up to the first failing pull.
ArrowStatus pull_all(arrow::RecordBatchReader& stream, Batches& out) {
  for (;;) {
    std::shared_ptr<arrow::RecordBatch> batch;
    if (arrow::Status st = stream.ReadNext(&batch); !st.ok()) return arrow_bridge::recover_wrapped_error(std::move(st));
    if (!batch) return {};
    out.push_back(std::move(batch));
  }
}

// Every batch of the stream, pulled with the interpreter lock released.
PyResult<Batches> drained(const Stream& stream) {
  Batches batches;
  ArrowStatus pulled = [&]() -> ArrowStatus {
    gil::Released unlocked;
    return pull_all(*stream, batches);
  }();
  if (!pulled) return raise_arrow_evaluation_error(std::move(pulled.error()));
  return batches;
}

// The lowered names of the columns the expression can touch; none when it
// may need every column.
std::optional<std::unordered_set<std::string>> touched_columns(const ex::Expression& e) {
  std::optional<std::vector<Text>> names = ex::expression_input_columns(e);
  if (!names) return std::nullopt;
  std::unordered_set<std::string> out;
  for (const Text& n : *names) out.insert(string::ascii_lowercase(n.view()));
  return out;
}

std::vector<int> touched_positions(const arrow::Schema& schema, const std::unordered_set<std::string>& touched) {
  std::vector<int> out;
  for (int i = 0; i < schema.num_fields(); ++i) {
    if (touched.contains(string::ascii_lowercase(schema.field(i)->name()))) out.push_back(i);
  }
  return out;
}

// The stream as the expression reads it: cut first to the columns it can
// touch, so the others are never checked or carried, then checked in full.
Stream read_through(const ex::Expression& e, Stream unchecked) {
  if (std::optional<std::unordered_set<std::string>> touched = touched_columns(e)) {
    std::vector<int> keep = touched_positions(*unchecked->schema(), *touched);
    if (std::cmp_less(keep.size(), unchecked->schema()->num_fields())) {
      unchecked = arrow_bridge::projected_reader(std::move(unchecked), std::move(keep));
    }
  }
  return arrow_bridge::checked_reader(std::move(unchecked));
}

PyResult<std::shared_ptr<arrow::RecordBatch>> batch_read_through(const ex::Expression& e, Borrowed value) {
  std::optional<std::unordered_set<std::string>> touched = touched_columns(e);
  if (!touched) return record_batch_from_python(value);
  KS_PY_ASSIGN(bool is_batch, is_pyarrow_instance(value, "RecordBatch"));
  if (!is_batch) return record_batch_from_python(value);
  // Every column is checked for its shape, the touched ones in full; the
  // others are then left out.
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatch> batch,
               import_batch_reading(value, [&](std::string_view name) {
                 return touched->contains(string::ascii_lowercase(name));
               }));
  std::vector<int> keep = touched_positions(*batch->schema(), *touched);
  if (std::cmp_equal(keep.size(), batch->num_columns())) return batch;
  auto projected = batch->SelectColumns(keep);
  if (!projected.ok()) return render_error(Error::arrow(projected.status()));
  return std::move(*projected);
}

PyResult<Ref> apply_batch(const ex::Expression& e, Borrowed value) {
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatch> batch, batch_read_through(e, value));
  KS_PY_ASSIGN(Stream out, applied(e, ex::batch_as_reader(batch)));
  KS_PY_ASSIGN(auto batches, drained(out));
  std::shared_ptr<arrow::RecordBatch> one;
  if (batches.size() == 1) {
    one = batches.front();
  } else {
    auto table = arrow::Table::FromRecordBatches(out->schema(), batches);
    if (!table.ok()) return render_error(Error::arrow(table.status()));
    auto combined = (*table)->CombineChunksToBatch();
    if (!combined.ok()) return render_error(Error::arrow(combined.status()));
    one = std::move(*combined);
  }
  return arrow_batch_into_pyarrow(*one);
}

// The table with only the columns the expression can touch, selected before
// anything is exported; the table itself when it may need them all.
PyResult<Ref> table_read_through(const ex::Expression& e, Borrowed value) {
  std::optional<std::unordered_set<std::string>> touched = touched_columns(e);
  if (!touched) return Ref::incref(value.get());
  KS_PY_ASSIGN(bool is_table, is_pyarrow_instance(value, "Table"));
  if (!is_table) return Ref::incref(value.get());
  KS_PY_ASSIGN(Ref names, checked(PyObject_GetAttrString(value.get(), "column_names")));
  if (!PyList_Check(names.get())) return Ref::incref(value.get());
  const Py_ssize_t n = PyList_GET_SIZE(names.get());
  Ref keep = Ref::steal(PyList_New(0));
  if (!keep) return error_set();
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* name = PyList_GET_ITEM(names.get(), i);
    if (!PyUnicode_Check(name)) return Ref::incref(value.get());
    KS_PY_ASSIGN(std::string_view text, str_utf8(name));
    if (!touched->contains(string::ascii_lowercase(text))) continue;
    Ref position = Ref::steal(PyLong_FromSsize_t(i));
    if (!position || PyList_Append(keep.get(), position.get()) != 0) return error_set();
  }
  if (PyList_GET_SIZE(keep.get()) == n) return Ref::incref(value.get());
  return checked(PyObject_CallMethod(value.get(), "select", "O", keep.get()));
}

// A batch from this many rows is spread over threads by the evaluator itself.
constexpr int64_t kSelfThreadedRows = int64_t{1} << 21;
// Below this many rows in all, starting threads costs more than it saves.
constexpr int64_t kSpreadRows = int64_t{1} << 16;

// Whether the table's batches are answered each on a worker of its own: two
// workers or more, two batches or more, enough rows, and none the evaluator
// threads by itself (threads within threads would only contend).
bool worth_spreading(const Batches& inputs, uint64_t workers) {
  if (workers < 2 || inputs.size() < 2) return false;
  int64_t rows = 0;
  for (const auto& b : inputs) {
    if (b->num_rows() >= kSelfThreadedRows) return false;
    rows += b->num_rows();
  }
  return rows >= kSpreadRows;
}

// What one batch answered: the batches out, or the failure that ended it.
struct BatchAnswer {
  std::optional<Error> unbound;
  ArrowStatus pulled;
  Batches out;
};

// The batches answered each through its own stream of the expression, spread
// over the workers, with the interpreter lock released; the answers in batch
// order, and the failure of the first failing batch in row order.
PyResult<Batches> spread_over_workers(const ex::Expression& e, const Batches& inputs, uint64_t workers) {
  std::vector<BatchAnswer> answers;
  {
    gil::Released unlocked;
    answers = parallel::scoped_claim_map(workers, inputs.size(), [&](uint64_t i) {
      BatchAnswer a;
      Result<Stream> out = ex::apply_expression_to_stream(e, read_through(e, ex::batch_as_reader(inputs[i])));
      if (!out) {
        a.unbound = std::move(out.error());
        return a;
      }
      a.pulled = pull_all(**out, a.out);
      return a;
    });
  }
  Batches batches;
  for (BatchAnswer& a : answers) {
    if (a.unbound) return raise_evaluation_error(std::move(*a.unbound));
    if (!a.pulled) return raise_arrow_evaluation_error(std::move(a.pulled.error()));
    for (auto& b : a.out) batches.push_back(std::move(b));
  }
  return batches;
}

PyResult<Ref> apply_table(const ex::Expression& e, Borrowed value) {
  KS_PY_ASSIGN(Ref narrowed, table_read_through(e, value));
  KS_PY_ASSIGN(Stream source, unchecked_table_reader_from_python(narrowed.borrow()));
  std::shared_ptr<arrow::Schema> schema;
  Batches batches;
  // The workers: the Arrow CPU pool's capacity (what pyarrow's set_cpu_count
  // sets), as the evaluator counts them for one batch.
  const auto workers = static_cast<uint64_t>(std::max(1, arrow::GetCpuThreadPoolCapacity()));
  std::optional<Batches> inputs;
  if (workers > 1 && ex::expression_maps_batches(e)) {
    KS_PY_ASSIGN(Batches all, drained(source));
    inputs.emplace(std::move(all));
  }
  if (inputs && worth_spreading(*inputs, workers)) {
    // Bound once here over no rows, for the answer's schema and the binding's
    // own failure, before any worker starts.
    auto none = arrow::RecordBatchReader::Make({}, source->schema());
    if (!none.ok()) return render_error(Error::arrow(none.status()));
    KS_PY_ASSIGN(Stream shape, applied(e, read_through(e, std::move(*none))));
    schema = shape->schema();
    KS_PY_ASSIGN(batches, spread_over_workers(e, *inputs, workers));
  } else {
    if (inputs) {
      auto again = arrow::RecordBatchReader::Make(std::move(*inputs), source->schema());
      if (!again.ok()) return render_error(Error::arrow(again.status()));
      source = std::move(*again);
    }
    KS_PY_ASSIGN(Stream out, applied(e, read_through(e, std::move(source))));
    KS_PY_ASSIGN(batches, drained(out));
    schema = out->schema();
  }
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return error_set();
  for (const auto& b : batches) {
    KS_PY_ASSIGN(Ref batch, arrow_batch_into_pyarrow(*b));
    if (PyList_Append(list.get(), batch.get()) != 0) return error_set();
  }
  KS_PY_ASSIGN(Ref schema_object, arrow_schema_into_pyarrow(*schema));
  KS_PY_ASSIGN(Ref table_type, pyarrow_attribute("Table"));
  return checked(PyObject_CallMethod(table_type.get(), "from_batches", "OO", list.get(), schema_object.get()));
}

PyResult<Ref> apply_reader(const ex::Expression& e, Borrowed value) {
  KS_PY_ASSIGN(Stream source, unchecked_reader_from_python(value));
  KS_PY_ASSIGN(Stream out, applied(e, read_through(e, std::move(source))));
  return storage::reader_into_pyarrow(std::move(out));
}

}  // namespace

PyResult<Ref> apply_expression_to_python(const ex::Expression& e, Borrowed value, ApplyTo to) {
  if (to == ApplyTo::Any) {
    KS_PY_ASSIGN(Ref batch_type, pyarrow_attribute("RecordBatch"));
    KS_PY_ASSIGN(Ref table_type, pyarrow_attribute("Table"));
    const int is_batch = PyObject_IsInstance(value.get(), batch_type.get());
    if (is_batch < 0) return error_set();
    const int is_table = PyObject_IsInstance(value.get(), table_type.get());
    if (is_table < 0) return error_set();
    to = is_batch ? ApplyTo::Batch : is_table ? ApplyTo::Table : ApplyTo::Reader;
  }
  switch (to) {
    case ApplyTo::Batch: return apply_batch(e, value);
    case ApplyTo::Table: return apply_table(e, value);
    default: return apply_reader(e, value);
  }
}

PyResult<Ref> apply_expression_to_python_array(const ex::Expression& e, Borrowed value, std::string_view verb) {
  KS_PY_ASSIGN(std::shared_ptr<arrow::Array> array, import_checked_array(value));
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatch> batch,
               from_core(ex::struct_array_batch(array, verb)));
  KS_PY_ASSIGN(Stream out, applied(e, ex::batch_as_reader(batch)));
  KS_PY_ASSIGN(auto batches, drained(out));
  auto table = arrow::Table::FromRecordBatches(out->schema(), batches);
  if (!table.ok()) return render_error(Error::arrow(table.status()));
  auto combined = (*table)->CombineChunksToBatch();
  if (!combined.ok()) return render_error(Error::arrow(combined.status()));
  auto structs = (*combined)->ToStructArray();
  if (!structs.ok()) return render_error(Error::arrow(structs.status()));
  return arrow_array_into_pyarrow(*structs);
}

namespace {

// The records through the expression's stream form: batched under their
// root, applied, and read back as rows of the applied stream's root.
PyResult<ex::Records> records_through_stream(const ex::Expression& e, ex::Records records) {
  ArrowResult<Stream> source = ex::records_into_batch_reader(std::move(records));
  if (!source) return render_error(arrow_bridge::error_from_record_error(std::move(source.error())));
  KS_PY_ASSIGN(Stream out, applied(e, std::move(*source)));
  ArrowResult<ex::Records> back = ex::records_from_batch_reader(std::move(out));
  if (!back) return render_error(arrow_bridge::error_from_record_error(std::move(back.error())));
  return std::move(*back);
}

}  // namespace

PyResult<Ref> apply_expression_to_records(const ex::Expression& e, Call& c) {
  KS_PY_ASSIGN(PythonRecords given, records_from_python(c));
  switch (e.kind()) {
    case ex::ExpressionKind::Selector: {
      Result<ex::Records> out = ex::select_records(e.selector(), std::move(given.records));
      if (!out) return render_error(std::move(out.error()));
      return new_records_object(std::move(*out), std::move(given.feed));
    }
    case ex::ExpressionKind::Filter: {
      Result<ex::Records> out = ex::filter_records(e.filter_term(), std::move(given.records));
      if (!out) return render_error(std::move(out.error()));
      return new_records_object(std::move(*out), std::move(given.feed));
    }
    default: {
      // The stream pulls its batches' rows from the iterable as it is read.
      given.feed->pull_on_demand();
      KS_PY_ASSIGN(ex::Records out, records_through_stream(e, std::move(given.records)));
      return new_records_object(std::move(out));
    }
  }
}

PyResult<Ref> text_stable_hash(std::string_view text) {
  return checked(PyLong_FromUnsignedLongLong(xxhash::xxh3_64(text)));
}

PyStatus register_plan_classes(PyObject* module) {
  install_plan_target_host();
  ex::install_transform_columns();
  KS_PY_TRY(add_class(module, selector_cell));
  KS_PY_TRY(add_class(module, bound_selector_cell));
  KS_PY_TRY(add_class(module, plan_cell));
  return add_class(module, expression_cell);
}

}  // namespace kestrum::py
