#pragma once
// Serie readers over Arrow record-batch readers, and chunked columns from any
// source of chunks. A reader compiles its cast once, before any batch is
// pulled, and applies it to every batch; nothing here pulls a batch.
#include <arrow/type_fwd.h>

#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "kestrum/cast/options.h"
#include "kestrum/chunked_serie/chunked_serie.h"
#include "kestrum/error/record_error.h"
#include "kestrum/serie/reader.h"

namespace kestrum::cast {

using serie::SerieReader;

// A reader of `reader`'s batches as record columns of `root` (without one,
// the record "row" over the stream's schema), each batch cast into the root.
// The reader is owned from here on, and released when this fails.
ArrowResult<SerieReader> reader_from_arrow_reader(std::optional<Field> root,
                                                  std::shared_ptr<arrow::RecordBatchReader> reader,
                                                  const CastOptions& options);

// The reader as an Arrow record-batch reader: the inner reader itself when
// nothing is cast, else one that casts batch by batch; the held columns as
// one batch each; nothing for a finished reader. Failures of a pull travel as
// external Arrow errors, after which a cast stream yields nothing more; a
// held column that makes no batch is consumed, and the next pull goes on
// with the column after it.
std::shared_ptr<arrow::RecordBatchReader> reader_into_arrow_reader(SerieReader reader);

// A reader over record columns of `root` held in memory.
ArrowResult<SerieReader> reader_from_record_columns(Field root, std::vector<serie::Serie> columns);

}  // namespace kestrum::cast
