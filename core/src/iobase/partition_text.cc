#include "kestrum/iobase/partition_text.h"

#include <arrow/array.h>
#include <arrow/scalar.h>

#include <optional>
#include <span>

#include "kestrum/arrow/values.h"
#include "kestrum/error/try.h"
#include "kestrum/field/field.h"
#include "kestrum/serie/infer.h"

namespace kestrum::iobase {
namespace {

using expression::Term;
using expression::TermKind;

// The name of a column reference of exactly one name segment.
std::optional<std::string> one_name_column(const Term& term) {
  if (term.kind() != TermKind::Path) return std::nullopt;
  const expression::Segments& segments = term->segments;
  if (!segments || segments->size() != 1) return std::nullopt;
  const expression::FieldSegment& only = segments->front();
  if (only.kind != expression::SegmentKind::Field) return std::nullopt;
  return only.name.to_string();
}

}  // namespace

Status check_partition_level(std::string_view column, std::string_view text) {
  auto bad = [](std::string_view part) {
    return part.find('/') != std::string_view::npos || part.find('\0') != std::string_view::npos;
  };
  auto refuse = [](std::string reason) {
    return Error::invalid_record(Text::from_static("$"), Text::copy_unchecked(reason));
  };
  if (bad(column)) {
    return refuse("expected a partition column name without \"/\" or NUL, which would leave its folder level, got " +
                  std::string(column));
  }
  if (bad(text)) {
    return refuse("expected a partition value without \"/\" or NUL, which would leave its folder level, got " +
                  std::string(text));
  }
  return ok();
}

Result<std::string> partition_value_text(const scalar::Scalar& value) {
  std::string text;
  if (value.is_null()) {
    text = std::string(kNullPartitionText);
  } else if (std::optional<std::string_view> own = scalar::scalar_text(value)) {
    text = std::string(*own);
  } else {
    KS_ASSIGN_OR_RETURN(datatype::DataType dtype, serie::infer_field_from_value(value));
    field::Field field(Text::from_static("value"), std::move(dtype), true);
    KS_ASSIGN_OR_RETURN(auto column, arrow_bridge::arrow_array_from_scalars(field, std::span(&value, 1)));
    arrow::Result<std::shared_ptr<arrow::Scalar>> shown = column.second->GetScalar(0);
    if (!shown.ok()) return Error::arrow(shown.status());
    text = (*shown)->ToString();
  }
  KS_TRY(check_partition_level("", text));
  return text;
}

std::vector<std::pair<std::string, std::string>> filter_partition_pairs(const expression::Filter& filter) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const Term& conjunct : expression::conjuncts(filter.term())) {
    if (conjunct.kind() == TermKind::IsNull) {
      if (std::optional<std::string> column = one_name_column(conjunct->children.front())) {
        pairs.emplace_back(std::move(*column), std::string(kNullPartitionText));
      }
      continue;
    }
    if (conjunct.kind() != TermKind::Compare || conjunct->comparison() != expression::Comparison::Eq) continue;
    const Term& left = conjunct->children[0];
    const Term& right = conjunct->children[1];
    std::optional<std::string> column = one_name_column(left);
    const Term* literal = &right;
    if (!column) {
      column = one_name_column(right);
      literal = &left;
    }
    if (!column || literal->kind() != TermKind::Literal) continue;
    Result<std::string> text = partition_value_text((*literal)->value);
    if (text) pairs.emplace_back(std::move(*column), std::move(*text));
  }
  return pairs;
}

}  // namespace kestrum::iobase
