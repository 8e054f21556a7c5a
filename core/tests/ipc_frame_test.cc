/*
 * Feeds read_frame_or_end from a source that plays back scripted reads, and checks the outcome,
 * the bytes placed in the buffer and the size requested by each read. A source that ends before
 * the first byte of a frame gives Frame::End, while an end after some bytes is an error. The last
 * test reads consecutive frames from one MemorySource, so the second has to start where the first
 * stopped.
 */
#include "kestrum/ipc/frame.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace {

using namespace kestrum;
using namespace kestrum::ipc;

// Answers the scripted reads one by one: a number of bytes to deliver (taken
// from `bytes`), or an error; records the sizes it was asked for.
struct Step {
  // This count is returned as it stands, even when it exceeds the buffer; when fail is set it is
  // ignored.
  uint64_t deliver = 0;
  std::optional<IoKind> fail{};
};

class ScriptedSource final : public ByteSource {
 public:
  ScriptedSource(std::string bytes, std::deque<Step> steps, uint64_t cap)
      : bytes_(std::move(bytes)), steps_(std::move(steps)), cap_(cap) {}
  uint64_t read_cap() const noexcept override { return cap_; }
  Result<uint64_t> read(std::span<uint8_t> into) override {
    // Recorded before the script is consulted, so reads that fail or meet the end are listed too.
    asked.push_back(into.size());
    if (steps_.empty()) return uint64_t{0};
    Step step = steps_.front();
    steps_.pop_front();
    if (step.fail) return Error::io(IoError::simple(*step.fail));
    uint64_t n = std::min<uint64_t>(step.deliver, bytes_.size() - at_);
    // The copy is also bounded by the buffer, so a step that delivers 6 into 4 bytes writes four
    // and still reports 6 below.
    for (uint64_t i = 0; i < n && i < into.size(); ++i) into[i] = static_cast<uint8_t>(bytes_[at_ + i]);
    at_ += n;
    return step.deliver;
  }
  std::vector<uint64_t> asked;

 private:
  std::string bytes_;
  std::deque<Step> steps_;
  uint64_t cap_;
  uint64_t at_ = 0;
};

struct Case {
  const char* name;
  std::string bytes;
  std::deque<Step> steps;
  uint64_t cap;
  uint64_t frame;
  // "end", "filled", or the error message expected.
  std::string want;
  // One entry per read, in order. For "two bytes then end" the reader asks for 4, gets 2, asks for
  // the missing 2 and gets 0.
  std::vector<uint64_t> asked;
};

TEST(IpcFrame, ReadFrameOrEnd) {
  std::vector<Case> cases = {
      {"empty source ends", "", {}, 64, 4, "end", {4}},
      {"two bytes then end", "ab", {{2}}, 64, 4, "failed to fill whole buffer", {4, 2}},
      {"one byte per read", "abcd", {{1}, {1}, {1}, {1}}, 64, 4, "filled", {4, 3, 2, 1}},
      {"read cap 3", "abcdefgh", {{3}, {3}, {2}}, 3, 8, "filled", {3, 3, 2}},
      {"interrupted reads repeat", "abcd", {{0, IoKind::Interrupted}, {2}, {0, IoKind::Interrupted}, {2}}, 64, 4,
       "filled", {4, 4, 2, 2}},
      {"other failures are reported", "abcd", {{1}, {0, IoKind::PermissionDenied}}, 64, 4, "permission denied",
       {4, 3}},
      {"over-reporting source", "abcdefgh", {{6}}, 64, 4, "byte source reported 6 bytes for a 4-byte buffer", {4}},
      {"empty frame", "", {}, 64, 0, "filled", {}},
  };
  for (Case& c : cases) {
    ScriptedSource source(c.bytes, c.steps, c.cap);
    // A frame of 0 gives an empty buffer, which must count as filled without a single read, not as
    // the end.
    std::vector<uint8_t> buffer(c.frame);
    Result<Frame> got = read_frame_or_end(source, buffer);
    if (c.want == "end" || c.want == "filled") {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want == "end" ? Frame::End : Frame::Filled) << c.name;
      if (c.want == "filled") {
        EXPECT_EQ(std::string(buffer.begin(), buffer.end()), c.bytes.substr(0, c.frame)) << c.name;
      }
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().kind(), ErrorKind::Io) << c.name;
      EXPECT_NE(got.error().message().find(c.want), std::string::npos) << c.name << ": " << got.error().message();
    }
    EXPECT_EQ(source.asked, c.asked) << c.name;
  }
}

TEST(IpcFrame, MemorySourceHonoursItsCap) {
  std::string text = "0123456789";
  MemorySource source(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 4);
  // Six bytes under a cap of 4 need more than one read. The next frame must then begin at "6", and
  // a third attempt finds the source used up on a frame boundary.
  std::vector<uint8_t> first(6);
  ASSERT_EQ(*read_frame_or_end(source, first), Frame::Filled);
  std::vector<uint8_t> second(4);
  ASSERT_EQ(*read_frame_or_end(source, second), Frame::Filled);
  EXPECT_EQ(std::string(second.begin(), second.end()), "6789");
  EXPECT_EQ(*read_frame_or_end(source, second), Frame::End);
}

}  // namespace
