#pragma once
// Security identifiers: one code under one source, the pair FIX states as
// SecurityID(48) under SecurityIDSource(22). The 33 standard sources with
// their FIX codes and the spellings they are known by; custom sources of 1 to
// 32 ASCII bytes; the code each source accepts; the stored form (one byte for
// a standard source, 127 + length + name for a custom one, then the code);
// the identifier an ISIN implies. Pure, static tables; safe on any thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kestrum/error/error.h"
#include "kestrum/string/text.h"

namespace kestrum::securityid {

inline constexpr int kSourceCount = 33;
inline constexpr uint8_t kCustomSource = 127;
inline constexpr std::size_t kMaxSourceName = 32;

// The standard source of row 1 to 33 ("CUSIP" ... "DTI") and its FIX
// SecurityIDSource code ("1" to "9", "A" to "X").
std::string_view source_name(int row) noexcept;
char source_fix_code(int row) noexcept;
// The row of a standard source name (exact bytes), or nothing.
std::optional<int> source_row(std::string_view name) noexcept;

// The source spellings: (lower-case key, standard source name), sorted by key
// bytes, each key once (58 keys). Built once, never changed.
std::span<const std::pair<std::string_view, std::string_view>> id_source_spellings();
// The standard source stored under a folded key, or nothing.
std::optional<std::string_view> lookup_source_alias(std::string_view key);

// The source a text names: a FIX code, a standard name in any case, a folded
// spelling, or a custom source (upper-cased). Refuses an empty or unprintable
// text, one over 32 bytes, and "ticker".
Result<Text> parse_id_source(std::string_view text);
// The standard source a field or column name stands for ("ISIN", "#ISIN",
// "isin_code", "SecurityISIN", "Cusip-ID"), or nothing.
std::optional<std::string_view> source_from_field_name(std::string_view name);

// ISIN 12, FIGI 12, CUSIP 9, VALOR 9, SEDOL 7, WKN 6, ISOCCY 3, ISOCTRY 2,
// every other source 32.
std::size_t max_code_length(std::string_view source) noexcept;
// Nothing when the trimmed code is acceptable under the source.
Result<void> check_id_code(std::string_view source, std::string_view code);
// The description of the first byte that is not printable ASCII, or nothing.
std::optional<std::string> first_unprintable(std::string_view text);
// A text that states nothing: empty, "n/a", "null", "none", "[n/a]" in any case.
bool states_nothing(std::string_view text) noexcept;

// An identifier: its stored bytes; equal and ordered by them.
class SecurityId {
 public:
  explicit SecurityId(Text stored) : stored_(std::move(stored)) {}
  const Text& stored() const noexcept { return stored_; }
  friend bool operator==(const SecurityId&, const SecurityId&) = default;
  friend auto operator<=>(const SecurityId& a, const SecurityId& b) noexcept { return a.stored_ <=> b.stored_; }

 private:
  Text stored_;
};

// The source name must be one parse_id_source answers; the code is trimmed,
// checked and (WKN, CUSIP, SEDOL, ISIN, FIGI) upper-cased.
Result<SecurityId> build_security_id(std::string_view source, std::string_view code);
std::string_view id_source_text(const SecurityId& id) noexcept;
std::string_view id_code_text(const SecurityId& id) noexcept;

// The national identifier an ISIN's nine characters state: CUSIP (US, CA),
// SEDOL (GB, IE, GG, JE, IM after "00"), WKN (DE after "000"), VALOR (CH, LI).
std::optional<SecurityId> national_id_from_isin(std::string_view isin);

}  // namespace kestrum::securityid
