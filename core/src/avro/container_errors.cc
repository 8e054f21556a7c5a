/*
 * Builds the refusals of the Avro container layer as error values, formatting the numbers and
 * texts a caller hands in into one reason sentence. All but one of the builders end in error_avro,
 * which adds the format name and the byte position; checks on a decoded block, a whole container
 * or a caller's metadata pass 0 there. The exception, error_avro_row_count_overflow, makes an
 * invalid-record error instead. Nothing is thrown or kept here: the caller returns the value it
 * gets.
 */
#include "kestrum/avro/container_errors.h"

#include <fmt/format.h>

#include "kestrum/error/quoted.h"

namespace kestrum::avro {

// The reason is only borrowed, and many callers pass a temporary string from fmt::format, so the
// error must hold its own text by the time this returns.
Error error_avro(uint64_t position, std::string_view reason) {
  return Error::codec("avro", position, Text::copy_unchecked(reason));
}

Error error_avro_end_of_container(uint64_t position) {
  return error_avro(position, "expected another byte, got the end of the container");
}

Error error_avro_varint_too_long(uint64_t position) {
  return error_avro(position, "expected a variable-length integer of at most 10 bytes");
}

// read_length reports this after the long was consumed, so the position is just past the length
// and not at its first byte.
Error error_avro_negative_length(uint64_t position, int64_t length) {
  return error_avro(position, fmt::format("expected a non-negative byte length, got {}", length));
}

// The length is signed and the limit is not; read_length refuses negative lengths first, so the
// length printed here is above zero.
Error error_avro_length_over_limit(uint64_t position, uint64_t limit, int64_t length) {
  return error_avro(position, fmt::format("expected at most {} bytes, got {}", limit, length));
}

// take_bytes and skip raise this before they move, so the position is where the wanted run starts.
Error error_avro_short_bytes(uint64_t position, uint64_t wanted, uint64_t available) {
  return error_avro(position, fmt::format("expected {} bytes, got {} bytes", wanted, available));
}

Error error_avro_snappy_crc_missing(uint64_t length) {
  return error_avro(0, fmt::format("expected a snappy block carrying a four-byte CRC-32, got {} bytes", length));
}

Error error_avro_block_over_bound_declared(uint64_t bound, uint64_t declared) {
  return error_avro(0, fmt::format("expected a block of at most {} decoded bytes, got {}", bound, declared));
}

// The form without a size, for a block known to pass the bound when there is no total to name.
Error error_avro_block_over_bound(uint64_t bound) {
  return error_avro(0, fmt::format("expected a block of at most {} decoded bytes", bound));
}

// Both sums are padded to eight hex digits so they line up: 0x1a2b prints as 00001a2b.
Error error_avro_snappy_crc(uint32_t computed, uint32_t stored) {
  return error_avro(0, fmt::format("expected a snappy CRC-32 of {:08x}, got {:08x}", computed, stored));
}

Error error_avro_codec_block(std::string_view name, std::string_view fault) {
  return error_avro(0, fmt::format("expected a valid {} block, got {}", name, fault));
}

Error error_avro_snappy_encode(std::string_view fault) {
  return error_avro(0, fmt::format("expected snappy to encode, got {}", fault));
}

// Prints the bytes as decimal numbers, since they need not be printable: "Obj" followed by 2 gives
// [79, 98, 106, 2].
Error error_avro_magic(std::string_view got) {
  std::string list;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (i > 0) list += ", ";
    // Where char is signed, 0xFF would print as -1 without the cast; with it, the list shows 255.
    write_decimal(list, static_cast<unsigned char>(got[i]));
  }
  return error_avro(0, fmt::format("expected an Avro object container starting with [79, 98, 106, 1], got [{}]", list));
}

Error error_avro_header_entries(uint64_t max) {
  return error_avro(0, fmt::format("expected at most {} header entries", max));
}

Error error_avro_header_key_utf8(uint64_t position, std::string_view fault) {
  return error_avro(position, fmt::format("expected UTF-8 in an Avro header key, got {}", fault));
}

// The position is past the entry's value, because read_header_entries reads the whole entry before
// it looks for the key among those seen.
Error error_avro_duplicate_header_key(uint64_t position, std::string_view key) {
  std::string reason = "expected unique Avro header keys, got duplicate ";
  write_quoted(reason, key);
  return error_avro(position, reason);
}

Error error_avro_sync_marker_length(uint64_t position) {
  return error_avro(position, "expected a sixteen-byte Avro synchronization marker");
}

Error error_avro_header_key_missing(std::string_view key) {
  return error_avro(0, fmt::format("expected an Avro header carrying {}", key));
}

Error error_avro_reserved_metadata_key(std::string_view key) {
  std::string reason = "expected user metadata keys other than \"avro.schema\" and \"avro.codec\", got ";
  write_quoted(reason, key);
  return error_avro(0, reason);
}

Error error_avro_repeated_metadata_key(std::string_view key) {
  std::string reason = "expected unique user metadata keys, got duplicate ";
  write_quoted(reason, key);
  return error_avro(0, reason);
}

Error error_avro_negative_block_count(uint64_t position, int64_t count) {
  return error_avro(position, fmt::format("expected a non-negative Avro block count, got {}", count));
}

// The writer passes its fixed limit kAvroMaxBlockRows here, so the number need not be a node limit
// from the caller's settings.
Error error_avro_block_rows(uint64_t max_nodes) {
  return error_avro(0, fmt::format("expected at most {} rows in a block", max_nodes));
}

Error error_avro_container_rows(uint64_t max_nodes) {
  return error_avro(0, fmt::format("expected at most {} rows in a container", max_nodes));
}

Error error_avro_container_bytes(uint64_t max_input_bytes, uint64_t length) {
  return error_avro(0, fmt::format("expected a container of at most {} bytes, got {}", max_input_bytes, length));
}

Error error_avro_sync_marker_mismatch(uint64_t position) {
  return error_avro(position, "expected the header's synchronization marker after an Avro block");
}

Error error_avro_block_end(uint64_t position) {
  return error_avro(position, "expected the block to end after its declared rows");
}

Error error_avro_block_rows_left(uint64_t position, uint64_t count) {
  return error_avro(position, fmt::format("expected the block to end after {} declared rows", count));
}

Error error_avro_row_count_overflow() {
  return Error::invalid_record(Text::from_static("$"), Text::from_static("logical row count exceeds u64::MAX"));
}

}  // namespace kestrum::avro
