#include "kestrum/serie/proven.h"

#include <arrow/array.h>
#include <arrow/type.h>

#include <string>

#include "kestrum/datatype/children.h"
#include "kestrum/datatype/params.h"
#include "kestrum/error/rep.h"
#include "kestrum/error/try.h"
#include "kestrum/serie/serie.h"
#include "kestrum/serie/value_path.h"

namespace kestrum::serie {
namespace {

using Tag = datatype::DataTypeKindTag;

const ProvenValues kUnknown = ProvenValues::unknown();

bool has_logical_nulls(arrow::Type::type id) noexcept {
  return id == arrow::Type::DICTIONARY || id == arrow::Type::SPARSE_UNION || id == arrow::Type::DENSE_UNION ||
         id == arrow::Type::RUN_END_ENCODED;
}

// Rows of `array` to look at: all of them (no flags) or those flagged.
using RowFlags = std::vector<bool>;

bool wanted(const RowFlags* rows, int64_t i) noexcept {
  return rows == nullptr || (*rows)[static_cast<std::size_t>(i)];
}

// The rows of `array` that are flagged and present.
RowFlags present_rows(const arrow::Array& array, const RowFlags* rows) {
  RowFlags out(static_cast<std::size_t>(array.length()));
  for (int64_t i = 0; i < array.length(); ++i) out[static_cast<std::size_t>(i)] = wanted(rows, i) && array.IsValid(i);
  return out;
}

Status check_position(const DataType& t, const arrow::Array& array, const ProvenValues& proven, const RowFlags* rows,
                      std::string_view column = {});

// Whether `proven` vouches for every position of `t`: proven, or a list
// whose entries vouch for every child position of a nested layout (a list on
// a leaf, or one short of the layout's positions, does not).
bool covers(const DataType& t, const ProvenValues& proven) {
  if (proven.is_proven()) return true;
  if (!proven.has_children()) return false;
  switch (t.tag()) {
    case Tag::Dictionary:
      return covers(t.dictionary_type()->value, proven.child(0));
    case Tag::RunEndEncoded:
      return covers(t.run_end_type()->values.dtype(), proven.child(0));
    case Tag::Struct: case Tag::Union: case Tag::Map: case Tag::SortedMap:
    case Tag::Serie: case Tag::SerieView: case Tag::FixedSizeSerie: case Tag::LargeSerie: case Tag::LargeSerieView:
      for (std::size_t c = 0; c < datatype::child_count(t); ++c) {
        if (!covers(datatype::child_at(t, c)->dtype(), proven.child(c))) return false;
      }
      return true;
    default:
      return false;
  }
}

// The items of the present rows of a list-like array, flagged over its
// values array.
template <class ListArray>
Status check_items(const DataType& t, const ListArray& list, const ProvenValues& proven, const RowFlags* rows) {
  const std::shared_ptr<arrow::Array>& values = list.values();
  RowFlags items(static_cast<std::size_t>(values->length()));
  for (int64_t i = 0; i < list.length(); ++i) {
    if (!wanted(rows, i) || list.IsNull(i)) continue;
    auto start = static_cast<int64_t>(list.value_offset(i));
    auto end = start + static_cast<int64_t>(list.value_length(i));
    for (int64_t k = start; k < end; ++k) items[static_cast<std::size_t>(k)] = true;
  }
  const Field* item = datatype::child_at(t, 0);
  if (item == nullptr) return {};
  return check_position(item->dtype(), *values, proven.child(0), &items);
}

// Arrays whose row is read from its bytes alone.
bool read_from_bytes(arrow::Type::type id) noexcept {
  switch (id) {
    case arrow::Type::STRING: case arrow::Type::LARGE_STRING: case arrow::Type::STRING_VIEW:
    case arrow::Type::BINARY: case arrow::Type::LARGE_BINARY: case arrow::Type::BINARY_VIEW:
    case arrow::Type::FIXED_SIZE_BINARY:
      return true;
    default:
      return false;
  }
}

// A refused value of a column's row, its path put under the column's name
// and the row number ("$.c[7]" and the value's place inside the row).
Error at_column_row(Error error, std::string_view column, int64_t row) {
  std::string place = "$";
  needs_quoting(place, column);
  write_value_path_segment(place, ValuePath::root().child_index(static_cast<uint64_t>(row)));
  return refusal_under(std::move(error), place);
}

// `column` names the rows when they are a column's own rows (no flags).
Status read_rows(const DataType& t, const arrow::Array& array, const RowFlags* rows, std::string_view column) {
  bool logical = has_logical_nulls(array.type_id());
  // A row of the same bytes as the row read before it reads as that row
  // did: a column of one repeated code is read once.
  const bool by_bytes = read_from_bytes(array.type_id());
  std::optional<std::string_view> last;
  auto read = [&](int64_t i) -> Status {
    Result<Scalar> value = arrow_row_scalar(t, array, i);
    if (value) return {};
    if (rows != nullptr) return std::move(value).error();
    return at_column_row(std::move(value).error(), column, i);
  };
  for (int64_t i = 0; i < array.length(); ++i) {
    if (!wanted(rows, i) || (!logical && array.IsNull(i))) continue;
    if (by_bytes) {
      const std::string_view bytes = arrow_bytes_at(array, i);
      if (last && *last == bytes) continue;
      KS_TRY(read(i));
      last = bytes;
      continue;
    }
    KS_TRY(read(i));
  }
  return {};
}

Status check_position(const DataType& t, const arrow::Array& array, const ProvenValues& proven, const RowFlags* rows,
                      std::string_view column) {
  if (!reads_can_fail(t) || covers(t, proven)) return {};
  if (proven.has_children()) {
    switch (array.type_id()) {
      case arrow::Type::STRUCT: {
        if (t.tag() != Tag::Struct) break;
        const auto& record = static_cast<const arrow::StructArray&>(array);
        RowFlags present = present_rows(array, rows);
        std::size_t n = std::min<std::size_t>(datatype::child_count(t), static_cast<std::size_t>(record.num_fields()));
        for (std::size_t c = 0; c < n; ++c) {
          std::shared_ptr<arrow::Array> child = record.field(static_cast<int>(c));
          KS_TRY(check_position(datatype::child_at(t, c)->dtype(), *child, proven.child(c), &present));
        }
        return {};
      }
      case arrow::Type::LIST:
      case arrow::Type::MAP:
        return check_items(t, static_cast<const arrow::ListArray&>(array), proven, rows);
      case arrow::Type::LARGE_LIST:
        return check_items(t, static_cast<const arrow::LargeListArray&>(array), proven, rows);
      case arrow::Type::FIXED_SIZE_LIST:
        return check_items(t, static_cast<const arrow::FixedSizeListArray&>(array), proven, rows);
      default:
        break;
    }
  }
  return read_rows(t, array, rows, column);
}

}  // namespace

bool ProvenValues::has_children() const noexcept { return kind_ == Kind::Children; }

const ProvenValues& ProvenValues::child(std::size_t i) const noexcept {
  if (!children_ || i >= children_->size()) return kUnknown;
  return (*children_)[i];
}

Status check_rows_with(const Serie& column, const ProvenValues& proven) {
  if (column.is_run()) return {};
  const TypedSerie& t = *column.typed();
  return check_position(t.field.dtype(), *t.array, proven, nullptr, t.field.name().view());
}

}  // namespace kestrum::serie
