#pragma once
// Compact JSON text: the pieces every JSON writer of the system shares
// (escaped strings, the float text, 128-bit integers) and the writer of
// document trees.
//
// Thread-safety: pure functions over the caller's buffer.
#include <cstdint>
#include <string>
#include <string_view>

#include "kestrum/error/error.h"

namespace kestrum::json {

class DocumentNode;

// Writers of nested values refuse values nested deeper than this before
// they write anything.
inline constexpr uint64_t kWriterNestingLimit = 128;

// Appends `text` as a JSON string: quotation marks around the UTF-8 bytes,
// with the quotation mark, the backslash and the bytes below 0x20 escaped
// (\b \t \n \f \r, the rest as \u00xx); every other byte, 0x7F and the solidus
// included, is copied unchanged.
void write_json_string(std::string& out, std::string_view text);

// Appends the JSON text of a finite double: the shortest digits that read
// back as the same double, in plain form ("0.0", "100.0", "0.00001234",
// "123.456") when the decimal exponent of the first digit is between -5 and
// 15, otherwise in exponent form ("1e+16", "1.5e-7"); a negative value,
// negative zero included, starts with "-". Answers false, writing nothing,
// for an infinity or a NaN.
[[nodiscard]] bool write_json_f64(std::string& out, double value);

// Appends a finite double in positional decimal notation, never with an
// exponent, with the shortest round-trip digits, and ".0" when the text has
// no decimal point ("38.0", "0.0000001", "18446744073709552000.0"); the form
// in which refusal messages show a floating-point number.
void write_plain_f64(std::string& out, double value);

// Decimal text of 128-bit integers, "-" before a negative one.
void write_u128(std::string& out, unsigned __int128 value);
void write_i128(std::string& out, __int128 value);

// Appends the compact JSON text of a document tree. Refuses, as Codec
// errors of the format "json" at position 0, a tree nested deeper than 128
// levels ("nesting depth limit exceeded while encoding", before anything is
// written) and a float that is infinite or not a number ("JSON cannot
// represent a non-finite float"; what was written before it stays).
Status write_document_json(std::string& out, const DocumentNode& node);

}  // namespace kestrum::json
