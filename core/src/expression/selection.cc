#include "kestrum/expression/selection.h"

#include "kestrum/error/try.h"
#include "kestrum/expression/parse.h"
#include "kestrum/expression/text.h"
#include "kestrum/scalar/render.h"

namespace kestrum::expression {

namespace {

const std::shared_ptr<const std::vector<Text>>& empty_list() {
  static const auto* empty = new std::shared_ptr<const std::vector<Text>>(std::make_shared<const std::vector<Text>>());
  return *empty;
}

std::shared_ptr<const std::vector<Text>> shared_list(std::vector<Text> names) {
  if (names.empty()) return empty_list();
  return std::make_shared<const std::vector<Text>>(std::move(names));
}

void join(std::string& out, const std::vector<Text>& names) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += names[i].view();
  }
}

}  // namespace

Selector::Selector() : projections_(empty_list()), exclude_(empty_list()) {}

Selector::Selector(std::shared_ptr<const std::vector<Text>> projections,
                   std::shared_ptr<const std::vector<Text>> exclude)
    : projections_(std::move(projections)), exclude_(std::move(exclude)) {}

Selector Selector::columns(std::vector<Text> names) { return Selector(shared_list(std::move(names)), empty_list()); }

Selector Selector::all_except(std::vector<Text> names) {
  return Selector(empty_list(), shared_list(std::move(names)));
}

std::string Selector::text() const {
  std::string out;
  if (!projections_->empty()) {
    join(out, *projections_);
    return out;
  }
  out = "*";
  if (!exclude_->empty()) {
    out += " exclude (";
    join(out, *exclude_);
    out += ")";
  }
  return out;
}

bool operator==(const Selector& a, const Selector& b) noexcept {
  auto same = [](const std::vector<Text>& x, const std::vector<Text>& y) {
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
      if (x[i].view() != y[i].view()) return false;
    return true;
  };
  return same(*a.projections_, *b.projections_) && same(*a.exclude_, *b.exclude_);
}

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
