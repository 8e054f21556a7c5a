/*
 * Draws bound terms and bound selectors as explain trees, adding to each term node its type,
 * nullability and cost. explain_bound_node recurses through the operands with the schema that
 * column positions refer to, and swaps that schema for the element field inside a path predicate.
 * The resulting nodes go to draw_tree, and nothing is evaluated against a row.
 */
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "kestrum/datatype/words.h"
#include "kestrum/error/quoted.h"
#include "kestrum/expression/bind.h"
#include "kestrum/expression/bound_selector.h"
#include "kestrum/expression/explain.h"
#include "kestrum/expression/text.h"
#include "kestrum/expression/typing.h"
#include "kestrum/string/unicode.h"
#include "kestrum/value/canonical/walk.h"

namespace kestrum::expression {

namespace {

using datatype::DataTypeKindTag;

ExplainNode bare(std::string label, std::vector<ExplainNode> children = {}) {
  return ExplainNode{std::move(label), std::move(children)};
}

std::string bound_column_name(const Field& schema, uint64_t position) {
  // Bound columns hold only a position, so the name comes from the schema. A schema that is no
  // struct, or a position past its end, gives "?" and the explain carries on.
  if (schema.dtype().tag() != DataTypeKindTag::Struct) return "?";
  const auto children = schema.dtype().struct_fields();
  if (position >= children.size()) return "?";
  return std::string(children[position].name().view());
}

std::string bound_literal_label(const BoundTerm& node) {
  std::string label = "literal ";
  // The value is first brought to the node's type, so the label shows it as that type holds it. If
  // that fails, the label falls back to the raw payload and then to the kind name, so a literal is
  // labelled in every case.
  auto value = value::scalar_for_datatype(node.dtype(), node.value);
  if (value) {
    write_literal_text(label, *value, node.dtype());
  } else {
    label += scalar::scalar_payload_display(node.value).value_or(std::string(scalar::scalar_kind_name(node.value)));
  }
  return label;
}

// Declared ahead because explain_bound_all and explain_bound_node call each other.
ExplainNode explain_bound_node(const BoundTerm& node, const Field& schema);

std::vector<ExplainNode> explain_bound_all(std::span<const BoundTerm> nodes, const Field& schema) {
  std::vector<ExplainNode> out;
  out.reserve(nodes.size());
  for (const BoundTerm& n : nodes) out.push_back(explain_bound_node(n, schema));
  return out;
}

ExplainNode explain_bound_node(const BoundTerm& node, const Field& schema) {
  const auto& ops = node.operands;
  std::string label;
  std::vector<ExplainNode> children;
  switch (node.kind) {
    case BoundKind::Literal:
      label = bound_literal_label(node);
      break;
    case BoundKind::Column:
      label = "column " + bound_column_name(schema, node.column) + " #" + std::to_string(node.column);
      break;
    case BoundKind::Path: {
      std::vector<FieldSegment> segments;
      // The steps hold only what follows the start, so the path text is opened with the name of
      // the starting operand's field.
      segments.push_back(FieldSegment::field(ops[0].field.name()));
      for (const BoundStep& s : node.steps) segments.push_back(segment_of_bound_step(s));
      label = "path ";
      write_segments_text(label, segments);
      children.push_back(explain_bound_node(ops[0], schema));
      // Tracks the field as it stands before each step. A `where` step filters that field's
      // elements, so its item field is the one the predicate was bound to.
      const Field* current = &ops[0].field;
      for (const BoundStep& s : node.steps) {
        if (s.predicate && is_serie_type(current->dtype())) {
          const Field* element = plain_type(current->dtype()).item_field();
          // Column positions in the predicate count the element's columns; with the outer schema
          // they would show the wrong names. That schema serves only when there is no item field.
          children.push_back(bare("where", {explain_bound_node(*s.predicate, element != nullptr ? *element : schema)}));
        }
        // Advances after every step, with or without a predicate, so the next one sees its own
        // input.
        current = &s.field;
      }
      break;
    }
    case BoundKind::And: label = "and"; children = explain_bound_all(ops, schema); break;
    case BoundKind::Or: label = "or"; children = explain_bound_all(ops, schema); break;
    case BoundKind::Not: label = "not"; children = explain_bound_all(ops, schema); break;
    case BoundKind::Compare:
      // `op` is a bare number whose meaning depends on the node kind: a comparison here, an
      // operator for Arithmetic, and a yes or no flag for Like and Cast.
      label = std::string(comparison_symbol(static_cast<Comparison>(node.op)));
      children = explain_bound_all(ops, schema);
      break;
    case BoundKind::In:
      label = "in";
      children.push_back(explain_bound_node(ops[0], schema));
      // Skips operand 0, the tested value already drawn above, so `list` holds just the
      // candidates.
      children.push_back(bare("list", explain_bound_all(std::span<const BoundTerm>(ops).subspan(1), schema)));
      break;
    case BoundKind::Between: label = "between"; children = explain_bound_all(ops, schema); break;
    case BoundKind::IsNull: label = "is null"; children = explain_bound_all(ops, schema); break;
    case BoundKind::IsNotNull: label = "is not null"; children = explain_bound_all(ops, schema); break;
    case BoundKind::Like:
      label = node.op != 0 ? "ilike" : "like";
      if (node.escape) {
        label += " escape '";
        unicode::append_utf8(label, *node.escape);
        label += '\'';
      }
      label += ' ';
      // The pattern is a member of the node, not an operand, so it has to appear in the label; the
      // same goes for Glob.
      write_quoted(label, node.pattern);
      children = explain_bound_all(ops, schema);
      break;
    case BoundKind::Glob:
      label = "glob ";
      write_quoted(label, node.pattern);
      children = explain_bound_all(ops, schema);
      break;
    case BoundKind::Arithmetic:
      label = std::string(arithmetic_symbol(static_cast<ArithmeticOperator>(node.op)));
      children = explain_bound_all(ops, schema);
      break;
    case BoundKind::Negate: label = "negate"; children = explain_bound_all(ops, schema); break;
    case BoundKind::Function:
      label = "call " + std::string(function_name(node.function));
      children = explain_bound_all(ops, schema);
      break;
    case BoundKind::Cast:
      label = node.op != 0 ? "try_cast " : "cast ";
      datatype::datatype_to_text(label, node.dtype());
      children = explain_bound_all(ops, schema);
      break;
    case BoundKind::Case:
      label = "case";
      // Same operand layout as eval_term reads: branch b has its condition at 2b and its result at
      // 2b + 1, with the `else` last.
      for (std::size_t b = 0; b < node.branch_count(); ++b) {
        std::vector<ExplainNode> when;
        when.push_back(explain_bound_node(ops[2 * b], schema));
        when.push_back(bare("then", {explain_bound_node(ops[2 * b + 1], schema)}));
        children.push_back(bare("when", std::move(when)));
      }
      if (node.has_otherwise) children.push_back(bare("else", {explain_bound_node(ops.back(), schema)}));
      break;
    case BoundKind::Struct:
      label = "struct";
      if (node.dtype().tag() == DataTypeKindTag::Struct) {
        const auto fields = node.dtype().struct_fields();
        // Names come from the node's struct type and values from the operands; stopping at the
        // shorter of the two keeps both lookups in range.
        for (std::size_t i = 0; i < fields.size() && i < ops.size(); ++i) {
          children.push_back(bare(std::string(fields[i].name().view()) + " =", {explain_bound_node(ops[i], schema)}));
        }
      }
      break;
    case BoundKind::Serie: label = "serie"; children = explain_bound_all(ops, schema); break;
    case BoundKind::Map:
      label = "map";
      for (std::size_t i = 0; i + 1 < ops.size(); i += 2) {
        children.push_back(bare("entry", {explain_bound_node(ops[i], schema), explain_bound_node(ops[i + 1], schema)}));
      }
      break;
  }
  // Appended once for all kinds, so the cases above must set only the leading part of the label. A
  // column `a` at position 2 with cost 1 starts "column a #2 : " and, if nullable, ends " null
  // [cost 1]".
  label += " : ";
  datatype::datatype_to_text(label, node.dtype());
  label += node.field.nullable() ? " null" : " not null";
  label += " [cost " + std::to_string(node.cost) + "]";
  return bare(std::move(label), std::move(children));
}

}  // namespace

std::string explain_bound_text(const BoundTerm& root, const Field& schema) {
  return draw_tree(explain_bound_node(root, schema));
}

std::string explain_bound_selector(const BoundSelector& b) {
  // An identity selector has its own one-line text, and its output and projections are not looked
  // at.
  if (b.identity) return draw_tree(ExplainNode{"select * (identity, skipped)", {}});
  ExplainNode root{"select", {}};
  if (b.output.dtype().tag() == DataTypeKindTag::Struct) {
    const auto& columns = b.output.dtype().struct_fields();
    // Columns and projections are paired by position; the smaller count bounds the loop should
    // they differ.
    const std::size_t n = std::min(columns.size(), b.projections.size());
    for (std::size_t i = 0; i < n; ++i) {
      const Field& column = columns[i];
      std::string label(column.name().view());
      label += " : ";
      datatype::datatype_to_text(label, column.dtype());
      label += column.nullable() ? " null" : " not null";
      const Bound& projection = b.projections[i];
      // Each projection carries its own schema, which its column positions refer to; the output
      // struct only supplies the name, type and nullability shown above it.
      root.children.push_back(ExplainNode{std::move(label), {explain_bound_node(projection.root, projection.schema)}});
    }
  }
  return draw_tree(root);
}

}  // namespace kestrum::expression
