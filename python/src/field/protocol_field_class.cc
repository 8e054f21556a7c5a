// The Python class ProtocolField: one protocol's properties of a field as a
// mapping from bare property names to text values, and the Field members
// that hand such views out.
//
// A view holds the Field object and a scheme, nothing else: it reads the
// field's current metadata on every call, and every write goes through the
// field's write gate. The property iterators it hands out are snapshots.
#include <array>
#include <string>

#include "kestrum/expression/functions.h"
#include "kestrum/expression/term.h"
#include "kestrum/datatype/python_declaration.h"
#include "kestrum/digest/declaration.h"
#include "kestrum/error/quoted.h"
#include "kestrum/field/accessors.h"
#include "kestrum/json/view_strings.h"
#include "kestrum/json/writer.h"
#include "kestrum/metadata/metadata.h"
#include "kestrum/metadata/field_path_list.h"
#include "kestrum/metadata/validation.h"
#include "kestrum/wire/keywords.h"
#include "kspy/expression/expression_objects.h"
#include "kspy/glue/coercions.h"
#include "kspy/datatype/python_metadata_object.h"
#include "kspy/field/field_fix.h"
#include "kspy/field/field_members.h"
#include "kspy/field/field_object.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/slots.h"
#include "kspy/glue/text.h"

namespace kestrum::py {
namespace {

using metadata::UriScheme;

// The state behind a ProtocolField object. No property is cached here, so two views of one field
// answer alike after a write through either. The functions below reach it through view_of and then
// reach the field through field_of.
struct ProtocolView {
  // An owned reference, so the field lives at least as long as any view of it. It has to be a
  // Field object, because field_of treats it as one.
  Ref field;
  UriScheme scheme;
};

using ProtocolFieldObject = FrozenObject<ProtocolView>;

// Turns an absent text into None and a present one into a str. An empty text is present, so it
// comes back as an empty str and not as None.
PyResult<Ref> optional_text(const std::optional<Text>& text) {
  if (!text) return Ref::none();
  return py_text(text->view());
}

ProtocolView& view_of(Borrowed self) { return as_object<ProtocolFieldObject>(self)->value; }
// The pointer is borrowed from the view and stays good only while the view lives. It carries no
// borrow of the field's contents: callers take a SharedBorrow to read or pass through
// field_write_gate to write.
FieldObject* field_of(const ProtocolView& view) { return as_object<FieldObject>(view.field.borrow()); }

// Runs `body` on the field under a shared borrow of the field.
template <class F>
auto read(Borrowed self, F&& body) -> decltype(body(std::declval<const Field&>(), std::declval<const UriScheme&>())) {
  // The result type is whatever the body returns, and a refused borrow has to convert to it.
  // Bodies therefore return a PyResult or a PyStatus and not a plain value.
  const ProtocolView& view = view_of(self);
  FieldObject* f = field_of(view);
  // The borrow lasts until the body has returned. The body must not open the write gate on the
  // same field, and the references it receives must not be kept after the call.
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(f->borrow));
  return body(f->value.value, view.scheme);
}

// Raises KeyError with the full stored key, not the bare name. A missing kind on a python view is
// reported as PYTHON:kind, which shows the caller which metadata entry was looked for.
std::unexpected<ErrorSet> key_error(const UriScheme& scheme, std::string_view name) {
  Text key = metadata::protocol_metadata_key(scheme, name);
  Ref argument = Ref::steal(PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
  // If building the str failed, Python has already set an error for that. It is left in place and
  // error_set passes it on instead of a KeyError.
  if (argument) PyErr_SetObject(PyExc_KeyError, argument.get());
  return error_set();
}

// ---- Reading ----------------------------------------------------------------------------

PyResult<Ref> pf_scheme(Borrowed self) { return py_text(view_of(self).scheme.word()); }

// Answers the prefix alone, without the colon that separates it from the property name in a stored
// key.
PyResult<Ref> pf_prefix(Borrowed self) { return py_text(metadata::scheme_prefix_word(view_of(self).scheme).view()); }

// Computes the key from the scheme and the name only. The field is not read, so a key is answered
// whether or not the property exists.
PyResult<Ref> pf_key(Call& c) {
  KS_PY_ASSIGN(std::string_view name, c.get<std::string_view>(0));
  return py_text(metadata::protocol_metadata_key(view_of(c.self()).scheme, name).view());
}

PyResult<Ref> pf_get(Call& c) {
  KS_PY_ASSIGN(std::string_view name, c.get<std::string_view>(0));
  return read(c.self(), [&](const Field& f, const UriScheme& scheme) -> PyResult<Ref> {
    // The lookup is literal: it sees what this protocol itself carries. The fallback to the
    // field's own comment or display name happens only in the getters built on pf_fallback.
    std::optional<Text> value = metadata::metadata_get_text(f.metadata_map(), scheme, name);
    if (value) return py_text(value->view());
    // The caller's default is handed back as the same object, with a new reference and no
    // conversion, so it need not be a str.
    if (c.given(1)) return c.arg(1).to_ref();
    return Ref::none();
  });
}

// The subscript form of pf_get. It does the same lookup, but a missing name raises KeyError
// instead of answering a default. Being a raw slot function it is noexcept, and run_object turns
// the result into the pointer Python expects.
PyObject* pf_subscript(PyObject* self, PyObject* name) noexcept {
  return run_object([&]() -> PyResult<Ref> {
    KS_PY_ASSIGN(std::string_view text, text_argument(name, "name"));
    return read(self, [&](const Field& f, const UriScheme& scheme) -> PyResult<Ref> {
      std::optional<Text> value = metadata::metadata_get_text(f.metadata_map(), scheme, text);
      if (!value) return key_error(scheme, text);
      return py_text(value->view());
    });
  });
}

PyResult<bool> pf_contains(Borrowed self, Borrowed name) {
  // A key that is not a str cannot be a property name, so testing for it answers False and raises
  // nothing, as a dict with str keys would do for 5.
  if (!PyUnicode_Check(name.get())) return false;
  KS_PY_ASSIGN(std::string_view text, FromPython<std::string_view>::convert(name));
  return read(self, [&](const Field& f, const UriScheme& scheme) -> PyResult<bool> {
    return metadata::metadata_get_text(f.metadata_map(), scheme, text).has_value();
  });
}

PyResult<uint64_t> pf_len(Borrowed self) {
  return read(self, [](const Field& f, const UriScheme& scheme) -> PyResult<uint64_t> {
    // The count is taken from the same pairs that pf_str and pf_compare use, so fallback values
    // are not counted. The pairs are gathered on every call.
    return protocol_pairs(f, scheme).size();
  });
}

PyResult<bool> pf_bool(Borrowed self) {
  return read(self, [](const Field& f, const UriScheme& scheme) -> PyResult<bool> {
    // Asking for the first property after no property is enough to tell whether there is one. This
    // avoids gathering all pairs as pf_len does.
    return metadata::protocol_next_property(f.metadata_map(), scheme, std::nullopt).has_value();
  });
}

// One body serves keys, values, items and plain iteration, with Mode choosing what each step
// yields. Iterating the view itself uses Names, as iterating a dict does.
template <PropertyMode Mode>
PyResult<Ref> pf_iterate(Borrowed self) {
  const ProtocolView& view = view_of(self);
  std::optional<Field> copy;
  {
    // The field is copied inside this block so that the shared borrow ends before the iterator is
    // created. The iterator works from the copy, so a loop over the view can write to the field,
    // and it does not see those writes.
    FieldObject* f = field_of(view);
    KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(f->borrow));
    copy = f->value.value;
  }
  return new_property_iterator(*copy, view.scheme, Mode);
}

// The reader is a template argument, so each getter in the member table gets its own plain
// function and the lambda needs no capture. The reader receives a view of this field and scheme
// and may answer a value that get does not find.
template <std::optional<Text> (*Read)(const field::ProtocolField&)>
PyResult<Ref> pf_fallback(Borrowed self) {
  return read(self, [](const Field& f, const UriScheme& scheme) {
    return optional_text(Read(field::protocol_view(f, scheme)));
  });
}

// The properties as one compact JSON object; DEL and the C1 controls are
// escaped too, so the text shows every byte a value holds.
std::string properties_text(const Field& f, const UriScheme& scheme) {
  // Writes the members in the order protocol_pairs gives them, with no spaces. The pairs kind=enum
  // and module=app give {"kind":"enum","module":"app"}, and a view with no properties gives {}.
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : protocol_pairs(f, scheme)) {
    // The comma goes in front of each member but the first, so none is left hanging after the last
    // one.
    if (!first) out.push_back(',');
    first = false;
    json::write_json_string_escaping_c1(out, name.view());
    out.push_back(':');
    json::write_json_string_escaping_c1(out, value.view());
  }
  out.push_back('}');
  return out;
}

// The str form is the JSON text alone. pf_repr wraps the same text together with the quoted
// prefix, so the two cannot disagree about the properties.
PyResult<Ref> pf_str(Borrowed self) {
  return read(self, [](const Field& f, const UriScheme& scheme) { return py_text(properties_text(f, scheme)); });
}

PyResult<Ref> pf_repr(Borrowed self) {
  return read(self, [](const Field& f, const UriScheme& scheme) {
    std::string out = "ProtocolField(";
    write_quoted(out, metadata::scheme_prefix_word(scheme).view());
    out.append(", ");
    out.append(properties_text(f, scheme));
    out.push_back(')');
    return py_text(out);
  });
}

// Declared early because comparison and merging need the test, while its definition stands after
// the type cell at the end.
bool is_protocol_view(Borrowed o);

PyResult<Ref> pf_compare(Borrowed self, Borrowed other, int op) {
  // Only == and != between two views are answered. Ordering, or comparison with a dict or another
  // object, returns NotImplemented, so Python goes on to try the other operand and then its own
  // default.
  if ((op != Py_EQ && op != Py_NE) || !is_protocol_view(other)) return not_implemented();
  const ProtocolView& a = view_of(self);
  const ProtocolView& b = view_of(other);
  FieldObject* fa = field_of(a);
  FieldObject* fb = field_of(b);
  // Both borrows are shared, so comparing a view with itself or with a second view of the same
  // field works. An exclusive borrow here would clash in that case.
  KS_PY_ASSIGN(SharedBorrow hold_a, SharedBorrow::take(fa->borrow));
  KS_PY_ASSIGN(SharedBorrow hold_b, SharedBorrow::take(fb->borrow));
  // Only the bare names and values are compared, never the schemes. Views of two different
  // protocols are equal when both hold, say, just comment=x, and two empty views are equal
  // whatever their protocols.
  bool equal = protocol_pairs(fa->value.value, a.scheme) == protocol_pairs(fb->value.value, b.scheme);
  return bool_object(op == Py_EQ ? equal : !equal);
}

// ---- Writing ----------------------------------------------------------------------------

// Pairs of bare names turned into entries under the view's prefix.
std::vector<std::pair<Text, Text>> keyed(const UriScheme& scheme, std::vector<std::pair<Text, Text>> pairs) {
  // The list is taken by value and its names are rewritten in place. On a python view the pair
  // (kind, enum) becomes (PYTHON:kind, enum). Names must come in bare, since one that already
  // carries a prefix would get a second one.
  for (auto& pair : pairs) pair.first = metadata::protocol_metadata_key(scheme, pair.first.view());
  return pairs;
}

// Tells whether a stored key belongs to a protocol. For the prefix PYTHON, the key PYTHON:kind
// matches because position 6 is the colon. PYTHONX:kind does not, because position 6 is an X. The
// size test comes first, so a key equal to the prefix is never indexed past its end.
bool under_prefix(std::string_view key, std::string_view prefix) {
  return key.size() > prefix.size() && key.starts_with(prefix) && key[prefix.size()] == ':';
}

// Removes this protocol's properties and leaves the rest of the metadata. The result of the
// removal is ignored, so clearing a view that has no properties succeeds.
PyResult<Ref> pf_clear(Borrowed self) {
  const ProtocolView& view = view_of(self);
  FieldObject* f = field_of(view);
  KS_PY_ASSIGN(ExclusiveBorrow hold, field_write_gate(f));
  (void)field::clear_field_properties(f->value.value, view.scheme);
  return Ref::none();
}

// The shared last step of update and merge_with. It opens the write gate itself, so a caller must
// have let go of every borrow of this field first.
PyStatus merge_entries(FieldObject* f, const UriScheme& scheme, std::vector<std::pair<Text, Text>> pairs) {
  // The gate is passed before the pairs are looked at. A field that refuses writes therefore
  // refuses an empty update as well.
  KS_PY_ASSIGN(ExclusiveBorrow hold, field_write_gate(f));
  std::vector<std::pair<Text, Text>> entries = keyed(scheme, std::move(pairs));
  // All entries go to the core in a single call. Names that are not mentioned keep their values,
  // which is the difference from pf_set.
  if (Status merged = field::update_metadata(f->value.value, std::span<const std::pair<Text, Text>>(entries)); !merged)
    return render_error(std::move(merged.error()));
  return {};
}

PyResult<Ref> pf_update(Call& c) {
  // The positional values and the keyword arguments are turned into pairs before the field is
  // held. Any Python code that the conversion runs, which might read this same field, has finished
  // by the time the write gate opens.
  KS_PY_ASSIGN(auto pairs, metadata_pairs_from_python(c.arg(0), c.star_star()));
  const ProtocolView& view = view_of(c.self());
  KS_PY_TRY(merge_entries(field_of(view), view.scheme, std::move(pairs)));
  return Ref::none();
}

// Replaces the whole property set of one protocol by rebuilding the full metadata list: first the
// entries of everyone else, then the new ones under this prefix. Calling it with no values leaves
// the protocol without properties.
PyResult<Ref> pf_set(Call& c) {
  KS_PY_ASSIGN(auto pairs, metadata_pairs_from_python(c.arg(0), c.star_star()));
  const ProtocolView& view = view_of(c.self());
  FieldObject* f = field_of(view);
  // The gate is held from here to the end, so the entries copied below are still the current ones
  // when the rebuilt list is stored.
  KS_PY_ASSIGN(ExclusiveBorrow hold, field_write_gate(f));
  Text prefix = metadata::scheme_prefix_word(view.scheme);
  std::vector<std::pair<Text, Text>> entries;
  for (const auto& [key, value] : f->value.value.metadata()) {
    // Entries under this prefix are skipped, and that is how old properties disappear. Keys of
    // other protocols and keys without a prefix are copied unchanged. Leaving them out would
    // delete them, because set_metadata receives the complete list.
    if (!under_prefix(key.view(), prefix.view())) entries.emplace_back(key, value);
  }
  for (auto& entry : keyed(view.scheme, std::move(pairs))) entries.push_back(std::move(entry));
  // A single call stores the old and new entries together, so this function never leaves the field
  // with its old properties removed and the new ones not yet added.
  if (Status set = field::set_metadata(f->value.value, std::span<const std::pair<Text, Text>>(entries)); !set)
    return render_error(std::move(set.error()));
  return Ref::none();
}

PyResult<Ref> pf_merge_with(Call& c) {
  // Only another ProtocolField is accepted. A dict is refused here, before any field is borrowed,
  // although update can take a mapping.
  if (!is_protocol_view(c.arg(0))) {
    auto refused = raise_downcast_error(c.arg(0), protocol_field_cell.get_or_panic());
    note_processing("other");
    return refused;
  }
  const ProtocolView& view = view_of(c.self());
  const ProtocolView& other = view_of(c.arg(0));
  std::vector<std::pair<Text, Text>> kept;
  {
    // This block decides under shared borrows which pairs to add, and the borrows end with it.
    // merge_entries needs this field exclusively, so calling it inside the block would collide
    // with them. Shared borrows also allow both views to be of one field.
    FieldObject* mine = field_of(view);
    FieldObject* theirs = field_of(other);
    KS_PY_ASSIGN(SharedBorrow hold_mine, SharedBorrow::take(mine->borrow));
    KS_PY_ASSIGN(SharedBorrow hold_theirs, SharedBorrow::take(theirs->borrow));
    // The two views may be of different protocols. Names are read under the other view's scheme,
    // but looked up and later written under this one's, so a comment taken from the other protocol
    // is stored with this view's prefix.
    for (auto& [name, value] : protocol_pairs(theirs->value.value, other.scheme)) {
      // A name already present here is passed over even when the values differ. With a=1 here and
      // a=2, b=3 there, only b=3 is kept for the write.
      if (!metadata::metadata_get_text(mine->value.value.metadata_map(), view.scheme, name.view()))
        kept.emplace_back(std::move(name), std::move(value));
    }
  }
  KS_PY_TRY(merge_entries(field_of(view), view.scheme, std::move(kept)));
  return Ref::none();
}

// Serves both view[name] = text and del view[name], because Python uses one slot for the two and
// passes a null value for deletion. An empty value_text below stands for the deletion.
int pf_ass_subscript(PyObject* self, PyObject* name, PyObject* value) noexcept {
  return run_status([&]() -> PyStatus {
    // Both arguments are converted before the gate opens, so a wrong type is reported without
    // holding the field.
    KS_PY_ASSIGN(std::string_view name_text, text_argument(name, "name"));
    KS_PY_ASSIGN(std::optional<std::string_view> value_text, assigned_text(value));
    const ProtocolView& view = view_of(self);
    FieldObject* f = field_of(view);
    KS_PY_ASSIGN(ExclusiveBorrow hold, field_write_gate(f));
    if (value_text) {
      // The call also answers the text that was there before. Item assignment has no use for it,
      // so only the refusal is looked at.
      Result<std::optional<Text>> set = field::set_protocol_property(f->value.value, view.scheme, name_text, *value_text);
      if (!set) return render_error(std::move(set.error()));
      return {};
    }
    // Deleting a name that is not there raises KeyError, as a dict does. This differs from clear
    // and from the remove methods of the digest view, which accept an absent entry.
    if (!field::remove_field_property(f->value.value, view.scheme, name_text)) return key_error(view.scheme, name_text);
    return {};
  });
}

// ---- Python class properties ------------------------------------------------------------

constexpr std::string_view kKindList = "field, dataclass, typed_dict, named_tuple, enum, newtype, type_alias, class";

// is_known is asked first because a scheme need not be one of the known ones, and known is meant
// only for those that are.
bool is_view_of(const UriScheme& scheme, metadata::KnownScheme known) {
  return scheme.is_known() && scheme.known() == known;
}

// The membership rule of the typed properties: a view of another protocol is
// refused before the field is looked at.
PyStatus refuse_view(Borrowed self, std::string_view name, std::string_view protocol) {
  // Builds a TypeError that names the property, the protocol it belongs to and the protocol of
  // this view. Reading kind on a fix view gives: kind is a python property, and this is a fix
  // view.
  std::string message(name);
  message.append(" is a ").append(protocol).append(" property, and this is a ");
  message.append(view_of(self).scheme.word()).append(" view");
  return raise_message(PyExc_TypeError, message);
}

// Succeeds silently on a python view. The getters and setters of this section call it before
// borrowing the field, so using the wrong view gives the same TypeError whatever the field holds.
PyStatus require_python_view(Borrowed self, std::string_view name) {
  if (is_view_of(view_of(self).scheme, metadata::KnownScheme::Python)) return {};
  return refuse_view(self, name, "python");
}

// The same test for properties that only a partition view has, which are transform and term.
PyStatus require_partition_view(Borrowed self, std::string_view name) {
  if (is_view_of(view_of(self).scheme, metadata::KnownScheme::Partition)) return {};
  return refuse_view(self, name, "partition");
}

// sources is the one typed property here that two protocols share, so it has its own test. The
// message names both protocols.
PyStatus require_sources_view(Borrowed self) {
  const UriScheme& scheme = view_of(self).scheme;
  if (is_view_of(scheme, metadata::KnownScheme::Partition) || is_view_of(scheme, metadata::KnownScheme::Digest))
    return {};
  return refuse_view(self, "sources", "partition or digest");
}

// Reads under the python scheme by name, not under the scheme of a view. It can therefore be used
// wherever a Field is at hand, and the view test is left to the caller.
std::optional<Text> python_entry(const Field& f, std::string_view name) {
  return metadata::metadata_get_text(f.metadata_map(), UriScheme(metadata::KnownScheme::Python), name);
}

// The stored kind, checked; a stored text that is no kind is its refusal.
Result<std::optional<Word>> stored_kind(const Field& f) {
  // There are three outcomes: no entry gives success with an empty optional, an accepted text
  // gives its Word, and any other text gives the error. Callers have to test the result first and
  // the optional second.
  std::optional<Text> kind = python_entry(f, "kind");
  if (!kind) return std::optional<Word>();
  KS_ASSIGN_OR_RETURN(Word word, metadata::check_python_kind_value(kind->view()));
  return std::optional<Word>(word);
}

// Name serves as both the attribute name in the refusal and the metadata name that is read. The
// stored text is returned unchecked, and an absent entry is None.
template <FixedString Name>
PyResult<Ref> py_text_property(Borrowed self) {
  KS_PY_TRY(require_python_view(self, Name.view()));
  return read(self, [](const Field& f, const UriScheme&) { return optional_text(python_entry(f, Name.view())); });
}

// Writes one PYTHON: entry through the write gate; the entry rules check it.
PyStatus write_python_entry(Borrowed self, std::string_view name, std::string_view value) {
  // Callers must have checked the view already and must hold no borrow of the field, since the
  // gate is opened here.
  FieldObject* f = field_of(view_of(self));
  KS_PY_ASSIGN(ExclusiveBorrow hold, field_write_gate(f));
  Result<std::optional<Text>> set =
      field::set_protocol_property(f->value.value, UriScheme(metadata::KnownScheme::Python), name, value);
  if (!set) return render_error(std::move(set.error()));
  return {};
}

// The setter that pairs with py_text_property. The value is converted to text before the write, so
// a value that is not a str never reaches the gate.
template <FixedString Name>
PyStatus py_set_text_property(Borrowed self, Borrowed value) {
  KS_PY_TRY(require_python_view(self, Name.view()));
  KS_PY_ASSIGN(std::string_view text, FromPython<std::string_view>::convert(value));
  return write_python_entry(self, Name.view(), text);
}

// Unlike the plain text getters, this one checks what is stored. Metadata can be written by other
// ways than this property, so a stored text that is no kind raises ValueError on reading instead
// of being passed on.
PyResult<Ref> py_kind(Borrowed self) {
  KS_PY_TRY(require_python_view(self, "kind"));
  return read(self, [](const Field& f, const UriScheme&) -> PyResult<Ref> {
    Result<std::optional<Word>> kind = stored_kind(f);
    if (!kind) return render_error(std::move(kind.error()));
    if (!*kind) return Ref::none();
    return py_text((*kind)->view());
  });
}

PyStatus py_set_kind(Borrowed self, Borrowed value) {
  KS_PY_TRY(require_python_view(self, "kind"));
  KS_PY_ASSIGN(std::string_view text, FromPython<std::string_view>::convert(value));
  // The text is checked before the field is touched, and what gets written is the Word the check
  // returned and not the caller's own text. Reading it back therefore gives that form.
  Result<Word> kind = metadata::check_python_kind_value(text);
  if (!kind) return render_error(std::move(kind.error()));
  return write_python_entry(self, "kind", kind->view());
}

PyResult<Ref> py_class_name(Borrowed self) {
  KS_PY_TRY(require_python_view(self, "class_name"));
  return read(self, [](const Field& f, const UriScheme&) -> PyResult<Ref> {
    std::optional<Text> qualname = python_entry(f, "qualname");
    if (!qualname) return Ref::none();
    std::string_view text = qualname->view();
    // Takes what follows the last dot. For Outer.Inner the dot is at 5 and substr(6) gives Inner.
    // For Order there is no dot and the whole text is the answer.
    std::size_t dot = text.rfind('.');
    return py_text(dot == std::string_view::npos ? text : text.substr(dot + 1));
  });
}

PyResult<Ref> py_import_path(Borrowed self) {
  KS_PY_TRY(require_python_view(self, "import_path"));
  return read(self, [](const Field& f, const UriScheme&) -> PyResult<Ref> {
    std::optional<Text> module = python_entry(f, "module");
    std::optional<Text> qualname = python_entry(f, "qualname");
    // A path needs both halves. With only one of them stored the answer is None, not a partial
    // path.
    if (!module || !qualname) return Ref::none();
    return py_text(datatype::join_import_path(module->view(), qualname->view()));
  });
}

// Gathers the three entries and calls the PythonMetadata type with them. It answers None unless
// all three are present, so a half-written declaration does not show up here, though the single
// getters still show its parts.
PyResult<Ref> py_class_metadata(Borrowed self) {
  KS_PY_TRY(require_python_view(self, "class_metadata"));
  std::optional<Text> module, qualname;
  std::optional<Word> kind;
  {
    // The texts are copied out inside this block and the borrow ends with it, before Python
    // objects are made and the type is called. Reading all three under one borrow also means that
    // they belong to the same state of the field.
    FieldObject* f = field_of(view_of(self));
    KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(f->borrow));
    Result<std::optional<Word>> stored = stored_kind(f->value.value);
    // The kind is checked before the completeness test below, so a stored text that is no kind
    // raises even when the module or qualname is missing.
    if (!stored) return render_error(std::move(stored.error()));
    kind = *stored;
    module = python_entry(f->value.value, "module");
    qualname = python_entry(f->value.value, "qualname");
  }
  if (!kind || !module || !qualname) return Ref::none();
  KS_PY_ASSIGN(Ref m, py_text(module->view()));
  KS_PY_ASSIGN(Ref q, py_text(qualname->view()));
  KS_PY_ASSIGN(Ref k, py_text(kind->view()));
  PyObject* type = reinterpret_cast<PyObject*>(python_metadata_cell.get_or_panic());
  // The arguments go in as module, qualname, kind, and the closing nullptr marks the end of the
  // variable argument list.
  return checked(PyObject_CallFunctionObjArgs(type, m.get(), q.get(), k.get(), nullptr));
}

// The three texts of a declaration given as a PythonMetadata or a tuple.
PyResult<std::array<std::string, 3>> declaration_texts(Borrowed value) {
  // Both accepted forms end in the same array order: module at 0, qualname at 1, kind at 2.
  // py_set_class_metadata picks the entries by these positions, so the order must not change on
  // one side only.
  if (is_instance_of(value, python_metadata_cell.get_or_panic())) {
    std::array<std::string, 3> texts;
    const char* names[] = {"module", "qualname", "kind"};
    for (std::size_t i = 0; i < 3; ++i) {
      KS_PY_ASSIGN(Ref item, checked(PyObject_GetAttrString(value.get(), names[i])));
      KS_PY_ASSIGN(std::string_view text, FromPython<std::string_view>::convert(item.borrow()));
      // The text is only a view, and item is released at the end of each pass. Owned strings are
      // kept so that nothing points into a released object.
      texts[i] = std::string(text);
    }
    return texts;
  }
  PyObject* o = value.get();
  // The size is tested before any element is read. A tuple subclass with three str elements
  // passes, such as a named tuple, while a list does not.
  if (!PyTuple_Check(o) || PyTuple_GET_SIZE(o) != 3 || !PyUnicode_Check(PyTuple_GET_ITEM(o, 0)) ||
      !PyUnicode_Check(PyTuple_GET_ITEM(o, 1))) {
    return raise_message(PyExc_TypeError, "expected a PythonMetadata or a (module, qualname, kind) tuple");
  }
  // A wrong third element gets its own message, which lists the accepted kinds, instead of the
  // general one about the tuple's form.
  if (!PyUnicode_Check(PyTuple_GET_ITEM(o, 2))) {
    return raise_message(PyExc_TypeError, std::string("expected a Python class kind, one of ").append(kKindList));
  }
  std::array<std::string, 3> texts;
  for (std::size_t i = 0; i < 3; ++i) {
    KS_PY_ASSIGN(std::string_view text, FromPython<std::string_view>::convert(PyTuple_GET_ITEM(o, i)));
    texts[i] = std::string(text);
  }
  // The kind is checked first, so of several wrong parts it is the one reported. Its checked form
  // replaces the caller's text before the array is returned.
  Result<Word> kind = metadata::check_python_kind_value(texts[2]);
  if (!kind) return render_error(std::move(kind.error()));
  texts[2] = std::string(kind->view());
  if (Status ok = metadata::check_python_module(texts[0]); !ok) return render_error(std::move(ok.error()));
  if (Status ok = metadata::check_python_qualname(texts[1]); !ok) return render_error(std::move(ok.error()));
  return texts;
}

PyStatus py_set_class_metadata(Borrowed self, Borrowed value) {
  KS_PY_TRY(require_python_view(self, "class_metadata"));
  FieldObject* f = field_of(view_of(self));
  // Assigning None removes the whole declaration under one opening of the gate. The result of each
  // removal is ignored, so it does not matter if some or all of the entries were absent.
  if (value.get() == Py_None) {
    KS_PY_ASSIGN(ExclusiveBorrow hold, field_write_gate(f));
    for (std::string_view key : {"PYTHON:kind", "PYTHON:module", "PYTHON:qualname"})
      (void)field::remove_field_metadata(f->value.value, key);
    return {};
  }
  // The texts are read before the gate opens, because fetching attributes from a Python object can
  // run Python code. A refused value also leaves the field untouched.
  KS_PY_ASSIGN(auto texts, declaration_texts(value));
  KS_PY_ASSIGN(ExclusiveBorrow hold, field_write_gate(f));
  // The entries use full keys, since update_metadata works on the whole metadata and adds no
  // prefix. Note the positions: the kind is texts[2] although it is listed first.
  std::vector<std::pair<Text, Text>> entries = {
      {Text::from_static("PYTHON:kind"), Text::copy_unchecked(texts[2])},
      {Text::from_static("PYTHON:module"), Text::copy_unchecked(texts[0])},
      {Text::from_static("PYTHON:qualname"), Text::copy_unchecked(texts[1])},
  };
  // The three entries are handed over in one call, not by three property writes, so the
  // declaration is presented to the core as a whole.
  if (Status set = field::update_metadata(f->value.value, std::span<const std::pair<Text, Text>>(entries)); !set)
    return render_error(std::move(set.error()));
  return {};
}

// ---- Partition properties -------------------------------------------------------------------

PyResult<Ref> pt_transform(Borrowed self) {
  KS_PY_TRY(require_partition_view(self, "transform"));
  return read(self, [](const Field& f, const UriScheme& scheme) -> PyResult<Ref> {
    std::optional<Text> stored = metadata::metadata_get_text(f.metadata_map(), scheme, "transform");
    if (!stored) return Ref::none();
    // The stored text is resolved to a transform name on every read. A stored text that does not
    // resolve raises instead of being returned, and an absent entry is None.
    Result<Word> name = metadata::partition_transform_name(stored->view());
    if (!name) return render_error(std::move(name.error()));
    return py_text(name->view());
  });
}

PyStatus pt_set_transform(Borrowed self, Borrowed value) {
  KS_PY_TRY(require_partition_view(self, "transform"));
  KS_PY_ASSIGN(std::string_view text, FromPython<std::string_view>::convert(value));
  // The name is resolved before the field is touched; the entry check that
  // follows still refuses a function of more than one argument.
  std::optional<expression::BuiltinFunction> function = expression::builtin_function_from_name(text);
  // The refusal lists the accepted function names and quotes the text that was given, so the
  // caller can correct it from the message alone.
  if (!function) {
    std::string message = "expected one of ";
    message += expression::builtin_function_names();
    message += ", got ";
    write_quoted(message, text);
    return raise_message(PyExc_ValueError, message);
  }
  const ProtocolView& view = view_of(self);
  FieldObject* f = field_of(view);
  KS_PY_ASSIGN(ExclusiveBorrow hold, field_write_gate(f));
  // What is stored is the name belonging to the function that was found, not the caller's text, so
  // every accepted spelling of one function ends up as the same entry.
  Result<std::optional<Text>> set = field::set_protocol_property(f->value.value, view.scheme, "transform",
                                                                 expression::builtin_function_name(*function));
  if (!set) return render_error(std::move(set.error()));
  return {};
}

// Decodes the stored path list into a Python list of str. An absent entry is None, which a caller
// can tell apart from a list. The view's own scheme is used, so a digest view reads DIGEST:sources
// and a partition view PARTITION:sources.
PyResult<Ref> pt_sources(Borrowed self) {
  KS_PY_TRY(require_sources_view(self));
  return read(self, [](const Field& f, const UriScheme& scheme) -> PyResult<Ref> {
    std::optional<Text> stored = metadata::metadata_get_text(f.metadata_map(), scheme, "sources");
    if (!stored) return Ref::none();
    // The full key is passed along with the text so that a refusal can name the entry at fault.
    Result<std::vector<Text>> paths =
        metadata::parse_field_path_list(metadata::protocol_metadata_key(scheme, "sources"), stored->view());
    if (!paths) return render_error(std::move(paths.error()));
    KS_PY_ASSIGN(Ref list, checked(PyList_New(static_cast<Py_ssize_t>(paths->size()))));
    for (std::size_t i = 0; i < paths->size(); ++i) {
      KS_PY_ASSIGN(Ref item, py_text((*paths)[i].view()));
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return list;
  });
}

// The declaration as the term the column computes: the one source path as a
// column reaching into its children, under the transform's call when one is
// declared.
PyResult<Ref> pt_term(Borrowed self) {
  KS_PY_TRY(require_partition_view(self, "term"));
  // The term is built inside the read but kept out here, because the body only returns a status.
  // The Python object is then made after the field's borrow has ended.
  std::optional<expression::Term> answer;
  KS_PY_TRY(read(self, [&](const Field& f, const UriScheme& scheme) -> PyStatus {
    const Text sources_key = metadata::protocol_metadata_key(scheme, "sources");
    std::optional<Text> stored = metadata::metadata_get_text(f.metadata_map(), scheme, "sources");
    std::optional<Text> transform = metadata::metadata_get_text(f.metadata_map(), scheme, "transform");
    // Four cases follow from the two entries. With neither, the answer is None. A transform
    // without sources is refused. Sources alone give the bare column, and both together give the
    // column inside the function's call.
    if (!stored) {
      if (!transform) return {};
      return render_error(Error::invalid_metadata_value(
          sources_key, Text::from_static("expected a PARTITION:sources beside PARTITION:transform, got none")));
    }
    Result<std::vector<Text>> paths = metadata::parse_field_path_list(sources_key, stored->view());
    if (!paths) return render_error(std::move(paths.error()));
    // The list must hold exactly one path. With two paths the message ends in: got 2 of them.
    if (paths->size() != 1) {
      return render_error(Error::invalid_metadata_value(
          sources_key, Text::copy_unchecked("expected exactly one source, the only shape a transform reads today, got " +
                                            std::to_string(paths->size()) + " of them")));
    }
    const std::string_view path = (*paths)[0].view();
    std::size_t start = 0;
    std::size_t dot = path.find('.');
    // The part before the first dot names the column. With no dot, dot is npos and substr takes
    // the whole path, so the loop below does not run.
    expression::Term term = expression::column_term(Text::copy_unchecked(path.substr(0, dot)));
    // Each further part wraps the term in one more child step. For a.bc.d the column is a and dot
    // is 1. Then start is 2, dot is 4 and the child is bc. Then start is 5, dot is npos and the
    // child is d, which ends the loop.
    while (dot != std::string_view::npos) {
      start = dot + 1;
      dot = path.find('.', start);
      // On the last part dot is npos, so the length is a very large number. substr cuts it to the
      // end of the text, and no special case is needed.
      term = expression::child_of(std::move(term), Text::copy_unchecked(path.substr(start, dot - start)));
    }
    if (transform) {
      // The name goes through two lookups: first it must be a partition transform, then a function
      // the expression language can call. Each step has its own refusal.
      Result<Word> name = metadata::partition_transform_name(transform->view());
      if (!name) return render_error(std::move(name.error()));
      const std::optional<expression::BuiltinFunction> function = expression::builtin_function_from_name(name->view());
      if (!function) {
        return render_error(Error::invalid_metadata_value(
            metadata::protocol_metadata_key(scheme, "transform"),
            Text::copy_unchecked("expected a function of the expression language, got " + std::string(name->view()))));
      }
      // The column term becomes the only argument of the call.
      std::vector<expression::Term> arguments;
      arguments.push_back(std::move(term));
      term = expression::call_term(expression::FunctionRef::of(*function), std::move(arguments));
    }
    answer = std::move(term);
    return {};
  }));
  // Success without a term means that neither entry is stored. Refusals have already left through
  // the status above.
  if (!answer) return Ref::none();
  return new_term_object(std::move(*answer));
}

// A str assigned to the list property is one path, never one per character.
PyStatus pt_set_sources(Borrowed self, Borrowed value) {
  KS_PY_TRY(require_sources_view(self));
  std::vector<Text> paths;
  // A str is itself iterable, so it has to be picked out before the general conversion. The text
  // a.b becomes one path with two parts, not three one-letter paths.
  if (PyUnicode_Check(value.get())) {
    KS_PY_ASSIGN(std::string_view text, FromPython<std::string_view>::convert(value));
    paths.push_back(Text::copy_unchecked(text));
  } else {
    KS_PY_ASSIGN(paths, strings_from_python(value, "sources"));
  }
  const ProtocolView& view = view_of(self);
  FieldObject* f = field_of(view);
  // The gate opens before the role is read, so the role test and the write below see the same
  // state of the field.
  KS_PY_ASSIGN(ExclusiveBorrow hold, field_write_gate(f));
  // Only a digest holder reads sources; the partition view needs no role.
  if (is_view_of(view.scheme, metadata::KnownScheme::Digest)) {
    std::optional<Text> role = metadata::metadata_get_text(f->value.value.metadata_map(), view.scheme, "role");
    // The role must be exactly holder, and an absent role fails as well. On a digest view
    // set_holder therefore has to come before the first assignment to sources.
    if (!role || role->view() != "holder")
      return render_error(Error::invalid_metadata_value(Text::from_static("DIGEST:sources"),
                                                        Text::from_static("requires DIGEST:role=holder")));
  }
  // The paths are encoded into a single text before anything is stored. A list that the encoder
  // refuses leaves the field as it was.
  Result<Text> encoded = metadata::encode_field_path_list(metadata::protocol_metadata_key(view.scheme, "sources"), paths);
  if (!encoded) return render_error(std::move(encoded.error()));
  Result<std::optional<Text>> set =
      field::set_protocol_property(f->value.value, view.scheme, "sources", encoded->view());
  if (!set) return render_error(std::move(set.error()));
  return {};
}

// ---- Digest declarations --------------------------------------------------------

PyStatus require_digest_view(Borrowed self, std::string_view name) {
  if (is_view_of(view_of(self).scheme, metadata::KnownScheme::Digest)) return {};
  return refuse_view(self, name, "digest");
}

// A reader of the digest view: the view check, then `body` under a shared
// borrow of the field.
template <FixedString Name, typename F>
PyResult<Ref> digest_read(Borrowed self, F&& body) {
  // The view is tested before the borrow is taken. The body receives only the field, since past
  // this point the scheme can only be digest.
  KS_PY_TRY(require_digest_view(self, Name.view()));
  return read(self, [&](const Field& f, const UriScheme&) { return body(f); });
}

// A writer of the digest view: `body` changes the field behind the write
// gate; its refusal changes nothing.
template <typename F>
auto digest_write(Borrowed self, F&& body) -> decltype(body(std::declval<Field&>())) {
  // No view test is made here. Each caller must run require_digest_view first, or a view of
  // another protocol would change the field's digest entries.
  FieldObject* f = field_of(view_of(self));
  KS_PY_ASSIGN(ExclusiveBorrow hold, field_write_gate(f));
  return body(f->value.value);
}

// Separates the three outcomes of a removal: a refusal raises, an entry that was there answers its
// old text, and an absent one answers None.
PyResult<Ref> removed_answer(Result<std::optional<Text>> removed) {
  if (!removed) return render_error(std::move(removed.error()));
  return optional_text(*removed);
}

// Carries a core status over to Python: an error is raised and success stays silent. The digest
// setters share it.
PyStatus status_answer(Status status) {
  if (!status) return render_error(std::move(status.error()));
  return {};
}

PyResult<Ref> dg_is_holder(Borrowed self) {
  return digest_read<"is_holder">(self, [](const Field& f) -> PyResult<Ref> {
    return bool_object(digest::is_digest_holder(f));
  });
}

PyResult<Ref> dg_is_coupled(Borrowed self) {
  return digest_read<"is_coupled">(self, [](const Field& f) -> PyResult<Ref> {
    return bool_object(digest::is_coupled_holder(f));
  });
}

PyResult<Ref> dg_set_holder(Borrowed self) {
  KS_PY_TRY(require_digest_view(self, "set_holder"));
  KS_PY_TRY(digest_write(self, [](Field& f) -> PyStatus {
    // Written by its full key, so it does not depend on the view. Calling it again on a holder
    // writes the same text, and the old text the call answers is dropped.
    Result<std::optional<Text>> set = field::set_metadata_entry(f, "DIGEST:role", "holder");
    if (!set) return render_error(std::move(set.error()));
    return {};
  }));
  return Ref::none();
}

PyResult<Ref> dg_remove_role(Borrowed self) {
  KS_PY_TRY(require_digest_view(self, "remove_role"));
  // The removal goes through the digest function and not through dg_remove_entry, because removing
  // the role can be refused.
  return digest_write(self, [](Field& f) { return removed_answer(digest::remove_digest_role(f)); });
}

PyResult<Ref> dg_remove_time(Borrowed self) {
  KS_PY_TRY(require_digest_view(self, "remove_time"));
  // Like the role, the time is removed by a digest function that can refuse, and the caller sees
  // that refusal as an exception.
  return digest_write(self, [](Field& f) { return removed_answer(digest::remove_digest_time(f)); });
}

// Removes one DIGEST: entry whatever the other entries hold.
template <FixedString Member, FixedString Name>
PyResult<Ref> dg_remove_entry(Borrowed self) {
  // Member is the Python method's name, used in the refusal, and Name is the entry to remove. For
  // remove_unit they are remove_unit and unit.
  KS_PY_TRY(require_digest_view(self, Member.view()));
  return digest_write(self, [](Field& f) {
    return optional_text(field::remove_field_property(f, UriScheme(metadata::KnownScheme::Digest), Name.view()));
  });
}

PyResult<Ref> dg_algorithm(Borrowed self) {
  return digest_read<"algorithm">(self, [](const Field& f) -> PyResult<Ref> {
    // The stored text is parsed on every read, so one that is not an algorithm raises. The result
    // holds an optional: the first star reaches the optional, the second the algorithm itself.
    Result<std::optional<digest::DigestAlgorithm>> stored = digest::read_digest_algorithm(f);
    if (!stored) return render_error(std::move(stored.error()));
    if (!*stored) return Ref::none();
    return py_text(digest::algorithm_token(**stored));
  });
}

PyStatus dg_set_algorithm(Borrowed self, Borrowed value) {
  // The value is converted before the view is tested, so a value that is not a str gets the
  // conversion error even on a view of another protocol. The time and unit setters use the same
  // order.
  KS_PY_ASSIGN(std::string_view text, FromPython<std::string_view>::convert(value));
  KS_PY_TRY(require_digest_view(self, "algorithm"));
  // Parsing comes before the gate, so an unknown algorithm is refused without touching the field.
  // The setter below receives the parsed value and not the caller's text.
  Result<digest::DigestAlgorithm> algorithm = digest::parse_digest_algorithm(text);
  if (!algorithm) return render_error(std::move(algorithm.error()));
  return digest_write(self, [&](Field& f) { return status_answer(digest::set_digest_algorithm(f, *algorithm)); });
}

PyResult<Ref> dg_time(Borrowed self) {
  return digest_read<"time">(self, [](const Field& f) -> PyResult<Ref> {
    // The entry is returned as stored, without the parsing that the algorithm and unit getters do.
    return optional_text(metadata::metadata_get_text(f.metadata_map(), UriScheme(metadata::KnownScheme::Digest), "time"));
  });
}

PyStatus dg_set_time(Borrowed self, Borrowed value) {
  KS_PY_ASSIGN(std::string_view text, FromPython<std::string_view>::convert(value));
  KS_PY_TRY(require_digest_view(self, "time"));
  // The text is passed on as given, and any rule about which names are accepted is applied by
  // set_digest_time under the gate. Its refusal is raised.
  return digest_write(self, [&](Field& f) { return status_answer(digest::set_digest_time(f, text)); });
}

PyResult<Ref> dg_unit(Borrowed self) {
  return digest_read<"unit">(self, [](const Field& f) -> PyResult<Ref> {
    Result<std::optional<datatype::TimeUnit>> stored = digest::read_digest_unit(f);
    if (!stored) return render_error(std::move(stored.error()));
    // None says that no unit is stored. The default is not filled in here, so a caller can tell a
    // stated unit from an unstated one.
    if (!*stored) return Ref::none();
    return py_text(datatype::time_unit_short_name(**stored));
  });
}

PyStatus dg_set_unit(Borrowed self, Borrowed value) {
  KS_PY_ASSIGN(std::string_view text, FromPython<std::string_view>::convert(value));
  KS_PY_TRY(require_digest_view(self, "unit"));
  // Any spelling that parse_temporal_unit accepts can be assigned. The getter answers the short
  // name of the unit, so the text read back may differ from the text assigned.
  Result<datatype::TimeUnit> unit = wire::parse_temporal_unit(text);
  if (!unit) return render_error(std::move(unit.error()));
  return digest_write(self, [&](Field& f) { return status_answer(digest::set_digest_unit(f, *unit)); });
}

PyResult<Ref> pf_apply_arrow_batch(Call& c) {
  const ProtocolView& view = view_of(c.self());
  // Hands over the field object itself and takes no borrow here. Holding one across the call could
  // get in the way of any borrow the callee takes.
  return apply_protocol_to_batch(view.field.borrow(), view.scheme, c);
}

using M = Members<"ProtocolField">;

// The table from which the Python class is built. Typed properties are listed for every view
// whatever its protocol, and each function refuses a view it does not belong to when it is called.
// A getter without a setter row, such as term or class_name, is read-only. Hashing is turned off,
// which suits an equality that follows contents that can change.
const MemberRow kProtocolFieldMembers[] = {
    M::method<"key($self, name)", &pf_key>("Returns the full metadata key one property name is stored under."),
    M::method<"get($self, name, default=None, /)", &pf_get>(),
    M::method<"keys($self)", &pf_iterate<PropertyMode::Names>>(),
    M::method<"values($self)", &pf_iterate<PropertyMode::Values>>(),
    M::method<"items($self)", &pf_iterate<PropertyMode::Items>>(),
    M::method<"clear($self)", &pf_clear>(),
    M::method<"update($self, values=None, /, **kwargs)", &pf_update>(),
    M::method<"set($self, values=None, /, **kwargs)", &pf_set>(
        "Replace this protocol's properties with exactly these.\n\nThe replacement is atomic and reaches only this "
        "protocol: every other\nprotocol's keys and every shared key are left as they were. `update`\nis the same "
        "call that keeps the names it does not mention."),
    M::method<"merge_with($self, other)", &pf_merge_with>(
        "Merges another protocol view's properties into this one, in place.\n\nA name this view already carries "
        "keeps its value, so the merge only\never adds. Properties of other protocols are untouched."),
    M::method<"apply_arrow_batch($self, batch)", &pf_apply_arrow_batch>(
        "Apply this protocol's declarations to one `pyarrow.RecordBatch`."),
    getter("scheme", &pf_scheme, "Returns the protocol this view remembers."),
    getter("transform", &pt_transform, "The function a partition column applies to its source, by its canonical name."),
    setter("transform", &pt_set_transform),
    M::method<"is_holder($self)", &dg_is_holder>("Whether this field holds the digest of its row."),
    M::method<"set_holder($self)", &dg_set_holder>("Declares this field the holder of its row's digest."),
    M::method<"remove_role($self)", &dg_remove_role>("Removes the holder role, answering the text it held."),
    M::method<"remove_algorithm($self)", &dg_remove_entry<"remove_algorithm", "algorithm">>(
        "Removes the declared algorithm, answering the text it held."),
    M::method<"remove_sources($self)", &dg_remove_entry<"remove_sources", "sources">>(
        "Removes the declared sources, answering the stored JSON text."),
    M::method<"remove_time($self)", &dg_remove_time>("Removes the coupled instant, answering the text it held."),
    M::method<"remove_unit($self)", &dg_remove_entry<"remove_unit", "unit">>(
        "Removes the clock unit, answering the text it held; microseconds apply again."),
    M::method<"is_coupled($self)", &dg_is_coupled>("Whether this holder stores an instant in front of its digest."),
    getter("algorithm", &dg_algorithm, "The digest algorithm the holder computes, in its canonical spelling."),
    setter("algorithm", &dg_set_algorithm),
    getter("time", &dg_time, "The field whose instant the holder stores in front of its digest."),
    setter("time", &dg_set_time),
    getter("unit", &dg_unit, "The clock resolution of the coupled instant; None stands for microseconds."),
    setter("unit", &dg_set_unit),
    getter("term", &pt_term, "The declaration compiled into an expression term."),
    getter("sources", &pt_sources, "The field paths the column derives its value from."),
    setter("sources", &pt_set_sources),
    getter("class_metadata", &py_class_metadata, "The declaring Python class: module, qualified name and kind."),
    setter("class_metadata", &py_set_class_metadata),
    getter("module", &py_text_property<"module">, "The module the declaring class lives in."),
    setter("module", &py_set_text_property<"module">),
    getter("qualname", &py_text_property<"qualname">, "The declaring class's qualified name in its module."),
    setter("qualname", &py_set_text_property<"qualname">),
    getter("class_name", &py_class_name, "The bare class name, the last piece of the qualified name."),
    getter("kind", &py_kind, "The form of the declaration, by its canonical name."),
    setter("kind", &py_set_kind),
    getter("import_path", &py_import_path, "The module and the qualified name joined by a dot."),
    getter("id", &fx_id,
           "This field's identity, on the `fix` view.\n\nThe `int` the core derives from the canonical tag and the field's "
           "own\nname under the one fold - so `MsgType`, `msg_type` and `MSGTYPE`\nunder tag 35 are one id - on every "
           "read and never stored, so it is\n`None` exactly when `FIX:tag` is absent and a rename is never stale.\nIt "
           "is what `FixRegistry.get_field_by_id` and `FixMsg.get_by_id` take."),
    getter("tag", &fx_tag,
           "The canonical FIX tag, on the `fix` view.\n\nReads and writes `FIX:tag` through the core's own typed "
           "accessors, so\nthe property name is never spelled at a call site. `del view[\"tag\"]`\nremoves it, the way "
           "every other property is removed. A tag is a\npositive `i32`: 0 or a negative is the core's `ValueError`, "
           "because\ntag 0 is what an unresolved arrival entry records, never a field's\nidentity, and a `bool` is a "
           "`TypeError`."),
    setter("tag", &fx_set_tag),
    getter("counter", &fx_counter,
           "The positive tag of a group's count field or a Map's own counter.\n\nAssigning `None` removes it; 0 or a "
           "negative is the core's\n`ValueError`, exactly as `tag` refuses one."),
    setter("counter", &fx_set_counter),
    getter("group", &fx_group),
    setter("group", &fx_set_group),
    getter("component", &fx_component),
    setter("component", &fx_set_component),
    getter("field_ref", &fx_field_ref),
    setter("field_ref", &fx_set_field_ref),
    getter("msgtype", &fx_msgtype),
    setter("msgtype", &fx_set_msgtype),
    getter("msgcat", &fx_msgcat),
    setter("msgcat", &fx_set_msgcat),
    getter("transient", &fx_transient,
           "Whether the definition is transient: `True` unless it states\n`FIX:transient` \"false\". Assigning `True` "
           "removes the property,\n`False` records \"false\"."),
    setter("transient", &fx_set_transient),
    getter("codeset", &fx_codeset,
           "The name of the FIX code set this field reads its values by, or\n`None` for a field drawing on none.\n\nA "
           "field states the name; the dictionary holds the members, once, under\nit - `FixRegistry.codeset` answers "
           "them and `FixRegistry.set_codeset`\nstates them. So a vocabulary is named, documented and aliased in "
           "one\nplace however many fields read by it.\n\nAssigning a name records it and assigning `None` removes the "
           "property;\na name no store can file is a `ValueError` that leaves the field\nunchanged. A dictionary "
           "refuses a field naming a set it does not hold,\nso the set is stated before the field points at it."),
    setter("codeset", &fx_set_codeset),
    getter("description", &fx_description, "The FIX standard's own wording for this field."),
    setter("description", &fx_set_description),
    getter("derivation", &fx_derivation,
           "How this field's value is derived from the message where the message\nstates none: one expression over "
           "the message's fields, in its\ncanonical text, or `None` for a field nothing derives.\n\nAssigning text "
           "records it (a text that is not a term, or one past the\ngrammar's budget, is a `ValueError` that leaves "
           "the field unchanged);\nassigning `None` removes the property."),
    setter("derivation", &fx_set_derivation),
    getter("tags", &fx_tags,
           "The alternate tags, highest priority first.\n\nAn absent property is an empty list, and assigning an empty "
           "iterable\nremoves it: a field states alternate tags only when it has them. Each\nis a positive `i32` "
           "stated once; 0, a negative or a repeat is the\ncore's `ValueError` and leaves the field unchanged."),
    setter("tags", &fx_set_tags),
    getter("names", &fx_names,
           "The alternate names, highest priority first.\n\nAssigning an empty iterable removes the property. Each is a "
           "non-empty\nname holding no quote, backslash or control character, stated once\nwith ASCII case folded; "
           "anything else is the core's `ValueError` and\nleaves the field unchanged."),
    setter("names", &fx_set_names),
    getter("nulls", &fx_nulls,
           "The spellings that mean \"nothing was sent\" for this field.\n\nA value the list names types as null in a "
           "row while the arrival record\nkeeps it exactly as it arrived. Assigning an empty iterable removes "
           "the\nproperty."),
    setter("nulls", &fx_set_nulls),
    getter("branches", &fx_branches,
           "The dictionaries that contributed this field, on the `fix` view.\n\n`FIX:branches` read as a list: folded "
           "to ASCII lowercase, sorted, and\nempty when the FIX standard alone defines the field. Membership "
           "is\nprovenance a caller filters on; no lookup consults it. Assigning a\nsequence of names stores them "
           "deduplicated under the fold, and an\nempty one removes the property; a name that is empty or carries "
           "a\ncomma is a `ValueError` that leaves the field unchanged."),
    setter("branches", &fx_set_branches),
    M::method<"add_branch($self, dialect)", &fx_add_branch>(
        "Add one dictionary to those that contributed this field.\n\nIdempotent under the fold: a name already "
        "listed is listed once."),
    M::method<"has_branch($self, dialect)", &fx_has_branch>(
        "Whether `dialect` is one of the dictionaries that contributed this\nfield, ASCII case folded."),
    getter("idmap", &fx_idmap,
           "The identifier-map keys this field's value states, one record per\nkey: `{\"map\", \"key\", \"follow\", "
           "\"role\"}` - the map it lands in\n(`accountids`, `userids` or `altids`), the upper-case key, whether "
           "an\noperation that follows another carries it, and on `PartyID(448)` the\n`PartyRole(452)` code of the "
           "occurrence stating it, else `None`.\n\nAssigning records - `follow` and `role` optional - replaces them, "
           "and\nan empty iterable removes the property; a key that is not one to 32\nupper-case letters or digits, "
           "a follow flag off `altids`, or one key\ntwice is a `ValueError` that leaves the field unchanged."),
    setter("idmap", &fx_set_idmap),
    getter("directions", &fx_directions,
           "The rules that read tag 385 off the prose in front of a payload, one\nrecord per code of the set: "
           "`{\"code\", \"patterns\"}`.\n\nAssigning an empty iterable removes the property; a pattern the\n"
           "regular-expression engine refuses is a `ValueError` that leaves the\nfield unchanged."),
    setter("directions", &fx_set_directions),
    getter("replacements", &fx_replacements,
           "The plans that fill named columns of a message, one record per plan:\n`{\"plan\", \"doc\"}`, the plan's "
           "canonical text and its note (`None`\nwhen it has none).\n\nAssigning records replaces them - `plan` a "
           "`Plan` or plan text, `doc`\noptional - and an empty iterable removes the property; a plan past the\n"
           "expression limits or one that fills no named column is a `ValueError`\nthat leaves the field unchanged."),
    setter("replacements", &fx_set_replacements),
    getter("identifiers", &fx_identifiers,
           "The component's direct scalar identifiers, in member order.\n\nNames, aliases and decimal tags resolve "
           "through the core setter;\nassigning an empty iterable removes the property."),
    setter("identifiers", &fx_set_identifiers),
    getter("prefix", &pf_prefix, "Returns the canonical key prefix this view applies."),
    getter("comment", &pf_fallback<&field::protocol_comment>,
           "This protocol's comment, falling back to the field's straight one.\n\n`get`, iteration and `len` stay "
           "literal about what this protocol\ncarries; the fallback lives here so a view never reports a property\n"
           "that iterating it would not yield."),
    getter("display", &pf_fallback<&field::protocol_display>,
           "This protocol's display name, falling back to the field's straight one."),
    slot(Py_tp_hash, &PyObject_HashNotImplemented),
    slot(Py_tp_str, &unary_shim<&pf_str>),
    slot(Py_tp_repr, &unary_shim<&pf_repr>),
    slot(Py_tp_iter, &unary_shim<&pf_iterate<PropertyMode::Names>>),
    slot(Py_tp_richcompare, &richcompare_shim<&pf_compare>),
    slot(Py_mp_subscript, &pf_subscript),
    slot(Py_mp_ass_subscript, &pf_ass_subscript),
    slot(Py_mp_length, &length_shim<&pf_len>),
    slot(Py_sq_contains, &contains_shim<&pf_contains>),
    slot(Py_nb_bool, &truth_shim<&pf_bool>),
};

// The object size and the deallocator must both name ProtocolFieldObject, because view_of reads
// instances as that type. A change to one has to be made to the other.
const ClassSpec kProtocolFieldSpec{
    "ProtocolField",
    "One protocol's field properties, addressed by their bare names.\n\nThe value is a live view rather than a "
    "snapshot: it holds the Python\n`Field` object and reaches the core through it on every call. A write\nthrough "
    "the view is therefore visible on the field, a write on the field is\nvisible through the view, and two views "
    "of one field see each other's\nwrites. Every mutation goes through the field's own frozen-schema gate.",
    nullptr,
    false,
    sizeof(ProtocolFieldObject),
    &dealloc_shim<ProtocolFieldObject>,
    kProtocolFieldMembers};

}  // namespace

// Holds the class made from the spec. It stands outside the unnamed namespace, so other sources
// can reach it, and it follows the spec it refers to.
TypeCell protocol_field_cell{kProtocolFieldSpec};

namespace {
// The test to run before view_of is used on an object that came in as an argument, since view_of
// itself reports nothing about a wrong type.
bool is_protocol_view(Borrowed o) { return is_instance_of(o, protocol_field_cell.get_or_panic()); }
}  // namespace

// The entry check for members that belong to the fix view: it tests the scheme and answers the
// field behind the view. The pointer is borrowed and no borrow of the contents is taken, so the
// caller must keep the view alive and take its own shared borrow or write gate.
PyResult<FieldObject*> require_fix_view(Borrowed view, std::string_view member) {
  if (!is_view_of(view_of(view).scheme, metadata::KnownScheme::Fix)) {
    (void)refuse_view(view, member, "fix");
    // refuse_view has already set the TypeError. Its status has a different type from this
    // function's result, so it is dropped and the error that is set is reported through error_set.
    return error_set();
  }
  return field_of(view_of(view));
}

// Takes its own reference to the field, so the caller keeps the one it has. The argument must be a
// Field object, as nothing here tests it and every later call relies on it.
PyResult<Ref> new_protocol_view(Borrowed field, UriScheme scheme) {
  return new_object<ProtocolFieldObject>(protocol_field_cell.get_or_panic(),
                                         ProtocolView{field.to_ref(), std::move(scheme)});
}

PyResult<Ref> f_protocol(Call& c) {
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(0));
  // Text that names no usable scheme is refused here, before a view exists. The field itself is
  // not read, so a view can be made for a protocol of which the field has no properties yet, and
  // writing through it adds the first.
  KS_PY_ASSIGN(UriScheme scheme, scheme_of(text));
  return new_protocol_view(c.self(), std::move(scheme));
}

}  // namespace kestrum::py
