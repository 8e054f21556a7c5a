// The Python class Bound: a term resolved against one struct root, evaluated
// for one row, over Arrow batches and over readers.
#include <arrow/array.h>
#include <arrow/record_batch.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestrum/error/try.h"
#include "kestrum/expression/errors.h"
#include "kestrum/expression/eval_batch.h"
#include "kestrum/expression/eval_row.h"
#include "kestrum/expression/text.h"
#include "kestrum/expression/typing.h"
#include "kestrum/metadata/metadata.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/string/fold.h"
#include "kestrum/value/canonical/walk.h"
#include "kspy/datatype/arrow_bridge.h"
#include "kspy/expression/expression_eval.h"
#include "kspy/expression/expression_objects.h"
#include "kspy/expression/plan_objects.h"
#include "kspy/expression/user_function_calls.h"
#include "kspy/field/args.h"
#include "kspy/field/field_object.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/slots.h"
#include "kspy/glue/text.h"
#include "kspy/scalar/from_python.h"
#include "kspy/scalar/into_python.h"
#include "kspy/serie/record_sources.h"
#include "kspy/serie/serie_arrow.h"
#include "kspy/storage/record_members.h"

namespace kestrum::py {

namespace ex = expression;

namespace {

// A Python float is a 64-bit float; a narrower float column holds it at its
// own width, as the batch tier reads that column.
PyResult<Scalar> column_value(const Field& column, Scalar value) {
  // Records are settled before the float test, and that test sees only the column's own scalar: a
  // float inside a struct or a series is not narrowed here. For a Float32 column, 0.1 goes on to
  // canonicalize_for_datatype and comes back as the nearest 32-bit value, about 0.10000000149. The
  // same 0.1 for a Float64 column leaves at the tag test unchanged.
  value = records_under_structs(column.dtype(), std::move(value), 0);
  if (value.kind() != scalar::ScalarKind::Float64) return value;
  const datatype::DataTypeKindTag tag = ex::plain_type(column.dtype()).tag();
  if (tag != datatype::DataTypeKindTag::Float32 && tag != datatype::DataTypeKindTag::Float16) return value;
  // The value is moved into the walk, so a failure leaves no original to fall back on and must be
  // raised as an evaluation error.
  Result<Scalar> narrowed = value::canonicalize_for_datatype(column.dtype(), std::move(value));
  if (!narrowed) return raise_evaluation_error(std::move(narrowed.error()));
  return std::move(*narrowed);
}

}  // namespace

// A Python mapping converts to a map value; under a struct type it is the
// record it spells, so a row read off pyarrow keeps its nested records. Keys
// match children byte for byte, as the canonical walk matches them; anything
// else is left as it came.
Scalar records_under_structs(const DataType& type, Scalar value, unsigned depth) {
  // The depth test bounds the recursion on nested input: past the limit a value is handed back
  // unconverted, not refused. A null stays null, so a missing struct never turns into a record
  // with no entries.
  if (depth > kValueDepthLimit || value.is_null()) return value;
  const DataType& plain = ex::plain_type(type);
  if (plain.tag() == datatype::DataTypeKindTag::Struct) {
    const bool is_map = scalar::is_mapping_kind(value.kind());
    // A value that is already a record still goes through the rebuild, because a mapping may sit
    // further down under one of its children.
    if (!is_map && value.kind() != scalar::ScalarKind::Struct) return value;
    std::span<const Field> children = plain.struct_fields();
    // The keys are views into names owned by `type`, which outlives this call. emplace keeps an
    // entry that is already there, so of two children with the same name the first one decides the
    // type.
    std::unordered_map<std::string_view, const Field*> by_name;
    by_name.reserve(children.size());
    for (const Field& child : children) by_name.emplace(child.name().view(), &child);
    std::vector<scalar::OwnedNamedValue> entries;
    // A name the struct does not have keeps its item as it came and is not dropped, and a child
    // the value lacks is not filled in. Under struct<a: struct<x>>, {"a": {"x": 1}, "z": 2} gives
    // a record whose `a` is itself a record and whose `z` is still 2.
    auto add = [&](std::string_view name, const Scalar& item) {
      auto child = by_name.find(name);
      entries.emplace_back(Text::copy_unchecked(name), child == by_name.end()
                                                           ? item
                                                           : records_under_structs(child->second->dtype(), item, depth + 1));
    };
    if (is_map) {
      entries.reserve(value.mapping_pairs().size());
      for (const auto& [key, item] : value.mapping_pairs()) {
        std::optional<std::string_view> name = scalar::scalar_text(key);
        // One key without text means the mapping spells no record, so the whole value is returned
        // untouched and the entries gathered so far are dropped.
        if (!name) return value;
        add(*name, item);
      }
    } else {
      entries.reserve(value.record_entries().size());
      for (const auto& [name, item] : value.record_entries()) add(name.view(), item);
    }
    // The entries are copies and `value` has only been read, so it is still whole and can be the
    // answer when no record can be made of them. The error itself is not reported.
    Result<Scalar> record = scalar::record_scalar_from_fields(std::move(entries));
    return record ? std::move(*record) : value;
  }
  // Outside a struct only series are descended into, and only when the type names an item field. A
  // mapping under any other type stays a mapping.
  const Field* item = plain.item_field();
  if (item == nullptr || !scalar::is_serie_kind(value.kind())) return value;
  std::vector<Scalar> items;
  items.reserve(value.serie_items().size());
  // Each element is converted on its own and pushed in order, so the new series has the same
  // length and positions, nulls included.
  for (const Scalar& element : value.serie_items()) items.push_back(records_under_structs(item->dtype(), element, depth + 1));
  return scalar::serie_scalar_from_values(std::move(items));
}

PyResult<Scalar> row_from_python(const Field& schema, Borrowed row) {
  // Both branches below answer one series whose positions are column positions. The names of a
  // dict are gone after this, so the order of `columns` must be kept.
  const auto& columns = schema.dtype().struct_fields();
  std::vector<Scalar> values;
  // The dict is walked by schema column, not by its own keys, which gives schema order whatever
  // order the dict has. With columns a and b, {"c": 9, "b": 2} becomes [null, 2].
  if (PyDict_Check(row.get())) {
    values.reserve(columns.size());
    for (const Field& column : columns) {
      const std::string_view name = column.name();
      Ref key = Ref::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
      if (!key) return error_set();
      // The lookup returns a borrowed reference, and null both for an absent key and for a failed
      // comparison. Only the pending error tells them apart, so it must be tested before null is
      // stored for the column.
      PyObject* item = PyDict_GetItemWithError(row.get(), key.get());
      if (item == nullptr) {
        if (PyErr_Occurred()) return error_set();
        values.push_back(Scalar::null());
        continue;
      }
      KS_PY_ASSIGN(Scalar v, scalar_from_python(Borrowed(item)));
      KS_PY_ASSIGN(Scalar fitted, column_value(column, std::move(v)));
      values.push_back(std::move(fitted));
    }
    return scalar::serie_scalar_from_values(std::move(values));
  }
  // Without this test PySequence_Fast would take any iterable, such as a text split into
  // characters or a set in no fixed order.
  if (!PyList_Check(row.get()) && !PyTuple_Check(row.get())) {
    return raise_message(PyExc_ValueError,
                         "expected a sequence of column values in schema order, or a mapping of column to value");
  }
  // Item by item: a named tuple is its values in order here, not the record
  // the value road makes of it. A row of another width is refused by the
  // evaluator, with its count.
  Ref items = Ref::steal(PySequence_Fast(row.get(), "expected a sequence of column values"));
  if (!items) return error_set();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  // The width is compared once, before any column is looked up. With 3 values for 2 columns,
  // columns[2] would be out of range, so a row that does not fit is converted without its column
  // types and still returned with all 3 values.
  const bool fits = static_cast<std::size_t>(n) == columns.size();
  values.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    KS_PY_ASSIGN(Scalar v, scalar_from_python(Borrowed(PySequence_Fast_GET_ITEM(items.get(), i))));
    if (fits) {
      KS_PY_ASSIGN(v, column_value(columns[static_cast<std::size_t>(i)], std::move(v)));
    }
    values.push_back(std::move(v));
  }
  return scalar::serie_scalar_from_values(std::move(values));
}

namespace {

// The reference points into the Python object, so it is good only while `self` is held, as it is
// for the length of a member call.
const ex::Bound& bound_of(Borrowed self) { return as_object<BoundObject>(self)->value; }

// A mapping or a sequence is a row of column values. A single value (a
// number, a text) is refused by the evaluator, which names its kind; any
// other collection (a set has no order) is refused here.
PyResult<Scalar> row_value(const ex::Bound& bound, Borrowed row) {
  // Dicts, lists and tuples skip the trial conversion and go straight to row_from_python, so they
  // are converted only once.
  if (!PyDict_Check(row.get()) && !PyList_Check(row.get()) && !PyTuple_Check(row.get())) {
    PyResult<Scalar> single = scalar_from_python(row);
    if (single && !scalar::is_serie_kind(single->kind())) return std::move(*single);
    // The failed trial left a Python error pending. It is cleared so that row_from_python can
    // raise its own ValueError about the expected shape.
    if (!single) PyErr_Clear();
  }
  return row_from_python(bound.schema, row);
}

PyResult<Scalar> eval_row(const ex::Bound& bound, Borrowed row) {
  // eval and matches both come through here, so they accept the same rows and fail with the same
  // errors.
  KS_PY_ASSIGN(Scalar value, row_value(bound, row));
  Result<Scalar> answer = ex::eval_bound_row(bound, value);
  if (!answer) return raise_evaluation_error(std::move(answer.error()));
  return std::move(*answer);
}

PyResult<Ref> bound_eval(Call& c) {
  KS_PY_ASSIGN(Scalar v, eval_row(bound_of(c.self()), c.arg(0)));
  return scalar_into_python(v);
}

PyResult<Ref> bound_matches(Call& c) {
  const ex::Bound& bound = bound_of(c.self());
  // Only the boolean true is a yes: false, null and an answer of any other
  // type are a no.
  KS_PY_ASSIGN(Scalar v, eval_row(bound, c.arg(0)));
  // The kind is tested first because as_bool is meaningful only for a boolean. A term answering 1
  // gives False here, not True by truthiness.
  return bool_object(v.kind() == scalar::ScalarKind::Boolean && v.as_bool());
}

// A batch for evaluation: the columns the term reads are checked in full,
// the others only for their shape, since nothing reads them.
PyResult<std::shared_ptr<arrow::RecordBatch>> batch_to_evaluate(const ex::Bound& bound, Borrowed value) {
  KS_PY_ASSIGN(bool is_batch, is_pyarrow_instance(value, "RecordBatch"));
  // An object that is not a pyarrow RecordBatch takes the general conversion, which is given no
  // list of columns to single out.
  if (!is_batch) return record_batch_from_python(value);
  const auto& columns = bound.schema.dtype().struct_fields();
  // The names are views into the schema held by `bound`, and the lambda below uses them only
  // during the import call. An index past the schema's fields is skipped, since it has no name to
  // look up.
  std::vector<std::string_view> read;
  for (uint64_t i : ex::column_indices(bound.root)) {
    if (i < columns.size()) read.push_back(columns[i].name().view());
  }
  return import_batch_reading(value, [&](std::string_view name) {
    for (std::string_view r : read) {
      // Names are compared without ASCII case, so more than one column may match: if the term
      // reads `id`, then `Id` and `ID` in the batch both count as read.
      if (string::equal_ignoring_ascii_case(name, r)) return true;
    }
    return false;
  });
}

PyResult<Ref> bound_evaluate_arrow_batch(Call& c) {
  // ColumnCheck::Done tells the evaluator not to check again, so it rests on this import. A change
  // that makes batch_to_evaluate check fewer columns must also change that argument here and in
  // the mask member.
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatch> batch, batch_to_evaluate(bound_of(c.self()), c.arg(0)));
  // The columns read were checked in full as the batch came in.
  ArrowResult<std::shared_ptr<arrow::Array>> values =
      ex::evaluate_bound_batch_sliced(bound_of(c.self()), *batch, ex::ColumnCheck::Done);
  if (!values) return raise_arrow_evaluation_error(std::move(values.error()));
  return arrow_array_into_pyarrow(*values);
}

PyResult<Ref> bound_filter_mask_arrow_batch(Call& c) {
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatch> batch, batch_to_evaluate(bound_of(c.self()), c.arg(0)));
  // A failure here is an Arrow error, not the record error of the row road, so it has its own
  // raise function, which also restores an interrupt kept from a user function.
  ArrowResult<std::shared_ptr<arrow::BooleanArray>> mask =
      ex::filter_mask(bound_of(c.self()), *batch, ex::ColumnCheck::Done);
  if (!mask) return raise_arrow_evaluation_error(std::move(mask.error()));
  return arrow_array_into_pyarrow(*mask);
}

PyResult<Ref> bound_filter_arrow_batch(Call& c) {
  // The whole batch is converted, not just the columns the term reads, because the rows that are
  // kept carry every column into the result.
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatch> batch, record_batch_from_python(c.arg(0)));
  ArrowResult<std::shared_ptr<arrow::RecordBatch>> kept = ex::filter_batch(bound_of(c.self()), batch);
  if (!kept) return raise_arrow_evaluation_error(std::move(kept.error()));
  if ((*kept)->num_rows() == batch->num_rows()) return Ref::incref(c.arg(0).get());
  return arrow_batch_into_pyarrow(**kept);
}

PyResult<Ref> bound_filter_arrow_reader(Call& c) {
  const ex::Bound& bound = bound_of(c.self());
  // A predicate that keeps every row hands the caller's own reader back.
  if (ex::is_always_true(bound.term)) {
    // This comes before reader_from_python, so a pyarrow reader is returned without being wrapped
    // or read.
    KS_PY_ASSIGN(bool is_reader, is_pyarrow_instance(c.arg(0), "RecordBatchReader"));
    if (is_reader) return Ref::incref(c.arg(0).get());
  }
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatchReader> source, reader_from_python(c.arg(0)));
  // An always-true predicate reaches this point only when the argument was not a
  // RecordBatchReader. It is still turned into a reader, but no filter is put around it.
  if (ex::is_always_true(bound.term)) return storage::reader_into_pyarrow(std::move(source));
  // Filtering is lazy, so there is no evaluation result to test here. Batches are evaluated as the
  // returned reader is consumed.
  return storage::reader_into_pyarrow(ex::filter_reader(bound, std::move(source)));
}

PyResult<Ref> bound_explain(Borrowed self) {
  const ex::Bound& bound = bound_of(self);
  return py_text(ex::explain_bound_text(bound.root, bound.schema));
}

PyResult<Ref> bound_term(Borrowed self) { return new_term_object(bound_of(self).term); }
PyResult<Ref> bound_field(Borrowed self) { return new_field_object(bound_of(self).field()); }
PyResult<Ref> bound_schema(Borrowed self) { return new_field_object(bound_of(self).schema); }
PyResult<Ref> bound_is_predicate(Borrowed self) { return bool_object(bound_of(self).is_predicate()); }
PyResult<Ref> bound_reads_rows(Borrowed self) { return bool_object(ex::reads_rows(bound_of(self).root)); }

PyResult<Ref> bound_column_indices(Borrowed self) {
  const std::vector<uint64_t> indices = ex::column_indices(bound_of(self).root);
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(indices.size())));
  if (!list) return error_set();
  for (std::size_t i = 0; i < indices.size(); ++i) {
    PyObject* item = PyLong_FromUnsignedLongLong(indices[i]);
    // Returning early drops `list` with some slots still null, which list deallocation allows.
    if (item == nullptr) return error_set();
    // PyList_SET_ITEM takes over the reference to `item`, so it must not be released here as well.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

PyResult<Ref> bound_columns(Borrowed self) {
  const ex::Bound& bound = bound_of(self);
  const auto& fields = bound.schema.dtype().struct_fields();
  std::vector<Text> names;
  for (uint64_t i : ex::column_indices(bound.root)) {
    // An index with no field in the schema is left out, so this list can be shorter than
    // column_indices.
    if (i < fields.size()) names.push_back(fields[i].name());
  }
  return text_list(names);
}

// The top-level `and` operands split by whether every column they read is a
// partition column of the schema (an operand that reads none belongs there
// too), each part conjoined as Filter.all does.
PyResult<Ref> bound_partition_split(Borrowed self) {
  const ex::Bound& bound = bound_of(self);
  // A root that is not an `and` is viewed as a single operand, so an `or` over a partition column
  // and another column is never taken apart. The span copies nothing and points into `self`.
  const std::span<const ex::BoundTerm> operands = bound.root.kind == ex::BoundKind::And
                                                      ? std::span<const ex::BoundTerm>(bound.root.operands)
                                                      : std::span<const ex::BoundTerm>(&bound.root, 1);
  const auto& columns = bound.schema.dtype().struct_fields();
  std::vector<ex::Term> partition;
  std::vector<ex::Term> rest;
  for (const ex::BoundTerm& operand : operands) {
    // An operand starts as a partition operand and loses that at the first column that fails the
    // test, so one that reads no column keeps it.
    bool on_partition = true;
    for (uint64_t i : ex::column_indices(operand)) {
      // The flag must be exactly the text "true". A missing flag, another spelling such as "True",
      // or an index outside the schema sends the operand to the rest. With only `region` flagged,
      // `region = 'eu' and amount > 5` splits into the `region` part and the `amount` part.
      const std::optional<Text> flag =
          i < columns.size() ? metadata::metadata_get(columns[i].metadata_map(), "FIELD:partition") : std::nullopt;
      if (!flag || flag->view() != "true") {
        on_partition = false;
        break;
      }
    }
    (on_partition ? partition : rest).push_back(ex::unbind_term(operand));
  }
  // Each operand went into exactly one of the two vectors, in its original order, so the two
  // filters together hold the whole predicate. Either vector may be empty and is still passed to
  // all_of.
  KS_PY_ASSIGN(Ref first, new_filter_object(ex::all_of(std::move(partition))));
  KS_PY_ASSIGN(Ref second, new_filter_object(ex::all_of(std::move(rest))));
  // PyTuple_Pack takes references of its own, so `first` and `second` can release theirs on
  // return.
  return checked(PyTuple_Pack(2, first.get(), second.get()));
}

PyResult<Ref> bound_str(Borrowed self) {
  // The term is checked before any text is made, so str() raises for a term that cannot be written
  // out. bound_repr keeps the same order.
  KS_PY_TRY(check_writable(bound_of(self).term));
  return py_text(ex::term_text(bound_of(self).term));
}

PyResult<Ref> bound_repr(Borrowed self) {
  KS_PY_TRY(check_writable(bound_of(self).term));
  return expression_repr("Bound", ex::term_text(bound_of(self).term));
}

using M = Members<"Bound">;

// The statistics members are defined beside the Bounds class, because they need both objects. The
// hash slot makes hash() raise TypeError, so a Bound cannot be a dict key or a set member. There
// is no constructor row: these objects come from new_bound_object.
const MemberRow kBoundMembers[] = {
    M::method<"eval($self, row)", &bound_eval>("Evaluate this term for one row."),
    M::method<"matches($self, row)", &bound_matches>("The predicate's answer for one row, unknown read as no."),
    M::method<"evaluate_arrow_batch($self, batch)", &bound_evaluate_arrow_batch>(
        "Run the vectorized tier over one batch, answering one value per row."),
    M::method<"filter_mask_arrow_batch($self, batch)", &bound_filter_mask_arrow_batch>(
        "The selection this predicate makes over one batch, as a mask."),
    M::method<"filter_arrow_batch($self, batch)", &bound_filter_arrow_batch>(
        "Keep the rows of one batch this predicate answers true for. A mask that keeps every row hands the caller's "
        "own batch back."),
    M::method<"filter_arrow_reader($self, reader)", &bound_filter_arrow_reader>(
        "Filter every batch a reader yields, lazily."),
    M::method<"partition_split($self)", &bound_partition_split>(
        "Split this predicate into the part a partition layout answers and the rest."),
    M::method<"explain($self)", &bound_explain>("The bound tree, one node per line with its data type and cost."),
    M::method<"statistics_certainty($self, bounds)", &bound_statistics_certainty>(
        "What a container's statistics settle, three-valued."),
    M::method<"statistics_prune($self, bounds)", &bound_statistics_prune>(
        "False is a proof: the container can be skipped without reading it. "
        "True only means the statistics do not rule it out."),
    getter("term", &bound_term, "The term as it stands after substitution, folding, and ordering."),
    getter("field", &bound_field, "The output field this term produces."),
    getter("schema", &bound_schema, "The struct root this term was bound against."),
    getter("is_predicate", &bound_is_predicate, "Return whether this term answers a boolean."),
    getter("columns", &bound_columns, "The schema column names this term reads, in index order."),
    getter("column_indices", &bound_column_indices, "The schema column indices this term reads, ascending."),
    getter("reads_rows", &bound_reads_rows, "Return whether answering this term requires reading rows."),
    slot(Py_tp_repr, &unary_shim<&bound_repr>),
    slot(Py_tp_str, &unary_shim<&bound_str>),
    slot(Py_tp_hash, &PyObject_HashNotImplemented),
};

// The size and the dealloc shim must both name BoundObject, the layout that new_bound_object
// allocates.
const ClassSpec kBoundSpec{"Bound",
                           "A term resolved against one struct root, ready to evaluate.",
                           nullptr,
                           false,
                           sizeof(BoundObject),
                           &dealloc_shim<BoundObject>,
                           kBoundMembers};

}  // namespace

TypeCell bound_cell{kBoundSpec};

PyResult<Ref> new_bound_object(ex::Bound bound) {
  return new_object<BoundObject>(bound_cell.get_or_panic(), std::move(bound));
}

}  // namespace kestrum::py
