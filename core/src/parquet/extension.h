#pragma once
// The Parquet schema of Arrow extension columns the Parquet library does not
// derive by itself: WKB geometries ("geoarrow.wkb") become BYTE_ARRAY leaves
// with the GEOMETRY or GEOGRAPHY logical type, variants
// ("arrow.parquet.variant") groups with the VARIANT logical type over two
// plain binary children. Reading restores the variant extension only; the
// geospatial types read back through the library's own mapping.
//
// Pure functions over shared, immutable nodes and fields; untouched subtrees
// are shared, never copied.
#include <arrow/type_fwd.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrum/error/record_error.h"

namespace parquet {
class ArrowWriterProperties;
class LogicalType;
class SchemaDescriptor;
class WriterProperties;
namespace schema {
class Node;
}  // namespace schema
}  // namespace parquet

namespace kestrum::parquet_bridge {

using ParquetNodePtr = std::shared_ptr<::parquet::schema::Node>;

// Whether `field` or any field below it carries one of the two extension
// names exactly.
bool needs_parquet_override(const arrow::Field& field);

// The Parquet schema to write `schema` with, or nothing when the library's
// own derivation serves. The other columns are derived as a writer with the
// given properties (the library's defaults when null) would derive them.
ArrowResult<std::optional<std::shared_ptr<::parquet::SchemaDescriptor>>> parquet_schema_override(
    const arrow::Schema& schema, const ::parquet::WriterProperties* properties = nullptr,
    const ::parquet::ArrowWriterProperties* arrow_properties = nullptr);

// The node to write for `field`, given the node the library derived for it
// and the field's "$." path; the same node when nothing changes.
ArrowResult<ParquetNodePtr> override_parquet_node(const arrow::Field& field, const ParquetNodePtr& node,
                                                 const std::string& path);

// A copy of group `group` with `children` and, when given, `logical_type` in
// place of its own.
ArrowResult<ParquetNodePtr> rebuild_parquet_group(const ::parquet::schema::Node& group,
                                                 const std::vector<ParquetNodePtr>& children,
                                                 std::shared_ptr<const ::parquet::LogicalType> logical_type);

// "a group node", or the physical type followed by " storage".
std::string describe_parquet_node(const ::parquet::schema::Node& node);

// The field with the variant extension put back wherever its node carries
// VARIANT (version 1 or none), and whether anything changed.
std::pair<std::shared_ptr<arrow::Field>, bool> restore_variant_extension(const std::shared_ptr<arrow::Field>& field,
                                                                         const ::parquet::schema::Node& node);

// The Arrow schema a footer's columns read as, with the variant extension put
// back on each top-level field by its node: a variant column this system
// wrote reads back as one. The same schema when no field changes.
std::shared_ptr<arrow::Schema> restore_variant_extensions(const std::shared_ptr<arrow::Schema>& schema,
                                                          const ::parquet::SchemaDescriptor& descriptor);

}  // namespace kestrum::parquet_bridge
