/*
 * Shortens text for refusal messages without splitting a UTF-8 character, backing up from the byte
 * limit over continuation bytes and marking the cut with an ellipsis.
 */
#include "kestrum/error/quoted.h"
#include "kestrum/metadata/reasons_internal.h"

namespace kestrum::metadata::internal {

std::string_view cut_at_boundary(std::string_view text, std::size_t limit) noexcept {
  if (text.size() <= limit) return text;
  // `text` is longer than `limit` here, so text[end] exists. "aé" with limit 2 backs up to 1 and
  // keeps "a".
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string cut_quoted(std::string_view text, std::size_t limit) {
  std::string_view kept = cut_at_boundary(text, limit);
  std::string out = quoted(kept);
  if (kept.size() < text.size()) out.insert(out.size() - 1, "\u2026");
  return out;
}

std::string cut_plain(std::string_view text, std::size_t limit) {
  std::string_view kept = cut_at_boundary(text, limit);
  std::string out(kept);
  if (kept.size() < text.size()) out.append("\u2026");
  return out;
}

}  // namespace kestrum::metadata::internal
