#pragma once
// JSON lines read as record rows without a value tree in between: each line
// is tokenized once into a flat tape, the struct root is inferred from the
// tapes by the rules of serie inference (the same types, child order and
// nullability), and the tapes are written straight into Arrow builders of
// that root.
//
// The road takes only content whose answer it knows to be the general
// road's: every line one JSON object of booleans, numbers that fit 64 bits,
// text, nulls, arrays and non-empty objects, no line deeper than a few dozen
// levels or past the node limit, no repeated key, every column of one kind
// (a column of whole numbers and floats is a float column). For anything
// else (a fault, a limit, a refusal of inference, an empty content, a
// content of one array) it answers nothing, and the caller reads the text
// on the general road, which words every fault.
//
// A text of 512 KiB or more is cut at line feeds into runs (at most 8) of
// at least 256 KiB that scoped workers tokenize side by side (all joined
// before the call returns; they touch nothing of Python); inference and
// building follow in line order on the calling thread.
//
// Thread-safety: a pure function of its arguments.
#include <optional>
#include <string_view>

#include "kestrum/json/parser.h"
#include "kestrum/serie/serie.h"

namespace kestrum::document {

// The rows of the JSON lines `text` under an inferred root "row", or nothing
// when the text is outside this road (see above). The input byte limit and
// the per-line depth and node limits of `limits` bound what it takes;
// max_documents bounds the count of non-blank lines.
std::optional<serie::Serie> json_lines_rows_direct(std::string_view text, const json::DocumentLimits& limits);

}  // namespace kestrum::document
