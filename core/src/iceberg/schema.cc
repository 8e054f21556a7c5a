/*
 * Translates Iceberg schema JSON to Field trees and back, and offers lookups and a promotion test
 * on the results. In each direction a type function and a fields function call each other, so
 * nested structs, lists and maps are handled by recursion. Field ids travel as Parquet field ids
 * on the fields, while docs, defaults, the schema id and the identifier ids are stored as text
 * properties under the Iceberg scheme. Writing needs an id on every struct member, so ids must be
 * assigned before schema_into_json is called.
 */
#include "kestrum/iceberg/schema.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kestrum/datatype/builders.h"
#include "kestrum/datatype/children.h"
#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"
#include "kestrum/field/accessors.h"
#include "kestrum/field/field.h"
#include "kestrum/iceberg/errors.h"
#include "kestrum/iceberg/types.h"
#include "kestrum/json/writer.h"
#include "kestrum/string/trim.h"

namespace kestrum::iceberg {
namespace {

using datatype::DataTypeKindTag;
using json::NodeKind;
using Object = DocumentNode::Object;

// Built once on first use and then shared. Property reads and writes both go through it, which
// keeps them under the same scheme.
const uri::UriScheme& iceberg_scheme() {
  static const uri::UriScheme scheme(uri::KnownScheme::Iceberg);
  return scheme;
}

std::optional<Text> iceberg_property(const Field& field, std::string_view name) {
  return field::get_protocol_key(field::protocol_view(field, iceberg_scheme()), name);
}

Status set_iceberg_property(Field& field, std::string_view name, std::string_view value) {
  KS_TRY(field::set_protocol_property(field, iceberg_scheme(), name, value));
  return ok();
}

// Must hold before a 64-bit id is cast to int32_t; the cast would otherwise wrap and could turn
// one id into another.
bool fits_i32(int64_t v) {
  return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

// A boolean member, or nothing when absent or not a boolean.
std::optional<bool> member_bool(const DocumentNode& object, std::string_view key) {
  const DocumentNode* node = object.find(key);
  if (node == nullptr || node->kind() != NodeKind::Bool) return std::nullopt;
  return node->as_bool();
}

// Reverses the JSON text that read_iceberg_fields stores for a default value.
Result<DocumentNode> parse_default(std::string_view text) {
  return json::parse_json_document(text, json::DocumentLimits{});
}

// Takes the id in 64 bits so the message can show the value as the document gave it.
Status check_field_id(std::string_view name, int64_t id) {
  if (fits_i32(id)) return ok();
  return iceberg_codec_error(
      fmt::format("expected a field identifier that fits 32 bits on {}, got {}", quoted(name), id));
}

// Sets an optional member id ("element-id", "key-id", "value-id") on a child;
// a member that is not an integer is ignored. The check names the list or
// map field that holds the child.
Status set_member_id(Field& child, const DocumentNode& object, std::string_view key,
                     std::string_view owner) {
  const DocumentNode* node = object.find(key);
  if (node == nullptr) return ok();
  std::optional<int64_t> id = document_i64(*node);
  // The child is then left without an id, and write_iceberg_type leaves the member out in turn.
  if (!id) return ok();
  KS_TRY(check_field_id(owner, *id));
  return field::set_field_parquet_field_id(child, static_cast<int32_t>(*id));
}

DocumentNode text_node(std::string_view text) { return DocumentNode::string(Text::copy_unchecked(text)); }

DocumentNode integer_node(int64_t value) {
  // The node kind follows the sign: 5 becomes a U64 node and -5 an I64 node. document_i64 reads
  // both back.
  return value >= 0 ? DocumentNode::u64(static_cast<uint64_t>(value)) : DocumentNode::i64(value);
}

void add(Object& object, std::string_view key, DocumentNode value) {
  // Appends without looking for an existing key, so callers must add each key once. Members stand
  // in the order of the calls.
  object.push_back(json::DocumentMember{Text::copy_unchecked(key), std::move(value)});
}

// A signed 32-bit decimal integer: an optional sign, then digits only.
std::optional<int32_t> read_i32_decimal(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // A second sign has to be refused here, because from_chars accepts a leading minus itself and
  // would read "--5" as -5, which the negation below would turn into 5.
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
  int64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // The end test refuses trailing characters, as in "12x"; the error code covers text without
  // digits and numbers beyond 64 bits.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // The magnitude is never negative here, so negating it can't overflow. The 32-bit test comes
  // after the sign is applied, which lets -2147483648 through while 2147483648 is refused.
  int64_t value = negative ? -magnitude : magnitude;
  if (!fits_i32(value)) return std::nullopt;
  return static_cast<int32_t>(value);
}

Error metadata_value_error(std::string_view key, std::string_view description, std::string_view text) {
  return Error::invalid_metadata_value(
      Text::copy_unchecked(key), Text::copy_unchecked(fmt::format("expected {}, got {}", description, quoted(text))));
}

}  // namespace

// Accepts an integer of any node width as long as its value fits int64_t. Floats are refused even
// when whole, so 3.0 gives nothing, and so do strings and null.
std::optional<int64_t> document_i64(const DocumentNode& node) {
  switch (node.kind()) {
    case NodeKind::I64: return node.as_i64();
    case NodeKind::U64:
      // The limit is cast to unsigned so both sides compare as uint64_t. 9223372036854775807
      // passes and the next number doesn't.
      if (node.as_u64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      return static_cast<int64_t>(node.as_u64());
    case NodeKind::I128:
      if (node.as_i128() < std::numeric_limits<int64_t>::min() ||
          node.as_i128() > std::numeric_limits<int64_t>::max()) {
        return std::nullopt;
      }
      return static_cast<int64_t>(node.as_i128());
    case NodeKind::U128:
      if (node.as_u128() > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      return static_cast<int64_t>(node.as_u128());
    default: return std::nullopt;
  }
}

// The names are for error messages and follow the library's data types, not JSON: an array is
// "serie" and an object "struct".
std::string_view document_kind_name(const DocumentNode& node) noexcept {
  switch (node.kind()) {
    case NodeKind::Null: return "null";
    case NodeKind::Bool: return "boolean";
    case NodeKind::I64: return "int64";
    case NodeKind::U64: return "uint64";
    case NodeKind::I128: return "int128";
    case NodeKind::U128: return "uint128";
    case NodeKind::F64: return "float64";
    case NodeKind::String: return "utf8";
    case NodeKind::Array: return "serie";
    case NodeKind::Object: return "struct";
  }
  return "null";
}

// `nullable` comes from the caller because the document states optionality beside a type, not
// inside it. A string is a primitive; an object is a struct, list or map, whose parts are read by
// recursion.
Result<Field> read_iceberg_type(std::string_view name, const DocumentNode& type, bool nullable) {
  if (type.kind() == NodeKind::String) {
    KS_ASSIGN_OR_RETURN(IcebergPrimitiveType primitive, parse_iceberg_primitive(type.as_string()));
    KS_ASSIGN_OR_RETURN(DataType dtype, datatype_of_iceberg_primitive(primitive));
    return field::new_field(name, std::move(dtype), nullable);
  }
  if (type.kind() != NodeKind::Object) {
    return iceberg_codec_error(fmt::format("expected an Iceberg type name or object on {}, got {}", quoted(name),
                                           document_kind_name(type)));
  }
  const DocumentNode* kind = type.find("type");
  std::string_view kind_text = kind != nullptr && kind->kind() == NodeKind::String ? kind->as_string().view() : "";
  // Keeps an unknown type text apart from a "type" that is missing or isn't a string. The closing
  // message shows the first as Some(...) and the second as None.
  bool has_text = kind != nullptr && kind->kind() == NodeKind::String;
  if (has_text && kind_text == "struct") return read_iceberg_fields(name, type, nullable);
  if (has_text && kind_text == "list") {
    const DocumentNode* element = type.find("element");
    if (element == nullptr) return error_iceberg_list_element(quoted(name));
    // A flag that is missing or not a boolean counts as required, so the element becomes non-null.
    // Struct members are stricter: without a "required" flag they are refused.
    bool element_required = member_bool(type, "element-required").value_or(true);
    KS_ASSIGN_OR_RETURN(Field item, read_iceberg_type("element", *element, !element_required));
    KS_TRY(set_member_id(item, type, "element-id", name));
    return field::new_field(name, datatype::serie_datatype(DataTypeKindTag::Serie, std::move(item)), nullable);
  }
  if (has_text && kind_text == "map") {
    const DocumentNode* key = type.find("key");
    if (key == nullptr) return error_iceberg_map_key(quoted(name));
    const DocumentNode* value = type.find("value");
    if (value == nullptr) return error_iceberg_map_value(quoted(name));
    bool value_required = member_bool(type, "value-required").value_or(true);
    // Keys are always read as non-null; the document has no flag for them that is consulted here.
    KS_ASSIGN_OR_RETURN(Field key_field, read_iceberg_type("key", *key, false));
    KS_ASSIGN_OR_RETURN(Field value_field, read_iceberg_type("value", *value, !value_required));
    // The ids must be set before the two fields are moved into the entries struct below.
    KS_TRY(set_member_id(key_field, type, "key-id", name));
    KS_TRY(set_member_id(value_field, type, "value-id", name));
    KS_ASSIGN_OR_RETURN(DataType entries_type,
                        datatype::struct_type_from_field_pair(std::move(key_field), std::move(value_field)));
    // The map holds one non-null struct field with the key first and the value second.
    // write_iceberg_type finds them again by these positions, not by name.
    Field entries = field::new_field("entries", std::move(entries_type), false);
    KS_ASSIGN_OR_RETURN(DataType map_type, datatype::map_datatype(std::move(entries), false));
    return field::new_field(name, std::move(map_type), nullable);
  }
  std::string shown = has_text ? fmt::format("Some({})", quoted(kind_text)) : std::string("None");
  return iceberg_codec_error(fmt::format(
      "expected an Iceberg nested type of \"struct\", \"list\", or \"map\" on {}, got {}", quoted(name), shown));
}

// Serves nested structs and the schema root alike, as both carry a "fields" array. Each member
// needs a name, an integer id, a boolean "required" flag and a type; the first member that lacks
// one ends the read with an error.
Result<Field> read_iceberg_fields(std::string_view name, const DocumentNode& object, bool nullable) {
  const DocumentNode* fields = object.find("fields");
  if (fields == nullptr || fields->kind() != NodeKind::Array) {
    return iceberg_codec_error(fmt::format("expected an Iceberg \"fields\" array in {}", name));
  }
  std::vector<Field> members;
  members.reserve(fields->as_array().size());
  for (const DocumentNode& element : fields->as_array()) {
    if (element.kind() != NodeKind::Object) {
      return iceberg_codec_error(
          fmt::format("expected an Iceberg field object, got {}", document_kind_name(element)));
    }
    const DocumentNode* field_name = element.find("name");
    if (field_name == nullptr || field_name->kind() != NodeKind::String) {
      return iceberg_codec_error("expected an Iceberg field \"name\"");
    }
    std::string_view column = field_name->as_string();
    const DocumentNode* id_node = element.find("id");
    // A missing id and one that isn't a 64-bit integer both give nothing and share the message
    // below.
    std::optional<int64_t> id = id_node == nullptr ? std::nullopt : document_i64(*id_node);
    if (!id) return iceberg_codec_error(fmt::format("expected an Iceberg field \"id\" on {}", quoted(column)));
    std::optional<bool> required = member_bool(element, "required");
    if (!required) {
      return iceberg_codec_error(fmt::format("expected an Iceberg field \"required\" flag on {}", quoted(column)));
    }
    const DocumentNode* type = element.find("type");
    if (type == nullptr) {
      return iceberg_codec_error(fmt::format("expected an Iceberg field \"type\" on {}", quoted(column)));
    }
    KS_ASSIGN_OR_RETURN(Field member, read_iceberg_type(column, *type, !*required));
    KS_TRY(check_field_id(column, *id));
    KS_TRY(field::set_field_parquet_field_id(member, static_cast<int32_t>(*id)));
    const DocumentNode* doc = element.find("doc");
    // A "doc" that isn't a string is ignored, not refused.
    if (doc != nullptr && doc->kind() == NodeKind::String) KS_TRY(set_iceberg_property(member, "doc", doc->as_string()));
    for (std::string_view key : {std::string_view("initial-default"), std::string_view("write-default")}) {
      const DocumentNode* value = element.find(key);
      if (value == nullptr) continue;
      std::string text;
      // Defaults are stored as JSON text so that their type survives: the string "5" keeps its
      // quotes and stays distinct from the number 5 when the schema is written again.
      KS_TRY(json::write_document_json(text, *value));
      KS_TRY(set_iceberg_property(member, key, text));
    }
    members.push_back(std::move(member));
  }
  KS_ASSIGN_OR_RETURN(DataType struct_type, datatype::struct_type_from_fields(std::move(members)));
  return field::new_field(name, std::move(struct_type), nullable);
}

Result<Field> schema_from_json(std::string_view name, const DocumentNode& document) {
  if (document.kind() != NodeKind::Object) {
    return iceberg_codec_error(
        fmt::format("expected an Iceberg schema object, got {}", document_kind_name(document)));
  }
  const DocumentNode* type = document.find("type");
  // A missing "type", or one that isn't a string, is let through; a text other than "struct" is
  // refused.
  if (type != nullptr && type->kind() == NodeKind::String && type->as_string() != "struct") {
    return iceberg_codec_error(
        fmt::format("expected an Iceberg schema of type \"struct\", got {}", quoted(type->as_string())));
  }
  // The root is always made non-null, which schema_into_json requires when the schema is written
  // back.
  KS_ASSIGN_OR_RETURN(Field root, read_iceberg_fields(name, document, false));
  if (const DocumentNode* schema_id = document.find("schema-id"); schema_id != nullptr) {
    // A schema id that isn't an integer is passed over and leaves the property unset, while an
    // integer outside 32 bits is an error. The identifier ids below are treated the same way,
    // element by element.
    if (std::optional<int64_t> id = document_i64(*schema_id)) {
      if (!fits_i32(*id)) {
        return iceberg_codec_error(fmt::format("expected an Iceberg {} that fits 32 bits, got {}", "schema-id", *id));
      }
      KS_TRY(set_iceberg_property(root, "schema-id", fmt::format("{}", *id)));
    }
  }
  const DocumentNode* identifiers = document.find("identifier-field-ids");
  if (identifiers != nullptr && identifiers->kind() == NodeKind::Array) {
    std::vector<int32_t> ids;
    for (const DocumentNode& element : identifiers->as_array()) {
      std::optional<int64_t> id = document_i64(element);
      if (!id) continue;
      if (!fits_i32(*id)) {
        return iceberg_codec_error(
            fmt::format("expected an Iceberg {} that fits 32 bits, got {}", "identifier-field-id", *id));
      }
      ids.push_back(static_cast<int32_t>(*id));
    }
    // The identifier fields are a set: one spelling, ascending, whatever
    // order or repetition the document used.
    std::sort(ids.begin(), ids.end());
    // std::unique removes only neighbouring repeats, so it depends on the sort before it. The ids
    // 3, 1, 3 become 1, 3 and are stored as "1,3".
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    KS_TRY(set_iceberg_property(root, "identifier-field-ids", fmt::format("{}", fmt::join(ids, ","))));
  }
  return root;
}

// Returns just the type part, an object for nested types and a string for primitives. The field's
// own name, id and nullability are written by whoever holds it.
Result<DocumentNode> write_iceberg_type(const Field& field) {
  const DataType& dtype = field.dtype();
  DataTypeKindTag tag = dtype.tag();
  if (tag == DataTypeKindTag::Struct) {
    Object object;
    add(object, "type", text_node("struct"));
    KS_ASSIGN_OR_RETURN(DocumentNode fields, write_iceberg_fields(field));
    add(object, "fields", std::move(fields));
    return DocumentNode::object(std::move(object));
  }
  // Three list layouts all become "list", so the layout isn't kept: read_iceberg_type builds a
  // Serie from any of them.
  if (tag == DataTypeKindTag::Serie || tag == DataTypeKindTag::SerieView || tag == DataTypeKindTag::LargeSerie) {
    const Field& item = *dtype.item_field();
    Object object;
    add(object, "type", text_node("list"));
    KS_ASSIGN_OR_RETURN(std::optional<int32_t> id, field::field_parquet_field_id(item));
    // Element, key and value ids are written if present and may be missing, unlike the ids of
    // struct members.
    if (id) add(object, "element-id", integer_node(*id));
    KS_ASSIGN_OR_RETURN(DocumentNode element, write_iceberg_type(item));
    add(object, "element", std::move(element));
    add(object, "element-required", DocumentNode::boolean(!item.nullable()));
    return DocumentNode::object(std::move(object));
  }
  // A sorted map is written as a plain "map", with nothing in the object to say that it was
  // sorted.
  if (tag == DataTypeKindTag::Map || tag == DataTypeKindTag::SortedMap) {
    const Field& entries = *datatype::child_at(dtype, 0);
    // Children are counted just for these three kinds. Entries of any other kind get a count of 0
    // and are refused below as lacking a value field.
    bool entries_nested = entries.tag() == DataTypeKindTag::Struct || entries.tag() == DataTypeKindTag::Union ||
                          entries.tag() == DataTypeKindTag::RunEndEncoded;
    std::size_t count = entries_nested ? datatype::child_count(entries) : 0;
    if (entries_nested && count == 0) {
      return iceberg_codec_error(fmt::format("expected a map key field on {}", quoted(field.name())));
    }
    // This must come before the child lookups, which dereference positions 0 and 1.
    if (count < 2) return iceberg_codec_error(fmt::format("expected a map value field on {}", quoted(field.name())));
    const Field& key = *datatype::child_at(entries, 0);
    const Field& value = *datatype::child_at(entries, 1);
    Object object;
    add(object, "type", text_node("map"));
    KS_ASSIGN_OR_RETURN(std::optional<int32_t> key_id, field::field_parquet_field_id(key));
    if (key_id) add(object, "key-id", integer_node(*key_id));
    KS_ASSIGN_OR_RETURN(DocumentNode key_type, write_iceberg_type(key));
    add(object, "key", std::move(key_type));
    KS_ASSIGN_OR_RETURN(std::optional<int32_t> value_id, field::field_parquet_field_id(value));
    if (value_id) add(object, "value-id", integer_node(*value_id));
    KS_ASSIGN_OR_RETURN(DocumentNode value_type, write_iceberg_type(value));
    add(object, "value", std::move(value_type));
    // There is no such flag for the key, since an Iceberg map key is always required and the
    // reader makes it non-null.
    add(object, "value-required", DocumentNode::boolean(!value.nullable()));
    return DocumentNode::object(std::move(object));
  }
  // Whatever isn't nested must map to an Iceberg primitive; a type without one returns its error
  // from here.
  KS_ASSIGN_OR_RETURN(IcebergPrimitiveType primitive, iceberg_primitive_type(dtype));
  return text_node(iceberg_primitive_text(primitive));
}

// Expects a struct field; both callers in this file test the tag first. The result is the bare
// array, which the caller places under "fields".
Result<DocumentNode> write_iceberg_fields(const Field& field) {
  DocumentNode::Array out;
  for (const Field& member : field.dtype().struct_fields()) {
    KS_ASSIGN_OR_RETURN(std::optional<int32_t> id, field::field_parquet_field_id(member));
    if (!id) {
      return iceberg_codec_error(
          fmt::format("expected a PARQUET:field_id on {}; call assign_field_ids first", quoted(member.name())));
    }
    if (member.tag() == DataTypeKindTag::Null && !member.nullable()) {
      return iceberg_codec_error(fmt::format(
          "expected the unknown column {} to be optional (an unknown column is always null), got a required column",
          quoted(member.name())));
    }
    Object object;
    add(object, "id", integer_node(*id));
    add(object, "name", text_node(member.name()));
    add(object, "required", DocumentNode::boolean(!member.nullable()));
    KS_ASSIGN_OR_RETURN(DocumentNode type, write_iceberg_type(member));
    add(object, "type", std::move(type));
    if (std::optional<Text> doc = iceberg_property(member, "doc")) add(object, "doc", text_node(*doc));
    for (std::string_view key : {std::string_view("initial-default"), std::string_view("write-default")}) {
      std::optional<Text> text = iceberg_property(member, key);
      if (!text) continue;
      // The stored text is parsed so the output carries the value itself, not a string holding
      // JSON. Text that doesn't parse makes the whole write fail.
      KS_ASSIGN_OR_RETURN(DocumentNode value, parse_default(*text));
      add(object, key, std::move(value));
    }
    out.push_back(DocumentNode::object(std::move(object)));
  }
  return DocumentNode::array(std::move(out));
}

// Direction matters: Int32 to Int64 is allowed and the reverse is refused. Equal types pass at
// once, nested ones included, but nested types that differ are refused without a look at their
// children.
Status can_promote(const DataType& from, const DataType& to) {
  if (from == to) return ok();
  DataTypeKindTag a = from.tag();
  DataTypeKindTag b = to.tag();
  if (a == DataTypeKindTag::Int32 && b == DataTypeKindTag::Int64) return ok();
  if (a == DataTypeKindTag::Float32 && b == DataTypeKindTag::Float64) return ok();
  auto narrow_decimal = [](DataTypeKindTag t) {
    return t == DataTypeKindTag::Decimal32 || t == DataTypeKindTag::Decimal64 || t == DataTypeKindTag::Decimal128;
  };
  // Precision and scale decide, not the storage width. Precision 9, scale 2 may become precision
  // 18, scale 2, but a change to scale 3 or a precision above 38 is refused.
  if (narrow_decimal(a) && narrow_decimal(b) && from.scale() == to.scale() && to.precision() >= from.precision() &&
      to.precision() <= 38) {
    return ok();
  }
  return iceberg_codec_error(
      fmt::format("expected an Iceberg-legal promotion, got {} to {}", from.to_string(), to.to_string()));
}

// Appends to `path` and removes what it added on a failed branch: after a match the new entries
// are the names down to the field, and without one `path` is as it was. Lists and maps aren't
// entered. The root's own id isn't tested, and an id that can't be read counts as no match.
std::optional<Field> find_field_by_parquet_id(const Field& root, int32_t id, std::vector<Text>& path) {
  if (root.tag() != DataTypeKindTag::Struct) return std::nullopt;
  for (const Field& member : root.dtype().struct_fields()) {
    path.push_back(member.name());
    Result<std::optional<int32_t>> own = field::field_parquet_field_id(member);
    if (own && *own && **own == id) return member;
    if (std::optional<Field> below = find_field_by_parquet_id(member, id, path)) return below;
    path.pop_back();
  }
  return std::nullopt;
}

std::optional<Text> iceberg_field_property(const Field& field, std::string_view name) {
  return iceberg_property(field, name);
}

// Falls back to 0 both when no schema id is set and when its text isn't a 32-bit integer, so 0
// doesn't prove that an id was set. schema_into_json differs: it leaves out a missing id and
// refuses an unreadable one.
int32_t schema_id_of(const Field& root) {
  std::optional<Text> text = iceberg_property(root, "schema-id");
  if (!text) return 0;
  return read_i32_decimal(*text).value_or(0);
}

Status set_schema_id(Field& root, int32_t id) { return set_iceberg_property(root, "schema-id", fmt::format("{}", id)); }

// Builds the complete schema object from a root that must be a non-null struct. The root's name
// isn't written, so schema_from_json has to be given one again.
Result<DocumentNode> schema_into_json(const Field& root) {
  if (root.tag() != DataTypeKindTag::Struct) {
    return iceberg_codec_error(fmt::format("expected a struct root, got field {} of {}", quoted(root.name()),
                                           root.dtype().to_string()));
  }
  if (root.nullable()) {
    return iceberg_codec_error(
        fmt::format("expected a non-null struct root, got nullable field {}", quoted(root.name())));
  }
  Object object;
  add(object, "type", text_node("struct"));
  if (std::optional<Text> schema_id = iceberg_property(root, "schema-id")) {
    std::optional<int32_t> id = read_i32_decimal(*schema_id);
    if (!id) return metadata_value_error("ICEBERG:schema-id", "a signed 32-bit decimal integer", *schema_id);
    add(object, "schema-id", integer_node(*id));
  }
  KS_ASSIGN_OR_RETURN(DocumentNode fields, write_iceberg_fields(root));
  add(object, "fields", std::move(fields));
  if (std::optional<Text> identifiers = iceberg_property(root, "identifier-field-ids")) {
    DocumentNode::Array ids;
    std::string_view rest = *identifiers;
    while (true) {
      std::size_t comma = rest.find(',');
      std::string_view piece = string::trim_unicode_white_space(rest.substr(0, comma));
      // Blank pieces are skipped, so "1, 2," gives 1 and 2. The ids keep the order of the text;
      // sorting and removing repeats happen only when a document is read.
      if (!piece.empty()) {
        std::optional<int32_t> id = read_i32_decimal(piece);
        if (!id) {
          return metadata_value_error("ICEBERG:identifier-field-ids",
                                      "a comma-separated list of signed 32-bit decimal integers", *identifiers);
        }
        ids.push_back(integer_node(*id));
      }
      // The exit must come before the next line: npos + 1 wraps to 0, which would remove nothing
      // and repeat the last piece forever.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    add(object, "identifier-field-ids", DocumentNode::array(std::move(ids)));
  }
  return DocumentNode::object(std::move(object));
}

}  // namespace kestrum::iceberg
