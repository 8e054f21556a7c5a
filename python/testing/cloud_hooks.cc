// Test hooks over the object-store client: a whole object read through a
// client built from a location and storage options, as a handle opening
// builds one, for the benchmark against pyarrow's S3 filesystem.
#include "kestrum/objstore/client.h"
#include "kestrum/objstore/objects.h"
#include "kestrum/s3/option_table.h"
#include "kestrum/s3/option_values.h"
#include "kestrum/uri/uri.h"
#include "kspy/glue/class_table.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/gil.h"
#include "kspy/module.h"

namespace kestrum::py {
namespace {

PyResult<std::string_view> utf8_of(PyObject* o) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(o, &size);
  if (!data) return error_set();
  return std::string_view(data, static_cast<size_t>(size));
}

// object_store_read(location, options, bucket, key): the object's bytes.
PyResult<Ref> object_store_read(Call& c) {
  KS_PY_ASSIGN(std::string_view location, c.get<std::string_view>(0));
  KS_PY_ASSIGN(std::string_view bucket, c.get<std::string_view>(2));
  KS_PY_ASSIGN(std::string_view key, c.get<std::string_view>(3));
  objstore::ClientConfig config;
  PyObject *k = nullptr, *v = nullptr;
  Py_ssize_t pos = 0;
  if (!PyDict_Check(c.arg(1).get())) return raise_message(PyExc_TypeError, "options must be a dict");
  while (PyDict_Next(c.arg(1).get(), &pos, &k, &v)) {
    KS_PY_ASSIGN(std::string_view name, utf8_of(k));
    KS_PY_ASSIGN(std::string_view value, utf8_of(v));
    auto applied = s3::apply_storage_option(std::move(config.options), s3::normalize_option_key(name), name, value,
                                            config.properties);
    if (!applied) return render_error(std::move(applied.error()));
    config.options = std::move(*applied);
  }
  auto url = uri::Url::from_str(location);
  if (!url) return render_error(std::move(url.error()));
  Result<std::shared_ptr<objstore::S3Client>> client = objstore::build_s3_client(*url, std::move(config));
  if (!client) return render_error(std::move(client.error()));
  Result<std::optional<objstore::ObjectHead>> head = [&] {
    gil::Released unlocked;
    return objstore::head_object(**client, bucket, key);
  }();
  if (!head) return render_error(std::move(head.error()));
  if (!*head) return raise_message(PyExc_FileNotFoundError, "no such object");
  KS_PY_ASSIGN(Ref bytes, checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>((*head)->size))));
  std::span<char> buffer(PyBytes_AS_STRING(bytes.get()), (*head)->size);
  Result<uint64_t> got = [&] {
    gil::Released unlocked;
    return objstore::read_range_into(**client, bucket, key, 0, buffer);
  }();
  if (!got) return render_error(std::move(got.error()));
  if (*got != buffer.size()) return raise_message(PyExc_OSError, "the object changed size while it was read");
  return bytes;
}

using F = Members<"">;
const MemberRow kHooks[] = {
    F::method<"object_store_read(location, options, bucket, key)", &object_store_read>(),
};

}  // namespace

PyStatus add_cloud_hooks(PyObject* module) {
  for (const MemberRow& row : kHooks) KS_PY_TRY(add_function(module, row));
  return {};
}

}  // namespace kestrum::py
