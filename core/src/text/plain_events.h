#pragma once
// The event columns of plain lines (no row header, strip patterns, retained
// limit or framing), computed column by column over one batch's body column
// and line numbers.
//
// Without a row header no capture states a clock, a state or a previous
// identity, and every line of a read shares its source and handle time: the
// clocks, prevuuid and srcuuids are null, the state is "00UNKNOWN", currunix,
// crosscode and crosshashcode are the read's own. Only seqnum, currhashcode
// and the identities differ from line to line; they are derived in tight
// loops over the body buffer, a large batch split over the call's own
// threads (joined before the batch is answered). The values are those the
// line-at-a-time derivation gives.
//
// A column that holds one value on every row is built once for a batch
// length, its buffers read-only, and shared by every batch of that length.
#include <arrow/type_fwd.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/options/record_options.h"
#include "kestrum/text/catalogue.h"
#include "kestrum/text/line.h"

namespace kestrum::text {

class PlainEventColumns {
 public:
  // `workers`: the threads a large batch may be split over (1 keeps every
  // derivation on the calling thread).
  PlainEventColumns(const options::TextOptions& options, LineSourcePtr source, std::optional<int64_t> handle_mtime,
                    uint64_t workers);

  // Starts a batch of lines at the physical line numbers `indices` (taken
  // over as the sequence numbers' storage): the rows kept are those before
  // the first line whose sequence number fails, and that line's error is
  // answered with them.
  struct Cut {
    uint64_t rows = 0;
    std::optional<Error> failure;
  };
  Cut start_batch(std::vector<uint64_t> indices);

  // Derives, in one pass over the kept rows of the started batch (split
  // over the threads for a large batch), the columns whose events `wanted`
  // marks; `bodies` holds the batch's bodies (at least as many rows).
  // `beside`, when given, runs once on the calling thread while the rows are
  // derived on other threads (or after them, when there is nothing to
  // derive); it is not run when the derivation fails before it starts.
  Status derive(const arrow::StringArray& bodies, const std::array<bool, kEventColumnCount>& wanted,
                const std::function<void()>& beside = {});

  // The derived column of `event`, typed `type`; null for a column that is
  // null on every line (or was not derived).
  std::shared_ptr<arrow::Array> column(EventColumn event, const std::shared_ptr<arrow::DataType>& type) const;

 private:
  std::optional<int64_t> start_rownum_;
  std::optional<Text> location_;
  std::optional<std::string> crosscode_;
  uint64_t crosshashcode_ = 0;
  int64_t currunix_value_ = 0;
  // The millisecond every identity carries; none when currunix can carry none.
  std::optional<uint64_t> uuid_millis_;
  uint64_t workers_ = 1;
  // The labelled crosscode and state every hashed statement starts with.
  std::string statement_prefix_;

  // A column of one value on every row: its buffers (the values or the
  // offsets, and the text bytes) and the rows they were built for.
  struct Repeated {
    uint64_t rows = 0;
    std::shared_ptr<arrow::Buffer> values;
    std::shared_ptr<arrow::Buffer> data;
    bool fits(uint64_t batch_rows) const noexcept { return values != nullptr && rows == batch_rows; }
  };

  // The started batch: its sequence numbers (the rows kept, exactly), and
  // the buffers derived for it (none where not derived).
  std::shared_ptr<arrow::Buffer> seqnums_;
  uint64_t rows_ = 0;
  bool currunix_asked_ = false;
  bool crossuuid_asked_ = false;
  bool crosscode_asked_ = false;
  bool crosshash_asked_ = false;
  bool state_asked_ = false;
  std::shared_ptr<arrow::Buffer> hashes_;
  std::shared_ptr<arrow::Buffer> curruuids_;
  std::shared_ptr<arrow::Buffer> seqnum_values_;
  std::shared_ptr<arrow::Buffer> seqnum_validity_;
  int64_t seqnum_nulls_ = 0;
  Repeated currunix_column_;
  Repeated crossuuid_column_;
  Repeated crosscode_column_;
  Repeated crosshash_column_;
  Repeated state_column_;
};

}  // namespace kestrum::text
