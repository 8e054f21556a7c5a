#include "kestrum/xxhash/row_blocks.h"

#include <arrow/array.h>
#include <arrow/type.h>
#include <arrow/util/bit_util.h>
#include <arrow/util/float16.h>
#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include "kestrum/parallel/blocking.h"
#include "kestrum/parallel/threads.h"
#include "kestrum/xxhash/pieces.h"
#include "kestrum/xxhash/scalar.h"
#include "kestrum/xxhash/short_copy.h"

namespace kestrum::xxhash {
namespace {

// Rows laid out at a time: their bytes stay in the caches while digested.
constexpr int64_t kBlockRows = 256;

// Whether a row of a plain column (never a union, dictionary or run-end
// array) is null, read from its validity bitmap in place.
struct Nulls {
  const uint8_t* bits;
  int64_t offset;
  explicit Nulls(const arrow::Array& a) noexcept
      : bits(a.null_count() != 0 ? a.null_bitmap_data() : nullptr), offset(a.offset()) {}
  [[gnu::always_inline]] bool operator()(int64_t row) const noexcept {
    return bits != nullptr && !arrow::bit_util::GetBit(bits, offset + row);
  }
};

void put_u64(char* at, uint64_t v) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(at, &v, 8);
  } else {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<char>(v >> (8 * i));
  }
}

// Bytes of a present integer: the tag, then the magnitude as 16 bytes.
void put_integer(char* at, bool negative, uint64_t magnitude) noexcept {
  at[0] = static_cast<char>(negative ? feed_tag::kNegative : feed_tag::kNonNegative);
  put_u64(at + 1, magnitude);
  std::memset(at + 9, 0, 8);
}

void put_float(char* at, double v) noexcept {
  at[0] = static_cast<char>(feed_tag::kFloat);
  put_u64(at + 1, std::isnan(v) ? uint64_t{0x7FF8000000000000ULL} : std::bit_cast<uint64_t>(v));
}

// Calls `f` with the byte array as its own class, so that a loop over its
// cells inside `f` reads them without a choice per cell.
template <class F>
void with_byte_array(const arrow::Array& a, F&& f) {
  switch (a.type_id()) {
    case arrow::Type::BINARY:
    case arrow::Type::STRING: return f(static_cast<const arrow::BinaryArray&>(a));
    case arrow::Type::LARGE_BINARY:
    case arrow::Type::LARGE_STRING: return f(static_cast<const arrow::LargeBinaryArray&>(a));
    case arrow::Type::BINARY_VIEW:
    case arrow::Type::STRING_VIEW: return f(static_cast<const arrow::BinaryViewArray&>(a));
    default: return f(static_cast<const arrow::FixedSizeBinaryArray&>(a));
  }
}

bool is_bytes(arrow::Type::type id) {
  switch (id) {
    case arrow::Type::BINARY: case arrow::Type::STRING: case arrow::Type::LARGE_BINARY:
    case arrow::Type::LARGE_STRING: case arrow::Type::BINARY_VIEW: case arrow::Type::STRING_VIEW:
    case arrow::Type::FIXED_SIZE_BINARY:
      return true;
    default: return false;
  }
}

bool is_text_storage(arrow::Type::type id) {
  return id == arrow::Type::STRING || id == arrow::Type::LARGE_STRING || id == arrow::Type::STRING_VIEW;
}

// The fixed feed width of a present cell, or 0 for byte cells.
std::size_t fixed_width(arrow::Type::type id) {
  switch (id) {
    case arrow::Type::NA: return 1;
    case arrow::Type::BOOL: return 2;
    case arrow::Type::HALF_FLOAT: case arrow::Type::FLOAT: case arrow::Type::DOUBLE: return 9;
    case arrow::Type::INT8: case arrow::Type::INT16: case arrow::Type::INT32: case arrow::Type::INT64:
    case arrow::Type::UINT8: case arrow::Type::UINT16: case arrow::Type::UINT32: case arrow::Type::UINT64:
      return 17;
    default: return 0;
  }
}

// Where each row's next cell goes. A column after only fixed-width cells
// starts at one offset into every row, and one before only fixed-width
// cells ends at one offset before the row's end: those two read their place
// from the row starts. Only the columns between take a table of pointers,
// each moved on past the cell laid.
struct TablePos {
  char** at;
  char* get(int64_t i) const noexcept { return at[i]; }
  void set(int64_t i, char* p) const noexcept { at[i] = p; }
};
struct StartPos {
  char* base;
  const std::size_t* starts;
  std::size_t offset;
  char* get(int64_t i) const noexcept { return base + starts[i] + offset; }
  void set(int64_t, char*) const noexcept {}
};
struct EndPos {
  char* base;
  const std::size_t* ends;
  std::size_t offset;
  char* get(int64_t i) const noexcept { return base + ends[i] - offset; }
  void set(int64_t, char*) const noexcept {}
};

// Lays each row's cell with `lay(p, r)`, which answers where the cell ends; a
// null is one zero byte. A column without nulls skips the test.
template <class Pos, class Lay>
void lay_cells(const Nulls& is_null, int64_t from, int64_t to, const Pos& at, Lay lay) {
  if (is_null.bits == nullptr) {
    for (int64_t r = from; r < to; ++r) at.set(r - from, lay(at.get(r - from), r));
    return;
  }
  for (int64_t r = from; r < to; ++r) {
    char* p = at.get(r - from);
    if (is_null(r)) {
      *p = 0;
      at.set(r - from, p + 1);
      continue;
    }
    at.set(r - from, lay(p, r));
  }
}

// Integers laid out as their sign and magnitude, a null as one zero byte.
//
// The loops read the values and the row pointers through locals: every byte
// they write could otherwise alias the array object and the table, and each
// cell would reload both.
template <class A, bool Signed, class Pos>
void lay_integers(const arrow::Array& column, int64_t from, int64_t to, const Pos& at) {
  const auto* values = static_cast<const A&>(column).raw_values();
  const Nulls is_null(column);
  auto lay = [&](char* p, int64_t r) noexcept {
    if constexpr (Signed) {
      const int64_t v = values[r];
      put_integer(p, v < 0, v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v));
    } else {
      put_integer(p, false, static_cast<uint64_t>(values[r]));
    }
    return p + 17;
  };
  lay_cells(is_null, from, to, at, lay);
}

template <class A, class Pos>
void lay_signed(const arrow::Array& column, int64_t from, int64_t to, const Pos& at) {
  lay_integers<A, true, Pos>(column, from, to, at);
}

template <class A, class Pos>
void lay_unsigned(const arrow::Array& column, int64_t from, int64_t to, const Pos& at) {
  lay_integers<A, false, Pos>(column, from, to, at);
}

template <class Pos, class F>
void lay_floats(const arrow::Array& column, int64_t from, int64_t to, const Pos& at, F value) {
  lay_cells(Nulls(column), from, to, at, [&](char* p, int64_t r) noexcept {
    put_float(p, value(r));
    return p + 9;
  });
}

template <class Pos>
void lay_column(const PlainColumn& c, int64_t from, int64_t to, const Pos& at) {
  const arrow::Array& a = *c.array;
  switch (a.type_id()) {
    case arrow::Type::NA:
      for (int64_t r = from; r < to; ++r) {
        char* p = at.get(r - from);
        *p = 0;
        at.set(r - from, p + 1);
      }
      return;
    case arrow::Type::BOOL: {
      const auto& b = static_cast<const arrow::BooleanArray&>(a);
      lay_cells(Nulls(a), from, to, at, [&](char* p, int64_t r) noexcept {
        p[0] = static_cast<char>(feed_tag::kBoolean);
        p[1] = static_cast<char>(b.Value(r) ? 1 : 0);
        return p + 2;
      });
      return;
    }
    case arrow::Type::INT8: return lay_signed<arrow::Int8Array>(a, from, to, at);
    case arrow::Type::INT16: return lay_signed<arrow::Int16Array>(a, from, to, at);
    case arrow::Type::INT32: return lay_signed<arrow::Int32Array>(a, from, to, at);
    case arrow::Type::INT64: return lay_signed<arrow::Int64Array>(a, from, to, at);
    case arrow::Type::UINT8: return lay_unsigned<arrow::UInt8Array>(a, from, to, at);
    case arrow::Type::UINT16: return lay_unsigned<arrow::UInt16Array>(a, from, to, at);
    case arrow::Type::UINT32: return lay_unsigned<arrow::UInt32Array>(a, from, to, at);
    case arrow::Type::UINT64: return lay_unsigned<arrow::UInt64Array>(a, from, to, at);
    case arrow::Type::HALF_FLOAT: {
      const auto* f = static_cast<const arrow::HalfFloatArray&>(a).raw_values();
      return lay_floats(a, from, to, at,
                        [f](int64_t r) { return arrow::util::Float16::FromBits(f[r]).ToDouble(); });
    }
    case arrow::Type::FLOAT: {
      const auto* f = static_cast<const arrow::FloatArray&>(a).raw_values();
      return lay_floats(a, from, to, at, [f](int64_t r) { return static_cast<double>(f[r]); });
    }
    case arrow::Type::DOUBLE: {
      const auto* f = static_cast<const arrow::DoubleArray&>(a).raw_values();
      return lay_floats(a, from, to, at, [f](int64_t r) { return f[r]; });
    }
    default: {
      const char tag = static_cast<char>(c.text || is_text_storage(a.type_id()) ? feed_tag::kText : feed_tag::kBinary);
      with_byte_array(a, [&](const auto& cells) {
        lay_cells(Nulls(a), from, to, at, [&](char* p, int64_t r) noexcept {
          const std::string_view bytes = cells.GetView(r);
          p[0] = tag;
          put_u64(p + 1, bytes.size());
          copy_short_bytes(p + 9, bytes);
          return p + 9 + bytes.size();
        });
      });
      return;
    }
  }
}

}  // namespace

bool is_plain_column(const arrow::Array& array) {
  return fixed_width(array.type_id()) != 0 || is_bytes(array.type_id());
}

namespace {

// Rows a worker thread takes at the least: below it, starting a thread
// costs more than the rows it would take.
constexpr int64_t kRowsPerWorker = 16384;
// Rows a thread claims at a time: whole blocks.
constexpr int64_t kRunRows = 16 * kBlockRows;

// What every block of one call shares: the digest's parameters and where
// each column's cells sit in a row.
struct RowPlan {
  digest::DigestAlgorithm algorithm;
  uint64_t seed = 0;
  std::string_view secret;
  std::size_t fixed = 9;  // the sequence header and every fixed-width cell
  // Columns whose every cell has one width (fixed, and no null among them
  // unless a null is as wide): the leading ones sit at an offset from the
  // row start, the trailing ones at an offset from its end (offsets[k]).
  std::vector<std::size_t> offsets{};
  std::size_t lead = 9;  // where the first column of varying width starts
  std::size_t lead_end = 0;
  std::size_t trail_begin = 0;
};

RowPlan row_plan(const HashState& prototype, std::span<const PlainColumn> columns, std::string_view secret) {
  RowPlan plan{.algorithm = prototype.algorithm(), .seed = prototype.seed(), .secret = secret};
  for (const PlainColumn& c : columns) plan.fixed += fixed_width(c.array->type_id());
  const std::size_t count = columns.size();
  auto constant_width = [](const PlainColumn& c) -> std::size_t {
    const std::size_t width = fixed_width(c.array->type_id());
    return width != 0 && (width == 1 || c.array->null_count() == 0) ? width : 0;
  };
  plan.offsets.assign(count, 0);
  for (; plan.lead_end < count; ++plan.lead_end) {
    const std::size_t width = constant_width(columns[plan.lead_end]);
    if (width == 0) break;
    plan.offsets[plan.lead_end] = plan.lead;
    plan.lead += width;
  }
  plan.trail_begin = count;
  for (std::size_t back = 0; plan.trail_begin > plan.lead_end;) {
    const std::size_t width = constant_width(columns[plan.trail_begin - 1]);
    if (width == 0) break;
    back += width;
    plan.offsets[--plan.trail_begin] = back;
  }
  return plan;
}

// One thread's room, reused block after block.
struct BlockRoom {
  std::vector<std::size_t> starts;
  std::vector<char*> at;
  std::string buffer;
  std::vector<uint64_t> low;
  std::vector<uint64_t> high;
};

// Lays rows [from, to) out a block at a time and hands each block's digest
// values to `emit(first, low, high, n)`, `first` the block's first row: value
// i is low[i], with high[i] above it for XXH3-128.
template <class Emit>
void digest_row_range(const RowPlan& plan, std::span<const PlainColumn> columns, int64_t rows_from, int64_t rows_to,
                      BlockRoom& room, Emit& emit) {
  const std::size_t column_count = columns.size();
  room.low.resize(static_cast<std::size_t>(kBlockRows));
  if (plan.algorithm == digest::DigestAlgorithm::Xxh3_128) room.high.resize(room.low.size());
  for (int64_t from = rows_from; from < rows_to; from += kBlockRows) {
    const int64_t to = std::min(rows_to, from + kBlockRows);
    const auto n = static_cast<std::size_t>(to - from);
    // Each row's length: the fixed part, plus every byte cell's counted bytes.
    std::vector<std::size_t>& starts = room.starts;
    starts.resize(n + 1);
    starts[0] = 0;
    std::fill(starts.begin() + 1, starts.end(), plan.fixed);
    for (const PlainColumn& c : columns) {
      const std::size_t width = fixed_width(c.array->type_id());
      if (width != 0) {
        // A null cell feeds one byte in place of its fixed width.
        const Nulls is_null(*c.array);
        if (width == 1 || is_null.bits == nullptr) continue;
        for (int64_t r = from; r < to; ++r) {
          if (is_null(r)) starts[static_cast<std::size_t>(r - from) + 1] -= width - 1;
        }
        continue;
      }
      const Nulls is_null(*c.array);
      std::size_t* lengths = starts.data() + 1;
      with_byte_array(*c.array, [&](const auto& cells) {
        if (is_null.bits == nullptr) {
          for (int64_t r = from; r < to; ++r) lengths[r - from] += 9 + cells.GetView(r).size();
          return;
        }
        for (int64_t r = from; r < to; ++r) lengths[r - from] += is_null(r) ? 1 : 9 + cells.GetView(r).size();
      });
    }
    for (std::size_t i = 0; i < n; ++i) starts[i + 1] += starts[i];
    // Eight spare bytes: the short copies may write a full word past a cell.
    if (room.buffer.size() < starts[n] + 16) room.buffer.resize(starts[n] + 16);
    char* const base = room.buffer.data();
    const std::size_t* const row_starts = starts.data();
    for (std::size_t i = 0; i < n; ++i) {
      char* p = base + row_starts[i];
      p[0] = static_cast<char>(feed_tag::kSerie);
      put_u64(p + 1, column_count);
    }
    for (std::size_t k = 0; k < plan.lead_end; ++k)
      lay_column(columns[k], from, to, StartPos{base, row_starts, plan.offsets[k]});
    if (plan.trail_begin - plan.lead_end == 1) {
      lay_column(columns[plan.lead_end], from, to, StartPos{base, row_starts, plan.lead});
    } else if (plan.trail_begin > plan.lead_end) {
      room.at.resize(n);
      for (std::size_t i = 0; i < n; ++i) room.at[i] = base + row_starts[i] + plan.lead;
      for (std::size_t k = plan.lead_end; k < plan.trail_begin; ++k)
        lay_column(columns[k], from, to, TablePos{room.at.data()});
    }
    for (std::size_t k = plan.trail_begin; k < column_count; ++k)
      lay_column(columns[k], from, to, EndPos{base, row_starts + 1, plan.offsets[k]});
    digest_pieces(static_cast<uint8_t>(plan.algorithm), plan.seed, plan.secret.empty() ? nullptr : plan.secret.data(),
                  plan.secret.size(), base, row_starts, n, room.low.data(), room.high.data());
    emit(from, room.low.data(), room.high.data(), n);
  }
}

// The processors the process may use, read once: the count is asked on every call.
uint64_t processors() noexcept {
  static const uint64_t count = parallel::worker_count(std::nullopt);
  return count;
}

// Digests every row, handing each block's values to `emit` as
// digest_row_range does. Many rows are shared out over threads of this call
// in runs of whole blocks, each thread claiming the next run when done with
// one, so a thread the machine holds back holds back no other; `emit` is
// then called from them at once, for disjoint rows. The interpreter lock,
// when the caller holds it, is given up until every thread has ended.
template <class Emit>
void digest_plain_rows(const HashState& prototype, std::span<const PlainColumn> columns, int64_t rows, Emit&& emit) {
  const std::shared_ptr<const std::string> secret = prototype.secret();
  const RowPlan plan = row_plan(prototype, columns, secret ? std::string_view(*secret) : std::string_view());
  const uint64_t workers =
      std::min(processors(), static_cast<uint64_t>(std::max<int64_t>(rows / kRowsPerWorker, 1)));
  if (workers < 2) {
    BlockRoom room;
    digest_row_range(plan, columns, 0, rows, room, emit);
    return;
  }
  std::atomic<int64_t> claimed{0};
  auto work = [&] {
    BlockRoom room;
    for (int64_t from = claimed.fetch_add(kRunRows, std::memory_order_relaxed); from < rows;
         from = claimed.fetch_add(kRunRows, std::memory_order_relaxed))
      digest_row_range(plan, columns, from, std::min(rows, from + kRunRows), room, emit);
  };
  parallel::BlockingScope released;
  // The calling thread works beside the threads it starts: it is running
  // already, and the others join it as they get a processor.
  std::vector<std::exception_ptr> failures(workers);
  std::vector<std::thread> threads;
  threads.reserve(workers - 1);
  struct JoinAll {
    std::vector<std::thread>& threads;
    ~JoinAll() {
      for (std::thread& t : threads) parallel::join_thread(t);
    }
  } join_all{threads};
  for (uint64_t w = 1; w < workers; ++w) {
    threads.push_back(parallel::spawn_thread([&work, &failures, w] {
      try {
        work();
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
        failures[w] = std::current_exception();
      }
    }));
  }
  try {
    work();
  } catch (...) {
    failures[0] = std::current_exception();
  }
  for (std::thread& t : threads) parallel::join_thread(t);
  for (std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

std::vector<digest::Digest> plain_row_digests(const HashState& prototype, std::span<const PlainColumn> columns,
                                              int64_t rows) {
  const digest::DigestAlgorithm algorithm = prototype.algorithm();
  std::vector<digest::Digest> digests(static_cast<std::size_t>(rows), digest::Digest{algorithm, 0});
  const bool wide = algorithm == digest::DigestAlgorithm::Xxh3_128;
  digest::Digest* const out = digests.data();
  auto emit = [&](int64_t first, const uint64_t* low, const uint64_t* high, std::size_t n) {
    digest::Digest* const to = out + first;
    for (std::size_t i = 0; i < n; ++i) to[i].value = wide ? (int256::uint128{high[i]} << 64) | low[i] : low[i];
  };
  digest_plain_rows(prototype, columns, rows, emit);
  return digests;
}

// Each block's values are written through a local pointer: a byte store
// through `out` itself could alias it, and each row would reload it.
void plain_row_digest_values(const HashState& prototype, std::span<const PlainColumn> columns, int64_t rows,
                             uint8_t* out) {
  switch (prototype.algorithm()) {
    case digest::DigestAlgorithm::Xxh32:
      digest_plain_rows(prototype, columns, rows, [out](int64_t first, const uint64_t* low, const uint64_t*, std::size_t n) {
        uint8_t* const to = out + 4 * first;
        for (std::size_t i = 0; i < n; ++i) {
          const auto v = static_cast<uint32_t>(low[i]);
          std::memcpy(to + 4 * i, &v, 4);
        }
      });
      return;
    case digest::DigestAlgorithm::Xxh3_128:
      digest_plain_rows(prototype, columns, rows, [out](int64_t first, const uint64_t* low, const uint64_t* high, std::size_t n) {
        uint8_t* const to = out + 16 * first;
        for (std::size_t i = 0; i < n; ++i) {
          const auto bytes = digest::digest_bytes(
              digest::Digest{digest::DigestAlgorithm::Xxh3_128, (int256::uint128{high[i]} << 64) | low[i]});
          std::memcpy(to + 16 * i, bytes.data(), 16);
        }
      });
      return;
    default:
      digest_plain_rows(prototype, columns, rows, [out](int64_t first, const uint64_t* low, const uint64_t*, std::size_t n) {
        // The values in native order, as the 64-bit digest column holds them.
        std::memcpy(out + 8 * first, low, 8 * n);
      });
      return;
  }
}

}  // namespace kestrum::xxhash
