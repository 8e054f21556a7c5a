// Field members that cross to the rest of the Python world: fields from any
// Python description of one, from type hints and dataclasses, and fields and
// struct roots to and from pyarrow.
//
// The mapping between annotations and fields, and the building of
// dataclasses, live in the package's own Python modules, imported at each
// call; whatever they raise passes through unchanged.
#include <arrow/type.h>

#include <algorithm>

#include "kestrum/error/quoted.h"
#include "kestrum/arrow/schema.h"
#include "kestrum/field/accessors.h"
#include "kestrum/field/arrow.h"
#include "kestrum/wire/documents.h"
#include "kestrum/scalar/scalar.h"
#include "kestrum/toml/document.h"
#include "kestrum/wire/structural.h"
#include "kestrum/yaml/document.h"
#include "kspy/datatype/datatype_members.h"
#include "kspy/datatype/arrow_bridge.h"
#include "kspy/field/args.h"
#include "kspy/field/field_members.h"
#include "kspy/field/field_object.h"
#include "kspy/glue/errors.h"

namespace kestrum::py {
namespace {

// The function is looked up by name on each call. Python keeps imported modules in sys.modules, so
// after the first call the import is mostly a lookup, and an import or attribute error reaches the
// caller as Python raised it.
PyResult<Ref> package_function(const char* module, const char* name) {
  KS_PY_ASSIGN(Ref imported, checked(PyImport_ImportModule(module)));
  return checked(PyObject_GetAttrString(imported.get(), name));
}

// A new Field object carrying the whole state of `o`: field and both flags.
PyResult<Ref> whole_copy(Borrowed o) {
  // Both flags are passed on explicitly; new_field_object calls elsewhere in this file give only
  // the field, so a plain rebuild would not carry them over.
  KS_PY_ASSIGN(PyField state, field_state(o));
  return new_field_object(std::move(state.value), state.read_only, state.hashed);
}

PyResult<std::optional<std::string_view>> optional_text(Call& c, std::size_t i) {
  return c.optional<std::string_view>(i);
}

}  // namespace

PyResult<Ref> f_from_value(Call& c) {
  KS_PY_ASSIGN(Field value, field_from_python(c.arg(0)));
  return new_field_object(std::move(value));
}

PyResult<Ref> f_from_pyhint(Call& c) {
  KS_PY_ASSIGN(std::string_view name, c.get<std::string_view>(0));
  KS_PY_ASSIGN(Ref convert, package_function("kestrum._hints", "field_from_pyhint"));
  KS_PY_ASSIGN(Ref name_object, checked(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()))));
  Ref answer;
  // An omitted third argument and an explicit None are treated alike: the Python function is
  // called with two arguments and its own default applies. The closing nullptr marks the end of
  // the argument list and must stay last.
  if (c.given(2) && c.arg(2).get() != Py_None) {
    KS_PY_ASSIGN(answer, checked(PyObject_CallFunctionObjArgs(convert.get(), name_object.get(), c.arg(1).get(),
                                                              c.arg(2).get(), nullptr)));
  } else {
    KS_PY_ASSIGN(answer, checked(PyObject_CallFunctionObjArgs(convert.get(), name_object.get(), c.arg(1).get(), nullptr)));
  }
  // The converter's result is read back into a new Field object, which keeps the flags that the
  // Python side set on it.
  return whole_copy(answer.borrow());
}

PyResult<Ref> f_default_pyhint(Borrowed self) {
  // The Python function is handed a copy and not self, so it works on a separate Field object with
  // the same flags.
  KS_PY_ASSIGN(Ref argument, whole_copy(self));
  KS_PY_ASSIGN(Ref convert, package_function("kestrum._defaults", "_default_pyhint_from_field"));
  return checked(PyObject_CallOneArg(convert.get(), argument.get()));
}

PyResult<Ref> f_into_dataclass(Call& c) {
  KS_PY_ASSIGN(std::optional<std::string_view> name, optional_text(c, 0));
  KS_PY_ASSIGN(std::optional<std::string_view> module, optional_text(c, 1));
  {
    // The state is read in a block of its own, so it is gone before any Python code runs. A
    // nullable struct is refused just like a non-struct.
    KS_PY_ASSIGN(PyField state, field_state(c.self()));
    if (state.value.tag() != datatype::DataTypeKindTag::Struct || state.value.nullable())
      return raise_message(PyExc_TypeError, "into_dataclass requires a non-nullable Struct Field");
  }
  // Only the options that were given become keywords, so the Python function's own defaults hold
  // for the rest. The conversions above serve as type checks; the caller's original objects are
  // what is passed on.
  KS_PY_ASSIGN(Ref kwargs, checked(PyDict_New()));
  if (name) { KS_PY_TRY(checked_status(PyDict_SetItemString(kwargs.get(), "name", c.arg(0).get()))); }
  if (module) { KS_PY_TRY(checked_status(PyDict_SetItemString(kwargs.get(), "module", c.arg(1).get()))); }
  KS_PY_ASSIGN(Ref build, package_function("kestrum._classes", "_dataclass_from_field"));
  KS_PY_ASSIGN(Ref args, checked(PyTuple_Pack(1, c.self().get())));
  return checked(PyObject_Call(build.get(), args.get(), kwargs.get()));
}

PyResult<Ref> f_into_arrow(Borrowed self) {
  KS_PY_ASSIGN(PyField state, field_state(self));
  // The projection is shared, and the local handle keeps it alive while the Arrow field inside it
  // is handed to pyarrow.
  Result<Arc<const field::Projection>> projection = field::cached_arrow_field(std::move(state.value));
  if (!projection) return render_error(std::move(projection.error()));
  return arrow_field_into_pyarrow(*(*projection)->field);
}

PyResult<Ref> f_from_arrow_schema(Call& c) {
  // An Arrow schema has no name of its own while a root field needs one, so "row" is used unless
  // the caller names it.
  std::string_view name = "row";
  if (c.given(1)) { KS_PY_ASSIGN(name, c.get<std::string_view>(1)); }
  KS_PY_ASSIGN(std::shared_ptr<arrow::Schema> schema, import_arrow_schema(c.arg(0)));
  ArrowResult<Field> root = arrow_bridge::field_from_arrow_schema(name, *schema);
  if (!root) return render_arrow_record_error(std::move(root.error()));
  return new_field_object(std::move(*root));
}

PyResult<Ref> root_into_pyarrow_schema(const Field& root) {
  // An Arrow schema is a list of columns, so only a struct root can become one. The kind is tested
  // here first, so the message can name the offending field.
  if (root.tag() != datatype::DataTypeKindTag::Struct) {
    std::string message = "tabular field ";
    write_quoted(message, root.name().view());
    message += " must have a Struct datatype";
    return raise_message(PyExc_ValueError, message);
  }
  ArrowResult<std::shared_ptr<arrow::Schema>> schema = arrow_bridge::root_into_arrow_schema(root);
  if (!schema) return render_arrow_record_error(std::move(schema.error()));
  return arrow_schema_into_pyarrow(**schema);
}

PyResult<Ref> f_into_arrow_schema(Borrowed self) {
  KS_PY_ASSIGN(PyField state, field_state(self));
  return root_into_pyarrow_schema(state.value);
}

// ---- Structural documents ----------------------------------------------------------

namespace {

PyResult<Ref> checked_field(Result<Field> read) {
  if (!read) return render_error(std::move(read.error()));
  // A document can be well formed and still describe an invalid field, so the field is validated
  // before a Python object is made from it.
  if (Status valid = field::validate_field(*read); !valid) return render_error(std::move(valid.error()));
  return new_field_object(std::move(*read));
}

// The JSON text of the field's document, laid out with at most 16 spaces per
// level when `indent` is given.
PyResult<Ref> document_text(Call& c) {
  KS_PY_ASSIGN(std::optional<uint8_t> indent, c.optional<uint8_t>(0));
  // An indent of 40 becomes 16 and one of 4 stays 4, while an absent indent stays absent. The
  // template argument is spelled out because the literal 16 is an int and the two types would not
  // deduce to one.
  if (indent) indent = std::min<uint8_t>(*indent, 16);
  KS_PY_ASSIGN(PyField state, field_state(c.self()));
  return json_document_text(wire::field_to_json(state.value), indent);
}

}  // namespace

PyResult<Ref> f_into_json(Call& c) { return document_text(c); }

PyResult<Ref> f_into_json_bytes(Call& c) {
  // Built from the same text as the string form, so the bytes are that text in UTF-8, for every
  // layout.
  KS_PY_ASSIGN(Ref text, document_text(c));
  return checked(PyUnicode_AsUTF8String(text.get()));
}

PyResult<Ref> f_into_dict(Borrowed self) {
  KS_PY_ASSIGN(PyField state, field_state(self));
  // Starts from the same document as the JSON text, so the dict and the text describe the field
  // alike.
  return json_document_dict(wire::field_to_json(state.value));
}

// Shared by the dict reader and by the JSON reader when its input is not text. The value is first
// turned into a document tree, then read and validated as a field.
PyResult<Ref> read_structure(Borrowed value) {
  KS_PY_ASSIGN(Scalar document, structural_document(value));
  return checked_field(wire::field_from_document(std::move(document)));
}

PyResult<Ref> f_from_json(Call& c) {
  KS_PY_ASSIGN(std::optional<std::string> text, json_input_text(c.arg(0)));
  // An empty optional means the argument is not JSON text but did not raise either, so it is read
  // as an already decoded structure.
  if (!text) return read_structure(c.arg(0));
  return checked_field(wire::field_from_json(*text));
}

PyResult<Ref> f_from_dict(Call& c) { return read_structure(c.arg(0)); }

// ---- YAML and TOML documents ------------------------------------------------------------

namespace {

// The limits of one document read: nesting depth 128, 64 MiB of input,
// 1,000,000 decoded nodes (alias expansions included), 1,024 documents.
constexpr json::DocumentLimits kDocumentLimits{};

// YAML and TOML differ only in their parsers; from the tree onwards both take the same route as a
// Python structure, so the same field rules and validation apply.
PyResult<Ref> read_document(Result<Scalar> tree) {
  if (!tree) return render_error(std::move(tree.error()));
  return checked_field(wire::field_from_document(std::move(*tree)));
}

}  // namespace

PyResult<Ref> f_from_yaml(Call& c) {
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(0));
  return read_document(yaml::parse_yaml_document(text, kDocumentLimits));
}

PyResult<Ref> f_from_toml(Call& c) {
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(0));
  return read_document(toml::parse_toml_document(text, kDocumentLimits));
}

// `indent`: absent means 2, None the compact flow form.
PyResult<Ref> f_into_yaml(Call& c) {
  // The default is set first and replaced only when an argument was given, because an empty
  // optional already stands for an explicit None. No argument gives 2, 4 gives 4, and None gives
  // the flow form.
  std::optional<uint8_t> indent = 2;
  if (c.given(0)) { KS_PY_ASSIGN(indent, c.optional<uint8_t>(0)); }
  KS_PY_ASSIGN(PyField state, field_state(c.self()));
  return document_output_text(yaml::field_into_yaml(state.value, indent));
}

PyResult<Ref> f_into_toml(Call& c) {
  // There is no preset default here, unlike in the YAML writer: without a number the optional
  // stays empty and the TOML writer chooses the layout.
  KS_PY_ASSIGN(std::optional<uint8_t> indent, c.optional<uint8_t>(0));
  KS_PY_ASSIGN(PyField state, field_state(c.self()));
  return document_output_text(toml::field_into_toml(state.value, indent));
}

}  // namespace kestrum::py
