// Record operations. Until the record layers serve them, every record
// default answers here, in this one place, that the operation is not
// available; the write-mode dispatch of the reader and batch writes is the
// interface's own and stands already.
#include "kestrum/error/try.h"
#include "kestrum/field/field.h"
#include "kestrum/iobase/defaults.h"
#include "kestrum/iobase/errors.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::iobase::defaults {

Error record_operation_unavailable(const IOBase& self, Word operation) {
  return error_operation_unavailable(operation, self.uri().to_string());
}

namespace {

// Readonly and random are no write road.
Error refuse_write_mode(Word operation) {
  std::string reason = "write mode readonly or random is not supported for ";
  reason.append(operation.view());
  return Error::invalid_record(Text::from_static("$.mode"), Text::copy_unchecked(reason));
}

}  // namespace

Result<uint64_t> row_size(const IOBase& self) { return record_operation_unavailable(self, "row_size"); }
Result<Field> read_stored_schema(const IOBase& self) {
  return record_operation_unavailable(self, "read_stored_schema");
}
Result<RecordOptionsPtr> record_options(const IOBase& self) {
  return record_operation_unavailable(self, "record_options");
}
Result<ParquetFooterPtr> read_parquet_footer(const IOBase& self) {
  return record_operation_unavailable(self, "read_parquet_footer");
}
Result<GeospatialStatisticsPtr> read_parquet_geospatial_statistics(const IOBase& self, std::string_view) {
  return record_operation_unavailable(self, "read_parquet_geospatial_statistics");
}
Result<Field> read_arrow_field(const IOBase& self, const RecordOptions*) {
  return record_operation_unavailable(self, "read_arrow_field");
}
Result<BatchReaderPtr> read_arrow_reader(const IOBase& self, const RecordOptions*) {
  return record_operation_unavailable(self, "read_arrow_reader");
}
Result<SerieReaderPtr> read_arrow(const IOBase& self, const RecordOptions*) {
  return record_operation_unavailable(self, "read_arrow");
}
Status write_arrow(IOBase& self, SerieReaderPtr, iomode::WriteMode, const RecordOptions*) {
  return record_operation_unavailable(self, "write_arrow");
}

Status write_arrow_reader(IOBase& self, BatchReaderPtr reader, iomode::WriteMode mode, const RecordOptions& options) {
  switch (mode) {
    case iomode::WriteMode::Overwrite: return self.overwrite_arrow_reader(std::move(reader), options);
    case iomode::WriteMode::Append: return self.append_arrow_reader(std::move(reader), options);
    case iomode::WriteMode::Merge: return self.merge_arrow_reader(std::move(reader), options);
    case iomode::WriteMode::ReadOnly:
    case iomode::WriteMode::Random: break;
  }
  return refuse_write_mode("write_arrow_reader");
}

Status overwrite_arrow_reader(IOBase& self, BatchReaderPtr, const RecordOptions&) {
  return record_operation_unavailable(self, "overwrite_arrow_reader");
}
Status write_arrow_records(IOBase& self, BatchReaderPtr, const RecordOptions&) {
  return record_operation_unavailable(self, "write_arrow_records");
}
Status overwrite_arrow_batch(IOBase& self, BatchPtr, const RecordOptions&) {
  return record_operation_unavailable(self, "overwrite_arrow_batch");
}

Status write_arrow_batch(IOBase& self, BatchPtr batch, iomode::WriteMode mode, const RecordOptions& options) {
  switch (mode) {
    case iomode::WriteMode::Overwrite: return self.overwrite_arrow_batch(std::move(batch), options);
    case iomode::WriteMode::Append: return self.append_arrow_batch(std::move(batch), options);
    case iomode::WriteMode::Merge: return self.merge_arrow_batch(std::move(batch), options);
    case iomode::WriteMode::ReadOnly:
    case iomode::WriteMode::Random: break;
  }
  return refuse_write_mode("write_arrow_batch");
}

Status append_arrow_reader(IOBase& self, BatchReaderPtr, const RecordOptions&) {
  return record_operation_unavailable(self, "append_arrow_reader");
}
Status append_arrow_batch(IOBase& self, BatchPtr, const RecordOptions&) {
  return record_operation_unavailable(self, "append_arrow_batch");
}
Status merge_arrow_reader(IOBase& self, BatchReaderPtr, const RecordOptions&) {
  return record_operation_unavailable(self, "merge_arrow_reader");
}
Status merge_arrow_batch(IOBase& self, BatchPtr, const RecordOptions&) {
  return record_operation_unavailable(self, "merge_arrow_batch");
}

// Documents read and written whole come with the document layers.
Result<Scalar> read_scalar(const IOBase& self, const Field*) {
  return record_operation_unavailable(self, "read_scalar");
}
Status write_scalar(IOBase& self, const Scalar&) { return record_operation_unavailable(self, "write_scalar"); }

}  // namespace kestrum::iobase::defaults
