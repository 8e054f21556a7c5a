/*
 * Puts the decoder for UTF-16LE text over a byte source that fails and reads it three times. Each
 * read must return an error carrying the inner source's text, while the inner source is read once.
 * The test and the source share the read count, since the source itself is handed over to the
 * decoder.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kestrum/coding/stream.h"
#include "kestrum/media_type/media_type.h"
#include "kestrum/text/source.h"

namespace kestrum::text {
namespace {

// A source whose every read fails.
class BrokenSource final : public coding::ByteSource {
 public:
  explicit BrokenSource(std::shared_ptr<int> reads) : reads_(std::move(reads)) {}
  Result<uint64_t> read(std::span<char>) override {
    // Counted before the error is returned, so a failing read still shows up in the test's count.
    ++*reads_;
    return Error::codec(Word::from_static("gzip"), 0, Text::from_static("corrupt stream"));
  }

 private:
  std::shared_ptr<int> reads_;
};

TEST(TextSource, AFailedSetupFailsEveryLaterRead) {
  auto media = media_type::parse_media_type("text/plain; charset=utf-16le");
  ASSERT_TRUE(media.has_value());
  auto reads = std::make_shared<int>(0);
  std::unique_ptr<coding::ByteSource> source = decoded_text_source(*media, std::make_unique<BrokenSource>(reads));
  char buffer[16];
  for (int attempt = 0; attempt < 3; ++attempt) {
    Result<uint64_t> got = source->read(std::span<char>(buffer, sizeof buffer));
    ASSERT_FALSE(got) << "attempt " << attempt;
    EXPECT_NE(got.error().message().find("corrupt stream"), std::string::npos) << got.error().message();
  }
  // The failure is answered again; the broken source is not asked twice.
  EXPECT_EQ(*reads, 1);
}

}  // namespace
}  // namespace kestrum::text
