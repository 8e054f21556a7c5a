/*
 * Reads, checks and writes sort orders, and derives one from a partition layout. The reader
 * settles the shape of the JSON and leaves ranges and allowed words to check_sort_order, which the
 * writer also runs first, so both directions accept the same orders. The derived order is built to
 * satisfy that check too, but is not passed through it here.
 */
#include "kestrum/iceberg/sort_order.h"

#include <algorithm>

#include <fmt/format.h>

#include "kestrum/error/try.h"
#include "kestrum/iceberg/errors.h"
#include "kestrum/iceberg/members.h"

namespace kestrum::iceberg {

using json::DocumentNode;
using json::NodeKind;

Result<SortOrder> sort_order_from_document(const DocumentNode& object) {
  std::optional<int64_t> order_id = member_int64(object, "order-id");
  if (!order_id) return iceberg_codec_error("expected a 64-bit integer sort order \"order-id\"");
  SortOrder order;
  // Stored before the fields are read so that their errors can name the order.
  order.order_id = *order_id;
  const DocumentNode* items = object.find("fields");
  if (items == nullptr || items->kind() != NodeKind::Array) {
    return iceberg_codec_error(fmt::format("expected a sort field array on sort order {}", order.order_id));
  }
  const DocumentNode::Array& fields = items->as_array();
  order.fields.reserve(fields.size());
  // Any unreadable field fails the whole order; none is skipped, since dropping one would change
  // how the rows are said to be sorted.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const DocumentNode& item = fields[i];
    std::optional<int32_t> source_id = member_int32(item, "source-id");
    if (!source_id) {
      return iceberg_codec_error(
          fmt::format("expected a 32-bit integer source-id on sort order {} field {}", order.order_id, i));
    }
    const Text* transform = member_string(item, "transform");
    if (transform == nullptr) {
      return iceberg_codec_error(fmt::format("expected a transform string on sort order {} field {}", order.order_id, i));
    }
    const Text* direction = member_string(item, "direction");
    if (direction == nullptr) {
      return iceberg_codec_error(fmt::format("expected a direction string on sort order {} field {}", order.order_id, i));
    }
    const Text* null_order = member_string(item, "null-order");
    if (null_order == nullptr) {
      return error_iceberg_null_order(order.order_id, i);
    }
    KS_ASSIGN_OR_RETURN(Transform parsed, parse_transform(*transform));
    order.fields.push_back(SortField{*source_id, parsed, *direction, *null_order});
  }
  // Runs after all fields are read, so a missing member in field 2 is reported before a misspelt
  // direction in field 0.
  KS_TRY(check_sort_order(order));
  return order;
}

// Id 0 and an empty field list imply each other: the two tests below refuse each half of the
// mismatch, such as order 3 without fields or order 0 with one.
Status check_sort_order(const SortOrder& order) {
  if (order.order_id < 0) {
    return iceberg_codec_error(fmt::format("expected a non-negative sort order id, got {}", order.order_id));
  }
  if (order.fields.empty() && order.order_id != 0) {
    return iceberg_codec_error(
        fmt::format("expected only sort order 0 to be unsorted, got empty order {}", order.order_id));
  }
  if (!order.fields.empty() && order.order_id == 0) return iceberg_codec_error("expected sort order 0 to be unsorted");
  for (const SortField& field : order.fields) {
    if (field.source_id < 1) {
      return iceberg_codec_error(fmt::format("expected a positive sort source-id, got {}", field.source_id));
    }
    // The match is exact, including letter case: "ASC" is refused. The text is stored as read and
    // written back unchanged, so no other spelling can reach a document.
    if (field.direction.view() != "asc" && field.direction.view() != "desc") {
      return iceberg_codec_error(
          fmt::format("expected a sort direction of asc or desc, got {}", quoted_within(field.direction.view())));
    }
    if (field.null_order.view() != "nulls-first" && field.null_order.view() != "nulls-last") {
      return iceberg_codec_error(fmt::format("expected a null order of nulls-first or nulls-last, got {}",
                                             quoted_within(field.null_order.view())));
    }
  }
  return ok();
}

Result<DocumentNode> sort_order_into_document(const SortOrder& order) {
  KS_TRY(check_sort_order(order));
  DocumentNode::Array fields;
  fields.reserve(order.fields.size());
  for (const SortField& field : order.fields) {
    ObjectBuilder item;
    item.add("source-id", int_value(field.source_id));
    item.add("transform", text_value(transform_text(field.transform)));
    item.add("direction", text_value(field.direction));
    item.add("null-order", text_value(field.null_order));
    fields.push_back(std::move(item).build());
  }
  ObjectBuilder out;
  out.add("order-id", int_value(order.order_id));
  out.add("fields", DocumentNode::array(std::move(fields)));
  return std::move(out).build();
}

// Spec fields on source columns 3, 3 and 5 give sort fields on 3 and 5 with order id 1.
// create_table_at hands the result to add_sort_order and uses the id that call returns.
SortOrder sort_order_for_spec(const PartitionSpec& spec) {
  SortOrder order;
  for (const PartitionField& field : spec.fields) {
    // A column may be partitioned on more than once, for instance by bucket and by day; only its
    // first appearance adds a field, which also fixes its place in the order.
    bool seen = std::any_of(order.fields.begin(), order.fields.end(),
                            [&](const SortField& f) { return f.source_id == field.source_id; });
    if (seen) continue;
    // Sorts by the column itself, not by the partition field's own transform.
    order.fields.push_back(SortField{field.source_id, Transform{TransformKind::Identity, 0}, Text::from_static("asc"),
                                     Text::from_static("nulls-first")});
  }
  // A spec without fields keeps id 0, the only id check_sort_order accepts for an empty order.
  if (!order.fields.empty()) order.order_id = 1;
  return order;
}

}  // namespace kestrum::iceberg
