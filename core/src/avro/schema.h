#pragma once
// The Avro schema model: a tree of AvroNodes with a table of the named types
// (record, enum, fixed and the logical types built on a fixed), parsed from a
// value tree or from JSON text under a depth limit. Definitions are shared and
// never change, so copying a node or a schema never copies a definition.
//
// A finished AvroSchema is immutable apart from its canonical-form cell, which
// is filled once under a one-time initialisation; any thread may read it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kestrum/avro/kind.h"
#include "kestrum/datatype/datatype.h"
#include "kestrum/error/error.h"
#include "kestrum/json/parser.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::avro {

using json::DocumentLimits;

// Schema nesting never goes deeper than this, whatever the limits say.
inline constexpr uint64_t kAvroMaxSchemaDepth = 384;

struct AvroRecord;
struct AvroEnum;
struct AvroFixed;
struct AvroDecimal;
class AvroNode;
using AvroBranches = std::vector<AvroNode>;

class AvroNode {
 public:
  AvroNode() noexcept = default;
  static AvroNode leaf(AvroKind kind) { return AvroNode(kind, std::monostate{}); }
  static AvroNode record(std::shared_ptr<const AvroRecord> r) { return AvroNode(AvroKind::Record, std::move(r)); }
  static AvroNode enumeration(std::shared_ptr<const AvroEnum> e) { return AvroNode(AvroKind::Enum, std::move(e)); }
  // Fixed, Duration or FixedUuid over a fixed.
  static AvroNode fixed(AvroKind kind, std::shared_ptr<const AvroFixed> f) { return AvroNode(kind, std::move(f)); }
  static AvroNode decimal(std::shared_ptr<const AvroDecimal> d) { return AvroNode(AvroKind::Decimal, std::move(d)); }
  // Array (items) or Map (values).
  static AvroNode container(AvroKind kind, AvroNode inner) {
    return AvroNode(kind, std::make_shared<const AvroNode>(std::move(inner)));
  }
  static AvroNode union_of(AvroBranches branches);
  static AvroNode named(Text full_name) { return AvroNode(AvroKind::Named, std::move(full_name)); }

  AvroKind kind() const noexcept { return kind_; }
  std::string_view kind_name() const noexcept { return avro_kind_name(kind_); }

  const AvroRecord& as_record() const { return *std::get<std::shared_ptr<const AvroRecord>>(payload_); }
  const AvroEnum& as_enum() const { return *std::get<std::shared_ptr<const AvroEnum>>(payload_); }
  const AvroFixed& as_fixed() const { return *std::get<std::shared_ptr<const AvroFixed>>(payload_); }
  const AvroDecimal& as_decimal() const { return *std::get<std::shared_ptr<const AvroDecimal>>(payload_); }
  const AvroNode& inner() const { return *std::get<std::shared_ptr<const AvroNode>>(payload_); }
  const AvroBranches& branches() const { return *std::get<std::shared_ptr<const AvroBranches>>(payload_); }
  const Text& reference() const { return std::get<Text>(payload_); }

 private:
  using Payload = std::variant<std::monostate, std::shared_ptr<const AvroRecord>, std::shared_ptr<const AvroEnum>,
                               std::shared_ptr<const AvroFixed>, std::shared_ptr<const AvroDecimal>,
                               std::shared_ptr<const AvroNode>, std::shared_ptr<const AvroBranches>, Text>;
  AvroNode(AvroKind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  AvroKind kind_ = AvroKind::Null;
  Payload payload_;
};

struct AvroField {
  std::optional<Scalar> default_value;
  AvroNode type;
  Text name;
  std::optional<int32_t> field_id;
  std::vector<Text> aliases;  // as written
};

struct AvroRecord {
  std::vector<Text> aliases;  // full names
  std::vector<AvroField> fields;
  Text name;  // full name
  bool variant = false;
};

struct AvroEnum {
  std::vector<Text> aliases;
  Text name;
  std::optional<Text> default_symbol;
  std::vector<Text> symbols;
};

struct AvroFixed {
  std::vector<Text> aliases;
  Text name;
  uint64_t size = 0;
};

struct AvroDecimal {
  std::shared_ptr<const AvroFixed> fixed;  // none: over bytes
  uint32_t precision = 0;
  uint32_t scale = 0;
};

// Full name -> the defining node.
using AvroNamedTypes = std::unordered_map<std::string, AvroNode>;

// The Parsing Canonical Form, computed once per schema and shared by copies.
struct AvroCanonicalCell {
  std::once_flag once;
  std::string text;
};

struct AvroSchema {
  Scalar document;    // as received
  Scalar normalised;  // objects as structs with text names, sequences as series
  std::shared_ptr<const AvroNamedTypes> named_types;
  std::shared_ptr<AvroCanonicalCell> canonical;
  AvroNode root;
};

// ---- Parsing ------------------------------------------------------------------------

// A value tree as a schema; the depth limit is the smaller of max_depth and 384.
Result<AvroSchema> parse_avro_schema(const Scalar& value, const DocumentLimits& limits);
// JSON text read under the limits, then parsed.
Result<AvroSchema> parse_avro_schema_json(std::string_view text, const DocumentLimits& limits);
// A JSON document as a value tree: objects are struct values, arrays serie
// values, strings text, numbers integers or floats.
Result<Scalar> scalar_from_json_document(const json::DocumentNode& node);
Result<Scalar> normalise_avro_schema_document(const Scalar& value);

// The definition of a named type, or nothing.
const AvroNode* find_avro_named_type(const AvroNamedTypes& types, std::string_view full_name);
// The definition of a Named node, or "expected a declared Avro type named {name}".
Result<const AvroNode*> lookup_named_type(const AvroNamedTypes& types, const Text& full_name);

// The stable hash of a schema goes by its normalised document, as its
// equality and order do.
uint64_t avro_schema_stable_hash(const AvroSchema& schema);

// The decimal of "precision" and "scale" members, or nothing when invalid.
std::optional<AvroDecimal> decimal_from_avro_attributes(std::shared_ptr<const AvroFixed> fixed, const Scalar& object);

// ---- Data types ------------------------------------------------------------------------

// The data type of a scalar node; nothing for records, arrays, maps, unions
// and references.
Result<std::optional<DataType>> avro_scalar_data_type(const AvroNode& node);

// ---- Canonical form -----------------------------------------------------------------

std::string avro_canonical_form(const AvroSchema& schema);
uint64_t avro_schema_fingerprint(const AvroSchema& schema);
uint64_t crc64_avro(std::string_view bytes) noexcept;
// The fingerprint continued over `bytes` from `fp`, so that a fingerprint
// over several pieces needs no joined copy.
uint64_t crc64_avro(std::string_view bytes, uint64_t fp) noexcept;

}  // namespace kestrum::avro
