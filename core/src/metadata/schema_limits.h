#pragma once
// The bounded walk that runs before any recursive operation over a schema:
// it refuses a tree nested deeper than 64 levels (depths 0 to 63 pass) or
// holding more than 1,000,000 nodes. The walk keeps its own stack, so a
// hostile schema cannot exhaust the call stack before it is refused; nodes
// waiting on the stack count against the node limit as soon as they are
// pushed. Every refusal is InvalidDataType with the caller's label as its kind
// and "$: " before the message; the label never appears in the message.
//
// The tree is described by the caller: `tree.child_count(node)` and
// `tree.child(node, i)`, children taken in declared order and walked last in,
// first out.
#include <cstdint>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrum/error/error.h"

namespace kestrum::metadata {

inline constexpr uint64_t SCHEMA_NESTING_LIMIT = 64;
inline constexpr uint64_t SCHEMA_NODE_LIMIT = 1'000'000;

// InvalidDataType {label, "{location}: {message}"}.
Error schema_limit_error(Word label, std::string_view location, std::string_view message);

namespace internal {
Error schema_nesting_error(Word label);
Error schema_node_error(Word label);
Error schema_allocation_error(Word label, std::string_view reason);
}  // namespace internal

template <class Node>
struct SchemaWalkEntry {
  Node node;
  uint64_t depth;
};

// Makes room for `count` more entries after checking that the visited and
// pending nodes plus `count` stay within the node limit.
template <class Node>
Status reserve_schema_traversal(std::vector<SchemaWalkEntry<Node>>& stack, uint64_t visited,
                                uint64_t count, Word label) {
  uint64_t pending = stack.size();
  if (visited + pending > SCHEMA_NODE_LIMIT || count > SCHEMA_NODE_LIMIT - visited - pending) {
    return internal::schema_node_error(label);
  }
  if (stack.capacity() - stack.size() >= count) return ok();
  uint64_t wanted = std::max<uint64_t>({2 * stack.capacity(), pending + count, 4});
  if (wanted > stack.max_size()) return internal::schema_allocation_error(label, "capacity overflow");
  try {
    stack.reserve(wanted);
  } catch (const std::bad_alloc&) {
    return internal::schema_allocation_error(label, "memory allocation failed");
  }
  return ok();
}

template <class Node, class Tree>
Status check_schema_limits(const Node& root, Word label, const Tree& tree) {
  std::vector<SchemaWalkEntry<Node>> stack;
  uint64_t visited = 0;
  if (auto st = reserve_schema_traversal(stack, visited, 1, label); !st) return st;
  stack.push_back({root, 0});
  while (!stack.empty()) {
    SchemaWalkEntry<Node> entry = std::move(stack.back());
    stack.pop_back();
    if (entry.depth >= SCHEMA_NESTING_LIMIT) return internal::schema_nesting_error(label);
    if (visited == SCHEMA_NODE_LIMIT) return internal::schema_node_error(label);
    ++visited;
    uint64_t k = tree.child_count(entry.node);
    if (k == 0) continue;
    if (auto st = reserve_schema_traversal(stack, visited, k, label); !st) return st;
    for (uint64_t i = 0; i < k; ++i) stack.push_back({tree.child(entry.node, i), entry.depth + 1});
  }
  return ok();
}

}  // namespace kestrum::metadata
