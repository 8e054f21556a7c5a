#pragma once
// The `select` and `where` sections that record options carry.
//
// The selector is selector.h's; the filter is the term of a `where`.
#include <memory>
#include <string>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/expression/selector.h"
#include "kestrum/expression/term.h"
#include "kestrum/string/text.h"

namespace kestrum::expression {

// The `where` term of a read: a term used as a predicate. The default keeps
// every row (the literal true).
class Filter {
 public:
  Filter();
  explicit Filter(Term term) : term_(std::move(term)) {}
  const Term& term() const noexcept { return term_; }
  // The literal true, or a conjunction of nothing.
  bool is_trivially_true() const noexcept { return is_always_true(term_); }
  // The canonical text of the term.
  std::string text() const;
  friend bool operator==(const Filter& a, const Filter& b) noexcept { return a.term_ == b.term_; }

 private:
  Term term_;
};

// The filter a plain value stands for: a text is read as one term, null keeps
// every row, a boolean is that literal, a serie is the conjunction of its
// elements' filters after a leading true; anything else is refused at "$".
Result<Filter> filter_from_value(const Scalar& value);

// The selection a plain value stands for: a text is read as a select clause,
// null is `select *`, a serie gives one projection per element (a text, or a
// (term, alias) pair), a mapping gives one term per entry aliased by its text
// key, a struct one per member aliased by the member's name; anything else,
// and a mapping key without a text, is refused at "$".
Result<Selector> select_from_value(const Scalar& value);

}  // namespace kestrum::expression
