#include "kestrum/text/capture_names.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace kestrum::text {
namespace {

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) noexcept {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

char fold(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_without_case(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return fold(x) == fold(y); });
}

std::string loose(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == ' ' || c == '-' || c == '_') continue;
    out.push_back(fold(c));
  }
  return out;
}

// A name split into its base and the index of a trailing "[digits]".
struct IndexedName {
  std::string_view base;
  std::optional<uint64_t> index;
};

IndexedName split_index(std::string_view name) noexcept {
  if (name.size() < 3 || name.back() != ']') return {name, std::nullopt};
  const std::size_t open = name.rfind('[');
  if (open == std::string_view::npos || open + 2 > name.size() - 1) return {name, std::nullopt};
  std::string_view digits = name.substr(open + 1, name.size() - open - 2);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return {name, std::nullopt};
  uint64_t index = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  if (ec != std::errc() || end != digits.data() + digits.size()) return {name, std::nullopt};
  return {name.substr(0, open), index};
}

struct Stated {
  std::string name;
  std::string_view value;
  std::string base;  // loose form of the name's base
  std::optional<uint64_t> index;
};

Stated stated(std::string name, std::string_view value) {
  IndexedName split = split_index(name);
  std::string base = loose(split.base);
  return Stated{std::move(name), value, std::move(base), split.index};
}

}  // namespace

std::vector<std::optional<std::string>> capture_column_names(std::span<const Capture> captures,
                                                             std::span<const std::string> null_values,
                                                             std::vector<CaptureDiagnostic>& diagnostics) {
  std::vector<std::optional<std::string>> names;
  names.reserve(captures.size());
  const bool any_marked = std::any_of(captures.begin(), captures.end(), [](const Capture& c) { return c.marked; });
  if (!any_marked) {
    for (const Capture& c : captures) names.emplace_back(std::string(c.name));
    return names;
  }
  auto states_nothing = [&](std::string_view value) {
    const std::string_view trimmed = trim(value);
    return std::any_of(null_values.begin(), null_values.end(),
                       [&](const std::string& null) { return equal_without_case(trimmed, null); });
  };
  std::vector<Stated> bare;
  std::vector<Stated> every;
  for (const Capture& c : captures) {
    if (states_nothing(c.value)) continue;
    if (!c.marked) bare.push_back(stated(std::string(c.name), c.value));
    every.push_back(stated(c.marked ? "#" + std::string(c.name) : std::string(c.name), c.value));
  }
  for (const Capture& c : captures) {
    if (!c.marked) {
      names.emplace_back(std::string(c.name));
      continue;
    }
    const std::string_view trimmed = trim(c.name);
    const std::vector<Stated>& table = trimmed.starts_with('#') ? every : bare;
    const IndexedName own = split_index(trimmed);
    const std::string own_base = loose(own.base);
    const Stated* first = nullptr;
    uint64_t next_index = 0;
    for (const Stated& entry : table) {
      if (entry.base != own_base) continue;
      if (first == nullptr) first = &entry;
      if (entry.index) next_index = std::max(next_index, *entry.index + 1);
    }
    if (first == nullptr) {
      names.emplace_back(std::string(c.name));
    } else if (own.index) {
      std::string renamed(own.base);
      renamed.append("[").append(std::to_string(*own.index + next_index)).append("]");
      names.emplace_back(std::move(renamed));
    } else {
      names.emplace_back(std::nullopt);
      const std::string_view twin = trim(c.value);
      const std::string_view stated_value = trim(first->value);
      if (twin != stated_value) {
        std::string message = "a #-marked twin states ";
        message.append(twin).append(" where the bare key states ").append(stated_value);
        diagnostics.push_back(CaptureDiagnostic{first->name, std::move(message)});
      }
    }
  }
  return names;
}

}  // namespace kestrum::text
