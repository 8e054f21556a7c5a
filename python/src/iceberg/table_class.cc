// The Python class Table: one Iceberg table reached through one container
// handle, with its class methods open, create and open_or_create, its
// read-only properties, the scans (pyarrow record batch readers) and the
// writes (append, overwrite, overwrite_where).
#include "kspy/iceberg/table_class.h"
#include "kspy/iceberg/value_views.h"

#include <arrow/record_batch.h>

#include <fmt/format.h>

#include "kestrum/iceberg/table.h"
#include "kestrum/iceberg/transform.h"
#include "kspy/field/field_object.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/gil.h"
#include "kspy/glue/slots.h"
#include "kspy/glue/text.h"
#include "kspy/serie/record_sources.h"
#include "kspy/serie/serie_arrow.h"
#include "kspy/storage/handle_object.h"
#include "kspy/storage/record_members.h"

namespace kestrum::py {
namespace {

namespace ice = kestrum::iceberg;
using TableSlot = std::optional<ice::Table>;
using TableObject = MutableObject<TableSlot>;

extern TypeCell table_cell_local;

ice::Table& table_of(Borrowed self) { return *as_object<TableObject>(self)->value; }

PyResult<Ref> new_table_object(ice::Table table) {
  return new_object<TableObject>(table_cell_local.get_or_panic(), TableSlot(std::move(table)));
}

// The container a handle object addresses, as a new folder handle.
PyResult<iobase::IOBaseVariant> container_of(Borrowed root) {
  if (!storage::is_handle_object(root)) {
    return raise_message(PyExc_TypeError,
                         fmt::format("'{}' object is not an instance of 'IOBase'", Py_TYPE(root.get())->tp_name));
  }
  storage::HandleObject* o = storage::handle_object(root);
  KS_PY_ASSIGN(SharedBorrow borrow, SharedBorrow::take(o->borrow));
  KS_PY_ASSIGN(iobase::IOBaseVariant * held, storage::held_handle(o));
  const iobase::HandleKind kind = held->handle_kind();
  if (kind == iobase::HandleKind::FsFolder || kind == iobase::HandleKind::FsPath) {
    return storage::rebuild_handle(*held);
  }
  std::optional<uri::Url> url = storage::handle_location(*held);
  if (!url) return raise_message(PyExc_ValueError, "an in-memory resource is not a container");
  return storage::open_folder_location(*url);
}

PyResult<ice::FormatVersion> format_version_argument(Call& c, std::size_t index) {
  if (!c.given(index) || c.arg(index).get() == Py_None) return ice::FormatVersion::V2;
  KS_PY_ASSIGN(uint64_t number, c.get<uint64_t>(index));
  return from_core(ice::format_version_from_number(number));
}

// Column names (identity) or (column, transform text) pairs.
PyResult<ice::PartitionRequest> partition_argument(Call& c, std::size_t index) {
  ice::PartitionRequest request;
  if (!c.given(index) || c.arg(index).get() == Py_None) return request;
  PyObject* value = c.arg(index).get();
  if (PyUnicode_Check(value)) {
    return raise_message(PyExc_TypeError, "partition_by must be a sequence of column names or (column, transform) pairs");
  }
  Ref iterator = Ref::steal(PyObject_GetIter(value));
  if (!iterator) return error_set();
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    ice::PartitionRequest::Field field;
    if (PyUnicode_Check(item.get())) {
      KS_PY_ASSIGN(std::string_view name, str_utf8(Borrowed(item.get())));
      field.source = Text::copy_unchecked(name);
    } else if (PyTuple_Check(item.get()) && PyTuple_GET_SIZE(item.get()) == 2 &&
               PyUnicode_Check(PyTuple_GET_ITEM(item.get(), 0)) && PyUnicode_Check(PyTuple_GET_ITEM(item.get(), 1))) {
      KS_PY_ASSIGN(std::string_view name, str_utf8(Borrowed(PyTuple_GET_ITEM(item.get(), 0))));
      KS_PY_ASSIGN(std::string_view transform, str_utf8(Borrowed(PyTuple_GET_ITEM(item.get(), 1))));
      field.source = Text::copy_unchecked(name);
      KS_PY_ASSIGN(field.transform, from_core(ice::parse_transform(transform)));
    } else {
      return raise_message(PyExc_TypeError,
                           "partition_by must be a sequence of column names or (column, transform) pairs");
    }
    request.fields.push_back(std::move(field));
  }
  if (PyErr_Occurred()) return error_set();
  return request;
}

PyResult<Ref> table_open(Call& c) {
  KS_PY_ASSIGN(iobase::IOBaseVariant root, container_of(c.arg(0)));
  KS_PY_ASSIGN(ice::OpenOutcome opened, from_core(ice::open_table_at(std::move(root))));
  if (auto* none = std::get_if<iobase::IOBaseVariant>(&opened)) {
    Result<iobase::IOBaseVariant> folder = none->joinpath("metadata");
    if (!folder) return render_error(std::move(folder.error()));
    return render_error(ice::no_metadata_error(*folder));
  }
  return new_table_object(std::move(std::get<ice::Table>(opened)));
}

struct CreateArguments {
  Field schema;
  ice::PartitionRequest partition;
  ice::FormatVersion version;
  iobase::IOBaseVariant root;
};

PyResult<CreateArguments> create_arguments(Call& c) {
  if (!storage::is_handle_object(c.arg(0))) {
    return raise_message(PyExc_TypeError,
                         fmt::format("'{}' object is not an instance of 'IOBase'", Py_TYPE(c.arg(0).get())->tp_name));
  }
  KS_PY_ASSIGN(Field schema, schema_from_python(c.arg(1), "row"));
  KS_PY_ASSIGN(ice::PartitionRequest partition, partition_argument(c, 2));
  KS_PY_ASSIGN(ice::FormatVersion version, format_version_argument(c, 3));
  KS_PY_ASSIGN(iobase::IOBaseVariant root, container_of(c.arg(0)));
  return CreateArguments{std::move(schema), std::move(partition), version, std::move(root)};
}

PyResult<Ref> table_create(Call& c) {
  KS_PY_ASSIGN(CreateArguments a, create_arguments(c));
  KS_PY_ASSIGN(ice::Table table,
               from_core(ice::create_table_at(std::move(a.root), std::move(a.schema), a.partition, a.version)));
  return new_table_object(std::move(table));
}

PyResult<Ref> table_open_or_create(Call& c) {
  KS_PY_ASSIGN(CreateArguments a, create_arguments(c));
  KS_PY_ASSIGN(ice::OpenOutcome opened, from_core(ice::open_table_at(std::move(a.root))));
  if (auto* table = std::get_if<ice::Table>(&opened)) return new_table_object(std::move(*table));
  KS_PY_ASSIGN(ice::Table table, from_core(ice::create_table_at(std::move(std::get<iobase::IOBaseVariant>(opened)),
                                                                std::move(a.schema), a.partition, a.version)));
  return new_table_object(std::move(table));
}

// ---- Properties ---------------------------------------------------------------

template <class F>
PyResult<Ref> shared_read(Borrowed self, F&& read) {
  auto* o = as_object<TableObject>(self);
  KS_PY_ASSIGN(SharedBorrow borrow, SharedBorrow::take(o->borrow));
  return read(*o->value);
}

PyResult<Ref> prop_location(Borrowed self) {
  return shared_read(self, [](const ice::Table& t) { return py_text(t.metadata.location.view()); });
}
PyResult<Ref> prop_format_version(Borrowed self) {
  return shared_read(self, [](const ice::Table& t) {
    return checked(PyLong_FromLong(static_cast<long>(t.metadata.format_version)));
  });
}
PyResult<Ref> prop_table_uuid(Borrowed self) {
  return shared_read(self, [](const ice::Table& t) { return py_text(t.metadata.table_uuid.view()); });
}
PyResult<Ref> prop_version(Borrowed self) {
  return shared_read(self, [](const ice::Table& t) { return checked(PyLong_FromUnsignedLong(t.version)); });
}
PyResult<Ref> prop_metadata_file_name(Borrowed self) {
  return shared_read(self, [](const ice::Table& t) { return py_text(t.metadata_file_name.view()); });
}
PyResult<Ref> prop_metadata_location(Borrowed self) {
  return shared_read(self, [](const ice::Table& t) { return py_text(ice::current_metadata_location(t)); });
}
PyResult<Ref> prop_schema(Borrowed self) {
  return shared_read(self, [](const ice::Table& t) -> PyResult<Ref> {
    KS_PY_ASSIGN(const Field* schema, from_core(ice::schema_by_id(t.metadata)));
    return new_field_object(*schema);
  });
}
PyResult<Ref> prop_schemas(Borrowed self) {
  return shared_read(self, [](const ice::Table& t) -> PyResult<Ref> {
    KS_PY_ASSIGN(Ref list, checked(PyList_New(0)));
    for (const Field& schema : t.metadata.schemas) {
      KS_PY_ASSIGN(Ref item, new_field_object(schema));
      if (PyList_Append(list.get(), item.get()) < 0) return error_set();
    }
    return list;
  });
}
PyResult<Ref> prop_properties(Borrowed self) {
  return shared_read(self, [](const ice::Table& t) -> PyResult<Ref> {
    KS_PY_ASSIGN(Ref dict, checked(PyDict_New()));
    for (const auto& [k, v] : t.metadata.properties) {
      KS_PY_ASSIGN(Ref key, py_text(k.view()));
      KS_PY_ASSIGN(Ref value, py_text(v.view()));
      if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return error_set();
    }
    return dict;
  });
}
PyResult<Ref> prop_current_snapshot_id(Borrowed self) {
  return shared_read(self, [](const ice::Table& t) -> PyResult<Ref> {
    if (!t.metadata.current_snapshot_id) return Ref::none();
    return checked(PyLong_FromLongLong(*t.metadata.current_snapshot_id));
  });
}
PyResult<Ref> prop_root(Borrowed self) {
  return shared_read(self, [](const ice::Table& t) -> PyResult<Ref> {
    std::optional<uri::Url> url = storage::handle_location(t.root);
    if (!url) return raise_message(PyExc_ValueError, "this table has no location");
    if (t.root.handle_kind() == iobase::HandleKind::FsFolder || t.root.handle_kind() == iobase::HandleKind::FsPath) {
      KS_PY_ASSIGN(iobase::IOBaseVariant rebuilt, storage::rebuild_handle(t.root));
      return storage::new_handle_object(std::move(rebuilt));
    }
    KS_PY_ASSIGN(iobase::IOBaseVariant folder, storage::open_folder_location(*url));
    return storage::new_handle_object(std::move(folder));
  });
}

PyResult<Ref> prop_spec(Borrowed self) {
  return shared_read(self, [](const ice::Table& t) -> PyResult<Ref> {
    KS_PY_ASSIGN(const ice::PartitionSpec* spec, from_core(ice::partition_spec_by_id(t.metadata)));
    return new_partition_spec_view(*spec);
  });
}
PyResult<Ref> prop_current_snapshot(Borrowed self) {
  return shared_read(self, [](const ice::Table& t) -> PyResult<Ref> {
    if (!t.metadata.current_snapshot_id) return Ref::none();
    for (const ice::Snapshot& s : t.metadata.snapshots) {
      if (s.snapshot_id == *t.metadata.current_snapshot_id) return new_snapshot_view(s);
    }
    return Ref::none();
  });
}
PyResult<Ref> prop_snapshots(Borrowed self) {
  return shared_read(self, [](const ice::Table& t) -> PyResult<Ref> {
    KS_PY_ASSIGN(Ref list, checked(PyList_New(0)));
    for (const ice::Snapshot& s : t.metadata.snapshots) {
      KS_PY_ASSIGN(Ref item, new_snapshot_view(s));
      if (PyList_Append(list.get(), item.get()) < 0) return error_set();
    }
    return list;
  });
}

PyResult<Ref> manifest_list_of(const ice::Table& t, const ice::Snapshot& snapshot) {
  KS_PY_ASSIGN(std::vector<ice::ManifestFile> manifests, from_core(ice::snapshot_manifests(t, snapshot)));
  KS_PY_ASSIGN(Ref list, checked(PyList_New(0)));
  for (ice::ManifestFile& m : manifests) {
    KS_PY_ASSIGN(Ref item, new_manifest_file_view(std::move(m)));
    if (PyList_Append(list.get(), item.get()) < 0) return error_set();
  }
  return list;
}
PyResult<Ref> table_manifests(Borrowed self) {
  return shared_read(self, [](const ice::Table& t) -> PyResult<Ref> {
    if (t.metadata.current_snapshot_id) {
      for (const ice::Snapshot& s : t.metadata.snapshots) {
        if (s.snapshot_id == *t.metadata.current_snapshot_id) return manifest_list_of(t, s);
      }
    }
    return checked(PyList_New(0));
  });
}
PyResult<Ref> table_manifests_at(Call& c) {
  KS_PY_ASSIGN(int64_t id, c.get<int64_t>(0));
  return shared_read(c.self(), [id](const ice::Table& t) -> PyResult<Ref> {
    std::string retained;
    for (const ice::Snapshot& s : t.metadata.snapshots) {
      if (s.snapshot_id == id) return manifest_list_of(t, s);
      if (!retained.empty()) retained += ", ";
      retained += std::to_string(s.snapshot_id);
    }
    return raise_message(PyExc_ValueError,
                         fmt::format("expected a retained snapshot id, got {}; the table retains [{}]", id, retained));
  });
}

std::string quoted_location(std::string_view text) {
  std::string out = "\"";
  for (unsigned char ch : text) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (ch < 0x20 || ch == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", ch);
        } else {
          out.push_back(static_cast<char>(ch));
        }
    }
  }
  out.push_back('"');
  return out;
}

PyResult<Ref> table_repr(Borrowed self) {
  return shared_read(self, [](const ice::Table& t) {
    return py_text(fmt::format("Table({}, format_version={}, version={})", quoted_location(t.metadata.location.view()),
                               static_cast<int>(t.metadata.format_version), t.version));
  });
}

// ---- Scans --------------------------------------------------------------------

PyResult<ice::FilterPairs> filter_pairs(Call& c, std::size_t index) {
  ice::FilterPairs pairs;
  if (!c.given(index) || c.arg(index).get() == Py_None) return pairs;
  PyObject* value = c.arg(index).get();
  Ref source;
  if (PyObject_HasAttrString(value, "items")) {
    KS_PY_ASSIGN(source, checked(PyObject_CallMethod(value, "items", nullptr)));
  } else {
    source = Ref::incref(value);
  }
  Ref iterator = Ref::steal(PyObject_GetIter(source.get()));
  if (!iterator) return error_set();
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    if (!PyTuple_Check(item.get())) {
      return raise_message(PyExc_TypeError,
                           fmt::format("'{}' object is not an instance of 'tuple'", Py_TYPE(item.get())->tp_name));
    }
    if (PyTuple_GET_SIZE(item.get()) != 2) {
      return raise_message(PyExc_ValueError, fmt::format("expected tuple of length 2, but got tuple of length {}",
                                                         PyTuple_GET_SIZE(item.get())));
    }
    for (int i = 0; i < 2; ++i) {
      if (!PyUnicode_Check(PyTuple_GET_ITEM(item.get(), i))) {
        return raise_message(PyExc_TypeError, fmt::format("'{}' object is not an instance of 'str'",
                                                          Py_TYPE(PyTuple_GET_ITEM(item.get(), i))->tp_name));
      }
    }
    KS_PY_ASSIGN(std::string_view column, str_utf8(Borrowed(PyTuple_GET_ITEM(item.get(), 0))));
    KS_PY_ASSIGN(std::string_view text, str_utf8(Borrowed(PyTuple_GET_ITEM(item.get(), 1))));
    pairs.emplace_back(std::string(column), std::string(text));
  }
  if (PyErr_Occurred()) return error_set();
  return pairs;
}

PyResult<std::optional<Field>> root_argument(Call& c, std::size_t index) {
  if (!c.given(index) || c.arg(index).get() == Py_None) return std::optional<Field>();
  KS_PY_ASSIGN(Field root, schema_from_python(c.arg(index), "row"));
  return std::optional<Field>(std::move(root));
}

PyResult<Ref> run_scan(Borrowed self, std::optional<int64_t> snapshot, const ice::FilterPairs& pairs,
                       std::optional<Field> root) {
  auto* o = as_object<TableObject>(self);
  KS_PY_ASSIGN(ExclusiveBorrow borrow, ExclusiveBorrow::take(o->borrow));
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatchReader> reader,
               from_core(ice::scan_table(*o->value, snapshot, pairs, std::move(root))));
  return storage::reader_into_pyarrow(std::move(reader));
}

PyResult<Ref> table_scan(Call& c) {
  KS_PY_ASSIGN(std::optional<Field> root, root_argument(c, 0));
  return run_scan(c.self(), std::nullopt, {}, std::move(root));
}

PyResult<Ref> table_scan_where(Call& c) {
  KS_PY_ASSIGN(ice::FilterPairs pairs, filter_pairs(c, 0));
  KS_PY_ASSIGN(std::optional<Field> root, root_argument(c, 1));
  return run_scan(c.self(), std::nullopt, pairs, std::move(root));
}

PyResult<Ref> table_scan_at(Call& c) {
  KS_PY_ASSIGN(int64_t id, c.get<int64_t>(0));
  KS_PY_ASSIGN(ice::FilterPairs pairs, filter_pairs(c, 1));
  KS_PY_ASSIGN(std::optional<Field> root, root_argument(c, 2));
  return run_scan(c.self(), id, pairs, std::move(root));
}

PyResult<Ref> table_scan_ref(Call& c) {
  KS_PY_ASSIGN(std::string_view name, c.get<std::string_view>(0));
  KS_PY_ASSIGN(ice::FilterPairs pairs, filter_pairs(c, 1));
  KS_PY_ASSIGN(std::optional<Field> root, root_argument(c, 2));
  int64_t id = 0;
  {
    auto* o = as_object<TableObject>(c.self());
    KS_PY_ASSIGN(SharedBorrow borrow, SharedBorrow::take(o->borrow));
    KS_PY_ASSIGN(id, from_core(ice::snapshot_id_of_ref(*o->value, name)));
  }
  return run_scan(c.self(), id, pairs, std::move(root));
}

// ---- Writes -------------------------------------------------------------------

PyResult<std::shared_ptr<arrow::RecordBatchReader>> rows_argument(Borrowed value) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value.get()));
  Ref name = Ref::steal(PyObject_GetAttrString(type, "__name__"));
  if (!name) return error_set();
  KS_PY_ASSIGN(std::string_view type_name, str_utf8(Borrowed(name.get())));
  if (type_name == "Table") return table_reader_from_python(value);
  if (type_name == "RecordBatch") {
    KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatch> batch, record_batch_from_python(value));
    auto reader = arrow::RecordBatchReader::Make({batch}, batch->schema());
    if (!reader.ok()) return render_error(Error::arrow(reader.status()));
    return *reader;
  }
  return reader_from_python(value);
}

PyResult<Ref> run_write(Call& c, ice::WriteKind kind, const ice::FilterPairs& pairs) {
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatchReader> reader, rows_argument(c.arg(0)));
  auto* o = as_object<TableObject>(c.self());
  KS_PY_ASSIGN(ExclusiveBorrow borrow, ExclusiveBorrow::take(o->borrow));
  Status written = ice::write_table(*o->value, *reader, kind, pairs);
  if (!written) return render_error(std::move(written.error()));
  return Ref::none();
}

PyResult<Ref> table_append(Call& c) { return run_write(c, ice::WriteKind::Append, {}); }
PyResult<Ref> table_overwrite(Call& c) { return run_write(c, ice::WriteKind::Overwrite, {}); }
PyResult<Ref> table_overwrite_where(Call& c) {
  KS_PY_ASSIGN(ice::FilterPairs pairs, filter_pairs(c, 1));
  return run_write(c, ice::WriteKind::Overwrite, pairs);
}

using M = Members<"Table">;

const MemberRow kTableMembers[] = {
    M::method<"open($cls, root)", &table_open>("Open the table a container handle addresses."),
    M::method<"create($cls, root, schema, partition_by=None, *, format_version=None)", &table_create>(
        "Create a table, writing its first metadata document."),
    M::method<"open_or_create($cls, root, schema, partition_by=None, *, format_version=None)",
              &table_open_or_create>("Open the table if it exists, creating it otherwise."),
    M::method<"scan($self, field=None)", &table_scan>("The rows of the current snapshot."),
    M::method<"scan_where($self, filters=None, field=None)", &table_scan_where>(
        "The rows of the current snapshot whose columns equal the filter values."),
    M::method<"scan_at($self, snapshot_id, filters=None, schema=None)", &table_scan_at>(
        "The rows of a retained snapshot."),
    M::method<"scan_ref($self, name, filters=None, field=None)", &table_scan_ref>(
        "The rows of the snapshot a branch or tag names."),
    M::method<"manifests($self)", &table_manifests>("Every manifest the current snapshot points at."),
    M::method<"manifests_at($self, snapshot_id)", &table_manifests_at>(
        "Every manifest a retained snapshot points at."),
    M::method<"append($self, data)", &table_append>("Append rows as a new snapshot."),
    M::method<"overwrite($self, data)", &table_overwrite>("Replace every row with the given rows."),
    M::method<"overwrite_where($self, data, filters)", &table_overwrite_where>(
        "Replace the rows the filters select with the given rows."),
    getter("root", &prop_root, "The folder the table lives in."),
    getter("location", &prop_location, "The table's base location."),
    getter("format_version", &prop_format_version, "The Iceberg format version."),
    getter("table_uuid", &prop_table_uuid, "The table's UUID."),
    getter("version", &prop_version, "The version number of the current metadata document."),
    getter("metadata_file_name", &prop_metadata_file_name, "The current metadata file name."),
    getter("metadata_location", &prop_metadata_location, "The location of the current metadata document."),
    getter("schema", &prop_schema, "The current schema."),
    getter("schemas", &prop_schemas, "Every schema of the table."),
    getter("properties", &prop_properties, "The table properties."),
    getter("current_snapshot_id", &prop_current_snapshot_id, "The current snapshot id, or None."),
    getter("spec", &prop_spec, "The default partition spec."),
    getter("current_snapshot", &prop_current_snapshot, "The current snapshot, or None."),
    getter("snapshots", &prop_snapshots, "Every retained snapshot, in metadata order."),
    slot(Py_tp_repr, &unary_shim<&table_repr>),
    slot(Py_tp_hash, &PyObject_HashNotImplemented),
};

const ClassSpec kTableSpec{"Table",
                           "An Iceberg table reached entirely through one container handle.",
                           nullptr,
                           false,
                           sizeof(TableObject),
                           &dealloc_shim<TableObject>,
                           kTableMembers};

TypeCell table_cell_local{kTableSpec};

}  // namespace

TypeCell& iceberg_table_cell() { return table_cell_local; }

}  // namespace kestrum::py
