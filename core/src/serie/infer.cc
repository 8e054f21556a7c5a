/*
 * Works out a datatype or field from schema-free values, and tests later rows against a field
 * already settled. Inference takes two passes: infer_value walks down the value and merges the
 * types of container members, and, when that walk met a negative integer, signed_where_negative
 * goes over type and values together and replaces unsigned types that cannot hold what is there.
 * The array and struct entry points run both passes on an outer sequence and return its item
 * field. check_rows_within_root then compares records with such a root by member names and nulls,
 * not by value types. CanonicalRows is apart from this: it turns a field into a tree of checks
 * once and runs that tree over as many rows as it is given.
 */
#include "kestrum/serie/infer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include <string>
#include <vector>

#include "kestrum/datatype/kinds.h"
#include "kestrum/datatype/merge.h"
#include "kestrum/datatype/params.h"
#include "kestrum/datatype/text.h"
#include "kestrum/error/try.h"
#include "kestrum/int256/int256.h"
#include "kestrum/messages/excerpt.h"
#include "kestrum/serie/read_rows.h"
#include "kestrum/value/canonical/struct_root.h"

namespace kestrum::serie {
namespace {

using datatype::DataType;
using datatype::DataTypeKindTag;
using scalar::Scalar;
using scalar::ScalarKind;

// The path is "$" however deep the failing value lies, so a reason that needs a more exact place
// has to say it in its own text.
Error inference_error(std::string reason) {
  return Error::invalid_record(Text::from_static("$"), Text::copy_unchecked(reason));
}

// The text form of a data type, cut to 64 bytes on a character boundary.
std::string short_text(const DataType& t) {
  std::string text;
  datatype::write_datatype_text(text, t);
  return messages::excerpt(text);
}

// Counts the digits of the decimal text and leaves out a minus sign, so -12345 and 12345 both
// count 5.
std::size_t digit_count(const int256::I256& magnitude_or_value) {
  std::string text = int256::i256_text(magnitude_or_value);
  return text.starts_with('-') ? text.size() - 1 : text.size();
}

// Picks the narrowest decimal that holds `p` digits at scale 0: 9 digits give decimal32, 10 give
// decimal64, 39 give decimal256. The cast to uint8_t comes before any range test, so callers must
// pass small counts; those here count a 128-bit integer, which has at most 39 digits.
Result<DataType> decimal_of_digits(std::size_t p) {
  const auto precision = static_cast<uint8_t>(p);
  if (p <= 9) return datatype::decimal32_datatype(precision, 0);
  if (p <= 18) return datatype::decimal64_datatype(precision, 0);
  if (p <= 38) return datatype::decimal128_datatype(precision, 0);
  return datatype::decimal256_datatype(precision, 0);
}

// Keeps the decimal width the value already has, unlike decimal_of_digits: a three-digit
// Decimal128 stays decimal128, with precision 3.
Result<DataType> decimal_of_value(const Scalar& value) {
  const std::size_t digits = digit_count(value.decimal_coefficient());
  const int8_t scale = value.decimal_scale();
  // Precision must cover the scale as well as the digits. 0.005 is coefficient 5 at scale 3: one
  // digit, but precision 3. A negative scale adds nothing here.
  std::size_t p = std::max<std::size_t>(digits, scale > 0 ? static_cast<std::size_t>(scale) : 0);
  // Has to come before the narrowing to uint8_t below, where a count such as 300 would wrap to 44
  // and pass for a valid precision.
  if (p >= 77) return inference_error(fmt::format("a decimal of {} digits exceeds Arrow's maximum precision of {}", p, 76));
  p = std::max<std::size_t>(p, 1);
  const auto precision = static_cast<uint8_t>(p);
  switch (value.kind()) {
    case ScalarKind::Decimal32: return datatype::decimal32_datatype(precision, scale);
    case ScalarKind::Decimal64: return datatype::decimal64_datatype(precision, scale);
    case ScalarKind::Decimal128: return datatype::decimal128_datatype(precision, scale);
    default: return datatype::decimal256_datatype(precision, scale);
  }
}

// What a scan of container members settles on: their common type, and whether a null was among
// them or no member had a value.
struct Scanned {
  DataType type;
  bool nullable = false;
};

// What the walk saw beyond the types: whether any integer value is negative.
struct Seen {
  // Set at any depth of the walk and not cleared again, so one flag tells infer_field_from_value
  // whether the second pass is needed.
  bool negative_integer = false;
};

Result<DataType> infer_value(const Scalar& value, uint64_t depth, Seen& seen);

// The common type of a container's members.
template <class Members, class Get>
Result<Scanned> infer_common_datatype(std::string_view label, const Members& members, uint64_t depth, Seen& seen, Get get) {
  // Stays empty until the first member that is not null. Nulls take no part in the merge and show
  // only in `nullable`.
  std::optional<DataType> accumulated;
  bool saw_null = false;
  for (const auto& member : members) {
    const Scalar& v = get(member);
    if (v.is_null()) {
      saw_null = true;
      continue;
    }
    KS_ASSIGN_OR_RETURN(DataType t, infer_value(v, depth + 1, seen));
    if (!accumulated) {
      accumulated = std::move(t);
      continue;
    }
    // Members mostly share one type in a uniform container, and equal types need no merge.
    if (t == *accumulated) continue;
    // Merging goes pairwise from left to right, so the accumulated type may already be wider than
    // that of any one member. The error below names this accumulated type, not the type of the
    // first member.
    Result<DataType> merged = datatype::merge_datatypes(*accumulated, t, /*upscale=*/true, /*strict=*/true);
    if (!merged) {
      return inference_error(fmt::format("every {} must name one datatype, got {} and {}", label,
                                         short_text(*accumulated), short_text(t)));
    }
    accumulated = std::move(*merged);
  }
  // An empty container, or one of nulls alone, has no type to offer. It gets the default DataType
  // and counts as nullable, so [null, null] and [] infer alike.
  if (!accumulated) return Scanned{DataType(), true};
  return Scanned{std::move(*accumulated), saw_null};
}

Error zero_width(std::string_view kind) {
  return Error::invalid_data_type(Word::from_static(kind), Text::from_static("expected a width of at least one byte, got 0"));
}

// Gives the type of one value and calls itself through infer_common_datatype for the members of
// sequences and mappings, or directly for those of a record. Kinds that need parameters take them
// from the value; the rest fall through to the plain type of their kind at the end.
Result<DataType> infer_value(const Scalar& value, uint64_t depth, Seen& seen) {
  // Tested before anything else so that deep nesting ends in an error and not in an exhausted
  // stack. Each container level adds one to `depth`.
  if (depth >= kInferenceDepthLimit) {
    return inference_error(fmt::format("value nesting exceeds the hard limit of {}", kInferenceDepthLimit));
  }
  const ScalarKind k = value.kind();
  if (scalar::is_integer_kind(k) && value.is_negative_integer()) seen.negative_integer = true;
  switch (k) {
    case ScalarKind::Int128:
    case ScalarKind::UInt128: {
      // 128-bit integers infer as scale-0 decimals sized by their digits, not by their storage: an
      // Int128 of -12345 has 5 digits and becomes decimal32 with precision 5.
      const int256::I256 wide = k == ScalarKind::Int128 ? int256::I256::from_i128(value.as_i128())
                                                        : int256::I256::from_u128(value.as_u128());
      return decimal_of_digits(digit_count(wide));
    }
    case ScalarKind::Decimal32:
    case ScalarKind::Decimal64:
    case ScalarKind::Decimal128:
    case ScalarKind::Decimal256: return decimal_of_value(value);
    case ScalarKind::Time32: return datatype::time32_datatype(value.temporal().unit);
    case ScalarKind::Time64: return datatype::time64_datatype(value.temporal().unit);
    case ScalarKind::DateTime64: return datatype::datetime64_datatype(value.temporal().unit, value.temporal().timezone);
    case ScalarKind::Duration32: return datatype::duration32_datatype(value.temporal().unit);
    case ScalarKind::Duration64: return datatype::duration64_datatype(value.temporal().unit);
    case ScalarKind::Interval: return datatype::interval_datatype(value.interval_value().unit);
    case ScalarKind::Geometry: return datatype::new_geometry_type(std::nullopt);
    case ScalarKind::Geography: return datatype::new_geography_type(std::nullopt, std::nullopt);
    case ScalarKind::Map:
    case ScalarKind::SortedMap: {
      // Keys and values are scanned apart, so each side gets a common type of its own. Only the
      // types are handed on to the entries struct; the `nullable` each scan found is not used.
      auto pairs = value.mapping_pairs();
      KS_ASSIGN_OR_RETURN(Scanned keys, infer_common_datatype("mapping key", pairs, depth, seen,
                                                              [](const auto& p) -> const Scalar& { return p.first; }));
      KS_ASSIGN_OR_RETURN(Scanned values, infer_common_datatype("mapping value", pairs, depth, seen,
                                                                [](const auto& p) -> const Scalar& { return p.second; }));
      // The map type of the entries struct the key and value types make.
      return datatype::map_entries_field(std::move(keys.type), std::move(values.type), false);
    }
    case ScalarKind::Struct: {
      std::vector<Field> children;
      for (const auto& [name, member] : value.record_entries()) {
        // Record members are not merged with each other; each gives its own field, in the record's
        // order. A null member goes through infer_value too, as its field needs a type.
        KS_ASSIGN_OR_RETURN(DataType t, infer_value(member, depth + 1, seen));
        // A field is nullable only if this record holds null for it. For a root inferred from one
        // record, a later record with null there is what check_rows_within_root reports.
        children.push_back(field::new_field(name, std::move(t), member.is_null()));
      }
      return datatype::struct_datatype(std::move(children));
    }
    default: break;
  }
  if (scalar::is_serie_kind(k)) {
    // A typed column's own field is the item field: nothing is inferred.
    std::optional<Field> item;
    if (const Serie* column = held_column_of_value(value)) {
      // The column's values are not walked, so `seen` learns nothing from them and their type is
      // taken as stated.
      item = column->typed()->field.with_name(Text::from_static("item"));
    } else {
      KS_ASSIGN_OR_RETURN(Scanned items, infer_common_datatype("sequence item", value.serie_items(), depth, seen,
                                                               [](const Scalar& s) -> const Scalar& { return s; }));
      item = field::new_field("item", std::move(items.type), items.nullable);
    }
    if (k == ScalarKind::FixedSizeSerie) {
      const std::size_t n = value.serie_items().size();
      // The limit is the largest int32_t, and the test must precede the cast below, which could
      // otherwise turn a large count into a negative width.
      if (n > 2147483647u) {
        return Error::invalid_data_type(Word("FixedSizeSerie"),
                                        Text::copy_unchecked(fmt::format("{} items are past a fixed size serie's i32 width", n)));
      }
      return datatype::fixed_size_serie_datatype(std::move(*item), static_cast<int32_t>(n));
    }
    return datatype::serie_datatype(*datatype::kind_of_id(scalar::scalar_kind_datatype_id(k)), std::move(*item));
  }
  const std::optional<DataTypeKindTag> tag = datatype::kind_of_id(scalar::scalar_kind_datatype_id(k));
  if (!tag) return inference_error(fmt::format("a {} value names no datatype", scalar::scalar_kind_name(k)));
  if (scalar::is_string_kind(k) || scalar::is_byte_kind(k)) {
    // Only the kinds without a width or bound are built bare; the fixed and
    // sized ones take the value's own.
    const datatype::ParamShape shape = datatype::kind_shape(*tag);
    const bool sized = shape == datatype::ParamShape::Width || shape == datatype::ParamShape::Bound;
    if (!sized) return DataType::of(*tag);
    // A fixed or sized type takes its width from the value itself, so an empty value would ask for
    // width 0. That is refused here with the kind named.
    if (value.width() == 0) return zero_width(scalar::is_string_kind(k) ? "string" : "bytes");
    if (scalar::is_string_kind(k)) {
      // Leaves are numbered charset by charset with six layouts each, so charset index 1 with
      // layout index 2 is leaf 8. The factor must stay in step with the numbering
      // string_datatype_by_leaf reads.
      return datatype::string_datatype_by_leaf(static_cast<uint8_t>(scalar::string_charset_index(k) * 6 +
                                                                    scalar::string_layout_index(k)),
                                               value.width());
    }
    return datatype::binary_datatype(
        shape == datatype::ParamShape::Width ? datatype::Layout::Fixed : datatype::Layout::Sized, value.width());
  }
  return DataType::of(*tag);
}

// Integer types merge by their order, in which an unsigned type outranks
// the signed types no wider than it (int64 with uint64 is uint64), so a
// column of -1 and 2 (a document reads the first as i64, the second as u64)
// would infer a type that cannot hold -1. Values say more than their types:
// where an inferred unsigned integer holds a negative value it becomes the
// signed type that holds every value there. For uint8, uint16 and uint32
// that is the next signed width; for uint64 it is int64 when every value
// fits it, else the scale-0 decimal that an integer of the largest
// magnitude infers.

using ValueRefs = std::vector<const Scalar*>;

// Looks at the type alone, which costs far less than visiting values. signed_where_negative uses
// it to leave out whole branches that have nothing to change.
bool holds_unsigned_integer(const DataType& t) noexcept {
  if (t.is_unsigned_integer()) return true;
  if (const Field* item = t.item_field()) return holds_unsigned_integer(item->dtype());
  for (const Field& child : t.struct_fields()) {
    if (holds_unsigned_integer(child.dtype())) return true;
  }
  if (const datatype::MapType* map = t.map_type()) return holds_unsigned_integer(map->entries.dtype());
  return false;
}

// Answers the replacement for `t`, or nothing when `t` stands, so that callers rebuild only the
// types above a real change. `values` are the present values found at this place in the type,
// borrowed from the value tree, which must outlive the call.
Result<std::optional<DataType>> signed_where_negative(const DataType& t, const ValueRefs& values);

Result<std::optional<DataType>> signed_integer_leaf(const DataType& t, const ValueRefs& values) {
  bool negative = false;
  int256::uint128 largest = 0;
  for (const Scalar* v : values) {
    // The type alone does not prove the kind of each value, and the integer reads below are meant
    // for integers only.
    if (!scalar::is_integer_kind(v->kind())) continue;
    if (v->is_negative_integer()) {
      negative = true;
    } else {
      largest = std::max(largest, v->as_u128());
    }
  }
  if (!negative) return std::optional<DataType>();
  // The next signed width holds both sides: with -1 and 200 under UInt8, Int16 covers the whole
  // uint8 range and the int8 negatives that could merge into it.
  switch (t.tag()) {
    case DataTypeKindTag::UInt8: return std::optional(DataType::of(DataTypeKindTag::Int16));
    case DataTypeKindTag::UInt16: return std::optional(DataType::of(DataTypeKindTag::Int32));
    case DataTypeKindTag::UInt32: return std::optional(DataType::of(DataTypeKindTag::Int64));
    default: break;
  }
  // Only values that are not negative count towards `largest`. With -1 and 2 it is 2, and Int64
  // holds both.
  if (largest <= static_cast<int256::uint128>(std::numeric_limits<int64_t>::max())) {
    return std::optional(DataType::of(DataTypeKindTag::Int64));
  }
  // Here `largest` is above the int64 maximum and so has at least 19 digits, as many as the lowest
  // int64 has, which is why the negatives need no digit count. With -1 and 18446744073709551615
  // there are 20 digits, and the type is decimal128 with precision 20.
  KS_ASSIGN_OR_RETURN(DataType decimal, decimal_of_digits(digit_count(int256::I256::from_u128(largest))));
  return std::optional(std::move(decimal));
}

// `child` under the type its present values settle to, or nothing when it stands.
Result<std::optional<Field>> settled_child(const Field& child, const ValueRefs& members) {
  KS_ASSIGN_OR_RETURN(std::optional<DataType> settled, signed_where_negative(child.dtype(), members));
  if (!settled) return std::optional<Field>();
  return std::optional(child.with_dtype(std::move(*settled)));
}

Result<std::optional<DataType>> signed_where_negative(const DataType& t, const ValueRefs& values) {
  if (!holds_unsigned_integer(t)) return std::optional<DataType>();
  if (t.is_unsigned_integer()) return signed_integer_leaf(t, values);
  if (const Field* item = t.item_field()) {
    // Items of all the values are pooled before the type is settled, so every row of the column
    // gets the same item type. Settling row by row could give [-1] and [2] different ones.
    ValueRefs items;
    for (const Scalar* v : values) {
      if (!scalar::is_serie_kind(v->kind())) continue;
      for (const Scalar& x : v->serie_items()) {
        if (!x.is_null()) items.push_back(&x);
      }
    }
    KS_ASSIGN_OR_RETURN(std::optional<Field> settled, settled_child(*item, items));
    if (!settled) return std::optional<DataType>();
    // The width belongs to the type and not to the item field, so it has to be carried over when
    // the type is rebuilt.
    if (t.tag() == DataTypeKindTag::FixedSizeSerie) {
      KS_ASSIGN_OR_RETURN(DataType fixed,
                          datatype::fixed_size_serie_datatype(std::move(*settled), static_cast<int32_t>(t.width_word())));
      return std::optional(std::move(fixed));
    }
    return std::optional(datatype::serie_datatype(t.tag(), std::move(*settled)));
  }
  if (t.tag() == DataTypeKindTag::Struct) {
    std::vector<Field> children(t.struct_fields().begin(), t.struct_fields().end());
    // The children to settle, by name, and each one's present members.
    std::vector<std::pair<std::string_view, std::size_t>> wanted;
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (holds_unsigned_integer(children[i].dtype())) wanted.emplace_back(children[i].name().view(), i);
    }
    // Sorted for the binary search below. Pairs compare by name and then by index, so if two
    // children share a name, the members go to the one with the lower index.
    std::sort(wanted.begin(), wanted.end());
    std::vector<ValueRefs> members(children.size());
    for (const Scalar* v : values) {
      if (v->kind() != ScalarKind::Struct) continue;
      for (const auto& [name, member] : v->record_entries()) {
        // Nulls hold nothing that could be negative. Members whose field has no unsigned integer
        // are not in `wanted` and are passed over as well.
        if (member.is_null()) continue;
        auto at = std::lower_bound(wanted.begin(), wanted.end(), name.view(),
                                   [](const auto& w, std::string_view n) { return w.first < n; });
        if (at != wanted.end() && at->first == name.view()) members[at->second].push_back(&member);
      }
    }
    bool changed = false;
    // The names in `wanted` are views into the names of `children`. They are used up in the loop
    // above, before this one starts to replace children; reading a name after its child was
    // replaced could read freed text.
    for (const auto& [name, i] : wanted) {
      KS_ASSIGN_OR_RETURN(std::optional<Field> settled, settled_child(children[i], members[i]));
      if (!settled) continue;
      children[i] = std::move(*settled);
      changed = true;
    }
    if (!changed) return std::optional<DataType>();
    return std::optional(datatype::struct_datatype(std::move(children)));
  }
  if (const datatype::MapType* map = t.map_type()) {
    std::span<const Field> entry = map->entries.dtype().struct_fields();
    if (entry.size() != 2) return std::optional<DataType>();
    ValueRefs keys;
    ValueRefs items;
    for (const Scalar* v : values) {
      if (!scalar::is_mapping_kind(v->kind())) continue;
      for (const auto& [key, item] : v->mapping_pairs()) {
        if (!key.is_null()) keys.push_back(&key);
        if (!item.is_null()) items.push_back(&item);
      }
    }
    // Keys and values settle independently: in a map of "a" to -1 and "b" to 2, the value type may
    // change while the key type stands. The side that stands is copied from the old entry, and the
    // sorted mark comes from the old type.
    KS_ASSIGN_OR_RETURN(std::optional<DataType> key, signed_where_negative(entry[0].dtype(), keys));
    KS_ASSIGN_OR_RETURN(std::optional<DataType> value, signed_where_negative(entry[1].dtype(), items));
    if (!key && !value) return std::optional<DataType>();
    KS_ASSIGN_OR_RETURN(DataType rebuilt,
                        datatype::map_entries_field(key ? std::move(*key) : entry[0].dtype(),
                                                    value ? std::move(*value) : entry[1].dtype(),
                                                    t.tag() == DataTypeKindTag::SortedMap));
    return std::optional(std::move(rebuilt));
  }
  return std::optional<DataType>();
}

}  // namespace

// The second pass starts with the whole value as the only one at the root. For a sequence of an
// Int64 -1 and a UInt64 2, the first pass merges the items to UInt64 and the second settles them
// to Int64. `depth` is where nesting starts to count, for a value that already lies inside
// another.
Result<DataType> infer_field_from_value(const Scalar& value, uint64_t depth) {
  Seen seen;
  KS_ASSIGN_OR_RETURN(DataType inferred, infer_value(value, depth, seen));
  // Without a negative integer no unsigned type can be wrong, so the values are not visited again.
  if (!seen.negative_integer) return inferred;
  KS_ASSIGN_OR_RETURN(std::optional<DataType> settled, signed_where_negative(inferred, ValueRefs{&value}));
  if (!settled) return inferred;
  return std::move(*settled);
}

Result<Field> infer_array_item_field(const Scalar& value) {
  if (!scalar::is_serie_kind(value.kind())) {
    return inference_error(fmt::format("expected an outer Sequence to infer an array item Field, got {}",
                                       scalar::scalar_kind_name(value.kind())));
  }
  // Without items there would be only the default type to return, so the caller is asked for a
  // field. The test is on the items alone, before any look at a typed column.
  if (value.serie_items().empty()) {
    return inference_error("cannot infer an array item Field from an empty Sequence; pass a Field");
  }
  KS_ASSIGN_OR_RETURN(DataType t, infer_field_from_value(value, 0));
  const Field* item = t.item_field();
  if (item == nullptr) return inference_error("an outer Sequence did not infer one Serie item Field");
  return item->with_name(Text::from_static("item"));
}

Result<Field> infer_struct_field(const Scalar& value) {
  if (!scalar::is_serie_kind(value.kind())) {
    return inference_error(fmt::format("expected a non-empty Sequence of named Record rows to infer a Struct Field, got {}",
                                       scalar::scalar_kind_name(value.kind())));
  }
  if (value.serie_items().empty()) return inference_error("cannot infer a Struct Field from empty rows; pass a Struct Field");
  // A typed column states its item field; only a schema-free run is read row
  // by row. A typed column of other items fails the struct-root check below.
  if (value.sequence_column() == nullptr) {
    // Each row is tested, not just the first, so a single positional row among records is refused
    // here with a message that names the cause.
    for (const Scalar& row : value.serie_items()) {
      if (row.kind() != ScalarKind::Struct) {
        return inference_error("positional Sequence rows cannot infer field names; pass a Struct Field");
      }
    }
  }
  KS_ASSIGN_OR_RETURN(DataType t, infer_field_from_value(value, 0));
  const Field* item = t.item_field();
  if (item == nullptr) return inference_error("named Record rows did not infer one Serie item Field");
  Field row = item->with_name(Text::from_static("row"));
  // Comes before the root check, which asks for a struct that is not null; the item of a typed
  // column may be declared nullable.
  row.set_nullable(false);
  KS_TRY(value::expect_non_null_struct_root(row));
  return row;
}

namespace {

// The member of a record named `name` exactly: a record holds its members
// in ascending byte order of their names.
const Scalar* record_member(std::span<const std::pair<Text, Scalar>> entries, std::string_view name) {
  auto at = std::lower_bound(entries.begin(), entries.end(), name,
                             [](const std::pair<Text, Scalar>& e, std::string_view n) { return e.first.view() < n; });
  return at != entries.end() && at->first.view() == name ? &at->second : nullptr;
}

// The field of a struct named `name` exactly. A root inferred from a record
// lists its fields in the record's order, so they are looked up by halving;
// fields in any other order are walked.
const Field* struct_field_named(std::span<const Field> fields, std::string_view name) {
  const bool sorted = std::is_sorted(fields.begin(), fields.end(),
                                     [](const Field& a, const Field& b) { return a.name().view() < b.name().view(); });
  if (sorted) {
    auto at = std::lower_bound(fields.begin(), fields.end(), name,
                               [](const Field& f, std::string_view n) { return f.name().view() < n; });
    return at != fields.end() && at->name().view() == name ? &*at : nullptr;
  }
  const Field* found = nullptr;
  for (const Field& f : fields) {
    if (f.name().view() == name) found = &f;
  }
  return found;
}

// The first member path of `value` (a record) that `dtype` (a struct) lacks.
std::optional<std::string> member_outside(const DataType& dtype, const Scalar& value, uint32_t depth) {
  // Only a record under a struct type can have a member outside it. A null, a positional row or a
  // sequence finds nothing here, and records inside a sequence are not entered. Past the depth
  // limit the walk stops without a finding.
  if (value.kind() != ScalarKind::Struct || dtype.tag() != DataTypeKindTag::Struct || depth > kInferenceDepthLimit) {
    return std::nullopt;
  }
  std::span<const Field> fields = dtype.struct_fields();
  for (const auto& [name, member] : value.record_entries()) {
    const Field* declared = struct_field_named(fields, name.view());
    if (declared == nullptr) return name.to_string();
    if (std::optional<std::string> inner = member_outside(declared->dtype(), member, depth + 1)) {
      // The path grows as the recursion returns. With a root that has only b under a, a record
      // holding b and c under a finds "c" inside and answers "a.c".
      return name.to_string() + "." + *inner;
    }
  }
  return std::nullopt;
}

// Where a later record leaves no value in a field that the first record
// filled (so the root has it not nullable): a member or item it holds as
// null, or a member it lacks. The path is built on the way out, so a row
// that has every value costs no text.
struct MissingValue {
  std::string path;
  // Tells a member that is not there from one held as null; check_rows_within_root picks its
  // wording by it.
  bool absent = false;
};

std::optional<MissingValue> member_missing(const DataType& dtype, const Scalar& value, uint32_t depth);

// `value` (null when absent) under `field`, the field's name not yet in the
// path.
std::optional<MissingValue> value_missing(const Field& field, const Scalar* value, uint32_t depth) {
  if (value == nullptr || value->is_null()) {
    // A nullable field accepts both an absent and a null value, and there is nothing below either
    // to look into.
    if (field.nullable()) return std::nullopt;
    return MissingValue{std::string(), value == nullptr};
  }
  return member_missing(field.dtype(), *value, depth);
}

// The path of a child's missing value under the child's name.
MissingValue under_name(std::string_view name, MissingValue missing) {
  std::string path(name);
  // The dot parts two names, but not a name from an index: "a" over "b" gives "a.b", "a" over
  // "[1]" gives "a[1]", and "a" over an empty path is just "a".
  if (!missing.path.empty() && missing.path.front() != '[') path += '.';
  path += missing.path;
  missing.path = std::move(path);
  return missing;
}

std::optional<MissingValue> member_missing(const DataType& dtype, const Scalar& value, uint32_t depth) {
  if (depth > kInferenceDepthLimit) return std::nullopt;
  if (dtype.tag() == DataTypeKindTag::Struct) {
    std::span<const Field> fields = dtype.struct_fields();
    if (value.kind() == ScalarKind::Struct) {
      const auto entries = value.record_entries();
      // Walks the declared fields and not the record's members, since an absent member can be
      // found only from the declared side. The first gap in field order is the one reported.
      for (const Field& f : fields) {
        if (auto missing = value_missing(f, record_member(entries, f.name().view()), depth + 1)) {
          return under_name(f.name().view(), std::move(*missing));
        }
      }
    } else if (scalar::is_serie_kind(value.kind()) && value.sequence_column() == nullptr) {
      std::span<const Scalar> items = value.serie_items();
      // A positional row is matched to the fields by index and the loop ends with the shorter of
      // the two, so fields past the end of a short row are not reported as missing.
      for (std::size_t i = 0; i < fields.size() && i < items.size(); ++i) {
        if (auto missing = value_missing(fields[i], &items[i], depth + 1)) {
          return under_name(fields[i].name().view(), std::move(*missing));
        }
      }
    }
    return std::nullopt;
  }
  const Field* item = dtype.item_field();
  if (item != nullptr && datatype::is_serie_family(dtype.tag()) && scalar::is_serie_kind(value.kind()) &&
      value.sequence_column() == nullptr) {
    std::span<const Scalar> items = value.serie_items();
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (auto missing = value_missing(*item, &items[i], depth + 1)) {
        // For an item held as null the inner path is empty: in a list under "a" whose second item
        // is null, this makes "[1]" and the caller makes "a[1]".
        missing->path = "[" + std::to_string(i) + "]" + missing->path;
        return missing;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

// Stops at the first row that does not fit. Within a row, extra members are looked for before
// missing ones, so a row with both is reported for the extra one. `first_index` is the number of
// rows[0] in the whole input: with 100, a fault in rows[3] is reported as record 103.
Status check_rows_within_root(const Field& root, std::span<const Scalar> rows, std::size_t first_index) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (std::optional<std::string> member = member_outside(root.dtype(), rows[i], 0)) {
      return inference_error(fmt::format(
          "record {} holds the member {}, which the schema inferred from the first record lacks; declare the schema",
          first_index + i, *member));
    }
    if (std::optional<MissingValue> missing = member_missing(root.dtype(), rows[i], 0)) {
      return inference_error(fmt::format(
          "record {} {} {}, which the schema inferred from the first record declares not null; declare the schema",
          first_index + i, missing->absent ? "lacks the member" : "holds null for the member", missing->path));
    }
  }
  return ok();
}

namespace {

// The kind a present value of a leaf type is stored as with nothing to
// restate or check; nothing for every other type.
std::optional<ScalarKind> stored_leaf_kind(DataTypeKindTag tag) noexcept {
  switch (tag) {
    case DataTypeKindTag::Boolean: return ScalarKind::Boolean;
    case DataTypeKindTag::Int8: return ScalarKind::Int8;
    case DataTypeKindTag::Int16: return ScalarKind::Int16;
    case DataTypeKindTag::Int32: return ScalarKind::Int32;
    case DataTypeKindTag::Int64: return ScalarKind::Int64;
    case DataTypeKindTag::UInt8: return ScalarKind::UInt8;
    case DataTypeKindTag::UInt16: return ScalarKind::UInt16;
    case DataTypeKindTag::UInt32: return ScalarKind::UInt32;
    case DataTypeKindTag::UInt64: return ScalarKind::UInt64;
    case DataTypeKindTag::Float32: return ScalarKind::Float32;
    case DataTypeKindTag::Float64: return ScalarKind::Float64;
    case DataTypeKindTag::Utf8String: return ScalarKind::Utf8String;
    // Decimals, temporal types and others that carry parameters end up here, so a present value of
    // such a type fails the canonical check.
    default: return std::nullopt;
  }
}

// The check of one field, worked out once for all rows: the kind its
// present values must have and, under a struct or sequence, the checks of
// its members. Past 64 levels, or for any other type, no present value
// passes.
struct CanonicalCheck {
  enum class Form : uint8_t { None, Leaf, Float, Struct, Sequence };
  // None is the starting form, so each early return in canonical_check_of leaves a check that lets
  // through nothing but a null of a nullable field.
  Form form = Form::None;
  // Meaningful for Leaf, Float and Sequence. A Struct check leaves it at Null, as its values may
  // be of any sequence kind.
  ScalarKind kind = ScalarKind::Null;
  bool nullable = false;
  // One check per field, in field order, for Struct; exactly one, shared by all items, for
  // Sequence; empty otherwise.
  std::vector<CanonicalCheck> members;
};

CanonicalCheck canonical_check_of(const DataType& type, bool nullable, uint32_t depth) {
  CanonicalCheck check;
  check.nullable = nullable;
  // Also bounds the recursion in `passes`, which goes no deeper than the tree built here, however
  // deep a value is nested.
  if (depth > 64) return check;
  switch (type.tag()) {
    case DataTypeKindTag::Serie:
    case DataTypeKindTag::LargeSerie: {
      const Field* item = type.item_field();
      if (item == nullptr) return check;
      check.form = CanonicalCheck::Form::Sequence;
      check.kind = type.tag() == DataTypeKindTag::Serie ? ScalarKind::Serie : ScalarKind::LargeSerie;
      check.members.push_back(canonical_check_of(item->dtype(), item->nullable(), depth + 1));
      return check;
    }
    case DataTypeKindTag::Struct: {
      std::span<const Field> children = type.struct_fields();
      check.form = CanonicalCheck::Form::Struct;
      check.members.reserve(children.size());
      for (const Field& child : children) check.members.push_back(canonical_check_of(child.dtype(), child.nullable(), depth + 1));
      return check;
    }
    default: {
      std::optional<ScalarKind> kind = stored_leaf_kind(type.tag());
      if (!kind) return check;
      check.kind = *kind;
      check.form = scalar::is_float_kind(*kind) ? CanonicalCheck::Form::Float : CanonicalCheck::Form::Leaf;
      return check;
    }
  }
}

bool passes(const CanonicalCheck& check, const Scalar& value) noexcept {
  // Null is settled before the form is looked at, so it needs no case below and passes even under
  // None when the field is nullable.
  if (value.is_null()) return check.nullable;
  switch (check.form) {
    case CanonicalCheck::Form::None: return false;
    case CanonicalCheck::Form::Leaf: return value.kind() == check.kind;
    // A NaN is restated as the one quiet NaN.
    case CanonicalCheck::Form::Float: return value.kind() == check.kind && !std::isnan(value.float_value());
    case CanonicalCheck::Form::Struct: {
      if (!scalar::is_serie_kind(value.kind())) return false;
      std::span<const Scalar> items = value.serie_items();
      // A struct's members are matched by position, so the counts must agree before check.members
      // is indexed. A short row fails here and is not padded with nulls.
      if (items.size() != check.members.size()) return false;
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (!passes(check.members[i], items[i])) return false;
      }
      return true;
    }
    case CanonicalCheck::Form::Sequence: {
      // The kind must match exactly, so a Serie under a LargeSerie field fails. An empty sequence
      // of the right kind passes, as no item can fail.
      if (value.kind() != check.kind) return false;
      for (const Scalar& x : value.serie_items()) {
        if (!passes(check.members[0], x)) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace

// Wraps the check tree so that CanonicalRows can hold it by pointer while CanonicalCheck stays
// local to this source.
struct CanonicalRows::Check {
  CanonicalCheck root;
};

CanonicalRows::CanonicalRows(const Field& field)
    : check_(std::make_unique<Check>(Check{canonical_check_of(field.dtype(), field.nullable(), 0)})) {}
// The move constructor and the destructor are defaulted here, below the definition of Check,
// because destroying it through its owning pointer needs the complete type.
CanonicalRows::CanonicalRows(CanonicalRows&&) noexcept = default;
CanonicalRows::~CanonicalRows() = default;

// An empty run passes. The tree must still be owned here, so an object that was moved from must
// not be asked.
bool CanonicalRows::pass(std::span<const Scalar> rows) const noexcept {
  for (const Scalar& row : rows) {
    if (!passes(check_->root, row)) return false;
  }
  return true;
}

// Builds the check tree anew on each call. For one field and several batches, keeping a
// CanonicalRows does that work once.
bool rows_canonical_for(const Field& field, std::span<const Scalar> rows) noexcept {
  return CanonicalRows(field).pass(rows);
}

}  // namespace kestrum::serie
