#include "kestrum/iceberg/errors.h"

#include <fmt/format.h>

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

}  // namespace kestrum::iceberg
