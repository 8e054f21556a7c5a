#pragma once
// Short values carried as one unsigned 128-bit integer whose big-endian bytes
// are the value's bytes, right-aligned: US-ASCII codes (padded with trailing
// NUL bytes to their packing width) and digest values. The integer is the
// same in every process, so it can serve as an enum member and inside stable
// hashes.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrum/error/error.h"

namespace kestrum::datatype {
class DataType;
}

namespace kestrum::enums {

using u128 = unsigned __int128;

// The registered code kinds.
enum class AsciiCode : uint8_t { Country, Ccy, Mic, Cfi, Side, TimeInForce, State, Sedol, Cusip, Isin, Figi,
                                 Bloomberg, Unit };

// The packing width of a code kind; nullopt for the codes that do not pack
// (bloomberg and unit).
std::optional<uint32_t> packed_code_width(AsciiCode code) noexcept;

// What packing needs to know of a data type: the code kind it is, or the
// width of a fixed_ascii data type, and its text form for refusals.
struct PackingSubject {
  std::optional<AsciiCode> code;
  std::optional<uint32_t> fixed_ascii_width;
  std::string_view text_form;
};

inline constexpr uint32_t kMaxPackedWidth = 16;

// The width the subject packs to: a packing code's width, or the width of a
// fixed_ascii data type of at most 16 bytes. Everything else is refused with
// InvalidDataType of kind "ascii".
Result<uint32_t> packed_ascii_width(const PackingSubject& subject);

// The `width` bytes a packed integer carries, padding included. An integer
// with a non-zero byte before them is refused with InvalidRecord at "$".
Result<std::string> packed_ascii_bytes(uint32_t width, u128 packed);

// The packed integer of `bytes` (at most `width` bytes) padded with NUL
// bytes to `width`.
u128 pack_ascii_bytes(std::string_view bytes, uint32_t width);

// What packing knows of a data type: its code kind or fixed_ascii width.
PackingSubject packing_subject(const datatype::DataType& type, std::string_view text_form);
// The packing width of a data type (see the PackingSubject form).
Result<uint32_t> packed_ascii_width(const datatype::DataType& type);

// The 16 big-endian bytes of an integer, and its decimal text.
std::array<uint8_t, 16> u128_big_endian(u128 value) noexcept;
std::string u128_decimal(u128 value);

}  // namespace kestrum::enums
