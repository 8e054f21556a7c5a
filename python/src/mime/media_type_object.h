#pragma once
// The Python class MediaType over the core media type value, mutable until
// its first hash.
#include "kestrum/media_type/media_type.h"
#include "kspy/glue/class_table.h"
#include "kspy/glue/object.h"

namespace kestrum::py {

extern TypeCell media_type_cell;
extern TypeCell media_type_iterator_cell;

PyResult<Ref> new_media_type(media_type::MediaType value);

// A MediaType object's value (unfrozen), a MimeType as a base alone, or a
// str read as media text; TypeError for anything else.
PyResult<media_type::MediaType> media_type_from_python(Borrowed value);

}  // namespace kestrum::py
