/*
 * Reads the front of an Avro container and makes the markers for written ones. Both readers take
 * the same path: check the magic, collect the raw entries and the marker with read_header_entries,
 * then let header_from_entries pick out the schema and codec and keep the rest as metadata. They
 * differ in what bounds a key or value and in what they hand back: a header with an offset, or a
 * stream whose input stands at the first block. The marker functions are independent of the
 * readers and share only store_le64 with each other.
 */
#include "kestrum/avro/container_header.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <unordered_set>

#include "kestrum/avro/container_errors.h"
#include "kestrum/avro/schema.h"
#include "kestrum/error/try.h"
#include "kestrum/hash/siphash.h"
#include "kestrum/string/text.h"

namespace kestrum::avro {

namespace {

// Writes the low byte first whatever the host's byte order: 0x0102 becomes 02 01 and six zero
// bytes.
void store_le64(char* out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(value >> (8 * i));
}

// Lifts max_nodes to the floor and never lowers it: 1,000 becomes 1,000,000, while 5,000,000
// stays. It works on a copy, so the caller's limits still hold for the blocks.
json::DocumentLimits raised_limits(const json::DocumentLimits& limits) {
  json::DocumentLimits raised = limits;
  raised.max_nodes = std::max(raised.max_nodes, kAvroHeaderEntriesFloor);
  return raised;
}

}  // namespace

Status check_avro_magic(std::string_view four) {
  if (four != kAvroMagic) return error_avro_magic(four);
  return {};
}

Result<HeaderMap> read_header_entries(ContainerInput& input, uint64_t max_entries, uint64_t max_bytes) {
  HeaderMap map;
  // Keys seen so far, so a header of a million entries is checked in linear time.
  std::unordered_set<std::string, hash::KeyedTextHash> seen;
  // The map may come in several blocks and ends at a count of 0. Counts of 2, then -1 with its
  // byte size, then 0 give three entries.
  for (;;) {
    KS_ASSIGN_OR_RETURN(int64_t count, input.read_long());
    uint64_t entries = static_cast<uint64_t>(count);
    if (count < 0) {
      // The block's byte size serves no purpose here, but a negative one is
      // malformed framing wherever it appears.
      KS_ASSIGN_OR_RETURN(const int64_t size, input.read_long());
      if (size < 0) return error_avro_block_byte_size(input.position(), size);
      // Takes the magnitude in unsigned arithmetic, so -3 gives 3 and the smallest int64, whose
      // signed negation would overflow, gives 2^63.
      entries = ~static_cast<uint64_t>(count) + 1;
    }
    if (entries == 0) break;
    for (uint64_t i = 0; i < entries; ++i) {
      // Tested before each entry is read and against the total over all map blocks, so neither a
      // huge declared count nor many small blocks can grow the map past the limit.
      if (map.entries.size() >= max_entries) return error_avro_header_entries(max_entries);
      KS_ASSIGN_OR_RETURN(const uint64_t key_length, input.read_length(max_bytes));
      KS_ASSIGN_OR_RETURN(std::string key, input.take_bytes(key_length));
      if (const std::string fault = utf8_fault_detail(key); !fault.empty()) {
        return error_avro_header_key_utf8(input.position(), fault);
      }
      KS_ASSIGN_OR_RETURN(const uint64_t value_length, input.read_length(max_bytes));
      KS_ASSIGN_OR_RETURN(std::string value, input.take_bytes(value_length));
      // The set takes a copy of the key here, before the next line moves the original away.
      if (!seen.insert(key).second) return error_avro_duplicate_header_key(input.position(), key);
      map.entries.push_back(HeaderEntry{std::move(key), std::move(value)});
    }
  }
  KS_ASSIGN_OR_RETURN(const std::string marker, input.take_bytes(map.marker.size()));
  if (marker.size() != map.marker.size()) return error_avro_sync_marker_length(input.position());
  std::memcpy(map.marker.data(), marker.data(), map.marker.size());
  return map;
}

std::optional<std::string_view> header_entry_value(const std::vector<HeaderEntry>& entries, std::string_view key) {
  for (const HeaderEntry& entry : entries) {
    if (entry.key == key) return std::string_view(entry.value);
  }
  return std::nullopt;
}

Result<ContainerHeader> header_from_entries(HeaderMap map, const json::DocumentLimits& limits,
                                            const SchemaTextCheck& check_schema) {
  ContainerHeader header;
  header.marker = map.marker;
  const std::optional<std::string_view> schema = header_entry_value(map.entries, kAvroSchemaKey);
  if (!schema) return error_avro_header_key_missing(kAvroSchemaKey);
  if (check_schema) KS_TRY(check_schema(*schema, limits));
  if (const std::optional<std::string_view> codec = header_entry_value(map.entries, kAvroCodecKey)) {
    // The stored codec name may be any bytes; the lossy conversion makes it valid text before it
    // is parsed.
    const Text name = Text::from_lossy(*codec);
    KS_ASSIGN_OR_RETURN(header.codec, parse_avro_codec(name.view()));
  }
  header.metadata.reserve(map.entries.size());
  // The schema and codec views point into these entries and are not used from here on, so the loop
  // may move the schema text out.
  for (HeaderEntry& entry : map.entries) {
    if (entry.key == kAvroSchemaKey) {
      header.schema_text = std::move(entry.value);
    } else if (entry.key != kAvroCodecKey) {
      // read_header_entries has already checked the key as UTF-8, but not the value, so only the
      // value needs the lossy conversion.
      header.metadata.emplace_back(Text::copy_unchecked(entry.key), Text::from_lossy(entry.value));
      header.stored_metadata.emplace_back(entry.key, entry.value);
    }
  }
  return header;
}

Result<ContainerHeader> read_avro_header(std::string_view bytes, const json::DocumentLimits& limits,
                                         const SchemaTextCheck& check_schema, uint64_t& position) {
  ContainerInput input = ContainerInput::over_bytes(bytes);
  KS_ASSIGN_OR_RETURN(const std::string magic, input.take_bytes(kAvroMagic.size()));
  KS_TRY(check_avro_magic(magic));
  const json::DocumentLimits raised = raised_limits(limits);
  // In memory a key or value is bounded by the bytes present alone.
  KS_ASSIGN_OR_RETURN(HeaderMap map, read_header_entries(input, raised.max_nodes, UINT64_MAX));
  KS_ASSIGN_OR_RETURN(ContainerHeader header, header_from_entries(std::move(map), raised, check_schema));
  // Set only on success; a refused header leaves the caller's position as it was.
  position = input.position();
  return header;
}

Result<AvroContainerStream> open_avro_container(ContainerInput input, const json::DocumentLimits& limits,
                                                const SchemaTextCheck& check_schema) {
  KS_ASSIGN_OR_RETURN(const std::string magic, input.take_bytes(kAvroMagic.size()));
  KS_TRY(check_avro_magic(magic));
  const json::DocumentLimits raised = raised_limits(limits);
  // The entry count goes by the raised max_nodes, while the length of a single key or value goes
  // by the caller's max_input_bytes.
  KS_ASSIGN_OR_RETURN(HeaderMap map, read_header_entries(input, raised.max_nodes, limits.max_input_bytes));
  KS_ASSIGN_OR_RETURN(ContainerHeader header, header_from_entries(std::move(map), raised, check_schema));
  return AvroContainerStream{std::move(input), std::move(header), limits};
}

SyncMarker random_sync_marker() {
  const hash::SipKey key = hash::take_thread_hash_key();
  SyncMarker marker;
  // Each pass yields eight marker bytes. The index is part of the hashed input, so the two inputs
  // differ even if the clock reads the same twice.
  for (uint64_t i = 0; i < 2; ++i) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    char input[24] = {};
    store_le64(input, i);
    // The clock as a 128-bit little-endian count: its high half is zero.
    store_le64(input + 8, ns < 0 ? 0 : static_cast<uint64_t>(ns));
    store_le64(marker.data() + 8 * i, hash::siphash13(key, std::string_view(input, sizeof input)));
  }
  return marker;
}

// The first half is the CRC of the schema text. The second takes in the payload together with a
// CRC of the first half's bytes, so it depends on both inputs.
SyncMarker derive_sync_marker(std::string_view schema_text, std::string_view payload) {
  const uint64_t f1 = crc64_avro(schema_text);
  char f1_bytes[8];
  store_le64(f1_bytes, f1);
  const uint64_t f2 = crc64_avro(payload, crc64_avro(std::string_view(f1_bytes, 8)));
  SyncMarker marker;
  store_le64(marker.data(), f1);
  store_le64(marker.data() + 8, f2);
  return marker;
}

}  // namespace kestrum::avro
