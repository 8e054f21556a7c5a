// Test hooks over the Arrow bridge: record batches from a pyarrow reader (any
// object exporting `__arrow_c_stream__`) become columns of the root their
// schema describes and go back out through the C stream interface under the
// root's schema (dictionary ids in the transport entry).
#include <arrow/c/abi.h>
#include <arrow/c/bridge.h>
#include <arrow/buffer.h>
#include <arrow/io/memory.h>
#include <arrow/record_batch.h>

#include <memory>

#include "kestrum/expression/plan_apply.h"
#include "kestrum/field/arrow.h"
#include "kestrum/arrow/columns.h"
#include "kestrum/arrow/errors.h"
#include "kestrum/arrow/mapped.h"
#include "kestrum/arrow/readers.h"
#include "kestrum/arrow/schema.h"
#include "kestrum/ipc/scan.h"
#include "kestrum/error/try.h"
#include "kestrum/ipc/stream.h"
#include "kestrum/ipc/writer.h"
#include "kestrum/parallel/threads.h"
#include "kestrum/options/record_options.h"
#include "kestrum/holder/buffer.h"
#include "kestrum/parquet/geospatial.h"
#include "kestrum/parquet/summary.h"
#include "kestrum/iobase/iobase.h"
#include "kestrum/iobase/record_frame.h"
#include "kestrum/parquet/reader.h"
#include "kestrum/parquet/writer.h"
#include "kspy/glue/class_table.h"
#include "kspy/glue/errors.h"
#include "kspy/module.h"
#include "kspy/scalar/into_python.h"

namespace kestrum::py {
namespace {

void release_stream_capsule(PyObject* capsule) {
  auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, "arrow_array_stream"));
  if (stream == nullptr) return;
  if (stream->release != nullptr) stream->release(stream);
  delete stream;
}

// The Arrow reader an object exporting a C stream describes.
PyResult<std::shared_ptr<arrow::RecordBatchReader>> reader_of(Borrowed o) {
  KS_PY_ASSIGN(Ref capsule, checked(PyObject_CallMethod(o.get(), "__arrow_c_stream__", nullptr)));
  auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule.get(), "arrow_array_stream"));
  if (stream == nullptr) return error_set();
  arrow::Result<std::shared_ptr<arrow::RecordBatchReader>> reader = arrow::ImportRecordBatchReader(stream);
  if (!reader.ok()) return render_error(Error::arrow(reader.status()));
  return std::move(reader).ValueUnsafe();
}

// The reader as a C stream capsule.
PyResult<Ref> stream_capsule(std::shared_ptr<arrow::RecordBatchReader> reader) {
  auto* stream = new ArrowArrayStream{};
  Ref capsule = Ref::steal(PyCapsule_New(stream, "arrow_array_stream", &release_stream_capsule));
  if (!capsule) {
    delete stream;
    return error_set();
  }
  if (arrow::Status st = arrow::ExportRecordBatchReader(kestrum::field::c_crossing_reader(std::move(reader)), stream); !st.ok()) {
    return render_error(Error::arrow(st));
  }
  return capsule;
}

// Columns of the root the reader's schema describes, back out as a C stream.
PyResult<Ref> through_columns(std::shared_ptr<arrow::RecordBatchReader> reader) {
  ArrowResult<Field> root = arrow_bridge::field_from_arrow_schema("row", *reader->schema());
  if (!root) return render_arrow_record_error(std::move(root.error()));
  auto schema = arrow_bridge::arrow_schema_with_dictionary_ids(*root);
  if (!schema) return render_arrow_record_error(std::move(schema.error()));
  return stream_capsule(arrow_bridge::mapped_reader(
      std::move(reader), *schema,
      // Each batch through a column of the root and back.
      [root = std::move(*root), schema = *schema](const std::shared_ptr<arrow::RecordBatch>& batch)
          -> ArrowResult<std::shared_ptr<arrow::RecordBatch>> {
        ArrowResult<Serie> column = arrow_bridge::serie_from_record_batch(root, *batch);
        if (!column) return std::move(column.error());
        return arrow_bridge::record_batch_from_serie(schema, *column);
      }));
}

// stream_round_trip(reader): the reader's batches as columns of the root its
// schema describes, back out as a C stream capsule.
PyResult<Ref> stream_round_trip(Call& c) {
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatchReader> reader, reader_of(c.arg(0)));
  return through_columns(std::move(reader));
}

// The bytes of a Python bytes object, owned, read `cap` bytes at most at a time.
class OwnedSource final : public ipc::ByteSource {
 public:
  OwnedSource(std::string bytes, uint64_t cap)
      : bytes_(std::move(bytes)),
        inner_(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes_.data()), bytes_.size()), cap) {}
  uint64_t read_cap() const noexcept override { return inner_.read_cap(); }
  Result<uint64_t> read(std::span<uint8_t> into) override { return inner_.read(into); }
  Result<uint64_t> skip(uint64_t n) override { return inner_.skip(n); }

 private:
  std::string bytes_;
  ipc::MemorySource inner_;
};

// ipc_read(data, read_cap=None, columns=True): the Arrow IPC stream or file in
// `data` read (into columns unless asked not to) and handed out as a C stream
// capsule.
PyResult<Ref> ipc_read(Call& c) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(c.arg(0).get(), &data, &size) != 0) return error_set();
  KS_PY_ASSIGN(std::optional<int64_t> cap, c.optional<int64_t>(1));
  KS_PY_ASSIGN(std::optional<bool> columns, c.optional<bool>(2));
  auto source = std::make_unique<OwnedSource>(std::string(data, static_cast<std::size_t>(size)),
                                              static_cast<uint64_t>(cap.value_or(1 << 16)));
  Result<std::shared_ptr<arrow::RecordBatchReader>> reader = ipc::ipc_record_reader(std::move(source));
  if (!reader) return render_error(std::move(reader.error()));
  if (!columns.value_or(true)) return stream_capsule(std::move(*reader));
  return through_columns(std::move(*reader));
}

// ipc_row_count(data, read_cap=None): the rows the Arrow IPC stream or file
// in `data` declares, counted without decoding a body.
PyResult<Ref> ipc_row_count(Call& c) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(c.arg(0).get(), &data, &size) != 0) return error_set();
  KS_PY_ASSIGN(std::optional<int64_t> cap, c.optional<int64_t>(1));
  // The bytes object outlives the call, which never lets the interpreter go.
  auto source = std::make_unique<ipc::MemorySource>(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data), static_cast<std::size_t>(size)),
      static_cast<uint64_t>(cap.value_or(1 << 16)));
  Result<uint64_t> rows = ipc::ipc_stream_row_count(std::move(source));
  if (!rows) return render_error(std::move(rows.error()));
  return checked(PyLong_FromUnsignedLongLong(*rows));
}

// The batches as an Arrow IPC stream under the root, written as the
// record writers write one.
ArrowResult<std::shared_ptr<arrow::Buffer>> ipc_stream_bytes(const Field& root, arrow::RecordBatchReader& batches) {
  ipc::StringSink sink;
  KS_ASSIGN_OR_RETURN(std::unique_ptr<ipc::IpcRecordWriter> writer,
                      ipc::IpcRecordWriter::open(sink, root, ipc::IpcFormat::Stream));
  for (;;) {
    std::shared_ptr<arrow::RecordBatch> batch;
    if (arrow::Status pulled = batches.ReadNext(&batch); !pulled.ok()) {
      return arrow_bridge::recover_wrapped_error(pulled);
    }
    if (batch == nullptr) break;
    KS_TRY(writer->write(batch));
  }
  KS_TRY(writer->write_trailer());
  return arrow::Buffer::FromString(sink.take());
}

// ipc_write(reader): the reader's batches as an Arrow IPC stream (bytes)
// under the root its schema describes.
PyResult<Ref> ipc_write(Call& c) {
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatchReader> reader, reader_of(c.arg(0)));
  ArrowResult<Field> root = arrow_bridge::field_from_arrow_schema("row", *reader->schema());
  if (!root) return render_arrow_record_error(std::move(root.error()));
  ArrowResult<std::shared_ptr<arrow::Buffer>> bytes = ipc_stream_bytes(*root, *reader);
  if (!bytes) return render_arrow_record_error(std::move(bytes.error()));
  return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>((*bytes)->data()),
                                           static_cast<Py_ssize_t>((*bytes)->size())));
}

// offset_limit(reader, offset, limit=None): the reader's rows from `offset`,
// at most `limit` of them.
PyResult<Ref> offset_limit(Call& c) {
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatchReader> reader, reader_of(c.arg(0)));
  KS_PY_ASSIGN(int64_t offset, c.get<int64_t>(1));
  KS_PY_ASSIGN(std::optional<int64_t> limit, c.optional<int64_t>(2));
  std::optional<uint64_t> bound;
  if (limit) bound = static_cast<uint64_t>(*limit);
  return stream_capsule(expression::slice_stream(std::move(reader), static_cast<uint64_t>(offset), bound));
}

// chain_merged(left, right): the root the two readers' schemas merge into, and
// the two readers chained under it (batches whose schema is already the
// merged one pass as they are).
PyResult<Ref> chain_merged(Call& c) {
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatchReader> left, reader_of(c.arg(0)));
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatchReader> right, reader_of(c.arg(1)));
  ArrowResult<Field> root = arrow_bridge::merged_root(*left->schema(), *right->schema());
  if (!root) return render_arrow_record_error(std::move(root.error()));
  auto schema = arrow_bridge::arrow_schema_with_dictionary_ids(*root);
  if (!schema) return render_arrow_record_error(std::move(schema.error()));
  return stream_capsule(arrow_bridge::chained_reader(std::move(left), std::move(right), std::move(*schema)));
}

// parquet_write(reader, compression=None, max_row_group_size=None,
// workers=None): the reader's batches as the bytes of one Parquet file.
PyResult<Ref> parquet_write(Call& c) {
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatchReader> reader, reader_of(c.arg(0)));
  KS_PY_ASSIGN(std::optional<std::string_view> compression, c.if_given<std::string_view>(1));
  KS_PY_ASSIGN(std::optional<int64_t> rows, c.optional<int64_t>(2));
  KS_PY_ASSIGN(std::optional<int64_t> workers, c.optional<int64_t>(3));
  options::RecordOptions opts{options::ParquetOptions{}};
  if (compression)
    if (Status set = options::set_parquet_compression(opts, *compression); !set) return render_error(std::move(set).error());
  if (rows) opts.parquet()->max_row_group_size = static_cast<uint64_t>(*rows);
  std::optional<uint64_t> threads;
  if (workers) threads = static_cast<uint64_t>(*workers);
  auto sink = arrow::io::BufferOutputStream::Create();
  if (!sink.ok()) return render_error(Error::arrow(sink.status()));
  auto writer = parquet_bridge::ParquetRecordWriter::open(*sink, reader->schema(), *opts.parquet(),
                                                          parallel::worker_count(threads));
  if (!writer) return render_arrow_record_error(std::move(writer.error()));
  for (uint64_t index = 0;; ++index) {
    std::shared_ptr<arrow::RecordBatch> batch;
    if (arrow::Status st = reader->ReadNext(&batch); !st.ok()) return render_error(Error::arrow(st));
    if (!batch) break;
    if (ArrowStatus w = writer->write(*batch, index); !w) return render_arrow_record_error(std::move(w.error()));
  }
  if (ArrowStatus closed = writer->close(); !closed) return render_arrow_record_error(std::move(closed.error()));
  auto bytes = (*sink)->Finish();
  if (!bytes.ok()) return render_error(Error::arrow(bytes.status()));
  return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>((*bytes)->data()),
                                           static_cast<Py_ssize_t>((*bytes)->size())));
}

// parquet_geospatial_scan(data, column): the recomputed geospatial
// statistics record of one column of the Parquet bytes `data`.
PyResult<Ref> parquet_geospatial_scan(Call& c) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(c.arg(0).get(), &data, &size) != 0) return error_set();
  KS_PY_ASSIGN(std::string_view column, c.get<std::string_view>(1));
  holder::Buffer handle(std::string_view(data, static_cast<size_t>(size)));
  auto statistics = parquet_bridge::read_parquet_geospatial_statistics(handle, column);
  if (!statistics) return render_arrow_record_error(std::move(statistics.error()));
  return scalar_into_python(parquet_bridge::geospatial_statistics_record(std::move(*statistics)));
}

// parquet_read(data, decode_threads=None): the Parquet file in `data` read
// through the record read frame over an in-memory handle, as a C stream
// capsule.
PyResult<Ref> parquet_read(Call& c) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(c.arg(0).get(), &data, &size) != 0) return error_set();
  KS_PY_ASSIGN(std::optional<int64_t> threads, c.optional<int64_t>(1));
  // This module holds a core of its own: its services are installed here.
  parquet_bridge::install_parquet_records();
  iobase::IOBaseVariant handle(iobase::HandleKind::Buffer,
                               std::make_unique<holder::Buffer>(std::string(data, static_cast<std::size_t>(size))));
  handle.set_media_type(media_type::MediaType(mime_type::KnownMime::Parquet));
  options::ParquetOptions parquet;
  if (threads) parquet.decode_threads = static_cast<uint64_t>(*threads);
  Result<std::shared_ptr<arrow::RecordBatchReader>> reader =
      iobase::read_record_batches(handle, options::RecordOptions(std::move(parquet)));
  if (!reader) return render_error(std::move(reader.error()));
  return stream_capsule(std::move(*reader));
}

using F = Members<"">;
const MemberRow kHooks[] = {
    F::method<"stream_round_trip(reader)", &stream_round_trip>(),
    F::method<"ipc_read(data, read_cap=None, columns=None)", &ipc_read>(),
    F::method<"ipc_row_count(data, read_cap=None)", &ipc_row_count>(),
    F::method<"ipc_write(reader)", &ipc_write>(),
    F::method<"offset_limit(reader, offset, limit=None)", &offset_limit>(),
    F::method<"chain_merged(left, right)", &chain_merged>(),
    F::method<"parquet_write(reader, compression=None, max_row_group_size=None, workers=None)", &parquet_write>(),
    F::method<"parquet_geospatial_scan(data, column)", &parquet_geospatial_scan>(),
    F::method<"parquet_read(data, decode_threads=None)", &parquet_read>(),
};

}  // namespace

PyStatus add_bridge_hooks(PyObject* module) {
  for (const MemberRow& row : kHooks) KS_PY_TRY(add_function(module, row));
  return {};
}

}  // namespace kestrum::py
