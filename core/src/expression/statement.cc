/*
 * Turns statement text into plans, selectors, projections and targets by recursive descent over
 * one TokenStream. The parse functions share its cursor: each starts at the current token and, on
 * success, leaves the cursor after the last token it took, so an optional part is mostly
 * recognised by looking ahead before anything is consumed. parse_plan_statement tries the clauses
 * in one fixed order and calls itself for a `from (...)`. The entry points that take a whole text
 * tokenize it, run the matching parser and refuse leftover tokens; except for a lone target, they
 * also check the size limits.
 */
#include "kestrum/expression/statement.h"

#include <map>
#include <unordered_map>
#include <string>
#include <utility>

#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"
#include "kestrum/expression/errors.h"
#include "kestrum/expression/parse.h"
#include "kestrum/messages/excerpt.h"
#include "kestrum/metadata/validation.h"
#include "kestrum/string/fold.h"

namespace kestrum::expression {

namespace {

// Words that cannot be an unquoted location segment, matched in any ASCII case; a location with
// such a name is written in quotes or brackets.
constexpr std::string_view kStatementClauseWords[] = {
    "by",     "on",     "from",   "with",   "where",  "order",  "limit",   "merge",     "select",
    "offset", "create", "insert", "upsert", "delete", "append", "replace", "overwrite",
};

// One term at the cursor, one nesting level deeper.
Result<Term> statement_term(TokenStream& s) {
  KS_TRY(s.enter_nesting());
  // The result is held rather than returned at once, so the nesting level is given back on failure
  // as well.
  Result<Term> t = parse_or(s);
  s.leave_nesting();
  return t;
}

// The no-clause text: from the statement's first token to the end, trimmed,
// cut to 64 bytes at a character boundary.
std::string statement_rest(const TokenStream& s) {
  // Called while no clause has matched, so nothing was consumed and the offset is still that of
  // the first token.
  std::string_view text = s.text();
  std::string_view rest = text.substr(std::min<std::size_t>(s.offset(), text.size()));
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!rest.empty() && space(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && space(rest.back())) rest.remove_suffix(1);
  return messages::excerpt(rest);
}

// One segment of a catalog path: a word that is no clause keyword, a quoted name, a number as
// written, or the raw text between brackets.
Result<Text> location_segment(TokenStream& s) {
  const Token* t = s.peek();
  auto refuse = [&] {
    return expression_error(s.offset(), "expected a location - a quoted URL or a catalog path - got " + s.describe());
  };
  if (t == nullptr) return refuse();
  switch (t->kind) {
    case TokenKind::Word: {
      if (is_clause_keyword(s.raw(*t))) return refuse();
      Text name = Text::copy_unchecked(s.raw(*t));
      s.advance();
      return name;
    }
    case TokenKind::QuotedName: {
      Text name = s.payload(*t);
      s.advance();
      return name;
    }
    case TokenKind::Number: {
      Text name = Text::copy_unchecked(s.raw(*t));
      s.advance();
      return name;
    }
    case TokenKind::Symbol: {
      if (s.raw(*t) != "[") return refuse();
      const uint32_t open = t->offset;
      const uint32_t start = t->offset + t->length;
      s.advance();
      while (!s.at_end() && !s.is_symbol(']')) s.advance();
      if (s.at_end()) return expression_error(open, "expected a closing \"]\"");
      // The name is cut from the source, not rebuilt from tokens, so `[my  table]` keeps its inner
      // spacing; the ends are trimmed.
      std::string_view inner = s.text().substr(start, s.peek()->offset - start);
      auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
      while (!inner.empty() && space(inner.front())) inner.remove_prefix(1);
      while (!inner.empty() && space(inner.back())) inner.remove_suffix(1);
      if (inner.empty()) return expression_error(open, "expected a name inside the brackets");
      s.advance();
      return Text::copy_unchecked(inner);
    }
    case TokenKind::Text: return refuse();
  }
  return refuse();
}

Result<Text> property_name(TokenStream& s) {
  const Token* t = s.peek();
  auto piece = [&](std::string_view what) -> Result<Text> {
    const Token* p = s.peek();
    if (p != nullptr && (p->kind == TokenKind::Word || p->kind == TokenKind::Number)) {
      Text out = Text::copy_unchecked(s.raw(*p));
      s.advance();
      return out;
    }
    if (p != nullptr && p->kind == TokenKind::QuotedName) {
      Text out = s.payload(*p);
      s.advance();
      return out;
    }
    return expression_error(s.offset(), std::string("expected ") + std::string(what) + ", got " + s.describe());
  };
  (void)t;
  KS_ASSIGN_OR_RETURN(Text first, piece("a property name"));
  std::string name(first.view());
  // Dotted pieces are joined into one flat key, so `a.b = 1` names the property a.b.
  while (s.is_symbol('.')) {
    s.advance();
    KS_ASSIGN_OR_RETURN(Text next, piece("a segment name"));
    name += '.';
    name += next.view();
  }
  return Text::from_lossy(name);
}

// Values are kept as text whatever their token, so `10` and `'10'` give the same value.
Result<Text> property_value(TokenStream& s) {
  const Token* t = s.peek();
  if (t != nullptr && (t->kind == TokenKind::Word || t->kind == TokenKind::Number)) {
    Text out = Text::copy_unchecked(s.raw(*t));
    s.advance();
    return out;
  }
  if (t != nullptr && t->kind == TokenKind::Text) {
    Text out = s.payload(*t);
    s.advance();
    return out;
  }
  return expression_error(s.offset(), "expected a property value, got " + s.describe());
}

// `with (...)` turned into metadata, a refusal reported at `with`.
Result<metadata::Metadata> with_metadata(TokenStream& s) {
  // Callers have already seen `with (`, so the word is skipped unchecked; its offset is saved
  // first for a refusal.
  const uint64_t at = s.offset();
  s.advance();
  KS_ASSIGN_OR_RETURN(Properties properties, parse_properties(s));
  Result<metadata::Metadata> m = metadata_from_properties(properties);
  if (!m) return expression_error(at, m.error().message());
  return m;
}

// Looks without consuming, so a write may go without a target: in `delete where a > 1` the word
// `where` is a clause keyword and no target is read.
bool opens_target(const TokenStream& s) {
  const Token* t = s.peek();
  if (t == nullptr) return false;
  switch (t->kind) {
    case TokenKind::QuotedName:
    case TokenKind::Number:
    case TokenKind::Text: return true;
    case TokenKind::Symbol: return s.raw(*t) == "[";
    case TokenKind::Word: return !is_clause_keyword(s.raw(*t));
  }
  return false;
}

// One verb word, the write it means, and up to two filler words allowed after it; an empty string
// marks no second filler.
struct VerbSpelling {
  std::string_view first;
  WriteVerb verb;
  std::string_view optional_a;
  std::string_view optional_b;
};

// `insert` is read apart, since it may be followed by `overwrite`, which changes the verb.
constexpr VerbSpelling kVerbSpellings[] = {
    {"append", WriteVerb::Insert, "into", "to"},     {"overwrite", WriteVerb::Overwrite, "into", ""},
    {"replace", WriteVerb::Overwrite, "into", ""},   {"upsert", WriteVerb::Upsert, "into", ""},
    {"merge", WriteVerb::Upsert, "into", ""},        {"delete", WriteVerb::Delete, "from", ""},
};

Result<std::optional<Write>> write_clause(TokenStream& s) {
  Write w;
  if (s.is_word("insert")) {
    s.advance();
    if (s.is_word("overwrite")) {
      s.advance();
      w.verb = WriteVerb::Overwrite;
    }
    if (s.is_word("into")) s.advance();
  } else {
    const VerbSpelling* found = nullptr;
    for (const VerbSpelling& v : kVerbSpellings) {
      if (s.is_word(v.first)) found = &v;
    }
    // Nothing has been consumed here, so the caller can go on to try `select` at the same token.
    if (found == nullptr) return std::optional<Write>();
    s.advance();
    w.verb = found->verb;
    if (s.is_word(found->optional_a) || (!found->optional_b.empty() && s.is_word(found->optional_b))) s.advance();
  }
  if (opens_target(s)) {
    KS_ASSIGN_OR_RETURN(Target t, parse_target(s));
    w.target = std::move(t);
  }
  // Match keys belong to upserts alone; after another verb a `by` or `on` is left for the caller.
  if (w.verb == WriteVerb::Upsert && (s.is_word("by") || s.is_word("on"))) {
    s.advance();
    KS_TRY(s.expect_symbol('('));
    KS_ASSIGN_OR_RETURN(w.merge_by, parse_projection_list(s));
    KS_TRY(s.expect_symbol(')'));
  }
  return std::optional<Write>(std::move(w));
}

}  // namespace

bool is_clause_keyword(std::string_view word) noexcept {
  for (std::string_view k : kStatementClauseWords) {
    if (string::equal_ignoring_ascii_case(k, word)) return true;
  }
  return false;
}

Result<metadata::Metadata> metadata_from_properties(const Properties& properties) {
  std::map<std::string, Text> ordered;
  // The map sorts by name and a later value replaces an earlier one: `(b = 1, a = 2, b = 3)` gives
  // a = 2, b = 3.
  for (const auto& [name, value] : properties) ordered[std::string(name.view())] = value;
  std::vector<std::pair<Text, Text>> pairs;
  pairs.reserve(ordered.size());
  for (auto& [name, value] : ordered) pairs.emplace_back(Text::from_lossy(name), value);
  return metadata::validate_metadata_map(pairs);
}

Result<Target> parse_target(TokenStream& s) {
  Target target;
  const Token* t = s.peek();
  if (t != nullptr && t->kind == TokenKind::Text) {
    const uint64_t at = t->offset;
    Text content = s.payload(*t);
    Result<uri::Url> url = uri::Url::from_str(content.view());
    if (!url) return expression_error(at, url.error().message());
    s.advance();
    target.location = std::move(*url);
  } else {
    std::vector<Text> parts;
    KS_ASSIGN_OR_RETURN(Text first, location_segment(s));
    parts.push_back(std::move(first));
    while (s.is_symbol('.')) {
      s.advance();
      KS_ASSIGN_OR_RETURN(Text next, location_segment(s));
      parts.push_back(std::move(next));
    }
    target.location = std::move(parts);
  }
  // `with` counts only when `(` follows; otherwise it is left at the cursor for the caller.
  if (s.is_word("with") && s.is_symbol('(', 1)) {
    const uint64_t at = s.offset();
    s.advance();
    KS_ASSIGN_OR_RETURN(Properties properties, parse_properties(s));
    if (Status allowed = check_target_properties(properties); !allowed) {
      return expression_error(at, allowed.error().message());
    }
    // A repeated key keeps its first place and takes its last value.
    std::unordered_map<std::string, std::size_t> placed;
    placed.reserve(properties.size());
    for (auto& [name, value] : properties) {
      // `placed` maps a name to its index in target.properties, so `(a = 1, b = 2, a = 3)` ends as
      // a = 3, b = 2.
      auto [at, fresh] = placed.try_emplace(std::string(name.view()), target.properties.size());
      if (fresh) {
        target.properties.emplace_back(std::move(name), std::move(value));
      } else {
        target.properties[at->second].second = std::move(value);
      }
    }
  }
  return target;
}

// At least one pair is needed, and a comma must be followed by another, so `()` and `(a = 1,)` are
// refused. Repeated names are all returned; callers settle them.
Result<Properties> parse_properties(TokenStream& s) {
  KS_TRY(s.expect_symbol('('));
  Properties out;
  for (;;) {
    KS_ASSIGN_OR_RETURN(Text name, property_name(s));
    KS_TRY(s.expect_symbol('='));
    KS_ASSIGN_OR_RETURN(Text value, property_value(s));
    out.emplace_back(std::move(name), std::move(value));
    if (s.is_symbol(',')) {
      s.advance();
      continue;
    }
    KS_TRY(s.expect_symbol(')'));
    return out;
  }
}

Result<uint64_t> parse_row_count(TokenStream& s) {
  const Token* t = s.peek();
  if (t == nullptr || t->kind != TokenKind::Number) {
    return expression_error(s.offset(), "expected a row count, got " + s.describe());
  }
  std::string_view digits = s.raw(*t);
  uint64_t value = 0;
  bool ok = !digits.empty();
  for (char c : digits) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so the sum cannot wrap: after 1844674407370955161 a final 5
    // reaches the largest 64-bit value and passes, while a 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - d) / 10) {
      ok = false;
      break;
    }
    value = value * 10 + d;
  }
  if (!ok) return expression_error(t->offset, "expected a row count, got " + std::string(digits));
  s.advance();
  return value;
}

// The list ends at the first token after an item that is no comma. That token is left for the
// caller to judge, which is why one reader serves `select`, `create (...)` and the upsert keys.
Result<Selector> parse_projection_list(TokenStream& s) {
  if (s.at_end()) return expression_error(s.offset(), "expected a projection or `*`, got the end of the expression");
  if (s.is_symbol('*')) {
    s.advance();
    if (s.is_word("exclude") || s.is_word("except")) {
      s.advance();
      KS_TRY(s.expect_symbol('('));
      std::vector<Text> names;
      for (;;) {
        KS_ASSIGN_OR_RETURN(Text name, s.expect_name());
        names.push_back(std::move(name));
        if (!s.is_symbol(',')) break;
        s.advance();
      }
      KS_TRY(s.expect_symbol(')'));
      return Selector::all_except(std::move(names));
    }
    return Selector();
  }
  std::vector<Projection> items;
  for (;;) {
    KS_ASSIGN_OR_RETURN(Projection p, parse_projection(s));
    items.push_back(std::move(p));
    if (!s.is_symbol(',')) break;
    s.advance();
  }
  return Selector(std::move(items));
}

// After the term, alias, data type and metadata may come in any order, as in `price as p int not
// null`. Alias and metadata may repeat, each being set again; a second data type ends the
// projection.
Result<Projection> parse_projection(TokenStream& s) {
  Projection p;
  KS_ASSIGN_OR_RETURN(p.term, statement_term(s));
  bool typed = false;
  for (;;) {
    const Token* t = s.peek();
    if (t == nullptr || t->kind != TokenKind::Word) break;
    if (s.is_word("as")) {
      s.advance();
      KS_ASSIGN_OR_RETURN(Text alias, s.expect_name());
      p.set_alias(std::move(alias));
      continue;
    }
    if (s.is_word("with") && s.is_symbol('(', 1)) {
      KS_ASSIGN_OR_RETURN(metadata::Metadata metadata, with_metadata(s));
      p.set_metadata(std::move(metadata));
      continue;
    }
    if (typed) break;
    if (is_reserved_word(s.raw(*t))) break;
    // A word that is no data type is not an error here: the cursor goes back to it and the
    // projection ends, so the caller can decide what it means.
    TokenStream::Hold hold(s);
    Result<DataType> dtype = s.parse_datatype();
    if (!dtype) {
      hold.restore();
      break;
    }
    typed = true;
    p.set_dtype(std::move(*dtype));
    // Nullability is read only directly after the data type; without either form it stays
    // undeclared.
    if (s.is_word("null")) {
      s.advance();
      p.set_nullable(true);
    } else if (s.is_word("not")) {
      s.advance();
      KS_TRY(s.expect_keyword("null"));
      p.set_nullable(false);
    }
  }
  return p;
}

// Each clause is optional but is tried in this order, so a `from` written after `where` stays
// unread and the caller meets it as a leftover. At least one clause must be present.
Result<Plan> parse_plan_statement(TokenStream& s) {
  Plan plan = default_plan();
  bool any = false;
  const std::size_t first = s.position();
  const uint64_t first_offset = s.offset();
  (void)first;
  if (s.is_word("create")) {
    any = true;
    s.advance();
    if (s.is_word("table") || s.is_word("view")) s.advance();
    if (!s.is_symbol('(')) {
      KS_ASSIGN_OR_RETURN(Target t, parse_target(s));
      plan.create = std::move(t);
    }
    if (s.is_symbol('(')) {
      s.advance();
      KS_ASSIGN_OR_RETURN(Selector schema, parse_projection_list(s));
      KS_TRY(s.expect_symbol(')'));
      plan.schema = std::move(schema);
    } else {
      plan.schema = Selector();
    }
    // A `with (...)` right after the target was already taken by parse_target, so root metadata is
    // the one after the column list, or a second one.
    if (s.is_word("with") && s.is_symbol('(', 1)) {
      KS_ASSIGN_OR_RETURN(plan.root_metadata, with_metadata(s));
    }
  }
  {
    KS_ASSIGN_OR_RETURN(std::optional<Write> w, write_clause(s));
    if (w) {
      any = true;
      plan.write = std::move(*w);
    }
  }
  if (s.is_word("select")) {
    any = true;
    s.advance();
    KS_ASSIGN_OR_RETURN(plan.selector, parse_projection_list(s));
  }
  if (s.is_word("from")) {
    any = true;
    s.advance();
    if (s.is_symbol('(')) {
      s.advance();
      KS_TRY(s.enter_nesting());
      // The inner statement follows the same rules and must have a clause of its own, so `from ()`
      // is refused. The nesting level bounds the recursion and is given back before an error is
      // passed on.
      Result<Plan> nested = parse_plan_statement(s);
      s.leave_nesting();
      if (!nested) return std::move(nested).error();
      KS_TRY(s.expect_symbol(')'));
      plan.from = std::make_shared<const Plan>(std::move(*nested));
    } else {
      KS_ASSIGN_OR_RETURN(Target t, parse_target(s));
      plan.from = std::move(t);
    }
  }
  if (s.is_word("where")) {
    any = true;
    s.advance();
    KS_ASSIGN_OR_RETURN(plan.filter, statement_term(s));
  }
  if (s.is_word("order")) {
    any = true;
    s.advance();
    KS_TRY(s.expect_keyword("by"));
    for (;;) {
      Ordering key;
      KS_ASSIGN_OR_RETURN(key.term, statement_term(s));
      if (s.is_word("desc")) {
        s.advance();
        key.descending = true;
      } else if (s.is_word("asc")) {
        s.advance();
      }
      if (s.is_word("nulls")) {
        s.advance();
        if (s.is_word("first")) {
          s.advance();
          key.nulls_first = true;
        } else {
          // `nulls last`, like `asc`, is checked but stores nothing, leaving the key's default.
          KS_TRY(s.expect_keyword("last"));
        }
      }
      plan.order_by.push_back(std::move(key));
      if (!s.is_symbol(',')) break;
      s.advance();
    }
  }
  // `limit` and `offset` may come in either order, once each; a second `limit` stays at the cursor
  // and is refused by parse_plan's end check.
  for (;;) {
    if (!plan.limit && s.is_word("limit")) {
      any = true;
      s.advance();
      KS_ASSIGN_OR_RETURN(uint64_t n, parse_row_count(s));
      plan.limit = n;
      continue;
    }
    if (!plan.offset && s.is_word("offset")) {
      any = true;
      s.advance();
      KS_ASSIGN_OR_RETURN(uint64_t n, parse_row_count(s));
      plan.offset = n;
      continue;
    }
    break;
  }
  if (!any) {
    (void)first_offset;
    return expression_error(0, "expected `select`, `where`, `create`, `insert`, `upsert`, `delete` or `from` to open an "
                               "expression, got " +
                                   statement_rest(s));
  }
  return plan;
}

Result<Plan> parse_plan(std::string_view text) {
  KS_ASSIGN_OR_RETURN(TokenStream s, tokenize_expression(text));
  KS_ASSIGN_OR_RETURN(Plan plan, parse_plan_statement(s));
  KS_TRY(s.expect_end());
  KS_TRY(check_plan_budget(plan));
  return plan;
}

Result<Selector> parse_selector_text(std::string_view text) {
  KS_ASSIGN_OR_RETURN(TokenStream s, tokenize_expression(text));
  // The word is optional: `select a, b` and `a, b` give the same selector.
  if (s.is_word("select")) s.advance();
  KS_ASSIGN_OR_RETURN(Selector selector, parse_projection_list(s));
  KS_TRY(s.expect_end());
  KS_TRY(selector.check_budget());
  return selector;
}

Result<Selector> expect_select_clause(Expression statement) {
  if (statement.kind() == ExpressionKind::Selector) return statement.selector();
  return Error::invalid_record(Text::from_static("$"), Text::from_lossy("expected a `select` clause, got `" +
                                                                         expression_text(statement, true) + "`"));
}

Result<Projection> parse_projection_text(std::string_view text) {
  KS_ASSIGN_OR_RETURN(TokenStream s, tokenize_expression(text));
  KS_ASSIGN_OR_RETURN(Projection p, parse_projection(s));
  KS_TRY(s.expect_end());
  KS_TRY(check_expression_limits(p.term));
  return p;
}

Result<Target> parse_target_text(std::string_view text) {
  KS_ASSIGN_OR_RETURN(TokenStream s, tokenize_expression(text));
  KS_ASSIGN_OR_RETURN(Target t, parse_target(s));
  KS_TRY(s.expect_end());
  return t;
}

Result<Expression> parse_expression_text(std::string_view text) {
  KS_ASSIGN_OR_RETURN(TokenStream s, tokenize_expression(text));
  std::vector<Expression> steps;
  // One statement per turn, each held to the budget before the next is read. A trailing `;` is
  // allowed, but `;;` is refused, as a statement needs a clause.
  for (;;) {
    KS_ASSIGN_OR_RETURN(Plan plan, parse_plan_statement(s));
    KS_TRY(check_plan_budget(plan));
    steps.push_back(plan_into_expression(plan));
    if (!s.is_symbol(';')) break;
    s.advance();
    if (s.at_end()) break;
  }
  KS_TRY(s.expect_end());
  // A lone statement is answered as itself, not as a sequence of one.
  if (steps.size() == 1) return std::move(steps.front());
  return Expression::sequence(std::move(steps));
}

}  // namespace kestrum::expression
