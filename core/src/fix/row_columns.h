#pragma once
// What a FIX row's two directions share (a message into a row, a row or its
// entries back into a message): the facts read from a schema's columns.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/datatype/datatype.h"
#include "kestrum/error/error.h"
#include "kestrum/field/field.h"

namespace kestrum::fix {

class FixRegistry;

namespace row_columns {

inline constexpr int32_t kMaxCount = 2'147'483'647;
inline constexpr uint32_t kEntryLevels = 3;
inline constexpr int32_t kSourceUrl = 65026;

inline bool is_named(const Field& f, std::string_view name) { return f.name().view() == name; }

using datatype::DataTypeKindTag;

struct ColumnTags {
  std::optional<int32_t> tag;
  std::optional<int32_t> counter;
  bool shared = false;  // another column carries the same tag
  bool residual = false;  // fixentries
  bool residual_count = false;  // nofixentries
  bool null_as_is = false;  // a null fits the column as it is
  bool schema_tag = false;  // the tag is one the message holds typed
  bool group = false;  // a serie of structs: a stated group is reshaped to it
  // A leaf column whose stored form is exactly its own scalar kind (a
  // boolean, integer, UUID or plain text): a non-null value of that kind
  // needs no fitting.
  bool plain_leaf = false;
  // A column of plain UTF-8 text: a number fits it as its text form.
  bool plain_text = false;
  // An instant column of a resolution unit: an instant in its own unit and
  // zone is in its stored form.
  bool instant = false;
  datatype::TimeUnit instant_unit = datatype::TimeUnit::Nanosecond;
  uint32_t instant_zone = 0;
  // A group or struct column's members' own tag and counter, read with the
  // layout; empty for any other column and for members met deeper down.
  std::vector<ColumnTags> members;
  bool members_read = false;
  // Another column counts the same group: neither represents its entry.
  bool counter_shared = false;
  // A group column whose members are each a leaf with a tag of its own (no
  // counter, no two alike): a member entry finds its member by tag alone.
  bool plain_members = false;
  // A group column no two of whose members are named alike loosely.
  bool distinct_members = false;
  std::optional<int32_t> effective() const { return counter ? counter : tag; }
};

// Each column's facts: its tag and counter, what it is named for, the kind of
// value it stores, and, for a group or struct, its members' own.
Result<std::vector<ColumnTags>> column_layout(const FixRegistry* registry, std::span<const Field> columns);
// The struct element of a serie of structs (a repeating group's column).
const Field* group_element(const Field& f);
bool is_nested_type(const DataType& t);
// Whether a text is a count written in decimal (an optional "+" in front)
// equal to `n`.
bool states_count(const std::optional<std::string>& text, std::size_t n);

}  // namespace row_columns
}  // namespace kestrum::fix
