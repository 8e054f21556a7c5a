/*
 * Looks up dotted paths in nested values and decides whether a value counts as true. A path is cut
 * at its dots, each non-empty segment steps into the result of the step before, and the first step
 * without an answer ends the lookup. Truth recurses through containers down to leaves, where zero,
 * emptiness or a short word list decides.
 */
#include "kestrum/scalar/paths.h"

#include <array>
#include <cstdint>
#include <string>

#include "kestrum/scalar/container_walks.h"
#include "kestrum/string/digits.h"
#include "kestrum/string/trim.h"

namespace kestrum::scalar {

namespace {

bool text_is_truthy(std::string_view text) noexcept {
  const std::string_view trimmed = string::trim_unicode_white_space(text);
  // The longest false word has five letters, so longer text is true at once, and whatever passes
  // this line fits the five-byte array.
  if (trimmed.size() > 5) return true;
  std::array<char, 5> lowered{};
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    const char c = trimmed[i];
    lowered[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 0x20) : c;
  }
  const std::string_view word(lowered.data(), trimmed.size());
  static constexpr std::string_view kFalseWords[] = {"", "0", "f", "n", "no", "off", "false"};
  for (std::string_view w : kFalseWords) {
    if (word == w) return false;
  }
  return true;
}

}  // namespace

std::optional<Scalar> scalar_path_step(const Scalar& value, std::string_view segment) {
  const ScalarKind kind = value.kind();
  if (is_serie_kind(kind)) {
    const auto position = string::read_decimal_u64(segment);
    const auto items = value.serie_items();
    if (!position || *position >= items.size()) return std::nullopt;
    return items[*position];
  }
  if (kind == ScalarKind::Struct) {
    for (const auto& [name, member] : value.record_entries()) {
      if (name.view() == segment) return member;
    }
    return std::nullopt;
  }
  if (is_mapping_kind(kind)) {
    for (const auto& [key, mapped] : value.mapping_pairs()) {
      const auto text = scalar_text(key);
      // A key without a text form is passed over, so no path reaches its value.
      if (text && *text == segment) return mapped;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<Scalar> scalar_path(const Scalar& value, std::string_view path) {
  Scalar current = value;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) dot = path.size();
    const std::string_view segment = path.substr(start, dot - start);
    // Moves past the dot before the empty test, so "continue" cannot loop forever. For "a.1" start
    // goes 0, 2, 4, and 4 is beyond the size of 3.
    start = dot + 1;
    if (segment.empty()) continue;
    std::optional<Scalar> next = scalar_path_step(current, segment);
    if (!next) return std::nullopt;
    // The step's value is a copy, so releasing the container is safe.
    current = std::move(*next);
  }
  return current;
}

bool scalar_is_truthy(const Scalar& value) noexcept {
  const ScalarKind kind = value.kind();
  if (kind == ScalarKind::Null) return false;
  if (kind == ScalarKind::Boolean) return value.as_bool();
  // The sign is tested first, so the unsigned reading is taken only from integers that are not
  // negative.
  if (is_integer_kind(kind)) return value.is_negative_integer() || value.as_u128() != 0;
  // Negative zero equals 0.0 and is false as well.
  if (is_float_kind(kind)) return value.float_value() != 0.0;
  if (is_decimal_kind(kind)) return !value.decimal_coefficient().is_zero();
  if (is_byte_kind(kind) || kind == ScalarKind::Geometry || kind == ScalarKind::Geography) {
    return !value.byte_payload().empty();
  }
  auto truthy = [](const Scalar& child) { return scalar_is_truthy(child); };
  if (is_serie_kind(kind)) return some_child_matches(value.serie_items(), truthy);
  if (is_mapping_kind(kind)) return some_mapping_value_matches(value.mapping_pairs(), truthy);
  if (kind == ScalarKind::Struct) return some_child_matches(value.record_entries(), truthy);
  if (auto text = scalar_text(value)) return text_is_truthy(*text);
  return true;
}

}  // namespace kestrum::scalar
