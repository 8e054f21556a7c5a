/*
 * Moves Arrow types, fields, schemas, arrays and record batches into pyarrow, reads exported
 * schemas back, and builds pyarrow scalars from Python values. The usual way out fills a C struct
 * on the stack and passes its address to pyarrow's `_import_from_c`; a type holding a map whose
 * children pyarrow would rename is instead assembled with pyarrow's own constructors, and one
 * recursive predicate decides between the two. The way in takes a capsule or `_export_to_c` and
 * ends in a native import function. The scalar functions at the end use the same array export, or
 * leave the work to pyarrow. A failed Python call leaves its exception pending, and `error_set()`
 * is returned to report it.
 */
#include "kspy/datatype/arrow_bridge.h"

#include <arrow/array.h>
#include <arrow/c/abi.h>
#include <arrow/c/bridge.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/util/key_value_metadata.h>
#include <fmt/format.h>

#include "kestrum/datatype/arrow_projection.h"
#include "kestrum/datatype/c_schema_import.h"
#include "kestrum/field/arrow.h"
#include "kestrum/serie/mutation.h"
#include "kestrum/value/canonical/walk.h"
#include "kspy/glue/errors.h"
#include "kspy/scalar/from_python.h"

namespace kestrum::py {
namespace {

// An Arrow status of the bridge itself (not of the data) as ValueError.
std::unexpected<ErrorSet> raise_arrow_status(const arrow::Status& status) {
  return raise_message(PyExc_ValueError, status.ToString());
}

// Hands an exported schema to `pyarrow.<cls>._import_from_c`; the struct is
// released here if pyarrow did not take it.
PyResult<Ref> import_into_pyarrow(const char* cls, ArrowSchema* schema) {
  // Once pyarrow is imported, the module comes from sys.modules without a
  // trip through the import machinery.
  static PyObject* const module_name = PyUnicode_InternFromString("pyarrow");
  Ref module = module_name != nullptr ? Ref::steal(PyImport_GetModule(module_name)) : Ref();
  // PyImport_GetModule answers null without an exception when pyarrow is simply not in sys.modules
  // yet; only then is a real import run. If an exception is pending, it is kept and no further
  // Python call is made on top of it.
  if (!module && !PyErr_Occurred()) module = Ref::steal(PyImport_ImportModule("pyarrow"));
  Ref answer;
  if (module) {
    Ref klass = Ref::steal(PyObject_GetAttrString(module.get(), cls));
    if (klass) {
      // pyarrow takes the struct's address as a plain integer, so the pointer is widened to
      // unsigned long long to match the "K" format.
      answer = Ref::steal(PyObject_CallMethod(klass.get(), "_import_from_c", "K",
                                              static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(schema))));
    }
  }
  // Under the C data interface a consumer that moves a struct out sets its `release` to null, so a
  // non-null one here means pyarrow never took it: the import of the module failed, the class was
  // not found or the call raised. Calling it without the test would call a null pointer after each
  // successful import.
  if (schema->release != nullptr) schema->release(schema);
  if (!answer) return error_set();
  return answer;
}

// Whether pyarrow's importer would lose something of the type: the names or
// metadata of a map's key and value (it renames them "key" and "value").
bool loses_map_children(const arrow::DataType& type) {
  // A map with the standard child names and no child metadata is not settled here: it goes on to
  // the loop over children, which finds, for example, an inner map with a key named "k" inside the
  // value of an outer, ordinary map.
  if (type.id() == arrow::Type::MAP) {
    const auto& map = static_cast<const arrow::MapType&>(type);
    const arrow::Field& key = *map.key_field();
    const arrow::Field& item = *map.item_field();
    auto has_metadata = [](const arrow::Field& f) { return f.metadata() && f.metadata()->size() > 0; };
    if (key.name() != "key" || item.name() != "value" || has_metadata(key) || has_metadata(item)) return true;
  }
  // A dictionary type does not list its value type among `fields()`, so the loop below would miss
  // a map there.
  if (type.id() == arrow::Type::DICTIONARY) {
    return loses_map_children(*static_cast<const arrow::DictionaryType&>(type).value_type());
  }
  if (type.id() == arrow::Type::EXTENSION) return false;  // exported as its storage by its own rules
  // Children are searched to any depth, so one affected map deep in a list or struct makes the
  // answer true for each type that encloses it. Those enclosing types then have to be built by
  // constructor too.
  for (const auto& child : type.fields())
    if (loses_map_children(*child->type())) return true;
  return false;
}

PyResult<Ref> call_pyarrow(const char* function, Ref args) {
  // An empty `args` means that building the tuple failed with its exception pending. Callers can
  // therefore pass the result of Py_BuildValue straight in without testing it.
  if (!args) return error_set();
  KS_PY_ASSIGN(Ref module, checked(PyImport_ImportModule("pyarrow")));
  KS_PY_ASSIGN(Ref callable, checked(PyObject_GetAttrString(module.get(), function)));
  return checked(PyObject_CallObject(callable.get(), args.get()));
}

// Declared ahead because types and fields recurse into each other: a field needs the pyarrow type
// of its type, and a nested type needs the pyarrow fields of its children.
PyResult<Ref> pyarrow_type_of(const arrow::DataType& type);

// Arrow metadata as the dict of bytes pyarrow's constructors take.
PyResult<Ref> pyarrow_metadata(const arrow::KeyValueMetadata* m) {
  KS_PY_ASSIGN(Ref metadata, checked(PyDict_New()));
  // A null `m` gives an empty dict rather than None. Keys and values are passed with their
  // lengths, so embedded zero bytes survive; if a key occurs twice, the dict keeps the last value.
  for (int64_t i = 0; m != nullptr && i < m->size(); ++i) {
    KS_PY_ASSIGN(Ref key, checked(PyBytes_FromStringAndSize(m->key(i).data(), static_cast<Py_ssize_t>(m->key(i).size()))));
    KS_PY_ASSIGN(Ref value,
                 checked(PyBytes_FromStringAndSize(m->value(i).data(), static_cast<Py_ssize_t>(m->value(i).size()))));
    if (PyDict_SetItem(metadata.get(), key.get(), value.get()) != 0) return error_set();
  }
  return metadata;
}

// A pyarrow field through pyarrow's own constructor when its type needs one.
PyResult<Ref> pyarrow_field_of(const arrow::Field& field) {
  // `arrow_field_into_pyarrow` sends affected fields back here under the same predicate. The two
  // tests must stay opposite, or the functions would call each other without end.
  if (!loses_map_children(*field.type())) return arrow_field_into_pyarrow(field);
  KS_PY_ASSIGN(Ref type, pyarrow_type_of(*field.type()));
  KS_PY_ASSIGN(Ref metadata, pyarrow_metadata(field.metadata().get()));
  KS_PY_ASSIGN(Ref args, checked(Py_BuildValue("(s#OOO)", field.name().data(), static_cast<Py_ssize_t>(field.name().size()),
                                               type.get(), field.nullable() ? Py_True : Py_False, metadata.get())));
  return call_pyarrow("field", std::move(args));
}

PyResult<Ref> pyarrow_fields_of(const arrow::FieldVector& fields) {
  KS_PY_ASSIGN(Ref list, checked(PyList_New(static_cast<Py_ssize_t>(fields.size()))));
  for (std::size_t i = 0; i < fields.size(); ++i) {
    KS_PY_ASSIGN(Ref f, pyarrow_field_of(*fields[i]));
    // PyList_SET_ITEM steals the reference, hence `release()`. A list that is dropped early, with
    // some slots still null, is freed correctly.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), f.release());
  }
  return list;
}

// The pyarrow type of an Arrow type: through the C data interface, except on
// the way to a map whose children pyarrow's importer would rename, which is
// built with pyarrow's constructors (they keep the key and value fields as
// given; pyarrow names every entries field "entries").
PyResult<Ref> pyarrow_type_of(const arrow::DataType& type) {
  // Only affected types reach the switch, and each step down tests again, so unaffected branches
  // return to the C interface. For a list of maps with key "k", the list case asks for its item
  // field, that field asks for the map type, the map case gets its string key field through the C
  // interface and calls `map_`, and `list_` then wraps the result.
  if (!loses_map_children(type)) return arrow_type_into_pyarrow(type);
  switch (type.id()) {
    case arrow::Type::LIST:
    case arrow::Type::LARGE_LIST:
    case arrow::Type::LIST_VIEW:
    case arrow::Type::LARGE_LIST_VIEW: {
      const char* constructor = type.id() == arrow::Type::LIST             ? "list_"
                                : type.id() == arrow::Type::LARGE_LIST     ? "large_list"
                                : type.id() == arrow::Type::LIST_VIEW      ? "list_view"
                                                                           : "large_list_view";
      // The child goes in as a field, not as a bare type, so its name, nullability and metadata
      // are kept.
      KS_PY_ASSIGN(Ref item, pyarrow_field_of(*type.field(0)));
      return call_pyarrow(constructor, Ref::steal(Py_BuildValue("(O)", item.get())));
    }
    case arrow::Type::FIXED_SIZE_LIST: {
      KS_PY_ASSIGN(Ref item, pyarrow_field_of(*type.field(0)));
      const int size = static_cast<const arrow::FixedSizeListType&>(type).list_size();
      // pyarrow has no separate constructor for fixed-size lists: a second argument to `list_`
      // gives the size.
      return call_pyarrow("list_", Ref::steal(Py_BuildValue("(Oi)", item.get(), size)));
    }
    case arrow::Type::STRUCT: {
      KS_PY_ASSIGN(Ref fields, pyarrow_fields_of(type.fields()));
      return call_pyarrow("struct", Ref::steal(Py_BuildValue("(O)", fields.get())));
    }
    case arrow::Type::SPARSE_UNION:
    case arrow::Type::DENSE_UNION: {
      KS_PY_ASSIGN(Ref fields, pyarrow_fields_of(type.fields()));
      // Type codes need not equal child positions: two children may carry the codes 5 and 7. They
      // are passed explicitly because pyarrow would otherwise number the children from 0.
      const auto& codes = static_cast<const arrow::UnionType&>(type).type_codes();
      KS_PY_ASSIGN(Ref list, checked(PyList_New(static_cast<Py_ssize_t>(codes.size()))));
      for (std::size_t i = 0; i < codes.size(); ++i) {
        KS_PY_ASSIGN(Ref code, checked(PyLong_FromLong(codes[i])));
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), code.release());
      }
      const char* mode = type.id() == arrow::Type::SPARSE_UNION ? "sparse" : "dense";
      return call_pyarrow("union", Ref::steal(Py_BuildValue("(OsO)", fields.get(), mode, list.get())));
    }
    case arrow::Type::MAP: {
      const auto& map = static_cast<const arrow::MapType&>(type);
      KS_PY_ASSIGN(Ref key, pyarrow_field_of(*map.key_field()));
      KS_PY_ASSIGN(Ref item, pyarrow_field_of(*map.item_field()));
      return call_pyarrow("map_", Ref::steal(Py_BuildValue("(OOO)", key.get(), item.get(),
                                                          map.keys_sorted() ? Py_True : Py_False)));
    }
    case arrow::Type::DICTIONARY: {
      const auto& d = static_cast<const arrow::DictionaryType&>(type);
      // The index is an integer type and holds no map, so it crosses directly; only the value type
      // can need the recursive route.
      KS_PY_ASSIGN(Ref index, arrow_type_into_pyarrow(*d.index_type()));
      KS_PY_ASSIGN(Ref value, pyarrow_type_of(*d.value_type()));
      return call_pyarrow("dictionary", Ref::steal(Py_BuildValue("(OOO)", index.get(), value.get(),
                                                                d.ordered() ? Py_True : Py_False)));
    }
    case arrow::Type::RUN_END_ENCODED: {
      const auto& r = static_cast<const arrow::RunEndEncodedType&>(type);
      // Run ends are plain integers and cross directly, as a dictionary's index does.
      KS_PY_ASSIGN(Ref run_ends, arrow_type_into_pyarrow(*r.run_end_type()));
      KS_PY_ASSIGN(Ref values, pyarrow_type_of(*r.value_type()));
      return call_pyarrow("run_end_encoded", Ref::steal(Py_BuildValue("(OO)", run_ends.get(), values.get())));
    }
    default:
      // This calls the plain export, which does not test for map children, so the fallback cannot
      // loop back into this function.
      return arrow_type_into_pyarrow(type);
  }
}

}  // namespace

PyResult<Ref> data_type_into_pyarrow(const arrow::Field& root) {
  // The root field's metadata carries the type's extension identity, which
  // pyarrow's importer turns into its extension type when it knows the name.
  if (!loses_map_children(*root.type())) {
    // The check runs before anything is exported, so a refusal has no C struct to release.
    if (kestrum::Status crossing = kestrum::field::check_c_field(root); !crossing) return render_error(std::move(crossing.error()));
    ArrowSchema schema{};
    // A null `crossing` means the field can be exported as it stands. The local holds the
    // substitute field alive while the export reads it.
    auto crossing = kestrum::field::c_crossing_form(root);
    arrow::Status status = arrow::ExportField(crossing ? *crossing : root, &schema);
    if (!status.ok()) return raise_arrow_status(status);
    return import_into_pyarrow("DataType", &schema);
  }
  return pyarrow_type_of(*root.type());
}

namespace {

// Runs `import` on the Arrow schema an object exports: through
// `__arrow_c_schema__` (its "arrow_schema" capsule is moved out), else
// through pyarrow's `_export_to_c`. An object that offers neither is a
// TypeError; a refused import answers the system's error.
template <class T>
PyResult<T> import_exported_schema(Borrowed o, Result<T> (*import)(ArrowSchema*)) {
  // The capsule protocol is tried first, which lets objects from other Arrow libraries work
  // without pyarrow being involved.
  Ref exporter = Ref::steal(PyObject_GetAttrString(o.get(), "__arrow_c_schema__"));
  if (exporter) {
    KS_PY_ASSIGN(Ref capsule, checked(PyObject_CallNoArgs(exporter.get())));
    // The capsule's name is checked by PyCapsule_GetPointer; a capsule with another name sets an
    // exception and gives null.
    auto* schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(capsule.get(), "arrow_schema"));
    if (schema == nullptr) return error_set();
    // A capsule can be consumed once. A null `release` marks a struct that has been moved out, and
    // its other members must not be read.
    if (schema->release == nullptr) return raise_message(PyExc_ValueError, "the Arrow schema capsule was already consumed");
    // Importing moves the struct out (or releases it on a refusal): the
    // capsule's destructor then finds it released and leaves it alone.
    Result<T> imported = import(schema);
    if (!imported) return render_error(std::move(imported.error()));
    return std::move(*imported);
  }
  // Only a missing attribute leads to the second protocol. Any other exception raised by the
  // lookup, for instance inside a property, is passed on instead of being hidden as a TypeError.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return error_set();
  PyErr_Clear();
  Ref export_to_c = Ref::steal(PyObject_GetAttrString(o.get(), "_export_to_c"));
  if (!export_to_c) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return error_set();
    PyErr_Clear();
    return raise_message(PyExc_TypeError, fmt::format("expected an object exporting an Arrow schema, got {}",
                                                      Py_TYPE(o.get())->tp_name));
  }
  // Zero-initialised so that `release` is null until the exporter fills the struct; the test after
  // the call relies on that to notice an exporter that wrote nothing.
  ArrowSchema schema{};
  KS_PY_ASSIGN(Ref done, checked(PyObject_CallFunction(export_to_c.get(), "K",
                                                       static_cast<unsigned long long>(
                                                           reinterpret_cast<uintptr_t>(&schema)))));
  if (schema.release == nullptr) return raise_message(PyExc_ValueError, "the object exported no Arrow schema");
  Result<T> imported = import(&schema);
  // The struct lives on this stack frame and no capsule owns it, so whatever the import left
  // unreleased has to be released before returning, on success and on refusal alike.
  if (schema.release != nullptr) schema.release(&schema);
  if (!imported) return render_error(std::move(imported.error()));
  return std::move(*imported);
}

// A schema crosses as the struct field of its columns: one import path, so
// map children keep their names and the checks on the C schema apply.
Result<std::shared_ptr<arrow::Schema>> import_c_schema(ArrowSchema* schema) {
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Field> root, datatype::import_c_schema_field(schema));
  // An exporter of a single non-struct type, such as a bare int64, also hands over a valid
  // ArrowSchema. It is refused here because it has no columns to take.
  if (root->type()->id() != arrow::Type::STRUCT) {
    return Error::invalid_data_type("ArrowImport", Text::from_lossy("an Arrow schema is a struct of its columns"));
  }
  // The struct's children become the columns, and the root's metadata becomes the metadata of the
  // whole schema.
  return arrow::schema(root->type()->fields(), root->metadata());
}

}  // namespace

PyResult<std::shared_ptr<arrow::Schema>> import_arrow_schema(Borrowed o) {
  return import_exported_schema(o, &import_c_schema);
}

PyResult<Field> field_from_arrow_object(Borrowed o) {
  return import_exported_schema(o, &datatype::field_from_c_schema);
}

PyResult<DataType> data_type_from_arrow_object(Borrowed o) {
  KS_PY_ASSIGN(Field field, field_from_arrow_object(o));
  return field.dtype();
}

PyResult<Ref> c_schema_into_pyarrow_type(ArrowSchema* schema) { return import_into_pyarrow("DataType", schema); }

PyResult<Ref> arrow_type_into_pyarrow(const arrow::DataType& type) {
  ArrowSchema schema{};
  arrow::Status status = arrow::ExportType(type, &schema);
  if (!status.ok()) return raise_arrow_status(status);
  return import_into_pyarrow("DataType", &schema);
}

PyResult<Ref> arrow_field_into_pyarrow(const arrow::Field& field) {
  // Affected fields go to the constructor route before the C checks; the rest of this function
  // handles fields the importer reproduces in full.
  if (loses_map_children(*field.type())) return pyarrow_field_of(field);
  if (kestrum::Status crossing = kestrum::field::check_c_field(field); !crossing) return render_error(std::move(crossing.error()));
  ArrowSchema schema{};
  auto crossing = kestrum::field::c_crossing_form(field);
  arrow::Status status = arrow::ExportField(crossing ? *crossing : field, &schema);
  if (!status.ok()) return raise_arrow_status(status);
  return import_into_pyarrow("Field", &schema);
}

// Replaces only the fields that need another form and keeps order, count and schema metadata.
// `arrow_batch_into_pyarrow` depends on this, since it pairs the resulting schema with the batch's
// columns by position.
std::shared_ptr<arrow::Schema> crossing_schema(const arrow::Schema& value) {
  arrow::FieldVector fields = value.fields();
  bool changed = false;
  for (auto& f : fields) {
    if (auto crossing = kestrum::field::c_crossing_form(*f)) {
      f = std::move(crossing);
      changed = true;
    }
  }
  // Null tells the caller to export its own schema, which avoids building an equal copy.
  if (!changed) return nullptr;
  return arrow::schema(std::move(fields), value.metadata());
}

PyResult<Ref> arrow_schema_into_pyarrow(const arrow::Schema& value) {
  bool rebuild = false;
  // One affected column is enough to rebuild the schema with pyarrow's constructor, but the
  // unaffected columns still cross one by one through the C interface inside `pyarrow_fields_of`.
  for (const auto& f : value.fields()) rebuild = rebuild || loses_map_children(*f->type());
  if (rebuild) {
    KS_PY_ASSIGN(Ref fields, pyarrow_fields_of(value.fields()));
    KS_PY_ASSIGN(Ref metadata, pyarrow_metadata(value.metadata().get()));
    return call_pyarrow("schema", Ref::steal(Py_BuildValue("(OO)", fields.get(), metadata.get())));
  }
  // Each column is checked before the export, so the first refused one ends the call while the C
  // struct is still empty.
  for (const auto& f : value.fields()) {
    if (kestrum::Status crossing = kestrum::field::check_c_field(*f); !crossing) return render_error(std::move(crossing.error()));
  }
  ArrowSchema schema{};
  std::shared_ptr<arrow::Schema> crossing = crossing_schema(value);
  arrow::Status status = arrow::ExportSchema(crossing ? *crossing : value, &schema);
  if (!status.ok()) return raise_arrow_status(status);
  return import_into_pyarrow("Schema", &schema);
}

namespace {

// Hands an exported array and its schema to pyarrow's importer of `cls`;
// both are released here whatever the import did.
PyResult<Ref> import_array_into_pyarrow(const char* cls, ArrowArray* c_array, ArrowSchema* c_schema) {
  Ref module = Ref::steal(PyImport_ImportModule("pyarrow"));
  Ref answer;
  if (module) {
    Ref klass = Ref::steal(PyObject_GetAttrString(module.get(), cls));
    if (klass) {
      answer = Ref::steal(PyObject_CallMethod(
          klass.get(), "_import_from_c", "KK", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(c_array)),
          static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(c_schema))));
    }
  }
  // The two structs are tested separately because the importer may have taken one and not the
  // other. Whatever pyarrow moved out has a null `release` and is now pyarrow's to free.
  if (c_array->release != nullptr) c_array->release(c_array);
  if (c_schema->release != nullptr) c_schema->release(c_schema);
  if (!answer) return error_set();
  return answer;
}

}  // namespace

PyResult<Ref> arrow_array_into_pyarrow(const std::shared_ptr<arrow::Array>& array) {
  ArrowArray c_array{};
  ArrowSchema c_schema{};
  arrow::Status status = arrow::ExportArray(*array, &c_array, &c_schema);
  if (!status.ok()) return raise_arrow_status(status);
  return import_array_into_pyarrow("Array", &c_array, &c_schema);
}

PyResult<Ref> arrow_batch_into_pyarrow(const arrow::RecordBatch& batch) {
  ArrowArray c_array{};
  ArrowSchema c_schema{};
  if (std::shared_ptr<arrow::Schema> crossing = crossing_schema(*batch.schema())) {
    // The same buffers under the schema's crossing form.
    arrow::Status status = arrow::ExportSchema(*crossing, &c_schema);
    if (!status.ok()) return raise_arrow_status(status);
    // This overload exports the array alone, because the schema was already exported in its
    // changed form. The two structs are independent until pyarrow joins them.
    status = arrow::ExportRecordBatch(batch, &c_array);
    if (!status.ok()) {
      // The schema export has already succeeded and nothing else owns it yet, so it must be
      // released by hand on this path.
      c_schema.release(&c_schema);
      return raise_arrow_status(status);
    }
    return import_array_into_pyarrow("RecordBatch", &c_array, &c_schema);
  }
  arrow::Status status = arrow::ExportRecordBatch(batch, &c_array, &c_schema);
  if (!status.ok()) return raise_arrow_status(status);
  return import_array_into_pyarrow("RecordBatch", &c_array, &c_schema);
}


// ---- Single values -------------------------------------------------------------

bool pyarrow_lacks_value_type(datatype::DataTypeKindTag tag) noexcept {
  using T = datatype::DataTypeKindTag;
  // A kind not listed falls to `default` and answers false, so the compiler gives no warning for a
  // newly added one; a new kind that pyarrow cannot build has to be added here by hand.
  switch (tag) {
    case T::FixedUtf8String: case T::SizedUtf8String:
    case T::AsciiString: case T::LargeAsciiString: case T::AsciiStringView: case T::LargeAsciiStringView:
    case T::FixedAsciiString: case T::SizedAsciiString:
    case T::Cp1252String: case T::LargeCp1252String: case T::Cp1252StringView: case T::LargeCp1252StringView:
    case T::FixedCp1252String: case T::SizedCp1252String:
    case T::Country: case T::Ccy: case T::MicCode: case T::CfiCode: case T::IsinCode: case T::Side: case T::State:
    case T::TimeInForce: case T::CusipCode: case T::SedolCode: case T::BloombergCode: case T::FIGICode: case T::Unit:
    case T::Uuid: case T::Version: case T::Url: case T::Urn: case T::Timezone: case T::MimeType: case T::MediaType:
      return true;
    default:
      return false;
  }
}

namespace {

PyResult<Ref> pyarrow_attribute(const char* name) {
  KS_PY_ASSIGN(Ref module, checked(PyImport_ImportModule("pyarrow")));
  return checked(PyObject_GetAttrString(module.get(), name));
}

PyResult<bool> is_pyarrow_scalar(Borrowed value) {
  KS_PY_ASSIGN(Ref klass, pyarrow_attribute("Scalar"));
  // PyObject_IsInstance answers -1 on an exception, which must be kept apart from 0, a plain no.
  int found = PyObject_IsInstance(value.get(), klass.get());
  if (found < 0) return error_set();
  return found == 1;
}

}  // namespace

namespace {

// pyarrow.scalar(value, type); when pyarrow refuses, the first item of
// pyarrow.array([value], type=type, safe=safe), and when that fails too the
// first refusal.
PyResult<Ref> pyarrow_scalar_by_value(Borrowed value, Borrowed type, bool safe) {
  KS_PY_ASSIGN(Ref make, pyarrow_attribute("scalar"));
  PyObject* made = PyObject_CallFunctionObjArgs(make.get(), value.get(), type.get(), nullptr);
  if (made != nullptr) return Ref::steal(made);
  // Taking the exception clears the error indicator, so the Python calls of the second attempt do
  // not run with one pending. It is held so that it can be raised again if that attempt fails too.
  Ref first = Ref::steal(PyErr_GetRaisedException());
  KS_PY_ASSIGN(Ref build, pyarrow_attribute("array"));
  KS_PY_ASSIGN(Ref kwargs, checked(PyDict_New()));
  KS_PY_TRY(checked_status(PyDict_SetItemString(kwargs.get(), "type", type.get())));
  KS_PY_TRY(checked_status(PyDict_SetItemString(kwargs.get(), "safe", safe ? Py_True : Py_False)));
  KS_PY_ASSIGN(Ref values, checked(PyList_New(1)));
  // The list slot steals a reference while `value` is only borrowed, so a new reference is made
  // for the list to own.
  PyList_SET_ITEM(values.get(), 0, Ref::incref(value.get()).release());
  KS_PY_ASSIGN(Ref args, checked(PyTuple_Pack(1, values.get())));
  PyObject* array = PyObject_Call(build.get(), args.get(), kwargs.get());
  if (array != nullptr) {
    Ref held = Ref::steal(array);
    // Indexing a pyarrow array gives a pyarrow scalar, so both attempts return the same kind of
    // object.
    return checked(PySequence_GetItem(held.get(), 0));
  }
  // The second refusal is dropped and the first one restored, since it concerns the value itself
  // rather than the one-item list wrapped around it. PyErr_SetRaisedException takes over the
  // reference.
  PyErr_Clear();
  PyErr_SetRaisedException(first.release());
  return error_set();
}

PyResult<Ref> cast_pyarrow_scalar(Borrowed scalar, Borrowed type, bool safe) {
  KS_PY_ASSIGN(Ref cast, checked(PyObject_GetAttrString(scalar.get(), "cast")));
  KS_PY_ASSIGN(Ref args, checked(PyTuple_Pack(1, type.get())));
  KS_PY_ASSIGN(Ref kwargs, checked(PyDict_New()));
  KS_PY_TRY(checked_status(PyDict_SetItemString(kwargs.get(), "safe", safe ? Py_True : Py_False)));
  return checked(PyObject_Call(cast.get(), args.get(), kwargs.get()));
}

PyResult<bool> has_type(Borrowed scalar, Borrowed type) {
  KS_PY_ASSIGN(Ref own, checked(PyObject_GetAttrString(scalar.get(), "type")));
  // Types are compared by equality, not identity, since two separate pyarrow type objects can
  // describe the same type.
  int same = PyObject_RichCompareBool(own.get(), type.get(), Py_EQ);
  if (same < 0) return error_set();
  return same == 1;
}

}  // namespace

PyResult<Ref> value_into_pyarrow_scalar(Borrowed value, Borrowed type, bool safe) {
  KS_PY_ASSIGN(bool scalar, is_pyarrow_scalar(value));
  if (scalar) {
    KS_PY_ASSIGN(bool same, has_type(value, type));
    // A scalar that already has the type is returned as the same object with a new reference,
    // whatever `safe` says.
    if (same) return Ref::incref(value.get());
    return cast_pyarrow_scalar(value, type, safe);
  }
  // With `safe`, the type takes part in the conversion from the start. For 300 and int8 both
  // attempts refuse, and the caller sees the first error.
  if (safe) return pyarrow_scalar_by_value(value, type, true);
  // Unsafe: the value as pyarrow reads it on its own, then cast without
  // checks (an integer too wide for the type wraps as pyarrow's cast does).
  KS_PY_ASSIGN(Ref make, pyarrow_attribute("scalar"));
  // For 300 and int8 pyarrow infers int64 here, and the unchecked cast below then gives 44, which
  // is 300 - 256. Building directly with the type would refuse the value instead.
  PyObject* inferred = PyObject_CallOneArg(make.get(), value.get());
  if (inferred == nullptr) {
    // pyarrow could not infer a type by itself. That error is dropped because the value may still
    // convert when the type is given.
    PyErr_Clear();
    return pyarrow_scalar_by_value(value, type, false);
  }
  Ref held = Ref::steal(inferred);
  KS_PY_ASSIGN(bool same, has_type(held.borrow(), type));
  if (same) return held;
  PyResult<Ref> cast = cast_pyarrow_scalar(held.borrow(), type, false);
  if (cast) return cast;
  // There may be no cast from the inferred type to the wanted one even though pyarrow can build
  // the value directly, so the cast's error is dropped and the direct route has the last word.
  PyErr_Clear();
  return pyarrow_scalar_by_value(value, type, false);
}

PyResult<Ref> typed_value_into_pyarrow_scalar(Borrowed value, const DataType& type, Borrowed pyarrow_type) {
  Field column = field::new_field("value", type, true);
  // Declared outside the block below because `value` is only borrowed: once it is pointed at the
  // converted object, `plain` must keep that object alive until the value has been read.
  Ref plain;
  KS_PY_ASSIGN(bool scalar, is_pyarrow_scalar(value));
  if (scalar) {
    // A pyarrow scalar enters as its Python value, under the same checks.
    KS_PY_ASSIGN(plain, checked(PyObject_CallMethod(value.get(), "as_py", nullptr)));
    value = plain.borrow();
  }
  KS_PY_ASSIGN(Scalar read, scalar_from_python(value));
  // The system's own conversion decides whether the value fits, before an array exists; a refusal
  // is rendered as a Python exception here.
  Result<Scalar> checked_value = value::coerce_to_field(column, std::move(read));
  if (!checked_value) return render_error(std::move(checked_value.error()));
  // The single checked value is viewed as a span of length 1, which gives a one-row array without
  // copying it into a container.
  Result<std::shared_ptr<arrow::Array>> array = serie::arrow_array_from_rows(column, std::span(&*checked_value, 1));
  if (!array) return render_error(std::move(array.error()));
  KS_PY_ASSIGN(Ref exported, arrow_array_into_pyarrow(*array));
  // An extension type pyarrow knows (such as arrow.uuid) wraps the storage
  // the export carries.
  KS_PY_ASSIGN(Ref exported_type, checked(PyObject_GetAttrString(exported.get(), "type")));
  int same = PyObject_RichCompareBool(exported_type.get(), pyarrow_type.get(), Py_EQ);
  if (same < 0) return error_set();
  // `wrap_array` is offered by pyarrow's extension types. When the exported type already equals
  // the wanted one, wrapping is skipped, since the array is then no longer bare storage.
  if (same == 0 && PyObject_HasAttrString(pyarrow_type.get(), "wrap_array")) {
    KS_PY_ASSIGN(exported, checked(PyObject_CallMethod(pyarrow_type.get(), "wrap_array", "O", exported.get())));
  }
  // The array has exactly one row, so item 0 is the whole answer, and it carries the array's type,
  // wrapped or not.
  return checked(PySequence_GetItem(exported.get(), 0));
}

}  // namespace kestrum::py
