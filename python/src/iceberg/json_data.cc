/*
 * Converts Python JSON data to the system's documents and back by way of JSON text: the `json`
 * module does the Python side, the system's parser and writer the other.
 */
#include "kspy/iceberg/json_data.h"

#include <string>
#include <string_view>

#include "kestrum/json/writer.h"
#include "kspy/glue/errors.h"

namespace kestrum::py {
namespace {

PyResult<Ref> json_module() { return checked(PyImport_ImportModule("json")); }

}  // namespace

PyResult<json::DocumentNode> document_from_python(Borrowed value) {
  KS_PY_ASSIGN(Ref json, json_module());
  KS_PY_ASSIGN(Ref text, checked(PyObject_CallMethod(json.get(), "dumps", "O", value.get())));
  Py_ssize_t size = 0;
  // The UTF-8 bytes belong to `text`, so it has to stay alive until the parse is done.
  const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (data == nullptr) return error_set();
  Result<json::DocumentNode> document =
      json::parse_json_document(std::string_view(data, static_cast<std::size_t>(size)), json::DocumentLimits{});
  if (!document) return render_error(std::move(document.error()));
  return std::move(*document);
}

PyResult<Ref> document_into_python(const json::DocumentNode& document) {
  std::string text;
  if (Status written = json::write_document_json(text, document); !written) {
    return render_error(std::move(written.error()));
  }
  KS_PY_ASSIGN(Ref json, json_module());
  // `s#` takes the length separately, as a `Py_ssize_t`, so the text needs no terminator.
  return checked(PyObject_CallMethod(json.get(), "loads", "s#", text.data(), static_cast<Py_ssize_t>(text.size())));
}

}  // namespace kestrum::py
