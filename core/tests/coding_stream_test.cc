/*
 * Runs the encoders and decoders over in-memory sources and sinks, checking bytes, error kinds and
 * messages, and the order of calls. The usual round trip starts in encoded(), whose result
 * decoded() feeds through ChunkedSource into a decoder that read_to_end drains. Other sources
 * inject interruptions and failures, while RecordingSink captures output and can refuse it past a
 * set size. An encoder writes to a sink owned by the test, so the sink is declared first and
 * outlives it. Writes, flushes and frame restarts come before finish(), after which the encoder
 * refuses more bytes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrum/coding/content_encoding.h"
#include "kestrum/coding/decode.h"
#include "kestrum/coding/stream.h"
#include "kestrum/error/rep.h"
#include "kestrum/error/try.h"

namespace kestrum::coding {
namespace {

using ::testing::HasSubstr;

constexpr ContentEncoding kAll[] = {ContentEncoding::Identity, ContentEncoding::Gzip, ContentEncoding::Zlib,
                                    ContentEncoding::Deflate, ContentEncoding::Zstd};
// Identity is left out for tests that rely on an end marker or on framing, which plain bytes do
// not have.
constexpr ContentEncoding kCompressing[] = {ContentEncoding::Gzip, ContentEncoding::Zlib, ContentEncoding::Deflate,
                                            ContentEncoding::Zstd};

// Mixed content: runs that compress and a noisy part that does not.
std::string sample(std::size_t n) {
  std::string s(n, '\0');
  // The fixed seed gives the same bytes on every run, and makes a shorter sample a prefix of a
  // longer one. It must not be zero, because the shifts and XORs below would then yield zero
  // forever.
  uint32_t x = 2463534242u;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Blocks of 4096 bytes alternate. Index 4095 is in block 0 and gets 'a' + 4095 % 7, which is
    // 'a'; index 4096 opens block 1 and gets the low byte of x. The generator steps on every
    // index, also where its value goes unused.
    s[i] = (i / 4096) % 2 == 0 ? static_cast<char>('a' + i % 7) : static_cast<char>(x);
  }
  return s;
}

std::string encoded(ContentEncoding coding, std::string_view bytes, uint8_t level = kDefaultLevel) {
  auto out = encode_with_coding(coding, bytes, level);
  EXPECT_TRUE(out) << out.error().message();
  // A failed encode is recorded without ending the test, and the caller goes on with an empty
  // string.
  return out ? *out : std::string();
}

// A source handing out at most `chunk` bytes a read.
class ChunkedSource final : public ByteSource {
 public:
  ChunkedSource(std::string bytes, std::size_t chunk) : bytes_(std::move(bytes)), chunk_(chunk) {}
  Result<std::size_t> read(std::span<char> into) override {
    // At the end the remaining count is 0, so the read returns 0, which is how a source signals
    // its end. The minimum also keeps pos_ from passing the size.
    const std::size_t n = std::min({into.size(), chunk_, bytes_.size() - pos_});
    std::memcpy(into.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

// Decodes through small windows and small reads, the hardest way to stream.
Result<std::string> decoded(ContentEncoding coding, std::string stored, std::size_t window = 7,
                            std::size_t piece = 5) {
  // With the defaults, stored bytes arrive 3 at a time, the window is 7 and output is taken 5 at a
  // time, so headers, trailers and blocks get split across reads. The decoder owns the source,
  // which owns the bytes.
  auto decoder = make_decoder(coding, std::make_unique<ChunkedSource>(std::move(stored), 3), window);
  std::string out;
  // An error leaves here at once, and whatever was decoded before it is dropped with out.
  KS_TRY(read_to_end(*decoder, out, piece));
  return out;
}

// Expects an I/O error. For another error type it records a failure and returns Other, so the
// caller can carry on without a null dereference.
IoKind io_kind(const Error& e) {
  const auto* io = error_as<errors::Io>(e);
  EXPECT_NE(io, nullptr) << e.message();
  return io ? io->error.kind() : IoKind::Other;
}

TEST(ContentEncodingNames, ParseTrimsAndFoldsAndRefusesOtherNames) {
  const std::pair<const char*, ContentEncoding> accepted[] = {
      {" GZip\t", ContentEncoding::Gzip}, {"identity", ContentEncoding::Identity}, {"ZLIB", ContentEncoding::Zlib},
      {"Deflate ", ContentEncoding::Deflate}, {"zstd", ContentEncoding::Zstd}};
  for (const auto& [text, coding] : accepted) {
    SCOPED_TRACE(text);
    auto parsed = parse_content_encoding(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, coding);
    EXPECT_EQ(parse_content_encoding(content_encoding_name(coding)).value(), coding);
  }
  // Trimming affects the ends alone: the space inside " gz ip" makes it invalid. The message
  // quotes the text as given, with its leading space, not the trimmed form.
  for (const char* text : {"br", "x-gzip", "", " gz ip"}) {
    SCOPED_TRACE(text);
    auto parsed = parse_content_encoding(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(),
              std::string("invalid content coding expression at byte 0: expected one of identity, gzip, zlib, "
                          "deflate, zstd, got \"") + text + "\"");
  }
}

TEST(ContentEncodingNames, MimeTypesAndLevels) {
  EXPECT_EQ(compression_of_mime_type("application/gzip"), ContentEncoding::Gzip);
  EXPECT_EQ(compression_of_mime_type("application/zlib"), ContentEncoding::Zlib);
  EXPECT_EQ(compression_of_mime_type("application/zstd"), ContentEncoding::Zstd);
  EXPECT_EQ(compression_of_mime_type("application/x-brotli"), ContentEncoding::Identity);
  // The expected values follow 2 * scale + 1, held at 19: scale 5 gives 11, 9 gives 19, and 12
  // would give 25 but stays at 19.
  const std::pair<uint8_t, int> zstd[] = {{0, 1}, {1, 3}, {5, 11}, {6, 13}, {9, 19}, {12, 19}};
  for (auto [scale, level] : zstd) EXPECT_EQ(zstd_level(scale), level) << int(scale);
  // Levels above 9 are clamped, not refused.
  EXPECT_EQ(deflate_level(12), 9);
}

TEST(CodingStreams, EveryCodingRoundTripsAtEveryLevelThroughSmallReads) {
  // These cover no input, a single byte, mixed content over many blocks, and a long run whose
  // decoded size far exceeds its stored size before noisy data follows.
  const std::string inputs[] = {"", "x", sample(70'000), std::string(300'000, 'z') + sample(100'000)};
  for (ContentEncoding coding : kAll) {
    for (uint8_t level : {0, 1, 6, 9}) {
      for (const std::string& input : inputs) {
        SCOPED_TRACE(testing::Message() << content_encoding_name(coding) << " level " << int(level) << " size "
                                        << input.size());
        std::string stored = encoded(coding, input, level);
        if (coding != ContentEncoding::Identity) {
          EXPECT_FALSE(stored.empty()) << "even empty input is framed";
        }
        auto back = decoded(coding, stored);
        ASSERT_TRUE(back) << back.error().message();
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing hundreds of thousands of
        // bytes.
        EXPECT_TRUE(*back == input);
        // The second pass uses the default window and 64 KiB reads, so the result must not depend
        // on buffer sizes. The source still hands out 3 bytes at a time.
        auto big = decoded(coding, stored, kDecodeWindow, 1 << 16);
        ASSERT_TRUE(big);
        EXPECT_TRUE(*big == input);
      }
    }
  }
}

// Zero stored bytes count as empty content for every coding, although the compressing encoders
// never produce them. This differs from a stream that starts and is then cut, which is an error.
TEST(CodingStreams, EmptyStoredBytesDecodeToNothing) {
  for (ContentEncoding coding : kAll) {
    auto back = decoded(coding, "");
    ASSERT_TRUE(back) << content_encoding_name(coding);
    EXPECT_EQ(*back, "");
  }
}

TEST(CodingStreams, EveryGzipMemberAndZstandardFrameIsDecoded) {
  const std::string a = sample(40'000), b = "second member";
  // At 17 bytes the padding is longer than the 7-byte window used by decoded(), so skipping it has
  // to continue across refills.
  const std::string padding(17, '\0');
  struct Case {
    const char* label;
    ContentEncoding coding;
    std::string stored;
    std::string content;
  };
  // A decoder that stopped at the first end marker would return a alone. The empty member in the
  // middle also checks that a member yielding no output is not taken for the end of the stream.
  const Case cases[] = {
      {"two gzip members", ContentEncoding::Gzip, encoded(ContentEncoding::Gzip, a) + encoded(ContentEncoding::Gzip, b),
       a + b},
      {"gzip members with zero padding between and after", ContentEncoding::Gzip,
       encoded(ContentEncoding::Gzip, a) + padding + encoded(ContentEncoding::Gzip, b) + padding, a + b},
      {"an empty gzip member in the middle", ContentEncoding::Gzip,
       encoded(ContentEncoding::Gzip, a) + encoded(ContentEncoding::Gzip, "") + encoded(ContentEncoding::Gzip, b),
       a + b},
      {"two Zstandard frames", ContentEncoding::Zstd,
       encoded(ContentEncoding::Zstd, a) + encoded(ContentEncoding::Zstd, b), a + b},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto back = decoded(c.coding, c.stored);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_TRUE(*back == c.content);
  }
}

TEST(CodingStreams, BrokenOrMislabelledStreamsAreRefused) {
  const std::string text = sample(50'000);
  const std::string gz = encoded(ContentEncoding::Gzip, text);
  std::string bad_crc = gz;
  // A gzip member ends with a 4-byte CRC-32 and a 4-byte length, so the sixth byte from the end is
  // the third byte of the CRC. XOR with a nonzero value is certain to change it.
  bad_crc[bad_crc.size() - 6] ^= 0x55;
  std::string bad_header = gz;
  bad_header[0] = 'x';
  struct Case {
    const char* label;
    ContentEncoding coding;
    std::string stored;
    IoKind kind;
    const char* message;
  };
  // Wrong bytes must give InvalidData and missing bytes UnexpectedEof, so callers can tell damage
  // from truncation. Cutting 3 bytes off the gzip stream leaves all compressed data and the CRC
  // but breaks the length field, which still counts as cut. In the DEFLATE garbage, the first byte
  // sets both block type bits, a type the format reserves.
  const Case cases[] = {
      {"gzip with a wrong CRC-32", ContentEncoding::Gzip, bad_crc, IoKind::InvalidData,
       "corrupt gzip stream does not have a matching checksum"},
      {"gzip without its magic", ContentEncoding::Gzip, bad_header, IoKind::InvalidData, "invalid gzip header"},
      {"gzip followed by other bytes", ContentEncoding::Gzip, gz + "trailing", IoKind::InvalidData,
       "invalid gzip header"},
      {"gzip cut inside the member", ContentEncoding::Gzip, gz.substr(0, gz.size() / 2), IoKind::UnexpectedEof,
       "ends early"},
      {"gzip cut inside its trailer", ContentEncoding::Gzip, gz.substr(0, gz.size() - 3), IoKind::UnexpectedEof,
       "ends early"},
      {"gzip bytes read as zlib", ContentEncoding::Zlib, gz, IoKind::InvalidData, "invalid zlib header"},
      {"raw DEFLATE read as zlib", ContentEncoding::Zlib, encoded(ContentEncoding::Deflate, text),
       IoKind::InvalidData, "invalid zlib header"},
      {"zlib cut short", ContentEncoding::Zlib, encoded(ContentEncoding::Zlib, text).substr(0, 100),
       IoKind::UnexpectedEof, "ends early"},
      {"gzip bytes read as Zstandard", ContentEncoding::Zstd, gz, IoKind::InvalidData, "corrupt Zstandard stream"},
      {"Zstandard cut inside its frame", ContentEncoding::Zstd,
       encoded(ContentEncoding::Zstd, text).substr(0, 200), IoKind::UnexpectedEof, "incomplete frame"},
      {"DEFLATE garbage", ContentEncoding::Deflate, std::string("\xff\xff\xff\xff", 4), IoKind::InvalidData,
       "corrupt deflate stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto back = decoded(c.coding, c.stored);
    ASSERT_FALSE(back);
    EXPECT_EQ(io_kind(back.error()), c.kind);
    EXPECT_THAT(back.error().message(), HasSubstr(c.message));
    EXPECT_THAT(back.error().message(), testing::StartsWith("codec I/O error: "));
  }
}

// Records what reaches it.
class RecordingSink final : public ByteSink {
 public:
  Status write(std::string_view bytes) override {
    // The limit applies to the total: with fail_after at 10, a write reaching 10 bytes passes and
    // one reaching 11 is refused. A refused write stores nothing, not even the part that would
    // fit.
    if (fail_after && bytes_.size() + bytes.size() > *fail_after) {
      return Error::io(IoError::custom(IoKind::Other, Text::from_static("the disk is full")));
    }
    bytes_.append(bytes);
    writes.push_back(bytes.size());
    return ok();
  }
  Status flush() override {
    ++flushes;
    return ok();
  }
  const std::string& bytes() const { return bytes_; }
  std::vector<std::size_t> writes;
  int flushes = 0;
  // No value means that writes never fail. Tests set it before writing and may reset it to let the
  // sink recover.
  std::optional<std::size_t> fail_after;

 private:
  std::string bytes_;
};

TEST(CodingStreams, EncodersWriteInBlocksAndFlushTheSinkOnceAtTheEnd) {
  const std::string text = sample(400'000);
  for (ContentEncoding coding : kCompressing) {
    SCOPED_TRACE(content_encoding_name(coding));
    RecordingSink sink;
    auto encoder = make_encoder(coding, 0, sink);
    ASSERT_TRUE(encoder);
    ASSERT_TRUE((*encoder)->write(text));
    ASSERT_TRUE((*encoder)->finish());
    // The single flush comes from finish(); write() on its own must not cause one.
    EXPECT_EQ(sink.flushes, 1);
    // The block limit is checked for the DEFLATE family; Zstandard output may come in other sizes.
    if (coding != ContentEncoding::Zstd) {
      for (std::size_t n : sink.writes) EXPECT_LE(n, 32768u);
    }
    EXPECT_FALSE((*encoder)->write("more")) << "a finished stream takes no more bytes";
    EXPECT_TRUE(decoded(coding, sink.bytes()).value() == text);
  }
}

TEST(CodingStreams, FlushPushesOutEverythingWrittenWithoutEndingTheStream) {
  for (ContentEncoding coding : kCompressing) {
    SCOPED_TRACE(content_encoding_name(coding));
    RecordingSink sink;
    auto encoder = make_encoder(coding, 6, sink).value();
    ASSERT_TRUE(encoder->write("first part"));
    ASSERT_TRUE(encoder->flush());
    EXPECT_EQ(sink.flushes, 0) << "flush leaves the sink alone";
    // What was flushed decodes in full; the stream is not ended yet.
    auto decoder = make_decoder(coding, std::make_unique<ViewSource>(sink.bytes()));
    char buf[64];
    // One read must return all 10 flushed bytes, though the stream has no end marker yet.
    auto n = decoder->read(buf);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(std::string_view(buf, *n), "first part");
    // With the stored bytes used up, this read must fail. Returning 0 would pass off an unfinished
    // stream as a complete one.
    EXPECT_FALSE(decoder->read(buf)) << "an unended stream is not complete";
    ASSERT_TRUE(encoder->write(" and the rest"));
    ASSERT_TRUE(encoder->finish());
    EXPECT_EQ(decoded(coding, sink.bytes()).value(), "first part and the rest");
  }
}

TEST(CodingStreams, RestartFrameLeavesACompleteZstandardFrameAndOpensTheNext) {
  const std::string a = sample(70'000), b = "the second frame";
  RecordingSink sink;
  auto encoder = make_encoder(ContentEncoding::Zstd, 9, sink).value();
  ASSERT_TRUE(encoder->write(a));
  auto cut = encoder->restart_frame();
  ASSERT_TRUE(cut) << cut.error().message();
  // True means that a frame was really ended; codings without frames return false.
  EXPECT_TRUE(*cut);
  EXPECT_EQ(sink.flushes, 0) << "a cut is not a finish";
  // What is on the sink now is one whole frame holding the first part.
  const std::string first = sink.bytes();
  EXPECT_TRUE(decoded(ContentEncoding::Zstd, first).value() == a);
  ASSERT_TRUE(encoder->write(b));
  ASSERT_TRUE(encoder->finish());
  const std::string second = sink.bytes().substr(first.size());
  EXPECT_EQ(decoded(ContentEncoding::Zstd, second).value(), b) << "the next frame stands on its own";
  // Equal bytes show that nothing carries over from the first frame: neither its history nor a
  // changed level affects the second.
  EXPECT_EQ(second, encoded(ContentEncoding::Zstd, b, 9)) << "the next frame keeps the level";
  EXPECT_TRUE(decoded(ContentEncoding::Zstd, sink.bytes()).value() == a + b);

  // After finish() there is no open frame to cut, so restarting is an error and not a false
  // result. Writing gives the same error however often it is tried.
  auto after = encoder->restart_frame();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().source_message(), "the Zstandard frame was already closed");
  ASSERT_FALSE(encoder->write("x"));
  EXPECT_EQ(encoder->write("x").error().source_message(), "the Zstandard frame was already closed");
}

TEST(CodingStreams, RestartFrameFailingToEndTheFrameLeavesTheEncoderClosed) {
  RecordingSink sink;
  sink.fail_after = 10;
  auto encoder = make_encoder(ContentEncoding::Zstd, 0, sink).value();
  // This write has to succeed, so that the sink's refusal shows up when the frame is ended. The
  // sample includes 904 noisy bytes (5000 - 4096), so its frame cannot fit within the 10 bytes
  // allowed.
  ASSERT_TRUE(encoder->write(sample(5'000)));
  auto cut = encoder->restart_frame();
  ASSERT_FALSE(cut);
  EXPECT_THAT(cut.error().message(), HasSubstr("the disk is full"));
  // With the limit gone the sink would accept data again, so the failures below come from the
  // encoder's own closed state.
  sink.fail_after.reset();
  EXPECT_FALSE(encoder->write("more"));
  EXPECT_FALSE(encoder->finish());
}

TEST(CodingStreams, RestartFrameChangesNothingForCodingsWithoutFrames) {
  for (ContentEncoding coding : {ContentEncoding::Identity, ContentEncoding::Gzip, ContentEncoding::Zlib,
                                 ContentEncoding::Deflate}) {
    SCOPED_TRACE(content_encoding_name(coding));
    RecordingSink sink;
    auto encoder = make_encoder(coding, 6, sink).value();
    ASSERT_TRUE(encoder->write("one "));
    // The call succeeds with false: nothing was cut, and that is not an error.
    EXPECT_FALSE(encoder->restart_frame().value());
    ASSERT_TRUE(encoder->write("stream"));
    ASSERT_TRUE(encoder->finish());
    EXPECT_EQ(sink.bytes(), encoded(coding, "one stream", 6)) << "the stream is as if never cut";
  }
}

TEST(CodingStreams, ASinkFailureReachesTheWriter) {
  for (ContentEncoding coding : kAll) {
    SCOPED_TRACE(content_encoding_name(coding));
    RecordingSink sink;
    sink.fail_after = 10;
    auto encoder = make_encoder(coding, 0, sink).value();
    Status written = encoder->write(sample(200'000));
    // Output may be held back until the end, so the refusal can surface in either call. finish()
    // runs only if the write succeeded, which keeps the first error.
    if (written) written = encoder->finish();
    ASSERT_FALSE(written);
    EXPECT_THAT(written.error().message(), HasSubstr("the disk is full"));
  }
}

TEST(CodingStreams, GzipHeadersCarryNoTimeOrNameAndTheLevelFlags) {
  // The extra flags byte of a gzip header is 4 for the fastest compression, 2 for the strongest
  // and 0 otherwise. Levels 0 and 1 both count as fastest.
  const std::pair<uint8_t, int> flags[] = {{0, 4}, {1, 4}, {2, 0}, {6, 0}, {9, 2}};
  for (auto [level, xfl] : flags) {
    SCOPED_TRACE(int(level));
    const std::string gz = encoded(ContentEncoding::Gzip, "abc", level);
    // A 10-byte header and an 8-byte trailer make 18 the least possible size, which also keeps the
    // indexing below in range.
    ASSERT_GE(gz.size(), 18u);
    EXPECT_EQ(gz.substr(0, 4), std::string("\x1f\x8b\x08\x00", 4)) << "magic, DEFLATE, no name or comment";
    EXPECT_EQ(gz.substr(4, 4), std::string(4, '\0')) << "modification time 0";
    EXPECT_EQ(static_cast<unsigned char>(gz[8]), xfl);
    // Operating system 255 means unknown, so the header does not vary with the platform.
    EXPECT_EQ(static_cast<unsigned char>(gz[9]), 255);
  }
}

// Fails its second read with the given kind.
class FailingSource final : public ByteSource {
 public:
  explicit FailingSource(std::string first, IoKind kind) : first_(std::move(first)), kind_(kind) {}
  Result<std::size_t> read(std::span<char> into) override {
    if (!served_) {
      served_ = true;
      const std::size_t n = std::min(into.size(), first_.size());
      std::memcpy(into.data(), first_.data(), n);
      first_.erase(0, n);
      // Data larger than the buffer is served over several reads; failures begin once first_ is
      // empty. With a 64-byte buffer and 150 bytes, three reads give 64, 64 and 22.
      if (!first_.empty()) served_ = false;
      return n;
    }
    // For Interrupted, three reads fail and later ones report the end. The counter moves only for
    // this kind, since the first condition is tested before it.
    if (kind_ == IoKind::Interrupted && interrupted_++ < 3) {
      return Error::io(IoError::simple(IoKind::Interrupted));
    }
    if (kind_ == IoKind::Interrupted) return 0;
    return Error::io(IoError::custom(kind_, Text::from_static("the source broke")));
  }

 private:
  std::string first_;
  IoKind kind_;
  bool served_ = false;
  int interrupted_ = 0;
};

TEST(CodingStreams, SourceFailuresReachTheReaderAndInterruptionsAreRetried) {
  const std::string text = sample(10'000);
  for (ContentEncoding coding : kAll) {
    SCOPED_TRACE(content_encoding_name(coding));
    const std::string stored = encoded(coding, text);
    {
      auto decoder = make_decoder(coding, std::make_unique<FailingSource>(stored, IoKind::Interrupted), 64);
      std::string out;
      // The three interruptions arrive after the last stored byte, so the decoder must retry them
      // before it learns that the source has ended.
      ASSERT_TRUE(read_to_end(*decoder, out));
      EXPECT_TRUE(out == text);
    }
    auto decoder = make_decoder(coding, std::make_unique<FailingSource>(stored.substr(0, stored.size() / 2),
                                                                         IoKind::ConnectionAborted), 64);
    std::string out;
    auto done = read_to_end(*decoder, out);
    ASSERT_FALSE(done);
    // The stream is also cut in half here, yet the source's own error must come through instead of
    // a report that the stream ends early.
    EXPECT_THAT(done.error().message(), HasSubstr("the source broke"));
  }
}

// Hands out every byte asked for, recording each request; the reads listed
// in `interrupted` (counted from 0) are interrupted instead.
class RecordedSource final : public ByteSource {
 public:
  // The request log is held by reference, so the caller's vector must outlive this source and can
  // be inspected while the source belongs to another object.
  RecordedSource(std::string bytes, std::vector<int> interrupted, std::vector<std::size_t>& asked)
      : bytes_(std::move(bytes)), interrupted_(std::move(interrupted)), asked_(asked) {}
  Result<std::size_t> read(std::span<char> into) override {
    // Interrupted reads count towards the index but are not logged. With {0, 2}, reads 1 and 3 are
    // the first two entries in asked_.
    if (std::ranges::find(interrupted_, reads_++) != interrupted_.end())
      return Error::io(IoError::simple(IoKind::Interrupted));
    asked_.push_back(into.size());
    const std::size_t n = std::min(into.size(), bytes_.size() - pos_);
    std::memcpy(into.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::vector<int> interrupted_;
  std::vector<std::size_t>& asked_;
  int reads_ = 0;
  std::size_t pos_ = 0;
};

TEST(SkippingSources, TheLeadingBytesAreDiscardedOnceWhateverInterruptsThem) {
  const std::string text = sample(20'000);
  for (const std::vector<int>& interrupted : {std::vector<int>{}, std::vector<int>{1}, std::vector<int>{0, 2}}) {
    std::vector<std::size_t> asked;
    SkippingSource source(std::make_unique<RecordedSource>(text, interrupted, asked), 10'000);
    std::string out;
    ASSERT_TRUE(read_to_end(source, out, 64)) << interrupted.size();
    EXPECT_TRUE(out == text.substr(10'000)) << interrupted.size();
    ASSERT_GE(asked.size(), 3u);
    // Skipping 10,000 bytes takes one request of 8192 and one of 1808. An interruption must not
    // restart the count or discard more, so the sizes are the same for all three lists.
    EXPECT_EQ(asked[0], 8192u);
    EXPECT_EQ(asked[1], 1808u);
  }
  std::vector<std::size_t> asked;
  // The source ends at 5,000 bytes, inside the part to be skipped. That reads as a plain end with
  // 0 bytes, not as an error.
  SkippingSource short_source(std::make_unique<RecordedSource>(sample(5'000), std::vector<int>{}, asked), 10'000);
  char byte = 0;
  auto end = short_source.read(std::span<char>(&byte, 1));
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
}

TEST(DecodeCapped, EveryCodingIsHeldToTheBudget) {
  // Eight MiB of zeros compress to very little, so the limit has to be enforced on decoded output,
  // not on stored size.
  const std::string bomb(8 << 20, '\0');
  for (ContentEncoding coding : kAll) {
    SCOPED_TRACE(content_encoding_name(coding));
    const std::string stored = encoded(coding, bomb, 9);
    DecodeBudget budget{1 << 20, 0};
    auto out = decode_capped(coding, stored, budget);
    ASSERT_FALSE(out);
    EXPECT_THAT(out.error().message(), HasSubstr("decodes past the limit of 1048576 bytes"));
    // A refused decode charges nothing, so the budget is left as it was.
    EXPECT_EQ(budget.used, 0u);
    DecodeBudget roomy{16 << 20, 0};
    auto whole = decode_capped(coding, stored, roomy, bomb.size());
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(whole->size(), bomb.size());
    // Success charges the decoded size, 8,388,608 bytes, however small the stored form is.
    EXPECT_EQ(roomy.used, bomb.size());
  }
}

}  // namespace
}  // namespace kestrum::coding
