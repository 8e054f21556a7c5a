// The Python classes of text lines. A TextLine owns one native line and the
// deriver of its event columns; reads derive what they ask for, and the
// index setter and the entry changes take the line exclusively. TextEntry
// and TextEntries are snapshots: copies of entries that share the line's
// immutable byte pages and never change. TextLines steps a native line
// reader on the thread that made it.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrum/expression/parse.h"
#include "kestrum/mime_type/captured_line.h"
#include "kestrum/options/record_options.h"
#include "kestrum/scalar/scalar.h"
#include "kestrum/text/entry.h"
#include "kestrum/text/line.h"
#include "kestrum/uri/uri.h"
#include "kspy/expression/expression_objects.h"
#include "kspy/glue/args.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/object.h"
#include "kspy/glue/slots.h"
#include "kspy/glue/text.h"
#include "kspy/mime/mime_type_object.h"
#include "kspy/module.h"
#include "kspy/options/options_object.h"
#include "kspy/scalar/scalar_object.h"
#include "kspy/storage/handle_object.h"
#include "kspy/text/text_line_objects.h"
#include "kspy/uri/uri_object.h"

namespace kestrum::py {

namespace {

using text::TextEntries;
using text::TextEntry;
using text::TextLine;

using TextEntryObject = FrozenObject<TextEntry>;
using TextEntriesObject = FrozenObject<TextEntries>;

// The line and the deriver of its event columns belong together: line_from_parts builds the
// deriver from this line's own options. Code that puts another line in here has to build a new
// deriver as well, or the event columns would still follow the options of the old line.
struct LineState {
  TextLine line;
  std::unique_ptr<text::EventDeriver> deriver;
};
using TextLineObject = MutableObject<LineState>;

// Once finished is true the reader is null, so finished must be tested before the reader is used;
// text_lines_next keeps the two in step.
struct LinesState {
  std::unique_ptr<text::TextLineReader> reader;
  bool finished = false;
};
using TextLinesObject = ThreadBoundObject<LinesState>;
constexpr char kTextLinesPath[] = "_native::text::line::PyTextLines";

// ---- Shared conversions ------------------------------------------------------

// UTF-8 with every invalid sequence replaced by U+FFFD.
PyResult<Ref> lossy_text(std::string_view bytes) {
  // Because of "replace", bad bytes do not raise: the two bytes 0xFF 0x61 give U+FFFD followed by
  // "a". What checked still passes on are failures such as running out of memory.
  return checked(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace"));
}

PyResult<Ref> py_bytes(std::string_view bytes) {
  return checked(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

// The bytes of a str (its UTF-8), bytes, bytearray or memoryview; `refusal`
// for anything else. The answer is a copy.
PyResult<std::string> bytes_like(Borrowed o, std::string_view refusal) {
  PyObject* p = o.get();
  if (PyUnicode_Check(p)) {
    KS_PY_ASSIGN(std::string_view text, str_utf8(o));
    return std::string(text);
  }
  // The size comes from the object and not from a terminator, so zero bytes inside the value are
  // kept.
  if (PyBytes_Check(p)) return std::string(PyBytes_AS_STRING(p), static_cast<std::size_t>(PyBytes_GET_SIZE(p)));
  if (PyByteArray_Check(p)) {
    return std::string(PyByteArray_AS_STRING(p), static_cast<std::size_t>(PyByteArray_GET_SIZE(p)));
  }
  if (PyMemoryView_Check(p)) {
    Py_buffer view;
    // PyBUF_CONTIG_RO asks for one unbroken block, so a stepped view such as
    // memoryview(b"abcd")[::2] is refused with Python's error instead of being copied with the
    // skipped bytes.
    if (PyObject_GetBuffer(p, &view, PyBUF_CONTIG_RO) != 0) return error_set();
    // view.len counts bytes, not items: a view of 3 items of 4 bytes gives 12. The copy is made
    // before the release, after which the buffer must not be read.
    std::string copy(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len));
    PyBuffer_Release(&view);
    return copy;
  }
  return raise_message(PyExc_TypeError, refusal);
}

// A FieldPath object, or its text.
PyResult<expression::FieldPath> entry_path(Borrowed o) {
  // The path is copied out of the frozen object, so the result does not depend on o staying alive.
  if (is_field_path(o)) return as_object<FrozenObject<expression::FieldPath>>(o)->value;
  if (!PyUnicode_Check(o.get())) return raise_message(PyExc_TypeError, "expected a FieldPath or a path string");
  KS_PY_ASSIGN(std::string_view text, str_utf8(o));
  // Entry paths are written from the root "$" ("$.a.b", "$[0]"); the path
  // grammar itself starts at the first segment.
  if (text.starts_with('$')) {
    // "$.a.b" becomes "a.b", "$[0]" becomes "[0]", and "$" alone leaves an empty text for the
    // parser to judge. A path without "$" is parsed as written, so a leading dot is dropped only
    // after "$".
    text.remove_prefix(1);
    if (text.starts_with('.')) text.remove_prefix(1);
  }
  return from_core(expression::parse_field_path(text));
}

// A null pointer means that nothing was found and becomes None. Otherwise the entry is copied,
// since the pointer leads into a tree that the caller may be holding only under a borrow.
PyResult<Ref> optional_entry(const TextEntry* entry) {
  if (entry == nullptr) return Ref::none();
  return new_text_entry_object(*entry);
}

// ---- TextEntry ---------------------------------------------------------------------

const TextEntry& entry_of(Borrowed self) { return as_object<TextEntryObject>(self)->value; }

PyResult<Ref> entry_key(Borrowed self) { return lossy_text(entry_of(self).key.view()); }
PyResult<Ref> entry_value(Borrowed self) { return lossy_text(entry_of(self).value.view()); }
// The exact counterpart of key: where key shows U+FFFD for an invalid byte, this gives the byte
// itself.
PyResult<Ref> entry_key_bytes(Borrowed self) { return py_bytes(entry_of(self).key.view()); }
PyResult<Ref> entry_value_bytes(Borrowed self) { return py_bytes(entry_of(self).value.view()); }
PyResult<Ref> entry_entries(Borrowed self) {
  const TextEntry& e = entry_of(self);
  // An entry without a nested level gives None; a level that is present but empty gives a
  // TextEntries of length 0. Each read makes a new object from a copy.
  if (!e.entries) return Ref::none();
  return new_text_entries_object(*e.entries);
}

PyResult<Ref> entry_str(Borrowed self) {
  const TextEntry& e = entry_of(self);
  std::string out;
  text::write_entry_text(out, e);
  return lossy_text(out);
}

PyResult<Ref> entry_repr(Borrowed self) {
  std::string out = "TextEntry(";
  text::write_entry_text(out, entry_of(self));
  out.push_back(')');
  return lossy_text(out);
}

PyResult<Ref> entry_compare(Borrowed self, Borrowed other, int op) {
  // NotImplemented lets Python try the other operand and, for == and !=, fall back to identity, so
  // testing an entry == 1 gives False and not an error. Entries are frozen, so no borrow is
  // needed.
  if (!is_instance_of(other, text_entry_cell.get_or_panic())) return not_implemented();
  return compare_answer(text::compare_entries(entry_of(self), entry_of(other)), op);
}

// Comparison is defined without a hash slot, and Python gives such a class no inherited hash, so
// an entry can't be a dict key or set member.
const MemberRow kTextEntryMembers[] = {
    getter("key", &entry_key, "The key, as text."),
    getter("value", &entry_value, "The value, as text."),
    getter("key_bytes", &entry_key_bytes, "The key as the bytes of its range, for a reader that works in offsets."),
    getter("value_bytes", &entry_value_bytes, "The value as the bytes of its range."),
    getter("entries", &entry_entries),
    slot(Py_tp_str, &unary_shim<&entry_str>),
    slot(Py_tp_repr, &unary_shim<&entry_repr>),
    slot(Py_tp_richcompare, &richcompare_shim<&entry_compare>),
};

const ClassSpec kTextEntrySpec{"TextEntry",
                               "One key and value a line declared, with whatever it nested.",
                               nullptr,
                               false,
                               sizeof(TextEntryObject),
                               &dealloc_shim<TextEntryObject>,
                               kTextEntryMembers};

// ---- TextEntries -------------------------------------------------------------------

const TextEntries& entries_of(Borrowed self) { return as_object<TextEntriesObject>(self)->value; }

PyResult<uint64_t> entries_len(Borrowed self) { return entries_of(self).size(); }

PyResult<Ref> entry_at(const TextEntries& entries, int64_t position) {
  const int64_t n = static_cast<int64_t>(entries.size());
  // Negative positions count from the end: with 3 entries, -1 becomes 2, while -4 becomes -1 and
  // is refused like 3.
  if (position < 0) position += n;
  // The error has to be IndexError: iteration over the object goes through entries_item from 0
  // upwards and stops at that error.
  if (position < 0 || position >= n) return raise_message(PyExc_IndexError, "entry index out of range");
  return new_text_entry_object(entries[static_cast<std::size_t>(position)]);
}

PyObject* entries_subscript(PyObject* self, PyObject* key) noexcept {
  return run_object([&]() -> PyResult<Ref> {
    PyResult<int64_t> position = FromPython<int64_t>::convert(Borrowed(key));
    if (!position) {
      note_processing("index");
      return std::unexpected(position.error());
    }
    return entry_at(entries_of(self), *position);
  });
}

// Python falls back on this slot for iteration because the class has no iterator slot; each step
// makes a new TextEntry from a copy.
PyObject* entries_item(PyObject* self, Py_ssize_t position) noexcept {
  return run_object([&]() -> PyResult<Ref> { return entry_at(entries_of(self), position); });
}

PyResult<Ref> entries_str(Borrowed self) {
  std::string out;
  text::write_entries_text(out, entries_of(self));
  return lossy_text(out);
}

PyResult<Ref> entries_repr(Borrowed self) {
  std::string out = "TextEntries(";
  text::write_entries_text(out, entries_of(self));
  out.push_back(')');
  return lossy_text(out);
}

PyResult<Ref> entries_entry_by_path(Call& c) {
  KS_PY_ASSIGN(expression::FieldPath path, entry_path(c.arg(0)));
  // from_core has already turned a path that reaches nothing into an error, so found can be
  // dereferenced without a test.
  KS_PY_ASSIGN(const TextEntry* found, from_core(text::entry_by_path(entries_of(c.self()), path)));
  return new_text_entry_object(*found);
}

PyResult<Ref> entries_get_entry_by_path(Call& c) {
  KS_PY_ASSIGN(expression::FieldPath path, entry_path(c.arg(0)));
  // Only the missing entry is softened to None: a path that is malformed or of the wrong type
  // still raises in entry_path.
  return optional_entry(text::find_entry_by_path(entries_of(c.self()), path));
}

using EntriesM = Members<"TextEntries">;

const MemberRow kTextEntriesMembers[] = {
    EntriesM::method<"entry_by_path($self, path)", &entries_entry_by_path>(
        "The entry the path reaches within these entries and below; raises when it reaches none."),
    EntriesM::method<"get_entry_by_path($self, path)", &entries_get_entry_by_path>(
        "The entry the path reaches, or None."),
    slot(Py_tp_str, &unary_shim<&entries_str>),
    slot(Py_tp_repr, &unary_shim<&entries_repr>),
    slot(Py_mp_length, &length_shim<&entries_len>),
    slot(Py_sq_length, &length_shim<&entries_len>),
    slot(Py_mp_subscript, &entries_subscript),
    slot(Py_sq_item, &entries_item),
};

const ClassSpec kTextEntriesSpec{"TextEntries",
                                 "The entries of one level of a line's key/value tree, in order.",
                                 nullptr,
                                 false,
                                 sizeof(TextEntriesObject),
                                 &dealloc_shim<TextEntriesObject>,
                                 kTextEntriesMembers};

// ---- TextLine ---------------------------------------------------------------------

TextLineObject* line_object(Borrowed self) { return as_object<TextLineObject>(self); }

// Runs f under a shared borrow that ends after f's result has been made. f must return something
// that owns its data, since a reference or view into the line would outlive the borrow.
template <class F>
PyResult<Ref> read_line(Borrowed self, F&& f) {
  TextLineObject* o = line_object(self);
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
  return f(o->value);
}

// The exclusive counterpart of read_line; the return type follows f, so it serves the index setter
// as well as the methods that answer an object. Callers convert their Python arguments before they
// come here, because a conversion can run Python code, and code that read the same line would meet
// the exclusive borrow.
template <class F>
auto change_line(Borrowed self, F&& f) -> decltype(f(std::declval<LineState&>())) {
  TextLineObject* o = line_object(self);
  KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
  return f(o->value);
}

PyResult<Ref> line_from_parts(PyTypeObject* type, TextLine line) {
  LineState state;
  state.line = std::move(line);
  // The deriver is built from the line already moved into state; the parameter's options are moved
  // away by then. The options pointer is dereferenced untested, so a line without options must not
  // get here.
  state.deriver = std::make_unique<text::EventDeriver>(*state.line.options);
  return new_object<TextLineObject>(type, std::move(state));
}

// Arguments are converted in the order index, captures, options, body, so with several bad ones
// the first in that order is reported. No object exists until the last line, so an early return
// leaves nothing half built.
PyResult<Ref> text_line_new(PyTypeObject* type, Call& c) {
  KS_PY_ASSIGN(uint64_t index, c.get<uint64_t>(0));
  std::optional<std::vector<std::optional<std::string>>> captures;
  // Left out and None mean the same: the optional stays empty and the line's captures are not set
  // here. An empty list is different: it sets zero captures.
  if (c.given(2) && c.arg(2).get() != Py_None) {
    Borrowed given = c.arg(2);
    // A str is itself a sequence, so without this test captures="ab" would be taken as the two
    // captures "a" and "b".
    if (PyUnicode_Check(given.get())) {
      PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
      note_processing("captures");
      return error_set();
    }
    if (!PySequence_Check(given.get())) {
      PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'Sequence'", Py_TYPE(given.get())->tp_name);
      note_processing("captures");
      return error_set();
    }
    Ref iterator = Ref::steal(PyObject_GetIter(given.get()));
    if (!iterator) {
      note_processing("captures");
      return error_set();
    }
    captures.emplace();
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
      if (item.get() == Py_None) {
        // None is kept as an empty slot, so later captures keep their positions and a group that
        // took no part stays distinct from one that matched an empty text.
        captures->emplace_back();
        continue;
      }
      PyResult<std::string_view> capture = FromPython<std::string_view>::convert(item.borrow());
      if (!capture) {
        note_processing("captures");
        return std::unexpected(capture.error());
      }
      // Copied because the view points into item, which is released at the end of this pass.
      captures->emplace_back(std::string(*capture));
    }
    // The loop also ends when the iterator raises, as PyIter_Next returns null in both cases;
    // without this test a failed iteration would pass for a shorter list.
    if (PyErr_Occurred()) return error_set();
  }
  std::optional<options::RecordOptions> held;
  if (c.given(3) && c.arg(3).get() != Py_None) {
    if (!is_instance_of(c.arg(3), text_options_cell.get_or_panic())) {
      PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'TextOptions'", Py_TYPE(c.arg(3).get())->tp_name);
      note_processing("options");
      return error_set();
    }
    KS_PY_ASSIGN(held, held_record_options(c.arg(3)));
  }
  // The body is copied into a string here and later moved into the line, so changing a bytearray
  // afterwards does not alter the line.
  KS_PY_ASSIGN(std::string body,
               bytes_like(c.arg(1), "a line body must be str, bytes, bytearray, or memoryview"));
  // Entries are cut from the body in 32-bit windows: a larger body is refused.
  KS_PY_TRY(from_core(text::check_addressable_range(0, body.size())));
  // Both branches make a new options object, so the pointer is never null, as line_from_parts
  // requires, and later changes to the Python options object do not reach this line.
  std::shared_ptr<const options::TextOptions> line_options =
      held && held->text() != nullptr ? std::make_shared<const options::TextOptions>(*held->text())
                                      : std::make_shared<const options::TextOptions>();
  KS_PY_ASSIGN(TextLine line,
               from_core(text::new_text_line(index, text::LineBody::owned(std::move(body)), std::move(line_options))));
  if (captures) text::set_line_captures(line, std::move(*captures));
  return line_from_parts(type, std::move(line));
}

PyResult<Ref> line_index(Borrowed self) {
  return read_line(self, [](LineState& s) { return checked(PyLong_FromUnsignedLongLong(s.line.index)); });
}

PyStatus line_set_index(Borrowed self, Borrowed value) {
  // Python calls a setter with a null value for del line.index, so this must come before the
  // conversion.
  if (value.get() == nullptr) return raise_message(PyExc_AttributeError, "can't delete attribute");
  PyResult<uint64_t> index = FromPython<uint64_t>::convert(value);
  if (!index) {
    note_processing("index");
    return std::unexpected(index.error());
  }
  return change_line(self, [&](LineState& s) -> PyStatus {
    text::set_line_index(s.line, *index);
    return {};
  });
}

PyResult<Ref> line_body(Borrowed self) {
  return read_line(self, [](LineState& s) { return py_text(s.line.body.bytes()); });
}

PyResult<Ref> line_repr(Borrowed self) {
  return read_line(self, [](LineState& s) {
    std::string out = "TextLine(index=" + std::to_string(s.line.index) + ", body=";
    out.append(s.line.body.bytes());
    out.push_back(')');
    return py_text(out);
  });
}

// The line's source identifier as the narrowing it is, else None.
PyResult<Ref> source_identifier(const std::optional<Text>& spelled) {
  if (!spelled) return Ref::none();
  Result<uri::Uri> parsed = uri::Uri::from_str(spelled->view());
  if (!parsed) return Ref::none();
  return new_identifier_object(std::move(*parsed));
}

PyResult<Ref> line_sourceuri(Borrowed self) {
  return read_line(self, [](LineState& s) -> PyResult<Ref> {
    // Lines built by text_line_new are given no source there, so the pointer is tested before use.
    if (s.line.source == nullptr) return Ref::none();
    return source_identifier(s.line.source->sourceuri());
  });
}

PyResult<Ref> line_sourceurl(Borrowed self) {
  return read_line(self, [](LineState& s) -> PyResult<Ref> {
    if (s.line.source == nullptr) return Ref::none();
    return source_identifier(s.line.source->location);
  });
}

// Only an empty optional is None; 0 is a real instant and stays the number 0.
PyResult<Ref> optional_i64(std::optional<int64_t> value) {
  if (!value) return Ref::none();
  return checked(PyLong_FromLongLong(*value));
}

PyResult<Ref> line_mtime(Borrowed self) {
  return read_line(self, [](LineState& s) -> PyResult<Ref> {
    // A stated time wins outright: the deriver is not asked, so a failure in deriving the time
    // can't hide it.
    if (s.line.stated_mtime) return optional_i64(s.line.stated_mtime);
    text::Derived<std::optional<int64_t>> derived = s.deriver->mtime(s.line);
    // Failure is tested before the value, so a time that could not be derived raises instead of
    // reading as None.
    if (derived.failure) return render_error(text::line_failure_error(s.line, *derived.failure));
    return optional_i64(derived.value);
  });
}

PyResult<Ref> line_bodytype(Borrowed self) {
  return read_line(self, [](LineState& s) {
    return new_mime_type(mime_type::classify_captured_line(s.line.body.bytes()));
  });
}

PyResult<Ref> line_decoded_byte_size(Borrowed self) {
  return read_line(self, [](LineState& s) { return checked(PyLong_FromUnsignedLongLong(s.line.decoded_byte_size)); });
}

PyResult<Ref> line_dropped_byte_size(Borrowed self) {
  return read_line(self, [](LineState& s) -> PyResult<Ref> {
    if (!s.line.dropped_byte_size) return Ref::none();
    return checked(PyLong_FromUnsignedLongLong(*s.line.dropped_byte_size));
  });
}

PyResult<Ref> uuid_answer(Result<uuid::UuidBytes> value) {
  KS_PY_ASSIGN(uuid::UuidBytes bytes, from_core(std::move(value)));
  return new_scalar_object(Scalar::uuid(bytes));
}

PyResult<Ref> line_curruuid(Borrowed self) {
  return read_line(self, [](LineState& s) { return uuid_answer(s.deriver->curruuid(s.line)); });
}

PyResult<Ref> line_crossuuid(Borrowed self) {
  return read_line(self, [](LineState& s) { return uuid_answer(s.deriver->crossuuid(s.line)); });
}

PyResult<Ref> line_crosscode(Borrowed self) {
  // A line without a cross code gives the empty str, not None. The view is copied into a Python
  // str while the borrow still holds.
  return read_line(self, [](LineState& s) { return py_text(s.deriver->crosscode(s.line).value_or("")); });
}

PyResult<Ref> line_currhashcode(Borrowed self) {
  return read_line(self, [](LineState& s) -> PyResult<Ref> {
    KS_PY_ASSIGN(uint64_t code, from_core(s.deriver->currhashcode(s.line)));
    return checked(PyLong_FromUnsignedLongLong(code));
  });
}

PyResult<Ref> line_crosshashcode(Borrowed self) {
  return read_line(self, [](LineState& s) {
    return checked(PyLong_FromUnsignedLongLong(s.deriver->crosshashcode(s.line)));
  });
}

PyResult<Ref> line_currunix(Borrowed self) {
  return read_line(self, [](LineState& s) { return checked(PyLong_FromLongLong(s.deriver->currunix_lenient(s.line))); });
}

PyResult<Ref> line_seqnum(Borrowed self) {
  return read_line(self, [](LineState& s) -> PyResult<Ref> {
    text::Derived<uint64_t> derived = s.deriver->seqnum(s.line);
    if (derived.failure) return render_error(text::line_failure_error(s.line, *derived.failure));
    return checked(PyLong_FromUnsignedLongLong(derived.value));
  });
}

PyResult<Ref> line_captures(Borrowed self) {
  TextLineObject* o = line_object(self);
  // An exclusive borrow for a read, because ensure_line_captures may store the capture ranges in
  // the line; read_line's shared borrow would allow that change under another reader.
  KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
  TextLine& line = o->value.line;
  text::ensure_line_captures(line);
  // Without ranges the tuple is empty. With them it has one slot for each, and a group that took
  // no part is None.
  const std::size_t n = line.capture_ranges ? line.capture_ranges->size() : 0;
  Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(n)));
  if (!tuple) return error_set();
  for (std::size_t i = 0; i < n; ++i) {
    KS_PY_ASSIGN(Ref item, py_optional_text(text::line_capture(line, i)));
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return tuple;
}

PyResult<Ref> line_entries(Borrowed self) {
  return read_line(self, [](LineState& s) -> PyResult<Ref> {
    const std::optional<TextEntries>& entries = text::line_entries(s.line);
    if (!entries) return Ref::none();
    // A copy of the tree, so a TextEntries already handed out does not follow later changes to the
    // line.
    return new_text_entries_object(*entries);
  });
}

PyResult<Ref> line_entry_by_path(Call& c) {
  KS_PY_ASSIGN(expression::FieldPath path, entry_path(c.arg(0)));
  return read_line(c.self(), [&](LineState& s) -> PyResult<Ref> {
    KS_PY_ASSIGN(const TextEntry* found, from_core(text::line_entry_by_path(s.line, path)));
    // found points into the line's own tree, so the entry is copied here, before the shared borrow
    // ends.
    return new_text_entry_object(*found);
  });
}

PyResult<Ref> line_get_entry_by_path(Call& c) {
  KS_PY_ASSIGN(expression::FieldPath path, entry_path(c.arg(0)));
  return read_line(c.self(), [&](LineState& s) { return optional_entry(text::get_line_entry(s.line, path)); });
}

PyResult<Ref> line_set_entry_by_path(Call& c) {
  KS_PY_ASSIGN(expression::FieldPath path, entry_path(c.arg(0)));
  KS_PY_ASSIGN(std::string value,
               bytes_like(c.arg(1), "an entry value must be str, bytes, bytearray, or memoryview"));
  // The path, the value and this copy are all finished before the exclusive borrow, so a failure
  // in one of them leaves the line as it was.
  KS_PY_ASSIGN(text::BodyBytes bytes, from_core(text::BodyBytes::copy_of(value)));
  return change_line(c.self(), [&](LineState& s) -> PyResult<Ref> {
    // state_line_entries supplies the tree to write into, and bytes is moved, which is allowed
    // only because change_line runs f once.
    KS_PY_TRY(from_core(text::set_entry_by_path(text::state_line_entries(s.line), path, std::move(bytes))));
    return Ref::none();
  });
}

PyResult<Ref> line_remove_entry_by_path(Call& c) {
  KS_PY_ASSIGN(expression::FieldPath path, entry_path(c.arg(0)));
  return change_line(c.self(), [&](LineState& s) -> PyResult<Ref> {
    std::optional<TextEntry> removed = text::remove_line_entry(s.line, path);
    if (!removed) return Ref::none();
    return new_text_entry_object(std::move(*removed));
  });
}

PyResult<Ref> line_compare(Borrowed self, Borrowed other, int op) {
  if (!is_instance_of(other, text_line_cell.get_or_panic())) return not_implemented();
  TextLineObject* a = line_object(self);
  TextLineObject* b = line_object(other);
  // Both borrows are shared, so comparing a line with itself works; two exclusive borrows of one
  // object would clash.
  KS_PY_ASSIGN(SharedBorrow hold_a, SharedBorrow::take(a->borrow));
  KS_PY_ASSIGN(SharedBorrow hold_b, SharedBorrow::take(b->borrow));
  return compare_answer(text::compare_text_lines(a->value.line, b->value.line), op);
}

using LineM = Members<"TextLine">;

// As with entries, comparison without a hash slot leaves lines unhashable, which fits a class
// whose index and entries can change.
const MemberRow kTextLineMembers[] = {
    LineM::method<"entry_by_path($self, path)", &line_entry_by_path>(
        "The entry the path reaches; raises when it reaches none."),
    LineM::method<"get_entry_by_path($self, path)", &line_get_entry_by_path>("The entry the path reaches, or None."),
    LineM::method<"set_entry_by_path($self, path, value)", &line_set_entry_by_path>(
        "Sets the value the path reaches, creating the entries that are not there."),
    LineM::method<"remove_entry_by_path($self, path)", &line_remove_entry_by_path>(
        "Removes the entry the path reaches and answers it, or None when it reaches nothing."),
    getter("index", &line_index, "The physical line number within the object, from zero."),
    setter("index", &line_set_index),
    getter("body", &line_body, "The line itself, as text, row header included."),
    getter("sourceuri", &line_sourceuri, "The identifier this line was read under, as the narrowing it is."),
    getter("sourceurl", &line_sourceurl, "The location the line was read from, or None."),
    getter("mtime", &line_mtime,
           "Nanoseconds UTC: the row header's captured instant, else the modification time of the handle read, "
           "else None."),
    getter("bodytype", &line_bodytype, "The classification of the line's payload."),
    getter("decoded_byte_size", &line_decoded_byte_size,
           "How many bytes of the line as read were not UTF-8 and were decoded."),
    getter("dropped_byte_size", &line_dropped_byte_size,
           "How many bytes of the record went over the retained limit, or None."),
    getter("curruuid", &line_curruuid, "The line's identity."),
    getter("crossuuid", &line_crossuuid, "The identity every event of one lifecycle shares."),
    getter("crosscode", &line_crosscode, "The code the chain is named by; empty where there is none."),
    getter("currhashcode", &line_currhashcode, "The XXH3-64 of the cross code, the row number and the line's bytes."),
    getter("crosshashcode", &line_crosshashcode, "The XXH3-64 of the cross code; 0 where there is none."),
    getter("currunix", &line_currunix, "Nanoseconds UTC: the stated instant, else mtime, else 0."),
    getter("seqnum", &line_seqnum, "The row number under the options' start_rownum."),
    getter("captures", &line_captures, "The row header's named captures, None for a group that took no part."),
    getter("entries", &line_entries, "The key/value tree the line carries, or None."),
    LineM::constructor<"TextLine(index, body, captures=None, options=None)", &text_line_new>(),
    slot(Py_tp_str, &unary_shim<&line_body>),
    slot(Py_tp_repr, &unary_shim<&line_repr>),
    slot(Py_tp_richcompare, &richcompare_shim<&line_compare>),
};

const ClassSpec kTextLineSpec{"TextLine",
                              "One decoded text row, typed the way its columns are.",
                              nullptr,
                              false,
                              sizeof(TextLineObject),
                              &dealloc_shim<TextLineObject>,
                              kTextLineMembers};

// ---- TextLines ---------------------------------------------------------------------

PyObject* text_lines_next(PyObject* self) noexcept {
  return storage::iterator_step([&]() -> PyResult<std::optional<Ref>> {
    auto* o = as_object<TextLinesObject>(self);
    check_thread(*o, kTextLinesPath);
    KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
    LinesState& it = o->value;
    if (it.finished) return std::optional<Ref>();
    Result<std::optional<TextLine>> next = it.reader->next();
    if (!next || !*next) {
      // End and error are treated alike: the reader is dropped at once, which frees what it owns
      // without waiting for the iterator to go. The error is still intact afterwards, since next
      // holds it and not the reader.
      it.finished = true;
      it.reader.reset();
      if (!next) return render_error(std::move(next.error()));
      return std::optional<Ref>();
    }
    KS_PY_ASSIGN(Ref line, new_text_line_object(std::move(**next)));
    return std::optional<Ref>(std::move(line));
  });
}

PyObject* text_lines_iter(PyObject* self) noexcept {
  return run_object([&]() -> PyResult<Ref> {
    check_thread(*as_object<TextLinesObject>(self), kTextLinesPath);
    return Borrowed(self).to_ref();
  });
}

const MemberRow kTextLinesMembers[] = {
    slot(Py_tp_iter, &text_lines_iter),
    slot(Py_tp_iternext, &text_lines_next),
};

const ClassSpec kTextLinesSpec{"TextLines",
                               "The lines of a plain-text resource, decoded one at a time.",
                               nullptr,
                               false,
                               sizeof(TextLinesObject),
                               &thread_bound_dealloc_shim<TextLinesObject, kTextLinesPath>,
                               kTextLinesMembers};

}  // namespace

// The cells stand outside the unnamed namespace because functions above already use them, through
// header declarations, before this point. They also follow the specs they refer to, as objects in
// one file are initialised in the order of their definitions.
TypeCell text_entry_cell{kTextEntrySpec};
TypeCell text_entries_cell{kTextEntriesSpec};
TypeCell text_line_cell{kTextLineSpec};
TypeCell text_lines_cell{kTextLinesSpec};

PyResult<Ref> new_text_entry_object(TextEntry entry) {
  return new_object<TextEntryObject>(text_entry_cell.get_or_panic(), std::move(entry));
}

PyResult<Ref> new_text_entries_object(TextEntries entries) {
  return new_object<TextEntriesObject>(text_entries_cell.get_or_panic(), std::move(entries));
}

PyResult<Ref> new_text_line_object(TextLine line) {
  return line_from_parts(text_line_cell.get_or_panic(), std::move(line));
}

PyResult<TextLine> extract_text_line_copy(Borrowed o) {
  if (!is_instance_of(o, text_line_cell.get_or_panic())) {
    PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'TextLine'", Py_TYPE(o.get())->tp_name);
    return error_set();
  }
  TextLineObject* line = line_object(o);
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(line->borrow));
  // The copy is complete before the borrow ends, and it leaves the deriver behind;
  // new_text_line_object builds a new one if the line is wrapped again.
  return TextLine(line->value.line);
}

PyResult<Ref> new_text_lines_object(std::unique_ptr<text::TextLineReader> reader) {
  // The reader must not be null: text_lines_next dereferences it on the first step without a test.
  return new_object<TextLinesObject>(text_lines_cell.get_or_panic(), LinesState{std::move(reader), false});
}

PyStatus register_text_line_classes(PyObject* module) {
  KS_PY_TRY(add_class(module, field_path_cell));
  KS_PY_TRY(add_class(module, text_entry_cell));
  KS_PY_TRY(add_class(module, text_entries_cell));
  KS_PY_TRY(add_class(module, text_line_cell));
  KS_PY_TRY(add_class(module, text_lines_cell));
  return {};
}

}  // namespace kestrum::py
