/*
 * Checks a data type's parameters by walking its tree: each node is tested according to its kind
 * tag, and kinds with children then hand the child's type back to check_datatype, so the recursion
 * goes as deep as the type nests. The rules come largely from the datatype helpers, and the first
 * failure ends the walk and becomes the result. A kind without a case of its own passes.
 */
#include "kestrum/budget/check.h"

#include "kestrum/datatype/params.h"
#include "kestrum/error/try.h"
#include "kestrum/field/field.h"

namespace kestrum::budget {

namespace {
using datatype::DataTypeKindTag;
using Tag = DataTypeKindTag;

Status check_decimal(const DataType& t, uint8_t largest) {
  return datatype::check_decimal_precision_scale(Word::from_static(t.name()), t.precision(), t.scale(),
                                                 largest);
}

// Keeps only the outcome of a constructor call: the type it built is dropped, its error is moved
// out. This lets the cases below reuse a constructor's own unit rules instead of listing the valid
// units again.
template <class R>
Status status_of(R&& result) {
  if (!result) return std::move(result).error();
  return {};
}
}  // namespace

Status check_datatype(const DataType& t) {
  switch (t.tag()) {
    case Tag::FixedBinary:
    case Tag::SizedBinary:
      if (t.width_word() == 0) return datatype::zero_width_error("bytes");
      return {};
    case Tag::FixedUtf8String:
    case Tag::SizedUtf8String:
    case Tag::FixedAsciiString:
    case Tag::SizedAsciiString:
    case Tag::FixedCp1252String:
    case Tag::SizedCp1252String:
      if (t.width_word() == 0) return datatype::zero_width_error("string");
      return {};
    case Tag::Decimal32:
      // The last argument is the number of decimal digits the storage can hold: nine nines,
      // 999,999,999, fit in a signed 32-bit integer and ten do not.
      return check_decimal(t, 9);
    case Tag::Decimal64:
      return check_decimal(t, 18);
    case Tag::Decimal128:
      return check_decimal(t, 38);
    case Tag::Decimal256:
      return check_decimal(t, 76);
    case Tag::DateTime64:
      return status_of(datatype::datetime64_datatype(t.unit(), t.timezone()));
    case Tag::Time32:
      return status_of(datatype::time32_datatype(t.unit()));
    case Tag::Time64:
      return status_of(datatype::time64_datatype(t.unit()));
    case Tag::Duration32:
      return status_of(datatype::duration32_datatype(t.unit()));
    case Tag::Duration64:
      return status_of(datatype::duration64_datatype(t.unit()));
    case Tag::Interval:
      return status_of(datatype::interval_datatype(t.unit()));
    case Tag::Serie:
    case Tag::SerieView:
    case Tag::LargeSerie:
    case Tag::LargeSerieView:
      return check_datatype(t.item_field()->dtype());
    case Tag::FixedSizeSerie:
      KS_TRY(datatype::check_fixed_size_length(static_cast<int32_t>(t.width_word())));
      return check_datatype(t.item_field()->dtype());
    case Tag::Struct:
      for (const Field& child : t.struct_fields()) KS_TRY(check_datatype(child.dtype()));
      return {};
    case Tag::Union:
      KS_TRY(datatype::check_union_members(t.union_members()));
      for (const auto& member : t.union_members()) KS_TRY(check_datatype(member.field.dtype()));
      return {};
    case Tag::Dictionary:
      // The key is tested by its own helper and not walked; the recursion follows the value type
      // alone.
      KS_TRY(datatype::check_dictionary_key(t.dictionary_type()->key));
      return check_datatype(t.dictionary_type()->value);
    case Tag::Map:
    case Tag::SortedMap:
      KS_TRY(datatype::check_map_entries(t.map_type()->entries));
      return check_datatype(t.map_type()->entries.dtype());
    case Tag::RunEndEncoded:
      KS_TRY(datatype::check_run_end_fields(t.run_end_type()->run_ends));
      return check_datatype(t.run_end_type()->values.dtype());
    default:
      return {};
  }
}

}  // namespace kestrum::budget
