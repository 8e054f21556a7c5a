/*
 * Gives Parquet schemas the geospatial and variant logical types that Arrow fields announce in
 * their metadata, and puts the variant mark back on Arrow fields when a schema is read. For
 * writing, parquet_schema_override lets the Parquet library derive a schema and then walks it side
 * by side with the Arrow types. Parquet nodes are not edited in place: a changed node is built
 * anew together with the groups above it, while an untouched one comes back as the same pointer,
 * which is how callers detect a change. Reading runs the same kind of walk over Arrow types, with
 * a flag to report changes.
 */
#include "kestrum/parquet/extension.h"

#include <arrow/type.h>
#include <arrow/util/key_value_metadata.h>
#include <functional>
#include <parquet/arrow/schema.h>
#include <parquet/properties.h>
#include <parquet/schema.h>
#include <parquet/types.h>

#include "kestrum/datatype/arrow_projection.h"
#include "kestrum/datatype/datatype.h"
#include "kestrum/error/try.h"
#include "kestrum/parquet/call.h"

namespace kestrum::parquet_bridge {

namespace {

using ::parquet::LogicalType;
using ::parquet::schema::GroupNode;
using ::parquet::schema::Node;
using ::parquet::schema::PrimitiveNode;

constexpr std::string_view kExtensionName = "ARROW:extension:name";
constexpr std::string_view kExtensionMetadata = "ARROW:extension:metadata";
constexpr std::string_view kWkb = "geoarrow.wkb";
constexpr std::string_view kVariant = "arrow.parquet.variant";
// The format's default CRS, which is therefore never written out.
constexpr std::string_view kDefaultCrs = "OGC:CRS84";

// Missing metadata and a missing key both give nullopt, while an entry that is present but empty
// gives an empty string. Callers that test for presence rely on that difference.
std::optional<std::string> extension_entry(const arrow::Field& field, std::string_view key) {
  const auto& metadata = field.metadata();
  if (!metadata) return std::nullopt;
  const int index = metadata->FindKey(std::string(key));
  if (index < 0) return std::nullopt;
  return metadata->value(index);
}

ArrowRecordError invalid_column(const std::string& path, std::string_view expected, std::string actual) {
  return ArrowRecordError::invalid_value(Text::copy_unchecked(path), Text::copy_unchecked(expected),
                                         Text::copy_unchecked(actual));
}

::parquet::Repetition::type written_repetition(const Node& node) {
  // A node built for writing needs a definite repetition; OPTIONAL is the choice that still admits
  // nulls.
  return node.repetition() == ::parquet::Repetition::UNDEFINED ? ::parquet::Repetition::OPTIONAL : node.repetition();
}

bool is_byte_array_node(const Node& node) {
  return node.is_primitive() &&
         static_cast<const PrimitiveNode&>(node).physical_type() == ::parquet::Type::BYTE_ARRAY;
}

const char* physical_type_name(::parquet::Type::type type) {
  switch (type) {
    case ::parquet::Type::BOOLEAN: return "BOOLEAN";
    case ::parquet::Type::INT32: return "INT32";
    case ::parquet::Type::INT64: return "INT64";
    case ::parquet::Type::INT96: return "INT96";
    case ::parquet::Type::FLOAT: return "FLOAT";
    case ::parquet::Type::DOUBLE: return "DOUBLE";
    case ::parquet::Type::BYTE_ARRAY: return "BYTE_ARRAY";
    case ::parquet::Type::FIXED_LEN_BYTE_ARRAY: return "FIXED_LEN_BYTE_ARRAY";
    default: return "UNDEFINED";
  }
}

ArrowResult<std::shared_ptr<const LogicalType>> geospatial_logical_type(const arrow::Field& field,
                                                                         const std::string& path) {
  const std::optional<std::string> metadata = extension_entry(field, kExtensionMetadata);
  std::optional<std::string_view> text;
  // This is a view into `metadata`, which therefore has to live until parsing is done.
  if (metadata) text = *metadata;
  Result<datatype::GeoArrowParameters> parameters = datatype::parse_geoarrow_metadata(text);
  if (!parameters) {
    // The error shows both the document as found and the parser's message; an absent document
    // appears as empty text.
    return invalid_column(path, "a GeoArrow JSON metadata document",
                   metadata.value_or("") + " (" + parameters.error().message() + ")");
  }
  // An empty CRS stands for the default in the Parquet type, so "OGC:CRS84" becomes "" and any
  // other CRS is kept as text.
  std::string crs = parameters->crs.view() == kDefaultCrs ? std::string() : parameters->crs.to_string();
  // The edges entry decides the type: without it the column is planar Geometry, with it Geography
  // using the named algorithm.
  if (!parameters->edges) return LogicalType::Geometry(std::move(crs));
  using Edge = LogicalType::EdgeInterpolationAlgorithm;
  Edge edge = Edge::SPHERICAL;
  switch (*parameters->edges) {
    case datatype::EdgeAlgorithm::Spherical: edge = Edge::SPHERICAL; break;
    case datatype::EdgeAlgorithm::Vincenty: edge = Edge::VINCENTY; break;
    case datatype::EdgeAlgorithm::Thomas: edge = Edge::THOMAS; break;
    case datatype::EdgeAlgorithm::Andoyer: edge = Edge::ANDOYER; break;
    case datatype::EdgeAlgorithm::Karney: edge = Edge::KARNEY; break;
  }
  return LogicalType::Geography(std::move(crs), edge);
}

// Node factories throw on combinations they reject, so the build runs inside parquet_call and its
// outcome is passed through KS_TRY. The lambda fills `node` by reference, and it is returned only
// after that check.
ArrowResult<ParquetNodePtr> make_parquet_node(const std::function<ParquetNodePtr()>& build) {
  ParquetNodePtr node;
  KS_TRY(parquet_call([&] {
    node = build();
    return arrow::Status::OK();
  }));
  return node;
}

ArrowResult<ParquetNodePtr> override_wkb(const arrow::Field& field, const ParquetNodePtr& node,
                                         const std::string& path) {
  if (!is_byte_array_node(*node)) return invalid_column(path, "BYTE_ARRAY storage for a geoarrow.wkb column", describe_parquet_node(*node));
  KS_ASSIGN_OR_RETURN(std::shared_ptr<const LogicalType> logical, geospatial_logical_type(field, path));
  return make_parquet_node([&] {
    // The length is -1 because BYTE_ARRAY has no fixed width. Name, repetition and field id carry
    // over from the derived node, so the column changes in its annotation alone.
    return PrimitiveNode::Make(node->name(), written_repetition(*node), logical, ::parquet::Type::BYTE_ARRAY, -1,
                               node->field_id());
  });
}

// Carries over the name and repetition and sets no logical type, so an annotation such as String
// on the derived child is dropped and plain BYTE_ARRAY remains.
ArrowResult<ParquetNodePtr> rebuild_variant_child(const ParquetNodePtr& node, const std::string& path) {
  if (!is_byte_array_node(*node)) return invalid_column(path, "BYTE_ARRAY storage for a variant child", describe_parquet_node(*node));
  return make_parquet_node([&] {
    return PrimitiveNode::Make(node->name(), written_repetition(*node), ::parquet::Type::BYTE_ARRAY);
  });
}

ArrowResult<ParquetNodePtr> override_variant(const arrow::Field& field, const ParquetNodePtr& node,
                                             const std::string& path) {
  // Both sides are tested: the Parquet node must be a group before the cast below, and the Arrow
  // type must have the variant storage layout.
  if (!node->is_group() || !datatype::is_variant_storage(*field.type())) {
    return invalid_column(path, "a group of `metadata` and `value` binaries for a variant column",
                   describe_parquet_node(*node));
  }
  const auto& group = static_cast<const GroupNode&>(*node);
  std::vector<ParquetNodePtr> children;
  bool metadata_seen = false, value_seen = false;
  for (int i = 0; i < group.field_count(); ++i) {
    const ParquetNodePtr& child = group.field(i);
    // Children are recognised by name, so their order does not matter. `seen` points at the flag
    // of the matching name, or is null for another child, which is kept as it is.
    bool* seen = child->name() == "metadata" ? &metadata_seen : child->name() == "value" ? &value_seen : nullptr;
    if (seen == nullptr) {
      children.push_back(child);
      continue;
    }
    if (*seen) {
      return invalid_column(path, "one `metadata` and one `value` child for a variant column", "a duplicate child name");
    }
    *seen = true;
    KS_ASSIGN_OR_RETURN(ParquetNodePtr rebuilt, rebuild_variant_child(child, path));
    children.push_back(std::move(rebuilt));
  }
  // Reached after all children were visited, so it catches a missing name, just as the check in
  // the loop catches a repeated one.
  if (!metadata_seen || !value_seen) {
    return invalid_column(path, "a `metadata` and a `value` child for a variant column", "a group missing one");
  }
  // Specification version 1 is also the one restore_variant_extension accepts, so a column written
  // here gets its mark back on reading.
  return rebuild_parquet_group(group, children, LogicalType::Variant(1));
}

// The child field of a list-like or map type, or null for every other kind.
std::shared_ptr<arrow::Field> single_child(const arrow::DataType& type) {
  // For a map, field 0 is the struct of key and value entries, so a recursive caller reaches both
  // through its struct case.
  switch (type.id()) {
    case arrow::Type::LIST:
    case arrow::Type::LARGE_LIST:
    case arrow::Type::FIXED_SIZE_LIST:
    case arrow::Type::MAP: return type.field(0);
    default: return nullptr;
  }
}

// A map is left out although Arrow stores it like a list, because its Parquet group is laid out
// differently and has a branch of its own.
bool holds_list_items(arrow::Type::type id) {
  return id == arrow::Type::LIST || id == arrow::Type::LARGE_LIST || id == arrow::Type::FIXED_SIZE_LIST;
}

// Walks `fields` against `group`'s children pairwise and rebuilds the group
// when a child changed.
ArrowResult<ParquetNodePtr> walk_parquet_group(const ParquetNodePtr& node, const arrow::FieldVector& fields,
                                       const std::string& path) {
  // The cast is unchecked, so callers must pass a group node, as both of them do.
  const auto& group = static_cast<const GroupNode&>(*node);
  std::vector<ParquetNodePtr> children;
  bool changed = false;
  for (int i = 0; i < group.field_count(); ++i) {
    const ParquetNodePtr& child = group.field(i);
    // Fields and children are paired by position, not by name; children beyond the last field are
    // kept unchanged.
    if (static_cast<size_t>(i) >= fields.size()) {
      children.push_back(child);
      continue;
    }
    KS_ASSIGN_OR_RETURN(ParquetNodePtr rebuilt,
                        override_parquet_node(*fields[static_cast<size_t>(i)], child, path + "." + fields[static_cast<size_t>(i)]->name()));
    // Comparing pointers is enough, since override_parquet_node returns its input node when
    // nothing below it changed.
    changed = changed || rebuilt != child;
    children.push_back(std::move(rebuilt));
  }
  if (!changed) return node;
  // A null logical type tells the rebuild to keep the annotation the group already has.
  return rebuild_parquet_group(group, children, nullptr);
}

// The only child of a group node with exactly one child, else null.
ParquetNodePtr only_parquet_child(const ParquetNodePtr& node) {
  if (!node->is_group()) return nullptr;
  const auto& group = static_cast<const GroupNode&>(*node);
  return group.field_count() == 1 ? group.field(0) : nullptr;
}

}  // namespace

std::string describe_parquet_node(const Node& node) {
  if (node.is_group()) return "a group node";
  return std::string(physical_type_name(static_cast<const PrimitiveNode&>(node).physical_type())) + " storage";
}

// Looks for a WKB or variant mark on the field or anywhere below it through lists, maps and
// structs. A list of structs with one WKB member gives true. The override walk uses this to skip
// whole subtrees.
bool needs_parquet_override(const arrow::Field& field) {
  if (std::optional<std::string> name = extension_entry(field, kExtensionName); name && (*name == kWkb || *name == kVariant))
    return true;
  const arrow::DataType& type = *field.type();
  if (std::shared_ptr<arrow::Field> child = single_child(type)) return needs_parquet_override(*child);
  if (type.id() == arrow::Type::STRUCT) {
    for (const auto& child : type.fields())
      if (needs_parquet_override(*child)) return true;
  }
  return false;
}

ArrowResult<ParquetNodePtr> rebuild_parquet_group(const Node& group, const std::vector<ParquetNodePtr>& children,
                                                 std::shared_ptr<const LogicalType> logical_type) {
  return make_parquet_node([&] {
    ::parquet::schema::NodeVector fields(children.begin(), children.end());
    // The annotation is taken in order: the one given, then the group's own logical type, then its
    // converted type. The last two keep a LIST or MAP group what it was after a child is replaced;
    // without them readers would see a bare group.
    if (logical_type) return GroupNode::Make(group.name(), group.repetition(), fields, logical_type, group.field_id());
    const auto& own = group.logical_type();
    if (own && !own->is_none()) return GroupNode::Make(group.name(), group.repetition(), fields, own, group.field_id());
    return GroupNode::Make(group.name(), group.repetition(), fields, group.converted_type(), group.field_id());
  });
}

// Returns the same pointer when there is nothing to change. A marked field is handled before the
// group test, so a WKB mark on a primitive column is not missed.
ArrowResult<ParquetNodePtr> override_parquet_node(const arrow::Field& field, const ParquetNodePtr& node,
                                                 const std::string& path) {
  const std::optional<std::string> name = extension_entry(field, kExtensionName);
  if (name && *name == kWkb) return override_wkb(field, node, path);
  if (name && *name == kVariant) return override_variant(field, node, path);
  if (!node->is_group() || !needs_parquet_override(field)) return node;
  const arrow::DataType& type = *field.type();
  if (holds_list_items(type.id())) {
    // Expects the three-level list layout: the list group, its one repeated group, and the single
    // element inside. If the repeated node is itself the element or holds several children, there
    // is no sole element to pair with, and the node is returned unchanged.
    ParquetNodePtr repeated = only_parquet_child(node);
    ParquetNodePtr element = repeated ? only_parquet_child(repeated) : nullptr;
    if (!element) return node;
    // The path grows with the walk and is used in error messages: member b of the structs in list
    // a is reported as $.a[].b.
    KS_ASSIGN_OR_RETURN(ParquetNodePtr rebuilt, override_parquet_node(*type.field(0), element, path + "[]"));
    if (rebuilt == element) return node;
    // Rebuilding goes from the inside out, because a group takes its children when it is made.
    KS_ASSIGN_OR_RETURN(ParquetNodePtr new_repeated, rebuild_parquet_group(*repeated, {rebuilt}, nullptr));
    return rebuild_parquet_group(*node, {new_repeated}, nullptr);
  }
  if (type.id() == arrow::Type::STRUCT) return walk_parquet_group(node, type.fields(), path);
  if (type.id() == arrow::Type::MAP) {
    // A map is a group around one repeated group of key and value, which pairs with Arrow's
    // entries struct. The outer group adds nothing to the path.
    ParquetNodePtr key_value = only_parquet_child(node);
    const arrow::DataType& entries = *type.field(0)->type();
    if (!key_value || !key_value->is_group() || entries.id() != arrow::Type::STRUCT) return node;
    KS_ASSIGN_OR_RETURN(ParquetNodePtr rebuilt, walk_parquet_group(key_value, entries.fields(), path));
    if (rebuilt == key_value) return node;
    return rebuild_parquet_group(*node, {rebuilt}, nullptr);
  }
  return node;
}

ArrowResult<std::optional<std::shared_ptr<::parquet::SchemaDescriptor>>> parquet_schema_override(
    const arrow::Schema& schema, const ::parquet::WriterProperties* properties,
    const ::parquet::ArrowWriterProperties* arrow_properties) {
  using Answer = std::optional<std::shared_ptr<::parquet::SchemaDescriptor>>;
  bool needed = false;
  for (const auto& field : schema.fields()) needed = needed || needs_parquet_override(*field);
  // An empty answer tells the caller that no field needs an override, and nothing is derived.
  if (!needed) return Answer();
  std::shared_ptr<::parquet::SchemaDescriptor> derived;
  KS_TRY(parquet_call([&] {
    // The properties influence the derived nodes, so the caller's are used where given and the
    // library's defaults stand in for null.
    return ::parquet::arrow::ToParquetSchema(
        &schema, properties ? *properties : *::parquet::default_writer_properties(),
        arrow_properties ? *arrow_properties : *::parquet::default_arrow_writer_properties(), &derived);
  }));
  const GroupNode& root = *derived->group_node();
  std::vector<ParquetNodePtr> children;
  for (int i = 0; i < root.field_count(); ++i) {
    const auto& field = schema.field(i);
    KS_ASSIGN_OR_RETURN(ParquetNodePtr child, override_parquet_node(*field, root.field(i), "$." + field->name()));
    // The derived root has one child per schema field in the same order, so the index serves both
    // sides.
    children.push_back(std::move(child));
  }
  KS_ASSIGN_OR_RETURN(ParquetNodePtr new_root, rebuild_parquet_group(root, children, nullptr));
  auto descriptor = std::make_shared<::parquet::SchemaDescriptor>();
  KS_TRY(parquet_call([&] {
    // Init works out the leaf columns and their levels from the tree, so it has to run on the
    // finished root.
    descriptor->Init(new_root);
    return arrow::Status::OK();
  }));
  return Answer(std::move(descriptor));
}

// The flag tells the caller whether the returned field differs, so that parents are rebuilt only
// when something below them changed.
std::pair<std::shared_ptr<arrow::Field>, bool> restore_variant_extension(const std::shared_ptr<arrow::Field>& field,
                                                                         const Node& node) {
  // A field that already names an extension is left alone, along with everything below it.
  if (extension_entry(*field, kExtensionName)) return {field, false};
  const auto& logical = node.logical_type();
  if (logical && logical->is_variant() && datatype::is_variant_storage(*field->type())) {
    const auto& variant = static_cast<const ::parquet::VariantLogicalType&>(*logical);
    // A variant of another version gets no mark and falls through to the walk below, like an
    // ordinary group.
    if (variant.spec_version() == 1) {
      // Metadata may be shared with other fields, so the entries are set on a copy, which also
      // keeps the field's other keys.
      std::shared_ptr<arrow::KeyValueMetadata> metadata =
          field->metadata() ? field->metadata()->Copy() : std::make_shared<arrow::KeyValueMetadata>();
      (void)metadata->Set(std::string(kExtensionName), std::string(kVariant));
      (void)metadata->Set(std::string(kExtensionMetadata), "");
      return {field->WithMetadata(std::move(metadata)), true};
    }
  }
  if (!node.is_group()) return {field, false};
  const auto& group = static_cast<const GroupNode&>(node);
  const arrow::DataType& type = *field->type();
  // The raw pointers are borrowed from the node tree, which the caller's reference keeps alive
  // during the call.
  auto single = [](const Node& n) -> const Node* {
    if (!n.is_group()) return nullptr;
    const auto& g = static_cast<const GroupNode&>(n);
    return g.field_count() == 1 ? g.field(0).get() : nullptr;
  };
  std::shared_ptr<arrow::DataType> rebuilt;
  if (holds_list_items(type.id())) {
    const Node* repeated = single(group);
    const Node* element = repeated ? single(*repeated) : nullptr;
    if (!element) return {field, false};
    auto [item, changed] = restore_variant_extension(type.field(0), *element);
    if (!changed) return {field, false};
    // The list is rebuilt as the kind it was; turning a large or fixed-size list into a plain one
    // would no longer match the column's data.
    if (type.id() == arrow::Type::LIST) rebuilt = arrow::list(item);
    else if (type.id() == arrow::Type::LARGE_LIST) rebuilt = arrow::large_list(item);
    else rebuilt = arrow::fixed_size_list(item, static_cast<const arrow::FixedSizeListType&>(type).list_size());
  } else if (type.id() == arrow::Type::STRUCT) {
    // Members are paired by position, so with unequal counts the pairing would be wrong and the
    // field stays as it is.
    if (group.field_count() != type.num_fields()) return {field, false};
    arrow::FieldVector children;
    bool any = false;
    for (int i = 0; i < type.num_fields(); ++i) {
      auto [child, changed] = restore_variant_extension(type.field(i), *group.field(i));
      any = any || changed;
      children.push_back(std::move(child));
    }
    if (!any) return {field, false};
    rebuilt = arrow::struct_(std::move(children));
  } else if (type.id() == arrow::Type::MAP) {
    const Node* key_value = single(group);
    const arrow::DataType& entries = *type.field(0)->type();
    if (!key_value || !key_value->is_group() || entries.id() != arrow::Type::STRUCT) return {field, false};
    const auto& kv = static_cast<const GroupNode&>(*key_value);
    // Both sides must have exactly two members, as 0 is taken as the key and 1 as the value.
    if (kv.field_count() != entries.num_fields() || entries.num_fields() != 2) return {field, false};
    auto [key, key_changed] = restore_variant_extension(entries.field(0), *kv.field(0));
    auto [item, item_changed] = restore_variant_extension(entries.field(1), *kv.field(1));
    if (!key_changed && !item_changed) return {field, false};
    const auto& map = static_cast<const arrow::MapType&>(type);
    // Building from fields rather than types keeps the names, nullability and new metadata of key
    // and value, and the sorted flag carries over.
    rebuilt = std::make_shared<arrow::MapType>(key, item, map.keys_sorted());
  } else {
    return {field, false};
  }
  return {field->WithType(std::move(rebuilt)), true};
}

std::shared_ptr<arrow::Schema> restore_variant_extensions(const std::shared_ptr<arrow::Schema>& schema,
                                                          const ::parquet::SchemaDescriptor& descriptor) {
  const GroupNode* root = descriptor.group_node();
  // Fields are matched by position, so a schema with a different number of fields than the file's
  // root is returned untouched.
  if (schema == nullptr || root == nullptr || root->field_count() != schema->num_fields()) return schema;
  arrow::FieldVector fields;
  bool changed = false;
  for (int i = 0; i < schema->num_fields(); ++i) {
    auto [field, restored] = restore_variant_extension(schema->field(i), *root->field(i));
    changed = changed || restored;
    fields.push_back(std::move(field));
  }
  if (!changed) return schema;
  // The schema's own metadata is passed on explicitly, since a schema built from fields alone
  // would lose it.
  return arrow::schema(std::move(fields), schema->metadata());
}

}  // namespace kestrum::parquet_bridge
