/*
 * Connects partition specs with schema fields through the Parquet field id stored on each column.
 * One direction builds a spec from column names by looking up their ids; the other takes a source
 * id and searches the schema for its column. The lookups scan in order and the first match wins.
 * They keep no index or state, so a changed schema needs no refresh.
 */
#include "kestrum/iceberg/partition_schema.h"

#include <fmt/format.h>

#include "kestrum/datatype/partition.h"
#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"
#include "kestrum/field/parquet_ids.h"
#include "kestrum/iceberg/errors.h"

namespace kestrum::iceberg {

namespace {

// Depth-first search with backtracking. `path` grows by a name on the way down and loses it again
// when that branch fails, so on success it holds exactly the names leading to the match. With
// columns a (id 1) and b (id 2) holding c (id 3), a search for 3 ends with b, c. `found` points
// into the tree under `parent` and is valid only as long as that tree.
bool walk_structs(const Field& parent, int32_t source_id, std::vector<Text>& path, const Field*& found) {
  for (const Field& child : parent.dtype().struct_fields()) {
    path.push_back(child.name());
    Result<std::optional<int32_t>> id = field::field_parquet_field_id(child);
    // A column whose id is missing or can't be read counts as no match, and the search goes on.
    if (id && *id && **id == source_id) {
      found = &child;
      return true;
    }
    if (child.tag() == datatype::DataTypeKindTag::Struct && walk_structs(child, source_id, path, found)) return true;
    path.pop_back();
  }
  return false;
}

}  // namespace

Result<PartitionSpec> identity_partition_spec(int32_t spec_id, const Field& root, std::span<const Text> names) {
  PartitionSpec spec;
  spec.spec_id = spec_id;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string_view name = names[i].view();
    const Field* child = nullptr;
    // With a root that isn't a struct, `child` stays null and the name is refused as an unknown
    // column. An empty name list gives a spec without fields for any root.
    if (root.tag() == datatype::DataTypeKindTag::Struct) {
      for (const Field& candidate : root.dtype().struct_fields()) {
        if (candidate.name().view() == name) {
          child = &candidate;
          break;
        }
      }
    }
    if (child == nullptr) {
      return iceberg_codec_error(fmt::format("expected a schema column to partition on, got {}", quoted(name)));
    }
    KS_ASSIGN_OR_RETURN(std::optional<int32_t> id, field::field_parquet_field_id(*child));
    if (!id) {
      return iceberg_codec_error(fmt::format(
          "expected a PARQUET:field_id on the partition source {}; call assign_field_ids first", quoted(name)));
    }
    // The partition field id follows the position in `names`, not the column's own id: the names
    // day, region get 1000 and 1001.
    spec.fields.push_back(PartitionField{*id, kFirstPartitionFieldId + static_cast<int32_t>(i),
                                         Text::copy_unchecked(name), Transform{}});
  }
  return spec;
}

std::vector<Text> partition_column_names(std::span<const Field> fields) {
  std::vector<Text> names;
  for (const Field& f : fields) {
    if (datatype::is_partition_field(f)) names.push_back(f.name());
  }
  return names;
}

Result<PartitionSource> find_partition_source(const Field& root, int32_t source_id) {
  std::vector<Text> path;
  const Field* found = nullptr;
  if (root.tag() == datatype::DataTypeKindTag::Struct && walk_structs(root, source_id, path, found)) {
    // The column is copied out through the pointer, so the result doesn't depend on the lifetime
    // of `root`.
    return PartitionSource{std::move(path), *found};
  }
  return iceberg_codec_error(
      fmt::format("expected a schema primitive reachable through structs with field id {}, got none", source_id));
}

// The returned pointer refers to an element of the caller's span, so it must not outlive that
// storage or be kept across a change that moves the specs.
Result<const PartitionSpec*> partition_spec_with_id(std::span<const PartitionSpec> specs, int32_t spec_id) {
  for (const PartitionSpec& spec : specs) {
    if (spec.spec_id == spec_id) return &spec;
  }
  return error_iceberg_partition_spec_absent(spec_id);
}

}  // namespace kestrum::iceberg
