/*
 * Works out the type and nullability of a term against a root struct without evaluating it, and
 * refuses terms whose operands do not fit together. type_term recurses over the term: paths go
 * through type_path and on, step by step, through type_path_step, calls go through type_call, and
 * a path's filter predicate comes back to type_term with the element as its root. Results are
 * fields named by the term's text, except that a single-column path returns the column's own
 * field. Apart from a per-thread index of column names, no state is kept between calls.
 */
#include "kestrum/expression/typing.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrum/datatype/children.h"
#include "kestrum/datatype/merge.h"
#include "kestrum/datatype/params.h"
#include "kestrum/error/try.h"
#include "kestrum/expression/bind.h"
#include "kestrum/expression/compare.h"
#include "kestrum/expression/errors.h"
#include "kestrum/expression/functions.h"
#include "kestrum/expression/text.h"
#include "kestrum/string/fold.h"
#include "kestrum/value/canonical/walk.h"

namespace kestrum::expression {

namespace {

using datatype::DataTypeKindTag;
using Tag = DataTypeKindTag;

Error typing_error(std::string reason) {
  return Error::invalid_record(Text::from_static("$"), Text::copy_unchecked(reason));
}

// These range tests rely on the order of the DataTypeKindTag enumerators: a kind added between two
// bounds joins the group, and a reordering changes the groups without a compile error.
bool is_integer_tag(Tag t) noexcept { return t >= Tag::Int8 && t <= Tag::UInt64; }
bool is_float_tag(Tag t) noexcept { return t == Tag::Float16 || t == Tag::Float32 || t == Tag::Float64; }
bool is_decimal_tag(Tag t) noexcept { return t >= Tag::Decimal32 && t <= Tag::Decimal256; }
bool is_duration_tag(Tag t) noexcept { return t == Tag::Duration32 || t == Tag::Duration64; }
bool is_temporal_tag(Tag t) noexcept { return t >= Tag::DateTime64 && t <= Tag::Duration64; }
bool is_binary_tag(Tag t) noexcept { return t >= Tag::Binary && t <= Tag::SizedBinary; }

// The class of a temporal kind: 0 date, 1 time, 2 datetime, 3 duration.
int temporal_class(Tag t) noexcept {
  switch (t) {
    case Tag::Date32:
    case Tag::Date64:
      return 0;
    case Tag::Time32:
    case Tag::Time64:
      return 1;
    case Tag::DateTime64:
      return 2;
    // Durations land here, but so would a kind that is not temporal, so the caller tests
    // is_temporal_tag first.
    default:
      return 3;
  }
}

TimeUnit temporal_unit(const DataType& t) {
  if (t.tag() == Tag::Date32) return TimeUnit::Day;
  if (t.tag() == Tag::Date64) return TimeUnit::Millisecond;
  return t.unit();
}

// Merges the types beneath any encodings. The merge error is dropped for an empty answer, because
// callers go on to another rule or write a message in terms of the expression.
std::optional<DataType> merged(const DataType& a, const DataType& b) {
  Result<DataType> m = datatype::merge_datatypes(plain_type(a), plain_type(b), /*upscale=*/true, /*strict=*/true);
  if (!m) return std::nullopt;
  return std::move(*m);
}

// Precision and scale of a decimal operand; nothing for kinds without one.
std::optional<std::pair<int, int>> decimal_shape(const DataType& t) {
  switch (t.tag()) {
    // Integer kinds count the most decimal digits they can show: int8 reaches 127, so 3, and
    // uint64 reaches 18446744073709551615, so 20. An untyped null counts as one digit, which lets
    // it stand beside a decimal.
    case Tag::Null: return std::pair{1, 0};
    case Tag::Int8:
    case Tag::UInt8: return std::pair{3, 0};
    case Tag::Int16:
    case Tag::UInt16: return std::pair{5, 0};
    case Tag::Int32:
    case Tag::UInt32: return std::pair{10, 0};
    case Tag::Int64: return std::pair{19, 0};
    case Tag::UInt64: return std::pair{20, 0};
    default:
      if (is_decimal_tag(t.tag())) return std::pair{static_cast<int>(t.precision()), static_cast<int>(t.scale())};
      return std::nullopt;
  }
}

std::optional<DataType> decimal_result(const DataType& l, ArithmeticOperator op, const DataType& r) {
  const auto a = decimal_shape(l);
  const auto b = decimal_shape(r);
  if (!a || !b) return std::nullopt;
  const auto [pl, sl] = *a;
  const auto [pr, sr] = *b;
  // Integer digits of each side: decimal(10, 2) has 8 and decimal(8, 4) has 4. For those two, a
  // sum keeps the larger scale 4 and gets precision 8 + 1 + 4 = 13, the 1 being room for a carry;
  // a remainder needs no carry and gets 12.
  const int il = std::max(pl - std::max(sl, 0), 0);
  const int ir = std::max(pr - std::max(sr, 0), 0);
  int s = 0;
  int p = 0;
  switch (op) {
    case ArithmeticOperator::Add:
    case ArithmeticOperator::Sub:
      s = std::max(sl, sr);
      p = std::max(il, ir) + 1 + std::max(s, 0);
      break;
    case ArithmeticOperator::Rem:
      s = std::max(sl, sr);
      p = std::max(il, ir) + std::max(s, 0);
      break;
    case ArithmeticOperator::Mul:
      // decimal(10, 2) times decimal(8, 4) gives scale 2 + 4 = 6 and precision 10 + 8 = 18. The
      // range tested next is that of the int8_t the scale is cast to below.
      s = sl + sr;
      if (s < -128 || s > 127) return std::nullopt;
      p = pl + pr;
      break;
    case ArithmeticOperator::Div:
      // A quotient keeps at least 6 decimal places. For decimal(10, 2) over decimal(8, 4) the
      // scale is max(2, 4, 6) = 6, and dividing by a value as small as 0.0001 can add 4 integer
      // digits, so the precision is 8 + 4 + 6 = 18.
      s = std::max({sl, sr, 6});
      p = std::max(il + std::max(sr, 0), 1) + s;
      break;
  }
  p = std::min(p, 255);
  if (s > 38) return std::nullopt;
  // Precision is capped at the 38 digits decimal128 holds while the scale stays, so integer digits
  // give way: two decimal(38, 10) multiply to scale 20 and precision 76, which becomes 38 and
  // leaves 18 integer digits. The result is decimal128 even for decimal256 operands, and taking
  // the maximum with s keeps the scale from exceeding the precision.
  const int precision = std::max({s, 1, std::min(p, 38)});
  auto d = datatype::decimal128_datatype(static_cast<uint8_t>(precision), static_cast<int8_t>(s));
  if (!d) return std::nullopt;
  return std::move(*d);
}

// An untyped null is accepted as well as a boolean, so a null literal can stand as an operand or a
// condition.
Status check_boolean_operand(const Field& operand, const Term& enclosing) {
  const Tag t = operand.dtype().tag();
  if (t == Tag::Null || t == Tag::Boolean) return ok();
  return typing_error("expected a boolean operand in " + term_text(enclosing) + ", got " + type_text(operand.dtype()));
}

// Folds branch types into one running type, left to right. The first branch is taken as it stands;
// later ones must merge with the type reached so far, so the message may quote a merged type that
// no single branch has.
Status share_branch_type(std::optional<DataType>& shared, const DataType& next, const Term& enclosing) {
  if (!shared) {
    shared = next;
    return ok();
  }
  auto m = merged(*shared, next);
  if (!m) {
    return typing_error("expected every branch of " + term_text(enclosing) + " to share a type, got " +
                        type_text(*shared) + " and " + type_text(next));
  }
  shared = std::move(*m);
  return ok();
}

bool constant_fits_type(const Field& root, const Term& side, const DataType& other) {
  auto fits = constant_fits(root, side, other);
  return fits && *fits;
}

// Whether the two sides of a comparison meet at one type: their types do,
// or one side is a constant that the other side's type holds without loss
// (a date text against a timestamp column), the way binding compares them.
bool sides_meet(const Field& root, const Term& left, const DataType& left_type, const Term& right,
                const DataType& right_type) {
  return comparable_type(left_type, right_type) || constant_fits_type(root, right, left_type) ||
         constant_fits_type(root, left, right_type);
}

// The items of an `in` (or the bounds of a `between`) meet the tested value
// as binding meets them: an item that is a constant the value's type holds
// fits it, every other item joins one running type that starts at the
// value's. Items are typed and checked in order; the first that leaves no
// such type is refused. Answers whether any of the terms is nullable.
Result<bool> type_items(const Field& root, std::span<const Term> kids, bool between) {
  KS_ASSIGN_OR_RETURN(Field v, type_term(kids[0], root));
  bool nullable = v.nullable();
  std::optional<DataType> met = v.dtype();
  for (std::size_t i = 1; i < kids.size(); ++i) {
    KS_ASSIGN_OR_RETURN(Field item, type_term(kids[i], root));
    nullable = nullable || item.nullable();
    // The fit is tested against the tested value's own type, not the running one, and a constant
    // that fits leaves the running type alone. An item that widened the running type earlier
    // therefore does not change which later constants fit.
    if (constant_fits_type(root, kids[i], v.dtype())) continue;
    if (met) met = comparable_type(*met, item.dtype());
    if (!met) {
      return between ? error_between_bounds_comparable(v.dtype(), item.dtype())
                     : error_in_values_comparable(v.dtype(), item.dtype());
    }
  }
  return nullable;
}

std::string column_names(const Field& root, std::string_view separator) {
  std::string out;
  if (root.dtype().tag() != Tag::Struct) return out;
  bool first = true;
  for (const Field& c : root.dtype().struct_fields()) {
    if (!first) out += separator;
    first = false;
    out += c.name().view();
  }
  return out;
}

Result<Field> type_path(const Term& t, const Field& root) {
  std::span<const FieldSegment> segments = t->segments();
  if (segments.empty()) return typing_error("expected a path to start at a column, got the row itself");
  if (segments[0].kind() != SegmentKind::Field) {
    std::string step;
    write_segment_text(step, segments[0]);
    return typing_error("expected a path to start at a column, got the step " + step);
  }
  KS_ASSIGN_OR_RETURN(Field current, resolve_column(segments[0].name.view(), root));
  if (segments.size() == 1) return current;
  for (std::size_t i = 1; i < segments.size(); ++i) {
    KS_ASSIGN_OR_RETURN(current, type_path_step(current, segments[i]));
  }
  return current.with_name(Text::copy_unchecked(term_text(t)));
}

Result<Field> type_call(const Term& t, const Field& root) {
  const TermNode& n = t.node();
  const auto args = n.kids();
  if (n.function().is_user) {
    auto function = lookup_user_function(n.function().user_name.view());
    if (!function) return std::move(function).error();
    std::vector<Field> fields;
    fields.reserve(args.size());
    for (const Term& a : args) {
      KS_ASSIGN_OR_RETURN(Field f, type_term(a, root));
      fields.push_back(std::move(f));
    }
    const UserFunction& uf = **function;
    const auto [required, total] = user_function_arity(uf);
    // Arguments are typed before they are counted, so an error inside an argument is reported
    // ahead of a wrong count; the builtin branch below counts first.
    if (args.size() < required || args.size() > total) {
      const std::string take =
          required == total ? std::to_string(required) : std::to_string(required) + " to " + std::to_string(total);
      return typing_error("expected " + std::string(uf.qualified_name.view()) + " to take " + take + ", got " +
                          std::to_string(args.size()) + " argument(s)");
    }
    // A nullable argument for a parameter declared non-null makes the result nullable, even when
    // the function declares a non-null return. A parameter that accepts null leaves the declared
    // return nullability as it is.
    bool nullable = uf.returns.nullable();
    for (std::size_t i = 0; i < fields.size() && i < uf.parameters.size(); ++i) {
      if (fields[i].nullable() && !uf.parameters[i].nullable()) nullable = true;
    }
    return output_field(t, uf.returns.dtype(), nullable);
  }
  const BuiltinFunction f = n.function().builtin;
  const std::string name(builtin_function_name(f));
  const Arity arity = builtin_function_arity(f);
  const uint64_t most = arity.max ? *arity.max : UINT64_MAX;
  if (args.size() < arity.min || args.size() > most) {
    return typing_error("expected " + name + " to take " + std::to_string(arity.min) + " to " + std::to_string(most) +
                        " arguments, got " + std::to_string(args.size()));
  }
  std::vector<Field> fields;
  fields.reserve(args.size());
  for (const Term& a : args) {
    KS_ASSIGN_OR_RETURN(Field field, type_term(a, root));
    fields.push_back(std::move(field));
  }
  // The common rule is that a nullable argument makes the result nullable; truncate, coalesce,
  // ifnull, get and slice answer by their own rule instead.
  bool nullable = false;
  for (const Field& field : fields) nullable = nullable || field.nullable();
  // Taken before the switch whatever the function is, so a builtin must require at least one
  // argument; with a minimum of 0 this would index an empty vector.
  const DataType& first = fields[0].dtype();
  auto text_check = [&](const Field& field) -> Status {
    if (is_text_type(field.dtype())) return ok();
    return typing_error("expected text for " + name + ", got " + type_text(field.dtype()));
  };
  switch (f) {
    case BuiltinFunction::Lower:
    case BuiltinFunction::Upper:
    case BuiltinFunction::Substring:
    case BuiltinFunction::Trim:
      KS_TRY(text_check(fields[0]));
      return output_field(t, DataType::of(Tag::Utf8String), nullable);
    case BuiltinFunction::Length:
      if (!is_text_type(first) && !is_binary_tag(plain_type(first).tag())) {
        return typing_error("expected text or bytes for length, got " + type_text(first));
      }
      return output_field(t, DataType::of(Tag::Int64), nullable);
    case BuiltinFunction::StartsWith:
    case BuiltinFunction::EndsWith:
    case BuiltinFunction::Contains:
      for (const Field& field : fields) KS_TRY(text_check(field));
      return output_field(t, DataType::of(Tag::Boolean), nullable);
    case BuiltinFunction::Concat:
      for (const Field& field : fields) KS_TRY(text_check(field));
      return output_field(t, DataType::of(Tag::Utf8String), nullable);
    case BuiltinFunction::Year:
    case BuiltinFunction::Month:
    case BuiltinFunction::Day:
    case BuiltinFunction::Hour:
      if (!is_temporal_tag(plain_type(first).tag())) {
        return typing_error("expected a date or a timestamp for " + name + ", got " + type_text(first));
      }
      return output_field(t, DataType::of(Tag::Int32), nullable);
    case BuiltinFunction::Truncate:
      // A multiple of 0, a number that is not whole and a result beyond the
      // type answer null.
      return output_field(t, first, true);
    case BuiltinFunction::Coalesce:
    case BuiltinFunction::IfNull: {
      std::optional<DataType> shared;
      for (const Field& field : fields) KS_TRY(share_branch_type(shared, field.dtype(), t));
      // A non-null last argument is enough to rule out null: coalesce(a, 0) is non-null for a
      // nullable a. The earlier arguments are not asked, so coalesce(0, a) is still typed
      // nullable.
      return output_field(t, *shared, fields.back().nullable());
    }
    case BuiltinFunction::Size: {
      const Tag p = plain_type(first).tag();
      if (!is_serie_type(first) && !datatype::is_map_family(p)) {
        return typing_error("expected a serie or a map for size, got " + type_text(first));
      }
      return output_field(t, DataType::of(Tag::Int64), nullable);
    }
    case BuiltinFunction::Get: {
      // get is typed as the path step it stands for, so it accepts what that step accepts. The
      // result is nullable whatever the step says, since an index or key may not be there.
      KS_ASSIGN_OR_RETURN(FieldSegment step, get_call_step(args[1], fields[1]));
      KS_ASSIGN_OR_RETURN(Field reached, type_path_step(fields[0], step));
      return output_field(t, reached.dtype(), true);
    }
    case BuiltinFunction::Slice: {
      for (std::size_t i = 1; i < fields.size(); ++i) {
        const DataType& d = fields[i].dtype();
        if (!is_integer_tag(plain_type(d).tag()) && d.tag() != Tag::Null) {
          return typing_error("expected a whole position to slice at, got " + type_text(d));
        }
      }
      // The positions have no bearing on the type, so an open range stands in for the real bounds.
      KS_ASSIGN_OR_RETURN(Field reached, type_path_step(fields[0], FieldSegment::range(std::nullopt, std::nullopt)));
      return output_field(t, reached.dtype(), true);
    }
  }
  return typing_error("expected a known function, got " + name);
}

}  // namespace

const DataType& plain_type(const DataType& type) noexcept { return encoded_value_datatype(type); }

// Text is told by the type's id read as a signed byte: 80 to 127 pass, while 200 becomes -56 and
// fails. An untyped null counts as text, so a null literal is accepted where text is expected.
bool is_text_type(const DataType& type) noexcept {
  const DataType& p = plain_type(type);
  if (p.tag() == Tag::Null) return true;
  const auto id = static_cast<int8_t>(static_cast<uint8_t>(p.id()));
  return id >= 80;
}

bool is_serie_type(const DataType& type) noexcept {
  const Tag t = plain_type(type).tag();
  return t == Tag::Serie || t == Tag::SerieView || t == Tag::FixedSizeSerie || t == Tag::LargeSerie ||
         t == Tag::LargeSerieView;
}

Field output_field(const Term& t, DataType dtype, bool nullable) {
  return field::new_field(Text::copy_unchecked(term_text(t)), std::move(dtype), nullable);
}

namespace {

// Roots wider than this resolve names through an index of their folded
// names, built once per root and thread, so binding a term against a wide
// root costs time linear in the columns rather than columns times names.
constexpr std::size_t kIndexedRootWidth = 64;

constexpr std::string_view kAmbiguousColumnAdvice = "; names are matched ignoring ASCII case, so rename one of them";

// Maps a folded name to all the positions that carry it, in column order, so an ambiguous name is
// found as such and not hidden behind its first match.
struct ColumnNameIndex {
  std::optional<Field> root;  // held, so its identity cannot be reused
  std::unordered_map<std::string, std::vector<std::size_t>> positions;
};

// One index per thread, so no lock is needed, and one root per index: switching between two wide
// roots rebuilds it each time. The pointer leads into that index and goes stale on a rebuild,
// which is why the caller copies the list. Null means no column has the name.
const std::vector<std::size_t>* indexed_matches(const Field& root, std::string_view name) {
  thread_local ColumnNameIndex index;
  if (!index.root || !index.root->shares_rep(root)) {
    index.positions.clear();
    const auto children = root.dtype().struct_fields();
    index.positions.reserve(children.size());
    for (std::size_t i = 0; i < children.size(); ++i) {
      index.positions[string::ascii_lowercase(children[i].name().view())].push_back(i);
    }
    index.root = root;
  }
  const auto it = index.positions.find(string::ascii_lowercase(name));
  return it == index.positions.end() ? nullptr : &it->second;
}

}  // namespace

Result<std::size_t> resolve_column_index(std::string_view name, const Field& root) {
  std::vector<std::size_t> matches;
  if (root.dtype().tag() == Tag::Struct) {
    const auto children = root.dtype().struct_fields();
    // The comparison is strict, so a root of exactly 64 columns is scanned. Both ways ignore ASCII
    // case and give positions in column order.
    if (children.size() > kIndexedRootWidth) {
      if (const auto* found = indexed_matches(root, name)) matches = *found;
    } else {
      for (std::size_t i = 0; i < children.size(); ++i) {
        if (string::equal_ignoring_ascii_case(children[i].name().view(), name)) matches.push_back(i);
      }
    }
    if (matches.size() == 1) return matches[0];
    if (matches.size() > 1) {
      std::string names;
      for (std::size_t i = 0; i < matches.size(); ++i) {
        if (i > 0) names += " and ";
        names += children[matches[i]].name().view();
      }
      // Quoting keeps a name's case but resolves it the same way, so only a
      // rename tells such columns apart.
      return typing_error("expected " + std::string(name) + " to name one column, got " + names +
                          std::string(kAmbiguousColumnAdvice));
    }
  }
  // Also the answer for a root that is not a struct, where the list of columns is empty.
  return typing_error("expected a column the schema declares, got " + std::string(name) + "; it has " +
                      column_names(root, ", "));
}

Result<Field> resolve_column(std::string_view name, const Field& root) {
  KS_ASSIGN_OR_RETURN(std::size_t at, resolve_column_index(name, root));
  return root.dtype().struct_fields()[at];
}

// A decimal and a float have no merged type of their own; compared, they
// meet at float64. Two texts that do not merge (utf8 and a version) meet as
// utf8.
std::optional<DataType> comparable_type(const DataType& left, const DataType& right) {
  // A merged type wins when there is one. The two rules below are fallbacks for comparing and do
  // not apply to branch types, which go through merged alone.
  if (auto m = merged(left, right)) return m;
  const DataType& a = plain_type(left);
  const DataType& b = plain_type(right);
  if ((a.is_decimal() && b.is_floating()) || (a.is_floating() && b.is_decimal())) return DataType::of(Tag::Float64);
  if (is_text_type(a) && is_text_type(b)) return DataType::of(Tag::Utf8String);
  return std::nullopt;
}

std::optional<DataType> arithmetic_result_type(const DataType& left, ArithmeticOperator op, const DataType& right) {
  const DataType& lp = plain_type(left);
  const DataType& rp = plain_type(right);
  const Tag l = lp.tag();
  const Tag r = rp.tag();
  const bool mul = op == ArithmeticOperator::Mul;
  const bool div = op == ArithmeticOperator::Div;
  const bool add = op == ArithmeticOperator::Add;
  const bool sub = op == ArithmeticOperator::Sub;
  // In a product the whole number may stand on either side of the duration, but in a quotient the
  // duration must come first.
  if (is_duration_tag(l) && (mul || div) && is_integer_tag(r)) return lp;
  if (is_integer_tag(l) && mul && is_duration_tag(r)) return rp;
  if (is_temporal_tag(l) && is_temporal_tag(r)) {
    // A date, time or datetime plus or minus a duration keeps its own type. With the duration on
    // the left only addition is accepted, and the type is then taken from the right.
    if (is_duration_tag(r) && (add || sub) && !is_duration_tag(l)) return lp;
    if (!is_duration_tag(r) && add && is_duration_tag(l)) return rp;
    if (!is_duration_tag(r) && sub && !is_duration_tag(l) && temporal_class(l) == temporal_class(r)) {
      // std::max picks the finer unit only as long as TimeUnit runs from coarse to fine. date32
      // minus date64 then meets days with milliseconds and gives a duration64 in milliseconds.
      const TimeUnit finer = std::max(temporal_unit(lp), temporal_unit(rp));
      if (is_interval_layout(finer)) return std::nullopt;
      auto d = datatype::duration64_datatype(finer);
      if (!d) return std::nullopt;
      return std::move(*d);
    }
  }
  auto m = merged(lp, rp);
  if (!m) return std::nullopt;
  // The result is sized from the two original operands, not from the merged type, because the
  // digits needed depend on the operator. An int32 beside decimal(8, 2) enters as (10, 0), so
  // their sum is sized 10 + 1 + 2 = 13 digits with scale 2.
  if (is_decimal_tag(m->tag())) return decimal_result(lp, op, rp);
  const Tag mp = plain_type(*m).tag();
  // Integers and floats keep the merged type whatever the operator, so an integer division stays
  // integer and a sum is not widened beyond the merge.
  if (is_integer_tag(mp) || is_float_tag(mp)) return m;
  if (is_duration_tag(m->tag()) && (add || sub)) return m;
  return std::nullopt;
}

Result<FieldSegment> get_call_step(const Term& key, const Field& key_field) {
  if (key.kind() == TermKind::Literal && !key->value().is_null()) {
    const Scalar& v = key->value();
    // A whole literal becomes an index while it fits int64_t; a larger one stays a key. The
    // unsigned kinds are tested again as u128 because a value past the signed 128-bit range has
    // the bits of a negative number: 2^128 - 1 could read as -1 and pass the first two tests.
    if (scalar::is_integer_kind(v.kind()) && v.as_i128() >= INT64_MIN && v.as_i128() <= INT64_MAX &&
        !(v.kind() == scalar::ScalarKind::UInt128 && v.as_u128() > static_cast<unsigned __int128>(INT64_MAX)) &&
        !(v.kind() == scalar::ScalarKind::UInt64 && v.as_u128() > static_cast<unsigned __int128>(INT64_MAX))) {
      return FieldSegment::at(static_cast<int64_t>(v.as_i128()));
    }
    return FieldSegment::key_of(v, key->dtype());
  }
  // A key that is not a constant is known by its type alone. The index 0 is a placeholder, as a
  // serie's elements share one type; other kinds carry a null value with the real key type, which
  // the map check reads.
  if (is_integer_tag(plain_type(key_field.dtype()).tag())) return FieldSegment::at(0);
  return FieldSegment::key_of(Scalar::null(), key_field.dtype());
}

Result<Field> type_path_step(const Field& current, const FieldSegment& segment) {
  const DataType& t = plain_type(current.dtype());
  // Applied where a step can miss, such as an index past the end or an absent key, so the reached
  // field is nullable whatever its declaration says.
  auto nullable = [](Field f) {
    f.set_nullable(true);
    return f;
  };
  auto map_value = [&]() -> Result<Field> {
    // The value is the second child of the entries struct, found by position and not by name.
    const auto* map = t.map_type();
    const auto children = map == nullptr ? std::span<const Field>() : map->entries.dtype().struct_fields();
    if (map == nullptr || map->entries.dtype().tag() != Tag::Struct || children.size() < 2) {
      return typing_error("expected a map whose entries carry a value field");
    }
    return nullable(children[1]);
  };
  switch (segment.kind()) {
    case SegmentKind::Field:
      // On a map a .name step reaches the value type whatever the name is, because a map's keys
      // are data and not part of its type.
      if (datatype::is_map_family(t.tag())) return map_value();
      if (t.tag() == Tag::Struct) return struct_child_field(field::new_field(current.name(), t, true), segment.name.view());
      return typing_error("expected a struct or a map to reach ." + std::string(segment.name.view()) + " through, got " +
                          type_text(t));
    case SegmentKind::Index:
      if (is_serie_type(t)) return nullable(*t.item_field());
      return typing_error("expected a serie to index into, got " + type_text(t));
    case SegmentKind::Key: {
      if (datatype::is_map_family(t.tag())) {
        const auto* map = t.map_type();
        const auto children = map->entries.dtype().struct_fields();
        if (children.empty()) return typing_error("expected a map whose entries carry a key field");
        const DataType& k = plain_type(children[0].dtype());
        // The key has to merge with the map's key type; the merged type itself is not used, just
        // whether there is one.
        auto m = datatype::merge_datatypes(k, plain_type(segment.key_dtype()), /*upscale=*/true, /*strict=*/true);
        if (!m) {
          return typing_error("expected a key comparable with " + type_text(k) + ", got " +
                              type_text(segment.key_dtype()));
        }
        return map_value();
      }
      if (t.tag() == Tag::Struct) {
        // A struct child is chosen by name, so the key must give a text; unlike with a map, the
        // key's value decides which type is reached.
        auto text = scalar::scalar_text(segment.key());
        if (!text) return typing_error("expected a text key to reach a struct child, got " + type_text(segment.key_dtype()));
        return struct_child_field(field::new_field(current.name(), t, true), *text);
      }
      return typing_error("expected a map or a struct to key into, got " + type_text(t));
    }
    case SegmentKind::Range:
      if (is_serie_type(t)) return serie_of_elements(current, *t.item_field());
      return typing_error("expected a serie to take a range of, got " + type_text(t));
    case SegmentKind::Where: {
      // The predicate is typed with the element in the root's place, so its column names are the
      // element's children and not those of the outer row. Its limits are checked before type_term
      // descends into it, and its result must pass as a boolean.
      KS_ASSIGN_OR_RETURN(Field element, element_struct_field(field::new_field(current.name(), t, true)));
      KS_TRY(check_expression_limits(*segment.predicate()));
      KS_ASSIGN_OR_RETURN(Field predicate, type_term(*segment.predicate(), element));
      KS_TRY(check_predicate_boolean(predicate, term_text(*segment.predicate())));
      return serie_of_elements(current, element);
    }
  }
  return typing_error("expected a known path step");
}

// Kids are typed in order and the first failure is returned. The number of kids each kind needs is
// a precondition: they are indexed here without a count, so whoever builds a term must give it the
// right shape.
Result<Field> type_term(const Term& t, const Field& root) {
  const TermNode& n = t.node();
  const auto kids = n.kids();
  const DataType boolean = DataType::of(Tag::Boolean);
  switch (n.kind) {
    case TermKind::Literal:
      return output_field(t, n.dtype(), n.value().is_null());
    case TermKind::Path:
      return type_path(t, root);
    case TermKind::Parameter:
      return typing_error("expected parameter :" + std::string(n.name().view()) + " to be supplied before typing");
    case TermKind::And:
    case TermKind::Or: {
      bool nullable = false;
      for (const Term& k : kids) {
        KS_ASSIGN_OR_RETURN(Field f, type_term(k, root));
        KS_TRY(check_boolean_operand(f, t));
        nullable = nullable || f.nullable();
      }
      // Nullable as soon as one operand is, although false and null is false: the flag says that
      // null is possible, not that it will occur.
      return output_field(t, boolean, nullable);
    }
    case TermKind::Not: {
      KS_ASSIGN_OR_RETURN(Field f, type_term(kids[0], root));
      KS_TRY(check_boolean_operand(f, t));
      return output_field(t, boolean, f.nullable());
    }
    case TermKind::Compare: {
      KS_ASSIGN_OR_RETURN(Field l, type_term(kids[0], root));
      KS_ASSIGN_OR_RETURN(Field r, type_term(kids[1], root));
      if (!sides_meet(root, kids[0], l.dtype(), kids[1], r.dtype())) {
        return error_comparable_operands(l.dtype(), n.modifier, r.dtype());
      }
      // The two distinct-from comparisons treat null as a value like another and answer true or
      // false, so nullable sides do not matter to them.
      const bool distinct =
          n.comparison() == Comparison::IsDistinctFrom || n.comparison() == Comparison::IsNotDistinctFrom;
      return output_field(t, boolean, !distinct && (l.nullable() || r.nullable()));
    }
    case TermKind::In:
    case TermKind::Between: {
      KS_ASSIGN_OR_RETURN(bool nullable, type_items(root, kids, n.kind == TermKind::Between));
      return output_field(t, boolean, nullable);
    }
    case TermKind::IsNull:
    case TermKind::IsNotNull: {
      // The operand is typed for its errors alone; the answer to a null test is itself never null.
      KS_TRY(type_term(kids[0], root));
      return output_field(t, boolean, false);
    }
    case TermKind::Like:
    case TermKind::Glob: {
      KS_ASSIGN_OR_RETURN(Field v, type_term(kids[0], root));
      KS_ASSIGN_OR_RETURN(Field p, type_term(kids[1], root));
      for (const Field* side : {&v, &p}) {
        if (!is_text_type(side->dtype())) {
          return typing_error("expected text on both sides of a pattern match, got " + type_text(side->dtype()));
        }
      }
      return output_field(t, boolean, v.nullable() || p.nullable());
    }
    case TermKind::Arithmetic: {
      KS_ASSIGN_OR_RETURN(Field l, type_term(kids[0], root));
      KS_ASSIGN_OR_RETURN(Field r, type_term(kids[1], root));
      auto type = arithmetic_result_type(l.dtype(), n.arithmetic(), r.dtype());
      if (!type) return error_arithmetic_operands(l.dtype(), n.modifier, r.dtype());
      return output_field(t, std::move(*type), l.nullable() || r.nullable());
    }
    case TermKind::Negate: {
      KS_ASSIGN_OR_RETURN(Field v, type_term(kids[0], root));
      const Tag p = plain_type(v.dtype()).tag();
      // Unsigned kinds lie outside the Int8 to Int64 range and are refused, since they cannot hold
      // a negative. The result keeps the operand's own type, encoding included.
      const bool signed_number = (p >= Tag::Int8 && p <= Tag::Int64) || is_float_tag(p) || is_decimal_tag(p) ||
                                 is_duration_tag(p);
      if (!signed_number) return typing_error("expected a signed number to negate, got " + type_text(v.dtype()));
      return output_field(t, v.dtype(), v.nullable());
    }
    case TermKind::Function:
      return type_call(t, root);
    case TermKind::Cast: {
      KS_ASSIGN_OR_RETURN(Field v, type_term(kids[0], root));
      // An empty text converts to null for every target that keeps no
      // empty text (numbers, booleans, temporals, ...).
      const bool empty_text_is_null = plain_type(v.dtype()).is_string() && !value::keeps_empty_text(n.dtype());
      // Null can come from the operand, from a try cast that fails or from an empty text. Whether
      // the two types convert at all is not asked here.
      return output_field(t, n.dtype(), v.nullable() || n.is_try() || empty_text_is_null);
    }
    case TermKind::Case: {
      std::optional<DataType> shared;
      // Without an else, a row that no branch takes answers null, so the result starts out
      // nullable.
      bool nullable = !n.has_otherwise;
      // Kids lie in pairs of condition and result, with the else last: two branches and an else
      // make kids 0 to 4, with results at 1 and 3 and the else at 4.
      const std::size_t branches = n.branch_count();
      for (std::size_t b = 0; b < branches; ++b) {
        KS_ASSIGN_OR_RETURN(Field when, type_term(kids[2 * b], root));
        KS_TRY(check_boolean_operand(when, t));
        KS_ASSIGN_OR_RETURN(Field then, type_term(kids[2 * b + 1], root));
        KS_TRY(share_branch_type(shared, then.dtype(), t));
        nullable = nullable || then.nullable();
      }
      if (n.has_otherwise) {
        KS_ASSIGN_OR_RETURN(Field otherwise, type_term(kids.back(), root));
        KS_TRY(share_branch_type(shared, otherwise.dtype(), t));
        nullable = nullable || otherwise.nullable();
      }
      return output_field(t, shared ? *shared : DataType(), nullable);
    }
    case TermKind::Struct: {
      std::vector<Field> fields;
      fields.reserve(kids.size());
      for (std::size_t i = 0; i < kids.size(); ++i) {
        KS_ASSIGN_OR_RETURN(Field f, type_term(kids[i], root));
        fields.push_back(f.with_name(n.names()[i]));
      }
      KS_ASSIGN_OR_RETURN(DataType s, datatype::struct_type_from_fields(std::move(fields)));
      return output_field(t, std::move(s), false);
    }
    case TermKind::Serie: {
      std::optional<DataType> shared;
      bool nullable = false;
      for (const Term& k : kids) {
        KS_ASSIGN_OR_RETURN(Field f, type_term(k, root));
        KS_TRY(share_branch_type(shared, f.dtype(), t));
        nullable = nullable || f.nullable();
      }
      // An empty serie has no element to take a type from, so its item gets the default DataType
      // and is non-null.
      Field item = field::new_field("item", shared ? *shared : DataType(), nullable);
      return output_field(t, datatype::serie_datatype(Tag::Serie, std::move(item)), false);
    }
    case TermKind::Map: {
      std::optional<DataType> keys;
      std::optional<DataType> values;
      bool nullable = false;
      for (std::size_t i = 0; i + 1 < kids.size(); i += 2) {
        KS_ASSIGN_OR_RETURN(Field k, type_term(kids[i], root));
        KS_ASSIGN_OR_RETURN(Field v, type_term(kids[i + 1], root));
        KS_TRY(share_branch_type(keys, k.dtype(), t));
        KS_TRY(share_branch_type(values, v.dtype(), t));
        nullable = nullable || v.nullable();
      }
      std::vector<Field> pair;
      // For an empty map the key type falls back to utf8 and the value type to the default
      // DataType. The value field is nullable as soon as one value term is.
      pair.push_back(field::new_field("key", keys ? *keys : DataType::of(Tag::Utf8String), false));
      pair.push_back(field::new_field("value", values ? *values : DataType(), nullable));
      KS_ASSIGN_OR_RETURN(DataType entries, datatype::struct_type_from_fields(std::move(pair)));
      KS_ASSIGN_OR_RETURN(DataType map, datatype::map_datatype(field::new_field("entries", entries, false), false));
      return output_field(t, std::move(map), false);
    }
  }
  return typing_error("expected a known term kind");
}

}  // namespace kestrum::expression
