#pragma once
// The text and byte forms of values that document writers, column builders
// and value canonicalisation read: borrowed and owned bytes of a Scalar, and
// the owned texts of decimals, UUIDs and versions. None of them fails.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kestrum/decimal/decimal.h"
#include "kestrum/mem/arc.h"
#include "kestrum/scalar/scalar.h"
#include "kestrum/string/text.h"

namespace kestrum::timezone {
class Timezone;
}

namespace kestrum::scalar {

// An owned byte payload: none, up to 30 bytes inline, a slice of bytes that
// live for the whole process, or a share of a reference-counted buffer.
class ByteValue {
 public:
  enum class Form : uint8_t { None, Inline, Static, Shared };
  static constexpr std::size_t kInlineCapacity = 30;

  static ByteValue none() noexcept { return ByteValue(); }
  // `bytes` must be at most 30 bytes long.
  static ByteValue inline_copy(std::string_view bytes);
  static ByteValue static_bytes(std::string_view bytes) noexcept;
  // A new shared buffer holding a copy of `bytes`.
  static ByteValue shared_copy(std::string_view bytes);
  // A share of the byte block a scalar holds: the scalar copy keeps it alive.
  static ByteValue shared_of(Scalar owner) noexcept;

  Form form() const noexcept { return form_; }
  bool is_none() const noexcept { return form_ == Form::None; }
  // The bytes; empty for none.
  std::string_view bytes() const noexcept;

 private:
  Form form_ = Form::None;
  uint8_t length_ = 0;
  std::array<char, kInlineCapacity> inline_{};
  std::string_view view_;
  // The keeper of a shared form's bytes.
  std::variant<std::monostate, Arc<std::string>, Scalar> owner_;
};

// The bytes of a string kind's text, a code kind's text, or a byte kind's
// payload, borrowed from the scalar; nothing for every other kind (a UUID
// included).
std::optional<std::string_view> scalar_bytes(const Scalar& value) noexcept;

// The owned bytes of a value: a UUID's 16 big-endian bytes; a byte kind's own
// payload (shared, static or inline as it is held); geometry and geography
// bytes (inline up to 30 bytes, else shared); the text of any other kind that
// has one (inline up to 30 bytes, else a new shared buffer); otherwise none.
ByteValue scalar_bytes_value(const Scalar& value);

// Orders two payloads by their bytes, whatever their forms: the first
// differing byte decides (unsigned), a prefix comes before the longer one.
// Answers <0, 0 or >0.
int compare_byte_values(const ByteValue& a, const ByteValue& b) noexcept;

// The text of a temporal value with its unit and zone: the count in decimal,
// "@", the unit's short name ("d", "s", "ms", "us", "ns", "year_month",
// "day_time", "month_day_nano") and the zone's name in brackets, so
// -5 seconds in the naive zone reads "-5@s[NAIVE]".
void write_temporal_value_text(std::string& out, int64_t count, datatype::TimeUnit unit, timezone::Timezone zone);
std::string temporal_value_text(int64_t count, datatype::TimeUnit unit, timezone::Timezone zone);
// The same text for the payload of the 32-bit date, time and duration
// values: the count is read as the signed 32-bit number it is stored as.
void write_temporal32_value_text(std::string& out, int32_t count, datatype::TimeUnit unit, timezone::Timezone zone);
std::string temporal32_value_text(int32_t count, datatype::TimeUnit unit, timezone::Timezone zone);

// The decimal text of a coefficient of any width at its scale.
Text decimal_value_text(const decimal::Decimal32& value);
Text decimal_value_text(const decimal::Decimal64& value);
Text decimal_value_text(const decimal::Decimal128& value);
Text decimal_value_text(const decimal::Decimal256& value);

// The canonical 36-character lower-case hyphenated form.
Text uuid_text(const uuid::UuidBytes& value);

// The major number, then ".minor" when minor or patch is not zero, then
// ".patch" when patch is not zero: 1, 1.2, 1.0.5, 1.2.3.
Text version_text(const Version& value);

}  // namespace kestrum::scalar
