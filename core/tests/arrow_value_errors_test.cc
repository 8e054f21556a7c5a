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
  cases.push_back({error_invalid_value("boolean", std::string_view("utf8")),
                   "invalid Arrow record value at $: expected boolean, got utf8"});
  cases.push_back({error_invalid_value("uint64", big),
                   "invalid Arrow record value at $: expected uint64, got 18446744073709551621"});
  cases.push_back({error_invalid_value("int8", static_cast<__int128>(-200)),
                   "invalid Arrow record value at $: expected int8, got -200"});
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.want);
}

}  // namespace
