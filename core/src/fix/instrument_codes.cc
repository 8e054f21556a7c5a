/*
 * Refines option codes by their put or call side and checks market codes by their spelling alone,
 * without a lookup.
 */
#include "kestrum/fix/instrument_codes.h"

#include <algorithm>

namespace kestrum::fix {

std::string option_cfi_with_group(std::string cfi, std::optional<char> group) {
  // OMXXXX with P becomes OPXXXX; a code already holding another second letter is left alone.
  if (group && *group != 'M' && cfi.size() >= 2 && cfi[0] == 'O' && cfi[1] == 'M') cfi[1] = *group;
  return cfi;
}

std::optional<char> put_or_call_group(const std::optional<Scalar>& value) {
  if (!value || value->is_null()) return std::nullopt;
  std::optional<int64_t> code;
  // An integer or a single digit character is taken, so 1 and "1" both give C while "01" gives
  // nothing.
  if (scalar::scalar_is_integer(*value)) {
    code = static_cast<int64_t>(value->as_i128());
  } else if (std::optional<std::string_view> t = scalar::scalar_text(*value); t && t->size() == 1 && (*t)[0] >= '0' &&
                                                                            (*t)[0] <= '9') {
    code = (*t)[0] - '0';
  }
  if (code == 0) return 'P';
  if (code == 1) return 'C';
  if (code == 2) return 'M';
  return std::nullopt;
}

std::optional<std::string> mic_code_from_text(std::string_view text) {
  if (text.size() != 4) return std::nullopt;
  bool mic = std::all_of(text.begin(), text.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
  if (!mic) return std::nullopt;
  return std::string(text);
}

}  // namespace kestrum::fix
