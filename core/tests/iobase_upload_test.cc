// The parts of an upload of known length: full parts then a short last one,
// interrupted reads repeated, a source that ends early named with what it
// gave, and a failure that leaves the upload where it stood.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <variant>

#include "kestrum/error/rep.h"
#include "kestrum/iobase/upload.h"

namespace kestrum::iobase {
namespace {

// Answers its scripted steps in order: bytes (at most what is asked) or a
// failure of the given kind; then the end.
class ScriptedReader final : public coding::ByteSource {
 public:
  using Step = std::variant<std::string, IoKind>;
  explicit ScriptedReader(std::deque<Step> steps) : steps_(std::move(steps)) {}
  Result<uint64_t> read(std::span<char> into) override {
    if (steps_.empty()) return uint64_t{0};
    Step step = std::move(steps_.front());
    steps_.pop_front();
    if (auto* kind = std::get_if<IoKind>(&step))
      return std::unexpected(Error::io(IoError::custom(*kind, Text::copy_unchecked("scripted"))));
    std::string& bytes = std::get<std::string>(step);
    uint64_t n = std::min<uint64_t>(bytes.size(), into.size());
    std::copy_n(bytes.data(), n, into.data());
    if (n < bytes.size()) steps_.push_front(bytes.substr(n));
    return n;
  }

 private:
  std::deque<Step> steps_;
};

IoKind kind_of(const Error& error) { return error_as<errors::Io>(error)->error.kind(); }

TEST(UploadParts, FullPartsThenTheShortLastOne) {
  ScriptedReader reader({std::string("abc"), std::string("defg"), IoKind::Interrupted, std::string("hij")});
  UploadSource source{&reader, 4, 10, 10};
  std::string part;
  std::vector<std::string> parts;
  while (true) {
    Result<bool> filled = fill_upload_part(source, part);
    ASSERT_TRUE(filled.has_value()) << filled.error().message();
    if (!*filled) break;
    parts.push_back(part);
  }
  EXPECT_EQ(parts, (std::vector<std::string>{"abcd", "efgh", "ij"}));
  EXPECT_EQ(source.remaining, 0u);
  part = "kept";
  EXPECT_EQ(fill_upload_part(source, part).value_or(true), false);
  EXPECT_EQ(part, "kept");  // nothing remains: the buffer is left alone
}

TEST(UploadParts, AnEarlyEndNamesTheTotalAndWhatCame) {
  ScriptedReader reader({std::string("abcdef")});
  UploadSource source{&reader, 4, 10, 10};
  std::string part;
  ASSERT_TRUE(fill_upload_part(source, part).value_or(false));
  Result<bool> short_part = fill_upload_part(source, part);
  ASSERT_FALSE(short_part.has_value());
  EXPECT_EQ(kind_of(short_part.error()), IoKind::UnexpectedEof);
  EXPECT_NE(short_part.error().message().find("expected 10 bytes to upload, got 6"), std::string::npos)
      << short_part.error().message();
  EXPECT_EQ(source.remaining, 6u);  // where it stood
}

TEST(UploadParts, OtherReadFailuresComeBackUnchanged) {
  ScriptedReader reader({std::string("ab"), IoKind::PermissionDenied});
  UploadSource source{&reader, 4, 4, 4};
  std::string part;
  Result<bool> failed = fill_upload_part(source, part);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(kind_of(failed.error()), IoKind::PermissionDenied);
  EXPECT_EQ(source.remaining, 4u);
}

}  // namespace
}  // namespace kestrum::iobase
