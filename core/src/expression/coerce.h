#pragma once
// Short value conversions that evaluation, the Avro container code and the
// Iceberg data-file records call on single values. Each gives a converted
// value or nothing; none fails. Pure; callable from any thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "kestrum/int256/int256.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::expression {

// The number of characters (Unicode scalar values) of a text as an i64
// scalar, capped at the i64 maximum; the fallback when there is no text.
Scalar text_length(std::optional<std::string_view> text, Scalar fallback);
// The character count of UTF-8 bytes: every byte that is not a continuation
// byte starts one.
uint64_t count_characters(std::string_view text) noexcept;

// Whether the value is an integer that lies within the signed 64-bit range.
bool fits_i64(const Scalar& value) noexcept;

// An integer value that is zero or more (a u128 below 2^127); else nothing.
std::optional<int256::int128> non_negative_integer(const Scalar& value) noexcept;

// The integer that a text spells: an optional "+" or "-" and one or more
// ASCII digits, nothing else; nothing on any other text or on overflow.
std::optional<int256::int128> parse_whole_number(std::string_view text) noexcept;

// A utf8 value of the text; the fallback when it is absent.
Scalar optional_text(std::optional<Text> text, Scalar fallback);
// A binary value of the bytes (inline up to 30 bytes, else shared); the
// fallback when they are absent.
Scalar optional_bytes(std::optional<std::string_view> bytes, Scalar fallback);

}  // namespace kestrum::expression
