/*
 * Compiles a source Arrow field and a target field into a shared cast plan. The target is
 * validated first, then a tree of plan nodes is compiled, and the target's Arrow projection is
 * compared with the source to see whether the cast changes nothing. The finished tree is walked
 * twice to record which result values need no further proof, once for plain Arrow input and once
 * for column input. The helpers answer questions about types and extension metadata.
 */
#include "kestrum/cast/compile.h"
#include "kestrum/cast/plan.h"

#include <arrow/type.h>
#include <arrow/util/key_value_metadata.h>

#include "kestrum/arrow/schema.h"
#include "kestrum/datatype/arrow_projection.h"
#include "kestrum/datatype/params.h"
#include "kestrum/error/panic.h"
#include "kestrum/serie/value_path.h"
#include "kestrum/field/accessors.h"
#include "kestrum/field/arrow.h"
#include "kestrum/value/canonical/walk.h"

namespace kestrum::cast {
namespace {

using datatype::DataTypeKindTag;

// The value of `key` in Arrow metadata, or nothing.
std::optional<std::string_view> metadata_value(const arrow::KeyValueMetadata* metadata, std::string_view key) {
  if (metadata == nullptr) return std::nullopt;
  int i = metadata->FindKey(std::string(key));
  if (i < 0) return std::nullopt;
  // The view points into the metadata's own string, so it must not outlive the metadata object.
  return std::string_view(metadata->value(i));
}

bool is_sequence(DataTypeKindTag tag) noexcept {
  return tag == DataTypeKindTag::Serie || tag == DataTypeKindTag::SerieView ||
         tag == DataTypeKindTag::FixedSizeSerie || tag == DataTypeKindTag::LargeSerie ||
         tag == DataTypeKindTag::LargeSerieView;
}

}  // namespace

std::string_view plan_node_kind_name(PlanNodeKind kind) noexcept {
  switch (kind) {
    case PlanNodeKind::Pass: return "Pass";
    case PlanNodeKind::ArrowCast: return "ArrowCast";
    case PlanNodeKind::Relabel: return "Relabel";
    case PlanNodeKind::ViaBinary: return "ViaBinary";
    case PlanNodeKind::UuidValues: return "UuidValues";
    case PlanNodeKind::StringValues: return "StringValues";
    case PlanNodeKind::ByteValues: return "ByteValues";
    case PlanNodeKind::SecurityCodes: return "SecurityCodes";
    case PlanNodeKind::UrlValues: return "UrlValues";
    case PlanNodeKind::UrnValues: return "UrnValues";
    case PlanNodeKind::MimeTypeValues: return "MimeTypeValues";
    case PlanNodeKind::MediaTypeValues: return "MediaTypeValues";
    case PlanNodeKind::TimezoneValues: return "TimezoneValues";
    case PlanNodeKind::VersionValues: return "VersionValues";
    case PlanNodeKind::TemporalReading: return "TemporalReading";
    case PlanNodeKind::DecimalText: return "DecimalText";
    case PlanNodeKind::TemporalText: return "TemporalText";
    case PlanNodeKind::NullsOnly: return "NullsOnly";
    case PlanNodeKind::Struct: return "Struct";
    case PlanNodeKind::Union: return "Union";
    case PlanNodeKind::List: return "List";
    case PlanNodeKind::Map: return "Map";
    case PlanNodeKind::DictionaryValues: return "DictionaryValues";
    case PlanNodeKind::RunEnd: return "RunEnd";
    case PlanNodeKind::ViaType: return "ViaType";
    case PlanNodeKind::Wrapped: return "Wrapped";
    case PlanNodeKind::WkbGeometry: return "WkbGeometry";
    case PlanNodeKind::WktText: return "WktText";
  }
  return "Pass";
}

// Only the two extension keys count; other metadata may differ. A key absent on both sides
// compares equal, while a key absent on one side and present but empty on the other does not.
bool extension_identity_equal(const arrow::Field& a, const arrow::Field& b) {
  for (std::string_view key : {datatype::kArrowExtensionNameKey, datatype::kArrowExtensionMetadataKey}) {
    if (metadata_value(a.metadata().get(), key) != metadata_value(b.metadata().get(), key)) return false;
  }
  return true;
}

bool accepts_empty_text(const DataType& dtype) {
  // The empty text is a value of a type exactly when the value road keeps
  // it: a code kind keeps it when its own reading takes the empty text.
  return value::keeps_empty_text(dtype);
}

// Looks through dictionary values, run-end values, union members and sequence items until it meets
// a struct or map. A list of dictionaries with struct values thus gives true, going from sequence
// to dictionary to struct, while a list of integers ends at the default case with false.
bool has_nested_record(const DataType& dtype) {
  switch (dtype.tag()) {
    case DataTypeKindTag::Struct:
    case DataTypeKindTag::Map:
    case DataTypeKindTag::SortedMap:
      return true;
    case DataTypeKindTag::Dictionary:
      return has_nested_record(*dtype.dictionary_value());
    case DataTypeKindTag::RunEndEncoded:
      return has_nested_record(dtype.run_end_type()->values.dtype());
    case DataTypeKindTag::Union:
      for (const auto& member : dtype.union_members()) {
        if (has_nested_record(member.field.dtype())) return true;
      }
      return false;
    default:
      if (is_sequence(dtype.tag())) return has_nested_record(dtype.item_field()->dtype());
      return false;
  }
}

// The result follows the shape of the node tree, since a parent's proof is put together from its
// children's. `column_input` changes the answer for Pass nodes alone and is otherwise just handed
// down.
serie::ProvenValues build_proven_value_tree(const PlanNode& node, bool column_input) {
  using serie::ProvenValues;
  auto one_child = [&]() {
    KS_ASSERT(node.child != nullptr, "a node of one child holds it");
    return ProvenValues::of_children({build_proven_value_tree(*node.child, column_input)});
  };
  switch (node.kind) {
    case PlanNodeKind::StringValues: case PlanNodeKind::ByteValues: case PlanNodeKind::SecurityCodes:
    case PlanNodeKind::UuidValues: case PlanNodeKind::UrlValues: case PlanNodeKind::UrnValues:
    case PlanNodeKind::NullsOnly:
      return ProvenValues::proven();
    case PlanNodeKind::Pass:
      // A pass hands on its input's values, so it can claim no more than the input: proven when
      // that is a column, unknown when it is a bare Arrow array.
      return column_input ? ProvenValues::proven() : ProvenValues::unknown();
    case PlanNodeKind::Struct: case PlanNodeKind::Union: {
      std::vector<ProvenValues> children;
      children.reserve(node.entries.size());
      for (const ChildEntry& entry : node.entries) {
        // An entry without a node still adds a child, which keeps the positions in `children`
        // equal to those in `node.entries`.
        children.push_back(entry.node ? build_proven_value_tree(*entry.node, column_input) : ProvenValues::proven());
      }
      return ProvenValues::of_children(std::move(children));
    }
    case PlanNodeKind::Map: {
      // The child describes the map's entries. A proven result stands for the whole map; anything
      // else is wrapped once, so that the entries sit one level below the map.
      ProvenValues entries = build_proven_value_tree(*node.child, column_input);
      if (entries.is_proven()) return entries;
      return ProvenValues::of_children({std::move(entries)});
    }
    case PlanNodeKind::List: case PlanNodeKind::DictionaryValues: case PlanNodeKind::RunEnd:
    case PlanNodeKind::Wrapped:
      return one_child();
    case PlanNodeKind::ViaType:
      // Adds no level, unlike the one-child kinds above: the child's tree already describes this
      // node's result.
      return build_proven_value_tree(*node.child, column_input);
    default:
      // Kinds not listed, such as ArrowCast, make no claim about their values; a new kind also
      // lands here until it is given a case.
      return ProvenValues::unknown();
  }
}

ArrowResult<std::shared_ptr<ArrowCastPlan>> compile_cast_plan(const std::shared_ptr<arrow::Field>& source,
                                                              const Field& target, const CastOptions& options) {
  KS_TRY_CORE(field::validate_field(target));
  // A table cast needs all three conditions. A nullable struct target is handled as a single
  // column even when the source is a struct.
  bool table = !target.nullable() && target.tag() == DataTypeKindTag::Struct &&
               source->type()->id() == arrow::Type::STRUCT;
  std::string path = "$";
  const arrow::KeyValueMetadata* source_metadata = nullptr;
  if (!table) {
    serie::ValuePath root = serie::ValuePath::root();
    // A column's path gets a segment for the target's name, while a table's stays "$". Likewise
    // only a column hands its source field metadata to the node compiler; a table passes null.
    serie::write_value_path_segment(path, root.child_name(target.name().view()));
    source_metadata = source->metadata().get();
  }
  KS_ASSIGN_OR_RETURN(PlanNode root, compile_plan_node(target, source->type(), source_metadata, options, path));
  auto projection = field::cached_arrow_field(target);
  if (!projection) return ArrowRecordError::core(std::move(projection).error());
  // This reference points into what `projection` holds, so `projection` has to stay alive until
  // the comparison below is done.
  const arrow::Field& target_arrow = *(*projection)->field;
  // Strict nullability rules out an identity even when both types are equal. Extension metadata is
  // compared separately because it sits on the field, where type equality does not see it.
  bool identity = options.nullability == CastNullability::Default && target_arrow.type()->Equals(*source->type()) &&
                  extension_identity_equal(target_arrow, *source);
  ArrowCastPlan::Parts parts;
  if (table) {
    KS_ASSIGN_OR_RETURN(parts.target_schema, arrow_bridge::expect_tabular_field(target));
  }
  parts.source = source;
  parts.target = target;
  parts.root = std::move(root);
  parts.options = options;
  parts.is_identity = identity;
  // Both walks read `parts.root`, not `root`, which was moved from above; they have to run before
  // `parts` itself is moved into the plan.
  parts.proven_for_arrow = build_proven_value_tree(parts.root, false);
  parts.proven_for_column = build_proven_value_tree(parts.root, true);
  return std::make_shared<ArrowCastPlan>(std::move(parts));
}

ArrowResult<std::shared_ptr<ArrowCastPlan>> compile_cast_plan_for_field(const Field& source, const Field& target,
                                                                        const CastOptions& options) {
  // Projecting the source to its Arrow field first lets both entry points share one compile path.
  // A source that cannot be projected fails here, before the target is validated.
  auto projection = field::cached_arrow_field(source);
  if (!projection) return ArrowRecordError::core(std::move(projection).error());
  return compile_cast_plan((*projection)->field, target, options);
}

}  // namespace kestrum::cast
