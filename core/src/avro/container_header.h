#pragma once
// The front of an Avro object container: the magic "Obj" 1, the header map
// and the sixteen-byte synchronization marker, read by one header reader
// whatever holds the bytes (a storage handle, or bytes in memory), and the
// two ways a written container gets its marker.
//
// This layer keeps the writer schema as the JSON text the header carries.
// Parsing it belongs to the schema model: a reader hands its parse in as a
// SchemaTextCheck, which runs after the whole map and marker were read and
// before the codec is looked at, so a header with a bad schema and a bad
// codec reports the schema.
//
// Thread-safety: the readers keep no shared state; random_sync_marker uses
// only the calling thread's keys.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrum/avro/codec.h"
#include "kestrum/avro/container_input.h"
#include "kestrum/error/error.h"
#include "kestrum/json/parser.h"
#include "kestrum/string/text.h"

namespace kestrum::avro {

inline constexpr std::string_view kAvroMagic{"Obj\x01", 4};
inline constexpr std::string_view kAvroSchemaKey = "avro.schema";
inline constexpr std::string_view kAvroCodecKey = "avro.codec";
// A header may hold at least this many entries, whatever the caller's
// max_nodes says.
inline constexpr uint64_t kAvroHeaderEntriesFloor = 1'000'000;

using SyncMarker = std::array<char, 16>;

// One header map entry, in file order: a UTF-8 key and its raw value.
struct HeaderEntry {
  std::string key;
  std::string value;
};

struct HeaderMap {
  std::vector<HeaderEntry> entries;
  SyncMarker marker{};
};

// What a container header says, at the byte level.
struct ContainerHeader {
  // The value of "avro.schema", as stored.
  std::string schema_text;
  // From "avro.codec"; null when the key is absent.
  AvroCodec codec = AvroCodec::Null;
  // Every other entry in file order, values decoded as UTF-8 with invalid
  // sequences replaced by U+FFFD.
  std::vector<std::pair<Text, Text>> metadata;
  // The same entries as stored, byte for byte.
  std::vector<std::pair<std::string, std::string>> stored_metadata;
  SyncMarker marker{};
};

// Parses the writer schema text under the given limits; its refusal ends the
// header read. Left empty, the text is kept unparsed.
using SchemaTextCheck = std::function<Status(std::string_view schema_text, const json::DocumentLimits& limits)>;

// Exactly "Obj" 1.
Status check_avro_magic(std::string_view four);

// The one header map reader: counts (a negative count followed by a byte
// size, which must not be negative), at most `max_entries` entries with keys
// in UTF-8 and unique, each key and value at most `max_bytes` long, then the
// marker. Leaves `input` just after the marker.
Result<HeaderMap> read_header_entries(ContainerInput& input, uint64_t max_entries, uint64_t max_bytes);

// The value of the first entry whose key is exactly `key`.
std::optional<std::string_view> header_entry_value(const std::vector<HeaderEntry>& entries, std::string_view key);

// A header map read into its parts: "avro.schema" must be present; its text
// goes through `check_schema` under `limits`; then "avro.codec" is parsed.
Result<ContainerHeader> header_from_entries(HeaderMap map, const json::DocumentLimits& limits,
                                            const SchemaTextCheck& check_schema);

// A header read from bytes in memory, `bytes` starting at the magic: entries
// bounded only by the bytes present, max_nodes raised to the entries floor
// for the entry count and the schema. `position` receives the offset of the
// first block.
Result<ContainerHeader> read_avro_header(std::string_view bytes, const json::DocumentLimits& limits,
                                         const SchemaTextCheck& check_schema, uint64_t& position);

// A container opened on an input at its first block, with the limits its
// blocks are read under (the caller's, unchanged).
struct AvroContainerStream {
  ContainerInput input;
  ContainerHeader header;
  json::DocumentLimits limits;
};

// The magic, the header (keys and values bounded by max_input_bytes) and the
// marker, read from `input` standing at the container's first byte.
Result<AvroContainerStream> open_avro_container(ContainerInput input, const json::DocumentLimits& limits,
                                                const SchemaTextCheck& check_schema = {});

// A fresh marker for a streamed container: two SipHash-1-3 digests under the
// calling thread's keys, each over its index and the wall clock.
SyncMarker random_sync_marker();

// The marker of a one-block container, fixed by its schema text and its
// uncompressed payload: equal input, equal bytes.
SyncMarker derive_sync_marker(std::string_view schema_text, std::string_view payload);

}  // namespace kestrum::avro
