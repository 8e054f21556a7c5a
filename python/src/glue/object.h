#pragma once
// The Python objects of the system: layouts, downcast, borrows, the thread
// check, creation and deallocation.
//
// Every object is the CPython header, then the class's native value, then for
// a mutable class an atomic borrow word (0 free, n > 0 shared borrows, -1 one
// exclusive borrow), then for a thread-bound class the creating thread. A
// subclass shares its base's layout.
#include <atomic>
#include <cstdint>
#include <new>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "kestrum/error/panic.h"
#include "kspy/glue/result.h"
#include "kspy/glue/trampoline.h"

namespace kestrum::py {

template <class T>
struct FrozenObject {
  PyObject_HEAD
  T value;
};

template <class T>
struct MutableObject {
  PyObject_HEAD
  T value;
  std::atomic<intptr_t> borrow;
};

template <class T>
struct ThreadBoundObject {
  PyObject_HEAD
  T value;
  std::atomic<intptr_t> borrow;
  std::thread::id creator;
};

template <class Obj>
inline constexpr bool kHasBorrow = requires(Obj& o) { o.borrow; };
template <class Obj>
inline constexpr bool kThreadBound = requires(Obj& o) { o.creator; };

template <class Obj>
Obj* as_object(Borrowed o) noexcept {
  return reinterpret_cast<Obj*>(o.get());
}

// ---- Downcast -----------------------------------------------------------

// Whether `o` is an instance of `type` or of a subclass of it.
inline bool is_instance_of(Borrowed o, PyTypeObject* type) noexcept {
  return Py_TYPE(o.get()) == type || PyType_IsSubtype(Py_TYPE(o.get()), type);
}

// Sets the TypeError of a failed downcast of `o` to `type`.
std::unexpected<ErrorSet> raise_downcast_error(Borrowed o, PyTypeObject* type) noexcept;

// ---- Borrows ------------------------------------------------------------

class SharedBorrow {
 public:
  // Takes a shared borrow, or sets RuntimeError "Already mutably borrowed".
  static PyResult<SharedBorrow> take(std::atomic<intptr_t>& word) noexcept;
  // The same inside a body: a refusal is a panic.
  static SharedBorrow take_or_panic(std::atomic<intptr_t>& word);
  SharedBorrow(SharedBorrow&& o) noexcept : word_(std::exchange(o.word_, nullptr)) {}
  SharedBorrow& operator=(SharedBorrow&&) = delete;
  ~SharedBorrow() {
    if (word_ != nullptr) word_->fetch_sub(1, std::memory_order_release);
  }

 private:
  static bool try_take(std::atomic<intptr_t>& word) noexcept;
  explicit SharedBorrow(std::atomic<intptr_t>* word) noexcept : word_(word) {}
  std::atomic<intptr_t>* word_;
};

// A read that runs wholly under the interpreter lock and never releases it
// may read a value in place instead of taking a shared borrow: no other
// thread can take the exclusive borrow before the read ends, so refusing one
// already held is all the shared borrow would add. Sets RuntimeError
// "Already mutably borrowed" as SharedBorrow::take does.
PyStatus check_readable_in_place(const std::atomic<intptr_t>& word) noexcept;

class ExclusiveBorrow {
 public:
  // Takes the exclusive borrow, or sets RuntimeError "Already borrowed".
  static PyResult<ExclusiveBorrow> take(std::atomic<intptr_t>& word) noexcept;
  static ExclusiveBorrow take_or_panic(std::atomic<intptr_t>& word);
  ExclusiveBorrow(ExclusiveBorrow&& o) noexcept : word_(std::exchange(o.word_, nullptr)) {}
  ExclusiveBorrow& operator=(ExclusiveBorrow&&) = delete;
  ~ExclusiveBorrow() {
    if (word_ != nullptr) word_->store(0, std::memory_order_release);
  }

 private:
  static bool try_take(std::atomic<intptr_t>& word) noexcept;
  explicit ExclusiveBorrow(std::atomic<intptr_t>* word) noexcept : word_(word) {}
  std::atomic<intptr_t>* word_;
};

// The thread check of a thread-bound object: a panic naming `native_path`
// when the current thread did not create it.
template <class T>
void check_thread(const ThreadBoundObject<T>& o, std::string_view native_path) {
  if (o.creator != std::this_thread::get_id()) {
    std::string message(native_path);
    message.append(" is unsendable, but sent to another thread");
    panic(message);
  }
}

// ---- Creation -----------------------------------------------------------

// Allocates an instance of `type` (the class or a subclass) the way
// object.__new__ does and moves `value` in. On failure the value is released
// and the allocation's error is set.
template <class Obj, class T>
PyResult<Ref> new_object(PyTypeObject* type, T&& value) {
  // The allocation object.__new__ would end in, without its argument and
  // abstract-class checks, which no native class needs.
  PyObject* raw = type->tp_alloc(type, 0);
  if (raw == nullptr) return error_set();
  Obj* o = reinterpret_cast<Obj*>(raw);
  new (&o->value) decltype(o->value)(std::forward<T>(value));
  if constexpr (kHasBorrow<Obj>) new (&o->borrow) std::atomic<intptr_t>(0);
  if constexpr (kThreadBound<Obj>) new (&o->creator) std::thread::id(std::this_thread::get_id());
  return Ref::steal(raw);
}

// ---- Deallocation -------------------------------------------------------

// Frees the memory through the actual type's tp_free and gives back the
// reference the instance held on its type.
inline void free_instance(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(reinterpret_cast<PyObject*>(type));
}

template <class Obj>
void dealloc_shim(PyObject* self) noexcept {
  run_unraisable([&] {
    Obj* o = reinterpret_cast<Obj*>(self);
    using Value = decltype(o->value);
    o->value.~Value();
    free_instance(self);
  });
}

// Deallocation of a thread-bound class: on a foreign thread the native value
// is left unreleased (it may not be touched there) and a RuntimeError is
// written through the unraisable hook; the memory is freed either way.
template <class Obj, const char* NativePath>
void thread_bound_dealloc_shim(PyObject* self) noexcept {
  run_unraisable([&] {
    Obj* o = reinterpret_cast<Obj*>(self);
    if (o->creator != std::this_thread::get_id()) {
      PyErr_Format(PyExc_RuntimeError, "%s is unsendable, but is being dropped on another thread", NativePath);
      PyErr_WriteUnraisable(nullptr);
    } else {
      using Value = decltype(o->value);
      o->value.~Value();
    }
    free_instance(self);
  });
}

// ---- Free lists -----------------------------------------------------------

// Freed instances of one exact class whose value is trivially destructible,
// kept for the next creation: a class answered by the million (a digest per
// call) then skips the allocator both ways. Instances of subclasses are
// never kept. Used under the interpreter lock only; the few instances still
// kept when the process ends are not given back.
template <class Obj, std::size_t N = 32>
class FreeList {
 public:
  static_assert(std::is_trivially_destructible_v<decltype(Obj::value)> && !kHasBorrow<Obj>,
                "a free list keeps only plain frozen values");

  // An instance of `type` holding `value`: a kept one when `type` is the
  // class the list serves (the first one it was asked for), else a new
  // allocation.
  template <class T>
  PyResult<Ref> make(PyTypeObject* type, T&& value) {
    if (count_ != 0 && type == type_) [[likely]] {
      PyObject* raw = items_[--count_];
      PyObject_Init(raw, type);  // a new reference, and one on the type
      new (&reinterpret_cast<Obj*>(raw)->value) decltype(Obj::value)(std::forward<T>(value));
      return Ref::steal(raw);
    }
    if (type_ == nullptr) type_ = type;
    return new_object<Obj>(type, std::forward<T>(value));
  }

  // The deallocation: kept when there is room and the instance is of the
  // exact class, else freed through its type.
  void release(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    if (type == type_ && count_ < N) {
      items_[count_++] = self;
      Py_DECREF(reinterpret_cast<PyObject*>(type));
      return;
    }
    free_instance(self);
  }

 private:
  PyTypeObject* type_ = nullptr;
  std::size_t count_ = 0;
  PyObject* items_[N] = {};
};

}  // namespace kestrum::py
