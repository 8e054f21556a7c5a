/*
 * Turns plain scalar values into the filter and the selector of a read. Text goes to the parser,
 * null stands for the unrestricted form, and containers are taken apart element by element, with
 * their pieces joined into one term or one projection list. The first element that fails ends the
 * conversion with its error, so no partial result is handed out. Values of an unsupported shape
 * are refused at "$" with their compact text in the message.
 */
#include "kestrum/expression/selection.h"

#include "kestrum/error/try.h"
#include "kestrum/expression/parse.h"
#include "kestrum/expression/statement.h"
#include "kestrum/expression/text.h"
#include "kestrum/scalar/render.h"

namespace kestrum::expression {

Filter::Filter() : term_(bool_term(true)) {}

std::string Filter::text() const { return term_text(term_); }

namespace {

Result<Term> filter_term_from_value(const Scalar& value, uint32_t depth) {
  if (auto text = scalar::scalar_text(value)) return parse_expression(*text);
  if (value.is_null()) return bool_term(true);
  if (value.kind() == scalar::ScalarKind::Boolean) return bool_term(value.as_bool());
  // The outermost value has depth 0, so a serie is opened at depths 0 to kMaxTermDepth - 1. One
  // nested deeper falls through to the refusal below, which bounds the recursion on nested input.
  if (scalar::is_serie_kind(value.kind()) && depth < kMaxTermDepth) {
    Term all = bool_term(true);
    for (const Scalar& element : value.serie_items()) {
      KS_ASSIGN_OR_RETURN(Term t, filter_term_from_value(element, depth + 1));
      // Conditions fold from the left: [x, y] becomes (true and x) and y. An empty serie leaves
      // the initial true and so keeps every row.
      all = all_of({std::move(all), std::move(t)});
    }
    return all;
  }
  return Error::invalid_record(
      Text::from_static("$"),
      Text::from_lossy("expected the text of a where clause, a boolean, a sequence of conditions, or null, got " +
                       scalar::scalar_compact_text(value)));
}

}  // namespace

Result<Filter> filter_from_value(const Scalar& value) {
  KS_ASSIGN_OR_RETURN(Term t, filter_term_from_value(value, 0));
  return Filter(std::move(t));
}

namespace {

Error selection_refused(const Scalar& value) {
  return Error::invalid_record(
      Text::from_static("$"),
      Text::from_lossy(
          "expected the text of a select clause, a sequence of projections, a mapping of aliases to terms, or null, got " +
          scalar::scalar_compact_text(value)));
}

Result<Projection> aliased_term(std::string_view alias, const Scalar& term) {
  KS_ASSIGN_OR_RETURN(Term t, term_from_scalar(term));
  Projection p;
  p.term = std::move(t);
  p.set_alias(Text::copy_unchecked(alias));
  return p;
}

}  // namespace

Result<Selector> select_from_value(const Scalar& value) {
  if (std::optional<std::string_view> text = scalar::scalar_text(value)) return parse_selector_text(*text);
  if (value.is_null()) return Selector();
  std::vector<Projection> projections;
  if (scalar::is_serie_kind(value.kind())) {
    for (const Scalar& item : value.serie_items()) {
      KS_ASSIGN_OR_RETURN(Projection p, projection_from_scalar(item));
      projections.push_back(std::move(p));
    }
  } else if (scalar::is_mapping_kind(value.kind())) {
    for (const auto& [key, term] : value.mapping_pairs()) {
      std::optional<std::string_view> alias = scalar::scalar_text(key);
      // One key without text refuses the mapping as a whole, and the message shows the entire
      // value rather than the key.
      if (!alias) return selection_refused(value);
      KS_ASSIGN_OR_RETURN(Projection p, aliased_term(*alias, term));
      projections.push_back(std::move(p));
    }
  } else if (value.kind() == scalar::ScalarKind::Struct) {
    for (const auto& [name, term] : value.record_entries()) {
      KS_ASSIGN_OR_RETURN(Projection p, aliased_term(name.view(), term));
      projections.push_back(std::move(p));
    }
  } else {
    return selection_refused(value);
  }
  return Selector(std::move(projections));
}

}  // namespace kestrum::expression
