/*
 * Orders terms and path segments, and feeds their structure into a hash sink. Comparison runs on a
 * Walk, which turns a pair of nodes of one kind into steps on its own stack and stops at the first
 * step that is not zero. Hashing instead goes down through hash_term and hash_path_segments, which
 * call each other where a path holds a predicate. Both sides work from the same node parts, so a
 * part added to a node has to enter the order and the feed alike.
 */
#include "kestrum/expression/term_order.h"

#include <compare>
#include <cstring>
#include <string_view>
#include <vector>

#include "kestrum/datatype/order.h"
#include "kestrum/wire/hash_feed.h"
#include "kestrum/xxhash/scalar.h"

namespace kestrum::expression {

namespace {

// Needs only operator<, so it serves sizes, numbers and enum values cast to int without a
// subtraction that could overflow.
template <class T>
int three_way(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

int bytes_order(std::string_view a, std::string_view b) {
  // Bytes compare as unsigned and a prefix comes first, so "Z" < "a" and "ab" < "abc". The library
  // may return any negative or positive number, hence the reduction to -1, 0 or 1.
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int dtype_order(const DataType& a, const DataType& b) {
  // Turns the strong ordering into the int form, so that callers can test it with a plain if.
  std::strong_ordering o = datatype::compare_variant_payloads(a, b);
  return o < 0 ? -1 : (o > 0 ? 1 : 0);
}

// A typed value: its data type, then its kind (so that the order agrees with
// equality, which holds the kind too), then the value.
int typed_value_order(const DataType& ta, const Scalar& a, const DataType& tb, const Scalar& b) {
  if (int c = dtype_order(ta, tb)) return c;
  if (int c = three_way(static_cast<int>(a.kind()), static_cast<int>(b.kind()))) return c;
  int c = compare_scalars(a, b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Absent before present, then the numbers.
int optional_order(const std::optional<int64_t>& a, const std::optional<int64_t>& b) {
  // With absent lowest, none < -5 < 3; in a range segment [:3] therefore orders before [0:3].
  if (a.has_value() != b.has_value()) return a.has_value() ? 1 : -1;
  return a ? three_way(*a, *b) : 0;
}

int function_order(const FunctionRef& a, const FunctionRef& b) {
  // Builtins come before user functions. Builtins then order by their enum number and user
  // functions by the bytes of their names, so reordering the enum changes the sort order.
  if (a.is_user != b.is_user) return a.is_user ? 1 : -1;
  if (a.is_user) return bytes_order(a.user_name.view(), b.user_name.view());
  return three_way(static_cast<int>(a.builtin), static_cast<int>(b.builtin));
}

// One step of the walk: a settled comparison, or a pair of terms or of
// segments still to compare. The steps of a node are pushed in reverse so
// that they are taken in the node's order; a list's length is compared after
// its common prefix, so a prefix orders first.
struct Step {
  // Settled reads only result, Terms only a and b, Segments only sa and sb. The pointers are
  // borrowed, so the compared terms must outlive the walk.
  enum Kind : uint8_t { Settled, Terms, Segments } kind;
  int result = 0;
  const Term* a = nullptr;
  const Term* b = nullptr;
  const FieldSegment* sa = nullptr;
  const FieldSegment* sb = nullptr;
};

// Serves one run: drain returns at the first difference and leaves the remaining steps on the
// stack, so a second run on the same object would start with stale work. The callers below make a
// fresh Walk each time.
class Walk {
 public:
  int run(const Term& a, const Term& b) {
    push_terms(a, b);
    return drain();
  }
  int run(const FieldSegment& a, const FieldSegment& b) {
    pending_.push_back(Step{Step::Segments, 0, nullptr, nullptr, &a, &b});
    flush();
    return drain();
  }

 private:
  int drain() {
    while (!stack_.empty()) {
      // Copied, not referenced, because flush may grow the vector and move its elements.
      Step s = stack_.back();
      stack_.pop_back();
      if (s.kind == Step::Settled) {
        if (s.result != 0) return s.result;
      } else if (s.kind == Step::Terms) {
        // Two handles on one node are equal without a look inside, which spares the walk a shared
        // subterm.
        if (s.a->same_node(*s.b)) continue;
        if (int c = three_way(static_cast<int>(s.a->kind()), static_cast<int>(s.b->kind()))) return c;
        // Kinds are equal from here on, which lets expand switch on a's kind alone and read the
        // same parts from b.
        expand(s.a->node(), s.b->node());
        flush();
      } else {
        if (int c = three_way(static_cast<int>(s.sa->kind()), static_cast<int>(s.sb->kind()))) return c;
        expand_segment(*s.sa, *s.sb);
        flush();
      }
    }
    return 0;
  }

  // The comparison behind c has already been made when the step is queued; only its effect waits
  // until the earlier steps have come out equal.
  void settled(int c) { pending_.push_back(Step{Step::Settled, c}); }
  void terms(const Term& a, const Term& b) { pending_.push_back(Step{Step::Terms, 0, &a, &b}); }
  void push_terms(const Term& a, const Term& b) { stack_.push_back(Step{Step::Terms, 0, &a, &b}); }
  // Moves the node's steps onto the stack, first step on top.
  void flush() {
    // For pending steps s1, s2, s3 the pushes are s3, s2, s1, so s1 is popped first. What s1
    // expands to lands above s2, which makes the walk depth first and left to right.
    for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) stack_.push_back(*it);
    pending_.clear();
  }

  void term_list(std::span<const Term> a, std::span<const Term> b) {
    // For [1, 2] against [1, 2, 3] the two common pairs come out equal and the last step compares
    // 2 with 3, giving -1. Lists that differ earlier never reach the length.
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) terms(a[i], b[i]);
    settled(three_way(a.size(), b.size()));
  }

  void expand_segment(const FieldSegment& a, const FieldSegment& b) {
    switch (a.kind()) {
      case SegmentKind::Field: settled(bytes_order(a.name.view(), b.name.view())); break;
      case SegmentKind::Index: settled(three_way(a.index(), b.index())); break;
      case SegmentKind::Key: settled(typed_value_order(a.key_dtype(), a.key(), b.key_dtype(), b.key())); break;
      case SegmentKind::Range:
        settled(optional_order(a.start(), b.start()));
        settled(optional_order(a.end(), b.end()));
        break;
      // The predicates join the same stack, so a path within a predicate within a path adds no
      // call depth.
      case SegmentKind::Where: terms(*a.predicate(), *b.predicate()); break;
    }
  }

  void expand(const TermNode& a, const TermNode& b) {
    switch (a.kind) {
      case TermKind::Literal: settled(typed_value_order(a.dtype(), a.value(), b.dtype(), b.value())); return;
      case TermKind::Path: {
        const auto& x = a.segments();
        const auto& y = b.segments();
        // Segments follow the same rule as term_list: common prefix first, then the counts.
        std::size_t n = std::min(x.size(), y.size());
        for (std::size_t i = 0; i < n; ++i) pending_.push_back(Step{Step::Segments, 0, nullptr, nullptr, &x[i], &y[i]});
        settled(three_way(x.size(), y.size()));
        return;
      }
      case TermKind::Parameter: settled(bytes_order(a.name().view(), b.name().view())); return;
      case TermKind::Compare:
      case TermKind::Arithmetic:
        // The operator decides before the operands do, so terms with different operators are
        // ordered without their operands being walked.
        settled(three_way(a.modifier, b.modifier));
        term_list(a.kids(), b.kids());
        return;
      case TermKind::Like:
        settled(three_way(a.modifier, b.modifier));
        term_list(a.kids(), b.kids());
        // A missing escape orders before a present one; two present ones compare by code point.
        if (a.escape().has_value() != b.escape().has_value()) {
          settled(a.escape().has_value() ? 1 : -1);
        } else if (a.escape()) {
          settled(three_way(*a.escape(), *b.escape()));
        }
        return;
      case TermKind::Function:
        settled(function_order(a.function(), b.function()));
        term_list(a.kids(), b.kids());
        return;
      case TermKind::Cast:
        // Here the operand leads, then the target type; the modifier comes last, so a cast and a
        // try_cast of the same operand and type differ only at the final step.
        term_list(a.kids(), b.kids());
        settled(dtype_order(a.dtype(), b.dtype()));
        settled(three_way(a.modifier, b.modifier));
        return;
      case TermKind::Case: {
        // The branches lie flat as condition, result, condition, result, and the otherwise term,
        // when there is one, is the last child. Cutting at twice the branch count keeps it out of
        // the list, so it is not compared with a condition of a longer case.
        std::span<const Term> x = a.kids().first(a.branch_count() * 2);
        std::span<const Term> y = b.kids().first(b.branch_count() * 2);
        term_list(x, y);
        if (a.has_otherwise != b.has_otherwise) {
          settled(a.has_otherwise ? 1 : -1);
        } else if (a.has_otherwise) {
          terms(a.children().back(), b.children().back());
        }
        return;
      }
      case TermKind::Struct: {
        std::size_t n = std::min(a.names().size(), b.names().size());
        // Names and values alternate, so a difference in the first value outweighs one in the
        // second name. The field count is compared last.
        for (std::size_t i = 0; i < n; ++i) {
          settled(bytes_order(a.names()[i].view(), b.names()[i].view()));
          terms(a.children()[i], b.children()[i]);
        }
        settled(three_way(a.names().size(), b.names().size()));
        return;
      }
      default:
        // And, Or, Not, In, Between, IsNull, IsNotNull, Glob, Negate, Serie,
        // Map: their operands in order.
        term_list(a.kids(), b.kids());
        return;
    }
  }

  std::vector<Step> stack_;
  std::vector<Step> pending_;
};

// ---- Feeds ------------------------------------------------------------------

void word(hash::HashSink& sink, uint64_t value) {
  char bytes[8];
  // Lowest byte first whatever the machine's own byte order: 258 is fed as 02 01 and six zero
  // bytes.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  sink.write(std::string_view(bytes, 8));
}

void text(hash::HashSink& sink, std::string_view value) {
  // The closing byte FF does not occur in valid UTF-8, so "ab" then "c" feeds differently from "a"
  // then "bc".
  sink.write(value);
  sink.write(std::string_view("\xFF", 1));
}

void typed_value(hash::HashSink& sink, const DataType& dtype, const Scalar& value) {
  // The type goes in first, so equal values under different data types give different feeds.
  wire::hash_datatype(dtype, sink);
  xxhash::hash_scalar(value, sink);
}

void optional_word(hash::HashSink& sink, const std::optional<int64_t>& value) {
  // The presence word keeps an absent value apart from zero: absent feeds 0, while zero feeds 1
  // and then 0.
  word(sink, value ? 1 : 0);
  if (value) word(sink, static_cast<uint64_t>(*value));
}

void term_sequence(hash::HashSink& sink, std::span<const Term> terms) {
  // The count marks where the list ends; without it, the items of a nested list could run into the
  // terms that follow.
  word(sink, terms.size());
  for (const Term& t : terms) hash_term(t, sink);
}

}  // namespace

int compare_terms(const Term& a, const Term& b) { return Walk().run(a, b); }

int compare_path_segments(const FieldSegment& a, const FieldSegment& b) { return Walk().run(a, b); }

int compare_field_paths(const FieldPath& a, const FieldPath& b) {
  // A path with no segment vector is handled as one with an empty vector, so the two compare equal
  // here.
  static const std::vector<FieldSegment> kNone;
  const auto& x = a.segments ? *a.segments : kNone;
  const auto& y = b.segments ? *b.segments : kNone;
  std::size_t n = std::min(x.size(), y.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (int c = compare_path_segments(x[i], y[i])) return c;
  }
  if (int c = three_way(x.size(), y.size())) return c;
  if (a.alias.has_value() != b.alias.has_value()) return a.alias.has_value() ? 1 : -1;
  return a.alias ? bytes_order(a.alias->view(), b.alias->view()) : 0;
}

void hash_path_segments(std::span<const FieldSegment> segments, hash::HashSink& sink) {
  // No count is written here. Both callers in this code write it first, and another caller needs
  // to do so as well if anything follows the segments.
  for (const FieldSegment& s : segments) {
    word(sink, static_cast<uint64_t>(s.kind()));
    switch (s.kind()) {
      case SegmentKind::Field: text(sink, s.name.view()); break;
      case SegmentKind::Index: word(sink, static_cast<uint64_t>(s.index())); break;
      case SegmentKind::Key: typed_value(sink, s.key_dtype(), s.key()); break;
      case SegmentKind::Range:
        optional_word(sink, s.start());
        optional_word(sink, s.end());
        break;
      case SegmentKind::Where: hash_term(*s.predicate(), sink); break;
    }
  }
}

void hash_term(const Term& t, hash::HashSink& sink) {
  const TermNode& n = t.node();
  // Kinds with a fixed number of operands need no count after this word, since the kind implies
  // it; kinds of variable length write one.
  word(sink, static_cast<uint64_t>(n.kind));
  switch (n.kind) {
    case TermKind::Literal: typed_value(sink, n.dtype(), n.value()); return;
    case TermKind::Path:
      word(sink, n.segments().size());
      hash_path_segments(n.segments(), sink);
      return;
    case TermKind::Parameter: text(sink, n.name().view()); return;
    case TermKind::Compare:
    case TermKind::Arithmetic:
      hash_term(n.children()[0], sink);
      word(sink, n.modifier);
      hash_term(n.children()[1], sink);
      return;
    case TermKind::In:
      hash_term(n.children()[0], sink);
      // The tested operand was fed above, so the count covers only the candidates: x in (1, 2)
      // feeds x, 2, 1, 2.
      term_sequence(sink, n.kids().subspan(1));
      return;
    case TermKind::Like: {
      hash_term(n.children()[0], sink);
      hash_term(n.children()[1], sink);
      // This flag takes a single byte and the escape below takes four, unlike the eight-byte words
      // elsewhere. The widths are part of the feed, and changing one changes the hash.
      char flag = static_cast<char>(n.modifier != 0 ? 1 : 0);
      sink.write(std::string_view(&flag, 1));
      word(sink, n.escape() ? 1 : 0);
      if (n.escape()) {
        char bytes[4];
        for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((*n.escape() >> (8 * i)) & 0xFF);
        sink.write(std::string_view(bytes, 4));
      }
      return;
    }
    case TermKind::Function:
      // A user function puts the count of builtins where a builtin puts its own number, then adds
      // its name. A change of that count therefore changes the hashes of terms with user
      // functions.
      word(sink, n.function().is_user ? uint64_t{kBuiltinFunctionCount} : static_cast<uint64_t>(n.function().builtin));
      if (n.function().is_user) text(sink, n.function().user_name.view());
      term_sequence(sink, n.kids());
      return;
    case TermKind::Cast:
      hash_term(n.children()[0], sink);
      wire::hash_datatype(n.dtype(), sink);
      word(sink, n.modifier);
      return;
    case TermKind::Case: {
      word(sink, n.branch_count());
      // Conditions and results in turn; the otherwise term is left to the flag and feed below.
      for (std::size_t i = 0; i < n.branch_count() * 2; ++i) hash_term(n.children()[i], sink);
      word(sink, n.has_otherwise ? 1 : 0);
      if (n.has_otherwise) hash_term(n.children().back(), sink);
      return;
    }
    case TermKind::Struct:
      word(sink, n.names().size());
      for (std::size_t i = 0; i < n.names().size(); ++i) {
        text(sink, n.names()[i].view());
        hash_term(n.children()[i], sink);
      }
      return;
    case TermKind::Map:
      // Counts entries, not children: two key and value pairs are four children and feed 2.
      word(sink, n.children().size() / 2);
      for (const Term& c : n.children()) hash_term(c, sink);
      return;
    case TermKind::And:
    case TermKind::Or:
    case TermKind::Serie:
      term_sequence(sink, n.kids());
      return;
    default:
      // Not, Between, IsNull, IsNotNull, Glob, Negate: the operands in order.
      for (const Term& c : n.children()) hash_term(c, sink);
      return;
  }
}

uint64_t field_path_stable_hash(const FieldPath& path) {
  // Missing and empty segments both feed a count of 0, in step with compare_field_paths.
  static const std::vector<FieldSegment> kNone;
  const auto& segments = path.segments ? *path.segments : kNone;
  wire::StableHashFeed feed;
  // For a.b without an alias the feed is 2, the field kind, a, FF, the field kind, b, FF, 0. The
  // order and widths of these parts fix the result, so hashes kept elsewhere depend on them.
  word(feed, segments.size());
  hash_path_segments(segments, feed);
  word(feed, path.alias ? 1 : 0);
  if (path.alias) text(feed, path.alias->view());
  return feed.finish();
}

}  // namespace kestrum::expression
