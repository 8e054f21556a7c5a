#pragma once
// Percent escapes of URI components: which bytes may stand literally in a
// component, decoding escaped text for a caller that asks for plain text, and
// escaping plain text as one path segment or as a path from a platform path.
// Components are stored escaped; nothing here runs implicitly.
// Pure functions, safe on any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrum/error/error.h"
#include "kestrum/string/text.h"
#include "kestrum/string/word.h"

namespace kestrum::uri {

// Path characters: ASCII letters and digits and !$&'()*+,-./:;=@_~.
bool is_uri_char(uint8_t byte) noexcept;
// Authority characters: the path characters without "/", with "[" and "]".
bool is_authority_char(uint8_t byte) noexcept;
// Query and fragment characters: the path characters and "?".
bool is_query_char(uint8_t byte) noexcept;
// ASCII letters and digits and -._~.
bool is_unreserved_char(uint8_t byte) noexcept;

// Checks one component: every "%" starts an escape of two hexadecimal
// digits, every other byte is ASCII and passes `allowed`. Failures are Parse
// errors of `target` at `base` plus the offset in `text`.
Status scan_component(std::string_view text, bool (*allowed)(uint8_t), Word target, uint64_t base);

// The component checks of URI text: Parse errors of target "uri" at
// `offset` plus the byte's offset for the path and the authority; the query
// or fragment check answers the text with its escapes in upper case (nothing
// for no text), its errors of `target` at the byte's offset in the text.
Status check_uri_path_chars(std::string_view text, uint64_t offset);
Status check_uri_authority_chars(std::string_view text, uint64_t offset);
Result<std::optional<Text>> check_uri_query_chars(std::optional<std::string_view> text, Word target);

// The component with the two digits after every "%" in upper case; `text`
// itself (no copy) when no escape holds a lower-case letter.
Text normalize_escapes(const Text& text);

// Decodes escapes; bytes other than escapes stay as they are and "+" stays
// "+". The text itself when it holds no "%". Parse errors of `target`.
Result<Text> percent_decode(const Text& text, Word target);

// The bytes `text` spells with its escapes decoded (one pass: "%2541" is
// "%41"). A "%" without two hexadecimal digits is a Parse error of `target`
// at its offset; `check`, when given, sees every decoded byte with the
// offset of its "%" and may refuse it.
using EscapedByteCheck = Status (*)(char byte, uint64_t at, Word target);
Result<std::string> decode_escape_bytes(std::string_view text, Word target, EscapedByteCheck check = nullptr);

// The offset in escaped text of the byte that produced decoded byte `index`.
std::size_t escaped_offset(std::string_view escaped, std::size_t index) noexcept;

// Escapes "%", "/" and every byte outside the path characters, so that the
// result stands as one path segment; `text` itself when nothing needs it.
Text percent_encode_component(const Text& text);

// The path of a platform path: "/" first when `leading_slash`; the first byte
// upper-cased when `drive`; "%" as "%25", "\" as "/", path characters kept,
// every other byte escaped with upper-case digits.
std::string encode_path_bytes(std::string_view bytes, bool leading_slash, bool drive);

// Appends "%" and the two upper-case hexadecimal digits of `byte`.
void append_escape(std::string& out, uint8_t byte);

}  // namespace kestrum::uri
