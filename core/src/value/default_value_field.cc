#include "kestrum/value/default_value_field.h"

#include <array>
#include <cstdint>

#include "kestrum/datatype/grammar.h"
#include "kestrum/once/once.h"

namespace kestrum::value {

namespace {

using Table = std::array<std::optional<Field>, 256>;

// Ids whose text name alone is not a complete data type: decimals, the
// temporal kinds with a unit, the fixed and sized byte and string layouts,
// the nested kinds and the geospatial kinds.
constexpr bool needs_parameters(uint8_t id) noexcept {
  return (id >= 41 && id <= 44) || id == 49 || (id >= 52 && id <= 56) || id == 69 || id == 70 || id == 85 ||
         id == 86 || id == 91 || id == 92 || id == 97 || id == 98 || (id >= 145 && id <= 155) || id == 177 ||
         id == 178;
}

Table build_table() {
  Table table;
  for (int i = 0; i < 256; ++i) {
    const auto id = static_cast<DataTypeId>(i);
    if (!datatype::is_named_id(id) || needs_parameters(static_cast<uint8_t>(i))) continue;
    Result<DataType> parsed = datatype::parse_datatype(datatype::datatype_id_name(id));
    // A name that does not read back as its own id keeps its slot empty.
    if (!parsed || parsed->id() != id) continue;
    table[static_cast<std::size_t>(i)].emplace(Text::from_static("value"), std::move(*parsed), true);
  }
  return table;
}

}  // namespace

const std::optional<Field>& default_value_field(DataTypeId id) {
  static once::Immortal<once::OnceCell<Table>> table;
  return (*table).get_or_build(build_table)[static_cast<uint8_t>(id)];
}

}  // namespace kestrum::value
