// Canonical rows laid out as the Arrow array of their field: one Arrow
// builder of the field's projected type (dictionary and run-end layers
// decoded, then encoded child by child), each row appended by the kind of the
// field's data type.
#include <arrow/array.h>
#include <arrow/array/util.h>
#include <arrow/builder.h>
#include <arrow/compute/api_vector.h>
#include <arrow/scalar.h>
#include <arrow/util/bit_util.h>

#include <algorithm>
#include <cstring>

#include <string>
#include <typeinfo>

#include "kestrum/serie/build.h"
#include "kestrum/ascii/ascii.h"
#include "kestrum/budget/budget.h"
#include "kestrum/budget/defaults.h"
#include "kestrum/charset/charset.h"
#include "kestrum/datatype/arrow_projection.h"
#include "kestrum/datatype/c_schema_import.h"
#include "kestrum/datatype/params.h"
#include "kestrum/error/panic.h"
#include "kestrum/error/try.h"
#include "kestrum/serie/binary_offsets.h"
#include "kestrum/serie/dictionary_order.h"
#include "kestrum/serie/infer.h"
#include "kestrum/serie/mutation.h"
#include "kestrum/uuid/uuid.h"
#include "kestrum/value/canonical/coerce.h"
#include "kestrum/valuestream/text_forms.h"

namespace kestrum::serie {
namespace {

using datatype::DataTypeKindTag;
using datatype::TimeUnit;
using scalar::ScalarKind;
using Tag = DataTypeKindTag;

arrow::Status refuse(std::string_view what) { return arrow::Status::Invalid(what); }

template <class B, class V>
arrow::Status append_as(arrow::ArrayBuilder& b, V v) {
  return static_cast<B&>(b).Append(v);
}


// Builders are told apart by their class: asking a builder for its type
// makes a new type object each time for nested and fixed-width builders.
arrow::Status append_bytes(arrow::ArrayBuilder& b, std::string_view bytes) {
  if (auto* plain = dynamic_cast<arrow::BinaryBuilder*>(&b)) return plain->Append(bytes);
  if (auto* large = dynamic_cast<arrow::LargeBinaryBuilder*>(&b)) return large->Append(bytes);
  if (auto* view = dynamic_cast<arrow::BinaryViewBuilder*>(&b)) return view->Append(bytes);
  if (typeid(b) == typeid(arrow::FixedSizeBinaryBuilder)) {
    auto& fb = static_cast<arrow::FixedSizeBinaryBuilder&>(b);
    if (static_cast<int32_t>(bytes.size()) != fb.byte_width()) return refuse("a fixed-width value of another width");
    return fb.Append(bytes);
  }
  return refuse("bytes into a builder of no byte layout");
}

// A fixed-width text is stored padded with NUL bytes to its width; its
// canonical value keeps no trailing NULs.
arrow::Status append_text_bytes(arrow::ArrayBuilder& b, std::string_view bytes) {
  if (typeid(b) == typeid(arrow::FixedSizeBinaryBuilder)) {
    auto width = static_cast<std::size_t>(static_cast<arrow::FixedSizeBinaryBuilder&>(b).byte_width());
    if (bytes.size() < width) {
      std::string padded(bytes);
      padded.resize(width, '\0');
      return append_bytes(b, padded);
    }
  }
  return append_bytes(b, bytes);
}

// The low 128 bits of a coefficient (a canonical decimal fits its width).
int256::int128 low_i128(const int256::I256& v) {
  const auto& w = v.words();
  return static_cast<int256::int128>((static_cast<int256::uint128>(w[1]) << 64) | w[0]);
}

// The bytes a string row stores: its text, encoded in the charset of a
// string kind stored as bytes.
arrow::Status append_text(arrow::ArrayBuilder& b, const DataType& t, const Scalar& v) {
  std::string_view text;
  std::optional<std::string> owned;
  if (std::optional<std::string_view> s = scalar::scalar_text(v)) {
    text = *s;
  } else if (v.kind() == ScalarKind::Timezone || v.kind() == ScalarKind::MimeType ||
             v.kind() == ScalarKind::MediaType) {
    // Zones, MIME types and media types are stored as their text forms.
    owned = valuestream::value_text_form(v);
    text = *owned;
  } else {
    owned = value::scalar_text_form(v);
    if (!owned) return refuse("a row of no text form");
    text = *owned;
  }
  std::optional<std::string_view> charset = t.charset();
  if (charset && *charset != "utf-8" && *charset != "us-ascii") {
    std::string scratch;
    Result<std::string_view> encoded = charset::encode_text_charset(charset::Charset::Cp1252, text, scratch);
    if (!encoded) return refuse("a text its charset cannot encode");
    return append_text_bytes(b, *encoded);
  }
  return append_text_bytes(b, text);
}

// A code column's row: the text of a string, code or byte scalar, checked as
// US-ASCII of at most the kind's code width (trailing NULs cut); any other
// scalar has no text for it.
arrow::Status append_code(arrow::ArrayBuilder& b, const DataType& t, const Scalar& v) {
  std::optional<std::string_view> text;
  if (scalar::is_string_kind(v.kind())) {
    text = v.text_payload().view();
  } else if (scalar::is_byte_kind(v.kind())) {
    text = v.byte_payload();
  } else if (auto id = static_cast<int>(scalar::scalar_kind_datatype_id(v.kind())); id >= 113 && id <= 125) {
    // The thirteen identifier codes (data type ids 113 to 125).
    text = scalar::scalar_text(v);
  }
  if (!text) {
    ArrowRecordError refused = ArrowRecordError::invalid_value(
        Text::from_static("$"), Text::from_static("ASCII text"), Text::copy_unchecked(scalar::scalar_kind_name(v)));
    return arrow::Status::Invalid(refused.message());
  }
  Result<std::string_view> checked = ascii::check_ascii_text(t.code_width(), *text);
  if (!checked) return arrow::Status::Invalid(checked.error().message());
  return append_text_bytes(b, *checked);
}

arrow::Status append_row(arrow::ArrayBuilder& b, const DataType& t, const Scalar& v);

// The Arrow type with every dictionary and run-end layer replaced by its
// values' type, all the way down; null when there is none.
std::shared_ptr<arrow::DataType> decoded_type(const std::shared_ptr<arrow::DataType>& type) {
  switch (type->id()) {
    case arrow::Type::DICTIONARY: {
      const auto& d = static_cast<const arrow::DictionaryType&>(*type);
      std::shared_ptr<arrow::DataType> inner = decoded_type(d.value_type());
      return inner ? inner : d.value_type();
    }
    case arrow::Type::RUN_END_ENCODED: {
      const auto& r = static_cast<const arrow::RunEndEncodedType&>(*type);
      std::shared_ptr<arrow::DataType> inner = decoded_type(r.value_type());
      return inner ? inner : r.value_type();
    }
    default:
      break;
  }
  if (type->num_fields() == 0) return nullptr;
  arrow::FieldVector fields;
  bool changed = false;
  for (const std::shared_ptr<arrow::Field>& f : type->fields()) {
    std::shared_ptr<arrow::DataType> inner = decoded_type(f->type());
    changed = changed || inner != nullptr;
    fields.push_back(inner ? f->WithType(inner) : f);
  }
  if (!changed) return nullptr;
  return datatype::arrow_type_with_fields(type, fields);
}

// The data type of the `i`th Arrow child of a layout of `dtype`, for the
// layouts whose children may hold dictionary or run-end layers.
const DataType* child_datatype(const DataType& dtype, int i) {
  const auto at = static_cast<std::size_t>(i);
  switch (dtype.tag()) {
    case Tag::Struct: return at < dtype.struct_fields().size() ? &dtype.struct_fields()[at].dtype() : nullptr;
    case Tag::Union: return at < dtype.union_members().size() ? &dtype.union_members()[at].field.dtype() : nullptr;
    case Tag::Map:
    case Tag::SortedMap: return i == 0 ? &dtype.map_type()->entries.dtype() : nullptr;
    default: return i == 0 && dtype.item_field() != nullptr ? &dtype.item_field()->dtype() : nullptr;
  }
}

// Rows cut into runs of neighbours equal in the total order of values (so
// -0.0 after 0.0 opens a run, and NaN continues one): each run's first row
// and its end.
struct EqualRuns {
  std::vector<int64_t> starts;
  std::vector<int64_t> ends;
};

EqualRuns equal_runs(std::span<const Scalar> rows) {
  EqualRuns runs;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0 && scalar::compare_scalars(rows[i], rows[i - 1]) == 0) {
      runs.ends.back() = static_cast<int64_t>(i + 1);
      continue;
    }
    runs.starts.push_back(static_cast<int64_t>(i));
    runs.ends.push_back(static_cast<int64_t>(i + 1));
  }
  return runs;
}

template <class T>
std::shared_ptr<arrow::Array> run_end_values(const std::shared_ptr<arrow::DataType>& type,
                                             const std::vector<int64_t>& ends) {
  std::vector<T> narrowed(ends.begin(), ends.end());
  return arrow::MakeArray(arrow::ArrayData::Make(type, static_cast<int64_t>(ends.size()),
                                                 {nullptr, arrow::Buffer::FromVector(std::move(narrowed))}, 0));
}

// The run ends of a run-end type `target`, refused past what its width holds.
arrow::Result<std::shared_ptr<arrow::Array>> run_ends_of(const std::shared_ptr<arrow::DataType>& target,
                                                         const std::vector<int64_t>& ends) {
  const auto& type = static_cast<const arrow::RunEndEncodedType&>(*target);
  budget::RunEndWidth width = type.run_end_type()->id() == arrow::Type::INT16   ? budget::RunEndWidth::Int16
                              : type.run_end_type()->id() == arrow::Type::INT32 ? budget::RunEndWidth::Int32
                                                                                 : budget::RunEndWidth::Int64;
  if (std::optional<uint64_t> limit = budget::run_end_limit(width)) {
    for (int64_t end : ends) {
      if (static_cast<uint64_t>(end) > *limit) {
        return boxed_error_status(budget::invalid_run_end(static_cast<uint64_t>(end)));
      }
    }
  }
  if (width == budget::RunEndWidth::Int16) return run_end_values<int16_t>(type.run_end_type(), ends);
  if (width == budget::RunEndWidth::Int32) return run_end_values<int32_t>(type.run_end_type(), ends);
  return run_end_values<int64_t>(type.run_end_type(), ends);
}

// `values` (one per row, laid under `value_type`) as the run-end type
// `target`, each run held by its first row.
arrow::Result<std::shared_ptr<arrow::Array>> runs_of_equal_rows(const DataType& value_type,
                                                                const std::shared_ptr<arrow::DataType>& target,
                                                                const std::shared_ptr<arrow::Array>& values) {
  const int64_t n = values->length();
  std::vector<Scalar> read;
  read.reserve(static_cast<std::size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    if (values->IsNull(i)) {
      read.push_back(Scalar::null());
      continue;
    }
    Result<Scalar> value = arrow_row_scalar(value_type, *values, i);
    if (!value) return arrow::Status::Invalid(value.error().message());
    read.push_back(std::move(*value));
  }
  EqualRuns runs = equal_runs(read);
  ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Array> run_ends, run_ends_of(target, runs.ends));
  const auto count = static_cast<int64_t>(runs.starts.size());
  auto positions = std::make_shared<arrow::Int64Array>(count, arrow::Buffer::FromVector(std::move(runs.starts)));
  ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Array> held, arrow::compute::Take(*values, *positions));
  ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::RunEndEncodedArray> out,
                        arrow::RunEndEncodedArray::Make(target, n, run_ends, held));
  return std::static_pointer_cast<arrow::Array>(out);
}

// `plain` (built under the decoded type) under the encoded `target` of
// `dtype`: each dictionary child keyed into its values in value order, each
// run-end child compressed into runs of equal neighbours, other layouts
// keeping their own buffers. `rows`, at the top only, are the rows laid.
arrow::Result<std::shared_ptr<arrow::Array>> encode_as(const DataType& dtype,
                                                       const std::shared_ptr<arrow::DataType>& target,
                                                       const std::shared_ptr<arrow::Array>& plain,
                                                       std::span<const Scalar> rows = {}) {
  switch (target->id()) {
    case arrow::Type::DICTIONARY: {
      const auto& d = static_cast<const arrow::DictionaryType&>(*target);
      const DataType& value_type = dtype.dictionary_type()->value;
      ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Array> values, encode_as(value_type, d.value_type(), plain));
      return dictionary_in_value_order(value_type, target, values, rows);
    }
    case arrow::Type::RUN_END_ENCODED: {
      const auto& r = static_cast<const arrow::RunEndEncodedType&>(*target);
      const DataType& value_type = dtype.run_end_type()->values.dtype();
      ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Array> values, encode_as(value_type, r.value_type(), plain));
      return runs_of_equal_rows(value_type, target, values);
    }
    default:
      break;
  }
  if (target->num_fields() == 0 || decoded_type(target) == nullptr) return plain;
  std::shared_ptr<arrow::ArrayData> data = plain->data()->Copy();
  for (int i = 0; i < target->num_fields(); ++i) {
    const DataType* child = child_datatype(dtype, i);
    if (child == nullptr) return arrow::Status::Invalid("a layout of ", dtype.to_string(), " with no child ", i);
    ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Array> encoded,
                          encode_as(*child, target->field(i)->type(), arrow::MakeArray(data->child_data[i])));
    data->child_data[i] = encoded->data();
  }
  data->type = target;
  return arrow::MakeArray(data);
}

arrow::Status append_items(arrow::ArrayBuilder& values, const DataType& item, std::span<const Scalar> items) {
  for (const Scalar& s : items) ARROW_RETURN_NOT_OK(append_row(values, item, s));
  return arrow::Status::OK();
}

// What a place that holds no value holds (a sparse union's member in the
// rows of its other members, a child in a null struct row): a null where its
// field may hold one, and the type's empty value where it is required (Arrow's
// own writers refuse a null in a required column even where a null parent
// hides it); a struct row's children hold their own placeholders; a union
// holds its physical branch with that branch's placeholder under its type id
// (a union has no validity of its own to hold a null).
arrow::Status append_placeholder(arrow::ArrayBuilder& b, const DataType& t, bool nullable) {
  if (t.tag() == Tag::Struct) {
    auto& sb = static_cast<arrow::StructBuilder&>(b);
    std::span<const Field> children = t.struct_fields();
    if (static_cast<std::size_t>(sb.num_fields()) != children.size()) return refuse("a struct row holds one value per child");
    ARROW_RETURN_NOT_OK(sb.Append(!nullable));
    for (std::size_t i = 0; i < children.size(); ++i) {
      ARROW_RETURN_NOT_OK(
          append_placeholder(*sb.field_builder(static_cast<int>(i)), children[i].dtype(), children[i].nullable()));
    }
    return arrow::Status::OK();
  }
  if (t.tag() != Tag::Union) return nullable ? b.AppendNull() : b.AppendEmptyValue();
  ArrowResult<const datatype::UnionMember*> branch = budget::union_physical_branch(t);
  if (!branch) return refuse(branch.error().message());
  auto& ub = static_cast<arrow::BasicUnionBuilder&>(b);
  std::span<const datatype::UnionMember> members = t.union_members();
  if (t.union_mode() == datatype::UnionMode::Dense) {
    ARROW_RETURN_NOT_OK(static_cast<arrow::DenseUnionBuilder&>(ub).Append((*branch)->type_id));
  } else {
    ARROW_RETURN_NOT_OK(static_cast<arrow::SparseUnionBuilder&>(ub).Append((*branch)->type_id));
  }
  for (std::size_t i = 0; i < members.size(); ++i) {
    const bool chosen = members[i].type_id == (*branch)->type_id;
    if (chosen || t.union_mode() != datatype::UnionMode::Dense) {
      ARROW_RETURN_NOT_OK(append_placeholder(*ub.child_builder(static_cast<int>(i)), members[i].field.dtype(), true));
    }
  }
  return arrow::Status::OK();
}

arrow::Status append_union(arrow::ArrayBuilder& b, const DataType& t, const Scalar& v) {
  std::span<const Scalar> pair = v.serie_items();
  if (pair.size() != 2) return refuse("a union row is a type id and a payload");
  auto type_id = static_cast<int8_t>(pair[0].as_i128());
  auto& ub = static_cast<arrow::BasicUnionBuilder&>(b);
  std::span<const datatype::UnionMember> members = t.union_members();
  int child = -1;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].type_id == type_id) {
      child = static_cast<int>(i);
      break;
    }
  }
  if (child < 0) return refuse("a union row of no member");
  if (t.union_mode() == datatype::UnionMode::Dense) {
    ARROW_RETURN_NOT_OK(static_cast<arrow::DenseUnionBuilder&>(ub).Append(type_id));
  } else {
    ARROW_RETURN_NOT_OK(static_cast<arrow::SparseUnionBuilder&>(ub).Append(type_id));
    for (int i = 0; i < ub.num_children(); ++i) {
      if (i != child) {
        ARROW_RETURN_NOT_OK(
            append_placeholder(*ub.child_builder(i), members[static_cast<std::size_t>(i)].field.dtype(), true));
      }
    }
  }
  return append_row(*ub.child_builder(child), members[static_cast<std::size_t>(child)].field.dtype(), pair[1]);
}

arrow::Status append_present(arrow::ArrayBuilder& b, const DataType& t, const Scalar& v) {
  switch (t.tag()) {
    case Tag::Null: return b.AppendNull();
    case Tag::Boolean: return append_as<arrow::BooleanBuilder>(b, v.as_bool());
    case Tag::Int8: return append_as<arrow::Int8Builder>(b, static_cast<int8_t>(v.as_i128()));
    case Tag::Int16: return append_as<arrow::Int16Builder>(b, static_cast<int16_t>(v.as_i128()));
    case Tag::Int32: return append_as<arrow::Int32Builder>(b, static_cast<int32_t>(v.as_i128()));
    case Tag::Int64: return append_as<arrow::Int64Builder>(b, static_cast<int64_t>(v.as_i128()));
    case Tag::UInt8: return append_as<arrow::UInt8Builder>(b, static_cast<uint8_t>(v.as_u128()));
    case Tag::UInt16: return append_as<arrow::UInt16Builder>(b, static_cast<uint16_t>(v.as_u128()));
    case Tag::UInt32: return append_as<arrow::UInt32Builder>(b, static_cast<uint32_t>(v.as_u128()));
    case Tag::UInt64: return append_as<arrow::UInt64Builder>(b, static_cast<uint64_t>(v.as_u128()));
    case Tag::Float16: return append_as<arrow::HalfFloatBuilder>(b, v.f16_bits());
    case Tag::Float32: return append_as<arrow::FloatBuilder>(b, v.as_f32());
    case Tag::Float64: return append_as<arrow::DoubleBuilder>(b, v.as_f64());
    case Tag::DateTime64: return append_as<arrow::TimestampBuilder>(b, v.temporal().count);
    case Tag::Date32: return append_as<arrow::Date32Builder>(b, static_cast<int32_t>(v.temporal().count));
    case Tag::Date64: return append_as<arrow::Date64Builder>(b, v.temporal().count);
    case Tag::Time32: return append_as<arrow::Time32Builder>(b, static_cast<int32_t>(v.temporal().count));
    case Tag::Time64: return append_as<arrow::Time64Builder>(b, v.temporal().count);
    case Tag::Duration32:
    case Tag::Duration64: return append_as<arrow::DurationBuilder>(b, v.temporal().count);
    case Tag::Interval: {
      scalar::Interval i = v.interval_value();
      switch (b.type()->id()) {
        case arrow::Type::INTERVAL_MONTHS: return append_as<arrow::MonthIntervalBuilder>(b, i.months);
        case arrow::Type::INTERVAL_DAY_TIME:
          return static_cast<arrow::DayTimeIntervalBuilder&>(b).Append(
              {i.days, static_cast<int32_t>(i.nanoseconds / 1'000'000)});
        default:
          return static_cast<arrow::MonthDayNanoIntervalBuilder&>(b).Append({i.months, i.days, i.nanoseconds});
      }
    }
    case Tag::Decimal32:
      return append_as<arrow::Decimal32Builder>(b, arrow::Decimal32(static_cast<int32_t>(
                                                       static_cast<int64_t>(low_i128(v.decimal_coefficient())))));
    case Tag::Decimal64:
      return append_as<arrow::Decimal64Builder>(
          b, arrow::Decimal64(static_cast<int64_t>(low_i128(v.decimal_coefficient()))));
    case Tag::Decimal128: {
      int256::int128 c = low_i128(v.decimal_coefficient());
      auto u = static_cast<int256::uint128>(c);
      return append_as<arrow::Decimal128Builder>(
          b, arrow::Decimal128(static_cast<int64_t>(u >> 64), static_cast<uint64_t>(u)));
    }
    case Tag::Decimal256: {
      std::array<uint64_t, 4> w = v.decimal_coefficient().words();
      return append_as<arrow::Decimal256Builder>(b, arrow::Decimal256(arrow::Decimal256::LittleEndianArray, w));
    }
    case Tag::Binary:
    case Tag::LargeBinary:
    case Tag::BinaryView:
    case Tag::LargeBinaryView:
    case Tag::FixedBinary:
    case Tag::SizedBinary:
    case Tag::Uuid:
    case Tag::Geometry:
    case Tag::Geography: {
      std::optional<std::string> bytes = value::scalar_as_bytes(v);
      if (!bytes) return refuse("a row of no bytes");
      return append_bytes(b, *bytes);
    }
    case Tag::Serie:
    case Tag::SerieView:
    case Tag::FixedSizeSerie:
    case Tag::LargeSerie:
    case Tag::LargeSerieView: {
      std::span<const Scalar> items = v.serie_items();
      const DataType& item = t.item_field()->dtype();
      if (auto* lb = dynamic_cast<arrow::ListBuilder*>(&b)) {
        ARROW_RETURN_NOT_OK(lb->Append());
        return append_items(*lb->value_builder(), item, items);
      }
      if (auto* lb = dynamic_cast<arrow::LargeListBuilder*>(&b)) {
        ARROW_RETURN_NOT_OK(lb->Append());
        return append_items(*lb->value_builder(), item, items);
      }
      if (auto* lb = dynamic_cast<arrow::ListViewBuilder*>(&b)) {
        ARROW_RETURN_NOT_OK(lb->Append(true, static_cast<int64_t>(items.size())));
        return append_items(*lb->value_builder(), item, items);
      }
      if (auto* lb = dynamic_cast<arrow::LargeListViewBuilder*>(&b)) {
        ARROW_RETURN_NOT_OK(lb->Append(true, static_cast<int64_t>(items.size())));
        return append_items(*lb->value_builder(), item, items);
      }
      auto& lb = static_cast<arrow::FixedSizeListBuilder&>(b);
      ARROW_RETURN_NOT_OK(lb.Append());
      return append_items(*lb.value_builder(), item, items);
    }
    case Tag::Struct: {
      auto& sb = static_cast<arrow::StructBuilder&>(b);
      std::span<const Field> children = t.struct_fields();
      std::span<const Scalar> cells = v.serie_items();
      if (cells.size() != children.size()) return refuse("a struct row holds one value per child");
      ARROW_RETURN_NOT_OK(sb.Append());
      for (std::size_t i = 0; i < children.size(); ++i) {
        ARROW_RETURN_NOT_OK(append_row(*sb.field_builder(static_cast<int>(i)), children[i].dtype(), cells[i]));
      }
      return arrow::Status::OK();
    }
    case Tag::Union: return append_union(b, t, v);
    case Tag::Map:
    case Tag::SortedMap: {
      auto& mb = static_cast<arrow::MapBuilder&>(b);
      std::span<const Field> kv = t.map_type()->entries.dtype().struct_fields();
      ARROW_RETURN_NOT_OK(mb.Append());
      for (const auto& [k, item] : v.mapping_pairs()) {
        ARROW_RETURN_NOT_OK(append_row(*mb.key_builder(), kv[0].dtype(), k));
        ARROW_RETURN_NOT_OK(append_row(*mb.item_builder(), kv[1].dtype(), item));
      }
      return arrow::Status::OK();
    }
    case Tag::Variant: {
      auto& sb = static_cast<arrow::StructBuilder&>(b);
      ARROW_RETURN_NOT_OK(sb.Append());
      ARROW_RETURN_NOT_OK(append_bytes(*sb.field_builder(0), v.variant_metadata()));
      return append_bytes(*sb.field_builder(1), v.variant_value());
    }
    // Rows are built under the decoded type (see arrow_array_from_rows): a
    // dictionary or run-end row is its value.
    case Tag::Dictionary: return append_present(b, t.dictionary_type()->value, v);
    case Tag::RunEndEncoded: return append_present(b, t.run_end_type()->values.dtype(), v);
    default:
      if (t.is_code() && !t.is_string()) return append_code(b, t, v);
      return append_text(b, t, v);
  }
}

arrow::Status append_row(arrow::ArrayBuilder& b, const DataType& t, const Scalar& v) {
  // A null struct row holds no child values: its children hold placeholders.
  if (v.is_null()) return t.tag() == Tag::Struct ? append_placeholder(b, t, true) : b.AppendNull();
  return append_present(b, t, v);
}

// ---- Column at a time ------------------------------------------------------------
// A batch's rows are laid column by column: each column's builder and the way
// its cells go in are resolved once, then its cells are appended in one loop.
// Every way appends exactly what append_row appends for the same cell; a way
// that meets a cell it does not know lays that column as append_row does, and
// a failure anywhere makes the whole batch be laid again row by row, so that
// its error is the one of its first failing row.

// The cells of one column: cell r is `bases[r] + index`, or no cell (the
// place under a null struct row, which holds its placeholder,
// append_placeholder) where `bases[r]` is null.
struct Cells {
  std::span<const Scalar* const> bases;
  std::size_t index = 0;
  std::size_t size() const noexcept { return bases.size(); }
  const Scalar* at(std::size_t r) const noexcept {
    const Scalar* base = bases[r];
    return base == nullptr ? nullptr : base + index;
  }
};

enum class Way : uint8_t {
  Cells,  // each cell as append_row lays it
  Bool,
  I8,
  I16,
  I32,
  I64,
  U8,
  U16,
  U32,
  U64,
  F32,
  F64,
  Timestamp,
  Date32,
  Date64,
  Time32,
  Time64,
  Duration,
  Text,  // text or a code stored as its UTF-8 (or ASCII) bytes in a binary builder
  Uuid,  // 16 bytes in a fixed-width builder
  List,
  LargeList,
  Struct,
  Map,
};

struct Layout {
  Way way = Way::Cells;
  arrow::ArrayBuilder* builder = nullptr;
  const DataType* type = nullptr;
  bool nullable = true;  // what a place under a null struct row holds (append_placeholder)
  std::vector<Layout> children;  // list item; struct members; map key and item
};

// Buffers reused by the columns of one batch.
struct Scratch {
  std::vector<std::string_view> texts;
};

template <class B>
bool builder_is(const arrow::ArrayBuilder& b) {
  return typeid(b) == typeid(B);
}

Layout resolve_layout(arrow::ArrayBuilder& b, const DataType& t, bool nullable) {
  // A dictionary or run-end row is laid as its value (append_present).
  if (t.tag() == Tag::Dictionary) return resolve_layout(b, t.dictionary_type()->value, nullable);
  if (t.tag() == Tag::RunEndEncoded) return resolve_layout(b, t.run_end_type()->values.dtype(), nullable);
  Layout out{Way::Cells, &b, &t, nullable, {}};
  auto plain = [&]<class B>(Way way) {
    if (builder_is<B>(b)) out.way = way;
  };
  switch (t.tag()) {
    case Tag::Boolean: plain.operator()<arrow::BooleanBuilder>(Way::Bool); break;
    case Tag::Int8: plain.operator()<arrow::Int8Builder>(Way::I8); break;
    case Tag::Int16: plain.operator()<arrow::Int16Builder>(Way::I16); break;
    case Tag::Int32: plain.operator()<arrow::Int32Builder>(Way::I32); break;
    case Tag::Int64: plain.operator()<arrow::Int64Builder>(Way::I64); break;
    case Tag::UInt8: plain.operator()<arrow::UInt8Builder>(Way::U8); break;
    case Tag::UInt16: plain.operator()<arrow::UInt16Builder>(Way::U16); break;
    case Tag::UInt32: plain.operator()<arrow::UInt32Builder>(Way::U32); break;
    case Tag::UInt64: plain.operator()<arrow::UInt64Builder>(Way::U64); break;
    case Tag::Float32: plain.operator()<arrow::FloatBuilder>(Way::F32); break;
    case Tag::Float64: plain.operator()<arrow::DoubleBuilder>(Way::F64); break;
    case Tag::DateTime64: plain.operator()<arrow::TimestampBuilder>(Way::Timestamp); break;
    case Tag::Date32: plain.operator()<arrow::Date32Builder>(Way::Date32); break;
    case Tag::Date64: plain.operator()<arrow::Date64Builder>(Way::Date64); break;
    case Tag::Time32: plain.operator()<arrow::Time32Builder>(Way::Time32); break;
    case Tag::Time64: plain.operator()<arrow::Time64Builder>(Way::Time64); break;
    case Tag::Duration32:
    case Tag::Duration64: plain.operator()<arrow::DurationBuilder>(Way::Duration); break;
    case Tag::Uuid:
      if (builder_is<arrow::FixedSizeBinaryBuilder>(b) &&
          static_cast<arrow::FixedSizeBinaryBuilder&>(b).byte_width() == 16)
        out.way = Way::Uuid;
      break;
    case Tag::Serie:
    case Tag::SerieView:
    case Tag::FixedSizeSerie:
    case Tag::LargeSerie:
    case Tag::LargeSerieView:
      if (builder_is<arrow::ListBuilder>(b)) {
        out.way = Way::List;
        out.children.push_back(
            resolve_layout(*static_cast<arrow::ListBuilder&>(b).value_builder(), t.item_field()->dtype(),
                           t.item_field()->nullable()));
      } else if (builder_is<arrow::LargeListBuilder>(b)) {
        out.way = Way::LargeList;
        out.children.push_back(
            resolve_layout(*static_cast<arrow::LargeListBuilder&>(b).value_builder(), t.item_field()->dtype(),
                           t.item_field()->nullable()));
      }
      break;
    case Tag::Struct: {
      std::span<const Field> members = t.struct_fields();
      auto* sb = builder_is<arrow::StructBuilder>(b) ? &static_cast<arrow::StructBuilder&>(b) : nullptr;
      if (sb == nullptr || static_cast<std::size_t>(sb->num_fields()) != members.size()) break;
      out.way = Way::Struct;
      out.children.reserve(members.size());
      for (std::size_t i = 0; i < members.size(); ++i)
        out.children.push_back(
            resolve_layout(*sb->field_builder(static_cast<int>(i)), members[i].dtype(), members[i].nullable()));
      break;
    }
    case Tag::Map:
    case Tag::SortedMap: {
      if (!builder_is<arrow::MapBuilder>(b)) break;
      auto& mb = static_cast<arrow::MapBuilder&>(b);
      std::span<const Field> kv = t.map_type()->entries.dtype().struct_fields();
      out.way = Way::Map;
      out.children.push_back(resolve_layout(*mb.key_builder(), kv[0].dtype(), kv[0].nullable()));
      out.children.push_back(resolve_layout(*mb.item_builder(), kv[1].dtype(), kv[1].nullable()));
      break;
    }
    default:
      // Text and code kinds, stored as their text's bytes.
      if (t.is_string() || t.is_code()) {
        std::optional<std::string_view> charset = t.charset();
        if (dynamic_cast<arrow::BinaryBuilder*>(&b) != nullptr &&
            (!charset || *charset == "utf-8" || *charset == "us-ascii"))
          out.way = Way::Text;
      }
      break;
  }
  return out;
}

arrow::Status lay_column(const Layout& layout, const Cells& cells, Scratch& scratch);

arrow::Status lay_cells(const Layout& layout, const Cells& cells) {
  for (std::size_t r = 0; r < cells.size(); ++r) {
    const Scalar* cell = cells.at(r);
    ARROW_RETURN_NOT_OK(cell == nullptr ? append_placeholder(*layout.builder, *layout.type, layout.nullable)
                                        : append_row(*layout.builder, *layout.type, *cell));
  }
  return arrow::Status::OK();
}

// A fixed-width column: room for every cell, then each cell's value as
// append_present reads it.
template <class B, class F>
arrow::Status lay_values(const Layout& layout, const Cells& cells, F value) {
  auto& b = static_cast<B&>(*layout.builder);
  ARROW_RETURN_NOT_OK(b.Reserve(static_cast<int64_t>(cells.size())));
  for (std::size_t r = 0; r < cells.size(); ++r) {
    const Scalar* cell = cells.at(r);
    if (cell == nullptr && !layout.nullable) {
      ARROW_RETURN_NOT_OK(b.AppendEmptyValue());
    } else if (cell == nullptr || cell->is_null()) {
      b.UnsafeAppendNull();
    } else {
      b.UnsafeAppend(value(*cell));
    }
  }
  return arrow::Status::OK();
}

// The scalar kind of a code column's own values (read and checked when
// they were made); null for the string kinds.
ScalarKind own_code_kind(const DataType& type) {
  if (!type.is_code() || type.is_string()) return ScalarKind::Null;
  for (int k = 0; k < scalar::kScalarKindCount; ++k) {
    auto kind = static_cast<ScalarKind>(k);
    if (scalar::scalar_kind_datatype_id(kind) == type.id()) return kind;
  }
  return ScalarKind::Null;
}

arrow::Status lay_text(const Layout& layout, const Cells& cells, Scratch& scratch) {
  // The texts are read once: a null cell, or one under an absent parent, is
  // kept as a view of no data (the latter is an empty text under a required
  // field, append_placeholder).
  const ScalarKind code = own_code_kind(*layout.type);
  std::vector<std::string_view>& texts = scratch.texts;
  texts.resize(cells.size());
  int64_t bytes = 0;
  for (std::size_t r = 0; r < cells.size(); ++r) {
    const Scalar* cell = cells.at(r);
    if (cell == nullptr || cell->is_null()) {
      texts[r] = std::string_view();
      continue;
    }
    // A text kind's text as scalar_text reads it, without the detour.
    const ScalarKind kind = cell->kind();
    std::optional<std::string_view> text =
        scalar::scalar_kind_row(kind).slot == scalar::PayloadSlot::Text && kind != ScalarKind::MimeType
            ? std::optional<std::string_view>(cell->text_payload().view())
            : scalar::scalar_text(*cell);
    if (!text || (code != ScalarKind::Null && kind != code)) return lay_cells(layout, cells);
    // A present text always has data to point at.
    texts[r] = text->data() != nullptr ? *text : std::string_view("", 0);
    bytes += static_cast<int64_t>(text->size());
  }
  auto& b = static_cast<arrow::BinaryBuilder&>(*layout.builder);
  ARROW_RETURN_NOT_OK(b.Reserve(static_cast<int64_t>(cells.size())));
  ARROW_RETURN_NOT_OK(b.ReserveData(bytes));
  for (std::size_t r = 0; r < cells.size(); ++r) {
    const std::string_view text = texts[r];
    if (text.data() != nullptr) {
      b.UnsafeAppend(text);
    } else if (!layout.nullable && cells.at(r) == nullptr) {
      b.UnsafeAppendEmptyValue();
    } else {
      b.UnsafeAppendNull();
    }
  }
  return arrow::Status::OK();
}

// A whole text column of 32-bit offsets: every row's bytes end to end in one
// value buffer, their ends and validity made into the array at once. Nothing
// when a row is no text (the rows are then laid cell by cell).
std::optional<ArrowResult<std::shared_ptr<arrow::Array>>> text_array_of(const DataType& type, const Cells& cells) {
  const ScalarKind code = own_code_kind(type);
  const std::size_t n = cells.size();
  std::vector<std::string_view> texts(n);
  uint64_t bytes = 0;
  int64_t nulls = 0;
  for (std::size_t r = 0; r < n; ++r) {
    const Scalar* cell = cells.at(r);
    if (cell == nullptr || cell->is_null()) {
      ++nulls;
      continue;
    }
    const ScalarKind kind = cell->kind();
    std::optional<std::string_view> text =
        scalar::scalar_kind_row(kind).slot == scalar::PayloadSlot::Text && kind != ScalarKind::MimeType
            ? std::optional<std::string_view>(cell->text_payload().view())
            : scalar::scalar_text(*cell);
    if (!text || (code != ScalarKind::Null && kind != code)) return std::nullopt;
    texts[r] = *text;
    bytes += text->size();
  }
  auto failed = [](const arrow::Status& st) { return ArrowResult<std::shared_ptr<arrow::Array>>(ArrowRecordError::arrow(st)); };
  auto values = arrow::AllocateBuffer(static_cast<int64_t>(bytes));
  if (!values.ok()) return failed(values.status());
  std::vector<uint64_t> ends(n);
  uint8_t* at = (*values)->mutable_data();
  uint64_t end = 0;
  for (std::size_t r = 0; r < n; ++r) {
    if (!texts[r].empty()) std::memcpy(at + end, texts[r].data(), texts[r].size());
    end += texts[r].size();
    ends[r] = end;
  }
  RowValidity validity;
  if (nulls > 0) {
    auto bitmap = arrow::AllocateEmptyBitmap(static_cast<int64_t>(n));
    if (!bitmap.ok()) return failed(bitmap.status());
    uint8_t* bits = (*bitmap)->mutable_data();
    for (std::size_t r = 0; r < n; ++r) {
      const Scalar* cell = cells.at(r);
      if (cell != nullptr && !cell->is_null()) arrow::bit_util::SetBit(bits, static_cast<int64_t>(r));
    }
    validity = RowValidity{std::move(bitmap).ValueUnsafe(), static_cast<int64_t>(n), nulls};
  }
  return binary_array_from_offsets<int32_t>(ends, std::move(values).ValueUnsafe(), std::move(validity));
}

arrow::Status lay_uuids(const Layout& layout, const Cells& cells) {
  auto& b = static_cast<arrow::FixedSizeBinaryBuilder&>(*layout.builder);
  ARROW_RETURN_NOT_OK(b.Reserve(static_cast<int64_t>(cells.size())));
  for (std::size_t r = 0; r < cells.size(); ++r) {
    const Scalar* cell = cells.at(r);
    if (cell == nullptr && !layout.nullable) {
      ARROW_RETURN_NOT_OK(b.AppendEmptyValue());
    } else if (cell == nullptr || cell->is_null()) {
      b.UnsafeAppendNull();
    } else if (cell->kind() == ScalarKind::Uuid) {
      uuid::UuidBytes id = cell->uuid_bytes();
      b.UnsafeAppend(reinterpret_cast<const uint8_t*>(id.data()));
    } else {
      ARROW_RETURN_NOT_OK(append_present(b, *layout.type, *cell));
    }
  }
  return arrow::Status::OK();
}

// A list column: its offsets and validity in one append, then every item of
// every row as one column of the item builder.
template <class B>
arrow::Status lay_lists(const Layout& layout, const Cells& cells, Scratch& scratch) {
  using Offset = typename B::offset_type;
  auto& b = static_cast<B&>(*layout.builder);
  const std::size_t n = cells.size();
  std::vector<Offset> offsets(n);
  std::vector<uint8_t> valid(n);
  std::vector<const Scalar*> items;
  int64_t next = b.value_builder()->length();
  for (std::size_t r = 0; r < n; ++r) {
    offsets[r] = static_cast<Offset>(next);
    const Scalar* cell = cells.at(r);
    valid[r] = cell != nullptr ? !cell->is_null() : !layout.nullable;
    if (cell == nullptr || cell->is_null()) continue;
    for (const Scalar& item : cell->serie_items()) items.push_back(&item);
    next += static_cast<int64_t>(cell->serie_items().size());
    if (next > B::maximum_elements()) return refuse("a list of more items than its offsets hold");
  }
  ARROW_RETURN_NOT_OK(b.AppendValues(offsets.data(), static_cast<int64_t>(n), valid.data()));
  return lay_column(layout.children[0], Cells{items, 0}, scratch);
}

// A struct column, a block of rows at a time: the block's validity in one
// append, then each member as one column over the block's cells (none under
// a null row, where each member holds its placeholder). A block's members
// stay in cache while its columns are laid one after another, so each row is
// fetched from memory once rather than once per member.
arrow::Status lay_structs(const Layout& layout, const Cells& cells, Scratch& scratch) {
  constexpr std::size_t kBlockRows = 4096;
  auto& b = static_cast<arrow::StructBuilder&>(*layout.builder);
  const std::size_t n = cells.size();
  std::vector<const Scalar*> bases(std::min(n, kBlockRows));
  std::vector<uint8_t> valid(bases.size());
  for (const Layout& member : layout.children) ARROW_RETURN_NOT_OK(member.builder->Reserve(static_cast<int64_t>(n)));
  for (std::size_t from = 0; from < n; from += kBlockRows) {
    const std::size_t rows = std::min(kBlockRows, n - from);
    for (std::size_t r = 0; r < rows; ++r) {
      const Scalar* cell = cells.at(from + r);
      valid[r] = cell != nullptr ? !cell->is_null() : !layout.nullable;
      bases[r] = nullptr;
      if (cell == nullptr || cell->is_null()) continue;
      std::span<const Scalar> members = cell->serie_items();
      if (members.size() != layout.children.size()) return refuse("a struct row holds one value per child");
      bases[r] = members.data();
    }
    ARROW_RETURN_NOT_OK(b.AppendValues(static_cast<int64_t>(rows), valid.data()));
    const std::span<const Scalar* const> block(bases.data(), rows);
    for (std::size_t i = 0; i < layout.children.size(); ++i)
      ARROW_RETURN_NOT_OK(lay_column(layout.children[i], Cells{block, i}, scratch));
  }
  return arrow::Status::OK();
}

// A map column: its offsets and validity in one append, then every key and
// every item of every row as one column each.
arrow::Status lay_maps(const Layout& layout, const Cells& cells, Scratch& scratch) {
  auto& b = static_cast<arrow::MapBuilder&>(*layout.builder);
  const std::size_t n = cells.size();
  std::vector<int32_t> offsets(n);
  std::vector<uint8_t> valid(n);
  std::vector<const Scalar*> keys;
  std::vector<const Scalar*> items;
  int64_t next = b.key_builder()->length();
  for (std::size_t r = 0; r < n; ++r) {
    offsets[r] = static_cast<int32_t>(next);
    const Scalar* cell = cells.at(r);
    valid[r] = cell != nullptr ? !cell->is_null() : !layout.nullable;
    if (cell == nullptr || cell->is_null()) continue;
    for (const auto& [k, item] : cell->mapping_pairs()) {
      keys.push_back(&k);
      items.push_back(&item);
    }
    next += static_cast<int64_t>(cell->mapping_pairs().size());
    if (next > arrow::ListBuilder::maximum_elements()) return refuse("a map of more entries than its offsets hold");
  }
  ARROW_RETURN_NOT_OK(b.AppendValues(offsets.data(), static_cast<int64_t>(n), valid.data()));
  ARROW_RETURN_NOT_OK(lay_column(layout.children[0], Cells{keys, 0}, scratch));
  return lay_column(layout.children[1], Cells{items, 0}, scratch);
}

arrow::Status lay_column(const Layout& layout, const Cells& cells, Scratch& scratch) {
  switch (layout.way) {
    case Way::Cells: return lay_cells(layout, cells);
    case Way::Bool: return lay_values<arrow::BooleanBuilder>(layout, cells, [](const Scalar& v) { return v.as_bool(); });
    case Way::I8:
      return lay_values<arrow::Int8Builder>(layout, cells, [](const Scalar& v) { return static_cast<int8_t>(v.as_i128()); });
    case Way::I16:
      return lay_values<arrow::Int16Builder>(layout, cells,
                                             [](const Scalar& v) { return static_cast<int16_t>(v.as_i128()); });
    case Way::I32:
      return lay_values<arrow::Int32Builder>(layout, cells,
                                             [](const Scalar& v) { return static_cast<int32_t>(v.as_i128()); });
    case Way::I64:
      return lay_values<arrow::Int64Builder>(layout, cells,
                                             [](const Scalar& v) { return static_cast<int64_t>(v.as_i128()); });
    case Way::U8:
      return lay_values<arrow::UInt8Builder>(layout, cells,
                                             [](const Scalar& v) { return static_cast<uint8_t>(v.as_u128()); });
    case Way::U16:
      return lay_values<arrow::UInt16Builder>(layout, cells,
                                              [](const Scalar& v) { return static_cast<uint16_t>(v.as_u128()); });
    case Way::U32:
      return lay_values<arrow::UInt32Builder>(layout, cells,
                                              [](const Scalar& v) { return static_cast<uint32_t>(v.as_u128()); });
    case Way::U64:
      return lay_values<arrow::UInt64Builder>(layout, cells,
                                              [](const Scalar& v) { return static_cast<uint64_t>(v.as_u128()); });
    case Way::F32: return lay_values<arrow::FloatBuilder>(layout, cells, [](const Scalar& v) { return v.as_f32(); });
    case Way::F64: return lay_values<arrow::DoubleBuilder>(layout, cells, [](const Scalar& v) { return v.as_f64(); });
    case Way::Timestamp:
      return lay_values<arrow::TimestampBuilder>(layout, cells, [](const Scalar& v) { return v.temporal().count; });
    case Way::Date32:
      return lay_values<arrow::Date32Builder>(layout, cells,
                                              [](const Scalar& v) { return static_cast<int32_t>(v.temporal().count); });
    case Way::Date64:
      return lay_values<arrow::Date64Builder>(layout, cells, [](const Scalar& v) { return v.temporal().count; });
    case Way::Time32:
      return lay_values<arrow::Time32Builder>(layout, cells,
                                              [](const Scalar& v) { return static_cast<int32_t>(v.temporal().count); });
    case Way::Time64:
      return lay_values<arrow::Time64Builder>(layout, cells, [](const Scalar& v) { return v.temporal().count; });
    case Way::Duration:
      return lay_values<arrow::DurationBuilder>(layout, cells, [](const Scalar& v) { return v.temporal().count; });
    case Way::Text: return lay_text(layout, cells, scratch);
    case Way::Uuid: return lay_uuids(layout, cells);
    case Way::List: return lay_lists<arrow::ListBuilder>(layout, cells, scratch);
    case Way::LargeList: return lay_lists<arrow::LargeListBuilder>(layout, cells, scratch);
    case Way::Struct: return lay_structs(layout, cells, scratch);
    case Way::Map: return lay_maps(layout, cells, scratch);
  }
  return lay_cells(layout, cells);
}

}  // namespace

namespace {

// A field's projected Arrow type, the type its rows are built under (null
// when it is the projected one) and whether a built array is seen under the
// projection by a view: worked out once per field block and thread, as a
// stream lays batch after batch of one field. The kept copy of the field
// holds its block, so no other field can share it.
struct Projection {
  Field field;
  std::shared_ptr<arrow::DataType> type;
  std::shared_ptr<arrow::DataType> decoded;
  std::optional<bool> viewed;  // known once an array was built
};

Result<std::shared_ptr<Projection>> projection_of(const Field& field) {
  // Held through a pointer: the module's thread-local block is small and
  // fixed when the module is loaded.
  thread_local std::unique_ptr<std::shared_ptr<Projection>> held;
  if (!held) held = std::make_unique<std::shared_ptr<Projection>>();
  std::shared_ptr<Projection>& last = *held;
  if (last && last->field.shares_rep(field)) return last;
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::DataType> type, datatype::datatype_to_arrow(field.dtype()));
  // Dictionary and run-end layers are built decoded, then encoded child by
  // child.
  std::shared_ptr<arrow::DataType> decoded = decoded_type(type);
  last = std::make_shared<Projection>(Projection{field, std::move(type), std::move(decoded), std::nullopt});
  return last;
}

Result<std::shared_ptr<arrow::Array>> finish_rows(Projection& projection, std::shared_ptr<arrow::Array> out,
                                                  std::span<const Scalar> rows);

// Rows of a run-end field: runs of equal neighbours, only each run's first
// row laid, as its values field lays it.
Result<std::shared_ptr<arrow::Array>> run_end_rows(const Field& field, const std::shared_ptr<arrow::DataType>& type,
                                                   std::span<const Scalar> rows) {
  EqualRuns runs = equal_runs(rows);
  std::vector<Scalar> heads;
  heads.reserve(runs.starts.size());
  for (int64_t start : runs.starts) heads.push_back(rows[static_cast<std::size_t>(start)]);
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> values,
                      arrow_array_from_rows(field.dtype().run_end_type()->values, heads));
  arrow::Result<std::shared_ptr<arrow::Array>> ends = run_ends_of(type, runs.ends);
  if (!ends.ok()) return Error::arrow(ends.status());
  auto built = arrow::RunEndEncodedArray::Make(type, static_cast<int64_t>(rows.size()), *ends, values);
  if (!built.ok()) return Error::arrow(built.status());
  return std::static_pointer_cast<arrow::Array>(std::move(built).ValueUnsafe());
}

// The rows laid by resolved column layouts, or (`by_row`) each row as
// append_row lays it.
Result<std::shared_ptr<arrow::Array>> lay_rows(const Field& field, std::span<const Scalar> rows, bool by_row) {
  KS_ASSIGN_OR_RETURN(std::shared_ptr<Projection> projection, projection_of(field));
  const std::shared_ptr<arrow::DataType>& type = projection->type;
  const std::shared_ptr<arrow::DataType>& decoded = projection->decoded;
  if (field.dtype().tag() == Tag::RunEndEncoded) return run_end_rows(field, type, rows);
  std::unique_ptr<arrow::ArrayBuilder> builder;
  if (arrow::Status st = arrow::MakeBuilderExactIndex(arrow::default_memory_pool(), decoded ? decoded : type, &builder);
      !st.ok()) {
    return Error::arrow(st);
  }
  if (arrow::Status st = builder->Reserve(static_cast<int64_t>(rows.size())); !st.ok()) return Error::arrow(st);
  if (by_row) {
    for (const Scalar& row : rows) {
      if (arrow::Status st = append_row(*builder, field.dtype(), row); !st.ok()) return Error::arrow(st);
    }
  } else {
    Layout layout = resolve_layout(*builder, field.dtype(), field.nullable());
    std::vector<const Scalar*> bases(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) bases[r] = &rows[r];
    if (layout.way == Way::Text && builder_is<arrow::StringBuilder>(*builder)) {
      if (auto texts = text_array_of(*layout.type, Cells{bases, 0})) {
        if (!*texts) return Error::arrow(arrow::Status::Invalid(texts->error().message()));
        auto as_text = (**texts)->View(builder->type());
        if (!as_text.ok()) return Error::arrow(as_text.status());
        return finish_rows(*projection, std::move(as_text).ValueUnsafe(), rows);
      }
    }
    Scratch scratch;
    if (!lay_column(layout, Cells{bases, 0}, scratch).ok()) return lay_rows(field, rows, true);
  }
  std::shared_ptr<arrow::Array> out;
  if (arrow::Status st = builder->Finish(&out); !st.ok()) return Error::arrow(st);
  return finish_rows(*projection, std::move(out), rows);
}

// lay_rows of rows tested against `check` a block at a time, each block just
// before it is laid, so that a row is fetched from memory once for both;
// nothing as soon as a block fails the test. Whatever else is met (a type
// with no builder, a top-level text column, a block that will not lay) is
// answered, once every row left has passed, by lay_rows itself, so the
// answer is always the one lay_rows gives rows known to pass.
std::optional<Result<std::shared_ptr<arrow::Array>>> lay_rows_in_form(const Field& field,
                                                                      std::span<const Scalar> rows,
                                                                      const CanonicalRows& check) {
  constexpr std::size_t kBlockRows = 4096;
  auto as_lay_rows = [&](std::size_t from, bool by_row) -> std::optional<Result<std::shared_ptr<arrow::Array>>> {
    if (!check.pass(rows.subspan(from))) return std::nullopt;
    return lay_rows(field, rows, by_row);
  };
  Result<std::shared_ptr<Projection>> projection = projection_of(field);
  if (!projection || (*projection)->decoded) return as_lay_rows(0, false);
  std::unique_ptr<arrow::ArrayBuilder> builder;
  if (!arrow::MakeBuilderExactIndex(arrow::default_memory_pool(), (*projection)->type, &builder).ok() ||
      !builder->Reserve(static_cast<int64_t>(rows.size())).ok()) {
    return as_lay_rows(0, false);
  }
  Layout layout = resolve_layout(*builder, field.dtype(), field.nullable());
  if (layout.way == Way::Text && builder_is<arrow::StringBuilder>(*builder)) return as_lay_rows(0, false);
  std::vector<const Scalar*> bases(std::min(rows.size(), kBlockRows));
  Scratch scratch;
  for (std::size_t from = 0; from < rows.size(); from += kBlockRows) {
    const std::span<const Scalar> block = rows.subspan(from, std::min(kBlockRows, rows.size() - from));
    if (!check.pass(block)) return std::nullopt;
    for (std::size_t r = 0; r < block.size(); ++r) bases[r] = &block[r];
    if (!lay_column(layout, Cells{std::span(bases.data(), block.size()), 0}, scratch).ok()) {
      return as_lay_rows(from + block.size(), true);
    }
  }
  std::shared_ptr<arrow::Array> out;
  if (arrow::Status st = builder->Finish(&out); !st.ok()) return Result<std::shared_ptr<arrow::Array>>(Error::arrow(st));
  return finish_rows(**projection, std::move(out), rows);
}

// A built array seen under its field's projection: dictionary layers encoded
// again, nested children named as the projection names them.
Result<std::shared_ptr<arrow::Array>> finish_rows(Projection& projection, std::shared_ptr<arrow::Array> out,
                                                  std::span<const Scalar> rows) {
  const std::shared_ptr<arrow::DataType>& type = projection.type;
  const std::shared_ptr<arrow::DataType>& decoded = projection.decoded;
  if (decoded) {
    arrow::Result<std::shared_ptr<arrow::Array>> encoded = encode_as(projection.field.dtype(), type, out, rows);
    if (!encoded.ok()) return Error::arrow(encoded.status());
    out = std::move(encoded).ValueUnsafe();
  }
  // Builders of nested types name their children themselves; the array is
  // seen under the projected type.
  if (!projection.viewed) projection.viewed = !out->type()->Equals(*type);
  if (*projection.viewed) {
    auto viewed = out->View(type);
    if (!viewed.ok()) return Error::arrow(viewed.status());
    out = std::move(viewed).ValueUnsafe();
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<arrow::Array>> arrow_array_from_rows(const Field& field, std::span<const Scalar> rows) {
  return lay_rows(field, rows, false);
}

std::optional<Result<std::shared_ptr<arrow::Array>>> arrow_array_from_rows_in_form(const Field& field,
                                                                                   std::span<const Scalar> rows) {
  return lay_rows_in_form(field, rows, CanonicalRows(field));
}

}  // namespace kestrum::serie
