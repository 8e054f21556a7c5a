#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kestrum/text/body_bytes.h"

namespace kestrum::text {
namespace {

BytePage page_of(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

std::string reason_of(const Error& error) {
  const std::string message = error.message();
  const std::string prefix = "invalid record value at $.body: ";
  EXPECT_TRUE(message.starts_with(prefix)) << message;
  return message.substr(prefix.size());
}

TEST(BodyBytes, PageRangesInsideThePage) {
  const BytePage page = page_of("0123456789");
  Result<BodyBytes> whole = check_page_range(page, 0, 10);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->view(), "0123456789");
  EXPECT_EQ(whole->page, page);  // shared, not copied
  EXPECT_EQ(page.use_count(), 2);
  // An empty range holds no page, wherever it lies, an empty page included.
  for (uint64_t at : {0, 3, 10}) {
    Result<BodyBytes> empty = check_page_range(page, at, at);
    ASSERT_TRUE(empty) << at;
    EXPECT_EQ(empty->page, nullptr) << at;
  }
  Result<BodyBytes> on_empty = check_page_range(page_of(""), 0, 0);
  ASSERT_TRUE(on_empty);
  EXPECT_EQ(on_empty->page, nullptr);
}

TEST(BodyBytes, RangesOutsideAreRefused) {
  struct Case {
    uint64_t first;
    uint64_t last;
    std::string page_reason;
    std::string body_reason;
  };
  // The page of ten bytes, and a body that is the whole page.
  const Case cases[] = {
      {4, 11, "expected a range inside a page of 10 bytes, got 4..11",
       "expected a range inside 10 bytes, got 4..11"},
      {5, 4, "expected a range inside a page of 10 bytes, got 5..4", "expected a range inside 10 bytes, got 5..4"},
      {0, 1ull << 32, "expected a range inside a page of 10 bytes, got 0..4294967296",
       "expected a range inside 10 bytes, got 0..4294967296"},
  };
  const BytePage page = page_of("0123456789");
  const BodyBytes body = check_page_range(page, 0, 10).value();
  for (const Case& c : cases) {
    Result<BodyBytes> cut = check_page_range(page, c.first, c.last);
    ASSERT_FALSE(cut) << c.page_reason;
    EXPECT_EQ(reason_of(cut.error()), c.page_reason);
    Result<BodyBytes> sub = check_body_range(body, c.first, c.last);
    ASSERT_FALSE(sub) << c.body_reason;
    EXPECT_EQ(reason_of(sub.error()), c.body_reason);
  }
  EXPECT_EQ(page.use_count(), 2);  // the refusals took no reference
  // The 32-bit check, reached by the ranges that fit a page past 4 GiB.
  Status wide = check_addressable_range(1, 1ull << 32);
  ASSERT_FALSE(wide);
  EXPECT_EQ(reason_of(wide.error()), "expected a range addressable in 32 bits, got 1..4294967296");
  EXPECT_TRUE(check_addressable_range(0, UINT32_MAX));
}

TEST(BodyBytes, SubRangesOfSubRangesShareThePage) {
  const BytePage page = page_of("xx0123456789");
  const BodyBytes body = check_page_range(page, 2, 12).value();
  Result<BodyBytes> whole = check_body_range(body, 0, 10);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->view(), "0123456789");
  Result<BodyBytes> empty = check_body_range(body, 3, 3);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->page, nullptr);
  // Offsets add up: 2 + 3 + 2 on the page.
  const BodyBytes inner = check_body_range(body, 3, 8).value();
  Result<BodyBytes> deeper = check_body_range(inner, 2, 5);
  ASSERT_TRUE(deeper);
  EXPECT_EQ(deeper->view(), "567");
  EXPECT_EQ(deeper->page, page);
  EXPECT_EQ(deeper->start, 7u);
  Result<BodyBytes> past = check_body_range(inner, 2, 6);
  ASSERT_FALSE(past);
  EXPECT_EQ(reason_of(past.error()), "expected a range inside 5 bytes, got 2..6");
  // A body with no page answers its one range, 0..0, with an empty body.
  Result<BodyBytes> none = check_body_range(BodyBytes{}, 0, 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->page, nullptr);
}

}  // namespace
}  // namespace kestrum::text
