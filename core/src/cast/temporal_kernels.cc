#include "kestrum/cast/temporal_kernels.h"

#include <arrow/array.h>
#include <arrow/builder.h>
#include <arrow/type.h>

#include <optional>
#include <string>
#include <vector>

#include "kestrum/budget/walk.h"
#include "kestrum/cast/masked.h"
#include "kestrum/datatype/arrow_projection.h"
#include "kestrum/field/field.h"
#include "kestrum/temporal/text.h"
#include "kestrum/timezone/timezone.h"

namespace kestrum::cast {
namespace {

using datatype::DataTypeKindTag;

// The raw count of a present row of a temporal array.
int64_t temporal_count(const arrow::Array& array, int64_t row) {
  switch (array.type_id()) {
    case arrow::Type::DATE32:
    case arrow::Type::TIME32:
      return array.data()->GetValues<int32_t>(1)[row];
    default:
      return array.data()->GetValues<int64_t>(1)[row];
  }
}

// The utf8 field the generic fallback casts to: named as the node's field.
PlanNode utf8_node(const PlanNode& node) {
  PlanNode text;
  text.target = field::new_field(node.target.name(), DataType::of(DataTypeKindTag::Utf8String), true);
  text.path = node.path;
  text.source_type = node.source_type;
  text.target_type = arrow::utf8();
  text.safe = node.safe;
  return text;
}

ArrowResult<std::shared_ptr<arrow::Array>> build_text(const std::vector<std::optional<std::string>>& texts,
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

}  // namespace

ArrowResult<std::shared_ptr<arrow::Array>> classic_text_cast(const std::shared_ptr<arrow::Array>& input,
                                                             const PlanNode& node, const Exposure& mask,
                                                             budget::SizeBudget& budget) {
  auto dtype = datatype::datatype_from_arrow(*input->type(), 0);
  if (!dtype) return ArrowRecordError::core(std::move(dtype).error());
  int64_t n = input->length();
  KS_TRY(budget::charge_level(budget, node.target.dtype(), static_cast<uint64_t>(n), true));
  std::vector<std::optional<std::string>> texts(static_cast<std::size_t>(n));
  bool any_failed = false;
  std::vector<bool> failed(static_cast<std::size_t>(n), false);
  for (int64_t row = 0; row < n; ++row) {
    if (!is_exposed_row(mask, row) || input->IsNull(row)) continue;
    temporal::TemporalValue value{dtype->tag(), temporal_count(*input, row), temporal::TemporalUnit::Day,
                                  timezone::NAIVE};
    if (dtype->tag() == DataTypeKindTag::DateTime64) {
      value.unit = dtype->unit();
      value.zone = timezone::Timezone(dtype->timezone());
    } else if (dtype->tag() != DataTypeKindTag::Date32 && dtype->tag() != DataTypeKindTag::Date64) {
      value.unit = dtype->unit();
    } else if (dtype->tag() == DataTypeKindTag::Date64) {
      value.unit = temporal::TemporalUnit::Millisecond;
    }
    std::optional<Text> text = temporal::format_temporal_text(value);
    if (text) {
      texts[static_cast<std::size_t>(row)] = std::string(text->view());
    } else {
      failed[static_cast<std::size_t>(row)] = true;
      any_failed = true;
    }
  }
  if (any_failed) {
    // Values without a classic spelling take the Arrow library's text.
    PlanNode text_node = utf8_node(node);
    KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> generic,
                        cast_masked(input, arrow::utf8(), true, mask, text_node, budget));
    const auto& strings = static_cast<const arrow::StringArray&>(*generic);
    for (int64_t row = 0; row < n; ++row) {
      if (!failed[static_cast<std::size_t>(row)]) continue;
      if (strings.IsValid(row)) {
        texts[static_cast<std::size_t>(row)] = std::string(strings.GetView(row));
      } else if (!node.safe) {
        return ArrowRecordError::incompatible_schema(Text::copy_unchecked(
            "field " + std::string(node.target.name().view()) + " row " + std::to_string(row) + ": this " +
            dtype->to_string() + " reading has no classic spelling"));
      }
    }
  }
  return build_text(texts, budget);
}

ArrowResult<std::shared_ptr<arrow::Array>> time_zone_text_cast(const std::shared_ptr<arrow::Array>& input,
                                                               const PlanNode& node, const Exposure& mask,
                                                               budget::SizeBudget& budget) {
  std::shared_ptr<arrow::Array> source = input;
  if (input->type_id() != arrow::Type::STRING) {
    PlanNode text_node = utf8_node(node);
    KS_ASSIGN_OR_RETURN(source, cast_masked(input, arrow::utf8(), node.safe, mask, text_node, budget));
  }
  if (source->type_id() != arrow::Type::STRING) {
    return ArrowRecordError::incompatible_schema(
        Text::copy_unchecked("Arrow array implementation does not match datatype " + source->type()->ToString()));
  }
  const auto& strings = static_cast<const arrow::StringArray&>(*source);
  int64_t n = source->length();
  KS_TRY(budget::charge_level(budget, node.target.dtype(), static_cast<uint64_t>(n), true));
  std::vector<std::optional<std::string>> names(static_cast<std::size_t>(n));
  for (int64_t row = 0; row < n; ++row) {
    if (!is_exposed_row(mask, row) || strings.IsNull(row)) continue;
    std::string_view text = strings.GetView(row);
    auto zone = timezone::parse_timezone(text);
    if (!zone) {
      return ArrowRecordError::incompatible_schema(Text::copy_unchecked(
          "field " + std::string(node.target.name().view()) + " row " + std::to_string(row) + ": " +
          std::string(text) + " does not read as time zone: " + zone.error().message()));
    }
    names[static_cast<std::size_t>(row)] = std::string(timezone::timezone_name(*zone));
  }
  return build_text(names, budget);
}

}  // namespace kestrum::cast
