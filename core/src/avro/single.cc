/*
 * Wraps one datum in a ten-byte header and unwraps it again. Encoding appends header and datum to
 * one string, while decoding moves one cursor through marker, fingerprint and datum, after a size
 * check.
 */
#include "kestrum/avro/single.h"

#include <fmt/format.h>

#include "kestrum/avro/datum.h"
#include "kestrum/avro/errors.h"
#include "kestrum/error/try.h"

namespace kestrum::avro {

Result<std::string> encode_avro_single_object(const AvroSchema& schema, const Scalar& value) {
  std::string out;
  out.reserve(32);
  out += "\xC3\x01";
  uint64_t fp = avro_schema_fingerprint(schema);
  // Shifting fixes the byte order on any host: 0x0102030405060708 is written as 08 07 06 05 04 03
  // 02 01.
  for (int i = 0; i < 8; ++i) out += static_cast<char>((fp >> (8 * i)) & 0xFF);
  // Default limits apply here, whereas decoding uses the caller's.
  AvroDatumContext ctx{schema.named_types.get(), DocumentLimits{}};
  KS_TRY(encode_avro_datum(ctx, schema.root, value, out, 0));
  return out;
}

Result<Scalar> decode_avro_single_object(std::string_view data, const AvroSchema& schema,
                                         const DocumentLimits& limits) {
  if (data.size() > limits.max_input_bytes) {
    return avro_error(0, fmt::format("expected a single-object datum of at most {} bytes, got {}",
                                     limits.max_input_bytes, data.size()));
  }
  AvroCursor cursor{data, 0};
  KS_ASSIGN_OR_RETURN(std::string_view marker, take_avro_bytes(cursor, 2));
  if (marker != "\xC3\x01") {
    return avro_error(0, fmt::format("expected a single-object datum starting with [C3, 01], got [{:02X}, {:02X}]",
                                     static_cast<uint8_t>(marker[0]), static_cast<uint8_t>(marker[1])));
  }
  KS_ASSIGN_OR_RETURN(std::string_view fp_bytes, take_avro_bytes(cursor, 8));
  uint64_t found = 0;
  // Without the uint8_t step, a signed char 0x80 would widen to 0xFFFFFFFFFFFFFF80 and set every
  // higher bit.
  for (int i = 0; i < 8; ++i) found |= static_cast<uint64_t>(static_cast<uint8_t>(fp_bytes[i])) << (8 * i);
  uint64_t expected = avro_schema_fingerprint(schema);
  // Avro binary carries no field names or type tags, so a datum from another schema could decode
  // into wrong values unnoticed.
  if (found != expected) {
    return avro_error(0, fmt::format("expected the writer schema fingerprint {:016x}, got {:016x}", expected, found));
  }
  AvroDatumContext ctx{schema.named_types.get(), limits};
  uint64_t remaining = limits.max_nodes;
  KS_ASSIGN_OR_RETURN(Scalar value, decode_avro_datum(ctx, schema.root, cursor, 0, remaining));
  // Trailing bytes are an error, so two frames back to back are refused.
  if (!cursor.at_end()) return avro_error(0, "expected the single-object frame to end after its datum");
  return value;
}

}  // namespace kestrum::avro
