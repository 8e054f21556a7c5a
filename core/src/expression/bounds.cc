/*
 * Judges a bound predicate from column statistics alone, without reading rows. Never means that no
 * row answers true, though rows may answer false or null; Always means that every row answers
 * true; Undecided claims nothing. A recursive walk combines the answers of and, or and not, while
 * the leaves look up their column's minimum, maximum and null count and compare them with
 * literals. Wherever a null or NaN row could contradict a range judgement, that judgement is
 * weakened to Undecided. Statistics can also be built from partition values, and rendered as text.
 */
#include "kestrum/expression/bounds.h"

#include <cmath>
#include <string>

#include "kestrum/expression/cast_value.h"
#include "kestrum/expression/compare.h"
#include "kestrum/expression/simplify.h"
#include "kestrum/expression/typing.h"
#include "kestrum/scalar/render.h"
#include "kestrum/string/fold.h"

namespace kestrum::expression {

namespace {

using datatype::DataTypeKindTag;

// What the leaf judgements need to know of one column. Both pointers borrow from the bounds and
// the bound tree, so the facts must not outlive either.
struct ColumnFacts {
  const ColumnBounds* stats = nullptr;
  const BoundTerm* node = nullptr;
  bool all_null = false;
  bool nulls_possible = true;
  bool floating = false;
};

// Yields nothing unless the node is a bare column with an entry in the bounds; callers then answer
// Undecided. A column under a cast or an arithmetic node does not qualify, because its statistics
// describe the stored values, not the computed ones.
std::optional<ColumnFacts> column_facts(const BoundTerm& node, const Field& root, const Bounds& bounds) {
  if (node.kind != BoundKind::Column) return std::nullopt;
  if (root.dtype().tag() != DataTypeKindTag::Struct) return std::nullopt;
  auto children = root.dtype().struct_fields();
  if (node.column >= children.size()) return std::nullopt;
  const ColumnBounds* stats = bounds.find(children[node.column].name().view());
  if (stats == nullptr) return std::nullopt;
  ColumnFacts f;
  f.stats = stats;
  f.node = &node;
  // Needs a known row count other than zero: with 0 rows and 0 nulls the counts would match too,
  // yet no null row exists.
  f.all_null = stats->nulls && bounds.rows && *bounds.rows != 0 && *stats->nulls == *bounds.rows;
  // Nulls are ruled out by a counted zero or by a field that is not nullable. An unknown count on
  // a nullable column leaves them possible.
  f.nulls_possible = !((stats->nulls && *stats->nulls == 0) || !node.field.nullable());
  const DataTypeKindTag tag = plain_type(node.dtype()).tag();
  f.floating = tag == DataTypeKindTag::Float16 || tag == DataTypeKindTag::Float32 || tag == DataTypeKindTag::Float64;
  return f;
}

// Compares under the column's own data type, so that minimum, maximum and literal are ordered by
// one rule.
ValueOrder order_of(const ColumnFacts& f, const Scalar& a, const Scalar& b) {
  return compare_values_as(f.node->dtype(), a, b);
}

bool is_nan_value(const Scalar& v) { return scalar::is_float_kind(v.kind()) && std::isnan(v.float_value()); }

// A NaN row's answer to `x op v`: whether NaN satisfies the comparison.
bool nan_satisfies(Comparison c, const Scalar& v) {
  // NaN counts as equal to itself and greater than every other value. A NaN row thus satisfies x >
  // 5 but not x < 5, and x <= v only when v is NaN too.
  const bool v_nan = is_nan_value(v);
  switch (c) {
    case Comparison::Eq:
    case Comparison::IsNotDistinctFrom: return v_nan;
    case Comparison::NotEq:
    case Comparison::IsDistinctFrom: return !v_nan;
    case Comparison::Lt: return false;
    case Comparison::LtEq: return v_nan;
    case Comparison::Gt: return !v_nan;
    case Comparison::GtEq: return true;
  }
  return true;
}

// Judges from minimum and maximum only, ignoring null and NaN rows, which the callers account for.
// Either bound may be absent. With minimum 10 and maximum 20, x = 25 is Never, x > 5 is Always, x
// < 10 is Never, and x < 20 is Undecided because a row may hold 20 itself. Incomparable values
// make both lt and le false, so they lead to Undecided.
Certainty range_certainty_raw(const ColumnFacts& f, Comparison c, const Scalar& v) {
  const ColumnBounds& s = *f.stats;
  auto lt = [&](const Scalar& a, const Scalar& b) { return order_of(f, a, b) == ValueOrder::Less; };
  auto le = [&](const Scalar& a, const Scalar& b) {
    ValueOrder o = order_of(f, a, b);
    return o == ValueOrder::Less || o == ValueOrder::Equal;
  };
  // True when minimum and maximum are equal, so that the range holds one value. Only then can
  // equality be Always or inequality be decided: a wider range says which values are possible, not
  // which ones occur.
  const bool single = s.minimum && s.maximum && order_of(f, *s.minimum, *s.maximum) == ValueOrder::Equal &&
                      !s.minimum->is_null() && !v.is_null();
  switch (c) {
    case Comparison::Eq:
    case Comparison::IsNotDistinctFrom:
      if ((s.minimum && lt(v, *s.minimum)) || (s.maximum && lt(*s.maximum, v))) return Certainty::Never;
      if (single) {
        ValueOrder o = order_of(f, *s.minimum, v);
        if (o == ValueOrder::Equal) return Certainty::Always;
        if (o != ValueOrder::Incomparable) return Certainty::Never;
      }
      return Certainty::Undecided;
    case Comparison::NotEq:
    case Comparison::IsDistinctFrom:
      if (single) {
        ValueOrder o = order_of(f, *s.minimum, v);
        if (o == ValueOrder::Equal) return Certainty::Never;
        if (o != ValueOrder::Incomparable) return Certainty::Always;
      }
      return Certainty::Undecided;
    case Comparison::Lt:
      if (s.minimum && le(v, *s.minimum)) return Certainty::Never;
      if (s.maximum && lt(*s.maximum, v)) return Certainty::Always;
      return Certainty::Undecided;
    case Comparison::LtEq:
      if (s.minimum && lt(v, *s.minimum)) return Certainty::Never;
      if (s.maximum && le(*s.maximum, v)) return Certainty::Always;
      return Certainty::Undecided;
    case Comparison::Gt:
      if (s.maximum && le(*s.maximum, v)) return Certainty::Never;
      if (s.minimum && lt(v, *s.minimum)) return Certainty::Always;
      return Certainty::Undecided;
    case Comparison::GtEq:
      if (s.maximum && lt(*s.maximum, v)) return Certainty::Never;
      if (s.minimum && le(v, *s.minimum)) return Certainty::Always;
      return Certainty::Undecided;
  }
  return Certainty::Undecided;
}

// The range judgement with the NaN rows a float column's statistics leave
// out: a row of NaN would contradict never when NaN satisfies the
// comparison, and always when it does not.
Certainty range_certainty(const ColumnFacts& f, Comparison c, const Scalar& v) {
  Certainty r = range_certainty_raw(f, c, v);
  // With maximum 3, x > 5 is Never by range, but a NaN row would satisfy it, so the answer drops
  // to Undecided. With maximum 8, x <= 10 is Always by range, but a NaN row would fail it.
  // Statistics marked no_nan keep the range answer.
  if (!f.floating || f.stats->no_nan) return r;
  const bool satisfied = nan_satisfies(c, v);
  if (r == Certainty::Never && satisfied) return Certainty::Undecided;
  if (r == Certainty::Always && !satisfied) return Certainty::Undecided;
  return r;
}

Comparison mirrored(Comparison c) { return mirrored_comparison(c); }

// The literal text in front of the first wildcard, or nothing when the pattern starts with one.
// With escape '!', the pattern 50!%_ gives 50%: the escaped percent sign is kept as text and the
// underscore ends the prefix.
std::optional<std::string> like_prefix(const std::string& pattern, std::optional<char32_t> escape) {
  std::string prefix;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    // Tested before the wildcards, since an escaped % or _ is plain text. Only the next byte is
    // taken here; if it begins a longer UTF-8 character, the remaining bytes are added by the
    // following rounds, as none of them can equal an ASCII wildcard.
    if (escape && *escape < 0x80 && c == static_cast<char>(*escape)) {
      if (i + 1 >= pattern.size()) break;
      prefix += pattern[++i];
      continue;
    }
    if (c == '%' || c == '_') break;
    prefix += c;
  }
  if (prefix.empty()) return std::nullopt;
  return prefix;
}

// Can rule rows out but never confirms them. With maximum "apple" and prefix "b", no value can
// start with "b". A maximum that sorts at or after the prefix proves nothing, and the minimum is
// not consulted.
Certainty prefix_certainty(const BoundTerm& operand, std::string_view prefix, const Field& root, const Bounds& bounds) {
  std::optional<ColumnFacts> f = column_facts(operand, root, bounds);
  if (!f || !f->stats->maximum) return Certainty::Undecided;
  std::optional<std::string_view> max = scalar::scalar_text(*f->stats->maximum);
  if (!max) return Certainty::Undecided;
  // Every text starting with the prefix sorts at or after it.
  if (*max < prefix) return Certainty::Never;
  return Certainty::Undecided;
}

// Handles a column against a literal on either side. Two literals end as Undecided too, because
// the left one then stands in the column's place and has no statistics.
Certainty compare_certainty(const BoundTerm& node, const Field& root, const Bounds& bounds) {
  const BoundTerm& left = node.operands[0];
  const BoundTerm& right = node.operands[1];
  Comparison c = static_cast<Comparison>(node.op);
  const BoundTerm* column = nullptr;
  const Scalar* value = nullptr;
  if (right.is_literal()) {
    column = &left;
    value = &right.value;
  } else if (left.is_literal()) {
    column = &right;
    value = &left.value;
    // The helpers expect the column on the left, so 5 < x is judged as x > 5.
    c = mirrored(c);
  } else {
    return Certainty::Undecided;
  }
  std::optional<ColumnFacts> f = column_facts(*column, root, bounds);
  if (!f) return Certainty::Undecided;
  const bool distinct = c == Comparison::IsDistinctFrom || c == Comparison::IsNotDistinctFrom;
  // An ordinary comparison with a null row gives null, so an all-null column never matches. The
  // distinct forms are excluded because they answer true or false for nulls.
  if (!distinct && f->all_null) return Certainty::Never;
  Certainty r = range_certainty(*f, c, *value);
  // A null row is distinct from a non-null value. With minimum and maximum both 7, "is distinct
  // from 7" is Never by range, but a possible null row would match, hence Undecided. An Always
  // answer survives, as the null rows match as well.
  if (c == Comparison::IsDistinctFrom) {
    if (r == Certainty::Never && f->nulls_possible) return Certainty::Undecided;
    return r;
  }
  // For the other comparisons a null row does not match a non-null value, so it can spoil Always
  // but not Never.
  if (r == Certainty::Always && f->nulls_possible) return Certainty::Undecided;
  return r;
}

// Answers Never only when each candidate is a literal ruled out by the range. With minimum 10 and
// maximum 20, the list (3, 25) is Never, while (3, 15) is Undecided because 15 may occur. It does
// not try to prove Always.
Certainty in_certainty(const BoundTerm& node, const Field& root, const Bounds& bounds) {
  std::optional<ColumnFacts> f = column_facts(node.operands[0], root, bounds);
  if (!f) return Certainty::Undecided;
  // The operand alone means an empty list, which no value can be in.
  if (node.operands.size() == 1) return Certainty::Never;
  for (std::size_t i = 1; i < node.operands.size(); ++i) {
    const BoundTerm& candidate = node.operands[i];
    if (!candidate.is_literal()) return Certainty::Undecided;
    if (range_certainty(*f, Comparison::Eq, candidate.value) != Certainty::Never) return Certainty::Undecided;
  }
  return Certainty::Never;
}

// Judged as operand >= low and operand <= high. One impossible side is enough for Never, while
// Always needs both sides certain and no possible nulls. With minimum 10, maximum 20 and no nulls,
// 5 to 30 is Always and 21 to 30 is Never.
Certainty between_certainty(const BoundTerm& node, const Field& root, const Bounds& bounds) {
  const BoundTerm& operand = node.operands[0];
  const BoundTerm& low = node.operands[1];
  const BoundTerm& high = node.operands[2];
  std::optional<ColumnFacts> f = column_facts(operand, root, bounds);
  Certainty low_part = Certainty::Undecided;
  if (low.is_literal() && f) {
    if (f->all_null) return Certainty::Never;
    Certainty r = range_certainty(*f, Comparison::GtEq, low.value);
    if (r == Certainty::Never) return Certainty::Never;
    if (r == Certainty::Always) low_part = f->nulls_possible ? Certainty::Undecided : Certainty::Always;
  }
  // Placed after the low side, so a literal low bound can still rule out every row when the high
  // bound is not a literal.
  if (!high.is_literal() || !f) return Certainty::Undecided;
  if (f->all_null) return Certainty::Never;
  Certainty r = range_certainty(*f, Comparison::LtEq, high.value);
  if (r == Certainty::Never) return Certainty::Never;
  if (r == Certainty::Undecided) return Certainty::Undecided;
  // The high side is certain at this point, so the low side decides. low_part is still Undecided
  // when low is not a literal or its range was not conclusive.
  return f->nulls_possible ? Certainty::Undecided : low_part;
}

}  // namespace

// Matches names ignoring ASCII case, and the first match wins. The pointer refers into columns, so
// it is valid only while that vector is unchanged.
const ColumnBounds* Bounds::find(std::string_view name) const noexcept {
  for (const auto& [n, c] : columns) {
    if (string::equal_ignoring_ascii_case(n.view(), name)) return &c;
  }
  return nullptr;
}

// Leaves this object as it is and appends to a copy. Because find stops at the first match, a
// second entry under a name already present is not seen.
Bounds Bounds::with_column(Text name, ColumnBounds column) const {
  Bounds out = *this;
  out.columns.emplace_back(std::move(name), std::move(column));
  return out;
}

Certainty statistics_certainty(const BoundTerm& node, const Field& root, const Bounds& bounds) {
  switch (node.kind) {
    case BoundKind::Literal:
      if (node.value.kind() == scalar::ScalarKind::Boolean) {
        return node.value.as_bool() ? Certainty::Always : Certainty::Never;
      }
      // A literal that is not boolean, a null for instance, gives no verdict.
      return Certainty::Undecided;
    case BoundKind::And: {
      bool undecided = false;
      // One operand that matches no row settles the conjunction, even after undecided ones. Always
      // requires it of every operand.
      for (const BoundTerm& o : node.operands) {
        Certainty c = statistics_certainty(o, root, bounds);
        if (c == Certainty::Never) return Certainty::Never;
        undecided = undecided || c == Certainty::Undecided;
      }
      return undecided ? Certainty::Undecided : Certainty::Always;
    }
    case BoundKind::Or: {
      bool undecided = false;
      // The mirror image of the conjunction: one operand true for every row settles it, and Never
      // requires every operand to be Never.
      for (const BoundTerm& o : node.operands) {
        Certainty c = statistics_certainty(o, root, bounds);
        if (c == Certainty::Always) return Certainty::Always;
        undecided = undecided || c == Certainty::Undecided;
      }
      return undecided ? Certainty::Undecided : Certainty::Never;
    }
    case BoundKind::Not:
      // Only Always can be inverted. Never also covers rows that answer null, and the negation of
      // null is null, so "not Never" does not mean that every row matches.
      return statistics_certainty(node.operands[0], root, bounds) == Certainty::Always ? Certainty::Never
                                                                                         : Certainty::Undecided;
    case BoundKind::Compare: return compare_certainty(node, root, bounds);
    case BoundKind::In: return in_certainty(node, root, bounds);
    case BoundKind::Between: return between_certainty(node, root, bounds);
    case BoundKind::IsNull:
    case BoundKind::IsNotNull: {
      std::optional<ColumnFacts> f = column_facts(node.operands[0], root, bounds);
      if (!f || !f->stats->nulls) return Certainty::Undecided;
      const bool is_null = node.kind == BoundKind::IsNull;
      // A null count of zero is conclusive without a row count. The opposite verdict below needs
      // the row count, to know that every row is null.
      if (*f->stats->nulls == 0) return is_null ? Certainty::Never : Certainty::Always;
      if (bounds.rows && *f->stats->nulls == *bounds.rows) return is_null ? Certainty::Always : Certainty::Never;
      return Certainty::Undecided;
    }
    case BoundKind::Like: {
      // ilike is left undecided: the pattern b% also matches "Bob", which sorts before "b", so
      // comparing the prefix with the maximum would wrongly exclude it.
      if (node.op != 0) return Certainty::Undecided;
      std::optional<std::string> prefix = like_prefix(node.pattern, node.escape);
      if (!prefix) return Certainty::Undecided;
      return prefix_certainty(node.operands[0], *prefix, root, bounds);
    }
    case BoundKind::Function:
      // A built-in starts_with call with a literal text prefix is judged like a LIKE pattern with
      // that prefix. User functions and computed prefixes stay undecided.
      if (!node.function.is_user && node.function.builtin == BuiltinFunction::StartsWith && node.operands.size() >= 2 &&
          node.operands[1].is_literal()) {
        if (std::optional<std::string_view> text = scalar::scalar_text(node.operands[1].value)) {
          return prefix_certainty(node.operands[0], *text, root, bounds);
        }
      }
      return Certainty::Undecided;
    default: return Certainty::Undecided;
  }
}

Certainty bound_statistics_certainty(const Bound& bound, const Bounds& bounds) {
  // With no rows nothing can match. This must precede the walk, which would answer Always for a
  // predicate that is the literal true.
  if (bounds.rows && *bounds.rows == 0) return Certainty::Never;
  return statistics_certainty(bound.root, bound.schema, bounds);
}

// Turns partition name and text pairs into statistics. A partition holds a single value per
// partition column, so minimum and maximum are both that value and the null count is zero:
// year=2024 on an integer column makes year = 2023 Never and year = 2024 Always. The row count
// stays unset.
Bounds bounds_from_partitions(const Field& schema, const std::vector<std::pair<Text, Text>>& partitions) {
  Bounds out;
  if (schema.dtype().tag() != DataTypeKindTag::Struct) return out;
  auto children = schema.dtype().struct_fields();
  for (const auto& [name, value] : partitions) {
    const Field* child = nullptr;
    for (const Field& c : children) {
      if (string::equal_ignoring_ascii_case(c.name().view(), name.view())) {
        child = &c;
        break;
      }
    }
    // Partition names without a column in the schema are ignored.
    if (child == nullptr) continue;
    Result<Scalar> cast = cast_value(child->dtype(), Scalar::string(value), true);
    // A text that does not cast, or that casts to null, yields no entry instead of an error.
    // Predicates on that column then stay Undecided.
    if (!cast || cast->is_null()) continue;
    out.columns.emplace_back(child->name(), ColumnBounds{*cast, *cast, uint64_t{0}, false});
  }
  return out;
}

// Renders names, minimum, maximum, null counts and the row count, with None for whatever is
// unknown. The no_nan flag is not part of the text, so two bounds that differ only there render
// alike.
std::string bounds_debug_text(const Bounds& bounds) {
  auto optional_scalar = [](std::string& out, const std::optional<Scalar>& v) {
    if (!v) {
      out += "None";
      return;
    }
    out += "Some(" + scalar::scalar_compact_text(*v) + ")";
  };
  auto optional_count = [](std::string& out, const std::optional<uint64_t>& v) {
    out += v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
  };
  std::string out = "Bounds { columns: [";
  bool first = true;
  for (const auto& [name, c] : bounds.columns) {
    if (!first) out += ", ";
    first = false;
    out += "(\"";
    for (char ch : name.view()) {
      // Only quotes and backslashes are escaped, which keeps the quoted name delimited; other
      // characters, control characters included, pass through as they are.
      if (ch == '"' || ch == '\\') out += '\\';
      out += ch;
    }
    out += "\", ColumnBounds { minimum: ";
    optional_scalar(out, c.minimum);
    out += ", maximum: ";
    optional_scalar(out, c.maximum);
    out += ", nulls: ";
    optional_count(out, c.nulls);
    out += " })";
  }
  out += "], rows: ";
  optional_count(out, bounds.rows);
  out += " }";
  return out;
}

}  // namespace kestrum::expression
