#pragma once
// Charsets: the thirteen text encodings the system reads and writes itself,
// their names and aliases, and the conversion of stored bytes into the UTF-8
// text the system works with (and back).
//
// Decoders append to a caller-owned UTF-8 buffer. Strict decoding stops at
// the first byte it cannot read and answers a Codec error naming the byte
// offset (counted from the start of the bytes given to that one call); lossy
// decoding puts U+FFFD in place of what it cannot read and never fails.
//
// The nine single-byte code pages share ASCII for the bytes 0x00 to 0x7F;
// their high halves are tables written by tools/gen_single_byte_tables.py
// from Python's codecs.
//
// Every function here is a pure function of its arguments and may run on any
// thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrum/error/error.h"
#include "kestrum/string/word.h"

namespace kestrum::charset {

enum class Charset : uint8_t {
  Utf8,
  Utf16Le,
  Utf16Be,
  Ascii,
  Latin1,
  Latin2,
  Latin9,
  Cp1250,
  Cp1251,
  Cp1252,
  Cp437,
  Cp850,
  MacRoman,
};
inline constexpr int kCharsetCount = 13;

// The canonical name ("utf-8", "windows-1252"), the charset's only text form.
Word charset_name(Charset charset) noexcept;

// Reads a charset name: Unicode white space is trimmed from both ends, then
// the rest is compared, ignoring the case of ASCII letters, with the canonical
// names and then with the known aliases. A text that names none is a Parse
// error of target "charset" at position 0.
Result<Charset> parse_charset(std::string_view text);

// ---- Error builders ----------------------------------------------------------
// Each answers a Codec error whose format is the charset (or codec) name.

// A byte the charset does not assign ("got 0x8d").
Error error_unassigned_byte(Word charset, uint64_t position, uint8_t byte);
// A character the charset cannot hold, its code point unpadded ("got U+20AC",
// "got U+E9").
Error error_unencodable_scalar(Word charset, uint64_t position, char32_t scalar);
// A UTF-16 surrogate unit without its partner ("got the lone unit 0xdc00").
Error error_lone_surrogate(Word charset, uint64_t position, uint16_t unit);
// The input ended inside a unit of `what` ("a whole UTF-8 sequence").
Error error_expected_got_end(Word charset, uint64_t position, Word what);

// ---- Decoding ----------------------------------------------------------------

enum class ByteOrder : uint8_t { Little, Big };

// Appends the text of `bytes` to `buffer`, or fails at the first byte that
// cannot be read. On failure, UTF-8 has appended nothing; the other charsets
// keep what they decoded before the failing byte.
Status decode_charset_strict(Charset charset, std::string_view bytes, std::string& buffer);

// Appends the text of `bytes`, each unreadable part becoming U+FFFD: a
// maximal invalid UTF-8 subpart, a US-ASCII byte of 0x80 or above, a byte a
// single-byte code page leaves unassigned, a lone UTF-16 surrogate or odd
// final byte.
void decode_charset_lossy(Charset charset, std::string_view bytes, std::string& buffer);

Status decode_utf16_strict(ByteOrder order, std::string_view bytes, std::string& buffer);
void decode_utf16_lossy(ByteOrder order, std::string_view bytes, std::string& buffer);

// A single-byte code page with passthrough: an unassigned byte becomes the
// character of its own value (U+0080 to U+00FF). Never fails.
void decode_single_byte_passthrough(Charset charset, std::string_view bytes, std::string& buffer);

// Decodes the first `complete_length` bytes of a chunk of a charset byte
// stream (the caller keeps a cut sequence for the next chunk). Strict: the
// first unreadable byte fails, at its offset plus `stream_position`; when
// the chunk holds more than its complete part, the whole chunk is decoded
// once more and that failure, if any, is the one reported. Lenient: UTF-8
// and US-ASCII copy well-formed UTF-8 and read every byte of an ill-formed
// part as windows-1252 with passthrough; UTF-16 replaces lone surrogates
// and an odd byte; single-byte pages pass unassigned bytes through.
Status decode_charset_chunk(Charset charset, bool lenient, std::string_view chunk, std::size_t complete_length,
                            uint64_t stream_position, std::string& buffer);

// Decodes the bytes of one whole value into a new text (strict).
Result<Text> decode_charset_text(Charset charset, std::string_view bytes);

// Decodes the bytes of one string value without refusing any: valid UTF-8
// declared as UTF-8 or US-ASCII is kept as it is; otherwise UTF-8 and
// US-ASCII read each ill-formed byte as windows-1252, UTF-16 replaces what it
// cannot read with U+FFFD, and a single-byte page reads an unassigned byte
// as the character of its own value (0x81 gives U+0081).
Text decode_charset_lenient(Charset charset, std::string_view bytes);

// ---- Encoding ----------------------------------------------------------------

// The bytes of `text` in `charset`. UTF-8 and valid US-ASCII answer a view of
// `text` itself; the other charsets write into `scratch` and answer a view of
// it. A character the charset lacks is error_unencodable_scalar at the
// character's byte offset in `text`.
Result<std::string_view> encode_text_charset(Charset charset, std::string_view text,
                                             std::string& scratch);
// Appends the bytes of `text` in `charset` to `out` (UTF-8 by copying; UTF-16
// without a byte-order mark). On failure nothing is appended.
Status encode_text_into(Charset charset, std::string_view text, std::string& out);

// Accepts stored bytes as US-ASCII text (NUL passes); a byte at or above 0x80
// is the unassigned-byte Codec error of "us-ascii".
Result<std::string_view> check_us_ascii_bytes(std::string_view bytes);

// Accepts UTF-8 text for storage as US-ASCII (NUL passes); the first
// character above U+007F is a Codec error of "us-ascii" naming the code point
// in at least four digits ("got U+00E9").
Result<std::string_view> check_us_ascii_text(std::string_view text);

// The number of bytes `text` takes once encoded in `charset`: its own length
// for UTF-8, two or four bytes a character for UTF-16, one byte a character
// otherwise (whether or not the charset holds the character). Never fails.
uint64_t encoded_length_in_charset(Charset charset, std::string_view text) noexcept;

// ---- windows-1252 ------------------------------------------------------------

// The character of a windows-1252 byte, or nothing for the five unassigned
// bytes 0x81, 0x8D, 0x8F, 0x90 and 0x9D.
std::optional<char32_t> windows_1252_char(uint8_t byte) noexcept;

}  // namespace kestrum::charset
