#pragma once
// Field: a named, typed slot of a record or of a nested data type: its name,
// its DataType, whether it may hold nulls, its metadata (a shared map of
// canonical text keys to text values), and for dictionary fields the
// dictionary id and ordering that Arrow dictionary encoding carries.
//
// A Field is one shared, reference-counted block: copying one takes a
// reference. The kind of a field is the kind of its data type; the kind's
// parameters are those of `dtype` and are read from it, never stored twice.
//
// Every change first works out whether the field would really change. If it
// would not, nothing is copied: the block, the metadata map and the cached
// Arrow projection stay shared. A real change copies the block when another
// holder shares it (and the metadata map when that is shared), then empties
// the projection cell, since the projection carries name, nullability,
// metadata and dictionary options.
//
// Every new field starts on the one process-wide empty metadata map.
// Thread-safety: read and copy from any thread; change only a field you hold.
#include <arrow/type_fwd.h>

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrum/datatype/datatype.h"
#include "kestrum/error/error.h"
#include "kestrum/mem/arc.h"
#include "kestrum/metadata/metadata.h"
#include "kestrum/metadata/uri_scheme.h"
#include "kestrum/once/once.h"
#include "kestrum/string/text.h"

namespace kestrum::field {

using datatype::DataType;
using datatype::DataTypeKindTag;
using metadata::Metadata;

// Metadata entries as a list of key and value texts, in the caller's order.
using MetadataEntries = std::vector<std::pair<Text, Text>>;

// The Arrow form of a field, built on first need and kept in the field.
struct Projection {
  std::shared_ptr<arrow::Field> field;
  int64_t dictionary_id = 0;
  bool dictionary_ordered = false;
};

// The one-time cell that holds a field's projection. Several threads may
// fill it at once; the first value stored wins. A copy starts from the
// source's content.
class ProjectionCell {
 public:
  ProjectionCell() noexcept = default;
  ProjectionCell(const ProjectionCell& other);
  ProjectionCell& operator=(const ProjectionCell&) = delete;

  // The projection if one is stored.
  const Arc<const Projection>* get() const noexcept { return cell_.get(); }
  bool is_filled() const noexcept { return cell_.get() != nullptr; }
  // Stores the projection unless one is stored already; answers the stored one.
  const Arc<const Projection>& fill(Arc<const Projection> projection) const;
  // Empties a filled cell. Only the field's sole holder calls this; an empty
  // or poisoned cell is left as it is.
  void reset();

 private:
  mutable once::OnceCell<Arc<const Projection>> cell_;
};

struct FieldRep {
  Text name;
  DataType dtype;
  bool nullable = true;
  Metadata metadata;
  int64_t dictionary_id = 0;     // dictionary fields only; 0 is no id
  bool dictionary_ordered = false;
  ProjectionCell projection;
};
}  // namespace kestrum::field
namespace kestrum {
template <>
inline constexpr bool kArcCountApart<field::FieldRep> = true;
}  // namespace kestrum
namespace kestrum::field {

// The nine parameter shapes of field kinds.
enum class FieldShape : uint8_t {
  None, Scalar, Sequence, Struct, Union, Dictionary, Map, RunEnd, Geospatial,
};
FieldShape field_shape(DataTypeKindTag tag) noexcept;

class Field {
 public:
  // A field with no metadata.
  Field(Text name, DataType dtype, bool nullable);
  // A field with the entries as given (keys are not put in canonical form).
  Field(Text name, DataType dtype, bool nullable, Arc<MetadataEntries> metadata);
  // A field holding the given metadata map.
  Field(Text name, DataType dtype, bool nullable, Metadata metadata);

  const Text& name() const noexcept { return rep_->name; }
  const DataType& dtype() const noexcept { return rep_->dtype; }
  bool nullable() const noexcept { return rep_->nullable; }
  // The metadata entries in key order.
  const metadata::MetadataEntries& metadata() const noexcept { return rep_->metadata.entries(); }
  // The metadata map itself (shared with other fields until changed).
  const Metadata& metadata_map() const noexcept { return rep_->metadata; }
  DataTypeKindTag tag() const noexcept { return rep_->dtype.tag(); }
  FieldShape shape() const noexcept { return field_shape(tag()); }
  // Dictionary options: id 0 and unordered on every field but a dictionary
  // field that was given others.
  int64_t dictionary_id() const noexcept { return rep_->dictionary_id; }
  bool dictionary_ordered() const noexcept { return rep_->dictionary_ordered; }
  // The cached Arrow projection.
  const ProjectionCell& projection() const noexcept { return rep_->projection; }

  // Stores the flag; an equal flag changes nothing.
  void set_nullable(bool nullable);
  // Renames; the current name changes nothing.
  void set_name(Text name);
  void set_name(std::string_view name);
  // The same field under another name.
  Field with_name(Text name) const;
  // The same field with another data type (dictionary options go unless the
  // new type is a dictionary too).
  Field with_dtype(DataType dtype) const;
  bool shares_rep(const Field& other) const noexcept { return rep_.same_block(other.rep_); }
  // Whether no other field shares this field's block.
  bool is_sole_holder() const noexcept { return rep_.is_unique(); }

  // Fields order by name, then data type, then nullability, then metadata,
  // then dictionary options.
  friend std::strong_ordering operator<=>(const Field& a, const Field& b);
  friend bool operator==(const Field& a, const Field& b) { return (a <=> b) == 0; }

 private:
  friend class FieldEditor;
  Arc<FieldRep> rep_;
};

// Write access to a field's block for the field's own edits: copies the
// block first when another holder shares it and empties the projection
// cell. Callers have already found that the edit changes something.
class FieldEditor {
 public:
  static FieldRep& change(Field& f);
};

// ---- Construction (never fails) --------------------------------------------

Field new_field(Text name, DataType dtype, bool nullable);
Field new_field(std::string_view name, DataType dtype, bool nullable);
// Holds `metadata` (built by the validated construction below) instead of the
// empty map.
Field new_field_with_metadata(Text name, DataType dtype, bool nullable, Metadata metadata);
Field new_field_with_metadata(std::string_view name, DataType dtype, bool nullable, Metadata metadata);
// Validates the entries into a map, builds the field and checks its kind
// parameters; the first failure is returned.
Result<Field> try_new_field(Text name, DataType dtype, bool nullable,
                            std::span<const std::pair<Text, Text>> entries);
Result<Field> try_new_field(std::string_view name, DataType dtype, bool nullable,
                            std::span<const std::pair<Text, Text>> entries);

// ---- Metadata maps from entries ----------------------------------------------

// Every entry validated and put in canonical form; a canonical key met twice
// is DuplicateMetadataKey.
Result<Metadata> metadata_core_from_entries(std::span<const std::pair<Text, Text>> entries);
Result<Metadata> metadata_core_from_entries(const Metadata& core);
// The entries of another map; with `without_fix_tag` the key "FIX:tag" is
// left out.
Result<Metadata> metadata_core_from_entries(const metadata::MetadataEntries& map,
                                            bool without_fix_tag = false);

// ---- Checks and dictionary options -------------------------------------------

// The kind parameters: zero widths of the fixed and sized byte and string
// kinds, temporal units, decimal precision and scale, child fields (checked
// again), union members, the dictionary key, map entries, run-end children
// and the coordinate reference system.
Status check_field_parameters(const Field& field);

// Stores the id and the ordering on a dictionary field (emptying the
// projection cell when either changes); any other kind is refused with
// InvalidDataType "Field" and the field is left as it was.
Status set_dictionary_options(Field& field, int64_t dictionary_id, bool ordered);
Error dictionary_options_error();

// ---- Metadata changes ---------------------------------------------------------

// Sets one entry (validated first); answers the value the key held before.
// The same value again changes nothing.
Result<std::optional<Text>> set_metadata_entry(Field& field, std::string_view key, std::string_view value);
Status set_display(Field& field, std::string_view text);
Status set_description(Field& field, std::string_view text);
Result<std::optional<Text>> set_protocol_property(Field& field, const metadata::UriScheme& protocol,
                                                  std::string_view name, std::string_view value);

// Replaces the whole metadata; entries equal to the current ones change
// nothing.
Status set_metadata(Field& field, std::span<const std::pair<Text, Text>> entries);
Status set_metadata(Field& field, std::optional<std::pair<std::string_view, std::string_view>> entry);
Status set_metadata(Field& field, Metadata core);
Status set_metadata(Field& field, const metadata::MetadataEntries& map, bool without_fix_tag = false);

// Merges entries into the metadata, each replacing its key's value; keys
// they do not name stay. Entries all present already change nothing.
Status update_metadata(Field& field, std::span<const std::pair<Text, Text>> entries);
Status update_metadata(Field& field, const metadata::MetadataEntries& map);

Field with_name(Field field, Text name);

}  // namespace kestrum::field

namespace kestrum {
using field::Field;
}  // namespace kestrum

namespace kestrum::field {

// ---- Edits of one key and of the cache --------------------------------------------

// Removes the entry under the canonical form of `key`; answers its value. An
// absent key changes nothing.
std::optional<Text> remove_field_metadata(Field& field, std::string_view key);
// The field takes the process-wide empty map when it holds any entry.
void clear_field_metadata(Field& field);
// "FIELD:partition" = "true" for true; removed for false.
Status set_field_partition(Field& field, bool partition);
// "FIELD:init": an absent key reads true; true removes the key, false stores
// "false".
Result<bool> field_is_init(const Field& field);
Status set_field_init(Field& field, bool init);
// "PARQUET:field_id" as a signed 32-bit integer, nothing when absent.
Result<std::optional<int32_t>> field_parquet_field_id(const Field& field);
Status set_field_parquet_field_id(Field& field, int32_t id);
// Reads "PARQUET:field_id" and then removes it; a text that does not read is
// refused and stays, the field unchanged.
Result<std::optional<int32_t>> remove_field_parquet_field_id(Field& field);
// Drops any cached projection and stores `projection` in its place.
void prime_field_cache(Field& field, Arc<const Projection> projection);
// Replaces the data type: validated first (the field is left as it was on a
// refusal); name, nullability and metadata stay; dictionary options stay
// only from dictionary to dictionary.
Status set_field_dtype(Field& field, DataType dtype);

}  // namespace kestrum::field
