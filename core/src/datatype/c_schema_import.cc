#include "kestrum/datatype/c_schema_import.h"

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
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
#include "kestrum/string/ascii.h"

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

// Walks the metadata of a node: a 32-bit count, then per pair a 32-bit
// length and the key's bytes, a 32-bit length and the value's bytes. `begin`
// hears the count, `pair` each key and value in order (views of the bytes).
template <class Begin, class Pair>
Status walk_metadata(const char* bytes, Begin begin, Pair pair) {
  if (bytes == nullptr) return ok();
  auto read_i32 = [&bytes]() {
    int32_t v = 0;
    std::memcpy(&v, bytes, sizeof v);
    bytes += sizeof v;
    return v;
  };
  const int32_t count = read_i32();
  if (count < 0) return invalid(fmt::format("an Arrow C schema's metadata holds {} entries", count));
  begin(static_cast<std::size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    std::string_view texts[2];
    for (std::string_view& text : texts) {
      const int32_t length = read_i32();
      if (length < 0) return invalid(fmt::format("an Arrow C schema's metadata holds a text of {} bytes", length));
      text = std::string_view(bytes, static_cast<std::size_t>(length));
      bytes += length;
    }
    pair(texts[0], texts[1]);
  }
  return ok();
}

// The size of a node's metadata encoding, or 0 when it states a negative
// count or length (which the walk refuses).
std::size_t encoded_size(const char* bytes) {
  const char* end = bytes;
  Status walked = walk_metadata(
      bytes, [](std::size_t) {}, [&end](std::string_view, std::string_view value) { end = value.data() + value.size(); });
  return walked ? static_cast<std::size_t>(end - bytes) : 0;
}

Result<ArrowMetadata> read_metadata(const char* bytes) {
  if (bytes == nullptr) return ArrowMetadata();
  std::vector<std::string> keys, values;
  KS_TRY(walk_metadata(
      bytes,
      [&](std::size_t count) {
        keys.reserve(count);
        values.reserve(count);
      },
      [&](std::string_view key, std::string_view value) {
        keys.emplace_back(key);
        values.emplace_back(value);
      }));
  return ArrowMetadata(arrow::key_value_metadata(std::move(keys), std::move(values)));
}

// The value of the first entry under `key` in a node's metadata, read in
// place (nothing is copied), or nothing; the same refusals as read_metadata.
Result<std::optional<std::string_view>> find_metadata_value(const char* bytes, std::string_view key) {
  std::optional<std::string_view> found;
  KS_TRY(walk_metadata(
      bytes, [](std::size_t) {},
      [&](std::string_view k, std::string_view value) {
        if (!found && k == key) found = value;
      }));
  return found;
}

using Entries = std::vector<std::pair<Text, Text>>;

constexpr std::string_view kExtensionNameKey = "ARROW:extension:name";

// The entries of a node's metadata as texts (invalid UTF-8 replaced), read
// straight from its bytes, or nothing when they name an extension (which
// Arrow's importer may resolve into a type); the same refusals as
// read_metadata.
Result<std::optional<DecodedNode>> read_plain_entries(const char* bytes) {
  DecodedNode node;
  bool extension = false;
  // Metadata is mostly ASCII, lengths included: then one pass over the whole
  // encoding settles every text, else each text is checked once, copied as
  // it is or mended.
  const bool ascii = string::is_ascii_bytes(bytes, encoded_size(bytes));
  auto text_of = [&node, ascii](std::string_view text) {
    if (ascii || is_valid_utf8(text)) return Text::copy_unchecked(text);
    node.exact = false;
    return Text::from_lossy(text);
  };
  KS_TRY(walk_metadata(
      bytes,
      [&](std::size_t count) { node.entries.reserve(count); },
      [&](std::string_view key, std::string_view value) {
        extension = extension || key == kExtensionNameKey;
        node.entries.emplace_back(text_of(key), text_of(value));
      }));
  if (extension) return std::optional<DecodedNode>();
  return std::optional<DecodedNode>(std::move(node));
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

// ---- Extension names Arrow's importer would refuse ------------------------------------
//
// Arrow's importer builds a registered extension type (arrow.uuid, ...)
// from a node's "ARROW:extension:name" entry and fails the whole import when
// the node's storage is not that type's. Such a node is an ordinary field
// that carries the entries: it is imported from a stand-in node whose
// metadata names the extension under a hidden key, which is renamed back in
// the imported field.

constexpr char kHiddenKeyBytes[] = "\0kestrum-hidden:ARROW:extension:name";
constexpr std::string_view kHiddenExtensionNameKey(kHiddenKeyBytes, sizeof kHiddenKeyBytes - 1);

// Whether the node names a registered extension its storage format cannot hold.
bool extension_misfits(const ArrowSchema& s, std::string_view name) {
  if (arrow::GetExtensionType(std::string(name)) == nullptr) return false;
  const std::string_view format(s.format);
  if (name == "arrow.uuid") return format != "w:16";
  if (name == "arrow.json") return format != "u" && format != "U" && format != "vu";
  if (name == "arrow.bool8") return format != "c";
  return false;
}

std::string encode_metadata(const arrow::KeyValueMetadata& metadata) {
  std::string out;
  auto put_i32 = [&out](int64_t v) {
    const auto n = static_cast<int32_t>(v);
    out.append(reinterpret_cast<const char*>(&n), sizeof n);
  };
  put_i32(metadata.size());
  for (int64_t i = 0; i < metadata.size(); ++i) {
    for (const std::string* text : {&metadata.key(i), &metadata.value(i)}) {
      put_i32(static_cast<int64_t>(text->size()));
      out.append(*text);
    }
  }
  return out;
}

// A node imported in place of one that misfits, and the pointer to put back.
struct StandIn {
  ArrowSchema node{};
  std::string metadata;
  ArrowSchema** slot = nullptr;  // where the original node is linked, if not the root
  ArrowSchema* original = nullptr;
};

void no_release(ArrowSchema* s) { s->release = nullptr; }

// Links stand-ins for every misfitting node below (and including) `s`;
// `slot` is the pointer through which its parent reaches it.
Status place_stand_ins(ArrowSchema* s, ArrowSchema** slot, std::vector<std::unique_ptr<StandIn>>& out) {
  for (int64_t i = 0; i < s->n_children; ++i) KS_TRY(place_stand_ins(s->children[i], &s->children[i], out));
  if (s->dictionary != nullptr) KS_TRY(place_stand_ins(s->dictionary, &s->dictionary, out));
  // Most nodes name no extension: their metadata is only looked through,
  // never copied.
  KS_ASSIGN_OR_RETURN(std::optional<std::string_view> extension, find_metadata_value(s->metadata, kExtensionNameKey));
  if (!extension || !extension_misfits(*s, *extension)) return {};
  KS_ASSIGN_OR_RETURN(ArrowMetadata metadata, read_metadata(s->metadata));
  std::vector<std::string> keys = metadata->keys();
  for (std::string& key : keys) {
    if (key == kExtensionNameKey) key = std::string(kHiddenExtensionNameKey);
  }
  auto stand_in = std::make_unique<StandIn>();
  stand_in->metadata = encode_metadata(arrow::KeyValueMetadata(std::move(keys), metadata->values()));
  stand_in->node = *s;
  stand_in->node.metadata = stand_in->metadata.data();
  stand_in->node.release = &no_release;
  stand_in->node.private_data = nullptr;
  stand_in->slot = slot;
  stand_in->original = s;
  if (slot != nullptr) *slot = &stand_in->node;
  out.push_back(std::move(stand_in));
  return {};
}

ArrowMetadata unhidden(const ArrowMetadata& metadata) {
  if (!metadata) return metadata;
  const int index = metadata->FindKey(std::string(kHiddenExtensionNameKey));
  if (index < 0) return metadata;
  std::vector<std::string> keys = metadata->keys();
  keys[static_cast<std::size_t>(index)] = std::string(kExtensionNameKey);
  return ArrowMetadata(arrow::key_value_metadata(std::move(keys), metadata->values()));
}

// The imported field with every hidden extension name renamed back.
std::shared_ptr<arrow::Field> unhide(const std::shared_ptr<arrow::Field>& field) {
  const ArrowType& type = field->type();
  ArrowType rebuilt = type;
  if (type->id() != arrow::Type::EXTENSION && type->id() != arrow::Type::DICTIONARY && type->num_fields() > 0) {
    arrow::FieldVector children;
    bool changed = false;
    for (const std::shared_ptr<arrow::Field>& child : type->fields()) {
      children.push_back(unhide(child));
      changed = changed || children.back() != child;
    }
    if (changed) rebuilt = arrow_type_with_fields(type, children);
  }
  ArrowMetadata metadata = unhidden(field->metadata());
  if (rebuilt == type && metadata == field->metadata()) return field;
  return arrow::field(field->name(), rebuilt, field->nullable(), metadata);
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

namespace {

// ---- Metadata decoded apart from Arrow's importer --------------------------------------
//
// When the import is read into a Field, Arrow's importer reads a copy of the
// tree in which every node whose metadata names no extension goes without
// it: the importer would only copy those bytes into strings. Their entries
// are decoded once, straight into texts, and the field reading takes them
// for the imported field that stands for the node.

// The entries decoded in one import, by the imported field each belongs to
// (sorted by address once the import is done).
struct DecodedEntries {
  std::vector<std::pair<const arrow::Field*, DecodedNode>> by_field;
};

struct Mirror {
  std::deque<ArrowSchema> nodes;
  std::deque<std::vector<ArrowSchema*>> children;
  // Per node of the producer's tree, in walk order (the node, its children,
  // its dictionary): the entries taken off its copy.
  std::vector<std::optional<DecodedNode>> entries;
};

// `kept`: the node's metadata goes to the importer as it is (a dictionary
// node's, which the importer ignores, and a run-end node's children's, which
// it drops).
Result<ArrowSchema*> mirror_node(const ArrowSchema& s, Mirror& m, bool kept) {
  ArrowSchema& copy = m.nodes.emplace_back(s);
  copy.release = &no_release;
  copy.private_data = nullptr;
  const std::size_t at = m.entries.size();
  m.entries.emplace_back();
  if (!kept && s.metadata != nullptr) {
    KS_ASSIGN_OR_RETURN(m.entries[at], read_plain_entries(s.metadata));
    if (m.entries[at]) copy.metadata = nullptr;
  }
  if (s.n_children > 0) {
    std::vector<ArrowSchema*>& kids = m.children.emplace_back(static_cast<std::size_t>(s.n_children));
    for (int64_t i = 0; i < s.n_children; ++i) {
      KS_ASSIGN_OR_RETURN(kids[static_cast<std::size_t>(i)],
                          mirror_node(*s.children[i], m, std::string_view(s.format) == "+r"));
    }
    copy.children = kids.data();
  }
  if (s.dictionary != nullptr) {
    KS_ASSIGN_OR_RETURN(copy.dictionary, mirror_node(*s.dictionary, m, true));
  }
  return &copy;
}

// Pairs each node's entries with the imported field that stands for it,
// walking the producer's tree in the order it was mirrored. `field` is null
// for a dictionary node, which `type` (the dictionary's value type) stands
// for.
Status place_entries(const arrow::Field* field, const arrow::DataType& type, const ArrowSchema& s, Mirror& m,
                     std::size_t& next, DecodedEntries& out) {
  const std::size_t at = next++;
  if (m.entries[at]) {
    if (field == nullptr) return invalid("an Arrow C schema node's metadata has no imported field to go to");
    out.by_field.emplace_back(field, std::move(*m.entries[at]));
  }
  const arrow::DataType* inner = &type;
  if (inner->id() == arrow::Type::EXTENSION) inner = static_cast<const arrow::ExtensionType&>(*inner).storage_type().get();
  if (s.dictionary == nullptr || inner->id() != arrow::Type::DICTIONARY) {
    if (inner->num_fields() != s.n_children) {
      return invalid("an imported Arrow field does not hold the children of its C schema node");
    }
    for (int64_t i = 0; i < s.n_children; ++i) {
      const std::shared_ptr<arrow::Field>& child = inner->field(static_cast<int>(i));
      KS_TRY(place_entries(child.get(), *child->type(), *s.children[i], m, next, out));
    }
  }
  if (s.dictionary != nullptr) {
    if (inner->id() != arrow::Type::DICTIONARY) {
      return invalid("an imported Arrow field does not hold the dictionary of its C schema node");
    }
    KS_TRY(place_entries(nullptr, *static_cast<const arrow::DictionaryType&>(*inner).value_type(), *s.dictionary, m,
                         next, out));
  }
  return ok();
}

thread_local DecodedEntries* t_decoded = nullptr;

// The decoded entries stand for the field reading while it runs.
struct DecodedInScope {
  DecodedEntries* previous;
  explicit DecodedInScope(DecodedEntries* entries) : previous(t_decoded) { t_decoded = entries; }
  ~DecodedInScope() { t_decoded = previous; }
  DecodedInScope(const DecodedInScope&) = delete;
  DecodedInScope& operator=(const DecodedInScope&) = delete;
};

// The import of a checked, unreleased schema; the caller releases it. With
// `decoded`, the metadata of nodes that name no extension is decoded into it
// (by imported field) instead of being imported.
Result<std::shared_ptr<arrow::Field>> import_tree(ArrowSchema* schema, DecodedEntries* decoded) {
  if (schema->release == nullptr) return invalid("the Arrow C schema was already released");
  KS_ASSIGN_OR_RETURN(bool holds_map, check_node(*schema, 0));
  Node shape;
  if (holds_map) {
    KS_ASSIGN_OR_RETURN(shape, read_shape(*schema));
  }
  Mirror mirror;
  ArrowSchema* imported = schema;
  if (decoded != nullptr) {
    KS_ASSIGN_OR_RETURN(imported, mirror_node(*schema, mirror, false));
  }
  std::vector<std::unique_ptr<StandIn>> stand_ins;
  Status placed = place_stand_ins(imported, nullptr, stand_ins);
  for (const auto& stand_in : stand_ins) {
    if (stand_in->slot == nullptr) imported = &stand_in->node;
  }
  // Arrow's importer runs only over a tree whose stand-ins were all placed
  // (a node's metadata that cannot be read refuses the placing).
  std::optional<arrow::Result<std::shared_ptr<arrow::Field>>> read;
  if (placed) read.emplace(arrow::ImportField(imported));
  // The producer's tree is as it was before it is released.
  for (auto it = stand_ins.rbegin(); it != stand_ins.rend(); ++it) {
    if ((*it)->slot != nullptr) *(*it)->slot = (*it)->original;
  }
  if (!placed) return std::move(placed.error());
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Field> field, arrow_value(std::move(*read)));
  if (!stand_ins.empty()) field = unhide(field);
  if (holds_map) {
    KS_ASSIGN_OR_RETURN(ArrowType type, restore(field->type(), shape));
    if (type != field->type()) field = field->WithType(type);
  }
  if (decoded != nullptr) {
    std::size_t next = 0;
    KS_TRY(place_entries(field.get(), *field->type(), *schema, mirror, next, *decoded));
    std::sort(decoded->by_field.begin(), decoded->by_field.end(),
              [](const auto& a, const auto& b) { return std::less<const arrow::Field*>()(a.first, b.first); });
  }
  return field;
}

struct ReleaseAtEnd {
  ArrowSchema* s;
  ~ReleaseAtEnd() {
    if (s->release != nullptr) s->release(s);
  }
};

}  // namespace

Result<std::shared_ptr<arrow::Field>> import_c_schema_field(ArrowSchema* schema) {
  ReleaseAtEnd release{schema};
  return import_tree(schema, nullptr);
}

Result<Field> field_from_c_schema(ArrowSchema* schema) {
  ReleaseAtEnd release{schema};
  DecodedEntries decoded;
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Field> field, import_tree(schema, &decoded));
  DecodedInScope scope(&decoded);
  if (std::optional<DecodedNode> root = take_decoded_entries(*field)) {
    bool verbatim = root->exact;
    return field_from_arrow_entries(*field, std::move(root->entries), 0, &verbatim);
  }
  return field_from_arrow(*field, 0);
}

std::optional<DecodedNode> take_decoded_entries(const arrow::Field& field) {
  if (t_decoded == nullptr) return std::nullopt;
  auto& by_field = t_decoded->by_field;
  auto it = std::lower_bound(by_field.begin(), by_field.end(), &field, [](const auto& entry, const arrow::Field* f) {
    return std::less<const arrow::Field*>()(entry.first, f);
  });
  if (it == by_field.end() || it->first != &field) return std::nullopt;
  return std::move(it->second);
}

}  // namespace kestrum::datatype
