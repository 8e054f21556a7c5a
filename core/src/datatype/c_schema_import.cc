#include "kestrum/datatype/c_schema_import.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <arrow/c/abi.h>
#include <arrow/c/bridge.h>
#include <arrow/extension_type.h>
#include <arrow/type.h>
#include <arrow/util/key_value_metadata.h>
#include <fmt/format.h>

#include "kestrum/datatype/arrow_projection.h"
#include "kestrum/error/try.h"

namespace kestrum::datatype {

namespace {

using ArrowType = std::shared_ptr<arrow::DataType>;
using ArrowMetadata = std::shared_ptr<const arrow::KeyValueMetadata>;

Error invalid(std::string reason) { return Error::invalid_data_type("ArrowImport", Text::from_lossy(reason)); }

// What the importer loses of one child of a map: its name, nullability and
// metadata.
struct MapChild {
  std::string name;
  bool nullable = true;
  ArrowMetadata metadata;
};

// The shape of a schema node, kept only for trees that hold a map: enough to
// find each map again in the imported type and put its children back.
struct Node {
  bool holds_map = false;
  std::vector<Node> children;
  std::unique_ptr<Node> dictionary;
  MapChild map[3];  // entries, key, value; used when the node is a map
};

bool is_map(const ArrowSchema& s) { return std::string_view(s.format) == "+m"; }

// The checks, depth first; answers whether a map lies in the tree.
Result<bool> check_node(const ArrowSchema& s, uint32_t depth) {
  KS_TRY(check_arrow_import_depth(depth));
  if (s.format == nullptr) return invalid("an Arrow C schema node has no format");
  if (s.n_children < 0) return invalid(fmt::format("an Arrow C schema node has {} children", s.n_children));
  if (s.n_children > 0 && s.children == nullptr) return invalid("an Arrow C schema node has no children array");
  bool holds_map = is_map(s);
  for (int64_t i = 0; i < s.n_children; ++i) {
    if (s.children[i] == nullptr) return invalid(fmt::format("an Arrow C schema node has no child {}", i));
    KS_ASSIGN_OR_RETURN(bool below, check_node(*s.children[i], depth + 1));
    holds_map = holds_map || below;
  }
  if (s.dictionary != nullptr) {
    KS_ASSIGN_OR_RETURN(bool below, check_node(*s.dictionary, depth + 1));
    holds_map = holds_map || below;
  }
  return holds_map;
}

// The metadata of a node: a 32-bit count, then per pair a 32-bit length and
// the key's bytes, a 32-bit length and the value's bytes.
Result<ArrowMetadata> read_metadata(const char* bytes) {
  if (bytes == nullptr) return ArrowMetadata();
  auto read_i32 = [&bytes]() {
    int32_t v = 0;
    std::memcpy(&v, bytes, sizeof v);
    bytes += sizeof v;
    return v;
  };
  const int32_t count = read_i32();
  if (count < 0) return invalid(fmt::format("an Arrow C schema's metadata holds {} entries", count));
  std::vector<std::string> keys, values;
  for (int32_t i = 0; i < count; ++i) {
    for (auto* out : {&keys, &values}) {
      const int32_t length = read_i32();
      if (length < 0) return invalid(fmt::format("an Arrow C schema's metadata holds a text of {} bytes", length));
      out->emplace_back(bytes, static_cast<std::size_t>(length));
      bytes += length;
    }
  }
  return ArrowMetadata(arrow::key_value_metadata(std::move(keys), std::move(values)));
}

Result<MapChild> map_child(const ArrowSchema& s) {
  MapChild child;
  child.name = s.name ? s.name : "";
  child.nullable = (s.flags & ARROW_FLAG_NULLABLE) != 0;
  KS_ASSIGN_OR_RETURN(child.metadata, read_metadata(s.metadata));
  return child;
}

Result<Node> read_shape(const ArrowSchema& s) {
  Node node;
  node.holds_map = true;
  node.children.reserve(static_cast<std::size_t>(s.n_children));
  for (int64_t i = 0; i < s.n_children; ++i) {
    KS_ASSIGN_OR_RETURN(Node child, read_shape(*s.children[i]));
    node.children.push_back(std::move(child));
  }
  if (s.dictionary != nullptr) {
    KS_ASSIGN_OR_RETURN(Node value, read_shape(*s.dictionary));
    node.dictionary = std::make_unique<Node>(std::move(value));
  }
  // Only the nodes on a path to a map are rebuilt.
  bool below = is_map(s) || (node.dictionary && node.dictionary->holds_map);
  for (const Node& child : node.children) below = below || child.holds_map;
  node.holds_map = below;
  if (is_map(s) && s.n_children == 1 && s.children[0]->n_children == 2) {
    const ArrowSchema& entries = *s.children[0];
    KS_ASSIGN_OR_RETURN(node.map[0], map_child(entries));
    KS_ASSIGN_OR_RETURN(node.map[1], map_child(*entries.children[0]));
    KS_ASSIGN_OR_RETURN(node.map[2], map_child(*entries.children[1]));
  }
  return node;
}

template <class T>
Result<T> arrow_value(arrow::Result<T> r) {
  if (!r.ok()) return Error::arrow(r.status());
  return std::move(*r);
}

// The imported type with the children of its maps as the schema named them.
Result<ArrowType> restore(const ArrowType& type, const Node& node) {
  if (!node.holds_map) return type;
  if (type->id() == arrow::Type::EXTENSION) {
    const auto& ext = static_cast<const arrow::ExtensionType&>(*type);
    KS_ASSIGN_OR_RETURN(ArrowType storage, restore(ext.storage_type(), node));
    if (storage == ext.storage_type()) return type;
    return arrow_value(ext.Deserialize(storage, ext.Serialize()));
  }
  if (type->id() == arrow::Type::DICTIONARY) {
    const auto& d = static_cast<const arrow::DictionaryType&>(*type);
    if (!node.dictionary) return type;
    KS_ASSIGN_OR_RETURN(ArrowType value, restore(d.value_type(), *node.dictionary));
    return arrow_value(arrow::DictionaryType::Make(d.index_type(), value, d.ordered()));
  }
  if (static_cast<std::size_t>(type->num_fields()) != node.children.size()) return type;
  arrow::FieldVector fields;
  fields.reserve(node.children.size());
  for (std::size_t i = 0; i < node.children.size(); ++i) {
    const std::shared_ptr<arrow::Field>& f = type->field(static_cast<int>(i));
    KS_ASSIGN_OR_RETURN(ArrowType child, restore(f->type(), node.children[i]));
    fields.push_back(child == f->type() ? f : f->WithType(child));
  }
  switch (type->id()) {
    case arrow::Type::MAP: {
      const auto& entries_type = *fields[0]->type();
      if (entries_type.num_fields() != 2) return type;
      const MapChild& e = node.map[0];
      const MapChild& k = node.map[1];
      const MapChild& v = node.map[2];
      // Map keys are never null, whatever the schema says (as the importer has it).
      auto key = arrow::field(k.name, entries_type.field(0)->type(), false, k.metadata);
      auto value = arrow::field(v.name, entries_type.field(1)->type(), v.nullable, v.metadata);
      auto entries = arrow::field(e.name, arrow::struct_({key, value}), false, e.metadata);
      return arrow_value(arrow::MapType::Make(entries, static_cast<const arrow::MapType&>(*type).keys_sorted()));
    }
    default: return arrow_type_with_fields(type, fields);
  }
}

}  // namespace

std::shared_ptr<arrow::DataType> arrow_type_with_fields(const std::shared_ptr<arrow::DataType>& type,
                                                        const std::vector<std::shared_ptr<arrow::Field>>& fields) {
  if (static_cast<std::size_t>(type->num_fields()) != fields.size()) return type;
  switch (type->id()) {
    case arrow::Type::LIST: return arrow::list(fields[0]);
    case arrow::Type::LARGE_LIST: return arrow::large_list(fields[0]);
    case arrow::Type::LIST_VIEW: return arrow::list_view(fields[0]);
    case arrow::Type::LARGE_LIST_VIEW: return arrow::large_list_view(fields[0]);
    case arrow::Type::FIXED_SIZE_LIST:
      return arrow::fixed_size_list(fields[0], static_cast<const arrow::FixedSizeListType&>(*type).list_size());
    case arrow::Type::STRUCT: return arrow::struct_(fields);
    case arrow::Type::SPARSE_UNION:
      return arrow::sparse_union(fields, static_cast<const arrow::UnionType&>(*type).type_codes());
    case arrow::Type::DENSE_UNION:
      return arrow::dense_union(fields, static_cast<const arrow::UnionType&>(*type).type_codes());
    case arrow::Type::RUN_END_ENCODED: return arrow::run_end_encoded(fields[0]->type(), fields[1]->type());
    case arrow::Type::MAP:
      return std::make_shared<arrow::MapType>(fields[0], static_cast<const arrow::MapType&>(*type).keys_sorted());
    default: return type;
  }
}

Status check_c_schema(const ArrowSchema& schema) {
  KS_TRY(check_node(schema, 0));
  return {};
}

Result<std::shared_ptr<arrow::Field>> import_c_schema_field(ArrowSchema* schema) {
  struct Release {
    ArrowSchema* s;
    ~Release() {
      if (s->release != nullptr) s->release(s);
    }
  } release{schema};
  if (schema->release == nullptr) return invalid("the Arrow C schema was already released");
  KS_ASSIGN_OR_RETURN(bool holds_map, check_node(*schema, 0));
  Node shape;
  if (holds_map) {
    KS_ASSIGN_OR_RETURN(shape, read_shape(*schema));
  }
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Field> field, arrow_value(arrow::ImportField(schema)));
  if (!holds_map) return field;
  KS_ASSIGN_OR_RETURN(ArrowType type, restore(field->type(), shape));
  return type == field->type() ? field : field->WithType(type);
}

}  // namespace kestrum::datatype
