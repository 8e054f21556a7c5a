// The Python class MsgType: the immutable view of one message definition
// beside the registry it came from. The view keeps that registry shared, so
// the registry refuses change while any view of it lives.
#include <string>
#include <vector>

#include "kestrum/datatype/params.h"
#include "kestrum/fix/properties.h"
#include "kestrum/fix/registry_json.h"
#include "kestrum/wire/hash_feed.h"
#include "kspy/field/field_object.h"
#include "kspy/fix/fix_objects.h"
#include "kspy/glue/errors.h"
#include "kspy/scalar/scalar_object.h"
#include "kspy/glue/slots.h"
#include "kspy/glue/text.h"

namespace kestrum::py {
namespace {

const MsgTypeView& view_of(Borrowed self) { return as_object<MsgTypeObject>(self)->value; }

std::string entry_text(const Field& definition, std::string_view key) {
  std::optional<Text> text = fix::fix_entry(definition, key);
  return text ? text->to_string() : std::string();
}

PyResult<Ref> mt_name(Borrowed self) { return py_text(view_of(self).definition.name().view()); }
PyResult<Ref> mt_value(Borrowed self) { return py_text(entry_text(view_of(self).definition, "msgtype")); }

PyResult<Ref> mt_msgcat(Borrowed self) {
  std::optional<Text> msgcat = fix::fix_entry(view_of(self).definition, "msgcat");
  return py_optional_text(msgcat ? std::optional<std::string_view>(msgcat->view()) : std::nullopt);
}

PyResult<Ref> mt_field(Borrowed self) { return new_field_object(view_of(self).definition, true); }

bool is_group_shape(const Field& field) {
  datatype::DataTypeKindTag tag = field.dtype().tag();
  return tag != datatype::DataTypeKindTag::Struct && field.dtype().tag() != datatype::DataTypeKindTag::Null &&
         fix::fix_counter(field).value_or(std::nullopt).has_value();
}

// The element a list or map member's occurrences are read as: a list's
// item, a map's entries; nothing for any other member.
const Field* group_element_of(const Field& member) {
  if (const Field* item = member.dtype().item_field()) return item;
  if (const datatype::MapType* map = member.dtype().map_type()) return &map->entries;
  return nullptr;
}

// The groups a definition declares under a counter tag, at any depth: in
// its own members, the components it nests and the occurrences of its
// groups. The walk stops at the second place found.
void groups_by_counter_tag(const Field& shape, int32_t tag, std::vector<const Field*>& found, uint32_t depth = 0) {
  if (shape.dtype().tag() != datatype::DataTypeKindTag::Struct || depth > fix::kMaxReferenceDepth) return;
  for (const Field& member : shape.dtype().struct_fields()) {
    if (found.size() > 1) return;
    if (is_group_shape(member) && fix::fix_counter(member).value_or(std::nullopt) == tag) found.push_back(&member);
    const Field* element = group_element_of(member);
    groups_by_counter_tag(element != nullptr ? *element : member, tag, found, depth + 1);
  }
}

// The one group a definition declares under a counter tag; nothing when the
// tag counts no group or groups in two places (which one it opens is not
// the definition's to say).
const Field* group_by_counter_tag(const Field& shape, int32_t tag) {
  std::vector<const Field*> found;
  groups_by_counter_tag(shape, tag, found);
  return found.size() == 1 ? found.front() : nullptr;
}

PyResult<Ref> mt_get_group_by_tag(Call& c) {
  KS_PY_ASSIGN(int32_t tag, fix_tag_argument(c, 0));
  const Field* group = group_by_counter_tag(view_of(c.self()).definition, tag);
  if (group == nullptr) return Ref::none();
  return new_field_object(*group);
}

// The identifiers the definition declares and the message states: each
// direct child named in "FIX:identifiers", found in the row by its name, else
// by the one row child carrying its tag, else through the message's lookup
// by tag (which also answers the typed holders). Nulls are left out.
PyResult<Ref> mt_identifier_values(Call& c) {
  Borrowed given = c.arg(0);
  if (!is_instance_of(given, fixmsg_cell.get_or_panic())) {
    PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'FixMsg'", Py_TYPE(given.get())->tp_name);
    note_processing("message");
    return error_set();
  }
  KS_PY_ASSIGN(const fix::FixMsg* message, fixmsg_argument(given));
  const Field& definition = view_of(c.self()).definition;
  KS_PY_ASSIGN(Ref list, checked(PyList_New(0)));
  if (definition.dtype().tag() != datatype::DataTypeKindTag::Struct) return list;
  std::optional<Text> written = fix::fix_entry(definition, "identifiers");
  if (!written) return list;
  std::vector<Text> spellings = fix::split_pieces(written->view());
  Result<std::vector<std::size_t>> positions = fix::resolve_identifiers(definition, spellings);
  if (!positions) return list;
  std::span<const Field> children = definition.dtype().struct_fields();
  std::span<const Field> row_children = message->children();
  for (std::size_t position : *positions) {
    const Field& declared = children[position];
    std::optional<int32_t> tag = fix::fix_tag(declared).value_or(std::nullopt);
    std::optional<Scalar> value;
    for (std::size_t i = 0; i < row_children.size() && !value; ++i)
      if (row_children[i].name().view() == declared.name().view()) value = message->value_at(i);
    if (!value && tag) {
      std::optional<std::size_t> only;
      std::size_t count = 0;
      for (const auto& [t, at] : message->tag_index())
        if (t == *tag) {
          only = at;
          ++count;
        }
      if (count == 1) value = message->value_at(*only);
      if (!value) value = message->get_by_tag(*tag);
    }
    if (!value || value->is_null()) continue;
    KS_PY_ASSIGN(Ref field, new_field_object(declared, true));
    KS_PY_ASSIGN(Ref scalar, new_scalar_object(std::move(*value)));
    KS_PY_ASSIGN(Ref pair, checked(PyTuple_Pack(2, field.get(), scalar.get())));
    if (PyList_Append(list.get(), pair.get()) < 0) return error_set();
  }
  return list;
}

uint64_t definition_hash(const MsgTypeView& view) { return wire::field_stable_hash(view.definition); }

PyResult<Ref> mt_stable_hash(Borrowed self) {
  return checked(PyLong_FromUnsignedLongLong(definition_hash(view_of(self))));
}

PyResult<uint64_t> mt_hash(Borrowed self) { return definition_hash(view_of(self)); }

PyResult<Ref> mt_str(Borrowed self) { return mt_value(self); }

PyResult<Ref> mt_repr(Borrowed self) {
  const MsgTypeView& view = view_of(self);
  return py_text("MsgType(" + view.definition.name().to_string() + ", " + entry_text(view.definition, "msgtype") + ")");
}

PyResult<Ref> mt_compare(Borrowed self, Borrowed other, int op) {
  if (!is_instance_of(other, msgtype_cell.get_or_panic())) return not_implemented();
  std::strong_ordering order = view_of(self).definition <=> view_of(other).definition;
  return compare_answer(order < 0 ? -1 : (order > 0 ? 1 : 0), op);
}

PyResult<Ref> mt_copy(Borrowed self) {
  const MsgTypeView& view = view_of(self);
  return new_msgtype_object(view.registry, view.definition);
}

PyResult<Ref> mt_deepcopy(Call& c) { return mt_copy(c.self()); }

PyResult<Ref> mt_reduce(Borrowed self) {
  const MsgTypeView& view = view_of(self);
  KS_PY_ASSIGN(Ref loader,
               checked(PyObject_GetAttrString(reinterpret_cast<PyObject*>(msgtype_cell.get_or_panic()), "_from_pickle")));
  KS_PY_ASSIGN(std::string snapshot, from_core(fix::write_registry_json(*view.registry)));
  KS_PY_ASSIGN(Ref text, py_text(snapshot));
  KS_PY_ASSIGN(Ref name, py_text(view.definition.name().view()));
  return checked(Py_BuildValue("(O(OO))", loader.get(), text.get(), name.get()));
}

PyResult<Ref> mt_from_pickle(Call& c) {
  KS_PY_ASSIGN(std::string_view snapshot, c.get<std::string_view>(0));
  KS_PY_ASSIGN(std::string_view name, c.get<std::string_view>(1));
  KS_PY_ASSIGN(fix::FixRegistry registry, from_core(fix::read_registry_json(snapshot)));
  auto share = std::make_shared<fix::FixRegistry>(std::move(registry));
  // The canonical name is looked up as a name first: a definition whose name
  // is another's wire code still comes back as itself.
  const Field* found = share->message_by_name(name);
  if (found == nullptr || found->name().view() != name) {
    PyErr_Format(PyExc_ValueError, "no message definition named %s in the registry", std::string(name).c_str());
    return error_set();
  }
  return new_msgtype_object(share, *found);
}

using M = Members<"MsgType">;

const MemberRow kMsgTypeMembers[] = {
    M::method<"get_group_by_tag($self, tag)", &mt_get_group_by_tag>(
        "The group the definition declares under a counter tag, or None."),
    M::method<"identifier_values($self, message)", &mt_identifier_values>(
        "The (field, value) pairs of the identifiers the definition declares that a message states."),
    M::method<"stable_hash($self)", &mt_stable_hash>("A hash of the definition, the same in every process."),
    M::method<"__copy__($self)", &mt_copy>(),
    M::method<"__deepcopy__($self, _memo)", &mt_deepcopy>(),
    M::method<"__reduce__($self)", &mt_reduce>(),
    M::method<"_from_pickle(registry, name)", &mt_from_pickle>(),
    getter("name", &mt_name),
    getter("value", &mt_value),
    getter("msgcat", &mt_msgcat),
    getter("field", &mt_field),
    slot(Py_tp_repr, &unary_shim<&mt_repr>),
    slot(Py_tp_str, &unary_shim<&mt_str>),
    slot(Py_tp_hash, &hash_shim<&mt_hash>),
    slot(Py_tp_richcompare, &richcompare_shim<&mt_compare>),
};

const ClassSpec kMsgTypeSpec{"MsgType",
                             "One message definition of a FIX registry.",
                             nullptr,
                             false,
                             sizeof(MsgTypeObject),
                             &dealloc_shim<MsgTypeObject>,
                             kMsgTypeMembers};

}  // namespace

TypeCell msgtype_cell{kMsgTypeSpec};

PyResult<Ref> new_msgtype_object(RegistryShare registry, const Field& definition) {
  return new_object<MsgTypeObject>(msgtype_cell.get_or_panic(), MsgTypeView{std::move(registry), definition});
}

}  // namespace kestrum::py
