#pragma once
// Selectors: what a `select` clause publishes. A selector is a list of
// projections in output order (each a term with an optional alias, declared
// data type, nullability and metadata), or every input column with some of
// them excluded. The same value is a plan's `select` section, the columns a
// `create` declares and the keys an upsert matches on.
//
// Both lists sit in one allocation shared by reference count and never
// changed: copies are cheap and a builder answers a new selector. Pure
// values; any thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kestrum/datatype/datatype.h"
#include "kestrum/error/error.h"
#include "kestrum/expression/term.h"
#include "kestrum/field/field.h"
#include "kestrum/metadata/metadata.h"
#include "kestrum/string/text.h"

namespace kestrum::expression {

// A term and what is declared about its column. Most projections declare
// nothing, so the declarations sit in a side allocation made by the first
// setter that stores something; a projection without one takes 16 bytes.
struct Projection {
  Term term;

  Projection() = default;
  explicit Projection(Term t) noexcept : term(std::move(t)) {}
  Projection(const Projection& other)
      : term(other.term), declared_(other.declared_ ? std::make_unique<Declared>(*other.declared_) : nullptr) {}
  Projection(Projection&&) noexcept = default;
  Projection& operator=(const Projection& other) {
    if (this != &other) *this = Projection(other);
    return *this;
  }
  Projection& operator=(Projection&&) noexcept = default;
  ~Projection() = default;

  const std::optional<Text>& alias() const noexcept { return declared().alias; }
  const std::optional<DataType>& dtype() const noexcept { return declared().dtype; }
  const std::optional<bool>& nullable() const noexcept { return declared().nullable; }
  const metadata::Metadata& metadata() const noexcept { return declared().metadata; }
  void set_alias(std::optional<Text> alias);
  void set_dtype(std::optional<DataType> dtype);
  void set_nullable(std::optional<bool> nullable);
  void set_metadata(metadata::Metadata metadata);

  // A projection of the column `name`, nothing declared.
  static Projection column(Text name);
  // A plain reference to one column (the alias plays no part).
  bool is_bare_column() const;
  friend bool operator==(const Projection& a, const Projection& b) noexcept;

 private:
  struct Declared {
    std::optional<Text> alias;
    std::optional<DataType> dtype;
    std::optional<bool> nullable;
    metadata::Metadata metadata;
  };
  static const Declared& nothing_declared() noexcept;
  const Declared& declared() const noexcept { return declared_ ? *declared_ : nothing_declared(); }
  Declared& declared_mut();
  // Drops the side allocation once it holds nothing again.
  void settle() noexcept;
  std::unique_ptr<Declared> declared_;
};

class Selector {
 public:
  // `select *`: no allocation at all.
  Selector() noexcept = default;
  explicit Selector(std::vector<Projection> projections);
  Selector(const Selector& other) noexcept : body_(other.body_) { retain(body_); }
  Selector(Selector&& other) noexcept : body_(std::exchange(other.body_, nullptr)) {}
  Selector& operator=(const Selector& other) noexcept {
    retain(other.body_);
    release(std::exchange(body_, other.body_));
    return *this;
  }
  Selector& operator=(Selector&& other) noexcept {
    if (this != &other) release(std::exchange(body_, std::exchange(other.body_, nullptr)));
    return *this;
  }
  ~Selector() { release(body_); }
  // The selection of these columns, in this order.
  static Selector columns(std::vector<Text> names);
  // `select * exclude (names)`.
  static Selector all_except(std::vector<Text> names);

  std::span<const Projection> projections() const noexcept {
    if (body_ == nullptr) return {};
    return {body_->items(), body_->size};
  }
  const std::vector<Text>& exclude() const noexcept {
    return body_ != nullptr && body_->exclude ? *body_->exclude : no_names();
  }
  // Both lists empty: `select *`.
  bool is_all() const noexcept { return body_ == nullptr; }
  // The output names of the projections, in order; empty for `*`.
  std::vector<Text> names() const;
  // The canonical text of the selector: "*", "* exclude (a, b)", or the
  // projections joined by ", ".
  std::string text() const;

  // Every top-level column the projections read, first-seen order, names
  // that differ in ASCII case alone listed once.
  std::vector<Text> read_columns() const;
  // The parameters the projections name, each once (exact names).
  std::vector<Text> parameters() const;
  // Each projection's term simplified; a self alias dropped.
  Selector simplify() const;
  Selector with_projection(Projection p) const;
  // The projections that are not bare columns named in `names` (ASCII case
  // ignored); exclusions dropped.
  Selector without_columns(const std::vector<Text>& names) const;
  // Each projection's term against the term limits, the first failure.
  Status check_budget() const;

  friend bool operator==(const Selector& a, const Selector& b) noexcept;

 private:
  // The count, the exclusions (rare, so apart) and then the projections, in
  // one allocation: a selector of one column takes 40 bytes.
  struct Body {
    mutable std::atomic<uint32_t> refs{1};
    std::size_t size = 0;
    std::unique_ptr<const std::vector<Text>> exclude;
    Projection* items() noexcept { return reinterpret_cast<Projection*>(this + 1); }
    const Projection* items() const noexcept { return reinterpret_cast<const Projection*>(this + 1); }
  };
  static_assert(sizeof(Body) == 24 && alignof(Body) >= alignof(Projection));
  // No body when both lists are empty.
  Selector(std::vector<Projection> projections, std::vector<Text> exclude);
  static void retain(const Body* b) noexcept {
    if (b != nullptr) b->refs.fetch_add(1, std::memory_order_relaxed);
  }
  static void release(const Body* b) noexcept {
    if (b != nullptr && b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(b);
  }
  static void destroy(const Body* b) noexcept;
  static const std::vector<Text>& no_names() noexcept;
  const Body* body_ = nullptr;
};

// The name a projection publishes: its alias, else the last field segment's
// name of a path (or the text of a text key), else the term's text.
Text projection_output_name(const Projection& p);
// The projections the selector stands for against a struct root: its own,
// or one bare column per child not excluded.
std::vector<Projection> expand_projections(const Selector& s, const Field& root);
// The column one projection publishes from a struct root.
Result<Field> projection_output_field(const Projection& p, const Field& root);
// The data type a selector publishes from an input data type; `select *`
// answers the input unchanged, whatever its kind.
Result<DataType> selector_output_datatype(const Selector& s, const DataType& input);
// `root` with its data type replaced by the output data type.
Result<Field> selector_apply_field(const Selector& s, const Field& root);
// Nothing when `root` is a struct; else the refusal of a root a selector or
// a predicate cannot read, naming the field as given.
Status check_struct_input(const Field& root);
// The struct root named `name` the selector declares, typed against `root`
// when one is given; computed and renamed columns carry their transform
// declaration.
Result<Field> selector_declared_root(const Selector& s, const Field* root, Text name);
// `select *` answers `root`; any other selector `root` with the data type
// of its declared root against `root`.
Result<Field> selector_into_field(const Selector& s, const Field& root);
// The projection a declared child implies, and the selector of a root.
Projection projection_from_field(const Field& child);
Selector selector_from_field(const Field& field);
// A projection from a host value: projection text, or a (term, alias) pair.
Result<Projection> projection_from_scalar(const Scalar& value);
// The text of one projection: term, " as alias", declared type, nullability
// and " with (...)" metadata.
void write_projection_text(std::string& out, const Projection& p);
// " with (key = 'value', ...)": the text of metadata after a projection or a
// created root.
void write_metadata_text(std::string& out, const metadata::Metadata& m);
void write_selector_text(std::string& out, const Selector& s);

}  // namespace kestrum::expression
