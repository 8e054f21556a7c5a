// Arrow schemas and batches of a table schema, single values of Arrow cells,
// Parquet data files with their column statistics, and manifest entries with
// their inherited members.
#include "kestrum/error/try.h"
#include "kestrum/iceberg/table_files.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>
#include <arrow/io/memory.h>
#include <arrow/util/bitmap_ops.h>
#include <arrow/util/byte_size.h>
#include <fmt/format.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <parquet/schema.h>
#include <parquet/statistics.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "kestrum/arrow/errors.h"
#include "kestrum/avro/arrow_encode.h"
#include "kestrum/arrow/schema.h"
#include "kestrum/cast/masked.h"
#include "kestrum/datatype/children.h"
#include "kestrum/field/field.h"
#include "kestrum/iceberg/column_bounds.h"
#include "kestrum/iceberg/errors.h"
#include "kestrum/iceberg/metadata.h"
#include "kestrum/iceberg/partition_schema.h"
#include "kestrum/iceberg/serie_rows.h"
#include "kestrum/iceberg/single_value.h"
#include "kestrum/json/parser.h"
#include "kestrum/json/writer.h"
#include "kestrum/parquet/writer.h"
#include "kestrum/scalar/views.h"
#include "kestrum/serie/mutation.h"
#include "kestrum/serie/serie.h"
#include "kestrum/uuid/uuid.h"

namespace kestrum::iceberg {
namespace {

Error arrow_error(const arrow::Status& status) { return Error::arrow(status); }

// A finite double that became infinite as a float does not fit it: like a
// value of any other cast that does not convert, it is refused, or with
// `safe` becomes null; it is never stored as inf.
Result<std::shared_ptr<arrow::Array>> check_float_narrowing(const arrow::Array& source, std::shared_ptr<arrow::Array> cast,
                                                            bool safe) {
  if (source.type_id() != arrow::Type::DOUBLE || cast->type_id() != arrow::Type::FLOAT) return cast;
  const auto& wide = static_cast<const arrow::DoubleArray&>(source);
  const auto& narrow = static_cast<const arrow::FloatArray&>(*cast);
  const int64_t n = wide.length();
  auto overflows = [&](int64_t i) { return !wide.IsNull(i) && !scalar::f64_to_f32(wide.Value(i)); };
  int64_t first = 0;
  while (first < n && !overflows(first)) ++first;
  if (first == n) return cast;
  if (!safe) {
    return arrow_error(arrow::Status::Invalid(scalar::f32_range_refusal(wide.Value(first))));
  }
  arrow::FloatBuilder builder;
  if (auto st = builder.Reserve(n); !st.ok()) return arrow_error(st);
  for (int64_t i = 0; i < n; ++i) {
    if (narrow.IsNull(i) || overflows(i)) {
      builder.UnsafeAppendNull();
    } else {
      builder.UnsafeAppend(narrow.Value(i));
    }
  }
  std::shared_ptr<arrow::Array> out;
  if (auto st = builder.Finish(&out); !st.ok()) return arrow_error(st);
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::optional<int32_t> arrow_field_id(const arrow::Field& field) {
  if (!field.metadata()) return std::nullopt;
  auto found = field.metadata()->Get("PARQUET:field_id");
  if (!found.ok()) return std::nullopt;
  int32_t value = 0;
  auto [end, ec] = std::from_chars(found->data(), found->data() + found->size(), value);
  if (ec != std::errc() || end != found->data() + found->size()) return std::nullopt;
  return value;
}

template <class T>
std::string little_endian(T value) {
  std::string out(sizeof(T), '\0');
  std::memcpy(out.data(), &value, sizeof(T));
  return out;
}

}  // namespace

Result<std::shared_ptr<arrow::Schema>> table_arrow_schema(const Field& schema) {
  ArrowResult<std::shared_ptr<arrow::Schema>> out = arrow_bridge::expect_tabular_field(schema);
  if (!out) return arrow_bridge::error_from_record_error(std::move(out.error()));
  return std::move(*out);
}

Result<std::shared_ptr<arrow::RecordBatch>> conform_batch(const arrow::RecordBatch& batch,
                                                          const std::shared_ptr<arrow::Schema>& target, bool safe,
                                                          ExtraColumns extra) {
  const arrow::Schema& source = *batch.schema();
  std::vector<bool> taken(static_cast<std::size_t>(source.num_fields()), false);
  // The first source column of each field id, name and ASCII-lowered name:
  // one look-up per target column, however wide the batch.
  std::unordered_map<int32_t, int> by_id;
  std::unordered_map<std::string_view, int> by_name;
  std::unordered_map<std::string, int> by_lower;
  for (int j = 0; j < source.num_fields(); ++j) {
    const arrow::Field& field = *source.field(j);
    if (std::optional<int32_t> id = arrow_field_id(field)) by_id.emplace(*id, j);
    by_name.emplace(field.name(), j);
    by_lower.emplace(ascii_lower(field.name()), j);
  }
  std::vector<std::shared_ptr<arrow::Array>> columns;
  columns.reserve(static_cast<std::size_t>(target->num_fields()));
  for (int i = 0; i < target->num_fields(); ++i) {
    const arrow::Field& want = *target->field(i);
    int found = -1;
    if (std::optional<int32_t> id = arrow_field_id(want)) {
      if (auto it = by_id.find(*id); it != by_id.end()) found = it->second;
    }
    if (found < 0) {
      if (auto it = by_name.find(want.name()); it != by_name.end()) found = it->second;
    }
    if (found < 0) {
      if (auto it = by_lower.find(ascii_lower(want.name())); it != by_lower.end()) found = it->second;
    }
    std::shared_ptr<arrow::Array> column;
    if (found < 0) {
      if (!want.nullable()) {
        return iceberg_codec_error(
            fmt::format("expected a column {} in the written batches, got none", quoted_within(want.name())));
      }
      auto nulls = arrow::MakeArrayOfNull(want.type(), batch.num_rows());
      if (!nulls.ok()) return arrow_error(nulls.status());
      column = std::move(*nulls);
    } else {
      taken[static_cast<std::size_t>(found)] = true;
      column = batch.column(found);
      if (!column->type()->Equals(*want.type())) {
        ArrowResult<std::shared_ptr<arrow::Array>> cast = cast::arrow_cast_with_safe(column, want.type(), safe);
        if (!cast) return arrow_bridge::error_from_record_error(std::move(cast.error()));
        KS_ASSIGN_OR_RETURN(column, check_float_narrowing(*column, std::move(*cast), safe));
      }
    }
    if (!want.nullable() && column->null_count() > 0) {
      return iceberg_codec_error(
          fmt::format("{}: expected a value for a required column, got null", quoted_within(want.name())));
    }
    columns.push_back(std::move(column));
  }
  if (extra == ExtraColumns::Refuse) {
    for (int j = 0; j < source.num_fields(); ++j) {
      if (taken[static_cast<std::size_t>(j)]) continue;
      return iceberg_codec_error(fmt::format("expected only columns of the table in the written batches, got {}, "
                                             "a column the table does not have",
                                             quoted_within(source.field(j)->name())));
    }
  }
  return arrow::RecordBatch::Make(target, batch.num_rows(), std::move(columns));
}

namespace {

bool carries_field_ids(const arrow::Field& field) {
  if (arrow_field_id(field)) return true;
  for (const std::shared_ptr<arrow::Field>& child : field.type()->fields()) {
    if (carries_field_ids(*child)) return true;
  }
  return false;
}

Result<std::shared_ptr<arrow::Array>> column_before_it_existed(const arrow::Field& want, int64_t rows);

// The stored column `have` shaped as `want` by field id: a struct's
// children, also within list elements and map keys and values, are found
// by id and take the wanted names, missing children read as their
// defaults; other columns keep their stored form for the cast.
Result<std::pair<std::shared_ptr<arrow::Field>, std::shared_ptr<arrow::Array>>> match_stored_column(
    const std::shared_ptr<arrow::Field>& have, const std::shared_ptr<arrow::Array>& column,
    const std::shared_ptr<arrow::Field>& want) {
  std::shared_ptr<arrow::Field> renamed = have->WithName(want->name());
  if (want->type()->id() == arrow::Type::LIST && column->type_id() == arrow::Type::LIST) {
    // The elements are shaped in place; offsets and validity stay.
    const auto& stored = static_cast<const arrow::ListArray&>(*column);
    const std::shared_ptr<arrow::Field>& element = static_cast<const arrow::ListType&>(*want->type()).value_field();
    if (element->type()->num_fields() == 0) return std::make_pair(std::move(renamed), column);
    KS_ASSIGN_OR_RETURN(auto matched, match_stored_column(stored.list_type()->value_field(), stored.values(), element));
    std::shared_ptr<arrow::DataType> type = arrow::list(matched.first);
    auto rebuilt = std::make_shared<arrow::ListArray>(type, stored.length(), stored.value_offsets(), matched.second,
                                                      stored.null_bitmap(), stored.null_count(), stored.offset());
    return std::make_pair(renamed->WithType(type), std::shared_ptr<arrow::Array>(std::move(rebuilt)));
  }
  if (want->type()->id() == arrow::Type::MAP && column->type_id() == arrow::Type::MAP) {
    // Keys and values are shaped in place; offsets and validity stay.
    const auto& stored = static_cast<const arrow::MapArray&>(*column);
    const auto& wanted = static_cast<const arrow::MapType&>(*want->type());
    const auto& had = static_cast<const arrow::MapType&>(*stored.type());
    if (wanted.key_type()->num_fields() == 0 && wanted.item_type()->num_fields() == 0) {
      return std::make_pair(std::move(renamed), column);
    }
    KS_ASSIGN_OR_RETURN(auto keys, match_stored_column(had.key_field(), stored.keys(), wanted.key_field()));
    KS_ASSIGN_OR_RETURN(auto items, match_stored_column(had.item_field(), stored.items(), wanted.item_field()));
    auto type = std::make_shared<arrow::MapType>(keys.first, items.first, had.keys_sorted());
    auto rebuilt = std::make_shared<arrow::MapArray>(type, stored.length(), stored.value_offsets(), keys.second,
                                                     items.second, stored.null_bitmap(), stored.null_count(),
                                                     stored.offset());
    return std::make_pair(renamed->WithType(type), std::shared_ptr<arrow::Array>(std::move(rebuilt)));
  }
  if (want->type()->id() != arrow::Type::STRUCT || column->type_id() != arrow::Type::STRUCT) {
    return std::make_pair(std::move(renamed), column);
  }
  const auto& stored = static_cast<const arrow::StructArray&>(*column);
  std::unordered_map<int32_t, int> by_id;
  for (int j = 0; j < stored.num_fields(); ++j) {
    if (std::optional<int32_t> id = arrow_field_id(*stored.type()->field(j))) by_id.emplace(*id, j);
  }
  arrow::FieldVector fields;
  arrow::ArrayVector children;
  for (const std::shared_ptr<arrow::Field>& child : want->type()->fields()) {
    std::optional<int32_t> id = arrow_field_id(*child);
    auto it = id ? by_id.find(*id) : by_id.end();
    if (it == by_id.end()) {
      KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> absent, column_before_it_existed(*child, stored.length()));
      fields.push_back(child->WithNullable(true));
      children.push_back(std::move(absent));
      continue;
    }
    auto flattened = stored.GetFlattenedField(it->second);
    if (!flattened.ok()) return arrow_error(flattened.status());
    KS_ASSIGN_OR_RETURN(auto matched, match_stored_column(stored.type()->field(it->second), *flattened, child));
    fields.push_back(std::move(matched.first));
    children.push_back(std::move(matched.second));
  }
  std::shared_ptr<arrow::Buffer> validity;
  if (stored.null_count() > 0) {
    auto bitmap = stored.null_bitmap();
    if (stored.offset() == 0) {
      validity = bitmap;
    } else {
      auto copied = arrow::internal::CopyBitmap(arrow::default_memory_pool(), bitmap->data(), stored.offset(),
                                                stored.length());
      if (!copied.ok()) return arrow_error(copied.status());
      validity = std::move(*copied);
    }
  }
  // Built with the stored length: a struct whose members were all dropped has no child to take it from.
  auto type = arrow::struct_(fields);
  auto rebuilt = std::make_shared<arrow::StructArray>(type, stored.length(), children, validity, stored.null_count());
  return std::make_pair(renamed->WithType(type), std::shared_ptr<arrow::Array>(std::move(rebuilt)));
}

// The compact JSON text of `node`, the form messages show.
std::string default_text(const json::DocumentNode& node) {
  std::string out;
  if (!json::write_document_json(out, node)) out = "?";
  return out;
}

Error default_type_error(const arrow::Field& want, std::string_view stated) {
  return iceberg_codec_error(fmt::format("expected an initial-default of type {} for {}, got {}",
                                         want.type()->ToString(), quoted_within(want.name()),
                                         quoted_within(stated)));
}

Result<std::shared_ptr<arrow::Array>> one_null(const std::shared_ptr<arrow::DataType>& type) {
  auto nulls = arrow::MakeArrayOfNull(type, 1);
  if (!nulls.ok()) return arrow_error(nulls.status());
  return std::move(*nulls);
}

// A default's value as one cell of `want`. `stated` is the value's JSON
// text: numbers and booleans are their own text; strings, dates, times,
// timestamps, decimals and UUIDs are JSON strings; binary values hexadecimal
// strings; a struct an object keyed by member field id (a member it leaves
// out takes its own default), a list an array, a map an object of equally
// long "keys" and "values" arrays.
Result<std::shared_ptr<arrow::Array>> default_cell(const arrow::Field& want, const json::DocumentNode& node,
                                                   const std::string& stated);

Result<std::shared_ptr<arrow::Array>> default_cell_of_node(const arrow::Field& want, const json::DocumentNode& node) {
  return default_cell(want, node, default_text(node));
}

// The default a field states for itself, as one cell; a null cell when it
// states none.
Result<std::shared_ptr<arrow::Array>> stated_default_cell(const arrow::Field& want) {
  std::optional<std::string> stated;
  if (want.metadata()) {
    auto found = want.metadata()->Get("ICEBERG:initial-default");
    if (found.ok()) stated = std::move(*found);
  }
  if (!stated || *stated == "null") return one_null(want.type());
  KS_ASSIGN_OR_RETURN(json::DocumentNode node, json::parse_json_document(*stated, json::DocumentLimits{}));
  return default_cell(want, node, *stated);
}

Result<std::shared_ptr<arrow::Array>> struct_default_cell(const arrow::Field& want, const json::DocumentNode& node,
                                                          const std::string& stated) {
  if (node.kind() != json::NodeKind::Object) return default_type_error(want, stated);
  const json::DocumentNode::Object& members = node.as_object();
  std::vector<bool> used(members.size(), false);
  arrow::ArrayVector children;
  for (const std::shared_ptr<arrow::Field>& child : want.type()->fields()) {
    const json::DocumentNode* given = nullptr;
    if (std::optional<int32_t> id = arrow_field_id(*child)) {
      const std::string key = std::to_string(*id);
      for (std::size_t k = 0; k < members.size(); ++k) {
        if (members[k].key.view() != key) continue;
        given = &members[k].value;
        used[k] = true;
        break;
      }
    }
    std::shared_ptr<arrow::Array> cell;
    if (given) {
      KS_ASSIGN_OR_RETURN(cell, default_cell_of_node(*child, *given));
    } else {
      KS_ASSIGN_OR_RETURN(cell, stated_default_cell(*child));
    }
    if (!child->nullable() && cell->null_count() > 0) {
      return iceberg_codec_error(fmt::format("expected an initial-default of the required member {} of {}, got none",
                                             quoted_within(child->name()), quoted_within(want.name())));
    }
    children.push_back(std::move(cell));
  }
  // A member id the struct does not have is a default of another shape.
  if (std::find(used.begin(), used.end(), false) != used.end()) return default_type_error(want, stated);
  return std::shared_ptr<arrow::Array>(std::make_shared<arrow::StructArray>(want.type(), 1, children));
}

// The cells of `field` for each node of `values`, as one array.
Result<std::shared_ptr<arrow::Array>> default_cells(const std::shared_ptr<arrow::Field>& field,
                                                    const json::DocumentNode::Array& values) {
  if (values.empty()) {
    auto empty = arrow::MakeEmptyArray(field->type());
    if (!empty.ok()) return arrow_error(empty.status());
    return std::move(*empty);
  }
  arrow::ArrayVector cells;
  cells.reserve(values.size());
  for (const json::DocumentNode& value : values) {
    KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> cell, default_cell_of_node(*field, value));
    cells.push_back(std::move(cell));
  }
  auto joined = arrow::Concatenate(cells);
  if (!joined.ok()) return arrow_error(joined.status());
  return std::move(*joined);
}

Result<std::shared_ptr<arrow::Buffer>> one_list_offsets(std::size_t length) {
  if (length > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
    return iceberg_codec_error(fmt::format("expected an initial-default of fewer than 2^31 items, got {}", length));
  }
  const int32_t offsets[2] = {0, static_cast<int32_t>(length)};
  auto buffer = arrow::AllocateBuffer(sizeof(offsets));
  if (!buffer.ok()) return arrow_error(buffer.status());
  std::memcpy((*buffer)->mutable_data(), offsets, sizeof(offsets));
  return std::shared_ptr<arrow::Buffer>(std::move(*buffer));
}

Result<std::shared_ptr<arrow::Array>> list_default_cell(const arrow::Field& want, const json::DocumentNode& node,
                                                        const std::string& stated) {
  if (node.kind() != json::NodeKind::Array) return default_type_error(want, stated);
  const auto& type = static_cast<const arrow::ListType&>(*want.type());
  const json::DocumentNode::Array& items = node.as_array();
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> values, default_cells(type.value_field(), items));
  if (!type.value_field()->nullable() && values->null_count() > 0) return default_type_error(want, stated);
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> offsets, one_list_offsets(items.size()));
  return std::shared_ptr<arrow::Array>(std::make_shared<arrow::ListArray>(want.type(), 1, offsets, values));
}

Result<std::shared_ptr<arrow::Array>> map_default_cell(const arrow::Field& want, const json::DocumentNode& node,
                                                       const std::string& stated) {
  if (node.kind() != json::NodeKind::Object || node.as_object().size() != 2) return default_type_error(want, stated);
  const json::DocumentNode* keys = node.find("keys");
  const json::DocumentNode* items = node.find("values");
  if (!keys || !items || keys->kind() != json::NodeKind::Array || items->kind() != json::NodeKind::Array ||
      keys->as_array().size() != items->as_array().size()) {
    return default_type_error(want, stated);
  }
  const auto& type = static_cast<const arrow::MapType&>(*want.type());
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> key_cells, default_cells(type.key_field(), keys->as_array()));
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> item_cells, default_cells(type.item_field(), items->as_array()));
  if (key_cells->null_count() > 0 || (!type.item_field()->nullable() && item_cells->null_count() > 0)) {
    return default_type_error(want, stated);
  }
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> offsets, one_list_offsets(keys->as_array().size()));
  return std::shared_ptr<arrow::Array>(
      std::make_shared<arrow::MapArray>(want.type(), 1, offsets, key_cells, item_cells));
}

Result<std::shared_ptr<arrow::Array>> uuid_default_cell(const arrow::Field& want, const json::DocumentNode& node,
                                                        const std::string& stated) {
  // Only the hyphenated text: sixteen characters are not sixteen bytes here.
  if (node.kind() != json::NodeKind::String || node.as_string().view().size() != uuid::kUuidTextLength) {
    return default_type_error(want, stated);
  }
  Result<uuid::UuidBytes> bytes = uuid::parse_uuid(node.as_string().view());
  if (!bytes) return default_type_error(want, stated);
  const bool wrapped = want.type()->id() == arrow::Type::EXTENSION;
  arrow::FixedSizeBinaryBuilder builder(
      wrapped ? static_cast<const arrow::ExtensionType&>(*want.type()).storage_type() : want.type());
  if (auto st = builder.Append(bytes->data()); !st.ok()) return arrow_error(st);
  auto storage = builder.Finish();
  if (!storage.ok()) return arrow_error(storage.status());
  if (!wrapped) return std::move(*storage);
  return arrow::ExtensionType::WrapArray(want.type(), *storage);
}

// A uuid column: Arrow's UUID extension, as a type or as the name its
// sixteen-byte storage carries in the field metadata.
bool is_uuid_column(const arrow::Field& want) {
  const arrow::DataType& type = *want.type();
  if (type.id() == arrow::Type::EXTENSION) {
    const auto& extension = static_cast<const arrow::ExtensionType&>(type);
    return extension.extension_name() == "arrow.uuid" &&
           extension.storage_type()->id() == arrow::Type::FIXED_SIZE_BINARY &&
           extension.storage_type()->byte_width() == 16;
  }
  if (type.id() != arrow::Type::FIXED_SIZE_BINARY || type.byte_width() != 16 || !want.metadata()) return false;
  auto name = want.metadata()->Get("ARROW:extension:name");
  return name.ok() && *name == "arrow.uuid";
}

Result<std::shared_ptr<arrow::Array>> default_cell(const arrow::Field& want, const json::DocumentNode& node,
                                                   const std::string& stated) {
  if (node.kind() == json::NodeKind::Null) return one_null(want.type());
  const arrow::Type::type kind = want.type()->id();
  if (kind == arrow::Type::STRUCT) return struct_default_cell(want, node, stated);
  if (kind == arrow::Type::LIST) return list_default_cell(want, node, stated);
  if (kind == arrow::Type::MAP) return map_default_cell(want, node, stated);
  if (is_uuid_column(want)) return uuid_default_cell(want, node, stated);
  if (want.type()->num_fields() > 0) {
    return iceberg_codec_error(fmt::format("expected an initial-default of a struct, list, map or primitive column, "
                                           "got one on {}",
                                           quoted_within(want.name())));
  }
  if (node.kind() == json::NodeKind::Array || node.kind() == json::NodeKind::Object) {
    return default_type_error(want, stated);
  }
  const bool quoted = node.kind() == json::NodeKind::String;
  std::string text = quoted ? std::string(node.as_string().view()) : stated;
  if (kind == arrow::Type::BINARY || kind == arrow::Type::LARGE_BINARY || kind == arrow::Type::FIXED_SIZE_BINARY) {
    // Binary values are written as hexadecimal text.
    std::string bytes;
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    bool hex = quoted && text.size() % 2 == 0;
    for (std::size_t i = 0; hex && i < text.size(); i += 2) {
      const int high = nibble(text[i]);
      const int low = nibble(text[i + 1]);
      hex = high >= 0 && low >= 0;
      bytes.push_back(static_cast<char>(high * 16 + low));
    }
    if (!hex) {
      return iceberg_codec_error(fmt::format("expected a hexadecimal initial-default for {}, got {}",
                                             quoted_within(want.name()), quoted_within(stated)));
    }
    arrow::BinaryBuilder builder;
    if (auto st = builder.Append(bytes); !st.ok()) return arrow_error(st);
    auto built = builder.Finish();
    if (!built.ok()) return arrow_error(built.status());
    auto cast = arrow::compute::Cast(**built, want.type(), arrow::compute::CastOptions::Safe());
    if (!cast.ok()) return default_type_error(want, stated);
    return std::move(*cast);
  }
  Result<std::shared_ptr<arrow::Array>> cell = filter_pair_value(text, want.type());
  if (!cell) return default_type_error(want, stated);
  return std::move(*cell);
}

// The column of `want` for rows a file wrote before the column existed:
// its "initial-default" repeated, or nulls when the schema states none.
Result<std::shared_ptr<arrow::Array>> column_before_it_existed(const arrow::Field& want, int64_t rows) {
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> value, stated_default_cell(want));
  if (value->null_count() > 0) {
    auto nulls = arrow::MakeArrayOfNull(want.type(), rows);
    if (!nulls.ok()) return arrow_error(nulls.status());
    return std::move(*nulls);
  }
  auto scalar = value->GetScalar(0);
  if (!scalar.ok()) return arrow_error(scalar.status());
  auto repeated = arrow::MakeArrayFromScalar(**scalar, rows);
  if (!repeated.ok()) return arrow_error(repeated.status());
  return std::move(*repeated);
}

}  // namespace

namespace {

const PartitionConstant* constant_with_id(std::span<const PartitionConstant> constants, std::optional<int32_t> id) {
  if (!id) return nullptr;
  for (const PartitionConstant& c : constants) {
    if (c.field_id == *id) return &c;
  }
  return nullptr;
}

// A column the file lacks: its partition value when it is an identity
// partition column, else what it held before it existed.
Result<std::shared_ptr<arrow::Array>> absent_column(const arrow::Field& want, int64_t rows,
                                                    std::span<const PartitionConstant> constants) {
  const PartitionConstant* constant = constant_with_id(constants, arrow_field_id(want));
  if (constant == nullptr) return column_before_it_existed(want, rows);
  KS_ASSIGN_OR_RETURN(serie::Serie one, serie::serie_from_rows(constant->column, serie::Rows{constant->value}));
  ArrowResult<serie::Serie> repeated = repeat_serie_row(one, 0, static_cast<uint64_t>(rows));
  if (!repeated) return iceberg_codec_error(repeated.error().message());
  return serie::serie_as_arrow(*repeated);
}

}  // namespace

Result<std::vector<PartitionConstant>> partition_constants(const TableMetadata& metadata, int32_t spec_id,
                                                           const DataFile& file) {
  std::vector<PartitionConstant> out;
  KS_ASSIGN_OR_RETURN(const PartitionSpec* spec, partition_spec_with_id(metadata.partition_specs, spec_id));
  KS_ASSIGN_OR_RETURN(const Field* schema, schema_by_id(metadata));
  if (schema->tag() != datatype::DataTypeKindTag::Struct) return out;
  for (std::size_t f = 0; f < spec->fields.size() && f < file.partition.size(); ++f) {
    const PartitionField& pf = spec->fields[f];
    if (pf.transform.kind != TransformKind::Identity) continue;
    for (const Field& child : schema->dtype().struct_fields()) {
      Result<std::optional<int32_t>> id = field::field_parquet_field_id(child);
      if (!id || *id != pf.source_id) continue;
      Scalar value = Scalar::null();
      if (!std::holds_alternative<std::monostate>(file.partition[f])) {
        Result<IcebergPrimitiveType> type = iceberg_primitive_type(child.dtype());
        if (!type) break;
        std::optional<std::string> bytes = partition_value_bytes(file.partition[f], *type);
        std::optional<Scalar> decoded = bytes ? decode_iceberg_value(*bytes, child.dtype()) : std::nullopt;
        if (!decoded) break;
        value = std::move(*decoded);
      }
      out.push_back(PartitionConstant{pf.source_id, child, std::move(value)});
      break;
    }
  }
  return out;
}

Result<std::shared_ptr<arrow::RecordBatch>> conform_stored_batch(const arrow::RecordBatch& batch,
                                                                 const std::shared_ptr<arrow::Schema>& target,
                                                                 std::span<const PartitionConstant> constants) {
  const arrow::Schema& source = *batch.schema();
  bool ids = false;
  for (const std::shared_ptr<arrow::Field>& field : source.fields()) ids = ids || carries_field_ids(*field);
  if (!ids) {
    // Found by name; a column no stored name matches takes its default.
    std::unordered_set<std::string> names;
    for (const std::shared_ptr<arrow::Field>& field : source.fields()) names.insert(ascii_lower(field->name()));
    std::shared_ptr<arrow::RecordBatch> widened;
    for (const std::shared_ptr<arrow::Field>& want : target->fields()) {
      if (names.contains(ascii_lower(want->name()))) continue;
      KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> absent, absent_column(*want, batch.num_rows(), constants));
      const arrow::RecordBatch& from = widened ? *widened : batch;
      auto added = from.AddColumn(from.num_columns(), want, std::move(absent));
      if (!added.ok()) return arrow_error(added.status());
      widened = std::move(*added);
    }
    return conform_batch(widened ? *widened : batch, target);
  }
  std::unordered_map<int32_t, int> by_id;
  for (int j = 0; j < source.num_fields(); ++j) {
    if (std::optional<int32_t> id = arrow_field_id(*source.field(j))) by_id.emplace(*id, j);
  }
  // The stored columns in the target's order under its names, a column the
  // file lacks as nulls, so that the cast that follows cannot pair a column
  // with a namesake of another id.
  arrow::FieldVector fields;
  arrow::ArrayVector columns;
  for (const std::shared_ptr<arrow::Field>& want : target->fields()) {
    std::optional<int32_t> id = arrow_field_id(*want);
    if (!id) {
      // A target column without an id is found by name.
      int j = source.GetFieldIndex(want->name());
      if (j < 0) continue;
      fields.push_back(source.field(j));
      columns.push_back(batch.column(j));
      continue;
    }
    auto it = by_id.find(*id);
    if (it == by_id.end()) {
      KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> absent, absent_column(*want, batch.num_rows(), constants));
      fields.push_back(want);
      columns.push_back(std::move(absent));
      continue;
    }
    KS_ASSIGN_OR_RETURN(auto matched, match_stored_column(source.field(it->second), batch.column(it->second), want));
    fields.push_back(std::move(matched.first));
    columns.push_back(std::move(matched.second));
  }
  auto shaped = arrow::RecordBatch::Make(arrow::schema(std::move(fields)), batch.num_rows(), std::move(columns));
  return conform_batch(*shaped, target);
}

std::optional<std::string> arrow_cell_single_value(const arrow::Array& array, int64_t row,
                                                   const IcebergPrimitiveType& type) {
  if (array.IsNull(row)) return std::nullopt;
  switch (array.type_id()) {
    case arrow::Type::BOOL:
      return std::string(1, static_cast<const arrow::BooleanArray&>(array).Value(row) ? '\x01' : '\x00');
    case arrow::Type::INT8:
      return little_endian<int32_t>(static_cast<const arrow::Int8Array&>(array).Value(row));
    case arrow::Type::INT16:
      return little_endian<int32_t>(static_cast<const arrow::Int16Array&>(array).Value(row));
    case arrow::Type::INT32:
      return little_endian<int32_t>(static_cast<const arrow::Int32Array&>(array).Value(row));
    case arrow::Type::UINT8:
      return little_endian<int32_t>(static_cast<const arrow::UInt8Array&>(array).Value(row));
    case arrow::Type::UINT16:
      return little_endian<int32_t>(static_cast<const arrow::UInt16Array&>(array).Value(row));
    case arrow::Type::UINT32:
      return little_endian<int64_t>(static_cast<const arrow::UInt32Array&>(array).Value(row));
    case arrow::Type::INT64:
      return little_endian<int64_t>(static_cast<const arrow::Int64Array&>(array).Value(row));
    case arrow::Type::DATE32:
      return little_endian<int32_t>(static_cast<const arrow::Date32Array&>(array).Value(row));
    case arrow::Type::TIMESTAMP:
      return little_endian<int64_t>(static_cast<const arrow::TimestampArray&>(array).Value(row));
    case arrow::Type::TIME64:
      return little_endian<int64_t>(static_cast<const arrow::Time64Array&>(array).Value(row));
    case arrow::Type::FLOAT: {
      float v = static_cast<const arrow::FloatArray&>(array).Value(row);
      if (v != v) return std::nullopt;
      return little_endian<float>(v);
    }
    case arrow::Type::DOUBLE: {
      double v = static_cast<const arrow::DoubleArray&>(array).Value(row);
      if (v != v) return std::nullopt;
      return little_endian<double>(v);
    }
    case arrow::Type::STRING:
    case arrow::Type::BINARY: return std::string(static_cast<const arrow::BinaryArray&>(array).GetView(row));
    case arrow::Type::LARGE_STRING:
    case arrow::Type::LARGE_BINARY:
      return std::string(static_cast<const arrow::LargeBinaryArray&>(array).GetView(row));
    case arrow::Type::STRING_VIEW:
    case arrow::Type::BINARY_VIEW:
      return std::string(static_cast<const arrow::BinaryViewArray&>(array).GetView(row));
    case arrow::Type::FIXED_SIZE_BINARY:
      return std::string(static_cast<const arrow::FixedSizeBinaryArray&>(array).GetView(row));
    case arrow::Type::DECIMAL32:
    case arrow::Type::DECIMAL64:
    case arrow::Type::DECIMAL128: {
      // The little-endian unscaled value, as the fewest big-endian bytes.
      const auto& decimal = static_cast<const arrow::DecimalType&>(*array.type());
      if (type.kind != IcebergKind::Decimal || decimal.scale() != type.scale) return std::nullopt;
      std::string_view stored = static_cast<const arrow::FixedSizeBinaryArray&>(array).GetView(row);
      std::string big_endian(stored.rbegin(), stored.rend());
      std::optional<int256::int128> unscaled = decimal_unscaled_value(big_endian);
      if (!unscaled) return std::nullopt;
      return decimal_single_value(*unscaled);
    }
    default: return std::nullopt;
  }
}

PartitionValue partition_value_of(const std::optional<std::string>& bytes, const IcebergPrimitiveType& type) {
  if (!bytes) return std::monostate{};
  const std::string& b = *bytes;
  switch (type.kind) {
    case IcebergKind::Boolean: return !b.empty() && b[0] != 0;
    case IcebergKind::Int:
    case IcebergKind::Date: {
      int32_t v = 0;
      if (b.size() >= 4) std::memcpy(&v, b.data(), 4);
      return static_cast<int64_t>(v);
    }
    case IcebergKind::Long:
    case IcebergKind::Time:
    case IcebergKind::Timestamp:
    case IcebergKind::Timestamptz:
    case IcebergKind::TimestampNs:
    case IcebergKind::TimestamptzNs: {
      int64_t v = 0;
      if (b.size() >= 8) std::memcpy(&v, b.data(), 8);
      return v;
    }
    case IcebergKind::Float: {
      float v = 0;
      if (b.size() >= 4) std::memcpy(&v, b.data(), 4);
      return v;
    }
    case IcebergKind::Double: {
      double v = 0;
      if (b.size() >= 8) std::memcpy(&v, b.data(), 8);
      return v;
    }
    default: return b;
  }
}

std::optional<std::string> partition_value_bytes(const PartitionValue& value, const IcebergPrimitiveType& type) {
  if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
  if (const bool* v = std::get_if<bool>(&value)) return std::string(1, *v ? '\x01' : '\x00');
  if (const int64_t* v = std::get_if<int64_t>(&value)) {
    if (type.kind == IcebergKind::Int || type.kind == IcebergKind::Date) {
      return little_endian<int32_t>(static_cast<int32_t>(*v));
    }
    return little_endian<int64_t>(*v);
  }
  if (const float* v = std::get_if<float>(&value)) return little_endian<float>(*v);
  if (const double* v = std::get_if<double>(&value)) return little_endian<double>(*v);
  const std::string& bytes = std::get<std::string>(value);
  if (type.kind == IcebergKind::Decimal) {
    // A manifest keeps decimals at the fixed width of their precision.
    std::optional<int256::int128> unscaled = decimal_unscaled_value(bytes);
    if (unscaled) return decimal_single_value(*unscaled);
  }
  return bytes;
}

namespace {

// The NaN values among the non-null slots of each top-level floating-point
// column of the table schema, keyed by field id.
Result<std::vector<std::pair<int32_t, int64_t>>> nan_counts(
    const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches, const Field& table_schema) {
  std::vector<std::pair<int32_t, int64_t>> out;
  if (table_schema.tag() != datatype::DataTypeKindTag::Struct) return out;
  for (const Field& column : table_schema.dtype().struct_fields()) {
    if (!column.dtype().is_floating()) continue;
    Result<std::optional<int32_t>> id = field::field_parquet_field_id(column);
    if (!id || !*id) continue;
    int64_t total = 0;
    for (const auto& batch : batches) {
      std::shared_ptr<arrow::Array> values = batch->GetColumnByName(std::string(column.name().view()));
      if (!values || !arrow::is_floating(values->type_id())) continue;
      auto nan = arrow::compute::CallFunction("is_nan", {values});
      if (!nan.ok()) return arrow_error(nan.status());
      auto sum = arrow::compute::Sum(*nan);
      if (!sum.ok()) return arrow_error(sum.status());
      const auto& counted = sum->scalar_as<arrow::UInt64Scalar>();
      if (counted.is_valid) total += static_cast<int64_t>(counted.value);
    }
    out.emplace_back(**id, total);
  }
  return out;
}

// The type a column is written to Parquet as: decimals narrower than 128
// bits widen to 128 bits of the same precision and scale, at any depth. With
// the integer decimal storage the physical type stays that of the precision,
// and the Arrow schema kept in the footer names the type other readers take.
std::shared_ptr<arrow::DataType> parquet_write_type(const std::shared_ptr<arrow::DataType>& type);

std::shared_ptr<arrow::Field> parquet_write_field(const std::shared_ptr<arrow::Field>& field) {
  std::shared_ptr<arrow::DataType> type = parquet_write_type(field->type());
  return type == field->type() ? field : field->WithType(std::move(type));
}

std::shared_ptr<arrow::DataType> parquet_write_type(const std::shared_ptr<arrow::DataType>& type) {
  switch (type->id()) {
    case arrow::Type::DECIMAL32:
    case arrow::Type::DECIMAL64: {
      const auto& decimal = static_cast<const arrow::DecimalType&>(*type);
      return arrow::decimal128(decimal.precision(), decimal.scale());
    }
    case arrow::Type::STRUCT: {
      arrow::FieldVector children = type->fields();
      bool changed = false;
      for (auto& child : children) {
        std::shared_ptr<arrow::Field> wide = parquet_write_field(child);
        changed = changed || wide != child;
        child = std::move(wide);
      }
      return changed ? arrow::struct_(std::move(children)) : type;
    }
    case arrow::Type::LIST: {
      const auto& list = static_cast<const arrow::ListType&>(*type);
      std::shared_ptr<arrow::Field> item = parquet_write_field(list.value_field());
      return item == list.value_field() ? type : arrow::list(std::move(item));
    }
    case arrow::Type::LARGE_LIST: {
      const auto& list = static_cast<const arrow::LargeListType&>(*type);
      std::shared_ptr<arrow::Field> item = parquet_write_field(list.value_field());
      return item == list.value_field() ? type : arrow::large_list(std::move(item));
    }
    case arrow::Type::MAP: {
      const auto& map = static_cast<const arrow::MapType&>(*type);
      std::shared_ptr<arrow::Field> key = parquet_write_field(map.key_field());
      std::shared_ptr<arrow::Field> item = parquet_write_field(map.item_field());
      if (key == map.key_field() && item == map.item_field()) return type;
      return std::make_shared<arrow::MapType>(std::move(key), std::move(item), map.keys_sorted());
    }
    default: return type;
  }
}

// The value counts in column order, with one for every top-level list or map
// column too: a column holds a value (null or not) in every row, and the
// leaves of a list or map lie below the top level, where the footer walk
// does not look.
std::vector<std::pair<int32_t, int64_t>> with_nested_value_counts(std::vector<std::pair<int32_t, int64_t>> leaves,
                                                                  const Field& table_schema, int64_t rows) {
  if (table_schema.tag() != datatype::DataTypeKindTag::Struct) return leaves;
  // The footer lists the top-level leaves in column order, so one pass
  // over both lists lines them up.
  std::vector<std::pair<int32_t, int64_t>> counts;
  counts.reserve(leaves.size());
  std::size_t next = 0;
  for (const Field& column : table_schema.dtype().struct_fields()) {
    Result<std::optional<int32_t>> id = field::field_parquet_field_id(column);
    if (!id || !*id) continue;
    if (column.tag() == datatype::DataTypeKindTag::Struct || column.tag() == datatype::DataTypeKindTag::Null) continue;
    if (next < leaves.size() && leaves[next].first == **id) {
      counts.push_back(leaves[next++]);
    } else if (column.dtype().is_nested()) {
      counts.emplace_back(**id, rows);
    }
  }
  // Leaves the walk did not line up keep their counts, after the others.
  counts.insert(counts.end(), leaves.begin() + static_cast<std::ptrdiff_t>(next), leaves.end());
  return counts;
}

}  // namespace

namespace {

// Whether a column of this type is given bounds: booleans, 32- and 64-bit
// integers and floats, dates, microsecond and nanosecond timestamps,
// microsecond times, bytes, UUIDs, UTF-8 and US-ASCII texts and the codes.
// Decimals, the narrow and unsigned integers, windows-1252 texts and every
// other kind are not.
bool bounded_kind(const DataType& type) {
  using datatype::DataTypeKindTag;
  using datatype::TimeUnit;
  switch (type.tag()) {
    case DataTypeKindTag::Boolean:
    case DataTypeKindTag::Int32:
    case DataTypeKindTag::Int64:
    case DataTypeKindTag::Float32:
    case DataTypeKindTag::Float64:
    case DataTypeKindTag::Date32:
    case DataTypeKindTag::Uuid: return true;
    case DataTypeKindTag::DateTime64: return type.unit() == TimeUnit::Microsecond || type.unit() == TimeUnit::Nanosecond;
    case DataTypeKindTag::Time64: return type.unit() == TimeUnit::Microsecond;
    default: break;
  }
  const auto id = static_cast<uint8_t>(type.id());
  return (id >= 65 && id <= 70) || (id >= 81 && id <= 92) || (id >= 113 && id <= 125);
}

// The lower and upper bound of `column` over the rows of every batch, in
// single-value form: the smallest and the largest value of each batch,
// kept while no later batch orders beyond them; a value that does not
// compare equal to itself (NaN) is never taken. Nothing for a kind without
// bounds, when no row holds a value with that form, and when a batch's
// bounds cannot be had or ordered: statistics are optional, so a column
// without them never fails the write.
std::optional<std::pair<std::string, std::string>> measured_bounds(
    const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches, const Field& column) {
  if (!bounded_kind(column.dtype())) return std::nullopt;
  std::optional<std::string> lower, upper;
  for (const auto& batch : batches) {
    std::shared_ptr<arrow::Array> values = batch->GetColumnByName(std::string(column.name().view()));
    if (!values) continue;
    for (const bool largest : {false, true}) {
      Result<std::optional<std::string>> candidate = column_bound_bytes(*values, column, largest);
      if (!candidate) return std::nullopt;
      if (!*candidate) {
        // Values without a single-value form; a float column's NaN only is
        // no value to bound by.
        if (values->null_count() < values->length() && !column.dtype().is_floating()) return std::nullopt;
        continue;
      }
      std::optional<std::partial_ordering> itself = compare_iceberg_values(**candidate, **candidate, column.dtype());
      if (!itself || *itself != std::partial_ordering::equivalent) continue;
      std::optional<std::string>& bound = largest ? upper : lower;
      if (!bound) {
        bound = std::move(*candidate);
        continue;
      }
      std::optional<std::partial_ordering> order = compare_iceberg_values(**candidate, *bound, column.dtype());
      if (!order) return std::nullopt;
      if (*order == (largest ? std::partial_ordering::greater : std::partial_ordering::less)) {
        bound = std::move(*candidate);
      }
    }
  }
  if (!lower || !upper) return std::nullopt;
  return std::pair{std::move(*lower), std::move(*upper)};
}

// The in-memory size of a column's Arrow data, saturating.
int64_t column_memory_size(const arrow::Array& values) {
  const int64_t size = arrow::util::TotalBufferSize(*values.data());
  return size < 0 ? std::numeric_limits<int64_t>::max() : size;
}

}  // namespace

namespace {

// The batches encoded as one Avro data file.
Result<std::string> encode_avro_file(const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches,
                                     const std::shared_ptr<arrow::Schema>& schema) {
  avro::AvroArrowWrite write;
  write.root_name = "row";
  write.settings.workers = 1;
  return avro::write_avro_container_from_batches(schema, batches, write);
}

}  // namespace

Result<DataFile> write_avro_data_file(IOBaseVariant& handle, std::string location,
                                      const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches,
                                      const std::shared_ptr<arrow::Schema>& schema, const Field& table_schema) {
  KS_ASSIGN_OR_RETURN(std::string bytes, encode_avro_file(batches, schema));
  KS_TRY(handle.write_bytes(bytes));
  DataFile file;
  file.content = 0;
  file.path = Text::copy_unchecked(location);
  file.file_format = Text::from_static("AVRO");
  for (const auto& batch : batches) file.record_count += batch->num_rows();
  file.file_size_in_bytes = static_cast<int64_t>(bytes.size());
  // An Avro container records no statistics: they are measured from the
  // rows, each column's value count, its size in memory and its bounds.
  // Null and NaN counts are left out.
  if (table_schema.tag() == datatype::DataTypeKindTag::Struct) {
    for (const Field& column : table_schema.dtype().struct_fields()) {
      Result<std::optional<int32_t>> id = field::field_parquet_field_id(column);
      if (!id || !*id) continue;
      if (column.tag() == datatype::DataTypeKindTag::Struct || column.tag() == datatype::DataTypeKindTag::Null) continue;
      int64_t size = 0;
      for (const auto& batch : batches) {
        std::shared_ptr<arrow::Array> values = batch->GetColumnByName(std::string(column.name().view()));
        if (!values) continue;
        const int64_t more = column_memory_size(*values);
        size = size > std::numeric_limits<int64_t>::max() - more ? std::numeric_limits<int64_t>::max() : size + more;
      }
      file.value_counts.emplace_back(**id, file.record_count);
      file.column_sizes.emplace_back(**id, size);
      if (std::optional<std::pair<std::string, std::string>> bounds = measured_bounds(batches, column)) {
        file.lower_bounds.emplace_back(**id, std::move(bounds->first));
        file.upper_bounds.emplace_back(**id, std::move(bounds->second));
      }
    }
  }
  return file;
}

namespace {

// The batches encoded as one Parquet data file, held in memory, the columns
// of a large file on up to `encode_threads` threads.
Result<std::shared_ptr<arrow::Buffer>> encode_parquet_file(const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches,
                                                           const std::shared_ptr<arrow::Schema>& schema,
                                                           uint64_t encode_threads = 1,
                                                           const options::ParquetCompression& compression = {}) {
  // Room for the file from the start, so that the buffer is not copied as
  // it grows: the encoded file is rarely larger than a quarter of its Arrow
  // data, and pages never written to are never touched.
  int64_t arrow_bytes = 0;
  for (const auto& batch : batches) {
    arrow::Result<int64_t> referenced = arrow::util::ReferencedBufferSize(*batch);
    if (referenced.ok()) arrow_bytes += *referenced;
  }
  auto sink = arrow::io::BufferOutputStream::Create(std::max<int64_t>(4096, arrow_bytes / 4));
  if (!sink.ok()) return arrow_error(sink.status());
  // Decimals are stored as Iceberg lays them out in Parquet: 32-bit integers
  // up to precision 9, 64-bit integers up to 18, fixed bytes above.
  arrow::FieldVector written_fields = schema->fields();
  bool widened = false;
  for (auto& field : written_fields) {
    std::shared_ptr<arrow::Field> wide = parquet_write_field(field);
    widened = widened || wide != field;
    field = std::move(wide);
  }
  std::shared_ptr<arrow::Schema> written_schema =
      widened ? arrow::schema(std::move(written_fields), schema->metadata()) : schema;
  options::ParquetOptions parquet_options;
  parquet_options.compression = compression;
  ArrowResult<parquet_bridge::ParquetRecordWriter> writer = parquet_bridge::ParquetRecordWriter::open(
      *sink, written_schema, parquet_options, encode_threads, nullptr, parquet_bridge::DecimalStorage::Integers);
  if (!writer) return arrow_bridge::error_from_record_error(std::move(writer.error()));
  for (std::size_t i = 0; i < batches.size(); ++i) {
    std::shared_ptr<arrow::RecordBatch> batch = batches[i];
    if (widened) {
      std::vector<std::shared_ptr<arrow::Array>> columns = batch->columns();
      for (std::size_t c = 0; c < columns.size(); ++c) {
        const std::shared_ptr<arrow::DataType>& want = written_schema->field(static_cast<int>(c))->type();
        if (columns[c]->type()->Equals(*want)) continue;
        auto cast = arrow::compute::Cast(*columns[c], want, arrow::compute::CastOptions::Safe());
        if (!cast.ok()) return arrow_error(cast.status());
        columns[c] = std::move(*cast);
      }
      batch = arrow::RecordBatch::Make(written_schema, batch->num_rows(), std::move(columns));
    }
    if (ArrowStatus written = writer->write(*batch, i); !written) {
      return arrow_bridge::error_from_record_error(std::move(written.error()));
    }
  }
  if (ArrowStatus closed = writer->close(); !closed) return arrow_bridge::error_from_record_error(std::move(closed.error()));
  auto buffer = (*sink)->Finish();
  if (!buffer.ok()) return arrow_error(buffer.status());
  return std::move(*buffer);
}

}  // namespace

Result<DataFile> write_parquet_data_file(IOBaseVariant& handle, std::string location,
                                         const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches,
                                         const std::shared_ptr<arrow::Schema>& schema, const Field& table_schema,
                                         uint64_t encode_threads, const options::ParquetCompression& compression) {
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> buffer,
                      encode_parquet_file(batches, schema, encode_threads, compression));
  int64_t rows = 0;
  for (const auto& batch : batches) rows += batch->num_rows();
  std::string_view bytes(reinterpret_cast<const char*>(buffer->data()), static_cast<std::size_t>(buffer->size()));
  KS_TRY(handle.write_bytes(bytes));

  DataFile file;
  file.content = 0;
  file.path = Text::copy_unchecked(location);
  file.file_format = Text::from_static("PARQUET");
  file.record_count = rows;
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int64_t>::max())) {
    return error_iceberg_data_file_size(bytes.size());
  }
  file.file_size_in_bytes = static_cast<int64_t>(bytes.size());

  std::shared_ptr<parquet::FileMetaData> footer;
  try {
    footer = parquet::ReadMetaData(std::make_shared<arrow::io::BufferReader>(buffer));
  } catch (const std::exception& e) {
    return iceberg_codec_error(fmt::format("expected a readable Parquet footer, got {}", e.what()));
  }
  const parquet::SchemaDescriptor& descriptor = *footer->schema();
  for (int leaf = 0; leaf < descriptor.num_columns(); ++leaf) {
    const parquet::ColumnDescriptor* column = descriptor.Column(leaf);
    // Statistics of top-level primitive columns only.
    if (column->path()->ToDotVector().size() != 1) continue;
    const int32_t field_id = column->schema_node()->field_id();
    if (field_id < 0) continue;
    const Field* table_field = datatype::child_field_by_name(table_schema.dtype(), column->path()->ToDotVector()[0]);
    std::optional<IcebergPrimitiveType> type;
    if (table_field != nullptr) {
      Result<IcebergPrimitiveType> primitive = iceberg_primitive_type(table_field->dtype());
      if (primitive) type = *primitive;
    }
    // Bounds in their single-value form: the plain encoding of these
    // physical types is that form.
    bool bounded = type && (type->kind == IcebergKind::Boolean || type->kind == IcebergKind::Int ||
                            type->kind == IcebergKind::Long || type->kind == IcebergKind::Float ||
                            type->kind == IcebergKind::Double || type->kind == IcebergKind::Date ||
                            type->kind == IcebergKind::Time || type->kind == IcebergKind::Timestamp ||
                            type->kind == IcebergKind::Timestamptz || type->kind == IcebergKind::String ||
                            type->kind == IcebergKind::Binary);
    int64_t size = 0, values = 0, nulls = 0;
    bool nulls_known = true;
    std::optional<std::string> lower, upper;
    for (int g = 0; g < footer->num_row_groups(); ++g) {
      std::unique_ptr<parquet::ColumnChunkMetaData> chunk = footer->RowGroup(g)->ColumnChunk(leaf);
      size += chunk->total_compressed_size();
      values += chunk->num_values();
      std::shared_ptr<parquet::Statistics> stats = chunk->statistics();
      if (!stats) {
        nulls_known = false;
        bounded = false;
        continue;
      }
      if (stats->HasNullCount()) {
        nulls += stats->null_count();
      } else {
        nulls_known = false;
      }
      if (!bounded || stats->num_values() == 0) continue;
      if (!stats->HasMinMax()) {
        bounded = false;
        continue;
      }
      std::string min = stats->EncodeMin();
      std::string max = stats->EncodeMax();
      if (!lower) {
        lower = std::move(min);
        upper = std::move(max);
        continue;
      }
      auto lt = compare_iceberg_values(min, *lower, table_field->dtype());
      auto gt = compare_iceberg_values(max, *upper, table_field->dtype());
      if (!lt || !gt) {
        bounded = false;
        continue;
      }
      if (*lt == std::partial_ordering::less) lower = std::move(min);
      if (*gt == std::partial_ordering::greater) upper = std::move(max);
    }
    file.column_sizes.emplace_back(field_id, size);
    file.value_counts.emplace_back(field_id, values);
    if (nulls_known) file.null_value_counts.emplace_back(field_id, nulls);
    if (bounded && lower && upper) {
      file.lower_bounds.emplace_back(field_id, std::move(*lower));
      file.upper_bounds.emplace_back(field_id, std::move(*upper));
    } else if (table_field != nullptr && type) {
      // Bounds the footer does not give in their single-value form (decimals,
      // UUIDs, fixed bytes, nanosecond timestamps, a chunk without
      // statistics) are measured from the rows.
      if (std::optional<std::pair<std::string, std::string>> bounds = measured_bounds(batches, *table_field)) {
        file.lower_bounds.emplace_back(field_id, std::move(bounds->first));
        file.upper_bounds.emplace_back(field_id, std::move(bounds->second));
      }
    }
  }
  file.value_counts = with_nested_value_counts(std::move(file.value_counts), table_schema, rows);
  KS_ASSIGN_OR_RETURN(file.nan_value_counts, nan_counts(batches, table_schema));
  return file;
}

Result<std::vector<ManifestEntry>> read_manifest_entries(const Table& table, const ManifestFile& manifest) {
  KS_ASSIGN_OR_RETURN(IOBaseVariant handle, open_in_table(table, manifest.path.view()));
  KS_ASSIGN_OR_RETURN(ManifestRead read, read_manifest_from(handle));
  KS_ASSIGN_OR_RETURN(const PartitionSpec* spec,
                      partition_spec_with_id(table.metadata.partition_specs, manifest.partition_spec_id));
  for (ManifestEntry& entry : read.entries) {
    // Partition values are read by the position of their spec's fields.
    if (entry.data_file.partition.size() != spec->fields.size()) {
      return iceberg_codec_error(fmt::format("expected {} partition values for {}, got {}", spec->fields.size(),
                                             entry.data_file.path.view(), entry.data_file.partition.size()));
    }
    // A live entry takes the numbers it leaves out from its manifest; a
    // manifest written before sequence numbers (number 0, format version 1
    // or a table upgraded since) gives 0.
    if (entry.status != EntryStatus::Deleted) {
      KS_TRY(inherit_entry_numbers(entry, manifest));
    } else if (!entry.snapshot_id) {
      entry.snapshot_id = manifest.added_snapshot_id;
    }
  }
  return std::move(read.entries);
}

namespace {

// Rows [start, start + count) of the batches, as slices of them.
std::vector<std::shared_ptr<arrow::RecordBatch>> rows_of(const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches,
                                                         int64_t start, int64_t count) {
  std::vector<std::shared_ptr<arrow::RecordBatch>> out;
  int64_t at = 0;
  for (const auto& batch : batches) {
    const int64_t n = batch->num_rows();
    if (count == 0) break;
    if (at + n <= start) {
      at += n;
      continue;
    }
    const int64_t offset = std::max<int64_t>(0, start - at);
    const int64_t take = std::min(n - offset, count);
    out.push_back(offset == 0 && take == n ? batch : batch->Slice(offset, take));
    count -= take;
    start += take;
    at += n;
  }
  return out;
}

}  // namespace

Result<std::vector<std::vector<std::shared_ptr<arrow::RecordBatch>>>> split_for_target_size(
    const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches, uint64_t target,
    const std::shared_ptr<arrow::Schema>& schema, DataFileFormat format,
    const options::ParquetCompression& compression) {
  uint64_t rows = 0, bytes = 0;
  for (const auto& batch : batches) {
    rows += static_cast<uint64_t>(batch->num_rows());
    for (const auto& column : batch->columns()) {
      const uint64_t size = static_cast<uint64_t>(arrow::util::TotalBufferSize(*column->data()));
      bytes = bytes > UINT64_MAX - size ? UINT64_MAX : bytes + size;
    }
  }
  using Runs = std::vector<std::vector<std::shared_ptr<arrow::RecordBatch>>>;
  if (rows == 0 || bytes <= target) return Runs{batches};
  // Encoded files are far smaller than the Arrow data they hold, by a ratio
  // that depends on the values: a sample of the rows, taken in slices spread
  // over them, is encoded as a data file to measure the bytes per row. The
  // sample holds about as much Arrow data as one file's target (at most
  // 16 MiB), so it costs no more than a fraction of the write. Its first
  // half holds enough rows for a column of distinct 4-byte values to pass
  // the dictionary limit, as a file's would: a sample whose dictionaries
  // stay whole prices each later row as a dictionary entry, where the file
  // writes it plain.
  constexpr uint64_t kSlices = 8;
  constexpr uint64_t kLeastRows = 2 * static_cast<uint64_t>(parquet_bridge::kParquetDictionaryLimit) / 4;
  const uint64_t budget = std::min<uint64_t>(target, uint64_t{16} << 20);
  const uint64_t wanted = static_cast<uint64_t>(static_cast<unsigned __int128>(rows) * budget / bytes);
  const uint64_t sample_rows = std::clamp<uint64_t>(wanted, std::min<uint64_t>(rows, kLeastRows), rows);
  const uint64_t per_slice = std::max<uint64_t>(1, sample_rows / kSlices);
  std::vector<std::shared_ptr<arrow::RecordBatch>> sample;
  uint64_t sampled = 0;
  for (uint64_t k = 0; k < kSlices && sampled < sample_rows; ++k) {
    const uint64_t start = static_cast<uint64_t>(static_cast<unsigned __int128>(rows) * k / kSlices);
    const uint64_t count = std::min(per_slice, rows - start);
    for (auto& slice : rows_of(batches, static_cast<int64_t>(start), static_cast<int64_t>(count))) {
      sample.push_back(std::move(slice));
    }
    sampled += count;
  }
  // One batch, as a file's rows would be: slices encoded apart would each
  // bring their own dictionaries and page headers.
  if (sample.size() > 1) {
    auto combined = arrow::ConcatenateRecordBatches(sample);
    if (!combined.ok()) return arrow_error(combined.status());
    sample = {std::move(*combined)};
  }
  auto encoded_size = [&](const std::vector<std::shared_ptr<arrow::RecordBatch>>& part) -> Result<uint64_t> {
    if (format == DataFileFormat::Avro) {
      KS_ASSIGN_OR_RETURN(std::string file, encode_avro_file(part, schema));
      return static_cast<uint64_t>(file.size());
    }
    KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> file, encode_parquet_file(part, schema, 1, compression));
    return static_cast<uint64_t>(file->size());
  };
  // A file is a fixed part (footer, dictionaries, headers) and a part per
  // row; the sample and its first half, encoded apart, tell the two.
  KS_ASSIGN_OR_RETURN(const uint64_t whole, encoded_size(sample));
  double per_row = static_cast<double>(whole) / static_cast<double>(std::max<uint64_t>(1, sampled));
  double fixed = 0;
  if (sampled >= 2) {
    const uint64_t half = sampled / 2;
    KS_ASSIGN_OR_RETURN(const uint64_t first, encoded_size({sample.front()->Slice(0, static_cast<int64_t>(half))}));
    if (whole > first) {
      per_row = static_cast<double>(whole - first) / static_cast<double>(sampled - half);
      fixed = std::max(0.0, static_cast<double>(whole) - per_row * static_cast<double>(sampled));
    }
  }
  // The files the rows fill at that rate, the rows shared evenly among them
  // so that no small remainder is left as a file of its own.
  // A target no larger than the fixed part is met by no file: each row is
  // then a file of its own, the smallest there can be.
  const double room = static_cast<double>(target) - fixed;
  const double wanted_files =
      room <= 0 ? static_cast<double>(rows) : std::ceil(per_row * static_cast<double>(rows) / room);
  const uint64_t files = static_cast<uint64_t>(std::clamp(wanted_files, 1.0, static_cast<double>(rows)));
  const uint64_t base = rows / files, extra = rows % files;
  Runs runs;
  runs.reserve(files);
  int64_t start = 0;
  for (uint64_t f = 0; f < files; ++f) {
    const int64_t count = static_cast<int64_t>(base + (f < extra ? 1 : 0));
    runs.push_back(rows_of(batches, start, count));
    start += count;
  }
  return runs;
}

}  // namespace kestrum::iceberg
