/*
 * Turns a Term into a tree of BoundTerm nodes, with columns resolved to indexes, operands brought
 * to shared types and constants folded, and turns such a tree back into a Term. bind_term prepares
 * the whole term and calls bind_node, which builds a node, folds it and fits it to the type its
 * parent expects; build_node comes back to bind_node for the children. The shared types of
 * comparisons and lists are chosen by functions that themselves bind constant operands to see
 * whether they fit. unbind_term mirrors build_node, so a change to a node's layout has to be made
 * in both.
 */
#include "kestrum/arrow/values.h"
#include "kestrum/expression/bind.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "kestrum/datatype/merge.h"
#include "kestrum/datatype/params.h"
#include "kestrum/error/try.h"
#include "kestrum/expression/cast_value.h"
#include "kestrum/expression/compare.h"
#include "kestrum/expression/errors.h"
#include "kestrum/expression/eval_row.h"
#include "kestrum/expression/simplify.h"
#include "kestrum/expression/text.h"
#include "kestrum/expression/typing.h"
#include "kestrum/value/canonical/struct_root.h"
#include "kestrum/value/canonical/walk.h"

namespace kestrum::expression {

namespace {

using datatype::DataTypeKindTag;
using Tag = DataTypeKindTag;

// The path is a fixed `$`, so the reason itself has to say which part of the term was refused.
Error binding_error(std::string reason) {
  return Error::invalid_record(Text::from_static("$"), Text::copy_unchecked(reason));
}

// The weight of one column read, against 1 for a cast or a function call. Nodes are thus ranked
// first by how many columns they read: two columns weigh 2048, one column under a cast 1025.
constexpr uint32_t kColumnCost = 1024;

// `start` is the node's own cost on top of its operands: a function over two plain columns gets 1
// + 1024 + 1024 = 2049.
uint32_t sum_costs(std::span<const BoundTerm> nodes, uint32_t start = 0) noexcept {
  uint32_t total = start;
  for (const BoundTerm& n : nodes) total += n.cost;
  return total;
}

// A node of `kind` over `operands` with the text field of `t`.
BoundTerm node_of(BoundKind kind, Field field, std::vector<BoundTerm> operands, uint32_t cost) {
  BoundTerm n;
  n.kind = kind;
  n.field = std::move(field);
  n.operands = std::move(operands);
  n.cost = cost;
  return n;
}

// Called for And, Or, In, Between, IsNull and IsNotNull, the cases of build_node that serve two
// kinds at once. A kind without a case here, Path among them, would come back as Literal.
BoundKind bound_kind_of(TermKind k) noexcept {
  // The numbering is shared; Path keeps its place (a one-step path becomes a
  // Column) and no Parameter reaches a node.
  switch (k) {
    case TermKind::And: return BoundKind::And;
    case TermKind::Or: return BoundKind::Or;
    case TermKind::Not: return BoundKind::Not;
    case TermKind::Compare: return BoundKind::Compare;
    case TermKind::In: return BoundKind::In;
    case TermKind::Between: return BoundKind::Between;
    case TermKind::IsNull: return BoundKind::IsNull;
    case TermKind::IsNotNull: return BoundKind::IsNotNull;
    case TermKind::Like: return BoundKind::Like;
    case TermKind::Glob: return BoundKind::Glob;
    case TermKind::Arithmetic: return BoundKind::Arithmetic;
    case TermKind::Negate: return BoundKind::Negate;
    case TermKind::Function: return BoundKind::Function;
    case TermKind::Cast: return BoundKind::Cast;
    case TermKind::Case: return BoundKind::Case;
    case TermKind::Struct: return BoundKind::Struct;
    case TermKind::Serie: return BoundKind::Serie;
    case TermKind::Map: return BoundKind::Map;
    default: return BoundKind::Literal;
  }
}

// Puts the cheap operands of an and/or first. The sort is stable, so operands of equal cost keep
// the order they were written in.
void order_by_cost(std::vector<BoundTerm>& operands) {
  std::stable_sort(operands.begin(), operands.end(),
                   [](const BoundTerm& a, const BoundTerm& b) { return a.cost < b.cost; });
}

// Binds the terms in order, each against the same expected type, and stops at the first failure. A
// null `expected` leaves every operand in its own type.
Result<std::vector<BoundTerm>> bind_all(std::span<const Term> terms, const Field& schema, const DataType* expected) {
  std::vector<BoundTerm> out;
  out.reserve(terms.size());
  for (const Term& t : terms) {
    KS_ASSIGN_OR_RETURN(BoundTerm b, bind_node(t, schema, expected));
    out.push_back(std::move(b));
  }
  return out;
}

// The limits are checked before typing because callers reach this with subterms directly, not only
// through bind_term.
Result<DataType> term_datatype(const Term& t, const Field& schema) {
  KS_TRY(check_expression_limits(t));
  KS_ASSIGN_OR_RETURN(Field f, type_term(t, schema));
  return f.dtype();
}

// Whether a term reads a column or names a parameter anywhere.
bool reads_column_or_parameter(const Term& t) {
  // Walks with its own stack rather than by recursion, so a deep term costs heap and not call
  // stack.
  std::vector<const Term*> stack{&t};
  while (!stack.empty()) {
    const Term* cur = stack.back();
    stack.pop_back();
    const TermNode& n = cur->node();
    if (n.kind == TermKind::Parameter) return true;
    if (n.kind == TermKind::Path && !n.segments().empty() && n.segments()[0].kind() == SegmentKind::Field) return true;
    for_each_child(n, [&](const Term& c) { stack.push_back(&c); });
  }
  return false;
}

// Relies on the decimal tags being contiguous in the enum, from Decimal32 to Decimal256.
bool is_decimal_type(const DataType& t) noexcept { return t.tag() >= Tag::Decimal32 && t.tag() <= Tag::Decimal256; }

// A float constant fitted to a decimal: the decimal its shortest digits
// spell at the decimal's scale, within the precision; nothing otherwise.
std::optional<Scalar> float_fitted_to_decimal(const DataType& target, const Scalar& value) {
  const DataType& plain = plain_type(target);
  // The same empty answer covers a target that is no decimal, a value that is no float and a float
  // that does not fit. fit_to_expected then falls back to an ordinary cast, while
  // literal_fits_datatype, which checks the first two cases itself, reads it as "does not fit".
  if (!is_decimal_type(plain) || !scalar::is_float_kind(value.kind())) return std::nullopt;
  auto spelled = float_as_spelled_decimal(value.float_value(), plain.scale());
  if (!spelled) return std::nullopt;
  auto fitted = cast_value(target, *spelled, false);
  if (!fitted) return std::nullopt;
  return std::move(*fitted);
}

// The Null type is left out by name, so callers that want an untyped null treated like text, as
// literal_fits_datatype does, must test for it themselves.
bool is_text_like(const DataType& type) noexcept {
  const DataType& p = plain_type(type);
  return p.tag() != Tag::Null && is_text_type(p) && !p.is_code();
}

Result<std::string> bind_pattern_text(const Term& pattern, const Field& schema, std::string_view word) {
  const DataType utf8 = DataType::of(Tag::Utf8String);
  // Binding the pattern as an ordinary term lets a constant expression serve as a pattern once it
  // folds to a literal. Whatever stays unfolded, and a literal without text, ends in the error
  // below.
  KS_ASSIGN_OR_RETURN(BoundTerm bound, bind_node(pattern, schema, &utf8));
  if (bound.is_literal()) {
    if (auto text = scalar::scalar_text(bound.value)) return std::string(*text);
  }
  return binding_error("expected a constant `" + std::string(word) +
                       "` pattern; a pattern that changes per row is a different operation and this grammar does "
                       "not spell it");
}

Result<BoundTerm> bind_path(const Term& t, const Field& schema) {
  std::span<const FieldSegment> segments = t->segments();
  if (segments.empty()) return binding_error("expected a path that starts at a column, got the row itself");
  if (segments[0].kind() != SegmentKind::Field) {
    std::string step;
    write_segment_text(step, segments[0]);
    return binding_error("expected a path that starts at a column, got the step " + step);
  }
  // The index refers to the fields of this schema, so the bound node is valid only for rows laid
  // out the same way.
  KS_ASSIGN_OR_RETURN(std::size_t at, resolve_column_index(segments[0].name.view(), schema));
  BoundTerm column;
  column.kind = BoundKind::Column;
  column.column = at;
  column.field = schema.dtype().struct_fields()[at];
  column.cost = kColumnCost;
  // A one-step path is a plain Column; a Path node therefore has at least one step after its
  // column.
  if (segments.size() == 1) return column;
  Field current = column.field;
  BoundTerm path;
  path.kind = BoundKind::Path;
  // A path costs a little more than its bare column, and each predicate adds its own cost. A path
  // of one step whose predicate compares two element fields without casts comes to 1025 + 2048 =
  // 3073.
  path.cost = kColumnCost + 1;
  const DataType boolean = DataType::of(Tag::Boolean);
  for (std::size_t i = 1; i < segments.size(); ++i) {
    const FieldSegment& seg = segments[i];
    BoundStep step;
    if (seg.kind() == SegmentKind::Where) {
      // Names inside the predicate belong to the elements at this point of the path, not to the
      // row. The predicate is therefore bound against a struct field made from `current`, which
      // still describes the value before this step.
      KS_ASSIGN_OR_RETURN(Field element,
                          element_struct_field(field::new_field(current.name(), plain_type(current.dtype()), true)));
      KS_ASSIGN_OR_RETURN(BoundTerm predicate, bind_node(*seg.predicate(), element, &boolean));
      path.cost += predicate.cost;
      step.predicate = std::make_shared<const BoundTerm>(std::move(predicate));
    }
    // Each step is typed from the result of the one before it, so `current` may advance only after
    // both the predicate and the step have used it.
    KS_ASSIGN_OR_RETURN(step.field, type_path_step(current, seg));
    step.segment = seg;
    current = step.field;
    path.steps.push_back(std::move(step));
  }
  // The field takes the type and nullability of the last step but is named by the text of the
  // whole path.
  path.field = current.with_name(Text::copy_unchecked(term_text(t)));
  // The column is the path's only operand; unbind_term reads the first segment's name back from
  // it.
  path.operands.push_back(std::move(column));
  return path;
}

Result<BoundTerm> bind_like(const Term& t, const Field& schema) {
  const TermNode& n = t.node();
  const DataType utf8 = DataType::of(Tag::Utf8String);
  KS_ASSIGN_OR_RETURN(BoundTerm operand, bind_node(n.children()[0], schema, &utf8));
  const bool glob = n.kind == TermKind::Glob;
  // The pattern is not kept as an operand. It is reduced to plain text here and stored on the
  // node, which leaves the tested value as the sole operand of a Like or Glob.
  KS_ASSIGN_OR_RETURN(std::string pattern, bind_pattern_text(n.children()[1], schema, glob ? "glob" : "like"));
  Field field = output_field(t, DataType::of(Tag::Boolean), operand.field.nullable());
  // Read now because `operand` is moved away on either branch below.
  const uint32_t cost = operand.cost;
  // A case-sensitive like without wildcards is an equality: `name like 'abc'` becomes `name =
  // 'abc'`. Escapes are resolved first, since the equality compares the text literally. Glob and
  // case-insensitive patterns keep their own node.
  if (!glob && !n.case_insensitive() && !like_has_wildcards(pattern, n.escape())) {
    BoundTerm right;
    right.kind = BoundKind::Literal;
    right.field = field::new_field("pattern", utf8, false);
    right.value = Scalar::string(Text::copy_unchecked(like_unescape(pattern, n.escape())));
    std::vector<BoundTerm> sides;
    sides.push_back(std::move(operand));
    sides.push_back(std::move(right));
    BoundTerm eq = node_of(BoundKind::Compare, std::move(field), std::move(sides), cost);
    // Stored as the number of the Comparison, the same form that build_node gives an ordinary
    // Compare, because unbind_term casts it back.
    eq.op = static_cast<uint8_t>(Comparison::Eq);
    return eq;
  }
  std::vector<BoundTerm> operands;
  operands.push_back(std::move(operand));
  BoundTerm node = node_of(glob ? BoundKind::Glob : BoundKind::Like, std::move(field), std::move(operands), cost);
  if (!glob) {
    // For a Like, `op` is the case-insensitive flag. It is kept with the escape because
    // unbind_term needs both to spell the term again.
    node.op = n.case_insensitive() ? 1 : 0;
    node.escape = n.escape();
    // Built once at binding and shared as const between copies of the node. It reads `pattern`, so
    // it must come before the move below.
    node.matcher = std::make_shared<const LikeMatcher>(pattern, n.case_insensitive(), n.escape());
  }
  node.pattern = std::move(pattern);
  return node;
}

// Types whose values compare_values_as orders totally.
bool is_totally_ordered(const DataType& type) noexcept {
  // The ranges depend on the order of the tags in the enum. Floats are admitted here although a
  // single float value may break the order; index_candidates tests the values themselves.
  const Tag t = type.tag();
  return (t >= Tag::Int8 && t <= Tag::Float64) || (t >= Tag::Date32 && t <= Tag::Duration64) ||
         t == Tag::DateTime64 || (t >= Tag::Decimal32 && t <= Tag::Decimal256) || t == Tag::Utf8String ||
         t == Tag::LargeUtf8String || t == Tag::Utf8StringView || t == Tag::LargeUtf8StringView ||
         (t >= Tag::Binary && t <= Tag::LargeBinaryView);
}

// Adds a sorted copy of the candidates beside the operands of an In. Each early return leaves the
// node without that copy. The operands keep their written order and their nulls, so unbind_term
// still spells the list as it was.
void index_candidates(BoundTerm& in) {
  const DataType& type = in.operands[0].dtype();
  if (in.operands.size() < 2 || !is_totally_ordered(type)) return;
  std::vector<Scalar> values;
  values.reserve(in.operands.size() - 1);
  for (std::size_t i = 1; i < in.operands.size(); ++i) {
    const BoundTerm& item = in.operands[i];
    // One candidate that varies by row rules out a sorted list for the whole node.
    if (!item.is_literal()) return;
    if (item.value.is_null()) {
      // A null has no place in the order, so it is recorded as a flag and left out of the sorted
      // values.
      in.has_null_candidate = true;
      continue;
    }
    values.push_back(item.value);
  }
  for (const Scalar& v : values) {
    // A value that is not equal to itself under the type's order, as NaN is under ordinary float
    // comparison, would break the ordering that the sort below requires.
    if (compare_values_as(type, v, v) != ValueOrder::Equal) return;
  }
  std::stable_sort(values.begin(), values.end(), [&](const Scalar& a, const Scalar& b) {
    return compare_values_as(type, a, b) == ValueOrder::Less;
  });
  Field column = in.operands[0].field;
  // Works on a copy of the operand's field, so the node's own nullability stays as bound.
  column.set_nullable(true);
  // The array form is optional: if it cannot be built, the sorted scalars are still stored. It
  // reads `values`, so it has to come before they are moved into the shared vector. Both hold the
  // same order, duplicates included.
  if (auto built = arrow_bridge::arrow_array_from_scalars(column, values)) in.candidate_array = std::move(built->second);
  in.sorted_candidates = std::make_shared<const std::vector<Scalar>>(std::move(values));
}

// The node a term's kind builds, before folding and fitting.
Result<BoundTerm> build_node(const Term& t, const Field& schema) {
  const TermNode& n = t.node();
  const auto kids = n.kids();
  const DataType boolean = DataType::of(Tag::Boolean);
  switch (n.kind) {
    case TermKind::Literal: {
      // A literal holds its value in its own data type already; fitting to
      // an expected type converts it afterwards.
      BoundTerm lit;
      lit.kind = BoundKind::Literal;
      lit.value = n.value();
      lit.field = output_field(t, n.dtype(), lit.value.is_null());
      return lit;
    }
    case TermKind::Path:
      return bind_path(t, schema);
    case TermKind::Parameter:
      // bind_term replaces parameters before it binds, so this answers a term given to bind_node
      // with a parameter still in it.
      return binding_error("expected a value for parameter :" + std::string(n.name().view()));
    case TermKind::And:
    case TermKind::Or: {
      // All operands are bound before any of them can decide, so one that fails to bind is an
      // error even beside a constant `false`.
      KS_ASSIGN_OR_RETURN(std::vector<BoundTerm> ops, bind_all(kids, schema, &boolean));
      // An operand that folded to the deciding constant (false for and, true
      // for or) decides every row, as the simplifier decides the text: the
      // other operands are not evaluated, by either tier.
      const bool decides = n.kind == TermKind::Or;
      for (const BoundTerm& o : ops) {
        if (!o.is_literal() || o.value.kind() != scalar::ScalarKind::Boolean || o.value.as_bool() != decides) continue;
        BoundTerm decided;
        decided.kind = BoundKind::Literal;
        decided.value = o.value;
        decided.field = output_field(t, boolean, false);
        return decided;
      }
      order_by_cost(ops);
      bool nullable = false;
      uint32_t cost = 0;
      for (const BoundTerm& o : ops) {
        nullable = nullable || o.field.nullable();
        // An and/or takes the cost of its dearest operand, not the sum. With `a = b and c is null`
        // over columns that need no cast, the costs are 2048 and 1024: `c is null` moves to the
        // front and the node costs 2048.
        cost = std::max(cost, o.cost);
      }
      return node_of(bound_kind_of(n.kind), output_field(t, boolean, nullable), std::move(ops), cost);
    }
    case TermKind::Not: {
      KS_ASSIGN_OR_RETURN(std::vector<BoundTerm> ops, bind_all(kids, schema, &boolean));
      const bool nullable = ops[0].field.nullable();
      const uint32_t cost = ops[0].cost;
      return node_of(BoundKind::Not, output_field(t, boolean, nullable), std::move(ops), cost);
    }
    case TermKind::Compare: {
      KS_ASSIGN_OR_RETURN(DataType common, common_compare_type(schema, kids[0], kids[1]));
      KS_ASSIGN_OR_RETURN(std::vector<BoundTerm> ops, bind_all(kids, schema, &common));
      // The two distinct comparisons treat null as a value and answer true or false, so their
      // result is not nullable and a null side must not settle them below.
      const bool distinct =
          n.comparison() == Comparison::IsDistinctFrom || n.comparison() == Comparison::IsNotDistinctFrom;
      const bool nullable = !distinct && (ops[0].field.nullable() || ops[1].field.nullable());
      Field field = output_field(t, boolean, nullable);
      // A side that fitting turned into null (an empty text against a
      // number) answers null, as the written null would have: the other
      // side is not evaluated.
      auto is_null_literal = [](const BoundTerm& o) { return o.is_literal() && o.value.is_null(); };
      if (!distinct && (is_null_literal(ops[0]) || is_null_literal(ops[1]))) {
        BoundTerm null;
        null.kind = BoundKind::Literal;
        null.field = std::move(field);
        null.field.set_nullable(true);
        return null;
      }
      const uint32_t cost = sum_costs(ops);
      BoundTerm node = node_of(BoundKind::Compare, std::move(field), std::move(ops), cost);
      // Holds the number of the Comparison; unbind_term casts it back.
      node.op = n.modifier;
      return node;
    }
    case TermKind::In:
    case TermKind::Between: {
      // The first child is the tested operand and the rest are the items: the candidates of an In,
      // or the two bounds of a Between. All of them are then bound to the one shared type.
      KS_ASSIGN_OR_RETURN(DataType common, common_list_type(schema, kids[0], kids.subspan(1)));
      KS_ASSIGN_OR_RETURN(std::vector<BoundTerm> ops, bind_all(kids, schema, &common));
      bool nullable = false;
      for (const BoundTerm& o : ops) nullable = nullable || o.field.nullable();
      const uint32_t cost = sum_costs(ops);
      BoundTerm node = node_of(bound_kind_of(n.kind), output_field(t, boolean, nullable), std::move(ops), cost);
      // Runs after binding, so the candidates are already converted to the operand's type and can
      // be compared with it directly.
      if (n.kind == TermKind::In) index_candidates(node);
      return node;
    }
    case TermKind::IsNull:
    case TermKind::IsNotNull: {
      // Only nullness is asked for, so the operand stays in its own type; a conversion could fail
      // or change what is null.
      KS_ASSIGN_OR_RETURN(std::vector<BoundTerm> ops, bind_all(kids, schema, nullptr));
      const uint32_t cost = ops[0].cost;
      return node_of(bound_kind_of(n.kind), output_field(t, boolean, false), std::move(ops), cost);
    }
    case TermKind::Like:
    case TermKind::Glob:
      return bind_like(t, schema);
    case TermKind::Arithmetic: {
      KS_ASSIGN_OR_RETURN(Field typed, type_term(t, schema));
      KS_ASSIGN_OR_RETURN(DataType left, term_datatype(kids[0], schema));
      KS_ASSIGN_OR_RETURN(DataType right, term_datatype(kids[1], schema));
      const auto expected = expected_operand_datatype(typed.dtype(), left, right);
      // `expected` is empty when a temporal operand takes part; the operands then keep their own
      // types, as a timestamp and a duration must not be forced into the result's type.
      KS_ASSIGN_OR_RETURN(std::vector<BoundTerm> ops, bind_all(kids, schema, expected ? &*expected : nullptr));
      if (typed.dtype().is_decimal()) {
        // Fitting has replaced the literal's type with the result's. The type it was written in is
        // noted here so that unbind_term can spell it again: an integer literal added to a decimal
        // column is held as a decimal but remembers its integer type.
        if (ops[0].is_literal() && ops[0].dtype() != left) ops[0].written_dtype = left;
        if (ops[1].is_literal() && ops[1].dtype() != right) ops[1].written_dtype = right;
      }
      const uint32_t cost = sum_costs(ops);
      BoundTerm node = node_of(BoundKind::Arithmetic, std::move(typed), std::move(ops), cost);
      node.op = n.modifier;
      return node;
    }
    case TermKind::Negate: {
      KS_ASSIGN_OR_RETURN(Field typed, type_term(t, schema));
      KS_ASSIGN_OR_RETURN(std::vector<BoundTerm> ops, bind_all(kids, schema, nullptr));
      const uint32_t cost = ops[0].cost;
      return node_of(BoundKind::Negate, std::move(typed), std::move(ops), cost);
    }
    case TermKind::Function: {
      KS_ASSIGN_OR_RETURN(Field typed, type_term(t, schema));
      // Coalesce and IfNull hand back one of their arguments, so each argument must already have
      // the result's type. The arguments of other functions are bound in their own types.
      const bool shared = !n.function().is_user && (n.function().builtin == BuiltinFunction::Coalesce ||
                                                  n.function().builtin == BuiltinFunction::IfNull);
      const DataType out = typed.dtype();
      KS_ASSIGN_OR_RETURN(std::vector<BoundTerm> ops, bind_all(kids, schema, shared ? &out : nullptr));
      const uint32_t cost = sum_costs(ops, 1);
      BoundTerm node = node_of(BoundKind::Function, std::move(typed), std::move(ops), cost);
      node.function = n.function();
      return node;
    }
    case TermKind::Cast: {
      KS_ASSIGN_OR_RETURN(std::vector<BoundTerm> ops, bind_all(kids, schema, nullptr));
      // A try cast is nullable even over an operand that is not, because a value it cannot convert
      // becomes null.
      const bool nullable = ops[0].field.nullable() || n.is_try();
      const uint32_t cost = ops[0].cost + 1;
      BoundTerm node = node_of(BoundKind::Cast, output_field(t, n.dtype(), nullable), std::move(ops), cost);
      node.op = n.is_try() ? 1 : 0;
      return node;
    }
    case TermKind::Case: {
      KS_ASSIGN_OR_RETURN(Field typed, type_term(t, schema));
      const DataType out = typed.dtype();
      std::vector<BoundTerm> ops;
      ops.reserve(kids.size());
      // Children lie as when, then, when, then, and last the otherwise. With two branches the
      // conditions are children 0 and 2, the results 1 and 3, and the otherwise 4. Conditions are
      // bound as boolean and results at the type of the whole case. The order is kept, unlike in
      // and/or, because the first matching branch wins.
      for (std::size_t b = 0; b < n.branch_count(); ++b) {
        KS_ASSIGN_OR_RETURN(BoundTerm when, bind_node(kids[2 * b], schema, &boolean));
        ops.push_back(std::move(when));
        KS_ASSIGN_OR_RETURN(BoundTerm then, bind_node(kids[2 * b + 1], schema, &out));
        ops.push_back(std::move(then));
      }
      if (n.has_otherwise) {
        KS_ASSIGN_OR_RETURN(BoundTerm otherwise, bind_node(kids.back(), schema, &out));
        ops.push_back(std::move(otherwise));
      }
      const uint32_t cost = sum_costs(ops);
      BoundTerm node = node_of(BoundKind::Case, std::move(typed), std::move(ops), cost);
      node.has_otherwise = n.has_otherwise;
      return node;
    }
    case TermKind::Struct: {
      KS_ASSIGN_OR_RETURN(Field typed, type_term(t, schema));
      const DataType out = typed.dtype();
      // The members' types are borrowed from `out`, which must live until the loop ends. A member
      // without a matching field is bound with no expected type.
      const auto children = plain_type(out).tag() == Tag::Struct ? out.struct_fields() : std::span<const Field>();
      std::vector<BoundTerm> ops;
      for (std::size_t i = 0; i < kids.size(); ++i) {
        KS_ASSIGN_OR_RETURN(BoundTerm m, bind_node(kids[i], schema, i < children.size() ? &children[i].dtype() : nullptr));
        ops.push_back(std::move(m));
      }
      const uint32_t cost = sum_costs(ops);
      return node_of(BoundKind::Struct, std::move(typed), std::move(ops), cost);
    }
    case TermKind::Serie: {
      KS_ASSIGN_OR_RETURN(Field typed, type_term(t, schema));
      const DataType out = typed.dtype();
      // Points into `out`. It stays null when the result has no item field, and the elements then
      // keep their own types.
      const DataType* item = is_serie_type(out) && out.item_field() != nullptr ? &out.item_field()->dtype() : nullptr;
      KS_ASSIGN_OR_RETURN(std::vector<BoundTerm> ops, bind_all(kids, schema, item));
      const uint32_t cost = sum_costs(ops);
      return node_of(BoundKind::Serie, std::move(typed), std::move(ops), cost);
    }
    case TermKind::Map: {
      KS_ASSIGN_OR_RETURN(Field typed, type_term(t, schema));
      const DataType out = typed.dtype();
      const DataType* key = nullptr;
      const DataType* value = nullptr;
      // Takes the key and value types from the first two fields of the map's entries. Either
      // pointer may stay null, which leaves those children in their own types.
      if (const auto* map = out.map_type(); map != nullptr) {
        const auto entries = map->entries.dtype().struct_fields();
        if (!entries.empty()) key = &entries[0].dtype();
        if (entries.size() > 1) value = &entries[1].dtype();
      }
      std::vector<BoundTerm> ops;
      for (std::size_t i = 0; i < kids.size(); ++i) {
        // Children alternate between key and value, so even positions are keys. The operands keep
        // this flat layout and unbind_term pairs them again.
        KS_ASSIGN_OR_RETURN(BoundTerm m, bind_node(kids[i], schema, i % 2 == 0 ? key : value));
        ops.push_back(std::move(m));
      }
      const uint32_t cost = sum_costs(ops);
      return node_of(BoundKind::Map, std::move(typed), std::move(ops), cost);
    }
  }
  return binding_error("expected a known term kind");
}

}  // namespace

bool Bound::is_predicate() const noexcept {
  // The Null type counts as a predicate because a bare null is a valid condition that is true for
  // no row.
  const Tag t = root.dtype().tag();
  return t == Tag::Null || t == Tag::Boolean;
}

Result<BoundTerm> bind_node(const Term& t, const Field& schema, const DataType* expected) {
  const bool equality_from_like = t.kind() == TermKind::Like;
  KS_ASSIGN_OR_RETURN(BoundTerm node, build_node(t, schema));
  // A like without wildcards became an equality that is fitted as it is.
  if (!(equality_from_like && node.kind == BoundKind::Compare)) node = fold_constant_node(std::move(node));
  // Folding comes before fitting so that a constant has its value converted right here, while only
  // an expression that varies needs a cast node.
  return fit_to_expected(std::move(node), expected);
}

Result<BoundTerm> fit_to_expected(BoundTerm node, const DataType* expected) {
  // No expectation, or a type that already matches, returns the node untouched, so matching
  // operands gain no cast.
  if (expected == nullptr || *expected == node.dtype()) return node;
  if (node.is_literal()) {
    // The float's decimal spelling is tried first; only when it gives nothing does the general
    // cast run, and a failure of that cast fails the binding.
    if (auto exact = float_fitted_to_decimal(*expected, node.value)) {
      node.value = std::move(*exact);
    } else {
      KS_ASSIGN_OR_RETURN(node.value, cast_value(*expected, node.value, false));
    }
    Field field = node.field.with_dtype(*expected);
    // Conversion can turn a value into null, so nullability is read again from the converted
    // value.
    field.set_nullable(node.value.is_null());
    node.field = std::move(field);
    return node;
  }
  BoundTerm cast;
  cast.kind = BoundKind::Cast;
  // Marks a cast that the binder added, as opposed to one that was written. unbind_term uses the
  // mark to leave it out of decimal arithmetic.
  cast.implicit = true;
  cast.field = node.field.with_dtype(*expected);
  cast.cost = node.cost + 1;
  cast.operands.push_back(std::move(node));
  return cast;
}

Result<Bound> bind_term(const Term& t, const Field& schema, std::optional<ParameterValues> parameters) {
  KS_TRY(value::struct_root_fields(schema));
  KS_TRY(check_expression_limits(t));
  Term substituted = t;
  // A term that names parameters is substituted even when no values were passed, with an empty
  // set. A term without parameters skips the step unless values were given.
  if (parameters || !term_parameters(t).empty()) {
    KS_ASSIGN_OR_RETURN(substituted, substitute_parameters(t, parameters ? *parameters : ParameterValues()));
  }
  // The term binds only as it types, wherever its parts sit: simplification
  // may drop what typing refuses (`true and x` over a number x), and may
  // answer a plain null for a comparison typed boolean, which the root
  // takes back to the typed type.
  KS_ASSIGN_OR_RETURN(Field typed, type_term(substituted, schema));
  const Term simplified = simplify_term(substituted);
  KS_ASSIGN_OR_RETURN(BoundTerm root, bind_node(simplified, schema, &typed.dtype()));
  // Must run before the next statement moves `root` away. The spelled term comes from the bound
  // tree, so it shows the simplified and fitted form rather than the term passed in.
  Term spelled = unbind_term(root);
  return Bound{schema, std::move(root), std::move(spelled)};
}

Result<Bound> bind_filter(const Term& t, const Field& schema, std::optional<ParameterValues> parameters) {
  KS_ASSIGN_OR_RETURN(Bound bound, bind_term(t, schema, parameters));
  // Checks the root after it was fitted to the type found for the term, so the check sees the type
  // that evaluation will produce.
  KS_TRY(check_where_boolean(bound.root.field));
  return bound;
}

// The outer Result reports a term that fails to bind; the inner optional is empty when the term
// binds but is no constant. The value comes with its own type, which callers need to judge whether
// it fits another one.
Result<std::optional<std::pair<Scalar, DataType>>> constant_value_of(const Field& schema, const Term& t) {
  using Answer = std::optional<std::pair<Scalar, DataType>>;
  if (t.kind() == TermKind::Literal) return Answer(std::pair{t->value(), t->dtype()});
  // Leaves before binding, so that a term over columns is not bound here merely to learn that it
  // varies.
  if (reads_column_or_parameter(t)) return Answer();
  // Binds with no expected type, because the question is what the constant is by itself. A term
  // that reads no column and still does not fold to a literal is not treated as constant.
  KS_ASSIGN_OR_RETURN(BoundTerm bound, bind_node(t, schema, nullptr));
  if (!bound.is_literal()) return Answer();
  auto converted = value::scalar_for_datatype(bound.dtype(), bound.value);
  if (!converted) return Answer();
  return Answer(std::pair{std::move(*converted), bound.dtype()});
}

bool literal_fits_datatype(const DataType& target, const Scalar& value, const DataType& own) {
  // A float fits a decimal exactly when a decimal of its scale spells it;
  // converting and reading back through binary floats would decide by the
  // rounding of a product instead.
  if (is_decimal_type(plain_type(target)) && scalar::is_float_kind(value.kind()))
    return float_fitted_to_decimal(target, value).has_value();
  auto converted = cast_value(target, value, false);
  if (!converted) return false;
  const DataType& own_plain = plain_type(own);
  // For text, or an untyped null, going to another type, the conversion alone decides. Demanding
  // the same text back would refuse spellings such as '05', which as an integer reads back as '5'.
  if ((own_plain.tag() == Tag::Null || is_text_like(own_plain)) && plain_type(target).tag() != Tag::Null &&
      !is_text_like(target)) {
    return true;
  }
  // Other constants must survive the way there and back. Against an integer type, 2.5 either fails
  // to convert or returns as a whole number that differs from 2.5, so it does not fit, while 2.0
  // can return unchanged.
  auto back = cast_value(own, *converted, false);
  if (!back) return false;
  return scalar::compare_scalars(*back, value) == 0;
}

Result<bool> constant_fits(const Field& schema, const Term& t, const DataType& target) {
  KS_ASSIGN_OR_RETURN(auto c, constant_value_of(schema, t));
  // A null constant does not count as fitting, so it does not pull a comparison to the other
  // side's type.
  return c && !c->first.is_null() && literal_fits_datatype(target, c->first, c->second);
}

Result<DataType> common_compare_type(const Field& schema, const Term& left, const Term& right) {
  KS_ASSIGN_OR_RETURN(DataType l, term_datatype(left, schema));
  KS_ASSIGN_OR_RETURN(DataType r, term_datatype(right, schema));
  // A constant that fits the other side's type adopts it, which spares the other side a cast. With
  // `n = '5'` over an integer column, the left side is no constant, '5' converts to the integer
  // type, and the comparison runs on integers. When both sides are constants the left one is tried
  // first.
  KS_ASSIGN_OR_RETURN(bool left_fits, constant_fits(schema, left, r));
  if (left_fits) return r;
  KS_ASSIGN_OR_RETURN(bool right_fits, constant_fits(schema, right, l));
  if (right_fits) return l;
  auto m = comparable_type(l, r);
  // Types with no common ground are compared as text.
  return m ? std::move(*m) : DataType::of(Tag::Utf8String);
}

// An item that is a constant the operand's type holds takes the operand's
// type into the merge, so `ts in ('2023-01-01', other_ts)` meets at the
// timestamp rather than at text.
Result<DataType> common_list_type(const Field& schema, const Term& operand, std::span<const Term> items) {
  KS_ASSIGN_OR_RETURN(DataType l, term_datatype(operand, schema));
  std::optional<DataType> merged = l;
  bool all_fit = true;
  for (const Term& item : items) {
    KS_ASSIGN_OR_RETURN(DataType t, term_datatype(item, schema));
    KS_ASSIGN_OR_RETURN(auto c, constant_value_of(schema, item));
    const bool fits = c && !c->first.is_null() && literal_fits_datatype(l, c->first, c->second);
    // Once two types fail to merge, `merged` stays empty for the remaining items and the answer is
    // text, unless every item fits.
    if (merged) merged = comparable_type(*merged, fits ? l : t);
    // A null constant does not spoil the fit, although it does not count as fitting in the merge:
    // a list of fitting constants and nulls still keeps the operand's type. An empty list does so
    // too.
    all_fit = all_fit && c && (c->first.is_null() || fits);
  }
  if (all_fit) return l;
  return merged ? std::move(*merged) : DataType::of(Tag::Utf8String);
}

std::optional<DataType> expected_operand_datatype(const DataType& result, const DataType& left,
                                                  const DataType& right) {
  auto temporal = [](const DataType& d) {
    const Tag t = plain_type(d).tag();
    return t >= Tag::DateTime64 && t <= Tag::Duration64;
  };
  // Operands of date and time arithmetic may differ in type from each other and from the result,
  // so no single expected type is given.
  if (temporal(left) || temporal(right)) return std::nullopt;
  return result;
}

FieldSegment segment_of_bound_step(const BoundStep& step) {
  // A predicate step is spelled from its bound predicate, so it shows the same fitted form as the
  // rest of the term; other steps return their stored segment.
  if (step.predicate) return FieldSegment::where(unbind_term(*step.predicate));
  return step.segment;
}

Term unbind_term(const BoundTerm& node) {
  std::vector<Term> kids;
  // A path builds its segments from its steps and its column's name, so unbinding its operand as a
  // child would be wasted work.
  if (node.kind != BoundKind::Path) {
    kids.reserve(node.operands.size());
    for (const BoundTerm& o : node.operands) kids.push_back(unbind_term(o));
  }
  switch (node.kind) {
    case BoundKind::Literal: {
      // The typed spelling keeps the literal's data type; the plain one is the fallback when no
      // typed literal can be made.
      auto typed = typed_literal(node.dtype(), node.value);
      if (typed) return std::move(*typed);
      return literal_or_null(node.value);
    }
    case BoundKind::Column:
      return column_term(node.field.name());
    case BoundKind::Path: {
      std::vector<FieldSegment> segments;
      segments.reserve(node.steps.size() + 1);
      segments.push_back(FieldSegment::field(node.operands[0].field.name()));
      for (const BoundStep& s : node.steps) segments.push_back(segment_of_bound_step(s));
      return path_term(std::move(segments));
    }
    case BoundKind::And: return and_node(std::move(kids));
    case BoundKind::Or: return or_node(std::move(kids));
    case BoundKind::Not: return not_node(std::move(kids[0]));
    case BoundKind::Compare:
      return compare_term(static_cast<Comparison>(node.op), std::move(kids[0]), std::move(kids[1]));
    case BoundKind::In: {
      Term operand = std::move(kids[0]);
      // The first child was moved out as the operand, so it is dropped and only the candidates
      // remain.
      kids.erase(kids.begin());
      return in_term(std::move(operand), std::move(kids));
    }
    case BoundKind::Between: return between_term(std::move(kids[0]), std::move(kids[1]), std::move(kids[2]));
    case BoundKind::IsNull: return is_null_term(std::move(kids[0]));
    case BoundKind::IsNotNull: return is_not_null_term(std::move(kids[0]));
    case BoundKind::Like: return like_term(std::move(kids[0]), utf8_term(node.pattern), node.escape, node.op != 0);
    case BoundKind::Glob: return glob_term(std::move(kids[0]), utf8_term(node.pattern));
    case BoundKind::Arithmetic:
      // Decimal operands are bound at the result's precision and scale, which
      // binding derives from the operands' own: spelled with those casts or
      // at that type, the term would bind wider again. They are spelled as
      // written, so the term binds back to this node.
      if (node.dtype().is_decimal()) {
        for (std::size_t i = 0; i < 2; ++i) {
          const BoundTerm& o = node.operands[i];
          // Only casts that the binder added are peeled off; a cast that was written stays part of
          // the term. This replaces the child already spelled above.
          if (o.kind == BoundKind::Cast && o.implicit) kids[i] = unbind_term(o.operands[0]);
          if (o.is_literal() && o.written_dtype) {
            // The value is taken back to the type it was written in. If that conversion or the
            // typed spelling fails, the child spelled from the bound type stays in place.
            auto value = cast_value(*o.written_dtype, o.value, false);
            auto typed = value ? typed_literal(*o.written_dtype, *value) : Result<Term>(std::move(value).error());
            if (typed) kids[i] = std::move(*typed);
          }
        }
      }
      return arithmetic_term(static_cast<ArithmeticOperator>(node.op), std::move(kids[0]), std::move(kids[1]));
    case BoundKind::Negate: return negate_node(std::move(kids[0]));
    case BoundKind::Function: return call_term(node.function, std::move(kids));
    case BoundKind::Cast: return cast_term(std::move(kids[0]), node.dtype(), node.op != 0);
    case BoundKind::Case: {
      std::vector<std::pair<Term, Term>> branches;
      // Pairs the flat list of build_node again: branch b takes children 2b and 2b + 1, and the
      // last child is the otherwise when the node has one.
      for (std::size_t b = 0; b < node.branch_count(); ++b) branches.emplace_back(kids[2 * b], kids[2 * b + 1]);
      std::optional<Term> otherwise;
      if (node.has_otherwise) otherwise = kids.back();
      return case_term(std::move(branches), std::move(otherwise));
    }
    case BoundKind::Struct: {
      std::vector<std::pair<Text, Term>> fields;
      if (node.dtype().tag() == Tag::Struct) {
        const auto children = node.dtype().struct_fields();
        // Operands carry no member names of their own here, so the names come from the struct
        // type, matched by position up to the shorter of the two lists.
        for (std::size_t i = 0; i < children.size() && i < kids.size(); ++i) fields.emplace_back(children[i].name(), kids[i]);
      }
      return struct_term(std::move(fields));
    }
    case BoundKind::Serie: return serie_term(std::move(kids));
    case BoundKind::Map: {
      std::vector<std::pair<Term, Term>> entries;
      for (std::size_t i = 0; i + 1 < kids.size(); i += 2) entries.emplace_back(kids[i], kids[i + 1]);
      return map_term(std::move(entries));
    }
  }
  return null_term();
}

}  // namespace kestrum::expression
