#pragma once
// The record members of IOBase, kept in files of their own beside the byte
// and tree members of io_base_class.cc and joined into its one class table
// when the class is registered.
#include <arrow/type_fwd.h>

#include <memory>
#include <optional>
#include <span>

#include "kspy/glue/class_table.h"
#include "kspy/glue/ref.h"
#include "kspy/glue/result.h"

namespace kestrum::iobase {
class IOBaseVariant;
}

namespace kestrum::py::storage {

// read_arrow, read_arrow_reader, read_arrow_field, scan_arrow, read_records
// and into_media.
std::span<const MemberRow> io_base_record_read_members();
// read_pandas, read_pandas_frame, read_polars, read_polars_frame, scan_polars.
std::span<const MemberRow> io_base_frame_members();
// The Parquet footer reads.
std::span<const MemberRow> io_base_parquet_metadata_members();
// read_scalar and write_scalar: the content as one structured document.
std::span<const MemberRow> io_base_document_members();

// Refuses a handle that stands for nothing (absent "file" at its location),
// as whole byte reads do: a record read never takes a missing resource for
// one storing no rows. `storage` raises through the storage route
// (FileNotFoundError), otherwise a ValueError with the same message.
PyStatus require_stored_records(const iobase::IOBaseVariant& handle, bool storage);

// The iterator read_records answers.
extern TypeCell record_iterator_cell;

// A native record-batch stream as a pyarrow.RecordBatchReader pulling one
// batch per step through a private iterator, which releases the interpreter
// lock for the native pull alone. The schema is checked to be one the system
// holds (ValueError with its message).
PyResult<Ref> reader_into_pyarrow(std::shared_ptr<arrow::RecordBatchReader> stream);

// The local path (as text, bytes that are not UTF-8 replaced) of the
// uncompressed Parquet file the handle names, which pyarrow and polars can
// scan themselves, or nothing. With a path the handle is closed first, so
// the file holds everything the handle wrote (a failure through the storage
// mapping).
PyResult<std::optional<Ref>> native_parquet_scan_path(iobase::IOBaseVariant& handle);

}  // namespace kestrum::py::storage
