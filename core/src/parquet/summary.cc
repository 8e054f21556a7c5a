/*
 * Copies a decoded Parquet footer into plain structs and turns those structs into record scalars.
 * read_parquet_metadata fetches the footer from a handle and hands it to summarize_parquet_footer,
 * which walks the row groups and their column chunks in file order. The record builders nest the
 * same way, from footer to row group to chunk to geospatial statistics, and consume the summary
 * they are given. A value the footer does not record stays an empty optional in the structs and
 * becomes a null in the records.
 */
#include "kestrum/parquet/summary.h"

#include <arrow/util/key_value_metadata.h>
#include <parquet/geospatial/statistics.h>
#include <parquet/metadata.h>
#include <parquet/schema.h>
#include <parquet/statistics.h>

#include <bit>
#include <cmath>
#include <string>

#include "kestrum/error/panic.h"
#include "kestrum/error/try.h"
#include "kestrum/iobase/iobase.h"
#include "kestrum/parquet/call.h"
#include "kestrum/scalar/containers.h"

namespace kestrum::parquet_bridge {

namespace {

std::optional<GeospatialStatistics> footer_geospatial(const ::parquet::ColumnChunkMetaData& chunk) {
  std::shared_ptr<::parquet::geospatial::GeoStatistics> geo = chunk.geo_statistics();
  if (!geo) return std::nullopt;
  std::optional<::parquet::geospatial::EncodedGeoStatistics> encoded = geo->Encode();
  if (!encoded) return std::nullopt;
  GeospatialStatistics out;
  // The box exists only with x and y bounds; z or m bounds recorded without them are dropped,
  // while the geometry types below are kept either way.
  if (encoded->xy_bounds_present) {
    // The four empty braces leave zmin, zmax, mmin and mmax unset until their pair is known to be
    // present.
    BoundingBox box{encoded->xmin, encoded->xmax, encoded->ymin, encoded->ymax, {}, {}, {}, {}};
    if (encoded->z_bounds_present) {
      box.zmin = encoded->zmin;
      box.zmax = encoded->zmax;
    }
    if (encoded->m_bounds_present) {
      box.mmin = encoded->mmin;
      box.mmax = encoded->mmax;
    }
    out.bounding_box = box;
  }
  out.geometry_types = std::move(encoded->geospatial_types);
  return out;
}

// The logical type pointer may be null, which counts as not geospatial.
bool is_geospatial_leaf(const ::parquet::ColumnDescriptor& column) {
  const auto& logical = column.logical_type();
  return logical && (logical->is_geometry() || logical->is_geography());
}

ParquetColumnChunkSummary summarize_chunk(const ::parquet::ColumnChunkMetaData& chunk,
                                          const ::parquet::ColumnDescriptor& column) {
  ParquetColumnChunkSummary out;
  out.path = chunk.path_in_schema()->ToDotString();
  out.compressed_size = chunk.total_compressed_size();
  out.uncompressed_size = chunk.total_uncompressed_size();
  if (std::shared_ptr<::parquet::EncodedStatistics> stats = chunk.encoded_statistics()) {
    // The flag separates a recorded count of 0 from an unknown one, which stays empty.
    if (stats->has_null_count) out.null_count = static_cast<uint64_t>(stats->null_count);
    // Only the byte bounds are withheld from geospatial leaves; their null count is already set
    // above.
    if (!is_geospatial_leaf(column)) {
      if (stats->has_min) out.min_bytes = stats->min();
      if (stats->has_max) out.max_bytes = stats->max();
    }
  }
  out.geospatial = footer_geospatial(chunk);
  return out;
}

// Every NaN is the one canonical quiet NaN, whatever its sign and payload.
scalar::Scalar coordinate(double v) {
  // Bits FFF8000000000001 come out as 7FF8000000000000, so equal-meaning coordinates also have
  // equal bits. Infinities and -0.0 pass unchanged.
  if (std::isnan(v)) v = std::bit_cast<double>(uint64_t{0x7FF8000000000000});
  return scalar::Scalar::f64(v);
}

scalar::Scalar optional_coordinate(std::optional<double> v) { return v ? coordinate(*v) : scalar::Scalar::null(); }

scalar::Scalar record(std::vector<scalar::NamedValue> fields) {
  Result<scalar::Scalar> built = scalar::record_scalar_from_fields(std::move(fields));
  // The callers in this file pass fixed literal names, so a failure here means a name was repeated
  // in the code, not that a footer was bad.
  KS_ASSERT(built.has_value(), "Parquet statistics field names are distinct");
  return std::move(*built);
}

// The conversion has no error path: footer bytes that are not valid text may come out changed
// here, while the summary structs keep them as read.
scalar::Scalar text(std::string_view s) { return scalar::Scalar::string(Text::from_lossy(s)); }

}  // namespace

Result<ParquetFooterSummary> read_parquet_metadata(const iobase::IOBase& handle) {
  KS_ASSIGN_OR_RETURN(iobase::ParquetFooterPtr footer, handle.read_parquet_footer());
  // Parquet's accessors report a malformed footer by throwing, so the whole walk runs inside the
  // guard. The summary owns its strings, so the footer may be released on return.
  return parquet_guarded(parquet_location(handle), [&] { return summarize_parquet_footer(*footer); });
}

Result<ParquetFooterSummary> summarize_parquet_footer(const ::parquet::FileMetaData& footer) {
  ParquetFooterSummary out;
  // The library returns a null pointer when the footer has no key-value metadata; the list then
  // stays empty.
  if (const auto& kv = footer.key_value_metadata()) {
    out.key_value_metadata.reserve(static_cast<size_t>(kv->size()));
    for (int64_t i = 0; i < kv->size(); ++i) out.key_value_metadata.emplace_back(kv->key(i), kv->value(i));
  }
  if (!footer.created_by().empty()) out.created_by = footer.created_by();
  out.num_rows = footer.num_rows();
  const ::parquet::SchemaDescriptor* schema = footer.schema();
  out.row_groups.reserve(static_cast<size_t>(footer.num_row_groups()));
  for (int g = 0; g < footer.num_row_groups(); ++g) {
    std::unique_ptr<::parquet::RowGroupMetaData> group = footer.RowGroup(g);
    ParquetRowGroupSummary summary;
    summary.num_rows = group->num_rows();
    // The library reports an unset offset as 0. No real row group starts there, because a Parquet
    // file opens with a four-byte magic, so 0 can stand for absent.
    if (group->file_offset() != 0) summary.file_offset = group->file_offset();
    // Must come before the column loop, which uses one index for both the group's chunks and the
    // schema's leaves. A mismatch fails the whole summary; groups already gathered are discarded.
    if (group->num_columns() != schema->num_columns()) {
      return Error::codec("parquet", 0,
                          Text::copy_unchecked("expected row group " + std::to_string(g) + " to hold " +
                                               std::to_string(schema->num_columns()) + " column chunks, got " +
                                               std::to_string(group->num_columns())));
    }
    summary.columns.reserve(static_cast<size_t>(group->num_columns()));
    for (int c = 0; c < group->num_columns(); ++c) {
      std::unique_ptr<::parquet::ColumnChunkMetaData> chunk = group->ColumnChunk(c);
      summary.columns.push_back(summarize_chunk(*chunk, *schema->Column(c)));
      // Accumulates from the field's initial 0: chunks of 100 and 250 bytes give 350.
      summary.compressed_size += summary.columns.back().compressed_size;
    }
    out.row_groups.push_back(std::move(summary));
  }
  return out;
}

// The result can be shorter than the row group list, so position i need not be group i: offsets 4,
// none and 900 give {4, 900}.
std::vector<int64_t> parquet_split_offsets(const ParquetFooterSummary& summary) {
  std::vector<int64_t> offsets;
  for (const ParquetRowGroupSummary& group : summary.row_groups)
    if (group.file_offset) offsets.push_back(*group.file_offset);
  return offsets;
}

scalar::Scalar geospatial_statistics_record(GeospatialStatistics statistics) {
  using scalar::Scalar;
  // Without a box the field is still present and holds null, so the record keeps the same two
  // fields.
  Scalar box = Scalar::null();
  if (statistics.bounding_box) {
    const BoundingBox& b = *statistics.bounding_box;
    box = record({{"xmin", coordinate(b.xmin)},
                  {"xmax", coordinate(b.xmax)},
                  {"ymin", coordinate(b.ymin)},
                  {"ymax", coordinate(b.ymax)},
                  {"zmin", optional_coordinate(b.zmin)},
                  {"zmax", optional_coordinate(b.zmax)},
                  {"mmin", optional_coordinate(b.mmin)},
                  {"mmax", optional_coordinate(b.mmax)}});
  }
  return record({{"bounding_box", std::move(box)},
                 {"geometry_types", scalar::serie_scalar_from_i32s(statistics.geometry_types)}});
}

scalar::Scalar column_statistics_record(ParquetColumnChunkSummary chunk) {
  using scalar::Scalar;
  // The byte bounds stay bytes scalars rather than text, since they are encoded values of the
  // column's type. The chunk is taken by value so that its geospatial part can be moved out.
  return record({{"path", text(chunk.path)},
                 {"compressed_size", Scalar::i64(chunk.compressed_size)},
                 {"uncompressed_size", Scalar::i64(chunk.uncompressed_size)},
                 {"null_count", chunk.null_count ? Scalar::u64(*chunk.null_count) : Scalar::null()},
                 {"min_bytes", chunk.min_bytes ? Scalar::bytes(*chunk.min_bytes) : Scalar::null()},
                 {"max_bytes", chunk.max_bytes ? Scalar::bytes(*chunk.max_bytes) : Scalar::null()},
                 {"geospatial", chunk.geospatial ? geospatial_statistics_record(std::move(*chunk.geospatial))
                                                 : Scalar::null()}});
}

scalar::Scalar parquet_metadata_record(ParquetFooterSummary summary) {
  using scalar::Scalar;
  std::vector<Scalar> pairs;
  pairs.reserve(summary.key_value_metadata.size());
  // Pairs become a list of two-field records, not one record named by the keys: a repeated key
  // would trip the distinct-name assertion in record, and here it keeps its place and order.
  for (auto& [key, value] : summary.key_value_metadata)
    pairs.push_back(record({{"key", text(key)}, {"value", text(value)}}));
  std::vector<Scalar> groups;
  groups.reserve(summary.row_groups.size());
  for (ParquetRowGroupSummary& group : summary.row_groups) {
    std::vector<Scalar> columns;
    columns.reserve(group.columns.size());
    // Moves the contents out of each chunk; the group's own counts and offset are untouched and
    // still read below.
    for (ParquetColumnChunkSummary& chunk : group.columns) columns.push_back(column_statistics_record(std::move(chunk)));
    groups.push_back(record({{"num_rows", Scalar::i64(group.num_rows)},
                             {"compressed_size", Scalar::i64(group.compressed_size)},
                             {"file_offset", group.file_offset ? Scalar::i64(*group.file_offset) : Scalar::null()},
                             {"columns", scalar::serie_scalar_from_values(std::move(columns))}}));
  }
  // An empty footer still yields all four fields, with empty series for the pairs and row groups.
  return record({{"num_rows", Scalar::i64(summary.num_rows)},
                 {"created_by", summary.created_by ? text(*summary.created_by) : Scalar::null()},
                 {"key_value_metadata", scalar::serie_scalar_from_values(std::move(pairs))},
                 {"row_groups", scalar::serie_scalar_from_values(std::move(groups))}});
}

}  // namespace kestrum::parquet_bridge
