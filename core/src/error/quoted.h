#pragma once
// The quoted form of texts met at run time, used by every message of the
// system: a quotation mark, the characters with \" \\ \t \n \r \0 escaped and
// the characters that are not printable written as \u{hex}, a quotation mark.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kestrum/string/text.h"

namespace kestrum {

void write_quoted(std::string& out, std::string_view text);
std::string quoted(std::string_view text);

// The quoted form of at most `limit` bytes of `text`: the whole text when it
// fits, else its longest prefix ending on a character boundary, quoted, with
// "…" before the closing quotation mark. Messages quote long inputs this way
// (most with a limit of 64 bytes, some with 256).
void write_quoted_preview(std::string& out, std::string_view text, std::size_t limit);
std::string quoted_preview(std::string_view text, std::size_t limit);

// Decimal text of an unsigned number, appended.
void write_decimal(std::string& out, uint64_t value);

}  // namespace kestrum
