#pragma once
// Serie: the column of one field. Either a schema-free run of scalars, or one
// typed structure: the column's Field and the Arrow array of the layout that
// field projects to, with the routine that reads one stored row as a Scalar.
//
// A Serie is a value. Copies share the run block or the typed structure by
// an atomic count; a write first makes the structure its own (copy on write
// at the structure, sharing at the buffers). A typed structure shares its
// buffers with every slice cut from it and every Arrow array handed out, so
// neither a slice nor a hand-out copies row data.
//
// Thread-safety: read, copy and release from any thread; write only a Serie
// you hold, and not while another thread uses that same value.
#include <arrow/type_fwd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/field/field.h"
#include "kestrum/hash/hash_sink.h"
#include "kestrum/mem/arc.h"
#include "kestrum/scalar/scalar.h"

struct ArrowArray;
struct ArrowSchema;

namespace kestrum::datatype {
struct FieldPath;
}

namespace kestrum::serie {

using datatype::DataType;
using scalar::Run;
using scalar::Scalar;

// The variants of a column, in declaration order. Several variants share one
// structure (`serie_structure_name` names it).
enum class SerieVariant : uint8_t {
  Run = 0,
  Null,
  Boolean,
  Int8, Int16, Int32, Int64,
  UInt8, UInt16, UInt32, UInt64,
  Float16, Float32, Float64,
  DateTimeSecond, DateTimeMillisecond, DateTimeMicrosecond, DateTimeNanosecond,
  Date32, Date64,
  Time32Second, Time32Millisecond, Time64Microsecond, Time64Nanosecond,
  DurationSecond, DurationMillisecond, DurationMicrosecond, DurationNanosecond,
  IntervalYearMonth, IntervalDayTime, IntervalMonthDayNano,
  Binary, LargeBinary, BinaryView, FixedBytes,
  Utf8String, LargeUtf8String, Utf8ViewString,
  BinaryString, LargeBinaryString, BinaryViewString,
  FixedString,
  Country, Ccy, Mic, Cfi, Isin, Side, State, TimeInForce, Version, Url, Urn, Timezone, MimeType,
  MediaType, Cusip, Sedol, Bloomberg, Figi, Unit,
  Uuid,
  Serie, SerieView, FixedSizeSerie, LargeSerie, LargeSerieView,
  Struct,
  Union,
  Dictionary,
  Decimal32, Decimal64, Decimal128, Decimal256,
  Map, SortedMap,
  RunEndEncoded,
  Variant,
  Geometry, Geography,
};
inline constexpr int kSerieVariantCount = 80;

// The structure a variant holds: "Run", "NullSerie", "Int8Serie",
// "Utf8StringSerie" (also for the code kinds), "FixedBytesSerie" (also for
// uuid), "MapSerie", "BinarySerie" (also for geometry and geography) …
std::string_view serie_structure_name(SerieVariant variant) noexcept;

// Reads row `row` of `array` (a valid, present row) as a Scalar of `dtype`.
using RowConverter = Result<Scalar> (*)(const DataType& dtype, const arrow::Array& array, int64_t row);

// A typed column: its field, the Arrow array of its layout (data type,
// buffers, offset, length and validity), and the row converter chosen when
// the column was built; slices and copies keep the converter.
struct TypedSerie {
  TypedSerie() : field(Text(), DataType(), true) {}
  TypedSerie(Field f, std::shared_ptr<arrow::Array> a, RowConverter c)
      : field(std::move(f)), array(std::move(a)), to_scalar(c) {}

  Field field;
  std::shared_ptr<arrow::Array> array;
  RowConverter to_scalar = nullptr;
};

class Serie {
 public:
  // An empty run.
  Serie();
  static Serie from_run(Arc<Run> run);
  // A typed column of `variant` over `structure` (variant is not Run).
  static Serie from_typed(SerieVariant variant, Arc<TypedSerie> structure);

  SerieVariant variant() const noexcept { return variant_; }
  bool is_run() const noexcept { return variant_ == SerieVariant::Run; }
  // The scalars of a run (no block for a typed column).
  const Arc<Run>& run_block() const noexcept { return run_; }
  // The structure of a typed column (null for a run).
  const TypedSerie* typed() const noexcept { return typed_.get(); }
  // Whether two columns share one structure or run block.
  bool shares_structure_with(const Serie& other) const noexcept;

  // The structure for a write: copied first (sharing field and buffers) when
  // another holder shares it. A run column has none (panic).
  TypedSerie& make_unique();

 private:
  Serie(SerieVariant variant, Arc<TypedSerie> structure) noexcept;

  SerieVariant variant_ = SerieVariant::Run;
  Arc<Run> run_;
  Arc<TypedSerie> typed_;
};

// ---- Building ------------------------------------------------------------------

// The variant that holds a column of `field`, by its kind and the Arrow
// layout the field projects to.
Result<SerieVariant> serie_variant_of(const Field& field);
// The column of `field` over `array`, sharing its buffers. The array must lay
// out as the field's Arrow projection (names of nested fields may differ: the
// array is then seen under the projected type, still without a copy); its
// buffers are checked to hold what its offsets, views and lengths claim,
// unless `check` says they were checked in full where they entered.
//
// `Done` is for the children of a batch that arrow_bridge::check_batch_in_full
// passed (a checked stream's batch, a checked batch), and parents made over
// them: reading the same buffers a second time proves nothing new.
enum class BufferCheck : uint8_t { Full, Done };
Result<Serie> serie_from_arrow(Field field, std::shared_ptr<arrow::Array> array,
                               BufferCheck check = BufferCheck::Full);
// The column of `field` over an array that came from outside: as
// serie_from_arrow, then every row whose read can be refused (text-coded
// kinds, bounded strings, sized bytes, ...) is read once, so that later reads
// of stored rows cannot fail.
Result<Serie> serie_from_foreign_arrow(Field field, std::shared_ptr<arrow::Array> array,
                                       BufferCheck check = BufferCheck::Full);
// The column of an array from outside typed by what the array proves about
// itself: as serie_from_foreign_arrow under `field`, but nullable exactly
// when the array holds a null. Union, dictionary and run-end arrays keep
// their nulls in their children, so their logical nulls are counted, and
// only once the buffers have been checked.
// Whether two Arrow types lay out alike: the same type ids and parameters all
// the way down (an extension type as its storage); names and nullability of
// nested fields may differ, and so may a timestamp's zone spelled by another
// name of the same zone.
bool same_layout(const arrow::DataType& a, const arrow::DataType& b);
// Arrow's full check of an array (offsets, views, run ends, type ids, child
// lengths, null counts, UTF-8), the UTF-8 of the offset string layouts
// checked in one pass over their bytes and the views in one pass over them,
// rather than value by value.
arrow::Status validate_arrow_array_full(const arrow::Array& array);
// Whether an array's stated null count is the number of clear bits of its
// bitmap (none without one); an unknown count holds. The layout is checked
// first, so that the bitmap covers the rows.
bool null_count_holds(const arrow::ArrayData& d) noexcept;
// Rows that came from outside pass the field's rules once, here, so that every
// later read of a stored row succeeds: the first refused row's error.
Status check_outside_rows(const Serie& column);
// The column as a C data interface pair owned by the caller (the field's
// projection as the schema, the column's buffers as the array).
Status serie_into_arrow_c(const Serie& column, ArrowSchema* schema_out, ArrowArray* array_out);

// ---- Row bounds ------------------------------------------------------------------

// "row {index} is past the {len} rows {column} holds".
Status check_row_index(std::string_view column, uint64_t index, uint64_t len);
// "rows {start}..{end} run backwards in {column}", then
// "rows {start}..{end} reach past the {len} rows {column} holds".
Status check_row_range(std::string_view column, uint64_t start, uint64_t end, uint64_t len);
// "a window of {length} rows from {offset} reaches past the {len} rows {column} holds".
Error error_window_past_end(std::string_view column, uint64_t length, uint64_t offset, uint64_t len);
// The error for a cell or child operation on a column that is not a record
// column ("holds no cell", "holds no child").
Error error_not_record_column(const Serie& column, std::string_view what);

// ---- Reads -----------------------------------------------------------------------

// The field's name, or "$" for a run.
std::string_view serie_name(const Serie& column) noexcept;
uint64_t serie_len(const Serie& column) noexcept;
uint64_t serie_null_count(const Serie& column) noexcept;

// The debug text of a column: a schema-free run as Run around its rows'
// debug texts; a typed column as its structure's name with the entries
// field, len and nulls, never its rows.
void render_serie_debug(string::DiagnosticWriter& w, const Serie& column);
const Field* serie_field(const Serie& column) noexcept;
std::optional<Field> serie_field_handle(const Serie& column);
Result<Scalar> serie_get(const Serie& column, uint64_t row);
// The row, or nothing past the end. A stored row that fails to read is a
// broken invariant (panic).
std::optional<Scalar> serie_scalar(const Serie& column, uint64_t row);
// Every row (the stored block itself for a run).
Arc<Run> serie_scalars(const Serie& column);
Result<bool> serie_is_null(const Serie& column, uint64_t row);
Result<Serie> serie_slice(const Serie& column, uint64_t offset, uint64_t length);
// A new Arrow array over the column's buffers; nothing for a run.
std::shared_ptr<arrow::Array> serie_as_arrow(const Serie& column);
Result<std::shared_ptr<arrow::Array>> serie_to_arrow(const Serie& column);
// The sequence data type of the column (the item field is the column's field
// named "item"); for a run, the sequence type its rows infer together.
Result<DataType> serie_dtype(const Serie& column);
Serie serie_into_run(Serie column);
// The nested column a path of name segments reaches.
std::optional<Serie> serie_child_by_path(const Serie& column, const datatype::FieldPath& path);
// The children of a struct column, or the members of a union column, in
// order, each over its own buffers; nothing for any other layout or a run.
std::vector<Serie> serie_children(const Serie& column);
// The inner column of a sequence (its items), a map (its entries), a
// dictionary (its vocabulary) or a run-end encoded column (its values);
// nothing for any other layout or a run.
std::optional<Serie> serie_items(const Serie& column);

// Whether reading a stored value of `t`, or of anything below it, can be
// refused (text-coded kinds, non-UTF-8 and bounded strings, sized bytes,
// duration32): the layouts whose rows are read back once.
bool reads_can_fail(const DataType& t);

// Whether `pred` holds for any data type below `t`: its child fields' types
// (items, entries, struct fields, union members, run ends and values) and a
// dictionary's value type, all the way down; `t` itself is not asked.
bool any_type_below(const DataType& t, const std::function<bool(const DataType&)>& pred);

// The bytes of a row of a binary, string, view or fixed-size binary array.
std::string_view arrow_bytes_at(const arrow::Array& array, int64_t row);

// The row converter every typed structure uses: reads a present row of an
// Arrow array laid out as `dtype` projects to.
Result<Scalar> arrow_row_scalar(const DataType& dtype, const arrow::Array& array, int64_t row);

}  // namespace kestrum::serie

namespace kestrum {
using serie::Serie;
}  // namespace kestrum

namespace kestrum::serie {

// ---- Order of whole columns ----------------------------------------------------------

// Row by row with the total order of scalars; then the shorter column is
// less. Fields are never looked at.
int serie_cmp(const Serie& a, const Serie& b);
// The same order over any two row sequences given by their counts and row
// readers.
int compare_rows(uint64_t na, uint64_t nb, const std::function<Scalar(uint64_t)>& row_a,
                 const std::function<Scalar(uint64_t)>& row_b);

}  // namespace kestrum::serie
