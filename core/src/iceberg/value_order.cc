/*
 * Gives each Iceberg record a hash and a three-way comparison. A hash function writes the record's
 * fields one by one into a Feed and returns what finish() makes of them; the matching comparison
 * walks the same fields in the same sequence and returns the first non-zero result. The small
 * helpers above the public functions exist so that nested parts, such as partition fields and
 * summaries, are treated the same way wherever they occur. A field added to one side has to be
 * added to the other at the same place, or records that compare equal could hash differently.
 */
#include "kestrum/iceberg/value_order.h"

#include <algorithm>
#include <compare>
#include <optional>
#include <string_view>
#include <vector>

#include "kestrum/iceberg/record_feed.h"

namespace kestrum::iceberg {
namespace {

using record::bytes_order;
using record::Feed;
using record::list_order;
using record::optional_order;
using record::value_order;

using SummaryEntry = std::pair<Text, Text>;

// The result points into the caller's vector, so it is valid only while that vector lives and is
// not changed. Sorting pointers avoids copying the key and value texts.
std::vector<const SummaryEntry*> sorted_summary(const std::vector<SummaryEntry>& summary) {
  std::vector<const SummaryEntry*> refs;
  refs.reserve(summary.size());
  for (const SummaryEntry& entry : summary) refs.push_back(&entry);
  // The sort looks at keys alone and is stable, so entries with equal keys keep their recorded
  // order. Entries (b, 1), (a, 2), (a, 3) come out as a=2, a=3, b=1.
  std::stable_sort(refs.begin(), refs.end(),
                   [](const SummaryEntry* x, const SummaryEntry* y) { return x->first.view() < y->first.view(); });
  return refs;
}

// These two adapt bytes_order to the element types, so that they can be handed to optional_order
// and list_order as comparators.
int text_order(const Text& a, const Text& b) { return bytes_order(a.view(), b.view()); }
int string_order(const std::string& a, const std::string& b) { return bytes_order(a, b); }

// Shared by the hash of a single field and the hash of a whole spec, so a field contributes the
// same writes to both.
void feed_partition_field(Feed& feed, const PartitionField& field) {
  feed.i32(field.source_id);
  feed.i32(field.field_id);
  feed.text(field.name.view());
  // The kind enters as its enumerator value, so renumbering TransformKind would change the hashes.
  feed.u64(static_cast<uint64_t>(field.transform.kind));
  // The parameter is written just for the kinds that use it, so a value left in it under another
  // kind does not affect the hash. The condition has to match has_parameter, which transform_order
  // relies on.
  if (field.transform.kind == TransformKind::Bucket || field.transform.kind == TransformKind::Truncate) {
    feed.u32(field.transform.parameter);
  }
}

// Decides whether transform_order looks at the parameter. A new kind with a parameter has to be
// added here and in feed_partition_field together.
bool has_parameter(TransformKind kind) { return kind == TransformKind::Bucket || kind == TransformKind::Truncate; }

// Kinds rank by enumerator value. Once they are equal, testing a.kind answers for both sides: two
// Bucket transforms with 16 and 32 differ by parameter, while two transforms of a kind without one
// are equal whatever their parameter fields hold.
int transform_order(const Transform& a, const Transform& b) {
  if (int c = value_order(static_cast<int>(a.kind), static_cast<int>(b.kind)); c != 0) return c;
  return has_parameter(a.kind) ? value_order(a.parameter, b.parameter) : 0;
}

// The bounds are compared as raw bytes, not as values of the column's type, so this order is good
// for sorting and equality but says nothing about which bound is numerically smaller.
int summary_order(const PartitionFieldSummary& a, const PartitionFieldSummary& b) {
  if (int c = value_order(a.contains_null, b.contains_null); c != 0) return c;
  if (int c = optional_order(a.contains_nan, b.contains_nan, value_order<bool>); c != 0) return c;
  if (int c = optional_order(a.lower_bound, b.lower_bound, string_order); c != 0) return c;
  return optional_order(a.upper_bound, b.upper_bound, string_order);
}

}  // namespace

// The sequence and width of the writes define the hash, so reordering fields or changing i32 to
// i64 gives different results for the same snapshot.
uint64_t snapshot_stable_hash(const Snapshot& s) {
  Feed feed;
  feed.i64(s.snapshot_id);
  feed.optional(s.parent_snapshot_id, [&](int64_t v) { feed.i64(v); });
  feed.optional(s.sequence_number, [&](int64_t v) { feed.i64(v); });
  feed.i64(s.timestamp_ms);
  feed.text(s.manifest_list.view());
  feed.optional(s.manifests, [&](const std::vector<Text>& list) {
    // The count goes in before the items, so where the list ends is part of the hashed input.
    feed.u64(list.size());
    for (const Text& location : list) feed.text(location.view());
  });
  feed.u64(s.summary.size());
  // Feeding the sorted view makes a summary recorded as (b, 1), (a, 2) hash like one recorded as
  // (a, 2), (b, 1).
  for (const SummaryEntry* entry : sorted_summary(s.summary)) {
    feed.text(entry->first.view());
    feed.text(entry->second.view());
  }
  feed.optional(s.schema_id, [&](int32_t v) { feed.i32(v); });
  feed.optional(s.encryption_key_id, [&](const Text& v) { feed.text(v.view()); });
  feed.optional(s.first_row_id, [&](int64_t v) { feed.i64(v); });
  feed.optional(s.added_rows, [&](int64_t v) { feed.i64(v); });
  return feed.finish();
}

// Later fields matter only when all earlier ones tie, so snapshots with different ids are ordered
// by id alone and the costlier summary sort is not reached.
int compare_snapshots(const Snapshot& a, const Snapshot& b) {
  if (int c = value_order(a.snapshot_id, b.snapshot_id); c != 0) return c;
  if (int c = optional_order(a.parent_snapshot_id, b.parent_snapshot_id, value_order<int64_t>); c != 0) return c;
  if (int c = optional_order(a.sequence_number, b.sequence_number, value_order<int64_t>); c != 0) return c;
  if (int c = value_order(a.timestamp_ms, b.timestamp_ms); c != 0) return c;
  if (int c = text_order(a.manifest_list, b.manifest_list); c != 0) return c;
  if (int c = optional_order(a.manifests, b.manifests,
                             [](const std::vector<Text>& x, const std::vector<Text>& y) {
                               return list_order(x, y, text_order);
                             });
      c != 0) {
    return c;
  }
  {
    // Both sides are sorted the same way as in snapshot_stable_hash before they are compared
    // pairwise. The pointers borrow from a and b and are dropped at the end of this block.
    const std::vector<const SummaryEntry*> x = sorted_summary(a.summary);
    const std::vector<const SummaryEntry*> y = sorted_summary(b.summary);
    if (int c = list_order(x, y,
                           [](const SummaryEntry* p, const SummaryEntry* q) {
                             // The value breaks the tie when two keys are equal.
                             if (int k = text_order(p->first, q->first); k != 0) return k;
                             return text_order(p->second, q->second);
                           });
        c != 0) {
      return c;
    }
  }
  if (int c = optional_order(a.schema_id, b.schema_id, value_order<int32_t>); c != 0) return c;
  if (int c = optional_order(a.encryption_key_id, b.encryption_key_id, text_order); c != 0) return c;
  if (int c = optional_order(a.first_row_id, b.first_row_id, value_order<int64_t>); c != 0) return c;
  return optional_order(a.added_rows, b.added_rows, value_order<int64_t>);
}

uint64_t partition_field_stable_hash(const PartitionField& field) {
  Feed feed;
  feed_partition_field(feed, field);
  return feed.finish();
}

// The order of these checks mirrors feed_partition_field. compare_partition_specs also uses this
// function as its element comparator, so a change here changes the order of specs as well.
int compare_partition_fields(const PartitionField& a, const PartitionField& b) {
  if (int c = value_order(a.source_id, b.source_id); c != 0) return c;
  if (int c = value_order(a.field_id, b.field_id); c != 0) return c;
  if (int c = text_order(a.name, b.name); c != 0) return c;
  return transform_order(a.transform, b.transform);
}

// Unlike summary entries, the fields are fed in their stored order, so two specs with the same
// fields in a different order are different values.
uint64_t partition_spec_view_hash(const PartitionSpec& spec) {
  Feed feed;
  feed.i32(spec.spec_id);
  feed.u64(spec.fields.size());
  for (const PartitionField& field : spec.fields) feed_partition_field(feed, field);
  return feed.finish();
}

int compare_partition_specs(const PartitionSpec& a, const PartitionSpec& b) {
  if (int c = value_order(a.spec_id, b.spec_id); c != 0) return c;
  return list_order(a.fields, b.fields, compare_partition_fields);
}

uint64_t manifest_file_stable_hash(const ManifestFile& m) {
  Feed feed;
  feed.text(m.path.view());
  feed.i64(m.length);
  feed.i32(m.partition_spec_id);
  feed.u64(m.content);
  feed.i64(m.sequence_number);
  feed.i64(m.min_sequence_number);
  feed.i64(m.added_snapshot_id);
  // The loop visits pointers to the members, so no optional is copied. The order inside the braces
  // is the order of the writes and has to agree with the arrays in compare_manifest_files. File
  // counts are 32-bit and row counts 64-bit, hence two loops.
  for (const auto* count : {&m.added_files_count, &m.existing_files_count, &m.deleted_files_count}) {
    feed.optional(*count, [&](int32_t v) { feed.i32(v); });
  }
  for (const auto* count : {&m.added_rows_count, &m.existing_rows_count, &m.deleted_rows_count}) {
    feed.optional(*count, [&](int64_t v) { feed.i64(v); });
  }
  feed.u64(m.partitions.size());
  // Each partition summary is written in the field order that summary_order compares. The bounds
  // go in as bytes, since they are serialized values rather than text.
  for (const PartitionFieldSummary& s : m.partitions) {
    feed.boolean(s.contains_null);
    feed.optional(s.contains_nan, [&](bool v) { feed.boolean(v); });
    feed.optional(s.lower_bound, [&](const std::string& v) { feed.bytes(v); });
    feed.optional(s.upper_bound, [&](const std::string& v) { feed.bytes(v); });
  }
  feed.optional(m.key_metadata, [&](const std::string& v) { feed.bytes(v); });
  feed.optional(m.first_row_id, [&](int64_t v) { feed.i64(v); });
  return feed.finish();
}

int compare_manifest_files(const ManifestFile& a, const ManifestFile& b) {
  if (int c = text_order(a.path, b.path); c != 0) return c;
  if (int c = value_order(a.length, b.length); c != 0) return c;
  if (int c = value_order(a.partition_spec_id, b.partition_spec_id); c != 0) return c;
  if (int c = value_order(a.content, b.content); c != 0) return c;
  if (int c = value_order(a.sequence_number, b.sequence_number); c != 0) return c;
  if (int c = value_order(a.min_sequence_number, b.min_sequence_number); c != 0) return c;
  if (int c = value_order(a.added_snapshot_id, b.added_snapshot_id); c != 0) return c;
  // The two arrays are matched by index, so both have to name the members in the same order. Index
  // 1, for example, pairs the existing counts of a and b.
  const std::optional<int32_t>* files_a[] = {&a.added_files_count, &a.existing_files_count, &a.deleted_files_count};
  const std::optional<int32_t>* files_b[] = {&b.added_files_count, &b.existing_files_count, &b.deleted_files_count};
  for (int i = 0; i < 3; ++i) {
    if (int c = optional_order(*files_a[i], *files_b[i], value_order<int32_t>); c != 0) return c;
  }
  const std::optional<int64_t>* rows_a[] = {&a.added_rows_count, &a.existing_rows_count, &a.deleted_rows_count};
  const std::optional<int64_t>* rows_b[] = {&b.added_rows_count, &b.existing_rows_count, &b.deleted_rows_count};
  for (int i = 0; i < 3; ++i) {
    if (int c = optional_order(*rows_a[i], *rows_b[i], value_order<int64_t>); c != 0) return c;
  }
  // Partition summaries are compared by position, in the order the manifest row stores them.
  if (int c = list_order(a.partitions, b.partitions, summary_order); c != 0) return c;
  if (int c = optional_order(a.key_metadata, b.key_metadata, string_order); c != 0) return c;
  return optional_order(a.first_row_id, b.first_row_id, value_order<int64_t>);
}

}  // namespace kestrum::iceberg
