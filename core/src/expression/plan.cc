/*
 * Implements the operations on plans and expressions, where an expression holds a selector, a
 * filter term, a plan or a sequence of steps. Host values enter through `expression_from_scalar`
 * or `plan_from_scalar`; `fold_expression` turns an expression into one plan, and
 * `plan_into_expression` picks a simpler kind again where the plan allows it. The `expression_`
 * functions switch on the kind, hand the work to the matching selector, term or plan function, and
 * walk a sequence step by step. Typing starts from the input row type: the filter is checked
 * against it, then the selector, or a declared schema in their place, decides the output type.
 * Plans and step lists sit behind shared pointers to const, so simplifying builds new values
 * instead of editing held ones.
 */
#include "kestrum/expression/plan.h"

#include <string>
#include <utility>

#include "kestrum/error/try.h"
#include "kestrum/error/quoted.h"
#include "kestrum/expression/errors.h"
#include "kestrum/uri/escape.h"
#include "kestrum/uri/path.h"
#include "kestrum/expression/parse.h"
#include "kestrum/expression/simplify.h"
#include "kestrum/expression/statement.h"
#include "kestrum/expression/typing.h"
#include "kestrum/datatype/children.h"
#include "kestrum/scalar/render.h"
#include "kestrum/string/fold.h"
#include "kestrum/value/canonical/struct_root.h"

namespace kestrum::expression {

namespace {

// Column names that differ only in ASCII case count as one, and the first spelling wins: appending
// `ID` to [`id`] leaves [`id`]. The list stays in order of first appearance.
void plan_append_once(std::vector<Text>& out, const Text& name) {
  for (const Text& n : out) {
    if (string::equal_ignoring_ascii_case(n.view(), name.view())) return;
  }
  out.push_back(name);
}

// The byte-exact counterpart, used for parameter names: `id` and `ID` both stay in the list.
void plan_append_exact(std::vector<Text>& out, const Text& name) {
  for (const Text& n : out) {
    if (n.view() == name.view()) return;
  }
  out.push_back(name);
}

// Compares position by position, so the same pairs in another order are unequal: `a=1, b=2`
// differs from `b=2, a=1`. The size test first keeps the index valid for both lists.
bool same_properties(const Properties& a, const Properties& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].first.view() != b[i].first.view() || a[i].second.view() != b[i].second.view()) return false;
  }
  return true;
}

// Wraps a bare data type as a root field, because the typing functions take a field. The name is
// the same `row` that `plan_root_name` falls back to.
Field plan_row_field(const DataType& dtype) { return Field(Text::from_static("row"), dtype, false); }

// Empty metadata returns before the update, so the root keeps exactly what it had.
Status merge_root_metadata(Field& root, const metadata::Metadata& m) {
  if (m.empty()) return {};
  return field::update_metadata(root, m.entries());
}

}  // namespace

// ---- Targets and writes ---------------------------------------------------------

Status check_target_properties(const Properties& properties) {
  // Refuses a target that sets a property from the table below. The first match in property order
  // ends the check; its error is placed at `$.with.<name>` with the caller's own spelling, and the
  // property's value is left out of the message.
  struct Chosen {
    std::string_view name;
    std::string_view what;
  };
  // Names here must be written in folded form, lower case with underscores, since they are
  // compared with the folded property name; an entry with a dash or a capital would never match.
  // The second text completes the error message.
  static constexpr Chosen kChosen[] = {
      {"credential_process", "program"}, {"signer", "program"},
      {"config_file", "file"}, {"shared_credentials_file", "file"},
      {"web_identity_token_file", "file"}, {"federated_token_file", "file"},
      {"host", "endpoint"}, {"endpoint", "endpoint"}, {"endpoint_url", "endpoint"},
      {"endpoint_url_s3", "endpoint"}, {"sts_endpoint", "endpoint"},
      {"ec2_metadata_endpoint", "endpoint"}, {"metadata_host", "endpoint"},
      {"authority_host", "endpoint"}, {"sso_start_url", "endpoint"},
      {"proxy", "proxy"}, {"https_proxy", "proxy"}, {"http_proxy", "proxy"},
      {"profile", "profile"}, {"source_profile", "profile"},
      {"credential_source", "profile"}, {"sso_session", "profile"},
      {"ca_bundle", "trust store"}, {"ca_file", "trust store"}, {"ca_path", "trust store"},
  };
  for (const auto& [name, value] : properties) {
    std::string folded;
    // Folding maps `-` to `_` and adds 32 to ASCII capitals (`A` is 65, `a` is 97), so
    // `Config-File` is compared as `config_file`. Other bytes pass through unchanged.
    for (char c : name.view()) folded += c == '-' ? '_' : static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    for (const Chosen& chosen : kChosen) {
      if (folded != chosen.name) continue;
      std::string reason = "expected a property a plan's target may set, got ";
      reason.append(name.view()).append(", which chooses a ").append(chosen.what);
      reason += " - that comes from the options mapping and the environment only";
      return Error::invalid_record(Text::from_lossy("$.with." + std::string(name.view())), Text::from_lossy(reason));
    }
  }
  return {};
}

// A URL target is returned as it is and the base is ignored. A catalog path needs a base and is
// joined onto it one part at a time, each part going beneath the result of the one before.
Result<uri::Url> resolve_location(const Target& target, const std::optional<uri::Url>& base) {
  if (target.is_url()) return target.url();
  if (!base) {
    std::string reason = "expected a URL, or a base to resolve `";
    write_location_text(reason, target);
    reason += "` against; a catalog path names a handle only through the one it is given to";
    return Error::invalid_record(Text::from_static("$.from"), Text::from_lossy(reason));
  }
  uri::Uri current = base->uri();
  for (const Text& part : target.parts()) {
    std::string_view name = part.view();
    // Each part has to name exactly one child. An empty part or `.` would not descend, `..` would
    // climb out of the base, and a slash would make several segments. The test reads the raw part,
    // before escaping changes its characters.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
      std::string reason = "expected a catalog path segment beneath its base, got ";
      write_quoted(reason, name);
      return Error::invalid_record(Text::from_static("$.from"), Text::from_lossy(reason));
    }
    // Escaping keeps characters with a meaning in URLs, such as `?` or `#`, inside the path
    // segment instead of letting them end the path.
    Text escaped = uri::percent_encode_component(part);
    KS_ASSIGN_OR_RETURN(current, uri::join_path(current, escaped.view()));
  }
  return current.into_url();
}

// Once the alternatives are known to match, reading the URL or the parts of `b` is valid wherever
// it is valid for `a`. Parts compare by exact bytes, and the order of properties counts.
bool operator==(const Target& a, const Target& b) noexcept {
  if (a.location.index() != b.location.index()) return false;
  if (a.is_url()) {
    if (!(a.url() == b.url())) return false;
  } else {
    const auto& x = a.parts();
    const auto& y = b.parts();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (x[i].view() != y[i].view()) return false;
    }
  }
  return same_properties(a.properties, b.properties);
}

// The words that stand before the target in a statement. The switch has no default, so a value
// outside the enumerators reaches the last line and reads as an insert; the two functions below do
// the same.
std::string_view write_verb_text(WriteVerb verb) noexcept {
  switch (verb) {
    case WriteVerb::Insert: return "insert into";
    case WriteVerb::Overwrite: return "insert overwrite";
    case WriteVerb::Upsert: return "upsert into";
    case WriteVerb::Delete: return "delete from";
  }
  return "insert into";
}

// The verb without its `into` or `from`. Overwrite keeps both words here, which is the one
// difference from the wire names below.
std::string_view write_verb_short_text(WriteVerb verb) noexcept {
  switch (verb) {
    case WriteVerb::Insert: return "insert";
    case WriteVerb::Overwrite: return "insert overwrite";
    case WriteVerb::Upsert: return "upsert";
    case WriteVerb::Delete: return "delete";
  }
  return "insert";
}

std::string_view write_verb_wire_name(WriteVerb verb) noexcept {
  switch (verb) {
    case WriteVerb::Insert: return "insert";
    case WriteVerb::Overwrite: return "overwrite";
    case WriteVerb::Upsert: return "upsert";
    case WriteVerb::Delete: return "delete";
  }
  return "insert";
}

bool operator==(const Write& a, const Write& b) noexcept {
  return a.verb == b.verb && a.target == b.target && a.merge_by == b.merge_by;
}

// Compares the plain sections first and the source last. A nested source plan is compared by
// content through recursion, so two plans holding separate but equal copies are equal.
bool operator==(const Plan& a, const Plan& b) noexcept {
  if (!(a.create == b.create && a.schema == b.schema && a.root_metadata.entries() == b.root_metadata.entries() &&
        a.write == b.write && a.selector == b.selector && a.filter == b.filter && a.order_by == b.order_by &&
        a.limit == b.limit && a.offset == b.offset)) {
    return false;
  }
  // With equal alternatives, a source found in `a` is also there in `b`, which makes the
  // dereferences below valid. Two plans without a source reach the final `true`.
  if (a.from.index() != b.from.index()) return false;
  if (const Target* t = a.source_target()) return *t == *b.source_target();
  if (const Plan* p = a.source_plan()) return *p == *b.source_plan();
  return true;
}

// ---- Plan operations ------------------------------------------------------------

Plan default_plan() { return Plan{}; }

// Stricter than `plan_is_identity`: a source, a schema or root metadata also makes a plan
// non-empty.
bool plan_is_empty(const Plan& p) {
  return !p.create && !p.schema && p.root_metadata.empty() && !p.write && p.selector.is_all() && !p.has_source() &&
         is_always_true(p.filter) && p.order_by.empty() && !p.limit && !p.offset;
}

// Looks only at the sections named here. A plan that does nothing but name a source is therefore
// an identity without being empty.
bool plan_is_identity(const Plan& p) {
  return !p.write && !p.create && p.selector.is_all() && is_always_true(p.filter) && p.order_by.empty() && !p.limit &&
         !p.offset;
}

// Takes the last part of a catalog path to create: [`sales`, `orders`] gives `orders`. A URL, an
// empty path or no create section gives `row`.
Text plan_root_name(const Plan& p) {
  if (p.create && !p.create->is_url() && !p.create->parts().empty()) return p.create->parts().back();
  return Text::from_static("row");
}

// Collects names from the filter, the selector, the order keys and the merge keys, in that order.
// With a filter on `b` and a selector reading `a` and `B`, the answer is [`b`, `a`], because `B`
// is already present.
std::vector<Text> plan_columns(const Plan& p) {
  std::vector<Text> out;
  for (const Text& n : referenced_column_names(p.filter)) plan_append_once(out, n);
  for (const Text& n : p.selector.read_columns()) plan_append_once(out, n);
  for (const Ordering& k : p.order_by) {
    for (const Text& n : referenced_column_names(k.term)) plan_append_once(out, n);
  }
  if (p.write) {
    for (const Text& n : p.write->merge_by.read_columns()) plan_append_once(out, n);
  }
  return out;
}

// Filter parameters come first, followed by those the selector adds.
std::vector<Text> plan_parameters(const Plan& p) {
  std::vector<Text> out;
  for (const Text& n : term_parameters(p.filter)) plan_append_exact(out, n);
  for (const Text& n : p.selector.parameters()) plan_append_exact(out, n);
  return out;
}

// No value means the read cannot be narrowed to a list, which is different from an empty list.
// That is the answer for a selector that takes everything, and for one with only exclusions when
// no struct root is given to expand it against.
std::optional<std::vector<Text>> plan_read_columns(const Plan& p, const Field* root) {
  if (p.selector.is_all()) return std::nullopt;
  if (p.selector.projections().empty()) {
    // Exclusions only: the read still needs every column it publishes.
    if (root == nullptr || root->dtype().tag() != datatype::DataTypeKindTag::Struct) return std::nullopt;
    std::vector<Text> out;
    // The dereference relies on an exclusions-only selector expanding to plain columns. With a
    // root of `a`, `b`, `c`, an exclusion of `c` and a filter on `c`, this loop gives [`a`, `b`]
    // and the next one adds `c`, since the filter still has to read it.
    for (const Projection& c : expand_projections(p.selector, *root)) plan_append_once(out, *as_column(c.term));
    for (const Text& n : plan_columns(p)) plan_append_once(out, n);
    return out;
  }
  return plan_columns(p);
}

// Leaves create, schema, root metadata, write and source at their defaults, so the result
// describes only what is done to rows already at hand.
Plan plan_read_sections(const Plan& p) {
  Plan out;
  out.selector = p.selector;
  out.filter = p.filter;
  out.order_by = p.order_by;
  out.limit = p.limit;
  out.offset = p.offset;
  return out;
}

// Each section is held to the limits separately, with no total across them, and the first failure
// is returned. Recursion covers a source plan at each level of nesting.
Status check_plan_budget(const Plan& p) {
  if (p.schema) KS_TRY(p.schema->check_budget());
  if (p.write) KS_TRY(p.write->merge_by.check_budget());
  KS_TRY(p.selector.check_budget());
  KS_TRY(check_expression_limits(p.filter));
  for (const Ordering& k : p.order_by) KS_TRY(check_expression_limits(k.term));
  if (const Plan* nested = p.source_plan()) KS_TRY(check_plan_budget(*nested));
  return {};
}

// Success with no value means that the plan declares no schema. The null argument resolves the
// schema without an input root; `plan_published_root` passes the real one.
Result<std::optional<Field>> plan_declared_root(const Plan& p) {
  if (!p.schema) return std::optional<Field>();
  KS_ASSIGN_OR_RETURN(Field root, selector_declared_root(*p.schema, nullptr, plan_root_name(p)));
  KS_TRY(merge_root_metadata(root, p.root_metadata));
  return std::optional<Field>(std::move(root));
}

// With a schema, the declared root is the answer, named by `plan_root_name` and given the plan's
// metadata. Without one, the answer is a copy of the input root with its data type replaced.
Result<Field> plan_published_root(const Plan& p, const Field& root) {
  if (p.schema) {
    KS_ASSIGN_OR_RETURN(Field declared, selector_declared_root(*p.schema, &root, plan_root_name(p)));
    KS_TRY(merge_root_metadata(declared, p.root_metadata));
    return declared;
  }
  // Only selecting or filtering needs named columns, so a plan that does neither skips this check
  // and accepts a root that is not a struct.
  if (!p.selector.is_all() || !is_always_true(p.filter)) KS_TRY(check_struct_input(root));
  KS_ASSIGN_OR_RETURN(DataType out, plan_output_datatype(p, root.dtype()));
  Field answer = root;
  KS_TRY(field::set_field_dtype(answer, std::move(out)));
  return answer;
}

namespace {

// The filter must type as a predicate against the row of `dtype`.
Status check_filter_types(const Term& filter, const DataType& dtype) {
  // A filter that is always true asks nothing of the row, so the struct requirement below does not
  // apply to it.
  if (is_always_true(filter)) return {};
  Field row = plan_row_field(dtype);
  KS_TRY(value::struct_root_fields(row));
  // The limits come before typing, so `type_term` is not handed a term beyond them.
  KS_TRY(check_expression_limits(filter));
  KS_ASSIGN_OR_RETURN(Field f, type_term(filter, row));
  return check_where_boolean(f);
}

}  // namespace

// A schema settles the type on its own. Otherwise the filter can only add an error, because
// dropping rows leaves their type unchanged, and the selector computes the result from the same
// input type the filter saw.
Result<DataType> plan_output_datatype(const Plan& p, const DataType& input) {
  if (p.schema) {
    Field row = plan_row_field(input);
    KS_ASSIGN_OR_RETURN(Field declared, selector_declared_root(*p.schema, &row, plan_root_name(p)));
    return declared.dtype();
  }
  KS_TRY(check_filter_types(p.filter, input));
  return selector_output_datatype(p.selector, input);
}

// Keys turn the plan's write into an upsert, creating a write with a default target if there was
// none and keeping an existing target. Without keys, an upsert is removed together with its
// target, while a write with another verb stays as it was.
Plan plan_with_merge_by(Plan p, Selector keys) {
  if (!keys.projections().empty()) {
    if (!p.write) p.write = Write{};
    p.write->verb = WriteVerb::Upsert;
    p.write->merge_by = std::move(keys);
    return p;
  }
  if (p.write && p.write->verb == WriteVerb::Upsert) p.write.reset();
  return p;
}

// The field's type becomes the schema, and its name a one-part catalog path to create. The name
// `row` is skipped because `plan_root_name` falls back to it, so the name reads back either way.
Plan plan_from_field(const Field& field) {
  Plan p;
  p.schema = selector_from_field(field);
  p.root_metadata = field.metadata_map();
  if (field.name().view() != "row") p.create = Target{std::vector<Text>{field.name()}, {}};
  return p;
}

// Works on a copy, so sections without terms carry over unchanged. A nested plan is replaced by a
// new object, because the held one is const and may be shared with other plans.
Plan plan_simplify(const Plan& p) {
  Plan out = p;
  if (out.schema) out.schema = out.schema->simplify();
  if (out.write) out.write->merge_by = out.write->merge_by.simplify();
  out.selector = p.selector.simplify();
  if (const Plan* nested = p.source_plan()) out.from = std::make_shared<const Plan>(plan_simplify(*nested));
  out.filter = simplify_term(p.filter);
  for (Ordering& k : out.order_by) k.term = simplify_term(k.term);
  return out;
}

Plan plan_from_selector(Selector s) {
  Plan p;
  p.selector = std::move(s);
  return p;
}

Plan plan_from_filter(Term filter) {
  Plan p;
  p.filter = std::move(filter);
  return p;
}

// ---- Expressions ----------------------------------------------------------------

Expression::Expression(Selector s) : value_(std::in_place_index<0>, std::move(s)) {}

// Alternatives are chosen by position: 0 selector, 1 filter, 2 plan, 3 sequence. The accessors
// below look up the same numbers, so reordering the variant means changing both sides.
Expression Expression::filter(Term t) {
  Expression e;
  e.value_.emplace<1>(std::move(t));
  return e;
}

// Copies of the expression share this one immutable plan.
Expression::Expression(Plan p) : value_(std::in_place_index<2>, std::make_shared<const Plan>(std::move(p))) {}

Expression Expression::sequence(std::vector<Expression> steps) {
  // A sequence inside a sequence runs its steps in the same order as if they
  // stood in the outer one, and its text ("a; b; c") cannot tell the two
  // apart: hold it flat, so what is built reads back equal.
  bool nested = false;
  for (const Expression& step : steps) nested = nested || step.kind() == ExpressionKind::Sequence;
  if (nested) {
    std::vector<Expression> flat;
    flat.reserve(steps.size());
    // One level of unpacking is enough, because a sequence built here is already flat: [a, [b, c],
    // d] becomes [a, b, c, d]. Inner steps are copied since their list is const and may be shared;
    // other steps are moved. An empty inner sequence adds nothing.
    for (Expression& step : steps) {
      if (step.kind() != ExpressionKind::Sequence) {
        flat.push_back(std::move(step));
        continue;
      }
      for (const Expression& inner : step.sequence_steps()) flat.push_back(inner);
    }
    steps = std::move(flat);
  }
  Expression e;
  e.value_.emplace<3>(std::make_shared<const std::vector<Expression>>(std::move(steps)));
  return e;
}

// Asking for the wrong kind gives a default selector rather than failing, so callers that need to
// tell the difference must check the kind first. The static object is deliberately not deleted,
// which keeps returned references valid during program exit.
const Selector& Expression::selector() const noexcept {
  static const Selector* const all = new Selector();
  const Selector* s = std::get_if<0>(&value_);
  return s != nullptr ? *s : *all;
}

// For other kinds the answer is the literal `true`, a filter that keeps each row.
const Term& Expression::filter_term() const noexcept {
  static const Term* const always = new Term(bool_term(true));
  const Term* t = std::get_if<1>(&value_);
  return t != nullptr ? *t : *always;
}

// For other kinds the answer is the empty plan. The double dereference goes through the variant
// slot and then the shared pointer.
const Plan& Expression::plan() const noexcept {
  static const Plan* const none = new Plan(default_plan());
  const auto* p = std::get_if<2>(&value_);
  return p != nullptr ? **p : *none;
}

// For other kinds the list is empty, so a loop over it does nothing; `steps` instead gives the
// expression itself as a single step.
const std::vector<Expression>& Expression::sequence_steps() const noexcept {
  static const auto* const none = new std::vector<Expression>();
  const auto* s = std::get_if<3>(&value_);
  return s != nullptr ? **s : *none;
}

std::vector<Expression> Expression::steps() const {
  if (kind() == ExpressionKind::Sequence) return sequence_steps();
  return {*this};
}

// Different kinds are unequal even when they act alike, such as the filter `true` and a selector
// that takes everything.
bool operator==(const Expression& a, const Expression& b) noexcept {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ExpressionKind::Selector: return a.selector() == b.selector();
    case ExpressionKind::Filter: return a.filter_term() == b.filter_term();
    case ExpressionKind::Plan: return a.plan() == b.plan();
    case ExpressionKind::Sequence: return a.sequence_steps() == b.sequence_steps();
  }
  return false;
}

// A create, schema, write or source section needs a full plan, and so do an order, a limit or an
// offset. Of the rest, a selector alone becomes a selector and a filter alone a filter; both
// together stay a plan. An empty plan becomes a selector, because that test comes first.
Expression plan_into_expression(const Plan& p) {
  if (p.create || p.schema || p.write || p.has_source()) return Expression(p);
  const bool uncut = p.order_by.empty() && !p.limit && !p.offset;
  if (uncut && is_always_true(p.filter)) return Expression(p.selector);
  if (uncut && p.selector.is_all()) return Expression::filter(p.filter);
  return Expression(p);
}

// A sequence folds only when it fits a plan's fixed order, filter and then selector. [filter,
// selector] folds; [selector, filter] is refused, because a plan's filter reads the input row and
// not the selector's output. A plan used as a step is refused too, and an empty sequence gives the
// empty plan.
Result<Plan> fold_expression(const Expression& e) {
  switch (e.kind()) {
    case ExpressionKind::Plan: return e.plan();
    case ExpressionKind::Filter: return plan_from_filter(e.filter_term());
    case ExpressionKind::Selector: return plan_from_selector(e.selector());
    case ExpressionKind::Sequence: break;
  }
  Plan p;
  for (const Expression& step : e.sequence_steps()) {
    // The selector slot is free while it still takes everything, so a second real selector falls
    // through to the error.
    if (step.kind() == ExpressionKind::Selector && p.selector.is_all()) {
      p.selector = step.selector();
      continue;
    }
    // Needs both slots free: a filter already set would be overwritten, and a selector already set
    // would have to run first.
    if (step.kind() == ExpressionKind::Filter && is_always_true(p.filter) && p.selector.is_all()) {
      p.filter = step.filter_term();
      continue;
    }
    std::string reason = "expected one plan, got a sequence that `";
    reason += expression_text(step);
    reason += "` cannot fold into; apply the sequence to a stream instead";
    return Error::invalid_record(Text::from_static("$.plan"), Text::from_lossy(reason));
  }
  return p;
}

// Text is parsed as an expression and then folded, so a filter or a short sequence is accepted as
// a plan. Booleans and lists are refused here, although `expression_from_scalar` takes them.
Result<Plan> plan_from_scalar(const Scalar& value) {
  if (std::optional<std::string_view> text = scalar::scalar_text(value)) {
    KS_ASSIGN_OR_RETURN(Expression e, parse_expression_text(*text));
    return fold_expression(e);
  }
  if (value.is_null()) return default_plan();
  return Error::invalid_record(Text::from_static("$"),
                               Text::from_lossy("expected the text of a plan or null, got " +
                                                scalar::scalar_compact_text(value)));
}

namespace {

Result<Expression> expression_from_scalar_at(const Scalar& value, uint32_t depth) {
  if (std::optional<std::string_view> text = scalar::scalar_text(value)) return parse_expression_text(*text);
  // A null of boolean type is kept out so that it reaches the null case below and gives the
  // default expression.
  if (value.kind() == scalar::ScalarKind::Boolean && !value.is_null()) {
    return Expression::filter(bool_term(value.as_bool()));
  }
  if (value.is_null()) return Expression();
  // Depth counts lists inside lists. A list at the limit skips this branch and ends in the error
  // below, which bounds the recursion.
  if (scalar::is_serie_kind(value.kind()) && depth < kMaxTermDepth) {
    std::vector<Expression> steps;
    for (const Scalar& item : value.serie_items()) {
      KS_ASSIGN_OR_RETURN(Expression e, expression_from_scalar_at(item, depth + 1));
      steps.push_back(std::move(e));
    }
    // A list of one item is that item, so its kind is kept. An empty list becomes an empty
    // sequence, which counts as an identity.
    if (steps.size() == 1) return std::move(steps.front());
    return Expression::sequence(std::move(steps));
  }
  return Error::invalid_record(
      Text::from_static("$"),
      Text::from_lossy("expected the text of an expression, a sequence of steps, a boolean, or null, got " +
                       scalar::scalar_compact_text(value)));
}

}  // namespace

Result<Expression> expression_from_scalar(const Scalar& value) { return expression_from_scalar_at(value, 0); }

// A sequence is an identity when each of its steps is, which holds for an empty one.
bool expression_is_identity(const Expression& e) {
  switch (e.kind()) {
    case ExpressionKind::Selector: return e.selector().is_all();
    case ExpressionKind::Filter: return is_always_true(e.filter_term());
    case ExpressionKind::Plan: return plan_is_identity(e.plan());
    case ExpressionKind::Sequence:
      for (const Expression& s : e.sequence_steps()) {
        if (!expression_is_identity(s)) return false;
      }
      return true;
  }
  return false;
}

// Steps of a sequence are checked one at a time, each against its own limits, and the first
// failure stops the walk.
Status check_expression_budget(const Expression& e) {
  switch (e.kind()) {
    case ExpressionKind::Selector: return e.selector().check_budget();
    case ExpressionKind::Filter: return check_expression_limits(e.filter_term());
    case ExpressionKind::Plan: return check_plan_budget(e.plan());
    case ExpressionKind::Sequence:
      for (const Expression& s : e.sequence_steps()) KS_TRY(check_expression_budget(s));
      return {};
  }
  return {};
}

// In a sequence, the output type of one step is the input type of the next. After a step that
// selects only `a`, a filter on `b` is typed against a row without `b`. An empty sequence returns
// the input type.
Result<DataType> expression_output_datatype(const Expression& e, const DataType& input) {
  switch (e.kind()) {
    case ExpressionKind::Selector: return selector_output_datatype(e.selector(), input);
    case ExpressionKind::Filter:
      KS_TRY(check_filter_types(e.filter_term(), input));
      return input;
    case ExpressionKind::Plan: return plan_output_datatype(e.plan(), input);
    case ExpressionKind::Sequence: {
      DataType current = input;
      for (const Expression& s : e.sequence_steps()) {
        KS_ASSIGN_OR_RETURN(current, expression_output_datatype(s, current));
      }
      return current;
    }
  }
  return input;
}

// Plans take their own route because a schema can replace the whole root. For the other kinds the
// answer is a copy of the input root with only its data type changed.
Result<Field> expression_published_root(const Expression& e, const Field& root) {
  if (e.kind() == ExpressionKind::Plan) return plan_published_root(e.plan(), root);
  if ((e.kind() == ExpressionKind::Selector && !e.selector().is_all()) ||
      (e.kind() == ExpressionKind::Filter && !is_always_true(e.filter_term()))) {
    KS_TRY(check_struct_input(root));
  }
  KS_ASSIGN_OR_RETURN(DataType out, expression_output_datatype(e, root.dtype()));
  Field answer = root;
  KS_TRY(field::set_field_dtype(answer, std::move(out)));
  return answer;
}

// For a sequence only the first step counts, since later steps read what it produces and not the
// input. The list holds names the expression mentions and does not promise that they suffice;
// `expression_input_columns` answers that.
std::vector<Text> expression_columns(const Expression& e) {
  switch (e.kind()) {
    case ExpressionKind::Selector: return e.selector().read_columns();
    case ExpressionKind::Filter: return referenced_column_names(e.filter_term());
    case ExpressionKind::Plan: return plan_columns(e.plan());
    case ExpressionKind::Sequence:
      if (e.sequence_steps().empty()) return {};
      return expression_columns(e.sequence_steps().front());
  }
  return {};
}

namespace {

// Whether every path of the term starts at a top-level column by name.
bool paths_start_at_columns(const Term& t) {
  // Walks with an explicit stack instead of recursion. A term without paths, such as a literal,
  // passes.
  std::vector<const TermNode*> stack{&t.node()};
  while (!stack.empty()) {
    const TermNode* n = stack.back();
    stack.pop_back();
    if (n->kind == TermKind::Path) {
      // An empty path is the root, meaning the whole row, so no list of columns can stand for it.
      if (n->segments().empty() || n->segments()[0].kind() != SegmentKind::Field) return false;
      for (const FieldSegment& s : n->segments()) {
        // A where segment carries a predicate with paths of its own, which this walk does not
        // descend into, so the path is turned down instead.
        if (s.kind() == SegmentKind::Where) return false;
      }
      continue;
    }
    for (const Term& c : n->children()) stack.push_back(&c.node());
  }
  return true;
}

// Whether the term calls a user function anywhere, where predicates of its
// paths included.
bool calls_user_function(const Term& t) {
  std::vector<const TermNode*> stack{&t.node()};
  while (!stack.empty()) {
    const TermNode* n = stack.back();
    stack.pop_back();
    if (n->kind == TermKind::Function && n->function().is_user) return true;
    // `for_each_child` also reaches the where predicates inside paths, which the `children` loop
    // used in the walk above does not cover.
    for_each_child(*n, [&](const Term& c) { stack.push_back(&c.node()); });
  }
  return false;
}

// Without projections the selector takes the whole row or all but some columns, so naming its
// inputs needs the root's field list.
bool projections_start_at_columns(const Selector& s) {
  if (s.projections().empty()) return false;
  for (const Projection& p : s.projections()) {
    if (!paths_start_at_columns(p.term)) return false;
  }
  return true;
}

}  // namespace

// A returned list is enough to compute the expression; no value means the input must not be
// narrowed. For a sequence the first step decides, because later steps see only its output.
std::optional<std::vector<Text>> expression_input_columns(const Expression& e) {
  switch (e.kind()) {
    case ExpressionKind::Selector:
      if (!projections_start_at_columns(e.selector())) return std::nullopt;
      return e.selector().read_columns();
    // A filter passes whole rows on, so columns it never mentions are still part of its output.
    case ExpressionKind::Filter: return std::nullopt;
    case ExpressionKind::Plan: {
      const Plan& p = e.plan();
      // Only a plan made of selector, filter, order and bounds qualifies, and each term in those
      // sections must then name its columns directly.
      if (p.create || p.schema || p.write || p.has_source() || !p.root_metadata.entries().empty()) return std::nullopt;
      if (!projections_start_at_columns(p.selector) || !paths_start_at_columns(p.filter)) return std::nullopt;
      for (const Ordering& k : p.order_by) {
        if (!paths_start_at_columns(k.term)) return std::nullopt;
      }
      return plan_columns(p);
    }
    case ExpressionKind::Sequence:
      if (e.sequence_steps().empty()) return std::nullopt;
      return expression_input_columns(e.sequence_steps().front());
  }
  return std::nullopt;
}

// A user function anywhere in the terms gives false, and one such step is enough for a sequence. A
// plan gives false even if it holds only a selector, so `plan_into_expression` can change the
// answer by choosing a simpler kind.
bool expression_maps_batches(const Expression& e) {
  switch (e.kind()) {
    case ExpressionKind::Selector:
      for (const Projection& p : e.selector().projections()) {
        if (calls_user_function(p.term)) return false;
      }
      return true;
    case ExpressionKind::Filter: return !calls_user_function(e.filter_term());
    case ExpressionKind::Plan: return false;
    case ExpressionKind::Sequence:
      for (const Expression& step : e.sequence_steps()) {
        if (!expression_maps_batches(step)) return false;
      }
      return true;
  }
  return false;
}

// Unlike columns, parameters are gathered from each step of a sequence, as no step produces them
// for the next. Repeated names are kept once, by exact spelling.
std::vector<Text> expression_parameters(const Expression& e) {
  switch (e.kind()) {
    case ExpressionKind::Selector: return e.selector().parameters();
    case ExpressionKind::Filter: return term_parameters(e.filter_term());
    case ExpressionKind::Plan: return plan_parameters(e.plan());
    case ExpressionKind::Sequence: {
      std::vector<Text> out;
      for (const Expression& s : e.sequence_steps()) {
        for (const Text& n : expression_parameters(s)) plan_append_exact(out, n);
      }
      return out;
    }
  }
  return {};
}

// The kind stays the same: a plan that simplifies to a bare selector is still a plan, and steps
// that do nothing remain in their sequence.
Expression expression_simplify(const Expression& e) {
  switch (e.kind()) {
    case ExpressionKind::Selector: return Expression(e.selector().simplify());
    case ExpressionKind::Filter: return Expression::filter(simplify_term(e.filter_term()));
    case ExpressionKind::Plan: return Expression(plan_simplify(e.plan()));
    case ExpressionKind::Sequence: {
      std::vector<Expression> steps;
      for (const Expression& s : e.sequence_steps()) steps.push_back(expression_simplify(s));
      return Expression::sequence(std::move(steps));
    }
  }
  return e;
}

}  // namespace kestrum::expression
