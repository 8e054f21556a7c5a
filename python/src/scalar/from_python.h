#pragma once
// Any Python value as one native Scalar, with no target type: the kind
// follows from the Python value alone. None, bool, int (the narrowest of
// i64, u64, i128, u128 that holds it, else its decimal text), float, str,
// bytes, bytearray, memoryview, Version, DataType (its dictionary form, as
// into_dict gives it), decimal.Decimal, uuid.UUID (its
// text), enumeration members (their value), ranges and slices (start, stop,
// step), sequences (list, tuple, set, frozenset, deque: a serie; sets
// sorted), dicts and every other collections.abc.Mapping (a map, keys in
// iteration order, equal keys refused).
//
// Containers nest at most 128 levels ("Python value exceeds the 128-level
// codec limit"; a caller may set another limit), a container met inside itself is ValueError "cyclic Python
// values cannot be serialized", and a value of no supported form is
// TypeError "unsupported value type <module.qualname>; use a dataclass,
// mapping, or supported scalar". Exceptions raised by the Python code the
// walk calls pass unchanged. Runs with the interpreter lock held.
#include "kestrum/scalar/scalar.h"
#include "kspy/glue/result.h"

namespace kestrum::py {

inline constexpr unsigned kValueDepthLimit = 128;

PyResult<Scalar> scalar_from_python(Borrowed value, unsigned depth_limit = kValueDepthLimit);

}  // namespace kestrum::py
