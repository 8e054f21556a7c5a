#include "kspy/datatype/difference_iterator.h"

#include <optional>
#include <string>
#include <utility>

namespace kestrum::py {
namespace {

// The walk holds no Python object, so the iterator needs no garbage
// collection; the borrow word keeps two callers from advancing it at once.
using DifferenceIteratorObject = MutableObject<field::DifferenceWalk>;

// Advances the walk under the exclusive borrow. The end of the walk answers
// null without an exception set, which is how CPython's iteration protocol
// reads "exhausted" from the slot.
PyObject* di_next(PyObject* self) noexcept {
  PyObject* answer = nullptr;
  int rc = run_status([&]() -> PyStatus {
    DifferenceIteratorObject* o = as_object<DifferenceIteratorObject>(self);
    KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
    std::optional<std::string> line = field::next_difference_or_marker(o->value);
    if (!line) return {};
    KS_PY_ASSIGN(Ref text, checked(PyUnicode_FromStringAndSize(line->data(), static_cast<Py_ssize_t>(line->size()))));
    answer = text.release();
    return {};
  });
  if (rc < 0) return nullptr;
  return answer;
}

const MemberRow kDifferenceIteratorMembers[] = {
    slot(Py_tp_hash, &PyObject_HashNotImplemented),
    slot(Py_tp_iter, &PyObject_SelfIter),
    slot(Py_tp_iternext, &di_next),
};

const ClassSpec kDifferenceIteratorSpec{
    "DifferenceIterator",
    "Owning lazy iterator over stable native schema-difference lines.",
    nullptr,
    false,
    sizeof(DifferenceIteratorObject),
    &dealloc_shim<DifferenceIteratorObject>,
    kDifferenceIteratorMembers};

}  // namespace

TypeCell difference_iterator_cell{kDifferenceIteratorSpec};

PyResult<Ref> new_difference_iterator(field::DifferenceWalk walk) {
  return new_object<DifferenceIteratorObject>(difference_iterator_cell.get_or_panic(), std::move(walk));
}

}  // namespace kestrum::py
