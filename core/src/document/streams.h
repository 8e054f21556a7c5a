#pragma once
// Documents pulled one at a time from a byte source: JSON lines (a value per
// non-blank line), JSON value sequences (whitespace-separated values) and
// YAML document streams, read under the document limits. The byte budget
// (max_input_bytes) and the document count hold for the whole stream, the
// depth and node limits for each document; byte positions in failures count
// from the start of the stream, as the whole-input readers count them.
//
// JSON lines keep only the line being read; a JSON value sequence keeps the
// value being read and the bytes read ahead of it (positions, line numbers
// and columns of a failure are those of the whole text); YAML documents are
// parsed as their bytes arrive.
// Reads are made in pieces of 8 KiB; a source failure ends the stream with
// that failure. After a failure or the end, every pull answers the end.
#include <cstdint>
#include <memory>
#include <optional>

#include "kestrum/coding/stream.h"
#include "kestrum/document/format.h"
#include "kestrum/error/error.h"
#include "kestrum/json/parser.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::document {

class DocumentStream {
 public:
  virtual ~DocumentStream() = default;
  // The next document, a failure, or none at the end.
  virtual Result<std::optional<Scalar>> next() = 0;
};

// The stream of `format` over `source`; TOML, always one document, is
// refused ("TOML supports exactly one document").
Result<std::unique_ptr<DocumentStream>> open_document_stream(std::unique_ptr<coding::ByteSource> source,
                                                             Format format, const json::DocumentLimits& limits);

// Every byte of `source`, at most `limit` + 1 of them (so that an input
// over the limit is told from one at it).
Result<std::string> read_capped(coding::ByteSource& source, uint64_t limit);

}  // namespace kestrum::document
