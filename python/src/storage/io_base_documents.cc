// The document members of IOBase: the whole content of a resource as one
// JSON, JSON lines, YAML or TOML document holding one value. Both hold the
// interpreter lock for the whole call.
#include "kestrum/field/field.h"
#include "kestrum/iobase/iobase.h"
#include "kspy/field/args.h"
#include "kspy/glue/args.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/storage_errors.h"
#include "kspy/scalar/from_python.h"
#include "kspy/scalar/into_python.h"
#include "kspy/scalar/scalar_object.h"
#include "kspy/scalar/typed_into_python.h"
#include "kspy/storage/handle_object.h"
#include "kspy/storage/record_members.h"

namespace kestrum::py::storage {
namespace {

using iobase::IOBaseVariant;

PyResult<Ref> read_scalar(Call& c) {
  HandleObject* o = handle_object(c.self());
  KS_PY_ASSIGN(SharedBorrow borrow, SharedBorrow::take(o->borrow));
  PyObject* cls = c.given(1) ? c.arg(1).get() : Py_None;
  // The class is matched by identity, so a subclass or an instance of Scalar gets the TypeError
  // too, before a field is converted or storage is read.
  const bool as_scalar = cls == reinterpret_cast<PyObject*>(scalar_cell.get_or_panic());
  if (cls != Py_None && !as_scalar) return raise_message(PyExc_TypeError, "cls must be Scalar or None");
  std::optional<Field> field;
  // An omitted field and an explicit None both leave the optional empty, and the read is then
  // given a null pointer.
  if (c.given(0) && c.arg(0).get() != Py_None) {
    KS_PY_ASSIGN(Field f, field_from_python(c.arg(0)));
    field = std::move(f);
  }
  KS_PY_ASSIGN(IOBaseVariant * h, held_handle(o));
  KS_PY_ASSIGN(Scalar value, from_storage(h->read_scalar(field ? &*field : nullptr)));
  // Scalar wins over the field: with both given, the field is passed to the read alone and the
  // exact Scalar is returned. A field without cls is used twice, by the read and again to choose
  // the typed conversion into Python.
  if (as_scalar) return new_scalar_object(std::move(value));
  if (field) return typed_scalar_into_python(value, *field);
  return scalar_into_python(value);
}

PyResult<Ref> write_scalar(Call& c) {
  HandleObject* o = handle_object(c.self());
  KS_PY_ASSIGN(ExclusiveBorrow borrow, ExclusiveBorrow::take(o->borrow));
  KS_PY_ASSIGN(IOBaseVariant * h, held_handle(o));
  // The value is converted under the exclusive borrow but ahead of the write, so one that has no
  // Scalar form returns its error with nothing handed to the storage.
  KS_PY_ASSIGN(Scalar value, scalar_from_python(c.arg(0)));
  KS_PY_TRY(from_storage(h->write_scalar(value)));
  return Ref::none();
}

using M = Members<"IOBase">;

const MemberRow kDocumentMembers[] = {
    M::method<"read_scalar($self, field=None, *, cls=None)", &read_scalar>(
        "Decode inferred JSON, YAML, or TOML into natural Python or exact `Scalar`."),
    M::method<"write_scalar($self, value)", &write_scalar>("Encode one Python value as inferred JSON, YAML, or TOML."),
};

}  // namespace

std::span<const MemberRow> io_base_document_members() { return kDocumentMembers; }

}  // namespace kestrum::py::storage
