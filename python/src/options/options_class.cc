// The Python classes RecordOptions and TextOptions. Both hold one core
// options value (TextOptions always the text/plain variant) and share every
// member body; the class of the receiver only names itself in the messages.
//
// The first hash locks an object for good, so that a dictionary key cannot
// change under its hash; copies and unpickled objects start unlocked.
#include <algorithm>
#include <utility>
#include <string>
#include <vector>

#include "kestrum/expression/selection.h"
#include "kestrum/expression/plan.h"
#include "kestrum/expression/statement.h"
#include "kestrum/options/shaping.h"
#include "kestrum/string/fold.h"
#include "kestrum/iobase/partition_text.h"
#include "kestrum/options/options_identity.h"
#include "kestrum/scalar/scalar.h"
#include "kestrum/options/text_settings.h"
#include "kestrum/text/catalogue.h"
#include "kspy/expression/expression_objects.h"
#include "kspy/expression/plan_objects.h"
#include "kspy/field/field_object.h"
#include "kspy/glue/args.h"
#include "kspy/glue/coercions.h"
#include "kspy/glue/collect.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/object.h"
#include "kspy/glue/slots.h"
#include "kspy/glue/text.h"
#include "kspy/mime/media_type_object.h"
#include "kspy/mime/mime_type_object.h"
#include "kspy/options/options_object.h"
#include "kspy/serie/serie_arrow.h"
#include "kspy/timezone/timezone_object.h"

namespace kestrum::py {
namespace {

using options::RecordOptions;

// The value both Python classes hold. `locked` belongs to the Python object and not to its
// settings: new_options starts it at false, options_hash sets it, nothing clears it, and neither
// options_compare nor state_of looks at it.
struct OptionsValue {
  RecordOptions options;
  bool locked = false;
};
using OptionsObject = MutableObject<OptionsValue>;
using TimezoneObject = FrozenObject<timezone::Timezone>;

// An instance check on the type, not on the held options: a RecordOptions made for text/plain also
// has a text record but answers false here. The answer picks the class name in messages and the
// hash function in options_stable_hash.
bool is_text_class(Borrowed self) { return is_instance_of(self, text_options_cell.get_or_panic()); }
const char* class_name(Borrowed self) { return is_text_class(self) ? "TextOptions" : "RecordOptions"; }

OptionsObject* object_of(Borrowed self) { return as_object<OptionsObject>(self); }

// Objects of both classes are created here, which is why every new one starts unlocked, whatever
// it was copied from. The type and the options are not compared: whoever passes the TextOptions
// type must pass options whose text() is not null, because read_text dereferences it.
PyResult<Ref> new_options(PyTypeObject* type, RecordOptions options) {
  return new_object<OptionsObject>(type, OptionsValue{std::move(options), false});
}

// ---- Borrows and the lock --------------------------------------------------

template <class F>
auto read(Borrowed self, F&& f) -> decltype(f(std::declval<const RecordOptions&>())) {
  // `hold` lives until this function returns, so references and views that `f` takes into the
  // options stay valid while it builds its result. `f` should return Python objects or copies, not
  // views into the options, because the borrow has ended by the time the caller sees them.
  OptionsObject* o = object_of(self);
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
  return f(static_cast<const RecordOptions&>(o->value.options));
}

// The write borrow, the lock check, then `f` on the held options.
template <class F>
PyStatus mutate(Borrowed self, F&& f) {
  OptionsObject* o = object_of(self);
  KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
  // Tested under the exclusive borrow, the same one options_hash takes to set the flag. What a
  // setter does inside `f` comes after this test, while a conversion made before mutate reports
  // its own error first, even on a hashed object. There is no rollback: whatever `f` changed
  // before failing stays changed.
  if (o->value.locked) {
    return raise_message(PyExc_TypeError,
                         std::string("hashed ") + class_name(self) + " are frozen; copy them before mutation");
  }
  return f(o->value.options);
}

// CPython calls a setter with a null value for `del obj.attr`. Each setter calls this before it
// touches the value, since the conversions and None tests that follow expect a real object. None
// itself is a value and passes.
PyStatus refuse_delete(Borrowed value, const char* name) {
  if (value) return {};
  return raise_message(PyExc_AttributeError, std::string("cannot delete attribute '") + name + "'");
}

// A typed conversion, noted with the argument name when it fails.
template <class T>
PyResult<T> converted(Borrowed value, std::string_view name) {
  PyResult<T> out = FromPython<T>::convert(value);
  // The note is attached to the exception that is already pending, so it belongs on the failure
  // path only.
  if (!out) note_processing(name);
  return out;
}

// None becomes an empty optional and anything else must convert to T. With T a string_view the
// result still points into the Python str, so the caller has to keep `value` alive while using it.
template <class T>
PyResult<std::optional<T>> optional_converted(Borrowed value, std::string_view name) {
  if (value.get() == Py_None) return std::optional<T>();
  KS_PY_ASSIGN(T v, converted<T>(value, name));
  return std::optional<T>(v);
}

// Only an absent number becomes None. A stored 0 comes back as 0, which matters for max_row_size
// and max_byte_size, where 0 is a bound of its own.
PyResult<Ref> optional_u64(const std::optional<uint64_t>& v) {
  if (!v) return Ref::none();
  return checked(PyLong_FromUnsignedLongLong(*v));
}

// The length is explicit, so zero bytes inside a sync marker or a line separator are kept.
PyResult<Ref> bytes_object(std::string_view b) {
  return checked(PyBytes_FromStringAndSize(b.data(), static_cast<Py_ssize_t>(b.size())));
}

// None stands for no zone; otherwise the zone is wrapped in a fresh Python object on each call, so
// reading `timezone` twice gives two distinct objects.
PyResult<Ref> timezone_object(const std::optional<timezone::Timezone>& zone) {
  if (!zone) return Ref::none();
  return new_object<TimezoneObject>(timezone_cell.get_or_panic(), *zone);
}

// bytes, bytearray (or subclasses) and exact memoryviews, as bytes; null for
// any other type.
PyResult<std::optional<std::string>> bytes_like(Borrowed value) {
  PyObject* v = value.get();
  // Each branch copies the bytes, so the result does not depend on the Python object any more,
  // even if a bytearray is resized later.
  if (PyBytes_Check(v)) return std::optional<std::string>(std::string(PyBytes_AS_STRING(v), PyBytes_GET_SIZE(v)));
  if (PyByteArray_Check(v)) {
    return std::optional<std::string>(std::string(PyByteArray_AS_STRING(v), PyByteArray_GET_SIZE(v)));
  }
  if (Py_IS_TYPE(v, &PyMemoryView_Type)) {
    // tobytes also handles a view whose items are not adjacent in memory, such as
    // `memoryview(b)[::2]`, where the buffer could not be read as one run.
    KS_PY_ASSIGN(Ref b, checked(PyObject_CallMethod(v, "tobytes", nullptr)));
    return std::optional<std::string>(std::string(PyBytes_AS_STRING(b.get()), PyBytes_GET_SIZE(b.get())));
  }
  return std::optional<std::string>();
}

// ---- Common settings ---------------------------------------------------------

PyResult<Ref> get_mime_type(Borrowed self) {
  return read(self, [](const RecordOptions& o) { return new_mime_type(o.mime_type()); });
}

PyResult<Ref> get_name(Borrowed self) {
  return read(self, [](const RecordOptions& o) { return py_text(options::record_options_name(o)); });
}
PyStatus set_name(Borrowed self, Borrowed value) {
  KS_PY_TRY(refuse_delete(value, "name"));
  KS_PY_ASSIGN(std::string_view name, converted<std::string_view>(value, "name"));
  return mutate(self, [&](RecordOptions& o) -> PyStatus {
    // `name` points into the caller's str, so the options need a copy of their own.
    options::set_record_options_name(o, Text::copy_unchecked(name));
    return {};
  });
}

PyResult<Ref> get_field(Borrowed self) {
  return read(self, [](const RecordOptions& o) -> PyResult<Ref> {
    if (!o.common().field) return Ref::none();
    return new_field_object(*o.common().field);
  });
}
PyStatus set_field(Borrowed self, Borrowed value) {
  KS_PY_TRY(refuse_delete(value, "field"));
  return mutate(self, [&](RecordOptions& o) -> PyStatus {
    // None drops the declaration, as remove_field does, but without answering the old field.
    if (value.get() == Py_None) {
      options::set_record_options_field(o, std::nullopt);
      return {};
    }
    // The conversion is given the name the options hold at this moment, which is why it runs
    // inside mutate. from_pickle depends on it as well: it applies `name` before `field`.
    KS_PY_ASSIGN(field::Field root, schema_from_python(value, options::record_options_name(o)));
    options::set_record_options_field(o, std::move(root));
    return {};
  });
}

PyResult<Ref> get_safe(Borrowed self) {
  return read(self, [](const RecordOptions& o) -> PyResult<Ref> { return bool_object(o.common().safe); });
}
PyStatus set_safe(Borrowed self, Borrowed value) {
  KS_PY_TRY(refuse_delete(value, "safe"));
  KS_PY_ASSIGN(bool safe, converted<bool>(value, "safe"));
  return mutate(self, [&](RecordOptions& o) -> PyStatus {
    o.common().safe = safe;
    return {};
  });
}

PyResult<Ref> get_batch_row_size(Borrowed self) {
  return read(self, [](const RecordOptions& o) { return optional_u64(o.common().batch_row_size); });
}
PyStatus set_batch_row_size(Borrowed self, Borrowed value) {
  KS_PY_TRY(refuse_delete(value, "batch_row_size"));
  KS_PY_ASSIGN(auto rows, optional_converted<uint64_t>(value, "batch_row_size"));
  return mutate(self, [&](RecordOptions& o) -> PyStatus {
    // 0 is refused here and None is the way to say unbounded. The test stands before the
    // assignment, so after `batch_row_size = 0` the earlier bound is still in place.
    if (rows && *rows == 0) {
      return raise_message(PyExc_ValueError,
                           "expected a positive row count for batch_row_size, got 0; pass None for no bound");
    }
    o.common().batch_row_size = rows;
    return {};
  });
}

PyResult<Ref> get_commit_row_size(Borrowed self) {
  return read(self, [](const RecordOptions& o) { return optional_u64(o.common().commit_row_size); });
}
PyStatus set_commit_row_size(Borrowed self, Borrowed value) {
  KS_PY_TRY(refuse_delete(value, "commit_row_size"));
  return mutate(self, [&](RecordOptions& o) -> PyStatus {
    // bool is a subclass of int in Python, so True could otherwise be taken as the integer 1. This
    // and the None test have to come before the integer conversion.
    if (PyBool_Check(value.get())) {
      return raise_message(PyExc_TypeError, "commit_row_size must be an integer or None, not bool");
    }
    if (value.get() == Py_None) {
      o.common().commit_row_size.reset();
      return {};
    }
    KS_PY_ASSIGN(uint64_t rows, FromPython<uint64_t>::convert(value));
    o.common().commit_row_size = rows;
    return {};
  });
}

// Serves max_row_size and max_byte_size. The member pointer is a template argument, so each
// instantiation is a plain function whose address fits the member tables.
template <std::optional<uint64_t> options::CommonRecordSettings::* Member>
PyResult<Ref> get_bound(Borrowed self) {
  return read(self, [](const RecordOptions& o) { return optional_u64(o.common().*Member); });
}
// Unlike set_batch_row_size this accepts 0 as a bound, and None removes the bound. Name appears in
// the deletion message and in the note on a failed conversion, so it has to be the attribute's
// Python name.
template <std::optional<uint64_t> options::CommonRecordSettings::* Member, FixedString Name>
PyStatus set_bound(Borrowed self, Borrowed value) {
  KS_PY_TRY(refuse_delete(value, Name.data));
  KS_PY_ASSIGN(auto bound, optional_converted<uint64_t>(value, Name.data));
  return mutate(self, [&](RecordOptions& o) -> PyStatus {
    o.common().*Member = bound;
    return {};
  });
}

PyResult<Ref> get_level(Borrowed self) {
  return read(self, [](const RecordOptions& o) { return checked(PyLong_FromLong(o.common().level)); });
}
PyStatus set_level(Borrowed self, Borrowed value) {
  KS_PY_TRY(refuse_delete(value, "level"));
  KS_PY_ASSIGN(uint8_t level, converted<uint8_t>(value, "level"));
  return mutate(self, [&](RecordOptions& o) -> PyStatus {
    // Levels above the scale are capped, not refused: 12 is stored as 9, and reading the attribute
    // back gives 9.
    o.common().level = std::min<uint8_t>(level, 9);
    return {};
  });
}

PyResult<Ref> get_timezone(Borrowed self) {
  return read(self, [](const RecordOptions& o) -> PyResult<Ref> {
    // Options for another encoding have no text record. Reading answers None for them, whereas
    // set_timezone returns an error.
    if (!o.text()) return Ref::none();
    return timezone_object(o.text()->timezone);
  });
}
PyStatus set_timezone(Borrowed self, Borrowed value) {
  KS_PY_TRY(refuse_delete(value, "timezone"));
  return mutate(self, [&](RecordOptions& o) -> PyStatus {
    // The text record is asked for before the value is looked at, so on options without one even
    // None is refused. The zone is converted only after that, and the old one stays if the
    // conversion fails.
    KS_PY_ASSIGN(options::TextOptions * text,
                 from_core(options::expect_text_options(o, "$.timezone", "an autotyping timezone")));
    if (value.get() == Py_None) {
      text->timezone.reset();
      return {};
    }
    KS_PY_ASSIGN(timezone::Timezone zone, timezone_from_python(value));
    text->timezone = zone;
    return {};
  });
}

PyResult<Ref> get_write_batch_row_size(Borrowed self) {
  // Answers write_batch_row_bound() and not the batch_row_size setting itself. It has no setter
  // and is not part of the pickle state.
  return read(self, [](const RecordOptions& o) { return optional_u64(o.write_batch_row_bound()); });
}

// ---- Parquet and Avro settings -----------------------------------------------

PyResult<Ref> get_compression(Borrowed self) {
  return read(self, [](const RecordOptions& o) -> PyResult<Ref> {
    // Encodings other than Parquet have no such setting and read as None; set_compression refuses
    // them. The other Parquet getters follow the same pattern.
    if (!o.parquet()) return Ref::none();
    return py_text(options::parquet_compression_text(o.parquet()->compression));
  });
}
PyStatus set_compression(Borrowed self, Borrowed value) {
  KS_PY_TRY(refuse_delete(value, "compression"));
  KS_PY_ASSIGN(std::string_view text, converted<std::string_view>(value, "compression"));
  return mutate(self, [&](RecordOptions& o) -> PyStatus {
    // Run for its error alone: it stops options of another encoding before the text is examined,
    // and it is given the setting's path and a description. The record it answers is not used,
    // because set_parquet_compression takes the whole options value.
    KS_PY_TRY(from_core(options::expect_parquet_options(o, "$.compression", "a page compression")));
    return from_core(options::set_parquet_compression(o, text));
  });
}

PyResult<Ref> get_max_row_group_size(Borrowed self) {
  return read(self, [](const RecordOptions& o) -> PyResult<Ref> {
    if (!o.parquet()) return Ref::none();
    return checked(PyLong_FromUnsignedLongLong(o.parquet()->max_row_group_size));
  });
}
PyStatus set_max_row_group_size(Borrowed self, Borrowed value) {
  KS_PY_TRY(refuse_delete(value, "max_row_group_size"));
  // The note on a failed conversion says `rows`, while the messages about the attribute itself use
  // its full name.
  KS_PY_ASSIGN(uint64_t rows, converted<uint64_t>(value, "rows"));
  return mutate(self, [&](RecordOptions& o) -> PyStatus {
    KS_PY_TRY(from_core(options::expect_parquet_options(o, "$.max_row_group_size", "a row-group size")));
    return from_core(options::set_max_row_group_size(o, rows));
  });
}

PyResult<Ref> get_key_value_metadata(Borrowed self) {
  return read(self, [](const RecordOptions& o) -> PyResult<Ref> {
    if (!o.parquet()) return Ref::none();
    KS_PY_ASSIGN(Ref dict, checked(PyDict_New()));
    // An entry without a value shows up as None. The held pairs are a sequence and the result is a
    // dict, so of two entries with the same key only the later one is visible to Python.
    for (const auto& [k, v] : o.parquet()->key_value_metadata) {
      KS_PY_ASSIGN(Ref key, py_text(k.view()));
      KS_PY_ASSIGN(Ref val, v ? py_text(v->view()) : PyResult<Ref>(Ref::none()));
      if (PyDict_SetItem(dict.get(), key.get(), val.get()) < 0) return error_set();
    }
    return dict;
  });
}
PyStatus set_key_value_metadata(Borrowed self, Borrowed value) {
  KS_PY_TRY(refuse_delete(value, "key_value_metadata"));
  return mutate(self, [&](RecordOptions& o) -> PyStatus {
    KS_PY_TRY(from_core(options::expect_parquet_options(o, "$.key_value_metadata", "footer metadata")));
    // Any object whose items() gives pairs is accepted, not only a dict. None has no items(), so
    // it is refused here with an AttributeError.
    KS_PY_ASSIGN(Ref items, checked(PyObject_CallMethod(value.get(), "items", nullptr)));
    KS_PY_ASSIGN(Ref iterator, checked(PyObject_GetIter(items.get())));
    // The pairs are gathered here and handed over in one call after the iteration has ended, so a
    // bad pair halfway through leaves the stored metadata as it was.
    options::KeyValueMetadata pairs;
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
      KS_PY_ASSIGN(TextPair pair, text_pair_from_python(item.borrow()));
      pairs.emplace_back(Text::copy_unchecked(pair.first), std::optional<Text>(Text::copy_unchecked(pair.second)));
    }
    // PyIter_Next answers null both at the end and on failure, and only a pending exception tells
    // the two apart. Without this test a failing iterator would store the pairs read so far as if
    // they were complete.
    if (PyErr_Occurred()) return error_set();
    return from_core(options::set_key_value_metadata(o, std::move(pairs)));
  });
}

PyResult<Ref> get_block_codec(Borrowed self) {
  return read(self, [](const RecordOptions& o) -> PyResult<Ref> {
    if (!o.avro()) return Ref::none();
    return py_text(o.avro()->block_codec.view());
  });
}
PyStatus set_block_codec(Borrowed self, Borrowed value) {
  KS_PY_TRY(refuse_delete(value, "block_codec"));
  KS_PY_ASSIGN(std::string_view codec, converted<std::string_view>(value, "block_codec"));
  // There is no separate check for the encoding as in the Parquet setters.
  // options::set_block_codec gets the whole options value, and its status alone decides.
  return mutate(self, [&](RecordOptions& o) -> PyStatus { return from_core(options::set_block_codec(o, codec)); });
}

PyResult<Ref> get_sync_marker(Borrowed self) {
  return read(self, [](const RecordOptions& o) -> PyResult<Ref> {
    // Two different cases read as None: options that are not for Avro, and Avro options with no
    // marker set.
    if (!o.avro() || !o.avro()->sync_marker) return Ref::none();
    const auto& m = *o.avro()->sync_marker;
    return bytes_object(std::string_view(reinterpret_cast<const char*>(m.data()), m.size()));
  });
}
PyStatus set_sync_marker(Borrowed self, Borrowed value) {
  KS_PY_TRY(refuse_delete(value, "sync_marker"));
  return mutate(self, [&](RecordOptions& o) -> PyStatus {
    if (value.get() == Py_None) return from_core(options::set_sync_marker(o, std::nullopt));
    KS_PY_ASSIGN(std::optional<std::string> bytes, bytes_like(value));
    if (!bytes) return raise_message(PyExc_TypeError, "sync_marker must be bytes, bytearray, memoryview, or None");
    // Nothing here looks at the length; the status of options::set_sync_marker decides. The view
    // refers to the local copy in `bytes`, which lives until the call has returned.
    return from_core(options::set_sync_marker(o, std::string_view(*bytes)));
  });
}

// ---- Plain-text settings (TextOptions) ---------------------------------------

// The text record of a TextOptions object, which always holds one.
template <class F>
auto read_text(Borrowed self, F&& f) -> decltype(f(std::declval<const options::TextOptions&>())) {
  // Dereferences text() without a test. This holds because text_options_new, from_pickle and
  // record_options_into_python pair the TextOptions type with options that have a text record, and
  // because members built on this function are listed in the TextOptions table only.
  return read(self, [&](const RecordOptions& o) { return f(*o.text()); });
}
template <class F>
PyStatus mutate_text(Borrowed self, F&& f) {
  // The same precondition as read_text: the object must have a text record. set_timezone also
  // serves RecordOptions and therefore goes through mutate with its own check.
  return mutate(self, [&](RecordOptions& o) { return f(*o.text()); });
}

template <bool options::TextOptions::* Member>
PyResult<Ref> get_text_flag(Borrowed self) {
  return read_text(self, [](const options::TextOptions& t) -> PyResult<Ref> { return bool_object(t.*Member); });
}
// Name is the attribute, used when deletion is refused; Argument is what the note on a failed
// conversion shows. They differ for parse_mtime, whose argument is noted as `value`.
template <bool options::TextOptions::* Member, FixedString Name, FixedString Argument>
PyStatus set_text_flag(Borrowed self, Borrowed value) {
  KS_PY_TRY(refuse_delete(value, Name.data));
  KS_PY_ASSIGN(bool flag, converted<bool>(value, Argument.data));
  return mutate_text(self, [&](options::TextOptions& t) -> PyStatus {
    t.*Member = flag;
    return {};
  });
}

PyResult<Ref> get_leading_fragment(Borrowed self) {
  return read_text(self, [](const options::TextOptions& t) {
    return py_text(options::leading_fragment_name(t.leading_fragment));
  });
}
PyStatus set_leading_fragment(Borrowed self, Borrowed value) {
  KS_PY_TRY(refuse_delete(value, "leading_fragment"));
  KS_PY_ASSIGN(std::string_view text, converted<std::string_view>(value, "treatment"));
  return mutate_text(self, [&](options::TextOptions& t) -> PyStatus {
    // The name is parsed inside the lock check, so a hashed object reports that it is frozen even
    // when the text is not a known treatment.
    KS_PY_ASSIGN(t.leading_fragment, from_core(options::parse_leading_fragment(text)));
    return {};
  });
}

PyResult<Ref> get_max_record_byte_size(Borrowed self) {
  return read_text(self, [](const options::TextOptions& t) { return optional_u64(t.max_record_byte_size); });
}
PyStatus set_max_record_byte_size(Borrowed self, Borrowed value) {
  KS_PY_TRY(refuse_delete(value, "max_record_byte_size"));
  KS_PY_ASSIGN(auto size, optional_converted<uint64_t>(value, "size"));
  return mutate_text(self, [&](options::TextOptions& t) -> PyStatus {
    // None clears the limit. A 0 is stored as given, without the test that set_batch_row_size
    // makes.
    t.max_record_byte_size = size;
    return {};
  });
}

PyResult<Ref> get_start_rownum(Borrowed self) {
  return read_text(self, [](const options::TextOptions& t) -> PyResult<Ref> {
    if (!t.start_rownum) return Ref::none();
    return checked(PyLong_FromLongLong(*t.start_rownum));
  });
}
PyStatus set_start_rownum(Borrowed self, Borrowed value) {
  KS_PY_TRY(refuse_delete(value, "start_rownum"));
  return mutate_text(self, [&](options::TextOptions& t) -> PyStatus {
    // bool is refused for the reason given in set_commit_row_size. Since the tests run inside
    // mutate_text, a hashed object reports its lock before any complaint about the type.
    if (PyBool_Check(value.get())) {
      return raise_message(PyExc_TypeError, "start_rownum must be an integer or None, not bool");
    }
    if (value.get() == Py_None) {
      t.start_rownum.reset();
      return {};
    }
    KS_PY_ASSIGN(int64_t first, FromPython<int64_t>::convert(value));
    // The number is signed, so numbering may start below zero, and 0 is a real start and not a way
    // to switch the column off; None does that.
    t.start_rownum = first;
    return {};
  });
}

PyResult<Ref> get_rowheader(Borrowed self) {
  return read_text(self, [](const options::TextOptions& t) -> PyResult<Ref> {
    if (!t.rowheader) return Ref::none();
    // Gives back the pattern's source text and not its compiled form, so the state can be pickled
    // and set_rowheader can take it again.
    return py_text(t.rowheader->pattern.view());
  });
}
PyStatus set_rowheader(Borrowed self, Borrowed value) {
  KS_PY_TRY(refuse_delete(value, "rowheader"));
  KS_PY_ASSIGN(auto pattern, optional_converted<std::string_view>(value, "rowheader"));
  return mutate_text(self, [&](options::TextOptions& t) -> PyStatus {
    // Clearing and setting both pass through options::set_rowheader. Do not assign `t.rowheader`
    // directly: get_capture_names reads the separate `capture_fields`, and no other code here
    // updates it.
    return from_core(options::set_rowheader(t, pattern));
  });
}

PyResult<Ref> pattern_list(const std::vector<options::ByteRegex>& patterns) {
  KS_PY_ASSIGN(Ref list, checked(PyList_New(static_cast<Py_ssize_t>(patterns.size()))));
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    KS_PY_ASSIGN(Ref text, py_text(patterns[i].pattern.view()));
    // PyList_SET_ITEM takes over the reference, hence release(). If a later text fails, the list
    // is freed with its remaining slots still null, which CPython allows.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), text.release());
  }
  return list;
}

// A sequence of str (a lone str is refused), converted before the lock.
PyResult<std::vector<std::string_view>> pattern_texts(Borrowed value, const char* name) {
  // A str is itself a sequence in Python, so without the first test `lstrip = "ab"` would be read
  // as the two patterns `a` and `b`. Objects that are not sequences, such as a set or a number,
  // get the same message.
  if (PyUnicode_Check(value.get()) || !PySequence_Check(value.get())) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'Sequence'", Py_TYPE(value.get())->tp_name);
    note_processing(name);
    return error_set();
  }
  Py_ssize_t n = PySequence_Size(value.get());
  if (n < 0) return error_set();
  std::vector<std::string_view> texts;
  for (Py_ssize_t i = 0; i < n; ++i) {
    // The list keeps its items alive for as long as the views are used.
    Ref item = Ref::steal(PySequence_GetItem(value.get(), i));
    if (!item) return error_set();
    KS_PY_ASSIGN(std::string_view text, converted<std::string_view>(item.borrow(), name));
    texts.push_back(text);
  }
  return texts;
}

template <options::StripSide Side>
PyResult<Ref> get_strip(Borrowed self) {
  return read_text(self, [](const options::TextOptions& t) {
    // Side is fixed at compile time, so each instantiation reads one list. Having one template per
    // direction keeps lstrip and rstrip from drifting apart.
    return pattern_list(Side == options::StripSide::Front ? t.lstrip : t.rstrip);
  });
}
template <options::StripSide Side>
PyStatus set_strip(Borrowed self, Borrowed value) {
  const char* name = Side == options::StripSide::Front ? "lstrip" : "rstrip";
  KS_PY_TRY(refuse_delete(value, name));
  // Hold the items as a list so that the text views stay valid.
  KS_PY_ASSIGN(auto texts, pattern_texts(value, name));
  KS_PY_ASSIGN(Ref keep, checked(PySequence_List(value.get())));
  return mutate_text(self,
                     [&](options::TextOptions& t) -> PyStatus { return from_core(options::set_strip(t, Side, texts)); });
}

// Answers bytes even when the separator was assigned as a str, because only the resulting bytes
// are held.
PyResult<Ref> get_linesep(Borrowed self) {
  return read_text(self, [](const options::TextOptions& t) -> PyResult<Ref> {
    if (!t.linesep) return Ref::none();
    return bytes_object(*t.linesep);
  });
}
PyStatus set_linesep(Borrowed self, Borrowed value) {
  KS_PY_TRY(refuse_delete(value, "linesep"));
  return mutate_text(self, [&](options::TextOptions& t) -> PyStatus {
    if (value.get() == Py_None) {
      t.linesep.reset();
      return {};
    }
    // A str goes through parse_linesep, whereas bytes go straight to linesep_from_bytes. The
    // getter and state_of both give bytes, so an unpickled object takes the second route.
    if (PyUnicode_Check(value.get())) {
      KS_PY_ASSIGN(std::string_view text, str_utf8(value));
      KS_PY_ASSIGN(t.linesep, from_core(options::parse_linesep(text)));
      return {};
    }
    KS_PY_ASSIGN(std::optional<std::string> bytes, bytes_like(value));
    if (!bytes) return raise_message(PyExc_TypeError, "linesep must be str, bytes, bytearray, memoryview, or None");
    KS_PY_ASSIGN(t.linesep, from_core(options::linesep_from_bytes(*bytes)));
    return {};
  });
}

PyResult<Ref> get_rename_columns(Borrowed self) {
  return read_text(self, [](const options::TextOptions& t) -> PyResult<Ref> {
    // The views point into the held names and are valid because read keeps the borrow. Sorting
    // fixes the order of insertion, and a dict keeps that order, so Python sees the renames
    // ordered by column name.
    std::vector<std::pair<std::string_view, std::string_view>> sorted;
    for (const auto& [from, to] : t.rename_columns) sorted.emplace_back(from.view(), to.view());
    std::sort(sorted.begin(), sorted.end());
    KS_PY_ASSIGN(Ref dict, checked(PyDict_New()));
    for (const auto& [from, to] : sorted) {
      KS_PY_ASSIGN(Ref key, py_text(from));
      KS_PY_ASSIGN(Ref val, py_text(to));
      if (PyDict_SetItem(dict.get(), key.get(), val.get()) < 0) return error_set();
    }
    return dict;
  });
}

// Inserts a pair in key order, replacing an earlier value of the same key.
void put_rename(std::vector<std::pair<Text, Text>>& map, std::string_view from, std::string_view to) {
  // The map must already be sorted by key, as lower_bound requires. With entries a and c, adding b
  // finds c and inserts before it; adding a again finds a itself and replaces its value. Names are
  // compared as bytes, so `B` sorts before `a`.
  auto at = std::lower_bound(map.begin(), map.end(), from,
                             [](const auto& entry, std::string_view key) { return entry.first.view() < key; });
  if (at != map.end() && at->first.view() == from) {
    at->second = Text::copy_unchecked(to);
  } else {
    map.emplace(at, Text::copy_unchecked(from), Text::copy_unchecked(to));
  }
}

PyStatus set_rename_columns(Borrowed self, Borrowed value) {
  KS_PY_TRY(refuse_delete(value, "rename_columns"));
  return mutate_text(self, [&](options::TextOptions& t) -> PyStatus {
    t.rename_columns.clear();
    if (value.get() == Py_None) return {};
    // An ordinary dict is accepted at once; the import of collections.abc is needed only for other
    // types, to recognise mappings that do not derive from dict.
    bool mapping = PyDict_Check(value.get());
    if (!mapping) {
      KS_PY_ASSIGN(Ref abc, checked(PyImport_ImportModule("collections.abc")));
      KS_PY_ASSIGN(Ref mapping_type, checked(PyObject_GetAttrString(abc.get(), "Mapping")));
      // PyObject_IsInstance has three answers: 1, 0 and -1 for a raised exception. The -1 has to
      // be handled before the result is used as a truth value.
      int is = PyObject_IsInstance(value.get(), mapping_type.get());
      if (is < 0) return error_set();
      mapping = is == 1;
    }
    if (!mapping) return raise_message(PyExc_TypeError, "rename_columns expects a mapping of column name to name");
    KS_PY_ASSIGN(Ref items, checked(PyObject_CallMethod(value.get(), "items", nullptr)));
    KS_PY_ASSIGN(Ref iterator, checked(PyObject_GetIter(items.get())));
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
      if (!PyTuple_Check(item.get())) return raise_message(PyExc_TypeError, "rename_columns expects name/name pairs");
      // PySequence_GetItem checks the index, so a tuple with fewer than two items raises
      // IndexError. Items beyond the second are not looked at.
      KS_PY_ASSIGN(Ref from, checked(PySequence_GetItem(item.get(), 0)));
      KS_PY_ASSIGN(Ref to, checked(PySequence_GetItem(item.get(), 1)));
      // Both views point into the strings held by `from` and `to`, which live until the end of
      // this pass; put_rename makes the copies that stay.
      KS_PY_ASSIGN(std::string_view from_text, FromPython<std::string_view>::convert(from.borrow()));
      KS_PY_ASSIGN(std::string_view to_text, FromPython<std::string_view>::convert(to.borrow()));
      put_rename(t.rename_columns, from_text, to_text);
    }
    // Separates a finished iteration from a failed one, as in set_key_value_metadata.
    if (PyErr_Occurred()) return error_set();
    return {};
  });
}

PyResult<Ref> get_capture_names(Borrowed self) {
  return read_text(self, [](const options::TextOptions& t) {
    // Views into the capture fields suffice here, because py_text_tuple builds its strings while
    // the borrow is still held.
    std::vector<std::string_view> names;
    for (const auto& f : t.capture_fields) names.push_back(f.name().view());
    return py_text_tuple(names);
  });
}

PyResult<Ref> source_field(Borrowed self) {
  return read_text(self, [](const options::TextOptions& t) -> PyResult<Ref> {
    KS_PY_ASSIGN(field::Field root, from_core(text::text_source_field(t)));
    return new_field_object(std::move(root));
  });
}

// ---- Methods -------------------------------------------------------------------

PyResult<Ref> require_field(Borrowed self) {
  return read(self, [](const RecordOptions& o) -> PyResult<Ref> {
    // The strict counterpart of get_field, which answers None in this case. The error is a
    // ValueError, and the object is left unchanged.
    if (!o.common().field) {
      return raise_message(PyExc_ValueError,
                           "invalid record value at $: expected a declared field to write records; call with_field "
                           "or with_dtype first");
    }
    return new_field_object(*o.common().field);
  });
}

PyResult<Ref> remove_field(Borrowed self) {
  std::optional<field::Field> removed;
  // The field is copied out and cleared under the write borrow, and the Python object is built
  // after the borrow has ended. Since this goes through mutate, a hashed object refuses the call
  // even when no field is declared.
  KS_PY_TRY(mutate(self, [&](RecordOptions& o) -> PyStatus {
    removed = o.common().field;
    options::set_record_options_field(o, std::nullopt);
    return {};
  }));
  if (!removed) return Ref::none();
  return new_field_object(std::move(*removed));
}

// ---- Sections ------------------------------------------------------------------

PyResult<Ref> get_select(Borrowed self) {
  return read(self, [](const RecordOptions& o) { return new_selector_object(o.common().select); });
}
PyResult<Ref> get_merge_by(Borrowed self) {
  return read(self, [](const RecordOptions& o) { return new_selector_object(o.common().merge_by); });
}
PyResult<Ref> get_filter(Borrowed self) {
  return read(self, [](const RecordOptions& o) { return new_filter_object(o.common().filter.term()); });
}

// The whole plan these options run: the declared field's `create`, the
// `where`, `select` and `upsert by` sections and `max_row_size` as its limit.
PyResult<Ref> get_plan(Borrowed self) {
  return read(self, [](const RecordOptions& o) {
    const options::CommonRecordSettings& c = o.common();
    // Without a declared field the plan starts from the default one. The filter, selector and
    // limit are then overwritten in every case, so values the starting plan had for them do not
    // survive. For example, options selecting `a, b` with max_row_size 10 give a plan with that
    // selector and limit 10; max_byte_size is not carried over.
    expression::Plan plan = c.field ? expression::plan_from_field(*c.field) : expression::default_plan();
    plan.filter = c.filter.term();
    plan.selector = c.select;
    // A merge_by that selects everything is not written into the plan, which then keeps what it
    // had from the starting plan. The keys go in through plan_with_merge_by instead of a plain
    // assignment like the lines around it.
    if (!c.merge_by.is_all()) plan = expression::plan_with_merge_by(std::move(plan), c.merge_by);
    plan.limit = c.max_row_size;
    return new_plan_object(std::move(plan));
  });
}

PyStatus set_select(Borrowed self, Borrowed value) {
  KS_PY_TRY(refuse_delete(value, "select"));
  // Converted before the write borrow is taken, so a value that cannot be read leaves both the
  // options and their borrow state alone.
  KS_PY_ASSIGN(expression::Selector selector, selector_from_python(value));
  return mutate(self, [&](RecordOptions& o) -> PyStatus {
    options::set_record_select(o, std::move(selector));
    return {};
  });
}

PyStatus set_merge_by(Borrowed self, Borrowed value) {
  KS_PY_TRY(refuse_delete(value, "merge_by"));
  KS_PY_ASSIGN(expression::Selector keys, selector_from_python(value));
  // The keys are checked before mutate, so a selector that cannot serve as merge keys never
  // reaches the options. apply_selector makes the same check when state is restored, and any new
  // way to set the keys needs it too.
  KS_PY_TRY(from_core(options::check_merge_keys(keys)));
  return mutate(self, [&](RecordOptions& o) -> PyStatus {
    options::set_record_merge_by(o, std::move(keys));
    return {};
  });
}

PyStatus set_filter(Borrowed self, Borrowed value) {
  KS_PY_TRY(refuse_delete(value, "filter"));
  KS_PY_ASSIGN(expression::Term term, filter_from_python(value));
  return mutate(self, [&](RecordOptions& o) -> PyStatus {
    o.common().filter = expression::Filter(std::move(term));
    return {};
  });
}

PyStatus set_plan(Borrowed self, Borrowed value) {
  KS_PY_TRY(refuse_delete(value, "plan"));
  KS_PY_ASSIGN(expression::Plan plan, plan_from_python(value));
  KS_PY_TRY(from_core(options::check_plan_for_options(plan)));
  return mutate(self, [&](RecordOptions& o) -> PyStatus {
    // The plan is applied to a copy, which replaces the held options only on success.
    // set_options_from_plan may touch several settings, and without the copy a failure part-way
    // would leave a mixture of old and new ones.
    RecordOptions changed = o;
    KS_PY_TRY(from_core(options::set_options_from_plan(changed, plan)));
    o = std::move(changed);
    return {};
  });
}

PyResult<Ref> partition_pairs(Borrowed self) {
  return read(self, [](const RecordOptions& o) -> PyResult<Ref> {
    const std::vector<std::pair<std::string, std::string>> pairs = iobase::filter_partition_pairs(o.common().filter);
    KS_PY_ASSIGN(Ref list, checked(PyList_New(static_cast<Py_ssize_t>(pairs.size()))));
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      KS_PY_ASSIGN(Ref column, py_text(pairs[i].first));
      KS_PY_ASSIGN(Ref value, py_text(pairs[i].second));
      KS_PY_ASSIGN(Ref pair, checked(PyTuple_Pack(2, column.get(), value.get())));
      // PyTuple_Pack took its own references to column and value, while the list slot takes over
      // the one to `pair`, so only `pair` is released.
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair.release());
    }
    return list;
  });
}

// A TextOptions hashes its text settings alone; a RecordOptions hashes its
// encoding's word before its settings.
uint64_t options_stable_hash(Borrowed self, const RecordOptions& o) {
  // The class decides, not the held options: a RecordOptions for text/plain and a TextOptions with
  // equal settings go to different functions. Dictionaries are unaffected, since options_compare
  // does not treat objects of different classes as equal.
  if (is_text_class(self)) return options::text_options_stable_hash(*o.text());
  return options::record_options_stable_hash(o);
}

// Computes the same number as options_hash starts from but only reads, so the object is not locked
// and its settings can still be changed afterwards.
PyResult<Ref> stable_hash(Borrowed self) {
  return read(self, [self](const RecordOptions& o) {
    return checked(PyLong_FromUnsignedLongLong(options_stable_hash(self, o)));
  });
}

PyResult<uint64_t> options_hash(Borrowed self) {
  OptionsObject* o = object_of(self);
  // Hashing writes the lock flag, so it needs the exclusive borrow that a change would need, where
  // stable_hash is content with a shared one.
  KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
  // Set before the hash is computed and never reset, so later hashes of the same object cannot
  // differ. From here on each setter, and remove_field, fails in mutate; a copy is the way to a
  // changeable object.
  o->value.locked = true;
  return options_stable_hash(self, o->value.options);
}

PyResult<Ref> options_compare(Borrowed self, Borrowed other, int op) {
  // The types must be identical. For a RecordOptions against a TextOptions both sides answer
  // NotImplemented, after which Python makes `==` False and `<` a TypeError.
  if (Py_TYPE(other.get()) != Py_TYPE(self.get())) return not_implemented();
  OptionsObject* b = object_of(other);
  // The other operand needs a borrow of its own, held until the comparison is done. If it cannot
  // be had, the error is dropped and the answer is NotImplemented; a failing borrow on `self`,
  // taken by read below, is returned as an error.
  PyResult<SharedBorrow> other_hold = SharedBorrow::take(b->borrow);
  if (!other_hold) {
    PyErr_Clear();
    return not_implemented();
  }
  return read(self, [&](const RecordOptions& a) {
    // The three-way result is reduced to -1, 0 or 1, and compare_answer then turns it into the
    // answer for the requested operator.
    auto c = options::compare_record_options(a, b->value.options);
    return compare_answer(c < 0 ? -1 : (c > 0 ? 1 : 0), op);
  });
}

PyResult<Ref> options_copy(Borrowed self) {
  // Keeps the exact type of the source, so copying a TextOptions gives a TextOptions. The lock is
  // not copied, which makes this the way to change the settings of a hashed object.
  return read(self, [&](const RecordOptions& o) { return new_options(Py_TYPE(self.get()), o); });
}
// Does not read the memo argument: within one deepcopy call this function never looks up or
// records an earlier copy itself.
PyResult<Ref> options_deepcopy(Call& c) { return options_copy(c.self()); }

// ---- Pickle state -----------------------------------------------------------------

PyStatus put(Borrowed dict, const char* key, PyResult<Ref> value) {
  // Accepts a result and not a finished object, so callers can nest the building call directly and
  // its failure passes through before the dict is touched. The dict takes its own reference, and
  // the one held by `value` is dropped on return.
  if (!value) return std::unexpected(value.error());
  if (PyDict_SetItemString(dict.get(), key, value->get()) < 0) return error_set();
  return {};
}

// Writes the settings as a plain dict for both pickling and repr. The keys must agree with the
// StateKey tables below: from_pickle refuses a state that lacks a common key, and a key written
// here but listed in no table would be lost on restoring. The lock is deliberately not a key, so
// restored objects start changeable.
PyResult<Ref> state_of(const RecordOptions& o) {
  const auto& c = o.common();
  KS_PY_ASSIGN(Ref state, checked(PyDict_New()));
  Borrowed d = state.borrow();
  // from_pickle reads this entry before all others, because it decides which kind of options is
  // built and so which of the remaining keys apply.
  KS_PY_TRY(put(d, "media_type", py_text(o.mime_type().text())));
  KS_PY_TRY(put(d, "name", py_text(c.name.view())));
  KS_PY_TRY(put(d, "field", c.field ? new_field_object(*c.field) : PyResult<Ref>(Ref::none())));
  KS_PY_TRY(put(d, "safe", bool_object(c.safe)));
  KS_PY_TRY(put(d, "batch_row_size", optional_u64(c.batch_row_size)));
  KS_PY_TRY(put(d, "commit_row_size", optional_u64(c.commit_row_size)));
  KS_PY_TRY(put(d, "max_row_size", optional_u64(c.max_row_size)));
  KS_PY_TRY(put(d, "max_byte_size", optional_u64(c.max_byte_size)));
  KS_PY_TRY(put(d, "level", checked(PyLong_FromLong(c.level))));
  // Selectors and the filter are stored as text and not as expression objects, which is why
  // restoring uses the apply_ functions instead of the property setters.
  KS_PY_TRY(put(d, "merge_by", py_text(c.merge_by.text())));
  KS_PY_TRY(put(d, "select", py_text(c.select.text())));
  KS_PY_TRY(put(d, "filter", py_text(c.filter.text())));
  if (const options::TextOptions* t = o.text()) {
    KS_PY_TRY(put(d, "framing", bool_object(t->framing)));
    KS_PY_TRY(put(d, "leading_fragment", py_text(options::leading_fragment_name(t->leading_fragment))));
    KS_PY_TRY(put(d, "max_record_byte_size", optional_u64(t->max_record_byte_size)));
    KS_PY_TRY(put(d, "start_rownum",
                  t->start_rownum ? checked(PyLong_FromLongLong(*t->start_rownum)) : PyResult<Ref>(Ref::none())));
    KS_PY_TRY(put(d, "parse_mtime", bool_object(t->parse_mtime)));
    KS_PY_TRY(put(d, "rowheader", t->rowheader ? py_text(t->rowheader->pattern.view()) : PyResult<Ref>(Ref::none())));
    KS_PY_TRY(put(d, "lstrip", pattern_list(t->lstrip)));
    KS_PY_TRY(put(d, "rstrip", pattern_list(t->rstrip)));
    KS_PY_TRY(put(d, "linesep", t->linesep ? bytes_object(*t->linesep) : PyResult<Ref>(Ref::none())));
    KS_PY_TRY(put(d, "autotype", bool_object(t->autotype)));
    KS_PY_TRY(put(d, "timezone", timezone_object(t->timezone)));
    // Renames are part of the settings: a state without them would lose
    // them on every pickle round trip.
    KS_PY_ASSIGN(Ref renames, checked(PyDict_New()));
    for (const auto& [from, to] : t->rename_columns) {
      KS_PY_ASSIGN(Ref key, py_text(from.view()));
      KS_PY_ASSIGN(Ref val, py_text(to.view()));
      if (PyDict_SetItem(renames.get(), key.get(), val.get()) < 0) return error_set();
    }
    KS_PY_TRY(put(d, "rename_columns", std::move(renames)));
  }
  if (const options::AvroOptions* a = o.avro()) {
    KS_PY_TRY(put(d, "block_codec", py_text(a->block_codec.view())));
    // The key is left out when no marker is set. from_pickle treats it as optional and keeps the
    // default in that case.
    if (a->sync_marker) {
      KS_PY_TRY(put(d, "sync_marker", bytes_object(std::string_view(
                                          reinterpret_cast<const char*>(a->sync_marker->data()), 16))));
    }
  }
  if (const options::ParquetOptions* p = o.parquet()) {
    KS_PY_TRY(put(d, "compression", py_text(options::parquet_compression_text(p->compression))));
    KS_PY_TRY(put(d, "max_row_group_size", checked(PyLong_FromUnsignedLongLong(p->max_row_group_size))));
    KS_PY_ASSIGN(Ref metadata, checked(PyDict_New()));
    for (const auto& [k, v] : p->key_value_metadata) {
      KS_PY_ASSIGN(Ref key, py_text(k.view()));
      KS_PY_ASSIGN(Ref val, v ? py_text(v->view()) : PyResult<Ref>(Ref::none()));
      if (PyDict_SetItem(metadata.get(), key.get(), val.get()) < 0) return error_set();
    }
    KS_PY_TRY(put(d, "key_value_metadata", std::move(metadata)));
  }
  return state;
}

PyResult<Ref> options_state(Borrowed self) {
  return read(self, [](const RecordOptions& o) { return state_of(o); });
}

// Answers `(rebuild, (state,))`, so unpickling calls the class's `_from_pickle` with the state as
// its single argument. The function is looked up on the object's own type, which brings a
// TextOptions back as a TextOptions.
PyResult<Ref> options_reduce(Borrowed self) {
  KS_PY_ASSIGN(Ref state, options_state(self));
  KS_PY_ASSIGN(Ref rebuild, checked(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self.get())),
                                                           "_from_pickle")));
  return checked(Py_BuildValue("(O(O))", rebuild.get(), state.get()));
}

// Shows the pickle state as a call, for instance `TextOptions._from_pickle({'media_type':
// 'text/plain', ...})`. Each key added to state_of therefore appears in the repr too.
PyResult<Ref> options_repr(Borrowed self) {
  KS_PY_ASSIGN(Ref state, options_state(self));
  KS_PY_ASSIGN(Ref text, checked(PyObject_Repr(state.get())));
  KS_PY_ASSIGN(std::string_view body, str_utf8(text.borrow()));
  return py_text(std::string(class_name(self)) + "._from_pickle(" + std::string(body) + ")");
}

// For keys that must be present. The result is borrowed from the dict, so it is valid only while
// the state keeps that entry. A stored None counts as present and goes on to the setter.
PyResult<Borrowed> state_item(Borrowed state, const char* key) {
  PyObject* value = PyDict_GetItemString(state.get(), key);
  if (value == nullptr) {
    if (PyErr_Occurred()) return error_set();
    return raise_message(PyExc_ValueError, std::string("native pickle state is missing \"") + key + "\"");
  }
  return Borrowed(value);
}

// "*", "* exclude (a, b)" or "a, b", as Selector::text writes them.
using Setter = PyStatus (*)(Borrowed, Borrowed);

// Pairs a state key with the function that applies it. Most are the property setters themselves,
// so restored values meet the same conversions and checks as assigned ones, lock test included;
// the test passes because the object under construction has not been hashed.
struct StateKey {
  const char* key;
  Setter apply;
};

// Restores a selector from its text form. The merge flag picks the name in the note, the extra key
// check and the target setting. Parsing and checking are both finished before the write borrow is
// taken.
PyStatus apply_selector(Borrowed self, Borrowed value, bool merge) {
  KS_PY_ASSIGN(std::string_view text, converted<std::string_view>(value, merge ? "merge_by" : "select"));
  KS_PY_ASSIGN(expression::Selector selector, from_core(expression::parse_selector_text(text)));
  if (merge) KS_PY_TRY(from_core(options::check_merge_keys(selector)));
  return mutate(self, [&](RecordOptions& o) -> PyStatus {
    if (merge) {
      options::set_record_merge_by(o, std::move(selector));
    } else {
      options::set_record_select(o, std::move(selector));
    }
    return {};
  });
}
PyStatus apply_merge_by(Borrowed self, Borrowed value) { return apply_selector(self, value, true); }
PyStatus apply_select(Borrowed self, Borrowed value) { return apply_selector(self, value, false); }

PyStatus apply_filter(Borrowed self, Borrowed value) {
  KS_PY_ASSIGN(std::string_view text, converted<std::string_view>(value, "filter"));
  return mutate(self, [&](RecordOptions& o) -> PyStatus {
    // The text is wrapped in a string scalar so that filter_from_value can read it. The attribute
    // setter does not come this way: it uses filter_from_python.
    KS_PY_ASSIGN(o.common().filter,
                 from_core(expression::filter_from_value(scalar::Scalar::string(Text::copy_unchecked(text)))));
    return {};
  });
}

// Keys required in each state, applied from top to bottom. `name` has to stay ahead of `field`,
// because set_field converts the value with the name the options hold at that time.
constexpr StateKey kCommonKeys[] = {
    {"name", &set_name},
    {"field", &set_field},
    {"safe", &set_safe},
    {"batch_row_size", &set_batch_row_size},
    {"commit_row_size", &set_commit_row_size},
    {"max_row_size", &set_bound<&options::CommonRecordSettings::max_row_size, "max_row_size">},
    {"max_byte_size", &set_bound<&options::CommonRecordSettings::max_byte_size, "max_byte_size">},
    {"level", &set_level},
    {"merge_by", &apply_merge_by},
    {"select", &apply_select},
    {"filter", &apply_filter},
};

// Required as well, but only when the media type gives options with a text record. Apart from
// set_timezone, the setters listed here dereference that record without a test.
constexpr StateKey kTextKeys[] = {
    {"framing", &set_text_flag<&options::TextOptions::framing, "framing", "framing">},
    {"leading_fragment", &set_leading_fragment},
    {"max_record_byte_size", &set_max_record_byte_size},
    {"start_rownum", &set_start_rownum},
    {"parse_mtime", &set_text_flag<&options::TextOptions::parse_mtime, "parse_mtime", "value">},
    {"rowheader", &set_rowheader},
    {"lstrip", &set_strip<options::StripSide::Front>},
    {"rstrip", &set_strip<options::StripSide::Back>},
    {"linesep", &set_linesep},
    {"autotype", &set_text_flag<&options::TextOptions::autotype, "autotype", "autotype">},
    {"timezone", &set_timezone},
};

// Optional keys: absent keeps the default.
constexpr StateKey kOptionalKeys[] = {
    {"rename_columns", &set_rename_columns}, {"block_codec", &set_block_codec},
    {"sync_marker", &set_sync_marker},       {"compression", &set_compression},
    {"max_row_group_size", &set_max_row_group_size}, {"key_value_metadata", &set_key_value_metadata},
};

// Rebuilds an object in three steps: the media type selects default options, an object of the
// class given by Cell is made from them, and the state's entries are applied through the setter
// tables. An error at any step drops the half-built object, so the caller gets either a complete
// one or an exception.
template <TypeCell& Cell>
PyResult<Ref> from_pickle(Call& c) {
  Borrowed state = c.arg(0);
  if (!PyDict_Check(state.get())) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyDict'", Py_TYPE(state.get())->tp_name);
    note_processing("state");
    return error_set();
  }
  KS_PY_ASSIGN(Borrowed media, state_item(state, "media_type"));
  // The lambda is called on the spot, so that its two fallible steps yield one result to assign.
  KS_PY_ASSIGN(RecordOptions base, [&]() -> PyResult<RecordOptions> {
    KS_PY_ASSIGN(media_type::MediaType type, media_type_from_python(media));
    return from_core(options::record_options_for_media_type(type.base()));
  }());
  // Must be taken before `base` is moved into the new object below, since the later loops still
  // depend on it.
  bool text = base.text() != nullptr;
  // A TextOptions without a text record would break what read_text relies on, so such a state is
  // refused before the object exists. The reverse is allowed: a RecordOptions may be restored from
  // a text/plain state.
  if (&Cell == &text_options_cell && !text) {
    return raise_message(PyExc_ValueError, "TextOptions pickle state must name text/plain");
  }
  KS_PY_ASSIGN(Ref object, new_options(Cell.get_or_panic(), std::move(base)));
  for (const StateKey& k : kCommonKeys) {
    KS_PY_ASSIGN(Borrowed value, state_item(state, k.key));
    KS_PY_TRY(k.apply(object.borrow(), value));
  }
  if (text) {
    for (const StateKey& k : kTextKeys) {
      KS_PY_ASSIGN(Borrowed value, state_item(state, k.key));
      KS_PY_TRY(k.apply(object.borrow(), value));
    }
  }
  // state_of writes the Parquet and Avro keys only for options of that encoding. A text state has
  // no `compression`, for instance, so set_compression, which would refuse it, is not called.
  for (const StateKey& k : kOptionalKeys) {
    PyObject* value = PyDict_GetItemString(state.get(), k.key);
    if (value == nullptr) {
      if (PyErr_Occurred()) return error_set();
      continue;
    }
    // set_rename_columns dereferences the text record without a test, so the key must be passed
    // over for other encodings. The remaining optional setters answer with a status of their own.
    if (std::string_view(k.key) == "rename_columns" && !text) continue;
    KS_PY_TRY(k.apply(object.borrow(), Borrowed(value)));
  }
  return object;
}

// ---- Constructors ------------------------------------------------------------------

PyResult<Ref> record_options_new(PyTypeObject* type, Call& c) {
  // Only base() of the media type is handed on to choose the options. The class comes from the
  // caller, so `RecordOptions("text/plain")` is a RecordOptions that has a text record.
  KS_PY_ASSIGN(media_type::MediaType media, media_type_from_python(c.arg(0)));
  KS_PY_ASSIGN(RecordOptions options, from_core(options::record_options_for_media_type(media.base())));
  return new_options(type, std::move(options));
}

// A plain RecordOptions whatever class it is called on.
PyResult<Ref> for_media_type(Call& c) { return record_options_new(record_options_cell.get_or_panic(), c); }

// Pairs the class with the default text options, which gives read_text and mutate_text the record
// they dereference.
PyResult<Ref> text_options_new(PyTypeObject* type, Call&) {
  return new_options(type, RecordOptions(options::text_options_default()));
}

// ---- Tables ----------------------------------------------------------------------------

#define KS_OPTION_PROPERTY(name, get, set) getter(name, get), setter(name, set)
// Expands to two table rows, with the docstring on the getter alone. The preprocessor splits
// arguments at commas outside parentheses, so a setter with several template arguments, such as
// set_bound with a member and a name, is wrapped in parentheses where the macro is used.
#define KS_DOCUMENTED_PROPERTY(name, get, set, doc) getter(name, get, doc), setter(name, set)

// The members every record option class shares.
#define KS_SHARED_OPTION_MEMBERS \
    getter("mime_type", &get_mime_type), \
    KS_DOCUMENTED_PROPERTY("name", &get_name, &set_name, \
                           "The root Field name: what an inferred root is called, and the name of the built `field`."), \
    KS_DOCUMENTED_PROPERTY("field", &get_field, &set_field, \
                           "The declared root field, the `create` section of the plan; `None` when the shape is inferred from the rows."), \
    KS_DOCUMENTED_PROPERTY("safe", &get_safe, &set_safe, \
                           "Whether a cast may null a value it cannot convert."), \
    KS_DOCUMENTED_PROPERTY("batch_row_size", &get_batch_row_size, &set_batch_row_size, \
                           "The row-per-batch bound; never 0."), \
    KS_DOCUMENTED_PROPERTY("commit_row_size", &get_commit_row_size, &set_commit_row_size, \
                           "The streamed-write publication cadence in rows: `None` publishes once after the source ends; a positive " \
                           "value publishes each complete group of that many incoming rows and the final remainder."), \
    KS_DOCUMENTED_PROPERTY("max_row_size", &get_bound<&options::CommonRecordSettings::max_row_size>, \
                       (&set_bound<&options::CommonRecordSettings::max_row_size, "max_row_size">), \
                           "The bound on result rows in total, applied last; 0 is a valid bound (the shaped schema with no batches)."), \
    KS_DOCUMENTED_PROPERTY("max_byte_size", &get_bound<&options::CommonRecordSettings::max_byte_size>, \
                       (&set_bound<&options::CommonRecordSettings::max_byte_size, "max_byte_size">), \
                           "The bound on the result rows' Arrow in-memory bytes, counted uncompressed; a non-zero bound always yields " \
                           "at least one row, only 0 yields nothing."), \
    KS_DOCUMENTED_PROPERTY("level", &get_level, &set_level, \
                           "The compression level applied to a content coding, on the 0-to-9 scale."), \
    KS_DOCUMENTED_PROPERTY("merge_by", &get_merge_by, &set_merge_by, \
                           "The keys a write matches stored rows on, the plan's `upsert by`; empty means overwrite or append."), \
    KS_DOCUMENTED_PROPERTY("select", &get_select, &set_select, \
                           "The `select` section a read or write is shaped by; `select *` keeps every column."), \
    KS_DOCUMENTED_PROPERTY("filter", &get_filter, &set_filter, \
                           "The `where` section a read is pruned and filtered by; always true keeps every row."), \
    KS_DOCUMENTED_PROPERTY("plan", &get_plan, &set_plan, "The whole plan these options run."), \
    KS_DOCUMENTED_PROPERTY("timezone", &get_timezone, &set_timezone, \
                           "The time zone applied while autotyping offset-free timestamps (text options only)."), \
    getter("write_batch_row_size", &get_write_batch_row_size, \
           "The row bound a native-record write materializes in one batch.")

using RM = Members<"RecordOptions">;

// Members built on read_text or mutate_text must stay out of this table, because a RecordOptions
// for another encoding has no text record. `timezone` can be shared since its functions test for
// the record themselves.
const MemberRow kRecordOptionsMembers[] = {
    RM::method<"for_media_type($cls, media_type)", &for_media_type>(
        "Derive the options for the encoding a media type names."),
    RM::method<"require_field($self)", &require_field>("The declared field; refused when none is declared."),
    RM::method<"remove_field($self)", &remove_field>("Remove the declared field and answer it, or None."),
    RM::method<"partition_pairs($self)", &partition_pairs>(
        "A list of (column, value) pairs: the partition equalities the filter pins, spelled as partition paths spell "
        "them; what prunes a listing before anything is opened."),
    RM::method<"stable_hash($self)", &stable_hash>("Return the deterministic hash of the complete native configuration."),
    RM::method<"__copy__($self)", &options_copy>(),
    RM::method<"__deepcopy__($self, _memo)", &options_deepcopy>(),
    RM::method<"__reduce__($self)", &options_reduce>(),
    RM::method<"_from_pickle(state)", &from_pickle<record_options_cell>>(
        "Rebuild the complete configuration without carrying a transient hash lock."),
    RM::method<"apply_arrow_batch($self, batch, existing=None)", &options_apply_arrow_batch>(
        "Shape one `PyArrow` `RecordBatch` through these options."),
    RM::method<"apply_arrow_reader($self, reader, existing=None)", &options_apply_arrow_reader>(
        "Shape a whole reader the way `apply_arrow_batch` shapes one batch.\n\nStreamed: nothing is collected, "
        "each batch is shaped as it is pulled."),
    RM::method<"limit_arrow_reader($self, reader)", &options_limit_arrow_reader>(
        "Bound a reader by `max_row_size` and `max_byte_size`."),
    KS_SHARED_OPTION_MEMBERS,
    KS_DOCUMENTED_PROPERTY("compression", &get_compression, &set_compression,
                           "The page compression inside a Parquet file; `None` for the other encodings."),
    KS_DOCUMENTED_PROPERTY("max_row_group_size", &get_max_row_group_size, &set_max_row_group_size,
                           "The maximum rows per Parquet row group."),
    KS_DOCUMENTED_PROPERTY("key_value_metadata", &get_key_value_metadata, &set_key_value_metadata,
                           "The file-level metadata written into the Parquet footer."),
    KS_DOCUMENTED_PROPERTY("block_codec", &get_block_codec, &set_block_codec,
                           "The Avro block codec name, one of null, deflate, snappy, zstandard."),
    KS_DOCUMENTED_PROPERTY("sync_marker", &get_sync_marker, &set_sync_marker,
                           "The fixed sixteen-byte Avro synchronization marker, or `None` when unset."),
    RM::constructor<"RecordOptions(media_type)", &record_options_new>(),
    slot(Py_tp_repr, &unary_shim<&options_repr>),
    slot(Py_tp_richcompare, &richcompare_shim<&options_compare>),
    slot(Py_tp_hash, &hash_shim<&options_hash>),
};

using TM = Members<"TextOptions">;

// The shared properties come from the macro, but the shared methods are written out in both
// tables, so a method meant for both classes has to be added twice. `_from_pickle` differs between
// them in the cell it is instantiated with.
const MemberRow kTextOptionsMembers[] = {
    TM::method<"source_field($self)", &source_field>("The columns a text read answers, built without reading anything."),
    TM::method<"require_field($self)", &require_field>("The declared field; refused when none is declared."),
    TM::method<"remove_field($self)", &remove_field>("Remove the declared field and answer it, or None."),
    TM::method<"partition_pairs($self)", &partition_pairs>(
        "A list of (column, value) pairs: the partition equalities the filter pins, spelled as partition paths spell "
        "them; what prunes a listing before anything is opened."),
    TM::method<"stable_hash($self)", &stable_hash>("Return the deterministic hash of the complete native configuration."),
    TM::method<"__copy__($self)", &options_copy>(),
    TM::method<"__deepcopy__($self, _memo)", &options_deepcopy>(),
    TM::method<"__reduce__($self)", &options_reduce>(),
    TM::method<"_from_pickle(state)", &from_pickle<text_options_cell>>(
        "Rebuild the complete configuration without carrying a transient hash lock."),
    TM::method<"apply_arrow_batch($self, batch, existing=None)", &options_apply_arrow_batch>(
        "Shape one `PyArrow` `RecordBatch` through these options."),
    TM::method<"apply_arrow_reader($self, reader, existing=None)", &options_apply_arrow_reader>(
        "Shape a whole reader the way `apply_arrow_batch` shapes one batch.\n\nStreamed: nothing is collected, "
        "each batch is shaped as it is pulled."),
    TM::method<"limit_arrow_reader($self, reader)", &options_limit_arrow_reader>(
        "Bound a reader by `max_row_size` and `max_byte_size`."),
    KS_SHARED_OPTION_MEMBERS,
    KS_DOCUMENTED_PROPERTY("framing", &get_text_flag<&options::TextOptions::framing>,
                           (&set_text_flag<&options::TextOptions::framing, "framing", "framing">),
                           "Whether physical lines are framed into logical records."),
    KS_DOCUMENTED_PROPERTY("leading_fragment", &get_leading_fragment, &set_leading_fragment,
                           "How framing handles physical lines before the first header."),
    KS_DOCUMENTED_PROPERTY("max_record_byte_size", &get_max_record_byte_size, &set_max_record_byte_size,
                           "The retained decoded-body byte limit for each logical record."),
    KS_DOCUMENTED_PROPERTY("start_rownum", &get_start_rownum, &set_start_rownum,
                           "The first emitted row number, or `None` when the column is omitted."),
    KS_DOCUMENTED_PROPERTY("parse_mtime", &get_text_flag<&options::TextOptions::parse_mtime>,
                           (&set_text_flag<&options::TextOptions::parse_mtime, "parse_mtime", "value">),
                           "Whether an `mtime` column states when each record was written."),
    KS_DOCUMENTED_PROPERTY("rowheader", &get_rowheader, &set_rowheader,
                           "The regex searched for a row header in each physical line."),
    KS_OPTION_PROPERTY("lstrip", &get_strip<options::StripSide::Front>, &set_strip<options::StripSide::Front>),
    KS_OPTION_PROPERTY("rstrip", &get_strip<options::StripSide::Back>, &set_strip<options::StripSide::Back>),
    KS_OPTION_PROPERTY("linesep", &get_linesep, &set_linesep),
    KS_OPTION_PROPERTY("autotype", &get_text_flag<&options::TextOptions::autotype>,
                       (&set_text_flag<&options::TextOptions::autotype, "autotype", "autotype">)),
    KS_DOCUMENTED_PROPERTY("rename_columns", &get_rename_columns, &set_rename_columns,
                           "The emitted name of each column, keyed by its default name.\n\nRenaming decides what a "
                           "column is called, never whether one exists: a key naming no column is refused, and "
                           "lifting an entry into a column of its own is the row header's job."),
    getter("capture_names", &get_capture_names,
           "The columns the compiled `rowheader` captures, in order.\n\nA read adds them after its fixed "
           "columns: the event columns, `body` and, under a retained limit, `dropped_byte_size`."),
    TM::constructor<"TextOptions()", &text_options_new>(),
    slot(Py_tp_repr, &unary_shim<&options_repr>),
    slot(Py_tp_richcompare, &richcompare_shim<&options_compare>),
    slot(Py_tp_hash, &hash_shim<&options_hash>),
};

#undef KS_OPTION_PROPERTY
#undef KS_DOCUMENTED_PROPERTY
#undef KS_SHARED_OPTION_MEMBERS

// The size and the deallocator both name OptionsObject and must keep doing so, because object_of
// reads instances of either class as that type.
const ClassSpec kRecordOptionsSpec{"RecordOptions",
                                   "The settings one record read or write takes.",
                                   nullptr,
                                   false,
                                   sizeof(OptionsObject),
                                   &dealloc_shim<OptionsObject>,
                                   kRecordOptionsMembers};

// Uses the same object layout as RecordOptions; the two specs differ in name, documentation and
// member table. Neither class derives from the other here, so code that accepts both has to test
// for both, as held_record_options does.
const ClassSpec kTextOptionsSpec{"TextOptions",
                                 "Flat settings for physical-line and framed `text/plain` records.",
                                 nullptr,
                                 false,
                                 sizeof(OptionsObject),
                                 &dealloc_shim<OptionsObject>,
                                 kTextOptionsMembers};

}  // namespace

TypeCell record_options_cell{kRecordOptionsSpec};
TypeCell text_options_cell{kTextOptionsSpec};

PyResult<std::optional<RecordOptions>> held_record_options(Borrowed o) {
  // An object of another type is not an error here: the answer is an empty optional, and the
  // caller can go on to try other readings. An error means that the borrow failed.
  if (!is_instance_of(o, record_options_cell.get_or_panic()) && !is_instance_of(o, text_options_cell.get_or_panic())) {
    return std::optional<RecordOptions>();
  }
  return read(o, [](const RecordOptions& options) -> PyResult<std::optional<RecordOptions>> {
    // The caller receives a copy, so later changes to the Python object do not reach it, and the
    // borrow ends with this call.
    return std::optional<RecordOptions>(options);
  });
}

PyResult<Ref> record_options_into_python(RecordOptions options) {
  // Options with a text record become a TextOptions and all others a RecordOptions, which keeps
  // the pairing read_text needs. The type is chosen before `options` is moved from.
  PyTypeObject* type = options.text() != nullptr ? text_options_cell.get_or_panic() : record_options_cell.get_or_panic();
  return new_options(type, std::move(options));
}

}  // namespace kestrum::py
