#pragma once
// The one-pass walk over Variant value bytes. It checks every rule of the
// value encoding on the bytes it walks and stops at the first fault with a
// Codec error (format "variant") whose position is counted from the first
// byte of the top value and whose reason names the path from the top value
// down to the faulty node ("array entry 0: object field \"a\": ...").
//
// What the walk finds is reported to a VariantVisitor, in document order: a
// container's begin call, then per child (an object field's key first) the
// child's own calls, then the end call. A consumer that builds values from
// the calls drops what it built when the walk fails.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/variant/variant.h"

namespace kestrum::variant {

// Values nested this deep or deeper are refused (depths 0 to 63 pass).
inline constexpr uint64_t VARIANT_NESTING_LIMIT = 64;

// The primitive type ids of version 1.
enum class VariantPrimitive : uint8_t {
  Null = 0, True = 1, False = 2, Int8 = 3, Int16 = 4, Int32 = 5, Int64 = 6, Double = 7,
  Decimal4 = 8, Decimal8 = 9, Decimal16 = 10, Date = 11, Timestamp = 12, TimestampNtz = 13,
  Float = 14, Binary = 15, String = 16, TimeNtz = 17, TimestampNanos = 18,
  TimestampNanosNtz = 19, Uuid = 20,
};

class VariantVisitor {
 public:
  virtual ~VariantVisitor() = default;
  virtual void null() {}
  virtual void boolean(bool) {}
  // int8 to int64, the payload's primitive type telling the width.
  virtual void integer(VariantPrimitive, int64_t) {}
  // The bits as stored; NaNs are not rewritten here.
  virtual void float64(double) {}
  virtual void float32(float) {}
  virtual void decimal(VariantPrimitive, __int128 coefficient, uint8_t scale) {}
  // date (days), the timestamps (micro- or nanoseconds) and time (microseconds).
  virtual void temporal(VariantPrimitive, int64_t) {}
  virtual void binary(std::string_view) {}
  // Short strings and strings; valid UTF-8.
  virtual void string(std::string_view) {}
  // The sixteen bytes in big-endian order.
  virtual void uuid(std::span<const uint8_t, 16>) {}
  virtual void begin_object(uint64_t) {}
  virtual void field(std::string_view) {}
  virtual void end_object() {}
  virtual void begin_array(uint64_t) {}
  virtual void end_array() {}
};

// A cursor over value bytes; the position only moves forward.
struct VariantReader {
  std::string_view bytes;
  const VariantMetadata* metadata;
  uint64_t position = 0;
};

// The checked offset table of one container.
struct VariantSegmentTable {
  std::string_view table;
  uint8_t width = 1;
  uint64_t count = 0;  // n
  uint64_t total = 0;  // T, offset n
  // The child offsets sorted ascending, only when they are not strictly
  // increasing as stored.
  std::vector<uint64_t> sorted;
};

// The k bytes at the reader's position; "{k} bytes announced, fewer held".
Result<std::string_view> read_variant_bytes(VariantReader& reader, uint64_t k);
// The offset table of n children of width O, leaving the reader on the
// first payload byte.
Result<VariantSegmentTable> read_value_offsets(VariantReader& reader, uint64_t n, uint8_t width);
// Child i's segment (start, end) counted from the first payload byte.
std::pair<uint64_t, uint64_t> variant_segment_bounds(const VariantSegmentTable& offsets, uint64_t i);
// The digit count of a decimal coefficient, or the refusal when it holds
// more than `limit` digits.
Result<uint32_t> check_variant_digits(__int128 coefficient, uint32_t limit, std::string_view name,
                                      uint64_t position);

// Walks one value at `depth`; on success the reader stands after it.
Status walk_variant_value(VariantReader& reader, uint64_t depth, VariantVisitor& visitor);

// Checks the metadata (its error unchanged), walks the value at depth 0 and
// refuses bytes left after it: "{n} bytes left after the value".
Status walk_variant_exact(const Variant& value, VariantVisitor& visitor);
Status walk_variant_exact(std::string_view metadata, std::string_view value, VariantVisitor& visitor);

}  // namespace kestrum::variant
