// The Python class ProtocolField: one protocol's properties of a field as a
// mapping from bare property names to text values, and the Field members
// that hand such views out.
//
// A view holds the Field object and a scheme, nothing else: it reads the
// field's current metadata on every call, and every write goes through the
// field's write gate. The property iterators it hands out are snapshots.
#include <string>

#include "kestrum/error/quoted.h"
#include "kestrum/field/accessors.h"
#include "kestrum/json/writer.h"
#include "kestrum/metadata/metadata.h"
#include "kspy/field/field_members.h"
#include "kspy/field/field_object.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/slots.h"

namespace kestrum::py {
namespace {

using metadata::UriScheme;

struct ProtocolView {
  Ref field;
  UriScheme scheme;
};

using ProtocolFieldObject = FrozenObject<ProtocolView>;

PyResult<Ref> py_text(std::string_view text) {
  return checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

PyResult<Ref> optional_text(const std::optional<Text>& text) {
  if (!text) return Ref::none();
  return py_text(text->view());
}

ProtocolView& view_of(Borrowed self) { return as_object<ProtocolFieldObject>(self)->value; }
FieldObject* field_of(const ProtocolView& view) { return as_object<FieldObject>(view.field.borrow()); }

// Runs `body` on the field under a shared borrow of the field.
template <class F>
auto read(Borrowed self, F&& body) -> decltype(body(std::declval<const Field&>(), std::declval<const UriScheme&>())) {
  const ProtocolView& view = view_of(self);
  FieldObject* f = field_of(view);
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(f->borrow));
  return body(f->value.value, view.scheme);
}

std::unexpected<ErrorSet> key_error(const UriScheme& scheme, std::string_view name) {
  Text key = metadata::protocol_metadata_key(scheme, name);
  Ref argument = Ref::steal(PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
  if (argument) PyErr_SetObject(PyExc_KeyError, argument.get());
  return error_set();
}

// ---- Reading ----------------------------------------------------------------------------

PyResult<Ref> pf_scheme(Borrowed self) { return py_text(view_of(self).scheme.word()); }

PyResult<Ref> pf_prefix(Borrowed self) { return py_text(metadata::parse_metadata_scheme(view_of(self).scheme).view()); }

PyResult<Ref> pf_key(Call& c) {
  KS_PY_ASSIGN(std::string_view name, c.get<std::string_view>(0));
  return py_text(metadata::protocol_metadata_key(view_of(c.self()).scheme, name).view());
}

PyResult<Ref> pf_get(Call& c) {
  KS_PY_ASSIGN(std::string_view name, c.get<std::string_view>(0));
  return read(c.self(), [&](const Field& f, const UriScheme& scheme) -> PyResult<Ref> {
    std::optional<Text> value = metadata::metadata_get_text(f.metadata_map(), scheme, name);
    if (value) return py_text(value->view());
    if (c.given(1)) return c.arg(1).to_ref();
    return Ref::none();
  });
}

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
  if (!PyUnicode_Check(name.get())) return false;
  KS_PY_ASSIGN(std::string_view text, FromPython<std::string_view>::convert(name));
  return read(self, [&](const Field& f, const UriScheme& scheme) -> PyResult<bool> {
    return metadata::metadata_get_text(f.metadata_map(), scheme, text).has_value();
  });
}

PyResult<uint64_t> pf_len(Borrowed self) {
  return read(self, [](const Field& f, const UriScheme& scheme) -> PyResult<uint64_t> {
    return protocol_pairs(f, scheme).size();
  });
}

PyResult<bool> pf_bool(Borrowed self) {
  return read(self, [](const Field& f, const UriScheme& scheme) -> PyResult<bool> {
    return metadata::protocol_next_property(f.metadata_map(), scheme, std::nullopt).has_value();
  });
}

template <PropertyMode Mode>
PyResult<Ref> pf_iterate(Borrowed self) {
  const ProtocolView& view = view_of(self);
  std::optional<Field> copy;
  {
    FieldObject* f = field_of(view);
    KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(f->borrow));
    copy = f->value.value;
  }
  return new_property_iterator(*copy, view.scheme, Mode);
}

template <std::optional<Text> (*Read)(const field::ProtocolField&)>
PyResult<Ref> pf_fallback(Borrowed self) {
  return read(self, [](const Field& f, const UriScheme& scheme) {
    return optional_text(Read(field::protocol_view(f, scheme)));
  });
}

// The properties as one compact JSON object.
std::string properties_text(const Field& f, const UriScheme& scheme) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : protocol_pairs(f, scheme)) {
    if (!first) out.push_back(',');
    first = false;
    json::write_json_string(out, name.view());
    out.push_back(':');
    json::write_json_string(out, value.view());
  }
  out.push_back('}');
  return out;
}

PyResult<Ref> pf_str(Borrowed self) {
  return read(self, [](const Field& f, const UriScheme& scheme) { return py_text(properties_text(f, scheme)); });
}

PyResult<Ref> pf_repr(Borrowed self) {
  return read(self, [](const Field& f, const UriScheme& scheme) {
    std::string out = "ProtocolField(";
    write_quoted(out, metadata::parse_metadata_scheme(scheme).view());
    out.append(", ");
    out.append(properties_text(f, scheme));
    out.push_back(')');
    return py_text(out);
  });
}

bool is_protocol_view(Borrowed o);

PyResult<Ref> pf_compare(Borrowed self, Borrowed other, int op) {
  if ((op != Py_EQ && op != Py_NE) || !is_protocol_view(other)) return not_implemented();
  const ProtocolView& a = view_of(self);
  const ProtocolView& b = view_of(other);
  FieldObject* fa = field_of(a);
  FieldObject* fb = field_of(b);
  KS_PY_ASSIGN(SharedBorrow hold_a, SharedBorrow::take(fa->borrow));
  KS_PY_ASSIGN(SharedBorrow hold_b, SharedBorrow::take(fb->borrow));
  bool equal = protocol_pairs(fa->value.value, a.scheme) == protocol_pairs(fb->value.value, b.scheme);
  return bool_object(op == Py_EQ ? equal : !equal);
}

// ---- Writing ----------------------------------------------------------------------------

// Pairs of bare names turned into entries under the view's prefix.
std::vector<std::pair<Text, Text>> keyed(const UriScheme& scheme, std::vector<std::pair<Text, Text>> pairs) {
  for (auto& pair : pairs) pair.first = metadata::protocol_metadata_key(scheme, pair.first.view());
  return pairs;
}

bool under_prefix(std::string_view key, std::string_view prefix) {
  return key.size() > prefix.size() && key.starts_with(prefix) && key[prefix.size()] == ':';
}

PyResult<Ref> pf_clear(Borrowed self) {
  const ProtocolView& view = view_of(self);
  FieldObject* f = field_of(view);
  KS_PY_ASSIGN(ExclusiveBorrow hold, field_write_gate(f));
  (void)field::clear_field_properties(f->value.value, view.scheme);
  return Ref::none();
}

PyStatus merge_entries(FieldObject* f, const UriScheme& scheme, std::vector<std::pair<Text, Text>> pairs) {
  KS_PY_ASSIGN(ExclusiveBorrow hold, field_write_gate(f));
  std::vector<std::pair<Text, Text>> entries = keyed(scheme, std::move(pairs));
  if (Status merged = field::update_metadata(f->value.value, std::span<const std::pair<Text, Text>>(entries)); !merged)
    return render_error(std::move(merged.error()));
  return {};
}

PyResult<Ref> pf_update(Call& c) {
  KS_PY_ASSIGN(auto pairs, metadata_pairs_from_python(c.arg(0), c.star_star()));
  const ProtocolView& view = view_of(c.self());
  KS_PY_TRY(merge_entries(field_of(view), view.scheme, std::move(pairs)));
  return Ref::none();
}

PyResult<Ref> pf_set(Call& c) {
  KS_PY_ASSIGN(auto pairs, metadata_pairs_from_python(c.arg(0), c.star_star()));
  const ProtocolView& view = view_of(c.self());
  FieldObject* f = field_of(view);
  KS_PY_ASSIGN(ExclusiveBorrow hold, field_write_gate(f));
  Text prefix = metadata::parse_metadata_scheme(view.scheme);
  std::vector<std::pair<Text, Text>> entries;
  for (const auto& [key, value] : f->value.value.metadata()) {
    if (!under_prefix(key.view(), prefix.view())) entries.emplace_back(key, value);
  }
  for (auto& entry : keyed(view.scheme, std::move(pairs))) entries.push_back(std::move(entry));
  if (Status set = field::set_metadata(f->value.value, std::span<const std::pair<Text, Text>>(entries)); !set)
    return render_error(std::move(set.error()));
  return Ref::none();
}

PyResult<Ref> pf_merge_with(Call& c) {
  if (!is_protocol_view(c.arg(0))) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'ProtocolField'", Py_TYPE(c.arg(0).get())->tp_name);
    note_processing("other");
    return error_set();
  }
  const ProtocolView& view = view_of(c.self());
  const ProtocolView& other = view_of(c.arg(0));
  std::vector<std::pair<Text, Text>> kept;
  {
    FieldObject* mine = field_of(view);
    FieldObject* theirs = field_of(other);
    KS_PY_ASSIGN(SharedBorrow hold_mine, SharedBorrow::take(mine->borrow));
    KS_PY_ASSIGN(SharedBorrow hold_theirs, SharedBorrow::take(theirs->borrow));
    for (auto& [name, value] : protocol_pairs(theirs->value.value, other.scheme)) {
      if (!metadata::metadata_get_text(mine->value.value.metadata_map(), view.scheme, name.view()))
        kept.emplace_back(std::move(name), std::move(value));
    }
  }
  KS_PY_TRY(merge_entries(field_of(view), view.scheme, std::move(kept)));
  return Ref::none();
}

int pf_ass_subscript(PyObject* self, PyObject* name, PyObject* value) noexcept {
  return run_status([&]() -> PyStatus {
    KS_PY_ASSIGN(std::string_view name_text, text_argument(name, "name"));
    KS_PY_ASSIGN(std::optional<std::string_view> value_text, assigned_text(value));
    const ProtocolView& view = view_of(self);
    FieldObject* f = field_of(view);
    KS_PY_ASSIGN(ExclusiveBorrow hold, field_write_gate(f));
    if (value_text) {
      Result<std::optional<Text>> set = field::set_protocol_property(f->value.value, view.scheme, name_text, *value_text);
      if (!set) return render_error(std::move(set.error()));
      return {};
    }
    if (!field::remove_field_property(f->value.value, view.scheme, name_text)) return key_error(view.scheme, name_text);
    return {};
  });
}

using M = Members<"ProtocolField">;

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
    getter("scheme", &pf_scheme, "Returns the protocol this view remembers."),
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

TypeCell protocol_field_cell{kProtocolFieldSpec};

namespace {
bool is_protocol_view(Borrowed o) { return is_instance_of(o, protocol_field_cell.get_or_panic()); }
}  // namespace

PyResult<Ref> new_protocol_view(Borrowed field, UriScheme scheme) {
  return new_object<ProtocolFieldObject>(protocol_field_cell.get_or_panic(),
                                         ProtocolView{field.to_ref(), std::move(scheme)});
}

PyResult<Ref> f_protocol(Call& c) {
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(0));
  KS_PY_ASSIGN(UriScheme scheme, scheme_of(text));
  return new_protocol_view(c.self(), std::move(scheme));
}

}  // namespace kestrum::py
