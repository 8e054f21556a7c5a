#pragma once
// CFI codes (ISO 10962): the static table of categories and groups with the
// letters each attribute may take besides X, the lookup that classifies a
// six-letter code against it, and the merge of two statements of one
// instrument's code. Nothing here fails; safe on any thread.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestrum/string/text.h"

namespace kestrum::security_code {

struct CfiGroup {
  char letter;
  std::string_view name;
  // The letters each of the four attributes may take besides X ("" takes X only).
  std::array<std::string_view, 4> attributes;
};

struct CfiCategory {
  char letter;
  std::string_view name;
  std::span<const CfiGroup> groups;
};

struct CfiClass {
  const CfiCategory* category;
  const CfiGroup* group;
  std::array<char, 4> attributes;  // as stated, X included
};

// Exactly six bytes, a category letter, one of its group letters and four
// attribute letters each X or of its set (upper case only); otherwise none.
std::optional<CfiClass> lookup_cfi_category(std::string_view text) noexcept;

// Both classify under one category and group: the code whose attributes take
// the stated letter where the other says X, and X where two stated letters
// differ. Otherwise none.
std::optional<std::string> merge_cfi_codes(std::string_view a, std::string_view b);

// The merge of two CFI texts when it exists, otherwise the first text.
Text merge_cfi_text(Text first, std::string_view second);

}  // namespace kestrum::security_code
