#include "kestrum/cast/masked.h"

#include <arrow/array.h>
#include <arrow/array/concatenate.h>
#include <arrow/buffer.h>
#include <arrow/builder.h>
#include <arrow/compute/api_vector.h>
#include <arrow/compute/cast.h>
#include <arrow/type.h>
#include <arrow/type_traits.h>
#include <arrow/util/bit_util.h>
#include <arrow/util/bitmap_ops.h>
#include <arrow/util/value_parsing.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kestrum/budget/arrow_accounting.h"
#include "kestrum/budget/walk.h"
#include "kestrum/cast/bytes.h"
#include "kestrum/cast/errors.h"
#include "kestrum/cast/fill.h"
#include "kestrum/datatype/arrow_projection.h"
#include "kestrum/scalar/views.h"

namespace kestrum::cast {
namespace {

namespace bit_util = arrow::bit_util;
namespace cp = arrow::compute;

// Below this many rows a failing slice is tried row by row.
constexpr int64_t kRowByRow = 8;

bool has_validity_bitmap(arrow::Type::type id) {
  return id != arrow::Type::NA && id != arrow::Type::SPARSE_UNION && id != arrow::Type::DENSE_UNION &&
         id != arrow::Type::RUN_END_ENCODED;
}

arrow::Status checked_cast(const ArrayHandle& input, const std::shared_ptr<arrow::DataType>& to) {
  return cp::Cast(*input, to, cp::CastOptions::Safe()).status();
}

// Marks in `bad` (bit per row of the whole input, from `base`) the present
// rows of `slice` whose values do not convert. A failure other than a value
// refusal is handed back.
arrow::Status mark_unconvertible(const ArrayHandle& slice, int64_t base, const std::shared_ptr<arrow::DataType>& to,
                                 uint8_t* bad) {
  arrow::Status st = checked_cast(slice, to);
  if (st.ok()) return st;
  if (!st.IsInvalid()) return st;
  if (slice->length() <= kRowByRow) {
    for (int64_t row = 0; row < slice->length(); ++row) {
      if (slice->IsNull(row)) continue;
      arrow::Status one = checked_cast(slice->Slice(row, 1), to);
      if (one.ok()) continue;
      if (!one.IsInvalid()) return one;
      bit_util::SetBit(bad, base + row);
    }
    return arrow::Status::OK();
  }
  int64_t half = slice->length() / 2;
  ARROW_RETURN_NOT_OK(mark_unconvertible(slice->Slice(0, half), base, to, bad));
  return mark_unconvertible(slice->Slice(half), base + half, to, bad);
}

// The range of an integer target, as doubles and as exact integers.
struct IntegerRange {
  bool is_signed;
  int64_t min;
  uint64_t max;
};

std::optional<IntegerRange> integer_range(arrow::Type::type id) {
  switch (id) {
    case arrow::Type::INT8: return IntegerRange{true, INT8_MIN, INT8_MAX};
    case arrow::Type::INT16: return IntegerRange{true, INT16_MIN, INT16_MAX};
    case arrow::Type::INT32: return IntegerRange{true, INT32_MIN, INT32_MAX};
    case arrow::Type::INT64: return IntegerRange{true, INT64_MIN, INT64_MAX};
    case arrow::Type::UINT8: return IntegerRange{false, 0, UINT8_MAX};
    case arrow::Type::UINT16: return IntegerRange{false, 0, UINT16_MAX};
    case arrow::Type::UINT32: return IntegerRange{false, 0, UINT32_MAX};
    case arrow::Type::UINT64: return IntegerRange{false, 0, UINT64_MAX};
    default: return std::nullopt;
  }
}

template <class T>
bool fits(T v, const IntegerRange& r) {
  if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(v) || v != std::trunc(v)) return false;
    // 2^63 and 2^64 are exact as doubles; the comparisons stay exact.
    if (r.is_signed) return v >= static_cast<T>(r.min) && v < (r.max == INT64_MAX ? 9223372036854775808.0 : static_cast<double>(r.max) + 1);
    return v >= 0 && v < (r.max == UINT64_MAX ? 18446744073709551616.0 : static_cast<double>(r.max) + 1);
  } else if constexpr (std::is_signed_v<T>) {
    if (v < 0) return r.is_signed && static_cast<int64_t>(v) >= r.min;
    return static_cast<uint64_t>(v) <= r.max;
  } else {
    return static_cast<uint64_t>(v) <= r.max;
  }
}

template <class T>
void mark_out_of_range(const arrow::Array& input, const IntegerRange& range, uint8_t* bad) {
  const T* values = input.data()->GetValues<T>(1);
  for (int64_t row = 0; row < input.length(); ++row) {
    if (input.IsValid(row) && !fits(values[row], range)) bit_util::SetBit(bad, row);
  }
}

// Marks, without casting, the numbers that no integer target holds (out of
// range, or with a fraction); false when the pair is not one of those.
bool mark_unfit_numbers(const arrow::Array& input, const arrow::DataType& to, uint8_t* bad) {
  std::optional<IntegerRange> range = integer_range(to.id());
  if (!range) return false;
  switch (input.type_id()) {
    case arrow::Type::INT8: mark_out_of_range<int8_t>(input, *range, bad); return true;
    case arrow::Type::INT16: mark_out_of_range<int16_t>(input, *range, bad); return true;
    case arrow::Type::INT32: mark_out_of_range<int32_t>(input, *range, bad); return true;
    case arrow::Type::INT64: mark_out_of_range<int64_t>(input, *range, bad); return true;
    case arrow::Type::UINT8: mark_out_of_range<uint8_t>(input, *range, bad); return true;
    case arrow::Type::UINT16: mark_out_of_range<uint16_t>(input, *range, bad); return true;
    case arrow::Type::UINT32: mark_out_of_range<uint32_t>(input, *range, bad); return true;
    case arrow::Type::UINT64: mark_out_of_range<uint64_t>(input, *range, bad); return true;
    case arrow::Type::FLOAT: mark_out_of_range<float>(input, *range, bad); return true;
    case arrow::Type::DOUBLE: mark_out_of_range<double>(input, *range, bad); return true;
    default: return false;
  }
}

template <class Target, class TextArray>
void mark_unparsable_as(const TextArray& text, uint8_t* bad) {
  typename arrow::internal::StringConverter<Target>::value_type value;
  for (int64_t row = 0; row < text.length(); ++row) {
    if (text.IsNull(row)) continue;
    std::string_view v = text.GetView(row);
    if (!arrow::internal::ParseValue<Target>(v.data(), v.size(), &value)) bit_util::SetBit(bad, row);
  }
}

template <class TextArray>
bool mark_unparsable(const TextArray& text, const arrow::DataType& to, uint8_t* bad) {
  switch (to.id()) {
    case arrow::Type::INT8: mark_unparsable_as<arrow::Int8Type>(text, bad); return true;
    case arrow::Type::INT16: mark_unparsable_as<arrow::Int16Type>(text, bad); return true;
    case arrow::Type::INT32: mark_unparsable_as<arrow::Int32Type>(text, bad); return true;
    case arrow::Type::INT64: mark_unparsable_as<arrow::Int64Type>(text, bad); return true;
    case arrow::Type::UINT8: mark_unparsable_as<arrow::UInt8Type>(text, bad); return true;
    case arrow::Type::UINT16: mark_unparsable_as<arrow::UInt16Type>(text, bad); return true;
    case arrow::Type::UINT32: mark_unparsable_as<arrow::UInt32Type>(text, bad); return true;
    case arrow::Type::UINT64: mark_unparsable_as<arrow::UInt64Type>(text, bad); return true;
    case arrow::Type::FLOAT: mark_unparsable_as<arrow::FloatType>(text, bad); return true;
    case arrow::Type::DOUBLE: mark_unparsable_as<arrow::DoubleType>(text, bad); return true;
    default: return false;
  }
}

// Marks, without casting, the texts that the Arrow library's own number
// readers refuse; false when the pair is not text into a number.
bool mark_unparsable_numbers(const arrow::Array& input, const arrow::DataType& to, uint8_t* bad) {
  switch (input.type_id()) {
    case arrow::Type::STRING: return mark_unparsable(static_cast<const arrow::StringArray&>(input), to, bad);
    case arrow::Type::LARGE_STRING: return mark_unparsable(static_cast<const arrow::LargeStringArray&>(input), to, bad);
    case arrow::Type::STRING_VIEW: return mark_unparsable(static_cast<const arrow::StringViewArray&>(input), to, bad);
    default: return false;
  }
}

// A list of `count` 32-bit row positions; `what` names the list in the
// refusal of a failed allocation ("index", "scatter").
ArrowResult<std::shared_ptr<arrow::Buffer>> index_buffer(int64_t count, std::string_view what) {
  auto buffer = arrow::AllocateBuffer(count * static_cast<int64_t>(sizeof(uint32_t)));
  if (!buffer.ok()) {
    return ArrowRecordError::incompatible_schema(Text::copy_unchecked(
        fmt::format("masked Arrow cast {} allocation failed: {}", what, buffer.status().message())));
  }
  return std::shared_ptr<arrow::Buffer>(std::move(*buffer));
}

bool holds_payload(arrow::Type::type id) {
  switch (id) {
    case arrow::Type::BINARY: case arrow::Type::LARGE_BINARY: case arrow::Type::BINARY_VIEW:
    case arrow::Type::STRING: case arrow::Type::LARGE_STRING: case arrow::Type::STRING_VIEW:
      return true;
    default:
      return false;
  }
}

// A cast into a binary or text layout charges the bytes its rows will take
// before it runs; a source whose type has no data type of ours charges none.
ArrowStatus charge_payload(budget::SizeBudget& budget, const arrow::Array& input, const arrow::DataType& to,
                           const Exposure& mask) {
  if (!holds_payload(to.id())) return {};
  auto source = datatype::datatype_from_arrow(*input.type(), 0);
  if (!source) return {};
  return charge_byte_projection(budget, input, *source, mask);
}

}  // namespace

ArrowResult<ArrayHandle> null_rows(const ArrayHandle& input, const uint8_t* bits) {
  int64_t n = input->length();
  int64_t off = input->offset();
  // The new validity keeps the array's own offset, so no other buffer moves.
  auto validity = arrow::AllocateEmptyBitmap(off + n);
  if (!validity.ok()) return ArrowRecordError::arrow(validity.status());
  uint8_t* out = (*validity)->mutable_data();
  if (input->null_bitmap_data() != nullptr) {
    arrow::internal::CopyBitmap(input->null_bitmap_data(), off, n, out, off);
  } else {
    bit_util::SetBitsTo(out, off, n, true);
  }
  arrow::internal::BitmapAndNot(out, off, bits, 0, n, off, out);
  std::shared_ptr<arrow::ArrayData> data = input->data()->Copy();
  data->buffers[0] = std::shared_ptr<arrow::Buffer>(std::move(*validity));
  data->null_count = arrow::kUnknownNullCount;
  return arrow::MakeArray(data);
}

namespace {

// Marks the present rows whose count fails `fits`; false when there is none.
template <class T, class Fits>
bool mark_unfit_counts(const arrow::Array& array, Fits fits, uint8_t* bad) {
  const T* counts = array.data()->GetValues<T>(1);
  const uint8_t* validity = array.null_bitmap_data();
  const int64_t offset = array.offset();
  bool any = false;
  for (int64_t row = 0; row < array.length(); ++row) {
    if (fits(counts[row])) continue;
    if (validity != nullptr && !bit_util::GetBit(validity, offset + row)) continue;
    bit_util::SetBit(bad, row);
    any = true;
  }
  return any;
}

// One day in the array's time unit.
int64_t time_counts_per_day(const arrow::DataType& type) {
  switch (static_cast<const arrow::TimeType&>(type).unit()) {
    case arrow::TimeUnit::SECOND: return 86'400;
    case arrow::TimeUnit::MILLI: return 86'400'000;
    case arrow::TimeUnit::MICRO: return 86'400'000'000;
    default: return 86'400'000'000'000;
  }
}

}  // namespace

ArrowResult<ArrayHandle> settle_duration32_counts(const ArrayHandle& array, bool safe, const Exposure& mask) {
  if (array->type_id() != arrow::Type::DURATION || array->length() == 0) return array;
  auto bad = arrow::AllocateEmptyBitmap(array->length());
  if (!bad.ok()) return ArrowRecordError::arrow(bad.status());
  uint8_t* bits = (*bad)->mutable_data();
  auto fits = [](int64_t count) { return count >= INT32_MIN && count <= INT32_MAX; };
  if (!mark_unfit_counts<int64_t>(*array, fits, bits)) return array;
  if (mask) arrow::internal::BitmapAnd(bits, 0, mask->bits->data(), mask->offset, array->length(), 0, bits);
  if (arrow::internal::CountSetBits(bits, 0, array->length()) == 0) return array;
  if (!safe) {
    return ArrowRecordError::arrow(arrow::Status::Invalid("duration32 count must fit signed 32 bits"));
  }
  return null_rows(array, bits);
}

ArrowResult<ArrayHandle> settle_temporal_counts(const ArrayHandle& array, bool safe) {
  const arrow::Type::type id = array->type_id();
  if (id != arrow::Type::DATE64 && id != arrow::Type::TIME32 && id != arrow::Type::TIME64) return array;
  if (array->length() == 0 || array->null_count() == array->length()) return array;
  auto bad = arrow::AllocateEmptyBitmap(array->length());
  if (!bad.ok()) return ArrowRecordError::arrow(bad.status());
  uint8_t* bits = (*bad)->mutable_data();
  bool any;
  if (id == arrow::Type::DATE64) {
    any = mark_unfit_counts<int64_t>(*array, [](int64_t ms) { return ms % 86'400'000 == 0; }, bits);
  } else if (id == arrow::Type::TIME32) {
    const int64_t day = time_counts_per_day(*array->type());
    any = mark_unfit_counts<int32_t>(*array, [day](int32_t t) { return t >= 0 && t < day; }, bits);
  } else {
    const int64_t day = time_counts_per_day(*array->type());
    any = mark_unfit_counts<int64_t>(*array, [day](int64_t t) { return t >= 0 && t < day; }, bits);
  }
  if (!any) return array;
  if (!safe) {
    arrow::Status valid = array->ValidateFull();
    if (valid.ok()) valid = arrow::Status::Invalid(array->type()->ToString(), " holds a count that names no value");
    return ArrowRecordError::arrow(valid);
  }
  return null_rows(array, bits);
}

namespace {

// The Arrow library refuses an integer into a decimal whose precision could
// not hold every integer of the source type, whatever the values are. Such a
// cast goes through a decimal wide enough for any integer at the target's
// scale, whose values the library then narrows one by one; nothing when the
// pair needs no such step.
std::shared_ptr<arrow::DataType> wide_decimal_for(const arrow::DataType& from, const arrow::DataType& to) {
  if (!arrow::is_integer(from.id()) || !arrow::is_decimal(to.id())) return nullptr;
  const auto& decimal = static_cast<const arrow::DecimalType&>(to);
  // Digits of the longest integer of any width (UInt64's maximum has 20).
  constexpr int32_t kIntegerDigits = 20;
  const int32_t scale = decimal.scale();
  if (scale < 0 || decimal.precision() >= kIntegerDigits + scale) return nullptr;
  if (kIntegerDigits + scale <= arrow::Decimal128Type::kMaxPrecision) {
    return arrow::decimal128(arrow::Decimal128Type::kMaxPrecision, scale);
  }
  if (kIntegerDigits + scale <= arrow::Decimal256Type::kMaxPrecision) {
    return arrow::decimal256(arrow::Decimal256Type::kMaxPrecision, scale);
  }
  return nullptr;
}

bool holds_numbers(arrow::Type::type id) {
  return arrow::is_integer(id) || arrow::is_floating(id) || arrow::is_decimal(id) || id == arrow::Type::STRING ||
         id == arrow::Type::LARGE_STRING || id == arrow::Type::STRING_VIEW;
}

// Whether a number's text spells an infinity ("inf", "-Infinity", ...).
bool spells_infinity(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  auto folded = [&](std::string_view word) {
    return text.size() == word.size() &&
           std::equal(text.begin(), text.end(), word.begin(), [](char a, char b) { return (a | 0x20) == b; });
  };
  return folded("inf") || folded("infinity");
}

// Whether row `row` of an array of numbers, or of their texts, is finite.
bool finite_at(const arrow::Array& a, int64_t row) {
  switch (a.type_id()) {
    case arrow::Type::STRING: return !spells_infinity(static_cast<const arrow::StringArray&>(a).GetView(row));
    case arrow::Type::LARGE_STRING: return !spells_infinity(static_cast<const arrow::LargeStringArray&>(a).GetView(row));
    case arrow::Type::STRING_VIEW: return !spells_infinity(static_cast<const arrow::StringViewArray&>(a).GetView(row));
    case arrow::Type::HALF_FLOAT: return (static_cast<const arrow::HalfFloatArray&>(a).Value(row) & 0x7C00) != 0x7C00;
    case arrow::Type::FLOAT: return std::isfinite(static_cast<const arrow::FloatArray&>(a).Value(row));
    case arrow::Type::DOUBLE: return std::isfinite(static_cast<const arrow::DoubleArray&>(a).Value(row));
    default: return true;
  }
}

// The first row from `from` on where a float32 or float16 `cast` holds an
// infinity that its present source row did not: the value was past the
// target's range. The row count when there is none.
// Whether a float32 or float16 `cast` holds at `row` an infinity that its
// present source row did not: the value was past the target's range.
bool overflowed_at(const arrow::Array& input, const arrow::Array& cast, int64_t row) {
  const bool infinite = cast.type_id() == arrow::Type::FLOAT
                            ? (cast.data()->GetValues<uint32_t>(1)[row] & 0x7FFFFFFFu) == 0x7F800000u
                            : (cast.data()->GetValues<uint16_t>(1)[row] & 0x7FFF) == 0x7C00;
  return infinite && cast.IsValid(row) && finite_at(input, row);
}

template <class Bits>
int64_t count_infinities(const Bits* bits, Bits magnitude, Bits infinity, int64_t n) {
  int64_t count = 0;
  for (int64_t row = 0; row < n; ++row) count += (bits[row] & magnitude) == infinity;
  return count;
}

// The first overflowed row, or the row count. Most casts hold no infinity
// at all: one pass the compiler can vectorize decides that first.
int64_t first_overflow(const arrow::Array& input, const arrow::Array& cast) {
  const int64_t n = cast.length();
  const int64_t infinities =
      cast.type_id() == arrow::Type::FLOAT
          ? count_infinities<uint32_t>(cast.data()->GetValues<uint32_t>(1), 0x7FFFFFFFu, 0x7F800000u, n)
          : count_infinities<uint16_t>(cast.data()->GetValues<uint16_t>(1), 0x7FFF, 0x7C00, n);
  if (infinities == 0) return n;
  int64_t row = 0;
  while (row < n && !overflowed_at(input, cast, row)) ++row;
  return row;
}

// A finite number that a narrower float cannot hold (1e300 as a float32)
// is never rounded to an infinity: it becomes null under `safe` and fails
// the cast otherwise.
ArrowResult<ArrayHandle> refuse_float_overflow(const ArrayHandle& input, ArrayHandle cast, bool safe) {
  const bool narrow = cast->type_id() == arrow::Type::FLOAT || cast->type_id() == arrow::Type::HALF_FLOAT;
  if (!narrow || !holds_numbers(input->type_id()) || input->type()->Equals(*cast->type()) ||
      input->length() != cast->length()) {
    return cast;
  }
  const int64_t n = cast->length();
  int64_t row = first_overflow(*input, *cast);
  if (row == n) return cast;
  if (!safe) {
    auto wide = cp::Cast(*input->Slice(row, 1), arrow::float64());
    const double value = wide.ok() ? static_cast<const arrow::DoubleArray&>(**wide).Value(0) : 0.0;
    std::string message = cast->type_id() == arrow::Type::HALF_FLOAT
                              ? fmt::format("Float value {} not in range: -65504 to 65504", value)
                              : scalar::f32_range_refusal(value);
    return ArrowRecordError::arrow(arrow::Status::Invalid(message));
  }
  auto bad = arrow::AllocateEmptyBitmap(n);
  if (!bad.ok()) return ArrowRecordError::arrow(bad.status());
  for (; row < n; ++row) {
    if (overflowed_at(*input, *cast, row)) bit_util::SetBit((*bad)->mutable_data(), row);
  }
  return null_rows(cast, (*bad)->data());
}

bool is_view_layout(arrow::Type::type id) { return id == arrow::Type::STRING_VIEW || id == arrow::Type::BINARY_VIEW; }

ArrowResult<ArrayHandle> arrow_cast_of_values(const ArrayHandle& input, const std::shared_ptr<arrow::DataType>& to,
                                              bool safe) {
  if (input->type_id() == arrow::Type::DICTIONARY) {
    // The Arrow library unpacks no dictionary of view values, nor any
    // dictionary into a view layout: such a column is unpacked here first.
    const auto& dictionary = static_cast<const arrow::DictionaryArray&>(*input);
    if (is_view_layout(dictionary.dictionary()->type_id()) || is_view_layout(to->id())) {
      KS_ASSIGN_OR_RETURN(ArrayHandle unpacked, take_values(*dictionary.dictionary(), *dictionary.indices()));
      return arrow_cast_of_values(unpacked, to, safe);
    }
  }
  if (std::shared_ptr<arrow::DataType> wide = wide_decimal_for(*input->type(), *to)) {
    auto widened = cp::Cast(*input, wide, cp::CastOptions::Safe());
    if (!widened.ok()) return ArrowRecordError::arrow(widened.status());
    return arrow_cast_of_values(*widened, to, safe);
  }
  auto cast = cp::Cast(*input, to, cp::CastOptions::Safe());
  if (cast.ok()) return refuse_float_overflow(input, std::move(*cast), safe);
  arrow::Status st = cast.status();
  if (!safe || !st.IsInvalid() || !has_validity_bitmap(input->type_id())) return ArrowRecordError::arrow(st);
  auto bad = arrow::AllocateEmptyBitmap(input->length());
  if (!bad.ok()) return ArrowRecordError::arrow(bad.status());
  // Numbers into integers, and texts into numbers, are judged row by row
  // directly (the texts by the Arrow library's own readers); every other
  // pair, or a row the direct test let through, by bisecting the cast.
  if (mark_unfit_numbers(*input, *to, (*bad)->mutable_data()) ||
      mark_unparsable_numbers(*input, *to, (*bad)->mutable_data())) {
    KS_ASSIGN_OR_RETURN(ArrayHandle cleaned, null_rows(input, (*bad)->data()));
    auto direct = cp::Cast(*cleaned, to, cp::CastOptions::Safe());
    if (direct.ok()) return refuse_float_overflow(input, std::move(*direct), safe);
  }
  arrow::Status marked = mark_unconvertible(input, 0, to, (*bad)->mutable_data());
  if (!marked.ok()) return ArrowRecordError::arrow(marked);
  KS_ASSIGN_OR_RETURN(ArrayHandle cleaned, null_rows(input, (*bad)->data()));
  auto again = cp::Cast(*cleaned, to, cp::CastOptions::Safe());
  if (!again.ok()) return ArrowRecordError::arrow(again.status());
  return refuse_float_overflow(input, std::move(*again), safe);
}

}  // namespace

ArrowResult<ArrayHandle> take_values(const arrow::Array& values, const arrow::Array& indices) {
  const arrow::Type::type id = values.type_id();
  if (is_view_layout(id)) {
    auto offsets = id == arrow::Type::STRING_VIEW ? arrow::large_utf8() : arrow::large_binary();
    auto laid = cp::Cast(values, offsets);
    if (!laid.ok()) return ArrowRecordError::arrow(laid.status());
    auto taken = cp::Take(**laid, indices);
    if (!taken.ok()) return ArrowRecordError::arrow(taken.status());
    auto back = cp::Cast(**taken, values.type());
    if (!back.ok()) return ArrowRecordError::arrow(back.status());
    return std::move(*back);
  }
  auto taken = cp::Take(values, indices);
  if (!taken.ok()) return ArrowRecordError::arrow(taken.status());
  return std::move(*taken);
}

ArrowResult<ArrayHandle> arrow_cast_with_safe(const ArrayHandle& input, const std::shared_ptr<arrow::DataType>& to,
                                              bool safe) {
  KS_ASSIGN_OR_RETURN(ArrayHandle cast, arrow_cast_of_values(input, to, safe));
  return settle_temporal_counts(cast, safe);
}

ArrowResult<ArrayHandle> retype_array(const ArrayHandle& input, const std::shared_ptr<arrow::DataType>& to,
                                      bool safe) {
  std::shared_ptr<arrow::ArrayData> data = input->data()->Copy();
  data->type = to;
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> retyped, settle_temporal_counts(arrow::MakeArray(data), safe));
  if (arrow::Status valid = retyped->ValidateFull(); !valid.ok()) return ArrowRecordError::arrow(valid);
  return retyped;
}

ArrowResult<ArrayHandle> cast_masked(const ArrayHandle& input, const std::shared_ptr<arrow::DataType>& to, bool safe,
                                     const Exposure& mask, const PlanNode& node, budget::SizeBudget& budget) {
  const DataType& dtype = node.target.dtype();
  const DataType uint32 = DataType::of(datatype::DataTypeKindTag::UInt32);
  int64_t n = input->length();
  if (!mask) {
    if (input->type()->Equals(*to)) return input;
    KS_TRY(budget::charge_level(budget, dtype, static_cast<uint64_t>(n), true));
    KS_TRY(budget::charge_array_structure(budget, *input));
    KS_TRY(charge_payload(budget, *input, *to, mask));
    return arrow_cast_with_safe(input, to, safe);
  }
  int64_t t = exposed_count(mask, n);
  if (t == 0) {
    // Nothing is converted: the node's column of hidden rows, or nulls of an
    // intermediate type.
    if (to->Equals(*node.target_type)) return missing_field_array(node.target, std::nullopt, n, mask, budget);
    KS_TRY(budget::charge_level(budget, dtype, static_cast<uint64_t>(n), true));
    auto nulls = arrow::MakeArrayOfNull(to, n);
    if (!nulls.ok()) return ArrowRecordError::arrow(nulls.status());
    return std::move(*nulls);
  }
  // The gather list and the scatter map, the compact and the full result,
  // and for a required field the row its hidden rows take and the column
  // they are filled into.
  KS_TRY(budget::charge_level(budget, uint32, static_cast<uint64_t>(t), true));
  KS_TRY(budget::charge_level(budget, uint32, static_cast<uint64_t>(n), true));
  KS_TRY(budget::charge_level(budget, dtype, static_cast<uint64_t>(t), true));
  KS_TRY(budget::charge_level(budget, dtype, static_cast<uint64_t>(n), true));
  if (!node.target.nullable()) {
    KS_TRY(budget::charge_level(budget, dtype, 1, true));
    KS_TRY(budget::charge_level(budget, dtype, static_cast<uint64_t>(n), true));
  }

  // Gather list: the exposed rows in order.
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> gather, index_buffer(t, "index"));
  auto* g = reinterpret_cast<uint32_t*>(gather->mutable_data());
  int64_t gathered = 0;
  for (int64_t row = 0; row < n; ++row) {
    if (!is_exposed_row(mask, row)) continue;
    if (static_cast<uint64_t>(row) > UINT32_MAX) return error_masked_source_index();
    g[gathered++] = static_cast<uint32_t>(row);
  }
  // Only the exposed rows are read, so only they are checked and charged.
  KS_TRY(charge_payload(budget, *input, *to, mask));
  KS_TRY(budget::add_buffer(budget, static_cast<uint64_t>(n), 8));

  // Scatter map: each row's place in the compact array, absent for a hidden
  // row. A required field's hidden rows take the row after the compact
  // array's last instead: the one row such a field holds where no row of it
  // is seen.
  std::optional<ArrayHandle> hidden;
  if (!node.target.nullable() && t < n && to->Equals(*node.target_type)) {
    KS_ASSIGN_OR_RETURN(hidden, hidden_row(node.target));
    if (hidden && !(*hidden)->type()->Equals(*to)) hidden.reset();
  }
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> scatter, index_buffer(n, "scatter"));
  std::shared_ptr<arrow::Buffer> scatter_validity;
  if (!hidden) {
    auto bits = arrow::AllocateEmptyBitmap(n);
    if (!bits.ok()) {
      return ArrowRecordError::incompatible_schema(
          Text::copy_unchecked("masked Arrow cast scatter allocation failed: " + bits.status().message()));
    }
    scatter_validity = std::shared_ptr<arrow::Buffer>(std::move(*bits));
  }
  auto* s = reinterpret_cast<uint32_t*>(scatter->mutable_data());
  const auto hidden_at = static_cast<uint32_t>(t);
  uint64_t next = 0;
  for (int64_t row = 0; row < n; ++row) {
    if (!is_exposed_row(mask, row)) {
      s[row] = hidden_at;
      continue;
    }
    if (next > UINT32_MAX) return error_masked_target_index();
    s[row] = static_cast<uint32_t>(next++);
    if (scatter_validity) bit_util::SetBit(scatter_validity->mutable_data(), row);
  }
  auto gather_indices = std::make_shared<arrow::UInt32Array>(t, gather);
  auto scatter_indices = std::make_shared<arrow::UInt32Array>(n, scatter, scatter_validity, hidden ? 0 : n - t);
  KS_ASSIGN_OR_RETURN(ArrayHandle compact, take_values(*input, *gather_indices));
  KS_ASSIGN_OR_RETURN(ArrayHandle cast, arrow_cast_with_safe(compact, to, safe));
  if (hidden) {
    // Exposed rows from the cast rows, hidden rows from the one row.
    auto joined = arrow::Concatenate({cast, *hidden});
    if (!joined.ok()) return ArrowRecordError::arrow(joined.status());
    cast = std::move(*joined);
  }
  KS_ASSIGN_OR_RETURN(ArrayHandle scattered, take_values(*cast, *scatter_indices));
  if (!scattered->type()->Equals(*to)) {
    return ArrowRecordError::incompatible_schema(
        Text::copy_unchecked("Arrow array implementation does not match datatype " + scattered->type()->ToString()));
  }
  // What the scattered column holds is charged before it is handed on.
  KS_TRY(budget::charge_array_structure(budget, *scattered));
  return scattered;
}

}  // namespace kestrum::cast
