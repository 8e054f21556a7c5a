#include "kestrum/value/entry_points.h"

#include <string>

#include <arrow/type.h>
#include <arrow/util/key_value_metadata.h>

#include "kestrum/datatype/arrow_projection.h"
#include "kestrum/value/defaults.h"
#include "kestrum/datatype/kind_checks.h"
#include "kestrum/error/try.h"

namespace kestrum::datatype {

namespace {

Error storage_error(Word name, const arrow::DataType& type, std::string_view what) {
  std::string reason = "expected a ";
  reason.append(what).append(" storage, got ").append(type.ToString());
  return Error::invalid_data_type(name, Text::from_lossy(reason));
}

// Whether every Arrow metadata entry is one of the field's and both hold
// as many.
bool same_metadata(const Field& field, const arrow::KeyValueMetadata& md) {
  const auto& entries = field.metadata();
  if (static_cast<int64_t>(entries.size()) != md.size()) return false;
  for (int64_t i = 0; i < md.size(); ++i) {
    bool found = false;
    for (const auto& [k, v] : entries) {
      if (k.view() == md.key(i) && v.view() == md.value(i)) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

// Equal Arrow types, a dictionary's ordering flag aside: our dictionary
// types carry no ordering, and keeping it is what the stored projection is
// for.
bool alike(const arrow::DataType& ours, const arrow::DataType& theirs) {
  if (ours.id() == arrow::Type::DICTIONARY && theirs.id() == arrow::Type::DICTIONARY) {
    const auto& a = static_cast<const arrow::DictionaryType&>(ours);
    const auto& b = static_cast<const arrow::DictionaryType&>(theirs);
    return a.index_type()->Equals(*b.index_type()) && a.value_type()->Equals(*b.value_type());
  }
  return ours.Equals(theirs);
}

bool agrees_with_arrow(const Field& field, const arrow::Field& arrow_field) {
  const auto& md = arrow_field.metadata();
  if (md && md->size() > 0) return same_metadata(field, *md);
  if (!field.metadata().empty()) return false;
  auto type = datatype_to_arrow(field.dtype());
  return type && alike(**type, *arrow_field.type());
}

}  // namespace

Result<Scalar> default_scalar_entry(const DataType& dtype) {
  KS_ASSIGN_OR_RETURN(DefaultPlan plan, checked_default_plan(dtype));
  KS_ASSIGN_OR_RETURN(Scalar value, build_default_value(plan));
  return typed_default_scalar(dtype, value);
}

Result<bool> is_default_value_entry(const DataType& dtype, const Scalar& value) {
  KS_ASSIGN_OR_RETURN(DefaultPlan plan, checked_default_plan(dtype));
  return is_default_for_datatype(plan, value);
}

Result<std::optional<int8_t>> default_union_branch(const DataType& dtype) {
  KS_ASSIGN_OR_RETURN(DefaultPlan plan, checked_default_plan(dtype));
  if (plan.variant != DefaultVariant::UnionRow) return std::optional<int8_t>();
  return std::optional<int8_t>(plan.type_id);
}

bool is_nested_datatype(const DataType& dtype) noexcept { return dtype.is_nested(); }

Result<DataType> date_storage_of_arrow(const arrow::DataType& type) {
  switch (type.id()) {
    case arrow::Type::DATE32:
      return DataType::of(DataTypeKindTag::Date32);
    case arrow::Type::DATE64:
      return DataType::of(DataTypeKindTag::Date64);
    default:
      return storage_error("date", type, "date");
  }
}

Result<DataType> time_storage_of_arrow(const arrow::DataType& type) {
  switch (type.id()) {
    case arrow::Type::TIME32:
      switch (static_cast<const arrow::Time32Type&>(type).unit()) {
        case arrow::TimeUnit::SECOND:
          return time32_datatype(TimeUnit::Second);
        case arrow::TimeUnit::MILLI:
          return time32_datatype(TimeUnit::Millisecond);
        default:
          return Error::invalid_data_type("Time32", Text::from_static("unit must be second or millisecond"));
      }
    case arrow::Type::TIME64:
      switch (static_cast<const arrow::Time64Type&>(type).unit()) {
        case arrow::TimeUnit::MICRO:
          return time64_datatype(TimeUnit::Microsecond);
        case arrow::TimeUnit::NANO:
          return time64_datatype(TimeUnit::Nanosecond);
        default:
          return Error::invalid_data_type("Time64", Text::from_static("unit must be microsecond or nanosecond"));
      }
    default:
      return storage_error("time", type, "time");
  }
}

Result<Field> field_of_arrow_field(const arrow::Field& arrow_field) {
  KS_ASSIGN_OR_RETURN(Field field, field_from_arrow(arrow_field, 0));
  if (agrees_with_arrow(field, arrow_field)) {
    field::Projection projection;
    projection.field = arrow_field.Copy();
    projection.dictionary_id = field.dictionary_id();
    if (arrow_field.type()->id() == arrow::Type::DICTIONARY)
      projection.dictionary_ordered = static_cast<const arrow::DictionaryType&>(*arrow_field.type()).ordered();
    field::prime_field_cache(field, Arc<const field::Projection>::make(std::move(projection)));
  }
  return field;
}

}  // namespace kestrum::datatype
