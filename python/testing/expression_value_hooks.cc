// Test hooks over the value-level semantics of terms: each runs one routine
// on plain Python values (read as scalars with no target type) and answers
// the result as a plain Python value.
#include <optional>
#include <string>
#include <vector>

#include "kestrum/datatype/grammar.h"
#include "kestrum/expression/cast_value.h"
#include "kestrum/expression/compare.h"
#include "kestrum/expression/function_values.h"
#include "kestrum/expression/glob.h"
#include "kestrum/expression/like.h"
#include "kspy/glue/class_table.h"
#include "kspy/glue/errors.h"
#include "kspy/module.h"
#include "kspy/scalar/from_python.h"
#include "kspy/scalar/into_python.h"

namespace kestrum::py {
namespace {

PyResult<DataType> datatype_arg(Call& c, std::size_t i) {
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(i));
  auto parsed = datatype::parse_datatype(text);
  if (!parsed) return error_to_python(parsed.error());
  return *parsed;
}

PyResult<Ref> answer(const Result<Scalar>& result) {
  if (!result) return error_to_python(result.error());
  return scalar_into_python(*result);
}

// expr_function(position, args, datatype): built-in `position` over the
// values of `args`, with `datatype` as the call's node type.
PyResult<Ref> function_hook(Call& c) {
  KS_PY_ASSIGN(int64_t position, c.get<int64_t>(0));
  Borrowed list = c.arg(1);
  if (!PyList_Check(list.get())) return error_to_python(Error::invalid_record(Text::from_static("$"), Text::from_static("expected a list of arguments")));
  std::vector<Scalar> args;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
    KS_PY_ASSIGN(Scalar v, scalar_from_python(Borrowed(PyList_GET_ITEM(list.get(), i))));
    args.push_back(std::move(v));
  }
  KS_PY_ASSIGN(DataType node, datatype_arg(c, 2));
  return answer(expression::call_builtin_values(static_cast<uint8_t>(position), args, node));
}

// expr_compare(datatype, op, left, right): True, False or None.
PyResult<Ref> compare_hook(Call& c) {
  KS_PY_ASSIGN(DataType type, datatype_arg(c, 0));
  KS_PY_ASSIGN(int64_t op, c.get<int64_t>(1));
  KS_PY_ASSIGN(Scalar left, scalar_from_python(c.arg(2)));
  KS_PY_ASSIGN(Scalar right, scalar_from_python(c.arg(3)));
  return scalar_into_python(
      expression::compare_under_op(type, left, static_cast<expression::ValueCompareOp>(op & 7), right));
}

// expr_like(text, pattern, fold, escape): whether the text matches.
PyResult<Ref> like_hook(Call& c) {
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(0));
  KS_PY_ASSIGN(std::string_view pattern, c.get<std::string_view>(1));
  const bool fold = PyObject_IsTrue(c.arg(2).get()) == 1;
  std::optional<char32_t> escape;
  if (c.given(3) && c.arg(3).get() != Py_None) {
    KS_PY_ASSIGN(std::string_view e, c.get<std::string_view>(3));
    Py_UCS4 first = PyUnicode_ReadChar(c.arg(3).get(), 0);
    if (e.empty() || first == static_cast<Py_UCS4>(-1)) return error_set();
    escape = static_cast<char32_t>(first);
  }
  return checked(PyBool_FromLong(expression::LikeMatcher(pattern, fold, escape).matches(text)));
}

// expr_glob(path, pattern): whether the path matches.
PyResult<Ref> glob_hook(Call& c) {
  KS_PY_ASSIGN(std::string_view path, c.get<std::string_view>(0));
  KS_PY_ASSIGN(std::string_view pattern, c.get<std::string_view>(1));
  return checked(PyBool_FromLong(expression::glob_match(path, pattern)));
}

// expr_cast(datatype, value, try_cast): the converted value.
PyResult<Ref> cast_hook(Call& c) {
  KS_PY_ASSIGN(DataType type, datatype_arg(c, 0));
  KS_PY_ASSIGN(Scalar value, scalar_from_python(c.arg(1)));
  const bool try_cast = PyObject_IsTrue(c.arg(2).get()) == 1;
  return answer(expression::cast_value(type, value, try_cast));
}

using F = Members<"">;
const MemberRow kHooks[] = {
    F::method<"expr_function(position, args, datatype)", &function_hook>(),
    F::method<"expr_compare(datatype, op, left, right)", &compare_hook>(),
    F::method<"expr_like(text, pattern, fold, escape=None)", &like_hook>(),
    F::method<"expr_glob(path, pattern)", &glob_hook>(),
    F::method<"expr_cast(datatype, value, try_cast)", &cast_hook>(),
};

}  // namespace

PyStatus add_expression_value_hooks(PyObject* module) {
  for (const MemberRow& row : kHooks) KS_PY_TRY(add_function(module, row));
  return {};
}

}  // namespace kestrum::py
