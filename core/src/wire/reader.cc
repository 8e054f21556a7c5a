/*
 * Turns JSON text into data types and fields through two mutually recursive readers that also
 * serve nested documents. A data type document first collects its keys or elements as raw text,
 * because their meaning depends on the type name. That name picks a row of a constant table, the
 * row says which keys are legal, nested readers parse the values into a set of optionals, and a
 * last step builds the type from them. A field document has a fixed key set, so its values are
 * read straight from the current reader. The text entry points finish the reader before they check
 * how deep the type nests.
 */
#include <array>
#include <bitset>
#include <charconv>
#include <vector>

#include "kestrum/datatype/children.h"
#include "kestrum/datatype/params.h"
#include "kestrum/datatype/timezone_id.h"
#include "kestrum/error/quoted.h"
#include "kestrum/error/rep.h"
#include "kestrum/error/try.h"
#include "kestrum/json/writer.h"
#include "kestrum/string/fold.h"
#include "kestrum/wire/documents.h"
#include "kestrum/wire/keywords.h"

namespace kestrum::wire {

using datatype::EdgeAlgorithm;
using datatype::TimeUnit;
using datatype::UnionMember;
using datatype::UnionMode;
using json::WireKind;
using metadata::Metadata;
using json::WireReader;
using Tag = datatype::DataTypeKindTag;

namespace {

// ---- Keys and variants ------------------------------------------------------------

enum class Key : uint8_t {
  // A key's number indexes both kKeyNames and the seen bits, so the lists keep one order and
  // kKeyCount their length. Fields and Members are separate keys because their values have
  // different shapes, although both are spelled "fields".
  Unit, Timezone, Layout, Charset, Max, Fixed, Field, Length, Fields, Mode, Members,
  KeyType, ValueType, Precision, Scale, Entries, KeysSorted, RunEnds, Values, Crs, Algorithm,
};
constexpr int kKeyCount = 21;

// A name is looked up only among the keys of one variant, and no variant lists both Fields and
// Members, so the repeated "fields" stays unambiguous: a Struct resolves it to a list of fields, a
// Union to a list of members.
constexpr std::array<std::string_view, kKeyCount> kKeyNames = {
    "unit", "timezone", "layout", "charset", "max", "fixed", "field", "length", "fields", "mode", "fields",
    "key", "value", "precision", "scale", "entries", "keys_sorted", "run_ends", "values", "crs", "algorithm",
};

// A new key is mandatory unless it gets a case here. Crs is required even though it is stored as
// an optional: a Geometry document without "crs" is refused.
constexpr bool key_required(Key k) noexcept {
  switch (k) {
    case Key::Timezone:
    case Key::Layout:
    case Key::Charset:
    case Key::Max:
    case Key::Fixed:
    case Key::Algorithm:
      return false;
    default:
      return true;
  }
}

// One row of the variant table. The order of keys is also the order of elements in the positional
// form. Slots past key_count are zero, which equals Key::Unit, so loops must stop at key_count and
// not at the array's size.
struct Variant {
  std::string_view ident;
  Tag tag;  // for "binary", "string" and "map" the plain member of the group
  std::array<Key, 4> keys;
  uint8_t key_count;
};

using K = Key;
// Each macro sets key_count beside a key list of that length, so a row cannot state a wrong count.
#define V0(ident, tag) Variant{ident, Tag::tag, {}, 0}
#define V1(ident, tag, a) Variant{ident, Tag::tag, {K::a}, 1}
#define V2(ident, tag, a, b) Variant{ident, Tag::tag, {K::a, K::b}, 2}
#define V3(ident, tag, a, b, c) Variant{ident, Tag::tag, {K::a, K::b, K::c}, 3}
#define V4(ident, tag, a, b, c, d) Variant{ident, Tag::tag, {K::a, K::b, K::c, K::d}, 4}

// The row index is the number read_datatype_tag answers, so the rows must keep the order of the
// names behind it: 13 is DateTime64, 22 is String. A row moved alone would make one name build
// another type. The tag decides what is built, while ident appears only in messages.
constexpr std::array<Variant, 60> kVariants = {{
    V0("Null", Null), V0("Boolean", Boolean), V0("Int8", Int8), V0("Int16", Int16), V0("Int32", Int32),
    V0("Int64", Int64), V0("UInt8", UInt8), V0("UInt16", UInt16), V0("UInt32", UInt32), V0("UInt64", UInt64),
    V0("Float16", Float16), V0("Float32", Float32), V0("Float64", Float64),
    V2("DateTime64", DateTime64, Unit, Timezone), V0("Date32", Date32), V0("Date64", Date64),
    V1("Time32", Time32, Unit), V1("Time64", Time64, Unit), V1("Duration32", Duration32, Unit),
    V1("Duration64", Duration64, Unit), V1("Interval", Interval, Unit),
    V3("Binary", Binary, Layout, Max, Fixed), V4("String", Utf8String, Layout, Charset, Max, Fixed),
    V0("Country", Country), V0("Ccy", Ccy), V0("MicCode", MicCode), V0("CfiCode", CfiCode),
    V0("IsinCode", IsinCode), V0("CusipCode", CusipCode), V0("SedolCode", SedolCode),
    V0("BloombergCode", BloombergCode), V0("FIGICode", FIGICode), V0("Side", Side), V0("State", State),
    V0("TimeInForce", TimeInForce), V0("Unit", Unit), V0("Uuid", Uuid), V0("Version", Version), V0("Url", Url),
    V0("Urn", Urn), V0("Timezone", Timezone), V0("MimeType", MimeType), V0("MediaType", MediaType),
    V1("Serie", Serie, Field), V1("SerieView", SerieView, Field), V2("FixedSizeSerie", FixedSizeSerie, Field, Length),
    V1("LargeSerie", LargeSerie, Field), V1("LargeSerieView", LargeSerieView, Field), V1("Struct", Struct, Fields),
    V2("Union", Union, Mode, Members), V2("Dictionary", Dictionary, KeyType, ValueType),
    V2("Decimal32", Decimal32, Precision, Scale), V2("Decimal64", Decimal64, Precision, Scale),
    V2("Decimal128", Decimal128, Precision, Scale), V2("Decimal256", Decimal256, Precision, Scale),
    V2("Map", Map, Entries, KeysSorted), V2("RunEndEncoded", RunEndEncoded, RunEnds, Values),
    V0("Variant", Variant), V1("Geometry", Geometry, Crs), V2("Geography", Geography, Crs, Algorithm),
}};

#undef V0
#undef V1
#undef V2
#undef V3
#undef V4

// Gives the names in row order for the unknown-key message; a DateTime64 row yields "unit" and
// "timezone".
std::vector<std::string_view> key_names_of(const Variant& v) {
  std::vector<std::string_view> names;
  for (int i = 0; i < v.key_count; ++i) names.push_back(kKeyNames[static_cast<int>(v.keys[i])]);
  return names;
}

// ---- Errors ---------------------------------------------------------------------------

const JsonError* json_part(const Error& e) {
  // Null tells the caller that the error is not a JSON one and has no line to look at.
  const auto* j = error_as<errors::Json>(e);
  return j ? &j->error : nullptr;
}

// A system error becomes the reader's error with its rendered text as the
// whole message; a reader's error stays as it is.
Error as_json(Error e) { return as_reading_error(std::move(e)); }

// Lets a builder's whole result be wrapped in one expression: a value passes through and only a
// failure is converted.
template <class T>
Result<T> as_json(Result<T> r) {
  if (r) return r;
  return as_json(std::move(r).error());
}

// An error raised inside a value of an object being read from text takes the
// place where the object's reader stopped, unless it has a place already.
Error placed(const WireReader& r, Error e) {
  const JsonError* j = json_part(e);
  if (j == nullptr) return r.error(e.message());
  if (j->line != 0) return e;
  return r.error(j->description.to_string());
}

// Documents may nest as deep as the data types they describe. A union level
// costs four JSON levels (the type object, "fields", the member object, its
// field object), the most any kind costs, so every type within the data type
// limit, and one level past it, fits; the limit itself is checked on the type
// read, so a type one level too deep is refused in its own words.
constexpr std::size_t kDocumentNestingLimit = 4 * (datatype::kDatatypeNestingLimit + 1);

Status check_document_nesting(const DataType& t) {
  if (!datatype::exceeds_nesting_limit(t)) return ok();
  // Line and column 0 leave the error without a place, because the check runs on the finished type
  // and no longer on a position in the text.
  return Error::json(JsonError{Text::from_static_unchecked(datatype::nesting_limit_message()), 0, 0});
}

// ---- Value readers ---------------------------------------------------------------------

// Reads null as nothing, or the value through `read`.
template <class T, class F>
Result<std::optional<T>> nullable_value(WireReader& r, F&& read) {
  // The null test comes first, so `read` runs only when there is a value to read.
  KS_ASSIGN_OR_RETURN(bool is_null, r.read_null());
  if (is_null) return std::optional<T>();
  KS_ASSIGN_OR_RETURN(T value, read());
  return std::optional<T>(std::move(value));
}

// The values of a data type document's keys, as read.
struct Values {
  // Records the keys that were given, apart from the optionals, because a null "max" leaves its
  // optional empty. Without these bits, "max": null followed by "max": 5 would pass the duplicate
  // test.
  std::bitset<kKeyCount> seen;
  std::optional<TimeUnit> unit;
  std::optional<uint32_t> timezone;
  std::optional<Text> layout;
  std::optional<charset::Charset> charset;
  std::optional<uint32_t> max;
  std::optional<uint32_t> fixed;
  std::optional<Field> field;
  std::optional<int32_t> length;
  std::optional<std::vector<Field>> fields;
  std::optional<UnionMode> mode;
  std::optional<std::vector<UnionMember>> members;
  std::optional<DataType> key;
  std::optional<DataType> value;
  std::optional<uint8_t> precision;
  std::optional<int8_t> scale;
  std::optional<Field> entries;
  std::optional<bool> keys_sorted;
  std::optional<Field> run_ends;
  std::optional<Field> values;
  std::optional<Text> crs;
  std::optional<EdgeAlgorithm> algorithm;
};

// Elements may be objects or positional arrays in any mixture, since each goes through
// read_field_document. An empty array gives an empty list.
Result<std::vector<Field>> read_field_list(WireReader& r) {
  KS_ASSIGN_OR_RETURN(WireKind kind, r.peek_kind());
  if (kind != WireKind::Array) return r.invalid_type("a sequence");
  KS_TRY(r.begin_array("a sequence"));
  std::vector<Field> fields;
  while (true) {
    KS_ASSIGN_OR_RETURN(bool more, r.next_element());
    if (!more) break;
    KS_ASSIGN_OR_RETURN(Field f, read_field_document(r, true));
    fields.push_back(std::move(f));
  }
  KS_TRY(r.end_array());
  return fields;
}

// Accepts [type_id, field] or an object with the two keys in either order. The id must fit a
// signed byte, -128 to 127, and ids are not compared between members here.
Result<UnionMember> read_union_member(WireReader& r) {
  constexpr std::string_view kExpected = "struct UnionMemberValue with 2 elements";
  KS_ASSIGN_OR_RETURN(WireKind kind, r.peek_kind());
  std::optional<int8_t> type_id;
  std::optional<Field> field;
  if (kind == WireKind::Array) {
    KS_TRY(r.begin_array("struct UnionMemberValue"));
    KS_ASSIGN_OR_RETURN(bool has_id, r.next_element());
    if (!has_id) return r.error(json::invalid_length_message(0, kExpected));
    KS_ASSIGN_OR_RETURN(type_id, r.read_i8());
    KS_ASSIGN_OR_RETURN(bool has_field, r.next_element());
    if (!has_field) return r.error(json::invalid_length_message(1, kExpected));
    KS_ASSIGN_OR_RETURN(field, read_field_document(r, true));
    // Surplus elements are skipped to the end rather than refused at once, so the message can give
    // the real length: four elements leave extra at 2 and report 4.
    uint64_t extra = 0;
    while (true) {
      KS_ASSIGN_OR_RETURN(bool more, r.next_element());
      if (!more) break;
      KS_TRY(r.skip_value());
      ++extra;
    }
    if (extra > 0) return r.error(json::invalid_length_message(2 + extra, "2 elements in sequence"));
    KS_TRY(r.end_array());
    return UnionMember{*type_id, std::move(*field)};
  }
  if (kind != WireKind::Object) return r.invalid_type("struct UnionMemberValue");
  KS_TRY(r.begin_object("struct UnionMemberValue"));
  while (true) {
    KS_ASSIGN_OR_RETURN(std::optional<Text> name, r.next_key());
    if (!name) break;
    const KeyMatch match = union_member_key(name->view());
    if (match.kind != KeyMatch::Kind::Position) {
      return r.error(json::unknown_field_message(name->view(), union_member_keys()));
    }
    if (match.position == 0) {
      // The optionals double as seen flags, which works because a successful read of either key
      // stores a value.
      if (type_id) return r.error(json::duplicate_field_message("type_id"));
      KS_ASSIGN_OR_RETURN(type_id, r.read_i8());
    } else {
      if (field) return r.error(json::duplicate_field_message("field"));
      KS_ASSIGN_OR_RETURN(field, read_field_document(r, true));
    }
  }
  KS_TRY(r.end_object());
  // Key order is free, so a missing key shows only once the object has ended. When both are
  // missing, type_id is the one named.
  if (!type_id) return r.error(json::missing_field_message("type_id"));
  if (!field) return r.error(json::missing_field_message("field"));
  return UnionMember{*type_id, std::move(*field)};
}

Result<std::vector<UnionMember>> read_union_members(WireReader& r) {
  KS_ASSIGN_OR_RETURN(WireKind kind, r.peek_kind());
  if (kind != WireKind::Array) return r.invalid_type("a sequence");
  KS_TRY(r.begin_array("a sequence"));
  std::vector<UnionMember> members;
  while (true) {
    KS_ASSIGN_OR_RETURN(bool more, r.next_element());
    if (!more) break;
    KS_ASSIGN_OR_RETURN(UnionMember m, read_union_member(r));
    members.push_back(std::move(m));
  }
  KS_TRY(r.end_array());
  return members;
}

// Reads the value of one key (from its text, captured by `outer`) into `v`.
Status read_key_value(const WireReader& outer, Key key, std::string_view text, Values& v) {
  // The value is read by its own reader over the captured text, which is why the fields and types
  // below are read with `buffered` set to true.
  WireReader r = outer.nested(text);
  switch (key) {
    case Key::Unit: {
      KS_ASSIGN_OR_RETURN(v.unit, read_time_unit_member(r));
      return ok();
    }
    case Key::Timezone: {
      KS_ASSIGN_OR_RETURN(Text name, r.read_string());
      // The zone name becomes an id here, so a bad name fails at this key, before later keys are
      // read or missing ones are looked for.
      KS_ASSIGN_OR_RETURN(v.timezone, as_json(datatype::parse_timezone_id(name.view())));
      return ok();
    }
    case Key::Layout: {
      KS_ASSIGN_OR_RETURN(v.layout, r.read_string());
      return ok();
    }
    case Key::Crs: {
      KS_ASSIGN_OR_RETURN(v.crs, r.read_string());
      return ok();
    }
    case Key::Charset: {
      KS_ASSIGN_OR_RETURN(v.charset, read_optional_charset(r));
      return ok();
    }
    case Key::Algorithm: {
      KS_ASSIGN_OR_RETURN(v.algorithm, read_optional_edge_algorithm(r));
      return ok();
    }
    case Key::Max: {
      KS_ASSIGN_OR_RETURN(v.max, nullable_value<uint32_t>(r, [&] { return r.read_u32(); }));
      return ok();
    }
    case Key::Fixed: {
      KS_ASSIGN_OR_RETURN(v.fixed, nullable_value<uint32_t>(r, [&] { return r.read_u32(); }));
      return ok();
    }
    case Key::Field: {
      KS_ASSIGN_OR_RETURN(v.field, read_field_document(r, true));
      return ok();
    }
    case Key::Entries: {
      KS_ASSIGN_OR_RETURN(v.entries, read_field_document(r, true));
      return ok();
    }
    case Key::RunEnds: {
      KS_ASSIGN_OR_RETURN(v.run_ends, read_field_document(r, true));
      return ok();
    }
    case Key::Values: {
      KS_ASSIGN_OR_RETURN(v.values, read_field_document(r, true));
      return ok();
    }
    case Key::Length: {
      KS_ASSIGN_OR_RETURN(v.length, r.read_i32());
      return ok();
    }
    case Key::Fields: {
      KS_ASSIGN_OR_RETURN(v.fields, read_field_list(r));
      return ok();
    }
    case Key::Mode: {
      KS_ASSIGN_OR_RETURN(v.mode, read_union_mode(r));
      return ok();
    }
    case Key::Members: {
      KS_ASSIGN_OR_RETURN(v.members, read_union_members(r));
      return ok();
    }
    case Key::KeyType: {
      KS_ASSIGN_OR_RETURN(v.key, read_datatype_document(r, true));
      return ok();
    }
    case Key::ValueType: {
      KS_ASSIGN_OR_RETURN(v.value, read_datatype_document(r, true));
      return ok();
    }
    case Key::Precision: {
      KS_ASSIGN_OR_RETURN(v.precision, r.read_u8());
      return ok();
    }
    case Key::Scale: {
      KS_ASSIGN_OR_RETURN(v.scale, r.read_i8());
      return ok();
    }
    case Key::KeysSorted: {
      KS_ASSIGN_OR_RETURN(v.keys_sorted, r.read_bool("a boolean"));
      return ok();
    }
  }
  // Each Key has a case that returns. A new key without one would count as seen but store nothing,
  // and convert would then dereference an empty optional.
  return ok();
}

// ---- Conversion ----------------------------------------------------------------------------

Result<DataType> convert(const Variant& variant, Values& v) {
  switch (variant.tag) {
    case Tag::DateTime64:
      // An absent timezone means the naive zone, so the unit alone is enough for a DateTime64.
      return datatype::datetime64_datatype(*v.unit, v.timezone.value_or(datatype::kNaiveZoneId));
    case Tag::Duration32: return datatype::duration32_datatype(*v.unit);
    case Tag::Duration64: return datatype::duration64_datatype(*v.unit);
    case Tag::Interval: return datatype::interval_datatype(*v.unit);
    case Tag::Time32: return datatype::time32_datatype(*v.unit);
    case Tag::Time64: return datatype::time64_datatype(*v.unit);
    case Tag::Binary: {
      // Without a layout key the plain layout stands. Only the layout is kept from the parsed
      // parameters; the width is settled from max and fixed.
      bytes::BytesLayout layout = bytes::BytesLayout::Binary;
      if (v.layout) {
        KS_ASSIGN_OR_RETURN(bytes::BytesParameters p, bytes::bytes_layout_datatype(v.layout->view()));
        layout = p.layout;
      }
      return resolve_byte_width(layout, v.max, v.fixed);
    }
    case Tag::Utf8String: {
      string::StringLayout layout = string::StringLayout::Utf8String;
      if (v.layout) {
        KS_ASSIGN_OR_RETURN(string::StringParameters p, string::string_layout_datatype(v.layout->view()));
        layout = p.layout;
      }
      return resolve_string_width(layout, v.charset, v.max, v.fixed);
    }
    case Tag::Serie:
    case Tag::SerieView:
    case Tag::LargeSerie:
    case Tag::LargeSerieView:
      return datatype::serie_datatype(variant.tag, std::move(*v.field));
    case Tag::FixedSizeSerie:
      return datatype::fixed_size_serie_datatype(std::move(*v.field), *v.length);
    case Tag::Struct:
      // The names are checked while the list is intact, because the next line moves it away.
      KS_TRY(datatype::check_unique_child_names(*v.fields, "StructType"));
      return datatype::struct_datatype(std::move(*v.fields));
    case Tag::Union:
      return datatype::union_datatype(std::move(*v.members), *v.mode);
    case Tag::Dictionary:
      return datatype::dictionary_datatype(std::move(*v.key), std::move(*v.value));
    case Tag::Decimal32: return datatype::decimal32_datatype(*v.precision, *v.scale);
    case Tag::Decimal64: return datatype::decimal64_datatype(*v.precision, *v.scale);
    case Tag::Decimal128: return datatype::decimal128_datatype(*v.precision, *v.scale);
    case Tag::Decimal256: return datatype::decimal256_datatype(*v.precision, *v.scale);
    case Tag::Map:
      return datatype::map_datatype(std::move(*v.entries), *v.keys_sorted);
    case Tag::RunEndEncoded:
      return datatype::run_end_datatype(std::move(*v.run_ends), std::move(*v.values));
    case Tag::Geometry:
      return datatype::new_geometry_type(std::move(v.crs));
    case Tag::Geography:
      return datatype::new_geography_type(std::move(v.crs), v.algorithm);
    default:
      // Rows without keys end here, such as Boolean or Uuid. A row given keys but no case above
      // would also land here and lose their values without an error.
      return DataType::of(variant.tag);
  }
}

bool has_value(const Values& v, Key key) { return v.seen.test(static_cast<int>(key)); }

// The first required key of the variant that no value was given for.
std::optional<Key> first_missing(const Variant& variant, const Values& v) {
  // Row order decides which key is named: a Decimal64 document with neither key reports
  // "precision", not "scale".
  for (int i = 0; i < variant.key_count; ++i) {
    Key k = variant.keys[i];
    if (key_required(k) && !has_value(v, k)) return k;
  }
  return std::nullopt;
}

// One key of an object document with the raw text of its value, kept until the type name is known.
// The value is a view, so the text behind it must outlive the read.
struct Buffered {
  Text key;
  std::string_view value;
};

// Reads the buffered keys of an object document into the variant's values.
Result<DataType> read_variant_keys(const WireReader& outer, const Variant& variant,
                                   const std::vector<Buffered>& rest) {
  Values v;
  const auto names = key_names_of(variant);
  // Keys are taken in document order and the first bad one decides the refusal. The key is tested
  // as unknown, then as duplicate, before its value is parsed.
  for (const Buffered& b : rest) {
    std::optional<Key> key;
    for (int i = 0; i < variant.key_count; ++i)
      if (kKeyNames[static_cast<int>(variant.keys[i])] == b.key.view()) key = variant.keys[i];
    // This refusal is built from a message alone, without the reader. When a field document
    // encloses the type, the error passes through placed on its way out.
    if (!key) return json::json_error(json::unknown_field_message(b.key.view(), names));
    if (has_value(v, *key)) return json::json_error(json::duplicate_field_message(b.key.view()));
    v.seen.set(static_cast<int>(*key));
    KS_TRY(read_key_value(outer, *key, b.value, v));
  }
  if (auto missing = first_missing(variant, v))
    return json::json_error(json::missing_field_message(kKeyNames[static_cast<int>(*missing)]));
  return as_json(convert(variant, v));
}

// Reads the buffered elements of a positional document, one per key.
Result<DataType> read_variant_elements(const WireReader& outer, const Variant& variant,
                                       const std::vector<std::string_view>& rest) {
  Values v;
  const std::size_t k = variant.key_count;
  // `rest` leaves out the type name, so its size compares directly with the key count: a Boolean
  // array with one further element reports length 1 against "0 elements in sequence".
  if (rest.size() > k) {
    std::string expected = fmt::format("{} element{} in sequence", k, k == 1 ? "" : "s");
    return json::json_error(json::invalid_length_message(rest.size(), expected));
  }
  for (std::size_t i = 0; i < k; ++i) {
    Key key = variant.keys[i];
    if (i >= rest.size()) {
      // Elements can be dropped only from the end, and the table lists optional keys after
      // required ones. A DateTime64 with just a unit leaves the timezone empty, while a Decimal64
      // with just a precision reports length 1 against "struct variant DataTypeWire::Decimal64
      // with 2 elements".
      if (!key_required(key)) continue;
      std::string expected = fmt::format("struct variant DataTypeWire::{} with {} element{}", variant.ident, k,
                                         k == 1 ? "" : "s");
      return json::json_error(json::invalid_length_message(rest.size(), expected));
    }
    v.seen.set(static_cast<int>(key));
    KS_TRY(read_key_value(outer, key, rest[i], v));
  }
  return as_json(convert(variant, v));
}

// Reads the type name and answers its variant.
Result<const Variant*> read_type_name(WireReader& r) {
  KS_ASSIGN_OR_RETURN(uint8_t variant, read_datatype_tag(r));
  // The table is indexed without a range check, which relies on the tag reader answering 0 to 59
  // only. The rows are constants, so the pointer stays valid.
  return &kVariants[variant];
}

// ---- Field documents -----------------------------------------------------------------

const std::span<const std::string_view> kFieldKeys = field_document_keys();

// Collects a field document until it ends. The first three members must be filled before
// read_field_document dereferences them; the others fall back to id 0, unordered and empty
// metadata.
struct FieldValues {
  std::optional<Text> name;
  std::optional<DataType> dtype;
  std::optional<bool> nullable;
  std::optional<int64_t> dictionary_id;
  bool dictionary_id_seen = false;
  std::optional<bool> ordered;
  std::optional<Metadata> metadata;
};

// Reads the value of field key `index` at the reader's position.
Status read_field_value(WireReader& r, bool buffered, std::size_t index, FieldValues& v) {
  // The case numbers are positions in the table behind field_document_keys. The positional form
  // and field_value_present count the same way, so a change of order must reach all of them.
  switch (index) {
    case 0: { KS_ASSIGN_OR_RETURN(v.name, r.read_string()); return ok(); }
    case 1: { KS_ASSIGN_OR_RETURN(v.dtype, read_datatype_document(r, buffered)); return ok(); }
    case 2: { KS_ASSIGN_OR_RETURN(v.nullable, r.read_bool("a boolean")); return ok(); }
    case 3: {
      // An id is a number or its decimal text; null is no id and is refused.
      KS_ASSIGN_OR_RETURN(v.dictionary_id, dictionary_id_from_wire(r));
      v.dictionary_id_seen = true;
      return ok();
    }
    case 4: { KS_ASSIGN_OR_RETURN(v.ordered, r.read_bool("a boolean")); return ok(); }
    default: { KS_ASSIGN_OR_RETURN(v.metadata, read_metadata_object(r)); return ok(); }
  }
}

bool field_value_present(const FieldValues& v, std::size_t index) {
  switch (index) {
    case 0: return v.name.has_value();
    case 1: return v.dtype.has_value();
    case 2: return v.nullable.has_value();
    case 3: return v.dictionary_id_seen;
    case 4: return v.ordered.has_value();
    default: return v.metadata.has_value();
  }
}

// The keys of a field document (object or positional form), without the
// conversion into a field.
Status read_field_values(WireReader& r, bool buffered, FieldValues& v) {
  KS_ASSIGN_OR_RETURN(WireKind kind, r.peek_kind());
  if (kind == WireKind::Array) {
    constexpr std::string_view kExpected = "struct FieldWire with 6 elements";
    KS_TRY(r.begin_array("struct FieldWire"));
    std::size_t given = 0;
    // Elements fill the keys in table order, so an array can omit keys only from its end: giving
    // the ordered flag, index 4, means giving a dictionary id before it.
    for (std::size_t i = 0; i < kFieldKeys.size(); ++i) {
      KS_ASSIGN_OR_RETURN(bool more, r.next_element());
      if (!more) break;
      auto s = read_field_value(r, buffered, i, v);
      if (!s) return placed(r, std::move(s).error());
      ++given;
    }
    // Name, data type and nullability are mandatory. The array is closed first, so an error at its
    // end is reported ahead of the short length; two elements report length 2.
    if (given < 3) {
      KS_TRY(r.end_array());
      return r.error(json::invalid_length_message(given, kExpected));
    }
    // After six reads the loop above stops without asking for a seventh element, so the surplus is
    // counted here: eight elements leave extra at 2 and report 8. With fewer than six, the loop
    // has already met the end and must not ask again.
    if (buffered && given == kFieldKeys.size()) {
      uint64_t extra = 0;
      while (true) {
        KS_ASSIGN_OR_RETURN(bool more, r.next_element());
        if (!more) break;
        KS_TRY(r.skip_value());
        ++extra;
      }
      if (extra > 0) return r.error(json::invalid_length_message(given + extra, "6 elements in sequence"));
    }
    return r.end_array();
  }
  if (kind != WireKind::Object) return r.invalid_type("struct FieldWire");
  KS_TRY(r.begin_object("struct FieldWire"));
  while (true) {
    KS_ASSIGN_OR_RETURN(std::optional<Text> key, r.next_key());
    if (!key) break;
    const KeyMatch match = field_document_key(key->view());
    if (match.kind != KeyMatch::Kind::Position) return r.error(json::unknown_field_message(key->view(), kFieldKeys));
    const std::size_t index = match.position;
    // Presence serves as the duplicate test, because a successful read fills the slot of its key.
    if (field_value_present(v, index)) return r.error(json::duplicate_field_message(key->view()));
    auto s = read_field_value(r, buffered, index, v);
    if (!s) return placed(r, std::move(s).error());
  }
  KS_TRY(r.end_object());
  // The three mandatory keys are tested in table order after the object has ended, so the first
  // one missing is named wherever the others stood.
  for (std::size_t i = 0; i < 3; ++i)
    if (!field_value_present(v, i)) return r.error(json::missing_field_message(kFieldKeys[i]));
  return ok();
}

// Signed decimal text: an optional sign, then ASCII digits only.
std::optional<int64_t> parse_i64_text(std::string_view text) {
  // `digits` serves only the check, while `text` keeps its sign for the conversion. One sign at
  // most is removed, so "+-5" fails at the minus and a lone "-" leaves nothing.
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // std::from_chars accepts a leading minus but no plus, so only the plus is dropped. Converting
  // with the minus in place lets "-9223372036854775808" through, whose magnitude alone would not
  // fit.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The characters are already checked, so what fails here is a value out of range, such as
  // "9223372036854775808".
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// ---- Entry points ------------------------------------------------------------------------

Result<DataType> read_datatype_document(WireReader& r, bool buffered) {
  KS_ASSIGN_OR_RETURN(WireKind kind, r.peek_kind());
  if (kind == WireKind::Object) {
    KS_TRY(r.begin_object("internally tagged enum DataTypeWire"));
    const Variant* variant = nullptr;
    // Other keys wait here as raw text because "type" may come last. An unknown key or a bad value
    // is therefore refused only after the object has ended and a type name was found.
    std::vector<Buffered> rest;
    while (true) {
      KS_ASSIGN_OR_RETURN(std::optional<Text> key, r.next_key());
      if (!key) break;
      if (key->view() == "type") {
        if (variant != nullptr) return r.error(json::duplicate_field_message("type"));
        KS_ASSIGN_OR_RETURN(variant, read_type_name(r));
      } else {
        KS_ASSIGN_OR_RETURN(std::string_view text, r.capture_value());
        rest.push_back(Buffered{std::move(*key), text});
      }
    }
    KS_TRY(r.end_object());
    if (variant == nullptr) return r.error(json::missing_field_message("type"));
    return read_variant_keys(r, *variant, rest);
  }
  if (kind == WireKind::Array) {
    KS_TRY(r.begin_array("internally tagged enum DataTypeWire"));
    KS_ASSIGN_OR_RETURN(bool has_type, r.next_element());
    // An empty array is refused in the same words as an object without "type".
    if (!has_type) {
      KS_TRY(r.end_array());
      return r.error(json::missing_field_message("type"));
    }
    KS_ASSIGN_OR_RETURN(const Variant* variant, read_type_name(r));
    std::vector<std::string_view> rest;
    while (true) {
      KS_ASSIGN_OR_RETURN(bool more, r.next_element());
      if (!more) break;
      KS_ASSIGN_OR_RETURN(std::string_view text, r.capture_value());
      rest.push_back(text);
    }
    KS_TRY(r.end_array());
    return read_variant_elements(r, *variant, rest);
  }
  return r.invalid_type("internally tagged enum DataTypeWire");
}

Result<Field> read_field_document(WireReader& r, bool buffered) {
  FieldValues v;
  KS_TRY(read_field_values(r, buffered, v));
  Field f = field::new_field_with_metadata(std::move(*v.name), std::move(*v.dtype), *v.nullable,
                                           v.metadata ? std::move(*v.metadata) : Metadata());
  const int64_t id = v.dictionary_id.value_or(0);
  const bool ordered = v.ordered.value_or(false);
  // An explicit id of 0 and an ordered flag of false read like absent keys: set_dictionary_options
  // is called only when one of them differs.
  if (id != 0 || ordered) KS_TRY(as_json(field::set_dictionary_options(f, id, ordered)));
  // Runs after the dictionary options are set, so the check sees the finished field.
  KS_TRY(as_json(field::check_field_parameters(f)));
  return f;
}

Result<int64_t> dictionary_id_from_wire(WireReader& r) {
  constexpr std::string_view kExpected = "a signed 64-bit integer or its decimal string";
  KS_ASSIGN_OR_RETURN(WireKind kind, r.peek_kind());
  if (kind == WireKind::String) {
    KS_ASSIGN_OR_RETURN(Text text, r.read_string());
    auto id = parse_i64_text(text.view());
    if (!id) return r.error("invalid signed 64-bit dictionary id");
    return *id;
  }
  if (kind != WireKind::Number) return r.invalid_type(kExpected);
  KS_ASSIGN_OR_RETURN(std::string_view number, r.capture_value());
  // A point or an exponent rules a number out even when its value is whole: 1.0 and 1e3 are both
  // refused as floating point.
  const bool integral = number.find_first_of(".eE") == std::string_view::npos;
  if (integral) {
    if (number[0] == '-') {
      // A number below the signed range, such as -9223372036854775809, fails this conversion and
      // falls through to the floating-point refusal.
      int64_t value = 0;
      auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
      if (ec == std::errc() && end == number.data() + number.size()) return value;
    } else {
      // Reading unsigned first gives values just past the signed range their own message:
      // 9223372036854775808 exceeds INT64_MAX, while 18446744073709551616 overflows this type too
      // and falls through to the floating-point refusal.
      uint64_t value = 0;
      auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
      if (ec == std::errc() && end == number.data() + number.size()) {
        if (value > static_cast<uint64_t>(INT64_MAX)) return r.error("dictionary id exceeds i64::MAX");
        return static_cast<int64_t>(value);
      }
    }
  }
  // Anything else reads as a floating-point number.
  double value = 0;
  std::from_chars(number.data(), number.data() + number.size(), value);
  std::string found = "floating point `";
  json::write_plain_f64(found, value);
  found += '`';
  return r.error(json::invalid_type_message(found, kExpected));
}

Result<DataType> datatype_from_json(std::string_view text) {
  WireReader r(text, json::WirePositions::On, kDocumentNestingLimit);
  KS_ASSIGN_OR_RETURN(DataType t, read_datatype_document(r, false));
  // The reader is finished before the depth check, so an error it raises is reported ahead of a
  // type that nests too deep.
  KS_TRY(r.finish());
  KS_TRY(check_document_nesting(t));
  return t;
}

Result<Field> field_from_json(std::string_view text) {
  WireReader r(text, json::WirePositions::On, kDocumentNestingLimit);
  KS_ASSIGN_OR_RETURN(Field f, read_field_document(r, false));
  KS_TRY(r.finish());
  // The limit counts data type levels, so the field's type is what gets measured.
  KS_TRY(check_document_nesting(f.dtype()));
  return f;
}

}  // namespace kestrum::wire
