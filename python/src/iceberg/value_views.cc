// The Python value views of Iceberg records: Snapshot, PartitionSpec,
// PartitionField and ManifestFile, with their shared protocol (copies,
// pickling through a rebuild member, repr texts that rebuild, stable hashes
// and total orders) and their JSON forms as natural Python data.
#include "kspy/iceberg/value_views.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/error/quoted.h"
#include "kestrum/field/field.h"
#include "kestrum/iceberg/errors.h"
#include "kestrum/iceberg/partition_schema.h"
#include "kestrum/iceberg/transform.h"
#include "kestrum/iceberg/types.h"
#include "kestrum/iceberg/value_order.h"
#include "kestrum/json/parser.h"
#include "kspy/glue/args.h"
#include "kspy/glue/coercions.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/object.h"
#include "kspy/glue/slots.h"
#include "kspy/glue/text.h"
#include "kspy/iceberg/json_data.h"
#include "kspy/serie/serie_arrow.h"

namespace kestrum::py {
namespace {

namespace ice = kestrum::iceberg;
using SnapshotObject = FrozenObject<ice::Snapshot>;
using SpecObject = FrozenObject<ice::PartitionSpec>;
using PartitionFieldObject = FrozenObject<ice::PartitionField>;
using ManifestObject = FrozenObject<ice::ManifestFile>;

// Declared ahead of their definitions because of a cycle: a cell needs its class spec, the spec
// needs the member table, the member table needs the functions, and those functions name the cell
// to create new views.
extern TypeCell snapshot_cell_local;
extern TypeCell spec_cell_local;
extern TypeCell partition_field_cell_local;
extern TypeCell manifest_cell_local;

// Returns a reference into the object itself, valid as long as that object lives. No borrow is
// needed because the views are frozen. The caller must already know the type, as compare_views
// does by testing `other` first.
template <class T>
const T& held(Borrowed self) {
  return as_object<FrozenObject<T>>(self)->value;
}

// Takes the value by copy or by move: factories move a fresh value in, while the copy members pass
// a held reference and so duplicate it.
template <class T>
PyResult<Ref> new_view(TypeCell& cell, T value) {
  return new_object<FrozenObject<T>>(cell.get_or_panic(), std::move(value));
}

// ---- Natural Python data and the system's documents -----------------------------

template <class T>
PyResult<Ref> core_document_into_python(Result<T> document) {
  // Lets callers pass a core call's result straight in; its error is raised before the document is
  // looked at.
  if (!document) return render_error(std::move(document.error()));
  return document_into_python(*document);
}

// "Name.member(" + repr(argument) + ")".
PyResult<Ref> rebuild_repr(std::string_view prefix, Borrowed argument) {
  // With the prefix "PartitionField.from_json(" and a dict argument, the text becomes
  // PartitionField.from_json({...}), which evaluates back to an equal view when the class name is
  // in scope.
  KS_PY_ASSIGN(Ref inner, checked(PyObject_Repr(argument.get())));
  // The view points into `inner`, which therefore has to stay alive until the text has been
  // appended.
  KS_PY_ASSIGN(std::string_view text, str_utf8(Borrowed(inner.get())));
  std::string out(prefix);
  out.append(text);
  out.push_back(')');
  return py_text(out);
}

// (Class.member, (argument,)), the member looked up on the registered class.
PyResult<Ref> rebuild_reduce(TypeCell& cell, const char* member, Borrowed argument) {
  // The member is fetched from the registered class at run time, so its name must match an entry
  // in that class's member table; renaming one without the other breaks pickling.
  KS_PY_ASSIGN(Ref rebuild,
               checked(PyObject_GetAttrString(reinterpret_cast<PyObject*>(cell.get_or_panic()), member)));
  // Builds the (callable, arguments) pair that pickle expects. The "O" codes add references, so
  // both locals may release theirs.
  return checked(Py_BuildValue("(O(O))", rebuild.get(), argument.get()));
}

// None stands for an absent value, which keeps it apart from a stored 0.
template <class T>
PyResult<Ref> optional_int(const std::optional<T>& value) {
  if (!value) return Ref::none();
  return checked(PyLong_FromLongLong(static_cast<long long>(*value)));
}

PyResult<Ref> int_object(int64_t value) { return checked(PyLong_FromLongLong(value)); }

// The length is passed explicitly, so zero bytes inside the data are kept.
PyResult<Ref> bytes_object(std::string_view bytes) {
  return checked(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

PyResult<Ref> optional_bytes(const std::optional<std::string>& value) {
  if (!value) return Ref::none();
  return bytes_object(*value);
}

// One three-way comparison serves all six operators; `op` selects how its sign is read. The
// comparison and the hash of each view must agree, since Python needs equal objects to hash
// equally.
template <class T, int (*Compare)(const T&, const T&)>
PyResult<Ref> compare_views(Borrowed self, Borrowed other, int op, TypeCell& cell) {
  // Returning NotImplemented lets Python try the other operand. In the end == against a foreign
  // type is False, while < raises TypeError.
  if (!is_instance_of(other, cell.get_or_panic())) return not_implemented();
  return compare_answer(Compare(held<T>(self), held<T>(other)), op);
}

// ---- Snapshot -------------------------------------------------------------------

const ice::Snapshot& snapshot_of(Borrowed self) { return held<ice::Snapshot>(self); }

// The document pickling and repr carry: version 3 with a sequence number,
// version 1 without.
PyResult<Ref> snapshot_pickle_document(const ice::Snapshot& s) {
  // Tests whether the number is present, not its value: a sequence number of 0 still selects
  // version 3.
  const ice::FormatVersion version = s.sequence_number ? ice::FormatVersion::V3 : ice::FormatVersion::V1;
  return core_document_into_python(ice::snapshot_into_document(s, version));
}

// Goes through three stages: Python data to a JSON document, document to snapshot, snapshot to
// view. Pickle and evaluated repr texts come back in through here as well.
PyResult<Ref> snapshot_from_json(Call& c) {
  KS_PY_ASSIGN(json::DocumentNode document, document_from_python(c.arg(0)));
  Result<ice::Snapshot> snapshot = ice::snapshot_from_document(document);
  if (!snapshot) return render_error(std::move(snapshot.error()));
  return new_view(snapshot_cell_local, std::move(*snapshot));
}

PyResult<Ref> snapshot_into_json(Call& c) {
  // Without an argument the newest layout handled here, version 3, is written.
  int64_t number = 3;
  if (c.given(0)) {
    KS_PY_ASSIGN(number, c.get<int64_t>(0));
  }
  // The integer is turned into a known version first, so an unsupported number is refused before
  // any document is built.
  Result<ice::FormatVersion> version = ice::format_version_from_int(number);
  if (!version) return render_error(std::move(version.error()));
  return core_document_into_python(ice::snapshot_into_document(snapshot_of(c.self()), *version));
}

PyResult<Ref> snap_id(Borrowed self) { return int_object(snapshot_of(self).snapshot_id); }
PyResult<Ref> snap_parent(Borrowed self) { return optional_int(snapshot_of(self).parent_snapshot_id); }
PyResult<Ref> snap_sequence(Borrowed self) { return optional_int(snapshot_of(self).sequence_number); }
PyResult<Ref> snap_timestamp(Borrowed self) { return int_object(snapshot_of(self).timestamp_ms); }
PyResult<Ref> snap_manifest_list(Borrowed self) { return py_text(snapshot_of(self).manifest_list.view()); }
// Distinguishes two cases: None when the snapshot carries no direct list, and an empty tuple when
// it carries one without entries.
PyResult<Ref> snap_manifests(Borrowed self) {
  const ice::Snapshot& s = snapshot_of(self);
  if (!s.manifests) return Ref::none();
  KS_PY_ASSIGN(Ref tuple, checked(PyTuple_New(static_cast<Py_ssize_t>(s.manifests->size()))));
  for (std::size_t i = 0; i < s.manifests->size(); ++i) {
    KS_PY_ASSIGN(Ref item, py_text((*s.manifests)[i].view()));
    // The tuple takes over the reference, hence the release. Slots not yet filled are null, which
    // tuple deallocation tolerates if a later item fails.
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return tuple;
}
// Searches the summary in order and returns the first match. The "append" fallback exists only in
// this getter; `summary` does not gain an operation entry from it.
PyResult<Ref> snap_operation(Borrowed self) {
  for (const auto& [key, value] : snapshot_of(self).summary) {
    if (key.view() == "operation") return py_text(value.view());
  }
  return py_text("append");
}
PyResult<Ref> snap_schema_id(Borrowed self) { return optional_int(snapshot_of(self).schema_id); }
PyResult<Ref> snap_key_id(Borrowed self) {
  const auto& key = snapshot_of(self).encryption_key_id;
  if (!key) return Ref::none();
  return py_text(key->view());
}
PyResult<Ref> snap_first_row_id(Borrowed self) { return optional_int(snapshot_of(self).first_row_id); }
PyResult<Ref> snap_added_rows(Borrowed self) { return optional_int(snapshot_of(self).added_rows); }
// Builds a new dict on each access, so a caller who edits it does not alter the snapshot. Should a
// key occur twice, the later value wins here, whereas snap_operation stops at the first.
PyResult<Ref> snap_summary(Borrowed self) {
  KS_PY_ASSIGN(Ref dict, checked(PyDict_New()));
  for (const auto& [k, v] : snapshot_of(self).summary) {
    KS_PY_ASSIGN(Ref key, py_text(k.view()));
    KS_PY_ASSIGN(Ref value, py_text(v.view()));
    if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return error_set();
  }
  return dict;
}

// Gives the full unsigned 64-bit hash as a Python integer.
PyResult<Ref> snap_stable_hash(Borrowed self) {
  return checked(PyLong_FromUnsignedLongLong(ice::snapshot_stable_hash(snapshot_of(self))));
}
// Feeds the same number to hash(). Python's hash slot is signed and reserves -1 for errors, so
// hash(x) need not equal x.stable_hash().
PyResult<uint64_t> snap_hash(Borrowed self) { return ice::snapshot_stable_hash(snapshot_of(self)); }
PyResult<Ref> snap_compare(Borrowed self, Borrowed other, int op) {
  return compare_views<ice::Snapshot, &ice::compare_snapshots>(self, other, op, snapshot_cell_local);
}
// Shares its document with snap_reduce, so evaluating the repr and unpickling take the same route
// through from_json.
PyResult<Ref> snap_repr(Borrowed self) {
  KS_PY_ASSIGN(Ref document, snapshot_pickle_document(snapshot_of(self)));
  return rebuild_repr("Snapshot.from_json(", document.borrow());
}
PyResult<Ref> snap_reduce(Borrowed self) {
  KS_PY_ASSIGN(Ref document, snapshot_pickle_document(snapshot_of(self)));
  return rebuild_reduce(snapshot_cell_local, "from_json", document.borrow());
}
// Produces a separate object that holds a copy of the value.
PyResult<Ref> snap_copy(Borrowed self) { return new_view(snapshot_cell_local, snapshot_of(self)); }
// The memo can be ignored because the held value contains no Python objects that might be shared
// or form a cycle.
PyResult<Ref> snap_deepcopy(Call& c) { return new_view(snapshot_cell_local, snapshot_of(c.self())); }

using SM = Members<"Snapshot">;

// The hash slot has to accompany the comparison slot: a type that defines comparison alone does
// not inherit a hash and could not serve as a dict key. The other member tables below follow the
// same pattern.
const MemberRow kSnapshotMembers[] = {
    SM::method<"from_json($cls, document)", &snapshot_from_json>("Read one native snapshot JSON value."),
    getter("snapshot_id", &snap_id, "The identifier of this snapshot, unique within the table."),
    getter("parent_snapshot_id", &snap_parent, "The snapshot this one was produced from, when there was one."),
    getter("sequence_number", &snap_sequence, "The commit order, absent in v1 tables."),
    getter("timestamp_ms", &snap_timestamp, "When the commit happened, in milliseconds since the Unix epoch."),
    getter("manifest_list", &snap_manifest_list, "The location of the manifest list this snapshot's manifests are in."),
    getter("manifests", &snap_manifests, "Direct manifest locations carried by a v1 snapshot."),
    getter("operation", &snap_operation, "What the commit did, defaulting to `append`."),
    getter("schema_id", &snap_schema_id, "The schema in effect when the snapshot was written."),
    getter("encryption_key_id", &snap_key_id, "V3 encryption key used by this snapshot, when encrypted."),
    getter("first_row_id", &snap_first_row_id, "First row identifier assigned by a v3 snapshot."),
    getter("added_rows", &snap_added_rows, "Rows added by a v3 snapshot."),
    getter("summary", &snap_summary, "Everything the commit recorded about itself."),
    SM::method<"into_json($self, version=3)", &snapshot_into_json>(
        "Return the native snapshot JSON value for one Iceberg format version."),
    SM::method<"stable_hash($self)", &snap_stable_hash>(),
    SM::method<"__reduce__($self)", &snap_reduce>(),
    SM::method<"__copy__($self)", &snap_copy>(),
    SM::method<"__deepcopy__($self, _memo)", &snap_deepcopy>(),
    slot(Py_tp_repr, &unary_shim<&snap_repr>),
    slot(Py_tp_hash, &hash_shim<&snap_hash>),
    slot(Py_tp_richcompare, &richcompare_shim<&snap_compare>),
};

// The object size and the deallocator must both belong to the type that new_view allocates for
// this cell.
const ClassSpec kSnapshotSpec{"Snapshot",
                              "One commit: what a table looked like at a point in time.",
                              nullptr,
                              false,
                              sizeof(SnapshotObject),
                              &dealloc_shim<SnapshotObject>,
                              kSnapshotMembers};
TypeCell snapshot_cell_local{kSnapshotSpec};

// ---- PartitionField ---------------------------------------------------------------

const ice::PartitionField& field_of(Borrowed self) { return held<ice::PartitionField>(self); }

// The single source for into_json, repr and pickling of a field, so the three cannot drift apart.
// Writing a field has no error of its own; only the conversion to Python data can fail.
PyResult<Ref> field_document(const ice::PartitionField& field) {
  return document_into_python(ice::partition_field_into_document(field));
}

// Reads a field on its own, outside a spec. The same two fixed arguments are passed on every call,
// so the result depends on the document alone.
PyResult<Ref> pfield_from_json(Call& c) {
  KS_PY_ASSIGN(json::DocumentNode document, document_from_python(c.arg(0)));
  Result<ice::PartitionField> field = ice::partition_field_from_document(document, false, 0);
  if (!field) return render_error(std::move(field.error()));
  return new_view(partition_field_cell_local, std::move(*field));
}
PyResult<Ref> pfield_name(Borrowed self) { return py_text(field_of(self).name.view()); }
// Returns the transform as text rather than as an object of its own, for example bucket[16].
PyResult<Ref> pfield_transform(Borrowed self) { return py_text(ice::transform_text(field_of(self).transform)); }
PyResult<Ref> pfield_source_id(Borrowed self) { return int_object(field_of(self).source_id); }
PyResult<Ref> pfield_field_id(Borrowed self) { return int_object(field_of(self).field_id); }
PyResult<Ref> pfield_into_json(Borrowed self) { return field_document(field_of(self)); }
PyResult<Ref> pfield_stable_hash(Borrowed self) {
  return checked(PyLong_FromUnsignedLongLong(ice::partition_field_stable_hash(field_of(self))));
}
PyResult<uint64_t> pfield_hash(Borrowed self) { return ice::partition_field_stable_hash(field_of(self)); }
PyResult<Ref> pfield_compare(Borrowed self, Borrowed other, int op) {
  return compare_views<ice::PartitionField, &ice::compare_partition_fields>(self, other, op,
                                                                            partition_field_cell_local);
}
PyResult<Ref> pfield_repr(Borrowed self) {
  KS_PY_ASSIGN(Ref document, field_document(field_of(self)));
  return rebuild_repr("PartitionField.from_json(", document.borrow());
}
// Pickles as the class's from_json plus the field document, so unpickling repeats the validation
// that from_json does.
PyResult<Ref> pfield_reduce(Borrowed self) {
  KS_PY_ASSIGN(Ref document, field_document(field_of(self)));
  return rebuild_reduce(partition_field_cell_local, "from_json", document.borrow());
}
PyResult<Ref> pfield_copy(Borrowed self) { return new_view(partition_field_cell_local, field_of(self)); }
PyResult<Ref> pfield_deepcopy(Call& c) { return new_view(partition_field_cell_local, field_of(c.self())); }

using FM = Members<"PartitionField">;

const MemberRow kPartitionFieldMembers[] = {
    FM::method<"from_json($cls, document)", &pfield_from_json>("Read one native partition-field JSON value."),
    getter("name", &pfield_name, "The partition column's name, which is also its directory prefix."),
    getter("transform", &pfield_transform, "The transform's Iceberg name, such as `identity` or `bucket[16]`."),
    getter("source_id", &pfield_source_id, "The identifier of the schema field this partitions on."),
    getter("field_id", &pfield_field_id, "The identifier of the partition field itself."),
    FM::method<"into_json($self)", &pfield_into_json>(
        "Return the native partition-field JSON value as natural Python data."),
    FM::method<"stable_hash($self)", &pfield_stable_hash>(),
    FM::method<"__reduce__($self)", &pfield_reduce>(),
    FM::method<"__copy__($self)", &pfield_copy>(),
    FM::method<"__deepcopy__($self, _memo)", &pfield_deepcopy>(),
    slot(Py_tp_repr, &unary_shim<&pfield_repr>),
    slot(Py_tp_hash, &hash_shim<&pfield_hash>),
    slot(Py_tp_richcompare, &richcompare_shim<&pfield_compare>),
};

const ClassSpec kPartitionFieldSpec{"PartitionField",
                                    "How a source column becomes a partition column.",
                                    nullptr,
                                    false,
                                    sizeof(PartitionFieldObject),
                                    &dealloc_shim<PartitionFieldObject>,
                                    kPartitionFieldMembers};
TypeCell partition_field_cell_local{kPartitionFieldSpec};

// ---- PartitionSpec ----------------------------------------------------------------

const ice::PartitionSpec& spec_of(Borrowed self) { return held<ice::PartitionSpec>(self); }

// The partition layout's document, written only after the layout passed its checks.
PyResult<Ref> spec_document(const ice::PartitionSpec& spec) {
  // The views created by new_partition_spec_view are not checked on entry, so the check sits here.
  // Since into_json, repr and pickling all pass through, an invalid layout raises in each of them,
  // even in repr(), instead of yielding a document that from_json would refuse.
  if (Status valid = ice::check_partition_spec(spec); !valid) return render_error(std::move(valid.error()));
  return core_document_into_python(ice::partition_spec_into_document(spec));
}

PyResult<Ref> spec_from_json(Call& c) {
  KS_PY_ASSIGN(json::DocumentNode document, document_from_python(c.arg(0)));
  Result<ice::PartitionSpec> spec = ice::partition_spec_from_document(document);
  if (!spec) return render_error(std::move(spec.error()));
  // Parsing covers the shape of the document; this second step applies the layout rules, the same
  // ones spec_document applies on the way out.
  if (Status valid = ice::check_partition_spec(*spec); !valid) return render_error(std::move(valid.error()));
  return new_view(spec_cell_local, std::move(*spec));
}

// A default-constructed spec has no fields, which is exactly what is_unpartitioned tests for.
PyResult<Ref> spec_unpartitioned(Borrowed) { return new_view(spec_cell_local, ice::PartitionSpec{}); }

PyResult<Ref> spec_identity(Call& c) {
  // The schema is converted first, then the column names, then the id, so with several bad
  // arguments the earliest one is reported.
  KS_PY_ASSIGN(Field root, schema_from_python(c.arg(0), "row"));
  KS_PY_ASSIGN(std::vector<Text> columns, strings_from_python(c.arg(1), "columns"));
  // Stays 0 unless the keyword-only third argument is given.
  int32_t spec_id = 0;
  if (c.given(2)) {
    KS_PY_ASSIGN(spec_id, c.get<int32_t>(2));
  }
  // Resolves the named columns against the schema; its error is raised as is. The layout check is
  // not repeated here and comes when the spec is written as a document.
  Result<ice::PartitionSpec> spec = ice::identity_partition_spec(spec_id, root, columns);
  if (!spec) return render_error(std::move(spec.error()));
  return new_view(spec_cell_local, std::move(*spec));
}

PyResult<Ref> spec_id_prop(Borrowed self) { return int_object(spec_of(self).spec_id); }
PyResult<Ref> spec_is_unpartitioned(Borrowed self) { return bool_object(spec_of(self).fields.empty()); }
// Returns a new list of copied fields on each access, so changing the list or keeping a field does
// not affect the spec. The list adds its own reference to each item.
PyResult<Ref> spec_fields(Borrowed self) {
  const ice::PartitionSpec& spec = spec_of(self);
  KS_PY_ASSIGN(Ref list, checked(PyList_New(0)));
  for (const ice::PartitionField& field : spec.fields) {
    KS_PY_ASSIGN(Ref item, new_view(partition_field_cell_local, field));
    if (PyList_Append(list.get(), item.get()) < 0) return error_set();
  }
  return list;
}
PyResult<Ref> spec_into_json(Borrowed self) { return spec_document(spec_of(self)); }
PyResult<Ref> spec_stable_hash(Borrowed self) {
  return checked(PyLong_FromUnsignedLongLong(ice::partition_spec_view_hash(spec_of(self))));
}
// Must use the same function as spec_stable_hash, so that both describe the same value.
PyResult<uint64_t> spec_hash(Borrowed self) { return ice::partition_spec_view_hash(spec_of(self)); }
PyResult<Ref> spec_compare(Borrowed self, Borrowed other, int op) {
  return compare_views<ice::PartitionSpec, &ice::compare_partition_specs>(self, other, op, spec_cell_local);
}
// The length also decides truth in Python: an unpartitioned spec has length 0, so `if spec:` is
// false for it even though the object exists.
PyResult<uint64_t> spec_len(Borrowed self) { return spec_of(self).fields.size(); }
PyResult<Ref> spec_repr(Borrowed self) {
  KS_PY_ASSIGN(Ref document, spec_document(spec_of(self)));
  return rebuild_repr("PartitionSpec.from_json(", document.borrow());
}
// Can raise for a spec that fails its layout check, so such a view can be copied but not pickled.
PyResult<Ref> spec_reduce(Borrowed self) {
  KS_PY_ASSIGN(Ref document, spec_document(spec_of(self)));
  return rebuild_reduce(spec_cell_local, "from_json", document.borrow());
}
// Copies the value directly and skips the document, so the layout check does not run here.
PyResult<Ref> spec_copy(Borrowed self) { return new_view(spec_cell_local, spec_of(self)); }
PyResult<Ref> spec_deepcopy(Call& c) { return new_view(spec_cell_local, spec_of(c.self())); }

using PM = Members<"PartitionSpec">;

const MemberRow kSpecMembers[] = {
    PM::method<"from_json($cls, document)", &spec_from_json>("Read one native partition-spec JSON value."),
    PM::method<"unpartitioned($cls)", &spec_unpartitioned>(
        "The unpartitioned spec, which every table has as spec zero."),
    PM::method<"identity($cls, schema, columns, *, spec_id=0)", &spec_identity>(
        "Partition on the named columns' values, unchanged.\n\nIdentity is one of the two transforms that can "
        "place a row from its own value, and so the one a table written from here uses."),
    getter("spec_id", &spec_id_prop, "The identifier of this spec within the table."),
    PM::method<"is_unpartitioned($self)", &spec_is_unpartitioned>("Whether the spec partitions on nothing."),
    getter("fields", &spec_fields, "The partition columns, in the order they nest as directories."),
    PM::method<"into_json($self)", &spec_into_json>(
        "Return the native partition-spec JSON value as natural Python data."),
    PM::method<"stable_hash($self)", &spec_stable_hash>(),
    PM::method<"__reduce__($self)", &spec_reduce>(),
    PM::method<"__copy__($self)", &spec_copy>(),
    PM::method<"__deepcopy__($self, _memo)", &spec_deepcopy>(),
    slot(Py_sq_length, &length_shim<&spec_len>),
    slot(Py_tp_repr, &unary_shim<&spec_repr>),
    slot(Py_tp_hash, &hash_shim<&spec_hash>),
    slot(Py_tp_richcompare, &richcompare_shim<&spec_compare>),
};

const ClassSpec kSpecSpec{"PartitionSpec",
                          "The columns a table partitions on, in directory order.",
                          nullptr,
                          false,
                          sizeof(SpecObject),
                          &dealloc_shim<SpecObject>,
                          kSpecMembers};
TypeCell spec_cell_local{kSpecSpec};

// ---- ManifestFile -----------------------------------------------------------------

const ice::ManifestFile& manifest_of(Borrowed self) { return held<ice::ManifestFile>(self); }

// The order is fixed as (contains_null, contains_nan, lower bound, upper bound), and
// summary_from_python reads it back by position. Change both together.
PyResult<Ref> summary_tuple(const ice::PartitionFieldSummary& s) {
  // Has three outcomes: True, False, or None when nothing was recorded about NaN values.
  Ref nan = s.contains_nan ? bool_object(*s.contains_nan) : Ref::none();
  KS_PY_ASSIGN(Ref lower, optional_bytes(s.lower_bound));
  KS_PY_ASSIGN(Ref upper, optional_bytes(s.upper_bound));
  // The "O" codes add references, which is why the shared True and False objects can be passed
  // directly and the locals may release theirs.
  return checked(Py_BuildValue("(OOOO)", s.contains_null ? Py_True : Py_False, nan.get(), lower.get(), upper.get()));
}

// Keeps the stored order, because a summary carries no field name and is matched to its partition
// field by position alone.
PyResult<Ref> manifest_partitions(const ice::ManifestFile& m) {
  KS_PY_ASSIGN(Ref tuple, checked(PyTuple_New(static_cast<Py_ssize_t>(m.partitions.size()))));
  for (std::size_t i = 0; i < m.partitions.size(); ++i) {
    KS_PY_ASSIGN(Ref item, summary_tuple(m.partitions[i]));
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return tuple;
}

// The full state for repr and pickling. Its keys must match those manifest_from_state reads, and
// some differ from the getters: the state says "manifest_path" and "manifest_length" where the
// class says `path` and `length`.
PyResult<Ref> manifest_state(const ice::ManifestFile& m) {
  KS_PY_ASSIGN(Ref dict, checked(PyDict_New()));
  // Accepts a result that may already have failed, so each line below can pass a conversion
  // straight in and both kinds of failure leave by one route. The dict adds its own reference, and
  // the local one ends with the call.
  const auto put = [&](const char* key, PyResult<Ref> value) -> PyStatus {
    if (!value) return std::unexpected(value.error());
    if (PyDict_SetItemString(dict.get(), key, value->get()) < 0) return error_set();
    return {};
  };
  KS_PY_TRY(put("manifest_path", py_text(m.path.view())));
  KS_PY_TRY(put("manifest_length", int_object(m.length)));
  KS_PY_TRY(put("partition_spec_id", int_object(m.partition_spec_id)));
  // Stored as the number, not as the "data" or "deletes" text of the getter, because the reader
  // validates a numeric code.
  KS_PY_TRY(put("content", int_object(m.content)));
  KS_PY_TRY(put("sequence_number", int_object(m.sequence_number)));
  KS_PY_TRY(put("min_sequence_number", int_object(m.min_sequence_number)));
  KS_PY_TRY(put("added_snapshot_id", int_object(m.added_snapshot_id)));
  KS_PY_TRY(put("added_files_count", optional_int(m.added_files_count)));
  KS_PY_TRY(put("existing_files_count", optional_int(m.existing_files_count)));
  KS_PY_TRY(put("deleted_files_count", optional_int(m.deleted_files_count)));
  KS_PY_TRY(put("added_rows_count", optional_int(m.added_rows_count)));
  KS_PY_TRY(put("existing_rows_count", optional_int(m.existing_rows_count)));
  KS_PY_TRY(put("deleted_rows_count", optional_int(m.deleted_rows_count)));
  KS_PY_TRY(put("partitions", manifest_partitions(m)));
  KS_PY_TRY(put("key_metadata", optional_bytes(m.key_metadata)));
  KS_PY_TRY(put("first_row_id", optional_int(m.first_row_id)));
  return dict;
}

// A byte sequence: bytes, bytearray or any sequence of integers 0 to 255,
// never a str.
PyResult<std::string> byte_sequence(Borrowed value) {
  // Copies by size rather than up to a terminator, so zero bytes inside the value survive.
  if (PyBytes_Check(value.get())) {
    return std::string(PyBytes_AS_STRING(value.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(value.get())));
  }
  if (PyByteArray_Check(value.get())) {
    return std::string(PyByteArray_AS_STRING(value.get()), static_cast<std::size_t>(PyByteArray_GET_SIZE(value.get())));
  }
  // Has to come before the generic path, which would split a str into characters and then fail on
  // the first one with a less helpful message.
  if (PyUnicode_Check(value.get())) return raise_message(PyExc_TypeError, "Can't extract `str` to `Vec`");
  Ref sequence = Ref::steal(PySequence_Fast(value.get(), "expected a sequence of byte values"));
  if (!sequence) return error_set();
  std::string out;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(sequence.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Each item must fit one unsigned byte: [1, 255] gives two bytes, while 256 is refused by the
    // conversion.
    KS_PY_ASSIGN(uint8_t byte, FromPython<uint8_t>::convert(Borrowed(PySequence_Fast_GET_ITEM(sequence.get(), i))));
    // The cast keeps the eight bits as they are, so 255 is still read back as 255 by bytes_object.
    out.push_back(static_cast<char>(byte));
  }
  return out;
}

PyResult<std::optional<std::string>> optional_byte_sequence(Borrowed value) {
  // Only None means absent. An empty sequence gives a value that is present and has length zero.
  if (value.get() == Py_None) return std::optional<std::string>();
  KS_PY_ASSIGN(std::string bytes, byte_sequence(value));
  return std::optional<std::string>(std::move(bytes));
}

template <class T>
PyResult<std::optional<T>> optional_integer(Borrowed value) {
  // Built in place so that the result is a success holding an empty optional; None is a legitimate
  // value here, not an error.
  if (value.get() == Py_None) return PyResult<std::optional<T>>(std::in_place);
  KS_PY_ASSIGN(T v, FromPython<T>::convert(value));
  return std::optional<T>(v);
}

// Accepts only real bool objects. The integers 0 and 1 are refused, although Python treats them as
// equal to False and True.
PyResult<bool> strict_bool(Borrowed value) {
  if (!PyBool_Check(value.get())) {
    return raise_message(PyExc_TypeError,
                         fmt::format("'{}' object cannot be converted to 'PyBool'", Py_TYPE(value.get())->tp_name));
  }
  // Python has exactly one True object, so comparing pointers is enough once the type is known.
  return value.get() == Py_True;
}

// The inverse of summary_tuple. It insists on a real tuple of four items, so a list with the same
// content is refused.
PyResult<ice::PartitionFieldSummary> summary_from_python(Borrowed item) {
  if (!PyTuple_Check(item.get())) {
    return raise_message(PyExc_TypeError,
                         fmt::format("'{}' object cannot be converted to 'PyTuple'", Py_TYPE(item.get())->tp_name));
  }
  if (PyTuple_GET_SIZE(item.get()) != 4) {
    return raise_message(PyExc_ValueError,
                         fmt::format("expected tuple of length 4, but got tuple of length {}", PyTuple_GET_SIZE(item.get())));
  }
  ice::PartitionFieldSummary s;
  KS_PY_ASSIGN(s.contains_null, strict_bool(Borrowed(PyTuple_GET_ITEM(item.get(), 0))));
  Borrowed nan(PyTuple_GET_ITEM(item.get(), 1));
  // None leaves contains_nan unset, which writes back as None and so survives a round trip.
  if (nan.get() != Py_None) {
    KS_PY_ASSIGN(bool v, strict_bool(nan));
    s.contains_nan = v;
  }
  KS_PY_ASSIGN(s.lower_bound, optional_byte_sequence(Borrowed(PyTuple_GET_ITEM(item.get(), 2))));
  KS_PY_ASSIGN(s.upper_bound, optional_byte_sequence(Borrowed(PyTuple_GET_ITEM(item.get(), 3))));
  return s;
}

// Reads the dict that manifest_state writes, key by key, into a fresh value. An error returns at
// once and the partly filled manifest is discarded. The small scopes release each Python item as
// soon as it has been converted.
PyResult<ice::ManifestFile> manifest_from_state(Borrowed state) {
  if (!PyDict_Check(state.get())) return raise_downcast_error(state, &PyDict_Type);
  ice::ManifestFile m;
  {
    // Read first, so a state with several bad entries reports its partitions before the others.
    KS_PY_ASSIGN(Ref partitions, pickle_state_item(state, "partitions"));
    // A str is iterable and would otherwise reach summary_from_python one character at a time.
    if (PyUnicode_Check(partitions.get())) return raise_message(PyExc_TypeError, "Can't extract `str` to `Vec`");
    Ref sequence = Ref::steal(PySequence_Fast(partitions.get(), "partitions cannot be converted to a sequence"));
    if (!sequence) return error_set();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(sequence.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
      KS_PY_ASSIGN(ice::PartitionFieldSummary s, summary_from_python(Borrowed(PySequence_Fast_GET_ITEM(sequence.get(), i))));
      m.partitions.push_back(std::move(s));
    }
  }
  {
    KS_PY_ASSIGN(Ref path, pickle_state_item(state, "manifest_path"));
    // The view borrows the text of `path`, so the copy on the next line must happen inside this
    // scope, while that object is alive.
    KS_PY_ASSIGN(std::string_view text, FromPython<std::string_view>::convert(path.borrow()));
    m.path = Text::copy_unchecked(text);
  }
  // Binds the state so that the lookups below need only a key.
  const auto item = [&](const char* key) { return pickle_state_item(state, key); };
  {
    KS_PY_ASSIGN(Ref v, item("manifest_length"));
    KS_PY_ASSIGN(m.length, FromPython<int64_t>::convert(v.borrow()));
  }
  {
    KS_PY_ASSIGN(Ref v, item("partition_spec_id"));
    KS_PY_ASSIGN(m.partition_spec_id, FromPython<int32_t>::convert(v.borrow()));
  }
  {
    KS_PY_ASSIGN(Ref v, item("content"));
    // Read at full width and checked before it is narrowed. A direct cast to eight bits would turn
    // 256 into 0, the code for data files.
    KS_PY_ASSIGN(int64_t content, FromPython<int64_t>::convert(v.borrow()));
    Result<uint8_t> code = ice::manifest_content_from_code(content);
    if (!code) return render_error(std::move(code.error()));
    m.content = *code;
  }
  // Pairs each key with a pointer to the member it fills, and the loop writes through the pointer.
  // An initializer list needs one element type, so the fields are grouped by type into three
  // loops: required 64-bit numbers, optional 32-bit counts and optional 64-bit counts.
  for (auto [key, field] : {std::pair{"sequence_number", &m.sequence_number},
                            std::pair{"min_sequence_number", &m.min_sequence_number},
                            std::pair{"added_snapshot_id", &m.added_snapshot_id}}) {
    KS_PY_ASSIGN(Ref v, item(key));
    KS_PY_ASSIGN(*field, FromPython<int64_t>::convert(v.borrow()));
  }
  // File counts are 32 bits wide, unlike the row counts below. None leaves a count absent, which
  // is different from a count of 0.
  for (auto [key, field] : {std::pair{"added_files_count", &m.added_files_count},
                            std::pair{"existing_files_count", &m.existing_files_count},
                            std::pair{"deleted_files_count", &m.deleted_files_count}}) {
    KS_PY_ASSIGN(Ref v, item(key));
    KS_PY_ASSIGN(*field, optional_integer<int32_t>(v.borrow()));
  }
  for (auto [key, field] : {std::pair{"added_rows_count", &m.added_rows_count},
                            std::pair{"existing_rows_count", &m.existing_rows_count},
                            std::pair{"deleted_rows_count", &m.deleted_rows_count}}) {
    KS_PY_ASSIGN(Ref v, item(key));
    KS_PY_ASSIGN(*field, optional_integer<int64_t>(v.borrow()));
  }
  {
    KS_PY_ASSIGN(Ref v, item("key_metadata"));
    KS_PY_ASSIGN(m.key_metadata, optional_byte_sequence(v.borrow()));
  }
  {
    KS_PY_ASSIGN(Ref v, item("first_row_id"));
    KS_PY_ASSIGN(m.first_row_id, optional_integer<int64_t>(v.borrow()));
  }
  return m;
}

// The entry point that pickle and evaluated repr texts call. The member's signature has neither
// self nor class, so it takes the state alone.
PyResult<Ref> manifest_from_pickle(Call& c) {
  // Repeats the test in manifest_from_state so that the argument's name can be noted on this
  // error. The exception has to be raised first, since the note is made while it is pending.
  if (!PyDict_Check(c.arg(0).get())) {
    PyResult<Ref> failed = raise_downcast_error(c.arg(0), &PyDict_Type);
    note_processing(c.name(0));
    return failed;
  }
  KS_PY_ASSIGN(ice::ManifestFile m, manifest_from_state(c.arg(0)));
  return new_view(manifest_cell_local, std::move(m));
}

PyResult<Ref> mf_path(Borrowed self) { return py_text(manifest_of(self).path.view()); }
PyResult<Ref> mf_length(Borrowed self) { return int_object(manifest_of(self).length); }
PyResult<Ref> mf_spec_id(Borrowed self) { return int_object(manifest_of(self).partition_spec_id); }
// Code 0 is data and every other code reads as deletes. mf_is_data applies the same test, so the
// two getters always agree.
PyResult<Ref> mf_content(Borrowed self) { return py_text(manifest_of(self).content == 0 ? "data" : "deletes"); }
PyResult<Ref> mf_sequence(Borrowed self) { return int_object(manifest_of(self).sequence_number); }
PyResult<Ref> mf_min_sequence(Borrowed self) { return int_object(manifest_of(self).min_sequence_number); }
PyResult<Ref> mf_added_snapshot(Borrowed self) { return int_object(manifest_of(self).added_snapshot_id); }
PyResult<Ref> mf_added_files(Borrowed self) { return optional_int(manifest_of(self).added_files_count); }
PyResult<Ref> mf_existing_files(Borrowed self) { return optional_int(manifest_of(self).existing_files_count); }
PyResult<Ref> mf_deleted_files(Borrowed self) { return optional_int(manifest_of(self).deleted_files_count); }
PyResult<Ref> mf_added_rows(Borrowed self) { return optional_int(manifest_of(self).added_rows_count); }
PyResult<Ref> mf_existing_rows(Borrowed self) { return optional_int(manifest_of(self).existing_rows_count); }
PyResult<Ref> mf_deleted_rows(Borrowed self) { return optional_int(manifest_of(self).deleted_rows_count); }
// Builds new tuples on each access from the same helper that fills the pickled state, so the
// getter and the state show summaries in one format.
PyResult<Ref> mf_partitions(Borrowed self) { return manifest_partitions(manifest_of(self)); }
PyResult<Ref> mf_key_metadata(Borrowed self) { return optional_bytes(manifest_of(self).key_metadata); }
PyResult<Ref> mf_first_row_id(Borrowed self) { return optional_int(manifest_of(self).first_row_id); }
PyResult<Ref> mf_is_data(Borrowed self) { return bool_object(manifest_of(self).content == 0); }
PyResult<Ref> mf_stable_hash(Borrowed self) {
  return checked(PyLong_FromUnsignedLongLong(ice::manifest_file_stable_hash(manifest_of(self))));
}
PyResult<uint64_t> mf_hash(Borrowed self) { return ice::manifest_file_stable_hash(manifest_of(self)); }
PyResult<Ref> mf_compare(Borrowed self, Borrowed other, int op) {
  return compare_views<ice::ManifestFile, &ice::compare_manifest_files>(self, other, op, manifest_cell_local);
}
// Built on the state dict rather than a JSON document, so the text names _from_pickle and lists
// every stored field, absent ones as None.
PyResult<Ref> mf_repr(Borrowed self) {
  KS_PY_ASSIGN(Ref state, manifest_state(manifest_of(self)));
  return rebuild_repr("ManifestFile._from_pickle(", state.borrow());
}
// Uses the same state as the repr, so unpickling runs the type checks of manifest_from_state
// again.
PyResult<Ref> mf_reduce(Borrowed self) {
  KS_PY_ASSIGN(Ref state, manifest_state(manifest_of(self)));
  return rebuild_reduce(manifest_cell_local, "_from_pickle", state.borrow());
}
PyResult<Ref> mf_copy(Borrowed self) { return new_view(manifest_cell_local, manifest_of(self)); }
PyResult<Ref> mf_deepcopy(Call& c) { return new_view(manifest_cell_local, manifest_of(c.self())); }

using MM = Members<"ManifestFile">;

// The names `_from_pickle` and `ManifestFile` also appear as literals in mf_repr and mf_reduce; a
// rename here has to be repeated there.
const MemberRow kManifestMembers[] = {
    getter("path", &mf_path, "The manifest's location, as a URI."),
    getter("length", &mf_length, "The size of the manifest in bytes."),
    getter("partition_spec_id", &mf_spec_id, "The identifier of the spec the manifest's entries were written under."),
    getter("content", &mf_content, "Whether the manifest lists `data` files or `deletes`."),
    getter("sequence_number", &mf_sequence, "The commit order assigned when the manifest was added."),
    getter("min_sequence_number", &mf_min_sequence, "The lowest commit order of any entry in the manifest."),
    getter("added_snapshot_id", &mf_added_snapshot, "The snapshot that added the manifest."),
    getter("added_files_count", &mf_added_files, "The files the manifest marks added."),
    getter("existing_files_count", &mf_existing_files, "The files the manifest marks existing."),
    getter("deleted_files_count", &mf_deleted_files, "The files the manifest marks deleted."),
    getter("added_rows_count", &mf_added_rows, "The rows in the added files."),
    getter("existing_rows_count", &mf_existing_rows, "The rows in the existing files."),
    getter("deleted_rows_count", &mf_deleted_rows, "The rows in the deleted files, when reported."),
    getter("partitions", &mf_partitions, "Partition summaries in the partition spec's field order."),
    getter("key_metadata", &mf_key_metadata, "Implementation-specific encryption metadata for the manifest file."),
    getter("first_row_id", &mf_first_row_id, "First row identifier assigned by a v3 manifest."),
    MM::method<"is_data($self)", &mf_is_data>("Whether the manifest lists data files rather than delete files."),
    MM::method<"_from_pickle(state)", &manifest_from_pickle>(
        "Rebuild the complete immutable manifest-list row for pickle."),
    MM::method<"stable_hash($self)", &mf_stable_hash>(),
    MM::method<"__reduce__($self)", &mf_reduce>(),
    MM::method<"__copy__($self)", &mf_copy>(),
    MM::method<"__deepcopy__($self, _memo)", &mf_deepcopy>(),
    slot(Py_tp_repr, &unary_shim<&mf_repr>),
    slot(Py_tp_hash, &hash_shim<&mf_hash>),
    slot(Py_tp_richcompare, &richcompare_shim<&mf_compare>),
};

const ClassSpec kManifestSpec{"ManifestFile",
                              "One manifest of a snapshot: which files it covers and what they hold.",
                              nullptr,
                              false,
                              sizeof(ManifestObject),
                              &dealloc_shim<ManifestObject>,
                              kManifestMembers};
TypeCell manifest_cell_local{kManifestSpec};

}  // namespace

TypeCell& manifest_file_view_cell() { return manifest_cell_local; }
// Takes the manifest by value, so the view owns its data and does not depend on the table or list
// it came from. The snapshot and spec factories below do the same.
PyResult<Ref> new_manifest_file_view(::kestrum::iceberg::ManifestFile manifest) {
  return new_view(manifest_cell_local, std::move(manifest));
}
TypeCell& snapshot_view_cell() { return snapshot_cell_local; }
TypeCell& partition_spec_view_cell() { return spec_cell_local; }
TypeCell& partition_field_view_cell() { return partition_field_cell_local; }

PyResult<Ref> new_snapshot_view(::kestrum::iceberg::Snapshot snapshot) {
  return new_view(snapshot_cell_local, std::move(snapshot));
}
// Stores the spec without checking its layout; spec_document does that when the view is written
// out.
PyResult<Ref> new_partition_spec_view(::kestrum::iceberg::PartitionSpec spec) {
  return new_view(spec_cell_local, std::move(spec));
}

// Null means the object is of another type, so a caller can try other forms of argument. Otherwise
// the pointer leads into the Python object and is valid only while the caller keeps that object
// alive.
const ::kestrum::iceberg::PartitionSpec* held_partition_spec(Borrowed o) {
  if (!is_instance_of(o, spec_cell_local.get_or_panic())) return nullptr;
  return &spec_of(o);
}

}  // namespace kestrum::py
