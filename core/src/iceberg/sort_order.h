#pragma once
// Sort orders: the order rows are written in, an id and its fields, with the
// JSON objects of the metadata document's "sort-orders". Order 0 is the
// unsorted order and the only one without fields.
//
// Thread-safety: plain values; pure functions.
#include <cstdint>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/iceberg/partition.h"
#include "kestrum/iceberg/transform.h"
#include "kestrum/json/parser.h"
#include "kestrum/string/text.h"

namespace kestrum::iceberg {

struct SortField {
  int32_t source_id = 0;
  Transform transform;
  Text direction;   // "asc" or "desc"
  Text null_order;  // "nulls-first" or "nulls-last"
  friend bool operator==(const SortField&, const SortField&) = default;
};

struct SortOrder {
  int64_t order_id = 0;
  std::vector<SortField> fields;
  friend bool operator==(const SortOrder&, const SortOrder&) = default;
};

Result<SortOrder> sort_order_from_document(const json::DocumentNode& object);
Status check_sort_order(const SortOrder& order);
Result<json::DocumentNode> sort_order_into_document(const SortOrder& order);
// The first order of a new table: identity, ascending, nulls first on each
// distinct source column of the partition layout (order 1), or the unsorted order.
SortOrder sort_order_for_spec(const PartitionSpec& spec);

}  // namespace kestrum::iceberg
