#pragma once
// Text lines a text reader answered, read as captured lines: the line's
// row-header captures state fields, its clock and identity carry over.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/fix/codec.h"
#include "kestrum/fix/message.h"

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

// A line's row-header captures get their column names first. A capture
// written "#name" restates a key the line may also state bare: it keeps its
// name when no bare capture states that key, is numbered after the indexed
// entries it joins ("Party[0]" after "Party[0]" and "Party[1]" becomes
// "Party[2]"), and otherwise yields to the bare capture, a disagreement
// between the two noted as an anomaly under the bare capture's name.

// One capture of a line: its name without the "#" mark, its value, and
// whether the mark was written.
struct LineCapture {
  std::string_view name;
  std::string_view value;
  bool marked = false;
};

// The column a capture makes: under its own name, under `renamed`, or none.
struct CaptureColumn {
  enum class Kind : uint8_t { Own, Renamed, None };
  Kind kind = Kind::Own;
  std::string renamed;
};

// One entry per capture, in order. Names meet loosely (ASCII case, spaces,
// "-" and "_" aside) on their bases, the part before a trailing "[n]"; a
// bare capture whose value is one of the codec's null spellings hides no
// twin. Never fails: a twin that states another value than its bare key
// appends one anomaly to `anomalies`, and the bare key holds.
std::vector<CaptureColumn> capture_columns(const CodecOptions& codec, std::span<const LineCapture> captures,
                                           std::vector<FixAnomaly>& anomalies);

}  // namespace kestrum::fix
