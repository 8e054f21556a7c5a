#pragma once
// Rows written as text lines: each row's value in the column named body,
// followed by the record terminator.
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kestrum/error/error.h"

namespace kestrum::text {

struct BodyColumn {
  std::shared_ptr<arrow::Field> field;
  uint64_t index = 0;
};

// The first column named body (ASCII case ignored) of a UTF-8 string type,
// looked through dictionary encodings; refused at "$.body" otherwise.
Result<BodyColumn> find_body_column(const arrow::Schema& schema);

// Appends each row's body, then `terminator`, to `buffer`. With the default
// terminator a body may hold neither LF nor CR; with another it may not hold
// that terminator. Null and empty bodies are refused at "$[row].body"; the
// lines of the rows before a refused one stay appended.
Status write_body_rows(const BodyColumn& body, const arrow::RecordBatch& batch, bool default_terminator,
                       std::string_view terminator, std::string& buffer);

}  // namespace kestrum::text
