// The Python class Table: one Iceberg table reached through one container
// handle, with its class methods open, create and open_or_create, its
// read-only properties, the scans (pyarrow record batch readers) and the
// writes (append, overwrite, overwrite_where).
#include "kspy/iceberg/table_class.h"
#include "kspy/iceberg/table_maintenance.h"
#include "kspy/iceberg/schema_functions.h"
#include "kspy/iceberg/table_plans.h"
#include "kspy/iceberg/value_views.h"

#include <arrow/record_batch.h>
#include <xxhash.h>

#include <array>

#include <fmt/format.h>

#include "kestrum/iceberg/maintenance.h"
#include "kestrum/iceberg/metadata.h"
#include "kestrum/iceberg/table.h"
#include "kestrum/iceberg/table_files.h"
#include "kestrum/iceberg/transform.h"
#include "kspy/expression/expression_objects.h"
#include "kspy/expression/plan_objects.h"
#include "kspy/field/field_object.h"
#include "kspy/glue/coercions.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/gil.h"
#include "kspy/glue/slots.h"
#include "kspy/glue/text.h"
#include "kspy/mime/mime_type_object.h"
#include "kspy/serie/record_sources.h"
#include "kspy/serie/serie_arrow.h"
#include "kspy/storage/handle_object.h"
#include "kspy/storage/io_base_access.h"
#include "kspy/storage/record_members.h"
#include "kspy/uri/uri_object.h"

namespace kestrum::py {
namespace {

namespace ice = kestrum::iceberg;
using TableSlot = std::optional<ice::Table>;
using TableObject = MutableObject<TableSlot>;

// Declared ahead of its definition because the functions below build Table objects, while the
// class specification that fills the cell needs those same functions.
extern TypeCell table_cell_local;

// Wraps a core table in a Python object. The optional slot is always filled here, and the methods
// below dereference it without testing it, so a Table object must not be built with an empty slot.
PyResult<Ref> new_table_object(ice::Table table) {
  return new_object<TableObject>(table_cell_local.get_or_panic(), TableSlot(std::move(table)));
}

// The container a handle object addresses, as a new folder handle.
PyResult<iobase::IOBaseVariant> container_of(Borrowed root) {
  // The type is tested before the cast in `handle_object`, since casting some other Python object
  // would read unrelated memory.
  if (!storage::is_handle_object(root)) {
    return raise_message(PyExc_TypeError,
                         fmt::format("'{}' object is not an instance of 'IOBase'", Py_TYPE(root.get())->tp_name));
  }
  storage::HandleObject* o = storage::handle_object(root);
  // The shared borrow has to last as long as `held` is used, because `held` points into the handle
  // object and not to a copy.
  KS_PY_ASSIGN(SharedBorrow borrow, SharedBorrow::take(o->borrow));
  KS_PY_ASSIGN(iobase::IOBaseVariant * held, storage::held_handle(o));
  const iobase::HandleKind kind = held->handle_kind();
  // File system handles are rebuilt, so the table owns a handle of its own and the caller's object
  // stays usable after the table has taken its root.
  if (kind == iobase::HandleKind::FsFolder || kind == iobase::HandleKind::FsPath) {
    return storage::rebuild_handle(*held);
  }
  // An object-store location keeps its client (endpoint, credentials) as the
  // folder of its prefix.
  if (kind == iobase::HandleKind::S3Folder || kind == iobase::HandleKind::S3Path) return from_core(held->joinpath(""));
  // Every other kind is reopened by its address. A resource without one, such as an in-memory
  // buffer, cannot hold a table's files and raises ValueError.
  std::optional<uri::Url> url = storage::handle_location(*held);
  if (!url) return raise_message(PyExc_ValueError, "an in-memory resource is not a container");
  return storage::open_folder_location(*url);
}

PyResult<ice::FormatVersion> format_version_argument(Call& c, std::size_t index) {
  // An omitted version and an explicit None mean the same thing: format version 2.
  if (!c.given(index) || c.arg(index).get() == Py_None) return ice::FormatVersion::V2;
  // Any integer reads; what is no signed 64-bit integer names the versions.
  long long number = PyLong_AsLongLong(c.arg(index).get());
  // -1 is both a legal result and the error mark of `PyLong_AsLongLong`, so the pending exception
  // decides. Text or an integer beyond 64 bits gets the message about versions, while a real -1
  // goes on to `format_version_from_int`.
  if (number == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return raise_message(PyExc_ValueError, "expected an Iceberg format version of 1, 2, or 3");
  }
  // The range check is left to the core, so a readable but unknown number such as 7 is refused
  // there and not by the message above.
  return from_core(ice::format_version_from_int(static_cast<int64_t>(number)));
}

// Column names (identity) or (column, transform text) pairs.
PyResult<ice::PartitionRequest> partition_argument(Call& c, std::size_t index) {
  // Reads `partition_by` in three forms: nothing, which leaves the request empty; a PartitionSpec
  // object, which is taken whole; or an iterable, from which the fields are gathered in order. A
  // request therefore carries either a spec or fields, not both.
  ice::PartitionRequest request;
  if (!c.given(index) || c.arg(index).get() == Py_None) return request;
  if (const ice::PartitionSpec* spec = held_partition_spec(c.arg(index))) {
    request.spec = *spec;
    return request;
  }
  PyObject* value = c.arg(index).get();
  // A string is itself iterable, so "day" would otherwise be read as the three columns "d", "a"
  // and "y".
  if (PyUnicode_Check(value)) {
    return raise_message(PyExc_TypeError, "partition_by must be an iterable of strings, not one string");
  }
  Ref iterator = Ref::steal(PyObject_GetIter(value));
  if (!iterator) return error_set();
  // `PyIter_Next` returns null both at the end and on an exception, which is why the error state
  // is tested after the loop.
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
      // A pair such as ("ts", "day") sets the transform from its text, and text that does not
      // parse ends the call. A bare column name leaves the field's default transform in place.
      KS_PY_ASSIGN(field.transform, from_core(ice::parse_transform(transform)));
    } else {
      return raise_message(PyExc_TypeError,
                           "partition_by must be a sequence of column names or (column, transform) pairs");
    }
    request.fields.push_back(std::move(field));
  }
  // Without this test, an iterator that raised halfway would pass for a shorter partition list.
  if (PyErr_Occurred()) return error_set();
  return request;
}

// Opens an existing table. The outcome is either a table or the root handed back when no metadata
// was found, and here the second is an error that names the root.
PyResult<Ref> table_open(Call& c) {
  // This has to succeed before `container_of`, which accepts handle objects alone.
  KS_PY_TRY(storage::handle_argument(c, 0));
  KS_PY_ASSIGN(iobase::IOBaseVariant root, container_of(c.arg(0)));
  KS_PY_ASSIGN(ice::OpenOutcome opened, from_core(ice::open_table_at(std::move(root))));
  if (auto* none = std::get_if<iobase::IOBaseVariant>(&opened)) return render_error(ice::no_metadata_error(*none));
  return new_table_object(std::move(std::get<ice::Table>(opened)));
}

// The checked arguments that `create` and `open_or_create` share. The struct owns its values, so
// the callers can move the root and the schema out of it.
struct CreateArguments {
  Field schema;
  ice::PartitionRequest partition;
  ice::FormatVersion version;
  iobase::IOBaseVariant root;
};

// Reads the arguments in the order of the Python signature, so with several bad ones the earliest
// is reported. The container handle is built last, once everything else has been accepted.
PyResult<CreateArguments> create_arguments(Call& c) {
  KS_PY_TRY(storage::handle_argument(c, 0));
  KS_PY_ASSIGN(Field schema, py::iceberg::struct_root_from_python(c.arg(1)));
  KS_PY_ASSIGN(ice::PartitionRequest partition, partition_argument(c, 2));
  KS_PY_ASSIGN(ice::FormatVersion version, format_version_argument(c, 3));
  KS_PY_ASSIGN(iobase::IOBaseVariant root, container_of(c.arg(0)));
  return CreateArguments{std::move(schema), std::move(partition), version, std::move(root)};
}

// Goes straight to creation without looking for a table first. What happens when one is already
// there is decided by `create_table_at`, whose error is raised unchanged.
PyResult<Ref> table_create(Call& c) {
  KS_PY_ASSIGN(CreateArguments a, create_arguments(c));
  KS_PY_ASSIGN(ice::Table table,
               from_core(ice::create_table_at(std::move(a.root), std::move(a.schema), a.partition, a.version)));
  return new_table_object(std::move(table));
}

// Tries to open first and creates when there is nothing to open. The schema, partitioning and
// version are still read when the table exists, so bad ones raise, but they are not compared with
// the existing table.
PyResult<Ref> table_open_or_create(Call& c) {
  KS_PY_ASSIGN(CreateArguments a, create_arguments(c));
  KS_PY_ASSIGN(ice::OpenOutcome opened, from_core(ice::open_table_at(std::move(a.root))));
  // An existing table is returned as it is, whatever schema or format version was asked for.
  if (auto* table = std::get_if<ice::Table>(&opened)) return new_table_object(std::move(*table));
  // The failed open handed the root back inside the outcome, so creation continues with that same
  // handle.
  Result<ice::Table> created = ice::create_table_at(std::move(std::get<iobase::IOBaseVariant>(opened)),
                                                    std::move(a.schema), a.partition, a.version);
  // A conflict means that the metadata appeared between the open and the create. The first root
  // has been moved away by now, so a fresh handle is made from the Python argument for the second
  // open.
  if (!created && created.error().kind() == ErrorKind::Conflict) {
    // Another creator won the race: its table is the one to open.
    KS_PY_ASSIGN(iobase::IOBaseVariant again, container_of(c.arg(0)));
    Result<ice::OpenOutcome> reopened = ice::open_table_at(std::move(again));
    // A failed second open is not reported. Control falls through and the original conflict error
    // is raised instead.
    if (reopened) {
      if (auto* table = std::get_if<ice::Table>(&*reopened)) return new_table_object(std::move(*table));
    }
  }
  // Reached after a successful creation, after an error other than a conflict, and after a
  // conflict whose second open gave no table; the last two raise the creation error.
  KS_PY_ASSIGN(ice::Table table, from_core(std::move(created)));
  return new_table_object(std::move(table));
}

// ---- Properties ---------------------------------------------------------------

template <class F>
PyResult<Ref> shared_read(Borrowed self, F&& read) {
  // The common path of the read-only members. The shared borrow lasts until `read` returns, so the
  // callback may use references into the table freely but must turn them into Python objects
  // before it ends. Several readers may overlap, while a reader that meets an exclusive borrow
  // raises instead of waiting.
  auto* o = as_object<TableObject>(self);
  KS_PY_ASSIGN(SharedBorrow borrow, SharedBorrow::take(o->borrow));
  return read(*o->value);
}

PyResult<Ref> prop_location(Borrowed self) {
  return shared_read(self, [](const ice::Table& t) { return py_text(t.metadata.location.view()); });
}
// The enumerators carry the version numbers themselves, so a plain cast gives 1, 2 or 3.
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
// Unlike the file name, which is stored, this text is put together by the core on each read.
PyResult<Ref> prop_metadata_location(Borrowed self) {
  return shared_read(self, [](const ice::Table& t) { return py_text(ice::current_metadata_location(t)); });
}
PyResult<Ref> prop_schema(Borrowed self) {
  return shared_read(self, [](const ice::Table& t) -> PyResult<Ref> {
    // With no id given, the lookup resolves the current schema. Metadata that lacks it raises
    // here, so the dereference below has a schema to point at.
    KS_PY_ASSIGN(const Field* schema, from_core(ice::schema_by_id(t.metadata)));
    return new_field_object(*schema);
  });
}
PyResult<Ref> prop_schemas(Borrowed self) {
  return shared_read(self, [](const ice::Table& t) -> PyResult<Ref> {
    // A new list is built on each read, so changing it in Python leaves the table untouched. The
    // same holds for `properties` and `snapshots`.
    KS_PY_ASSIGN(Ref list, checked(PyList_New(0)));
    for (const Field& schema : t.metadata.schemas) {
      KS_PY_ASSIGN(Ref item, new_field_object(schema));
      if (PyList_Append(list.get(), item.get()) < 0) return error_set();
    }
    return list;
  });
}
// Copies the stored table properties alone. Defaults do not appear here; `options()` is the call
// that resolves them.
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
    // A table with no current snapshot, such as one not yet written to, answers None and not a
    // number that could be mistaken for an id.
    if (!t.metadata.current_snapshot_id) return Ref::none();
    return checked(PyLong_FromLongLong(*t.metadata.current_snapshot_id));
  });
}
// Gives the caller a handle of its own for the table's folder, following the same cases as
// `container_of`, so work on the returned object does not share the table's handle.
PyResult<Ref> prop_root(Borrowed self) {
  return shared_read(self, [](const ice::Table& t) -> PyResult<Ref> {
    // The address is tested for every kind, though just the last branch opens by it, so a root
    // without a location is refused in one place.
    std::optional<uri::Url> url = storage::handle_location(t.root);
    if (!url) return raise_message(PyExc_ValueError, "this table has no location");
    if (t.root.handle_kind() == iobase::HandleKind::FsFolder || t.root.handle_kind() == iobase::HandleKind::FsPath) {
      KS_PY_ASSIGN(iobase::IOBaseVariant rebuilt, storage::rebuild_handle(t.root));
      return storage::new_handle_object(std::move(rebuilt));
    }
    // Going through `joinpath("")` keeps the client of the existing handle. Opening by address
    // alone would lose its endpoint and credentials.
    if (t.root.handle_kind() == iobase::HandleKind::S3Folder) {
      KS_PY_ASSIGN(iobase::IOBaseVariant folder, from_core(t.root.joinpath("")));
      return storage::new_handle_object(std::move(folder));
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
    // The snapshot is found by a linear search over the retained ones. A current id that names
    // none of them gives None, the same answer as for a table with no current snapshot.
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

// Loads the manifests of one snapshot and wraps each in a view. The core call fetches the whole
// vector before any view is made, so a failed read raises without a partial list; each record is
// then moved into its view.
PyResult<Ref> manifest_list_of(const ice::Table& t, const ice::Snapshot& snapshot) {
  KS_PY_ASSIGN(std::vector<ice::ManifestFile> manifests, from_core(ice::snapshot_manifests(t, snapshot)));
  KS_PY_ASSIGN(Ref list, checked(PyList_New(0)));
  for (ice::ManifestFile& m : manifests) {
    KS_PY_ASSIGN(Ref item, new_manifest_file_view(std::move(m)));
    if (PyList_Append(list.get(), item.get()) < 0) return error_set();
  }
  return list;
}
// A table without a current snapshot has no manifests, so the answer is an empty list and not an
// error. `manifests_at` differs: there the caller named a snapshot, and an unknown one raises.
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
    // Collects the ids passed over during the search, so a miss can list what is available. With
    // snapshots 11 and 12 and a request for 5, the message ends in "the table retains [11, 12]".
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

// Quotes text for `repr`, escaping quotes, backslashes and control characters so that the result
// stays on one line. Bytes from 0x80 upwards pass through unchanged, which keeps multi-byte UTF-8
// characters whole.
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

// ---- IcebergOptions -----------------------------------------------------------

struct OptionsValue {
  ice::IcebergOptions options;
  // Set by `hash()` and not cleared again. A hashed object may be a dictionary key, and changing
  // it then would make the entry unfindable.
  bool frozen = false;
};
using OptionsObject = MutableObject<OptionsValue>;

extern TypeCell options_cell_local;

// New objects start unfrozen, also when the options come from a frozen one. That makes copying the
// way to get an editable version.
PyResult<Ref> new_options_object(ice::IcebergOptions options) {
  return new_object<OptionsObject>(options_cell_local.get_or_panic(), OptionsValue{std::move(options), false});
}

// Selects how a field is converted and checked. Positive fields are stored like U64 ones but
// refuse 0.
enum class OptionKind : uint8_t { U32, U64, Positive, Staging, Mime };

struct OptionField {
  const char* name;
  const char* parameter;  // the setter's parameter in conversion notes
  OptionKind kind;
  // The option key and the reason shown when a Positive field is given 0. They are read for that
  // kind alone and stay null for the others.
  const char* zero_key = nullptr;
  const char* zero_reason = nullptr;
};

// The twelve fields in their declared order.
constexpr OptionField kOptionFields[] = {
    {"commit_retries", "retries", OptionKind::U32},
    {"commit_min_backoff_ms", "wait_ms", OptionKind::U64},
    {"commit_max_backoff_ms", "wait_ms", OptionKind::U64},
    {"commit_total_timeout_ms", "timeout_ms", OptionKind::U64},
    {"target_file_size", "bytes", OptionKind::Positive, "write.target-file-size-bytes",
     "expected a positive byte count, got 0"},
    {"read_parallelism", "threads", OptionKind::Positive, "read.parallelism",
     "expected at least one reader thread, got 0"},
    {"read_parallel_min_files", "files", OptionKind::U64},
    {"read_parallel_min_file_size", "bytes", OptionKind::U64},
    {"write_parallelism", "threads", OptionKind::Positive, "write.parallelism",
     "expected at least one writer thread, got 0"},
    {"write_staging", "staging", OptionKind::Staging},
    {"compact_after_commits", "commits", OptionKind::U32},
    {"data_mime_type", "mime_type", OptionKind::Mime},
};
// Taken from the table so that the loops follow it. The positions are part of the code, though:
// the accessors, the getters and the member list name fields by index, so inserting or reordering
// an entry means changing them as well.
constexpr std::size_t kOptionCount = std::size(kOptionFields);

// Maps a position in `kOptionFields` to its 64-bit member, or null when the field has another
// type. Callers use the null as a type test, so each index must be answered by at most one of the
// two integer accessors.
std::optional<uint64_t>* u64_field(ice::IcebergOptions& o, std::size_t i) {
  switch (i) {
    case 1: return &o.commit_min_backoff_ms;
    case 2: return &o.commit_max_backoff_ms;
    case 3: return &o.commit_total_timeout_ms;
    case 4: return &o.target_file_size;
    case 5: return &o.read_parallelism;
    case 6: return &o.read_parallel_min_files;
    case 7: return &o.read_parallel_min_file_size;
    case 8: return &o.write_parallelism;
    default: return nullptr;
  }
}
// Positions 0 and 10 are the 32-bit fields; any other gives null, as in the 64-bit lookup.
std::optional<uint32_t>* u32_field(ice::IcebergOptions& o, std::size_t i) {
  return i == 0 ? &o.commit_retries : (i == 10 ? &o.compact_after_commits : nullptr);
}
// Drops `const` just to reuse the lookup above; the result is handed out as const again, so
// nothing can be changed through it.
const std::optional<uint64_t>* u64_field(const ice::IcebergOptions& o, std::size_t i) {
  return u64_field(const_cast<ice::IcebergOptions&>(o), i);
}
const std::optional<uint32_t>* u32_field(const ice::IcebergOptions& o, std::size_t i) {
  return u32_field(const_cast<ice::IcebergOptions&>(o), i);
}

// Tells whether a field was configured explicitly, whatever its value: a stored 0 counts as set.
// The last line stands for position 11, so an index outside the table must not be passed.
bool field_set(const ice::IcebergOptions& o, std::size_t i) {
  if (auto* f = u32_field(o, i)) return f->has_value();
  if (auto* f = u64_field(o, i)) return f->has_value();
  if (i == 9) return o.write_staging.has_value();
  return o.data_mime_type.has_value();
}

// "off" in any ASCII case, a folder URL or path text, a Url object or a
// path-like object.
PyResult<ice::WriteStaging> staging_from_python(Borrowed value) {
  if (PyUnicode_Check(value.get())) {
    KS_PY_ASSIGN(std::string_view text, str_utf8(value));
    return from_core(ice::parse_staging_text(text));
  }
  // All four identifier classes go through the same URL conversion, which raises for one that
  // cannot be expressed as a URL.
  const bool identifier = is_instance_of(value, url_cell.get_or_panic()) || is_instance_of(value, uri_cell.get_or_panic()) ||
                          is_instance_of(value, urn_cell.get_or_panic()) || is_instance_of(value, arn_cell.get_or_panic());
  if (identifier) {
    KS_PY_ASSIGN(uri::Url url, url_from_python(value));
    return ice::WriteStaging{std::move(url)};
  }
  Ref path = Ref::steal(PyObject_CallMethod(value.get(), "__fspath__", nullptr));
  // Any failure of `__fspath__` ends here, including an exception raised inside a user's own
  // method. It is cleared and replaced by the message that lists the accepted forms.
  if (!path) {
    PyErr_Clear();
    return raise_message(PyExc_TypeError, fmt::format("expected 'off', a folder URL, or a path for write_staging, got {}",
                                                      python_type_name(Py_TYPE(value.get()))));
  }
  // The text of a path is parsed like a plain string, so a path object whose text is "off" turns
  // staging off too.
  KS_PY_ASSIGN(std::string_view text, str_utf8(Borrowed(path.get())));
  return from_core(ice::parse_staging_text(text));
}

// Converts and stores one field; `note` adds the setter's parameter to a
// conversion error of the numeric fields.
PyStatus apply_field(ice::IcebergOptions& o, std::size_t i, Borrowed value, bool note, const bool* frozen) {
  const OptionField& f = kOptionFields[i];
  // A null `frozen` means the options are still being built and cannot have been hashed. The
  // pointer is read when the check runs, which for numbers is after the conversion has had a
  // chance to run Python code.
  auto check_frozen = [&]() -> PyStatus {
    if (frozen != nullptr && *frozen) {
      return raise_message(PyExc_TypeError, "hashed IcebergOptions are frozen; copy them before mutation");
    }
    return {};
  };
  switch (f.kind) {
    case OptionKind::U32: {
      PyResult<uint32_t> v = FromPython<uint32_t>::convert(value);
      // Numbers are converted before the frozen check, so a value of the wrong type on a hashed
      // object reports the type and not the freeze.
      if (!v) {
        if (note) note_processing(f.parameter);
        return std::unexpected(v.error());
      }
      KS_PY_TRY(check_frozen());
      *u32_field(o, i) = *v;
      return {};
    }
    case OptionKind::U64:
    case OptionKind::Positive: {
      PyResult<uint64_t> v = FromPython<uint64_t>::convert(value);
      if (!v) {
        if (note) note_processing(f.parameter);
        return std::unexpected(v.error());
      }
      KS_PY_TRY(check_frozen());
      // The frozen check precedes this one: assigning 0 to a hashed object reports the freeze,
      // while on an open object it names the option key and the reason.
      if (f.kind == OptionKind::Positive && *v == 0) {
        return render_error(Error::invalid_metadata_value(Text::copy_unchecked(f.zero_key),
                                                          Text::copy_unchecked(f.zero_reason)));
      }
      *u64_field(o, i) = *v;
      return {};
    }
    case OptionKind::Staging: {
      // For staging and MIME type the frozen check comes first, so a hashed object refuses the
      // assignment before the value is looked at.
      KS_PY_TRY(check_frozen());
      KS_PY_ASSIGN(ice::WriteStaging staging, staging_from_python(value));
      // Parsing alone is not enough: the core also checks that the value is usable for this
      // option. The field is assigned after both steps, so a refusal leaves it unchanged.
      KS_PY_TRY(from_core(ice::check_staging_option(staging)));
      o.write_staging = std::move(staging);
      return {};
    }
    case OptionKind::Mime: {
      KS_PY_TRY(check_frozen());
      KS_PY_ASSIGN(mime_type::MimeType mime, mime_type_from_python(value));
      KS_PY_TRY(from_core(ice::check_data_mime_type_option(mime)));
      o.data_mime_type = std::move(mime);
      return {};
    }
  }
  return {};
}

// Checks every key first, then applies the fields in declared order.
PyResult<ice::IcebergOptions> options_from_mapping(std::string_view display, Borrowed mapping) {
  ice::IcebergOptions o;
  // A call without keywords has no mapping at all, which gives options with every field unset.
  if (!mapping) return o;
  // One slot per field, null when the field was not named. The pointers are borrowed from the
  // mapping and add no reference of their own.
  std::array<PyObject*, kOptionCount> values{};
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t position = 0;
  while (PyDict_Next(mapping.get(), &position, &key, &value)) {
    if (!PyUnicode_Check(key)) {
      return raise_message(PyExc_TypeError, fmt::format("{}() keywords must be strings", display));
    }
    KS_PY_ASSIGN(std::string_view name, str_utf8(Borrowed(key)));
    // Starts at a position past the end of the table, so an unchanged value after the search means
    // an unknown name.
    std::size_t found = kOptionCount;
    for (std::size_t i = 0; i < kOptionCount; ++i) {
      if (name == kOptionFields[i].name) found = i;
    }
    if (found == kOptionCount) {
      Ref quoted = Ref::steal(PyObject_Repr(key));
      if (!quoted) return error_set();
      KS_PY_ASSIGN(std::string_view shown, str_utf8(quoted.borrow()));
      std::string text(shown);
      // Changes the quotes of a Python `repr` from single to double, so 'retries' is shown as
      // "retries" in the message. A repr that already uses double quotes is left alone.
      if (text.size() >= 2 && text.front() == '\'') text = "\"" + text.substr(1, text.size() - 2) + "\"";
      return raise_message(PyExc_TypeError, fmt::format("{}() got an unexpected keyword argument {}", display, text));
    }
    values[found] = value;
  }
  // Applying in declared order makes the reported error independent of keyword order: with both
  // `write_parallelism=0` and `target_file_size=0`, the file size is the one refused, as position
  // 4 comes before 8. No freeze applies and no note is added, since this is not a setter.
  for (std::size_t i = 0; i < kOptionCount; ++i) {
    if (values[i] != nullptr) KS_PY_TRY(apply_field(o, i, Borrowed(values[i]), false, nullptr));
  }
  return o;
}

// Allocates through the type that Python passed in, unlike `new_options_object`, which uses the
// registered class.
PyResult<Ref> options_new(PyTypeObject* type, Call& c) {
  KS_PY_ASSIGN(ice::IcebergOptions o, options_from_mapping("IcebergOptions", c.star_star()));
  return new_object<OptionsObject>(type, OptionsValue{std::move(o), false});
}

// Rebuilds options from the dictionary that `__reduce__` stored. It shares the keyword path, so
// unknown names and bad values are refused just as in the constructor, under a different display
// name.
PyResult<Ref> options_from_pickle(Call& c) {
  Borrowed state = c.arg(0);
  if (!PyDict_Check(state.get())) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyDict'", Py_TYPE(state.get())->tp_name);
    note_processing("state");
    return error_set();
  }
  KS_PY_ASSIGN(ice::IcebergOptions o, options_from_mapping("IcebergOptions._from_pickle", state));
  return new_options_object(std::move(o));
}

template <class F>
auto read_options(Borrowed self, F&& f) -> decltype(f(std::declval<const ice::IcebergOptions&>())) {
  // Runs `f` on the options under a shared borrow. The return type follows `f`, which must return
  // a result type able to carry a Python error, because taking the borrow can fail.
  auto* o = as_object<OptionsObject>(self);
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
  return f(static_cast<const ice::IcebergOptions&>(o->value.options));
}

// The Python form of one set field.
PyResult<Ref> field_value(const ice::IcebergOptions& o, std::size_t i) {
  // The field must be set, because the optionals are dereferenced without a test; `options_state`
  // checks with `field_set` first. Staging and MIME type become text that the same setters can
  // read back.
  if (auto* f = u32_field(o, i)) return checked(PyLong_FromUnsignedLong(**f));
  if (auto* f = u64_field(o, i)) return checked(PyLong_FromUnsignedLongLong(**f));
  if (i == 9) return py_text(o.write_staging->text());
  return py_text(o.data_mime_type->text());
}

// Builds the dictionary behind both `repr` and pickling. Unset fields are left out, so the rebuilt
// object still takes its defaults from the table or the library: options with three retries give
// {'commit_retries': 3} and nothing else.
PyResult<Ref> options_state(const ice::IcebergOptions& o) {
  KS_PY_ASSIGN(Ref dict, checked(PyDict_New()));
  for (std::size_t i = 0; i < kOptionCount; ++i) {
    if (!field_set(o, i)) continue;
    KS_PY_ASSIGN(Ref value, field_value(o, i));
    if (PyDict_SetItemString(dict.get(), kOptionFields[i].name, value.get()) < 0) return error_set();
  }
  return dict;
}

// The dictionary is made under the borrow, but its `repr` is taken afterwards. The result names
// the call that rebuilds the object, as in IcebergOptions._from_pickle({'commit_retries': 3}).
PyResult<Ref> options_repr(Borrowed self) {
  KS_PY_ASSIGN(Ref state, read_options(self, [](const ice::IcebergOptions& o) { return options_state(o); }));
  KS_PY_ASSIGN(Ref text, checked(PyObject_Repr(state.get())));
  KS_PY_ASSIGN(std::string_view body, str_utf8(text.borrow()));
  return py_text(fmt::format("IcebergOptions._from_pickle({})", body));
}

// Returns the usual pickle pair of a callable and its argument tuple, here `_from_pickle` and the
// state. The frozen mark is not part of the state, so an unpickled object can be edited.
PyResult<Ref> options_reduce(Borrowed self) {
  KS_PY_ASSIGN(Ref state, read_options(self, [](const ice::IcebergOptions& o) { return options_state(o); }));
  KS_PY_ASSIGN(Ref rebuild, checked(PyObject_GetAttrString(
                                reinterpret_cast<PyObject*>(options_cell_local.get_or_panic()), "_from_pickle")));
  return checked(Py_BuildValue("(O(O))", rebuild.get(), state.get()));
}

PyResult<Ref> options_copy(Borrowed self) {
  return read_options(self, [](const ice::IcebergOptions& o) { return new_options_object(o); });
}
// The memo is not needed: the options hold native values and no Python objects, so a plain copy is
// already deep.
PyResult<Ref> options_deepcopy(Call& c) { return options_copy(c.self()); }

// Hashes a byte feed built from the fields in declared order, with a presence flag before each.
// With just `commit_retries=3`, the feed is 8 bytes for the flag, 4 for the value and 8 for each
// of the 11 unset fields, 100 in all. Changing a width or the order changes every stored hash.
uint64_t stable_options_hash(const ice::IcebergOptions& o) {
  std::string feed;
  auto put = [&feed](uint64_t v, int bytes) {
    // Writes the lowest byte first by shifting, so the feed does not depend on the byte order of
    // the machine.
    for (int b = 0; b < bytes; ++b) feed.push_back(static_cast<char>((v >> (8 * b)) & 0xFF));
  };
  for (std::size_t i = 0; i < kOptionCount; ++i) {
    const bool set = field_set(o, i);
    // The flag separates an unset field from one set to 0, which would otherwise feed alike.
    put(set ? 1 : 0, 8);
    if (!set) continue;
    if (auto* f = u32_field(o, i)) {
      put(**f, 4);
    } else if (auto* f = u64_field(o, i)) {
      put(**f, 8);
    } else if (i == 9) {
      put(o.write_staging->off() ? 0 : 1, 8);
      if (!o.write_staging->off()) {
        const std::string url = o.write_staging->folder->to_string();
        // The length goes in front of the text, so the end of the URL cannot be confused with the
        // bytes of the next field.
        put(url.size(), 8);
        feed += url;
      }
    } else {
      feed += o.data_mime_type->text();
      // 0xFF does not occur in UTF-8 text, so it marks the end of the MIME type without a length.
      feed.push_back(static_cast<char>(0xFF));
    }
  }
  return XXH3_64bits(feed.data(), feed.size());
}

// Gives the same number that `hash()` starts from, but takes a shared borrow and does not freeze
// the object.
PyResult<Ref> options_stable_hash(Borrowed self) {
  return read_options(self, [](const ice::IcebergOptions& o) {
    return checked(PyLong_FromUnsignedLongLong(stable_options_hash(o)));
  });
}

PyResult<uint64_t> options_hash(Borrowed self) {
  auto* o = as_object<OptionsObject>(self);
  // An exclusive borrow is needed because hashing writes the frozen mark. Calling `hash()` while
  // another call holds the object therefore raises.
  KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
  o->value.frozen = true;
  return stable_options_hash(o->value.options);
}

// -1, 0 or 1 for one field of two records.
int compare_field(const ice::IcebergOptions& a, const ice::IcebergOptions& b, std::size_t i) {
  const bool sa = field_set(a, i), sb = field_set(b, i);
  // An unset field sorts before any set one, so unset is smaller than an explicit 0. With both
  // unset the fields are equal, and past this point both optionals hold a value.
  if (sa != sb) return sa ? 1 : -1;
  if (!sa) return 0;
  auto sign = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
  if (auto* f = u32_field(a, i)) return sign(**f, **u32_field(b, i));
  if (auto* f = u64_field(a, i)) return sign(**f, **u64_field(b, i));
  if (i == 9) {
    const ice::WriteStaging &x = *a.write_staging, &y = *b.write_staging;
    // Staging turned off sorts before every folder. The URLs are compared just when both sides
    // name one.
    if (x.off() != y.off()) return x.off() ? -1 : 1;
    if (x.off()) return 0;
    auto c = *x.folder <=> *y.folder;
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return sign(a.data_mime_type->text(), b.data_mime_type->text());
}

PyResult<Ref> options_compare(Borrowed self, Borrowed other, int op) {
  // Answering NotImplemented lets Python try the other operand, so `options == 3` ends as False
  // and not as an error.
  if (!is_instance_of(other, options_cell_local.get_or_panic())) return not_implemented();
  auto* b = as_object<OptionsObject>(other);
  KS_PY_ASSIGN(SharedBorrow other_hold, SharedBorrow::take(b->borrow));
  return read_options(self, [&](const ice::IcebergOptions& a) {
    int c = 0;
    // The first field that differs in declared order decides, and later ones are not looked at.
    // The frozen mark takes no part, so a hashed object still equals its unhashed copy.
    for (std::size_t i = 0; i < kOptionCount && c == 0; ++i) c = compare_field(a, b->value.options, i);
    return compare_answer(c, op);
  });
}

// Reads the field at position I, putting in a default where it is unset. These are the defaults of
// the object alone: table properties are not consulted, which `Table.options` does.
template <std::size_t I>
PyResult<Ref> options_get(Borrowed self) {
  return read_options(self, [](const ice::IcebergOptions& o) -> PyResult<Ref> {
    if constexpr (I == 5) return checked(PyLong_FromUnsignedLongLong(
                              o.read_parallelism.value_or(ice::default_read_parallelism())));
    if constexpr (I == 8) {
      // Falls back in two steps: with `read_parallelism=4` and no writer count this reads 4, and
      // with neither set it reads the library default.
      return checked(PyLong_FromUnsignedLongLong(
          o.write_parallelism.value_or(o.read_parallelism.value_or(ice::default_read_parallelism()))));
    }
    if constexpr (I == 9) {
      if (!o.write_staging) return Ref::none();
      return py_text(o.write_staging->text());
    }
    if constexpr (I == 10) {
      // 0 and unset both read as None, since neither compacts automatically. Hashing, comparing
      // and pickling still tell them apart.
      if (!o.compact_after_commits || *o.compact_after_commits == 0) return Ref::none();
      return checked(PyLong_FromUnsignedLong(*o.compact_after_commits));
    }
    if constexpr (I == 11) return new_mime_type(o.data_mime_type.value_or(mime_type::KnownMime::Parquet));
    if constexpr (I == 0) return checked(PyLong_FromUnsignedLong(o.commit_retries.value_or(ice::kDefaultCommitRetries)));
    // Indexed by field position. The zeros at 0 and 5 are fillers, because those two fields have
    // returned above.
    constexpr uint64_t kDefaults[] = {0,
                                      ice::kDefaultMinBackoffMs,
                                      ice::kDefaultMaxBackoffMs,
                                      ice::kDefaultTotalTimeoutMs,
                                      ice::kDefaultTargetFileSize,
                                      0,
                                      ice::kDefaultParallelMinFiles,
                                      ice::kDefaultParallelMinFileSize};
    if constexpr (I >= 1 && I <= 7) return checked(PyLong_FromUnsignedLongLong(u64_field(o, I)->value_or(kDefaults[I])));
    return Ref::none();
  });
}

template <std::size_t I>
PyStatus options_set(Borrowed self, Borrowed value) {
  // Python calls the setter with a null value for `del options.name`, which is refused because a
  // field cannot be taken away.
  if (!value) {
    return raise_message(PyExc_AttributeError, fmt::format("cannot delete attribute '{}'", kOptionFields[I].name));
  }
  auto* o = as_object<OptionsObject>(self);
  KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
  // The change is made on a copy and stored once it has succeeded, so a refused value leaves the
  // object as it was. The frozen mark is passed from the original object.
  ice::IcebergOptions copy = o->value.options;
  KS_PY_TRY(apply_field(copy, I, value, true, &o->value.frozen));
  o->value.options = std::move(copy);
  return {};
}

// An `options` argument: an IcebergOptions object's copy; None is nothing.
PyResult<std::optional<ice::IcebergOptions>> options_argument(Borrowed value, bool none_allowed) {
  // `none_allowed` separates per-call options, where None means no override, from `set_options`,
  // where None is refused like any other wrong type.
  if (!value || (none_allowed && value.get() == Py_None)) return std::optional<ice::IcebergOptions>();
  if (!is_instance_of(value, options_cell_local.get_or_panic())) {
    const std::string_view type = Py_TYPE(value.get())->tp_name;
    // Goes by the type's name, with or without a module prefix, to give a likely mix-up a clearer
    // message. A subclass with another name gets the general one below.
    if (type == "RecordOptions" || type.ends_with(".RecordOptions")) {
      return raise_message(PyExc_TypeError,
                           "expected IcebergOptions, got RecordOptions; Iceberg is configured by IcebergOptions alone "
                           "- the record options belong to the plain record surface");
    }
    return raise_message(PyExc_TypeError,
                         fmt::format("expected IcebergOptions, got {}", python_type_name(Py_TYPE(value.get()))));
  }
  return read_options(value, [](const ice::IcebergOptions& o) -> PyResult<std::optional<ice::IcebergOptions>> {
    // The caller gets a copy, so editing the Python object later does not reach the table or a
    // call in progress.
    return std::optional<ice::IcebergOptions>(o);
  });
}

// Puts per-call options in place of the handle's override for one call.
class OptionsSwap {
 public:
  // Must be created while the table is held exclusively, and after the borrow, so that it is
  // destroyed before the borrow ends and nobody sees the temporary options.
  OptionsSwap(ice::Table& table, std::optional<ice::IcebergOptions> call) : table_(table) {
    // Without per-call options nothing is touched, and the destructor then leaves the handle's own
    // override alone.
    if (call) {
      saved_ = std::move(table_.options);
      table_.options = std::move(call);
      swapped_ = true;
    }
  }
  ~OptionsSwap() {
    // Runs on every way out, including error returns, so a failed call cannot leave its options
    // behind. It also puts back an empty override when there was none before.
    if (swapped_) table_.options = std::move(saved_);
  }
  // A copy would restore a second time, possibly after the saved value had been moved out.
  OptionsSwap(const OptionsSwap&) = delete;
  OptionsSwap& operator=(const OptionsSwap&) = delete;

 private:
  ice::Table& table_;
  std::optional<ice::IcebergOptions> saved_;
  bool swapped_ = false;
};

using OM = Members<"IcebergOptions">;

// Makes the getter and setter of one field from its position, so the Python name and the accessors
// cannot drift apart. It expands to two entries of the member list.
#define KS_ICEBERG_OPTION(I, doc) getter(kOptionFields[I].name, &options_get<I>, doc), setter(kOptionFields[I].name, &options_set<I>)

// The members Python sees on IcebergOptions. The comparison and hash slots belong together: equal
// options must hash alike, and both walk the same fields.
const MemberRow kOptionsMembers[] = {
    OM::constructor<"IcebergOptions(**kwargs)", &options_new>(),
    OM::method<"stable_hash($self)", &options_stable_hash>(
        "Return a deterministic hash of every explicitly configured option."),
    OM::method<"__copy__($self)", &options_copy>(),
    OM::method<"__deepcopy__($self, _memo)", &options_deepcopy>(),
    OM::method<"__reduce__($self)", &options_reduce>(),
    OM::method<"_from_pickle(state)", &options_from_pickle>(
        "Rebuild exactly the options that were explicitly configured."),
    KS_ICEBERG_OPTION(0, "How many beaten commit attempts are retried."),
    KS_ICEBERG_OPTION(1, "The first commit retry wait, in milliseconds."),
    KS_ICEBERG_OPTION(2, "The largest commit retry wait, in milliseconds."),
    KS_ICEBERG_OPTION(3, "The total commit retry-delay budget, in milliseconds."),
    KS_ICEBERG_OPTION(4, "The size a data file aims for, in bytes."),
    KS_ICEBERG_OPTION(5, "How many data files a scan decodes at once."),
    KS_ICEBERG_OPTION(6, "How many large-enough files justify a parallel scan."),
    KS_ICEBERG_OPTION(7, "The recorded size below which a file does not count toward a parallel scan."),
    KS_ICEBERG_OPTION(8, "How many partition groups a commit writes at once."),
    KS_ICEBERG_OPTION(9, "Where a commit stages its files: \"off\", a local folder URL, or None for the table's choice."),
    KS_ICEBERG_OPTION(10, "After how many data commits an automatic compaction runs; None never."),
    KS_ICEBERG_OPTION(11, "The MIME type of new data files."),
    slot(Py_tp_repr, &unary_shim<&options_repr>),
    slot(Py_tp_richcompare, &richcompare_shim<&options_compare>),
    slot(Py_tp_hash, &hash_shim<&options_hash>),
};

#undef KS_ICEBERG_OPTION

const ClassSpec kOptionsSpec{"IcebergOptions",
                             "Configuration for one table's commits, writes, and reads.",
                             nullptr,
                             false,
                             sizeof(OptionsObject),
                             &dealloc_shim<OptionsObject>,
                             kOptionsMembers};

// Defined after the member list it depends on, and completes the declaration that the functions
// above use.
TypeCell options_cell_local{kOptionsSpec};

// ---- Scans --------------------------------------------------------------------

PyResult<ice::FilterPairs> filter_pairs(Call& c, std::size_t index) {
  // Turns a mapping or an iterable of pairs into column and text pairs, keeping order and
  // duplicates. {"day": "2024-01-01"} and [("day", "2024-01-01")] give the same result. Property
  // updates go through here as well, so their errors read alike.
  ice::FilterPairs pairs;
  if (!c.given(index) || c.arg(index).get() == Py_None) return pairs;
  PyObject* value = c.arg(index).get();
  Ref source;
  // Anything with an `items` attribute is treated as a mapping. Iterating it directly would give
  // its keys alone.
  if (PyObject_HasAttrString(value, "items")) {
    KS_PY_ASSIGN(source, checked(PyObject_CallMethod(value, "items", nullptr)));
  } else {
    source = Ref::incref(value);
  }
  Ref iterator = Ref::steal(PyObject_GetIter(source.get()));
  if (!iterator) return error_set();
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    // Just tuples count as pairs; a two-element list is refused. A plain string fails here too,
    // because its characters are not tuples.
    if (!PyTuple_Check(item.get())) {
      return raise_message(PyExc_TypeError,
                           fmt::format("'{}' object is not an instance of 'tuple'", Py_TYPE(item.get())->tp_name));
    }
    if (PyTuple_GET_SIZE(item.get()) != 2) {
      return raise_message(PyExc_ValueError, fmt::format("expected tuple of length 2, but got tuple of length {}",
                                                         PyTuple_GET_SIZE(item.get())));
    }
    // Both halves must already be strings. Numbers are not converted, so the caller decides how a
    // value is written as text.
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
  // Separates the end of the iterable from an exception raised while stepping through it.
  if (PyErr_Occurred()) return error_set();
  return pairs;
}

// Reads an optional field or schema that shapes the result of a scan. Unlike table creation, it
// does not insist on a struct; None leaves the choice of columns to the scan.
PyResult<std::optional<Field>> root_argument(Call& c, std::size_t index) {
  if (!c.given(index) || c.arg(index).get() == Py_None) return std::optional<Field>();
  KS_PY_ASSIGN(Field root, schema_from_python(c.arg(index), "row"));
  return std::optional<Field>(std::move(root));
}

PyResult<Ref> run_scan(Borrowed self, std::optional<int64_t> snapshot, const ice::FilterPairs& pairs,
                       std::optional<Field> root, Borrowed options) {
  // Options are read before the table is borrowed, so a wrong argument is reported even while
  // another call holds the table.
  KS_PY_ASSIGN(std::optional<ice::IcebergOptions> call_options, options_argument(options, true));
  auto* o = as_object<TableObject>(self);
  KS_PY_ASSIGN(ExclusiveBorrow borrow, ExclusiveBorrow::take(o->borrow));
  // Changing the stored options is why a scan takes an exclusive borrow. The borrow is declared
  // first and so outlives the swap.
  OptionsSwap swap(*o->value, std::move(call_options));
  // An empty snapshot id means the current snapshot. The root is moved into the scan, and the
  // reader that comes back is handed to pyarrow once the call has succeeded.
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatchReader> reader,
               from_core(ice::scan_table(*o->value, snapshot, pairs, std::move(root))));
  return storage::reader_into_pyarrow(std::move(reader));
}

PyResult<Ref> table_scan(Call& c) {
  KS_PY_ASSIGN(std::optional<Field> root, root_argument(c, 0));
  return run_scan(c.self(), std::nullopt, {}, std::move(root), c.arg(1));
}

// All the scans that take options share `run_scan`; they differ in which snapshot and filters they
// pass. Arguments are read from left to right, with the options last.
PyResult<Ref> table_scan_where(Call& c) {
  KS_PY_ASSIGN(ice::FilterPairs pairs, filter_pairs(c, 0));
  KS_PY_ASSIGN(std::optional<Field> root, root_argument(c, 1));
  return run_scan(c.self(), std::nullopt, pairs, std::move(root), c.arg(2));
}

PyResult<Ref> table_scan_at(Call& c) {
  KS_PY_ASSIGN(int64_t id, c.get<int64_t>(0));
  KS_PY_ASSIGN(ice::FilterPairs pairs, filter_pairs(c, 1));
  KS_PY_ASSIGN(std::optional<Field> root, root_argument(c, 2));
  return run_scan(c.self(), id, pairs, std::move(root), c.arg(3));
}

PyResult<Ref> table_scan_ref(Call& c) {
  KS_PY_ASSIGN(std::string_view name, c.get<std::string_view>(0));
  KS_PY_ASSIGN(ice::FilterPairs pairs, filter_pairs(c, 1));
  KS_PY_ASSIGN(std::optional<Field> root, root_argument(c, 2));
  int64_t id = 0;
  {
    // Resolves the name to an id in a block of its own, because the shared borrow must be gone
    // before `run_scan` asks for an exclusive one. The id is copied out, since the snapshot
    // pointer is good just while the borrow lasts.
    auto* o = as_object<TableObject>(c.self());
    KS_PY_ASSIGN(SharedBorrow borrow, SharedBorrow::take(o->borrow));
    KS_PY_ASSIGN(const ice::Snapshot* snapshot, from_core(ice::snapshot_by_ref(o->value->metadata, name)));
    id = snapshot->snapshot_id;
  }
  return run_scan(c.self(), id, pairs, std::move(root), c.arg(3));
}

// Takes no per-call options, so nothing is swapped and a shared borrow is enough. It can overlap
// with property reads, though not with a write.
PyResult<Ref> table_scan_matching(Call& c) {
  KS_PY_ASSIGN(expression::Term predicate, term_from_python(c.arg(0)));
  KS_PY_ASSIGN(std::optional<Field> root, root_argument(c, 1));
  auto* o = as_object<TableObject>(c.self());
  KS_PY_ASSIGN(SharedBorrow borrow, SharedBorrow::take(o->borrow));
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatchReader> reader,
               from_core(ice::scan_table_matching(*o->value, predicate, std::move(root))));
  return storage::reader_into_pyarrow(std::move(reader));
}

// ---- Writes -------------------------------------------------------------------

// The rows of a write as one stream: a pyarrow table or batch as it is, an
// object of length 0 as no batch under the table's current schema, and every
// other value as the write rows argument reads it (streams, frames, iterables
// of them or of mappings), consumed batch by batch as the write pulls it.
PyResult<std::shared_ptr<arrow::RecordBatchReader>> rows_argument(Borrowed value, const ice::Table* table) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value.get()));
  // The class is recognised by its short name, so "Table" matches whatever module defines it. The
  // reader called next does the real conversion and raises if the object does not fit.
  Ref name = Ref::steal(PyObject_GetAttrString(type, "__name__"));
  if (!name) return error_set();
  KS_PY_ASSIGN(std::string_view type_name, str_utf8(Borrowed(name.get())));
  if (type_name == "Table") return table_reader_from_python(value);
  if (type_name == "RecordBatch") {
    KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatch> batch, record_batch_from_python(value));
    // Wraps the single batch as a stream with its own schema, so the write sees one kind of
    // source.
    auto reader = arrow::RecordBatchReader::Make({batch}, batch->schema());
    if (!reader.ok()) return render_error(Error::arrow(reader.status()));
    return *reader;
  }
  const Field* schema = nullptr;
  if (table != nullptr) {
    // A missing current schema is not an error here: `schema` stays null, the check for empty
    // values is skipped and the value goes to the general reader.
    if (Result<const Field*> found = ice::schema_by_id(table->metadata)) schema = *found;
  }
  if (schema != nullptr) {
    const Py_ssize_t length = PyObject_Length(value.get());
    // Generators and streams have no length and raise TypeError. The error must be cleared, or it
    // would surface later from an unrelated call.
    if (length < 0) PyErr_Clear();
    // An empty list has no row to take columns from, so the table's own schema is used with no
    // batches. An overwrite with `[]` therefore still reaches the write, as zero rows.
    if (length == 0) {
      KS_PY_ASSIGN(std::shared_ptr<arrow::Schema> arrow_schema, from_core(ice::table_arrow_schema(*schema)));
      auto reader = arrow::RecordBatchReader::Make({}, std::move(arrow_schema));
      if (!reader.ok()) return render_error(Error::arrow(reader.status()));
      return *reader;
    }
  }
  return rows_stream_from_python(value);
}

// A failed write: an exception the rows raised in Python (the caller's own,
// or the refusal of an item) is raised as it is; everything else rendered.
std::unexpected<ErrorSet> raise_write_failure(Error&& error, const std::shared_ptr<arrow::RecordBatchReader>& reader) {
  // Rows are pulled during the write, so an exception in the caller's generator first shows up as
  // a core error. The stream keeps the original, and raising that one preserves its type and
  // traceback.
  if (Ref raised = take_stream_exception(reader)) {
    // `PyErr_SetRaisedException` takes over the reference, hence `release`.
    PyErr_SetRaisedException(raised.release());
    return error_set();
  }
  return render_error(std::move(error));
}

// The borrow is taken first and the arguments are coerced under it, options
// before filters before rows, so the earliest bad argument is the one named
// and no argument is looked at while another call holds the table.
PyResult<Ref> run_write(Call& c, ice::WriteKind kind, bool filtered, std::size_t rows_index,
                        std::size_t options_index) {
  // Serves append and both overwrites; the callers give the argument positions, which shift by one
  // when filters come first. Python code in the rows that uses this same Table during the call
  // gets an error, because the exclusive borrow is held until the end.
  auto* o = as_object<TableObject>(c.self());
  KS_PY_ASSIGN(ExclusiveBorrow borrow, ExclusiveBorrow::take(o->borrow));
  KS_PY_ASSIGN(std::optional<ice::IcebergOptions> call_options, options_argument(c.arg(options_index), true));
  ice::FilterPairs pairs;
  if (filtered) {
    KS_PY_ASSIGN(pairs, filter_pairs(c, 0));
  }
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatchReader> reader, rows_argument(c.arg(rows_index), &*o->value));
  // The swap waits until all arguments have been read, so a refused argument returns before the
  // table's options are touched.
  OptionsSwap swap(*o->value, std::move(call_options));
  Status written = ice::write_table(*o->value, *reader, kind, pairs);
  if (!written) return raise_write_failure(std::move(written.error()), reader);
  return Ref::none();
}

// Rows are argument 0 and options argument 1. With leading filters, as in `overwrite_where`, they
// move to 1 and 2.
PyResult<Ref> table_append(Call& c) { return run_write(c, ice::WriteKind::Append, false, 0, 1); }
PyResult<Ref> table_overwrite(Call& c) { return run_write(c, ice::WriteKind::Overwrite, false, 0, 1); }
PyResult<Ref> table_overwrite_where(Call& c) { return run_write(c, ice::WriteKind::Overwrite, true, 1, 2); }

PyResult<Ref> table_options(Borrowed self) {
  return shared_read(self, [](const ice::Table& t) -> PyResult<Ref> {
    // Merges the explicit override with the table's properties, the override taking precedence.
    // The result is a separate object: editing it has no effect on the table until it is given to
    // `set_options`.
    KS_PY_ASSIGN(ice::IcebergOptions merged,
                 from_core(ice::merge_table_options(ice::explicit_options(t), t.metadata)));
    return new_options_object(std::move(merged));
  });
}

PyResult<Ref> table_set_options(Call& c) {
  // None is refused here, so an override can be replaced but not cleared by this call. An empty
  // IcebergOptions stores an override that sets nothing.
  KS_PY_ASSIGN(std::optional<ice::IcebergOptions> options, options_argument(c.arg(0), false));
  auto* o = as_object<TableObject>(c.self());
  KS_PY_ASSIGN(ExclusiveBorrow borrow, ExclusiveBorrow::take(o->borrow));
  // Changes this handle alone and commits nothing, so other Table objects on the same folder keep
  // their own options.
  o->value->options = std::move(options);
  return Ref::none();
}

// merge(batches, merge_by) and merge_where(filters, batches, merge_by).
PyResult<Ref> run_merge(Call& c, std::size_t first) {
  // `first` is the position of the rows, and the rest follows from it: keys at +1, `safe` at +2,
  // options at +3. For `merge_where`, where `first` is 1, that makes filters 0, rows 1, keys 2,
  // `safe` 3 and options 4.
  auto* o = as_object<TableObject>(c.self());
  KS_PY_ASSIGN(ExclusiveBorrow borrow, ExclusiveBorrow::take(o->borrow));
  // An omitted `safe` counts as true, matching the signature.
  bool safe = true;
  if (c.given(first + 2)) {
    KS_PY_ASSIGN(safe, c.get<bool>(first + 2));
  }
  KS_PY_ASSIGN(std::optional<ice::IcebergOptions> call_options, options_argument(c.arg(first + 3), true));
  ice::FilterPairs pairs;
  // Filters exist just when something stands before the rows. A plain merge passes an empty list.
  if (first == 1) {
    KS_PY_ASSIGN(pairs, filter_pairs(c, 0));
  }
  // The match keys read as a select clause: a Selector, a Term or an
  // Expression, select text, a sequence of projections or a mapping of aliases.
  KS_PY_ASSIGN(expression::Selector merge_by, selector_from_python(c.arg(first + 1)));
  // Read after the keys, so a bad `merge_by` is reported before the rows are opened and a one-pass
  // iterator is left unused.
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatchReader> reader, rows_argument(c.arg(first), &*o->value));
  OptionsSwap swap(*o->value, std::move(call_options));
  Status merged = ice::merge_table(*o->value, *reader, pairs, merge_by, safe);
  // As in `run_write`, an exception raised by the rows takes precedence over the core's account of
  // the failure.
  if (!merged) return raise_write_failure(std::move(merged.error()), reader);
  return Ref::none();
}

PyResult<Ref> table_merge(Call& c) { return run_merge(c, 0); }
PyResult<Ref> table_merge_where(Call& c) { return run_merge(c, 1); }

// Sets and removes properties in one commit. Both arguments are read in full before the table is
// changed, so a bad key at the end of `removes` leaves the table as it was.
PyResult<Ref> table_update_properties(Call& c) {
  auto* o = as_object<TableObject>(c.self());
  KS_PY_ASSIGN(ExclusiveBorrow borrow, ExclusiveBorrow::take(o->borrow));
  std::vector<std::pair<std::string, std::string>> updates;
  std::vector<std::string> removes;
  // Borrows the filter reader for its shape: a mapping or pairs of strings, with None as no
  // updates.
  KS_PY_ASSIGN(ice::FilterPairs pairs, filter_pairs(c, 0));
  for (auto& [k, v] : pairs) updates.emplace_back(std::move(k), std::move(v));
  if (c.given(1) && c.arg(1).get() != Py_None) {
    // A single string would otherwise be taken apart, and "owner" would ask to remove five
    // one-letter keys.
    if (PyUnicode_Check(c.arg(1).get())) {
      return raise_message(PyExc_TypeError, "removes must be an iterable of strings, not one string");
    }
    Ref iterator = Ref::steal(PyObject_GetIter(c.arg(1).get()));
    if (!iterator) return error_set();
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
      if (!PyUnicode_Check(item.get())) {
        return raise_message(PyExc_TypeError,
                             fmt::format("'{}' object is not an instance of 'str'", Py_TYPE(item.get())->tp_name));
      }
      KS_PY_ASSIGN(std::string_view key, str_utf8(item.borrow()));
      removes.emplace_back(key);
    }
    if (PyErr_Occurred()) return error_set();
  }
  // With nothing to change, the call ends without a commit, so the metadata version does not grow.
  if (updates.empty() && removes.empty()) return Ref::none();
  Status done = ice::update_table_properties(*o->value, updates, removes);
  if (!done) return render_error(std::move(done.error()));
  return Ref::none();
}

using M = Members<"Table">;

// The members Python sees on Table. The signature text also fixes the argument positions used
// above, so adding a parameter in the middle shifts the indexes in `run_scan`'s callers,
// `run_write` and `run_merge`. The hash slot makes a Table unhashable, as fits an object that
// changes.
const MemberRow kTableMembers[] = {
    M::method<"open($cls, root)", &table_open>("Open the table a container handle addresses."),
    M::method<"create($cls, root, schema, partition_by=None, *, format_version=None)", &table_create>(
        "Create a table, writing its first metadata document."),
    M::method<"open_or_create($cls, root, schema, partition_by=None, *, format_version=None)",
              &table_open_or_create>("Open the table if it exists, creating it otherwise."),
    M::method<"scan($self, field=None, *, options=None)", &table_scan>("The rows of the current snapshot."),
    M::method<"scan_where($self, filters=None, field=None, *, options=None)", &table_scan_where>(
        "The rows of the current snapshot whose columns equal the filter values."),
    M::method<"scan_matching($self, filter, schema=None)", &table_scan_matching>(
        "The rows of the current snapshot that one predicate selects."),
    M::method<"scan_at($self, snapshot_id, filters=None, schema=None, *, options=None)", &table_scan_at>(
        "The rows of a retained snapshot."),
    M::method<"scan_ref($self, name, filters=None, field=None, *, options=None)", &table_scan_ref>(
        "The rows of the snapshot a branch or tag names."),
    M::method<"manifests($self)", &table_manifests>("Every manifest the current snapshot points at."),
    M::method<"manifests_at($self, snapshot_id)", &table_manifests_at>(
        "Every manifest a retained snapshot points at."),
    M::method<"plan($self, filters=None)", &iceberg_table_plan>("Plan the current snapshot's scan."),
    M::method<"plan_at($self, snapshot_id, filters=None)", &iceberg_table_plan_at>(
        "Plan the scan of a retained snapshot."),
    M::method<"plan_matching($self, filter)", &iceberg_table_plan_matching>(
        "Plan the current snapshot's scan under one predicate."),
    M::method<"data_files($self)", &iceberg_table_data_files>(
        "Every live data file of the current snapshot, with the partitioning it was written under."),
    M::method<"inspect_history($self)", &iceberg_table_inspect_history>("The snapshot history as a table."),
    M::method<"inspect_snapshots($self)", &iceberg_table_inspect_snapshots>("The retained snapshots as a table."),
    M::method<"inspect_files($self)", &iceberg_table_inspect_files>(
        "The live data files of the current snapshot as a table."),
    M::method<"compact($self)", &iceberg_table_compact>(
        "Merge undersized data files, partition by partition, into one replace snapshot."),
    M::method<"append($self, batches, *, options=None)", &table_append>("Append rows as a new snapshot."),
    M::method<"overwrite($self, batches, *, options=None)", &table_overwrite>("Replace every row with the given rows."),
    M::method<"overwrite_where($self, filters, batches, *, options=None)", &table_overwrite_where>(
        "Replace the rows the filters select with the given rows."),
    M::method<"options($self)", &table_options>(
        "The effective options: the explicit override, then the table properties, then the defaults."),
    M::method<"set_options($self, options)", &table_set_options>(
        "Store an explicit options override every later call resolves first."),
    M::method<"merge($self, batches, merge_by, *, safe=True, options=None)", &table_merge>(
        "Upsert: each incoming row replaces the stored rows with its key and is added when there are none."),
    M::method<"merge_where($self, filters, batches, merge_by, *, safe=True, options=None)", &table_merge_where>(
        "Merge, touching only the files the filters may select."),
    M::method<"update_properties($self, updates=None, removes=None)", &table_update_properties>(
        "Set and remove free-form table properties as one metadata commit."),
    M::method<"create_branch($self, name, snapshot_id)", &table_create_branch>(
        "Create a branch at one retained snapshot, as one metadata commit.\n\n"
        "Writing to a branch other than `main` remains future work: a commit's\n"
        "parent is always the current snapshot, so a branch is read with\n"
        "[`Table.scan_ref`] and moved with [`Table.fast_forward`]."),
    M::method<"create_tag($self, name, snapshot_id)", &table_create_tag>(
        "Create a tag at one retained snapshot, as one metadata commit."),
    M::method<"remove_ref($self, name)", &table_remove_ref>(
        "Remove one branch or tag, as one metadata commit.\n\n"
        "A name the table does not have is an error rather than an empty\ncommit."),
    M::method<"fast_forward($self, name, snapshot_id)", &table_fast_forward>(
        "Move a branch forward to a descendant snapshot, as one metadata commit.\n\n"
        "The target must be retained and must reach the branch's head by walking\n"
        "parent identifiers, so a fast-forward can never lose history: it is the\n"
        "one way a branch other than `main` moves, since a commit's parent is\n"
        "always the current snapshot."),
    M::method<"snapshot_by_ref($self, name)", &table_snapshot_by_ref>(
        "Return the retained snapshot a branch or tag names.\n\n"
        "The `main` branch follows the current snapshot, so a table that has\n"
        "been written to always answers for it."),
    M::method<"expire_snapshots($self, older_than_ms=None, retain_last=None, snapshot_ids=None)",
              &table_expire_snapshots>("Expire the snapshots retention no longer keeps, returning their ids."),
    M::method<"evolve_schema($self, schema)", &table_evolve_schema>(
        "Add a whole new schema, make it current as one metadata commit, and return its schema id."),
    M::method<"update_schema($self)", &table_update_schema>(
        "A SchemaUpdate that records column operations and commits them together."),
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
    getter("target_file_size", &iceberg_table_target_file_size,
           "The data-file size in bytes writes aim at (write.target-file-size-bytes)."),
    slot(Py_tp_repr, &unary_shim<&table_repr>),
    slot(Py_tp_hash, &PyObject_HashNotImplemented),
};

// Ties the member list to the object layout: the size and the deallocator must belong to the same
// object type, or Python would allocate or free the wrong amount.
const ClassSpec kTableSpec{"Table",
                           "An Iceberg table reached entirely through one container handle.\n\n"
                           "The calls that change a Table or take options (scans included) hold it exclusively "
                           "and never wait: two threads calling one Table at once get RuntimeError "
                           "\"Already borrowed\" (or \"Already mutably borrowed\") instead of waiting. "
                           "Give each thread its own Table (Table.open on the same folder); separate objects meet "
                           "only in storage, where concurrent commits are settled.",
                           nullptr,
                           false,
                           sizeof(TableObject),
                           &dealloc_shim<TableObject>,
                           kTableMembers};

TypeCell table_cell_local{kTableSpec};

}  // namespace

// These functions let other source files reach the cells and helpers, which are local to this one.
TypeCell& iceberg_table_cell() { return table_cell_local; }
PyResult<ice::FilterPairs> iceberg_filter_pairs(Call& c, std::size_t index) { return filter_pairs(c, index); }
TypeCell& iceberg_options_cell() { return options_cell_local; }

PyResult<Ref> new_iceberg_table_object(ice::Table table) { return new_table_object(std::move(table)); }
PyResult<std::shared_ptr<arrow::RecordBatchReader>> iceberg_rows_from_python(Borrowed value) {
  // Without a table there is no schema to fall back on, so an empty value goes to the general
  // reader and is not turned into an empty stream.
  return rows_argument(value, nullptr);
}
PyResult<std::optional<ice::IcebergOptions>> iceberg_options_from_python(Borrowed value) {
  // None is allowed here and means no options, as it does for the `options` argument of a scan or
  // write.
  return options_argument(value, true);
}

}  // namespace kestrum::py
