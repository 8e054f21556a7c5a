#pragma once
// The members of Field that live outside the class table's own file, and the
// constructors of the objects a Field hands out. The class table lists them.
#include "kestrum/datatype/datatype.h"
#include "kspy/glue/args.h"
#include "kspy/glue/ref.h"
#include "kspy/glue/result.h"

namespace kestrum::py {

// A new FieldMetadata view over the Field object `field`.
PyResult<Ref> new_field_metadata_view(Borrowed field);

// Nested children.
PyResult<Ref> f_field(Call& c);
PyResult<Ref> f_get_field(Call& c);
PyResult<Ref> f_set_field(Call& c);
PyResult<Ref> f_remove_field(Call& c);
PyResult<Ref> f_field_at(Call& c);
PyResult<Ref> f_get_field_at(Call& c);
PyResult<Ref> f_set_field_at(Call& c);
PyResult<Ref> f_remove_field_at(Call& c);
PyResult<Ref> f_field_by_path(Call& c);
PyResult<Ref> f_get_field_by_path(Call& c);
PyResult<Ref> f_set_field_by_path(Call& c);
PyResult<Ref> f_remove_field_by_path(Call& c);
PyResult<Ref> f_index_of(Call& c);

// The child protocol: len, iter, item access and `in` over the direct
// children; iteration goes through PyDataTypeIterator, which walks a copy of
// a data type and hands out its children as new Field objects.
PyResult<uint64_t> f_len(Borrowed self);
PyResult<Ref> f_iter(Borrowed self);
PyObject* f_subscript(PyObject* self, PyObject* key) noexcept;
PyResult<bool> f_contains(Borrowed self, Borrowed key);
PyResult<Ref> new_data_type_iterator(DataType dtype, bool read_only);

// Python values, type hints, dataclasses and Arrow.
PyResult<Ref> f_from_value(Call& c);
PyResult<Ref> f_from_pyhint(Call& c);
PyResult<Ref> f_default_pyhint(Borrowed self);
PyResult<Ref> f_into_dataclass(Call& c);
PyResult<Ref> f_into_arrow(Borrowed self);
PyResult<Ref> f_from_arrow_schema(Call& c);
PyResult<Ref> f_into_arrow_schema(Borrowed self);

// Structural documents.
PyResult<Ref> f_into_json(Call& c);
PyResult<Ref> f_into_json_bytes(Call& c);
PyResult<Ref> f_into_dict(Borrowed self);
PyResult<Ref> f_from_json(Call& c);
PyResult<Ref> f_from_dict(Call& c);

}  // namespace kestrum::py
