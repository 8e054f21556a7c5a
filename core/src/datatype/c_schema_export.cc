// Data types written straight into an Arrow C data interface schema.
//
// The tree is walked twice: once to check that every node is one this writer
// handles and to size the block, then once to write the nodes into it. The
// block is one allocation: a small header, the nodes in depth-first order,
// the child pointer lists, and the names. The formats of kinds without
// parameters point at static texts; the parameterized ones are written into
// the block beside the names. No node carries a metadata buffer.
#include "kestrum/datatype/c_schema_export.h"

#include <arrow/c/abi.h>
#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <string_view>

#include "kestrum/datatype/arrow_projection.h"
#include "kestrum/datatype/children.h"
#include "kestrum/datatype/params.h"
#include "kestrum/datatype/timezone_id.h"
#include "kestrum/field/field.h"

namespace kestrum::datatype {

namespace {

using Tag = DataTypeKindTag;

// The head of a block; the nodes, child pointers and texts follow it. Every
// node counts once in `live`; whoever releases the last one frees the block.
struct ExportBlock {
  std::atomic<std::size_t> live;
};

// The format of a node whose kind has no parameters, or empty. Each is a
// NUL-terminated literal, handed to the consumer as it is.
constexpr std::string_view plain_format_of(Tag tag) noexcept {
  switch (tag) {
    case Tag::Null: return "n";
    case Tag::Boolean: return "b";
    case Tag::Int8: return "c";
    case Tag::UInt8: return "C";
    case Tag::Int16: return "s";
    case Tag::UInt16: return "S";
    case Tag::Int32: return "i";
    case Tag::UInt32: return "I";
    case Tag::Int64: return "l";
    case Tag::UInt64: return "L";
    case Tag::Float16: return "e";
    case Tag::Float32: return "f";
    case Tag::Float64: return "g";
    case Tag::Date32: return "tdD";
    case Tag::Date64: return "tdm";
    case Tag::Binary: return "z";
    case Tag::LargeBinary: return "Z";
    case Tag::BinaryView: return "vz";
    case Tag::Utf8String: return "u";
    case Tag::LargeUtf8String: return "U";
    case Tag::Utf8StringView: return "vu";
    case Tag::Serie: return "+l";
    case Tag::LargeSerie: return "+L";
    case Tag::SerieView: return "+vl";
    case Tag::LargeSerieView: return "+vL";
    case Tag::Struct: return "+s";
    default: return {};
  }
}

// The same, by table: each node asks twice.
constexpr auto kPlainFormats = [] {
  std::array<std::string_view, 256> table{};
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = plain_format_of(static_cast<Tag>(i));
  return table;
}();

std::string_view plain_format(Tag tag) noexcept { return kPlainFormats[static_cast<uint8_t>(tag)]; }

char resolution_letter(TimeUnit unit) noexcept {
  switch (unit) {
    case TimeUnit::Second: return 's';
    case TimeUnit::Millisecond: return 'm';
    case TimeUnit::Microsecond: return 'u';
    case TimeUnit::Nanosecond: return 'n';
    default: return 0;
  }
}

// The format of a parameterized node written into `out` (emptied first);
// false when the node is left to the projection.
bool parameterized_format(const DataType& dtype, std::string& out) {
  out.clear();
  const Tag tag = dtype.tag();
  switch (tag) {
    case Tag::DateTime64: {
      const char unit = resolution_letter(dtype.unit());
      if (unit == 0) return false;
      out.append("ts").push_back(unit);
      out.push_back(':');
      if (dtype.timezone() != kNaiveZoneId) out.append(timezone_id_name(dtype.timezone()));
      return true;
    }
    case Tag::Time32:
      if (dtype.unit() == TimeUnit::Second) return out.assign("tts"), true;
      if (dtype.unit() == TimeUnit::Millisecond) return out.assign("ttm"), true;
      return false;
    case Tag::Time64:
      if (dtype.unit() == TimeUnit::Microsecond) return out.assign("ttu"), true;
      if (dtype.unit() == TimeUnit::Nanosecond) return out.assign("ttn"), true;
      return false;
    case Tag::Duration32:
    case Tag::Duration64: {
      const char unit = resolution_letter(dtype.unit());
      if (unit == 0) return false;
      out.append("tD").push_back(unit);
      return true;
    }
    case Tag::Interval:
      if (dtype.unit() == TimeUnit::YearMonth) return out.assign("tiM"), true;
      if (dtype.unit() == TimeUnit::DayTime) return out.assign("tiD"), true;
      if (dtype.unit() == TimeUnit::MonthDayNano) return out.assign("tin"), true;
      return false;
    case Tag::FixedBinary: {
      const uint32_t width = dtype.width_word();
      if (width == 0 || width >= (uint32_t{1} << 31)) return false;
      fmt::format_to(std::back_inserter(out), "w:{}", width);
      return true;
    }
    case Tag::FixedSizeSerie: {
      const auto size = static_cast<int32_t>(dtype.width_word());
      if (!check_fixed_size_length(size)) return false;
      fmt::format_to(std::back_inserter(out), "+w:{}", size);
      return true;
    }
    case Tag::Decimal32:
    case Tag::Decimal64:
    case Tag::Decimal128:
    case Tag::Decimal256: {
      static constexpr std::pair<uint8_t, int> kWidths[] = {{9, 32}, {18, 64}, {38, 128}, {76, 256}};
      const auto [largest, bits] = kWidths[static_cast<uint8_t>(tag) - static_cast<uint8_t>(Tag::Decimal32)];
      if (!check_decimal_precision_scale("Decimal", dtype.precision(), dtype.scale(), largest)) return false;
      if (bits == 128) {
        fmt::format_to(std::back_inserter(out), "d:{},{}", dtype.precision(), dtype.scale());
      } else {
        fmt::format_to(std::back_inserter(out), "d:{},{},{}", dtype.precision(), dtype.scale(), bits);
      }
      return true;
    }
    default:
      return false;
  }
}

// The children of a node this writer handles (a serie's item, a struct's
// fields), or an empty span.
std::span<const Field> node_children(const DataType& dtype) noexcept {
  if (dtype.tag() == Tag::Struct) return dtype.struct_fields();
  if (const Field* item = dtype.item_field()) return {item, 1};
  return {};
}

struct SchemaSizes {
  std::size_t nodes = 0;
  std::size_t child_pointers = 0;
  std::size_t text_bytes = 0;
};

// Counts what the tree needs; false when a node is left to the projection.
bool measure(const DataType& dtype, std::string_view name, SchemaSizes& sizes, std::string& scratch, uint32_t depth) {
  if (depth >= kArrowImportDepthLimit) return false;
  if (name.find('\0') != std::string_view::npos) return false;
  if (plain_format(dtype.tag()).empty()) {
    if (!parameterized_format(dtype, scratch)) return false;
    sizes.text_bytes += scratch.size() + 1;
  }
  ++sizes.nodes;
  if (!name.empty()) sizes.text_bytes += name.size() + 1;
  std::span<const Field> children = node_children(dtype);
  sizes.child_pointers += children.size();
  for (const Field& child : children) {
    if (!child.metadata().empty()) return false;
    if (!measure(child.dtype(), child.name().view(), sizes, scratch, depth + 1)) return false;
  }
  return true;
}

void release_exported(ArrowSchema* schema);

struct SchemaWriter {
  ExportBlock* block;
  ArrowSchema* nodes;
  ArrowSchema** child_pointers;
  char* texts;
  std::size_t next_node = 0;
  std::size_t next_child = 0;
  std::string scratch{};

  const char* copy_text(std::string_view text) {
    if (text.empty()) return "";
    char* at = texts;
    std::memcpy(at, text.data(), text.size());
    at[text.size()] = '\0';
    texts += text.size() + 1;
    return at;
  }

  // Writes the node and its subtree at the next slots (all checked by
  // `measure` already).
  void write(const DataType& dtype, std::string_view name, bool nullable) {
    ArrowSchema& node = nodes[next_node++];
    if (std::string_view plain = plain_format(dtype.tag()); !plain.empty()) {
      node.format = plain.data();
    } else {
      parameterized_format(dtype, scratch);
      node.format = copy_text(scratch);
    }
    node.name = copy_text(name);
    node.metadata = nullptr;
    node.flags = nullable ? ARROW_FLAG_NULLABLE : 0;
    node.dictionary = nullptr;
    node.release = &release_exported;
    node.private_data = block;
    std::span<const Field> children = node_children(dtype);
    node.n_children = static_cast<int64_t>(children.size());
    if (children.empty()) {
      node.children = nullptr;
      return;
    }
    ArrowSchema** list = child_pointers + next_child;
    next_child += children.size();
    node.children = list;
    for (std::size_t k = 0; k < children.size(); ++k) {
      list[k] = &nodes[next_node];
      const Field& child = children[k];
      write(child.dtype(), child.name().view(), child.nullable());
    }
  }
};

// Marks `schema` and the nodes under it that are still in `block` released,
// releasing any child moved elsewhere by its own callback; answers how many
// nodes of the block this released.
std::size_t release_in_block(ArrowSchema* schema, const ExportBlock* block) {
  std::size_t released = 1;
  for (int64_t i = 0; i < schema->n_children; ++i) {
    ArrowSchema* child = schema->children[i];
    if (child->release == nullptr) continue;
    if (child->release == &release_exported && child->private_data == block) {
      released += release_in_block(child, block);
    } else {
      child->release(child);
    }
  }
  schema->release = nullptr;
  return released;
}

void release_exported(ArrowSchema* schema) {
  if (schema->release == nullptr) return;
  auto* block = static_cast<ExportBlock*>(schema->private_data);
  const std::size_t released = release_in_block(schema, block);
  if (block->live.fetch_sub(released, std::memory_order_acq_rel) == released) {
    block->~ExportBlock();
    ::operator delete(block);
  }
}

constexpr std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

}  // namespace

bool export_plain_c_schema(const DataType& dtype, std::string_view name, bool nullable, ArrowSchema* out) {
  SchemaSizes sizes;
  std::string scratch;
  if (!measure(dtype, name, sizes, scratch, 0)) return false;
  static_assert(alignof(ArrowSchema) <= alignof(std::max_align_t));
  const std::size_t nodes_at = round_up(sizeof(ExportBlock), alignof(ArrowSchema));
  const std::size_t pointers_at = nodes_at + sizes.nodes * sizeof(ArrowSchema);
  const std::size_t texts_at = pointers_at + sizes.child_pointers * sizeof(ArrowSchema*);
  char* memory = static_cast<char*>(::operator new(texts_at + sizes.text_bytes));
  auto* block = new (memory) ExportBlock{sizes.nodes};
  SchemaWriter writer{block, reinterpret_cast<ArrowSchema*>(memory + nodes_at),
                reinterpret_cast<ArrowSchema**>(memory + pointers_at), memory + texts_at};
  writer.scratch = std::move(scratch);
  writer.write(dtype, name, nullable);
  // The root is handed over by value; its slot in the block stays unused.
  *out = writer.nodes[0];
  writer.nodes[0].release = nullptr;
  return true;
}

}  // namespace kestrum::datatype
