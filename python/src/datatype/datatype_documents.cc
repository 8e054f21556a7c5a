// DataType members over documents, Arrow, values, comparison and display.
#include <arrow/c/abi.h>
#include <arrow/type.h>
#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "kestrum/datatype/arrow_projection.h"
#include "kestrum/datatype/c_schema_export.h"
#include "kestrum/datatype/children.h"
#include "kestrum/datatype/grammar.h"
#include "kestrum/datatype/merge.h"
#include "kestrum/datatype/tree_text.h"
#include "kestrum/error/quoted.h"
#include "kestrum/field/arrow.h"
#include "kestrum/field/difference.h"
#include "kestrum/field/field.h"
#include "kestrum/value/canonical/walk.h"
#include "kestrum/value/entry_points.h"
#include "kestrum/wire/documents.h"
#include "kestrum/wire/structural.h"
#include "kspy/datatype/arrow_bridge.h"
#include "kspy/datatype/datatype_members.h"
#include "kspy/datatype/datatype_object.h"
#include "kspy/datatype/difference_iterator.h"
#include "kspy/field/field_members.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/slots.h"
#include "kspy/glue/text.h"
#include "kspy/scalar/from_python.h"
#include "kspy/scalar/scalar_object.h"

namespace kestrum::py {
namespace {

PyResult<Ref> wrap(Result<DataType> built) {
  if (!built) return render_error(std::move(built.error()));
  return new_data_type_object(std::move(*built));
}

// A copy of the object's value, read under a shared borrow.
PyResult<DataType> value_of(Borrowed self) {
  DataTypeObject* o = as_object<DataTypeObject>(self);
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
  return o->value.value;
}

// The value of a DataType argument (the downcast names the argument).
PyResult<DataType> data_type_argument(Call& c, std::size_t i) {
  PyResult<DataTypeObject*> object = extract_data_type(c.arg(i));
  if (!object) {
    note_processing(c.name(i));
    return error_set();
  }
  return value_of(c.arg(i));
}

PyResult<bool> flag_argument(Call& c, std::size_t i, bool absent) {
  if (!c.given(i)) return absent;
  return c.get<bool>(i);
}

// `indent`: absent or None is the compact form, else 0 to 255 spaces.
PyResult<std::optional<uint8_t>> indent_argument(Call& c, std::size_t i) { return c.optional<uint8_t>(i); }

// The document text: the writer's compact form, or that document laid out
// with `indent` spaces per level.
PyResult<Ref> document_text(Borrowed self, std::optional<uint8_t> indent) {
  KS_PY_ASSIGN(DataType value, value_of(self));
  return json_document_text(wire::datatype_to_json(value), indent);
}

PyResult<DataType> read_json_text(std::string_view text) {
  Result<DataType> read = wire::datatype_from_json(text);
  if (!read) return render_error(std::move(read.error()));
  return std::move(*read);
}

// The Python nesting of the document of the deepest data type: a map level
// costs five (the map, its entries field, the entries struct, its field
// list, a field), so the plain value limit of 128 would refuse documents
// that into_dict writes.
constexpr unsigned kDocumentDepthLimit = 5 * datatype::kDatatypeNestingLimit + 1;

// A structural value (mappings, sequences, texts, numbers) converted to a
// value and read by the structural reader of data types.
PyResult<DataType> read_structure(Borrowed value) {
  KS_PY_ASSIGN(Scalar document, structural_document(value));
  Result<DataType> read = wire::datatype_from_document(std::move(document));
  if (!read) return render_error(std::move(read.error()));
  return std::move(*read);
}

Status validate_value(const DataType& t) {
  return field::check_field_parameters(Field(Text::from_static("value"), t, true));
}

// The data type with the metadata of every child field, at any depth, left
// out.
DataType without_child_metadata(const DataType& t) {
  std::size_t count = datatype::child_count(t);
  if (count == 0) return t;
  std::vector<Field> children = datatype::clone_children(t);
  for (Field& child : children) {
    field::clear_field_metadata(child);
    DataType inner = without_child_metadata(child.dtype());
    if (datatype::compare_datatypes(inner, child.dtype()) != 0) (void)field::set_field_dtype(child, std::move(inner));
  }
  Result<DataType> rebuilt = datatype::with_children(t, std::move(children));
  return rebuilt ? std::move(*rebuilt) : t;
}

}  // namespace

// ---- Documents ----------------------------------------------------------------

PyResult<Ref> dt_into_json(Call& c) {
  KS_PY_ASSIGN(std::optional<uint8_t> indent, indent_argument(c, 0));
  return document_text(c.self(), indent);
}

PyResult<Ref> dt_into_json_bytes(Call& c) {
  KS_PY_ASSIGN(std::optional<uint8_t> indent, indent_argument(c, 0));
  KS_PY_ASSIGN(Ref text, document_text(c.self(), indent));
  return checked(PyUnicode_AsUTF8String(text.get()));
}

PyResult<Ref> dt_from_json(Call& c) {
  KS_PY_ASSIGN(std::optional<std::string> text, json_input_text(c.arg(0)));
  if (!text) {
    KS_PY_ASSIGN(DataType read, read_structure(c.arg(0)));
    return new_data_type_object(std::move(read));
  }
  KS_PY_ASSIGN(DataType read, read_json_text(*text));
  return new_data_type_object(std::move(read));
}

PyResult<Ref> dt_into_dict(Borrowed self) {
  KS_PY_ASSIGN(DataType value, value_of(self));
  return json_document_dict(wire::datatype_to_json(value));
}

PyResult<Ref> dt_from_dict(Call& c) {
  KS_PY_ASSIGN(DataType read, read_structure(c.arg(0)));
  if (Status valid = validate_value(read); !valid) return render_error(std::move(valid.error()));
  return new_data_type_object(std::move(read));
}

// ---- Arrow --------------------------------------------------------------------

PyResult<Ref> dt_from_arrow(Call& c) {
  KS_PY_ASSIGN(DataType read, data_type_from_arrow_object(c.arg(0)));
  return new_data_type_object(std::move(read));
}

PyResult<Ref> dt_into_arrow(Borrowed self) {
  KS_PY_ASSIGN(DataType value, value_of(self));
  // A tree of plain Arrow kinds is written straight into the C schema.
  if (ArrowSchema schema{}; datatype::export_plain_c_schema(value, "", true, &schema)) {
    return c_schema_into_pyarrow_type(&schema);
  }
  // Any other through the field projection, which sets the extension keys on
  // every node, the root included.
  Result<Arc<const field::Projection>> root = field::cached_arrow_field(Field(Text::from_static(""), value, true));
  if (!root) return render_error(std::move(root.error()));
  return data_type_into_pyarrow(*(*root)->field);
}

// The children of a struct as a schema, each field with its extension
// identity; any other kind has no tabular form.
PyResult<Ref> dt_into_arrow_schema(Borrowed self) {
  KS_PY_ASSIGN(DataType value, value_of(self));
  return root_into_pyarrow_schema(field::new_field("row", std::move(value), false));
}

// ---- Values -------------------------------------------------------------------

PyResult<Ref> dt_scalar(Call& c) {
  KS_PY_ASSIGN(Scalar value, scalar_from_python(c.arg(0)));
  KS_PY_ASSIGN(DataType type, value_of(c.self()));
  Result<Scalar> restated = value::scalar_for_datatype(type, std::move(value));
  if (!restated) return render_error(std::move(restated.error()));
  return new_scalar_object(std::move(*restated));
}

PyResult<Ref> dt_default_scalar(Borrowed self) {
  KS_PY_ASSIGN(DataType type, value_of(self));
  Result<Scalar> value = datatype::default_scalar_entry(type);
  if (!value) return render_error(std::move(value.error()));
  return new_scalar_object(std::move(*value));
}

PyResult<Ref> dt_is_default_value(Call& c) {
  KS_PY_ASSIGN(Scalar value, scalar_from_python(c.arg(0)));
  KS_PY_ASSIGN(DataType type, value_of(c.self()));
  Result<bool> answer = datatype::is_default_value_entry(type, value);
  if (!answer) return render_error(std::move(answer.error()));
  return bool_object(*answer);
}

PyResult<Ref> dt_arrow_scalar(Call& c) {
  KS_PY_ASSIGN(bool safe, flag_argument(c, 1, true));
  KS_PY_ASSIGN(DataType type, value_of(c.self()));
  KS_PY_ASSIGN(Ref pyarrow_type, dt_into_arrow(c.self()));
  if (pyarrow_lacks_value_type(type.tag())) return typed_value_into_pyarrow_scalar(c.arg(0), type, pyarrow_type.borrow());
  return value_into_pyarrow_scalar(c.arg(0), pyarrow_type.borrow(), safe);
}

// ---- Checks, comparison, merging, display ------------------------------------

PyResult<Ref> dt_validate(Borrowed self) {
  KS_PY_ASSIGN(DataType value, value_of(self));
  if (Status valid = validate_value(value); !valid) return render_error(std::move(valid.error()));
  return Ref::none();
}

PyResult<Ref> dt_equals(Call& c) {
  // An argument of the instance's own class is a DataType without a look
  // at the class table.
  DataTypeObject* other = nullptr;
  if (Py_TYPE(c.arg(0).get()) == Py_TYPE(c.self().get())) [[likely]] {
    other = as_object<DataTypeObject>(c.arg(0));
  } else {
    PyResult<DataTypeObject*> extracted = extract_data_type(c.arg(0));
    if (!extracted) {
      note_processing(c.name(0));
      return error_set();
    }
    other = *extracted;
  }
  KS_PY_ASSIGN(bool with_metadata, flag_argument(c, 1, true));
  DataTypeObject* self = as_object<DataTypeObject>(c.self());
  if (with_metadata) {
    // What the kept fingerprints and keys settle is read in place: that read
    // never waits, so it never releases the interpreter lock.
    KS_PY_TRY(check_readable_in_place(other->borrow));
    KS_PY_TRY(check_readable_in_place(self->borrow));
    if (std::optional<bool> settled = settled_equality(self->value.value, other->value.value)) {
      return Ref::incref(*settled ? Py_True : Py_False);
    }
  }
  KS_PY_ASSIGN(SharedBorrow hold_other, SharedBorrow::take(other->borrow));
  KS_PY_ASSIGN(SharedBorrow hold_self, SharedBorrow::take(self->borrow));
  const DataType& a = self->value.value;
  const DataType& b = other->value.value;
  // The equality `==` answers: held blocks compare by fingerprint before
  // any walk.
  bool equal = with_metadata ? a == b : without_child_metadata(a) == without_child_metadata(b);
  return Ref::incref(equal ? Py_True : Py_False);
}

// The difference walk of show_diff and show_diffs: `other`, then
// with_metadata and return_equal, read in that order.
PyResult<field::DifferenceWalk> difference_walk(Call& c, bool return_equal_default) {
  KS_PY_ASSIGN(DataType other, data_type_argument(c, 0));
  KS_PY_ASSIGN(bool with_metadata, flag_argument(c, 1, true));
  KS_PY_ASSIGN(bool return_equal, flag_argument(c, 2, return_equal_default));
  KS_PY_ASSIGN(DataType value, value_of(c.self()));
  field::DifferenceWalk walk = field::start_datatype_differences(value, other, with_metadata);
  walk.return_equal = return_equal;
  return walk;
}

PyResult<Ref> dt_show_diffs(Call& c) {
  KS_PY_ASSIGN(field::DifferenceWalk walk, difference_walk(c, false));
  return new_difference_iterator(std::move(walk));
}

PyResult<Ref> dt_show_diff(Call& c) {
  KS_PY_ASSIGN(field::DifferenceWalk walk, difference_walk(c, true));
  return py_text(field::join_differences(std::move(walk)));
}

PyResult<Ref> dt_merge_with(Call& c) {
  KS_PY_ASSIGN(DataType other, data_type_from_python(c.arg(0)));
  KS_PY_ASSIGN(bool upscale, flag_argument(c, 1, true));
  KS_PY_ASSIGN(DataType value, value_of(c.self()));
  return wrap(datatype::merge_datatypes(value, other, upscale, false));
}

PyResult<Ref> dt_pretty(Borrowed self) {
  KS_PY_ASSIGN(DataType value, value_of(self));
  return py_text(datatype::datatype_tree_text(value));
}

PyResult<Ref> dt_repr_pretty(Call& c) {
  KS_PY_ASSIGN(bool cycle, c.get<bool>(1));
  (void)cycle;
  KS_PY_ASSIGN(Ref text, dt_pretty(c.self()));
  KS_PY_ASSIGN(Ref done, checked(PyObject_CallMethod(c.arg(0).get(), "text", "O", text.get())));
  return Ref::none();
}

// ---- Documents shared with Field -------------------------------------------------

namespace {

PyResult<Ref> python_call(const char* module_name, const char* function, Borrowed argument, PyObject* kwargs) {
  KS_PY_ASSIGN(Ref module, checked(PyImport_ImportModule(module_name)));
  KS_PY_ASSIGN(Ref callable, checked(PyObject_GetAttrString(module.get(), function)));
  KS_PY_ASSIGN(Ref args, checked(PyTuple_Pack(1, argument.get())));
  return checked(PyObject_Call(callable.get(), args.get(), kwargs));
}

}  // namespace

PyResult<Ref> json_document_text(std::string compact, std::optional<uint8_t> indent) {
  KS_PY_ASSIGN(Ref text, document_output_text(std::move(compact)));
  if (!indent) return text;
  KS_PY_ASSIGN(Ref tree, python_call("json", "loads", text.borrow(), nullptr));
  KS_PY_ASSIGN(Ref kwargs, checked(Py_BuildValue("{s:i,s:O}", "indent", int{*indent}, "ensure_ascii", Py_False)));
  return python_call("json", "dumps", tree.borrow(), kwargs.get());
}

PyResult<Ref> json_document_dict(std::string_view compact) {
  KS_PY_ASSIGN(Ref text, py_text(compact));
  return python_call("json", "loads", text.borrow(), nullptr);
}

PyResult<Scalar> structural_document(Borrowed value) { return scalar_from_python(value, kDocumentDepthLimit); }

PyResult<std::optional<std::string>> json_input_text(Borrowed value) {
  if (PyUnicode_Check(value.get())) {
    KS_PY_ASSIGN(std::string_view text, FromPython<std::string_view>::convert(value));
    return std::optional<std::string>(text);
  }
  if (PyBytes_Check(value.get()))
    return std::optional<std::string>(std::in_place, PyBytes_AS_STRING(value.get()),
                                      static_cast<std::size_t>(PyBytes_GET_SIZE(value.get())));
  if (PyByteArray_Check(value.get()))
    return std::optional<std::string>(std::in_place, PyByteArray_AS_STRING(value.get()),
                                      static_cast<std::size_t>(PyByteArray_GET_SIZE(value.get())));
  return std::optional<std::string>();
}

}  // namespace kestrum::py
