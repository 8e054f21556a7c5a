#pragma once
// Binding: a term resolved against one struct root into a tree of typed
// nodes. Column references become positions, parameters literals, constant
// sub-trees literals, every operand carries the data type its operator
// needs (implicit casts where it differs), and the operands of `and` and
// `or` stand cheapest first. The bound tree is what the row and batch
// evaluators run; nothing is typed or resolved after binding.
//
// Binding is a pure function of the term, the root and the parameter values.
// A bound tree is immutable and may be evaluated from several threads.
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kestrum/datatype/datatype.h"
#include "kestrum/error/error.h"
#include "kestrum/expression/functions.h"
#include "kestrum/expression/like.h"
#include "kestrum/expression/term.h"
#include "kestrum/field/field.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::expression {

// The kinds of bound nodes: the term kinds, with a Column in the place of a
// one-step path and no Parameter.
enum class BoundKind : uint8_t {
  Literal,
  Column,
  Path,
  And,
  Or,
  Not,
  Compare,
  In,
  Between,
  IsNull,
  IsNotNull,
  Like,
  Glob,
  Arithmetic,
  Negate,
  Function,
  Cast,
  Case,
  Struct,
  Serie,
  Map,
};

class BoundTerm;

// One step of a bound path: the segment and the field it reaches; a `where`
// step holds its predicate bound against the serie's struct element.
struct BoundStep {
  FieldSegment segment;
  Field field{Text(), DataType(), true};
  std::shared_ptr<const BoundTerm> predicate;
};

// One node. Operands follow the term model's child order:
//   Not, IsNull, IsNotNull, Negate, Cast, Like, Glob: [operand]
//   Compare, Arithmetic: [left, right]   In: [operand, items...]
//   Between: [operand, low, high]        Path: [start column]
//   And, Or, Function, Struct, Serie: the operands in order
//   Case: [when, then, ..., otherwise?]  Map: [key, value, ...]
class BoundTerm {
 public:
  Field field{Text(), DataType(), true};
  BoundKind kind = BoundKind::Literal;
  // Compare: the Comparison; Arithmetic: the operator; Like: 1 for ilike;
  // Cast: 1 for try_cast (0 also for the implicit casts of binding).
  uint8_t op = 0;
  bool has_otherwise = false;  // Case
  bool implicit = false;       // Cast: inserted by binding, not written
  uint32_t cost = 0;
  Scalar value;                    // Literal
  // Literal: the type a constant operand of a decimal arithmetic had before
  // it was fitted to the result's type, which the term it spells keeps.
  std::optional<DataType> written_dtype;
  uint64_t column = 0;             // Column
  std::string pattern;             // Like, Glob
  std::optional<char32_t> escape;  // Like
  // Like: the pattern read once at binding, shared by copies of the node.
  std::shared_ptr<const LikeMatcher> matcher;
  FunctionRef function;            // Function
  std::vector<BoundTerm> operands;
  std::vector<BoundStep> steps;  // Path
  // In over literals of an ordered type: the non-null candidates sorted
  // under the tested type, so a row costs one search, not one comparison
  // per candidate; and whether a null candidate was among them.
  std::shared_ptr<const std::vector<Scalar>> sorted_candidates;
  bool has_null_candidate = false;
  // The same candidates as one Arrow array of the tested type, built once at
  // binding for the batch tier's hash lookup (null when they have no array).
  std::shared_ptr<const arrow::Array> candidate_array;

  const DataType& dtype() const noexcept { return field.dtype(); }
  bool is_literal() const noexcept { return kind == BoundKind::Literal; }
  std::size_t branch_count() const noexcept { return (operands.size() - (has_otherwise ? 1 : 0)) / 2; }
};

// The answer of binding: the root it was bound against, the root node, and
// the term the bound tree spells.
struct Bound {
  Field schema;
  BoundTerm root;
  Term term;

  const Field& field() const noexcept { return root.field; }
  // The root node's data type is null or boolean.
  bool is_predicate() const noexcept;
};

using ParameterValues = std::span<const std::pair<Text, Scalar>>;

// The whole of binding: the struct root check, the expression limits,
// parameter substitution (absent values: only a term without parameters
// binds), simplification, then the nodes.
Result<Bound> bind_term(const Term& t, const Field& schema, std::optional<ParameterValues> parameters);
// As a predicate: the root must type as boolean or null.
Result<Bound> bind_filter(const Term& t, const Field& schema, std::optional<ParameterValues> parameters);

// One node and, recursively, its operands; fitted to `expected` when given.
Result<BoundTerm> bind_node(const Term& t, const Field& schema, const DataType* expected);
// A node whose data type differs from `expected`: a literal converted, any
// other node wrapped in an implicit cast.
Result<BoundTerm> fit_to_expected(BoundTerm node, const DataType* expected);

// The type both sides of a comparison are bound with.
Result<DataType> common_compare_type(const Field& schema, const Term& left, const Term& right);
// The type the operand and every item of an `in` (or the bounds of a
// `between`) are bound with.
Result<DataType> common_list_type(const Field& schema, const Term& operand, std::span<const Term> items);
// The value of a term that reads no column and names no parameter, with its
// data type; nothing when it has none.
Result<std::optional<std::pair<Scalar, DataType>>> constant_value_of(const Field& schema, const Term& t);

// Whether a typed literal converts to `target` without loss.
bool literal_fits_datatype(const DataType& target, const Scalar& value, const DataType& own);
// Whether a term is a constant other than null that `target` holds without
// loss; typing and binding decide comparisons by it alike.
Result<bool> constant_fits(const Field& schema, const Term& t, const DataType& target);
// The type both arithmetic operands are bound at, or nothing (temporal
// operands keep their own).
std::optional<DataType> expected_operand_datatype(const DataType& result, const DataType& left,
                                                  const DataType& right);

// The term a bound node stands for.
Term unbind_term(const BoundTerm& node);
FieldSegment segment_of_bound_step(const BoundStep& step);

// The explain tree of a bound tree: one line per node, its label, its data
// type, whether it may be null and its cost; columns named from `schema`.
std::string explain_bound_text(const BoundTerm& root, const Field& schema);

}  // namespace kestrum::expression
