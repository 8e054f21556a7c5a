#pragma once
// Capped decoding: every compressed payload the system reads from outside
// whole (value stream blocks, gzip, zlib, deflate and Zstandard payloads,
// Avro blocks and zip members) is expanded through decode_capped, so a few
// kilobytes of input can never claim gigabytes of memory. It runs the
// streaming decoders of stream.h.
//
// A decode never produces more than its budget allows (the shared cap of
// 64 MiB for the blocks of a format, unless the format gives another bound;
// whole values the caller asked for take an unbounded budget and are held
// only to the expansion bound every decoder applies, stream.h), and never
// more than
// the size the container states for the content when it states one; one
// budget may be shared by every block of one input so that their sum is
// capped as well. A size the container states or the stream claims (a gzip
// trailer, a Zstandard frame header) sizes the first buffer, never past the
// budget nor past what the coding can expand to; beyond it output grows
// geometrically as it arrives.
//
// Thread-safety: pure; a budget belongs to one reading at a time.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestrum/coding/content_encoding.h"
#include "kestrum/coding/stream.h"
#include "kestrum/error/error.h"

namespace kestrum::coding {

// The bytes of `inner` from byte `skip` on (a member or a coded value read
// from an offset into its decoded content): the first read discards the
// leading bytes, at most 8192 at a time, before it delivers any. A failure
// of the inner reader is answered unchanged and the next read resumes the
// discarding where it stopped; an inner end inside the discarded bytes is
// the end.
class SkippingSource final : public ByteSource {
 public:
  SkippingSource(std::unique_ptr<ByteSource> inner, uint64_t skip) noexcept
      : inner_(std::move(inner)), skip_(skip) {}
  Result<uint64_t> read(std::span<char> into) override;

 private:
  std::unique_ptr<ByteSource> inner_;
  uint64_t skip_;
};

// The shared cap on what decoders produce for one input.
inline constexpr uint64_t kDecodedBytesCap = 67'108'864;

using Codec = ContentEncoding;

// What one input may decode to in all; each decode charges what it produced.
struct DecodeBudget {
  uint64_t limit = kDecodedBytesCap;
  uint64_t used = 0;
  // Set when a decode was refused for running past the limit, so a caller
  // whose format words that refusal itself can tell it from damaged data.
  bool exceeded = false;
  uint64_t remaining() const noexcept { return limit - used; }
};

// The budget of a whole value the caller asked for: no limit of its own, so
// only the decoders' expansion bound (stream.h) refuses a bomb.
inline DecodeBudget unbounded_budget() noexcept { return DecodeBudget{.limit = UINT64_MAX}; }

// The decoded size stored bytes claim, from their first bytes `head` and
// their last bytes `tail` (of `stored_size` in all): the content size of a
// Zstandard frame header, the length in a gzip trailer (of the last member,
// modulo 2^32), the stored size for identity; a DEFLATE claim is believed no
// further than DEFLATE can expand `stored_size` bytes. A hint for a first
// allocation only, never a bound.
std::optional<uint64_t> claimed_decoded_size(Codec codec, std::string_view head, std::string_view tail,
                                             uint64_t stored_size);

// Expands `stored` whole. `stated` is the content size the container gives,
// when it gives one: decoding past it, or ending short of it, is refused.
// Empty input is refused for every coding but identity. Failures are Io
// errors: InvalidData for data that is not of the codec or decodes past its
// bounds (naming the bound), UnexpectedEof for a stream that ends early,
// OutOfMemory when no decoder can be made.
Result<std::string> decode_capped(Codec codec, std::string_view stored, DecodeBudget& budget,
                                  std::optional<uint64_t> stated = std::nullopt);

// The size decode_capped gives its first buffer: the stated size, else the
// size the stream claims, believed no further than the coding and the
// expansion bound let the stored bytes expand, else a guess of at most the
// expansion floor; never past the budget.
uint64_t first_decode_size(Codec codec, std::string_view stored, const DecodeBudget& budget,
                           std::optional<uint64_t> stated = std::nullopt);

// As decode_capped, with the first decoded bytes placed in `into` (a buffer
// the caller made, such as the object that answers them): answers how many
// landed there; content longer than `into` goes on in `rest`, which is
// cleared first.
Result<std::size_t> decode_capped_into(Codec codec, std::string_view stored, DecodeBudget& budget,
                                       std::span<char> into, std::string& rest,
                                       std::optional<uint64_t> stated = std::nullopt);

}  // namespace kestrum::coding
