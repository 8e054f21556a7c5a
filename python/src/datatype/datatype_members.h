#pragma once
// The members of DataType that live outside the class table's own file:
// the nested constructors, the child rebuild, the documents, the Arrow
// conversions and the comparisons. The class table lists them.
#include <optional>
#include <string>
#include <string_view>

#include "kspy/glue/args.h"
#include "kspy/glue/ref.h"
#include "kspy/glue/result.h"

namespace kestrum::scalar {
class Scalar;
}  // namespace kestrum::scalar

namespace kestrum::py {

using scalar::Scalar;

// Nested constructors.
PyResult<Ref> dt_map(Call& c);
PyResult<Ref> dt_serie(Call& c);
PyResult<Ref> dt_union(Call& c);
PyResult<Ref> dt_variant(Call& c);
PyResult<Ref> dt_run_end_encoded(Call& c);
PyResult<Ref> dt_from_fields(Call& c);
PyResult<Ref> dt_with_fields(Call& c);
PyResult<bool> dt_contains(Borrowed self, Borrowed item);

// Documents.
PyResult<Ref> dt_into_json(Call& c);
PyResult<Ref> dt_into_json_bytes(Call& c);
PyResult<Ref> dt_from_json(Call& c);
PyResult<Ref> dt_from_yaml(Call& c);
PyResult<Ref> dt_into_yaml(Call& c);
PyResult<Ref> dt_from_toml(Call& c);
PyResult<Ref> dt_into_toml(Call& c);
PyResult<Ref> dt_into_dict(Borrowed self);
PyResult<Ref> dt_from_dict(Call& c);

// Children by position and path (they hand out Field objects).
PyResult<Ref> dt_field(Call& c);
PyResult<Ref> dt_get_field(Call& c);
PyResult<Ref> dt_field_at(Call& c);
PyResult<Ref> dt_get_field_at(Call& c);
PyResult<Ref> dt_field_by_path(Call& c);
PyResult<Ref> dt_set_field(Call& c);
PyResult<Ref> dt_set_field_at(Call& c);
PyResult<Ref> dt_remove_field(Call& c);
PyResult<Ref> dt_unnest_fields(Borrowed self);
PyResult<Ref> dt_explode_fields(Borrowed self);
PyResult<Ref> dt_remove_field_at(Call& c);
PyResult<Ref> dt_get_field_by_path(Call& c);
PyResult<Ref> dt_set_field_by_path(Call& c);
PyResult<Ref> dt_remove_field_by_path(Call& c);
// dtype[key], dtype[key] = child and del dtype[key]: a str key is a path, any
// other key a position (negative from the end).
PyObject* dt_subscript(PyObject* self, PyObject* key) noexcept;
int dt_ass_subscript(PyObject* self, PyObject* key, PyObject* value) noexcept;

// Structural documents, shared with Field: the writer's compact JSON as a str
// (laid out by Python's json module with `indent` spaces per level when one
// is given) or as a dict; a structural value (mappings, lists, texts,
// numbers) converted to the value the structural readers take, walking the
// Python objects directly; and the text of a str, bytes or bytearray argument
// (copied, since a bytearray may change during a read), or nothing for any
// other object.
PyResult<Ref> json_document_text(std::string compact, std::optional<uint8_t> indent);
PyResult<Ref> json_document_dict(std::string_view compact);
PyResult<Scalar> structural_document(Borrowed value);
PyResult<std::optional<std::string>> json_input_text(Borrowed value);
// A document writer's text as a str, or the writer's error; bytes that are
// not UTF-8 are refused (document::text_output_string), never repaired.
PyResult<Ref> document_output_text(Result<std::string> text);

// Arrow.
PyResult<Ref> dt_from_arrow(Call& c);
PyResult<Ref> dt_into_arrow(Borrowed self);
PyResult<Ref> dt_into_arrow_schema(Borrowed self);
PyResult<Ref> dt_arrow_scalar(Call& c);

// Value packing and temporal views.
PyResult<Ref> dt_time_unit(Borrowed self);
PyResult<Ref> dt_timezone(Borrowed self);
PyResult<Ref> dt_timezone_object(Borrowed self);
PyResult<Ref> dt_fixed_size_serie_length(Borrowed self);
PyResult<Ref> dt_uuid_packed(Call& c);
PyResult<Ref> dt_uuid_value(Call& c);
PyResult<Ref> dt_ascii_packed(Call& c);
PyResult<Ref> dt_ascii_value(Call& c);

// Values: one value restated as the data type declares it, the data type's
// default, and whether a value is that default.
PyResult<Ref> dt_scalar(Call& c);
PyResult<Ref> dt_default_scalar(Borrowed self);
PyResult<Ref> dt_is_default_value(Call& c);

// Checks, comparison, merging, display.
PyResult<Ref> dt_validate(Borrowed self);
PyResult<Ref> dt_equals(Call& c);
PyResult<Ref> dt_show_diffs(Call& c);
PyResult<Ref> dt_show_diff(Call& c);
PyResult<Ref> dt_merge_with(Call& c);
PyResult<Ref> dt_pretty(Borrowed self);
PyResult<Ref> dt_repr_pretty(Call& c);

}  // namespace kestrum::py
