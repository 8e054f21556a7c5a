/*
 * Translates data types and fields to Arrow's and back. Outward, datatype_to_arrow gives the
 * storage type and arrow_extension_of the extension entries for kinds that the storage cannot
 * name; children of nested types go through field_to_arrow, which takes a held projection where
 * there is one. Inward, field_from_arrow turns the metadata into text pairs and
 * field_from_arrow_entries tries the extension name first, falling back to datatype_from_arrow for
 * the bare storage. Nested types come back through the field reader with the depth raised by one,
 * since extension entries sit on fields and a bare type cannot restore such a kind.
 */
#include "kestrum/datatype/arrow_projection.h"
#include "kestrum/datatype/errors.h"
#include "kestrum/field/errors.h"
#include "kestrum/field/arrow.h"

#include <array>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include <arrow/c/abi.h>
#include <arrow/extension_type.h>
#include <arrow/type.h>
#include <arrow/util/key_value_metadata.h>
#include <fmt/format.h>

#include "kestrum/bytes/bytes_leaf.h"
#include "kestrum/datatype/c_schema_import.h"
#include "kestrum/datatype/children.h"
#include "kestrum/datatype/params.h"
#include "kestrum/datatype/timezone_id.h"
#include "kestrum/error/panic.h"
#include "kestrum/error/quoted.h"
#include "kestrum/error/rep.h"
#include "kestrum/error/try.h"
#include "kestrum/json/parser.h"
#include "kestrum/json/writer.h"
#include "kestrum/metadata/metadata.h"
#include "kestrum/metadata/validation.h"
#include "kestrum/leaf/string_leaf.h"
#include "kestrum/string/unicode.h"

namespace kestrum::datatype {

namespace {

using Tag = DataTypeKindTag;
using ArrowType = std::shared_ptr<arrow::DataType>;

// is_zero_width_error compares an error's reason with this exact text, so the wording must stay
// equal to that of the error the parameter readers raise for a zero width.
constexpr std::string_view kZeroWidthReason = "expected a width of at least one byte, got 0";

Error invalid(Word kind, std::string reason) {
  return Error::invalid_data_type(kind, Text::copy_unchecked(reason));
}

// Carries an Arrow result over into the library's own: a failed status becomes an Arrow error that
// the KS_ macros can pass up. ValueUnsafe skips a second test of the status, which is sound only
// after the ok() test before it.
template <class T>
Result<T> from_arrow_result(arrow::Result<T> result) {
  if (!result.ok()) return Error::arrow(result.status());
  return std::move(result).ValueUnsafe();
}

// ---- Extension identities ---------------------------------------------------

// "kestrum." and the kind's canonical name, for every kind; only the code and
// text kinds that project Utf8 use theirs.
const std::array<std::string, kKindCount>& kestrum_extension_names() {
  // Built once, on first use, and indexed by the number of the tag. The views that
  // kestrum_extension_name hands out point into these strings, so they must not be built per call
  // or changed afterwards.
  static const std::array<std::string, kKindCount> names = [] {
    std::array<std::string, kKindCount> out;
    for (int i = 0; i < kKindCount; ++i) {
      out[i] = "kestrum.";
      out[i].append(kind_name(static_cast<Tag>(i)));
    }
    return out;
  }();
  return names;
}

std::string_view kestrum_extension_name(Tag tag) {
  return kestrum_extension_names()[static_cast<uint8_t>(tag)];
}

constexpr std::string_view kStringExtension = "kestrum.string";
constexpr std::string_view kBytesExtension = "kestrum.bytes";
constexpr std::string_view kUuidExtension = "arrow.uuid";
constexpr std::string_view kVariantExtension = "arrow.parquet.variant";
constexpr std::string_view kGeoArrowWkbExtension = "geoarrow.wkb";
// Known only so that field_from_arrow_entries can refuse it with an error naming its replacement;
// without this a field of that extension would pass as plain storage with unknown metadata.
constexpr std::string_view kRetiredCurrencyExtension = "kestrum.currency";
constexpr std::string_view kCcyExtension = "kestrum.ccy";

// The text kinds that are not codes but still project to utf8 under their own extension name. The
// table kTextKinds in recognise_extension holds the same six: a kind added only here would go out
// with a name that reading back does not turn into the kind again.
bool is_utf8_text_kind(Tag tag) {
  switch (tag) {
    case Tag::Version:
    case Tag::Url:
    case Tag::Urn:
    case Tag::Timezone:
    case Tag::MimeType:
    case Tag::MediaType:
      return true;
    default:
      return false;
  }
}

// Writes for example {"crs":"OGC:CRS84","edges":"karney"}, or the crs alone when there is no
// algorithm. Only the crs is free text and needs JSON escaping. The edges member matters on the
// way back: recognise_extension makes a geography when it is there and a geometry when it is not.
std::string geoarrow_metadata_text(const GeospatialParameters& geo) {
  std::string out = "{\"crs\":";
  json::write_json_string(out, geo.crs.view());
  if (geo.algorithm) {
    out += ",\"edges\":\"";
    out += edge_algorithm_name(*geo.algorithm);
    out += '"';
  }
  out += '}';
  return out;
}

// ---- Storage types ----------------------------------------------------------

Result<int32_t> arrow_fixed_width(uint32_t width, Word kind) {
  if (width == 0) return zero_width_error(kind);
  // Arrow keeps the width as a signed 32-bit number, so 2,147,483,647 is the widest accepted and
  // 2,147,483,648 the first refused. The test comes before the cast below, which would otherwise
  // turn the width negative.
  if (width >= (uint32_t{1} << 31)) {
    return error_fixed_width(kind, width);
  }
  return static_cast<int32_t>(width);
}

// The Arrow storage of a byte layout (binary family) or of a string layout
// whose values are UTF-8 text (utf8 family); `utf8` picks the family.
Result<ArrowType> layout_storage(Layout layout, bool utf8, uint32_t width, Word kind) {
  // Several layouts share one Arrow type, so the result alone does not always tell them apart;
  // arrow_extension_of names the layout where it matters. recognise_extension calls this too, to
  // work out which storage a parameter document should be sitting on, so a change here alters both
  // directions.
  switch (layout) {
    case Layout::Plain:
      return utf8 ? arrow::utf8() : arrow::binary();
    case Layout::Large:
      return utf8 ? arrow::large_utf8() : arrow::large_binary();
    // Arrow has a single view type per family, so a large view goes out as the ordinary one and is
    // told apart by its extension parameters.
    case Layout::View:
    case Layout::LargeView:
      return utf8 ? arrow::utf8_view() : arrow::binary_view();
    // Arrow has no fixed-size text type, so `utf8` is not looked at here and fixed-width text is
    // stored as fixed-size binary as well.
    case Layout::Fixed: {
      KS_ASSIGN_OR_RETURN(int32_t w, arrow_fixed_width(width, kind));
      return arrow::fixed_size_binary(w);
    }
    // The bound has no place in Arrow's type: sized values travel as plain utf8 or binary, and the
    // bound itself only in the extension parameters. A zero bound is still refused, as it is for
    // the fixed layout.
    case Layout::Sized:
      if (width == 0) return zero_width_error(kind);
      return utf8 ? arrow::utf8() : arrow::binary();
  }
  panic("a layout is one of the six layouts");
}

// Serves timestamps and durations, the Arrow types that take any of the four units. Days and
// interval layouts are errors rather than being rounded to a near unit, because that would change
// what the stored numbers mean.
Result<arrow::TimeUnit::type> arrow_time_unit(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Second:
      return arrow::TimeUnit::SECOND;
    case TimeUnit::Millisecond:
      return arrow::TimeUnit::MILLI;
    case TimeUnit::Microsecond:
      return arrow::TimeUnit::MICRO;
    case TimeUnit::Nanosecond:
      return arrow::TimeUnit::NANO;
    case TimeUnit::Day:
      return invalid("TimeUnit", "day is a date unit and has no Arrow time unit");
    default:
      return invalid("TimeUnit", fmt::format("interval layout {} has no Arrow time unit",
                                             time_unit_name(unit)));
  }
}

// Both duration kinds land on Arrow's one duration type, which is 64 bits wide, so a Duration32
// reads back as a Duration64. Interval layouts are refused here first so that the error carries
// the name of the duration kind instead of TimeUnit.
Result<ArrowType> duration_to_arrow(const DataType& dtype, Word name) {
  if (is_interval_layout(dtype.unit())) {
    return invalid(name, "unit must be day, second, millisecond, microsecond, or nanosecond");
  }
  KS_ASSIGN_OR_RETURN(arrow::TimeUnit::type unit, arrow_time_unit(dtype.unit()));
  return arrow::duration(unit);
}

// `largest` is the most digits the width can hold. Precision and scale are checked before Arrow's
// Make sees them, so a bad pair is reported under our kind name. The default case stands for
// Decimal256, so callers must pass only the four decimal kinds.
Result<ArrowType> decimal_to_arrow(const DataType& dtype, Word name, uint8_t largest) {
  KS_TRY(check_decimal_precision_scale(name, dtype.precision(), dtype.scale(), largest));
  switch (dtype.tag()) {
    case Tag::Decimal32:
      return from_arrow_result(arrow::Decimal32Type::Make(dtype.precision(), dtype.scale()));
    case Tag::Decimal64:
      return from_arrow_result(arrow::Decimal64Type::Make(dtype.precision(), dtype.scale()));
    case Tag::Decimal128:
      return from_arrow_result(arrow::Decimal128Type::Make(dtype.precision(), dtype.scale()));
    default:
      return from_arrow_result(arrow::Decimal256Type::Make(dtype.precision(), dtype.scale()));
  }
}

// A run-end type whose values child keeps the extension entries of its kind.
// Arrow's run-end type names its two children itself and gives them no
// metadata, so a uuid (or any kind of ours without an Arrow type) below a
// run-end would reach Arrow as its bare storage. The child's entries travel
// through the C data interface like any other node's; the type compares and
// lays out as the plain run-end type it extends.
class RunEndWithIdentity final : public arrow::RunEndEncodedType {
 public:
  // The base class must build both children first; the second one, the values, is then replaced.
  // Arrow fields are immutable and shared, so WithMetadata gives a new field with the same name,
  // type and nullability, and that copy takes the old one's slot. Both extension entries are
  // written even when the metadata text is empty.
  RunEndWithIdentity(ArrowType run_ends, ArrowType values, ArrowExtension identity)
      : arrow::RunEndEncodedType(std::move(run_ends), std::move(values)) {
    const std::shared_ptr<arrow::Field>& plain = children_[1];
    children_[1] = plain->WithMetadata(arrow::key_value_metadata(
        {std::string(kArrowExtensionNameKey), std::string(kArrowExtensionMetadataKey)},
        {std::string(identity.name), std::move(identity.metadata)}));
  }
};

}  // namespace

// Fields and codes run in parallel: codes[i] is the type id of fields[i], which need not equal its
// position. Members with ids 5 and 7 give codes {5, 7}. Both vectors are moved into Make, which
// makes its own checks on them and may fail.
Result<std::shared_ptr<arrow::DataType>> union_arrow_type(std::span<const UnionMember> members, UnionMode mode) {
  arrow::FieldVector fields;
  std::vector<int8_t> codes;
  fields.reserve(members.size());
  codes.reserve(members.size());
  for (const UnionMember& member : members) {
    KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Field> f, field_to_arrow(member.field));
    fields.push_back(std::move(f));
    codes.push_back(member.type_id);
  }
  if (mode == UnionMode::Dense) {
    return from_arrow_result(arrow::DenseUnionType::Make(std::move(fields), std::move(codes)));
  }
  return from_arrow_result(arrow::SparseUnionType::Make(std::move(fields), std::move(codes)));
}

// ---- To Arrow ---------------------------------------------------------------

std::optional<ArrowExtension> arrow_extension_of(const DataType& dtype) {
  // Answers the extension name and parameter text that let recognise_extension restore this kind
  // from its Arrow storage, or nothing when the kind travels as its Arrow type alone. A kind given
  // a name here needs a matching branch there, and its storage from datatype_to_arrow has to be
  // the one that branch expects.
  const Tag tag = dtype.tag();
  if (dtype.is_code() || is_utf8_text_kind(tag)) {
    return ArrowExtension{kestrum_extension_name(tag), {}};
  }
  if (dtype.is_string()) {
    // The leaf is a pair: first numbers the string kind, counting six layouts per charset family,
    // and second is its width or bound, 0 when the layout has none.
    auto leaf = dtype.string_leaf();
    KS_ASSERT(leaf.has_value(), "a string kind has a string leaf");
    // utf8, large_utf8 and utf8_view are named exactly by their Arrow type.
    if (leaf->first < 3) return std::nullopt;
    // The parameters need a bound even for layouts that have none, so a 0 is swapped for the
    // placeholder; a real width or bound is written as it is.
    string::StringParameters params{static_cast<string::StringLayout>(leaf->first),
                                    leaf->second == 0 ? string::kPlaceholderBound : leaf->second};
    return ArrowExtension{kStringExtension, string::write_string_parameters_json(params)};
  }
  switch (tag) {
    // This layout has no width, so 1 stands in as a bound that is not zero. FixedBinary is not
    // listed because Arrow's fixed-size binary type already states its width.
    case Tag::LargeBinaryView:
      return ArrowExtension{kBytesExtension, bytes::write_bytes_parameters_json(
                                                 {bytes::BytesLayout::LargeBinaryView, 1})};
    case Tag::SizedBinary:
      return ArrowExtension{kBytesExtension, bytes::write_bytes_parameters_json(
                                                 {bytes::BytesLayout::SizedBinary, dtype.width_word()})};
    case Tag::Uuid:
      return ArrowExtension{kUuidExtension, {}};
    case Tag::Variant:
      return ArrowExtension{kVariantExtension, {}};
    case Tag::Geometry:
    case Tag::Geography:
      return ArrowExtension{kGeoArrowWkbExtension, geoarrow_metadata_text(*dtype.geospatial())};
    // Arrow keeps the entries of a dictionary column on its field, so the identity reported is
    // that of the values. The loop goes through dictionaries of dictionaries to the first value
    // type of another kind, which keeps the call below to one level.
    case Tag::Dictionary: {
      const DataType* value = &dtype.dictionary_type()->value;
      while (value->tag() == Tag::Dictionary) value = &value->dictionary_type()->value;
      return arrow_extension_of(*value);
    }
    default:
      return std::nullopt;
  }
}

// Every variant column shares this one struct. Both children are declared non-null;
// is_variant_storage insists on that for the metadata child when it judges foreign storage.
const std::shared_ptr<arrow::DataType>& variant_storage_type() {
  static const ArrowType storage = arrow::struct_({
      arrow::field("metadata", arrow::binary(), false),
      arrow::field("value", arrow::binary(), false),
  });
  return storage;
}

// Gives the storage type only; the name of a kind that Arrow lacks comes from arrow_extension_of.
// Parameters are checked before anything is built from them, and a failure in any child fails the
// whole type. Code, text and string kinds are not listed in the switch and are handled after it.
Result<std::shared_ptr<arrow::DataType>> datatype_to_arrow(const DataType& dtype) {
  switch (dtype.tag()) {
    case Tag::Null:
      return arrow::null();
    case Tag::Boolean:
      return arrow::boolean();
    case Tag::Int8:
      return arrow::int8();
    case Tag::Int16:
      return arrow::int16();
    case Tag::Int32:
      return arrow::int32();
    case Tag::Int64:
      return arrow::int64();
    case Tag::UInt8:
      return arrow::uint8();
    case Tag::UInt16:
      return arrow::uint16();
    case Tag::UInt32:
      return arrow::uint32();
    case Tag::UInt64:
      return arrow::uint64();
    case Tag::Float16:
      return arrow::float16();
    case Tag::Float32:
      return arrow::float32();
    case Tag::Float64:
      return arrow::float64();
    case Tag::Date32:
      return arrow::date32();
    case Tag::Date64:
      return arrow::date64();
    case Tag::DateTime64: {
      KS_ASSIGN_OR_RETURN(arrow::TimeUnit::type unit, arrow_time_unit(dtype.unit()));
      // A naive timestamp must go out with no zone at all: in Arrow an absent zone means
      // wall-clock time, while a named one, UTC included, marks an instant. datatype_from_arrow
      // reads the empty zone back as kNaiveZoneId.
      if (dtype.timezone() == kNaiveZoneId) return arrow::timestamp(unit);
      return arrow::timestamp(unit, std::string(timezone_id_name(dtype.timezone())));
    }
    // Arrow splits times of day by width: 32 bits hold seconds or milliseconds, and 64 bits hold
    // microseconds or nanoseconds. A day has 86,400,000 milliseconds, which fits 32 bits, but
    // 86,400,000,000 microseconds, which does not.
    case Tag::Time32:
      if (dtype.unit() == TimeUnit::Second) return arrow::time32(arrow::TimeUnit::SECOND);
      if (dtype.unit() == TimeUnit::Millisecond) return arrow::time32(arrow::TimeUnit::MILLI);
      return invalid("Time32", "unit must be second or millisecond");
    case Tag::Time64:
      if (dtype.unit() == TimeUnit::Microsecond) return arrow::time64(arrow::TimeUnit::MICRO);
      if (dtype.unit() == TimeUnit::Nanosecond) return arrow::time64(arrow::TimeUnit::NANO);
      return invalid("Time64", "unit must be microsecond or nanosecond");
    case Tag::Duration32:
      return duration_to_arrow(dtype, "Duration32");
    case Tag::Duration64:
      return duration_to_arrow(dtype, "Duration64");
    case Tag::Interval:
      switch (dtype.unit()) {
        case TimeUnit::YearMonth:
          return arrow::month_interval();
        case TimeUnit::DayTime:
          return arrow::day_time_interval();
        case TimeUnit::MonthDayNano:
          return arrow::month_day_nano_interval();
        default:
          return invalid("TimeUnit", fmt::format("resolution {} has no Arrow interval unit",
                                                 time_unit_name(dtype.unit())));
      }
    case Tag::Binary:
    case Tag::LargeBinary:
    case Tag::BinaryView:
    case Tag::LargeBinaryView:
    case Tag::FixedBinary:
    case Tag::SizedBinary: {
      // The layout is the tag's distance from Tag::Binary, so the six binary tags must stay
      // together and in the order of Layout. Only the fixed and sized layouts have a width to
      // read; the 1 passed for the others is not used.
      auto layout = static_cast<Layout>(static_cast<uint8_t>(dtype.tag()) - static_cast<uint8_t>(Tag::Binary));
      uint32_t width = (layout == Layout::Fixed || layout == Layout::Sized) ? dtype.width_word() : 1;
      return layout_storage(layout, false, width, "bytes");
    }
    // Looks like any other 16-byte binary in Arrow; the arrow.uuid entry is what sets it apart
    // when it is read back.
    case Tag::Uuid:
      return arrow::fixed_size_binary(16);
    case Tag::Serie:
    case Tag::SerieView:
    case Tag::LargeSerie:
    case Tag::LargeSerieView: {
      // The item is projected as a field, not as a bare type, so that its name, nullability and
      // metadata go along. The default case of the inner switch is LargeSerieView, the only tag of
      // the four left.
      KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Field> item, field_to_arrow(*dtype.item_field()));
      switch (dtype.tag()) {
        case Tag::Serie:
          return arrow::list(std::move(item));
        case Tag::SerieView:
          return arrow::list_view(std::move(item));
        case Tag::LargeSerie:
          return arrow::large_list(std::move(item));
        default:
          return arrow::large_list_view(std::move(item));
      }
    }
    case Tag::FixedSizeSerie: {
      // The size is a signed 32-bit count in Arrow; a word of 2^31 or more
      // reads as negative and is refused.
      const auto size = static_cast<int32_t>(dtype.width_word());
      KS_TRY(check_fixed_size_length(size));
      KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Field> item, field_to_arrow(*dtype.item_field()));
      return arrow::fixed_size_list(std::move(item), size);
    }
    case Tag::Struct: {
      // Kept on the block: a wide struct is projected once however often
      // it is asked for.
      const ParamBlock* block = dtype.block();
      // A struct without a parameter block has nowhere to keep the result, so it is projected
      // afresh on each call.
      if (block == nullptr) return struct_fields_to_arrow(dtype.struct_fields());
      if (const std::shared_ptr<arrow::DataType>* held = block->arrow_type.get()) return *held;
      KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::DataType> built, struct_fields_to_arrow(dtype.struct_fields()));
      // Hand out what set answers, not `built`, which has been moved from by then. A failed
      // projection returns before this and stores nothing, so a later call tries again.
      return block->arrow_type.set(std::move(built));
    }
    case Tag::Union:
      return union_arrow_type(dtype.union_members(), dtype.union_mode());
    case Tag::Dictionary: {
      const DictionaryType& dict = *dtype.dictionary_type();
      KS_TRY(check_dictionary_key(dict.key));
      KS_ASSIGN_OR_RETURN(ArrowType key, datatype_to_arrow(dict.key));
      KS_ASSIGN_OR_RETURN(ArrowType value, datatype_to_arrow(dict.value));
      // The type does not know whether its dictionary is ordered, as that is an option of the
      // field, so the type built here always says unordered. On the way in,
      // field_from_arrow_entries sets the option from Arrow's flag.
      return from_arrow_result(arrow::DictionaryType::Make(std::move(key), std::move(value), false));
    }
    // The limits are the most digits that fit the width whatever they are. For 32 bits, nine nines
    // are 999,999,999, below 2,147,483,647, while ten nines are above it. decimal_from_arrow gets
    // the same four limits on the way in.
    case Tag::Decimal32:
      return decimal_to_arrow(dtype, "Decimal32", 9);
    case Tag::Decimal64:
      return decimal_to_arrow(dtype, "Decimal64", 18);
    case Tag::Decimal128:
      return decimal_to_arrow(dtype, "Decimal128", 38);
    case Tag::Decimal256:
      return decimal_to_arrow(dtype, "Decimal256", 76);
    case Tag::Map:
    case Tag::SortedMap: {
      const Field& entries = dtype.map_type()->entries;
      // The entries field is checked before it is projected, so a malformed map is reported in our
      // terms rather than by Arrow's Make. Sorted and unsorted maps share the storage and differ
      // only in the flag passed to Make.
      KS_TRY(check_map_entries(entries));
      KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Field> f, field_to_arrow(entries));
      return from_arrow_result(arrow::MapType::Make(std::move(f), dtype.tag() == Tag::SortedMap));
    }
    case Tag::RunEndEncoded: {
      const RunEndEncodedType& ree = *dtype.run_end_type();
      KS_TRY(check_run_end_fields(ree.run_ends));
      KS_ASSIGN_OR_RETURN(ArrowType run_ends, datatype_to_arrow(ree.run_ends.dtype()));
      // Arrow's run-end type is built from types, not fields, so the two children are projected
      // bare. An extension identity of the values would be lost that way; when there is one, the
      // subclass puts it back on the child.
      KS_ASSIGN_OR_RETURN(ArrowType values, datatype_to_arrow(ree.values.dtype()));
      std::optional<ArrowExtension> identity = arrow_extension_of(ree.values.dtype());
      if (!identity) return arrow::run_end_encoded(std::move(run_ends), std::move(values));
      return std::make_shared<RunEndWithIdentity>(std::move(run_ends), std::move(values), std::move(*identity));
    }
    case Tag::Variant:
      return variant_storage_type();
    // The values are stored as plain binary. The crs and the edge algorithm travel in the
    // geoarrow.wkb entry, and recognise_extension accepts that entry on this storage type only.
    case Tag::Geometry:
    case Tag::Geography:
      return arrow::binary();
    default:
      break;
  }
  // The code and text kinds all share utf8 storage, and each is restored by its extension name.
  if (dtype.is_code() || is_utf8_text_kind(dtype.tag())) return arrow::utf8();
  if (dtype.is_string()) {
    auto leaf = dtype.string_leaf();
    KS_ASSERT(leaf.has_value(), "a string kind has a string leaf");
    const bool utf8 = leaf->first < 12;  // the utf-8 and us-ascii families hold UTF-8 text
    // The remainder is the layout within the family. Leaf 8 gives 8 % 6 = 2, the view layout, and
    // is below 12, so it becomes utf8_view; leaf 13 gives 1, the large layout, and is not below
    // 12, so it becomes large_binary.
    return layout_storage(static_cast<Layout>(leaf->first % 6), utf8, leaf->second, "string");
  }
  panic("every data type kind has an Arrow projection");
}

// Keeps the children in their order and stops at the first that cannot be projected. Called
// directly for a struct without a block, and to fill the block of one that has it.
Result<std::shared_ptr<arrow::DataType>> struct_fields_to_arrow(std::span<const Field> fields) {
  arrow::FieldVector out;
  out.reserve(fields.size());
  for (const Field& f : fields) {
    KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Field> af, field_to_arrow(f));
    out.push_back(std::move(af));
  }
  return arrow::struct_(std::move(out));
}

Result<std::shared_ptr<arrow::Field>> field_to_arrow(const Field& field) {
  // A nested type holds its children's projections: the stored one when the
  // child has it, else one built for this use.
  KS_ASSIGN_OR_RETURN(Arc<const field::Projection> projection, field::cached_arrow_field(field));
  // Returns a shared pointer of its own, so the Arrow field lives on after the projection handle
  // is let go.
  return projection->field;
}

// is_variant_storage allows further children; with the count fixed at two, the required pair is
// all there is. recognise_extension needs this stricter form, because a Variant has no place for a
// third column.
bool is_plain_variant_storage(const arrow::DataType& type) noexcept {
  return type.num_fields() == 2 && is_variant_storage(type);
}

// Children are found by name, so their order does not matter. The metadata child has to be
// non-null, while the value child may be nullable; each may use any of the three variable-size
// binary types.
bool is_variant_storage(const arrow::DataType& type) noexcept {
  if (type.id() != arrow::Type::STRUCT || type.num_fields() == 0) return false;
  auto is_binary = [](const arrow::DataType& t) {
    return t.id() == arrow::Type::BINARY || t.id() == arrow::Type::LARGE_BINARY ||
           t.id() == arrow::Type::BINARY_VIEW;
  };
  auto find_once = [&](std::string_view name) -> const arrow::Field* {
    const arrow::Field* found = nullptr;
    for (const auto& child : type.fields()) {
      if (child->name() != name) continue;
      // A repeated name counts as not found, since nothing says which of the two children is
      // meant, and the struct is then no variant.
      if (found) return nullptr;
      found = child.get();
    }
    return found;
  };
  const arrow::Field* metadata = find_once("metadata");
  if (!metadata || metadata->nullable() || !is_binary(*metadata->type())) return false;
  const arrow::Field* value = find_once("value");
  return value && is_binary(*value->type());
}

// ---- From Arrow -------------------------------------------------------------

Status check_arrow_import_depth(uint32_t depth) {
  // The limit itself is already refused: accepted depths run from 0 to one less than the limit.
  // This bounds the recursion between datatype_from_arrow and the field reader, which a deeply
  // nested schema could otherwise drive until the stack runs out.
  if (depth < kArrowImportDepthLimit) return ok();
  return invalid("ArrowImport", fmt::format("datatype nesting exceeds the limit of {}", kArrowImportDepthLimit));
}

namespace {

TimeUnit time_unit_from_arrow(arrow::TimeUnit::type unit) {
  switch (unit) {
    case arrow::TimeUnit::SECOND:
      return TimeUnit::Second;
    case arrow::TimeUnit::MILLI:
      return TimeUnit::Millisecond;
    case arrow::TimeUnit::MICRO:
      return TimeUnit::Microsecond;
    case arrow::TimeUnit::NANO:
      return TimeUnit::Nanosecond;
  }
  panic("an Arrow time unit is one of its four units");
}

// `make` is the factory of the wanted width and takes narrow integers, while Arrow hands out
// 32-bit ones. All range tests therefore run on the wide values, before any cast.
Result<DataType> decimal_from_arrow(const arrow::DecimalType& type, Word name, uint8_t largest,
                                    Result<DataType> (*make)(uint8_t, int8_t)) {
  const int32_t precision = type.precision();
  const int32_t scale = type.scale();
  if (precision < 1 || precision > largest) {
    return invalid(name, fmt::format("precision must be between 1 and {}: {}", largest, precision));
  }
  if (scale > 0 && scale > precision) {
    return invalid(name, fmt::format("positive scale cannot exceed precision: {} > {}", scale, precision));
  }
  // Arrow allows any 32-bit scale; ours is 8 bits. Cutting it down would
  // change the values' meaning.
  if (scale < -128) return invalid(name, fmt::format("scale must be between -128 and {}: {}", precision, scale));
  // Precision is now 1 to 76 at most and scale between -128 and the precision, so both casts keep
  // the value. Without the lower test a scale of -129 would wrap round to 127.
  return make(static_cast<uint8_t>(precision), static_cast<int8_t>(scale));
}

// The four list forms differ only in their tag. The item is read as a field, so an extension on it
// is restored, and one level deeper, so nesting counts towards the depth limit.
Result<DataType> serie_from_arrow(const arrow::DataType& type, Tag tag, uint32_t depth) {
  KS_ASSIGN_OR_RETURN(Field item, field::field_from_arrow_field(type.field(0), 0, depth + 1));
  return serie_datatype(tag, std::move(item));
}

}  // namespace

// Reads storage only: a uuid without its field comes back as 16-byte binary, a code as text.
// `depth` counts the levels above this type; each nested child is read with depth + 1, and the
// check comes before anything else so that no level escapes it.
Result<DataType> datatype_from_arrow(const arrow::DataType& type, uint32_t depth) {
  KS_TRY(check_arrow_import_depth(depth));
  namespace T = arrow;
  switch (type.id()) {
    case T::Type::NA:
      return DataType::of(Tag::Null);
    case T::Type::BOOL:
      return DataType::of(Tag::Boolean);
    case T::Type::INT8:
      return DataType::of(Tag::Int8);
    case T::Type::INT16:
      return DataType::of(Tag::Int16);
    case T::Type::INT32:
      return DataType::of(Tag::Int32);
    case T::Type::INT64:
      return DataType::of(Tag::Int64);
    case T::Type::UINT8:
      return DataType::of(Tag::UInt8);
    case T::Type::UINT16:
      return DataType::of(Tag::UInt16);
    case T::Type::UINT32:
      return DataType::of(Tag::UInt32);
    case T::Type::UINT64:
      return DataType::of(Tag::UInt64);
    case T::Type::HALF_FLOAT:
      return DataType::of(Tag::Float16);
    case T::Type::FLOAT:
      return DataType::of(Tag::Float32);
    case T::Type::DOUBLE:
      return DataType::of(Tag::Float64);
    case T::Type::TIMESTAMP: {
      const auto& ts = static_cast<const arrow::TimestampType&>(type);
      uint32_t zone = kNaiveZoneId;
      // An empty zone is Arrow's way to say naive and is not parsed. Any other text must be a zone
      // that parse_timezone_id accepts, or the import fails.
      if (!ts.timezone().empty()) {
        KS_ASSIGN_OR_RETURN(zone, parse_timezone_id(ts.timezone()));
      }
      return datetime64_datatype(time_unit_from_arrow(ts.unit()), zone);
    }
    case T::Type::DATE32:
      return DataType::of(Tag::Date32);
    case T::Type::DATE64:
      return DataType::of(Tag::Date64);
    case T::Type::TIME32:
      return time32_datatype(time_unit_from_arrow(static_cast<const arrow::Time32Type&>(type).unit()));
    case T::Type::TIME64:
      return time64_datatype(time_unit_from_arrow(static_cast<const arrow::Time64Type&>(type).unit()));
    case T::Type::DURATION:
      return duration64_datatype(time_unit_from_arrow(static_cast<const arrow::DurationType&>(type).unit()));
    case T::Type::INTERVAL_MONTHS:
      return interval_datatype(TimeUnit::YearMonth);
    case T::Type::INTERVAL_DAY_TIME:
      return interval_datatype(TimeUnit::DayTime);
    case T::Type::INTERVAL_MONTH_DAY_NANO:
      return interval_datatype(TimeUnit::MonthDayNano);
    case T::Type::BINARY:
      return DataType::of(Tag::Binary);
    case T::Type::LARGE_BINARY:
      return DataType::of(Tag::LargeBinary);
    case T::Type::BINARY_VIEW:
      return DataType::of(Tag::BinaryView);
    case T::Type::FIXED_SIZE_BINARY: {
      const int32_t width = static_cast<const arrow::FixedSizeBinaryType&>(type).byte_width();
      // Arrow's width is signed, so negative values are turned away before the cast to unsigned,
      // which would make them huge. Zero gets its own error, the same one the outward direction
      // raises.
      if (width < 0) return invalid("bytes", fmt::format("width must be non-negative: {}", width));
      if (width == 0) return zero_width_error("bytes");
      return binary_datatype(Layout::Fixed, static_cast<uint32_t>(width));
    }
    case T::Type::STRING:
      return DataType::of(Tag::Utf8String);
    case T::Type::LARGE_STRING:
      return DataType::of(Tag::LargeUtf8String);
    case T::Type::STRING_VIEW:
      return DataType::of(Tag::Utf8StringView);
    case T::Type::DECIMAL32:
      return decimal_from_arrow(static_cast<const arrow::DecimalType&>(type), "Decimal32", 9, decimal32_datatype);
    case T::Type::DECIMAL64:
      return decimal_from_arrow(static_cast<const arrow::DecimalType&>(type), "Decimal64", 18, decimal64_datatype);
    case T::Type::DECIMAL128:
      return decimal_from_arrow(static_cast<const arrow::DecimalType&>(type), "Decimal128", 38,
                                decimal128_datatype);
    case T::Type::DECIMAL256:
      return decimal_from_arrow(static_cast<const arrow::DecimalType&>(type), "Decimal256", 76,
                                decimal256_datatype);
    case T::Type::LIST:
      return serie_from_arrow(type, Tag::Serie, depth);
    case T::Type::LIST_VIEW:
      return serie_from_arrow(type, Tag::SerieView, depth);
    case T::Type::LARGE_LIST:
      return serie_from_arrow(type, Tag::LargeSerie, depth);
    case T::Type::LARGE_LIST_VIEW:
      return serie_from_arrow(type, Tag::LargeSerieView, depth);
    case T::Type::FIXED_SIZE_LIST: {
      KS_ASSIGN_OR_RETURN(Field item, field::field_from_arrow_field(type.field(0), 0, depth + 1));
      return fixed_size_serie_datatype(std::move(item),
                                       static_cast<const arrow::FixedSizeListType&>(type).list_size());
    }
    case T::Type::STRUCT: {
      std::vector<Field> children;
      children.reserve(type.fields().size());
      for (const auto& child : type.fields()) {
        KS_ASSIGN_OR_RETURN(Field f, field::field_from_arrow_field(child, 0, depth + 1));
        children.push_back(std::move(f));
      }
      // Arrow lets a struct repeat a child name, so the names are checked here, with an error
      // under Arrow's type name, before the struct is built.
      KS_TRY(check_unique_child_names(children, "StructType"));
      return struct_datatype(std::move(children));
    }
    case T::Type::SPARSE_UNION:
    case T::Type::DENSE_UNION: {
      const auto& u = static_cast<const arrow::UnionType&>(type);
      std::vector<UnionMember> members;
      members.reserve(u.fields().size());
      for (std::size_t i = 0; i < u.fields().size(); ++i) {
        KS_ASSIGN_OR_RETURN(Field f, field::field_from_arrow_field(u.fields()[i], 0, depth + 1));
        // type_codes runs parallel to the fields, so entry i is the id that column data uses for
        // child i. Taking the position i instead would mislabel the members of a union whose codes
        // are not 0, 1, 2.
        members.push_back(UnionMember{u.type_codes()[i], std::move(f)});
      }
      return union_datatype(std::move(members),
                            u.mode() == arrow::UnionMode::DENSE ? UnionMode::Dense : UnionMode::Sparse);
    }
    // Only the two types are taken; Arrow's ordered flag has no place in a DataType and is picked
    // up by field_from_arrow_entries.
    case T::Type::DICTIONARY: {
      const auto& d = static_cast<const arrow::DictionaryType&>(type);
      KS_ASSIGN_OR_RETURN(DataType key, datatype_from_arrow(*d.index_type(), depth + 1));
      KS_ASSIGN_OR_RETURN(DataType value, datatype_from_arrow(*d.value_type(), depth + 1));
      return dictionary_datatype(std::move(key), std::move(value));
    }
    case T::Type::MAP: {
      const auto& m = static_cast<const arrow::MapType&>(type);
      // A map is a list underneath, and value_field is its item: the struct field that holds keys
      // and values together, not the field of the map's values.
      KS_ASSIGN_OR_RETURN(Field entries, field::field_from_arrow_field(m.value_field(), 0, depth + 1));
      return map_datatype(std::move(entries), m.keys_sorted());
    }
    case T::Type::RUN_END_ENCODED: {
      KS_ASSIGN_OR_RETURN(Field run_ends, field::field_from_arrow_field(type.field(0), 0, depth + 1));
      KS_ASSIGN_OR_RETURN(Field values, field::field_from_arrow_field(type.field(1), 0, depth + 1));
      return run_end_datatype(std::move(run_ends), std::move(values));
    }
    // The depth is passed on unchanged, because the storage takes the place of the same node
    // instead of lying a level below it.
    case T::Type::EXTENSION:
      // An extension type registered with the Arrow library (pyarrow's uuid,
      // for one) reads as its storage; the field reading restores the kind.
      return datatype_from_arrow(*static_cast<const arrow::ExtensionType&>(type).storage_type(), depth);
    default:
      return invalid("ArrowImport", "unsupported Arrow datatype " + type.ToString());
  }
}

// The names are spelled out here, while the outward side builds them from kind_name, so the two
// must agree: a code whose name differs would go out as an extension and come back as plain text.
// The names are matched exactly, letter case included.
std::optional<DataTypeKindTag> extension_code_kind(std::string_view name) noexcept {
  static constexpr std::pair<std::string_view, Tag> kCodes[] = {
      {"kestrum.country", Tag::Country},     {"kestrum.ccy", Tag::Ccy},
      {"kestrum.mic", Tag::MicCode},         {"kestrum.cfi", Tag::CfiCode},
      {"kestrum.isin", Tag::IsinCode},       {"kestrum.side", Tag::Side},
      {"kestrum.state", Tag::State},         {"kestrum.timeinforce", Tag::TimeInForce},
      {"kestrum.cusip", Tag::CusipCode},     {"kestrum.sedol", Tag::SedolCode},
      {"kestrum.bloomberg", Tag::BloombergCode}, {"kestrum.figi", Tag::FIGICode},
      {"kestrum.unit", Tag::Unit},
  };
  for (const auto& [n, tag] : kCodes)
    if (n == name) return tag;
  return std::nullopt;
}

// ---- GeoArrow metadata ------------------------------------------------------

namespace {

Error geospatial_error(std::string reason) { return invalid("geospatial", std::move(reason)); }

// Only for quoting a node inside an error message. If the node cannot be written, whatever was
// written up to then is replaced by a question mark, so that reporting one error does not raise
// another.
std::string compact_json(const json::DocumentNode& node) {
  std::string out;
  if (!json::write_document_json(out, node)) out = "?";
  return out;
}

// Works on whole characters rather than bytes, as white space outside ASCII takes several bytes.
// Text of nothing but white space loses everything in the first loop and comes back empty.
std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!unicode::is_whitespace(unicode::next_char(text, next))) break;
    pos = next;
  }
  text.remove_prefix(pos);
  // Walk forward, remembering where the last run of white space began.
  std::size_t end = text.size();
  std::size_t cursor = 0;
  bool in_space = false;
  while (cursor < text.size()) {
    std::size_t start = cursor;
    bool space = unicode::is_whitespace(unicode::next_char(text, cursor));
    // UTF-8 is decoded forwards only, so the trailing run is found by remembering where it began.
    // In "a b " the space at 1 sets end to 1, b puts it back to 4, and the last space sets it to
    // 3; the text ends in white space, so "a b" is returned.
    if (space && !in_space) end = start;
    if (!space) end = text.size();
    in_space = space;
  }
  return text.substr(0, in_space ? end : text.size());
}

}  // namespace

// Absent, empty and blank text all mean the default crs with no edges, the same as an object
// without members. Anything else has to be a JSON object; members other than crs and edges are not
// looked at.
Result<GeoArrowParameters> parse_geoarrow_metadata(std::optional<std::string_view> text) {
  std::string_view body = trim_unicode_whitespace(text.value_or(std::string_view()));
  if (body.empty()) return GeoArrowParameters{Text::from_static("OGC:CRS84"), std::nullopt};
  auto document = json::parse_json_document(body, json::DocumentLimits{});
  if (!document) {
    return geospatial_error("expected a GeoArrow JSON metadata object, got unparsable JSON: " +
                            document.error().message());
  }
  if (document->kind() != json::NodeKind::Object) {
    return geospatial_error("expected a GeoArrow JSON metadata object, got " + compact_json(*document));
  }
  // Has three outcomes: no value for a member that is missing or null, the text of a string, and
  // an error for any other JSON kind. The caller can thus fill a default for the first without
  // hiding a wrong type.
  auto member_text = [&](std::string_view name) -> Result<std::optional<Text>> {
    const json::DocumentNode* node = document->find(name);
    if (!node || node->kind() == json::NodeKind::Null) return std::optional<Text>();
    if (node->kind() == json::NodeKind::String) return std::optional<Text>(node->as_string());
    std::string reason = "expected a JSON string \"";
    reason.append(name).append("\", got ").append(compact_json(*node));
    return geospatial_error(std::move(reason));
  };
  KS_ASSIGN_OR_RETURN(std::optional<Text> crs, member_text("crs"));
  KS_ASSIGN_OR_RETURN(std::optional<Text> edges_name, member_text("edges"));
  std::optional<EdgeAlgorithm> edges;
  if (edges_name) {
    // The position in this list is cast to EdgeAlgorithm, so the order must follow the
    // enumeration. A new algorithm has to be added here, in the loop's count and in the message
    // below.
    static constexpr std::string_view kNames[] = {"spherical", "vincenty", "thomas", "andoyer", "karney"};
    for (int i = 0; i < 5; ++i) {
      std::string_view want = kNames[i];
      std::string_view got = edges_name->view();
      bool same = want.size() == got.size();
      for (std::size_t k = 0; same && k < got.size(); ++k) {
        char g = got[k];
        // Only the text that was read is lowered, so the names in the list must be lower case
        // themselves. "Karney" thus matches karney, while a letter outside ASCII matches nothing.
        if (g >= 'A' && g <= 'Z') g = static_cast<char>(g - 'A' + 'a');
        same = g == want[k];
      }
      if (same) edges = static_cast<EdgeAlgorithm>(i);
    }
    if (!edges) {
      std::string reason = "expected one of spherical, vincenty, thomas, andoyer, karney, got ";
      write_quoted(reason, edges_name->view());
      return geospatial_error(std::move(reason));
    }
  }
  // An empty name is an error although a missing one is not: filling in the default for it would
  // claim a reference system for data whose producer wrote something else.
  if (crs && crs->empty()) {
    return geospatial_error(
        "expected a coordinate reference system name, got an empty string; omit it to fill the "
        "OGC:CRS84 default");
  }
  return GeoArrowParameters{crs ? std::move(*crs) : Text::from_static("OGC:CRS84"), edges};
}

// ---- Arrow field to Field ---------------------------------------------------

namespace {

using Pairs = std::vector<std::pair<Text, Text>>;

// Marks a failure to read the parameter document as one of extension metadata, keeping the
// reader's error inside it.
Error extension_document_error(Error reader_error) { return field::error_extension_metadata(std::move(reader_error)); }

// Lets recognise_extension hand this one failure on as it is, so a zero width gives the same error
// whether it was found in a document or in an Arrow type.
bool is_zero_width_error(const Error& error) {
  const auto* e = error_as<errors::InvalidDataType>(error);
  return e && e->reason.view() == kZeroWidthReason;
}

// Producers may write an empty metadata entry or none at all for an extension without parameters,
// and both are taken alike. Text that is not empty means parameters we do not know, so the kind is
// not recognised.
bool empty_or_absent(const std::optional<std::string>& text) { return !text || text->empty(); }

bool same_arrow_type(const arrow::DataType& a, const arrow::DataType& b) { return a.Equals(b); }

// The kind an extension name and metadata text stand for on `storage`;
// nothing when the name is not ours or the storage does not fit it.
Result<std::optional<DataType>> recognise_extension(std::string_view name, const std::optional<std::string>& meta,
                                                    const arrow::DataType& storage) {
  using R = std::optional<DataType>;
  // An empty answer is not a failure: the caller then keeps the storage type and leaves the two
  // entries in the field's metadata. An error is kept for a document that cannot be read on a name
  // that is ours. The text and code kinds accept plain utf8 only, because datatype_to_arrow writes
  // them as nothing else.
  const bool utf8_storage = storage.id() == arrow::Type::STRING;
  if (name == kUuidExtension) {
    if (empty_or_absent(meta) && storage.id() == arrow::Type::FIXED_SIZE_BINARY &&
        static_cast<const arrow::FixedSizeBinaryType&>(storage).byte_width() == 16)
      return R(DataType::of(Tag::Uuid));
    return R();
  }
  static constexpr std::pair<std::string_view, Tag> kTextKinds[] = {
      {"kestrum.url", Tag::Url},           {"kestrum.urn", Tag::Urn},
      {"kestrum.version", Tag::Version},   {"kestrum.timezone", Tag::Timezone},
      {"kestrum.mimetype", Tag::MimeType}, {"kestrum.mediatype", Tag::MediaType},
  };
  for (const auto& [n, tag] : kTextKinds) {
    // Once the name matches, the answer is final: storage or metadata that does not fit ends the
    // search with no kind, without trying the tables and names further down.
    if (n != name) continue;
    if (empty_or_absent(meta) && utf8_storage) return R(DataType::of(tag));
    return R();
  }
  if (auto code = extension_code_kind(name)) {
    if (empty_or_absent(meta) && utf8_storage) return R(DataType::of(*code));
    return R();
  }
  if (name == kGeoArrowWkbExtension) {
    if (storage.id() != arrow::Type::BINARY) return R();
    auto params = parse_geoarrow_metadata(meta ? std::optional<std::string_view>(*meta) : std::nullopt);
    if (!params) return extension_document_error(std::move(params).error());
    if (params->edges) {
      KS_ASSIGN_OR_RETURN(DataType t, new_geography_type(std::move(params->crs), params->edges));
      return R(std::move(t));
    }
    KS_ASSIGN_OR_RETURN(DataType t, new_geometry_type(std::move(params->crs)));
    return R(std::move(t));
  }
  if (name == kBytesExtension) {
    // Without parameters the name says nothing about which layout is meant, so the field stays
    // what its storage is.
    if (!meta) return R();
    auto params = bytes::read_bytes_parameters_json(*meta);
    if (!params) {
      if (is_zero_width_error(params.error())) return std::move(params).error();
      return extension_document_error(std::move(params).error());
    }
    const auto layout = static_cast<Layout>(params->layout);
    // The parameters say which storage they need, and the field must have exactly that. A sized
    // layout with bound 8 needs plain binary, so the same entry on large_binary is left
    // unrecognised instead of relabelling data of another layout.
    KS_ASSIGN_OR_RETURN(ArrowType want, layout_storage(layout, false, params->bound, "bytes"));
    if (!same_arrow_type(*want, storage)) return R();
    KS_ASSIGN_OR_RETURN(DataType t, binary_datatype(layout, params->bound));
    return R(std::move(t));
  }
  if (name == kStringExtension) {
    if (!meta) return R();
    auto params = string::read_string_parameters_json(*meta);
    if (!params) {
      if (is_zero_width_error(params.error())) return std::move(params).error();
      return extension_document_error(std::move(params).error());
    }
    // Uses the same split of the leaf number as datatype_to_arrow, the remainder by 6 for the
    // layout and below 12 for utf8 storage. The two have to change together, or types written by
    // one are not recognised by the other.
    const auto leaf = static_cast<uint8_t>(params->layout);
    KS_ASSIGN_OR_RETURN(ArrowType want,
                        layout_storage(static_cast<Layout>(leaf % 6), leaf < 12, params->bound, "string"));
    if (!same_arrow_type(*want, storage)) return R();
    KS_ASSIGN_OR_RETURN(DataType t, string_datatype_by_leaf(leaf, params->bound));
    return R(std::move(t));
  }
  if (name == kVariantExtension) {
    // The variant type holds its two binaries and nothing else: storage
    // that carries more children stays the struct it is, extension and all,
    // so that no column of it is dropped.
    if (empty_or_absent(meta) && is_plain_variant_storage(storage)) {
      return R(DataType::of(Tag::Variant));
    }
    return R();
  }
  return R();
}

// With `keep_given_order`, the pairs are as the producer gave them, and the
// map remembers their order for the way back out.
Result<metadata::Metadata> import_metadata(Pairs&& pairs, bool* rewritten, bool keep_given_order) {
  // Leaves `rewritten` untouched when there are no pairs, so the caller must set it to false
  // beforehand.
  if (pairs.empty()) return metadata::Metadata();
  return metadata::validate_owned_metadata_map(std::move(pairs), rewritten, keep_given_order);
}

}  // namespace

// `verbatim`, when given, is set on success only: true if the metadata went through just as the
// producer gave it, false if a text was mended, an extension was taken out or the validation
// rewrote the entries. The local flag is passed on even when the caller wants none, since the
// order in which entries are kept depends on it.
Result<Field> field_from_arrow(const arrow::Field& field, uint32_t depth, bool* verbatim) {
  Pairs pairs;
  bool exact = true;
  if (const auto& md = field.metadata()) {
    pairs.reserve(md->size());
    // Each text checked once: copied as it is, or mended.
    auto text_of = [&exact](std::string_view bytes) {
      if (is_valid_utf8(bytes)) return Text::copy_unchecked(bytes);
      exact = false;
      return Text::from_lossy(bytes);
    };
    for (int64_t i = 0; i < md->size(); ++i) pairs.emplace_back(text_of(md->key(i)), text_of(md->value(i)));
  }
  KS_ASSIGN_OR_RETURN(Field out, field_from_arrow_entries(field, std::move(pairs), depth, &exact));
  if (verbatim) *verbatim = exact;
  return out;
}

// Takes pairs that are already valid text and consumes them. `verbatim` is read as well as
// written: on entry it must say whether the pairs are unmended, a null pointer counts as yes, and
// from there on it is only ever lowered to false.
Result<Field> field_from_arrow_entries(const arrow::Field& field, std::vector<std::pair<Text, Text>>&& pairs,
                                       uint32_t depth, bool* verbatim) {
  Text name = Text::from_lossy(field.name());
  ArrowType type = field.type();
  // An extension type that the Arrow library resolved on the way in (as the
  // field's type, or as the value type of a dictionary field) stands for the
  // two entries it was read from.
  const arrow::ExtensionType* resolved = nullptr;
  if (type->id() == arrow::Type::EXTENSION) {
    resolved = static_cast<const arrow::ExtensionType*>(type.get());
    // `resolved` stays valid after `type` is reassigned, because `field` still holds the extension
    // type it points to.
    type = resolved->storage_type();
  } else if (type->id() == arrow::Type::DICTIONARY) {
    const auto& d = static_cast<const arrow::DictionaryType&>(*type);
    if (d.value_type()->id() == arrow::Type::EXTENSION) {
      resolved = static_cast<const arrow::ExtensionType*>(d.value_type().get());
      // Rebuilt around the storage type so that from here on a registered extension has the same
      // shape as one that arrived as plain storage with two entries. The index type and the
      // ordering are carried over.
      type = arrow::dictionary(d.index_type(), resolved->storage_type(), d.ordered());
    }
  }
  if (resolved) {
    if (verbatim) *verbatim = false;
    // Entries of the same keys are dropped first, so each key occurs once and the resolved type
    // decides what they say.
    std::erase_if(pairs, [](const auto& p) {
      return p.first.view() == kArrowExtensionNameKey || p.first.view() == kArrowExtensionMetadataKey;
    });
    pairs.emplace_back(Text::copy_unchecked(kArrowExtensionNameKey), Text::from_lossy(resolved->extension_name()));
    pairs.emplace_back(Text::copy_unchecked(kArrowExtensionMetadataKey), Text::from_lossy(resolved->Serialize()));
  }

  // The name is a view into `pairs`, so that vector must not change until recognise_extension has
  // run; the erasing below comes after it for that reason. If a key occurs more than once, the
  // last entry wins.
  std::optional<std::string_view> extension_name;
  std::optional<std::string> extension_metadata;
  for (const auto& [k, v] : pairs) {
    if (k.view() == kArrowExtensionNameKey) extension_name = v.view();
  }
  // Its serialized parameters matter only beside an extension name.
  if (extension_name) {
    for (const auto& [k, v] : pairs) {
      if (k.view() == kArrowExtensionMetadataKey) extension_metadata = v.to_string();
    }
  }

  std::optional<DataType> recognised;
  std::optional<DataType> dictionary_key;
  if (extension_name) {
    if (*extension_name == kRetiredCurrencyExtension) {
      std::string reason = "Arrow field ";
      reason.append(name.view())
          .append(" uses retired extension ")
          .append(*extension_name)
          .append("; expected ")
          .append(kCcyExtension);
      return Error::invalid_metadata_value(Text::copy_unchecked(kArrowExtensionNameKey),
                                           Text::copy_unchecked(reason));
    }
    const arrow::DataType* storage = type.get();
    if (type->id() == arrow::Type::DICTIONARY) {
      const auto& d = static_cast<const arrow::DictionaryType&>(*type);
      // The entries of a dictionary field describe its values, so the key type is read on its own
      // and put aside, and the value type becomes the storage to match. An index type is a plain
      // integer, so starting at depth 0 cannot hide any nesting.
      KS_ASSIGN_OR_RETURN(DataType key, datatype_from_arrow(*d.index_type(), 0));
      dictionary_key = std::move(key);
      storage = d.value_type().get();
    }
    KS_ASSIGN_OR_RETURN(recognised, recognise_extension(*extension_name, extension_metadata, *storage));
  }

  // Entries that stand as they were given go back out in the producer's
  // order; mended texts or entries an extension stands for go out in key
  // order.
  const bool keep_given_order = resolved == nullptr && !recognised && (verbatim == nullptr || *verbatim);
  DataType dtype;
  if (recognised) {
    if (verbatim) *verbatim = false;
    // The kind now says what the two entries said, and arrow_extension_of writes them anew on the
    // way out. Left in, they would be held twice and could come to contradict the type.
    std::erase_if(pairs, [](const auto& p) {
      return p.first.view() == kArrowExtensionNameKey || p.first.view() == kArrowExtensionMetadataKey;
    });
    if (dictionary_key) {
      KS_ASSIGN_OR_RETURN(dtype, dictionary_datatype(std::move(*dictionary_key), std::move(*recognised)));
    } else {
      dtype = std::move(*recognised);
    }
  } else {
    // Entries of an extension that was not recognised are still in `pairs` and stay on the field
    // as ordinary metadata, so they are not lost to whoever reads the field next.
    KS_ASSIGN_OR_RETURN(dtype, datatype_from_arrow(*type, depth));
  }
  bool rewritten = false;
  KS_ASSIGN_OR_RETURN(metadata::Metadata metadata, import_metadata(std::move(pairs), verbatim ? &rewritten : nullptr,
                                                                   keep_given_order));
  // The validation may change entries that were valid text, so its own flag is needed beside the
  // checks made so far. It only lowers the answer and never raises it again.
  if (verbatim && rewritten) *verbatim = false;
  Field out(std::move(name), std::move(dtype), field.nullable(), std::move(metadata));
  // The ordering of a dictionary travels in the Arrow dictionary type.
  if (out.tag() == Tag::Dictionary && type->id() == arrow::Type::DICTIONARY &&
      static_cast<const arrow::DictionaryType&>(*type).ordered()) {
    // Set on the finished field because dictionary_datatype takes no ordering. `type` is still the
    // Arrow dictionary here, even when its values were recognised as an extension, so the flag
    // survives both paths.
    KS_TRY(field::set_dictionary_options(out, 0, true));
  }
  return out;
}

}  // namespace kestrum::datatype
