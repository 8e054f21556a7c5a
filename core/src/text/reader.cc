/*
 * Turns decoded text into Arrow record batches, one row per logical record. A TextLineReader
 * frames the bytes into records, and TextBatchReader pulls from it and fills one column per
 * catalogue entry. Plain lines and reads that need little more than the body go straight from
 * bytes into a body column, while the rest become TextLines from which the columns are built. On
 * both routes a bad row shortens the batch, the good rows go out first, and the error is held for
 * the next pull. The end of the file opens readers, writes and appends, and hands these entry
 * points to iobase as a table.
 */
#include "kestrum/text/reader.h"

#include <arrow/array.h>
#include <arrow/array/util.h>
#include <arrow/builder.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kestrum/arrow/errors.h"
#include "kestrum/arrow/schema.h"
#include "kestrum/coded/coded.h"
#include "kestrum/local/writers_turn.h"
#include "kestrum/local/transfer_leftovers.h"
#include "kestrum/error/try.h"
#include "kestrum/iobase/iobase.h"
#include "kestrum/iobase/record_frame.h"
#include "kestrum/options/commit_splitter.h"
#include "kestrum/parallel/threads.h"
#include "kestrum/string/fold.h"
#include "kestrum/text/append.h"
#include "kestrum/text/catalogue.h"
#include "kestrum/text/plain_events.h"
#include "kestrum/text/source.h"

namespace kestrum::text {
namespace {

using datatype::DataTypeKindTag;

// Rows per batch when the options name none. It also caps how many rows are reserved up front and
// how long a cached null column is made, so a huge requested batch size doesn't allocate for rows
// that may not come.
constexpr uint64_t kDefaultBatchRows = 65536;
// Batches of fewer rows take their bodies line by line.
constexpr uint64_t kGatherRows = 1024;

Error arrow_error(const arrow::Status& status) { return Error::arrow(status); }

// One batch's lines and what their columns share: the hash codes and the
// identities are derived once per line however many columns read them.
struct BatchLines {
  // Stays at full length while a batch is built, even when `limit` drops, so that row numbers keep
  // pointing at the same line in the vectors beside it.
  std::vector<TextLine> lines;
  std::size_t limit = 0;  // rows kept: the first failing row ends the batch there
  // The error of row `limit`, set together with it; empty while no row has failed.
  std::optional<Error> failure;

  // Empty until a column first asks for it, then one entry per line. An entry holds the line's own
  // error, which counts against the batch only when a column reads that row.
  std::vector<Result<uint64_t>> hashes;
  std::vector<Result<uuid::UuidBytes>> curruuids;

  // Keeps the earliest failure only. With 10 lines, a column failing at row 7 sets the limit to 7;
  // a later column failing at row 3 lowers it to 3 and replaces the error, and a failure at row 5
  // after that is ignored. Columns built before the limit fell are longer than it and are cut in
  // build().
  void fail(std::size_t row, Error error) {
    if (row >= limit) return;
    limit = row;
    failure = std::move(error);
  }
};

// Which catalogue columns a read computes: every one, unless the options'
// selection publishes only some and nothing is declared to cast onto; then
// those the selection and the filter read. The others are left null, and
// the selection drops them before any caller sees a batch.
std::vector<bool> computed_columns(const ColumnCatalogue& catalogue, const options::TextOptions& options) {
  std::vector<bool> computed(catalogue.size(), true);
  const expression::Selector& select = options.select;
  // A declared field may cast from columns the selection doesn't mention, so nothing can be
  // skipped then.
  if (options.field || select.is_all()) return computed;
  std::vector<Text> read;
  if (select.projections().empty()) {
    // Every column but the excluded ones.
    for (const ColumnSpec& spec : catalogue) read.push_back(spec.name);
    // Excluded names are blanked in place, not erased, because `read` and the catalogue share
    // positions here and erasing would shift the ones still to be compared.
    for (std::size_t c = 0; c < catalogue.size(); ++c) {
      for (const Text& excluded : select.exclude()) {
        if (string::equal_ignoring_ascii_case(catalogue[c].name.view(), excluded.view())) read[c] = Text();
      }
    }
  } else {
    read = select.read_columns();
  }
  // A filter needs its columns even when the selection excludes them or leaves them out, so its
  // names are added after the exclusions have been applied.
  if (!options.filter.is_trivially_true()) {
    for (Text& name : expression::referenced_column_names(options.filter.term())) read.push_back(std::move(name));
  }
  // The result is one flag per catalogue position, matched by name without regard to ASCII case. A
  // name that fits no catalogue column is passed over here without an error.
  for (std::size_t c = 0; c < catalogue.size(); ++c) {
    bool wanted = false;
    for (const Text& name : read) {
      wanted = wanted || string::equal_ignoring_ascii_case(catalogue[c].name.view(), name.view());
    }
    computed[c] = wanted;
  }
  return computed;
}

// Appends plain line bodies to a batch's body column, valid UTF-8 as it
// stands and anything else with its invalid sequences replaced, until the
// batch holds its rows or its byte bound; with `indices`, each line's
// number goes there too.
class BodySink final : public PlainLineSink {
 public:
  // Keeps references to the builder and the index list, so both must outlive the sink.
  BodySink(arrow::StringBuilder& bodies, uint64_t batch_rows, std::optional<uint64_t> byte_bound,
           uint64_t fixed_row_bytes, std::vector<uint64_t>* indices)
      : bodies_(bodies),
        batch_rows_(batch_rows),
        byte_bound_(byte_bound),
        fixed_row_bytes_(fixed_row_bytes),
        indices_(indices) {}

  // Sets the counters to what the batch already holds. One sink serves several calls within a
  // batch, and its limits apply to the batch as a whole, not to a single call.
  void start(uint64_t rows, uint64_t estimate) noexcept {
    rows_ = rows;
    estimate_ = estimate;
  }
  uint64_t estimate() const noexcept { return estimate_; }
  uint64_t rows() const noexcept { return rows_; }

  // Returns whether another line is wanted. The line passed in has been taken even when the answer
  // is false, so a caller must count it and must not offer it again.
  Result<bool> take(std::string_view body, bool valid, uint64_t index) override {
    arrow::Status s;
    uint64_t size = body.size();
    // `valid` spares a second scan of bytes the caller has already checked; without it the body is
    // checked here.
    if (valid || is_valid_utf8(body)) {
      // Within the reserved room the body goes in without a status.
      if (bodies_.length() < bodies_.capacity() &&
          body.size() <= static_cast<uint64_t>(bodies_.value_data_capacity() - bodies_.value_data_length())) {
        // UnsafeAppend checks no room, so both the row slot and the body's bytes must fit what is
        // reserved, which is what the condition above tests.
        bodies_.UnsafeAppend(body);
      } else {
        s = bodies_.Append(body);
      }
    } else {
      // Replacing invalid sequences can change the length, so the size counted below is that of
      // the decoded text and not of the input.
      scratch_.clear();
      append_lenient_utf8(body, scratch_);
      size = scratch_.size();
      s = bodies_.Append(scratch_);
    }
    if (!s.ok()) return arrow_bridge::error_from_arrow_status(std::move(s));
    if (indices_ != nullptr) indices_->push_back(index);
    // The weight of a row is its fixed bytes, its body and 16 more. With two columns the fixed
    // part is 48, so a 36-byte body adds 100, and a bound of 1000 stops the batch after the tenth
    // such row.
    if (byte_bound_) estimate_ += fixed_row_bytes_ + size + 16;
    ++rows_;
    // Both limits are tested after the row is in, so a batch gets at least one row even when that
    // row alone is over the byte bound.
    if (rows_ >= batch_rows_) return false;
    return !(byte_bound_ && estimate_ >= *byte_bound_);
  }

 private:
  arrow::StringBuilder& bodies_;
  uint64_t batch_rows_;
  std::optional<uint64_t> byte_bound_;
  uint64_t fixed_row_bytes_;
  uint64_t rows_ = 0;
  uint64_t estimate_ = 0;
  std::vector<uint64_t>* indices_;
  // Reused between lines so that decoding invalid bodies doesn't allocate a string for each.
  std::string scratch_;
};

class TextBatchReader final : public arrow::RecordBatchReader {
 public:
  // The deriver and the computed flags are initialised through `lines_` and `catalogue_`, so those
  // members must stay declared ahead of them. A batch size of 0 is raised to 1, since a batch
  // without rows would read as the end of the stream.
  TextBatchReader(std::unique_ptr<TextLineReader> lines, CataloguePtr catalogue, std::shared_ptr<arrow::Schema> schema,
                  uint64_t batch_rows, std::optional<uint64_t> byte_bound)
      : lines_(std::move(lines)),
        catalogue_(std::move(catalogue)),
        schema_(std::move(schema)),
        batch_rows_(std::max<uint64_t>(batch_rows, 1)),
        byte_bound_(byte_bound),
        deriver_(*lines_->options()),
        computed_(computed_columns(*catalogue_, *lines_->options())) {
    // One parser per capture column in catalogue order, made for the uncomputed ones too; build()
    // counts through them in the same order.
    for (const ColumnSpec& spec : *catalogue_) {
      if (spec.kind != ColumnKind::Capture) continue;
      parsers_.emplace_back(spec.dtype, lines_->options()->timezone);
    }
    // Fixed bytes of a row: 16 per identity, 8 per clock, count and code
    // offset, 1 per validity byte.
    fixed_row_bytes_ = 8 * catalogue_->size() + 16 * 2;
    // When the body and the dropped count are all a read computes, records
    // go straight into the columns without becoming lines.
    bytes_only_ = true;
    for (std::size_t c = 0; c < catalogue_->size(); ++c) {
      const ColumnKind kind = (*catalogue_)[c].kind;
      // Columns that are not computed come out as nulls and need no line, so they don't stand in
      // the way of the direct route.
      if (computed_[c] && kind != ColumnKind::Body && kind != ColumnKind::DroppedByteSize) bytes_only_ = false;
    }
    // Plain lines take the same road, their event columns computed column
    // by column from the bodies and the line numbers.
    workers_ = lines_->options()->max_row_size ? 1 : parallel::worker_count(std::nullopt);
    // Engaging this member is also the switch: ReadNext and the collecting code test it to choose
    // the direct route and to know that line numbers are needed.
    if (!bytes_only_ && plain_lines(*lines_->options())) {
      plain_events_.emplace(*lines_->options(), lines_->source(), lines_->handle_mtime(), workers_);
    }
  }

  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }

  // The order of the tests matters: a failure held back from the last batch comes out before the
  // finished flag is looked at, then every later pull reports the end. The end is an OK status
  // with a null batch.
  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* out) override {
    out->reset();
    if (pending_) {
      Error error = std::move(*pending_);
      pending_.reset();
      finished_ = true;
      return arrow_bridge::external_arrow_status(std::move(error));
    }
    if (finished_) return arrow::Status::OK();
    if (bytes_only_ || plain_events_) return read_record_bytes(out);
    // The member is reused so that the line vector keeps its capacity from batch to batch.
    BatchLines& batch = batch_;
    batch.lines.clear();
    batch.failure.reset();
    uint64_t estimate = 0;
    for (;;) {
      // Tested before the next line is pulled, and only once a line is held, so a line larger than
      // the bound still goes out, in a batch of its own if it comes first.
      if (!batch.lines.empty() && byte_bound_ && estimate >= *byte_bound_) break;
      Result<std::optional<TextLine>> next = lines_->next();
      // A read failure with no lines held is returned at once. Otherwise the lines before it make
      // a last batch, and the failure waits in `pending_` for the next pull.
      if (!next) {
        finished_ = true;
        if (batch.lines.empty()) return arrow_bridge::external_arrow_status(std::move(next).error());
        pending_ = std::move(next).error();
        break;
      }
      if (!*next) {
        finished_ = true;
        break;
      }
      TextLine& line = batch.lines.emplace_back(std::move(**next));
      if (byte_bound_) estimate += fixed_row_bytes_ + line.body.size() + 16;
      if (batch.lines.size() >= batch_rows_) break;
    }
    if (batch.lines.empty()) return arrow::Status::OK();
    Result<std::shared_ptr<arrow::RecordBatch>> built = build(batch);
    // This is a failure of the whole build, such as a failed allocation, not of one row. No rows
    // can be handed out, so the stream ends here and a waiting read failure is dropped.
    if (!built) {
      finished_ = true;
      pending_.reset();
      return arrow_bridge::external_arrow_status(std::move(built).error());
    }
    if (batch.failure) {
      // The rows before the failing one go out first; the failure follows
      // and ends the stream, whatever else was waiting.
      finished_ = true;
      pending_ = std::move(batch.failure);
      // The very first row failed, so there is nothing to send ahead of the error and it is
      // returned in this pull; the batch of no rows just built is discarded.
      if (batch.limit == 0) {
        Error error = std::move(*pending_);
        pending_.reset();
        return arrow_bridge::external_arrow_status(std::move(error));
      }
    }
    *out = std::move(*built);
    return arrow::Status::OK();
  }

 private:
  // A batch of records' bytes: bodies decoded as lines decode them, the
  // dropped counts, the event columns of plain lines, and nulls in every
  // column not computed. A batch that fails ends the stream: whatever
  // waited for the next pull is dropped.
  arrow::Status read_record_bytes(std::shared_ptr<arrow::RecordBatch>* out) {
    arrow::Status status = collect_record_bytes(out);
    if (!status.ok()) {
      finished_ = true;
      pending_.reset();
      ahead_.reset();
    }
    return status;
  }

  // Works in three steps: collect the bodies, with dropped counts and line numbers beside them;
  // let the plain event columns cut and derive the batch; then assemble the columns in catalogue
  // order. It leaves `*out` null when no row was found, which ends the stream.
  arrow::Status collect_record_bytes(std::shared_ptr<arrow::RecordBatch>* out) {
    arrow::StringBuilder bodies;
    arrow::UInt64Builder dropped;
    // Line numbers are collected only for the event columns; a null pointer tells the sink and the
    // gathering to leave them out.
    std::vector<uint64_t>* indices = plain_events_ ? &indices_ : nullptr;
    indices_.clear();
    uint64_t estimate = 0;
    int64_t rows = 0;
    // A whole text of plain lines is gathered into the body column over
    // the call's threads; lines that no option shapes otherwise go from the
    // window into the builder directly; the rest, and the input's last line,
    // one record at a time.
    std::shared_ptr<arrow::StringArray> body_array;
    bool gathered_rows = false;
    if (batch_rows_ >= kGatherRows) {
      // Rows gathered beside the previous batch come first, because the line reader has already
      // moved past them. Gathering anew while they wait would put later rows ahead of them.
      Result<GatheredLines> gathered = ahead_ ? std::move(*ahead_) : gather(indices != nullptr);
      // Moving out of an optional leaves it engaged, so it has to be emptied or the next pull
      // would take the moved-from value.
      ahead_.reset();
      if (!gathered) {
        finished_ = true;
        return arrow_bridge::external_arrow_status(std::move(gathered).error());
      }
      // No gathered rows means these lines can't be had this way, and the loop below takes over.
      // Any other count makes the whole batch, even if it is under the batch size, because the
      // loop is skipped once the body array exists.
      if (gathered->rows > 0) {
        rows = static_cast<int64_t>(gathered->rows);
        body_array = std::make_shared<arrow::StringArray>(rows, std::move(gathered->offsets), std::move(gathered->values));
        // Plain lines carry no dropped count, so their entries are null. The count builder must
        // advance by as many rows as the bodies do.
        if (arrow::Status s = dropped.AppendNulls(rows); !s.ok()) return s;
        if (indices != nullptr) indices_ = std::move(gathered->indices);
        gathered_rows = true;
      }
    }
    if (body_array == nullptr) {
      // Room for as many bytes as the batch before held, so that the body
      // buffer is not regrown and copied row by row.
      if (arrow::Status s = bodies.Reserve(static_cast<int64_t>(std::min<uint64_t>(batch_rows_, kDefaultBatchRows)));
          !s.ok()) {
        return s;
      }
      // An eighth more, so that a batch a little longer than the one before
      // is not regrown and copied whole.
      const uint64_t reserved = last_body_bytes_ + last_body_bytes_ / 8;
      // After a batch of 8000 body bytes this reserves 9000. The first batch reserves nothing
      // here, as no earlier size is known.
      if (arrow::Status s = bodies.ReserveData(static_cast<int64_t>(reserved)); !s.ok()) return s;
    }
    BodySink sink(bodies, batch_rows_, byte_bound_, fixed_row_bytes_, indices);
    while (body_array == nullptr && static_cast<uint64_t>(rows) < batch_rows_) {
      // As in ReadNext, the bound is tested only once a row is held, so an oversized row can't
      // stall the stream.
      if (rows > 0 && byte_bound_ && estimate >= *byte_bound_) break;
      // The loop may have added single records since the last call, so the sink is given the
      // current totals each time.
      sink.start(static_cast<uint64_t>(rows), estimate);
      Result<uint64_t> plain = lines_->take_plain_records(sink);
      // After a run of plain lines the loop starts over, so that both limits are tested again
      // before more is read.
      if (plain && *plain > 0) {
        if (arrow::Status s = dropped.AppendNulls(static_cast<int64_t>(*plain)); !s.ok()) return s;
        rows += static_cast<int64_t>(*plain);
        estimate = sink.estimate();
        continue;
      }
      // The error takes the place of the count, so the number of lines taken comes from the sink.
      // If the batch had 100 rows and the sink now says 130, 30 rows were added and need 30 nulls
      // in the dropped counts.
      if (!plain) {
        // The lines taken before the failure are the batch's rows; the
        // failure follows them.
        const auto taken = static_cast<int64_t>(sink.rows()) - rows;
        if (taken > 0) {
          if (arrow::Status s = dropped.AppendNulls(taken); !s.ok()) return s;
          rows += taken;
        }
        finished_ = true;
        if (rows == 0) return arrow_bridge::external_arrow_status(std::move(plain).error());
        pending_ = std::move(plain).error();
        break;
      }
      // Reached when no plain line could be taken. One record is read the general way, then the
      // loop tries plain lines again.
      Result<std::optional<LogicalRecord>> next = lines_->next_record();
      if (!next) {
        finished_ = true;
        if (rows == 0) return arrow_bridge::external_arrow_status(std::move(next).error());
        pending_ = std::move(next).error();
        break;
      }
      if (!*next) {
        finished_ = true;
        break;
      }
      LogicalRecord& record = **next;
      const std::string_view raw = record.text.bytes();
      arrow::Status s;
      if (is_valid_utf8(raw)) {
        s = bodies.Append(raw);
        // Weighs the row exactly as the sink does, so a batch that mixes both routes is cut at the
        // same size.
        if (byte_bound_) estimate += fixed_row_bytes_ + raw.size() + 16;
      } else {
        std::string text;
        text.reserve(raw.size() + 16);
        append_lenient_utf8(raw, text);
        s = bodies.Append(text);
        if (byte_bound_) estimate += fixed_row_bytes_ + text.size() + 16;
      }
      if (s.ok()) s = record.dropped_byte_size ? dropped.Append(*record.dropped_byte_size) : dropped.AppendNull();
      if (!s.ok()) return s;
      // A record may span several lines; its first line stands for it.
      if (indices != nullptr) indices->push_back(record.first_line_index);
      ++rows;
    }
    // Reached without rows only when the input has ended.
    if (rows == 0) return arrow::Status::OK();
    // The size is read before Finish, which resets the builder. A gathered batch leaves the
    // remembered size as it was, since it used no builder.
    if (body_array == nullptr) {
      last_body_bytes_ = static_cast<uint64_t>(bodies.value_data_length());
      if (arrow::Status s = bodies.Finish(&body_array); !s.ok()) return s;
    }
    if (plain_events_) {
      // Hands over the line numbers and learns how many rows can stay. This comes before anything
      // is derived, so that a bad row is known before work starts on reading ahead.
      PlainEventColumns::Cut cut = plain_events_->start_batch(std::move(indices_));
      if (cut.failure) {
        // The rows before the failing one go out first; the failure follows
        // and ends the stream, whatever else was waiting.
        finished_ = true;
        // A read failure held from the loop above lies after the rows of this batch, so the
        // failure found inside the batch comes first and replaces it.
        pending_.reset();
        if (cut.rows == 0) return arrow_bridge::external_arrow_status(std::move(*cut.failure));
        pending_ = std::move(cut.failure);
        // Only the row count shrinks. The body array and the dropped counts keep their full length
        // and are cut when the columns are assembled.
        rows = static_cast<int64_t>(cut.rows);
      }
      // Flags indexed by the event's enumerator value; events whose column isn't computed stay
      // false.
      std::array<bool, kEventColumnCount> wanted{};
      for (std::size_t c = 0; c < catalogue_->size(); ++c) {
        const ColumnSpec& spec = (*catalogue_)[c];
        if (computed_[c] && spec.kind == ColumnKind::Event) wanted[static_cast<std::size_t>(spec.event)] = true;
      }
      // While a gathered batch's columns are derived, the next batch's
      // bodies are gathered beside them; the stream answers it at the next
      // pull, exactly as if gathered then.
      std::function<void()> beside;
      // Reading ahead is left out once the stream has finished, whether by end, failure or cut,
      // because those rows would not be delivered. `ahead_` has no lock, so this work must have
      // ended by the time derive returns.
      if (gathered_rows && !finished_ && workers_ > 1) beside = [this] { ahead_.emplace(gather(true)); };
      if (Status derived = plain_events_->derive(*body_array, wanted, beside); !derived) {
        return arrow_bridge::external_arrow_status(std::move(derived).error());
      }
    }
    std::vector<std::shared_ptr<arrow::Array>> columns;
    columns.reserve(catalogue_->size());
    for (std::size_t c = 0; c < catalogue_->size(); ++c) {
      const ColumnSpec& spec = (*catalogue_)[c];
      const std::shared_ptr<arrow::DataType>& type = schema_->field(static_cast<int>(c))->type();
      std::shared_ptr<arrow::Array> array;
      arrow::Status s;
      if (computed_[c] && spec.kind == ColumnKind::Body) {
        array = body_array;
      } else if (computed_[c] && spec.kind == ColumnKind::DroppedByteSize) {
        // Finished only when the column is computed; otherwise the counts are dropped with the
        // builder.
        s = dropped.Finish(&array);
      } else if (computed_[c] && spec.kind == ColumnKind::Event && plain_events_) {
        array = plain_events_->column(spec.event, type);
      }
      if (!s.ok()) return s;
      // Covers two cases: a column that isn't computed, and an event column that came back
      // empty-handed because it has no value on these lines.
      if (array == nullptr) {
        // An event column that is null on every plain line is a column the
        // read computed: it holds the batch's rows alone, as a built one
        // would, so that a byte cap weighs it at its size.
        const bool exact = computed_[c] && spec.kind == ColumnKind::Event;
        Result<std::shared_ptr<arrow::Array>> nulls = exact ? exact_null_column(c, type, static_cast<std::size_t>(rows))
                                                            : null_column(c, type, static_cast<std::size_t>(rows));
        if (!nulls) return arrow_bridge::external_arrow_status(std::move(nulls).error());
        array = std::move(*nulls);
      }
      // After a cut at row 4200 of 5000 gathered rows, the full arrays are viewed at 4200. A slice
      // shares the buffers and copies no rows.
      if (array->length() != rows) array = array->Slice(0, rows);
      columns.push_back(std::move(array));
    }
    *out = arrow::RecordBatch::Make(schema_, rows, std::move(columns));
    return arrow::Status::OK();
  }

  // Passes the same 16 bytes per row on top of the fixed part that the sink adds, so a gathered
  // batch is weighed like any other. It may run beside derive, so the only member whose state it
  // changes is `lines_`.
  Result<GatheredLines> gather(bool indices) {
    return lines_->gather_plain_records(batch_rows_, workers_, indices, byte_bound_, fixed_row_bytes_ + 16);
  }

  // Builds the columns in catalogue order. Each one stops at the limit left by those before it,
  // and a row failure is recorded in the batch rather than returned; an error returned from here
  // means that no batch could be made at all.
  Result<std::shared_ptr<arrow::RecordBatch>> build(BatchLines& batch) {
    batch.limit = batch.lines.size();
    batch.hashes.clear();
    batch.curruuids.clear();
    const options::TextOptions& o = *lines_->options();
    // With a row header the captures are matched for every line before the first column is built,
    // since columns of different kinds may read them.
    if (o.rowheader) {
      for (TextLine& line : batch.lines) ensure_line_captures(line);
    }
    std::vector<std::shared_ptr<arrow::Array>> columns;
    columns.reserve(catalogue_->size());
    std::size_t capture_column = 0;
    for (std::size_t c = 0; c < catalogue_->size(); ++c) {
      const ColumnSpec& spec = (*catalogue_)[c];
      const std::shared_ptr<arrow::DataType>& type = schema_->field(static_cast<int>(c))->type();
      std::shared_ptr<arrow::Array> array;
      if (!computed_[c]) {
        // The parser position must advance past a skipped column. With three captures and the
        // second not computed, the third still has to get parsers_[2].
        if (spec.kind == ColumnKind::Capture) ++capture_column;
        KS_ASSIGN_OR_RETURN(array, null_column(c, type, batch.lines.size()));
        columns.push_back(std::move(array));
        continue;
      }
      switch (spec.kind) {
        case ColumnKind::Event: {
          KS_ASSIGN_OR_RETURN(array, event_column(spec.event, type, batch));
          break;
        }
        case ColumnKind::Body: {
          KS_ASSIGN_OR_RETURN(array, body_column(batch));
          break;
        }
        case ColumnKind::DroppedByteSize: {
          KS_ASSIGN_OR_RETURN(array, dropped_column(batch));
          break;
        }
        case ColumnKind::Capture: {
          KS_ASSIGN_OR_RETURN(array, capture_column_of(spec, parsers_[capture_column++], type, batch));
          break;
        }
      }
      columns.push_back(std::move(array));
    }
    const auto rows = static_cast<int64_t>(batch.limit);
    // A failure lowers the limit only for the columns that follow. If the first column has 100
    // rows and the second stops at 40, the third is built with 40 and the first is cut to 40 here,
    // since all columns of a batch must have the same length.
    for (std::shared_ptr<arrow::Array>& column : columns) {
      if (column->length() != rows) column = column->Slice(0, rows);
    }
    return arrow::RecordBatch::Make(schema_, rows, std::move(columns));
  }

  // ---- Columns ----

  // A column left uncomputed: nulls, one array per column sliced per batch.
  Result<std::shared_ptr<arrow::Array>> null_column(std::size_t c, const std::shared_ptr<arrow::DataType>& type,
                                                    std::size_t rows) {
    if (nulls_.size() <= c) nulls_.resize(catalogue_->size());
    std::shared_ptr<arrow::Array>& cached = nulls_[c];
    if (cached == nullptr || cached->length() < static_cast<int64_t>(rows)) {
      // Long enough for a usual batch at once, so it is rarely remade: a request for 10 rows with
      // the default batch size makes 65536, and one for 70000 rows makes 70000.
      const uint64_t length = std::max<uint64_t>(rows, std::min<uint64_t>(batch_rows_, kDefaultBatchRows));
      arrow::Result<std::shared_ptr<arrow::Array>> made = arrow::MakeArrayOfNull(type, static_cast<int64_t>(length));
      if (!made.ok()) return arrow_error(made.status());
      cached = std::move(made).ValueUnsafe();
    }
    return cached->Slice(0, static_cast<int64_t>(rows));
  }

  // A column of nulls exactly `rows` long, kept for the next batch of as
  // many rows.
  Result<std::shared_ptr<arrow::Array>> exact_null_column(std::size_t c, const std::shared_ptr<arrow::DataType>& type,
                                                          std::size_t rows) {
    if (exact_nulls_.size() <= c) exact_nulls_.resize(catalogue_->size());
    std::shared_ptr<arrow::Array>& cached = exact_nulls_[c];
    // Only an array of equal length will do here, so a shorter last batch gets a new one, which
    // replaces the one kept.
    if (cached == nullptr || cached->length() != static_cast<int64_t>(rows)) {
      std::unique_ptr<arrow::ArrayBuilder> builder;
      arrow::Status s = arrow::MakeBuilder(arrow::default_memory_pool(), type, &builder);
      if (s.ok()) s = builder->AppendNulls(static_cast<int64_t>(rows));
      if (s.ok()) s = builder->Finish(&cached);
      if (!s.ok()) return arrow_error(s);
    }
    return cached;
  }

  template <class Builder>
  static Result<std::shared_ptr<arrow::Array>> finish(Builder& builder) {
    // Hands the builder's contents over as an array; the builder is empty afterwards.
    std::shared_ptr<arrow::Array> array;
    arrow::Status status = builder.Finish(&array);
    if (!status.ok()) return arrow_error(status);
    return array;
  }

  // Goes over the rows twice, first to add up the bytes and then to copy them into room reserved
  // once. Both passes stop at the limit, so rows already known to be lost cost nothing.
  Result<std::shared_ptr<arrow::Array>> body_column(BatchLines& batch) {
    arrow::StringBuilder builder;
    int64_t bytes = 0;
    for (std::size_t i = 0; i < batch.limit; ++i) bytes += static_cast<int64_t>(batch.lines[i].body.size());
    arrow::Status status = builder.Reserve(static_cast<int64_t>(batch.limit));
    if (status.ok()) status = builder.ReserveData(bytes);
    if (!status.ok()) return arrow_error(status);
    // Appends without checks, relying on both the row and the byte reservation above.
    for (std::size_t i = 0; i < batch.limit; ++i) builder.UnsafeAppend(batch.lines[i].body.bytes());
    return finish(builder);
  }

  Result<std::shared_ptr<arrow::Array>> dropped_column(BatchLines& batch) {
    arrow::UInt64Builder builder;
    if (arrow::Status s = builder.Reserve(static_cast<int64_t>(batch.limit)); !s.ok()) return arrow_error(s);
    for (std::size_t i = 0; i < batch.limit; ++i) {
      const std::optional<uint64_t>& dropped = batch.lines[i].dropped_byte_size;
      if (dropped) builder.UnsafeAppend(*dropped);
      else builder.UnsafeAppendNull();
    }
    return finish(builder);
  }

  // The hash codes of the batch's lines, derived once.
  void derive_hashes(BatchLines& batch) {
    if (!batch.hashes.empty()) return;
    batch.hashes.reserve(batch.lines.size());
    for (const TextLine& line : batch.lines) batch.hashes.push_back(deriver_.currhashcode(line));
  }

  void derive_curruuids(BatchLines& batch) {
    // Batches are built from at least one line, so an empty vector can only mean that nothing was
    // derived yet.
    if (!batch.curruuids.empty()) return;
    derive_hashes(batch);
    batch.curruuids.reserve(batch.lines.size());
    for (std::size_t i = 0; i < batch.lines.size(); ++i) {
      const TextLine& line = batch.lines[i];
      // An identity stated by the line itself wins and needs no hash, so such a row is good even
      // when its hash code failed.
      if (line.stated_curruuid) {
        batch.curruuids.emplace_back(*line.stated_curruuid);
        continue;
      }
      if (!batch.hashes[i]) {
        // Cloned, because the stored hash error may still be reported by the hash column.
        batch.curruuids.emplace_back(batch.hashes[i].error().clone());
        continue;
      }
      // Only the value of the sequence number is read. A failure to derive it doesn't fail the
      // identity and is reported by the SeqNum column alone.
      batch.curruuids.emplace_back(EventDeriver::project_curruuid(
          deriver_.currunix_lenient(line), *batch.hashes[i], deriver_.seqnum(line).value, deriver_.crosshashcode(line)));
    }
  }

  // Common to the cases: room is reserved for the rows still in play, and the loop leaves at the
  // first row that fails after recording it, so the array ends just before that row. The limit may
  // already be lower than the number of lines because of an earlier column.
  Result<std::shared_ptr<arrow::Array>> event_column(EventColumn event, const std::shared_ptr<arrow::DataType>& type,
                                                     BatchLines& batch) {
    const std::size_t n = batch.limit;
    switch (event) {
      case EventColumn::CurrUnix: {
        arrow::TimestampBuilder builder(type, arrow::default_memory_pool());
        if (arrow::Status s = builder.Reserve(static_cast<int64_t>(n)); !s.ok()) return arrow_error(s);
        for (std::size_t i = 0; i < batch.limit; ++i) {
          // This clock has a value on each good row; unlike the clocks below it has no null.
          Result<int64_t> value = deriver_.currunix(batch.lines[i]);
          if (!value) {
            batch.fail(i, std::move(value).error());
            break;
          }
          builder.UnsafeAppend(*value);
        }
        return finish(builder);
      }
      case EventColumn::CreaUnix:
      case EventColumn::ExecUnix:
      case EventColumn::RecdUnix:
      case EventColumn::ExprTime:
      case EventColumn::PrevUnix:
      case EventColumn::SnapUnix: {
        // The deriver numbers these clocks from CreaUnix as 0, so the subtraction depends on the
        // order of the enumerators. Inserting or moving one among them would read a different
        // clock.
        const std::size_t which = static_cast<std::size_t>(event) - static_cast<std::size_t>(EventColumn::CreaUnix);
        arrow::TimestampBuilder builder(type, arrow::default_memory_pool());
        if (arrow::Status s = builder.Reserve(static_cast<int64_t>(n)); !s.ok()) return arrow_error(s);
        for (std::size_t i = 0; i < batch.limit; ++i) {
          Derived<std::optional<int64_t>> value = deriver_.clock(batch.lines[i], which);
          if (value.failure) {
            batch.fail(i, line_failure_error(batch.lines[i], *value.failure));
            break;
          }
          // No value is a null, not a failure; only a clock that is present but can't be derived
          // ends the batch.
          if (value.value) builder.UnsafeAppend(*value.value);
          else builder.UnsafeAppendNull();
        }
        return finish(builder);
      }
      case EventColumn::CurrUuid:
      case EventColumn::CrossUuid: {
        // Needed for the cross identity as well, which falls back on the line's current identity
        // when it has nothing of its own.
        derive_curruuids(batch);
        arrow::FixedSizeBinaryBuilder builder(type, arrow::default_memory_pool());
        if (arrow::Status s = builder.Reserve(static_cast<int64_t>(n)); !s.ok()) return arrow_error(s);
        for (std::size_t i = 0; i < batch.limit; ++i) {
          const TextLine& line = batch.lines[i];
          uuid::UuidBytes value{};
          // The cross identity is looked for in order: the one the line states, then one made from
          // its cross hash code, then the current identity. Only that last step can fail the row.
          if (event == EventColumn::CrossUuid && line.stated_crossuuid) {
            value = *line.stated_crossuuid;
          } else {
            // A cross hash code of 0 counts as having none. For CurrUuid the code is set to 0
            // without being computed, which leads straight to the current identity.
            const uint64_t cross = event == EventColumn::CrossUuid ? deriver_.crosshashcode(line) : 0;
            if (cross != 0) {
              value = EventDeriver::cross_uuid_of(cross, value);
            } else if (!batch.curruuids[i]) {
              // Cloned, because the other identity column of the same batch may have to report it
              // too.
              batch.fail(i, batch.curruuids[i].error().clone());
              break;
            } else {
              value = *batch.curruuids[i];
            }
          }
          builder.UnsafeAppend(value.data());
        }
        return finish(builder);
      }
      case EventColumn::CrossCode: {
        arrow::StringBuilder builder;
        if (arrow::Status s = builder.Reserve(static_cast<int64_t>(n)); !s.ok()) return arrow_error(s);
        for (std::size_t i = 0; i < batch.limit; ++i) {
          std::optional<std::string_view> code = deriver_.crosscode(batch.lines[i]);
          // Only the row slots are reserved, not the bytes of the codes, so the checked append is
          // used.
          arrow::Status s = code ? builder.Append(*code) : builder.AppendNull();
          if (!s.ok()) return arrow_error(s);
        }
        return finish(builder);
      }
      case EventColumn::CurrHashCode:
      case EventColumn::CrossHashCode: {
        // The shared hashes are needed for the line's own code only; the cross code is computed
        // per line and can't fail a row.
        if (event == EventColumn::CurrHashCode) derive_hashes(batch);
        arrow::UInt64Builder builder;
        if (arrow::Status s = builder.Reserve(static_cast<int64_t>(n)); !s.ok()) return arrow_error(s);
        for (std::size_t i = 0; i < batch.limit; ++i) {
          if (event == EventColumn::CrossHashCode) {
            // A code of 0 is written as 0 here, not as a null.
            builder.UnsafeAppend(deriver_.crosshashcode(batch.lines[i]));
            continue;
          }
          if (!batch.hashes[i]) {
            batch.fail(i, batch.hashes[i].error().clone());
            break;
          }
          builder.UnsafeAppend(*batch.hashes[i]);
        }
        return finish(builder);
      }
      case EventColumn::PrevUuid: {
        arrow::FixedSizeBinaryBuilder builder(type, arrow::default_memory_pool());
        if (arrow::Status s = builder.Reserve(static_cast<int64_t>(n)); !s.ok()) return arrow_error(s);
        for (std::size_t i = 0; i < batch.limit; ++i) {
          Derived<std::optional<uuid::UuidBytes>> value = deriver_.prevuuid(batch.lines[i]);
          if (value.failure) {
            batch.fail(i, line_failure_error(batch.lines[i], *value.failure));
            break;
          }
          // As with the clocks, a line without a previous identity gives a null.
          if (value.value) builder.UnsafeAppend(value.value->data());
          else builder.UnsafeAppendNull();
        }
        return finish(builder);
      }
      case EventColumn::SeqNum: {
        arrow::UInt64Builder builder;
        if (arrow::Status s = builder.Reserve(static_cast<int64_t>(n)); !s.ok()) return arrow_error(s);
        for (std::size_t i = 0; i < batch.limit; ++i) {
          Derived<uint64_t> value = deriver_.seqnum(batch.lines[i]);
          if (value.failure) {
            batch.fail(i, line_failure_error(batch.lines[i], *value.failure));
            break;
          }
          // 0 stands for no sequence number and is published as a null.
          if (value.value == 0) builder.UnsafeAppendNull();
          else builder.UnsafeAppend(value.value);
        }
        return finish(builder);
      }
      case EventColumn::SrcUuids: {
        std::unique_ptr<arrow::ArrayBuilder> made;
        if (arrow::Status s = arrow::MakeBuilder(arrow::default_memory_pool(), type, &made); !s.ok()) {
          return arrow_error(s);
        }
        // The builder comes from the schema's type, so its shape is checked before use. The item
        // builder belongs to the list builder, and items go into it directly.
        auto* list = dynamic_cast<arrow::ListBuilder*>(made.get());
        auto* items = list == nullptr ? nullptr : dynamic_cast<arrow::FixedSizeBinaryBuilder*>(list->value_builder());
        if (items == nullptr) return arrow_error(arrow::Status::TypeError("srcuuids is not a list of uuid"));
        for (std::size_t i = 0; i < batch.limit; ++i) {
          const auto& stated = batch.lines[i].stated_srcuuids;
          arrow::Status s;
          // A missing list and an empty one both come out as null, so a reader can't tell them
          // apart.
          if (!stated || stated->empty()) {
            s = list->AppendNull();
          } else {
            // Opens the row's list before its items are added: a line with two identities gives
            // one list slot and two items. After a failed append the remaining items are skipped
            // and the error is returned below.
            s = list->Append();
            for (const uuid::UuidBytes& one : *stated) {
              if (s.ok()) s = items->Append(one.data());
            }
          }
          if (!s.ok()) return arrow_error(s);
        }
        return finish(*list);
      }
      case EventColumn::State: {
        arrow::StringBuilder builder;
        if (arrow::Status s = builder.Reserve(static_cast<int64_t>(n)); !s.ok()) return arrow_error(s);
        for (std::size_t i = 0; i < batch.limit; ++i) {
          Derived<std::string_view> value = deriver_.state(batch.lines[i]);
          if (value.failure) {
            batch.fail(i, line_failure_error(batch.lines[i], *value.failure));
            break;
          }
          if (arrow::Status s = builder.Append(value.value); !s.ok()) return arrow_error(s);
        }
        return finish(builder);
      }
    }
    // Reached only for a value that matches no enumerator handled above.
    return arrow_error(arrow::Status::Invalid("unknown event column"));
  }

  // Builds one capture column. Text that doesn't parse fails its row; a mismatch between the
  // parsed kind and the Arrow type, or a failed append, fails the whole build.
  Result<std::shared_ptr<arrow::Array>> capture_column_of(const ColumnSpec& spec, const CaptureParser& parser,
                                                          const std::shared_ptr<arrow::DataType>& type,
                                                          BatchLines& batch) {
    std::unique_ptr<arrow::ArrayBuilder> builder;
    if (arrow::Status s = arrow::MakeBuilder(arrow::default_memory_pool(), type, &builder); !s.ok()) {
      return arrow_error(s);
    }
    if (arrow::Status s = builder->Reserve(static_cast<int64_t>(batch.limit)); !s.ok()) return arrow_error(s);
    const options::TextOptions& o = *lines_->options();
    // Used only in error messages, so an index past the named captures gives an empty name instead
    // of an error.
    const std::string_view column =
        spec.capture < o.capture_fields.size() ? o.capture_fields[spec.capture].name().view() : std::string_view();
    const arrow::Type::type id = type->id();
    for (std::size_t i = 0; i < batch.limit; ++i) {
      std::optional<std::string_view> text = line_capture(batch.lines[i], spec.capture);
      arrow::Status s;
      // A capture that took no part in the line's match is null and is not handed to the parser.
      if (!text) {
        s = builder->AppendNull();
      } else {
        std::expected<CaptureValue, std::string> value = parser.parse(*text);
        if (!value) {
          batch.fail(i, line_error(batch.lines[i], column, value.error()));
          break;
        }
        // The casts are unchecked. They hold as long as the schema's type and the parser's type
        // come from the same catalogue entry.
        switch (value->kind) {
          case CaptureValue::Kind::Boolean:
            s = static_cast<arrow::BooleanBuilder&>(*builder).Append(value->boolean);
            break;
          case CaptureValue::Kind::Int64:
            s = static_cast<arrow::Int64Builder&>(*builder).Append(value->integer);
            break;
          case CaptureValue::Kind::Float64:
            s = static_cast<arrow::DoubleBuilder&>(*builder).Append(value->real);
            break;
          case CaptureValue::Kind::Temporal:
            // The parser gives one 64-bit integer for every temporal value, and the Arrow type
            // decides the builder. Dates and 32-bit times are narrowed to the width of their
            // storage.
            switch (id) {
              case arrow::Type::DATE32:
                s = static_cast<arrow::Date32Builder&>(*builder).Append(static_cast<int32_t>(value->integer));
                break;
              case arrow::Type::TIME32:
                s = static_cast<arrow::Time32Builder&>(*builder).Append(static_cast<int32_t>(value->integer));
                break;
              case arrow::Type::TIME64:
                s = static_cast<arrow::Time64Builder&>(*builder).Append(value->integer);
                break;
              case arrow::Type::TIMESTAMP:
                s = static_cast<arrow::TimestampBuilder&>(*builder).Append(value->integer);
                break;
              default:
                s = arrow::Status::TypeError("capture column ", spec.name.view(), " is not temporal in Arrow");
            }
            break;
          case CaptureValue::Kind::Text:
            if (id == arrow::Type::STRING) s = static_cast<arrow::StringBuilder&>(*builder).Append(value->text);
            else if (id == arrow::Type::LARGE_STRING) s = static_cast<arrow::LargeStringBuilder&>(*builder).Append(value->text);
            else if (id == arrow::Type::STRING_VIEW) s = static_cast<arrow::StringViewBuilder&>(*builder).Append(value->text);
            else {
              batch.fail(i, line_error(batch.lines[i], column,
                                       "autotype produced unsupported datatype " + spec.dtype.to_string()));
            }
            break;
        }
        // A failure inside the switch can only break out of the switch. It sets the limit to i, so
        // this test is what ends the loop; no value was appended for the row.
        if (batch.limit <= i) break;
      }
      if (!s.ok()) return arrow_error(s);
    }
    return finish(*builder);
  }

  std::unique_ptr<TextLineReader> lines_;
  CataloguePtr catalogue_;
  std::shared_ptr<arrow::Schema> schema_;
  uint64_t batch_rows_;
  std::optional<uint64_t> byte_bound_;
  EventDeriver deriver_;
  std::vector<CaptureParser> parsers_;
  std::vector<bool> computed_;
  // True when nothing beyond the body and the dropped count is computed; no event columns are
  // prepared then.
  bool bytes_only_ = false;
  std::optional<PlainEventColumns> plain_events_;
  uint64_t workers_ = 1;
  // Line numbers of the batch being collected, one per row; moved away when the event columns
  // start on the batch.
  std::vector<uint64_t> indices_;
  // The next batch's bodies, gathered while the one before was derived.
  std::optional<Result<GatheredLines>> ahead_;
  // Body bytes of the last batch made with a builder, used to size the next one.
  uint64_t last_body_bytes_ = 0;
  std::vector<std::shared_ptr<arrow::Array>> nulls_;
  std::vector<std::shared_ptr<arrow::Array>> exact_nulls_;
  // With 10 columns this is 8 * 10 + 32 = 112 bytes per row, before the body and the 16 bytes
  // added beside it. It is an estimate for the byte bound, not an exact size.
  uint64_t fixed_row_bytes_ = 0;
  BatchLines batch_;
  // A failure that lies after rows already handed out; the next pull returns it and empties this.
  std::optional<Error> pending_;
  // Nothing more will be read from `lines_`. A failure may still be waiting in `pending_`.
  bool finished_ = false;
};

}  // namespace

// ---- Lines ---------------------------------------------------------------------

Result<std::unique_ptr<TextLineReader>> open_text_line_reader(std::unique_ptr<coding::ByteSource> decoded,
                                                              LineSourcePtr source, std::optional<int64_t> mtime,
                                                              const options::TextOptions& options) {
  // The catalogue is made only to check the options and is thrown away, so that bad options fail
  // before any input is read.
  KS_TRY(text_columns(options));
  std::unique_ptr<TextLineReader> reader(new TextLineReader());
  // The options are copied once and shared, so the reader, its window and the lines it makes don't
  // depend on the caller's object staying alive.
  reader->options_ = std::make_shared<const options::TextOptions>(options);
  reader->source_ = std::move(source);
  reader->mtime_ = mtime;
  std::optional<Text> location = reader->source_ ? reader->source_->location : std::nullopt;
  reader->framing_ = std::make_unique<TextFraming>(std::make_unique<TextWindowReader>(std::move(decoded), reader->options_),
                                                   std::move(location));
  return reader;
}

// An empty body is an error and not a row. For a record starting at line index 12 the error names
// the place as $[12].body. No record means the end of the input.
Result<std::optional<LogicalRecord>> TextLineReader::next_record() {
  KS_ASSIGN_OR_RETURN(std::optional<LogicalRecord> record, framing_->next_logical_record());
  if (record && record->text.size() == 0) {
    return Error::invalid_record(Text::copy_unchecked("$[" + std::to_string(record->first_line_index) + "].body"),
                                 Text::from_static("expected a line body, got an empty one"));
  }
  return record;
}

// A result of 0 tells the caller to go on with next_record(), either because the options shape
// lines in a way that rules this out or because the framing has none to give.
Result<uint64_t> TextLineReader::take_plain_records(PlainLineSink& sink) {
  if (!plain_lines(*options_)) return uint64_t{0};
  return framing_->take_plain_lines(sink);
}

// Here too an empty result is not the end of the input, only a sign to read another way.
Result<GatheredLines> TextLineReader::gather_plain_records(uint64_t rows, uint64_t workers, bool indices,
                                                           std::optional<uint64_t> byte_bound, uint64_t row_bytes) {
  if (!plain_lines(*options_)) return GatheredLines();
  return framing_->gather_plain_lines(rows, workers, indices, byte_bound, row_bytes);
}

// Shares the position in the input with next_record() and the two bulk calls above, so a line
// taken through one of them isn't seen by the others.
Result<std::optional<TextLine>> TextLineReader::next() {
  KS_ASSIGN_OR_RETURN(std::optional<LogicalRecord> record, next_record());
  if (!record) return std::optional<TextLine>();
  return std::optional<TextLine>(text_line_from_record(std::move(*record), options_, source_, mtime_));
}

// ---- Records ---------------------------------------------------------------------

uint64_t text_batch_rows(const options::TextOptions& options) noexcept {
  // This comes before an explicit batch size: with a row limit and no byte limit, a batch size of
  // 500 still gives batches of one row.
  if (options.max_row_size && !options.max_byte_size) return 1;
  // A requested size of 0 becomes 1.
  if (options.batch_row_size) return std::max<uint64_t>(*options.batch_row_size, 1);
  return kDefaultBatchRows;
}

Result<std::shared_ptr<arrow::RecordBatchReader>> text_batch_reader(std::unique_ptr<TextLineReader> lines,
                                                                    CataloguePtr catalogue, const field::Field& root,
                                                                    uint64_t batch_rows,
                                                                    std::optional<uint64_t> byte_bound) {
  // The reader looks up the schema's fields by catalogue position, so `root` must list the
  // catalogue's columns in the same order.
  ArrowResult<std::shared_ptr<arrow::Schema>> schema = arrow_bridge::expect_tabular_field(root);
  if (!schema) return arrow_bridge::error_from_record_error(std::move(schema.error()));
  return std::shared_ptr<arrow::RecordBatchReader>(std::make_shared<TextBatchReader>(
      std::move(lines), std::move(catalogue), std::move(*schema), batch_rows, byte_bound));
}

Result<TextRecordReader> open_text_record_reader(std::unique_ptr<coding::ByteSource> stored,
                                                 const media_type::MediaType& media, LineSourcePtr source,
                                                 std::optional<int64_t> mtime, const options::TextOptions& options) {
  // Options are checked before the stored bytes are wrapped, so a bad combination is reported
  // without touching the input.
  KS_TRY(check_framing_options(options));
  std::unique_ptr<coding::ByteSource> decoded = decoded_text_source(media, std::move(stored));
  KS_ASSIGN_OR_RETURN(std::unique_ptr<TextLineReader> lines,
                      open_text_line_reader(std::move(decoded), std::move(source), mtime, options));
  KS_ASSIGN_OR_RETURN(CataloguePtr catalogue, text_columns(options));
  // The root field comes from the same catalogue that the reader gets, which keeps the schema and
  // the columns in step.
  KS_ASSIGN_OR_RETURN(field::Field root, catalogue_field(*catalogue, options.name.view()));
  const uint64_t rows = text_batch_rows(options);
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::RecordBatchReader> reader,
                      text_batch_reader(std::move(lines), std::move(catalogue), root, rows, options.batch_byte_size));
  return TextRecordReader{std::move(root), std::move(reader)};
}

Result<std::unique_ptr<TextLineReader>> open_handle_text_lines(const iobase::IOBase& handle,
                                                               const options::TextOptions& options) {
  KS_TRY(check_framing_options(options));
  std::optional<Text> name;
  std::optional<Text> location;
  iobase::text_provenance(handle, name, location);
  LineSourcePtr source;
  // Without a name or a location the source stays null, which the line reader takes as having no
  // location.
  if (name || location) source = std::make_shared<const LineSource>(LineSource{std::move(name), std::move(location)});
  std::optional<int64_t> mtime;
  // The handle is asked for its modification time only when the options use it.
  if (options.parse_mtime) mtime = handle.modified_ns();
  KS_ASSIGN_OR_RETURN(std::unique_ptr<coding::ByteSource> stored, iobase::owned_stored_bytes(handle));
  std::unique_ptr<coding::ByteSource> decoded = decoded_text_source(handle.media_type(), std::move(stored));
  return open_text_line_reader(std::move(decoded), std::move(source), mtime, options);
}

namespace {

// Makes the checks that opening a reader makes on its options, but needs no input for it.
Status check_text_read(const options::TextOptions& options) {
  KS_TRY(check_framing_options(options));
  KS_TRY(text_columns(options));
  return ok();
}

Result<iobase::BatchReaderPtr> read_text_records(std::unique_ptr<coding::ByteSource> stored,
                                                 const media_type::MediaType& media, std::optional<Text> name,
                                                 std::optional<Text> location, std::optional<int64_t> mtime,
                                                 const options::TextOptions& options) {
  LineSourcePtr source;
  if (name || location) source = std::make_shared<const LineSource>(LineSource{std::move(name), std::move(location)});
  KS_ASSIGN_OR_RETURN(TextRecordReader opened,
                      open_text_record_reader(std::move(stored), media, std::move(source), mtime, options));
  // The caller wants only the stream, so the root field opened with it is let go.
  return std::move(opened.reader);
}

// An append reads where the content ends (and a coded file whole) before it
// writes: on the local disk it runs in the turn of the file's writers, as
// the appends of every other encoding do, so appends from other processes
// take turns with it. The caller's rows are pulled into held lines first,
// so no turn is held while the caller's code runs. The handle is closed
// first so that what it knew of the file's end is read again in the turn.
Status append_text_lines(iobase::IOBase& handle, iobase::BatchReaderPtr reader, const options::TextOptions& options) {
  std::optional<std::string> path = coded::local_file_beneath(handle);
  // With no local file beneath the handle there are no turns to take, and the rows go to the
  // append directly.
  if (!path) return append_text_records(handle, std::move(reader), options, false);
  KS_ASSIGN_OR_RETURN(local::HeldBytes lines, hold_text_records(handle, *reader, options, *path));
  // Held in a local until the function returns, so the turn covers the close, the write and the
  // reopening.
  KS_ASSIGN_OR_RETURN(local::WritersTurn turn, local::WritersTurn::for_publication(*path));
  local::sweep_abandoned_transfers(local::resolved_file_path(*path));
  // Must be read before the close, which would otherwise hide whether the caller had the handle
  // open.
  const bool reopen = handle.opened();
  KS_TRY(handle.close());
  Status written = append_held_text_records(handle, lines, options);
  // The handle is opened again even after a failed write, so the caller finds it as it was. If
  // both fail, the error of the write is the one returned.
  if (reopen) {
    Status opened = handle.open();
    if (written && !opened) return opened;
  }
  return written;
}

// With a commit size, the first commit replaces the content and every later
// one is appended as lines, so each commit stands once written and a failure
// keeps the commits before it. Inside an open scope nothing is published
// before its end, so the stream is written at once.
Status write_text_lines(iobase::IOBase& handle, iobase::BatchReaderPtr reader, const options::TextOptions& options) {
  // The two cases without commits: no commit size is given, or the scope publishes everything at
  // its end anyway.
  if (!options.commit_row_size || handle.in_scope()) return write_text_records(handle, std::move(reader), options);
  options::CommitSplitter commits(std::move(reader), options.commit_row_size);
  KS_ASSIGN_OR_RETURN(iobase::BatchReaderPtr first, commits.next_commit());
  if (first == nullptr) {
    // No row at all: the content is replaced by none.
    arrow::Result<iobase::BatchReaderPtr> none = arrow::RecordBatchReader::Make({}, commits.schema());
    if (!none.ok()) return Error::arrow(none.status());
    return write_text_records(handle, std::move(none).ValueUnsafe(), options);
  }
  // This write replaces the content, so it must come before any append. If it fails, no later
  // commit is pulled.
  KS_TRY(write_text_records(handle, std::move(first), options));
  for (;;) {
    KS_ASSIGN_OR_RETURN(iobase::BatchReaderPtr commit, commits.next_commit());
    // A null commit means that the rows are used up, and all that was pulled has been written.
    if (commit == nullptr) return ok();
    KS_TRY(append_text_records(handle, std::move(commit), options, true));
  }
}

// The entries are matched to the struct's members by position. The table has static storage
// because iobase is given its address, not a copy.
const iobase::TextRecordServices kTextServices{&count_logical_records, &check_text_read, &read_text_records,
                                               &append_text_lines, &write_text_lines, &text_source_field};

}  // namespace

// Gives iobase its way into the text code without iobase naming these functions itself.
void install_text_records() noexcept { iobase::install_text_record_services(&kTextServices); }

}  // namespace kestrum::text
