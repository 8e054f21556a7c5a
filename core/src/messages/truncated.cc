/*
 * Joins texts through one ExcerptWriter, so the separators spend the same byte budget as the
 * items.
 */
#include "kestrum/messages/truncated.h"

namespace kestrum::messages {

void write_truncated(std::string& out, std::span<const Text> items, std::size_t limit) {
  ExcerptWriter writer(out, limit);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) writer.write(", ");
    writer.write(items[i].view());
  }
  writer.finish();
}

}  // namespace kestrum::messages
