// The Python classes of the warehouse catalog: Catalog over one warehouse
// handle, the lazy views Namespaces and Tables of one level, Namespace, and
// the iterators IcebergNames, IcebergNamespaceIterator and
// IcebergTableIterator. Views, namespaces and iterators hold a name and the
// catalog object; every answer is read from storage when it is asked for.
// All members run with the interpreter lock held.
#include "kspy/iceberg/catalog_classes.h"

#include <arrow/record_batch.h>

#include <fmt/format.h>

#include "kestrum/error/quoted.h"
#include "kestrum/error/rep.h"
#include "kestrum/fs/foreign.h"
#include "kestrum/holder/buffer.h"
#include "kestrum/datatype/children.h"
#include "kestrum/iceberg/catalog.h"
#include "kspy/field/args.h"
#include "kspy/field/field_object.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/slots.h"
#include "kspy/glue/text.h"
#include "kspy/iceberg/table_class.h"
#include "kspy/serie/serie_arrow.h"
#include "kspy/storage/handle_object.h"
#include "kspy/uri/uri_object.h"

namespace kestrum::py {
namespace {

namespace ice = kestrum::iceberg;
using iobase::HandleKind;
using iobase::IOBaseVariant;

using CatalogObject = MutableObject<IOBaseVariant>;

// A view of one level (Namespaces, Tables), or a Namespace (always named).
struct LevelValue {
  // Unset means the warehouse root, as in the views made by catalog_tables and catalog_namespaces.
  // The namespace getters dereference it unchecked, which holds because new_namespace takes a
  // plain string and so cannot make a Namespace without a name.
  std::optional<std::string> name;
  // A strong reference to the Catalog object, not to its handle. Each operation borrows the handle
  // again through with_warehouse, and the catalog outlives the views made from it.
  Ref catalog;
};
using LevelObject = MutableObject<LevelValue>;

// State of the plain name iterator that keys() and iter(view) return.
struct NamesValue {
  // Null once the listing has ended or failed; pull_name clears it and reads null as the end.
  ice::CatalogNamesPtr names;
  // names_next does not read this. The reference keeps the catalog alive for as long as the
  // listing can still be walked.
  Ref catalog;
};
using NamesObject = MutableObject<NamesValue>;

// State shared by the namespace and table iterators. They differ in the next function of their
// type, which decides what a listed name is turned into.
struct LevelIteratorValue {
  // The level being listed. The listing gives names relative to it, so each one is qualified with
  // this parent before it is opened.
  std::optional<std::string> parent;
  Ref catalog;
  ice::CatalogNamesPtr names;
  // True for items(), which yields (name, value) pairs; false for values(), which yields the value
  // alone.
  bool items = false;
};
using LevelIteratorObject = MutableObject<LevelIteratorValue>;

// Declared ahead because the references run in a circle: the functions below create objects
// through these cells, while the class tables that define the cells at the end of the file point
// back at those functions.
extern TypeCell catalog_cell_local;
extern TypeCell namespaces_cell_local;
extern TypeCell namespace_cell_local;
extern TypeCell tables_cell_local;
extern TypeCell names_cell_local;
extern TypeCell namespace_iterator_cell_local;
extern TypeCell table_iterator_cell_local;

// Absence arrives in two forms: an error whose own kind is Absent, or an I/O error wrapping a
// NotFound from storage. Both must count, or a missing name would raise KeyError in one case and
// something else in the other.
bool is_absence(const Error& error) noexcept {
  if (error.kind() == ErrorKind::Absent) return true;
  const auto* io = error_as<errors::Io>(error);
  return io != nullptr && io->error.kind() == IoKind::NotFound;
}

// KeyError(message) for absence, ValueError(message) for the rest.
std::unexpected<ErrorSet> raise_lookup(Error&& error) {
  // Only absence becomes KeyError, as a failed dict lookup would. Other failures keep their usual
  // rendering, so a storage problem is not mistaken for a missing name.
  if (is_absence(error)) return raise_message(PyExc_KeyError, error.message());
  return render_error(std::move(error));
}

// A `name` that reaches a slot (indexing, membership).
PyResult<std::string_view> name_of(Borrowed key) {
  // The view does not own its characters, so the key object has to stay alive while it is used.
  // Callers build an owned qualified name from it before they go to storage.
  PyResult<std::string_view> name = FromPython<std::string_view>::convert(key);
  if (!name) note_processing("name");
  return name;
}

// Runs `f` on the warehouse handle of a catalog object, held shared.
template <class F>
auto with_warehouse(Borrowed catalog, F&& f) -> decltype(f(std::declval<const IOBaseVariant&>())) {
  // The argument must be a Catalog object, since the cast is taken on trust. Views reach this with
  // the reference stored in their LevelValue, and Catalog methods with self.
  auto* o = as_object<CatalogObject>(catalog);
  // The borrow lasts until `f` has returned and its result is built. Being shared, it lets a
  // nested read of the same catalog go ahead, for instance when Python code runs while rows are
  // being written. `f` must not return a reference into the handle, because the hold ends with
  // this call.
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
  return f(static_cast<const IOBaseVariant&>(o->value));
}

// Copies the name and takes a new catalog reference, so callers can move both parts into a new
// object without emptying the view. No borrow is taken: nothing in this file changes a LevelObject
// after new_level has made it.
LevelValue level_of(Borrowed self) {
  auto* o = as_object<LevelObject>(self);
  return LevelValue{o->value.name, Ref::incref(o->value.catalog.get())};
}

// Namespaces, Tables and Namespace share one object layout, so the cell alone decides which Python
// class the level gets.
PyResult<Ref> new_level(TypeCell& cell, std::optional<std::string> name, Ref catalog) {
  return new_object<LevelObject>(cell.get_or_panic(), LevelValue{std::move(name), std::move(catalog)});
}

PyResult<Ref> new_namespace(std::string name, Ref catalog) {
  return new_level(namespace_cell_local, std::move(name), std::move(catalog));
}

// A root view prints with empty parentheses, as in Tables(), and a named level prints its quoted
// name between them.
PyResult<Ref> level_repr(std::string_view class_name, const std::optional<std::string>& name) {
  if (!name) return py_text(fmt::format("{}()", class_name));
  return py_text(fmt::format("{}({})", class_name, quoted(*name)));
}

// ---- Names ------------------------------------------------------------------------

PyResult<ice::CatalogNamesPtr> view_names(const LevelValue& level, ice::CatalogListing mode) {
  // The warehouse is borrowed only while the listing is set up, not while it is walked. An
  // iterator that is left half finished therefore holds no borrow on the catalog.
  return with_warehouse(level.catalog.borrow(), [&](const IOBaseVariant& warehouse) {
    return from_core(ice::catalog_view_names(warehouse, level.name, mode));
  });
}

PyResult<Ref> new_names(ice::CatalogNamesPtr names, Ref catalog) {
  return new_object<NamesObject>(names_cell_local.get_or_panic(), NamesValue{std::move(names), std::move(catalog)});
}

// The next name of a source, emptied for good at its end or failure.
PyResult<std::optional<std::string>> pull_name(ice::CatalogNamesPtr& names) {
  if (!names) return std::optional<std::string>();
  std::optional<Result<std::string>> item = names->next();
  if (!item) {
    names.reset();
    return std::optional<std::string>();
  }
  if (!*item) {
    // Dropped before the error is rendered. The error itself lives in `item`, not in the source,
    // so it is still valid on the next line.
    names.reset();
    return render_error(std::move(item->error()));
  }
  return std::optional<std::string>(std::move(**item));
}

PyObject* names_next(PyObject* self) noexcept {
  return storage::iterator_step([&]() -> PyResult<std::optional<Ref>> {
    auto* o = as_object<NamesObject>(self);
    // Exclusive because pull_name advances the source and may clear it. A second step on the same
    // iterator cannot run inside this one.
    KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
    KS_PY_ASSIGN(std::optional<std::string> name, pull_name(o->value.names));
    if (!name) return std::optional<Ref>();
    KS_PY_ASSIGN(Ref text, py_text(*name));
    return std::optional<Ref>(std::move(text));
  });
}

// Serves both keys() and iter(view), so iterating over a view gives names, as iterating over a
// dict does.
template <ice::CatalogListing Mode>
PyResult<Ref> view_keys(Borrowed self) {
  LevelValue level = level_of(self);
  // The listing is made while `level` is still whole; its catalog reference is moved into the
  // iterator only on the next line.
  KS_PY_ASSIGN(ice::CatalogNamesPtr names, view_names(level, Mode));
  return new_names(std::move(names), std::move(level.catalog));
}

// There is no stored count: the whole listing is walked on each call, so the cost grows with the
// number of entries. Python also uses the length for truth testing, so `if view:` does the same
// walk. With three names, the fourth pull comes back empty and the result is 3.
template <ice::CatalogListing Mode>
PyResult<uint64_t> view_len(Borrowed self) {
  LevelValue level = level_of(self);
  KS_PY_ASSIGN(ice::CatalogNamesPtr names, view_names(level, Mode));
  uint64_t count = 0;
  while (true) {
    // A failure part of the way through raises and discards the count, so a partial length is
    // never returned.
    KS_PY_ASSIGN(std::optional<std::string> name, pull_name(names));
    if (!name) return count;
    ++count;
  }
}

// Makes the iterator for values() and items(). Only the name listing is prepared here; the value
// of each name is made when the iterator reaches it.
template <ice::CatalogListing Mode, bool Items>
PyResult<Ref> view_iterator(Borrowed self) {
  LevelValue level = level_of(self);
  KS_PY_ASSIGN(ice::CatalogNamesPtr names, view_names(level, Mode));
  // The mode picks the type and with it the next function, so the listing and the way its names
  // are opened cannot disagree.
  TypeCell& cell = Mode == ice::CatalogListing::Tables ? table_iterator_cell_local : namespace_iterator_cell_local;
  return new_object<LevelIteratorObject>(
      cell.get_or_panic(), LevelIteratorValue{std::move(level.name), std::move(level.catalog), std::move(names), Items});
}

// One step of a level iterator: the value the listed name addresses, or
// (name, value). `open` makes the value of a qualified name.
template <class Open>
PyObject* level_iterator_next(PyObject* self, Open&& open) noexcept {
  // An empty optional tells iterator_step that the iteration is over, and an error becomes the
  // raised exception.
  return storage::iterator_step([&]() -> PyResult<std::optional<Ref>> {
    auto* o = as_object<LevelIteratorObject>(self);
    // Held through `open` as well as the pull, because `open` reads the parent and the catalog
    // from this same value.
    KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
    KS_PY_ASSIGN(std::optional<std::string> name, pull_name(o->value.names));
    if (!name) return std::optional<Ref>();
    // The name has already been taken from the listing here. If `open` fails, the exception is
    // raised but the source is kept, so the following step goes on with the next name and does not
    // retry the failed one.
    KS_PY_ASSIGN(Ref value, open(o->value, ice::qualify_catalog_name(o->value.parent, *name)));
    if (!o->value.items) return std::optional<Ref>(std::move(value));
    // The key is the name as listed, relative to the view, and not the qualified name used to open
    // the value. It can therefore be passed back to the same view as an index.
    KS_PY_ASSIGN(Ref key, py_text(*name));
    // PyTuple_Pack takes its own references, so `key` and `value` release theirs normally.
    KS_PY_ASSIGN(Ref pair, checked(PyTuple_Pack(2, key.get(), value.get())));
    return std::optional<Ref>(std::move(pair));
  });
}

// ---- Tables -----------------------------------------------------------------------

PyResult<Ref> open_table_named(Borrowed catalog, const std::string& qualified) {
  return with_warehouse(catalog, [&](const IOBaseVariant& warehouse) -> PyResult<Ref> {
    Result<ice::Table> table = ice::open_table_by_name(warehouse, qualified);
    if (!table) return raise_lookup(std::move(table.error()));
    return new_iceberg_table_object(std::move(*table));
  });
}

PyObject* table_iterator_next(PyObject* self) noexcept {
  return level_iterator_next(self, [](const LevelIteratorValue& v, const std::string& qualified) {
    return open_table_named(v.catalog.borrow(), qualified);
  });
}

// append/overwrite(name, data, *, options=None) at a level.
PyResult<Ref> named_write(Call& c, const std::optional<std::string>& level, Borrowed catalog, ice::WriteKind kind) {
  KS_PY_ASSIGN(std::string_view name, c.get<std::string_view>(0));
  // Converted before the data, so invalid options are reported before a one-shot source such as a
  // generator is handed to the row conversion.
  KS_PY_ASSIGN(std::optional<ice::IcebergOptions> options, iceberg_options_from_python(c.arg(2)));
  const std::string qualified = ice::qualify_catalog_name(level, name);
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatchReader> reader, iceberg_rows_from_python(c.arg(1)));
  return with_warehouse(catalog, [&](const IOBaseVariant& warehouse) -> PyResult<Ref> {
    // The rows are pulled from the reader inside this call, while the warehouse is held shared.
    KS_PY_ASSIGN(ice::Table table,
                 from_core(ice::write_table_by_name(warehouse, qualified, *reader, kind, std::move(options))));
    return new_iceberg_table_object(std::move(table));
  });
}

// The write kind is a template argument, so each row of the method table binds its own function
// and no mode has to be passed at run time.
template <ice::WriteKind Kind>
PyResult<Ref> tables_write(Call& c) {
  LevelValue level = level_of(c.self());
  return named_write(c, level.name, level.catalog.borrow(), Kind);
}

// A schema for a table created by name: a Field, its text or an Arrow C
// schema exporter as the root; any other iterable gives the columns of a
// required struct root named "row". No field is numbered here.
PyResult<Field> table_schema_from_python(Borrowed value) {
  PyObject* o = value.get();
  // Tested before iteration on purpose. A str is iterable and would otherwise be walked character
  // by character, and a schema exporter may be iterable too, which would lose its own root.
  if (is_field(value) || PyUnicode_Check(o) || PyObject_HasAttrString(o, "__arrow_c_schema__")) {
    return schema_from_python(value, "row");
  }
  Ref iterator = Ref::steal(PyObject_GetIter(o));
  if (!iterator) {
    // Not being iterable is no error yet. The TypeError is cleared so that schema_from_python can
    // accept the value or raise its own message about it.
    PyErr_Clear();
    return schema_from_python(value, "row");
  }
  std::vector<Field> columns;
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    KS_PY_ASSIGN(Field column, field_from_python(item.borrow()));
    columns.push_back(std::move(column));
  }
  // PyIter_Next returns null both at the end and on an exception. Without this check, an iterable
  // that raised after two columns would give a table with just those two.
  if (PyErr_Occurred()) return error_set();
  Result<DataType> dtype = datatype::struct_type_from_fields(std::move(columns));
  if (!dtype) return render_error(std::move(dtype.error()));
  // The final false makes the root required. For example, a list of two fields becomes a
  // non-nullable struct "row" with two children, in the order given.
  return field::new_field(std::string_view("row"), std::move(*dtype), false);
}

template <bool OpenExisting>
PyResult<Ref> tables_create(Call& c) {
  KS_PY_ASSIGN(std::string_view name, c.get<std::string_view>(0));
  // Reading the schema may run arbitrary Python code through an iterator, so it is finished before
  // the warehouse is borrowed.
  KS_PY_ASSIGN(Field root, table_schema_from_python(c.arg(1)));
  LevelValue level = level_of(c.self());
  const std::string qualified = ice::qualify_catalog_name(level.name, name);
  return with_warehouse(level.catalog.borrow(), [&](const IOBaseVariant& warehouse) -> PyResult<Ref> {
    // OpenExisting separates the two methods: false for create, true for open_or_create. What
    // happens to a name already in use is decided inside this call, not by a separate check
    // beforehand.
    KS_PY_ASSIGN(ice::Table table, from_core(ice::create_table_by_name(warehouse, qualified, std::move(root),
                                                                       OpenExisting)));
    return new_iceberg_table_object(std::move(table));
  });
}

// Installed directly as a type slot, so it has the raw C signature and run_object turns the result
// into an object or a raised exception.
PyObject* tables_subscript(PyObject* self, PyObject* key) noexcept {
  return run_object([&]() -> PyResult<Ref> {
    KS_PY_ASSIGN(std::string_view name, name_of(key));
    LevelValue level = level_of(self);
    return open_table_named(level.catalog.borrow(), ice::qualify_catalog_name(level.name, name));
  });
}

// Whether the qualified name resolves to a folder of the wanted kind.
PyResult<bool> holds_entry(Borrowed self, Borrowed key, ice::CatalogEntryKind wanted) {
  KS_PY_ASSIGN(std::string_view name, name_of(key));
  LevelValue level = level_of(self);
  const std::string qualified = ice::qualify_catalog_name(level.name, name);
  return with_warehouse(level.catalog.borrow(), [&](const IOBaseVariant& warehouse) -> PyResult<bool> {
    KS_PY_ASSIGN(IOBaseVariant folder, from_core(ice::resolve_catalog_name(warehouse, qualified)));
    KS_PY_ASSIGN(ice::CatalogEntry entry, from_core(ice::classify_catalog_entry(std::move(folder))));
    return entry.kind == wanted;
  });
}

PyResult<bool> tables_contains(Borrowed self, Borrowed key) {
  return holds_entry(self, key, ice::CatalogEntryKind::Table);
}

PyResult<Ref> tables_repr(Borrowed self) { return level_repr("Tables", level_of(self).name); }

// ---- Namespaces -------------------------------------------------------------------

PyObject* namespace_iterator_next(PyObject* self) noexcept {
  // Builds the Namespace from its name alone, with no storage access per step. The qualified name
  // arrives as a temporary, so taking it by value allows it to be moved on.
  return level_iterator_next(self, [](const LevelIteratorValue& v, std::string qualified) {
    return new_namespace(std::move(qualified), Ref::incref(v.catalog.get()));
  });
}

template <bool OpenExisting>
PyResult<Ref> namespaces_create(Call& c) {
  KS_PY_ASSIGN(std::string_view name, c.get<std::string_view>(0));
  LevelValue level = level_of(c.self());
  std::string qualified = ice::qualify_catalog_name(level.name, name);
  // The lambda refers to `qualified`, so the name may be moved into the Namespace only after this
  // call has returned. On failure no object is made.
  KS_PY_TRY(with_warehouse(level.catalog.borrow(), [&](const IOBaseVariant& warehouse) -> PyStatus {
    return from_core(ice::create_namespace_by_name(warehouse, qualified, OpenExisting));
  }));
  return new_namespace(std::move(qualified), std::move(level.catalog));
}

PyObject* namespaces_subscript(PyObject* self, PyObject* key) noexcept {
  return run_object([&]() -> PyResult<Ref> {
    KS_PY_ASSIGN(std::string_view name, name_of(key));
    LevelValue level = level_of(self);
    std::string qualified = ice::qualify_catalog_name(level.name, name);
    KS_PY_TRY(with_warehouse(level.catalog.borrow(), [&](const IOBaseVariant& warehouse) -> PyStatus {
      // Opened only to learn whether the namespace exists; the folder is dropped. The returned
      // object keeps just the name and resolves it again on each use, so it may still fail later
      // if the namespace is removed.
      Result<IOBaseVariant> folder = ice::open_namespace_by_name(warehouse, qualified);
      if (!folder) return raise_lookup(std::move(folder.error()));
      return {};
    }));
    return new_namespace(std::move(qualified), std::move(level.catalog));
  });
}

PyResult<bool> namespaces_contains(Borrowed self, Borrowed key) {
  return holds_entry(self, key, ice::CatalogEntryKind::Namespace);
}

PyResult<Ref> namespaces_repr(Borrowed self) { return level_repr("Namespaces", level_of(self).name); }

// ---- Properties -----------------------------------------------------------------

struct PropertyChanges {
  std::vector<std::pair<std::string, std::string>> updates;
  std::vector<std::string> removes;
  bool empty() const noexcept { return updates.empty() && removes.empty(); }
};

// `updates`: a mapping's items, or an iterable of (key, value) 2-tuples of
// str; `removes`: an iterable of str, not one str.
PyResult<PropertyChanges> property_changes(Call& c) {
  PropertyChanges changes;
  if (c.given(0) && c.arg(0).get() != Py_None) {
    PyObject* value = c.arg(0).get();
    Ref source;
    // Any object with an `items` attribute counts as a mapping, so dict-like classes work without
    // being dict subclasses.
    if (PyObject_HasAttrString(value, "items")) {
      KS_PY_ASSIGN(source, checked(PyObject_CallMethod(value, "items", nullptr)));
    } else {
      source = Ref::incref(value);
    }
    Ref iterator = Ref::steal(PyObject_GetIter(source.get()));
    if (!iterator) return error_set();
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
      // Only tuples and their subclasses are accepted. A two-element list, or one character of a
      // str passed by mistake, is refused here.
      if (!PyTuple_Check(item.get())) return raise_downcast_error(item.borrow(), &PyTuple_Type);
      if (PyTuple_GET_SIZE(item.get()) != 2) {
        return raise_message(PyExc_ValueError, fmt::format("expected tuple of length 2, but got tuple of length {}",
                                                           PyTuple_GET_SIZE(item.get())));
      }
      KS_PY_ASSIGN(std::string_view key, FromPython<std::string_view>::convert(PyTuple_GET_ITEM(item.get(), 0)));
      KS_PY_ASSIGN(std::string_view text, FromPython<std::string_view>::convert(PyTuple_GET_ITEM(item.get(), 1)));
      // The views are copied into owned strings here, before `item` is released at the end of the
      // turn.
      changes.updates.emplace_back(key, text);
    }
    // A null item also stands for an exception raised by the iterator, which must not pass for the
    // end of the updates.
    if (PyErr_Occurred()) return error_set();
  }
  if (c.given(1) && c.arg(1).get() != Py_None) {
    // A str is an iterable of strings, so without this check "owner" would be read as five
    // removals: "o", "w", "n", "e" and "r".
    if (PyUnicode_Check(c.arg(1).get())) {
      return raise_message(PyExc_TypeError, "removes must be an iterable of strings, not one string");
    }
    Ref iterator = Ref::steal(PyObject_GetIter(c.arg(1).get()));
    if (!iterator) return error_set();
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
      KS_PY_ASSIGN(std::string_view key, FromPython<std::string_view>::convert(item.borrow()));
      changes.removes.emplace_back(key);
    }
    if (PyErr_Occurred()) return error_set();
  }
  return changes;
}

// A Python dict keeps insertion order, so the result lists the properties in the order in which
// entries() gives them. It is a fresh copy: changing it does not change the stored properties.
PyResult<Ref> properties_dict(const metadata::Metadata& properties) {
  KS_PY_ASSIGN(Ref dict, checked(PyDict_New()));
  for (const auto& [key, value] : properties.entries()) {
    KS_PY_ASSIGN(Ref k, py_text(key.view()));
    KS_PY_ASSIGN(Ref v, py_text(value.view()));
    // PyDict_SetItem adds its own references, so `k` and `v` can be released after each turn.
    if (PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return error_set();
  }
  return dict;
}

// The folder of a Namespace object's namespace; nothing there is refused.
PyResult<IOBaseVariant> namespace_folder(const IOBaseVariant& warehouse, const std::string& name) {
  // Called for its failure only, and its folder is discarded. It keeps the property functions from
  // reading or writing a document below a name that holds no namespace.
  KS_PY_TRY(from_core(ice::open_namespace_by_name(warehouse, name)));
  return from_core(ice::resolve_catalog_name(warehouse, name));
}

PyResult<Ref> namespace_properties(Borrowed self) {
  LevelValue level = level_of(self);
  return with_warehouse(level.catalog.borrow(), [&](const IOBaseVariant& warehouse) -> PyResult<Ref> {
    KS_PY_ASSIGN(IOBaseVariant folder, namespace_folder(warehouse, *level.name));
    KS_PY_ASSIGN(metadata::Metadata properties,
                 from_core(ice::read_properties_at(folder, ice::kNamespacePropertiesPath)));
    return properties_dict(properties);
  });
}

PyResult<Ref> namespace_update_properties(Call& c) {
  KS_PY_ASSIGN(PropertyChanges changes, property_changes(c));
  // With nothing to change the call ends before any storage access, so it succeeds even when the
  // namespace does not exist.
  if (changes.empty()) return Ref::none();
  LevelValue level = level_of(c.self());
  return with_warehouse(level.catalog.borrow(), [&](const IOBaseVariant& warehouse) -> PyResult<Ref> {
    KS_PY_ASSIGN(IOBaseVariant folder, namespace_folder(warehouse, *level.name));
    KS_PY_ASSIGN(IOBaseVariant document, from_core(folder.joinpath(ice::kNamespacePropertiesPath)));
    // Updates and removals go in together as one call, so the document is not written once for
    // each.
    KS_PY_TRY(from_core(ice::update_properties_document(document, changes.updates, changes.removes)));
    return Ref::none();
  });
}

PyResult<Ref> namespace_name(Borrowed self) { return py_text(*level_of(self).name); }

// The view takes over the namespace's own name as its level, so the names it lists and accepts are
// relative to this namespace.
PyResult<Ref> namespace_tables(Borrowed self) {
  LevelValue level = level_of(self);
  return new_level(tables_cell_local, std::move(level.name), std::move(level.catalog));
}

PyResult<Ref> namespace_namespaces(Borrowed self) {
  LevelValue level = level_of(self);
  return new_level(namespaces_cell_local, std::move(level.name), std::move(level.catalog));
}

PyResult<Ref> namespace_repr(Borrowed self) { return level_repr("Namespace", level_of(self).name); }

// ---- Catalog ------------------------------------------------------------------------

// The container a warehouse argument addresses: a handle object's container,
// else a folder handle opened from a URL, URL text or path-like value.
PyResult<IOBaseVariant> warehouse_from_python(Borrowed value) {
  if (!storage::is_handle_object(value)) {
    // Anything that is not a handle object has to convert to a URL, which is then opened as a
    // folder.
    KS_PY_ASSIGN(uri::Url url, url_from_python(value));
    return storage::open_folder_location(url);
  }
  storage::HandleObject* o = storage::handle_object(value);
  // Keeps the handle object from being changed while its kind, location or bytes are read below.
  KS_PY_ASSIGN(SharedBorrow borrow, SharedBorrow::take(o->borrow));
  KS_PY_ASSIGN(IOBaseVariant * held, storage::held_handle(o));
  const HandleKind kind = held->handle_kind();
  if (kind == HandleKind::FsFolder || kind == HandleKind::FsPath || kind == HandleKind::FsFile) {
    // A path or file handle is reopened as a folder at the same location, because names are
    // resolved below it. If no location is bound, control falls through to the general cases.
    if (std::optional<iobase::BoundLocation> bound = held->bound_location()) return fs::fs_folder(std::move(*bound));
  }
  // An object-store location keeps its client as the folder of its prefix.
  if (kind == HandleKind::S3Folder || kind == HandleKind::S3Path) return from_core(held->joinpath(""));
  std::optional<uri::Url> url = storage::handle_location(*held);
  if (url) return storage::open_folder_location(*url);
  // An in-memory resource has no location: the catalog keeps a copy of it,
  // under which no dotted name resolves.
  KS_PY_ASSIGN(std::string bytes, storage::from_storage(held->read_bytes()));
  return IOBaseVariant(HandleKind::Buffer, std::make_unique<holder::Buffer>(std::move(bytes)));
}

PyResult<Ref> catalog_new(PyTypeObject* type, Call& c) {
  // Conversion comes first, so a bad warehouse argument raises before any Catalog object exists.
  KS_PY_ASSIGN(IOBaseVariant warehouse, warehouse_from_python(c.arg(0)));
  return new_object<CatalogObject>(type, std::move(warehouse));
}

PyResult<Ref> catalog_warehouse(Borrowed self) {
  return with_warehouse(self, [](const IOBaseVariant& warehouse) -> PyResult<Ref> {
    // Checked first because the new handle is rebuilt from the warehouse, and an in-memory one has
    // no location to describe. The caller gets a handle object of its own on each access, not the
    // one the catalog uses.
    if (!storage::handle_location(warehouse)) return raise_message(PyExc_ValueError, "this catalog has no location");
    KS_PY_ASSIGN(IOBaseVariant handle, storage::rebuild_handle(warehouse));
    return storage::new_described_handle_object(std::move(handle));
  });
}

// The name is used as given, since the catalog is the root level. Errors go through from_core
// here, not through raise_lookup as they do when a Tables view is indexed.
PyResult<Ref> catalog_table(Call& c) {
  KS_PY_ASSIGN(std::string_view name, c.get<std::string_view>(0));
  return with_warehouse(c.self(), [&](const IOBaseVariant& warehouse) -> PyResult<Ref> {
    KS_PY_ASSIGN(ice::Table table, from_core(ice::open_table_by_name(warehouse, name)));
    return new_iceberg_table_object(std::move(table));
  });
}

PyResult<Ref> catalog_namespace(Call& c) {
  KS_PY_ASSIGN(std::string_view name, c.get<std::string_view>(0));
  // No borrow and no storage access: only the name is copied. A wrong name shows up at the first
  // use that reads storage, whereas indexing Namespaces checks it at once.
  return new_namespace(std::string(name), Ref::incref(c.self().get()));
}

template <ice::WriteKind Kind>
PyResult<Ref> catalog_write(Call& c) {
  // No level, so the name is resolved from the warehouse root. The catalog passes itself as the
  // object to borrow.
  return named_write(c, std::nullopt, c.self(), Kind);
}

PyResult<Ref> catalog_namespaces(Borrowed self) {
  return new_level(namespaces_cell_local, std::nullopt, Ref::incref(self.get()));
}

PyResult<Ref> catalog_tables(Borrowed self) {
  return new_level(tables_cell_local, std::nullopt, Ref::incref(self.get()));
}

PyResult<Ref> catalog_properties(Borrowed self) {
  return with_warehouse(self, [](const IOBaseVariant& warehouse) -> PyResult<Ref> {
    // The properties document sits directly below the warehouse folder, so there is no namespace
    // to look up first.
    KS_PY_ASSIGN(metadata::Metadata properties,
                 from_core(ice::read_properties_at(warehouse, ice::kCatalogPropertiesPath)));
    return properties_dict(properties);
  });
}

PyResult<Ref> catalog_update_properties(Call& c) {
  KS_PY_ASSIGN(PropertyChanges changes, property_changes(c));
  // An empty update returns None here without borrowing the warehouse or rewriting the document.
  if (changes.empty()) return Ref::none();
  return with_warehouse(c.self(), [&](const IOBaseVariant& warehouse) -> PyResult<Ref> {
    KS_PY_ASSIGN(IOBaseVariant document, from_core(warehouse.joinpath(ice::kCatalogPropertiesPath)));
    KS_PY_TRY(from_core(ice::update_properties_document(document, changes.updates, changes.removes)));
    return Ref::none();
  });
}

PyResult<Ref> catalog_repr(Borrowed self) {
  return with_warehouse(self, [](const IOBaseVariant& warehouse) {
    std::optional<uri::Url> url = storage::handle_location(warehouse);
    // A catalog held in memory has no URL, so a fixed placeholder is printed and repr still works.
    return py_text(fmt::format("Catalog({})", quoted(url ? url->to_string() : std::string("<memory>"))));
  });
}

// ---- Class tables -------------------------------------------------------------------

using CM = Members<"Catalog">;
// The text before each function is the Python signature, and its order fixes the indices used with
// Call: for append, name is 0, data 1 and options 2. Reordering parameters means changing the
// functions too. The hash slot makes these objects unhashable.
const MemberRow kCatalogMembers[] = {
    CM::constructor<"Catalog(warehouse)", &catalog_new>(),
    getter("warehouse", &catalog_warehouse, "A new storage handle on the warehouse folder."),
    CM::method<"table($self, name)", &catalog_table>("Open the table a dotted name addresses."),
    CM::method<"namespace($self, name)", &catalog_namespace>(
        "The namespace a dotted name addresses, as a view; nothing is checked until it is used."),
    CM::method<"append($self, name, data, *, options=None)", &catalog_write<ice::WriteKind::Append>>(
        "Append `data` to the named table, creating it on first write."),
    CM::method<"overwrite($self, name, data, *, options=None)", &catalog_write<ice::WriteKind::Overwrite>>(
        "Replace the named table's rows with `data`, creating it on first write."),
    getter("namespaces", &catalog_namespaces, "The namespaces directly below the warehouse, as a lazy view."),
    getter("tables", &catalog_tables, "The tables directly below the warehouse, as a lazy view."),
    getter("properties", &catalog_properties, "The catalog's properties, by ascending key."),
    CM::method<"update_properties($self, updates=None, removes=None)", &catalog_update_properties>(
        "Set and remove catalog properties as one transactional write."),
    slot(Py_tp_repr, &unary_shim<&catalog_repr>),
    slot(Py_tp_hash, &PyObject_HashNotImplemented),
};
// The size and the dealloc function must name the same object type that new_object allocates for
// this cell, or memory is laid out or released as the wrong type. The same holds for each spec
// below.
const ClassSpec kCatalogSpec{"Catalog",
                             "A warehouse folder of namespaces of Iceberg tables.",
                             nullptr,
                             false,
                             sizeof(CatalogObject),
                             &dealloc_shim<CatalogObject>,
                             kCatalogMembers};
TypeCell catalog_cell_local{kCatalogSpec};

// Used as template arguments in the rows below, so both view classes share the code of view_keys,
// view_len and view_iterator while each binds its own listing mode.
constexpr auto kNamespacesMode = ice::CatalogListing::Namespaces;
constexpr auto kTablesMode = ice::CatalogListing::Tables;

using NSM = Members<"Namespaces">;
const MemberRow kNamespacesMembers[] = {
    NSM::method<"keys($self)", &view_keys<kNamespacesMode>>("The names, as `dict.keys` answers them - the same lazy iterator."),
    NSM::method<"values($self)", &view_iterator<kNamespacesMode, false>>("The namespaces themselves, in key order, lazily."),
    NSM::method<"items($self)", &view_iterator<kNamespacesMode, true>>("`(name, namespace)` pairs, in key order, lazily."),
    NSM::method<"create($self, name)", &namespaces_create<false>>(
        "Create the named namespace, writing its empty properties document."),
    NSM::method<"open_or_create($self, name)", &namespaces_create<true>>(
        "The named namespace, created when absent."),
    slot(Py_mp_subscript, &namespaces_subscript),
    slot(Py_sq_contains, &contains_shim<&namespaces_contains>),
    slot(Py_tp_iter, &unary_shim<&view_keys<kNamespacesMode>>),
    slot(Py_mp_length, &length_shim<&view_len<kNamespacesMode>>),
    slot(Py_tp_repr, &unary_shim<&namespaces_repr>),
    slot(Py_tp_hash, &PyObject_HashNotImplemented),
};
const ClassSpec kNamespacesSpec{"Namespaces",
                                "The namespaces one level below a catalog or a namespace, as a lazy view.",
                                nullptr,
                                false,
                                sizeof(LevelObject),
                                &dealloc_shim<LevelObject>,
                                kNamespacesMembers};
TypeCell namespaces_cell_local{kNamespacesSpec};

using NM = Members<"Namespace">;
const MemberRow kNamespaceMembers[] = {
    getter("name", &namespace_name, "The dotted name."),
    getter("tables", &namespace_tables, "The tables of this namespace, as a lazy view."),
    getter("namespaces", &namespace_namespaces, "The namespaces directly below this one, as a lazy view."),
    getter("properties", &namespace_properties, "The namespace's properties, by ascending key."),
    NM::method<"update_properties($self, updates=None, removes=None)", &namespace_update_properties>(
        "Set and remove namespace properties as one transactional write."),
    slot(Py_tp_repr, &unary_shim<&namespace_repr>),
    slot(Py_tp_hash, &PyObject_HashNotImplemented),
};
const ClassSpec kNamespaceSpec{"Namespace",
                               "One namespace of a catalog: identity, plus its two collection views.",
                               nullptr,
                               false,
                               sizeof(LevelObject),
                               &dealloc_shim<LevelObject>,
                               kNamespaceMembers};
TypeCell namespace_cell_local{kNamespaceSpec};

using TM = Members<"Tables">;
// Here the create methods take a schema at index 1, where append and overwrite take the data. The
// iterator slot uses view_keys, so a plain loop over Tables yields names and opens no table.
const MemberRow kTablesMembers[] = {
    TM::method<"keys($self)", &view_keys<kTablesMode>>("The names, as `dict.keys` answers them - the same lazy iterator."),
    TM::method<"values($self)", &view_iterator<kTablesMode, false>>(
        "The tables themselves, in key order, lazily - each one opened only\nwhen `__next__` reaches its name."),
    TM::method<"items($self)", &view_iterator<kTablesMode, true>>(
        "`(name, table)` pairs, in key order, as lazily as `values`."),
    TM::method<"create($self, name, schema)", &tables_create<false>>(
        "Create the named table, writing its first metadata document.\n\nSchema fields without a field id are "
        "numbered, and the partition spec is derived from\nthe columns the schema itself marks as partitions."),
    TM::method<"open_or_create($self, name, schema)", &tables_create<true>>(
        "Open the named table, creating it with `schema` when absent."),
    TM::method<"append($self, name, data, *, options=None)", &tables_write<ice::WriteKind::Append>>(
        "Append `data` to the named table, creating it on first write.\n\n`options` configures this write; the "
        "table is returned so the caller can keep going."),
    TM::method<"overwrite($self, name, data, *, options=None)", &tables_write<ice::WriteKind::Overwrite>>(
        "Replace the named table's rows with `data`, creating it on first write.\n\n`options` configures this "
        "write; the table is returned so the caller can keep going."),
    slot(Py_mp_subscript, &tables_subscript),
    slot(Py_sq_contains, &contains_shim<&tables_contains>),
    slot(Py_tp_iter, &unary_shim<&view_keys<kTablesMode>>),
    slot(Py_mp_length, &length_shim<&view_len<kTablesMode>>),
    slot(Py_tp_repr, &unary_shim<&tables_repr>),
    slot(Py_tp_hash, &PyObject_HashNotImplemented),
};
const ClassSpec kTablesSpec{"Tables",
                            "The tables of one namespace - or of the warehouse root - as a lazy view.",
                            nullptr,
                            false,
                            sizeof(LevelObject),
                            &dealloc_shim<LevelObject>,
                            kTablesMembers};
TypeCell tables_cell_local{kTablesSpec};

// An iterator returns itself from iter(), so a loop can resume one that was partly consumed.
const MemberRow kNamesMembers[] = {
    slot(Py_tp_iter, &PyObject_SelfIter),
    slot(Py_tp_iternext, &names_next),
    slot(Py_tp_hash, &PyObject_HashNotImplemented),
};
const ClassSpec kNamesSpec{"IcebergNames",
                           "The lazy iterator every collection view walks.",
                           nullptr,
                           false,
                           sizeof(NamesObject),
                           &dealloc_shim<NamesObject>,
                           kNamesMembers};
TypeCell names_cell_local{kNamesSpec};

// Same shape as the name iterator; only the next function differs, and it yields Namespace objects
// or pairs.
const MemberRow kNamespaceIteratorMembers[] = {
    slot(Py_tp_iter, &PyObject_SelfIter),
    slot(Py_tp_iternext, &namespace_iterator_next),
    slot(Py_tp_hash, &PyObject_HashNotImplemented),
};
const ClassSpec kNamespaceIteratorSpec{"IcebergNamespaceIterator",
                                       "Lazy iterator behind `Namespaces.values()` and `Namespaces.items()`.",
                                       nullptr,
                                       false,
                                       sizeof(LevelIteratorObject),
                                       &dealloc_shim<LevelIteratorObject>,
                                       kNamespaceIteratorMembers};
TypeCell namespace_iterator_cell_local{kNamespaceIteratorSpec};

// Each step opens a table from storage, so a step may raise for one table and the iterator can
// still be advanced to the next.
const MemberRow kTableIteratorMembers[] = {
    slot(Py_tp_iter, &PyObject_SelfIter),
    slot(Py_tp_iternext, &table_iterator_next),
    slot(Py_tp_hash, &PyObject_HashNotImplemented),
};
const ClassSpec kTableIteratorSpec{"IcebergTableIterator",
                                   "Lazy iterator behind `Tables.values()` and `Tables.items()`.",
                                   nullptr,
                                   false,
                                   sizeof(LevelIteratorObject),
                                   &dealloc_shim<LevelIteratorObject>,
                                   kTableIteratorMembers};
TypeCell table_iterator_cell_local{kTableIteratorSpec};

}  // namespace

// The cells have internal linkage, so code outside this file reaches the types through these
// accessors. They return references to the same cells used above, not copies.
TypeCell& catalog_cell() { return catalog_cell_local; }
TypeCell& namespace_cell() { return namespace_cell_local; }
TypeCell& namespaces_cell() { return namespaces_cell_local; }
TypeCell& tables_cell() { return tables_cell_local; }
TypeCell& iceberg_names_cell() { return names_cell_local; }
TypeCell& iceberg_namespace_iterator_cell() { return namespace_iterator_cell_local; }
TypeCell& iceberg_table_iterator_cell() { return table_iterator_cell_local; }

}  // namespace kestrum::py
