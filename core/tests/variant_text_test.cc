// Variant values written as text: compact JSON, else their byte count.
#include <gtest/gtest.h>

#include "kestrum/scalar/containers.h"
#include "kestrum/variant/encode.h"
#include "kestrum/wire/variant_text.h"

namespace kestrum::wire {
namespace {

std::string text_of(std::string_view metadata, std::string_view value) {
  std::string out;
  write_variant_value_text(out, Scalar::variant(metadata, value));
  return out;
}

TEST(VariantText, DecodedValuesAreCompactJsonAndTheRestTheirByteCount) {
  std::vector<scalar::OwnedNamedValue> members;
  members.emplace_back(Text::from_static("a"), Scalar::i64(1));
  members.emplace_back(Text::from_static("b"), Scalar::string(Text::from_static("x")));
  Result<Scalar> record = scalar::record_scalar_from_fields(std::move(members));
  ASSERT_TRUE(record.has_value());
  Result<variant::Variant> encoded = variant::encode_variant(*record);
  ASSERT_TRUE(encoded.has_value());
  const std::string metadata(*encoded->metadata());
  const std::string value(*encoded->value());
  EXPECT_EQ(text_of(metadata, value), "{\"a\":1,\"b\":\"x\"}");
  // One byte past the value, and bytes that decode to nothing at all.
  EXPECT_EQ(text_of(metadata, value + std::string(1, '\0')), "variant(" + std::to_string(value.size() + 1) + " bytes)");
  EXPECT_EQ(text_of("\xFF", "\xFF\xFF\xFF"), "variant(3 bytes)");
}

}  // namespace
}  // namespace kestrum::wire
