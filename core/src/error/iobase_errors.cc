/*
 * Joins expected and actual into one reason and pairs it with the path, converting both lossily,
 * never rejecting bytes.
 */
#include "kestrum/error/iobase_errors.h"

#include <string>

#include "kestrum/string/expected_got.h"

namespace kestrum {

Error expected_got_text(std::string_view path, std::string_view expected, std::string_view actual) {
  return Error::invalid_record(Text::from_lossy(path),
                               Text::from_lossy(string::expected_got_message(expected, actual)));
}

}  // namespace kestrum
