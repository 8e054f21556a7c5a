/*
 * Edits a column by turning each change into one splice: rows [start, end) give way to a list of
 * new rows. The fallible entry points coerce the rows to the column's field and run the layout
 * checks before anything is written; the write itself then panics on failure instead of returning
 * an error. A column is either a plain run of scalars or a field with an Arrow array. Dictionary
 * rows are interned, run-end columns are rebuilt, structs holding such layouts are spliced child
 * by child, and other layouts are spliced as arrays. New columns are built from rows by the same
 * layout code.
 */
#include "kestrum/serie/mutation.h"

#include <arrow/array.h>
#include <arrow/array/concatenate.h>
#include <arrow/builder.h>
#include <arrow/type.h>
#include <arrow/util/bit_util.h>
#include <arrow/util/bitmap_ops.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "kestrum/charset/charset.h"
#include "kestrum/datatype/arrow_projection.h"
#include "kestrum/datatype/params.h"
#include "kestrum/datatype/words.h"
#include "kestrum/error/panic.h"
#include "kestrum/error/try.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/serie/infer.h"
#include "kestrum/value/canonical/coerce.h"
#include "kestrum/value/canonical/walk.h"

namespace kestrum::serie {
namespace {

using V = SerieVariant;

// These sentences are for steps that run after the checks, so reaching one means a broken
// precondition or a failed allocation, not bad input. Input that can be refused is reported
// through Status or Result instead.
constexpr std::string_view kContractPanic = "a canonical row lays out as its field's array: the contract rewrote it";
constexpr std::string_view kVocabularyPanic = "check ran on these rows: the vocabulary they intern into fits the key";
constexpr std::string_view kKeysPanic =
    "a dictionary column's keys point into its values: no public path misaligns them";

// Hash and equality have to agree: scalars that compare as 0 must hash alike, or one value would
// be interned under two keys.
struct ScalarKeyHash {
  std::size_t operator()(const Scalar& s) const noexcept { return scalar::scalar_hash(s); }
};
struct ScalarKeyEq {
  bool operator()(const Scalar& a, const Scalar& b) const noexcept { return scalar::compare_scalars(a, b) == 0; }
};
using Vocabulary = std::unordered_map<Scalar, uint64_t, ScalarKeyHash, ScalarKeyEq>;

// Joins the parts in order, leaving out empty ones. Replacing all 3 rows of a column gives parts
// of 0, 3 and 0 rows, and the middle array is returned as it is, without a copy. `parts` must hold
// at least one array.
std::shared_ptr<arrow::Array> concatenate_or_panic(const arrow::ArrayVector& parts, std::string_view sentence) {
  arrow::ArrayVector nonempty;
  for (const auto& p : parts) {
    if (p->length() > 0) nonempty.push_back(p);
  }
  // With no rows left, an empty slice of the first part still carries the column's Arrow type.
  if (nonempty.empty()) return parts.front()->Slice(0, 0);
  if (nonempty.size() == 1) return nonempty.front();
  auto joined = arrow::Concatenate(nonempty);
  if (!joined.ok()) panic(sentence);
  return std::move(joined).ValueUnsafe();
}

// rows[0..start) of the array, then `middle`, then rows [end..len).
std::shared_ptr<arrow::Array> replace_range(const std::shared_ptr<arrow::Array>& array, uint64_t start, uint64_t end,
                                            std::shared_ptr<arrow::Array> middle, std::string_view sentence) {
  // Needs start <= end <= length. For 10 rows with start 2 and end 5, the kept slices are rows 0
  // to 1 and the 5 rows from 5 on; slicing shares the old buffers, and a copy is made only if the
  // parts have to be joined.
  auto s = static_cast<int64_t>(start);
  auto e = static_cast<int64_t>(end);
  return concatenate_or_panic({array->Slice(0, s), std::move(middle), array->Slice(e, array->length() - e)},
                              sentence);
}

// The values keep the column's name, so an error about a value names the column it came from.
Field vocabulary_field(const Field& field) {
  return field::new_field(field.name(), field.dtype().dictionary_type()->value, true);
}
// Keys are nullable whatever the column's field says, because a null row is stored as a null key.
Field key_field(const Field& field) {
  return field::new_field(field.name(), field.dtype().dictionary_type()->key, true);
}

// The number of values a key type indexes, nothing for uint64.
std::optional<uint64_t> key_limit(const DataType& key) {
  // The result is a count, one more than the largest key. Signed keys give up the sign bit: int8
  // indexes 128 values with keys 0 to 127, while uint8 indexes 256. For uint64 the count would be
  // 2^64, which uint64_t cannot hold, so there is no limit to compare with.
  switch (key.tag()) {
    case datatype::DataTypeKindTag::Int8: return uint64_t{1} << 7;
    case datatype::DataTypeKindTag::Int16: return uint64_t{1} << 15;
    case datatype::DataTypeKindTag::Int32: return uint64_t{1} << 31;
    case datatype::DataTypeKindTag::Int64: return uint64_t{1} << 63;
    case datatype::DataTypeKindTag::UInt8: return uint64_t{1} << 8;
    case datatype::DataTypeKindTag::UInt16: return uint64_t{1} << 16;
    case datatype::DataTypeKindTag::UInt32: return uint64_t{1} << 32;
    case datatype::DataTypeKindTag::UInt64: return std::nullopt;
    default:
      panic("internal error: entered unreachable code: a dictionary field's keys are an integer column: the "
            "field's contract picked the width");
  }
}

// The cast is unchecked: the column must be typed, not a plain run, and its array must be a
// dictionary.
const arrow::DictionaryArray& dictionary_array(const Serie& column) {
  return static_cast<const arrow::DictionaryArray&>(*column.typed()->array);
}

// The keys as an Arrow array of the key type.
std::shared_ptr<arrow::Array> key_array(const Field& field, std::span<const std::optional<uint64_t>> keys) {
  std::vector<Scalar> rows;
  rows.reserve(keys.size());
  Field keys_field = key_field(field);
  std::optional<uint64_t> limit = key_limit(keys_field.dtype());
  for (const std::optional<uint64_t>& k : keys) {
    if (!k) {
      rows.push_back(Scalar::null());
      continue;
    }
    // A key equal to the limit is already one too many: with int8 keys, 127 passes and 128 panics.
    // check_vocabulary_fits refuses such a vocabulary earlier, with an error.
    if (limit && *k >= *limit) panic(kVocabularyPanic);
    // The scalar follows the signedness of the key type, since these rows are laid out without
    // being coerced.
    rows.push_back(keys_field.dtype().is_signed_integer() ? Scalar::i64(static_cast<int64_t>(*k)) : Scalar::u64(*k));
  }
  Result<std::shared_ptr<arrow::Array>> out = arrow_array_from_rows(keys_field, rows);
  if (!out) panic(kVocabularyPanic);
  return *out;
}

// Writes the keys over rows [start, end) and appends the new values to the vocabulary. `interned`
// must come from this column's present vocabulary, because its keys count on the new values
// landing right after the old ones: [a, b] with new value c and keys [0, 2] becomes [a, b, c]. Old
// values stay even when no row uses them any more, which keeps the keys of the other rows valid.
void write_interned_rows(Serie& column, uint64_t start, uint64_t end, InternedRows interned) {
  TypedSerie& t = column.make_unique();
  // This refers into t.array, so it must not be used once t.array is replaced at the end.
  const auto& dict = static_cast<const arrow::DictionaryArray&>(*t.array);
  std::shared_ptr<arrow::Array> vocabulary = dict.dictionary();
  if (!interned.new_values.empty()) {
    Result<std::shared_ptr<arrow::Array>> added = arrow_array_from_rows(vocabulary_field(t.field), interned.new_values);
    if (!added) panic(kVocabularyPanic);
    vocabulary = concatenate_or_panic({vocabulary, *added}, kVocabularyPanic);
  }
  std::shared_ptr<arrow::Array> keys =
      replace_range(dict.indices(), start, end, key_array(t.field, interned.keys), kVocabularyPanic);
  auto rebuilt = arrow::DictionaryArray::FromArrays(t.array->type(), keys, vocabulary);
  if (!rebuilt.ok()) panic(kKeysPanic);
  t.array = std::move(rebuilt).ValueUnsafe();
}

// Gives each row the position of its value, numbering unseen values on from the end of the
// vocabulary. With vocabulary [a, b] and rows [b, c, null, c], the keys are [1, 2, null, 2] and
// the new values are [c].
InternedRows intern_into(const std::vector<Scalar>& vocabulary, std::span<const Scalar> rows) {
  Vocabulary map;
  map.reserve(vocabulary.size() + rows.size());
  // When the vocabulary holds the same value twice, emplace keeps the first position, so new rows
  // take the lower key.
  for (std::size_t i = 0; i < vocabulary.size(); ++i) map.emplace(vocabulary[i], i);
  InternedRows out;
  out.keys.reserve(rows.size());
  for (const Scalar& row : rows) {
    if (row.is_null()) {
      out.keys.emplace_back();
      continue;
    }
    // The offered key takes effect only if the value is new; otherwise the map keeps its earlier
    // key and `it` points at that. The value is added to new_values afterwards, so the next unseen
    // value gets the next number.
    auto [it, inserted] = map.emplace(row, vocabulary.size() + out.new_values.size());
    if (inserted) out.new_values.push_back(row);
    out.keys.emplace_back(it->second);
  }
  return out;
}

// Rows of `column` in [start, end) as scalars (stored rows always read).
Rows rows_of(const Serie& column, uint64_t start, uint64_t end) {
  // Needs start <= end, as the unsigned difference sizes the reservation, and end no further than
  // the column's length.
  Rows out;
  out.reserve(end - start);
  for (uint64_t i = start; i < end; ++i) out.push_back(*serie_scalar(column, i));
  return out;
}

// A run-end column rebuilt from all of its rows: equal neighbours make one run.
std::shared_ptr<arrow::Array> run_end_array(const Field& field, std::span<const Scalar> rows) {
  // Takes the rows of the whole column, not just the changed ones, because a change can join or
  // split the runs beside it.
  Result<std::shared_ptr<arrow::Array>> built = arrow_array_from_rows(field, rows);
  if (!built) panic(kContractPanic);
  return std::move(*built);
}

// The bytes one canonical row takes in an offset layout.
uint64_t stored_bytes(const Scalar& row) {
  // The first form that applies decides: text, then bytes, then the text form of another kind. A
  // null adds no bytes, and neither does a row with none of these forms.
  if (row.is_null()) return 0;
  if (auto t = scalar::scalar_text(row)) return t->size();
  if (auto b = value::scalar_as_bytes(row)) return b->size();
  if (auto f = value::scalar_text_form(row)) return f->size();
  return 0;
}

// The value bytes of rows [start, end) of an offset array.
template <class A>
uint64_t offset_span(const arrow::Array& array, uint64_t start, uint64_t end) {
  // A must be the array's real class, as the cast is unchecked. The size is the difference of two
  // offsets: with offsets [0, 3, 3, 8], rows [1, 3) span 8 - 3 = 5. The same holds for lists,
  // where the result counts items instead of bytes.
  const auto& a = static_cast<const A&>(array);
  if (start == end) return 0;
  return static_cast<uint64_t>(a.value_offset(static_cast<int64_t>(end)) - a.value_offset(static_cast<int64_t>(start)));
}

// Whether a dictionary or run-end layout sits below the top of a data type:
// rows are written into those at the top and under structs alone.
bool holds_nested_encoding(const DataType& t) {
  // The type itself is not counted: a dictionary of plain text answers false, and a struct with
  // such a dictionary as a child answers true.
  return any_type_below(t, [](const DataType& below) {
    return below.tag() == datatype::DataTypeKindTag::Dictionary ||
           below.tag() == datatype::DataTypeKindTag::RunEndEncoded;
  });
}

// Whether every dictionary and run-end layout of a struct sits under
// structs alone, none holding another below its own values: such rows are
// written child by child, each encoding keeping its own vocabulary or runs.
bool encodings_under_structs_alone(const DataType& t) {
  // A struct of a dictionary and of another struct with a run-end child answers true. A struct
  // with a list of dictionaries answers false, since that encoding sits under a list.
  for (const Field& child : t.struct_fields()) {
    const DataType& c = child.dtype();
    // A struct child is searched further down; any other child may be an encoding itself but must
    // hold none below its own top.
    if (c.tag() == datatype::DataTypeKindTag::Struct ? !encodings_under_structs_alone(c) : holds_nested_encoding(c)) {
      return false;
    }
  }
  return true;
}

// The column of `field` over `array`, sharing its buffers.
Serie column_over(const Field& field, std::shared_ptr<arrow::Array> array) {
  // The TypedSerie is new but the array is the caller's, so a splice on the result finds a second
  // owner and builds a new array instead of writing into the shared buffers.
  Result<SerieVariant> variant = serie_variant_of(field);
  if (!variant) panic(kContractPanic);
  return Serie::from_typed(*variant,
                           Arc<TypedSerie>::make(TypedSerie{field, std::move(array), &arrow_row_scalar}));
}

// The struct's bitmap after rows [start, end) of `old` are replaced by the
// rows of `middle`; none when no row is absent.
std::pair<std::shared_ptr<arrow::Buffer>, int64_t> spliced_validity(const arrow::Array& old, int64_t start, int64_t end,
                                                                    const arrow::Array& middle) {
  // Replacing rows [2, 5) of 10 by one row leaves 10 - 3 + 1 = 8. New row 3 is then the first
  // after the middle and reads old row 3 - 2 - 1 + 5 = 5.
  const int64_t n = old.length() - (end - start) + middle.length();
  auto valid = [&](int64_t row) {
    if (row < start) return old.IsValid(row);
    if (row < start + middle.length()) return middle.IsValid(row - start);
    return old.IsValid(row - start - middle.length() + end);
  };
  int64_t nulls = 0;
  // Nulls are counted in a pass of their own, so that no bitmap is allocated when every row is
  // present; the count is handed on to the new array as well.
  for (int64_t row = 0; row < n; ++row) nulls += valid(row) ? 0 : 1;
  if (nulls == 0) return {nullptr, 0};
  auto bits = arrow::AllocateBitmap(n);
  if (!bits.ok()) panic(kContractPanic);
  std::shared_ptr<arrow::Buffer> bitmap = std::move(bits).ValueUnsafe();
  for (int64_t row = 0; row < n; ++row) arrow::bit_util::SetBitTo(bitmap->mutable_data(), row, valid(row));
  return {std::move(bitmap), nulls};
}

// Rows of a struct whose children hold dictionary or run-end layouts, laid
// out as the struct's array (`middle`), go in child by child: a dictionary
// child interns its cells, a run-end child joins them to its runs, every
// other child takes its cells' array.
std::shared_ptr<arrow::Array> splice_struct_cells(const Field& field, const std::shared_ptr<arrow::Array>& old,
                                                  uint64_t start, uint64_t end,
                                                  const std::shared_ptr<arrow::Array>& middle) {
  const DataType& t = field.dtype();
  if (t.tag() == datatype::DataTypeKindTag::Struct) {
    // StructArray::field returns a child cut to the struct's own window, so start and end mean the
    // same rows in every child, and the rebuilt struct can begin at offset 0.
    const auto& before = static_cast<const arrow::StructArray&>(*old);
    const auto& added = static_cast<const arrow::StructArray&>(*middle);
    std::span<const Field> children = t.struct_fields();
    arrow::ArrayVector spliced;
    spliced.reserve(children.size());
    for (std::size_t i = 0; i < children.size(); ++i) {
      spliced.push_back(splice_struct_cells(children[i], before.field(static_cast<int>(i)), start, end,
                                            added.field(static_cast<int>(i))));
    }
    // The struct's validity is spliced apart from its children: a row can be null as a whole,
    // whatever its child cells hold.
    auto [bitmap, nulls] =
        spliced_validity(*old, static_cast<int64_t>(start), static_cast<int64_t>(end), *middle);
    const int64_t n = old->length() - static_cast<int64_t>(end - start) + middle->length();
    return std::make_shared<arrow::StructArray>(old->type(), n, std::move(spliced), std::move(bitmap), nulls);
  }
  // `old` is still held by the caller, so the in-place paths in serie_splice_array refuse, and the
  // struct being replaced keeps its children unchanged.
  Serie column = column_over(field, old);
  if (t.tag() == datatype::DataTypeKindTag::Dictionary || t.tag() == datatype::DataTypeKindTag::RunEndEncoded) {
    // Encoded cells are read back as scalars, because keys or runs made for `middle` alone do not
    // fit the old child's vocabulary or runs.
    Arc<Run> cells = serie_scalars(column_over(field, middle));
    serie_splice_canonical(column, start, end, Rows(cells->begin(), cells->end()));
  } else {
    serie_splice_array(column, start, end, middle);
  }
  return column.typed()->array;
}

// The layout checks of those rows, child by child, on the same cells.
Status check_struct_cells(const Field& field, const std::shared_ptr<arrow::Array>& old, uint64_t start, uint64_t end,
                          const std::shared_ptr<arrow::Array>& middle) {
  // Walks the same tree as splice_struct_cells but writes nothing. The first child that refuses
  // its cells refuses the whole splice, before any sibling has been changed.
  const DataType& t = field.dtype();
  if (t.tag() == datatype::DataTypeKindTag::Struct) {
    const auto& before = static_cast<const arrow::StructArray&>(*old);
    const auto& added = static_cast<const arrow::StructArray&>(*middle);
    std::span<const Field> children = t.struct_fields();
    for (std::size_t i = 0; i < children.size(); ++i) {
      KS_TRY(check_struct_cells(children[i], before.field(static_cast<int>(i)), start, end,
                                added.field(static_cast<int>(i))));
    }
    return {};
  }
  // `middle` holds the cells laid out on their own; the check needs them as scalars, to measure
  // what they add to the old child.
  Arc<Run> cells = serie_scalars(column_over(field, middle));
  return check_splice_fits(column_over(field, old), start, end, *cells);
}

// A fixed-width layout whose values are whole bytes (not bits, not a
// dictionary): its appends can grow the value buffer in place.
int64_t whole_byte_width(const arrow::DataType& type) {
  // Zero means the layout cannot be written in place. Arrow's dictionary type also counts as
  // fixed-width, with the width of its keys, so it has to be ruled out by name. An int32 column
  // gives 32 / 8 = 4.
  if (type.id() == arrow::Type::BOOL || type.id() == arrow::Type::NA || type.id() == arrow::Type::DICTIONARY) {
    return 0;
  }
  const auto* fixed = dynamic_cast<const arrow::FixedWidthType*>(&type);
  if (fixed == nullptr || fixed->bit_width() % 8 != 0) return 0;
  return fixed->bit_width() / 8;
}

// The buffer for growing in place, when nothing but this array holds it.
std::shared_ptr<arrow::ResizableBuffer> sole_resizable(const std::shared_ptr<arrow::Buffer>& buffer) {
  // The buffer comes in by reference so that the call adds no owner; a copy would make the count 2
  // and the test would fail every time.
  if (buffer == nullptr || buffer.use_count() != 1 || !buffer->is_mutable()) return nullptr;
  return std::dynamic_pointer_cast<arrow::ResizableBuffer>(buffer);
}

// Grows `buffer` to `size` bytes, doubling its room when it runs out, so
// that repeated appends copy each stored value a bounded number of times.
bool grow(arrow::ResizableBuffer& buffer, int64_t size) {
  // With room for 64 bytes, a request for 72 reserves 128 and a request for 200 reserves 200.
  // Growing may move the buffer, so callers must fetch mutable_data after this, not before.
  if (size > buffer.capacity() && !buffer.Reserve(std::max(size, 2 * buffer.capacity())).ok()) return false;
  return buffer.Resize(size, false).ok();
}

// The value buffer of a fixed-width column whose array, data and buffers
// this structure alone holds (and which starts at offset 0), else null.
std::shared_ptr<arrow::ResizableBuffer> sole_values(const TypedSerie& t, int64_t width) {
  // Ownership is tested at each level, array, data and buffer, as another holder at any of them
  // would see the write. Two buffers means validity and values and nothing else; offset 0 lets
  // callers use row numbers as positions in the buffer.
  if (width == 0 || t.array.use_count() != 1) return nullptr;
  const std::shared_ptr<arrow::ArrayData>& data = t.array->data();
  if (data.use_count() != 1 || data->offset != 0 || data->buffers.size() != 2) return nullptr;
  return sole_resizable(data->buffers[1]);
}

// Replaces one present row by one present value, writing the value where
// the old one stood. Answers false, changing nothing, when the buffers are
// shared or either row is null.
bool overwrite_in_place(TypedSerie& t, uint64_t row, const arrow::Array& one) {
  // Only the value buffer must be unshared, since the bitmap is left as it is. That is also why
  // both rows must be present: a null on either side would change the bitmap and the null count.
  int64_t width = whole_byte_width(*t.array->type());
  std::shared_ptr<arrow::ResizableBuffer> values = sole_values(t, width);
  auto at = static_cast<int64_t>(row);
  if (values == nullptr || one.length() != 1 || one.IsNull(0) || t.array->IsNull(at)) return false;
  // The source adds its own offset, while the target needs none, sole_values having required
  // offset 0. For int32, row 3 is written at byte 12.
  std::memcpy(values->mutable_data() + at * width, one.data()->buffers[1]->data() + one.offset() * width,
              static_cast<std::size_t>(width));
  return true;
}

// Appends `tail` to a fixed-width column whose array, data and buffers this
// structure alone holds, writing into the existing buffers. Answers false,
// changing nothing, when they are shared or not growable.
bool append_in_place(TypedSerie& t, const arrow::Array& tail) {
  int64_t width = whole_byte_width(*t.array->type());
  // This has to come before `data` is copied below: the extra owner would make sole_values answer
  // null.
  std::shared_ptr<arrow::ResizableBuffer> values = sole_values(t, width);
  if (values == nullptr) return false;
  std::shared_ptr<arrow::ArrayData> data = t.array->data();
  // Counted now: a window's kept count may be unknown until asked.
  int64_t old_nulls = t.array->null_count();
  bool has_bitmap = data->buffers[0] != nullptr;
  bool tail_nulls = tail.null_count() > 0;
  std::shared_ptr<arrow::ResizableBuffer> bits;
  // The bitmap's ownership is settled before the values grow, so that answering false leaves the
  // column as it was.
  if (has_bitmap) {
    bits = sole_resizable(data->buffers[0]);
    if (bits == nullptr) return false;
  }
  int64_t n = data->length;
  int64_t m = tail.length();
  // For 5 rows of 8 bytes and a tail of 2, the buffer grows to 56 bytes and the tail is copied in
  // at byte 40.
  if (!grow(*values, (n + m) * width)) return false;
  std::memcpy(values->mutable_data() + n * width, tail.data()->buffers[1]->data() + tail.offset() * width,
              static_cast<std::size_t>(m * width));
  // A column without a bitmap gets one only when the tail brings a null; otherwise it goes on
  // having none.
  if (has_bitmap || tail_nulls) {
    if (!has_bitmap) {
      auto fresh = arrow::AllocateResizableBuffer(arrow::bit_util::BytesForBits(n + m));
      if (!fresh.ok()) panic(kContractPanic);
      bits = std::move(fresh).ValueUnsafe();
      // The old rows had no bitmap, so all of them were present and their bits start out set.
      arrow::bit_util::SetBitsTo(bits->mutable_data(), 0, n, true);
      data->buffers[0] = bits;
    } else if (!grow(*bits, arrow::bit_util::BytesForBits(n + m))) {
      // The tail's values are already written here, so a failure panics; answering false would
      // promise that nothing had changed.
      panic(kContractPanic);
    }
    // A tail without a bitmap has no null row. Otherwise its bits are copied from its own offset
    // to bit n, which need not fall on a byte boundary.
    const uint8_t* tail_bits = tail.null_bitmap_data();
    if (tail_bits == nullptr) {
      arrow::bit_util::SetBitsTo(bits->mutable_data(), n, m, true);
    } else {
      arrow::internal::CopyBitmap(tail_bits, tail.offset(), m, bits->mutable_data(), n);
    }
  }
  int64_t nulls = old_nulls + tail.null_count();
  data->length = n + m;
  data->null_count = nulls;
  // A new array object: the old one kept pointers into the buffers.
  t.array = arrow::MakeArray(data);
  return true;
}

}  // namespace

// `count` is what the column would hold after the write, in bytes for text and binary and in items
// for lists and maps; `width` is the size of one offset, 4 or 8.
Error offsets_overrun_error(std::string_view column, uint64_t count, uint64_t limit, uint32_t width) {
  return Error::invalid_record(
      Text::copy_unchecked(column),
      Text::copy_unchecked(fmt::format("{} items are past the {} an offset of {} bytes reaches", count, limit, width)));
}

Status check_run_end_rows(const Field& field, uint64_t rows) {
  // The last run end is the row count, so the rows must fit the run-end width.
  const datatype::RunEndEncodedType& ree = *field.dtype().run_end_type();
  const datatype::DataTypeKindTag width = ree.run_ends.dtype().tag();
  // int64 is the starting limit and the two narrower widths lower it. With int16 run ends, 32767
  // rows pass and 32768 are refused.
  uint64_t limit = uint64_t{INT64_MAX};
  if (width == datatype::DataTypeKindTag::Int16) limit = uint64_t{INT16_MAX};
  if (width == datatype::DataTypeKindTag::Int32) limit = uint64_t{INT32_MAX};
  if (rows <= limit) return {};
  std::string type_text;
  datatype::datatype_to_text(type_text, ree.run_ends.dtype());
  return Error::invalid_record(
      Text::copy_unchecked(field.name().view()),
      Text::copy_unchecked(fmt::format("{} rows are past the last run end a {} reaches in {}", rows, type_text,
                                       field.name().view())));
}

// ---- Dictionary columns -----------------------------------------------------------------

Serie dictionary_values(const Serie& column) {
  // The result shares the vocabulary array, so row i of it is the value that key i stands for. The
  // column must be a typed dictionary column.
  const TypedSerie& t = *column.typed();
  Field f = vocabulary_field(t.field);
  SerieVariant v = *serie_variant_of(f);
  return Serie::from_typed(v, Arc<TypedSerie>::make(TypedSerie{std::move(f), dictionary_array(column).dictionary(),
                                                              &arrow_row_scalar}));
}

std::optional<int64_t> dictionary_key_at(const Serie& column, uint64_t row) {
  const arrow::DictionaryArray& d = dictionary_array(column);
  // A null row and a row past the end both give nothing; a caller that must tell them apart has to
  // check the length itself.
  if (row >= static_cast<uint64_t>(d.length()) || d.IsNull(static_cast<int64_t>(row))) return std::nullopt;
  return d.GetValueIndex(static_cast<int64_t>(row));
}

// Reads the vocabulary out as scalars on each call, so the cost grows with the values already
// stored as well as with `rows`. The column is not changed.
InternedRows intern_rows(const Serie& column, std::span<const Scalar> rows) {
  Arc<Run> vocabulary = serie_scalars(dictionary_values(column));
  return intern_into(*vocabulary, rows);
}

Status check_vocabulary_fits(const Serie& column, const InternedRows& interned) {
  const Field& field = column.typed()->field;
  const DataType& key = field.dtype().dictionary_type()->key;
  uint64_t n = static_cast<uint64_t>(dictionary_array(column).dictionary()->length());
  uint64_t total = n + interned.new_values.size();
  std::optional<uint64_t> limit = key_limit(key);
  // Both sides are counts, so reaching the limit is allowed: with int8 keys, 127 stored values and
  // 1 new one make 128 and pass, while 2 new ones make 129 and are refused.
  if (limit && total > *limit) {
    return Error::invalid_record(
        Text::copy_unchecked(field.name().view()),
        Text::copy_unchecked(fmt::format("{} distinct values are past the {} a {} key indexes in {}", total, *limit,
                                         key.to_string(), field.name().view())));
  }
  // The new values are appended to the vocabulary, so they must also fit there; a text vocabulary
  // has byte offsets of its own that could overrun.
  return check_splice_fits(dictionary_values(column), n, n, interned.new_values);
}

// ---- Splices ------------------------------------------------------------------------------

Status check_charset_rows(const Field& field, uint64_t first_row, std::span<const Scalar> rows) {
  std::optional<std::pair<uint8_t, uint32_t>> leaf = field.dtype().string_leaf();
  if (!leaf || leaf->first < 12) return {};  // leaves 12 and up are the windows-1252 family
  std::string scratch;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::optional<std::string_view> text = scalar::scalar_text(rows[i]);
    // Rows without text, such as nulls, have nothing to encode.
    if (!text) continue;
    // A trial encoding: the bytes are dropped, and what counts is whether each character has a
    // place in the character set.
    Result<std::string_view> encoded = charset::encode_text_charset(charset::Charset::Cp1252, *text, scratch);
    if (!encoded) {
      // The index is the place in the column, not in `rows`: with first_row 10, a failure at i = 2
      // is reported as name[12].
      std::string path = std::string(field.name().view()) + "[" + std::to_string(first_row + i) + "]";
      return Error::invalid_record(Text::copy_unchecked(path), Text::copy_unchecked(encoded.error().message()));
    }
  }
  return {};
}

// Answers whether the layout can hold the column once rows [start, end) are replaced, changing
// nothing. The rows must already be in the field's form, since their stored sizes are measured
// here, and the range must lie within the column.
Status check_splice_fits(const Serie& column, uint64_t start, uint64_t end, std::span<const Scalar> rows) {
  // A plain run stores scalars as they are, so there is no key, offset or run end to overrun.
  if (column.is_run()) return {};
  const TypedSerie& t = *column.typed();
  KS_TRY(check_charset_rows(t.field, start, rows));
  // This has to be tested before the refusal below, which would otherwise turn away structs whose
  // encodings can be written child by child.
  if (!rows.empty() && column.variant() == V::Struct && holds_nested_encoding(t.field.dtype()) &&
      encodings_under_structs_alone(t.field.dtype())) {
    KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> middle, arrow_array_from_rows(t.field, rows));
    return check_struct_cells(t.field, t.array, start, end, middle);
  }
  // Removals bring no rows and so are not refused here.
  if (!rows.empty() && holds_nested_encoding(t.field.dtype())) {
    return Error::invalid_record(
        Text::copy_unchecked(t.field.name().view()),
        Text::from_static("rows are not written yet below the top of a dictionary or run-end column's data type"));
  }
  if (t.field.dtype().tag() == datatype::DataTypeKindTag::Variant && t.array->type_id() == arrow::Type::STRUCT) {
    // Each of the metadata and value byte runs stays within 32-bit offsets.
    const auto& pair = static_cast<const arrow::StructArray&>(*t.array);
    uint64_t len = serie_len(column);
    for (int child = 0; child < pair.num_fields() && child < 2; ++child) {
      std::shared_ptr<arrow::Array> run = pair.field(child);
      if (run->type_id() != arrow::Type::BINARY) continue;
      // What stays is the whole span less the bytes of the rows going away; the new rows are then
      // added to it.
      uint64_t total = offset_span<arrow::BinaryArray>(*run, 0, len) - offset_span<arrow::BinaryArray>(*run, start, end);
      for (const Scalar& row : rows) {
        if (row.is_null()) continue;
        uint64_t add = child == 0 ? row.variant_metadata().size() : row.variant_value().size();
        // The sum stops at UINT64_MAX instead of wrapping, so an overflow still lands above the
        // limit and is refused.
        total = total > UINT64_MAX - add ? UINT64_MAX : total + add;
      }
      if (total > uint64_t{INT32_MAX}) return offsets_overrun_error(t.field.name().view(), total, INT32_MAX, 4);
    }
    return {};
  }
  if (t.field.dtype().tag() == datatype::DataTypeKindTag::RunEndEncoded) {
    uint64_t len = serie_len(column);
    // The count after the splice: 10 rows with [2, 5) replaced by one row make 10 - 3 + 1 = 8.
    return check_run_end_rows(t.field, len - (end - start) + rows.size());
  }
  switch (t.array->type_id()) {
    case arrow::Type::BINARY:
    case arrow::Type::STRING:
    case arrow::Type::LARGE_BINARY:
    case arrow::Type::LARGE_STRING: {
      bool large = t.array->type_id() == arrow::Type::LARGE_BINARY || t.array->type_id() == arrow::Type::LARGE_STRING;
      uint64_t len = serie_len(column);
      uint64_t now = large ? offset_span<arrow::LargeBinaryArray>(*t.array, 0, len)
                           : offset_span<arrow::BinaryArray>(*t.array, 0, len);
      uint64_t gone = large ? offset_span<arrow::LargeBinaryArray>(*t.array, start, end)
                            : offset_span<arrow::BinaryArray>(*t.array, start, end);
      // With 100 bytes stored, 20 of them in the replaced rows and 5 in the new ones, the total is
      // 100 - 20 + 5 = 85. Taking the old bytes off first lets a nearly full column accept a
      // replacement that is no longer than what it replaces.
      uint64_t total = now - gone;
      for (const Scalar& row : rows) {
        uint64_t add = stored_bytes(row);
        total = total > UINT64_MAX - add ? UINT64_MAX : total + add;
      }
      uint64_t limit = large ? uint64_t{INT64_MAX} : uint64_t{INT32_MAX};
      if (total > limit) return offsets_overrun_error(t.field.name().view(), total, limit, large ? 8 : 4);
      return {};
    }
    case arrow::Type::LIST:
    case arrow::Type::MAP:
    case arrow::Type::LARGE_LIST: {
      // The items every offset spans must stay within the offset type.
      bool large = t.array->type_id() == arrow::Type::LARGE_LIST;
      uint64_t len = serie_len(column);
      // Arrow's map array derives from its list array, so the 32-bit branch reads maps too.
      uint64_t now = large ? offset_span<arrow::LargeListArray>(*t.array, 0, len)
                           : offset_span<arrow::ListArray>(*t.array, 0, len);
      uint64_t gone = large ? offset_span<arrow::LargeListArray>(*t.array, start, end)
                            : offset_span<arrow::ListArray>(*t.array, start, end);
      uint64_t total = now - gone;
      for (const Scalar& row : rows) {
        // A mapping counts its pairs and a sequence its items, one child row for each; a null row
        // spans none.
        uint64_t add = row.is_null() ? 0
                       : scalar::is_mapping_kind(row.kind()) ? row.mapping_pairs().size()
                                                             : row.serie_items().size();
        total = total > UINT64_MAX - add ? UINT64_MAX : total + add;
      }
      uint64_t limit = large ? uint64_t{INT64_MAX} : uint64_t{INT32_MAX};
      if (total > limit) return offsets_overrun_error(t.field.name().view(), total, limit, large ? 8 : 4);
      return {};
    }
    case arrow::Type::DICTIONARY: {
      // The rows are interned just to learn how many values are new. The result is not kept, so
      // the write interns them again.
      InternedRows interned = intern_rows(column, rows);
      return check_vocabulary_fits(column, interned);
    }
    default:
      return {};
  }
}

// Writes rows that are already coerced and checked. It cannot report an error, so callers must
// have run check_splice_fits for the same range and rows on the unchanged column.
void serie_splice_canonical(Serie& column, uint64_t start, uint64_t end, Rows rows) {
  if (column.is_run()) {
    // Other holders may share the old block, so a new one is built. `old` lives inside `column`
    // and must be read to the end before `column` is assigned.
    const Run& old = *column.run_block();
    Run next;
    next.reserve(old.size() - (end - start) + rows.size());
    next.insert(next.end(), old.begin(), old.begin() + static_cast<std::ptrdiff_t>(start));
    for (Scalar& r : rows) next.push_back(std::move(r));
    next.insert(next.end(), old.begin() + static_cast<std::ptrdiff_t>(end), old.end());
    column = Serie::from_run(Arc<Run>::make(std::move(next)));
    return;
  }
  // Wider than the matching test in check_splice_fits: a struct with an encoding below a list,
  // say, comes here too, but after that check it does so with no rows to add, as a removal.
  if (column.variant() == V::Struct && holds_nested_encoding(column.typed()->field.dtype())) {
    Result<std::shared_ptr<arrow::Array>> middle = arrow_array_from_rows(column.typed()->field, rows);
    if (!middle) panic(kContractPanic);
    TypedSerie& t = column.make_unique();
    t.array = splice_struct_cells(t.field, t.array, start, end, *middle);
    return;
  }
  switch (column.variant()) {
    case V::Null: {
      TypedSerie& t = column.make_unique();
      // A null column holds no values, so its new length is all there is to work out.
      int64_t n = t.array->length() - static_cast<int64_t>(end - start) + static_cast<int64_t>(rows.size());
      t.array = std::make_shared<arrow::NullArray>(n);
      return;
    }
    case V::Dictionary: {
      InternedRows interned = intern_rows(column, rows);
      write_interned_rows(column, start, end, std::move(interned));
      return;
    }
    case V::RunEndEncoded: {
      // The column is read out in full, so one changed row costs as much as the whole column. In
      // return runs join across the edges: [a, a, b] with b replaced by a becomes a single run of
      // 3.
      Rows all = rows_of(column, 0, start);
      for (Scalar& r : rows) all.push_back(std::move(r));
      Rows tail = rows_of(column, end, serie_len(column));
      for (Scalar& r : tail) all.push_back(std::move(r));
      TypedSerie& t = column.make_unique();
      t.array = run_end_array(t.field, all);
      return;
    }
    default: {
      Result<std::shared_ptr<arrow::Array>> middle = arrow_array_from_rows(column.typed()->field, rows);
      if (!middle) panic(kContractPanic);
      serie_splice_array(column, start, end, std::move(*middle));
      return;
    }
  }
}

namespace {

// A write that leaves no null row leaves no bitmap: an absent validity is
// how a column says that every row is present.
void drop_unused_validity(TypedSerie& t) {
  const std::shared_ptr<arrow::ArrayData>& data = t.array->data();
  // null_count also works out a count that was still unknown, so a bitmap left over from a slice
  // without nulls is found here.
  if (data->buffers.empty() || data->buffers[0] == nullptr || t.array->null_count() != 0) return;
  // The data may be shared with other arrays, so the bitmap is dropped from a copy.
  std::shared_ptr<arrow::ArrayData> kept = data->Copy();
  kept->buffers[0] = nullptr;
  kept->null_count = 0;
  t.array = arrow::MakeArray(std::move(kept));
}

// A view row that spans no items (a null or an empty row) points at the end
// of the row before it, so that every row lies in row order in the child.
// Concatenating views points such rows at 0; this lays them out again.
template <typename Offset>
void place_empty_views(TypedSerie& t) {
  // Rows with offsets [0, 0, 3] and sizes [3, 0, 2] come out with offsets [0, 3, 3]: the empty
  // middle row moves to where row 0 ends, and rows with items stay where they are.
  const std::shared_ptr<arrow::ArrayData>& data = t.array->data();
  int64_t n = data->length;
  // GetValues already adds the array's offset, so index 0 is the first row of the window.
  const Offset* offsets = data->GetValues<Offset>(1);
  const Offset* sizes = data->GetValues<Offset>(2);
  bool moves = false;
  // Looks for the first misplaced empty row and stops there; a column already in order is left
  // alone and nothing is allocated.
  for (int64_t i = 0; i < n && !moves; ++i) {
    Offset want = i == 0 ? Offset{0} : static_cast<Offset>(offsets[i - 1] + sizes[i - 1]);
    moves = sizes[i] == 0 && offsets[i] != want;
  }
  if (!moves) return;
  auto fresh = arrow::AllocateBuffer(n * static_cast<int64_t>(sizeof(Offset)));
  if (!fresh.ok()) panic(kContractPanic);
  std::shared_ptr<arrow::Buffer> placed = std::move(fresh).ValueUnsafe();
  auto* out = reinterpret_cast<Offset*>(placed->mutable_data());
  for (int64_t i = 0; i < n; ++i) {
    // Reads the new offset of the row before, not the old one, so that empty rows in a chain
    // follow each other: offsets [0, 0, 0] with sizes [3, 0, 0] become [0, 3, 3].
    out[i] = sizes[i] != 0 ? offsets[i] : i == 0 ? Offset{0} : static_cast<Offset>(out[i - 1] + sizes[i - 1]);
  }
  std::shared_ptr<arrow::ArrayData> kept = data->Copy();
  kept->buffers[1] = std::move(placed);
  // The fresh offsets start at the window's first row, so the array's offset goes to 0 and the
  // other buffers must be moved to match.
  kept->offset = 0;
  if (data->offset != 0) {
    // Sizes and validity follow the window the offsets were read through.
    kept->buffers[2] = arrow::SliceBuffer(data->buffers[2], data->offset * static_cast<int64_t>(sizeof(Offset)),
                                          n * static_cast<int64_t>(sizeof(Offset)));
    if (kept->buffers[0] != nullptr) {
      // The bitmap is copied, not sliced, because the window may start in the middle of a byte.
      auto bits = arrow::internal::CopyBitmap(arrow::default_memory_pool(), data->buffers[0]->data(), data->offset, n);
      if (!bits.ok()) panic(kContractPanic);
      kept->buffers[0] = std::move(bits).ValueUnsafe();
    }
  }
  t.array = arrow::MakeArray(std::move(kept));
}

// Views come with 32-bit or 64-bit offsets; any other layout is left untouched.
void place_empty_views(TypedSerie& t) {
  if (t.array->type_id() == arrow::Type::LIST_VIEW) place_empty_views<int32_t>(t);
  if (t.array->type_id() == arrow::Type::LARGE_LIST_VIEW) place_empty_views<int64_t>(t);
}

}  // namespace

// Splices an array already laid out in the column's own Arrow type. The two in-place ways are
// tried first, and since they answer false without changing the rows, the general replacement can
// follow on the same column.
void serie_splice_array(Serie& column, uint64_t start, uint64_t end, std::shared_ptr<arrow::Array> middle) {
  // This makes the TypedSerie unshared, but its array may still have other holders, which is why
  // the in-place writes test ownership again.
  TypedSerie& t = column.make_unique();
  bool append = start == end && end == static_cast<uint64_t>(t.array->length());
  if (append && append_in_place(t, *middle)) return drop_unused_validity(t);
  // The range covers one old row, but `middle` may hold none or several; overwrite_in_place turns
  // those away.
  if (end == start + 1 && overwrite_in_place(t, start, *middle)) return drop_unused_validity(t);
  t.array = replace_range(t.array, start, end, std::move(middle), kContractPanic);
  drop_unused_validity(t);
  // The in-place paths can skip this, as they take fixed-width values and not list views.
  place_empty_views(t);
}

// Everything that can be refused is refused before the write, so an error leaves the column as it
// was.
Status serie_splice(Serie& column, uint64_t start, uint64_t end, Rows rows) {
  // Comes first because the later steps compute end - start unsigned and read offsets at both
  // ends.
  KS_TRY(check_row_range(serie_name(column), start, end, serie_len(column)));
  if (!column.is_run()) {
    const Field& field = column.typed()->field;
    for (Scalar& row : rows) {
      // Coercion precedes the layout check, which measures and interns the rows in the form they
      // will be stored in. A plain run has no field, so its rows go in as given.
      KS_ASSIGN_OR_RETURN(row, value::coerce_to_field(field, std::move(row)));
    }
    KS_TRY(check_splice_fits(column, start, end, rows));
  }
  serie_splice_canonical(column, start, end, std::move(rows));
  return {};
}

Status serie_set_row(Serie& column, uint64_t row, Scalar value) {
  // The index is checked before row + 1 is formed, which for the largest uint64 would wrap to 0.
  KS_TRY(check_row_index(serie_name(column), row, serie_len(column)));
  Rows rows;
  rows.push_back(std::move(value));
  return serie_splice(column, row, row + 1, std::move(rows));
}

Status serie_insert_row(Serie& column, uint64_t position, Scalar value) {
  // An empty range at `position` replaces nothing; a position equal to the length appends.
  KS_TRY(check_row_range(serie_name(column), position, position, serie_len(column)));
  Rows rows;
  rows.push_back(std::move(value));
  return serie_splice(column, position, position, std::move(rows));
}

Result<Scalar> serie_remove_row(Serie& column, uint64_t row) {
  // The value is read before the splice takes it away, and a row that cannot be read ends the call
  // with the column unchanged.
  KS_ASSIGN_OR_RETURN(Scalar removed, serie_get(column, row));
  KS_TRY(serie_splice(column, row, row + 1, {}));
  return removed;
}

// Cuts the end off or pads it with `fill`. When the column shrinks or keeps its length, `fill` is
// not looked at, so a value that does not suit the field is not refused then.
Status serie_resize(Serie& column, uint64_t len, Scalar fill) {
  uint64_t now = serie_len(column);
  if (len < now) return serie_splice(column, len, now, {});
  if (len == now) return {};
  Scalar canonical = std::move(fill);
  if (!column.is_run()) {
    // The fill is coerced once and then copied, so the check and the write are called directly;
    // serie_splice would coerce every copy. Going from 3 rows to 5 adds two copies, as rows 3 and
    // 4.
    KS_ASSIGN_OR_RETURN(canonical, value::coerce_to_field(column.typed()->field, std::move(canonical)));
  }
  Rows rows(len - now, canonical);
  KS_TRY(check_splice_fits(column, now, now, rows));
  serie_splice_canonical(column, now, now, std::move(rows));
  return {};
}

// Appends the other column without turning its rows into scalars. False means nothing was changed
// and the caller should go row by row. Only the variants are compared here, so the caller must
// have matched the data types and nullability.
bool append_serie_buffers(Serie& column, const Serie& other) {
  if (column.is_run() || other.is_run() || column.variant() != other.variant()) return false;
  if (column.variant() == V::Dictionary) {
    // Merge the other vocabulary into this one, then map the other's keys.
    Arc<Run> theirs = serie_scalars(dictionary_values(other));
    // merged.keys[i] is the key in this column for the other's value i. With [a, b] here and [b,
    // c] there, merged.keys is [1, 2] and c is new, so the other's row keys [1, 0, 1] become [2,
    // 1, 2].
    InternedRows merged = intern_rows(column, *theirs);
    InternedRows appended;
    appended.new_values = std::move(merged.new_values);
    uint64_t n = serie_len(other);
    appended.keys.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
      std::optional<int64_t> k = dictionary_key_at(other, i);
      if (!k) {
        appended.keys.emplace_back();
        continue;
      }
      appended.keys.push_back(merged.keys.at(static_cast<std::size_t>(*k)));
    }
    // The other vocabulary counts in full, including values that no row uses. It can fail to fit
    // where the rows themselves would, and the row path, which interns just the values in use,
    // then gets its turn.
    if (!check_vocabulary_fits(column, appended)) return false;
    uint64_t m = serie_len(column);
    write_interned_rows(column, m, m, std::move(appended));
    return true;
  }
  if (column.variant() == V::RunEndEncoded &&
      !check_run_end_rows(column.typed()->field, serie_len(column) + serie_len(other)).has_value())
    return false;
  // Joined before make_unique, so a failure leaves the column alone.
  auto joined = arrow::Concatenate({column.typed()->array, other.typed()->array});
  if (!joined.ok()) return false;
  column.make_unique().array = std::move(joined).ValueUnsafe();
  return true;
}

Status serie_extend_from_serie(Serie& column, const Serie& other) {
  // Whole arrays can be joined only if the data types are equal and no null would enter a column
  // that does not allow one.
  if (!column.is_run() && !other.is_run() && column.typed()->field.dtype() == other.typed()->field.dtype() &&
      (column.typed()->field.nullable() || serie_null_count(other) == 0)) {
    if (append_serie_buffers(column, other)) return {};
  }
  // The slow path reads the other column as scalars, and serie_splice coerces and checks each of
  // them, so a mismatch is refused with an error.
  Arc<Run> rows = serie_scalars(other);
  uint64_t len = serie_len(column);
  return serie_splice(column, len, len, Rows(rows->begin(), rows->end()));
}

// Builds a column from rows already in the field's form; nothing is coerced here, which is what
// serie_from_values adds.
Result<Serie> serie_from_rows(Field field, Rows rows) {
  KS_ASSIGN_OR_RETURN(SerieVariant variant, serie_variant_of(field));
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::DataType> type, datatype::datatype_to_arrow(field.dtype()));
  std::shared_ptr<arrow::Array> array;
  if (variant == V::Dictionary && !rows.empty()) {
    // A new column holds its values in value order; rows written later are
    // interned after them.
    KS_ASSIGN_OR_RETURN(array, arrow_array_from_rows(field, rows));
    rows.clear();
  } else if (variant == V::Dictionary) {
    // With no rows there are no values to lay out, so the keys and the vocabulary are made empty,
    // each in the type the dictionary type names.
    auto empty_keys = arrow::MakeEmptyArray(static_cast<const arrow::DictionaryType&>(*type).index_type());
    auto empty_values = arrow::MakeEmptyArray(static_cast<const arrow::DictionaryType&>(*type).value_type());
    if (!empty_keys.ok() || !empty_values.ok()) return Error::arrow(arrow::Status::Invalid("no empty dictionary"));
    auto dict = arrow::DictionaryArray::FromArrays(type, *empty_keys, *empty_values);
    if (!dict.ok()) return Error::arrow(dict.status());
    array = *dict;
  } else if (variant == V::RunEndEncoded) {
    // Each run end must fit the run-end type: the first that does not is
    // refused as the array is built.
    KS_ASSIGN_OR_RETURN(array, arrow_array_from_rows(field, rows));
    rows.clear();
  } else {
    KS_ASSIGN_OR_RETURN(array, arrow_array_from_rows(field, rows));
    rows.clear();
  }
  Serie column =
      Serie::from_typed(variant, Arc<TypedSerie>::make(TypedSerie{std::move(field), std::move(array), &arrow_row_scalar}));
  if (!rows.empty()) {
    KS_TRY(check_splice_fits(column, 0, 0, rows));
    serie_splice_canonical(column, 0, 0, std::move(rows));
  }
  return column;
}

// Rows are coerced in order and the first that fails ends the call, before any array is built.
Result<Serie> serie_from_values(Field field, Rows rows) {
  for (Scalar& row : rows) {
    KS_ASSIGN_OR_RETURN(row, value::coerce_to_field(field, std::move(row)));
  }
  return serie_from_rows(std::move(field), std::move(rows));
}

Result<Serie> serie_from_canonical_rows(Field field, std::span<const Scalar> rows) {
  KS_ASSIGN_OR_RETURN(SerieVariant variant, serie_variant_of(field));
  // These two cases go through serie_from_rows, which takes its own copy of the rows. Other
  // columns are laid out straight from the borrowed span.
  if (variant == V::RunEndEncoded || (variant == V::Dictionary && rows.empty())) {
    return serie_from_rows(std::move(field), Rows(rows.begin(), rows.end()));
  }
  // Refused as serie_from_rows refuses a type with no Arrow form.
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::DataType> type, datatype::datatype_to_arrow(field.dtype()));
  (void)type;
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> array, arrow_array_from_rows(field, rows));
  return Serie::from_typed(variant, Arc<TypedSerie>::make(TypedSerie{std::move(field), std::move(array),
                                                                      &arrow_row_scalar}));
}

// There are three outcomes: nothing when some row is not in the field's form, an error when the
// field or the layout is refused, and otherwise the column. On nothing, the caller still has its
// rows and can coerce them.
std::optional<Result<Serie>> serie_from_rows_in_form(Field field, std::span<const Scalar> rows) {
  Result<SerieVariant> variant = serie_variant_of(field);
  // A dictionary or run-end column, or a refusal, once every row has passed
  // (a type with no Arrow form is refused by the laying, as it is there).
  if (!variant || *variant == V::Dictionary || *variant == V::RunEndEncoded) {
    // A field without a variant comes this way as well: the rows are tested first, and the call
    // below then returns the refusal.
    if (!rows_canonical_for(field, rows)) return std::nullopt;
    return serie_from_canonical_rows(std::move(field), rows);
  }
  std::optional<Result<std::shared_ptr<arrow::Array>>> array = arrow_array_from_rows_in_form(field, rows);
  if (!array) return std::nullopt;
  if (!*array) return Result<Serie>(std::move(array->error()));
  return Serie::from_typed(*variant, Arc<TypedSerie>::make(TypedSerie{std::move(field), std::move(**array),
                                                                       &arrow_row_scalar}));
}

// The array is taken as it is and not compared with the field, so the caller must supply one laid
// out in that field's Arrow type.
Result<Serie> serie_from_built_array(Field field, std::shared_ptr<arrow::Array> array) {
  KS_ASSIGN_OR_RETURN(SerieVariant variant, serie_variant_of(field));
  return Serie::from_typed(variant, Arc<TypedSerie>::make(TypedSerie{std::move(field), std::move(array),
                                                                      &arrow_row_scalar}));
}

}  // namespace kestrum::serie
