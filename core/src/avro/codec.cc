/*
 * Compresses and decompresses the payload of one block under the codec its container names.
 * Deflate and Zstandard go through the shared coding library, while Snappy is handled here because
 * Avro adds a checksum of the uncompressed bytes after the Snappy data. Decoding writes into a
 * string of the caller's, so a reader of many blocks can keep one buffer. Encoding and decoding
 * must agree on the byte order and place of that checksum.
 */
#include "kestrum/avro/codec.h"

#include <snappy.h>
#include <zlib.h>

#include <array>
#include <limits>

#include <fmt/format.h>

#include "kestrum/avro/container_errors.h"
#include "kestrum/coding/decode.h"
#include "kestrum/coding/stream.h"
#include "kestrum/error/try.h"
#include "kestrum/options/record_options.h"

namespace kestrum::avro {

namespace {

// The record options hold the one list of codec names; a code is its position.
constexpr const auto& kCodecNames = options::kAvroCodecNames;
// avro_codec_name and parse_avro_codec cast between enum values and list positions with no lookup
// table. Reordering either side would silently give blocks the wrong codec, so it stops the build
// here.
static_assert(kCodecNames[static_cast<std::size_t>(AvroCodec::Null)] == "null" &&
              kCodecNames[static_cast<std::size_t>(AvroCodec::Deflate)] == "deflate" &&
              kCodecNames[static_cast<std::size_t>(AvroCodec::Snappy)] == "snappy" &&
              kCodecNames[static_cast<std::size_t>(AvroCodec::Zstandard)] == "zstandard");

// The Snappy format states its decoded length in 32 bits.
constexpr uint64_t kSnappyMaxBytes = std::numeric_limits<uint32_t>::max();

uint32_t crc32_of(std::string_view bytes) {
  // This call returns zlib's starting value, which is also the checksum of an empty input.
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes lengths in 32 bits: feed large inputs in pieces.
  while (!bytes.empty()) {
    // The running value is passed back in, so pieces give the same checksum as one call. An input
    // of 2.5 GiB is fed as 1, 1 and 0.5 GiB.
    const std::size_t n = std::min<std::size_t>(bytes.size(), 1u << 30);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(n));
    bytes.remove_prefix(n);
  }
  return static_cast<uint32_t>(crc);
}

uint32_t load_be32(const char* p) {
  // Read as unsigned, for a plain char above 127 may be negative and would spill ones into the
  // higher bits. The bytes 0, 0, 1, 2 give 258.
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
}

Status decode_snappy(std::string_view payload, uint64_t bound, std::string& out) {
  if (payload.size() < 4) return error_avro_snappy_crc_missing(payload.size());
  // The last four bytes are the checksum and all before them is the Snappy block. A payload of 14
  // bytes has a block of 10.
  const uint32_t stored = load_be32(payload.data() + payload.size() - 4);
  const std::string_view block = payload.substr(0, payload.size() - 4);
  // Even empty data compresses to a preamble byte, so a payload of exactly four bytes cannot be
  // valid.
  if (block.empty()) return error_avro_snappy_block("an empty input");
  std::size_t declared = 0;
  // The preamble is one to five bytes stating at most 2^32 - 1 bytes; the
  // library refuses anything else.
  if (!snappy::GetUncompressedLength(block.data(), block.size(), &declared) || declared > kSnappyMaxBytes) {
    return error_avro_snappy_block("a corrupt length preamble");
  }
  // The stated length is checked before a byte of output is allocated.
  if (declared > bound) return error_avro_block_over_bound_declared(bound, declared);
  bool ok = true;
  // The callback's size argument may be the grown capacity: use the length.
  out.resize_and_overwrite(declared, [&](char* data, std::size_t) {
    // Writes `declared` bytes on success, which is why the string is sized from the preamble
    // first. On failure the length becomes 0, so no half-decoded bytes remain in `out`.
    ok = snappy::RawUncompress(block.data(), block.size(), data);
    return ok ? declared : 0;
  });
  if (!ok) return error_avro_snappy_block("corrupt input");
  // Taken over the decompressed bytes, so it can catch damage that still decompresses without an
  // error.
  const uint32_t computed = crc32_of(out);
  if (computed != stored) return error_avro_snappy_crc(computed, stored);
  return {};
}

Status decode_capped_block(AvroCodec codec, std::string_view payload, uint64_t bound, std::string& out) {
  const coding::Codec coding = codec == AvroCodec::Deflate ? coding::Codec::Deflate : coding::Codec::Zstd;
  // One byte past the bound tells a block that ends exactly at the bound
  // from one that runs past it.
  coding::DecodeBudget budget{.limit = bound == std::numeric_limits<uint64_t>::max() ? bound : bound + 1};
  Result<std::string> decoded = coding::decode_capped(coding, payload, budget);
  if (!decoded) {
    // Tested before the error is read: stopping at the budget also surfaces as a failed decode,
    // and would otherwise be reported as a corrupt block.
    if (budget.exceeded) return error_avro_block_over_bound(bound);
    const Error& fault = decoded.error();
    return error_avro_codec_block(avro_codec_name(codec), fault.source_message().value_or(fault.message()));
  }
  // Covers output of exactly one byte past the bound, which still fits the budget: 101 bytes under
  // a bound of 100.
  if (decoded->size() > bound) return error_avro_block_over_bound(bound);
  out = std::move(*decoded);
  return {};
}

}  // namespace

std::string_view avro_codec_name(AvroCodec codec) noexcept { return kCodecNames[static_cast<std::size_t>(codec)]; }

Result<AvroCodec> parse_avro_codec(std::string_view name) {
  KS_ASSIGN_OR_RETURN(std::size_t at, options::parse_avro_codec(name));
  return static_cast<AvroCodec>(at);
}

Status decode_avro_block(AvroCodec codec, std::string_view payload, uint64_t bound, std::string& out) {
  // Clears the previous block's bytes, so an early refusal does not leave them behind as if they
  // belonged to this one.
  out.clear();
  switch (codec) {
    case AvroCodec::Null: out.assign(payload); return {};
    case AvroCodec::Snappy: return decode_snappy(payload, bound, out);
    case AvroCodec::Deflate:
    case AvroCodec::Zstandard: return decode_capped_block(codec, payload, bound, out);
  }
  return {};
}

Result<std::string> decode_avro_block_to_vec(AvroCodec codec, std::string_view payload, uint64_t max_input_bytes) {
  std::string out;
  KS_TRY(decode_avro_block(codec, payload, max_input_bytes, out));
  return out;
}

Result<std::string> encode_avro_block(AvroCodec codec, std::string_view bytes, uint8_t level) {
  switch (codec) {
    case AvroCodec::Null: return std::string(bytes);
    // `level` reaches Deflate and Zstandard only; the other two codecs ignore it.
    case AvroCodec::Deflate: return coding::encode_with_coding(coding::Codec::Deflate, bytes, level);
    case AvroCodec::Zstandard: return coding::encode_with_coding(coding::Codec::Zstd, bytes, level);
    case AvroCodec::Snappy: {
      // A longer input could not state its length in the preamble, so it is refused before
      // anything is allocated.
      if (bytes.size() > kSnappyMaxBytes) {
        return error_avro_snappy_encode(
            fmt::format("an input of {} bytes, beyond the format's {} bytes", bytes.size(), kSnappyMaxBytes));
      }
      std::string out;
      // Sized for the worst case plus four checksum bytes, because the compressed length is known
      // only afterwards. Returning n + 4 cuts the string to what was written.
      out.resize_and_overwrite(snappy::MaxCompressedLength(bytes.size()) + 4, [&](char* data, std::size_t) {
        std::size_t n = 0;
        snappy::RawCompress(bytes.data(), bytes.size(), data, &n);
        const uint32_t crc = crc32_of(bytes);
        // High byte first, as load_be32 reads it: a checksum of 0x01020304 is stored as the bytes
        // 1, 2, 3, 4. It covers the input, not the compressed bytes.
        data[n] = static_cast<char>(crc >> 24);
        data[n + 1] = static_cast<char>(crc >> 16);
        data[n + 2] = static_cast<char>(crc >> 8);
        data[n + 3] = static_cast<char>(crc);
        return n + 4;
      });
      return out;
    }
  }
  return std::string();
}

}  // namespace kestrum::avro
