#pragma once
// Reading statements: a plan's clauses (create, write, select, from, where,
// order by, limit, offset, in that fixed order), the clause bodies they share
// (targets, property lists, row counts, projection lists), and sequences of
// statements separated by ";".
//
// Every reader works on a TokenStream at its cursor and leaves it after what
// it consumed; the entries that take a whole text require its end and hold
// every term to the term limits.
#include <cstdint>
#include <string_view>

#include "kestrum/error/error.h"
#include "kestrum/expression/plan.h"
#include "kestrum/expression/selector.h"
#include "kestrum/expression/tokens.h"

namespace kestrum::expression {

// The 17 words that open or continue a clause and so end a write's verb
// words without a target (by, on, from, with, where, order, ...).
bool is_clause_keyword(std::string_view word) noexcept;

Result<Target> parse_target(TokenStream& s);
Result<Properties> parse_properties(TokenStream& s);
Result<uint64_t> parse_row_count(TokenStream& s);
Result<Selector> parse_projection_list(TokenStream& s);
Result<Projection> parse_projection(TokenStream& s);
Result<Plan> parse_plan_statement(TokenStream& s);

// Whole texts.
Result<Plan> parse_plan(std::string_view text);
// One projection list, optionally after the keyword `select`, and nothing
// after it: a further clause is "expected the end of the expression, got ...".
Result<Selector> parse_selector_text(std::string_view text);
Result<Projection> parse_projection_text(std::string_view text);
Result<Target> parse_target_text(std::string_view text);
// Statements separated by ";": a lone `select` list is a Selector, a lone
// `where` a Filter, any other statement a Plan; several make a Sequence.
Result<Expression> parse_expression_text(std::string_view text);
// The selector of a `select` statement; any other statement is refused as
// "expected a `select` clause, got `{text}`" at "$".
Result<Selector> expect_select_clause(Expression statement);

// Metadata from `with (...)` properties: later pairs of a name replace
// earlier ones, then every entry passes the metadata gate.
Result<metadata::Metadata> metadata_from_properties(const Properties& properties);

}  // namespace kestrum::expression
