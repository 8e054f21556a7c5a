/*
 * Turns an Avro schema document into a tree of nodes plus a table of its named types, then derives
 * other forms from that pair. Parsing walks the document top down and fills the name table as it
 * goes, so a name has to be defined before it is used. The original value is kept beside a
 * normalised copy, which feeds the stable hash. The canonical text is built on first demand into a
 * cell held by the schema, and the fingerprint reads that cell. Mapping to a field walks the same
 * tree and carries a stack of open records to stop recursion.
 */
#include "kestrum/avro/schema.h"

#include <array>
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "kestrum/avro/errors.h"
#include "kestrum/avro/fields.h"
#include "kestrum/datatype/children.h"
#include "kestrum/field/field.h"
#include "kestrum/error/try.h"
#include "kestrum/int256/int256.h"
#include "kestrum/once/tables.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/xxhash/scalar.h"

namespace kestrum::avro {

AvroNode AvroNode::union_of(AvroBranches branches) {
  return AvroNode(AvroKind::Union, std::make_shared<const AvroBranches>(std::move(branches)));
}

namespace {

using scalar::ScalarKind;

// The parser runs on the value as given, before normalise_avro_schema_document, so an object may
// still be either a struct or a mapping here.
bool is_object(const Scalar& v) { return v.kind() == ScalarKind::Struct || scalar::is_mapping_kind(v.kind()); }
bool is_sequence(const Scalar& v) { return scalar::is_serie_kind(v.kind()); }
// Takes a pointer so that the result of a member lookup can be passed straight in: an absent
// member and a member that is not text both come back as nothing.
std::optional<std::string_view> text_of(const Scalar* v) {
  if (v == nullptr) return std::nullopt;
  return scalar::scalar_text(*v);
}
// An integer value of any width, as a 128-bit signed value; nothing for a
// non-integer or a u128 beyond the signed range.
std::optional<int128> integer_of(const Scalar* v) {
  if (v == nullptr) return std::nullopt;
  return scalar::scalar_signed_integer(*v);
}

// State of one parse. `types` grows in document order and is what references are checked against;
// `limit` is the first depth that is refused.
struct ParseState {
  AvroNamedTypes types;
  uint64_t limit = 0;
};

Result<AvroNode> parse_node(ParseState& st, const Scalar& value, const std::string& ns, uint64_t depth);

struct FullName {
  std::string full;
  std::string ns;
};

// A dot in the name settles everything: "a.b.C" gives full name "a.b.C" and namespace "a.b", and
// the "namespace" member is not read. Without a dot, the object's own namespace is used, else the
// enclosing one, so "C" with namespace "x" gives "x.C". An empty namespace leaves the name bare.
// The returned `ns` is the one that nested definitions and the type's aliases inherit.
Result<FullName> avro_full_name(const Scalar& object, const std::string& enclosing) {
  auto name = text_of(scalar::scalar_member(object, "name"));
  if (!name) return avro_error(0, "expected an Avro type \"name\"");
  FullName out;
  auto dot = name->rfind('.');
  if (dot != std::string_view::npos) {
    out.full = std::string(*name);
    out.ns = std::string(name->substr(0, dot));
    return out;
  }
  if (auto ns = text_of(scalar::scalar_member(object, "namespace"))) {
    out.ns = std::string(*ns);
  } else {
    out.ns = enclosing;
  }
  out.full = out.ns.empty() ? std::string(*name) : out.ns + "." + std::string(*name);
  return out;
}

// Callers pass the namespace of the type itself, not the enclosing one. With "a.b", the alias
// "Old" becomes "a.b.Old" while "x.Old" stays as written. Items that are not text are skipped, and
// an "aliases" member that is not a sequence counts as none.
std::vector<Text> avro_aliases(const Scalar& object, const std::string& ns) {
  std::vector<Text> out;
  const Scalar* aliases = scalar::scalar_member(object, "aliases");
  if (aliases == nullptr || !is_sequence(*aliases)) return out;
  for (const Scalar& item : aliases->serie_items()) {
    auto text = scalar::scalar_text(item);
    if (!text) continue;
    if (text->find('.') != std::string_view::npos || ns.empty()) {
      out.push_back(Text::copy_unchecked(*text));
    } else {
      out.push_back(Text::copy_unchecked(ns + "." + std::string(*text)));
    }
  }
  return out;
}

// Checks without reserving the name; the caller adds the entry to `st.types` itself. It has to run
// before that insertion, or a definition would collide with its own entry.
Status check_avro_name_unique(const ParseState& st, const std::string& full) {
  if (st.types.contains(full)) {
    return avro_error(0, fmt::format("expected one definition of the Avro type {}, got a second", full));
  }
  return ok();
}

// The two fields may come in either order. With exactly two fields, both flags can be set only if
// one field carries each name. The kind must be plain Bytes, so a bytes field that was parsed as a
// decimal does not qualify.
bool is_variant_record(const std::vector<AvroField>& fields) {
  if (fields.size() != 2) return false;
  bool metadata = false;
  bool value = false;
  for (const AvroField& f : fields) {
    if (f.type.kind() != AvroKind::Bytes) return false;
    if (f.name.view() == "metadata") metadata = true;
    if (f.name.view() == "value") value = true;
  }
  return metadata && value;
}

// Primitive names are tried first, so a declared type called "string" cannot be reached by that
// bare name. Next comes the name qualified by the current namespace, then the name as written: in
// namespace "a", "B" tries "a.B" and then "B". The result is a reference by full name, not the
// definition, which lets a record mention itself without a cycle of nodes.
Result<AvroNode> resolve_avro_type_name(const ParseState& st, std::string_view name, const std::string& ns) {
  static constexpr std::pair<std::string_view, AvroKind> kPrimitives[] = {
      {"null", AvroKind::Null},   {"boolean", AvroKind::Boolean}, {"int", AvroKind::Int},
      {"long", AvroKind::Long},   {"float", AvroKind::Float},     {"double", AvroKind::Double},
      {"bytes", AvroKind::Bytes}, {"string", AvroKind::String}};
  for (const auto& [text, kind] : kPrimitives) {
    if (name == text) return AvroNode::leaf(kind);
  }
  std::string key = (name.find('.') != std::string_view::npos || ns.empty()) ? std::string(name)
                                                                             : ns + "." + std::string(name);
  if (st.types.contains(key)) return AvroNode::named(Text::copy_unchecked(key));
  // Lets a type declared without a namespace be used from inside one.
  if (st.types.contains(std::string(name))) return AvroNode::named(Text::copy_unchecked(name));
  return avro_error(0, fmt::format("expected an Avro primitive name or a type declared earlier, got {}", name));
}

// An annotation takes effect only on its matching base type; otherwise the node comes back
// unchanged and no error is raised. "date" on an int gives Date, while "date" on a long stays
// Long. A decimal with unusable attributes likewise stays Bytes.
AvroNode apply_avro_logical_type(AvroNode node, std::optional<std::string_view> logical, const Scalar& object) {
  if (!logical) return node;
  struct Row {
    std::string_view logical;
    AvroKind base;
    AvroKind result;
  };
  static constexpr Row kRows[] = {
      {"date", AvroKind::Int, AvroKind::Date},
      {"time-millis", AvroKind::Int, AvroKind::TimeMillis},
      {"time-micros", AvroKind::Long, AvroKind::TimeMicros},
      {"timestamp-millis", AvroKind::Long, AvroKind::TimestampMillis},
      {"timestamp-micros", AvroKind::Long, AvroKind::TimestampMicros},
      {"timestamp-nanos", AvroKind::Long, AvroKind::TimestampNanos},
      {"local-timestamp-millis", AvroKind::Long, AvroKind::LocalTimestampMillis},
      {"local-timestamp-micros", AvroKind::Long, AvroKind::LocalTimestampMicros},
      {"local-timestamp-nanos", AvroKind::Long, AvroKind::LocalTimestampNanos},
      {"uuid", AvroKind::String, AvroKind::Uuid},
  };
  for (const Row& row : kRows) {
    if (*logical == row.logical && node.kind() == row.base) return AvroNode::leaf(row.result);
  }
  if (*logical == "decimal" && node.kind() == AvroKind::Bytes) {
    if (auto d = decimal_from_avro_attributes(nullptr, object)) {
      return AvroNode::decimal(std::make_shared<const AvroDecimal>(std::move(*d)));
    }
  }
  return node;
}

// Field types are parsed in order against the shared name table, so a type defined in one field
// can be named by the fields after it.
Result<AvroNode> parse_avro_record(ParseState& st, const Scalar& object, const std::string& ns, uint64_t depth) {
  KS_ASSIGN_OR_RETURN(FullName name, avro_full_name(object, ns));
  KS_TRY(check_avro_name_unique(st, name.full));
  auto record = std::make_shared<AvroRecord>();
  record->name = Text::copy_unchecked(name.full);
  record->aliases = avro_aliases(object, name.ns);
  const Scalar* fields = scalar::scalar_member(object, "fields");
  if (fields == nullptr || !is_sequence(*fields)) {
    return avro_error(0, fmt::format("expected an Avro record \"fields\" array on {}", name.full));
  }
  // A placeholder that refers to itself, entered before the fields are parsed so that they can
  // name this record, as a linked list node does. It also makes a second definition of the same
  // name inside the fields fail the uniqueness check. The finished node replaces it below.
  st.types.emplace(name.full, AvroNode::named(record->name));
  for (const Scalar& element : fields->serie_items()) {
    auto field_name = is_object(element) ? text_of(scalar::scalar_member(element, "name")) : std::nullopt;
    if (!field_name) return avro_error(0, fmt::format("expected an Avro field \"name\" inside {}", name.full));
    const Scalar* type = scalar::scalar_member(element, "type");
    if (type == nullptr) return error_avro_field_type(name.full, *field_name);
    AvroField field;
    field.name = Text::copy_unchecked(*field_name);
    if (const Scalar* aliases = scalar::scalar_member(element, "aliases"); aliases && is_sequence(*aliases)) {
      for (const Scalar& a : aliases->serie_items()) {
        if (auto t = scalar::scalar_text(a)) field.aliases.push_back(Text::copy_unchecked(*t));
      }
    }
    // Uses the record's own namespace rather than the enclosing one, so short names inside "a.b.C"
    // resolve in "a.b".
    KS_ASSIGN_OR_RETURN(field.type, parse_node(st, *type, name.ns, depth + 1));
    if (auto id = integer_of(scalar::scalar_member(element, "field-id"))) {
      // An id outside the 32-bit signed range is dropped, leaving the field without an id, instead
      // of being truncated or refused.
      if (*id >= std::numeric_limits<int32_t>::min() && *id <= std::numeric_limits<int32_t>::max()) {
        field.field_id = static_cast<int32_t>(*id);
      }
    }
    // The default is stored as the document wrote it; it is not matched against the field type at
    // this point.
    if (const Scalar* def = scalar::scalar_member(element, "default")) field.default_value = *def;
    record->fields.push_back(std::move(field));
  }
  auto logical = text_of(scalar::scalar_member(object, "logicalType"));
  // Both the annotation and the two-field shape are required; a record that fails the shape test
  // stays an ordinary record. This has to be set before the record is moved into its const node on
  // the next line.
  record->variant = logical && *logical == "variant" && is_variant_record(record->fields);
  AvroNode node = AvroNode::record(std::move(record));
  // Overwrites the placeholder, so later lookups by name reach the full definition.
  st.types[name.full] = node;
  return node;
}

// An enum contains no nested types, so unlike a record it needs no placeholder and is entered in
// the table once complete. Symbols keep their document order, and a symbol that is not text fails
// the whole schema.
Result<AvroNode> parse_avro_enum(ParseState& st, const Scalar& object, const std::string& ns) {
  KS_ASSIGN_OR_RETURN(FullName name, avro_full_name(object, ns));
  KS_TRY(check_avro_name_unique(st, name.full));
  auto e = std::make_shared<AvroEnum>();
  e->name = Text::copy_unchecked(name.full);
  const Scalar* symbols = scalar::scalar_member(object, "symbols");
  if (symbols == nullptr || !is_sequence(*symbols)) return avro_error(0, "expected an Avro enum \"symbols\" array");
  for (const Scalar& s : symbols->serie_items()) {
    auto text = scalar::scalar_text(s);
    if (!text) {
      return avro_error(0, fmt::format("expected an Avro enum symbol string, got {}", scalar::scalar_kind_name(s)));
    }
    e->symbols.push_back(Text::copy_unchecked(*text));
  }
  e->aliases = avro_aliases(object, name.ns);
  if (auto def = text_of(scalar::scalar_member(object, "default"))) e->default_symbol = Text::copy_unchecked(*def);
  AvroNode node = AvroNode::enumeration(std::move(e));
  st.types[name.full] = node;
  return node;
}

// `logical` comes from the caller and may be empty, in which case the comparisons below are all
// false and the node stays plain Fixed.
Result<AvroNode> parse_avro_fixed(ParseState& st, const Scalar& object, const std::string& ns,
                                  std::optional<std::string_view> logical) {
  KS_ASSIGN_OR_RETURN(FullName name, avro_full_name(object, ns));
  KS_TRY(check_avro_name_unique(st, name.full));
  auto size = integer_of(scalar::scalar_member(object, "size"));
  // Zero is accepted. The upper bound is that of a signed 64-bit integer, so the cast to uint64_t
  // below loses nothing.
  if (!size || *size < 0 || *size > std::numeric_limits<int64_t>::max()) {
    return avro_error(0, "expected a non-negative Avro fixed \"size\"");
  }
  auto f = std::make_shared<AvroFixed>();
  f->name = Text::copy_unchecked(name.full);
  f->size = static_cast<uint64_t>(*size);
  f->aliases = avro_aliases(object, name.ns);
  // One const definition is shared by whichever node is chosen below, so the name and size stay
  // available for the canonical form even when the node is a uuid, duration or decimal.
  std::shared_ptr<const AvroFixed> fixed = std::move(f);
  AvroNode node = AvroNode::fixed(AvroKind::Fixed, fixed);
  // The annotation counts only with the exact size: "uuid" on 16 bytes gives FixedUuid, while
  // "uuid" on 8 bytes stays Fixed.
  if (logical == "uuid" && fixed->size == 16) {
    node = AvroNode::fixed(AvroKind::FixedUuid, fixed);
  } else if (logical == "duration" && fixed->size == 12) {
    node = AvroNode::fixed(AvroKind::Duration, fixed);
  } else if (logical == "decimal") {
    if (auto d = decimal_from_avro_attributes(fixed, object)) {
      node = AvroNode::decimal(std::make_shared<const AvroDecimal>(std::move(*d)));
    }
  }
  st.types[name.full] = node;
  return node;
}

// A text is a type name, a sequence is a union and an object is a definition or an annotated type;
// any other kind is refused. Records, containers, unions and nested "type" members all come back
// here with depth + 1, which bounds the recursion.
Result<AvroNode> parse_node(ParseState& st, const Scalar& value, const std::string& ns, uint64_t depth) {
  // The root is at depth 0, so a limit of 3 admits depths 0, 1 and 2. A limit of 0 refuses every
  // schema.
  if (depth >= st.limit) return avro_error(0, fmt::format("expected an Avro schema at most {} levels deep", st.limit));
  if (auto text = scalar::scalar_text(value)) return resolve_avro_type_name(st, *text, ns);
  if (is_sequence(value)) {
    AvroBranches branches;
    for (const Scalar& item : value.serie_items()) {
      KS_ASSIGN_OR_RETURN(AvroNode branch, parse_node(st, item, ns, depth + 1));
      branches.push_back(std::move(branch));
    }
    return AvroNode::union_of(std::move(branches));
  }
  if (is_object(value)) {
    const Scalar* type = scalar::scalar_member(value, "type");
    if (type == nullptr) return avro_error(0, "expected an Avro schema \"type\"");
    auto t = scalar::scalar_text(*type);
    // The "type" member may itself be a whole schema, as in {"type": {"type": "array", ...}}.
    // Parsing continues on the inner value, and the outer object's other members play no part.
    if (!t) return parse_node(st, *type, ns, depth + 1);
    auto logical = text_of(scalar::scalar_member(value, "logicalType"));
    // Passes `depth` unchanged because parse_avro_record adds the level itself when it descends
    // into the fields.
    if (*t == "record" || *t == "error") return parse_avro_record(st, value, ns, depth);
    if (*t == "enum") return parse_avro_enum(st, value, ns);
    if (*t == "fixed") return parse_avro_fixed(st, value, ns, logical);
    if (*t == "array" || *t == "map") {
      bool array = *t == "array";
      const Scalar* inner = scalar::scalar_member(value, array ? "items" : "values");
      if (inner == nullptr) {
        return avro_error(0, array ? "expected an Avro array \"items\" schema" : "expected an Avro map \"values\" schema");
      }
      KS_ASSIGN_OR_RETURN(AvroNode node, parse_node(st, *inner, ns, depth + 1));
      return AvroNode::container(array ? AvroKind::Array : AvroKind::Map, std::move(node));
    }
    // What is left is a primitive or a declared name in object form, such as {"type": "long",
    // "logicalType": "timestamp-micros"}. A reference has kind Named, which matches no logical
    // type row, so it passes through unchanged.
    KS_ASSIGN_OR_RETURN(AvroNode node, resolve_avro_type_name(st, *t, ns));
    return apply_avro_logical_type(std::move(node), logical, value);
  }
  return avro_error(0, fmt::format("expected an Avro schema name, union, or object, got {}",
                                   scalar::scalar_kind_name(value)));
}

}  // namespace

// Returns nothing when the attributes do not describe a usable decimal, and the parsers above then
// keep the underlying bytes or fixed type. A null `fixed` means the decimal is carried by bytes,
// where no size limits the precision.
std::optional<AvroDecimal> decimal_from_avro_attributes(std::shared_ptr<const AvroFixed> fixed, const Scalar& object) {
  auto precision = integer_of(scalar::scalar_member(object, "precision"));
  // Up to the 76 digits of the widest decimal the system holds.
  if (!precision || *precision < 1 || *precision > 76) return std::nullopt;
  int128 scale = 0;
  // A scale that is absent, not an integer or outside 32 unsigned bits counts as 0. One within
  // that range but above the precision rejects the decimal just below.
  if (auto s = integer_of(scalar::scalar_member(object, "scale")); s && *s >= 0 && *s <= 0xFFFFFFFF) scale = *s;
  if (scale > *precision) return std::nullopt;
  if (fixed) {
    // Keeps the `8 * size - 1` below from wrapping around.
    if (fixed->size == 0) return std::nullopt;
    // The largest precision n bytes of two's complement hold: floor(log10(2^(8n-1) - 1)),
    // 76 from 32 bytes on.
    if (fixed->size < 32) {
      // Value bits without the sign: 5 bytes give 39, so the largest value is 2^39 - 1 =
      // 549755813887. At most 31 bytes get here, giving 247 bits, so the top bit of the 256-bit
      // value stays clear and it is positive.
      const uint64_t bits = 8 * fixed->size - 1;
      std::array<uint64_t, 4> words{};
      for (uint64_t w = 0; w < 4; ++w) {
        // Builds 2^bits - 1 from 64-bit words, lowest first. For 16 bytes, bits is 127: word 0 is
        // all ones, word 1 gets its low 63 bits set, and words 2 and 3 stay zero.
        if (bits >= 64 * (w + 1)) {
          words[w] = ~uint64_t{0};
        } else if (bits > 64 * w) {
          // The shift is between 1 and 63 here, because the branch above has taken the full words;
          // shifting a 64-bit value by 64 would be undefined.
          words[w] = (uint64_t{1} << (bits - 64 * w)) - 1;
        }
      }
      const int256::I256 largest = int256::I256::from_words(words);
      int digits = 0;
      // Counts the powers of ten from 10 upward that do not exceed the largest value. One byte
      // holds up to 127, so 10 and 100 fit and 1000 does not, giving 2 digits. The 5-byte case
      // gives 11, so precision 11 is accepted and 12 rejected. The loop also ends if mul10 yields
      // nothing.
      for (std::optional<int256::I256> power = int256::mul10(int256::I256::from_i64(1)); power && *power <= largest;
           power = int256::mul10(*power)) {
        ++digits;
      }
      if (*precision > digits) return std::nullopt;
    }
  }
  return AvroDecimal{std::move(fixed), static_cast<uint32_t>(*precision), static_cast<uint32_t>(scale)};
}

// Integers keep the kind the JSON reader gave them, so large values are not pushed through a
// double. Arrays and objects recurse, and the first failing element ends the conversion.
Result<Scalar> scalar_from_json_document(const json::DocumentNode& node) {
  using json::NodeKind;
  switch (node.kind()) {
    case NodeKind::Null: return Scalar::null();
    case NodeKind::Bool: return Scalar::boolean(node.as_bool());
    case NodeKind::I64: return Scalar::i64(node.as_i64());
    case NodeKind::U64: return Scalar::u64(node.as_u64());
    case NodeKind::I128: return Scalar::i128(node.as_i128());
    case NodeKind::U128: return Scalar::u128(node.as_u128());
    case NodeKind::F64: return Scalar::f64(node.as_f64());
    case NodeKind::String: return Scalar::string(node.as_string());
    case NodeKind::Array: {
      std::vector<Scalar> items;
      items.reserve(node.as_array().size());
      for (const auto& item : node.as_array()) {
        KS_ASSIGN_OR_RETURN(Scalar v, scalar_from_json_document(item));
        items.push_back(std::move(v));
      }
      return scalar::serie_scalar_from_values(std::move(items));
    }
    case NodeKind::Object: {
      std::vector<scalar::OwnedNamedValue> members;
      members.reserve(node.as_object().size());
      for (const auto& m : node.as_object()) {
        KS_ASSIGN_OR_RETURN(Scalar v, scalar_from_json_document(m.value));
        members.emplace_back(m.key, std::move(v));
      }
      return scalar::record_scalar_from_fields(std::move(members));
    }
  }
  // The cases above all return; this gives the function a result on the path after the switch.
  return Scalar::null();
}

// Rebuilds structs and mappings alike as records with text names, so that the same schema held in
// either form has one shape to hash. Members are passed on in the order they are met, and scalars
// come back as they are. A mapping key that is not text is an error, since a record member needs a
// name.
Result<Scalar> normalise_avro_schema_document(const Scalar& value) {
  if (is_sequence(value)) {
    std::vector<Scalar> items;
    for (const Scalar& item : value.serie_items()) {
      KS_ASSIGN_OR_RETURN(Scalar v, normalise_avro_schema_document(item));
      items.push_back(std::move(v));
    }
    return scalar::serie_scalar_from_values(std::move(items));
  }
  if (value.kind() == ScalarKind::Struct) {
    std::vector<scalar::OwnedNamedValue> members;
    for (const auto& [name, member] : value.record_entries()) {
      KS_ASSIGN_OR_RETURN(Scalar v, normalise_avro_schema_document(member));
      members.emplace_back(name, std::move(v));
    }
    return scalar::record_scalar_from_fields(std::move(members));
  }
  if (scalar::is_mapping_kind(value.kind())) {
    std::vector<scalar::OwnedNamedValue> members;
    for (const auto& [key, member] : value.mapping_pairs()) {
      auto text = scalar::scalar_text(key);
      if (!text) return error_avro_schema_key(scalar::scalar_kind_name(key));
      KS_ASSIGN_OR_RETURN(Scalar v, normalise_avro_schema_document(member));
      members.emplace_back(Text::copy_unchecked(*text), std::move(v));
    }
    return scalar::record_scalar_from_fields(std::move(members));
  }
  return value;
}

Result<AvroSchema> parse_avro_schema(const Scalar& value, const DocumentLimits& limits) {
  ParseState st;
  // The caller's limit can tighten the built-in maximum but not raise it.
  st.limit = std::min(limits.max_depth, kAvroMaxSchemaDepth);
  // Parsing comes first: it fills `st.types`, which is moved into the schema below, and it reports
  // a malformed schema before any normalising is done.
  KS_ASSIGN_OR_RETURN(AvroNode root, parse_node(st, value, "", 0));
  KS_ASSIGN_OR_RETURN(Scalar normalised, normalise_avro_schema_document(value));
  AvroSchema schema;
  schema.document = value;
  schema.normalised = std::move(normalised);
  schema.named_types = std::make_shared<const AvroNamedTypes>(std::move(st.types));
  // Starts empty and is filled by avro_canonical_form. It sits behind a pointer so that it can be
  // written through a const schema. The functions below dereference it and `named_types` without a
  // null test, so a schema built elsewhere must set both.
  schema.canonical = std::make_shared<AvroCanonicalCell>();
  schema.root = std::move(root);
  return schema;
}

// JSON text is first turned into a Scalar, so text and in-memory schemas go through one parser and
// meet the same checks.
Result<AvroSchema> parse_avro_schema_json(std::string_view text, const DocumentLimits& limits) {
  KS_ASSIGN_OR_RETURN(json::DocumentNode doc, json::parse_json_document(text, limits));
  KS_ASSIGN_OR_RETURN(Scalar value, scalar_from_json_document(doc));
  return parse_avro_schema(value, limits);
}

// Null means not found. The pointer leads into the map, so it is valid only as long as that entry
// exists.
const AvroNode* find_avro_named_type(const AvroNamedTypes& types, std::string_view full_name) {
  auto it = types.find(std::string(full_name));
  return it == types.end() ? nullptr : &it->second;
}

// The same lookup for callers that need the type to exist: a missing name becomes an error instead
// of a null pointer.
Result<const AvroNode*> lookup_named_type(const AvroNamedTypes& types, const Text& full_name) {
  if (const AvroNode* node = find_avro_named_type(types, full_name.view())) return node;
  return error_avro_declared_type(full_name.view());
}


// Covers the whole normalised document, including aliases, defaults and logical types. The
// canonical form leaves those out, so two schemas with equal fingerprints can differ here.
uint64_t avro_schema_stable_hash(const AvroSchema& schema) { return xxhash::scalar_stable_hash(schema.normalised); }

// ---- Data types ------------------------------------------------------------------

Result<std::optional<DataType>> avro_scalar_data_type(const AvroNode& node) {
  using datatype::DataTypeKindTag;
  using datatype::TimeUnit;
  auto of = [](DataTypeKindTag tag) -> std::optional<DataType> { return DataType::of(tag); };
  switch (node.kind()) {
    case AvroKind::Null: return of(DataTypeKindTag::Null);
    case AvroKind::Boolean: return of(DataTypeKindTag::Boolean);
    case AvroKind::Int: return of(DataTypeKindTag::Int32);
    case AvroKind::Long: return of(DataTypeKindTag::Int64);
    case AvroKind::Float: return of(DataTypeKindTag::Float32);
    case AvroKind::Double: return of(DataTypeKindTag::Float64);
    case AvroKind::Bytes: return of(DataTypeKindTag::Binary);
    case AvroKind::String:
    // Enum values surface as their symbol text, hence the string type.
    case AvroKind::Enum: return of(DataTypeKindTag::Utf8String);
    case AvroKind::Date: return of(DataTypeKindTag::Date32);
    case AvroKind::TimeMillis: return datatype::time32_datatype(TimeUnit::Millisecond);
    case AvroKind::TimeMicros: return datatype::time64_datatype(TimeUnit::Microsecond);
    case AvroKind::TimestampMillis: return datatype::datetime64_datatype(TimeUnit::Millisecond, once::kUtcZoneId);
    case AvroKind::TimestampMicros: return datatype::datetime64_datatype(TimeUnit::Microsecond, once::kUtcZoneId);
    case AvroKind::TimestampNanos: return datatype::datetime64_datatype(TimeUnit::Nanosecond, once::kUtcZoneId);
    // Local timestamps share the units of the ones above but carry the naive zone instead of UTC.
    case AvroKind::LocalTimestampMillis:
      return datatype::datetime64_datatype(TimeUnit::Millisecond, once::kNaiveZoneId);
    case AvroKind::LocalTimestampMicros:
      return datatype::datetime64_datatype(TimeUnit::Microsecond, once::kNaiveZoneId);
    case AvroKind::LocalTimestampNanos:
      return datatype::datetime64_datatype(TimeUnit::Nanosecond, once::kNaiveZoneId);
    case AvroKind::Uuid:
    case AvroKind::FixedUuid: return of(DataTypeKindTag::Uuid);
    case AvroKind::Duration: return datatype::interval_datatype(TimeUnit::MonthDayNano);
    case AvroKind::Decimal: {
      const AvroDecimal& d = node.as_decimal();
      // These two checks keep the narrowing casts below exact. Decimals from
      // decimal_from_avro_attributes have a precision of at most 76 and a scale no larger, so they
      // pass.
      if (d.precision > 255) return error_avro_decimal_precision(d.precision);
      if (d.scale > 127) return error_avro_decimal_scale(d.scale);
      return datatype::decimal_datatype_by_width(static_cast<uint8_t>(d.precision), static_cast<int8_t>(d.scale));
    }
    case AvroKind::Fixed: {
      uint64_t size = node.as_fixed().size;
      if (size > 0xFFFFFFFFull) return error_avro_fixed_size(size);
      return datatype::binary_datatype(datatype::Layout::Fixed, static_cast<uint32_t>(size));
    }
    case AvroKind::Record:
    case AvroKind::Array:
    case AvroKind::Map:
    case AvroKind::Union:
    // An empty result is not an error: it tells the caller that the kind has no scalar type.
    // avro_node_to_datatype handles these five kinds itself before it calls here.
    case AvroKind::Named: return std::optional<DataType>();
  }
  return std::optional<DataType>();
}

// ---- Canonical form ------------------------------------------------------------------

namespace {

void write_avro_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (unsigned char c : text) {
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// Tests and marks in one step: the first call for a name returns false and records it, later ones
// return true. The list holds views, so the named strings must outlive the walk; they belong to
// the schema's nodes.
bool already_written(std::vector<std::string_view>& written, std::string_view name) {
  if (std::find(written.begin(), written.end(), name) != written.end()) return true;
  written.push_back(name);
  return false;
}

// Shared by every kind backed by a fixed, including decimals, so that a definition is spelled out
// once and is just its name afterwards.
void write_canonical_fixed(const AvroFixed& f, std::vector<std::string_view>& written, std::string& out) {
  if (already_written(written, f.name.view())) {
    write_avro_json_string(out, f.name.view());
    return;
  }
  out += "{\"name\":";
  write_avro_json_string(out, f.name.view());
  out += ",\"type\":\"fixed\",\"size\":";
  out += fmt::format("{}", f.size);
  out += '}';
}

// Writes compact JSON with members in a set order and without aliases, defaults, field ids or
// logical types. A date therefore comes out as "int" and a uuid string as "string". `written`
// spans the whole walk, because a named type may be defined only at its first appearance. The
// fingerprint is computed over these exact bytes, so a change in spacing or order changes it.
void write_canonical_node(const AvroNode& node, const AvroNamedTypes& types, std::vector<std::string_view>& written,
                          std::string& out) {
  switch (node.kind()) {
    case AvroKind::Null: out += "\"null\""; return;
    case AvroKind::Boolean: out += "\"boolean\""; return;
    case AvroKind::Int:
    case AvroKind::Date:
    case AvroKind::TimeMillis: out += "\"int\""; return;
    case AvroKind::Long:
    case AvroKind::TimeMicros:
    case AvroKind::TimestampMillis:
    case AvroKind::TimestampMicros:
    case AvroKind::TimestampNanos:
    case AvroKind::LocalTimestampMillis:
    case AvroKind::LocalTimestampMicros:
    case AvroKind::LocalTimestampNanos: out += "\"long\""; return;
    case AvroKind::Float: out += "\"float\""; return;
    case AvroKind::Double: out += "\"double\""; return;
    case AvroKind::Bytes: out += "\"bytes\""; return;
    case AvroKind::String:
    case AvroKind::Uuid: out += "\"string\""; return;
    case AvroKind::Decimal:
      // A decimal is written as its carrier: the named fixed definition, or plain bytes.
      if (node.as_decimal().fixed) {
        write_canonical_fixed(*node.as_decimal().fixed, written, out);
      } else {
        out += "\"bytes\"";
      }
      return;
    case AvroKind::Duration:
    case AvroKind::FixedUuid:
    case AvroKind::Fixed: write_canonical_fixed(node.as_fixed(), written, out); return;
    case AvroKind::Record: {
      const AvroRecord& r = node.as_record();
      // The name is marked before the fields are walked, so a field that refers back to this
      // record is written as a name and the recursion ends.
      if (already_written(written, r.name.view())) {
        write_avro_json_string(out, r.name.view());
        return;
      }
      out += "{\"name\":";
      write_avro_json_string(out, r.name.view());
      out += ",\"type\":\"record\",\"fields\":[";
      for (std::size_t i = 0; i < r.fields.size(); ++i) {
        if (i > 0) out += ',';
        out += "{\"name\":";
        write_avro_json_string(out, r.fields[i].name.view());
        out += ",\"type\":";
        write_canonical_node(r.fields[i].type, types, written, out);
        out += '}';
      }
      out += "]}";
      return;
    }
    case AvroKind::Enum: {
      const AvroEnum& e = node.as_enum();
      if (already_written(written, e.name.view())) {
        write_avro_json_string(out, e.name.view());
        return;
      }
      out += "{\"name\":";
      write_avro_json_string(out, e.name.view());
      out += ",\"type\":\"enum\",\"symbols\":[";
      for (std::size_t i = 0; i < e.symbols.size(); ++i) {
        if (i > 0) out += ',';
        write_avro_json_string(out, e.symbols[i].view());
      }
      out += "]}";
      return;
    }
    case AvroKind::Array:
    case AvroKind::Map:
      out += node.kind() == AvroKind::Array ? "{\"type\":\"array\",\"items\":" : "{\"type\":\"map\",\"values\":";
      write_canonical_node(node.inner(), types, written, out);
      out += '}';
      return;
    case AvroKind::Union: {
      out += '[';
      const AvroBranches& branches = node.branches();
      for (std::size_t i = 0; i < branches.size(); ++i) {
        if (i > 0) out += ',';
        write_canonical_node(branches[i], types, written, out);
      }
      out += ']';
      return;
    }
    case AvroKind::Named: {
      std::string_view name = node.reference().view();
      const AvroNode* def = find_avro_named_type(types, name);
      // The definition is expanded if it has not been written yet; otherwise the name is enough.
      // One that is itself a reference is not followed, since a self-referring placeholder like
      // the one in parse_avro_record would lead back here without end.
      if (def != nullptr && def->kind() != AvroKind::Named &&
          std::find(written.begin(), written.end(), name) == written.end()) {
        write_canonical_node(*def, types, written, out);
      } else {
        write_avro_json_string(out, name);
      }
      return;
    }
  }
}

}  // namespace

std::string avro_canonical_form(const AvroSchema& schema) {
  AvroCanonicalCell& cell = *schema.canonical;
  // Concurrent callers build the text once and the others wait for it. The text is assembled in a
  // local and moved in last, so if building throws, the cell is left empty and a later call tries
  // again.
  std::call_once(cell.once, [&] {
    std::vector<std::string_view> written;
    std::string out;
    write_canonical_node(schema.root, *schema.named_types, written, out);
    cell.text = std::move(out);
  });
  return cell.text;
}

// Works a byte at a time: the low byte of the running value, combined with the input byte, picks
// the table entry. Passing an earlier result as `fp` continues it, so hashing "ab" equals hashing
// "b" starting from the result for "a".
uint64_t crc64_avro(std::string_view bytes, uint64_t fp) noexcept {
  const auto& table = once::avro_fingerprint_table();
  for (unsigned char b : bytes) fp = (fp >> 8) ^ table[(fp ^ b) & 0xFF];
  return fp;
}

// Starts a fresh fingerprint, so empty input returns the starting constant itself.
uint64_t crc64_avro(std::string_view bytes) noexcept { return crc64_avro(bytes, once::kAvroFingerprintEmpty); }

uint64_t avro_schema_fingerprint(const AvroSchema& schema) {
  // Called for its effect of filling the cell; the next line would otherwise read a text that may
  // not have been built.
  avro_canonical_form(schema);
  return crc64_avro(schema.canonical->text);
}

// ---- Arrow fields ---------------------------------------------------------------------


namespace {

// Avro expresses null as a union branch, whereas a field has a flag, so the flag travels beside
// the type until a Field is made from both.
struct Mapped {
  DataType type;
  bool nullable = false;
};

// The full names of the records whose fields are being mapped, outermost first.
using ExpansionStack = std::vector<std::string_view>;

Result<Mapped> avro_node_to_datatype(const AvroNode& node, const AvroSchema& schema, ExpansionStack& stack);

// The stack holds the records now open, not all those seen. Two sibling fields may both use record
// P, because P is popped after the first, while P inside P is refused, since a struct type cannot
// be infinitely deep. An error return skips the pop, which has no effect because the error ends
// the whole mapping.
Result<DataType> avro_record_to_struct(const AvroRecord& record, const AvroSchema& schema, ExpansionStack& stack) {
  if (std::find(stack.begin(), stack.end(), record.name.view()) != stack.end()) {
    return avro_error(0, fmt::format("expected a non-recursive Avro schema for the record surface, got {} inside itself",
                                     record.name.view()));
  }
  stack.push_back(record.name.view());
  std::vector<Field> fields;
  fields.reserve(record.fields.size());
  for (const AvroField& f : record.fields) {
    KS_ASSIGN_OR_RETURN(Mapped m, avro_node_to_datatype(f.type, schema, stack));
    Field field(f.name, std::move(m.type), m.nullable);
    if (f.field_id) KS_TRY(field::set_field_parquet_field_id(field, *f.field_id));
    fields.push_back(std::move(field));
  }
  stack.pop_back();
  return datatype::struct_type_from_fields(std::move(fields));
}

// Nullability comes from null itself or from a union holding it; the other kinds map to non-null.
// Array items and map values pass their flag to the inner field, so an array of ["null", "int"] is
// a non-null list with nullable items.
Result<Mapped> avro_node_to_datatype(const AvroNode& node, const AvroSchema& schema, ExpansionStack& stack) {
  switch (node.kind()) {
    case AvroKind::Null: return Mapped{DataType(), true};
    case AvroKind::Record:
      // Tested before the fields are expanded, so a variant becomes a single column and not a
      // struct of two binaries.
      if (node.as_record().variant) return Mapped{DataType::of(datatype::DataTypeKindTag::Variant), false};
      {
        KS_ASSIGN_OR_RETURN(DataType t, avro_record_to_struct(node.as_record(), schema, stack));
        return Mapped{std::move(t), false};
      }
    case AvroKind::Array: {
      KS_ASSIGN_OR_RETURN(Mapped item, avro_node_to_datatype(node.inner(), schema, stack));
      Field field(Text::from_static("item"), std::move(item.type), item.nullable);
      return Mapped{datatype::serie_datatype(datatype::DataTypeKindTag::Serie, std::move(field)), false};
    }
    case AvroKind::Map: {
      KS_ASSIGN_OR_RETURN(Mapped value, avro_node_to_datatype(node.inner(), schema, stack));
      // Map keys are strings in Avro and never null; the value field alone takes its flag from the
      // schema.
      Field key(Text::from_static("key"), DataType::of(datatype::DataTypeKindTag::Utf8String), false);
      Field val(Text::from_static("value"), std::move(value.type), value.nullable);
      KS_ASSIGN_OR_RETURN(DataType entries_type, datatype::struct_type_from_fields({std::move(key), std::move(val)}));
      Field entries(Text::from_static("entries"), std::move(entries_type), false);
      KS_ASSIGN_OR_RETURN(DataType map, datatype::map_datatype(std::move(entries), false));
      return Mapped{std::move(map), false};
    }
    case AvroKind::Union: {
      const AvroBranches& branches = node.branches();
      const AvroNode* other = nullptr;
      std::size_t others = 0;
      bool has_null = false;
      // Where null stands does not matter: ["null", "int"] and ["int", "null"] both give a
      // nullable Int32, while ["int"] gives one that is not nullable. Two or more branches besides
      // null have no single column type and are refused.
      for (const AvroNode& b : branches) {
        if (b.kind() == AvroKind::Null) {
          has_null = true;
        } else {
          other = &b;
          ++others;
        }
      }
      // Reached by an empty union or one holding nothing but null; both map to the null type.
      if (others == 0) return Mapped{DataType(), true};
      if (others > 1) {
        return avro_error(0, fmt::format("expected an Avro union of null and at most one branch for the record "
                                         "surface, got {} branches",
                                         branches.size()));
      }
      KS_ASSIGN_OR_RETURN(Mapped m, avro_node_to_datatype(*other, schema, stack));
      // Sets the flag but never clears it, so a branch that is already nullable stays so.
      if (has_null) m.nullable = true;
      return m;
    }
    case AvroKind::Named: {
      const AvroNode* def = find_avro_named_type(*schema.named_types, node.reference().view());
      if (def == nullptr) return error_avro_declared_type(node.reference().view());
      // Passes the same stack on, so a record that reaches itself through a reference is caught in
      // avro_record_to_struct.
      return avro_node_to_datatype(*def, schema, stack);
    }
    // The kinds for which avro_scalar_data_type returns an empty optional all have their own case
    // above, so the dereference below has a value. A new composite kind needs a case here too.
    default: {
      KS_ASSIGN_OR_RETURN(std::optional<DataType> t, avro_scalar_data_type(node));
      return Mapped{std::move(*t), false};
    }
  }
}

}  // namespace

// The resulting type is a struct whatever the root is. A record root supplies the fields and the
// last part of its name, so "a.b.C" gives "C" and `root_name` goes unused. Any other root is
// wrapped: the schema "long" with root name "row" gives a field "row" holding one non-null Int64
// field called "value".
Result<Field> avro_schema_to_field(const AvroSchema& schema, std::string_view root_name) {
  ExpansionStack stack;
  if (schema.root.kind() == AvroKind::Record) {
    const AvroRecord& record = schema.root.as_record();
    std::string_view name = record.name.view();
    auto dot = name.rfind('.');
    if (dot != std::string_view::npos) name = name.substr(dot + 1);
    KS_ASSIGN_OR_RETURN(DataType t, avro_record_to_struct(record, schema, stack));
    return Field(Text::copy_unchecked(name), std::move(t), false);
  }
  KS_ASSIGN_OR_RETURN(Mapped m, avro_node_to_datatype(schema.root, schema, stack));
  KS_ASSIGN_OR_RETURN(DataType t, datatype::struct_type_from_fields({Field(Text::from_static("value"), std::move(m.type), m.nullable)}));
  return Field(Text::copy_unchecked(root_name), std::move(t), false);
}

}  // namespace kestrum::avro
