/*
 * Couples instants with digests into fixed-size binary columns, eight big-endian bytes of a signed
 * unix count followed by the digest's bytes, and splits such columns again. Times of several Arrow
 * types are first brought to int64 counts of one unit, by read_unix_counts for a plain column or
 * by holder_instants for one nested in structs. compose_txhashes, row_txhashes and column_txhashes
 * get their digests from a column or by hashing and leave the byte layout to couple_instants.
 * decompose_txhashes reads that layout back into a UTC timestamp column and a digest column. No
 * state is kept between calls, and refusals come back as error values.
 */
#include "kestrum/txhash/arrow.h"

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/builder.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <cstring>
#include <string>

#include "kestrum/xxhash/arrow.h"
#include "kestrum/xxhash/state.h"

namespace kestrum::txhash {
namespace {

using digest::DigestAlgorithm;

// The bare unexpected converts to whatever ColumnResult the caller returns, so these helpers serve
// functions with different value types.
std::unexpected<ArrowRecordError> schema_error(std::string text) {
  return std::unexpected(ArrowRecordError::incompatible_schema(Text::from_lossy(text)));
}
std::unexpected<ArrowRecordError> core_error(Error e) { return std::unexpected(ArrowRecordError::core(std::move(e))); }
std::unexpected<ArrowRecordError> arrow_error(const arrow::Status& s) {
  return std::unexpected(ArrowRecordError::arrow(s));
}

std::unexpected<ArrowRecordError> length_error(int64_t times, int64_t values) {
  return schema_error("instant column has " + std::to_string(times) + " rows, the values " + std::to_string(values));
}

TimeUnit unit_of(arrow::TimeUnit::type u) {
  switch (u) {
    case arrow::TimeUnit::SECOND: return TimeUnit::Second;
    case arrow::TimeUnit::MILLI: return TimeUnit::Millisecond;
    case arrow::TimeUnit::MICRO: return TimeUnit::Microsecond;
    default: return TimeUnit::Nanosecond;
  }
}

// A unit other than the three named comes out as NANO, Day included, so decompose_txhashes runs
// check_txhash_unit before it relies on this mapping.
arrow::TimeUnit::type arrow_unit(TimeUnit u) {
  switch (u) {
    case TimeUnit::Second: return arrow::TimeUnit::SECOND;
    case TimeUnit::Millisecond: return arrow::TimeUnit::MILLI;
    case TimeUnit::Microsecond: return arrow::TimeUnit::MICRO;
    default: return arrow::TimeUnit::NANO;
  }
}

// The cast to A is unchecked: the caller must have matched type_id first and sized `out` to the
// column's length. Value(i) allows for a slice's offset. Null slots are copied with whatever they
// hold, so the counts mean something only together with the column's validity.
template <class A>
void read_counts(const arrow::Array& column, std::vector<int64_t>& out) {
  const auto& typed = static_cast<const A&>(column);
  for (int64_t i = 0; i < column.length(); ++i) out[i] = static_cast<int64_t>(typed.Value(i));
}

// The column's counts and the unit they count, none for integers.
ColumnResult<std::pair<std::vector<int64_t>, std::optional<TimeUnit>>> read_instant_column(const arrow::Array& times) {
  std::vector<int64_t> counts(static_cast<std::size_t>(times.length()));
  std::optional<TimeUnit> unit;
  switch (times.type_id()) {
    case arrow::Type::INT8: read_counts<arrow::Int8Array>(times, counts); break;
    case arrow::Type::INT16: read_counts<arrow::Int16Array>(times, counts); break;
    case arrow::Type::INT32: read_counts<arrow::Int32Array>(times, counts); break;
    case arrow::Type::INT64: read_counts<arrow::Int64Array>(times, counts); break;
    case arrow::Type::UINT8: read_counts<arrow::UInt8Array>(times, counts); break;
    case arrow::Type::UINT16: read_counts<arrow::UInt16Array>(times, counts); break;
    case arrow::Type::UINT32: read_counts<arrow::UInt32Array>(times, counts); break;
    // Uint64 is the one integer type here whose values can pass the int64 range, so it has its own
    // loop instead of read_counts, whose cast would turn 9223372036854775808 into a negative
    // instant.
    case arrow::Type::UINT64: {
      const auto& typed = static_cast<const arrow::UInt64Array&>(times);
      for (int64_t i = 0; i < times.length(); ++i) {
        uint64_t v = typed.Value(i);
        // Only valid rows are held to the range, since the bits under a null are arbitrary and
        // must not refuse the column.
        if (times.IsValid(i) && v > static_cast<uint64_t>(INT64_MAX))
          return schema_error("instant " + std::to_string(v) + " does not fit a signed 64-bit unix count");
        counts[i] = static_cast<int64_t>(v);
      }
      break;
    }
    // Only the unit of the timestamp type is read. Its timezone is not consulted, so a timestamp
    // without one has its stored count taken as it stands.
    case arrow::Type::TIMESTAMP:
      read_counts<arrow::TimestampArray>(times, counts);
      unit = unit_of(static_cast<const arrow::TimestampType&>(*times.type()).unit());
      break;
    case arrow::Type::DATE32:
      read_counts<arrow::Date32Array>(times, counts);
      unit = TimeUnit::Day;
      break;
    case arrow::Type::DATE64:
      read_counts<arrow::Date64Array>(times, counts);
      unit = TimeUnit::Millisecond;
      break;
    default:
      return schema_error("expected a timestamp, date, or integer instant column, got " + times.type()->ToString());
  }
  return std::make_pair(std::move(counts), unit);
}

// No bitmap at all stands for "no nulls", as Arrow allows. Otherwise the bits are copied from the
// array's offset on, so that bit 0 belongs to the first row of a slice; sharing the original
// buffer would shift the nulls of a sliced column.
std::shared_ptr<arrow::Buffer> validity_copy(const arrow::Array& a) {
  if (a.null_count() == 0) return nullptr;
  auto copied = arrow::internal::CopyBitmap(arrow::default_memory_pool(), a.null_bitmap_data(), a.offset(), a.length());
  return copied.ok() ? *copied : nullptr;
}

// Takes over the counts without copying them and borrows only length and nulls from `nulls_of`, so
// the two must have the same number of rows. The result starts at offset 0 even when the source
// was a slice.
ColumnResult<std::shared_ptr<arrow::Array>> int64_column(std::vector<int64_t> counts, const arrow::Array& nulls_of) {
  auto data = arrow::Buffer::FromVector(std::move(counts));
  return std::make_shared<arrow::Int64Array>(nulls_of.length(), data, validity_copy(nulls_of), nulls_of.null_count());
}

}  // namespace

ColumnResult<std::shared_ptr<arrow::Array>> read_unix_counts(const arrow::Array& times, TimeUnit unit) {
  // The column is read before the unit is looked at: a refused column is the
  // answer even when the unit is refused too.
  auto read = read_instant_column(times);
  if (!read) return std::unexpected(std::move(read).error());
  if (Status ok = check_txhash_unit(unit); !ok) return core_error(std::move(ok.error()));
  auto& [counts, from] = *read;
  // Integer columns carry no unit and are taken as counts of `unit` already: 5 stays 5 whether
  // seconds or nanoseconds are asked for. A column already in the asked unit is left alone as
  // well.
  if (from && *from != unit) {
    for (int64_t i = 0; i < times.length(); ++i) {
      // The count under a null is arbitrary and could fail to restate, which would refuse the
      // whole column for a row that has no instant.
      if (times.IsNull(i)) continue;
      Result<int64_t> r = restate_unix(counts[i], *from, unit);
      if (!r) return core_error(std::move(r.error()));
      counts[i] = *r;
    }
  }
  return int64_column(std::move(counts), times);
}

// Follows `path` through nested structs to the instant column and returns one int64 count per
// batch row. A row is null when its flag is 0, its instant is null or a struct above it is null.
// `flags` is indexed by row and must hold at least `rows` entries. With path {2, 0}, columns[2]
// must be a struct and its child 0 is the instant column.
ColumnResult<std::shared_ptr<arrow::Array>> holder_instants(std::span<const std::shared_ptr<arrow::Array>> columns,
                                                            std::span<const uint32_t> path, TimeUnit unit,
                                                            std::string_view holder, int64_t rows,
                                                            std::span<const uint8_t> flags) {
  if (path.empty()) return schema_error("a digest time selection cannot have an empty path");
  std::vector<const arrow::Array*> structs;
  const arrow::Array* column = nullptr;
  std::vector<std::shared_ptr<arrow::Array>> level(columns.begin(), columns.end());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] >= level.size()) return std::unexpected(ArrowRecordError::internal("txhash::arrow::holder_instants"));
    column = level[path[i]].get();
    // The last step may be of any type here; read_instant_column decides whether it can be an
    // instant. Only the steps before it have to be structs, and only those are collected for the
    // null check below.
    if (i + 1 == path.size()) break;
    if (column->type_id() != arrow::Type::STRUCT)
      return schema_error("expected an Arrow struct array on the DIGEST:time path of holder " + std::string(holder) +
                          ", got " + column->type()->ToString());
    structs.push_back(column);
    // Replacing `level` does not leave the collected raw pointers dangling: the struct arrays keep
    // their children alive, and the caller's `columns` keep the outermost ones.
    level = static_cast<const arrow::StructArray&>(*column).fields();
  }
  // The whole column is read before the flags are looked at, so a valid uint64 instant beyond the
  // int64 range refuses the column even in a row whose flag is 0.
  auto read = read_instant_column(*column);
  if (!read) return std::unexpected(std::move(read).error());
  auto& [values, from] = *read;
  if (column->length() != rows)
    return schema_error("holder " + std::string(holder) + ": DIGEST:time source has " +
                        std::to_string(column->length()) + " rows, the batch " + std::to_string(rows));
  if (Status ok = check_txhash_unit(unit); !ok) return core_error(std::move(ok.error()));
  // Rows skipped below keep count 0 and validity 0, which is what makes them null in the result.
  std::vector<int64_t> counts(static_cast<std::size_t>(rows), 0);
  std::vector<uint8_t> valid(static_cast<std::size_t>(rows), 0);
  for (int64_t row = 0; row < rows; ++row) {
    if (!flags[row] || column->IsNull(row)) continue;
    bool under_null = false;
    // A struct's nulls are not merged into its children, so a child can look valid in a row where
    // its parent is null. Each struct on the path has to be asked.
    for (const arrow::Array* s : structs) under_null = under_null || s->IsNull(row);
    if (under_null) continue;
    int64_t value = values[row];
    if (from && *from != unit) {
      Result<int64_t> restated = restate_unix(value, *from, unit);
      // The failure is reworded to name the holder, row and both units. Rows skipped above never
      // get here, so an instant that cannot be restated does no harm where the holder has no use
      // for it.
      if (!restated)
        return schema_error("holder " + std::string(holder) + " row " + std::to_string(row) + ": instant " +
                            std::to_string(value) + " at " + std::string(unit_word(*from)) +
                            " does not fit a signed 64-bit count of " + std::string(unit_word(unit)));
      value = *restated;
    }
    counts[row] = value;
    valid[row] = 1;
  }
  arrow::Int64Builder builder;
  // `valid` holds one byte per row, not a packed bitmap, as this form of AppendValues expects.
  if (auto s = builder.AppendValues(counts.data(), rows, valid.data()); !s.ok()) return arrow_error(s);
  std::shared_ptr<arrow::Array> out;
  if (auto s = builder.Finish(&out); !s.ok()) return arrow_error(s);
  return out;
}

// `unix_counts` must be an Int64Array already counted in `unit`: the cast below is unchecked and
// `unit` is only validated here, not applied. A row is null when its count is null or, if
// `digest_validity` is given, when its digest is.
ColumnResult<std::shared_ptr<arrow::Array>> couple_instants(const arrow::Array& unix_counts,
                                                            const std::vector<digest::Digest>& digests,
                                                            const arrow::Array* digest_validity, TimeUnit unit,
                                                            DigestAlgorithm algorithm) {
  if (static_cast<int64_t>(digests.size()) != unix_counts.length())
    return length_error(unix_counts.length(), static_cast<int64_t>(digests.size()));
  if (Status ok = check_txhash_unit(unit); !ok) return core_error(std::move(ok.error()));
  const unsigned width = 8 + digest::algorithm_width(algorithm);
  const auto& counts = static_cast<const arrow::Int64Array&>(unix_counts);
  arrow::FixedSizeBinaryBuilder builder(arrow::fixed_size_binary(static_cast<int32_t>(width)));
  // The unsafe appends below do no capacity check and depend on this reservation for every row,
  // nulls included.
  if (auto s = builder.Reserve(unix_counts.length()); !s.ok()) return arrow_error(s);
  for (int64_t i = 0; i < unix_counts.length(); ++i) {
    if (unix_counts.IsNull(i) || (digest_validity != nullptr && digest_validity->IsNull(i))) {
      builder.UnsafeAppendNull();
      continue;
    }
    // Room for the eight instant bytes and a digest of at most 16. A wider digest algorithm would
    // need a larger buffer.
    uint8_t bytes[24];
    auto unix = static_cast<uint64_t>(counts.Value(i));
    // Highest byte first: count 258 ends in the bytes 1, 2. Non-negative counts therefore sort as
    // bytes in time order, while a negative count such as -1 becomes eight 0xFF bytes and sorts
    // after them.
    for (int b = 0; b < 8; ++b) bytes[b] = static_cast<uint8_t>(unix >> (8 * (7 - b)));
    // Only the value is taken from the list. The algorithm is the parameter's, so the bytes agree
    // with the width computed above.
    auto d = digest::digest_bytes(digest::Digest{algorithm, digests[i].value});
    std::memcpy(bytes + 8, d.data(), width - 8);
    builder.UnsafeAppend(bytes);
  }
  std::shared_ptr<arrow::Array> out;
  if (auto s = builder.Finish(&out); !s.ok()) return arrow_error(s);
  return out;
}

ColumnResult<std::shared_ptr<arrow::Array>> compose_txhashes(const arrow::Array& times, const arrow::Array& digests,
                                                             TimeUnit unit, DigestAlgorithm algorithm) {
  if (times.length() != digests.length()) return length_error(times.length(), digests.length());
  auto counts = read_unix_counts(times, unit);
  if (!counts) return counts;
  std::vector<digest::Digest> list(static_cast<std::size_t>(digests.length()));
  auto storage_error = [&](const char* storage) {
    return schema_error(std::string("expected a ") + storage + " column of " +
                        std::string(digest::algorithm_token(algorithm)) + " digests, got " + digests.type()->ToString());
  };
  auto t = digests.type_id();
  for (int64_t i = 0; i < digests.length(); ++i) list[i].algorithm = algorithm;
  if (algorithm == DigestAlgorithm::Xxh32) {
    if (t == arrow::Type::UINT32) {
      for (int64_t i = 0; i < digests.length(); ++i) list[i].value = static_cast<const arrow::UInt32Array&>(digests).Value(i);
    } else if (t == arrow::Type::INT32) {
      // Going through uint32_t keeps the bit pattern: -1 becomes 4294967295. Widened directly, the
      // sign would fill the upper bits of the 128-bit value. The int64 branch below does the same
      // with uint64_t.
      for (int64_t i = 0; i < digests.length(); ++i)
        list[i].value = static_cast<uint32_t>(static_cast<const arrow::Int32Array&>(digests).Value(i));
    } else {
      return storage_error("uint32 or int32");
    }
  } else if (algorithm == DigestAlgorithm::Xxh3_128) {
    // The type test must come first, because the cast that reads the byte width holds only for a
    // fixed-size binary type.
    if (t != arrow::Type::FIXED_SIZE_BINARY || static_cast<const arrow::FixedSizeBinaryType&>(*digests.type()).byte_width() != 16)
      return storage_error("fixed_binary(16)");
    for (int64_t i = 0; i < digests.length(); ++i) {
      if (digests.IsNull(i)) continue;
      const uint8_t* b = static_cast<const arrow::FixedSizeBinaryArray&>(digests).GetValue(i);
      digest::uint128 v = 0;
      // The first byte ends up as the most significant one, the same order in which
      // decompose_txhashes reads digests.
      for (int k = 0; k < 16; ++k) v = (v << 8) | b[k];
      list[i].value = v;
    }
  } else {
    if (t == arrow::Type::UINT64) {
      for (int64_t i = 0; i < digests.length(); ++i) list[i].value = static_cast<const arrow::UInt64Array&>(digests).Value(i);
    } else if (t == arrow::Type::INT64) {
      for (int64_t i = 0; i < digests.length(); ++i)
        list[i].value = static_cast<uint64_t>(static_cast<const arrow::Int64Array&>(digests).Value(i));
    } else {
      return storage_error("uint64 or int64");
    }
  }
  // Digest values under nulls may be arbitrary at this point. Passing the digest column as
  // validity makes those rows null, so the values are never written.
  return couple_instants(**counts, list, &digests, unit, algorithm);
}

ColumnResult<std::pair<std::shared_ptr<arrow::Array>, std::shared_ptr<arrow::Array>>> decompose_txhashes(
    const arrow::Array& coupled, TimeUnit unit, DigestAlgorithm algorithm) {
  if (Status ok = check_txhash_unit(unit); !ok) return core_error(std::move(ok.error()));
  if (coupled.type_id() != arrow::Type::FIXED_SIZE_BINARY)
    return schema_error("expected an Arrow fixed_size_binary array, got " + coupled.type()->ToString());
  const unsigned width = 8 + digest::algorithm_width(algorithm);
  // The loop below reads `width` bytes from each row, so a narrower column would have it run into
  // the next row's bytes.
  if (static_cast<unsigned>(static_cast<const arrow::FixedSizeBinaryType&>(*coupled.type()).byte_width()) != width)
    return schema_error("expected a fixed_binary(" + std::to_string(width) + ") column of " +
                        std::string(unit_word(unit)) + " instants with " +
                        std::string(digest::algorithm_token(algorithm)) + " digests, got " +
                        coupled.type()->ToString());
  const auto& typed = static_cast<const arrow::FixedSizeBinaryArray&>(coupled);
  std::vector<int64_t> instants(static_cast<std::size_t>(coupled.length()));
  std::vector<digest::Digest> digests(static_cast<std::size_t>(coupled.length()), digest::Digest{algorithm, 0});
  for (int64_t i = 0; i < coupled.length(); ++i) {
    // Null rows keep instant 0 and digest 0, and are hidden by the shared validity set on both
    // columns below.
    if (coupled.IsNull(i)) continue;
    const uint8_t* b = typed.GetValue(i);
    uint64_t unix = 0;
    // Undoes the byte order of couple_instants. Collecting in an unsigned value and casting at the
    // end restores negative counts: eight 0xFF bytes give -1.
    for (int k = 0; k < 8; ++k) unix = (unix << 8) | b[k];
    instants[i] = static_cast<int64_t>(unix);
    digest::uint128 v = 0;
    // The digest is all that follows the instant: at a width of 12, k runs from 8 to 11 and the
    // four bytes form a 32-bit value.
    for (unsigned k = 8; k < width; ++k) v = (v << 8) | b[k];
    digests[i].value = v;
  }
  auto nulls = validity_copy(coupled);
  auto times = std::make_shared<arrow::TimestampArray>(arrow::timestamp(arrow_unit(unit), "UTC"), coupled.length(),
                                                       arrow::Buffer::FromVector(std::move(instants)), nulls,
                                                       coupled.null_count());
  auto column = xxhash::digest_column(algorithm, digests);
  if (!column) return std::unexpected(std::move(column).error());
  // digest_column is given plain values and knows nothing of the nulls, so the validity is put on
  // afterwards. It goes on a copy of the array data, which shares the value buffers but has its
  // own buffer list, and the null count is set with it so that the two agree.
  auto data = (*column)->data()->Copy();
  data->buffers[0] = nulls;
  data->null_count = coupled.null_count();
  return std::make_pair(std::shared_ptr<arrow::Array>(times), arrow::MakeArray(data));
}

ColumnResult<std::shared_ptr<arrow::Array>> row_txhashes(const xxhash::HashState& prototype,
                                                         const arrow::RecordBatch& batch, const arrow::Array& times,
                                                         TimeUnit unit) {
  if (times.length() != batch.num_rows()) return length_error(times.length(), batch.num_rows());
  // The times are read before anything is hashed, so a refused time column or unit costs no
  // hashing.
  auto counts = read_unix_counts(times, unit);
  if (!counts) return counts;
  auto digests = xxhash::row_digests(prototype, batch);
  if (!digests) return std::unexpected(std::move(digests).error());
  // No digest validity is passed: only a null instant makes a row null here, whatever nulls the
  // batch's own columns hold.
  return couple_instants(**counts, *digests, nullptr, unit, prototype.algorithm());
}

ColumnResult<std::shared_ptr<arrow::Array>> column_txhashes(const xxhash::HashState& prototype,
                                                            const arrow::Array& times, const arrow::Array& values,
                                                            const field::Field* field, TimeUnit unit) {
  if (times.length() != values.length()) return length_error(times.length(), values.length());
  auto counts = read_unix_counts(times, unit);
  if (!counts) return counts;
  auto digests = xxhash::column_digests(prototype, values, field);
  if (!digests) return std::unexpected(std::move(digests).error());
  // As in row_txhashes, nulls come from the instants alone. A null in `values` does not by itself
  // make the result null, unlike a null digest in compose_txhashes.
  return couple_instants(**counts, *digests, nullptr, unit, prototype.algorithm());
}

}  // namespace kestrum::txhash
