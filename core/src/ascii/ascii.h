#pragma once
// US-ASCII checks of short texts and stored values. All of them borrow their
// input, allocate nothing on success and may run on any thread.
#include <cstddef>
#include <optional>
#include <string_view>

#include "kestrum/error/error.h"

namespace kestrum::ascii {

// The offset of the first byte at or above 0x80, or npos. Whole 64-bit words
// are tested eight bytes at a time; the exact offset is then found byte by
// byte.
std::size_t find_non_ascii(std::string_view bytes) noexcept;

// Accepts a short piece of US-ASCII text: trailing NUL bytes are cut (they are
// the padding of fixed-width values), then the text must hold no NUL and no
// byte at or above 0x80 and, when a maximum is given, be at most that many
// bytes long. Answers the text without its padding, borrowed from `bytes`.
// A refusal is InvalidRecord at "$"; a NUL is reported before a non-ASCII
// byte, and either before the length.
Result<std::string_view> check_ascii_text(std::optional<std::size_t> maximum,
                                          std::string_view bytes);

}  // namespace kestrum::ascii
