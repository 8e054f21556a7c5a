// Test hooks over the Iceberg metadata documents: a stored document read and
// validated, then written back, so the tests can compare both directions
// with the Iceberg peers.
#include <string>

#include "kestrum/iceberg/metadata.h"
#include "kspy/glue/class_table.h"
#include "kspy/glue/errors.h"
#include "kspy/module.h"

namespace kestrum::py {
namespace {

PyResult<std::string_view> iceberg_bytes_arg(Borrowed value) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(value.get(), &data, &size) != 0) return error_set();
  return std::string_view(data, static_cast<std::size_t>(size));
}

Ref iceberg_bytes(std::string_view bytes) {
  return Ref::steal(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

// iceberg_metadata_rewrite(data): the document read as a stored metadata
// file and written again as compact JSON.
PyResult<Ref> iceberg_metadata_rewrite_hook(Call& c) {
  KS_PY_ASSIGN(std::string_view text, iceberg_bytes_arg(c.arg(0)));
  auto metadata = iceberg::read_table_metadata_text(text);
  if (!metadata) return error_to_python(metadata.error());
  auto written = iceberg::metadata_into_text(*metadata);
  if (!written) return error_to_python(written.error());
  return iceberg_bytes(*written);
}

using F = Members<"">;
const MemberRow kHooks[] = {
    F::method<"iceberg_metadata_rewrite(data)", &iceberg_metadata_rewrite_hook>(),
};

}  // namespace

PyStatus add_iceberg_hooks(PyObject* module) {
  for (const MemberRow& row : kHooks) KS_PY_TRY(add_function(module, row));
  return {};
}

}  // namespace kestrum::py
