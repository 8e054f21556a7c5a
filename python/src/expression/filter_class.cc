// The Python class Filter: one predicate that keeps rows. Construction, text,
// documents and composition live here; binding and evaluation come with the
// bound terms.
#include <string>

#include "kestrum/error/try.h"
#include "kestrum/expression/explain.h"
#include "kestrum/expression/parse.h"
#include "kestrum/expression/simplify.h"
#include "kestrum/expression/term_json.h"
#include "kestrum/expression/text.h"
#include "kestrum/expression/tokens.h"
#include "kspy/expression/expression_eval.h"
#include "kspy/expression/expression_objects.h"
#include "kspy/glue/collect.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/slots.h"
#include "kspy/glue/text.h"

namespace kestrum::py {

namespace ex = expression;
using ex::Term;

namespace {

// Callers that are handed an object of unknown type test is_filter first, as the comparison and
// junction slots do. The result is a reference into the Python object and is good only while that
// object lives, so a caller that keeps the term copies it.
const Term& predicate_of(Borrowed self) { return as_object<TermObject>(self)->value; }

PyResult<Ref> answer(Term t) { return new_filter_object(std::move(t)); }
// Takes the outcome of a core call that can fail: an error becomes the Python exception, a value
// is moved into a new Filter. Parsing and JSON reading end here, so neither handles its own
// failure.
PyResult<Ref> answer(Result<Term> t) {
  if (!t) return render_error(std::move(t.error()));
  return new_filter_object(std::move(*t));
}

// Builds into the type Python passed in, where new_filter_object uses the type in filter_cell. The
// argument goes through filter_from_python, the same converter that `all`, `any` and the right
// side of `&` and `|` use, so they all accept the same values.
PyResult<Ref> filter_new(PyTypeObject* type, Call& c) {
  KS_PY_ASSIGN(Term t, filter_from_python(c.arg(0)));
  return new_object<TermObject>(type, std::move(t));
}

PyResult<Ref> filter_parse(Call& c) {
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(0));
  return answer(parse_filter_text(text));
}

// The document is that of a plain term: into_json hands over the held predicate alone, so nothing
// in the text says it came from a filter.
PyResult<Ref> filter_from_json(Call& c) {
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(0));
  return answer(ex::term_from_json(text));
}

PyResult<Ref> filter_always_true(Borrowed) { return answer(ex::bool_term(true)); }
PyResult<Ref> filter_always_false(Borrowed) { return answer(ex::bool_term(false)); }

// Takes any iterable and converts its items one by one. A lone Filter is not iterable, since the
// class fills no iterator slot, so passing one instead of a list raises a TypeError from
// PyObject_GetIter.
PyResult<std::vector<Term>> filters_from_python(Borrowed o) {
  Ref iterator = Ref::steal(PyObject_GetIter(o.get()));
  if (!iterator) return error_set();
  return collect_python_items(iterator.borrow(), filter_from_python);
}

// The operands go to all_of in one call instead of being joined pair by pair, so the empty list is
// answered there and needs no test here. filter_any does the same with any_of.
PyResult<Ref> filter_all(Call& c) {
  KS_PY_ASSIGN(std::vector<Term> operands, filters_from_python(c.arg(0)));
  return answer(ex::all_of(std::move(operands)));
}

PyResult<Ref> filter_any(Call& c) {
  KS_PY_ASSIGN(std::vector<Term> operands, filters_from_python(c.arg(0)));
  return answer(ex::any_of(std::move(operands)));
}

PyResult<Ref> filter_term(Borrowed self) { return new_term_object(predicate_of(self)); }
// Asked of the term as held, without a schema. Binding can change the answer, which is why
// filter_apply_arrow_array asks again about the bound term.
PyResult<Ref> filter_is_always_true(Borrowed self) { return bool_object(ex::is_always_true(predicate_of(self))); }
PyResult<Ref> filter_is_always_false(Borrowed self) { return bool_object(ex::is_always_false(predicate_of(self))); }

// Passing new_filter_object makes each operand come back as a Filter, not as a Term.
PyResult<Ref> filter_conjuncts(Borrowed self) { return held_term_conjuncts(predicate_of(self), new_filter_object); }

PyResult<Ref> filter_into_json(Borrowed self) { return held_term_json(predicate_of(self)); }

PyResult<Ref> filter_str(Borrowed self) { return held_term_str(predicate_of(self)); }
PyResult<Ref> filter_repr(Borrowed self) { return held_term_repr("Filter", predicate_of(self)); }

// The cell tells the shared helper which class to name, so that a pickled filter is rebuilt as a
// Filter.
PyResult<Ref> filter_reduce(Borrowed self) { return held_term_reduce(filter_cell, predicate_of(self)); }

// The by-value overload of answer copies the term out of the object, so the copy and the original
// hold separate values.
PyResult<Ref> filter_copy(Borrowed self) { return answer(predicate_of(self)); }
// The memo is ignored; a deep copy is made exactly as a shallow one.
PyResult<Ref> filter_deepcopy(Call& c) { return answer(predicate_of(c.self())); }

// Hashing and equality take different routes, term_text_hash here and compare_held_terms in the
// comparison slot. Python needs equal filters to hash alike, so a change to either must keep the
// two in step.
PyResult<uint64_t> filter_hash(Borrowed self) { return term_text_hash(predicate_of(self)); }
PyResult<Ref> filter_stable_hash(Borrowed self) { return held_term_stable_hash(predicate_of(self)); }

// NotImplemented hands the question back to Python: against another type `==` ends in an identity
// test, so it is False, while `<` raises a TypeError.
PyResult<Ref> filter_compare_slot(Borrowed self, Borrowed other, int op) {
  if (!is_filter(other)) return not_implemented();
  return compare_held_terms(predicate_of(self), predicate_of(other), op);
}

PyResult<Ref> filter_check_budget(Borrowed self) { return held_term_check_budget(predicate_of(self)); }

PyResult<Ref> filter_columns(Borrowed self) { return text_list(ex::referenced_column_names(predicate_of(self))); }
PyResult<Ref> filter_parameters(Borrowed self) { return text_list(ex::term_parameters(predicate_of(self))); }

PyResult<Ref> filter_explain(Borrowed self) {
  // This has to come before the tree is built: explain_term is used below with no error path, so a
  // term that cannot be written is refused here.
  KS_PY_TRY(check_writable(predicate_of(self)));
  // The root node is labelled `where` and has the predicate's own tree as its single child.
  ex::ExplainNode root{"where", {ex::explain_term(predicate_of(self))}};
  return py_text(ex::draw_tree(root));
}

PyResult<Ref> filter_simplify(Borrowed self) { return answer(ex::simplify_term(predicate_of(self))); }

PyResult<Ref> filter_invert(Borrowed self) { return answer(ex::not_term(predicate_of(self))); }

// Serves `&` when Conjoin is true and `|` when it is false. Python keeps the written operand order
// even when it calls the slot for the right operand, so left may be of another type; then
// NotImplemented is returned. A right operand that cannot be converted raises at once, so Python
// does not go on to try that operand's own operator.
template <bool Conjoin>
PyResult<Ref> filter_junction_slot(Borrowed left, Borrowed right) {
  if (!is_filter(left)) return not_implemented();
  KS_PY_ASSIGN(Term r, filter_from_python(right));
  // Left goes first, so the operands stand in the order they were written.
  std::vector<Term> operands{predicate_of(left), std::move(r)};
  return answer(Conjoin ? ex::all_of(std::move(operands)) : ex::any_of(std::move(operands)));
}

using M = Members<"Filter">;

// Signatures that begin with `$self` are instance methods; the others, such as `parse` and `all`,
// are called on the class. The functions behind `bind` and the `apply_` rows are defined in
// filter_apply.cc. Handlers read arguments by position, so reordering the names in a signature
// means changing the indexes too.
const MemberRow kFilterMembers[] = {
    M::method<"parse(text)", &filter_parse>("Parse one filter from its canonical text."),
    M::method<"from_json(document)", &filter_from_json>("Read one filter from its structural JSON document."),
    M::method<"into_json($self)", &filter_into_json>("The structural JSON document of this filter's predicate."),
    M::method<"always_true()", &filter_always_true>("The filter that keeps every row."),
    M::method<"always_false()", &filter_always_false>("The filter that keeps no row."),
    M::method<"all(operands)", &filter_all>("Conjoin many filters into one; empty keeps every row."),
    M::method<"any(operands)", &filter_any>("Disjoin many filters into one; empty keeps no row."),
    M::method<"conjuncts($self)", &filter_conjuncts>("The top-level `and` operands, each its own filter."),
    M::method<"check_budget($self)", &filter_check_budget>("Raise past the depth or node limit."),
    M::method<"columns($self)", &filter_columns>("Every top-level column this filter reads, in first-seen order."),
    M::method<"parameters($self)", &filter_parameters>("Every parameter this filter names, in first-seen order."),
    M::method<"explain($self)", &filter_explain>("The tree of this filter, drawn one node per line."),
    M::method<"simplify($self)", &filter_simplify>("A filter with the same answer and fewer nodes."),
    M::method<"stable_hash($self)", &filter_stable_hash>("The hash of the canonical text, the same in every process."),
    M::method<"__reduce__($self)", &filter_reduce>(),
    M::method<"__copy__($self)", &filter_copy>(),
    M::method<"__deepcopy__($self, _memo)", &filter_deepcopy>(),
    M::method<"bind($self, schema, parameters=None)", &filter_bind>(
        "Resolve this filter against a struct root schema, as a predicate."),
    M::method<"apply_arrow_batch($self, batch)", &filter_apply_arrow_batch>(
        "Keep the rows of one `pyarrow.RecordBatch` this filter answers true for; a filter that keeps everything hands "
        "the batch back."),
    M::method<"apply_arrow_table($self, table)", &filter_apply_arrow_table>(
        "Keep the rows of one `pyarrow.Table`, batch by batch."),
    M::method<"apply_arrow_reader($self, reader)", &filter_apply_arrow_reader>(
        "Filter every batch a `pyarrow.RecordBatchReader` yields, lazily."),
    M::method<"apply_arrow_array($self, array)", &filter_apply_arrow_array>(
        "Keep the rows of one `pyarrow.StructArray` this filter answers true for."),
    M::method<"apply_arrow($self, value)", &filter_apply_arrow>(
        "Run this filter over a batch, a table, or a reader, keeping its kind."),
    M::method<"apply_records($self, rows, schema=None)", &filter_apply_records>(
        "Keep the native rows this filter answers true for, bound once against `schema` or the schema the first record "
        "implies."),
    M::method<"apply_field($self, root)", &filter_apply_field>(
        "The struct root the kept rows have: the root itself, once the predicate types against it."),
    getter("term", &filter_term, "The predicate this filter keeps rows by."),
    getter("is_always_true", &filter_is_always_true, "Whether this filter keeps every row."),
    getter("is_always_false", &filter_is_always_false, "Whether this filter keeps no row."),
    M::constructor<"Filter(value)", &filter_new>(),
    slot(Py_tp_repr, &unary_shim<&filter_repr>),
    slot(Py_tp_str, &unary_shim<&filter_str>),
    slot(Py_tp_hash, &hash_shim<&filter_hash>),
    slot(Py_tp_richcompare, &richcompare_shim<&filter_compare_slot>),
    slot(Py_nb_and, &binary_shim<&filter_junction_slot<true>>),
    slot(Py_nb_or, &binary_shim<&filter_junction_slot<false>>),
    slot(Py_nb_invert, &unary_shim<&filter_invert>),
};

// The size and the deallocator both name TermObject, the layout that predicate_of and filter_new
// use. All of them must change together, or memory would be read or freed as the wrong type.
const ClassSpec kFilterSpec{"Filter",
                            "A `where` clause: one predicate over rows.",
                            nullptr,
                            false,
                            sizeof(TermObject),
                            &dealloc_shim<TermObject>,
                            kFilterMembers};

}  // namespace

// Defined after kFilterSpec, so the spec is initialized before the cell that takes it. is_filter
// and new_filter_object call get_or_panic, which leaves them no error to return, so the type has
// to exist before either runs.
TypeCell filter_cell{kFilterSpec};

bool is_filter(Borrowed o) { return is_instance_of(o, filter_cell.get_or_panic()); }

PyResult<Ref> new_filter_object(Term predicate) {
  return new_object<TermObject>(filter_cell.get_or_panic(), std::move(predicate));
}

}  // namespace kestrum::py
