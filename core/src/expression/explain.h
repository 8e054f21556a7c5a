#pragma once
// Explain trees: labelled nodes drawn one per line with box-drawing branches.
// One drawer serves every explain (terms here; bound terms, selectors and
// plans hang their own nodes on the same type).
#include <string>
#include <vector>

#include "kestrum/expression/term.h"

namespace kestrum::expression {

struct ExplainNode {
  std::string label;
  std::vector<ExplainNode> children;
};

// Appends the node's descendants, each on a new line after `indent` and a
// branch; the node's own label is the caller's.
void write_tree(std::string& out, const ExplainNode& node, std::string& indent);
// The root's label followed by its drawn descendants.
std::string draw_tree(const ExplainNode& root);

// The tree of a term: one node per term node, grouping nodes for `in`
// lists, `case` branches, struct fields, map entries and path predicates.
ExplainNode explain_term(const Term& t);
std::string explain_term_text(const Term& t);

}  // namespace kestrum::expression
