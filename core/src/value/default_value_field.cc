#include "kestrum/value/default_value_field.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>

#include "kestrum/datatype/grammar.h"
#include "kestrum/datatype/kind_checks.h"
#include "kestrum/hash/siphash.h"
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

using Tag = datatype::DataTypeKindTag;

// A parameterised leaf kind's whole data type in one word: the kind and its
// inline parameters; nothing for the kinds the map does not keep.
std::optional<uint64_t> leaf_key(const DataType& dtype) {
  uint64_t word = 0;
  uint64_t byte = 0;
  uint64_t scale = 0;
  switch (dtype.tag()) {
    case Tag::DateTime64:
      byte = static_cast<uint64_t>(dtype.unit());
      word = dtype.timezone();
      break;
    case Tag::Time32: case Tag::Time64: case Tag::Duration32: case Tag::Duration64: case Tag::Interval:
      byte = static_cast<uint64_t>(dtype.unit());
      break;
    case Tag::FixedBinary: case Tag::SizedBinary: case Tag::FixedUtf8String: case Tag::SizedUtf8String:
    case Tag::FixedAsciiString: case Tag::SizedAsciiString: case Tag::FixedCp1252String:
    case Tag::SizedCp1252String:
      word = dtype.width_word();
      break;
    case Tag::Decimal32: case Tag::Decimal64: case Tag::Decimal128: case Tag::Decimal256:
      byte = dtype.precision();
      scale = static_cast<uint8_t>(dtype.scale());
      break;
    default:
      return std::nullopt;
  }
  return uint64_t{static_cast<uint8_t>(dtype.tag())} << 56 | byte << 48 | scale << 40 | word;
}

// Keys hashed with the process's random key.
struct KeyHash {
  hash::SipKey key = hash::process_hash_key();
  std::size_t operator()(uint64_t k) const noexcept {
    char bytes[sizeof k];
    std::memcpy(bytes, &k, sizeof k);
    return hash::siphash13(key, std::string_view(bytes, sizeof k));
  }
};

struct LeafFields {
  std::shared_mutex lock;
  std::unordered_map<uint64_t, Field, KeyHash> fields;
};

LeafFields& leaf_fields() {
  static once::Immortal<LeafFields> map;
  return *map;
}

}  // namespace

const std::optional<Field>& default_value_field(DataTypeId id) {
  static once::Immortal<once::OnceCell<Table>> table;
  return (*table).get_or_build(build_table)[static_cast<uint8_t>(id)];
}

std::optional<Field> shared_value_field(const DataType& dtype) {
  std::optional<uint64_t> key = leaf_key(dtype);
  if (!key) {
    const std::optional<Field>& field = default_value_field(dtype.id());
    if (!field || !(field->dtype() == dtype)) return std::nullopt;
    return field;
  }
  LeafFields& map = leaf_fields();
  {
    std::shared_lock read(map.lock);
    if (auto found = map.fields.find(*key); found != map.fields.end()) return found->second;
  }
  if (!datatype::validate_datatype(dtype)) return std::nullopt;
  Field built(Text::from_static("value"), dtype, true);
  std::unique_lock write(map.lock);
  // Another thread may have added the field meanwhile: the first one stays.
  return map.fields.try_emplace(*key, std::move(built)).first->second;
}

}  // namespace kestrum::value
