#include "kestrum/datatype/kind_checks.h"

#include "kestrum/datatype/children.h"
#include "kestrum/datatype/params.h"
#include "kestrum/error/try.h"
#include "kestrum/metadata/schema_limits.h"

namespace kestrum::datatype {

namespace {

using Tag = DataTypeKindTag;

// The data type tree of the schema walk: items, children, members, a
// dictionary's key and value, a map's entries, a run-end type's two fields.
struct SchemaTree {
  uint64_t child_count(const DataType* t) const {
    switch (t->tag()) {
      case Tag::Serie:
      case Tag::SerieView:
      case Tag::FixedSizeSerie:
      case Tag::LargeSerie:
      case Tag::LargeSerieView:
      case Tag::Map:
      case Tag::SortedMap:
        return 1;
      case Tag::Struct:
        return t->struct_fields().size();
      case Tag::Union:
        return t->union_members().size();
      case Tag::Dictionary:
      case Tag::RunEndEncoded:
        return 2;
      default:
        return 0;
    }
  }
  const DataType* child(const DataType* t, uint64_t i) const {
    switch (t->tag()) {
      case Tag::Map:
      case Tag::SortedMap:
        return &t->map_type()->entries.dtype();
      case Tag::Struct:
        return &t->struct_fields()[i].dtype();
      case Tag::Union:
        return &t->union_members()[i].field.dtype();
      case Tag::Dictionary:
        return i == 0 ? &t->dictionary_type()->key : &t->dictionary_type()->value;
      case Tag::RunEndEncoded:
        return i == 0 ? &t->run_end_type()->run_ends.dtype() : &t->run_end_type()->values.dtype();
      default:
        return &t->item_field()->dtype();
    }
  }
};

// The constructor's refusal, or success.
Status refusal_of(Result<DataType> built) {
  KS_TRY(built);
  return ok();
}

Status check_decimal(const DataType& t, Word name, uint8_t largest) {
  return check_decimal_precision_scale(name, t.precision(), t.scale(), largest);
}

// The parameter rules a field's kind obeys, reading only its own parameters
// and its child fields (through check_field_kind).
Status check_kind(const DataType& t);

}  // namespace

Status check_datatype_schema_limits(const DataType& dtype, Word label) {
  return metadata::check_schema_limits<const DataType*>(&dtype, label, SchemaTree{});
}

// The whole data type check is stricter than a field's kind check in three
// places: a struct's children must have distinct names, a dictionary's key
// and value types are checked all the way down (a dictionary of a
// dictionary included), and a map's entries field is checked like a child.
Status validate_datatype(const DataType& t) {
  switch (t.tag()) {
    case Tag::Struct:
      KS_TRY(check_unique_child_names(t.struct_fields(), "Struct"));
      return check_kind(t);
    case Tag::Dictionary:
      KS_TRY(check_dictionary_key(t.dictionary_type()->key));
      KS_TRY(validate_datatype(t.dictionary_type()->key));
      return validate_datatype(t.dictionary_type()->value);
    case Tag::Map:
    case Tag::SortedMap:
      KS_TRY(check_map_entries(t.map_type()->entries));
      return check_field_kind(t.map_type()->entries);
    default:
      return check_kind(t);
  }
}

namespace {

Status check_kind(const DataType& t) {
  switch (t.tag()) {
    case Tag::Time32:
      return refusal_of(time32_datatype(t.unit()));
    case Tag::Time64:
      return refusal_of(time64_datatype(t.unit()));
    case Tag::DateTime64:
      return refusal_of(datetime64_datatype(t.unit(), t.timezone()));
    case Tag::Duration32:
      return refusal_of(duration32_datatype(t.unit()));
    case Tag::Duration64:
      return refusal_of(duration64_datatype(t.unit()));
    case Tag::Interval:
      return refusal_of(interval_datatype(t.unit()));
    case Tag::FixedBinary:
    case Tag::SizedBinary:
      if (t.width_word() == 0) return zero_width_error("bytes");
      return ok();
    case Tag::FixedUtf8String:
    case Tag::SizedUtf8String:
    case Tag::FixedAsciiString:
    case Tag::SizedAsciiString:
    case Tag::FixedCp1252String:
    case Tag::SizedCp1252String:
      if (t.width_word() == 0) return zero_width_error("string");
      return ok();
    case Tag::Decimal32:
      return check_decimal(t, "Decimal32", 9);
    case Tag::Decimal64:
      return check_decimal(t, "Decimal64", 18);
    case Tag::Decimal128:
      return check_decimal(t, "Decimal128", 38);
    case Tag::Decimal256:
      return check_decimal(t, "Decimal256", 76);
    case Tag::Dictionary:
      return check_dictionary_key(t.dictionary_type()->key);
    case Tag::Map:
    case Tag::SortedMap:
      return check_map_entries(t.map_type()->entries);
    case Tag::Serie:
    case Tag::SerieView:
    case Tag::LargeSerie:
    case Tag::LargeSerieView:
      return check_field_kind(*t.item_field());
    case Tag::FixedSizeSerie:
      KS_TRY(check_fixed_size_length(static_cast<int32_t>(t.width_word())));
      return check_field_kind(*t.item_field());
    case Tag::Struct:
      for (const Field& child : t.struct_fields()) KS_TRY(check_field_kind(child));
      return ok();
    case Tag::Union:
      KS_TRY(check_union_members(t.union_members()));
      for (const UnionMember& member : t.union_members()) KS_TRY(check_field_kind(member.field));
      return ok();
    case Tag::RunEndEncoded:
      KS_TRY(check_run_end_fields(t.run_end_type()->run_ends));
      return check_field_kind(t.run_end_type()->values);
    case Tag::Geometry:
      return refusal_of(new_geometry_type(t.geospatial()->crs));
    case Tag::Geography:
      return refusal_of(new_geography_type(t.geospatial()->crs, t.geospatial()->algorithm));
    default:
      return ok();
  }
}

}  // namespace

Status check_field_kind(const Field& field) { return check_kind(field.dtype()); }

}  // namespace kestrum::datatype
