#pragma once
// Default values of data types and fields.
//
// Every data type has one canonical default value and every field one
// default derived from its data type and nullability. Defaults are made in
// two stages: the planner walks the data type into a DefaultPlan, a compact
// tree that says what the default is, how many values (nodes) and zero bytes
// it would hold and whether it is a logical null, and refuses a default
// beyond the node and byte limits before anything is built; the builder then
// turns an accepted plan into one canonical Scalar, and the typing step
// restates that value at the exact data type. The same plan answers, without
// building anything, whether a value is the default.
//
// Planning failures are located at the position where they are decided
// ("$.a.b: struct node count overflowed") and reach callers as
// InvalidDataType of kind "DefaultValue"; failures of called operations pass
// through unchanged. Everything here is a pure function of its inputs.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/datatype/datatype.h"
#include "kestrum/error/error.h"
#include "kestrum/field/field.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::datatype {

inline constexpr uint64_t DEFAULT_NODE_LIMIT = 1'000'000;
inline constexpr uint64_t DEFAULT_BYTE_LIMIT = 67'108'864;

enum class DefaultVariant : uint8_t {
  Null,
  VariantNull,
  False,
  SignedZero,
  UnsignedZero,
  FloatZero,
  DecimalZero,
  Decimal256Zero,
  IntervalZero,
  EmptyText,
  ZeroBytes,
  EmptySerie,
  Record,
  Repeat,
  UnionRow,
  EmptyMap,
  EmptyPoint,
  NilUuid,
  ZeroVersion,
  FileUrl,
  NilUrn,
  NaiveZone,
  OctetStream,
  OctetStreamMedia,
};

struct DefaultPlan {
  DefaultVariant variant = DefaultVariant::Null;
  uint64_t nodes = 1;  // values the built default holds, nested ones counted
  uint64_t bytes = 0;  // zero bytes it holds
  bool null = false;   // the default is a logical null
  TimeUnit layout = TimeUnit::MonthDayNano;  // IntervalZero
  uint64_t width = 0;                        // ZeroBytes
  int32_t count = 0;                         // Repeat
  int8_t type_id = 0;                        // UnionRow
  // Record: one plan per child; Repeat and UnionRow: the one inner plan.
  std::vector<DefaultPlan> children;
};

// One step of the planner's position.
struct DefaultPathSegment {
  enum class Kind : uint8_t { FieldName, SerieItem, UnionMember, DictionaryValue, RunEndValues };
  Kind kind;
  std::string_view name;  // FieldName: borrowed from the data type being planned
  int8_t type_id = 0;     // UnionMember
};
using DefaultPath = std::vector<DefaultPathSegment>;

// "$" then the segments: ".name" or "[\"quoted name\"]", "[]", ".union[-3]",
// ".dictionary_value", ".run_end_values".
std::string render_default_path(const DefaultPath& path);

// A planning failure: an Error of a called operation, or a located text.
struct DefaultFailure {
  enum class Kind : uint8_t { Called, Unconstructible, Refused };
  Kind kind;
  std::string text;            // located: "{path}: {message}"
  std::optional<Error> error;  // Called
};

template <class T>
using DefaultResult = std::expected<T, DefaultFailure>;

DefaultFailure refused_default_error(const DefaultPath& path, std::string_view message);
DefaultFailure unconstructible_default_error(const DefaultPath& path, std::string_view message);
// InvalidDataType "DefaultValue" with the located text; a Called failure
// gives its own Error.
Error default_failure_error(DefaultFailure failure);
// InvalidDataType "DefaultValue": "{location}: default allocation could not
// be reserved: {reason}".
Error default_allocation_error(std::string_view location, std::string_view reason);

// Refused when nodes > 1000000 (tested first) or bytes > 67108864.
std::expected<void, DefaultFailure> check_default_limits(uint64_t nodes, uint64_t bytes, const DefaultPath& path);

DefaultResult<DefaultPlan> plan_default(const DataType& dtype, DefaultPath& path);

// The preamble every default entry point shares: the schema limits (label
// "DefaultValue"), the parameter check, then the plan, whose failure becomes
// the DefaultValue error.
Result<DefaultPlan> checked_default_plan(const DataType& dtype);
// The logical null of a nullable position; nothing when the type's layout
// cannot hold one.
DefaultResult<std::optional<DefaultPlan>> plan_null_default(const DataType& dtype, DefaultPath& path);
DefaultResult<DefaultPlan> plan_required_default(const Field& field, DefaultPath& path);
DefaultResult<DefaultPlan> plan_item_default(const Field& field, DefaultPath& path);
DefaultResult<DefaultPlan> union_default_row(int8_t type_id, DefaultPlan plan, const DefaultPath& path);

// The canonical value of an accepted plan.
Result<Scalar> build_default_value(const DefaultPlan& plan);

// The canonical default restated at the data type: integers, floats,
// decimals and temporal values at the type's kind and parameters, texts and
// bytes at its string or byte kind, series at their serie kind; a struct
// stays the sequence of its typed field values in declared order and a union
// the row [type id, typed value]. Only the value forms the builder makes are
// expected.
Result<Scalar> typed_default_scalar(const DataType& dtype, const Scalar& canonical);

// A field's default: the null Scalar for a nullable field whose layout holds
// a null, else the default of its data type.
Result<Scalar> default_scalar_of_field(const Field& field);

// Whether `value` is the default the plan describes, in any canonical form a
// caller may hold. Never fails.
bool is_default_for_datatype(const DefaultPlan& plan, const Scalar& value);

// Whether `value` stands for a null of the data type, looking through
// dictionaries, run-end encoding and union rows.
bool is_logical_null_value(const DataType& dtype, const Scalar& value);

}  // namespace kestrum::datatype
