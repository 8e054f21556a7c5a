/*
 * Checks that typed collectors accept only the scalar kinds they are meant for, and that what they
 * return points into the caller's scalars. The source scalars therefore have to outlive the
 * collected result. Refusals are compared by their whole message, through two small helpers that
 * build the actual and the expected text.
 */
#include "kestrum/typed/collectors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrum/scalar/containers.h"
#include "kestrum/scalar/views.h"

namespace {

using namespace kestrum;
using namespace kestrum::typed;
using scalar::ScalarKind;

template <class T>
std::string refusal(const Collected<T>& got) {
  // A wrongly accepted input shows up as "accepted" in the comparison, instead of reading an error
  // that is not there.
  return got ? std::string("accepted") : got.error().message();
}

std::string expected_got(std::string_view expected, std::string_view got) {
  return "invalid Arrow record value at $: expected " + std::string(expected) + ", got " + std::string(got);
}

TEST(ElementCollectors, BytesTakeOnlyTheirKinds) {
  std::vector<Scalar> bytes = {Scalar::bytes("ab"), Scalar::null(),
                               Scalar::bytes_of(ScalarKind::LargeBinary, std::string(40, 'x'))};
  auto got = collect_bytes(bytes);
  ASSERT_TRUE(got);
  // The null keeps its place as an empty element, so positions still match the input rows.
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ(*(*got)[0], "ab");
  EXPECT_FALSE((*got)[1]);
  // Borrowed, not copied.
  EXPECT_EQ((*got)[2]->data(), bytes[2].byte_payload().data());
  std::vector<Scalar> geometry = {Scalar::geometry("\x01\x01"), Scalar::bytes("z")};
  EXPECT_EQ(refusal(collect_bytes(geometry)), expected_got("bytes", "geometry"));

  // No rows give no elements; the first refusal wins.
  std::vector<Scalar> none;
  EXPECT_TRUE(collect_bytes(none)->empty());
  std::vector<Scalar> two_bad = {Scalar::i8(1), Scalar::bytes("a"), Scalar::f32(1)};
  // The f32 in the third place would be refused as well, but the message names the i8 in front.
  EXPECT_EQ(refusal(collect_bytes(two_bad)), expected_got("bytes", "i8"));
}

TEST(ElementCollectors, StructRowsAreSequences) {
  Scalar pair = scalar::serie_scalar_from_pair(Scalar::i8(1), Scalar::string(Text::from_static("x")));
  auto items = struct_row_items(pair);
  ASSERT_TRUE(items);
  EXPECT_EQ(items->size(), 2u);
  EXPECT_EQ(items->data(), pair.serie_items().data());  // borrowed
  EXPECT_EQ(struct_row_items(Scalar::i64(3)).error().message(), expected_got("a sequence for a struct column", "i64"));
  // A null row is refused here, while collect_bytes takes a null as an empty element.
  EXPECT_EQ(struct_row_items(Scalar::null()).error().message(), expected_got("a sequence for a struct column", "null"));
}

}  // namespace
