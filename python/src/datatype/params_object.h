#pragma once
// The string and byte leaf value classes, as the DataType readers hand them
// out.
#include "kestrum/bytes/bytes_leaf.h"
#include "kestrum/leaf/string_leaf.h"
#include "kspy/glue/object.h"

namespace kestrum::py {

using StringParametersObject = FrozenObject<string::StringParameters>;
using BytesParametersObject = FrozenObject<bytes::BytesParameters>;

PyResult<Ref> new_string_parameters_object(string::StringParameters value);
PyResult<Ref> new_bytes_parameters_object(bytes::BytesParameters value);

}  // namespace kestrum::py
