// The node compiler: one level of the target field tree at a time, children
// compiled recursively.
#include <arrow/compute/cast.h>
#include <arrow/type.h>
#include <arrow/util/key_value_metadata.h>

#include <unordered_map>
#include <unordered_set>

#include "kestrum/cast/compile.h"
#include "kestrum/cast/plan.h"
#include "kestrum/datatype/arrow_projection.h"
#include "kestrum/datatype/geospatial.h"
#include "kestrum/datatype/params.h"
#include "kestrum/error/quoted.h"
#include "kestrum/error/rep.h"
#include "kestrum/metadata/metadata.h"
#include "kestrum/field/arrow.h"
#include "kestrum/serie/value_path.h"
#include "kestrum/string/fold.h"

namespace kestrum::cast {
namespace {

using datatype::DataTypeKindTag;
using serie::ValuePath;
using serie::ValuePathKind;

// Works on a copy of the parent path, so siblings can extend the same parent independently.
std::string child_path(const std::string& parent, const ValuePath& segment) {
  std::string path = parent;
  serie::write_value_path_segment(path, segment);
  return path;
}

std::string name_segment(const std::string& parent, std::string_view name) {
  return child_path(parent, ValuePath::root().child_name(name));
}

std::string kind_segment(const std::string& parent, ValuePathKind kind) {
  return child_path(parent, ValuePath::root().child(kind));
}

// Both ends are included, and the answer rests on the declaration order of the enum. A tag
// inserted between two bounds joins every range that spans it.
bool tag_in(DataTypeKindTag tag, DataTypeKindTag first, DataTypeKindTag last) {
  auto t = static_cast<int>(tag);
  return t >= static_cast<int>(first) && t <= static_cast<int>(last);
}

bool is_sequence(DataTypeKindTag tag) noexcept {
  return tag == DataTypeKindTag::Serie || tag == DataTypeKindTag::SerieView ||
         tag == DataTypeKindTag::FixedSizeSerie || tag == DataTypeKindTag::LargeSerie ||
         tag == DataTypeKindTag::LargeSerieView;
}

// Such targets never take the `Pass` shortcut in `compile`. Arrow's type equality ignores field
// metadata by default, so two equal nested types may still differ in the extensions of their
// children, and each child has to be compiled to find out.
bool is_nested_target(DataTypeKindTag tag) noexcept {
  return is_sequence(tag) || tag == DataTypeKindTag::Struct || tag == DataTypeKindTag::Union ||
         tag == DataTypeKindTag::Dictionary || tag == DataTypeKindTag::Map || tag == DataTypeKindTag::SortedMap ||
         tag == DataTypeKindTag::RunEndEncoded;
}

// A map is left out although Arrow stores it as a list of entries, because `compile_map` handles
// it separately.
bool is_list_layout(arrow::Type::type id) noexcept {
  return id == arrow::Type::LIST || id == arrow::Type::LARGE_LIST || id == arrow::Type::LIST_VIEW ||
         id == arrow::Type::LARGE_LIST_VIEW || id == arrow::Type::FIXED_SIZE_LIST;
}

bool is_text_type(arrow::Type::type id) noexcept {
  return id == arrow::Type::STRING || id == arrow::Type::LARGE_STRING || id == arrow::Type::STRING_VIEW;
}

// Another range by enum order: every tag declared from `DateTime64` to `Duration64` counts as
// temporal.
bool is_temporal_value(DataTypeKindTag tag) noexcept {
  return tag >= DataTypeKindTag::DateTime64 && tag <= DataTypeKindTag::Duration64;
}

// The kernel that checks values of a kind the system validates, or nothing
// for the kinds no kernel here reads (variant).
std::optional<PlanNodeKind> checked_kind(const DataType& dtype) {
  // Uuid, timezone and version are absent from this table because `choose_kind` settles them
  // before asking it. The string range in the default branch is the same one `kind_checks_values`
  // uses, and the two must stay in step: a kind that is due a check but has no kernel here ends as
  // a deferred refusal.
  if (dtype.is_code()) return PlanNodeKind::SecurityCodes;
  switch (dtype.tag()) {
    case DataTypeKindTag::Url: return PlanNodeKind::UrlValues;
    case DataTypeKindTag::Urn: return PlanNodeKind::UrnValues;
    case DataTypeKindTag::MimeType: return PlanNodeKind::MimeTypeValues;
    case DataTypeKindTag::MediaType: return PlanNodeKind::MediaTypeValues;
    case DataTypeKindTag::LargeBinaryView: case DataTypeKindTag::SizedBinary: return PlanNodeKind::ByteValues;
    case DataTypeKindTag::Geometry: case DataTypeKindTag::Geography: return PlanNodeKind::WkbGeometry;
    default:
      if (tag_in(dtype.tag(), DataTypeKindTag::LargeUtf8StringView, DataTypeKindTag::SizedCp1252String)) {
        return PlanNodeKind::StringValues;
      }
      return std::nullopt;
  }
}

bool is_union_type(arrow::Type::type id) noexcept {
  return id == arrow::Type::SPARSE_UNION || id == arrow::Type::DENSE_UNION;
}

bool is_temporal_type(arrow::Type::type id) noexcept {
  return id == arrow::Type::TIMESTAMP || id == arrow::Type::DATE32 || id == arrow::Type::DATE64 ||
         id == arrow::Type::TIME32 || id == arrow::Type::TIME64 || id == arrow::Type::DURATION;
}

// The Arrow extension name geometry and geography columns carry.
constexpr std::string_view kGeometryExtensionName = "geoarrow.wkb";

bool is_byte_or_text_type(arrow::Type::type id) noexcept {
  return is_text_type(id) || id == arrow::Type::BINARY || id == arrow::Type::LARGE_BINARY ||
         id == arrow::Type::BINARY_VIEW || id == arrow::Type::FIXED_SIZE_BINARY;
}

// The values below any Dictionary and RunEndEncoded layers.
const arrow::DataType& unwrapped_values(const arrow::DataType& type) {
  // Layers are peeled in a loop, so a dictionary whose values are run-end encoded utf8 answers
  // utf8. The result is owned by the type passed in and must not outlive it.
  const arrow::DataType* t = &type;
  for (;;) {
    if (t->id() == arrow::Type::DICTIONARY) {
      t = static_cast<const arrow::DictionaryType&>(*t).value_type().get();
    } else if (t->id() == arrow::Type::RUN_END_ENCODED) {
      t = static_cast<const arrow::RunEndEncodedType&>(*t).value_type().get();
    } else {
      return *t;
    }
  }
}

// The byte width of a fixed-width Arrow value, or 0.
int value_width(const arrow::DataType& type) {
  // Only the size matters here, not the meaning: FLOAT and INT32 both answer 4, and a fixed binary
  // of 16 bytes matches DECIMAL128. Booleans and variable-length types answer 0, which the caller
  // must not take as a match between two such types.
  switch (type.id()) {
    case arrow::Type::INT8: case arrow::Type::UINT8: return 1;
    case arrow::Type::INT16: case arrow::Type::UINT16: case arrow::Type::HALF_FLOAT: return 2;
    case arrow::Type::INT32: case arrow::Type::UINT32: case arrow::Type::FLOAT: case arrow::Type::DATE32:
    case arrow::Type::TIME32: case arrow::Type::DECIMAL32: case arrow::Type::INTERVAL_MONTHS: return 4;
    case arrow::Type::INT64: case arrow::Type::UINT64: case arrow::Type::DOUBLE: case arrow::Type::TIMESTAMP:
    case arrow::Type::DATE64: case arrow::Type::TIME64: case arrow::Type::DURATION: case arrow::Type::DECIMAL64:
    case arrow::Type::INTERVAL_DAY_TIME: return 8;
    case arrow::Type::DECIMAL128: case arrow::Type::INTERVAL_MONTH_DAY_NANO: return 16;
    case arrow::Type::DECIMAL256: return 32;
    case arrow::Type::FIXED_SIZE_BINARY:
      return static_cast<const arrow::FixedSizeBinaryType&>(type).byte_width();
    default: return 0;
  }
}

// Takes the first entry with the key. The view points into the metadata, so it is valid only while
// that object lives and is unchanged.
std::optional<std::string_view> metadata_value(const arrow::KeyValueMetadata* metadata, std::string_view key) {
  if (metadata == nullptr) return std::nullopt;
  int i = metadata->FindKey(std::string(key));
  if (i < 0) return std::nullopt;
  return std::string_view(metadata->value(i));
}

// Whether the source metadata names the target projection's extension (and,
// for the text, byte and code kinds, declares exactly its data type).
bool carries_extension(const DataType& target, const arrow::Field& projection,
                       const arrow::KeyValueMetadata* source_metadata) {
  // A geometry or geography never counts as carried, so its payloads stay due for a check even
  // when source and target types are equal.
  if (target.tag() == DataTypeKindTag::Geometry || target.tag() == DataTypeKindTag::Geography) return false;
  auto name = metadata_value(projection.metadata().get(), datatype::kArrowExtensionNameKey);
  if (!name) return false;
  // Compares an optional with an optional: a source without an extension name differs from any
  // name and ends here.
  if (metadata_value(source_metadata, datatype::kArrowExtensionNameKey) != name) return false;
  // For these kinds the name alone doesn't settle the type, so the extension documents have to
  // match as well. Two missing documents compare equal.
  bool declares_type = target.is_string() || target.is_binary() || target.is_code();
  return !declares_type || metadata_value(source_metadata, datatype::kArrowExtensionMetadataKey) ==
                               metadata_value(projection.metadata().get(), datatype::kArrowExtensionMetadataKey);
}

// Whether the target kind's values are checked by the system when the source
// does not carry the kind already.
bool kind_checks_values(const DataType& target) {
  // The answer feeds `check_due` in `compile`. A kind left out here can pass unchecked whenever
  // the Arrow types are equal, so a new kind with its own value rules has to be listed here and
  // given a kernel in `choose_kind`.
  DataTypeKindTag tag = target.tag();
  if (target.is_code()) return true;
  switch (tag) {
    case DataTypeKindTag::Uuid: case DataTypeKindTag::Version: case DataTypeKindTag::Url:
    case DataTypeKindTag::Urn: case DataTypeKindTag::Timezone: case DataTypeKindTag::MimeType:
    case DataTypeKindTag::MediaType: case DataTypeKindTag::LargeBinaryView: case DataTypeKindTag::SizedBinary:
    case DataTypeKindTag::Geometry: case DataTypeKindTag::Geography:
      return true;
    default:
      return tag_in(tag, DataTypeKindTag::LargeUtf8StringView, DataTypeKindTag::SizedCp1252String);
  }
}

// The extension name and document of a source's entries, alone, or null
// when it names no extension.
std::shared_ptr<arrow::KeyValueMetadata> extension_entries(const arrow::KeyValueMetadata* source_metadata) {
  auto name = metadata_value(source_metadata, datatype::kArrowExtensionNameKey);
  if (!name) return nullptr;
  // Builds a fresh set, so unrelated entries of the source can't influence the field import that
  // reads it.
  auto entries = std::make_shared<arrow::KeyValueMetadata>();
  entries->Append(std::string(datatype::kArrowExtensionNameKey), std::string(*name));
  if (auto document = metadata_value(source_metadata, datatype::kArrowExtensionMetadataKey)) {
    entries->Append(std::string(datatype::kArrowExtensionMetadataKey), std::string(*document));
  }
  return entries;
}

// The text, uuid or market code kind a source declares in its extension
// entries, or nothing when it carries none (or entries that do not read).
std::optional<DataType> carried_text_kind(const std::shared_ptr<arrow::DataType>& source_type,
                                          const arrow::KeyValueMetadata* source_metadata) {
  // The field name `value` is only a placeholder for the import. Entries that don't read count as
  // no kind at all, which is why `compile` calls `extension_refusal` first: it reports the
  // extension errors this function would swallow.
  auto entries = extension_entries(source_metadata);
  if (entries == nullptr) return std::nullopt;
  auto source_field = std::make_shared<arrow::Field>("value", source_type, true, std::move(entries));
  auto read = field::field_from_arrow_field(source_field, 0, 0);
  if (!read) return std::nullopt;
  const DataType& dtype = read->dtype();
  if (dtype.is_string() || dtype.is_code() || dtype.tag() == DataTypeKindTag::Uuid) return dtype;
  return std::nullopt;
}

// For a pair of kinds that is refused at compile time, whatever the rows hold. `defer` is the
// milder choice, where the plan still compiles.
ArrowRecordError refused(std::string_view kind, std::string reason) {
  return ArrowRecordError::unsupported(Word::from_static(kind), Text::copy_unchecked(reason));
}

// Two schemas that no cast can pair.
ArrowRecordError mismatched(std::string message) {
  return ArrowRecordError::incompatible_schema(Text::copy_unchecked(message));
}

// The text kinds whose values are checked when read; a source carrying one of
// them converts only into that kind or into a plain UTF-8 or ASCII string.
std::optional<std::string_view> carried_checked_text_kind(const arrow::KeyValueMetadata* source_metadata) {
  auto name = metadata_value(source_metadata, datatype::kArrowExtensionNameKey);
  if (!name || !name->starts_with("kestrum.")) return std::nullopt;
  // Skips the 8 characters of `kestrum.`, so `kestrum.url` leaves `url`. The loop then returns its
  // own literal instead of the slice, and the answer stays valid after the metadata is gone.
  std::string_view kind = name->substr(8);
  for (std::string_view known : {"version", "url", "urn", "timezone", "mimetype", "mediatype"}) {
    if (kind == known) return known;
  }
  return std::nullopt;
}

// The refusal the import of the source's extension entries answers (a
// retired name, an extension document that does not read), or nothing. The
// refusal names the value path where the import names the Arrow field.
std::optional<Error> extension_refusal(const std::shared_ptr<arrow::DataType>& source_type,
                                       const arrow::KeyValueMetadata* source_metadata, const std::string& path) {
  auto entries = extension_entries(source_metadata);
  if (entries == nullptr) return std::nullopt;
  // The value path is handed over as the field's name, which is how it ends up in the import's
  // error.
  auto read = datatype::field_from_arrow(arrow::Field(path, source_type, true, std::move(entries)), 0);
  if (read) return std::nullopt;
  const auto* refusal = error_as<errors::InvalidMetadataValue>(read.error());
  // Only errors about an extension key are reported. Any other import failure is dropped here and
  // left to the later steps.
  if (refusal == nullptr || !refusal->key.view().starts_with("ARROW:extension:")) return std::nullopt;
  // `refusal` points into the error being moved, so it must not be used after this line.
  return std::move(read).error();
}

// Whether the source is a variant column: the variant extension, without a
// document, over variant storage.
bool is_variant_source(const arrow::DataType& source_type, const arrow::KeyValueMetadata* source_metadata) {
  // A missing name also differs from the literal, so a plain struct with variant storage is not
  // taken for a variant column.
  if (metadata_value(source_metadata, datatype::kArrowExtensionNameKey) != "arrow.parquet.variant") return false;
  auto document = metadata_value(source_metadata, datatype::kArrowExtensionMetadataKey);
  return (!document || document->empty()) && datatype::is_plain_variant_storage(source_type);
}

// Refuses the pairs whose source extension changes what the values mean
// under the target: a checked text kind into anything but itself or plain
// UTF-8/ASCII text, and a geometry or geography into one with other edges or
// another coordinate reference system.
ArrowStatus check_extension_compatibility(const DataType& target, const std::shared_ptr<arrow::DataType>& source_type,
                                          const arrow::KeyValueMetadata* source_metadata) {
  const DataTypeKindTag tag = target.tag();
  // Comes first because the storage of a variant is an ordinary struct, which the later steps
  // could otherwise pair with a struct target and hand out encoded bytes as values.
  if (tag != DataTypeKindTag::Variant && is_variant_source(*source_type, source_metadata)) {
    return refused("variant", "casting variant to " + std::string(target.name()) +
                                  ": a variant column holds the variant encoding of each value, which "
                                  "`Variant::scalar` reads");
  }
  if (auto kind = carried_checked_text_kind(source_metadata)) {
    bool same = target.name() == *kind;
    // The range runs in enum order from `Utf8String` to `SizedAsciiString`. A url column may thus
    // become a url or a text in that range, but not a urn.
    if (!same && !tag_in(tag, DataTypeKindTag::Utf8String, DataTypeKindTag::SizedAsciiString)) {
      return refused(*kind, "casting " + std::string(*kind) + " to " + std::string(target.name()) +
                                " is not supported");
    }
    return {};
  }
  if (tag != DataTypeKindTag::Geometry && tag != DataTypeKindTag::Geography) return {};
  // Bytes without the geometry extension declare neither edges nor a reference system, so there is
  // nothing to compare and the pair is allowed.
  if (metadata_value(source_metadata, datatype::kArrowExtensionNameKey) != kGeometryExtensionName) return {};
  auto entries = std::make_shared<arrow::KeyValueMetadata>();
  entries->Append(std::string(datatype::kArrowExtensionNameKey), std::string(kGeometryExtensionName));
  if (auto document = metadata_value(source_metadata, datatype::kArrowExtensionMetadataKey)) {
    entries->Append(std::string(datatype::kArrowExtensionMetadataKey), std::string(*document));
  }
  auto read = field::field_from_arrow_field(
      std::make_shared<arrow::Field>("value", source_type, true, std::move(entries)), 0, 0);
  if (!read) return {};
  const DataType& source = read->dtype();
  if (source.tag() != DataTypeKindTag::Geometry && source.tag() != DataTypeKindTag::Geography) return {};
  constexpr std::string_view tail = " edges; the edge interpretation change is a value transformation, not a schema cast";
  auto source_edges = datatype::edge_algorithm(source);
  auto target_edges = datatype::edge_algorithm(target);
  // A missing edge algorithm stands for planar edges. The three tests cover planar against
  // geography in both directions, then two geographies with different algorithms; two planar
  // geometries pass all three.
  if (tag == DataTypeKindTag::Geometry && source_edges) {
    return refused(target.name(), "expected planar geometry edges, got geography " + std::string(*source_edges) +
                                      std::string(tail));
  }
  if (tag == DataTypeKindTag::Geography && !source_edges) {
    return refused(target.name(), "expected geography " + std::string(target_edges.value_or("")) +
                                      " edges, got planar geometry" + std::string(tail));
  }
  if (source_edges && target_edges && *source_edges != *target_edges) {
    return refused(target.name(), "expected geography " + std::string(*target_edges) + " edges, got " +
                                      std::string(*source_edges) + std::string(tail));
  }
  auto source_crs = datatype::crs(source);
  auto target_crs = datatype::crs(target);
  // Compared only when both sides declare a reference system. If either is silent, the pair is
  // allowed.
  if (source_crs && target_crs && *source_crs != *target_crs) {
    return refused(target.name(), "expected CRS " + std::string(*target_crs) + ", got CRS " +
                                      std::string(*source_crs) +
                                      "; a CRS change is a coordinate transformation, not a schema cast");
  }
  return {};
}

// Why a source that is neither text nor bytes can never feed a checked
// target of these kinds; nothing for the kinds whose refusal waits for a row.
std::optional<std::string> unreadable_source_reason(const DataType& target, const arrow::DataType& source) {
  const std::string got = ", got " + source.ToString();
  // Ends in a hard refusal in `choose_kind`, whereas an empty answer leads to `defer`. The type of
  // the source is what decides, so even a column without a single value is refused for these
  // kinds.
  if (target.is_code()) {
    return "expected a fixed binary or a column Arrow renders as utf8 to cast into " + std::string(target.name()) + got;
  }
  if (target.is_string()) {
    return "expected a binary column or a column Arrow renders as utf8 to cast into " + target.to_string() + got;
  }
  if (target.tag() == DataTypeKindTag::LargeBinaryView || target.tag() == DataTypeKindTag::SizedBinary) {
    return "expected a column Arrow reads as binary to cast into " + target.to_string() + got;
  }
  return std::nullopt;
}

// Builds the plan tree depth first. `compile` fills one node and lets `choose_kind` select its
// kernel; for nested kinds that goes through a `compile_*` helper, which calls `compile` again for
// each child with the child's own type and path. An error in any child is returned at once and
// abandons the whole tree.
class NodeCompiler {
 public:
  explicit NodeCompiler(const CastOptions& options) : options_(options) {}

  ArrowResult<PlanNode> compile(const Field& target, const std::shared_ptr<arrow::DataType>& source_type,
                                const arrow::KeyValueMetadata* source_metadata, std::string path) {
    // Keeps the projection alive for the whole call, since `target_arrow` is a reference into it.
    auto projection = field::cached_arrow_field(target);
    if (!projection) return ArrowRecordError::core(std::move(projection).error());
    const arrow::Field& target_arrow = *(*projection)->field;

    PlanNode node;
    node.target = target;
    node.path = std::move(path);
    node.source_type = source_type;
    node.target_type = target_arrow.type();
    node.safe = options_.safe;
    // Null handling comes from the options adjusted for this field, while `safe` and the
    // representation are taken from the caller's options unchanged.
    const CastOptions field_options = field_cast_options(options_, target);
    node.strict = field_options.nullability == CastNullability::Strict;
    node.refuse_nulls = field_options.refuse_required_nulls;
    node.representation = options_.representation;

    const DataType& dtype = target.dtype();
    // Has to run before the helpers that read the same entries, because they treat an unreadable
    // extension as an absent one.
    if (std::optional<Error> refusal = extension_refusal(source_type, source_metadata, node.path)) {
      return ArrowRecordError::core(std::move(*refusal));
    }
    KS_TRY(check_extension_compatibility(dtype, source_type, source_metadata));
    node.source_kind = carried_text_kind(source_type, source_metadata);
    // True when the values have rules of their own and the source doesn't already declare the same
    // kind. It blocks both shortcuts below, so unchecked values can't slip in merely because the
    // Arrow types agree.
    bool check_due = kind_checks_values(dtype) && !carries_extension(dtype, target_arrow, source_metadata);
    bool same_type = source_type->Equals(*node.target_type);
    // A nested target goes on even with an equal type, so that its children are looked at.
    if (same_type && !is_nested_target(dtype.tag()) && !check_due) {
      node.kind = PlanNodeKind::Pass;
      return node;
    }
    // Under `Bits`, equal widths mean the bytes are kept and only the type changes: int32 to float
    // is 4 against 4 and is relabelled, int32 to double is 4 against 8 and goes on to
    // `choose_kind`. The test for w > 0 stops two variable-length types from matching on 0.
    if (options_.representation == CastRepresentation::Bits && !check_due && !same_type) {
      int w = value_width(*source_type);
      if (w > 0 && w == value_width(*node.target_type)) {
        node.kind = PlanNodeKind::Relabel;
        return node;
      }
    }
    KS_TRY(choose_kind(node, source_metadata, check_due));
    // Must follow `choose_kind`, as it reads the kind chosen there.
    set_blank_flag(node);
    return node;
  }

 private:
  // The first rule that matches wins, so the order carries meaning. Targets with special sources
  // come first, then values due a check, text readings, nested layouts, and wrapped sources.
  // Arrow's own cast comes near the end because it would accept many earlier pairs and read them
  // differently. Every path sets a kind or returns an error.
  ArrowStatus choose_kind(PlanNode& node, const arrow::KeyValueMetadata* source_metadata, bool check_due) {
    const DataType& dtype = node.target.dtype();
    const auto& source = node.source_type;
    std::string target_name(dtype.name());
    if (dtype.tag() == DataTypeKindTag::Variant) {
      // A variant is read from its own storage only: any other column holds
      // no variant encoding.
      if (datatype::is_variant_storage(*source)) {
        node.kind = PlanNodeKind::ArrowCast;
        return {};
      }
      return refused("variant", "casting " + source->ToString() +
                                    " to variant: a variant column is the struct of `metadata` and `value` binaries "
                                    "the variant encoding writes, which `Variant::encode` fills");
    }
    if (dtype.tag() == DataTypeKindTag::Uuid) {
      // Raw fixed-size bytes are accepted next to anything Arrow can write as utf8. The width of
      // those bytes is not tested at this point.
      if (source->id() == arrow::Type::FIXED_SIZE_BINARY || arrow::compute::CanCast(*source, *arrow::utf8())) {
        node.kind = PlanNodeKind::UuidValues;
      } else {
        defer(node, "casting " + source->ToString() + " to uuid is not supported");
      }
      return {};
    }
    if (dtype.tag() == DataTypeKindTag::Geometry || dtype.tag() == DataTypeKindTag::Geography) {
      // WKB payloads come as bytes. Text holds WKT, which is not read here:
      // decoding it as WKB would turn every good row into a null.
      if (is_text_type(unwrapped_values(*source).id())) {
        // The test looks below dictionary and run-end layers, so dictionary-encoded text is caught
        // here instead of being unwrapped first.
        defer(node, "casting text to " + target_name +
                        " would need the WKT parser this workspace deliberately does not have yet");
        return {};
      }
      arrow::Type::type id = source->id();
      // A wrapped source is let through because its values are compiled on their own further down,
      // and they meet the same byte test there.
      bool wrapped = id == arrow::Type::DICTIONARY || id == arrow::Type::RUN_END_ENCODED;
      if (!wrapped && !is_byte_or_text_type(id)) {
        return refused(dtype.name(), "expected a binary column of WKB payloads to cast into " + target_name +
                                         ", got " + source->ToString());
      }
    }
    if (dtype.tag() == DataTypeKindTag::FixedBinary && source->id() == arrow::Type::FIXED_SIZE_BINARY) {
      int from = static_cast<const arrow::FixedSizeBinaryType&>(*source).byte_width();
      // A source of 16 bytes against a target of 20 is refused here, before the general cast is
      // considered.
      if (static_cast<uint64_t>(from) != dtype.width_word()) {
        return refused("fixed_binary", "a fixed binary of " + std::to_string(from) + " bytes holds a different payload than " +
                                           dtype.to_string() +
                                           ", so it is a value change rather than a framing change");
      }
    }
    // The parsed text kinds read only text: bytes need not be text, and a
    // number or a flag written as text is not a zone, a URL or a media type.
    if (dtype.tag() == DataTypeKindTag::Url || dtype.tag() == DataTypeKindTag::Urn ||
        dtype.tag() == DataTypeKindTag::MimeType || dtype.tag() == DataTypeKindTag::MediaType) {
      arrow::Type::type id = source->id();
      bool wrapped = id == arrow::Type::DICTIONARY || id == arrow::Type::RUN_END_ENCODED;
      // A source that already carries the kind isn't due a check, so a mere difference in layout
      // is left to the later rules. Wrapped sources wait for the unwrapping step.
      if (check_due && !wrapped && !is_text_type(id)) {
        defer(node, "casting " + source->ToString() + " to " + target_name + " is not supported");
        return {};
      }
    }
    if (dtype.tag() == DataTypeKindTag::Timezone || dtype.tag() == DataTypeKindTag::Version) {
      if (is_text_type(source->id())) {
        node.kind = dtype.tag() == DataTypeKindTag::Timezone ? PlanNodeKind::TimezoneValues
                                                               : PlanNodeKind::VersionValues;
      } else {
        defer(node, "casting " + source->ToString() + " to " + std::string(dtype.name()) + " is not supported");
      }
      return {};
    }
    if (check_due) {
      // Kinds whose values need the system's own checks on the way in.
      std::optional<PlanNodeKind> kind = checked_kind(dtype);
      // WKB is read from bytes only; the other kinds also from what Arrow
      // writes as text.
      bool readable = is_byte_or_text_type(source->id()) ||
                      (kind != PlanNodeKind::WkbGeometry && arrow::compute::CanCast(*source, *arrow::utf8()));
      // Wrapped sources are held back even if Arrow could render them as text. They fall through
      // to the unwrapping step, which compiles the same target against the inner values, so the
      // check is chosen there.
      if (kind && readable && source->id() != arrow::Type::DICTIONARY && source->id() != arrow::Type::RUN_END_ENCODED) {
        node.kind = *kind;
        return {};
      }
      if (!kind || (source->id() != arrow::Type::DICTIONARY && source->id() != arrow::Type::RUN_END_ENCODED)) {
        // A code, a text kept to a width or charset, or bounded bytes are read
        // from text or bytes only: any other column is refused before any row.
        if (std::optional<std::string> reason = unreadable_source_reason(dtype, *source)) {
          return refused(dtype.name(), std::move(*reason));
        }
        defer(node, "casting " + source->ToString() + " to " + target_name + " is not supported");
        return {};
      }
    }
    bool plain_text_target = dtype.tag() == DataTypeKindTag::Utf8String ||
                             dtype.tag() == DataTypeKindTag::LargeUtf8String ||
                             dtype.tag() == DataTypeKindTag::Utf8StringView;
    // Has to precede the fixed-binary rule and Arrow's cast, both of which would take the WKB
    // bytes themselves for the text.
    if (plain_text_target && is_byte_or_text_type(source->id()) &&
        metadata_value(source_metadata, datatype::kArrowExtensionNameKey) == kGeometryExtensionName) {
      node.kind = PlanNodeKind::WktText;
      return {};
    }
    // Placed ahead of the `CanCast` test, since Arrow can write temporal values as text itself and
    // would otherwise take this pair.
    if (plain_text_target && is_temporal_type(source->id())) {
      node.kind = PlanNodeKind::TemporalReading;
      return {};
    }
    // A source carrying a text, uuid or code kind is read as that kind into
    // plain text too: its stored bytes may be another charset, padded or raw.
    if (plain_text_target && node.source_kind && is_byte_or_text_type(source->id())) {
      node.kind = PlanNodeKind::StringValues;
      return {};
    }
    // Fixed-width bytes are padded with NULs: the text is what comes before
    // the padding, as for every other text target.
    if (plain_text_target && source->id() == arrow::Type::FIXED_SIZE_BINARY) {
      // Four bytes `AB\0\0` are thus read as `AB`. Arrow's cast would keep the NULs, because they
      // are valid UTF-8.
      node.kind = PlanNodeKind::StringValues;
      return {};
    }
    // Claims these pairs before Arrow's own parsing of text can. Only direct text qualifies; a
    // dictionary of text gets here again once its layer is removed.
    if (is_text_type(source->id()) && (dtype.is_decimal() || is_temporal_value(dtype.tag()))) {
      node.kind = dtype.is_decimal() ? PlanNodeKind::DecimalText : PlanNodeKind::TemporalText;
      return {};
    }
    switch (dtype.tag()) {
      case DataTypeKindTag::Serie: case DataTypeKindTag::SerieView: case DataTypeKindTag::FixedSizeSerie:
      case DataTypeKindTag::LargeSerie: case DataTypeKindTag::LargeSerieView:
        // A sequence target whose source is no list leaves the switch and is judged by the rules
        // after it, as are a struct or map target with another source.
        if (is_list_layout(source->id())) return compile_list(node);
        break;
      case DataTypeKindTag::Struct:
        if (source->id() == arrow::Type::STRUCT) return compile_struct(node);
        break;
      case DataTypeKindTag::Map: case DataTypeKindTag::SortedMap:
        if (source->id() == arrow::Type::MAP) return compile_map(node);
        break;
      case DataTypeKindTag::Dictionary: {
        Field values = field::new_field("values", *dtype.dictionary_value(), true);
        std::shared_ptr<arrow::DataType> from = source;
        if (source->id() == arrow::Type::DICTIONARY) {
          // Only the values of the two dictionaries are paired; the index types are not compared
          // here. A plain source is paired as it stands, so utf8 into a dictionary of utf8 gives a
          // child that can be `Pass`.
          from = static_cast<const arrow::DictionaryType&>(*source).value_type();
        }
        return compile_child(node, PlanNodeKind::DictionaryValues, values, from,
                             kind_segment(node.path, ValuePathKind::DictionaryValues));
      }
      case DataTypeKindTag::RunEndEncoded: {
        const auto& ree = *dtype.run_end_type();
        std::shared_ptr<arrow::DataType> from = source;
        if (source->id() == arrow::Type::RUN_END_ENCODED) {
          const auto& source_ree = static_cast<const arrow::RunEndEncodedType&>(*source);
          const auto& target_ree = static_cast<const arrow::RunEndEncodedType&>(*node.target_type);
          // The child covers values only, so nothing below would convert the run ends. A source of
          // int16 run ends against a target of int32 is refused, while a source without runs skips
          // this test.
          if (!source_ree.run_end_type()->Equals(*target_ree.run_end_type())) {
            return refused("run_end_encoded", "run ends of " + source_ree.run_end_type()->ToString() +
                                                  " would need re-encoding to " +
                                                  target_ree.run_end_type()->ToString());
          }
          from = source_ree.value_type();
        }
        return compile_child(node, PlanNodeKind::RunEnd, ree.values, from,
                             kind_segment(node.path, ValuePathKind::RunValues));
      }
      default:
        break;
    }
    if (source->id() == arrow::Type::DICTIONARY) {
      // Removes one layer and compiles the same target against the inner type. The path stays as
      // it is, because the layer is no level of the target. Each pass strips a layer, so the
      // recursion ends. No metadata goes along, and the child therefore sees no extension of the
      // source.
      node.via_type = static_cast<const arrow::DictionaryType&>(*source).value_type();
      return compile_child(node, PlanNodeKind::ViaType, node.target, node.via_type, node.path);
    }
    if (source->id() == arrow::Type::RUN_END_ENCODED) {
      node.via_type = static_cast<const arrow::RunEndEncodedType&>(*source).value_type();
      return compile_child(node, PlanNodeKind::ViaType, node.target, node.via_type, node.path);
    }
    // Stands before the `CanCast` test on purpose: matching record layouts have returned by now,
    // and what is left must not reach a cast that pairs struct fields by position.
    if (has_nested_record(dtype)) {
      return refused(dtype.name(),
                     "a wrapper/layout change around Struct values is not supported because positional Arrow "
                     "casting would bypass case-insensitive name reconciliation");
    }
    if (dtype.tag() == DataTypeKindTag::Union) {
      // Sparse and dense unions are not converted into each other; both sides need the same mode.
      if (is_union_type(source->id()) && is_union_type(node.target_type->id()) &&
          source->id() == node.target_type->id()) {
        return compile_union(node);
      }
      defer(node, "casting " + source->ToString() + " to union is not supported");
      return {};
    }
    if (arrow::compute::CanCast(*source, *node.target_type)) {
      node.kind = PlanNodeKind::ArrowCast;
      return {};
    }
    // Two hops through binary for byte and text layouts with no direct cast. Both hops must exist,
    // or the node is deferred below.
    if (is_byte_or_text_type(source->id()) && is_byte_or_text_type(node.target_type->id()) &&
        arrow::compute::CanCast(*source, *arrow::binary()) &&
        arrow::compute::CanCast(*arrow::binary(), *node.target_type)) {
      node.kind = PlanNodeKind::ViaBinary;
      return {};
    }
    defer(node, "Arrow cannot cast source datatype " + source->ToString() + " to target datatype " +
                    node.target_type->ToString());
    return {};
  }

  // Returns no error: the plan compiles with a `NullsOnly` node that carries the reason along. A
  // source type that can't be converted thus doesn't by itself stop the cast.
  static void defer(PlanNode& node, std::string reason) {
    node.kind = PlanNodeKind::NullsOnly;
    node.reason = std::move(reason);
  }

  ArrowStatus compile_child(PlanNode& node, PlanNodeKind kind, const Field& target,
                            const std::shared_ptr<arrow::DataType>& source, std::string path,
                            const arrow::KeyValueMetadata* metadata = nullptr) {
    // The child is compiled before the parent is touched, so a failure leaves the parent's kind
    // and child as they were. `metadata` may be null, meaning the child has no source entries to
    // consult.
    KS_ASSIGN_OR_RETURN(PlanNode child, compile(target, source, metadata, std::move(path)));
    node.kind = kind;
    node.child = std::make_unique<PlanNode>(std::move(child));
    return {};
  }

  ArrowStatus compile_list(PlanNode& node) {
    const DataType& dtype = node.target.dtype();
    const auto& source = node.source_type;
    const auto& item = static_cast<const arrow::BaseListType&>(*source).value_field();
    if (dtype.tag() == DataTypeKindTag::FixedSizeSerie && source->id() == arrow::Type::FIXED_SIZE_LIST) {
      int32_t from = static_cast<const arrow::FixedSizeListType&>(*source).list_size();
      auto to = static_cast<int32_t>(dtype.width_word());
      // A source of 3 items against a target of 4 is refused here. Sources with variable lengths
      // skip this test, as their row lengths aren't part of the type.
      if (from != to) {
        return refused(dtype.name(), "a fixed-size list of " + std::to_string(from) +
                                         " items holds a different row than one of " + std::to_string(to) +
                                         " items, so it is a value change rather than a layout change");
      }
    }
    // The item field's own metadata is passed down, so an extension declared on the items takes
    // part in compiling them.
    return compile_child(node, PlanNodeKind::List, *dtype.item_field(), item->type(),
                         kind_segment(node.path, ValuePathKind::AllItems), item->metadata().get());
  }

  ArrowStatus compile_map(PlanNode& node) {
    const auto& source = static_cast<const arrow::MapType&>(*node.source_type);
    const Field& entries = node.target.dtype().map_type()->entries;
    // Arrow models a map as a list of key and value structs, and `value_type` is that struct. The
    // child thus goes through `compile_struct`, which matches key and value by name, ignoring
    // ASCII case, and not by position.
    KS_TRY(compile_child(node, PlanNodeKind::Map, entries, source.value_type(),
                         kind_segment(node.path, ValuePathKind::MapEntries)));
    // Map keys are never null, whatever the key field says.
    for (ChildEntry& entry : node.child->entries) {
      // Arrow keeps the key as the first field of the entries, so source index 0 identifies it
      // whatever its name. An entry without a node has no source column and is skipped.
      if (entry.node && entry.source_index == 0) entry.node->nulls_forbidden = true;
    }
    return {};
  }

  ArrowStatus compile_union(PlanNode& node) {
    const auto& source = static_cast<const arrow::UnionType&>(*node.source_type);
    std::span<const datatype::UnionMember> members = node.target.dtype().union_members();
    // Equal counts together with the lookup below show that the sets match: each target ID must
    // exist in the source, and with distinct IDs no source member is left over.
    if (members.size() != static_cast<std::size_t>(source.num_fields())) {
      return mismatched("source and target union type-ID sets must match exactly");
    }
    // Indexed by type code and answers the child's position. For codes 5 and 9, slot 5 holds 0,
    // slot 9 holds 1, and the slots between hold the invalid marker. The bounds test below covers
    // negative codes and codes beyond the table.
    const std::vector<int>& child_of_code = source.child_ids();
    node.kind = PlanNodeKind::Union;
    for (const datatype::UnionMember& member : members) {
      int code = member.type_id;
      int child = code >= 0 && static_cast<std::size_t>(code) < child_of_code.size() ? child_of_code[code]
                                                                                     : arrow::UnionType::kInvalidChildId;
      if (child == arrow::UnionType::kInvalidChildId) {
        return mismatched("source union is missing target type ID " + std::to_string(code));
      }
      const auto& source_child = source.field(child);
      std::string path = child_path(node.path, ValuePath::root().union_member(member.type_id));
      KS_ASSIGN_OR_RETURN(PlanNode member_node, compile(member.field, source_child->type(),
                                                        source_child->metadata().get(), std::move(path)));
      ChildEntry entry;
      entry.node = std::make_unique<PlanNode>(std::move(member_node));
      // Holds the union's type code, unlike a struct entry, where the same field is the position
      // of the source child.
      entry.source_index = code;
      node.entries.push_back(std::move(entry));
    }
    return {};
  }

  ArrowStatus compile_struct(PlanNode& node) {
    if (node.target_type->id() != arrow::Type::STRUCT) {
      return refused("struct", "validated target projected an unexpected Arrow datatype");
    }
    const auto& source = static_cast<const arrow::StructType&>(*node.source_type);
    std::span<const Field> children = node.target.dtype().struct_fields();
    // `matched` runs parallel to the target's children, and so do the entries built from it.
    // Source fields that no target child names get no entry.
    KS_ASSIGN_OR_RETURN(std::vector<std::optional<int>> matched,
                        match_fields_ascii_case_insensitive(source.fields(), children));
    node.kind = PlanNodeKind::Struct;
    for (std::size_t k = 0; k < children.size(); ++k) {
      const Field& child = children[k];
      std::string path = name_segment(node.path, child.name().view());
      ChildEntry entry;
      if (!matched[k]) {
        // A required field without a source fails the whole compile when strict. The field's own
        // options are asked, so a field they relax doesn't fail here.
        if (!child.nullable() && field_cast_options(options_, child).nullability == CastNullability::Strict) {
          return ArrowRecordError::required_field(Text::copy_unchecked(path), std::nullopt);
        }
        // An absent field gets no node. The entry keeps its target and path instead, along with
        // whether the absence must still be refused for a required field.
        entry.refuse_absent = !child.nullable() && field_cast_options(options_, child).refuse_required_nulls;
        entry.absent_path = std::move(path);
        entry.absent_target = child;
      } else {
        const auto& source_child = source.field(*matched[k]);
        KS_ASSIGN_OR_RETURN(PlanNode child_node,
                            compile(child, source_child->type(), source_child->metadata().get(), std::move(path)));
        entry.node = std::make_unique<PlanNode>(std::move(child_node));
        // Position in the source struct, which may differ from k: targets `a, b` over a source `B,
        // A` get the indexes 1 and 0.
        entry.source_index = *matched[k];
      }
      node.entries.push_back(std::move(entry));
    }
    return {};
  }

  void set_blank_flag(PlanNode& node) const {
    // These kinds pass values on or leave them to a child node, and that child gets its own flag
    // when it is compiled. Setting it here too would apply the rule at the wrong level.
    switch (node.kind) {
      case PlanNodeKind::Pass: case PlanNodeKind::DictionaryValues: case PlanNodeKind::ViaType:
      case PlanNodeKind::Wrapped:
      case PlanNodeKind::RunEnd:
        return;
      default:
        break;
    }
    // Looks below the wrappers of the source, and sets the flag only if the target has no use for
    // an empty text. Targets that accept one keep it as a value.
    if (is_text_type(unwrapped_values(*node.source_type).id()) && !accepts_empty_text(node.target.dtype())) {
      node.blank_to_null = true;
    }
  }

  // Held by reference and also read while compiling children, so the options must outlive the
  // compiler.
  const CastOptions& options_;
};

}  // namespace

// Works on a copy, so relaxing one field doesn't affect its siblings or children. A field with the
// `holder` role is always relaxed; the transform and partition keys count only when
// `options.transform` is set, and one of them is enough.
CastOptions field_cast_options(const CastOptions& options, const Field& field) {
  CastOptions out = options;
  const metadata::Metadata& entries = field.metadata_map();
  auto role = metadata::metadata_get(entries, std::string_view("DIGEST:role"));
  bool relaxed = role && role->view() == "holder";
  if (!relaxed && options.transform) {
    for (std::string_view key : {"TRANSFORM:expression", "TRANSFORM:function", "TRANSFORM:sources",
                                 "PARTITION:sources", "PARTITION:transform"}) {
      if (metadata::metadata_get(entries, key)) {
        relaxed = true;
        break;
      }
    }
  }
  if (relaxed) {
    // Both settings change together. Leaving `refuse_required_nulls` on would still refuse the
    // nulls that the default nullability lets through.
    out.nullability = CastNullability::Default;
    out.refuse_required_nulls = false;
  }
  return out;
}

// Answers one slot per target field, holding a source position or nothing. A source `ID, Name` and
// a target `name, age` give 1 and an empty slot. A missing field is no error here; the caller
// decides what absence means.
ArrowResult<std::vector<std::optional<int>>> match_fields_ascii_case_insensitive(
    const arrow::FieldVector& source, std::span<const Field> target) {
  auto ambiguous = [](std::string_view lead, std::string_view name) {
    return ArrowRecordError::incompatible_schema(
        Text::copy_unchecked(std::string(lead) + quoted(name) + " is ambiguous"));
  };
  std::unordered_map<std::string, int> by_name;
  by_name.reserve(source.size());
  for (std::size_t i = 0; i < source.size(); ++i) {
    // Two source names that differ only in ASCII case, such as `Id` and `ID`, are refused even if
    // no target field asks for them.
    if (!by_name.try_emplace(string::ascii_lowercase(source[i]->name()), static_cast<int>(i)).second) {
      return ambiguous("ASCII-case-insensitive field name ", source[i]->name());
    }
  }
  std::unordered_set<std::string> seen;
  seen.reserve(target.size());
  std::vector<std::optional<int>> matched;
  matched.reserve(target.size());
  for (const Field& child : target) {
    std::string key = string::ascii_lowercase(child.name().view());
    // The lookup has to come before the insert, which moves the key away. `found` stays valid
    // because it points into `by_name`, not into the key.
    auto found = by_name.find(key);
    if (!seen.insert(std::move(key)).second) {
      return ambiguous("ASCII-case-insensitive target field name ", child.name().view());
    }
    matched.push_back(found == by_name.end() ? std::nullopt : std::optional<int>(found->second));
  }
  return matched;
}

ArrowResult<PlanNode> compile_plan_node(const Field& target, const std::shared_ptr<arrow::DataType>& source_type,
                                        const arrow::KeyValueMetadata* source_metadata, const CastOptions& options,
                                        std::string path) {
  // The compiler is a temporary that lives until the call returns, and so does the reference it
  // holds to `options`.
  return NodeCompiler(options).compile(target, source_type, source_metadata, std::move(path));
}

}  // namespace kestrum::cast
