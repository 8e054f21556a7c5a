#pragma once
// What a Parquet footer says about its content, owned and detached from the
// decoded footer, and the record values the Python boundary hands out.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/iobase/fwd.h"
#include "kestrum/scalar/scalar.h"
#include "kestrum/string/text.h"

namespace kestrum::parquet_bridge {

struct BoundingBox {
  double xmin = 0, xmax = 0, ymin = 0, ymax = 0;
  std::optional<double> zmin, zmax, mmin, mmax;
  friend bool operator==(const BoundingBox&, const BoundingBox&) = default;
};

// The bounds and geometry kinds of a geometry or geography column.
struct GeospatialStatistics {
  std::optional<BoundingBox> bounding_box;
  // ISO WKB geometry type codes.
  std::vector<int32_t> geometry_types;
  friend bool operator==(const GeospatialStatistics&, const GeospatialStatistics&) = default;
};

struct ParquetColumnChunkSummary {
  // The leaf's path in the Parquet schema, joined with ".".
  std::string path;
  int64_t compressed_size = 0;
  int64_t uncompressed_size = 0;
  std::optional<uint64_t> null_count;
  // Plain-encoded bounds; never kept for geometry and geography leaves,
  // whose bounds are the geospatial statistics.
  std::optional<std::string> min_bytes;
  std::optional<std::string> max_bytes;
  std::optional<GeospatialStatistics> geospatial;
};

struct ParquetRowGroupSummary {
  std::optional<int64_t> file_offset;
  std::vector<ParquetColumnChunkSummary> columns;
  int64_t num_rows = 0;
  // The sum of the chunks' compressed sizes.
  int64_t compressed_size = 0;
};

struct ParquetFooterSummary {
  // A key stored without a value has the empty text.
  std::vector<std::pair<std::string, std::string>> key_value_metadata;
  std::vector<ParquetRowGroupSummary> row_groups;
  std::optional<std::string> created_by;
  int64_t num_rows = 0;
};

// The summary of decoded file metadata; a row group whose columns do not
// match the schema's leaves is refused.
Result<ParquetFooterSummary> summarize_parquet_footer(const ::parquet::FileMetaData& footer);

// The summary of the footer of the one Parquet file behind `handle`, read
// again on every call (the handle decides whether it is one). A footer the
// Parquet library cannot walk is refused with the handle's location.
Result<ParquetFooterSummary> read_parquet_metadata(const iobase::IOBase& handle);

// The file offsets of the row groups that record one, in order.
std::vector<int64_t> parquet_split_offsets(const ParquetFooterSummary& summary);

// The record values: a column chunk, geospatial statistics, a whole footer.
scalar::Scalar column_statistics_record(ParquetColumnChunkSummary chunk);
scalar::Scalar geospatial_statistics_record(GeospatialStatistics statistics);
scalar::Scalar parquet_metadata_record(ParquetFooterSummary summary);

}  // namespace kestrum::parquet_bridge
