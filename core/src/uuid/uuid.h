#pragma once
// UUID text and bytes: the one reader of UUIDs given as bytes or text and the
// one writer of the canonical text. A UUID is 16 bytes; byte k is written as
// the hexadecimal digits at positions 2k and 2k+1 (hyphens not counted), high
// nibble first. Version and variant bits are not looked at. Pure functions,
// safe on any thread.
#include <array>
#include <cstdint>
#include <string_view>

#include "kestrum/error/error.h"

namespace kestrum::uuid {

using UuidBytes = std::array<uint8_t, 16>;

// The length of the canonical text: 8-4-4-4-12 lower-case digits.
inline constexpr std::size_t kUuidTextLength = 36;

// Reads a UUID, choosing the form by the input's length alone: exactly 16
// bytes are the UUID as they stand; exactly 36 bytes are the hyphenated form
// (hyphens at offsets 8, 13, 18 and 23 only); any other length must be 32
// hexadecimal digits. Digits of either case are accepted; nothing is trimmed.
// A refusal is InvalidRecord at "$". Allocates only for a refusal.
Result<UuidBytes> parse_uuid(std::string_view input);

// Writes the canonical text into the caller's buffer and answers it.
std::string_view format_uuid(const UuidBytes& uuid, char (&buffer)[kUuidTextLength]) noexcept;

// The canonical text as a new Text.
Text format_uuid_text(const UuidBytes& uuid);

// The refusal of parse_uuid: "expected <the three forms>, got {detail} in
// {length} bytes" at the path "$".
Error uuid_parse_error(std::string_view detail, std::size_t length);

}  // namespace kestrum::uuid
