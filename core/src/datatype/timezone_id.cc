#include "kestrum/datatype/timezone_id.h"

#include <array>
#include <charconv>
#include <string>

#include "kestrum/error/panic.h"
#include "kestrum/once/tables.h"

namespace kestrum::datatype {

namespace {

const std::span<const std::string_view, kNamedZoneCount> kNamedZones = once::builtin_zone_names();

Error zone_error(uint64_t position, std::string_view reason) {
  return Error::parse("timezone", position, Text::copy_unchecked(reason));
}

bool ascii_iequal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

// A signed 32-bit decimal: optional sign, at least one digit, nothing else.
std::optional<int32_t> read_i32(std::string_view s) {
  std::size_t start = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) start = 1;
  if (start >= s.size()) return std::nullopt;
  for (std::size_t i = start; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  int32_t v = 0;
  std::string_view digits = s[0] == '+' ? s.substr(1) : s;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return v;
}

Result<uint32_t> parse_offset(std::string_view rest) {
  int32_t sign = rest[0] == '+' ? 1 : -1;
  std::string_view body = rest.substr(1);
  std::string_view hours, minutes;
  if (auto colon = body.find(':'); colon != std::string_view::npos) {
    hours = body.substr(0, colon);
    minutes = body.substr(colon + 1);
  } else if (body.size() == 1 || body.size() == 2) {
    hours = body;
    minutes = "0";
  } else if (body.size() == 4) {
    hours = body.substr(0, 2);
    minutes = body.substr(2);
  } else {
    return zone_error(1, "a time zone offset must be HH, HHMM, or HH:MM");
  }
  auto h = read_i32(hours);
  if (!h) return zone_error(1, "a time zone offset hour must be a number");
  auto m = read_i32(minutes);
  if (!m) return zone_error(1, "a time zone offset minute must be a number");
  if (*h < 0 || *h > 23) return zone_error(1, "a time zone offset hour must be under 24");
  if (*m < 0 || *m > 59) return zone_error(1, "a time zone offset minute must be under 60");
  int32_t offset_minutes = sign * (*h * 60 + *m);
  if (offset_minutes == 0) return kUtcZoneId;
  return static_cast<uint32_t>(1442 + offset_minutes);
}

}  // namespace

Result<uint32_t> lookup_named_timezone(std::string_view name) {
  for (uint32_t i = 0; i < kNamedZoneCount; ++i) {
    if (kNamedZones[i] == name) return i + 1 == kNamedZoneCount ? kUtcZoneId : kFirstNamedZoneId + i;
  }
  for (uint32_t i = 0; i < kNamedZoneCount; ++i) {
    if (ascii_iequal(kNamedZones[i], name))
      return i + 1 == kNamedZoneCount ? kUtcZoneId : kFirstNamedZoneId + i;
  }
  std::string reason = "this build knows no time zone named ";
  reason += name;
  return zone_error(0, reason);
}

Result<uint32_t> parse_timezone_id(std::string_view text) {
  if (text.empty()) return zone_error(0, "a time zone name must not be empty");
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = text[i];
    bool control = c < 32 || c == 127 ||
                   (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
                    static_cast<unsigned char>(text[i + 1]) >= 0x80);
    if (control) return zone_error(i, "a time zone name must not hold a control character");
  }
  if (ascii_iequal(text, "naive")) return kNaiveZoneId;
  std::string_view rest = text;
  if (text.starts_with("UTC") || text.starts_with("utc")) rest = text.substr(3);
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) return parse_offset(rest);
  return lookup_named_timezone(text);
}

std::string_view timezone_id_name(uint32_t id) {
  if (id == kNaiveZoneId) return "NAIVE";
  if (id == kUtcZoneId) return "UTC";
  if (id >= once::kFirstFixedOffsetZoneId && id <= once::kLastFixedOffsetZoneId)
    return once::fixed_offset_zone_name(id).view();
  if (id >= kFirstNamedZoneId && id < kFirstNamedZoneId + kNamedZoneCount)
    return kNamedZones[id - kFirstNamedZoneId];
  panic("a time zone id below 2955 names a zone of the built-in table");
}

}  // namespace kestrum::datatype
