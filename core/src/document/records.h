#pragma once
// A structured document (JSON, JSON lines, YAML, TOML) held by a handle,
// read as one column of record rows: every top-level value, line or
// document is a row, except that a content of exactly one sequence gives
// its items (for TOML, the member named like the root field, "row" when no
// field is declared). The root is the declared field, else inferred from
// the rows. The content coding is the one its first bytes show, the
// charset the declared one, else that of a byte-order mark, else UTF-8;
// the readers run under the fixed default limits.
//
// Thread-safety: no state of its own; the handle's operations lock as they
// do.
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <arrow/type_fwd.h>

#include "kestrum/document/format.h"
#include "kestrum/error/error.h"
#include "kestrum/field/field.h"
#include "kestrum/iobase/iobase.h"
#include "kestrum/scalar/scalar.h"
#include "kestrum/serie/serie.h"

namespace kestrum::document {

// The rows a list of values read in `format` holds (see above).
std::vector<Scalar> document_root_rows(std::vector<Scalar> values, Format format, std::string_view root_name);

// The handle's document as one column of the root field.
Result<serie::Serie> read_document_records(const iobase::IOBase& handle, const Field* declared);

// A JSON lines document of UTF-8 text read as batches of rows, so that a
// content of any length is read one run of whole lines (at most the input
// byte limit of one document) at a time; each line stays under the depth
// and node limits. Without a declared field the root is inferred over every
// line first, in a pass of its own. Nothing for another format or charset,
// which the whole-document read serves.
using RecordStream = std::pair<Field, std::shared_ptr<arrow::RecordBatchReader>>;
Result<std::optional<RecordStream>> read_json_lines_stream(const iobase::IOBase& handle, const Field* declared);

}  // namespace kestrum::document
