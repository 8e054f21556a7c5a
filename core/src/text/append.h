#pragma once
// Text records written as lines: each row's body and the record terminator,
// in the charset the handle's media type names, appended after what the
// handle stores (its last line completed first when it lacks a terminator).
#include <arrow/type_fwd.h>

#include <memory>
#include <string>

#include "kestrum/charset/charset.h"
#include "kestrum/coding/stream.h"
#include "kestrum/error/error.h"
#include "kestrum/iobase/fwd.h"
#include "kestrum/local/held_bytes.h"
#include "kestrum/options/record_options.h"

namespace kestrum::text {

// Every row of every batch as a line in `charset` into `sink`, in stream
// order. The sink is neither flushed nor finished.
Status write_text_records_into(arrow::RecordBatchReader& reader, const options::TextOptions& options,
                               charset::Charset charset, coding::ByteSink& sink);

// The lines of every row, in `charset`, in one buffer.
Result<std::string> render_text_records(arrow::RecordBatchReader& reader, const options::TextOptions& options,
                                        charset::Charset charset);

// The lines of every row in `charset`, coded whole in `coding` at `level`:
// the bytes a handle stores for them. A failure answers no bytes.
Result<std::string> encode_text_lines(arrow::RecordBatchReader& reader, const options::TextOptions& options,
                                      charset::Charset charset, coding::ContentEncoding coding, uint8_t level);

// Replaces the handle's content with the reader's rows as lines, in the
// charset and content coding its media type names; the text is rendered
// whole before the handle is touched.
Status write_text_records(iobase::IOBase& handle, std::shared_ptr<arrow::RecordBatchReader> reader,
                          const options::TextOptions& options);

// Appends the reader's rows to the handle as lines. A coded handle has its
// whole content rebuilt and replaced; any other is written at its end. When
// `exclusive` (the caller holds off every other writer) a failed append puts
// the content back to its previous length; otherwise the lines go in one
// append at the end as it stands when they are written.
Status append_text_records(iobase::IOBase& handle, std::shared_ptr<arrow::RecordBatchReader> reader,
                           const options::TextOptions& options, bool exclusive);

// The reader's rows as the lines the handle stores (in the charset its
// media type names), pulled to the end and held beside `file_path` (in
// the temporary folder when it is empty) until they are appended.
Result<local::HeldBytes> hold_text_records(const iobase::IOBase& handle, arrow::RecordBatchReader& reader,
                                           const options::TextOptions& options, const std::string& file_path);

// Appends held lines after what the handle stores, as an exclusive append
// does (the caller holds off every other writer): the last stored line
// completed first, a coded handle's content rebuilt and replaced whole, and
// a failed append putting the content back to its previous length.
Status append_held_text_records(iobase::IOBase& handle, const local::HeldBytes& lines,
                                const options::TextOptions& options);

}  // namespace kestrum::text
