/*
 * Rewrites a term bottom-up into an equivalent smaller one. simplify_term picks a rule by node
 * kind and simplifies the children before applying it; simplify_junction does the work of both
 * `and` and `or`, and simplify_not feeds negated operands back through it. Nodes are shared and
 * not edited in place: a rule builds a new term or hands back one it was given.
 * substitute_parameters walks the tree in a similar way but replaces parameters alone and leaves
 * the result unsimplified.
 */
#include "kestrum/expression/simplify.h"

#include <optional>
#include <unordered_map>

#include "kestrum/error/try.h"
#include "kestrum/string/fold.h"

namespace kestrum::expression {

namespace {

// Terms kept once each, in order; membership by structural hash, then
// equality.
class DistinctTerms {
 public:
  // Appends `t` unless an equal term is held; whether it was appended.
  bool push(const Term& t) {
    if (contains(t)) return false;
    // The index stores positions, so the entry must be made before push_back, while size() is
    // still the place `t` will take.
    index_.emplace(t->hash(), terms_.size());
    terms_.push_back(t);
    return true;
  }
  bool contains(const Term& t) const {
    auto [lo, hi] = index_.equal_range(t->hash());
    for (auto it = lo; it != hi; ++it) {
      if (terms_[it->second] == t) return true;
    }
    return false;
  }
  // For moving the terms out; after that the index points at emptied entries, so push and contains
  // are no longer usable.
  std::vector<Term>& terms() noexcept { return terms_; }
  std::size_t size() const noexcept { return terms_.size(); }

 private:
  std::vector<Term> terms_;
  std::unordered_multimap<uint64_t, std::size_t> index_;
};

bool is_null_literal(const Term& t) noexcept { return t.kind() == TermKind::Literal && t->value().is_null(); }

// An `=` test gives its left side and its one candidate; an `in` its operand
// and candidates.
bool in_candidates(const Term& t, Term& tested, std::span<const Term>& candidates) {
  if (t.kind() == TermKind::Compare && t->comparison() == Comparison::Eq) {
    tested = t->children()[0];
    // The span looks into the node of `t`, so it holds only while that node lives; `a = 1` gives a
    // and the one-element list (1).
    candidates = std::span<const Term>(t->children()).subspan(1, 1);
    return true;
  }
  if (t.kind() == TermKind::In) {
    tested = t->children()[0];
    candidates = std::span<const Term>(t->children()).subspan(1);
    return true;
  }
  return false;
}

// The tests of one term met so far in a junction; `slot` is the place in the output kept for their
// merged form, that of the first test.
struct Group {
  Term tested;
  DistinctTerms candidates;
  std::vector<Term> order;  // the group's candidates in order (may repeat)
  std::size_t slot;
};

// Works in three passes: simplify and collect the distinct operands, merge the equality tests of
// one term into a group where possible, then fill the groups back in. `a = 1 or b > 2 or a = 2`
// becomes `a in (1, 2) or b > 2`.
Term simplify_junction(TermKind kind, std::span<const Term> operands) {
  const bool is_and = kind == TermKind::And;
  const TermKind other = is_and ? TermKind::Or : TermKind::And;
  DistinctTerms collected;
  for (const Term& operand : operands) {
    Term s = simplify_term(operand);
    // False decides an `and`, true an `or`; the opposite constant, tested next, changes nothing
    // and is dropped.
    if (is_bool_literal(s, !is_and)) return bool_term(!is_and);
    if (is_bool_literal(s, is_and)) continue;
    // Splicing in a nested junction of the same kind lets its tests merge with the outer ones: `a
    // = 1 or (a = 2 or b)` becomes `a in (1, 2) or b`.
    if (s.kind() == kind) {
      for (const Term& inner : s->children()) collected.push(inner);
      continue;
    }
    // An empty `or` is false and an empty `and` is true, which here is the deciding constant.
    if (s.kind() == other && s->children().empty()) return bool_term(!is_and);
    collected.push(s);
  }

  std::vector<std::optional<Term>> output;
  output.reserve(collected.size());
  std::vector<Group> groups;
  std::unordered_multimap<uint64_t, std::size_t> group_of;
  for (Term& operand : collected.terms()) {
    Term tested;
    std::span<const Term> candidates;
    if (!in_candidates(operand, tested, candidates)) {
      output.emplace_back(std::move(operand));
      continue;
    }
    // The pointer stays valid because `groups` grows only when no group was found.
    Group* group = nullptr;
    auto [lo, hi] = group_of.equal_range(tested->hash());
    for (auto it = lo; it != hi; ++it) {
      if (groups[it->second].tested == tested) group = &groups[it->second];
    }
    if (group == nullptr) {
      group_of.emplace(tested->hash(), groups.size());
      // The slot is read before the empty entry is appended below, so it is that entry's index.
      Group g{tested, DistinctTerms(), {}, output.size()};
      for (const Term& c : candidates) {
        g.candidates.push(c);
        g.order.push_back(c);
      }
      groups.push_back(std::move(g));
      output.emplace_back(std::nullopt);
      continue;
    }
    if (!is_and) {
      // For `or` the lists are united: `a = 1 or a in (2, 1)` gives 1, 2.
      for (const Term& c : candidates) {
        if (group->candidates.push(c)) group->order.push_back(c);
      }
      continue;
    }
    DistinctTerms incoming;
    for (const Term& c : candidates) incoming.push(c);
    std::vector<Term> common;
    // For `and` the lists are intersected in the group's order: `a in (1, 2, 3) and a in (3, 2)`
    // keeps 2, 3.
    for (const Term& c : group->order) {
      if (incoming.contains(c)) common.push_back(c);
    }
    if (common.empty()) {
      // Nothing in common: the later test stays a conjunct of its own, so an
      // empty `in` list never stands for two contradicting tests.
      output.emplace_back(std::move(operand));
      continue;
    }
    group->order = std::move(common);
    group->candidates = DistinctTerms();
    for (const Term& c : group->order) group->candidates.push(c);
  }
  // Each empty entry in `output` belongs to one group, so after this loop all are filled and can
  // be dereferenced. A list cut to one candidate turns back into `=`.
  for (Group& g : groups) output[g.slot] = simplify_in(std::move(g.tested), std::move(g.order));
  std::vector<Term> kept;
  kept.reserve(output.size());
  for (auto& o : output) kept.push_back(std::move(*o));
  return is_and ? all_of(std::move(kept)) : any_of(std::move(kept));
}

Term simplify_not(const Term& operand) {
  Term s = simplify_term(operand);
  switch (s.kind()) {
    case TermKind::Literal:
      if (is_bool_literal(s, true)) return bool_term(false);
      if (is_bool_literal(s, false)) return bool_term(true);
      // Not null is null, so the literal stands for its own negation.
      if (s->value().is_null()) return s;
      return not_term(std::move(s));
    case TermKind::Not:
      return s->children()[0];
    case TermKind::IsNull:
      return is_not_null_term(s->children()[0]);
    case TermKind::IsNotNull:
      return is_null_term(s->children()[0]);
    case TermKind::And:
    case TermKind::Or: {
      std::vector<Term> negated;
      negated.reserve(s->children().size());
      // De Morgan: `not (a = 1 and b < 2)` is tried as `a != 1 or b >= 2`, the junction
      // simplifying each negated operand.
      for (const Term& c : s->children()) negated.push_back(not_term(c));
      Term pushed = s.kind() == TermKind::And ? simplify_or(negated) : simplify_and(negated);
      // Pushing the negation inwards pays only where the operands absorb it
      // (comparisons, null tests, negations); where it would add nodes the
      // negation stays outside, so a simplified term is never the larger.
      Term kept = not_term(std::move(s));
      return pushed->count() > kept->count() ? kept : pushed;
    }
    case TermKind::Compare:
      return compare_term(negated_comparison(s->comparison()), s->children()[0], s->children()[1]);
    default:
      return not_term(std::move(s));
  }
}

// Deeper trees than this come only from builders that skipped the limits;
// they are answered unchanged rather than walked by recursion.
constexpr uint32_t kSimplifyDepthBound = 4096;

}  // namespace

Comparison negated_comparison(Comparison c) noexcept {
  switch (c) {
    case Comparison::Eq: return Comparison::NotEq;
    case Comparison::NotEq: return Comparison::Eq;
    case Comparison::Lt: return Comparison::GtEq;
    case Comparison::LtEq: return Comparison::Gt;
    case Comparison::Gt: return Comparison::LtEq;
    case Comparison::GtEq: return Comparison::Lt;
    case Comparison::IsDistinctFrom: return Comparison::IsNotDistinctFrom;
    case Comparison::IsNotDistinctFrom: return Comparison::IsDistinctFrom;
  }
  return c;
}

// Swapping sides is not negating: `5 < a` is `a > 5`, not `a >= 5`; the symmetric comparisons come
// back unchanged.
Comparison mirrored_comparison(Comparison c) noexcept {
  switch (c) {
    case Comparison::Lt: return Comparison::Gt;
    case Comparison::LtEq: return Comparison::GtEq;
    case Comparison::Gt: return Comparison::Lt;
    case Comparison::GtEq: return Comparison::LtEq;
    default: return c;
  }
}

Term simplify_and(std::span<const Term> operands) { return simplify_junction(TermKind::And, operands); }
Term simplify_or(std::span<const Term> operands) { return simplify_junction(TermKind::Or, operands); }

Term simplify_compare(Term left, Comparison c, Term right) {
  if (left.kind() == TermKind::Literal && right.kind() != TermKind::Literal) {
    std::swap(left, right);
    c = mirrored_comparison(c);
  }
  if (!is_null_literal(left) && !is_null_literal(right)) return compare_term(c, std::move(left), std::move(right));
  // x is the side compared with null; when both are null it is the left one, itself a null
  // literal.
  Term x = is_null_literal(right) ? std::move(left) : std::move(right);
  if (c == Comparison::IsDistinctFrom) return is_not_null_term(std::move(x));
  if (c == Comparison::IsNotDistinctFrom) return is_null_term(std::move(x));
  return null_term();
}

// A single candidate goes through the comparison rules, so `a in (null)` becomes null. Repeats are
// not removed here, so callers that want them gone do it first.
Term simplify_in(Term tested, std::vector<Term> candidates) {
  if (candidates.size() == 1) return simplify_compare(std::move(tested), Comparison::Eq, std::move(candidates[0]));
  return in_term(std::move(tested), std::move(candidates));
}

Term simplify_term(const Term& t) {
  if (t->depth() > kSimplifyDepthBound) return t;
  const TermNode& n = t.node();
  switch (n.kind) {
    case TermKind::Literal:
    case TermKind::Parameter:
      return t;
    case TermKind::Path: {
      bool any_where = false;
      for (const FieldSegment& s : n.segments()) any_where = any_where || s.kind() == SegmentKind::Where;
      if (!any_where) return t;
      std::vector<FieldSegment> segments(n.segments().begin(), n.segments().end());
      for (FieldSegment& s : segments) {
        if (s.kind() == SegmentKind::Where) s = FieldSegment::where(simplify_term(*s.predicate()));
      }
      return with_segments(t, std::move(segments));
    }
    case TermKind::And:
      return simplify_and(n.children());
    case TermKind::Or:
      return simplify_or(n.children());
    case TermKind::Not:
      return simplify_not(n.children()[0]);
    case TermKind::Compare:
      return simplify_compare(simplify_term(n.children()[0]), n.comparison(), simplify_term(n.children()[1]));
    case TermKind::In: {
      DistinctTerms candidates;
      // Candidates are compared after simplification, and child 0 is the tested term: `a in (1,
      // 1)` ends as `a = 1`.
      for (std::size_t i = 1; i < n.children().size(); ++i) candidates.push(simplify_term(n.children()[i]));
      return simplify_in(simplify_term(n.children()[0]), std::move(candidates.terms()));
    }
    default: {
      std::vector<Term> kids;
      kids.reserve(n.children().size());
      bool changed = false;
      for (const Term& c : n.children()) {
        kids.push_back(simplify_term(c));
        changed = changed || !kids.back().same_node(c);
      }
      // Handing back `t` when no child changed keeps the node shared and lets the parent's
      // same_node test succeed too.
      if (!changed) return t;
      return with_children(t, std::move(kids));
    }
  }
}

Result<Term> substitute_parameters(const Term& t, std::span<const std::pair<Text, Scalar>> values) {
  const TermNode& n = t.node();
  switch (n.kind) {
    case TermKind::Literal:
      return t;
    case TermKind::Parameter:
      for (const auto& [name, value] : values) {
        if (kestrum::string::equal_ignoring_ascii_case(name.view(), n.name().view())) return literal_or_null(value);
      }
      return Error::invalid_record(Text::from_static("$"),
                                   Text::from_lossy("expected a value for parameter :" + n.name().to_string()));
    case TermKind::Path: {
      bool any_where = false;
      for (const FieldSegment& s : n.segments()) any_where = any_where || s.kind() == SegmentKind::Where;
      if (!any_where) return t;
      std::vector<FieldSegment> segments(n.segments().begin(), n.segments().end());
      for (FieldSegment& s : segments) {
        if (s.kind() != SegmentKind::Where) continue;
        KS_ASSIGN_OR_RETURN(Term p, substitute_parameters(*s.predicate(), values));
        s = FieldSegment::where(std::move(p));
      }
      return with_segments(t, std::move(segments));
    }
    default: {
      // Unlike simplify_term, this cannot answer the tree unchanged, since parameters could remain
      // in it.
      if (n.depth() > kSimplifyDepthBound) {
        // Only builders that skipped the limits make such trees.
        return depth_limit_error(n.depth());
      }
      std::vector<Term> kids;
      kids.reserve(n.children().size());
      bool changed = false;
      for (const Term& c : n.children()) {
        KS_ASSIGN_OR_RETURN(Term s, substitute_parameters(c, values));
        changed = changed || !s.same_node(c);
        kids.push_back(std::move(s));
      }
      if (!changed) return t;
      return with_children(t, std::move(kids));
    }
  }
}

}  // namespace kestrum::expression
