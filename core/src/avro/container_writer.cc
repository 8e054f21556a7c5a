/*
 * Writes Avro object containers into a string, in two ways. encode_avro_container makes a whole
 * container of at most one deflate block, with a marker derived from its content.
 * AvroContainerWriter writes the header when it is made and then adds blocks that worker threads
 * encode and compress. Both lay out bytes through append_header and append_block, and the marker
 * in the header must be the one after each block, because a reader compares them.
 */
#include "kestrum/avro/container_writer.h"

#include <algorithm>

#include "kestrum/avro/container_errors.h"
#include "kestrum/avro/datum.h"
#include "kestrum/error/try.h"
#include "kestrum/iobase/iobase.h"
#include "kestrum/parallel/scoped.h"
#include "kestrum/parallel/threads.h"
#include "kestrum/string/repeats.h"

namespace kestrum::avro {

namespace {

// The length goes first as a zig-zag long: "abc" is written as 06 61 62 63.
void append_avro_bytes(std::string& out, std::string_view bytes) {
  append_avro_long(out, static_cast<int64_t>(bytes.size()));
  out.append(bytes);
}

// The magic, the header map as one block of `2 + metadata` entries, the
// count 0 and the marker.
void append_header(std::string& out, std::string_view schema_text, AvroCodec codec,
                   std::span<const MetadataPair> metadata, const SyncMarker& marker) {
  out.append(kAvroMagic);
  append_avro_long(out, static_cast<int64_t>(metadata.size() + 2));
  append_avro_bytes(out, kAvroSchemaKey);
  append_avro_bytes(out, schema_text);
  append_avro_bytes(out, kAvroCodecKey);
  append_avro_bytes(out, avro_codec_name(codec));
  for (const auto& [key, value] : metadata) {
    append_avro_bytes(out, key);
    append_avro_bytes(out, value);
  }
  // The zero count ends the map; without it a reader would take the marker's bytes for another
  // entry count.
  append_avro_long(out, 0);
  out.append(marker.data(), marker.size());
}

void append_block(std::string& out, uint64_t count, std::string_view payload, const SyncMarker& marker) {
  append_avro_long(out, static_cast<int64_t>(count));
  append_avro_bytes(out, payload);
  out.append(marker.data(), marker.size());
}

}  // namespace

void append_avro_long(std::string& out, int64_t value) { write_avro_long(out, value); }

// Refuses keys that would put the same key into the header twice, which read_header_entries
// rejects. The two reserved keys are tested apart because append_header adds them itself.
Status check_user_metadata(std::span<const MetadataPair> metadata) {
  for (const auto& [key, value] : metadata) {
    if (key == kAvroSchemaKey || key == kAvroCodecKey) return error_avro_reserved_metadata_key(key);
  }
  const auto repeated = first_repeated_name(metadata.size(), [&](std::size_t i) { return metadata[i].first; });
  if (repeated) return error_avro_repeated_metadata_key(metadata[*repeated].first);
  return {};
}

Result<std::string> encode_avro_container(std::string_view schema_text, std::string_view payload, uint64_t row_count,
                                          std::span<const MetadataPair> metadata) {
  KS_TRY(check_user_metadata(metadata));
  // Derived from the uncompressed payload, so it does not depend on the compressor's output.
  const SyncMarker marker = derive_sync_marker(schema_text, payload);
  std::string compressed;
  // With no rows the container is the header alone, and the payload then counts only towards the
  // marker.
  if (row_count > 0) {
    KS_ASSIGN_OR_RETURN(compressed, encode_avro_block(AvroCodec::Deflate, payload, 6));
  }
  std::string out;
  // Only an estimate: the 512 bytes cover the framing and short metadata, and longer metadata
  // makes the string grow.
  out.reserve(compressed.size() + schema_text.size() + 512);
  append_header(out, schema_text, AvroCodec::Deflate, metadata, marker);
  if (row_count > 0) append_block(out, row_count, compressed, marker);
  return out;
}

uint64_t avro_block_rows(uint64_t rows, uint64_t columns, uint64_t bytes) noexcept {
  // The size of a row is the largest of its column count, its average bytes and 1. With 1,000
  // rows, 10 columns and 200,000 bytes it is 200. The 1 keeps the division below from dividing by
  // zero when there are no columns and no bytes.
  const uint64_t per_row = std::max<uint64_t>({columns, rows == 0 ? 0 : bytes / rows, 1});
  // The division below would give 0 rows for a row larger than the target; such rows get a block
  // each.
  if (per_row > kAvroBlockTargetBytes) return 1;
  return std::min(kAvroBlockTargetBytes / per_row, kAvroMaxBlockRows);
}

AvroContainerWriter::AvroContainerWriter(std::string_view schema_text, const AvroWriterSettings& settings)
    : codec_(settings.codec),
      level_(settings.level),
      marker_(settings.marker ? *settings.marker : random_sync_marker()),
      workers_(parallel::worker_count(settings.workers)) {
  out_.reserve(1024);
  std::vector<MetadataPair> metadata;
  metadata.reserve(settings.metadata.size());
  for (const auto& [key, value] : settings.metadata) metadata.emplace_back(key, value);
  append_header(out_, schema_text, codec_, metadata, marker_);
}

// Encoding runs on up to workers_ threads, so `encode` must bear calls from several threads at
// once, while out_ is touched only by the loop afterwards.
Status AvroContainerWriter::append_blocks(uint64_t count, const BlockEncoder& encode) {
  auto encode_block = [&](uint64_t index) -> Result<EncodedRows> {
    KS_ASSIGN_OR_RETURN(EncodedRows rows, encode(index));
    // What a block reader would refuse is never written.
    if (rows.count > kAvroMaxBlockRows) return error_avro_block_rows(kAvroMaxBlockRows);
    KS_ASSIGN_OR_RETURN(std::string payload, encode_avro_block(codec_, rows.datums, level_));
    // From here on `datums` holds the compressed payload and no longer the plain datums.
    return EncodedRows{rows.count, std::move(payload)};
  };
  std::vector<Result<EncodedRows>> blocks = parallel::scoped_claim_map(workers_, count, encode_block);
  // Blocks are appended in index order up to the first failure, so an error in block 2 leaves
  // blocks 0 and 1 in out_.
  for (Result<EncodedRows>& block : blocks) {
    if (!block) return std::move(block).error();
    append_block(out_, block->count, block->datums, marker_);
  }
  return {};
}

}  // namespace kestrum::avro
