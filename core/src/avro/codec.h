#pragma once
// Block codecs of Avro object containers: the four this build implements
// (null, deflate as raw DEFLATE, snappy as a raw Snappy block followed by the
// big-endian CRC-32 of the decoded bytes, zstandard), the reading of a codec
// name, and the decoding and encoding of one block payload.
//
// Decoding is bounded: a block never decodes to more than the caller's bound
// (its max_input_bytes). Snappy is refused from its stated length before any
// output is allocated; deflate and Zstandard run through the one capped
// decoder, which never holds more than the bound plus one byte.
//
// Thread-safety: pure.
#include <cstdint>
#include <string>
#include <string_view>

#include "kestrum/error/error.h"

namespace kestrum::avro {

enum class AvroCodec : uint8_t { Null, Deflate, Snappy, Zstandard };

// "null", "deflate", "snappy", "zstandard": the name written into "avro.codec".
std::string_view avro_codec_name(AvroCodec codec) noexcept;

// The exact name of one of the four codecs (case matters, no trimming).
Result<AvroCodec> parse_avro_codec(std::string_view name);

// Decodes `payload` into `out` (emptied first), producing at most `bound`
// bytes (null copies its payload, whose size its reader bounds). On a
// refusal `out` holds what was decoded so far.
Status decode_avro_block(AvroCodec codec, std::string_view payload, uint64_t bound, std::string& out);

// decode_avro_block into a fresh buffer bounded by `max_input_bytes`.
Result<std::string> decode_avro_block_to_vec(AvroCodec codec, std::string_view payload, uint64_t max_input_bytes);

// The payload of `bytes` under `codec`, at `level` on the shared 0 to 9 scale.
Result<std::string> encode_avro_block(AvroCodec codec, std::string_view bytes, uint8_t level);

}  // namespace kestrum::avro
