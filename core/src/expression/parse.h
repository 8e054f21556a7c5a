#pragma once
// Reading expression text: one term (`parse_expression`), a field path
// (`parse_field_path`), and the `or` level that statement clauses and path
// brackets read terms with.
//
// Recursive descent over the token vector. Every level that recurses enters
// one nesting level first (32 at most), so the parser's own recursion is
// bounded whatever the text; binary operator chains and operand lists do not
// recurse and are bounded by the node budget, which the parser keeps as it
// builds so that an oversized text stops early instead of growing a tree.
#include <string>
#include <string_view>

#include "kestrum/error/error.h"
#include "kestrum/expression/term.h"
#include "kestrum/expression/tokens.h"

namespace kestrum::expression {

// The whole text as exactly one term, held to the term limits.
Result<Term> parse_expression(std::string_view text);
// The `or` level at the stream's cursor.
Result<Term> parse_or(TokenStream& stream);
// A field path: segments and an optional `as` alias; the empty text is the
// root.
Result<FieldPath> parse_field_path(std::string_view text);
// A host value where a term is expected: a text is read as one term, any
// other value is the literal of its value and inferred data type.
Result<Term> term_from_scalar(const Scalar& value);

// The alias rules: an empty alias and an alias on the root are refused.
Result<FieldPath> set_field_path_alias(FieldPath path, std::optional<Text> alias);
// A text-like value becomes a key segment; anything else is refused.
Result<FieldSegment> key_segment_from_scalar(const Scalar& value);
// A builder's child step: a name the text form can hold (an empty name has
// no written form that reads back).
Result<FieldSegment> field_segment_from_name(std::string_view name);
// A builder's `in`: at least one candidate, as the text form needs.
Result<Term> in_list_term(Term operand, std::vector<Term> candidates);

}  // namespace kestrum::expression
