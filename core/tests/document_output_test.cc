// The media type of a sniffed content and a writer's buffer taken as text.
#include <gtest/gtest.h>

#include "kestrum/document/output.h"

namespace kestrum::document {
namespace {

using mime_type::KnownMime;
using mime_type::MimeType;

// Compressions given beside the base type come back as its encodings, in the order they were
// passed, and no charset is made up for a text format such as JSON.
TEST(DocumentOutput, SniffedMediaTypeKeepsCompressionsAndNeverACharset) {
  media_type::MediaType gz = media_type_with_encodings(MimeType(KnownMime::Json), {MimeType(KnownMime::Gzip)});
  EXPECT_TRUE(gz.base().is(KnownMime::Json));
  ASSERT_EQ(gz.encodings().size(), 1u);
  EXPECT_TRUE(gz.encodings()[0].is(KnownMime::Gzip));
  EXPECT_FALSE(gz.charset().has_value());

  media_type::MediaType two =
      media_type_with_encodings(MimeType(KnownMime::Yaml), {MimeType(KnownMime::Zstd), MimeType(KnownMime::Gzip)});
  ASSERT_EQ(two.encodings().size(), 2u);
  EXPECT_TRUE(two.encodings()[0].is(KnownMime::Zstd));

  // A list holding a type that is no encoding gives the neutral type.
  media_type::MediaType neutral = media_type_with_encodings(MimeType(KnownMime::Json), {MimeType(KnownMime::Csv)});
  EXPECT_TRUE(neutral.base().is(KnownMime::OctetStream));
  // The neutral answer drops the list too, so no encoding is claimed for content that was not
  // understood.
  EXPECT_TRUE(neutral.encodings().empty());
  EXPECT_FALSE(neutral.charset().has_value());
}

TEST(DocumentOutput, TextOutputRefusesWhatIsNotUtf8) {
  struct Case {
    std::string bytes;
    std::string message;  // empty: accepted as it stands
  };
  // FF can never begin a UTF-8 sequence, so it is invalid at index 3. C3 opens a two-byte sequence
  // but is the last byte, so it is incomplete at index 7. The error's own position stays 0 in
  // both. The first literal is split because \xFF would otherwise take the letters "def" as
  // further hex digits.
  const Case cases[] = {
      {"", ""},
      {"caf\xC3\xA9 {}", ""},
      {std::string("abc\xFF" "def"), "invalid text data at byte 0: expected UTF-8 output, got invalid utf-8 sequence of 1 bytes from index 3"},
      {std::string("abcdefg\xC3"), "invalid text data at byte 0: expected UTF-8 output, got incomplete utf-8 byte sequence from index 7"},
  };
  for (const Case& c : cases) {
    Result<std::string> text = text_output_string(c.bytes);
    if (c.message.empty()) {
      ASSERT_TRUE(text.has_value()) << c.bytes;
      EXPECT_EQ(*text, c.bytes);
    } else {
      ASSERT_FALSE(text.has_value()) << c.bytes;
      EXPECT_EQ(text.error().message(), c.message);
    }
  }
}

}  // namespace
}  // namespace kestrum::document
