/*
 * Rebuilds Arrow dictionary arrays so that two columns can share one values array, or so that rows
 * without a value take a default, while each key is mapped to an equal value. `align_dictionaries`
 * walks a nested type on both sides at once, narrowing the exposure masks on the way down, and
 * hands each dictionary it meets to `unify_dictionaries`. That step collects the live keys of both
 * sides, compares their values through a `RowOrder` and turns the outcome into old-to-new key
 * pairs. `remap_dictionary_keys` applies those pairs, and `replace_child_arrays` puts changed
 * children back under their parents. Pair lists must be sorted by old key before they are applied,
 * because the lookup is a binary search. Size budgets and machine memory checks are consulted
 * along the way, and a failure returns an error instead of a partial result.
 */
#include "kestrum/cast/dictionary.h"

#include <arrow/array.h>
#include <arrow/array/concatenate.h>
#include <arrow/builder.h>
#include <arrow/compute/api_vector.h>
#include <arrow/compute/cast.h>
#include <arrow/type.h>
#include <arrow/util/bit_util.h>
#include <arrow/util/bitmap_ops.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <span>

#include "kestrum/budget/walk.h"
#include "kestrum/cast/apply.h"
#include "kestrum/cast/fill.h"
#include "kestrum/cast/masked.h"
#include "kestrum/cast/row_order.h"
#include "kestrum/datatype/kinds.h"
#include "kestrum/error/panic.h"
#include "kestrum/datatype/params.h"
#include "kestrum/serie/serie.h"

namespace kestrum::cast {
namespace {

// A side's values re-pointed with fewer than this many live values are
// searched pair by pair in the other side's values.
constexpr std::size_t kRepointLimit = 16;

ArrowRecordError incompatible(std::string message) {
  return ArrowRecordError::incompatible_schema(Text::copy_unchecked(message));
}

// The Arrow key type of a dictionary key data type, or null for a data type
// that is not one of the eight integer key types.
std::shared_ptr<arrow::DataType> arrow_key_type(const DataType& key) {
  using T = datatype::DataTypeKindTag;
  switch (key.tag()) {
    case T::Int8: return arrow::int8();
    case T::Int16: return arrow::int16();
    case T::Int32: return arrow::int32();
    case T::Int64: return arrow::int64();
    case T::UInt8: return arrow::uint8();
    case T::UInt16: return arrow::uint16();
    case T::UInt32: return arrow::uint32();
    case T::UInt64: return arrow::uint64();
    default: return nullptr;
  }
}

// The largest key an Arrow integer key type holds.
uint64_t largest_key(const arrow::DataType& key_type) {
  // For signed types this is the top of the non-negative half, because a dictionary key is a
  // position: an int8 column can use keys 0 to 127. The value is itself a valid key, so it is one
  // less than what `key_capacity` returns for the same type.
  switch (key_type.id()) {
    case arrow::Type::INT8: return INT8_MAX;
    case arrow::Type::INT16: return INT16_MAX;
    case arrow::Type::INT32: return INT32_MAX;
    case arrow::Type::INT64: return INT64_MAX;
    case arrow::Type::UINT8: return UINT8_MAX;
    case arrow::Type::UINT16: return UINT16_MAX;
    case arrow::Type::UINT32: return UINT32_MAX;
    default: return UINT64_MAX;
  }
}

// Key `row` read as an unsigned 64-bit number: a signed key sign-extended,
// so a negative key reads as at least 2^63.
uint64_t key_bits(const arrow::ArrayData& keys, int64_t row) {
  // `GetValues<T>(1)` already applies the array's offset, so `row` counts from the start of the
  // slice. The sign extension lets callers reject negative and too large keys with one comparison:
  // an int8 key of -1 becomes 2^64 - 1, which fails any `key >= length` test.
  switch (keys.type->id()) {
    case arrow::Type::INT8: return static_cast<uint64_t>(static_cast<int64_t>(keys.GetValues<int8_t>(1)[row]));
    case arrow::Type::INT16: return static_cast<uint64_t>(static_cast<int64_t>(keys.GetValues<int16_t>(1)[row]));
    case arrow::Type::INT32: return static_cast<uint64_t>(static_cast<int64_t>(keys.GetValues<int32_t>(1)[row]));
    case arrow::Type::INT64: return static_cast<uint64_t>(keys.GetValues<int64_t>(1)[row]);
    case arrow::Type::UINT8: return keys.GetValues<uint8_t>(1)[row];
    case arrow::Type::UINT16: return keys.GetValues<uint16_t>(1)[row];
    case arrow::Type::UINT32: return keys.GetValues<uint32_t>(1)[row];
    case arrow::Type::UINT64: return keys.GetValues<uint64_t>(1)[row];
    default: panic("dictionary keys are integers");
  }
}

// The keys of a rebuilt dictionary, written row by row into buffers sized
// once.
class KeyWriter {
 public:
  // Prepares the buffers so that each row needs one call at most, either `key` or `null`. The byte
  // width is taken from `type`, so the type later given to `finish` must have the same width.
  static ArrowResult<KeyWriter> make(const arrow::DataType& type, int64_t rows) {
    KeyWriter w;
    w.width_ = static_cast<const arrow::FixedWidthType&>(type).byte_width();
    w.rows_ = rows;
    auto values = arrow::AllocateBuffer(rows * w.width_);
    if (!values.ok()) return ArrowRecordError::arrow(values.status());
    w.values_ = std::shared_ptr<arrow::Buffer>(std::move(*values));
    // Zeroing gives the slots under null rows a defined key of 0, since `null` clears only the
    // validity bit and never writes the key.
    if (rows > 0) std::memset(w.values_->mutable_data(), 0, static_cast<std::size_t>(rows * w.width_));
    auto bits = arrow::AllocateEmptyBitmap(rows);
    if (!bits.ok()) return ArrowRecordError::arrow(bits.status());
    w.validity_ = std::move(*bits);
    // Every row starts out valid, which is why `key` does not touch the bitmap.
    arrow::bit_util::SetBitsTo(w.validity_->mutable_data(), 0, rows, true);
    return w;
  }
  // The key is narrowed to the column's width without a range check: 300 written at width 1 would
  // be stored as 44. Callers must therefore know that the key fits before they call this.
  void key(int64_t row, uint64_t key) {
    uint8_t* at = values_->mutable_data() + row * width_;
    switch (width_) {
      case 1: *at = static_cast<uint8_t>(key); break;
      case 2: { auto k = static_cast<uint16_t>(key); std::memcpy(at, &k, 2); break; }
      case 4: { auto k = static_cast<uint32_t>(key); std::memcpy(at, &k, 4); break; }
      default: std::memcpy(at, &key, 8); break;
    }
  }
  // Counts on every call, so calling it twice for one row would make the null count disagree with
  // the bitmap.
  void null(int64_t row) {
    arrow::bit_util::ClearBit(validity_->mutable_data(), row);
    ++nulls_;
  }
  // Without nulls the validity buffer is left out, which in Arrow means that every row is valid.
  // The writer's buffers are shared with the returned array, so nothing may be written after this
  // call.
  std::shared_ptr<arrow::Array> finish(const std::shared_ptr<arrow::DataType>& type) {
    return arrow::MakeArray(
        arrow::ArrayData::Make(type, rows_, {nulls_ > 0 ? validity_ : nullptr, values_}, nulls_));
  }

 private:
  int64_t width_ = 0;
  int64_t rows_ = 0;
  int64_t nulls_ = 0;
  std::shared_ptr<arrow::Buffer> values_;
  std::shared_ptr<arrow::Buffer> validity_;
};

// Pairs compare by their first member, the old key, which is the order the `std::lower_bound` in
// `remap_dictionary_keys` relies on.
KeyRemap sorted(KeyRemap pairs) {
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

// The positions of one side's values that its exposed keys name.
struct Side {
  // Borrowed, not owned: the array handed to `live_side` must outlive this struct.
  const arrow::DictionaryArray* array;
  // Ascending and without duplicates. After `RowOrder::prepare` the order is asked about indexes
  // into this list, not about positions in the values array: with live {4, 9}, index 1 stands for
  // the value at position 9.
  std::vector<uint64_t> live;
  RowOrder::Side side;  // its rows in the order of both sides' live values
};

// Rows of one piece of a column aligned piece by piece.
constexpr int64_t kAlignPieceRows = int64_t{1} << 19;

// The share of `mask` over rows [first, first + rows).
Exposure mask_share(const Exposure& mask, int64_t first, int64_t rows) {
  // An absent mask stays absent for every piece. Otherwise the offset moves along with the slice,
  // so that row 0 of the piece reads the bit of row `first`.
  if (!mask) return std::nullopt;
  return ExposureMask{mask->bits, mask->offset + first, rows};
}

// The rows of a column held in memory are its own, not a description: a
// column longer than one piece has its live keys collected and its keys
// remapped piece by piece, each piece under a budget of its own, so that
// the budget bounds a piece and never refuses a column for its length. The
// answers are those of one call over the whole column.
ArrowResult<std::vector<uint64_t>> live_keys_by_pieces(const arrow::Array& array, const Exposure& mask,
                                                       budget::SizeBudget& budget) {
  const int64_t n = array.length();
  // Up to 524,288 rows are charged to the caller's `budget`; a longer column leaves that budget
  // untouched and uses a fresh one per piece.
  if (n <= kAlignPieceRows) return dictionary_live_keys(array, mask, budget);
  std::vector<uint64_t> live;
  // The last piece takes what remains: 1,200,000 rows are split into two pieces of 524,288 and one
  // of 151,424.
  for (int64_t first = 0; first < n; first += kAlignPieceRows) {
    const int64_t rows = std::min(kAlignPieceRows, n - first);
    budget::SizeBudget piece_budget;
    KS_ASSIGN_OR_RETURN(std::vector<uint64_t> piece,
                        dictionary_live_keys(*array.Slice(first, rows), mask_share(mask, first, rows), piece_budget));
    std::vector<uint64_t> merged;
    merged.reserve(live.size() + piece.size());
    // `std::set_union` needs both inputs sorted. Each piece comes back sorted and free of
    // duplicates, and the union keeps that true for the running list: {1, 4} and {2, 4} give {1,
    // 2, 4}.
    std::set_union(live.begin(), live.end(), piece.begin(), piece.end(), std::back_inserter(merged));
    live = std::move(merged);
  }
  return live;
}

ArrowResult<std::shared_ptr<arrow::Array>> remap_by_pieces(const DataType& dictionary_type,
                                                           const std::shared_ptr<arrow::Array>& source,
                                                           const Exposure& mask, const KeyRemap& remap,
                                                           const std::shared_ptr<arrow::Array>& values,
                                                           budget::SizeBudget& budget) {
  // Same result as one `remap_dictionary_keys` call. For a long column only the keys of each
  // rebuilt piece are kept and joined, and the shared `values` array is attached once at the end.
  const int64_t n = source->length();
  if (n <= kAlignPieceRows) return remap_dictionary_keys(dictionary_type, *source, mask, remap, values, budget);
  arrow::ArrayVector keys;
  std::shared_ptr<arrow::DataType> type;
  for (int64_t first = 0; first < n; first += kAlignPieceRows) {
    const int64_t rows = std::min(kAlignPieceRows, n - first);
    budget::SizeBudget piece_budget;
    KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> piece,
                        remap_dictionary_keys(dictionary_type, *source->Slice(first, rows),
                                              mask_share(mask, first, rows), remap, values, piece_budget));
    // Each piece yields the same type, since key type, value type and ordered flag come from the
    // one source and the one values array; keeping the last is enough.
    type = piece->type();
    keys.push_back(static_cast<const arrow::DictionaryArray&>(*piece).indices());
  }
  // Every piece's keys point into `values`, checked as each piece was built.
  auto joined = arrow::Concatenate(keys);
  if (!joined.ok()) return ArrowRecordError::arrow(joined.status());
  // Built with the constructor and not with `FromArrays`, which would walk all the joined keys
  // again to check their bounds.
  return std::static_pointer_cast<arrow::Array>(std::make_shared<arrow::DictionaryArray>(type, *joined, values));
}

// A live value of a merge: its side and its position in that side's live
// list.
struct Entry {
  bool right;
  std::size_t at;
};

// What a merge holds for each live value of either side, beside the live
// keys themselves: its row named to the order (a row, or the value read
// once), its place in the vocabulary, its group, its representative and new
// key, the position it is taken from, its remap pair and its take index.
constexpr uint64_t kMergeBytesPerValue = sizeof(int64_t) + std::max(sizeof(int64_t), sizeof(scalar::Scalar)) +
                                         2 * sizeof(Entry) + sizeof(std::size_t) + 3 * sizeof(uint64_t) +
                                         sizeof(std::pair<uint64_t, uint64_t>) + sizeof(uint32_t);

// Every live value is named by a key of a column held in memory, so a merge
// is as large as the columns are: it is bounded by the machine's memory, not
// by the budget, which would refuse a column for its count of values.
ArrowStatus check_merge_memory(uint64_t live) {
  // The count is widened to 128 bits before the multiplication, so a huge count cannot wrap around
  // to a small size and pass the check.
  return check_machine_memory(static_cast<unsigned __int128>(live) * kMergeBytesPerValue,
                              "a merge of " + std::to_string(live) + " live dictionary values");
}

ArrowResult<Side> live_side(const arrow::Array& array, const Exposure& mask, RowOrder::Side side,
                            budget::SizeBudget& budget) {
  if (array.type_id() != arrow::Type::DICTIONARY) {
    return incompatible("Arrow array implementation does not match datatype " + array.type()->ToString());
  }
  // Stores a raw pointer to `array`, so the caller keeps the array alive for as long as it uses
  // the result.
  Side out{static_cast<const arrow::DictionaryArray*>(&array), {}, side};
  KS_ASSIGN_OR_RETURN(out.live, live_keys_by_pieces(array, mask, budget));
  return out;
}

std::vector<int64_t> as_rows(const std::vector<uint64_t>& positions) {
  return std::vector<int64_t>(positions.begin(), positions.end());
}

using Remap = KeyRemap;

// Re-points every live value of `from` at an equal value of `onto`, or
// nothing when one has none (or `from` has too many live values to search).
std::optional<Remap> repoint(const RowOrder& order, const Side& from, const Side& onto) {
  // The limit applies to `from` alone, so the search costs at most 16 comparisons for each live
  // value of `onto`. Exactly 16 live values are still searched and 17 are not. An empty `from`
  // succeeds with no pairs, which lets a side without live values adopt the other side's
  // dictionary.
  if (from.live.size() > kRepointLimit) return std::nullopt;
  Remap pairs;
  for (std::size_t i = 0; i < from.live.size(); ++i) {
    bool found = false;
    for (std::size_t j = 0; j < onto.live.size() && !found; ++j) {
      // The first equal value wins, so duplicates in `onto` do no harm. If `from` has live
      // positions {3, 7} holding "a" and "b", and `onto` has {0, 5} holding "b" and "a", the pairs
      // are (3, 5) and (7, 0).
      if (order(from.side, i, onto.side, j) == 0) {
        pairs.emplace_back(from.live[i], onto.live[j]);
        found = true;
      }
    }
    // One unmatched value abandons the whole attempt, because a side can only move onto the other
    // dictionary if all its live values exist there.
    if (!found) return std::nullopt;
  }
  return pairs;
}

// A struct array laid out from row 0: itself, or its sliced columns under a
// copied validity.
ArrowResult<std::shared_ptr<arrow::Array>> struct_from_row_zero(const std::shared_ptr<arrow::Array>& array) {
  if (array->type_id() != arrow::Type::STRUCT) {
    return incompatible("Arrow array implementation does not match datatype " + array->type()->ToString());
  }
  // Callers read the raw child data, which does not reflect the struct's own offset. With offset
  // 0, row i of the struct is row i of each child, so nothing has to be rebuilt.
  if (array->offset() == 0) return array;
  const auto& rows = static_cast<const arrow::StructArray&>(*array);
  arrow::ArrayVector columns;
  // `StructArray::field` returns the child already sliced by the struct's offset and length.
  for (int i = 0; i < rows.num_fields(); ++i) columns.push_back(rows.field(i));
  std::shared_ptr<arrow::Buffer> validity;
  // The new struct starts at bit 0 while the old bitmap has its first row at the array's offset,
  // so the bits must be copied to move them. Without nulls no bitmap is needed.
  if (array->null_count() > 0) {
    auto copied = arrow::internal::CopyBitmap(arrow::default_memory_pool(), array->null_bitmap_data(), array->offset(),
                                              array->length());
    if (!copied.ok()) return ArrowRecordError::arrow(copied.status());
    validity = std::move(*copied);
  }
  auto built = std::make_shared<arrow::StructArray>(array->type(), array->length(), columns, validity,
                                                    array->null_count());
  return std::static_pointer_cast<arrow::Array>(built);
}

// Gathers the values at `indices` in the order given, repeats included. With no index it returns
// an empty array that still has the type of `values`.
ArrowResult<std::shared_ptr<arrow::Array>> take_positions(const arrow::Array& values, const std::vector<uint64_t>& indices) {
  if (indices.empty()) {
    auto empty = arrow::MakeEmptyArray(values.type());
    if (!empty.ok()) return ArrowRecordError::arrow(empty.status());
    return std::move(*empty);
  }
  arrow::UInt32Builder positions;
  if (arrow::Status st = positions.Reserve(static_cast<int64_t>(indices.size())); !st.ok()) {
    return ArrowRecordError::arrow(st);
  }
  for (uint64_t index : indices) {
    // The positions go into a UInt32 array, so 4,294,967,295 is the largest one accepted; a larger
    // one is an error instead of being cut down to a wrong position.
    if (index > UINT32_MAX) {
      return incompatible("dictionary value index exceeds Arrow UInt32 take capacity");
    }
    // Skips the capacity check, which is valid only because `Reserve` above made room for every
    // index.
    positions.UnsafeAppend(static_cast<uint32_t>(index));
  }
  auto taken_from = positions.Finish();
  if (!taken_from.ok()) return ArrowRecordError::arrow(taken_from.status());
  return take_values(values, **taken_from);
}

}  // namespace

std::optional<uint64_t> key_capacity(const arrow::DataType& key_type) {
  // This is a count of keys, not the largest key: int8 gives 128, for keys 0 to 127. So a count is
  // compared with `>` and a key with `>=`. For 64-bit keys there is no limit to test, because no
  // dictionary held in memory comes near 2^63 values.
  switch (key_type.id()) {
    case arrow::Type::INT8: return uint64_t{1} << 7;
    case arrow::Type::UINT8: return uint64_t{1} << 8;
    case arrow::Type::INT16: return uint64_t{1} << 15;
    case arrow::Type::UINT16: return uint64_t{1} << 16;
    case arrow::Type::INT32: return uint64_t{1} << 31;
    case arrow::Type::UINT32: return uint64_t{1} << 32;
    default: return std::nullopt;
  }
}

ArrowResult<std::shared_ptr<arrow::Array>> nulls_into_keys(const std::shared_ptr<arrow::Array>& column) {
  if (column->type_id() != arrow::Type::DICTIONARY) {
    return incompatible("Arrow array implementation does not match datatype " + column->type()->ToString());
  }
  const auto& dictionary = static_cast<const arrow::DictionaryArray&>(*column);
  const std::shared_ptr<arrow::Array>& values = dictionary.dictionary();
  // Moves nulls held by the values into the keys, so that only the keys mark a null row. Values
  // [a, null, b] with keys [0, 1, 2, null] become values [a, b] with keys [0, null, 1, null]. When
  // the values hold no null the column is returned as it is.
  if (values->null_count() == 0) return column;
  const int64_t rows = column->length();
  const int64_t n = values->length();
  const std::shared_ptr<arrow::DataType>& key_type = dictionary.indices()->type();
  // The new keys and the new place of every value, beside a column already
  // held: bounded by the machine's memory, as the column is.
  const auto width = static_cast<unsigned>(static_cast<const arrow::FixedWidthType&>(*key_type).byte_width());
  // Checked before anything is allocated. The sum covers the new keys, one validity bit per row
  // rounded up to bytes, and 16 bytes per value for `place` and `kept`.
  KS_TRY(check_machine_memory(static_cast<unsigned __int128>(rows) * width + (rows + 7) / 8 +
                                  static_cast<unsigned __int128>(n) * (sizeof(int64_t) + sizeof(uint64_t)),
                              "the keys of a dictionary of " + std::to_string(rows) + " rows"));
  std::vector<int64_t> place(static_cast<std::size_t>(n), -1);
  std::vector<uint64_t> kept;
  for (int64_t v = 0; v < n; ++v) {
    if (values->IsNull(v)) continue;
    // The size of `kept` before the push is the position the value will have afterwards. A null
    // value keeps the -1 set above, which marks it as having no new place.
    place[static_cast<std::size_t>(v)] = static_cast<int64_t>(kept.size());
    kept.push_back(static_cast<uint64_t>(v));
  }
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> new_values, take_positions(*values, kept));
  const arrow::ArrayData& keys = *dictionary.indices()->data();
  KS_ASSIGN_OR_RETURN(KeyWriter out, KeyWriter::make(*key_type, rows));
  for (int64_t row = 0; row < rows; ++row) {
    if (keys.IsNull(row)) {
      out.null(row);
      continue;
    }
    const uint64_t key = key_bits(keys, row);
    // Also catches negative keys, which read as at least 2^63. The check must come before `place`
    // is indexed.
    if (key >= static_cast<uint64_t>(n)) return incompatible("dictionary key points outside its values array");
    const int64_t to = place[static_cast<std::size_t>(key)];
    if (to < 0) {
      out.null(row);
    } else {
      // Dropping values only moves the others down, so the new key is never larger than the old
      // one and always fits the key type.
      out.key(row, static_cast<uint64_t>(to));
    }
  }
  // The column's own type is reused, so key type, value type and ordered flag stay as they were.
  // `FromArrays` checks that the new keys lie within the new values.
  auto built = arrow::DictionaryArray::FromArrays(column->type(), out.finish(key_type), new_values);
  if (!built.ok()) return ArrowRecordError::arrow(built.status());
  return std::move(*built);
}

ArrowStatus check_key_datatype(const DataType& key) {
  if (arrow_key_type(key) != nullptr) return {};
  return ArrowRecordError::unsupported(
      Word::from_static(datatype::datatype_id_name(key.id())),
      Text::copy_unchecked("expected an integer dictionary key datatype (int8, int16, int32, int64, uint8, uint16, "
                           "uint32, or uint64), got " +
                           key.to_string()));
}

// Returns the distinct positions in the values array that exposed, non-null rows name, in
// ascending order: keys [5, 2, null, 5] give {2, 5}. Other functions here depend on that order and
// on each position being below the values' length.
ArrowResult<std::vector<uint64_t>> dictionary_live_keys(const arrow::Array& source, const Exposure& mask,
                                                        budget::SizeBudget& budget) {
  if (source.type_id() != arrow::Type::DICTIONARY) {
    return incompatible("Arrow array implementation does not match datatype " + source.type()->ToString());
  }
  const auto& dictionary = static_cast<const arrow::DictionaryArray&>(source);
  const int64_t n = source.length();
  // Charged before the reservation below, which may need eight bytes for each row, so a refused
  // charge returns before the memory is taken.
  KS_TRY(budget::add_buffer(budget, static_cast<uint64_t>(n), 8));
  std::vector<uint64_t> live;
  live.reserve(static_cast<std::size_t>(n));
  const arrow::ArrayData& keys = *dictionary.indices()->data();
  const auto values = static_cast<uint64_t>(dictionary.dictionary()->length());
  for (int64_t row = 0; row < n; ++row) {
    // Hidden and null rows are skipped before their key is read, so whatever number lies beneath
    // them can neither fail the bounds check nor keep a value alive.
    if (!is_exposed_row(mask, row) || keys.IsNull(row)) continue;
    uint64_t key = key_bits(keys, row);
    if (key >= values) return incompatible("dictionary key points outside its values array");
    live.push_back(key);
  }
  std::sort(live.begin(), live.end());
  live.erase(std::unique(live.begin(), live.end()), live.end());
  return live;
}

ArrowResult<std::shared_ptr<arrow::Array>> remap_dictionary_keys(const DataType& dictionary_type,
                                                                 const arrow::Array& source, const Exposure& mask,
                                                                 std::span<const std::pair<uint64_t, uint64_t>> remap,
                                                                 const std::shared_ptr<arrow::Array>& values,
                                                                 budget::SizeBudget& budget) {
  // Rewrites every key through `remap` and attaches `values` as the new dictionary. `remap` must
  // be sorted by old key and must name each live key of the source. With pairs (2, 0) and (5, 1),
  // exposed keys [5, null, 2] become [1, null, 0].
  if (source.type_id() != arrow::Type::DICTIONARY) {
    return incompatible("Arrow array implementation does not match datatype " + source.type()->ToString());
  }
  const auto& dictionary = static_cast<const arrow::DictionaryArray&>(source);
  const int64_t n = source.length();
  KS_TRY(budget::charge_level(budget, dictionary_type, static_cast<uint64_t>(n), true));
  // With an empty values array even key 0 points outside it, so hidden rows have to become null
  // instead of taking a filler key.
  const bool no_values = values->length() == 0;
  const arrow::ArrayData& keys = *dictionary.indices()->data();
  const std::shared_ptr<arrow::DataType>& key_type = dictionary.indices()->type();
  const uint64_t largest = largest_key(*key_type);
  KS_ASSIGN_OR_RETURN(KeyWriter out, KeyWriter::make(*key_type, n));
  for (int64_t row = 0; row < n; ++row) {
    if (keys.IsNull(row) || (!is_exposed_row(mask, row) && no_values)) {
      out.null(row);
      continue;
    }
    if (!is_exposed_row(mask, row)) {
      // The old key of a hidden row may have no entry in `remap`. Key 0 is a filler that is within
      // bounds here, since `values` has at least one entry when this line is reached.
      out.key(row, 0);
      continue;
    }
    uint64_t old = key_bits(keys, row);
    const std::pair<uint64_t, uint64_t>* found = nullptr;
    // A single pair is compared directly, without a binary search for each row.
    if (remap.size() == 1) {
      if (remap[0].first == old) found = &remap[0];
    } else {
      auto at = std::lower_bound(remap.begin(), remap.end(), old,
                                 [](const std::pair<uint64_t, uint64_t>& p, uint64_t k) { return p.first < k; });
      if (at != remap.end() && at->first == old) found = &*at;
    }
    if (found == nullptr) return incompatible("live dictionary key is absent from its vocabulary remap");
    // Must come before the write, because `KeyWriter::key` would cut the number down to the key
    // width without an error.
    if (found->second > largest) return incompatible("dictionary compact key exceeds its physical key type");
    out.key(row, found->second);
  }
  std::shared_ptr<arrow::Array> new_keys = out.finish(key_type);
  // The value type is read from `values` and not from the source, so the type matches the array
  // actually attached; the ordered flag is carried over from the source.
  auto type = arrow::dictionary(key_type, values->type(),
                                static_cast<const arrow::DictionaryType&>(*source.type()).ordered());
  auto built = arrow::DictionaryArray::FromArrays(type, new_keys, values);
  if (!built.ok()) return ArrowRecordError::arrow(built.status());
  return std::move(*built);
}

ArrowResult<std::shared_ptr<arrow::Array>> dictionary_values_of(const arrow::Array& array, const DataType& key) {
  // The key check runs first because the condition below dereferences `arrow_key_type(key)`, which
  // is null for a key that is not one of the integer types.
  KS_TRY(check_key_datatype(key));
  if (array.type_id() != arrow::Type::DICTIONARY ||
      !static_cast<const arrow::DictionaryType&>(*array.type()).index_type()->Equals(*arrow_key_type(key))) {
    return incompatible("Arrow array implementation does not match datatype " + array.type()->ToString());
  }
  return static_cast<const arrow::DictionaryArray&>(array).dictionary();
}

ArrowResult<std::shared_ptr<arrow::Array>> fill_dictionary_defaults(const Field& target,
                                                                    const std::shared_ptr<arrow::Array>& source,
                                                                    const Exposure& mask, budget::SizeBudget& budget) {
  // Gives each exposed row without a value the key of the target's default. The values still in
  // use are compacted into a sorted list without duplicates, the default is found there or
  // appended, and the keys are rewritten. If no row needs filling, or the default is itself null,
  // the source is returned unchanged.
  const DataType& dictionary_type = target.dtype();
  std::optional<DataType> key = dictionary_type.dictionary_key();
  std::optional<DataType> value_type = dictionary_type.dictionary_value();
  if (!key || !value_type) {
    return incompatible("Arrow array implementation does not match datatype " + source->type()->ToString());
  }
  KS_TRY(check_key_datatype(*key));
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> old_values, dictionary_values_of(*source, *key));
  const auto& dictionary = static_cast<const arrow::DictionaryArray&>(*source);
  const arrow::ArrayData& keys = *dictionary.indices()->data();
  const int64_t n = source->length();
  // Kept so that an early return hands back the budget as it was received, even after the default
  // has been charged to it.
  budget::SizeBudget saved = budget;

  // Only the default is built from a description and charged: the keys, the
  // scratch over them and the values kept rows name are the column's own
  // rows and values, already held, one key each.
  // Kept rows: hidden, or holding a value. The others take the default.
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> present, present_bits(*source));
  auto kept = [&](int64_t row) { return !is_exposed_row(mask, row) || arrow::bit_util::GetBit(present->data(), row); };
  int64_t to_fill = 0;
  for (int64_t row = 0; row < n; ++row) to_fill += kept(row) ? 0 : 1;
  if (to_fill == 0) {
    budget = saved;
    return source;
  }
  const Field values_field = field::new_field("values", *value_type, false);
  KS_TRY(budget::charge_field_placeholder(values_field, budget));
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> fallback, default_row(values_field));
  // A null default would leave the rows without a value just as before, so there is nothing to
  // fill in.
  if (first_row_is_null(*fallback)) {
    budget = saved;
    return source;
  }

  // The values kept rows name, merged by value and ordered by it.
  std::vector<uint64_t> live;
  live.reserve(static_cast<std::size_t>(n));
  for (int64_t row = 0; row < n; ++row) {
    // Unlike `dictionary_live_keys`, this keeps the keys of hidden rows too, since those rows
    // retain their value. As a result, a non-null key beneath a hidden row must also lie within
    // the values array.
    if (kept(row) && !keys.IsNull(row)) live.push_back(key_bits(keys, row));
  }
  std::sort(live.begin(), live.end());
  live.erase(std::unique(live.begin(), live.end()), live.end());
  // The list is sorted, so testing its last entry covers all of them, negative keys included.
  if (!live.empty() && live.back() >= static_cast<uint64_t>(old_values->length())) {
    return incompatible("dictionary key points outside its values array");
  }
  // The live values (first side) and the default's row (second side).
  using S = RowOrder::Side;
  RowOrder values_order = RowOrder::make(*value_type, old_values, fallback);
  const int64_t default_row[] = {0};
  // Must run before the first comparison. From then on the order takes indexes into `live` for the
  // first side, and index 0 is the one default row of the second.
  KS_TRY(values_order.prepare(as_rows(live), default_row));
  auto compare_live = [&](std::size_t a, std::size_t b) { return values_order(S::First, a, S::First, b); };
  std::vector<std::size_t> order(live.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts indexes into `live`, not the keys. Take old values [b, a, b] with all three positions
  // live: the order becomes [1, 0, 2], and the stable sort keeps the two equal b's in position
  // order, so the lower position represents them.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return compare_live(a, b) < 0; });
  std::vector<uint64_t> vocabulary;  // positions in the old values
  std::vector<std::size_t> representative;  // index into live_values, per vocabulary entry
  KeyRemap remap;
  remap.reserve(live.size());
  for (std::size_t i : order) {
    // Equal values are neighbours after the sort, so comparing with the last representative is
    // enough. For [b, a, b] the vocabulary becomes positions [1, 0], meaning a then b, and the
    // pairs are (1, 0), (0, 1) and (2, 1).
    if (vocabulary.empty() || compare_live(representative.back(), i) != 0) {
      vocabulary.push_back(live[i]);
      representative.push_back(i);
    }
    remap.emplace_back(live[i], vocabulary.size() - 1);
  }
  // The pairs were produced in value order; the row loop below searches them by old key.
  std::sort(remap.begin(), remap.end());

  // The vocabulary's size serves both as the mark for "not found" and as the key the default gets
  // when it is appended. With vocabulary [a, b], a default of b gives key 1 and a default of c
  // gives key 2.
  uint64_t default_key = vocabulary.size();
  for (std::size_t k = 0; k < representative.size(); ++k) {
    if (values_order(S::First, representative[k], S::Second, 0) == 0) {
      default_key = k;
      break;
    }
  }
  const std::shared_ptr<arrow::DataType>& key_type = dictionary.indices()->type();
  // Only the default's key can be too large, as the vocabulary has no more entries than the source
  // had distinct keys. An int8 column with 128 different live values accepts a default equal to
  // one of them, but a new one would need key 128 and is refused.
  if (auto capacity = key_capacity(*key_type); capacity && default_key >= *capacity) {
    return incompatible("dictionary live values plus its default exceed the " + key->to_string() + " key capacity");
  }

  std::shared_ptr<arrow::Array> new_values;
  // No kept row names a value, so the one-row default becomes the whole dictionary and every
  // filled row gets key 0.
  if (vocabulary.empty()) {
    new_values = fallback;
    default_key = 0;
  } else {
    KS_ASSIGN_OR_RETURN(new_values, take_positions(*old_values, vocabulary));
    if (default_key == vocabulary.size()) {
      std::shared_ptr<arrow::Array> appended = fallback;
      // Values that contain dictionaries themselves are aligned first, so that both parts share
      // their inner dictionaries before they are joined.
      if (contains_dictionary(*value_type)) {
        KS_ASSIGN_OR_RETURN(DictionaryPair pair, align_dictionaries(field::new_field("dictionary", *value_type, true),
                                                                    new_values, appended, std::nullopt, std::nullopt,
                                                                    budget));
        new_values = std::move(pair.first);
        appended = std::move(pair.second);
      }
      // `Concatenate` accepts only equal types. The default is relabelled with the type of the
      // kept values on a shallow copy, which shares the buffers and leaves `fallback` as it was;
      // this presumes that both types have the same physical layout.
      if (!appended->type()->Equals(*new_values->type())) {
        std::shared_ptr<arrow::ArrayData> data = appended->data()->Copy();
        data->type = new_values->type();
        appended = arrow::MakeArray(data);
      }
      auto joined = arrow::Concatenate({new_values, appended});
      if (!joined.ok()) return ArrowRecordError::arrow(joined.status());
      new_values = std::move(*joined);
    }
  }

  KS_ASSIGN_OR_RETURN(KeyWriter out, KeyWriter::make(*key_type, n));
  for (int64_t row = 0; row < n; ++row) {
    // Tested before the null check, because a row to be filled can have a null key and must still
    // receive the default. A null key that reaches the next branch belongs to a hidden row and
    // stays null.
    if (!kept(row)) {
      out.key(row, default_key);
    } else if (keys.IsNull(row)) {
      out.null(row);
    } else {
      uint64_t old = key_bits(keys, row);
      auto at = std::lower_bound(remap.begin(), remap.end(), old,
                                 [](const std::pair<uint64_t, uint64_t>& p, uint64_t k) { return p.first < k; });
      // Each non-null key of a kept row went into `live` above, so a miss would mean that the two
      // passes disagree; it is reported as an error instead of writing an arbitrary key.
      if (at == remap.end() || at->first != old) {
        return incompatible("dictionary live key was not present in its compact mapping");
      }
      out.key(row, at->second);
    }
  }
  auto type = arrow::dictionary(key_type, new_values->type(),
                                static_cast<const arrow::DictionaryType&>(*source->type()).ordered());
  auto built = arrow::DictionaryArray::FromArrays(type, out.finish(key_type), new_values);
  if (!built.ok()) return ArrowRecordError::arrow(built.status());
  return std::move(*built);
}

// Makes both columns use the same values array by the cheapest route that works: leave both alone,
// move the right side onto the left dictionary, move the left side onto the right one, or build a
// merged dictionary. Only live values count, so unused entries neither prevent a re-pointing nor
// enter a merge.
ArrowResult<DictionaryPair> unify_dictionaries(const Field& field, const std::shared_ptr<arrow::Array>& left,
                                               const std::shared_ptr<arrow::Array>& right, const Exposure& left_mask,
                                               const Exposure& right_mask, budget::SizeBudget& budget) {
  for (const auto* side : {&left, &right}) {
    if ((*side)->type_id() != arrow::Type::DICTIONARY || !(*side)->type()->Equals(*left->type())) {
      return incompatible("Arrow array implementation does not match datatype " + (*side)->type()->ToString());
    }
  }
  const auto& l = static_cast<const arrow::DictionaryArray&>(*left);
  const auto& r = static_cast<const arrow::DictionaryArray&>(*right);
  // Compares storage, not contents. Two dictionaries with equal values in separate arrays go on to
  // the comparison below.
  if (l.dictionary()->data() == r.dictionary()->data()) return DictionaryPair{left, right};
  const DataType& value_type = *field.dtype().dictionary_value();
  KS_ASSIGN_OR_RETURN(Side ls, live_side(*left, left_mask, RowOrder::Side::First, budget));
  KS_ASSIGN_OR_RETURN(Side rs, live_side(*right, right_mask, RowOrder::Side::Second, budget));
  KS_TRY(check_merge_memory(ls.live.size() + rs.live.size()));
  RowOrder order = RowOrder::make(value_type, l.dictionary(), r.dictionary());
  // `order` answers by index into the two live lists, so it has to be prepared with exactly these
  // lists before `repoint` or the merge uses it.
  KS_TRY(order.prepare(as_rows(ls.live), as_rows(rs.live)));

  // Tried first in this direction, so the left column is returned untouched whenever the right one
  // can adopt its dictionary.
  if (auto pairs = repoint(order, rs, ls)) {
    KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> moved,
                        remap_by_pieces(field.dtype(), right, right_mask, sorted(std::move(*pairs)), l.dictionary(), budget));
    return DictionaryPair{left, std::move(moved)};
  }
  if (auto pairs = repoint(order, ls, rs)) {
    KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> moved,
                        remap_by_pieces(field.dtype(), left, left_mask, sorted(std::move(*pairs)), r.dictionary(), budget));
    return DictionaryPair{std::move(moved), right};
  }

  // General merge: every live value of both sides in semantic order, equal
  // values grouped under one representative.
  std::vector<Entry> vocabulary;
  vocabulary.reserve(ls.live.size() + rs.live.size());
  for (std::size_t i = 0; i < ls.live.size(); ++i) vocabulary.push_back({false, i});
  for (std::size_t i = 0; i < rs.live.size(); ++i) vocabulary.push_back({true, i});
  auto compare = [&](const Entry& a, const Entry& b) {
    return order(a.right ? rs.side : ls.side, a.at, b.right ? rs.side : ls.side, b.at);
  };
  // Left entries were pushed first and the sort is stable, so among equal values a left one comes
  // first and becomes the representative. A right representative therefore always stands for a
  // value the left side lacks. With left live {0: b, 2: d} and right live {1: a, 3: b} the order
  // is a, b (left), b (right), d.
  std::stable_sort(vocabulary.begin(), vocabulary.end(), [&](const Entry& a, const Entry& b) { return compare(a, b) < 0; });
  std::vector<Entry> representatives;
  std::vector<std::size_t> group(vocabulary.size());
  for (std::size_t k = 0; k < vocabulary.size(); ++k) {
    if (representatives.empty() || compare(representatives.back(), vocabulary[k]) != 0) {
      representatives.push_back(vocabulary[k]);
    }
    // Records the group of the entry at sorted place k. In the example the representatives are a,
    // b and d, and the groups are 0, 1, 1 and 2.
    group[k] = representatives.size() - 1;
  }
  const auto& key_type = *static_cast<const arrow::DictionaryType&>(*left->type()).index_type();
  // Compares a count and not a key, so int8 keys allow exactly 128 distinct values and refuse 129.
  if (auto capacity = key_capacity(key_type); capacity && representatives.size() > *capacity) {
    return incompatible("dictionary reachable values exceed the " + key_type.ToString() + " key capacity");
  }
  // New keys: the left side's representatives first, then the right side's.
  std::vector<uint64_t> new_key(representatives.size());
  std::vector<uint64_t> left_take;
  std::vector<uint64_t> right_take;
  for (std::size_t g = 0; g < representatives.size(); ++g) {
    // New keys follow the order in which values are taken, so that they match the left part joined
    // with the right part. In the example b and d get keys 0 and 1, with `left_take` [0, 2].
    if (!representatives[g].right) {
      new_key[g] = left_take.size();
      left_take.push_back(ls.live[representatives[g].at]);
    }
  }
  // A separate pass, because right keys start at the final size of `left_take`, which is known
  // only once the first loop has ended. In the example a gets key 2, and the merged values are [b,
  // d, a].
  for (std::size_t g = 0; g < representatives.size(); ++g) {
    if (representatives[g].right) {
      new_key[g] = left_take.size() + right_take.size();
      right_take.push_back(rs.live[representatives[g].at]);
    }
  }
  Remap left_pairs;
  Remap right_pairs;
  for (std::size_t k = 0; k < vocabulary.size(); ++k) {
    // Every live entry gets a pair, not just the representatives. The example yields (0, 0) and
    // (2, 1) for the left side, and (1, 2) and (3, 0) for the right, where b reuses the left key.
    const Entry& e = vocabulary[k];
    (e.right ? right_pairs : left_pairs).emplace_back(e.right ? rs.live[e.at] : ls.live[e.at], new_key[group[k]]);
  }
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> left_part, take_positions(*l.dictionary(), left_take));
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> right_part, take_positions(*r.dictionary(), right_take));
  std::shared_ptr<arrow::Array> values;
  // The right part is empty when each right value equals a left one. That case still reaches the
  // merge if the right side has more than 16 live values, as `repoint` then declines to search.
  if (right_part->length() == 0) {
    values = left_part;
  } else if (left_part->length() == 0) {
    values = right_part;
  } else {
    auto joined = arrow::Concatenate({left_part, right_part});
    if (!joined.ok()) return ArrowRecordError::arrow(joined.status());
    values = std::move(*joined);
  }
  // Both sides are remapped onto the same `values` object, so the two results share one
  // dictionary.
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> new_left,
                      remap_by_pieces(field.dtype(), left, left_mask, sorted(std::move(left_pairs)), values, budget));
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> new_right,
                      remap_by_pieces(field.dtype(), right, right_mask, sorted(std::move(right_pairs)), values, budget));
  return DictionaryPair{std::move(new_left), std::move(new_right)};
}

bool contains_dictionary(const DataType& dtype) {
  using datatype::DataTypeKindTag;
  // Looks for a dictionary at any depth by following each child type. A dictionary answers at once
  // without a look at its own value type, and for run-end encoding only the values are followed,
  // since run ends are plain integers.
  switch (dtype.tag()) {
    case DataTypeKindTag::Dictionary: return true;
    case DataTypeKindTag::Serie: case DataTypeKindTag::SerieView: case DataTypeKindTag::FixedSizeSerie:
    case DataTypeKindTag::LargeSerie: case DataTypeKindTag::LargeSerieView:
      return contains_dictionary(dtype.item_field()->dtype());
    case DataTypeKindTag::Struct:
      return std::any_of(dtype.struct_fields().begin(), dtype.struct_fields().end(),
                         [](const Field& f) { return contains_dictionary(f.dtype()); });
    case DataTypeKindTag::Union:
      return std::any_of(dtype.union_members().begin(), dtype.union_members().end(),
                         [](const auto& m) { return contains_dictionary(m.field.dtype()); });
    case DataTypeKindTag::Map: case DataTypeKindTag::SortedMap:
      return contains_dictionary(dtype.map_type()->entries.dtype());
    case DataTypeKindTag::RunEndEncoded:
      return contains_dictionary(dtype.run_end_type()->values.dtype());
    default:
      return false;
  }
}

ArrowResult<std::shared_ptr<arrow::Array>> replace_child_arrays(const std::shared_ptr<arrow::Array>& array,
                                                                const std::vector<std::shared_ptr<arrow::Array>>& children,
                                                                budget::SizeBudget& budget) {
  const auto& data = *array->data();
  if (data.child_data.size() != children.size()) {
    return incompatible("dictionary alignment produced the wrong child count");
  }
  bool same = true;
  // Children are compared by storage. If none was replaced, the parent itself is returned and
  // nothing is charged.
  for (std::size_t i = 0; i < children.size() && same; ++i) same = children[i]->data() == data.child_data[i];
  if (same) return array;
  KS_TRY(budget::add_buffer(budget, children.size(), 136));
  // The copy is shallow: the parent's buffers are shared, and only the copy's child slots are
  // overwritten, so the input array keeps its children.
  std::shared_ptr<arrow::ArrayData> rebuilt = data.Copy();
  for (std::size_t i = 0; i < children.size(); ++i) rebuilt->child_data[i] = children[i]->data();
  std::shared_ptr<arrow::Array> out = arrow::MakeArray(rebuilt);
  // A structural check that the new children still suit the parent, for example in their lengths;
  // it does not examine every value.
  if (arrow::Status valid = out->Validate(); !valid.ok()) return ArrowRecordError::arrow(valid);
  return out;
}

ArrowResult<DictionaryPair> align_dictionaries(const Field& field, const std::shared_ptr<arrow::Array>& left,
                                               const std::shared_ptr<arrow::Array>& right, const Exposure& left_mask,
                                               const Exposure& right_mask, budget::SizeBudget& budget) {
  using datatype::DataTypeKindTag;
  const DataType& dtype = field.dtype();
  // Types without a dictionary are returned before any other check, so for them neither the
  // physical types nor the mask lengths are compared.
  if (!contains_dictionary(dtype)) return DictionaryPair{left, right};
  // Equal physical types let one walk serve both sides, as the same child index then means the
  // same thing on the left and on the right.
  if (!left->type()->Equals(*right->type())) {
    return incompatible("dictionary alignment inputs have different physical datatypes");
  }
  if ((left_mask && left_mask->length != left->length()) || (right_mask && right_mask->length != right->length())) {
    return incompatible("dictionary alignment exposure has the wrong length");
  }
  // Aligns one child pair and rebuilds both parents around the results.
  auto rebuild = [&](std::vector<std::shared_ptr<arrow::Array>> lc, std::vector<std::shared_ptr<arrow::Array>> rc)
      -> ArrowResult<DictionaryPair> {
    KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> l, replace_child_arrays(left, lc, budget));
    KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> r, replace_child_arrays(right, rc, budget));
    return DictionaryPair{std::move(l), std::move(r)};
  };
  // Returns the whole stored child, without applying the parent's offset. The exposure passed down
  // with it must therefore have one entry per stored child row, which the length check above
  // enforces in the recursive call.
  auto child_of = [](const std::shared_ptr<arrow::Array>& a, std::size_t i) { return arrow::MakeArray(a->data()->child_data[i]); };
  switch (dtype.tag()) {
    case DataTypeKindTag::Dictionary:
      return unify_dictionaries(field, left, right, left_mask, right_mask, budget);
    case DataTypeKindTag::Serie: case DataTypeKindTag::LargeSerie: case DataTypeKindTag::FixedSizeSerie:
    case DataTypeKindTag::SerieView: case DataTypeKindTag::LargeSerieView:
    case DataTypeKindTag::Map: case DataTypeKindTag::SortedMap: {
      KS_ASSIGN_OR_RETURN(Exposure le, list_child_exposure(*left, left_mask));
      KS_ASSIGN_OR_RETURN(Exposure re, list_child_exposure(*right, right_mask));
      // A map's only child is its entries struct, so a dictionary inside keys or values is reached
      // through the struct case one level further down.
      const Field& child = dtype.tag() == DataTypeKindTag::Map || dtype.tag() == DataTypeKindTag::SortedMap
                               ? dtype.map_type()->entries
                               : *dtype.item_field();
      KS_ASSIGN_OR_RETURN(DictionaryPair items,
                          align_dictionaries(child, child_of(left, 0), child_of(right, 0), le, re, budget));
      return rebuild({items.first}, {items.second});
    }
    case DataTypeKindTag::Struct: {
      // Sliced records are first laid out from row 0, their columns sliced with them.
      KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> l, struct_from_row_zero(left));
      KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> r, struct_from_row_zero(right));
      KS_ASSIGN_OR_RETURN(Exposure le, struct_child_exposure(*l, left_mask));
      KS_ASSIGN_OR_RETURN(Exposure re, struct_child_exposure(*r, right_mask));
      std::vector<std::shared_ptr<arrow::Array>> lc;
      std::vector<std::shared_ptr<arrow::Array>> rc;
      std::span<const Field> fields = dtype.struct_fields();
      // Guards the child lookups below. Checking the left side is enough, because both sides have
      // equal types.
      if (l->data()->child_data.size() != fields.size()) {
        return incompatible("Arrow array implementation does not match datatype " + left->type()->ToString());
      }
      for (std::size_t i = 0; i < fields.size(); ++i) {
        // All columns share one exposure per side, since a struct's row i is row i of each of its
        // columns.
        KS_ASSIGN_OR_RETURN(DictionaryPair pair,
                            align_dictionaries(fields[i], child_of(l, i), child_of(r, i), le, re, budget));
        lc.push_back(std::move(pair.first));
        rc.push_back(std::move(pair.second));
      }
      // Uses `l` and `r`, not the `rebuild` helper: that one works on `left` and `right`, whose
      // offset may not match the children sliced from row 0.
      KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> new_left, replace_child_arrays(l, lc, budget));
      KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> new_right, replace_child_arrays(r, rc, budget));
      return DictionaryPair{std::move(new_left), std::move(new_right)};
    }
    case DataTypeKindTag::RunEndEncoded: {
      KS_ASSIGN_OR_RETURN(Exposure le, run_end_value_exposure(*left, left_mask, budget));
      KS_ASSIGN_OR_RETURN(Exposure re, run_end_value_exposure(*right, right_mask, budget));
      // Child 1 holds the values and child 0 the run ends. Aligning replaces values one for one,
      // so the run ends are passed on as they are.
      KS_ASSIGN_OR_RETURN(DictionaryPair values, align_dictionaries(dtype.run_end_type()->values, child_of(left, 1),
                                                                    child_of(right, 1), le, re, budget));
      return rebuild({child_of(left, 0), values.first}, {child_of(right, 0), values.second});
    }
    case DataTypeKindTag::Union: {
      if (left->type_id() != arrow::Type::SPARSE_UNION && left->type_id() != arrow::Type::DENSE_UNION) {
        return incompatible("Arrow array implementation does not match datatype " + left->type()->ToString());
      }
      const auto& lu = static_cast<const arrow::UnionArray&>(*left);
      const auto& ru = static_cast<const arrow::UnionArray&>(*right);
      const auto& type = static_cast<const arrow::UnionType&>(*left->type());
      std::vector<std::shared_ptr<arrow::Array>> lc(static_cast<std::size_t>(type.num_fields()));
      std::vector<std::shared_ptr<arrow::Array>> rc(lc.size());
      // Both lists start out with all existing children, so a child that no target member names is
      // carried over unchanged.
      for (std::size_t i = 0; i < lc.size(); ++i) {
        lc[i] = child_of(left, i);
        rc[i] = child_of(right, i);
      }
      for (const auto& member : dtype.union_members()) {
        // A negative ID has to be refused before it is converted to an index into `child_ids`.
        if (member.type_id < 0) return incompatible("union row holds undeclared type ID " + std::to_string(member.type_id));
        // Type IDs are not child positions. `child_ids` translates one to the other and holds -1
        // for undeclared IDs: with type codes [5, 7], ID 7 leads to child 1.
        int child = type.child_ids()[static_cast<std::size_t>(member.type_id)];
        if (child < 0) return incompatible("source union is missing target type ID " + std::to_string(member.type_id));
        auto at = static_cast<std::size_t>(child);
        KS_ASSIGN_OR_RETURN(Exposure le, union_member_exposure(lu, member.type_id, *lc[at], left_mask, budget));
        KS_ASSIGN_OR_RETURN(Exposure re, union_member_exposure(ru, member.type_id, *rc[at], right_mask, budget));
        KS_ASSIGN_OR_RETURN(DictionaryPair pair, align_dictionaries(member.field, lc[at], rc[at], le, re, budget));
        lc[at] = std::move(pair.first);
        rc[at] = std::move(pair.second);
      }
      return rebuild(std::move(lc), std::move(rc));
    }
    // Each type for which `contains_dictionary` can return true has a case above, and the other
    // types returned early. A nested type added to that function needs a case here too, or it ends
    // in this error.
    default:
      return incompatible("Arrow array implementation does not match datatype " + left->type()->ToString());
  }
}

}  // namespace kestrum::cast
