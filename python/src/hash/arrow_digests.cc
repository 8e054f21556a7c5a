// xxhash_row_digests and xxhash_column_digests: one digest per row of a
// record batch or per cell of an array, taken from pyarrow (or any
// `__arrow_c_array__` exporter) and answered as a pyarrow array.
#include <arrow/array.h>
#include <arrow/builder.h>
#include <arrow/c/abi.h>
#include <arrow/c/bridge.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include "kestrum/xxhash/arrow.h"
#include "kspy/field/args.h"
#include "kspy/glue/args.h"
#include "kspy/glue/errors.h"
#include "kspy/hash/arrow_digests.h"
#include "kspy/hash/hash_objects.h"

namespace kestrum::py {
namespace {

std::unexpected<ErrorSet> raise_arrow_status(const arrow::Status& status) {
  return raise_message(PyExc_ValueError, status.ToString());
}

// The two structs an `__arrow_c_array__` exporter hands out; importing
// moves them out of their capsules.
struct ExportedArray {
  Ref schema_capsule;
  Ref array_capsule;
  ArrowSchema* schema = nullptr;
  ArrowArray* array = nullptr;
};

PyResult<ExportedArray> exported_array(Borrowed o) {
  KS_PY_ASSIGN(Ref pair, checked(PyObject_CallMethod(o.get(), "__arrow_c_array__", nullptr)));
  if (!PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2)
    return raise_message(PyExc_TypeError, "__arrow_c_array__ must answer a (schema, array) pair of capsules");
  ExportedArray out;
  out.schema_capsule = Ref::incref(PyTuple_GET_ITEM(pair.get(), 0));
  out.array_capsule = Ref::incref(PyTuple_GET_ITEM(pair.get(), 1));
  out.schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(out.schema_capsule.get(), "arrow_schema"));
  if (out.schema == nullptr) return error_set();
  out.array = static_cast<ArrowArray*>(PyCapsule_GetPointer(out.array_capsule.get(), "arrow_array"));
  if (out.array == nullptr) return error_set();
  if (out.schema->release == nullptr || out.array->release == nullptr)
    return raise_message(PyExc_ValueError, "the Arrow capsules were already consumed");
  return out;
}

// The digest column of an algorithm: uint32, uint64, or fixed_size_binary(16)
// holding the value big-endian.
PyResult<std::shared_ptr<arrow::Array>> digest_column(digest::DigestAlgorithm algorithm,
                                                      const std::vector<digest::Digest>& digests) {
  std::shared_ptr<arrow::Array> out;
  arrow::Status status;
  if (algorithm == digest::DigestAlgorithm::Xxh32) {
    arrow::UInt32Builder builder;
    status = builder.Reserve(static_cast<int64_t>(digests.size()));
    for (const digest::Digest& d : digests) builder.UnsafeAppend(static_cast<uint32_t>(d.value));
    if (status.ok()) status = builder.Finish(&out);
  } else if (algorithm == digest::DigestAlgorithm::Xxh3_128) {
    arrow::FixedSizeBinaryBuilder builder(arrow::fixed_size_binary(16));
    status = builder.Reserve(static_cast<int64_t>(digests.size()));
    for (const digest::Digest& d : digests) {
      auto bytes = digest::digest_bytes(d);
      builder.UnsafeAppend(bytes.data());
    }
    if (status.ok()) status = builder.Finish(&out);
  } else {
    arrow::UInt64Builder builder;
    status = builder.Reserve(static_cast<int64_t>(digests.size()));
    for (const digest::Digest& d : digests) builder.UnsafeAppend(static_cast<uint64_t>(d.value));
    if (status.ok()) status = builder.Finish(&out);
  }
  if (!status.ok()) return raise_arrow_status(status);
  return out;
}

PyResult<Ref> array_into_pyarrow(const std::shared_ptr<arrow::Array>& array) {
  ArrowArray c_array{};
  ArrowSchema c_schema{};
  arrow::Status status = arrow::ExportArray(*array, &c_array, &c_schema);
  if (!status.ok()) return raise_arrow_status(status);
  Ref module = Ref::steal(PyImport_ImportModule("pyarrow"));
  Ref answer;
  if (module) {
    Ref klass = Ref::steal(PyObject_GetAttrString(module.get(), "Array"));
    if (klass) {
      answer = Ref::steal(PyObject_CallMethod(
          klass.get(), "_import_from_c", "KK", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&c_array)),
          static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&c_schema))));
    }
  }
  if (c_array.release != nullptr) c_array.release(&c_array);
  if (c_schema.release != nullptr) c_schema.release(&c_schema);
  if (!answer) return error_set();
  return answer;
}

PyResult<Ref> answer(digest::DigestAlgorithm algorithm,
                     std::expected<std::vector<digest::Digest>, ArrowRecordError> digests) {
  if (!digests) return render_arrow_record_error(std::move(digests).error());
  KS_PY_ASSIGN(std::shared_ptr<arrow::Array> column, digest_column(algorithm, *digests));
  return array_into_pyarrow(column);
}

// The algorithm argument `i` as text, "xxh3-64" when absent; it is parsed
// only after the data is imported.
PyResult<std::string_view> algorithm_text(Call& c, std::size_t i) {
  if (!c.given(i)) return std::string_view("xxh3-64");
  return c.get<std::string_view>(i);
}

}  // namespace

PyResult<Ref> xxhash_row_digests(Call& c) {
  KS_PY_ASSIGN(std::string_view token, algorithm_text(c, 1));
  KS_PY_ASSIGN(ExportedArray exported, exported_array(c.arg(0)));
  arrow::Result<std::shared_ptr<arrow::RecordBatch>> batch = arrow::ImportRecordBatch(exported.array, exported.schema);
  if (!batch.ok()) return raise_arrow_status(batch.status());
  Result<digest::DigestAlgorithm> algorithm = digest::parse_digest_algorithm(token);
  if (!algorithm) return render_error(std::move(algorithm.error()));
  return answer(*algorithm, xxhash::row_digests(xxhash::HashState::pending(*algorithm), **batch));
}

PyResult<Ref> xxhash_column_digests(Call& c) {
  KS_PY_ASSIGN(std::string_view token, algorithm_text(c, 2));
  KS_PY_ASSIGN(ExportedArray exported, exported_array(c.arg(0)));
  arrow::Result<std::shared_ptr<arrow::Array>> array = arrow::ImportArray(exported.array, exported.schema);
  if (!array.ok()) return raise_arrow_status(array.status());
  PyResult<Field> field = field_from_python(c.arg(1));
  if (!field) {
    note_processing(c.name(1));
    return std::unexpected(field.error());
  }
  Result<digest::DigestAlgorithm> algorithm = digest::parse_digest_algorithm(token);
  if (!algorithm) return render_error(std::move(algorithm.error()));
  return answer(*algorithm, xxhash::column_digests(xxhash::HashState::pending(*algorithm), **array, &*field));
}

}  // namespace kestrum::py
