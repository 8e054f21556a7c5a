#pragma once
// The small text and field helpers the codec's files share: blanks, tags,
// column names and the fields of text columns. Included only by the codec's
// own implementation files.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrum/field/field.h"
#include "kestrum/fix/codec.h"
#include "kestrum/string/text.h"

namespace kestrum::fix::codec_text {

// A blank: space, tab, line feed, form feed or carriage return (one test
// of a bit set).
[[gnu::always_inline]] inline bool is_ascii_space(char c) noexcept {
  constexpr uint64_t kBlanks = uint64_t(1) << ' ' | uint64_t(1) << '\t' | uint64_t(1) << '\n' | uint64_t(1) << '\f' |
                               uint64_t(1) << '\r';
  const auto u = static_cast<unsigned char>(c);
  return u <= ' ' && ((kBlanks >> u) & 1) != 0;
}

[[gnu::always_inline]] inline std::string_view trim_ascii(std::string_view s) noexcept {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

[[gnu::always_inline]] inline bool all_digits(std::string_view s) noexcept {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether a value holds only printable ASCII and tabs.
[[gnu::always_inline]] inline bool is_plain_value(std::string_view value) noexcept {
  for (char c : value) {
    unsigned char u = static_cast<unsigned char>(c);
    if (static_cast<unsigned char>(u - 32) >= 95 && u != '\t') return false;
  }
  return true;
}

std::optional<int32_t> decimal_tag(std::string_view key) noexcept;
std::string key_column_name(std::string_view key);
Text owned_text(std::string_view s);
Field utf8_field(std::string_view name, std::optional<int32_t> tag = std::nullopt);
Field nonnull_copy(const Field& f);
bool is_group_shape(const Field& f);
std::optional<int32_t> tag_of(const Field& f);
std::optional<int32_t> counter_of(const Field& f);
GroupMembers group_members_of(const Field& group);
// A value as it is read: decoded (a sequence that is not UTF-8 becomes
// U+FFFD), then every control character but tab (below 32, and 127 to 159)
// and every U+FFFD dropped.
std::string cleaned_value(std::string_view value);
// The anomaly of a value read otherwise than stated, followed by the text read.
inline constexpr std::string_view kCleanedReason =
    "expected a value without control characters or bytes that are not UTF-8, read without them as ";
// The hash the message builder keeps its slots by name with.
uint64_t slot_name_hash(std::string_view name) noexcept;

}  // namespace kestrum::fix::codec_text
