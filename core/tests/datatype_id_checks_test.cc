/*
 * Runs has_adjacent_equal over a table of id lists, from empty and single-element ones to a repeat
 * of the largest uint64_t, and prints the list when a row fails.
 */
#include "kestrum/datatype/id_checks.h"

#include <vector>

namespace kestrum::datatype {
namespace {

TEST(DatatypeIdChecks, HasAdjacentEqual) {
  struct Case {
    std::vector<uint64_t> ids;
    bool repeat;
  };
  const Case cases[] = {
      {{}, false},
      {{7}, false},
      {{1, 2, 3}, false},
      {{1, 1}, true},
      {{1, 2, 3, 3}, true},
      {{3, 1, 3}, false},  // only neighbours are compared
      {{0, UINT64_MAX, UINT64_MAX}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(has_adjacent_equal(c.ids), c.repeat) << ::testing::PrintToString(c.ids);
}

}  // namespace
}  // namespace kestrum::datatype
