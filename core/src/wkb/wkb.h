#pragma once
// Geometry values in Well-Known Binary (WKB) and their Well-Known Text (WKT).
//
// A WKB value is one geometry: a byte order (0 big-endian, 1 little-endian),
// a 32-bit type code and a body. The low 29 bits of the code are the ISO code
// (kind 1..7 plus 1000 x dimensions: 0 XY, 1 XYZ, 2 XYM, 3 XYZM); the extended
// WKB flags are accepted on input: bit 31 Z, bit 30 M, bit 29 SRID (an SRID of
// 4 bytes follows the code and is read and discarded).
//
// Three walks read one value: building a geometry tree, widening a bounding
// box, collecting the ISO type codes met. Every refusal is a Codec error of
// format "wkb" at the byte position where the offending field starts; no walk
// ever reads past its input, and every count is checked against the bytes left
// before anything is reserved for its entries. Collections nest at most 64
// deep. Nothing partial is answered.
//
// Pure functions over borrowed bytes; safe on any thread.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/string/text.h"
#include "kestrum/string/word.h"

namespace kestrum::wkb {

// Geometry nesting: the top geometry has depth 0, each collection member one
// more than its collection; depth kMaxWkbDepth or more is refused.
inline constexpr uint32_t kMaxWkbDepth = 64;

enum class WkbKind : uint8_t {
  Point = 1,
  LineString = 2,
  Polygon = 3,
  MultiPoint = 4,
  MultiLineString = 5,
  MultiPolygon = 6,
  GeometryCollection = 7,
};

// The ISO numbering: 0 XY, 1 XYZ, 2 XYM, 3 XYZM.
enum class WkbDimensions : uint8_t { Xy = 0, Xyz = 1, Xym = 2, Xyzm = 3 };

constexpr bool has_z(WkbDimensions d) noexcept { return d == WkbDimensions::Xyz || d == WkbDimensions::Xyzm; }
constexpr bool has_m(WkbDimensions d) noexcept { return d == WkbDimensions::Xym || d == WkbDimensions::Xyzm; }
// The bytes of one coordinate: 16, 24, 24 or 32.
uint32_t coordinate_size(WkbDimensions d) noexcept;
// kind + 1000 x dimensions.
uint32_t iso_type_code(WkbKind kind, WkbDimensions d) noexcept;

// "point", "linestring" … "geometrycollection".
Word wkb_kind_name(WkbKind kind) noexcept;

// ---- The geometry tree ---------------------------------------------------------

// z and m are present exactly when the header that governs the coordinate has
// them.
struct WkbCoordinate {
  double x = 0;
  double y = 0;
  std::optional<double> z;
  std::optional<double> m;
};
using WkbCoordinates = std::vector<WkbCoordinate>;

struct WkbGeometry;

// A point is empty when its x or y is NaN.
struct WkbPoint {
  std::optional<WkbCoordinate> coordinate;
};
struct WkbLineString {
  WkbCoordinates coordinates;
};
struct WkbPolygon {
  std::vector<WkbCoordinates> rings;
};
struct WkbMultiPoint {
  std::vector<std::optional<WkbCoordinate>> points;
};
struct WkbMultiLineString {
  std::vector<WkbCoordinates> lines;
};
struct WkbMultiPolygon {
  std::vector<std::vector<WkbCoordinates>> polygons;
};
struct WkbGeometryCollection {
  std::vector<WkbGeometry> geometries;
};

// One geometry: the dimensions of its own header and its body. The body's
// alternative index + 1 is its WkbKind.
struct WkbGeometry {
  WkbDimensions dimensions = WkbDimensions::Xy;
  std::variant<WkbPoint, WkbLineString, WkbPolygon, WkbMultiPoint, WkbMultiLineString, WkbMultiPolygon,
               WkbGeometryCollection>
      body;

  WkbKind kind() const noexcept { return static_cast<WkbKind>(body.index() + 1); }
};

// A bounding box over every coordinate whose x and y are not NaN. The x and y
// ranges start empty (+inf to -inf); the z and m ranges are absent until a
// present, non-NaN ordinate widens them.
struct WkbBounds {
  std::optional<double> z_min;
  std::optional<double> z_max;
  std::optional<double> m_min;
  std::optional<double> m_max;
  double x_min = std::numeric_limits<double>::infinity();
  double x_max = -std::numeric_limits<double>::infinity();
  double y_min = std::numeric_limits<double>::infinity();
  double y_max = -std::numeric_limits<double>::infinity();
};

// ---- The reader ------------------------------------------------------------------

// A byte slice and the offset of the next field. Borrows its bytes.
struct WkbReader {
  std::string_view bytes;
  std::size_t offset = 0;

  std::size_t remaining() const noexcept { return bytes.size() - offset; }
};

// The next `size` bytes, advancing the offset; a short buffer is refused at
// the current offset with "expected N byte(s) of LABEL, got LEFT".
Result<std::string_view> wkb_take(WkbReader& reader, std::size_t size, Word label);
// Nothing when the reader is at the end; else "expected the end of the
// buffer, got N trailing byte(s)" at the offset.
Status wkb_expect_end(const WkbReader& reader);

struct WkbHeader {
  bool little_endian = true;
  WkbDimensions dimensions = WkbDimensions::Xy;
  WkbKind kind = WkbKind::Point;
  std::size_t position = 0;  // the geometry's first byte
};

// Consumes the byte order, the type code and the SRID when flagged.
Result<WkbHeader> read_wkb_header(WkbReader& reader);
// The next 4-byte count in `byte order`, refused when more entries of at
// least `min_entry_size` bytes are announced than the bytes left could hold.
Result<uint32_t> read_wkb_count(WkbReader& reader, bool little_endian, Word label, uint32_t min_entry_size);

// One whole geometry (header and body) at `depth`.
Result<WkbGeometry> read_wkb_geometry(WkbReader& reader, uint32_t depth);
// Walks the body of a geometry whose header was read, widening `bounds`.
// A failed walk leaves `bounds` half widened: the caller discards it.
Status widen_wkb_bounds(WkbReader& reader, const WkbHeader& header, uint32_t depth, WkbBounds& bounds);
// Reads one geometry and inserts the ISO code of every header met (its own,
// every multi member's, every nested collection member's) into `codes`,
// which stays ascending and free of repeats.
Status collect_wkb_types(WkbReader& reader, uint32_t depth, std::vector<uint32_t>& codes);

// ---- Whole values ------------------------------------------------------------------
// Each reads exactly one geometry from `bytes` at depth 0 and refuses bytes
// left after it.

// The gate for every byte string taken as one whole geometry value (geometry
// scalars, canonical forms, defaults): the geometry, or the first Codec error.
Result<WkbGeometry> read_wkb(std::string_view bytes);
Result<WkbBounds> wkb_bounds(std::string_view bytes);
// The sorted distinct ISO type codes of the value and everything nested in it.
Result<std::vector<uint32_t>> wkb_geometry_types(std::string_view bytes);
// The WKT text of the value.
Result<Text> wkb_to_wkt(std::string_view bytes);

// ---- WKT -------------------------------------------------------------------------

// Appends the WKT text of `geometry` ("POINT Z (1 2 3)", "MULTIPOINT ((1 2),
// EMPTY)"): numbers as the shortest decimal that reads back as the same
// double, never with an exponent.
void write_wkt_geometry(const WkbGeometry& geometry, std::string& out);
// One ordinate as WKT writes it: "1", "0.5", "-0", "NaN", "inf", "-inf".
void write_wkt_number(double value, std::string& out);

}  // namespace kestrum::wkb
