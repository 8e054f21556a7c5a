#pragma once
// Text record reads: the text line reader over decoded bytes, and the record
// batch reader that turns its lines into Arrow rows of the read's column
// catalogue. Columns are known before any byte is read.
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "kestrum/coding/stream.h"
#include "kestrum/error/error.h"
#include "kestrum/field/field.h"
#include "kestrum/iobase/fwd.h"
#include "kestrum/media_type/media_type.h"
#include "kestrum/options/record_options.h"
#include "kestrum/text/catalogue.h"
#include "kestrum/text/line.h"
#include "kestrum/text/lines.h"

namespace kestrum::text {

// The lines of decoded UTF-8 bytes, framed as the options say. Every line
// carries the source and the handle mtime it was read under.
class TextLineReader {
 public:
  // The next line, or none at the end. After a failure only the end follows.
  Result<std::optional<TextLine>> next();
  // The next record as framing gives it (an empty one refused as next()
  // refuses it), for readers that want its bytes alone.
  Result<std::optional<LogicalRecord>> next_record();
  // Under options that leave lines as they stand (plain_lines), the bodies
  // of the next records handed straight to `sink`; see
  // TextWindowReader::take_plain_lines. 0 under any other options.
  Result<uint64_t> take_plain_records(PlainLineSink& sink);
  // Under the same options, the bodies of the next records gathered into a
  // column; see TextWindowReader::gather_plain_lines. None under any other.
  Result<GatheredLines> gather_plain_records(uint64_t rows, uint64_t workers, bool indices,
                                             std::optional<uint64_t> byte_bound, uint64_t row_bytes);
  const std::shared_ptr<const options::TextOptions>& options() const noexcept { return options_; }
  const LineSourcePtr& source() const noexcept { return source_; }
  const std::optional<int64_t>& handle_mtime() const noexcept { return mtime_; }

 private:
  friend Result<std::unique_ptr<TextLineReader>> open_text_line_reader(std::unique_ptr<coding::ByteSource>,
                                                                        LineSourcePtr, std::optional<int64_t>,
                                                                        const options::TextOptions&);
  TextLineReader() = default;

  std::shared_ptr<const options::TextOptions> options_;
  LineSourcePtr source_;
  std::optional<int64_t> mtime_;
  std::unique_ptr<TextFraming> framing_;
};

// Checks the options (their catalogue), then reads `decoded` as lines.
Result<std::unique_ptr<TextLineReader>> open_text_line_reader(std::unique_ptr<coding::ByteSource> decoded,
                                                              LineSourcePtr source, std::optional<int64_t> mtime,
                                                              const options::TextOptions& options);

// The lines of the handle's text, framed as the options say, each naming
// the handle as its source (and its modification time when the options
// parse one). Framing without a row header is refused before anything is
// read; the reader owns its source.
Result<std::unique_ptr<TextLineReader>> open_handle_text_lines(const iobase::IOBase& handle,
                                                               const options::TextOptions& options);

struct TextRecordReader {
  field::Field root;
  std::shared_ptr<arrow::RecordBatchReader> reader;
};

// The text records of `stored` (the stored bytes, content codings and charset
// still as `media` declares them). Refuses framing without a row header
// before anything is read.
Result<TextRecordReader> open_text_record_reader(std::unique_ptr<coding::ByteSource> stored,
                                                 const media_type::MediaType& media, LineSourcePtr source,
                                                 std::optional<int64_t> mtime, const options::TextOptions& options);

// The batch reader over a line reader: batches of at most `batch_rows` rows
// that close early once their estimated bytes reach `byte_bound`. An error
// follows the rows read before it, as their own batch, and ends the stream.
Result<std::shared_ptr<arrow::RecordBatchReader>> text_batch_reader(std::unique_ptr<TextLineReader> lines,
                                                                    CataloguePtr catalogue, const field::Field& root,
                                                                    uint64_t batch_rows,
                                                                    std::optional<uint64_t> byte_bound);

// The rows per batch the options ask for: one when a row bound is set
// without a byte bound, else batch_row_size (0 counts as 1), else 65,536.
uint64_t text_batch_rows(const options::TextOptions& options) noexcept;

}  // namespace kestrum::text
