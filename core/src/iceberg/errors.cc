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

Error error_iceberg_decimal_scale_i8(int64_t scale) {
  return Error::parse(Word("iceberg type"), 0,
                      Text::copy_unchecked(fmt::format("expected a decimal scale that fits 8 bits, got {}", scale)));
}

Error column_not_found_error(std::string_view name, std::span<const std::string_view> found, std::string_view at) {
  std::string list = "[";
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (i > 0) list += ", ";
    list += quoted(found[i]);
  }
  list += "]";
  return iceberg_codec_error(fmt::format("expected a column {} at {}, got {}", quoted_within(name), quoted_within(at), list));
}

Error commit_gave_up_error(uint32_t target_version, uint32_t conflicts, uint32_t last_seen) {
  return Error::conflict(Word::from_static("Iceberg metadata commit"),
                         Word::from_static("concurrent Iceberg metadata commit"),
                         Text::copy_unchecked(fmt::format("expected to commit version {}, got beaten {} times; last saw version {}",
                                                          target_version, conflicts, last_seen)));
}

}  // namespace kestrum::iceberg
