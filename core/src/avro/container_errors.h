#pragma once
// The refusals of the container layer: every one a Codec error of format
// "avro" with a byte position (0 where no offset applies) and a reason that
// says what was expected and what was found.
#include <cstdint>
#include <string_view>

#include "kestrum/avro/errors.h"
#include "kestrum/error/error.h"

namespace kestrum::avro {

// Any refusal of the container layer: Codec {"avro", position, reason}.
Error error_avro(uint64_t position, std::string_view reason);

// ---- Framing read from a handle ---------------------------------------------------------------

Error error_avro_end_of_container(uint64_t position);
Error error_avro_varint_too_long(uint64_t position);
Error error_avro_negative_length(uint64_t position, int64_t length);
Error error_avro_length_over_limit(uint64_t position, uint64_t limit, int64_t length);
Error error_avro_short_bytes(uint64_t position, uint64_t wanted, uint64_t available);

// ---- Block codecs (position 0) ----------------------------------------------------------------

Error error_avro_snappy_crc_missing(uint64_t length);
Error error_avro_block_over_bound_declared(uint64_t bound, uint64_t declared);
Error error_avro_block_over_bound(uint64_t bound);
Error error_avro_snappy_crc(uint32_t computed, uint32_t stored);
// `name` is "deflate" or "zstandard".
Error error_avro_codec_block(std::string_view name, std::string_view fault);
Error error_avro_snappy_encode(std::string_view fault);

// ---- Header -----------------------------------------------------------------------------------

Error error_avro_magic(std::string_view got);
Error error_avro_header_entries(uint64_t max);
Error error_avro_header_key_utf8(uint64_t position, std::string_view fault);
Error error_avro_duplicate_header_key(uint64_t position, std::string_view key);
Error error_avro_sync_marker_length(uint64_t position);
Error error_avro_header_key_missing(std::string_view key);
// A caller's metadata key that the container header keeps for itself.
Error error_avro_reserved_metadata_key(std::string_view key);
// A caller's metadata key given twice.
Error error_avro_repeated_metadata_key(std::string_view key);

// ---- Blocks -----------------------------------------------------------------------------------

Error error_avro_negative_block_count(uint64_t position, int64_t count);
Error error_avro_block_rows(uint64_t max_nodes);
Error error_avro_container_rows(uint64_t max_nodes);
Error error_avro_container_bytes(uint64_t max_input_bytes, uint64_t length);
Error error_avro_sync_marker_mismatch(uint64_t position);
Error error_avro_block_end(uint64_t position);
// The same refusal where the whole container is decoded, naming the count.
Error error_avro_block_rows_left(uint64_t position, uint64_t count);
// InvalidRecord at "$": a sum of row counts past the unsigned 64-bit range.
Error error_avro_row_count_overflow();

}  // namespace kestrum::avro
