/*
 * Steps through the blocks that follow a container's header, checking counts, sizes and markers as
 * it goes. The stream readers share one frame reader and leave the input at the start of the next
 * block, so skipping and reading calls can be mixed on one stream. The in-memory walk frames its
 * blocks itself because its limits differ: rows are bounded over the whole container, not per
 * block. Counting sums declared rows without decoding, so its total rests on the block headers
 * alone.
 */
#include "kestrum/avro/block_stream.h"

#include <cstring>

#include "kestrum/avro/batch.h"
#include "kestrum/avro/codec.h"
#include "kestrum/avro/container_errors.h"
#include "kestrum/error/try.h"
#include "kestrum/iobase/iobase.h"

namespace kestrum::avro {

namespace {

// The count and size of the next block, checked against the stream's limits.
struct BlockFrame {
  // Unsigned because the sign has been checked by then. `size` is the length of the payload as
  // stored, before decompression.
  uint64_t count;
  uint64_t size;
};

Result<BlockFrame> read_block_frame(AvroContainerStream& stream) {
  ContainerInput& input = stream.input;
  KS_ASSIGN_OR_RETURN(const int64_t count, input.read_long());
  // Must precede the cast below, which would turn -1 into 2^64 - 1 and report it as too many rows.
  if (count < 0) return error_avro_negative_block_count(input.position(), count);
  if (static_cast<uint64_t>(count) > stream.limits.max_nodes) return error_avro_block_rows(stream.limits.max_nodes);
  // The bound is applied to the length before read_avro_block asks for that many bytes.
  KS_ASSIGN_OR_RETURN(const uint64_t size, input.read_length(stream.limits.max_input_bytes));
  return BlockFrame{static_cast<uint64_t>(count), size};
}

Status check_block_marker(ContainerInput& input, const SyncMarker& marker) {
  KS_ASSIGN_OR_RETURN(const std::string got, input.take_bytes(marker.size()));
  // A mismatch means that the size did not lead to the block's end, or that the bytes are damaged.
  // The position reported lies after the marker.
  if (std::memcmp(got.data(), marker.data(), marker.size()) != 0) {
    return error_avro_sync_marker_mismatch(input.position());
  }
  return {};
}

}  // namespace

Result<std::optional<uint64_t>> next_avro_block(AvroContainerStream& stream) {
  // The end is accepted only here, before a count, so the input must stand between blocks. After
  // an error it may stand inside one, and the stream should not be read further.
  if (stream.input.at_end()) return std::optional<uint64_t>();
  KS_ASSIGN_OR_RETURN(const BlockFrame frame, read_block_frame(stream));
  KS_TRY(stream.input.skip(frame.size));
  KS_TRY(check_block_marker(stream.input, stream.header.marker));
  // A block that declares no rows answers 0, which differs from the empty optional that signals
  // the end.
  return std::optional<uint64_t>(frame.count);
}

Result<std::optional<AvroBlockBytes>> read_avro_block(AvroContainerStream& stream) {
  if (stream.input.at_end()) return std::optional<AvroBlockBytes>();
  KS_ASSIGN_OR_RETURN(const BlockFrame frame, read_block_frame(stream));
  KS_ASSIGN_OR_RETURN(std::string payload, stream.input.take_bytes(frame.size));
  KS_TRY(check_block_marker(stream.input, stream.header.marker));
  return std::optional<AvroBlockBytes>(AvroBlockBytes{frame.count, std::move(payload)});
}

Result<ContainerHeader> walk_avro_container(std::string_view bytes, const json::DocumentLimits& limits,
                                            const SchemaTextCheck& check_schema,
                                            const BlockRowDecoder& decode_rows) {
  if (bytes.size() > limits.max_input_bytes) return error_avro_container_bytes(limits.max_input_bytes, bytes.size());
  uint64_t start = 0;
  KS_ASSIGN_OR_RETURN(ContainerHeader header, read_avro_header(bytes, limits, check_schema, start));
  ContainerInput input = ContainerInput::over_bytes(bytes);
  // read_avro_header worked on the bytes directly, so this new input has to be moved past the
  // header.
  KS_TRY(input.skip(start));
  uint64_t rows = 0;
  while (!input.at_end()) {
    KS_ASSIGN_OR_RETURN(const int64_t count, input.read_long());
    if (count < 0) return error_avro_negative_block_count(input.position(), count);
    // In memory a payload is bounded by the bytes present alone.
    KS_ASSIGN_OR_RETURN(const uint64_t size, input.read_length(UINT64_MAX));
    KS_ASSIGN_OR_RETURN(const std::string payload, input.take_bytes(size));
    KS_TRY(check_block_marker(input, header.marker));
    const uint64_t declared = static_cast<uint64_t>(count);
    // The first test also keeps a huge count out of the sum in the second. With a limit of 1,000
    // and 800 rows so far, a block of 300 passes the first test and fails the second. Both run
    // before the payload is decompressed.
    if (declared > limits.max_nodes || rows + declared > limits.max_nodes) {
      return error_avro_container_rows(limits.max_nodes);
    }
    rows += declared;
    KS_ASSIGN_OR_RETURN(const std::string decoded,
                        decode_avro_block_to_vec(header.codec, payload, limits.max_input_bytes));
    // The callback sees the blocks in order and may have taken rows of earlier ones when a later
    // block fails, so its results count only if the walk succeeds.
    KS_ASSIGN_OR_RETURN(const uint64_t consumed, decode_rows(declared, decoded));
    if (consumed < decoded.size()) return error_avro_block_rows_left(consumed, declared);
  }
  return header;
}

Result<ContainerHeader> read_stored_avro_header(const iobase::IOBase& handle, const SchemaTextCheck& check_schema) {
  KS_ASSIGN_OR_RETURN(AvroContainerStream stream,
                      open_avro_container(ContainerInput(handle), json::DocumentLimits{}, check_schema));
  return std::move(stream.header);
}

Result<uint64_t> count_avro_container_rows(const iobase::IOBase& handle, const SchemaTextCheck& check_schema) {
  // An empty handle has no header to open, so it is answered before the stream is.
  if (handle.size() == 0) return uint64_t{0};
  KS_ASSIGN_OR_RETURN(AvroContainerStream stream,
                      open_avro_container(ContainerInput(handle), json::DocumentLimits{}, check_schema));
  uint64_t total = 0;
  for (;;) {
    KS_ASSIGN_OR_RETURN(const std::optional<uint64_t> count, next_avro_block(stream));
    if (!count) return total;
    // Compares with the room left, because the sum itself would wrap: at a total of UINT64_MAX -
    // 5, a count of 6 is refused and 5 is accepted.
    if (*count > UINT64_MAX - total) return error_avro_row_count_overflow();
    total += *count;
  }
}

}  // namespace kestrum::avro
