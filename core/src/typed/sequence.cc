/*
 * Takes sequence data types apart and reshapes map rows into pieces that column code can append.
 * Where input is borrowed the scalars are cloned, so the source rows stay usable; the owned
 * overload of append_scalar_run drains its argument instead. The two type lookups answer nothing
 * for a kind they do not cover.
 */
#include "kestrum/typed/sequence.h"

#include <iterator>

#include "kestrum/budget/selection.h"

namespace kestrum::typed {

namespace {

using Tag = datatype::DataTypeKindTag;

}  // namespace

std::optional<SequenceLayout> sequence_layout_of(const DataType& dtype) {
  SequenceShape shape;
  int32_t width = 0;
  switch (dtype.tag()) {
    case Tag::Serie: shape = SequenceShape::Serie; break;
    case Tag::SerieView: shape = SequenceShape::SerieView; break;
    case Tag::FixedSizeSerie:
      shape = SequenceShape::FixedSizeSerie;
      width = static_cast<int32_t>(dtype.width_word());
      break;
    case Tag::LargeSerie: shape = SequenceShape::LargeSerie; break;
    case Tag::LargeSerieView: shape = SequenceShape::LargeSerieView; break;
    default: return std::nullopt;
  }
  // The item field is dereferenced without a check, so a case added above must be a kind that has
  // one.
  return SequenceLayout{shape, width, *dtype.item_field()};
}

FlatMapRows flatten_map_rows(std::span<const Scalar> rows) {
  FlatMapRows flat;
  flat.counts.reserve(rows.size());
  for (const Scalar& row : rows) {
    if (!scalar::is_mapping_kind(row.kind())) {
      // A row without entries still pushes a count, which keeps counts parallel to rows: maps of 2
      // and 1 entries around a non-map row give {2, 0, 1} and 3 pairs.
      flat.counts.push_back(0);
      continue;
    }
    std::span<const std::pair<Scalar, Scalar>> entries = row.mapping_pairs();
    flat.counts.push_back(entries.size());
    for (const auto& [key, value] : entries) {
      flat.pairs.push_back(Scalar::serie_of(scalar::ScalarKind::Serie,
                                            Arc<scalar::Run>::make(scalar::Run{scalar::clone_value(key),
                                                                               scalar::clone_value(value)})));
    }
  }
  return flat;
}

void append_scalar_run(std::vector<Scalar>& target, std::span<const Scalar> borrowed) {
  target.reserve(target.size() + borrowed.size());
  for (const Scalar& s : borrowed) target.push_back(scalar::clone_value(s));
}

void append_scalar_run(std::vector<Scalar>& target, std::vector<Scalar>&& owned) {
  target.reserve(target.size() + owned.size());
  target.insert(target.end(), std::make_move_iterator(owned.begin()), std::make_move_iterator(owned.end()));
  // The swap frees the caller's storage at once; the moves alone would leave it full of moved-from
  // scalars.
  std::vector<Scalar>().swap(owned);
}

std::optional<DataType> default_datatype_of_id(datatype::DataTypeId id) {
  if (!datatype::is_named_id(id)) return std::nullopt;
  std::optional<Tag> tag = datatype::kind_of_id(id);
  // A kind with parameters is turned away because an id alone cannot supply them.
  if (!tag || datatype::kind_shape(*tag) != datatype::ParamShape::None) return std::nullopt;
  // The process-wide "value" field of the kind, built once.
  std::optional<Field> field = budget::shared_value_field(DataType::of(*tag));
  if (!field) return std::nullopt;
  return field->dtype();
}

}  // namespace kestrum::typed
