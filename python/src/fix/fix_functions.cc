// The module's FIX functions: the process-wide registry and the fixed row.
#include "kspy/fix/fix_functions.h"

#include "kestrum/fix/default_registry.h"
#include "kestrum/fix/fixed_row.h"
#include "kestrum/fix/own_definitions.h"
#include "kspy/field/args.h"
#include "kspy/field/field_object.h"
#include "kspy/fix/fix_objects.h"
#include "kspy/glue/errors.h"

namespace kestrum::py {
namespace {

// Exposes the process-wide registry and the fixed row to Python. Each function converts its
// arguments, calls the core, and wraps the result in new Python objects; from_core turns a core
// failure into the Python exception. The registry returned here is a share of the default, not a
// copy, so sole_registry refuses to let it be changed while the default holds its own share. The
// rows at the end bind each function to its Python signature and help text.
PyResult<Ref> global_registry(Borrowed) {
  KS_PY_ASSIGN(RegistryShare registry, from_core(fix::resolve_default_registry()));
  return new_registry_object(std::move(registry));
}

PyResult<Ref> install_global_registry(Call& c) {
  PyResult<FixRegistryObject*> given = extract_fix_registry(c.arg(0));
  if (!given) {
    note_processing(c.name(0));
    return error_set();
  }
  // The borrow is held until the function returns, so it spans the copy made below.
  PyResult<SharedBorrow> hold = SharedBorrow::take((*given)->borrow);
  if (!hold) {
    note_processing(c.name(0));
    return error_set();
  }
  // A copy: later changes to the caller's object never reach the default.
  KS_PY_TRY(from_core(fix::install_default_registry(*(*given)->value)));
  return Ref::none();
}

// Argument 0 is settled before argument 1 is looked at, so a refused registry is reported ahead of
// a bad name. The local share keeps the registry alive while the root is built.
PyResult<Ref> fix_schema(Call& c) {
  KS_PY_ASSIGN(RegistryShare registry, resolve_registry_argument(c, 0));
  std::string_view name = "fix";
  if (c.given(1)) {
    KS_PY_ASSIGN(name, c.get<std::string_view>(1));
  }
  return fixed_root_object(*registry, name);
}

PyResult<Ref> fix_schema_carrying(Call& c) {
  KS_PY_ASSIGN(Field carrier, field_from_python(c.arg(0)));
  KS_PY_ASSIGN(Field read, field_from_python(c.arg(1)));
  KS_PY_ASSIGN(Field root, from_core(fix::carry_fix_root(carrier, read)));
  return new_field_object(std::move(root));
}

// Position i in the list is column i of the fixed row, so the order is part of the result and must
// not be sorted.
PyResult<Ref> fix_schema_tags(Borrowed) {
  const std::vector<int32_t> tags = fix::row_tags();
  KS_PY_ASSIGN(Ref list, checked(PyList_New(static_cast<Py_ssize_t>(tags.size()))));
  for (std::size_t i = 0; i < tags.size(); ++i) {
    KS_PY_ASSIGN(Ref tag, checked(PyLong_FromLong(tags[i])));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), tag.release());
  }
  return list;
}

PyResult<Ref> fix_crate_fields(Borrowed) {
  KS_PY_ASSIGN(std::span<const Field> own, from_core(fix::own_definitions()));
  KS_PY_ASSIGN(Ref list, checked(PyList_New(static_cast<Py_ssize_t>(own.size()))));
  for (std::size_t i = 0; i < own.size(); ++i) {
    // The span is a const view of fields the core owns, so an element cannot be moved out and is
    // passed as it stands.
    KS_PY_ASSIGN(Ref field, new_field_object(own[i]));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), field.release());
  }
  return list;
}

using F = Members<"">;

}  // namespace

const MemberRow kGlobalRegistry = F::method<"global_registry()", &global_registry>(
    "The process-wide FIX registry, resolved on the first call: an installed one, else the folder "
    "KESTRUM_FIX_REGISTRY names, else the user's fix configuration folder, else a new registry.");
const MemberRow kInstallGlobalRegistry = F::method<"install_global_registry(registry)", &install_global_registry>(
    "Install a copy of a registry as the process-wide one, before anything resolves it.");
// The default name in this signature repeats the one fix_schema sets when argument 1 is not given;
// change both together.
const MemberRow kFixSchema = F::method<"fix_schema(registry=None, name=\"fix\")", &fix_schema>(
    "The fixed root every message answers as, built from one registry.");
const MemberRow kFixSchemaCarrying = F::method<"fix_schema_carrying(carrier, read)", &fix_schema_carrying>(
    "The root of a capture's rows: the carrier's own columns (nullable) in front of the FIX root `read`.");
const MemberRow kFixSchemaTags =
    F::method<"fix_schema_tags()", &fix_schema_tags>("The tags of the fixed row's columns, in order.");
const MemberRow kFixCrateFields =
    F::method<"fix_crate_fields()", &fix_crate_fields>("The system's own FIX field definitions, in tag order.");

}  // namespace kestrum::py
