#pragma once
// Entry records: a list of valued entries followed by a list of names, with
// their total order. An entry is a value with an optional name, an optional
// data type (its kind), an optional flag and a shared map of attributes.
#include <compare>
#include <optional>
#include <vector>

#include "kestrum/datatype/datatype.h"
#include "kestrum/metadata/metadata.h"
#include "kestrum/scalar/scalar.h"
#include "kestrum/string/text.h"

namespace kestrum::options {

struct ValueEntry {
  Scalar value;
  std::optional<Text> name;
  std::optional<DataType> kind;
  std::optional<bool> flag;
  metadata::Metadata attributes;
};

struct EntryRecord {
  std::vector<ValueEntry> entries;
  std::vector<Text> names;
};

// Entries by value (the order of scalars), then name, kind, flag (each
// absent first; names bytewise, a prefix first) and attributes (equal at once
// when both share one map, else entry by entry in key order).
std::strong_ordering compare_value_entries(const ValueEntry& a, const ValueEntry& b);

// Entries pair by pair, then the record with fewer entries first, then the
// names pair by pair (bytewise), then the record with fewer names first.
std::strong_ordering compare_entry_lists(const EntryRecord& a, const EntryRecord& b);

}  // namespace kestrum::options
