/*
 * Copies text into a caller's string under a byte budget and marks a cut at the end.
 */
#include "kestrum/messages/excerpt.h"

namespace kestrum::messages {

void ExcerptWriter::write(std::string_view piece) {
  if (piece.empty()) return;
  if (piece.size() <= budget_) {
    out_.append(piece);
    budget_ -= piece.size();
    return;
  }
  // With 4 bytes left and "abcé" (5 bytes), the byte at 4 continues "é", so keep drops to 3: "abc"
  // is written and 1 byte of budget stays.
  std::size_t keep = budget_;
  // Step back while the byte after the kept prefix continues a character.
  while (keep > 0 && (static_cast<unsigned char>(piece[keep]) & 0xC0) == 0x80) --keep;
  out_.append(piece.substr(0, keep));
  budget_ -= keep;
  cut_ = true;
}

void ExcerptWriter::finish() {
  if (cut_) out_.append("\u2026");
}

void write_excerpt(std::string& out, std::string_view text, std::size_t budget) {
  ExcerptWriter writer(out, budget);
  writer.write(text);
  writer.finish();
}

std::string excerpt(std::string_view text, std::size_t budget) {
  std::string out;
  write_excerpt(out, text, budget);
  return out;
}

}  // namespace kestrum::messages
