#include "kestrum/error/iobase_errors.h"

#include <string>

#include "kestrum/string/expected_got.h"

namespace kestrum {

Error expected_got_text(std::string_view path, std::string_view expected, std::string_view actual) {
  return Error::invalid_record(Text::from_lossy(path),
                               Text::from_lossy(string::expected_got_message(expected, actual)));
}

Error expected_got_compact(std::string_view path, std::string_view expected, Text actual) {
  return expected_got_text(path, expected, actual.view());
}

Error expected_got_zero(std::string_view path, std::string_view expected) {
  return expected_got_text(path, expected, "0");
}

Error expected_got_u32(std::string_view path, std::string_view expected, uint32_t actual) {
  return expected_got_text(path, expected, std::to_string(actual));
}

}  // namespace kestrum
