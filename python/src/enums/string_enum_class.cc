// The Python class StringEnum: a named vocabulary of member names and their
// ASCII values, the document a field stores under "FIELD:enum".
#include <fmt/format.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kestrum/ascii/ascii.h"
#include "kestrum/datatype/packed.h"
#include "kestrum/enums/string_enum.h"
#include "kspy/datatype/datatype_object.h"
#include "kspy/enums/member_codes.h"
#include "kspy/enums/string_enum_object.h"
#include "kspy/glue/coercions.h"
#include "kspy/glue/collect.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/slots.h"
#include "kspy/glue/text.h"

namespace kestrum::py {
namespace {

using enums::StringEnum;
using StringEnumObject = MutableObject<StringEnum>;

// Makes an owned copy and performs no check, so a caller that needs the text validated must do it
// first.
Text own(std::string_view text) { return Text::copy_unchecked(text); }

// For enums built by the core or copied from another; the constructor se_new uses the type it was
// called with instead.
PyResult<Ref> new_enum(StringEnum value) {
  return new_object<StringEnumObject>(string_enum_cell.get_or_panic(), std::move(value));
}

// Runs `body` on the value under a shared borrow, which keeps se_insert and se_remove from
// changing the map in the meantime. If the borrow is refused, the error is returned and `body`
// does not run. The borrow ends on return, so `body` must answer a finished Python object and not
// keep a reference into the enum.
template <class F>
PyResult<Ref> read(Borrowed self, F&& body) {
  auto* o = as_object<StringEnumObject>(self);
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
  return body(static_cast<const StringEnum&>(o->value));
}

// The members argument as (name, value) pairs in collection order. The
// views borrow from `keep`, which holds every object they point into.
PyResult<std::vector<std::pair<std::string_view, std::string_view>>> member_pairs(Borrowed members,
                                                                                  std::vector<Ref>& keep) {
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  // An omitted argument and None both mean an enum without members.
  if (!members || members.get() == Py_None) return pairs;
  // A str is itself iterable, so without this test it would go on to the iterator path and be
  // taken apart into characters.
  if (PyUnicode_Check(members.get())) {
    return raise_message(PyExc_TypeError, "enum members must be a mapping or its name and value pairs, not one string");
  }
  if (PyDict_Check(members.get())) {
    PyObject* key;
    PyObject* value;
    Py_ssize_t at = 0;
    // PyDict_Next lends its key and value without a reference of their own. Both are stored in
    // `keep` before conversion, so the views stay valid even if the dictionary changes later.
    while (PyDict_Next(members.get(), &at, &key, &value)) {
      keep.push_back(Ref::incref(key));
      keep.push_back(Ref::incref(value));
      KS_PY_ASSIGN(std::string_view k, FromPython<std::string_view>::convert(key));
      KS_PY_ASSIGN(std::string_view v, FromPython<std::string_view>::convert(value));
      pairs.emplace_back(k, v);
    }
    return pairs;
  }
  KS_PY_ASSIGN(Ref iterator, checked(PyObject_GetIter(members.get())));
  // Pairs from an iterator may be temporary objects that nothing else holds, so each collected
  // TextPair carries the item its two views point into.
  KS_PY_ASSIGN(std::vector<TextPair> collected, collect_python_items(iterator.borrow(), &text_pair_from_python));
  for (TextPair& pair : collected) {
    pairs.emplace_back(pair.first, pair.second);
    // Moving the reference hands over ownership without freeing the object, so the views copied
    // into `pairs` just before remain valid.
    keep.push_back(std::move(pair.item));
  }
  return pairs;
}

PyResult<Ref> se_new(PyTypeObject* type, Call& c) {
  KS_PY_ASSIGN(std::string_view name, c.get<std::string_view>(0));
  std::vector<Ref> keep;
  // `keep` has to outlive `pairs`, because the loop below still reads the views. Members are
  // converted before the enum's name is checked, so when both are bad the members' error is the
  // one raised.
  KS_PY_ASSIGN(auto pairs, member_pairs(c.given(1) ? c.arg(1) : Borrowed(), keep));
  if (Status ok = enums::check_enum_text("enum name", name); !ok) return render_error(std::move(ok.error()));
  StringEnum value{own(name), {}};
  for (const auto& [member, text] : pairs) {
    if (Status ok = enums::check_enum_text("member name", member); !ok) return render_error(std::move(ok.error()));
    // A repeated member name keeps its last value: the pairs ("A", "1") and ("A", "2") leave A as
    // "2". Only names are checked here; the US-ASCII check of a value runs when its code is
    // packed.
    value.members.insert_or_assign(own(member), own(text));
  }
  return new_object<StringEnumObject>(type, std::move(value));
}

PyResult<Ref> se_name(Borrowed self) {
  return read(self, [](const StringEnum& e) { return py_text(e.name.view()); });
}

// The answer is a new dictionary, so changing it leaves the enum as it was. The map is walked in
// name order and a Python dict keeps insertion order, so the caller sees names sorted by their
// bytes.
PyResult<Ref> se_members(Borrowed self) {
  return read(self, [](const StringEnum& e) -> PyResult<Ref> {
    KS_PY_ASSIGN(Ref answer, checked(PyDict_New()));
    for (const auto& [member, value] : e.members) {
      KS_PY_ASSIGN(Ref k, py_text(member.view()));
      KS_PY_ASSIGN(Ref v, py_text(value.view()));
      KS_PY_TRY(checked_status(PyDict_SetItem(answer.get(), k.get(), v.get())));
    }
    return answer;
  });
}

PyResult<Ref> se_get(Call& c) {
  KS_PY_ASSIGN(std::string_view member, c.get<std::string_view>(0));
  return read(c.self(), [&](const StringEnum& e) -> PyResult<Ref> {
    // The map is keyed by Text, so the lookup makes a temporary owned key. An unknown name answers
    // None and raises no KeyError.
    auto found = e.members.find(own(member));
    if (found == e.members.end()) return Ref::none();
    return py_text(found->second.view());
  });
}

// Searches the values one by one, since the map is indexed by name. Several members may share a
// value, and the first in name order wins: with B and A both naming "X", the answer is "A"
// whichever was inserted first.
PyResult<Ref> se_get_member(Call& c) {
  KS_PY_ASSIGN(std::string_view value, c.get<std::string_view>(0));
  return read(c.self(), [&](const StringEnum& e) -> PyResult<Ref> {
    for (const auto& [member, text] : e.members) {
      if (text.view() == value) return py_text(member.view());
    }
    return Ref::none();
  });
}

// Holds the exclusive borrow to the end, so no reader can be inside the map while it changes. If
// another borrow is active, the call fails and nothing is changed.
PyResult<Ref> se_insert(Call& c) {
  auto* o = as_object<StringEnumObject>(c.self());
  KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
  KS_PY_ASSIGN(std::string_view member, c.get<std::string_view>(0));
  KS_PY_ASSIGN(std::string_view value, c.get<std::string_view>(1));
  if (Status ok = enums::check_enum_text("member name", member); !ok) return render_error(std::move(ok.error()));
  auto found = o->value.members.find(own(member));
  if (found == o->value.members.end()) {
    o->value.members.emplace(own(member), own(value));
    return Ref::none();
  }
  // The old value is turned into a Python string before it is overwritten. The order matters
  // twice: the text is still there to read, and if creating the string fails the enum keeps its
  // old value.
  KS_PY_ASSIGN(Ref previous, py_text(found->second.view()));
  found->second = own(value);
  return previous;
}

// Removing an unknown member answers None and is not an error, so a second removal of the same
// name has no effect.
PyResult<Ref> se_remove(Call& c) {
  auto* o = as_object<StringEnumObject>(c.self());
  KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
  KS_PY_ASSIGN(std::string_view member, c.get<std::string_view>(0));
  auto found = o->value.members.find(own(member));
  if (found == o->value.members.end()) return Ref::none();
  // Must come before the erase, which destroys the text `found` points to. A failure here leaves
  // the member in place.
  KS_PY_ASSIGN(Ref previous, py_text(found->second.view()));
  o->value.members.erase(found);
  return previous;
}

// (member name, packed code) in name order under the width `width` names.
PyResult<Ref> packed_members(Borrowed self, Borrowed width_argument) {
  // The width argument is converted before the borrow is taken, so the enum is not held while the
  // caller's object is being read.
  KS_PY_ASSIGN(DataType width_type, data_type_from_python(width_argument));
  return read(self, [&](const StringEnum& e) -> PyResult<Ref> {
    // All codes are computed before the Python list is begun, so one member that does not fit the
    // width makes the whole call fail and no partial list is answered.
    Result<std::vector<MemberCode>> codes = member_codes(e, width_type);
    if (!codes) return render_error(std::move(codes.error()));
    KS_PY_ASSIGN(Ref list, checked(PyList_New(0)));
    for (const MemberCode& member : *codes) {
      // The cast loses nothing: a code is never negative, even at the full sixteen bytes, because
      // its top byte is US-ASCII and so below 0x80.
      KS_PY_ASSIGN(Ref number, u128_to_python(static_cast<enums::u128>(member.code)));
      KS_PY_ASSIGN(Ref name, py_text(member.name.view()));
      // PyTuple_Pack adds its own references, so the local ones are released normally at the end
      // of each turn.
      KS_PY_ASSIGN(Ref pair, checked(PyTuple_Pack(2, name.get(), number.get())));
      KS_PY_TRY(checked_status(PyList_Append(list.get(), pair.get())));
    }
    return list;
  });
}

PyResult<Ref> se_into_members(Call& c) { return packed_members(c.self(), c.arg(0)); }

// The codes and the name are read under two separate short borrows, both over before the enum
// module is imported and called, so no Python code runs while this object is held.
PyResult<Ref> se_into_intenum(Call& c) {
  KS_PY_ASSIGN(Ref members, packed_members(c.self(), c.arg(0)));
  KS_PY_ASSIGN(Ref name, se_name(c.self()));
  KS_PY_ASSIGN(Ref module, checked(PyImport_ImportModule("enum")));
  KS_PY_ASSIGN(Ref int_enum, checked(PyObject_GetAttrString(module.get(), "IntEnum")));
  // Uses the functional form of IntEnum, a name and a list of pairs. A member BUY with the value
  // "BUY" at width 3 becomes ("BUY", 0x425559), which is 4347225. Two members with the same value
  // get the same code, and IntEnum then makes the later one an alias of the earlier. The closing
  // nullptr ends the argument list.
  return checked(PyObject_CallFunctionObjArgs(int_enum.get(), name.get(), members.get(), nullptr));
}

PyResult<Ref> se_into_json(Borrowed self) {
  return read(self, [](const StringEnum& e) { return py_text(enums::string_enum_to_json(e)); });
}

// The opposite of into_json, and the call that repr() writes out. A document the core refuses
// raises its error and no object is made.
PyResult<Ref> se_from_json(Call& c) {
  KS_PY_ASSIGN(std::string_view document, c.get<std::string_view>(0));
  Result<StringEnum> read_back = enums::string_enum_from_json(document);
  if (!read_back) return render_error(std::move(read_back.error()));
  return new_enum(std::move(*read_back));
}

PyResult<Ref> se_from_logical_name(Call& c) {
  KS_PY_ASSIGN(std::string_view name, c.get<std::string_view>(0));
  Result<StringEnum> built = enums::string_enum_from_logical_name(name);
  if (!built) return render_error(std::move(built.error()));
  return new_enum(std::move(*built));
}

// Answers lists of plain values by logical name, not StringEnum objects; from_logical_name builds
// those. The names are listed by hand, so a new vocabulary appears here only once its name is
// added to kNames.
PyResult<Ref> se_prebuilt(Borrowed) {
  static constexpr std::string_view kNames[] = {"ccy", "country", "mic", "exchange", "side", "state", "timeinforce"};
  KS_PY_ASSIGN(Ref answer, checked(PyDict_New()));
  for (std::string_view name : kNames) {
    std::span<const std::string_view> values = enums::prebuilt_vocabulary(name);
    // The list is created at its full size with empty slots that the loop fills in order. If a
    // string cannot be made halfway, the list is released with some slots still empty, which
    // Python's list deallocation allows.
    KS_PY_ASSIGN(Ref list, checked(PyList_New(static_cast<Py_ssize_t>(values.size()))));
    for (std::size_t i = 0; i < values.size(); ++i) {
      KS_PY_ASSIGN(Ref value, py_text(values[i]));
      // PyList_SET_ITEM takes over the reference instead of adding one, so the Ref must give it up
      // with release(); otherwise the string would be released twice.
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), value.release());
    }
    KS_PY_ASSIGN(Ref key, py_text(name));
    KS_PY_TRY(checked_status(PyDict_SetItem(answer.get(), key.get(), list.get())));
  }
  return answer;
}

PyResult<Ref> se_member_name(Call& c) {
  KS_PY_ASSIGN(std::string_view value, c.get<std::string_view>(0));
  return py_text(enums::member_name_of_value(value));
}

// Passing `e` by value to new_enum copies the name and the map while the borrow is held, so later
// inserts or removals in one enum do not show in the other.
PyResult<Ref> copy_of(Borrowed self) {
  return read(self, [](const StringEnum& e) { return new_enum(e); });
}
PyResult<Ref> se_copy(Borrowed self) { return copy_of(self); }
PyResult<Ref> se_deepcopy(Call& c) { return copy_of(c.self()); }

// Takes the borrow itself because read() answers a Python object and the length slot needs a plain
// number.
PyResult<uint64_t> se_len(Borrowed self) {
  auto* o = as_object<StringEnumObject>(self);
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
  return static_cast<uint64_t>(o->value.members.size());
}

// Iterates over a list of the names taken at this moment. The borrow is over before the loop
// starts, so a loop may insert or remove members, and it still visits the names that were there at
// the start.
PyResult<Ref> se_iter(Borrowed self) {
  KS_PY_ASSIGN(Ref names, read(self, [](const StringEnum& e) -> PyResult<Ref> {
    KS_PY_ASSIGN(Ref list, checked(PyList_New(0)));
    for (const auto& [member, value] : e.members) {
      KS_PY_ASSIGN(Ref name, py_text(member.view()));
      KS_PY_TRY(checked_status(PyList_Append(list.get(), name.get())));
    }
    return list;
  }));
  return checked(PyObject_GetIter(names.get()));
}

// Tests member names, not values. An item that is not text raises an error instead of answering
// False, and it is converted before the borrow is taken.
PyResult<bool> se_contains(Borrowed self, Borrowed item) {
  PyResult<std::string_view> member = FromPython<std::string_view>::convert(item);
  if (!member) {
    note_processing("member");
    return error_set();
  }
  auto* o = as_object<StringEnumObject>(self);
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
  return o->value.members.contains(own(*member));
}

// Shows the enum as a from_json call around its JSON document, so the name and the members both
// appear and evaluating the text rebuilds the value.
PyResult<Ref> se_repr(Borrowed self) {
  return read(self, [](const StringEnum& e) {
    std::string out = "StringEnum.from_json(";
    write_python_quoted(out, enums::string_enum_to_json(e));
    out.push_back(')');
    return py_text(out);
  });
}

// Supports only == and !=. Ordering operators and other types answer NotImplemented, which makes
// `<` a TypeError in Python.
PyResult<Ref> se_compare(Borrowed self, Borrowed other, int op) {
  if ((op != Py_EQ && op != Py_NE) || !is_instance_of(other, string_enum_cell.get_or_panic())) {
    return not_implemented();
  }
  auto* a = as_object<StringEnumObject>(self);
  auto* b = as_object<StringEnumObject>(other);
  KS_PY_ASSIGN(SharedBorrow hold_a, SharedBorrow::take(a->borrow));
  // An enum compared with itself needs no second borrow, since the first already covers it. The
  // optional lives outside the block so that the borrow on `other` lasts through the comparison;
  // `taken` alone would end with the block.
  std::optional<SharedBorrow> hold_b;
  if (b != a) {
    KS_PY_ASSIGN(SharedBorrow taken, SharedBorrow::take(b->borrow));
    hold_b.emplace(std::move(taken));
  }
  bool equal = a->value == b->value;
  return bool_object(op == Py_EQ ? equal : !equal);
}

using M = Members<"StringEnum">;

// Equality looks at the value and the value can change, so the hash slot refuses: an enum cannot
// be a dictionary key or a set element. Length, iteration and `in` all work on member names, as
// they do for a dict.
const MemberRow kStringEnumMembers[] = {
    M::method<"get($self, member)", &se_get>("The value the member names, or None."),
    M::method<"get_member($self, value)", &se_get_member>(
        "The first member naming one ASCII value, or ``None`` when none does."),
    M::method<"insert($self, member, value)", &se_insert>("Stores the member; answers its previous value or None."),
    M::method<"remove($self, member)", &se_remove>("Removes the member; answers its value or None."),
    M::method<"into_members($self, width)", &se_into_members>(
        "(member name, packed code) pairs in name order under the width data type."),
    M::method<"into_intenum($self, width)", &se_into_intenum>("An enum.IntEnum of the packed codes."),
    M::method<"into_json($self)", &se_into_json>("The \"FIELD:enum\" document."),
    M::method<"from_json(document)", &se_from_json>("The enum a \"FIELD:enum\" document holds."),
    M::method<"from_logical_name(name)", &se_from_logical_name>(
        "The prebuilt vocabulary of a registered logical name."),
    M::method<"prebuilt()", &se_prebuilt>("Every prebuilt vocabulary by logical name."),
    M::method<"member_name(value)", &se_member_name>("The enum member name one ASCII value takes."),
    M::method<"__copy__($self)", &se_copy>("An independent copy."),
    M::method<"__deepcopy__($self, _memo)", &se_deepcopy>("An independent copy; `_memo` is not used."),
    getter("name", &se_name, "The enum's own name."),
    getter("members", &se_members, "Member name to value, in name order."),
    M::constructor<"StringEnum(name, members=None)", &se_new>(),
    slot(Py_tp_repr, &unary_shim<&se_repr>),
    slot(Py_tp_hash, &PyObject_HashNotImplemented),
    slot(Py_tp_iter, &unary_shim<&se_iter>),
    slot(Py_tp_richcompare, &richcompare_shim<&se_compare>),
    slot(Py_sq_length, &length_shim<&se_len>),
    slot(Py_sq_contains, &contains_shim<&se_contains>),
};

const ClassSpec kStringEnumSpec{
    "StringEnum",
    "A named string enumeration: member names and their ASCII values. A dictionary column derives its "
    "member names; a StringEnum is the vocabulary a declaration named itself. A Field stores it under "
    "\"FIELD:enum\" as the JSON document of into_json, so it crosses Arrow, files and other runtimes "
    "intact; the width of the values lives in the field's data type (a fixed US-ASCII string of at most "
    "sixteen bytes, or a registered code), and a member's code is its packed value under that width.",
    nullptr,
    false,
    sizeof(StringEnumObject),
    &dealloc_shim<StringEnumObject>,
    kStringEnumMembers};

}  // namespace

TypeCell string_enum_cell{kStringEnumSpec};

PyResult<Ref> new_string_enum_object(enums::StringEnum value) { return new_enum(std::move(value)); }

// Gives other native code the enum's value by copy, made while the borrow is held, so later
// changes to the Python object do not reach the caller. An object of another type raises the
// downcast error before its memory is read as an enum.
PyResult<enums::StringEnum> string_enum_value(Borrowed o) {
  PyTypeObject* type = string_enum_cell.get_or_panic();
  if (!is_instance_of(o, type)) return raise_downcast_error(o, type);
  auto* object = as_object<StringEnumObject>(o);
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(object->borrow));
  return object->value;
}

}  // namespace kestrum::py
