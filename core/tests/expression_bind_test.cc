// Typing, binding and the two evaluation tiers of bound terms: the row
// evaluator (the reference) and the batch tier over Arrow record batches,
// checked against each other over a batch with nulls, NaN, -0.0 and
// extremes.
#include <arrow/api.h>
#include <arrow/compute/api.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <span>
#include <optional>
#include <string>
#include <vector>

#include "kestrum/arrow/schema.h"
#include "kestrum/expression/batch_adapters.h"
#include "kestrum/expression/bind.h"
#include "kestrum/expression/eval_batch.h"
#include "kestrum/expression/errors.h"
#include "kestrum/expression/eval_row.h"
#include "kestrum/expression/parse.h"
#include "kestrum/expression/text.h"
#include "kestrum/expression/typing.h"
#include "kestrum/arrow/columns.h"
#include "kestrum/arrow/values.h"
#include "kestrum/error/try.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/serie/serie.h"
#include "kestrum/timezone/calendar.h"

namespace kestrum::expression {
namespace {

using datatype::DataTypeKindTag;

// A parse failure is recorded with a non-fatal EXPECT and a null literal is returned, so the
// calling test carries on with a valid Term instead of dereferencing an error.
Term parsed(std::string_view text) {
  auto t = parse_expression(text);
  EXPECT_TRUE(t) << text << ": " << (t ? "" : t.error().message());
  return t ? *t : null_term();
}

// Columns i int64, f float64, s utf8, d date32, b boolean, n int32, all
// nullable.
std::shared_ptr<arrow::Schema> batch_schema() {
  // Column order matters as much as the names. The positions run i 0, f 1, s 2, d 3, b 4, n 5;
  // sample_batch lists its arrays in that order, row_answer picks a cell's type by position, and
  // some tests expect literal positions such as 4 for b or {0, 5} for i and n.
  return arrow::schema({arrow::field("i", arrow::int64()), arrow::field("f", arrow::float64()),
                        arrow::field("s", arrow::utf8()), arrow::field("d", arrow::date32()),
                        arrow::field("b", arrow::boolean()), arrow::field("n", arrow::int32())});
}

// Wraps an Arrow schema as one struct field whose children are the columns, which is the form that
// typing and binding take a schema in.
Field root_of(const arrow::Schema& schema) {
  auto root = arrow_bridge::field_from_arrow_schema("root", schema);
  EXPECT_TRUE(root);
  return *root;
}

// Built once on first use and kept for the whole run, so the returned reference can serve as a
// default argument and be held by callers.
const Field& root() {
  static const Field r = root_of(*batch_schema());
  return r;
}

// An empty optional becomes a null cell. The builder is default constructed, so this only suits
// types without parameters; the timestamp and decimal tests set up their own builders.
template <class Builder, class T>
std::shared_ptr<arrow::Array> column(std::vector<std::optional<T>> values) {
  Builder b;
  for (const auto& v : values) {
    if (v) {
      EXPECT_TRUE(b.Append(*v).ok());
    } else {
      EXPECT_TRUE(b.AppendNull().ok());
    }
  }
  std::shared_ptr<arrow::Array> out;
  EXPECT_TRUE(b.Finish(&out).ok());
  return out;
}

// Eight rows with the values the two tiers most easily disagree on.
std::shared_ptr<arrow::RecordBatch> sample_batch() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  using I = std::optional<int64_t>;
  using F = std::optional<double>;
  using S = std::optional<std::string>;
  using D = std::optional<int32_t>;
  using B = std::optional<bool>;
  // The 0 in row 0 gives 10 / i a zero divisor, and the two extremes push i + 1, i - 1 and -i out
  // of the int64 range. Row 3 is the null row for i, which many expected answers below rely on.
  auto i = column<arrow::Int64Builder, int64_t>(
      {I(0), I(5), I(-7), std::nullopt, I(INT64_MAX), I(INT64_MIN), I(20), I(2)});
  // Rows 0 and 1 differ only in the sign of zero, and rows 2 and 3 only in the sign of NaN, so a
  // tier that compared by plain IEEE rules or by raw bits would show up here.
  auto f = column<arrow::DoubleBuilder, double>({F(0.0), F(-0.0), F(nan), F(-nan), F(inf), std::nullopt, F(0.25), F(-inf)});
  // Non-ASCII letters exercise case mapping and character counts, the empty string is kept apart
  // from null, and 'ab%' and 'x_y' hold pattern wildcards as ordinary data.
  auto s = column<arrow::StringBuilder, std::string>(
      {S("abc"), S("ÉCOLE"), S("straße"), std::nullopt, S(""), S("ab%"), S("Abc"), S("x_y")});
  // Days since 1970-01-01. 19787 is 2024-03-05, -719529 is the last day of year -1, and 2932897 is
  // the first day of year 10000, so year extraction is tested outside the four-digit range on both
  // sides.
  auto d = column<arrow::Date32Builder, int32_t>({D(19787), D(-719529), D(2932897), std::nullopt, D(0), D(-1), D(1), D(100)});
  auto b = column<arrow::BooleanBuilder, bool>({B(true), B(false), std::nullopt, B(true), B(false), std::nullopt, B(true), B(false)});
  // The nulls of n, b and i do not all fall on the same rows: n is null in row 2 while i is null
  // in row 3, so a term over both meets a null on either side alone.
  auto n = column<arrow::Int32Builder, int32_t>(
      {std::optional<int32_t>(1), std::optional<int32_t>(INT32_MAX), std::nullopt, std::optional<int32_t>(0),
       std::optional<int32_t>(-1), std::optional<int32_t>(INT32_MIN), std::optional<int32_t>(7),
       std::optional<int32_t>(2)});
  return arrow::RecordBatch::Make(batch_schema(), 8, {i, f, s, d, b, n});
}

// Like parsed, this reports a failure without stopping: the caller gets a bound null literal and
// can go on. Terms over any schema but the sample one must pass their own root, since the default
// only knows i, f, s, d, b and n.
Bound bound_of(std::string_view text, const Field& schema = root()) {
  auto b = bind_term(parsed(text), schema, std::nullopt);
  EXPECT_TRUE(b) << text << ": " << (b ? "" : b.error().message());
  return b ? std::move(*b) : *bind_term(null_term(), schema, std::nullopt);
}

// Success comes back as "ok", so a test searching for an expected reason fails on its own check
// rather than by reading an error that is not there.
std::string bind_error(std::string_view text, const Field& schema = root()) {
  auto b = bind_term(parsed(text), schema, std::nullopt);
  return b ? "ok" : b.error().message();
}

// Values with no single text form are written as a bracketed list, recursively. The struct built
// by struct(1 as a, 'x' as b) therefore reads [1, x], without its field names.
std::string shown(const Scalar& v) {
  if (auto t = value_text(v, false)) return *t;
  std::string out = "[";
  for (const Scalar& item : v.serie_items()) {
    if (out.size() > 1) out += ", ";
    out += shown(item);
  }
  return out + "]";
}

// The row tier over one row of the sample batch.
std::string row_answer(const Bound& bound, const arrow::RecordBatch& batch, int64_t row) {
  // Only fits batches laid out like batch_schema(): the static casts below trust the column
  // position to tell the scalar type, and nothing checks it.
  std::vector<Scalar> values;
  for (int c = 0; c < batch.num_columns(); ++c) {
    auto cell = batch.column(c)->GetScalar(row);
    EXPECT_TRUE(cell.ok());
    const arrow::Scalar& s = **cell;
    // Nulls are settled before the casts, because the value member of an invalid Arrow scalar
    // carries no meaning.
    if (!s.is_valid) {
      values.push_back(Scalar::null());
    } else if (c == 0) {
      values.push_back(Scalar::i64(static_cast<const arrow::Int64Scalar&>(s).value));
    } else if (c == 1) {
      values.push_back(Scalar::f64(static_cast<const arrow::DoubleScalar&>(s).value));
    } else if (c == 2) {
      values.push_back(Scalar::string(Text::copy_unchecked(static_cast<const arrow::StringScalar&>(s).view())));
    } else if (c == 3) {
      values.push_back(Scalar::temporal(scalar::ScalarKind::Date32, static_cast<const arrow::Date32Scalar&>(s).value,
                                        TimeUnit::Day));
    } else if (c == 4) {
      values.push_back(Scalar::boolean(static_cast<const arrow::BooleanScalar&>(s).value));
    } else {
      values.push_back(Scalar::i32(static_cast<const arrow::Int32Scalar&>(s).value));
    }
  }
  auto v = eval_bound_row(bound, scalar::serie_scalar_from_values(std::move(values)));
  // Failures are turned into text too, so expected errors can stand in the same table of cases as
  // expected values.
  return v ? shown(*v) : "error: " + v.error().message();
}

// The reference the batch tier is checked against: the row evaluator over
// each row of the batch in turn (its columns read by position), the first
// failing row failing the whole, the answers laid out as one Arrow array.
ArrowResult<std::shared_ptr<arrow::Array>> row_by_row(const Bound& bound, const arrow::RecordBatch& batch) {
  // The column types come from the bound term's schema and the data from the batch at the same
  // position, so the batch must have its columns in schema order. Batches with reordered columns
  // cannot be checked through this helper.
  const std::span<const Field> columns = bound.schema.dtype().struct_fields();
  std::vector<Serie> series;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    // All columns are converted before any row is evaluated, so a column that cannot be converted
    // fails the whole call even if the term does not read it.
    KS_ASSIGN_OR_RETURN(Serie s, arrow_bridge::serie_from_arrow_array(columns[c], batch.column(static_cast<int>(c))));
    series.push_back(std::move(s));
  }
  std::vector<Scalar> answers;
  for (int64_t r = 0; r < batch.num_rows(); ++r) {
    std::vector<Scalar> values;
    for (const Serie& s : series) {
      Result<Scalar> cell = serie::serie_get(s, static_cast<uint64_t>(r));
      if (!cell) return ArrowRecordError::core(std::move(cell).error());
      values.push_back(std::move(*cell));
    }
    Result<Scalar> v = eval_bound_row(bound, scalar::serie_scalar_from_values(std::move(values)));
    // Returning at once keeps the error of the lowest failing row, which the agreement test
    // compares by message with the batch tier's error.
    if (!v) return ArrowRecordError::core(std::move(v).error());
    answers.push_back(std::move(*v));
  }
  // The answer column is made nullable whatever the term declares, so a null answer can be laid
  // out and then compared instead of failing while the array is built.
  Field nullable = bound.field();
  nullable.set_nullable(true);
  auto built = arrow_bridge::arrow_array_from_scalars(nullable, answers);
  if (!built) return ArrowRecordError::core(std::move(built).error());
  return std::move(built->second);
}

// Cells are compared as text so that two NaN answers count as equal, which a comparison of the
// doubles themselves would deny. Nulls get a fixed word before any scalar is fetched.
std::string cell_text(const arrow::Array& a, int64_t row) {
  if (a.IsNull(row)) return "null";
  auto s = a.GetScalar(row);
  return (*s)->ToString();
}

// ---- Typing -------------------------------------------------------------------------

TEST(ExpressionTyping, OutputTypesAndRefusals) {
  struct Case {
    const char* term;
    const char* answer;  // the type text, or the error's reason
  };
  // Some neighbours are meant to contrast. Two dates subtract to a duration in days but cannot be
  // added; n * 2 widens to int64 while -n stays int32; coalesce(n, i) settles on the wider type;
  // and I + 1 finds column i because names ignore ASCII case.
  const Case cases[] = {
      {"i + 1", "int64"},
      {"n * 2", "int64"},
      {"f / 2", "float64"},
      {"d - d", "duration64(d)"},
      {"d + d", "expected arithmetic operands that share a type, got date32 + date32"},
      {"-n", "int32"},
      {"i > 1 and b", "boolean"},
      {"i and b", "expected a boolean operand in i and b, got int64"},
      {"n like 'a%'", "expected text on both sides of a pattern match, got int32"},
      {"year(s)", "expected a date or a timestamp for year, got utf8"},
      {"year(d)", "int32"},
      {"coalesce(n, i)", "int64"},
      {"case when i > 0 then 'a' else 'b' end", "utf8"},
      {"case when i then 'a' end", "expected a boolean operand in case when i then 'a' end, got int64"},
      {"missing + 1", "expected a column the schema declares, got missing; it has i, f, s, d, b, n"},
      {"I + 1", "int64"},
      {":p + 1", "expected parameter :p to be supplied before typing"},
  };
  for (const Case& c : cases) {
    auto f = type_term(parsed(c.term), root());
    const std::string got = f ? type_text(f->dtype()) : f.error().message();
    // A substring search is used because the message may carry a prefix ahead of the reason, as in
    // "invalid record value at $: expected ...".
    EXPECT_NE(got.find(c.answer), std::string::npos) << c.term << " gave " << got;
  }
}

TEST(ExpressionTyping, ArgumentCountsAreCheckedBeforeArguments) {
  // The grammar refuses a wrong count itself; a term built in code meets the
  // typing check, which counts before typing any argument.
  const Term call = call_term(FunctionRef::of(BuiltinFunction::Lower), {column_term(Text::from_static("nope")), parsed("s")});
  // The first argument names a column that the schema lacks. Were arguments typed first, the error
  // would be about nope and not about the count of 2.
  auto f = type_term(call, root());
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().message().find("expected lower to take 1 to 1 arguments, got 2"), std::string::npos);
  // concat has no real upper limit, so its maximum prints as 2^64 - 1, the largest 64-bit unsigned
  // value.
  const Term none = call_term(FunctionRef::of(BuiltinFunction::Concat), {});
  auto g = type_term(none, root());
  ASSERT_FALSE(g);
  EXPECT_NE(g.error().message().find("expected concat to take 1 to 18446744073709551615 arguments, got 0"),
            std::string::npos);
}

TEST(ExpressionTyping, DecimalArithmeticPrecisionAndScale) {
  auto dec = [](int p, int s) { return *datatype::decimal128_datatype(static_cast<uint8_t>(p), static_cast<int8_t>(s)); };
  // Addition keeps the larger scale, 4, and the larger count of integer digits, 10 - 2 = 8, then
  // adds one digit for a carry: 8 + 4 + 1 = 13.
  EXPECT_EQ(type_text(*arithmetic_result_type(dec(10, 2), ArithmeticOperator::Add, dec(5, 4))), type_text(dec(13, 4)));
  // The 15 digits add up as 8 integer digits of the dividend, 1 more for the divisor's scale, and
  // 6 fractional digits.
  EXPECT_EQ(type_text(*arithmetic_result_type(dec(10, 2), ArithmeticOperator::Div, dec(5, 1))), type_text(dec(15, 6)));
  // The remainder takes the larger scale and integer part like addition but needs no carry digit:
  // 8 + 4 = 12.
  EXPECT_EQ(type_text(*arithmetic_result_type(dec(10, 2), ArithmeticOperator::Rem, dec(5, 4))), type_text(dec(12, 4)));
  // The product would need scale 10 + 30 = 40, more than the 38 digits a decimal128 can hold, so
  // the type is refused rather than rounded.
  EXPECT_FALSE(arithmetic_result_type(dec(38, 10), ArithmeticOperator::Mul, dec(38, 30)));
  // The carry digit would make this 39 digits. Precision stops at 38 and the scale stays 2, so
  // unlike the product above the sum still has a type.
  EXPECT_EQ(type_text(*arithmetic_result_type(dec(38, 2), ArithmeticOperator::Add, dec(38, 2))), type_text(dec(38, 2)));
}

TEST(ExpressionTyping, ColumnsDifferingInCaseAreAmbiguous) {
  Field two = root_of(*arrow::schema({arrow::field("a", arrow::int64()), arrow::field("A", arrow::int64())}));
  // An exact match in spelling does not win: a is ambiguous even though one column is spelled just
  // so.
  auto f = type_term(parsed("a"), two);
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().message().find("expected a to name one column, got a and A; names are matched ignoring ASCII case, so rename one of them"),
            std::string::npos);
  // A wide root resolves through its name index with the same answers.
  arrow::FieldVector wide;
  // Columns c0 to c299 sit at the index their name gives, and C7 is added at 300 so that it
  // clashes only with c7. C150 must then resolve to 150 through case folding.
  for (int i = 0; i < 300; ++i) wide.push_back(arrow::field("c" + std::to_string(i), arrow::int64()));
  wide.push_back(arrow::field("C7", arrow::int64()));
  const Field many = root_of(*arrow::schema(wide));
  EXPECT_EQ(*resolve_column_index("C150", many), 150u);
  auto ambiguous = resolve_column_index("c7", many);
  ASSERT_FALSE(ambiguous);
  EXPECT_NE(ambiguous.error().message().find("got c7 and C7; names are matched ignoring ASCII case, so rename one of them"), std::string::npos);
  auto unknown = resolve_column_index("zz", many);
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message().find("got zz; it has c0, c1, c2"), std::string::npos);
  // Names must match in full: c1 is found at 1 although c10 to c19 and c100 to c199 share its
  // prefix.
  EXPECT_EQ(*resolve_column_index("c1", many), 1u);
  EXPECT_FALSE(resolve_column_index("c1", two));
}

// ---- Binding ------------------------------------------------------------------------

TEST(ExpressionBinding, ParametersFoldingAndCosts) {
  const Term limit = parsed("i > :limit");
  // Passing nullopt means that no parameter values were supplied, which is an error as soon as the
  // term holds a parameter.
  auto unbound = bind_term(limit, root(), std::nullopt);
  ASSERT_FALSE(unbound);
  EXPECT_NE(unbound.error().message().find("expected a value for parameter :limit"), std::string::npos);
  // The value is supplied under LIMIT for a term that says :limit, so parameter names match
  // regardless of letter case, as column names do. After binding the value stands in the term as a
  // plain literal.
  const std::pair<Text, Scalar> values[] = {{Text::from_static("LIMIT"), Scalar::i64(10)}};
  auto bound = bind_term(limit, root(), ParameterValues(values));
  ASSERT_TRUE(bound) << bound.error().message();
  EXPECT_EQ(term_text(bound->term), "i > 10");

  // Folding: 1 + 2 is the literal 3 at cost 0; 1 / 0 stays and fails when
  // evaluated.
  Bound three = bound_of("1 + 2");
  EXPECT_TRUE(three.root.is_literal());
  EXPECT_EQ(three.root.cost, 0u);
  EXPECT_EQ(term_text(three.term), "3");
  Bound zero = bound_of("1 / 0");
  EXPECT_FALSE(zero.root.is_literal());
  // The row has six values, the width of the schema, so that the failure comes from the division
  // and not from the check on the row's length.
  EXPECT_FALSE(eval_bound_row(zero, scalar::serie_scalar_from_values(std::vector<Scalar>(6))));

  // The column keeps the schema's own spelling; operands run cheapest first.
  Bound ordered = bound_of("i > n and B");
  // b costs one column read, 1024, and is moved ahead of i > n, although it was written second.
  // The costlier 2049 is two column reads at 1024 each plus 1 for the cast of n. Evaluation
  // follows this operand order, so it also decides which operand can settle a row first.
  ASSERT_EQ(ordered.root.kind, BoundKind::And);
  EXPECT_EQ(ordered.root.operands[0].kind, BoundKind::Column);
  EXPECT_EQ(ordered.root.operands[0].field.name().view(), "b");
  EXPECT_EQ(ordered.root.operands[0].cost, 1024u);
  EXPECT_EQ(ordered.root.operands[1].cost, 2049u);  // i, and n cast to int64

  // A constant that fits the column's type is converted; one that does not
  // widens the column with an implicit cast.
  Bound fits = bound_of("n = 5");
  // 5 fits int32, so the constant is converted once at binding and the column is read as it is.
  // 5.5 below has no int32 form, so n is cast to float64 instead, and that cast is visible in the
  // term's text.
  EXPECT_EQ(fits.root.operands[0].kind, BoundKind::Column);
  EXPECT_EQ(type_text(fits.root.operands[1].dtype()), "int32");
  Bound widens = bound_of("n = 5.5");
  EXPECT_EQ(widens.root.operands[0].kind, BoundKind::Cast);
  EXPECT_EQ(term_text(widens.term), "cast(n as float64) = 5.5");
}

TEST(ExpressionBinding, PatternsAndNullability) {
  // A pattern without wildcards is rewritten to equality. In the second case the escape turns %
  // into an ordinary character, so 'a!%c' also has no wildcard left and becomes a comparison with
  // 'a%c'.
  EXPECT_EQ(term_text(bound_of("s like 'abc'").term), "s = 'abc'");
  EXPECT_EQ(term_text(bound_of("s like 'a!%c' escape '!'").term), "s = 'a%c'");
  // ilike stays a pattern match even without wildcards, because plain equality would lose its
  // case-insensitive comparison.
  EXPECT_EQ(bound_of("s ilike 'abc'").root.kind, BoundKind::Like);
  EXPECT_EQ(bound_of("s like 'a%'").root.kind, BoundKind::Like);
  const std::string per_row =
      "expected a constant `like` pattern; a pattern that changes per row is a different operation and this grammar "
      "does not spell it";
  EXPECT_NE(bind_error("s like s").find(per_row), std::string::npos);
  EXPECT_NE(bind_error("s ilike s").find(per_row), std::string::npos);
  EXPECT_NE(bind_error("s glob s").find("expected a constant `glob` pattern"), std::string::npos);
  // i and n are both nullable here, yet distinctness treats null as a value to compare and so
  // answers true or false, while i = n turns null when either side is null.
  EXPECT_FALSE(bound_of("i is distinct from n").root.field.nullable());
  EXPECT_TRUE(bound_of("i = n").root.field.nullable());
  EXPECT_TRUE(bound_of("try_cast(s as int64)").root.field.nullable());
  Bound cast = bound_of("cast(i as int32)");
  // One column read at 1024 plus 1 for the cast.
  EXPECT_EQ(cast.root.cost, 1025u);
}

TEST(ExpressionBinding, FilterNeedsABooleanRootAndExplainDrawsTheTree) {
  // bind_term would accept this term, since i + 1 types well as int64. The demand for a boolean
  // root belongs to bind_filter.
  auto filter = bind_filter(parsed("i + 1"), root(), std::nullopt);
  ASSERT_FALSE(filter);
  EXPECT_NE(filter.error().message().find("expected a boolean `where` clause, got int64"), std::string::npos);
  // The pattern holds a double quote on purpose: the drawing puts patterns in double quotes, so it
  // has to be written with a backslash, while the user's own escape character ! is kept and named.
  const Bound b = bound_of("i > 1 and b and s ilike 'a\"!%' escape '!'");
  const std::string drawn = explain_bound_text(b.root, b.schema);
  EXPECT_NE(drawn.find("and : boolean null [cost 1024]"), std::string::npos) << drawn;
  // #4 is the position of b in the schema, not its place among the operands.
  EXPECT_NE(drawn.find("column b #4 : boolean null [cost 1024]"), std::string::npos) << drawn;
  EXPECT_NE(drawn.find("ilike escape '!' \"a\\\"!%\" : boolean null [cost 1024]"), std::string::npos) << drawn;
  EXPECT_NE(drawn.find("literal 1 : int64 not null [cost 0]"), std::string::npos) << drawn;
}

// ---- The row tier -----------------------------------------------------------------------

TEST(ExpressionRowTier, ThreeValuedLogicAndLists) {
  const auto batch = sample_batch();
  struct Case {
    const char* term;
    int64_t row;
    const char* answer;
  };
  // Nulls follow three-valued logic. In row 5, between 0 and null is false because the failed
  // lower bound settles it, while in row 1 the value 5 passes 0 and leaves null. The contradiction
  // i = 1 and i = 2 must still answer null for a null i. Floats are totally ordered: NaN equals
  // itself and exceeds infinity, and -0.0 is below 0.0. In row 0 the guard i <> 0 stops before the
  // division by zero.
  const Case cases[] = {
      {"i in (1, null)", 1, "null"},   // 5 against (1, null)
      {"i in (5, null)", 1, "true"},
      {"i in (1, 2)", 3, "null"},      // null tested
      {"i = 1 and i = 2", 3, "null"},  // simplified into an empty list
      {"i = 1 and i = 2", 0, "false"},
      {"i between 0 and null", 5, "false"},
      {"i between 0 and null", 1, "null"},
      {"i is null", 3, "true"},
      {"i is not null", 3, "false"},
      {"case when b then 1 else 2 end", 2, "2"},
      {"struct(1 as a, 'x' as b)", 0, "[1, x]"},
      {"i <> 0 and 10 / i > 1", 0, "false"},
      {"i <> 0 and 10 / i > 1", 1, "true"},
      {"f = float64 'nan'", 2, "true"},
      {"f > float64 'inf'", 2, "true"},
      {"f < 0.0", 1, "true"},
      {"year(d)", 1, "-1"},
      {"year(d)", 2, "10000"},
      {"truncate(d, 'hour')", 0, "2024-03-05"},
      {"cast(f as int64)", 2, "error: invalid record value at $: expected a whole number, got f64"},
      {"try_cast(f as int64)", 2, "null"},
      {"try_cast(s as int64)", 4, "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(row_answer(bound_of(c.term), *batch, c.row), c.answer) << c.term << " at row " << c.row;
  }
}

TEST(ExpressionRowTier, RowShapesAndColumnIndices) {
  Bound b = bound_of("i + n");
  // Two separate checks are exercised: the row must be a sequence at all, and then its length must
  // equal the schema's six columns even though i + n reads only two of them.
  auto not_serie = eval_bound_row(b, Scalar::i64(1));
  ASSERT_FALSE(not_serie);
  EXPECT_NE(not_serie.error().message().find("expected an ordered sequence of 6 column values, got i64"),
            std::string::npos);
  auto narrow = eval_bound_row(b, scalar::serie_scalar_from_values({Scalar::i64(1), Scalar::i64(2)}));
  ASSERT_FALSE(narrow);
  EXPECT_NE(narrow.error().message().find("expected 6 column values, got 2"), std::string::npos);
  // The answer is sorted and free of duplicates: n comes first and twice in the term, yet the
  // result is 0 for i and then a single 5 for n.
  EXPECT_EQ(column_indices(bound_of("n + i + n").root), (std::vector<uint64_t>{0, 5}));
  // Matching reads unknown as no, and refuses a term that is no predicate.
  const Scalar row = scalar::serie_scalar_from_values(
      {Scalar::null(), Scalar::null(), Scalar::null(), Scalar::null(), Scalar::null(), Scalar::i32(3)});
  // i is null in this row, so i > 0 is null and counts as no match. In the same row n is 3, so the
  // next check matches.
  EXPECT_FALSE(*bound_matches(bound_of("i > 0"), row));
  EXPECT_TRUE(*bound_matches(bound_of("n > 0"), row));
  auto not_predicate = bound_matches(bound_of("n + 1"), row);
  ASSERT_FALSE(not_predicate);
  EXPECT_NE(not_predicate.error().message().find("expected a boolean `where` clause, got int64"), std::string::npos);
  // 1 + 2 was folded to a literal when bound, so no column is left to read.
  EXPECT_FALSE(reads_rows(bound_of("1 + 2").root));
  // A false literal ahead of a column settles the row without reading it.
  BoundTerm guarded;
  // The terms are put together by hand because binding would fold the false literal or reorder the
  // operands, and this check is about evaluation order alone.
  guarded.kind = BoundKind::And;
  guarded.field = field::new_field("x", DataType::of(DataTypeKindTag::Boolean), true);
  BoundTerm no;
  no.kind = BoundKind::Literal;
  no.value = Scalar::boolean(false);
  BoundTerm col;
  col.kind = BoundKind::Column;
  guarded.operands = {no, col};
  EXPECT_TRUE(eval_term(guarded, RowView::none()));
  // With the same operands swapped, the column is evaluated first and fails for want of a row. The
  // evaluator runs operands in the order given and does no sorting of its own.
  guarded.operands = {col, no};
  auto reads = eval_term(guarded, RowView::none());
  ASSERT_FALSE(reads);
  EXPECT_NE(reads.error().message().find("expected a row to read a column from"), std::string::npos);
  // Both keys are constants, but binding accepts the term; the duplicate is found only when a row
  // is evaluated. Six values again satisfy the width check.
  auto dup = eval_bound_row(bound_of("{'a': i, 'a': n}"), scalar::serie_scalar_from_values(std::vector<Scalar>(6)));
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message().find("mapping contains a duplicate key"), std::string::npos);
}

// ---- The two tiers agree -------------------------------------------------------------------

TEST(ExpressionBatchTier, AgreesWithTheRowTier) {
  const auto batch = sample_batch();
  // The list holds failing terms as well as good ones. 10 / i > 1 meets i = 0 in row 0 and cast(f
  // as int64) meets NaN in row 2, so agreement covers errors too.
  const char* const terms[] = {
      "i > 10", "i = 0", "i <> 0 and 10 / i > 1", "i <> 0 or 10 / i > 1", "10 / i > 1",
      "f = 0.0", "f < 0.0", "f <= 0.0", "f > float64 'inf'", "f = float64 'nan'", "f in (0.0, float64 'nan')",
      "f between -1.0 and 1.0", "f is distinct from 0.0", "f is not distinct from null",
      "i in (5, 20)", "i in (1, 2, null)", "i = 1 and i = 2", "i in (0, 9223372036854775807, -9223372036854775807)",
      "i between 0 and 10", "i between 0 and null", "i is null", "i is not null", "not (i > 0)",
      "b and i > 0", "b or i > 0", "not b", "i is distinct from 5", "i is not distinct from 5",
      "s like 'a%'", "s ilike 'é%'", "s like 'abc'", "s like 'x!_y' escape '!'", "s glob 'a*'", "s = 'abc'",
      "s < 'b'", "s in ('abc', 'ÉCOLE')", "lower(s)", "upper(s)", "length(s)", "substring(s, 2)",
      "i * 2 + 1", "i + 1", "i - 1", "n + 1", "n * n", "f * 2.0", "f + 1.0", "f - f", "f / 2.0", "f / 0.0",
      "-i", "i % 3", "coalesce(i, 0)", "case when i > 0 then 'pos' else 'neg' end",
      "cast(f as int64)", "try_cast(f as int64)", "cast(n as int64) = i", "n = 5.5", "year(d)", "month(d)",
      "day(d)", "truncate(d, 'day')", "d > '2024-01-01'", "d between '1970-01-01' and '2024-12-31'",
      "1 + 1", "true", "null",
  };
  for (const char* text : terms) {
    const Bound bound = bound_of(text);
    auto fast = evaluate_bound_batch(bound, *batch);
    auto reference = row_by_row(bound, *batch);
    // The batch tier runs every operand of a junction over every row, so it
    // fails where the row tier's early exit skips a failing operand.
    const bool junction = std::string_view(text).find(" and ") != std::string_view::npos ||
                          std::string_view(text).find(" or ") != std::string_view::npos;
    // Three outcomes are sorted here. If the rows fail, the batch must fail, and outside junctions
    // with the same message. If only the batch fails, that is accepted for junctions: i <> 0 and
    // 10 / i > 1 skips row 0 by rows but may divide by zero over the batch. In all other cases
    // both must succeed. The word test is textual, so a between term counts as a junction through
    // its own and.
    if (!reference || (!fast && junction)) {
      ASSERT_FALSE(fast) << text;
      if (!reference && !junction) {
        EXPECT_EQ(fast.error().message(), reference.error().message()) << text;
      }
      continue;
    }
    ASSERT_TRUE(fast) << text << ": " << fast.error().message();
    // The length matters for constants such as 1 + 1, true and null, which must be spread over all
    // eight rows.
    ASSERT_EQ((*fast)->length(), batch->num_rows()) << text;
    for (int64_t r = 0; r < batch->num_rows(); ++r) {
      EXPECT_EQ(cell_text(**fast, r), cell_text(**reference, r)) << text << " at row " << r;
    }
  }
}

// Predicates grown at random from atoms over every column and joined by
// and/or/not: the batch tier answers each exactly as the row tier does.
std::span<const char* const> predicate_atoms();

std::string random_predicate(std::mt19937& rng, int depth) {
  const auto atoms = predicate_atoms();
  const std::size_t count = atoms.size();
  // At depth 0 only 0 can be drawn, which leads to an atom and ends the recursion. Above that, 1
  // to 3 build a node and 0, 4 and 5 give an atom, so about half the draws stop early. Starting
  // from depth 3, a predicate holds at most 2 * 2 * 2 = 8 atoms.
  std::uniform_int_distribution<int> pick(0, depth > 0 ? 5 : 0);
  switch (pick(rng)) {
    case 1:
      // The parentheses keep the drawn tree intact; without them, and would bind tighter than or
      // and the text would parse into a different shape.
      return "(" + random_predicate(rng, depth - 1) + " and " + random_predicate(rng, depth - 1) + ")";
    case 2:
      return "(" + random_predicate(rng, depth - 1) + " or " + random_predicate(rng, depth - 1) + ")";
    case 3:
      return "not (" + random_predicate(rng, depth - 1) + ")";
    default:
      return atoms[std::uniform_int_distribution<std::size_t>(0, count - 1)(rng)];
  }
}

std::span<const char* const> predicate_atoms() {
  // Static storage lets the returned span outlive the call. Some atoms fail on the sample on
  // purpose, such as the division by i and the cast of f, so that errors also occur inside
  // junctions.
  static const char* const atoms[] = {
      "i > 5", "i <= 0", "i = 20", "i <> 2", "i in (0, 5, null)", "i in (2, 20)", "i between -10 and 10",
      "i is null", "10 / i > 1", "i * 2 > 10", "i + 1 > i", "n > 0", "n * n > 4", "n in (1, 2, 7)",
      "f > 0.0", "f = 0.0", "f < float64 'inf'", "f in (0.0, float64 'nan', null)", "f is not null",
      "f / 2.0 > 0.1", "f between -1.0 and float64 'nan'", "s like 'a%'", "s ilike '%E%'", "s = 'abc'",
      "s >= 'b'", "s in ('abc', 'x_y')", "s is null", "lower(s) = 'abc'", "length(s) > 3",
      "d > '2024-01-01'", "d between '1969-12-31' and '1970-01-02'", "year(d) > 2000", "b", "not b",
      "b is distinct from true", "i is not distinct from n", "coalesce(i, 0) > 0",
      "case when i > 0 then true when f > 0.0 then null else false end", "cast(f as int64) > 0",
      "try_cast(f as int64) > 0",
  };
  return atoms;
}

TEST(ExpressionBatchTier, GeneratedPredicatesAgreeWithTheRowTier) {
  const auto batch = sample_batch();
  // Holds the error that each failing atom gives when run by itself over the rows. It is the full
  // set of messages a combined predicate may fail with.
  std::set<std::string> atom_errors;
  for (const char* atom : predicate_atoms()) {
    auto by_rows = row_by_row(bound_of(atom), *batch);
    if (!by_rows) atom_errors.insert(by_rows.error().message());
  }
  // A fixed seed makes a failure repeatable with the same build; the standard leaves the
  // algorithms of the distributions to the library, so another library may draw other predicates.
  std::mt19937 rng(20261218);
  for (int k = 0; k < 400; ++k) {
    const std::string text = random_predicate(rng, 3);
    const Bound bound = bound_of(text);
    auto fast = evaluate_bound_batch(bound, *batch);
    auto reference = row_by_row(bound, *batch);
    // Failure carries over in one direction only. If some row fails, the batch must fail, but the
    // batch may also fail where the rows succeed, because a row's early exit can skip an operand
    // that the batch still runs.
    if (!reference) {
      ASSERT_FALSE(fast) << text;
    }
    if (!fast) {
      // Every operand runs over the whole batch: the error is the one some
      // atom of the predicate raises over it.
      EXPECT_TRUE(atom_errors.contains(fast.error().message())) << text << ": " << fast.error().message();
      continue;
    }
    ASSERT_TRUE(reference) << text;
    for (int64_t r = 0; r < batch->num_rows(); ++r) {
      ASSERT_EQ(cell_text(**fast, r), cell_text(**reference, r)) << text << " at row " << r;
    }
  }
}

TEST(ExpressionBatchTier, LongListsAndJunctions) {
  // Long in-lists are searched, not scanned per row, in both tiers; a long
  // run of equalities of one column simplifies into one such list.
  const auto batch = sample_batch();
  // Each list is regular apart from its last item: ints are 0, 4, 8 up to 39996, floats are 0.5,
  // 1.5 and so on, and ors compares n with multiples of 7, which hits 0 and 7 in the sample.
  std::string ints = "i in (";
  std::string texts = "s in (";
  std::string floats = "f in (";
  std::string ors;
  for (int k = 0; k < 10000; ++k) {
    const std::string sep = k == 0 ? "" : ", ";
    ints += sep + std::to_string(k * 4);
    texts += sep + "'t" + std::to_string(k) + "'";
    floats += sep + std::to_string(k) + ".5";
    ors += (k == 0 ? "" : " or ") + std::string("n = ") + std::to_string(k * 7);
  }
  // Each closing item is out of order with the rest and equals one sample value, so a search that
  // relied on the list arriving sorted would miss it.
  ints += ", -7)";
  texts += ", 'abc')";
  floats += ", -0.0)";
  for (const std::string& text : {ints, texts, floats, ors}) {
    const Bound bound = bound_of(text);
    auto fast = evaluate_bound_batch(bound, *batch);
    auto reference = row_by_row(bound, *batch);
    ASSERT_TRUE(fast);
    ASSERT_TRUE(reference);
    EXPECT_TRUE((*fast)->Equals(**reference)) << text.substr(0, 40);
  }
  // Agreement alone would pass if both tiers were wrong in the same way, so a few answers are also
  // pinned to known values.
  auto hits = evaluate_bound_batch(bound_of(ints), *batch);
  EXPECT_EQ(cell_text(**hits, 0), "true");   // 0
  EXPECT_EQ(cell_text(**hits, 2), "true");   // -7
  EXPECT_EQ(cell_text(**hits, 1), "false");  // 5
  EXPECT_EQ(cell_text(**hits, 3), "null");
  auto signed_zero = evaluate_bound_batch(bound_of(floats), *batch);
  EXPECT_EQ(cell_text(**signed_zero, 0), "false");  // 0.0 is not -0.0
  EXPECT_EQ(cell_text(**signed_zero, 1), "true");
}

TEST(ExpressionBatchTier, DateFieldsOfDatesAndDatetimes) {
  using T = std::optional<int64_t>;
  // Seconds since 1970. 1,709,635,633 falls on 2024-03-05, 253,402,300,800 is the first second of
  // year 10000, and -62,167,219,201 is the last second of year -1. -1 checks that times before
  // 1970 round down to the previous day.
  const std::vector<T> seconds = {T(0), T(-1), T(1'709'635'633), std::nullopt, T(INT64_MAX), T(INT64_MIN),
                                  T(253'402'300'800), T(-62'167'219'201)};
  // For the timestamps, scale is the number of units in a second: 1 or 1000. For date64 it is the
  // 86,400,000 milliseconds of a day, and the seconds are first reduced to whole days.
  auto column_of = [&](const std::shared_ptr<arrow::DataType>& type, int64_t scale) {
    std::unique_ptr<arrow::ArrayBuilder> builder;
    EXPECT_TRUE(arrow::MakeBuilder(arrow::default_memory_pool(), type, &builder).ok());
    for (const T& v : seconds) {
      if (!v) {
        EXPECT_TRUE(builder->AppendNull().ok());
        continue;
      }
      // The bounds are tested by division so that the product itself cannot overflow. A value that
      // does not fit is used unscaled, so INT64_MAX stays INT64_MAX as a millisecond count.
      int64_t count = (*v > INT64_MAX / scale || *v < INT64_MIN / scale) ? *v : *v * scale;
      // date64 holds whole days only: the extremes become the farthest days.
      if (scale == 86'400'000) {
        // Flooring turns -1 second into day -1, or -86,400,000 ms; truncation would give day 0.
        // The other branch also takes the year-10000 value, as it exceeds INT64_MAX / scale =
        // 106,751,991,167: it is read as milliseconds and cut to 2932 whole days, 253,324,800,000.
        count = (*v > INT64_MAX / scale || *v < INT64_MIN / scale) ? count / scale * scale
                                                                   : temporal::div_floor(*v, 86'400) * scale;
      }
      EXPECT_TRUE(builder->AppendScalar(**arrow::MakeScalar(type, count)).ok());
    }
    std::shared_ptr<arrow::Array> out;
    EXPECT_TRUE(builder->Finish(&out).ok());
    return out;
  };
  // The same list of counts is read in UTC, without a zone, in New York time and as dates. Second
  // 0 is 19:00 on 1969-12-31 in New York, so even the year depends on the zone.
  auto schema = arrow::schema({arrow::field("u", arrow::timestamp(arrow::TimeUnit::SECOND, "UTC")),
                               arrow::field("m", arrow::timestamp(arrow::TimeUnit::MILLI)),
                               arrow::field("z", arrow::timestamp(arrow::TimeUnit::SECOND, "America/New_York")),
                               arrow::field("e", arrow::date64())});
  auto batch = arrow::RecordBatch::Make(
      schema, 8,
      {column_of(schema->field(0)->type(), 1), column_of(schema->field(1)->type(), 1000),
       column_of(schema->field(2)->type(), 1), column_of(schema->field(3)->type(), 86'400'000)});
  const Field dated = root_of(*schema);
  for (const char* column : {"u", "m", "z", "e"}) {
    for (const char* field : {"year", "month", "day", "hour"}) {
      const std::string text = std::string(field) + "(" + column + ")";
      const Bound bound = bound_of(text, dated);
      auto fast = evaluate_bound_batch(bound, *batch);
      auto reference = row_by_row(bound, *batch);
      ASSERT_TRUE(fast) << text << ": " << fast.error().message();
      ASSERT_TRUE(reference) << text;
      for (int64_t r = 0; r < 8; ++r) EXPECT_EQ(cell_text(**fast, r), cell_text(**reference, r)) << text << " " << r;
    }
  }
  // These fixed answers tie the agreement above to real calendar years, including one before year
  // 0 and one with five digits.
  auto years = evaluate_bound_batch(bound_of("year(u)", dated), *batch);
  EXPECT_EQ(cell_text(**years, 1), "1969");
  EXPECT_EQ(cell_text(**years, 6), "10000");
  EXPECT_EQ(cell_text(**years, 7), "-1");
}

TEST(ExpressionBatchTier, RowsBeyondOneSliceKeepTheirOrder) {
  arrow::Int64Builder b;
  const int64_t rows = 150'000;
  for (int64_t r = 0; r < rows; ++r) ASSERT_TRUE(b.Append(r).ok());
  std::shared_ptr<arrow::Array> x;
  ASSERT_TRUE(b.Finish(&x).ok());
  auto schema = arrow::schema({arrow::field("x", arrow::int64())});
  auto batch = arrow::RecordBatch::Make(schema, rows, {x});
  // The remainder runs by rows; its answers come back in row order.
  auto answer = evaluate_bound_batch(bound_of("x % 7", root_of(*schema)), *batch);
  ASSERT_TRUE(answer);
  ASSERT_EQ((*answer)->length(), rows);
  // Value() reads the cell without a null check, which holds here because x has no nulls and 7 is
  // not zero.
  const auto& values = static_cast<const arrow::Int64Array&>(**answer);
  // The probes sit at both ends, on either side of 65,536 and just past 131,072, where slices
  // joined in the wrong order would show. Since x equals its row number, each answer must be r %
  // 7.
  for (int64_t r : {int64_t{0}, int64_t{65'535}, int64_t{65'536}, int64_t{131'073}, rows - 1}) {
    EXPECT_EQ(values.Value(r), r % 7) << r;
  }
}

TEST(ExpressionBatchTier, DecimalsAgreeWithTheRowTier) {
  auto type = arrow::decimal128(12, 2);
  arrow::Decimal128Builder b(type);
  // 9999999999.99 and its negative use all 12 digits of the type, so m + 1 has to be computed in a
  // wider decimal.
  for (const char* v : {"0.00", "-0.01", "12.50", "9999999999.99", "-9999999999.99", "3.10"}) {
    ASSERT_TRUE(b.Append(arrow::Decimal128(v)).ok());
  }
  ASSERT_TRUE(b.AppendNull().ok());
  std::shared_ptr<arrow::Array> m;
  ASSERT_TRUE(b.Finish(&m).ok());
  auto schema = arrow::schema({arrow::field("m", type)});
  auto batch = arrow::RecordBatch::Make(schema, 7, {m});
  // This local hides the root() function and must be passed to bound_of, whose default schema has
  // no column m.
  const Field root = root_of(*schema);
  // 3.1 and 3.10 must compare as equal whatever their written scale. 3.105 has one more fractional
  // digit than the column, so it cannot be fitted to scale 2 without changing its value; 3.10 must
  // not come out greater than it.
  for (const char* text : {"m > 3.1", "m = 12.5", "m <= 0", "m in (3.1, 0, null)", "m between -1 and 12.5",
                           "m is distinct from 3.10", "m + 1 > 13", "coalesce(m, 0) = 0", "m > 3.105"}) {
    const Bound bound = bound_of(text, root);
    auto fast = evaluate_bound_batch(bound, *batch);
    auto reference = row_by_row(bound, *batch);
    ASSERT_TRUE(fast) << text << ": " << fast.error().message();
    ASSERT_TRUE(reference) << text;
    for (int64_t r = 0; r < 7; ++r) EXPECT_EQ(cell_text(**fast, r), cell_text(**reference, r)) << text << " " << r;
  }
}

TEST(ExpressionBatchTier, KernelsRunWithoutAnyPythonImport) {
  // This binary never imports pyarrow.compute: the kernels the tier calls are
  // registered by the tier itself.
  ASSERT_TRUE(ensure_compute_kernels());
  auto values = column<arrow::Int64Builder, int64_t>({1, 2, 3});
  auto set = column<arrow::Int64Builder, int64_t>({2});
  arrow::compute::SetLookupOptions options(set);
  // CallFunction finds kernels by name in Arrow's global registry, so this call and the one below
  // fail if registration was left out.
  auto found = arrow::compute::CallFunction("is_in", {values}, &options);
  ASSERT_TRUE(found.ok()) << found.status().ToString();
  auto sum = arrow::compute::CallFunction("add_checked", {values, values});
  ASSERT_TRUE(sum.ok()) << sum.status().ToString();
}

TEST(ExpressionBatchTier, FiltersMasksAndColumnLookup) {
  const auto batch = sample_batch();
  // The positive values are 5, INT64_MAX, 20 and 2. The null in row 3 becomes false in the mask
  // rather than staying null, which is why the null count is 0.
  auto mask = filter_mask(bound_of("i > 0"), *batch);
  ASSERT_TRUE(mask);
  EXPECT_EQ((*mask)->null_count(), 0);
  EXPECT_EQ((*mask)->true_count(), 4);
  auto kept = filter_batch(bound_of("i > 0"), batch);
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)->num_rows(), 4);
  // When every row is kept, the very same batch is returned, as the pointer comparison shows. This
  // holds for the constant true and also for the term below, which is true in each row.
  auto all = filter_batch(bound_of("true"), batch);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->get(), batch.get());
  auto every = filter_batch(bound_of("i is null or i is not null"), batch);
  ASSERT_TRUE(every);
  EXPECT_EQ(every->get(), batch.get());
  // Keeping nothing is still a success and gives a batch with zero rows.
  auto none = filter_batch(bound_of("i > 0 and i < 0"), batch);
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)->num_rows(), 0);
  // bound_of does not ask for a boolean, so filter_mask has to refuse the type itself.
  auto not_boolean = filter_mask(bound_of("i + 1"), *batch);
  ASSERT_FALSE(not_boolean);
  EXPECT_EQ(not_boolean.error().message(),
            "incompatible Arrow record schema: expected a boolean term to filter with, got int64");

  // Columns found by name in any letter case and order, extras ignored.
  auto reordered = arrow::RecordBatch::Make(
      arrow::schema({arrow::field("extra", arrow::int64()), arrow::field("N", arrow::int32()),
                     arrow::field("I", arrow::int64())}),
      8, {batch->column(0), batch->column(5), batch->column(0)});
  auto same = evaluate_bound_batch(bound_of("i > n"), *reordered);
  auto original = evaluate_bound_batch(bound_of("i > n"), *batch);
  ASSERT_TRUE(same) << same.error().message();
  ASSERT_TRUE(original) << original.error().message();
  EXPECT_TRUE((*same)->Equals(**original));
  // s is absent from the reordered batch, and the lookup fails by naming it rather than treating
  // the column as null.
  auto missing = evaluate_bound_batch(bound_of("s = 'a'"), *reordered);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "incompatible Arrow record schema: expected the batch to carry column s");

  // The term reads no column, so the length of 8 can only come from the batch.
  auto constant = evaluate_bound_batch(bound_of("upper('a')"), *batch);
  ASSERT_TRUE(constant);
  EXPECT_EQ((*constant)->length(), 8);
}

// A reader whose second pull fails.
class FailingReader final : public arrow::RecordBatchReader {
 public:
  // The batch must not be null, since schema() reads it. It stays held after being handed out, so
  // the schema remains available once reading has failed.
  explicit FailingReader(std::shared_ptr<arrow::RecordBatch> first) : first_(std::move(first)) {}
  std::shared_ptr<arrow::Schema> schema() const override { return first_->schema(); }
  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* out) override {
    // The first pull succeeds and each later one fails, so the reader never signals a normal end
    // of stream.
    if (pulls_++ == 0) {
      *out = first_;
      return arrow::Status::OK();
    }
    return arrow::Status::IOError("the source went away");
  }

 private:
  std::shared_ptr<arrow::RecordBatch> first_;
  int pulls_ = 0;
};

TEST(ExpressionBatchAdapters, ReadersOfOneBatchAndDrains) {
  const auto batch = sample_batch();
  // Draining a reader of a single batch gives back that batch itself, with no concatenation. The
  // temporary reader lives until the end of this statement, long enough for the drain.
  auto one = drain_reader_to_batch(*batch_as_reader(batch));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->get(), batch.get());

  // The middle slice is empty and row 2 is left out, so the joined batch has 2 + 0 + 5 = 7 rows
  // and must equal rows 0 to 1 followed by rows 3 to 7.
  auto three = arrow::RecordBatchReader::Make({batch->Slice(0, 2), batch->Slice(2, 0), batch->Slice(3, 5)});
  ASSERT_TRUE(three.ok());
  auto joined = drain_reader_to_batch(**three);
  ASSERT_TRUE(joined);
  EXPECT_EQ((*joined)->num_rows(), 7);
  EXPECT_TRUE((*joined)->column(0)->Equals(*arrow::Concatenate({batch->column(0)->Slice(0, 2), batch->column(0)->Slice(3, 5)}).ValueOrDie()));

  // With no batches there is nothing to take a schema from, so it is passed in, and the empty
  // result must still carry it.
  auto none = arrow::RecordBatchReader::Make({}, batch_schema());
  ASSERT_TRUE(none.ok());
  auto empty = drain_reader_to_batch(**none);
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->num_rows(), 0);
  EXPECT_TRUE((*empty)->schema()->Equals(*batch_schema()));

  FailingReader failing(batch);
  auto failed = drain_reader_to_batch(failing);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("the source went away"), std::string::npos);

  // The second argument is the verb put into the message: "expected a struct array to filter".
  auto not_struct = struct_array_batch(batch->column(0), "filter");
  ASSERT_FALSE(not_struct);
  EXPECT_NE(not_struct.error().message().find("expected a struct array to filter, got int64"), std::string::npos);
  // The sharing check at the end compares buffer 2 of the utf8 column. In Arrow's layout buffer 0
  // is validity, 1 the offsets and 2 the characters, so equal pointers mean the text was not
  // copied.
  auto as_struct = arrow::StructArray::Make(batch->columns(), batch->schema()->fields());
  ASSERT_TRUE(as_struct.ok());
  auto back = struct_array_batch(*as_struct, "filter");
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)->num_rows(), 8);
  // The columns are shared, not copied.
  EXPECT_EQ((*back)->column(2)->data()->buffers[2].get(), batch->column(2)->data()->buffers[2].get());
}

TEST(ExpressionBatchAdapters, FilterReadersPullLazily) {
  const auto batch = sample_batch();
  auto source = batch_as_reader(batch);
  // A filter that is constantly true adds no wrapper: the source reader itself comes back.
  EXPECT_EQ(filter_reader(bound_of("true"), source).get(), source.get());
  auto filtered = filter_reader(bound_of("i > 0"), batch_as_reader(batch));
  auto drained = drain_reader_to_batch(*filtered);
  ASSERT_TRUE(drained);
  EXPECT_EQ((*drained)->num_rows(), 4);
  // Building the filter over a failing source succeeds, and so does the first pull. The error
  // appears only on the second pull, so a reader that fetched ahead would break this test.
  auto broken = filter_reader(bound_of("i > 0"), std::make_shared<FailingReader>(batch));
  std::shared_ptr<arrow::RecordBatch> first;
  ASSERT_TRUE(broken->ReadNext(&first).ok());
  EXPECT_EQ(first->num_rows(), 4);
  EXPECT_FALSE(broken->ReadNext(&first).ok());
}

// ---- User functions over rows and batches ------------------------------------------------

int g_batch_calls = 0;
// A global, because the batch caller is installed as a plain function pointer and cannot capture a
// test's local state.
int64_t g_answer_rows_short = 0;

// Doubling is done in int64, so twice INT32_MAX gives 4,294,967,294 here, where the 32-bit batch
// version below wraps.
Result<Scalar> twice_row(const UserFunction&, std::span<const Scalar> args) {
  if (args[0].is_null()) return Scalar::null();
  return Scalar::i64(static_cast<int64_t>(args[0].as_i128()) * 2);
}

// Answers int32 (the call declares int64, so the answer is converted), and
// one row short when asked to.
Result<Serie> twice_batch(const UserFunction&, std::span<const Serie> args, uint64_t rows) {
  ++g_batch_calls;
  arrow::Int32Builder b;
  // The shortfall is added to r instead of being subtracted from rows, since unsigned subtraction
  // would wrap if rows were the smaller. With 8 rows and 1 short, r runs from 0 to 6.
  for (uint64_t r = 0; r + static_cast<uint64_t>(g_answer_rows_short) < rows; ++r) {
    auto v = serie::serie_get(args[0], r);
    if (!v || v->is_null()) {
      EXPECT_TRUE(b.AppendNull().ok());
    } else {
      // Narrowing to 32 bits wraps at the extremes: INT32_MAX doubled becomes -2 and INT32_MIN
      // doubled becomes 0.
      EXPECT_TRUE(b.Append(static_cast<int32_t>(v->as_i128() * 2)).ok());
    }
  }
  std::shared_ptr<arrow::Array> out;
  EXPECT_TRUE(b.Finish(&out).ok());
  auto s = arrow_bridge::serie_from_arrow_array(field::new_field("out", DataType::of(DataTypeKindTag::Int32), true), out);
  if (!s) return Error::invalid_record(Text::from_static("$"), Text::from_static("test column"));
  return std::move(*s);
}

TEST(ExpressionUserCalls, OncePerBatchAndOncePerRowAgree) {
  ASSERT_TRUE(register_user_function(std::make_shared<const UserFunction>(
      UserFunction{Text::from_static("t.twice"), field::new_field("returns", DataType::of(DataTypeKindTag::Int64), true),
                   {field::new_field("x", DataType::of(DataTypeKindTag::Int64), true)}, false, nullptr})));
  set_user_function_row_caller(&twice_row);
  const auto batch = sample_batch();
  // n holds small values: twice n fits 32 bits except at its extremes.
  const Bound plain = bound_of("t.twice(n)");
  // The count error for a user function differs in wording from that of the built-in functions,
  // and it too comes from typing, before any caller runs.
  auto too_many = type_term(call_term(FunctionRef::user(Text::from_static("t.twice")), {parsed("n"), parsed("n")}), root());
  ASSERT_FALSE(too_many);
  EXPECT_NE(too_many.error().message().find("expected t.twice to take 1, got 2 argument(s)"), std::string::npos);
  set_user_function_batch_caller(&twice_batch);
  // Reset just before the measured evaluation, so the count of 1 shows that all eight rows went
  // through a single call.
  g_batch_calls = 0;
  const Bound small = bound_of("t.twice(n) < 100");
  auto once = evaluate_bound_batch(small, *batch);
  ASSERT_TRUE(once) << once.error().message();
  EXPECT_EQ(g_batch_calls, 1);
  auto reference = row_by_row(small, *batch);
  ASSERT_TRUE(reference);
  for (int64_t r = 0; r < batch->num_rows(); ++r) {
    // Row 1 holds INT32_MAX: the wrapped -2 is below 100 while the row tier's 4,294,967,294 is
    // not. Row 5 holds INT32_MIN, whose doubled value wraps as well.
    if (r == 1 || r == 5) continue;  // the test's 32-bit answer wraps at n's extremes
    EXPECT_EQ(cell_text(**once, r), cell_text(**reference, r)) << r;
  }
  // A guarded call: rows the first operand settles never reach the function
  // in the row tier, and the batch answers as the rows do.
  auto guarded = evaluate_bound_batch(bound_of("n is not null and t.twice(n) > 2"), *batch);
  ASSERT_TRUE(guarded);

  g_answer_rows_short = 1;
  auto short_answer = evaluate_bound_batch(plain, *batch);
  // Restored before the assertions, because a failing ASSERT leaves the test at once and would
  // otherwise keep the shortfall set.
  g_answer_rows_short = 0;
  ASSERT_FALSE(short_answer);
  EXPECT_EQ(short_answer.error().message(),
            "incompatible Arrow record schema: user function t.twice answered 7 rows for a batch of 8");

  // plain was bound while the function was registered, yet evaluating it now fails, so the
  // function is looked up by name at each evaluation and not held by the bound term.
  ASSERT_TRUE(unregister_user_function("t.twice"));
  auto gone = evaluate_bound_batch(plain, *batch);
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().message().find("expected a registered function for t.twice"), std::string::npos);
  // The callers outlive this test, so both are cleared to keep later code from running the test's
  // functions.
  set_user_function_batch_caller(nullptr);
  set_user_function_row_caller(nullptr);
}

// A where step over a column that holds no serie of structs is refused by
// the batch tier with the kind of column it found, whether the bound step
// declares no serie or the batch's column holds elements of another kind.
TEST(ExpressionBatchTier, WhereStepsNeedASerieOfStructs) {
  auto element = arrow::struct_({arrow::field("p", arrow::int64())});
  auto schema = arrow::schema({arrow::field("t", arrow::list(element))});
  Bound bound = bound_of("t[p > 1]", root_of(*schema));
  // The edits below reach into operands[0] and steps[0], so the shape of the bound term is checked
  // first.
  ASSERT_EQ(bound.root.kind, BoundKind::Path);
  ASSERT_EQ(bound.root.steps.size(), 1u);

  arrow::ListBuilder numbers(arrow::default_memory_pool(), std::make_shared<arrow::Int64Builder>());
  // Append() on the list builder opens a new list, and values then added to its value builder
  // belong to that list. The column is one row holding [2].
  ASSERT_TRUE(numbers.Append().ok());
  ASSERT_TRUE(static_cast<arrow::Int64Builder*>(numbers.value_builder())->Append(2).ok());
  auto number_lists = numbers.Finish();
  ASSERT_TRUE(number_lists.ok());
  auto numbers_schema = arrow::schema({arrow::field("t", arrow::list(arrow::int64()))});
  auto batch = arrow::RecordBatch::Make(numbers_schema, 1, {*number_lists});
  // The step still expects structs; the column it reads holds numbers.
  Bound over_numbers = bound;
  // The schema and the column operand's field are changed together to match the batch, so the only
  // mismatch left is between the step and the elements it finds.
  over_numbers.schema = root_of(*numbers_schema);
  over_numbers.root.operands[0].field = over_numbers.schema.dtype().struct_fields()[0];
  auto of_numbers = evaluate_bound_batch(over_numbers, *batch, ColumnCheck::Done);
  ASSERT_FALSE(of_numbers);
  EXPECT_EQ(of_numbers.error().message(),
            "incompatible Arrow record schema: expected a serie of structs to keep elements of, got a serie of int64");

  // Starts from the altered copy and changes only the step's declared type to a plain int64. The
  // message must then name int64 itself and not a serie of int64, which tells the two refusals
  // apart.
  Bound not_a_serie = over_numbers;
  not_a_serie.root.steps[0].field = field::new_field("t", DataType::of(DataTypeKindTag::Int64), true);
  auto refused = evaluate_bound_batch(not_a_serie, *batch, ColumnCheck::Done);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "incompatible Arrow record schema: expected a serie of structs to keep elements of, got int64");
}

}  // namespace
}  // namespace kestrum::expression
