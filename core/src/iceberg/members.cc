/*
 * Looks up typed members of a JSON object for the Iceberg readers and assembles objects for the
 * writers. Reads come in two strictnesses: the member_ lookups turn an unusable value into
 * nothing, while the read_ functions take absent or null as nothing and return a codec error for a
 * value of the wrong kind or width. The 32-bit readers go through the 64-bit ones and then check
 * the range. On the writing side, values made by int_value and text_value are handed to
 * ObjectBuilder, which keeps them in the order they were added.
 */
#include "kestrum/iceberg/members.h"

#include <fmt/format.h>

#include <limits>
#include <unordered_set>

#include "kestrum/error/try.h"
#include "kestrum/iceberg/errors.h"
#include "kestrum/iceberg/schema.h"

namespace kestrum::iceberg {

using json::DocumentNode;
using json::NodeKind;

bool member_absent(const DocumentNode* node) noexcept { return node == nullptr || node->kind() == NodeKind::Null; }

// A wrong kind gives the same empty result as a missing key, so a caller that must tell them apart
// uses read_int64_member.
std::optional<int64_t> member_int64(const DocumentNode& object, std::string_view key) {
  const DocumentNode* node = object.find(key);
  if (node == nullptr) return std::nullopt;
  return document_i64(*node);
}

std::optional<int32_t> member_int32(const DocumentNode& object, std::string_view key) {
  std::optional<int64_t> value = member_int64(object, key);
  // The range is tested on the 64-bit value, before the cast: 2147483648 gives nothing instead of
  // wrapping to -2147483648.
  if (!value || *value < std::numeric_limits<int32_t>::min() || *value > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(*value);
}

// The pointer reaches into the object's own node, so it is valid only while that object lives
// unchanged.
const Text* member_string(const DocumentNode& object, std::string_view key) {
  const DocumentNode* node = object.find(key);
  if (node == nullptr || node->kind() != NodeKind::String) return nullptr;
  return &node->as_string();
}

Result<std::optional<int64_t>> read_int64_member(const DocumentNode& object, std::string_view name,
                                                 std::string_view owner) {
  const DocumentNode* node = object.find(name);
  if (member_absent(node)) return std::optional<int64_t>();
  std::optional<int64_t> value = document_i64(*node);
  if (!value) return iceberg_codec_error(fmt::format("expected a 64-bit integer {} on {}", name, owner));
  return value;
}

Result<std::optional<int32_t>> read_int32_member(const DocumentNode& object, std::string_view name,
                                                 std::string_view owner) {
  KS_ASSIGN_OR_RETURN(std::optional<int64_t> value, read_int64_member(object, name, owner));
  if (!value) return std::optional<int32_t>();
  // Unlike member_int32, a value that fits 64 but not 32 bits is an error here, and the message
  // carries it.
  if (*value < std::numeric_limits<int32_t>::min() || *value > std::numeric_limits<int32_t>::max()) {
    return iceberg_codec_error(fmt::format("expected a 32-bit integer {} on {}, got {}", name, owner, *value));
  }
  return std::optional<int32_t>(static_cast<int32_t>(*value));
}

Result<std::optional<Text>> read_text_member(const DocumentNode& object, std::string_view name) {
  const DocumentNode* node = object.find(name);
  if (member_absent(node)) return std::optional<Text>();
  if (node->kind() != NodeKind::String) {
    return iceberg_codec_error(fmt::format("expected a string {} on {}", name, "snapshot"));
  }
  return std::optional<Text>(node->as_string());
}

Result<std::vector<std::pair<Text, Text>>> read_snapshot_summary(const DocumentNode& snapshot, int64_t snapshot_id) {
  std::vector<std::pair<Text, Text>> summary;
  const DocumentNode* node = snapshot.find("summary");
  if (member_absent(node)) return summary;
  if (node->kind() != NodeKind::Object) {
    return iceberg_codec_error(fmt::format("expected a summary object on snapshot {}", snapshot_id));
  }
  const auto& members = node->as_object();
  // The views point at the keys inside the document, which outlives this set, so no key is copied
  // for the check.
  std::unordered_set<std::string_view> seen;
  seen.reserve(members.size());
  summary.reserve(members.size());
  for (const json::DocumentMember& member : members) {
    if (!seen.insert(member.key.view()).second) {
      return iceberg_codec_error(fmt::format("expected unique summary keys on snapshot {}, got {} more than once",
                                             snapshot_id, member.key.view()));
    }
    if (member.value.kind() != NodeKind::String) {
      return iceberg_codec_error(fmt::format("expected a string summary value for {} on snapshot {}",
                                             member.key.view(), snapshot_id));
    }
    summary.emplace_back(member.key, member.value.as_string());
  }
  return summary;
}

// Zero and above are stored unsigned and only negatives signed: 5 becomes u64(5), -1 becomes
// i64(-1).
DocumentNode int_value(int64_t value) {
  return value >= 0 ? DocumentNode::u64(static_cast<uint64_t>(value)) : DocumentNode::i64(value);
}

DocumentNode text_value(std::string_view text) { return DocumentNode::string(Text::copy_unchecked(text)); }
DocumentNode text_value(const Text& text) { return DocumentNode::string(text); }

// No search for an equal key is made, so adding a key twice yields two members.
ObjectBuilder& ObjectBuilder::add(std::string_view key, DocumentNode value) {
  members_.push_back(json::DocumentMember{Text::copy_unchecked(key), std::move(value)});
  return *this;
}

// Callable only on an rvalue, because it moves the members out and leaves the builder spent.
DocumentNode ObjectBuilder::build() && { return DocumentNode::object(std::move(members_)); }

}  // namespace kestrum::iceberg
