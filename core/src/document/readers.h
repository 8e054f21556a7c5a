#pragma once
// Structured-text documents read into values under DocumentLimits: one
// document, or every document an input holds, in each of the four formats.
// The JSON readers sit on the system's own parser (json/parser.h); YAML and
// TOML text goes through their readers (yaml/, toml/), whose mappings and
// tables come back here as records when every key is text.
//
// Failures are Codec errors under "json" (JSON lines too), "yaml" or "toml":
// "input byte limit exceeded" at the limit itself, checked before anything
// is read; "document limit exceeded" at the start of the document one past
// max_documents; the readers' own reasons at byte offsets of the whole input.
//
// Thread-safety: pure functions of their arguments.
#include <cstdint>
#include <string_view>
#include <vector>

#include "kestrum/document/format.h"
#include "kestrum/error/error.h"
#include "kestrum/json/parser.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::document {

using json::DocumentLimits;

// The conversion of one document tree: its format label, the limits and the
// count of nodes converted so far (saturating).
struct ConversionContext {
  Word label;
  DocumentLimits limits;
  uint64_t nodes = 0;
};

// A parsed tree as a value: a node deeper than max_depth (the root at 0)
// fails "nesting depth limit exceeded", the node past max_nodes (keys
// count) "decoded node limit exceeded", both at 0; arrays become sequences,
// objects records (fields by name).
Result<Scalar> document_to_value(const json::DocumentNode& node, uint64_t depth, ConversionContext& context);

// Mappings whose keys are all text become records, at every depth (YAML and
// TOML trees come as mappings); a repeated name fails "record contains a
// duplicate field name" under `label`.
Result<Scalar> records_from_text_mappings(Scalar value, Word label);

// One JSON document as a value; the _at form moves Codec positions by `base`.
Result<Scalar> json_document_value(std::string_view bytes, const DocumentLimits& limits);
Result<Scalar> json_document_value_at(std::string_view bytes, const DocumentLimits& limits, uint64_t base);

// One document per line: blank lines (spaces, tabs, CR, LF) skipped and not
// counted, one CR before the line feed dropped, positions from the input's
// start.
Result<std::vector<Scalar>> parse_json_lines(std::string_view bytes, const DocumentLimits& limits);

// A run of JSON values one after another ("1 2", "[1][2]", "{}\n{}"), each
// found by the extent scanner and read by the parser; scanner faults read
// "{reason} at line {L} column {C}".
Result<std::vector<Scalar>> parse_json_stream(std::string_view bytes, const DocumentLimits& limits);

// One document of `format`: JSON lines as one sequence of its lines' values.
// `bytes_checked` says the input is known to be UTF-8 (a text), which spares
// TOML its check ("input is not valid UTF-8" at the first bad byte).
Result<Scalar> read_one_document(std::string_view bytes, Format format, const DocumentLimits& limits,
                                 bool bytes_checked = false);
// Every document of `format` in order; TOML always gives exactly one.
Result<std::vector<Scalar>> read_all_documents(std::string_view bytes, Format format, const DocumentLimits& limits,
                                               bool bytes_checked = false);

}  // namespace kestrum::document
