// The Python class AvroContainer (one decoded object container: writer
// schema, user metadata and rows) and the Avro module functions over whole
// containers and single-object frames held in memory.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "kestrum/avro/container_hash.h"
#include "kestrum/avro/single.h"
#include "kestrum/avro/values.h"
#include "kspy/avro/avro_objects.h"
#include "kspy/glue/collect.h"
#include "kspy/glue/coercions.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/slots.h"
#include "kspy/glue/text.h"
#include "kspy/module.h"
#include "kspy/scalar/from_python.h"
#include "kspy/scalar/into_python.h"
#include "kspy/scalar/pickle_state.h"

namespace kestrum::py {
namespace {

using avro::AvroContainerValue;
using avro::AvroSchema;
using ContainerObject = FrozenObject<AvroContainerValue>;

// The reference points into the Python object and is valid only while that object is alive. The
// value is frozen after construction, so the members here read it without taking a borrow.
const AvroContainerValue& value_of(Borrowed self) { return as_object<ContainerObject>(self)->value; }

PyResult<Ref> new_container_object(AvroContainerValue value) {
  return new_object<ContainerObject>(avro_container_cell.get_or_panic(), std::move(value));
}

// ---- Members ------------------------------------------------------------------------------

PyResult<Ref> container_schema(Borrowed self) { return new_avro_schema_object(value_of(self).schema); }

// Builds a new dict from the stored pairs on each call; editing it does not change the container.
PyResult<Ref> container_metadata(Borrowed self) {
  KS_PY_ASSIGN(Ref out, checked(PyDict_New()));
  for (const auto& [key, value] : value_of(self).metadata) {
    KS_PY_ASSIGN(Ref k, py_text(key.view()));
    KS_PY_ASSIGN(Ref v, py_text(value.view()));
    if (PyDict_SetItem(out.get(), k.get(), v.get()) != 0) return error_set();
  }
  return out;
}

// Walks the pairs in stored order and returns the first match, or None when the key is missing, so
// no dict is built for a single lookup.
PyResult<Ref> container_get(Call& c) {
  KS_PY_ASSIGN(std::string_view key, c.get<std::string_view>(0));
  for (const auto& [k, v] : value_of(c.self()).metadata) {
    if (k.view() == key) return py_text(v.view());
  }
  return Ref::none();
}

// Converts all rows again on each call, so the list belongs to the caller and changing it leaves
// the container as it was. In a loop, fetch it once; len() on the container gives the row count
// without converting anything.
PyResult<Ref> container_rows(Borrowed self) {
  const std::vector<Scalar>& rows = value_of(self).rows;
  KS_PY_ASSIGN(Ref out, checked(PyList_New(static_cast<Py_ssize_t>(rows.size()))));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    KS_PY_ASSIGN(Ref row, scalar_into_python(rows[i]));
    // The slot takes over the reference that release() gives up. A failed conversion returns
    // early, and the partly filled list is freed with its null slots.
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), row.release());
  }
  return out;
}

PyResult<uint64_t> container_len(Borrowed self) { return value_of(self).rows.size(); }

// Hashes the normalised schema, the same form that compare_containers uses, and not the document
// text. Both must keep to that form, or containers that compare equal could hash differently.
uint64_t content_hash(const AvroContainerValue& value) {
  return avro::avro_container_stable_hash(value.schema.normalised, value.metadata, value.rows);
}
PyResult<Ref> container_stable_hash(Borrowed self) {
  return checked(PyLong_FromUnsignedLongLong(content_hash(value_of(self))));
}
PyResult<uint64_t> container_hash(Borrowed self) { return content_hash(value_of(self)); }

using Pairs = std::vector<std::pair<Text, Text>>;

// The metadata pairs ordered by key (stable, so equal keys keep their order).
std::vector<const std::pair<Text, Text>*> sorted_by_key(const Pairs& pairs) {
  // Holds pointers into `pairs` and copies no text, so `pairs` must outlive the result and must
  // not be resized meanwhile.
  std::vector<const std::pair<Text, Text>*> out;
  out.reserve(pairs.size());
  for (const auto& pair : pairs) out.push_back(&pair);
  // Pairs b=1, a=2, b=0 come out as a=2, b=1, b=0: the two b entries are not reordered by value.
  std::stable_sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return a->first.view() < b->first.view(); });
  return out;
}

// Needs only operator< from the type, so it serves both string views and sizes. The answer is -1,
// 0 or 1.
template <class T>
int three_way(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Schemas, then the metadata in key order, then the rows: the first
// difference decides and a shorter prefix is less.
int compare_containers(const AvroContainerValue& a, const AvroContainerValue& b) {
  // Only the normalised schemas count here, so two containers whose schema documents differ but
  // normalise alike can still be equal.
  if (int c = scalar::compare_scalars(a.schema.normalised, b.schema.normalised); c != 0) return c;
  const auto left = sorted_by_key(a.metadata);
  const auto right = sorted_by_key(b.metadata);
  // Compares pair by pair up to the shorter length, key before value. With a=1 against a=1, b=0,
  // the first pair ties and the loop ends; the sizes 1 and 2 then give -1.
  for (std::size_t i = 0; i < std::min(left.size(), right.size()); ++i) {
    if (int c = three_way(left[i]->first.view(), right[i]->first.view()); c != 0) return c;
    if (int c = three_way(left[i]->second.view(), right[i]->second.view()); c != 0) return c;
  }
  if (int c = three_way(left.size(), right.size()); c != 0) return c;
  // An early row outweighs the length: rows [2] against [1, 5] differ at the first row and give 1,
  // although the left side is shorter.
  for (std::size_t i = 0; i < std::min(a.rows.size(), b.rows.size()); ++i) {
    if (int c = scalar::compare_scalars(a.rows[i], b.rows[i]); c != 0) return c;
  }
  return three_way(a.rows.size(), b.rows.size());
}

// For another type, NotImplemented lets Python try the other operand. If that declines as well, ==
// falls back to identity and ordering raises TypeError.
PyResult<Ref> container_compare(Borrowed self, Borrowed other, int op) {
  if (!is_instance_of(other, avro_container_cell.get_or_panic())) return not_implemented();
  return compare_answer(compare_containers(value_of(self), value_of(other)), op);
}

// Copy and deepcopy do the same thing: both copy-construct the value into a new object, and the
// memo argument is not consulted.
PyResult<Ref> container_copy(Borrowed self) { return new_container_object(value_of(self)); }
PyResult<Ref> container_deepcopy(Call& c) { return new_container_object(value_of(c.self())); }

// {"schema": document, "metadata": [(key, value)], "rows": [tagged state]}.
PyResult<Ref> pickle_state(const AvroContainerValue& value) {
  KS_PY_ASSIGN(Ref state, checked(PyDict_New()));
  // The document is stored, not the normalised form, so container_from_pickle can parse it again
  // and rebuild both.
  KS_PY_ASSIGN(Ref schema, scalar_into_python(value.schema.document));
  if (PyDict_SetItemString(state.get(), "schema", schema.get()) != 0) return error_set();
  // A list of pairs keeps the stored order, and would keep repeated keys, where a dict would fold
  // them together.
  KS_PY_ASSIGN(Ref metadata, checked(PyList_New(0)));
  for (const auto& [k, v] : value.metadata) {
    KS_PY_ASSIGN(Ref key, py_text(k.view()));
    KS_PY_ASSIGN(Ref text, py_text(v.view()));
    // PyTuple_Pack and PyList_Append each take references of their own, so the Refs here release
    // theirs as usual at the end of each pass.
    KS_PY_ASSIGN(Ref pair, checked(PyTuple_Pack(2, key.get(), text.get())));
    if (PyList_Append(metadata.get(), pair.get()) != 0) return error_set();
  }
  if (PyDict_SetItemString(state.get(), "metadata", metadata.get()) != 0) return error_set();
  KS_PY_ASSIGN(Ref rows, checked(PyList_New(0)));
  for (const Scalar& row : value.rows) {
    KS_PY_ASSIGN(Ref item, scalar_into_pickle_state(row));
    if (PyList_Append(rows.get(), item.get()) != 0) return error_set();
  }
  if (PyDict_SetItemString(state.get(), "rows", rows.get()) != 0) return error_set();
  return state;
}

PyResult<Ref> container_reduce(Borrowed self) {
  KS_PY_ASSIGN(Ref state, pickle_state(value_of(self)));
  PyObject* type = reinterpret_cast<PyObject*>(avro_container_cell.get_or_panic());
  // The rebuild function is looked up on the registered class and not on the instance's own type.
  // The name must match the `_from_pickle` row in the member table, or pickling fails with
  // AttributeError.
  KS_PY_ASSIGN(Ref rebuild, checked(PyObject_GetAttrString(type, "_from_pickle")));
  // The format gives the pair (rebuild, (state,)): a callable and its one-element argument tuple,
  // as the pickle protocol expects. "O" adds references, so the local Refs still release their
  // own.
  return checked(Py_BuildValue("(O(O))", rebuild.get(), state.get()));
}

// Prints the whole pickle state, rows included, so the text grows with the container. `inner` is a
// view into `text`, which has to stay alive until the append is done.
PyResult<Ref> container_repr(Borrowed self) {
  KS_PY_ASSIGN(Ref state, pickle_state(value_of(self)));
  KS_PY_ASSIGN(Ref text, checked(PyObject_Repr(state.get())));
  KS_PY_ASSIGN(std::string_view inner, str_utf8(text.borrow()));
  std::string out = "AvroContainer._from_pickle(";
  out.append(inner);
  out.push_back(')');
  return py_text(out);
}

// The state's entry `key`, or TypeError "AvroContainer pickle state needs
// <key>" when it has none.
PyResult<Ref> state_entry(Borrowed state, const char* key) {
  PyObject* found = PyDict_GetItemString(state.get(), key);
  if (found == nullptr) {
    if (PyErr_Occurred()) return error_set();
    std::string message = "AvroContainer pickle state needs ";
    message.append(key);
    return raise_message(PyExc_TypeError, message);
  }
  // The dict lends its entry only. The extra reference keeps the entry alive while the caller runs
  // Python code, such as the rows' iterator, that might change the dict.
  return Ref::incref(found);
}

PyResult<Pairs> state_metadata(Borrowed metadata) {
  // A str is itself a sequence and would be walked character by character, so it is turned away by
  // name before the general test.
  if (PyUnicode_Check(metadata.get()) || !PySequence_Check(metadata.get())) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'Sequence'", Py_TYPE(metadata.get())->tp_name);
    return error_set();
  }
  Pairs pairs;
  KS_PY_ASSIGN(Ref items, checked(PySequence_Fast(metadata.get(), "metadata must be a sequence")));
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
    PyObject* pair = PySequence_Fast_GET_ITEM(items.get(), i);
    // Only two-element tuples of str pass; a list such as ["k", "v"] is refused. The type and size
    // tests come first because the GET_ITEM macros check neither.
    if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2 || !PyUnicode_Check(PyTuple_GET_ITEM(pair, 0)) ||
        !PyUnicode_Check(PyTuple_GET_ITEM(pair, 1))) {
      return raise_message(PyExc_TypeError, "AvroContainer pickle metadata must hold (str, str) pairs");
    }
    KS_PY_ASSIGN(std::string_view key, str_utf8(Borrowed(PyTuple_GET_ITEM(pair, 0))));
    KS_PY_ASSIGN(std::string_view value, str_utf8(Borrowed(PyTuple_GET_ITEM(pair, 1))));
    // The views borrow from the str objects, so each pair takes its own copy of the text.
    pairs.emplace_back(Text::copy_unchecked(key), Text::copy_unchecked(value));
  }
  return pairs;
}

PyResult<Ref> container_from_pickle(Call& c) {
  Borrowed state = c.arg(0);
  if (!PyDict_Check(state.get())) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyDict'", Py_TYPE(state.get())->tp_name);
    note_processing(c.name(0));
    return error_set();
  }
  // Entries are fetched and converted one after another, which settles the error a caller sees:
  // bad metadata is reported before a missing "rows" entry, and a bad schema comes last.
  KS_PY_ASSIGN(Ref schema_state, state_entry(state, "schema"));
  KS_PY_ASSIGN(Ref metadata_state, state_entry(state, "metadata"));
  KS_PY_ASSIGN(Pairs metadata, state_metadata(metadata_state.borrow()));
  KS_PY_ASSIGN(Ref rows_state, state_entry(state, "rows"));
  // Rows may come from any iterable, while metadata must be a sequence.
  KS_PY_ASSIGN(Ref iterator, checked(PyObject_GetIter(rows_state.get())));
  KS_PY_ASSIGN(std::vector<Scalar> rows, collect_python_items(iterator.borrow(), [](Borrowed item) {
                 return scalar_from_pickle_state(item, 0);
               }));
  // The state holds the schema document as plain data: for a primitive
  // schema that is its bare name, which is no JSON text.
  PyResult<AvroSchema> parsed = extract_avro_schema(schema_state.borrow(), json::DocumentLimits{});
  // For the primitive schema "string" the state holds the bare word, and parsing that as JSON text
  // fails with ValueError. Only a str state with that error gets the second attempt; other
  // failures keep their first exception.
  if (!parsed && PyUnicode_Check(schema_state.get()) && PyErr_ExceptionMatches(PyExc_ValueError)) {
    // The failed parse left its exception set. It has to be cleared before more Python calls are
    // made, or a success would return with an error still pending.
    PyErr_Clear();
    KS_PY_ASSIGN(Scalar name, scalar_from_python(schema_state.borrow()));
    parsed = from_core(avro::parse_avro_schema(name, json::DocumentLimits{}));
  }
  // Takes the result of whichever attempt ran last, so a name that fails the second time raises
  // that attempt's error.
  KS_PY_ASSIGN(AvroSchema schema, std::move(parsed));
  return new_container_object(AvroContainerValue{std::move(schema), std::move(metadata), std::move(rows)});
}

using M = Members<"AvroContainer">;

const MemberRow kContainerMembers[] = {
    M::method<"get($self, key)", &container_get>("Return one header metadata value without copying the whole mapping."),
    M::method<"stable_hash($self)", &container_stable_hash>(
        "A deterministic hash of the schema, the metadata (in any order) and the rows."),
    M::method<"__copy__($self)", &container_copy>(),
    M::method<"__deepcopy__($self, _memo)", &container_deepcopy>(),
    M::method<"__reduce__($self)", &container_reduce>(),
    M::method<"_from_pickle(state)", &container_from_pickle>("Rebuild the complete decoded container value for pickle."),
    getter("schema", &container_schema, "The writer schema recorded in the object-container header."),
    getter("metadata", &container_metadata, "User metadata from the header, excluding Avro's reserved entries."),
    getter("rows", &container_rows, "Every row decoded through the shared native Scalar conversion."),
    slot(Py_tp_repr, &unary_shim<&container_repr>),
    slot(Py_tp_hash, &hash_shim<&container_hash>),
    slot(Py_tp_richcompare, &richcompare_shim<&container_compare>),
    slot(Py_mp_length, &length_shim<&container_len>),
};

const ClassSpec kContainerSpec{"AvroContainer",
                               "One decoded native Avro object container.",
                               nullptr,
                               false,
                               sizeof(ContainerObject),
                               &dealloc_shim<ContainerObject>,
                               kContainerMembers};

// ---- Functions ----------------------------------------------------------------------------

Ref bytes_object(std::string_view bytes) {
  // Copies the bytes into a Python object, so the caller's string may go afterwards. The explicit
  // length lets zero bytes in the encoded data pass through.
  return Ref::steal(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

PyResult<Ref> avro_dumps(Call& c) {
  // The schema is read before the rows, so a bad one fails before a one-shot generator has been
  // consumed.
  KS_PY_ASSIGN(AvroSchema schema, extract_avro_schema(c.arg(1), json::DocumentLimits{}));
  Ref iterator = Ref::steal(PyObject_GetIter(c.arg(0).get()));
  if (!iterator) {
    // Whatever error asking for the iterator raised is replaced by one fixed TypeError. Errors
    // raised later, while the iteration runs, are not replaced here.
    PyErr_Clear();
    return raise_message(PyExc_TypeError, "Avro rows must be an iterable of values");
  }
  // All rows are converted and held in memory before encoding begins, so an endless iterable never
  // reaches the encoder.
  KS_PY_ASSIGN(std::vector<Scalar> rows,
               collect_python_items(iterator.borrow(), [](Borrowed item) { return scalar_from_python(item); }));
  Pairs metadata;
  if (c.given(2) && c.arg(2).get() != Py_None) {
    KS_PY_ASSIGN(metadata, mapping_items(c.arg(2)));
  }
  // The entries are views into `metadata`, which must stay unchanged and alive until the encoder
  // returns.
  std::vector<avro::MetadataPair> entries;
  entries.reserve(metadata.size());
  for (const auto& [k, v] : metadata) entries.emplace_back(k.view(), v.view());
  KS_PY_ASSIGN(std::string out, from_core(avro::encode_avro_rows(schema, rows, entries)));
  return bytes_object(out);
}

// A null pointer is a success here and means that no reader schema was given; failure travels only
// through error_set(). A non-null result borrows from the argument object and holds for the call.
// JSON text is refused, although avro_dumps takes it for its schema.
PyResult<const AvroSchema*> reader_schema_argument(const Call& c, std::size_t i) {
  if (!c.given(i) || c.arg(i).get() == Py_None) return static_cast<const AvroSchema*>(nullptr);
  if (const AvroSchema* held = held_avro_schema(c.arg(i))) return held;
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'AvroSchema'", Py_TYPE(c.arg(i).get())->tp_name);
  note_processing(c.name(i));
  return error_set();
}

PyResult<Ref> avro_loads(Call& c) {
  // The options are checked before the data is copied, so a wrong reader schema or limit fails
  // without the cost of that copy.
  KS_PY_ASSIGN(const AvroSchema* reader, reader_schema_argument(c, 1));
  KS_PY_ASSIGN(json::DocumentLimits limits, avro_limits_argument(c, 2));
  KS_PY_ASSIGN(std::string data, extract_avro_bytes(c.arg(0)));
  KS_PY_ASSIGN(AvroContainerValue value, from_core(avro::decode_avro_container(data, limits, reader)));
  return new_container_object(std::move(value));
}

PyResult<Ref> avro_dumps_single(Call& c) {
  KS_PY_ASSIGN(Scalar value, scalar_from_python(c.arg(0)));
  KS_PY_ASSIGN(AvroSchema schema, extract_avro_schema(c.arg(1), json::DocumentLimits{}));
  KS_PY_ASSIGN(std::string out, from_core(avro::encode_avro_single_object(schema, value)));
  return bytes_object(out);
}

PyResult<Ref> avro_loads_single(Call& c) {
  // The caller's limits govern both the parse of the schema argument and the decoding of the
  // datum, whereas avro_dumps_single parses its schema under the default limits.
  KS_PY_ASSIGN(json::DocumentLimits limits, avro_limits_argument(c, 2));
  KS_PY_ASSIGN(std::string data, extract_avro_bytes(c.arg(0)));
  KS_PY_ASSIGN(AvroSchema schema, extract_avro_schema(c.arg(1), limits));
  KS_PY_ASSIGN(Scalar value, from_core(avro::decode_avro_single_object(data, schema, limits)));
  return scalar_into_python(value);
}

using F = Members<"">;
const MemberRow kDumps = F::method<"avro_dumps(rows, schema, *, metadata=None)", &avro_dumps>(
    "Encode rows as a self-describing Avro object container.");
// The functions read their arguments by position in this signature: data is 0, reader_schema 1,
// and the limits start at 2. Reordering the names means changing the indices in avro_loads too.
const MemberRow kLoads =
    F::method<"avro_loads(data, *, reader_schema=None, max_depth=None, max_input_bytes=None, max_nodes=None)",
              &avro_loads>("Decode a self-describing Avro object container from bytes.");
const MemberRow kDumpsSingle = F::method<"avro_dumps_single(value, schema)", &avro_dumps_single>(
    "Encode one value in Avro single-object framing.");
const MemberRow kLoadsSingle =
    F::method<"avro_loads_single(data, schema, *, max_depth=None, max_input_bytes=None, max_nodes=None)",
              &avro_loads_single>("Decode one datum in Avro single-object framing.");

}  // namespace

TypeCell avro_container_cell{kContainerSpec};

// avro_blocks lives with the block classes.
extern const MemberRow kAvroBlocksFunction;

PyStatus register_avro_classes(PyObject* module) {
  // Stops at the first class that cannot be added and passes the error on; classes already added
  // stay in the module.
  for (TypeCell* cell : {&avro_schema_cell, &avro_container_cell, &avro_block_cell, &avro_block_iterator_cell}) {
    KS_PY_TRY(add_class(module, *cell));
  }
  return {};
}

PyStatus register_avro_functions(PyObject* module) {
  // Takes the rows' addresses, so each must be an object with static storage. The avro_blocks row
  // comes from block_classes.cc through the extern declaration above.
  for (const MemberRow* row : {&kLoads, &kAvroBlocksFunction, &kDumps, &kLoadsSingle, &kDumpsSingle}) {
    KS_PY_TRY(add_function(module, *row));
  }
  return {};
}

}  // namespace kestrum::py
