#pragma once
// The bracketed position a bridge key may carry ("Name[123]").
#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrum::fix {

// "Name[123]": the text before the first "[" and the unsigned number
// between it and the first "]" after it (an optional "+" in front); nothing
// for a name without both brackets or with anything else between them.
struct BracketedNumber {
  std::string_view base;
  uint64_t number = 0;
};
std::optional<BracketedNumber> bracketed_number(std::string_view name) noexcept;

}  // namespace kestrum::fix
