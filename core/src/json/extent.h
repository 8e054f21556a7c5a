#pragma once
// The extent of one JSON value in a longer text: where a value that starts
// at a given offset ends, found by a flat scan with its own bracket stack
// (no recursion, no nesting bound), checking only the syntax needed to find
// the end. The document tree reader (parser.h) then reads the value's bytes
// in full under its limits. Faults are reported in the serialisation
// framework's words ("EOF while parsing a list", "expected value",
// "expected `,` or `]`", "trailing characters"...) with a line and a column
// (both from 1) over the whole text.
//
// Thread-safety: a pure function over borrowed bytes.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

namespace kestrum::json {

struct ExtentFault {
  std::string_view reason;  // a static text
  uint64_t line = 0;
  uint64_t column = 0;
};

// The offset just past the value that begins at `start` (which is no
// whitespace). A value that does not delimit itself (a number or a literal)
// must be followed by whitespace, the end, or one of [ ] { } , : and the
// quotation mark ("trailing characters"); the value's bytes must be UTF-8
// ("invalid unicode code point").
std::expected<std::size_t, ExtentFault> scan_json_value_extent(std::string_view input, std::size_t start);

// The byte offset a fault's line and column name, at most input.size():
// line 0 gives 0; line 1 gives column - 1; a later line the offset of the
// (line - 1)-th line feed plus the column.
uint64_t extent_fault_offset(std::string_view input, uint64_t line, uint64_t column) noexcept;

}  // namespace kestrum::json
