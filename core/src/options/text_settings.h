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

// Compiles `pattern` over bytes; a failure is an InvalidRecord at `path`.
Result<ByteRegex> compile_byte_regex(std::string_view pattern, std::string_view path);

// Sets or clears the row header with its capture fields; named captures
// that the line's own columns use are refused.
Status set_rowheader(TextOptions& options, std::optional<std::string_view> pattern);

enum class StripSide : uint8_t { Front, Back };
// Replaces the lstrip (Front) or rstrip (Back) patterns, in the order given.
Status set_strip(TextOptions& options, StripSide side, const std::vector<std::string_view>& patterns);

// The terminator bytes of a text with the escapes \n \r \t \0 \\ and \xNN.
Result<std::shared_ptr<const std::string>> parse_linesep(std::string_view text);
// A terminator given as bytes, taken byte for byte (never empty).
Result<std::shared_ptr<const std::string>> linesep_from_bytes(std::string_view bytes);

}  // namespace kestrum::options
