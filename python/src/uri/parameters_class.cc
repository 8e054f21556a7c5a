// The Python class Parameters: a live view of one identifier object's query
// as the key=value pairs it spells. Every member reads the object's current
// query; a member that changes something writes the whole query back once.
#include <string>
#include <vector>

#include "kestrum/error/mask.h"
#include "kestrum/error/quoted.h"
#include "kestrum/uri/parameters.h"
#include "kspy/glue/args.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/slots.h"
#include "kspy/glue/text.h"
#include "kspy/uri/uri_object.h"

namespace kestrum::py {
namespace {

// Presents the query of an identifier object as pairs without storing them: a view holds only a
// reference to the identifier and the decode flag. Each reading calls read_pairs to parse the
// current query; each change edits the parsed pairs and hands them to write_pairs, which refuses
// frozen identifiers and stores the result in one step. An operation that fails before that store
// leaves the identifier as it was. Iteration is the exception to the live view, since it walks a
// copy of the keys taken at the start.
struct ViewValue {
  Ref identifier;
  bool decode = false;
};
using ViewObject = FrozenObject<ViewValue>;

// A snapshot of the keys plus the index of the next one. The position never passes keys.size(),
// which the length hint relies on.
struct KeysValue {
  std::vector<std::string> keys;
  std::size_t position = 0;
};
using KeysObject = MutableObject<KeysValue>;

const ViewValue& view_of(Borrowed self) { return as_object<ViewObject>(self)->value; }

// Parses anew on each call, so changes made through the identifier or another view are seen at
// once. A missing query is parsed like an empty one, and a parse failure becomes a Python
// exception.
PyResult<uri::Parameters> read_pairs(Borrowed self) {
  const ViewValue& v = view_of(self);
  KS_PY_ASSIGN(uri::Uri value, identifier_value(v.identifier.borrow()));
  return from_core(uri::parse_query_parameters(value.query().value_or(""), v.decode));
}

PyStatus write_pairs(Borrowed self, const uri::Parameters& pairs) {
  const ViewValue& v = view_of(self);
  // The frozen check comes first, so a hashed identifier is refused before any work is done. A
  // change after hashing would break its place in a dict or set.
  KS_PY_ASSIGN(bool frozen, identifier_frozen(v.identifier.borrow()));
  if (frozen) {
    PyErr_SetString(PyExc_TypeError, "a hashed identifier is frozen; copy it before mutation");
    return error_set();
  }
  // The identifier is read again and only its query replaced, so its other components carry over.
  KS_PY_ASSIGN(uri::Uri value, identifier_value(v.identifier.borrow()));
  std::optional<std::string> query = uri::query_parameters_text(pairs);
  // When the pairs yield no text, nullopt is passed instead of an empty string, which keeps "no
  // query" apart from "empty query". The view points into the local string, which lives until the
  // call is done.
  KS_PY_ASSIGN(uri::Uri changed, from_core(uri::set_query(value, query ? std::optional<std::string_view>(*query) : std::nullopt)));
  // Storing is the last step; an error in any step above returns before the identifier is touched.
  KS_PY_TRY(store_identifier_value(v.identifier.borrow(), std::move(changed)));
  return {};
}

// In a=1&b=2&a=3 the key a gives "1". A key with an empty value gives an empty view, not nullopt.
// The result points into p, so p must outlive it.
std::optional<std::string_view> first_value(const uri::Parameters& p, std::string_view key) {
  for (const auto& [k, v] : p.pairs) {
    if (k.view() == key) return v.view();
  }
  return std::nullopt;
}

// Never succeeds: it sets KeyError with the caller's own key object and returns the error status,
// so wrapping it in KS_PY_TRY leaves the calling function.
PyStatus key_error(Borrowed key) {
  PyErr_SetObject(PyExc_KeyError, key.get());
  return error_set();
}

PyResult<Ref> get(Call& c) {
  KS_PY_ASSIGN(std::string_view key, c.get<std::string_view>(0));
  KS_PY_ASSIGN(uri::Parameters p, read_pairs(c.self()));
  if (auto v = first_value(p, key)) return py_text(*v);
  // The default is handed back as the same object, whatever its type, with a new reference for the
  // caller.
  if (c.given(1)) return Ref::incref(c.arg(1).get());
  return Ref::none();
}

// A key that isn't there gives an empty tuple, not an error: a=1&b=2&a=3 gives ("1", "3") for a
// and () for c.
PyResult<Ref> get_all(Call& c) {
  KS_PY_ASSIGN(std::string_view key, c.get<std::string_view>(0));
  KS_PY_ASSIGN(uri::Parameters p, read_pairs(c.self()));
  std::vector<std::string_view> values;
  for (const auto& [k, v] : p.pairs) {
    if (k.view() == key) values.push_back(v.view());
  }
  return py_text_tuple(values);
}

// Repeated keys are kept, so a=1&a=2 gives ("a", "a"). The result lines up index by index with
// those of values and items as long as the query doesn't change between the calls.
PyResult<Ref> keys(Borrowed self) {
  KS_PY_ASSIGN(uri::Parameters p, read_pairs(self));
  std::vector<std::string_view> out;
  for (const auto& [k, v] : p.pairs) out.push_back(k.view());
  return py_text_tuple(out);
}

PyResult<Ref> values(Borrowed self) {
  KS_PY_ASSIGN(uri::Parameters p, read_pairs(self));
  std::vector<std::string_view> out;
  for (const auto& [k, v] : p.pairs) out.push_back(v.view());
  return py_text_tuple(out);
}

PyResult<Ref> items(Borrowed self) {
  KS_PY_ASSIGN(uri::Parameters p, read_pairs(self));
  KS_PY_ASSIGN(Ref tuple, checked(PyTuple_New(static_cast<Py_ssize_t>(p.pairs.size()))));
  for (std::size_t i = 0; i < p.pairs.size(); ++i) {
    KS_PY_ASSIGN(Ref pair, py_text_tuple({p.pairs[i].first.view(), p.pairs[i].second.view()}));
    // The tuple takes over the pair's reference, hence release().
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), pair.release());
  }
  return tuple;
}

PyResult<Ref> into_dict(Borrowed self) {
  KS_PY_ASSIGN(uri::Parameters p, read_pairs(self));
  KS_PY_ASSIGN(Ref dict, checked(PyDict_New()));
  for (const auto& [k, v] : p.pairs) {
    KS_PY_ASSIGN(Ref key, py_text(k.view()));
    // Skipping a key that is already there is what keeps the first value: a=1&a=2 gives {"a":
    // "1"}, while a plain PyDict_SetItem would leave "2".
    if (PyDict_Contains(dict.get(), key.get()) == 1) continue;
    KS_PY_ASSIGN(Ref value, py_text(v.view()));
    if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return error_set();
  }
  return dict;
}

// Spells the text from the parsed pairs instead of returning the stored query.
PyResult<Ref> into_query(Borrowed self) {
  KS_PY_ASSIGN(uri::Parameters p, read_pairs(self));
  auto text = uri::query_parameters_text(p);
  if (!text) return Ref::none();
  return py_text(*text);
}

PyResult<Ref> get_decode(Borrowed self) { return bool_object(view_of(self).decode); }

PyResult<Ref> append(Call& c) {
  KS_PY_ASSIGN(std::string_view key, c.get<std::string_view>(0));
  KS_PY_ASSIGN(std::string_view value, c.get<std::string_view>(1));
  KS_PY_ASSIGN(uri::Parameters p, read_pairs(c.self()));
  // The pair is made with the mode of the parsed pairs, so the new text is taken as decoded or raw
  // just like the rest. A refused key or value ends the call before anything changes.
  KS_PY_ASSIGN(auto pair, from_core(uri::make_query_pair(p.decode, key, value)));
  p.pairs.push_back(std::move(pair));
  KS_PY_TRY(write_pairs(c.self(), p));
  return Ref::none();
}

// With the key present it returns without writing, so it works even on a frozen identifier; only
// adding a pair reaches the frozen check.
PyResult<Ref> setdefault(Call& c) {
  KS_PY_ASSIGN(std::string_view key, c.get<std::string_view>(0));
  std::string_view fallback;
  if (c.given(1)) {
    KS_PY_ASSIGN(fallback, c.get<std::string_view>(1));
  }
  KS_PY_ASSIGN(uri::Parameters p, read_pairs(c.self()));
  if (auto v = first_value(p, key)) return py_text(*v);
  KS_PY_ASSIGN(auto pair, from_core(uri::make_query_pair(p.decode, key, fallback)));
  p.pairs.push_back(std::move(pair));
  KS_PY_TRY(write_pairs(c.self(), p));
  // Returns the fallback as it was passed in, without reading the stored query back.
  return py_text(fallback);
}

PyResult<Ref> pop(Call& c) {
  KS_PY_ASSIGN(std::string_view key, c.get<std::string_view>(0));
  // The default comes in as star arguments, so an explicit None can be told apart from no default
  // at all.
  Borrowed defaults = c.star();
  Py_ssize_t count = PyTuple_GET_SIZE(defaults.get());
  if (count > 1) {
    // The star tuple leaves out the key, so one is added for the message: pop(k, 1, 2) has a count
    // of 2 and reports 3.
    PyErr_Format(PyExc_TypeError, "pop expected at most 2 arguments, got %zd", count + 1);
    return error_set();
  }
  KS_PY_ASSIGN(uri::Parameters p, read_pairs(c.self()));
  std::optional<Text> removed = uri::pop_query_parameter(p, key);
  if (!removed) {
    // Nothing was removed, so the default is returned without a write, and a frozen identifier
    // raises no error here.
    if (count == 1) return Ref::incref(PyTuple_GET_ITEM(defaults.get(), 0));
    KS_PY_TRY(key_error(c.arg(0)));
  }
  // Reached only when pairs were removed, since key_error has already returned otherwise. The
  // removed value is returned only if the write succeeds.
  KS_PY_TRY(write_pairs(c.self(), p));
  return py_text(removed->view());
}

// Copies the text into out, so it stays valid after the Python object is released; pairs_of and
// update drop or only borrow their objects. Subclasses of str are accepted, and out is left alone
// on failure.
PyStatus str_arg(Borrowed o, std::string& out) {
  if (!PyUnicode_Check(o.get())) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'str'", Py_TYPE(o.get())->tp_name);
    return error_set();
  }
  KS_PY_ASSIGN(std::string_view text, str_utf8(o));
  out.assign(text);
  return {};
}

PyStatus pairs_of(Borrowed values, std::vector<std::pair<std::string, std::string>>& out) {
  // A working keys() method marks the argument as a mapping, whose values are then fetched by
  // subscript. Anything else is read as an iterable of pairs.
  Ref keys_result = Ref::steal(PyObject_CallMethod(values.get(), "keys", nullptr));
  if (keys_result) {
    Ref iterator = Ref::steal(PyObject_GetIter(keys_result.get()));
    if (!iterator) return error_set();
    while (Ref key = Ref::steal(PyIter_Next(iterator.get()))) {
      Ref value = Ref::steal(PyObject_GetItem(values.get(), key.get()));
      if (!value) return error_set();
      std::pair<std::string, std::string> pair;
      KS_PY_TRY(str_arg(key.borrow(), pair.first));
      KS_PY_TRY(str_arg(value.borrow(), pair.second));
      out.push_back(std::move(pair));
    }
    // PyIter_Next returns null both at the end and on an error, so only the pending exception
    // tells them apart. Without this test a failing iterator would pass for a complete one.
    if (PyErr_Occurred()) return error_set();
    return {};
  }
  // The failed keys() call left an exception pending. It must be cleared before more Python calls,
  // or the check after the second loop would report it for a good iterable.
  PyErr_Clear();
  auto refuse = [] {
    PyErr_SetString(PyExc_TypeError, "expected a mapping or an iterable of (key, value) pairs");
    return error_set();
  };
  Ref iterator = Ref::steal(PyObject_GetIter(values.get()));
  if (!iterator) return error_set();
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    // Each item has to be a tuple of exactly two; a two-element list is refused as well.
    if (!PyTuple_Check(item.get()) || PyTuple_GET_SIZE(item.get()) != 2) return refuse();
    // Both are borrowed from the item and are valid only within this turn of the loop, so their
    // text is copied out.
    Borrowed k(PyTuple_GET_ITEM(item.get(), 0)), v(PyTuple_GET_ITEM(item.get(), 1));
    if (!PyUnicode_Check(k.get()) || !PyUnicode_Check(v.get())) return refuse();
    std::pair<std::string, std::string> pair;
    KS_PY_TRY(str_arg(k, pair.first));
    KS_PY_TRY(str_arg(v, pair.second));
    out.push_back(std::move(pair));
  }
  if (PyErr_Occurred()) return error_set();
  return {};
}

PyResult<Ref> update(Call& c) {
  // All arguments are gathered before the query is read, because keys(), subscripts and iterators
  // can run Python code that changes the same identifier. Reading afterwards keeps such a change
  // from being overwritten by stale pairs.
  std::vector<std::pair<std::string, std::string>> collected;
  // None is treated like a missing argument.
  if (c.given(0) && c.arg(0).get() != Py_None) KS_PY_TRY(pairs_of(c.arg(0), collected));
  if (Borrowed kwargs = c.star_star(); kwargs.get() != nullptr) {
    PyObject *k = nullptr, *v = nullptr;
    Py_ssize_t pos = 0;
    // PyDict_Next lends its references and needs the dict unchanged during the walk. Keywords are
    // collected after the positional pairs, so they are applied later.
    while (PyDict_Next(kwargs.get(), &pos, &k, &v)) {
      std::pair<std::string, std::string> pair;
      KS_PY_TRY(str_arg(Borrowed(k), pair.first));
      KS_PY_TRY(str_arg(Borrowed(v), pair.second));
      collected.push_back(std::move(pair));
    }
  }
  KS_PY_ASSIGN(uri::Parameters p, read_pairs(c.self()));
  // With nothing to set there is no write and so no frozen check, but the read above can still
  // report a query that fails to parse.
  if (collected.empty()) return Ref::none();
  // Pairs are applied in turn to the parsed copy. For update({"a": "3"}, a="4") the key is set to
  // 3 and then to 4, and only the final state is stored. One refused pair drops the whole update.
  for (const auto& [k, v] : collected) KS_PY_TRY(from_core(uri::set_query_parameter(p, k, v)));
  KS_PY_TRY(write_pairs(c.self(), p));
  return Ref::none();
}

PyResult<Ref> clear(Borrowed self) {
  KS_PY_ASSIGN(uri::Parameters p, read_pairs(self));
  // An empty query has nothing to remove, so clearing it succeeds without a write even on a frozen
  // identifier.
  if (p.pairs.empty()) return Ref::none();
  p.pairs.clear();
  KS_PY_TRY(write_pairs(self, p));
  return Ref::none();
}

PyResult<Ref> view_item(Borrowed self, Borrowed key) {
  // A key that isn't a str raises KeyError, not TypeError, which fits view_contains answering
  // False for it.
  if (!PyUnicode_Check(key.get())) {
    KS_PY_TRY(key_error(key));
  }
  KS_PY_ASSIGN(std::string_view k, str_utf8(key));
  KS_PY_ASSIGN(uri::Parameters p, read_pairs(self));
  if (auto v = first_value(p, k)) return py_text(*v);
  KS_PY_TRY(key_error(key));
  return Ref::none();
}

// A key or value of another type keeps its conversion error and gains the
// note naming the argument, as a member's argument does; both are read
// before the owner's query is.
PyStatus named_str_arg(Borrowed o, std::string& out, std::string_view name) {
  PyStatus converted = str_arg(o, out);
  // The note is added to the exception str_arg has just set, so it is made only on failure.
  if (!converted) note_processing(name);
  return converted;
}

// Python uses this one slot for both assignment and deletion; a null value means del. It is called
// straight from C, so run_status turns the status into the int the slot returns.
int view_ass_item(PyObject* self, PyObject* key, PyObject* value) noexcept {
  return run_status([&]() -> PyStatus {
    std::string k;
    KS_PY_TRY(named_str_arg(Borrowed(key), k, "key"));
    std::string v;
    if (value != nullptr) KS_PY_TRY(named_str_arg(Borrowed(value), v, "value"));
    KS_PY_ASSIGN(uri::Parameters p, read_pairs(Borrowed(self)));
    if (value == nullptr) {
      // Deleting a missing key raises KeyError and returns before the write.
      if (!uri::pop_query_parameter(p, k)) return key_error(Borrowed(key));
    } else {
      KS_PY_TRY(from_core(uri::set_query_parameter(p, k, v)));
    }
    return write_pairs(Borrowed(self), p);
  });
}

PyResult<bool> view_contains(Borrowed self, Borrowed key) {
  // No query key can equal a non-str object, so the answer is False without reading the query.
  if (!PyUnicode_Check(key.get())) return false;
  KS_PY_ASSIGN(std::string_view k, str_utf8(key));
  KS_PY_ASSIGN(uri::Parameters p, read_pairs(self));
  return first_value(p, k).has_value();
}

// Counts pairs, not distinct keys: a=1&a=2 has length 2.
PyResult<uint64_t> view_length(Borrowed self) {
  KS_PY_ASSIGN(uri::Parameters p, read_pairs(self));
  return p.pairs.size();
}

PyResult<bool> view_truth(Borrowed self) {
  KS_PY_ASSIGN(uri::Parameters p, read_pairs(self));
  return !p.pairs.empty();
}

// Later writes don't disturb a running iteration, because the iterator owns its keys. A repeated
// key is delivered once per pair, as in keys.
PyResult<Ref> view_iter(Borrowed self) {
  KS_PY_ASSIGN(uri::Parameters p, read_pairs(self));
  KeysValue keys_value;
  // The keys are copied into strings because the parsed pairs end with this function, while the
  // iterator lives on.
  for (const auto& [k, v] : p.pairs) keys_value.keys.emplace_back(k.view());
  return new_object<KeysObject>(parameter_iterator_cell.get_or_panic(), std::move(keys_value));
}

PyObject* keys_next(PyObject* self) noexcept {
  // A null answer with no exception set is how the slot signals the end of iteration; a null
  // answer with one set signals failure.
  PyObject* answer = nullptr;
  int rc = run_status([&]() -> PyStatus {
    KeysObject* o = as_object<KeysObject>(self);
    // Held exclusively because each step moves the position and empties a key; an overlapping use
    // is refused instead of seeing a half-made step.
    KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
    if (o->value.position >= o->value.keys.size()) return {};
    // The key is released once its str is made: a finished iterator holds
    // no key text.
    std::string key = std::move(o->value.keys[o->value.position++]);
    KS_PY_ASSIGN(Ref item, py_text(key));
    // Ownership passes to the caller, so the reference must leave item before item is destroyed.
    answer = item.release();
    return {};
  });
  if (rc < 0) return nullptr;
  return answer;
}

PyResult<Ref> keys_length_hint(Borrowed self) {
  KeysObject* o = as_object<KeysObject>(self);
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
  const KeysValue& v = o->value;
  // The difference can't wrap around, because keys_next advances only while the position is below
  // the size. With three keys and one taken, the hint is 2.
  return checked(PyLong_FromSize_t(v.keys.size() - v.position));
}

// The values of secret-named keys show as "***", as in the repr of the URI
// they come from: a repr is what logs and tracebacks show.
PyResult<Ref> view_repr(Borrowed self) {
  KS_PY_ASSIGN(uri::Parameters p, read_pairs(self));
  std::string out = "Parameters({";
  // Walks the pairs, not a dict, so a repeated key shows up once for each pair.
  for (std::size_t i = 0; i < p.pairs.size(); ++i) {
    if (i > 0) out.append(", ");
    write_quoted(out, p.pairs[i].first.view());
    out.append(": ");
    write_quoted(out, names_secret(p.pairs[i].first.view()) ? std::string_view("***") : p.pairs[i].second.view());
  }
  out.append("})");
  return py_text(out);
}

PyResult<Ref> view_compare(Borrowed self, Borrowed other, int op) {
  if (op != Py_EQ && op != Py_NE) return not_implemented();
  // Inequality is the negated equality, so the two can't drift apart. PyObject_RichCompareBool
  // treats an object as equal to itself without calling back here, and a failed comparison is
  // passed on, not read as unequal.
  if (op == Py_NE) {
    int equal = PyObject_RichCompareBool(self.get(), other.get(), Py_EQ);
    if (equal < 0) return error_set();
    return bool_object(equal == 0);
  }
  KS_PY_ASSIGN(uri::Parameters mine, read_pairs(self));
  if (is_instance_of(other, parameters_cell.get_or_panic())) {
    KS_PY_ASSIGN(uri::Parameters theirs, read_pairs(other));
    // Between two views the order and the repeats count: a=1&b=2 differs from b=2&a=1. The decode
    // flags aren't compared, only the pairs each view yields.
    return bool_object(mine.pairs == theirs.pairs);
  }
  if (!PyDict_Check(other.get())) return not_implemented();
  if (static_cast<std::size_t>(PyDict_Size(other.get())) != mine.pairs.size()) return bool_object(false);
  for (const auto& [k, v] : mine.pairs) {
    KS_PY_ASSIGN(Ref key, py_text(k.view()));
    // The reference is borrowed from the dict. Null means either a missing key or an error, and
    // the pending exception decides which.
    PyObject* value = PyDict_GetItemWithError(other.get(), key.get());
    if (value == nullptr) {
      if (PyErr_Occurred()) return error_set();
      return bool_object(false);
    }
    // A value that isn't a str makes the two unequal instead of raising.
    if (!PyUnicode_Check(value)) return bool_object(false);
    KS_PY_ASSIGN(std::string_view text, str_utf8(Borrowed(value)));
    if (text != v.view()) return bool_object(false);
  }
  return bool_object(true);
}

using M = Members<"Parameters">;

// Hashing is turned off because views compare by content that can change. The subscript assignment
// function is entered without a shim since it already has the slot's C signature, and the length
// fills both the mapping and the sequence slot.
const MemberRow kViewMembers[] = {
    M::method<"get($self, key, default=None, /)", &get>(),
    M::method<"get_all($self, key)", &get_all>(),
    M::method<"keys($self)", &keys>("Return every key, in the order the query spells them."),
    M::method<"values($self)", &values>("Return every value, in order, repeated keys included."),
    M::method<"items($self)", &items>(),
    M::method<"into_dict($self)", &into_dict>("A dict of every key, keeping the first value of a repeated key."),
    M::method<"into_query($self)", &into_query>("Return the query component these pairs spell, or `None` when empty."),
    M::method<"append($self, key, value)", &append>(),
    M::method<"setdefault($self, key, default=\"\", /)", &setdefault>(),
    M::method<"pop($self, key, /, *default)", &pop>(
        "Remove every pair named `key`, returning the first value removed."),
    M::method<"update($self, values=None, /, **kwargs)", &update>(
        "Set every pair `values` and the keyword arguments name."),
    M::method<"clear($self)", &clear>(),
    getter("decode", &get_decode, "Return whether this view speaks decoded text."),
    slot(Py_tp_repr, &unary_shim<&view_repr>),
    slot(Py_tp_richcompare, &richcompare_shim<&view_compare>),
    slot(Py_tp_hash, &PyObject_HashNotImplemented),
    slot(Py_mp_subscript, &binary_shim<&view_item>),
    slot(Py_mp_ass_subscript, &view_ass_item),
    slot(Py_sq_contains, &contains_shim<&view_contains>),
    slot(Py_mp_length, &length_shim<&view_length>),
    slot(Py_sq_length, &length_shim<&view_length>),
    slot(Py_nb_bool, &truth_shim<&view_truth>),
    slot(Py_tp_iter, &unary_shim<&view_iter>),
};

// The size and deallocator must match the ViewObject that new_parameters_view creates, just as the
// iterator's spec must match the KeysObject made in view_iter.
const ClassSpec kViewSpec{"Parameters",
                          "A URL query, addressed as the `key=value` pairs it spells.\n\nThe view is taken from a URI "
                          "value by `url.parameters()`: every read goes back to that URL's query and every write "
                          "replaces it. `[]` and `get` answer the first value of a key, `get_all` every one, `[]=` "
                          "replaces the first and drops the rest, and `append` adds another. A decoding view speaks "
                          "the text the escapes stand for; a raw view the query's own bytes.",
                          nullptr,
                          false,
                          sizeof(ViewObject),
                          &dealloc_shim<ViewObject>,
                          kViewMembers};

// Returning itself from the iter slot lets the iterator be used directly in a for loop, going on
// from its current position.
const MemberRow kKeysMembers[] = {
    Members<"PyParameterIterator">::method<"__length_hint__($self)", &keys_length_hint>(),
    slot(Py_tp_hash, &PyObject_HashNotImplemented),
    slot(Py_tp_iter, &PyObject_SelfIter),
    slot(Py_tp_iternext, &keys_next),
};

const ClassSpec kKeysSpec{"PyParameterIterator",
                          "Iterator over a query's keys, in the order the query spells them.",
                          nullptr,
                          false,
                          sizeof(KeysObject),
                          &dealloc_shim<KeysObject>,
                          kKeysMembers};

}  // namespace

TypeCell parameters_cell{kViewSpec};
TypeCell parameter_iterator_cell{kKeysSpec};

// Takes its own reference, so the identifier stays alive as long as the view does. The decode mode
// is fixed here; no member changes it afterwards.
PyResult<Ref> new_parameters_view(Borrowed identifier, bool decode) {
  return new_object<ViewObject>(parameters_cell.get_or_panic(), ViewValue{Ref::incref(identifier.get()), decode});
}

}  // namespace kestrum::py
