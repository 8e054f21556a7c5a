#include "kestrum/coding/decode.h"

#include <algorithm>
#include <memory>

#include <zstd.h>

#include <fmt/format.h>

#include "kestrum/coding/stream.h"
#include "kestrum/error/try.h"

namespace kestrum::coding {

namespace {

Error invalid_data(std::string reason) {
  return Error::io(IoError::custom(IoKind::InvalidData, Text::copy_unchecked(reason)));
}

std::string_view stream_label(Codec codec) noexcept {
  switch (codec) {
    case Codec::Identity: return "stored";
    case Codec::Gzip: return "gzip";
    case Codec::Zlib: return "zlib";
    case Codec::Deflate: return "DEFLATE";
    case Codec::Zstd: return "Zstandard";
  }
  return "compressed";
}

constexpr std::size_t kStep = 1 << 17;

// Moves `out` into a buffer of exactly `capacity` bytes of room.
void regrow(std::string& out, std::size_t capacity) {
  std::string bigger;
  bigger.reserve(capacity);
  bigger.append(out);
  out.swap(bigger);
}

}  // namespace

std::optional<uint64_t> claimed_decoded_size(Codec codec, std::string_view head, std::string_view tail,
                                             uint64_t stored_size) {
  switch (codec) {
    case Codec::Identity: return stored_size;
    case Codec::Zstd: {
      const unsigned long long size = ZSTD_getFrameContentSize(head.data(), head.size());
      if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR) return std::nullopt;
      return static_cast<uint64_t>(size);
    }
    case Codec::Gzip: {
      if (stored_size < 18 || tail.size() < 4) return std::nullopt;
      const auto* end = reinterpret_cast<const unsigned char*>(tail.data() + tail.size() - 4);
      const uint64_t size = uint64_t{end[0]} | uint64_t{end[1]} << 8 | uint64_t{end[2]} << 16 | uint64_t{end[3]} << 24;
      if (size == 0) return std::nullopt;
      // DEFLATE expands at most 1032 to 1: a larger claim is not believed.
      return std::min<uint64_t>(size, stored_size * 1032);
    }
    case Codec::Zlib:
    case Codec::Deflate: return std::nullopt;
  }
  return std::nullopt;
}

uint64_t first_decode_size(Codec codec, std::string_view stored, const DecodeBudget& budget,
                           std::optional<uint64_t> stated) {
  const uint64_t bound = stated && *stated <= budget.remaining() ? *stated : budget.remaining();
  std::optional<uint64_t> expected = stated;
  if (stated && codec != Codec::Identity && codec != Codec::Zstd) {
    // DEFLATE expands at most 1032 to 1: a larger claim is not believed.
    expected = std::min<uint64_t>(*stated, uint64_t{stored.size()} * 1032);
  }
  if (!stated) expected = claimed_decoded_size(codec, stored, stored, stored.size());
  // A claim past what the decoders let the stream expand to is not believed.
  if (expected) expected = std::min(*expected, expansion_bound(stored.size()));
  // Without a claim, a guess of four times the stored size, no larger than
  // the floor: past it the buffer grows as the content arrives.
  const uint64_t guess = std::min<uint64_t>(uint64_t{stored.size()} * 4, kExpansionFloor);
  return std::min<uint64_t>(bound, expected ? *expected : std::max<uint64_t>(kStep, guess));
}

Result<std::size_t> decode_capped_into(Codec codec, std::string_view stored, DecodeBudget& budget,
                                       std::span<char> into, std::string& rest, std::optional<uint64_t> stated) {
  rest.clear();
  const uint64_t bound = stated && *stated <= budget.remaining() ? *stated : budget.remaining();
  // A stored file may be empty, but a compressed block always holds a frame.
  if (stored.empty() && codec != Codec::Identity) {
    return Error::io(IoError::custom(
        IoKind::UnexpectedEof, Text::copy_unchecked(fmt::format("an empty block holds no {} stream", stream_label(codec)))));
  }
  // A bound of the caller's own (a stated size, a finite budget) is reported
  // as such: the decoders' expansion bound starts past it.
  const bool own_bound = stated.has_value() || budget.limit != UINT64_MAX;
  const uint64_t floor =
      own_bound && bound != UINT64_MAX ? std::max(kExpansionFloor, bound + 1) : kExpansionFloor;
  std::unique_ptr<ByteSource> decoder = make_decoder(codec, std::make_unique<ViewSource>(stored), kStep, floor);
  auto past_bound = [&]() -> Error {
    if (stated && *stated == bound) {
      return invalid_data(fmt::format("a {} stream decodes past its stated {} bytes", stream_label(codec), bound));
    }
    budget.exceeded = true;
    return invalid_data(
        fmt::format("a {} stream decodes past the limit of {} bytes", stream_label(codec), budget.limit));
  };
  // The caller's buffer first: with all the stored bytes at hand and room for
  // the whole content, a Zstandard frame decodes there in one pass.
  const std::size_t span_limit = static_cast<std::size_t>(std::min<uint64_t>(into.size(), bound));
  std::size_t placed = 0;
  while (placed < span_limit) {
    KS_ASSIGN_OR_RETURN(std::size_t n, decoder->read(into.subspan(placed, span_limit - placed)));
    if (n == 0) break;
    placed += std::min(n, span_limit - placed);
  }
  // Past it, a buffer that takes the size the container or the stream states
  // (never past the bound); without one it starts small and doubles, so the
  // whole decode costs a constant number of passes over its output. The
  // decoder writes straight into the buffer's room: nothing is zero-filled.
  std::string& out = rest;
  const bool open_end = placed == span_limit;
  if (open_end && into.empty()) {
    const uint64_t first = first_decode_size(codec, stored, budget, stated);
    if (first > 0) regrow(out, static_cast<std::size_t>(first));
  }
  const uint64_t left = bound - placed;
  while (open_end) {
    const std::size_t used = out.size();
    const std::size_t limit = static_cast<std::size_t>(std::min<uint64_t>(out.capacity(), left));
    if (used == limit) {
      // The buffer is full: one more byte says whether the stream ends here,
      // runs past the bound, or needs a larger buffer.
      char probe = 0;
      Result<std::size_t> n = decoder->read(std::span<char>(&probe, 1));
      if (!n) return std::move(n).error();
      if (*n == 0) break;
      if (used == left) return past_bound();
      const uint64_t grown = std::max<uint64_t>({uint64_t{used} * 2, uint64_t{used} + kStep, uint64_t{placed}});
      regrow(out, static_cast<std::size_t>(std::min<uint64_t>(grown, left)));
      out.push_back(probe);
      continue;
    }
    const std::size_t room = limit - used;
    std::optional<Error> failure;
    std::size_t produced = 0;
    out.resize_and_overwrite(used + room, [&](char* data, std::size_t) {
      Result<std::size_t> n = decoder->read(std::span<char>(data + used, room));
      if (!n) {
        failure = std::move(n).error();
        return used;
      }
      produced = std::min(*n, room);
      return used + produced;
    });
    if (failure) return std::move(*failure);
    if (produced == 0) break;
  }
  const uint64_t total = uint64_t{placed} + out.size();
  if (stated && total != *stated) {
    return invalid_data(fmt::format("a compressed block decodes to {} bytes, not its stated {}", total, *stated));
  }
  budget.used += total;
  return placed;
}

Result<std::string> decode_capped(Codec codec, std::string_view stored, DecodeBudget& budget,
                                  std::optional<uint64_t> stated) {
  std::string out;
  KS_TRY(decode_capped_into(codec, stored, budget, std::span<char>(), out, stated));
  return out;
}

Result<uint64_t> SkippingSource::read(std::span<char> into) {
  if (into.empty()) return uint64_t{0};
  char scratch[8'192];
  while (skip_ > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(skip_, sizeof scratch));
    KS_ASSIGN_OR_RETURN(const uint64_t got, inner_->read(std::span<char>(scratch, want)));
    if (got == 0) {
      skip_ = 0;
      return uint64_t{0};
    }
    skip_ -= std::min<uint64_t>(got, skip_);
  }
  return inner_->read(into);
}

}  // namespace kestrum::coding
