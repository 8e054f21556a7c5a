/*
 * Evaluates a bound term for one row by walking its tree: eval_term switches on the node kind,
 * reads operands through eval_ref, and hands arithmetic, negation and calls to helpers that work
 * in the node's declared type. An error from a subterm goes straight up and ends the walk. Path
 * steps can lead back into eval_term, because filter_serie_by_predicate runs a bound predicate
 * with each serie element laid out as a row of its own. The one piece of shared mutable state is
 * the registered user function caller, which must be set before a user function is evaluated.
 */
#include "kestrum/expression/eval_row.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "kestrum/datatype/params.h"
#include "kestrum/decimal/arithmetic.h"
#include "kestrum/error/try.h"
#include "kestrum/expression/cast_value.h"
#include "kestrum/expression/compare.h"
#include "kestrum/expression/errors.h"
#include "kestrum/expression/function_values.h"
#include "kestrum/expression/glob.h"
#include "kestrum/expression/text.h"
#include "kestrum/expression/typing.h"
#include "kestrum/scalar/abs_neg.h"
#include "kestrum/scalar/arithmetic.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/value/canonical/walk.h"

namespace kestrum::expression {

namespace {

using datatype::DataTypeKindTag;
using Tag = DataTypeKindTag;
using scalar::ScalarKind;

// Reports under the fixed name "$"; check_row_width and eval_bound_row build their own errors so
// that these can name the root field.
Error eval_error(std::string reason) {
  return Error::invalid_record(Text::from_static("$"), Text::copy_unchecked(reason));
}

// Null until a host registers. The release store and acquire load pair up, so a thread that sees
// the pointer also sees what the host wrote before registering it.
std::atomic<UserFunctionRowCaller> g_user_caller{nullptr};

// The three-valued view of a value: a boolean, or unknown.
std::optional<bool> truth(const Scalar& v) noexcept {
  // Anything but a boolean, null and numbers alike, counts as unknown here and raises no error.
  if (v.kind() == ScalarKind::Boolean) return v.as_bool();
  return std::nullopt;
}

// The value of an operand: a literal or a column read in place, anything
// else built into `scratch`.
Result<const Scalar*> eval_ref(const BoundTerm& node, RowView row, Scalar& scratch) {
  // The returned pointer aims into the node, the row or `scratch`, so it holds only while those
  // live and until `scratch` is written again. Callers that need two operands at once must pass
  // two different scratch values.
  if (node.kind == BoundKind::Literal) return &node.value;
  if (node.kind == BoundKind::Column) {
    if (!row.present) return eval_error("expected a row to read a column from");
    // Only eval_bound_row checks the row width up front. Rows that reach eval_term another way,
    // such as serie elements under a predicate, are bounded here.
    if (node.column >= row.values.size()) return eval_error("expected a row with every bound column");
    return &row.values[node.column];
  }
  // eval_term calls back into eval_ref for literals and columns, but both have returned above, so
  // the recursion goes down the tree and ends.
  KS_ASSIGN_OR_RETURN(scratch, eval_term(node, row));
  return &scratch;
}

// The promotion follows the node's result type, not the operands; `l` and `r` only supply the kind
// names for the error.
Result<decimal::ArithmeticPromotion> promotion_of(const DataType& node, const Scalar& l, ArithmeticOperator op,
                                                 const Scalar& r) {
  const DataType& p = plain_type(node);
  const Tag t = p.tag();
  switch (t) {
    case Tag::Int8: return decimal::IntegerPromotion{8, true};
    case Tag::Int16: return decimal::IntegerPromotion{16, true};
    case Tag::Int32: return decimal::IntegerPromotion{32, true};
    case Tag::Int64: return decimal::IntegerPromotion{64, true};
    case Tag::UInt8: return decimal::IntegerPromotion{8, false};
    case Tag::UInt16: return decimal::IntegerPromotion{16, false};
    case Tag::UInt32: return decimal::IntegerPromotion{32, false};
    case Tag::UInt64: return decimal::IntegerPromotion{64, false};
    case Tag::Float16: return decimal::FloatPromotion{16};
    case Tag::Float32: return decimal::FloatPromotion{32};
    case Tag::Float64: return decimal::FloatPromotion{64};
    case Tag::Decimal32:
    case Tag::Decimal64:
    // A decimal promotion carries the scale but not the precision, which is why eval_arithmetic
    // still has to check the digits of the answer.
    case Tag::Decimal128: return decimal::DecimalPromotion{false, p.scale()};
    case Tag::Decimal256: return decimal::DecimalPromotion{true, p.scale()};
    case Tag::DateTime64:
    case Tag::Date32:
    case Tag::Date64:
    case Tag::Time32:
    case Tag::Time64:
    case Tag::Duration32:
    case Tag::Duration64: return decimal::TemporalPromotion{p};
    default: break;
  }
  // Converting by number holds only while ArithmeticOperator and decimal::ArithmeticOperation
  // number their operators alike; eval_arithmetic relies on the same match.
  const auto operation = static_cast<decimal::ArithmeticOperation>(op);
  return Error::invalid_arithmetic(decimal::arithmetic_operation_name(operation),
                                   Word::from_static(scalar::scalar_kind_name(l)),
                                   Word::from_static(scalar::scalar_kind_name(r)),
                                   Text::from_static("the promoted datatype is not arithmetic"));
}

Result<Scalar> eval_arithmetic(const BoundTerm& node, const Scalar& l, const Scalar& r) {
  // Tested before the promotion is chosen, so a null operand gives null even where the node's type
  // has no promotion.
  if (l.is_null() || r.is_null()) return Scalar::null();
  const auto op = static_cast<ArithmeticOperator>(node.op);
  KS_ASSIGN_OR_RETURN(auto promotion, promotion_of(node.dtype(), l, op, r));
  KS_ASSIGN_OR_RETURN(Scalar answer,
                      scalar::evaluate_arithmetic(l, static_cast<decimal::ArithmeticOperation>(op), r, promotion));
  // A decimal answer is exact at the node's scale but may hold more digits
  // than its precision: refused, as the batch tier refuses it.
  if (answer.is_null() || !std::holds_alternative<decimal::DecimalPromotion>(promotion)) return answer;
  // With precision 4 and scale 2, 99.99 + 0.01 gives 100.00, which needs five digits. Integer,
  // float and temporal answers have already returned above.
  return value::scalar_for_datatype(node.dtype(), answer);
}

// Turns the key into a path segment and lets value_of_segment do the lookup, so `get` and path
// steps share one set of rules for negative indexes, missing keys and mismatched shapes. Any null
// argument gives null before the key is looked at.
Result<Scalar> call_get(const BoundTerm& node, std::span<const Scalar> args) {
  if (node.operands.empty()) return eval_error("expected a container for get");
  for (const Scalar& a : args) {
    if (a.is_null()) return Scalar::null();
  }
  const Scalar key = args.size() > 1 ? args[1] : Scalar::null();
  FieldSegment step;
  if (scalar::is_integer_kind(key.kind())) {
    const auto v = key.as_i128();
    // An unsigned 128-bit key is tested as unsigned first: 2^128 - 1 taken as a signed number
    // would be -1 and pick the last item.
    if (key.kind() == ScalarKind::UInt128 && key.as_u128() > static_cast<unsigned __int128>(INT64_MAX)) return Scalar::null();
    // An index outside 64 bits can name no item, so the answer is null and not an error; past this
    // line the narrowing cast loses nothing.
    if (v < INT64_MIN || v > INT64_MAX) return Scalar::null();
    step = FieldSegment::at(static_cast<int64_t>(v));
  } else {
    Term literal = literal_or_null(key);
    step = FieldSegment::key_of(key, literal->dtype());
  }
  return value_of_segment(step, node.operands[0].field, args[0]);
}

// `get` is split off because it needs the declared field of its container operand, while the other
// builtins work from the argument values and the result type.
Result<Scalar> call_function(const BoundTerm& node, std::span<const Scalar> args) {
  if (node.function.is_user) {
    KS_ASSIGN_OR_RETURN(UserFunctionRef function, lookup_user_function(node.function.user_name.view()));
    // Loaded once into a local, so the null test and the call use the same pointer even if a host
    // registers another in between.
    const UserFunctionRowCaller caller = g_user_caller.load(std::memory_order_acquire);
    if (caller == nullptr) return eval_error("expected a host to call user function " + std::string(node.function.user_name.view()));
    KS_ASSIGN_OR_RETURN(Scalar answer, caller(*function, args));
    if (answer.is_null()) return answer;
    // A host may answer in another kind than the node declares, so the answer is cast to the
    // node's type. The `false` asks for the plain cast, the flag a Cast node takes from `op`.
    return cast_value(node.dtype(), answer, false);
  }
  if (node.function.builtin == BuiltinFunction::Get) return call_get(node, args);
  return call_builtin_values(static_cast<uint8_t>(node.function.builtin), args, node.dtype());
}

// A signed integer negated in the node's own width: a row handed in from
// outside may carry the integer in a wider kind than its column declares, and
// the negation of the width's smallest value overflows whatever kind carries it.
Result<Scalar> negate_in_type(const DataType& node, const Scalar& v) {
  const Tag t = plain_type(node).tag();
  // The range test and the name table below both need Int8 to Int64 to be adjacent and ascending
  // in the tag enumeration. UInt128 is kept out because its upper half does not fit the signed
  // 128-bit value used below.
  if (t < Tag::Int8 || t > Tag::Int64 || !scalar::is_integer_kind(v.kind()) || v.kind() == ScalarKind::UInt128) {
    return scalar::scalar_negate(v);
  }
  static constexpr Word kNames[] = {"i8", "i16", "i32", "i64"};
  const Word name = kNames[static_cast<int>(t) - static_cast<int>(Tag::Int8)];
  const int256::int128 value = v.as_i128();
  // Negating in 128 bits leaves room for the result before it is fitted: for an Int8 node, -128
  // becomes 128, which does not fit and comes back null, reported as overflow, while -127 becomes
  // 127.
  Scalar negated = fit_integer_width(t, -value);
  if (negated.is_null()) return Error::arithmetic_overflow(Word("negation"), name);
  return negated;
}

bool is_serie_value(const Scalar& v) noexcept { return scalar::is_serie_kind(v.kind()); }

// The number of columns a predicate row holds for an element field.
std::size_t element_width(const Field& element) {
  // Matters only for elements that arrive as series: filter_serie_by_predicate pads or cuts them
  // to this width.
  const DataType& t = element.dtype();
  if (is_serie_type(t) || t.tag() == Tag::Map || t.tag() == Tag::SortedMap) return 1;
  if (t.tag() == Tag::RunEndEncoded) return 2;
  if (t.tag() == Tag::Struct) return t.struct_fields().size();
  if (t.tag() == Tag::Union) return t.union_members().size();
  return 0;
}

// Takes the half-open range from `start` to `end`. Negative bounds count from the end, and bounds
// outside the serie are clamped, not refused: of five items, start -2 with no end gives places 3
// to 5, the last two, and start -9 becomes 0.
Scalar serie_range(std::span<const Scalar> items, std::optional<int64_t> start, std::optional<int64_t> end) {
  const int64_t n = static_cast<int64_t>(std::min<uint64_t>(items.size(), INT64_MAX));
  auto place = [n](std::optional<int64_t> b, int64_t absent) {
    if (!b) return absent;
    int64_t v = *b;
    if (v < 0) v = v < -n ? 0 : v + n;
    return std::clamp<int64_t>(v, 0, n);
  };
  const int64_t s = place(start, 0);
  const int64_t e = place(end, n);
  // Must come before the copy, since a begin iterator past the end iterator is no valid range.
  if (e <= s) return scalar::serie_scalar_from_values({});
  return scalar::serie_scalar_from_values(std::vector<Scalar>(items.begin() + s, items.begin() + e));
}

}  // namespace

void set_user_function_row_caller(UserFunctionRowCaller caller) noexcept {
  // Replaces any earlier caller; storing null makes later user function calls fail again.
  g_user_caller.store(caller, std::memory_order_release);
}

Result<Scalar> value_of_segment(const FieldSegment& segment, const Field& field, const Scalar& value) {
  // Covers all segment kinds, so the cases below can count on a value that is not null.
  if (value.is_null()) return Scalar::null();
  switch (segment.kind()) {
    case SegmentKind::Index: {
      if (!is_serie_value(value)) return Scalar::null();
      const auto items = value.serie_items();
      const uint64_t n = std::min<uint64_t>(items.size(), INT64_MAX);
      const int64_t q = segment.index() < 0 ? segment.index() + static_cast<int64_t>(n) : segment.index();
      // One unsigned comparison covers both ends. With three items, -1 becomes 2 and is found,
      // while -4 becomes -1, which as unsigned is far above 3 and gives null.
      if (static_cast<uint64_t>(q) < n) return items[static_cast<std::size_t>(q)];
      return Scalar::null();
    }
    case SegmentKind::Range:
      if (!is_serie_value(value)) return Scalar::null();
      return serie_range(value.serie_items(), segment.start(), segment.end());
    case SegmentKind::Key: {
      if (scalar::is_mapping_kind(value.kind())) {
        // A linear scan in which the first matching pair wins, should a key occur twice.
        for (const auto& [k, v] : value.mapping_pairs()) {
          // Null keys are matched by is_null and not by comparison: a null key finds only a null
          // key, and any other key skips null ones.
          if (segment.key().is_null()) {
            if (k.is_null()) return v;
            continue;
          }
          if (k.is_null()) continue;
          if (compare_values_as(segment.key_dtype(), k, segment.key()) == ValueOrder::Equal) return v;
        }
        return Scalar::null();
      }
      // On a value that is no mapping, the key is used as a child name, so a key without text
      // finds nothing.
      const auto text = scalar::scalar_text(segment.key());
      if (!text) return Scalar::null();
      return value_child(value, field::new_field(field.name(), plain_type(field.dtype()), true), *text);
    }
    case SegmentKind::Field:
      return value_child(value, field::new_field(field.name(), plain_type(field.dtype()), true), segment.name.view());
    case SegmentKind::Where: {
      if (!is_serie_value(value)) return Scalar::null();
      KS_ASSIGN_OR_RETURN(Field element, element_struct_field(field::new_field(field.name(), plain_type(field.dtype()), true)));
      // The predicate in a segment is unbound, so it is bound against the element struct on each
      // call. Path steps that carry a bound predicate avoid this cost by going straight to
      // filter_serie_by_predicate.
      KS_ASSIGN_OR_RETURN(Bound bound, bind_term(*segment.predicate(), element, std::nullopt));
      // Checked before any element is visited, so a predicate that is not boolean is refused even
      // over an empty serie.
      KS_TRY(check_predicate_boolean(bound.root.field, term_text(*segment.predicate())));
      return filter_serie_by_predicate(serie_of_elements(field, element), bound.root, value);
    }
  }
  return Scalar::null();
}

Result<Scalar> filter_serie_by_predicate(const Field& step_field, const BoundTerm& predicate, const Scalar& value) {
  const DataType& t = plain_type(step_field.dtype());
  // A declared type that is no serie is an error, whereas a value that is no serie under a proper
  // type gives null.
  if (!is_serie_type(t) || t.item_field() == nullptr) return eval_error("expected a serie of structs to keep elements of");
  if (!is_serie_value(value)) return Scalar::null();
  const Field& element = *t.item_field();
  const std::size_t width = element_width(element);
  std::vector<Scalar> kept;
  // One buffer reused for every element; the view passed to eval_term points into it and is good
  // for that turn of the loop only.
  std::vector<Scalar> row;
  for (const Scalar& item : value.serie_items()) {
    row.clear();
    // Null elements are dropped before the predicate runs, so even an `is null` predicate cannot
    // keep them.
    if (item.is_null()) continue;
    if (item.kind() == ScalarKind::Struct || scalar::is_mapping_kind(item.kind())) {
      if (element.dtype().tag() == Tag::Struct) {
        // Bound columns are positions, so values held by name are gathered in the order of the
        // declared fields.
        for (const Field& c : element.dtype().struct_fields()) row.push_back(value_child(item, element, c.name().view()));
      }
    } else if (is_serie_value(item)) {
      const auto items = item.serie_items();
      // Positional values are fitted to the width: with three fields, an item of two values gets a
      // null third, and values past the third are ignored.
      for (std::size_t i = 0; i < width; ++i) row.push_back(i < items.size() ? items[i] : Scalar::null());
    } else {
      continue;
    }
    KS_ASSIGN_OR_RETURN(Scalar keep, eval_term(predicate, RowView::of(row)));
    // False and unknown both drop the element. What is kept is the original item, not the row
    // built from it.
    if (keep.kind() == ScalarKind::Boolean && keep.as_bool()) kept.push_back(item);
  }
  return scalar::serie_scalar_from_values(std::move(kept));
}

// Operands that are only inspected go through eval_ref to avoid a copy. Cases that must own their
// values, such as Function, Serie and Map, call eval_term for each one.
Result<Scalar> eval_term(const BoundTerm& node, RowView row) {
  const auto& ops = node.operands;
  Scalar a_scratch;
  Scalar b_scratch;
  switch (node.kind) {
    case BoundKind::Literal:
    case BoundKind::Column: {
      KS_ASSIGN_OR_RETURN(const Scalar* v, eval_ref(node, row, a_scratch));
      return *v;
    }
    case BoundKind::Path: {
      KS_ASSIGN_OR_RETURN(const Scalar* start, eval_ref(ops[0], row, a_scratch));
      // A copy, because every step overwrites `current` while `start` may point into the row.
      Scalar current = *start;
      // The declared field of the value as it stands before the step; value_of_segment reads names
      // and types from it, so it has to advance with each step.
      const Field* field = &ops[0].field;
      for (const BoundStep& step : node.steps) {
        if (current.is_null()) return current;
        if (step.predicate) {
          KS_ASSIGN_OR_RETURN(current, filter_serie_by_predicate(step.field, *step.predicate, current));
        } else {
          KS_ASSIGN_OR_RETURN(current, value_of_segment(step.segment, *field, current));
        }
        field = &step.field;
      }
      return current;
    }
    case BoundKind::And:
    case BoundKind::Or: {
      // The value that settles the result alone: true for `or`, false for `and`. An unknown
      // operand does not stop the loop, since a later one may still decide: null or true is true,
      // null or false is null. With no operands, `and` is true and `or` is false.
      const bool deciding = node.kind == BoundKind::Or;
      bool unknown = false;
      for (const BoundTerm& o : ops) {
        KS_ASSIGN_OR_RETURN(const Scalar* v, eval_ref(o, row, a_scratch));
        const auto b = truth(*v);
        if (!b) {
          unknown = true;
        } else if (*b == deciding) {
          return Scalar::boolean(deciding);
        }
      }
      return unknown ? Scalar::null() : Scalar::boolean(!deciding);
    }
    case BoundKind::Not: {
      KS_ASSIGN_OR_RETURN(const Scalar* v, eval_ref(ops[0], row, a_scratch));
      const auto b = truth(*v);
      return b ? Scalar::boolean(!*b) : Scalar::null();
    }
    case BoundKind::Compare: {
      KS_ASSIGN_OR_RETURN(const Scalar* l, eval_ref(ops[0], row, a_scratch));
      KS_ASSIGN_OR_RETURN(const Scalar* r, eval_ref(ops[1], row, b_scratch));
      // Both sides are compared under the left operand's type. explain_bound_node reads the same
      // `op` number as a Comparison, so the two enumerations must be numbered alike.
      return compare_under_op(ops[0].dtype(), *l, static_cast<ValueCompareOp>(node.op), *r);
    }
    case BoundKind::In: {
      KS_ASSIGN_OR_RETURN(const Scalar* v, eval_ref(ops[0], row, a_scratch));
      if (v->is_null()) return Scalar::null();
      // A value that does not compare equal to itself has no place in a sorted order, so it takes
      // the linear scan below.
      if (node.sorted_candidates && compare_values_as(ops[0].dtype(), *v, *v) == ValueOrder::Equal) {
        const DataType& type = ops[0].dtype();
        const auto& sorted = *node.sorted_candidates;
        // The candidates must already be sorted by this same comparison under the operand's type.
        // The search yields the first candidate not less than the value, so equality still has to
        // be tested.
        const auto at = std::lower_bound(sorted.begin(), sorted.end(), *v, [&](const Scalar& a, const Scalar& b) {
          return compare_values_as(type, a, b) == ValueOrder::Less;
        });
        if (at != sorted.end() && compare_values_as(type, *at, *v) == ValueOrder::Equal) return Scalar::boolean(true);
        // With a null among the candidates a miss is unknown: 3 in (1, null) is null, since the
        // null might stand for 3.
        return node.has_null_candidate ? Scalar::null() : Scalar::boolean(false);
      }
      bool unknown = false;
      // Operand 0 is the tested value and the candidates follow. A null or incomparable one only
      // marks the result unknown, so 3 in (null, 3) is still true.
      for (std::size_t i = 1; i < ops.size(); ++i) {
        KS_ASSIGN_OR_RETURN(const Scalar* item, eval_ref(ops[i], row, b_scratch));
        if (item->is_null()) {
          unknown = true;
          continue;
        }
        const ValueOrder order = compare_values_as(ops[0].dtype(), *v, *item);
        if (order == ValueOrder::Equal) return Scalar::boolean(true);
        if (order == ValueOrder::Incomparable) unknown = true;
      }
      return unknown ? Scalar::null() : Scalar::boolean(false);
    }
    case BoundKind::Between: {
      KS_ASSIGN_OR_RETURN(const Scalar* v, eval_ref(ops[0], row, a_scratch));
      Scalar lo_scratch;
      KS_ASSIGN_OR_RETURN(const Scalar* lo, eval_ref(ops[1], row, lo_scratch));
      const Scalar above = compare_under_op(ops[0].dtype(), *v, ValueCompareOp::GtEq, *lo);
      // Evaluated even when the lower bound has already failed, so an error in the upper bound
      // still ends the evaluation.
      KS_ASSIGN_OR_RETURN(const Scalar* hi, eval_ref(ops[2], row, b_scratch));
      const Scalar below = compare_under_op(ops[0].dtype(), *v, ValueCompareOp::LtEq, *hi);
      const auto x = truth(above);
      const auto y = truth(below);
      // One false side decides even when the other is unknown: 5 between 7 and null is false,
      // while 5 between 1 and null is null.
      if ((x && !*x) || (y && !*y)) return Scalar::boolean(false);
      if (x && y) return Scalar::boolean(true);
      return Scalar::null();
    }
    case BoundKind::IsNull:
    case BoundKind::IsNotNull: {
      KS_ASSIGN_OR_RETURN(const Scalar* v, eval_ref(ops[0], row, a_scratch));
      // The right side is false for IsNotNull, so a present value compares false with false and
      // gives true; the answer is never null.
      return Scalar::boolean(v->is_null() == (node.kind == BoundKind::IsNull));
    }
    case BoundKind::Like:
    case BoundKind::Glob: {
      KS_ASSIGN_OR_RETURN(const Scalar* v, eval_ref(ops[0], row, a_scratch));
      const auto text = ValueText::of(*v);
      if (!text) return Scalar::null();
      if (node.kind == BoundKind::Glob) return Scalar::boolean(glob_match(text->text(), node.pattern));
      // A Like node must carry a matcher by the time it is evaluated; Glob works from the pattern
      // text alone.
      return Scalar::boolean(node.matcher->matches(text->text()));
    }
    case BoundKind::Arithmetic: {
      KS_ASSIGN_OR_RETURN(const Scalar* l, eval_ref(ops[0], row, a_scratch));
      KS_ASSIGN_OR_RETURN(const Scalar* r, eval_ref(ops[1], row, b_scratch));
      return eval_arithmetic(node, *l, *r);
    }
    case BoundKind::Negate: {
      KS_ASSIGN_OR_RETURN(const Scalar* v, eval_ref(ops[0], row, a_scratch));
      if (v->is_null()) return Scalar::null();
      return negate_in_type(node.dtype(), *v);
    }
    case BoundKind::Function: {
      std::vector<Scalar> args;
      args.reserve(ops.size());
      // All arguments are evaluated before the function is looked up, and nulls are passed on, so
      // each function settles its own null handling.
      for (const BoundTerm& o : ops) {
        KS_ASSIGN_OR_RETURN(Scalar v, eval_term(o, row));
        args.push_back(std::move(v));
      }
      return call_function(node, args);
    }
    case BoundKind::Cast: {
      KS_ASSIGN_OR_RETURN(const Scalar* v, eval_ref(ops[0], row, a_scratch));
      return cast_value(node.dtype(), *v, node.op != 0);
    }
    case BoundKind::Case: {
      // Operands lie as condition and result pairs with the optional `else` last: two branches and
      // an `else` use 0 and 1, 2 and 3, then 4. Only the chosen result is evaluated, so errors in
      // the others do not surface, and an unknown condition moves on to the next branch.
      for (std::size_t b = 0; b < node.branch_count(); ++b) {
        KS_ASSIGN_OR_RETURN(const Scalar* when, eval_ref(ops[2 * b], row, a_scratch));
        const auto selected = truth(*when);
        if (selected && *selected) return eval_term(ops[2 * b + 1], row);
      }
      if (node.has_otherwise) return eval_term(ops.back(), row);
      return Scalar::null();
    }
    // A struct is built as a serie of its values in operand order; the field names stay in the
    // node's type.
    case BoundKind::Struct:
    case BoundKind::Serie: {
      std::vector<Scalar> items;
      items.reserve(ops.size());
      for (const BoundTerm& o : ops) {
        KS_ASSIGN_OR_RETURN(Scalar v, eval_term(o, row));
        items.push_back(std::move(v));
      }
      return scalar::serie_scalar_from_values(std::move(items));
    }
    case BoundKind::Map: {
      std::vector<std::pair<Scalar, Scalar>> pairs;
      pairs.reserve(ops.size() / 2);
      // Keys and values alternate in the operands. Pairs are passed on in order, with duplicate
      // keys not merged here.
      for (std::size_t i = 0; i + 1 < ops.size(); i += 2) {
        KS_ASSIGN_OR_RETURN(Scalar k, eval_term(ops[i], row));
        KS_ASSIGN_OR_RETURN(Scalar v, eval_term(ops[i + 1], row));
        pairs.emplace_back(std::move(k), std::move(v));
      }
      return scalar::mapping_scalar_from_pairs(std::move(pairs));
    }
  }
  return eval_error("expected a known bound node");
}

bool reads_rows(const BoundTerm& node) {
  if (node.kind == BoundKind::Column) return true;
  if (node.kind == BoundKind::Literal) return false;
  // Only operands are visited. Predicates held in path steps are left out because their columns
  // are positions in a serie element, not in the row; column_indices leaves them out for the same
  // reason.
  return std::any_of(node.operands.begin(), node.operands.end(), [](const BoundTerm& o) { return reads_rows(o); });
}

std::vector<uint64_t> column_indices(const BoundTerm& node) {
  std::vector<uint64_t> out;
  std::vector<const BoundTerm*> stack{&node};
  while (!stack.empty()) {
    const BoundTerm* n = stack.back();
    stack.pop_back();
    if (n->kind == BoundKind::Column) out.push_back(n->column);
    for (auto it = n->operands.rbegin(); it != n->operands.rend(); ++it) stack.push_back(&*it);
  }
  std::sort(out.begin(), out.end());
  // `unique` removes only neighbouring repeats, so it depends on the sort: 4, 1, 4 becomes 1, 4, 4
  // and then 1, 4.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Looks at direct operands only, so a nested constant folds fully only when the inner nodes are
// folded first: in (1 + 2) + 3 the inner sum must already be the literal 3.
BoundTerm fold_constant_node(BoundTerm node) {
  if (node.kind == BoundKind::Literal || node.kind == BoundKind::Column || node.kind == BoundKind::Path) return node;
  for (const BoundTerm& o : node.operands) {
    if (!o.is_literal()) return node;
  }
  auto value = eval_term(node, RowView::none());
  // Dropping the error here leaves it to row evaluation, so a failing constant in a `case` branch
  // that no row selects does no harm.
  if (!value) return node;
  BoundTerm lit;
  lit.kind = BoundKind::Literal;
  lit.field = node.field;
  // The literal is nullable exactly when its value is null, whatever the node declared. This has
  // to be read before the value is moved out below.
  lit.field.set_nullable(value->is_null());
  lit.value = std::move(*value);
  return lit;
}

Status check_row_width(std::span<const Scalar> values, const Field& root) {
  // A root that is no struct has no columns, so only an empty row fits it.
  const std::size_t columns = root.dtype().tag() == Tag::Struct ? root.dtype().struct_fields().size() : 0;
  if (columns == values.size()) return ok();
  return Error::invalid_record(root.name(), Text::copy_unchecked("expected " + std::to_string(columns) +
                                                                 " column values, got " + std::to_string(values.size())));
}

Result<Scalar> eval_bound_row(const Bound& bound, const Scalar& row) {
  // The shape is tested first because serie_items and the width check need a serie.
  if (!is_serie_value(row)) {
    const std::size_t columns =
        bound.schema.dtype().tag() == Tag::Struct ? bound.schema.dtype().struct_fields().size() : 0;
    return Error::invalid_record(bound.schema.name(),
                                 Text::copy_unchecked("expected an ordered sequence of " + std::to_string(columns) +
                                                      " column values, got " +
                                                      std::string(scalar::scalar_kind_name(row))));
  }
  const auto values = row.serie_items();
  KS_TRY(check_row_width(values, bound.schema));
  return eval_term(bound.root, RowView::of(values));
}

Result<bool> bound_matches(const Bound& bound, const Scalar& row) {
  // A term that is no predicate has no answer to read as yes or no.
  KS_TRY(check_where_boolean(bound.root.field));
  // Evaluated only after the type check, so a term that is no predicate is refused whatever the
  // row looks like.
  KS_ASSIGN_OR_RETURN(Scalar v, eval_bound_row(bound, row));
  return v.kind() == ScalarKind::Boolean && v.as_bool();
}

}  // namespace kestrum::expression
