/*
 * Decides whether a value fits a string leaf, starting from text or from stored bytes.
 * string_value_from_bytes decodes by charset family and then calls check_string_value, so bytes
 * read back meet the same rules as new text. A zero bound is reported as a fault of the data type,
 * a misfit value as a fault of the record.
 */
#include "kestrum/leaf/string_value.h"

#include <string>

#include "kestrum/ascii/ascii.h"
#include "kestrum/charset/charset.h"
#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"
#include "kestrum/error/record_error.h"
#include "kestrum/string/expected_got.h"

namespace kestrum::string {

namespace {

Error value_error(std::string_view expected, std::string_view got) {
  return Error::invalid_record(Text::from_static("$"),
                               Text::from_lossy(expected_got_message(expected, got)));
}

// Cuts only the run at the end: "a\0b\0\0" becomes "a\0b". A value of nothing but NUL bytes
// becomes empty.
std::string_view without_trailing_nul(std::string_view bytes) noexcept {
  std::size_t end = bytes.size();
  while (end > 0 && bytes[end - 1] == '\0') --end;
  return bytes.substr(0, end);
}

}  // namespace

Result<Text> check_string_value(StringLayout layout, uint32_t bound, Text text) {
  const StringShape shape = string_shape(layout);
  const StringFamily family = string_family(layout);
  if (is_bounded_shape(shape) && bound == 0) {
    return Error::invalid_data_type("string",
                                    Text::from_static("expected a width of at least one byte, got 0"));
  }
  // Padding goes first, so that it neither trips the NUL test of an ASCII leaf nor counts towards
  // the bound. Text that really ended in NUL loses it too.
  if (shape == StringShape::Fixed) {
    std::string_view kept = without_trailing_nul(text.view());
    // The unchecked copy holds because dropping whole NUL bytes from the end of valid UTF-8 leaves
    // valid UTF-8. Text without padding is not copied.
    if (kept.size() != text.size()) text = Text::copy_unchecked(kept);
  }
  const std::string_view view = text.view();
  if (family == StringFamily::Ascii) {
    std::size_t nul = view.find('\0');
    if (nul != std::string_view::npos) {
      std::string got = "a NUL byte at ";
      write_decimal(got, nul);
      return value_error("US-ASCII text", got);
    }
    std::size_t high = ascii::find_non_ascii(view);
    if (high != std::string_view::npos) {
      TextFinding finding{TextFinding::Case::NonAscii, static_cast<uint8_t>(view[high]), high, 0};
      return value_error("US-ASCII text", describe_text_finding(finding));
    }
  }
  if (is_bounded_shape(shape)) {
    charset::Charset charset = string_family_charset(family);
    // Measured in the leaf's charset, not in the bytes of `view`: "é" counts 2 against a UTF-8
    // bound and 1 against a windows-1252 bound.
    uint64_t length = charset::encoded_length_in_charset(charset, view);
    if (length > bound) {
      std::string expected = "at most ";
      write_decimal(expected, bound);
      expected.append(" bytes of ").append(charset::charset_name(charset).view());
      std::string got;
      write_decimal(got, length);
      return value_error(expected, got);
    }
  }
  return text;
}

Result<Text> string_value_from_bytes(StringLayout layout, uint32_t bound, std::string_view bytes) {
  // Cut before decoding, so the padding never reaches the charset decoders.
  if (string_shape(layout) == StringShape::Fixed) bytes = without_trailing_nul(bytes);
  Text text;
  switch (string_family(layout)) {
    case StringFamily::Utf8: {
      KS_ASSIGN_OR_RETURN(text, charset::decode_charset_text(charset::Charset::Utf8, bytes));
      break;
    }
    case StringFamily::Ascii: {
      KS_ASSIGN_OR_RETURN(std::string_view checked, charset::check_us_ascii_bytes(bytes));
      text = Text::copy_unchecked(checked);
      break;
    }
    case StringFamily::Cp1252: {
      KS_ASSIGN_OR_RETURN(text, charset::decode_charset_text(charset::Charset::Cp1252, bytes));
      break;
    }
  }
  return check_string_value(layout, bound, std::move(text));
}

}  // namespace kestrum::string
