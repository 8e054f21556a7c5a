#include "kestrum/expression/selection.h"

#include "kestrum/error/try.h"
#include "kestrum/expression/parse.h"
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
  if (scalar::is_serie_kind(value.kind()) && depth < kMaxTermDepth) {
    Term all = bool_term(true);
    for (const Scalar& element : value.serie_items()) {
      KS_ASSIGN_OR_RETURN(Term t, filter_term_from_value(element, depth + 1));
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

}  // namespace kestrum::expression
