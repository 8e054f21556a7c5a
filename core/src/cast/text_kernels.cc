#include "kestrum/cast/text_kernels.h"

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/builder.h>
#include <arrow/array/concatenate.h>
#include <arrow/compute/api_vector.h>
#include <arrow/compute/cast.h>
#include <arrow/extension_type.h>
#include <arrow/util/bit_util.h>
#include <arrow/util/bitmap_ops.h>

#include <cstring>
#include <optional>

#include "kestrum/budget/walk.h"
#include "kestrum/cast/bytes.h"
#include "kestrum/cast/errors.h"
#include "kestrum/cast/masked.h"
#include "kestrum/error/rep.h"
#include "kestrum/datatype/arrow_projection.h"
#include "kestrum/datatype/params.h"
#include "kestrum/datatype/version.h"
#include "kestrum/error/quoted.h"
#include "kestrum/serie/mutation.h"
#include "kestrum/serie/serie.h"
#include "kestrum/temporal/text.h"
#include "kestrum/value/canonical/text_leaf.h"
#include "kestrum/value/canonical/walk.h"
#include "kestrum/valuestream/text_forms.h"
#include "kestrum/field/field.h"
#include "kestrum/leaf/string_value.h"
#include "kestrum/media_type/media_type.h"
#include "kestrum/mime_type/mime_type.h"
#include "kestrum/charset/charset.h"
#include "kestrum/scalar/value_forms.h"
#include "kestrum/timezone/timezone.h"
#include "kestrum/uuid/uuid.h"

namespace kestrum::cast {
namespace {

namespace bit_util = arrow::bit_util;

constexpr int32_t kUuidWidth = 16;

bool is_text(arrow::Type::type id) {
  return id == arrow::Type::STRING || id == arrow::Type::LARGE_STRING || id == arrow::Type::STRING_VIEW;
}

// The byte length of value `i` of a text array, or nothing for a null value.
std::optional<std::size_t> text_length(const arrow::Array& text, int64_t i) {
  if (text.IsNull(i)) return std::nullopt;
  switch (text.type_id()) {
    case arrow::Type::STRING: return static_cast<const arrow::StringArray&>(text).GetView(i).size();
    case arrow::Type::LARGE_STRING: return static_cast<const arrow::LargeStringArray&>(text).GetView(i).size();
    default: return static_cast<const arrow::StringViewArray&>(text).GetView(i).size();
  }
}

ArrowRecordError not_text(const arrow::DataType& type) {
  return ArrowRecordError::incompatible_schema(
      Text::copy_unchecked("expected a text column to blank, got " + type.ToString()));
}

template <class TextArray>
bool mark_blank(const TextArray& text, const Exposure& mask, uint8_t* bits) {
  const uint8_t* present = text.null_bitmap_data();
  const int64_t offset = text.offset();
  bool any = false;
  // Most texts are not empty: the length decides first, alone.
  for (int64_t row = 0; row < text.length(); ++row) {
    if (!text.GetView(row).empty()) continue;
    if (present != nullptr && !bit_util::GetBit(present, offset + row)) continue;
    if (mask && !is_exposed_row(mask, row)) continue;
    bit_util::SetBit(bits, row);
    any = true;
  }
  return any;
}

}  // namespace

ArrowResult<std::shared_ptr<arrow::Array>> blank_to_null(const std::shared_ptr<arrow::Array>& input,
                                                         const Exposure& mask, budget::SizeBudget& budget) {
  int64_t n = input->length();
  if (input->type_id() == arrow::Type::RUN_END_ENCODED) {
    // Values stand for whole runs: a value is blanked for every row of its run.
    const auto& ree = static_cast<const arrow::RunEndEncodedArray&>(*input);
    KS_ASSIGN_OR_RETURN(Exposure values_mask, run_end_value_exposure(*input, mask, budget));
    KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> values, blank_to_null(ree.values(), values_mask, budget));
    if (values == ree.values()) return input;
    std::shared_ptr<arrow::ArrayData> data = input->data()->Copy();
    data->child_data[1] = values->data();
    return arrow::MakeArray(data);
  }
  auto bits = arrow::AllocateEmptyBitmap(n);
  if (!bits.ok()) return ArrowRecordError::arrow(bits.status());
  uint8_t* out = (*bits)->mutable_data();
  bool any = false;
  switch (input->type_id()) {
    case arrow::Type::DICTIONARY: {
      const auto& dictionary = static_cast<const arrow::DictionaryArray&>(*input);
      const arrow::Array& values = *dictionary.dictionary();
      if (!is_text(values.type_id())) return not_text(*values.type());
      const arrow::Array& keys = *dictionary.indices();
      for (int64_t row = 0; row < n; ++row) {
        if (!is_exposed_row(mask, row) || keys.IsNull(row)) continue;
        int64_t key = dictionary.GetValueIndex(row);
        if (key < 0 || key >= values.length()) continue;
        if (text_length(values, key) == std::optional<std::size_t>(0)) {
          bit_util::SetBit(out, row);
          any = true;
        }
      }
      break;
    }
    case arrow::Type::STRING: any = mark_blank(static_cast<const arrow::StringArray&>(*input), mask, out); break;
    case arrow::Type::LARGE_STRING:
      any = mark_blank(static_cast<const arrow::LargeStringArray&>(*input), mask, out);
      break;
    case arrow::Type::STRING_VIEW:
      any = mark_blank(static_cast<const arrow::StringViewArray&>(*input), mask, out);
      break;
    default:
      return not_text(*input->type());
  }
  if (!any) return input;
  // The condition bitmap and the new validity.
  KS_TRY(budget::charge_bitmap(budget, static_cast<uint64_t>(n)));
  KS_TRY(budget::charge_bitmap(budget, static_cast<uint64_t>(n)));
  return null_rows(input, out);
}

ArrowResult<std::shared_ptr<arrow::Array>> text_array(const std::vector<std::optional<std::string>>& texts,
                                                      budget::SizeBudget& budget) {
  uint64_t total = 0;
  for (const auto& text : texts) total += text ? text->size() : 0;
  KS_TRY(budget::add_bytes(budget, total));
  arrow::StringBuilder builder;
  if (arrow::Status st = builder.Reserve(static_cast<int64_t>(texts.size())); !st.ok()) return ArrowRecordError::arrow(st);
  if (arrow::Status st = builder.ReserveData(static_cast<int64_t>(total)); !st.ok()) return ArrowRecordError::arrow(st);
  for (const auto& text : texts) {
    if (text) {
      builder.UnsafeAppend(*text);
    } else {
      builder.UnsafeAppendNull();
    }
  }
  auto built = builder.Finish();
  if (!built.ok()) return ArrowRecordError::arrow(built.status());
  return std::move(*built);
}

PlanNode utf8_node(const PlanNode& node) {
  PlanNode text;
  text.target = field::new_field(node.target.name(), DataType::of(datatype::DataTypeKindTag::Utf8String), true);
  text.path = node.path;
  text.source_type = node.source_type;
  text.target_type = arrow::utf8();
  text.safe = node.safe;
  return text;
}

namespace {

// The source as a utf8 array with 32-bit offsets (cast under the mask when it
// is another type).
ArrowResult<std::shared_ptr<arrow::Array>> as_utf8_text(const std::shared_ptr<arrow::Array>& input,
                                                        const PlanNode& node, const Exposure& mask,
                                                        budget::SizeBudget& budget) {
  std::shared_ptr<arrow::Array> source = input;
  if (input->type_id() != arrow::Type::STRING) {
    KS_ASSIGN_OR_RETURN(source, cast_masked(input, arrow::utf8(), node.safe, mask, utf8_node(node), budget));
  }
  if (source->type_id() != arrow::Type::STRING) {
    return ArrowRecordError::incompatible_schema(
        Text::copy_unchecked("Arrow array implementation does not match datatype " + source->type()->ToString()));
  }
  return source;
}

// The canonical text of one cell, or the reader's refusal.
using TextReader = Result<std::string> (*)(std::string_view text);

ArrowResult<std::shared_ptr<arrow::Array>> text_value_cast(const std::shared_ptr<arrow::Array>& input,
                                                           const PlanNode& node, const Exposure& mask,
                                                           budget::SizeBudget& budget, std::string_view what,
                                                           TextReader reader) {
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> source, as_utf8_text(input, node, mask, budget));
  const auto& strings = static_cast<const arrow::StringArray&>(*source);
  int64_t n = source->length();
  KS_TRY(budget::charge_level(budget, node.target.dtype(), static_cast<uint64_t>(n), true));
  std::vector<std::optional<std::string>> texts(static_cast<std::size_t>(n));
  for (int64_t row = 0; row < n; ++row) {
    if (!is_exposed_row(mask, row) || strings.IsNull(row)) continue;
    std::string_view text = strings.GetView(row);
    auto read = reader(text);
    if (!read) {
      if (node.safe) continue;
      return error_text_cast(node.target.name().view(), static_cast<uint64_t>(row), text, what, read.error());
    }
    texts[static_cast<std::size_t>(row)] = std::move(*read);
  }
  return text_array(texts, budget);
}

Result<std::string> time_zone_name_of(std::string_view text) {
  KS_ASSIGN_OR_RETURN(timezone::Timezone zone, timezone::parse_timezone(text));
  return std::string(timezone::timezone_name(zone));
}

Result<std::string> version_text_of(std::string_view text) {
  KS_ASSIGN_OR_RETURN(datatype::ParsedVersion parsed, datatype::parse_version(text));
  scalar::Version version{parsed.version.major, parsed.version.minor, parsed.version.patch};
  return std::string(scalar::version_text(version).view());
}

}  // namespace

ArrowResult<std::shared_ptr<arrow::Array>> time_zone_text_cast(const std::shared_ptr<arrow::Array>& input,
                                                               const PlanNode& node, const Exposure& mask,
                                                               budget::SizeBudget& budget) {
  return text_value_cast(input, node, mask, budget, "time zone", &time_zone_name_of);
}

ArrowResult<std::shared_ptr<arrow::Array>> cast_to_version(const std::shared_ptr<arrow::Array>& input,
                                                           const PlanNode& node, const Exposure& mask,
                                                           budget::SizeBudget& budget) {
  return text_value_cast(input, node, mask, budget, "version", &version_text_of);
}

namespace {

// A text whose first and last bytes are printable ASCII other than space has
// no white space at either end to trim.
bool untrimmed(std::string_view text) noexcept {
  auto graphic = [](char c) { return c > ' ' && c < '\x7f'; };
  return !text.empty() && graphic(text.front()) && graphic(text.back());
}

// The temporal column the exposed rows spell, read straight into the counts
// of the leaf's Arrow layout. A text with white space at an end goes through
// the general reading `read`, which trims it first; a row neither reads is
// null and marked unreadable.
template <class Read>
ArrowResult<std::shared_ptr<arrow::Array>> read_temporal_texts(const arrow::StringArray& strings, const DataType& leaf,
                                                               const Exposure& mask, const Read& read,
                                                               std::vector<bool>& readable, bool& any_unread) {
  auto type = datatype::datatype_to_arrow(leaf);
  if (!type) return ArrowRecordError::core(std::move(type).error());
  const bool narrow = (*type)->id() == arrow::Type::DATE32 || (*type)->id() == arrow::Type::TIME32;
  const int64_t n = strings.length();
  const int64_t width = narrow ? 4 : 8;
  auto values = arrow::AllocateBuffer(n * width);
  if (!values.ok()) return ArrowRecordError::arrow(values.status());
  auto validity = arrow::AllocateEmptyBitmap(n);
  if (!validity.ok()) return ArrowRecordError::arrow(validity.status());
  uint8_t* bytes = (*values)->mutable_data();
  uint8_t* valid = (*validity)->mutable_data();
  std::memset(bytes, 0, static_cast<std::size_t>(n * width));
  const temporal::TemporalTextReader reader(leaf);
  const uint8_t* present = strings.null_bitmap_data();
  const int64_t offset = strings.offset();
  int64_t nulls = 0;
  for (int64_t row = 0; row < n; ++row) {
    if ((present != nullptr && !bit_util::GetBit(present, offset + row)) || (mask && !is_exposed_row(mask, row))) {
      ++nulls;
      continue;
    }
    const std::string_view text = strings.GetView(row);
    std::optional<int64_t> count;
    if (untrimmed(text)) {
      if (auto value = reader.read(text)) count = value->count;
    } else if (auto value = read(text); value && !value->is_null()) {
      count = value->temporal().count;
    }
    if (!count) {
      readable[static_cast<std::size_t>(row)] = false;
      any_unread = true;
      ++nulls;
      continue;
    }
    if (narrow) {
      reinterpret_cast<int32_t*>(bytes)[row] = static_cast<int32_t>(*count);
    } else {
      reinterpret_cast<int64_t*>(bytes)[row] = *count;
    }
    bit_util::SetBit(valid, row);
  }
  std::shared_ptr<arrow::Buffer> bitmap;
  if (nulls > 0) bitmap = std::shared_ptr<arrow::Buffer>(std::move(*validity));
  return arrow::MakeArray(arrow::ArrayData::Make(
      *type, n, {std::move(bitmap), std::shared_ptr<arrow::Buffer>(std::move(*values))}, nulls));
}

}  // namespace

ArrowResult<std::shared_ptr<arrow::Array>> read_text_column(const std::shared_ptr<arrow::Array>& input,
                                                            const PlanNode& node, const Exposure& mask,
                                                            budget::SizeBudget& budget) {
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> source, as_utf8_text(input, node, mask, budget));
  const auto& strings = static_cast<const arrow::StringArray&>(*source);
  DataType leaf = node.target.dtype();
  for (;;) {
    if (leaf.tag() == datatype::DataTypeKindTag::Dictionary) {
      leaf = *leaf.dictionary_value();
    } else if (leaf.tag() == datatype::DataTypeKindTag::RunEndEncoded) {
      leaf = leaf.run_end_type()->values.dtype();
    } else {
      break;
    }
  }
  Field out = field::new_field(node.target.name(), leaf, true);
  int64_t n = source->length();
  KS_TRY(budget::charge_level(budget, leaf, static_cast<uint64_t>(n), true));

  auto read = [&](std::string_view text) {
    return value::canonicalize_for_datatype(leaf, scalar::Scalar::string(Text::copy_unchecked(text)));
  };
  std::vector<bool> readable(static_cast<std::size_t>(n), true);
  bool any_unread = false;
  std::shared_ptr<arrow::Array> result;
  if (temporal::is_temporal_value_kind(leaf.tag())) {
    KS_ASSIGN_OR_RETURN(result, read_temporal_texts(strings, leaf, mask, read, readable, any_unread));
  } else {
    KS_TRY(budget::add_buffer(budget, static_cast<uint64_t>(n), sizeof(scalar::Scalar)));
    KS_TRY(budget::add_buffer(budget, static_cast<uint64_t>(n), sizeof(void*)));
    std::vector<scalar::Scalar> rows(static_cast<std::size_t>(n));
    for (int64_t row = 0; row < n; ++row) {
      if (!is_exposed_row(mask, row) || strings.IsNull(row)) continue;
      auto value = read(strings.GetView(row));
      if (value) {
        rows[static_cast<std::size_t>(row)] = std::move(*value);
      } else if (error_as<errors::Parse>(value.error()) != nullptr) {
        // Only a text the reader cannot parse is left to the library's cast:
        // a value it read and refused (past the coefficient's width, say)
        // stays refused.
        readable[static_cast<std::size_t>(row)] = false;
        any_unread = true;
      }
    }
    auto built = serie::arrow_array_from_rows(out, rows);
    if (!built) return ArrowRecordError::core(std::move(built).error());
    result = std::move(*built);
  }

  // The zip takes rows by 32-bit positions over both columns.
  bool positions_fit = static_cast<uint64_t>(n) * 2 < UINT32_MAX;
  if (any_unread && positions_fit && arrow::compute::CanCast(*arrow::utf8(), *result->type())) {
    PlanNode leaf_node;
    leaf_node.target = out;
    leaf_node.path = node.path;
    leaf_node.source_type = arrow::utf8();
    leaf_node.target_type = result->type();
    auto fallback = cast_masked(source, result->type(), true, mask, leaf_node, budget);
    if (fallback) {
      // Readable rows keep the reader's value, the others take the library's.
      auto joined = arrow::Concatenate({result, *fallback});
      if (!joined.ok()) return ArrowRecordError::arrow(joined.status());
      auto indices = arrow::AllocateBuffer(n * static_cast<int64_t>(sizeof(uint32_t)));
      if (!indices.ok()) return ArrowRecordError::arrow(indices.status());
      auto* at = reinterpret_cast<uint32_t*>((*indices)->mutable_data());
      for (int64_t row = 0; row < n; ++row) {
        at[row] = static_cast<uint32_t>(readable[static_cast<std::size_t>(row)] ? row : n + row);
      }
      arrow::UInt32Array take_indices(n, std::shared_ptr<arrow::Buffer>(std::move(*indices)));
      KS_ASSIGN_OR_RETURN(result, take_values(**joined, take_indices));
    }
  }
  if (node.safe) return result;
  for (int64_t row = 0; row < n; ++row) {
    if (!is_exposed_row(mask, row) || strings.IsNull(row) || result->IsValid(row)) continue;
    std::string_view text = strings.GetView(row);
    std::string reason;
    auto again = read(text);
    if (!again) {
      if (const auto* record = error_as<errors::InvalidRecord>(again.error())) {
        reason = std::string(record->reason.view());
      } else {
        reason = again.error().message();
      }
    }
    return ArrowRecordError::incompatible_schema(Text::copy_unchecked(
        "field " + std::string(node.target.name().view()) + " row " + std::to_string(column_row(row)) + ": " + std::string(text) +
        " does not read as " + leaf.to_string() + ": " + reason));
  }
  return result;
}

namespace {

// How a refusal names the kind it expected.
std::string text_kind_name(const DataType& dtype) {
  switch (dtype.tag()) {
    case datatype::DataTypeKindTag::Url: return "url";
    case datatype::DataTypeKindTag::Urn: return "urn";
    case datatype::DataTypeKindTag::MimeType: return "MIME type";
    case datatype::DataTypeKindTag::MediaType: return "media type";
    default: return dtype.to_string();
  }
}

// URLs, URNs and MIME types are read whatever the plan's `safe` says: a row
// that does not read refuses the cast.
bool read_whatever_safe(const DataType& dtype) {
  switch (dtype.tag()) {
    case datatype::DataTypeKindTag::Url: case datatype::DataTypeKindTag::Urn:
    case datatype::DataTypeKindTag::MimeType:
      return true;
    default:
      return false;
  }
}

bool held_as_text_form(const DataType& dtype) {
  switch (dtype.tag()) {
    case datatype::DataTypeKindTag::Url: case datatype::DataTypeKindTag::Urn:
    case datatype::DataTypeKindTag::MimeType: case datatype::DataTypeKindTag::MediaType:
      return true;
    default:
      return false;
  }
}

// One row as a value of `dtype`: texts of the kinds held as text forms
// (URLs, URNs, MIME and media types) are read by their reader first; every
// value then passes the data type's check and canonical form.
Result<scalar::Scalar> read_checked_value(const DataType& dtype, std::string_view bytes, bool text_source) {
  if (held_as_text_form(dtype)) {
    // A media type is read as media types are spelled (any case, blanks
    // between parameters) by the data type's own reader, not as its stored form.
    if (dtype.tag() == datatype::DataTypeKindTag::MediaType) {
      // The reader's own refusal says what in the text is wrong.
      if (auto parsed = media_type::parse_media_type(bytes); !parsed) return std::move(parsed).error();
      return value::canonicalize_for_datatype(dtype, scalar::Scalar::string(Text::copy_unchecked(bytes)));
    }
    // A MIME type is read trimmed of blanks as "type/subtype", or else as a
    // filename extension.
    if (dtype.tag() == datatype::DataTypeKindTag::MimeType) {
      KS_ASSIGN_OR_RETURN(mime_type::MimeType mime, mime_type::mime_type_from_value(bytes));
      return value::canonicalize_for_datatype(dtype, scalar::Scalar::mime_type(Text::copy_unchecked(mime.text())));
    }
    KS_ASSIGN_OR_RETURN(scalar::Scalar read, valuestream::value_from_text_form(static_cast<uint8_t>(dtype.id()), bytes));
    // A URL or URN text then goes to the reader of its kind, the one `Url` and
    // `Urn` values are read by (a URN is no URL, nor a URL a URN); a refusal
    // is that reader's own.
    if (dtype.tag() == datatype::DataTypeKindTag::Url || dtype.tag() == datatype::DataTypeKindTag::Urn) {
      KS_ASSIGN_OR_RETURN(read, value::parse_text_kind(dtype, bytes));
    }
    return value::canonicalize_for_datatype(dtype, std::move(read));
  }
  // Codes are ASCII text whatever layout carries them; other kinds read
  // bytes as bytes (a charset kind decodes them itself).
  scalar::Scalar given = text_source                            ? scalar::Scalar::string(Text::copy_unchecked(bytes))
                         : dtype.family() == datatype::DataTypeKind::Code ? scalar::Scalar::string(Text::from_lossy(bytes))
                                                                          : scalar::Scalar::bytes(bytes);
  return value::canonicalize_for_datatype(dtype, std::move(given));
}

// A value read from the source's own kind, held to the target kind's rules
// (held text forms read from its text).
Result<scalar::Scalar> read_carried_text_value(const DataType& dtype, scalar::Scalar value) {
  if (held_as_text_form(dtype)) {
    std::optional<std::string_view> text = scalar::scalar_text(value);
    if (text) return read_checked_value(dtype, *text, true);
  }
  return value::canonicalize_for_datatype(dtype, std::move(value));
}

// A value of a windows-1252 kind must be a text the page can write: the
// refusal names the first character it lacks.
Result<scalar::Scalar> encodable_in_target(const DataType& dtype, scalar::Scalar value) {
  std::optional<std::pair<uint8_t, uint32_t>> leaf = dtype.string_leaf();
  if (!leaf || string::string_family(static_cast<string::StringLayout>(leaf->first)) != string::StringFamily::Cp1252) {
    return value;
  }
  std::optional<std::string_view> text = scalar::scalar_text(value);
  if (!text) return value;
  std::string scratch;
  KS_TRY(charset::encode_text_charset(charset::Charset::Cp1252, *text, scratch));
  return value;
}

// One stored value of the kind a source carries, read as that kind: a
// string layout's bytes decoded in its charset (the padding of a fixed layout
// dropped), a uuid's 16 raw bytes, a code's text. Nothing for other kinds.
std::optional<Result<scalar::Scalar>> read_carried_value(const DataType& carried, std::string_view bytes) {
  if (std::optional<std::pair<uint8_t, uint32_t>> leaf = carried.string_leaf()) {
    auto text = string::string_value_from_bytes(static_cast<string::StringLayout>(leaf->first), leaf->second, bytes);
    if (!text) return Result<scalar::Scalar>(std::move(text).error());
    return Result<scalar::Scalar>(scalar::Scalar::string(std::move(*text)));
  }
  if (carried.tag() == datatype::DataTypeKindTag::Uuid && bytes.size() == 16) {
    uuid::UuidBytes raw;
    std::memcpy(raw.data(), bytes.data(), raw.size());
    return Result<scalar::Scalar>(scalar::Scalar::uuid(raw));
  }
  return std::nullopt;
}

}  // namespace

ArrowResult<std::shared_ptr<arrow::Array>> checked_value_cast(const std::shared_ptr<arrow::Array>& input,
                                                              const PlanNode& node, const Exposure& mask,
                                                              budget::SizeBudget& budget) {
  const DataType& dtype = node.target.dtype();
  bool text_target = dtype.family() != datatype::DataTypeKind::Bytes;
  std::shared_ptr<arrow::Array> source = input;
  switch (input->type_id()) {
    case arrow::Type::STRING: case arrow::Type::LARGE_STRING: case arrow::Type::STRING_VIEW:
    case arrow::Type::BINARY: case arrow::Type::LARGE_BINARY: case arrow::Type::BINARY_VIEW:
    case arrow::Type::FIXED_SIZE_BINARY:
      break;
    default:
      KS_ASSIGN_OR_RETURN(source, cast_masked(input, arrow::utf8(), node.safe, mask, utf8_node(node), budget));
  }
  bool text_source = source->type_id() == arrow::Type::STRING || source->type_id() == arrow::Type::LARGE_STRING ||
                     source->type_id() == arrow::Type::STRING_VIEW;
  bool fixed = source->type_id() == arrow::Type::FIXED_SIZE_BINARY;
  int64_t n = source->length();
  KS_TRY(budget::charge_level(budget, dtype, static_cast<uint64_t>(n), true));
  KS_TRY(budget::add_buffer(budget, static_cast<uint64_t>(n), sizeof(scalar::Scalar)));
  KS_TRY(charge_byte_projection(budget, *source, text_source ? DataType::of(datatype::DataTypeKindTag::Utf8String)
                                                            : DataType::of(datatype::DataTypeKindTag::Binary),
                                mask));
  Field out = field::new_field(node.target.name(), dtype, true);
  // URLs, URNs, MIME and media types are stored as their canonical text.
  bool held_as_text = held_as_text_form(dtype);
  std::vector<scalar::Scalar> rows(held_as_text ? 0 : static_cast<std::size_t>(n));
  std::vector<std::optional<std::string>> texts(held_as_text ? static_cast<std::size_t>(n) : 0);
  for (int64_t row = 0; row < n; ++row) {
    if (!is_exposed_row(mask, row) || source->IsNull(row)) continue;
    std::string_view bytes = serie::arrow_bytes_at(*source, row);
    std::optional<Result<scalar::Scalar>> carried;
    if (node.source_kind && text_target) carried = read_carried_value(*node.source_kind, bytes);
    if (fixed && text_target && !carried) {
      while (!bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
    }
    auto value = !carried      ? read_checked_value(dtype, bytes, text_source)
                 : !*carried   ? std::move(*carried)
                               : read_carried_text_value(dtype, std::move(**carried));
    if (value && text_target) value = encodable_in_target(dtype, std::move(*value));
    if (value) {
      if (held_as_text) {
        texts[static_cast<std::size_t>(row)] = valuestream::value_text_form(*value);
      } else {
        rows[static_cast<std::size_t>(row)] = std::move(*value);
      }
      continue;
    }
    if (node.safe && !read_whatever_safe(dtype)) continue;
    // A text or byte value that breaks its field's bound is refused in the
    // bound's own words; the kinds read from a text name what it failed to be.
    if (dtype.is_string() || dtype.family() == datatype::DataTypeKind::Bytes) {
      return error_row_failure(node.target.name().view(), static_cast<uint64_t>(row), value.error());
    }
    return error_text_cast(node.target.name().view(), static_cast<uint64_t>(row), bytes, text_kind_name(dtype),
                           value.error());
  }
  if (held_as_text) return text_array(texts, budget);
  auto built = serie::arrow_array_from_rows(out, rows);
  if (!built) return ArrowRecordError::core(std::move(built).error());
  return std::move(*built);
}

std::string_view unpadded_uuid_bytes(std::string_view value) noexcept {
  std::size_t end = value.size();
  while (end > 0 && value[end - 1] == '\0') --end;
  return value.substr(0, end);
}

ArrowResult<std::shared_ptr<arrow::Array>> cast_to_uuid(const std::shared_ptr<arrow::Array>& given,
                                                        const PlanNode& node, const Exposure& mask,
                                                        budget::SizeBudget& budget) {
  const auto& target = node.target_type;
  // An extension over sixteen bytes (pyarrow's uuid) is its raw UUIDs: its
  // bytes are read as they are, never as text, which they rarely are.
  std::shared_ptr<arrow::Array> input = given;
  if (given->type_id() == arrow::Type::EXTENSION) {
    const std::shared_ptr<arrow::Array>& storage = static_cast<const arrow::ExtensionArray&>(*given).storage();
    if (storage->type_id() == arrow::Type::FIXED_SIZE_BINARY) input = storage;
  }
  if (target->id() != arrow::Type::FIXED_SIZE_BINARY ||
      static_cast<const arrow::FixedSizeBinaryType&>(*target).byte_width() != kUuidWidth) {
    return ArrowRecordError::unsupported("uuid", Text::from_static("validated target projected an unexpected Arrow datatype"));
  }
  int64_t n = input->length();
  bool fixed = input->type_id() == arrow::Type::FIXED_SIZE_BINARY;
  if (fixed && static_cast<const arrow::FixedSizeBinaryType&>(*input->type()).byte_width() == kUuidWidth) {
    if (!mask) return input;
    // The hidden rows become null over the same value buffer.
    auto hidden = arrow::AllocateEmptyBitmap(n);
    if (!hidden.ok()) return ArrowRecordError::arrow(hidden.status());
    arrow::internal::InvertBitmap(mask->bits->data(), mask->offset, n, (*hidden)->mutable_data(), 0);
    KS_TRY(budget::charge_bitmap(budget, static_cast<uint64_t>(n)));
    return null_rows(input, (*hidden)->data());
  }
  std::shared_ptr<arrow::Array> source = input;
  KS_ASSIGN_OR_RETURN(std::optional<std::shared_ptr<arrow::Array>> binary,
                      as_plain_binary(input, node.target, mask, budget));
  if (binary) source = *binary;
  bool binary_like = fixed || source->type_id() == arrow::Type::BINARY || source->type_id() == arrow::Type::STRING;
  if (!binary_like) {
    KS_ASSIGN_OR_RETURN(source, cast_masked(input, arrow::utf8(), node.safe, mask, node, budget));
  }
  KS_TRY(budget::charge_level(budget, node.target.dtype(), static_cast<uint64_t>(n), true));
  auto values = arrow::AllocateBuffer(n * kUuidWidth);
  auto validity = arrow::AllocateEmptyBitmap(n);
  if (!values.ok()) return ArrowRecordError::arrow(values.status());
  if (!validity.ok()) return ArrowRecordError::arrow(validity.status());
  uint8_t* out = (*values)->mutable_data();
  std::memset(out, 0, static_cast<std::size_t>(n) * kUuidWidth);
  int64_t nulls = 0;
  for (int64_t row = 0; row < n; ++row) {
    if (!is_exposed_row(mask, row) || source->IsNull(row)) {
      ++nulls;
      continue;
    }
    std::string_view bytes;
    if (fixed) {
      bytes = unpadded_uuid_bytes(static_cast<const arrow::FixedSizeBinaryArray&>(*source).GetView(row));
    } else if (source->type_id() == arrow::Type::BINARY) {
      bytes = static_cast<const arrow::BinaryArray&>(*source).GetView(row);
    } else if (source->type_id() == arrow::Type::STRING) {
      bytes = static_cast<const arrow::StringArray&>(*source).GetView(row);
    } else {
      return ArrowRecordError::incompatible_schema(
          Text::copy_unchecked("Arrow array implementation does not match datatype " + source->type()->ToString()));
    }
    // A present row that reads as no UUID fails the cast whatever `safe`
    // says: only the preliminary cast to text nulls what it cannot convert.
    auto parsed = uuid::parse_uuid(bytes);
    if (!parsed) {
      std::string message = "column " + std::string(node.target.name().view()) + " row " + std::to_string(column_row(row)) + ": ";
      const Error& error = parsed.error();
      if (const auto* record = error_as<errors::InvalidRecord>(error)) {
        message.append(record->reason.view());
      } else {
        message.append(error.message());
      }
      return ArrowRecordError::incompatible_schema(Text::copy_unchecked(message));
    }
    std::memcpy(out + row * kUuidWidth, parsed->data(), kUuidWidth);
    bit_util::SetBit((*validity)->mutable_data(), row);
  }
  std::shared_ptr<arrow::Buffer> bitmap;
  if (nulls > 0) bitmap = std::shared_ptr<arrow::Buffer>(std::move(*validity));
  return std::make_shared<arrow::FixedSizeBinaryArray>(target, n, std::shared_ptr<arrow::Buffer>(std::move(*values)),
                                                       std::move(bitmap), nulls);
}

}  // namespace kestrum::cast
