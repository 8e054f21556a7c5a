#include "kestrum/messages/truncated.h"

namespace kestrum::messages {

void write_truncated(std::string& out, std::string_view text, std::size_t limit) {
  write_excerpt(out, text, limit);
}

void write_truncated(std::string& out, const Error& error, std::size_t limit) {
  write_excerpt(out, error.message(), limit);
}

void write_truncated(std::string& out, std::span<const Text> items, std::size_t limit) {
  ExcerptWriter writer(out, limit);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) writer.write(", ");
    writer.write(items[i].view());
  }
  writer.finish();
}

}  // namespace kestrum::messages
