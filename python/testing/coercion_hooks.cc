// Test hooks over the shared argument coercions: each runs one coercion on
// its Python argument and answers the native result as plain Python values.
#include "kestrum/scalar/render.h"
#include "kspy/datatype/python_metadata_object.h"
#include "kspy/glue/class_table.h"
#include "kspy/glue/coercions.h"
#include "kspy/glue/collect.h"
#include "kspy/glue/errors.h"
#include "kspy/module.h"
#include "kspy/scalar/from_python.h"

namespace kestrum::py {
namespace {

// A Python str from UTF-8 text. The length is passed, so embedded null bytes survive; bytes that
// are not valid UTF-8 end in a Python exception.
PyResult<Ref> str_of(std::string_view text) {
  return checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// Moves the references into a new list. PyList_SET_ITEM steals each one, so the items are released
// and the vector, taken by value, is used up. An empty vector gives an empty list.
PyResult<Ref> list_of(std::vector<Ref> items) {
  KS_PY_ASSIGN(Ref list, checked(PyList_New(static_cast<Py_ssize_t>(items.size()))));
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), items[i].release());
  }
  return list;
}

// Answers a list of tuples rather than a dict, so order and repeated first texts stay visible to
// the test. PyTuple_Pack takes its own references, and a and b drop theirs at the end of each
// round.
PyResult<Ref> text_pairs_list(const std::vector<std::pair<Text, Text>>& pairs) {
  std::vector<Ref> items;
  for (const auto& [first, second] : pairs) {
    KS_PY_ASSIGN(Ref a, str_of(first.view()));
    KS_PY_ASSIGN(Ref b, str_of(second.view()));
    KS_PY_ASSIGN(Ref pair, checked(PyTuple_Pack(2, a.get(), b.get())));
    items.push_back(std::move(pair));
  }
  return list_of(std::move(items));
}

// scalar_text(value): the compact diagnostic rendering of the value's scalar.
PyResult<Ref> scalar_text_hook(Call& c) {
  KS_PY_ASSIGN(Scalar value, scalar_from_python(c.arg(0)));
  return str_of(scalar::scalar_compact_text(value));
}

// collect_calls(iterable, convert): convert(item) for each item, in order.
PyResult<Ref> collect_calls(Call& c) {
  KS_PY_ASSIGN(Ref iterator, checked(PyObject_GetIter(c.arg(0).get())));
  Borrowed convert = c.arg(1);
  // An exception raised by convert arrives as null from the call, and checked turns it into a
  // failed result for collect_python_items.
  KS_PY_ASSIGN(std::vector<Ref> items, collect_python_items(iterator.borrow(), [&](Borrowed item) {
                 return checked(PyObject_CallOneArg(convert.get(), item.get()));
               }));
  return list_of(std::move(items));
}

// mapping_pairs(mapping): the (key, value) items of mapping.items().
PyResult<Ref> mapping_pairs(Call& c) {
  // Calls the Python method items, so an object other than a dict works as long as it has one and
  // the answer can be iterated.
  KS_PY_ASSIGN(Ref items, checked(PyObject_CallMethod(c.arg(0).get(), "items", nullptr)));
  KS_PY_ASSIGN(Ref iterator, checked(PyObject_GetIter(items.get())));
  KS_PY_ASSIGN(std::vector<Ref> pairs, collect_python_items(iterator.borrow(), [](Borrowed item) -> PyResult<Ref> {
                 // Each item is taken apart by the shared coercion and packed again, so the test
                 // sees what the coercion read and not the original item object.
                 KS_PY_ASSIGN(auto pair, mapping_item_pair(item));
                 return checked(PyTuple_Pack(2, pair.first.get(), pair.second.get()));
               }));
  return list_of(std::move(pairs));
}

// Runs text_pair_from_python over each item, then copies both halves into owning Texts, the form
// text_pairs_list takes.
PyResult<Ref> text_pairs(Call& c) {
  KS_PY_ASSIGN(Ref iterator, checked(PyObject_GetIter(c.arg(0).get())));
  KS_PY_ASSIGN(std::vector<TextPair> pairs, collect_python_items(iterator.borrow(), &text_pair_from_python));
  std::vector<std::pair<Text, Text>> owned;
  for (const TextPair& pair : pairs) {
    owned.emplace_back(Text::copy_unchecked(pair.first), Text::copy_unchecked(pair.second));
  }
  return text_pairs_list(owned);
}

// Argument 1 is passed to the coercion as its name parameter; the resulting texts go back as a
// list of str in the same order.
PyResult<Ref> strings_hook(Call& c) {
  KS_PY_ASSIGN(std::string_view name, c.get<std::string_view>(1));
  KS_PY_ASSIGN(std::vector<Text> texts, strings_from_python(c.arg(0), name));
  std::vector<Ref> items;
  for (const Text& text : texts) {
    KS_PY_ASSIGN(Ref item, str_of(text.view()));
    items.push_back(std::move(item));
  }
  return list_of(std::move(items));
}

// Shows the coerced zone by its native name, so different Python spellings of a zone can be
// compared as text.
PyResult<Ref> timezone_hook(Call& c) {
  KS_PY_ASSIGN(timezone::Timezone zone, timezone_from_python(c.arg(0)));
  return str_of(timezone::timezone_name(zone));
}

PyResult<Ref> type_name_hook(Call& c) {
  // The reinterpret_cast below is valid only for type objects, so an instance such as 5 is refused
  // here with a TypeError. Classes made by a metaclass pass.
  if (!PyType_Check(c.arg(0).get())) return raise_message(PyExc_TypeError, "expected a type");
  return str_of(python_type_name(reinterpret_cast<PyTypeObject*>(c.arg(0).get())));
}

// Ref owns a reference, so the shared True or False object is increfed before it is wrapped.
PyResult<Ref> polars_hook(Call& c) { return Ref::incref(is_polars_frame(c.arg(0)) ? Py_True : Py_False); }

// Unlike mapping_pairs, which keeps keys and values as Python objects, this runs the coercion that
// yields native texts.
PyResult<Ref> mapping_items_hook(Call& c) {
  KS_PY_ASSIGN(auto pairs, mapping_items(c.arg(0)));
  return text_pairs_list(pairs);
}

// The refusal text is handed to the coercion unchanged. The answer is bytes whether text or bytes
// came in, built with an explicit size so null bytes are kept.
PyResult<Ref> bytes_hook(Call& c) {
  KS_PY_ASSIGN(std::string_view refusal, c.get<std::string_view>(1));
  KS_PY_ASSIGN(std::string bytes, bytes_from_text_or_bytes(c.arg(0), refusal));
  return checked(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

// The coercion already answers a Python object, so its result or error is returned without
// conversion.
PyResult<Ref> pickle_item_hook(Call& c) {
  KS_PY_ASSIGN(std::string_view key, c.get<std::string_view>(1));
  return pickle_state_item(c.arg(0), key);
}

using F = Members<"">;
// Most hooks appear in Python under the name of the coercion they run, not of their C++ function:
// strings_hook is strings_from_python there.
const MemberRow kHooks[] = {
    F::method<"collect_calls(iterable, convert)", &collect_calls>(),
    F::method<"mapping_pairs(mapping)", &mapping_pairs>(),
    F::method<"text_pairs(iterable)", &text_pairs>(),
    F::method<"strings_from_python(value, name)", &strings_hook>(),
    F::method<"timezone_from_python(value)", &timezone_hook>(),
    F::method<"python_type_name(type)", &type_name_hook>(),
    F::method<"is_polars_frame(value)", &polars_hook>(),
    F::method<"mapping_items(value)", &mapping_items_hook>(),
    F::method<"bytes_from_text_or_bytes(value, refusal)", &bytes_hook>(),
    F::method<"pickle_state_item(state, key)", &pickle_item_hook>(),
    F::method<"scalar_text(value)", &scalar_text_hook>(),
};

}  // namespace

// Registration ends at the first row that fails, and that error is the result; an empty status
// means every row was added.
PyStatus add_coercion_hooks(PyObject* module) {
  for (const MemberRow& row : kHooks) KS_PY_TRY(add_function(module, row));
  return {};
}

}  // namespace kestrum::py
