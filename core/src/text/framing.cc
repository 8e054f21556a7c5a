/*
 * Joins physical lines into logical records and counts them. The reader yields one line at a time;
 * a matching header opens a pending record, later lines are appended to it, and it is finished
 * when the next header or the end of the input shows that nothing more belongs to it. Once `done_`
 * is set, no further record is returned and the plain-line shortcuts answer with nothing. Byte
 * counts are kept apart from the retained text, so a limit can shorten the text without losing the
 * true size.
 */
#include "kestrum/text/framing.h"

#include <limits>
#include <string>

#include "kestrum/error/try.h"
#include "kestrum/iobase/iobase.h"
#include "kestrum/iobase/location.h"
#include "kestrum/iobase/record_frame.h"
#include "kestrum/uri/uri.h"
#include "kestrum/text/source.h"

namespace kestrum::text {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

Text index_path(uint64_t index, std::string_view tail) {
  std::string path = "$[";
  path.append(std::to_string(index));
  path.append("]");
  path.append(tail);
  return Text::copy_unchecked(path);
}

}  // namespace

Error line_column_error(uint64_t index, const std::optional<Text>& location, std::string_view column,
                        std::string_view detail) {
  std::string path = "$[";
  path.append(std::to_string(index));
  path.append("].");
  path.append(column);
  std::string reason(detail);
  reason.append(" in physical line ");
  // At the largest index adding 1 would wrap to 0, so the number stays at the maximum.
  reason.append(std::to_string(index == kMax ? kMax : index + 1));
  reason.append(" of ");
  reason.append(location ? location->view() : std::string_view("<anonymous>"));
  return Error::invalid_record(Text::copy_unchecked(path), Text::copy_unchecked(reason));
}

TextFraming::TextFraming(std::unique_ptr<TextWindowReader> lines, std::optional<Text> location)
    : lines_(std::move(lines)), location_(std::move(location)) {}

TextFraming::Pending TextFraming::open_record(PhysicalLine line) {
  Pending record;
  record.first_line_index = line.index;
  record.header_length = line.header_length;
  record.captures = std::move(line.captures);
  record.byte_size = line.byte_size;
  record.text = std::move(line.body);
  return record;
}

Status TextFraming::append_continuation(Pending& record, const PhysicalLine& line) const {
  // The first test keeps byte_size + 1 from wrapping inside the second.
  if (record.byte_size > kMax - 1 || record.byte_size + 1 > kMax - line.byte_size) {
    return Error::invalid_record(index_path(record.first_line_index, ".body"),
                                 Text::from_static("decoded text record exceeds u64::MAX bytes"));
  }
  // The size grows by the whole line and its join, whatever the limit keeps. With limit 5, a
  // 3-byte header, 4 body bytes and a following line of 3, byte_size goes from 7 to 11; the line
  // feed fills the last place, no byte of the line is kept, and finishing reports 11 - 8 = 3
  // dropped.
  record.byte_size += line.byte_size + 1;
  const std::optional<uint64_t>& limit = lines_->options().max_record_byte_size;
  const uint64_t body = record.text.size() - record.header_length;
  if (!limit || body < *limit) record.text.append("\n");
  std::string_view bytes = line.body.bytes();
  if (limit) {
    const uint64_t now = record.text.size() - record.header_length;
    const uint64_t room = now >= *limit ? 0 : *limit - now;
    bytes = bytes.substr(0, std::min<uint64_t>(room, bytes.size()));
  }
  // A join always owns its bytes, even when nothing follows the line feed.
  record.text.own();
  record.text.append(bytes);
  return ok();
}

Result<std::optional<LogicalRecord>> TextFraming::finish_logical_record(Pending record) {
  // A record is empty by its full size, not by its retained text, so one whose body was cut away
  // entirely still counts.
  if (record.byte_size == 0) return std::optional<LogicalRecord>();
  const uint64_t length = record.text.size();
  if (length > std::numeric_limits<uint32_t>::max()) {
    return Error::invalid_record(Text::from_static("$.body"),
                                 Text::copy_unchecked("expected a range addressable in 32 bits, got 0.." +
                                                      std::to_string(length)));
  }
  LogicalRecord done;
  done.first_line_index = record.first_line_index;
  done.header_length = record.header_length;
  done.captures = std::move(record.captures);
  done.byte_size = record.byte_size;
  if (record.byte_size > length) done.dropped_byte_size = record.byte_size - length;
  done.text = std::move(record.text);
  return std::optional<LogicalRecord>(std::move(done));
}

// With framing on, the record handed back is the one before the line just read. For lines H1, x,
// H2 the first call returns H1 joined with x and holds H2; the second call meets the end and
// returns H2.
Result<std::optional<LogicalRecord>> TextFraming::next_logical_record() {
  const options::TextOptions& o = lines_->options();
  for (;;) {
    if (done_) return std::optional<LogicalRecord>();
    if (lines_->failed()) {
      done_ = true;
      return std::optional<LogicalRecord>();
    }
    Result<std::optional<PhysicalLine>> next = lines_->next_physical_line();
    if (!next) {
      // With framing, a read error ends the records, since the lost line could have belonged to
      // the pending one. Without it a later call may go on, unless the reader reports itself
      // failed.
      if (o.framing) done_ = true;
      return std::move(next).error();
    }
    if (!*next) {
      done_ = true;
      if (!pending_) return std::optional<LogicalRecord>();
      Pending last = std::move(*pending_);
      pending_.reset();
      return finish_logical_record(std::move(last));
    }
    PhysicalLine line = std::move(**next);
    if (!o.framing) {
      KS_ASSIGN_OR_RETURN(std::optional<LogicalRecord> record, finish_logical_record(open_record(std::move(line))));
      if (record) return record;
      continue;
    }
    if (line.header_matched) {
      // The new record takes the pending place before the old one is finished, so it is kept even
      // if finishing the old one returns an error.
      std::optional<Pending> previous = std::move(pending_);
      pending_ = open_record(std::move(line));
      if (!previous) continue;
      KS_ASSIGN_OR_RETURN(std::optional<LogicalRecord> record, finish_logical_record(std::move(*previous)));
      if (record) return record;
      continue;
    }
    if (pending_) {
      Status joined = append_continuation(*pending_, line);
      if (!joined) {
        done_ = true;
        return std::move(joined).error();
      }
      continue;
    }
    switch (o.leading_fragment) {
      case options::LeadingFragment::Keep: {
        Pending record = open_record(std::move(line));
        // No header matched, so the whole text counts as body toward the limit, and later
        // unmatched lines join this record.
        record.header_length = 0;
        record.captures.reset();
        pending_ = std::move(record);
        continue;
      }
      case options::LeadingFragment::Drop:
        continue;
      case options::LeadingFragment::Error: {
        done_ = true;
        return line_column_error(line.index, location_, "body", "expected the leading physical line to match rowheader");
      }
    }
  }
}

Result<uint64_t> TextFraming::take_plain_lines(PlainLineSink& sink) {
  // A pending record must come out before any later line, so the shortcut yields nothing while one
  // is held.
  if (done_ || pending_ || lines_->failed()) return uint64_t{0};
  return lines_->take_plain_lines(sink);
}

Result<GatheredLines> TextFraming::gather_plain_lines(uint64_t rows, uint64_t workers, bool indices,
                                                      std::optional<uint64_t> byte_bound, uint64_t row_bytes) {
  if (done_ || pending_ || lines_->failed()) return GatheredLines();
  return lines_->gather_plain_lines(rows, workers, indices, byte_bound, row_bytes);
}

Status check_framing_options(const options::TextOptions& options) {
  if (options.framing && !options.rowheader) {
    return Error::invalid_record(Text::from_static("$.rowheader"),
                                 Text::from_static("logical-record framing requires a rowheader expression"));
  }
  if (options.max_record_byte_size == uint64_t{0} && !options.rowheader) {
    return Error::invalid_record(
        Text::from_static("$.max_record_byte_size"),
        Text::from_static("expected a retained record limit that keeps a body, got 0 with no rowheader to retain"));
  }
  return ok();
}

Result<uint64_t> count_logical_records(const iobase::IOBase& handle, const options::TextOptions& options) {
  // Checked before the limit is set to 0 below; done afterwards, the check would refuse a plain
  // read that has no rowheader.
  KS_TRY(check_framing_options(options));
  auto counting = std::make_shared<options::TextOptions>(options);
  counting->start_rownum.reset();
  counting->parse_mtime = false;
  // The edge patterns stay: a line they strip to nothing is no record when
  // read, so it is none when counted either.
  counting->max_record_byte_size = 0;
  std::optional<Text> location;
  // The location ends up in error texts, so secrets in the url are masked first.
  if (std::optional<uri::Url> url = handle.url()) location = Text::copy_unchecked(iobase::mask_secrets(url->to_string()));
  TextFraming framing(std::make_unique<TextWindowReader>(handle_text_source(handle), std::move(counting)),
                      std::move(location));
  uint64_t count = 0;
  for (;;) {
    KS_ASSIGN_OR_RETURN(std::optional<LogicalRecord> record, framing.next_logical_record());
    if (!record) return count;
    if (count == kMax) {
      return Error::invalid_record(Text::from_static("$"), Text::from_static("logical row count exceeds u64::MAX"));
    }
    ++count;
  }
}

}  // namespace kestrum::text
