/*
 * Fits a scalar value to a declared data type in two passes: validation answers with the first
 * refusal and its path, and canonicalization then builds the form the type stores. Both dispatch
 * on the type's kind and recurse through child fields, handing leaves to the leaf rules.
 * Canonicalizers carry a changed flag and start copying a container at its first changed child, so
 * an unchanged value comes back as it was. They count on validation having run, and
 * canonicalize_for_datatype keeps that order. A cheaper check, is_settled, lets values already in
 * stored form skip both passes.
 */
#include "kestrum/value/canonical/walk.h"

#include "kestrum/value/defaults.h"

#include <fmt/format.h>

#include <charconv>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include <unordered_map>

#include "kestrum/datatype/params.h"
#include "kestrum/error/quoted.h"
#include "kestrum/error/rep.h"
#include "kestrum/error/try.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/string/repeats.h"
#include "kestrum/value/canonical/coerce.h"
#include "kestrum/value/integer_components.h"

namespace kestrum::value {

using datatype::DataTypeKindTag;
using int256::int128;
using scalar::ScalarKind;

namespace {

// Up to this many map entries are compared pair by pair, which is at most 16 * 15 / 2 = 120
// comparisons and needs no allocation; check_map_keys hashes the keys of larger maps.
constexpr std::size_t kPairwiseKeyLimit = 16;

PathError reason_error(std::string reason) { return path_error(std::move(reason)); }

PathError kind_error(std::string_view what, const Scalar& value) {
  return path_error(expected_kind_reason(what, value));
}

bool is_sequence_tag(DataTypeKindTag tag) {
  return tag == DataTypeKindTag::Serie || tag == DataTypeKindTag::SerieView ||
         tag == DataTypeKindTag::FixedSizeSerie || tag == DataTypeKindTag::LargeSerie ||
         tag == DataTypeKindTag::LargeSerieView;
}

// The default answers Serie for its own tag and for tags that are no sequence at all, so callers
// ask only once they know the tag is a sequence.
ScalarKind sequence_kind_of(DataTypeKindTag tag) {
  switch (tag) {
    case DataTypeKindTag::SerieView: return ScalarKind::SerieView;
    case DataTypeKindTag::FixedSizeSerie: return ScalarKind::FixedSizeSerie;
    case DataTypeKindTag::LargeSerie: return ScalarKind::LargeSerie;
    case DataTypeKindTag::LargeSerieView: return ScalarKind::LargeSerieView;
    default: return ScalarKind::Serie;
  }
}

// The value in the container kind the data type declares; `changed` is
// also set when the kind moved.
CanonicalValue retag(CanonicalValue result, ScalarKind target, ScalarKind given) {
  const Scalar& v = result.value;
  if (scalar::is_serie_kind(v.kind()) && v.kind() != target) {
    result.value = Scalar::serie_of(target, v.run_block());
  } else if (scalar::is_mapping_kind(v.kind()) && v.kind() != target) {
    result.value = Scalar::mapping_of(target, v.pairs_block());
  }
  // The comparison is with the kind the caller was given, not with the kind of the rebuilt value.
  // A Serie under a LargeSerie type whose items are all canonical arrives with changed false, yet
  // must be reported as changed, or the caller would keep the old Serie.
  result.changed = result.changed || target != given;
  return result;
}

// The id is matched against each member's declared type_id, which need not be its position in the
// list. The result points into the type and is null for an id that no member declares.
const Field* union_branch(const DataType& type, int64_t id) {
  for (const datatype::UnionMember& member : type.union_members()) {
    if (member.type_id == id) return &member.field;
  }
  return nullptr;
}

// An integer of any kind within -128..127.
std::optional<int64_t> union_type_id(const Scalar& value) {
  if (!scalar::is_integer_kind(value.kind())) return std::nullopt;
  // A UInt128 of 2^127 or more does not fit the signed type used below. Were 2^128 - 1 to wrap, it
  // would read as -1 and pass the range test, so such values are turned away first.
  if (value.kind() == ScalarKind::UInt128 && (value.as_u128() >> 127) != 0) return std::nullopt;
  int128 v = value.as_i128();
  if (v < -128 || v > 127) return std::nullopt;
  return static_cast<int64_t>(v);
}

// The key and value fields of a map's entries, when it declares exactly two.
std::optional<std::pair<const Field*, const Field*>> map_fields(const Field& entries) {
  // The children are told apart by position: the first is the key and the second the value,
  // whatever their names. The pointers lead into the entries field, which has to outlive them.
  if (entries.dtype().tag() != DataTypeKindTag::Struct) return std::nullopt;
  std::span<const Field> children = entries.dtype().struct_fields();
  if (children.size() != 2) return std::nullopt;
  return std::make_pair(&children[0], &children[1]);
}

// Positions of names looked up by name: short lists are searched in turn,
// longer ones through an open-addressing table of positions (plus one; zero
// is empty) at most half full, so finding every child of a wide struct in a
// wide record costs time in proportion to their sizes.
template <class NameAt>
class NameLookup {
 public:
  NameLookup(std::size_t count, NameAt name_at) : count_(count), name_at_(std::move(name_at)) {
    // Leaving slots_ empty is what marks the short form; find tests for it and then searches in
    // turn.
    if (count_ <= kPairwiseRepeatLimit) return;
    // The capacity is a power of two, so that hash & (capacity - 1) is a valid slot. For 100 names
    // it doubles from 1 up to 256, the first power not below 200. At least half the slots stay
    // zero, and the probing loops here and in find rely on meeting a zero to stop.
    std::size_t capacity = 1;
    while (capacity < 2 * count_) capacity <<= 1;
    slots_.assign(capacity, 0);
    for (std::size_t i = 0; i < count_; ++i) {
      const std::string_view name = name_at_(i);
      std::size_t at = hash_(name) & (capacity - 1);
      // A repeated name keeps its first position.
      while (slots_[at] != 0 && name_at_(slots_[at] - 1) != name) at = (at + 1) & (capacity - 1);
      if (slots_[at] == 0) slots_[at] = i + 1;
    }
  }

  std::optional<std::size_t> find(std::string_view name) const {
    if (slots_.empty()) {
      for (std::size_t i = 0; i < count_; ++i) {
        if (name_at_(i) == name) return i;
      }
      return std::nullopt;
    }
    const std::size_t mask = slots_.size() - 1;
    // Probing follows the same steps as insertion, so a stored name is met before the first empty
    // slot, and reaching an empty slot proves the name absent. Taking an entry out of the table
    // would break that chain.
    for (std::size_t at = hash_(name) & mask; slots_[at] != 0; at = (at + 1) & mask) {
      if (name_at_(slots_[at] - 1) == name) return slots_[at] - 1;
    }
    return std::nullopt;
  }

 private:
  std::size_t count_;
  NameAt name_at_;
  std::vector<std::size_t> slots_;
  std::hash<std::string_view> hash_;
};

// The lookup copies the span and not the entries behind it, so the record must stay alive and
// unchanged while the lookup is in use. The same holds for the fields in field_lookup.
auto record_lookup(std::span<const std::pair<Text, Scalar>> entries) {
  return NameLookup(entries.size(), [entries](std::size_t i) { return entries[i].first.view(); });
}

auto field_lookup(std::span<const Field> fields) {
  return NameLookup(fields.size(), [fields](std::size_t i) { return fields[i].name().view(); });
}

std::string_view interval_name(TimeUnit layout) {
  switch (layout) {
    case TimeUnit::YearMonth: return "interval year_month";
    case TimeUnit::DayTime: return "interval day_time";
    case TimeUnit::MonthDayNano: return "interval month_day_nano";
    default: return "valid interval layout";
  }
}

// The range is that of a two's complement integer of the given width: 32 bits allow -2147483648 to
// 2147483647. The shift needs bits between 1 and 127, and the callers pass 32 or 64. As in
// union_type_id, a UInt128 with its top bit set is refused before the signed read.
bool fits_signed(const Scalar& v, int bits) {
  if (!scalar::is_integer_kind(v.kind())) return false;
  if (v.kind() == ScalarKind::UInt128 && (v.as_u128() >> 127) != 0) return false;
  int128 x = v.as_i128();
  int128 limit = static_cast<int128>(1) << (bits - 1);
  return x >= -limit && x < limit;
}

// A null of most types is its own canonical form; a union's (also under a
// run-end encoding) is the placeholder row of its physical branch.
namespace {
// A variant's null counts as staying null here, so inside a struct or sequence it is left as it
// is, whereas canonicalize_for_datatype does not return early for one at the top.
bool null_stays_null(const DataType& type) {
  DataTypeKindTag tag = type.tag();
  return tag != DataTypeKindTag::Union && tag != DataTypeKindTag::RunEndEncoded;
}
}  // namespace

// Items canonicalized one by one; a copy starts at the first changed item.
// `field_of(i)` is the field item i is canonicalized for.
template <class FieldOf>
Result<std::optional<std::vector<Scalar>>> canonical_items(std::span<const Scalar> items, FieldOf field_of,
                                                          bool with_position) {
  // An unset result means that no item changed and the caller can keep the value it has. Callers
  // test for that before building a new sequence.
  std::optional<std::vector<Scalar>> out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Field& field = field_of(i);
    const Scalar& item = items[i];
    if (item.is_null() && null_stays_null(field.dtype())) {
      if (out) out->push_back(item);
      continue;
    }
    Result<CanonicalValue> r = canonicalize_datatype_value(field.dtype(), item);
    if (!r) {
      // In a sequence the items share one field, so the path needs the position to tell them
      // apart. Struct children are told apart by name, and their caller passes false.
      if (with_position) {
        return error_under_steps(std::move(r.error()), PathStep::position(static_cast<int64_t>(i)),
                                 PathStep::name(field.name()));
      }
      return error_under_step(std::move(r.error()), PathStep::name(field.name()));
    }
    // The copy takes the items before i, and the next line adds item i. If the third of five items
    // is the first to change, items 0 and 1 are copied here and 2, 3 and 4 are pushed one by one,
    // changed or not.
    if (r->changed && !out) out.emplace(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(i));
    if (out) out->push_back(std::move(r->value));
  }
  return out;
}

// Nesting the settled check follows before it leaves a value to the walks.
constexpr uint32_t kSettledDepth = 16;

bool is_settled(const DataType& type, const Scalar& value, uint32_t depth);

// A child the walks would pass unchanged: a null under a nullable field of a
// kind that reads null plainly, else a settled value.
bool is_settled_child(const Field& field, const Scalar& value, uint32_t depth) {
  if (!value.is_null()) return is_settled(field.dtype(), value, depth);
  DataTypeKindTag tag = field.dtype().tag();
  // A null under a non-nullable field is answered false rather than refused here, so that the
  // walks see it and report it with its path.
  return field.nullable() && tag != DataTypeKindTag::Union && tag != DataTypeKindTag::RunEndEncoded &&
         tag != DataTypeKindTag::Variant;
}

// Whether a non-null value is already in the one form `type` stores, with
// every check of validation passed on its face: a boolean, integer, UUID or
// unbounded UTF-8 text of the type's own kind, an instant in the type's own
// unit and zone, and structs and sequences of such. Validation and
// canonicalization would answer it unchanged; any other value goes through
// them.
bool is_settled(const DataType& type, const Scalar& value, uint32_t depth) {
  // False means undecided, not invalid. The value at the top has depth 0, so nesting is followed
  // through depth 16 and anything deeper costs the full walks but is judged no differently.
  if (depth > kSettledDepth) return false;
  DataTypeKindTag tag = type.tag();
  // Whole type ids are compared because two types can share a tag and still differ, as with a text
  // type that is not the plain one.
  if (is_plain_stored_kind(tag)) return scalar::scalar_datatype_id(value) == type.id();
  switch (tag) {
    case DataTypeKindTag::DateTime64: {
      if (value.kind() != ScalarKind::DateTime64 || !datatype::is_resolution(type.unit())) return false;
      scalar::TemporalValue t = value.temporal();
      return t.unit == type.unit() && t.timezone == type.timezone();
    }
    case DataTypeKindTag::Struct: {
      // A record under a struct type is never settled, even when its values are: the stored form
      // is a sequence in field order, so the record must still be rebuilt.
      if (value.kind() != ScalarKind::Serie) return false;
      std::span<const Field> children = type.struct_fields();
      std::span<const Scalar> items = value.serie_items();
      if (items.size() != children.size()) return false;
      for (std::size_t i = 0; i < items.size(); ++i)
        if (!is_settled_child(children[i], items[i], depth + 1)) return false;
      return true;
    }
    case DataTypeKindTag::Serie:
    case DataTypeKindTag::LargeSerie: {
      // A sequence of another kind is not settled, since retag would still have to move it. View
      // and fixed-size types have no case here and are left to the walks.
      if (value.kind() != sequence_kind_of(tag)) return false;
      const Field* item = type.item_field();
      if (item == nullptr) return false;
      for (const Scalar& v : value.serie_items())
        if (!is_settled_child(*item, v, depth + 1)) return false;
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

// ---- Child fields ------------------------------------------------------------------

bool is_logically_null(const DataType& type, const Scalar& value) {
  if (value.is_null()) return true;
  switch (type.tag()) {
    // Dictionary and run-end encodings are looked through: whether the value is null is decided by
    // the type it is encoded from.
    case DataTypeKindTag::Dictionary: return is_logically_null(type.dictionary_type()->value, value);
    case DataTypeKindTag::RunEndEncoded: return is_logically_null(type.run_end_type()->values.dtype(), value);
    case DataTypeKindTag::Union: {
      // A union row is null when its payload is null under the branch it names, so [3, null] is
      // logically null if a member has id 3. A malformed row or an unknown id answers false, which
      // leaves validation to report the real fault in place of a null.
      if (!scalar::is_serie_kind(value.kind())) return false;
      std::span<const Scalar> items = value.serie_items();
      if (items.size() != 2) return false;
      std::optional<int64_t> id = union_type_id(items[0]);
      if (!id) return false;
      const Field* branch = union_branch(type, *id);
      return branch && is_logically_null(branch->dtype(), items[1]);
    }
    default: return false;
  }
}

Result<Scalar> default_scalar_of_field(const Field& field) { return datatype::default_scalar_of_field(field); }

ValidationResult validate_child_value(const Field& field, const Scalar& value, uint32_t depth) {
  // The depth is raised in validate_datatype_value and tested here, before the value is looked
  // into, because children of structs, unions, maps and sequences pass through this function. A
  // child at exactly the limit is already refused.
  if (depth >= kRecordNestingLimit) {
    return reason_error(fmt::format("record nesting exceeds the hard limit of {}", kRecordNestingLimit));
  }
  const DataType& type = field.dtype();
  // This test comes before the early acceptance of nulls below, which would otherwise let a null
  // into a non-nullable field. It also catches values that are not null themselves, such as a
  // union row with a null payload.
  if (!field.nullable() && is_logically_null(type, value)) return reason_error("non-nullable field received null");
  DataTypeKindTag tag = type.tag();
  // A null under a union or run-end type goes on to the type's own rules; for a run-end type that
  // applies the nullability of its values field.
  if (value.is_null() && tag != DataTypeKindTag::Union && tag != DataTypeKindTag::RunEndEncoded) return std::nullopt;
  return validate_datatype_value(type, value, depth);
}

ValidationResult check_child_value(const Field& field, const Scalar& value, uint32_t depth) {
  // The name is added once, here, for callers that add no path of their own. The container
  // validators call validate_child_value directly because they place further steps around the
  // name.
  ValidationResult r = validate_child_value(field, value, depth);
  if (r) return path_error_at_field(std::move(*r), field.name());
  return r;
}

Result<CanonicalValue> canonicalize_child_value(const Field& field, const Scalar& value) {
  // Nullability is not tested: a null reaching this point was let through by validation, and this
  // step settles its form alone.
  if (value.is_null() && null_stays_null(field.dtype())) return CanonicalValue{value, false};
  Result<CanonicalValue> r = canonicalize_datatype_value(field.dtype(), value);
  if (!r) return error_under_step(std::move(r.error()), PathStep::name(field.name()));
  return r;
}

// ---- Dispatch ----------------------------------------------------------------------

ValidationResult validate_datatype_value(const DataType& type, const Scalar& value, uint32_t depth) {
  Result<std::optional<Scalar>> coerced = coerce_value_kind(type, value);
  if (!coerced) return reason_error(error_reason_text(coerced.error()));
  // The restated value is dispatched afresh at the same depth. This ends only as long as
  // coerce_value_kind answers nothing for a value it has itself produced, here and in
  // canonicalize_datatype_value.
  if (*coerced) return validate_datatype_value(type, **coerced, depth);
  DataTypeKindTag tag = type.tag();
  switch (tag) {
    // The value is judged as its value type; no dictionary index takes part. The depth still
    // grows, so that layers of encoding count towards the nesting limit of the children below.
    case DataTypeKindTag::Dictionary: return validate_datatype_value(type.dictionary_type()->value, value, depth + 1);
    case DataTypeKindTag::RunEndEncoded: return check_child_value(type.run_end_type()->values, value, depth + 1);
    case DataTypeKindTag::Struct: return validate_struct_value(type.struct_fields(), value, depth + 1);
    case DataTypeKindTag::Union: return validate_union_value(type, value, depth + 1);
    case DataTypeKindTag::Map:
    case DataTypeKindTag::SortedMap:
      return validate_map_value(tag == DataTypeKindTag::SortedMap, type.map_type()->entries, value, depth + 1);
    case DataTypeKindTag::Interval: return validate_interval_value(value, type.unit());
    default: break;
  }
  if (is_sequence_tag(tag)) {
    // A size is passed on for the fixed-size kind alone; the other sequences accept whatever
    // number of items they are given.
    std::optional<int32_t> size;
    if (tag == DataTypeKindTag::FixedSizeSerie) size = static_cast<int32_t>(type.width_word());
    return validate_sequence_value(*type.item_field(), value, size, type.name(), depth + 1);
  }
  if (std::optional<std::string> reason = validate_leaf_value(type, value)) return reason_error(std::move(*reason));
  return std::nullopt;
}

Result<CanonicalValue> canonicalize_datatype_value(const DataType& type, const Scalar& value) {
  KS_ASSIGN_OR_RETURN(std::optional<Scalar> coerced, coerce_value_kind(type, value));
  if (coerced) {
    KS_ASSIGN_OR_RETURN(CanonicalValue result, canonicalize_datatype_value(type, *coerced));
    // The inner call compares against the restated value and may report no change. Against the
    // value the caller holds there has been one, so the flag is set here, or the caller would go
    // on using the old value.
    result.changed = true;
    return result;
  }
  DataTypeKindTag tag = type.tag();
  switch (tag) {
    // Encodings leave no trace in the scalar: the canonical form of a dictionary or run-end value
    // is that of the type it encodes.
    case DataTypeKindTag::Dictionary: return canonicalize_datatype_value(type.dictionary_type()->value, value);
    case DataTypeKindTag::RunEndEncoded: return canonicalize_child_value(type.run_end_type()->values, value);
    case DataTypeKindTag::Struct: return canonicalize_struct_value(type.struct_fields(), value);
    case DataTypeKindTag::Union: return canonicalize_union_value(type, value);
    case DataTypeKindTag::Map:
    case DataTypeKindTag::SortedMap: {
      bool sorted = tag == DataTypeKindTag::SortedMap;
      KS_ASSIGN_OR_RETURN(CanonicalValue result, canonicalize_map_value(sorted, type.map_type()->entries, value));
      return retag(std::move(result), sorted ? ScalarKind::SortedMap : ScalarKind::Map, value.kind());
    }
    case DataTypeKindTag::Interval: return canonicalize_interval_value(type.unit(), value);
    default: break;
  }
  if (is_sequence_tag(tag)) {
    if (!scalar::is_serie_kind(value.kind())) return record_value_error("validated sequence could not be canonicalized");
    const Field& item = *type.item_field();
    KS_ASSIGN_OR_RETURN(std::optional<std::vector<Scalar>> items,
                        canonical_items(value.serie_items(), [&](std::size_t) -> const Field& { return item; }, true));
    // A rebuilt sequence does not keep the kind of the one it came from, so retag gives both
    // outcomes the declared kind, comparing it with the kind the value arrived in.
    CanonicalValue result = items ? CanonicalValue{scalar::serie_scalar_from_values(std::move(*items)), true}
                                  : CanonicalValue{value, false};
    return retag(std::move(result), sequence_kind_of(tag), value.kind());
  }
  return canonicalize_leaf_value(type, value);
}

// ---- Records and structs ----------------------------------------------------------

ValidationResult validate_struct_value(std::span<const Field> children, const Scalar& value, uint32_t depth) {
  // A record is matched to the children by name and may leave some out, while a sequence is
  // matched by position and must have one value for each child.
  if (value.kind() == ScalarKind::Struct) return check_record_fields(children, value, depth);
  if (!scalar::is_serie_kind(value.kind())) return kind_error("struct sequence", value);
  std::span<const Scalar> items = value.serie_items();
  if (items.size() != children.size()) {
    return reason_error(fmt::format("struct requires {} fields, got {} values", children.size(), items.size()));
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (ValidationResult r = validate_child_value(children[i], items[i], depth)) {
      return path_error_at_field(std::move(*r), children[i].name());
    }
  }
  return std::nullopt;
}

ValidationResult check_record_fields(std::span<const Field> children, const Scalar& record, uint32_t depth) {
  const std::span<const std::pair<Text, Scalar>> entries = record.record_entries();
  const auto known = field_lookup(children);
  // Unknown names are looked for before a child is validated, so a record with both an unknown
  // name and a bad value is refused for the name. Canonicalization reads just the names it knows
  // and would drop the others without a word.
  for (const auto& [name, entry] : entries) {
    if (!known.find(name.view())) return reason_error("record contains unknown field " + quoted(name.view()));
  }
  const auto members = record_lookup(entries);
  for (const Field& child : children) {
    ValidationResult r;
    const std::optional<std::size_t> at = members.find(child.name().view());
    // When a record repeats a name, the lookup yields the first entry with it, and
    // canonicalize_struct_value picks the same one. The later entries are not looked at.
    if (const Scalar* present = at ? &entries[*at].second : nullptr) {
      r = validate_child_value(child, *present, depth);
    } else {
      // A missing child is filled with its field's default, which is then validated like a given
      // value. Canonicalization fills it in the same way, so what was checked is what is stored.
      Result<Scalar> fallback = default_scalar_of_field(child);
      if (!fallback) return reason_error(fallback.error().message());
      r = validate_child_value(child, *fallback, depth);
    }
    if (r) return path_error_at_field(std::move(*r), child.name());
  }
  return std::nullopt;
}

Result<CanonicalValue> canonicalize_struct_value(std::span<const Field> children, const Scalar& value) {
  // This type without fields is built once and serves just to name the expected kind in the error
  // results below.
  static const DataType kStruct = datatype::struct_datatype({});
  if (value.kind() == ScalarKind::Struct) {
    if (children.empty()) return CanonicalValue{scalar::empty_serie_scalar(), true};
    // The slots follow the order of the children, not of the record: {b: 2, a: 1} under the fields
    // a and b becomes [1, 2].
    std::vector<Scalar> slots(children.size());
    const std::span<const std::pair<Text, Scalar>> entries = value.record_entries();
    const auto members = record_lookup(entries);
    for (std::size_t i = 0; i < children.size(); ++i) {
      const Field& child = children[i];
      Scalar item;
      const std::optional<std::size_t> at = members.find(child.name().view());
      if (const Scalar* present = at ? &entries[*at].second : nullptr) {
        item = *present;
      } else {
        Result<Scalar> fallback = default_scalar_of_field(child);
        if (!fallback) return error_under_step(std::move(fallback.error()), PathStep::name(child.name()));
        item = std::move(*fallback);
      }
      KS_ASSIGN_OR_RETURN(CanonicalValue c, canonicalize_child_value(child, item));
      slots[i] = std::move(c.value);
    }
    // The change is reported even when each member was canonical, because a record has turned into
    // a sequence.
    return CanonicalValue{scalar::serie_scalar_from_values(std::move(slots)), true};
  }
  if (scalar::is_serie_kind(value.kind())) {
    std::span<const Scalar> items = value.serie_items();
    // Validation refuses a count other than the children's.
    if (items.size() != children.size()) return validated_value_error(kStruct);
    KS_ASSIGN_OR_RETURN(std::optional<std::vector<Scalar>> canonical,
                        canonical_items(items, [&](std::size_t i) -> const Field& { return children[i]; }, false));
    if (!canonical) return CanonicalValue{value, false};
    return CanonicalValue{scalar::serie_scalar_from_values(std::move(*canonical)), true};
  }
  return validated_value_error(kStruct);
}

// ---- Unions -------------------------------------------------------------------------

ValidationResult validate_union_value(const DataType& type, const Scalar& value, uint32_t depth) {
  // A null stands for the placeholder row of the union's physical branch.
  if (value.is_null()) return std::nullopt;
  if (!scalar::is_serie_kind(value.kind())) return kind_error("union [type_id, payload] sequence", value);
  std::span<const Scalar> items = value.serie_items();
  if (items.size() != 2) return reason_error("union value must contain exactly [type_id, payload]");
  std::optional<int64_t> id = union_type_id(items[0]);
  if (!id) return reason_error("union type_id must fit in signed int8");
  const Field* branch = union_branch(type, *id);
  if (!branch) return reason_error(fmt::format("unknown union type id {}", *id));
  // The steps are put together from the inside out: first the branch name, then in front of it the
  // word union and the type id. The number in the path is thus the id the row names and not the
  // position of the member.
  if (ValidationResult r = validate_child_value(*branch, items[1], depth)) {
    return prefix_path_steps(path_error_at_field(std::move(*r), branch->name()),
                             PathStep::name(Text::from_static("union")), PathStep::position(*id));
  }
  return std::nullopt;
}

// The value a union holds in a null row: a union has no validity of its own,
// so its physical branch holds the null (through that branch's own
// placeholder when the branch is a union or run-end encoded in turn).
namespace {
Result<Scalar> union_null_placeholder(const DataType& type) {
  const DataType* t = &type;
  while (t->tag() == DataTypeKindTag::RunEndEncoded) t = &t->run_end_type()->values.dtype();
  // Here the recursion ends: a type that is no union once its run-end layers are peeled off holds
  // a plain null.
  if (t->tag() != DataTypeKindTag::Union) return Scalar::null();
  auto members = t->union_members();
  // Without this test, front() below would be called on an empty list.
  if (members.empty()) return record_value_error("a union of no member holds no null row");
  // The branch the union's default takes, else its first member.
  const datatype::UnionMember* branch = &members.front();
  datatype::DefaultPath path;
  auto plan = datatype::plan_default(*t, path);
  // A failed plan, or one that is not a union row, is no error here; the first member chosen above
  // stays the branch.
  if (plan && plan->variant == datatype::DefaultVariant::UnionRow) {
    for (const datatype::UnionMember& member : members) {
      if (member.type_id == plan->type_id) branch = &member;
    }
  }
  // The null is wrapped once for each union on the way down. A union whose branch has id 2 and a
  // plain type gives [2, null]; if that branch is itself a union whose branch has id 0, the result
  // is [2, [0, null]].
  KS_ASSIGN_OR_RETURN(Scalar payload, union_null_placeholder(branch->field.dtype()));
  return scalar::serie_scalar_from_pair(Scalar::i64(branch->type_id), std::move(payload));
}
}  // namespace

Result<CanonicalValue> canonicalize_union_value(const DataType& type, const Scalar& value) {
  if (value.is_null()) {
    KS_ASSIGN_OR_RETURN(Scalar placeholder, union_null_placeholder(type));
    return CanonicalValue{std::move(placeholder), true};
  }
  // The shape is tested again although validation has done so, because the items are indexed
  // below. The kind test comes first, since serie_items is meant for sequences.
  if (!scalar::is_serie_kind(value.kind()) || value.serie_items().size() != 2) {
    return record_value_error("validated union could not be canonicalized");
  }
  std::span<const Scalar> items = value.serie_items();
  std::optional<int64_t> id = union_type_id(items[0]);
  if (!id) return record_value_error("validated union type id could not be canonicalized");
  const Field* branch = union_branch(type, *id);
  if (!branch) return record_value_error("validated union branch could not be canonicalized");
  CanonicalValue payload{items[1], false};
  if (!items[1].is_null()) {
    Result<CanonicalValue> r = canonicalize_datatype_value(branch->dtype(), items[1]);
    if (!r) {
      Error inner = error_under_step(std::move(r.error()), PathStep::name(branch->name()));
      return error_under_steps(std::move(inner), PathStep::name(Text::from_static("union")), PathStep::position(*id));
    }
    payload = std::move(*r);
  }
  // The stored id is an Int64. A row with an Int8 id of 3 is rebuilt as [3, payload] with the
  // wider id even if its payload is unchanged; a row that already has both right is handed back as
  // it is.
  if (items[0].kind() == ScalarKind::Int64 && !payload.changed) return CanonicalValue{value, false};
  return CanonicalValue{scalar::serie_scalar_from_pair(Scalar::i64(*id), std::move(payload.value)), true};
}

// ---- Maps ----------------------------------------------------------------------------

std::optional<MapKeyFinding> check_map_keys(bool sorted, std::span<const std::pair<Scalar, Scalar>> entries) {
  const std::size_t n = entries.size();
  // Both searches walk the entries forward and stop at the first one whose key equals an earlier
  // key, so they report the same position whatever the size of the map. An empty map or one with a
  // single entry has nothing to compare.
  if (n <= kPairwiseKeyLimit) {
    for (std::size_t j = 1; j < n; ++j) {
      for (std::size_t i = 0; i < j; ++i) {
        if (scalar::compare_scalars(entries[i].first, entries[j].first) == 0) return MapKeyFinding{j, "map keys collide"};
      }
    }
  } else {
    std::unordered_multimap<uint64_t, std::size_t> seen;
    seen.reserve(n);
    for (std::size_t j = 0; j < n; ++j) {
      // An equal hash is just a hint, and the comparison decides. This needs keys that compare
      // equal to have equal hashes too; otherwise a repeat would be found in a small map and
      // missed in a large one.
      uint64_t h = scalar::scalar_hash(entries[j].first);
      auto [first, last] = seen.equal_range(h);
      for (auto it = first; it != last; ++it) {
        if (scalar::compare_scalars(entries[it->second].first, entries[j].first) == 0) {
          return MapKeyFinding{j, "map keys collide"};
        }
      }
      seen.emplace(h, j);
    }
  }
  if (sorted) {
    for (std::size_t i = 1; i < n; ++i) {
      // Equal neighbours need no thought here, since the search above has already returned on a
      // repeated key; what is left is strictly rising or out of order.
      if (scalar::compare_scalars(entries[i - 1].first, entries[i].first) > 0) {
        return MapKeyFinding{i, "map keys are not sorted"};
      }
    }
  }
  return std::nullopt;
}

ValidationResult validate_map_value(bool sorted, const Field& entries, const Scalar& value, uint32_t depth) {
  if (!scalar::is_mapping_kind(value.kind())) return kind_error("map entries", value);
  std::optional<std::pair<const Field*, const Field*>> fields = map_fields(entries);
  if (!fields) return reason_error("map entries must declare exactly a key and a value field");
  std::span<const std::pair<Scalar, Scalar>> pairs = value.mapping_pairs();
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    auto position = PathStep::position(static_cast<int64_t>(i));
    if (ValidationResult r = validate_child_value(*fields->first, pairs[i].first, depth)) {
      // The role of the entry's side stands in the path next to the field's own name, so the steps
      // read position, key, field name. That keeps keys and values apart whatever the schema calls
      // them.
      return prefix_path_steps(path_error_at_field(std::move(*r), fields->first->name()), position,
                               PathStep::name(Text::from_static("key")));
    }
    if (ValidationResult r = validate_child_value(*fields->second, pairs[i].second, depth)) {
      return prefix_path_steps(path_error_at_field(std::move(*r), fields->second->name()), position,
                               PathStep::name(Text::from_static("value")));
    }
  }
  // Keys are compared once the entries have passed one by one, so a bad key or value is reported
  // before a collision or a wrong order.
  if (std::optional<MapKeyFinding> finding = check_map_keys(sorted, pairs)) {
    PathError e = reason_error(std::string(finding->reason));
    e.steps = {PathStep::position(static_cast<int64_t>(finding->position)), PathStep::name(Text::from_static("key"))};
    return e;
  }
  return std::nullopt;
}

Result<CanonicalValue> canonicalize_map_value(bool sorted, const Field& entries, const Scalar& value) {
  std::optional<std::pair<const Field*, const Field*>> fields = map_fields(entries);
  if (!scalar::is_mapping_kind(value.kind()) || !fields) {
    return record_value_error(
        fmt::format("validated {} value could not be canonicalized", sorted ? "sorted_map" : "map"));
  }
  std::span<const std::pair<Scalar, Scalar>> pairs = value.mapping_pairs();
  std::optional<std::vector<std::pair<Scalar, Scalar>>> out;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    auto position = PathStep::position(static_cast<int64_t>(i));
    CanonicalValue key{pairs[i].first, false};
    CanonicalValue item{pairs[i].second, false};
    if (!key.value.is_null()) {
      Result<CanonicalValue> r = canonicalize_datatype_value(fields->first->dtype(), key.value);
      if (!r) return error_under_steps(std::move(r.error()), position, PathStep::name(Text::from_static("key")));
      key = std::move(*r);
    }
    if (!item.value.is_null()) {
      Result<CanonicalValue> r = canonicalize_datatype_value(fields->second->dtype(), item.value);
      if (!r) return error_under_steps(std::move(r.error()), position, PathStep::name(Text::from_static("value")));
      item = std::move(*r);
    }
    // As in canonical_items, the entries before this one are copied when the first change appears,
    // and from then on each entry is appended.
    if ((key.changed || item.changed) && !out) {
      out.emplace(pairs.begin(), pairs.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (out) out->emplace_back(std::move(key.value), std::move(item.value));
  }
  if (!out) return CanonicalValue{value, false};
  KS_ASSIGN_OR_RETURN(Scalar mapping, scalar::mapping_scalar_from_pairs(std::move(*out)));
  // The keys are checked again because normalization can make different keys equal. Under a
  // version key, the text 1.2.3 and a version value 1.2.3 both end as the same version. A map left
  // unchanged returned above and needs no second check, since validation compared those same keys.
  if (std::optional<MapKeyFinding> finding = check_map_keys(sorted, mapping.mapping_pairs())) {
    std::string path = "$";
    append_path_step(path, PathStep::position(static_cast<int64_t>(finding->position)));
    append_path_step(path, PathStep::name(Text::from_static("key")));
    return Error::invalid_record(
        Text::copy_unchecked(path),
        Text::copy_unchecked(fmt::format("{} after schema-directed physical normalization", finding->reason)));
  }
  return CanonicalValue{std::move(mapping), true};
}

// ---- Intervals ----------------------------------------------------------------------

ValidationResult validate_interval_value(const Scalar& value, TimeUnit layout) {
  // An interval value has to carry the declared layout already; there is no conversion from one
  // layout to another.
  if (value.kind() == ScalarKind::Interval) {
    if (value.interval_value().unit == layout) return std::nullopt;
    return kind_error(interval_name(layout), value);
  }
  std::string_view name = interval_name(layout);
  if (layout == TimeUnit::YearMonth) {
    // This layout is given as a single integer and not as a sequence of one, unlike the other two,
    // whose parts are read by integer_components.
    if (auto months = integer_in_range(value, INT32_MIN, INT32_MAX, name); !months) return std::move(months.error());
    return std::nullopt;
  }
  // The chosen list sets both how many parts are expected and how many bits each may use. It has
  // to agree with the widths canonicalize_interval_value applies, or a value could pass here and
  // fail there.
  std::span<const int> widths;
  if (layout == TimeUnit::DayTime) {
    widths = kDayTimeWidths;
  } else if (layout == TimeUnit::MonthDayNano) {
    widths = kMonthDayNanoWidths;
  } else {
    return reason_error("invalid interval layout");
  }
  if (auto components = integer_components(value, widths, name); !components) return std::move(components.error());
  return std::nullopt;
}

Result<CanonicalValue> canonicalize_interval_value(TimeUnit layout, const Scalar& value) {
  if (value.kind() == ScalarKind::Interval) {
    if (value.interval_value().unit == layout) return CanonicalValue{value, false};
    return record_value_error("interval layout does not match the declared datatype");
  }
  auto component = [](const Scalar& v, int bits, std::string_view reason) -> Result<int64_t> {
    if (!fits_signed(v, bits)) return record_value_error(reason);
    // The cast loses nothing, because fits_signed has just bounded the value and the widths in use
    // go no higher than 64.
    return static_cast<int64_t>(v.as_i128());
  };
  scalar::Interval out;
  out.unit = layout;
  switch (layout) {
    case TimeUnit::YearMonth: {
      // Just the months are set; the other parts keep what a fresh Interval holds. The cast that
      // follows is covered by the 32-bit test.
      KS_ASSIGN_OR_RETURN(int64_t months, component(value, 32, "interval month count does not fit signed 32 bits"));
      out.months = static_cast<int32_t>(months);
      break;
    }
    case TimeUnit::DayTime: {
      if (!scalar::is_serie_kind(value.kind())) return record_value_error("expected a [days, milliseconds] interval");
      std::span<const Scalar> items = value.serie_items();
      if (items.size() != 2) return record_value_error("day_time interval requires exactly two components");
      KS_ASSIGN_OR_RETURN(int64_t days, component(items[0], 32, "interval day count does not fit signed 32 bits"));
      KS_ASSIGN_OR_RETURN(int64_t ms,
                          component(items[1], 32, "interval millisecond count does not fit signed 32 bits"));
      // The milliseconds are held in the nanosecond slot, as nanoseconds.
      out.days = static_cast<int32_t>(days);
      // The product fits: the largest count, 2147483647 ms, gives 2147483647000000 ns, far below
      // the 64-bit limit of about 9.2 * 10^18. It depends on ms being an int64_t, since 32-bit
      // arithmetic would overflow from 2148 ms on.
      out.nanoseconds = ms * 1'000'000;
      break;
    }
    case TimeUnit::MonthDayNano: {
      if (!scalar::is_serie_kind(value.kind())) {
        return record_value_error("expected a [months, days, nanoseconds] interval");
      }
      std::span<const Scalar> items = value.serie_items();
      if (items.size() != 3) return record_value_error("month_day_nano interval requires exactly three components");
      KS_ASSIGN_OR_RETURN(int64_t months, component(items[0], 32, "interval month count does not fit signed 32 bits"));
      KS_ASSIGN_OR_RETURN(int64_t days, component(items[1], 32, "interval day count does not fit signed 32 bits"));
      KS_ASSIGN_OR_RETURN(int64_t nanos,
                          component(items[2], 64, "interval nanosecond count does not fit signed 64 bits"));
      out.months = static_cast<int32_t>(months);
      out.days = static_cast<int32_t>(days);
      out.nanoseconds = nanos;
      break;
    }
    default: return record_value_error("invalid interval layout");
  }
  return CanonicalValue{Scalar::interval(out), true};
}

// ---- Sequences -----------------------------------------------------------------------

ValidationResult validate_sequence_value(const Field& item, const Scalar& value, std::optional<int32_t> size,
                                         std::string_view kind_name, uint32_t depth) {
  if (!scalar::is_serie_kind(value.kind())) return kind_error(kind_name, value);
  std::span<const Scalar> items = value.serie_items();
  // An unset size and a negative one both mean that the count is not checked; the sign is tested
  // before the cast, which would turn -1 into a huge number.
  if (size && *size >= 0 && items.size() != static_cast<std::size_t>(*size)) {
    return reason_error(fmt::format("{} requires {} items, got {}", kind_name, *size, items.size()));
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (ValidationResult r = validate_child_value(item, items[i], depth)) {
      PathError e = path_error_at_field(std::move(*r), item.name());
      // The position goes in front of the field name, so the path leads from the sequence to the
      // item and then into it, in the order canonical_items uses for its errors.
      e.steps.insert(e.steps.begin(), PathStep::position(static_cast<int64_t>(i)));
      return e;
    }
  }
  return std::nullopt;
}

// ---- Entry points ----------------------------------------------------------------------

Result<Scalar> canonicalize_for_datatype(const DataType& type, Scalar value) {
  DataTypeKindTag tag = type.tag();
  // A null is returned without asking whether it is allowed, because a type alone has no
  // nullability; coerce_to_field tests that. Unions and run-end encodings go on to get their
  // placeholder row, and a variant's null goes on to its own rules.
  if (value.is_null() && tag != DataTypeKindTag::Union && tag != DataTypeKindTag::RunEndEncoded &&
      tag != DataTypeKindTag::Variant) {
    return value;
  }
  if (is_settled(type, value, 0)) return value;
  Result<std::optional<Scalar>> coerced = coerce_value_kind(type, value);
  if (!coerced) return path_error_into_error(path_error(error_reason_text(coerced.error())));
  if (*coerced) {
    value = std::move(**coerced);
    // A kind restated into the one form the type stores (a number into
    // text) needs no more walking.
    if (is_settled(type, value, 0)) return value;
  }
  // Reading a code here spares it the two readings it would get from validation and
  // canonicalization. If it cannot be read, the passes below run and supply the reason.
  if (value.kind() != ScalarKind::Variant)
    if (std::optional<Scalar> code = read_code_leaf(type, value)) return std::move(*code);
  // Validation must come first: the canonicalizers do not look for null in non-nullable fields or
  // for unknown record names, and their own errors are less exact about the cause.
  if (ValidationResult r = validate_datatype_value(type, value, 0)) return path_error_into_error(std::move(*r));
  KS_ASSIGN_OR_RETURN(CanonicalValue result, canonicalize_datatype_value(type, value));
  if (result.changed) return std::move(result.value);
  return value;
}

bool keeps_empty_text(const DataType& type) {
  DataTypeKindTag tag = type.tag();
  if (tag == DataTypeKindTag::Dictionary) return keeps_empty_text(type.dictionary_type()->value);
  if (tag == DataTypeKindTag::RunEndEncoded) return keeps_empty_text(type.run_end_type()->values.dtype());
  if (is_sequence_tag(tag)) return keeps_empty_text(type.item_field()->dtype());
  if (tag == DataTypeKindTag::Interval || type.is_binary() || type.is_string()) return true;
  // Whether a code kind has a form for the empty text is found by trying it. This calls back into
  // canonicalize_for_datatype, not scalar_for_datatype, which would ask this function again
  // without end.
  if (type.is_code()) return canonicalize_for_datatype(type, Scalar::string(Text())).has_value();
  return false;
}

Result<Scalar> scalar_for_datatype(const DataType& type, Scalar value) {
  // An empty text under a type that has no use for it counts as no value: under an int64 it
  // becomes null, while under a string type it stays an empty text. The null can still be refused
  // by coerce_to_field if the field does not allow one.
  if (scalar::is_string_kind(value.kind()) && value.text_payload().empty() && !keeps_empty_text(type)) {
    value = Scalar::null();
  }
  return canonicalize_for_datatype(type, std::move(value));
}

Scalar canonicalize_rows(Scalar row) {
  // Sequences always hold schema-free runs here, so every row is kept.
  return row;
}

namespace {
// This is the number of values a row given as a sequence must have for the root: one per field or
// member, one for the child of a sequence or map, two for run ends and values, and none for a
// leaf.
std::size_t root_count(const DataType& type) {
  DataTypeKindTag tag = type.tag();
  if (tag == DataTypeKindTag::Struct) return type.struct_fields().size();
  if (tag == DataTypeKindTag::Union) return type.union_members().size();
  if (is_sequence_tag(tag) || tag == DataTypeKindTag::Map || tag == DataTypeKindTag::SortedMap) return 1;
  if (tag == DataTypeKindTag::RunEndEncoded) return 2;
  return 0;
}

// The two callers spell the path differently: canonicalize_field_value starts it at the dollar
// sign, while validate_field_value gives the root's name by itself.
Error root_name_error(const Field& root, std::string reason, bool with_dollar) {
  std::string path = with_dollar ? "$" : "";
  if (with_dollar) {
    append_name_segment(path, root.name().view());
  } else {
    path.append(root.name().view());
  }
  return Error::invalid_record(Text::copy_unchecked(path), Text::copy_unchecked(reason));
}
}  // namespace

Status validate_field_value(const Field& root, const Scalar& row) {
  const DataType& type = root.dtype();
  std::span<const Field> children =
      type.tag() == DataTypeKindTag::Struct ? type.struct_fields() : std::span<const Field>();
  // A record skips the count test, because missing fields have defaults. For a root that is no
  // struct the list of children is empty, so a record with a field in it is refused as having an
  // unknown one.
  if (row.kind() == ScalarKind::Struct) {
    if (ValidationResult r = check_record_fields(children, row, 0)) {
      return path_error_into_root_error(root.name(), std::move(*r));
    }
    return ok();
  }
  std::size_t n = root_count(type);
  if (scalar::is_serie_kind(row.kind())) {
    std::span<const Scalar> items = row.serie_items();
    if (items.size() != n) {
      return root_name_error(root, fmt::format("expected {} values for {} fields, got {}", n, n, items.size()), false);
    }
    // The second bound matters for roots that are no struct: they may expect values while children
    // is empty, and indexing by the count of items alone would run past its end.
    for (std::size_t i = 0; i < items.size() && i < children.size(); ++i) {
      if (ValidationResult r = validate_child_value(children[i], items[i], 0)) {
        return path_error_into_root_error(root.name(), path_error_at_field(std::move(*r), children[i].name()));
      }
    }
    return ok();
  }
  return root_name_error(
      root, fmt::format("expected a record or {} ordered values, got {}", n, scalar::scalar_kind_name(row)), false);
}

Result<Scalar> canonicalize_field_value(const Field& root, Scalar row) {
  const DataType& type = root.dtype();
  std::span<const Field> children =
      type.tag() == DataTypeKindTag::Struct ? type.struct_fields() : std::span<const Field>();
  if (row.kind() != ScalarKind::Struct && !scalar::is_serie_kind(row.kind())) {
    return root_name_error(
        root, fmt::format("expected an ordered sequence of column values, got {}", scalar::scalar_kind_name(row)), true);
  }
  // canonicalize_struct_value would refuse a wrong count too, but with a general error; testing it
  // here lets the message state both numbers.
  if (scalar::is_serie_kind(row.kind()) && row.serie_items().size() != children.size()) {
    return root_name_error(root,
                           fmt::format("expected {} values for {} fields, got {}", children.size(), children.size(),
                                       row.serie_items().size()),
                           true);
  }
  // Nullability and unknown record names are not looked at on this path, so a row should have
  // passed validate_field_value beforehand.
  Result<CanonicalValue> result = canonicalize_struct_value(children, row);
  if (!result) return error_under_step(std::move(result.error()), PathStep::name(root.name()));
  if (result->changed) return std::move(result->value);
  return row;
}

// For these kinds is_settled compares type ids and nothing else. A kind belongs here only if a
// value with the right id needs no look at its contents; one added without that property would
// skip its validation.
bool is_plain_stored_kind(DataTypeKindTag kind) noexcept {
  switch (kind) {
    case DataTypeKindTag::Boolean:
    case DataTypeKindTag::Int8:
    case DataTypeKindTag::Int16:
    case DataTypeKindTag::Int32:
    case DataTypeKindTag::Int64:
    case DataTypeKindTag::UInt8:
    case DataTypeKindTag::UInt16:
    case DataTypeKindTag::UInt32:
    case DataTypeKindTag::UInt64:
    case DataTypeKindTag::Utf8String:
    case DataTypeKindTag::LargeUtf8String:
    case DataTypeKindTag::Utf8StringView:
    case DataTypeKindTag::LargeUtf8StringView:
    case DataTypeKindTag::Uuid:
      return true;
    default:
      return false;
  }
}

bool is_settled_for_field(const Field& field, const Scalar& value) {
  // False does not mean that the value is bad, just that it cannot be taken as it stands; a null
  // gives false even where the field allows it.
  if (value.is_null() || !is_settled(field.dtype(), value, 0)) return false;
  return field.nullable() || !is_logically_null(field.dtype(), value);
}

bool is_plain_text_type(const DataType& type) noexcept {
  // Both tests are needed: the tag gives the kind, and the id rules out types of that kind that
  // differ from the one a plain string value has.
  return type.tag() == DataTypeKindTag::Utf8String && type.id() == scalar::scalar_kind_datatype_id(ScalarKind::Utf8String);
}

std::optional<Scalar> number_as_plain_text(const Scalar& value) {
  ScalarKind kind = value.kind();
  if (!scalar::is_integer_kind(kind) && !scalar::is_decimal_kind(kind)) return std::nullopt;
  // An integer within 64 bits: the digits scalar_text_form writes (a minus
  // in front of a negative), written straight into the text.
  if (scalar::is_integer_kind(kind) && kind != ScalarKind::UInt128) {
    // The accepted range runs from -2^63 to 2^64 - 1, which no single 64-bit type covers. Negative
    // numbers are therefore written as int64_t and the rest as uint64_t; wider integers fall
    // through to scalar_text_form.
    int128 v = value.as_i128();
    if (v >= INT64_MIN && v <= int128(UINT64_MAX)) {
      // The longest results, -9223372036854775808 and 18446744073709551615, take 20 characters, so
      // to_chars has room and its error code needs no test. It writes no terminator, hence the
      // length taken from r.ptr.
      char digits[24];
      std::to_chars_result r = v < 0 ? std::to_chars(digits, digits + sizeof digits, int64_t(v))
                                     : std::to_chars(digits, digits + sizeof digits, uint64_t(v));
      return Scalar::string(Text::copy_unchecked(std::string_view(digits, static_cast<std::size_t>(r.ptr - digits))));
    }
  }
  std::optional<std::string> text = scalar_text_form(value);
  if (!text) return std::nullopt;
  return Scalar::string(Text::copy_unchecked(*text));
}

Result<Scalar> coerce_to_field(const Field& field, Scalar value) {
  const DataType& type = field.dtype();
  // A number under plain text: its text form, which is never null.
  if (is_plain_text_type(type))
    if (std::optional<Scalar> text = number_as_plain_text(value)) return std::move(*text);
  // A value already in the one form the type stores keeps it (a settled
  // value is never an empty text the type turns into null).
  bool settled = !value.is_null() && is_settled(type, value, 0);
  // A null under a variant type is kept out of the conversion so that it stays a null of the field
  // and is not encoded as a variant holding null. The test below then decides whether the field
  // allows it.
  if (!settled && !(type.tag() == DataTypeKindTag::Variant && value.is_null())) {
    Result<Scalar> converted = scalar_for_datatype(type, std::move(value));
    if (!converted) return error_at_segment(std::move(converted.error()), PathStep::name(field.name()));
    value = std::move(*converted);
  }
  // Nullability is tested after conversion because conversion can produce a null: an empty text
  // for a non-nullable int64 field becomes null above and is refused here. It also catches a null
  // union row, which is_null alone would miss.
  if (!field.nullable() && is_logically_null(type, value)) {
    std::string path = "$";
    append_name_segment(path, field.name().view());
    return Error::invalid_record(Text::copy_unchecked(path), Text::from_static("non-nullable field received null"));
  }
  return value;
}

}  // namespace kestrum::value
