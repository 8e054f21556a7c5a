/*
 * Feeds data types, fields, text maps and versions to a HashSink as a defined byte sequence, and
 * offers stable hashes that run such a sequence through XXH3-64. hash_datatype and hash_field call
 * each other, or themselves, to descend into nested types, so a parent's bytes enclose those of
 * its children. The two encode a type differently, so their outputs are not interchangeable. The
 * order, width and presence of each write shape the result: changing one changes the hashes of the
 * values it touches.
 */
#include "kestrum/once/tables.h"
#include "kestrum/wire/hash_feed.h"

#include <cstring>

#include "kestrum/datatype/params.h"
#include "kestrum/hash/xxh3.h"
#include "kestrum/scalar/value_forms.h"

namespace kestrum::wire {

using Tag = datatype::DataTypeKindTag;

namespace {

// Shifting out the low byte first makes the result independent of the host's byte order: the
// uint32_t 0x0102 is fed as 02 01 00 00. The value passes through uint64_t, so T may be at most
// eight bytes wide.
template <class T>
void fixed(HashSink& sink, T value) {
  unsigned char bytes[sizeof(T)];
  for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<unsigned char>(static_cast<uint64_t>(value) >> (8 * i));
  sink.write(std::string_view(reinterpret_cast<const char*>(bytes), sizeof(T)));
}

void word(HashSink& sink, uint64_t value) { fixed<uint64_t>(sink, value); }
void u32(HashSink& sink, uint32_t value) { fixed<uint32_t>(sink, value); }

// Zone ids below the registry range mean the same zone in every process; a
// registry id is only the process's registration order, so its name is fed
// instead, keeping the stable hash stable across processes.
void zone(HashSink& sink, uint32_t id);
void byte(HashSink& sink, uint8_t value) { fixed<uint8_t>(sink, value); }

// The byte 0xFF cannot occur in UTF-8, so it marks where a text ends: "ab" then "c" feeds other
// bytes than "a" then "bc".
void text(HashSink& sink, std::string_view value) {
  sink.write(value);
  byte(sink, 0xFF);
}

void zone(HashSink& sink, uint32_t id) {
  if (id < once::kFirstRegisteredZoneId) {
    u32(sink, id);
    return;
  }
  // The boundary id itself serves as the marker for a named zone. The branch above feeds only
  // smaller ids, so the two forms cannot be confused.
  u32(sink, once::kFirstRegisteredZoneId);
  text(sink, once::zone_name(id).view());
}

// The range tests and subtractions in this file work on these numbers, so reordering the tag enum
// alters hashes and can break the layout codes.
uint8_t ordinal(Tag tag) noexcept { return static_cast<uint8_t>(tag); }

// The layout code of a byte kind (0 to 5) or a string kind (0 to 17).
uint8_t layout_code(Tag tag) noexcept {
  // Ordinals 21 to 26 are byte kinds and 27 to 44 string kinds, so 23 gives 2 and 30 gives 3. A
  // tag outside 21 to 44 has no meaningful code; callers test the range first.
  const uint8_t k = ordinal(tag);
  return static_cast<uint8_t>(k <= 26 ? k - 21 : k - 27);
}

// The width of the fixed and sized layouts, 0 for the others.
int32_t layout_width(const DataType& t) noexcept {
  const auto shape = datatype::kind_shape(t.tag());
  if (shape == datatype::ParamShape::Width || shape == datatype::ParamShape::Bound)
    return static_cast<int32_t>(t.width_word());
  return 0;
}

// The leading word records presence, so a missing algorithm differs from one whose enum value is
// 0.
void optional_algorithm(HashSink& sink, const datatype::GeospatialParameters& g) {
  if (!g.algorithm) {
    word(sink, 0);
    return;
  }
  word(sink, 1);
  word(sink, static_cast<uint64_t>(*g.algorithm));
}

// The member count precedes the members, which fixes where the list ends before the mode follows.
// The leading 1 is fed even when the list is empty.
void union_members(HashSink& sink, const DataType& t) {
  const auto members = t.union_members();
  word(sink, 1);
  word(sink, members.size());
  for (const auto& m : members) {
    byte(sink, static_cast<uint8_t>(m.type_id));
    hash_field(m.field, sink);
  }
  word(sink, static_cast<uint64_t>(t.union_mode()));
}

void struct_children(HashSink& sink, const DataType& t) {
  const auto children = t.struct_fields();
  word(sink, 1);
  word(sink, children.size());
  for (const Field& f : children) hash_field(f, sink);
}

}  // namespace

uint64_t StableHashFeed::finish() const noexcept { return xxhash::xxh3_64(bytes_); }

// All byte layouts fold into 21 and all string layouts into 22, so ordinals 23, 30 and 45 become
// 21, 22 and 23. The fold loses the layout, which is why hash_datatype feeds a layout code after
// these two kinds.
uint8_t datatype_hash_kind(Tag tag) noexcept {
  const uint8_t k = ordinal(tag);
  if (k <= 20) return k;
  if (k <= 26) return 21;
  if (k <= 44) return 22;
  // From country on the view keeps the declaration order, 22 places lower.
  return static_cast<uint8_t>(k - 22);
}

void hash_kind_parameter(uint64_t kind, int32_t parameter, HashSink& sink) {
  word(sink, kind);
  switch (kind) {
    // In each run of six layout codes the last two carry a width. For other codes the parameter is
    // ignored, so passing a nonzero one there does not change the hash.
    case 4: case 5: case 10: case 11: case 16: case 17:
      u32(sink, static_cast<uint32_t>(parameter));
      break;
    default:
      break;
  }
}

// Entries are fed in the container's iteration order without sorting, so that order is part of the
// hash. The count comes first and separates the map from whatever follows.
void hash_text_map(const metadata::MetadataEntries& entries, HashSink& sink) {
  word(sink, entries.size());
  for (const auto& [k, v] : entries) {
    text(sink, k.view());
    text(sink, v.view());
  }
}

// The kind word comes first, then the parameters of that kind; a type without parameters feeds the
// kind alone. A decimal with precision 38 and scale 10 feeds ten bytes: the eight of its kind,
// then 26 and 0A in hexadecimal.
void hash_datatype(const DataType& t, HashSink& sink) {
  const uint8_t kind = datatype_hash_kind(t.tag());
  word(sink, kind);
  switch (t.tag()) {
    case Tag::DateTime64:
      word(sink, static_cast<uint64_t>(t.unit()));
      zone(sink, t.timezone());
      break;
    case Tag::Time32:
    case Tag::Time64:
    case Tag::Duration32:
    case Tag::Duration64:
    case Tag::Interval:
      word(sink, static_cast<uint64_t>(t.unit()));
      break;
    case Tag::Serie:
    case Tag::SerieView:
    case Tag::LargeSerie:
    case Tag::LargeSerieView:
      hash_field(*t.item_field(), sink);
      break;
    case Tag::FixedSizeSerie:
      hash_field(*t.item_field(), sink);
      u32(sink, t.width_word());
      break;
    case Tag::Struct:
      struct_children(sink, t);
      break;
    case Tag::Union:
      union_members(sink, t);
      break;
    // Only the key and value types belong to the data type; the dictionary id and ordered flag
    // live on the field and are fed by hash_field.
    case Tag::Dictionary:
      hash_datatype(t.dictionary_type()->key, sink);
      hash_datatype(t.dictionary_type()->value, sink);
      break;
    case Tag::Decimal32:
    case Tag::Decimal64:
    case Tag::Decimal128:
    case Tag::Decimal256:
      byte(sink, t.precision());
      byte(sink, static_cast<uint8_t>(t.scale()));
      break;
    case Tag::Map:
    case Tag::SortedMap:
      hash_field(t.map_type()->entries, sink);
      break;
    case Tag::RunEndEncoded:
      hash_field(t.run_end_type()->run_ends, sink);
      hash_field(t.run_end_type()->values, sink);
      break;
    case Tag::Geometry:
    case Tag::Geography:
      text(sink, t.geospatial()->crs.view());
      optional_algorithm(sink, *t.geospatial());
      break;
    default:
      if (kind == 21 || kind == 22) {
        // The kind was fed above; the layout code and width follow.
        hash_kind_parameter(layout_code(t.tag()), layout_width(t), sink);
      }
      break;
  }
}

// The sequence is name, type parameters, nullability, dictionary options, then metadata. Where
// hash_datatype starts with a kind word, the switch here feeds codes counted within a family of
// types, such as 0 for Date32 and 1 for Date64.
void hash_field(const Field& f, HashSink& sink) {
  text(sink, f.name().view());
  const DataType& t = f.dtype();
  switch (t.tag()) {
    case Tag::Date32: word(sink, 0); break;
    case Tag::Date64: word(sink, 1); break;
    case Tag::Url: word(sink, 0); break;
    case Tag::Urn: word(sink, 1); break;
    case Tag::Time32:
    case Tag::Duration32:
      word(sink, 0);
      word(sink, static_cast<uint64_t>(t.unit()));
      break;
    case Tag::Time64:
    case Tag::Duration64:
      word(sink, 1);
      word(sink, static_cast<uint64_t>(t.unit()));
      break;
    case Tag::DateTime64:
      word(sink, static_cast<uint64_t>(t.unit()));
      zone(sink, t.timezone());
      break;
    case Tag::Interval:
      word(sink, static_cast<uint64_t>(t.unit()));
      break;
    case Tag::Decimal32:
    case Tag::Decimal64:
    case Tag::Decimal128:
    case Tag::Decimal256:
      // The code is the distance from Decimal32, which itself gives 0, so it depends on how the
      // decimal tags are declared.
      word(sink, static_cast<uint64_t>(ordinal(t.tag()) - ordinal(Tag::Decimal32)));
      byte(sink, t.precision());
      byte(sink, static_cast<uint8_t>(t.scale()));
      break;
    case Tag::Serie:
    case Tag::SerieView:
    case Tag::FixedSizeSerie:
    case Tag::LargeSerie:
    case Tag::LargeSerieView:
      // The serie kinds are declared in the order of their codes.
      word(sink, static_cast<uint64_t>(ordinal(t.tag()) - ordinal(Tag::Serie)));
      hash_field(*t.item_field(), sink);
      if (t.tag() == Tag::FixedSizeSerie) u32(sink, t.width_word());
      break;
    case Tag::Struct:
      struct_children(sink, t);
      break;
    case Tag::Union:
      union_members(sink, t);
      break;
    case Tag::Map:
    case Tag::SortedMap:
      word(sink, t.tag() == Tag::SortedMap ? 1 : 0);
      hash_field(t.map_type()->entries, sink);
      break;
    case Tag::RunEndEncoded:
      hash_field(t.run_end_type()->run_ends, sink);
      hash_field(t.run_end_type()->values, sink);
      break;
    case Tag::Dictionary:
      hash_datatype(t.dictionary_type()->key, sink);
      hash_datatype(t.dictionary_type()->value, sink);
      break;
    case Tag::Geometry:
    case Tag::Geography:
      text(sink, t.geospatial()->crs.view());
      optional_algorithm(sink, *t.geospatial());
      break;
    default:
      // Types without parameters also reach this default, and the range test keeps them away from
      // layout_code.
      if (ordinal(t.tag()) >= ordinal(Tag::Binary) && ordinal(t.tag()) <= ordinal(Tag::SizedCp1252String)) {
        const uint8_t code = layout_code(t.tag());
        word(sink, code);
        const int32_t width = layout_width(t);
        // The width is fed only for shapes that have one; other layouts feed nothing here, not a
        // zero.
        if (datatype::kind_shape(t.tag()) == datatype::ParamShape::Width ||
            datatype::kind_shape(t.tag()) == datatype::ParamShape::Bound)
          u32(sink, static_cast<uint32_t>(width));
      }
      break;
  }
  byte(sink, f.nullable() ? 1 : 0);
  // Each of the two options has its own presence word. A dictionary field feeds 1, the id, 1 and
  // the ordered byte; other fields feed two zero words.
  if (t.tag() == Tag::Dictionary) {
    word(sink, 1);
    word(sink, static_cast<uint64_t>(f.dictionary_id()));
    word(sink, 1);
    byte(sink, f.dictionary_ordered() ? 1 : 0);
  } else {
    word(sink, 0);
    word(sink, 0);
  }
  hash_text_map(f.metadata(), sink);
}

uint64_t datatype_stable_hash(const DataType& dtype) {
  StableHashFeed feed;
  hash_datatype(dtype, feed);
  return feed.finish();
}

// Covers the name, nullability and metadata as well as the type's parameters, so renaming a field
// changes this hash but not that of its data type.
uint64_t field_stable_hash(const Field& field) {
  StableHashFeed feed;
  hash_field(field, feed);
  return feed.finish();
}

// The text is framed by its length, not by a closing 0xFF as in text(). A five-byte version text
// feeds 1 + 8 + 5 = 14 bytes.
void hash_version(const scalar::Version& version, HashSink& sink) {
  constexpr uint8_t kVersionKind = 99;
  const Text text = scalar::version_text(version);
  byte(sink, kVersionKind);
  word(sink, text.view().size());
  sink.write(text.view());
}

uint64_t version_stable_hash(const scalar::Version& version) {
  StableHashFeed feed;
  hash_version(version, feed);
  return feed.finish();
}

}  // namespace kestrum::wire
