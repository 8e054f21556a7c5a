/*
 * Implements the field value: a handle to a shared rep that is detached before it is written.
 * Setters first test whether anything would change, then go through FieldEditor::change, which
 * gives the field its own rep and empties the cached projection. Metadata taken from entries by
 * try_new_field, set_metadata and update_metadata is validated before the field is touched, so a
 * failed call leaves it as it was. Parameter checks walk the data type and its children and return
 * the first error.
 */
#include "kestrum/field/field.h"

#include <new>

#include "kestrum/datatype/params.h"
#include "kestrum/error/panic.h"
#include "kestrum/error/try.h"
#include "kestrum/metadata/validation.h"

namespace kestrum::field {

using datatype::ParamShape;
using Tag = datatype::DataTypeKindTag;

// ---- Projection cell ------------------------------------------------------------

ProjectionCell::ProjectionCell(const ProjectionCell& other) {
  // A filled cell hands its projection on to the copy; from an unfilled one the copy starts empty.
  if (const auto* p = other.cell_.get()) (void)cell_.set(*p);
}

// The first projection stored wins. If the cell is already filled, the argument is dropped and the
// earlier projection is returned, so callers should go on with the returned reference and not with
// what they passed.
const Arc<const Projection>& ProjectionCell::fill(Arc<const Projection> projection) const {
  (void)cell_.set(std::move(projection));
  return *cell_.get();
}

void ProjectionCell::reset() {
  switch (cell_.state()) {
    case once::CellState::Complete:
      // A once cell takes a value a single time, so it is ended and built anew in the same storage
      // to become fillable again. Nothing may still use a reference that fill returned earlier.
      cell_.~OnceCell();
      ::new (static_cast<void*>(&cell_)) once::OnceCell<Arc<const Projection>>();
      return;
    case once::CellState::Running:
      // Reset is meant for a rep with one holder, so no other thread can be filling the cell at
      // this point; if one is, that rule was broken and going on would destroy a cell in use.
      panic("a field being changed by its sole holder has no projection being built");
    case once::CellState::Incomplete:
    case once::CellState::Poisoned:
      // Neither state holds a projection, so there is nothing to drop.
      return;
  }
}

// ---- Shapes ------------------------------------------------------------------

FieldShape field_shape(DataTypeKindTag tag) noexcept {
  const auto t = static_cast<uint8_t>(tag);
  // This tests raw tag values, so it depends on the numbering of the enum: a kind moved into or
  // out of the range changes its shape without any error from the compiler.
  if (t >= 13 && t <= 44) return FieldShape::Scalar;  // temporal, byte and string kinds
  switch (tag) {
    case Tag::Url:
    case Tag::Urn:
    case Tag::Decimal32:
    case Tag::Decimal64:
    case Tag::Decimal128:
    case Tag::Decimal256:
      return FieldShape::Scalar;
    case Tag::Serie:
    case Tag::SerieView:
    case Tag::FixedSizeSerie:
    case Tag::LargeSerie:
    case Tag::LargeSerieView:
      return FieldShape::Sequence;
    case Tag::Struct: return FieldShape::Struct;
    case Tag::Union: return FieldShape::Union;
    case Tag::Dictionary: return FieldShape::Dictionary;
    case Tag::Map:
    case Tag::SortedMap:
      return FieldShape::Map;
    case Tag::RunEndEncoded: return FieldShape::RunEnd;
    case Tag::Geometry:
    case Tag::Geography:
      return FieldShape::Geospatial;
    default:
      // A new kind outside the range above ends up here until it gets a case of its own.
      return FieldShape::None;
  }
}

// ---- Field --------------------------------------------------------------------

namespace {

// Turns a list of entries, possibly null, into a metadata map. The entries are copied, so the
// caller's list stays as it is, and they are not validated here as they are in try_new_field.
Metadata metadata_of_list(const Arc<MetadataEntries>& list) {
  if (!list || list->empty()) return Metadata();
  // Of entries under one key, the last is kept.
  return Metadata(metadata::MetadataEntries::from_unsorted(std::vector(list->begin(), list->end()),
                                                           metadata::MetadataEntries::Repeat::KeepLast));
}

}  // namespace

// The one way to write to a rep. make_mut comes first so that the reset and the later writes hit
// this field's own rep and not one that other fields share. The projection must go because it was
// built from the old contents; writing to a rep by another path would leave it stale. The
// reference is good for the edit at hand and should not be kept.
FieldRep& FieldEditor::change(Field& f) {
  FieldRep& rep = f.rep_.make_mut();
  rep.projection.reset();
  return rep;
}

// Each rep is built in place in its block, with no dictionary options and an
// empty projection cell.
Field::Field(Text name, DataType dtype, bool nullable)
    : rep_(Arc<FieldRep>::make(std::move(name), std::move(dtype), nullable, Metadata(), int64_t{0}, false,
                               ProjectionCell())) {}

// A null or empty list gives a field without metadata.
Field::Field(Text name, DataType dtype, bool nullable, Arc<MetadataEntries> metadata)
    : rep_(Arc<FieldRep>::make(std::move(name), std::move(dtype), nullable, metadata_of_list(metadata),
                               int64_t{0}, false, ProjectionCell())) {}

Field::Field(Text name, DataType dtype, bool nullable, Metadata metadata)
    : rep_(Arc<FieldRep>::make(std::move(name), std::move(dtype), nullable, std::move(metadata), int64_t{0},
                               false, ProjectionCell())) {}

void Field::set_nullable(bool nullable) {
  // Returning early keeps the rep shared and the cached projection alive when nothing changes.
  if (rep_->nullable == nullable) return;
  FieldEditor::change(*this).nullable = nullable;
}

void Field::set_name(Text name) {
  if (rep_->name == name) return;
  FieldEditor::change(*this).name = std::move(name);
}

void Field::set_name(std::string_view name) {
  // Comparing views first avoids building a Text for a name that is already set.
  if (rep_->name.view() == name) return;
  FieldEditor::change(*this).name = Text::copy_unchecked(name);
}

Field Field::with_name(Text name) const {
  // The copy shares the rep until set_name detaches it, so this field keeps its name and its
  // projection.
  Field copy = *this;
  copy.set_name(std::move(name));
  return copy;
}

Field Field::with_dtype(DataType dtype) const {
  Field copy = *this;
  // The tags are compared as well, so a type that == accepts but that has another tag is still
  // replaced.
  if (copy.rep_->dtype == dtype && copy.rep_->dtype.tag() == dtype.tag()) return copy;
  FieldRep& rep = FieldEditor::change(copy);
  // Dictionary options have no meaning on another kind and must not reappear if the field later
  // becomes a dictionary again. Unlike set_field_dtype, this does not check the parameters of the
  // type.
  if (dtype.tag() != Tag::Dictionary) {
    rep.dictionary_id = 0;
    rep.dictionary_ordered = false;
  }
  rep.dtype = std::move(dtype);
  return copy;
}

// Orders by name, data type, nullability, metadata, then dictionary id and order flag; the first
// difference decides. The cached projection takes no part, so filling it never changes how a field
// compares.
std::strong_ordering operator<=>(const Field& a, const Field& b) {
  if (a.shares_rep(b)) return std::strong_ordering::equal;
  if (auto c = a.name() <=> b.name(); c != 0) return c;
  if (auto c = a.dtype() <=> b.dtype(); c != 0) return c;
  if (auto c = a.nullable() <=> b.nullable(); c != 0) return c;
  // One shared map cannot differ from itself, so its entries are not walked.
  if (!a.metadata_map().same_map(b.metadata_map())) {
    const auto& am = a.metadata();
    const auto& bm = b.metadata();
    // Entries are compared pair by pair, key before value, and a map that is a prefix of the other
    // comes first: {a:1} sorts before {a:1, b:0}, and {a:9} before {b:1}.
    auto c = std::lexicographical_compare_three_way(
        am.begin(), am.end(), bm.begin(), bm.end(), [](const auto& x, const auto& y) {
          if (auto k = x.first <=> y.first; k != 0) return k;
          return x.second <=> y.second;
        });
    if (c != 0) return c;
  }
  if (auto c = a.dictionary_id() <=> b.dictionary_id(); c != 0) return c;
  return a.dictionary_ordered() <=> b.dictionary_ordered();
}

// ---- Construction ---------------------------------------------------------------

Field new_field(Text name, DataType dtype, bool nullable) {
  return Field(std::move(name), std::move(dtype), nullable);
}
Field new_field(std::string_view name, DataType dtype, bool nullable) {
  return Field(Text::copy_unchecked(name), std::move(dtype), nullable);
}
Field new_field_with_metadata(Text name, DataType dtype, bool nullable, Metadata metadata) {
  return Field(std::move(name), std::move(dtype), nullable, std::move(metadata));
}
Field new_field_with_metadata(std::string_view name, DataType dtype, bool nullable, Metadata metadata) {
  return Field(Text::copy_unchecked(name), std::move(dtype), nullable, std::move(metadata));
}

Result<Field> try_new_field(Text name, DataType dtype, bool nullable,
                            std::span<const std::pair<Text, Text>> entries) {
  // Entries are validated before the field is built, and the type's parameters after, so with both
  // wrong the caller sees the metadata error.
  KS_ASSIGN_OR_RETURN(Metadata core, metadata_core_from_entries(entries));
  Field f = new_field_with_metadata(std::move(name), std::move(dtype), nullable, std::move(core));
  KS_TRY(check_field_parameters(f));
  return f;
}
Result<Field> try_new_field(std::string_view name, DataType dtype, bool nullable,
                            std::span<const std::pair<Text, Text>> entries) {
  return try_new_field(Text::copy_unchecked(name), std::move(dtype), nullable, entries);
}

// ---- Metadata maps from entries ----------------------------------------------------

Result<Metadata> metadata_core_from_entries(std::span<const std::pair<Text, Text>> entries) {
  return metadata::validate_metadata_map(entries);
}

Result<Metadata> metadata_core_from_entries(const Metadata& core) {
  // The entries are validated again even though they already form a map.
  return metadata_core_from_entries(core.entries());
}

Result<Metadata> metadata_core_from_entries(const metadata::MetadataEntries& map, bool without_fix_tag) {
  std::vector<std::pair<Text, Text>> pairs;
  pairs.reserve(map.size());
  for (const auto& [k, v] : map) {
    // Skipped before validation, so a "FIX:tag" entry that would be refused does no harm when the
    // caller asked to leave it out.
    if (without_fix_tag && k.view() == "FIX:tag") continue;
    pairs.emplace_back(k, v);
  }
  return metadata::validate_metadata_map(pairs);
}

// ---- Checks --------------------------------------------------------------------

namespace {

// Declared ahead because checking children leads back to this function through
// check_field_parameters.
Status check_datatype_parameters(const DataType& t);

Status check_children(std::span<const Field> children) {
  // The first child that fails ends the check, and its error is returned unchanged.
  for (const Field& f : children) KS_TRY(check_field_parameters(f));
  return ok();
}

Status check_datatype_parameters(const DataType& t) {
  using datatype::TimeUnit;
  switch (t.tag()) {
    case Tag::FixedBinary:
    case Tag::SizedBinary:
      if (t.width_word() == 0) return datatype::zero_width_error("bytes");
      return ok();
    case Tag::DateTime64: {
      // The type is built again only to run its constructor's checks on unit and time zone; the
      // result is thrown away. The time, duration and interval kinds below do the same, so the
      // rules stay in one place.
      auto r = datatype::datetime64_datatype(t.unit(), t.timezone());
      if (!r) return std::move(r).error();
      return ok();
    }
    case Tag::Time32: {
      auto r = datatype::time32_datatype(t.unit());
      if (!r) return std::move(r).error();
      return ok();
    }
    case Tag::Time64: {
      auto r = datatype::time64_datatype(t.unit());
      if (!r) return std::move(r).error();
      return ok();
    }
    case Tag::Duration32:
    case Tag::Duration64: {
      auto r = t.tag() == Tag::Duration32 ? datatype::duration32_datatype(t.unit())
                                          : datatype::duration64_datatype(t.unit());
      if (!r) return std::move(r).error();
      return ok();
    }
    case Tag::Interval: {
      auto r = datatype::interval_datatype(t.unit());
      if (!r) return std::move(r).error();
      return ok();
    }
    case Tag::Decimal32:
      // The last argument is the largest precision for the width: 9 decimal digits for 32 bits,
      // then 18, 38 and 76 for the wider kinds.
      return datatype::check_decimal_precision_scale("Decimal32", t.precision(), t.scale(), 9);
    case Tag::Decimal64:
      return datatype::check_decimal_precision_scale("Decimal64", t.precision(), t.scale(), 18);
    case Tag::Decimal128:
      return datatype::check_decimal_precision_scale("Decimal128", t.precision(), t.scale(), 38);
    case Tag::Decimal256:
      return datatype::check_decimal_precision_scale("Decimal256", t.precision(), t.scale(), 76);
    case Tag::Serie:
    case Tag::SerieView:
    case Tag::LargeSerie:
    case Tag::LargeSerieView:
      return check_field_parameters(*t.item_field());
    case Tag::FixedSizeSerie:
      // The fixed size is checked before its item, so a bad size is reported even when the item is
      // wrong too.
      KS_TRY(datatype::check_fixed_size_length(static_cast<int32_t>(t.width_word())));
      return check_field_parameters(*t.item_field());
    case Tag::Struct:
      return check_children(t.struct_fields());
    case Tag::Union:
      // The members are checked as a group first; only then is each member's own type walked.
      KS_TRY(datatype::check_union_members(t.union_members()));
      for (const auto& m : t.union_members()) KS_TRY(check_field_parameters(m.field));
      return ok();
    case Tag::Dictionary:
      return datatype::check_dictionary_key(t.dictionary_type()->key);
    case Tag::Map:
    case Tag::SortedMap:
      return datatype::check_map_entries(t.map_type()->entries);
    case Tag::RunEndEncoded:
      // First what a run-ends child must be, then the parameters of its own type, then the values
      // child.
      KS_TRY(datatype::check_run_end_fields(t.run_end_type()->run_ends));
      KS_TRY(check_field_parameters(t.run_end_type()->run_ends));
      return check_field_parameters(t.run_end_type()->values);
    case Tag::Geometry:
    case Tag::Geography:
      if (t.geospatial()->crs.empty()) {
        auto r = datatype::new_geometry_type(Text());
        return std::move(r).error();
      }
      return ok();
    default:
      if (t.is_string()) {
        auto leaf = t.string_leaf();
        uint8_t layout = leaf->first % 6;
        // The remainder picks the layout, and only two layouts need a width. A first of 10 gives
        // 10 % 6 = 4, so a second of 0 is refused; a first of 8 gives 2, and second is not looked
        // at.
        if ((layout == 4 || layout == 5) && leaf->second == 0) return datatype::zero_width_error("string");
      }
      return ok();
  }
}

}  // namespace

// Only the data type is examined; name, nullability and metadata are not.
Status check_field_parameters(const Field& field) { return check_datatype_parameters(field.dtype()); }

Error dictionary_options_error() {
  return Error::invalid_data_type("Field", Text::from_static("dictionary options require a dictionary datatype"));
}

Status set_dictionary_options(Field& field, int64_t dictionary_id, bool ordered) {
  // Only dictionary fields may carry these options, and the test comes before any change, so a
  // refused call keeps the rep shared.
  if (field.tag() != Tag::Dictionary) return dictionary_options_error();
  if (field.dictionary_id() == dictionary_id && field.dictionary_ordered() == ordered) return ok();
  FieldRep& rep = FieldEditor::change(field);
  rep.dictionary_id = dictionary_id;
  rep.dictionary_ordered = ordered;
  return ok();
}

// ---- Metadata changes ---------------------------------------------------------------

namespace {

bool same_entries(const Metadata& a, const Metadata& b) {
  if (a.same_map(b)) return true;
  const auto& x = a.entries();
  const auto& y = b.entries();
  if (x.size() != y.size()) return false;
  // Walks both maps side by side, which relies on equal maps giving their entries in the same
  // order. The size test above keeps j within y.
  for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
    if (i->first != j->first || i->second != j->second) return false;
  }
  return true;
}

// Whether every entry of `fresh` is held by `current` with the same value.
bool holds_all(const Metadata& current, const Metadata& fresh) {
  const auto& have = current.entries();
  for (const auto& [k, v] : fresh.entries()) {
    auto it = have.find(k.view());
    if (it == have.end() || it->second != v) return false;
  }
  return true;
}

// Leaves exactly the fresh entries. On a field with {a:1, b:2}, fresh {b:3} gives {b:3} here,
// while merge_metadata gives {a:1, b:3}.
Status replace_metadata(Field& field, Metadata fresh) {
  if (same_entries(field.metadata_map(), fresh)) return ok();
  FieldEditor::change(field).metadata = std::move(fresh);
  return ok();
}

Status merge_metadata(Field& field, const Metadata& fresh) {
  // Nothing new to store means no detaching, so the projection stays cached.
  if (fresh.empty() || holds_all(field.metadata_map(), fresh)) return ok();
  FieldRep& rep = FieldEditor::change(field);
  // The map is shared apart from the rep, so it needs its own make_mut; without it the insert
  // would also show in other fields holding this map.
  rep.metadata.make_mut().insert_or_assign_all(fresh.entries());
  return ok();
}

}  // namespace

// Returns the value held before the call, or nothing for a new key. When the same value is already
// there, it is returned and the field is not changed.
Result<std::optional<Text>> set_metadata_entry(Field& field, std::string_view key, std::string_view value) {
  KS_ASSIGN_OR_RETURN(auto entry,
                      metadata::validate_metadata_entry(Text::copy_unchecked(key), Text::copy_unchecked(value)));
  const auto& have = field.metadata();
  // Looks up the key as validation returned it, which is also the key that gets stored.
  auto it = have.find(entry.first.view());
  std::optional<Text> previous;
  if (it != have.end()) {
    if (it->second == entry.second) return std::optional<Text>(it->second);
    // Copied before the change, because the insert below overwrites the old value.
    previous = it->second;
  }
  FieldRep& rep = FieldEditor::change(field);
  rep.metadata.make_mut().insert_or_assign(std::move(entry.first), std::move(entry.second));
  return previous;
}

Status set_display(Field& field, std::string_view text) {
  KS_TRY(set_metadata_entry(field, "display", text));
  return ok();
}

Status set_description(Field& field, std::string_view text) {
  KS_TRY(set_metadata_entry(field, "description", text));
  return ok();
}

Result<std::optional<Text>> set_protocol_property(Field& field, const metadata::UriScheme& protocol,
                                                  std::string_view name, std::string_view value) {
  // The protocol and name are joined into one metadata key, which then passes the same validation
  // as any other entry.
  Text key = metadata::protocol_metadata_key(protocol, name);
  return set_metadata_entry(field, key.view(), value);
}

Status set_metadata(Field& field, std::span<const std::pair<Text, Text>> entries) {
  KS_ASSIGN_OR_RETURN(Metadata fresh, metadata_core_from_entries(entries));
  return replace_metadata(field, std::move(fresh));
}

Status set_metadata(Field& field, std::optional<std::pair<std::string_view, std::string_view>> entry) {
  std::vector<std::pair<Text, Text>> pairs;
  // Without an entry the list stays empty and goes the same way as an explicit empty list,
  // replacing what the field had.
  if (entry) pairs.emplace_back(Text::copy_unchecked(entry->first), Text::copy_unchecked(entry->second));
  return set_metadata(field, std::span<const std::pair<Text, Text>>(pairs));
}

Status set_metadata(Field& field, Metadata core) {
  // Setting a field's own map again skips both the validation and the change.
  if (core.same_map(field.metadata_map())) return ok();
  KS_ASSIGN_OR_RETURN(Metadata fresh, metadata_core_from_entries(core));
  return replace_metadata(field, std::move(fresh));
}

Status set_metadata(Field& field, const metadata::MetadataEntries& map, bool without_fix_tag) {
  KS_ASSIGN_OR_RETURN(Metadata fresh, metadata_core_from_entries(map, without_fix_tag));
  return replace_metadata(field, std::move(fresh));
}

Status update_metadata(Field& field, std::span<const std::pair<Text, Text>> entries) {
  // Only the fresh entries are validated; those already on the field are kept without another
  // look.
  KS_ASSIGN_OR_RETURN(Metadata fresh, metadata_core_from_entries(entries));
  return merge_metadata(field, fresh);
}

Status update_metadata(Field& field, const metadata::MetadataEntries& map) {
  KS_ASSIGN_OR_RETURN(Metadata fresh, metadata_core_from_entries(map));
  return merge_metadata(field, fresh);
}

// Takes the field by value, so the caller's own field is not renamed unless it was moved in.
Field with_name(Field field, Text name) {
  field.set_name(std::move(name));
  return field;
}

}  // namespace kestrum::field
