// Binding Term and Filter against a schema, a filter applied to Arrow
// batches, tables and readers (bound once per application), and the hosts
// through which the evaluators call registered Python functions.
#include <arrow/array.h>
#include <arrow/compute/api_vector.h>
#include <arrow/datum.h>
#include <arrow/record_batch.h>
#include <arrow/status.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrum/arrow/errors.h"
#include "kestrum/arrow/schema.h"
#include "kestrum/arrow/values.h"
#include "kestrum/expression/batch_adapters.h"
#include "kestrum/expression/eval_batch.h"
#include "kestrum/expression/errors.h"
#include "kestrum/expression/eval_row.h"
#include "kestrum/expression/filter_stream.h"
#include "kestrum/expression/records.h"
#include "kestrum/expression/typing.h"
#include "kestrum/field/arrow.h"
#include "kestrum/serie/serie.h"
#include "kspy/datatype/arrow_bridge.h"
#include "kspy/expression/expression_eval.h"
#include "kspy/expression/expression_objects.h"
#include "kspy/expression/record_rows.h"
#include "kspy/expression/user_function_calls.h"
#include "kspy/field/args.h"
#include "kspy/field/field_object.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/gil.h"
#include "kspy/serie/record_sources.h"
#include "kspy/serie/serie_object.h"
#include "kspy/serie/serie_arrow.h"
#include "kspy/storage/record_members.h"

namespace kestrum::py {

namespace ex = expression;

namespace {

template <bool Predicate>
PyResult<Ref> bind_member(Call& c) {
  KS_PY_ASSIGN(BindArguments args, bind_arguments_from_python(c.arg(0), c.arg(1)));
  const Field& schema = args.schema;
  std::optional<ex::ParameterValues> parameters;
  if (args.values) parameters = ex::ParameterValues(*args.values);
  const ex::Term& t = held_term(c.self());
  Result<ex::Bound> bound = Predicate ? ex::bind_filter(t, schema, parameters) : ex::bind_term(t, schema, parameters);
  if (!bound) return render_error(std::move(bound.error()));
  return new_bound_object(std::move(*bound));
}

// The whole stream kernel: bound and checked before the first pull.
PyResult<std::shared_ptr<arrow::RecordBatchReader>> filtered(const ex::Term& predicate,
                                                             std::shared_ptr<arrow::RecordBatchReader> source) {
  ArrowResult<std::shared_ptr<arrow::RecordBatchReader>> reader = ex::filter_term_reader(predicate, std::move(source));
  if (!reader) return raise_arrow_evaluation_error(std::move(reader.error()));
  return std::move(*reader);
}

}  // namespace

std::unexpected<ErrorSet> raise_arrow_evaluation_error(ArrowRecordError&& error) noexcept {
  if (const Error* core = error.core_error()) return raise_evaluation_error(core->clone());
  if (raise_kept_interrupt()) return error_set();
  return render_arrow_record_error(std::move(error));
}

PyResult<Ref> term_bind(Call& c) { return bind_member<false>(c); }

// The output field of a term typed against a schema, within the expression
// limits; no parameter values are taken, so a term naming one is refused.
PyResult<Ref> term_field(Call& c) {
  KS_PY_ASSIGN(Field schema, field_from_python(c.arg(0)));
  const ex::Term& t = held_term(c.self());
  if (Status limits = ex::check_expression_limits(t); !limits) return render_error(std::move(limits.error()));
  Result<Field> out = ex::type_term(t, schema);
  if (!out) return render_error(std::move(out.error()));
  return new_field_object(std::move(*out));
}
PyResult<Ref> filter_bind(Call& c) { return bind_member<true>(c); }

PyResult<Ref> filter_apply_arrow_batch(Call& c) {
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatch> batch, record_batch_from_python(c.arg(0)));
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatchReader> reader,
               filtered(held_term(c.self()), ex::batch_as_reader(batch)));
  Result<std::shared_ptr<arrow::RecordBatch>> kept = ex::drain_reader_to_batch(*reader);
  if (!kept) return raise_evaluation_error(std::move(kept.error()));
  // Every row kept: the caller's own batch object.
  if ((*kept)->num_rows() == batch->num_rows()) return Ref::incref(c.arg(0).get());
  return arrow_batch_into_pyarrow(**kept);
}

PyResult<Ref> filter_apply_arrow_reader(Call& c) {
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatchReader> source, reader_from_python(c.arg(0)));
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatchReader> reader, filtered(held_term(c.self()), std::move(source)));
  return storage::reader_into_pyarrow(std::move(reader));
}

namespace {
PyResult<Ref> kept_table(Borrowed table, const ex::Term& predicate);
}  // namespace

PyResult<Ref> filter_apply_arrow_table(Call& c) { return kept_table(c.arg(0), held_term(c.self())); }

namespace {

// The predicate over one batch, the kept rows gathered back into one batch.
PyResult<std::shared_ptr<arrow::RecordBatch>> kept_batch(const ex::Term& predicate,
                                                         std::shared_ptr<arrow::RecordBatch> batch) {
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatchReader> reader, filtered(predicate, ex::batch_as_reader(batch)));
  Result<std::shared_ptr<arrow::RecordBatch>> kept = ex::drain_reader_to_batch(*reader);
  if (!kept) return raise_evaluation_error(std::move(kept.error()));
  return std::move(*kept);
}

}  // namespace

PyResult<Ref> filter_apply_arrow_array(Call& c) {
  const ex::Term& predicate = held_term(c.self());
  KS_PY_ASSIGN(std::shared_ptr<arrow::Array> array, import_checked_array(c.arg(0)));
  // Keeping every row asks nothing of the array, not even its type.
  if (ex::is_always_true(predicate)) return Ref::incref(c.arg(0).get());
  if (array->type_id() != arrow::Type::STRUCT) {
    return render_error(ex::struct_array_refusal(*array->type(), "a struct array", "filter"));
  }
  // Each row is a record of the children; a null row reads every column as
  // null.
  const auto& structs = static_cast<const arrow::StructArray&>(*array);
  auto children = structs.Flatten();
  if (!children.ok()) return render_error(arrow_bridge::error_from_arrow_status(children.status()));
  auto batch = arrow::RecordBatch::Make(arrow::schema(structs.struct_type()->fields()), structs.length(),
                                        std::move(*children));
  ArrowResult<Field> root = arrow_bridge::field_from_arrow_schema("row", *batch->schema());
  if (!root) return render_arrow_record_error(std::move(root.error()));
  Result<ex::Bound> bound = ex::bind_filter(predicate, *root, std::nullopt);
  if (!bound) return render_error(std::move(bound.error()));
  if (ex::is_always_true(bound->term)) return Ref::incref(c.arg(0).get());
  // The array was checked in full as it came in.
  ArrowResult<std::shared_ptr<arrow::BooleanArray>> mask = ex::filter_mask(*bound, *batch, ex::ColumnCheck::Done);
  if (!mask) return raise_arrow_evaluation_error(std::move(mask.error()));
  if ((*mask)->true_count() == array->length()) return Ref::incref(c.arg(0).get());
  ArrowResult<std::shared_ptr<arrow::Array>> kept = ex::gather_kept_rows(array, **mask, (*mask)->true_count());
  if (!kept) return raise_arrow_evaluation_error(std::move(kept.error()));
  return arrow_array_into_pyarrow(*kept);
}

PyResult<Ref> filter_apply_arrow(Call& c) {
  const ex::Term& predicate = held_term(c.self());
  Borrowed value = c.arg(0);
  KS_PY_ASSIGN(Ref batch_type, pyarrow_attribute("RecordBatch"));
  const int is_batch = PyObject_IsInstance(value.get(), batch_type.get());
  if (is_batch < 0) return error_set();
  if (is_batch == 1) {
    KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatch> batch, record_batch_from_python(value));
    KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatch> kept, kept_batch(predicate, batch));
    // Always a new batch, even when every row is kept.
    return arrow_batch_into_pyarrow(*kept);
  }
  KS_PY_ASSIGN(Ref table_type, pyarrow_attribute("Table"));
  const int is_table = PyObject_IsInstance(value.get(), table_type.get());
  if (is_table < 0) return error_set();
  if (is_table == 1) return kept_table(value, predicate);
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatchReader> source, reader_from_python(value));
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatchReader> reader, filtered(predicate, std::move(source)));
  return storage::reader_into_pyarrow(std::move(reader));
}

PyResult<Ref> filter_apply_field(Call& c) {
  KS_PY_ASSIGN(Field root, field_from_python(c.arg(0)));
  const ex::Term& predicate = held_term(c.self());
  Result<Field> typed = ex::type_term(predicate, root);
  if (!typed) return render_error(std::move(typed.error()));
  if (Status st = ex::check_where_boolean(*typed); !st) return render_error(std::move(st.error()));
  // A filter keeps rows; it never changes the columns.
  return new_field_object(std::move(root));
}

PyResult<Ref> filter_apply_records(Call& c) {
  KS_PY_ASSIGN(PythonRecords given, records_from_python(c));
  Result<ex::Records> kept = ex::filter_records(held_term(c.self()), std::move(given.records));
  if (!kept) return render_error(std::move(kept.error()));
  return new_records_object(std::move(*kept), std::move(given.feed));
}

namespace {

PyResult<Ref> kept_table(Borrowed table, const ex::Term& predicate) {
  // Each batch is checked as the filter reads it: the columns the predicate
  // reads in full, the others as far as their kept rows.
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatchReader> source, unchecked_table_reader_from_python(table));
  ArrowResult<std::shared_ptr<arrow::RecordBatchReader>> bound = ex::filter_term_unchecked_reader(predicate, std::move(source));
  if (!bound) return raise_arrow_evaluation_error(std::move(bound.error()));
  std::shared_ptr<arrow::RecordBatchReader> reader = std::move(*bound);
  // Filtered here rather than through an exported reader, so a failure (an
  // interrupt in a user function above all) is raised as it was; the lock is
  // released while batches are evaluated, as on the pulls of a reader.
  std::vector<std::shared_ptr<arrow::RecordBatch>> kept;
  ArrowStatus pulled = [&]() -> ArrowStatus {
    gil::Released unlocked;
    for (;;) {
      std::shared_ptr<arrow::RecordBatch> batch;
      if (arrow::Status st = reader->ReadNext(&batch); !st.ok()) return arrow_bridge::recover_wrapped_error(std::move(st));
      if (!batch) return {};
      if (batch->num_rows() > 0) kept.push_back(std::move(batch));
    }
  }();
  if (!pulled) return raise_arrow_evaluation_error(std::move(pulled.error()));
  if (kept.empty()) return checked(PyObject_CallMethod(table.get(), "slice", "nn", Py_ssize_t{0}, Py_ssize_t{0}));
  Ref batches = Ref::steal(PyList_New(static_cast<Py_ssize_t>(kept.size())));
  if (!batches) return error_set();
  for (std::size_t i = 0; i < kept.size(); ++i) {
    KS_PY_ASSIGN(Ref batch, arrow_batch_into_pyarrow(*kept[i]));
    PyList_SET_ITEM(batches.get(), static_cast<Py_ssize_t>(i), batch.release());
  }
  KS_PY_ASSIGN(Ref table_type, pyarrow_attribute("Table"));
  return checked(PyObject_CallMethod(table_type.get(), "from_batches", "O", batches.get()));
}

}  // namespace

// ---- User-function hosts --------------------------------------------------
// A vectorized function is called once per batch with whole argument columns
// as pyarrow arrays; any other row by row through the row host. Evaluation
// runs on whatever thread pulls a reader, so the interpreter lock is taken
// here.

using serie::Serie;

namespace {

// The field a batch of answers is laid out under: the declared return, null
// allowed, since a row whose argument is null where its parameter is not
// nullable is answered null without a call.
Field answers_field(const ex::UserFunction& f) {
  Field out = f.returns;
  out.set_nullable(true);
  return out;
}

// The callable's answer for whole columns, or the Python exception pending.
PyResult<Ref> call_columns(const ex::UserFunction& f, std::span<const Serie> arguments) {
  auto callable = std::static_pointer_cast<const Ref>(f.callable);
  Ref args = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(arguments.size())));
  if (!args) return error_set();
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    KS_PY_ASSIGN(Ref column, column_into_pyarrow(arguments[i]));
    PyTuple_SET_ITEM(args.get(), static_cast<Py_ssize_t>(i), column.release());
  }
  return checked(PyObject_Call(callable->get(), args.get(), nullptr));
}

Result<Serie> call_vectorized(const ex::UserFunction& f, std::span<const Serie> arguments, uint64_t) {
  gil::Acquired lock;
  PyResult<Ref> answer = call_columns(f, arguments);
  if (!answer) return user_function_call_failed(f);
  PyResult<std::shared_ptr<arrow::Array>> array = import_checked_array(answer->borrow());
  if (!array) return user_function_call_failed(f);
  // The evaluator checks the row count and casts an answer of another type
  // to the declared return, so an array that does not lay out as the return
  // is taken under its own type.
  Result<Serie> declared = serie::serie_from_foreign_arrow(answers_field(f), *array);
  if (declared) return declared;
  Result<Field> own = field::field_from_arrow_field(arrow::field(std::string(std::string_view(f.returns.name())), (*array)->type()));
  if (!own) return declared;
  Result<Serie> as_own = serie::serie_from_foreign_arrow(std::move(*own), std::move(*array));
  if (!as_own) return declared;
  return as_own;
}

Result<Serie> call_by_rows(const ex::UserFunction& f, std::span<const Serie> arguments, uint64_t rows) {
  std::vector<Scalar> answers;
  answers.reserve(rows);
  std::vector<Scalar> values(arguments.size());
  for (uint64_t r = 0; r < rows; ++r) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
      KS_ASSIGN_OR_RETURN(values[i], serie::serie_get(arguments[i], r));
    }
    KS_ASSIGN_OR_RETURN(Scalar v, call_user_function_row(f, values));
    answers.push_back(std::move(v));
  }
  return arrow_bridge::held_serie_from_scalars(answers_field(f), answers);
}

Result<Serie> call_user_function_batch(const ex::UserFunction& f, std::span<const Serie> arguments, uint64_t rows) {
  return f.vectorized ? call_vectorized(f, arguments, rows) : call_by_rows(f, arguments, rows);
}

}  // namespace

void install_user_function_callers() noexcept {
  ex::set_user_function_row_caller(&call_user_function_row);
  ex::set_user_function_batch_caller(&call_user_function_batch);
}

}  // namespace kestrum::py
