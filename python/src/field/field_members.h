#pragma once
// The members of Field that live outside the class table's own file, and the
// constructors of the objects a Field hands out. The class table lists them.
#include <utility>
#include <vector>

#include "kestrum/datatype/datatype.h"
#include "kestrum/field/field.h"
#include "kestrum/metadata/uri_scheme.h"
#include "kspy/field/field_object.h"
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
int f_ass_subscript(PyObject* self, PyObject* key, PyObject* value) noexcept;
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
// The pyarrow schema of a struct root (ValueError "tabular field {name} must
// have a Struct datatype" for any other data type); DataType.into_arrow_schema
// projects its data type as the root "row".
PyResult<Ref> root_into_pyarrow_schema(const Field& root);

// The location, the HTTP location and the content type and encoding.
PyResult<Ref> f_location(Borrowed self);
PyResult<Ref> f_set_location(Call& c);
PyResult<Ref> f_remove_location(Borrowed self);
PyResult<Ref> f_http_location(Borrowed self);
PyResult<Ref> f_set_http_location(Call& c);
PyResult<Ref> f_remove_http_location(Borrowed self);
PyResult<Ref> f_mime_type(Borrowed self);
PyResult<Ref> f_set_mime_type(Call& c);
PyResult<Ref> f_remove_mime_type(Borrowed self);
PyResult<Ref> f_media_type(Borrowed self);
PyResult<Ref> f_set_media_type(Call& c);
PyResult<Ref> f_remove_media_type(Borrowed self);

// Declared columns applied to Arrow data: Field.apply_arrow_batch,
// apply_arrow_schema and apply_arrow_reader, and ProtocolField.apply_arrow_batch for the view of
// `scheme` over the Field object `field`.
PyResult<Ref> f_apply_arrow_batch(Call& c);
PyResult<Ref> f_apply_arrow_schema(Call& c);
PyResult<Ref> f_apply_arrow_reader(Call& c);
PyResult<Ref> apply_protocol_to_batch(Borrowed field, const metadata::UriScheme& scheme, Call& c);

// Properties by scheme and name, and the snapshot iterator over one
// protocol's (name, value) pairs.
PyResult<Ref> f_get_property(Call& c);
PyResult<Ref> f_has_property(Call& c);
PyResult<Ref> f_set_property(Call& c);
PyResult<Ref> f_remove_property(Call& c);
PyResult<Ref> f_clear_properties(Call& c);
PyResult<Ref> f_property_iter(Call& c);

// A scheme text read as a scheme; a refusal is ValueError with the parser's
// message.
PyResult<metadata::UriScheme> scheme_of(std::string_view text);
// One protocol's (name, value) properties of a field, in name order.
std::vector<std::pair<Text, Text>> protocol_pairs(const Field& field, const metadata::UriScheme& scheme);
enum class PropertyMode : uint8_t { Names, Values, Items };
// One item of an iterator over (name, value) pairs: the name, the value, or
// the pair as a tuple.
PyResult<Ref> pair_item(std::string_view name, std::string_view value, PropertyMode mode);
// A PyFieldPropertyIterator over a snapshot of one protocol's properties.
PyResult<Ref> new_property_iterator(const Field& field, const metadata::UriScheme& scheme, PropertyMode mode);

// Protocol views: a new ProtocolField over the Field object `field` and a
// scheme; the fixed views of Field; and Field.protocol.
PyResult<Ref> new_protocol_view(Borrowed field, metadata::UriScheme scheme);
template <metadata::KnownScheme Scheme>
PyResult<Ref> f_protocol_view(Borrowed self) {
  return new_protocol_view(self, metadata::UriScheme(Scheme));
}
PyResult<Ref> f_protocol(Call& c);
// The Field object behind a view of the fix protocol; on a view of another
// protocol the TypeError "<member> is a fix property, and this is a <scheme>
// view", before anything else is looked at.
PyResult<FieldObject*> require_fix_view(Borrowed view, std::string_view member);

// Struct roots: shape checks, flattening, pruning, merging.
PyResult<Ref> f_is_struct(Borrowed self);
PyResult<Ref> f_require_struct(Borrowed self);
PyResult<Ref> f_validate_struct_root(Borrowed self);
PyResult<Ref> f_unnest_fields(Borrowed self);
PyResult<Ref> f_explode_fields(Borrowed self);
PyResult<Ref> f_without_fields(Call& c);
PyResult<Ref> f_merge_with(Call& c);

// Declarations: string enum, constructor marker, dictionary options.
PyResult<Ref> f_string_enum(Borrowed self);
PyResult<Ref> f_set_string_enum(Call& c);
PyResult<Ref> f_remove_string_enum(Borrowed self);
PyResult<Ref> f_is_init(Borrowed self);
PyResult<Ref> f_set_init(Call& c);
PyResult<Ref> f_dictionary_id(Borrowed self);
PyResult<Ref> f_dictionary_is_ordered(Borrowed self);
PyResult<Ref> f_set_dictionary_options(Call& c);

// Digest and partition columns of a struct root; the compatibility target.
PyResult<Ref> f_digest_fields(Borrowed self);
PyResult<Ref> f_digest_field_names(Borrowed self);
PyResult<Ref> f_digest_field_len(Borrowed self);
PyResult<Ref> f_partition_fields(Borrowed self);
PyResult<Ref> f_partition_field_names(Borrowed self);
PyResult<Ref> f_partition_field_len(Borrowed self);
PyResult<Ref> f_has_partition_fields(Borrowed self);
PyResult<Ref> f_is_partition(Borrowed self);
PyResult<Ref> f_set_partition(Call& c);
PyResult<Ref> f_only_digest_fields(Borrowed self);
PyResult<Ref> f_only_partition_fields(Borrowed self);
PyResult<Ref> f_without_partition_fields(Borrowed self);
PyResult<Ref> f_with_partition_fields(Call& c);
PyResult<Ref> f_into_scheme_compat(Call& c);

// Parquet field identifiers.
PyResult<Ref> f_parquet_field_id(Borrowed self);
PyResult<Ref> f_set_parquet_field_id(Call& c);
PyResult<Ref> f_remove_parquet_field_id(Borrowed self);
PyResult<Ref> f_max_parquet_field_id(Borrowed self);
PyResult<Ref> f_field_by_parquet_field_id(Call& c);
PyResult<Ref> f_assign_parquet_field_ids(Call& c);

// The content length header as an unsigned 64-bit integer.
PyResult<Ref> f_content_length(Borrowed self);
PyResult<Ref> f_set_content_length(Call& c);
PyResult<Ref> f_remove_content_length(Borrowed self);

// Values checked and restated against the field, and its default.
PyResult<Ref> f_scalar(Call& c);
PyResult<Ref> f_validate_value(Call& c);
PyResult<Ref> f_canonicalize_value(Call& c);
PyResult<Ref> f_from_natural_value(Call& c);
PyResult<Ref> f_default_scalar(Borrowed self);
PyResult<Ref> f_arrow_scalar(Call& c);

// Structural documents.
PyResult<Ref> f_into_json(Call& c);
PyResult<Ref> f_into_json_bytes(Call& c);
PyResult<Ref> f_into_dict(Borrowed self);
PyResult<Ref> f_from_json(Call& c);
PyResult<Ref> f_from_dict(Call& c);
PyResult<Ref> f_from_yaml(Call& c);
PyResult<Ref> f_from_toml(Call& c);
PyResult<Ref> f_into_yaml(Call& c);
PyResult<Ref> f_into_toml(Call& c);

}  // namespace kestrum::py
