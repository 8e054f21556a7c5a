#include "kestrum/iceberg/members.h"

#include <limits>

#include "kestrum/iceberg/schema.h"

namespace kestrum::iceberg {

using json::DocumentNode;
using json::NodeKind;

bool member_absent(const DocumentNode* node) noexcept { return node == nullptr || node->kind() == NodeKind::Null; }

std::optional<int64_t> member_int64(const DocumentNode& object, std::string_view key) {
  const DocumentNode* node = object.find(key);
  if (node == nullptr) return std::nullopt;
  return document_i64(*node);
}

std::optional<int32_t> member_int32(const DocumentNode& object, std::string_view key) {
  std::optional<int64_t> value = member_int64(object, key);
  if (!value || *value < std::numeric_limits<int32_t>::min() || *value > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(*value);
}

const Text* member_string(const DocumentNode& object, std::string_view key) {
  const DocumentNode* node = object.find(key);
  if (node == nullptr || node->kind() != NodeKind::String) return nullptr;
  return &node->as_string();
}

DocumentNode int_value(int64_t value) {
  return value >= 0 ? DocumentNode::u64(static_cast<uint64_t>(value)) : DocumentNode::i64(value);
}

DocumentNode text_value(std::string_view text) { return DocumentNode::string(Text::copy_unchecked(text)); }
DocumentNode text_value(const Text& text) { return DocumentNode::string(text); }

ObjectBuilder& ObjectBuilder::add(std::string_view key, DocumentNode value) {
  members_.push_back(json::DocumentMember{Text::copy_unchecked(key), std::move(value)});
  return *this;
}

DocumentNode ObjectBuilder::build() && { return DocumentNode::object(std::move(members_)); }

}  // namespace kestrum::iceberg
