#pragma once
// Member readers and builders of the Iceberg JSON documents: the lookups the
// readers share (absent and null alike, integers of a width) and the
// insertion-ordered object the writers build.
//
// Thread-safety: pure functions over the caller's values.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrum/error/error.h"

#include "kestrum/json/parser.h"
#include "kestrum/string/text.h"

namespace kestrum::iceberg {

// True when the member is missing or holds null.
bool member_absent(const json::DocumentNode* node) noexcept;
// The member as a signed 64-bit integer; nothing when absent, of another kind
// or out of range.
std::optional<int64_t> member_int64(const json::DocumentNode& object, std::string_view key);
// The member as a signed 32-bit integer; nothing when it is not one.
std::optional<int32_t> member_int32(const json::DocumentNode& object, std::string_view key);
// The member's text when it is a string.
const Text* member_string(const json::DocumentNode& object, std::string_view key);

// The checked readers of optional snapshot and reference members (absent
// and null alike are none); a member of another kind is refused naming the
// member and its owner ("snapshot", "snapshot reference").
Result<std::optional<int64_t>> read_int64_member(const json::DocumentNode& object, std::string_view name,
                                                 std::string_view owner);
Result<std::optional<int32_t>> read_int32_member(const json::DocumentNode& object, std::string_view name,
                                                 std::string_view owner);
Result<std::optional<Text>> read_text_member(const json::DocumentNode& object, std::string_view name);
// A snapshot's "summary" object as (key, value) texts in document order;
// absent or null is the empty summary. Values must be texts and keys unique.
Result<std::vector<std::pair<Text, Text>>> read_snapshot_summary(const json::DocumentNode& snapshot,
                                                                 int64_t snapshot_id);

json::DocumentNode int_value(int64_t value);
json::DocumentNode text_value(std::string_view text);
json::DocumentNode text_value(const Text& text);

// An object built key by key in writing order.
class ObjectBuilder {
 public:
  ObjectBuilder& add(std::string_view key, json::DocumentNode value);
  json::DocumentNode build() &&;

 private:
  json::DocumentNode::Object members_;
};

}  // namespace kestrum::iceberg
