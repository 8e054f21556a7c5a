/*
 * Turns Arrow rows into Avro binary datums and whole container files. A write first prepares its
 * input: extension columns become their storage, the schema text is taken or derived and then
 * parsed, and each batch is validated and cast to match it. The batches are cut into slices, and
 * each slice is encoded row by row into one block. Plain columns are read directly from their
 * buffers, while the rest go through a recursive encoder that walks schema node and column
 * together. Encoders only append, so an error can leave part of a row in the output.
 */
#include "kestrum/avro/arrow_encode.h"

#include <arrow/array.h>
#include <arrow/extension_type.h>
#include <arrow/util/key_value_metadata.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/util/bit_util.h>
#include <arrow/util/byte_size.h>

#include <bit>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "kestrum/arrow/required.h"
#include "kestrum/arrow/schema.h"
#include "kestrum/avro/arrow_schema.h"
#include "kestrum/avro/datum.h"
#include "kestrum/avro/errors.h"
#include "kestrum/avro/fields.h"
#include "kestrum/cast/batch.h"
#include "kestrum/error/try.h"
#include "kestrum/uuid/uuid.h"

namespace kestrum::avro {

namespace {

using arrow::ArrayData;

// Indexes below are logical: row i of `d` sits at d.offset + i.
bool is_null_at(const ArrayData& d, int64_t i) {
  // A null-typed array has no validity bitmap, yet each of its rows is null, so this test must
  // come before the one that reads a missing bitmap as "no nulls".
  if (d.type->id() == arrow::Type::NA) return true;
  if (d.buffers.empty() || d.buffers[0] == nullptr) return false;
  return !arrow::bit_util::GetBit(d.buffers[0]->data(), d.offset + i);
}

template <class T>
T value_at(const ArrayData& d, int64_t i) {
  T v;
  // Copied rather than read through a cast pointer, so the buffer needs no particular alignment
  // for T.
  std::memcpy(&v, d.buffers[1]->data() + (d.offset + i) * static_cast<int64_t>(sizeof(T)), sizeof(T));
  return v;
}

// Answers a view into the column's buffer, valid only while the array lives. Row p spans
// offsets[p] to offsets[p + 1], so offsets 0, 3, 3 make row 1 an empty value.
std::string_view binary_at(const ArrayData& d, int64_t i) {
  const int64_t p = d.offset + i;
  // The large layouts keep 64-bit offsets; reading them as 32-bit ones would give wrong bounds.
  if (d.type->id() == arrow::Type::LARGE_BINARY || d.type->id() == arrow::Type::LARGE_STRING) {
    const auto* offsets = d.buffers[1]->data_as<int64_t>();
    return {reinterpret_cast<const char*>(d.buffers[2]->data()) + offsets[p],
            static_cast<std::size_t>(offsets[p + 1] - offsets[p])};
  }
  const auto* offsets = d.buffers[1]->data_as<int32_t>();
  // The data buffer may be absent when there are no bytes to hold; an empty literal then stands
  // in, so that no offset is added to a null pointer.
  const char* data = d.buffers[2] ? reinterpret_cast<const char*>(d.buffers[2]->data()) : "";
  return {data + offsets[p], static_cast<std::size_t>(offsets[p + 1] - offsets[p])};
}

Error wrong_column(AvroKind kind, const arrow::DataType& type) {
  return avro_error(0, fmt::format("expected an Arrow column of the shape of Avro {}, got {}", avro_kind_name(kind),
                                   type.ToString()));
}

bool is_binary_type(arrow::Type::type id) {
  return id == arrow::Type::BINARY || id == arrow::Type::STRING || id == arrow::Type::LARGE_BINARY ||
         id == arrow::Type::LARGE_STRING;
}

// A 32- or 64-bit count of the integer and temporal layouts.
Result<int64_t> count_at(AvroKind kind, const ArrayData& d, int64_t i) {
  // The stored count is answered as it is, with no look at the time unit. A column in another unit
  // than the schema's must be converted before it gets here, as the cast in prepare_write does.
  switch (d.type->id()) {
    case arrow::Type::INT32:
    case arrow::Type::DATE32:
    case arrow::Type::TIME32: return value_at<int32_t>(d, i);
    case arrow::Type::INT64:
    case arrow::Type::TIME64:
    case arrow::Type::TIMESTAMP: return value_at<int64_t>(d, i);
    default: return wrong_column(kind, *d.type);
  }
}

// Encodes single values against one schema, appending to a string it does not own. Both references
// must outlive the encoder. Nothing already appended is taken back on an error, so the caller has
// to drop the output then.
struct ValueEncoder {
  const AvroSchema& schema;
  std::string& out;

  Status fixed_bytes(AvroKind kind, uint64_t size, const ArrayData& d, int64_t i) {
    if (d.type->id() != arrow::Type::FIXED_SIZE_BINARY) return wrong_column(kind, *d.type);
    const int32_t width = static_cast<const arrow::FixedSizeBinaryType&>(*d.type).byte_width();
    // A datum of another width would misframe every datum after it.
    if (static_cast<uint64_t>(width) != size) {
      return avro_error(0, fmt::format("expected a fixed column of {} bytes for Avro {}, got {} bytes", size,
                                       avro_kind_name(kind), width));
    }
    // No length goes before the bytes, since a reader knows the width from the schema.
    out.append(reinterpret_cast<const char*>(d.buffers[1]->data()) + (d.offset + i) * width, width);
    return ok();
  }

  // Writes row i of `d` as one datum of `node`. The loop first settles named references and unions
  // until a concrete kind is left; the switch then writes that kind, calling back into this method
  // for record fields, array items and map values.
  Status encode(const AvroNode* node, const ArrayData& d, int64_t i) {
    for (;;) {
      // A reference may lead to any kind, a union included, so the looked-up node goes through the
      // loop again.
      if (node->kind() == AvroKind::Named) {
        KS_ASSIGN_OR_RETURN(node, lookup_named_type(*schema.named_types, node->reference()));
        continue;
      }
      if (node->kind() != AvroKind::Union) break;
      const AvroBranches& branches = node->branches();
      // The first null branch and the first other branch are the two that can be written; later
      // branches are passed over. For ["null", "string"] a null row writes index 0 as byte 0x00,
      // and a value writes index 1 as byte 0x02 before the string.
      std::optional<std::size_t> null_branch;
      std::optional<std::size_t> value_branch;
      for (std::size_t b = 0; b < branches.size(); ++b) {
        if (branches[b].kind() == AvroKind::Null) {
          if (!null_branch) null_branch = b;
        } else if (!value_branch) {
          value_branch = b;
        }
      }
      if (!null_branch) return avro_error(0, "expected a union carrying null on the record surface");
      if (is_null_at(d, i)) {
        // The null branch has no body, so its index is the whole datum.
        write_avro_long(out, static_cast<int64_t>(*null_branch));
        return ok();
      }
      if (!value_branch) return avro_error(0, "expected a union carrying a value branch");
      write_avro_long(out, static_cast<int64_t>(*value_branch));
      // The chosen branch may itself be a named reference, so the loop runs once more before the
      // kind is read.
      node = &branches[*value_branch];
    }
    const AvroKind kind = node->kind();
    // Avro null takes no bytes. It has to be answered before the null check below, which would
    // otherwise refuse the column's null rows.
    if (kind == AvroKind::Null) return ok();
    if (is_null_at(d, i)) return avro_error(0, "expected a value for a required column, got null");
    switch (kind) {
      case AvroKind::Null: return ok();
      case AvroKind::Boolean:
        if (d.type->id() != arrow::Type::BOOL) return wrong_column(kind, *d.type);
        out.push_back(arrow::bit_util::GetBit(d.buffers[1]->data(), d.offset + i) ? 1 : 0);
        return ok();
      case AvroKind::Int:
      case AvroKind::Date:
      case AvroKind::TimeMillis:
      case AvroKind::Long:
      case AvroKind::TimeMicros:
      case AvroKind::TimestampMillis:
      case AvroKind::TimestampMicros:
      case AvroKind::TimestampNanos:
      case AvroKind::LocalTimestampMillis:
      case AvroKind::LocalTimestampMicros:
      case AvroKind::LocalTimestampNanos: {
        // Avro's int and long share one zigzag variable-length form, so 32-bit counts are widened
        // and written the same way: 1 becomes 0x02 and -1 becomes 0x01.
        KS_ASSIGN_OR_RETURN(const int64_t v, count_at(kind, d, i));
        write_avro_long(out, v);
        return ok();
      }
      case AvroKind::Float: {
        if (d.type->id() != arrow::Type::FLOAT) return wrong_column(kind, *d.type);
        // Read as an integer so that the bit pattern, NaN payloads included, is kept. Avro wants
        // the bytes little-endian, and they are appended in host order, so this relies on a
        // little-endian host.
        const auto bits = value_at<uint32_t>(d, i);
        out.append(reinterpret_cast<const char*>(&bits), 4);
        return ok();
      }
      case AvroKind::Double: {
        if (d.type->id() != arrow::Type::DOUBLE) return wrong_column(kind, *d.type);
        const auto bits = value_at<uint64_t>(d, i);
        out.append(reinterpret_cast<const char*>(&bits), 8);
        return ok();
      }
      case AvroKind::Bytes:
      case AvroKind::String:
        if (!is_binary_type(d.type->id())) return wrong_column(kind, *d.type);
        write_avro_bytes(out, binary_at(d, i));
        return ok();
      case AvroKind::Uuid: {
        if (d.type->id() != arrow::Type::FIXED_SIZE_BINARY ||
            static_cast<const arrow::FixedSizeBinaryType&>(*d.type).byte_width() != 16) {
          return avro_error(0, "expected a 16-byte UUID column");
        }
        // This kind is a string in Avro, so the 16 bytes are formatted as text and written with a
        // length; FixedUuid below writes the raw bytes instead.
        uuid::UuidBytes u;
        std::memcpy(u.data(), d.buffers[1]->data() + (d.offset + i) * 16, 16);
        char text[uuid::kUuidTextLength];
        write_avro_bytes(out, uuid::format_uuid(u, text));
        return ok();
      }
      case AvroKind::FixedUuid:
      case AvroKind::Fixed: return fixed_bytes(kind, node->as_fixed().size, d, i);
      case AvroKind::Decimal: {
        // Handled apart from the narrower decimals because its values may not fit the 128-bit
        // integer used below.
        if (d.type->id() == arrow::Type::DECIMAL256) {
          // Little-endian 256 bits, least significant word first.
          std::array<uint64_t, 4> words;
          std::memcpy(words.data(), d.buffers[1]->data() + (d.offset + i) * 32, 32);
          const int256::I256 wide = int256::I256::from_words(words);
          const AvroDecimal& decimal = node->as_decimal();
          // A decimal over a fixed type is written at its declared size with no length, while one
          // over bytes gets a length and as few bytes as it needs. Only the unscaled integer is
          // written; the scale is not looked at.
          if (decimal.fixed) {
            std::optional<std::string> bytes = avro_decimal_fixed_bytes(wide, decimal.fixed->size);
            if (!bytes) return error_avro_decimal_fixed(decimal.fixed->size, wide);
            out += *bytes;
          } else {
            write_avro_bytes(out, avro_decimal_min_bytes(wide));
          }
          return ok();
        }
        // The narrower widths are sign-extended into one 128-bit integer, so a stored -1 stays -1
        // whatever the column's width.
        int128 value = 0;
        switch (d.type->id()) {
          case arrow::Type::DECIMAL32: value = value_at<int32_t>(d, i); break;
          case arrow::Type::DECIMAL64: value = value_at<int64_t>(d, i); break;
          case arrow::Type::DECIMAL128: {
            // Little-endian 128 bits.
            value = static_cast<int128>(value_at<unsigned __int128>(d, i));
            break;
          }
          default:
            return avro_error(0, fmt::format("expected an Arrow decimal column for Avro decimal, got {}",
                                             d.type->ToString()));
        }
        const AvroDecimal& decimal = node->as_decimal();
        if (decimal.fixed) {
          std::optional<std::string> bytes = avro_decimal_fixed_bytes(value, decimal.fixed->size);
          if (!bytes) return error_avro_decimal_fixed(decimal.fixed->size, value);
          out += *bytes;
        } else {
          write_avro_bytes(out, avro_decimal_min_bytes(value));
        }
        return ok();
      }
      case AvroKind::Duration: {
        if (d.type->id() != arrow::Type::INTERVAL_MONTH_DAY_NANO) return wrong_column(kind, *d.type);
        const auto v = value_at<arrow::MonthDayNanoIntervalType::MonthDayNanos>(d, i);
        // Avro's duration counts milliseconds where Arrow's interval counts nanoseconds. The
        // conversion can fail, and nothing is appended here in that case.
        KS_ASSIGN_OR_RETURN(const auto bytes, encode_avro_duration(v.months, v.days, v.nanoseconds));
        out.append(bytes.data(), bytes.size());
        return ok();
      }
      case AvroKind::Enum: {
        if (!is_binary_type(d.type->id())) return wrong_column(kind, *d.type);
        const std::string_view text = binary_at(d, i);
        const auto& symbols = node->as_enum().symbols;
        // The datum is the symbol's position, not its text: with symbols A and B, the text B
        // writes 1, which is byte 0x02. Text that is not among the symbols is an error.
        for (std::size_t s = 0; s < symbols.size(); ++s) {
          if (symbols[s].view() == text) {
            write_avro_long(out, static_cast<int64_t>(s));
            return ok();
          }
        }
        return error_avro_enum_symbol(symbols, text);
      }
      case AvroKind::Record: {
        if (d.type->id() != arrow::Type::STRUCT) return wrong_column(kind, *d.type);
        const AvroRecord& record = node->as_record();
        // A struct's offset is not applied to its children, so it must be added here; each child
        // then adds its own. With a struct offset of 2, row 1 is row 3 of the children.
        const int64_t p = d.offset + i;
        if (record.variant) {
          // The children are looked up by name, so the struct may hold them in another order, but
          // they are written in the order of the schema's fields.
          for (const AvroField& f : record.fields) {
            const int index = static_cast<const arrow::StructType&>(*d.type).GetFieldIndex(std::string(f.name.view()));
            if (index < 0) return error_avro_variant_child(f.name.view());
            const ArrayData& child = *d.child_data[static_cast<std::size_t>(index)];
            if (!is_binary_type(child.type->id())) return wrong_column(AvroKind::Bytes, *child.type);
            write_avro_bytes(out, binary_at(child, p));
          }
          return ok();
        }
        const std::size_t n = std::min(record.fields.size(), d.child_data.size());
        for (std::size_t f = 0; f < n; ++f) {
          // Each level puts its field name on the error as the recursion unwinds, so a failure
          // deep inside a record names the way to it.
          Status st = encode(&record.fields[f].type, *d.child_data[f], p);
          if (!st) return prefix_avro_error(std::move(st).error(), record.fields[f].name.view());
        }
        return ok();
      }
      case AvroKind::Array:
      case AvroKind::Map: {
        const bool map = kind == AvroKind::Map;
        if (d.type->id() != (map ? arrow::Type::MAP : arrow::Type::LIST)) return wrong_column(kind, *d.type);
        const auto* offsets = d.buffers[1]->data_as<int32_t>();
        const int64_t p = d.offset + i;
        const int64_t begin = offsets[p];
        const int64_t end = offsets[p + 1];
        // All items go out as one block: a count, the items, then the closing zero. Two items give
        // 0x04, both datums and 0x00. An empty list writes only the zero, because a zero count is
        // itself the end mark.
        if (end > begin) {
          write_avro_long(out, end - begin);
          const ArrayData& items = *d.child_data[0];
          for (int64_t j = begin; j < end; ++j) {
            if (map) {
              // Map entries are a struct, whose offset its key and value children do not include,
              // so it is added here. The list case below passes plain `j`, as the recursive call
              // adds the offset of `items` itself.
              const int64_t entry = items.offset + j;
              const ArrayData& keys = *items.child_data[0];
              if (!is_binary_type(keys.type->id())) return wrong_column(AvroKind::String, *keys.type);
              write_avro_bytes(out, binary_at(keys, entry));
              KS_TRY(encode(&node->inner(), *items.child_data[1], entry));
            } else {
              KS_TRY(encode(&node->inner(), items, j));
            }
          }
        }
        out.push_back(0);
        return ok();
      }
      // The loop above leaves neither kind, so these cases only complete the switch.
      case AvroKind::Union:
      case AvroKind::Named: break;
    }
    return ok();
  }
};

// The plain columns, read straight from their buffers.
enum class FastPath : uint8_t { General, Boolean, Int32, Int64, Float, Double, Binary };

// Picks the direct route only when the column's type, and its time unit where it has one, is
// exactly the plain counterpart of the Avro kind. Other pairs answer General, which is slower but
// also takes further layouts: bytes from a LARGE_BINARY column, for example. Named, nested and
// logical kinds not listed here go that way too.
FastPath fast_path_of(AvroKind kind, const arrow::DataType& type) {
  using arrow::Type;
  const auto id = type.id();
  auto unit_is = [&](arrow::TimeUnit::type unit) {
    return id == Type::TIMESTAMP && static_cast<const arrow::TimestampType&>(type).unit() == unit;
  };
  switch (kind) {
    case AvroKind::Boolean: return id == Type::BOOL ? FastPath::Boolean : FastPath::General;
    case AvroKind::Int: return id == Type::INT32 ? FastPath::Int32 : FastPath::General;
    case AvroKind::Date: return id == Type::DATE32 ? FastPath::Int32 : FastPath::General;
    case AvroKind::TimeMillis:
      return id == Type::TIME32 && static_cast<const arrow::Time32Type&>(type).unit() == arrow::TimeUnit::MILLI
                 ? FastPath::Int32
                 : FastPath::General;
    case AvroKind::Long: return id == Type::INT64 ? FastPath::Int64 : FastPath::General;
    case AvroKind::TimeMicros:
      return id == Type::TIME64 && static_cast<const arrow::Time64Type&>(type).unit() == arrow::TimeUnit::MICRO
                 ? FastPath::Int64
                 : FastPath::General;
    case AvroKind::TimestampMillis:
    case AvroKind::LocalTimestampMillis: return unit_is(arrow::TimeUnit::MILLI) ? FastPath::Int64 : FastPath::General;
    case AvroKind::TimestampMicros:
    case AvroKind::LocalTimestampMicros: return unit_is(arrow::TimeUnit::MICRO) ? FastPath::Int64 : FastPath::General;
    case AvroKind::TimestampNanos:
    case AvroKind::LocalTimestampNanos: return unit_is(arrow::TimeUnit::NANO) ? FastPath::Int64 : FastPath::General;
    case AvroKind::Float: return id == Type::FLOAT ? FastPath::Float : FastPath::General;
    case AvroKind::Double: return id == Type::DOUBLE ? FastPath::Double : FastPath::General;
    case AvroKind::Bytes: return id == Type::BINARY ? FastPath::Binary : FastPath::General;
    case AvroKind::String: return id == Type::STRING ? FastPath::Binary : FastPath::General;
    default: return FastPath::General;
  }
}

// What the row loop needs to know of a column, worked out once per batch. The pointers borrow from
// the schema and the batch, which must both outlive the plan. The branch numbers mean something
// only when nullable_union is set.
struct ColumnPlan {
  const AvroField* field = nullptr;
  const ArrayData* data = nullptr;
  FastPath path = FastPath::General;
  bool nullable_union = false;
  int64_t null_branch = 0;
  int64_t value_branch = 0;
};

}  // namespace

Status encode_arrow_value_as_avro(const AvroNode& node, const AvroSchema& schema, const arrow::Array& array,
                                  int64_t row, std::string& out) {
  ValueEncoder encoder{schema, out};
  // The row is counted from the start of `array`, slices included, since the readers add the
  // array's offset themselves.
  return encoder.encode(&node, *array.data(), row);
}

Status encode_avro_batch_rows(const AvroSchema& schema, const arrow::RecordBatch& batch, std::string& out) {
  if (schema.root.kind() != AvroKind::Record) {
    // A container of one datum of another kind per row reads as the single
    // column "value"; rows of that shape are written back the same way.
    if (batch.num_columns() != 1) return avro_error(0, "expected a record schema to encode batches");
    ValueEncoder value{schema, out};
    const ArrayData& d = *batch.column_data(0);
    for (int64_t r = 0; r < batch.num_rows(); ++r) {
      Status st = value.encode(&schema.root, d, r);
      if (!st) return prefix_avro_error(std::move(st).error(), batch.schema()->field(0)->name());
    }
    return ok();
  }
  const AvroRecord& record = schema.root.as_record();
  // Columns and fields are paired by position, not by name, so the counts have to agree before any
  // pairing is made.
  if (static_cast<std::size_t>(batch.num_columns()) != record.fields.size()) {
    return avro_error(0, fmt::format("expected a batch of {} columns for the Avro record {}, got {}",
                                     record.fields.size(), record.name.view(), batch.num_columns()));
  }
  std::vector<ColumnPlan> columns(record.fields.size());
  for (std::size_t k = 0; k < columns.size(); ++k) {
    ColumnPlan& c = columns[k];
    c.field = &record.fields[k];
    c.data = batch.column_data(static_cast<int>(k)).get();
    const AvroNode* node = &c.field->type;
    if (node->kind() == AvroKind::Union) {
      std::optional<std::size_t> null_branch;
      std::optional<std::size_t> value_branch;
      const AvroBranches& branches = node->branches();
      for (std::size_t b = 0; b < branches.size(); ++b) {
        if (branches[b].kind() == AvroKind::Null) {
          if (!null_branch) null_branch = b;
        } else if (!value_branch) {
          value_branch = b;
        }
      }
      // Without both branches there is no simple null-or-value choice. The path stays General, and
      // the general encoder writes the union or reports what is wrong with it.
      if (!null_branch || !value_branch) continue;
      c.nullable_union = true;
      c.null_branch = static_cast<int64_t>(*null_branch);
      c.value_branch = static_cast<int64_t>(*value_branch);
      node = &branches[*value_branch];
    }
    // For a nullable union `node` is now its value branch, so an optional column can take the
    // direct route as well as a required one.
    c.path = fast_path_of(node->kind(), *c.data->type);
  }
  ValueEncoder general{schema, out};
  const int64_t rows = batch.num_rows();
  // Rows are the outer loop because a record datum is its field values in schema order, with no
  // separators; going column by column would interleave them wrongly.
  for (int64_t r = 0; r < rows; ++r) {
    for (const ColumnPlan& c : columns) {
      const ArrayData& d = *c.data;
      if (c.path == FastPath::General) {
        // Gets the field's whole type, union included, and writes the branch index itself. This
        // must therefore come before the branch writes below, or the index would appear twice.
        Status st = general.encode(&c.field->type, d, r);
        if (!st) return prefix_avro_error(std::move(st).error(), c.field->name.view());
        continue;
      }
      if (is_null_at(d, r)) {
        // A field that is not a nullable union has no way to express null in Avro, so the row is
        // refused and no placeholder is written.
        if (!c.nullable_union) {
          return prefix_avro_error(avro_error(0, "expected a value for a required column, got null"),
                                   c.field->name.view());
        }
        write_avro_long(out, c.null_branch);
        continue;
      }
      // The branch index goes ahead of the value, since a reader needs it to know what follows.
      if (c.nullable_union) write_avro_long(out, c.value_branch);
      switch (c.path) {
        case FastPath::Boolean: out.push_back(arrow::bit_util::GetBit(d.buffers[1]->data(), d.offset + r) ? 1 : 0); break;
        case FastPath::Int32: write_avro_long(out, value_at<int32_t>(d, r)); break;
        case FastPath::Int64: write_avro_long(out, value_at<int64_t>(d, r)); break;
        // The stored bytes are already Avro's little-endian form, so they are appended without
        // passing through a number.
        case FastPath::Float: out.append(reinterpret_cast<const char*>(d.buffers[1]->data()) + (d.offset + r) * 4, 4); break;
        case FastPath::Double: out.append(reinterpret_cast<const char*>(d.buffers[1]->data()) + (d.offset + r) * 8, 8); break;
        case FastPath::Binary: write_avro_bytes(out, binary_at(d, r)); break;
        case FastPath::General: break;
      }
    }
  }
  return ok();
}

namespace {

// What a container write needs once its input is settled. `schema` is parsed from `schema_text`,
// the same text the file header carries, so the datums are encoded by the schema that a reader
// will see.
struct PreparedWrite {
  std::string schema_text;
  AvroSchema schema;
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;  // cast to the written field
};

// An extension column as its storage, the extension named in the field's
// metadata as the Arrow C interface carries it: the system reads the data
// type from the metadata and the values from the storage.
std::shared_ptr<arrow::Field> storage_field(const std::shared_ptr<arrow::Field>& field) {
  if (field->type()->id() != arrow::Type::EXTENSION) return field;
  const auto& ext = static_cast<const arrow::ExtensionType&>(*field->type());
  // Copied before the extension entries are appended, so the caller's field keeps its own metadata
  // unchanged.
  auto metadata = field->metadata() ? field->metadata()->Copy() : std::make_shared<arrow::KeyValueMetadata>();
  metadata->Append("ARROW:extension:name", ext.extension_name());
  metadata->Append("ARROW:extension:metadata", ext.Serialize());
  return arrow::field(field->name(), ext.storage_type(), field->nullable(), std::move(metadata));
}

// Brings schema and batches into one agreed form: strip extensions, settle the Avro schema, turn
// it back into a field, then validate and cast each batch to that field. The first failure ends
// the write before any container bytes exist.
Result<PreparedWrite> prepare_write(const std::shared_ptr<arrow::Schema>& given,
                                    std::span<const std::shared_ptr<arrow::RecordBatch>> given_batches,
                                    std::string_view root_name,
                                    const std::optional<std::string>& schema_text = std::nullopt) {
  arrow::FieldVector fields;
  for (const auto& f : given->fields()) fields.push_back(storage_field(f));
  const auto schema = arrow::schema(std::move(fields), given->metadata());
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  for (const auto& batch : given_batches) {
    arrow::ArrayVector columns;
    for (const auto& column : batch->columns()) {
      // The schema built above names storage types, so the arrays must be swapped for their
      // storage too; otherwise columns and schema would disagree.
      columns.push_back(column->type_id() == arrow::Type::EXTENSION
                            ? static_cast<const arrow::ExtensionArray&>(*column).storage()
                            : column);
    }
    batches.push_back(arrow::RecordBatch::Make(schema, batch->num_rows(), std::move(columns)));
  }
  ArrowResult<Field> root = arrow_bridge::field_from_arrow_schema(root_name, *schema);
  if (!root) return avro_error(0, root.error().message());
  PreparedWrite prepared;
  // A given text is kept word for word, otherwise one is derived from the root field. Both are
  // parsed below in the same way, so a malformed given text fails there.
  if (schema_text) {
    prepared.schema_text = *schema_text;
  } else {
    KS_ASSIGN_OR_RETURN(prepared.schema_text, avro_schema_json_of_root(*root));
  }
  KS_ASSIGN_OR_RETURN(prepared.schema, parse_avro_schema_json(prepared.schema_text, DocumentLimits{}));
  // The cast aims at the field the Avro schema reads back as, not at the caller's types. The
  // columns then have the layouts and units that the encoders expect.
  KS_ASSIGN_OR_RETURN(const Field target, avro_schema_to_field(prepared.schema, root_name));
  cast::CastOptions cast_options;
  // A null in a required column has to fail in the cast, as Avro has no datum for it.
  cast_options.refuse_required_nulls = true;
  ArrowResult<std::shared_ptr<cast::ArrowCastPlan>> plan = cast::compile_batch_cast_plan(schema, target, cast_options);
  if (!plan) return avro_error(0, plan.error().message());
  for (const auto& batch : batches) {
    // The encoders read offsets and values straight from the buffers: a
    // batch from outside is checked whole first.
    if (arrow::Status st = batch->ValidateFull(); !st.ok()) return error_avro_arrow(st);
    // Follows the full validation, because it may rely on buffers whose sizes and offsets have
    // been checked.
    KS_TRY(arrow_bridge::check_required_values(*batch));
    ArrowResult<std::shared_ptr<arrow::RecordBatch>> cast = cast::apply_cast_plan_to_batch(**plan, batch);
    if (!cast) {
      const Error* own = cast.error().core_error();
      // A null in a required column keeps its own error, so callers can still tell it from the
      // other cast failures, which become Avro errors with the same message.
      if (own != nullptr && arrow_bridge::is_required_null(*own)) return own->clone();
      return avro_error(0, cast.error().message());
    }
    prepared.batches.push_back(std::move(*cast));
  }
  return prepared;
}

}  // namespace

Result<std::string> write_avro_container_from_batches(const std::shared_ptr<arrow::Schema>& schema,
                                                      std::span<const std::shared_ptr<arrow::RecordBatch>> batches,
                                                      const AvroArrowWrite& write) {
  KS_ASSIGN_OR_RETURN(PreparedWrite prepared, prepare_write(schema, batches, write.root_name, write.schema_text));
  // Blocks of about 1 MiB of Arrow data, each a slice of one batch.
  std::vector<std::shared_ptr<arrow::RecordBatch>> slices;
  for (const auto& batch : prepared.batches) {
    const int64_t rows = batch->num_rows();
    // An empty batch adds no block; with no batches at all the file is still a valid header.
    if (rows == 0) continue;
    const int64_t bytes = arrow::util::TotalBufferSize(*batch);
    const auto step = static_cast<int64_t>(
        avro_block_rows(static_cast<uint64_t>(rows), static_cast<uint64_t>(batch->num_columns()),
                        static_cast<uint64_t>(bytes)));
    // Slice stops at the end of the batch, so the last piece may be shorter: 10 rows in steps of 4
    // give 4, 4 and 2. Slices share the batch's buffers, and the offsets added by the readers
    // above account for that.
    for (int64_t start = 0; start < rows; start += step) slices.push_back(batch->Slice(start, step));
  }
  AvroContainerWriter writer(prepared.schema_text, write.settings);
  // Measured before any block is appended, so it covers the header alone; blocks_only cuts exactly
  // this much at the end.
  const std::size_t header_size = writer.bytes().size();
  // At least 1, since a group size of zero would keep the loop below from ever advancing.
  const uint64_t flush = std::max<uint64_t>(writer.flush_threshold(), 1);
  for (std::size_t first = 0; first < slices.size(); first += flush) {
    // The last group takes what is left: 5 slices with a threshold of 2 go out as 2, 2 and 1.
    const std::size_t count = std::min<std::size_t>(flush, slices.size() - first);
    // `i` counts within the group, so `first` is added to find the slice. Each call fills its own
    // EncodedRows and only reads the schema and the slices. An encoding error is handed back
    // through append_blocks and ends the write.
    KS_TRY(writer.append_blocks(count, [&](uint64_t i) -> Result<EncodedRows> {
      const arrow::RecordBatch& slice = *slices[first + i];
      EncodedRows rows;
      rows.count = static_cast<uint64_t>(slice.num_rows());
      KS_TRY(encode_avro_batch_rows(prepared.schema, slice, rows.datums));
      return rows;
    }));
  }
  std::string out = std::move(writer).finish();
  // Removes the header only after finish, so the blocks are the same bytes that a full file would
  // hold after its header.
  if (write.blocks_only) out.erase(0, header_size);
  return out;
}

}  // namespace kestrum::avro
