#pragma once
// The canonical text of terms: the fewest parentheses that keep the tree's
// shape, keywords in lower case, literals written so their data type
// survives, and names quoted wherever the grammar would not read them back
// bare. The parser reads this text back into an equal term.
#include <optional>
#include <string>
#include <string_view>

#include "kestrum/error/error.h"
#include "kestrum/expression/term.h"

namespace kestrum::expression {

// Appends the term's text; operands binding looser than `min_level` are
// parenthesised (callers outside pass 0).
void write_term_text(std::string& out, const Term& t, int min_level = 0);
std::string term_text(const Term& t);

// A literal's text: `'x'`, `null`, `true`, `5`, `1.5`, `int8 '5'`,
// `float64 'nan'`, `utf8 null`, or `cast(... as T)` for nested values.
void write_literal_text(std::string& out, const Scalar& value, const DataType& dtype);

// A name bare when it reads back bare, else in double quotes with inner
// double quotes doubled.
void write_identifier(std::string& out, std::string_view name);
// A name in double quotes, inner double quotes doubled.
void write_quoted_identifier(std::string& out, std::string_view name);
// A single-quoted text, inner single quotes doubled.
void write_string_literal(std::string& out, std::string_view text);
// "nan", "inf", "-inf", or the shortest digits that read back the same
// float: positional in [1e-4, 1e16) and for zero, else exponent form.
void write_float_text(std::string& out, double value);
// The plain text of a leaf value; nothing for nested values (and for null
// when `null_is_nothing`).
std::optional<std::string> value_text(const Scalar& value, bool null_is_nothing);
std::string bytes_to_hex(std::string_view bytes);

// `a.b[0]['k'][1:][x > 1]`: the first field segment bare, the rest as steps.
void write_segments_text(std::string& out, std::span<const FieldSegment> segments);
void write_segment_text(std::string& out, const FieldSegment& segment);
// The segments, then " as " and the alias when one is set.
std::string field_path_text(const FieldPath& path);

// A predicate segment attached to a computed term.
Error where_on_computed_error(const Term& predicate, const Term& term);

}  // namespace kestrum::expression
