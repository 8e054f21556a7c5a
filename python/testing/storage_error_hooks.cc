// Test hooks over the conversions between Python exceptions and the system's
// storage errors.
#include "kspy/glue/class_table.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/storage_errors.h"
#include "kspy/module.h"

namespace kestrum::py {
namespace {

// The operation names the tests use; anything else reads as "operation".
Word operation_word(std::string_view name) {
  for (Word known : {Word("get_file_info"), Word("move"), Word("read_at"), Word("delete_dir_contents")}) {
    if (known.view() == name) return known;
  }
  return Word("operation");
}

// storage_error_roundtrip(exception, operation, path, filesystem): raises the
// exception that the storage route makes of the converted error.
PyResult<Ref> roundtrip_hook(Call& c) {
  KS_PY_ASSIGN(std::string_view operation, c.get<std::string_view>(1));
  KS_PY_ASSIGN(std::string_view path, c.get<std::string_view>(2));
  KS_PY_ASSIGN(std::string_view filesystem, c.get<std::string_view>(3));
  Error error = exception_to_storage_error(c.arg(0), operation_word(operation), path, filesystem);
  return storage_error_to_python(std::move(error));
}

// storage_error_variant(exception, path): the variant name and message of the
// converted error.
PyResult<Ref> variant_hook(Call& c) {
  KS_PY_ASSIGN(std::string_view path, c.get<std::string_view>(1));
  Error error = exception_to_storage_error(c.arg(0), Word("read_at"), path, "memory");
  std::string_view name = error_kind_name(error.kind());
  std::string message = error.message();
  return checked(Py_BuildValue("(s#s#)", name.data(), static_cast<Py_ssize_t>(name.size()), message.data(),
                               static_cast<Py_ssize_t>(message.size())));
}

PyResult<Ref> directory_hook(Call& c) { return Ref::incref(may_be_directory_error(c.arg(0)) ? Py_True : Py_False); }

using F = Members<"">;
const MemberRow kHooks[] = {
    F::method<"storage_error_roundtrip(exception, operation, path, filesystem)", &roundtrip_hook>(),
    F::method<"storage_error_variant(exception, path)", &variant_hook>(),
    F::method<"may_be_directory_error(exception)", &directory_hook>(),
};

}  // namespace

PyStatus add_storage_error_hooks(PyObject* module) {
  for (const MemberRow& row : kHooks) KS_PY_TRY(add_function(module, row));
  return {};
}

}  // namespace kestrum::py
