// Byte sources and streams: batches filled to the batch size, failures after
// the bytes read before them, limited inputs with their line index, and the
// write-then-close of output streams.
#include <gtest/gtest.h>

#include "kestrum/iobase/stream.h"

namespace kestrum::iobase {
namespace {

// Answers the scripted reads in order; "!" is a failure; then the end.
class ScriptedSource final : public ByteSource {
 public:
  explicit ScriptedSource(std::vector<std::string> reads) : reads_(std::move(reads)) {}
  // Counts every call, including those after the script has run out, so a test can prove that no
  // read took place.
  int calls = 0;
  Result<uint64_t> read(std::span<char> destination) override {
    ++calls;
    if (at_ >= reads_.size()) return uint64_t{0};
    std::string& next = reads_[at_];
    // The marker is stepped over before it answers, so a read after a failure would go on with the
    // next entry. In {"!", "abc"} it is therefore the stream, not this source, that has to stop
    // after the error.
    if (next == "!" || next == "?") ++at_;
    if (next == "!") return Error::io(IoError::custom(IoKind::Other, Text::from_static("source broke")));
    // Claims one byte more than fits, without writing anything, to test that the reader checks the
    // count before using it.
    if (next == "?") return uint64_t{destination.size() + 1};
    // A read longer than the buffer leaves its rest for the next call.
    const std::size_t n = std::min(next.size(), destination.size());
    std::copy_n(next.data(), n, destination.data());
    next.erase(0, n);
    // Moves on only once the entry is used up. An entry scripted as an empty string would read as
    // zero bytes, which means the end.
    if (next.empty()) ++at_;
    return uint64_t{n};
  }

 private:
  std::vector<std::string> reads_;
  std::size_t at_ = 0;
};

// Drains the stream into one list, with failures turned into "error: ..." text, so that the order
// of batches and failures can be compared in one step.
std::vector<std::string> pull_all(ByteBatchStream& stream) {
  std::vector<std::string> out;
  while (auto batch = stream.next()) out.push_back(*batch ? **batch : "error: " + *batch->error().source_message());
  return out;
}

TEST(ByteBatchStream, FillsBatchesAndDeliversFailuresAfterTheirBytes) {
  struct Case {
    std::vector<std::string> reads;
    std::vector<std::string> batches;
  };
  // The batch size is 4. Short reads are gathered, so "ab" and "cd" arrive as "abcd". A failure
  // first lets the gathered bytes out, then ends the stream: "abc" after "!" is not delivered. In
  // the "?" row two bytes are already held, so the source is offered the remaining 2 and claims 3.
  const Case cases[] = {
      {{"0123456789"}, {"0123", "4567", "89"}},
      {{"ab", "cd", "ef"}, {"abcd", "ef"}},
      {{"abcd", "ef", "!"}, {"abcd", "ef", "error: source broke"}},
      {{"!", "abc"}, {"error: source broke"}},
      {{"ab", "?"}, {"ab", "error: byte source reported 3 bytes for a 2-byte buffer"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    auto stream = open_byte_stream(std::make_unique<ScriptedSource>(c.reads), 4);
    ASSERT_TRUE(stream);
    EXPECT_EQ(pull_all(**stream), c.batches) << c.reads.size();
    // The stream stays ended when asked again, after a failure as well as after a normal end.
    EXPECT_FALSE((*stream)->next());
  }
  auto zero = open_byte_stream(empty_byte_source(), 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().source_message(), "byte stream batch_size must be greater than zero");
}

TEST(ByteSources, SharedBytesFromAPosition) {
  auto bytes = std::make_shared<const std::string>("hello");
  // A start at or past the end gives no bytes and no error. The largest position checks that
  // adding to it does not wrap around into the data.
  const std::pair<uint64_t, std::string> cases[] = {{0, "hello"}, {3, "lo"}, {5, ""}, {6, ""}, {UINT64_MAX, ""}};
  for (const auto& [position, expected] : cases) {
    auto stream = open_byte_stream(bytes_source(bytes, position), 2);
    std::string all;
    for (const auto& batch : pull_all(**stream)) all += batch;
    EXPECT_EQ(all, expected) << position;
  }
}

TEST(LimitedInput, AllowanceAndLineIndex) {
  struct Case {
    std::string input;
    uint64_t allowance;
    std::optional<std::string> error;  // after the allowed bytes
  };
  // Input of exactly the allowed length ends normally, so the limit is exceeded only when a
  // further byte exists: "abc" with 3 passes, while "abcd" with 3 gives "abc" and then the error.
  // A zero allowance still accepts empty input.
  const Case cases[] = {
      {"", 0, std::nullopt},
      {"x", 0, "input byte limit exceeded"},
      {"abc", 3, std::nullopt},
      {"abcd", 3, "input byte limit exceeded"},
      {"ab", 10, std::nullopt},
  };
  for (const Case& c : cases) {
    LimitedInput input(bytes_source(std::make_shared<const std::string>(c.input), 0), c.allowance);
    std::string read;
    std::optional<std::string> error;
    char buffer[2];
    while (true) {
      auto n = input.read(buffer);
      if (!n) {
        error = n.error().source_message();
        break;
      }
      if (*n == 0) break;
      read.append(buffer, *n);
    }
    EXPECT_EQ(read, c.input.substr(0, c.allowance)) << c.input;
    EXPECT_EQ(error, c.error) << c.input;
  }

  // The index keeps the last 2 line starts. The newlines at offsets 1, 4 and 8 start lines at 2, 5
  // and 9, so 2 is dropped and 5 and 9 remain; the first line's start at 0 is not counted. The
  // 3-byte buffer splits lines across reads, so the offsets must run over the whole input.
  auto index = std::make_shared<LineIndex>(2);
  LimitedInput lines(bytes_source(std::make_shared<const std::string>("a\nbb\nccc\nd"), 0), 100, index);
  char buffer[3];
  while (true) {
    auto n = lines.read(buffer);
    ASSERT_TRUE(n);
    if (*n == 0) break;
  }
  EXPECT_EQ(index->starts(), (std::vector<uint64_t>{5, 9}));
  EXPECT_EQ(index->dropped(), 1u);
  EXPECT_EQ(index->total(), 10u);

  // A read of nothing never touches the inner source.
  auto scripted = std::make_unique<ScriptedSource>(std::vector<std::string>{"x"});
  // Taken before ownership moves into the limited input. It stays valid for as long as that input
  // lives.
  ScriptedSource* inner = scripted.get();
  LimitedInput untouched(std::move(scripted), 5);
  EXPECT_EQ(*untouched.read(std::span<char>()), 0u);
  EXPECT_EQ(inner->calls, 0);
}

// Takes at most `step` bytes per write; 0 or more than offered on request.
class StepWriter final : public OutputStream {
 public:
  // The counter and the output belong to the test, because the writer is destroyed by the function
  // that takes it and its results are read afterwards.
  StepWriter(uint64_t step, int* closes, std::string* out) : step_(step), closes_(closes), out_(out) {}
  Result<uint64_t> write(std::string_view bytes) override {
    // Step 99 is a marker, not a size: nothing is stored and one byte too many is reported.
    if (step_ == 99) return uint64_t{bytes.size() + 1};
    const uint64_t n = std::min<uint64_t>(step_, bytes.size());
    out_->append(bytes.substr(0, n));
    return n;
  }
  Result<uint64_t> tell() const override { return uint64_t{out_->size()}; }
  Status flush() override { return ok(); }
  Status close() override {
    ++*closes_;
    return ok();
  }
  bool closed() const override { return *closes_ > 0; }

 private:
  uint64_t step_;
  int* closes_;
  std::string* out_;
};

TEST(WriteAllThenClose, WritesEverythingAndAlwaysCloses) {
  // With a step of 3, "hello world" takes four writes of 3, 3, 3 and 2 bytes, so the loop must go
  // on from what was accepted. A write that accepts 0 bytes must end in an error, since repeating
  // it would never finish.
  const std::tuple<uint64_t, std::string, std::optional<std::string>> cases[] = {
      {3, "hello world", std::nullopt},
      {1, "", std::nullopt},
      {0, "abc", "output stream stopped before the complete value was written"},
      {99, "abc", "output stream reported writing beyond the supplied buffer"},
  };
  for (const auto& [step, bytes, error] : cases) {
    int closes = 0;
    std::string out;
    Status status = write_all_then_close(std::make_unique<StepWriter>(step, &closes, &out), bytes);
    // Exactly one close is expected, on the failing rows too.
    EXPECT_EQ(closes, 1);
    if (error) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().source_message(), *error);
    } else {
      EXPECT_TRUE(status);
      EXPECT_EQ(out, bytes);
    }
  }
}

}  // namespace
}  // namespace kestrum::iobase
