// The Python class Term: one immutable expression term. Builders, operators
// and navigation answer new terms; nothing evaluates here.
#include <string>

#include "kestrum/error/quoted.h"
#include "kestrum/expression/explain.h"
#include "kestrum/expression/parse.h"
#include "kestrum/expression/simplify.h"
#include "kestrum/expression/term_json.h"
#include "kestrum/expression/text.h"
#include "kestrum/string/fold.h"
#include "kspy/datatype/datatype_object.h"
#include "kspy/expression/expression_eval.h"
#include "kspy/expression/expression_objects.h"
#include "kspy/glue/collect.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/slots.h"
#include "kspy/glue/text.h"
#include "kspy/scalar/from_python.h"
#include "kspy/scalar/scalar_object.h"

namespace kestrum::py {

namespace ex = expression;
using ex::Term;

namespace {

// The cast does not check the type, so the object must already be known to be a Term: methods get
// one as self, and the two-operand slots test `is_term` first. The reference points into the
// Python object and holds only while that object lives.
const Term& term_of(Borrowed self) { return as_object<TermObject>(self)->value; }

// Last step of nearly every builder. The term moves into a fresh Python object, so the object a
// method was called on keeps its own term.
PyResult<Ref> answer(Term t) { return new_term_object(std::move(t)); }
// Overload for core builders that can fail: the core error is rendered as a Python exception and
// no object is made.
PyResult<Ref> answer(Result<Term> t) {
  if (!t) return render_error(std::move(t.error()));
  return new_term_object(std::move(*t));
}

// ---- Construction ------------------------------------------------------------

PyResult<Ref> term_new(PyTypeObject* type, Call& c) {
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(0));
  KS_PY_ASSIGN(Term t, from_core(ex::parse_expression(text)));
  // Allocates with the `type` the constructor was called on, whereas `answer` takes the class from
  // `term_cell`. A failed parse has already returned by here, so no half-built object exists.
  return new_object<TermObject>(type, std::move(t));
}

// Runs the same parser as the constructor but ends in `answer`, so the class of the result does
// not depend on the caller.
PyResult<Ref> term_parse(Call& c) {
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(0));
  return answer(ex::parse_expression(text));
}

PyResult<Ref> term_from_json(Call& c) {
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(0));
  return answer(ex::term_from_json(text));
}

PyResult<Ref> term_column(Call& c) {
  KS_PY_ASSIGN(std::string_view name, c.get<std::string_view>(0));
  // The segment is built only to learn whether the name is acceptable, and is then dropped. The
  // term gets the name whole, so `a.b` makes one column called `a.b` and not a child `b` of `a`.
  // The name is copied because the view borrows the argument's characters.
  Result<ex::FieldSegment> segment = ex::field_segment_from_name(name);
  if (!segment) return render_error(std::move(segment).error());
  return answer(ex::column_term(Text::copy_unchecked(name)));
}

PyResult<Ref> term_parameter(Call& c) {
  KS_PY_ASSIGN(std::string_view name, c.get<std::string_view>(0));
  // `:""` reads back from no text, document or pickle.
  if (name.empty()) {
    return render_error(Error::parse(Word::from_static("expression"), 0,
                                     Text::from_static("expected a non-empty parameter name, got an empty one")));
  }
  return answer(ex::parameter_term(Text::copy_unchecked(name)));
}

// A value whose data type cannot be inferred is refused with the inference's
// error: a null constant in its place would silently change what the term
// matches.
PyResult<Ref> term_literal(Call& c) {
  // Two steps can fail here: turning the Python object into a scalar, and then finding a data type
  // for that scalar. Either failure is raised and no term is made.
  KS_PY_ASSIGN(Scalar value, scalar_from_python(c.arg(0)));
  return answer(ex::literal_from_value(value));
}

// The data type is converted before the value, so when both arguments are bad the caller sees the
// data type's error.
PyResult<Ref> term_typed_literal(Call& c) {
  KS_PY_ASSIGN(DataType dtype, data_type_from_python(c.arg(0)));
  KS_PY_ASSIGN(Scalar value, scalar_from_python(c.arg(1)));
  return answer(ex::typed_literal(dtype, value));
}

PyResult<Ref> term_always_true(Borrowed) { return answer(ex::bool_term(true)); }
PyResult<Ref> term_always_false(Borrowed) { return answer(ex::bool_term(false)); }

// The operands are all converted before anything is joined, so one bad operand fails the call. An
// empty input is not refused here; it reaches `all_of` as an empty vector.
PyResult<Ref> term_all(Call& c) {
  KS_PY_ASSIGN(std::vector<Term> operands, terms_from_python(c.arg(0)));
  return answer(ex::all_of(std::move(operands)));
}

PyResult<Ref> term_any(Call& c) {
  KS_PY_ASSIGN(std::vector<Term> operands, terms_from_python(c.arg(0)));
  return answer(ex::any_of(std::move(operands)));
}

// Lists the built-in names in the message, so it stays in step with the core's own table. The
// offending text goes through `quoted`, and the path `$.function` tells the reader which part of a
// call was wrong.
Error unknown_function_error(std::string_view text) {
  return Error::invalid_record(
      Text::from_static("$.function"),
      Text::from_lossy("expected one of the functions " + std::string(ex::builtin_function_names()) +
                       ", or a user function spelled `namespace.name`, got " + quoted(text)));
}

// Checks run from the name outwards: spelling, then registration for a user function, then the
// arguments, then the argument count for a built-in. A call with an unknown name and a bad
// argument therefore reports the name.
PyResult<Ref> term_call(Call& c) {
  KS_PY_ASSIGN(std::string_view name, c.get<std::string_view>(0));
  auto function = ex::function_from_name(name);
  if (!function) return render_error(std::move(function.error()));
  if (function->is_user) {
    // The lookup only proves that the name is registered. The term is built from the parsed name,
    // not from the function found, and a user function's argument count is not checked here.
    auto found = ex::lookup_user_function(function->user_name.view());
    if (!found) {
      // A broken registry says so; a name nobody registered is an unknown
      // function.
      auto listed = ex::list_user_functions();
      if (!listed) return render_error(std::move(listed.error()));
      return render_error(unknown_function_error(name));
    }
  }
  KS_PY_ASSIGN(std::vector<Term> arguments, terms_from_python(c.arg(1)));
  // A built-in call its text cannot spell would not read back, nor unpickle.
  if (!function->is_user) {
    const ex::Arity arity = ex::builtin_function_arity(function->builtin);
    // An absent `max` means no upper bound. With min 1 and max 2, three arguments are refused
    // since 3 > 2; with min 1 and no max, the same three pass.
    if (arguments.size() < arity.min || (arity.max && arguments.size() > *arity.max)) {
      return render_error(Error::parse(
          Word::from_static("expression"), 0,
          Text::from_lossy("expected " + std::string(ex::builtin_function_name(function->builtin)) + " to take " +
                           ex::arity_phrase(arity) + ", got " + std::to_string(arguments.size()) + " argument(s)")));
    }
  }
  return answer(ex::call_term(std::move(*function), std::move(arguments)));
}

// Accepts any iterable of pairs. Each pair must be a real tuple of length two; a list of two terms
// is refused with a TypeError, a tuple of three with a ValueError.
PyResult<Ref> term_case(Call& c) {
  Ref iterator = Ref::steal(PyObject_GetIter(c.arg(0).get()));
  if (!iterator) return error_set();
  std::vector<std::pair<Term, Term>> branches;
  for (;;) {
    Ref item = Ref::steal(PyIter_Next(iterator.get()));
    if (!item) {
      // `PyIter_Next` returns null both at the end and on failure. Only the pending exception
      // tells them apart; without this test an iterator that raised halfway would give a shorter
      // case term.
      if (PyErr_Occurred()) return error_set();
      break;
    }
    if (!PyTuple_Check(item.get())) {
      PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'tuple'", Py_TYPE(item.get())->tp_name);
      return error_set();
    }
    Py_ssize_t n = PyTuple_GET_SIZE(item.get());
    if (n != 2) {
      PyErr_Format(PyExc_ValueError, "expected tuple of length 2, but got tuple of length %zd", n);
      return error_set();
    }
    // `PyTuple_GET_ITEM` hands out a borrowed reference, which stays valid because `item` holds
    // the tuple until the end of this round.
    KS_PY_ASSIGN(Term when, term_from_python(PyTuple_GET_ITEM(item.get(), 0)));
    KS_PY_ASSIGN(Term then, term_from_python(PyTuple_GET_ITEM(item.get(), 1)));
    branches.emplace_back(std::move(when), std::move(then));
  }
  std::optional<Term> otherwise;
  // Leaving the argument out and passing None both mean that there is no else branch, so None here
  // does not turn into a null constant.
  if (c.given(1) && c.arg(1).get() != Py_None) {
    KS_PY_ASSIGN(otherwise, term_from_python(c.arg(1)));
  }
  // `case end` reads back from no text and no pickle.
  if (branches.empty()) {
    // Tested after the else branch is converted, so a bad `otherwise` is reported ahead of missing
    // branches.
    return render_error(Error::parse(Word::from_static("expression"), 0,
                                     Text::from_static("expected at least one `when` branch")));
  }
  return answer(ex::case_term(std::move(branches), std::move(otherwise)));
}

// ---- Instance builders ----------------------------------------------------------

template <ex::ArithmeticOperator Op>
PyResult<Ref> term_arithmetic(Call& c) {
  // Copies the held term so that the copy can be moved into the new one while self keeps its own.
  // The other operand may be any Python value that `term_from_python` accepts, and its failure is
  // raised unchanged.
  Term left = term_of(c.self());
  KS_PY_ASSIGN(Term right, term_from_python(c.arg(0)));
  return answer(ex::arithmetic_term(Op, std::move(left), std::move(right)));
}

// One instantiation for each comparison method in the member table. `term_compare` reaches the
// same core builder when the operator arrives as text.
template <ex::Comparison Op>
PyResult<Ref> term_comparison(Call& c) {
  Term left = term_of(c.self());
  KS_PY_ASSIGN(Term right, term_from_python(c.arg(0)));
  return answer(ex::compare_term(Op, std::move(left), std::move(right)));
}

// Finds the operator by its symbol, ignoring ASCII case, before it converts the operand, so an
// unknown symbol is reported ahead of a bad operand.
PyResult<Ref> term_compare(Call& c) {
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(0));
  std::optional<ex::Comparison> found;
  std::string names;
  // Relies on the `Comparison` enumerators having the values 0 to 7 without gaps; a new enumerator
  // needs a larger bound. The loop goes on after a match because the same pass collects the
  // symbols for the error message. The first match is kept.
  for (int i = 0; i < 8; ++i) {
    auto op = static_cast<ex::Comparison>(i);
    std::string_view symbol = ex::comparison_symbol(op);
    if (!found && string::equal_ignoring_ascii_case(text, symbol)) found = op;
    // The separator goes in front of each symbol but the first, so the list neither starts nor
    // ends with a comma.
    if (i) names += ", ";
    names += symbol;
  }
  if (!found) {
    std::string message = "unknown comparison ";
    write_quoted(message, text);
    message += "; expected one of " + names;
    return raise_message(PyExc_ValueError, message);
  }
  Term left = term_of(c.self());
  KS_PY_ASSIGN(Term right, term_from_python(c.arg(1)));
  return answer(ex::compare_term(*found, std::move(left), std::move(right)));
}

// Serves both the `negate` method and the unary minus slot, so the two spellings cannot drift
// apart.
PyResult<Ref> term_negate(Borrowed self) { return answer(ex::negate_term(term_of(self))); }
// Reached only through the `~` operator; the member table has no named method for it.
PyResult<Ref> term_invert(Borrowed self) { return answer(ex::not_term(term_of(self))); }
PyResult<Ref> term_is_null(Borrowed self) { return answer(ex::is_null_term(term_of(self))); }
PyResult<Ref> term_is_not_null(Borrowed self) { return answer(ex::is_not_null_term(term_of(self))); }

// The values are converted in full before the list term is built. An empty list is passed on, and
// its meaning is left to `in_list_term`.
PyResult<Ref> term_is_in(Call& c) {
  Term operand = term_of(c.self());
  KS_PY_ASSIGN(std::vector<Term> values, terms_from_python(c.arg(0)));
  return answer(ex::in_list_term(std::move(operand), std::move(values)));
}

PyResult<Ref> term_between(Call& c) {
  Term operand = term_of(c.self());
  KS_PY_ASSIGN(Term low, term_from_python(c.arg(0)));
  KS_PY_ASSIGN(Term high, term_from_python(c.arg(1)));
  return answer(ex::between_term(std::move(operand), std::move(low), std::move(high)));
}

// `like` and `ilike` are this one function; the template flag is handed to the core builder and
// changes nothing else here.
template <bool CaseInsensitive>
PyResult<Ref> term_like(Call& c) {
  Term operand = term_of(c.self());
  KS_PY_ASSIGN(Term pattern, term_from_python(c.arg(0)));
  return answer(ex::like_term(std::move(operand), std::move(pattern), std::nullopt, CaseInsensitive));
}

PyResult<Ref> term_glob(Call& c) {
  Term operand = term_of(c.self());
  KS_PY_ASSIGN(Term pattern, term_from_python(c.arg(0)));
  return answer(ex::glob_term(std::move(operand), std::move(pattern)));
}

// `cast` and `try_cast` differ only in the flag stored with the request. No value is converted
// here, so a value that does not fit cannot fail at this point.
template <bool IsTry>
PyResult<Ref> term_cast(Call& c) {
  Term operand = term_of(c.self());
  KS_PY_ASSIGN(DataType dtype, data_type_from_python(c.arg(0)));
  return answer(ex::cast_term(std::move(operand), std::move(dtype), IsTry));
}

// ---- Navigation -----------------------------------------------------------------

PyResult<Ref> with_segment(Borrowed self, ex::FieldSegment segment) {
  // Shared end of `child`, `at` and `slice`, which each append exactly one step. `term_path`
  // appends its steps in a single core call instead.
  return answer(ex::term_with_segment(term_of(self), std::move(segment)));
}

PyResult<Ref> term_child(Call& c) {
  KS_PY_ASSIGN(std::string_view name, c.get<std::string_view>(0));
  // Uses the same name check as `term_column`, but here the resulting segment is kept and becomes
  // the step.
  KS_PY_ASSIGN(ex::FieldSegment segment, from_core(ex::field_segment_from_name(name)));
  return with_segment(c.self(), std::move(segment));
}

PyResult<Ref> term_at(Call& c) {
  KS_PY_ASSIGN(int64_t index, c.get<int64_t>(0));
  // The index is passed on as given, negative values included; no length is known while a term is
  // being built.
  return with_segment(c.self(), ex::FieldSegment::at(index));
}

PyResult<Ref> term_slice(Call& c) {
  // A bound left out stays an empty optional, which keeps an open end distinct from 0. The order
  // of the two bounds is not compared here.
  KS_PY_ASSIGN(std::optional<int64_t> start, c.optional<int64_t>(0));
  KS_PY_ASSIGN(std::optional<int64_t> end, c.optional<int64_t>(1));
  return with_segment(c.self(), ex::FieldSegment::range(start, end));
}

// One item of `path`: a str is a child, an integer within 64 bits a
// position, anything else a text map key.
PyResult<ex::FieldSegment> path_item(Borrowed item) {
  // Strings are tested first, so a str in a path is a child name and never a map key.
  if (PyUnicode_Check(item.get())) {
    KS_PY_ASSIGN(std::string_view name, str_utf8(item));
    return from_core(ex::field_segment_from_name(name));
  }
  // Takes ints and any object with `__index__`. A bool is an int in Python, so True becomes
  // position 1 and not a key.
  Ref index = Ref::steal(PyNumber_Index(item.get()));
  if (index) {
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    // Out-of-range input sets `overflow` and raises nothing: 2**63 gives overflow 1 and falls
    // through to become a key. The value -1 is both a legal position and the error mark, so it
    // counts as a failure only when an exception is pending.
    if (overflow == 0 && !(value == -1 && PyErr_Occurred())) return ex::FieldSegment::at(value);
  }
  // For a value without `__index__` a TypeError is pending at this point. It has to go before
  // further Python calls are made, since the value may still be a good key.
  PyErr_Clear();
  KS_PY_ASSIGN(Scalar key, scalar_from_python(item));
  return from_core(ex::key_segment_from_scalar(key));
}

PyResult<Ref> term_path(Call& c) {
  // Any iterable will do, and a bare str is one: "ab" gives the two child steps `a` and `b`.
  Ref iterator = Ref::steal(PyObject_GetIter(c.arg(0).get()));
  if (!iterator) return error_set();
  // All steps are collected before the term is touched, so a bad item anywhere in the path builds
  // nothing.
  KS_PY_ASSIGN(std::vector<ex::FieldSegment> segments, collect_python_items(iterator.borrow(), &path_item));
  return answer(ex::term_with_segments(term_of(c.self()), std::move(segments)));
}

// ---- Inspection -----------------------------------------------------------------

PyResult<Ref> term_is_literal(Borrowed self) { return bool_object(ex::is_literal(term_of(self))); }

PyResult<Ref> term_as_literal(Borrowed self) {
  const Term& t = term_of(self);
  // Only a constant has its value and data type read. None therefore means "not a constant", while
  // a null constant still answers a tuple.
  if (!ex::is_literal(t)) return Ref::none();
  KS_PY_ASSIGN(Ref value, new_scalar_object(t->value()));
  KS_PY_ASSIGN(Ref dtype, new_data_type_object(t->dtype()));
  // `PyTuple_Pack` takes its own references, so `value` and `dtype` drop theirs normally on
  // return.
  return checked(PyTuple_Pack(2, value.get(), dtype.get()));
}

PyResult<Ref> term_as_column(Borrowed self) {
  // An empty optional means the term is something other than a plain column reference. `name` owns
  // the text, so it must outlive the `py_text` call that reads the view.
  std::optional<Text> name = ex::as_column(term_of(self));
  if (!name) return Ref::none();
  return py_text(name->view());
}

PyResult<Ref> term_depth(Borrowed self) { return checked(PyLong_FromUnsignedLong(ex::term_depth(term_of(self)))); }
PyResult<Ref> term_node_count(Borrowed self) {
  return checked(PyLong_FromUnsignedLong(ex::term_node_count(term_of(self))));
}

// The shared helper is handed `new_term_object` as its factory. `term_repr` and `term_reduce`
// likewise pass in the class name and the type cell, which keeps the helpers free of this class.
PyResult<Ref> term_conjuncts(Borrowed self) { return held_term_conjuncts(term_of(self), new_term_object); }

// ---- Shared members ---------------------------------------------------------------

PyResult<Ref> term_into_json(Borrowed self) { return held_term_json(term_of(self)); }

PyResult<Ref> term_str(Borrowed self) { return held_term_str(term_of(self)); }
PyResult<Ref> term_repr(Borrowed self) { return held_term_repr("Term", term_of(self)); }

PyResult<Ref> term_reduce(Borrowed self) { return held_term_reduce(term_cell, term_of(self)); }

PyResult<Ref> term_copy(Borrowed self) { return answer(term_of(self)); }
// The memo argument is not read: a term is immutable, so a deep copy needs no more than the
// shallow one does.
PyResult<Ref> term_deepcopy(Call& c) { return answer(term_of(c.self())); }

// Python requires equal objects to have equal hashes, so this must stay in agreement with
// `term_compare_slot`; change the two together.
PyResult<uint64_t> term_hash(Borrowed self) { return term_text_hash(term_of(self)); }
PyResult<Ref> term_stable_hash(Borrowed self) { return held_term_stable_hash(term_of(self)); }

PyResult<Ref> term_compare_slot(Borrowed self, Borrowed other, int op) {
  // NotImplemented lets Python try the other operand and then fall back: against a plain int, `t
  // == 1` ends up False and `t < 1` raises a TypeError.
  if (!is_term(other)) return not_implemented();
  return compare_held_terms(term_of(self), term_of(other), op);
}

PyResult<Ref> term_check_budget(Borrowed self) { return held_term_check_budget(term_of(self)); }

PyResult<Ref> term_columns(Borrowed self) { return text_list(ex::referenced_column_names(term_of(self))); }
PyResult<Ref> term_parameters(Borrowed self) { return text_list(ex::term_parameters(term_of(self))); }
PyResult<Ref> term_explain(Borrowed self) {
  // Has to pass before the text is drawn; its failure is raised and `explain_term_text` is not
  // run.
  KS_PY_TRY(check_writable(term_of(self)));
  return py_text(ex::explain_term_text(term_of(self)));
}
PyResult<Ref> term_simplify(Borrowed self) { return answer(ex::simplify_term(term_of(self))); }

PyResult<Ref> term_is_always_true(Borrowed self) { return bool_object(ex::is_always_true(term_of(self))); }
PyResult<Ref> term_is_always_false(Borrowed self) { return bool_object(ex::is_always_false(term_of(self))); }

// ---- Number slots -------------------------------------------------------------------

// The written order is kept whichever side the Term stands on: `1 - t` is
// 1 - t. A left Term converts the right operand and raises its failure.
template <ex::ArithmeticOperator Op>
PyResult<Ref> term_arithmetic_slot(Borrowed left, Borrowed right) {
  // Python calls this slot with the operands as written, whichever of them is the Term. For `t -
  // 1` the right side is converted. Since a failed conversion raises and does not answer
  // NotImplemented, the right operand's reflected method gets no turn.
  if (is_term(left)) {
    KS_PY_ASSIGN(Term r, term_from_python(right));
    return answer(ex::arithmetic_term(Op, term_of(left), std::move(r)));
  }
  if (!is_term(right)) return not_implemented();
  // Reached for `1 - t`: the left 1 becomes a term and stays the first operand, which matters for
  // subtraction, division and remainder.
  KS_PY_ASSIGN(Term l, term_from_python(left));
  return answer(ex::arithmetic_term(Op, std::move(l), term_of(right)));
}

template <bool Conjoin>
PyResult<Ref> term_junction_slot(Borrowed left, Borrowed right) {
  // Unlike the arithmetic slot, this one works only with a Term on the left: `t & True` builds a
  // term, while `True & t` gets NotImplemented and, as bool cannot handle it either, a TypeError.
  if (!is_term(left)) return not_implemented();
  KS_PY_ASSIGN(Term r, term_from_python(right));
  // Both sides go in as a two-item list in written order. Python groups `a & b & c` as `(a & b) &
  // c`, so the slot runs twice, the second time with the first result on the left.
  std::vector<Term> operands{term_of(left), std::move(r)};
  return answer(Conjoin ? ex::all_of(std::move(operands)) : ex::any_of(std::move(operands)));
}

using M = Members<"Term">;
using AO = ex::ArithmeticOperator;
using CO = ex::Comparison;

// Everything Python sees on the class comes from these rows; a function without a row cannot be
// reached. Signatures without `$self` are called on the class and build a term from nothing but
// their arguments. There are no in-place slots, so `t += 1` goes through the add slot and rebinds
// `t` to a new term.
const MemberRow kTermMembers[] = {
    M::method<"parse(text)", &term_parse>("Parse one term from its canonical text."),
    M::method<"from_json(document)", &term_from_json>("Read one term from its structural JSON document."),
    M::method<"into_json($self)", &term_into_json>("The structural JSON document of this term."),
    M::method<"bind($self, schema, parameters=None)", &term_bind>(
        "Resolve this term against a struct root schema."),
    M::method<"field($self, schema)", &term_field>("The output field this term produces against a schema."),
    M::method<"column(name)", &term_column>("A reference to the top-level column `name`, taken as one name."),
    M::method<"literal(value)", &term_literal>("A constant whose data type is inferred from the value."),
    M::method<"typed_literal(dtype, value)", &term_typed_literal>("A constant of the given data type."),
    M::method<"parameter(name)", &term_parameter>("A reference to the parameter `name`."),
    M::method<"always_true()", &term_always_true>("The constant true."),
    M::method<"always_false()", &term_always_false>("The constant false."),
    M::method<"all(operands)", &term_all>("Conjoin many terms into one; empty is true."),
    M::method<"any(operands)", &term_any>("Disjoin many terms into one; empty is false."),
    M::method<"call(function, arguments)", &term_call>("A call of a built-in or a registered user function."),
    M::method<"case(branches, otherwise=None)", &term_case>("A searched conditional over (when, then) pairs."),
    M::method<"add($self, other)", &term_arithmetic<AO::Add>>("Build `self + other` without evaluating either side."),
    M::method<"subtract($self, other)", &term_arithmetic<AO::Sub>>("Build `self - other` without evaluating either side."),
    M::method<"multiply($self, other)", &term_arithmetic<AO::Mul>>("Build `self * other` without evaluating either side."),
    M::method<"divide($self, other)", &term_arithmetic<AO::Div>>("Build `self / other` without evaluating either side."),
    M::method<"remainder($self, other)", &term_arithmetic<AO::Rem>>("Build `self % other` without evaluating either side."),
    M::method<"negate($self)", &term_negate>("Build `-self`, folding a numeric constant."),
    M::method<"compare($self, comparison, other)", &term_compare>("Build `self <comparison> other`."),
    M::method<"eq($self, other)", &term_comparison<CO::Eq>>("Build `self = other`."),
    M::method<"ne($self, other)", &term_comparison<CO::NotEq>>("Build `self <> other`."),
    M::method<"lt($self, other)", &term_comparison<CO::Lt>>("Build `self < other`."),
    M::method<"le($self, other)", &term_comparison<CO::LtEq>>("Build `self <= other`."),
    M::method<"gt($self, other)", &term_comparison<CO::Gt>>("Build `self > other`."),
    M::method<"ge($self, other)", &term_comparison<CO::GtEq>>("Build `self >= other`."),
    M::method<"is_in($self, values)", &term_is_in>("Build `self in (values...)`."),
    M::method<"between($self, low, high)", &term_between>("Build `self between low and high`."),
    M::method<"is_null($self)", &term_is_null>("Build `self is null`."),
    M::method<"is_not_null($self)", &term_is_not_null>("Build `self is not null`."),
    M::method<"like($self, pattern)", &term_like<false>>("Build `self like pattern`."),
    M::method<"ilike($self, pattern)", &term_like<true>>("Build `self ilike pattern`."),
    M::method<"glob($self, pattern)", &term_glob>("Build `self glob pattern`."),
    M::method<"cast($self, dtype)", &term_cast<false>>("A cast that refuses values the data type cannot hold."),
    M::method<"try_cast($self, dtype)", &term_cast<true>>("A cast that turns values the data type cannot hold into null."),
    M::method<"child($self, name)", &term_child>("Read a struct child by name, resolved case-insensitively."),
    M::method<"at($self, index)", &term_at>("Read a serie element by position."),
    M::method<"slice($self, start=None, end=None)", &term_slice>("Read a run of serie elements."),
    M::method<"path($self, segments)", &term_path>("Append a whole path of steps at once."),
    M::method<"as_literal($self)", &term_as_literal>("The (value, dtype) of a constant, else None."),
    M::method<"as_column($self)", &term_as_column>("The name of a plain column reference, else None."),
    M::method<"depth($self)", &term_depth>("The nesting depth, the term itself counting as one level."),
    M::method<"node_count($self)", &term_node_count>("The number of nodes, counted up to 100001."),
    M::method<"conjuncts($self)", &term_conjuncts>("The top-level `and` operands, flattened."),
    M::method<"check_budget($self)", &term_check_budget>("Raise past the depth or node limit."),
    M::method<"columns($self)", &term_columns>("Every top-level column this term reads, in first-seen order."),
    M::method<"parameters($self)", &term_parameters>("Every parameter this term names, in first-seen order."),
    M::method<"explain($self)", &term_explain>("The tree of this term, drawn one node per line."),
    M::method<"simplify($self)", &term_simplify>("This term with the same answer and fewer nodes."),
    M::method<"stable_hash($self)", &term_stable_hash>("The hash of the canonical text, the same in every process."),
    M::method<"__reduce__($self)", &term_reduce>(),
    M::method<"__copy__($self)", &term_copy>(),
    M::method<"__deepcopy__($self, _memo)", &term_deepcopy>(),
    getter("is_literal", &term_is_literal, "Whether this term is a constant."),
    getter("is_always_true", &term_is_always_true, "Whether this term is the constant true or an empty `and`."),
    getter("is_always_false", &term_is_always_false, "Whether this term is the constant false or an empty `or`."),
    M::constructor<"Term(text)", &term_new>(),
    slot(Py_tp_repr, &unary_shim<&term_repr>),
    slot(Py_tp_str, &unary_shim<&term_str>),
    slot(Py_tp_hash, &hash_shim<&term_hash>),
    slot(Py_tp_richcompare, &richcompare_shim<&term_compare_slot>),
    slot(Py_nb_add, &binary_shim<&term_arithmetic_slot<AO::Add>>),
    slot(Py_nb_subtract, &binary_shim<&term_arithmetic_slot<AO::Sub>>),
    slot(Py_nb_multiply, &binary_shim<&term_arithmetic_slot<AO::Mul>>),
    slot(Py_nb_true_divide, &binary_shim<&term_arithmetic_slot<AO::Div>>),
    slot(Py_nb_remainder, &binary_shim<&term_arithmetic_slot<AO::Rem>>),
    slot(Py_nb_and, &binary_shim<&term_junction_slot<true>>),
    slot(Py_nb_or, &binary_shim<&term_junction_slot<false>>),
    slot(Py_nb_negative, &unary_shim<&term_negate>),
    slot(Py_nb_invert, &unary_shim<&term_invert>),
};

// The size and the deallocator must name the same struct that `new_object` creates, or memory
// would be laid out or released wrongly.
const ClassSpec kTermSpec{"Term",
                          "A recursive, typed tree: a column, a constant, a comparison, a function.",
                          nullptr,
                          false,
                          sizeof(TermObject),
                          &dealloc_shim<TermObject>,
                          kTermMembers};

}  // namespace

// Holds the Python type made from the spec. Both `is_term` and `new_term_object` read it through
// `get_or_panic`, so the type must exist before either is called.
TypeCell term_cell{kTermSpec};

// The guard to run before `held_term`, which does not check the type itself.
bool is_term(Borrowed o) { return is_instance_of(o, term_cell.get_or_panic()); }

// Public twin of `term_of`: the reference borrows from the object, so copy the term if it must
// outlive `o`.
const Term& held_term(Borrowed o) { return as_object<TermObject>(o)->value; }

// Always uses the class in `term_cell`, so terms built from an instance of another type made by
// `term_new` come back as plain Terms.
PyResult<Ref> new_term_object(Term t) { return new_object<TermObject>(term_cell.get_or_panic(), std::move(t)); }

}  // namespace kestrum::py
