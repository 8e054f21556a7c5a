/*
 * Writes and reads Iceberg manifests and manifest lists as Avro container files. For writing, one
 * group of functions builds the Avro schema, another checks the caller's values, and AvroOut
 * appends each row in that schema's field order. Avro rows carry no field tags, so schema builders
 * and encoders must change together. The checks must run before encoding, because the encoders
 * index and dereference without looking. For reading, the stored schema is compiled into an
 * RSchema, Decoder turns each row into a tree of AValue, and a row callback finds the fields by
 * name and copies them into the result.
 */
#include "kestrum/iceberg/manifest.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>
#include <limits>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kestrum/avro/container_header.h"
#include "kestrum/avro/container_input.h"
#include "kestrum/avro/container_writer.h"
#include "kestrum/avro/datum.h"
#include "kestrum/avro/block_stream.h"
#include "kestrum/datatype/children.h"
#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"
#include "kestrum/field/parquet_ids.h"
#include "kestrum/iceberg/binding.h"
#include "kestrum/iceberg/errors.h"
#include "kestrum/iceberg/members.h"
#include "kestrum/iceberg/official.h"
#include "kestrum/iceberg/schema.h"
#include "kestrum/iceberg/types.h"
#include "kestrum/iobase/iobase.h"
#include "kestrum/json/parser.h"
#include "kestrum/json/writer.h"
#include "kestrum/string/text.h"

namespace kestrum::iceberg {

using datatype::DataTypeKindTag;
using json::DocumentNode;
using json::NodeKind;

namespace {

// ---- Schema trees -------------------------------------------------------------------

DocumentNode avro_required_field(std::string_view name, int64_t id, DocumentNode type) {
  // The field-id attribute ties an Avro field to its Iceberg field whatever its name is. There is
  // no union around the type, so the encoder writes such a field bare, without a branch number in
  // front.
  ObjectBuilder out;
  out.add("name", text_value(name)).add("field-id", int_value(id)).add("type", std::move(type));
  return std::move(out).build();
}

// The null branch comes first in the union, and the encoder counts on it: put_null writes branch 0
// and put_some branch 1. Avro also wants a field's default to fit the first branch, so the null
// default depends on the same order.
DocumentNode avro_optional_field(std::string_view name, int64_t id, DocumentNode type) {
  DocumentNode::Array branches;
  branches.push_back(text_value("null"));
  branches.push_back(std::move(type));
  ObjectBuilder out;
  out.add("name", text_value(name))
      .add("field-id", int_value(id))
      .add("type", DocumentNode::array(std::move(branches)))
      .add("default", DocumentNode::null());
  return std::move(out).build();
}

// Avro allows a named type to be defined once per schema, so each record passed here needs a name
// of its own within the schema it lands in.
DocumentNode avro_record_type(std::string_view name, DocumentNode::Array fields) {
  ObjectBuilder out;
  out.add("type", text_value("record")).add("name", text_value(name)).add("fields", DocumentNode::array(std::move(fields)));
  return std::move(out).build();
}

// The element id sits next to items because an array's element has no field object that could
// carry it.
DocumentNode avro_array_type(int64_t element_id, DocumentNode items) {
  ObjectBuilder out;
  out.add("type", text_value("array")).add("element-id", int_value(element_id)).add("items", std::move(items));
  return std::move(out).build();
}

// Avro's own map takes string keys only, so a map keyed by an integer field id is stored as an
// array of two-field records marked with logicalType map. AvroOut::opt_pairs writes this shape and
// read_pairs reads it by position, so the key must stay first and the value second.
DocumentNode avro_map_type(int64_t key_id, int64_t value_id, std::string_view value_type) {
  DocumentNode::Array kv;
  {
    ObjectBuilder key;
    key.add("name", text_value("key")).add("type", text_value("int")).add("field-id", int_value(key_id));
    kv.push_back(std::move(key).build());
    ObjectBuilder value;
    value.add("name", text_value("value")).add("type", text_value(value_type)).add("field-id", int_value(value_id));
    kv.push_back(std::move(value).build());
  }
  ObjectBuilder out;
  // The record's name is made from its two ids: 117 and 118 give k117_v118. Each map in the entry
  // schema has its own pair of ids, which keeps these names from clashing.
  out.add("type", text_value("array"))
      .add("items", avro_record_type(fmt::format("k{}_v{}", key_id, value_id), std::move(kv)))
      .add("logicalType", text_value("map"));
  return std::move(out).build();
}

// A logical type is an annotation: the bytes are those of the base type. That is why dates, times
// and timestamps can be written with put_long and are decoded as plain integers.
DocumentNode avro_logical_type(std::string_view base, std::string_view logical) {
  ObjectBuilder out;
  out.add("type", text_value(base)).add("logicalType", text_value(logical));
  return std::move(out).build();
}

// Builds a named fixed type for one partition column. An empty logical name or an absent decimal
// pair leaves out the matching attributes, as for a plain fixed column.
DocumentNode avro_fixed_type(int32_t field_id, std::string_view base, int64_t size, std::string_view logical,
                             std::optional<std::pair<int64_t, int64_t>> decimal) {
  // The field id keeps the names of two fixed columns apart. Avro names may not hold a minus sign,
  // so a negative id is spelled with n: -5 with base uuid gives partition_n5_uuid. Widening to 64
  // bits first keeps the negation from overflowing for the smallest 32-bit id.
  std::string name = field_id >= 0 ? fmt::format("partition_{}_{}", field_id, base)
                                   : fmt::format("partition_n{}_{}", -static_cast<int64_t>(field_id), base);
  ObjectBuilder out;
  out.add("type", text_value("fixed")).add("name", text_value(name)).add("size", int_value(size));
  if (!logical.empty()) out.add("logicalType", text_value(logical));
  if (decimal) out.add("precision", int_value(decimal->first)).add("scale", int_value(decimal->second));
  return std::move(out).build();
}

// The bytes of a decimal of precision P stored as fixed: the fewest n whose
// largest value 2^(8n-1) - 1 holds every P-digit number, that is whose
// whole digits (the floor of its decimal logarithm) are at least P.
int64_t decimal_fixed_size(int64_t precision) {
  // Entry n - 1 is the whole digits that n bytes hold. Precision 9 stops at n = 4, whose entry is
  // 9; precision 10 needs n = 5, whose entry is 11; precision 38 takes all 16 bytes. The table
  // must stay ascending, since the loop returns the first entry that is large enough.
  static constexpr int64_t kWholeDigits[16] = {2, 4, 6, 9, 11, 14, 16, 18, 21, 23, 26, 28, 31, 33, 35, 38};
  for (int64_t n = 1; n <= 16; ++n) {
    if (kWholeDigits[n - 1] >= precision) return n;
  }
  // Reached for a precision above 38 only, which partition_columns refuses before it calls this.
  return 16;
}

// How a partition column's value is written.
enum class WireKind : uint8_t { Boolean, Long, Float, Double, Bytes, Fixed };
// One partition column seen from both sides: avro_type goes into the schema, wire and fixed_size
// steer the encoder. Both are set together in partition_columns, so that the bytes written agree
// with the type declared.
struct PartitionColumn {
  Text name;
  int32_t field_id = 0;
  // Long also covers int, date, time and timestamp columns, since Avro writes int and long in the
  // same variable-length form.
  WireKind wire = WireKind::Long;
  // Stays 0 unless wire is Fixed; then it is the exact number of bytes each non-null value takes
  // in the row.
  int64_t fixed_size = 0;
  DocumentNode avro_type;
};

// Turns the partition struct into columns, in the struct's child order. That order is also the
// order of the values in DataFile::partition, which encode_entry pairs with the columns by
// position.
Result<std::vector<PartitionColumn>> partition_columns(const Field& partition) {
  std::vector<PartitionColumn> out;
  // A partition field that is not a struct counts as unpartitioned and gives no columns.
  // check_manifest_entry makes the same choice when it expects zero partition values.
  if (partition.tag() != DataTypeKindTag::Struct) return out;
  for (const Field& child : partition.dtype().struct_fields()) {
    KS_ASSIGN_OR_RETURN(std::optional<int32_t> id, field::field_parquet_field_id(child));
    // The id goes into the Avro field and into the names of fixed types, so a column without one
    // cannot be described.
    if (!id) return iceberg_codec_error(fmt::format("expected a field id on the partition column {}", child.name().view()));
    KS_ASSIGN_OR_RETURN(IcebergPrimitiveType type, iceberg_primitive_type(child.dtype()));
    // Starts as a Long column, so the cases below that set only avro_type are the ones written as
    // integers.
    PartitionColumn column{child.name(), *id, WireKind::Long, 0, DocumentNode()};
    switch (type.kind) {
      case IcebergKind::Boolean: column.wire = WireKind::Boolean; column.avro_type = text_value("boolean"); break;
      case IcebergKind::Int: column.avro_type = text_value("int"); break;
      case IcebergKind::Long: column.avro_type = text_value("long"); break;
      case IcebergKind::Float: column.wire = WireKind::Float; column.avro_type = text_value("float"); break;
      case IcebergKind::Double: column.wire = WireKind::Double; column.avro_type = text_value("double"); break;
      case IcebergKind::String: column.wire = WireKind::Bytes; column.avro_type = text_value("string"); break;
      case IcebergKind::Binary: column.wire = WireKind::Bytes; column.avro_type = text_value("bytes"); break;
      case IcebergKind::Date: column.avro_type = avro_logical_type("int", "date"); break;
      case IcebergKind::Time: column.avro_type = avro_logical_type("long", "time-micros"); break;
      case IcebergKind::Timestamp:
      case IcebergKind::Timestamptz: column.avro_type = avro_logical_type("long", "timestamp-micros"); break;
      case IcebergKind::TimestampNs:
      case IcebergKind::TimestamptzNs: column.avro_type = avro_logical_type("long", "timestamp-nanos"); break;
      case IcebergKind::Uuid:
        column.wire = WireKind::Fixed;
        column.fixed_size = 16;
        // The size appears twice, in the schema and in fixed_size. A reader takes exactly the
        // schema's number of bytes, so the two must be equal.
        column.avro_type = avro_fixed_type(*id, "uuid", 16, "uuid", std::nullopt);
        break;
      case IcebergKind::Fixed:
        column.wire = WireKind::Fixed;
        column.fixed_size = type.length;
        column.avro_type = avro_fixed_type(*id, "fixed", type.length, "", std::nullopt);
        break;
      case IcebergKind::Decimal: {
        // The bound of 38 is also the last entry of the table in decimal_fixed_size, so a
        // precision that passes here finds a size there.
        if (type.precision < 1 || type.precision > 38) {
          return Error::iceberg(Text::copy_unchecked(fmt::format(
              "ValidationException => Decimals with precision larger than {} are not supported: {}", 38,
              type.precision)));
        }
        column.wire = WireKind::Fixed;
        // The size follows from the precision alone: decimal(9, 2) takes 4 bytes and decimal(18,
        // 2) takes 8. The scale is recorded in the schema and has no effect on the bytes.
        column.fixed_size = decimal_fixed_size(type.precision);
        column.avro_type = avro_fixed_type(*id, "decimal", column.fixed_size, "decimal",
                                           std::pair<int64_t, int64_t>(type.precision, type.scale));
        break;
      }
      case IcebergKind::Unknown:
      case IcebergKind::Variant:
        return iceberg_codec_error(fmt::format("expected an Avro-encodable partition type on {}, got {}",
                                               child.name().view(), iceberg_primitive_text(type)));
    }
    out.push_back(std::move(column));
  }
  return out;
}

// Builds the row schema for one format version. The order of the push_back calls is the byte order
// of a row, so a field added, moved or made version-dependent here needs the same change in
// encode_entry.
Result<DocumentNode> entry_schema_from_columns(FormatVersion version, const std::vector<PartitionColumn>& columns) {
  bool v1 = version == FormatVersion::V1;
  bool v3 = version == FormatVersion::V3;
  DocumentNode::Array r2;
  // Version 1 has no content field. read_manifest then leaves the content of the DataFile as it
  // was initialised.
  if (!v1) r2.push_back(avro_required_field("content", 134, text_value("int")));
  r2.push_back(avro_required_field("file_path", 100, text_value("string")));
  r2.push_back(avro_required_field("file_format", 101, text_value("string")));
  DocumentNode::Array r102;
  // Partition values are optional fields, so encode_partition_value puts a branch number before
  // each of them.
  for (const PartitionColumn& c : columns) r102.push_back(avro_optional_field(c.name.view(), c.field_id, c.avro_type));
  r2.push_back(avro_required_field("partition", 102, avro_record_type("r102", std::move(r102))));
  r2.push_back(avro_required_field("record_count", 103, text_value("long")));
  r2.push_back(avro_required_field("file_size_in_bytes", 104, text_value("long")));
  // Version 1 requires this field though DataFile holds no such value; encode_entry fills it with
  // 0.
  if (v1) r2.push_back(avro_required_field("block_size_in_bytes", 105, text_value("long")));
  r2.push_back(avro_optional_field("column_sizes", 108, avro_map_type(117, 118, "long")));
  r2.push_back(avro_optional_field("value_counts", 109, avro_map_type(119, 120, "long")));
  r2.push_back(avro_optional_field("null_value_counts", 110, avro_map_type(121, 122, "long")));
  r2.push_back(avro_optional_field("nan_value_counts", 137, avro_map_type(138, 139, "long")));
  r2.push_back(avro_optional_field("lower_bounds", 125, avro_map_type(126, 127, "bytes")));
  r2.push_back(avro_optional_field("upper_bounds", 128, avro_map_type(129, 130, "bytes")));
  r2.push_back(avro_optional_field("key_metadata", 131, text_value("bytes")));
  r2.push_back(avro_optional_field("split_offsets", 132, avro_array_type(133, text_value("long"))));
  // The elements are declared long, while DataFile holds 32-bit ids, so encode_entry widens them
  // and read_manifest narrows them again.
  if (!v1) r2.push_back(avro_optional_field("equality_ids", 135, avro_array_type(136, text_value("long"))));
  r2.push_back(avro_optional_field("sort_order_id", 140, text_value("int")));
  // These four fields exist in version 3 only. check_manifest_entry refuses them for older
  // versions, where they would otherwise be dropped without notice.
  if (v3) {
    r2.push_back(avro_optional_field("first_row_id", 142, text_value("long")));
    r2.push_back(avro_optional_field("referenced_data_file", 143, text_value("string")));
    r2.push_back(avro_optional_field("content_offset", 144, text_value("long")));
    r2.push_back(avro_optional_field("content_size_in_bytes", 145, text_value("long")));
  }
  DocumentNode::Array entry;
  entry.push_back(avro_required_field("status", 0, text_value("int")));
  // In version 1 snapshot_id is required and bare. From version 2 it is nullable, as are the two
  // sequence numbers, so that an added entry can leave them out and take them later from its
  // manifest's list row.
  if (v1) {
    entry.push_back(avro_required_field("snapshot_id", 1, text_value("long")));
  } else {
    entry.push_back(avro_optional_field("snapshot_id", 1, text_value("long")));
    entry.push_back(avro_optional_field("sequence_number", 3, text_value("long")));
    entry.push_back(avro_optional_field("file_sequence_number", 4, text_value("long")));
  }
  entry.push_back(avro_required_field("data_file", 2, avro_record_type("r2", std::move(r2))));
  return avro_record_type("manifest_entry", std::move(entry));
}

// ---- Binary encoding ------------------------------------------------------------------

struct AvroOut {
  // Collects the encoded rows of one container. Nothing is taken back when a later value is
  // refused, so after an error the buffer holds a partial row and must be dropped, as both writers
  // do by returning at once.
  std::string out;
  void put_long(int64_t v) { avro::append_avro_long(out, v); }
  void put_bool(bool v) { out.push_back(v ? '\1' : '\0'); }
  // Avro string and bytes share this form: the length, then the raw bytes. Fixed values have no
  // length and must be appended to out directly.
  void put_bytes(std::string_view b) {
    put_long(static_cast<int64_t>(b.size()));
    out.append(b);
  }
  void put_float(float v) {
    // The bits are shifted out lowest byte first, so the result is little-endian, as Avro
    // requires, whatever the byte order of the host.
    uint32_t bits = std::bit_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
  }
  void put_double(double v) {
    uint64_t bits = std::bit_cast<uint64_t>(v);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
  }
  // Together with put_some this writes the branch number of a union, and holds only for unions
  // that list null first.
  void put_null() { put_long(0); }
  void put_some() { put_long(1); }
  // For an optional Avro int as well as a long, since both have the same encoding. An absent value
  // is the single branch number 0.
  void opt_long(const std::optional<int64_t>& v) {
    if (!v) return put_null();
    put_some();
    put_long(*v);
  }
  void opt_bytes(const std::optional<std::string>& v) {
    if (!v) return put_null();
    put_some();
    put_bytes(*v);
  }
  // Encodes the array of key/value records that avro_map_type declares. The pairs {(1, 10)} become
  // the longs 1 (branch), 1 (count), 1 (key), 10 (value) and 0 (end of the array).
  template <class V>
  void opt_pairs(const std::vector<std::pair<int32_t, V>>& pairs) {
    // An empty list is stored as null, not as an empty array, so the two cannot be told apart
    // later; read_pairs gives an empty vector for both.
    if (pairs.empty()) return put_null();
    put_some();
    put_long(static_cast<int64_t>(pairs.size()));
    for (const auto& [key, value] : pairs) {
      put_long(key);
      if constexpr (std::is_same_v<V, std::string>) {
        put_bytes(value);
      } else {
        put_long(value);
      }
    }
    // A block count of 0 ends an Avro array. Without it the reader would take the next field for
    // another block.
    put_long(0);
  }
  void long_array(std::span<const int64_t> values) {
    // An empty array is just the closing 0. A count of 0 written here as well would already end
    // the array, and the closing 0 would then be read as the next field. The list [4, 100] becomes
    // 2, 4, 100, 0.
    if (!values.empty()) {
      put_long(static_cast<int64_t>(values.size()));
      for (int64_t v : values) put_long(v);
    }
    put_long(0);
  }
};

std::string_view status_name(EntryStatus s) {
  switch (s) {
    case EntryStatus::Existing: return "Existing";
    case EntryStatus::Added: return "Added";
    case EntryStatus::Deleted: return "Deleted";
  }
  // Covers a value outside the three enumerators, so that a message can still be built.
  return "Added";
}

// Checks the id/count pairs of one statistics member. The ranges of all pairs are checked before
// duplicates are looked for, so (3, 1), (3, 2), (0, 5) is reported for the pair (0, 5) and not for
// the repeated 3.
Status check_counts(std::string_view member, const DataFile& f, const std::vector<std::pair<int32_t, int64_t>>& pairs) {
  for (const auto& [id, count] : pairs) {
    if (id < 1 || count < 0) {
      return iceberg_codec_error(fmt::format("expected positive field ids and non-negative {} for {}, got ({}, {})",
                                             member, f.path.view(), id, count));
    }
  }
  std::unordered_set<int32_t> seen;
  for (const auto& [id, count] : pairs) {
    if (!seen.insert(id).second) {
      return iceberg_codec_error(
          fmt::format("expected unique positive field ids in {} for {}, got {}", member, f.path.view(), id));
    }
  }
  return ok();
}

// The counterpart of check_counts for the bounds, whose values are byte strings with no range to
// check. Range and uniqueness are tested in one pass, so the first offending pair in list order is
// the one reported.
template <class Pairs>
Status check_ids(std::string_view member, const DataFile& f, const Pairs& pairs) {
  std::unordered_set<int32_t> seen;
  for (const auto& pair : pairs) {
    int32_t id = pair.first;
    if (id <= 0 || !seen.insert(id).second) {
      return iceberg_codec_error(
          fmt::format("expected unique positive field ids in {} for {}, got {}", member, f.path.view(), id));
    }
  }
  return ok();
}

// Writes one partition value as a nullable field: the branch number, then the value in the
// column's wire form. The variant must hold exactly the alternative the wire kind names; an
// int64_t for a Double column is refused rather than converted.
Status encode_partition_value(AvroOut& out, const PartitionColumn& column, const PartitionValue& value,
                              std::string_view path) {
  if (std::holds_alternative<std::monostate>(value)) {
    out.put_null();
    return ok();
  }
  auto refuse = [&] {
    return iceberg_codec_error(fmt::format("expected a partition value of the column's type for {} on {}",
                                           quoted(column.name.view()), path));
  };
  // The branch number goes out before the type is checked, so a refusal below leaves it in the
  // buffer. The caller has to abandon the buffer on error.
  out.put_some();
  switch (column.wire) {
    case WireKind::Boolean:
      if (!std::holds_alternative<bool>(value)) return refuse();
      out.put_bool(std::get<bool>(value));
      return ok();
    case WireKind::Long:
      if (!std::holds_alternative<int64_t>(value)) return refuse();
      out.put_long(std::get<int64_t>(value));
      return ok();
    case WireKind::Float:
      if (!std::holds_alternative<float>(value)) return refuse();
      out.put_float(std::get<float>(value));
      return ok();
    case WireKind::Double:
      if (!std::holds_alternative<double>(value)) return refuse();
      out.put_double(std::get<double>(value));
      return ok();
    case WireKind::Bytes:
      if (!std::holds_alternative<std::string>(value)) return refuse();
      out.put_bytes(std::get<std::string>(value));
      return ok();
    case WireKind::Fixed: {
      if (!std::holds_alternative<std::string>(value)) return refuse();
      const std::string& bytes = std::get<std::string>(value);
      // The usual case for uuid and fixed columns, and for a decimal that already has the full
      // width. It is also how an empty value passes when the fixed size is 0.
      if (static_cast<int64_t>(bytes.size()) == column.fixed_size) {
        out.out.append(bytes);
        return ok();
      }
      // A decimal's single-value bytes are its shortest two's complement:
      // widened by its sign to the fixed size.
      if (bytes.empty() || static_cast<int64_t>(bytes.size()) > column.fixed_size) return refuse();
      // The bytes are big-endian, so the padding goes in front and repeats the sign bit. With a
      // fixed size of 4, the byte 7B (123) becomes 00 00 00 7B, and FF (-1) becomes FF FF FF FF.
      // Reading bytes[0] needs the test for an empty value above.
      char fill = (static_cast<unsigned char>(bytes[0]) & 0x80) ? '\xff' : '\0';
      out.out.append(static_cast<std::size_t>(column.fixed_size) - bytes.size(), fill);
      out.out.append(bytes);
      return ok();
    }
  }
  return refuse();
}

// Appends one entry, field by field in the order of entry_schema_from_columns. It expects an entry
// that check_manifest_entry has accepted for the same version and partition, and columns built
// from that partition.
Status encode_entry(AvroOut& out, const ManifestEntry& e, FormatVersion version,
                    const std::vector<PartitionColumn>& columns) {
  const DataFile& f = e.data_file;
  bool v1 = version == FormatVersion::V1;
  // The numeric value of the enumerator is what gets stored; read_manifest casts the values 0 to 2
  // straight back.
  out.put_long(static_cast<int64_t>(e.status));
  if (v1) {
    // The version 1 field has no null branch, so a missing id cannot be written and has to be
    // refused here; check_manifest_entry does not test for it.
    if (!e.snapshot_id) {
      return iceberg_codec_error(fmt::format("expected a snapshot_id on an Iceberg v1 manifest entry for {}",
                                             f.path.view()));
    }
    out.put_long(*e.snapshot_id);
  } else {
    out.opt_long(e.snapshot_id);
    out.opt_long(e.sequence_number);
    out.opt_long(e.file_sequence_number);
  }
  if (!v1) out.put_long(f.content);
  out.put_bytes(f.path.view());
  out.put_bytes(f.file_format.view());
  // No bounds check on f.partition: its size was compared with the number of partition fields in
  // check_manifest_entry. A partition record adds no bytes of its own, so the values simply follow
  // each other.
  for (std::size_t i = 0; i < columns.size(); ++i) {
    KS_TRY(encode_partition_value(out, columns[i], f.partition[i], f.path.view()));
  }
  out.put_long(f.record_count);
  out.put_long(f.file_size_in_bytes);
  // Stands in for block_size_in_bytes, which the version 1 schema requires. Leaving it out would
  // shift all the fields after it.
  if (v1) out.put_long(0);
  out.opt_pairs(f.column_sizes);
  out.opt_pairs(f.value_counts);
  out.opt_pairs(f.null_value_counts);
  out.opt_pairs(f.nan_value_counts);
  out.opt_pairs(f.lower_bounds);
  out.opt_pairs(f.upper_bounds);
  out.opt_bytes(f.key_metadata);
  // Unlike the statistics above, split offsets are written as a present array even when the list
  // is empty.
  out.put_some();
  out.long_array(f.split_offsets);
  if (!v1) {
    // Absent ids become null. An empty list cannot arrive here, as check_manifest_entry refuses
    // it.
    if (!f.equality_ids) {
      out.put_null();
    } else {
      out.put_some();
      // long_array takes 64-bit values, so the ids are copied into a wider vector first.
      std::vector<int64_t> wide(f.equality_ids->begin(), f.equality_ids->end());
      out.long_array(wide);
    }
  }
  out.opt_long(f.sort_order_id ? std::optional<int64_t>(*f.sort_order_id) : std::nullopt);
  // Must match the version 3 block at the end of the r2 record in the schema, in the same order.
  if (version == FormatVersion::V3) {
    out.opt_long(f.first_row_id);
    out.opt_bytes(f.referenced_data_file ? std::optional<std::string>(std::string(f.referenced_data_file->view()))
                                         : std::nullopt);
    out.opt_long(f.content_offset);
    out.opt_long(f.content_size_in_bytes);
  }
  return ok();
}

Result<std::string> json_text(const DocumentNode& node) {
  std::string out;
  KS_TRY(json::write_document_json(out, node));
  return out;
}

// Wraps the encoded rows in a container. The payload has to hold exactly the given number of rows,
// back to back, encoded under this schema; nothing here compares them.
Result<std::string> container(const DocumentNode& schema, const std::string& payload, uint64_t rows,
                              const std::vector<std::pair<std::string, std::string>>& pairs) {
  KS_ASSIGN_OR_RETURN(std::string schema_text, json_text(schema));
  std::vector<avro::MetadataPair> metadata;
  metadata.reserve(pairs.size());
  for (const auto& [k, v] : pairs) metadata.emplace_back(k, v);
  return avro::encode_avro_container(schema_text, payload, rows, metadata);
}

// An absent number is stored as the word null, so the key stays present in the list's metadata.
std::string optional_text(std::optional<int64_t> v) { return v ? fmt::format("{}", *v) : std::string("null"); }

// ---- Manifest list rows ---------------------------------------------------------------

Status encode_manifest_file(AvroOut& out, const ManifestFile& m, FormatVersion version) {
  // Appends one manifest-list row in the field order of manifest_list_schema. check_manifest_file
  // must have accepted the row for this version, as it guarantees the counts dereferenced below.
  bool v1 = version == FormatVersion::V1;
  out.put_bytes(m.path.view());
  out.put_long(m.length);
  out.put_long(m.partition_spec_id);
  if (!v1) {
    out.put_long(m.content);
    out.put_long(m.sequence_number);
    out.put_long(m.min_sequence_number);
  }
  out.put_long(m.added_snapshot_id);
  // Widens the 32-bit file counts so that all six counts fit one array and one loop. The bytes do
  // not change, because Avro int and long are encoded alike.
  auto count32 = [](const std::optional<int32_t>& v) { return v ? std::optional<int64_t>(*v) : std::nullopt; };
  const std::optional<int64_t> counts[] = {count32(m.added_files_count), count32(m.existing_files_count),
                                           count32(m.deleted_files_count), m.added_rows_count,
                                           m.existing_rows_count, m.deleted_rows_count};
  for (const auto& c : counts) {
    // Version 1 declares the counts nullable, so each gets a branch number. From version 2 they
    // are required and go out bare; dereferencing is sound because check_manifest_file refuses a
    // null count there.
    if (v1) {
      out.opt_long(c);
    } else {
      out.put_long(*c);
    }
  }
  if (m.partitions.empty()) {
    // No summaries, as for an unpartitioned table, are stored as null and not as an empty array.
    out.put_null();
  } else {
    out.put_some();
    out.put_long(static_cast<int64_t>(m.partitions.size()));
    for (const PartitionFieldSummary& s : m.partitions) {
      out.put_bool(s.contains_null);
      // contains_nan has three states: true, false and not known. Not known is written as null, so
      // that it does not read back as false.
      if (!s.contains_nan) {
        out.put_null();
      } else {
        out.put_some();
        out.put_bool(*s.contains_nan);
      }
      out.opt_bytes(s.lower_bound);
      out.opt_bytes(s.upper_bound);
    }
    out.put_long(0);
  }
  out.opt_bytes(m.key_metadata);
  if (version == FormatVersion::V3) out.opt_long(m.first_row_id);
  return ok();
}

// ---- Reading --------------------------------------------------------------------------

// A writer schema compiled for decoding.
enum class RKind : uint8_t { Null, Boolean, Int, Long, Float, Double, Bytes, String, Fixed, Record, Array, Map, Union, Enum };
// One type of the compiled schema. Which members count depends on kind; the rest keep their
// defaults. Child types are held as indexes into RSchema::nodes, which lets a record refer to
// itself without any question of ownership.
struct RNode {
  RKind kind = RKind::Null;
  uint64_t size = 0;                                    // fixed
  std::vector<std::pair<std::string, std::size_t>> fields{};  // record: name, node index
  std::vector<std::size_t> branches{};                    // union
  std::size_t items = 0;                                // array items, map values
};

// The compiled schema of a file. It has to stay in place while its rows are decoded, because
// Decoder and FieldIndex refer into it.
struct RSchema {
  // Appending to the end of a deque leaves references to existing nodes valid, which a vector
  // would not promise.
  std::deque<RNode> nodes;
  // Records, fixed types and enums by the name as written in the schema. A repeated name
  // overwrites the earlier one for the references that follow.
  std::unordered_map<std::string, std::size_t> named;
};

Error manifest_read_error(std::string_view what) {
  return iceberg_codec_error(fmt::format("expected a readable Iceberg manifest, got {}", what));
}

// Compiles one JSON schema node and returns the index of its node. A string is a primitive or a
// reference to a name already defined, an array is a union, and an object is a complex type or a
// wrapper around another type.
Result<std::size_t> compile_node(RSchema& schema, const DocumentNode& node, uint64_t depth) {
  // Bounds the recursion on a deeply nested schema. The root has depth 0, so a node at depth 65 is
  // refused.
  if (depth > 64) return manifest_read_error("a schema nested too deeply");
  if (node.kind() == NodeKind::String) {
    std::string_view name = node.as_string().view();
    static const std::pair<std::string_view, RKind> kPrimitive[] = {
        {"null", RKind::Null},     {"boolean", RKind::Boolean}, {"int", RKind::Int},      {"long", RKind::Long},
        {"float", RKind::Float},   {"double", RKind::Double},   {"bytes", RKind::Bytes},  {"string", RKind::String},
    };
    for (const auto& [n, k] : kPrimitive) {
      if (name == n) {
        // Each mention of a primitive gets its own node. Nothing is shared, which costs a little
        // space but needs no lookup.
        schema.nodes.push_back(RNode{k});
        return schema.nodes.size() - 1;
      }
    }
    auto it = schema.named.find(std::string(name));
    // Definitions are registered as they are met, so a name used before its definition counts as
    // unknown.
    if (it == schema.named.end()) return manifest_read_error(fmt::format("the unknown type {}", quoted(name)));
    return it->second;
  }
  if (node.kind() == NodeKind::Array) {
    std::vector<std::size_t> branches;
    for (const DocumentNode& branch : node.as_array()) {
      KS_ASSIGN_OR_RETURN(std::size_t b, compile_node(schema, branch, depth + 1));
      branches.push_back(b);
    }
    // The branches were compiled first, so the union node is the last one in the deque and back()
    // is the right node to fill in.
    schema.nodes.push_back(RNode{RKind::Union});
    schema.nodes.back().branches = std::move(branches);
    return schema.nodes.size() - 1;
  }
  if (node.kind() != NodeKind::Object) return manifest_read_error("a schema node that is not a type");
  const Text* type = member_string(node, "type");
  // The type member is not a string here: it is missing, or it is itself a whole type, as in
  // {"type": {"type": "array", ...}}. In the second case the wrapper is dropped and the inner type
  // is compiled.
  if (type == nullptr) {
    const DocumentNode* inner = node.find("type");
    if (inner == nullptr) return manifest_read_error("a schema node without a type");
    return compile_node(schema, *inner, depth + 1);
  }
  std::string_view t = type->view();
  if (t == "record") {
    // The record takes its place and registers its name before its fields are compiled, so that a
    // field may refer back to the enclosing record. A reference just returns the index, which ends
    // the recursion.
    std::size_t index = schema.nodes.size();
    schema.nodes.push_back(RNode{RKind::Record});
    if (const Text* name = member_string(node, "name")) schema.named[std::string(name->view())] = index;
    const DocumentNode* fields = node.find("fields");
    if (fields == nullptr || fields->kind() != NodeKind::Array) return manifest_read_error("a record without fields");
    std::vector<std::pair<std::string, std::size_t>> compiled;
    for (const DocumentNode& field : fields->as_array()) {
      const Text* name = member_string(field, "name");
      const DocumentNode* field_type = field.find("type");
      if (name == nullptr || field_type == nullptr) return manifest_read_error("a record field without name or type");
      KS_ASSIGN_OR_RETURN(std::size_t f, compile_node(schema, *field_type, depth + 1));
      compiled.emplace_back(std::string(name->view()), f);
    }
    // The node has to be reached by its index: compiling the fields has appended other nodes, so
    // back() would now be one of those.
    schema.nodes[index].fields = std::move(compiled);
    return index;
  }
  if (t == "array" || t == "map") {
    // Avro names the element type items for an array and values for a map. Map keys are strings by
    // definition and have no type in the schema.
    const DocumentNode* inner = node.find(t == "array" ? "items" : "values");
    if (inner == nullptr) return manifest_read_error("an array or map without its item type");
    KS_ASSIGN_OR_RETURN(std::size_t items, compile_node(schema, *inner, depth + 1));
    schema.nodes.push_back(RNode{t == "array" ? RKind::Array : RKind::Map});
    schema.nodes.back().items = items;
    return schema.nodes.size() - 1;
  }
  if (t == "fixed") {
    std::optional<int64_t> size = member_int64(node, "size");
    // A negative size would turn into a huge unsigned number in the cast below.
    if (!size || *size < 0) return manifest_read_error("a fixed type without a size");
    schema.nodes.push_back(RNode{RKind::Fixed, static_cast<uint64_t>(*size)});
    if (const Text* name = member_string(node, "name")) schema.named[std::string(name->view())] = schema.nodes.size() - 1;
    return schema.nodes.size() - 1;
  }
  if (t == "enum") {
    // An enum's symbols are not kept, because its value is decoded as the symbol's position and is
    // never turned into text here.
    schema.nodes.push_back(RNode{RKind::Enum});
    if (const Text* name = member_string(node, "name")) schema.named[std::string(name->view())] = schema.nodes.size() - 1;
    return schema.nodes.size() - 1;
  }
  // A primitive with attributes (logical types ride on it).
  return compile_node(schema, *node.find("type"), depth + 1);
}

// One decoded datum. Bytes point into the block being read.
struct AValue {
  // Tells which of the members below holds the value. For a union it is the kind of the chosen
  // branch, so Null here means a null value.
  RKind kind = RKind::Null;
  bool boolean = false;
  int64_t integer = 0;
  double real = 0;
  // Floats have their own member so that partition_value_of can return a float and not a double.
  float single = 0;
  // A view into the decoded block, so whoever keeps the value longer than the block has to copy
  // it.
  std::string_view bytes;
  std::vector<AValue> items;  // record fields in schema order, array items, map pairs (key, value)
};

// Decodes the rows of one block by walking the compiled schema. All reads share one cursor, so a
// value read with the wrong type shifts everything after it. The schema is held by reference and
// must outlive the decoder.
struct Decoder {
  const RSchema& schema;
  avro::AvroCursor cursor;

  // Reads the item count that opens an array or map block. A count of 0 passes and tells the
  // caller that the array has ended.
  Result<uint64_t> count() {
    KS_ASSIGN_OR_RETURN(avro::AvroBlockCount block, avro::read_avro_block_count(cursor));
    // Every item takes at least one byte here: a count beyond the bytes
    // left cannot be honest and is refused before anything is reserved.
    if (block.count > cursor.remaining()) return manifest_read_error("an array count beyond the bytes present");
    return block.count;
  }

  // Decodes one datum of the type at the given index into out, advancing the cursor. On an error
  // out is left half filled, so the caller has to drop it.
  Status read(std::size_t index, AValue& out, uint64_t depth) {
    // Needed besides the limit in compile_node: a record that contains itself compiles to a finite
    // schema, yet decoding it could go on without using up a single byte.
    if (depth > 64) return manifest_read_error("a datum nested too deeply");
    const RNode& node = schema.nodes[index];
    out.kind = node.kind;
    switch (node.kind) {
      case RKind::Null: return ok();
      case RKind::Boolean: {
        KS_ASSIGN_OR_RETURN(std::string_view b, avro::take_avro_bytes(cursor, 1));
        // A byte other than 0 counts as true.
        out.boolean = b[0] != 0;
        return ok();
      }
      // Int, Long and Enum are all read at 64 bits. Where a 32-bit result is needed, the range is
      // checked later, by narrow32, read_pairs or count32.
      case RKind::Int:
      case RKind::Long:
      case RKind::Enum: {
        KS_ASSIGN_OR_RETURN(out.integer, avro::read_avro_long(cursor));
        return ok();
      }
      case RKind::Float: {
        KS_ASSIGN_OR_RETURN(out.single, avro::read_avro_float(cursor));
        return ok();
      }
      case RKind::Double: {
        KS_ASSIGN_OR_RETURN(out.real, avro::read_avro_double(cursor));
        return ok();
      }
      case RKind::Bytes:
      case RKind::String: {
        KS_ASSIGN_OR_RETURN(out.bytes, avro::read_avro_bytes(cursor));
        return ok();
      }
      case RKind::Fixed: {
        // A fixed value has no length in front; its size comes from the schema alone.
        KS_ASSIGN_OR_RETURN(out.bytes, avro::take_avro_bytes(cursor, node.size));
        return ok();
      }
      case RKind::Record: {
        // The items line up with the schema's fields by position, and FieldIndex::get relies on
        // that. Resizing before the loop keeps out.items[i] in place while it is filled.
        out.items.resize(node.fields.size());
        for (std::size_t i = 0; i < node.fields.size(); ++i) KS_TRY(read(node.fields[i].second, out.items[i], depth + 1));
        return ok();
      }
      case RKind::Union: {
        KS_ASSIGN_OR_RETURN(int64_t branch, avro::read_avro_long(cursor));
        // Both ends are checked because the number comes straight from the file and is used as an
        // index next.
        if (branch < 0 || static_cast<uint64_t>(branch) >= node.branches.size()) {
          return manifest_read_error(fmt::format("union branch {} of {}", branch, node.branches.size()));
        }
        // Reads into the same out, which replaces the Union kind set above with that of the
        // branch. Callers therefore see the value itself or Null, and do not need to know that the
        // field was nullable.
        return read(node.branches[static_cast<std::size_t>(branch)], out, depth + 1);
      }
      case RKind::Array:
      case RKind::Map: {
        out.items.clear();
        // An Avro array is a series of blocks, each with its own count, closed by a count of 0.
        // Items of all blocks are gathered into one list.
        for (;;) {
          KS_ASSIGN_OR_RETURN(uint64_t n, count());
          if (n == 0) break;
          for (uint64_t i = 0; i < n; ++i) {
            // A map entry takes two places in items, the key and then its value, so the list is
            // twice as long as the map.
            if (node.kind == RKind::Map) {
              AValue key;
              key.kind = RKind::String;
              KS_ASSIGN_OR_RETURN(key.bytes, avro::read_avro_bytes(cursor));
              out.items.push_back(std::move(key));
            }
            out.items.emplace_back();
            // The new item can be filled in place: the nested read changes that item only, so
            // out.items does not grow and move it meanwhile.
            KS_TRY(read(node.items, out.items.back(), depth + 1));
          }
        }
        return ok();
      }
    }
    return ok();
  }
};

// Field positions of a compiled record by name.
struct FieldIndex {
  // The keys are views of the names inside the compiled schema, so an index must not be used once
  // that schema is gone.
  std::unordered_map<std::string_view, std::size_t> by_name;
  explicit FieldIndex(const RNode& record) {
    // emplace keeps the first entry, so for a repeated field name the earliest position wins.
    for (std::size_t i = 0; i < record.fields.size(); ++i) by_name.emplace(record.fields[i].first, i);
  }
  // Returns nullptr both for a field the schema does not have and for one whose value is null.
  // Readers of different format versions need this: version 1 files lack fields that are merely
  // null in later ones.
  const AValue* get(const AValue& value, std::string_view name) const {
    auto it = by_name.find(name);
    // The size test covers a value that is not the record this index was built from, for instance
    // another branch of a union, whose items may be fewer or none.
    if (it == by_name.end() || it->second >= value.items.size()) return nullptr;
    const AValue* v = &value.items[it->second];
    return v->kind == RKind::Null ? nullptr : v;
  }
};

// The record node a field of `record` holds, through a union with null.
const RNode* record_of(const RSchema& schema, const RNode& record, std::string_view name) {
  // Finds the record type behind a field, so that a FieldIndex can be built for it. The result is
  // nullptr when the field is missing or does not lead to a record.
  for (const auto& [n, index] : record.fields) {
    if (n != name) continue;
    const RNode* node = &schema.nodes[index];
    // Takes the last branch that is not null. Reassigning node inside the loop does no harm, since
    // the loop already holds the branch list it started with.
    if (node->kind == RKind::Union) {
      for (std::size_t b : node->branches) {
        if (schema.nodes[b].kind != RKind::Null) node = &schema.nodes[b];
      }
    }
    // An array stands for its item type: for the partitions field of a manifest list this leads
    // through the union and the array to the summary record.
    if (node->kind == RKind::Array) node = &schema.nodes[node->items];
    return node->kind == RKind::Record ? node : nullptr;
  }
  return nullptr;
}

// Pairs with FieldIndex::get, so that a missing field and a null one both become an empty
// optional.
std::optional<int64_t> opt_int(const AValue* v) {
  if (v == nullptr) return std::nullopt;
  return v->integer;
}

// Refuses a value outside 32 bits instead of cutting it: 4294967297 would otherwise turn into 1, a
// valid-looking id of something else.
Result<int32_t> narrow32(int64_t v, std::string_view what) {
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    return manifest_read_error(fmt::format("a {} of {} beyond 32 bits", what, v));
  }
  return static_cast<int32_t>(v);
}

// One statistics member of entry `entry`: an array of key/value records with
// positive, unique 32-bit field ids.
template <class V>
Result<std::vector<std::pair<int32_t, V>>> read_pairs(const AValue* v, std::string_view member, uint64_t entry) {
  std::vector<std::pair<int32_t, V>> out;
  // A missing or null member means no statistics and gives the same empty vector as an empty
  // array.
  if (v == nullptr) return out;
  if (v->kind != RKind::Array) {
    return iceberg_codec_error(fmt::format("expected {} as an Avro pair array in manifest entry {}", member, entry));
  }
  std::unordered_set<int32_t> seen;
  for (std::size_t i = 0; i < v->items.size(); ++i) {
    const AValue& kv = v->items[i];
    // The key is taken as the first field of each pair by position, not by name, so a writer may
    // call it something else. The size is tested before items[0] is looked at.
    bool integer_key = kv.kind == RKind::Record && !kv.items.empty() &&
                       (kv.items[0].kind == RKind::Int || kv.items[0].kind == RKind::Long);
    if (!integer_key || kv.items[0].integer < std::numeric_limits<int32_t>::min() ||
        kv.items[0].integer > std::numeric_limits<int32_t>::max()) {
      return iceberg_codec_error(fmt::format("expected an i32 field id in {}[{}] of manifest entry {}", member, i, entry));
    }
    auto key = static_cast<int32_t>(kv.items[0].integer);
    if (key < 1) {
      return iceberg_codec_error(
          fmt::format("expected a positive field id in {}[{}] of manifest entry {}, got {}", member, i, entry, key));
    }
    // A repeated id would leave two values for one column, with nothing to say which of them
    // holds.
    if (!seen.insert(key).second) {
      return iceberg_codec_error(
          fmt::format("expected unique field ids in {} of manifest entry {}, got duplicate {}", member, entry, key));
    }
    // Tested apart from the key, so that a pair whose value is missing or null gets its own
    // message.
    if (kv.items.size() < 2 || kv.items[1].kind == RKind::Null) {
      return error_iceberg_entry_value(member, i, entry);
    }
    const AValue& value = kv.items[1];
    if constexpr (std::is_same_v<V, std::string>) {
      // Bounds may be stored as bytes or fixed. A string value is refused, although it would
      // decode to the same view.
      if (value.kind != RKind::Bytes && value.kind != RKind::Fixed) {
        return iceberg_codec_error(fmt::format("expected bytes in {}[{}] of manifest entry {}", member, i, entry));
      }
      // The copy is needed, as the view ends with the block.
      out.emplace_back(key, std::string(value.bytes));
    } else {
      if (value.kind != RKind::Int && value.kind != RKind::Long) {
        return error_iceberg_entry_count(member, i, entry);
      }
      if (value.integer < 0) {
        return iceberg_codec_error(fmt::format("expected a non-negative count in {}[{}] of manifest entry {}, got {}",
                                               member, i, entry, value.integer));
      }
      out.emplace_back(key, value.integer);
    }
  }
  return out;
}

// Maps a decoded value to the variant DataFile::partition holds, going by the kind in the file.
// All integer kinds become int64_t, the alternative that encode_partition_value expects for Long
// columns, so dates and timestamps come back as plain numbers.
PartitionValue partition_value_of(const AValue& v) {
  switch (v.kind) {
    case RKind::Null: return std::monostate{};
    case RKind::Boolean: return v.boolean;
    case RKind::Int:
    case RKind::Long:
    case RKind::Enum: return v.integer;
    case RKind::Float: return v.single;
    case RKind::Double: return v.real;
    // Strings, bytes and fixed values are copied out of the block. A decimal keeps its full stored
    // width: 7B written as 00 00 00 7B comes back as those four bytes, which
    // encode_partition_value would then append unchanged.
    default: return std::string(v.bytes);
  }
}

// What remains of a container once its rows have been handled: the header, the compiled schema and
// the index of the row type in it.
struct Container {
  avro::ContainerHeader header;
  RSchema schema;
  std::size_t root = 0;
};

// Reads a whole stored container, handing each row to `row`.
template <class Row>
Result<Container> read_container(std::string_view bytes, std::string_view what, Row&& row) {
  // Checked first, before any of the input is parsed. The what argument only names the kind of
  // file in the message.
  if (bytes.size() > kManifestReadCap) {
    return iceberg_codec_error(
        fmt::format("expected an Iceberg {} of at most {} bytes, got {}", what, kManifestReadCap, bytes.size()));
  }
  Container c;
  json::DocumentLimits limits;
  limits.max_input_bytes = kManifestReadCap;
  // Fills c.schema and c.root, which decode uses, so it has to run before the first block is
  // decoded.
  auto compile = [&](std::string_view schema_text, const json::DocumentLimits& l) -> Status {
    KS_ASSIGN_OR_RETURN(DocumentNode document, json::parse_json_document(schema_text, l));
    KS_ASSIGN_OR_RETURN(c.root, compile_node(c.schema, document, 0));
    // The row callbacks look fields up by name, which makes sense for a record only.
    if (c.schema.nodes[c.root].kind != RKind::Record) return manifest_read_error("a row schema that is not a record");
    return ok();
  };
  auto decode = [&](uint64_t count, std::string_view payload) -> Result<uint64_t> {
    Decoder decoder{c.schema, avro::AvroCursor{payload, 0}};
    for (uint64_t i = 0; i < count; ++i) {
      // A fresh value for each row, so nothing from one row can show up in the next.
      AValue value;
      KS_TRY(decoder.read(c.root, value, 0));
      // The row's bytes still point into payload, so the callback must copy what it wants to keep.
      // An error from it stops the whole read.
      KS_TRY(row(c, value));
    }
    // Reports how many bytes the counted rows took up, for the caller to compare with the block's
    // length.
    return decoder.cursor.position;
  };
  // c.header is assigned only after the walk has ended. A row callback gets c while its header is
  // still empty and may use only the schema and root.
  KS_ASSIGN_OR_RETURN(c.header, avro::walk_avro_container(bytes, limits, compile, decode));
  return c;
}

// Gives nullopt when the header has no format-version or one other than 1, 2 or 3. The spelling
// has to be exact; blanks are not trimmed here.
std::optional<FormatVersion> header_version(const avro::ContainerHeader& header) {
  for (const auto& [k, v] : header.metadata) {
    if (k.view() == "format-version") {
      if (v.view() == "1") return FormatVersion::V1;
      if (v.view() == "2") return FormatVersion::V2;
      if (v.view() == "3") return FormatVersion::V3;
    }
  }
  return std::nullopt;
}

}  // namespace

// Derives the type of the partition tuple from the spec and the table schema, one child per
// partition field in spec order. write_manifest builds both the Avro schema and the column
// encoders from this result.
Result<Field> partition_struct_field(const PartitionSpec& spec, const Field& schema) {
  std::vector<Field> children;
  children.reserve(spec.fields.size());
  for (const PartitionField& pf : spec.fields) {
    KS_TRY(check_transform(pf.transform));
    // Whether a missing source column matters depends on the transform, so the lookup itself does
    // not fail.
    std::optional<Field> source = field::field_by_parquet_field_id(schema, pf.source_id);
    DataType dtype;
    switch (pf.transform.kind) {
      // These transforms have a result type of their own, whatever the source type is. Their
      // source column is still checked below.
      case TransformKind::Bucket:
      case TransformKind::Year:
      case TransformKind::Month:
      case TransformKind::Hour: dtype = DataType::of(DataTypeKindTag::Int32); break;
      case TransformKind::Day: dtype = DataType::of(DataTypeKindTag::Date32); break;
      case TransformKind::Unknown: dtype = DataType::of(DataTypeKindTag::Utf8String); break;
      // The remaining transforms keep the type of the source column, so here the source is needed
      // even to name a type, for the void transform too.
      default:
        if (!source) {
          return iceberg_codec_error(
              fmt::format("expected a schema column with field id {} to partition on, got none", pf.source_id));
        }
        dtype = source->dtype();
    }
    // An unknown transform cannot be judged against a type, and the void one is exempt. For the
    // others the source must exist and the transform must fit its type, so a spec that cannot work
    // fails before any entry is encoded.
    if (pf.transform.kind != TransformKind::Unknown && pf.transform.kind != TransformKind::Void) {
      if (!source) {
        return iceberg_codec_error(
            fmt::format("expected a schema column with field id {} to partition on, got none", pf.source_id));
      }
      KS_ASSIGN_OR_RETURN(IcebergPrimitiveType primitive, iceberg_primitive_type(source->dtype()));
      if (!transform_applies(pf.transform, primitive)) {
        return Error::iceberg(Text::copy_unchecked(fmt::format("DataInvalid => Invalid source type {} for transform: {}",
                                                               iceberg_primitive_text(primitive),
                                                               transform_text(pf.transform))));
      }
    }
    Field child = field::new_field(pf.name, std::move(dtype), true);
    // This is the partition field's own id, not the id of its source column. partition_columns
    // reads it back and refuses a column that has none.
    KS_TRY(field::set_field_parquet_field_id(child, pf.field_id));
    children.push_back(std::move(child));
  }
  KS_ASSIGN_OR_RETURN(DataType type, datatype::struct_type_from_fields(std::move(children)));
  return field::new_field("partition", std::move(type), false);
}

Result<DocumentNode> manifest_entry_schema(FormatVersion version, const Field& partition) {
  KS_ASSIGN_OR_RETURN(std::vector<PartitionColumn> columns, partition_columns(partition));
  return entry_schema_from_columns(version, columns);
}

// Builds the schema of a manifest-list row. The order of the fields is the byte order that
// encode_manifest_file follows, and the versions differ in the same places in both functions.
DocumentNode manifest_list_schema(FormatVersion version) {
  bool v1 = version == FormatVersion::V1;
  DocumentNode::Array summary;
  summary.push_back(avro_required_field("contains_null", 509, text_value("boolean")));
  summary.push_back(avro_optional_field("contains_nan", 518, text_value("boolean")));
  summary.push_back(avro_optional_field("lower_bound", 510, text_value("bytes")));
  summary.push_back(avro_optional_field("upper_bound", 511, text_value("bytes")));
  DocumentNode::Array fields;
  fields.push_back(avro_required_field("manifest_path", 500, text_value("string")));
  fields.push_back(avro_required_field("manifest_length", 501, text_value("long")));
  fields.push_back(avro_required_field("partition_spec_id", 502, text_value("int")));
  if (!v1) {
    fields.push_back(avro_required_field("content", 517, text_value("int")));
    fields.push_back(avro_required_field("sequence_number", 515, text_value("long")));
    fields.push_back(avro_required_field("min_sequence_number", 516, text_value("long")));
  }
  fields.push_back(avro_required_field("added_snapshot_id", 503, text_value("long")));
  // The three file counts have another name in version 1, while the field ids are the same: id 504
  // is added_data_files_count there and added_files_count from version 2. read_manifest_list
  // accepts either name.
  const std::tuple<std::string_view, std::string_view, int64_t, std::string_view> counts[] = {
      {"added_files_count", "added_data_files_count", 504, "int"},
      {"existing_files_count", "existing_data_files_count", 505, "int"},
      {"deleted_files_count", "deleted_data_files_count", 506, "int"},
      {"added_rows_count", "added_rows_count", 512, "long"},
      {"existing_rows_count", "existing_rows_count", 513, "long"},
      {"deleted_rows_count", "deleted_rows_count", 514, "long"},
  };
  for (const auto& [name, v1_name, id, type] : counts) {
    // The counts may be null in version 1 and are required later. This decides whether a branch
    // number precedes each count in the row.
    fields.push_back(v1 ? avro_optional_field(v1_name, id, text_value(type))
                        : avro_required_field(name, id, text_value(type)));
  }
  fields.push_back(
      avro_optional_field("partitions", 507, avro_array_type(508, avro_record_type("r508", std::move(summary)))));
  fields.push_back(avro_optional_field("key_metadata", 519, text_value("bytes")));
  if (version == FormatVersion::V3) fields.push_back(avro_optional_field("first_row_id", 520, text_value("long")));
  return avro_record_type("manifest_file", std::move(fields));
}

// Checks one entry against the rules of the format version before it is encoded. The first broken
// rule is the one reported, so the order of the tests decides which message a caller sees. Nothing
// is changed in the entry.
Status check_manifest_entry(const ManifestEntry& e, FormatVersion version, const Field& partition) {
  const DataFile& f = e.data_file;
  std::string_view path = f.path.view();
  if (f.content > 2) {
    return iceberg_codec_error(fmt::format("expected data-file content 0, 1, or 2, got {} for {}", f.content, path));
  }
  if (f.record_count < 0 || f.file_size_in_bytes < 0) {
    return iceberg_codec_error(fmt::format("expected non-negative record count and file size for {}, got {} and {}",
                                           path, f.record_count, f.file_size_in_bytes));
  }
  KS_TRY(check_counts("column_sizes", f, f.column_sizes));
  KS_TRY(check_counts("value_counts", f, f.value_counts));
  KS_TRY(check_counts("null_value_counts", f, f.null_value_counts));
  KS_TRY(check_counts("nan_value_counts", f, f.nan_value_counts));
  KS_TRY(check_ids("lower_bounds", f, f.lower_bounds));
  KS_TRY(check_ids("upper_bounds", f, f.upper_bounds));
  for (std::size_t i = 0; i < f.split_offsets.size(); ++i) {
    // Strictly ascending: [4, 100] passes, while [4, 4] and [100, 4] are refused. read_manifest
    // applies the same rule to stored offsets.
    if (f.split_offsets[i] < 0 || (i > 0 && f.split_offsets[i] <= f.split_offsets[i - 1])) {
      return iceberg_codec_error(fmt::format("expected non-negative ascending split_offsets for {}, got [{}]", path,
                                             fmt::join(f.split_offsets, ", ")));
    }
  }
  if (f.equality_ids) {
    // Content 2 and equality_ids go together: a file with the ids must have that content, and the
    // branch further down refuses that content without the ids.
    if (f.content != 2) {
      return iceberg_codec_error(
          fmt::format("expected equality_ids only on equality-delete files, got content {} for {}", f.content, path));
    }
    if (f.equality_ids->empty()) {
      return iceberg_codec_error(fmt::format("expected non-empty equality_ids for equality-delete file {}", path));
    }
    std::unordered_set<int32_t> seen;
    for (int32_t id : *f.equality_ids) {
      if (id < 1 || !seen.insert(id).second) {
        return iceberg_codec_error(
            fmt::format("expected unique positive field ids in equality_ids for {}, got {}", quoted(path), id));
      }
    }
  } else if (f.content == 2) {
    return iceberg_codec_error(fmt::format("expected non-empty equality_ids for equality-delete file {}", path));
  } else if (f.content == 1 && f.sort_order_id) {
    // Reached for content 1 without equality ids. Data files and equality deletes may carry a sort
    // order.
    return iceberg_codec_error(fmt::format("expected no sort_order_id on position-delete file {}", path));
  }
  if (f.first_row_id) {
    if (*f.first_row_id < 0) {
      return iceberg_codec_error(fmt::format("expected a non-negative first_row_id for {}, got {}", path, *f.first_row_id));
    }
    // Row ids are given to the rows of data files, so a delete file has none to start from.
    if (f.content != 0) {
      return iceberg_codec_error(
          fmt::format("expected first_row_id only on a data file, got content {} for {}", f.content, path));
    }
  }
  if (f.file_format.view() == "PUFFIN") {
    // A Puffin file here is a deletion vector: it must name the data file it applies to and the
    // place and length of its blob. All the parts have to be present, since a vector lacking one
    // of them could not be located or applied.
    bool vector = f.content == 1 && f.referenced_data_file && f.content_offset && *f.content_offset >= 0 &&
                  f.content_size_in_bytes && *f.content_size_in_bytes >= 0;
    if (!vector) {
      return iceberg_codec_error(fmt::format(
          "expected a Puffin position-delete file with referenced_data_file, non-negative content_offset, and "
          "non-negative content_size_in_bytes, got {}",
          path));
    }
  } else if (f.referenced_data_file || f.content_offset || f.content_size_in_bytes) {
    // The reverse rule: with another file format these three fields have no meaning, and a single
    // one of them is enough to be refused.
    return iceberg_codec_error(fmt::format("expected deletion-vector fields only on Puffin files, got {}", path));
  }
  int v = static_cast<int>(version);
  if (version == FormatVersion::V1) {
    // The version 1 row has no content field, so a delete file written there would read back as a
    // data file.
    if (f.content != 0) {
      return iceberg_codec_error(
          fmt::format("expected only data files in an Iceberg v1 manifest, got content {} for {}", f.content, path));
    }
    if (e.sequence_number || e.file_sequence_number) {
      return iceberg_codec_error(fmt::format("expected no entry sequence numbers in an Iceberg v1 manifest for {}", path));
    }
  } else if (e.status != EntryStatus::Added && (!e.snapshot_id || !e.sequence_number || !e.file_sequence_number)) {
    // An added entry may leave its numbers empty, because a reader can take them from the manifest
    // list. For an existing or deleted entry those numbers belong to an earlier commit and would
    // be lost, so all three are needed.
    return iceberg_codec_error(
        fmt::format("expected snapshot and sequence numbers on {} entry for {}", status_name(e.status), path));
  }
  if (version != FormatVersion::V3) {
    // Picks the first version 3 field that is set, for the message. A well-formed Puffin entry
    // gets past the check above and is refused here in a version 2 manifest, because
    // referenced_data_file is set.
    const char* present = f.first_row_id           ? "first_row_id"
                          : f.referenced_data_file ? "referenced_data_file"
                          : f.content_offset       ? "content_offset"
                          : f.content_size_in_bytes ? "content_size_in_bytes"
                                                    : nullptr;
    if (present != nullptr) {
      return iceberg_codec_error(fmt::format("expected no {} in an Iceberg v{} manifest for {}", present, v, path));
    }
  }
  std::size_t fields = partition.tag() == DataTypeKindTag::Struct ? partition.dtype().struct_fields().size() : 0;
  // encode_entry runs through the columns and indexes f.partition without a check, so a shorter
  // tuple would be read past its end and a longer one cut off.
  if (f.partition.size() != fields) {
    return iceberg_codec_error(
        fmt::format("expected {} partition values for {}, got {}", fields, path, f.partition.size()));
  }
  // Compared exactly, in capitals: parquet in small letters is refused.
  static constexpr std::string_view kFormats[] = {"AVRO", "ORC", "PARQUET", "PUFFIN"};
  if (std::find(std::begin(kFormats), std::end(kFormats), f.file_format.view()) == std::end(kFormats)) {
    return iceberg_codec_error(fmt::format(
        "expected an Iceberg file format of Parquet, Avro, ORC, or Puffin, got {}", quoted(f.file_format.view())));
  }
  return ok();
}

// Checks one manifest-list row before encode_manifest_file writes it. For version 3 it has to run
// after assign_manifest_first_row_id, so that the id just assigned is checked along with the rest.
Status check_manifest_file(const ManifestFile& m, FormatVersion version) {
  std::string_view path = m.path.view();
  if (m.length < 0 || m.partition_spec_id < 0 || m.sequence_number < 0 || m.min_sequence_number < 0) {
    return iceberg_codec_error(
        fmt::format("expected non-negative manifest length, spec id, and sequence numbers for {}", path));
  }
  // Brings the 32-bit counts to the type of the row counts, so that one table serves both loops
  // below.
  auto wide = [](const std::optional<int32_t>& v) { return v ? std::optional<int64_t>(*v) : std::nullopt; };
  const std::pair<std::string_view, std::optional<int64_t>> counts[] = {
      {"added_files_count", wide(m.added_files_count)},       {"existing_files_count", wide(m.existing_files_count)},
      {"deleted_files_count", wide(m.deleted_files_count)},   {"added_rows_count", m.added_rows_count},
      {"existing_rows_count", m.existing_rows_count},         {"deleted_rows_count", m.deleted_rows_count},
  };
  for (const auto& [name, value] : counts) {
    if (value && *value < 0) {
      return iceberg_codec_error(fmt::format("expected a non-negative {} for {}, got {}", name, path, *value));
    }
  }
  int v = static_cast<int>(version);
  // The version 1 row has no place for content or sequence numbers. Values other than zero would
  // vanish on writing and read back as zero, so they are refused.
  if (version == FormatVersion::V1 && (m.content != 0 || m.sequence_number != 0 || m.min_sequence_number != 0)) {
    return iceberg_codec_error(fmt::format("expected a v1 data manifest with zero sequence numbers, got {} with {}/{}",
                                           m.content == 0 ? "Data" : "Deletes", m.sequence_number,
                                           m.min_sequence_number));
  }
  if (m.first_row_id) {
    if (version != FormatVersion::V3) {
      return iceberg_codec_error(fmt::format("expected no first_row_id in an Iceberg v{} manifest list", v));
    }
    if (*m.first_row_id < 0) {
      return iceberg_codec_error(fmt::format("expected a non-negative first_row_id, got {}", *m.first_row_id));
    }
  }
  // encode_manifest_file dereferences each count from version 2 on and relies on this loop.
  if (version != FormatVersion::V1) {
    for (const auto& [name, value] : counts) {
      if (!value) {
        return iceberg_codec_error(fmt::format("expected required {} in Iceberg v{} manifest list, got null", name, v));
      }
    }
  }
  if (m.content > 1) {
    return iceberg_codec_error(fmt::format("expected manifest content 0 or 1 for {}, got {}", path, m.content));
  }
  return ok();
}

namespace {

// For counts that row ids are computed from. A null is refused rather than taken as 0, since a
// range that is too short would give the same ids to two manifests.
Result<int64_t> required_manifest_count(const std::optional<int64_t>& count, std::string_view name,
                                        std::string_view path) {
  if (!count) return iceberg_codec_error(fmt::format("expected required {} for manifest {}, got null", name, path));
  if (*count < 0) {
    return iceberg_codec_error(fmt::format("expected non-negative {} for manifest {}, got {}", name, path, *count));
  }
  return *count;
}

}  // namespace

// Gives a data manifest the first id of its row range and moves next past that range. Callers pass
// the rows in list order with the same next, so each range starts where the one before ended.
Status assign_manifest_first_row_id(ManifestFile& m, std::optional<int64_t>& next) {
  // Delete manifests get no row ids. An id already set is cleared, and next stays where it is.
  if (m.content == 1) {
    m.first_row_id.reset();
    return ok();
  }
  if (!next) {
    // Without a starting id for the list, a manifest that already has one contradicts it. A
    // manifest without one is left alone.
    if (m.first_row_id) {
      return iceberg_codec_error(fmt::format("expected a manifest-list first-row-id for assigned data manifest {}, got {}",
                                             quoted(m.path.view()), *m.first_row_id));
    }
    return ok();
  }
  // A manifest that already has its id keeps it, and next does not move.
  if (m.first_row_id) {
    if (*m.first_row_id < 0) {
      return iceberg_codec_error(fmt::format("expected a non-negative first_row_id, got {}", *m.first_row_id));
    }
    return ok();
  }
  KS_ASSIGN_OR_RETURN(int64_t existing, required_manifest_count(m.existing_rows_count, "existing_rows_count", m.path.view()));
  KS_ASSIGN_OR_RETURN(int64_t added, required_manifest_count(m.added_rows_count, "added_rows_count", m.path.view()));
  // The range covers existing and added rows. With next at 100, 20 existing and 30 added rows, the
  // manifest gets 100 and next becomes 150. The sum is built in a local first, so an overflow
  // leaves both the manifest and next as they were.
  int64_t sum = 0;
  if (__builtin_add_overflow(*next, existing, &sum) || __builtin_add_overflow(sum, added, &sum)) {
    return error_iceberg_manifest_row_id_overflow(quoted(m.path.view()), *next, existing, added);
  }
  m.first_row_id = *next;
  next = sum;
  return ok();
}

// Fills the numbers an entry left empty from the list row of its manifest. read_manifest leaves
// them as stored, so this step is what completes an added entry.
Status inherit_entry_numbers(ManifestEntry& e, const ManifestFile& m) {
  if (!e.snapshot_id) e.snapshot_id = m.added_snapshot_id;
  // With a manifest sequence number of 7, an added entry without numbers gets 7 for both. A
  // manifest with number 0, which is what a version 1 list reads as, passes 0 on to entries of any
  // status. Numbers that are already set are kept.
  if (e.status == EntryStatus::Added || m.sequence_number == 0) {
    if (!e.sequence_number) e.sequence_number = m.sequence_number;
    if (!e.file_sequence_number) e.file_sequence_number = m.sequence_number;
    return ok();
  }
  // The entry was taken over from an earlier manifest, so this manifest's number would date it
  // wrongly and is not used. The snapshot id may already have been filled in when this error is
  // returned.
  if (!e.sequence_number || !e.file_sequence_number) {
    return iceberg_codec_error(fmt::format("expected sequence numbers on {} entry for {}", status_name(e.status),
                                           e.data_file.path.view()));
  }
  return ok();
}

// Changes the status and nothing else. From version 2 an existing entry needs its snapshot and
// sequence numbers, so run inherit_entry_numbers before this; otherwise write_manifest refuses the
// entry.
ManifestEntry entry_as_existing(ManifestEntry entry) {
  entry.status = EntryStatus::Existing;
  return entry;
}

// Encodes the entries into one manifest and returns the whole container as bytes. The schema, the
// columns and the checks all come from the same partition field, which keeps them in agreement.
Result<std::string> write_manifest(FormatVersion version, const Field& schema, const PartitionSpec& spec,
                                   std::span<const ManifestEntry> entries) {
  KS_ASSIGN_OR_RETURN(Field partition, partition_struct_field(spec, schema));
  KS_ASSIGN_OR_RETURN(DocumentNode avro_schema, manifest_entry_schema(version, partition));
  KS_ASSIGN_OR_RETURN(std::vector<PartitionColumn> columns, partition_columns(partition));
  bool deletes = false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // A manifest holds either data files or delete files. Contents 1 and 2 both count as deletes
    // and may be mixed with each other; content 0 next to either of them is refused.
    uint32_t content = entries[i].data_file.content;
    if (content >= 3) return iceberg_codec_error(fmt::format("expected data-file content 0, 1, or 2, got {}", content));
    bool is_delete = content != 0;
    if (i > 0 && is_delete != deletes) {
      return iceberg_codec_error("expected one manifest content kind, got mixed data and delete files");
    }
    deletes = is_delete;
  }
  // Tested for the whole manifest first, so the message speaks of the manifest and not of one of
  // its files.
  if (version == FormatVersion::V1 && deletes) {
    return iceberg_codec_error("expected only data files in an Iceberg v1 manifest, got delete files");
  }
  AvroOut out;
  for (const ManifestEntry& entry : entries) {
    // Each entry is checked right before it is encoded. A failure leaves the function, and the
    // rows encoded so far are dropped with out.
    KS_TRY(check_manifest_entry(entry, version, partition));
    KS_TRY(encode_entry(out, entry, version, columns));
  }
  KS_ASSIGN_OR_RETURN(DocumentNode schema_document, schema_into_json(schema));
  KS_ASSIGN_OR_RETURN(std::string schema_text, json_text(schema_document));
  KS_ASSIGN_OR_RETURN(DocumentNode spec_fields, partition_fields_into_documents(spec.fields, spec.spec_id));
  KS_ASSIGN_OR_RETURN(std::string spec_text, json_text(spec_fields));
  std::optional<Text> schema_id = iceberg_field_property(schema, "schema-id");
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"schema", std::move(schema_text)},
      {"schema-id", schema_id ? std::string(schema_id->view()) : std::string("0")},
      {"partition-spec", std::move(spec_text)},
      {"partition-spec-id", fmt::format("{}", spec.spec_id)},
      {"format-version", fmt::format("{}", static_cast<int>(version))},
      {"content", deletes ? "deletes" : "data"},
  };
  return container(avro_schema, out.out, entries.size(), pairs);
}

// Encodes the rows into a manifest list. For version 3 it also assigns row ids on the way and
// returns the next free one, from which the caller can continue.
Result<ManifestListWrite> write_manifest_list(FormatVersion version, int64_t snapshot_id,
                                              std::optional<int64_t> parent_snapshot_id, int64_t sequence_number,
                                              std::optional<int64_t> first_row_id,
                                              std::span<const ManifestFile> rows) {
  int v = static_cast<int>(version);
  // Row ids start with version 3. An id given for an older version is refused, since that list has
  // no place to record it.
  if (version != FormatVersion::V3 && first_row_id) {
    return iceberg_codec_error(
        fmt::format("expected no manifest-list first-row-id in Iceberg v{}, got Some({})", v, *first_row_id));
  }
  if (first_row_id && *first_row_id < 0) {
    return iceberg_codec_error(
        fmt::format("expected a non-negative manifest-list first-row-id, got Some({})", *first_row_id));
  }
  DocumentNode schema = manifest_list_schema(version);
  // Runs ahead of first_row_id as ranges are handed out. The metadata keeps the starting value,
  // the result carries the final one.
  std::optional<int64_t> cursor = first_row_id;
  AvroOut out;
  for (const ManifestFile& row : rows) {
    // The caller's rows are const, and assigning an id changes the row, so the work is done on a
    // copy.
    ManifestFile copy = row;
    // Older versions skip this step, so a first_row_id left in a row is caught by the check on the
    // next line instead of being cleared.
    if (version == FormatVersion::V3) KS_TRY(assign_manifest_first_row_id(copy, cursor));
    KS_TRY(check_manifest_file(copy, version));
    KS_TRY(encode_manifest_file(out, copy, version));
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.emplace_back("snapshot-id", fmt::format("{}", snapshot_id));
  pairs.emplace_back("parent-snapshot-id", optional_text(parent_snapshot_id));
  pairs.emplace_back("format-version", fmt::format("{}", v));
  // Version 1 has no sequence numbers, so the argument is unused there.
  if (version != FormatVersion::V1) pairs.emplace_back("sequence-number", fmt::format("{}", sequence_number));
  if (version == FormatVersion::V3) pairs.emplace_back("first-row-id", optional_text(first_row_id));
  KS_ASSIGN_OR_RETURN(std::string bytes, container(schema, out.out, rows.size(), pairs));
  // Starting at 1000, two unassigned data manifests with 10 and 5 rows get 1000 and 1010, and the
  // returned id is 1015. If version 3 was given no starting id, none is returned either.
  return ManifestListWrite{std::move(bytes), version == FormatVersion::V3 ? cursor : std::nullopt};
}

namespace {
// A split-offset list as a message shows it; what is not an integer is elided.
std::string offsets_text(const std::vector<AValue>& items) {
  // Used for the ascending-offsets message, which is built while the list is still being checked,
  // so later items may yet turn out to be something other than integers.
  std::string out;
  for (const AValue& item : items) {
    if (!out.empty()) out += ", ";
    const bool integer = item.kind == RKind::Int || item.kind == RKind::Long;
    out += integer ? fmt::format("{}", item.integer) : std::string("…");
  }
  return out;
}
}  // namespace

// The table schema and the partition spec a manifest was written under are
// required members of its metadata: every writer stores them, and a file
// without them cannot say what its partition tuples mean. What the metadata
// says must read as the table format writes it: the schema a JSON object,
// the partition layout a JSON array of partition fields, and the format version and
// content, where a writer stores them, one of their words. When a key
// occurs twice the last occurrence counts.
namespace {
Status check_manifest_metadata(std::string_view bytes) {
  if (bytes.size() > kManifestReadCap) return ok();  // the container read refuses it first
  json::DocumentLimits limits;
  limits.max_input_bytes = kManifestReadCap;
  uint64_t position = 0;
  // Only the key/value metadata is wanted here, so the schema callback accepts what it is given.
  // The schema itself is compiled later, in read_container.
  KS_ASSIGN_OR_RETURN(avro::ContainerHeader header,
                      avro::read_avro_header(bytes, limits, [](std::string_view, const json::DocumentLimits&) {
                        return ok();
                      }, position));
  auto value_of = [&](std::string_view key) -> const Text* {
    const Text* found = nullptr;
    for (const auto& pair : header.metadata) {
      // The search does not stop at the first match, so the last occurrence is the one returned.
      if (pair.first.view() == key) found = &pair.second;
    }
    return found;
  };
  auto refused = [](std::string_view key, std::string_view expected, std::string_view value) {
    return official_refusal("DataInvalid", fmt::format("expected the manifest metadata's {} to be {}, got {}",
                                                       quoted(key), expected, quoted_preview(value, 64)));
  };
  for (auto [key, kind, expected] : {std::tuple{std::string_view("schema"), NodeKind::Object, "a JSON object"},
                                     std::tuple{std::string_view("partition-spec"), NodeKind::Array, "a JSON array"}}) {
    const Text* value = value_of(key);
    // A missing entry gets a message of its own, apart from one that is present but does not read
    // as expected.
    if (value == nullptr) {
      return official_refusal("DataInvalid", fmt::format("expected a {} entry in the manifest metadata, got none",
                                                         quoted(key)));
    }
    Result<DocumentNode> document = json::parse_json_document(value->view(), limits);
    // Text that is not JSON and JSON of the wrong kind share one message, which shows a shortened
    // preview of the value.
    if (!document || document->kind() != kind) return refused(key, expected, value->view());
  }
  // The version and the content may be missing, but if present they must be spelled exactly. No
  // blanks are trimmed, unlike in read_manifest_list.
  if (const Text* version = value_of("format-version")) {
    const std::string_view v = version->view();
    if (v != "1" && v != "2" && v != "3") return refused("format-version", "1, 2 or 3", v);
  }
  if (const Text* content = value_of("content")) {
    const std::string_view c = content->view();
    if (c != "data" && c != "deletes") return refused("content", "data or deletes", c);
  }
  return ok();
}
}  // namespace

// Reads a whole manifest. The metadata is checked first, so a file that cannot explain its
// partition tuples is refused before a row is decoded. Then read_container calls row for each
// entry.
Result<ManifestRead> read_manifest(std::string_view bytes) {
  KS_TRY(check_manifest_metadata(bytes));
  ManifestRead result;
  std::optional<FormatVersion> version;
  // Built from the schema when the first row arrives and reused for the others. In a manifest
  // without rows they stay empty, and the entry schema is not looked at beyond being a record.
  std::optional<FieldIndex> entry_index, file_index, partition_index;
  const RNode* partition_record = nullptr;
  uint64_t index = 0;
  auto row = [&](const Container& c, const AValue& value) -> Status {
    // Tested before the entry is decoded into the result, so 1,000,000 rows are accepted and the
    // next one is refused.
    if (result.entries.size() >= 1'000'000) {
      return iceberg_codec_error(fmt::format("expected at most {} rows in a manifest", 1000000));
    }
    index = result.entries.size();
    if (!entry_index) {
      const RNode& root = c.schema.nodes[c.root];
      entry_index.emplace(root);
      const RNode* file = record_of(c.schema, root, "data_file");
      if (file == nullptr) return manifest_read_error("an entry without a data_file record");
      file_index.emplace(*file);
      partition_record = record_of(c.schema, *file, "partition");
      if (partition_record == nullptr) return manifest_read_error("a data file without a partition record");
      partition_index.emplace(*partition_record);
    }
    ManifestEntry e;
    const AValue* status = entry_index->get(value, "status");
    // The range has to be checked before the cast to EntryStatus below, as the cast itself accepts
    // any number.
    if (status == nullptr || status->integer < 0 || status->integer > 2) {
      return manifest_read_error("an entry status other than 0, 1 or 2");
    }
    e.status = static_cast<EntryStatus>(status->integer);
    // A null stays null here. inherit_entry_numbers needs to see which numbers were left out.
    e.snapshot_id = opt_int(entry_index->get(value, "snapshot_id"));
    e.sequence_number = opt_int(entry_index->get(value, "sequence_number"));
    e.file_sequence_number = opt_int(entry_index->get(value, "file_sequence_number"));
    const AValue* file = entry_index->get(value, "data_file");
    if (file == nullptr) return iceberg_codec_error(fmt::format("expected data_file in manifest entry {}", index));
    const FieldIndex& fi = *file_index;
    DataFile& f = e.data_file;
    // Version 1 manifests have no such field, and f.content then keeps its initial value.
    if (const AValue* content = fi.get(*file, "content")) {
      if (content->integer < 0 || content->integer > 2) return manifest_read_error("a data-file content above 2");
      f.content = static_cast<uint32_t>(content->integer);
    }
    const AValue* path = fi.get(*file, "file_path");
    const AValue* format = fi.get(*file, "file_format");
    if (path == nullptr || format == nullptr) return manifest_read_error("a data file without path or format");
    f.path = Text::from_lossy(path->bytes);
    f.file_format = Text::from_lossy(format->bytes);
    if (const AValue* partition = fi.get(*file, "partition")) {
      f.partition.reserve(partition->items.size());
      // The values keep the order of the partition record's fields in the file, and null values
      // keep their place as an empty alternative.
      for (const AValue& item : partition->items) f.partition.push_back(partition_value_of(item));
    }
    // A missing or null number reads as 0 instead of failing the entry.
    f.record_count = opt_int(fi.get(*file, "record_count")).value_or(0);
    f.file_size_in_bytes = opt_int(fi.get(*file, "file_size_in_bytes")).value_or(0);
    KS_ASSIGN_OR_RETURN(f.column_sizes, read_pairs<int64_t>(fi.get(*file, "column_sizes"), "column_sizes", index));
    KS_ASSIGN_OR_RETURN(f.value_counts, read_pairs<int64_t>(fi.get(*file, "value_counts"), "value_counts", index));
    KS_ASSIGN_OR_RETURN(f.null_value_counts,
                        read_pairs<int64_t>(fi.get(*file, "null_value_counts"), "null_value_counts", index));
    KS_ASSIGN_OR_RETURN(f.nan_value_counts,
                        read_pairs<int64_t>(fi.get(*file, "nan_value_counts"), "nan_value_counts", index));
    KS_ASSIGN_OR_RETURN(f.lower_bounds, read_pairs<std::string>(fi.get(*file, "lower_bounds"), "lower_bounds", index));
    KS_ASSIGN_OR_RETURN(f.upper_bounds, read_pairs<std::string>(fi.get(*file, "upper_bounds"), "upper_bounds", index));
    if (const AValue* key = fi.get(*file, "key_metadata")) f.key_metadata = std::string(key->bytes);
    if (const AValue* splits = fi.get(*file, "split_offsets")) {
      if (splits->kind != RKind::Array) {
        return iceberg_codec_error(fmt::format("expected split_offsets as an array in manifest entry {}", index));
      }
      for (std::size_t i = 0; i < splits->items.size(); ++i) {
        const AValue& item = splits->items[i];
        if (item.kind != RKind::Int && item.kind != RKind::Long) {
          return iceberg_codec_error(
              fmt::format("expected an integer in split_offsets[{}] of manifest entry {}", i, index));
        }
        // Past the first item the offsets vector holds the item before this one, since each
        // accepted offset is appended below, so back() can be used.
        if (item.integer < 0 || (i > 0 && item.integer <= f.split_offsets.back())) {
          return iceberg_codec_error(fmt::format(
              "expected non-negative strictly ascending split_offsets in manifest entry {}, got [{}]", index,
              offsets_text(splits->items)));
        }
        f.split_offsets.push_back(item.integer);
      }
    }
    // Null means no list, while an empty array becomes a present but empty list.
    // check_manifest_entry refuses the latter if the entry is written again.
    if (const AValue* ids = fi.get(*file, "equality_ids")) {
      std::vector<int32_t> read;
      for (const AValue& item : ids->items) {
        KS_ASSIGN_OR_RETURN(int32_t id, narrow32(item.integer, "equality id"));
        read.push_back(id);
      }
      f.equality_ids = std::move(read);
    }
    if (const AValue* order = fi.get(*file, "sort_order_id")) {
      KS_ASSIGN_OR_RETURN(int32_t id, narrow32(order->integer, "sort order id"));
      f.sort_order_id = id;
    }
    f.first_row_id = opt_int(fi.get(*file, "first_row_id"));
    if (const AValue* ref = fi.get(*file, "referenced_data_file")) f.referenced_data_file = Text::from_lossy(ref->bytes);
    f.content_offset = opt_int(fi.get(*file, "content_offset"));
    f.content_size_in_bytes = opt_int(fi.get(*file, "content_size_in_bytes"));
    result.entries.push_back(std::move(e));
    return ok();
  };
  KS_ASSIGN_OR_RETURN(Container c, read_container(bytes, "manifest", row));
  // The header is complete only once read_container has returned, so the metadata and the version
  // are taken here and not in row.
  result.metadata = c.header.metadata;
  result.format_version = header_version(c.header);
  return result;
}

namespace {

// What the header of a list that failed to read says of its writer schema:
// none at all, or a root that is not a record of fields; nothing when the
// header does not read that far or its schema is not at fault.
std::optional<std::string_view> list_schema_fault(std::string_view bytes) {
  // Reads the header a second time, and is called only after a list failed to read. It either
  // finds a clearer reason or returns nullopt, and then the first error stands. The messages are
  // string literals, so the returned view stays valid.
  avro::ContainerInput input = avro::ContainerInput::over_bytes(bytes);
  Result<std::string> magic = input.take_bytes(4);
  // Not an Avro file at all, which the first error already covers.
  if (!magic || !avro::check_avro_magic(*magic)) return std::nullopt;
  Result<avro::HeaderMap> map = avro::read_header_entries(input, 1000000, UINT64_MAX);
  if (!map) return std::nullopt;
  std::optional<std::string_view> schema = avro::header_entry_value(map->entries, "avro.schema");
  if (!schema) return "expected a manifest list carrying an Avro schema";
  json::DocumentLimits limits;
  limits.max_input_bytes = kManifestReadCap;
  Result<DocumentNode> document = json::parse_json_document(*schema, limits);
  // The schema is not valid JSON, so the error from the first read is kept.
  if (!document) return std::nullopt;
  const DocumentNode* fields = document->kind() == NodeKind::Object ? document->find("fields") : nullptr;
  // A root that is not an object leaves fields null and ends up here together with an object that
  // lacks a fields array.
  if (fields == nullptr || fields->kind() != NodeKind::Array) return "expected a manifest-list Avro record schema";
  return std::nullopt;
}

}  // namespace

// Reads a whole manifest list. Fields are found by name and may be missing, so one callback serves
// lists of all three versions.
Result<ManifestListRead> read_manifest_list(std::string_view bytes) {
  ManifestListRead result;
  std::optional<FieldIndex> index;
  std::optional<FieldIndex> summary_index;
  auto row = [&](const Container& c, const AValue& value) -> Status {
    const RNode& root = c.schema.nodes[c.root];
    if (!index) {
      index.emplace(root);
      // A list without a partitions record leaves summary_index empty, and the rows then get no
      // partition summaries.
      if (const RNode* summary = record_of(c.schema, root, "partitions")) summary_index.emplace(*summary);
    }
    const FieldIndex& fi = *index;
    ManifestFile m;
    const AValue* path = fi.get(value, "manifest_path");
    if (path == nullptr) return manifest_read_error("a manifest-list row without manifest_path");
    m.path = Text::from_lossy(path->bytes);
    // Missing numbers read as 0. For version 1 lists, which have no content or sequence numbers,
    // this gives data manifests with sequence number 0, the value inherit_entry_numbers looks for.
    m.length = opt_int(fi.get(value, "manifest_length")).value_or(0);
    KS_ASSIGN_OR_RETURN(m.partition_spec_id,
                        narrow32(opt_int(fi.get(value, "partition_spec_id")).value_or(0), "partition spec id"));
    int64_t content = opt_int(fi.get(value, "content")).value_or(0);
    if (content < 0 || content > 1) return manifest_read_error("a manifest content other than 0 or 1");
    m.content = static_cast<uint8_t>(content);
    m.sequence_number = opt_int(fi.get(value, "sequence_number")).value_or(0);
    m.min_sequence_number = opt_int(fi.get(value, "min_sequence_number")).value_or(0);
    m.added_snapshot_id = opt_int(fi.get(value, "added_snapshot_id")).value_or(0);
    // Tries the newer name, then the version 1 name. Unlike the lengths above, a count found under
    // neither name stays empty rather than 0, because not known and none are different answers.
    auto count32 = [&](std::string_view name, std::string_view v1_name,
                       std::string_view label) -> Result<std::optional<int32_t>> {
      const AValue* v = fi.get(value, name);
      if (v == nullptr) v = fi.get(value, v1_name);
      if (v == nullptr) return std::optional<int32_t>();
      // The field may be stored as a long, so the range is checked before the value is narrowed.
      if (v->integer < std::numeric_limits<int32_t>::min() || v->integer > std::numeric_limits<int32_t>::max()) {
        return error_iceberg_count_i32(label, v->integer);
      }
      return std::optional<int32_t>(static_cast<int32_t>(v->integer));
    };
    KS_ASSIGN_OR_RETURN(m.added_files_count, count32("added_files_count", "added_data_files_count", "added file count"));
    KS_ASSIGN_OR_RETURN(m.existing_files_count,
                        count32("existing_files_count", "existing_data_files_count", "existing file count"));
    KS_ASSIGN_OR_RETURN(m.deleted_files_count,
                        count32("deleted_files_count", "deleted_data_files_count", "deleted file count"));
    m.added_rows_count = opt_int(fi.get(value, "added_rows_count"));
    m.existing_rows_count = opt_int(fi.get(value, "existing_rows_count"));
    m.deleted_rows_count = opt_int(fi.get(value, "deleted_rows_count"));
    if (const AValue* partitions = fi.get(value, "partitions"); partitions != nullptr && summary_index) {
      for (const AValue& item : partitions->items) {
        PartitionFieldSummary s;
        if (const AValue* v = summary_index->get(item, "contains_null")) s.contains_null = v->boolean;
        // Set only when a value is stored, so a null remains not known, as encode_manifest_file
        // wrote it.
        if (const AValue* v = summary_index->get(item, "contains_nan")) s.contains_nan = v->boolean;
        if (const AValue* v = summary_index->get(item, "lower_bound")) s.lower_bound = std::string(v->bytes);
        if (const AValue* v = summary_index->get(item, "upper_bound")) s.upper_bound = std::string(v->bytes);
        m.partitions.push_back(std::move(s));
      }
    }
    if (const AValue* key = fi.get(value, "key_metadata")) m.key_metadata = std::string(key->bytes);
    m.first_row_id = opt_int(fi.get(value, "first_row_id"));
    result.rows.push_back(std::move(m));
    return ok();
  };
  // Kept as a Result instead of being returned through the macro, because a failure is first
  // examined by list_schema_fault below.
  Result<Container> read = read_container(bytes, "manifest list", row);
  if (!read) {
    if (std::optional<std::string_view> fault = list_schema_fault(bytes)) return iceberg_codec_error(*fault);
    return std::move(read).error();
  }
  Container c = std::move(*read);
  result.metadata = c.header.metadata;
  // The stored field names tell the version when the header does not: a
  // list with first_row_id is version 3, one with content version 2. A
  // header names the version itself; pyiceberg's version 1 lists carry the
  // version 2 names of the file counts, so those names decide nothing.
  FieldIndex fields(c.schema.nodes[c.root]);
  const FormatVersion inferred = fields.by_name.contains("first_row_id") ? FormatVersion::V3
                                 : fields.by_name.contains("content")     ? FormatVersion::V2
                                                                          : FormatVersion::V1;
  result.format_version = inferred;
  // A version in the header replaces the inferred one. The stored bytes are used here, so they are
  // checked for valid UTF-8 before they can be quoted in a message.
  for (const auto& [k, v] : c.header.stored_metadata) {
    if (k != "format-version") continue;
    std::string_view text = v;
    if (!is_valid_utf8(text)) {
      return error_iceberg_format_version_utf8(fmt::format("{} bytes that are not UTF-8", text.size()));
    }
    // These six blanks are trimmed from both ends, so a stored value of 2 followed by a line break
    // still reads as version 2.
    const auto space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    if (text == "3") {
      result.format_version = FormatVersion::V3;
    } else if (text == "2") {
      result.format_version = FormatVersion::V2;
    } else if (text == "1") {
      result.format_version = FormatVersion::V1;
    } else {
      // A version that cannot be read is an error; the inferred one is not used in its place.
      return iceberg_codec_error(
          fmt::format("expected a manifest-list format-version of 1, 2, or 3, got {}", quoted_within(text)));
    }
    // The first format-version entry decides, and later ones are not looked at.
    break;
  }
  return result;
}

Result<std::string> read_object_container(const iobase::IOBase& source) {
  // Streamed, so that a stored file past the cap is refused once the cap is
  // passed, whatever size the handle claims.
  KS_ASSIGN_OR_RETURN(iobase::ByteStreamPtr stream, source.pstream_bytes(0, iobase::kStreamBatchSize));
  std::string out;
  // An empty optional ends the stream, while an error arrives as a batch of its own. The two tests
  // must stay apart, or a failed read would pass for the end of the file.
  while (std::optional<Result<std::string>> batch = stream->next()) {
    if (!*batch) return std::move(*batch).error();
    out += **batch;
    // Tested after each batch, so memory use goes past the cap by one batch at most. The size in
    // the message is what has been read so far, not the size of the file.
    if (out.size() > kManifestReadCap) {
      return iceberg_codec_error(fmt::format("expected an Iceberg object container of at most {} bytes, got {}",
                                             kManifestReadCap, out.size()));
    }
  }
  return out;
}

// The file is loaded whole because read_manifest goes over the bytes twice, once for the metadata
// check and once for the rows.
Result<ManifestRead> read_manifest_from(const iobase::IOBase& source) {
  KS_ASSIGN_OR_RETURN(std::string bytes, read_object_container(source));
  return read_manifest(bytes);
}

// Here too all the bytes are kept, since a failed read goes back to the header to look for a
// clearer reason.
Result<ManifestListRead> read_manifest_list_from(const iobase::IOBase& source) {
  KS_ASSIGN_OR_RETURN(std::string bytes, read_object_container(source));
  return read_manifest_list(bytes);
}

}  // namespace kestrum::iceberg
