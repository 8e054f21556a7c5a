#pragma once
// Schema compatibility normalisation: rewriting a data type (or a field) into
// the nearest form an outside engine (Spark, Polars, pandas, Iceberg) can
// hold, without touching values. Changes of representation that keep every
// value are made (a wider integer, one string layout for another, dropping a
// dictionary or run-end encoding); anything that needs a value cast, or a
// kind the engine has no conservative equivalent for, is refused with
// InvalidDataType named after the target ("SparkCompatibility") and a
// message "{value path}: {reason}". The arrow target changes nothing.
//
// Unchanged subtrees are never copied: each rule answers a cheap copy of its
// input with the changed flag clear.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/datatype/datatype.h"
#include "kestrum/error/error.h"
#include "kestrum/field/field.h"
#include "kestrum/string/text.h"
#include "kestrum/string/word.h"

namespace kestrum::datatype {

enum class CompatibilityTarget : uint8_t { Arrow, Spark, Polars, Pandas, Iceberg };

Word compat_target_label(CompatibilityTarget target) noexcept;               // "SparkCompatibility"
// Reads one of the five scheme words (exactly); InvalidDataType
// "Compatibility" otherwise.
Result<CompatibilityTarget> compat_target_from_scheme(std::string_view scheme);

// A step from the root to the node being normalised.
struct ValuePathStep {
  enum class Kind : uint8_t { Child, Item, Entries, DictionaryValues, RunEnds, RunEndValues };
  Kind kind;
  Text name;  // Child: the child's name; Item: the item field's name
};
using ValuePath = std::vector<ValuePathStep>;

// Appends the steps: ".name" (or "[\"name\"]" for a name that is no plain
// identifier of at most 32 bytes), "[]" for an item, ".entries",
// ".dictionary_value", ".run_ends", ".run_end_values".
void write_value_path(std::string& out, const ValuePath& path);

template <class T>
struct Normalized {
  T value;
  bool changed = false;
};

// `path` is the path of the node; it is extended and restored on the way.
Result<Normalized<DataType>> normalize_datatype_for_target(CompatibilityTarget target, const DataType& t,
                                                           ValuePath& path);
// The field rebuilt only when its data type changed; `path` already names it.
Result<Normalized<Field>> normalize_child_field(CompatibilityTarget target, const Field& f, ValuePath& path);

// InvalidDataType {label, "$" + path + ": " + reason}.
Error compat_error(CompatibilityTarget target, const ValuePath& path, std::string_view reason);

// The entries: read the target, check the schema limits under its label,
// then answer the input (arrow) or its normalisation.
Result<DataType> datatype_into_compat(DataType t, std::string_view target);
Result<Field> field_into_compat(Field f, std::string_view target);

}  // namespace kestrum::datatype
