// The coercions of expression operands and the members Term and Filter share.
#include <string>

#include "kestrum/error/try.h"
#include "kestrum/expression/parse.h"
#include "kestrum/expression/plan.h"
#include "kestrum/expression/statement.h"
#include "kestrum/expression/tokens.h"
#include "kestrum/expression/selection.h"
#include "kestrum/expression/term_json.h"
#include "kestrum/expression/term_order.h"
#include "kestrum/expression/text.h"
#include "kestrum/hash/xxh3.h"
#include "kestrum/scalar/containers.h"
#include "kspy/datatype/datatype_object.h"
#include "kspy/expression/expression_objects.h"
#include "kspy/expression/plan_objects.h"
#include "kspy/field/args.h"
#include "kspy/glue/args.h"
#include "kspy/glue/collect.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/slots.h"
#include "kspy/glue/text.h"
#include "kspy/scalar/from_python.h"

namespace kestrum::py {

using expression::Term;

// A Term or Filter gives a copy of the term it holds, with no trip through text, so a Filter can
// serve as an operand anywhere a Term can. Text is parsed only after it has become a Scalar.
PyResult<Term> term_from_python(Borrowed o) {
  if (is_term(o) || is_filter(o)) return held_term(o);
  KS_PY_ASSIGN(Scalar value, scalar_from_python(o));
  return from_core(expression::term_from_scalar(value));
}

// An object that is not iterable fails with Python's own error from PyObject_GetIter. A str is
// iterable, so it is read as one term per character and not as a single expression.
PyResult<std::vector<Term>> terms_from_python(Borrowed o) {
  Ref iterator = Ref::steal(PyObject_GetIter(o.get()));
  if (!iterator) return error_set();
  return collect_python_items(iterator.borrow(), [](Borrowed item) { return term_from_python(item); });
}

namespace {

// Accepts one complete predicate: `where a > 1` and `a > 1` give the same term. Tokens left after
// it are an error, and the limits are checked on the finished term.
Result<Term> parse_predicate_text(std::string_view text) {
  KS_ASSIGN_OR_RETURN(expression::TokenStream stream, expression::tokenize_expression(text));
  // The keyword is skipped as a token, not cut from the text, which keeps error positions counted
  // from the start of what the caller passed.
  if (stream.is_word("where")) stream.advance();
  KS_TRY(stream.enter_nesting());
  auto term = expression::parse_or(stream);
  // Left before the result is looked at, so the nesting count is balanced when the parse failed as
  // well.
  stream.leave_nesting();
  if (!term) return term;
  KS_TRY(stream.expect_end());
  KS_TRY(expression::check_expression_limits(*term));
  return term;
}

}  // namespace

Result<Term> parse_filter_text(std::string_view text) {
  // This first parse decides the outcome. The second one below can never turn a failure into a
  // success; it only finds a better message when the text is a valid statement of another kind.
  Result<Term> term = parse_predicate_text(text);
  if (term) return term;
  // A whole statement where only a filter is taken: named as what it is.
  Result<expression::Expression> statement = expression::parse_expression_text(text);
  // If the text is no statement at all, or parses as a filter, the first error is returned
  // unchanged, with its position.
  if (statement && statement->kind() != expression::ExpressionKind::Filter) {
    return Error::invalid_record(Text::from_static("$"),
                                 Text::from_lossy("expected a `where` clause, got `" +
                                                  expression::expression_text(*statement, true) + "`"));
  }
  return term;
}

namespace {

// Text is a `where` clause, a list the conjunction of its items (each read
// by these rules); null, booleans and the refusal are the core's.
Result<Term> filter_term_from_scalar(const Scalar& value, uint32_t depth) {
  if (auto text = scalar::scalar_text(value)) return parse_filter_text(*text);
  // The recursion goes one level deeper for each nested list. At kMaxTermDepth a list is no longer
  // walked and falls through to filter_from_value, which bounds the stack use on deep input.
  if (scalar::is_serie_kind(value.kind()) && depth < expression::kMaxTermDepth) {
    std::vector<Term> items;
    for (const Scalar& element : value.serie_items()) {
      KS_ASSIGN_OR_RETURN(Term t, filter_term_from_scalar(element, depth + 1));
      items.push_back(std::move(t));
    }
    // For the list `a > 1`, [`b < 2`, true], the first item is parsed at depth 1, the inner list
    // makes its own conjunction from items read at depth 2, and the two results are joined here.
    // One bad item fails the whole list.
    return expression::all_of(std::move(items));
  }
  KS_ASSIGN_OR_RETURN(expression::Filter f, expression::filter_from_value(value));
  return f.term();
}

}  // namespace

PyResult<Term> filter_from_python(Borrowed o) {
  if (is_term(o) || is_filter(o)) return held_term(o);
  // Must come before the scalar conversion, which is meant for plain values. A filter expression
  // gives its term; any other kind is refused in the same words parse_filter_text uses for
  // statement text.
  if (is_expression(o)) {
    const expression::Expression& e = as_object<ExpressionObject>(o)->value;
    if (e.kind() == expression::ExpressionKind::Filter) return e.filter_term();
    return from_core(Result<Term>(Error::invalid_record(
        Text::from_static("$"), Text::from_lossy("expected a `where` clause, got `" +
                                                 expression::expression_text(e, true) + "`"))));
  }
  KS_PY_ASSIGN(Scalar value, scalar_from_python(o));
  return from_core(filter_term_from_scalar(value, 0));
}

// A null handle and None both give an empty list, so a caller that must tell `no parameters` from
// `an empty dict` has to check first, as bind_arguments_from_python does. Bindings keep the dict's
// order.
PyResult<std::vector<std::pair<Text, Scalar>>> parameters_from_python(Borrowed o) {
  std::vector<std::pair<Text, Scalar>> bindings;
  if (!o || o.get() == Py_None) return bindings;
  if (!PyDict_Check(o.get())) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'dict'", Py_TYPE(o.get())->tp_name);
    note_processing("parameters");
    return error_set();
  }
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(o.get(), &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'str'", Py_TYPE(key)->tp_name);
      return error_set();
    }
    KS_PY_ASSIGN(std::string_view name, str_utf8(key));
    KS_PY_ASSIGN(Scalar scalar, scalar_from_python(value));
    // The name is copied because the view points into the key's own storage, and the binding may
    // outlive the dict.
    bindings.emplace_back(Text::copy_unchecked(name), std::move(scalar));
  }
  return bindings;
}

PyResult<BindArguments> bind_arguments_from_python(Borrowed schema, Borrowed parameters) {
  const bool no_parameters = parameters.get() == nullptr || parameters.get() == Py_None;
  // Checked ahead of the schema so that a wrong `parameters` type is reported even when the schema
  // is bad as well. The values are converted only after the schema has been read.
  if (!no_parameters && !PyDict_Check(parameters.get())) {
    return raise_message(PyExc_TypeError, "argument 'parameters' must be None or a dict");
  }
  KS_PY_ASSIGN(Field root, field_from_python(schema));
  BindArguments out{std::move(root), std::nullopt};
  if (!no_parameters) {
    // An empty dict sets `values` to an empty vector, while None leaves it unset. The two mean
    // different things to the code that binds.
    KS_PY_ASSIGN(out.values, parameters_from_python(parameters));
  }
  return out;
}

PyResult<Ref> expression_repr(std::string_view class_name, std::string_view text) {
  std::string out(class_name);
  out.push_back('(');
  write_python_quoted(out, text);
  out.push_back(')');
  return py_text(out);
}

PyStatus check_writable(const Term& t) {
  // A term of exactly 4096 levels passes and one of 4097 is refused. Any new member that writes a
  // term should call this first, as the writers below do, because they recurse by depth.
  uint32_t depth = expression::term_depth(t);
  if (depth <= kMaxWritableDepth) return {};
  return raise_message(PyExc_ValueError, "expected a term within " + std::to_string(kMaxWritableDepth) +
                                             " levels to write, got " + std::to_string(depth) +
                                             " levels; text and documents hold at most 32");
}

// Hashing needs the canonical text, so a term too deep to write cannot be hashed either and raises
// ValueError. Terms with the same canonical text have the same hash.
PyResult<uint64_t> term_text_hash(const Term& t) {
  KS_PY_TRY(check_writable(t));
  return xxhash::xxh3_64(expression::term_text(t));
}

// One three-way comparison answers all six operators, so equality and ordering cannot disagree.
PyResult<Ref> compare_held_terms(const Term& a, const Term& b, int op) {
  return compare_answer(expression::compare_terms(a, b), op);
}

PyResult<Ref> text_list(const std::vector<Text>& items) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return error_set();
  for (std::size_t i = 0; i < items.size(); ++i) {
    KS_PY_ASSIGN(Ref item, py_text(items[i].view()));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}


PyResult<Ref> held_term_json(const Term& t) {
  KS_PY_TRY(check_writable(t));
  KS_PY_ASSIGN(std::string text, from_core(expression::term_to_json(t)));
  return py_text(text);
}

PyResult<Ref> held_term_str(const Term& t) {
  KS_PY_TRY(check_writable(t));
  return py_text(expression::term_text(t));
}

PyResult<Ref> held_term_repr(std::string_view class_name, const Term& t) {
  KS_PY_TRY(check_writable(t));
  return expression_repr(class_name, expression::term_text(t));
}

PyResult<Ref> held_term_reduce(TypeCell& cls, const Term& t) {
  KS_PY_TRY(check_writable(t));
  KS_PY_ASSIGN(Ref text, py_text(expression::term_text(t)));
  // The format builds the nested tuple and takes its own references to the class and the text, so
  // the local Ref can still release its share. Calling the class with that text parses it again.
  return checked(Py_BuildValue("(O(O))", reinterpret_cast<PyObject*>(cls.get_or_panic()), text.get()));
}

PyResult<Ref> held_term_stable_hash(const Term& t) {
  KS_PY_ASSIGN(uint64_t h, term_text_hash(t));
  // The unsigned conversion keeps hashes of 2^63 and above positive in Python.
  return checked(PyLong_FromUnsignedLongLong(h));
}

// Checks against the core's limits for expressions, which are separate from kMaxWritableDepth: a
// term may be shallow enough to write and still be refused here.
PyResult<Ref> held_term_check_budget(const Term& t) {
  KS_PY_TRY(from_core(expression::check_expression_limits(t)));
  return Ref::none();
}

PyResult<Ref> held_term_conjuncts(const Term& t, PyResult<Ref> (*box)(Term)) {
  std::vector<Term> parts = expression::conjuncts(t);
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(parts.size())));
  if (!list) return error_set();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Each conjunct is moved out of the local vector into its new object. If `box` fails, the list
    // and the objects already in it are released.
    KS_PY_ASSIGN(Ref item, box(std::move(parts[i])));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

}  // namespace kestrum::py
