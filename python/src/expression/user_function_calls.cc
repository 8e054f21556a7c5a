/*
 * Calls Python functions from the evaluator, one row at a time, and carries their exceptions
 * through core errors back to Python. An ordinary exception becomes a record error holding its
 * class and text. One outside `Exception`, such as KeyboardInterrupt, is also set aside whole, and
 * `raise_evaluation_error` later raises it in place of the error that stood in for it. The code
 * that reads or raises exceptions needs the interpreter lock.
 */
#include "kspy/expression/user_function_calls.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestrum/arrow/errors.h"
#include "kestrum/error/rep.h"
#include "kestrum/error/try.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/gil.h"
#include "kspy/scalar/from_python.h"
#include "kspy/scalar/typed_into_python.h"

namespace kestrum::py {

namespace {

// The interrupt a user-function call met, kept until the boundary raises it.
// Touched only with the interpreter lock held.
struct KeptInterrupt {
  std::mutex mutex;
  Ref exception;
};

// Never freed, so no static destructor drops a Python reference after the interpreter has gone.
KeptInterrupt& kept() {
  static KeptInterrupt& k = *new KeptInterrupt;
  return k;
}

// The pending exception as "<class qualified name>: <text>", cleared.
std::string describe_pending_exception() {
  Ref exception = Ref::steal(PyErr_GetRaisedException());
  if (!exception) return "unknown error: no exception was set";
  std::string out = "an exception";
  Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(exception.get())));
  if (name) {
    if (const char* n = PyUnicode_AsUTF8(name.get())) out = n;
  }
  // Clears a failed name lookup before `str` runs more Python code. ValueError("bad") gives
  // "ValueError: bad"; if its `str` fails, the text ends after the colon.
  PyErr_Clear();
  out += ": ";
  Ref text = Ref::steal(PyObject_Str(exception.get()));
  if (text) {
    Py_ssize_t size = 0;
    if (const char* t = PyUnicode_AsUTF8AndSize(text.get(), &size)) out.append(t, static_cast<std::size_t>(size));
  }
  PyErr_Clear();
  return out;
}

// Call it while the exception is still pending; a function `ns.f` is reported at `$.ns.f`.
Error failed_call(const expression::UserFunction& f) {
  return pending_exception_error(Text::from_lossy("$." + f.qualified_name.to_string()));
}

PyResult<Scalar> call_with_lock(const expression::UserFunction& f, std::span<const Scalar> arguments) {
  // Shares ownership, so the callable stays alive during the call. The cast holds only if the
  // pointer was made from a `Ref`.
  auto callable = std::static_pointer_cast<const Ref>(f.callable);
  Ref args = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(arguments.size())));
  if (!args) return error_set();
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    // Arguments past the declared parameters are converted with the return type: with two
    // parameters, index 2 uses `returns`.
    PyResult<Ref> value = i < f.parameters.size() ? typed_scalar_into_python(arguments[i], f.parameters[i])
                                                   : typed_scalar_into_python(arguments[i], f.returns);
    if (!value) return error_set();
    // The tuple takes over the reference, hence `release`.
    PyTuple_SET_ITEM(args.get(), static_cast<Py_ssize_t>(i), value->release());
  }
  KS_PY_ASSIGN(Ref answer, checked(PyObject_Call(callable->get(), args.get(), nullptr)));
  return scalar_from_python(answer.borrow());
}

}  // namespace

Error pending_exception_error(Text path) {
  if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception)) {
    Ref exception = Ref::steal(PyErr_GetRaisedException());
    std::string reason = "interrupted by ";
    reason += Py_TYPE(exception.get())->tp_name;
    std::lock_guard lock(kept().mutex);
    // A later interrupt replaces one still waiting.
    kept().exception = std::move(exception);
    return Error::invalid_record(std::move(path), Text::from_lossy(reason));
  }
  return Error::invalid_record(std::move(path), Text::from_lossy(describe_pending_exception()));
}

Result<Scalar> call_user_function_row(const expression::UserFunction& f, std::span<const Scalar> arguments) {
  KS_ASSIGN_OR_RETURN(std::optional<std::vector<Scalar>> completed, expression::user_function_arguments(f, arguments));
  // No completed arguments means a null answer, without taking the lock or calling Python.
  if (!completed) return Scalar::null();
  gil::Acquired lock;
  PyResult<Scalar> answer = call_with_lock(f, *completed);
  if (answer) return std::move(*answer);
  // Must run before `lock` ends, since it reads the pending exception.
  return failed_call(f);
}

Error user_function_call_failed(const expression::UserFunction& f) { return failed_call(f); }

bool raise_kept_interrupt() noexcept {
  Ref exception;
  {
    std::lock_guard lock(kept().mutex);
    // Moved out, so an interrupt is raised only once.
    exception = std::move(kept().exception);
  }
  if (!exception) return false;
  PyErr_SetRaisedException(exception.release());
  return true;
}

std::unexpected<ErrorSet> raise_evaluation_error(Error&& error) noexcept {
  if (raise_kept_interrupt()) return error_set();
  // A record error that crossed an Arrow boundary is raised in its own words,
  // not under the words of the Arrow error that carried it.
  if (const auto* carried = error_as<errors::Arrow>(error)) {
    ArrowRecordError recovered = arrow_bridge::recover_wrapped_error(carried->error);
    // The recovered core error may itself carry an Arrow error, so it goes through the same steps
    // again.
    if (const Error* core = recovered.core_error()) return raise_evaluation_error(core->clone());
    if (recovered.arrow_status() == nullptr) return render_arrow_record_error(std::move(recovered));
  }
  return render_error(std::move(error));
}

}  // namespace kestrum::py
