// Test hooks over the FIX registry documents: a registry read from its JSON
// document and written back, as from_json and into_json will run them.
#include <string>

#include "kestrum/fix/registry_json.h"
#include "kspy/glue/class_table.h"
#include "kspy/glue/errors.h"
#include "kspy/module.h"

namespace kestrum::py {
namespace {

// fix_registry_load(text): the number of scalar fields the document's registry holds.
PyResult<Ref> load_hook(Call& c) {
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(0));
  auto registry = fix::read_registry_json(text);
  if (!registry) return error_to_python(registry.error());
  return checked(PyLong_FromSize_t(registry->stored_fields().size()));
}

// fix_registry_roundtrip(text): the document text of the registry the text states.
PyResult<Ref> roundtrip_hook(Call& c) {
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(0));
  auto registry = fix::read_registry_json(text);
  if (!registry) return error_to_python(registry.error());
  auto written = fix::write_registry_json(*registry);
  if (!written) return error_to_python(written.error());
  return checked(PyUnicode_FromStringAndSize(written->data(), static_cast<Py_ssize_t>(written->size())));
}

using F = Members<"">;
const MemberRow kHooks[] = {
    F::method<"fix_registry_load(text)", &load_hook>(),
    F::method<"fix_registry_roundtrip(text)", &roundtrip_hook>(),
};

}  // namespace

PyStatus add_fix_registry_hooks(PyObject* module) {
  for (const MemberRow& row : kHooks) KS_PY_TRY(add_function(module, row));
  return {};
}

}  // namespace kestrum::py
