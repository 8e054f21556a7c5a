#pragma once
// Reading Avro data written under one schema (the writer's) as another (the
// reader's): reader field defaults turned into values, the writer schema
// compiled against the reader schema once into a plan, and datums decoded by
// walking that plan. A resolution is immutable once compiled and may be shared
// by any number of decodes on any threads.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kestrum/avro/datum.h"
#include "kestrum/avro/schema.h"
#include "kestrum/error/error.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::avro {

// ---- Defaults ---------------------------------------------------------------------------

inline constexpr uint64_t kAvroDefaultDepthLimit = 64;

// The value a datum of `type` would decode to, from a default written in the
// reader schema.
Result<Scalar> avro_default_value(const AvroNode& type, const Scalar& value, const AvroNamedTypes& types,
                                  uint64_t depth);

// ---- Plans -----------------------------------------------------------------------------


struct AvroRecordPlan;
struct AvroEnumPlan;

struct AvroPlan {
  enum class Kind : uint8_t { Leaf, Record, NamedRecord, Array, Map, Enum, WriterUnion, Unresolvable };
  Kind kind = Kind::Leaf;
  AvroWireClass wire;  // Leaf
  AvroNode reader;     // Leaf
  std::shared_ptr<const AvroRecordPlan> record;
  std::pair<std::string, std::string> names;  // NamedRecord: writer and reader full names
  std::shared_ptr<const AvroPlan> inner;      // Array items, Map values
  std::shared_ptr<const AvroEnumPlan> enumeration;
  std::shared_ptr<const std::vector<AvroPlan>> branches;  // WriterUnion
  std::string message;                                   // Unresolvable: the rendered refusal
};

struct AvroRecordStep {
  bool read = false;
  AvroPlan plan;       // read
  std::size_t slot = 0;
  AvroNode skip_node;  // skip
};

struct AvroRecordPlan {
  bool variant = false;
  std::vector<Text> names;  // Struct shape: reader field names, slot order
  std::size_t metadata_slot = 0;
  std::size_t value_slot = 0;
  std::vector<AvroRecordStep> steps;
  std::vector<std::pair<std::size_t, Scalar>> defaults;
};

struct AvroEnumPlan {
  std::vector<std::optional<Text>> symbols;  // per writer index
  std::optional<Text> default_symbol;
  std::vector<Text> writer_symbols;
};

using AvroRecordPlans = std::map<std::pair<std::string, std::string>, std::shared_ptr<const AvroRecordPlan>>;

struct AvroResolution {
  AvroPlan root;
  AvroRecordPlans records;
  std::shared_ptr<const AvroNamedTypes> writer_types;
  std::shared_ptr<const AvroNamedTypes> reader_types;
};

Result<std::shared_ptr<const AvroResolution>> compile_avro_resolution(const AvroSchema& writer,
                                                                      const AvroSchema& reader);

// One datum written under the writer schema, read as the reader schema.
// `remaining` is the node budget of the datum.
Result<Scalar> decode_avro_datum_with_plan(const AvroResolution& resolution, const DocumentLimits& limits,
                                           const AvroPlan& plan, AvroCursor& cursor, uint64_t depth,
                                           uint64_t& remaining);

}  // namespace kestrum::avro
