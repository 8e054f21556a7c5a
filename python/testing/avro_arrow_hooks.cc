// Test hooks over Avro containers and Arrow: a container held in bytes read
// into record batches, and record batches written as containers, both
// handed across the Arrow C stream interface so the tests can compare with
// a peer that reads and writes Avro.
#include <arrow/c/abi.h>
#include <arrow/c/bridge.h>
#include <arrow/record_batch.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrum/avro/arrow_encode.h"
#include "kestrum/avro/batch.h"
#include "kestrum/avro/codec.h"
#include "kspy/glue/class_table.h"
#include "kspy/glue/errors.h"
#include "kspy/module.h"

namespace kestrum::py {
namespace {

void release_avro_stream_capsule(PyObject* capsule) {
  auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, "arrow_array_stream"));
  if (stream == nullptr) return;
  if (stream->release != nullptr) stream->release(stream);
  delete stream;
}

PyResult<std::string_view> avro_bytes_view(Borrowed value) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(value.get(), &data, &size) != 0) return error_set();
  return std::string_view(data, static_cast<std::size_t>(size));
}

// The batches of an object exporting a C stream, with their schema.
struct ImportedBatches {
  std::shared_ptr<arrow::Schema> schema;
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
};

PyResult<ImportedBatches> import_batches(Borrowed o) {
  KS_PY_ASSIGN(Ref capsule, checked(PyObject_CallMethod(o.get(), "__arrow_c_stream__", nullptr)));
  auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule.get(), "arrow_array_stream"));
  if (stream == nullptr) return error_set();
  auto reader = arrow::ImportRecordBatchReader(stream);
  if (!reader.ok()) return render_error(Error::arrow(reader.status()));
  auto batches = (*reader)->ToRecordBatches();
  if (!batches.ok()) return render_error(Error::arrow(batches.status()));
  return ImportedBatches{(*reader)->schema(), std::move(*batches)};
}

PyResult<Ref> export_batches(const avro::AvroArrowBatches& read) {
  auto reader = arrow::RecordBatchReader::Make(read.batches, read.schema);
  if (!reader.ok()) return render_error(Error::arrow(reader.status()));
  auto* stream = new ArrowArrayStream{};
  Ref capsule = Ref::steal(PyCapsule_New(stream, "arrow_array_stream", &release_avro_stream_capsule));
  if (!capsule) {
    delete stream;
    return error_set();
  }
  if (arrow::Status st = arrow::ExportRecordBatchReader(*reader, stream); !st.ok()) {
    return render_error(Error::arrow(st));
  }
  return capsule;
}

// avro_read_arrow(data, columns=None, batch_rows=None, workers=None): the
// container in `data` as a C stream capsule of its record batches.
PyResult<Ref> read_hook(Call& c) {
  KS_PY_ASSIGN(std::string_view data, avro_bytes_view(c.arg(0)));
  avro::AvroArrowRead read;
  if (c.given(1) && c.arg(1).get() != Py_None) {
    KS_PY_ASSIGN(Ref items, checked(PySequence_Fast(c.arg(1).get(), "columns must be a sequence of names")));
    std::vector<std::string> names;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
      Py_ssize_t size = 0;
      const char* text = PyUnicode_AsUTF8AndSize(PySequence_Fast_GET_ITEM(items.get(), i), &size);
      if (text == nullptr) return error_set();
      names.emplace_back(text, static_cast<std::size_t>(size));
    }
    read.projection = std::move(names);
  }
  KS_PY_ASSIGN(std::optional<int64_t> batch_rows, c.optional<int64_t>(2));
  if (batch_rows) read.batch_rows = static_cast<uint64_t>(*batch_rows);
  KS_PY_ASSIGN(std::optional<int64_t> workers, c.optional<int64_t>(3));
  if (workers) read.workers = static_cast<uint64_t>(*workers);
  // Large test containers are read whole: the row and byte bounds of one
  // read are the container's own.
  read.limits.max_input_bytes = std::max<uint64_t>(read.limits.max_input_bytes, data.size());
  auto batches = avro::read_avro_container_batches(data, read);
  if (!batches) return render_error(std::move(batches.error()));
  return export_batches(*batches);
}

// avro_write_arrow(reader, codec="deflate", root_name="root", workers=None):
// the reader's batches as a streamed container.
PyResult<Ref> write_hook(Call& c) {
  KS_PY_ASSIGN(ImportedBatches in, import_batches(c.arg(0)));
  avro::AvroArrowWrite write;
  KS_PY_ASSIGN(std::optional<std::string_view> codec_name, c.optional<std::string_view>(1));
  if (codec_name) {
    auto codec = avro::parse_avro_codec(*codec_name);
    if (!codec) return render_error(std::move(codec.error()));
    write.settings.codec = *codec;
  }
  KS_PY_ASSIGN(std::optional<std::string_view> root_name, c.optional<std::string_view>(2));
  if (root_name) write.root_name = std::string(*root_name);
  KS_PY_ASSIGN(std::optional<int64_t> workers, c.optional<int64_t>(3));
  if (workers) write.settings.workers = static_cast<uint64_t>(*workers);
  auto out = avro::write_avro_container_from_batches(in.schema, in.batches, write);
  if (!out) return render_error(std::move(out.error()));
  return Ref::steal(PyBytes_FromStringAndSize(out->data(), static_cast<Py_ssize_t>(out->size())));
}

using F = Members<"">;
const MemberRow kHooks[] = {
    F::method<"avro_read_arrow(data, columns=None, batch_rows=None, workers=None)", &read_hook>(),
    F::method<"avro_write_arrow(reader, codec=None, root_name=None, workers=None)", &write_hook>(),
};

}  // namespace

PyStatus add_avro_arrow_hooks(PyObject* module) {
  for (const MemberRow& row : kHooks) KS_PY_TRY(add_function(module, row));
  return {};
}

}  // namespace kestrum::py
