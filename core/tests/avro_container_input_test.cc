#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "kestrum/avro/container_input.h"
#include "kestrum/avro/container_writer.h"
#include "kestrum/holder/buffer.h"

namespace kestrum::avro {
namespace {

// The json namespace these headers bring would make another file's
// file-level `json` helper ambiguous in a shared unity batch: declaring the
// name here keeps such files in other batches.
[[maybe_unused]]
void json() {}

template <class T>
std::string refusal(const Result<T>& result) {
  return result ? std::string() : result.error().message();
}

// Every framing rule holds alike over a handle and over bytes in memory.
class ContainerInputKinds : public ::testing::TestWithParam<bool> {
 protected:
  ContainerInput input_over(std::string bytes) {
    bytes_ = std::make_unique<std::string>(std::move(bytes));
    if (GetParam()) return ContainerInput(std::make_unique<holder::Buffer>(*bytes_));
    return ContainerInput::over_bytes(*bytes_);
  }
  std::unique_ptr<std::string> bytes_;
};

TEST_P(ContainerInputKinds, AnEmptyInputHasNoLongButEmptyTakes) {
  ContainerInput input = input_over("");
  EXPECT_TRUE(input.at_end());
  EXPECT_EQ(refusal(input.read_long()),
            "invalid avro data at byte 0: expected another byte, got the end of the container");
  EXPECT_EQ(refusal(input.take_bytes(0)), "");
  EXPECT_TRUE(input.skip(0));
}

TEST_P(ContainerInputKinds, LongsAreZigZagVarintsOfAtMostTenBytes) {
  struct Case {
    std::string bytes;
    int64_t value;
    const char* refusal;  // nullptr: reads `value`
  };
  const std::string nines(9, '\xff');
  const Case cases[] = {
      {std::string(1, '\0'), 0, nullptr},
      {"\x01", -1, nullptr},
      {"\x02", 1, nullptr},
      {"\x80\x01", 64, nullptr},
      {nines + "\x01", INT64_MIN, nullptr},
      {"\xfe" + std::string(8, '\xff') + "\x01", INT64_MAX, nullptr},
      // A tenth byte keeps only bit 63, as a datum's long does.
      {nines + "\x7f", INT64_MIN, nullptr},
      {nines + "\x03", INT64_MIN, nullptr},
      {"\x82" + std::string(8, '\x80') + "\x7e", 1, nullptr},
      {nines + "\xff" + std::string(1, '\0'), 0, "invalid avro data at byte 11: expected a variable-length integer of at most 10 bytes"},
      {nines + "\xff", 0, "invalid avro data at byte 10: expected another byte, got the end of the container"},
      {"\x80", 0, "invalid avro data at byte 1: expected another byte, got the end of the container"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    ContainerInput input = input_over(c.bytes);
    auto value = input.read_long();
    if (c.refusal == nullptr) {
      ASSERT_TRUE(value) << value.error().message();
      EXPECT_EQ(*value, c.value);
      EXPECT_TRUE(input.at_end());
    } else {
      EXPECT_EQ(refusal(value), c.refusal);
    }
  }
}

TEST_P(ContainerInputKinds, LengthsAreBoundedBothWays) {
  auto length_of = [&](int64_t n, uint64_t limit) {
    std::string bytes;
    append_avro_long(bytes, n);
    ContainerInput input = input_over(bytes);
    return input.read_length(limit);
  };
  EXPECT_EQ(*length_of(10, 10), 10u);
  EXPECT_EQ(refusal(length_of(11, 10)), "invalid avro data at byte 1: expected at most 10 bytes, got 11");
  EXPECT_EQ(refusal(length_of(-1, 10)), "invalid avro data at byte 1: expected a non-negative byte length, got -1");
}

TEST_P(ContainerInputKinds, TakesAndSkipsNeverPassTheEnd) {
  ContainerInput input = input_over("abcdef");
  EXPECT_EQ(*input.take_bytes(2), "ab");
  EXPECT_EQ(refusal(input.take_bytes(5)), "invalid avro data at byte 2: expected 5 bytes, got 4 bytes");
  EXPECT_EQ(input.position(), 2u);
  const Status skipped = input.skip(5);
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error().message(), "invalid avro data at byte 2: expected 5 bytes, got 4 bytes");
  ASSERT_TRUE(input.skip(1));
  EXPECT_EQ(*input.take_bytes(3), "def");
  EXPECT_TRUE(input.at_end());
}

// Around the 65,536-byte window: a long across its end, a take of exactly
// the window from outside it, a longer take read directly, and framing read
// again from the window after a direct read.
TEST_P(ContainerInputKinds, RunsAcrossAndBeyondTheWindow) {
  std::string bytes(65'535, 'x');
  bytes += "\x80\x01";  // 64, straddling the window's end
  const std::size_t big_at = bytes.size();
  for (std::size_t i = 0; i < 65'537; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
  bytes += "\x04";
  for (std::size_t i = 0; i < 65'536; ++i) bytes.push_back(static_cast<char>('A' + i % 26));
  ContainerInput input = input_over(bytes);
  ASSERT_TRUE(input.take_bytes(1));
  ASSERT_TRUE(input.skip(65'534));
  EXPECT_EQ(*input.read_long(), 64);
  auto big = input.take_bytes(65'537);
  ASSERT_TRUE(big);
  EXPECT_EQ(*big, bytes.substr(big_at, 65'537));
  EXPECT_EQ(*input.read_long(), 2);
  auto window = input.take_bytes(65'536);
  ASSERT_TRUE(window);
  EXPECT_EQ(*window, bytes.substr(bytes.size() - 65'536));
  EXPECT_TRUE(input.at_end());
}

INSTANTIATE_TEST_SUITE_P(HandleAndMemory, ContainerInputKinds, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Handle" : "Memory"; });

}  // namespace
}  // namespace kestrum::avro
