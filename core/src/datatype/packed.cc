/*
 * Decides which data types pack into a 128-bit integer and converts between text and that integer.
 * packing_subject reduces a data type to a code or a fixed width, packed_ascii_width turns that
 * into a byte width or an error, and the two byte functions work at such a width. The first
 * character becomes the most significant byte, so at one width the integers sort as the bytes do.
 */
#include "kestrum/datatype/packed.h"

#include <algorithm>

#include <fmt/format.h>

#include "kestrum/ascii/ascii.h"
#include "kestrum/datatype/datatype.h"
#include "kestrum/error/panic.h"
#include "kestrum/error/try.h"
#include "kestrum/leaf/string_value.h"
#include "kestrum/messages/expected.h"

namespace kestrum::enums {

std::optional<uint32_t> packed_code_width(AsciiCode code) noexcept {
  switch (code) {
    case AsciiCode::Country: return 2;
    case AsciiCode::Ccy: return 3;
    case AsciiCode::Mic: return 4;
    case AsciiCode::Cfi: return 6;
    case AsciiCode::Side: return 8;
    case AsciiCode::TimeInForce: return 8;
    case AsciiCode::State: return 10;
    case AsciiCode::Sedol: return 7;
    case AsciiCode::Cusip: return 9;
    case AsciiCode::Isin: return 12;
    case AsciiCode::Figi: return 12;
    // With no width for these two, packed_ascii_width refuses them.
    case AsciiCode::Bloomberg:
    case AsciiCode::Unit:
      return std::nullopt;
  }
  return std::nullopt;
}

Result<uint32_t> packed_ascii_width(const PackingSubject& subject) {
  // A subject with a code does not fall back to its fixed width; a code without a packing width
  // goes straight to the error.
  if (subject.code) {
    if (auto w = packed_code_width(*subject.code)) return *w;
  } else if (subject.fixed_ascii_width && *subject.fixed_ascii_width <= kMaxPackedWidth) {
    return *subject.fixed_ascii_width;
  }
  return Error::invalid_data_type(
      "ascii", messages::expected_got_message(
                   fmt::format("a fixed US-ASCII string of at most {} bytes, or a registered code", kMaxPackedWidth),
                   subject.text_form));
}

PackingSubject packing_subject(const datatype::DataType& type, std::string_view text_form) {
  using datatype::DataTypeId;
  PackingSubject subject{std::nullopt, std::nullopt, text_form};
  switch (type.id()) {
    case DataTypeId::Country: subject.code = AsciiCode::Country; break;
    case DataTypeId::Ccy: subject.code = AsciiCode::Ccy; break;
    case DataTypeId::MicCode: subject.code = AsciiCode::Mic; break;
    case DataTypeId::CfiCode: subject.code = AsciiCode::Cfi; break;
    case DataTypeId::Side: subject.code = AsciiCode::Side; break;
    case DataTypeId::State: subject.code = AsciiCode::State; break;
    case DataTypeId::TimeInForce: subject.code = AsciiCode::TimeInForce; break;
    case DataTypeId::IsinCode: subject.code = AsciiCode::Isin; break;
    case DataTypeId::CusipCode: subject.code = AsciiCode::Cusip; break;
    case DataTypeId::SedolCode: subject.code = AsciiCode::Sedol; break;
    case DataTypeId::BloombergCode: subject.code = AsciiCode::Bloomberg; break;
    case DataTypeId::FIGICode: subject.code = AsciiCode::Figi; break;
    case DataTypeId::Unit: subject.code = AsciiCode::Unit; break;
    // The width is passed on unchecked; packed_ascii_width applies the limit.
    case DataTypeId::FixedAsciiString: subject.fixed_ascii_width = type.width_word(); break;
    default: break;
  }
  return subject;
}

Result<uint32_t> packed_ascii_width(const datatype::DataType& type) {
  // Held in a named local so that the view handed on stays valid until any error message is built.
  const std::string text = type.to_string();
  return packed_ascii_width(packing_subject(type, text));
}

std::array<uint8_t, 16> u128_big_endian(u128 value) noexcept {
  std::array<uint8_t, 16> out{};
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<uint8_t>(value);
    value >>= 8;
  }
  return out;
}

std::string u128_decimal(u128 value) {
  // The loop below yields no digits for zero, which would give an empty string.
  if (value == 0) return "0";
  std::string out;
  while (value != 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

Result<std::string> packed_ascii_bytes(uint32_t width, u128 packed) {
  KS_ASSERT(width <= kMaxPackedWidth, "a packing width is at most 16 bytes");
  const std::array<uint8_t, 16> bytes = u128_big_endian(packed);
  // The text sits in the low bytes: width 3 skips 13 bytes, and 0x555344 reads as "USD". At width
  // 2 the 0x55 falls in the skipped part and is an error.
  const std::size_t lead = kMaxPackedWidth - width;
  for (std::size_t i = 0; i < lead; ++i) {
    if (bytes[i] != 0) {
      return Error::invalid_record(
          Text::from_static("$"),
          messages::expected_got_message(fmt::format("ASCII text of at most {} bytes", width),
                                         fmt::format("the integer {}, which is wider than the width",
                                                     u128_decimal(packed))));
    }
  }
  // The explicit length keeps zero bytes, so padded text comes back with its padding.
  return std::string(reinterpret_cast<const char*>(bytes.data()) + lead, width);
}

u128 pack_ascii_bytes(std::string_view bytes, uint32_t width) {
  // The loop reads exactly width bytes, so a longer text would lose its tail.
  KS_ASSERT(width <= kMaxPackedWidth && bytes.size() <= width, "a packed text fits its packing width");
  u128 value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    // Short text is padded with zero bytes on the right: "USD" at width 4 gives 0x55534400. The
    // unsigned cast keeps a byte above 127 from sign-extending over the earlier ones.
    value = (value << 8) | (i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0u);
  }
  return value;
}

}  // namespace kestrum::enums
