#include "kestrum/zip/member_codec.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <zlib.h>
#include <zstd.h>

#include "kestrum/coding/stream.h"
#include "kestrum/error/try.h"

namespace kestrum::zip {

namespace {

constexpr std::size_t kEncodeOutput = 65'536;
constexpr std::size_t kDecodeInput = 65'536;

class IdentityEncoder final : public MemberEncoder {
 public:
  explicit IdentityEncoder(EncodedSink sink) : sink_(std::move(sink)) {}
  Status write(std::string_view content) override { return content.empty() ? ok() : sink_(content); }
  Status restart() override { return ok(); }
  Status finish() override { return ok(); }

 private:
  EncodedSink sink_;
};

class DeflateEncoder final : public MemberEncoder {
 public:
  DeflateEncoder(int level, EncodedSink sink) : sink_(std::move(sink)), output_(kEncodeOutput) {
    ok_ = deflateInit2(&stream_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~DeflateEncoder() override {
    if (ok_) deflateEnd(&stream_);
  }
  bool ready() const noexcept { return ok_; }

  Status write(std::string_view content) override {
    std::size_t offset = 0;
    while (offset < content.size()) {
      const std::size_t piece = std::min<std::size_t>(content.size() - offset, 1u << 30);
      KS_TRY(run(content.substr(offset, piece), Z_NO_FLUSH));
      offset += piece;
    }
    return ok();
  }
  Status restart() override { return run({}, Z_FULL_FLUSH); }
  Status finish() override { return run({}, Z_FINISH); }

 private:
  Status run(std::string_view content, int flush) {
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    stream_.avail_in = static_cast<uInt>(content.size());
    while (true) {
      stream_.next_out = reinterpret_cast<Bytef*>(output_.data());
      stream_.avail_out = static_cast<uInt>(output_.size());
      const int rc = deflate(&stream_, flush);
      if (rc == Z_STREAM_ERROR) {
        return Error::io(IoError::custom(IoKind::Other, Text::from_static("the DEFLATE encoder failed")));
      }
      const std::size_t got = output_.size() - stream_.avail_out;
      if (got > 0) KS_TRY(sink_(std::string_view(output_.data(), got)));
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (stream_.avail_in == 0 && stream_.avail_out != 0)) break;
    }
    return ok();
  }

  EncodedSink sink_;
  std::vector<char> output_;
  z_stream stream_{};
  bool ok_ = false;
};

class ZstdEncoder final : public MemberEncoder {
 public:
  ZstdEncoder(int level, EncodedSink sink)
      : sink_(std::move(sink)), output_(ZSTD_CStreamOutSize()), context_(ZSTD_createCCtx()) {
    if (context_ != nullptr) ZSTD_CCtx_setParameter(context_, ZSTD_c_compressionLevel, level);
  }
  ~ZstdEncoder() override { ZSTD_freeCCtx(context_); }
  bool ready() const noexcept { return context_ != nullptr; }

  Status write(std::string_view content) override { return run(content, ZSTD_e_continue); }
  Status restart() override { return run({}, ZSTD_e_end); }
  Status finish() override { return run({}, ZSTD_e_end); }

 private:
  Status run(std::string_view content, ZSTD_EndDirective directive) {
    ZSTD_inBuffer in{content.data(), content.size(), 0};
    while (true) {
      ZSTD_outBuffer out{output_.data(), output_.size(), 0};
      const std::size_t rc = ZSTD_compressStream2(context_, &out, &in, directive);
      if (ZSTD_isError(rc)) {
        return Error::io(IoError::custom(
            IoKind::Other, Text::from_lossy(fmt::format("the Zstandard encoder failed: {}", ZSTD_getErrorName(rc)))));
      }
      if (out.pos > 0) KS_TRY(sink_(std::string_view(output_.data(), out.pos)));
      if (directive == ZSTD_e_end ? rc == 0 : in.pos == in.size) break;
    }
    return ok();
  }

  EncodedSink sink_;
  std::vector<char> output_;
  ZSTD_CCtx* context_;
};

}  // namespace

coding::ContentEncoding member_content_encoding(MemberCoding coding) noexcept {
  return coding == MemberCoding::Zstd ? coding::ContentEncoding::Zstd : coding::ContentEncoding::Deflate;
}

std::unique_ptr<ByteSource> open_member_decoder(MemberCoding coding, std::unique_ptr<ByteSource> source,
                                                uint64_t recorded) {
  const uint64_t floor = std::max(coding::kExpansionFloor, recorded == UINT64_MAX ? recorded : recorded + 1);
  return coding::make_decoder(member_content_encoding(coding), std::move(source), kDecodeInput, floor);
}

Result<std::unique_ptr<MemberEncoder>> open_member_encoder(MemberCoding coding, int level, EncodedSink sink) {
  if (level < 0) level = 0;
  if (level > 9) level = 9;
  switch (coding) {
    case MemberCoding::Identity: return std::unique_ptr<MemberEncoder>(new IdentityEncoder(std::move(sink)));
    case MemberCoding::Deflate: {
      auto encoder = std::make_unique<DeflateEncoder>(level, std::move(sink));
      if (!encoder->ready()) break;
      return std::unique_ptr<MemberEncoder>(std::move(encoder));
    }
    case MemberCoding::Zstd: {
      auto encoder = std::make_unique<ZstdEncoder>(level == 0 ? 1 : (19 * level + 8) / 9, std::move(sink));
      if (!encoder->ready()) break;
      return std::unique_ptr<MemberEncoder>(std::move(encoder));
    }
  }
  return Error::io(IoError::custom(IoKind::OutOfMemory, Text::from_static("no room for a member encoder")));
}

void RestartScanner::found(uint64_t marker, std::vector<uint64_t>& offsets) const {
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
  const std::string_view marker = coding_ == iobase::ContentCoding::Deflate ? std::string_view("\x00\x00\xFF\xFF", 4)
                                                                           : std::string_view("\x28\xB5\x2F\xFD", 4);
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
