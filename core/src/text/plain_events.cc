#include "kestrum/text/plain_events.h"

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/type.h>
#include <arrow/util/bit_util.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "kestrum/error/try.h"
#include "kestrum/hash/xxh3.h"
#include "kestrum/parallel/scoped.h"

namespace kestrum::text {

// Named, so that the helpers stay apart from those of other files built in
// one unit.
namespace plain_event_helpers {

// Below this many rows per thread a batch is derived on the calling thread.
constexpr uint64_t kRowsPerWorker = 8192;
constexpr std::string_view kUnknownState = "00UNKNOWN";

Result<std::shared_ptr<arrow::Buffer>> allocate(uint64_t bytes) {
  arrow::Result<std::unique_ptr<arrow::Buffer>> made = arrow::AllocateBuffer(static_cast<int64_t>(bytes));
  if (!made.ok()) return Error::arrow(made.status());
  return std::shared_ptr<arrow::Buffer>(std::move(made).ValueUnsafe());
}

// Runs body(first, last) over [0, rows) in contiguous parts, one per thread,
// all joined before it returns.
template <class Body>
void split_rows(uint64_t rows, uint64_t workers, Body&& body) {
  const uint64_t parts = std::max<uint64_t>(1, std::min(workers, rows / kRowsPerWorker));
  if (parts < 2) {
    body(uint64_t{0}, rows);
    return;
  }
  parallel::run_scoped_workers(parts, [&](uint64_t part) { body(rows * part / parts, rows * (part + 1) / parts); });
}

template <class T>
Result<std::shared_ptr<arrow::Buffer>> repeated_value(T value, uint64_t rows) {
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> buffer, allocate(rows * sizeof(T)));
  T* out = reinterpret_cast<T*>(buffer->mutable_data());
  std::fill(out, out + rows, value);
  return buffer;
}

std::shared_ptr<arrow::Array> array_of(std::shared_ptr<arrow::DataType> type, uint64_t rows,
                                       std::vector<std::shared_ptr<arrow::Buffer>> buffers, int64_t nulls = 0) {
  return arrow::MakeArray(arrow::ArrayData::Make(std::move(type), static_cast<int64_t>(rows), std::move(buffers), nulls));
}

// A utf8 column holding `text` on every row.
Result<std::shared_ptr<arrow::Array>> repeated_text(std::string_view text, uint64_t rows) {
  const uint64_t bytes = text.size() * rows;
  if (bytes > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    return Error::arrow(arrow::Status::CapacityError("array cannot contain more than ",
                                                     std::numeric_limits<int32_t>::max(), " bytes, have ", bytes));
  }
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> offsets, allocate((rows + 1) * sizeof(int32_t)));
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> data, allocate(bytes));
  auto* offset = reinterpret_cast<int32_t*>(offsets->mutable_data());
  const auto width = static_cast<int32_t>(text.size());
  for (uint64_t i = 0; i <= rows; ++i) offset[i] = static_cast<int32_t>(i) * width;
  char* out = reinterpret_cast<char*>(data->mutable_data());
  if (bytes > 0) {
    std::memcpy(out, text.data(), text.size());
    for (uint64_t filled = text.size(); filled < bytes;) {
      const uint64_t piece = std::min(filled, bytes - filled);
      std::memcpy(out + filled, out, piece);
      filled += piece;
    }
  }
  return array_of(arrow::utf8(), rows, {nullptr, std::move(offsets), std::move(data)});
}

Result<std::shared_ptr<arrow::Array>> repeated_uuid(const std::shared_ptr<arrow::DataType>& type,
                                                    const uuid::UuidBytes& value, uint64_t rows) {
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> buffer, allocate(rows * 16));
  uint8_t* out = buffer->mutable_data();
  for (uint64_t i = 0; i < rows; ++i) std::memcpy(out + 16 * i, value.data(), 16);
  return array_of(type, rows, {nullptr, std::move(buffer)});
}

}  // namespace plain_event_helpers

using namespace plain_event_helpers;

PlainEventColumns::PlainEventColumns(const options::TextOptions& options, LineSourcePtr source,
                                     std::optional<int64_t> handle_mtime, uint64_t workers)
    : start_rownum_(options.start_rownum), currunix_(handle_mtime.value_or(0)), workers_(std::max<uint64_t>(workers, 1)) {
  if (source) {
    location_ = source->location;
    if (const std::optional<Text>& uri = source->sourceuri(); uri && !uri->view().empty()) {
      crosscode_ = std::string(uri->view());
    }
  }
  crosshashcode_ = crosscode_ ? xxhash::xxh3_64(*crosscode_) : 0;
  // The statement hashed for each line: the labelled crosscode, state and
  // sequence number (little-endian), each label and value ended by a zero
  // byte, then the body.
  const std::string_view zero("\0", 1);
  if (crosscode_) {
    statement_prefix_.append("crosscode").append(zero).append(*crosscode_).append(zero);
  }
  statement_prefix_.append("state").append(zero).append(kUnknownState).append(zero);
  statement_prefix_.append("seqnum").append(zero);
}

PlainEventColumns::Cut PlainEventColumns::start_batch(std::span<const uint64_t> indices) {
  hashes_.reset();
  curruuids_.reset();
  curruuid_array_.reset();
  seqnums_.resize(indices.size());
  Cut cut;
  cut.rows = indices.size();
  if (!start_rownum_) {
    std::copy(indices.begin(), indices.end(), seqnums_.begin());
    rows_ = cut.rows;
    return cut;
  }
  const int64_t start = *start_rownum_;
  for (std::size_t i = 0; i < indices.size(); ++i) {
    const uint64_t index = indices[i];
    int64_t sum = 0;
    std::optional<std::string> detail;
    if (index > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
        __builtin_add_overflow(static_cast<int64_t>(index), start, &sum)) {
      detail = "text row number exceeds i64::MAX";
    } else if (sum < 0) {
      detail = "expected a row number a count can hold, got " + std::to_string(sum);
    }
    if (detail) {
      cut.rows = i;
      cut.failure = line_column_error(index, location_, "seqnum", *detail);
      break;
    }
    seqnums_[i] = static_cast<uint64_t>(sum);
  }
  rows_ = cut.rows;
  return cut;
}

Status PlainEventColumns::derive_hashes(const arrow::StringArray& bodies) {
  if (hashes_) return ok();
  const uint64_t rows = rows_;
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> hashes, allocate(rows * 8));
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> uuids, allocate(rows * 16));
  auto* hash_out = reinterpret_cast<uint64_t*>(hashes->mutable_data());
  uint8_t* uuid_out = uuids->mutable_data();
  const uint64_t* seqnums = seqnums_.data();
  const std::string_view prefix = statement_prefix_;
  const int64_t currunix = currunix_;
  const uint64_t cross = crosshashcode_;
  split_rows(rows, workers_, [&](uint64_t first, uint64_t last) {
    // Each line's statement is gathered in one buffer and hashed in one shot.
    std::string statement(prefix);
    const std::size_t fixed = prefix.size() + 9;
    statement.resize(fixed);
    for (uint64_t i = first; i < last; ++i) {
      const std::string_view body = bodies.GetView(static_cast<int64_t>(i));
      const uint64_t seqnum = seqnums[i];
      char* number = statement.data() + prefix.size();
      for (int b = 0; b < 8; ++b) number[b] = static_cast<char>(seqnum >> (8 * b));
      number[8] = '\0';
      statement.resize(fixed);
      statement.append(body);
      const uint64_t hash = xxhash::xxh3_64(statement);
      hash_out[i] = hash;
      const uuid::UuidBytes id = EventDeriver::project_curruuid(currunix, hash, seqnum, cross);
      std::memcpy(uuid_out + 16 * i, id.data(), 16);
    }
  });
  hashes_ = std::move(hashes);
  curruuids_ = std::move(uuids);
  return ok();
}

Result<std::shared_ptr<arrow::Array>> PlainEventColumns::column(EventColumn event,
                                                                const std::shared_ptr<arrow::DataType>& type,
                                                                const arrow::StringArray& bodies) {
  const uint64_t rows = rows_;
  switch (event) {
    case EventColumn::CurrUnix: {
      KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> values, repeated_value<int64_t>(currunix_, rows));
      return array_of(type, rows, {nullptr, std::move(values)});
    }
    case EventColumn::CreaUnix:
    case EventColumn::ExecUnix:
    case EventColumn::RecdUnix:
    case EventColumn::ExprTime:
    case EventColumn::PrevUnix:
    case EventColumn::SnapUnix:
    case EventColumn::PrevUuid:
    case EventColumn::SrcUuids:
      return std::shared_ptr<arrow::Array>();
    case EventColumn::CurrUuid:
    case EventColumn::CrossUuid: {
      if (event == EventColumn::CrossUuid && crosshashcode_ != 0) {
        return repeated_uuid(type, EventDeriver::cross_uuid_of(crosshashcode_, uuid::UuidBytes{}), rows);
      }
      KS_TRY(derive_hashes(bodies));
      if (!curruuid_array_) curruuid_array_ = array_of(type, rows, {nullptr, curruuids_});
      return curruuid_array_;
    }
    case EventColumn::CrossCode: {
      if (crosscode_) return repeated_text(*crosscode_, rows);
      return std::shared_ptr<arrow::Array>();
    }
    case EventColumn::CurrHashCode: {
      KS_TRY(derive_hashes(bodies));
      return array_of(arrow::uint64(), rows, {nullptr, hashes_});
    }
    case EventColumn::CrossHashCode: {
      KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> values, repeated_value<uint64_t>(crosshashcode_, rows));
      return array_of(arrow::uint64(), rows, {nullptr, std::move(values)});
    }
    case EventColumn::SeqNum: {
      // A sequence number of 0 reads as none.
      KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> values, allocate(rows * 8));
      std::memcpy(values->mutable_data(), seqnums_.data(), rows * 8);
      const int64_t zeros = std::count(seqnums_.begin(), seqnums_.begin() + static_cast<std::ptrdiff_t>(rows), 0);
      std::shared_ptr<arrow::Buffer> validity;
      if (zeros > 0) {
        KS_ASSIGN_OR_RETURN(validity, allocate(arrow::bit_util::BytesForBits(static_cast<int64_t>(rows))));
        uint8_t* bits = validity->mutable_data();
        std::memset(bits, 0xFF, static_cast<std::size_t>(validity->size()));
        for (uint64_t i = 0; i < rows; ++i) {
          if (seqnums_[i] == 0) arrow::bit_util::ClearBit(bits, static_cast<int64_t>(i));
        }
      }
      return array_of(arrow::uint64(), rows, {std::move(validity), std::move(values)}, zeros);
    }
    case EventColumn::State:
      return repeated_text(kUnknownState, rows);
  }
  return Error::arrow(arrow::Status::Invalid("unknown event column"));
}

}  // namespace kestrum::text
