/*
 * Finds the separator nearest to a position in a line, forwards or backwards, for a single byte, a
 * spelled-out SOH or white space. The two directions answer in different shapes: the forward
 * search gives the start and end offsets, with the line's length twice for none, while the
 * backward search gives an offset and a length, or nothing.
 */
#include "kestrum/mime_type/line.h"

#include <array>

namespace kestrum::mime_type {
namespace {

bool is_white(char c) noexcept { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

}  // namespace

std::pair<std::size_t, std::size_t> next_spread_separator(FieldSeparator separator, std::string_view line,
                                                          std::size_t from) noexcept {
  const std::size_t n = line.size();
  if (from >= n) return {n, n};
  switch (separator.kind) {
    case FieldSeparator::Kind::Byte: {
      std::size_t at = line.find(separator.byte, from);
      return at == std::string_view::npos ? std::pair(n, n) : std::pair(at, at + 1);
    }
    case FieldSeparator::Kind::SpelledSoh: {
      // A lead byte only marks a candidate. If no spelling matches there, the search goes on one
      // byte later.
      for (std::size_t at = next_soh_lead(line, from, n); at != std::string_view::npos; at = next_soh_lead(line, at + 1, n)) {
        for (std::string_view spelling : kSohSpellings) {
          if (line.substr(at).starts_with(spelling)) return {at, at + spelling.size()};
        }
      }
      return {n, n};
    }
    case FieldSeparator::Kind::WhiteSpace: {
      // A run of white space is one separator: "a  b" searched from 0 gives {1, 3}.
      std::size_t at = from;
      while (at < n && !is_white(line[at])) ++at;
      if (at == n) return {n, n};
      std::size_t end = at;
      while (end < n && is_white(line[end])) ++end;
      return {at, end};
    }
  }
  return {n, n};
}

std::optional<std::pair<std::size_t, std::size_t>> last_field_separator(FieldSeparator separator,
                                                                        std::string_view line,
                                                                        std::size_t before) noexcept {
  // Cutting the line here means a spelling counts only when it ends by `before`, not when it
  // merely starts ahead of it.
  std::string_view head = line.substr(0, std::min(before, line.size()));
  switch (separator.kind) {
    case FieldSeparator::Kind::Byte: {
      std::size_t at = head.rfind(separator.byte);
      if (at == std::string_view::npos) return std::nullopt;
      return std::pair(at, std::size_t{1});
    }
    case FieldSeparator::Kind::SpelledSoh: {
      // One walk back to the nearest spelling: a search per spelling would
      // read the whole head for each one that is absent, and callers walk
      // back field by field.
      for (std::size_t at = head.size(); at > 0; --at) {
        for (std::string_view spelling : kSohSpellings) {
          if (head.substr(at - 1).starts_with(spelling)) return std::pair(at - 1, spelling.size());
        }
      }
      return std::nullopt;
    }
    case FieldSeparator::Kind::WhiteSpace: {
      for (std::size_t i = head.size(); i > 0; --i) {
        // Unlike the forward search, this takes a single byte of a run: "a  b" with `before` 3
        // gives offset 2 and length 1.
        if (is_white(head[i - 1])) return std::pair(i - 1, std::size_t{1});
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace kestrum::mime_type
