#pragma once
// The Arrow form of every data type, and the way back.
//
// Every DataType has exactly one Arrow data type. A kind that Arrow has no
// type of its own for travels as a storage type plus an extension identity:
// the two field metadata entries "ARROW:extension:name" and
// "ARROW:extension:metadata". A bare Arrow data type therefore names only the
// storage kind (an ascii string reads back from Utf8 as utf8); the field-level
// reading, which sees the two entries, restores the kind.
//
// Reading from Arrow is bounded: a type nested 64 levels deep or more is
// refused before anything below it is looked at.
//
// All functions are pure and may run on any thread at once; Arrow objects
// handed in are only read.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <arrow/type_fwd.h>

#include "kestrum/datatype/datatype.h"
#include "kestrum/error/error.h"
#include "kestrum/field/field.h"

namespace kestrum::datatype {

inline constexpr std::string_view kArrowExtensionNameKey = "ARROW:extension:name";
inline constexpr std::string_view kArrowExtensionMetadataKey = "ARROW:extension:metadata";
// Arrow types nest at most this many levels on the way in.
inline constexpr uint32_t kArrowImportDepthLimit = 64;

// The extension identity of a data type: a fixed name and its metadata text
// (possibly empty).
struct ArrowExtension {
  std::string_view name;
  std::string metadata;
  friend bool operator==(const ArrowExtension&, const ArrowExtension&) = default;
};

// ---- To Arrow ---------------------------------------------------------------

// The Arrow data type of a data type.
Result<std::shared_ptr<arrow::DataType>> datatype_to_arrow(const DataType& dtype);
// The identity a field of this data type carries in Arrow, when its kind has
// no Arrow type of its own. A dictionary answers for its (innermost) value.
std::optional<ArrowExtension> arrow_extension_of(const DataType& dtype);
// The children of a struct as one Arrow Struct type.
Result<std::shared_ptr<arrow::DataType>> struct_fields_to_arrow(std::span<const Field> fields);
// The Arrow field of a field: its name, the projection of its data type, its
// nullability and its metadata with the two extension entries added when the
// data type has an identity. A field that sets either entry itself while its
// data type projects one is refused (InvalidMetadataValue naming the key).
Result<std::shared_ptr<arrow::Field>> field_to_arrow(const Field& field);

// The Arrow union of members (type id and field, in member order) and a
// mode; a member's projection failure is answered unchanged, Arrow's refusal
// of the union fields as the Arrow error.
Result<std::shared_ptr<arrow::DataType>> union_arrow_type(std::span<const UnionMember> members, UnionMode mode);

// The two non-nullable binary children "metadata" and "value" that store a
// variant column.
const std::shared_ptr<arrow::DataType>& variant_storage_type();
// Whether an Arrow type has the shape of variant storage: a struct with one
// non-nullable "metadata" child and one "value" child, both binary, large
// binary or binary view; further children are allowed.
bool is_variant_storage(const arrow::DataType& type) noexcept;
// Variant storage of the two binaries alone: what the variant type holds,
// so a column of it reads as a variant without dropping a child.
bool is_plain_variant_storage(const arrow::DataType& type) noexcept;

// ---- From Arrow -------------------------------------------------------------

// Nothing below the limit; InvalidDataType "ArrowImport" at or above it.
Status check_arrow_import_depth(uint32_t depth);
// The data type an Arrow type names, its children read at depth + 1. An
// Arrow extension type reads as its storage type.
Result<DataType> datatype_from_arrow(const arrow::DataType& type, uint32_t depth);
// The field an Arrow field describes at a nesting depth: name, nullability,
// the kind restored from the extension entries when they name one of ours and
// the storage fits it (the two entries are then dropped), and the remaining
// metadata through the metadata gate. With `verbatim`, it answers whether
// the field's metadata holds exactly the Arrow field's entries (in key
// order): no text mended, no key or value rewritten, no entry dropped.
Result<Field> field_from_arrow(const arrow::Field& field, uint32_t depth, bool* verbatim = nullptr);

// The market code kind an extension name stands for ("kestrum.ccy").
std::optional<DataTypeKindTag> extension_code_kind(std::string_view name) noexcept;

// The coordinate reference system and edge algorithm a GeoArrow metadata
// text states; absent or blank text gives "OGC:CRS84" without edges.
// Refusals are InvalidDataType "geospatial".
struct GeoArrowParameters {
  Text crs;
  std::optional<EdgeAlgorithm> edges;
};
Result<GeoArrowParameters> parse_geoarrow_metadata(std::optional<std::string_view> text);

}  // namespace kestrum::datatype
