#pragma once
// Collecting many values of one kind from a caller: the pairs of a mapping,
// the chunks of a column, a list of names, the members of an enumeration.
// One walk serves them all: it pulls one item, converts it at once with the
// caller's conversion, and stops at the first item that fails, leaving the
// source where it stopped. Nothing converted before a failure is kept.
//
// Everything here runs with the interpreter lock held; a conversion may call
// back into Python and then sees the collection unfinished.
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kspy/glue/result.h"

namespace kestrum::py {

// The list size the iterator promises (its length hint, 0 by default). A
// hint that raises is reported through the unraisable hook and counts as 0.
std::size_t iterator_length_hint(Borrowed iterator) noexcept;

// Walks a Python iterator (as PyObject_GetIter answers it), converting each
// item with `convert` (Borrowed -> PyResult<T>) before the next one is
// pulled. The first failure of a conversion, or an exception raised by the
// iterator's __next__, ends the walk with that exception set unchanged; the
// end of iteration is not a failure. The list is sized from the length hint
// once the first item has arrived.
template <class Convert>
auto collect_python_items(Borrowed iterator, Convert&& convert)
    -> PyResult<std::vector<typename std::invoke_result_t<Convert&, Borrowed>::value_type>> {
  using T = typename std::invoke_result_t<Convert&, Borrowed>::value_type;
  std::vector<T> items;
  bool sized = false;
  for (;;) {
    Ref item = Ref::steal(PyIter_Next(iterator.get()));
    if (!item) {
      if (PyErr_Occurred()) return error_set();
      return items;
    }
    if (!sized) {
      sized = true;
      items.reserve(iterator_length_hint(iterator));
    }
    PyResult<T> converted = convert(item.borrow());
    item.reset();
    if (!converted) return error_set();
    items.push_back(std::move(*converted));
  }
}

// ---- Item shapes that several collections share --------------------------

// One item of a mapping's items() iterator: a tuple (or subclass) of exactly
// two elements, borrowed from the item. Not a tuple: the downcast TypeError
// naming tuple; another length: TypeError "a mapping items() iterator must
// yield key/value pairs".
PyResult<std::pair<Borrowed, Borrowed>> mapping_item_pair(Borrowed item);

// One (name, value) member pair: a tuple of exactly two str. The views
// borrow from the held item, which the pair keeps alive. Not a tuple: the
// downcast TypeError; another length: ValueError "expected tuple of length
// 2, but got tuple of length N"; an element that is no str: the str
// conversion's TypeError.
struct TextPair {
  Ref item;
  std::string_view first;
  std::string_view second;
};
PyResult<TextPair> text_pair_from_python(Borrowed item);

}  // namespace kestrum::py
