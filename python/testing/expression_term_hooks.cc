// Test hooks over the user-function registry: this module's own copy of the
// registry can be marked broken, and the registry functions are served here
// too, so a test sees what the module functions answer from a broken
// registry without breaking the one kestrum._native uses.
#include "kestrum/expression/functions.h"
#include "kspy/expression/expression_objects.h"
#include "kspy/expression/user_function_calls.h"
#include "kspy/glue/errors.h"
#include "kspy/module.h"
#include "kspy/scalar/from_python.h"
#include "kspy/scalar/into_python.h"

namespace kestrum::py {
namespace {

PyResult<Ref> poison_registry(Borrowed) {
  expression::poison_user_function_registry_for_testing();
  return Ref::none();
}

// call_user_function_row(name, arguments): one row through a registered
// function of this module's registry, the arguments read as plain values.
PyResult<Ref> call_row(Call& c) {
  KS_PY_ASSIGN(std::string_view name, c.get<std::string_view>(0));
  KS_PY_ASSIGN(expression::UserFunctionRef f, from_core(expression::lookup_user_function(name)));
  Ref iterator = Ref::steal(PyObject_GetIter(c.arg(1).get()));
  if (!iterator) return error_set();
  std::vector<Scalar> arguments;
  for (;;) {
    Ref item = Ref::steal(PyIter_Next(iterator.get()));
    if (!item) {
      if (PyErr_Occurred()) return error_set();
      break;
    }
    KS_PY_ASSIGN(Scalar value, scalar_from_python(item.borrow()));
    arguments.push_back(std::move(value));
  }
  Result<Scalar> answer = call_user_function_row(*f, arguments);
  if (!answer) return raise_evaluation_error(std::move(answer.error()));
  return scalar_into_python(*answer);
}

using F = Members<"">;
const MemberRow kPoison = F::method<"poison_user_function_registry()", &poison_registry>();
const MemberRow kCallRow = F::method<"call_user_function_row(name, arguments)", &call_row>();

}  // namespace

PyStatus add_expression_term_hooks(PyObject* module) {
  KS_PY_TRY(add_function(module, kPoison));
  KS_PY_TRY(add_function(module, kCallRow));
  for (const MemberRow& row : kUserFunctionRows) KS_PY_TRY(add_function(module, row));
  return {};
}

}  // namespace kestrum::py
