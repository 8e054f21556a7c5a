/*
 * Checks the text of business identifiers and builds the data type in which identifier maps are
 * written. A raw value goes through idmap_value_text, which filters out empty and null-like
 * values, lets check_identifier_text judge the rest, and turns a failure into a record error
 * through identifier_text_error. The accepted text is a view into the caller's buffer, so that
 * buffer has to outlive the result.
 */
#include "kestrum/idmap/idmap.h"

#include <algorithm>

#include <fmt/format.h>

#include "kestrum/error/panic.h"
#include "kestrum/field/field.h"
#include "kestrum/string/trim.h"

namespace kestrum::idmap {

using datatype::DataType;

// Bytes are checked before the length, so a 100-byte text with a control byte in it is reported as
// Control, not TooLong. Spaces inside the text are accepted, but "a\tb" fails with byte 0x09 at
// offset 1.
std::expected<std::string_view, IdentifierTextFailure> check_identifier_text(std::string_view raw,
                                                                            std::size_t maximum) noexcept {
  using Kind = IdentifierTextFailure::Kind;
  const std::string_view text = string::trim_ascii_white_space(raw);
  if (text.empty()) return std::unexpected(IdentifierTextFailure{Kind::Empty});
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The cast matters where char is signed: a byte such as 0xE9 would otherwise be negative, miss
    // the 0x80 test and be reported as a control byte.
    const auto b = static_cast<uint8_t>(text[i]);
    if (b >= 0x80) return std::unexpected(IdentifierTextFailure{Kind::NonAscii, b, i});
    if (b < 0x20 || b == 0x7F) return std::unexpected(IdentifierTextFailure{Kind::Control, b, i});
  }
  // The limit applies to the trimmed text, so 64 bytes with spaces around them pass a maximum of
  // 64.
  if (text.size() > maximum) return std::unexpected(IdentifierTextFailure{Kind::TooLong, 0, 0, text.size()});
  return text;
}

Error identifier_text_error(std::string_view raw_key, std::string_view label, std::size_t maximum,
                            const IdentifierTextFailure& failure) {
  using Kind = IdentifierTextFailure::Kind;
  // Describes what was found. For a 70-byte value the whole message reads "expected a value of 1
  // to 64 ASCII bytes, got 70 bytes".
  std::string got;
  switch (failure.kind) {
    case Kind::Empty: got = "\"\""; break;
    case Kind::NonAscii: got = fmt::format("a non-ASCII byte 0x{:02X} at {}", failure.byte, failure.offset); break;
    case Kind::Control: got = fmt::format("a control byte 0x{:02X} at {}", failure.byte, failure.offset); break;
    case Kind::TooLong: got = fmt::format("{} bytes", failure.length); break;
  }
  return Error::invalid_record(
      Text::from_lossy(raw_key),
      Text::from_lossy(fmt::format("expected {} of 1 to {} ASCII bytes, got {}", label, maximum, got)));
}

namespace {

bool is_null_marker(std::string_view text) noexcept {
  // The longest marker, "[n/a]", has 5 bytes. This test also keeps the loop inside the fixed
  // array, so a longer marker needs both sizes raised.
  if (text.size() > 5) return false;
  std::array<char, 5> lowered{};
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    lowered[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 0x20) : c;
  }
  const std::string_view word(lowered.data(), text.size());
  return word == "n/a" || word == "null" || word == "none" || word == "[n/a]";
}

}  // namespace

Result<std::optional<std::string_view>> idmap_value_text(std::string_view raw_key, std::string_view raw_value) {
  const std::string_view trimmed = string::trim_ascii_white_space(raw_value);
  // Markers are dropped before the identifier check because they would pass it as ordinary ASCII
  // text. The key is not checked here; it just labels the error.
  if (trimmed.empty() || is_null_marker(trimmed)) return std::optional<std::string_view>();
  auto checked = check_identifier_text(raw_value, kMaxValueBytes);
  if (!checked) return identifier_text_error(raw_key, "a value", kMaxValueBytes, checked.error());
  return std::optional<std::string_view>(*checked);
}

DataType idmap_datatype() {
  std::vector<field::Field> children;
  children.emplace_back(Text::from_static("key"), DataType::of(datatype::DataTypeKindTag::Utf8String), false);
  children.emplace_back(Text::from_static("value"), DataType::of(datatype::DataTypeKindTag::Utf8String), false);
  field::Field entries(Text::from_static("entries"), datatype::struct_datatype(std::move(children)), false);
  auto type = datatype::map_datatype(std::move(entries), true);
  // The entries field is built from constants above, so a refusal here means a broken program
  // rather than bad input.
  if (!type) panic("a non-null key-value entries field is a map");
  return *std::move(type);
}

}  // namespace kestrum::idmap
