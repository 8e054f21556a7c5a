#pragma once
// FIX rows: a message as the row of a struct schema (columns filled by the
// FIX tag they carry, the residual `fixentries` holding what no column
// represents) and a message rebuilt from such a row.
#include <cstdint>
#include <optional>
#include <utility>
#include <span>
#include <string>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/field/field.h"
#include "kestrum/fix/message.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::fix {

using ArrivalEntry = FixMsg::Entry;

// One entry as the `fixentry` struct of nesting `level` (1 to 3): tag,
// name, value and the nested entries (structs below level 3, the JSON text
// of a sequence of entries at level 3).
Scalar entry_scalar(const ArrivalEntry& entry, uint32_t level = 1);
// A sequence of entries as JSON: an array of [tag, name, value, children].
std::string arrival_entries_json(std::span<const ArrivalEntry> entries);
// The entries a `fixentries` cell holds: null and empty text give none; a
// sequence of `fixentry` structs one per element; other text is read as a
// JSON sequence of entries under the document limits.
Result<std::vector<ArrivalEntry>> read_arrival_entries(const Scalar& value);

// The message as the row of `schema` (one value per column, in column
// order). A value a nullable column cannot hold becomes null with a warning;
// a non-nullable column refuses it.
Result<Scalar> into_schema_row(const FixMsg& message, const Field& schema);
// As into_schema_row, the row's values appended to `out` (left as it was
// but for values already appended when it fails).
Status append_schema_row(const FixMsg& message, const Field& schema, std::vector<Scalar>& out);

// The message a row of `schema` holds (one value per column): typed columns
// fill the holders, other tagged columns the content, `fixentries` brings
// back what no column held.
Result<FixMsg> message_from_columns(FixMsg::Registry registry, const Field& schema, std::span<const Scalar> values);
Result<FixMsg> message_from_row(FixMsg::Registry registry, const Field& schema, const Scalar& row);

// A row value given from outside (records and mappings) shaped for
// `field` before it becomes a message: each record or mapping under a
// struct goes entry by entry through fix_row_entry, each item of a serie or
// map under the item field; anything else is answered unchanged.
Result<Scalar> fix_row_value(const Field& field, Scalar value);
// One (key, value) entry of such a record: a text key answers itself with
// the value shaped for the first of `fields` named exactly so, or the value
// unchanged when none is; any other key answers nothing.
Result<std::optional<std::pair<Text, Scalar>>> fix_row_entry(std::span<const Field> fields, const Scalar& key,
                                                             Scalar value);

}  // namespace kestrum::fix
