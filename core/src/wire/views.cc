/*
 * Turns data types into JSON documents in two steps. datatype_wire_of flattens a type into a view
 * holding a variant number and the parameters that variant needs, and write_datatype_wire prints
 * the view by switching on that number. The view borrows pointers to nested fields and types, so
 * what they point to must outlive it. Nested fields go through write_field_document, while
 * dictionary keys and values are validated and recurse directly. Output is appended as it is
 * produced, so after an error the string holds an unfinished document.
 */
#include "kestrum/wire/views.h"

#include <array>

#include <fmt/format.h>

#include "kestrum/datatype/kind_checks.h"
#include "kestrum/datatype/params.h"
#include "kestrum/datatype/timezone_id.h"
#include "kestrum/error/try.h"
#include "kestrum/json/wire.h"
#include "kestrum/json/writer.h"
#include "kestrum/wire/documents.h"

namespace kestrum::wire {

using datatype::Layout;
using Tag = datatype::DataTypeKindTag;

namespace {

// The position is the variant number, and the cases of write_datatype_wire use those numbers
// literally: 13 is "datetime64", 43 is "serie", 59 is "geography". Inserting or moving a name
// shifts the numbers after it, so the map below and those cases must change with it.
constexpr std::array<std::string_view, 60> kVariantNames = {
    "null", "boolean", "int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64",
    "float16", "float32", "float64", "datetime64", "date32", "date64", "time32", "time64", "duration32",
    "duration64", "interval", "binary", "string", "country", "ccy", "mic", "cfi", "isin", "cusip",
    "sedol", "bloomberg", "figi", "side", "state", "timeinforce", "unit", "uuid", "version", "url", "urn",
    "timezone", "mimetype", "mediatype", "serie", "serie_view", "fixed_size_serie", "large_serie",
    "large_serie_view", "struct", "union", "dictionary", "decimal32", "decimal64", "decimal128",
    "decimal256", "map", "run_end_encoded", "variant", "geometry", "geography",
};

// The variant of each kind, by kind ordinal.
constexpr std::array<uint8_t, datatype::kKindCount> kVariantOfKind = [] {
  // Entries start at 0, so a kind added without a rule below would silently be written as variant
  // 0, "null".
  std::array<uint8_t, datatype::kKindCount> v{};
  for (uint8_t k = 0; k <= 20; ++k) v[k] = k;
  // The six binary kinds share variant 21 and the eighteen string kinds share 22; datatype_wire_of
  // keeps the exact kind in the layout member.
  for (uint8_t k = 21; k <= 26; ++k) v[k] = 21;
  for (uint8_t k = 27; k <= 44; ++k) v[k] = 22;
  // The code and text kinds are declared in another order than the variants.
  constexpr std::pair<uint8_t, uint8_t> kMoved[] = {
      {45, 23}, {46, 24}, {47, 25}, {48, 26}, {49, 27}, {78, 28}, {79, 29}, {80, 30}, {81, 31},
      {50, 32}, {51, 33}, {52, 34}, {82, 35}, {53, 36}, {54, 37}, {55, 38}, {56, 39}, {75, 40},
      {76, 41}, {77, 42},
  };
  // For example, kind 50 becomes variant 32, "side", because kinds 78 to 81 take variants 28 to 31
  // ahead of it.
  for (auto [kind, variant] : kMoved) v[kind] = variant;
  // The offset follows from the first pair: kind 57 minus 14 is 43, "serie", and kind 64 lands on
  // 50, "dictionary".
  for (uint8_t k = 57; k <= 64; ++k) v[k] = static_cast<uint8_t>(k - 14);  // serie … dictionary
  for (uint8_t k = 65; k <= 69; ++k) v[k] = static_cast<uint8_t>(k - 14);  // decimals, map
  // Sorted maps share the variant of plain maps and differ by the keys_sorted flag. As this kind
  // takes no number of its own, the offset grows from 14 to 15 for the kinds after it: 71 becomes
  // 56.
  v[70] = 55;                                                              // sorted_map
  for (uint8_t k = 71; k <= 74; ++k) v[k] = static_cast<uint8_t>(k - 15);  // run_end … geography
  return v;
}();

void member_key(std::string& out, std::string_view name) {
  json::write_json_string(out, name);
  out += ':';
}

void text_member(std::string& out, std::string_view name, std::string_view value) {
  member_key(out, name);
  json::write_json_string(out, value);
}

template <class N>
void number_member(std::string& out, std::string_view name, N value) {
  member_key(out, name);
  fmt::format_to(std::back_inserter(out), "{}", value);
}

// A data type met inside a document passes its own check before it is written.
Status checked(const DataType& dtype) {
  // The validator's message is carried over into a JSON error, so callers of the writers see one
  // kind of failure.
  auto s = datatype::validate_datatype(dtype);
  if (!s) return json::json_error(s.error().message());
  return ok();
}

// Writes its own leading comma, unlike the other member writers here, so a caller must not add one
// and must already have written a member before it.
Status write_field(std::string& out, std::string_view name, const Field& f) {
  out += ',';
  member_key(out, name);
  return write_field_document(out, f);
}

}  // namespace

// A number of 60 or more gives an empty name, not an error.
std::string_view wire_variant_name(uint8_t variant) noexcept {
  return variant < kVariantNames.size() ? kVariantNames[variant] : std::string_view();
}

// Copies out the parameters without validating the type. Members that do not apply to the kind
// keep their defaults, and the writer relies on the variant number to know which ones are set.
DataTypeWire datatype_wire_of(const DataType& t) noexcept {
  DataTypeWire w;
  const Tag tag = t.tag();
  const auto ordinal = static_cast<uint8_t>(tag);
  w.variant = kVariantOfKind[ordinal];
  switch (tag) {
    case Tag::DateTime64:
      w.unit = t.unit();
      // A naive type leaves the zone unset, which makes the writer omit the timezone member
      // altogether.
      if (t.timezone() != datatype::kNaiveZoneId) w.timezone = datatype::timezone_id_name(t.timezone());
      break;
    case Tag::Time32:
    case Tag::Time64:
    case Tag::Duration32:
    case Tag::Duration64:
    case Tag::Interval:
      w.unit = t.unit();
      break;
    case Tag::Serie:
    case Tag::SerieView:
    case Tag::LargeSerie:
    case Tag::LargeSerieView:
      w.field = t.item_field();
      break;
    case Tag::FixedSizeSerie:
      w.field = t.item_field();
      // For this kind the width word holds the number of items, not a byte width.
      w.length = static_cast<int32_t>(t.width_word());
      break;
    case Tag::Struct:
      w.fields = t.struct_fields();
      break;
    case Tag::Union:
      w.members = t.union_members();
      w.mode = t.union_mode();
      break;
    case Tag::Dictionary:
      w.key = &t.dictionary_type()->key;
      w.value = &t.dictionary_type()->value;
      break;
    case Tag::Decimal32:
    case Tag::Decimal64:
    case Tag::Decimal128:
    case Tag::Decimal256:
      w.precision = t.precision();
      w.scale = t.scale();
      break;
    case Tag::Map:
    case Tag::SortedMap:
      w.field = &t.map_type()->entries;
      w.keys_sorted = tag == Tag::SortedMap;
      break;
    case Tag::RunEndEncoded:
      w.run_ends = &t.run_end_type()->run_ends;
      w.values = &t.run_end_type()->values;
      break;
    case Tag::Geometry:
      w.crs = t.geospatial()->crs.view();
      break;
    case Tag::Geography:
      w.crs = t.geospatial()->crs.view();
      // An algorithm the type leaves open is resolved to Spherical here, so a geography document
      // states one in every case.
      w.algorithm = static_cast<uint8_t>(t.geospatial()->algorithm.value_or(datatype::EdgeAlgorithm::Spherical));
      break;
    default:
      if (w.variant == 21 || w.variant == 22) {
        // The plain layouts (binary, utf8) are the absence of a layout.
        if (tag != Tag::Binary && tag != Tag::Utf8String) w.layout = tag;
        // The shape decides what the width word means: a Width kind with 16 gives "fixed":16, a
        // Bound kind gives "max":16. At most one of the two is set.
        const datatype::ParamShape shape = datatype::kind_shape(tag);
        if (shape == datatype::ParamShape::Width) w.fixed = t.width_word();
        if (shape == datatype::ParamShape::Bound) w.max = t.width_word();
      }
      break;
  }
  return w;
}

// ---- Member writers ---------------------------------------------------------------------

void write_type_tag(std::string& out, std::string_view name) { text_member(out, "type", name); }

// Takes the layout as an offset from kind 21; the remainder keeps the result within the binary
// kinds, 21 to 26.
void write_binary_layout(std::string& out, uint8_t layout) {
  text_member(out, "layout", datatype::kind_name(static_cast<Tag>(21 + layout % 6)));
}

// Same scheme for the string kinds, 27 to 44: offset 2 names kind 29, and offset 20 wraps to the
// same one.
void write_string_layout(std::string& out, uint8_t layout) {
  text_member(out, "layout", datatype::kind_name(static_cast<Tag>(27 + layout % 18)));
}

void write_timezone_member(std::string& out, std::string_view zone) { text_member(out, "timezone", zone); }

// Only mode 1 is dense; any other number is written as sparse.
void write_union_mode(std::string& out, uint8_t mode) { text_member(out, "mode", mode == 1 ? "dense" : "sparse"); }

void write_edge_algorithm(std::string& out, uint8_t algorithm) {
  text_member(out, "algorithm", datatype::edge_algorithm_name(static_cast<datatype::EdgeAlgorithm>(algorithm % 5)));
}

void write_time_unit(std::string& out, uint8_t code) {
  json::write_json_string(out, datatype::time_unit_name(static_cast<datatype::TimeUnit>(code % 8)));
}

void write_unit_member(std::string& out, uint8_t code) {
  member_key(out, "unit");
  write_time_unit(out, code);
}

// The id is quoted so that it stays exact for JSON readers that hold numbers as doubles, which are
// exact only up to 2^53.
void write_dictionary_id(std::string& out, int64_t id) {
  member_key(out, "dictionary_id");
  fmt::format_to(std::back_inserter(out), "\"{}\"", id);
}

// Each member is an object with its type id and field. The id must come first, since write_field
// starts with a comma.
Status write_union_fields(std::string& out, std::span<const datatype::UnionMember> members) {
  member_key(out, "fields");
  out += '[';
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ',';
    out += '{';
    number_member(out, "type_id", static_cast<int>(members[i].type_id));
    KS_TRY(write_field(out, "field", members[i].field));
    out += '}';
  }
  out += ']';
  return ok();
}

// Field documents sit directly in the array, without the wrapper object that union members get. A
// struct with no fields gives "fields":[].
Status write_struct_fields(std::string& out, std::span<const field::Field> fields) {
  member_key(out, "fields");
  out += '[';
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    KS_TRY(write_field_document(out, fields[i]));
  }
  out += ']';
  return ok();
}

// ---- The data type document ----------------------------------------------------------------

Status write_datatype_wire(std::string& out, const DataTypeWire& w) {
  out += '{';
  write_type_tag(out, wire_variant_name(w.variant));
  switch (w.variant) {
    case 13:
      // The unit is dereferenced unchecked here and in the next case, so a view with variant 13 or
      // 16 to 20 must have it set, as datatype_wire_of does.
      out += ',';
      write_unit_member(out, static_cast<uint8_t>(*w.unit));
      if (w.timezone) {
        out += ',';
        write_timezone_member(out, *w.timezone);
      }
      break;
    case 16: case 17: case 18: case 19: case 20:
      out += ',';
      write_unit_member(out, static_cast<uint8_t>(*w.unit));
      break;
    case 21:
    case 22:
      if (w.layout) {
        out += ',';
        // The layout is a kind ordinal, but the layout writers take an offset and add the base
        // back: ordinal 24 is passed as 3 and named as kind 24 again.
        const auto ordinal = static_cast<uint8_t>(*w.layout);
        if (w.variant == 21) write_binary_layout(out, static_cast<uint8_t>(ordinal - 21));
        else write_string_layout(out, static_cast<uint8_t>(ordinal - 27));
      }
      if (w.max) {
        out += ',';
        number_member(out, "max", *w.max);
      }
      if (w.fixed) {
        out += ',';
        number_member(out, "fixed", *w.fixed);
      }
      break;
    case 43: case 44: case 46: case 47:
      KS_TRY(write_field(out, "field", *w.field));
      break;
    case 45:
      KS_TRY(write_field(out, "field", *w.field));
      out += ',';
      number_member(out, "length", w.length);
      break;
    case 48:
      out += ',';
      KS_TRY(write_struct_fields(out, w.fields));
      break;
    case 49:
      out += ',';
      write_union_mode(out, static_cast<uint8_t>(w.mode));
      out += ',';
      KS_TRY(write_union_fields(out, w.members));
      break;
    case 50:
      out += ',';
      member_key(out, "key");
      // Dictionary parts are bare types, not fields, so each is checked just before its own
      // document is written by recursion.
      KS_TRY(checked(*w.key));
      KS_TRY(write_datatype_wire(out, datatype_wire_of(*w.key)));
      out += ',';
      member_key(out, "value");
      KS_TRY(checked(*w.value));
      KS_TRY(write_datatype_wire(out, datatype_wire_of(*w.value)));
      break;
    case 51: case 52: case 53: case 54:
      out += ',';
      number_member(out, "precision", static_cast<unsigned>(w.precision));
      out += ',';
      number_member(out, "scale", static_cast<int>(w.scale));
      break;
    case 55:
      // Both map kinds arrive here, and the flag is written even when false.
      KS_TRY(write_field(out, "entries", *w.field));
      out += ",\"keys_sorted\":";
      out += w.keys_sorted ? "true" : "false";
      break;
    case 56:
      KS_TRY(write_field(out, "run_ends", *w.run_ends));
      KS_TRY(write_field(out, "values", *w.values));
      break;
    case 58:
      out += ',';
      text_member(out, "crs", w.crs);
      break;
    case 59:
      out += ',';
      text_member(out, "crs", w.crs);
      out += ',';
      write_edge_algorithm(out, w.algorithm);
      break;
    // The remaining variants have no parameters, so their document is the type tag alone, as in
    // {"type":"int8"}.
    default:
      break;
  }
  // Reached only when every nested write succeeded; an early return leaves this brace out.
  out += '}';
  return ok();
}

}  // namespace kestrum::wire
