#pragma once
// Calling a registered Python function for one row. The evaluation of bound
// terms calls this from whatever thread pulls it; it takes the interpreter
// lock itself.
#include <span>

#include "kestrum/error/error.h"
#include "kestrum/expression/functions.h"
#include "kestrum/scalar/scalar.h"
#include "kspy/glue/result.h"

namespace kestrum::py {

// The arguments as Python values typed by the parameters in their positions,
// the callable called with them, and its answer read back as a value. A
// Python failure is InvalidRecord at "$.<qualified name>" with the reason
// "<exception class>: <text>". An interrupt (an exception that is no
// Exception, such as KeyboardInterrupt) is kept, not turned into text: the
// error answered stands for it, and raise_evaluation_error raises it again.
Result<Scalar> call_user_function_row(const expression::UserFunction& f, std::span<const Scalar> arguments);

// The error that ends a failed call, the Python exception pending; an
// interrupt is kept for raise_evaluation_error.
Error user_function_call_failed(const expression::UserFunction& f);

// The Python exception pending, cleared, as InvalidRecord at `path` whose
// reason is "<exception class>: <text>"; an interrupt is kept for
// raise_evaluation_error, the error answered standing for it.
Error pending_exception_error(Text path);

// Raises the interrupt a user-function call kept, if any; answers whether it
// did. An error that lost its cause on the way (an Arrow status) still ends
// in the interrupt.
bool raise_kept_interrupt() noexcept;

// Raises an evaluation error at the Python boundary: an interrupt kept by a
// user-function call unchanged, anything else as ValueError with its text.
std::unexpected<ErrorSet> raise_evaluation_error(Error&& error) noexcept;

}  // namespace kestrum::py
