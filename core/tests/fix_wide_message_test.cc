#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kestrum/fix/codec.h"
#include "kestrum/fix/registry.h"

namespace {

using namespace kestrum;

// A frame of `width` tags no registry defines, a value of a few kinds each.
std::string wide_frame(int width) {
  std::string line = "8=FIX.4.4|35=D|52=20240101-00:00:00|";
  for (int i = 0; i < width; ++i) line += std::to_string(100000 + i) + "=v" + std::to_string(i % 7) + "|";
  return line;
}

fix::FixMsg read_one(const fix::CodecOptions& codec, const std::string& line) {
  auto reading = fix::parse_line(codec, line);
  EXPECT_TRUE(reading.has_value());
  auto message = reading->next();
  EXPECT_TRUE(message && message->has_value());
  return std::move(**message);
}

// Threads that first read a fresh wide message at once (each may make its
// content) all see the one content a single reader sees, and it stays put.
TEST(FixWideMessage, ThreadsReadingAFreshMessageAtOnceSeeOneContent) {
  fix::CodecOptions codec = fix::new_codec_options(std::make_shared<fix::FixRegistry>(fix::FixRegistry::make()));
  const std::string line = wide_frame(6000);
  const fix::FixMsg alone = read_one(codec, line);
  const uint64_t hash = alone.stable_hash();
  const std::size_t width = alone.children().size();
  ASSERT_EQ(width, 6000u);
  for (int round = 0; round < 8; ++round) {
    const fix::FixMsg fresh = read_one(codec, line);
    ASSERT_EQ(fresh.child_count(), width);
    std::atomic<int> waiting{8};
    std::vector<const Field*> roots(8);
    std::vector<uint64_t> hashes(8);
    std::vector<std::optional<Scalar>> last(8);
    std::vector<std::thread> threads;
    for (int k = 0; k < 8; ++k)
      threads.emplace_back([&, k] {
        waiting.fetch_sub(1);
        while (waiting.load() > 0) std::this_thread::yield();
        // Half start with the row, half with the root.
        if (k % 2 == 0) last[k] = fresh.value_at(width - 1);
        roots[k] = &fresh.root();
        hashes[k] = fresh.stable_hash();
        if (k % 2 == 1) last[k] = fresh.value_at(width - 1);
      });
    for (std::thread& t : threads) t.join();
    for (int k = 0; k < 8; ++k) {
      EXPECT_EQ(roots[k], &fresh.root()) << k;
      EXPECT_EQ(hashes[k], hash) << k;
      ASSERT_TRUE(last[k].has_value());
      EXPECT_TRUE((*last[k] <=> *alone.value_at(width - 1)) == 0);
    }
    EXPECT_TRUE(fresh == alone);
  }
}

}  // namespace
