/*
 * Turns Avro binary data into Arrow arrays through a tree of column builders that mirrors the
 * schema. The tree is made by walking the schema beside the wanted Arrow type: leaves own Arrow
 * builders, nested columns own their children. A successful decode moves the shared cursor on,
 * draws on the shared remaining count and adds one slot; append_null adds one slot without reading
 * input. finish collects the children's arrays, wraps them and empties the builders for another
 * batch. Nothing is rolled back when decode fails, so a tree that returned an error must be
 * dropped, not finished.
 */
#include "kestrum/avro/columns.h"

#include <arrow/array.h>
#include <arrow/buffer_builder.h>
#include <arrow/builder.h>
#include <arrow/type.h>
#include <arrow/util/decimal.h>

#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "kestrum/avro/errors.h"
#include "kestrum/error/try.h"
#include "kestrum/int256/int256.h"
#include "kestrum/uuid/uuid.h"

namespace kestrum::avro {

AvroColumnBuilder::~AvroColumnBuilder() = default;

// Used while building the tree, when the Arrow type cannot hold the Avro kind. The position is 0
// because no input has been read at that point.
Error avro_shape_error(AvroKind kind, const arrow::DataType& type) {
  return avro_error(0, fmt::format("expected the arrow shape of an Avro {}, got {}", avro_kind_name(kind),
                                   type.ToString()));
}

namespace {

// Turns an Arrow status into this library's Status, so that Arrow calls can sit inside KS_TRY
// beside the Avro readers.
Status arrow_ok(const arrow::Status& status) {
  if (!status.ok()) return error_avro_arrow(status);
  return ok();
}

// Finish also resets an Arrow builder, which is what lets the same column object collect the next
// batch from row 0.
template <class T>
Result<std::shared_ptr<arrow::Array>> finish_builder(T& builder) {
  std::shared_ptr<arrow::Array> out;
  KS_TRY(arrow_ok(builder.Finish(&out)));
  return out;
}

// The validity of a nested column, kept as a bitmap from the start; a column
// with no null finishes without one.
class Validity {
 public:
  // The null count is kept here beside the bitmap, because finish needs it to decide whether the
  // bitmap is worth keeping and the array constructors take it as an argument.
  Status append(bool valid) {
    if (!valid) ++nulls_;
    return arrow_ok(bits_.Append(valid));
  }
  int64_t length() const noexcept { return bits_.length(); }
  int64_t null_count() const noexcept { return nulls_; }
  // Finishing clears both the bit length and the null count, so a nested column must read length()
  // and null_count() before it calls this. A null buffer is Arrow's way of saying that every slot
  // is valid.
  Result<std::shared_ptr<arrow::Buffer>> finish() {
    std::shared_ptr<arrow::Buffer> out;
    KS_TRY(arrow_ok(bits_.Finish(&out)));
    if (nulls_ == 0) out = nullptr;
    nulls_ = 0;
    return out;
  }

 private:
  arrow::TypedBufferBuilder<bool> bits_;
  int64_t nulls_ = 0;
};

// ---- Leaves -------------------------------------------------------------------------------

class NullColumn final : public AvroColumnBuilder {
 public:
  // A null takes no bytes in Avro, so the cursor is left alone. The datum is still charged against
  // the limit: without that, a long array of nulls would grow the row count at no cost in input.
  Status decode(AvroCursor&, uint64_t limit, uint64_t& remaining) override {
    KS_TRY(take_datum_node(limit, remaining));
    ++rows_;
    return ok();
  }
  Status append_null() override {
    ++rows_;
    return ok();
  }
  Result<std::shared_ptr<arrow::Array>> finish() override {
    auto out = std::make_shared<arrow::NullArray>(rows_);
    rows_ = 0;
    return std::shared_ptr<arrow::Array>(std::move(out));
  }

 private:
  int64_t rows_ = 0;
};

// A leaf whose datum is read by `Read` and appended to an Arrow builder.
template <class Builder, class Read>
class LeafColumn final : public AvroColumnBuilder {
 public:
  // The extra arguments go straight to the Arrow builder. Plain types need none, while types with
  // a parameter, such as a time unit, pass their Arrow type and a memory pool.
  template <class... Args>
  explicit LeafColumn(Read read, Args&&... args) : read_(std::move(read)), builder_(std::forward<Args>(args)...) {}
  Status decode(AvroCursor& cursor, uint64_t limit, uint64_t& remaining) override {
    KS_TRY(take_datum_node(limit, remaining));
    // The reader both takes the bytes and appends the value, so it has to append exactly one slot
    // when it succeeds; otherwise this column would drift from its siblings in a struct.
    return read_(cursor, builder_);
  }
  Status append_null() override { return arrow_ok(builder_.AppendNull()); }
  Result<std::shared_ptr<arrow::Array>> finish() override { return finish_builder(builder_); }

 private:
  Read read_;
  Builder builder_;
};

// Names only the builder type and lets the reader's type be deduced, which keeps the cases of
// make() to one line each.
template <class Builder, class Read, class... Args>
std::unique_ptr<AvroColumnBuilder> leaf(Read read, Args&&... args) {
  return std::make_unique<LeafColumn<Builder, Read>>(std::move(read), std::forward<Args>(args)...);
}

// Appends `value` to a builder of a fixed-width kind.
template <class Builder, class T>
Status put(Builder& b, T value) {
  return arrow_ok(b.Append(value));
}

// Strings are validated once per finished column, over the whole buffer.
class Utf8Column final : public AvroColumnBuilder {
 public:
  Status decode(AvroCursor& cursor, uint64_t limit, uint64_t& remaining) override {
    KS_TRY(take_datum_node(limit, remaining));
    KS_ASSIGN_OR_RETURN(std::string_view s, read_avro_bytes(cursor));
    return arrow_ok(builder_.Append(s));
  }
  Status append_null() override { return arrow_ok(builder_.AppendNull()); }
  Result<std::shared_ptr<arrow::Array>> finish() override {
    KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> out, finish_builder(builder_));
    // ValidateFull checks the string data as UTF-8, which the cheaper Validate does not. A bad
    // string is therefore accepted by decode and refused only here, with position 0, since the
    // cursor is no longer known.
    if (arrow::Status st = out->ValidateFull(); !st.ok()) {
      return avro_error(0, fmt::format("expected UTF-8 in an Avro string, got {}", st.message()));
    }
    return out;
  }

 private:
  arrow::StringBuilder builder_;
};

// Writes the symbol's text for each row, so the result is a plain string column and not a
// dictionary. The symbols are taken from the schema when the column is made.
class EnumColumn final : public AvroColumnBuilder {
 public:
  explicit EnumColumn(const AvroEnum& e) : symbols_(e.symbols) {}
  Status decode(AvroCursor& cursor, uint64_t limit, uint64_t& remaining) override {
    KS_TRY(take_datum_node(limit, remaining));
    // Avro writes the index as an int, whose variable-length form is the same as a long's, so the
    // long reader takes it. The wider type also lets an oversized index reach the range check
    // below instead of being cut.
    KS_ASSIGN_OR_RETURN(int64_t index, read_avro_long(cursor));
    // With three symbols, 0 to 2 pass, while 3 and -1 are refused. The sign is tested before the
    // cast to unsigned.
    if (index < 0 || static_cast<uint64_t>(index) >= symbols_.size()) {
      return error_avro_enum_index(cursor.position, symbols_.size(), index);
    }
    return arrow_ok(builder_.Append(symbols_[static_cast<std::size_t>(index)].view()));
  }
  Status append_null() override { return arrow_ok(builder_.AppendNull()); }
  Result<std::shared_ptr<arrow::Array>> finish() override { return finish_builder(builder_); }

 private:
  std::vector<Text> symbols_;
  arrow::StringBuilder builder_;
};

// Accepts both Avro forms of a UUID, a 16-byte fixed or a string, and stores either one as 16
// bytes. Which form is on the wire is settled by the schema, not by looking at the data.
class UuidColumn final : public AvroColumnBuilder {
 public:
  explicit UuidColumn(bool from_fixed) : from_fixed_(from_fixed), builder_(arrow::fixed_size_binary(16)) {}
  Status decode(AvroCursor& cursor, uint64_t limit, uint64_t& remaining) override {
    KS_TRY(take_datum_node(limit, remaining));
    std::string_view bytes;
    if (from_fixed_) {
      KS_ASSIGN_OR_RETURN(bytes, take_avro_bytes(cursor, 16));
    } else {
      KS_ASSIGN_OR_RETURN(bytes, read_avro_string(cursor));
    }
    KS_ASSIGN_OR_RETURN(const uuid::UuidBytes u, uuid::parse_uuid(bytes));
    // Append on a raw pointer copies the builder's byte width, so it counts on parse_uuid yielding
    // 16 bytes, the width given in the constructor.
    return arrow_ok(builder_.Append(u.data()));
  }
  Status append_null() override { return arrow_ok(builder_.AppendNull()); }
  Result<std::shared_ptr<arrow::Array>> finish() override { return finish_builder(builder_); }

 private:
  bool from_fixed_;
  arrow::FixedSizeBinaryBuilder builder_;
};

// size is what is taken from the input and width is what the Arrow builder copies per row. The two
// must be equal, and make() checks this before it constructs the column.
class FixedColumn final : public AvroColumnBuilder {
 public:
  FixedColumn(uint64_t size, int32_t width) : size_(size), builder_(arrow::fixed_size_binary(width)) {}
  Status decode(AvroCursor& cursor, uint64_t limit, uint64_t& remaining) override {
    KS_TRY(take_datum_node(limit, remaining));
    KS_ASSIGN_OR_RETURN(std::string_view bytes, take_avro_bytes(cursor, size_));
    return arrow_ok(builder_.Append(bytes));
  }
  Status append_null() override { return arrow_ok(builder_.AppendNull()); }
  Result<std::shared_ptr<arrow::Array>> finish() override { return finish_builder(builder_); }

 private:
  uint64_t size_;
  arrow::FixedSizeBinaryBuilder builder_;
};

class DurationColumn final : public AvroColumnBuilder {
 public:
  explicit DurationColumn(uint64_t size) : size_(size) {}
  Status decode(AvroCursor& cursor, uint64_t limit, uint64_t& remaining) override {
    KS_TRY(take_datum_node(limit, remaining));
    KS_ASSIGN_OR_RETURN(std::string_view bytes, take_avro_bytes(cursor, size_));
    // The parts are split out before anything is appended, so a refused duration adds no slot.
    // Months, days and nanoseconds stay separate, because a month has no fixed number of days.
    KS_ASSIGN_OR_RETURN(const AvroDurationParts parts, read_avro_duration(bytes, cursor.position));
    return arrow_ok(builder_.Append(arrow::MonthDayNanoIntervalType::MonthDayNanos{parts.months, parts.days,
                                                                                   parts.nanoseconds}));
  }
  Status append_null() override { return arrow_ok(builder_.AppendNull()); }
  Result<std::shared_ptr<arrow::Array>> finish() override { return finish_builder(builder_); }

 private:
  uint64_t size_;
  arrow::MonthDayNanoIntervalBuilder builder_;
};

// The unscaled value of a decimal into a column of its width; the narrow
// widths must hold it.
std::string i128_text(int128 value) { return int256::i256_text(int256::I256::from_i128(value)); }

// Picks the range check at compile time from the builder type. For 32 bits, 2147483647 is stored
// and 2147483648 is refused, so the narrowing casts below never change a value.
template <class Builder>
Status append_avro_decimal(Builder& builder, int128 value) {
  if constexpr (std::is_same_v<Builder, arrow::Decimal32Builder>) {
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
      return avro_error(0, fmt::format("expected an Avro decimal fitting signed 32 bits, got {}", i128_text(value)));
    }
    return arrow_ok(builder.Append(arrow::Decimal32(static_cast<int32_t>(value))));
  } else if constexpr (std::is_same_v<Builder, arrow::Decimal64Builder>) {
    if (value < std::numeric_limits<int64_t>::min() || value > std::numeric_limits<int64_t>::max()) {
      return avro_error(0, fmt::format("expected an Avro decimal fitting signed 64 bits, got {}", i128_text(value)));
    }
    return arrow_ok(builder.Append(arrow::Decimal64(static_cast<int64_t>(value))));
  } else {
    // Arrow takes the high half signed and the low half unsigned. The shift is done on the
    // unsigned form so that the bits are simply split: -1 becomes a high half of -1 and a low half
    // of 2^64 - 1.
    const auto bits = static_cast<unsigned __int128>(value);
    return arrow_ok(builder.Append(
        arrow::Decimal128(static_cast<int64_t>(bits >> 64), static_cast<uint64_t>(bits))));
  }
}

// A decimal's two's-complement bytes: a fixed's declared width, else the
// length-prefixed bytes.
Result<std::string_view> decimal_bytes(AvroCursor& cursor, std::optional<uint64_t> fixed_size) {
  // A fixed has no length prefix on the wire, so its width must come from the schema. Calling the
  // wrong reader would shift the cursor and spoil the data after it.
  if (fixed_size) return take_avro_bytes(cursor, *fixed_size);
  return read_avro_bytes(cursor);
}

// Serves the 32, 64 and 128-bit decimals. Every value is read as 128 bits first;
// append_avro_decimal then checks the storage width and decode checks the number of digits, which
// are two separate limits.
template <class Builder>
class DecimalColumn final : public AvroColumnBuilder {
 public:
  DecimalColumn(std::shared_ptr<arrow::DataType> type, std::optional<uint64_t> fixed_size, uint32_t precision)
      : fixed_size_(fixed_size), precision_(precision), builder_(std::move(type)) {
    // Builds 10^precision, the first value with too many digits. For precision 4 the bound is
    // 10000, so 9999 and -9999 pass and 10000 is refused. 10^38 is the largest power of ten that
    // int128 holds.
    for (uint32_t i = 0; i < precision; ++i) bound_ *= 10;
  }
  Status decode(AvroCursor& cursor, uint64_t limit, uint64_t& remaining) override {
    KS_TRY(take_datum_node(limit, remaining));
    KS_ASSIGN_OR_RETURN(const std::string_view bytes, decimal_bytes(cursor, fixed_size_));
    // No value comes back when the bytes cannot be turned into an int128. That is reported with
    // their length, before the column has been touched.
    const std::optional<int128> value = avro_decimal_bytes_to_i128(bytes);
    if (!value) return error_avro_decimal_bytes(cursor.position, bytes.size());
    KS_TRY(append_avro_decimal(builder_, *value));
    // The bytes may carry more digits than the schema declares; such a
    // value would stand in the column as a number its type cannot hold. The
    // read is abandoned, so the value appended above is never finished.
    if (*value >= bound_ || *value <= -bound_) {
      return avro_error(cursor.position, fmt::format("expected an Avro decimal of at most {} digits, got {}",
                                                     precision_, i128_text(*value)));
    }
    return ok();
  }
  Status append_null() override { return arrow_ok(builder_.AppendNull()); }
  Result<std::shared_ptr<arrow::Array>> finish() override { return finish_builder(builder_); }

 private:
  std::optional<uint64_t> fixed_size_;
  uint32_t precision_;
  int128 bound_ = 1;
  Builder builder_;
};

// A decimal of more than 38 digits, held in 256 bits.
class WideDecimalColumn final : public AvroColumnBuilder {
 public:
  WideDecimalColumn(std::shared_ptr<arrow::DataType> type, std::optional<uint64_t> fixed_size, uint32_t precision)
      : fixed_size_(fixed_size), precision_(precision), builder_(std::move(type)) {
    // Stops as soon as a step leaves the 256-bit range, since mul10 then gives no value to go on
    // from. 10^76 still fits, because 2^255 is about 5.8 * 10^76.
    for (uint32_t i = 0; i < precision && bound_; ++i) bound_ = int256::mul10(*bound_);
  }
  Status decode(AvroCursor& cursor, uint64_t limit, uint64_t& remaining) override {
    KS_TRY(take_datum_node(limit, remaining));
    KS_ASSIGN_OR_RETURN(const std::string_view bytes, decimal_bytes(cursor, fixed_size_));
    const std::optional<int256::I256> value = avro_decimal_bytes_to_i256(bytes);
    if (!value) return error_avro_wide_decimal_bytes(cursor.position, bytes.size());
    // As above: more digits than the schema declares abandon the read.
    if (bound_) {
      const std::optional<int256::I256> below = int256::checked_neg(*bound_);
      if (*value >= *bound_ || (below && *value <= *below)) {
        return avro_error(cursor.position, fmt::format("expected an Avro decimal of at most {} digits, got {}",
                                                       precision_, int256::i256_text(*value)));
      }
    }
    return arrow_ok(builder_.Append(arrow::Decimal256(value->words())));
  }
  Status append_null() override { return arrow_ok(builder_.AppendNull()); }
  Result<std::shared_ptr<arrow::Array>> finish() override { return finish_builder(builder_); }

 private:
  std::optional<uint64_t> fixed_size_;
  uint32_t precision_;
  // 10^precision; none past the 256-bit range.
  std::optional<int256::I256> bound_ = int256::I256::from_i64(1);
  arrow::Decimal256Builder builder_;
};

// ---- Nested ------------------------------------------------------------------------------

class VariantColumn final : public AvroColumnBuilder {
 public:
  VariantColumn(std::shared_ptr<arrow::DataType> type, bool metadata_first)
      : type_(std::move(type)), metadata_first_(metadata_first) {}
  Status decode(AvroCursor& cursor, uint64_t limit, uint64_t& remaining) override {
    // Three datums are charged in all: this one for the record and one for each of its two fields,
    // the same count an ordinary record of two bytes fields would cost.
    KS_TRY(take_datum_node(limit, remaining));
    KS_TRY(take_datum_node(limit, remaining));
    KS_ASSIGN_OR_RETURN(std::string_view first, read_avro_bytes(cursor));
    KS_TRY(take_datum_node(limit, remaining));
    KS_ASSIGN_OR_RETURN(std::string_view second, read_avro_bytes(cursor));
    // If the record lists value before metadata, the first bytes read are the value, so the second
    // go to metadata_. Both fields must be read before either can be placed.
    KS_TRY(arrow_ok(metadata_.Append(metadata_first_ ? first : second)));
    KS_TRY(arrow_ok(value_.Append(metadata_first_ ? second : first)));
    return validity_.append(true);
  }
  Status append_null() override {
    // Arrow struct children are as long as the struct itself, so a null row still needs a slot in
    // both children.
    KS_TRY(arrow_ok(metadata_.AppendNull()));
    KS_TRY(arrow_ok(value_.AppendNull()));
    return validity_.append(false);
  }
  Result<std::shared_ptr<arrow::Array>> finish() override {
    const int64_t length = validity_.length();
    const int64_t nulls = validity_.null_count();
    KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> metadata, finish_builder(metadata_));
    KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> value, finish_builder(value_));
    KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> bits, validity_.finish());
    return std::shared_ptr<arrow::Array>(std::make_shared<arrow::StructArray>(
        type_, length, arrow::ArrayVector{std::move(metadata), std::move(value)}, std::move(bits), nulls));
  }

 private:
  std::shared_ptr<arrow::DataType> type_;
  bool metadata_first_;
  arrow::BinaryBuilder metadata_;
  arrow::BinaryBuilder value_;
  Validity validity_;
};

// Avro writes a record as its fields one after another with no names or markers, so the children
// have to be decoded in schema order. Each child adds one slot per row, which keeps all children
// as long as the validity bitmap.
class StructColumn final : public AvroColumnBuilder {
 public:
  StructColumn(std::shared_ptr<arrow::DataType> type, std::vector<std::unique_ptr<AvroColumnBuilder>> children)
      : type_(std::move(type)), children_(std::move(children)) {}
  Status decode(AvroCursor& cursor, uint64_t limit, uint64_t& remaining) override {
    KS_TRY(take_datum_node(limit, remaining));
    // If a later child fails, the earlier ones already hold a value for this row. The children
    // then differ in length, which is why decoding must not go on after an error.
    for (auto& child : children_) KS_TRY(child->decode(cursor, limit, remaining));
    return validity_.append(true);
  }
  Status append_null() override {
    // A null struct still takes a slot in each child, and this recurses through nested children,
    // so that row n stays at index n everywhere.
    for (auto& child : children_) KS_TRY(child->append_null());
    return validity_.append(false);
  }
  Result<std::shared_ptr<arrow::Array>> finish() override {
    const int64_t length = validity_.length();
    const int64_t nulls = validity_.null_count();
    arrow::ArrayVector children;
    children.reserve(children_.size());
    for (auto& child : children_) {
      KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> a, child->finish());
      children.push_back(std::move(a));
    }
    KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> bits, validity_.finish());
    // make() builds no more children than the record has fields. An Arrow struct with more fields
    // than the record, say 3 against 2, is therefore refused here, when the column is finished.
    if (children.size() != static_cast<std::size_t>(type_->num_fields())) {
      return avro_error(0, fmt::format("expected {} struct children, got {}", type_->num_fields(), children.size()));
    }
    auto out = std::make_shared<arrow::StructArray>(type_, length, std::move(children), std::move(bits), nulls);
    KS_TRY(arrow_ok(out->Validate()));
    return std::shared_ptr<arrow::Array>(std::move(out));
  }

 private:
  std::shared_ptr<arrow::DataType> type_;
  std::vector<std::unique_ptr<AvroColumnBuilder>> children_;
  Validity validity_;
};

// Arrays and maps: blocks of items until a zero count, offsets of 32 bits.
class ListColumn final : public AvroColumnBuilder {
 public:
  ListColumn(std::shared_ptr<arrow::DataType> type, std::unique_ptr<AvroColumnBuilder> items, bool map)
      : type_(std::move(type)), items_(std::move(items)), map_(map) {}
  Status decode(AvroCursor& cursor, uint64_t limit, uint64_t& remaining) override {
    KS_TRY(take_datum_node(limit, remaining));
    // Arrow wants one offset more than there are rows, starting with 0. The leading 0 is added on
    // first use, because Finish empties the offsets and each batch needs a new one.
    if (offsets_.length() == 0) KS_TRY(arrow_ok(offsets_.Append(0)));
    for (;;) {
      // Items may come in several blocks, and they all belong to the same row. Blocks of 2 and 3
      // items followed by a count of 0 give one list of 5, so the first row's offsets are 0 and 5.
      KS_ASSIGN_OR_RETURN(const AvroBlockCount block, read_avro_block_count(cursor));
      if (block.count == 0) break;
      for (uint64_t i = 0; i < block.count; ++i) {
        // Offsets are 32-bit: a batch past their range is refused, never wrapped.
        if (count_ >= kAvroMaxColumnItems) {
          return avro_error(cursor.position, fmt::format("expected at most {} items in one Avro {} column of a batch",
                                                         kAvroMaxColumnItems, map_ ? "map" : "array"));
        }
        if (map_) {
          // A map entry is charged twice, once here for its key and once inside the value's
          // decode. An array item has only the second charge.
          KS_TRY(take_datum_node(limit, remaining));
          KS_ASSIGN_OR_RETURN(std::string_view key, read_avro_string(cursor));
          KS_TRY(arrow_ok(keys_.Append(key)));
        }
        // The key is already in keys_ at this point, so a value that fails leaves one key too
        // many. count_ moves on only when the whole entry is in.
        KS_TRY(items_->decode(cursor, limit, remaining));
        ++count_;
      }
    }
    // The end offset is the running count over the whole batch, not the size of this row. Rows of
    // 2 and 3 items give 0, 2, 5. The cast holds because count_ cannot pass the 32-bit limit
    // checked above.
    KS_TRY(arrow_ok(offsets_.Append(static_cast<int32_t>(count_))));
    return validity_.append(true);
  }
  Status append_null() override {
    if (offsets_.length() == 0) KS_TRY(arrow_ok(offsets_.Append(0)));
    // Repeats the last offset, which gives the null row an empty range and leaves the items alone.
    // After offsets 0, 2 a null makes them 0, 2, 2.
    KS_TRY(arrow_ok(offsets_.Append(static_cast<int32_t>(count_))));
    return validity_.append(false);
  }
  Result<std::shared_ptr<arrow::Array>> finish() override {
    const int64_t length = validity_.length();
    const int64_t nulls = validity_.null_count();
    // A batch without rows still needs its single 0 offset.
    if (offsets_.length() == 0) KS_TRY(arrow_ok(offsets_.Append(0)));
    std::shared_ptr<arrow::Buffer> offsets;
    KS_TRY(arrow_ok(offsets_.Finish(&offsets)));
    count_ = 0;
    KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> items, items_->finish());
    KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> bits, validity_.finish());
    std::shared_ptr<arrow::Array> out;
    if (map_) {
      KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> keys, finish_builder(keys_));
      // The cast is sound because make() sets map_ only after it has checked that the type is a
      // map.
      const auto& map_type = static_cast<const arrow::MapType&>(*type_);
      const std::shared_ptr<arrow::DataType>& entries_type = map_type.field(0)->type();
      if (entries_type->id() != arrow::Type::STRUCT) {
        return avro_error(0, "expected a struct entries field on a map");
      }
      // Taken before keys is moved into the child vector below, after which the pointer is empty.
      const int64_t entry_count = keys->length();
      auto entries = std::make_shared<arrow::StructArray>(entries_type, entry_count,
                                                          arrow::ArrayVector{std::move(keys), std::move(items)});
      out = std::make_shared<arrow::MapArray>(type_, length, std::move(offsets), std::move(entries), std::move(bits),
                                              nulls);
    } else {
      out = std::make_shared<arrow::ListArray>(type_, length, std::move(offsets), std::move(items), std::move(bits),
                                               nulls);
    }
    // Validate compares the offsets with the child's length and looks at the structure. It does
    // not test string contents, as the full check on string columns does.
    KS_TRY(arrow_ok(out->Validate()));
    return out;
  }

 private:
  std::shared_ptr<arrow::DataType> type_;
  std::unique_ptr<AvroColumnBuilder> items_;
  bool map_;
  arrow::TypedBufferBuilder<int32_t> offsets_;
  arrow::StringBuilder keys_;
  uint64_t count_ = 0;
  Validity validity_;
};

// Arrow has no union here: a union of null and one other type becomes that type's column with
// nulls in it. This class only reads the branch index and passes the row to the inner column,
// which holds all the rows.
class NullableUnionColumn final : public AvroColumnBuilder {
 public:
  NullableUnionColumn(std::optional<int64_t> null_branch, std::optional<int64_t> value_branch, uint64_t branches,
                      std::unique_ptr<AvroColumnBuilder> value)
      : null_(null_branch), value_(value_branch), branches_(branches), inner_(std::move(value)) {}
  Status decode(AvroCursor& cursor, uint64_t limit, uint64_t& remaining) override {
    KS_TRY(take_datum_node(limit, remaining));
    KS_ASSIGN_OR_RETURN(const int64_t index, read_avro_long(cursor));
    // For the union of null and int, index 0 appends a null, index 1 decodes an int, and any other
    // index is refused. A branch the union does not have is left unset, so no index can match it.
    if (null_ && index == *null_) return inner_->append_null();
    if (value_ && index == *value_) return inner_->decode(cursor, limit, remaining);
    return error_avro_union_branch(cursor.position, branches_, index);
  }
  Status append_null() override { return inner_->append_null(); }
  Result<std::shared_ptr<arrow::Array>> finish() override { return inner_->finish(); }

 private:
  std::optional<int64_t> null_;
  std::optional<int64_t> value_;
  uint64_t branches_;
  std::unique_ptr<AvroColumnBuilder> inner_;
};

// ---- Making builders ------------------------------------------------------------------------

Status read_bool(AvroCursor& c, arrow::BooleanBuilder& b) {
  KS_ASSIGN_OR_RETURN(std::string_view byte, take_avro_bytes(c, 1));
  // Any byte other than 0 counts as true.
  return put(b, byte[0] != 0);
}

// Dates and millisecond times are Avro ints underneath and 32-bit numbers in Arrow with the same
// meaning, so one reader fills all three builders.
template <class Builder>
Status read_int(AvroCursor& c, Builder& b) {
  KS_ASSIGN_OR_RETURN(int32_t v, read_avro_int(c));
  return put(b, v);
}

// Shared by plain longs, microsecond times and every timestamp. The number is stored as read,
// since the Arrow type made beside it carries the matching unit.
template <class Builder>
Status read_long(AvroCursor& c, Builder& b) {
  KS_ASSIGN_OR_RETURN(int64_t v, read_avro_long(c));
  return put(b, v);
}

Status read_float(AvroCursor& c, arrow::FloatBuilder& b) {
  KS_ASSIGN_OR_RETURN(float v, read_avro_float(c));
  return put(b, v);
}

Status read_double(AvroCursor& c, arrow::DoubleBuilder& b) {
  KS_ASSIGN_OR_RETURN(double v, read_avro_double(c));
  return put(b, v);
}

Status read_binary(AvroCursor& c, arrow::BinaryBuilder& b) {
  KS_ASSIGN_OR_RETURN(std::string_view v, read_avro_bytes(c));
  return put(b, v);
}

// An Arrow timestamp with a zone is an instant, and one with an empty zone is a local wall-clock
// time. This is how the two Avro families of timestamp are kept apart.
std::unique_ptr<AvroColumnBuilder> timestamp(arrow::TimeUnit::type unit, bool utc) {
  return leaf<arrow::TimestampBuilder>(&read_long<arrow::TimestampBuilder>, arrow::timestamp(unit, utc ? "UTC" : ""),
                                       arrow::default_memory_pool());
}

// Walks the schema and the Arrow type side by side and returns the column for one node. Nested
// kinds, unions and decimals check the given Arrow type; the plain leaves choose their builder
// from the Avro kind alone and do not look at it.
Result<std::unique_ptr<AvroColumnBuilder>> make(const AvroNode& node, const AvroSchema& schema,
                                                const std::shared_ptr<arrow::DataType>& type, uint64_t depth) {
  // A named type that contains itself has no finite builder tree.
  if (depth > 2 * kAvroMaxSchemaDepth) {
    return avro_error(0, fmt::format("expected an Avro schema at most {} levels deep for Arrow columns",
                                     2 * kAvroMaxSchemaDepth));
  }
  // depth is passed by value, so it counts nesting along one path and not the number of nodes. A
  // named reference takes a level of its own, on top of the one its definition takes.
  ++depth;
  auto* pool = arrow::default_memory_pool();
  switch (node.kind()) {
    case AvroKind::Null: return std::unique_ptr<AvroColumnBuilder>(std::make_unique<NullColumn>());
    case AvroKind::Boolean: return leaf<arrow::BooleanBuilder>(&read_bool);
    case AvroKind::Int: return leaf<arrow::Int32Builder>(&read_int<arrow::Int32Builder>);
    case AvroKind::Long: return leaf<arrow::Int64Builder>(&read_long<arrow::Int64Builder>);
    case AvroKind::Float: return leaf<arrow::FloatBuilder>(&read_float);
    case AvroKind::Double: return leaf<arrow::DoubleBuilder>(&read_double);
    case AvroKind::Bytes: return leaf<arrow::BinaryBuilder>(&read_binary);
    case AvroKind::String: return std::unique_ptr<AvroColumnBuilder>(std::make_unique<Utf8Column>());
    case AvroKind::Date: return leaf<arrow::Date32Builder>(&read_int<arrow::Date32Builder>);
    case AvroKind::TimeMillis:
      return leaf<arrow::Time32Builder>(&read_int<arrow::Time32Builder>, arrow::time32(arrow::TimeUnit::MILLI), pool);
    case AvroKind::TimeMicros:
      return leaf<arrow::Time64Builder>(&read_long<arrow::Time64Builder>, arrow::time64(arrow::TimeUnit::MICRO), pool);
    case AvroKind::TimestampMillis: return timestamp(arrow::TimeUnit::MILLI, true);
    case AvroKind::TimestampMicros: return timestamp(arrow::TimeUnit::MICRO, true);
    case AvroKind::TimestampNanos: return timestamp(arrow::TimeUnit::NANO, true);
    case AvroKind::LocalTimestampMillis: return timestamp(arrow::TimeUnit::MILLI, false);
    case AvroKind::LocalTimestampMicros: return timestamp(arrow::TimeUnit::MICRO, false);
    case AvroKind::LocalTimestampNanos: return timestamp(arrow::TimeUnit::NANO, false);
    case AvroKind::Uuid: return std::unique_ptr<AvroColumnBuilder>(std::make_unique<UuidColumn>(false));
    case AvroKind::FixedUuid: return std::unique_ptr<AvroColumnBuilder>(std::make_unique<UuidColumn>(true));
    case AvroKind::Duration:
      return std::unique_ptr<AvroColumnBuilder>(std::make_unique<DurationColumn>(node.as_fixed().size));
    case AvroKind::Enum: return std::unique_ptr<AvroColumnBuilder>(std::make_unique<EnumColumn>(node.as_enum()));
    case AvroKind::Fixed: {
      const uint64_t size = node.as_fixed().size;
      // A size of 0 or one above the int32 maximum falls back to width 1, which then differs from
      // the size and is refused on the next line. A real size of 1 gives width 1 and passes.
      const int32_t width = size <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) && size > 0
                                ? static_cast<int32_t>(size)
                                : 1;
      if (width != static_cast<int64_t>(size)) return error_avro_fixed_size(size);
      return std::unique_ptr<AvroColumnBuilder>(std::make_unique<FixedColumn>(size, width));
    }
    case AvroKind::Decimal: {
      const AvroDecimal& d = node.as_decimal();
      if (d.precision > 255) return error_avro_decimal_precision(d.precision);
      if (d.scale > 127) return error_avro_decimal_scale(d.scale);
      std::optional<uint64_t> fixed;
      if (d.fixed) fixed = d.fixed->size;
      // The storage width follows the Arrow type, not the precision, so a decimal of 5 digits may
      // stand in a 128-bit column. The precision is passed along as the limit on digits.
      switch (type->id()) {
        case arrow::Type::DECIMAL32:
          return std::unique_ptr<AvroColumnBuilder>(
              std::make_unique<DecimalColumn<arrow::Decimal32Builder>>(type, fixed, d.precision));
        case arrow::Type::DECIMAL64:
          return std::unique_ptr<AvroColumnBuilder>(
              std::make_unique<DecimalColumn<arrow::Decimal64Builder>>(type, fixed, d.precision));
        case arrow::Type::DECIMAL128:
          return std::unique_ptr<AvroColumnBuilder>(
              std::make_unique<DecimalColumn<arrow::Decimal128Builder>>(type, fixed, d.precision));
        case arrow::Type::DECIMAL256:
          return std::unique_ptr<AvroColumnBuilder>(std::make_unique<WideDecimalColumn>(type, fixed, d.precision));
        default: return avro_shape_error(node.kind(), *type);
      }
    }
    case AvroKind::Record: {
      const AvroRecord& record = node.as_record();
      if (type->id() != arrow::Type::STRUCT) return avro_shape_error(node.kind(), *type);
      if (record.variant) {
        const auto& fields = type->fields();
        // VariantColumn builds its struct from this type without validating it afterwards, so
        // names, order and binary storage must all be settled here.
        const bool shaped = fields.size() == 2 && fields[0]->name() == "metadata" && fields[1]->name() == "value" &&
                            fields[0]->type()->id() == arrow::Type::BINARY &&
                            fields[1]->type()->id() == arrow::Type::BINARY;
        if (!shaped) return avro_shape_error(node.kind(), *type);
        const bool metadata_first = record.fields[0].name.view() == "metadata";
        return std::unique_ptr<AvroColumnBuilder>(std::make_unique<VariantColumn>(type, metadata_first));
      }
      std::vector<std::unique_ptr<AvroColumnBuilder>> children;
      const std::size_t n = std::min<std::size_t>(record.fields.size(), type->num_fields());
      children.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        // Fields are matched by position, not by name: field i of the record fills child i of the
        // struct.
        KS_ASSIGN_OR_RETURN(auto child, make(record.fields[i].type, schema, type->field(static_cast<int>(i))->type(), depth));
        children.push_back(std::move(child));
      }
      return std::unique_ptr<AvroColumnBuilder>(std::make_unique<StructColumn>(type, std::move(children)));
    }
    case AvroKind::Array: {
      if (type->id() != arrow::Type::LIST) return avro_shape_error(node.kind(), *type);
      KS_ASSIGN_OR_RETURN(auto items, make(node.inner(), schema, type->field(0)->type(), depth));
      return std::unique_ptr<AvroColumnBuilder>(std::make_unique<ListColumn>(type, std::move(items), false));
    }
    case AvroKind::Map: {
      if (type->id() != arrow::Type::MAP) return avro_shape_error(node.kind(), *type);
      const auto& entries = type->field(0)->type();
      // Child 1 of the entries struct is the value type used below. Child 0, the key, needs no
      // builder of its own, because ListColumn collects the keys as strings.
      if (entries->id() != arrow::Type::STRUCT || entries->num_fields() < 2) {
        return avro_shape_error(node.kind(), *type);
      }
      KS_ASSIGN_OR_RETURN(auto values, make(node.inner(), schema, entries->field(1)->type(), depth));
      return std::unique_ptr<AvroColumnBuilder>(std::make_unique<ListColumn>(type, std::move(values), true));
    }
    case AvroKind::Union: {
      const AvroBranches& branches = node.branches();
      std::optional<int64_t> null_branch;
      std::optional<int64_t> value_branch;
      // Finds the null branch and the single value branch, in either order. A union of null, int
      // and string is refused at the string, since one Arrow column cannot hold both types.
      for (std::size_t i = 0; i < branches.size(); ++i) {
        if (branches[i].kind() == AvroKind::Null) {
          if (!null_branch) null_branch = static_cast<int64_t>(i);
        } else if (value_branch) {
          return avro_shape_error(node.kind(), *type);
        } else {
          value_branch = static_cast<int64_t>(i);
        }
      }
      std::unique_ptr<AvroColumnBuilder> value;
      if (value_branch) {
        // The value branch gets the union's own Arrow type, because being nullable adds no level
        // to an Arrow type.
        KS_ASSIGN_OR_RETURN(value, make(branches[static_cast<std::size_t>(*value_branch)], schema, type, depth));
      } else {
        // With no value branch every row is null, so a null column takes the rows.
        value = std::make_unique<NullColumn>();
      }
      return std::unique_ptr<AvroColumnBuilder>(
          std::make_unique<NullableUnionColumn>(null_branch, value_branch, branches.size(), std::move(value)));
    }
    case AvroKind::Named: {
      KS_ASSIGN_OR_RETURN(const AvroNode* def, lookup_named_type(*schema.named_types, node.reference()));
      // Goes on with the definition in place of the reference. A record that refers to itself
      // comes back here again and again until the depth check at the top stops it.
      return make(*def, schema, type, depth);
    }
  }
  // Reached only by a kind that has no case above, as every case returns.
  return avro_shape_error(node.kind(), *type);
}

}  // namespace

// Starts the depth count at 0 for this column. Errors in the pairing of schema and type come out
// here, before any data is read, except for those that only show when a column is finished.
Result<std::unique_ptr<AvroColumnBuilder>> new_avro_column_builder(const AvroNode& node, const AvroSchema& schema,
                                                                   const std::shared_ptr<arrow::DataType>& type) {
  return make(node, schema, type, 0);
}

}  // namespace kestrum::avro
