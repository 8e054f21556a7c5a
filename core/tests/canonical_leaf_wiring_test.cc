/*
 * Checks that the canonical walk hands geometry and variant leaves to their own codecs and passes
 * on those codecs' errors. Geometry bytes must hold exactly one WKB value, with nothing missing
 * and nothing after it. Variant values go through encode, decode and a second encode, and the two
 * encodings must match byte for byte.
 */
#include <gtest/gtest.h>

#include <string>

#include "kestrum/datatype/datatype.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/value/canonical/walk.h"
#include "kestrum/variant/decode.h"

namespace kestrum::value {
namespace {

using datatype::DataTypeKindTag;
using scalar::ScalarKind;

// A little-endian WKB point (1, 2): 21 bytes.
std::string wkb_point() {
  // The explicit length is needed because the header contains NUL bytes, at which a plain C string
  // would end after two bytes. Five header bytes and two 8-byte doubles make up the 21.
  std::string out("\x01\x01\x00\x00\x00", 5);
  const double xy[2] = {1.0, 2.0};
  out.append(reinterpret_cast<const char*>(xy), sizeof xy);
  return out;
}

// Gives empty text on success, so one comparison with an empty refusal also proves acceptance.
std::string message_of(const Result<Scalar>& r) { return r ? std::string() : r.error().message(); }

TEST(CanonicalLeafWiring, GeometryBytesMustBeOneWholeWkbValue) {
  DataType geometry = *datatype::new_geometry_type(std::nullopt);
  DataType geography = *datatype::new_geography_type(std::nullopt, std::nullopt);
  struct Case {
    std::string name;
    DataType type;
    Scalar value;
    std::string refusal;  // empty: accepted
    // Read for accepted cases alone; refused rows leave it at Null.
    ScalarKind kind = ScalarKind::Null;
  };
  const Case cases[] = {
      {"point bytes", geometry, Scalar::bytes(wkb_point()), "", ScalarKind::Geometry},
      {"geometry value under geography", geography, Scalar::geometry(wkb_point()), "", ScalarKind::Geography},
      {"one trailing byte", geometry, Scalar::bytes(wkb_point() + "x"),
       "invalid record value at $: expected geometry, got bytes: invalid wkb data at byte 21: "
       "expected the end of the buffer, got 1 trailing byte"},
      {"two trailing bytes", geography, Scalar::bytes(wkb_point() + "xy"),
       "invalid record value at $: expected geography, got bytes: invalid wkb data at byte 21: "
       "expected the end of the buffer, got 2 trailing bytes"},
      {"a cut point", geometry, Scalar::bytes(wkb_point().substr(0, 13)),
       "invalid record value at $: expected geometry, got bytes: invalid wkb data at byte 13: "
       "expected 8 bytes of coordinate, got 0"},
  };
  // The cut point keeps 13 bytes, the 5-byte header and x, so the reader fails at byte 13 with 0
  // bytes left for y. Trailing bytes are reported at 21, the end of the whole point.
  for (const Case& c : cases) {
    Result<Scalar> r = scalar_for_datatype(c.type, c.value);
    EXPECT_EQ(message_of(r), c.refusal) << c.name;
    // Testing r first keeps an unexpected refusal from being dereferenced; the message comparison
    // above has already reported it.
    if (r && c.refusal.empty()) {
      EXPECT_EQ(r->kind(), c.kind) << c.name;
      // A geometry value under a geography type changes its kind but keeps its bytes.
      EXPECT_EQ(r->byte_payload(), c.value.byte_payload()) << c.name;
    }
  }
}

TEST(CanonicalLeafWiring, VariantEncodesOtherValues) {
  DataType variant = DataType::of(DataTypeKindTag::Variant);
  const Scalar values[] = {
      Scalar::i64(-7),
      Scalar::string(Text::from_static("text")),
      *scalar::mapping_scalar_from_pairs({{Scalar::string(Text::from_static("b")), Scalar::boolean(true)},
                                          {Scalar::string(Text::from_static("a")), Scalar::f64(0.5)}}),
  };
  // The mapping's keys are given as b, then a. The first encoding may therefore settle an order of
  // its own, and the second one must reproduce it.
  for (const Scalar& value : values) {
    Result<Scalar> r = canonicalize_for_datatype(variant, value);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->kind(), ScalarKind::Variant);
    Result<Scalar> back = variant::decode_variant_exact(r->variant_metadata(), r->variant_value());
    ASSERT_TRUE(back) << back.error().message();
    // Mappings come back as records keyed by their texts, so compare the
    // bytes of a second encoding instead of the scalars.
    Result<Scalar> again = canonicalize_for_datatype(variant, *back);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->variant_value(), r->variant_value());
    EXPECT_EQ(again->variant_metadata(), r->variant_metadata());
  }
  // A variant value is kept as it is.
  Result<Scalar> first = canonicalize_for_datatype(variant, Scalar::i64(1));
  ASSERT_TRUE(first);
  Result<Scalar> kept = canonicalize_for_datatype(variant, *first);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->variant_value(), first->variant_value());
  // A value the encoder refuses is refused with the encoder's error.
  Result<Scalar> refused = canonicalize_for_datatype(
      variant, *scalar::mapping_scalar_from_pairs({{Scalar::i64(1), Scalar::boolean(true)}}));
  ASSERT_FALSE(refused);
  // Searching for a part of the message leaves room for the path the walk may put around the
  // encoder's text.
  EXPECT_NE(refused.error().message().find("a variant object's keys are text; i64 is not"), std::string::npos)
      << refused.error().message();
}

}  // namespace
}  // namespace kestrum::value
