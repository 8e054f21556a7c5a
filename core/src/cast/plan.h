#pragma once
// Cast plans: one cast compiled from a source Arrow field layout into a
// target Field, then applied to any number of arrays, columns and record
// batches of that layout (apply.h, batch.h).
//
// Compiling reads the two schemas only: it validates the target, picks for
// every nested position of the target the kernel that produces it from which
// source position, and records the Arrow data types both sides must have. A
// pair of layouts that can never convert either fails here or, when only
// values could refuse it (a column of nulls converts to anything), becomes a
// node that refuses the first exposed value. A compiled plan never changes
// and holds no column, so one plan serves every thread at once.
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestrum/cast/options.h"
#include "kestrum/error/record_error.h"
#include "kestrum/error/try.h"
#include "kestrum/field/field.h"
#include "kestrum/scalar/scalar.h"
#include "kestrum/serie/proven.h"

namespace kestrum::cast {

using datatype::DataType;
using field::Field;

// Which kernel produces a node's values.
enum class PlanNodeKind : uint8_t {
  Pass,              // nothing to do: the input already has the target layout
  ArrowCast,         // the Arrow library's cast, masked and with the plan's safety
  Relabel,           // the input's bytes under the target type (same value width)
  ViaBinary,         // through Arrow Binary, for byte and text layouts Arrow does not cast directly
  WkbGeometry,       // bytes read as WKB into a geometry or geography column
  WktText,           // geometry or geography values written as WKT text
  UuidValues,        // raw bytes or text read as UUIDs
  StringValues,      // text kinds with a charset, width or bound to keep
  ByteValues,        // byte kinds with a bound or view layout to keep
  SecurityCodes,     // market codes and security identifiers
  UrlValues,         // texts read as URLs
  UrnValues,         // texts read as URNs
  MimeTypeValues,    // texts read as MIME types
  MediaTypeValues,   // texts read as media types
  TimezoneValues,    // texts read as time zones, written as canonical names
  VersionValues,     // texts read as versions, written in their canonical text
  TemporalReading,   // temporal values written in their classic ISO spellings
  DecimalText,       // texts read as decimals by the system's own reader
  TemporalText,      // texts read as dates, times, datetimes and durations
  NullsOnly,         // a pair that never converts a value: only null rows pass
  Struct,            // children matched by name, absent ones filled
  Union,             // each member's child cast through its own node, type ids and offsets kept
  List,              // items cast through the one child, offsets kept
  Map,               // entries cast through the one child, offsets kept
  DictionaryValues,  // dictionary values cast through the one child, keys kept
                     // (a source that is no dictionary is cast, then encoded)
  RunEnd,            // run values cast through the one child, run ends kept
                     // (a source that is not run-end encoded is cast, then encoded)
  ViaType,           // decoded to an intermediate Arrow type first, then the one child
  Wrapped,           // the one child's cast, then the Arrow library's cast (or a relabel) to the target
};

std::string_view plan_node_kind_name(PlanNodeKind kind) noexcept;

struct PlanNode;

// One child of a struct node: a present child reads the source column at
// `source_index` through `node`; an absent child is filled from `target`
// (nulls, or its default when required). A write's cast refuses an absent
// required child instead, at its path, once a row would show it.
struct ChildEntry {
  std::unique_ptr<PlanNode> node;  // null for an absent child
  int source_index = -1;
  std::optional<Field> absent_target;
  std::string absent_path;
  bool refuse_absent = false;
};

struct PlanNode {
  Field target{Text(), DataType(), true};  // the field this node produces
  std::string path;   // "$" then one segment per level
  PlanNodeKind kind = PlanNodeKind::Pass;
  std::shared_ptr<arrow::DataType> source_type;  // what the input must be
  std::shared_ptr<arrow::DataType> target_type;  // what the result must be
  // List, Map, DictionaryValues, RunEnd and ViaType: the one child node.
  std::unique_ptr<PlanNode> child;
  // Struct: one entry per target child, in target order. Union: one entry
  // per target member, `source_index` holding the member's type id.
  std::vector<ChildEntry> entries;
  // ViaType: the Arrow type the input is decoded to before the child runs.
  std::shared_ptr<arrow::DataType> via_type;
  // StringValues: the text, uuid or code kind the source carries in its
  // extension entries, whose stored form is read before the target's rule.
  std::optional<DataType> source_kind;
  // NullsOnly: why no value converts.
  std::string reason;
  bool safe = true;
  bool strict = false;
  bool refuse_nulls = false;
  CastRepresentation representation = CastRepresentation::Value;
  bool nulls_forbidden = false;
  bool null_check_exempt = false;
  bool blank_to_null = false;
};

class ArrowCastPlan;
using PlanHandle = std::shared_ptr<const ArrowCastPlan>;

class ArrowCastPlan {
 public:
  struct Parts {
    std::shared_ptr<arrow::Field> source;
    Field target{Text(), DataType(), true};
    PlanNode root;
    std::shared_ptr<arrow::Schema> target_schema;
    std::shared_ptr<arrow::Schema> source_schema;
    CastOptions options;
    bool is_identity = false;
    serie::ProvenValues proven_for_arrow = serie::ProvenValues::unknown();
    serie::ProvenValues proven_for_column = serie::ProvenValues::unknown();
  };
  explicit ArrowCastPlan(Parts parts) : parts_(std::move(parts)) {}

  const std::shared_ptr<arrow::Field>& source() const noexcept { return parts_.source; }
  const Field& target() const noexcept { return parts_.target; }
  const PlanNode& root() const noexcept { return parts_.root; }
  // Present only for a table plan (a non-nullable struct target over a
  // Struct source).
  const std::shared_ptr<arrow::Schema>& target_schema() const noexcept { return parts_.target_schema; }
  // Present only for a plan compiled for record batches.
  const std::shared_ptr<arrow::Schema>& source_schema() const noexcept { return parts_.source_schema; }
  const CastOptions& options() const noexcept { return parts_.options; }
  bool safe() const noexcept { return parts_.options.safe; }
  CastNullability nullability() const noexcept { return parts_.options.nullability; }
  CastRepresentation representation() const noexcept { return parts_.options.representation; }
  bool is_identity() const noexcept { return parts_.is_identity; }
  // What the cast result's values are known to satisfy, when the input came
  // from plain Arrow data, and when it came from a column (whose values were
  // checked as the column was built).
  const serie::ProvenValues& proven_for_arrow() const noexcept { return parts_.proven_for_arrow; }
  const serie::ProvenValues& proven_for_column() const noexcept { return parts_.proven_for_column; }

  Parts& parts_for_compiler() noexcept { return parts_; }

 private:
  Parts parts_;
};

// The options one target field is compiled under: a field the system fills
// itself is not held to "strict" nullability. A digest holder
// ("DIGEST:role" = "holder") never is; a computed field (any of
// "TRANSFORM:expression", "TRANSFORM:function", "TRANSFORM:sources",
// "PARTITION:sources", "PARTITION:transform") is not when the options carry
// the transform switch. `safe` and `representation` never change.
CastOptions field_cast_options(const CastOptions& options, const Field& field);

// ---- Compilation ------------------------------------------------------------

// What the values a node tree yields are known to satisfy. Leaves whose
// kernels check every value they write (string, byte, security-code, UUID,
// URL and URN values) and leaves that only pass nulls are proven; a `Pass`
// leaf is proven when the input came from a column; every other leaf is
// unknown. A struct holds one entry per child (an absent child, filled by
// the system, is proven), a union one per member, the list, map,
// dictionary-values, run-end and wrapped nodes one for their child (a map
// whose entries are proven is proven); a `ViaType` node is its child's entry.
serie::ProvenValues build_proven_value_tree(const PlanNode& node, bool column_input);

// The plan from a source Arrow field to a target field.
ArrowResult<std::shared_ptr<ArrowCastPlan>> compile_cast_plan(const std::shared_ptr<arrow::Field>& source,
                                                              const Field& target, const CastOptions& options);
// The same from a source Field, through its Arrow projection.
ArrowResult<std::shared_ptr<ArrowCastPlan>> compile_cast_plan_for_field(const Field& source, const Field& target,
                                                                        const CastOptions& options);

// For each target child in order, the position of the source child of the
// same name (ASCII letter case ignored), or none. Two source children, or two
// target children, whose names differ only in ASCII letter case are refused
// as ambiguous, naming the later one.
ArrowResult<std::vector<std::optional<int>>> match_fields_ascii_case_insensitive(
    const arrow::FieldVector& source, std::span<const Field> target);

// Whether both fields carry the same "ARROW:extension:name" and
// "ARROW:extension:metadata" entries (byte for byte), or both lack them.
bool extension_identity_equal(const arrow::Field& a, const arrow::Field& b);

// Whether the empty text is a value of the data type (looking through
// sequences, dictionaries and run-end layers): true for the byte and text
// layouts and intervals, and for a code type whose empty text converts.
bool accepts_empty_text(const DataType& dtype);

// Whether the data type is a struct or map, or reaches one through sequence
// items, dictionary values, run-end values or union members.
bool has_nested_record(const DataType& dtype);

}  // namespace kestrum::cast
