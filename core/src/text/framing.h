#pragma once
// Logical-record framing: physical lines joined into logical records. With
// framing off every physical line is a record; with framing on a record
// starts at each line whose row header matches and collects the lines after
// it. Continuation lines are joined by one line feed, whatever terminator
// the input had, and only `max_record_byte_size` body bytes are kept (the
// rest is counted as dropped).
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/iobase/fwd.h"
#include "kestrum/text/lines.h"

namespace kestrum::text {

// A finished logical record.
struct LogicalRecord {
  // The physical line that opened the record.
  uint64_t first_line_index = 0;
  // The opening line's header part followed by the retained body.
  LineBody text;
  // Bytes of the header part at the start of `text`.
  uint64_t header_length = 0;
  // The opening line's captures (none when its header did not match).
  std::optional<std::vector<std::optional<CaptureRange>>> captures;
  // The bytes of all the record's lines plus one for every join.
  uint64_t byte_size = 0;
  // What the retained limit cut off; none when nothing was cut.
  std::optional<uint64_t> dropped_byte_size;
};

// The error of a line's column: an InvalidRecord at "$[index].column" whose
// reason ends with the physical line (index + 1) and the location read from,
// or "<anonymous>" without one.
Error line_column_error(uint64_t index, const std::optional<Text>& location, std::string_view column,
                        std::string_view detail);

class TextFraming {
 public:
  // `location` names the source in errors.
  TextFraming(std::unique_ptr<TextWindowReader> lines, std::optional<Text> location);

  // The next record, or none at the end of the input.
  Result<std::optional<LogicalRecord>> next_logical_record();
  // Plain lines handed straight to `sink` (TextWindowReader::take_plain_lines);
  // 0 once the records have ended or failed.
  Result<uint64_t> take_plain_lines(PlainLineSink& sink);
  // Plain lines gathered into a column (TextWindowReader::gather_plain_lines);
  // none once the records have ended or failed.
  Result<GatheredLines> gather_plain_lines(uint64_t rows, uint64_t workers, bool indices,
                                           std::optional<uint64_t> byte_bound, uint64_t row_bytes);

 private:
  struct Pending {
    uint64_t first_line_index = 0;
    LineBody text;
    uint64_t header_length = 0;
    std::optional<std::vector<std::optional<CaptureRange>>> captures;
    uint64_t byte_size = 0;
  };
  static Pending open_record(PhysicalLine line);
  Status append_continuation(Pending& record, const PhysicalLine& line) const;
  static Result<std::optional<LogicalRecord>> finish_logical_record(Pending record);

  std::unique_ptr<TextWindowReader> lines_;
  std::optional<Text> location_;
  std::optional<Pending> pending_;
  bool done_ = false;
};

// Options fit for framing a text read: framing on needs a row header, and a
// zero retained limit needs a row header to keep.
Status check_framing_options(const options::TextOptions& options);

// How many logical records the handle's text holds, framed as a read frames
// it but keeping no body.
Result<uint64_t> count_logical_records(const iobase::IOBase& handle, const options::TextOptions& options);

// Hands the text counts to the handle layer (once, at start-up).
void install_text_records() noexcept;

}  // namespace kestrum::text
