// Test hooks over casts: pyarrow arrays and record batches go through
// compiled cast plans and come back as pyarrow objects.
#include <arrow/array.h>
#include <arrow/c/abi.h>
#include <arrow/c/bridge.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/util/bit_util.h>

#include <vector>

#include "kestrum/arrow/columns.h"
#include "kestrum/arrow/schema.h"
#include "kestrum/cast/apply.h"
#include "kestrum/cast/batch.h"
#include "kestrum/cast/plan.h"
#include "kestrum/datatype/grammar.h"
#include "kestrum/serie/proven.h"
#include "kestrum/serie/serie.h"
#include "kspy/datatype/arrow_bridge.h"
#include "kspy/glue/class_table.h"
#include "kspy/glue/errors.h"
#include "kspy/module.h"

namespace kestrum::py {
namespace {

// One array taken over from Python together with its field. The array is imported against the
// field's type, so the two agree. The field also keeps name, nullability and metadata, which the
// array alone lacks: cast_array needs the first two for its plan and batch_of needs the metadata.
struct Imported {
  std::shared_ptr<arrow::Field> field;
  std::shared_ptr<arrow::Array> array;
};

// Turns a failed Arrow status into a Python ValueError carrying the status text. It returns the
// unexpected half alone, so it can be returned from a function with any PyResult value type.
// Failures of the cast library go through render_arrow_record_error instead.
std::unexpected<ErrorSet> arrow_failure(const arrow::Status& status) {
  return raise_message(PyExc_ValueError, status.ToString());
}

// The field and array an object exports through `__arrow_c_array__`.
PyResult<Imported> import_exported_array(Borrowed o) {
  // The pair owns both capsules and so the C structs inside them; it has to stay alive until both
  // imports below are done.
  KS_PY_ASSIGN(Ref pair, checked(PyObject_CallMethod(o.get(), "__arrow_c_array__", nullptr)));
  if (!PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) {
    return raise_message(PyExc_TypeError, "__arrow_c_array__ must answer a pair of capsules");
  }
  // The capsule name is part of the check: PyCapsule_GetPointer answers null with a Python
  // exception already set when the name differs or the object is no capsule, so error_set only has
  // to pass that exception on.
  auto* schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(PyTuple_GET_ITEM(pair.get(), 0), "arrow_schema"));
  if (schema == nullptr) return error_set();
  auto* array = static_cast<ArrowArray*>(PyCapsule_GetPointer(PyTuple_GET_ITEM(pair.get(), 1), "arrow_array"));
  if (array == nullptr) return error_set();
  // Importing moves the contents out of the C struct and marks it released, so the capsule's
  // destructor does not free them a second time. The field comes first because an ArrowArray does
  // not describe its own type; ImportArray needs the type from here.
  auto field = arrow::ImportField(schema);
  if (!field.ok()) return arrow_failure(field.status());
  auto imported = arrow::ImportArray(array, (*field)->type());
  if (!imported.ok()) return arrow_failure(imported.status());
  return Imported{std::move(*field), std::move(*imported)};
}

// Argument i as a bool, or the fallback when it was not given. A given value that fails to convert
// is an error and does not fall back.
PyResult<bool> flag(Call& c, std::size_t i, bool fallback) {
  KS_PY_ASSIGN(std::optional<bool> given, c.if_given<bool>(i));
  return given.value_or(fallback);
}

// The text counterpart of flag. The fallback is answered as the same view, not a copy, so it must
// outlive the use of the result; the callers here pass literals.
PyResult<std::string_view> word(Call& c, std::size_t i, std::string_view fallback) {
  KS_PY_ASSIGN(std::optional<std::string_view> given, c.if_given<std::string_view>(i));
  return given.value_or(fallback);
}

// The cast options from the arguments safe, nullability and representation
// (at `safe_at` and the two after it).
PyResult<cast::CastOptions> options_of(Call& c, std::size_t safe_at, bool with_safe = true) {
  cast::CastOptions options;
  // A running index, so that a hook without a safe argument closes the gap. With safe_at 3,
  // cast_array reads safe, nullability and representation at 3, 4 and 5, while plan_facts, passing
  // with_safe as false, reads the last two at 3 and 4 and leaves options.safe at its default.
  std::size_t at = safe_at;
  if (with_safe) {
    KS_PY_ASSIGN(options.safe, flag(c, at++, true));
  }
  KS_PY_ASSIGN(std::string_view nullability, word(c, at, "default"));
  KS_PY_ASSIGN(std::string_view representation, word(c, at + 1, "value"));
  // Both texts have been fetched by now, so an argument of the wrong type is reported ahead of an
  // unknown nullability or representation word.
  auto n = cast::parse_nullability(nullability);
  if (!n) return render_error(std::move(n.error()));
  auto r = cast::parse_representation(representation);
  if (!r) return render_error(std::move(r.error()));
  options.nullability = *n;
  options.representation = *r;
  return options;
}

// Builds the target field from the grammar text at type_at and the flag at nullable_at, nullable
// when the flag is left out. The field is named "value"; cast_array renames its source field to
// match.
PyResult<Field> target_of(Call& c, std::size_t type_at, std::size_t nullable_at) {
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(type_at));
  KS_PY_ASSIGN(bool nullable, flag(c, nullable_at, true));
  Result<DataType> dtype = datatype::parse_datatype(text);
  if (!dtype) return render_error(std::move(dtype.error()));
  return field::new_field("value", std::move(*dtype), nullable);
}

// Turns a Python sequence into a bitmap with one bit per item. None gives a default Exposure,
// which is not the same as an empty sequence: that gives a mask of length 0.
PyResult<cast::Exposure> mask_of(Borrowed o) {
  if (o.get() == Py_None) return cast::Exposure();
  KS_PY_ASSIGN(Ref items, checked(PySequence_Fast(o.get(), "mask must be a sequence of booleans")));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  // The bitmap starts out zeroed, so the loop only has to set bits for true items. For [True,
  // False, True] it sets bits 0 and 2, and the first byte becomes 5.
  auto bits = arrow::AllocateEmptyBitmap(static_cast<int64_t>(n));
  if (!bits.ok()) return render_arrow_record_error(ArrowRecordError::arrow(bits.status()));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Items are judged by Python truth, so 0 and None count as false. A negative answer means that
    // the truth test itself raised, and that exception is passed on.
    int truth = PyObject_IsTrue(PySequence_Fast_GET_ITEM(items.get(), i));
    if (truth < 0) return error_set();
    if (truth == 1) arrow::bit_util::SetBit((*bits)->mutable_data(), static_cast<int64_t>(i));
  }
  // The item count travels with the buffer because the bytes cannot tell it: three items and eight
  // items both fit in one byte.
  return cast::Exposure(cast::ExposureMask{std::shared_ptr<arrow::Buffer>(std::move(*bits)), 0, static_cast<int64_t>(n)});
}

// cast_array(array, target, nullable=True, safe=True, nullability="default",
// representation="value", mask=None): the array cast to the data type the
// grammar text names, under a field "value".
PyResult<Ref> cast_array(Call& c) {
  KS_PY_ASSIGN(Imported source, import_exported_array(c.arg(0)));
  KS_PY_ASSIGN(Field target, target_of(c, 1, 2));
  KS_PY_ASSIGN(cast::CastOptions options, options_of(c, 3));
  // An omitted mask and an explicit None take the same path through mask_of.
  KS_PY_ASSIGN(cast::Exposure mask, mask_of(c.given(6) ? c.arg(6) : Borrowed(Py_None)));
  // The target field is always called "value", so the source takes that name too and the plan is
  // compiled between fields of equal name. Type, nullability and metadata stay as imported.
  auto named = source.field->WithName("value");
  auto plan = cast::compile_cast_plan(named, target, options);
  if (!plan) return render_arrow_record_error(std::move(plan.error()));
  budget::SizeBudget budget;
  auto result = cast::apply_array_cast((*plan)->root(), source.array, mask, budget);
  if (!result) return render_arrow_record_error(std::move(result.error()));
  return arrow_array_into_pyarrow(*result);
}

// plan_facts(source, target, nullable=True, nullability="default",
// representation="value"): (root kernel name, identity, table) of the plan
// from a pyarrow field to the grammar text's data type.
PyResult<Ref> plan_facts(Call& c) {
  // The pyarrow field crosses as the one column of a schema.
  KS_PY_ASSIGN(Ref pyarrow, checked(PyImport_ImportModule("pyarrow")));
  // In the format the parentheses build the argument tuple and the brackets a list, so this calls
  // pyarrow.schema([source]). The result has exactly one column, which is why field(0) below
  // exists.
  KS_PY_ASSIGN(Ref columns, checked(PyObject_CallMethod(pyarrow.get(), "schema", "([O])", c.arg(0).get())));
  KS_PY_ASSIGN(std::shared_ptr<arrow::Schema> schema, import_arrow_schema(Borrowed(columns.get())));
  std::shared_ptr<arrow::Field> source = schema->field(0);
  KS_PY_ASSIGN(Field target, target_of(c, 1, 2));
  KS_PY_ASSIGN(cast::CastOptions options, options_of(c, 3, false));
  auto plan = cast::compile_cast_plan(source, target, options);
  if (!plan) return render_arrow_record_error(std::move(plan.error()));
  std::string_view kind = cast::plan_node_kind_name((*plan)->root().kind);
  // The kind name is a string_view and need not end in a null byte, so it is passed with its
  // length through "s#". "O" takes its own references to True and False. The last item tells
  // whether the plan carries a target schema.
  return checked(Py_BuildValue("(s#OO)", kind.data(), static_cast<Py_ssize_t>(kind.size()),
                               (*plan)->is_identity() ? Py_True : Py_False,
                               (*plan)->target_schema() ? Py_True : Py_False));
}

// Imports a record batch through its struct array form. FromStructArray turns the struct's
// children into columns but knows nothing of the field's metadata, so the schema is rebuilt from
// the struct type and that metadata and then put on the batch.
PyResult<std::shared_ptr<arrow::RecordBatch>> batch_of(Borrowed o) {
  KS_PY_ASSIGN(Imported imported, import_exported_array(o));
  auto batch = arrow::RecordBatch::FromStructArray(imported.array);
  if (!batch.ok()) return arrow_failure(batch.status());
  // The cast relies on the step before it: FromStructArray fails for an array that is not a
  // struct, so the type is a StructType here.
  const auto& type = static_cast<const arrow::StructType&>(*imported.field->type());
  auto schema = arrow::schema(type.fields(), imported.field->metadata());
  auto renamed = (*batch)->ReplaceSchema(schema);
  if (!renamed.ok()) return arrow_failure(renamed.status());
  return std::move(*renamed);
}

// Compiles the plan for cast_batch and cast_batches, which share the argument layout from index 1
// on. The source schema comes from argument 1, not from the batches; a batch is not compared with
// it in these hooks before the plan is applied.
PyResult<std::shared_ptr<cast::ArrowCastPlan>> batch_plan(Call& c) {
  KS_PY_ASSIGN(std::shared_ptr<arrow::Schema> schema, import_arrow_schema(c.arg(1)));
  KS_PY_ASSIGN(std::shared_ptr<arrow::Schema> target_schema, import_arrow_schema(c.arg(2)));
  KS_PY_ASSIGN(cast::CastOptions options, options_of(c, 3));
  // The plan compiler takes one root field as target, so the whole target schema is folded into a
  // field named "row".
  ArrowResult<Field> root = arrow_bridge::field_from_arrow_schema("row", *target_schema);
  if (!root) return render_arrow_record_error(std::move(root.error()));
  auto plan = cast::compile_batch_cast_plan(schema, *root, options);
  if (!plan) return render_arrow_record_error(std::move(plan.error()));
  return std::move(*plan);
}

// Hands the rows over as one struct array. Schema metadata has no place in that array, so
// cast_batch returns the schema separately.
PyResult<Ref> batch_into_pyarrow(const std::shared_ptr<arrow::RecordBatch>& batch) {
  auto rows = batch->ToStructArray();
  if (!rows.ok()) return arrow_failure(rows.status());
  return arrow_array_into_pyarrow(*rows);
}

// cast_batch(batch, source_schema, target_schema, safe=True,
// nullability="default", representation="value"): (rows of the cast batch as
// a struct array, whether the very input batch came back, target schema).
PyResult<Ref> cast_batch(Call& c) {
  KS_PY_ASSIGN(std::shared_ptr<cast::ArrowCastPlan> plan, batch_plan(c));
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatch> batch, batch_of(c.arg(0)));
  auto cast = cast::apply_cast_plan_to_batch(*plan, batch);
  if (!cast) return render_arrow_record_error(std::move(cast.error()));
  KS_PY_ASSIGN(Ref rows, batch_into_pyarrow(*cast));
  KS_PY_ASSIGN(Ref schema, arrow_schema_into_pyarrow(*(*cast)->schema()));
  // This compares pointers, not contents: an equal copy of the input gives False. The format takes
  // new references, so rows and schema can drop theirs on return.
  return checked(Py_BuildValue("(OOO)", rows.get(), *cast == batch ? Py_True : Py_False, schema.get()));
}

// cast_batches(batches, source_schema, target_schema, safe=True,
// nullability="default", representation="value"): one plan compiled for the
// source schema and applied to every batch; the cast rows, one struct array
// per batch.
PyResult<Ref> cast_batches(Call& c) {
  // Compiled before the sequence is looked at, so bad schemas or options fail even for an empty
  // list of batches.
  KS_PY_ASSIGN(std::shared_ptr<cast::ArrowCastPlan> plan, batch_plan(c));
  KS_PY_ASSIGN(Ref items, checked(PySequence_Fast(c.arg(0).get(), "batches must be a sequence")));
  Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  // The slots are null until the loop fills them. If a batch fails midway, the list is dropped
  // with its remaining null slots, which list deallocation allows, and no partial result is
  // returned.
  KS_PY_ASSIGN(Ref out, checked(PyList_New(n)));
  for (Py_ssize_t i = 0; i < n; ++i) {
    KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatch> batch,
                 batch_of(Borrowed(PySequence_Fast_GET_ITEM(items.get(), i))));
    auto cast = cast::apply_cast_plan_to_batch(*plan, batch);
    if (!cast) return render_arrow_record_error(std::move(cast.error()));
    KS_PY_ASSIGN(Ref rows, batch_into_pyarrow(*cast));
    // PyList_SET_ITEM steals the reference, hence release; keeping ownership in rows would drop it
    // twice.
    PyList_SET_ITEM(out.get(), i, rows.release());
  }
  return out;
}

// cast_column(array, source, target, proven=True, repeat=1): a column of the
// grammar text `source` over the pyarrow array (checked as data from
// outside), cast `repeat` times into `target`; each result becomes a column
// under the plan's tree for column input (proven=True) or with every row of
// a constrained layout read back (proven=False). The last result's array.
PyResult<Ref> cast_column(Call& c) {
  KS_PY_ASSIGN(Imported imported, import_exported_array(c.arg(0)));
  KS_PY_ASSIGN(std::string_view source_text, c.get<std::string_view>(1));
  KS_PY_ASSIGN(std::string_view target_text, c.get<std::string_view>(2));
  KS_PY_ASSIGN(bool proven, flag(c, 3, true));
  int64_t repeat = 1;
  if (c.given(4)) { KS_PY_ASSIGN(repeat, c.get<int64_t>(4)); }
  Result<DataType> source_type = datatype::parse_datatype(source_text);
  if (!source_type) return render_error(std::move(source_type.error()));
  Result<DataType> target_type = datatype::parse_datatype(target_text);
  if (!target_type) return render_error(std::move(target_type.error()));
  Field source = field::new_field("value", std::move(*source_type), true);
  Field target = field::new_field("value", std::move(*target_type), true);
  // The foreign array is checked once, outside the loop, so its cost does not grow with repeat.
  Result<Serie> column = serie::serie_from_foreign_arrow(source, imported.array);
  if (!column) return render_error(std::move(column.error()));
  auto plan = cast::compile_cast_plan_for_field(source, target, {});
  if (!plan) return render_arrow_record_error(std::move(plan.error()));
  // Chosen once for all rounds: either what the plan vouches for when its input is a column, or
  // nothing known.
  const serie::ProvenValues entry = proven ? (*plan)->proven_for_column() : serie::ProvenValues::unknown();
  std::shared_ptr<arrow::Array> input = serie::serie_as_arrow(*column);
  std::shared_ptr<arrow::Array> last;
  for (int64_t k = 0; k < repeat; ++k) {
    // Each round gets a fresh budget, so sizes charged in one round do not count against the next.
    budget::SizeBudget budget;
    // Every round starts from the same input, not from the previous result: repeat=3 runs source
    // to target three times and does not chain casts.
    auto cast = cast::apply_array_cast((*plan)->root(), input, std::nullopt, budget);
    if (!cast) return render_arrow_record_error(std::move(cast.error()));
    auto built = arrow_bridge::serie_from_arrow_array(target, *cast, std::nullopt, entry);
    if (!built) return render_arrow_record_error(std::move(built.error()));
    last = serie::serie_as_arrow(*built);
  }
  // With repeat at 0 or below the loop never runs, last stays null and Python gets None.
  if (last == nullptr) return Ref::none();
  return arrow_array_into_pyarrow(last);
}

using F = Members<"">;
// The place of a name in a signature is the index its hook reads: mask is the seventh name of
// cast_array and is read at 6. Defaults stand both here and as fallbacks in the hooks, so a change
// to one needs the other.
const MemberRow kHooks[] = {
    F::method<"cast_array(array, target, nullable=True, safe=True, nullability='default', representation='value', "
              "mask=None)",
              &cast_array>(),
    F::method<"plan_facts(source, target, nullable=True, nullability='default', representation='value')",
              &plan_facts>(),
    F::method<"cast_batch(batch, source_schema, target_schema, safe=True, nullability='default', "
              "representation='value')",
              &cast_batch>(),
    F::method<"cast_batches(batches, source_schema, target_schema, safe=True, nullability='default', "
              "representation='value')",
              &cast_batches>(),
    F::method<"cast_column(array, source, target, proven=True, repeat=1)", &cast_column>(),
};

}  // namespace

// Adds the hooks in table order and stops at the first failure, which it returns; rows added
// before it stay on the module.
PyStatus add_cast_hooks(PyObject* module) {
  for (const MemberRow& row : kHooks) KS_PY_TRY(add_function(module, row));
  return {};
}

}  // namespace kestrum::py
