#pragma once
// Small routines of the sequence and map columns: a sequence data type taken
// apart into its layout and item field, map rows flattened into entry pairs,
// runs of values appended, and the data type each kind id names on its own.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kestrum/datatype/datatype.h"
#include "kestrum/datatype/kinds.h"
#include "kestrum/field/field.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::typed {

// The five sequence layouts, in the order of their column variants.
enum class SequenceShape : uint8_t { Serie, SerieView, FixedSizeSerie, LargeSerie, LargeSerieView };

struct SequenceLayout {
  SequenceShape shape;
  int32_t width;  // FixedSizeSerie only, else 0
  Field item;
};

// The layout and item field of a sequence data type; nothing for any other.
std::optional<SequenceLayout> sequence_layout_of(const DataType& dtype);

// Map rows as one entry count per row and one [key, value] pair (a two-item
// sequence) per entry; a row that is not a map or sorted map has none.
struct FlatMapRows {
  std::vector<uint64_t> counts;
  std::vector<Scalar> pairs;
};
FlatMapRows flatten_map_rows(std::span<const Scalar> rows);

// Appends the run: a borrowed run is copied, an owned one moved in one block.
void append_scalar_run(std::vector<Scalar>& target, std::span<const Scalar> borrowed);
void append_scalar_run(std::vector<Scalar>& target, std::vector<Scalar>&& owned);

// The data type an id stands for on its own (kinds that need no parameters),
// from the process-wide table of "value" fields; nothing for any other id.
std::optional<DataType> default_datatype_of_id(datatype::DataTypeId id);

}  // namespace kestrum::typed
