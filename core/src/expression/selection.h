#pragma once
// The `select` and `where` sections that record options carry.
//
// A Selector is what a `select` clause publishes: its projections, in output
// order, and the names a `select *` leaves out. Both lists are shared by
// reference count, so copying a selector is cheap and a change builds new
// lists. Until the expression language evaluates terms, a projection is a
// plain column name.
#include <memory>
#include <string>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/expression/term.h"
#include "kestrum/string/text.h"

namespace kestrum::expression {

class Selector {
 public:
  // `select *`: no projections, nothing excluded. Every such selector shares
  // the same two empty lists.
  Selector();
  // The selection of these columns, in this order.
  static Selector columns(std::vector<Text> names);
  // `select * exclude (names)`.
  static Selector all_except(std::vector<Text> names);

  const std::vector<Text>& projections() const noexcept { return *projections_; }
  const std::vector<Text>& exclude() const noexcept { return *exclude_; }
  // Both lists empty: `select *`.
  bool is_all() const noexcept { return projections_->empty() && exclude_->empty(); }
  // The names published, in output order; empty for `*`.
  const std::vector<Text>& names() const noexcept { return *projections_; }
  // "*", "* exclude (a, b)", or the selected names joined by ", ".
  std::string text() const;

  friend bool operator==(const Selector& a, const Selector& b) noexcept;

 private:
  Selector(std::shared_ptr<const std::vector<Text>> projections, std::shared_ptr<const std::vector<Text>> exclude);
  std::shared_ptr<const std::vector<Text>> projections_;
  std::shared_ptr<const std::vector<Text>> exclude_;
};

// The `where` term of a read: a term used as a predicate. The default keeps
// every row (the literal true).
class Filter {
 public:
  Filter();
  explicit Filter(Term term) : term_(std::move(term)) {}
  static Filter literal_true() { return Filter(); }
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

}  // namespace kestrum::expression
