/*
 * Builds, hashes, compares, inspects and frees the nodes of expression trees, which are shared
 * through Term handles and not changed once built. A builder allocates a node, fills in its own
 * data, and passes it to `finish`, which derives the hash, depth and count from children that are
 * already finished, so trees grow from the leaves up. Some builders fold as they go (double
 * negation, nested junctions, constant casts), while the `_node` ones keep the shape they are
 * given. Walks over a whole tree mostly use an explicit stack, and freeing uses a queue per
 * thread.
 */
#include "kestrum/error/try.h"
#include "kestrum/expression/term.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <type_traits>
#include <unordered_set>

#include "kestrum/expression/cast_value.h"
#include "kestrum/expression/text.h"
#include "kestrum/scalar/abs_neg.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/serie/infer.h"
#include "kestrum/value/canonical/walk.h"

namespace kestrum::expression {

using scalar::ScalarKind;
using scalar::is_float_kind;
using scalar::is_integer_kind;
using scalar::is_serie_kind;
using scalar::is_mapping_kind;
using scalar::is_byte_kind;
using scalar::scalar_text;

namespace {

// Indexed by the numeric value of TermKind, without a bounds check, so the order must follow that
// enum. A kind added in the middle of the enum needs its name at the same place here.
constexpr std::string_view kKindNames[kTermKindCount] = {
    "literal", "path",       "parameter", "and",    "or",       "not",  "compare",
    "in",      "between",    "is_null",   "is_not_null", "like", "glob", "arithmetic",
    "negate",  "function",   "cast",      "case",   "struct",   "serie", "map"};

// The names and the symbols are both indexed by the value of Comparison, which is also what a
// Compare node keeps in `modifier`. All three orders have to move together.
constexpr std::string_view kComparisonNames[] = {"eq", "not_eq", "lt", "lt_eq", "gt", "gt_eq",
                                                 "is_distinct_from", "is_not_distinct_from"};
constexpr std::string_view kComparisonSymbols[] = {"=", "<>", "<", "<=", ">", ">=", "is distinct from",
                                                   "is not distinct from"};
constexpr std::string_view kArithmeticNames[] = {"add", "sub", "mul", "div", "rem"};
constexpr std::string_view kArithmeticSymbols[] = {"+", "-", "*", "/", "%"};

using term_shapes::InnerNode;
using term_shapes::LiteralNode;
using term_shapes::ParameterNode;
using term_shapes::PathNode;
using term_shapes::StepNode;
using term_shapes::ValueNode;

// Nodes whose last handle went while another node of this thread was being
// freed: they wait here instead of being freed by recursion.
thread_local std::vector<const TermNode*>* tl_pending = nullptr;

// Deletes a node through its concrete type, picked by shape. An inner node can't go through a
// plain `delete`: its children sit behind it in the same raw allocation, so they are destroyed by
// hand before the block is released.
void free_node(const TermNode* n) noexcept {
  switch (n->shape()) {
    case TermNode::Shape::Literal: delete static_cast<const LiteralNode*>(n); return;
    case TermNode::Shape::Value: delete static_cast<const ValueNode*>(n); return;
    case TermNode::Shape::Parameter: delete static_cast<const ParameterNode*>(n); return;
    case TermNode::Shape::Step: delete static_cast<const StepNode*>(n); return;
    case TermNode::Shape::Path: delete static_cast<const PathNode*>(n); return;
    case TermNode::Shape::Inner: {
      auto* inner = const_cast<InnerNode*>(static_cast<const InnerNode*>(n));
      Term* slots = inner->slots();
      // Destroying a child handle may bring another node to zero references. That lands in
      // Term::destroy, which queues the node because a free is already running, so this loop does
      // not recurse down the tree.
      for (uint32_t i = inner->size; i > 0; --i) slots[i - 1].~Term();
      inner->~InnerNode();
      ::operator delete(static_cast<void*>(inner));
      return;
    }
  }
}

// An inner node with its children moved in from `kids`, in one allocation.
InnerNode* make(TermKind kind, std::span<Term> kids) {
  // The child handles follow the node directly, so one with three children takes sizeof(InnerNode)
  // plus three times sizeof(Term). The allocation comes first: if it throws, `kids` has not been
  // touched.
  void* raw = ::operator new(sizeof(InnerNode) + kids.size() * sizeof(Term));
  auto* n = new (raw) InnerNode(kind);
  Term* slots = n->slots();
  // `size` advances with each slot built, and free_node destroys exactly that many.
  for (Term& k : kids) new (slots + n->size++) Term(std::move(k));
  return n;
}

// Folds `v` into `h` in a way that depends on order, so that `a - b` and `b - a` get different
// hashes in general.
uint64_t mix(uint64_t h, uint64_t v) noexcept {
  h ^= v + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
  return h;
}

uint64_t text_hash(std::string_view s) noexcept { return std::hash<std::string_view>{}(s); }

// Has to agree with operator== on segments: equal segments must hash alike. The reverse need not
// hold; for keys only the tag of the data type goes in, so types that differ in more than the tag
// may collide and are told apart by equality.
uint64_t segment_hash(const FieldSegment& s) noexcept {
  uint64_t h = static_cast<uint64_t>(s.kind()) + 1;
  switch (s.kind()) {
    case SegmentKind::Field:
      return mix(h, text_hash(s.name.view()));
    case SegmentKind::Index:
      return mix(h, static_cast<uint64_t>(s.index()));
    case SegmentKind::Key:
      return mix(mix(h, scalar::scalar_hash(s.key())), static_cast<uint64_t>(s.key_dtype().tag()));
    case SegmentKind::Range:
      // An absent bound is hashed as a fixed number, a different one for each side, so `[1:]` and
      // `[:1]` differ. A real bound equal to that number merely collides.
      return mix(mix(h, s.start() ? static_cast<uint64_t>(*s.start()) : 0x5A5A), s.end() ? static_cast<uint64_t>(*s.end()) : 0xA5A5);
    case SegmentKind::Where:
      return mix(h, (*s.predicate())->hash());
  }
  return h;
}

// Covers the same data that nodes_equal compares, then the hashes the children already carry, so
// the cost is that of one node and not of the subtree. A field added to nodes that matters for
// equality may be added here too, but one that equality ignores must stay out.
uint64_t own_hash(const TermNode& n) noexcept {
  // The factor keeps kind and modifier apart, as the modifiers set here go no higher than 7.
  // Compare is kind 6, so `<` (modifier 2) starts from 6 * 131 + 2 = 788 and `<=` from 789.
  uint64_t h = mix(static_cast<uint64_t>(n.kind) * 131 + n.modifier, n.has_otherwise ? 7 : 3);
  if (n.escape()) h = mix(h, *n.escape());
  switch (n.kind) {
    case TermKind::Literal:
      return mix(mix(h, scalar::scalar_hash(n.value())), static_cast<uint64_t>(n.dtype().tag()));
    case TermKind::Cast:
      h = mix(h, static_cast<uint64_t>(n.dtype().tag()));
      break;
    case TermKind::Parameter:
      return mix(h, text_hash(n.name().view()));
    case TermKind::Function:
      h = mix(h, text_hash(function_name(n.function())));
      break;
    case TermKind::Struct:
      for (const Text& name : n.names()) h = mix(h, text_hash(name.view()));
      break;
    case TermKind::Path:
      for (const FieldSegment& s : n.segments()) h = mix(h, segment_hash(s));
      return h;
    default:
      break;
  }
  for (const Term& c : n.children()) h = mix(h, c->hash());
  return h;
}

// Hashes the node, records its depth and node count where its shape keeps
// them, and hands it to a handle.
template <class Node>
Term finish(Node* n) {
  // A step node has no stored hash; step_hash works it out on request. For other shapes the hash
  // is taken now, so every field that own_hash reads must be set before `finish` is called.
  if constexpr (!std::is_same_v<Node, StepNode>) n->hash = own_hash(*n);
  if constexpr (std::is_same_v<Node, InnerNode> || std::is_same_v<Node, PathNode>) {
    uint64_t count = 1;
    uint32_t depth = 0;
    for_each_child(*n, [&](const Term& c) {
      count += c->count();
      if (c->depth() > depth) depth = c->depth();
    });
    // A path counts as one node, but one longer than the node limit is past
    // that limit all the same: its length is what it costs to walk.
    if constexpr (std::is_same_v<Node, PathNode>) {
      if (n->steps.size() > kMaxTermNodes) count = kMaxTermNodes + 1;
    }
    // The sum is kept in 64 bits and stored capped at one past the limit. With a limit of 100000,
    // two children of 60000 nodes add up to 120001 and are stored as 100001, so a parent's count
    // can't wrap and still reads as too large.
    n->count = static_cast<uint32_t>(count > kMaxTermNodes ? kMaxTermNodes + 1 : count);
    // A node without children has depth 1, and any other is one deeper than its deepest child.
    n->depth = depth + 1;
  }
  return Term::adopt(n);
}

Term unary(TermKind kind, Term operand) { return finish(make(kind, {&operand, 1})); }

Term binary(TermKind kind, uint8_t modifier, Term left, Term right) {
  Term kids[] = {std::move(left), std::move(right)};
  InnerNode* n = make(kind, kids);
  // Set before `finish`, since the modifier is part of the hash: it is what tells `a < b` from `a
  // > b`.
  n->modifier = modifier;
  return finish(n);
}

Term list_node(TermKind kind, std::vector<Term> operands) { return finish(make(kind, operands)); }

// Allocated once and never freed, so the reference stays valid even while other statics are
// destroyed at exit.
const Segments& empty_segments() {
  static const auto* empty = new Segments(std::make_shared<const std::vector<FieldSegment>>());
  return *empty;
}

// Compares what two nodes hold themselves and how many children they have, but not the children:
// operator== on Term walks those, and relies on the equal counts checked here to index both lists
// together.
bool nodes_equal(const TermNode& a, const TermNode& b) noexcept {
  if (a.kind != b.kind || a.modifier != b.modifier || a.has_otherwise != b.has_otherwise || a.escape() != b.escape() ||
      a.children().size() != b.children().size()) {
    return false;
  }
  switch (a.kind) {
    case TermKind::Literal:
      // The kinds of the values are compared as well as the values, so two literals are equal only
      // if type, representation and value all agree.
      return a.dtype() == b.dtype() && a.value().kind() == b.value().kind() && a.value() == b.value();
    case TermKind::Cast:
      return a.dtype() == b.dtype();
    case TermKind::Parameter:
      return a.name() == b.name();
    case TermKind::Function:
      return a.function() == b.function();
    case TermKind::Struct:
      return a.names() == b.names();
    case TermKind::Path:
      // Path steps are not among `children()`, so they are compared here in full; a `where` step
      // leads back into operator== on its predicate.
      return std::ranges::equal(a.segments(), b.segments());
    default:
      return true;
  }
}

// Folds ASCII A-Z, for the column list's case-blind sameness.
std::string ascii_folded(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string_view term_kind_name(TermKind kind) noexcept { return kKindNames[static_cast<int>(kind)]; }
std::string_view comparison_name(Comparison c) noexcept { return kComparisonNames[static_cast<int>(c)]; }
std::string_view comparison_symbol(Comparison c) noexcept { return kComparisonSymbols[static_cast<int>(c)]; }
std::string_view arithmetic_name(ArithmeticOperator op) noexcept { return kArithmeticNames[static_cast<int>(op)]; }
std::string_view arithmetic_symbol(ArithmeticOperator op) noexcept {
  return kArithmeticSymbols[static_cast<int>(op)];
}

// One empty instance, built on first use and never freed, so that a reference to it can be handed
// out at any time. The value, data type and name fallbacks below work the same way.
const TermNode::Named& TermNode::no_named() noexcept {
  static const Named* none = new Named();
  return *none;
}
const Scalar& TermNode::no_value() noexcept {
  static const Scalar* none = new Scalar();
  return *none;
}
const DataType& TermNode::no_dtype() noexcept {
  static const DataType* none = new DataType();
  return *none;
}
// The data type that goes without saying for a value of one of four kinds. literal_term leaves the
// type out of the node when it equals this one, so changing a pairing here changes the type such
// literals report. The cases index the array by position.
const DataType& TermNode::plain_dtype(const Scalar& value) noexcept {
  using datatype::DataTypeKindTag;
  static const auto* plain = new std::array<DataType, 4>{
      DataType::of(DataTypeKindTag::Boolean), DataType::of(DataTypeKindTag::Int64),
      DataType::of(DataTypeKindTag::Float64), DataType::of(DataTypeKindTag::Utf8String)};
  switch (value.kind()) {
    case ScalarKind::Boolean: return (*plain)[0];
    case ScalarKind::Int64: return (*plain)[1];
    case ScalarKind::Float64: return (*plain)[2];
    case ScalarKind::Utf8String: return (*plain)[3];
    default: return no_dtype();
  }
}

const Text& TermNode::no_name() noexcept {
  static const Text* none = new Text();
  return *none;
}

// Uses the same function as stored hashes, and own_hash looks at kind and segments but not at
// shape, so a one-step path hashes alike in either node shape.
uint64_t TermNode::step_hash() const noexcept { return own_hash(*this); }

// Called for a node whose last handle is gone. In a chain a -> b -> c, freeing `a` drops `b`,
// whose nested call only queues it; the outer loop then frees `b`, which queues `c`, and so on at
// constant stack depth.
void Term::destroy(const TermNode* n) noexcept {
  if (tl_pending != nullptr) {
    tl_pending->push_back(n);
    return;
  }
  // Freeing a node drops its children's handles; those that go to zero queue
  // here, so a deep tree is freed in a loop.
  std::vector<const TermNode*> pending{n};
  tl_pending = &pending;
  while (!pending.empty()) {
    const TermNode* next = pending.back();
    // Popped before it is freed, because free_node may push onto this same vector.
    pending.pop_back();
    free_node(next);
  }
  // The vector is local, so the pointer must be cleared before it goes away; otherwise the next
  // free on this thread would push into a dead vector and free nothing.
  tl_pending = nullptr;
}

// A default handle refers to the shared null literal, so a Term made this way can be read like any
// other.
Term::Term() : Term(null_term()) {}

bool operator==(const Term& a, const Term& b) noexcept {
  std::vector<std::pair<const TermNode*, const TermNode*>> stack;
  stack.emplace_back(a.node_, b.node_);
  while (!stack.empty()) {
    auto [x, y] = stack.back();
    stack.pop_back();
    // The same node on both sides is equal without a look below it, which makes shared subtrees
    // cheap to compare.
    if (x == y) continue;
    if (!nodes_equal(*x, *y)) return false;
    std::span<const Term> xs = x->children();
    std::span<const Term> ys = y->children();
    for (std::size_t i = 0; i < xs.size(); ++i) stack.emplace_back(xs[i].node_, ys[i].node_);
  }
  return true;
}

// ---- Segments ---------------------------------------------------------------

const FieldSegment::Detail& FieldSegment::no_detail() noexcept {
  static const Detail* none = new Detail();
  return *none;
}

void FieldSegment::release_detail(const Detail* d) noexcept { delete d; }

// Only the name is set: a default segment already is of the Field kind and needs no Detail.
FieldSegment FieldSegment::field(Text name) {
  FieldSegment s;
  s.name = std::move(name);
  return s;
}
// Indexes from -2^60 up to but not including 2^60 are packed into the word itself, above three tag
// bits: 5 becomes 5 << 3 = 40 with the Index tag in the low bits. Anything outside would lose its
// top bits in the shift and goes into a Detail instead. The ranges don't overlap, so each index
// has one form only.
FieldSegment FieldSegment::at(int64_t index) {
  constexpr int64_t kWordReach = int64_t{1} << 60;
  if (index >= -kWordReach && index < kWordReach) {
    FieldSegment s;
    s.bits_ = (static_cast<uintptr_t>(index) << 3) | static_cast<uintptr_t>(SegmentKind::Index);
    return s;
  }
  auto d = std::make_unique<Detail>();
  d->index = index;
  return FieldSegment(kLargeIndexTag, d.release());
}
FieldSegment FieldSegment::key_of(Scalar key, DataType dtype) {
  auto d = std::make_unique<Detail>();
  d->key = std::move(key);
  d->key_dtype = std::move(dtype);
  return FieldSegment(static_cast<uintptr_t>(SegmentKind::Key), d.release());
}
// A missing bound stays empty and is not turned into 0 or a length, so `[:3]` and `[0:3]` remain
// different segments.
FieldSegment FieldSegment::range(std::optional<int64_t> start, std::optional<int64_t> end) {
  auto d = std::make_unique<Detail>();
  d->start = start;
  d->end = end;
  return FieldSegment(static_cast<uintptr_t>(SegmentKind::Range), d.release());
}
FieldSegment FieldSegment::where(Term predicate) {
  auto d = std::make_unique<Detail>();
  d->predicate = std::move(predicate);
  return FieldSegment(static_cast<uintptr_t>(SegmentKind::Where), d.release());
}

bool operator==(const FieldSegment& a, const FieldSegment& b) noexcept {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case SegmentKind::Field:
      return a.name == b.name;
    case SegmentKind::Index:
      return a.index() == b.index();
    case SegmentKind::Key:
      return a.key_dtype() == b.key_dtype() && a.key().kind() == b.key().kind() && a.key() == b.key();
    case SegmentKind::Range:
      return a.start() == b.start() && a.end() == b.end();
    case SegmentKind::Where:
      return *a.predicate() == *b.predicate();
  }
  return false;
}

// A path with no segment list at all equals one with an empty list. The alias counts too: the same
// steps under another alias are a different path.
bool operator==(const FieldPath& a, const FieldPath& b) noexcept {
  const auto& sa = a.segments ? *a.segments : *empty_segments();
  const auto& sb = b.segments ? *b.segments : *empty_segments();
  return a.alias == b.alias && sa == sb;
}

// ---- Builders -----------------------------------------------------------------

Term literal_term(Scalar value, DataType dtype) {
  // The many plain constants of a text leave their data type unstored.
  const ScalarKind k = value.kind();
  // Both conditions matter. An Int64 value typed Int64 fits the small ValueNode, while the same
  // value under any other data type needs a LiteralNode, or its type would be lost.
  if ((k == ScalarKind::Boolean || k == ScalarKind::Int64 || k == ScalarKind::Float64 || k == ScalarKind::Utf8String) &&
      dtype == TermNode::plain_dtype(value)) {
    auto v = std::make_unique<ValueNode>();
    v->value = std::move(value);
    return finish(v.release());
  }
  auto n = std::make_unique<LiteralNode>();
  n->value = std::move(value);
  n->dtype = std::move(dtype);
  return finish(n.release());
}

// One shared node, left at its default value and type. It is built by `finish` and not from a
// default Term, since Term() calls this function and would re-enter the initialization of the
// static.
Term null_term() {
  static const auto* null_node = new Term(finish(new LiteralNode()));
  return *null_node;
}

// Both constants are built once, so each call only copies a handle.
Term bool_term(bool value) {
  static const auto* nodes = new std::pair<Term, Term>(literal_term(Scalar::boolean(false), DataType::of(datatype::DataTypeKindTag::Boolean)),
                                                       literal_term(Scalar::boolean(true), DataType::of(datatype::DataTypeKindTag::Boolean)));
  return value ? nodes->second : nodes->first;
}

Term int64_term(int64_t value) {
  return literal_term(Scalar::i64(value), DataType::of(datatype::DataTypeKindTag::Int64));
}

Term float64_term(double value) {
  return literal_term(Scalar::f64(value), DataType::of(datatype::DataTypeKindTag::Float64));
}

Term utf8_term(std::string_view text) {
  return literal_term(Scalar::string(Text::copy_unchecked(text)), DataType::of(datatype::DataTypeKindTag::Utf8String));
}

// Infers the data type first, as the value is then brought into the canonical form for that type.
// An error from either step is returned.
Result<Term> literal_from_value(const Scalar& value) {
  KS_ASSIGN_OR_RETURN(DataType dtype, serie::infer_field_from_value(value));
  KS_ASSIGN_OR_RETURN(Scalar canonical, value::canonicalize_for_datatype(dtype, value));
  return literal_term(std::move(canonical), std::move(dtype));
}

// Drops the error: a value that can't become a literal turns into null, and the caller can't tell
// it from a real null. Use literal_from_value where that difference matters.
Term literal_or_null(const Scalar& value) {
  auto t = literal_from_value(value);
  return t ? std::move(*t) : null_term();
}

Result<Term> typed_literal(const DataType& dtype, const Scalar& value) {
  KS_ASSIGN_OR_RETURN(Scalar canonical, value::canonicalize_for_datatype(dtype, value));
  return literal_term(std::move(canonical), dtype);
}

namespace {

Term step_term(FieldSegment step) {
  auto n = std::make_unique<StepNode>();
  n->step = std::move(step);
  return finish(n.release());
}

}  // namespace

Term column_term(Text name) { return step_term(FieldSegment::field(std::move(name))); }

Term path_term(std::vector<FieldSegment> segments) {
  // A lone step takes the compact node, which records no depth or count. A `where` step is kept
  // out of it because its predicate is a term of its own, whose depth and size must reach the
  // limits check.
  if (segments.size() == 1 && segments[0].kind() != SegmentKind::Where) return step_term(std::move(segments[0]));
  auto n = std::make_unique<PathNode>();
  n->steps = std::move(segments);
  return finish(n.release());
}

Term parameter_term(Text name) {
  auto n = std::make_unique<ParameterNode>();
  n->name = std::move(name);
  return finish(n.release());
}

// Takes the operand out of an existing Not, so negating `not x` gives `x`. not_node wraps whatever
// it gets and keeps both.
Term not_term(Term operand) {
  if (operand.kind() == TermKind::Not) return operand->children()[0];
  return unary(TermKind::Not, std::move(operand));
}

Term not_node(Term operand) { return unary(TermKind::Not, std::move(operand)); }

Term compare_term(Comparison c, Term left, Term right) {
  return binary(TermKind::Compare, static_cast<uint8_t>(c), std::move(left), std::move(right));
}

// The operand becomes child 0 and the candidates follow, so `x in (1, 2)` has the children x, 1,
// 2. An empty list leaves the operand alone.
Term in_term(Term operand, std::vector<Term> candidates) {
  candidates.insert(candidates.begin(), std::move(operand));
  return finish(make(TermKind::In, candidates));
}

Term between_term(Term operand, Term low, Term high) {
  Term kids[] = {std::move(operand), std::move(low), std::move(high)};
  return finish(make(TermKind::Between, kids));
}

Term is_null_term(Term operand) { return unary(TermKind::IsNull, std::move(operand)); }
Term is_not_null_term(Term operand) { return unary(TermKind::IsNotNull, std::move(operand)); }

// The escape character and the case flag both take part in hash and equality, so they are set
// before `finish`.
Term like_term(Term operand, Term pattern, std::optional<char32_t> escape, bool case_insensitive) {
  Term kids[] = {std::move(operand), std::move(pattern)};
  InnerNode* n = make(TermKind::Like, kids);
  n->modifier = case_insensitive ? 1 : 0;
  if (escape) n->escape = *escape;
  return finish(n);
}

Term glob_term(Term operand, Term pattern) {
  return binary(TermKind::Glob, 0, std::move(operand), std::move(pattern));
}

Term arithmetic_term(ArithmeticOperator op, Term left, Term right) {
  return binary(TermKind::Arithmetic, static_cast<uint8_t>(op), std::move(left), std::move(right));
}

Term negate_node(Term operand) { return unary(TermKind::Negate, std::move(operand)); }

// Folds a minus sign into a literal: 5 of type Int64 becomes the literal -5. This is limited to
// signed types and non-null values.
Term negate_term(Term operand) {
  if (operand.kind() == TermKind::Literal) {
    const Scalar& v = operand->value();
    const DataType& d = operand->dtype();
    using datatype::DataTypeKindTag;
    bool signed_kind = d.is_signed_integer() || d.is_floating() || d.is_decimal() ||
                       d.tag() == DataTypeKindTag::Duration32 || d.tag() == DataTypeKindTag::Duration64;
    if (signed_kind && !v.is_null()) {
      auto negated = scalar::scalar_negate(v);
      // When negation fails or comes back as another kind of scalar, the result no longer suits
      // the literal's type, so the Negate node is kept.
      if (negated && negated->kind() == v.kind()) return literal_term(std::move(*negated), d);
    }
  }
  return negate_node(std::move(operand));
}

Term call_term(FunctionRef function, std::vector<Term> arguments) {
  // Filled before the node is made: between `make` and `finish` the node is a bare pointer that no
  // handle owns, and a throw there would leak it. The cast, struct and with_children builders keep
  // the same order.
  auto named = std::make_unique<TermNode::Named>();
  named->function = std::move(function);
  InnerNode* n = make(TermKind::Function, arguments);
  n->named = std::move(named);
  return finish(n);
}

namespace {

// The value a constant written as a serie, map or struct of literals stands
// for, as the row evaluator would build it; nothing for any other term.
std::optional<Scalar> composite_constant(const Term& t) {
  // Works from the leaves up, and a single child that is not constant makes the whole result
  // empty. Literals contribute their value only; their own data type is dropped, as the enclosing
  // cast supplies one.
  const TermKind kind = t.kind();
  if (kind == TermKind::Literal) return t.node().value();
  if (kind != TermKind::Serie && kind != TermKind::Map && kind != TermKind::Struct) return std::nullopt;
  std::span<const Term> kids = t.node().children();
  std::vector<Scalar> values;
  values.reserve(kids.size());
  for (const Term& kid : kids) {
    std::optional<Scalar> v = composite_constant(kid);
    if (!v) return std::nullopt;
    values.push_back(std::move(*v));
  }
  if (kind == TermKind::Serie) return scalar::serie_scalar_from_values(std::move(values));
  if (kind == TermKind::Map) {
    std::vector<std::pair<Scalar, Scalar>> pairs;
    pairs.reserve(values.size() / 2);
    // Map children alternate key and value, so k1, v1, k2, v2 gives two pairs.
    for (std::size_t i = 0; i + 1 < values.size(); i += 2) pairs.emplace_back(std::move(values[i]), std::move(values[i + 1]));
    Result<Scalar> map = scalar::mapping_scalar_from_pairs(std::move(pairs));
    // A map that can't be built is treated as not constant, which leaves cast_term with an
    // ordinary cast.
    return map ? std::optional<Scalar>(std::move(*map)) : std::nullopt;
  }
  const std::vector<Text>& names = t.node().names();
  std::vector<scalar::OwnedNamedValue> members;
  members.reserve(values.size());
  for (std::size_t i = 0; i < values.size() && i < names.size(); ++i) members.push_back({names[i], std::move(values[i])});
  Result<Scalar> record = scalar::record_scalar_from_fields(std::move(members));
  return record ? std::optional<Scalar>(std::move(*record)) : std::nullopt;
}

}  // namespace

Term cast_term(Term operand, DataType dtype, bool is_try) {
  // A serie, map or struct constant cast to a data type is the literal of
  // that type: the form in which such literals are written, so that their
  // text reads back as the literal itself. A cast that fails stays a cast
  // and fails where it is evaluated.
  const TermKind kind = operand.kind();
  // A try cast is never folded, and neither is a cast of a plain literal: both keep their Cast
  // node.
  if (!is_try && (kind == TermKind::Serie || kind == TermKind::Map || kind == TermKind::Struct)) {
    if (std::optional<Scalar> value = composite_constant(operand)) {
      // `dtype` is moved from only on success, which returns at once. After a failed cast it is
      // still whole for the node built below.
      if (Result<Scalar> cast = cast_value(dtype, *value, false)) return literal_term(std::move(*cast), std::move(dtype));
    }
  }
  auto named = std::make_unique<TermNode::Named>();
  named->dtype = std::move(dtype);
  InnerNode* n = make(TermKind::Cast, {&operand, 1});
  n->modifier = is_try ? 1 : 0;
  n->named = std::move(named);
  return finish(n);
}

// Children are laid out as condition, result, condition, result, with the else term last. Two
// branches and an else give five children.
Term case_term(std::vector<std::pair<Term, Term>> branches, std::optional<Term> otherwise) {
  std::vector<Term> kids;
  kids.reserve(branches.size() * 2 + 1);
  for (auto& [w, t] : branches) {
    kids.push_back(std::move(w));
    kids.push_back(std::move(t));
  }
  if (otherwise) kids.push_back(std::move(*otherwise));
  InnerNode* n = make(TermKind::Case, kids);
  // Moving the term out of `otherwise` does not empty the optional, so it still tells whether an
  // else was given. Readers need this flag to know what the last child is.
  n->has_otherwise = otherwise.has_value();
  return finish(n);
}

// Name i belongs to child i. Names are taken as they come, without a check for duplicates.
Term struct_term(std::vector<std::pair<Text, Term>> fields) {
  auto named = std::make_unique<TermNode::Named>();
  std::vector<Text>& names = named->names;
  names.reserve(fields.size());
  std::vector<Term> kids;
  kids.reserve(fields.size());
  for (auto& [name, value] : fields) {
    names.push_back(std::move(name));
    kids.push_back(std::move(value));
  }
  InnerNode* n = make(TermKind::Struct, kids);
  n->named = std::move(named);
  return finish(n);
}

Term serie_term(std::vector<Term> elements) { return list_node(TermKind::Serie, std::move(elements)); }

Term map_term(std::vector<std::pair<Term, Term>> entries) {
  std::vector<Term> kids;
  kids.reserve(entries.size() * 2);
  for (auto& [k, v] : entries) {
    kids.push_back(std::move(k));
    kids.push_back(std::move(v));
  }
  return finish(make(TermKind::Map, kids));
}

// Rebuilds a term around new children, keeping its modifier, escape and names, and works out hash,
// depth and count afresh. The number and order of children are not checked for inner nodes: a
// struct pairs them with its names, a case reads its last one by `has_otherwise`, so the caller
// must keep the layout.
Term with_children(const Term& t, std::vector<Term> children) {
  if (t->shape() != TermNode::Shape::Inner) {
    // Literals, parameters and paths hold no children to replace.
    if (!children.empty()) {
      std::fprintf(stderr, "kestrum: a %s term was given children\n", std::string(term_kind_name(t.kind())).c_str());
      std::abort();
    }
    return t;
  }
  const auto& o = static_cast<const InnerNode&>(t.node());
  std::unique_ptr<TermNode::Named> named = o.named ? std::make_unique<TermNode::Named>(*o.named) : nullptr;
  InnerNode* n = make(o.kind, children);
  n->modifier = o.modifier;
  n->has_otherwise = o.has_otherwise;
  n->escape = o.escape;
  n->named = std::move(named);
  return finish(n);
}

Term with_segments(const Term& t, std::vector<FieldSegment> segments) { return path_term(std::move(segments)); }

Term and_node(std::vector<Term> operands) { return list_node(TermKind::And, std::move(operands)); }
Term or_node(std::vector<Term> operands) { return list_node(TermKind::Or, std::move(operands)); }

namespace {

// Pulls the children of operands of the same kind up by one level: all_of with `a and b` and `c`
// gives one And of a, b, c. Deeper nesting inside those children stays, and so do literal true or
// false operands.
Term junction_of(TermKind kind, std::vector<Term> operands) {
  std::vector<Term> flat;
  flat.reserve(operands.size());
  for (Term& t : operands) {
    if (t.kind() == kind) {
      for (const Term& inner : t->children()) flat.push_back(inner);
    } else {
      flat.push_back(std::move(t));
    }
  }
  // With nothing left, an And is true and an Or is false, the neutral value of each. A single
  // operand is returned as itself, without a junction around it.
  if (flat.empty()) return bool_term(kind == TermKind::And);
  if (flat.size() == 1) return std::move(flat[0]);
  return list_node(kind, std::move(flat));
}

// Other handles may share the old path, so its segments are copied into a new node and the old one
// stays as it was. Each call costs the full length of the path.
Term extend_path(const Term& path, FieldSegment segment) {
  std::span<const FieldSegment> old = path->segments();
  std::vector<FieldSegment> segments;
  segments.reserve(old.size() + 1);
  segments.assign(old.begin(), old.end());
  segments.push_back(std::move(segment));
  return path_term(std::move(segments));
}

Term get_call(Term term, Term argument) {
  std::vector<Term> args;
  args.reserve(2);
  args.push_back(std::move(term));
  args.push_back(std::move(argument));
  return call_term(FunctionRef::of(BuiltinFunction::Get), std::move(args));
}

}  // namespace

Term all_of(std::vector<Term> operands) { return junction_of(TermKind::And, std::move(operands)); }
Term any_of(std::vector<Term> operands) { return junction_of(TermKind::Or, std::move(operands)); }

// A path gains a step, while any other term is wrapped in a `get` call with the name as a string:
// `f(x)` and `a` become get(f(x), 'a').
Term child_of(Term term, Text name) {
  if (term.kind() == TermKind::Path) return extend_path(term, FieldSegment::field(std::move(name)));
  return get_call(std::move(term), utf8_term(name.view()));
}

// ---- Inspection ------------------------------------------------------------------

bool is_literal(const Term& t) noexcept { return t.kind() == TermKind::Literal; }

// Answers only for a path of exactly one Field step; `a.b` or a lone index gives nothing.
std::optional<Text> as_column(const Term& t) {
  if (t.kind() != TermKind::Path || t->segments().size() != 1) return std::nullopt;
  const FieldSegment& s = t->segments()[0];
  if (s.kind() != SegmentKind::Field) return std::nullopt;
  return s.name;
}

// The kind of the value is tested before it is read as a bool, so a Boolean literal that holds
// null matches neither true nor false.
bool is_bool_literal(const Term& t, bool value) noexcept {
  return t.kind() == TermKind::Literal && t->dtype().tag() == datatype::DataTypeKindTag::Boolean &&
         t->value().kind() == ScalarKind::Boolean && t->value().as_bool() == value;
}

// Recognizes just two forms, the literal and an And without operands, which and_node can produce.
// It does not look into operands, so a false answer does not mean the term can be false.
bool is_always_true(const Term& t) noexcept {
  return is_bool_literal(t, true) || (t.kind() == TermKind::And && t->children().empty());
}
bool is_always_false(const Term& t) noexcept {
  return is_bool_literal(t, false) || (t.kind() == TermKind::Or && t->children().empty());
}

uint32_t term_depth(const Term& t) noexcept { return t->depth(); }
uint32_t term_node_count(const Term& t) noexcept { return t->count(); }

Error depth_limit_error(uint32_t depth) {
  // The limit is spelled out in the text and does not follow kMaxTermDepth; the two have to be
  // changed together. The same goes for the node limit below.
  return Error::parse(Word::from_static("expression"), 0,
                      Text::copy_unchecked("expected nesting within the hard limit of 32, got " + std::to_string(depth)));
}

Error node_limit_error() {
  // Says "at least" because `finish` caps the count at one past the limit, so the true size is not
  // known.
  return Error::parse(Word::from_static("expression"), 0,
                      Text::from_static("expected at most 100000 nodes, got at least 100001"));
}

// Reads figures held by the top node, so the check does not walk the tree. Depth is tested first
// and is the error reported when both limits are passed.
Status check_expression_limits(const Term& t) {
  if (t->depth() > kMaxTermDepth) return depth_limit_error(t->depth());
  if (t->count() > kMaxTermNodes) return node_limit_error();
  return ok();
}

// Lists columns from left to right, each once, in the spelling met first: `A + a` gives only A. Of
// a path just the first step counts, and only if it is a Field. Paths are not entered, so columns
// named inside a `where` step are left out.
std::vector<Text> referenced_column_names(const Term& t) {
  std::vector<Text> out;
  std::unordered_set<std::string> seen;
  std::vector<const TermNode*> stack{&t.node()};
  while (!stack.empty()) {
    const TermNode* n = stack.back();
    stack.pop_back();
    if (n->kind == TermKind::Path) {
      if (!n->segments().empty() && n->segments()[0].kind() == SegmentKind::Field) {
        const Text& name = n->segments()[0].name;
        if (seen.insert(ascii_folded(name.view())).second) out.push_back(name);
      }
      continue;
    }
    // Pushed in reverse so that the leftmost child is popped first, which keeps the order of the
    // text.
    for (auto it = n->children().rbegin(); it != n->children().rend(); ++it) stack.push_back(&it->node());
  }
  return out;
}

// Unlike the column list, this goes through for_each_child and so reaches predicates inside paths
// as well, and it compares names exactly: parameters `a` and `A` are two entries. The views in
// `seen` point into nodes that `t` keeps alive.
std::vector<Text> term_parameters(const Term& t) {
  std::vector<Text> out;
  std::unordered_set<std::string_view> seen;
  std::vector<const TermNode*> stack{&t.node()};
  std::vector<const TermNode*> kids;
  while (!stack.empty()) {
    const TermNode* n = stack.back();
    stack.pop_back();
    if (n->kind == TermKind::Parameter) {
      if (seen.insert(n->name().view()).second) out.push_back(n->name());
      continue;
    }
    kids.clear();
    for_each_child(*n, [&](const Term& c) { kids.push_back(&c.node()); });
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  }
  return out;
}

// Splits nested Ands at any depth, from left to right, and drops literal true: `a and (b and
// true)` gives a, b. A term that is only true, or an empty And, gives an empty list, so callers
// must read that as no condition. A literal false is kept.
std::vector<Term> conjuncts(const Term& t) {
  std::vector<Term> out;
  std::vector<const Term*> stack{&t};
  while (!stack.empty()) {
    const Term* c = stack.back();
    stack.pop_back();
    if (c->kind() == TermKind::And) {
      for (auto it = (*c)->children().rbegin(); it != (*c)->children().rend(); ++it) stack.push_back(&*it);
    } else if (!is_bool_literal(*c, true)) {
      out.push_back(*c);
    }
  }
  return out;
}

Result<Term> term_with_segment(Term term, FieldSegment segment) {
  if (term.kind() == TermKind::Path) return extend_path(term, std::move(segment));
  switch (segment.kind()) {
    case SegmentKind::Field:
      return get_call(std::move(term), utf8_term(segment.name.view()));
    case SegmentKind::Index:
      return get_call(std::move(term), int64_term(segment.index()));
    case SegmentKind::Key:
      return get_call(std::move(term), literal_term(segment.key(), segment.key_dtype()));
    case SegmentKind::Range: {
      std::vector<Term> args;
      args.push_back(std::move(term));
      // An open bound is passed as null to keep the three argument positions: `[:3]` becomes
      // slice(term, null, 3).
      args.push_back(segment.start() ? int64_term(*segment.start()) : null_term());
      args.push_back(segment.end() ? int64_term(*segment.end()) : null_term());
      return call_term(FunctionRef::of(BuiltinFunction::Slice), std::move(args));
    }
    case SegmentKind::Where:
      break;
  }
  // Reached only for a `where` step on a term that is not a path. None of the moves above has run
  // in that case, so both the term and the predicate are still there for the error.
  return where_on_computed_error(*segment.predicate(), term);
}

Result<Term> term_with_segments(Term term, std::vector<FieldSegment> segments) {
  if (term.kind() == TermKind::Path) {
    if (segments.empty()) return term;
    // Joins all steps in one vector and builds the path once; adding them singly would copy the
    // growing path for each step.
    std::vector<FieldSegment> all;
    all.reserve(term->segments().size() + segments.size());
    all.insert(all.end(), term->segments().begin(), term->segments().end());
    for (FieldSegment& s : segments) all.push_back(std::move(s));
    return path_term(std::move(all));
  }
  // Each step wraps the result of the one before, so `f(x)` with the steps a and 0 becomes
  // get(get(f(x), 'a'), 0). The first step that fails ends the loop with its error.
  for (FieldSegment& s : segments) {
    KS_ASSIGN_OR_RETURN(term, term_with_segment(std::move(term), std::move(s)));
  }
  return term;
}

}  // namespace kestrum::expression
