#pragma once
// The call trampolines: every shim hands its C arguments and its body to one
// of these. A trampoline raises the thread's lock count, releases deferred
// references, runs the body and turns what the body gave into the C answer:
// a value, an exception already set, or a panic (-> the runtime's panic
// exception, which derives from BaseException). Nothing unwinds out of it.
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

#include "kspy/glue/args.h"
#include "kspy/glue/result.h"
#include "kspy/glue/signature.h"

namespace kestrum::py {

// A non-owning reference to a callable, so the trampolines stay ordinary
// functions rather than templates.
template <class Sig>
class FnRef;
template <class R, class... A>
class FnRef<R(A...)> {
 public:
  template <class F>
  FnRef(F&& f) noexcept
      : object_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, A... a) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...); }) {}
  R operator()(A... a) const { return call_(object_, std::forward<A>(a)...); }

 private:
  void* object_;
  R (*call_)(void*, A...);
};

// Body shapes.
using VectorBody = PyResult<Ref> (*)(Call&);             // argument-taking methods and functions
using NoArgsBody = PyResult<Ref> (*)(Borrowed self);     // self is null for static members
using NewBody = PyResult<Ref> (*)(PyTypeObject*, Call&); // constructors
using GetterBody = PyResult<Ref> (*)(Borrowed self);
using SetterBody = PyStatus (*)(Borrowed self, Borrowed value);
using ClassAttrBody = PyResult<Ref> (*)();

// The runtime's panic exception class, created on first need; never null
// (the process aborts when it cannot be made).
PyObject* panic_exception_type() noexcept;
// Sets the panic exception with `message` as its single argument.
void raise_panic(std::string_view message) noexcept;

// The generic forms: run a body inside the trampoline.
PyObject* run_object(FnRef<PyResult<Ref>()> body) noexcept;
int run_status(FnRef<PyStatus()> body) noexcept;
// For destructors: a panic is written through the unraisable hook.
void run_unraisable(FnRef<void()> body) noexcept;

// The trampolines of the call conventions and of the slot shapes.
PyObject* call_vector(const ArgSpec& spec, VectorBody body, PyObject* self, PyObject* const* args,
                      Py_ssize_t nargsf, PyObject* kwnames) noexcept;
PyObject* call_tuple_dict(const ArgSpec& spec, VectorBody body, PyObject* self, PyObject* args,
                          PyObject* kwargs) noexcept;
PyObject* call_noargs(NoArgsBody body, PyObject* self) noexcept;
PyObject* call_new(const ArgSpec& spec, NewBody body, PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept;

// The shims: one instantiation per member, each a single forwarding call.
template <const ArgSpec& Spec, VectorBody Body>
PyObject* vector_shim(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
  return call_vector(Spec, Body, self, args, nargsf, kwnames);
}
template <const ArgSpec& Spec, VectorBody Body>
PyObject* tuple_dict_shim(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return call_tuple_dict(Spec, Body, self, args, kwargs);
}
template <NoArgsBody Body>
PyObject* noargs_shim(PyObject* self, PyObject*) noexcept {
  return call_noargs(Body, self);
}
template <const ArgSpec& Spec, NewBody Body>
PyObject* new_shim(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return call_new(Spec, Body, type, args, kwargs);
}
template <NoArgsBody Body>
PyObject* unary_shim(PyObject* self) noexcept {
  return call_noargs(Body, self);
}

}  // namespace kestrum::py
