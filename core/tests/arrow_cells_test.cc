/*
 * Turns a whole nullable int64 array into one sequence scalar and compares its short text, so that
 * the absent row must appear as null in place.
 */
#include "kestrum/arrow/cells.h"

#include <gtest/gtest.h>

#include "serie_fixtures.h"

namespace {

using namespace kestrum;
using namespace kestrum::arrow_bridge;
using serie::fixtures::field_of;

TEST(Cells, SequencesOfRows) {
  Field item = field_of("item", "int64");
  auto ints = serie::fixtures::json_array(item, "[1, null, 3]");
  auto whole = sequence_scalar_of_array(item, *ints);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(serie::fixtures::short_text(*whole), "[1, null, 3]");
}

}  // namespace
