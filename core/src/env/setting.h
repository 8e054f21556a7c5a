#pragma once
// Settings read from an environment: the process environment, or a mapping
// of names to values supplied in its place (so that credential and client
// code can be run against a fixed environment).
//
// Thread-safety: a source may be read from any number of threads; reading the
// process environment races with a concurrent setenv, as getenv does.
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kestrum/string/text.h"

namespace kestrum::env {

class EnvironmentSource {
 public:
  using Map = std::map<std::string, Text, std::less<>>;

  // The process environment.
  static EnvironmentSource process() { return EnvironmentSource(); }
  // A supplied mapping, looked up bytewise.
  static EnvironmentSource from_map(Map values) { return EnvironmentSource(std::move(values)); }

  bool is_process() const noexcept { return !values_.has_value(); }
  // The raw value of `name`: from the process environment only when it is
  // set and valid UTF-8.
  std::optional<Text> raw(std::string_view name) const;

 private:
  EnvironmentSource() = default;
  explicit EnvironmentSource(Map values) : values_(std::move(values)) {}
  std::optional<Map> values_;
};

// The value of `name`, trimmed of white space (Unicode White_Space); absent
// when unset, not valid UTF-8, or empty once trimmed.
std::optional<Text> lookup_setting(const EnvironmentSource& source, std::string_view name);

// Whether a setting's text says yes: after trimming and ASCII lower-casing it
// is exactly "1", "on", "yes" or "true".
bool is_truthy_setting(std::string_view text);

// A point in time: whole seconds since 1970-01-01T00:00:00Z and nanoseconds.
struct Instant {
  int64_t seconds = 0;
  uint32_t nanos = 0;
  friend auto operator<=>(const Instant&, const Instant&) = default;
  friend bool operator==(const Instant&, const Instant&) = default;
};

// The UTC calendar fields of an instant to the second; an instant before
// 1970 counts as the epoch. Weekday 0 is Sunday.
struct UtcFields {
  int64_t year;
  uint32_t month;  // 1 to 12
  uint32_t day;    // 1 to 31
  uint32_t weekday;
  uint32_t hour;
  uint32_t minute;
  uint32_t second;
};
UtcFields utc_fields(Instant instant);

// The instant as UTC calendar time to the second, "2024-06-01T12:00:00Z"
// (the year with at least four digits); an instant before 1970 is written as
// the epoch.
std::string format_utc_instant(Instant instant);

}  // namespace kestrum::env
