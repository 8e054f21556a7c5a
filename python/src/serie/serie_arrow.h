#pragma once
// A column handed to pyarrow across the Arrow C data interface.
#include "kestrum/serie/serie.h"
#include "kspy/glue/ref.h"
#include "kspy/glue/result.h"

namespace kestrum::py {

// The column's buffers as a pyarrow.Array typed by its field, shared; a run
// is the record error "a schema-free run declares no field".
PyResult<Ref> column_into_pyarrow(const Serie& column);

// An attribute of the pyarrow module (imported on demand), and whether `o`
// is an instance of the pyarrow class named `cls`; import failures raise.
PyResult<Ref> pyarrow_attribute(const char* name);
PyResult<bool> is_pyarrow_instance(Borrowed o, const char* cls);

}  // namespace kestrum::py
