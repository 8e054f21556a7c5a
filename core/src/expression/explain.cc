/*
 * Turns an unbound term into a tree of labels and draws such trees as text. explain_term recurses
 * over the term's kids, adding grouping nodes where the flat kid list hides structure, and
 * draw_tree puts the root label first and lets write_tree add the descendants. The drawing half
 * knows nothing of terms, which lets the bound explains use it too.
 */
#include "kestrum/expression/explain.h"

#include "kestrum/datatype/words.h"
#include "kestrum/expression/functions.h"
#include "kestrum/expression/text.h"
#include "kestrum/string/unicode.h"

namespace kestrum::expression {

namespace {

ExplainNode labelled(std::string label, std::vector<ExplainNode> children = {}) {
  return ExplainNode{std::move(label), std::move(children)};
}

std::vector<ExplainNode> explain_all(std::span<const Term> terms) {
  std::vector<ExplainNode> out;
  out.reserve(terms.size());
  for (const Term& t : terms) out.push_back(explain_term(t));
  return out;
}

}  // namespace

void write_tree(std::string& out, const ExplainNode& node, std::string& indent) {
  // The last child gets a closing corner and blank indentation, the others a tee and a continuing
  // bar, so a bar runs down only while siblings are still to come.
  for (std::size_t i = 0; i < node.children.size(); ++i) {
    bool last = i + 1 == node.children.size();
    out += '\n';
    out += indent;
    out += last ? "└─ " : "├─ ";
    out += node.children[i].label;
    // The size is saved because the two additions differ in bytes: the bar takes three bytes in
    // UTF-8, making five with its spaces, against three for the blanks. Restoring it gives the
    // next sibling the same prefix.
    std::size_t keep = indent.size();
    indent += last ? "   " : "│  ";
    write_tree(out, node.children[i], indent);
    indent.resize(keep);
  }
}

std::string draw_tree(const ExplainNode& root) {
  std::string out = root.label;
  std::string indent;
  write_tree(out, root, indent);
  return out;
}

ExplainNode explain_term(const Term& t) {
  const TermNode& n = t.node();
  auto kids = n.kids();
  switch (n.kind) {
    case TermKind::Literal: {
      std::string label = "literal ";
      write_literal_text(label, n.value(), n.dtype());
      return labelled(std::move(label));
    }
    case TermKind::Path: {
      // A path that as_column accepts is drawn as a plain column and skips the segment text and
      // `where` children below.
      if (auto column = as_column(t)) return labelled("column " + column->to_string());
      std::string label = "path ";
      write_segments_text(label, n.segments());
      std::vector<ExplainNode> wheres;
      for (const FieldSegment& s : n.segments()) {
        // Predicates live in the segments and not in the kids, so they are explained from there,
        // one `where` node for each.
        if (s.kind() == SegmentKind::Where) wheres.push_back(labelled("where", {explain_term(*s.predicate())}));
      }
      return labelled(std::move(label), std::move(wheres));
    }
    case TermKind::Parameter:
      return labelled("parameter :" + n.name().to_string());
    case TermKind::And:
      return labelled("and", explain_all(kids));
    case TermKind::Or:
      return labelled("or", explain_all(kids));
    case TermKind::Not:
      return labelled("not", explain_all(kids));
    case TermKind::Compare:
      return labelled(std::string(comparison_symbol(n.comparison())), explain_all(kids));
    case TermKind::In: {
      std::vector<ExplainNode> children;
      // The first kid is the tested value and the rest are the candidates, set apart under `list`.
      children.push_back(explain_term(kids[0]));
      children.push_back(labelled("list", explain_all(kids.subspan(1))));
      return labelled("in", std::move(children));
    }
    case TermKind::Between:
      return labelled("between", explain_all(kids));
    case TermKind::IsNull:
      return labelled("is null", explain_all(kids));
    case TermKind::IsNotNull:
      return labelled("is not null", explain_all(kids));
    case TermKind::Like: {
      std::string label = n.case_insensitive() ? "ilike" : "like";
      if (n.escape()) {
        label += " escape '";
        unicode::append_utf8(label, *n.escape());
        label += '\'';
      }
      return labelled(std::move(label), explain_all(kids));
    }
    case TermKind::Glob:
      return labelled("glob", explain_all(kids));
    case TermKind::Arithmetic:
      return labelled(std::string(arithmetic_symbol(n.arithmetic())), explain_all(kids));
    case TermKind::Negate:
      return labelled("negate", explain_all(kids));
    case TermKind::Function:
      return labelled("call " + std::string(function_name(n.function())), explain_all(kids));
    case TermKind::Cast: {
      std::string label = n.is_try() ? "try_cast " : "cast ";
      datatype::datatype_to_text(label, n.dtype());
      return labelled(std::move(label), explain_all(kids));
    }
    case TermKind::Case: {
      std::vector<ExplainNode> children;
      for (std::size_t i = 0; i < n.branch_count(); ++i) {
        std::vector<ExplainNode> when;
        // Kids lie as condition and result pairs with the optional `else` last, so branch 1 uses
        // kids 2 and 3. The condition and its `then` node become siblings under `when`.
        when.push_back(explain_term(kids[2 * i]));
        when.push_back(labelled("then", {explain_term(kids[2 * i + 1])}));
        children.push_back(labelled("when", std::move(when)));
      }
      if (n.has_otherwise) children.push_back(labelled("else", {explain_term(kids.back())}));
      return labelled("case", std::move(children));
    }
    case TermKind::Struct: {
      std::vector<ExplainNode> children;
      for (std::size_t i = 0; i < kids.size(); ++i) {
        // Names and kids run in parallel, so there must be a name for each kid.
        children.push_back(labelled(n.names()[i].to_string() + " =", {explain_term(kids[i])}));
      }
      return labelled("struct", std::move(children));
    }
    case TermKind::Serie:
      return labelled("serie", explain_all(kids));
    case TermKind::Map: {
      std::vector<ExplainNode> children;
      // Keys and values alternate; two kids make one `entry`.
      for (std::size_t i = 0; i + 1 < kids.size(); i += 2) {
        children.push_back(labelled("entry", {explain_term(kids[i]), explain_term(kids[i + 1])}));
      }
      return labelled("map", std::move(children));
    }
  }
  // Reached only by a kind that matches no case, so the tree still gets a node.
  return labelled("?");
}

std::string explain_term_text(const Term& t) { return draw_tree(explain_term(t)); }

}  // namespace kestrum::expression
