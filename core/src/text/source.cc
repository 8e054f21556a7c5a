/*
 * Builds the pull chain that turns stored bytes into UTF-8 text, in which a read of zero bytes
 * into a non-empty span means the end. The entry point first looks for bytes that are already
 * plain text held in one piece and wraps those for reading in place. Otherwise it returns a lazy
 * source whose first read stacks one decoder per content coding over the raw bytes, then a charset
 * converter if the charset needs one. Each stage owns the stage beneath it, so dropping the
 * outermost releases the whole chain.
 */
#include "kestrum/text/source.h"

#include <arrow/buffer.h>

#include <cstring>
#include <string>
#include <vector>

#include "kestrum/iobase/coding_defaults.h"
#include "kestrum/iobase/iobase.h"
#include "kestrum/iobase/record_frame.h"
#include "kestrum/iobase/stream.h"

namespace kestrum::text {
namespace {

// Room added to the input for each inner read. Bytes carried over from the last read sit in front
// of it, so the input can be slightly longer than this.
constexpr std::size_t kConverterBuffer = 65536;
constexpr std::size_t kRawFetch = 1 << 20;

// The bytes of `chunk` that form whole characters; the rest waits for the
// next read (the converter decodes it at the end of input).
std::size_t complete_prefix(charset::Charset charset, std::string_view chunk) {
  using charset::Charset;
  if (charset != Charset::Utf16Le && charset != Charset::Utf16Be) return chunk.size();
  // Clears the lowest bit, so an odd trailing byte is left out: 7 bytes give 6, and 1 gives 0.
  std::size_t length = chunk.size() & ~std::size_t{1};
  if (length >= 2) {
    // The high byte of the last unit is its second byte in little-endian and its first in
    // big-endian. The little-endian bytes 3D D8 form D83D, so hi is D8 and both bytes are held
    // back.
    const auto hi = static_cast<unsigned char>(charset == Charset::Utf16Le ? chunk[length - 1] : chunk[length - 2]);
    // A high surrogate waits for its low half.
    if (hi >= 0xD8 && hi <= 0xDB) length -= 2;
  }
  return length;
}

// Between reads, input_ holds bytes not yet decoded, and output_ from out_pos_ onward holds UTF-8
// not yet delivered. New input is fetched only once the output is used up.
class CharsetConverter final : public coding::ByteSource {
 public:
  CharsetConverter(charset::Charset charset, std::unique_ptr<coding::ByteSource> inner, std::string ahead)
      : charset_(charset), inner_(std::move(inner)), input_(std::move(ahead)) {}

  Result<uint64_t> read(std::span<char> into) override {
    if (into.empty()) return uint64_t{0};
    // Loops because an inner read may complete no character, for example a single UTF-16 byte.
    // Returning zero then would look like the end of the text.
    while (out_pos_ == output_.size()) {
      output_.clear();
      out_pos_ = 0;
      if (ended_) {
        if (input_.empty()) return uint64_t{0};
        // A cut character at the very end is decoded as it stands.
        KS_TRY(decode(input_.size()));
        // With the input emptied, the next pass reports the end if this last decode produced no
        // output.
        input_.clear();
        continue;
      }
      const std::size_t held = input_.size();
      input_.resize(held + kConverterBuffer);
      Result<uint64_t> got = inner_->read(std::span<char>(input_.data() + held, kConverterBuffer));
      if (!got) {
        // Takes back the unused room, so its filler bytes are not decoded as text by a later read.
        input_.resize(held);
        return std::move(got).error();
      }
      input_.resize(held + *got);
      if (*got == 0) {
        ended_ = true;
        continue;
      }
      const std::size_t complete = complete_prefix(charset_, input_);
      KS_TRY(decode(complete));
      // Keeps only the undecoded tail, at most three bytes: a high surrogate plus one odd byte.
      // Five bytes whose second unit is a high surrogate decode two and keep three.
      input_.erase(0, complete);
    }
    const std::size_t n = std::min(into.size(), output_.size() - out_pos_);
    std::memcpy(into.data(), output_.data() + out_pos_, n);
    out_pos_ += n;
    return static_cast<uint64_t>(n);
  }

 private:
  // Decodes the first bytes of the input and leaves their removal to the caller. The decoder gets
  // the position before the chunk, which is counted from the first converted byte, so a dropped
  // byte-order mark is not included.
  Status decode(std::size_t complete) {
    if (complete == 0) return ok();
    Status decoded =
        charset::decode_charset_chunk(charset_, true, std::string_view(input_.data(), complete), complete, position_, output_);
    position_ += complete;
    if (!decoded) return iobase::io_error_from_error(std::move(decoded).error());
    return ok();
  }

  charset::Charset charset_;
  std::unique_ptr<coding::ByteSource> inner_;
  std::string input_;
  std::string output_;
  std::size_t out_pos_ = 0;
  uint64_t position_ = 0;
  bool ended_ = false;
};

// Assembles the decoding chain on the first read, as late as possible.
class DecodedTextSource final : public coding::ByteSource {
 public:
  DecodedTextSource(media_type::MediaType media, std::unique_ptr<coding::ByteSource> raw)
      : media_(std::move(media)), raw_(std::move(raw)) {}

  Result<uint64_t> read(std::span<char> into) override {
    // A chain that could not be assembled fails every read, so a caller
    // that retries never takes the failure for the end of the text.
    if (failure_) return failure_->clone();
    if (into.empty() || finished_) return uint64_t{0};
    if (!chain_) {
      // A null raw source reads as empty text.
      if (!raw_) {
        finished_ = true;
        return uint64_t{0};
      }
      std::unique_ptr<coding::ByteSource> chain = std::move(raw_);
      const auto encodings = media_.encodings();
      // Walks backwards because the last listed coding is the outermost: for gzip then zstd, the
      // zstd decoder wraps the raw bytes and the gzip decoder wraps that.
      for (std::size_t i = encodings.size(); i-- > 0;) {
        std::optional<iobase::ContentCoding> coding = iobase::coding_of_mime(encodings[i]);
        // A coding that is not recognised is passed over, and its bytes go on unchanged.
        if (!coding || *coding == iobase::ContentCoding::Identity) continue;
        chain = coding::make_decoder(iobase::to_content_encoding(*coding), std::move(chain), kRawFetch);
      }
      const charset::Charset charset = media_.charset().value_or(charset::Charset::Utf8);
      if (charset != charset::Charset::Utf8 && charset != charset::Charset::Ascii) {
        // Opening a UTF-16 converter already reads from the chain, which is why this happens
        // inside the first read and can fail.
        Result<std::unique_ptr<coding::ByteSource>> converted = open_charset_converter(charset, std::move(chain));
        if (!converted) {
          // raw_ has been moved out by now, so without this record the next read would find it
          // null and report the end.
          failure_ = std::move(converted).error();
          return failure_->clone();
        }
        chain = std::move(*converted);
      }
      chain_ = std::move(chain);
    }
    Result<uint64_t> got = chain_->read(into);
    if (!got) return got;
    // Frees the decoders and the stored source as soon as the end is seen; finished_ answers later
    // reads.
    if (*got == 0) {
      finished_ = true;
      chain_.reset();
    }
    return got;
  }

 private:
  media_type::MediaType media_;
  std::unique_ptr<coding::ByteSource> raw_;
  std::unique_ptr<coding::ByteSource> chain_;
  std::optional<Error> failure_;
  bool finished_ = false;
};

}  // namespace

Result<std::unique_ptr<coding::ByteSource>> open_charset_converter(charset::Charset charset,
                                                                   std::unique_ptr<coding::ByteSource> inner) {
  std::string ahead;
  if (charset == charset::Charset::Utf16Le || charset == charset::Charset::Utf16Be) {
    char bytes[2];
    std::size_t held = 0;
    // A source may return one byte at a time, so this repeats until two are held or the input
    // ends.
    while (held < 2) {
      KS_ASSIGN_OR_RETURN(uint64_t got, inner->read(std::span<char>(bytes + held, 2 - held)));
      if (got == 0) break;
      held += got;
    }
    const bool le = charset == charset::Charset::Utf16Le;
    const bool mark = held == 2 && static_cast<unsigned char>(bytes[0]) == (le ? 0xFF : 0xFE) &&
                      static_cast<unsigned char>(bytes[1]) == (le ? 0xFE : 0xFF);
    // Bytes that are no mark are text and go back in front, even a lone byte from a one-byte
    // input.
    if (!mark) ahead.assign(bytes, held);
  }
  return std::unique_ptr<coding::ByteSource>(std::make_unique<CharsetConverter>(charset, std::move(inner), std::move(ahead)));
}

HeldText::HeldText(std::shared_ptr<arrow::Buffer> bytes, std::unique_ptr<coding::ByteSource> owner)
    : bytes_(std::move(bytes)), owner_(std::move(owner)) {}

HeldText::~HeldText() = default;

// at_ never passes the buffer's size, so the subtraction cannot wrap. Once the buffer has been
// taken, reads report the end.
Result<uint64_t> HeldText::read(std::span<char> into) {
  if (bytes_ == nullptr) return uint64_t{0};
  const uint64_t size = static_cast<uint64_t>(bytes_->size());
  const uint64_t n = std::min<uint64_t>(into.size(), size - at_);
  if (n > 0) std::memcpy(into.data(), bytes_->data() + at_, n);
  at_ += n;
  return n;
}

// The size must be read before the move empties bytes_. Any byte already read makes this return
// null and leaves the buffer for further reads.
std::shared_ptr<arrow::Buffer> HeldText::take() noexcept {
  if (at_ != 0) return nullptr;
  at_ = bytes_ == nullptr ? 0 : static_cast<uint64_t>(bytes_->size());
  return std::move(bytes_);
}

std::unique_ptr<coding::ByteSource> decoded_text_source(const media_type::MediaType& media,
                                                        std::unique_ptr<coding::ByteSource> raw) {
  bool plain = true;
  for (const auto& encoding : media.encodings()) {
    std::optional<iobase::ContentCoding> coding = iobase::coding_of_mime(encoding);
    // This test must agree with the one in DecodedTextSource: a coding skipped there counts as
    // plain here.
    plain = plain && (!coding || *coding == iobase::ContentCoding::Identity);
  }
  const charset::Charset charset = media.charset().value_or(charset::Charset::Utf8);
  plain = plain && (charset == charset::Charset::Utf8 || charset == charset::Charset::Ascii);
  if (plain && raw != nullptr) {
    if (std::shared_ptr<arrow::Buffer> held = iobase::held_stored_bytes(*raw)) {
      return std::make_unique<HeldText>(std::move(held), std::move(raw));
    }
  }
  return std::make_unique<DecodedTextSource>(media, std::move(raw));
}

std::unique_ptr<coding::ByteSource> handle_text_source(const iobase::IOBase& handle) {
  return decoded_text_source(handle.media_type(), iobase::handle_byte_source(handle, 0));
}

}  // namespace kestrum::text
