#include "kestrum/cast/text_kernels.h"

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/util/bit_util.h>
#include <arrow/util/bitmap_ops.h>

#include <cstring>

#include "kestrum/budget/walk.h"
#include "kestrum/cast/masked.h"
#include "kestrum/error/rep.h"
#include "kestrum/uuid/uuid.h"

namespace kestrum::cast {
namespace {

namespace bit_util = arrow::bit_util;

constexpr int32_t kUuidWidth = 16;

template <class TextArray>
bool mark_blank(const TextArray& text, const Exposure& mask, uint8_t* bits) {
  bool any = false;
  for (int64_t row = 0; row < text.length(); ++row) {
    if (!is_exposed_row(mask, row) || text.IsNull(row)) continue;
    if (text.GetView(row).empty()) {
      bit_util::SetBit(bits, row);
      any = true;
    }
  }
  return any;
}

}  // namespace

ArrowResult<std::shared_ptr<arrow::Array>> blank_to_null(const std::shared_ptr<arrow::Array>& input,
                                                         const Exposure& mask, budget::SizeBudget& budget) {
  int64_t n = input->length();
  auto bits = arrow::AllocateEmptyBitmap(n);
  if (!bits.ok()) return ArrowRecordError::arrow(bits.status());
  uint8_t* out = (*bits)->mutable_data();
  bool any = false;
  switch (input->type_id()) {
    case arrow::Type::STRING: any = mark_blank(static_cast<const arrow::StringArray&>(*input), mask, out); break;
    case arrow::Type::LARGE_STRING:
      any = mark_blank(static_cast<const arrow::LargeStringArray&>(*input), mask, out);
      break;
    case arrow::Type::STRING_VIEW:
      any = mark_blank(static_cast<const arrow::StringViewArray&>(*input), mask, out);
      break;
    default:
      return ArrowRecordError::incompatible_schema(
          Text::copy_unchecked("expected a text column to blank, got " + input->type()->ToString()));
  }
  if (!any) return input;
  KS_TRY(budget::charge_bitmap(budget, static_cast<uint64_t>(n)));
  return null_rows(input, out);
}

std::string_view unpadded_uuid_bytes(std::string_view value) noexcept {
  std::size_t end = value.size();
  while (end > 0 && value[end - 1] == '\0') --end;
  if (end <= static_cast<std::size_t>(kUuidWidth) && value.size() >= static_cast<std::size_t>(kUuidWidth)) {
    return value.substr(0, kUuidWidth);
  }
  return value.substr(0, end);
}

ArrowResult<std::shared_ptr<arrow::Array>> cast_to_uuid(const std::shared_ptr<arrow::Array>& input,
                                                        const PlanNode& node, const Exposure& mask,
                                                        budget::SizeBudget& budget) {
  const auto& target = node.target_type;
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
  bool binary_like = fixed || input->type_id() == arrow::Type::BINARY || input->type_id() == arrow::Type::STRING;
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
    auto parsed = uuid::parse_uuid(bytes);
    if (!parsed) {
      std::string message = "column " + std::string(node.target.name().view()) + " row " + std::to_string(row) + ": ";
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
