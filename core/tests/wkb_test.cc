/*
 * Checks the WKB reader and the four results drawn from it: a geometry tree, WKT text, the list of
 * type codes, and coordinate bounds. Input bytes come from three places: hex literals decoded by
 * unhex, geometries run through the test-side Encoder, and a data file of rows from another
 * writer. The sample geometries feed both the round trip and the truncation tests, and the WKT
 * test picks some of them by index, so their order matters. The later tests turn to refused input,
 * where the position and reason in the error are checked as well as the failure itself.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "kestrum/error/rep.h"
#include "kestrum/wkb/wkb.h"

namespace kestrum::wkb {
namespace {

// Stands for a missing ordinate in both directions: the encoder writes it for empty points, and
// the bounds and number tests feed it in directly.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- A test-side WKB encoder -------------------------------------------------
// Writes ISO type codes in either byte order, so that reading can be checked
// against bytes built independently of the reader.
class Encoder {
 public:
  explicit Encoder(bool little_endian) : le_(little_endian) {}
  // The writers return *this, so a chained call lays bytes down in the order it is read, and the
  // buffer only grows.
  Encoder& byte(uint8_t b) {
    out_.push_back(static_cast<char>(b));
    return *this;
  }
  Encoder& u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      // Picks which byte of v goes out at step i. For 1001 (0x3E9), little endian shifts by 0, 8,
      // 16, 24 and gives E9 03 00 00; big endian shifts by 24, 16, 8, 0 and gives 00 00 03 E9.
      const int shift = le_ ? 8 * i : 8 * (3 - i);
      byte(static_cast<uint8_t>(v >> shift));
    }
    return *this;
  }
  Encoder& f64(double d) {
    // Works on the bit pattern rather than the value, so negative zero and NaN go out unchanged.
    // 1.0 is 3FF0000000000000, which big endian starts with 3F and little endian ends with it.
    const uint64_t v = std::bit_cast<uint64_t>(d);
    for (int i = 0; i < 8; ++i) {
      const int shift = le_ ? 8 * i : 8 * (7 - i);
      byte(static_cast<uint8_t>(v >> shift));
    }
    return *this;
  }
  // Five bytes: the order mark (1 little, 0 big), then the type code in that same order. The mark
  // has to come first because it tells a reader how to decode the code after it.
  Encoder& header(WkbKind kind, WkbDimensions d) { return byte(le_ ? 1 : 0).u32(iso_type_code(kind, d)); }
  Encoder& coordinate(const WkbCoordinate& c) {
    f64(c.x).f64(c.y);
    // Optional ordinates go out only when set, and nothing here compares them with the header. A
    // coordinate must therefore carry exactly the ordinates its header announces, or the bytes
    // after it shift by eight.
    if (c.z) f64(*c.z);
    if (c.m) f64(*c.m);
    return *this;
  }
  // A point has no count that could be zero, so emptiness is written as NaN in each ordinate the
  // dimensions call for: 16 bytes for Xy, 32 for Xyzm. The reader still has to step over that full
  // width.
  Encoder& empty_coordinate(WkbDimensions d) {
    f64(kNaN).f64(kNaN);
    if (has_z(d)) f64(kNaN);
    if (has_m(d)) f64(kNaN);
    return *this;
  }
  // A count followed by bare coordinates, with no header per entry. Line strings and polygon rings
  // share this form.
  Encoder& coordinates(const WkbCoordinates& list) {
    u32(static_cast<uint32_t>(list.size()));
    for (const WkbCoordinate& c : list) coordinate(c);
    return *this;
  }
  Encoder& rings(const std::vector<WkbCoordinates>& rings) {
    u32(static_cast<uint32_t>(rings.size()));
    for (const WkbCoordinates& r : rings) coordinates(r);
    return *this;
  }
  // Writes a whole geometry with its own header. Members of the multi kinds get a full header too,
  // with the parent's dimensions, while members of a collection come back through this method and
  // use their own.
  Encoder& geometry(const WkbGeometry& g) {
    const WkbDimensions d = g.dimensions;
    header(g.kind(), d);
    std::visit(
        [&](const auto& body) {
          using B = std::decay_t<decltype(body)>;
          if constexpr (std::is_same_v<B, WkbPoint>) {
            // An absent coordinate leaves only the dimensions to say how many NaN values to write,
            // which is why d is passed to the empty case alone.
            body.coordinate ? coordinate(*body.coordinate) : empty_coordinate(d);
          } else if constexpr (std::is_same_v<B, WkbLineString>) {
            coordinates(body.coordinates);
          } else if constexpr (std::is_same_v<B, WkbPolygon>) {
            rings(body.rings);
          } else if constexpr (std::is_same_v<B, WkbMultiPoint>) {
            u32(static_cast<uint32_t>(body.points.size()));
            for (const auto& p : body.points) {
              header(WkbKind::Point, d);
              p ? coordinate(*p) : empty_coordinate(d);
            }
          } else if constexpr (std::is_same_v<B, WkbMultiLineString>) {
            u32(static_cast<uint32_t>(body.lines.size()));
            for (const auto& line : body.lines) header(WkbKind::LineString, d).coordinates(line);
          } else if constexpr (std::is_same_v<B, WkbMultiPolygon>) {
            u32(static_cast<uint32_t>(body.polygons.size()));
            for (const auto& polygon : body.polygons) header(WkbKind::Polygon, d).rings(polygon);
          } else {
            u32(static_cast<uint32_t>(body.geometries.size()));
            // The recursion takes dimensions from the member, so a collection may hold members
            // that differ from it and from one another.
            for (const WkbGeometry& member : body.geometries) geometry(member);
          }
        },
        g.body);
    return *this;
  }
  // The reference lives only as long as the encoder. encode() and nested() return by value, so the
  // bytes are copied out before their encoder is destroyed.
  const std::string& bytes() const { return out_; }

 private:
  // Fixed for the whole encoder, so nested members share the outer byte order. Input with mixed
  // orders has to be written as hex.
  bool le_;
  std::string out_;
};

std::string encode(const WkbGeometry& g, bool little_endian) { return Encoder(little_endian).geometry(g).bytes(); }

// Turns pairs of hex digits into bytes and ignores spaces, so literals can be grouped by field.
// Any other character is taken as a digit without a check, and a lone last digit is dropped.
std::string unhex(std::string_view hex) {
  std::string out;
  int nibbles = 0;
  unsigned value = 0;
  for (char ch : hex) {
    if (ch == ' ') continue;
    // OR with 0x20 folds upper case to lower, so F becomes f and gives 15. The pair F0 then builds
    // up as 15 * 16 + 0 = 240.
    const unsigned digit = ch <= '9' ? ch - '0' : (ch | 0x20) - 'a' + 10;
    value = value * 16 + digit;
    if (++nibbles == 2) {
      out.push_back(static_cast<char>(value));
      nibbles = 0;
      value = 0;
    }
  }
  return out;
}

std::string wkt(const WkbGeometry& g) {
  std::string out;
  write_wkt_geometry(g, out);
  return out;
}

// ---- Sample geometries ---------------------------------------------------------

WkbCoordinate xy(double x, double y) { return {x, y, std::nullopt, std::nullopt}; }

// A coordinate with the ordinates `d` carries: z = x + 10, m = y + 20.
WkbCoordinate at(WkbDimensions d, double x, double y) {
  // Since z follows x and m follows y, the extra ordinates differ from each other and from x and
  // y, and a swap shows up in the text. at(Xyzm, 1, 2) gives 1 2 11 22.
  WkbCoordinate c = xy(x, y);
  if (has_z(d)) c.z = x + 10;
  if (has_m(d)) c.m = y + 20;
  return c;
}

// Sets the dimensions on the geometry only. The coordinates in the body must already have been
// built for the same d, since the encoder writes what they hold.
WkbGeometry make(WkbDimensions d, auto body) {
  WkbGeometry g;
  g.dimensions = d;
  g.body = std::move(body);
  return g;
}

// A closed ring with the first corner repeated at the end: side 4 gives 0 0, 4 0, 4 4, 0 0.
WkbCoordinates square(WkbDimensions d, double side) {
  return {at(d, 0, 0), at(d, side, 0), at(d, side, side), at(d, 0, 0)};
}

// One geometry of every kind (empty and populated) in dimensions `d`.
std::vector<WkbGeometry> samples(WkbDimensions d) {
  // The order is relied on: WktOfEveryKind matches the list to its expected strings by position
  // and picks entries 2 and 6 directly. Append new samples at the end and extend the expected list
  // with them.
  std::vector<WkbGeometry> out;
  out.push_back(make(d, WkbPoint{at(d, 1, 2)}));
  out.push_back(make(d, WkbPoint{}));
  out.push_back(make(d, WkbLineString{{at(d, 0, 0), at(d, 1.5, -2.25)}}));
  out.push_back(make(d, WkbLineString{}));
  out.push_back(make(d, WkbPolygon{{square(d, 4), square(d, 1)}}));
  // One ring without coordinates, which is not the same as a polygon without rings: the text is
  // POLYGON (EMPTY), not POLYGON EMPTY.
  out.push_back(make(d, WkbPolygon{{{}}}));
  out.push_back(make(d, WkbMultiPoint{{at(d, 1, 2), std::nullopt}}));
  out.push_back(make(d, WkbMultiLineString{{{at(d, 0, 0), at(d, 3, 3)}, {}}}));
  out.push_back(make(d, WkbMultiPolygon{{{square(d, 2)}, {}}}));
  out.push_back(make(d, WkbMultiPolygon{}));
  // Nests a collection inside a collection and mixes dimensions: the inner one is always Xy and
  // the last, empty one always Xyzm, whatever d is. A reader that passed the parent's dimensions
  // down would misread them.
  WkbGeometryCollection inner;
  inner.geometries.push_back(make(WkbDimensions::Xy, WkbPoint{xy(5, 6)}));
  WkbGeometryCollection collection;
  collection.geometries.push_back(make(d, WkbLineString{{at(d, 7, 8), at(d, 9, 10)}}));
  collection.geometries.push_back(make(WkbDimensions::Xy, std::move(inner)));
  collection.geometries.push_back(make(WkbDimensions::Xyzm, WkbGeometryCollection{}));
  out.push_back(make(d, std::move(collection)));
  return out;
}

constexpr WkbDimensions kAllDimensions[] = {WkbDimensions::Xy, WkbDimensions::Xyz, WkbDimensions::Xym,
                                            WkbDimensions::Xyzm};

// ---- Reading and writing ----------------------------------------------------------

TEST(Wkb, PointInBothByteOrders) {
  const std::string little = unhex("01 01000000 000000000000F03F 0000000000000040");
  const std::string big = unhex("00 00000001 3FF0000000000000 4000000000000000");
  for (const std::string& bytes : {little, big}) {
    // One order byte, four of type code and two ordinates of eight: 1 + 4 + 16 = 21.
    ASSERT_EQ(bytes.size(), 21u);
    auto g = read_wkb(bytes);
    ASSERT_TRUE(g) << g.error().message();
    ASSERT_EQ(g->kind(), WkbKind::Point);
    EXPECT_EQ(g->dimensions, WkbDimensions::Xy);
    const auto& c = std::get<WkbPoint>(g->body).coordinate;
    ASSERT_TRUE(c);
    EXPECT_EQ(c->x, 1);
    EXPECT_EQ(c->y, 2);
    EXPECT_FALSE(c->z);
    EXPECT_FALSE(c->m);
    auto text = wkb_to_wkt(bytes);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->view(), "POINT (1 2)");
  }
}

// Headers written by hand: ISO codes, the extended flags and the SRID.
TEST(Wkb, HeaderForms) {
  struct Case {
    const char* hex;
    const char* wkt;
  };
  const Case cases[] = {
      // ISO Z code 1001.
      {"01 E9030000 000000000000F03F 0000000000000040 0000000000000840", "POINT Z (1 2 3)"},
      // 1 with the Z flag.
      {"01 01000080 000000000000F03F 0000000000000040 0000000000000840", "POINT Z (1 2 3)"},
      // 1 with the M flag, big-endian.
      {"00 40000001 3FF0000000000000 4000000000000000 4008000000000000", "POINT M (1 2 3)"},
      // 2001 (M) with the Z flag is ZM.
      {"01 D1070080 000000000000F03F 0000000000000040 0000000000000840 0000000000001040",
       "POINT ZM (1 2 3 4)"},
      // 1 with the SRID flag: the 4-byte SRID is skipped.
      {"01 01000020 E6100000 000000000000F03F 0000000000000040", "POINT (1 2)"},
      // Z and SRID flags together, big-endian.
      {"00 A0000001 000010E6 3FF0000000000000 4000000000000000 4008000000000000", "POINT Z (1 2 3)"},
      // A NaN x is the empty point; so is a NaN y alone.
      {"01 01000000 000000000000F87F 0000000000000040", "POINT EMPTY"},
      {"01 01000000 000000000000F03F 000000000000F87F", "POINT EMPTY"},
      {"01 02000000 00000000", "LINESTRING EMPTY"},
      {"01 03000000 00000000", "POLYGON EMPTY"},
      {"01 07000000 00000000", "GEOMETRYCOLLECTION EMPTY"},
      {"01 BF0B0000 00000000", "GEOMETRYCOLLECTION ZM EMPTY"},
      // A multipoint of one point and one NaN point.
      {"01 04000000 02000000"
       " 01 01000000 000000000000F03F 0000000000000040"
       " 01 01000000 000000000000F87F 000000000000F87F",
       "MULTIPOINT ((1 2), EMPTY)"},
      // Members carry their own byte order.
      {"01 05000000 01000000 00 00000002 00000001 3FF0000000000000 4000000000000000",
       "MULTILINESTRING ((1 2))"},
  };
  // Comparing the text checks the kind, the dimension word and the ordinates at once. A skipped or
  // misplaced header field would shift the numbers and change the string.
  for (const Case& c : cases) {
    auto text = wkb_to_wkt(unhex(c.hex));
    ASSERT_TRUE(text) << c.hex << ": " << text.error().message();
    EXPECT_EQ(text->view(), c.wkt) << c.hex;
  }
}

TEST(Wkb, WktOfEveryKind) {
  const std::vector<WkbGeometry> xy_samples = samples(WkbDimensions::Xy);
  const char* const expected[] = {
      "POINT (1 2)",
      "POINT EMPTY",
      "LINESTRING (0 0, 1.5 -2.25)",
      "LINESTRING EMPTY",
      "POLYGON ((0 0, 4 0, 4 4, 0 0), (0 0, 1 0, 1 1, 0 0))",
      "POLYGON (EMPTY)",
      "MULTIPOINT ((1 2), EMPTY)",
      "MULTILINESTRING ((0 0, 3 3), EMPTY)",
      "MULTIPOLYGON (((0 0, 2 0, 2 2, 0 0)), EMPTY)",
      "MULTIPOLYGON EMPTY",
      "GEOMETRYCOLLECTION (LINESTRING (7 8, 9 10), GEOMETRYCOLLECTION (POINT (5 6)), "
      "GEOMETRYCOLLECTION ZM EMPTY)",
  };
  // Must stop the test on a mismatch, because the loop below indexes expected by the sample's
  // position.
  ASSERT_EQ(xy_samples.size(), std::size(expected));
  for (std::size_t i = 0; i < xy_samples.size(); ++i) EXPECT_EQ(wkt(xy_samples[i]), expected[i]);

  // The dimension word and the extra ordinates.
  const struct {
    WkbDimensions d;
    const char* wkt;
  } lines[] = {
      {WkbDimensions::Xyz, "LINESTRING Z (0 0 10, 1.5 -2.25 11.5)"},
      {WkbDimensions::Xym, "LINESTRING M (0 0 20, 1.5 -2.25 17.75)"},
      {WkbDimensions::Xyzm, "LINESTRING ZM (0 0 10 20, 1.5 -2.25 11.5 17.75)"},
  };
  // Entry 2 is the line from 0 0 to 1.5 -2.25, so its second coordinate has z = 1.5 + 10 = 11.5
  // and m = -2.25 + 20 = 17.75.
  for (const auto& c : lines) EXPECT_EQ(wkt(samples(c.d)[2]), c.wkt);
  // Entry 6 is the multipoint with an absent member, which prints as EMPTY with no ordinates even
  // when the dimensions include z.
  EXPECT_EQ(wkt(samples(WkbDimensions::Xyz)[6]), "MULTIPOINT Z ((1 2 11), EMPTY)");
}

TEST(Wkb, RoundTripsEveryKindDimensionsAndByteOrder) {
  for (WkbDimensions d : kAllDimensions) {
    for (const WkbGeometry& g : samples(d)) {
      for (bool le : {true, false}) {
        // Bytes can be compared exactly because an empty point is read back as an absent
        // coordinate, for which the encoder writes the same NaN again.
        const std::string bytes = encode(g, le);
        auto read = read_wkb(bytes);
        ASSERT_TRUE(read) << wkt(g) << ": " << read.error().message();
        EXPECT_EQ(read->kind(), g.kind());
        EXPECT_EQ(read->dimensions, d);
        // Re-encoding what was read gives the same bytes: nothing was lost
        // or invented, empty points included.
        EXPECT_EQ(encode(*read, le), bytes) << wkt(g);
        EXPECT_EQ(wkt(*read), wkt(g));
        // The other byte order reads to the same text.
        auto other = wkb_to_wkt(encode(g, !le));
        ASSERT_TRUE(other);
        EXPECT_EQ(other->view(), wkt(g));
      }
    }
  }
}

TEST(Wkb, CollectionOfMixedDimensions) {
  WkbGeometryCollection collection;
  collection.geometries.push_back(make(WkbDimensions::Xy, WkbPoint{xy(1, 2)}));
  collection.geometries.push_back(
      make(WkbDimensions::Xyz, WkbLineString{{{0, 0, 0, std::nullopt}, {1, 1, 1, std::nullopt}}}));
  const std::string bytes = encode(make(WkbDimensions::Xy, std::move(collection)), true);

  auto text = wkb_to_wkt(bytes);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->view(), "GEOMETRYCOLLECTION (POINT (1 2), LINESTRING Z (0 0 0, 1 1 1))");

  auto types = wkb_geometry_types(bytes);
  ASSERT_TRUE(types);
  // Codes come back in ascending order, and the collection's own 7 is listed beside those of its
  // members. The line has z, hence 1002 rather than 2.
  EXPECT_EQ(*types, (std::vector<uint32_t>{1, 7, 1002}));

  auto bounds = wkb_bounds(bytes);
  ASSERT_TRUE(bounds);
  // Ranges cover all members together: x is 1 from the point and 0 to 1 from the line, and y
  // reaches 2 only through the point. The z range comes from the line alone, and with no m
  // anywhere that range stays absent.
  EXPECT_EQ(bounds->x_min, 0);
  EXPECT_EQ(bounds->x_max, 1);
  EXPECT_EQ(bounds->y_min, 0);
  EXPECT_EQ(bounds->y_max, 2);
  EXPECT_EQ(bounds->z_min, 0.0);
  EXPECT_EQ(bounds->z_max, 1.0);
  EXPECT_FALSE(bounds->m_min);
  EXPECT_FALSE(bounds->m_max);
}

TEST(Wkb, TypeCodes) {
  struct Case {
    std::string bytes;
    std::vector<uint32_t> codes;
  };
  auto point = [](WkbDimensions d) { return make(d, WkbPoint{at(d, 1, 2)}); };
  // Two points and a polygon in one collection: the repeated point code is listed once, giving 1,
  // 3, 7.
  WkbGeometryCollection ppp;
  ppp.geometries.push_back(point(WkbDimensions::Xy));
  ppp.geometries.push_back(point(WkbDimensions::Xy));
  ppp.geometries.push_back(make(WkbDimensions::Xy, WkbPolygon{{square(WkbDimensions::Xy, 1)}}));
  // Three levels with three different dimensions: a point ZM (3001) in a collection M (2007) in a
  // plain collection (7). The inner level must be filled before it is moved into the outer one.
  WkbGeometryCollection deep;
  WkbGeometryCollection level;
  level.geometries.push_back(point(WkbDimensions::Xyzm));
  deep.geometries.push_back(make(WkbDimensions::Xym, std::move(level)));
  const Case cases[] = {
      {encode(make(WkbDimensions::Xyz, WkbMultiPoint{{at(WkbDimensions::Xyz, 1, 2), at(WkbDimensions::Xyz, 3, 4)}}),
              false),
       {1001, 1004}},
      {encode(make(WkbDimensions::Xy, std::move(ppp)), true), {1, 3, 7}},
      {encode(make(WkbDimensions::Xy, std::move(deep)), true), {7, 2007, 3001}},
      // Multi members are counted even when the multi is empty of them.
      {encode(make(WkbDimensions::Xy, WkbMultiPolygon{}), true), {6}},
      // A member's own dimensions count, not its parent's.
      {unhex("01 04000000 01000000 01 E9030000 000000000000F03F 0000000000000040 0000000000000840"), {4, 1001}},
  };
  for (const Case& c : cases) {
    auto codes = wkb_geometry_types(c.bytes);
    ASSERT_TRUE(codes) << codes.error().message();
    EXPECT_EQ(*codes, c.codes);
  }
}

TEST(Wkb, BoundsSkipNaN) {
  // x NaN skips the whole coordinate; a NaN z or m skips only that range.
  const WkbGeometry g = make(WkbDimensions::Xyzm,
                             WkbLineString{{{kNaN, 100, 100, 100},
                                            {1, -1, kNaN, 5},
                                            {3, 2, 7, kNaN},
                                            {-2, 0.5, -7, 6}}});
  for (bool le : {true, false}) {
    auto b = wkb_bounds(encode(g, le));
    ASSERT_TRUE(b) << b.error().message();
    // The values of 100 in the first coordinate would raise the maxima if it were not skipped. The
    // other three give x -2 to 3 and y -1 to 2, then z from 7 and -7, and m from 5 and 6.
    EXPECT_EQ(b->x_min, -2);
    EXPECT_EQ(b->x_max, 3);
    EXPECT_EQ(b->y_min, -1);
    EXPECT_EQ(b->y_max, 2);
    EXPECT_EQ(b->z_min, -7.0);
    EXPECT_EQ(b->z_max, 7.0);
    EXPECT_EQ(b->m_min, 5.0);
    EXPECT_EQ(b->m_max, 6.0);
  }
  // Nothing but empty points: the x and y ranges stay inverted, z absent.
  auto empty = wkb_bounds(encode(make(WkbDimensions::Xyz, WkbMultiPoint{{std::nullopt}}), true));
  ASSERT_TRUE(empty);
  // Infinity as the minimum and minus infinity as the maximum is where a running range starts, so
  // a caller can recognise "no coordinates" by x_min being greater than x_max.
  EXPECT_EQ(empty->x_min, std::numeric_limits<double>::infinity());
  EXPECT_EQ(empty->x_max, -std::numeric_limits<double>::infinity());
  EXPECT_FALSE(empty->z_min);
}

TEST(Wkb, WktNumbers) {
  // The sign survives on zero and infinity but not on NaN. The last value, 2^53 + 1, has no double
  // of its own: the literal is already rounded to 9007199254740992 before the writer gets it.
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {1, "1"},
      {0.5, "0.5"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {-123.456, "-123.456"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {kNaN, "NaN"},
      {-kNaN, "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const Case& c : cases) {
    std::string out;
    write_wkt_number(c.value, out);
    EXPECT_EQ(out, c.text);
  }
  // The extremes are written in full, without an exponent, and read back.
  for (double v : {std::numeric_limits<double>::max(), -std::numeric_limits<double>::denorm_min(),
                   std::numeric_limits<double>::min()}) {
    std::string out;
    write_wkt_number(v, out);
    EXPECT_EQ(out.find_first_of("eE"), std::string::npos) << out;
    // Exact equality, not a tolerance: the digits written must be enough to identify the same
    // double, down to the smallest subnormal.
    EXPECT_EQ(std::strtod(out.c_str(), nullptr), v) << out;
  }
}

// WKB written by another implementation (GEOS, through shapely) and the WKT
// it writes for the same geometry; regenerate with tools/gen_wkb_cases.py.
TEST(Wkb, AgreesWithIndependentWriter) {
  const auto path = std::filesystem::path(KESTRUM_TEST_DATA_DIR) / "wkb_shapely_cases.tsv";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::string line;
  int rows = 0;
  while (std::getline(in, line)) {
    // Blank lines and lines starting with # are not data. Any other line must hold hex, a tab and
    // the expected WKT, and one without a tab ends the test.
    if (line.empty() || line[0] == '#') continue;
    const std::size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    const std::string bytes = unhex(line.substr(0, tab));
    auto text = wkb_to_wkt(bytes);
    ASSERT_TRUE(text) << line << ": " << text.error().message();
    EXPECT_EQ(text->view(), line.substr(tab + 1)) << line;
    ++rows;
  }
  // Without this, a data file holding nothing but comments would pass without checking anything.
  EXPECT_GT(rows, 0);
}

// ---- Refusals ----------------------------------------------------------------------

struct Refusal {
  const char* name;
  std::string bytes;
  // Offset at which the refused item starts, not where the bytes ran out: a type code cut to two
  // bytes after the order byte is reported at 1, not 3.
  uint64_t position;
  std::string reason;
};

// A failed ASSERT here returns from this helper only, and the calling test carries on. The kind is
// asserted before error_as so that the dereference below is reached only for a Codec error.
void expect_refusal(const Result<WkbGeometry>& r, const Refusal& c) {
  ASSERT_FALSE(r) << c.name;
  ASSERT_EQ(r.error().kind(), ErrorKind::Codec) << c.name;
  const auto& e = (*error_as<errors::Codec>(r.error()));
  EXPECT_EQ(e.format.view(), "wkb") << c.name;
  EXPECT_EQ(e.position, c.position) << c.name;
  EXPECT_EQ(e.reason.view(), c.reason) << c.name;
}

TEST(Wkb, Refusals) {
  const std::string point = unhex("01 01000000 000000000000F03F 0000000000000040");
  const std::string code_message =
      "expected a geometry type code (1 through 7, plus 1000, 2000, or 3000 for Z, M, and ZM), got ";
  // Positions follow from the layout: the type code is at 1, a count or first ordinate at 5, and
  // the first member at 9, after a 5-byte header and a 4-byte count. Count checks multiply by the
  // smallest entry: 3 coordinates need 48 bytes, so 40 are refused, and 2 ZM coordinates need 64,
  // so 63 are refused. The flagged code 2147483656 is 2147483648 + 8.
  const Refusal cases[] = {
      {"empty buffer", "", 0, "expected 1 byte of byte order, got 0"},
      {"byte order 2", unhex("02 01000000"), 0,
       "expected byte order 0 (big endian) or 1 (little endian), got 2"},
      {"byte order 255", unhex("FF"), 0, "expected byte order 0 (big endian) or 1 (little endian), got 255"},
      {"short type code", unhex("01 0100"), 1, "expected 4 bytes of geometry type code, got 2"},
      {"type code 8", unhex("01 08000000"), 1, code_message + "8"},
      {"type code 0", unhex("01 00000000"), 1, code_message + "0"},
      {"type code 4001", unhex("01 A10F0000"), 1, code_message + "4001"},
      {"type code 1008", unhex("00 000003F0"), 1, code_message + "1008"},
      // The whole code is named, flags included.
      {"flagged bad code", unhex("01 08000080"), 1, code_message + "2147483656"},
      {"short SRID", unhex("01 01000020 E610"), 5, "expected 4 bytes of SRID, got 2"},
      {"short x", unhex("01 01000000 000000000000F0"), 5, "expected 8 bytes of coordinate, got 7"},
      {"missing z", unhex("01 E9030000 000000000000F03F 0000000000000040"), 21,
       "expected 8 bytes of coordinate, got 0"},
      {"line count too large", unhex("01 02000000 03000000") + std::string(40, '\0'), 5,
       "expected 3 entries of at least 16 bytes each, got 40 bytes"},
      {"line count of ZM coordinates", unhex("01 BA0B0000 02000000") + std::string(63, '\0'), 5,
       "expected 2 entries of at least 32 bytes each, got 63 bytes"},
      {"hostile count", unhex("01 07000000 FFFFFFFF"), 5,
       "expected 4294967295 entries of at least 5 bytes each, got 0 bytes"},
      {"ring count", unhex("00 00000003 00000002 00000000"), 5,
       "expected 2 entries of at least 4 bytes each, got 4 bytes"},
      {"short coordinate count", unhex("01 02000000 0100"), 5, "expected 4 bytes of coordinate count, got 2"},
      {"short ring count", unhex("01 03000000"), 5, "expected 4 bytes of ring count, got 0"},
      {"short geometry count", unhex("01 06000000 00"), 5, "expected 4 bytes of geometry count, got 1"},
      {"line in a multipoint", unhex("01 04000000 01000000 01 02000000 00000000"), 9,
       "expected a point in a multipoint, got a linestring"},
      {"point in a multipolygon", unhex("01 06000000 01000000") + point, 9,
       "expected a polygon in a multipolygon, got a point"},
      {"collection in a multilinestring", unhex("01 05000000 01000000 01 07000000 00000000"), 9,
       "expected a linestring in a multilinestring, got a geometrycollection"},
      {"bad member byte order", unhex("01 07000000 01000000 05 01000000"), 9,
       "expected byte order 0 (big endian) or 1 (little endian), got 5"},
      {"one trailing byte", point + unhex("00"), 21, "expected the end of the buffer, got 1 trailing byte"},
      {"two trailing bytes", point + unhex("0000"), 21, "expected the end of the buffer, got 2 trailing bytes"},
  };
  for (const Refusal& c : cases) {
    expect_refusal(read_wkb(c.bytes), c);
    // The text, the type codes and the bounds refuse alike.
    auto text = wkb_to_wkt(c.bytes);
    ASSERT_FALSE(text) << c.name;
    EXPECT_EQ(text.error().message(), read_wkb(c.bytes).error().message()) << c.name;
    auto types = wkb_geometry_types(c.bytes);
    ASSERT_FALSE(types) << c.name;
    EXPECT_EQ(types.error().message(), text.error().message()) << c.name;
    auto bounds = wkb_bounds(c.bytes);
    ASSERT_FALSE(bounds) << c.name;
    EXPECT_EQ(bounds.error().message(), text.error().message()) << c.name;
  }
}

TEST(Wkb, ErrorMessageText) {
  auto r = read_wkb(unhex("02"));
  ASSERT_FALSE(r);
  // Looks for the reason inside the message, so the wording around it may change without breaking
  // this test.
  EXPECT_NE(r.error().message().find("expected byte order 0 (big endian) or 1 (little endian), got 2"),
            std::string::npos)
      << r.error().message();
}

// Every proper prefix of a valid value is refused cleanly, by every walk, at
// a position inside the prefix; nothing is read beyond the given bytes
// (each prefix is its own allocation, so a sanitizer run sees an overread).
TEST(Wkb, EveryTruncationIsRefused) {
  std::vector<std::string> values;
  for (WkbDimensions d : kAllDimensions) {
    for (const WkbGeometry& g : samples(d)) {
      values.push_back(encode(g, true));
      values.push_back(encode(g, false));
    }
  }
  // Adds a header with the Z and SRID flags, which the encoder does not write, so cuts inside the
  // SRID are covered too.
  values.push_back(unhex("00 A0000001 000010E6 3FF0000000000000 4000000000000000 4008000000000000"));
  for (const std::string& value : values) {
    ASSERT_TRUE(read_wkb(value));
    // Starts at the empty prefix and stops one byte short of the full value, which the line above
    // has shown to be readable.
    for (std::size_t n = 0; n < value.size(); ++n) {
      const std::string prefix = value.substr(0, n);
      auto r = read_wkb(prefix);
      ASSERT_FALSE(r) << "prefix " << n << " of " << value.size();
      ASSERT_EQ(r.error().kind(), ErrorKind::Codec);
      // The position may equal n: a point Z cut after y, at 21 bytes, fails at 21, just past the
      // last byte present.
      EXPECT_LE((*error_as<errors::Codec>(r.error())).position, n);
      EXPECT_FALSE(wkb_geometry_types(prefix));
      EXPECT_FALSE(wkb_bounds(prefix));
      EXPECT_FALSE(wkb_to_wkt(prefix));
    }
  }
}

// `levels` collections, each holding the next, around one point.
std::string nested(int levels) {
  // A level costs 9 bytes (5 of header, 4 of count) and needs no closing bytes, so the point
  // starts at levels * 9. nested(0) is the bare 21-byte point.
  Encoder e(true);
  for (int i = 0; i < levels; ++i) e.header(WkbKind::GeometryCollection, WkbDimensions::Xy).u32(1);
  e.header(WkbKind::Point, WkbDimensions::Xy).f64(1).f64(2);
  return e.bytes();
}

TEST(Wkb, NestingLimit) {
  // The point inside 63 collections is at depth 63.
  const std::string deepest = nested(63);
  auto g = read_wkb(deepest);
  ASSERT_TRUE(g) << g.error().message();
  auto codes = wkb_geometry_types(deepest);
  ASSERT_TRUE(codes);
  // All 63 collections fold into the single code 7.
  EXPECT_EQ(*codes, (std::vector<uint32_t>{1, 7}));
  auto bounds = wkb_bounds(deepest);
  ASSERT_TRUE(bounds);
  EXPECT_EQ(bounds->x_max, 1);

  // One level more: the point, at depth 64, is refused at its first byte.
  const std::string too_deep = nested(64);
  // Depth starts at 0 for the outermost geometry, so 64 collections fill depths 0 to 63 and the
  // point lands on 64. Its first byte is at 64 * 9 = 576.
  const Refusal refusal{"depth 64", too_deep, 64 * 9, "geometry nesting exceeds the hard limit of 64"};
  expect_refusal(read_wkb(too_deep), refusal);
  auto types = wkb_geometry_types(too_deep);
  ASSERT_FALSE(types);
  EXPECT_EQ(types.error().message(), read_wkb(too_deep).error().message());
  auto box = wkb_bounds(too_deep);
  ASSERT_FALSE(box);
  EXPECT_EQ(box.error().message(), read_wkb(too_deep).error().message());

  // Reading from a given depth counts from there.
  const std::string point = nested(0);
  WkbReader reader{point, 0};
  EXPECT_TRUE(read_wkb_geometry(reader, 63));
  // A second reader starting at offset 0, so the result does not depend on where the first read
  // left its own reader.
  WkbReader again{point, 0};
  EXPECT_FALSE(read_wkb_geometry(again, 64));
}

TEST(Wkb, CountCheckedBeforeEntries) {
  // A count that fits exactly is read; one more entry than the bytes could
  // hold is refused before any entry is read.
  const std::string exact = unhex("01 02000000 02000000") + std::string(32, '\0');
  EXPECT_TRUE(read_wkb(exact));
  // A bare count without a geometry header, since read_wkb_count starts at the reader's offset and
  // is told the byte order by its caller. One entry of 16 bytes is promised and 15 follow.
  const std::string short_entry = unhex("01000000") + std::string(15, '\0');
  WkbReader reader{short_entry, 0};
  auto count = read_wkb_count(reader, true, "coordinate count", 16);
  ASSERT_FALSE(count);
  EXPECT_EQ((*error_as<errors::Codec>(count.error())).reason.view(),
            "expected 1 entries of at least 16 bytes each, got 15 bytes");
  const std::string one_entry = unhex("00000001") + std::string(16, '\0');
  WkbReader fits{one_entry, 0};
  auto one = read_wkb_count(fits, false, "coordinate count", 16);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, 1u);
  // Only the four count bytes are consumed. The 16 bytes of the entry were measured but are left
  // for the caller to read.
  EXPECT_EQ(fits.offset, 4u);
}

}  // namespace
}  // namespace kestrum::wkb
