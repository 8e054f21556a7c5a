#include "kestrum/typed/sequence.h"

#include <array>
#include <iterator>

#include "kestrum/datatype/grammar.h"
#include "kestrum/once/once.h"

namespace kestrum::typed {

namespace {

using Tag = datatype::DataTypeKindTag;

constexpr std::size_t kIdCount = 179;

using DefaultTable = std::array<std::optional<Field>, kIdCount>;

DefaultTable build_default_table() {
  DefaultTable table;
  for (std::size_t i = 0; i < kIdCount; ++i) {
    auto id = static_cast<datatype::DataTypeId>(i);
    if (!datatype::is_named_id(id)) continue;
    std::optional<Tag> tag = datatype::kind_of_id(id);
    if (!tag || datatype::kind_shape(*tag) != datatype::ParamShape::None) continue;
    Result<DataType> parsed = datatype::parse_datatype(datatype::datatype_id_name(id));
    if (!parsed || parsed->id() != id) continue;
    table[i] = field::new_field("value", std::move(*parsed), true);
  }
  return table;
}

once::OnceCell<DefaultTable> default_table;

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
  return SequenceLayout{shape, width, *dtype.item_field()};
}

FlatMapRows flatten_map_rows(std::span<const Scalar> rows) {
  FlatMapRows flat;
  flat.counts.reserve(rows.size());
  for (const Scalar& row : rows) {
    if (!scalar::is_mapping_kind(row.kind())) {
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
  std::vector<Scalar>().swap(owned);
}

const DataType* default_datatype_of_id(datatype::DataTypeId id) {
  auto index = static_cast<std::size_t>(id);
  if (index >= kIdCount) return nullptr;
  const DefaultTable& table = default_table.get_or_build(&build_default_table);
  return table[index] ? &table[index]->dtype() : nullptr;
}

}  // namespace kestrum::typed
