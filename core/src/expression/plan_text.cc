// The canonical text of plans and expressions, and their explain trees.
#include <string>

#include "kestrum/datatype/words.h"
#include "kestrum/error/mask.h"
#include "kestrum/expression/plan.h"
#include "kestrum/expression/statement.h"
#include "kestrum/expression/text.h"
#include "kestrum/expression/tokens.h"

namespace kestrum::expression {

namespace {

// A catalog-path name: bare only when it reads back bare and is no clause
// keyword, which a location segment refuses.
void write_location_name(std::string& out, std::string_view name) {
  if (is_bare_name(name) && !is_clause_keyword(name)) {
    out += name;
    return;
  }
  write_quoted_identifier(out, name);
}

// Asks the masking function itself: if masking changes the text, there was something to hide. The
// answer therefore always agrees with what the masked text would show.
bool url_holds_secret(const uri::Url& url) {
  std::string text = url.to_string();
  return mask_location_text(text) != text;
}

// Expects a non-empty list, since an empty one would print "with ()"; the caller checks. With
// masking on, a property whose name counts as secret keeps its name and shows '***' as its value,
// while the others print as string literals.
void write_properties(std::string& out, const Properties& properties, bool masked) {
  out += " with (";
  bool first = true;
  for (const auto& [name, value] : properties) {
    if (!first) out += ", ";
    first = false;
    write_location_name(out, name.view());
    out += " = ";
    if (masked && names_secret(name.view())) {
      out += "'***'";
    } else {
      write_string_literal(out, value.view());
    }
  }
  out += ')';
}

// Covers both places a target can carry a secret: inside the URL and in a property. A property
// counts by its name alone, whatever its value.
bool target_holds_secret(const Target& t) {
  if (t.is_url() && url_holds_secret(t.url())) return true;
  for (const auto& [name, value] : t.properties) {
    if (names_secret(name.view())) return true;
  }
  return false;
}

// The verb has two spellings: the full one is followed by a target, the short one stands alone.
// The merge keys follow in parentheses after "by" when there are any.
void write_write_section(std::string& out, const Write& w, bool masked) {
  if (w.target) {
    out += write_verb_text(w.verb);
    out += ' ';
    write_target_text(out, *w.target, masked);
  } else {
    out += write_verb_short_text(w.verb);
  }
  if (!w.merge_by.projections().empty()) {
    out += " by (";
    write_selector_text(out, w.merge_by);
    out += ')';
  }
}

// Labels for the explain trees, always masked; the trees offer no unmasked form.
std::string location_label(const Target& t) {
  std::string out;
  write_location_text(out, t, true);
  return out;
}

// Answers nothing rather than an empty "with" node, so callers add a child only when there are
// properties. Secret values are replaced here unconditionally, unlike in write_properties, where
// the caller decides.
std::optional<ExplainNode> explain_target_properties(const Target& t) {
  if (t.properties.empty()) return std::nullopt;
  ExplainNode with{"with", {}};
  for (const auto& [name, value] : t.properties) {
    std::string label;
    write_location_name(label, name.view());
    label += " = ";
    if (names_secret(name.view())) {
      label += "'***'";
    } else {
      write_string_literal(label, value.view());
    }
    with.children.push_back(ExplainNode{std::move(label), {}});
  }
  return with;
}

}  // namespace

// The quoting tells the two kinds of location apart: a URL is a string literal, a path is names
// joined by dots, so the parts sales and orders give sales.orders. Masking applies to URLs only;
// path names are written as they are.
void write_location_text(std::string& out, const Target& t, bool masked) {
  if (t.is_url()) {
    std::string text = t.url().to_string();
    write_string_literal(out, masked ? mask_location_text(text) : text);
    return;
  }
  bool first = true;
  for (const Text& part : t.parts()) {
    if (!first) out += '.';
    first = false;
    write_location_name(out, part.view());
  }
}

void write_target_text(std::string& out, const Target& t, bool masked) {
  write_location_text(out, t, masked);
  if (!t.properties.empty()) write_properties(out, t.properties, masked);
}

std::string target_text(const Target& t, bool masked) {
  std::string out;
  write_target_text(out, t, masked);
  return out;
}

void write_plan_text(std::string& out, const Plan& p, bool masked) {
  bool written = false;
  // Puts a space in front of every section but the first. Each section must call it before
  // writing, because any section can turn out to be the first.
  auto space = [&] {
    if (written) out += ' ';
    written = true;
  };
  // A schema can stand without a target, giving "create (...)", or with one, giving "create t
  // (...)". The root metadata belongs to the schema's root and follows the closing parenthesis.
  if (p.schema) {
    space();
    out += "create";
    if (p.create) {
      out += ' ';
      write_target_text(out, *p.create, masked);
    }
    out += " (";
    write_selector_text(out, *p.schema);
    out += ')';
    if (!p.root_metadata.empty()) write_metadata_text(out, p.root_metadata);
  } else if (p.create) {
    space();
    out += "create ";
    write_target_text(out, *p.create, masked);
  }
  if (p.write) {
    space();
    write_write_section(out, *p.write, masked);
  }
  // A plain `select *` opens the text when nothing else would come before
  // the source, and between a target-less write and a source, where the
  // source would otherwise read back as the write's target.
  const bool bare_write_before_source = p.write && !p.write->target && p.has_source();
  // With only a limit of 5 the text is "select * limit 5". A source with a filter needs no select
  // and reads "from t where ...". After a short verb, "select *" is kept so that the source's
  // "from" does not follow the verb directly.
  if (!p.selector.is_all() || (!p.write && !p.schema && is_always_true(p.filter)) || bare_write_before_source) {
    space();
    out += "select ";
    write_selector_text(out, p.selector);
  }
  if (const Target* t = p.source_target()) {
    space();
    out += "from ";
    write_target_text(out, *t, masked);
  } else if (const Plan* nested = p.source_plan()) {
    space();
    out += "from (";
    // The same masking choice is passed down, so a nested plan cannot show what the outer text
    // hides. The parentheses mark where the inner clauses end.
    write_plan_text(out, *nested, masked);
    out += ')';
  }
  if (!is_always_true(p.filter)) {
    space();
    out += "where ";
    write_term_text(out, p.filter);
  }
  if (!p.order_by.empty()) {
    space();
    out += "order by ";
    bool first = true;
    for (const Ordering& k : p.order_by) {
      if (!first) out += ", ";
      first = false;
      write_term_text(out, k.term);
      // Ascending order and nulls last are the unwritten defaults; only departures from them are
      // spelled out.
      if (k.descending) out += " desc";
      if (k.nulls_first) out += " nulls first";
    }
  }
  if (p.limit) {
    space();
    out += "limit ";
    out += std::to_string(*p.limit);
  }
  if (p.offset) {
    space();
    out += "offset ";
    out += std::to_string(*p.offset);
  }
}

std::string plan_text(const Plan& p, bool masked) {
  std::string out;
  write_plan_text(out, p, masked);
  return out;
}

// Selectors and filters have no targets, so masking matters only for plans and for sequences that
// contain them. Steps are joined by "; " with none after the last.
std::string expression_text(const Expression& e, bool masked) {
  std::string out;
  switch (e.kind()) {
    case ExpressionKind::Selector:
      out = "select ";
      write_selector_text(out, e.selector());
      break;
    case ExpressionKind::Filter:
      out = "where ";
      write_term_text(out, e.filter_term());
      break;
    case ExpressionKind::Plan: write_plan_text(out, e.plan(), masked); break;
    case ExpressionKind::Sequence: {
      bool first = true;
      for (const Expression& s : e.sequence_steps()) {
        if (!first) out += "; ";
        first = false;
        out += expression_text(s, masked);
      }
      break;
    }
  }
  return out;
}

// Looks through every target the plan can reach: the created one, the written one and the source,
// following nested plans down to the innermost. Returning straight from the source checks is
// enough, since a source is either a target or a plan.
bool plan_holds_secret(const Plan& p) {
  if (p.create && target_holds_secret(*p.create)) return true;
  if (p.write && p.write->target && target_holds_secret(*p.write->target)) return true;
  if (const Target* t = p.source_target()) return target_holds_secret(*t);
  if (const Plan* nested = p.source_plan()) return plan_holds_secret(*nested);
  return false;
}

// One step with a secret settles the answer for a sequence. Selectors and filters fall to the
// default because they name no target.
bool expression_holds_secret(const Expression& e) {
  switch (e.kind()) {
    case ExpressionKind::Plan: return plan_holds_secret(e.plan());
    case ExpressionKind::Sequence:
      for (const Expression& s : e.sequence_steps()) {
        if (expression_holds_secret(s)) return true;
      }
      return false;
    default: return false;
  }
}

// ---- Trees -----------------------------------------------------------------------

std::vector<ExplainNode> explain_projections(const Selector& s) {
  std::vector<ExplainNode> out;
  for (const Projection& p : s.projections()) {
    std::optional<Text> column = as_column(p.term);
    // A projection is plain when it publishes a column under its own name and changes nothing
    // else. Column a with no alias, or with alias a, shows as the bare term; a type, nullability,
    // metadata or a different alias brings the "as" node.
    const bool plain = column && (!p.alias() || p.alias()->view() == column->view()) && !p.dtype() && !p.nullable() &&
                       p.metadata().empty();
    if (plain) {
      out.push_back(explain_term(p.term));
      continue;
    }
    std::string label = "as ";
    write_identifier(label, projection_output_name(p).view());
    if (p.dtype()) {
      label += ' ';
      datatype::datatype_to_text(label, *p.dtype());
    }
    // Appended only when nullability was stated, so a missing word in the label means unstated
    // rather than nullable.
    if (p.nullable()) label += *p.nullable() ? " null" : " not null";
    ExplainNode node{std::move(label), {explain_term(p.term)}};
    if (!p.metadata().empty()) {
      ExplainNode with{"with", {}};
      for (const auto& [key, value] : p.metadata().entries()) {
        std::string entry;
        write_identifier(entry, key.view());
        entry += " = ";
        write_string_literal(entry, value.view());
        with.children.push_back(ExplainNode{std::move(entry), {}});
      }
      node.children.push_back(std::move(with));
    }
    out.push_back(std::move(node));
  }
  return out;
}

// Projections take precedence over exclusions, as they do when a selector is read from JSON. The
// remaining cases are everything, and everything but the listed names.
ExplainNode explain_selector(const Selector& s) {
  if (!s.projections().empty()) return ExplainNode{"select", explain_projections(s)};
  if (s.exclude().empty()) return ExplainNode{"select *", {}};
  ExplainNode node{"select * exclude", {}};
  for (const Text& name : s.exclude()) node.children.push_back(ExplainNode{std::string(name.view()), {}});
  return node;
}

// The children do not follow the order of the text: the source and filter come before the selector
// here, while the text puts select first. Sections at their default are left out, so a tree may be
// just the "plan" node.
ExplainNode explain_plan(const Plan& p) {
  ExplainNode root{"plan", {}};
  if (p.schema) {
    ExplainNode create{p.create ? "create " + location_label(*p.create) : std::string("create"), {}};
    if (p.create) {
      if (auto with = explain_target_properties(*p.create)) create.children.push_back(std::move(*with));
    }
    // The nodes are moved out of the temporary vector, which lives until the loop ends. They come
    // after the "with" node, so the target's properties stay ahead of the columns.
    for (ExplainNode& n : explain_projections(*p.schema)) create.children.push_back(std::move(n));
    root.children.push_back(std::move(create));
  }
  if (p.write) {
    const Write& w = *p.write;
    ExplainNode write{w.target ? std::string(write_verb_text(w.verb)) + " " + location_label(*w.target)
                               : std::string(write_verb_short_text(w.verb)),
                      {}};
    if (w.target) {
      if (auto with = explain_target_properties(*w.target)) write.children.push_back(std::move(*with));
    }
    if (!w.merge_by.projections().empty()) write.children.push_back(ExplainNode{"by", explain_projections(w.merge_by)});
    root.children.push_back(std::move(write));
  }
  if (const Target* t = p.source_target()) {
    ExplainNode from{"from", {ExplainNode{location_label(*t), {}}}};
    if (auto with = explain_target_properties(*t)) from.children.push_back(std::move(*with));
    root.children.push_back(std::move(from));
  } else if (const Plan* nested = p.source_plan()) {
    root.children.push_back(ExplainNode{"from", {explain_plan(*nested)}});
  }
  if (!is_always_true(p.filter)) root.children.push_back(ExplainNode{"where", {explain_term(p.filter)}});
  if (!p.selector.is_all()) root.children.push_back(explain_selector(p.selector));
  if (!p.order_by.empty()) {
    ExplainNode order{"order by", {}};
    for (const Ordering& k : p.order_by) {
      // The direction is always named here, unlike in the text, because the label is the whole of
      // this node and the key's term hangs below it.
      std::string label = k.descending ? "desc" : "asc";
      if (k.nulls_first) label += " nulls first";
      order.children.push_back(ExplainNode{std::move(label), {explain_term(k.term)}});
    }
    root.children.push_back(std::move(order));
  }
  // Offset comes before limit, as the rows are skipped before they are counted; the text writes
  // them the other way round.
  if (p.offset) root.children.push_back(ExplainNode{"offset " + std::to_string(*p.offset), {}});
  if (p.limit) root.children.push_back(ExplainNode{"limit " + std::to_string(*p.limit), {}});
  return root;
}

ExplainNode explain_expression(const Expression& e) {
  switch (e.kind()) {
    case ExpressionKind::Selector: return explain_selector(e.selector());
    case ExpressionKind::Filter: return ExplainNode{"where", {explain_term(e.filter_term())}};
    case ExpressionKind::Plan: return explain_plan(e.plan());
    case ExpressionKind::Sequence: {
      ExplainNode node{"sequence", {}};
      for (const Expression& s : e.sequence_steps()) node.children.push_back(explain_expression(s));
      return node;
    }
  }
  // Every case above returns, so this is reached only by a kind outside the four, and it gives the
  // function a value on that path.
  return ExplainNode{"select *", {}};
}

}  // namespace kestrum::expression
