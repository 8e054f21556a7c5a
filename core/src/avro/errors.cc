/*
 * Builds the errors of the Avro code. Most builders format a reason of the form "expected ..., got
 * ..." and pass it to avro_error, which adds the codec name and a byte position. Builders without
 * a position argument report position 0. prefix_avro_error works on a finished error instead,
 * putting context in front of its reason while the error travels outward.
 */
#include "kestrum/avro/errors.h"

#include <string>

#include <arrow/status.h>
#include <fmt/format.h>

#include "kestrum/error/quoted.h"
#include "kestrum/error/rep.h"
#include "kestrum/int256/int256.h"
#include "kestrum/scalar/containers.h"

namespace kestrum::avro {

namespace {

// Widens to 256 bits so that one formatter prints both decimal widths.
std::string i128_text(int128 value) { return int256::i256_text(int256::I256::from_i128(value)); }

}  // namespace

// The reason often views a temporary string from fmt::format that dies with the caller's
// statement, so the error cannot hold on to the view itself.
Error avro_error(uint64_t position, std::string_view reason) {
  return Error::codec("avro", position, Text::copy_unchecked(reason));
}

Error error_avro_expected_got(uint64_t position, std::string_view expected, std::string_view found) {
  return avro_error(position, fmt::format("expected {}, got {}", expected, found));
}

// Format and position are kept, and only the reason grows. Nested records prefix from the inside
// out, giving a path such as Order.line: Line.price: expected .... Errors that are not codec
// errors come back without the prefix.
Error prefix_avro_error(Error error, std::string_view prefix) {
  if (auto* codec = error_as<errors::Codec>(error)) {
    return Error::codec(codec->format, codec->position,
                        Text::copy_unchecked(fmt::format("{}: {}", prefix, codec->reason.view())));
  }
  return error;
}

// index is signed because it is decoded from a zig-zag varint and can be negative; count is the
// exclusive upper bound.
Error error_avro_enum_index(uint64_t position, uint64_t count, int64_t index) {
  return avro_error(position, fmt::format("expected an Avro enum index below {}, got {}", count, index));
}

Error error_avro_reader_symbol(uint64_t position, std::string_view symbol) {
  return avro_error(position, fmt::format("expected a reader symbol or default for {}", symbol));
}

Error error_avro_union_branch(uint64_t position, uint64_t count, int64_t index) {
  return avro_error(position, fmt::format("expected an Avro union branch below {}, got {}", count, index));
}

Error error_avro_map_key_utf8(uint64_t position, std::string_view utf8_error) {
  return avro_error(position, fmt::format("expected UTF-8 in an Avro map key, got {}", utf8_error));
}

Error error_avro_block_byte_size(uint64_t position, int64_t size) {
  return avro_error(position, fmt::format("expected a non-negative block byte size, got {}", size));
}

// Reports the byte length rather than the number, since the number did not fit the integer that
// would print it.
Error error_avro_decimal_bytes(uint64_t position, uint64_t length) {
  return avro_error(position, fmt::format("expected a decimal of at most 38 digits, got {} bytes", length));
}

Error error_avro_wide_decimal_bytes(uint64_t position, uint64_t length) {
  return avro_error(position, fmt::format("expected a decimal of at most 76 digits, got {} bytes", length));
}

// value is unsigned, so a component with its top bit set prints as 2147483648 or more instead of
// as a negative number.
Error error_avro_duration_component(uint64_t position, std::string_view component, uint32_t value) {
  return avro_error(position, fmt::format("expected a duration {} within 31 bits, got {}", component, value));
}

Error error_avro_byte_count_overflow(uint64_t position, uint64_t length) {
  return error_avro_expected_got(position, fmt::format("{} bytes", length), "an overflow");
}

Error error_avro_time_millis(int64_t millis) {
  return avro_error(0, fmt::format("expected an Avro time-millis within 32 bits, got {}", millis));
}

Error error_avro_decimal_fixed(uint64_t size, int128 value) {
  return avro_error(0, fmt::format("expected a decimal fitting {} fixed bytes, got {}", size, i128_text(value)));
}

Error error_avro_decimal_fixed(uint64_t size, const int256::I256& value) {
  return avro_error(0, fmt::format("expected a decimal fitting {} fixed bytes, got {}", size, int256::i256_text(value)));
}

// Lists every symbol in the message, so its length grows with the enum; an empty enum prints as
// []. Symbols and the refused text are quoted, which keeps spaces and commas inside them readable.
Error error_avro_enum_symbol(std::span<const Text> symbols, std::string_view symbol) {
  std::string list = "[";
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    if (i > 0) list += ", ";
    write_quoted(list, symbols[i].view());
  }
  list += "]";
  return avro_error(0, fmt::format("expected one of the Avro enum symbols {}, got {}", list, quoted(symbol)));
}

// Takes the integer as it was before scaling, because the scaled product is what overflowed and
// cannot be shown.
Error error_avro_decimal_rescale(int64_t value, uint32_t scale) {
  return avro_error(0, fmt::format("expected a decimal fitting 38 digits, got {} at scale {}", value, scale));
}

Error error_avro_decimal_precision(uint32_t precision) {
  return avro_error(0, fmt::format("expected an Avro decimal precision fitting u8, got {}", precision));
}

Error error_avro_decimal_scale(uint32_t scale) {
  return avro_error(0, fmt::format("expected an Avro decimal scale fitting i8, got {}", scale));
}

Error error_avro_fixed_size(uint64_t size) {
  return avro_error(0, fmt::format("expected an Avro fixed size fitting u32, got {}", size));
}

Error error_avro_field_type(std::string_view record, std::string_view field) {
  return avro_error(0, fmt::format("expected an Avro field \"type\" on {}.{}", record, field));
}

Error error_avro_declared_type(std::string_view name) {
  return avro_error(0, fmt::format("expected a declared Avro type named {}", quoted(name)));
}

Error error_avro_variant_child(std::string_view name) {
  return avro_error(0, fmt::format("expected a variant child named {}", quoted(name)));
}

Error error_avro_schema_key(std::string_view kind) {
  return avro_error(0, fmt::format("expected every Avro schema object key to be text, got {}", kind));
}

Error error_avro_snappy_block(std::string_view snappy_error) {
  return avro_error(0, fmt::format("expected a valid snappy block, got {}", snappy_error));
}

// Passes on Arrow's message text alone; the status code is not carried over.
Error error_avro_arrow(const arrow::Status& status) { return avro_error(0, status.message()); }

// Names the expected type from the schema kind, where avro_value_mismatch takes free wording such
// as "map key string" and works out the found kind from the value itself.
Error error_avro_value_of_kind(AvroKind kind, std::string_view found) {
  return avro_error(0, fmt::format("expected an Avro {} value, got {}", avro_kind_name(kind), found));
}

Error error_avro_default_of_kind(AvroKind kind, std::string_view found) {
  return avro_error(0, fmt::format("expected an Avro {} default, got {}", avro_kind_name(kind), found));
}

Error avro_value_mismatch(std::string_view what, const Scalar& value) {
  return avro_error(0, fmt::format("expected an Avro {} value, got {}", what, scalar::scalar_kind_name(value)));
}

}  // namespace kestrum::avro
