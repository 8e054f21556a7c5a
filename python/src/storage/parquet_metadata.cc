// The Parquet footer reads of IOBase: what a Parquet file records about
// itself, as plain Python values, without decoding its rows (the geospatial
// read decodes the one column it names). The core checks that the handle is
// one Parquet file whose bytes carry no coding; every failure, a missing
// file included, is a ValueError with the core's message.
#include "kestrum/iobase/iobase.h"
#include "kestrum/parquet/summary.h"
#include "kspy/glue/args.h"
#include "kspy/glue/errors.h"
#include "kspy/scalar/into_python.h"
#include "kspy/storage/handle_object.h"
#include "kspy/storage/record_members.h"

namespace kestrum::py::storage {
namespace {

using iobase::IOBaseVariant;
using parquet_bridge::ParquetFooterSummary;

PyResult<ParquetFooterSummary> footer_summary(const IOBaseVariant& handle) {
  return from_core(parquet_bridge::read_parquet_metadata(handle));
}

PyResult<Ref> read_parquet_statistics(Borrowed self) {
  HandleObject* o = handle_object(self);
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
  KS_PY_ASSIGN(IOBaseVariant * h, held_handle(o));
  KS_PY_ASSIGN(ParquetFooterSummary summary, footer_summary(*h));
  return scalar_into_python(parquet_bridge::parquet_metadata_record(std::move(summary)));
}

PyResult<Ref> read_parquet_split_offsets(Borrowed self) {
  HandleObject* o = handle_object(self);
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
  KS_PY_ASSIGN(IOBaseVariant * h, held_handle(o));
  KS_PY_ASSIGN(ParquetFooterSummary summary, footer_summary(*h));
  const std::vector<int64_t> offsets = parquet_bridge::parquet_split_offsets(summary);
  KS_PY_ASSIGN(Ref list, checked(PyList_New(static_cast<Py_ssize_t>(offsets.size()))));
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    KS_PY_ASSIGN(Ref item, checked(PyLong_FromLongLong(offsets[i])));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

// The sum over every row group that recorded a null count for the leaf at
// exactly `path`; None when none did, which prunes nothing where 0 would.
PyResult<Ref> read_parquet_null_count(Call& c) {
  HandleObject* o = handle_object(c.self());
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
  KS_PY_ASSIGN(std::string_view path, c.get<std::string_view>(0));
  KS_PY_ASSIGN(IOBaseVariant * h, held_handle(o));
  KS_PY_ASSIGN(ParquetFooterSummary summary, footer_summary(*h));
  std::optional<uint64_t> total;
  for (const auto& group : summary.row_groups) {
    for (const auto& chunk : group.columns) {
      if (chunk.path == path && chunk.null_count) total = total.value_or(0) + *chunk.null_count;
    }
  }
  if (!total) return Ref::none();
  return checked(PyLong_FromUnsignedLongLong(*total));
}

PyResult<Ref> read_parquet_geospatial_statistics(Call& c) {
  HandleObject* o = handle_object(c.self());
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
  KS_PY_ASSIGN(std::string_view column, c.get<std::string_view>(0));
  KS_PY_ASSIGN(IOBaseVariant * h, held_handle(o));
  KS_PY_ASSIGN(iobase::GeospatialStatisticsPtr statistics, from_core(h->read_parquet_geospatial_statistics(column)));
  return scalar_into_python(parquet_bridge::geospatial_statistics_record(*statistics));
}

using M = Members<"IOBase">;

const MemberRow kParquetMetadataMembers[] = {
    M::method<"read_parquet_statistics($self)", &read_parquet_statistics>(
        "Read one Parquet leaf's footer statistics without decoding rows.\n\nThe core validates the handle's "
        "inferred media type before parsing its footer; the answer is the footer's record as plain Python values."),
    M::method<"read_parquet_split_offsets($self)", &read_parquet_split_offsets>(
        "The row-group split offsets a Parquet footer records.\n\nThese are what a table format writes as a data "
        "file's split points, so a reader can divide the file without decoding it."),
    M::method<"read_parquet_null_count($self, path)", &read_parquet_null_count>(
        "The null count one Parquet leaf column records across every row group.\n\n`None` when no row group "
        "recorded the statistic, which is not the same answer as zero: a missing statistic prunes nothing."),
    M::method<"read_parquet_geospatial_statistics($self, column)", &read_parquet_geospatial_statistics>(
        "Recompute one Parquet geospatial column's bounds and geometry types.\n\nThe scanning counterpart of "
        "`read_parquet_statistics`: only the named WKB column is projected and decoded."),
};

}  // namespace

std::span<const MemberRow> io_base_parquet_metadata_members() { return kParquetMetadataMembers; }

}  // namespace kestrum::py::storage
