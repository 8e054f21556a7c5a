// The Python classes Selector (one `select` clause) and BoundSelector (a
// selector resolved against one struct root).
#include <arrow/record_batch.h>

#include <string>
#include <vector>

#include "kestrum/expression/explain.h"
#include "kestrum/field/equality.h"
#include "kestrum/hash/xxh3.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/expression/plan.h"
#include "kestrum/expression/plan_json.h"
#include "kestrum/expression/statement.h"
#include "kestrum/expression/text.h"
#include "kspy/datatype/arrow_bridge.h"
#include "kspy/expression/expression_eval.h"
#include "kspy/expression/expression_objects.h"
#include "kspy/expression/plan_objects.h"
#include "kspy/expression/user_function_calls.h"
#include "kspy/field/args.h"
#include "kspy/field/field_object.h"
#include "kspy/glue/coercions.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/slots.h"
#include "kspy/glue/text.h"
#include "kspy/scalar/from_python.h"
#include "kspy/scalar/into_python.h"
#include "kspy/scalar/typed_into_python.h"
#include "kspy/serie/record_sources.h"
#include "kspy/storage/record_members.h"

namespace kestrum::py {

namespace ex = expression;

namespace {

// The reference points into the Python object itself, so it is good only while the caller holds
// that object; the members below use it within one call and hand out new objects built from it.
const ex::Selector& selector_of(Borrowed self) { return as_object<SelectorObject>(self)->value; }

// Shared ending of the two readers, parse and from_json: a core failure becomes the pending Python
// exception, and a selector is moved into a new Python object.
PyResult<Ref> selector_answer(Result<ex::Selector> s) {
  if (!s) return render_error(std::move(s.error()));
  return new_selector_object(std::move(*s));
}

// Column names: any iterable of str but one str, which would iterate as
// its characters.
PyResult<std::vector<Text>> names_from_python(Borrowed o) { return strings_from_python(o, "names"); }

// The object is made as the type being called, where the other members that answer a selector go
// through new_selector_object and its fixed class. The argument may be left out; None then stands
// in for it, so selector_from_python settles both cases.
PyResult<Ref> selector_new(PyTypeObject* type, Call& c) {
  KS_PY_ASSIGN(ex::Selector s, selector_from_python(c.given(0) ? c.arg(0) : Borrowed(Py_None)));
  return new_object<SelectorObject>(type, std::move(s));
}

PyResult<Ref> selector_parse(Call& c) {
  // A string_view does not own its characters, so the text is parsed here and now while the
  // argument is still held by the call.
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(0));
  return selector_answer(ex::parse_selector_text(text));
}

PyResult<Ref> selector_from_json(Call& c) {
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(0));
  return selector_answer(ex::selector_from_json(text));
}

PyResult<Ref> selector_into_json(Borrowed self) {
  // from_core turns a core failure into a Python error, and the macro returns it at once, so the
  // next line sees only a finished document.
  KS_PY_ASSIGN(std::string text, from_core(ex::selector_to_json(selector_of(self))));
  return py_text(text);
}

// A default-built selector stands for `select *`. The row for this member takes no self, so the
// parameter is left unnamed and unread.
PyResult<Ref> selector_all(Borrowed) { return new_selector_object(ex::Selector()); }

PyResult<Ref> selector_all_except(Call& c) {
  KS_PY_ASSIGN(std::vector<Text> names, names_from_python(c.arg(0)));
  // No schema is at hand here, so whether the excluded names exist cannot be told at this point.
  return new_selector_object(ex::Selector::all_except(std::move(names)));
}

PyResult<Ref> selector_from_columns(Call& c) {
  KS_PY_ASSIGN(std::vector<Text> names, names_from_python(c.arg(0)));
  return new_selector_object(ex::Selector::columns(std::move(names)));
}

PyResult<Ref> selector_select(Call& c) {
  KS_PY_ASSIGN(std::vector<ex::Projection> items, projections_from_python(c.arg(0)));
  return new_selector_object(ex::Selector(std::move(items)));
}

PyResult<Ref> selector_from_field_member(Call& c) {
  KS_PY_ASSIGN(Field f, field_from_python(c.arg(0)));
  return new_selector_object(ex::selector_from_field(f));
}

// Gives each projection as text, in the selector's own order. The objects behind the texts are not
// exposed, so changing the returned list leaves the selector as it was.
PyResult<Ref> selector_projections(Borrowed self) {
  std::vector<Text> texts;
  for (const ex::Projection& p : selector_of(self).projections()) {
    // A fresh string for each projection, so no text can carry over from the one before.
    std::string out;
    ex::write_projection_text(out, p);
    texts.push_back(Text::from_lossy(out));
  }
  return text_list(texts);
}

PyResult<Ref> selector_names(Borrowed self) { return text_list(selector_of(self).names()); }
PyResult<Ref> selector_excluded(Borrowed self) { return text_list(selector_of(self).exclude()); }
PyResult<Ref> selector_is_all(Borrowed self) { return bool_object(selector_of(self).is_all()); }
PyResult<Ref> selector_is_columns(Borrowed self) {
  // A bare column: one name, nothing declared, published under its own name.
  bool all = true;
  // With no projections the loop does not run and the answer stays true, so `select *` counts as
  // bare columns too.
  for (const ex::Projection& p : selector_of(self).projections()) {
    std::optional<Text> name = ex::as_column(p.term);
    // The order of the tests matters: `name` is checked before it is dereferenced at the end, and
    // a term that is no column stops the chain there. For example `a` passes, `a` under the alias
    // `a` passes because alias and name agree, and `a` under the alias `b` fails. Once one
    // projection has failed, `all` keeps the answer false whatever follows.
    all = all && name && !p.dtype() && !p.nullable() && p.metadata().entries().empty() &&
          (!p.alias() || p.alias()->view() == name->view());
  }
  return bool_object(all);
}

// Also settles the truth value in Python, since the class sets a length slot and no bool slot: a
// selector with no projections has length 0 and is false in an `if`. Callers that mean to ask
// whether a selector was given should compare with None.
PyResult<uint64_t> selector_len(Borrowed self) { return selector_of(self).projections().size(); }

PyResult<Ref> selector_with_projection(Call& c) {
  KS_PY_ASSIGN(ex::Projection p, projection_from_python(c.arg(0)));
  const ex::Selector& s = selector_of(c.self());
  // The projections are copied before the new one is added at the end, so self is not changed.
  // That matters beyond tidiness: the hash is taken from the text, and a selector that is already
  // a dict key must keep its hash.
  std::vector<ex::Projection> items(s.projections().begin(), s.projections().end());
  items.push_back(std::move(p));
  return new_selector_object(ex::Selector(std::move(items)));
}

PyResult<Ref> selector_without_columns(Call& c) {
  KS_PY_ASSIGN(std::vector<Text> names, names_from_python(c.arg(0)));
  return new_selector_object(selector_of(c.self()).without_columns(names));
}

PyResult<Ref> selector_bind(Call& c) {
  KS_PY_ASSIGN(BindArguments args, bind_arguments_from_python(c.arg(0), c.arg(1)));
  // A reference into `args`, which therefore has to live until binding is done.
  const Field& schema = args.schema;
  // Stays empty unless the call carried parameter values, so bind_selector is told of their
  // absence and is not handed an empty set in their place.
  std::optional<ex::ParameterValues> parameters;
  if (args.values) parameters = ex::ParameterValues(*args.values);
  Result<ex::BoundSelector> bound = ex::bind_selector(selector_of(c.self()), schema, parameters);
  // Binding failures go through render_error, while failures met when a bound selector runs go
  // through raise_evaluation_error; keep the two apart when adding members.
  if (!bound) return render_error(std::move(bound.error()));
  return new_bound_selector_object(std::move(*bound));
}

// Works on the schema alone: a root goes in and a root comes out, and no row or batch is read.
PyResult<Ref> selector_apply_field(Call& c) {
  KS_PY_ASSIGN(Field root, field_from_python(c.arg(0)));
  KS_PY_ASSIGN(Field out, from_core(ex::selector_apply_field(selector_of(c.self()), root)));
  return new_field_object(std::move(out));
}

PyResult<Ref> selector_into_field(Call& c) {
  KS_PY_ASSIGN(Field root, field_from_python(c.arg(0)));
  KS_PY_ASSIGN(Field out, from_core(ex::selector_into_field(selector_of(c.self()), root)));
  return new_field_object(std::move(out));
}

// Wraps the selector as a general expression, so the apply members below share the drivers that
// take any expression. It is built anew for each call.
ex::Expression selector_expression(Borrowed self) { return ex::Expression(selector_of(self)); }

// This member and the batch, table and reader ones after it differ only in the ApplyTo value,
// which tells the shared driver what kind of input the member is for.
PyResult<Ref> selector_apply_arrow(Call& c) {
  return apply_expression_to_python(selector_expression(c.self()), c.arg(0), ApplyTo::Any);
}
PyResult<Ref> selector_apply_arrow_batch(Call& c) {
  return apply_expression_to_python(selector_expression(c.self()), c.arg(0), ApplyTo::Batch);
}
PyResult<Ref> selector_apply_arrow_table(Call& c) {
  return apply_expression_to_python(selector_expression(c.self()), c.arg(0), ApplyTo::Table);
}
PyResult<Ref> selector_apply_arrow_reader(Call& c) {
  return apply_expression_to_python(selector_expression(c.self()), c.arg(0), ApplyTo::Reader);
}
PyResult<Ref> selector_apply_arrow_array(Call& c) {
  return apply_expression_to_python_array(selector_expression(c.self()), c.arg(0), "select from");
}

// The whole call is handed on because the rows and the schema are both arguments of it. Their
// order in the member's signature has to stay rows first, schema second, as records_from_python
// reads them from arguments 0 and 1.
PyResult<Ref> selector_apply_records(Call& c) {
  return apply_expression_to_records(selector_expression(c.self()), c);
}

// Answers None when the selector is within the limits; otherwise the macro returns early with the
// exception set. None is returned as a new reference, since the caller will release it.
PyResult<Ref> selector_check_budget(Borrowed self) {
  KS_PY_TRY(from_core(selector_of(self).check_budget()));
  return Ref::incref(Py_None);
}

// Two steps: the core builds a tree, and draw_tree turns it into text. The bound selector's
// explain gets its text from the core in one step.
PyResult<Ref> selector_explain(Borrowed self) { return py_text(ex::draw_tree(ex::explain_selector(selector_of(self)))); }
PyResult<Ref> selector_simplify(Borrowed self) { return new_selector_object(selector_of(self).simplify()); }
PyResult<Ref> selector_columns(Borrowed self) { return text_list(selector_of(self).read_columns()); }
PyResult<Ref> selector_parameters(Borrowed self) { return text_list(selector_of(self).parameters()); }
PyResult<Ref> selector_str(Borrowed self) { return py_text(selector_of(self).text()); }
PyResult<Ref> selector_repr(Borrowed self) { return expression_repr("Selector", selector_of(self).text()); }
// Python requires equal objects to hash alike, and equality below compares the selectors and not
// their texts. The two agree only as long as selectors that are equal write the same text, so a
// change to either side has to keep that.
PyResult<uint64_t> selector_hash(Borrowed self) { return xxhash::xxh3_64(selector_of(self).text()); }
PyResult<Ref> selector_stable_hash(Borrowed self) { return text_stable_hash(selector_of(self).text()); }

// Answers the pair pickle expects, a callable and its argument tuple: the Selector class and a
// tuple of one text. Loading calls Selector(text), which runs selector_new, so the canonical text
// must read back as an equal selector.
PyResult<Ref> selector_reduce(Borrowed self) {
  KS_PY_ASSIGN(Ref text, py_text(selector_of(self).text()));
  // The "O" format takes its own reference to each object, so `text` can release the one it holds
  // when it leaves scope.
  return checked(Py_BuildValue("(O(O))", reinterpret_cast<PyObject*>(selector_cell.get_or_panic()), text.get()));
}

PyResult<Ref> selector_copy(Borrowed self) { return new_selector_object(selector_of(self)); }
// Same as a plain copy: the value is copied into a new object, and the memo in argument 0 is
// neither read nor filled.
PyResult<Ref> selector_deepcopy(Call& c) { return new_selector_object(selector_of(c.self())); }

PyResult<Ref> selector_compare_slot(Borrowed self, Borrowed other, int op) {
  // NotImplemented lets Python try the other operand's comparison, and in the end fall back to
  // identity for == and !=, or raise TypeError for an ordering.
  if (!is_selector(other)) return not_implemented();
  const ex::Selector& a = selector_of(self);
  const ex::Selector& b = selector_of(other);
  // One test serves both operators. For equal selectors, == gives true == true, so true, and !=
  // gives true == false, so false; for unequal ones, != gives false == false, so true. Returning
  // here also spares equality from building the two texts.
  if (op == Py_EQ || op == Py_NE) return bool_object((a == b) == (op == Py_EQ));
  const std::string x = a.text();
  const std::string y = b.text();
  // Ordering follows the bytes of the canonical texts, not the order of columns in a schema: a
  // text starting with `B` sorts before one starting with `a`. The three-way answer is then read
  // against the operator asked for.
  return compare_answer(x < y ? -1 : x > y ? 1 : 0, op);
}

using M = Members<"Selector">;

// The parameters after `$self` in a signature are numbered from 0 in the Call its function gets:
// in bind, `schema` is argument 0 and `parameters` argument 1. Reordering a signature therefore
// means changing the function as well. The hash and comparison slots belong together, because a
// type that defines comparison without a hash becomes unhashable in Python.
const MemberRow kSelectorMembers[] = {
    M::method<"parse(text)", &selector_parse>("Parse one selector from its canonical text."),
    M::method<"from_json(document)", &selector_from_json>("Read one selector from its structural JSON document."),
    M::method<"into_json($self)", &selector_into_json>("The structural JSON document of this selector."),
    M::method<"all()", &selector_all>("`select *`: every column, unchanged."),
    M::method<"all_except(names)", &selector_all_except>("`select * exclude (...)`: every column but the named ones."),
    M::method<"from_columns(names)", &selector_from_columns>("The named columns, in that order, unchanged."),
    M::method<"select(projections)", &selector_select>(
        "The projection list, each a term, text, or a `(term, alias)` pair."),
    M::method<"from_field(field)", &selector_from_field_member>(
        "The selector a struct root declares: one column per child."),
    M::method<"with_projection($self, projection)", &selector_with_projection>(
        "This selector with one more projection."),
    M::method<"without_columns($self, names)", &selector_without_columns>(
        "This selector without the projections that are these bare columns."),
    M::method<"bind($self, schema, parameters=None)", &selector_bind>(
        "Resolve every projection against one struct root schema."),
    M::method<"apply_field($self, root)", &selector_apply_field>("The struct root this selector publishes from `root`."),
    M::method<"into_field($self, root)", &selector_into_field>(
        "The struct root this selector declares from `root`, computed columns carrying their transforms."),
    M::method<"apply_arrow($self, value)", &selector_apply_arrow>(
        "Run this selector over a batch, a table, or a reader, keeping its kind."),
    M::method<"apply_arrow_batch($self, batch)", &selector_apply_arrow_batch>("Project one `pyarrow.RecordBatch`."),
    M::method<"apply_arrow_table($self, table)", &selector_apply_arrow_table>("Project one `pyarrow.Table`."),
    M::method<"apply_arrow_reader($self, reader)", &selector_apply_arrow_reader>(
        "Project every batch a `pyarrow.RecordBatchReader` yields, lazily."),
    M::method<"apply_arrow_array($self, array)", &selector_apply_arrow_array>(
        "The struct array this selector publishes from one `pyarrow.StructArray`."),
    M::method<"apply_records($self, rows, schema=None)", &selector_apply_records>(
        "The rows this selector publishes from native records, bound once against `schema` or the schema the first "
        "record implies. Returns a new `Records`."),
    M::method<"check_budget($self)", &selector_check_budget>(
        "Refuse a selector past the depth or node limit, before a walk."),
    M::method<"explain($self)", &selector_explain>("The tree of this selector, one branch per projection."),
    M::method<"simplify($self)", &selector_simplify>(
        "This selector with every term simplified and every self alias dropped."),
    M::method<"columns($self)", &selector_columns>("Every top-level column this selector reads, in first-seen order."),
    M::method<"parameters($self)", &selector_parameters>("Every parameter this selector names, in first-seen order."),
    M::method<"stable_hash($self)", &selector_stable_hash>("The hash of the canonical text, the same in every process."),
    M::method<"__reduce__($self)", &selector_reduce>(),
    M::method<"__copy__($self)", &selector_copy>(),
    M::method<"__deepcopy__($self, _memo)", &selector_deepcopy>(),
    getter("projections", &selector_projections, "Each projection, as its canonical text."),
    getter("names", &selector_names, "The names this selector publishes, in output order; empty for `*`."),
    getter("excluded", &selector_excluded, "The column names `select * exclude (...)` drops."),
    getter("is_all", &selector_is_all, "Whether this is `select *` with nothing excluded."),
    getter("is_columns", &selector_is_columns, "Whether every projection is a bare column."),
    M::constructor<"Selector(value)", &selector_new>(),
    slot(Py_mp_length, &length_shim<&selector_len>),
    slot(Py_tp_repr, &unary_shim<&selector_repr>),
    slot(Py_tp_str, &unary_shim<&selector_str>),
    slot(Py_tp_hash, &hash_shim<&selector_hash>),
    slot(Py_tp_richcompare, &richcompare_shim<&selector_compare_slot>),
};

// The size and the dealloc shim must name the same object type that new_object builds for this
// class, or the allocation and the destructor would not match the value stored.
const ClassSpec kSelectorSpec{"Selector",
                              "A `select` clause: the columns published, computed, declared or excluded.",
                              nullptr,
                              false,
                              sizeof(SelectorObject),
                              &dealloc_shim<SelectorObject>,
                              kSelectorMembers};

// ---- BoundSelector ------------------------------------------------------------------

const ex::BoundSelector& bound_of(Borrowed self) { return as_object<BoundSelectorObject>(self)->value; }

// Reads one row under the input root, runs the bound plan on it, and pairs the resulting items
// with the column names by position to make a dict.
PyResult<Ref> bound_selector_apply_row(Call& c) {
  const ex::BoundSelector& b = bound_of(c.self());
  KS_PY_ASSIGN(Scalar row, row_from_python(b.schema, c.arg(0)));
  Result<Scalar> out = ex::apply_bound_selector_to_row(b, row);
  if (!out) return raise_evaluation_error(std::move(out.error()));
  // An identity plan hands the row through, so its items line up with the input root; otherwise
  // they line up with the output root. Names and types have to come from the matching one.
  const Field& shape = b.identity ? b.schema : b.output;
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return error_set();
  auto items = out->serie_items();
  std::span<const Field> columns = shape.dtype().struct_fields();
  // Stops at the shorter of the two lists, so neither is read past its end: with three columns and
  // two items the dict gets two entries.
  for (std::size_t i = 0; i < columns.size() && i < items.size(); ++i) {
    // A projected value holds its column's type; an identity row is the
    // row as it was given.
    KS_PY_ASSIGN(Ref value, b.identity ? scalar_into_python(items[i]) : typed_scalar_into_python(items[i], columns[i]));
    KS_PY_ASSIGN(Ref key, py_text(columns[i].name().view()));
    // The dict takes its own references, and the local ones are released each round. A name that
    // occurs twice keeps its first position and its last value.
    if (PyDict_SetItem(dict.get(), key.get(), value.get()) != 0) return error_set();
  }
  return dict;
}

PyResult<Ref> bound_selector_apply_arrow_batch(Call& c) {
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatch> batch, record_batch_from_python(c.arg(0)));
  Result<std::shared_ptr<arrow::RecordBatch>> out = ex::apply_bound_selector_to_batch(bound_of(c.self()), batch);
  if (!out) return raise_evaluation_error(std::move(out.error()));
  // Two dereferences: the first opens the Result checked above, the second the shared pointer to
  // the batch.
  return arrow_batch_into_pyarrow(**out);
}

PyResult<Ref> bound_selector_apply_arrow_reader(Call& c) {
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatchReader> source, reader_from_python(c.arg(0)));
  Result<std::shared_ptr<arrow::RecordBatchReader>> out =
      ex::apply_bound_selector_to_stream(bound_of(c.self()), std::move(source));
  // Covers a failure to set the stream up. Batches are projected only as the returned reader is
  // pulled, so a batch that fails does so later, in the hands of whoever reads it.
  if (!out) return raise_evaluation_error(std::move(out.error()));
  return storage::reader_into_pyarrow(std::move(*out));
}

PyResult<Ref> bound_selector_schema(Borrowed self) { return new_field_object(bound_of(self).schema); }
PyResult<Ref> bound_selector_output(Borrowed self) { return new_field_object(bound_of(self).output); }
PyResult<Ref> bound_selector_is_identity(Borrowed self) { return bool_object(bound_of(self).identity); }
// Tests the bound list itself and not the identity flag that is_identity reports, so the two
// getters are separate answers.
PyResult<Ref> bound_selector_is_all(Borrowed self) {
  return bool_object(bound_of(self).projections.empty());
}
// Builds a new list on each access, so a caller may change it without touching the plan. If an
// item cannot be made or appended, the unfinished list is dropped with its Ref.
PyResult<Ref> bound_selector_projections(Borrowed self) {
  const ex::BoundSelector& b = bound_of(self);
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return error_set();
  for (const ex::Bound& p : b.projections) {
    KS_PY_ASSIGN(Ref item, new_bound_object(p));
    if (PyList_Append(list.get(), item.get()) != 0) return error_set();
  }
  return list;
}
PyResult<Ref> bound_selector_explain(Borrowed self) { return py_text(ex::explain_bound_selector(bound_of(self))); }
// As with Selector, a length of 0 makes the object false in Python.
PyResult<uint64_t> bound_selector_len(Borrowed self) { return bound_of(self).projections.size(); }

// Shows the published root only, so two plans that read different columns but publish the same
// root look alike.
PyResult<Ref> bound_selector_repr(Borrowed self) {
  return expression_repr("BoundSelector", field_to_text(bound_of(self).output));
}

using BM = Members<"BoundSelector">;

// There is no constructor row: in this file these objects are made by Selector.bind. Hashing is
// refused outright, so a bound selector cannot be a dict key or a set member, and with no
// comparison slot == means the same object.
const MemberRow kBoundSelectorMembers[] = {
    BM::method<"apply_row($self, row)", &bound_selector_apply_row>(
        "The row this selector publishes from one native row, as a mapping."),
    BM::method<"apply_arrow_batch($self, batch)", &bound_selector_apply_arrow_batch>(
        "Project one `pyarrow.RecordBatch` through the bound plan."),
    BM::method<"apply_arrow_reader($self, reader)", &bound_selector_apply_arrow_reader>(
        "Lazily project every batch a `pyarrow.RecordBatchReader` yields."),
    BM::method<"explain($self)", &bound_selector_explain>(
        "The bound plan, drawn one node per line with datatypes and costs."),
    getter("schema", &bound_selector_schema, "The struct root the selector reads."),
    getter("output", &bound_selector_output, "The struct root the selector publishes."),
    getter("projections", &bound_selector_projections, "The bound projections, in output order."),
    getter("is_identity", &bound_selector_is_identity, "Whether this selector publishes every column unchanged."),
    getter("is_all", &bound_selector_is_all, "Whether this selector publishes every input column unchanged."),
    slot(Py_mp_length, &length_shim<&bound_selector_len>),
    slot(Py_tp_repr, &unary_shim<&bound_selector_repr>),
    slot(Py_tp_hash, &PyObject_HashNotImplemented),
};

const ClassSpec kBoundSelectorSpec{"BoundSelector",
                                   "A selector resolved against one schema, ready for batches.",
                                   nullptr,
                                   false,
                                   sizeof(BoundSelectorObject),
                                   &dealloc_shim<BoundSelectorObject>,
                                   kBoundSelectorMembers};

}  // namespace

// The cells stay below the specs they are built from, because objects at namespace scope within
// one source file that need initialising at run time are initialised in the order they are
// defined.
TypeCell selector_cell{kSelectorSpec};
TypeCell bound_selector_cell{kBoundSelectorSpec};

// The comparison slot relies on this test before it reads the other operand through selector_of,
// which would otherwise treat a foreign object's memory as a selector.
bool is_selector(Borrowed o) { return is_instance_of(o, selector_cell.get_or_panic()); }

// The result has the class held in selector_cell, whatever object the member was called on. The
// selector is taken by value and moved in, so the new object owns it.
PyResult<Ref> new_selector_object(ex::Selector s) {
  return new_object<SelectorObject>(selector_cell.get_or_panic(), std::move(s));
}

PyResult<Ref> new_bound_selector_object(ex::BoundSelector b) {
  return new_object<BoundSelectorObject>(bound_selector_cell.get_or_panic(), std::move(b));
}

}  // namespace kestrum::py
