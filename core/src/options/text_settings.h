#pragma once
// The setters of the text settings of TextOptions. Each checks its whole
// input before it changes anything: on failure the options keep every field.
#include <optional>
#include <string_view>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/options/record_options.h"

namespace kestrum::options {

// The default text settings (the same as TextOptions()).
TextOptions text_options_default();

// "keep", "drop" or "error", ignoring ASCII case and surrounding white space.
Result<LeadingFragment> parse_leading_fragment(std::string_view text);
// The text name of a treatment: "keep", "drop" or "error".
std::string_view leading_fragment_name(LeadingFragment treatment) noexcept;

// The longest byte pattern: its parse costs a few hundred bytes per byte.
inline constexpr uint64_t kByteRegexPatternBytes = uint64_t{256} << 10;
// The engine's memory for one byte pattern: its program and its automata.
inline constexpr uint64_t kByteRegexMemoryBytes = uint64_t{8} << 20;
// The search state a row header may need to find its named captures (a
// start and an end per group for every pending thread of a search).
inline constexpr uint64_t kRowHeaderMatchStateBytes = uint64_t{64} << 20;

// Compiles `pattern` over bytes within kByteRegexMemoryBytes; a failure is
// an InvalidRecord at `path`. Patterns longer than kByteRegexPatternBytes,
// and patterns of more optional pieces than the engine compiles in good
// time (regex/compiled.h), are refused as too large before compiling.
Result<ByteRegex> compile_byte_regex(std::string_view pattern, std::string_view path);

// Sets or clears the row header with its capture fields; named captures
// that the line's own columns use are refused, and so is a header whose
// captures need more than kRowHeaderMatchStateBytes of search state.
Status set_rowheader(TextOptions& options, std::optional<std::string_view> pattern);

enum class StripSide : uint8_t { Front, Back };
// Replaces the lstrip (Front) or rstrip (Back) patterns, in the order given.
Status set_strip(TextOptions& options, StripSide side, const std::vector<std::string_view>& patterns);

// The terminator bytes of a text with the escapes \n \r \t \0 \\ and \xNN.
Result<std::shared_ptr<const std::string>> parse_linesep(std::string_view text);
// A terminator given as bytes, taken byte for byte (never empty).
Result<std::shared_ptr<const std::string>> linesep_from_bytes(std::string_view bytes);

}  // namespace kestrum::options
