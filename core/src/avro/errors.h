#pragma once
// The refusals of the Avro code: each formats one message into the Codec
// variant of Error with the format "avro". Readers pass the byte offset at
// which they noticed the failure; schema checks, encoding and Arrow-side
// checks pass 0.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <arrow/type_fwd.h>

#include "kestrum/avro/kind.h"
#include "kestrum/error/error.h"
#include "kestrum/field/field.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::avro {

using int128 = __int128;

// The Codec error of format "avro" with the reason as given.
Error avro_error(uint64_t position, std::string_view reason);
// "expected {expected}, got {found}" at `position`.
Error error_avro_expected_got(uint64_t position, std::string_view expected, std::string_view found);
// The same with the reason prefixed "{name}: " when the error is a Codec
// error; any other error comes back unchanged.
Error prefix_avro_error(Error error, std::string_view prefix);

// ---- Readers (position: the reader's offset) ----------------------------------

Error error_avro_enum_index(uint64_t position, uint64_t count, int64_t index);
Error error_avro_reader_symbol(uint64_t position, std::string_view symbol);
Error error_avro_union_branch(uint64_t position, uint64_t count, int64_t index);
Error error_avro_map_key_utf8(uint64_t position, std::string_view utf8_error);
Error error_avro_block_byte_size(uint64_t position, int64_t size);
Error error_avro_decimal_bytes(uint64_t position, uint64_t length);
// The same for a decimal of more than 38 digits, held in 256 bits.
Error error_avro_wide_decimal_bytes(uint64_t position, uint64_t length);
// `component` is "months" or "days".
Error error_avro_duration_component(uint64_t position, std::string_view component, uint32_t value);
Error error_avro_byte_count_overflow(uint64_t position, uint64_t length);

// ---- Encoding and schema checks (position 0) ------------------------------------

Error error_avro_time_millis(int64_t millis);
Error error_avro_decimal_fixed(uint64_t size, int128 value);
Error error_avro_decimal_fixed(uint64_t size, const int256::I256& value);
Error error_avro_enum_symbol(std::span<const Text> symbols, std::string_view symbol);
Error error_avro_decimal_rescale(int64_t value, uint32_t scale);
Error error_avro_decimal_precision(uint32_t precision);
Error error_avro_decimal_scale(uint32_t scale);
Error error_avro_fixed_size(uint64_t size);
Error error_avro_field_type(std::string_view record, std::string_view field);
Error error_avro_declared_type(std::string_view name);
Error error_avro_variant_child(std::string_view name);
// A schema document object whose key is no text; `kind` is the key's kind name.
Error error_avro_schema_key(std::string_view kind);
Error error_avro_snappy_block(std::string_view snappy_error);
// The Arrow error's text alone.
Error error_avro_arrow(const arrow::Status& status);
// "expected an Avro {kind} value, got {found}" with the node kind's name.
Error error_avro_value_of_kind(AvroKind kind, std::string_view found);
// "expected an Avro {kind} default, got {found}".
Error error_avro_default_of_kind(AvroKind kind, std::string_view found);
// "expected an Avro {what} value, got {kind of value}".
Error avro_value_mismatch(std::string_view what, const Scalar& value);

}  // namespace kestrum::avro
