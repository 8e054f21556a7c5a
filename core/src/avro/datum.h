#pragma once
// Avro datums in the binary encoding: the cursor over bytes in memory with its
// varint, byte and string reads, one datum decoded into a Scalar or skipped
// under its writer schema, one Scalar encoded under a schema, and the small
// coding helpers that the container code shares (longs, byte strings, block
// counts, decimal and duration bytes).
//
// Every walk is bounded per datum by a nesting depth and a node budget. No
// walk keeps state outside its arguments; the schema is only read, so any
// number of threads may decode or encode with one schema at once.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrum/avro/schema.h"
#include "kestrum/avro/varint.h"
#include "kestrum/error/error.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::avro {

using int128 = __int128;

// A read position over borrowed bytes. A failed take leaves the position
// where it was; after any failure the caller abandons the datum.
struct AvroCursor {
  std::string_view bytes;
  uint64_t position = 0;
  uint64_t remaining() const noexcept { return bytes.size() - position; }
  bool at_end() const noexcept { return position >= bytes.size(); }
};

struct AvroDatumContext {
  const AvroNamedTypes* named_types = nullptr;
  DocumentLimits limits;
};

// ---- Cursor reads -----------------------------------------------------------------

Result<int64_t> read_avro_long(AvroCursor& cursor);
Result<int32_t> read_avro_int(AvroCursor& cursor);
Result<std::string_view> take_avro_bytes(AvroCursor& cursor, uint64_t n);
Result<std::string_view> read_avro_bytes(AvroCursor& cursor);
Result<std::string_view> read_avro_string(AvroCursor& cursor);
Result<float> read_avro_float(AvroCursor& cursor);
Result<double> read_avro_double(AvroCursor& cursor);

// A block header of an array or map: the count's magnitude, and the byte
// size that follows a negative count. A count of -2^63 has no magnitude in
// 63 bits and is refused.
struct AvroBlockCount {
  uint64_t count = 0;
  std::optional<uint64_t> byte_size;
};
Result<AvroBlockCount> read_avro_block_count(AvroCursor& cursor);

// ---- Budget steps --------------------------------------------------------------------

Status take_datum_node(uint64_t limit, uint64_t& remaining);
Result<uint64_t> enter_datum_level(uint64_t limit, uint64_t depth);

// ---- Leaves ----------------------------------------------------------------------------

// How the writer encodes a leaf value.
enum class AvroWireKind : uint8_t { Null, Boolean, Int, Long, Float, Double, Bytes, String, Fixed };
struct AvroWireClass {
  AvroWireKind kind = AvroWireKind::Null;
  uint64_t size = 0;  // Fixed only
};

// How a leaf node is written; nothing for records, enums, arrays, maps,
// unions and references.
std::optional<AvroWireClass> avro_wire_class(const AvroNode& node);

// One leaf datum written as `wire` read as the leaf node `reader` (the same
// node when no resolution is involved): the writer's int or long widened to
// a reader's long, float or double, bytes and strings read as either.
Result<Scalar> decode_avro_leaf(AvroCursor& cursor, const AvroWireClass& wire, const AvroNode& reader);

// ---- Datums ----------------------------------------------------------------------------

Result<Scalar> decode_avro_datum(const AvroDatumContext& context, const AvroNode& schema, AvroCursor& cursor,
                                 uint64_t depth, uint64_t& remaining);
Status skip_avro_datum(const AvroDatumContext& context, const AvroNode& schema, AvroCursor& cursor, uint64_t depth,
                       uint64_t& remaining);
Status encode_avro_datum(const AvroDatumContext& context, const AvroNode& schema, const Scalar& value,
                         std::string& out, uint64_t depth);

// ---- Shared helpers ---------------------------------------------------------------------

// The zig-zag varint of `value`, at most ten bytes.
void write_avro_long(std::string& out, int64_t value);
// A long length, then the bytes.
void write_avro_bytes(std::string& out, std::string_view bytes);

// Big-endian two's complement as a signed 128-bit value, or nothing when it
// does not fit.
std::optional<int128> avro_decimal_bytes_to_i128(std::string_view bytes) noexcept;
// The shortest big-endian two's-complement bytes (at least one).
std::string avro_decimal_min_bytes(int128 value);
// Exactly `size` bytes, or nothing when the shortest form is longer.
std::optional<std::string> avro_decimal_fixed_bytes(int128 value, uint64_t size);
// The same three for 256-bit values, the decimals above 38 digits.
std::optional<int256::I256> avro_decimal_bytes_to_i256(std::string_view bytes) noexcept;
std::string avro_decimal_min_bytes(const int256::I256& value);
std::optional<std::string> avro_decimal_fixed_bytes(const int256::I256& value, uint64_t size);
// The months, days and nanoseconds of a duration's 12 bytes; months or days
// past 31 bits are refused, errors carrying `position`.
struct AvroDurationParts {
  int32_t months = 0;
  int32_t days = 0;
  int64_t nanoseconds = 0;
};
Result<AvroDurationParts> read_avro_duration(std::string_view bytes, uint64_t position);
// The same as an interval(month_day_nano) value.
Result<Scalar> decode_avro_duration(std::string_view bytes, uint64_t position);
Result<std::array<char, 12>> encode_avro_duration(int32_t months, int32_t days, int64_t nanoseconds);
// Leaf values as decoding builds them: floats with every NaN made the quiet
// NaN; the date, time and timestamp kinds from their count (the count of a
// 32-bit kind already fits); a decimal from its big-endian bytes (errors at
// `position`).
Scalar avro_float_value(float v);
Scalar avro_double_value(double v);
Scalar avro_temporal_value(AvroKind kind, int64_t count);
Result<Scalar> avro_decimal_value(const AvroNode& node, std::string_view bytes, uint64_t position);
// A raw value given the data type its leaf node maps to.
Result<Scalar> avro_logical_value(const AvroNode& node, Scalar raw);

}  // namespace kestrum::avro
