#pragma once
// The Python class MimeType over the core MIME type value.
#include "kestrum/mime_type/mime_type.h"
#include "kspy/glue/class_table.h"
#include "kspy/glue/object.h"

namespace kestrum::py {

using MimeTypeObject = FrozenObject<mime_type::MimeType>;

extern TypeCell mime_type_cell;

PyResult<Ref> new_mime_type(mime_type::MimeType value);

// A MimeType object's value, or a str read as MIME text or an extension;
// TypeError "expected a kestrum.MimeType or MIME/extension string" for
// anything else.
PyResult<mime_type::MimeType> mime_type_from_python(Borrowed value);

}  // namespace kestrum::py
