// The Python views DataFile, ScanPlan and Compaction with their shared
// protocol: copies, pickling through `_from_pickle`, repr texts that
// rebuild, stable hashes and total orders.
#include "kspy/iceberg/file_views.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kspy/glue/args.h"
#include "kspy/glue/coercions.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/object.h"
#include "kspy/glue/slots.h"
#include "kspy/glue/text.h"
#include "kspy/mime/mime_type_object.h"
#include "kspy/scalar/into_python.h"
#include "kspy/scalar/pickle_state.h"

namespace kestrum::py {
namespace {

namespace ice = kestrum::iceberg;
using DataFileObject = FrozenObject<ice::DataFileRecord>;
using ScanPlanObject = FrozenObject<ice::ScanCounts>;
using CompactionObject = FrozenObject<ice::Compaction>;

// The cells are declared ahead because of a cycle: the functions below name a cell, each cell is
// built from its ClassSpec, and each spec points to a member table that holds those functions.
extern TypeCell data_file_cell_local;
extern TypeCell scan_plan_cell_local;
extern TypeCell compaction_cell_local;

// Returns a reference into the Python object itself, not a copy, so it is good only while the
// object behind `self` is alive. The caller must already know that the object is a
// FrozenObject<T>; the compare functions check `other` for that reason before they come here.
template <class T>
const T& held_record(Borrowed self) {
  return as_object<FrozenObject<T>>(self)->value;
}

// Every view in this file is built here, by factories, `_from_pickle` and the copy methods alike.
// T is taken by value: a caller that passes `std::move(f)` hands its record over, while one that
// passes a reference from held_record gets an independent copy in the new object.
template <class T>
PyResult<Ref> new_record_view(TypeCell& cell, T value) {
  return new_object<FrozenObject<T>>(cell.get_or_panic(), std::move(value));
}

// Narrower fields such as the int32_t ids and `content` widen to int64_t on the way in, so one
// helper serves all signed values.
PyResult<Ref> integer(int64_t value) { return checked(PyLong_FromLongLong(value)); }
// Kept apart from `integer` because counts and hashes use the full unsigned range:
// 18446744073709551615 stays that number here, but would come out as -1 through the signed helper.
PyResult<Ref> unsigned_integer(uint64_t value) { return checked(PyLong_FromUnsignedLongLong(value)); }

// An empty optional becomes None and a held zero becomes 0, so Python can tell "absent" from
// "zero". optional_from_python reads the same convention back.
template <class T>
PyResult<Ref> optional_integer_object(const std::optional<T>& value) {
  if (!value) return Ref::none();
  return integer(static_cast<int64_t>(*value));
}

// The length is passed explicitly, so zero bytes inside the value are kept. The new bytes object
// has its own copy and does not depend on the record afterwards.
PyResult<Ref> bytes_value(std::string_view bytes) {
  return checked(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

// (Class._from_pickle, arguments), the member looked up on the registered class.
PyResult<Ref> reduce_with(TypeCell& cell, Ref arguments) {
  // Pickle calls the first element of the returned pair with the second one unpacked as arguments.
  // `arguments` must therefore be a tuple laid out in the parameter order of that class's
  // `_from_pickle`.
  KS_PY_ASSIGN(Ref rebuild,
               checked(PyObject_GetAttrString(reinterpret_cast<PyObject*>(cell.get_or_panic()), "_from_pickle")));
  // PyTuple_Pack takes its own references, so `rebuild` and `arguments` still release theirs on
  // return.
  return checked(PyTuple_Pack(2, rebuild.get(), arguments.get()));
}

// ---- DataFile ---------------------------------------------------------------------

const ice::DataFileRecord& file_of(Borrowed self) { return held_record<ice::DataFileRecord>(self); }

// Turns id/value pairs into a list of 2-tuples, with `second` converting the value. Unlike
// pair_dict it keeps the stored order and repeated ids: (3, 10), (3, 12) stays two entries here
// and becomes {3: 12} there. The pickled state uses this form so that nothing is lost on the way
// back through pairs_from_python.
template <class V, class F>
PyResult<Ref> pair_list(const std::vector<std::pair<int32_t, V>>& pairs, F&& second) {
  KS_PY_ASSIGN(Ref list, checked(PyList_New(0)));
  for (const auto& [id, value] : pairs) {
    KS_PY_ASSIGN(Ref key, integer(id));
    KS_PY_ASSIGN(Ref item, second(value));
    KS_PY_ASSIGN(Ref pair, checked(PyTuple_Pack(2, key.get(), item.get())));
    // PyList_Append adds its own reference, so `pair` keeps ownership of its one and drops it at
    // the end of each round. PyTuple_SET_ITEM, used for the partitions, works the other way round.
    if (PyList_Append(list.get(), pair.get()) < 0) return error_set();
  }
  return list;
}

// The lookup form used by the getters. PyDict_SetItem overwrites, so when an id occurs twice the
// later pair wins, at the position of the first.
template <class V, class F>
PyResult<Ref> pair_dict(const std::vector<std::pair<int32_t, V>>& pairs, F&& second) {
  KS_PY_ASSIGN(Ref dict, checked(PyDict_New()));
  for (const auto& [id, value] : pairs) {
    KS_PY_ASSIGN(Ref key, integer(id));
    KS_PY_ASSIGN(Ref item, second(value));
    if (PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) return error_set();
  }
  return dict;
}

template <class T>
PyResult<Ref> integer_list(const std::vector<T>& values) {
  KS_PY_ASSIGN(Ref list, checked(PyList_New(0)));
  for (T v : values) {
    KS_PY_ASSIGN(Ref item, integer(v));
    if (PyList_Append(list.get(), item.get()) < 0) return error_set();
  }
  return list;
}

// Builds the dict that both `__reduce__` and `__repr__` are made from. The keys and value shapes
// written here are the ones file_from_state looks up, so a field added, renamed or reshaped on one
// side must change on the other too. Insertion order also sets the order of the fields in the repr
// text.
PyResult<Ref> file_state(const ice::DataFileRecord& f) {
  KS_PY_ASSIGN(Ref dict, checked(PyDict_New()));
  // Takes the conversion result still unopened, so a failed conversion and a failed insertion
  // leave through the same status, and each field needs just one KS_PY_TRY.
  const auto put = [&](const char* key, PyResult<Ref> value) -> PyStatus {
    if (!value) return std::unexpected(value.error());
    if (PyDict_SetItemString(dict.get(), key, value->get()) < 0) return error_set();
    return {};
  };
  const auto count = [](int64_t v) { return integer(v); };
  const auto bytes = [](const std::string& v) { return bytes_value(v); };
  KS_PY_TRY(put("content", integer(f.content)));
  KS_PY_TRY(put("file_path", py_text(f.path.view())));
  KS_PY_TRY(put("mime_type", py_text(f.mime_type.text())));
  {
    // The tuple is created at full size with empty slots and then filled. If a later item fails,
    // the half-filled tuple is dropped, which CPython allows because its deallocation skips null
    // slots.
    KS_PY_ASSIGN(Ref tuple, checked(PyTuple_New(static_cast<Py_ssize_t>(f.partition.size()))));
    for (std::size_t i = 0; i < f.partition.size(); ++i) {
      // Uses the pickle form of the scalar, not the plain Python value that the `partition` getter
      // gives, because file_from_state reads each item with scalar_from_pickle_state.
      KS_PY_ASSIGN(Ref item, scalar_into_pickle_state(f.partition[i]));
      // PyTuple_SET_ITEM steals the reference, hence `release()`. Passing `get()` would leave two
      // owners for one count and free the item too early.
      PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    KS_PY_TRY(put("partition", std::move(tuple)));
  }
  KS_PY_TRY(put("record_count", integer(f.record_count)));
  KS_PY_TRY(put("file_size_in_bytes", integer(f.file_size_in_bytes)));
  KS_PY_TRY(put("column_sizes", pair_list(f.column_sizes, count)));
  KS_PY_TRY(put("value_counts", pair_list(f.value_counts, count)));
  KS_PY_TRY(put("null_value_counts", pair_list(f.null_value_counts, count)));
  KS_PY_TRY(put("nan_value_counts", pair_list(f.nan_value_counts, count)));
  KS_PY_TRY(put("lower_bounds", pair_list(f.lower_bounds, bytes)));
  KS_PY_TRY(put("upper_bounds", pair_list(f.upper_bounds, bytes)));
  // None stands for "no metadata", while an engaged but empty string becomes b"". The None arm is
  // spelled as PyResult<Ref> so that both arms of the conditional have the same type.
  KS_PY_TRY(put("key_metadata", f.key_metadata ? bytes_value(*f.key_metadata) : PyResult<Ref>(Ref::none())));
  KS_PY_TRY(put("split_offsets", integer_list(f.split_offsets)));
  // Absent ids and an empty id list stay distinct as well: None against [].
  KS_PY_TRY(put("equality_ids", f.equality_ids ? integer_list(*f.equality_ids) : PyResult<Ref>(Ref::none())));
  KS_PY_TRY(put("sort_order_id", optional_integer_object(f.sort_order_id)));
  KS_PY_TRY(put("first_row_id", optional_integer_object(f.first_row_id)));
  KS_PY_TRY(put("referenced_data_file",
                f.referenced_data_file ? py_text(f.referenced_data_file->view()) : PyResult<Ref>(Ref::none())));
  KS_PY_TRY(put("content_offset", optional_integer_object(f.content_offset)));
  KS_PY_TRY(put("content_size_in_bytes", optional_integer_object(f.content_size_in_bytes)));
  return dict;
}

// A str is a sequence to Python, so without this check "abc" would pass the protocol test below
// and be read as three one-character items.
PyStatus refuse_text(Borrowed value) {
  if (PyUnicode_Check(value.get())) return raise_message(PyExc_TypeError, "Can't extract `str` to `Vec`");
  return {};
}

// The items of a sequence other than str.
PyResult<Ref> sequence_items(Borrowed value) {
  KS_PY_TRY(refuse_text(value));
  // Types without the sequence protocol, such as dict, set and generators, stop here with a
  // TypeError naming their type. PySequence_Fast alone would accept any iterable.
  if (!PySequence_Check(value.get())) {
    return raise_message(PyExc_TypeError,
                         fmt::format("'{}' object cannot be converted to 'Sequence'", Py_TYPE(value.get())->tp_name));
  }
  // A list or tuple comes back as itself and anything else is copied into a new list. The item
  // macros used by the callers return borrowed pointers, so the returned Ref has to stay alive
  // while items are being read.
  return checked(PySequence_Fast(value.get(), "expected a sequence"));
}

// Accepts bytes, bytearray, or a sequence of integers that each convert to uint8_t. The first two
// are copied in one go; a sequence is built up byte by byte, so [104, 105] gives the same result
// as b"hi". A str is refused by sequence_items.
PyResult<std::string> byte_string(Borrowed value) {
  if (PyBytes_Check(value.get())) {
    return std::string(PyBytes_AS_STRING(value.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(value.get())));
  }
  if (PyByteArray_Check(value.get())) {
    return std::string(PyByteArray_AS_STRING(value.get()), static_cast<std::size_t>(PyByteArray_GET_SIZE(value.get())));
  }
  KS_PY_ASSIGN(Ref items, sequence_items(value));
  std::string out;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    KS_PY_ASSIGN(uint8_t byte, FromPython<uint8_t>::convert(Borrowed(PySequence_Fast_GET_ITEM(items.get(), i))));
    out.push_back(static_cast<char>(byte));
  }
  return out;
}

// The inverse of pair_list: [(1, 40), (2, 8)] becomes the vector {1, 40}, {2, 8}. Order and
// duplicate ids are carried over unchanged, and an empty sequence gives an empty vector. `second`
// converts the value half, which lets counts and byte bounds share the loop.
template <class V, class F>
PyResult<std::vector<std::pair<int32_t, V>>> pairs_from_python(Borrowed value, F&& second) {
  KS_PY_ASSIGN(Ref items, sequence_items(value));
  std::vector<std::pair<int32_t, V>> out;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
    // Each pair has to be a real tuple or a subclass of it. A two-item list such as [1, 40] is
    // turned down with a TypeError.
    if (!PyTuple_Check(item)) {
      return raise_message(PyExc_TypeError,
                           fmt::format("'{}' object cannot be converted to 'PyTuple'", Py_TYPE(item)->tp_name));
    }
    // The length must be checked before PyTuple_GET_ITEM, which does no bounds check of its own. A
    // wrong length is a ValueError, unlike the TypeError for a wrong type.
    if (PyTuple_GET_SIZE(item) != 2) {
      return raise_message(PyExc_ValueError, fmt::format("expected tuple of length 2, but got tuple of length {}",
                                                         PyTuple_GET_SIZE(item)));
    }
    KS_PY_ASSIGN(int32_t id, FromPython<int32_t>::convert(Borrowed(PyTuple_GET_ITEM(item, 0))));
    KS_PY_ASSIGN(V v, second(Borrowed(PyTuple_GET_ITEM(item, 1))));
    out.emplace_back(id, std::move(v));
  }
  return out;
}

// The inverse of integer_list. The caller picks T to match the field: int64_t for split offsets,
// int32_t for equality ids.
template <class T>
PyResult<std::vector<T>> integers_from_python(Borrowed value) {
  KS_PY_ASSIGN(Ref items, sequence_items(value));
  std::vector<T> out;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    KS_PY_ASSIGN(T v, FromPython<T>::convert(Borrowed(PySequence_Fast_GET_ITEM(items.get(), i))));
    out.push_back(v);
  }
  return out;
}

template <class T>
PyResult<std::optional<T>> optional_from_python(Borrowed value) {
  // `std::in_place` builds a successful result that holds an empty optional, so None reads as "no
  // value" and not as a failure.
  if (value.get() == Py_None) return PyResult<std::optional<T>>(std::in_place);
  KS_PY_ASSIGN(T v, FromPython<T>::convert(value));
  return std::optional<T>(v);
}

// Rebuilds a record from the dict that file_state writes. Fields are filled into a local, so a
// failure part way returns the error and no half-built view ever reaches Python. The order of the
// blocks decides which error is raised when several items are bad: the partition comes first, then
// `content`. Keys that are not asked for are ignored.
PyResult<ice::DataFileRecord> file_from_state(Borrowed state) {
  ice::DataFileRecord f;
  const auto item = [&](const char* key) { return pickle_state_item(state, key); };
  {
    KS_PY_ASSIGN(Ref partition, item("partition"));
    // The partition is read through the iterator protocol, so a list or another iterable works as
    // well as the tuple that file_state writes. The other collections go through sequence_items
    // and are stricter.
    Ref iterator = Ref::steal(PyObject_GetIter(partition.get()));
    if (!iterator) return error_set();
    while (Ref value = Ref::steal(PyIter_Next(iterator.get()))) {
      KS_PY_ASSIGN(Scalar s, scalar_from_pickle_state(value.borrow(), 0));
      f.partition.push_back(std::move(s));
    }
    // PyIter_Next returns null both at the end and on an error. Without this test, an iterator
    // that raises half way would look like a shorter partition.
    if (PyErr_Occurred()) return error_set();
  }
  {
    KS_PY_ASSIGN(Ref v, item("content"));
    KS_PY_ASSIGN(f.content, FromPython<int32_t>::convert(v.borrow()));
  }
  {
    KS_PY_ASSIGN(Ref v, item("file_path"));
    // The string_view owns nothing, so it must be turned into the record's own Text before `v` is
    // released at the end of the block.
    KS_PY_ASSIGN(std::string_view text, FromPython<std::string_view>::convert(v.borrow()));
    f.path = Text::copy_unchecked(text);
  }
  {
    KS_PY_ASSIGN(Ref v, item("mime_type"));
    KS_PY_ASSIGN(f.mime_type, mime_type_from_python(v.borrow()));
  }
  // Each key is paired with a pointer to the field it fills. The braced list needs entries of one
  // type, so only fields of the same type can share a loop; that is why the counts, the bounds and
  // the optional offsets each have their own.
  for (auto [key, field] : {std::pair{"record_count", &f.record_count},
                            std::pair{"file_size_in_bytes", &f.file_size_in_bytes}}) {
    KS_PY_ASSIGN(Ref v, item(key));
    KS_PY_ASSIGN(*field, FromPython<int64_t>::convert(v.borrow()));
  }
  const auto count = [](Borrowed v) { return FromPython<int64_t>::convert(v); };
  for (auto [key, field] : {std::pair{"column_sizes", &f.column_sizes}, std::pair{"value_counts", &f.value_counts},
                            std::pair{"null_value_counts", &f.null_value_counts},
                            std::pair{"nan_value_counts", &f.nan_value_counts}}) {
    KS_PY_ASSIGN(Ref v, item(key));
    KS_PY_ASSIGN(*field, (pairs_from_python<int64_t>(v.borrow(), count)));
  }
  // Bounds are opaque byte strings here. Going through byte_string means that a bound may arrive
  // as bytes, bytearray or a list of integers.
  for (auto [key, field] : {std::pair{"lower_bounds", &f.lower_bounds}, std::pair{"upper_bounds", &f.upper_bounds}}) {
    KS_PY_ASSIGN(Ref v, item(key));
    KS_PY_ASSIGN(*field, (pairs_from_python<std::string>(v.borrow(), byte_string)));
  }
  {
    KS_PY_ASSIGN(Ref v, item("key_metadata"));
    // None leaves the optional empty. Any other value sets it, so b"" gives present but empty
    // metadata, mirroring what file_state writes.
    if (v.get() != Py_None) {
      KS_PY_ASSIGN(std::string bytes, byte_string(v.borrow()));
      f.key_metadata = std::move(bytes);
    }
  }
  {
    KS_PY_ASSIGN(Ref v, item("split_offsets"));
    KS_PY_ASSIGN(f.split_offsets, integers_from_python<int64_t>(v.borrow()));
  }
  {
    KS_PY_ASSIGN(Ref v, item("equality_ids"));
    // As with the key metadata, None keeps the field absent, while [] sets an empty list.
    if (v.get() != Py_None) {
      KS_PY_ASSIGN(std::vector<int32_t> ids, integers_from_python<int32_t>(v.borrow()));
      f.equality_ids = std::move(ids);
    }
  }
  {
    KS_PY_ASSIGN(Ref v, item("sort_order_id"));
    KS_PY_ASSIGN(f.sort_order_id, optional_from_python<int32_t>(v.borrow()));
  }
  {
    KS_PY_ASSIGN(Ref v, item("first_row_id"));
    KS_PY_ASSIGN(f.first_row_id, optional_from_python<int64_t>(v.borrow()));
  }
  {
    KS_PY_ASSIGN(Ref v, item("referenced_data_file"));
    if (v.get() != Py_None) {
      KS_PY_ASSIGN(std::string_view text, FromPython<std::string_view>::convert(v.borrow()));
      f.referenced_data_file = Text::copy_unchecked(text);
    }
  }
  for (auto [key, field] : {std::pair{"content_offset", &f.content_offset},
                            std::pair{"content_size_in_bytes", &f.content_size_in_bytes}}) {
    KS_PY_ASSIGN(Ref v, item(key));
    KS_PY_ASSIGN(*field, optional_from_python<int64_t>(v.borrow()));
  }
  return f;
}

// Static from Python's side: argument 0 is the state, not an instance. The dict check comes first
// because file_from_state looks everything up by key; dict subclasses pass it.
PyResult<Ref> file_from_pickle(Call& c) {
  if (!PyDict_Check(c.arg(0).get())) {
    // The error is raised before note_processing is given the argument's name, and the result kept
    // from the raise is what gets returned.
    PyResult<Ref> failed = raise_downcast_error(c.arg(0), &PyDict_Type);
    note_processing(c.name(0));
    return failed;
  }
  KS_PY_ASSIGN(ice::DataFileRecord f, file_from_state(c.arg(0)));
  return new_record_view(data_file_cell_local, std::move(f));
}

PyResult<Ref> df_path(Borrowed self) { return py_text(file_of(self).path.view()); }
// Gives Python a mime type object, whereas file_state stores only its text and
// mime_type_from_python reads that text back.
PyResult<Ref> df_mime_type(Borrowed self) { return new_mime_type(file_of(self).mime_type); }
// Each read builds a new tuple of ordinary Python values, so `f.partition is f.partition` is false
// although the contents agree.
PyResult<Ref> df_partition(Borrowed self) {
  const ice::DataFileRecord& f = file_of(self);
  KS_PY_ASSIGN(Ref tuple, checked(PyTuple_New(static_cast<Py_ssize_t>(f.partition.size()))));
  for (std::size_t i = 0; i < f.partition.size(); ++i) {
    KS_PY_ASSIGN(Ref item, scalar_into_python(f.partition[i]));
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return tuple;
}
PyResult<Ref> df_record_count(Borrowed self) { return integer(file_of(self).record_count); }
PyResult<Ref> df_file_size(Borrowed self) { return integer(file_of(self).file_size_in_bytes); }
// The dict is new on each access, so a caller who changes it does not touch the frozen record.
// Compare and hash go on using the stored pairs.
PyResult<Ref> df_counts(const std::vector<std::pair<int32_t, int64_t>>& pairs) {
  return pair_dict(pairs, [](int64_t v) { return integer(v); });
}
PyResult<Ref> df_bounds(const std::vector<std::pair<int32_t, std::string>>& pairs) {
  return pair_dict(pairs, [](const std::string& v) { return bytes_value(v); });
}
PyResult<Ref> df_value_counts(Borrowed self) { return df_counts(file_of(self).value_counts); }
PyResult<Ref> df_null_counts(Borrowed self) { return df_counts(file_of(self).null_value_counts); }
PyResult<Ref> df_nan_counts(Borrowed self) { return df_counts(file_of(self).nan_value_counts); }
PyResult<Ref> df_column_sizes(Borrowed self) { return df_counts(file_of(self).column_sizes); }
PyResult<Ref> df_lower(Borrowed self) { return df_bounds(file_of(self).lower_bounds); }
PyResult<Ref> df_upper(Borrowed self) { return df_bounds(file_of(self).upper_bounds); }
PyResult<Ref> df_split_offsets(Borrowed self) { return integer_list(file_of(self).split_offsets); }
// Returns None when there is no metadata and b"" when it is present but empty, so callers should
// test `is None` rather than truth.
PyResult<Ref> df_key_metadata(Borrowed self) {
  const auto& key = file_of(self).key_metadata;
  if (!key) return Ref::none();
  return bytes_value(*key);
}
PyResult<Ref> df_equality_ids(Borrowed self) {
  const auto& ids = file_of(self).equality_ids;
  if (!ids) return Ref::none();
  return integer_list(*ids);
}
PyResult<Ref> df_sort_order_id(Borrowed self) { return optional_integer_object(file_of(self).sort_order_id); }
PyResult<Ref> df_first_row_id(Borrowed self) { return optional_integer_object(file_of(self).first_row_id); }
PyResult<Ref> df_referenced(Borrowed self) {
  const auto& r = file_of(self).referenced_data_file;
  if (!r) return Ref::none();
  return py_text(r->view());
}
PyResult<Ref> df_content_offset(Borrowed self) { return optional_integer_object(file_of(self).content_offset); }
PyResult<Ref> df_content_size(Borrowed self) { return optional_integer_object(file_of(self).content_size_in_bytes); }
PyResult<Ref> df_content(Borrowed self) { return integer(file_of(self).content); }

// `stable_hash()` and `__hash__` start from the same number. This one hands it to Python as an
// unsigned integer; df_hash leaves it to hash_shim to fit it to the slot.
PyResult<Ref> df_stable_hash(Borrowed self) { return unsigned_integer(ice::data_file_stable_hash(file_of(self))); }
PyResult<uint64_t> df_hash(Borrowed self) { return ice::data_file_stable_hash(file_of(self)); }
// The type check has to come before file_of(other), which reinterprets the object. For a foreign
// type Python receives NotImplemented and tries the other operand, after which `==` falls back to
// identity and `<` raises TypeError.
PyResult<Ref> df_compare(Borrowed self, Borrowed other, int op) {
  if (!is_instance_of(other, data_file_cell_local.get_or_panic())) return not_implemented();
  return compare_answer(ice::compare_data_file_records(file_of(self), file_of(other)), op);
}
// Lets Python format the state dict and wraps the text in the call that rebuilds the file. `text`
// is a view of the string held by `inner`, so `inner` has to live until the format is done.
PyResult<Ref> df_repr(Borrowed self) {
  KS_PY_ASSIGN(Ref state, file_state(file_of(self)));
  KS_PY_ASSIGN(Ref inner, checked(PyObject_Repr(state.get())));
  KS_PY_ASSIGN(std::string_view text, str_utf8(inner.borrow()));
  return py_text(fmt::format("DataFile._from_pickle({})", text));
}
PyResult<Ref> df_reduce(Borrowed self) {
  KS_PY_ASSIGN(Ref state, file_state(file_of(self)));
  // The state dict is a single argument, hence a tuple of one. Pickle then calls
  // `DataFile._from_pickle(state)`, which ends in file_from_pickle.
  KS_PY_ASSIGN(Ref arguments, checked(PyTuple_Pack(1, state.get())));
  return reduce_with(data_file_cell_local, std::move(arguments));
}
// Copying makes a new Python object with its own copy of the record, rather than returning `self`.
PyResult<Ref> df_copy(Borrowed self) { return new_record_view(data_file_cell_local, file_of(self)); }
// The memo argument is not consulted; the record is copied as a C++ value, exactly as in
// `__copy__`.
PyResult<Ref> df_deepcopy(Call& c) { return new_record_view(data_file_cell_local, file_of(c.self())); }

using DM = Members<"DataFile">;

// Binds the functions above to their Python names. Data fields are exposed through getters only,
// which keeps an instance fixed after creation. Signatures with `$self` run on an instance;
// `_from_pickle` has none, so its arguments count from index 0.
const MemberRow kDataFileMembers[] = {
    getter("path", &df_path, "The file's location, as a URI."),
    getter("mime_type", &df_mime_type, "The encoding the file uses."),
    getter("partition", &df_partition,
           "The partition tuple, one value per partition field of the spec.\n\nThe manifest, not the directory "
           "name, is the authority on a partition value: a path spells a null as `null` and cannot tell that "
           "string from the absence."),
    getter("record_count", &df_record_count, "The rows in the file."),
    getter("file_size_in_bytes", &df_file_size, "The size of the file in bytes."),
    getter("value_counts", &df_value_counts, "The values per column, keyed by field identifier."),
    getter("null_value_counts", &df_null_counts, "The nulls per column, keyed by field identifier."),
    getter("nan_value_counts", &df_nan_counts, "The NaN values per column, keyed by field identifier."),
    getter("column_sizes", &df_column_sizes, "The stored bytes per column, keyed by field identifier."),
    getter("lower_bounds", &df_lower,
           "The minimum per column, keyed by field identifier.\n\nA bound travels as the encoded value Iceberg "
           "stores, not as a decoded scalar, and is present only for the types whose encoding the two formats "
           "agree on, which makes it safe to compare."),
    getter("upper_bounds", &df_upper, "The maximum per column, keyed by field identifier."),
    getter("split_offsets", &df_split_offsets, "The byte offsets a reader may split the file at."),
    getter("key_metadata", &df_key_metadata, "Implementation-specific encryption key metadata."),
    getter("equality_ids", &df_equality_ids, "Field identifiers used by an equality-delete file."),
    getter("sort_order_id", &df_sort_order_id, "The sort order the file was written in, when one applies."),
    getter("first_row_id", &df_first_row_id, "First row identifier assigned to this v3 data file."),
    getter("referenced_data_file", &df_referenced, "Data file referenced by position-delete metadata."),
    getter("content_offset", &df_content_offset, "Byte offset of referenced v3 content."),
    getter("content_size_in_bytes", &df_content_size, "Byte length of referenced v3 content."),
    getter("content", &df_content, "Zero for rows, one for position deletes, two for equality deletes."),
    DM::method<"_from_pickle(state)", &file_from_pickle>(
        "Rebuild the complete immutable data-file description for pickle."),
    DM::method<"stable_hash($self)", &df_stable_hash>(),
    DM::method<"__reduce__($self)", &df_reduce>(),
    DM::method<"__copy__($self)", &df_copy>(),
    DM::method<"__deepcopy__($self, _memo)", &df_deepcopy>(),
    slot(Py_tp_repr, &unary_shim<&df_repr>),
    slot(Py_tp_hash, &hash_shim<&df_hash>),
    slot(Py_tp_richcompare, &richcompare_shim<&df_compare>),
};

// The size and the deallocator must both name the object type that new_record_view allocates for
// this cell. If they differed, instances would be allocated or torn down with the wrong layout.
const ClassSpec kDataFileSpec{"DataFile",
                              "One data file a manifest lists.",
                              nullptr,
                              false,
                              sizeof(DataFileObject),
                              &dealloc_shim<DataFileObject>,
                              kDataFileMembers};
TypeCell data_file_cell_local{kDataFileSpec};

// ---- ScanPlan ---------------------------------------------------------------------

const ice::ScanCounts& plan_of(Borrowed self) { return held_record<ice::ScanCounts>(self); }

// The arguments are positional, and their order is a contract shared by the signature in the
// member table, sp_repr and sp_reduce. Four of the five are uint64_t, so swapping two of those in
// one place would still convert and would silently mix up the counts.
PyResult<Ref> plan_from_pickle(Call& c) {
  ice::ScanCounts counts;
  KS_PY_ASSIGN(counts.record_count, c.get<int64_t>(0));
  KS_PY_ASSIGN(counts.files_planned, c.get<uint64_t>(1));
  KS_PY_ASSIGN(counts.files_skipped, c.get<uint64_t>(2));
  KS_PY_ASSIGN(counts.manifests_read, c.get<uint64_t>(3));
  KS_PY_ASSIGN(counts.manifests_skipped, c.get<uint64_t>(4));
  return new_record_view(scan_plan_cell_local, counts);
}

PyResult<Ref> sp_record_count(Borrowed self) { return integer(plan_of(self).record_count); }
PyResult<Ref> sp_files_planned(Borrowed self) { return unsigned_integer(plan_of(self).files_planned); }
PyResult<Ref> sp_files_skipped(Borrowed self) { return unsigned_integer(plan_of(self).files_skipped); }
PyResult<Ref> sp_manifests_read(Borrowed self) { return unsigned_integer(plan_of(self).manifests_read); }
PyResult<Ref> sp_manifests_skipped(Borrowed self) { return unsigned_integer(plan_of(self).manifests_skipped); }

// Compares field by field and stops at the first difference. With (100, 3, 9, 0, 0) and (100, 5,
// 1, 0, 0) the record counts tie, then 3 < 5 gives -1 and the 9 against 1 is never looked at. Zero
// means that all five counts are equal.
int compare_plans(const ice::ScanCounts& a, const ice::ScanCounts& b) {
  // Uses comparisons instead of a subtraction: for unsigned counts 3 - 5 would wrap to a huge
  // positive number and reverse the order.
  const auto order = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
  if (int c = order(a.record_count, b.record_count); c != 0) return c;
  if (int c = order(a.files_planned, b.files_planned); c != 0) return c;
  if (int c = order(a.files_skipped, b.files_skipped); c != 0) return c;
  if (int c = order(a.manifests_read, b.manifests_read); c != 0) return c;
  return order(a.manifests_skipped, b.manifests_skipped);
}

PyResult<Ref> sp_stable_hash(Borrowed self) { return unsigned_integer(ice::scan_counts_stable_hash(plan_of(self))); }
PyResult<uint64_t> sp_hash(Borrowed self) { return ice::scan_counts_stable_hash(plan_of(self)); }
// Other types get NotImplemented before plan_of(other) runs, so an object that is not a ScanPlan
// is never read as one.
PyResult<Ref> sp_compare(Borrowed self, Borrowed other, int op) {
  if (!is_instance_of(other, scan_plan_cell_local.get_or_panic())) return not_implemented();
  return compare_answer(compare_plans(plan_of(self), plan_of(other)), op);
}
// Counts of 100, 3, 1, 2 and 0 give `ScanPlan._from_pickle(100, 3, 1, 2, 0)`, which is the call
// that rebuilds an equal plan.
PyResult<Ref> sp_repr(Borrowed self) {
  const ice::ScanCounts& p = plan_of(self);
  return py_text(fmt::format("ScanPlan._from_pickle({}, {}, {}, {}, {})", p.record_count, p.files_planned,
                             p.files_skipped, p.manifests_read, p.manifests_skipped));
}
PyResult<Ref> sp_reduce(Borrowed self) {
  const ice::ScanCounts& p = plan_of(self);
  // Py_BuildValue is variadic and cannot check its arguments, so each one is cast to exactly what
  // its letter reads: L for the signed long long record count, K for the four unsigned ones. A
  // changed field type needs both its letter and its cast changed.
  KS_PY_ASSIGN(Ref arguments, checked(Py_BuildValue("(LKKKK)", static_cast<long long>(p.record_count),
                                                    static_cast<unsigned long long>(p.files_planned),
                                                    static_cast<unsigned long long>(p.files_skipped),
                                                    static_cast<unsigned long long>(p.manifests_read),
                                                    static_cast<unsigned long long>(p.manifests_skipped))));
  return reduce_with(scan_plan_cell_local, std::move(arguments));
}
PyResult<Ref> sp_copy(Borrowed self) { return new_record_view(scan_plan_cell_local, plan_of(self)); }
PyResult<Ref> sp_deepcopy(Call& c) { return new_record_view(scan_plan_cell_local, plan_of(c.self())); }

using SPM = Members<"ScanPlan">;

// The parameter names in the `_from_pickle` signature follow the index order that plan_from_pickle
// reads, 0 to 4.
const MemberRow kScanPlanMembers[] = {
    getter("record_count", &sp_record_count, "The rows the planned files hold, as the manifests counted them."),
    getter("files_planned", &sp_files_planned, "How many data files the scan will open."),
    getter("files_skipped", &sp_files_skipped, "How many live data files the metadata let the scan leave closed."),
    getter("manifests_read", &sp_manifests_read, "How many manifests had to be opened to plan the scan."),
    getter("manifests_skipped", &sp_manifests_skipped, "How many manifests the manifest-list summaries ruled out."),
    SPM::method<"_from_pickle(record_count, files_planned, files_skipped, manifests_read, manifests_skipped)",
                &plan_from_pickle>("Rebuild the complete count report for pickle without planning a scan."),
    SPM::method<"stable_hash($self)", &sp_stable_hash>("Return a deterministic hash of the complete count report."),
    SPM::method<"__reduce__($self)", &sp_reduce>(),
    SPM::method<"__copy__($self)", &sp_copy>(),
    SPM::method<"__deepcopy__($self, _memo)", &sp_deepcopy>(),
    slot(Py_tp_repr, &unary_shim<&sp_repr>),
    slot(Py_tp_hash, &hash_shim<&sp_hash>),
    slot(Py_tp_richcompare, &richcompare_shim<&sp_compare>),
};

const ClassSpec kScanPlanSpec{"ScanPlan",
                              "A bounded five-count report of what a scan decided before reading rows.",
                              nullptr,
                              false,
                              sizeof(ScanPlanObject),
                              &dealloc_shim<ScanPlanObject>,
                              kScanPlanMembers};
TypeCell scan_plan_cell_local{kScanPlanSpec};

// ---- Compaction -------------------------------------------------------------------

const ice::Compaction& compaction_of(Borrowed self) { return held_record<ice::Compaction>(self); }

// Reads files before, files after and bytes in the order that cp_repr and cp_reduce write them.
// The two file counts are unsigned and the byte total is signed, so the conversions differ.
PyResult<Ref> compaction_from_pickle(Call& c) {
  ice::Compaction done;
  KS_PY_ASSIGN(done.files_before, c.get<uint64_t>(0));
  KS_PY_ASSIGN(done.files_after, c.get<uint64_t>(1));
  KS_PY_ASSIGN(done.bytes_rewritten, c.get<int64_t>(2));
  return new_record_view(compaction_cell_local, done);
}

PyResult<Ref> cp_before(Borrowed self) { return unsigned_integer(compaction_of(self).files_before); }
PyResult<Ref> cp_after(Borrowed self) { return unsigned_integer(compaction_of(self).files_after); }
PyResult<Ref> cp_bytes(Borrowed self) { return integer(compaction_of(self).bytes_rewritten); }

// Orders by files before, then files after, then bytes: (10, 2, 500) sorts ahead of (10, 3, 100),
// because the file counts decide before the bytes are reached.
int compare_compactions(const ice::Compaction& a, const ice::Compaction& b) {
  const auto order = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
  if (int c = order(a.files_before, b.files_before); c != 0) return c;
  if (int c = order(a.files_after, b.files_after); c != 0) return c;
  return order(a.bytes_rewritten, b.bytes_rewritten);
}

PyResult<Ref> cp_stable_hash(Borrowed self) {
  return unsigned_integer(ice::compaction_stable_hash(compaction_of(self)));
}
PyResult<uint64_t> cp_hash(Borrowed self) { return ice::compaction_stable_hash(compaction_of(self)); }
PyResult<Ref> cp_compare(Borrowed self, Borrowed other, int op) {
  if (!is_instance_of(other, compaction_cell_local.get_or_panic())) return not_implemented();
  return compare_answer(compare_compactions(compaction_of(self), compaction_of(other)), op);
}
// For 10 files rewritten into 2 with 500 bytes the text is `Compaction._from_pickle(10, 2, 500)`.
PyResult<Ref> cp_repr(Borrowed self) {
  const ice::Compaction& d = compaction_of(self);
  return py_text(fmt::format("Compaction._from_pickle({}, {}, {})", d.files_before, d.files_after, d.bytes_rewritten));
}
PyResult<Ref> cp_reduce(Borrowed self) {
  const ice::Compaction& d = compaction_of(self);
  // The format is KKL, with the signed value last, whereas ScanPlan has its signed value first.
  // The letters must follow the field order of this class.
  KS_PY_ASSIGN(Ref arguments, checked(Py_BuildValue("(KKL)", static_cast<unsigned long long>(d.files_before),
                                                    static_cast<unsigned long long>(d.files_after),
                                                    static_cast<long long>(d.bytes_rewritten))));
  return reduce_with(compaction_cell_local, std::move(arguments));
}
PyResult<Ref> cp_copy(Borrowed self) { return new_record_view(compaction_cell_local, compaction_of(self)); }
PyResult<Ref> cp_deepcopy(Call& c) { return new_record_view(compaction_cell_local, compaction_of(c.self())); }

using CPM = Members<"Compaction">;

const MemberRow kCompactionMembers[] = {
    getter("files_before", &cp_before, "How many live data files were read and replaced."),
    getter("files_after", &cp_after, "How many data files the rewrite produced in their place."),
    getter("bytes_rewritten", &cp_bytes, "The recorded size of the replaced files, in bytes."),
    CPM::method<"_from_pickle(files_before, files_after, bytes_rewritten)", &compaction_from_pickle>(
        "Rebuild the compaction report for pickle."),
    CPM::method<"stable_hash($self)", &cp_stable_hash>(),
    CPM::method<"__reduce__($self)", &cp_reduce>(),
    CPM::method<"__copy__($self)", &cp_copy>(),
    CPM::method<"__deepcopy__($self, _memo)", &cp_deepcopy>(),
    slot(Py_tp_repr, &unary_shim<&cp_repr>),
    slot(Py_tp_hash, &hash_shim<&cp_hash>),
    slot(Py_tp_richcompare, &richcompare_shim<&cp_compare>),
};

// As with the other two specs, the object size and deallocator have to match the CompactionObject
// that new_record_view creates.
const ClassSpec kCompactionSpec{"Compaction",
                                "What one `Table.compact` call did, in numbers a caller can assert on.",
                                nullptr,
                                false,
                                sizeof(CompactionObject),
                                &dealloc_shim<CompactionObject>,
                                kCompactionMembers};
TypeCell compaction_cell_local{kCompactionSpec};

}  // namespace

// The cells have internal linkage, so other source files reach them through these accessors. They
// return references, so everyone shares the one cell that the factories and the type checks here
// use.
TypeCell& data_file_view_cell() { return data_file_cell_local; }
TypeCell& scan_plan_view_cell() { return scan_plan_cell_local; }
TypeCell& compaction_view_cell() { return compaction_cell_local; }

// Takes the record by value and moves it on, so a caller that gives up its record avoids copying
// the path, the partition and the per-column vectors. The two report factories below hold only a
// few integers and simply copy.
PyResult<Ref> new_data_file_view(ice::DataFileRecord file) {
  return new_record_view(data_file_cell_local, std::move(file));
}
PyResult<Ref> new_scan_plan_view(ice::ScanCounts counts) { return new_record_view(scan_plan_cell_local, counts); }
PyResult<Ref> new_compaction_view(ice::Compaction compaction) {
  return new_record_view(compaction_cell_local, compaction);
}

}  // namespace kestrum::py
