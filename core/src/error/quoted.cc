#include "kestrum/error/quoted.h"

#include <charconv>

#include "kestrum/string/unicode.h"

namespace kestrum {

void write_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t c = unicode::next_char(text, pos);
    switch (c) {
      case '"': out.append("\\\""); continue;
      case '\\': out.append("\\\\"); continue;
      case '\t': out.append("\\t"); continue;
      case '\n': out.append("\\n"); continue;
      case '\r': out.append("\\r"); continue;
      case 0: out.append("\\0"); continue;
      default: break;
    }
    if (unicode::is_hidden(c)) {
      char buf[16];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<uint32_t>(c), 16);
      out.append("\\u{");
      out.append(buf, end);
      out.push_back('}');
    } else if (c == 0xFFFD && pos - start == 1) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  out.push_back('"');
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  write_quoted(out, text);
  return out;
}

void write_decimal(std::string& out, uint64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

}  // namespace kestrum
