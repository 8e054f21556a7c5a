/*
 * Builds invalid-value record errors with the path fixed at "$". Each overload turns its actual
 * value into text and hands it to invalid_at_root, so numbers and kind names share one error form.
 */
#include "kestrum/arrow/value_errors.h"

#include <limits>
#include <string>

#include "kestrum/json/writer.h"

namespace kestrum::arrow_bridge {

namespace {

ArrowRecordError invalid_at_root(std::string_view expected, std::string actual) {
  return ArrowRecordError::invalid_value(Text::from_static("$"), Text::copy_unchecked(expected),
                                         Text::copy_unchecked(actual));
}

}  // namespace

ArrowRecordError error_invalid_value(std::string_view expected, std::string_view actual) {
  return invalid_at_root(expected, std::string(actual));
}
// Separate overloads by width and sign let an argument match without conversion, so negative
// numbers and values above 2^63 - 1 print as they are.
ArrowRecordError error_invalid_value(std::string_view expected, uint64_t actual) {
  return invalid_at_root(expected, std::to_string(actual));
}
ArrowRecordError error_invalid_value(std::string_view expected, int64_t actual) {
  return invalid_at_root(expected, std::to_string(actual));
}
ArrowRecordError error_invalid_value(std::string_view expected, uint32_t actual) {
  return invalid_at_root(expected, std::to_string(actual));
}
// Narrower integers such as uint8_t promote to int and land here.
ArrowRecordError error_invalid_value(std::string_view expected, int32_t actual) {
  return invalid_at_root(expected, std::to_string(actual));
}
ArrowRecordError error_invalid_value(std::string_view expected, unsigned __int128 actual) {
  // std::to_string has no 128-bit overload, so the JSON writer puts the digits into a local
  // string.
  std::string text;
  json::write_u128(text, actual);
  return invalid_at_root(expected, std::move(text));
}
ArrowRecordError error_invalid_value(std::string_view expected, __int128 actual) {
  std::string text;
  json::write_i128(text, actual);
  return invalid_at_root(expected, std::move(text));
}

}  // namespace kestrum::arrow_bridge
