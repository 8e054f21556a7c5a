/*
 * Turns Arrow cells into the bytes that xxHash digests are computed from, and collects digests per
 * row or per column. A CellWay worked out from the field decides whether a cell is fed from
 * storage, decoded from a charset or read as a value, and feed_cell_as acts on it. The value route
 * converts the whole column once into a ValueColumn. digest_rows runs such feeds row by row,
 * unless the columns qualify for a block or typed route. Selections go through build_selection
 * first, then feed_selection for each row. Failures come back as ArrowRecordError.
 */
#include "kestrum/xxhash/arrow.h"

#include <arrow/array.h>
#include <arrow/builder.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/util/float16.h>
#include <arrow/util/key_value_metadata.h>

#include <string>
#include <unordered_map>

#include "kestrum/budget/budget.h"
#include "kestrum/cast/apply.h"
#include "kestrum/cast/plan.h"
#include "kestrum/charset/charset.h"
#include "kestrum/datatype/datatype.h"
#include "kestrum/datatype/params.h"
#include "kestrum/digest/declaration.h"
#include "kestrum/error/panic.h"
#include "kestrum/field/arrow.h"
#include "kestrum/serie/serie.h"
#include "kestrum/xxhash/cell_digests_internal.h"
#include "kestrum/xxhash/row_blocks.h"
#include "kestrum/xxhash/scalar.h"
#include "kestrum/xxhash/state.h"

namespace kestrum::xxhash {
namespace {

std::string_view view_of(std::string_view v) noexcept { return v; }

// The charset of text stored as bytes of a declared ascii or cp1252 string
// data type; nothing for UTF-8 or when no field declares one.
std::optional<charset::Charset> stored_charset(const field::Field* field) {
  if (field == nullptr || !field->dtype().is_string()) return std::nullopt;
  std::optional<std::string_view> name = field->dtype().charset();
  // An absent charset compares unequal to both names, so it reaches the final return and the bytes
  // are fed as stored.
  if (name == "us-ascii") return charset::Charset::Ascii;
  if (name == "windows-1252") return charset::Charset::Cp1252;
  return std::nullopt;
}

// A field whose logical kind is not the plain reading of its storage (uuid,
// geometry, typed texts, codes ...) needs the value's own feed.
bool storage_is_the_value(const field::Field* field) {
  if (field == nullptr) return true;
  auto id = static_cast<int>(field->dtype().id());
  // These are numeric values of the data type id, so renumbering that enum changes how cells are
  // fed and with it their digests. An id outside the ranges takes the slower route through the
  // value.
  return id == 0 || id == 9 || (id >= 16 && id <= 35) || (id >= 65 && id <= 70) || (id >= 81 && id <= 98);
}

// How the cells of a column under a field are fed, worked out once per
// column rather than per cell.
struct CellWay {
  bool through_value = false;               // the field's own reading of the value
  std::optional<charset::Charset> charset;  // text stored in a declared charset
  bool text_field = false;                  // bytes the field declares as text
};

// Without a field every member keeps its neutral setting, and the Arrow type alone decides the
// feed.
CellWay cell_way(const field::Field* field) {
  return CellWay{!storage_is_the_value(field), stored_charset(field), field != nullptr && field->dtype().is_string()};
}

// Bytes of a binary or text column: text when the storage or the declaring
// field says so, decoded to UTF-8 when the field declares ascii or cp1252.
FeedResult feed_bytes_cell(wire::HashSink& sink, std::string_view bytes, bool text, const CellWay& way) {
  // The charset comes first, so the digest follows the text and not its encoding: the windows-1252
  // byte E9 is fed as the UTF-8 bytes C3 A9, like the same letter in a UTF-8 column. Bytes that
  // cannot be decoded fail the cell.
  if (way.charset) {
    Result<Text> decoded = charset::decode_charset_text(*way.charset, bytes);
    if (!decoded) return std::unexpected(ArrowRecordError::core(std::move(decoded.error())));
    feed_text(sink, decoded->view());
    return {};
  }
  // A binary column under a string field counts as text here, so it feeds like a string column
  // with the same bytes.
  if (text || way.text_field) feed_text(sink, bytes);
  else feed_binary(sink, bytes);
  return {};
}

template <class A>
void feed_signed(wire::HashSink& sink, const arrow::Array& column, int64_t row) {
  int64_t v = static_cast<const A&>(column).Value(row);
  bool negative = v < 0;
  // An integer is fed as a sign and a magnitude, so its width does not matter: -5 gives true and 5
  // from int8 and int64 alike. Widening to 128 bits before negating keeps the smallest int64
  // exact, with magnitude 2^63.
  feed_integer(sink, negative, negative ? uint128{0} - static_cast<uint128>(static_cast<int256::int128>(v)) : uint128(v));
}

template <class A>
void feed_unsigned(wire::HashSink& sink, const arrow::Array& column, int64_t row) {
  feed_integer(sink, false, static_cast<uint64_t>(static_cast<const A&>(column).Value(row)));
}

// The column read as values, built on the first cell that needs one and
// kept for the column's other rows.
struct ValueColumn {
  // Belongs to one column and one field. Reusing it for another column would feed the first
  // column's values, because it is filled only while empty.
  std::optional<serie::Serie> serie;
};

FeedResult core_error(Error error) { return std::unexpected(ArrowRecordError::core(std::move(error))); }

using datatype::DataTypeKindTag;

// Feeds a value read from a column of data type `t`. A struct row reads as
// the sequence of its child values; it feeds as the struct it is: 150, the
// field count, then each field's counted name and value in ascending order
// of names. The same holds for struct rows inside sequences, maps,
// dictionaries and run-end layers. Every other value feeds as itself.
void hash_row_value(const Scalar& value, const datatype::DataType& t, wire::HashSink& sink, uint32_t depth) {
  // Nulls and values at the depth limit are left to hash_scalar, which also receives the depth so
  // that it can apply the limit itself.
  if (depth >= kFeedDepthLimit || value.is_null()) {
    hash_scalar(value, sink, depth);
    return;
  }
  const scalar::ScalarKind kind = value.kind();
  switch (t.tag()) {
    case DataTypeKindTag::Struct: {
      std::span<const field::Field> fields = t.struct_fields();
      std::span<const Scalar> items = scalar::is_serie_kind(kind) ? value.serie_items() : std::span<const Scalar>{};
      // A value whose shape does not match the declared type leaves the switch and is fed by
      // hash_scalar below. This also keeps items[i] in range.
      if (!scalar::is_serie_kind(kind) || items.size() != fields.size()) break;
      feed_byte(sink, feed_tag::kStruct);
      feed_u64(sink, fields.size());
      // Sorting by name makes the declared order irrelevant: fields b = 1, a = 2 feed the count 2,
      // then a with 2, then b with 1, just as a = 2, b = 1 would.
      NameOrder order(fields.size(), [&](uint32_t i) { return fields[i].name().view(); });
      for (uint32_t i : order.positions()) {
        feed_counted_bytes(sink, fields[i].name().view());
        hash_row_value(items[i], fields[i].dtype(), sink, depth + 1);
      }
      return;
    }
    case DataTypeKindTag::Serie:
    case DataTypeKindTag::SerieView:
    case DataTypeKindTag::FixedSizeSerie:
    case DataTypeKindTag::LargeSerie:
    case DataTypeKindTag::LargeSerieView: {
      const field::Field* item = t.item_field();
      if (item == nullptr || !scalar::is_serie_kind(kind)) break;
      std::span<const Scalar> items = value.serie_items();
      // The item count goes in before the items, so the bytes of one sequence cannot run into
      // those of the next unnoticed.
      feed_sequence_header(sink, items.size());
      for (const Scalar& each : items) hash_row_value(each, item->dtype(), sink, depth + 1);
      return;
    }
    case DataTypeKindTag::Map:
    case DataTypeKindTag::SortedMap: {
      std::span<const field::Field> kv = t.map_type()->entries.dtype().struct_fields();
      // The entries must be a struct of exactly a key and a value field, since kv[0] and kv[1] are
      // read below.
      if (kv.size() != 2 || !scalar::is_mapping_kind(kind)) break;
      std::span<const std::pair<Scalar, Scalar>> pairs = value.mapping_pairs();
      feed_byte(sink, feed_tag::kMap);
      feed_u64(sink, pairs.size());
      // Pairs are fed in the order the value holds them, without sorting, so the same pairs in
      // another order feed other bytes.
      for (const auto& [k, v] : pairs) {
        hash_row_value(k, kv[0].dtype(), sink, depth + 1);
        hash_row_value(v, kv[1].dtype(), sink, depth + 1);
      }
      return;
    }
    case DataTypeKindTag::Dictionary:
      // Dictionary and run-end layers are only encodings, so they add no byte and no depth, and
      // the value feeds as it would from a plain column.
      hash_row_value(value, t.dictionary_type()->value, sink, depth);
      return;
    case DataTypeKindTag::RunEndEncoded:
      hash_row_value(value, t.run_end_type()->values.dtype(), sink, depth);
      return;
    default:
      break;
  }
  hash_scalar(value, sink, depth);
}

// Feeds the cell's value as the column reads it under `field` (or under the
// field the Arrow type describes).
FeedResult feed_through_value(wire::HashSink& sink, const arrow::Array& column, const field::Field* field, int64_t row,
                              ValueColumn& values) {
  // The first cell that gets here pays for converting the whole column; later rows only look up
  // their value. A conversion error therefore shows up at that first cell, whichever row it is.
  if (!values.serie) {
    Result<field::Field> declared =
        field != nullptr ? Result<field::Field>(*field) : field::field_from_arrow_field(arrow::field("", column.type()));
    if (!declared) return core_error(std::move(declared.error()));
    Result<serie::Serie> read = serie::serie_from_arrow(std::move(*declared), arrow::MakeArray(column.data()));
    if (!read) return core_error(std::move(read.error()));
    values.serie = std::move(*read);
  }
  Result<Scalar> value = serie::serie_get(*values.serie, row);
  if (!value) return core_error(std::move(value.error()));
  // The field held by the series drives the feed, so that nested structs find their field names.
  // Without one the value is fed by itself.
  if (const field::Field* declared = serie::serie_field(*values.serie)) {
    hash_row_value(*value, declared->dtype(), sink, 0);
  } else {
    hash_scalar(*value, sink);
  }
  return {};
}

FeedResult feed_cell_as(wire::HashSink& sink, const arrow::Array& column, const field::Field* field, int64_t row,
                        ValueColumn& values, const CellWay& way) {
  // The range check must come first, because Arrow's IsNull and Value do not check the index.
  if (row < 0 || row >= column.length())
    return std::unexpected(ArrowRecordError::internal("xxhash::arrow::feed_cell"));
  // Nulls are settled before the way is looked at, so a null feeds the same single zero byte
  // whatever the column's type or field.
  if (column.IsNull(row)) {
    feed_zero_byte(sink);
    return {};
  }
  if (way.through_value) return feed_through_value(sink, column, field, row, values);
  switch (column.type_id()) {
    case arrow::Type::NA: feed_zero_byte(sink); return {};
    case arrow::Type::BOOL: feed_bool(sink, static_cast<const arrow::BooleanArray&>(column).Value(row)); return {};
    case arrow::Type::INT8: feed_signed<arrow::Int8Array>(sink, column, row); return {};
    case arrow::Type::INT16: feed_signed<arrow::Int16Array>(sink, column, row); return {};
    case arrow::Type::INT32: feed_signed<arrow::Int32Array>(sink, column, row); return {};
    case arrow::Type::INT64: feed_signed<arrow::Int64Array>(sink, column, row); return {};
    case arrow::Type::UINT8: feed_unsigned<arrow::UInt8Array>(sink, column, row); return {};
    case arrow::Type::UINT16: feed_unsigned<arrow::UInt16Array>(sink, column, row); return {};
    case arrow::Type::UINT32: feed_unsigned<arrow::UInt32Array>(sink, column, row); return {};
    case arrow::Type::UINT64: feed_unsigned<arrow::UInt64Array>(sink, column, row); return {};
    // Value returns the raw 16 bits of a half float, so they are converted first: the bits 0x3C00
    // must be fed as 1.0, not as the number 15360.
    case arrow::Type::HALF_FLOAT:
      feed_float(sink, arrow::util::Float16::FromBits(static_cast<const arrow::HalfFloatArray&>(column).Value(row))
                           .ToDouble());
      return {};
    case arrow::Type::FLOAT: feed_float(sink, static_cast<const arrow::FloatArray&>(column).Value(row)); return {};
    case arrow::Type::DOUBLE: feed_float(sink, static_cast<const arrow::DoubleArray&>(column).Value(row)); return {};
    // The binary layouts differ only in how Arrow stores them. They all pass false here and the
    // string layouts pass true, so the same bytes feed alike whichever layout of the group holds
    // them.
    case arrow::Type::BINARY:
      return feed_bytes_cell(sink, view_of(static_cast<const arrow::BinaryArray&>(column).GetView(row)), false, way);
    case arrow::Type::LARGE_BINARY:
      return feed_bytes_cell(sink, view_of(static_cast<const arrow::LargeBinaryArray&>(column).GetView(row)), false,
                             way);
    case arrow::Type::BINARY_VIEW:
      return feed_bytes_cell(sink, view_of(static_cast<const arrow::BinaryViewArray&>(column).GetView(row)), false,
                             way);
    case arrow::Type::FIXED_SIZE_BINARY:
      return feed_bytes_cell(sink, view_of(static_cast<const arrow::FixedSizeBinaryArray&>(column).GetView(row)),
                             false, way);
    case arrow::Type::STRING:
      return feed_bytes_cell(sink, view_of(static_cast<const arrow::StringArray&>(column).GetView(row)), true, way);
    case arrow::Type::LARGE_STRING:
      return feed_bytes_cell(sink, view_of(static_cast<const arrow::LargeStringArray&>(column).GetView(row)), true,
                             way);
    case arrow::Type::STRING_VIEW:
      return feed_bytes_cell(sink, view_of(static_cast<const arrow::StringViewArray&>(column).GetView(row)), true,
                             way);
    // Types without a case above, such as lists, structs and dictionaries, have no direct feed and
    // are read as values.
    default: return feed_through_value(sink, column, field, row, values);
  }
}

// Works out the way anew for each cell. Loops over a whole column compute it once and call
// feed_cell_as directly.
FeedResult feed_cell_with(wire::HashSink& sink, const arrow::Array& column, const field::Field* field, int64_t row,
                          ValueColumn& values) {
  return feed_cell_as(sink, column, field, row, values, cell_way(field));
}

}  // namespace

// Meant for single cells: the ValueColumn lives for this call only, so a column read through
// values is converted again on every call.
FeedResult feed_cell(wire::HashSink& sink, const arrow::Array& column, const field::Field* field, int64_t row) {
  ValueColumn values;
  return feed_cell_with(sink, column, field, row, values);
}

// Per column reached: its values when a cell needs them, and whether its
// field declares a holder (read once, not per row).
struct SelectionColumns::Cache {
  struct Reached {
    ValueColumn values;
    std::optional<bool> holder;
  };
  // Keyed by the address of the array data, so an entry is meaningful only while the arrays in
  // slots stay alive. Children reached through a struct get entries of their own.
  std::unordered_map<const arrow::ArrayData*, Reached> reached;
};

// All slots start empty, and the cache is allocated at once because cache() dereferences it
// without a check.
SelectionColumns::SelectionColumns(std::size_t n) : slots(n), cache_(std::make_unique<Cache>()) {}
// The destructor and the moves are defined here because Cache is complete only in this file, and
// destroying the owned cache needs the complete type. After a move the source has no cache and
// must not be fed from.
SelectionColumns::~SelectionColumns() = default;
SelectionColumns::SelectionColumns(SelectionColumns&&) noexcept = default;
SelectionColumns& SelectionColumns::operator=(SelectionColumns&&) noexcept = default;
SelectionColumns::Cache& SelectionColumns::cache() { return *cache_; }

// Only the first position of each path gets a slot. With three columns and the paths {2, 0} and
// {2, 1}, slot 2 is filled once and slots 0 and 1 stay empty. Deeper positions are checked later,
// in feed_selection.
SelectionColumns build_selection(std::span<const std::shared_ptr<arrow::Array>> columns,
                                 std::span<const field::Field> fields,
                                 std::span<const std::vector<uint32_t>> selections) {
  SelectionColumns out(columns.size());
  for (const std::vector<uint32_t>& selection : selections) {
    // An empty path fills no slot here; feed_selection reports it as an error.
    if (selection.empty()) continue;
    const uint32_t first = selection.front();
    if (first >= columns.size() || first >= fields.size()) panic("a digest selection starts outside its level");
    if (!out.slots[first]) out.slots[first] = SelectionColumns::Column{columns[first], fields[first]};
  }
  return out;
}

// Follows the path down from its slot: {2, 0} starts at column 2 and moves to that struct's child
// 0. Array and field move together, so the cell reached is always fed under its own declaration.
FeedResult feed_selection(wire::HashSink& sink, SelectionColumns& columns, std::span<const uint32_t> selection,
                          int64_t row) {
  if (selection.empty())
    return std::unexpected(
        ArrowRecordError::incompatible_schema(Text::from_static("a digest selection cannot have an empty path")));
  auto internal = [] { return std::unexpected(ArrowRecordError::internal("xxhash::arrow::feed_selection")); };
  if (selection.front() >= columns.slots.size() || !columns.slots[selection.front()]) return internal();
  const SelectionColumns::Column& start = *columns.slots[selection.front()];
  const arrow::Array* column = start.array.get();
  const field::Field* field = &start.field;
  if (row < 0 || row >= column->length()) return internal();
  for (uint32_t position : selection.subspan(1)) {
    // A null struct on the way ends the walk with the same zero byte as a null cell, and whatever
    // its children store at this row is not read.
    if (column->IsNull(row)) {
      feed_zero_byte(sink);
      return {};
    }
    // Both sides must be structs, since the array is about to be cast and the field's children
    // indexed.
    if (column->type_id() != arrow::Type::STRUCT || field->tag() != datatype::DataTypeKindTag::Struct) return internal();
    const auto& structs = static_cast<const arrow::StructArray&>(*column);
    std::span<const field::Field> children = field->dtype().struct_fields();
    if (position >= static_cast<uint32_t>(structs.num_fields()) || position >= children.size()) return internal();
    // StructArray applies its own offset to the child it returns, so the same row number stays
    // valid. It also keeps that child, so the raw pointer lives as long as the struct.
    column = structs.field(static_cast<int>(position)).get();
    field = &children[position];
  }
  SelectionColumns::Cache::Reached& seen = columns.cache().reached[column->data().get()];
  if (!seen.holder) seen.holder = digest::is_digest_holder(*field);
  // Holder columns keep digests in signed integers, so the bits are read back as unsigned: an
  // int32 of -1 feeds 4294967295. Nulls and holders of other types take the ordinary route below.
  if (*seen.holder && column->IsValid(row)) {
    if (column->type_id() == arrow::Type::INT32) {
      feed_integer(sink, false, static_cast<uint32_t>(static_cast<const arrow::Int32Array&>(*column).Value(row)));
      return {};
    }
    if (column->type_id() == arrow::Type::INT64) {
      feed_integer(sink, false, static_cast<uint64_t>(static_cast<const arrow::Int64Array&>(*column).Value(row)));
      return {};
    }
  }
  return feed_cell_with(sink, *column, field, row, seen.values);
}

namespace {

// Runs `feed_row(sink, row)` for every row and collects one digest each,
// every row digested from `prototype`'s starting point in one shot.
template <class FeedRow>
std::expected<std::vector<digest::Digest>, ArrowRecordError> digest_rows(const HashState& prototype, int64_t rows,
                                                                         FeedRow&& feed_row) {
  std::vector<digest::Digest> digests;
  digests.reserve(static_cast<std::size_t>(rows));
  const digest::DigestAlgorithm algorithm = prototype.algorithm();
  const uint64_t seed = prototype.seed();
  // Holding the shared pointer for the whole loop keeps secret_view valid. Without a secret the
  // view is empty.
  const std::shared_ptr<const std::string> secret = prototype.secret();
  const std::string_view secret_view = secret ? std::string_view(*secret) : std::string_view();
  RowBytes buffer;
  for (int64_t row = 0; row < rows; ++row) {
    // One buffer serves all rows. It has to be emptied first, or a row's digest would also cover
    // the rows before it.
    buffer.clear();
    FeedResult fed = feed_row(buffer, row);
    // The first failing row ends the run and drops the digests collected so far.
    if (!fed) return std::unexpected(std::move(fed).error());
    digests.push_back(digest::Digest{algorithm, digest_value_unchecked(algorithm, seed, secret_view, buffer.view())});
  }
  return digests;
}

// Works on the raw Arrow metadata, before any field conversion. FindKey gives a negative index for
// a missing key, and the value must match exactly.
bool is_holder(const arrow::Field& field) {
  const auto& metadata = field.metadata();
  if (metadata == nullptr) return false;
  int at = metadata->FindKey("DIGEST:role");
  return at >= 0 && metadata->value(at) == "holder";
}

}  // namespace

namespace {

// The columns a row digest reads (every non-holder column) and how each
// feeds its cells.
struct RowColumns {
  // Borrowed from the batch, which must outlive this struct. kept, fields and ways run in
  // parallel, with index i meaning the same column in each.
  std::vector<const arrow::Array*> kept;
  std::vector<field::Field> fields;
  std::vector<CellWay> ways;
  // Filled only when every kept column feeds straight from its buffers.
  std::vector<PlainColumn> plain;
  // Comparing sizes is enough because row_columns stops at the first column that does not qualify.
  // With no kept columns both sizes are 0 and this is true.
  bool all_plain() const noexcept { return plain.size() == kept.size(); }
};

std::expected<RowColumns, ArrowRecordError> row_columns(const arrow::RecordBatch& batch) {
  RowColumns rc;
  for (int i = 0; i < batch.num_columns(); ++i) {
    const std::shared_ptr<arrow::Field>& declared = batch.schema()->field(i);
    // Skipped before conversion, so filling or changing a holder column leaves the row digests as
    // they were.
    if (is_holder(*declared)) continue;
    Result<field::Field> read = field::field_from_arrow_field(declared);
    if (!read) return std::unexpected(ArrowRecordError::core(std::move(read.error())));
    rc.fields.push_back(std::move(*read));
    rc.kept.push_back(batch.column(i).get());
  }
  rc.ways.reserve(rc.kept.size());
  // Done after fields is complete. fields, kept and ways must stay the same length, as
  // fed_row_digests indexes all three with one counter.
  for (const field::Field& f : rc.fields) rc.ways.push_back(cell_way(&f));
  // Columns that all feed straight from their buffers are laid out a block
  // of rows at a time.
  for (std::size_t i = 0; i < rc.kept.size(); ++i) {
    // One column that needs a value or a charset rules out the block route for the whole batch. If
    // the second of three fails, plain stays at one entry and all three are fed cell by cell.
    if (rc.ways[i].through_value || rc.ways[i].charset || !is_plain_column(*rc.kept[i])) break;
    rc.plain.push_back(PlainColumn{rc.kept[i], rc.ways[i].text_field});
  }
  return rc;
}

std::expected<std::vector<digest::Digest>, ArrowRecordError> fed_row_digests(const HashState& prototype,
                                                                             const arrow::RecordBatch& batch,
                                                                             const RowColumns& rc) {
  if (rc.all_plain()) return plain_row_digests(prototype, rc.plain, batch.num_rows());
  // One entry per kept column, living across all rows, so each column is converted at most once.
  std::vector<ValueColumn> values(rc.kept.size());
  return digest_rows(prototype, batch.num_rows(), [&](wire::HashSink& sink, int64_t row) -> FeedResult {
    // The row is fed as a sequence of its kept cells: first their count, then the cells in column
    // order. Column names are not fed on this route, but the order of the columns matters.
    feed_sequence_header(sink, rc.kept.size());
    for (std::size_t i = 0; i < rc.kept.size(); ++i) {
      FeedResult fed = feed_cell_as(sink, *rc.kept[i], &rc.fields[i], row, values[i], rc.ways[i]);
      if (!fed) return fed;
    }
    return {};
  });
}

}  // namespace

std::expected<std::vector<digest::Digest>, ArrowRecordError> row_digests(const HashState& prototype,
                                                                         const arrow::RecordBatch& batch) {
  auto rc = row_columns(batch);
  if (!rc) return std::unexpected(std::move(rc).error());
  return fed_row_digests(prototype, batch, *rc);
}

// Gives the digests of row_digests as an Arrow column. Only the cell by cell route builds a list
// first and passes it to digest_column.
std::expected<std::shared_ptr<arrow::Array>, ArrowRecordError> row_digest_array(const HashState& prototype,
                                                                                const arrow::RecordBatch& batch) {
  auto rc = row_columns(batch);
  if (!rc) return std::unexpected(std::move(rc).error());
  const digest::DigestAlgorithm algorithm = prototype.algorithm();
  if (!rc->all_plain()) {
    auto digests = fed_row_digests(prototype, batch, *rc);
    if (!digests) return std::unexpected(std::move(digests).error());
    return digest_column(algorithm, *digests);
  }
  // Written straight into the column's value buffer: no digest list between.
  std::shared_ptr<arrow::DataType> type = algorithm == digest::DigestAlgorithm::Xxh32      ? arrow::uint32()
                                          : algorithm == digest::DigestAlgorithm::Xxh3_128 ? arrow::fixed_size_binary(16)
                                                                                           : arrow::uint64();
  // The width must agree with the type chosen above, as it sizes the buffer that is written next:
  // 100 rows take 400 bytes for Xxh32, 1600 for Xxh3_128 and 800 otherwise.
  const int64_t width = algorithm == digest::DigestAlgorithm::Xxh32 ? 4 : algorithm == digest::DigestAlgorithm::Xxh3_128 ? 16 : 8;
  auto values = arrow::AllocateBuffer(width * batch.num_rows());
  if (!values.ok()) return std::unexpected(ArrowRecordError::arrow(values.status()));
  plain_row_digest_values(prototype, rc->plain, batch.num_rows(), (*values)->mutable_data());
  std::shared_ptr<arrow::Buffer> data = std::move(*values);
  // There is no validity buffer and the null count is 0, because every row has a digest, even one
  // made only of nulls.
  return arrow::MakeArray(arrow::ArrayData::Make(std::move(type), batch.num_rows(), {nullptr, std::move(data)}, 0));
}

namespace {

// The cells as the declaration holds them: an int32 array under an int64
// field digests its numbers as int64, and a value the field cannot hold
// fails rather than turning into a null.
std::expected<std::shared_ptr<arrow::Array>, ArrowRecordError> declared_cells(const arrow::Array& column,
                                                                              const field::Field* field) {
  // Wraps the same array data without copying its buffers, which gives the result an owner.
  // Without a field the cells are returned just like this.
  std::shared_ptr<arrow::Array> cells = arrow::MakeArray(column.data());
  if (field != nullptr) {
    cast::CastOptions strict{.safe = false,
                             .nullability = cast::CastNullability::Strict,
                             .representation = cast::CastRepresentation::Value};
    // The array knows its type but has no field, so one is made up from the declared name and the
    // array's own type. It is nullable because the array may hold nulls.
    auto plan = cast::compile_cast_plan(arrow::field(std::string(field->name().view()), column.type(), true), *field,
                                        strict);
    if (!plan) return std::unexpected(std::move(plan).error());
    auto reconciled = cast::cast_column((*plan)->root(), cells);
    if (!reconciled) return std::unexpected(std::move(reconciled).error());
    cells = std::move(*reconciled);
  }
  return cells;
}

}  // namespace

// Each digest covers its cell alone, without the sequence header that fed_row_digests puts before
// a row. Digests of a column are therefore not the row digests of a batch with just that column.
std::expected<std::vector<digest::Digest>, ArrowRecordError> column_digests(const HashState& prototype,
                                                                            const arrow::Array& column,
                                                                            const field::Field* field) {
  auto declared = declared_cells(column, field);
  if (!declared) return std::unexpected(std::move(declared).error());
  const std::shared_ptr<arrow::Array>& cells = *declared;
  ValueColumn values;
  const CellWay way = cell_way(field);
  // Length and cells both come from the reconciled array, not from the column passed in, whose
  // type may differ from the declared one.
  return digest_rows(prototype, cells->length(), [&](wire::HashSink& sink, int64_t row) {
    return feed_cell_as(sink, *cells, field, row, values, way);
  });
}

std::expected<std::shared_ptr<arrow::Array>, ArrowRecordError> column_digest_array(const HashState& prototype,
                                                                                   const arrow::Array& column,
                                                                                   const field::Field* field) {
  auto declared = declared_cells(column, field);
  if (!declared) return std::unexpected(std::move(declared).error());
  // Refers into declared, which has to stay alive until the digests are done.
  const arrow::Array& cells = **declared;
  // The typed route is tried only when the storage can be fed as it is; it is told nothing of a
  // charset or a field's own reading.
  if (storage_is_the_value(field) && !stored_charset(field)) {
    auto typed = typed_cell_digests(prototype, cells, field != nullptr && field->dtype().is_string());
    // An error or a finished array is returned as it is. A null array without an error means the
    // typed route does not cover this type, and the cells are fed one by one below.
    if (!typed || *typed != nullptr) return typed;
  }
  ValueColumn values;
  const CellWay way = cell_way(field);
  auto digests = digest_rows(prototype, cells.length(), [&](wire::HashSink& sink, int64_t row) {
    return feed_cell_as(sink, cells, field, row, values, way);
  });
  if (!digests) return std::unexpected(std::move(digests).error());
  return digest_column(prototype.algorithm(), *digests);
}

// Keeps the order of the list, one row per digest. The column types must stay in step with those
// row_digest_array picks for the same algorithm, since callers get either result.
std::expected<std::shared_ptr<arrow::Array>, ArrowRecordError> digest_column(
    digest::DigestAlgorithm algorithm, const std::vector<digest::Digest>& digests) {
  std::shared_ptr<arrow::Array> out;
  arrow::Status status;
  if (algorithm == digest::DigestAlgorithm::Xxh32) {
    arrow::UInt32Builder builder;
    status = builder.Reserve(static_cast<int64_t>(digests.size()));
    for (const digest::Digest& d : digests) builder.UnsafeAppend(static_cast<uint32_t>(d.value));
    if (status.ok()) status = builder.Finish(&out);
  } else if (algorithm == digest::DigestAlgorithm::Xxh3_128) {
    arrow::FixedSizeBinaryBuilder builder(arrow::fixed_size_binary(16));
    status = builder.Reserve(static_cast<int64_t>(digests.size()));
    // The bytes are copied during the append, so the temporary that digest_bytes returns lives
    // long enough.
    for (const digest::Digest& d : digests) builder.UnsafeAppend(digest::digest_bytes(d).data());
    if (status.ok()) status = builder.Finish(&out);
  } else {
    arrow::UInt64Builder builder;
    status = builder.Reserve(static_cast<int64_t>(digests.size()));
    for (const digest::Digest& d : digests) builder.UnsafeAppend(static_cast<uint64_t>(d.value));
    if (status.ok()) status = builder.Finish(&out);
  }
  if (!status.ok()) return std::unexpected(ArrowRecordError::arrow(status));
  return out;
}

}  // namespace kestrum::xxhash
