/*
 * Builds the tree of Scalars that describes a data type or a field. The two public functions call
 * each other: a type with child fields turns each into a node, and that node holds the tree of the
 * child's own type, until a type without children ends the descent. Each call collects its pairs
 * in a local vector and hands them to node, so the order of the pushes is the key order of the
 * written form.
 */
#include "kestrum/value/value_tree.h"

#include <string>
#include <utility>
#include <vector>

#include "kestrum/datatype/params.h"
#include "kestrum/error/panic.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/timezone/timezone.h"

namespace kestrum::value {

namespace {

using datatype::DataTypeKindTag;
using Tag = DataTypeKindTag;
using Pair = std::pair<Scalar, Scalar>;
using Pairs = std::vector<Pair>;

// A key or a fixed name: the bytes stay where the literal lives.
Scalar word(std::string_view fixed) { return Scalar::string(Text::from_static_unchecked(fixed)); }

// The key has to be a string literal, because the text refers to its bytes instead of copying
// them; keys made at run time cannot go through here.
template <std::size_t N>
Pair entry(const char (&key)[N], Scalar value) {
  return {Scalar::string(Text::from_static(key)), std::move(value)};
}

// Every key of a node is a distinct literal (or a metadata key, unique in its
// map), so the mapping builder's duplicate check cannot refuse.
Scalar node(Pairs pairs) {
  Result<Scalar> built = scalar::mapping_scalar_from_pairs(std::move(pairs));
  // Callers get a plain Scalar and no Result, so a case that pushed the same key twice would be
  // caught by this assertion, not reported as an error.
  KS_ASSERT(built.has_value(), "the keys of a value tree node are distinct");
  return std::move(*built);
}

std::string_view edge_name(const std::optional<EdgeAlgorithm>& algorithm) {
  // An algorithm left unset interpolates edges spherically.
  return datatype::edge_algorithm_name(algorithm.value_or(EdgeAlgorithm::Spherical));
}

// `plain` is the family's first member (binary, utf8), which names no layout;
// `layout` the member's shape.
void append_layout(Pairs& pairs, const DataType& dtype, bool plain, datatype::Layout layout) {
  // A plain binary ends up as just {"type": "binary"}. A fixed-width one of width 16 gains its own
  // name under "layout" and 16 under "fixed"; a sized one has the 16 under "max" instead.
  if (plain) return;
  pairs.push_back(entry("layout", word(dtype.name())));
  if (layout == datatype::Layout::Fixed) pairs.push_back(entry("fixed", Scalar::u32(dtype.width_word())));
  if (layout == datatype::Layout::Sized) pairs.push_back(entry("max", Scalar::u32(dtype.width_word())));
}

}  // namespace

Scalar datatype_value_tree(const DataType& dtype) {
  Pairs pairs;
  pairs.reserve(4);
  const Tag tag = dtype.tag();
  if (dtype.is_binary()) {
    pairs.push_back(entry("type", word("binary")));
    // The distance from Tag::Binary is the layout number, so the binary tags must stay contiguous
    // and in the order of datatype::Layout: the tag four places on becomes layout 4.
    append_layout(pairs, dtype, tag == Tag::Binary,
                  static_cast<datatype::Layout>(static_cast<int>(tag) - static_cast<int>(Tag::Binary)));
    return node(std::move(pairs));
  }
  if (dtype.is_string()) {
    pairs.push_back(entry("type", word("string")));
    const uint8_t leaf = dtype.string_leaf()->first;
    // Leaves come in groups of six layouts, so leaf 10 has layout 4. Only leaf 0 is plain: leaf 6
    // has layout 0 too, yet it needs its name under "layout", because "type" says just "string".
    append_layout(pairs, dtype, leaf == 0, static_cast<datatype::Layout>(leaf % 6));
    return node(std::move(pairs));
  }
  // Both map kinds are "map", told apart by "keys_sorted".
  pairs.push_back(entry("type", word(tag == Tag::SortedMap ? std::string_view("map") : dtype.name())));
  switch (tag) {
    case Tag::DateTime64: {
      pairs.push_back(entry("unit", word(datatype::time_unit_name(dtype.unit()))));
      timezone::Timezone zone(dtype.timezone());
      if (!zone.is_naive()) pairs.push_back(entry("timezone", Scalar::string(timezone::timezone_name_shared(zone))));
      break;
    }
    case Tag::Time32:
    case Tag::Time64:
    case Tag::Duration32:
    case Tag::Duration64:
    case Tag::Interval:
      pairs.push_back(entry("unit", word(datatype::time_unit_name(dtype.unit()))));
      break;
    case Tag::Serie:
    case Tag::SerieView:
    case Tag::LargeSerie:
    case Tag::LargeSerieView:
      pairs.push_back(entry("field", field_value_tree(*dtype.item_field())));
      break;
    case Tag::FixedSizeSerie:
      pairs.push_back(entry("field", field_value_tree(*dtype.item_field())));
      // Written as i32, whereas append_layout writes widths as u32; the number kind is part of the
      // written form.
      pairs.push_back(entry("length", Scalar::i32(static_cast<int32_t>(dtype.width_word()))));
      break;
    case Tag::Struct: {
      std::vector<Scalar> children;
      children.reserve(dtype.struct_fields().size());
      // Children go into a serie and not a mapping keyed by name, which keeps their order and lets
      // two children share a name without tripping the assertion in node.
      for (const Field& child : dtype.struct_fields()) children.push_back(field_value_tree(child));
      pairs.push_back(entry("fields", scalar::serie_scalar_from_values(std::move(children))));
      break;
    }
    case Tag::Union: {
      pairs.push_back(entry("mode", word(datatype::union_mode_name(dtype.union_mode()))));
      std::vector<Scalar> members;
      members.reserve(dtype.union_members().size());
      for (const datatype::UnionMember& member : dtype.union_members()) {
        Pairs m;
        m.reserve(2);
        m.push_back(entry("type_id", Scalar::i8(member.type_id)));
        m.push_back(entry("field", field_value_tree(member.field)));
        members.push_back(node(std::move(m)));
      }
      pairs.push_back(entry("fields", scalar::serie_scalar_from_values(std::move(members))));
      break;
    }
    case Tag::Dictionary:
      pairs.push_back(entry("key", datatype_value_tree(dtype.dictionary_type()->key)));
      pairs.push_back(entry("value", datatype_value_tree(dtype.dictionary_type()->value)));
      break;
    case Tag::Decimal32:
    case Tag::Decimal64:
    case Tag::Decimal128:
    case Tag::Decimal256:
      pairs.push_back(entry("precision", Scalar::u8(dtype.precision())));
      pairs.push_back(entry("scale", Scalar::i8(dtype.scale())));
      break;
    case Tag::Map:
    case Tag::SortedMap:
      pairs.push_back(entry("entries", field_value_tree(dtype.map_type()->entries)));
      pairs.push_back(entry("keys_sorted", Scalar::boolean(tag == Tag::SortedMap)));
      break;
    case Tag::RunEndEncoded:
      pairs.push_back(entry("run_ends", field_value_tree(dtype.run_end_type()->run_ends)));
      pairs.push_back(entry("values", field_value_tree(dtype.run_end_type()->values)));
      break;
    case Tag::Geometry:
      pairs.push_back(entry("crs", Scalar::string(dtype.geospatial()->crs)));
      break;
    case Tag::Geography:
      pairs.push_back(entry("crs", Scalar::string(dtype.geospatial()->crs)));
      pairs.push_back(entry("algorithm", word(edge_name(dtype.geospatial()->algorithm))));
      break;
    // A kind without parameters is described by "type" alone. A new kind that has some needs a
    // case above, or they are dropped here without an error.
    default:
      break;
  }
  return node(std::move(pairs));
}

Scalar field_value_tree(const Field& field) {
  Pairs pairs;
  pairs.reserve(6);
  pairs.push_back(entry("name", Scalar::string(field.name())));
  pairs.push_back(entry("dtype", datatype_value_tree(field.dtype())));
  pairs.push_back(entry("nullable", Scalar::boolean(field.nullable())));
  // For a dictionary field, both keys appear only when they differ from the default: a missing
  // "dictionary_id" means 0 and a missing "dictionary_is_ordered" means false.
  if (field.tag() == Tag::Dictionary) {
    if (field.dictionary_id() != 0) {
      // The id goes out as decimal text, 7 as "7". The std::string is a temporary, so its bytes
      // have to be copied.
      pairs.push_back(entry("dictionary_id", Scalar::string(Text::copy_unchecked(std::to_string(field.dictionary_id())))));
    }
    if (field.dictionary_ordered()) pairs.push_back(entry("dictionary_is_ordered", Scalar::boolean(true)));
  }
  Pairs metadata;
  metadata.reserve(field.metadata().size());
  for (const auto& [key, value] : field.metadata()) metadata.emplace_back(Scalar::string(key), Scalar::string(value));
  pairs.push_back(entry("metadata", node(std::move(metadata))));
  return node(std::move(pairs));
}

}  // namespace kestrum::value
