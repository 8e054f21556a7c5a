#pragma once
// The Python classes over the expression language (Term, Filter, FieldPath),
// the coercions every expression member takes its operands through, and the
// module functions of the user-function registry and the grammar's words.
#include <optional>
#include <utility>
#include <vector>

#include "kestrum/expression/term.h"
#include "kestrum/field/field.h"
#include "kspy/glue/class_table.h"
#include "kspy/glue/object.h"

namespace kestrum::py {

// Term and Filter both hold one term (a Filter's is its predicate).
using TermObject = FrozenObject<expression::Term>;
using FieldPathObject = FrozenObject<expression::FieldPath>;

extern TypeCell term_cell;
extern TypeCell filter_cell;
extern TypeCell field_path_cell;

bool is_term(Borrowed o);
bool is_filter(Borrowed o);
bool is_field_path(Borrowed o);
// The term a Term or a Filter object holds; `o` must be one.
const expression::Term& held_term(Borrowed o);

PyResult<Ref> new_term_object(expression::Term t);
PyResult<Ref> new_filter_object(expression::Term predicate);
PyResult<Ref> new_field_path_object(expression::FieldPath path);

// ---- Coercions ------------------------------------------------------------------

// A Term or a Filter: its term; anything else through scalar_from_python,
// then text is read as expression text and any other value is a literal.
PyResult<expression::Term> term_from_python(Borrowed o);
// Any iterable, each item as term_from_python, in order.
PyResult<std::vector<expression::Term>> terms_from_python(Borrowed o);
// A Filter or a Term: its term; anything else through scalar_from_python,
// then the filter a plain value stands for (text, null, a boolean, a list).
PyResult<expression::Term> filter_from_python(Borrowed o);
// A predicate, optionally after the keyword `where` (any letter case), held
// to the term limits; error positions are those of the whole text.
Result<expression::Term> parse_filter_text(std::string_view text);

// None: no bindings; a dict: (name, value) per item, keys str.
PyResult<std::vector<std::pair<Text, Scalar>>> parameters_from_python(Borrowed o);
// The two arguments of a bind, checked in this order: `parameters` is None
// or a dict, then the schema is read, then the parameters' values.
struct BindArguments {
  Field schema;
  // None when no parameters are given: parameters stay unbound.
  std::optional<std::vector<std::pair<Text, Scalar>>> values;
};
PyResult<BindArguments> bind_arguments_from_python(Borrowed schema, Borrowed parameters);

// ---- Shared members of Term and Filter -----------------------------------------

// The writers of text, documents and trees recurse once per level, so a
// term built past this depth (far past the 32 levels text may hold) is
// refused with ValueError instead of exhausting the stack.
inline constexpr uint32_t kMaxWritableDepth = 4096;
PyStatus check_writable(const expression::Term& t);

// `Name("text")`: the canonical text as a Python string literal.
PyResult<Ref> expression_repr(std::string_view class_name, std::string_view text);
// XXH3-64 (seed 0) of the canonical text.
PyResult<uint64_t> term_text_hash(const expression::Term& t);
// The six comparisons of two terms by the total order of terms.
PyResult<Ref> compare_held_terms(const expression::Term& a, const expression::Term& b, int op);
// A new list of str.
PyResult<Ref> text_list(const std::vector<Text>& items);

// The writing members Term and Filter share, over the term either holds.
PyResult<Ref> held_term_json(const expression::Term& t);
PyResult<Ref> held_term_str(const expression::Term& t);
PyResult<Ref> held_term_repr(std::string_view class_name, const expression::Term& t);
// `(cls, (text,))`: both classes rebuild from their canonical text.
PyResult<Ref> held_term_reduce(TypeCell& cls, const expression::Term& t);
PyResult<Ref> held_term_stable_hash(const expression::Term& t);
PyResult<Ref> held_term_check_budget(const expression::Term& t);
// A new list of the conjuncts, each boxed by `box` (a Term or a Filter).
PyResult<Ref> held_term_conjuncts(const expression::Term& t, PyResult<Ref> (*box)(expression::Term));

// Registers Term, Filter, FieldPath and the expression functions, in the
// module's order.
PyStatus register_expression_classes(PyObject* module);
PyStatus register_expression_functions(PyObject* module);

// The rows of the user-function module functions (also served by the test
// module, whose copy of the registry it may poison).
extern const MemberRow kUserFunctionRows[4];

}  // namespace kestrum::py
