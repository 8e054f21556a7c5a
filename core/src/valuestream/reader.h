#pragma once
// The value stream reader: the bytes of one value stream (format.h) back into
// a Scalar. It trusts nothing: every byte it needs is checked to be there,
// every tag to be known, every text to be UTF-8, every unit, zone, layout and
// width to suit its kind, and nesting is bounded at 64 levels. It never reads
// outside its input and reserves at most 65,536 entries ahead of the bytes
// that fill them.
//
// Malformed bytes are Codec errors of format "value" at the byte position
// where reading stopped; well-formed bytes that are no valid value are
// InvalidRecord at "$"; the errors of the checks it calls pass through.
// Pure functions: safe on any thread.
#include <cstdint>
#include <string>
#include <string_view>

#include "kestrum/coding/decode.h"
#include "kestrum/error/error.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::valuestream {

// The cursor over the input: the bytes (borrowed) and the position, which
// every read advances past what it consumed.
struct ValueStreamReader {
  std::string_view input;
  uint64_t position = 0;
  // What the stream's compressed blocks may still decode to, all together.
  coding::DecodeBudget decoded = {};

  uint64_t remaining() const noexcept { return input.size() - position; }
};

// The content of a block: a view into the input when stored, an owned
// buffer when it was decompressed.
class BlockContent {
 public:
  static BlockContent borrowed(std::string_view bytes) { return BlockContent(bytes, {}, false); }
  static BlockContent owned(std::string bytes) { return BlockContent({}, std::move(bytes), true); }
  std::string_view bytes() const noexcept { return is_owned_ ? std::string_view(owned_) : view_; }

 private:
  BlockContent(std::string_view view, std::string owned, bool is_owned)
      : view_(view), owned_(std::move(owned)), is_owned_(is_owned) {}
  std::string_view view_;
  std::string owned_;
  bool is_owned_;
};

// The version byte, one value at depth 0, and the end of the input.
Result<Scalar> read_value_stream(std::string_view bytes);

// One encoded value at the reader's position; `depth` is 0 for the top value.
Result<Scalar> decode_stream_value(ValueStreamReader& reader, uint32_t depth);

// ---- Primitive reads (their failures are Codec "value") ------------------------

Result<uint8_t> read_stream_byte(ValueStreamReader& reader);
// An LEB128 varint of at most ten bytes whose value fits 64 bits.
Result<uint64_t> read_stream_varint(ValueStreamReader& reader);
// A view of the next `count` bytes; on a refusal the position does not move.
Result<std::string_view> read_stream_bytes(ValueStreamReader& reader, uint64_t count);
Result<std::string_view> read_stream_name(ValueStreamReader& reader);
Result<uint32_t> read_stream_zone(ValueStreamReader& reader);
Result<scalar::TimeUnit> read_stream_unit(ValueStreamReader& reader);
Result<BlockContent> read_stream_block(ValueStreamReader& reader);
Result<BlockContent> read_stream_text(ValueStreamReader& reader);
Result<uint32_t> read_stream_width(ValueStreamReader& reader);

}  // namespace kestrum::valuestream
