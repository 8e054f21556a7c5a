#pragma once
// DataType: the immutable logical type of every field, column and value.
//
// A DataType is a kind tag (DataTypeKindTag), the kind's inline parameters
// (a unit or mode byte, precision and scale, one 32-bit word) and at most one
// shared, immutable parameter block (child fields, union members, the map,
// dictionary, run-end and geospatial records). Copying one copies 16 bytes
// and takes a reference to the block; nothing ever changes a block in place,
// so a value with other children is a new DataType sharing the untouched
// blocks. Values are built valid by the constructors below, which refuse
// parameters that break the kind's rules with InvalidDataType.
// Thread-safety: read and copy from any thread.
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrum/datatype/kinds.h"
#include "kestrum/error/error.h"
#include "kestrum/mem/arc.h"
#include "kestrum/string/text.h"

namespace kestrum::field {
class Field;
}

namespace kestrum::datatype {

using field::Field;

// The one nesting limit of data types: at most 64 levels, whichever way a
// type arrives (text, documents, Arrow). A kind without children is one
// level; children sit one level below their parent, so a map's key and value
// sit two below it, under its entries struct.
inline constexpr uint32_t kDatatypeNestingLimit = 64;

// Resolutions (1 to 4) and interval layouts (5 to 7), one numbering.
enum class TimeUnit : uint8_t {
  Day,
  Second,
  Millisecond,
  Microsecond,
  Nanosecond,
  YearMonth,
  DayTime,
  MonthDayNano,
};
std::string_view time_unit_name(TimeUnit unit) noexcept;        // "day" … "month_day_nano"
std::string_view time_unit_short_name(TimeUnit unit) noexcept;  // "d", "s", … "month_day_nano"
constexpr bool is_resolution(TimeUnit u) noexcept {
  return u >= TimeUnit::Second && u <= TimeUnit::Nanosecond;
}
constexpr bool is_interval_layout(TimeUnit u) noexcept { return u >= TimeUnit::YearMonth; }

enum class UnionMode : uint8_t { Sparse, Dense };
std::string_view union_mode_name(UnionMode mode) noexcept;

enum class EdgeAlgorithm : uint8_t { Spherical, Vincenty, Thomas, Andoyer, Karney };
std::string_view edge_algorithm_name(EdgeAlgorithm algorithm) noexcept;

// Charsets of the string grid, in grid order.
enum class Charset : uint8_t { Utf8, UsAscii, Windows1252 };
std::string_view charset_name(Charset charset) noexcept;  // "utf-8", "us-ascii", "windows-1252"

// The six layouts shared by the byte kinds and the string grid.
enum class Layout : uint8_t { Plain, Large, View, LargeView, Fixed, Sized };

struct ParamBlock;
}  // namespace kestrum::datatype
namespace kestrum {
template <>
inline constexpr bool kArcCountApart<datatype::ParamBlock> = true;
}  // namespace kestrum
namespace kestrum::datatype {
struct MapType;
struct DictionaryType;
struct RunEndEncodedType;
struct GeospatialParameters;
struct UnionMember;

class DataType {
 public:
  // Null.
  DataType() noexcept;
  DataType(const DataType& other) noexcept;
  DataType(DataType&& other) noexcept;
  DataType& operator=(const DataType& other) noexcept;
  DataType& operator=(DataType&& other) noexcept;
  ~DataType();

  // A kind without parameters (null, boolean, the numbers, date32, date64,
  // the plain, large and view byte and string layouts, codes, uuid, the text
  // kinds, variant). Any other kind is a broken invariant here: use its
  // constructor.
  static DataType of(DataTypeKindTag tag);

  DataTypeKindTag tag() const noexcept { return static_cast<DataTypeKindTag>(tag_); }
  DataTypeId id() const noexcept { return kind_id(tag()); }
  DataTypeKind family() const noexcept;
  // The family's text name ("integer").
  std::string_view kind() const noexcept;
  // The canonical name of the kind ("large_utf8").
  std::string_view name() const noexcept { return kind_name(tag()); }

  // Inline parameters; each answers for the kinds that carry it and is a
  // broken invariant elsewhere.
  TimeUnit unit() const;                 // datetime64, time, duration, interval
  uint32_t timezone() const;             // datetime64: the zone id
  uint32_t width_word() const;           // fixed/sized bytes and strings, fixed_size_serie
  uint8_t precision() const;             // decimals
  int8_t scale() const;                  // decimals
  UnionMode union_mode() const;          // union

  // Shared parameters; null or empty for kinds that have none.
  const Field* item_field() const noexcept;                  // the serie kinds
  std::span<const Field> struct_fields() const noexcept;     // struct
  std::span<const UnionMember> union_members() const noexcept;  // union
  const MapType* map_type() const noexcept;                  // map, sorted_map
  const DictionaryType* dictionary_type() const noexcept;    // dictionary
  const RunEndEncodedType* run_end_type() const noexcept;    // run_end_encoded
  const GeospatialParameters* geospatial() const noexcept;   // geometry, geography
  // Whether two values share one parameter block.
  bool shares_block(const DataType& other) const noexcept { return block_.same_block(other.block_); }

  // ---- Derived properties ----
  bool is_integer() const noexcept;
  bool is_signed_integer() const noexcept;
  bool is_unsigned_integer() const noexcept;
  bool is_floating() const noexcept;
  bool is_decimal() const noexcept;
  bool is_temporal() const noexcept;
  bool is_binary() const noexcept;
  bool is_string() const noexcept;
  bool is_code() const noexcept;
  bool is_numeric() const noexcept;
  bool is_bytes() const noexcept;
  bool is_ordered() const noexcept;
  bool is_nested() const noexcept;
  bool is_wrapper() const noexcept;
  bool is_parameterized() const noexcept;
  std::optional<uint32_t> fixed_byte_width() const noexcept;
  std::optional<std::string_view> code_name() const noexcept;
  std::optional<uint32_t> code_width() const noexcept;
  std::optional<std::string_view> charset() const noexcept;
  // A string kind's leaf index (0 to 17) and its width or bound word (0 for
  // the layouts without one).
  std::optional<std::pair<uint8_t, uint32_t>> string_leaf() const noexcept;
  std::optional<bool> keys_sorted() const noexcept;
  std::optional<std::string_view> union_mode_text() const noexcept;
  std::optional<std::vector<int8_t>> union_type_ids() const;
  std::optional<DataType> dictionary_key() const;
  std::optional<DataType> dictionary_value() const;

  // The compact text of the type grammar ("decimal128(38,10)").
  std::string to_string() const;

  // The total order: kind order position first, then the parameters.
  friend std::strong_ordering operator<=>(const DataType& a, const DataType& b);
  friend bool operator==(const DataType& a, const DataType& b);
  // The answer of `==` when it follows from the kinds, the plain parameters,
  // a shared block or the fingerprints and keys already kept on both blocks;
  // nullopt when `==` would have to compute or look anything up. Never takes
  // a lock or waits.
  friend std::optional<bool> settled_equality(const DataType& a, const DataType& b) noexcept;

  // For the constructors.
  struct Raw {
    Raw(DataTypeKindTag tag, uint8_t byte = 0, int8_t scale = 0, uint32_t word = 0,
        Arc<ParamBlock> block = {});
    ~Raw();
    DataTypeKindTag tag;
    uint8_t byte;
    int8_t scale;
    uint32_t word;
    Arc<ParamBlock> block;
  };
  static DataType from_raw(Raw raw) noexcept;
  const ParamBlock* block() const noexcept;

 private:
  uint8_t tag_ = 0;
  uint8_t byte_ = 0;   // unit, union mode or precision
  int8_t scale_ = 0;   // decimal scale
  uint8_t spare_ = 0;
  uint32_t word_ = 0;  // zone id, width, bound or item count
  Arc<ParamBlock> block_;
};

static_assert(sizeof(DataType) == 16);

// Returns the compared order of two data types (negative, zero, positive).
int compare_datatypes(const DataType& a, const DataType& b);

// ---- Constructors (refusals are InvalidDataType) ----

Status check_decimal_precision_scale(Word name, uint8_t precision, int8_t scale, uint8_t largest);
Result<DataType> decimal32_datatype(uint8_t precision, int8_t scale);
Result<DataType> decimal64_datatype(uint8_t precision, int8_t scale);
Result<DataType> decimal128_datatype(uint8_t precision, int8_t scale);
Result<DataType> decimal256_datatype(uint8_t precision, int8_t scale);
// The narrowest decimal kind whose largest precision holds `precision`.
Result<DataType> decimal_datatype_by_width(uint8_t precision, int8_t scale);

Result<DataType> datetime64_datatype(TimeUnit unit, uint32_t timezone);
Result<DataType> time32_datatype(TimeUnit unit);
Result<DataType> time64_datatype(TimeUnit unit);
Result<DataType> duration32_datatype(TimeUnit unit);
Result<DataType> duration64_datatype(TimeUnit unit);
Result<DataType> interval_datatype(TimeUnit layout);

// A byte kind of the layout; the width or bound is used by the fixed and
// sized layouts only and must be at least 1 there.
Result<DataType> binary_datatype(Layout layout, uint32_t width);
// A string kind of the charset and layout, likewise.
Result<DataType> string_datatype(Charset charset, Layout layout, uint32_t width);
// The string kind of a leaf index (0 to 17).
Result<DataType> string_datatype_by_leaf(uint8_t leaf, uint32_t width);

// The serie kinds: `tag` is Serie, SerieView, LargeSerie or LargeSerieView.
DataType serie_datatype(DataTypeKindTag tag, Field item);
Status check_fixed_size_length(int32_t length);
Result<DataType> fixed_size_serie_datatype(Field item, int32_t length);
DataType struct_datatype(std::vector<Field> children);
Status check_union_members(std::span<const UnionMember> members);
Result<DataType> union_datatype(std::vector<UnionMember> members, UnionMode mode);
Status check_dictionary_key(const DataType& key);
Result<DataType> dictionary_datatype(DataType key, DataType value);
Status check_map_entries(const Field& entries);
Result<DataType> map_datatype(Field entries, bool keys_sorted);
Result<DataType> map_entries_field(DataType key, DataType value, bool keys_sorted);
Status check_run_end_fields(const Field& run_ends);
Result<DataType> run_end_datatype(Field run_ends, Field values);
// Absent CRS means "OGC:CRS84"; an empty one is refused.
Result<DataType> new_geometry_type(std::optional<Text> crs);
Result<DataType> new_geography_type(std::optional<Text> crs, std::optional<EdgeAlgorithm> algorithm);

// InvalidDataType "bytes"/"string" for a zero width.
Error zero_width_error(Word kind);

}  // namespace kestrum::datatype

namespace kestrum {
using datatype::DataType;
using datatype::DataTypeId;
using datatype::DataTypeKind;
using datatype::EdgeAlgorithm;
using datatype::TimeUnit;
using datatype::UnionMode;
}  // namespace kestrum
