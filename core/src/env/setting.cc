/*
 * Looks up settings in the process environment or a supplied map, and turns instants into UTC
 * calendar text. lookup_setting gets the raw value from the source and trims it, so a blank
 * setting reads as an unset one. Trimming steps over whole UTF-8 characters and therefore needs
 * valid UTF-8.
 */
#include "kestrum/env/setting.h"

#include <cstdlib>

#include <fmt/format.h>

#include "kestrum/string/unicode.h"

namespace kestrum::env {
namespace {

// Needs end greater than 0. Continuation bytes (10xxxxxx) are skipped backwards until the first
// byte of the character.
std::size_t char_start_before(std::string_view text, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return start;
}

// Trims leading and trailing White_Space characters of valid UTF-8 text.
std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!unicode::is_whitespace(unicode::next_char(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = char_start_before(text, end);
    std::size_t pos = start;
    if (!unicode::is_whitespace(unicode::next_char(text, pos))) break;
    end = start;
  }
  // The result is a view into the caller's text.
  return text.substr(begin, end - begin);
}

}  // namespace

std::optional<Text> EnvironmentSource::raw(std::string_view name) const {
  if (values_) {
    auto it = values_->find(name);
    if (it == values_->end()) return std::nullopt;
    return it->second;
  }
  std::string key(name);
  // c_str would end at the NUL, and getenv would look up a different, shorter name.
  if (key.find('\0') != std::string::npos) return std::nullopt;
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  Text out;
  if (!Text::try_copy(value, out)) return std::nullopt;
  return out;
}

std::optional<Text> lookup_setting(const EnvironmentSource& source, std::string_view name) {
  std::optional<Text> value = source.raw(name);
  if (!value) return std::nullopt;
  std::string_view trimmed = trim_white_space(value->view());
  if (trimmed.empty()) return std::nullopt;
  // An equal size means nothing was trimmed, so the Text is returned as it is.
  if (trimmed.size() == value->size()) return value;
  // Trimming cuts at character boundaries, so the rest is still valid UTF-8.
  return Text::copy_unchecked(trimmed);
}

bool is_truthy_setting(std::string_view text) {
  std::string folded;
  // White space is trimmed only over valid UTF-8; other text is never truthy.
  if (!is_valid_utf8(text)) return false;
  for (char c : trim_white_space(text)) {
    folded.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  }
  return folded == "1" || folded == "on" || folded == "yes" || folded == "true";
}

// For 2024-06-01, days is 19875, z 739343, era 5, doe 8858, yoe 24, doy 92 and mp 3, which gives
// day 1, month 6 and year 2024.
UtcFields utc_fields(Instant instant) {
  // Keeps the divisions below on values that are not negative, where truncation equals rounding
  // down.
  const int64_t seconds = instant.seconds < 0 ? 0 : instant.seconds;
  const int64_t days = seconds / 86400;
  const int64_t in_day = seconds % 86400;
  // Civil date from the day count, proleptic Gregorian, 400-year eras.
  const int64_t z = days + 719468;
  const int64_t era = z / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // Years are counted from March here, so January and February belong to the next calendar year.
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return UtcFields{year,
                   static_cast<uint32_t>(month),
                   static_cast<uint32_t>(day),
                   static_cast<uint32_t>((days + 4) % 7),
                   static_cast<uint32_t>(in_day / 3600),
                   static_cast<uint32_t>(in_day % 3600 / 60),
                   static_cast<uint32_t>(in_day % 60)};
}

std::string format_utc_instant(Instant instant) {
  const UtcFields f = utc_fields(instant);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", f.year, f.month, f.day, f.hour, f.minute, f.second);
}

}  // namespace kestrum::env
