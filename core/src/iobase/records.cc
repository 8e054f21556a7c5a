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

// The fixed-mode write of `mode` (overwrite, append, merge); readonly and
// random are no write road.
template <class Input>
using FixedModeWrite = Status (IOBase::*)(Input, const RecordOptions&);

template <class Input>
Status dispatch_write_mode(IOBase& self, Input input, iomode::WriteMode mode, const RecordOptions& options,
                           Word operation, FixedModeWrite<Input> overwrite, FixedModeWrite<Input> append,
                           FixedModeWrite<Input> merge) {
  switch (mode) {
    case iomode::WriteMode::Overwrite: return (self.*overwrite)(std::move(input), options);
    case iomode::WriteMode::Append: return (self.*append)(std::move(input), options);
    case iomode::WriteMode::Merge: return (self.*merge)(std::move(input), options);
    case iomode::WriteMode::ReadOnly:
    case iomode::WriteMode::Random: break;
  }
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
// A structured text document (JSON, JSON lines, YAML, TOML) is one frame
// around its rows: it is only ever written whole.
Status write_arrow(IOBase& self, SerieReaderPtr, iomode::WriteMode mode, const RecordOptions*) {
  using mime_type::KnownMime;
  const auto& base = self.media_type().base();
  const bool structured =
      base.is(KnownMime::Json) || base.is(KnownMime::JsonLines) || base.is(KnownMime::Yaml) || base.is(KnownMime::Toml);
  if (structured && mode != iomode::WriteMode::Overwrite) {
    std::string reason = "a structured text document is one frame around its rows, so it is written whole; expected overwrite, got ";
    reason.append(iomode::write_mode_name(mode).view());
    return Error::invalid_record(Text::from_static("$.mode"), Text::copy_unchecked(reason));
  }
  return record_operation_unavailable(self, "write_arrow");
}

Status write_arrow_reader(IOBase& self, BatchReaderPtr reader, iomode::WriteMode mode, const RecordOptions& options) {
  return dispatch_write_mode<BatchReaderPtr>(self, std::move(reader), mode, options, "write_arrow_reader",
                                             &IOBase::overwrite_arrow_reader, &IOBase::append_arrow_reader,
                                             &IOBase::merge_arrow_reader);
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
  return dispatch_write_mode<BatchPtr>(self, std::move(batch), mode, options, "write_arrow_batch",
                                       &IOBase::overwrite_arrow_batch, &IOBase::append_arrow_batch,
                                       &IOBase::merge_arrow_batch);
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
