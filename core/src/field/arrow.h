#pragma once
// The Arrow form of a field, and fields handed across the Arrow C data
// interface.
//
// A field's Arrow form (its projection) is built at most once per unchanged
// field and kept in the field's projection cell. The build runs outside any
// lock: two threads that find the cell empty may both build, the first to
// store wins and every caller is handed the stored projection. Copies of a
// field share its block, cell included; an edit of name, nullability,
// metadata or dictionary options gives the edited field a fresh, empty cell.
//
// Arrow C++ fields carry no dictionary id, so the projection keeps the id
// beside the Arrow field; the ordering travels in the Arrow dictionary type.
//
// The projection holds the field's metadata plus the two extension entries
// its data type projects. A field whose own metadata sets either entry while
// its data type projects one is refused; that check runs before the data
// type is converted.
#include <arrow/c/abi.h>
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/field/field.h"

namespace kestrum::field {

// Key and value texts of an Arrow metadata map under construction.
struct ArrowMetadataMap {
  std::vector<std::string> keys;
  std::vector<std::string> values;
};

// Adds the data type's two extension entries to `map`, or refuses a map that
// already holds either of them (InvalidMetadataValue naming the key found,
// the name key tested first) when the data type projects an extension. A
// data type without one leaves the map as it is.
Result<ArrowMetadataMap> project_extension_metadata(const DataType& dtype, ArrowMetadataMap map);

// The field's projection: built and stored on first use, then lent. The
// pointer stays valid while the field is neither changed nor dropped; a
// caller that keeps it longer takes its own reference through
// `cached_arrow_field`. A failed build leaves the cell empty.
Result<const Projection*> arrow_projection(const Field& field);

// The projection of a field the caller gives up: the stored block when the
// cell holds one, else a freshly built block that is stored nowhere.
Result<Arc<const Projection>> cached_arrow_field(Field field);

// The field as an Arrow C data interface schema owned by the caller, who
// frees it through its release callback. A stored projection is exported as
// it is; otherwise the data type is converted first, then the name is
// checked, then the metadata. A name holding a NUL byte is refused.
Result<ArrowSchema> into_arrow_c_schema(Field field);

// Whether an Arrow field can cross the C data interface as it is, at every
// node of its tree: no name holding a NUL byte (the interface would end it
// there) and metadata within the interface's signed 32-bit counts.
Status check_c_field(const arrow::Field& field);

// The form in which an Arrow field crosses the C data interface when it
// differs from the field itself, else null. A dictionary whose values are
// uuids names "arrow.uuid" on its own field; importers that know the name
// build the extension from the node that carries it, and a dictionary node is
// not uuid storage, so the identity moves onto the dictionary's values (at
// every level of the tree).
std::shared_ptr<arrow::Field> c_crossing_form(const arrow::Field& field);

// A reader stating its schema in the crossing form of its fields; the
// batches pass as they are, since a C stream carries each batch's arrays
// without a schema. The reader itself when every field crosses as it is.
std::shared_ptr<arrow::RecordBatchReader> c_crossing_reader(std::shared_ptr<arrow::RecordBatchReader> reader);

// The field an Arrow field describes, at a nesting depth, with the given
// dictionary id on a dictionary field. When the Arrow field may stand as its
// projection (the field's metadata is exactly the Arrow metadata, and every
// direct child field of its data type already holds a projection) the
// field's cell holds it.
Result<Field> field_from_arrow_field(const std::shared_ptr<arrow::Field>& arrow_field, int64_t dictionary_id = 0,
                                     uint32_t depth = 0);

// The schema metadata key under which Arrow transport carries the dictionary
// ids of the dictionary fields beneath a root; it never belongs to a root's
// own metadata.
inline constexpr std::string_view kDictionaryIdsKey = "KESTRUM:ipc:dictionary-ids";

}  // namespace kestrum::field
