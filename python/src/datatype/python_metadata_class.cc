// The Python class PythonMetadata: the Python class a field's PYTHON:
// properties name (kind, module, qualified name), validated together when
// built so a declaration is never half-set.
#include <array>
#include <string>

#include "kestrum/datatype/python_declaration.h"
#include "kestrum/error/rep.h"
#include "kestrum/metadata/validation.h"
#include "kspy/datatype/datatype_object.h"
#include "kspy/datatype/python_metadata_object.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/slots.h"
#include "kspy/glue/text.h"

namespace kestrum::py {
namespace {

// The position of a name in this table is the code kept in Declaration::kind. The first three
// entries are the keyword-constructed kinds that pm_is_keyword_constructed tests with `<= 2`, and
// compare_declarations orders kinds by position, so reordering the table changes both answers. The
// hash, the pickle and the properties use the name instead of the code.
constexpr std::array<std::string_view, 8> kKindNames = {"field", "dataclass", "typed_dict", "named_tuple",
                                                        "enum",  "newtype",   "type_alias", "class"};

// The stored form of a PythonMetadata object. It owns copies of both texts, so it does not depend
// on the Python strings it was built from.
struct Declaration {
  Text module;
  Text qualname;
  // An index into kKindNames, from 0 to 7. The default 7 is "class", the same kind that
  // kind_argument answers when the caller gives none.
  uint8_t kind = 7;
};

using PythonMetadataObject = FrozenObject<Declaration>;

// A refusal of the metadata checks, in this class's words: the key is
// written as it stands, before the check's reason.
std::unexpected<ErrorSet> refuse(Error error) {
  // The message is built from `bad`, which points into `error`, so this branch must finish with it
  // before the error is moved away. Errors of other types go to render_error unchanged.
  if (const auto* bad = error_as<errors::InvalidMetadataValue>(error)) {
    return raise_message(PyExc_ValueError,
                         "invalid metadata value for " + bad->key.to_string() + ": " + bad->reason.to_string());
  }
  return render_error(std::move(error));
}

// The three values pass the same checks a field's PYTHON: metadata passes,
// so every declaration built here can be stored on a field.
PyResult<Declaration> python_metadata_new(std::string_view module, std::string_view qualname, std::string_view kind) {
  // The kind is checked first, then the module, then the qualified name, and the first refusal is
  // the one reported. With a bad kind and a bad module, the caller hears about the kind.
  Result<Word> checked_kind = metadata::check_python_kind_value(kind);
  if (!checked_kind) return refuse(std::move(checked_kind).error());
  if (Status st = metadata::check_python_module(module); !st) return refuse(std::move(st).error());
  if (Status st = metadata::check_python_qualname(qualname); !st) return refuse(std::move(st).error());
  // The search turns the checked word into its table position, for example "typed_dict" into 2.
  // The loop has no end test: it relies on check_python_kind_value accepting only words in
  // kKindNames, so a kind added to that check must be added to the table as well.
  uint8_t code = 0;
  while (kKindNames[code] != checked_kind->view()) ++code;
  // The copies skip validation because both texts have just passed their checks above.
  return Declaration{Text::copy_unchecked(module), Text::copy_unchecked(qualname), code};
}

// The type is a parameter because the constructor passes on the type it was called with, while
// from_type and the copies pass the one from python_metadata_cell.
PyResult<Ref> new_declaration(PyTypeObject* type, Declaration value) {
  return new_object<PythonMetadataObject>(type, std::move(value));
}

const Declaration& value_of(Borrowed self) { return as_object<PythonMetadataObject>(self)->value; }

// Shared by the constructor, where kind is argument 2, and by from_type, where it is argument 1;
// hence the index parameter.
PyResult<std::string_view> kind_argument(Call& c, std::size_t i) {
  if (!c.given(i)) return std::string_view("class");
  return c.get<std::string_view>(i);
}

// The views taken here borrow from the call's arguments. python_metadata_new copies the text
// before this function returns, so the new object keeps nothing borrowed.
PyResult<Ref> pm_new(PyTypeObject* type, Call& c) {
  KS_PY_ASSIGN(std::string_view module, c.get<std::string_view>(0));
  KS_PY_ASSIGN(std::string_view qualname, c.get<std::string_view>(1));
  KS_PY_ASSIGN(std::string_view kind, kind_argument(c, 2));
  KS_PY_ASSIGN(Declaration value, python_metadata_new(module, qualname, kind));
  return new_declaration(type, std::move(value));
}

// A str attribute, or nullopt (any failure of the lookup discarded).
std::optional<Ref> text_attribute(Borrowed value, const char* name) {
  Ref found = Ref::steal(PyObject_GetAttrString(value.get(), name));
  // Two cases end here: the lookup raised, or it found something that is not a str. Clearing the
  // error lets pm_from_type try another attribute, or raise its own TypeError, with no earlier
  // exception pending.
  if (!found || !PyUnicode_Check(found.get())) {
    PyErr_Clear();
    return std::nullopt;
  }
  return found;
}

// Reads the names off the object without testing that it is a class; an object with suitable
// string attributes is accepted too. The kind is not derived from the object: it is the caller's
// argument, or "class".
PyResult<Ref> pm_from_type(Call& c) {
  Borrowed value = c.arg(0);
  std::optional<Ref> module = text_attribute(value, "__module__");
  if (!module) return raise_message(PyExc_TypeError, "expected a class with a string __module__");
  std::optional<Ref> qualname = text_attribute(value, "__qualname__");
  // __qualname__ comes first because it keeps the nesting: a class Inner inside Outer has
  // "Outer.Inner" there and just "Inner" in __name__. The shorter name is a fallback for objects
  // without a string __qualname__.
  if (!qualname) qualname = text_attribute(value, "__name__");
  if (!qualname) return raise_message(PyExc_TypeError, "expected a class with a string __name__ or __qualname__");
  KS_PY_ASSIGN(std::string_view kind, kind_argument(c, 1));
  // The converted views point into the strings held by `module` and `qualname`, so those two
  // references must stay alive until python_metadata_new has copied the text.
  KS_PY_ASSIGN(std::string_view module_text, FromPython<std::string_view>::convert(module->borrow()));
  KS_PY_ASSIGN(std::string_view qualname_text, FromPython<std::string_view>::convert(qualname->borrow()));
  KS_PY_ASSIGN(Declaration declaration, python_metadata_new(module_text, qualname_text, kind));
  return new_declaration(python_metadata_cell.get_or_panic(), std::move(declaration));
}

std::string import_path(const Declaration& d) { return datatype::join_import_path(d.module.view(), d.qualname.view()); }

// Hashes the kind's name and not its code, so the digest does not depend on the order of
// kKindNames. Both hash() and stable_hash() answer this value, and it covers the same three parts
// that comparison looks at, so equal declarations hash alike.
uint64_t stable_hash_of(const Declaration& d) {
  return datatype::declaration_stable_hash(d.module.view(), d.qualname.view(), kKindNames[d.kind]);
}

PyResult<Ref> pm_module(Borrowed self) { return py_text(value_of(self).module.view()); }
PyResult<Ref> pm_qualname(Borrowed self) { return py_text(value_of(self).qualname.view()); }
PyResult<Ref> pm_kind(Borrowed self) { return py_text(kKindNames[value_of(self).kind]); }
PyResult<Ref> pm_import_path(Borrowed self) { return py_text(import_path(value_of(self))); }
// Cuts after the last dot: "Outer.Inner" gives "Inner", and a name without a dot is answered
// whole.
PyResult<Ref> pm_class_name(Borrowed self) {
  std::string_view q = value_of(self).qualname.view();
  std::size_t dot = q.rfind('.');
  return py_text(dot == std::string_view::npos ? q : q.substr(dot + 1));
}
PyResult<Ref> pm_is_importable(Borrowed self) {
  return bool_object(datatype::is_importable_qualname(value_of(self).qualname.view()));
}
// Codes 0, 1 and 2 are field, dataclass and typed_dict in kKindNames.
PyResult<Ref> pm_is_keyword_constructed(Borrowed self) { return bool_object(value_of(self).kind <= 2); }

// Builds a new dictionary on each call, so a caller can change the answer without touching the
// frozen declaration.
PyResult<Ref> pm_properties(Borrowed self) {
  const Declaration& d = value_of(self);
  KS_PY_ASSIGN(Ref answer, checked(PyDict_New()));
  std::pair<const char*, std::string_view> entries[] = {
      {"PYTHON:kind", kKindNames[d.kind]}, {"PYTHON:module", d.module.view()}, {"PYTHON:qualname", d.qualname.view()}};
  for (const auto& [key, text] : entries) {
    KS_PY_ASSIGN(Ref value, py_text(text));
    // PyDict_SetItemString takes its own reference to the value, so `value` may release its one at
    // the end of each turn.
    KS_PY_TRY(checked_status(PyDict_SetItemString(answer.get(), key, value.get())));
  }
  return answer;
}

PyResult<Ref> pm_stable_hash(Borrowed self) {
  return checked(PyLong_FromUnsignedLongLong(stable_hash_of(value_of(self))));
}
PyResult<uint64_t> pm_hash(Borrowed self) { return stable_hash_of(value_of(self)); }

// Answers the (callable, arguments) pair that pickle expects. Loading calls the class with the
// three texts, so the checks run again on what was pickled, and the kind travels as its name,
// which keeps a pickle readable if the table order changes.
PyResult<Ref> pm_reduce(Borrowed self) {
  const Declaration& d = value_of(self);
  KS_PY_ASSIGN(Ref module, py_text(d.module.view()));
  KS_PY_ASSIGN(Ref qualname, py_text(d.qualname.view()));
  KS_PY_ASSIGN(Ref kind, py_text(kKindNames[d.kind]));
  PyObject* type = reinterpret_cast<PyObject*>(python_metadata_cell.get_or_panic());
  // The "O" format adds a reference for the tuple, so the local Refs still release their own.
  return checked(Py_BuildValue("(O(OOO))", type, module.get(), qualname.get(), kind.get()));
}

// new_declaration takes its value by copy, so the new object has its own Declaration. Deep copying
// comes here too, since the value holds no Python objects to copy further.
PyResult<Ref> pm_copy(Borrowed self) { return new_declaration(python_metadata_cell.get_or_panic(), value_of(self)); }
PyResult<Ref> pm_deepcopy(Call& c) { return pm_copy(c.self()); }

// Writes the constructor call with all three arguments, including a kind that was left to its
// default.
PyResult<Ref> pm_repr(Borrowed self) {
  const Declaration& d = value_of(self);
  std::string out = "PythonMetadata(";
  write_python_quoted(out, d.module.view());
  out += ", ";
  write_python_quoted(out, d.qualname.view());
  out += ", ";
  write_python_quoted(out, kKindNames[d.kind]);
  out.push_back(')');
  return py_text(out);
}

// Orders by module, then qualified name, then kind code, and answers -1, 0 or 1. Kinds follow the
// table and not the alphabet: for the same class, "field" (0) sorts before "dataclass" (1).
int compare_declarations(const Declaration& a, const Declaration& b) {
  if (int c = a.module.view().compare(b.module.view()); c != 0) return c < 0 ? -1 : 1;
  if (int c = a.qualname.view().compare(b.qualname.view()); c != 0) return c < 0 ? -1 : 1;
  return a.kind < b.kind ? -1 : (a.kind > b.kind ? 1 : 0);
}

// Another type gets NotImplemented instead of an error, so Python can try the other operand; `==`
// with an unrelated object then ends as False.
PyResult<Ref> pm_compare(Borrowed self, Borrowed other, int op) {
  if (!is_instance_of(other, python_metadata_cell.get_or_panic())) return not_implemented();
  return compare_answer(compare_declarations(value_of(self), value_of(other)), op);
}

using M = Members<"PythonMetadata">;

// str() gives the import path while repr() gives the constructor call, so formatting a declaration
// into text yields a dotted name.
const MemberRow kPythonMetadataMembers[] = {
    M::method<"from_type($cls, value, kind='class')", &pm_from_type>(
        "The declaration a class object records about itself (__module__, __qualname__ or __name__)."),
    M::method<"stable_hash($self)", &pm_stable_hash>(
        "The XXH3 64-bit digest of \"kind:module.qualname\", the same in every process."),
    M::method<"__reduce__($self)", &pm_reduce>("Pickles through the constructor."),
    M::method<"__copy__($self)", &pm_copy>("An equal declaration."),
    M::method<"__deepcopy__($self, _memo)", &pm_deepcopy>("An equal declaration; `_memo` is not used."),
    getter("module", &pm_module, "The dotted module path."),
    getter("qualname", &pm_qualname, "The dotted qualified name inside the module."),
    getter("class_name", &pm_class_name, "The last segment of the qualified name."),
    getter("kind", &pm_kind, "The form of the class: field, dataclass, ..., class."),
    getter("import_path", &pm_import_path, "The module and the qualified name joined by a dot."),
    getter("is_importable", &pm_is_importable, "False for a class declared inside a function body."),
    getter("is_keyword_constructed", &pm_is_keyword_constructed,
           "True for the kinds built by keyword: field, dataclass and typed_dict."),
    getter("properties", &pm_properties, "The three PYTHON: metadata entries."),
    M::constructor<"PythonMetadata(module, qualname, kind='class')", &pm_new>(),
    slot(Py_tp_repr, &unary_shim<&pm_repr>),
    slot(Py_tp_str, &unary_shim<&pm_import_path>),
    slot(Py_tp_hash, &hash_shim<&pm_hash>),
    slot(Py_tp_richcompare, &richcompare_shim<&pm_compare>),
};

const ClassSpec kPythonMetadataSpec{
    "PythonMetadata",
    "The Python class a field's PYTHON: properties name: its kind, module and qualified name, validated "
    "together when the value is built, so a declaration is never half-set and is not validated again on "
    "the way out. A Field construction merges its properties into the field's metadata, so no caller "
    "spells a PYTHON: key itself.",
    nullptr,
    false,
    sizeof(PythonMetadataObject),
    &dealloc_shim<PythonMetadataObject>,
    kPythonMetadataMembers};

}  // namespace

// Defined outside the unnamed namespace because the header declares it extern. The functions above
// reach it through that declaration to find the class at run time.
TypeCell python_metadata_cell{kPythonMetadataSpec};

}  // namespace kestrum::py
