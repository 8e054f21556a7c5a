// Table maintenance from Python: branches and tags, snapshot expiry and
// schema evolution, each one metadata commit, and SchemaUpdate, which
// records column operations and plays them back when it commits.
#include "kspy/iceberg/table_maintenance.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "kestrum/iceberg/evolve.h"
#include "kestrum/iceberg/maintenance.h"
#include "kestrum/iceberg/table.h"
#include "kspy/datatype/datatype_object.h"
#include "kspy/field/args.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/object.h"
#include "kspy/glue/slots.h"
#include "kspy/glue/text.h"
#include "kspy/iceberg/value_views.h"
#include "kspy/serie/serie_arrow.h"

namespace kestrum::py {
namespace {

namespace ice = kestrum::iceberg;
// The layout of a Table object (its class lives beside this file).
using MaintainedTable = MutableObject<std::optional<ice::Table>>;

// Casts without taking a borrow, so each caller takes a shared or exclusive one on the object
// before it touches the table. The members here dereference the optional directly and so rely on a
// table having been set.
MaintainedTable* maintained(Borrowed self) { return as_object<MaintainedTable>(self); }

// Ends a commit that yields no value: success becomes None, and the core error is moved into a
// Python exception.
PyResult<Ref> done(Status status) {
  if (!status) return render_error(std::move(status.error()));
  return Ref::none();
}

// create_branch and create_tag: (name, snapshot_id).
PyResult<Ref> create_ref(Call& c, bool tag) {
  MaintainedTable* o = maintained(c.self());
  // Taken before the arguments are read, so a table already in use is reported ahead of a bad name
  // or id. It stays held across the commit, which changes the table in place.
  KS_PY_ASSIGN(ExclusiveBorrow borrow, ExclusiveBorrow::take(o->borrow));
  KS_PY_ASSIGN(std::string_view name, c.get<std::string_view>(0));
  KS_PY_ASSIGN(int64_t snapshot_id, c.get<int64_t>(1));
  return done(ice::create_table_ref(*o->value, name, snapshot_id, tag));
}

// A sequence of snapshot ids; a text is refused.
PyResult<std::vector<int64_t>> snapshot_ids_argument(Call& c, std::size_t index) {
  std::vector<int64_t> ids;
  // A missing argument and None both give an empty list, so the expiry receives the same value for
  // either.
  if (!c.given(index) || c.arg(index).get() == Py_None) return ids;
  PyObject* value = c.arg(index).get();
  // Both types are sequences to Python and would pass the conversion below. A bytes value is the
  // treacherous one: its items are integers, so b"\x01\x02" would be read as the ids 1 and 2.
  if (PyUnicode_Check(value) || PyBytes_Check(value)) {
    PyErr_Format(PyExc_TypeError, "expected a sequence of snapshot ids, got '%s'", Py_TYPE(value)->tp_name);
    note_processing(c.name(index));
    return error_set();
  }
  // PySequence_Fast returns a new reference to a list or tuple and gathers another iterable into a
  // fresh list, so a set or a generator of ids is accepted too. What cannot be iterated raises
  // TypeError with this message.
  Ref items = Ref::steal(PySequence_Fast(value, "expected a sequence of snapshot ids"));
  if (!items) {
    note_processing(c.name(index));
    return error_set();
  }
  Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  ids.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // The item is a borrowed reference kept alive by `items`. The first id that fails to convert
    // ends the call, and no partial list is returned.
    PyResult<int64_t> id = FromPython<int64_t>::convert(Borrowed(PySequence_Fast_GET_ITEM(items.get(), i)));
    if (!id) {
      note_processing(c.name(index));
      return error_set();
    }
    ids.push_back(*id);
  }
  return ids;
}

// ---- SchemaUpdate ---------------------------------------------------------------

struct SchemaUpdateValue {
  // Kept in call order, which is the order the commit hands them over.
  std::vector<ice::SchemaChange> ops;
  // A strong reference, so the Table object outlives an update that is still open even when the
  // caller drops its own.
  Ref table;
  // Set by a commit and by a discard alike. Once true it is not reset, and recording or committing
  // again is refused.
  bool committed = false;
};
using SchemaUpdateObject = MutableObject<SchemaUpdateValue>;

extern TypeCell schema_update_cell_local;

SchemaUpdateObject* update_of(Borrowed self) { return as_object<SchemaUpdateObject>(self); }

PyResult<Ref> closed_update() {
  return raise_message(PyExc_ValueError, "expected an open schema update, got one already committed or discarded");
}

// The commit of an update whose exclusive borrow the caller holds.
PyResult<Ref> commit_held(SchemaUpdateValue& update) {
  if (update.committed) return closed_update();
  // Closed before the table is touched. If the table's borrow or the commit then fails, the update
  // stays closed with its operations gone, and a retry needs a new update.
  update.committed = true;
  // A moved-from vector has an unspecified content, so the clear that follows is what makes the
  // count in the repr a dependable 0.
  std::vector<ice::SchemaChange> ops = std::move(update.ops);
  update.ops.clear();
  // An update with nothing recorded closes successfully without borrowing the table or starting a
  // metadata commit.
  if (ops.empty()) return Ref::none();
  MaintainedTable* table = maintained(update.table.borrow());
  // A second borrow, on the Table rather than the update. It is taken only here, so recording
  // operations does not block other use of the table.
  KS_PY_ASSIGN(ExclusiveBorrow borrow, ExclusiveBorrow::take(table->borrow));
  return done(ice::commit_schema_changes(*table->value, ops));
}

// Records one change built by `make` after the text arguments were read and
// the update found open.
template <class Make>
PyResult<Ref> record(Call& c, std::size_t texts, const Make& make) {
  SchemaUpdateObject* o = update_of(c.self());
  KS_PY_ASSIGN(ExclusiveBorrow borrow, ExclusiveBorrow::take(o->borrow));
  // Two slots bound `texts`: a caller may ask for at most 2 leading text arguments, and `make` may
  // read only as many as it asked for.
  std::string_view text[2];
  for (std::size_t i = 0; i < texts; ++i) {
    KS_PY_ASSIGN(text[i], c.get<std::string_view>(i));
  }
  // Checked after the texts and before `make`, so a wrongly typed path is reported even on a
  // closed update, while work inside `make` is not started for one.
  if (o->value.committed) return closed_update();
  // If `make` fails, the function returns before the push and the operations recorded earlier stay
  // as they were.
  KS_PY_ASSIGN(ice::SchemaChange change, make(text));
  o->value.ops.push_back(std::move(change));
  return Ref::incref(c.self().get());
}

// Follows the same order as `record`: text, open check, then conversion of the field. It is
// written out because the second argument is a field, not a text.
PyResult<Ref> su_add_column(Call& c) {
  SchemaUpdateObject* o = update_of(c.self());
  KS_PY_ASSIGN(ExclusiveBorrow borrow, ExclusiveBorrow::take(o->borrow));
  KS_PY_ASSIGN(std::string_view parent, c.get<std::string_view>(0));
  if (o->value.committed) return closed_update();
  KS_PY_ASSIGN(Field column, field_from_python(c.arg(1)));
  // The parent is copied into a string of its own because the operation outlives this call, while
  // the view only points at the argument's text.
  o->value.ops.push_back(ice::AddColumnChange{std::string(parent), std::move(column)});
  return Ref::incref(c.self().get());
}

PyResult<Ref> su_drop_column(Call& c) {
  return record(c, 1, [](std::string_view* t) -> PyResult<ice::SchemaChange> {
    return ice::DropColumnChange{std::string(t[0])};
  });
}

// The texts keep the argument order: t[0] is the path of the existing column and t[1] its new
// name.
PyResult<Ref> su_rename_column(Call& c) {
  return record(c, 2, [](std::string_view* t) -> PyResult<ice::SchemaChange> {
    return ice::RenameColumnChange{std::string(t[0]), std::string(t[1])};
  });
}

PyResult<Ref> su_update_doc(Call& c) {
  return record(c, 2, [](std::string_view* t) -> PyResult<ice::SchemaChange> {
    return ice::UpdateDocChange{std::string(t[0]), std::string(t[1])};
  });
}

PyResult<Ref> su_make_nullable(Call& c) {
  return record(c, 1, [](std::string_view* t) -> PyResult<ice::SchemaChange> {
    return ice::MakeNullableChange{std::string(t[0])};
  });
}

PyResult<Ref> su_update_type(Call& c) {
  // Only the path counts as a text here. The data type is converted inside the callback, so on a
  // closed update the ValueError comes before any complaint about the type.
  return record(c, 1, [&](std::string_view* t) -> PyResult<ice::SchemaChange> {
    KS_PY_ASSIGN(DataType dtype, data_type_from_python(c.arg(1)));
    return ice::UpdateTypeChange{std::string(t[0]), std::move(dtype)};
  });
}

PyResult<Ref> su_commit(Borrowed self) {
  SchemaUpdateObject* o = update_of(self);
  KS_PY_ASSIGN(ExclusiveBorrow borrow, ExclusiveBorrow::take(o->borrow));
  return commit_held(o->value);
}

// The shared borrow is taken only to fail when the update is in exclusive use. Whether it is still
// open is not checked, so entering a closed update works and the first recording call is what
// raises.
PyResult<Ref> su_enter(Borrowed self) {
  SchemaUpdateObject* o = update_of(self);
  KS_PY_ASSIGN(SharedBorrow borrow, SharedBorrow::take(o->borrow));
  return Ref::incref(self.get());
}

PyResult<Ref> su_exit(Call& c) {
  SchemaUpdateObject* o = update_of(c.self());
  KS_PY_ASSIGN(ExclusiveBorrow borrow, ExclusiveBorrow::take(o->borrow));
  // Python passes None as the exception type on a clean exit. Anything else means the block
  // raised, and the operations are dropped without touching the table. A commit already made
  // inside the block is not undone.
  if (c.given(0) && c.arg(0).get() != Py_None) {
    o->value.ops.clear();
    o->value.committed = true;
    // False tells Python not to swallow the exception, so the block's own error goes on to the
    // caller.
    return bool_object(false);
  }
  // A block that called `commit` itself leaves nothing to do, and skipping here avoids the
  // closed-update error. Otherwise a failing commit is raised out of the `with` statement.
  if (!o->value.committed) KS_PY_TRY(commit_held(o->value));
  return bool_object(false);
}

PyResult<Ref> su_repr(Borrowed self) {
  SchemaUpdateObject* o = update_of(self);
  KS_PY_ASSIGN(SharedBorrow borrow, SharedBorrow::take(o->borrow));
  // Two recorded operations print as SchemaUpdate(ops=2, committed=False). After a commit or a
  // discard the text is SchemaUpdate(ops=0, committed=True), so the flag really means closed.
  return py_text(fmt::format("SchemaUpdate(ops={}, committed={})", o->value.ops.size(),
                             o->value.committed ? "True" : "False"));
}

using U = Members<"SchemaUpdate">;

// The hash slot makes hash() raise TypeError, which fits an object whose content changes with each
// recording call.
const MemberRow kSchemaUpdateMembers[] = {
    U::method<"add_column($self, parent, field)", &su_add_column>(
        "Record a new column under the struct the dotted parent path names (\"\" for the root)."),
    U::method<"drop_column($self, path)", &su_drop_column>("Record the removal of the column at a dotted path."),
    U::method<"rename_column($self, path, name)", &su_rename_column>(
        "Record a new name for the column at a dotted path; it keeps its identifier."),
    U::method<"update_doc($self, path, doc)", &su_update_doc>(
        "Record the documentation text of the column at a dotted path."),
    U::method<"make_nullable($self, path)", &su_make_nullable>(
        "Record that the column at a dotted path becomes optional."),
    U::method<"update_type($self, path, dtype)", &su_update_type>(
        "Record a promotion of the column at a dotted path to another data type."),
    U::method<"commit($self)", &su_commit>("Play the recorded operations back as one metadata commit."),
    U::method<"__enter__($self)", &su_enter>("The update itself."),
    U::method<"__exit__($self, exception_type=None, exception=None, traceback=None)", &su_exit>(
        "Commit on a clean exit; discard the recorded operations when the block raised."),
    slot(Py_tp_repr, &unary_shim<&su_repr>),
    slot(Py_tp_hash, &PyObject_HashNotImplemented),
};

// The size and the deallocator must name the same object type that table_update_schema creates;
// changing one alone would corrupt the allocation.
const ClassSpec kSchemaUpdateSpec{
    "SchemaUpdate",
    "A recorded set of column operations against one table's current schema.\n\n"
    "Each recording method returns the update itself, so calls chain. Nothing\n"
    "touches the table until `commit` (or a clean exit from a `with` block)\n"
    "plays the operations back: added columns are numbered above the table's\n"
    "`last-column-id`, renamed columns keep their identifier, and type changes\n"
    "are gated by `can_promote`.",
    nullptr,
    false,
    sizeof(SchemaUpdateObject),
    &dealloc_shim<SchemaUpdateObject>,
    kSchemaUpdateMembers};

TypeCell schema_update_cell_local{kSchemaUpdateSpec};

}  // namespace

TypeCell& schema_update_cell() { return schema_update_cell_local; }

PyResult<Ref> table_create_branch(Call& c) { return create_ref(c, false); }
PyResult<Ref> table_create_tag(Call& c) { return create_ref(c, true); }

PyResult<Ref> table_remove_ref(Call& c) {
  MaintainedTable* o = maintained(c.self());
  KS_PY_ASSIGN(ExclusiveBorrow borrow, ExclusiveBorrow::take(o->borrow));
  KS_PY_ASSIGN(std::string_view name, c.get<std::string_view>(0));
  return done(ice::remove_table_ref(*o->value, name));
}

PyResult<Ref> table_fast_forward(Call& c) {
  MaintainedTable* o = maintained(c.self());
  KS_PY_ASSIGN(ExclusiveBorrow borrow, ExclusiveBorrow::take(o->borrow));
  KS_PY_ASSIGN(std::string_view name, c.get<std::string_view>(0));
  KS_PY_ASSIGN(int64_t target, c.get<int64_t>(1));
  return done(ice::fast_forward_table_ref(*o->value, name, target));
}

// A shared borrow is enough because nothing is changed. The lookup yields a pointer into the
// table's metadata, and new_snapshot_view takes its argument by value, so the returned view does
// not depend on the table afterwards.
PyResult<Ref> table_snapshot_by_ref(Call& c) {
  MaintainedTable* o = maintained(c.self());
  KS_PY_ASSIGN(SharedBorrow borrow, SharedBorrow::take(o->borrow));
  KS_PY_ASSIGN(std::string_view name, c.get<std::string_view>(0));
  Result<const ice::Snapshot*> found = ice::snapshot_by_ref(o->value->metadata, name);
  if (!found) return render_error(std::move(found.error()));
  return new_snapshot_view(**found);
}

PyResult<Ref> table_expire_snapshots(Call& c) {
  MaintainedTable* o = maintained(c.self());
  KS_PY_ASSIGN(ExclusiveBorrow borrow, ExclusiveBorrow::take(o->borrow));
  // Both limits stay empty when missing, which keeps "not given" distinct from 0.
  KS_PY_ASSIGN(std::optional<int64_t> older_than_ms, c.optional<int64_t>(0));
  KS_PY_ASSIGN(std::optional<uint64_t> retain_last, c.optional<uint64_t>(1));
  KS_PY_ASSIGN(std::vector<int64_t> ids, snapshot_ids_argument(c, 2));
  // All three arguments have been converted by now, so a bad one stops the call before any
  // snapshot is expired.
  Result<std::vector<int64_t>> removed = ice::expire_table_snapshots(*o->value, older_than_ms, retain_last, ids);
  if (!removed) return render_error(std::move(removed.error()));
  // The list starts with null slots that the loop fills. PyList_SET_ITEM takes over the reference,
  // hence the release, and a list dropped halfway after an error is still freed correctly.
  KS_PY_ASSIGN(Ref list, checked(PyList_New(static_cast<Py_ssize_t>(removed->size()))));
  for (std::size_t i = 0; i < removed->size(); ++i) {
    KS_PY_ASSIGN(Ref id, checked(PyLong_FromLongLong((*removed)[i])));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), id.release());
  }
  return list;
}

PyResult<Ref> table_evolve_schema(Call& c) {
  MaintainedTable* o = maintained(c.self());
  KS_PY_ASSIGN(ExclusiveBorrow borrow, ExclusiveBorrow::take(o->borrow));
  // The whole schema is converted before the table is handed over, so a malformed one leaves the
  // table as it was. The call returns the schema id that the evolution reports.
  KS_PY_ASSIGN(Field schema, schema_from_python(c.arg(0), "row"));
  Result<int32_t> id = ice::evolve_table_schema(*o->value, std::move(schema));
  if (!id) return render_error(std::move(id.error()));
  return checked(PyLong_FromLong(*id));
}

PyResult<Ref> table_update_schema(Borrowed self) {
  // Only a reference to the table is stored: no borrow is taken and no schema is copied. Several
  // updates can therefore be open at once, and each works on the table as it stands when it
  // commits.
  return new_object<SchemaUpdateObject>(schema_update_cell_local.get_or_panic(),
                                        SchemaUpdateValue{{}, Ref::incref(self.get()), false});
}

}  // namespace kestrum::py
