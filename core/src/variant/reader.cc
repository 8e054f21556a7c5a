/*
 * Walks Variant bytes in one pass, telling a visitor what it finds and stopping at the first
 * fault. The metadata is validated first, since object keys are looked up in it; then the header
 * byte of a value selects a primitive, a short text or a container. A container checks its ids and
 * offsets before it recurses, giving each child a reader confined to that child's segment. The
 * reader's position is the shared cursor of these steps, and child errors are rebased on the way
 * out. Visitor calls made before a fault are not undone, so the caller must drop what a failed
 * walk produced.
 */
#include "kestrum/variant/little_endian_internal.h"
#include "kestrum/variant/reader.h"

#include "kestrum/error/panic.h"

#include <algorithm>
#include <limits>
#include <cstring>
#include <optional>
#include <string>

#include "kestrum/error/quoted.h"
#include "kestrum/error/rep.h"
#include "kestrum/error/try.h"

namespace kestrum::variant {
namespace {


// Little-endian two's complement of 1 to 16 bytes, sign-extended.
__int128 read_signed(std::string_view bytes) noexcept {
  // Assembled unsigned, then extended: the single byte FE gives 0xFE, its bit 7 is set, and ones
  // are filled in from bit 8 up, which makes -2.
  unsigned __int128 v = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    v |= static_cast<unsigned __int128>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  }
  std::size_t bits = bytes.size() * 8;
  // Sixteen bytes fill the type already, and a shift by 128 would be undefined. The input must not
  // be empty, or bits - 1 would wrap.
  if (bits < 128 && (v >> (bits - 1)) & 1) v |= ~static_cast<unsigned __int128>(0) << bits;
  return static_cast<__int128>(v);
}

std::string number_text(uint64_t v) {
  std::string s;
  write_decimal(s, v);
  return s;
}

Error fewer_held(uint64_t position, uint64_t k) {
  return variant_error(position, number_text(k) + " bytes announced, fewer held");
}

// Carries a child's Codec error out to its parent: the position counted from
// the parent's bytes, the reason behind the child's place.
Error carry_out(Error error, uint64_t start, std::string_view prefix) {
  // An error of another kind has no position to move and passes through unchanged. For a child
  // starting at byte 10 that fails at its byte 3, the parent reports 13; each enclosing container
  // adds its own start and prefix in turn, so the outermost place stands first in the reason.
  const auto* codec = error_as<errors::Codec>(error);
  if (codec == nullptr) return error;
  std::string reason(prefix);
  reason.append(codec->reason.view());
  return Error::codec(codec->format, codec->position + start, Text::from_lossy(reason));
}

// Walks one child in a reader of its own. `start` and `end` count from the parent's first byte,
// and `depth` is already that of the child.
Status walk_child(VariantReader& parent, uint64_t start, uint64_t end, uint64_t depth,
                  uint64_t index, std::optional<std::string_view> key, VariantVisitor& visitor) {
  if (end < start || end > parent.bytes.size()) {
    return variant_error(start, "a child segment outside the value payload");
  }
  std::string place = key ? "object field " + quoted(*key) : "array entry " + number_text(index);
  // Cutting the view to the segment keeps a child from reading its sibling's bytes: a length that
  // reaches further fails as too few bytes held.
  VariantReader child{parent.bytes.substr(start, end - start), parent.metadata, 0};
  if (Status st = walk_variant_value(child, depth, visitor); !st) {
    return carry_out(std::move(st).error(), start, place + ": ");
  }
  // A child using 3 bytes of a 5-byte segment would leave 2 bytes that no value accounts for, so
  // the segment must be filled exactly.
  if (child.position < end - start) {
    return variant_error(start + child.position, place + " does not fill its declared physical segment");
  }
  parent.position = end;
  return ok();
}

Status walk_primitive(VariantReader& reader, uint64_t header_end, unsigned id, VariantVisitor& visitor) {
  // The ids 0 to 20 are the ones handled below, and the check comes before the cast. The position
  // given is the byte after the header.
  if (id > 20) {
    return variant_error(header_end, "primitive type " + number_text(id) + " is not one version 1 names");
  }
  auto type = static_cast<VariantPrimitive>(id);
  switch (type) {
    case VariantPrimitive::Null: visitor.null(); return ok();
    case VariantPrimitive::True: visitor.boolean(true); return ok();
    case VariantPrimitive::False: visitor.boolean(false); return ok();
    case VariantPrimitive::Int8:
    case VariantPrimitive::Int16:
    case VariantPrimitive::Int32:
    case VariantPrimitive::Int64: {
      // The ids of the integer types follow one another from 3, so id 3 gives one byte and id 6
      // gives eight.
      uint64_t width = uint64_t{1} << (id - 3);
      KS_ASSIGN_OR_RETURN(std::string_view b, read_variant_bytes(reader, width));
      visitor.integer(type, static_cast<int64_t>(read_signed(b)));
      return ok();
    }
    case VariantPrimitive::Double: {
      KS_ASSIGN_OR_RETURN(std::string_view b, read_variant_bytes(reader, 8));
      uint64_t bits = read_le(b, 0, 8);
      double d;
      std::memcpy(&d, &bits, sizeof d);
      visitor.float64(d);
      return ok();
    }
    case VariantPrimitive::Float: {
      KS_ASSIGN_OR_RETURN(std::string_view b, read_variant_bytes(reader, 4));
      auto bits = static_cast<uint32_t>(read_le(b, 0, 4));
      float f;
      std::memcpy(&f, &bits, sizeof f);
      visitor.float32(f);
      return ok();
    }
    case VariantPrimitive::Decimal4:
    case VariantPrimitive::Decimal8:
    case VariantPrimitive::Decimal16: {
      if (reader.position >= reader.bytes.size()) {
        return variant_error(reader.position, "the payload ends before its value does");
      }
      auto scale = static_cast<uint8_t>(reader.bytes[reader.position]);
      reader.position += 1;
      // The scale is read as unsigned, so a byte of FF is 255 and refused, not -1.
      if (scale > 38) {
        return variant_error(reader.position,
                             "a scale of " + number_text(scale) + ", past the 38 a variant holds");
      }
      static constexpr uint64_t kWidths[] = {4, 8, 16};
      static constexpr uint32_t kDigits[] = {9, 18, 38};
      static constexpr std::string_view kNames[] = {"decimal4", "decimal8", "decimal16"};
      // The three decimal ids start at 8 and index the tables of width, digit limit and name
      // alike.
      std::size_t which = id - 8;
      KS_ASSIGN_OR_RETURN(std::string_view b, read_variant_bytes(reader, kWidths[which]));
      __int128 coefficient = read_signed(b);
      // The bytes can hold more than the type permits: 2'147'483'647 fits four bytes but has ten
      // digits, one more than decimal4 takes.
      KS_TRY(check_variant_digits(coefficient, kDigits[which], kNames[which], reader.position));
      visitor.decimal(type, coefficient, scale);
      return ok();
    }
    case VariantPrimitive::Date: {
      KS_ASSIGN_OR_RETURN(std::string_view b, read_variant_bytes(reader, 4));
      visitor.temporal(type, static_cast<int64_t>(read_signed(b)));
      return ok();
    }
    case VariantPrimitive::Timestamp:
    case VariantPrimitive::TimestampNtz:
    case VariantPrimitive::TimeNtz:
    case VariantPrimitive::TimestampNanos:
    case VariantPrimitive::TimestampNanosNtz: {
      KS_ASSIGN_OR_RETURN(std::string_view b, read_variant_bytes(reader, 8));
      visitor.temporal(type, static_cast<int64_t>(read_signed(b)));
      return ok();
    }
    case VariantPrimitive::Binary:
    case VariantPrimitive::String: {
      KS_ASSIGN_OR_RETURN(std::string_view length_bytes, read_variant_bytes(reader, 4));
      // The announced length is compared with the bytes left before a view is made, so a huge
      // length costs nothing. The visitor gets a view into the value bytes and must copy what it
      // keeps.
      KS_ASSIGN_OR_RETURN(std::string_view b, read_variant_bytes(reader, read_le(length_bytes, 0, 4)));
      if (type == VariantPrimitive::Binary) {
        visitor.binary(b);
        return ok();
      }
      if (!is_valid_utf8(b)) return variant_error(reader.position, "text that is not UTF-8");
      visitor.string(b);
      return ok();
    }
    case VariantPrimitive::Uuid: {
      KS_ASSIGN_OR_RETURN(std::string_view b, read_variant_bytes(reader, 16));
      visitor.uuid(std::span<const uint8_t, 16>(reinterpret_cast<const uint8_t*>(b.data()), 16));
      return ok();
    }
  }
  return ok();
}

Status walk_container(VariantReader& reader, uint64_t depth, bool is_object, unsigned header,
                      VariantVisitor& visitor) {
  // Both containers keep the offset width in the two low bits, but bit 2 is the count flag of an
  // array and part of the id width of an object. A header of 5 means two-byte offsets in both,
  // with two-byte ids and a one-byte count in an object, and a four-byte count in an array.
  // `id_width` has no meaning for an array.
  const auto offset_width = static_cast<uint8_t>((header & 3) + 1);
  const auto id_width = static_cast<uint8_t>(((header >> 2) & 3) + 1);
  const bool large = is_object ? ((header >> 4) & 1) != 0 : ((header >> 2) & 1) != 0;
  KS_ASSIGN_OR_RETURN(std::string_view count_bytes, read_variant_bytes(reader, large ? 4 : 1));
  const uint64_t n = read_le(count_bytes, 0, large ? 4 : 1);

  std::string_view ids;
  uint64_t ids_start = reader.position;
  if (is_object) {
    // The whole id table must be present before the loop starts, so a false count cannot make it
    // run long. The product stays small, with n below 2^32 and the width at most 4.
    KS_ASSIGN_OR_RETURN(ids, read_variant_bytes(reader, n * id_width));
    std::string_view before;
    for (uint64_t i = 0; i < n; ++i) {
      uint64_t at = ids_start + i * id_width;
      KS_ASSIGN_OR_RETURN(std::string_view key,
                          variant_dictionary_key(*reader.metadata, read_le(ids, i * id_width, id_width), at));
      // The names must ascend, not the ids, which may come in another order when the dictionary is
      // unsorted. Equality is refused too, so a key cannot occur twice.
      if (i > 0 && key <= before) {
        return variant_error(at, "object fields are not in unsigned UTF-8 name order at " + quoted(key));
      }
      before = key;
    }
  }
  KS_ASSIGN_OR_RETURN(VariantSegmentTable offsets, read_value_offsets(reader, n, offset_width));
  const uint64_t payload = reader.position;

  if (is_object) {
    // The container is announced after its keys and offsets have passed, so a fault in those
    // tables reaches the visitor without an opened container.
    visitor.begin_object(n);
  } else {
    visitor.begin_array(n);
  }
  for (uint64_t i = 0; i < n; ++i) {
    auto [start, end] = variant_segment_bounds(offsets, i);
    std::optional<std::string_view> key;
    if (is_object) {
      KS_ASSIGN_OR_RETURN(key, variant_dictionary_key(*reader.metadata,
                                                      read_le(ids, i * id_width, id_width),
                                                      ids_start + i * id_width));
      // The key is reported before its value, so a visitor can hold it until the value arrives.
      visitor.field(*key);
    }
    KS_TRY(walk_child(reader, payload + start, payload + end, depth + 1, i, key, visitor));
  }
  if (is_object) {
    visitor.end_object();
  } else {
    visitor.end_array();
  }
  // walk_child leaves the position at the end of the last child visited, which need not be the
  // last one physically, so it is set to the end of the payload here.
  reader.position = payload + offsets.total;
  return ok();
}

}  // namespace

Result<std::string_view> read_variant_bytes(VariantReader& reader, uint64_t k) {
  // Comparing with the bytes left avoids the sum of position and k, which could wrap. The position
  // must not be past the end; on failure it stays where it was.
  uint64_t left = reader.bytes.size() - reader.position;
  if (k > left) return fewer_held(reader.position, k);
  std::string_view out = reader.bytes.substr(reader.position, k);
  reader.position += k;
  return out;
}

Result<VariantSegmentTable> read_value_offsets(VariantReader& reader, uint64_t n, uint8_t width) {
  const uint64_t b = reader.position;
  // n < 2^32 and width <= 4: no overflow.
  KS_ASSIGN_OR_RETURN(std::string_view table, read_variant_bytes(reader, (n + 1) * width));
  const uint64_t p = reader.position;
  // Entry n, one past the last child, is the total length of the children. Bytes held beyond that
  // total are left for the caller to judge.
  VariantSegmentTable offsets{table, width, n, read_le(table, n * width, width), {}};
  const uint64_t held = reader.bytes.size() - p;
  if (offsets.total > held) {
    return variant_error(p, number_text(offsets.total) + " value bytes announced, " +
                                number_text(held) + " held");
  }
  if (n == 0) {
    if (offsets.total != 0) return variant_error(b, "an empty container whose final offset is not zero");
    return offsets;
  }
  bool increasing = true;
  uint64_t previous = 0;
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t offset = read_le(table, i * width, width);
    // A value takes at least its header byte, so a child cannot start at the end.
    if (offset >= offsets.total) {
      return variant_error(b + i * width, "a child offset at or past the end of the values");
    }
    if (i > 0 && offset <= previous) increasing = false;
    previous = offset;
  }
  // With ascending starts each child ends where the next begins, and no sorted copy is needed. The
  // first must start at 0, or the bytes before it would belong to no child.
  if (increasing) {
    if (read_le(table, 0, width) != 0) return variant_error(b, "the value bytes start before the first offset");
    return offsets;
  }
  // Starts may be out of order, as in 4, 0, 2 with a total of 6. The sorted copy 0, 2, 4 then
  // gives the ends; two equal starts are refused, as they would leave one child with no segment of
  // its own.
  offsets.sorted.reserve(n);
  for (uint64_t i = 0; i < n; ++i) offsets.sorted.push_back(read_le(table, i * width, width));
  std::sort(offsets.sorted.begin(), offsets.sorted.end());
  if (offsets.sorted.front() != 0) return variant_error(b, "the value bytes start before the first offset");
  if (std::adjacent_find(offsets.sorted.begin(), offsets.sorted.end()) != offsets.sorted.end()) {
    return variant_error(b, "two children have the same physical offset");
  }
  return offsets;
}

std::pair<uint64_t, uint64_t> variant_segment_bounds(const VariantSegmentTable& offsets, uint64_t i) {
  const auto entry = [&](uint64_t at) {
    const uint64_t width = offsets.width;
    // The division guards the multiplication on the next line against wrapping.
    const bool inside = width != 0 && at < std::numeric_limits<uint64_t>::max() / width &&
                        (at + 1) * width <= offsets.table.size();
    KS_ASSERT(inside, "a validated segment table holds every offset");
    return read_le(offsets.table, at * width, offsets.width);
  };
  const uint64_t start = entry(i);
  // An empty `sorted` means ascending starts, so the next table entry is the end; for the last
  // child that entry is the total.
  if (offsets.sorted.empty()) return {start, entry(i + 1)};
  // Objects: a child ends where the next larger start begins.
  auto found = std::lower_bound(offsets.sorted.begin(), offsets.sorted.end(), start);
  KS_ASSERT(found != offsets.sorted.end() && *found == start, "every validated logical start is in physical order");
  ++found;
  // For starts 4, 0, 2 and a total of 6 the segments are 4 to 6, 0 to 2 and 2 to 4: the child with
  // the largest start ends at the total.
  return {start, found == offsets.sorted.end() ? offsets.total : *found};
}

Result<uint32_t> check_variant_digits(__int128 coefficient, uint32_t limit, std::string_view name,
                                      uint64_t position) {
  // The loop below would count no digits for zero, which has one.
  if (coefficient == 0) return 1u;
  auto magnitude = coefficient < 0 ? -static_cast<unsigned __int128>(coefficient)
                                   : static_cast<unsigned __int128>(coefficient);
  uint32_t digits = 0;
  while (magnitude != 0) {
    magnitude /= 10;
    ++digits;
  }
  if (digits <= limit) return digits;
  std::string reason(name);
  reason.append(" holds at most ").append(number_text(limit));
  reason.append(" digits; its coefficient has ").append(number_text(digits));
  return variant_error(position, reason);
}

Status walk_variant_value(VariantReader& reader, uint64_t depth, VariantVisitor& visitor) {
  const uint64_t p = reader.position;
  // Tested before the header is read, which bounds the recursion whatever the bytes say.
  if (depth >= VARIANT_NESTING_LIMIT) return variant_error(p, "a value nested deeper than the parse limit");
  if (p >= reader.bytes.size()) return variant_error(p, "the payload ends before its value does");
  const auto h = static_cast<unsigned char>(reader.bytes[p]);
  reader.position = p + 1;
  // The low two bits are the basic type; the six above them mean a type id, a text length, or the
  // widths and count flag of a container.
  const unsigned header = h >> 2;
  switch (h & 3) {
    case 0:
      return walk_primitive(reader, p + 1, header, visitor);
    case 1: {
      // A short text has its length, 0 to 63, in the header itself.
      KS_ASSIGN_OR_RETURN(std::string_view text, read_variant_bytes(reader, header));
      if (!is_valid_utf8(text)) return variant_error(reader.position, "text that is not UTF-8");
      visitor.string(text);
      return ok();
    }
    case 2:
      return walk_container(reader, depth, true, header, visitor);
    default:
      return walk_container(reader, depth, false, header, visitor);
  }
}

Status walk_variant_exact(std::string_view metadata, std::string_view value, VariantVisitor& visitor) {
  KS_ASSIGN_OR_RETURN(VariantMetadata dictionary, validate_variant_metadata(metadata));
  // The reader points at the local `dictionary`, which stays alive for the whole walk.
  VariantReader reader{value, &dictionary, 0};
  KS_TRY(walk_variant_value(reader, 0, visitor));
  // A top-level value has no segment to fill, so leftover bytes are checked for here.
  if (reader.position != value.size()) {
    return variant_error(reader.position,
                         number_text(value.size() - reader.position) + " bytes left after the value");
  }
  return ok();
}

Status walk_variant_exact(const Variant& value, VariantVisitor& visitor) {
  return walk_variant_exact(*value.metadata(), *value.value(), visitor);
}

}  // namespace kestrum::variant
