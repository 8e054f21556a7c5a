#include "kestrum/coding/decode.h"

#include <algorithm>
#include <memory>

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

}  // namespace

Result<std::string> decode_capped(Codec codec, std::string_view stored, DecodeBudget& budget,
                                  std::optional<uint64_t> stated) {
  const uint64_t bound = stated && *stated <= budget.remaining() ? *stated : budget.remaining();
  // A stored file may be empty, but a compressed block always holds a frame.
  if (stored.empty() && codec != Codec::Identity) {
    return Error::io(IoError::custom(
        IoKind::UnexpectedEof, Text::copy_unchecked(fmt::format("an empty block holds no {} stream", stream_label(codec)))));
  }
  std::unique_ptr<ByteSource> decoder = make_decoder(codec, std::make_unique<ViewSource>(stored), kStep);
  std::string out;
  for (;;) {
    const std::size_t used = out.size();
    // One byte past the bound is room enough to see the bound crossed.
    std::size_t room = kStep;
    if (bound - used < kStep) room = static_cast<std::size_t>(bound - used) + 1;
    out.resize(used + room);
    Result<std::size_t> n = decoder->read(std::span<char>(out.data() + used, room));
    if (!n) return std::move(n).error();
    out.resize(used + *n);
    if (out.size() > bound) {
      if (stated && *stated == bound) {
        return invalid_data(fmt::format("a {} stream decodes past its stated {} bytes", stream_label(codec), bound));
      }
      return invalid_data(
          fmt::format("a {} stream decodes past the limit of {} bytes", stream_label(codec), budget.limit));
    }
    if (*n == 0) break;
  }
  if (stated && out.size() != *stated) {
    return invalid_data(fmt::format("a compressed block decodes to {} bytes, not its stated {}", out.size(), *stated));
  }
  budget.used += out.size();
  return out;
}

}  // namespace kestrum::coding
