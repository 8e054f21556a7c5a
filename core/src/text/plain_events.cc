#include "kestrum/text/plain_events.h"

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/type.h>
#include <arrow/util/bit_util.h>

#include <cxxabi.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

#include "kestrum/error/try.h"
#include "kestrum/hash/xxh3.h"
#include "kestrum/parallel/scoped.h"
#include "kestrum/parallel/threads.h"
#include "kestrum/txhash/time.h"
#include "kestrum/xxhash/state.h"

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
// all joined before it returns. With `beside`, every part runs on a thread
// of its own while the calling thread runs beside(); a batch too small to
// split is derived first, and beside() runs after it.
template <class Body>
void split_rows(uint64_t rows, uint64_t workers, const std::function<void()>& beside, Body&& body) {
  const uint64_t parts = std::max<uint64_t>(1, std::min(workers, rows / kRowsPerWorker));
  if (parts < 2) {
    body(uint64_t{0}, rows);
    if (beside) beside();
    return;
  }
  if (!beside) {
    parallel::run_scoped_workers(parts, [&](uint64_t part) { body(rows * part / parts, rows * (part + 1) / parts); });
    return;
  }
  std::vector<std::exception_ptr> failures(parts);
  std::vector<std::thread> threads;
  threads.reserve(parts);
  // Every thread is joined however the calling thread leaves.
  struct JoinAll {
    std::vector<std::thread>& threads;
    ~JoinAll() {
      for (std::thread& t : threads) parallel::join_thread(t);
    }
  } join_all{threads};
  for (uint64_t part = 0; part < parts; ++part) {
    threads.push_back(parallel::spawn_thread([&body, &failures, rows, parts, part] {
      try {
        body(rows * part / parts, rows * (part + 1) / parts);
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
        failures[part] = std::current_exception();
      }
    }));
  }
  beside();
  for (std::thread& t : threads) parallel::join_thread(t);
  for (std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
}

// The eight bytes of `value`, lowest first or highest first, as one store.
inline void put_little_endian(void* out, uint64_t value) noexcept {
  if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
  std::memcpy(out, &value, sizeof value);
}

inline void put_big_endian(void* out, uint64_t value) noexcept {
  if constexpr (std::endian::native == std::endian::little) value = std::byteswap(value);
  std::memcpy(out, &value, sizeof value);
}

std::shared_ptr<arrow::Array> array_of(std::shared_ptr<arrow::DataType> type, uint64_t rows,
                                       std::vector<std::shared_ptr<arrow::Buffer>> buffers, int64_t nulls = 0) {
  return arrow::MakeArray(arrow::ArrayData::Make(std::move(type), static_cast<int64_t>(rows), std::move(buffers), nulls));
}

// The rows first..last of a utf8 column holding `text` on every row: their
// offsets (the closing one written by the part that holds the last row) and
// their bytes.
void fill_repeated_text(std::string_view text, uint64_t rows, uint64_t first, uint64_t last, int32_t* offsets,
                        char* data) {
  const auto width = static_cast<int32_t>(text.size());
  for (uint64_t i = first; i < last; ++i) offsets[i] = static_cast<int32_t>(i) * width;
  if (last == rows) offsets[rows] = static_cast<int32_t>(rows) * width;
  const uint64_t bytes = (last - first) * text.size();
  if (bytes == 0) return;
  char* out = data + first * text.size();
  std::memcpy(out, text.data(), text.size());
  for (uint64_t filled = text.size(); filled < bytes;) {
    const uint64_t piece = std::min(filled, bytes - filled);
    std::memcpy(out + filled, out, piece);
    filled += piece;
  }
}

Status check_text_capacity(std::string_view text, uint64_t rows) {
  const uint64_t bytes = text.size() * rows;
  if (bytes <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return ok();
  return Error::arrow(arrow::Status::CapacityError("array cannot contain more than ",
                                                   std::numeric_limits<int32_t>::max(), " bytes, have ", bytes));
}

}  // namespace plain_event_helpers

PlainEventColumns::PlainEventColumns(const options::TextOptions& options, LineSourcePtr source,
                                     std::optional<int64_t> handle_mtime, uint64_t workers)
    : start_rownum_(options.start_rownum), currunix_value_(handle_mtime.value_or(0)), workers_(std::max<uint64_t>(workers, 1)) {
  using namespace plain_event_helpers;
  if (source) {
    location_ = source->location;
    if (const std::optional<Text>& uri = source->sourceuri(); uri && !uri->view().empty()) {
      crosscode_ = std::string(uri->view());
    }
  }
  crosshashcode_ = crosscode_ ? xxhash::xxh3_64(*crosscode_) : 0;
  // The identities' leading bits hold the millisecond of currunix, the same
  // on every line; a currunix no identity can carry (before 1970, past 48
  // bits of milliseconds) leaves every identity zero.
  if (currunix_value_ >= 0) {
    Result<int64_t> millis = txhash::restate_unix(currunix_value_, datatype::TimeUnit::Nanosecond, datatype::TimeUnit::Millisecond);
    if (millis && *millis >= 0 && static_cast<uint64_t>(*millis) < (uint64_t{1} << 48)) {
      uuid_millis_ = static_cast<uint64_t>(*millis);
    }
  }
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

PlainEventColumns::Cut PlainEventColumns::start_batch(std::vector<uint64_t> indices) {
  Cut cut;
  cut.rows = indices.size();
  if (start_rownum_) {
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
      indices[i] = static_cast<uint64_t>(sum);
    }
  }
  // The line numbers become the sequence numbers in place; the buffer holds
  // the rows kept and no more, so that it weighs what they weigh.
  indices.resize(cut.rows);
  seqnums_ = arrow::Buffer::FromVector(std::move(indices));
  rows_ = cut.rows;
  return cut;
}

Status PlainEventColumns::derive(const arrow::StringArray& bodies, const std::array<bool, kEventColumnCount>& wanted,
                                 const std::function<void()>& beside) {
  using namespace plain_event_helpers;
  const uint64_t rows = rows_;
  auto asks = [&](EventColumn event) { return wanted[static_cast<std::size_t>(event)]; };
  hashes_.reset();
  curruuids_.reset();
  seqnum_values_.reset();
  seqnum_validity_.reset();
  seqnum_nulls_ = 0;
  const bool constant_cross = crosshashcode_ != 0;
  currunix_asked_ = asks(EventColumn::CurrUnix);
  crossuuid_asked_ = asks(EventColumn::CrossUuid) && constant_cross;
  crosscode_asked_ = asks(EventColumn::CrossCode) && crosscode_.has_value();
  crosshash_asked_ = asks(EventColumn::CrossHashCode);
  state_asked_ = asks(EventColumn::State);
  const bool identities = asks(EventColumn::CurrHashCode) || asks(EventColumn::CurrUuid) ||
                          (asks(EventColumn::CrossUuid) && !constant_cross);
  if (crosscode_asked_) KS_TRY(check_text_capacity(*crosscode_, rows));
  if (state_asked_) KS_TRY(check_text_capacity(kUnknownState, rows));

  // The buffers built here are cut from one block, allocated here and first
  // written by the part of the rows that owns them, so that their pages are
  // also taken in parallel. Each starts at a multiple of 64 bytes. A column
  // of one value on every row is built only when no earlier batch of as many
  // rows built it.
  struct Planned {
    std::shared_ptr<arrow::Buffer>* buffer;
    uint64_t bytes;
    bool shared;
  };
  std::vector<Planned> planned;
  uint64_t block_size = 0;
  auto plan = [&](std::shared_ptr<arrow::Buffer>& buffer, uint64_t bytes, bool shared) {
    planned.push_back(Planned{&buffer, bytes, shared});
    block_size += (bytes + 63) / 64 * 64;
  };
  auto plan_repeated = [&](Repeated& column, bool asked, uint64_t value_bytes, std::optional<uint64_t> text_bytes) {
    if (!asked || column.fits(rows)) return false;
    column = Repeated{};
    column.rows = rows;
    plan(column.values, value_bytes, true);
    if (text_bytes) plan(column.data, *text_bytes, true);
    return true;
  };
  if (identities) {
    plan(hashes_, rows * 8, false);
    plan(curruuids_, rows * 16, false);
  }
  const bool fill_currunix = plan_repeated(currunix_column_, currunix_asked_, rows * 8, std::nullopt);
  const bool fill_crossuuid = plan_repeated(crossuuid_column_, crossuuid_asked_, rows * 16, std::nullopt);
  const bool fill_crosscode =
      crosscode_asked_ && plan_repeated(crosscode_column_, true, (rows + 1) * 4, rows * crosscode_->size());
  const bool fill_crosshash = plan_repeated(crosshash_column_, crosshash_asked_, rows * 8, std::nullopt);
  const bool fill_state = plan_repeated(state_column_, state_asked_, (rows + 1) * 4, rows * kUnknownState.size());
  std::vector<uint8_t*> out(planned.size(), nullptr);
  if (!planned.empty()) {
    KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> block, allocate(block_size));
    uint64_t at = 0;
    for (std::size_t p = 0; p < planned.size(); ++p) {
      out[p] = block->mutable_data() + at;
      // What is shared between batches is handed out read-only.
      *planned[p].buffer = planned[p].shared
                               ? arrow::SliceBuffer(block, static_cast<int64_t>(at), static_cast<int64_t>(planned[p].bytes))
                               : arrow::SliceMutableBuffer(block, static_cast<int64_t>(at),
                                                           static_cast<int64_t>(planned[p].bytes));
      at += (planned[p].bytes + 63) / 64 * 64;
    }
  }
  auto writable = [&](const std::shared_ptr<arrow::Buffer>& buffer, bool filled) -> uint8_t* {
    if (!filled) return nullptr;
    for (std::size_t p = 0; p < planned.size(); ++p) {
      if (planned[p].buffer == &buffer) return out[p];
    }
    return nullptr;
  };
  const uint64_t* seqnums = reinterpret_cast<const uint64_t*>(seqnums_->data());
  const std::string_view prefix = statement_prefix_;
  const uuid::UuidBytes cross_uuid = EventDeriver::cross_uuid_of(crosshashcode_, uuid::UuidBytes{});
  auto* currunix_out = reinterpret_cast<int64_t*>(writable(currunix_column_.values, fill_currunix));
  auto* hash_out = reinterpret_cast<uint64_t*>(writable(hashes_, identities));
  uint8_t* uuid_out = writable(curruuids_, identities);
  uint8_t* cross_uuid_out = writable(crossuuid_column_.values, fill_crossuuid);
  auto* crosscode_offsets = reinterpret_cast<int32_t*>(writable(crosscode_column_.values, fill_crosscode));
  auto* crosscode_data = reinterpret_cast<char*>(writable(crosscode_column_.data, fill_crosscode));
  auto* crosshash_out = reinterpret_cast<uint64_t*>(writable(crosshash_column_.values, fill_crosshash));
  auto* state_offsets = reinterpret_cast<int32_t*>(writable(state_column_.values, fill_state));
  auto* state_data = reinterpret_cast<char*>(writable(state_column_.data, fill_state));
  const bool any_fill = fill_currunix || fill_crossuuid || fill_crosscode || fill_crosshash || fill_state;
  if (hash_out == nullptr && !any_fill && beside) beside();
  if (hash_out != nullptr || any_fill) {
    split_rows(rows, workers_, beside, [&](uint64_t first, uint64_t last) {
      if (currunix_out != nullptr) std::fill(currunix_out + first, currunix_out + last, currunix_value_);
      if (crosshash_out != nullptr) std::fill(crosshash_out + first, crosshash_out + last, crosshashcode_);
      if (cross_uuid_out != nullptr) {
        for (uint64_t i = first; i < last; ++i) std::memcpy(cross_uuid_out + 16 * i, cross_uuid.data(), 16);
      }
      if (crosscode_offsets != nullptr) {
        fill_repeated_text(*crosscode_, rows, first, last, crosscode_offsets, crosscode_data);
      }
      if (state_offsets != nullptr) fill_repeated_text(kUnknownState, rows, first, last, state_offsets, state_data);
      if (hash_out == nullptr) return;
      // Each line's statement is gathered in one buffer and hashed in one shot.
      std::string statement(prefix);
      const std::size_t fixed = prefix.size() + 9;
      statement.resize(fixed);
      for (uint64_t i = first; i < last; ++i) {
        const std::string_view body = bodies.GetView(static_cast<int64_t>(i));
        const uint64_t seqnum = seqnums[i];
        statement.resize(fixed);
        char* number = statement.data() + prefix.size();
        put_little_endian(number, seqnum);
        number[8] = '\0';
        statement.append(body);
        const uint64_t hash = xxhash::xxh3_64(statement);
        hash_out[i] = hash;
      }
      // The identity of a line (a version 7 UUID): the millisecond, the
      // sequence lane (the sequence number up to 4095), and 62 bits of the
      // XXH3 of the hash code and the sequence number, seeded with the
      // crosshashcode.
      if (!uuid_millis_) {
        std::memset(uuid_out + 16 * first, 0, 16 * (last - first));
        return;
      }
      const uint64_t high_millis = (*uuid_millis_ << 16) | 0x7000;
      for (uint64_t i = first; i < last; ++i) {
        const uint64_t seqnum = seqnums[i];
        char payload[16];
        put_little_endian(payload, hash_out[i]);
        put_little_endian(payload + 8, seqnum);
        const auto seeded = static_cast<uint64_t>(xxhash::digest_value_unchecked(
            digest::DigestAlgorithm::Xxh3_64, crosshashcode_, std::string_view(), std::string_view(payload, 16)));
        const uint64_t high = high_millis | std::min<uint64_t>(seqnum, 4095);
        const uint64_t low = (uint64_t{1} << 63) | (seeded & ((uint64_t{1} << 62) - 1));
        put_big_endian(uuid_out + 16 * i, high);
        put_big_endian(uuid_out + 16 * i + 8, low);
      }
    });
  }
  if (asks(EventColumn::SeqNum)) {
    seqnum_values_ = seqnums_;
    // A sequence number of 0 reads as none.
    seqnum_nulls_ = std::count(seqnums, seqnums + rows, uint64_t{0});
    if (seqnum_nulls_ > 0) {
      KS_ASSIGN_OR_RETURN(seqnum_validity_, allocate(arrow::bit_util::BytesForBits(static_cast<int64_t>(rows))));
      uint8_t* bits = seqnum_validity_->mutable_data();
      std::memset(bits, 0xFF, static_cast<std::size_t>(seqnum_validity_->size()));
      for (uint64_t i = 0; i < rows; ++i) {
        if (seqnums[i] == 0) arrow::bit_util::ClearBit(bits, static_cast<int64_t>(i));
      }
    }
  }
  return ok();
}

std::shared_ptr<arrow::Array> PlainEventColumns::column(EventColumn event,
                                                        const std::shared_ptr<arrow::DataType>& type) const {
  using namespace plain_event_helpers;
  const uint64_t rows = rows_;
  auto fixed = [&](const std::shared_ptr<arrow::DataType>& as, const std::shared_ptr<arrow::Buffer>& values) {
    return values == nullptr ? std::shared_ptr<arrow::Array>() : array_of(as, rows, {nullptr, values});
  };
  auto repeated = [&](const std::shared_ptr<arrow::DataType>& as, const Repeated& column, bool asked) {
    return asked && column.fits(rows) ? array_of(as, rows, {nullptr, column.values}) : std::shared_ptr<arrow::Array>();
  };
  auto text = [&](const Repeated& column, bool asked) {
    return asked && column.fits(rows) ? array_of(arrow::utf8(), rows, {nullptr, column.values, column.data})
                                      : std::shared_ptr<arrow::Array>();
  };
  switch (event) {
    case EventColumn::CurrUnix: return repeated(type, currunix_column_, currunix_asked_);
    case EventColumn::CurrUuid: return fixed(type, curruuids_);
    case EventColumn::CrossUuid:
      return crossuuid_asked_ ? repeated(type, crossuuid_column_, true) : fixed(type, curruuids_);
    case EventColumn::CrossCode: return text(crosscode_column_, crosscode_asked_);
    case EventColumn::CurrHashCode: return fixed(arrow::uint64(), hashes_);
    case EventColumn::CrossHashCode: return repeated(arrow::uint64(), crosshash_column_, crosshash_asked_);
    case EventColumn::SeqNum:
      if (seqnum_values_ == nullptr) return nullptr;
      return array_of(arrow::uint64(), rows, {seqnum_validity_, seqnum_values_}, seqnum_nulls_);
    case EventColumn::State: return text(state_column_, state_asked_);
    default: return nullptr;
  }
}

}  // namespace kestrum::text
