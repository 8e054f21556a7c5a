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

// The (text, text) items of a dict.
PyResult<http::HeaderList> text_items(PyObject* dict) {
  if (!PyDict_Check(dict)) return raise_message(PyExc_TypeError, "expected a dict of texts");
  http::HeaderList out;
  PyObject *k = nullptr, *v = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict, &pos, &k, &v)) {
    KS_PY_ASSIGN(std::string_view name, utf8_of(k));
    KS_PY_ASSIGN(std::string_view value, utf8_of(v));
    out.emplace_back(std::string(name), std::string(value));
  }
  return out;
}

// A client of a location built from storage options, as a handle opening
// builds one, with the client-wide user metadata given.
PyResult<std::shared_ptr<objstore::S3Client>> hook_client(std::string_view location, PyObject* options,
                                                          http::HeaderList client_metadata = {}) {
  objstore::ClientConfig config;
  KS_PY_ASSIGN(http::HeaderList pairs, text_items(options));
  for (const auto& [name, value] : pairs) {
    auto applied = s3::apply_storage_option(std::move(config.options), s3::normalize_option_key(name), name, value,
                                            config.properties);
    if (!applied) return render_error(std::move(applied.error()));
    config.options = std::move(*applied);
  }
  config.options.metadata = std::move(client_metadata);
  auto url = uri::Url::from_str(location);
  if (!url) return render_error(std::move(url.error()));
  Result<std::shared_ptr<objstore::S3Client>> client = objstore::build_s3_client(*url, std::move(config));
  if (!client) return render_error(std::move(client.error()));
  return std::move(*client);
}

// object_store_read(location, options, bucket, key): the object's bytes.
PyResult<Ref> object_store_read(Call& c) {
  KS_PY_ASSIGN(std::string_view location, c.get<std::string_view>(0));
  KS_PY_ASSIGN(std::string_view bucket, c.get<std::string_view>(2));
  KS_PY_ASSIGN(std::string_view key, c.get<std::string_view>(3));
  KS_PY_ASSIGN(auto client, hook_client(location, c.arg(1).get()));
  Result<std::optional<objstore::ObjectHead>> head = [&] {
    gil::Released unlocked;
    return objstore::head_object(*client, bucket, key);
  }();
  if (!head) return render_error(std::move(head.error()));
  if (!*head) return raise_message(PyExc_FileNotFoundError, "no such object");
  KS_PY_ASSIGN(Ref bytes, checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>((*head)->size))));
  std::span<char> buffer(PyBytes_AS_STRING(bytes.get()), (*head)->size);
  Result<uint64_t> got = [&] {
    gil::Released unlocked;
    return objstore::read_range_into(*client, bucket, key, 0, buffer);
  }();
  if (!got) return render_error(std::move(got.error()));
  if (*got != buffer.size()) return raise_message(PyExc_OSError, "the object changed size while it was read");
  return bytes;
}

// object_store_write(location, options, client_metadata, bucket, key, data,
// metadata): stores the bytes in one request or in parts (by the options),
// with the handle's metadata given and the client's.
PyResult<Ref> object_store_write(Call& c) {
  KS_PY_ASSIGN(std::string_view location, c.get<std::string_view>(0));
  KS_PY_ASSIGN(http::HeaderList client_metadata, text_items(c.arg(2).get()));
  KS_PY_ASSIGN(std::string_view bucket, c.get<std::string_view>(3));
  KS_PY_ASSIGN(std::string_view key, c.get<std::string_view>(4));
  if (!PyBytes_Check(c.arg(5).get())) return raise_message(PyExc_TypeError, "expected bytes to store");
  const std::string_view data(PyBytes_AS_STRING(c.arg(5).get()), static_cast<size_t>(PyBytes_GET_SIZE(c.arg(5).get())));
  KS_PY_ASSIGN(http::HeaderList metadata, text_items(c.arg(6).get()));
  KS_PY_ASSIGN(auto client, hook_client(location, c.arg(1).get(), std::move(client_metadata)));
  Result<std::optional<std::string>> written = [&] {
    gil::Released unlocked;
    return objstore::write_object(*client, bucket, key, data, "application/octet-stream", metadata);
  }();
  if (!written) return render_error(std::move(written.error()));
  return Ref::none();
}

using F = Members<"">;
const MemberRow kHooks[] = {
    F::method<"object_store_read(location, options, bucket, key)", &object_store_read>(),
    F::method<"object_store_write(location, options, client_metadata, bucket, key, data, metadata)",
              &object_store_write>(),
};

}  // namespace

PyStatus add_cloud_hooks(PyObject* module) {
  for (const MemberRow& row : kHooks) KS_PY_TRY(add_function(module, row));
  return {};
}

}  // namespace kestrum::py
