/*
 * Holds projections and selectors as values and works out what they publish against a root field.
 * A selector is either a list of projections or a star with optional exclusions; the star is
 * expanded into bare columns only once a root is known. Each projection is then typed against that
 * root, its declared settings are laid over the typed field, and the fields are gathered into a
 * struct whose names must differ ignoring ASCII case. The same values can be built from fields or
 * scalars and written back as text.
 */
#include "kestrum/expression/selector.h"

#include <algorithm>
#include <new>
#include <string>
#include <unordered_set>
#include <utility>

#include "kestrum/datatype/children.h"
#include "kestrum/datatype/partition.h"
#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"
#include "kestrum/expression/parse.h"
#include "kestrum/expression/simplify.h"
#include "kestrum/expression/statement.h"
#include "kestrum/expression/text.h"
#include "kestrum/expression/transform.h"
#include "kestrum/expression/typing.h"
#include "kestrum/datatype/words.h"
#include "kestrum/metadata/metadata.h"
#include "kestrum/scalar/render.h"
#include "kestrum/string/fold.h"
#include "kestrum/value/canonical/struct_root.h"

namespace kestrum::expression {

namespace {

bool selector_same_name(std::string_view a, std::string_view b) { return string::equal_ignoring_ascii_case(a, b); }

// Names met so far, compared ignoring ASCII case: pairwise while few, by a
// hash set of the lower-cased names beyond that, so long lists cost time in
// proportion to their length.
class CaselessNames {
 public:
  // Whether `name` was new (it is then held).
  bool insert(std::string_view name) {
    // The check runs before either container changes, so a repeated name leaves the holder as it
    // was, still with the spelling first met.
    if (contains(name)) return false;
    if (set_.empty() && few_.size() < 16) {
      few_.emplace_back(name);
      return true;
    }
    // Once names are held, just one container is in use: few_ for up to 16 names, set_ after that.
    // The 17th distinct name moves the 16 earlier ones over; an empty set_ is what tells
    // `contains` to scan few_, so leaving names behind in few_ would hide them.
    if (set_.empty()) {
      for (const std::string& n : few_) set_.insert(lowered(n));
      few_.clear();
    }
    set_.insert(lowered(name));
    return true;
  }
  bool contains(std::string_view name) const {
    if (set_.empty()) {
      for (const std::string& n : few_) {
        if (selector_same_name(n, name)) return true;
      }
      return false;
    }
    return set_.contains(lowered(name));
  }

 private:
  // Folds ASCII letters alone, with other bytes kept, so that set lookups agree with the pairwise
  // comparison of selector_same_name. A different folding would make the answer depend on how many
  // names are held.
  static std::string lowered(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return out;
  }
  std::vector<std::string> few_;  // copies: the names' owners may move
  std::unordered_set<std::string> set_;
};

// Keeps the first spelling and the order of first appearance: a, B, A gives a, B. Each call scans
// the whole list.
void selector_append_once(std::vector<Text>& out, const Text& name) {
  for (const Text& n : out) {
    if (selector_same_name(n.view(), name.view())) return;
  }
  out.push_back(name);
}

// The error's path is the repeated name itself, such as `$.total`, while `what` says which kind of
// item published it.
Error selector_twice_error(const Text& name, std::string_view what) {
  std::string reason = "expected every ";
  reason.append(what).append(" to publish its own name, got ");
  write_quoted(reason, name.view());
  reason.append(" twice");
  return Error::invalid_record(Text::from_lossy("$." + std::string(name.view())), Text::from_lossy(reason));
}

Field selector_row_of(const DataType& dtype) { return Field(Text::from_static("row"), dtype, false); }

Status selector_merge_metadata(Field& field, const metadata::Metadata& declared) {
  if (declared.empty()) return {};
  return field::update_metadata(field, declared.entries());
}

}  // namespace

// ---- Projection -------------------------------------------------------------------

Projection Projection::column(Text name) {
  Projection p;
  p.term = column_term(std::move(name));
  return p;
}

bool Projection::is_bare_column() const { return as_column(term).has_value(); }

// The shared empty settings that stand in when a projection declares nothing. The object is never
// deleted, so references to it stay valid even while other statics are destroyed at exit.
const Projection::Declared& Projection::nothing_declared() noexcept {
  static const Declared* none = new Declared();
  return *none;
}

Projection::Declared& Projection::declared_mut() {
  if (!declared_) declared_ = std::make_unique<Declared>();
  return *declared_;
}

// Frees the settings once all four are unset, so a projection that declares nothing holds no
// allocation. Each setter calls this last; a reference from declared_mut must not be used
// afterwards, because its object may be gone.
void Projection::settle() noexcept {
  if (declared_ && !declared_->alias && !declared_->dtype && !declared_->nullable && declared_->metadata.empty()) {
    declared_.reset();
  }
}

void Projection::set_alias(std::optional<Text> alias) {
  // Clearing a setting that was never declared returns here, since declared_mut would otherwise
  // allocate settings just for settle to free them. The other setters do the same.
  if (!alias && !declared_) return;
  declared_mut().alias = std::move(alias);
  settle();
}

void Projection::set_dtype(std::optional<DataType> dtype) {
  if (!dtype && !declared_) return;
  declared_mut().dtype = std::move(dtype);
  settle();
}

void Projection::set_nullable(std::optional<bool> nullable) {
  if (!nullable && !declared_) return;
  declared_mut().nullable = nullable;
  settle();
}

void Projection::set_metadata(metadata::Metadata metadata) {
  if (metadata.empty() && !declared_) return;
  declared_mut().metadata = std::move(metadata);
  settle();
}

// Aliases are compared byte for byte, so `x as a` and `x as A` are unequal here even though the
// two names would clash within one selector.
bool operator==(const Projection& a, const Projection& b) noexcept {
  auto same_text = [](const std::optional<Text>& x, const std::optional<Text>& y) {
    return x.has_value() == y.has_value() && (!x || x->view() == y->view());
  };
  return a.term == b.term && same_text(a.alias(), b.alias()) && a.dtype() == b.dtype() && a.nullable() == b.nullable() &&
         a.metadata().entries() == b.metadata().entries();
}

// The alias wins; otherwise a path is named by its last segment, so a path a.b publishes b. A last
// segment that is neither a field nor a key with text, and any term that is not a path, is named
// by the full text of the term.
Text projection_output_name(const Projection& p) {
  if (p.alias()) return *p.alias();
  if (p.term.kind() == TermKind::Path && !p.term->segments().empty()) {
    const FieldSegment& last = p.term->segments().back();
    if (last.kind() == SegmentKind::Field) return last.name;
    if (last.kind() == SegmentKind::Key) {
      if (std::optional<std::string_view> text = scalar::scalar_text(last.key())) return Text::copy_unchecked(*text);
    }
  }
  return Text::from_lossy(term_text(p.term));
}

// ---- Selector ---------------------------------------------------------------------

Selector::Selector(std::vector<Projection> projections) : Selector(std::move(projections), {}) {}

// The projections are moved into the body, so a parsed list that grew by
// doubling is kept at its length.
Selector::Selector(std::vector<Projection> projections, std::vector<Text> exclude) {
  // With nothing listed and nothing excluded, no body is allocated; this is the plain star.
  if (projections.empty() && exclude.empty()) return;
  // One block holds the body and, behind it, room for exactly the given number of projections. The
  // memory is raw, so each object in it is constructed in place, and `size` grows with each one to
  // tell destroy how many there are.
  void* raw = ::operator new(sizeof(Body) + projections.size() * sizeof(Projection));
  Body* b = new (raw) Body();
  if (!exclude.empty()) b->exclude = std::make_unique<const std::vector<Text>>(std::move(exclude));
  Projection* items = b->items();
  for (Projection& p : projections) new (items + b->size++) Projection(std::move(p));
  body_ = b;
}

// Undoes the constructor by hand: the projections go first, last to first, then the body that
// holds their count, and then the raw block. A plain delete would not run the projections'
// destructors.
void Selector::destroy(const Body* b) noexcept {
  Body* body = const_cast<Body*>(b);
  Projection* items = body->items();
  for (std::size_t i = body->size; i > 0; --i) items[i - 1].~Projection();
  body->~Body();
  ::operator delete(static_cast<void*>(body));
}

const std::vector<Text>& Selector::no_names() noexcept {
  static const auto* none = new std::vector<Text>();
  return *none;
}

Selector Selector::columns(std::vector<Text> names) {
  std::vector<Projection> items;
  items.reserve(names.size());
  for (Text& name : names) items.push_back(Projection::column(std::move(name)));
  return Selector(std::move(items));
}

Selector Selector::all_except(std::vector<Text> names) { return Selector({}, std::move(names)); }

std::vector<Text> Selector::names() const {
  std::vector<Text> out;
  out.reserve(projections().size());
  for (const Projection& p : projections()) out.push_back(projection_output_name(p));
  return out;
}

std::string Selector::text() const {
  std::string out;
  write_selector_text(out, *this);
  return out;
}

// Columns are deduplicated ignoring ASCII case. A star lists no projections, so it yields an empty
// list here, even though it reads columns once expanded against a root.
std::vector<Text> Selector::read_columns() const {
  std::vector<Text> out;
  for (const Projection& p : projections()) {
    for (const Text& name : referenced_column_names(p.term)) selector_append_once(out, name);
  }
  return out;
}

std::vector<Text> Selector::parameters() const {
  std::vector<Text> out;
  for (const Projection& p : projections()) {
    for (const Text& name : term_parameters(p.term)) {
      bool seen = false;
      // Parameter names are matched exactly, unlike column names: p and P are reported as two
      // parameters.
      for (const Text& n : out) seen = seen || n.view() == name.view();
      if (!seen) out.push_back(name);
    }
  }
  return out;
}

Selector Selector::simplify() const {
  std::vector<Projection> items;
  items.reserve(projections().size());
  for (const Projection& p : projections()) {
    Projection s = p;
    s.term = simplify_term(p.term);
    if (s.alias()) {
      std::optional<Text> column = as_column(s.term);
      // An alias equal to the column the term has become only repeats the name it publishes
      // anyway, so `a as a` becomes `a`. The comparison is exact, which keeps `a as A`, where the
      // alias changes the published spelling.
      if (column && column->view() == s.alias()->view()) s.set_alias(std::nullopt);
    }
    items.push_back(std::move(s));
  }
  return Selector(std::move(items), exclude());
}

Selector Selector::with_projection(Projection p) const {
  std::vector<Projection> items;
  items.reserve(projections().size() + 1);
  items.assign(projections().begin(), projections().end());
  items.push_back(std::move(p));
  return Selector(std::move(items), exclude());
}

Selector Selector::without_columns(const std::vector<Text>& names) const {
  std::vector<Projection> items;
  for (const Projection& p : projections()) {
    // Matching goes by the column the term reads, not by the alias: removing a drops `a as b` but
    // keeps `a + 1` and `c as a`.
    std::optional<Text> column = as_column(p.term);
    bool named = false;
    if (column) {
      for (const Text& n : names) named = named || selector_same_name(n.view(), column->view());
    }
    if (!named) items.push_back(p);
  }
  return Selector(std::move(items));
}

Status Selector::check_budget() const {
  for (const Projection& p : projections()) KS_TRY(check_expression_limits(p.term));
  return {};
}

// Exclusions must agree in order and spelling, so `* exclude (a, b)` and `* exclude (b, a)` are
// unequal although both expand to the same columns.
bool operator==(const Selector& a, const Selector& b) noexcept {
  if (!std::ranges::equal(a.projections(), b.projections())) return false;
  const std::vector<Text>& x = a.exclude();
  const std::vector<Text>& y = b.exclude();
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (x[i].view() != y[i].view()) return false;
  }
  return true;
}

// ---- Output roots -----------------------------------------------------------------

std::vector<Projection> expand_projections(const Selector& s, const Field& root) {
  // Listed projections are returned as they are, without looking at the root; the exclusions
  // matter only for a star.
  if (!s.projections().empty()) return {s.projections().begin(), s.projections().end()};
  std::vector<Projection> out;
  if (root.dtype().tag() != datatype::DataTypeKindTag::Struct) return out;
  CaselessNames excluded;
  // Against a root with a, b and C, excluding c leaves a and b in the root's order. An excluded
  // name the root lacks has no effect.
  for (const Text& name : s.exclude()) excluded.insert(name.view());
  for (const Field& child : root.dtype().struct_fields()) {
    if (!excluded.contains(child.name().view())) out.push_back(Projection::column(child.name()));
  }
  return out;
}

Result<Field> projection_output_field(const Projection& p, const Field& root) {
  // The term's limits are checked before type_term is called, so a term over them is refused
  // without being typed.
  KS_TRY(check_expression_limits(p.term));
  KS_ASSIGN_OR_RETURN(Field out, type_term(p.term, root));
  out.set_name(projection_output_name(p));
  // The settings declared on the projection are laid over the typed field one by one; whatever is
  // not declared keeps what typing gave. Metadata is merged into the field's own entries.
  if (p.dtype()) KS_TRY(field::set_field_dtype(out, *p.dtype()));
  if (p.nullable()) out.set_nullable(*p.nullable());
  KS_TRY(selector_merge_metadata(out, p.metadata()));
  return out;
}

Result<DataType> selector_output_datatype(const Selector& s, const DataType& input) {
  // A plain star answers with the input datatype untouched, before any struct check, so it also
  // accepts an input that is not a struct.
  if (s.is_all()) return input;
  Field root = selector_row_of(input);
  KS_TRY(value::struct_root_fields(root));
  std::vector<Field> fields;
  CaselessNames published;
  for (const Projection& p : expand_projections(s, root)) {
    KS_ASSIGN_OR_RETURN(Field f, projection_output_field(p, root));
    fields.push_back(std::move(f));
    // The name is checked after the alias and the term's default name have been resolved, so `a, b
    // as A` is refused as publishing one name twice.
    if (!published.insert(fields.back().name().view())) return selector_twice_error(fields.back().name(), "projection");
  }
  return datatype::struct_type_from_fields(std::move(fields));
}

Status check_struct_input(const Field& root) {
  KS_TRY(datatype::struct_root_fields(root));
  return {};
}

Result<Field> selector_apply_field(const Selector& s, const Field& root) {
  if (!s.is_all()) KS_TRY(check_struct_input(root));
  KS_ASSIGN_OR_RETURN(DataType out, selector_output_datatype(s, root.dtype()));
  // Starting from a copy of the root keeps its name, nullability and metadata; only the datatype
  // is replaced by the selected one.
  Field answer = root;
  KS_TRY(field::set_field_dtype(answer, std::move(out)));
  return answer;
}

// Builds the struct root a selector declares, with or without a root to type against. A bare
// column with a datatype that the root lacks is taken from its declaration alone; every other
// projection needs the root and is typed against it. Without a root, a star has nothing to expand
// and gives a struct with no columns.
Result<Field> selector_declared_root(const Selector& s, const Field* root, Text name) {
  std::vector<Projection> expanded;
  if (root != nullptr && s.projections().empty()) expanded = expand_projections(s, *root);
  // The span points into either `expanded` or the selector's own body, so both must outlive the
  // loop. If expansion leaves nothing, the selector's list is used instead, which is empty in that
  // case too.
  std::span<const Projection> items = expanded.empty() ? s.projections() : std::span<const Projection>(expanded);
  std::vector<Field> columns;
  CaselessNames declared;
  for (const Projection& p : items) {
    Text out_name = projection_output_name(p);
    std::optional<Text> column = as_column(p.term);
    Field col(Text(), DataType(), true);
    const bool in_root = root != nullptr && column && root->dtype().tag() == datatype::DataTypeKindTag::Struct &&
                         datatype::child_field_by_name(root->dtype(), column->view()) != nullptr;
    // A column the root already has is not taken from its declaration, even with a datatype given:
    // it goes through typing below, where the declared datatype is applied to the existing field.
    // A column declared here without nullability is nullable.
    if (column && p.dtype() && !in_root) {
      col = Field(out_name, *p.dtype(), p.nullable().value_or(true));
      KS_TRY(selector_merge_metadata(col, p.metadata()));
    } else if (root == nullptr) {
      std::string reason = "expected a declared datatype for a column declared without rows to type it against, got `";
      write_term_text(reason, p.term);
      reason += "`";
      return Error::invalid_record(Text::from_lossy("$." + std::string(out_name.view())), Text::from_lossy(reason));
    } else {
      KS_ASSIGN_OR_RETURN(col, projection_output_field(p, *root));
      // The term is recorded on the field unless the column is a root column under its own name:
      // `a` records nothing, while `a as b` and `a + 1` do.
      if (!(column && column->view() == col.name().view())) KS_TRY(set_transform(col, p.term));
      // projection_output_field has already merged these entries; merging again after
      // set_transform applies the declared ones last.
      KS_TRY(selector_merge_metadata(col, p.metadata()));
    }
    columns.push_back(std::move(col));
    if (!declared.insert(columns.back().name().view())) return selector_twice_error(columns.back().name(), "column");
  }
  KS_ASSIGN_OR_RETURN(DataType dtype, datatype::struct_type_from_fields(std::move(columns)));
  return Field(std::move(name), std::move(dtype), false);
}

Result<Field> selector_into_field(const Selector& s, const Field& root) {
  if (s.is_all()) return root;
  KS_ASSIGN_OR_RETURN(Field declared, selector_declared_root(s, &root, root.name()));
  // Only the datatype of the declared root is used. The declared root is non-null, so returning it
  // directly would lose the nullability and metadata of the caller's root.
  Field answer = root;
  KS_TRY(field::set_field_dtype(answer, declared.dtype()));
  return answer;
}

// Reads a field back into a projection: a declared transform becomes the term, with the field's
// name as its alias, and any other field becomes a bare column. A transform that cannot be read
// gives the bare column rather than an error.
Projection projection_from_field(const Field& child) {
  Projection p;
  const metadata::Metadata& meta = child.metadata_map();
  // Either partition key is enough to keep the field a plain column, whatever transform it
  // declares.
  const bool partition = metadata::metadata_get(meta, "PARTITION:sources").has_value() ||
                         metadata::metadata_get(meta, "PARTITION:transform").has_value();
  bool computed = false;
  if (!partition && declares_transform(child)) {
    Result<Term> t = transform_term(child);
    if (t) {
      std::optional<Text> column = as_column(*t);
      // A transform that is just the field's own column computes nothing, so it takes the bare
      // column path below and keeps its metadata whole.
      if (!(column && column->view() == child.name().view())) {
        computed = true;
        p.term = std::move(*t);
        p.set_alias(child.name());
        metadata::MetadataEntries entries = meta.entries();
        // These three keys describe the term that p.term now holds, so they are removed and the
        // remaining entries are carried over as declared metadata.
        for (std::string_view key : {"TRANSFORM:expression", "TRANSFORM:function", "TRANSFORM:sources"}) {
          auto it = entries.find(key);
          if (it != entries.end()) entries.erase(it);
        }
        p.set_metadata(metadata::Metadata(std::move(entries)));
      }
    }
  }
  if (!computed) {
    p.term = column_term(child.name());
    p.set_metadata(meta);
  }
  // Datatype and nullability are declared on both paths, so the projection publishes the field's
  // own type rather than the one its term happens to have.
  p.set_dtype(child.dtype());
  p.set_nullable(child.nullable());
  return p;
}

Selector selector_from_field(const Field& field) {
  if (field.dtype().tag() != datatype::DataTypeKindTag::Struct) return Selector({projection_from_field(field)});
  std::vector<Projection> items;
  for (const Field& child : field.dtype().struct_fields()) items.push_back(projection_from_field(child));
  return Selector(std::move(items));
}

Result<Projection> projection_from_scalar(const Scalar& value) {
  if (std::optional<std::string_view> text = scalar::scalar_text(value)) return parse_projection_text(*text);
  if (scalar::is_serie_kind(value.kind())) {
    auto items = value.serie_items();
    // A serie counts as a pair only with exactly two elements of which the second has text; any
    // other length or a second element without text ends in the refusal below.
    if (items.size() == 2) {
      if (std::optional<std::string_view> alias = scalar::scalar_text(items[1])) {
        KS_ASSIGN_OR_RETURN(Term t, term_from_scalar(items[0]));
        Projection p;
        p.term = std::move(t);
        p.set_alias(Text::copy_unchecked(*alias));
        return p;
      }
    }
  }
  return Error::invalid_record(Text::from_static("$"),
                               Text::from_lossy("expected the text of a projection or a (term, alias) pair, got " +
                                                scalar::scalar_compact_text(value)));
}

// ---- Text -------------------------------------------------------------------------

void write_projection_text(std::string& out, const Projection& p) {
  write_term_text(out, p.term);
  if (p.alias()) {
    out += " as ";
    write_identifier(out, p.alias()->view());
  }
  if (p.dtype()) {
    out += ' ';
    // The datatype follows the alias, and nullability follows the datatype: true writes ` null`,
    // false writes ` not null`, and an undeclared one writes nothing.
    datatype::datatype_to_text(out, *p.dtype());
    if (p.nullable()) out += *p.nullable() ? " null" : " not null";
  }
  if (!p.metadata().empty()) write_metadata_text(out, p.metadata());
}

// Keys are written as identifiers and values as string literals, in the order of the entries, as
// in ` with (k = 'v')`. The leading space is part of the output, so the caller adds none.
void write_metadata_text(std::string& out, const metadata::Metadata& m) {
  out += " with (";
  bool first = true;
  for (const auto& [key, value] : m.entries()) {
    if (!first) out += ", ";
    first = false;
    write_identifier(out, key.view());
    out += " = ";
    write_string_literal(out, value.view());
  }
  out += ')';
}

void write_selector_text(std::string& out, const Selector& s) {
  if (!s.projections().empty()) {
    bool first = true;
    for (const Projection& p : s.projections()) {
      if (!first) out += ", ";
      first = false;
      write_projection_text(out, p);
    }
    return;
  }
  // A selector without projections is written as a star, followed by its exclusions if it has
  // some, as in `* exclude (a, b)`.
  out += '*';
  if (!s.exclude().empty()) {
    out += " exclude (";
    bool first = true;
    for (const Text& name : s.exclude()) {
      if (!first) out += ", ";
      first = false;
      write_identifier(out, name.view());
    }
    out += ')';
  }
}

}  // namespace kestrum::expression
