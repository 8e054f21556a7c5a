#pragma once
// The value stream writer: one Scalar, with everything nested in it, into the
// bytes of a value stream (format.h). It walks the value with its own work
// stack, so a deep value costs heap, not call stack.
//
// It refuses what the reader would refuse, so that bytes it hands out always
// read back: a value nested 64 levels deep or deeper, a temporal value whose
// unit or zone does not suit its kind, an interval outside its layout, a
// fixed or sized text or byte value that breaks its width, a variant whose
// metadata is invalid or whose value bytes are empty. Refusals are
// InvalidRecord at "$" (the variant's own Codec error for variants).
//
// Pure functions over immutable values: safe on any thread.
#include <cstdint>
#include <string>
#include <string_view>

#include "kestrum/error/error.h"
#include "kestrum/scalar/scalar.h"
#include "kestrum/timezone/timezone.h"

namespace kestrum::valuestream {

// The version byte and the encoded value.
Result<std::string> write_value_stream(const Scalar& value);

// Appends one encoded value, nested values included. On a refusal `out` may
// hold a partial value; callers drop it.
Status encode_stream_value(const Scalar& value, std::string& out);

// Appends a block: Zstandard-compressed when the content is longer than the
// threshold and compression makes it strictly shorter, stored otherwise.
void write_stream_block(std::string& out, std::string_view content);

// Appends the tag, the unit byte and the zone's name.
void write_stream_temporal_head(std::string& out, uint8_t tag, scalar::TimeUnit unit, timezone::Timezone zone);

// Appends `value` as an LEB128 varint in its shortest form.
void write_stream_varint(std::string& out, uint64_t value);

}  // namespace kestrum::valuestream
