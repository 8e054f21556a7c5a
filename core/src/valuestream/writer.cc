/*
 * Encodes a scalar and everything nested in it as bytes, depth first and in reading order. The
 * version byte comes first, then a loop over an explicit stack writes each container's tag and
 * count ahead of its children and hands childless values to encode_leaf. All steps append to one
 * output string, so the order of the calls is the layout of the stream. A refusal ends the walk at
 * once and is passed up to the caller.
 */
#include "kestrum/valuestream/writer.h"

#include <zstd.h>

#include <bit>
#include <vector>

#include "kestrum/error/panic.h"
#include "kestrum/error/try.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/leaf/string_value.h"
#include "kestrum/valuestream/format.h"
#include "kestrum/valuestream/text_forms.h"
#include "kestrum/valuestream/value_rules.h"
#include "kestrum/variant/variant.h"

namespace kestrum::valuestream {

using scalar::ScalarKind;

namespace {

// Copies the number's bytes as they lie in memory, so T alone sets the written width and callers
// cast to the exact type first. A uint16_t of 0x0102 comes out as 02 01.
template <class T>
void append_le(std::string& out, T value) {
  static_assert(std::endian::native == std::endian::little, "the stream's fixed-width numbers are little-endian");
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.append(bytes, sizeof(T));
}

void append_i256(std::string& out, const int256::I256& v) {
  for (uint64_t word : v.words()) append_le(out, word);
}

// Names carry a byte length and no block marker, so unlike blocks they are never compressed.
void append_name(std::string& out, std::string_view name) {
  write_stream_varint(out, name.size());
  out.append(name);
}

// One item of the work stack: a value to encode or a record field name to
// write, both borrowed from the value being written.
struct WorkItem {
  // Exactly one of `value` and `name` is set; the loop tests `name` first.
  const Scalar* value = nullptr;
  const Text* name = nullptr;
  // The number of containers around the item, 0 for the outermost value. Name items carry it too,
  // but it is not checked for them.
  uint32_t depth = 0;
};

Error too_deep() {
  return Error::invalid_record(Text::from_static("$"), Text::from_static("a value nested deeper than the parse limit"));
}

// The payload of a value that holds no children.
Status encode_leaf(const Scalar& v, std::string& out) {
  const ScalarKind kind = v.kind();
  // The string and byte kinds near the end do not use this tag; they derive theirs from the layout
  // index.
  const auto t = static_cast<uint8_t>(scalar::scalar_datatype_id(v));
  switch (kind) {
    case ScalarKind::Null:
      out.push_back(static_cast<char>(t));
      return ok();
    case ScalarKind::Boolean:
      out.push_back(static_cast<char>(t));
      out.push_back(v.as_bool() ? 1 : 0);
      return ok();
    case ScalarKind::Int8:
    case ScalarKind::UInt8:
      out.push_back(static_cast<char>(t));
      // Signed and unsigned kinds share one path: the cast keeps the low bits, and the tag tells
      // the two apart. The wider integers below work the same way.
      append_le(out, static_cast<uint8_t>(v.as_u128()));
      return ok();
    case ScalarKind::Int16:
    case ScalarKind::UInt16:
      out.push_back(static_cast<char>(t));
      append_le(out, static_cast<uint16_t>(v.as_u128()));
      return ok();
    case ScalarKind::Int32:
    case ScalarKind::UInt32:
      out.push_back(static_cast<char>(t));
      append_le(out, static_cast<uint32_t>(v.as_u128()));
      return ok();
    case ScalarKind::Int64:
    case ScalarKind::UInt64:
      out.push_back(static_cast<char>(t));
      append_le(out, static_cast<uint64_t>(v.as_u128()));
      return ok();
    case ScalarKind::Int128:
    case ScalarKind::UInt128:
      out.push_back(static_cast<char>(t));
      append_le(out, v.as_u128());
      return ok();
    case ScalarKind::Float16:
      out.push_back(static_cast<char>(t));
      append_le(out, v.f16_bits());
      return ok();
    case ScalarKind::Float32:
      out.push_back(static_cast<char>(t));
      // Floats are stored as their bit pattern, so a negative zero keeps its sign and a NaN its
      // payload.
      append_le(out, std::bit_cast<uint32_t>(v.as_f32()));
      return ok();
    case ScalarKind::Float64:
      out.push_back(static_cast<char>(t));
      append_le(out, std::bit_cast<uint64_t>(v.as_f64()));
      return ok();
    case ScalarKind::Decimal32:
    case ScalarKind::Decimal64:
    case ScalarKind::Decimal128:
    case ScalarKind::Decimal256: {
      out.push_back(static_cast<char>(t));
      out.push_back(static_cast<char>(v.decimal_scale()));
      const int256::I256 c = v.decimal_coefficient();
      const auto& w = c.words();
      // The coefficient takes the width of its kind: the low 4, 8 or 16 bytes, or all the words
      // for Decimal256. The narrow forms depend on the coefficient fitting its kind.
      if (kind == ScalarKind::Decimal32) append_le(out, static_cast<uint32_t>(w[0]));
      if (kind == ScalarKind::Decimal64) append_le(out, w[0]);
      if (kind == ScalarKind::Decimal128) {
        append_le(out, w[0]);
        append_le(out, w[1]);
      }
      if (kind == ScalarKind::Decimal256) append_i256(out, c);
      return ok();
    }
    case ScalarKind::Date32:
    case ScalarKind::Date64:
    case ScalarKind::Time32:
    case ScalarKind::Time64:
    case ScalarKind::DateTime64:
    case ScalarKind::Duration32:
    case ScalarKind::Duration64: {
      const scalar::TemporalValue tv = v.temporal();
      // Checked before the tag is written, so a refused temporal value adds no bytes of its own.
      KS_TRY(check_temporal_payload(kind, tv.unit, tv.timezone));
      const bool narrow = kind == ScalarKind::Date32 || kind == ScalarKind::Time32 || kind == ScalarKind::Duration32;
      // There are three head layouts: times and datetimes write tag, unit and zone name, durations
      // write tag and unit, and dates write the tag alone.
      if (kind == ScalarKind::Time32 || kind == ScalarKind::Time64 || kind == ScalarKind::DateTime64) {
        write_stream_temporal_head(out, t, tv.unit, timezone::Timezone(tv.timezone));
      } else {
        out.push_back(static_cast<char>(t));
        if (kind == ScalarKind::Duration32 || kind == ScalarKind::Duration64) {
          out.push_back(static_cast<char>(tv.unit));
        }
      }
      if (narrow) {
        append_le(out, static_cast<int32_t>(tv.count));
      } else {
        append_le(out, tv.count);
      }
      return ok();
    }
    case ScalarKind::Interval: {
      const scalar::Interval iv = v.interval_value();
      KS_TRY(check_interval_payload(iv));
      out.push_back(static_cast<char>(t));
      out.push_back(static_cast<char>(iv.unit));
      // The written widths are the types of the Interval fields, so changing one of those types
      // changes the stream.
      append_le(out, iv.months);
      append_le(out, iv.days);
      append_le(out, iv.nanoseconds);
      return ok();
    }
    case ScalarKind::Uuid: {
      out.push_back(static_cast<char>(t));
      const uuid::UuidBytes bytes = v.uuid_bytes();
      out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      return ok();
    }
    case ScalarKind::Geometry:
    case ScalarKind::Geography:
      out.push_back(static_cast<char>(t));
      write_stream_block(out, v.byte_payload());
      return ok();
    case ScalarKind::Variant:
      // Metadata and value are checked together before the tag goes out. They then become two
      // blocks, each with its own choice of compression.
      KS_TRY(variant::variant_value_payload(v.variant_metadata(), v.variant_value()));
      out.push_back(static_cast<char>(t));
      write_stream_block(out, v.variant_metadata());
      write_stream_block(out, v.variant_value());
      return ok();
    default:
      break;
  }
  if (scalar::is_string_kind(kind)) {
    // The layout is the distance from the first string kind. This needs the string kinds, the
    // StringLayout values and the text tags to run in the same order without gaps.
    const int layout = static_cast<int>(kind) - static_cast<int>(ScalarKind::Utf8String);
    const bool has_width = text_layout_has_width(layout);
    // A layout without a width still needs an argument here, so the placeholder bound stands in
    // for it; no width is written in that case.
    KS_TRY(string::check_string_value(static_cast<string::StringLayout>(layout),
                                      has_width ? v.width() : string::kPlaceholderBound, v.text_payload()));
    out.push_back(static_cast<char>(tag::kFirstText + layout));
    if (has_width) write_stream_varint(out, v.width());
    write_stream_block(out, v.text_payload().view());
    return ok();
  }
  if (scalar::is_byte_kind(kind)) {
    const int layout = scalar::byte_layout_index(kind);
    KS_TRY(scalar::check_byte_width(layout, v.width(), v.byte_payload()));
    out.push_back(static_cast<char>(tag::kFirstBytes + layout));
    if (byte_layout_has_width(layout)) write_stream_varint(out, v.width());
    write_stream_block(out, v.byte_payload());
    return ok();
  }
  // Versions, URIs, zones, MIME and media types and codes: their text form.
  out.push_back(static_cast<char>(t));
  write_stream_block(out, value_text_form(v));
  return ok();
}

}  // namespace

// Seven bits go out at a time, lowest first, with the high bit set on every byte but the last. 300
// becomes AC 02: its low seven bits are 2C, marked to AC, and 300 >> 7 is 2. Zero still takes one
// byte.
void write_stream_varint(std::string& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

void write_stream_block(std::string& out, std::string_view content) {
  if (content.size() > kCompressThreshold) {
    // ZSTD_compressBound gives the worst-case size, so the buffer has room even for content that
    // does not shrink.
    std::string packed(ZSTD_compressBound(content.size()), '\0');
    const std::size_t n =
        ZSTD_compress(packed.data(), packed.size(), content.data(), content.size(), kCompressionLevel);
    // A compression failure only costs the saving: the content is stored.
    if (!ZSTD_isError(n) && n < content.size()) {
      // The length that follows this marker is the packed size, which tells where the block ends;
      // the content's own size is not written here.
      out.push_back(static_cast<char>(kBlockZstd));
      write_stream_varint(out, n);
      out.append(packed.data(), n);
      return;
    }
  }
  out.push_back(static_cast<char>(kBlockStored));
  write_stream_varint(out, content.size());
  out.append(content);
}

// The zone is written by name rather than by the numeric id held in memory, so the bytes do not
// depend on how ids are numbered.
void write_stream_temporal_head(std::string& out, uint8_t tag, scalar::TimeUnit unit, timezone::Timezone zone) {
  out.push_back(static_cast<char>(tag));
  out.push_back(static_cast<char>(unit));
  append_name(out, timezone::timezone_name(zone));
}

Status encode_stream_value(const Scalar& value, std::string& out) {
  std::vector<WorkItem> stack;
  // Holds one container's children in reading order. It lives outside the loop so that its memory
  // is reused from pass to pass.
  std::vector<WorkItem> children;
  stack.push_back({&value, nullptr, 0});
  while (!stack.empty()) {
    const WorkItem item = stack.back();
    stack.pop_back();
    if (item.name != nullptr) {
      append_name(out, item.name->view());
      continue;
    }
    const Scalar& v = *item.value;
    // A container may itself sit at depth kMaxDepth - 1, but only an empty one gets through there,
    // because its children would be at the limit.
    if (item.depth >= kMaxDepth) return too_deep();
    const ScalarKind kind = v.kind();
    const uint32_t child_depth = item.depth + 1;
    children.clear();
    if (scalar::is_serie_kind(kind)) {
      const auto items = v.serie_items();
      out.push_back(static_cast<char>(tag::kSerie));
      write_stream_varint(out, items.size());
      // The stack keeps these pointers after `items` goes out of scope, so serie_items must give a
      // view of storage that the value owns. The same holds for the pairs and entries below.
      for (const Scalar& element : items) children.push_back({&element, nullptr, child_depth});
    } else if (scalar::is_mapping_kind(kind)) {
      const auto pairs = v.mapping_pairs();
      out.push_back(static_cast<char>(tag::kMap));
      // The count is of pairs, although each pair puts two items on the stack.
      write_stream_varint(out, pairs.size());
      for (const auto& [key, val] : pairs) {
        children.push_back({&key, nullptr, child_depth});
        children.push_back({&val, nullptr, child_depth});
      }
    } else if (kind == ScalarKind::Struct) {
      const auto entries = v.record_entries();
      out.push_back(static_cast<char>(tag::kStruct));
      write_stream_varint(out, entries.size());
      for (const auto& [name, val] : entries) {
        // The name goes ahead of its value, giving name, value, name, value in the stream.
        children.push_back({nullptr, &name, child_depth});
        children.push_back({&val, nullptr, child_depth});
      }
    } else {
      KS_TRY(encode_leaf(v, out));
      continue;
    }
    // Pushed in reverse so that the first child is on top. For one pair the stack receives value
    // then key, and the key is popped first. A child's whole subtree is therefore written before
    // its next sibling.
    stack.insert(stack.end(), children.rbegin(), children.rend());
  }
  return ok();
}

// The version byte appears once per stream and is added only here; encode_stream_value writes
// none, so its output can be nested or embedded.
Result<std::string> write_value_stream(const Scalar& value) {
  std::string out;
  out.reserve(16);
  out.push_back(static_cast<char>(kStreamVersion));
  KS_TRY(encode_stream_value(value, out));
  return out;
}

}  // namespace kestrum::valuestream
