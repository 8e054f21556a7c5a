#pragma once
// One value written as a document of one of the four formats, as UTF-8
// text: JSON compact or laid out (wire::write_json_value), JSON lines (each
// item of a sequence, or the one value, on a line of its own, ended by a
// line feed), YAML in block layout ended by a line feed, TOML whose root
// must be a record or a string-keyed mapping. Every writer refuses a value
// nested deeper than 128 levels before writing anything ("nesting depth
// limit exceeded while encoding"); failures are Codec errors at 0 under
// "json", "yaml" or "toml".
//
// Thread-safety: pure functions; the value is only read.
#include <string>

#include "kestrum/document/format.h"
#include "kestrum/error/error.h"
#include "kestrum/scalar/scalar.h"
#include "kestrum/wire/json_value.h"

namespace kestrum::document {

using wire::JsonIndent;

// Appends the document to `out`. `indent` lays out JSON and the JSON lines
// items (a laid-out item spans several lines) and sets the YAML step (two
// spaces unless a count of spaces is given); TOML ignores it.
Status encode_document_into(std::string& out, const Scalar& value, Format format, JsonIndent indent = {});
Result<std::string> encode_document(const Scalar& value, Format format, JsonIndent indent = {});

// A writer's finished text, for a caller that wants it as a string: the
// buffer itself when it is UTF-8. Any other buffer is dropped, not repaired,
// and refused with a Codec error "text" at 0: "expected UTF-8 output, got "
// and why the bytes are not UTF-8 ("invalid utf-8 sequence of N bytes from
// index I" or "incomplete utf-8 byte sequence from index I").
Result<std::string> text_output_string(std::string buffer);

}  // namespace kestrum::document
