/*
 * Converts UUIDs between sixteen bytes and text. The reader gathers 32 digit values first and
 * pairs them into bytes at the end, so both text forms share one loop; its refusals are all worded
 * by uuid_parse_error.
 */
#include "kestrum/string/digits.h"
#include "kestrum/uuid/uuid.h"

#include <string>

#include "kestrum/error/quoted.h"
#include "kestrum/string/expected_got.h"

namespace kestrum::uuid {

namespace {

Error offset_error(std::string_view what, std::size_t offset, std::size_t length) {
  std::string detail(what);
  write_decimal(detail, offset);
  return uuid_parse_error(detail, length);
}

}  // namespace

// Builds the "got" half of the message, such as "a hyphen at 9 in 36 bytes".
Error uuid_parse_error(std::string_view detail, std::size_t length) {
  std::string got(detail);
  got.append(" in ");
  write_decimal(got, length);
  got.append(" bytes");
  return Error::invalid_record(
      Text::from_static("$"),
      Text::from_lossy(string::expected_got_message(
          "a UUID as sixteen bytes, 32 hexadecimal digits, or the 36-character hyphenated "
          "spelling",
          got)));
}

Result<UuidBytes> parse_uuid(std::string_view input) {
  UuidBytes out{};
  const std::size_t length = input.size();
  // Length decides before content, so sixteen characters of hexadecimal text are also taken as raw
  // bytes.
  if (length == 16) {
    for (std::size_t k = 0; k < 16; ++k) out[k] = static_cast<uint8_t>(input[k]);
    return out;
  }
  // The hyphen offsets of the 36-byte form, in the order they must come.
  static constexpr std::size_t kHyphens[4] = {8, 13, 18, 23};
  const bool hyphenated = length == kUuidTextLength;
  uint8_t digits[32];
  std::size_t count = 0;
  std::size_t hyphens = 0;
  for (std::size_t i = 0; i < length; ++i) {
    auto c = static_cast<unsigned char>(input[i]);
    if (hyphenated && c == '-') {
      // Hyphens must come in order: if offset 8 holds a digit, a hyphen at 13 is still compared
      // with 8 and refused. The count test comes first and keeps a fifth hyphen from reading past
      // the table.
      if (hyphens < 4 && i == kHyphens[hyphens]) {
        ++hyphens;
        continue;
      }
      return offset_error("a hyphen at ", i, length);
    }
    int value = string::hex_digit_value(c);
    if (value < 0) return offset_error("a non-hexadecimal byte at ", i, length);
    // Guards the digit buffer, and also catches a missing hyphen: 36 bytes with three hyphens
    // carry 33 digits.
    if (count == 32) return uuid_parse_error("more than 32 digits", length);
    digits[count++] = static_cast<uint8_t>(value);
  }
  if (count != 32) {
    std::string detail;
    write_decimal(detail, count);
    detail.append(" digits");
    return uuid_parse_error(detail, length);
  }
  for (std::size_t k = 0; k < 16; ++k) {
    // The first digit of a pair is the high nibble: "af" gives 10 * 16 + 15 = 175.
    out[k] = static_cast<uint8_t>(digits[2 * k] * 16 + digits[2 * k + 1]);
  }
  return out;
}

std::string_view format_uuid(const UuidBytes& uuid, char (&buffer)[kUuidTextLength]) noexcept {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t at = 0;
  for (std::size_t k = 0; k < 16; ++k) {
    // Before bytes 4, 6, 8 and 10 the text offset is 8, 13, 18 and 23. The 32 digits and four
    // hyphens fill the buffer exactly, with no terminator.
    if (k == 4 || k == 6 || k == 8 || k == 10) buffer[at++] = '-';
    buffer[at++] = kHex[uuid[k] >> 4];
    buffer[at++] = kHex[uuid[k] & 15];
  }
  return {buffer, kUuidTextLength};
}

Text format_uuid_text(const UuidBytes& uuid) {
  char buffer[kUuidTextLength];
  // Copies, because the view points into the local buffer.
  return Text::copy_unchecked(format_uuid(uuid, buffer));
}

}  // namespace kestrum::uuid
