#include <string>
#include <vector>

#include "kestrum/log/log.h"
#include "kestrum/log/targets.h"

namespace kestrum::log {
namespace {

// Counts how often it was formatted.
struct Probe {
  int* formatted;
};

}  // namespace
}  // namespace kestrum::log

template <>
struct fmt::formatter<kestrum::log::Probe> : fmt::formatter<std::string_view> {
  auto format(const kestrum::log::Probe& p, fmt::format_context& ctx) const {
    ++*p.formatted;
    return fmt::formatter<std::string_view>::format("probe", ctx);
  }
};

namespace kestrum::log {
namespace {

// The tests below run in this order; the last one installs a sink, which
// stays for the rest of the process.
TEST(Log, WithoutSinkRecordsAreBuffered) {
  (void)take_buffered();
  int formatted = 0;
  KS_LOG(Level::Trace, targets::kIcebergTable, "{} files, {}", 3, Probe{&formatted});
  KS_LOG(Level::Error, targets::kAwsSession, "session expired");
  std::vector<Record> records = take_buffered();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].target, "kestrum::iceberg::table");
  EXPECT_EQ(records[0].level, Level::Trace);
  EXPECT_EQ(records[0].message, "3 files, probe");
  EXPECT_EQ(records[1].level, Level::Error);
  EXPECT_EQ(formatted, 1);
  EXPECT_TRUE(take_buffered().empty());
}

TEST(Log, BufferKeepsTheNewestRecords) {
  (void)take_buffered();
  for (int i = 0; i < 5000; ++i) KS_LOG(Level::Info, targets::kFixCfb, "{}", i);
  std::vector<Record> records = take_buffered();
  ASSERT_EQ(records.size(), 4096u);
  EXPECT_EQ(records.back().message, "4999");
}

struct TestSink {
  std::vector<std::string> seen;
  static bool enabled(void*, std::string_view target, Level level) {
    return target.starts_with("kestrum") && level != Level::Info;
  }
  static void emit(void* self, std::string_view target, Level, std::string_view message) {
    static_cast<TestSink*>(self)->seen.push_back(std::string(target) + ": " + std::string(message));
  }
};

// Installing a sink is once per process, so it is checked in a child
// process: the other tests of the binary keep reading the buffer.
void check_installed_sink() {
  static TestSink state;
  static const Sink sink{&state, &TestSink::enabled, &TestSink::emit};
  static const Sink other{&state, &TestSink::enabled, &TestSink::emit};
  ASSERT_TRUE(install_sink(&sink, Level::Debug));
  EXPECT_FALSE(install_sink(&other, Level::Trace));

  int formatted = 0;
  struct Case {
    Level level;
    std::string_view target;
    bool kept;
  };
  const Case cases[] = {
      {Level::Debug, targets::kFixSchema, true},
      {Level::Trace, targets::kFixSchema, false},  // below the maximum level
      {Level::Info, targets::kFixSchema, false},   // the sink refuses it
      {Level::Warn, "elsewhere", false},
      {Level::Error, targets::kRoot, true},
  };
  for (const Case& c : cases) {
    int before = formatted;
    KS_LOG(c.level, c.target, "{}", Probe{&formatted});
    EXPECT_EQ(formatted - before, c.kept ? 1 : 0) << c.target;
  }
  EXPECT_EQ(state.seen, (std::vector<std::string>{"kestrum::fix::schema: probe", "kestrum: probe"}));
  EXPECT_TRUE(take_buffered().empty());
}

TEST(LogDeathTest, InstalledSinkFiltersBeforeFormattingAndFirstInstallWins) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        check_installed_sink();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestrum::log
