/*
 * Maps member codings to the coding library's, builds decoders on it, and scans encoded bytes for
 * restart points. The scanner is stateful: chunks must be fed in stream order, because the offsets
 * it reports are counted from the first byte it was given.
 */
#include "kestrum/zip/member_codec.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "kestrum/coding/stream.h"
#include "kestrum/error/try.h"

namespace kestrum::zip {

namespace {

constexpr std::size_t kDecodeInput = 65'536;

}  // namespace

coding::ContentEncoding member_content_encoding(MemberCoding coding) noexcept {
  return coding == MemberCoding::Zstd ? coding::ContentEncoding::Zstd : coding::ContentEncoding::Deflate;
}

std::unique_ptr<ByteSource> open_member_decoder(MemberCoding coding, std::unique_ptr<ByteSource> source,
                                                uint64_t recorded) {
  // The floor is one past the recorded size, so output of exactly that size stays under it; the
  // largest uint64_t is kept as it is, since adding one would wrap to 0.
  const uint64_t floor = std::max(coding::kExpansionFloor, recorded == UINT64_MAX ? recorded : recorded + 1);
  return coding::make_decoder(member_content_encoding(coding), std::move(source), kDecodeInput, floor);
}

void RestartScanner::found(uint64_t marker, std::vector<uint64_t>& offsets) const {
  // Decoding resumes after a DEFLATE flush marker but at a Zstandard magic, which belongs to its
  // frame. A magic at offset 0 is dropped, as the start of the data is no restart.
  const uint64_t offset = coding_ == iobase::ContentCoding::Deflate ? marker + 4 : marker;
  if (offset != 0) offsets.push_back(offset);
}

void RestartScanner::scan(std::string_view chunk, std::vector<uint64_t>& offsets) {
  const auto saturating_add = [](uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
  };
  if (coding_ < iobase::ContentCoding::Deflate) {
    total_ = saturating_add(total_, chunk.size());
    return;
  }
  // The length is given because the DEFLATE marker begins with zero bytes, where a plain C string
  // would end.
  const std::string_view marker = coding_ == iobase::ContentCoding::Deflate ? std::string_view("\x00\x00\xFF\xFF", 4)
                                                                           : std::string_view("\x28\xB5\x2F\xFD", 4);
  // Looks for markers that begin in the carried bytes and end in this chunk. If 10 bytes ended in
  // 00 00 and this chunk starts with FF FF, the base is 10 - 3 = 7, the match is at i = 1, and the
  // restart offset is 8 + 4 = 12. Three carried bytes cannot hold a whole marker, so none is
  // reported twice.
  if (!carry_.empty()) {
    const std::string joined = carry_ + std::string(chunk.substr(0, 3));
    const uint64_t base = total_ - carry_.size();
    for (std::size_t i = 0; i < carry_.size(); ++i) {
      if (joined.compare(i, 4, marker) == 0 && i + 4 <= joined.size()) found(base + i, offsets);
    }
  }
  for (std::size_t at = chunk.find(marker); at != std::string_view::npos; at = chunk.find(marker, at + 1)) {
    found(total_ + at, offsets);
  }
  // The old carry is joined in so that chunks shorter than three bytes still build up a full
  // carry.
  std::string tail = carry_ + std::string(chunk.substr(chunk.size() > 3 ? chunk.size() - 3 : 0));
  carry_ = tail.substr(tail.size() > 3 ? tail.size() - 3 : 0);
  total_ = saturating_add(total_, chunk.size());
}

iobase::ContentCoding content_coding_of(MemberCoding coding) noexcept {
  switch (coding) {
    case MemberCoding::Identity: return iobase::ContentCoding::Identity;
    case MemberCoding::Deflate: return iobase::ContentCoding::Deflate;
    case MemberCoding::Zstd: return iobase::ContentCoding::Zstd;
  }
  return iobase::ContentCoding::Identity;
}

}  // namespace kestrum::zip
