/*
 * Fits a message's values into columns whose types a schema fixed. A value first goes through the
 * plain conversion; when that fails on a nested column, the value is rebuilt from its parts by
 * recursion, and a null is tried last. Each rebuilt list, map or struct is converted once more
 * against its own field, so no rebuilt value is answered without that field having accepted it.
 */
#include "kestrum/fix/stored_rows.h"

#include <utility>

#include "kestrum/error/panic.h"
#include "kestrum/log/log.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/string/fold.h"
#include "kestrum/value/canonical/walk.h"

namespace kestrum::fix {
namespace {

using datatype::DataTypeKindTag;
using scalar::ScalarKind;

bool is_list_tag(DataTypeKindTag tag) {
  return tag == DataTypeKindTag::Serie || tag == DataTypeKindTag::SerieView || tag == DataTypeKindTag::FixedSizeSerie ||
         tag == DataTypeKindTag::LargeSerie || tag == DataTypeKindTag::LargeSerieView;
}

bool is_map_tag(DataTypeKindTag tag) { return tag == DataTypeKindTag::Map || tag == DataTypeKindTag::SortedMap; }

// The stored type under a dictionary.
DataType stored_type(const DataType& dtype) {
  // A dictionary hides the list, map or struct tag the salvage branches on, so the type of its
  // values is looked at instead.
  if (dtype.is_wrapper())
    if (std::optional<DataType> inner = dtype.dictionary_value()) return *inner;
  return dtype;
}

// A decimal read as the double its value at 18 digits of scale gives.
std::optional<double> decimal_double(const Scalar& value) {
  // A coefficient that does not fit 128 bits answers nothing; the caller then leaves the decimal
  // as it is for the ordinary conversion.
  std::optional<int256::int128> coefficient = value.decimal_coefficient().to_i128();
  if (!coefficient) return std::nullopt;
  long double d = static_cast<long double>(*coefficient);
  int scale = value.decimal_scale();
  // Coefficient 12345 with scale 2 is divided twice, giving 123.45; coefficient 5 with scale -3 is
  // multiplied up to 5000.
  for (; scale > 0; --scale) d /= 10;
  for (; scale < 0; ++scale) d *= 10;
  return static_cast<double>(d);
}

// The conversion's error is dropped here, so a caller that must report one keeps its own.
std::optional<Scalar> accepted(const Field& field, Scalar value) {
  Result<Scalar> converted = value::coerce_to_field(field, std::move(value));
  if (!converted) return std::nullopt;
  return std::move(*converted);
}

// Step 4 of the salvage: the value as it converts, else a null.
std::optional<Scalar> whole_or_null(const Field& field, const Scalar& value) {
  if (std::optional<Scalar> v = accepted(field, value)) return v;
  // A field that refuses the null too answers nothing, which is what makes a list drop the item
  // and a map drop the entry.
  return accepted(field, Scalar::null());
}

}  // namespace

std::optional<Scalar> salvage_value(const Field& field, const Scalar& value) {
  const DataType dtype = stored_type(field.dtype());
  const DataTypeKindTag tag = dtype.tag();
  if (is_list_tag(tag) && scalar::is_serie_kind(value.kind()) && dtype.item_field()) {
    std::vector<Scalar> kept;
    // With 1, "x" and 3 in a list of integers, the middle item becomes a null where the item field
    // takes one and is left out otherwise.
    for (const Scalar& item : value.serie_items())
      if (std::optional<Scalar> v = salvage_value(*dtype.item_field(), item)) kept.push_back(std::move(*v));
    return accepted(field, scalar::serie_scalar_from_values(std::move(kept)));
  }
  if (is_map_tag(tag) && scalar::is_mapping_kind(value.kind()) && dtype.item_field() &&
      dtype.item_field()->dtype().struct_fields().size() == 2) {
    std::span<const Field> entry = dtype.item_field()->dtype().struct_fields();
    std::vector<std::pair<Scalar, Scalar>> kept;
    for (const auto& [k, v] : value.mapping_pairs()) {
      std::optional<Scalar> key = salvage_value(entry[0], k);
      std::optional<Scalar> val = salvage_value(entry[1], v);
      // An entry needs both halves: a key without its value, or the reverse, is dropped whole.
      if (key && val) kept.emplace_back(std::move(*key), std::move(*val));
    }
    Result<Scalar> map = scalar::mapping_scalar_from_pairs(std::move(kept));
    if (!map) return whole_or_null(field, value);
    return accepted(field, std::move(*map));
  }
  if (tag == DataTypeKindTag::Struct && scalar::is_serie_kind(value.kind())) {
    std::span<const Field> members = dtype.struct_fields();
    std::span<const Scalar> items = value.serie_items();
    std::vector<Scalar> kept;
    kept.reserve(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
      // Members are matched by position: a value shorter than the struct is filled up with nulls,
      // and items past the last member are ignored.
      std::optional<Scalar> v = i < items.size() ? salvage_value(members[i], items[i]) : accepted(members[i], Scalar::null());
      // A member that takes neither its item nor a null leaves no struct to build, so the value is
      // tried whole and then as a null.
      if (!v) return whole_or_null(field, value);
      kept.push_back(std::move(*v));
    }
    return accepted(field, scalar::serie_scalar_from_values(std::move(kept)));
  }
  return whole_or_null(field, value);
}

Result<Scalar> fit_column_value(const Field& column, Scalar value) {
  // Most columns of a message's row are absent: a null fits a nullable column
  // as it is (a union, run-end or variant column reads it by its own rules).
  if (value.is_null() && column.nullable()) {
    DataTypeKindTag tag = column.dtype().tag();
    if (tag != DataTypeKindTag::Union && tag != DataTypeKindTag::RunEndEncoded && tag != DataTypeKindTag::Variant)
      return value;
  }
  if (column.dtype().is_floating() && scalar::is_decimal_kind(value.kind()))
    if (std::optional<double> d = decimal_double(value)) value = Scalar::f64(*d);
  std::optional<Scalar> copy;
  const DataType& declared = column.dtype();
  // The conversion below consumes the value, so the salvage needs a copy made beforehand; only
  // nested columns can be salvaged, and the others skip its cost.
  if (declared.is_wrapper() ? stored_type(declared).is_nested() : declared.is_nested()) copy = value;
  Result<Scalar> converted = value::coerce_to_field(column, std::move(value));
  if (converted) return converted;
  if (copy)
    if (std::optional<Scalar> salvaged = salvage_value(column, *copy)) {
      KS_LOG(log::Level::Warn, "kestrum::fix::schema", "FIX column {}: kept what reads and nulled the rest ({})",
             column.name().view(), converted.error().message());
      return std::move(*salvaged);
    }
  // Reached by plain columns and by nested ones whose salvage answered nothing.
  if (std::optional<Scalar> null = accepted(column, Scalar::null())) {
    KS_LOG(log::Level::Warn, "kestrum::fix::schema", "FIX column {}: null, {}", column.name().view(),
           converted.error().message());
    return std::move(*null);
  }
  // The column refuses a null as well, so the first conversion's error is the answer.
  return converted;
}

}  // namespace kestrum::fix
