// Reading one stored row of an Arrow array as the Scalar its data type
// calls for: fixed-width values directly, texts and bytes of the field's own
// kind, the text-coded kinds through their canonical form, and nested rows
// as their canonical values (a struct row is a `serie` of one value per
// child, a union row a `serie` of its type id and payload, a map row a map of
// its entries, a sequence row a sequence of its items); and the same rows in
// the form a read hands out, with struct values as records.
#include <arrow/array.h>
#include <arrow/util/bit_util.h>

#include <bit>
#include <memory>
#include <string>

#include "kestrum/datatype/params.h"
#include "kestrum/error/record_error.h"
#include "kestrum/error/try.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/security_code/codes.h"
#include "kestrum/serie/read_rows.h"
#include "kestrum/serie/serie.h"
#include "kestrum/serie/value_path.h"
#include "kestrum/value/canonical/walk.h"
#include "kestrum/variant/variant.h"

namespace kestrum::serie {
namespace {

using datatype::DataTypeKindTag;
using datatype::TimeUnit;
using scalar::ScalarKind;
using Tag = DataTypeKindTag;

// A half float is NaN when all exponent bits are set and the mantissa is not zero. Every NaN
// becomes 0x7E00, so 0x7C01 and 0xFE00 read as the same scalar, while infinity (0x7C00, mantissa
// zero) and negative zero keep their bits.
Scalar f16_canonical(uint16_t bits) {
  bool nan = (bits & 0x7C00) == 0x7C00 && (bits & 0x03FF) != 0;
  return Scalar::f16_bits(nan ? uint16_t{0x7E00} : bits);
}
// Only a NaN differs from itself, so this test needs no bit masks. Sign and payload of the NaN are
// dropped in favour of one quiet pattern; other values pass through unchanged.
Scalar f32_canonical(float v) {
  return v != v ? Scalar::f32(std::bit_cast<float>(uint32_t{0x7FC00000})) : Scalar::f32(v);
}
Scalar f64_canonical(double v) {
  return v != v ? Scalar::f64(std::bit_cast<double>(uint64_t{0x7FF8000000000000})) : Scalar::f64(v);
}

// The record error a stored value that its data type refuses becomes: an
// Arrow external error boxing the record error.
Error refused_value(std::string_view expected, std::string actual) {
  // The refusal is placed at the root, "$". This level does not know where the value sits; the row
  // readers above put their own steps in front as the error returns through them.
  return Error::arrow(boxed_error_status(ArrowRecordError::invalid_value(
      Text::from_static("$"), Text::copy_unchecked(expected), Text::copy_unchecked(actual))));
}

}  // namespace

// The view points into the array's own buffers and lives no longer than they do. Arrow's string
// arrays derive from the binary arrays of the same offset width, which is why one cast serves
// both. Validity is not looked at here, so the caller must already know the row is present.
std::string_view arrow_bytes_at(const arrow::Array& array, int64_t row) {
  switch (array.type_id()) {
    case arrow::Type::BINARY:
    case arrow::Type::STRING:
      return static_cast<const arrow::BinaryArray&>(array).GetView(row);
    case arrow::Type::LARGE_BINARY:
    case arrow::Type::LARGE_STRING:
      return static_cast<const arrow::LargeBinaryArray&>(array).GetView(row);
    case arrow::Type::BINARY_VIEW:
    case arrow::Type::STRING_VIEW:
      return static_cast<const arrow::BinaryViewArray&>(array).GetView(row);
    case arrow::Type::FIXED_SIZE_BINARY:
      return static_cast<const arrow::FixedSizeBinaryArray&>(array).GetView(row);
    default:
      panic("a byte column holds a binary-like Arrow array: the column builder chose it");
  }
}

namespace {

// The value of a present row or the null scalar.
Result<Scalar> cell(const DataType& dtype, const arrow::Array& array, int64_t row) {
  // An array without a validity bitmap goes straight on to the read. Union and run-end arrays have
  // no bitmap of their own, so an absent value in them is found one level down, when this function
  // is called again on the child or the run's value.
  if (array.type_id() != arrow::Type::NA && array.null_bitmap_data() != nullptr && array.IsNull(row)) {
    return Scalar::null();
  }
  return arrow_row_scalar(dtype, array, row);
}

// A refused value below a row, put under the step that reached it.
Error under_step(Error error, const ValuePath& step) {
  // Each nesting level adds its step while the error travels outward, so a refusal deep inside a
  // row ends up with one step per level that calls this.
  std::string place = "$";
  write_value_path_segment(place, step);
  return refusal_under(std::move(error), place);
}

// Start and end are positions in the child array, and end must not be below start, since the
// difference is cast to an unsigned size. Error positions are counted from the row's first item:
// with start 5, a refusal at child position 7 is reported as item 2.
Result<Arc<Run>> items_of(const DataType& item, const arrow::Array& values, int64_t start, int64_t end) {
  Run items;
  items.reserve(static_cast<std::size_t>(end - start));
  for (int64_t i = start; i < end; ++i) {
    Result<Scalar> s = cell(item, values, i);
    if (!s) return under_step(std::move(s.error()), ValuePath::root().child_index(static_cast<uint64_t>(i - start)));
    items.push_back(std::move(*s));
  }
  return Arc<Run>::make(std::move(items));
}

// A plain Serie takes the default branch, so a sequence tag added later without a case here would
// silently read back as Serie.
ScalarKind sequence_kind(Tag tag) {
  switch (tag) {
    case Tag::SerieView: return ScalarKind::SerieView;
    case Tag::FixedSizeSerie: return ScalarKind::FixedSizeSerie;
    case Tag::LargeSerie: return ScalarKind::LargeSerie;
    case Tag::LargeSerieView: return ScalarKind::LargeSerieView;
    default: return ScalarKind::Serie;
  }
}

// Each list layout is reduced to a start, an end and the child values, after which one loop serves
// them all. The layout comes from the Arrow array, the kind of the resulting scalar from the data
// type.
Result<Scalar> sequence_row(const DataType& dtype, const arrow::Array& array, int64_t row) {
  const DataType& item = dtype.item_field()->dtype();
  int64_t start = 0;
  int64_t end = 0;
  std::shared_ptr<arrow::Array> values;
  switch (array.type_id()) {
    case arrow::Type::LIST: {
      const auto& a = static_cast<const arrow::ListArray&>(array);
      // The offset already includes the list array's own slice offset, and values() is the child
      // without that slice applied, so the two fit together. Adding array.offset() here would
      // count the slice twice.
      start = a.value_offset(row), end = start + a.value_length(row), values = a.values();
      break;
    }
    case arrow::Type::LARGE_LIST: {
      const auto& a = static_cast<const arrow::LargeListArray&>(array);
      start = a.value_offset(row), end = start + a.value_length(row), values = a.values();
      break;
    }
    case arrow::Type::LIST_VIEW: {
      const auto& a = static_cast<const arrow::ListViewArray&>(array);
      // List views store an offset and a length for each row, so rows may overlap or stand out of
      // order. The end has to come from the row's own length, never from the next row's offset.
      start = a.value_offset(row), end = start + a.value_length(row), values = a.values();
      break;
    }
    case arrow::Type::LARGE_LIST_VIEW: {
      const auto& a = static_cast<const arrow::LargeListViewArray&>(array);
      start = a.value_offset(row), end = start + a.value_length(row), values = a.values();
      break;
    }
    case arrow::Type::FIXED_SIZE_LIST: {
      const auto& a = static_cast<const arrow::FixedSizeListArray&>(array);
      // Offsets are computed here, not stored: with lists of 3 and a slice offset of 1, row 2
      // starts at (1 + 2) * 3 = 9 and ends at 12.
      start = a.value_offset(row), end = start + a.value_length(row), values = a.values();
      break;
    }
    default:
      panic("a sequence column holds an Arrow list array: the column builder chose it");
  }
  KS_ASSIGN_OR_RETURN(Arc<Run> items, items_of(item, *values, start, end));
  return Scalar::serie_of(sequence_kind(dtype.tag()), std::move(items));
}

// Members are matched to child arrays by position; names serve only to place a refusal. Arrow does
// not fold the struct's own nulls into field(i), so the caller must have found the struct row
// present, or the members would be read from under an absent parent.
Result<Scalar> struct_row(std::span<const Field> children, const arrow::StructArray& array, int64_t row) {
  Run values;
  values.reserve(children.size());
  for (std::size_t i = 0; i < children.size(); ++i) {
    // field(i) is the child seen through the struct's own offset.
    std::shared_ptr<arrow::Array> child = array.field(static_cast<int>(i));
    Result<Scalar> s = cell(children[i].dtype(), *child, row);
    if (!s) return under_step(std::move(s.error()), ValuePath::root().child_name(children[i].name().view()));
    values.push_back(std::move(*s));
  }
  return Scalar::serie_of(ScalarKind::Serie, Arc<Run>::make(std::move(values)));
}

Result<Scalar> map_row(const DataType& dtype, const arrow::MapArray& array, int64_t row) {
  // Key and value are the first and second child of the entries struct, whatever those fields are
  // called.
  const Field& entries = dtype.map_type()->entries;
  std::span<const Field> kv = entries.dtype().struct_fields();
  int64_t start = array.value_offset(row);
  int64_t end = start + array.value_length(row);
  const arrow::Array& keys = *array.keys();
  const arrow::Array& items = *array.items();
  scalar::Pairs pairs;
  pairs.reserve(static_cast<std::size_t>(end - start));
  // A refused key or value is placed at its entry, then the entries field's
  // child it belongs to.
  auto refused_at = [&](Error error, int64_t i, const Field& part) {
    const ValuePath entry = ValuePath::root().child_index(static_cast<uint64_t>(i - start));
    std::string place = "$";
    write_value_path_segment(place, entry);
    write_value_path_segment(place, entry.child_name(part.name().view()));
    return refusal_under(std::move(error), place);
  };
  for (int64_t i = start; i < end; ++i) {
    // The key is read before the value, so when both would be refused the key's error is the one
    // returned. Entries are kept in stored order; this loop neither sorts them nor drops repeated
    // keys, for a sorted map as well.
    Result<Scalar> k = cell(kv[0].dtype(), keys, i);
    if (!k) return refused_at(std::move(k.error()), i, kv[0]);
    Result<Scalar> v = cell(kv[1].dtype(), items, i);
    if (!v) return refused_at(std::move(v.error()), i, kv[1]);
    pairs.emplace_back(std::move(*k), std::move(*v));
  }
  ScalarKind kind = dtype.tag() == Tag::SortedMap ? ScalarKind::SortedMap : ScalarKind::Map;
  return Scalar::mapping_of(kind, Arc<scalar::Pairs>::make(std::move(pairs)));
}

// The answer is a pair of type id and payload, and an absent payload gives a pair holding null,
// not a null row. Type ids need not be child positions: with ids 5 and 7, a row of id 7 has
// child_id 1.
Result<Scalar> union_row(const DataType& dtype, const arrow::UnionArray& array, int64_t row) {
  int8_t type_id = array.type_code(row);
  int child_index = array.child_id(row);
  // A dense union reaches its child through the value offsets; a sparse
  // union's children are seen through the union's own window.
  int64_t at = array.mode() == arrow::UnionMode::DENSE
                   ? static_cast<const arrow::DenseUnionArray&>(array).value_offset(row)
                   : row;
  const Field* member = nullptr;
  // The member is looked up by its type id and not by the child position, since the ids are
  // declared freely. An id that no member declares is refused before a child is touched.
  for (const datatype::UnionMember& m : dtype.union_members()) {
    if (m.type_id == type_id) {
      member = &m.field;
      break;
    }
  }
  if (member == nullptr) return refused_value(dtype.name(), "type id " + std::to_string(type_id));
  std::shared_ptr<arrow::Array> child = array.field(child_index);
  // A refusal inside the payload is passed up as it is, without a step for the member, unlike in
  // struct, sequence and map rows.
  KS_ASSIGN_OR_RETURN(Scalar payload, cell(member->dtype(), *child, at));
  Run pair;
  pair.reserve(2);
  pair.push_back(Scalar::i64(type_id));
  pair.push_back(std::move(payload));
  return Scalar::serie_of(ScalarKind::Serie, Arc<Run>::make(std::move(pair)));
}

// The run holding a logical row: the first run end above the row's
// position in the unsliced run ends (a binary search).
template <class A>
int64_t first_end_above(const arrow::Array& ends, int64_t position) {
  const auto& e = static_cast<const A&>(ends);
  int64_t lo = 0;
  int64_t hi = e.length();
  while (lo < hi) {
    int64_t mid = lo + (hi - lo) / 2;
    // A run end is exclusive, so an end equal to the position closes the run before it. Ends below
    // lo are at or under the position, those from hi on are above it. With ends 3, 5, 9 and
    // position 3, mid 1 reads 5 and sets hi to 1, then mid 0 reads 3 and sets lo to 1, the second
    // run.
    if (static_cast<int64_t>(e.Value(mid)) <= position) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

int64_t run_of_row(const arrow::RunEndEncodedArray& a, int64_t row) {
  const arrow::Array& ends = *a.run_ends();
  // Slicing a run-end array changes only its offset and leaves the run ends whole, so the offset
  // is added before the search. With ends 3, 5, 9, offset 4 and row 1, the position is 5 and the
  // run is 2.
  int64_t position = a.offset() + row;
  switch (ends.type_id()) {
    case arrow::Type::INT16: return first_end_above<arrow::Int16Array>(ends, position);
    case arrow::Type::INT32: return first_end_above<arrow::Int32Array>(ends, position);
    default: return first_end_above<arrow::Int64Array>(ends, position);
  }
}

int64_t dictionary_index(const arrow::DictionaryArray& array, int64_t row) { return array.GetValueIndex(row); }

// Texts and bytes of the kinds whose scalar is not the stored bytes as they
// stand: the canonical form of the field's kind from a plain string or bytes.
Result<Scalar> coded_row(const DataType& dtype, std::string_view stored, bool utf8) {
  // A state cell reads back as the text it holds: a cast writes any ASCII
  // text of the width into a state column, not only the states a value
  // given for the field names.
  if (utf8 && dtype.tag() == Tag::State) return security_code::code_from_text(scalar::ScalarKind::State, stored);
  // The raw scalar follows the stored Arrow layout, text or bytes, and the canonical walk turns it
  // into the field's kind. That walk can refuse the value, so even a present row of these kinds
  // may fail to read.
  Scalar raw = utf8 ? Scalar::string(Text::copy_unchecked(stored)) : Scalar::bytes(stored);
  return value::canonicalize_for_datatype(dtype, std::move(raw));
}

}  // namespace

// The row must be present and within the array, and the array's class must be the one the data
// type is stored in, because the casts are not checked. Nested kinds recurse through cell(), which
// does the null test for each value below.
Result<Scalar> arrow_row_scalar(const DataType& dtype, const arrow::Array& array, int64_t row) {
  switch (dtype.tag()) {
    case Tag::Null:
      return Scalar::null();
    case Tag::Boolean:
      return Scalar::boolean(static_cast<const arrow::BooleanArray&>(array).Value(row));
    case Tag::Int8:
      return Scalar::i8(static_cast<const arrow::Int8Array&>(array).Value(row));
    case Tag::Int16:
      return Scalar::i16(static_cast<const arrow::Int16Array&>(array).Value(row));
    case Tag::Int32:
      return Scalar::i32(static_cast<const arrow::Int32Array&>(array).Value(row));
    case Tag::Int64:
      return Scalar::i64(static_cast<const arrow::Int64Array&>(array).Value(row));
    case Tag::UInt8:
      return Scalar::u8(static_cast<const arrow::UInt8Array&>(array).Value(row));
    case Tag::UInt16:
      return Scalar::u16(static_cast<const arrow::UInt16Array&>(array).Value(row));
    case Tag::UInt32:
      return Scalar::u32(static_cast<const arrow::UInt32Array&>(array).Value(row));
    case Tag::UInt64:
      return Scalar::u64(static_cast<const arrow::UInt64Array&>(array).Value(row));
    case Tag::Float16:
      return f16_canonical(static_cast<const arrow::HalfFloatArray&>(array).Value(row));
    case Tag::Float32:
      return f32_canonical(static_cast<const arrow::FloatArray&>(array).Value(row));
    case Tag::Float64:
      return f64_canonical(static_cast<const arrow::DoubleArray&>(array).Value(row));
    case Tag::DateTime64:
      // The stored count is passed on unconverted and labelled with the data type's unit, so that
      // unit has to match the array's.
      return Scalar::temporal(ScalarKind::DateTime64, static_cast<const arrow::TimestampArray&>(array).Value(row),
                              dtype.unit(), dtype.timezone());
    case Tag::Date32:
      return Scalar::temporal(ScalarKind::Date32, static_cast<const arrow::Date32Array&>(array).Value(row),
                              TimeUnit::Day);
    case Tag::Date64:
      return Scalar::temporal(ScalarKind::Date64, static_cast<const arrow::Date64Array&>(array).Value(row),
                              TimeUnit::Millisecond);
    case Tag::Time32:
      return Scalar::temporal(ScalarKind::Time32, static_cast<const arrow::Time32Array&>(array).Value(row),
                              dtype.unit());
    case Tag::Time64:
      return Scalar::temporal(ScalarKind::Time64, static_cast<const arrow::Time64Array&>(array).Value(row),
                              dtype.unit());
    case Tag::Duration32: {
      // Arrow has a single duration array, 64 bits wide, so the narrower kind is stored in it and
      // its range is checked on read: 2147483647 passes, 2147483648 is refused.
      int64_t v = static_cast<const arrow::DurationArray&>(array).Value(row);
      if (v < INT32_MIN || v > INT32_MAX) return refused_value("duration32", std::to_string(v));
      return Scalar::temporal(ScalarKind::Duration32, v, dtype.unit());
    }
    case Tag::Duration64:
      return Scalar::temporal(ScalarKind::Duration64, static_cast<const arrow::DurationArray&>(array).Value(row),
                              dtype.unit());
    case Tag::Interval:
      // One data type covers three Arrow layouts, so the array decides which parts are filled; the
      // parts a layout lacks are zero.
      switch (array.type_id()) {
        case arrow::Type::INTERVAL_MONTHS:
          return Scalar::interval(
              {static_cast<const arrow::MonthIntervalArray&>(array).Value(row), 0, 0, TimeUnit::YearMonth});
        case arrow::Type::INTERVAL_DAY_TIME: {
          auto v = static_cast<const arrow::DayTimeIntervalArray&>(array).GetValue(row);
          // Milliseconds are widened to 64 bits before they become nanoseconds: 3000 ms is
          // 3,000,000,000 ns, which no longer fits 32 bits.
          return Scalar::interval({0, v.days, int64_t{v.milliseconds} * 1'000'000, TimeUnit::DayTime});
        }
        default: {
          auto v = static_cast<const arrow::MonthDayNanoIntervalArray&>(array).GetValue(row);
          return Scalar::interval({v.months, v.days, v.nanoseconds, TimeUnit::MonthDayNano});
        }
      }
    case Tag::Decimal32: {
      int32_t v;
      // GetValue returns a byte pointer, so the integer is copied out and not read through a cast
      // pointer. It is the unscaled value: 12345 with scale 2 stands for 123.45.
      std::memcpy(&v, static_cast<const arrow::Decimal32Array&>(array).GetValue(row), 4);
      return Scalar::d32(v, dtype.scale());
    }
    case Tag::Decimal64: {
      int64_t v;
      std::memcpy(&v, static_cast<const arrow::Decimal64Array&>(array).GetValue(row), 8);
      return Scalar::d64(v, dtype.scale());
    }
    case Tag::Decimal128: {
      const uint8_t* p = static_cast<const arrow::Decimal128Array&>(array).GetValue(row);
      uint64_t lo, hi;
      std::memcpy(&lo, p, 8);
      std::memcpy(&hi, p + 8, 8);
      // The low word is stored first. The words are joined as unsigned and the sign appears only
      // in the last cast, so two words of all ones read as -1.
      auto v = static_cast<int256::int128>((static_cast<int256::uint128>(hi) << 64) | lo);
      return Scalar::d128(v, dtype.scale());
    }
    case Tag::Decimal256: {
      const uint8_t* p = static_cast<const arrow::Decimal256Array&>(array).GetValue(row);
      std::array<uint64_t, 4> words;
      std::memcpy(words.data(), p, 32);
      return Scalar::d256(int256::I256::from_words(words), dtype.scale());
    }
    case Tag::Binary:
    case Tag::LargeBinary:
    case Tag::BinaryView:
    case Tag::LargeBinaryView:
    case Tag::FixedBinary:
    case Tag::SizedBinary: {
      uint32_t width = dtype.tag() == Tag::FixedBinary || dtype.tag() == Tag::SizedBinary ? dtype.width_word() : 0;
      // The scalar kind is found by its distance from Binary, so the byte kinds must stand in the
      // same order in both enums. A kind inserted into only one of them would shift those after
      // it.
      auto kind = static_cast<ScalarKind>(static_cast<int>(ScalarKind::Binary) +
                                          (static_cast<int>(dtype.tag()) - static_cast<int>(Tag::Binary)));
      if (dtype.tag() == Tag::SizedBinary) return coded_row(dtype, arrow_bytes_at(array, row), false);
      return Scalar::bytes_of(kind, arrow_bytes_at(array, row), width);
    }
    case Tag::Uuid: {
      std::string_view stored = arrow_bytes_at(array, row);
      uuid::UuidBytes bytes{};
      // The bytes may come from a variable-width layout, so the length is tested before the copy.
      // A shorter cell would otherwise be read past its end, and a longer one cut.
      if (stored.size() != bytes.size()) return refused_value("uuid", std::to_string(stored.size()) + " bytes");
      std::memcpy(bytes.data(), stored.data(), bytes.size());
      return Scalar::uuid(bytes);
    }
    case Tag::Serie:
    case Tag::SerieView:
    case Tag::FixedSizeSerie:
    case Tag::LargeSerie:
    case Tag::LargeSerieView:
      return sequence_row(dtype, array, row);
    case Tag::Struct:
      return struct_row(dtype.struct_fields(), static_cast<const arrow::StructArray&>(array), row);
    case Tag::Union:
      return union_row(dtype, static_cast<const arrow::UnionArray&>(array), row);
    case Tag::Dictionary: {
      const auto& a = static_cast<const arrow::DictionaryArray&>(array);
      // Two places can make the row null: the index, tested here because an absent row's index
      // means nothing, and the dictionary entry it points to, tested by cell().
      if (a.IsNull(row)) return Scalar::null();
      return cell(dtype.dictionary_type()->value, *a.dictionary(), dictionary_index(a, row));
    }
    case Tag::Map:
    case Tag::SortedMap:
      return map_row(dtype, static_cast<const arrow::MapArray&>(array), row);
    case Tag::RunEndEncoded: {
      const auto& a = static_cast<const arrow::RunEndEncodedArray&>(array);
      // The logical row becomes a position in the values child, which holds one value per run;
      // cell() answers null when that value is absent.
      int64_t physical = run_of_row(a, row);
      return cell(dtype.run_end_type()->values.dtype(), *a.values(), physical);
    }
    case Tag::Variant: {
      const auto& a = static_cast<const arrow::StructArray&>(array);
      // The views stay valid after the child pointers returned here are gone, since the bytes
      // belong to buffers the parent array holds. The payload is checked before a scalar is made
      // from it.
      auto metadata = arrow_bytes_at(*a.GetFieldByName("metadata"), row);
      auto value = arrow_bytes_at(*a.GetFieldByName("value"), row);
      KS_TRY(variant::check_variant_payload(metadata, value));
      return Scalar::variant(metadata, value);
    }
    default:
      break;
  }
  // Strings and the text-coded kinds.
  if (auto leaf = dtype.string_leaf(); leaf && leaf->first < 3 && array.type_id() != arrow::Type::BINARY &&
                                       array.type_id() != arrow::Type::LARGE_BINARY &&
                                       array.type_id() != arrow::Type::BINARY_VIEW) {
    // The first three string leaves map onto consecutive scalar kinds starting at Utf8String, so
    // those kinds must stay adjacent and in leaf order.
    auto kind = static_cast<ScalarKind>(static_cast<int>(ScalarKind::Utf8String) + leaf->first);
    return Scalar::string_of(kind, Text::copy_unchecked(arrow_bytes_at(array, row)));
  }
  // Only the string layouts count as text. A text field stored in a plain binary layout also
  // arrives here and is handed on as bytes.
  bool utf8 = array.type_id() == arrow::Type::STRING || array.type_id() == arrow::Type::LARGE_STRING ||
              array.type_id() == arrow::Type::STRING_VIEW;
  return coded_row(dtype, arrow_bytes_at(array, row), utf8);
}

// ---- Rows as a read hands them out ----------------------------------------------

namespace {

// Looks at the type alone, so a caller can skip rebuilding values that cannot contain a struct.
bool dtype_holds_struct(const DataType& t) {
  auto is_struct = [](const DataType& d) { return d.tag() == Tag::Struct; };
  return is_struct(t) || any_type_below(t, is_struct);
}

// Rebuilds a stored value from the inside out, following the data type. Nulls and types without a
// struct return at once, and a value whose shape does not fit its type is returned unchanged, not
// refused.
Result<Scalar> read_form_of(const DataType& dtype, Scalar value) {
  if (value.is_null() || !dtype_holds_struct(dtype)) return value;
  switch (dtype.tag()) {
    case Tag::Struct: {
      std::span<const Field> fields = dtype.struct_fields();
      // A struct row is still a sequence at this point. A value that is already a record fails the
      // kind test and passes through.
      if (!scalar::is_serie_kind(value.kind()) || value.serie_items().size() != fields.size()) return value;
      std::span<const Scalar> items = value.serie_items();
      std::vector<scalar::OwnedNamedValue> entries;
      entries.reserve(fields.size());
      for (std::size_t i = 0; i < fields.size(); ++i) {
        // Values are paired with fields by position, so the row must still be in field order.
        // Fields b, a with the row [1, 2] give b = 1 and a = 2; after that the names, not the
        // positions, tell the members apart.
        KS_ASSIGN_OR_RETURN(Scalar member, read_form_of(fields[i].dtype(), items[i]));
        entries.emplace_back(fields[i].name(), std::move(member));
      }
      return scalar::record_scalar_from_fields(std::move(entries));
    }
    case Tag::Serie:
    case Tag::SerieView:
    case Tag::FixedSizeSerie:
    case Tag::LargeSerie:
    case Tag::LargeSerieView: {
      const Field* item = dtype.item_field();
      if (item == nullptr || !scalar::is_serie_kind(value.kind())) return value;
      Run items;
      items.reserve(value.serie_items().size());
      for (const Scalar& each : value.serie_items()) {
        KS_ASSIGN_OR_RETURN(Scalar s, read_form_of(item->dtype(), each));
        items.push_back(std::move(s));
      }
      return Scalar::serie_of(value.kind(), Arc<Run>::make(std::move(items)));
    }
    case Tag::Map:
    case Tag::SortedMap: {
      std::span<const Field> kv = dtype.map_type()->entries.dtype().struct_fields();
      if (kv.size() != 2 || !scalar::is_mapping_kind(value.kind())) return value;
      scalar::Pairs pairs;
      pairs.reserve(value.mapping_pairs().size());
      for (const auto& [k, v] : value.mapping_pairs()) {
        // Keys are converted as well as values, so a struct used as a key becomes a record too.
        // Order and number of entries stay the same.
        KS_ASSIGN_OR_RETURN(Scalar key, read_form_of(kv[0].dtype(), k));
        KS_ASSIGN_OR_RETURN(Scalar item, read_form_of(kv[1].dtype(), v));
        pairs.emplace_back(std::move(key), std::move(item));
      }
      return Scalar::mapping_of(value.kind(), Arc<scalar::Pairs>::make(std::move(pairs)));
    }
    case Tag::Union: {
      // The pair of type id and payload; the payload read by its member.
      if (!scalar::is_serie_kind(value.kind()) || value.serie_items().size() != 2) return value;
      std::span<const Scalar> pair = value.serie_items();
      if (pair[0].kind() != ScalarKind::Int64) return value;
      const scalar::int128 id = pair[0].as_i128();
      for (const datatype::UnionMember& m : dtype.union_members()) {
        // Both ids are compared at 128 bits. Narrowing the value instead would let 261 match
        // member 5 in an 8-bit id.
        if (static_cast<scalar::int128>(m.type_id) != id) continue;
        KS_ASSIGN_OR_RETURN(Scalar payload, read_form_of(m.field.dtype(), pair[1]));
        return scalar::serie_scalar_from_pair(pair[0], std::move(payload));
      }
      return value;
    }
    case Tag::Dictionary:
      // The stored row is already the decoded value, so only the type is unwrapped; the same holds
      // for run-end layouts.
      return read_form_of(dtype.dictionary_type()->value, std::move(value));
    case Tag::RunEndEncoded:
      return read_form_of(dtype.run_end_type()->values.dtype(), std::move(value));
    default:
      return value;
  }
}

}  // namespace

Result<Scalar> read_row_form(const DataType& dtype, Scalar stored) { return read_form_of(dtype, std::move(stored)); }

Result<Scalar> serie_read(const Serie& column, uint64_t row) {
  KS_ASSIGN_OR_RETURN(Scalar stored, serie_get(column, row));
  // A run has no field to take member names from, so its scalars go out as they are stored.
  if (column.is_run()) return stored;
  return read_form_of(column.typed()->field.dtype(), std::move(stored));
}

Arc<Run> serie_read_rows(const Serie& column) {
  // The run test must come first, since typed() is only asked of a typed column. Without a struct
  // in the type both row forms are equal, and the stored scalars serve directly.
  if (column.is_run() || !dtype_holds_struct(column.typed()->field.dtype())) return serie_scalars(column);
  uint64_t n = serie_len(column);
  Run rows;
  rows.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    Result<Scalar> s = serie_read(column, i);
    // This function has no way to return an error, so a refused row stops the program instead of
    // being left out, which would shift the rows after it.
    if (!s) panic("a stored row is one its field accepts: the door proved it");
    rows.push_back(std::move(*s));
  }
  return Arc<Run>::make(std::move(rows));
}

namespace {
struct HeldColumn final : scalar::SequenceColumn {
  explicit HeldColumn(Serie c) : column(std::move(c)) {}
  void render_debug(string::DiagnosticWriter& w) const override { render_serie_debug(w, column); }
  Serie column;
};
}  // namespace

Scalar serie_value_of(const Serie& column) {
  Arc<Run> rows = serie_read_rows(column);
  // The rows of a run are the whole column, so nothing needs to be held beside them.
  if (column.is_run()) return Scalar::serie_of(scalar::ScalarKind::Serie, std::move(rows));
  return Scalar::serie_of_column(scalar::ScalarKind::Serie, std::move(rows), std::make_shared<const HeldColumn>(column));
}

const Serie* held_column_of_value(const Scalar& value) {
  // HeldColumn is the one column a sequence value is given (serie_value_of).
  const scalar::SequenceColumn* held = value.sequence_column();
  // The cast is unchecked and relies on HeldColumn being the only SequenceColumn a value carries;
  // a second such type would need a way to be told apart here. The pointer is borrowed from the
  // value and must not outlive it.
  return held == nullptr ? nullptr : &static_cast<const HeldColumn*>(held)->column;
}

Serie serie_of_value(const Scalar& value) {
  // The result is a Serie of its own, so unlike the borrowed pointer it may outlive the value.
  if (const Serie* column = held_column_of_value(value)) return *column;
  return Serie::from_run(value.run_block());
}

}  // namespace kestrum::serie
