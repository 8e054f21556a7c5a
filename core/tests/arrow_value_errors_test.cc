#include "kestrum/arrow/value_errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrum/datatype/datatype.h"

namespace {

using namespace kestrum;
using namespace kestrum::arrow_bridge;

TEST(ArrowValueErrors, Messages) {
  struct Case {
    ArrowRecordError error;
    std::string want;
  };
  unsigned __int128 big = (static_cast<unsigned __int128>(1) << 64) + 5;
  std::vector<Case> cases;
  cases.push_back({error_unsupported_datatype(*datatype::time32_datatype(datatype::TimeUnit::Millisecond), "invalid time32 unit"),
                   "unsupported Arrow record datatype time32: invalid time32 unit"});
  cases.push_back({error_invalid_value("boolean", std::string_view("utf8")),
                   "invalid Arrow record value at $: expected boolean, got utf8"});
  cases.push_back({error_invalid_fixed_size(-1), "invalid Arrow record value at $: expected a fixed serie size within "
                                                 "usize, got -1"});
  cases.push_back({error_invalid_value("uint64", big),
                   "invalid Arrow record value at $: expected uint64, got 18446744073709551621"});
  cases.push_back({error_invalid_value("int8", static_cast<__int128>(-200)),
                   "invalid Arrow record value at $: expected int8, got -200"});
  cases.push_back({error_invalid_run_end(32768),
                   "invalid Arrow record value at $: expected a run end within the run-end type, got 32768"});
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.want);
}

TEST(ArrowValueErrors, Narrowing) {
  std::vector<uint64_t> fits16 = {1, 32767};
  auto ok16 = run_ends_as_i16(fits16);
  ASSERT_TRUE(ok16);
  EXPECT_EQ(*ok16, (std::vector<int16_t>{1, 32767}));
  std::vector<uint64_t> past16 = {1, 32768, 5};
  auto bad16 = run_ends_as_i16(past16);
  ASSERT_FALSE(bad16);
  EXPECT_EQ(bad16.error().message(),
            "invalid Arrow record value at $: expected a run end within the run-end type, got 32768");
  std::vector<uint64_t> edge32 = {2147483647};
  EXPECT_TRUE(run_ends_as_i32(edge32));
  std::vector<uint64_t> past32 = {2147483648};
  EXPECT_FALSE(run_ends_as_i32(past32));
  std::vector<uint64_t> past64 = {uint64_t{1} << 63};
  EXPECT_FALSE(run_ends_as_i64(past64));
  std::vector<uint64_t> too_far = {4294967296};
  auto take = take_indices_as_u32(too_far);
  ASSERT_FALSE(take);
  EXPECT_EQ(take.error().message(),
            "incompatible Arrow record schema: dictionary value index exceeds Arrow UInt32 take capacity");
  EXPECT_TRUE(take_indices_as_u32({})->empty());
}

}  // namespace
