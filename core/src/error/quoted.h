#pragma once
// The quoted form of texts met at run time, used by every message of the
// system: a quotation mark, the characters with \" \\ \t \n \r \0 escaped and
// the characters that are not printable written as \u{hex}, a quotation mark.
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrum {

void write_quoted(std::string& out, std::string_view text);
std::string quoted(std::string_view text);

// Decimal text of an unsigned number, appended.
void write_decimal(std::string& out, uint64_t value);

}  // namespace kestrum
