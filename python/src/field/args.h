#pragma once
// Fields given as Python arguments: field text ("name: int64", "name int64",
// field("name", int64, ...)), a (name, data type) pair, or anything that
// exports an Arrow field (a pyarrow.Field, an object with
// `__arrow_c_schema__`). Each coercion answers a field of its own.
#include <vector>

#include "kestrum/field/field.h"
#include "kspy/glue/ref.h"
#include "kspy/glue/result.h"

namespace kestrum::py {

inline constexpr std::string_view kNoFieldFormMessage =
    "expected a kestrum.Field, dataclass, field string, or PyArrow Field";

// One field; no accepted form is TypeError kNoFieldFormMessage, a text that
// does not parse the parser's ValueError, an Arrow field the system cannot
// hold the core's ValueError.
PyResult<Field> field_from_python(Borrowed o);

// Every item of an iterable, each a kestrum.Field, copied in order. Any
// other item is TypeError "field at index N must be a kestrum.Field"; a
// failure of the iteration passes unchanged.
PyResult<std::vector<Field>> fields_from_python(Borrowed iterable);

// Every item of an iterable as a field, each in any form field_from_python
// takes, in order; the first failure passes unchanged.
PyResult<std::vector<Field>> field_forms_from_python(Borrowed iterable);

}  // namespace kestrum::py
