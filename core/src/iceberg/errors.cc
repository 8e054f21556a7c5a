#include "kestrum/iceberg/errors.h"

#include <fmt/format.h>

#include "kestrum/error/quoted.h"

namespace kestrum::iceberg {

Error iceberg_codec_error(std::string_view reason) {
  return Error::codec(Word("iceberg"), 0, Text::copy_unchecked(reason));
}

Error error_iceberg_list_element(std::string_view path) {
  return iceberg_codec_error(fmt::format("expected a list \"element\" type on {}", path));
}

Error error_iceberg_map_key(std::string_view path) {
  return iceberg_codec_error(fmt::format("expected a map \"key\" type on {}", path));
}

Error error_iceberg_map_value(std::string_view path) {
  return iceberg_codec_error(fmt::format("expected a map \"value\" type on {}", path));
}

std::string quoted_within(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return quoted(text);
  std::size_t cut = limit;
  // Back off continuation bytes so the cut falls on a character boundary.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out = quoted(text.substr(0, cut));
  out.insert(out.size() - 1, "\u2026");
  return out;
}

}  // namespace kestrum::iceberg
