#pragma once
// The data blocks of an Avro object container, after its header: a row
// count, a payload byte size, the payload compressed by the header's codec,
// and the header's synchronization marker, repeated until the input ends.
//
// The streaming readers work on an opened AvroContainerStream under the
// limits it holds: at most max_nodes rows and max_input_bytes payload bytes
// in one block. next_avro_block steps over a payload without reading it, so
// counting rows touches only the framing; read_avro_block copies the payload
// once, undecoded. walk_avro_container reads a whole container held in
// memory, block by block, handing each decoded payload to the caller's row
// decoder.
//
// Thread-safety: a stream belongs to one reader at a time.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kestrum/avro/container_header.h"
#include "kestrum/error/error.h"
#include "kestrum/iobase/fwd.h"

namespace kestrum::avro {

// One block held undecoded.
struct AvroBlockBytes {
  uint64_t count = 0;
  std::string payload;
};

// The next block's row count with the input moved past the block, or
// nothing at the end of the input.
Result<std::optional<uint64_t>> next_avro_block(AvroContainerStream& stream);

// The next block with its payload copied, or nothing at the end of the input.
Result<std::optional<AvroBlockBytes>> read_avro_block(AvroContainerStream& stream);

// Decodes the rows of one block: `count` declared rows from the decompressed
// `payload`, answering the offset just after the last row.
using BlockRowDecoder = std::function<Result<uint64_t>(uint64_t count, std::string_view payload)>;

// A whole container in memory: at most max_input_bytes in all and max_nodes
// rows in all. For each block, in order: count, payload, marker and the row
// limits are checked, the payload is decompressed (bounded by
// max_input_bytes) and handed to `decode_rows`, and the block must end
// after its rows. Refusals of rows carry offsets inside the decompressed
// block. Answers the header.
Result<ContainerHeader> walk_avro_container(std::string_view bytes, const json::DocumentLimits& limits,
                                            const SchemaTextCheck& check_schema,
                                            const BlockRowDecoder& decode_rows);

// The header of the container stored in `handle`, read under the default
// limits; no block is read.
Result<ContainerHeader> read_stored_avro_header(const iobase::IOBase& handle, const SchemaTextCheck& check_schema);

// The rows the block headers of the container in `handle` declare, under
// the default limits; an empty handle holds none. No payload is read.
Result<uint64_t> count_avro_container_rows(const iobase::IOBase& handle, const SchemaTextCheck& check_schema);

}  // namespace kestrum::avro
