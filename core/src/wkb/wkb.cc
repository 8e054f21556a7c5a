/*
 * Reads WKB from a borrowed buffer through one moving offset, and writes geometry trees as WKT.
 * Each geometry starts with a header that fixes the byte order, kind and dimensions by which its
 * body is read. One path, read_body, builds a tree; the other, walk_body, builds nothing and hands
 * headers and coordinates to a visitor that widens bounds or collects type codes. Both share the
 * header, count and coordinate readers, so they must consume the same bytes for the same input.
 * The whole-value functions start at depth 0 and finish by checking that no bytes are left.
 */
#include "kestrum/wkb/wkb.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"

namespace kestrum::wkb {
namespace {

constexpr Word kFormat = "wkb";
constexpr uint32_t kZFlag = 0x80000000u;
constexpr uint32_t kMFlag = 0x40000000u;
constexpr uint32_t kSridFlag = 0x20000000u;
// Clears the three flag bits: 0xA0000001 carries the Z and SRID flags and leaves 1, a point.
constexpr uint32_t kIsoMask = 0x1FFFFFFFu;
// A member geometry takes at least its byte order and type code.
constexpr uint32_t kMinMemberSize = 5;
// A ring takes at least its coordinate count.
constexpr uint32_t kMinRingSize = 4;

Error wkb_error(std::size_t position, const std::string& reason) {
  return Error::codec(kFormat, position, Text::copy_unchecked(reason));
}

// Copies the bytes because the field may sit at an unaligned address, and swaps them only when
// their order differs from the host's. The caller must pass at least 4 bytes.
uint32_t decode_u32(std::string_view b, bool little_endian) noexcept {
  uint32_t v;
  std::memcpy(&v, b.data(), 4);
  if (little_endian != (std::endian::native == std::endian::little)) v = std::byteswap(v);
  return v;
}

double decode_f64(std::string_view b, bool little_endian) noexcept {
  uint64_t v;
  std::memcpy(&v, b.data(), 8);
  // The swap is done on the integer, before the bits are taken as a double.
  if (little_endian != (std::endian::native == std::endian::little)) v = std::byteswap(v);
  return std::bit_cast<double>(v);
}

// Depths 0 to 63 pass and 64 is refused, which bounds the recursion that nested input can cause.
// Callers run it before reading the header, so the error points at the first byte of the geometry
// that is too deep.
Status check_depth(const WkbReader& reader, uint32_t depth) {
  if (depth < kMaxWkbDepth) return ok();
  std::string reason = "geometry nesting exceeds the hard limit of ";
  write_decimal(reason, kMaxWkbDepth);
  return wkb_error(reader.offset, reason);
}

Result<double> read_ordinate(WkbReader& reader, bool little_endian) {
  KS_ASSIGN_OR_RETURN(std::string_view b, wkb_take(reader, 8, "coordinate"));
  return decode_f64(b, little_endian);
}

// Ordinates come in the order x, y, z, m. With XYM the third one is therefore m, and z stays
// unset.
Result<WkbCoordinate> read_coordinate(WkbReader& reader, bool little_endian, WkbDimensions d) {
  WkbCoordinate c;
  KS_ASSIGN_OR_RETURN(c.x, read_ordinate(reader, little_endian));
  KS_ASSIGN_OR_RETURN(c.y, read_ordinate(reader, little_endian));
  if (has_z(d)) {
    KS_ASSIGN_OR_RETURN(c.z, read_ordinate(reader, little_endian));
  }
  if (has_m(d)) {
    KS_ASSIGN_OR_RETURN(c.m, read_ordinate(reader, little_endian));
  }
  return c;
}

// One NaN among x and y is enough; z and m play no part.
bool is_empty_coordinate(const WkbCoordinate& c) noexcept { return std::isnan(c.x) || std::isnan(c.y); }

// A point's body: its coordinate, or nothing when x or y is NaN.
Result<std::optional<WkbCoordinate>> read_point_body(WkbReader& reader, const WkbHeader& h) {
  KS_ASSIGN_OR_RETURN(WkbCoordinate c, read_coordinate(reader, h.little_endian, h.dimensions));
  // The test comes after the whole coordinate is read, z and m included, so an empty point still
  // leaves the offset at the next field.
  if (is_empty_coordinate(c)) return std::optional<WkbCoordinate>();
  return std::optional<WkbCoordinate>(c);
}

Result<WkbCoordinates> read_coordinate_sequence(WkbReader& reader, const WkbHeader& h) {
  KS_ASSIGN_OR_RETURN(uint32_t count, read_wkb_count(reader, h.little_endian, "coordinate count",
                                                     coordinate_size(h.dimensions)));
  WkbCoordinates out;
  // The count has already been checked against the bytes left, so a forged count cannot force a
  // huge reservation.
  out.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    KS_ASSIGN_OR_RETURN(WkbCoordinate c, read_coordinate(reader, h.little_endian, h.dimensions));
    out.push_back(c);
  }
  return out;
}

Result<std::vector<WkbCoordinates>> read_rings(WkbReader& reader, const WkbHeader& h) {
  // The minimum is 4 bytes because a ring may hold no coordinates and then consists of its count
  // alone.
  KS_ASSIGN_OR_RETURN(uint32_t count, read_wkb_count(reader, h.little_endian, "ring count", kMinRingSize));
  std::vector<WkbCoordinates> rings;
  rings.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    KS_ASSIGN_OR_RETURN(WkbCoordinates ring, read_coordinate_sequence(reader, h));
    rings.push_back(std::move(ring));
  }
  return rings;
}

// The header of a member of a multi geometry, which must name `expected`.
Result<WkbHeader> read_member_header(WkbReader& reader, WkbKind expected, WkbKind parent) {
  KS_ASSIGN_OR_RETURN(WkbHeader member, read_wkb_header(reader));
  // Only the kind must match. A member has its own byte order and dimensions, which may differ
  // from its parent's.
  if (member.kind != expected) {
    std::string reason = "expected a ";
    reason += wkb_kind_name(expected).view();
    reason += " in a ";
    reason += wkb_kind_name(parent).view();
    reason += ", got a ";
    reason += wkb_kind_name(member.kind).view();
    // The offset has moved past the header by now, so the saved position is used to point at the
    // member's first byte.
    return wkb_error(member.position, reason);
  }
  return member;
}

// Reads the body that follows an already consumed header. The depth matters only to a collection,
// whose members may nest further; the multi kinds hold members of one simple kind.
Result<WkbGeometry> read_body(WkbReader& reader, const WkbHeader& h, uint32_t depth) {
  WkbGeometry g;
  g.dimensions = h.dimensions;
  switch (h.kind) {
    case WkbKind::Point: {
      KS_ASSIGN_OR_RETURN(auto point, read_point_body(reader, h));
      g.body = WkbPoint{point};
      break;
    }
    case WkbKind::LineString: {
      KS_ASSIGN_OR_RETURN(WkbCoordinates coordinates, read_coordinate_sequence(reader, h));
      g.body = WkbLineString{std::move(coordinates)};
      break;
    }
    case WkbKind::Polygon: {
      KS_ASSIGN_OR_RETURN(auto rings, read_rings(reader, h));
      g.body = WkbPolygon{std::move(rings)};
      break;
    }
    case WkbKind::MultiPoint: {
      KS_ASSIGN_OR_RETURN(uint32_t count,
                          read_wkb_count(reader, h.little_endian, "geometry count", kMinMemberSize));
      WkbMultiPoint multi;
      multi.points.reserve(count);
      for (uint32_t i = 0; i < count; ++i) {
        KS_ASSIGN_OR_RETURN(WkbHeader member, read_member_header(reader, WkbKind::Point, h.kind));
        // The member's header governs its body, not `h`, since its byte order and dimensions may
        // differ. The header is then dropped: the tree keeps the member's dimensions only through
        // the z and m of its coordinates.
        KS_ASSIGN_OR_RETURN(auto point, read_point_body(reader, member));
        multi.points.push_back(point);
      }
      g.body = std::move(multi);
      break;
    }
    case WkbKind::MultiLineString: {
      KS_ASSIGN_OR_RETURN(uint32_t count,
                          read_wkb_count(reader, h.little_endian, "geometry count", kMinMemberSize));
      WkbMultiLineString multi;
      multi.lines.reserve(count);
      for (uint32_t i = 0; i < count; ++i) {
        KS_ASSIGN_OR_RETURN(WkbHeader member, read_member_header(reader, WkbKind::LineString, h.kind));
        KS_ASSIGN_OR_RETURN(WkbCoordinates line, read_coordinate_sequence(reader, member));
        multi.lines.push_back(std::move(line));
      }
      g.body = std::move(multi);
      break;
    }
    case WkbKind::MultiPolygon: {
      KS_ASSIGN_OR_RETURN(uint32_t count,
                          read_wkb_count(reader, h.little_endian, "geometry count", kMinMemberSize));
      WkbMultiPolygon multi;
      multi.polygons.reserve(count);
      for (uint32_t i = 0; i < count; ++i) {
        KS_ASSIGN_OR_RETURN(WkbHeader member, read_member_header(reader, WkbKind::Polygon, h.kind));
        KS_ASSIGN_OR_RETURN(auto rings, read_rings(reader, member));
        multi.polygons.push_back(std::move(rings));
      }
      g.body = std::move(multi);
      break;
    }
    case WkbKind::GeometryCollection: {
      KS_ASSIGN_OR_RETURN(uint32_t count,
                          read_wkb_count(reader, h.little_endian, "geometry count", kMinMemberSize));
      WkbGeometryCollection collection;
      collection.geometries.reserve(count);
      for (uint32_t i = 0; i < count; ++i) {
        // Each member goes through the full entry point, which checks the raised depth before
        // reading the member's header.
        KS_ASSIGN_OR_RETURN(WkbGeometry member, read_wkb_geometry(reader, depth + 1));
        collection.geometries.push_back(std::move(member));
      }
      g.body = std::move(collection);
      break;
    }
  }
  return g;
}

// The walk shared by the bounding box and the type codes: it reads every
// field as the tree reader does and reports each member header and each
// coordinate to `visitor`, building nothing.
template <class Visitor>
Status walk_coordinates(WkbReader& reader, const WkbHeader& h, Visitor& visitor) {
  KS_ASSIGN_OR_RETURN(uint32_t count, read_wkb_count(reader, h.little_endian, "coordinate count",
                                                     coordinate_size(h.dimensions)));
  for (uint32_t i = 0; i < count; ++i) {
    KS_ASSIGN_OR_RETURN(WkbCoordinate c, read_coordinate(reader, h.little_endian, h.dimensions));
    // Coordinates with NaN are reported as well; the visitor decides what to skip.
    visitor.coordinate(c);
  }
  return ok();
}

template <class Visitor>
Status walk_rings(WkbReader& reader, const WkbHeader& h, Visitor& visitor) {
  KS_ASSIGN_OR_RETURN(uint32_t count, read_wkb_count(reader, h.little_endian, "ring count", kMinRingSize));
  for (uint32_t i = 0; i < count; ++i) KS_TRY(walk_coordinates(reader, h, visitor));
  return ok();
}

// Reports the headers of members but not `h` itself, so a caller that needs the outer header must
// report it first. A member's header is reported before its coordinates.
template <class Visitor>
Status walk_body(WkbReader& reader, const WkbHeader& h, uint32_t depth, Visitor& visitor) {
  switch (h.kind) {
    case WkbKind::Point: {
      KS_ASSIGN_OR_RETURN(WkbCoordinate c, read_coordinate(reader, h.little_endian, h.dimensions));
      visitor.coordinate(c);
      return ok();
    }
    case WkbKind::LineString:
      return walk_coordinates(reader, h, visitor);
    case WkbKind::Polygon:
      return walk_rings(reader, h, visitor);
    case WkbKind::MultiPoint:
    case WkbKind::MultiLineString:
    case WkbKind::MultiPolygon: {
      // Each multi kind is numbered 3 above its member kind: MultiPoint 4 gives Point 1,
      // MultiLineString 5 gives LineString 2, MultiPolygon 6 gives Polygon 3.
      const WkbKind expected = static_cast<WkbKind>(static_cast<int>(h.kind) - 3);
      KS_ASSIGN_OR_RETURN(uint32_t count,
                          read_wkb_count(reader, h.little_endian, "geometry count", kMinMemberSize));
      for (uint32_t i = 0; i < count; ++i) {
        KS_ASSIGN_OR_RETURN(WkbHeader member, read_member_header(reader, expected, h.kind));
        visitor.header(member);
        // The depth stays the same because the member is a point, line string or polygon, so this
        // recursion goes one level down and stops.
        KS_TRY(walk_body(reader, member, depth, visitor));
      }
      return ok();
    }
    case WkbKind::GeometryCollection: {
      KS_ASSIGN_OR_RETURN(uint32_t count,
                          read_wkb_count(reader, h.little_endian, "geometry count", kMinMemberSize));
      for (uint32_t i = 0; i < count; ++i) {
        // This walk reads member headers directly instead of through read_wkb_geometry, so it has
        // to make the same depth check, at the same offset, itself.
        KS_TRY(check_depth(reader, depth + 1));
        KS_ASSIGN_OR_RETURN(WkbHeader member, read_wkb_header(reader));
        visitor.header(member);
        KS_TRY(walk_body(reader, member, depth + 1, visitor));
      }
      return ok();
    }
  }
  return ok();
}

// The first value sets both ends: 5 gives 5 to 5, and a following 3 gives 3 to 5.
void widen(std::optional<double>& lo, std::optional<double>& hi, double v) noexcept {
  if (!lo || v < *lo) lo = v;
  if (!hi || v > *hi) hi = v;
}

// Widens bounds owned by the caller, so they must outlive the visitor. Headers do not affect a
// box.
struct BoundsVisitor {
  WkbBounds& bounds;
  void header(const WkbHeader&) noexcept {}
  void coordinate(const WkbCoordinate& c) noexcept {
    // An empty coordinate is skipped whole, so its z and m do not widen their ranges either.
    if (is_empty_coordinate(c)) return;
    bounds.x_min = std::min(bounds.x_min, c.x);
    bounds.x_max = std::max(bounds.x_max, c.x);
    bounds.y_min = std::min(bounds.y_min, c.y);
    bounds.y_max = std::max(bounds.y_max, c.y);
    // A NaN must not get in: as the first value it would become both ends, and since every
    // comparison with NaN is false, no later value could replace it.
    if (c.z && !std::isnan(*c.z)) widen(bounds.z_min, bounds.z_max, *c.z);
    if (c.m && !std::isnan(*c.m)) widen(bounds.m_min, bounds.m_max, *c.m);
  }
};

// Keeps the caller's codes sorted and distinct by binary search, which requires them to be so on
// entry. With 1 and 3 present, a 2 goes between them and another 3 changes nothing.
struct TypesVisitor {
  std::vector<uint32_t>& codes;
  void header(const WkbHeader& h) {
    const uint32_t code = iso_type_code(h.kind, h.dimensions);
    auto at = std::lower_bound(codes.begin(), codes.end(), code);
    if (at == codes.end() || *at != code) codes.insert(at, code);
  }
  void coordinate(const WkbCoordinate&) noexcept {}
};

// Goes by which ordinates are present, not by the geometry's dimensions. An XYM coordinate is
// written as three bare numbers, so only the dimension word tells its m from a z.
void write_coordinate(const WkbCoordinate& c, std::string& out) {
  write_wkt_number(c.x, out);
  out += ' ';
  write_wkt_number(c.y, out);
  if (c.z) {
    out += ' ';
    write_wkt_number(*c.z, out);
  }
  if (c.m) {
    out += ' ';
    write_wkt_number(*c.m, out);
  }
}

void write_coordinate_list(const WkbCoordinates& list, std::string& out) {
  if (list.empty()) {
    out += "EMPTY";
    return;
  }
  out += '(';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    write_coordinate(list[i], out);
  }
  out += ')';
}

// "(" + lists separated by ", " + ")", or "EMPTY" when there are none.
void write_lists(const std::vector<WkbCoordinates>& lists, std::string& out) {
  if (lists.empty()) {
    out += "EMPTY";
    return;
  }
  out += '(';
  for (std::size_t i = 0; i < lists.size(); ++i) {
    if (i > 0) out += ", ";
    // An empty list inside a filled one is written as EMPTY in its place, as in "(EMPTY, (1 2, 3
    // 4))".
    write_coordinate_list(lists[i], out);
  }
  out += ')';
}

// Indexed by kind minus 1, so the order must follow WkbKind.
constexpr std::string_view kWktTags[] = {"POINT",      "LINESTRING",      "POLYGON",
                                         "MULTIPOINT", "MULTILINESTRING", "MULTIPOLYGON",
                                         "GEOMETRYCOLLECTION"};
// Indexed by the number of WkbDimensions. Each word brings its own trailing space, so XY adds
// nothing.
constexpr std::string_view kDimensionWords[] = {"", "Z ", "M ", "ZM "};

}  // namespace

uint32_t coordinate_size(WkbDimensions d) noexcept {
  return 16 + (has_z(d) ? 8 : 0) + (has_m(d) ? 8 : 0);
}

// A polygon with z and m gives 3 + 1000 x 3 = 3003.
uint32_t iso_type_code(WkbKind kind, WkbDimensions d) noexcept {
  return static_cast<uint32_t>(kind) + 1000 * static_cast<uint32_t>(d);
}

Word wkb_kind_name(WkbKind kind) noexcept {
  switch (kind) {
    case WkbKind::Point: return "point";
    case WkbKind::LineString: return "linestring";
    case WkbKind::Polygon: return "polygon";
    case WkbKind::MultiPoint: return "multipoint";
    case WkbKind::MultiLineString: return "multilinestring";
    case WkbKind::MultiPolygon: return "multipolygon";
    case WkbKind::GeometryCollection: return "geometrycollection";
  }
  return "geometry";
}

// The offset moves only on success, so a refusal leaves the reader at the field that was short.
// Comparing with the bytes left avoids an offset + size sum that could wrap, and keeps the offset
// within the buffer, on which remaining() depends. The result is a view into the reader's bytes
// and lives no longer than they do.
Result<std::string_view> wkb_take(WkbReader& reader, std::size_t size, Word label) {
  const std::size_t left = reader.remaining();
  if (size > left) {
    std::string reason = "expected ";
    write_decimal(reason, size);
    reason += size == 1 ? " byte of " : " bytes of ";
    reason += label.view();
    reason += ", got ";
    write_decimal(reason, left);
    return wkb_error(reader.offset, reason);
  }
  std::string_view out = reader.bytes.substr(reader.offset, size);
  reader.offset += size;
  return out;
}

Status wkb_expect_end(const WkbReader& reader) {
  const std::size_t left = reader.remaining();
  if (left == 0) return ok();
  std::string reason = "expected the end of the buffer, got ";
  write_decimal(reason, left);
  reason += left == 1 ? " trailing byte" : " trailing bytes";
  return wkb_error(reader.offset, reason);
}

Result<WkbHeader> read_wkb_header(WkbReader& reader) {
  WkbHeader h;
  h.position = reader.offset;
  KS_ASSIGN_OR_RETURN(std::string_view order, wkb_take(reader, 1, "byte order"));
  // Converted to unsigned first, as char may be signed: a byte of 0xFF must be refused as 255, not
  // pass as -1.
  const auto order_byte = static_cast<uint8_t>(order[0]);
  if (order_byte > 1) {
    std::string reason = "expected byte order 0 (big endian) or 1 (little endian), got ";
    write_decimal(reason, order_byte);
    return wkb_error(h.position, reason);
  }
  h.little_endian = order_byte == 1;
  const std::size_t code_position = reader.offset;
  KS_ASSIGN_OR_RETURN(std::string_view code_bytes, wkb_take(reader, 4, "geometry type code"));
  // The byte order just read already applies to the type code.
  const uint32_t code = decode_u32(code_bytes, h.little_endian);
  const uint32_t iso = code & kIsoMask;
  // Accepts 1 to 7 in each of the four thousands. This refuses 0, 8, 1000 and 4001, for example,
  // and ensures that the casts below give valid enumerators.
  if (iso >= 4000 || iso % 1000 < 1 || iso % 1000 > 7) {
    std::string reason =
        "expected a geometry type code (1 through 7, plus 1000, 2000, or 3000 for Z, M, and ZM), got ";
    // Reports the code as read, with its flag bits.
    write_decimal(reason, code);
    return wkb_error(code_position, reason);
  }
  const uint32_t thousands = iso / 1000;
  // The ISO thousands and the flags add up: code 1001 with the M flag set is a point with both z
  // and m.
  const bool z = thousands == 1 || thousands == 3 || (code & kZFlag) != 0;
  const bool m = thousands >= 2 || (code & kMFlag) != 0;
  // z counts 1 and m counts 2, which matches the numbering of WkbDimensions.
  h.dimensions = static_cast<WkbDimensions>((z ? 1 : 0) + (m ? 2 : 0));
  h.kind = static_cast<WkbKind>(iso % 1000);
  if ((code & kSridFlag) != 0) {
    // The value is dropped, but its 4 bytes must be consumed or the body would be read from the
    // wrong place. Member headers pass through here too and may carry their own.
    KS_TRY(wkb_take(reader, 4, "SRID"));
  }
  return h;
}

Result<uint32_t> read_wkb_count(WkbReader& reader, bool little_endian, Word label, uint32_t min_entry_size) {
  const std::size_t position = reader.offset;
  KS_ASSIGN_OR_RETURN(std::string_view b, wkb_take(reader, 4, label));
  const uint32_t count = decode_u32(b, little_endian);
  const std::size_t left = reader.remaining();
  // Dividing the bytes left, instead of multiplying the count, cannot overflow, but needs a
  // minimum above 0. With 40 bytes left and 16 per entry the limit is 2, so a count of 3 is
  // refused. The error points at the count, not at the entries.
  if (count > left / min_entry_size) {
    std::string reason = "expected ";
    write_decimal(reason, count);
    reason += " entries of at least ";
    write_decimal(reason, min_entry_size);
    reason += " bytes each, got ";
    write_decimal(reason, left);
    reason += " bytes";
    return wkb_error(position, reason);
  }
  return count;
}

Result<WkbGeometry> read_wkb_geometry(WkbReader& reader, uint32_t depth) {
  KS_TRY(check_depth(reader, depth));
  KS_ASSIGN_OR_RETURN(WkbHeader h, read_wkb_header(reader));
  return read_body(reader, h, depth);
}

// Widens what `bounds` already holds and does not reset it, so calls for several values can share
// one box. The given depth is not checked here; a collection checks the depth of its members.
Status widen_wkb_bounds(WkbReader& reader, const WkbHeader& header, uint32_t depth, WkbBounds& bounds) {
  BoundsVisitor visitor{bounds};
  return walk_body(reader, header, depth, visitor);
}

Status collect_wkb_types(WkbReader& reader, uint32_t depth, std::vector<uint32_t>& codes) {
  KS_TRY(check_depth(reader, depth));
  KS_ASSIGN_OR_RETURN(WkbHeader h, read_wkb_header(reader));
  TypesVisitor visitor{codes};
  // The outer header is reported here because walk_body reports only those of members.
  visitor.header(h);
  return walk_body(reader, h, depth, visitor);
}

Result<WkbGeometry> read_wkb(std::string_view bytes) {
  WkbReader reader{bytes, 0};
  KS_ASSIGN_OR_RETURN(WkbGeometry g, read_wkb_geometry(reader, 0));
  // Without this check, bytes after a complete geometry would be accepted silently.
  KS_TRY(wkb_expect_end(reader));
  return g;
}

Result<WkbBounds> wkb_bounds(std::string_view bytes) {
  WkbReader reader{bytes, 0};
  KS_ASSIGN_OR_RETURN(WkbHeader h, read_wkb_header(reader));
  WkbBounds bounds;
  // Depth 0 is below the limit and needs no check. A value with no usable coordinates, such as an
  // empty point, leaves the x and y ranges at +inf to -inf.
  KS_TRY(widen_wkb_bounds(reader, h, 0, bounds));
  KS_TRY(wkb_expect_end(reader));
  return bounds;
}

Result<std::vector<uint32_t>> wkb_geometry_types(std::string_view bytes) {
  WkbReader reader{bytes, 0};
  std::vector<uint32_t> codes;
  KS_TRY(collect_wkb_types(reader, 0, codes));
  KS_TRY(wkb_expect_end(reader));
  return codes;
}

Result<Text> wkb_to_wkt(std::string_view bytes) {
  // The whole value is read before any text is written, so a refusal yields the error and no
  // partial WKT.
  KS_ASSIGN_OR_RETURN(WkbGeometry g, read_wkb(bytes));
  std::string out;
  write_wkt_geometry(g, out);
  return Text::copy_unchecked(out);
}

void write_wkt_number(double value, std::string& out) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  // Fixed notation without a precision is the shortest text that reads back
  // as the same double; the longest (the smallest subnormal) is 1 + 1 + 1 +
  // 324 characters with its sign.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  // to_chars adds no terminating zero, so the end pointer marks the length.
  out.append(buffer, end);
}

// Writes the tag, the dimension word and then the body, as in "LINESTRING M (1 2 5, 3 4 6)" or
// "POINT EMPTY". Members of the multi kinds are written without a tag of their own.
void write_wkt_geometry(const WkbGeometry& geometry, std::string& out) {
  out += kWktTags[static_cast<int>(geometry.kind()) - 1];
  out += ' ';
  out += kDimensionWords[static_cast<int>(geometry.dimensions)];
  std::visit(
      [&out](const auto& body) {
        using B = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<B, WkbPoint>) {
          if (!body.coordinate) {
            out += "EMPTY";
          } else {
            out += '(';
            write_coordinate(*body.coordinate, out);
            out += ')';
          }
        } else if constexpr (std::is_same_v<B, WkbLineString>) {
          write_coordinate_list(body.coordinates, out);
        } else if constexpr (std::is_same_v<B, WkbPolygon>) {
          write_lists(body.rings, out);
        } else if constexpr (std::is_same_v<B, WkbMultiLineString>) {
          write_lists(body.lines, out);
        } else if constexpr (std::is_same_v<B, WkbMultiPoint>) {
          if (body.points.empty()) {
            out += "EMPTY";
            return;
          }
          out += '(';
          for (std::size_t i = 0; i < body.points.size(); ++i) {
            if (i > 0) out += ", ";
            // Each point has its own parentheses, and an empty one becomes a bare EMPTY.
            if (!body.points[i]) {
              out += "EMPTY";
            } else {
              out += '(';
              write_coordinate(*body.points[i], out);
              out += ')';
            }
          }
          out += ')';
        } else if constexpr (std::is_same_v<B, WkbMultiPolygon>) {
          if (body.polygons.empty()) {
            out += "EMPTY";
            return;
          }
          out += '(';
          for (std::size_t i = 0; i < body.polygons.size(); ++i) {
            if (i > 0) out += ", ";
            // A polygon without rings comes out as EMPTY among the others, as in "MULTIPOLYGON
            // (((0 0, 1 1)), EMPTY)".
            write_lists(body.polygons[i], out);
          }
          out += ')';
        } else {
          if (body.geometries.empty()) {
            out += "EMPTY";
            return;
          }
          out += '(';
          for (std::size_t i = 0; i < body.geometries.size(); ++i) {
            if (i > 0) out += ", ";
            // Collection members are whole geometries, so the recursion writes each with its own
            // tag and dimension word, as in "GEOMETRYCOLLECTION (POINT Z (1 2 3), LINESTRING
            // EMPTY)". There is no depth check here: a tree from read_wkb is already limited, one
            // built by hand is not.
            write_wkt_geometry(body.geometries[i], out);
          }
          out += ')';
        }
      },
      geometry.body);
}

}  // namespace kestrum::wkb
