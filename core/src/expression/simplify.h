#pragma once
// Simplification: a term with the same answer and fewer nodes. Boolean
// constants decide or drop junction operands, repeated operands go, equality
// tests of one term merge into one `in` list, a literal moves to the right of
// a comparison and a comparison with null folds, negations are pushed down.
// Nothing but boolean literals is evaluated; arithmetic is not folded.
//
// Repeated operands and same tested terms are found through the terms'
// structural hashes, so a junction of n operands costs time linear in n.
#include <span>
#include <utility>
#include <vector>

#include "kestrum/error/error.h"

#include "kestrum/expression/term.h"

namespace kestrum::expression {

Term simplify_term(const Term& t);

// Every parameter replaced by the literal of its value: the first entry whose
// name equals the parameter's ignoring ASCII case (a value with no data type
// becomes the null literal). A parameter without an entry is refused with
// InvalidRecord at "$".
Result<Term> substitute_parameters(const Term& t, std::span<const std::pair<Text, Scalar>> values);

// The rules of the junctions, comparisons and in-lists, for callers that
// build those nodes from parts (the operands are simplified here).
Term simplify_and(std::span<const Term> operands);
Term simplify_or(std::span<const Term> operands);
Term simplify_compare(Term left, Comparison c, Term right);
Term simplify_in(Term tested, std::vector<Term> candidates);

// The comparison that answers the opposite (lt and gt_eq, ...).
Comparison negated_comparison(Comparison c) noexcept;
// The comparison with its sides swapped (lt and gt, ...).
Comparison mirrored_comparison(Comparison c) noexcept;

}  // namespace kestrum::expression
