#pragma once
// Terms: the immutable tree of one expression (a column, a constant, a
// comparison, a call, ...), its path segments and the walks over it.
//
// A Term is a handle on a shared, never-changed node, so copying a term is a
// reference count and any number of threads may read one term at once. Each
// node records its depth and its node count (saturated just above the node
// limit) when it is built, so the limits answer at once and a parser can stop
// building as soon as a text grows past them. Dropping a deep tree releases
// its nodes with an explicit stack, never by recursion.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrum/datatype/datatype.h"
#include "kestrum/error/error.h"
#include "kestrum/expression/functions.h"
#include "kestrum/scalar/scalar.h"
#include "kestrum/string/text.h"

namespace kestrum::expression {

inline constexpr uint32_t kMaxTermDepth = 32;
inline constexpr uint32_t kMaxTermNodes = 100000;

// The 21 node kinds, in the order every walk and document uses.
enum class TermKind : uint8_t {
  Literal,
  Path,
  Parameter,
  And,
  Or,
  Not,
  Compare,
  In,
  Between,
  IsNull,
  IsNotNull,
  Like,
  Glob,
  Arithmetic,
  Negate,
  Function,
  Cast,
  Case,
  Struct,
  Serie,
  Map,
};
inline constexpr int kTermKindCount = 21;
// The snake-case name documents use ("literal", "is_not_null", ...).
std::string_view term_kind_name(TermKind kind) noexcept;

enum class Comparison : uint8_t { Eq, NotEq, Lt, LtEq, Gt, GtEq, IsDistinctFrom, IsNotDistinctFrom };
// "eq", "not_eq", ...; "=", "<>", ..., "is not distinct from".
std::string_view comparison_name(Comparison c) noexcept;
std::string_view comparison_symbol(Comparison c) noexcept;

enum class ArithmeticOperator : uint8_t { Add, Sub, Mul, Div, Rem };
std::string_view arithmetic_name(ArithmeticOperator op) noexcept;  // "add" ...
std::string_view arithmetic_symbol(ArithmeticOperator op) noexcept;  // "+" ...

class TermNode;

// A counted handle on a node: eight bytes, the count inside the node.
class Term {
 public:
  // The literal null.
  Term();
  Term(const Term& other) noexcept : node_(other.node_) { retain(node_); }
  Term(Term&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
  Term& operator=(const Term& other) noexcept {
    retain(other.node_);
    drop(std::exchange(node_, other.node_));
    return *this;
  }
  Term& operator=(Term&& other) noexcept {
    if (this != &other) drop(std::exchange(node_, std::exchange(other.node_, nullptr)));
    return *this;
  }
  ~Term() { drop(node_); }
  // Takes over the one reference a builder holds on a new node.
  static Term adopt(const TermNode* node) noexcept {
    Term t(nullptr);
    t.node_ = node;
    return t;
  }

  const TermNode& node() const noexcept { return *node_; }
  const TermNode* operator->() const noexcept { return node_; }
  TermKind kind() const noexcept;
  bool same_node(const Term& other) const noexcept { return node_ == other.node_; }

  // Structural equality: same kinds, equal fields in order.
  friend bool operator==(const Term& a, const Term& b) noexcept;

 private:
  explicit Term(std::nullptr_t) noexcept : node_(nullptr) {}
  static inline void retain(const TermNode* n) noexcept;
  static inline void drop(const TermNode* n) noexcept;
  // Frees a node no handle holds, its subtree without recursion.
  static void destroy(const TermNode* n) noexcept;
  const TermNode* node_;
};

enum class SegmentKind : uint8_t { Field, Index, Key, Range, Where };

// One step of a path: a struct child or text map key by name, a serie
// position (negative counts back from the end), a map key literal, a run of
// positions (start inclusive, end exclusive, an absent bound the edge), or
// the elements a predicate keeps.
//
// Thirty-two bytes: the name, and one word that holds the kind in its low
// three bits and above them either a position or the address of one counted
// side allocation with a key, a range, a predicate or a position too large
// for the word. The field and index steps most paths are made of stay small.
class FieldSegment {
 public:
  struct Detail {
    Scalar key;                    // Key: the literal's value ...
    DataType key_dtype;            // ... and its data type
    std::optional<int64_t> start;  // Range
    std::optional<int64_t> end;    // Range
    std::optional<Term> predicate; // Where
    int64_t index = 0;             // Index, beyond the word's reach
    mutable std::atomic<uint32_t> refs{1};
  };

  Text name;          // Field

  FieldSegment() noexcept = default;
  FieldSegment(const FieldSegment& other) noexcept : name(other.name), bits_(other.bits_) {
    if (const Detail* d = other.detail()) d->refs.fetch_add(1, std::memory_order_relaxed);
  }
  FieldSegment(FieldSegment&& other) noexcept : name(std::move(other.name)), bits_(std::exchange(other.bits_, 0)) {}
  FieldSegment& operator=(const FieldSegment& other) noexcept {
    if (this != &other) *this = FieldSegment(other);
    return *this;
  }
  FieldSegment& operator=(FieldSegment&& other) noexcept {
    if (this != &other) {
      drop_detail();
      name = std::move(other.name);
      bits_ = std::exchange(other.bits_, 0);
    }
    return *this;
  }
  ~FieldSegment() { drop_detail(); }

  SegmentKind kind() const noexcept {
    const uintptr_t tag = bits_ & kKindMask;
    return tag == kLargeIndexTag ? SegmentKind::Index : static_cast<SegmentKind>(tag);
  }
  // Index: the position; 0 for other kinds.
  int64_t index() const noexcept {
    const uintptr_t tag = bits_ & kKindMask;
    if (tag == static_cast<uintptr_t>(SegmentKind::Index)) return static_cast<int64_t>(bits_) >> 3;
    return tag == kLargeIndexTag ? detail()->index : 0;
  }
  const Scalar& key() const noexcept { return detail_part().key; }
  const DataType& key_dtype() const noexcept { return detail_part().key_dtype; }
  const std::optional<int64_t>& start() const noexcept { return detail_part().start; }
  const std::optional<int64_t>& end() const noexcept { return detail_part().end; }
  const std::optional<Term>& predicate() const noexcept { return detail_part().predicate; }

  static FieldSegment field(Text name);
  static FieldSegment at(int64_t index);
  static FieldSegment key_of(Scalar key, DataType dtype);
  static FieldSegment range(std::optional<int64_t> start, std::optional<int64_t> end);
  static FieldSegment where(Term predicate);

  friend bool operator==(const FieldSegment& a, const FieldSegment& b) noexcept;

 private:
  static constexpr uintptr_t kKindMask = 7;
  // An index step whose position sits in the side allocation.
  static constexpr uintptr_t kLargeIndexTag = 5;
  FieldSegment(uintptr_t tag, Detail* detail) noexcept : bits_(reinterpret_cast<uintptr_t>(detail) | tag) {}
  // Field and packed index steps hold no side allocation.
  const Detail* detail() const noexcept {
    return (bits_ & kKindMask) > static_cast<uintptr_t>(SegmentKind::Index)
               ? reinterpret_cast<const Detail*>(bits_ & ~kKindMask)
               : nullptr;
  }
  void drop_detail() noexcept {
    const Detail* d = detail();
    if (d != nullptr && d->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) release_detail(d);
    bits_ = 0;
  }
  static void release_detail(const Detail* d) noexcept;
  static const Detail& no_detail() noexcept;
  const Detail& detail_part() const noexcept {
    const Detail* d = detail();
    return d != nullptr ? *d : no_detail();
  }
  uintptr_t bits_ = 0;
};
static_assert(alignof(FieldSegment::Detail) >= 8);
static_assert(sizeof(FieldSegment) == 32);

using Segments = std::shared_ptr<const std::vector<FieldSegment>>;

// A path with an optional alias; no segments is the root.
struct FieldPath {
  std::optional<Text> alias;
  Segments segments;
  friend bool operator==(const FieldPath& a, const FieldPath& b) noexcept;
};

// A node. Children are in walk order:
//   Not, IsNull, IsNotNull, Negate, Cast: [operand]
//   Compare, Arithmetic: [left, right]      Like, Glob: [operand, pattern]
//   In: [operand, candidates...]           Between: [operand, low, high]
//   And, Or, Serie, Function, Struct: the operands, elements, arguments,
//     field values (Struct names in `names`)
//   Case: [when, then, when, then, ..., otherwise?]
//   Map: [key, value, key, value, ...]
//   Path: none here; its where terms sit in its segments.
//
// A node is allocated in the shape its kind needs, so the many columns and
// constants of a text stay small: a literal holds its value and data type, a
// parameter its name, a path of one step that step in place, a longer path
// its steps, and every other kind its children in the node's own
// allocation, the like's escape and, for casts, calls and structs, a side
// allocation of the data type, the function and the field names. What a
// shape lacks answers empty.
class TermNode {
 public:
  // The shapes; only the builders make nodes.
  enum class Shape : uint8_t { Literal, Value, Parameter, Step, Path, Inner };

  TermKind kind = TermKind::Literal;
  // Compare: the Comparison; Arithmetic: the operator; Cast: 1 for try_cast;
  // Like: 1 for ilike.
  uint8_t modifier = 0;
  bool has_otherwise = false;    // Case

 private:
  friend class Term;
  Shape shape_;
  mutable std::atomic<uint32_t> refs_{1};

 public:
  // A structural hash for in-process tables: equal terms hash alike. A
  // one-step path works it out from the step; other shapes keep theirs.
  inline uint64_t hash() const noexcept;

  // What only a few kinds hold, apart from the node: a cast's data type, a
  // call's function, a struct's field names.
  struct Named {
    DataType dtype;
    FunctionRef function;
    std::vector<Text> names;
  };

  TermNode(const TermNode&) = delete;
  TermNode& operator=(const TermNode&) = delete;

  inline uint32_t depth() const noexcept;
  // Saturates at kMaxTermNodes + 1.
  inline uint32_t count() const noexcept;
  inline const Scalar& value() const noexcept;       // Literal
  inline const DataType& dtype() const noexcept;     // Literal, Cast
  inline std::span<const FieldSegment> segments() const noexcept;  // Path
  inline std::span<const Term> children() const noexcept;
  inline std::optional<char32_t> escape() const noexcept;  // Like
  std::span<const Term> kids() const noexcept { return children(); }
  inline const Text& name() const noexcept;                // Parameter
  inline const FunctionRef& function() const noexcept;     // Function
  inline const std::vector<Text>& names() const noexcept;  // Struct

  Comparison comparison() const noexcept { return static_cast<Comparison>(modifier); }
  ArithmeticOperator arithmetic() const noexcept { return static_cast<ArithmeticOperator>(modifier); }
  bool is_try() const noexcept { return modifier != 0; }
  bool case_insensitive() const noexcept { return modifier != 0; }
  // Case: the number of (when, then) pairs.
  std::size_t branch_count() const noexcept { return (children().size() - (has_otherwise ? 1 : 0)) / 2; }

  Shape shape() const noexcept { return shape_; }
  // The plain data type of a value's kind (boolean, int64, float64, utf8),
  // which a Value node answers; null for other kinds.
  static const DataType& plain_dtype(const Scalar& value) noexcept;

 protected:
  explicit TermNode(Shape shape, TermKind k) noexcept : kind(k), shape_(shape) {}
  ~TermNode() = default;

 private:
  uint64_t step_hash() const noexcept;
  static const Scalar& no_value() noexcept;
  static const DataType& no_dtype() noexcept;
  static const Text& no_name() noexcept;
  static const Named& no_named() noexcept;
};

namespace term_shapes {
// The node shapes, for the accessors; only term.cc builds them.
struct LiteralNode final : TermNode {
  LiteralNode() noexcept : TermNode(Shape::Literal, TermKind::Literal) {}
  uint64_t hash = 0;
  Scalar value;
  DataType dtype;
};
// A literal whose data type is the plain one of its value's kind (boolean,
// int64, float64, utf8): that data type is not stored.
struct ValueNode final : TermNode {
  ValueNode() noexcept : TermNode(Shape::Value, TermKind::Literal) {}
  uint64_t hash = 0;
  Scalar value;
};
struct ParameterNode final : TermNode {
  ParameterNode() noexcept : TermNode(Shape::Parameter, TermKind::Parameter) {}
  uint64_t hash = 0;
  Text name;
};
// A path of one step that holds no predicate: depth 1, one node.
struct StepNode final : TermNode {
  StepNode() noexcept : TermNode(Shape::Step, TermKind::Path) {}
  FieldSegment step;
};
struct PathNode final : TermNode {
  PathNode() noexcept : TermNode(Shape::Path, TermKind::Path) {}
  uint64_t hash = 0;
  uint32_t depth = 1;
  uint32_t count = 1;
  std::vector<FieldSegment> steps;
};
// Every other kind: its children sit right after the node, in the same
// allocation (term.cc makes and frees it), and what few kinds need apart
// from them (a cast's data type, a call's function, a struct's names) in a
// side allocation only those kinds make.
struct InnerNode final : TermNode {
  static constexpr char32_t kNoEscape = 0xFFFFFFFF;
  explicit InnerNode(TermKind k) noexcept : TermNode(Shape::Inner, k) {}
  uint64_t hash = 0;
  uint32_t depth = 1;
  uint32_t count = 1;
  uint32_t size = 0;  // children
  char32_t escape = kNoEscape;
  std::unique_ptr<Named> named;
  Term* slots() noexcept { return reinterpret_cast<Term*>(this + 1); }
  const Term* slots() const noexcept { return reinterpret_cast<const Term*>(this + 1); }
};
}  // namespace term_shapes
// A bare column is one allocation of 40 bytes, a plain number 56, and a
// node of two children 56.
static_assert(sizeof(term_shapes::StepNode) == 40);
static_assert(sizeof(term_shapes::ValueNode) <= 56);
static_assert(sizeof(term_shapes::InnerNode) == 40 && alignof(term_shapes::InnerNode) >= alignof(Term));

uint64_t TermNode::hash() const noexcept {
  switch (shape_) {
    case Shape::Literal: return static_cast<const term_shapes::LiteralNode*>(this)->hash;
    case Shape::Value: return static_cast<const term_shapes::ValueNode*>(this)->hash;
    case Shape::Parameter: return static_cast<const term_shapes::ParameterNode*>(this)->hash;
    case Shape::Step: return step_hash();
    case Shape::Path: return static_cast<const term_shapes::PathNode*>(this)->hash;
    case Shape::Inner: return static_cast<const term_shapes::InnerNode*>(this)->hash;
  }
  return 0;
}
uint32_t TermNode::depth() const noexcept {
  switch (shape_) {
    case Shape::Path: return static_cast<const term_shapes::PathNode*>(this)->depth;
    case Shape::Inner: return static_cast<const term_shapes::InnerNode*>(this)->depth;
    default: return 1;
  }
}
uint32_t TermNode::count() const noexcept {
  switch (shape_) {
    case Shape::Path: return static_cast<const term_shapes::PathNode*>(this)->count;
    case Shape::Inner: return static_cast<const term_shapes::InnerNode*>(this)->count;
    default: return 1;
  }
}
const Scalar& TermNode::value() const noexcept {
  switch (shape_) {
    case Shape::Literal: return static_cast<const term_shapes::LiteralNode*>(this)->value;
    case Shape::Value: return static_cast<const term_shapes::ValueNode*>(this)->value;
    default: return no_value();
  }
}
const DataType& TermNode::dtype() const noexcept {
  switch (shape_) {
    case Shape::Literal: return static_cast<const term_shapes::LiteralNode*>(this)->dtype;
    case Shape::Value: return plain_dtype(static_cast<const term_shapes::ValueNode*>(this)->value);
    case Shape::Inner: {
      const auto* n = static_cast<const term_shapes::InnerNode*>(this);
      return n->named ? n->named->dtype : no_dtype();
    }
    default: return no_dtype();
  }
}
std::span<const FieldSegment> TermNode::segments() const noexcept {
  switch (shape_) {
    case Shape::Step: return {&static_cast<const term_shapes::StepNode*>(this)->step, 1};
    case Shape::Path: return static_cast<const term_shapes::PathNode*>(this)->steps;
    default: return {};
  }
}
std::span<const Term> TermNode::children() const noexcept {
  if (shape_ != Shape::Inner) return {};
  const auto* n = static_cast<const term_shapes::InnerNode*>(this);
  return {n->slots(), n->size};
}
std::optional<char32_t> TermNode::escape() const noexcept {
  if (shape_ != Shape::Inner) return std::nullopt;
  const auto* n = static_cast<const term_shapes::InnerNode*>(this);
  return n->escape != term_shapes::InnerNode::kNoEscape ? std::optional<char32_t>(n->escape) : std::nullopt;
}
const Text& TermNode::name() const noexcept {
  return shape_ == Shape::Parameter ? static_cast<const term_shapes::ParameterNode*>(this)->name : no_name();
}
const FunctionRef& TermNode::function() const noexcept {
  if (shape_ == Shape::Inner) {
    const auto* n = static_cast<const term_shapes::InnerNode*>(this);
    if (n->named) return n->named->function;
  }
  return no_named().function;
}
const std::vector<Text>& TermNode::names() const noexcept {
  if (shape_ == Shape::Inner) {
    const auto* n = static_cast<const term_shapes::InnerNode*>(this);
    if (n->named) return n->named->names;
  }
  return no_named().names;
}

inline TermKind Term::kind() const noexcept { return node_->kind; }
inline void Term::retain(const TermNode* n) noexcept {
  if (n != nullptr) n->refs_.fetch_add(1, std::memory_order_relaxed);
}
inline void Term::drop(const TermNode* n) noexcept {
  if (n != nullptr && n->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(n);
}

// ---- Builders ----------------------------------------------------------------
// They build the node asked for and fold nothing, except where said.

Term literal_term(Scalar value, DataType dtype);
Term null_term();
Term bool_term(bool value);
Term int64_term(int64_t value);
Term float64_term(double value);
Term utf8_term(std::string_view text);
// A literal from a plain value, its data type inferred from the value and the
// value put in that data type's canonical form.
Result<Term> literal_from_value(const Scalar& value);
// The literal of the value, or the literal null when it has no data type.
Term literal_or_null(const Scalar& value);
// The value converted into `dtype`, with `dtype`.
Result<Term> typed_literal(const DataType& dtype, const Scalar& value);

Term column_term(Text name);
Term path_term(std::vector<FieldSegment> segments);
Term parameter_term(Text name);
Term not_term(Term operand);  // the operand of a Not operand, else Not
Term not_node(Term operand);  // a Not node, even over a Not
Term compare_term(Comparison c, Term left, Term right);
Term in_term(Term operand, std::vector<Term> candidates);
Term between_term(Term operand, Term low, Term high);
Term is_null_term(Term operand);
Term is_not_null_term(Term operand);
Term like_term(Term operand, Term pattern, std::optional<char32_t> escape, bool case_insensitive);
Term glob_term(Term operand, Term pattern);
Term arithmetic_term(ArithmeticOperator op, Term left, Term right);
// A signed numeric literal (integer, float, decimal, duration) whose negation
// fits folds into that literal; anything else becomes a Negate node.
Term negate_term(Term operand);
Term negate_node(Term operand);  // a Negate node, unfolded
Term call_term(FunctionRef function, std::vector<Term> arguments);
Term cast_term(Term operand, DataType dtype, bool is_try);
Term case_term(std::vector<std::pair<Term, Term>> branches, std::optional<Term> otherwise);
Term struct_term(std::vector<std::pair<Text, Term>> fields);
Term serie_term(std::vector<Term> elements);
Term map_term(std::vector<std::pair<Term, Term>> entries);
// And/Or nodes over exactly the operands given (no flattening).
Term and_node(std::vector<Term> operands);
Term or_node(std::vector<Term> operands);

// The same node with other children (in the node's child order).
Term with_children(const Term& t, std::vector<Term> children);
// The same path with other segments.
Term with_segments(const Term& t, std::vector<FieldSegment> segments);

// One level of nested And (Or) opened; none gives true (false); one gives
// that operand itself.
Term all_of(std::vector<Term> operands);
Term any_of(std::vector<Term> operands);

// Member access: a Path gains the segment; any other term becomes
// get(term, 'name'), get(term, index), get(term, key) or slice(term, start,
// end). A where segment on a computed term is refused.
Term child_of(Term term, Text name);
Result<Term> term_with_segment(Term term, FieldSegment segment);
// The segments appended in order, a path extended once.
Result<Term> term_with_segments(Term term, std::vector<FieldSegment> segments);

// ---- Inspection and walks -------------------------------------------------------

bool is_literal(const Term& t) noexcept;
// The name of a Path of exactly one field segment.
std::optional<Text> as_column(const Term& t);
bool is_always_true(const Term& t) noexcept;
bool is_always_false(const Term& t) noexcept;
// The literal boolean `value`.
bool is_bool_literal(const Term& t, bool value) noexcept;

uint32_t term_depth(const Term& t) noexcept;
// Exact up to kMaxTermNodes; any larger tree answers kMaxTermNodes + 1.
uint32_t term_node_count(const Term& t) noexcept;
// Parse "expression" at 0 when the tree is deeper than 32 levels (reported
// first) or holds more than 100,000 nodes.
Status check_expression_limits(const Term& t);
Error depth_limit_error(uint32_t depth);
Error node_limit_error();

// The top-level columns a term reads, first-seen order, names that differ in
// ASCII case alone listed once.
std::vector<Text> referenced_column_names(const Term& t);
// The parameters a term names (where predicates searched), first-seen order,
// exact names.
std::vector<Text> term_parameters(const Term& t);
// The top-level And operands, flattened; true gives none.
std::vector<Term> conjuncts(const Term& t);

// Visits the children of a node in walk order (a Path's where terms too).
template <class F>
void for_each_child(const TermNode& n, F&& f) {
  if (n.kind == TermKind::Path) {
    for (const FieldSegment& s : n.segments()) {
      if (s.kind() == SegmentKind::Where) f(*s.predicate());
    }
    return;
  }
  for (const Term& c : n.children()) f(c);
}

}  // namespace kestrum::expression
