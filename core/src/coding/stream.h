#pragma once
// Streaming content codings: encoders that write a coded stream into a byte
// sink as bytes arrive, and decoders that read a coded stream from a byte
// source and hand out decoded bytes as they are asked for. gzip, zlib and raw
// DEFLATE run over zlib, Zstandard over libzstd.
//
// Decoders never trust sizes stated inside the stream: they hand out at most
// what the caller asks for per read, so memory stays one input window plus
// the codec's own state; callers that collect a whole decode for a format
// that bounds it cap it with decode_capped (decode.h). Every decoder refuses
// a decompression bomb by what it is, whatever path reads it (a whole read,
// a stream, a digest, a copy): past the first kExpansionFloor decoded bytes,
// a stream may hand out at most kMaxExpansion decoded bytes per stored byte
// it has read so far (check_expansion), counted over the whole stream, every
// member and frame of it. A size the stream states (a Zstandard frame's
// content size) is only a claim: it exempts nothing from that bound, and a
// frame that decodes past what it states is refused there. A gzip decoder decodes every member of a
// multi-member stream (zero padding between or after members is skipped);
// a Zstandard decoder decodes every frame. Empty input decodes to nothing for
// every coding. Failures are Io errors: InvalidData for bytes that are not of
// the coding, UnexpectedEof for a stream that stops inside a member or frame.
//
// Thread-safety: an encoder or decoder belongs to one thread at a time.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kestrum/coding/content_encoding.h"
#include "kestrum/error/error.h"

namespace kestrum::coding {

// A source of bytes: read places up to into.size() bytes at the front of
// `into` and answers their count, 0 at the end. The one byte source of the
// library: decoders read one and are one, and the storage layer's streams,
// copies and record readers read the same type.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual Result<uint64_t> read(std::span<char> into) = 0;
};

// A sink of bytes: write takes every byte or fails.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Status write(std::string_view bytes) = 0;
  virtual Status flush() = 0;
};

// The bytes of a view, read front to back; the view must outlive the source.
class ViewSource final : public ByteSource {
 public:
  explicit ViewSource(std::string_view bytes) noexcept : rest_(bytes) {}
  Result<uint64_t> read(std::span<char> into) override;
  // Hands out every byte not read yet at once; the source is then at its end.
  std::string_view take() noexcept { return std::exchange(rest_, std::string_view()); }

 private:
  std::string_view rest_;
};

// Appends to a string the sink does not own.
class StringSink final : public ByteSink {
 public:
  explicit StringSink(std::string& out) noexcept : out_(out) {}
  Status write(std::string_view bytes) override;
  Status flush() override { return ok(); }

 private:
  std::string& out_;
};

// An encoder: write codes bytes into the sink; flush pushes out what the
// codec holds without ending the stream (the sink is not flushed); finish
// ends the coded stream (gzip and zlib trailers, the end of the Zstandard
// frame), writes the rest and flushes the sink. After finish the encoder
// takes no more bytes. The sink must outlive the encoder.
class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual Status write(std::string_view bytes) = 0;
  virtual Status flush() = 0;
  virtual Status finish() = 0;
  // Ends the current unit of the coded stream and begins the next on the
  // same sink, answering whether it cut one: a Zstandard encoder ends its
  // frame (complete, and decodable on its own) and opens a new one at the
  // same level; the other codings have no such unit and answer false with
  // nothing changed. A Zstandard encoder whose frame fails to end stays
  // closed.
  virtual Result<bool> restart_frame() { return false; }
  // Tells the encoder, before its first write, how many bytes the whole
  // input holds: a Zstandard encoder sizes its tables to them and states
  // the size in its frame; the other codings take no notice.
  virtual Status expect_input_size(uint64_t) { return ok(); }
};

// The encoder of `coding` at a scale level (content_encoding.h). gzip
// members carry no name, comment or extra field, time 0 and OS byte 255.
// A Zstandard encoder that cannot be built answers that failure on its first
// write and "the Zstandard encoder could not be constructed" afterwards; a
// DEFLATE encoder that cannot be built fails here.
Result<std::unique_ptr<Encoder>> make_encoder(ContentEncoding coding, uint8_t level, ByteSink& sink);

// Decoded bytes every stream may produce before its expansion is looked at,
// and the most decoded bytes per stored byte a stream may reach past them.
// Ordinary content compresses 2 to 20 times, very repetitive tables and
// logs some 100 times, and DEFLATE itself cannot pass 1,032 to 1 (a length
// of 258 in two bits), which it nears on runs of one byte: gzip and zip
// peers read such runs, so every DEFLATE stream is within the bound, and the
// bound holds Zstandard (whose runs reach tens of thousands to 1) to what
// DEFLATE can reach. A bomb therefore costs at most the floor, or 1,032
// times its stored size, before it is refused.
inline constexpr uint64_t kExpansionFloor = 67'108'864;
inline constexpr uint64_t kMaxExpansion = 1032;

// The most a stream of `stored` bytes may decode to: the floor, or the
// ratio bound past it (saturating).
uint64_t expansion_bound(uint64_t stored, uint64_t floor = kExpansionFloor) noexcept;

// Nothing while `decoded` bytes from `stored` stored bytes are within
// expansion_bound; else an Io error of kind InvalidData naming `label`, the
// counts and the bound.
Status check_expansion(std::string_view label, uint64_t decoded, uint64_t stored,
                       uint64_t floor = kExpansionFloor);

// The decoder of `coding` over `source`, which it owns, fetching `window`
// stored bytes at a time, and refusing to expand past expansion_bound with
// `expansion_floor` (a caller that bounds the decode more tightly itself,
// such as decode_capped, raises the floor past its own bound so that its
// refusal is the one reported).
inline constexpr std::size_t kDecodeWindow = 1 << 20;
std::unique_ptr<ByteSource> make_decoder(ContentEncoding coding, std::unique_ptr<ByteSource> source,
                                         std::size_t window = kDecodeWindow,
                                         uint64_t expansion_floor = kExpansionFloor);

// The finished coding of `bytes` at a scale level; identity copies them.
Result<std::string> encode_with_coding(ContentEncoding coding, std::string_view bytes, uint8_t level);

// Reads `source` to its end into `out`, `piece` bytes at a time; an Io error
// of kind Interrupted is retried.
Status read_to_end(ByteSource& source, std::string& out, std::size_t piece = 1 << 16);

}  // namespace kestrum::coding
