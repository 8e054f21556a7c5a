/*
 * Compresses bytes pushed into an encoder and expands bytes pulled from a decoder, piece by piece,
 * over zlib and Zstandard. An encoder holds a reference to the caller's sink and hands it
 * compressed blocks as they fill; `finish` must come last, since it writes out what the compressor
 * still holds. A decoder owns its source, takes stored bytes through a `Window` and writes
 * straight into the reader's buffer. Both decoders keep running totals of stored and decoded bytes
 * and compare them with one expansion bound before they answer any output. The functions at the
 * end pick the codec and run whole strings through it.
 */
#include "kestrum/coding/stream.h"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "kestrum/error/rep.h"
#include "kestrum/error/try.h"

namespace kestrum::coding {

namespace {

Error io_error(IoKind kind, std::string_view message) {
  return Error::io(IoError::custom(kind, Text::copy_unchecked(message)));
}

// Retries reads interrupted by a signal.
Result<std::size_t> read_some(ByteSource& source, std::span<char> into) {
  for (;;) {
    Result<std::size_t> n = source.read(into);
    if (!n) {
      const auto* io = error_as<errors::Io>(n.error());
      // An error of another kind, and a count of zero, go back to the caller unchanged.
      if (io != nullptr && io->error.kind() == IoKind::Interrupted) continue;
    }
    return n;
  }
}

// ---- Encoders ---------------------------------------------------------------

class IdentityEncoder final : public Encoder {
 public:
  explicit IdentityEncoder(ByteSink& sink) : sink_(sink) {}
  Status write(std::string_view bytes) override { return sink_.write(bytes); }
  Status flush() override { return ok(); }
  Status finish() override { return sink_.flush(); }

 private:
  ByteSink& sink_;
};

// Size of the output block. `flush` also relies on it: a run that fills less than this has emptied
// the compressor.
constexpr std::size_t kDeflateBlock = 32768;

// gzip, zlib and raw DEFLATE: one compressor, three framings.
class DeflateEncoder final : public Encoder {
 public:
  // Until `init` succeeds `live_` is false, and `write`, `flush` and `finish` answer the error of
  // `ended`.
  DeflateEncoder(ByteSink& sink) : sink_(sink), out_(kDeflateBlock) {}
  ~DeflateEncoder() override { release(); }

  Status init(ContentEncoding coding, uint8_t level) {
    // zlib reads the framing from the window bits: 15 means a 32 KiB window (2^15) with zlib
    // framing, 16 more (31) asks for a gzip frame, and a negative value (-15) for the raw stream.
    const int bits = coding == ContentEncoding::Gzip ? 16 + 15 : coding == ContentEncoding::Deflate ? -15 : 15;
    if (deflateInit2(&z_, deflate_level(level), Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return io_error(IoKind::OutOfMemory, "no room for a DEFLATE encoder");
    }
    // Set as soon as zlib has allocated its state, so that a failure of `deflateSetHeader` below
    // still leads to `deflateEnd` in the destructor.
    live_ = true;
    if (coding == ContentEncoding::Gzip) {
      // zlib keeps the pointer and reads the header when it writes it out, during a later
      // `deflate` call, so the header is a member and not a local. The operating system value 255
      // is the gzip code for unknown, which keeps the output the same across platforms.
      header_ = gz_header{};
      header_.os = 255;
      if (deflateSetHeader(&z_, &header_) != Z_OK) return failed(Z_STREAM_ERROR);
    }
    return ok();
  }

  Status write(std::string_view bytes) override {
    if (!live_) return ended();
    while (!bytes.empty()) {
      // zlib counts input in 32-bit units.
      const std::size_t part = std::min<std::size_t>(bytes.size(), 1u << 30);
      z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
      z_.avail_in = static_cast<uInt>(part);
      // Each step starts with an empty output block, so the compressor has room to go on. For
      // example, a write of 2.5 GiB passes as parts of 1 GiB, 1 GiB and 0.5 GiB, and a part is
      // dropped from `bytes` only once zlib has taken it all.
      while (z_.avail_in > 0) {
        KS_ASSIGN_OR_RETURN(int rc, step(Z_NO_FLUSH));
        (void)rc;
      }
      bytes.remove_prefix(part);
    }
    return ok();
  }

  // A full flush ends on a byte boundary and forgets the earlier window, so decoding can resume at
  // that point, at some cost in compression. The bytes reach the sink, but the sink's own `flush`
  // is left to `finish`.
  Status flush() override {
    if (!live_) return ended();
    z_.avail_in = 0;
    for (;;) {
      KS_ASSIGN_OR_RETURN(int rc, step(Z_FULL_FLUSH));
      // A block filled to its 32,768 bytes may have more output waiting behind it, so the loop
      // runs again; a shorter one shows that nothing is left. `Z_BUF_ERROR` here means there was
      // nothing more to do.
      if (rc == Z_STREAM_END || rc == Z_BUF_ERROR || produced_ < kDeflateBlock) return ok();
    }
  }

  Status finish() override {
    if (!live_) return ended();
    z_.avail_in = 0;
    Status out = [&]() -> Status {
      for (;;) {
        const uLong in_before = z_.total_in;
        const uLong out_before = z_.total_out;
        KS_ASSIGN_OR_RETURN(int rc, step(Z_FINISH));
        if (rc == Z_STREAM_END) return sink_.flush();
        // `step` passes `Z_BUF_ERROR` on as a normal result, so a compressor that no longer moves
        // would loop forever without this comparison of the totals before and after.
        if (z_.total_in == in_before && z_.total_out == out_before) {
          return io_error(IoKind::Other, "the DEFLATE encoder stopped before the stream ended");
        }
      }
    }();
    // Runs on success and failure alike: after one `finish` the stream is closed, and later calls
    // answer `ended`.
    release();
    return out;
  }

 private:
  // One compressor run into the 32,768-byte block, written out whole.
  Result<int> step(int mode) {
    z_.next_out = reinterpret_cast<Bytef*>(out_.data());
    z_.avail_out = static_cast<uInt>(out_.size());
    const int rc = deflate(&z_, mode);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return failed(rc);
    // Kept for `flush`, which judges by it whether the block was filled. Output goes to the sink
    // at once, so no compressed bytes wait in `out_` between steps.
    produced_ = out_.size() - z_.avail_out;
    if (produced_ > 0) KS_TRY(sink_.write(std::string_view(out_.data(), produced_)));
    return rc;
  }

  Error failed(int rc) {
    // zlib sets `msg` for some failures only; the others are described by their code.
    return io_error(IoKind::Other, fmt::format("the DEFLATE encoder failed: {}", z_.msg ? z_.msg : zError(rc)));
  }
  static Error ended() { return io_error(IoKind::Other, "the DEFLATE stream was already finished"); }

  void release() {
    // The flag makes a second call harmless, as when the destructor runs after `finish`.
    if (live_) deflateEnd(&z_);
    live_ = false;
  }

  ByteSink& sink_;
  std::vector<char> out_;
  z_stream z_{};
  gz_header header_{};
  std::size_t produced_ = 0;
  bool live_ = false;
};

class ZstdEncoder final : public Encoder {
 public:
  // Takes ownership of `context`, which the destructor frees. The recommended output size has room
  // for at least one whole compressed block.
  ZstdEncoder(ByteSink& sink, ZSTD_CCtx* context) : sink_(sink), context_(context), out_(ZSTD_CStreamOutSize()) {}
  ~ZstdEncoder() override { ZSTD_freeCCtx(context_); }

  Status write(std::string_view bytes) override {
    if (ended_) return ended();
    // Zstandard advances `in.pos` as it takes input, so the loop ends when the whole piece is
    // taken in. Much of it may still sit in the context until a flush or the end of the frame.
    ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
    while (in.pos < in.size) KS_TRY(step(in, ZSTD_e_continue));
    return ok();
  }

  Status flush() override {
    if (ended_) return ended();
    ZSTD_inBuffer in{nullptr, 0, 0};
    for (;;) {
      KS_ASSIGN_OR_RETURN(std::size_t left, step(in, ZSTD_e_flush));
      // In the flush and end modes the result is how much is still to be written, so zero is the
      // one sign of completion.
      if (left == 0) return ok();
    }
  }

  Status finish() override {
    if (ended_) return ended();
    KS_TRY(end_frame());
    return sink_.flush();
  }

  // Must come before the first write of a frame, because Zstandard refuses a pledge once the frame
  // has begun. The size goes into the frame header and holds for that one frame; ending the frame
  // after a different number of bytes is an error.
  Status expect_input_size(uint64_t size) override {
    const std::size_t rc = ZSTD_CCtx_setPledgedSrcSize(context_, size);
    if (ZSTD_isError(rc)) {
      return io_error(IoKind::Other, fmt::format("the Zstandard encoder refused the input size: {}",
                                                 ZSTD_getErrorName(rc)));
    }
    return ok();
  }

  Result<bool> restart_frame() override {
    if (ended_) return ended();
    KS_TRY(end_frame());
    // A session reset keeps the parameters, the level among them.
    const std::size_t rc = ZSTD_CCtx_reset(context_, ZSTD_reset_session_only);
    if (ZSTD_isError(rc)) {
      return io_error(IoKind::Other, fmt::format("the Zstandard encoder could not begin a frame: {}",
                                                 ZSTD_getErrorName(rc)));
    }
    // Reopened only after the reset succeeded: if ending the frame or the reset fails, the encoder
    // stays closed.
    ended_ = false;
    return true;
  }

 private:
  // Closes the encoder, then ends its frame; a failure leaves it closed.
  Status end_frame() {
    ended_ = true;
    ZSTD_inBuffer in{nullptr, 0, 0};
    for (;;) {
      KS_ASSIGN_OR_RETURN(std::size_t left, step(in, ZSTD_e_end));
      if (left == 0) return ok();
    }
  }

  Result<std::size_t> step(ZSTD_inBuffer& in, ZSTD_EndDirective mode) {
    ZSTD_outBuffer o{out_.data(), out_.size(), 0};
    const std::size_t left = ZSTD_compressStream2(context_, &o, &in, mode);
    if (ZSTD_isError(left)) {
      return io_error(IoKind::Other, fmt::format("the Zstandard encoder failed: {}", ZSTD_getErrorName(left)));
    }
    if (o.pos > 0) KS_TRY(sink_.write(std::string_view(out_.data(), o.pos)));
    return left;
  }
  static Error ended() { return io_error(IoKind::Other, "the Zstandard frame was already closed"); }

  ByteSink& sink_;
  ZSTD_CCtx* context_;
  std::vector<char> out_;
  bool ended_ = false;
};

// Stands in for a Zstandard encoder whose construction failed.
class UnavailableZstdEncoder final : public Encoder {
 public:
  // Lets `make_zstd_encoder` answer an encoder in every case. The first `write` or `finish`
  // reports the stored failure, later ones a general message, since the error is moved out when it
  // is first answered.
  explicit UnavailableZstdEncoder(Error failure) : failure_(std::move(failure)) {}
  Status write(std::string_view) override {
    if (failure_) {
      Error e = std::move(*failure_);
      failure_.reset();
      return e;
    }
    return io_error(IoKind::Other, "the Zstandard encoder could not be constructed");
  }
  Status flush() override { return ok(); }
  // Goes through `write` so that a caller who wrote nothing still learns of the failure.
  Status finish() override { return write({}); }

 private:
  std::optional<Error> failure_;
};

std::unique_ptr<Encoder> make_zstd_encoder(uint8_t level, ByteSink& sink) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  if (context == nullptr) {
    return std::make_unique<UnavailableZstdEncoder>(io_error(IoKind::OutOfMemory, "no room for a Zstandard encoder"));
  }
  // The shared 0 to 9 scale is mapped first: level 6 becomes (19 * 6 + 8) / 9 = 13, and level 9
  // becomes 19.
  const std::size_t rc = ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, zstd_level(level));
  if (ZSTD_isError(rc)) {
    // No encoder has taken over the context yet, so it must be freed here.
    ZSTD_freeCCtx(context);
    return std::make_unique<UnavailableZstdEncoder>(
        io_error(IoKind::Other, fmt::format("the Zstandard encoder refused its level: {}", ZSTD_getErrorName(rc))));
  }
  return std::make_unique<ZstdEncoder>(sink, context);
}

// ---- Decoders ---------------------------------------------------------------

// The room one decoder call may fill: all that is asked while the output is
// well within the expansion bound, else what the bound still allows and a
// step more, so that a read into a large buffer cannot carry a bomb far past
// the bound before it is looked at.
std::size_t room_within_bound(std::size_t asked, uint64_t decoded, uint64_t stored, uint64_t floor) noexcept {
  constexpr uint64_t kStepPast = 1 << 17;
  const uint64_t bound = expansion_bound(stored, floor);
  const uint64_t left = decoded < bound ? bound - decoded : 0;
  // With a bound of 1,000,000 bytes, 900,000 decoded and 10,000,000 asked, the room is 100,000 +
  // 131,072 = 231,072 bytes. The extra step lets output cross the bound, where `check_expansion`
  // sees it; with no room at all the decoder would stall instead. The comparison keeps the sum
  // from wrapping when the floor is close to the 64-bit maximum.
  return static_cast<std::size_t>(std::min<uint64_t>(asked, left > UINT64_MAX - kStepPast ? left : left + kStepPast));
}

// The stored bytes of one window at a time. The bytes of a view are not
// copied: the window is the view itself.
class Window {
 public:
  Window(std::unique_ptr<ByteSource> source, std::size_t size) : source_(std::move(source)) {
    // A view already has all its bytes in memory, so the window is marked as ended at once and
    // `refill` never reads. The viewed memory must outlive the window, and `size` plays no part.
    if (auto* view = dynamic_cast<ViewSource*>(source_.get())) {
      const std::string_view all = view->take();
      base_ = all.data();
      len_ = all.size();
      eof_ = true;
    } else {
      buf_.resize(size);
      base_ = buf_.data();
    }
  }

  bool empty() const noexcept { return pos_ == len_; }
  bool at_end() const noexcept { return eof_ && empty(); }
  const char* data() const noexcept { return base_ + pos_; }
  std::size_t size() const noexcept { return len_ - pos_; }
  // The caller must not pass more than `size()`; nothing here checks it.
  void consume(std::size_t n) noexcept { pos_ += n; }

  // Refills an empty window: false at the end of the source.
  Result<bool> refill() {
    // A window with bytes left is kept as it is. This also saves bytes read before a failure: if
    // the source fails halfway through the loop below, the next call finds them here and hands
    // them out.
    if (!empty()) return true;
    if (eof_) return false;
    pos_ = len_ = 0;
    // A short read is not the end, only a read of zero is, so reads repeat until the window is
    // full. A window of 131,072 bytes may take reads of 50,000, 50,000 and 31,072.
    while (len_ < buf_.size()) {
      KS_ASSIGN_OR_RETURN(std::size_t n, read_some(*source_, std::span<char>(buf_.data() + len_, buf_.size() - len_)));
      if (n > buf_.size() - len_) {
        return io_error(IoKind::InvalidData, "a byte source reported more bytes than it was asked for");
      }
      if (n == 0) {
        eof_ = true;
        break;
      }
      len_ += n;
    }
    return len_ > 0;
  }

 private:
  std::unique_ptr<ByteSource> source_;
  std::vector<char> buf_;
  const char* base_ = nullptr;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool eof_ = false;
};

// Expands gzip, zlib and raw DEFLATE. `state_` tells whether a stream has yet to begin, is under
// way, or a gzip member has just ended; `done_` makes the end permanent.
class InflateDecoder final : public ByteSource {
 public:
  InflateDecoder(ContentEncoding coding, std::unique_ptr<ByteSource> source, std::size_t window, uint64_t floor)
      : coding_(coding), in_(std::move(source), window), floor_(floor) {}
  ~InflateDecoder() override {
    if (live_) inflateEnd(&z_);
  }

  Result<uint64_t> read(std::span<char> into) override {
    if (into.empty() || done_) return 0;
    for (;;) {
      KS_ASSIGN_OR_RETURN(bool more, in_.refill());
      if (state_ == State::Between) {
        // After a gzip member: zero padding, then the end or another member.
        while (more) {
          const char* p = in_.data();
          std::size_t zeros = 0;
          while (zeros < in_.size() && p[zeros] == 0) ++zeros;
          // Padding is dropped without being added to `stored_`, so zeros between members do not
          // raise the expansion bound.
          in_.consume(zeros);
          if (!in_.empty()) break;
          KS_ASSIGN_OR_RETURN(more, in_.refill());
        }
        if (!more) {
          done_ = true;
          return 0;
        }
        // The reset keeps the framing chosen in `start` and the allocated state. `stored_` and
        // `decoded_` carry on, so all members together are held to one bound.
        inflateReset(&z_);
        state_ = State::Start;
      }
      if (!more && state_ == State::Start) {
        done_ = true;  // no stored byte at all: empty content
        return 0;
      }
      // At the end of the stored bytes the decoder may still hold decoded
      // output that did not fit the last read: drain it before calling the
      // stream short.
      if (!live_) KS_TRY(start());
      state_ = State::Inside;
      z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in_.data()));
      z_.avail_in = more ? static_cast<uInt>(std::min<std::size_t>(in_.size(), 1u << 30)) : 0;
      z_.next_out = reinterpret_cast<Bytef*>(into.data());
      z_.avail_out = static_cast<uInt>(std::min<std::size_t>(room_within_bound(into.size(), decoded_, stored_, floor_), 1u << 30));
      const uInt offered = z_.avail_in;
      const uInt room = z_.avail_out;
      const int rc = inflate(&z_, Z_NO_FLUSH);
      // zlib lowers `avail_in` and `avail_out` by what it used, so the differences are the bytes
      // taken and made. Both totals must be up to date before the check that follows.
      in_.consume(offered - z_.avail_in);
      const std::size_t produced = room - z_.avail_out;
      stored_ += offered - z_.avail_in;
      decoded_ += produced;
      if (produced > 0) KS_TRY(check_expansion(label(), decoded_, stored_, floor_));
      if (rc == Z_STREAM_END) {
        if (coding_ == ContentEncoding::Gzip) {
          state_ = State::Between;
        } else {
          done_ = true;  // bytes after a zlib or DEFLATE stream are not part of it
        }
        // Zero means the end to a reader, so it is answered only when `done_` is set. A gzip
        // member that ends without output, such as an empty one, goes round again to look for the
        // next member.
        if (produced > 0) return produced;
        if (done_) return 0;
        continue;
      }
      // `Z_BUF_ERROR` says only that this call could make no progress, which is normal when input
      // has run out. A request for a preset dictionary is neither code and is refused here.
      if (rc != Z_OK && rc != Z_BUF_ERROR) return refused(rc);
      if (produced > 0) return produced;
      // No input is left, nothing was drained and the end marker was not seen, so the stream was
      // cut short.
      if (!more) return io_error(IoKind::UnexpectedEof, fmt::format("the {} stream ends early", label()));
    }
  }

 private:
  enum class State : uint8_t { Start, Inside, Between };

  Status start() {
    const int bits = coding_ == ContentEncoding::Gzip ? 16 + 15 : coding_ == ContentEncoding::Deflate ? -15 : 15;
    if (inflateInit2(&z_, bits) != Z_OK) return io_error(IoKind::OutOfMemory, "no room for a DEFLATE decoder");
    live_ = true;
    return ok();
  }

  std::string_view label() const noexcept {
    return coding_ == ContentEncoding::Gzip ? "gzip" : coding_ == ContentEncoding::Zlib ? "zlib" : "deflate";
  }

  Error refused(int rc) const {
    if (rc == Z_MEM_ERROR) return io_error(IoKind::OutOfMemory, "no room for the DEFLATE decoder's window");
    const std::string_view why = z_.msg ? std::string_view(z_.msg) : std::string_view(zError(rc));
    // zlib gives one code for damaged headers, data and checksums, so its message text decides
    // which error is reported. A text not listed here falls through to the general corrupt stream
    // error, which is still `InvalidData`.
    const bool header = why == "incorrect header check" || why == "unknown compression method" ||
                        why == "unknown header flags set" || why == "header crc mismatch" ||
                        why == "invalid window size";
    const bool check = why == "incorrect data check" || why == "incorrect length check";
    if (coding_ == ContentEncoding::Gzip && header) return io_error(IoKind::InvalidData, "invalid gzip header");
    if (coding_ == ContentEncoding::Zlib && header) return io_error(IoKind::InvalidData, "invalid zlib header");
    if (check) {
      return io_error(IoKind::InvalidData,
                      fmt::format("corrupt {} stream does not have a matching checksum", label()));
    }
    return io_error(IoKind::InvalidData, fmt::format("corrupt deflate stream: {}", why));
  }

  ContentEncoding coding_;
  Window in_;
  z_stream z_{};
  // Stored bytes taken in and decoded bytes handed out, for the bomb check.
  uint64_t floor_;
  uint64_t stored_ = 0;
  uint64_t decoded_ = 0;
  State state_ = State::Start;
  bool live_ = false;
  bool done_ = false;
};

// Expands a series of Zstandard frames as one stream: the library starts on the next frame by
// itself, while this class tracks where frames begin and end to hold each to its stated size.
class ZstdDecoder final : public ByteSource {
 public:
  ZstdDecoder(std::unique_ptr<ByteSource> source, std::size_t window, uint64_t floor)
      : in_(std::move(source), window), floor_(floor) {}
  ~ZstdDecoder() override { ZSTD_freeDCtx(context_); }

  Result<uint64_t> read(std::span<char> into) override {
    if (into.empty()) return 0;
    if (context_ == nullptr) {
      // A decoder that cannot be built says why once, then that it is missing.
      if (unbuilt_) return io_error(IoKind::Other, "the Zstandard decoder could not be constructed");
      context_ = ZSTD_createDCtx();
      if (context_ == nullptr) {
        unbuilt_ = true;
        return io_error(IoKind::OutOfMemory, "no room for a Zstandard decoder");
      }
    }
    for (;;) {
      KS_ASSIGN_OR_RETURN(bool more, in_.refill());
      // At the end of the source the call is made with no input, so that output held in the
      // context from an earlier read can still come out.
      ZSTD_inBuffer in{in_.data(), more ? in_.size() : 0, 0};
      ZSTD_outBuffer o{into.data(), room_within_bound(into.size(), decoded_, stored_, floor_), 0};
      const std::size_t rc = ZSTD_decompressStream(context_, &o, &in);
      in_.consume(in.pos);
      if (ZSTD_isError(rc)) {
        return io_error(IoKind::InvalidData, fmt::format("corrupt Zstandard stream: {}", ZSTD_getErrorName(rc)));
      }
      stored_ += in.pos;
      // `inside_` still tells how the previous call ended, so input arriving while it is false
      // opens a new frame. The old frame's notes must be cleared before `note_header` collects the
      // new ones.
      if (!inside_ && in.pos > 0) begin_frame();
      // The window has moved past these bytes, but they stay in place until the next refill, so
      // stepping back by `in.pos` finds them.
      note_header(in_.data() - in.pos, in.pos);
      if (o.pos > 0) KS_TRY(check_frame_output(o.pos));
      // 0: a frame is complete and flushed. A call that moved nothing says
      // nothing about where the stream stands.
      if (in.pos > 0 || o.pos > 0) inside_ = rc != 0;
      if (o.pos > 0) return o.pos;
      if (!more) {
        // Input that ends within a frame is an error; between frames, or with no stored bytes at
        // all, it is the normal end.
        if (inside_) return io_error(IoKind::UnexpectedEof, "incomplete frame");
        return 0;
      }
    }
  }

 private:
  void begin_frame() noexcept {
    header_length_ = 0;
    sized_ = false;
    stated_.reset();
    frame_decoded_ = 0;
  }

  // Keeps the first bytes of the frame until its header says whether it
  // states its content size (the header is taken in before any output).
  void note_header(const char* consumed, std::size_t count) noexcept {
    if (sized_ || count == 0) return;
    // If 5 bytes arrive and then 100, the first call keeps 5 and the second 13, which fills the
    // 18.
    const std::size_t take = std::min(count, sizeof header_ - header_length_);
    std::memcpy(header_ + header_length_, consumed, take);
    header_length_ += take;
    const unsigned long long size = ZSTD_getFrameContentSize(header_, header_length_);
    // The library gives the same error for a header that is still too short and for one it cannot
    // read, so the answer is final only once the array is full.
    if (size == ZSTD_CONTENTSIZE_ERROR && header_length_ < sizeof header_) return;
    sized_ = true;
    if (size != ZSTD_CONTENTSIZE_ERROR && size != ZSTD_CONTENTSIZE_UNKNOWN) stated_ = static_cast<uint64_t>(size);
  }

  // A frame never decodes past the size it states; the stream as a whole,
  // frames that state a size or not, is held to the expansion bound.
  Status check_frame_output(std::size_t produced) {
    // Counted per frame: with 1,000 bytes stated, outputs of 600 and then 500 are refused at the
    // second, even if the stream is far below its expansion bound.
    frame_decoded_ += produced;
    if (stated_ && frame_decoded_ > *stated_) {
      return io_error(IoKind::InvalidData,
                      fmt::format("a Zstandard frame decodes past its stated {} bytes: refused as a decompression bomb",
                                  *stated_));
    }
    decoded_ += produced;
    return check_expansion("Zstandard", decoded_, stored_, floor_);
  }

  Window in_;
  ZSTD_DCtx* context_ = nullptr;
  uint64_t floor_;
  uint64_t stored_ = 0;
  // Bytes decoded by the whole stream, and by the current frame.
  uint64_t decoded_ = 0;
  uint64_t frame_decoded_ = 0;
  std::optional<uint64_t> stated_;
  char header_[18] = {};  // the longest frame header
  std::size_t header_length_ = 0;
  // Set once the header question is settled, whether or not a size was found; `stated_` holds the
  // size if there is one.
  bool sized_ = false;
  bool inside_ = false;
  bool unbuilt_ = false;
};

}  // namespace

uint64_t expansion_bound(uint64_t stored, uint64_t floor) noexcept {
  // Dividing first avoids a product that wraps round to a small number, which would refuse valid
  // streams.
  const uint64_t ratio_bound = stored > UINT64_MAX / kMaxExpansion ? UINT64_MAX : stored * kMaxExpansion;
  return std::max(floor, ratio_bound);
}

Status check_expansion(std::string_view label, uint64_t decoded, uint64_t stored, uint64_t floor) {
  // Output of exactly the bound is still accepted.
  if (decoded <= expansion_bound(stored, floor)) return ok();
  return io_error(IoKind::InvalidData,
                  fmt::format("a {} stream decodes to {} bytes from {} stored bytes, more than {} to 1 past the "
                              "first {} bytes: refused as a decompression bomb",
                              label, decoded, stored, kMaxExpansion, floor));
}

Result<uint64_t> ViewSource::read(std::span<char> into) {
  const std::size_t n = std::min(into.size(), rest_.size());
  // Skipped for zero bytes, since an empty view or span may hold a null pointer, which `memcpy`
  // does not allow.
  if (n > 0) std::memcpy(into.data(), rest_.data(), n);
  rest_.remove_prefix(n);
  return n;
}

Status StringSink::write(std::string_view bytes) {
  out_.append(bytes);
  return ok();
}

// The sink must outlive the encoder, which keeps a reference to it. A DEFLATE encoder that cannot
// be set up fails here, while a Zstandard one reports it at its first `write` or `finish`.
Result<std::unique_ptr<Encoder>> make_encoder(ContentEncoding coding, uint8_t level, ByteSink& sink) {
  switch (coding) {
    case ContentEncoding::Identity: return std::unique_ptr<Encoder>(std::make_unique<IdentityEncoder>(sink));
    case ContentEncoding::Zstd: return make_zstd_encoder(level, sink);
    case ContentEncoding::Gzip:
    case ContentEncoding::Zlib:
    case ContentEncoding::Deflate: {
      auto encoder = std::make_unique<DeflateEncoder>(sink);
      KS_TRY(encoder->init(coding, level));
      return std::unique_ptr<Encoder>(std::move(encoder));
    }
  }
  return io_error(IoKind::InvalidInput, "an unknown content coding");
}

std::unique_ptr<ByteSource> make_decoder(ContentEncoding coding, std::unique_ptr<ByteSource> source,
                                         std::size_t window, uint64_t expansion_floor) {
  // A window of zero bytes could never be filled, and `refill` would report the end of the source
  // at once.
  window = std::max<std::size_t>(window, 1);
  switch (coding) {
    // The source is handed back as it is, so neither the window nor the expansion bound applies.
    case ContentEncoding::Identity: return source;
    case ContentEncoding::Zstd: return std::make_unique<ZstdDecoder>(std::move(source), window, expansion_floor);
    case ContentEncoding::Gzip:
    case ContentEncoding::Zlib:
    case ContentEncoding::Deflate:
      return std::make_unique<InflateDecoder>(coding, std::move(source), window, expansion_floor);
  }
  return source;
}

Result<std::string> encode_with_coding(ContentEncoding coding, std::string_view bytes, uint8_t level) {
  std::string out;
  if (coding == ContentEncoding::Identity) return std::string(bytes);
  StringSink sink(out);
  KS_ASSIGN_OR_RETURN(std::unique_ptr<Encoder> encoder, make_encoder(coding, level, sink));
  KS_TRY(encoder->write(bytes));
  // Needed before `out` is complete: the compressor may hold most of a short input until the
  // stream is ended.
  KS_TRY(encoder->finish());
  return out;
}

Status read_to_end(ByteSource& source, std::string& out, std::size_t piece) {
  // A piece of zero would ask for empty reads, whose answer of zero would pass for the end.
  piece = std::max<std::size_t>(piece, 1);
  std::optional<Error> failure;
  bool ended = false;
  while (!ended && !failure) {
    const std::size_t used = out.size();
    // Doubling keeps the copying in proportion to the output. With 100 bytes used, a capacity of
    // 120 and a piece of 50, the spare 20 are too few and 240 are reserved.
    if (out.capacity() - used < piece) out.reserve(std::max(out.capacity() * 2, used + piece));
    // The decoder writes straight into the string's spare room: nothing is
    // zero-filled first, and the size covers only what was read.
    out.resize_and_overwrite(used + piece, [&](char* data, std::size_t) {
      Result<std::size_t> n = read_some(source, std::span<char>(data + used, piece));
      if (!n) {
        failure = std::move(n).error();
        // The size goes back to what it was, so after a failure `out` still holds its earlier
        // contents and the pieces already read.
        return used;
      }
      ended = *n == 0;
      return used + std::min(*n, piece);
    });
  }
  if (failure) return std::move(*failure);
  return ok();
}

}  // namespace kestrum::coding
