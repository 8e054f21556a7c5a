#pragma once
// Text lines a text reader answered, read as captured lines: the line's
// row-header captures state fields, its clock and identity carry over.
#include <optional>

#include "kestrum/error/error.h"
#include "kestrum/fix/codec.h"

namespace kestrum::text {
struct TextLine;
}

namespace kestrum::fix {

// What the line states beside its body: each capture under the codec's
// target at its position, the version a beginstring capture states, the
// line's clock and identity. A clock that cannot be read is the error.
Result<LineFacts> text_line_facts(const CodecOptions& codec, const text::TextLine& line);

// The messages of one text line: nothing for an empty body; a body that
// cannot be read answers one "unknown" message carrying the line's facts.
Result<std::optional<LineReading>> parse_text_line(const CodecOptions& codec, const text::TextLine& line);

}  // namespace kestrum::fix
