#include "kestrum/zip/member_codec.h"

#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <zlib.h>
#include <zstd.h>

#include "kestrum/error/try.h"

namespace kestrum::zip {

namespace {

constexpr std::size_t kDeflateInput = 32'768;
constexpr std::size_t kEncodeOutput = 65'536;

Error past_bound(uint64_t position, uint64_t bound) {
  return zip_codec_error(position, fmt::format("a member decodes past its recorded size of {} bytes", bound));
}

Error damaged(uint64_t position, std::string_view coding, std::string_view detail) {
  return zip_codec_error(position, fmt::format("a member's {} data is damaged: {}", coding, detail));
}

Error ends_early(uint64_t position, std::string_view coding) {
  return zip_codec_error(position, fmt::format("a member's {} data ends before its stream does", coding));
}

class DeflateDecoder final : public ByteSource {
 public:
  DeflateDecoder(std::unique_ptr<ByteSource> source, uint64_t bound, uint64_t position)
      : source_(std::move(source)), input_(kDeflateInput), bound_(bound), position_(position) {
    ok_ = inflateInit2(&stream_, -15) == Z_OK;
  }
  ~DeflateDecoder() override {
    if (ok_) inflateEnd(&stream_);
  }

  Result<uint64_t> read(std::span<char> out) override {
    if (!ok_) return zip_codec_error(position_, "no room for a DEFLATE decoder");
    if (out.empty() || done_) return uint64_t{0};
    // One byte past the bound is room enough to see the bound crossed.
    const uint64_t left = bound_ - produced_;
    std::size_t room = out.size();
    if (left < room) room = static_cast<std::size_t>(left) + 1;
    stream_.next_out = reinterpret_cast<Bytef*>(out.data());
    stream_.avail_out = static_cast<uInt>(room);
    while (stream_.avail_out == room) {
      if (stream_.avail_in == 0 && !source_done_) {
        KS_ASSIGN_OR_RETURN(const uint64_t got, source_->read(input_));
        if (got == 0) source_done_ = true;
        stream_.next_in = reinterpret_cast<Bytef*>(input_.data());
        stream_.avail_in = static_cast<uInt>(got);
      }
      const int rc = inflate(&stream_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        done_ = true;
        break;
      }
      if (rc == Z_BUF_ERROR && source_done_ && stream_.avail_in == 0) return ends_early(position_, "DEFLATE");
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return damaged(position_, "DEFLATE", stream_.msg != nullptr ? stream_.msg : "invalid data");
      }
    }
    const uint64_t got = room - stream_.avail_out;
    produced_ += got;
    if (produced_ > bound_) return past_bound(position_, bound_);
    return got;
  }

 private:
  std::unique_ptr<ByteSource> source_;
  std::vector<char> input_;
  z_stream stream_{};
  uint64_t bound_;
  uint64_t position_;
  uint64_t produced_ = 0;
  bool ok_ = false;
  bool done_ = false;
  bool source_done_ = false;
};

class ZstdDecoder final : public ByteSource {
 public:
  ZstdDecoder(std::unique_ptr<ByteSource> source, uint64_t bound, uint64_t position)
      : source_(std::move(source)), input_(ZSTD_DStreamInSize()), bound_(bound), position_(position),
        context_(ZSTD_createDCtx()) {}
  ~ZstdDecoder() override { ZSTD_freeDCtx(context_); }

  Result<uint64_t> read(std::span<char> out) override {
    if (context_ == nullptr) return zip_codec_error(position_, "no room for a Zstandard decoder");
    if (out.empty()) return uint64_t{0};
    const uint64_t left = bound_ - produced_;
    std::size_t room = out.size();
    if (left < room) room = static_cast<std::size_t>(left) + 1;
    ZSTD_outBuffer o{out.data(), room, 0};
    while (o.pos == 0) {
      if (in_.pos == in_.size && !source_done_) {
        KS_ASSIGN_OR_RETURN(const uint64_t got, source_->read(input_));
        if (got == 0) {
          source_done_ = true;
        } else {
          in_ = ZSTD_inBuffer{input_.data(), static_cast<std::size_t>(got), 0};
        }
      }
      // With the source drained, what the decoder still holds is flushed;
      // a frame left unfinished then is data cut short.
      if (in_.pos == in_.size && source_done_ && (!started_ || pending_ == 0)) break;
      const std::size_t rc = ZSTD_decompressStream(context_, &o, &in_);
      if (ZSTD_isError(rc)) return damaged(position_, "Zstandard", ZSTD_getErrorName(rc));
      started_ = true;
      pending_ = rc;
      if (o.pos == 0 && in_.pos == in_.size && source_done_ && rc != 0) return ends_early(position_, "Zstandard");
    }
    produced_ += o.pos;
    if (produced_ > bound_) return past_bound(position_, bound_);
    return uint64_t{o.pos};
  }

 private:
  std::unique_ptr<ByteSource> source_;
  std::vector<char> input_;
  ZSTD_inBuffer in_{nullptr, 0, 0};
  uint64_t bound_;
  uint64_t position_;
  uint64_t produced_ = 0;
  ZSTD_DCtx* context_;
  std::size_t pending_ = 0;
  bool started_ = false;
  bool source_done_ = false;
};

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

std::unique_ptr<ByteSource> open_member_decoder(MemberCoding coding, std::unique_ptr<ByteSource> source,
                                                uint64_t bound, uint64_t position) {
  if (coding == MemberCoding::Zstd) return std::make_unique<ZstdDecoder>(std::move(source), bound, position);
  return std::make_unique<DeflateDecoder>(std::move(source), bound, position);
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
