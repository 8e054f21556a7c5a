/*
 * Turns a static class table into a heap type on first demand. TypeCell::get builds the type with
 * build_type, publishes it in type_ and then lets complete run the class attribute bodies and
 * store their values on the type. Publishing comes first because such a body may ask for its own
 * class and must find the type there. A failure at either step is wrapped in a RuntimeError whose
 * cause is the original exception, and a later get tries the unfinished step again.
 */
#include "kspy/glue/class_table.h"

#include <string>

#include "kestrum/error/panic.h"

namespace kestrum::py {
namespace {

// Copies a text into storage that is never freed (method and property names,
// docstrings: the interpreter keeps pointers into them).
const char* leak_text(std::string_view text) {
  // The whole string object is leaked, not just its characters, since a short text may be stored
  // inside the object itself.
  auto* copy = new std::string(text);
  return copy->c_str();
}

// The bodies behind one property. It travels as the closure of the PyGetSetDef, which lets one
// pair of C functions serve the properties of all classes.
struct GetSetRecord {
  GetterBody get = nullptr;
  SetterBody set = nullptr;
};

PyObject* shared_getter(PyObject* self, void* closure) noexcept {
  return call_noargs(static_cast<GetSetRecord*>(closure)->get, self);
}

int shared_setter(PyObject* self, PyObject* value, void* closure) noexcept {
  auto* record = static_cast<GetSetRecord*>(closure);
  return run_status([&]() -> PyStatus {
    // The interpreter passes a null value for `del obj.name`; refusing it here means a setter body
    // is never called with null.
    if (value == nullptr) {
      PyErr_SetString(PyExc_AttributeError, "property has no deleter");
      return error_set();
    }
    return record->set(self, value);
  });
}

// Item access through the sequence protocol reaches the same body as obj[i];
// the index is passed on as given.
PyObject* sq_item_adapter(PyObject* self, Py_ssize_t index) noexcept {
  // PyObject_GetItem tries the mapping slot before the sequence slot, and build_type installs this
  // adapter only beside Py_mp_subscript, so the call does not come back here.
  Ref key = Ref::steal(PyLong_FromSsize_t(index));
  if (!key) return nullptr;
  return PyObject_GetItem(self, key.get());
}

int sq_ass_item_adapter(PyObject* self, Py_ssize_t index, PyObject* value) noexcept {
  Ref key = Ref::steal(PyLong_FromSsize_t(index));
  if (!key) return -1;
  // A null value is the protocol's request to delete the item.
  return value == nullptr ? PyObject_DelItem(self, key.get()) : PyObject_SetItem(self, key.get(), value);
}

PyResult<PyTypeObject*> build_type(const ClassSpec& spec) {
  PyTypeObject* base = &PyBaseObject_Type;
  if (spec.base != nullptr) {
    // The base goes through its own cell, so it is built and completed before the derived type
    // refers to it.
    KS_PY_ASSIGN(base, spec.base->get());
  }

  // The slot array is only read during PyType_FromSpec and may be local. The method and getset
  // arrays are kept on the heap for good, because the finished type's descriptors point into them.
  std::vector<PyType_Slot> slots;
  auto* methods = new std::vector<PyMethodDef>();
  auto* getsets = new std::vector<PyGetSetDef>();
  const ArgSpec* constructor = nullptr;
  bool has_subscript = false, has_ass_subscript = false;

  for (const MemberRow& row : spec.members) {
    switch (row.kind) {
      case MemberKind::Method:
        methods->push_back(PyMethodDef{leak_text(row.spec->name), reinterpret_cast<PyCFunction>(row.function),
                                       row.flags, member_docstring(row.spec->signature, row.doc)});
        break;
      case MemberKind::Getter:
      case MemberKind::Setter: {
        PyGetSetDef* def = nullptr;
        // Getter and setter rows with the same name share one entry, in whichever order they come.
        // A getter row alone leaves `set` null, which makes the attribute read-only. `def` is
        // valid only until the next push_back, which may move the entries; the record has its own
        // allocation and stays put.
        for (PyGetSetDef& existing : *getsets)
          if (std::string_view(existing.name) == row.name) def = &existing;
        if (def == nullptr) {
          getsets->push_back(PyGetSetDef{row.name, nullptr, nullptr, nullptr, new GetSetRecord()});
          def = &getsets->back();
        }
        auto* record = static_cast<GetSetRecord*>(def->closure);
        if (row.kind == MemberKind::Getter) {
          record->get = row.getter;
          def->get = &shared_getter;
          if (row.doc != nullptr) def->doc = row.doc;
        } else {
          record->set = row.setter;
          def->set = &shared_setter;
        }
        break;
      }
      // Left to TypeCell::complete, since these values can need the finished type.
      case MemberKind::ClassAttribute: break;
      case MemberKind::Slot:
        if (row.slot == Py_tp_new) constructor = row.spec;
        if (row.slot == Py_mp_subscript) has_subscript = true;
        if (row.slot == Py_mp_ass_subscript) has_ass_subscript = true;
        slots.push_back(PyType_Slot{row.slot, row.function});
        break;
    }
  }

  if (spec.doc != nullptr) {
    // With a constructor, even an empty description yields a docstring, because the signature
    // heads it. A null description means no docstring at all, constructor or not.
    const char* doc = constructor != nullptr ? member_docstring(constructor->signature, spec.doc) : spec.doc;
    if (*doc != '\0') slots.insert(slots.begin(), PyType_Slot{Py_tp_doc, const_cast<char*>(doc)});
  }
  // The terminators go in before data() is taken below, as a push_back afterwards could move the
  // storage.
  methods->push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
  getsets->push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
  slots.push_back(PyType_Slot{Py_tp_methods, methods->data()});
  slots.push_back(PyType_Slot{Py_tp_getset, getsets->data()});
  if (has_subscript) slots.push_back(PyType_Slot{Py_sq_item, reinterpret_cast<void*>(&sq_item_adapter)});
  if (has_ass_subscript)
    slots.push_back(PyType_Slot{Py_sq_ass_item, reinterpret_cast<void*>(&sq_ass_item_adapter)});
  slots.push_back(PyType_Slot{Py_tp_base, base});
  slots.push_back(PyType_Slot{Py_tp_dealloc, reinterpret_cast<void*>(spec.dealloc)});
  slots.push_back(PyType_Slot{0, nullptr});

  unsigned int flags = Py_TPFLAGS_DEFAULT;
  if (spec.subclassable) flags |= Py_TPFLAGS_BASETYPE;
  // Without a constructor row the type would otherwise inherit object's tp_new and could be called
  // from Python.
  if (constructor == nullptr) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;

  // PyType_FromSpec splits at the last dot: for the name "Widget", __module__ becomes
  // "kestrum._native" and __name__ "Widget".
  std::string qualified = std::string("kestrum._native.") + spec.name;
  PyType_Spec type_spec{leak_text(qualified), static_cast<int>(spec.basicsize), 0, flags, slots.data()};
  PyObject* type = PyType_FromSpec(&type_spec);
  if (type == nullptr) return error_set();
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace

const char* member_docstring(std::string_view signature, const char* doc) {
  std::string text(signature);
  // The interpreter looks for this exact marker to separate __text_signature__ from __doc__. Each
  // call leaks a new copy, so this belongs in one-time building, not in code that runs per call.
  text.append("\n--\n\n");
  if (doc != nullptr) text.append(doc);
  return leak_text(text);
}

std::unexpected<ErrorSet> raise_chained_runtime_error(std::string_view message) noexcept {
  // Takes the pending exception and clears the indicator, so the calls below start with no error
  // set.
  PyObject* cause = PyErr_GetRaisedException();
  Ref text = Ref::steal(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  Ref error = text ? Ref::steal(PyObject_CallOneArg(PyExc_RuntimeError, text.get())) : Ref();
  if (!error) {
    // Keep the original failure when the wrapper cannot be made.
    Ref drop = Ref::steal(PyErr_GetRaisedException());
    PyErr_SetRaisedException(cause);
    return error_set();
  }
  // PyException_SetCause takes over the reference to `cause`, so it is not released here.
  if (cause != nullptr) PyException_SetCause(error.get(), cause);
  PyErr_SetRaisedException(error.release());
  return error_set();
}

PyResult<PyTypeObject*> TypeCell::get() noexcept {
  PyTypeObject* type = type_.load(std::memory_order_acquire);
  if (type == nullptr) {
    PyResult<PyTypeObject*> built = build_type(spec_);
    if (!built) return raise_chained_runtime_error(std::string("An error occurred while initializing class ") + spec_.name);
    PyTypeObject* expected = nullptr;
    // On failure the exchange writes the winning type into `expected`, and the type built here is
    // dropped.
    if (type_.compare_exchange_strong(expected, *built, std::memory_order_acq_rel)) {
      type = *built;
    } else {
      // Another thread built it meanwhile (the lock may be released while
      // Python code runs during a build): keep the first.
      Ref drop = Ref::steal(reinterpret_cast<PyObject*>(*built));
      type = expected;
    }
  }
  // Checked separately from type_: after a failed completion the type stays published, and the
  // next call repeats only the completion.
  if (!completed_.load(std::memory_order_acquire)) {
    if (!complete(type)) return raise_chained_runtime_error(std::string("An error occurred while initializing class ") + spec_.name);
  }
  return type;
}

PyStatus TypeCell::complete(PyTypeObject* type) noexcept {
  const std::thread::id me = std::this_thread::get_id();
  {
    // The mutex guards the bookkeeping only and is released before any attribute body runs, so no
    // thread holds it while Python code executes. Two threads may therefore complete the same
    // class at once, each storing its own values.
    std::lock_guard lock(mutex_);
    if (completed_.load(std::memory_order_acquire)) return {};
    // A class attribute that is an instance of its own class asks for the
    // type while the class is being completed: answer at once.
    for (std::thread::id id : completing_)
      if (id == me) return {};
    completing_.push_back(me);
  }
  // Removes this thread's id on every way out. An id left behind would make a retry on the same
  // thread return early as if it were a nested request.
  struct Leave {
    TypeCell* cell;
    std::thread::id me;
    ~Leave() {
      std::lock_guard lock(cell->mutex_);
      std::erase(cell->completing_, me);
    }
  } leave{this, me};

  // All values are computed before the first is stored, so a failing body leaves the class
  // dictionary without any value from this pass.
  std::vector<std::pair<const char*, Ref>> values;
  for (const MemberRow& row : spec_.members) {
    if (row.kind != MemberKind::ClassAttribute) continue;
    PyResult<Ref> value = row.attribute();
    if (!value) {
      return raise_chained_runtime_error(std::string("An error occurred while initializing `") + spec_.name + "." +
                                         row.name + "`");
    }
    values.emplace_back(row.name, std::move(*value));
  }
  for (auto& [name, value] : values) {
    if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), name, value.get()) < 0) {
      return raise_chained_runtime_error(std::string("An error occurred while initializing `") + spec_.name +
                                         ".__dict__`");
    }
  }
  // The release store pairs with the acquire loads, so a thread that reads true also sees the
  // attributes stored above.
  completed_.store(true, std::memory_order_release);
  return {};
}

PyTypeObject* TypeCell::get_or_panic() {
  PyResult<PyTypeObject*> type = get();
  if (type) return *type;
  // Reports the exception with its cause chain and clears it, as the panic message itself carries
  // only the class name.
  PyErr_WriteUnraisable(nullptr);
  panic(std::string("failed to create type object for `") + spec_.name + "`");
}

}  // namespace kestrum::py
