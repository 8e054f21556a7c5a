// The Python FIX message classes: the codec VovEzova with its line doors,
// the message stream FixMessages, the message FixMsg with its iterator, and
// the holder snapshots FixHeader, FixCapture and OperationEventData.
//
// A codec is immutable once built. A message object owns its message; the
// first hash() freezes it. A stream reads its lines as it is pulled: with one
// thread on the pulling thread, with more on worker threads that share the
// codec's registry read-only and never touch Python, the answers kept in
// line order and the lines in flight bounded.
#include <deque>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kestrum/datatype/datatype.h"
#include "kestrum/datatype/field_path.h"
#include "kestrum/field/accessors.h"
#include "kestrum/datatype/timezone_id.h"
#include "kestrum/fix/codec.h"
#include "kestrum/fix/instants.h"
#include "kestrum/fix/message.h"
#include "kestrum/fix/observations.h"
#include "kestrum/fix/properties.h"
#include "kestrum/fix/registry.h"
#include "kestrum/fix/registry_json.h"
#include "kestrum/fix/text_lines.h"
#include "kestrum/string/expected_got.h"
#include "kestrum/text/line.h"
#include "kestrum/valuestream/reader.h"
#include "kestrum/valuestream/writer.h"
#include "kestrum/wire/documents.h"
#include "kestrum/mime_type/captured_line.h"
#include "kestrum/parallel/scoped.h"
#include "kestrum/document/readers.h"
#include "kestrum/value/canonical/walk.h"
#include "kspy/field/args.h"
#include "kspy/field/field_object.h"
#include "kspy/fix/fix_objects.h"
#include "kspy/fix/fix_books.h"
#include "kspy/fix/fix_rows.h"
#include "kspy/fix/fix_streams.h"
#include "kspy/fix/fix_values.h"
#include "kspy/glue/coercions.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/gil.h"
#include "kspy/glue/slots.h"
#include "kspy/glue/text.h"
#include "kspy/scalar/from_python.h"
#include "kspy/scalar/scalar_object.h"
#include "kspy/text/text_line_objects.h"

namespace kestrum::py {
namespace {

using fix::CodecOptions;
using fix::FixMsg;

// ---- Objects --------------------------------------------------------------------------

using CodecShare = std::shared_ptr<const CodecOptions>;
using CodecObject = FrozenObject<CodecShare>;

// The state inside each Python FixMsg object: the message and the flag that ends its mutability.
// Readers reach the message through `msg_reading`, writers through `msg_writing`, so both the
// borrow rule and the freeze are enforced in one place each.
struct MessageState {
  FixMsg message;
  // Set by `fm_hash` and tested by `msg_writing`; nothing here sets it back. A copied or unpickled
  // message is a new object that starts with false, which is why the refusal tells the caller to
  // copy first.
  bool frozen = false;
};
using FixMsgObject = MutableObject<MessageState>;

// The state of an iteration over a message: its own copies of the names and values, made by
// `fm_iter`, and the position of the next pair. Since the walk holds no borrow of the message, the
// message can be written while an iterator is still in use, and that iterator goes on showing the
// old values.
struct MessageRowWalk {
  std::vector<std::pair<std::string, Scalar>> pairs;
  std::size_t next = 0;
};
using FixMsgIteratorObject = MutableObject<MessageRowWalk>;

// Where a stream's messages come from: one line read already, or lines
// pulled from a Python iterator.
struct MessageStream {
  // A share of the options, so the stream can go on reading after the Python codec object that
  // made it is gone.
  CodecShare codec;
  // Declared before `line` on purpose: members are destroyed in reverse order, so the reading that
  // views these bytes ends before the bytes object is released.
  Ref row;                       // the bytes `line` reads in place
  // Set for a stream over one line. While it holds a reading, `fms_next` takes its messages from
  // here and does not look at `iterator` or `ready`.
  std::optional<fix::LineReading> line;
  // Dropped by `refill` as soon as the source ends, so an exhausted or failed iterable is not
  // pulled again.
  Ref iterator;                  // the lines still to pull; null when none
  // Starts as true so that a stream made from one line or from `pull` never enters `refill`, which
  // would use a null iterator. `lines_stream` alone sets it to false.
  bool source_done = true;
  // Held back rather than raised at once: messages read before the failure are yielded first.
  // `fms_next` releases it when it raises it, so the exception appears once and later calls report
  // a plain end.
  Ref failure;                   // the exception that ended the source
  // The messages read and not yet yielded, in pieces as they were read:
  // `ready_at` is the next one of the front piece. A message is taken from
  // its piece straight into its Python object.
  std::deque<std::vector<Result<FixMsg>>> ready;
  // Index into the front piece of `ready`. While `ready` has a piece, this index is below that
  // piece's size: `refill` adds no empty piece, and `fms_next` drops a piece and returns to 0 as
  // soon as its last message is taken.
  std::size_t ready_at = 0;
  // Decides the batch size as well as the number of threads: with 1, `refill` pulls at most 64
  // lines and reads them on the calling thread.
  uint64_t workers = 1;
  bool text_lines = false;       // the iterable yields TextLine values
  // When set, it takes precedence over the other sources in `fms_next`. It is reset to null at its
  // end, which also lets go of whatever the function captured.
  MessagePull pull;              // messages from elsewhere (rows, a walk)
};
using FixMessagesObject = MutableObject<MessageStream>;

constexpr std::string_view kFrozenMessage = "a hashed FixMsg is frozen; copy it before mutation";

// The message is moved once, into the object's own state.
PyResult<Ref> new_fixmsg_object(FixMsg&& message) {
  // `frozen` keeps its default here, so each message that comes from a parse, a copy or a pickle
  // can be written until it is hashed.
  return new_object<FixMsgObject>(fixmsg_cell.get_or_panic(), std::move(message));
}

// A read message as its Python object, or its error raised.
PyResult<Ref> object_of_read(Result<FixMsg>&& read) {
  // An error item becomes a Python exception for this one pull. In a batch stream the position has
  // already moved on by the time the caller sees it, so the next pull continues with the message
  // after it.
  if (!read) return render_error(std::move(read.error()));
  return new_fixmsg_object(std::move(*read));
}

// A cast that has no way to report a wrong class. The caller must already know that the object is
// a FixMsg: `fm_compare` and `fixmsg_argument` test the class first, and the methods and slots are
// called on receivers of their own class.
FixMsgObject* msg_object(Borrowed o) noexcept { return as_object<FixMsgObject>(o); }

// A message together with the borrow that protects it. `msg` points into the Python object, so it
// may be used only while `hold` lives and the object itself is kept alive by the caller.
struct MsgReading {
  SharedBorrow hold;
  const FixMsg& msg;
};

// The entry to every read of a receiver in this class's methods. The borrow is taken before the
// reference is formed, and it lasts as long as the returned value, so a caller that names the
// result `r` keeps writers out until it returns.
PyResult<MsgReading> msg_reading(Borrowed self) {
  FixMsgObject* o = msg_object(self);
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
  return MsgReading{std::move(hold), o->value.message};
}

// Turns a missing value into None, for the lenient lookups. Only absence gives None here: a Scalar
// that is itself null is passed on to `new_scalar_object` like any other value.
PyResult<Ref> optional_scalar(std::optional<Scalar> value) {
  if (!value) return Ref::none();
  return new_scalar_object(std::move(*value));
}

PyResult<Ref> py_u64(uint64_t v) { return checked(PyLong_FromUnsignedLongLong(v)); }
PyResult<Ref> py_i64(int64_t v) { return checked(PyLong_FromLongLong(v)); }
PyResult<Ref> py_uuid(const uuid::UuidBytes& b) { return new_scalar_object(Scalar::uuid(b)); }

// ---- Keys -------------------------------------------------------------------------------

Error value_absence(std::string place) { return Error::absent("fix value", Text::from_lossy(place)); }

// The strict counterpart of `optional_scalar`: a missing value raises an absence error that names
// `place`, the kind of key and its spelling, for example "tag 55" or "name X".
PyResult<Ref> lookup_answer(std::optional<Scalar> value, std::string place) {
  if (!value) return lookup_error_to_exception(value_absence(std::move(place)));
  return new_scalar_object(std::move(*value));
}

// Python's bool is a subclass of int, so without this test True would be accepted as the
// identifier 1.
PyResult<int32_t> identifier_argument(const Call& c, std::size_t i) {
  Borrowed o = c.arg(i);
  if (PyBool_Check(o.get())) return raise_message(PyExc_TypeError, "a FIX identifier must be an integer, not bool");
  return FromPython<int32_t>::convert(o);
}

// Accepts a path as a str or as a path object and answers its text. The text is an owned copy, so
// it does not depend on the argument or on the temporary string made from it.
PyResult<std::string> path_argument(Borrowed o) {
  if (PyUnicode_Check(o.get())) {
    KS_PY_ASSIGN(std::string_view text, str_utf8(o));
    // Parsed only to refuse a malformed path with the parser's own error. The text is returned as
    // the caller wrote it, and the lookup receives that text rather than the parsed path.
    Result<datatype::FieldPath> parsed = datatype::parse_field_path(text);
    if (!parsed) return render_error(std::move(parsed.error()));
    return std::string(text);
  }
  // A path object is recognised by having a `segments` attribute, and its str() form is used as
  // the path. If str() fails, its exception is cleared and replaced by the TypeError below, so the
  // caller sees one message for every object that is not a path.
  Ref text = Ref::steal(PyObject_Str(o.get()));
  if (!text || !PyObject_HasAttrString(o.get(), "segments")) {
    PyErr_Clear();
    return raise_message(PyExc_TypeError, "expected a FieldPath or a path string");
  }
  KS_PY_ASSIGN(std::string_view written, str_utf8(text.borrow()));
  return std::string(written);
}

// ---- FixMsg: construction and lookups ------------------------------------------------------

// The root a row of children is read under: a fact of the system's own
// (the clocks, identities and hash codes a settled message derives) that
// the row leaves null stays unstated, so the message derives it, even
// where the root declares it non-nullable (the fixed row does): filled in
// by the cast, it would be a zero the caller never gave, counted as stated.
Field unstated_own_facts_nullable(const Field& root, const Scalar& records) {
  // Only a struct root with a sequence or a record as its row can be examined child by child.
  // Other combinations return the root unchanged and are left to the cast and the assembly that
  // follow.
  if (root.dtype().tag() != datatype::DataTypeKindTag::Struct) return root;
  const bool by_name = records.kind() == scalar::ScalarKind::Struct;
  if (!by_name && !scalar::is_serie_kind(records.kind())) return root;
  std::span<const Field> children = root.dtype().struct_fields();
  // The value a row gives a child: by position, or a record's by name.
  auto given = [&](std::size_t i) -> const Scalar* {
    // A sequence shorter than the struct leaves its tail ungiven: with 5 children and 3 values,
    // children 3 and 4 have no value and count as unstated, just like an explicit null.
    if (!by_name) return i < records.serie_items().size() ? &records.serie_items()[i] : nullptr;
    // The search stops at the first entry with the child's name, so if a record repeats a name,
    // the first one decides whether the child is stated.
    for (const auto& [name, value] : records.record_entries())
      if (name.view() == children[i].name().view()) return &value;
    return nullptr;
  };
  // Stays empty until a child has to change. The common case therefore copies no fields and
  // returns the original root.
  std::optional<std::vector<Field>> relaxed;
  for (std::size_t i = 0; i < children.size(); ++i) {
    // A child that is already nullable needs no change, so its value is not looked up. This spares
    // the by-name scan of the record for those children.
    const Scalar* value = children[i].nullable() ? nullptr : given(i);
    bool unstated = !children[i].nullable() && (value == nullptr || value->is_null());
    Result<std::optional<int32_t>> tag = fix::fix_tag(children[i]);
    // Limits the change to the system's own tag range, both ends included. A child whose tag
    // cannot be read, or that has none, keeps its declared nullability, so a required field of the
    // caller's own is not quietly loosened.
    unstated = unstated && tag && *tag && **tag >= fix::kOwnTagFirst && **tag <= fix::kOwnTagLast;
    if (unstated && !relaxed) relaxed.emplace(children.begin(), children.end());
    if (unstated) field::set_field_nullable((*relaxed)[i], true);
  }
  if (!relaxed) return root;
  // Replaces only the data type of the root; the copy is otherwise the field that was passed in.
  return root.with_dtype(datatype::struct_datatype(std::move(*relaxed)));
}

// Builds a message from a field and a row in stages: records are put in declared order, the clocks
// and identities left null are made nullable, the row is cast to that shape, and the message is
// assembled from it. Each stage can refuse the input, and its error is then raised with no object
// created.
PyResult<Ref> fm_new(PyTypeObject* type, Call& c) {
  KS_PY_ASSIGN(RegistryShare registry, resolve_registry_argument(c, 2));
  KS_PY_ASSIGN(Field field, field_from_python(c.arg(0)));
  KS_PY_ASSIGN(Scalar value, scalar_from_python(c.arg(1)));
  // A mapping of child names is read in the struct's declared order.
  KS_PY_ASSIGN(Scalar records, from_core(document::records_from_text_mappings(std::move(value), "FixMsg")));
  fix::AssemblySettings settings;
  // Anything but a row of children (a sequence or a record) is refused as
  // what it is, before a cast could name it in the cast's own words.
  if (records.is_null() || (!scalar::is_serie_kind(records.kind()) && records.kind() != scalar::ScalarKind::Struct)) {
    // The untouched value goes straight to the assembly, so that the refusal speaks of the value
    // the caller passed. Should the assembly accept it, the message is returned like any other.
    KS_PY_ASSIGN(FixMsg msg, from_core(fix::assemble_message(registry, field, records, settings)));
    return new_object<FixMsgObject>(type, MessageState{std::move(msg), false});
  }
  // The cast and the assembly must both use this same shape. Casting to `field` would fill the
  // unstated facts in, and assembling with `field` would pair a row that holds nulls with children
  // declared non-nullable.
  Field shaped = unstated_own_facts_nullable(field, records);
  KS_PY_ASSIGN(Scalar row, from_core(value::coerce_to_field(shaped, std::move(records))));
  KS_PY_ASSIGN(FixMsg msg, from_core(fix::assemble_message(registry, shaped, row, settings)));
  return new_object<FixMsgObject>(type, MessageState{std::move(msg), false});
}

// One body for the two spellings of the lookup: `by_tag` instantiates it with true and raises when
// the value is absent, `get_by_tag` with false and answers None. The lookups by identifier, name
// and path follow the same pattern.
template <bool Strict>
PyResult<Ref> fm_by_tag(Call& c) {
  KS_PY_ASSIGN(MsgReading r, msg_reading(c.self()));
  KS_PY_ASSIGN(int32_t tag, fix_tag_argument(c, 0));
  std::optional<Scalar> v = r.msg.answer_by_tag(tag);
  if constexpr (Strict) return lookup_answer(std::move(v), "tag " + std::to_string(tag));
  return optional_scalar(std::move(v));
}

template <bool Strict>
PyResult<Ref> fm_by_id(Call& c) {
  KS_PY_ASSIGN(MsgReading r, msg_reading(c.self()));
  KS_PY_ASSIGN(int32_t id, identifier_argument(c, 0));
  // The signed argument is reinterpreted as unsigned, so -1 would be looked up as 4294967295.
  std::optional<Scalar> v = r.msg.answer_by_id(static_cast<uint32_t>(id));
  if constexpr (Strict) return lookup_answer(std::move(v), "identifier " + std::to_string(id));
  return optional_scalar(std::move(v));
}

// The name is looked up as it is given; unlike `get` and the subscript, this method does not try
// it as a path when the name is unknown.
template <bool Strict>
PyResult<Ref> fm_by_name(Call& c) {
  KS_PY_ASSIGN(MsgReading r, msg_reading(c.self()));
  KS_PY_ASSIGN(std::string_view name, c.get<std::string_view>(0));
  std::optional<Scalar> v = r.msg.answer_by_name(name);
  if constexpr (Strict) return lookup_answer(std::move(v), "name " + std::string(name));
  return optional_scalar(std::move(v));
}

template <bool Strict>
PyResult<Ref> fm_by_path(Call& c) {
  KS_PY_ASSIGN(MsgReading r, msg_reading(c.self()));
  KS_PY_ASSIGN(std::string path, path_argument(c.arg(0)));
  std::optional<Scalar> v = r.msg.get_by_path(path);
  if constexpr (Strict) return lookup_answer(std::move(v), "path " + path);
  return optional_scalar(std::move(v));
}

// The lenient lookup for a key of any form. An integer key is tried as a tag only. A text key is
// tried as a name first and then through `get_by_text`, so a child whose name looks like a path is
// found under that name before the path is considered.
PyResult<Ref> fm_get(Call& c) {
  KS_PY_ASSIGN(MsgReading r, msg_reading(c.self()));
  KS_PY_ASSIGN(FixKey key, fix_key_from_python(c.arg(0)));
  std::optional<Scalar> v;
  if (!key.is_tag) {
    v = r.msg.answer_by_name(key.name);
    if (!v) v = r.msg.get_by_text(key.name);
  } else {
    v = r.msg.answer_by_tag(key.tag);
  }
  if (v) return new_scalar_object(std::move(*v));
  // The default is returned as the very object that was passed, with a new reference, and it is
  // not converted to a Scalar.
  if (c.given(1)) return Ref::incref(c.arg(1).get());
  return Ref::none();
}

// The strict lookup behind `message[key]`. The order is the tag if the key is one, otherwise the
// name, then the path; what was tried last decides whether the error speaks of a tag, a path or a
// name.
PyResult<Ref> fm_subscript(Borrowed self, Borrowed key_object) {
  KS_PY_ASSIGN(MsgReading r, msg_reading(self));
  KS_PY_ASSIGN(FixKey key, fix_key_from_python(key_object));
  if (key.is_tag) {
    return lookup_answer(r.msg.answer_by_tag(key.tag), "tag " + std::to_string(key.tag));
  }
  if (std::optional<Scalar> v = r.msg.answer_by_name(key.name)) return new_scalar_object(std::move(*v));
  // A path of one segment is no more than a name, and the name has just failed. So only a key of
  // two or more segments is looked up again, and a key that does not parse is reported as a
  // missing name, not as a syntax error.
  Result<datatype::FieldPath> path = datatype::parse_field_path(key.name);
  if (path && path->segments.size() >= 2)
    return lookup_answer(r.msg.get_by_path(key.name), "path " + std::string(key.name));
  return lookup_answer(std::nullopt, "name " + std::string(key.name));
}

// ---- FixMsg: writes -----------------------------------------------------------------------

struct MsgWriting {
  ExclusiveBorrow hold;
  FixMsg& msg;
};

// The entry to every write. The exclusive borrow comes first, so the frozen flag is tested while
// nobody else can change it; on a frozen message the borrow is given back as the function returns
// its TypeError.
PyResult<MsgWriting> msg_writing(Borrowed self) {
  FixMsgObject* o = msg_object(self);
  KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
  if (o->value.frozen) return raise_message(PyExc_TypeError, kFrozenMessage);
  return MsgWriting{std::move(hold), o->value.message};
}

// States a value under a tag or a name. The key and the value are both converted before the
// message is borrowed for writing, because converting a Python object can run Python code, and
// that code may want to read this same message.
PyResult<Ref> fm_set(Call& c) {
  KS_PY_ASSIGN(FixKey key, fix_key_from_python(c.arg(0)));
  // The name gets storage of its own before the value is converted, so the write below does not
  // depend on what `key.name` refers to.
  std::string name(key.name);
  KS_PY_ASSIGN(Scalar value, scalar_from_python(c.arg(1)));
  KS_PY_ASSIGN(MsgWriting w, msg_writing(c.self()));
  // A number below 1 is no FIX tag: like a tag no dictionary explains, it
  // writes the text child its decimal spelling names.
  Status done = key.is_tag ? w.msg.set_by_tag(key.tag, std::move(value)) : w.msg.set_by_name(name, std::move(value));
  if (!done) return lookup_error_to_exception(done.error());
  return Ref::none();
}

// Answers the Scalar that was taken out, or None when the key stated nothing. An error is raised
// only when the removal itself is refused, so removing an absent key can be told apart from a
// failure.
PyResult<Ref> fm_remove(Call& c) {
  KS_PY_ASSIGN(FixKey key, fix_key_from_python(c.arg(0)));
  std::string name(key.name);
  KS_PY_ASSIGN(MsgWriting w, msg_writing(c.self()));
  Result<std::optional<Scalar>> removed = key.is_tag ? w.msg.remove_by_tag(key.tag) : w.msg.remove_by_name(name);
  if (!removed) return lookup_error_to_exception(removed.error());
  return optional_scalar(std::move(*removed));
}

// ---- FixMsg: content, identity and wire forms ----------------------------------------------

PyResult<Ref> fm_field(Borrowed self) {
  KS_PY_ASSIGN(MsgReading r, msg_reading(self));
  return new_field_object(r.msg.root());
}

PyResult<Ref> fm_value(Borrowed self) {
  KS_PY_ASSIGN(MsgReading r, msg_reading(self));
  return new_scalar_object(r.msg.row());
}

PyResult<Ref> fm_registry(Borrowed self) {
  KS_PY_ASSIGN(MsgReading r, msg_reading(self));
  return new_registry_object(std::const_pointer_cast<fix::FixRegistry>(r.msg.registry()));
}

// Python also uses the length for truth tests, as the class has no slot of its own for them: a
// message without children is falsy.
PyResult<uint64_t> fm_len(Borrowed self) {
  KS_PY_ASSIGN(MsgReading r, msg_reading(self));
  return r.msg.child_count();
}

// Writes the root's name as a quoted string and the number of children. A root named a"b with 3
// children gives FixMsg("a\"b", 3 values).
PyResult<Ref> fm_repr(Borrowed self) {
  KS_PY_ASSIGN(MsgReading r, msg_reading(self));
  std::string out = "FixMsg(\"";
  for (char ch : r.msg.root().name().view()) {
    // The quote and the backslash must be escaped for the quoted name to stay unambiguous. Line
    // breaks, tabs and zero bytes are spelled out so that the text stays on one line; other bytes,
    // including those of multi-byte characters, pass through.
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default: out += ch;
    }
  }
  out += "\", " + std::to_string(r.msg.child_count()) + " values)";
  return py_text(out);
}

// Pairs each child's name with its value by position and copies both into the iterator. The loop
// stops at the shorter of the two lists, so neither is read past its end.
PyResult<Ref> fm_iter(Borrowed self) {
  KS_PY_ASSIGN(MsgReading r, msg_reading(self));
  MessageRowWalk walk;
  std::span<const Field> kids = r.msg.children();
  std::span<const Scalar> values = r.msg.row().serie_items();
  for (std::size_t i = 0; i < kids.size() && i < values.size(); ++i)
    walk.pairs.emplace_back(kids[i].name().to_string(), values[i]);
  return new_object<FixMsgIteratorObject>(fixmsg_iterator_cell.get_or_panic(), std::move(walk));
}

// Follows the iterator protocol for the type slot: a null answer without an exception set means
// the end, and a null answer with one means failure. `run_status` separates the two, since
// reaching the end returns a success status with `answer` still null.
PyObject* fmi_next(PyObject* self) noexcept {
  PyObject* answer = nullptr;
  int rc = run_status([&]() -> PyStatus {
    FixMsgIteratorObject* o = as_object<FixMsgIteratorObject>(self);
    KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
    MessageRowWalk& walk = o->value;
    if (walk.next >= walk.pairs.size()) return {};
    // The position moves on before the pair is converted to Python objects, so if a conversion
    // fails, the next call goes to the following pair instead of repeating the failure.
    auto& [name, value] = walk.pairs[walk.next++];
    KS_PY_ASSIGN(Ref key, py_text(name));
    KS_PY_ASSIGN(Ref item, new_scalar_object(value));
    KS_PY_ASSIGN(Ref pair, checked(PyTuple_Pack(2, key.get(), item.get())));
    answer = pair.release();
    return {};
  });
  if (rc < 0) return nullptr;
  return answer;
}

// The pairs still to come: of 5 pairs with 2 taken, the hint is 3, and it stays 0 once the walk is
// at its end.
PyResult<Ref> fmi_length_hint(Borrowed self) {
  FixMsgIteratorObject* o = as_object<FixMsgIteratorObject>(self);
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
  const MessageRowWalk& walk = o->value;
  return checked(PyLong_FromSize_t(walk.next >= walk.pairs.size() ? 0 : walk.pairs.size() - walk.next));
}

PyResult<Ref> fm_stable_hash(Borrowed self) {
  KS_PY_ASSIGN(MsgReading r, msg_reading(self));
  return py_u64(r.msg.stable_hash());
}

// Hashing is a write here, because it freezes the message: the object may now be a key in a dict
// or set, and a later change of content would leave it filed under a stale hash. That is why the
// borrow is exclusive, and why hashing fails while the message is being read elsewhere.
PyResult<uint64_t> fm_hash(Borrowed self) {
  FixMsgObject* o = msg_object(self);
  KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
  o->value.frozen = true;
  return o->value.message.stable_hash();
}

// Supports equality alone; an ordering comparison, or an object of another class, is handed back
// to Python as not implemented. The frozen flag plays no part, so a hashed message can equal an
// unhashed one.
PyResult<Ref> fm_compare(Borrowed self, Borrowed other, int op) {
  if ((op != Py_EQ && op != Py_NE) || !is_instance_of(other, fixmsg_cell.get_or_panic())) return not_implemented();
  FixMsgObject* a = msg_object(self);
  FixMsgObject* b = msg_object(other);
  // Both messages are borrowed as shared, so comparing a message with itself works. If either is
  // being written, the borrow error is cleared and the answer is not implemented, rather than an
  // exception out of `==`.
  PyResult<SharedBorrow> ha = SharedBorrow::take(a->borrow);
  if (!ha) {
    PyErr_Clear();
    return not_implemented();
  }
  PyResult<SharedBorrow> hb = SharedBorrow::take(b->borrow);
  if (!hb) {
    PyErr_Clear();
    return not_implemented();
  }
  bool equal = a->value.message == b->value.message;
  return bool_object(op == Py_EQ ? equal : !equal);
}

// Copies the message itself and wraps it in a new object, so writes to the copy do not reach the
// original. A deep copy does the same, and its memo argument is ignored.
PyResult<Ref> fm_copy(Borrowed self) {
  KS_PY_ASSIGN(MsgReading r, msg_reading(self));
  return new_fixmsg_object(FixMsg(r.msg));
}

PyResult<Ref> fm_deepcopy(Call& c) { return fm_copy(c.self()); }

// The separator is converted before the message is borrowed. It is a single byte and defaults to
// 1, the SOH character that ends each field in standard FIX. The result is copied into a Python
// bytes object.
PyResult<Ref> fm_into_bytes(Call& c) {
  KS_PY_ASSIGN(std::optional<uint8_t> separator, c.if_given<uint8_t>(0));
  KS_PY_ASSIGN(MsgReading r, msg_reading(c.self()));
  KS_PY_ASSIGN(std::string bytes, from_core(r.msg.into_bytes(static_cast<char>(separator.value_or(1)))));
  return checked(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

PyResult<Ref> fm_into_text(Call& c) {
  KS_PY_ASSIGN(MsgReading r, msg_reading(c.self()));
  // The type is tested by hand before the conversion, so that the error names the type that was
  // passed and is noted against `separator`.
  if (c.given(0) && !PyUnicode_Check(c.arg(0).get())) {
    PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'str'", Py_TYPE(c.arg(0).get())->tp_name);
    note_processing("separator");
    return error_set();
  }
  KS_PY_ASSIGN(std::optional<std::string_view> separator, c.if_given<std::string_view>(0));
  // The length is counted in characters, not in UTF-8 bytes. A separator such as the section sign,
  // which takes two bytes in UTF-8, is accepted, while an empty string or two ASCII characters are
  // refused.
  if (separator && PyUnicode_GetLength(c.arg(0).get()) != 1) {
    PyErr_SetString(PyExc_ValueError, "expected a string of length 1");
    note_processing("separator");
    return error_set();
  }
  KS_PY_ASSIGN(std::string text, from_core(r.msg.into_text(separator.value_or("\x01"))));
  return py_text(text);
}

// Pickles a message as a call of `_from_pickle` with three documents: the field as JSON, the row
// as a value stream, and the whole registry as JSON. Each pickled message thus carries its own
// registry and can be loaded where none is set up. The order of the three must match the arguments
// that `fm_from_pickle` reads.
PyResult<Ref> fm_reduce(Borrowed self) {
  KS_PY_ASSIGN(MsgReading r, msg_reading(self));
  KS_PY_ASSIGN(Ref loader,
               checked(PyObject_GetAttrString(reinterpret_cast<PyObject*>(fixmsg_cell.get_or_panic()), "_from_pickle")));
  // One call answers the field and the row as a pair. Both halves must come from this same call,
  // since the row is written and later read back under that field.
  KS_PY_ASSIGN(auto carried, from_core(r.msg.carried_row()));
  KS_PY_ASSIGN(std::string values, from_core(valuestream::write_value_stream(carried.second)));
  KS_PY_ASSIGN(std::string registry, from_core(fix::write_registry_json(*r.msg.registry())));
  KS_PY_ASSIGN(Ref field_text, py_text(wire::field_to_json(carried.first)));
  KS_PY_ASSIGN(Ref value_bytes, checked(PyBytes_FromStringAndSize(values.data(), Py_ssize_t(values.size()))));
  KS_PY_ASSIGN(Ref registry_text, py_text(registry));
  // The O codes take new references to the objects, so the local holders still release their own
  // when the function returns.
  return checked(Py_BuildValue("(O(OOO))", loader.get(), field_text.get(), value_bytes.get(), registry_text.get()));
}

// A pickled message's documents are str; any other type is refused by name.
PyResult<std::string_view> pickled_text(Call& c, std::size_t i, const char* name) {
  // Refuses a document of the wrong type with the name of its parameter, so that a damaged pickle
  // points at the part that is wrong.
  if (!PyUnicode_Check(c.arg(i).get())) {
    PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'str'", Py_TYPE(c.arg(i).get())->tp_name);
    note_processing(name);
    return error_set();
  }
  return c.get<std::string_view>(i);
}

// The inverse of `fm_reduce`. All three argument types are checked before any document is parsed,
// and the message is then assembled again from its parts. The result starts unfrozen even if the
// pickled message had been hashed.
PyResult<Ref> fm_from_pickle(Call& c) {
  KS_PY_ASSIGN(std::string_view field_text, pickled_text(c, 0, "field"));
  Borrowed value = c.arg(1);
  if (!PyBytes_Check(value.get())) {
    PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'bytes'", Py_TYPE(value.get())->tp_name);
    note_processing("value");
    return error_set();
  }
  KS_PY_ASSIGN(std::string_view registry_text, pickled_text(c, 2, "registry"));
  KS_PY_ASSIGN(Field field, from_core(wire::field_from_json(field_text)));
  KS_PY_ASSIGN(Scalar row, from_core(valuestream::read_value_stream(
                               std::string_view(PyBytes_AS_STRING(value.get()), size_t(PyBytes_GET_SIZE(value.get()))))));
  KS_PY_ASSIGN(fix::FixRegistry registry, from_core(fix::read_registry_json(registry_text)));
  fix::AssemblySettings settings;
  // Each load builds a registry of its own and gives the message sole ownership of it; messages
  // loaded one by one do not share a registry, even if they did before they were pickled.
  KS_PY_ASSIGN(FixMsg msg, from_core(fix::assemble_message(std::make_shared<const fix::FixRegistry>(std::move(registry)),
                                                           field, row, settings)));
  return new_fixmsg_object(std::move(msg));
}

// ---- FixMsg: typed facts -----------------------------------------------------------------------

PyResult<Ref> fm_anomalies(Borrowed self) {
  KS_PY_ASSIGN(MsgReading r, msg_reading(self));
  KS_PY_ASSIGN(Ref list, checked(PyList_New(0)));
  // Adds one (name, reason) tuple to the list. Both loops below use it, so the anomalies recorded
  // in the message come first and the fields its frame cannot carry come after them, in the same
  // form.
  auto append = [&](const fix::FixAnomaly& a) -> PyStatus {
    KS_PY_ASSIGN(Ref name, py_text(a.name));
    KS_PY_ASSIGN(Ref reason, py_text(a.reason));
    KS_PY_ASSIGN(Ref pair, checked(PyTuple_Pack(2, name.get(), reason.get())));
    if (PyList_Append(list.get(), pair.get()) < 0) return error_set();
    return {};
  };
  for (const fix::FixAnomaly& a : r.msg.anomalies()) KS_PY_TRY(append(a));
  // What the frame leaves out is said when asked: a message of many such
  // keys holds no text per key for it.
  for (const fix::FixAnomaly& a : r.msg.unwritable_fields()) KS_PY_TRY(append(a));
  return list;
}

PyResult<Ref> fm_carried(Borrowed self) {
  KS_PY_ASSIGN(MsgReading r, msg_reading(self));
  KS_PY_ASSIGN(Ref list, checked(PyList_New(0)));
  for (const auto& [name, value] : r.msg.carried()) {
    KS_PY_ASSIGN(Ref key, py_text(name));
    // Copies the value, because the message is only borrowed and must keep its own.
    KS_PY_ASSIGN(Ref cell, new_scalar_object(Scalar(value)));
    KS_PY_ASSIGN(Ref pair, checked(PyTuple_Pack(2, key.get(), cell.get())));
    if (PyList_Append(list.get(), pair.get()) < 0) return error_set();
  }
  return list;
}

PyResult<Ref> fm_metadata(Borrowed self) {
  KS_PY_ASSIGN(MsgReading r, msg_reading(self));
  KS_PY_ASSIGN(Ref dict, checked(PyDict_New()));
  for (const auto& [k, v] : r.msg.metadata()) {
    KS_PY_ASSIGN(Ref value, py_text(v));
    // This call takes a reference of its own to the value, unlike the calls that steal one, so
    // `value` is released normally at the end of each turn.
    if (PyDict_SetItemString(dict.get(), k.c_str(), value.get()) < 0) return error_set();
  }
  return dict;
}

PyResult<Ref> fm_text(Borrowed self) {
  KS_PY_ASSIGN(MsgReading r, msg_reading(self));
  // None means that the message holds no text; an empty text is still returned as an empty str.
  if (!r.msg.text()) return Ref::none();
  return py_text(*r.msg.text());
}

PyResult<Ref> fm_msgtype(Borrowed self) {
  KS_PY_ASSIGN(MsgReading r, msg_reading(self));
  return py_text(r.msg.msgtype());
}

PyResult<Ref> fm_sendingtime(Borrowed self) {
  KS_PY_ASSIGN(MsgReading r, msg_reading(self));
  return py_i64(r.msg.sendingtime());
}

PyResult<Ref> fm_curruuid(Borrowed self) {
  KS_PY_ASSIGN(MsgReading r, msg_reading(self));
  return py_uuid(r.msg.event().curruuid);
}
PyResult<Ref> fm_crossuuid(Borrowed self) {
  KS_PY_ASSIGN(MsgReading r, msg_reading(self));
  return py_uuid(r.msg.event().crossuuid);
}
PyResult<Ref> fm_currhashcode(Borrowed self) {
  KS_PY_ASSIGN(MsgReading r, msg_reading(self));
  return py_u64(r.msg.event().currhashcode);
}
PyResult<Ref> fm_crosshashcode(Borrowed self) {
  KS_PY_ASSIGN(MsgReading r, msg_reading(self));
  return py_u64(r.msg.event().crosshashcode);
}
PyResult<Ref> fm_crosscode(Borrowed self) {
  KS_PY_ASSIGN(MsgReading r, msg_reading(self));
  // An absent code is answered as an empty str and not as None, so a caller cannot tell an absent
  // code from an empty one here.
  return py_text(r.msg.event().crosscode.value_or(""));
}
PyResult<Ref> fm_currunix(Borrowed self) {
  KS_PY_ASSIGN(MsgReading r, msg_reading(self));
  return py_i64(r.msg.event().currunix);
}
PyResult<Ref> fm_creaunix(Borrowed self) {
  KS_PY_ASSIGN(MsgReading r, msg_reading(self));
  return py_i64(r.msg.event().creaunix);
}
PyResult<Ref> fm_seqnum(Borrowed self) {
  KS_PY_ASSIGN(MsgReading r, msg_reading(self));
  return py_u64(r.msg.event().seqnum);
}

PyResult<Ref> fm_digest(Borrowed self) {
  KS_PY_ASSIGN(MsgReading r, msg_reading(self));
  std::array<uint8_t, 16> d = r.msg.digest();
  // The digest is returned as 16 raw bytes, not as hexadecimal text.
  return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(d.data()), 16));
}

PyResult<Ref> fm_header(Borrowed self) {
  KS_PY_ASSIGN(MsgReading r, msg_reading(self));
  return new_fix_header_object(header_value_of(r.msg));
}
PyResult<Ref> fm_capture(Borrowed self) {
  KS_PY_ASSIGN(MsgReading r, msg_reading(self));
  return new_fix_capture_object(capture_value_of(r.msg));
}
PyResult<Ref> fm_event(Borrowed self) {
  KS_PY_ASSIGN(MsgReading r, msg_reading(self));
  return new_operation_event_object(event_value_of(r.msg));
}

// ---- VovEzova -------------------------------------------------------------------------------------

const CodecShare& codec_of(Borrowed self) { return as_object<CodecObject>(self)->value; }

// Reads an iterable of str into owned strings. A failure is noted with the name of the argument it
// came from, so a constructor that takes several such lists can tell the caller which one was
// wrong.
PyResult<std::vector<std::string>> texts_argument(const Call& c, std::size_t i) {
  auto refuse = [&](const std::string& message) -> std::unexpected<ErrorSet> {
    PyErr_SetString(PyExc_TypeError, message.c_str());
    note_processing(c.name(i));
    return error_set();
  };
  Borrowed o = c.arg(i);
  // A lone string is refused as a string where a sequence of them belongs.
  if (PyUnicode_Check(o.get())) return refuse("Can't extract `str` to `Vec`");
  Ref iterator = Ref::steal(PyObject_GetIter(o.get()));
  if (!iterator) {
    // Only the TypeError of an object that cannot be iterated is replaced by the message below.
    // Any other exception comes from the object's own code and is kept, with just the argument's
    // name added.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
      note_processing(c.name(i));
      return error_set();
    }
    PyErr_Clear();
    return refuse(std::string("'") + Py_TYPE(o.get())->tp_name + "' object is not an instance of 'Sequence'");
  }
  std::vector<std::string> out;
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    if (!PyUnicode_Check(item.get()))
      return refuse(std::string("'") + Py_TYPE(item.get())->tp_name + "' object is not an instance of 'str'");
    Py_ssize_t size = 0;
    // The buffer belongs to the item and is gone once the item is released at the end of this
    // turn, so the text is copied below. The copy uses the reported size, which keeps a zero byte
    // inside the text. A null result means the str has no UTF-8 form, such as one with a lone
    // surrogate.
    const char* text = PyUnicode_AsUTF8AndSize(item.get(), &size);
    if (text == nullptr) {
      note_processing(c.name(i));
      return error_set();
    }
    out.emplace_back(text, static_cast<std::size_t>(size));
  }
  // PyIter_Next answers null both at the end and on failure; only the pending exception tells them
  // apart. Without this test a failing iterable would pass as a shorter list.
  if (PyErr_Occurred()) {
    note_processing(c.name(i));
    return error_set();
  }
  return out;
}

template <class T>
PyResult<std::optional<T>> noted_optional(const Call& c, std::size_t i) {
  return c.optional<T>(i);
}

// Converts the arguments, builds the options on top of the registry's defaults, and then seals
// them in a const share. The numbers passed to `c` are positions in the constructor's signature,
// from 0 for `registry` to 13 for `official_time_delay_ms`, so a change of order in either place
// must be made in both.
PyResult<Ref> vz_new(PyTypeObject* type, Call& c) {
  // registry, default_sending_time, separator, payload_column, capture_names,
  // null_values, direction, batch_byte_size, batch_row_size,
  // include_msgtypes, exclude_msgtypes, threads, snapshot_ns,
  // official_time_delay_ms
  KS_PY_ASSIGN(std::optional<uint8_t> separator, noted_optional<uint8_t>(c, 2));
  std::optional<std::string> payload_column;
  if (c.given(3)) {
    // None is no column name: the refusal names None as the instance it is.
    if (!PyUnicode_Check(c.arg(3).get())) {
      (void)raise_downcast_error(c.arg(3), &PyUnicode_Type);
      note_processing(c.name(3));
      return error_set();
    }
    KS_PY_ASSIGN(std::string_view column, c.get<std::string_view>(3));
    payload_column = std::string(column);
  }
  // Each list keeps two cases apart: left out or None leaves the codec's default in place, while
  // an empty list is a value of its own and is applied as given.
  std::optional<std::vector<std::string>> null_values, include, exclude, capture_names;
  if (c.given(4) && c.arg(4).get() != Py_None) { KS_PY_ASSIGN(capture_names, texts_argument(c, 4)); }
  if (c.given(5) && c.arg(5).get() != Py_None) { KS_PY_ASSIGN(null_values, texts_argument(c, 5)); }
  KS_PY_ASSIGN(std::optional<std::string_view> direction, noted_optional<std::string_view>(c, 6));
  KS_PY_ASSIGN(std::optional<uint64_t> batch_bytes, noted_optional<uint64_t>(c, 7));
  KS_PY_ASSIGN(std::optional<uint64_t> batch_rows, noted_optional<uint64_t>(c, 8));
  if (c.given(9) && c.arg(9).get() != Py_None) { KS_PY_ASSIGN(include, texts_argument(c, 9)); }
  if (c.given(10) && c.arg(10).get() != Py_None) { KS_PY_ASSIGN(exclude, texts_argument(c, 10)); }
  KS_PY_ASSIGN(std::optional<uint64_t> threads, noted_optional<uint64_t>(c, 11));
  KS_PY_ASSIGN(std::optional<int64_t> snapshot_ns, noted_optional<int64_t>(c, 12));
  KS_PY_ASSIGN(std::optional<int64_t> delay_ms, noted_optional<int64_t>(c, 13));
  // Resolved after the other arguments have been converted, so that a wrong type among those is
  // reported before any trouble with the registry.
  KS_PY_ASSIGN(RegistryShare registry, resolve_registry_argument(c, 0));
  CodecOptions codec = fix::new_codec_options(registry);
  if (payload_column) codec.payload_column = *payload_column;
  if (c.given(6) && c.arg(6).get() != Py_None) KS_PY_TRY(from_core(fix::set_codec_direction(codec, direction)));
  if (c.given(1) && c.arg(1).get() != Py_None) {
    KS_PY_ASSIGN(Scalar when, scalar_from_python(c.arg(1)));
    // A date-time passed as a Python datetime is restated as the same instant in nanoseconds under
    // UTC. The attribute test is met by naive datetimes too, whose `tzinfo` exists with the value
    // None. If no instant can be derived, the Scalar stays as it was converted and the setter
    // below decides about it.
    if (when.kind() == scalar::ScalarKind::DateTime64 && PyObject_HasAttrString(c.arg(1).get(), "tzinfo"))
      if (std::optional<int64_t> ns = fix::instant_ns(when))
        when = Scalar::temporal(scalar::ScalarKind::DateTime64, *ns, datatype::TimeUnit::Nanosecond,
                                datatype::kUtcZoneId);
    KS_PY_TRY(from_core(fix::set_default_sending_time(codec, when)));
  }
  if (separator) codec.separator = *separator;
  if (capture_names) fix::set_capture_names(codec, *capture_names);
  if (null_values) codec.null_values = std::make_shared<const std::vector<std::string>>(std::move(*null_values));
  // Normalising reads the codec, so it has to come after the options were created from the
  // registry.
  if (include) fix::set_include_msgtypes(codec, fix::normalise_msgtypes(codec, *include));
  if (exclude) fix::set_exclude_msgtypes(codec, fix::normalise_msgtypes(codec, *exclude));
  if (batch_bytes) codec.batch_byte_size = *batch_bytes;
  if (batch_rows) codec.batch_row_size = *batch_rows;
  // Zero threads is taken as one, so 0 and 1 both mean reading on the pulling thread, and the
  // `threads` getter reports 1 for either.
  if (threads) codec.threads = *threads == 0 ? 1 : *threads;
  if (snapshot_ns) codec.snapshot_ns = *snapshot_ns;
  if (delay_ms) codec.official_time_delay_ms = *delay_ms;
  // From here on the options are const. Streams take a share of this pointer instead of a copy,
  // and their workers read it without a lock, which works only as long as nothing changes the
  // options in place.
  return new_object<CodecObject>(type, std::make_shared<const CodecOptions>(std::move(codec)));
}

PyResult<Ref> texts_list(const std::vector<std::string>& texts) {
  KS_PY_ASSIGN(Ref list, checked(PyList_New(0)));
  for (const std::string& t : texts) {
    KS_PY_ASSIGN(Ref item, py_text(t));
    if (PyList_Append(list.get(), item.get()) < 0) return error_set();
  }
  return list;
}

PyResult<Ref> vz_registry(Borrowed self) {
  return new_registry_object(std::const_pointer_cast<fix::FixRegistry>(codec_of(self)->registry));
}
PyResult<Ref> vz_default_sending_time(Borrowed self) { return optional_scalar(codec_of(self)->default_sending_time); }
PyResult<Ref> vz_separator(Borrowed self) {
  if (!codec_of(self)->separator) return Ref::none();
  return py_u64(*codec_of(self)->separator);
}
PyResult<Ref> vz_payload_column(Borrowed self) { return py_text(codec_of(self)->payload_column); }
PyResult<Ref> vz_null_values(Borrowed self) { return texts_list(*codec_of(self)->null_values); }
PyResult<Ref> vz_direction(Borrowed self) { return py_optional_text(codec_of(self)->direction); }
PyResult<Ref> vz_batch_byte_size(Borrowed self) { return py_u64(codec_of(self)->batch_byte_size); }
PyResult<Ref> vz_batch_row_size(Borrowed self) { return py_u64(codec_of(self)->batch_row_size); }
PyResult<Ref> vz_threads(Borrowed self) { return py_u64(codec_of(self)->threads); }
// A snapshot interval of zero or less is shown as None, so a codec built with 0 reads back as one
// without an interval.
PyResult<Ref> vz_snapshot_ns(Borrowed self) {
  if (codec_of(self)->snapshot_ns <= 0) return Ref::none();
  return py_i64(codec_of(self)->snapshot_ns);
}
PyResult<Ref> vz_delay(Borrowed self) { return py_i64(codec_of(self)->official_time_delay_ms); }
PyResult<Ref> vz_include(Borrowed self) { return texts_list(*codec_of(self)->include_msgtypes); }
PyResult<Ref> vz_exclude(Borrowed self) { return texts_list(*codec_of(self)->exclude_msgtypes); }

PyResult<Ref> vz_repr(Borrowed self) {
  const fix::FixRegistry& registry = *codec_of(self)->registry;
  // Counted as len() of a FixRegistry counts: its fields and its definitions.
  std::size_t size = registry.ordered_fields().size() + registry.catalog().definitions().size();
  return py_text("VovEzova(" + std::to_string(size) + " fields)");
}

// Copies the options into a share of their own. The registry and the lists inside are held through
// pointers, so the copy refers to the same ones; a deep copy takes this path too and does not
// duplicate the registry either.
PyResult<Ref> vz_copy(Borrowed self) {
  return new_object<CodecObject>(vovezova_cell.get_or_panic(), std::make_shared<const CodecOptions>(*codec_of(self)));
}
PyResult<Ref> vz_deepcopy(Call& c) { return vz_copy(c.self()); }

// Answers a view into the bytes object, without a copy, which is valid only while the argument is
// alive. Only bytes is accepted: the content of a bytearray could change or move beneath the view.
PyResult<std::string_view> bytes_argument(const Call& c, std::size_t i) {
  Borrowed o = c.arg(i);
  if (!PyBytes_Check(o.get())) {
    PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'bytes'", Py_TYPE(o.get())->tp_name);
    note_processing(c.name(i));
    return error_set();
  }
  return std::string_view(PyBytes_AS_STRING(o.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(o.get())));
}

PyResult<Ref> new_stream(MessageStream stream) {
  return new_object<FixMessagesObject>(fix_messages_cell.get_or_panic(), std::move(stream));
}

// Opens the reading at once, so a line that cannot be read raises here and not at the first pull.
// The messages themselves are taken out one by one in `fms_next`.
PyResult<Ref> vz_parse_line(Call& c) {
  KS_PY_ASSIGN(std::string_view row, bytes_argument(c, 0));
  const CodecShare& codec = codec_of(c.self());
  // The reading refers to the bytes, which the stream holds (bytes do not
  // change), rather than to a copy of them.
  KS_PY_ASSIGN(fix::LineReading reading, from_core(fix::read_captured_bytes(*codec, row)));
  MessageStream stream;
  stream.codec = codec;
  stream.row = Ref::incref(c.arg(0).get());
  stream.line = std::move(reading);
  return new_stream(std::move(stream));
}

// A stream over an iterable of lines, read on the codec's threads as pulled;
// `text_lines` when the items are text lines rather than raw rows.
PyResult<Ref> lines_stream(Call& c, bool text_lines) {
  // Asking for the iterator right away makes a non-iterable argument fail at the call itself. No
  // line is pulled until the first message is asked for.
  KS_PY_ASSIGN(Ref iterator, checked(PyObject_GetIter(c.arg(0).get())));
  MessageStream stream;
  stream.codec = codec_of(c.self());
  stream.iterator = std::move(iterator);
  stream.source_done = false;
  // Keeps the count at 1 or more whatever the codec says, since `refill` compares it with 1 and
  // passes it on as the number of threads to use.
  stream.workers = std::max<uint64_t>(1, stream.codec->threads);
  stream.text_lines = text_lines;
  return new_stream(std::move(stream));
}

PyResult<Ref> vz_parse_lines(Call& c) { return lines_stream(c, false); }

PyResult<Ref> vz_parse_text_line(Call& c) {
  PyResult<text::TextLine> line = extract_text_line_copy(c.arg(0));
  if (!line) {
    note_processing(c.name(0));
    return error_set();
  }
  const CodecShare& codec = codec_of(c.self());
  KS_PY_ASSIGN(std::optional<fix::LineReading> reading, from_core(fix::parse_text_line(*codec, *line)));
  MessageStream stream;
  stream.codec = codec;
  stream.line = reading ? std::move(*reading) : fix::LineReading();
  return new_stream(std::move(stream));
}

PyResult<Ref> vz_parse_text_lines(Call& c) { return lines_stream(c, true); }

PyResult<Ref> vz_parse_fix_line(Call& c) {
  KS_PY_ASSIGN(std::string_view body, bytes_argument(c, 0));
  KS_PY_ASSIGN(FixMsg msg, from_core(fix::parse_fix_line(*codec_of(c.self()), body)));
  return new_fixmsg_object(std::move(msg));
}

PyResult<Ref> vz_parse_ullink_line(Call& c) {
  KS_PY_ASSIGN(std::string_view body, bytes_argument(c, 0));
  KS_PY_ASSIGN(FixMsg msg, from_core(fix::parse_ullink_line(*codec_of(c.self()), body)));
  return new_fixmsg_object(std::move(msg));
}

// Looks for a message type without building a message, and needs no codec. The line is copied
// first because the answer is a view into it: `held` must live until the result has been copied
// into a new bytes object.
PyResult<Ref> vz_infer_bytes(Call& c) {
  Borrowed o = c.arg(0);
  std::string held;
  if (PyBytes_Check(o.get())) {
    held.assign(PyBytes_AS_STRING(o.get()), size_t(PyBytes_GET_SIZE(o.get())));
  } else if (PyByteArray_Check(o.get())) {
    held.assign(PyByteArray_AS_STRING(o.get()), size_t(PyByteArray_GET_SIZE(o.get())));
  } else if (PyMemoryView_Check(o.get())) {
    // `tobytes` also joins a view whose bytes are not contiguous, such as one with a step, which a
    // direct read of its buffer would not.
    KS_PY_ASSIGN(Ref bytes, checked(PyObject_CallMethod(o.get(), "tobytes", nullptr)));
    held.assign(PyBytes_AS_STRING(bytes.get()), size_t(PyBytes_GET_SIZE(bytes.get())));
  } else {
    return raise_message(PyExc_TypeError, "a captured line must be bytes, bytearray, or memoryview");
  }
  std::optional<std::string_view> found = mime_type::infer_line_msgtype(held);
  if (!found) return Ref::none();
  return checked(PyBytes_FromStringAndSize(found->data(), Py_ssize_t(found->size())));
}

PyResult<Ref> vz_parse_fixml_line(Call& c) {
  KS_PY_ASSIGN(std::string_view body, bytes_argument(c, 0));
  KS_PY_ASSIGN(FixMsg msg, from_core(fix::parse_fixml_line(*codec_of(c.self()), body)));
  return new_fixmsg_object(std::move(msg));
}

// Builds one message from (key, value) tuples of str, for example [("35", "D"), ("55", "X")].
// Order and repeated keys are kept, since the pairs go into a vector. One bad item refuses the
// whole call, before anything is parsed.
PyResult<Ref> vz_parse_pairs(Call& c) {
  Borrowed o = c.arg(0);
  // A str is a sequence as well, so it is tested first; otherwise its characters would be taken
  // for the pairs.
  if (PyUnicode_Check(o.get()) || !PySequence_Check(o.get())) {
    PyErr_SetString(PyExc_TypeError, PyUnicode_Check(o.get()) ? "Can't extract `str` to `Vec`"
                                                               : "'object' is not an instance of 'Sequence'");
    note_processing("pairs");
    return error_set();
  }
  // Gives a list or tuple to index into. The items read from it below are borrowed references, so
  // `seq` must stay alive until the loop has copied their texts.
  KS_PY_ASSIGN(Ref seq, checked(PySequence_Fast(o.get(), "expected a sequence")));
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);
    if (!PyTuple_Check(item)) {
      PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'tuple'", Py_TYPE(item)->tp_name);
      note_processing("pairs");
      return error_set();
    }
    // Checked before the parts are read, because PyTuple_GET_ITEM does no bounds check. A tuple
    // such as ("35",) is refused here with its length, 1, in the message.
    if (PyTuple_GET_SIZE(item) != 2) {
      PyErr_Format(PyExc_ValueError, "expected tuple of length 2, but got tuple of length %zd", PyTuple_GET_SIZE(item));
      note_processing("pairs");
      return error_set();
    }
    std::pair<std::string, std::string> pair;
    for (int k = 0; k < 2; ++k) {
      PyObject* part = PyTuple_GET_ITEM(item, k);
      if (!PyUnicode_Check(part)) {
        PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'str'", Py_TYPE(part)->tp_name);
        note_processing("pairs");
        return error_set();
      }
      KS_PY_ASSIGN(std::string_view text, str_utf8(Borrowed(part)));
      (k == 0 ? pair.first : pair.second) = std::string(text);
    }
    pairs.push_back(std::move(pair));
  }
  KS_PY_ASSIGN(FixMsg msg, from_core(fix::parse_pairs(*codec_of(c.self()), pairs)));
  return new_fixmsg_object(std::move(msg));
}

PyResult<Ref> vz_infer_text(Call& c) {
  // Only a str is a text: anything else is refused as the instance it is.
  if (!PyUnicode_Check(c.arg(0).get())) {
    (void)raise_downcast_error(c.arg(0), &PyUnicode_Type);
    note_processing(c.name(0));
    return error_set();
  }
  KS_PY_ASSIGN(std::string_view body, c.get<std::string_view>(0));
  std::optional<std::string_view> found = mime_type::infer_line_msgtype(body);
  if (found) {
    // The type that was found is a slice of the text, and it is answered only if it is valid as a
    // text of its own; a slice that `Text` refuses is reported as None.
    Text checked_text;
    if (!Text::try_copy(*found, checked_text)) found.reset();
  }
  return py_optional_text(found);
}

// ---- FixMessages ------------------------------------------------------------------------------------

// A captured line from Python: bytes, bytearray or memoryview, copied.
PyResult<std::string> captured_line_from_python(Borrowed o) {
  if (PyBytes_Check(o.get()))
    return std::string(PyBytes_AS_STRING(o.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(o.get())));
  if (PyByteArray_Check(o.get()))
    return std::string(PyByteArray_AS_STRING(o.get()), static_cast<std::size_t>(PyByteArray_GET_SIZE(o.get())));
  if (PyMemoryView_Check(o.get())) {
    KS_PY_ASSIGN(Ref bytes, checked(PyObject_CallMethod(o.get(), "tobytes", nullptr)));
    return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
  }
  return raise_message(PyExc_TypeError, "a captured line must be bytes, bytearray, or memoryview");
}

// One pulled item: a captured line's bytes, or a text line. A bytes object
// is read where it holds its bytes (they never change), the object kept
// here; a bytearray or memoryview, which may change while the lines are
// read on the workers, is copied.
struct PulledLine {
  // Also the mark of which form this line has: a text line sets `line`, a bytes object sets this,
  // and anything else fills `bytes`. It is this holder that is tested, not `in_place`, because an
  // empty bytes object is a real line with an empty view.
  Ref held;               // the bytes object `in_place` views; let go with the lock held
  std::string_view in_place;
  std::string bytes;
  std::optional<text::TextLine> line;
};

// Every message one line holds, read to the end and appended to `out` (on
// any thread); `scratch` is pair storage one line hands the next. The line
// keeps its Python object, which goes only where the lock is held.
void read_whole_line(const CodecOptions& codec, PulledLine& pulled, std::vector<fix::FramePair>& scratch,
                     std::vector<Result<FixMsg>>& out) {
  // Starts as a success without a reading, the state in which a line adds nothing to `out`.
  Result<std::optional<fix::LineReading>> reading = std::optional<fix::LineReading>();
  if (pulled.line) {
    reading = fix::parse_text_line(codec, *pulled.line);
  } else {
    // The pair storage is moved into the reading and fetched back after the line is done, so that
    // the lines of a piece can reuse one allocation. If the read fails, the storage is lost with
    // it and the next line simply begins with an empty vector.
    Result<fix::LineReading> one = pulled.held ? fix::read_captured_bytes(codec, pulled.in_place, {}, std::move(scratch))
                                               : fix::read_captured_line(codec, std::move(pulled.bytes));
    if (one) reading = std::optional<fix::LineReading>(std::move(*one));
    else reading = std::unexpected(std::move(one.error()));
  }
  if (!reading) {
    // A line that cannot be read becomes an error item in its own place. The lines after it are
    // still read, and the caller gets the exception when the stream arrives at that position.
    out.emplace_back(std::unexpected(std::move(reading.error())));
    return;
  }
  if (!*reading) return;
  (*reading)->read_rest_into(out);
  scratch = std::move(**reading).release_pairs();
}

// The messages of a piece of lines, in line order, the observations of one
// delivery among them folded into one (on any thread).
std::vector<Result<FixMsg>> read_piece(const CodecOptions& codec, std::span<PulledLine> lines) {
  // One message per line is only the expected number for the reservation; a line may add several
  // messages or none.
  std::vector<Result<FixMsg>> out;
  out.reserve(lines.size());
  // Local to the piece, so workers reading different pieces do not share the storage.
  std::vector<fix::FramePair> scratch;
  for (PulledLine& line : lines) read_whole_line(codec, line, scratch, out);
  return fix::fold_parsed_observations(std::move(out));
}

// Pulls up to one batch of lines (the lock held for each item alone) and
// reads them in pieces of 64 lines, each piece the batch its observations
// fold in, so that the answers do not depend on the number of workers: one
// piece on this thread with one worker, else up to 64 on the workers with
// the lock released. The first failure of the iterable ends the source.
PyStatus refill(MessageStream& s) {
  constexpr uint64_t kPieces = 64, kPieceLines = 64;
  // With one worker a batch is 64 lines; with more it is up to 64 times 64, that is 4096 lines.
  // This bounds both how far the iterable is read ahead and how many lines are held in memory at
  // once.
  const uint64_t batch = s.workers == 1 ? kPieceLines : kPieces * kPieceLines;
  std::vector<PulledLine> lines;
  while (!s.source_done && lines.size() < batch) {
    Ref item = Ref::steal(PyIter_Next(s.iterator.get()));
    if (!item) {
      s.source_done = true;
      // A null item without an exception is the normal end. An exception is taken out of the
      // interpreter and stored, since the lines already pulled in this batch have yet to be read
      // and their messages yielded.
      if (PyErr_Occurred()) s.failure = Ref::steal(PyErr_GetRaisedException());
      break;
    }
    PulledLine pulled;
    bool ok = true;
    if (s.text_lines) {
      PyResult<text::TextLine> line = extract_text_line_copy(item.borrow());
      if ((ok = bool(line))) pulled.line = std::move(*line);
    } else if (PyBytes_Check(item.get())) {
      pulled.in_place = std::string_view(PyBytes_AS_STRING(item.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(item.get())));
      // The view was taken before the object is moved here. Moving the holder leaves the bytes
      // object where it is, so `in_place` stays valid, also when `lines` grows and moves its
      // elements.
      pulled.held = std::move(item);
    } else {
      PyResult<std::string> line = captured_line_from_python(item.borrow());
      if ((ok = bool(line))) pulled.bytes = std::move(*line);
    }
    // An item of the wrong type ends the source just like an exception from the iterable: the
    // lines before it are still read, then its error is raised, and nothing after it is pulled.
    if (!ok) {
      s.source_done = true;
      s.failure = Ref::steal(PyErr_GetRaisedException());
      break;
    }
    lines.push_back(std::move(pulled));
  }
  if (s.source_done) s.iterator = Ref();
  if (lines.empty()) return {};
  const CodecOptions& codec = *s.codec;
  // Rounds up: 130 lines give (130 + 63) / 64 = 3 pieces, of 64, 64 and 2 lines.
  const uint64_t pieces = (lines.size() + kPieceLines - 1) / kPieceLines;
  auto piece_lines = [&](uint64_t piece) {
    const std::size_t begin = piece * kPieceLines;
    // The last piece takes what is left: for 130 lines, piece 2 begins at 128 and holds 2 lines.
    return std::span<PulledLine>(lines).subspan(begin, std::min<std::size_t>(kPieceLines, lines.size() - begin));
  };
  std::vector<std::vector<Result<FixMsg>>> answers;
  // A single piece is read on this thread even when the stream has several workers, so a short
  // input starts no threads and does not release the lock.
  if (pieces == 1 || s.workers == 1) {
    for (uint64_t piece = 0; piece < pieces; ++piece) answers.push_back(read_piece(codec, piece_lines(piece)));
  } else {
    // The lock is released for this block only and is held again when the block ends. `lines` is
    // declared outside it, so the Python objects the lines keep are released with the lock held.
    // The workers must not create, copy or drop a Python reference.
    gil::Released released;
    answers = parallel::scoped_claim_map(s.workers, pieces,
                                         [&](uint64_t piece) { return read_piece(codec, piece_lines(piece)); });
  }
  // The pieces are queued in the order of their numbers, which is the order of the lines. Empty
  // ones are left out because `fms_next` reads the front piece without checking its size.
  for (auto& piece : answers)
    if (!piece.empty()) s.ready.push_back(std::move(piece));
  return {};
}

// Yields the next message from whichever source the stream has: `pull` first, then the single
// line, then the batches. As in `fmi_next`, null without an exception is the end. A stream that
// has reached its end keeps answering the end.
PyObject* fms_next(PyObject* self) noexcept {
  PyObject* answer = nullptr;
  int rc = run_status([&]() -> PyStatus {
    FixMessagesObject* o = as_object<FixMessagesObject>(self);
    // Held for the whole pull, including the time `refill` runs without the interpreter lock. A
    // second thread, or an iterable that pulls from the stream it feeds, is therefore refused the
    // borrow instead of changing `ready` underneath this call.
    KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
    MessageStream& s = o->value;
    if (s.pull) {
      std::optional<Result<FixMsg>> next = s.pull();
      if (!next) {
        // Later calls then fall through to the batch path, where nothing is ready and the source
        // counts as done, so they end without calling the function again.
        s.pull = nullptr;
        if (s.failure) {
          PyErr_SetRaisedException(s.failure.release());
          return error_set();
        }
        return {};
      }
      KS_PY_ASSIGN(Ref item, object_of_read(std::move(*next)));
      answer = item.release();
      return {};
    }
    if (s.line) {
      std::optional<Result<FixMsg>> next = s.line->next();
      if (!next) return {};
      KS_PY_ASSIGN(Ref item, object_of_read(std::move(*next)));
      answer = item.release();
      return {};
    }
    while (s.ready.empty() && !s.source_done) KS_PY_TRY(refill(s));
    // Reached with nothing ready only when the source is done, because the loop above goes on past
    // batches that gave no message. Only now, after every message read earlier was yielded, is the
    // failure of the iterable raised.
    if (s.ready.empty()) {
      if (s.failure) {
        PyErr_SetRaisedException(s.failure.release());
        return error_set();
      }
      return {};
    }
    std::vector<Result<FixMsg>>& piece = s.ready.front();
    // The position is moved on before the result is tested, so an error item is passed over and
    // not met again. With 3 messages in the piece, taking index 2 makes the position 3, the piece
    // is dropped, and the next call starts at index 0 of the next one.
    PyResult<Ref> item = object_of_read(std::move(piece[s.ready_at]));
    if (++s.ready_at == piece.size()) {
      s.ready.pop_front();
      s.ready_at = 0;
    }
    if (!item) return error_set();
    answer = item->release();
    return {};
  });
  if (rc < 0) return nullptr;
  return answer;
}

// ---- Class tables -------------------------------------------------------------------------------------

using FM = Members<"FixMsg">;
// The signature text of each row fixes the order in which the method finds its arguments in the
// `Call`, so the two have to change together. `set` and `remove` are the methods that change
// content; `fm_hash`, reached through the hash slot, changes only the frozen flag.
const MemberRow kFixMsgMembers[] = {
    FM::method<"get_by_tag($self, tag)", &fm_by_tag<false>>("The value of a tag, or None."),
    FM::method<"by_tag($self, tag)", &fm_by_tag<true>>("The value of a tag."),
    FM::method<"get_by_id($self, id)", &fm_by_id<false>>("The value of a FIX identifier, or None."),
    FM::method<"by_id($self, id)", &fm_by_id<true>>("The value of a FIX identifier."),
    FM::method<"get_by_name($self, name)", &fm_by_name<false>>("The value of a name, or None."),
    FM::method<"by_name($self, name)", &fm_by_name<true>>("The value of a name."),
    FM::method<"get_by_path($self, path)", &fm_by_path<false>>("The value at a field path, or None."),
    FM::method<"by_path($self, path)", &fm_by_path<true>>("The value at a field path."),
    FM::method<"get($self, key, default=None, /)", &fm_get>("The value of a tag, name or path, or the default."),
    FM::method<"set($self, key, value)", &fm_set>("State a value under a tag or name; the message settles again."),
    FM::method<"remove($self, key)", &fm_remove>("Remove what a tag or name states; whether anything was removed."),
    FM::method<"stable_hash($self)", &fm_stable_hash>("A hash of the message, the same in every process."),
    FM::method<"into_bytes($self, separator=1)", &fm_into_bytes>(
        "The wire fields, the separator byte (SOH by default) after each; a message stating its BeginString "
        "is framed, BodyLength and CheckSum computed over the bytes written."),
    FM::method<"into_text($self, separator='\\x01')", &fm_into_text>(
        "The same fields as a text, the separator character (SOH by default) after each; a value holding a "
        "control character or bytes that are no UTF-8 is refused."),
    FM::method<"into_row($self, schema)", &fixmsg_into_row>("The message as the row of `schema`."),
    FM::method<"from_row(schema, row, registry=None)", &fixmsg_from_row>("The message a row of `schema` holds."),
    FM::method<"__reduce__($self)", &fm_reduce>(),
    FM::method<"_from_pickle(field, value, registry)", &fm_from_pickle>(),
    FM::method<"digest($self)", &fm_digest>("The 16-byte digest of what the message states (a resend and its framing aside)."),
    FM::method<"header($self)", &fm_header>("A snapshot of the standard header and trailer facts."),
    FM::method<"capture($self)", &fm_capture>("A snapshot of what the captured line said."),
    FM::method<"event($self)", &fm_event>("A snapshot of the event the message records."),
    FM::method<"entries($self)", &fixmsg_entries>("What the content states, as (tag, name, value, children) tuples."),
    FM::method<"__copy__($self)", &fm_copy>(),
    FM::method<"__deepcopy__($self, _memo)", &fm_deepcopy>(),
    FM::constructor<"FixMsg(field, value, registry=None)", &fm_new>(),
    getter("field", &fm_field),
    getter("value", &fm_value),
    getter("registry", &fm_registry),
    getter("anomalies", &fm_anomalies),
    getter("carried", &fm_carried),
    getter("metadata", &fm_metadata),
    getter("text", &fm_text),
    getter("msgtype", &fm_msgtype),
    getter("sendingtime", &fm_sendingtime),
    getter("curruuid", &fm_curruuid),
    getter("crossuuid", &fm_crossuuid),
    getter("currhashcode", &fm_currhashcode),
    getter("crosshashcode", &fm_crosshashcode),
    getter("crosscode", &fm_crosscode),
    getter("currunix", &fm_currunix),
    getter("creaunix", &fm_creaunix),
    getter("seqnum", &fm_seqnum),
    getter("msgcat", &fixmsg_msgcat),
    getter("state", &fixmsg_state),
    getter("prevuuid", &fixmsg_prevuuid),
    getter("srcuuids", &fixmsg_srcuuids),
    getter("price", &fixmsg_price),
    getter("currency", &fixmsg_currency),
    getter("quantity", &fixmsg_quantity),
    getter("unit", &fixmsg_unit),
    getter("side", &fixmsg_side),
    getter("securityids", &fixmsg_securityids),
    getter("cficode", &fixmsg_cficode),
    getter("miccode", &fixmsg_miccode),
    getter("lastpx", &fixmsg_lastpx),
    getter("lastqty", &fixmsg_lastqty),
    getter("lastspotrate", &fixmsg_lastspotrate),
    getter("lastforwardpoints", &fixmsg_lastforwardpoints),
    getter("bidspotrate", &fixmsg_bidspotrate),
    getter("bidforwardpoints", &fixmsg_bidforwardpoints),
    getter("offerspotrate", &fixmsg_offerspotrate),
    getter("offerforwardpoints", &fixmsg_offerforwardpoints),
    getter("avgpx", &fixmsg_avgpx),
    getter("cumqty", &fixmsg_cumqty),
    getter("leavesqty", &fixmsg_leavesqty),
    getter("prevpx", &fixmsg_prevpx),
    getter("prevqty", &fixmsg_prevqty),
    getter("spotrate", &fixmsg_spotrate),
    getter("forwardpoints", &fixmsg_forwardpoints),
    getter("ticker", &fixmsg_ticker),
    getter("marketoperationid", &fixmsg_msgcat),
    getter("tif", &fixmsg_tif),
    getter("tradable", &fixmsg_tradable),
    getter("accountids", &fixmsg_accountids),
    getter("userids", &fixmsg_userids),
    getter("altids", &fixmsg_altids),
    getter("bid", &fixmsg_bid),
    getter("ask", &fixmsg_ask),
    slot(Py_tp_repr, &unary_shim<&fm_repr>),
    slot(Py_tp_hash, &hash_shim<&fm_hash>),
    slot(Py_tp_richcompare, &richcompare_shim<&fm_compare>),
    slot(Py_tp_iter, &unary_shim<&fm_iter>),
    slot(Py_mp_subscript, &binary_shim<&fm_subscript>),
    slot(Py_mp_length, &length_shim<&fm_len>),
};
// The size and the dealloc function must both belong to `FixMsgObject`, since the type allocates
// and destroys its instances by these two. The same holds for the other specs below.
const ClassSpec kFixMsgSpec{"FixMsg",
                            "One FIX message: a typed market event with a content row.",
                            nullptr,
                            false,
                            sizeof(FixMsgObject),
                            &dealloc_shim<FixMsgObject>,
                            kFixMsgMembers};

using FI = Members<"FixMsgIterator">;
// An iterator returns itself from iter() and is spent after one pass, while each iter() on the
// message starts a new walk.
const MemberRow kFixMsgIteratorMembers[] = {
    FI::method<"__length_hint__($self)", &fmi_length_hint>(),
    slot(Py_tp_hash, &PyObject_HashNotImplemented),
    slot(Py_tp_iter, &PyObject_SelfIter),
    slot(Py_tp_iternext, &fmi_next),
};
const ClassSpec kFixMsgIteratorSpec{"FixMsgIterator", nullptr, nullptr, false, sizeof(FixMsgIteratorObject),
                                    &dealloc_shim<FixMsgIteratorObject>, kFixMsgIteratorMembers};

using VZ = Members<"VovEzova">;
const MemberRow kVovEzovaMembers[] = {
    VZ::method<"parse_line($self, row)", &vz_parse_line>("The messages of one captured line."),
    VZ::method<"parse_text_line($self, line)", &vz_parse_text_line>(
        "The messages of one TextLine: its captures state fields, its clock and identity carry over."),
    VZ::method<"parse_text_lines($self, lines)", &vz_parse_text_lines>(
        "The messages of each TextLine an iterable yields, in order."),
    VZ::method<"parse_lines($self, lines)", &vz_parse_lines>("The messages of every captured line, read as pulled."),
    VZ::method<"parse_fix_line($self, body)", &vz_parse_fix_line>("One numeric frame, read by the pairs it states."),
    VZ::method<"parse_ullink_line($self, body)", &vz_parse_ullink_line>(
        "One bridge frame whose keys are field names rather than tags."),
    VZ::method<"infer_msgtype_bytes(body)", &vz_infer_bytes>("The message type a captured line states, or None."),
    VZ::method<"parse_fixml_line($self, body)", &vz_parse_fixml_line>("One FIXML row, read by its attributes."),
    VZ::method<"parse_pairs($self, pairs)", &vz_parse_pairs>("One frame of pairs already split."),
    VZ::method<"infer_msgtype_text(body)", &vz_infer_text>("The message type a text states, or None."),
    VZ::method<"arrow_reader($self, schema, messages)", &vovezova_arrow_reader>(
        "The messages as row batches of `schema`, a pyarrow.RecordBatchReader pulled lazily."),
    VZ::method<"format_arrow_reader($self, source, field)", &vovezova_format_arrow_reader>(
        "The FIX rows of an Arrow stream as row batches of `field`, pulled lazily."),
    VZ::method<"write_arrow_reader($self, source, sink)", &vovezova_write_arrow_reader>(
        "Writes each FIX row of an Arrow stream to `sink` as one wire line; answers the count."),
    VZ::method<"messages($self, source)", &vovezova_messages>(
        "The messages the FIX rows of an Arrow stream hold, read as the stream is pulled."),
    VZ::method<"lifecycle($self, messages)", &vovezova_lifecycle>(
        "Chains a stream of messages, lazily: the lifecycle."),
    VZ::method<"format_messages($self, messages, field)", &vovezova_format_messages>(
        "Each message as one row of `field`, in order."),
    VZ::method<"lifecycle_arrow_reader($self, source)", &vovezova_lifecycle_arrow_reader>(
        "The lifecycle of the FIX rows of an Arrow stream, written back under the stream's own schema."),
    VZ::method<"parse_text_arrow_reader($self, source)", &vovezova_parse_text_arrow_reader>(
        "Captured lines of an Arrow stream parsed into FIX rows led by the capture's own columns."),
    VZ::method<"book_arrow_reader($self, messages, snapshot_millis=0, global_=False)", &vovezova_book_arrow_reader>(
        "The order books of sorted messages as nested book states, a pyarrow.RecordBatchReader pulled lazily."),
    VZ::method<"__copy__($self)", &vz_copy>(),
    VZ::method<"__deepcopy__($self, _memo)", &vz_deepcopy>(),
    VZ::constructor<"VovEzova(registry=None, *, default_sending_time=None, separator=None, payload_column=\"body\", "
                    "capture_names=None, null_values=None, direction=None, batch_byte_size=None, "
                    "batch_row_size=None, include_msgtypes=None, exclude_msgtypes=None, threads=None, "
                    "snapshot_ns=None, official_time_delay_ms=None)",
                    &vz_new>(),
    getter("registry", &vz_registry),
    getter("default_sending_time", &vz_default_sending_time),
    getter("separator", &vz_separator),
    getter("payload_column", &vz_payload_column),
    getter("null_values", &vz_null_values),
    getter("direction", &vz_direction),
    getter("batch_byte_size", &vz_batch_byte_size),
    getter("batch_row_size", &vz_batch_row_size),
    getter("threads", &vz_threads),
    getter("snapshot_ns", &vz_snapshot_ns),
    getter("official_time_delay_ms", &vz_delay),
    getter("include_msgtypes", &vz_include),
    getter("exclude_msgtypes", &vz_exclude),
    slot(Py_tp_repr, &unary_shim<&vz_repr>),
    slot(Py_tp_hash, &PyObject_HashNotImplemented),
};
const ClassSpec kVovEzovaSpec{"VovEzova",
                              "The FIX codec: one registry and the settings every parse reads.",
                              nullptr,
                              false,
                              sizeof(CodecObject),
                              &dealloc_shim<CodecObject>,
                              kVovEzovaMembers};

using MS = Members<"FixMessages">;
// There is no constructor row: streams are made by `new_stream`, which the parse methods and
// `fix_messages_of` call. A stream is its own iterator, so a message that has been yielded is not
// yielded again by a second loop.
const MemberRow kFixMessagesMembers[] = {
    slot(Py_tp_hash, &PyObject_HashNotImplemented),
    slot(Py_tp_iter, &PyObject_SelfIter),
    slot(Py_tp_iternext, &fms_next),
};
const ClassSpec kFixMessagesSpec{"FixMessages", "A stream of FIX messages, read as it is pulled.", nullptr, false,
                                 sizeof(FixMessagesObject), &dealloc_shim<FixMessagesObject>, kFixMessagesMembers};

}  // namespace

// The cells lie outside the unnamed namespace so that other translation units can link to them,
// while the specs they are built from stay private to this one.
TypeCell fixmsg_cell{kFixMsgSpec};
TypeCell fixmsg_iterator_cell{kFixMsgIteratorSpec};
TypeCell vovezova_cell{kVovEzovaSpec};
TypeCell fix_messages_cell{kFixMessagesSpec};

PyResult<FixMsgRead> read_fixmsg(Borrowed self) {
  KS_PY_ASSIGN(MsgReading r, msg_reading(self));
  // The borrow is moved into the answer, but `r.msg` refers to the message inside the Python
  // object and not to `r`, so it stays valid when `r` goes away.
  return FixMsgRead{std::move(r.hold), r.msg};
}

PyResult<Ref> fixmsg_object_of(fix::FixMsg message) { return new_fixmsg_object(std::move(message)); }

PyResult<Ref> fix_messages_of(std::shared_ptr<const fix::CodecOptions> codec, MessagePull pull, Ref failure) {
  MessageStream stream;
  stream.codec = std::move(codec);
  stream.pull = std::move(pull);
  stream.failure = std::move(failure);
  return new_stream(std::move(stream));
}

std::shared_ptr<const fix::CodecOptions> vovezova_codec(Borrowed self) { return codec_of(self); }

// Answers a pointer into the object after testing its class. No borrow is taken and no reference
// is added, so the caller has to keep the object alive, and the message unchanged, for as long as
// it uses the pointer.
PyResult<const fix::FixMsg*> fixmsg_argument(Borrowed o) {
  if (!is_instance_of(o, fixmsg_cell.get_or_panic())) return raise_downcast_error(o, fixmsg_cell.get_or_panic());
  return &msg_object(o)->value.message;
}

namespace {

// What keeps a message read in place: the borrow is let go before the object.
struct MessageLease {
  // Declared first so that it is destroyed last: the borrow refers to a counter inside this object
  // and must be given back while the object still exists.
  Ref object;
  SharedBorrow borrow;
};

// The release function handed to `HeldMessage` as a plain pointer. Deleting the lease drops a
// Python reference, so it has to run with the interpreter lock held.
void end_message_lease(void* lease) noexcept { delete static_cast<MessageLease*>(lease); }

}  // namespace

// Gives native code a message to read without copying it, by leasing the Python object for as long
// as the result is held. When the shared borrow is refused, the pending error is cleared and the
// result owns a copy of the message instead, with no lease to end.
fix::HeldMessage held_fixmsg(Ref object) {
  FixMsgObject* o = msg_object(object.borrow());
  PyResult<SharedBorrow> borrow = SharedBorrow::take(o->borrow);
  if (!borrow) {
    PyErr_Clear();
    return fix::HeldMessage(FixMsg(o->value.message));
  }
  // This reference remains valid after `object` is moved into the lease, because moving the holder
  // does not move the Python object that contains the message.
  const FixMsg& message = o->value.message;
  auto* lease = new MessageLease{std::move(object), std::move(*borrow)};
  return fix::HeldMessage(message, end_message_lease, lease);
}

}  // namespace kestrum::py
