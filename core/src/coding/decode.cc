#include "kestrum/coding/decode.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <zstd.h>

namespace kestrum::coding {

namespace {

Error invalid_data(std::string reason) {
  return Error::io(IoError::custom(IoKind::InvalidData, Text::copy_unchecked(reason)));
}

// Decodes at most `bound` bytes; past it, the refusal names `stated` (the
// content size the container gives) or else the input's whole limit.
Result<std::string> decode_zstd(std::string_view stored, uint64_t bound, std::optional<uint64_t> stated,
                                uint64_t limit) {
  struct Free {
    void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
  };
  std::unique_ptr<ZSTD_DCtx, Free> context(ZSTD_createDCtx());
  if (!context) {
    return Error::io(IoError::custom(IoKind::OutOfMemory, Text::from_static("no room for a Zstandard decoder")));
  }
  std::string out;
  ZSTD_inBuffer in{stored.data(), stored.size(), 0};
  const std::size_t step = ZSTD_DStreamOutSize();
  std::size_t pending = 1;
  while (in.pos < in.size || pending != 0) {
    const std::size_t used = out.size();
    // One byte past the bound is room enough to see the bound crossed.
    std::size_t room = step;
    if (bound - used < step) room = static_cast<std::size_t>(bound - used) + 1;
    out.resize(used + room);
    ZSTD_outBuffer o{out.data() + used, room, 0};
    const std::size_t before = in.pos;
    pending = ZSTD_decompressStream(context.get(), &o, &in);
    out.resize(used + o.pos);
    if (ZSTD_isError(pending)) {
      return invalid_data(fmt::format("a compressed block is no Zstandard stream: {}", ZSTD_getErrorName(pending)));
    }
    if (out.size() > bound) {
      if (stated && *stated == bound) {
        return invalid_data(fmt::format("a Zstandard stream decodes past its stated {} bytes", bound));
      }
      return invalid_data(fmt::format("a Zstandard stream decodes past the limit of {} bytes", limit));
    }
    if (pending != 0 && in.pos == in.size && in.pos == before && o.pos == 0) {
      return Error::io(IoError::custom(IoKind::UnexpectedEof,
                                       Text::from_static("a compressed block ends inside its Zstandard stream")));
    }
  }
  return out;
}

}  // namespace

Result<std::string> decode_capped(Codec codec, std::string_view stored, DecodeBudget& budget,
                                  std::optional<uint64_t> stated) {
  const uint64_t bound = stated && *stated <= budget.remaining() ? *stated : budget.remaining();
  Result<std::string> out = [&]() -> Result<std::string> {
    switch (codec) {
      case Codec::Zstd: return decode_zstd(stored, bound, stated, budget.limit);
    }
    return invalid_data("an unknown codec");
  }();
  if (!out) return out;
  if (stated && out->size() != *stated) {
    return invalid_data(fmt::format("a compressed block decodes to {} bytes, not its stated {}", out->size(), *stated));
  }
  budget.used += out->size();
  return out;
}

}  // namespace kestrum::coding
