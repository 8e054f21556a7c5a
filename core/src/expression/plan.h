#pragma once
// Plans and expressions. A Plan holds the sections of one read or write:
// what it creates, where and how it writes, what it selects, where it reads
// from, which rows it keeps, in which order and how many. An Expression is
// what one piece of expression text is: a lone select, a lone where, a plan,
// or a sequence of expressions applied one after the other.
//
// Values: builders answer new values; the terms and selectors inside share
// their lists, so copies are cheap. Any thread may read one at once.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/expression/explain.h"
#include "kestrum/expression/selector.h"
#include "kestrum/expression/term.h"
#include "kestrum/field/field.h"
#include "kestrum/metadata/metadata.h"
#include "kestrum/uri/uri.h"

namespace kestrum::expression {

using Properties = std::vector<std::pair<Text, Text>>;

// A place a plan creates, writes or reads: a URL, or a catalog path of names
// that means something only beneath the handle the plan is given to.
struct Target {
  std::variant<std::vector<Text>, uri::Url> location;
  Properties properties;

  bool is_url() const noexcept { return location.index() == 1; }
  const uri::Url& url() const { return std::get<1>(location); }
  const std::vector<Text>& parts() const { return std::get<0>(location); }
  friend bool operator==(const Target& a, const Target& b) noexcept;
};

// A target's `with` properties may not choose a program, a file, an
// endpoint, a proxy, a profile or whom to trust: those come from the options
// mapping and the environment only. The first such property is refused at
// "$.with.{name}".
Status check_target_properties(const Properties& properties);
// The URL a target names: a URL as it is; a catalog path beneath `base`, one
// path segment per name (a name that is "." or ".." or holds "/" is
// refused); a catalog path without a base is refused at "$.from".
Result<uri::Url> resolve_location(const Target& target, const std::optional<uri::Url>& base);

enum class WriteVerb : uint8_t { Insert, Overwrite, Upsert, Delete };
// "insert into", "insert overwrite", "upsert into", "delete from".
std::string_view write_verb_text(WriteVerb verb) noexcept;
// "insert", "insert overwrite", "upsert", "delete".
std::string_view write_verb_short_text(WriteVerb verb) noexcept;
// "insert", "overwrite", "upsert", "delete".
std::string_view write_verb_wire_name(WriteVerb verb) noexcept;

struct Write {
  WriteVerb verb = WriteVerb::Insert;
  std::optional<Target> target;
  Selector merge_by;
  friend bool operator==(const Write& a, const Write& b) noexcept;
};

struct Ordering {
  Term term;
  bool descending = false;
  bool nulls_first = false;
  friend bool operator==(const Ordering& a, const Ordering& b) noexcept {
    return a.term == b.term && a.descending == b.descending && a.nulls_first == b.nulls_first;
  }
};

struct Plan;
// No source, a target, or a nested plan.
using PlanSource = std::variant<std::monostate, Target, std::shared_ptr<const Plan>>;

struct Plan {
  std::optional<Target> create;
  std::optional<Selector> schema;
  metadata::Metadata root_metadata;
  std::optional<Write> write;
  Selector selector;
  PlanSource from;
  Term filter = bool_term(true);
  std::vector<Ordering> order_by;
  std::optional<uint64_t> limit;
  std::optional<uint64_t> offset;

  bool has_source() const noexcept { return from.index() != 0; }
  const Target* source_target() const noexcept { return std::get_if<Target>(&from); }
  const Plan* source_plan() const noexcept {
    const auto* p = std::get_if<std::shared_ptr<const Plan>>(&from);
    return p == nullptr ? nullptr : p->get();
  }
  friend bool operator==(const Plan& a, const Plan& b) noexcept;
};

Plan default_plan();
bool plan_is_empty(const Plan& p);
bool plan_is_identity(const Plan& p);
// The last name of a catalog-path `create` target, else "row".
Text plan_root_name(const Plan& p);
std::vector<Text> plan_columns(const Plan& p);
std::vector<Text> plan_parameters(const Plan& p);
// None when the read needs every stored column: `select *`, and a
// `select * exclude (...)` without the stored root to list. Otherwise the
// plan's columns; for exclusions, every stored column of `root` but the
// excluded ones, then the plan's columns.
std::optional<std::vector<Text>> plan_read_columns(const Plan& p, const Field* root = nullptr);
// A default plan with this plan's select, where, order by, limit and offset.
Plan plan_read_sections(const Plan& p);
Status check_plan_budget(const Plan& p);
// The root the `create` schema declares, or nothing without one.
Result<std::optional<Field>> plan_declared_root(const Plan& p);
Result<Field> plan_published_root(const Plan& p, const Field& root);
Result<DataType> plan_output_datatype(const Plan& p, const DataType& input);
Plan plan_with_merge_by(Plan p, Selector keys);
Plan plan_from_field(const Field& field);
Plan plan_simplify(const Plan& p);
// The plan a Selector stands for.
Plan plan_from_selector(Selector s);
Plan plan_from_filter(Term filter);

// ---- Expressions -------------------------------------------------------------------

enum class ExpressionKind : uint8_t { Selector, Filter, Plan, Sequence };

// One of its four kinds, held alone: a sequence of many short statements
// costs a small slot per statement. What another kind asks for answers the
// empty value of its kind (`select *`, `true`, the default plan, no steps).
class Expression {
 public:
  Expression() = default;
  explicit Expression(Selector s);
  static Expression filter(Term t);
  explicit Expression(Plan p);
  static Expression sequence(std::vector<Expression> steps);

  ExpressionKind kind() const noexcept { return static_cast<ExpressionKind>(value_.index()); }
  const Selector& selector() const noexcept;
  const Term& filter_term() const noexcept;
  const Plan& plan() const noexcept;
  // The steps of a sequence; a one-element list of itself otherwise.
  std::vector<Expression> steps() const;
  const std::vector<Expression>& sequence_steps() const noexcept;

  friend bool operator==(const Expression& a, const Expression& b) noexcept;

 private:
  // In the order of ExpressionKind.
  std::variant<Selector, Term, std::shared_ptr<const Plan>, std::shared_ptr<const std::vector<Expression>>> value_;
};

// The smallest expression that says what the plan says.
Expression plan_into_expression(const Plan& p);
// One plan for an expression, or the fold refusal at "$.plan".
Result<Plan> fold_expression(const Expression& e);
Result<Plan> plan_from_scalar(const Scalar& value);
Result<Expression> expression_from_scalar(const Scalar& value);
bool expression_is_identity(const Expression& e);
Status check_expression_budget(const Expression& e);
Result<DataType> expression_output_datatype(const Expression& e, const DataType& input);
Result<Field> expression_published_root(const Expression& e, const Field& root);
std::vector<Text> expression_columns(const Expression& e);
// The top-level columns of its input the expression can touch at all, when
// it publishes nothing but what it computes from them: a projection list
// (with a filter, order and row bounds over it) whose paths all start at a
// column. None when it may need every column (`select *`, exclusions, a bare
// filter, a source, schema or write of its own).
std::optional<std::vector<Text>> expression_input_columns(const Expression& e);
// Whether the expression answers each batch of a stream from that batch
// alone, off the interpreter: selectors and filters and sequences of them,
// none calling a user function. A plan does not (its row bounds and order
// run across batches).
bool expression_maps_batches(const Expression& e);
std::vector<Text> expression_parameters(const Expression& e);
Expression expression_simplify(const Expression& e);

// ---- Text and trees -------------------------------------------------------------
// The plain text carries a target's secrets (it reads back into the same
// plan); with `masked`, a URL's credentials and the values of secret-named
// properties read "***", for every place a plan is shown.

// A catalog path's names joined by "." (quoted where the grammar would not
// read them back as a location), or a URL as a single-quoted text.
void write_location_text(std::string& out, const Target& t, bool masked = false);
// The location, then " with (name = 'value', ...)" when there are properties.
void write_target_text(std::string& out, const Target& t, bool masked = false);
std::string target_text(const Target& t, bool masked = false);
void write_plan_text(std::string& out, const Plan& p, bool masked = false);
std::string plan_text(const Plan& p, bool masked = false);
// "select ...", "where ...", a plan's text, or the steps joined by "; ".
std::string expression_text(const Expression& e, bool masked = false);
// Whether some target of the plan (nested plans included) holds a secret.
bool plan_holds_secret(const Plan& p);
bool expression_holds_secret(const Expression& e);
// Trees are shown, so their targets are masked.
ExplainNode explain_plan(const Plan& p);
std::vector<ExplainNode> explain_projections(const Selector& s);
ExplainNode explain_selector(const Selector& s);
ExplainNode explain_expression(const Expression& e);

}  // namespace kestrum::expression
