/*
 * Turns text into expression terms and field paths, and builds terms from scalars. Text is first
 * split into a token stream; a recursive-descent parser then walks that stream, one method per
 * precedence level, each calling the next tighter level for its operands and returning a finished
 * term or the first error. Backtracking happens in two places, typed literals and bracketed
 * positions, where a hold on the stream restores the cursor. Lists and operator runs are counted
 * against the node limit as they grow, recursion is counted by the stream's nesting level, and a
 * whole expression is measured again once it ends. Field paths reuse the parser's segment rules
 * but report their errors under their own name.
 */
#include "kestrum/error/try.h"
#include "kestrum/expression/parse.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kestrum/datatype/words.h"
#include "kestrum/error/quoted.h"
#include "kestrum/expression/errors.h"
#include "kestrum/expression/text.h"
#include "kestrum/scalar/arithmetic.h"
#include "kestrum/string/digits.h"
#include "kestrum/string/unicode.h"
#include "kestrum/temporal/text.h"
#include "kestrum/value/canonical/walk.h"
#include "kestrum/wire/value_document.h"

namespace kestrum::expression {

using scalar::ScalarKind;
using scalar::is_float_kind;
using scalar::is_integer_kind;
using scalar::is_serie_kind;
using scalar::is_mapping_kind;
using scalar::is_byte_kind;
using scalar::scalar_text;

namespace {

using datatype::DataTypeKindTag;

// The nodes an operand list or chain holds so far. Lists and chains do not
// nest the parser, so they are held to the term's node budget while they
// grow: past it the text is refused at once.
struct Budget {
  // The sum of the node counts added so far; a node shared by two operands is counted once for
  // each.
  uint64_t count = 0;
  uint32_t depth = 0;
  // The count is tested first, so a deep operand passes here while the sum is within the limit.
  // Once the sum is over, the depth picks the refusal: too deep is reported ahead of too many
  // nodes.
  Status add(const Term& t) {
    count += t->count();
    if (t->depth() > depth) depth = t->depth();
    if (count <= kMaxTermNodes) return ok();
    if (depth > kMaxTermDepth) return depth_limit_error(depth);
    return node_limit_error();
  }
};

}  // namespace

// The terms read from one text by the spelling they were read from: a
// column named again, or a number written again, is the node built the
// first time (terms never change, so any number of trees may share one).
// It keeps the first thousand spellings of each sort, so a text of
// distinct names costs a failed look-up each and nothing more.
struct SpellingMemo {
  static constexpr std::size_t kMaxSpellings = 1024;
  // Keys are views and not copies, so the text they point into must outlive the memo. Columns and
  // numbers have separate maps because the same characters must not answer with a node of the
  // other sort.
  std::unordered_map<std::string_view, Term> columns;
  std::unordered_map<std::string_view, Term> numbers;

  // `build` runs on a miss alone, and it may consume tokens or fail; a failure returns before the
  // insert, so an error is never remembered. When the map is full the new term is still returned,
  // just not kept, and older entries are not evicted.
  template <class Build>
  static Result<Term> recall(std::unordered_map<std::string_view, Term>& memo, std::string_view spelling,
                             Build build) {
    if (auto it = memo.find(spelling); it != memo.end()) return it->second;
    KS_ASSIGN_OR_RETURN(Term t, build());
    if (memo.size() < kMaxSpellings) memo.emplace(spelling, t);
    return t;
  }
};

namespace {

// The comparison on the stored count is the cheap path taken while parsing; the full check runs
// once the count is over the limit and supplies the refusal.
Status check_grown(const Term& t) {
  if (t->count() <= kMaxTermNodes) return ok();
  return check_expression_limits(t);
}

std::string quoted_text(std::string_view s) { return quoted(s); }

// The decimal exponent of a number token's first significant digit, to tell
// an overflow from an underflow.
int64_t leading_exponent(std::string_view digits) {
  // With no exponent part `e` is npos, and the substring is then the whole token.
  std::size_t e = digits.find_first_of("eE");
  std::string_view mantissa = digits.substr(0, e);
  int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view ex = digits.substr(e + 1);
    bool neg = !ex.empty() && ex[0] == '-';
    if (!ex.empty() && (ex[0] == '+' || ex[0] == '-')) ex.remove_prefix(1);
    for (char c : ex) {
      exponent = exponent * 10 + (c - '0');
      // Stops the accumulation long before a run of exponent digits could overflow the 64-bit
      // integer; the caller needs the sign of the result, not its exact size.
      if (exponent > 100000) break;
    }
    if (neg) exponent = -exponent;
  }
  std::size_t point = mantissa.find('.');
  std::string_view whole = mantissa.substr(0, point);
  std::size_t first = whole.find_first_not_of('0');
  // Digits before the point decide when one of them is not zero. For `00123.4e2` the whole part
  // has 5 digits and the first significant one is at index 2, so the answer is 2 + (5 - 2) - 1 =
  // 4, matching 1.234e4.
  if (first != std::string_view::npos) return exponent + static_cast<int64_t>(whole.size() - first) - 1;
  // A mantissa of zeros has no significant digit; the smallest integer stands for that, and it
  // reads as an underflow to the caller.
  if (point == std::string_view::npos) return INT64_MIN;
  std::string_view frac = mantissa.substr(point + 1);
  std::size_t nz = frac.find_first_not_of('0');
  if (nz == std::string_view::npos) return INT64_MIN;
  // Each zero after the point lowers the exponent by one. `0.00123e5` has two of them, giving 5 -
  // 2 - 1 = 2, which matches 1.23e2.
  return exponent - static_cast<int64_t>(nz) - 1;
}

// Expects an unsigned token already known to be a number: the parse result is checked for range
// alone, and malformed digits would come back as whatever prefix was read, or 0.
double read_float_number(std::string_view digits) {
  double v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // `from_chars` leaves `v` untouched when the value is out of range and does not say on which
  // side. The leading exponent settles it: `1e400` gives 400 and becomes infinity, `1e-400` gives
  // -400 and becomes 0.
  if (ec == std::errc::result_out_of_range) {
    return leading_exponent(digits) > 0 ? HUGE_VAL : 0.0;
  }
  return v;
}

// A float text of the typed literal form: decimal with optional sign,
// fraction and exponent, or nan / inf / infinity in any case.
std::optional<double> read_float_text(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // Folds ASCII capitals of the input only, so `word` must be given in lower case. The length test
  // comes first, which makes this a match of the whole body and not of a prefix.
  auto folded_is = [&](std::string_view word) {
    if (body.size() != word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      char c = body[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != word[i]) return false;
    }
    return true;
  };
  // A sign before `nan` is accepted and dropped, so `-nan` and `nan` give the same value.
  if (folded_is("nan")) return std::nan("");
  if (folded_is("inf") || folded_is("infinity")) return negative ? -HUGE_VAL : HUGE_VAL;
  // digits [. digits] [e [sign] digits], at least one digit in the mantissa
  std::size_t i = 0;
  // Counts digits on both sides of the point together, which lets `.5` and `5.` through while `.`
  // and `e5` are refused for having none.
  std::size_t mantissa_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    // An exponent mark needs digits after it: `1e` and `1e+` are not numbers.
    if (exp_digits == 0) return std::nullopt;
  }
  // Anything left over, a trailing space included, refuses the text.
  if (i != body.size()) return std::nullopt;
  // From here the body is known to be well formed and not empty, so `back()` is valid. The copy is
  // filled out so that a digit stands on each side of the point: `.5` becomes `0.5`, `5.` becomes
  // `5.0` and `5.e3` becomes `5.0e3`.
  std::string copy(body);
  if (!copy.empty() && copy[0] == '.') copy.insert(copy.begin(), '0');
  if (copy.back() == '.') copy += '0';
  std::size_t dot_e = copy.find(".e");
  if (dot_e == std::string::npos) dot_e = copy.find(".E");
  if (dot_e != std::string::npos) copy.insert(dot_e + 1, "0");
  double v = read_float_number(copy);
  // The sign is applied last, on the value, so `-0` yields negative zero and an overflowing
  // negative text yields negative infinity.
  return negative ? -v : v;
}

// An exact decimal text at `scale` as a count of units.
std::optional<__int128> read_decimal_text(std::string_view s, int scale) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::size_t point = s.find('.');
  std::string_view whole = s.substr(0, point);
  std::string_view frac = point == std::string_view::npos ? std::string_view() : s.substr(point + 1);
  if (whole.empty() && frac.empty()) return std::nullopt;
  if (point != std::string_view::npos && frac.empty() && whole.empty()) return std::nullopt;
  // The magnitude is held unsigned and capped at 2^127 - 1, so both the cast to signed and the
  // negation at the end stay in range.
  constexpr unsigned __int128 kMax = (static_cast<unsigned __int128>(1) << 127) - 1;
  unsigned __int128 units = 0;
  auto push = [&](char c) {
    if (c < '0' || c > '9') return false;
    unsigned d = static_cast<unsigned>(c - '0');
    // Tests before multiplying: the bound is rearranged so that neither the product nor the sum
    // can wrap. Every digit, padding zeros included, goes through this test.
    if (units > (kMax - d) / 10) return false;
    units = units * 10 + d;
    return true;
  };
  for (char c : whole) {
    if (!push(c)) return std::nullopt;
  }
  if (scale < 0) return std::nullopt;
  for (std::size_t i = 0; i < frac.size(); ++i) {
    if (frac[i] < '0' || frac[i] > '9') return std::nullopt;
    // Digits beyond the scale are accepted when they are zero and never rounded: at scale 2,
    // `1.500` is 150 units and `1.505` is refused.
    if (static_cast<int>(i) >= scale) {
      if (frac[i] != '0') return std::nullopt;
      continue;
    }
    if (!push(frac[i])) return std::nullopt;
  }
  // Pads a short fraction up to the scale, so `1.5` at scale 2 pushes one more zero and becomes
  // 150 units. A text without a point is padded by the full scale: `7` becomes 700.
  for (int i = static_cast<int>(frac.size()); i < scale; ++i) {
    if (!push('0')) return std::nullopt;
  }
  __int128 v = static_cast<__int128>(units);
  return negative ? -v : v;
}

// Two digits make one byte, high half first, so `0aff` gives the bytes 10 and 255. An odd length
// or a character that is not a hex digit refuses the whole text, and an empty text gives no bytes.
std::optional<std::string> read_hex_bytes(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 2);
  for (std::size_t i = 0; i < s.size(); i += 2) {
    int hi = string::hex_digit_value(s[i]);
    int lo = string::hex_digit_value(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// Types whose literal text is passed on unchanged as a string scalar; checking it against the type
// is left to the conversion that follows in `typed_literal_form`.
bool is_text_family(const DataType& d) {
  return d.is_string() || d.is_code() || d.tag() == DataTypeKindTag::Uuid || d.tag() == DataTypeKindTag::Version;
}

// From loosest to tightest the levels are `or`, `and`, `not`, predicates, sums, products, signs,
// primaries and postfix segments. The parser holds just a reference to the stream, which must
// outlive it; the cursor, the nesting level and the spelling memo belong to the stream, so several
// parsers can work on one stream in turn.
class Parser {
 public:
  explicit Parser(TokenStream& s) : s_(s) {}

  // `a or b or c` hands three operands to one combining call, so a long run does not deepen the
  // tree by one level per word.
  Result<Term> or_level() {
    return junction("or", &Parser::and_level, [](std::vector<Term> operands) { return any_of(std::move(operands)); });
  }

  Result<Term> and_level() {
    return junction("and", &Parser::not_level, [](std::vector<Term> operands) { return all_of(std::move(operands)); });
  }

  // Operands of the next level joined by `word`, combined into one node once
  // the run ends.
  template <class Combine>
  Result<Term> junction(const char* word, Result<Term> (Parser::*next)(), Combine combine) {
    KS_ASSIGN_OR_RETURN(Term first, (this->*next)());
    // A lone operand is returned as it is, with no wrapping node and no list allocated.
    if (!s_.is_word(word)) return first;
    std::vector<Term> operands;
    Budget budget;
    KS_TRY(budget.add(first));
    operands.push_back(std::move(first));
    while (s_.is_word(word)) {
      s_.advance();
      KS_ASSIGN_OR_RETURN(Term operand, (this->*next)());
      KS_TRY(budget.add(operand));
      operands.push_back(std::move(operand));
    }
    Term t = combine(std::move(operands));
    // The budget counted the operands; this check measures the combined node itself.
    KS_TRY(check_grown(t));
    return t;
  }

  // Whether the tokens from `ahead` on are a word, ".", a word and "(".
  bool user_call_ahead(std::size_t ahead) const {
    // `peek` answers null past the last token, so each token pointer is tested before its kind is
    // read.
    const Token* ns = s_.peek(ahead);
    const Token* fn = s_.peek(ahead + 2);
    return ns != nullptr && ns->kind == TokenKind::Word && s_.is_symbol('.', ahead + 1) && fn != nullptr &&
           fn->kind == TokenKind::Word && s_.is_symbol('(', ahead + 3);
  }

  Result<Term> not_level() {
    // `not.fn(x)` is a call to a user function in a namespace spelled `not`, so it must go down to
    // the primaries instead of being read as a negation.
    if (!s_.is_word("not") || user_call_ahead(0)) return predicate();
    s_.advance();
    // Recursion is counted here because `not not not a` would otherwise use one stack frame per
    // word. The operand is kept as a result and tested after `leave_nesting`, so the level is
    // given back on the error path too.
    KS_TRY(s_.enter_nesting());
    auto operand = not_level();
    s_.leave_nesting();
    if (!operand) return operand;
    return not_term(std::move(*operand));
  }

  // Reads one comparison or test at most. In `a = b = c` the second `=` is left in the stream, and
  // the caller refuses it if it expected the text to end.
  Result<Term> predicate() {
    KS_ASSIGN_OR_RETURN(Term left, additive());
    const Token* t = s_.peek();
    if (t == nullptr) return left;
    if (t->kind == TokenKind::Symbol) {
      std::string_view sym = s_.raw(*t);
      std::optional<Comparison> c;
      if (sym == "=") c = Comparison::Eq;
      else if (sym == "<>" || sym == "!=") c = Comparison::NotEq;
      else if (sym == "<") c = Comparison::Lt;
      else if (sym == "<=") c = Comparison::LtEq;
      else if (sym == ">") c = Comparison::Gt;
      else if (sym == ">=") c = Comparison::GtEq;
      // Any other symbol, such as a closing bracket or a comma, belongs to a caller, so it is left
      // unread.
      if (!c) return left;
      s_.advance();
      KS_ASSIGN_OR_RETURN(Term right, additive());
      return compare_term(*c, std::move(left), std::move(right));
    }
    if (s_.is_word("is")) {
      s_.advance();
      bool negated = false;
      if (s_.is_word("not")) {
        s_.advance();
        negated = true;
      }
      if (s_.is_word("null")) {
        s_.advance();
        return negated ? is_not_null_term(std::move(left)) : is_null_term(std::move(left));
      }
      // Without `null`, `is` must continue as `distinct from`. The earlier `not` flips the
      // operator itself here, so no separate negation node is built.
      KS_TRY(s_.expect_keyword("distinct"));
      KS_TRY(s_.expect_keyword("from"));
      KS_ASSIGN_OR_RETURN(Term right, additive());
      return compare_term(negated ? Comparison::IsNotDistinctFrom : Comparison::IsDistinctFrom, std::move(left),
                          std::move(right));
    }
    bool negated = false;
    // `not` is consumed only when one of these words follows it, so a stray `not` stays in the
    // stream for the caller to refuse.
    if (s_.is_word("not") && (s_.is_word("in", 1) || s_.is_word("between", 1) || s_.is_word("like", 1) ||
                              s_.is_word("ilike", 1) || s_.is_word("glob", 1))) {
      s_.advance();
      negated = true;
    }
    std::optional<Term> node;
    if (s_.is_word("in")) {
      s_.advance();
      // Remembered so that an empty list is reported at its opening bracket instead of at the
      // closing one.
      uint64_t open = s_.offset();
      KS_TRY(s_.expect_symbol('('));
      if (s_.is_symbol(')')) return expression_error(open, "expected at least one value in the `in` list");
      std::vector<Term> list;
      Budget budget;
      // The tested operand counts too, since it ends up in the same node as the list.
      KS_TRY(budget.add(left));
      while (true) {
        KS_TRY(s_.enter_nesting());
        auto element = or_level();
        s_.leave_nesting();
        if (!element) return element;
        KS_TRY(budget.add(*element));
        list.push_back(std::move(*element));
        if (!s_.is_symbol(',')) break;
        s_.advance();
      }
      KS_TRY(s_.expect_symbol(')'));
      node = in_term(std::move(left), std::move(list));
    } else if (s_.is_word("between")) {
      s_.advance();
      // Bounds are read at the additive level, below `and`, so the `and` between them is not taken
      // for a conjunction. In `a between 1 and 2 and b` the upper bound ends at 2 and the second
      // `and` joins `b`.
      KS_ASSIGN_OR_RETURN(Term low, additive());
      KS_TRY(s_.expect_keyword("and"));
      KS_ASSIGN_OR_RETURN(Term high, additive());
      node = between_term(std::move(left), std::move(low), std::move(high));
    } else if (s_.is_word("like") || s_.is_word("ilike")) {
      bool insensitive = s_.is_word("ilike");
      s_.advance();
      KS_ASSIGN_OR_RETURN(Term pattern, additive());
      std::optional<char32_t> escape;
      if (s_.is_word("escape")) {
        s_.advance();
        const Token* e = s_.peek();
        if (e == nullptr || e->kind != TokenKind::Text) {
          return expression_error(s_.offset(), "expected a one-character escape");
        }
        Text content = s_.payload(*e);
        std::size_t pos = 0;
        std::string_view cv = content.view();
        // An empty text is kept away from the decoder, which would have no character to read.
        // Otherwise `pos` must land on the end after one character, so an escape of several bytes
        // is accepted if it is a single code point.
        char32_t ch = cv.empty() ? 0 : unicode::next_char(cv, pos);
        if (cv.empty() || pos != cv.size()) {
          return expression_error(e->offset, "expected exactly one escape character, got " + quoted_text(cv));
        }
        s_.advance();
        escape = ch;
      }
      node = like_term(std::move(left), std::move(pattern), escape, insensitive);
    } else if (s_.is_word("glob")) {
      s_.advance();
      KS_ASSIGN_OR_RETURN(Term pattern, additive());
      node = glob_term(std::move(left), std::move(pattern));
    } else {
      return left;
    }
    // `a not in (...)` becomes a negation wrapped around the plain test, so the nodes themselves
    // need no negated form.
    if (negated) return not_term(std::move(*node));
    return std::move(*node);
  }

  // Runs nest to the left: `a - b + c` is read as `(a - b) + c`.
  Result<Term> additive() {
    return chain([this]() -> std::optional<ArithmeticOperator> {
      if (s_.is_symbol('+')) return ArithmeticOperator::Add;
      if (s_.is_symbol('-')) return ArithmeticOperator::Sub;
      return std::nullopt;
    }, &Parser::multiplicative);
  }

  Result<Term> multiplicative() {
    return chain([this]() -> std::optional<ArithmeticOperator> {
      if (s_.is_symbol('*')) return ArithmeticOperator::Mul;
      if (s_.is_symbol('/')) return ArithmeticOperator::Div;
      if (s_.is_symbol('%')) return ArithmeticOperator::Rem;
      return std::nullopt;
    }, &Parser::unary);
  }

  // A left-nested run of one precedence level. Once it grows past the node
  // limit the rest is read without building, so the refusal names the depth
  // the whole run reaches.
  template <class Operator>
  Result<Term> chain(Operator next_operator, Result<Term> (Parser::*operand)()) {
    KS_ASSIGN_OR_RETURN(Term left, (this->*operand)());
    std::optional<uint64_t> skimmed_depth;
    while (std::optional<ArithmeticOperator> op = next_operator()) {
      s_.advance();
      KS_ASSIGN_OR_RETURN(Term right, (this->*operand)());
      // Past the limit the operands are still parsed, so a syntax error later in the run is
      // reported first, but each one is then dropped. A run skimmed to depth 500 that meets an
      // operand of depth 3 goes to max(500, 3) + 1 = 501, the depth the built tree would have.
      if (skimmed_depth) {
        *skimmed_depth = std::max<uint64_t>(*skimmed_depth, right->depth()) + 1;
        continue;
      }
      left = arithmetic_term(*op, std::move(left), std::move(right));
      if (left->count() > kMaxTermNodes) skimmed_depth = left->depth();
    }
    // From here a refusal is certain; what remains is to choose it, with depth ahead of node count
    // as in `Budget`.
    if (!skimmed_depth) return left;
    if (*skimmed_depth > kMaxTermDepth) {
      return depth_limit_error(static_cast<uint32_t>(std::min<uint64_t>(*skimmed_depth, UINT32_MAX)));
    }
    return node_limit_error();
  }

  Result<Term> unary() {
    while (s_.is_symbol('+')) s_.advance();
    // A leading `+` is skipped in a loop and leaves no trace, while each `-` recurses and so takes
    // a nesting level. The sign covers the whole primary with its postfix segments: `-a.b` negates
    // the value at `a.b`.
    if (s_.is_symbol('-')) {
      s_.advance();
      KS_TRY(s_.enter_nesting());
      auto operand = unary();
      s_.leave_nesting();
      if (!operand) return operand;
      return negate_term(std::move(*operand));
    }
    return primary();
  }

  // ---- primaries -------------------------------------------------------------

  Result<Term> nested_or() {
    // The way into any bracketed or delimited operand: one more level is held while it is read and
    // released before the result is looked at, so success and failure leave the same level behind.
    KS_TRY(s_.enter_nesting());
    auto t = or_level();
    s_.leave_nesting();
    return t;
  }

  Result<Term> primary() {
    // This pointer is read again after the cursor has moved, both in the cases below and in the
    // memo's builder, so the stream's tokens must not move when it advances.
    const Token* t = s_.peek();
    if (t == nullptr || (t->kind == TokenKind::Symbol && !s_.is_symbol('(') && !s_.is_symbol(':') &&
                         !s_.is_symbol('[') && !s_.is_symbol('{'))) {
      return expression_error(s_.offset(), "expected a value or a name, got " + s_.describe());
    }
    std::optional<Term> term;
    switch (t->kind) {
      case TokenKind::QuotedName: {
        s_.advance();
        KS_ASSIGN_OR_RETURN(Term c, SpellingMemo::recall(memo().columns, s_.raw(*t), [&]() -> Result<Term> {
          return column_term(s_.payload(*t));
        }));
        term = std::move(c);
        break;
      }
      case TokenKind::Number: {
        KS_ASSIGN_OR_RETURN(Term n, number(*t));
        term = std::move(n);
        break;
      }
      case TokenKind::Text:
        s_.advance();
        term = literal_term(Scalar::string(s_.payload(*t)), DataType::of(DataTypeKindTag::Utf8String));
        break;
      case TokenKind::Symbol: {
        // The check above lets just four opening symbols through, so the final branch below can
        // take `{` for granted.
        char c = s_.text()[t->offset];
        s_.advance();
        if (c == '(') {
          KS_ASSIGN_OR_RETURN(Term inner, nested_or());
          KS_TRY(s_.expect_symbol(')'));
          term = std::move(inner);
        } else if (c == ':') {
          KS_ASSIGN_OR_RETURN(Text name, s_.expect_name());
          term = parameter_term(std::move(name));
        } else if (c == '[') {
          KS_ASSIGN_OR_RETURN(std::vector<Term> elements, terms_closed_by(']'));
          term = serie_term(std::move(elements));
        } else {
          std::vector<std::pair<Term, Term>> entries;
          Budget budget;
          if (!s_.is_symbol('}')) {
            while (true) {
              KS_ASSIGN_OR_RETURN(Term k, nested_or());
              KS_TRY(s_.expect_symbol(':'));
              KS_ASSIGN_OR_RETURN(Term v, nested_or());
              KS_TRY(budget.add(k));
              KS_TRY(budget.add(v));
              entries.emplace_back(std::move(k), std::move(v));
              if (!s_.is_symbol(',')) break;
              s_.advance();
            }
          }
          KS_TRY(s_.expect_symbol('}'));
          term = map_term(std::move(entries));
        }
        break;
      }
      case TokenKind::Word: {
        KS_ASSIGN_OR_RETURN(Term w, word(*t));
        term = std::move(w);
        break;
      }
    }
    // Segments may follow any kind of primary, so a bracketed term, a call or a list literal can
    // be indexed just as a column can.
    return postfix(std::move(*term));
  }

  Result<Term> number(const Token& t) {
    s_.advance();
    return SpellingMemo::recall(memo().numbers, s_.raw(t), [&] { return read_number(t); });
  }

  // A point or an exponent makes the number a float, so `1e3` is a 64-bit float and `1000` an
  // integer. An integer that does not fit is refused instead of being turned into a float.
  Result<Term> read_number(const Token& t) const {
    std::string_view digits = s_.raw(t);
    if (digits.find_first_of(".eE") == std::string_view::npos) {
      int64_t v = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      if (ec != std::errc() || p != digits.data() + digits.size()) {
        return expression_error(t.offset, "expected a whole number that fits in 64 bits, got " + std::string(digits));
      }
      return int64_term(v);
    }
    return float64_term(read_float_number(digits));
  }

  Result<Term> word(const Token& t) {
    std::string_view w = s_.raw(t);
    // `ns.fn(`: a user function call. Read before the keywords, so that a
    // function whose namespace is spelled like a keyword, which the canonical
    // text writes unquoted, reads back.
    if (user_call_ahead(0)) {
      // Both parts are folded to ASCII lower case, so `My.Fn(x)` names the function `my.fn`. The
      // three advances pass the namespace, the point and the function name, leaving the cursor on
      // the `(` that `arguments` expects.
      const Token* fn = s_.peek(2);
      std::string qualified;
      for (char c : w) qualified += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      qualified += '.';
      for (char c : s_.raw(*fn)) qualified += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      s_.advance();
      s_.advance();
      s_.advance();
      KS_ASSIGN_OR_RETURN(std::vector<Term> args, arguments());
      return call_term(FunctionRef::user(Text::copy_unchecked(qualified)), std::move(args));
    }
    if (s_.is_word("null")) {
      s_.advance();
      return null_term();
    }
    if (s_.is_word("true") || s_.is_word("false")) {
      bool value = s_.is_word("true");
      s_.advance();
      return bool_term(value);
    }
    if (s_.is_word("case")) {
      s_.advance();
      return case_form();
    }
    if (s_.is_word("cast") || s_.is_word("try_cast")) {
      bool is_try = s_.is_word("try_cast");
      s_.advance();
      return cast_form(is_try);
    }
    if (s_.is_word("struct") && s_.is_symbol('(', 1)) {
      // A struct type followed by null is a typed null, as literal text
      // writes it; anything else is the constructor.
      KS_ASSIGN_OR_RETURN(std::optional<Term> lit, typed_literal_form(t.offset));
      if (lit) return std::move(*lit);
      s_.advance();
      return struct_form();
    }
    // Must come after the keyword forms above, and keeps an unquoted reserved word from becoming a
    // column name.
    if (is_reserved_word(w)) {
      return expression_error(t.offset, "expected a value or a name, got the reserved word " + quoted_text(w));
    }
    const Token* next = s_.peek(1);
    if (next == nullptr) return column();
    // The next token alone cannot tell a type name from a column. In `date '2024-01-31'` the
    // attempt succeeds; in `date is null` the type is followed by `is`, the cursor is restored and
    // `date` is read as a column.
    if (next->kind == TokenKind::Word || next->kind == TokenKind::Text) {
      KS_ASSIGN_OR_RETURN(std::optional<Term> lit, typed_literal_form(t.offset));
      if (lit) return std::move(*lit);
      return column();
    }
    if (next->kind != TokenKind::Symbol) return column();
    if (s_.is_symbol('.', 1)) return column();
    if (s_.is_symbol('(', 1)) {
      // A built-in function wins over a type of the same spelling. Other names before `(` get one
      // try as a type with parameters, and after that the name is reported as an unknown function.
      if (auto f = builtin_function_from_name(w)) {
        s_.advance();
        KS_ASSIGN_OR_RETURN(std::vector<Term> args, arguments());
        Arity arity = builtin_function_arity(*f);
        // The argument count is checked before the call is built; an arity without a maximum takes
        // any number from the minimum up.
        if (args.size() < arity.min || (arity.max && args.size() > *arity.max)) {
          return expression_error(t.offset, "expected " + std::string(builtin_function_name(*f)) + " to take " +
                                                arity_phrase(arity) + ", got " + std::to_string(args.size()) +
                                                " argument(s)");
        }
        return call_term(FunctionRef::of(*f), std::move(args));
      }
      KS_ASSIGN_OR_RETURN(std::optional<Term> lit, typed_literal_form(t.offset));
      if (lit) return std::move(*lit);
      return expression_error(t.offset, "expected one of the functions " + std::string(builtin_function_names()) +
                                            ", got " + quoted_text(w));
    }
    return column();
  }

  // The cursor must be on the name. The raw spelling is the memo key, so the name is converted
  // once and later mentions share the node while the memo holds it.
  Result<Term> column() {
    const Token* t = s_.peek();
    s_.advance();
    std::string_view raw = s_.raw(*t);
    return SpellingMemo::recall(memo().columns, raw, [&]() -> Result<Term> { return column_term(Text::from_lossy(raw)); });
  }

  // Created on first use and kept in the stream, so a second parser over the same stream recalls
  // the terms the first one built.
  SpellingMemo& memo() {
    std::shared_ptr<SpellingMemo>& m = s_.spelling_memo();
    if (!m) m = std::make_shared<SpellingMemo>();
    return *m;
  }

  Result<std::vector<Term>> arguments() {
    KS_TRY(s_.expect_symbol('('));
    return terms_closed_by(')');
  }

  // Terms separated by commas, possibly none, up to and with `close`.
  Result<std::vector<Term>> terms_closed_by(char close) {
    // `count` and `depth` of the gathered terms are tested after each one, so an oversized list is
    // refused before the rest of it is read. A comma must be followed by another term: `f(a,)` is
    // refused.
    std::vector<Term> terms;
    Budget budget;
    if (!s_.is_symbol(close)) {
      while (true) {
        KS_ASSIGN_OR_RETURN(Term t, nested_or());
        KS_TRY(budget.add(t));
        terms.push_back(std::move(t));
        if (!s_.is_symbol(',')) break;
        s_.advance();
      }
    }
    KS_TRY(s_.expect_symbol(close));
    return terms;
  }

  Result<Term> cast_form(bool is_try) {
    KS_TRY(s_.expect_symbol('('));
    KS_ASSIGN_OR_RETURN(Term operand, nested_or());
    // No precedence level takes `as`, so the operand ends by itself in front of it.
    KS_TRY(s_.expect_keyword("as"));
    KS_ASSIGN_OR_RETURN(DataType dtype, s_.parse_datatype());
    KS_TRY(s_.expect_symbol(')'));
    return cast_term(std::move(operand), std::move(dtype), is_try);
  }

  Result<Term> case_form() {
    uint64_t at = s_.offset();
    std::vector<std::pair<Term, Term>> branches;
    Budget budget;
    // Conditions and results are delimited by keywords no operator level consumes, so each can be
    // a full `or` expression without brackets.
    while (s_.is_word("when")) {
      s_.advance();
      KS_ASSIGN_OR_RETURN(Term condition, nested_or());
      KS_TRY(s_.expect_keyword("then"));
      KS_ASSIGN_OR_RETURN(Term result, nested_or());
      KS_TRY(budget.add(condition));
      KS_TRY(budget.add(result));
      branches.emplace_back(std::move(condition), std::move(result));
    }
    // Reported where the first `when` should have stood, since `at` was taken right after `case`.
    if (branches.empty()) return expression_error(at, "expected at least one `when` branch");
    // Stays empty when there is no `else`, which the case term receives as such instead of as an
    // explicit null.
    std::optional<Term> otherwise;
    if (s_.is_word("else")) {
      s_.advance();
      KS_ASSIGN_OR_RETURN(Term e, nested_or());
      otherwise = std::move(e);
    }
    KS_TRY(s_.expect_keyword("end"));
    return case_term(std::move(branches), std::move(otherwise));
  }

  Result<Term> struct_form() {
    KS_TRY(s_.expect_symbol('('));
    std::vector<std::pair<Text, Term>> fields;
    Budget budget;
    if (!s_.is_symbol(')')) {
      while (true) {
        // Each field is written value first, as in `struct(a + 1 as total)`, and stored name
        // first. The name is required, even for a plain column.
        KS_ASSIGN_OR_RETURN(Term value, nested_or());
        KS_TRY(s_.expect_keyword("as"));
        KS_ASSIGN_OR_RETURN(Text name, s_.expect_name());
        KS_TRY(budget.add(value));
        fields.emplace_back(std::move(name), std::move(value));
        if (!s_.is_symbol(',')) break;
        s_.advance();
      }
    }
    KS_TRY(s_.expect_symbol(')'));
    return struct_term(std::move(fields));
  }

  // A data type followed by a text or `null`; nothing (cursor restored) when
  // the tokens are not that.
  Result<std::optional<Term>> typed_literal_form(uint64_t at) {
    // Marks the cursor before trying a type, because an ordinary name may parse as one. Failing to
    // parse a type is no error here: the cursor goes back and the caller tries another reading.
    TokenStream::Hold mark(s_);
    auto dtype = s_.parse_datatype();
    if (!dtype || s_.at_end()) {
      mark.restore();
      return std::optional<Term>();
    }
    const Token* t = s_.peek();
    if (s_.is_word("null")) {
      s_.advance();
      // The null is still passed through the conversion for the type, and the literal keeps that
      // type, unlike the bare `null` keyword.
      auto v = value::scalar_for_datatype(*dtype, Scalar::null());
      if (!v) return error_expression_inner(at, v.error());
      return std::optional<Term>(literal_term(std::move(*v), std::move(*dtype)));
    }
    if (t->kind != TokenKind::Text) {
      mark.restore();
      return std::optional<Term>();
    }
    // Once a text follows the type there is no way back: a bad value is an error at the start of
    // the literal, not a reason to try another reading.
    s_.advance();
    Text text = s_.payload(*t);
    // Two steps: the text is read into a wide scalar first, then the conversion fits it to the
    // declared type and refuses what that type cannot take.
    KS_ASSIGN_OR_RETURN(Scalar plain, typed_literal_value(*dtype, text.view(), at));
    auto converted = value::scalar_for_datatype(*dtype, std::move(plain));
    if (!converted) return error_expression_inner(at, converted.error());
    return std::optional<Term>(literal_term(std::move(*converted), std::move(*dtype)));
  }

  // Picks the reader by type family. Integers come back as 128-bit scalars whatever their declared
  // width, so range checks for the narrow types are the job of the caller's conversion.
  Result<Scalar> typed_literal_value(const DataType& d, std::string_view text, uint64_t at) {
    auto refuse = [&](std::string_view what) { return error_expression_expected(at, text, what); };
    DataTypeKindTag tag = d.tag();
    // The text is ignored for this type: any content gives null.
    if (tag == DataTypeKindTag::Null) return Scalar::null();
    if (tag == DataTypeKindTag::Boolean) {
      if (text == "true") return Scalar::boolean(true);
      if (text == "false") return Scalar::boolean(false);
      return refuse("`true` or `false`");
    }
    if (d.is_signed_integer()) {
      auto v = whole_number_literal(at, text);
      if (!v) return refuse("a whole number");
      return Scalar::i128(*v);
    }
    if (d.is_unsigned_integer()) {
      std::string_view digits = text;
      // A leading `+` is allowed, a `-` is not a digit and so is refused, even in `-0`.
      if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
      unsigned __int128 v = 0;
      bool good = !digits.empty();
      for (char c : digits) {
        if (c < '0' || c > '9') {
          good = false;
          break;
        }
        unsigned digit = static_cast<unsigned>(c - '0');
        // The same test before multiplying as in the decimal reader, here against the full
        // unsigned 128-bit range.
        if (v > (~static_cast<unsigned __int128>(0) - digit) / 10) {
          good = false;
          break;
        }
        v = v * 10 + digit;
      }
      if (!good) return refuse("a whole number that is not negative");
      return Scalar::u128(v);
    }
    if (d.is_floating()) {
      auto v = read_float_text(text);
      if (!v) return refuse("a floating-point number");
      if (tag == DataTypeKindTag::Float16) return Scalar::f16_bits(wire::f16_from_number(*v));
      if (tag == DataTypeKindTag::Float32) {
        // NaN is made afresh at the target width instead of being converted, so its bits do not
        // depend on how the double was produced.
        float f = std::isnan(*v) ? std::nanf("") : static_cast<float>(*v);
        return Scalar::f32(f);
      }
      return Scalar::f64(std::isnan(*v) ? std::nan("") : *v);
    }
    if (d.is_decimal()) {
      auto units = read_decimal_text(text, d.scale());
      if (!units) return refuse("an exact decimal that fits the declared precision and scale");
      // Units are read in 128 bits for both decimal widths and then widened, so the magnitude
      // limit of `read_decimal_text` applies to this type as well.
      if (tag == DataTypeKindTag::Decimal256) return Scalar::d256(scalar::I256::from_i128(*units), d.scale());
      return Scalar::d128(*units, d.scale());
    }
    // Intervals are kept out of the temporal reader and go on to the checks below.
    if (d.is_temporal() && tag != DataTypeKindTag::Interval) {
      // The temporal reader's refusal places its fault inside the literal's
      // text; it is reported at the literal, as every other refusal here.
      auto v = temporal::parse_temporal_text(d, text);
      if (!v) return error_expression_inner(at, v.error());
      return scalar::temporal_scalar(*v);
    }
    if (d.is_binary()) {
      auto bytes = read_hex_bytes(text);
      if (!bytes) return refuse("an even-length run of hex digits");
      return Scalar::bytes(*bytes);
    }
    if (is_text_family(d)) return Scalar::string(Text::copy_unchecked(text));
    return expression_error(at, "expected a datatype with a text literal form, got " + type_text(d) +
                                    "; build a nested constant with [], {}, or struct()");
  }

  // ---- postfix segments ----------------------------------------------------------

  // A path gathers its segments and is built once at the end, so a long
  // path costs time in proportion to its length; its segments and where
  // terms are held to the node budget as they are read.
  Result<Term> postfix(Term term) {
    // Filled only when the term is already a path; its segments are copied, since the term may be
    // shared and must not change. Empty means a computed value, which is extended one node at a
    // time instead.
    std::optional<std::vector<FieldSegment>> segments;
    uint64_t nested = 0;  // nodes of the where terms gathered
    if (term.kind() == TermKind::Path) segments.emplace(term->segments().begin(), term->segments().end());
    auto check_path = [&]() -> Status {
      // Segments and predicate nodes are limited separately; the extra one stands for the path
      // node itself.
      if (segments->size() > kMaxTermNodes || nested + 1 > kMaxTermNodes) return node_limit_error();
      return ok();
    };
    while (true) {
      if (s_.is_symbol('.')) {
        s_.advance();
        KS_ASSIGN_OR_RETURN(Text name, segment_name());
        if (segments) {
          segments->push_back(FieldSegment::field(std::move(name)));
          KS_TRY(check_path());
          continue;
        }
        term = child_of(std::move(term), std::move(name));
      } else if (s_.is_symbol('[')) {
        uint64_t open = s_.offset();
        s_.advance();
        KS_ASSIGN_OR_RETURN(FieldSegment segment, bracket_segment());
        KS_TRY(s_.expect_symbol(']'));
        if (segments) {
          if (segment.kind() == SegmentKind::Where) nested += (*segment.predicate())->count();
          segments->push_back(std::move(segment));
          KS_TRY(check_path());
          continue;
        }
        // Reached for computed values alone, because the path case has already continued the loop.
        if (segment.kind() == SegmentKind::Where) {
          return expression_error(open,
                                  "expected a column path before a predicate segment, got a computed value; a "
                                  "predicate keeps the elements of the serie a column holds");
        }
        KS_ASSIGN_OR_RETURN(Term extended, term_with_segment(std::move(term), std::move(segment)));
        term = std::move(extended);
      } else {
        // If nothing was added the original term is returned, not a rebuilt copy, so a path
        // recalled from the memo stays the same shared node.
        if (segments && segments->size() != term->segments().size()) return path_term(std::move(*segments));
        return term;
      }
      // Paths never get here, as they are checked while gathering; this limits the tree that grows
      // by one node per segment on a computed value.
      KS_TRY(check_grown(term));
    }
  }

 public:
  // Any word is accepted after a point, reserved ones included, since no keyword can stand there.
  // A number serves as a name too.
  Result<Text> segment_name() {
    const Token* t = s_.peek();
    if (t != nullptr && (t->kind == TokenKind::Word || t->kind == TokenKind::QuotedName || t->kind == TokenKind::Number)) {
      s_.advance();
      return s_.payload(*t);
    }
    return expression_error(s_.offset(), "expected a segment name, got " + s_.describe());
  }

  // An optional signed 64-bit position; nothing when none stands here.
  Result<std::optional<int64_t>> position() {
    // The minus is a token of its own, so the number is looked for one place further on. Nothing
    // is consumed until the position is accepted, so an empty answer leaves the cursor where it
    // was.
    std::size_t ahead = s_.is_symbol('-') ? 1 : 0;
    const Token* t = s_.peek(ahead);
    if (t == nullptr || t->kind != TokenKind::Number) return std::optional<int64_t>();
    std::string_view digits = s_.raw(*t);
    if (digits.find_first_of(".eE") != std::string_view::npos) return std::optional<int64_t>();
    uint64_t at = s_.offset();
    // The magnitude is read unsigned so that the smallest position, whose
    // magnitude is one past the largest, reads back as itself.
    uint64_t magnitude = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    // A negative position may reach 2^63 in magnitude, a positive one stops at 2^63 - 1.
    const uint64_t limit = ahead ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    if (ec != std::errc() || p != digits.data() + digits.size() || magnitude > limit) {
      return expression_error(at, "expected a serie position that fits in 64 bits, got " + std::string(digits));
    }
    // Consumes the number, and the minus before it if there was one.
    for (std::size_t i = 0; i <= ahead; ++i) s_.advance();
    if (!ahead) return std::optional<int64_t>(static_cast<int64_t>(magnitude));
    // Negates in unsigned arithmetic, where wrapping is defined. For `-5` this gives 2^64 - 5,
    // which converts to -5; a magnitude of 2^63 maps to itself and converts to the smallest 64-bit
    // value, which signed negation could not produce.
    return std::optional<int64_t>(static_cast<int64_t>(~magnitude + 1));
  }

  Result<FieldSegment> bracket_segment() {
    // Either bound of a range may be left out: `[:3]` has no start, `[2:]` no end and `[:]`
    // neither.
    if (s_.is_symbol(':')) {
      s_.advance();
      KS_ASSIGN_OR_RETURN(std::optional<int64_t> end, position());
      return FieldSegment::range(std::nullopt, end);
    }
    {
      // A leading number may be a position or the start of an expression. `[1]` and `[1:4]` are
      // settled here, while in `[1 = b]` neither `:` nor `]` follows, so the cursor is restored
      // and the whole is read again as a term.
      TokenStream::Hold mark(s_);
      KS_ASSIGN_OR_RETURN(std::optional<int64_t> start, position());
      if (start) {
        if (s_.is_symbol(':')) {
          s_.advance();
          KS_ASSIGN_OR_RETURN(std::optional<int64_t> end, position());
          return FieldSegment::range(start, end);
        }
        if (s_.is_symbol(']')) return FieldSegment::at(*start);
        mark.restore();
      }
    }
    uint64_t at = s_.offset();
    KS_ASSIGN_OR_RETURN(Term t, nested_or());
    // A literal is sorted by its value: a text is a map key and keeps its type, a null or a
    // boolean is a constant predicate, and others such as `1.5` are refused. A term that is not a
    // literal is taken as a predicate.
    if (t.kind() == TermKind::Literal) {
      if (scalar_text(t->value())) return FieldSegment::key_of(t->value(), t->dtype());
      if (t->value().is_null() || t->dtype().tag() == DataTypeKindTag::Boolean) return FieldSegment::where(std::move(t));
      return expression_error(at, "expected a whole serie position, a text key, or a predicate, got " +
                                     term_text(t));
    }
    return FieldSegment::where(std::move(t));
  }

 private:
  TokenStream& s_;
};

}  // namespace

// Reads one expression from the cursor and stops at the first token that cannot continue it.
// Whether anything may follow is for the caller to decide.
Result<Term> parse_or(TokenStream& stream) { return Parser(stream).or_level(); }

Result<Term> parse_expression(std::string_view text) {
  KS_ASSIGN_OR_RETURN(TokenStream stream, tokenize_expression(text));
  // The top level counts as one nesting level, the same as a bracketed expression inside it.
  KS_TRY(stream.enter_nesting());
  auto term = parse_or(stream);
  stream.leave_nesting();
  if (!term) return term;
  // Leftover tokens are refused here, such as the second `=` of `a = b = c`. The size and depth
  // check comes last, on the finished tree, and covers growth that the running checks let pass.
  KS_TRY(stream.expect_end());
  KS_TRY(check_expression_limits(*term));
  return term;
}

Result<FieldPath> set_field_path_alias(FieldPath path, std::optional<Text> alias) {
  // No alias removes one the path already had; this works for the root too, which could not be
  // given a name.
  if (!alias) {
    path.alias.reset();
    return path;
  }
  if (alias->empty()) {
    return Error::parse(Word::from_static("field path"), 0,
                        Text::from_static("expected a name after `as`, got an empty one"));
  }
  // The root may be held as a null pointer or as an empty list, and both are refused.
  if (!path.segments || path.segments->empty()) {
    return Error::parse(Word::from_static("field path"), 0,
                        Text::from_static("expected a path to alias, got the root; the root reaches what it is "
                                          "applied to"));
  }
  path.alias = std::move(alias);
  return path;
}

// The key goes through a literal term so that its value and type are derived together. A value
// with no text form is refused by naming its kind.
Result<FieldSegment> key_segment_from_scalar(const Scalar& value) {
  if (scalar_text(value)) {
    KS_ASSIGN_OR_RETURN(Term lit, literal_from_value(value));
    return FieldSegment::key_of(lit->value(), lit->dtype());
  }
  return Error::parse(Word::from_static("field path"), 0,
                      Text::copy_unchecked("expected a text map key, got " + std::string(scalar_kind_name(value))));
}

Result<FieldSegment> field_segment_from_name(std::string_view name) {
  if (name.empty()) {
    return Error::parse(Word::from_static("field path"), 0,
                        Text::from_static("expected a non-empty field name, got an empty one"));
  }
  return FieldSegment::field(Text::copy_unchecked(name));
}

// Applies to callers that build the term directly the rule the parser applies to written lists: an
// empty list is refused. There is no text to point into, so the position is 0.
Result<Term> in_list_term(Term operand, std::vector<Term> candidates) {
  if (candidates.empty()) {
    return Error::parse(Word::from_static("expression"), 0,
                        Text::from_static("expected at least one value in the `in` list"));
  }
  return in_term(std::move(operand), std::move(candidates));
}

namespace {

Result<FieldPath> read_field_path(std::string_view text);

}  // namespace

// The grammar's refusals name the path, not the expression the lexer and parser were built for.
Result<FieldPath> parse_field_path(std::string_view text) {
  Result<FieldPath> path = read_field_path(text);
  if (path) return path;
  // Just the subject of a parse error is replaced; its position and reason are kept, and errors of
  // other kinds pass through unchanged.
  if (const auto* parse = error_as<errors::Parse>(path.error())) {
    return Error::parse(Word::from_static("field path"), parse->position, parse->reason);
  }
  return path;
}

namespace {

Result<FieldPath> read_field_path(std::string_view text) {
  KS_ASSIGN_OR_RETURN(TokenStream s, tokenize_expression(text));
  Parser p(s);
  std::vector<FieldSegment> segments;
  FieldPath path;
  // An empty text is the root: a path with an empty list of segments, not a null one.
  if (s.at_end()) {
    path.segments = std::make_shared<const std::vector<FieldSegment>>();
    return path;
  }
  // A `.name` or `[...]` segment; false when the next token starts neither.
  auto step = [&]() -> Result<bool> {
    if (s.is_symbol('.')) {
      s.advance();
      KS_ASSIGN_OR_RETURN(Text name, p.segment_name());
      segments.push_back(FieldSegment::field(std::move(name)));
      return true;
    }
    if (s.is_symbol('[')) {
      s.advance();
      // A bracket may hold a whole predicate, so it takes a nesting level like any bracketed
      // expression, released before the result is tested.
      KS_TRY(s.enter_nesting());
      auto seg = p.bracket_segment();
      s.leave_nesting();
      if (!seg) return std::move(seg).error();
      KS_TRY(s.expect_symbol(']'));
      segments.push_back(std::move(*seg));
      return true;
    }
    return false;
  };
  // Taken before the first step. When that step answers false it has consumed nothing, so this is
  // still the token at the cursor; the stream is not at its end, so it is not null.
  const Token* first = s.peek();
  KS_ASSIGN_OR_RETURN(bool stepped, step());
  if (!stepped) {
    // A path may start with a bare name, which needs no point before it. A number in that place is
    // a field name, not a position: `0.a` style names aside, a position is written in brackets.
    if (first->kind == TokenKind::Number) {
      s.advance();
      segments.push_back(FieldSegment::field(s.payload(*first)));
    } else {
      KS_ASSIGN_OR_RETURN(Text name, s.expect_name());
      segments.push_back(FieldSegment::field(std::move(name)));
    }
  }
  for (bool more = true; more;) {
    KS_ASSIGN_OR_RETURN(more, step());
    // Checked after each segment, so a very long path is refused while it is read instead of
    // after.
    if (segments.size() > kMaxTermNodes) return node_limit_error();
  }
  std::optional<Text> alias;
  if (s.is_word("as")) {
    s.advance();
    const Token* t = s.peek();
    // The alias may be written as a quoted text as well as a name. That form can be empty, which
    // `set_field_path_alias` refuses.
    if (t != nullptr && t->kind == TokenKind::Text) {
      s.advance();
      alias = s.payload(*t);
    } else {
      KS_ASSIGN_OR_RETURN(Text name, s.expect_name());
      alias = std::move(name);
    }
  }
  KS_TRY(s.expect_end());
  path.segments = std::make_shared<const std::vector<FieldSegment>>(std::move(segments));
  return set_field_path_alias(std::move(path), std::move(alias));
}

}  // namespace

// A text scalar is parsed as an expression and not taken as a constant: the text `a + 1` gives a
// sum over the column `a`. Other values become literals, so a caller that wants a text constant
// must build the literal itself.
Result<Term> term_from_scalar(const Scalar& value) {
  if (auto text = scalar_text(value)) return parse_expression(*text);
  return literal_from_value(value);
}

}  // namespace kestrum::expression
