/*
 * Maps letter case by searching sorted tables, with shortcuts for the common ranges. The
 * whole-text functions go through map_text, which handles ASCII runs bytewise and hands each other
 * decoded character to append_lowercase or append_uppercase. Those two deal with mappings to
 * several characters first and fall back to the single-character runs.
 */
#include "kestrum/string/case.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "kestrum/string/unicode.h"

namespace kestrum::string {

namespace {

// Covers first to last inclusive, but only each stride-th character from first. A run with first
// 0x100, stride 2 and delta 1 would map 0x102 to 0x103 and leave 0x103 alone.
struct CaseRun {
  char32_t first;
  char32_t last;
  int32_t delta;
  uint8_t stride;
};

constexpr CaseRun kLowercaseRuns[] = {
#include "kestrum/string/lowercase_tables.inc"
};

// The include file is read twice: with the macro defined it yields these runs, without it the
// entries of kMultiUppercase. The macro must be undefined again before the second read.
constexpr CaseRun kUppercaseRuns[] = {
#define KS_UPPER_RUNS
#include "kestrum/string/uppercase_tables.inc"
#undef KS_UPPER_RUNS
};

struct MultiUpper {
  char32_t from;
  uint8_t count;
  char32_t to[3];
};

// Must be sorted by `from`, as append_uppercase finds entries by binary search.
constexpr MultiUpper kMultiUppercase[] = {
#include "kestrum/string/uppercase_tables.inc"
};

template <std::size_t N>
constexpr char32_t map_by_runs(const CaseRun (&runs)[N], char32_t c) noexcept {
  // Finds the first run starting after c, then steps back to the one that may contain it. This
  // needs runs sorted by `first` and not overlapping, and it makes c - run->first non-negative.
  const auto* run = std::upper_bound(std::begin(runs), std::end(runs), c,
                                     [](char32_t v, const CaseRun& r) { return v < r.first; });
  if (run == std::begin(runs)) return c;
  --run;
  if (c <= run->last && (c - run->first) % run->stride == 0)
    return static_cast<char32_t>(static_cast<int32_t>(c) + run->delta);
  return c;
}

// Lower-case mappings of the first code points (Latin, Greek, Cyrillic and
// the rest of the two-byte range), looked up instead of searched.
constexpr char32_t kLowTableEnd = 0x800;
// Entries below 0xC0 map to themselves, even 'A' to 'Z', so simple_lowercase has to handle ASCII
// before it looks here.
constexpr auto kLowTable = [] {
  std::array<char32_t, kLowTableEnd> table{};
  for (char32_t c = 0; c < kLowTableEnd; ++c) table[c] = c < 0xC0 ? c : map_by_runs(kLowercaseRuns, c);
  return table;
}();

// Maps a whole text, copying ASCII runs and undecodable bytes as they stand.
template <class Ascii, class Wide>
void map_text(std::string& out, std::string_view text, Ascii ascii, Wide wide) {
  // `text` must not view into `out`, whose buffer may move as it grows.
  std::size_t pos = 0;
  while (pos < text.size()) {
    // A run of ASCII bytes maps byte for byte, written in one piece.
    std::size_t end = pos;
    while (end < text.size() && static_cast<unsigned char>(text[end]) < 0x80) ++end;
    if (end > pos) {
      const std::size_t at = out.size();
      out.resize(at + (end - pos));
      char* to = out.data() + at;
      for (std::size_t i = pos; i < end; ++i) *to++ = ascii(text[i]);
      pos = end;
      continue;
    }
    const std::size_t from = pos;
    const char32_t c = unicode::next_char(text, pos);
    // U+FFFD stands for a decoding failure unless the source really spells it as EF BF BD. Only in
    // the failure case are the source bytes copied, so a lone FF byte stays FF.
    if (c == 0xFFFD && text.substr(from, pos - from) != "\xEF\xBF\xBD") {
      out.append(text.substr(from, pos - from));
      continue;
    }
    wide(out, c);
  }
}

}  // namespace

char32_t simple_lowercase(char32_t c) noexcept {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  if (c < 0xC0) return c;
  if (c == 0x130) return U'i';
  if (c < kLowTableEnd) return kLowTable[c];
  return map_by_runs(kLowercaseRuns, c);
}

void append_lowercase(std::string& out, char32_t c) {
  if (c == 0x130) {
    out.push_back('i');
    unicode::append_utf8(out, 0x307);
    return;
  }
  unicode::append_utf8(out, simple_lowercase(c));
}

void append_uppercase(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c));
    return;
  }
  // Searched before the runs, so an entry here takes precedence over a single-character mapping.
  const auto* multi = std::lower_bound(std::begin(kMultiUppercase), std::end(kMultiUppercase), c,
                                       [](const MultiUpper& m, char32_t v) { return m.from < v; });
  if (multi != std::end(kMultiUppercase) && multi->from == c) {
    for (uint8_t i = 0; i < multi->count; ++i) unicode::append_utf8(out, multi->to[i]);
    return;
  }
  unicode::append_utf8(out, map_by_runs(kUppercaseRuns, c));
}

void append_lowercase_full(std::string& out, std::string_view text) {
  map_text(
      out, text, [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; },
      [](std::string& o, char32_t c) { append_lowercase(o, c); });
}

void append_uppercase_full(std::string& out, std::string_view text) {
  map_text(
      out, text, [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; },
      [](std::string& o, char32_t c) { append_uppercase(o, c); });
}

std::string lowercase_full(std::string_view text) {
  std::string out;
  // Only a first estimate, as the result can be longer: U+0130 takes two bytes, its mapping three.
  out.reserve(text.size());
  append_lowercase_full(out, text);
  return out;
}

std::string uppercase_full(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_uppercase_full(out, text);
  return out;
}

}  // namespace kestrum::string
