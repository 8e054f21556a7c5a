// Canonical rows laid out as the Arrow array of their field: one Arrow
// builder of the field's projected type (dictionary and run-end layers
// decoded, then encoded child by child), each row appended by the kind of the
// field's data type.
#include <arrow/array.h>
#include <arrow/array/util.h>
#include <arrow/builder.h>
#include <arrow/scalar.h>

#include <string>
#include <typeinfo>

#include "kestrum/charset/charset.h"
#include "kestrum/datatype/arrow_projection.h"
#include "kestrum/datatype/c_schema_import.h"
#include "kestrum/datatype/params.h"
#include "kestrum/error/panic.h"
#include "kestrum/error/try.h"
#include "kestrum/serie/mutation.h"
#include "kestrum/uuid/uuid.h"
#include "kestrum/value/canonical/coerce.h"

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

// `plain` (built under the decoded type) under the encoded `target`: each
// dictionary child interned in one pass, each run-end child compressed into
// runs of equal neighbours, other layouts keeping their own buffers.
arrow::Result<std::shared_ptr<arrow::Array>> encode_as(const std::shared_ptr<arrow::DataType>& target,
                                                       const std::shared_ptr<arrow::Array>& plain) {
  const int64_t n = plain->length();
  switch (target->id()) {
    case arrow::Type::DICTIONARY: {
      const auto& d = static_cast<const arrow::DictionaryType&>(*target);
      ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Array> values, encode_as(d.value_type(), plain));
      // Every row as its own dictionary entry; the builder interns them.
      arrow::Int64Builder positions;
      ARROW_RETURN_NOT_OK(positions.Reserve(n));
      for (int64_t i = 0; i < n; ++i) {
        if (values->IsNull(i)) {
          positions.UnsafeAppendNull();
        } else {
          positions.UnsafeAppend(i);
        }
      }
      ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Array> indices, positions.Finish());
      ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Array> rows,
                            arrow::DictionaryArray::FromArrays(arrow::dictionary(arrow::int64(), values->type()),
                                                               indices, values));
      std::unique_ptr<arrow::ArrayBuilder> builder;
      ARROW_RETURN_NOT_OK(arrow::MakeBuilderExactIndex(arrow::default_memory_pool(), target, &builder));
      ARROW_RETURN_NOT_OK(builder->AppendArraySlice(arrow::ArraySpan(*rows->data()), 0, n));
      ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Array> encoded, builder->Finish());
      // The builder does not stop at its key width: a vocabulary past it is
      // refused here, before any key is read.
      const auto& key = static_cast<const arrow::IntegerType&>(*d.index_type());
      const int bits = key.bit_width() - (key.is_signed() ? 1 : 0);
      const auto vocabulary =
          static_cast<uint64_t>(static_cast<const arrow::DictionaryArray&>(*encoded).dictionary()->length());
      if (bits < 64 && vocabulary > (uint64_t{1} << bits)) {
        return arrow::Status::Invalid(vocabulary, " distinct values are past the ", uint64_t{1} << bits, " a ",
                                      key.ToString(), " key indexes");
      }
      return encoded;
    }
    case arrow::Type::RUN_END_ENCODED: {
      const auto& r = static_cast<const arrow::RunEndEncodedType&>(*target);
      ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Array> values, encode_as(r.value_type(), plain));
      std::unique_ptr<arrow::ArrayBuilder> builder;
      ARROW_RETURN_NOT_OK(arrow::MakeBuilder(arrow::default_memory_pool(), target, &builder));
      for (int64_t i = 0; i < n; ++i) {
        ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Scalar> value, values->GetScalar(i));
        ARROW_RETURN_NOT_OK(builder->AppendScalar(*value, 1));
      }
      return builder->Finish();
    }
    default:
      break;
  }
  if (target->num_fields() == 0 || decoded_type(target) == nullptr) return plain;
  std::shared_ptr<arrow::ArrayData> data = plain->data()->Copy();
  for (int i = 0; i < target->num_fields(); ++i) {
    ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Array> child,
                          encode_as(target->field(i)->type(), arrow::MakeArray(data->child_data[i])));
    data->child_data[i] = child->data();
  }
  data->type = target;
  return arrow::MakeArray(data);
}

arrow::Status append_items(arrow::ArrayBuilder& values, const DataType& item, std::span<const Scalar> items) {
  for (const Scalar& s : items) ARROW_RETURN_NOT_OK(append_row(values, item, s));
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
      if (i != child) ARROW_RETURN_NOT_OK(ub.child_builder(i)->AppendEmptyValue());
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
    default: return append_text(b, t, v);
  }
}

arrow::Status append_row(arrow::ArrayBuilder& b, const DataType& t, const Scalar& v) {
  if (v.is_null()) return b.AppendNull();
  return append_present(b, t, v);
}

// How one child of a struct row is laid: UTF-8 text and UUID cells go
// straight to their builder (its layout resolved once per batch), any other
// cell as append_row lays it.
struct ChildLayout {
  enum class Way : uint8_t { Row, Text, Uuid } way = Way::Row;
  arrow::ArrayBuilder* builder = nullptr;
  arrow::BinaryBuilder* text = nullptr;
  const DataType* type = nullptr;
};

ChildLayout child_layout(arrow::ArrayBuilder& b, const DataType& t) {
  ChildLayout out{ChildLayout::Way::Row, &b, nullptr, &t};
  if (t.is_string()) {
    std::optional<std::string_view> charset = t.charset();
    auto* plain = dynamic_cast<arrow::BinaryBuilder*>(&b);
    if (plain != nullptr && (!charset || *charset == "utf-8" || *charset == "us-ascii")) {
      out.way = ChildLayout::Way::Text;
      out.text = plain;
    }
  } else if (t.tag() == Tag::Uuid && typeid(b) == typeid(arrow::FixedSizeBinaryBuilder) &&
             static_cast<arrow::FixedSizeBinaryBuilder&>(b).byte_width() == 16) {
    out.way = ChildLayout::Way::Uuid;
  }
  return out;
}

arrow::Status append_child(const ChildLayout& c, const Scalar& v) {
  if (v.is_null()) return c.builder->AppendNull();
  switch (c.way) {
    case ChildLayout::Way::Text:
      if (std::optional<std::string_view> text = scalar::scalar_text(v)) return c.text->Append(*text);
      break;
    case ChildLayout::Way::Uuid:
      if (v.kind() == ScalarKind::Uuid) {
        uuid::UuidBytes id = v.uuid_bytes();
        return static_cast<arrow::FixedSizeBinaryBuilder&>(*c.builder).Append(reinterpret_cast<const uint8_t*>(id.data()));
      }
      break;
    case ChildLayout::Way::Row: break;
  }
  return append_present(*c.builder, *c.type, v);
}

// A present struct row of one value per child, its children laid by their
// resolved layouts; any other row as append_row lays it.
arrow::Status append_struct_row(arrow::StructBuilder& sb, const DataType& t, std::span<const ChildLayout> children,
                                const Scalar& row) {
  if (row.is_null() || row.kind() != ScalarKind::Serie || row.serie_items().size() != children.size())
    return append_row(sb, t, row);
  ARROW_RETURN_NOT_OK(sb.Append());
  std::span<const Scalar> cells = row.serie_items();
  for (std::size_t i = 0; i < children.size(); ++i) ARROW_RETURN_NOT_OK(append_child(children[i], cells[i]));
  return arrow::Status::OK();
}

}  // namespace

Result<std::shared_ptr<arrow::Array>> arrow_array_from_rows(const Field& field, std::span<const Scalar> rows) {
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::DataType> type, datatype::datatype_to_arrow(field.dtype()));
  // Dictionary and run-end layers are built decoded, then encoded child by
  // child.
  std::shared_ptr<arrow::DataType> decoded = decoded_type(type);
  std::unique_ptr<arrow::ArrayBuilder> builder;
  if (arrow::Status st = arrow::MakeBuilderExactIndex(arrow::default_memory_pool(), decoded ? decoded : type, &builder);
      !st.ok()) {
    return Error::arrow(st);
  }
  if (arrow::Status st = builder->Reserve(static_cast<int64_t>(rows.size())); !st.ok()) return Error::arrow(st);
  if (field.dtype().tag() == Tag::Struct && typeid(*builder) == typeid(arrow::StructBuilder)) {
    auto& sb = static_cast<arrow::StructBuilder&>(*builder);
    std::span<const Field> children = field.dtype().struct_fields();
    std::vector<ChildLayout> layouts;
    layouts.reserve(children.size());
    for (std::size_t i = 0; i < children.size(); ++i)
      layouts.push_back(child_layout(*sb.field_builder(static_cast<int>(i)), children[i].dtype()));
    for (const Scalar& row : rows) {
      if (arrow::Status st = append_struct_row(sb, field.dtype(), layouts, row); !st.ok()) return Error::arrow(st);
    }
  } else {
    for (const Scalar& row : rows) {
      if (arrow::Status st = append_row(*builder, field.dtype(), row); !st.ok()) return Error::arrow(st);
    }
  }
  std::shared_ptr<arrow::Array> out;
  if (arrow::Status st = builder->Finish(&out); !st.ok()) return Error::arrow(st);
  if (decoded) {
    arrow::Result<std::shared_ptr<arrow::Array>> encoded = encode_as(type, out);
    if (!encoded.ok()) return Error::arrow(encoded.status());
    out = std::move(encoded).ValueUnsafe();
  }
  // Builders of nested types name their children themselves; the array is
  // seen under the projected type.
  if (!out->type()->Equals(*type)) {
    auto viewed = out->View(type);
    if (!viewed.ok()) return Error::arrow(viewed.status());
    out = std::move(viewed).ValueUnsafe();
  }
  return out;
}

}  // namespace kestrum::serie
