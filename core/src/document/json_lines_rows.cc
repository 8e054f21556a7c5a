#include "kestrum/document/json_lines_rows.h"

#include <arrow/builder.h>
#include <arrow/memory_pool.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "kestrum/datatype/arrow_projection.h"
#include "kestrum/datatype/datatype.h"
#include "kestrum/document/readers.h"
#include "kestrum/field/field.h"
#include "kestrum/json/scanner.h"
#include "kestrum/parallel/scoped.h"
#include "kestrum/parallel/threads.h"
#include "kestrum/value/canonical/struct_root.h"

namespace kestrum::document {
namespace json_lines_direct {

// Containers nest at most this deep on this road: well inside the reader's
// depth limit and the inference's, so that neither can refuse a line here.
constexpr unsigned kDirectLevels = 48;

enum class Tk : uint8_t { Null, False, True, U64, I64, F64, Str, Arr, Obj };

// One token of a line's tape, 16 bytes. A container is followed by its items
// (an object by key and value pairs); `next` is the index just past it.
struct Tok {
  uint64_t bits = 0;  // u64, i64 or f64 bits; a string's first byte (the input or the arena)
  uint32_t meta = 0;  // the kind in the top 4 bits; string bytes, or a container's item count
  uint32_t next = 0;

  static constexpr uint32_t kCountBits = 28;
  static constexpr uint32_t kCountMax = (1u << kCountBits) - 1;
  Tk kind() const noexcept { return static_cast<Tk>(meta >> kCountBits); }
  uint32_t count() const noexcept { return meta & kCountMax; }
  static Tok of(Tk kind, uint32_t count = 0) noexcept {
    Tok t;
    t.meta = static_cast<uint32_t>(kind) << kCountBits | count;
    return t;
  }
};

// Four hexadecimal digits at `p`, or -1.
int hex4(const unsigned char* p) noexcept {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    const unsigned char c = p[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return -1;
    v = v << 4 | d;
  }
  return v;
}

void put_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

class LineTokenizer {
 public:
  // `arena` has room reserved for every decoded string of the input (a
  // decoded string is never longer than its token), so it never moves.
  LineTokenizer(std::vector<Tok>& tape, std::string& arena, const json::DocumentLimits& limits)
      : tape_(tape), arena_(arena), limits_(limits) {}

  // Appends the tape of one line holding one object; false when the line is
  // anything else or is outside the road.
  bool line(std::string_view text) {
    in_ = text;
    at_ = 0;
    nodes_ = 0;
    skip();
    if (at_ >= in_.size() || in_[at_] != '{') return false;
    if (!value(0)) return false;
    skip();
    return at_ == in_.size();
  }

 private:
  void skip() noexcept {
    while (at_ < in_.size() && json::is_json_whitespace(static_cast<unsigned char>(in_[at_]))) ++at_;
  }
  bool count_node() noexcept { return ++nodes_ <= limits_.node_limit_at(at_); }

  bool value(unsigned level) {
    skip();
    if (!count_node() || at_ >= in_.size()) return false;
    const char c = in_[at_];
    switch (c) {
      case '"': {
        Tok t;
        if (!string(t)) return false;
        tape_.push_back(t);
        return true;
      }
      case '{': return object(level + 1);
      case '[': return array(level + 1);
      case 't': return literal("true", Tk::True);
      case 'f': return literal("false", Tk::False);
      case 'n': return literal("null", Tk::Null);
      default:
        if (c == '-' || json::is_digit(static_cast<unsigned char>(c))) return number();
        return false;
    }
  }

  bool literal(std::string_view word, Tk kind) {
    if (in_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    tape_.push_back(Tok::of(kind));
    return true;
  }

  // The common numbers read in place: an integer of at most 18 digits, or
  // a decimal of at most 15 digits without exponent, whose value is the
  // quotient of two exactly held doubles and so rounds as the text does.
  // Everything else goes through the scanner.
  bool number() {
    static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const std::size_t n = in_.size();
    std::size_t i = at_;
    const bool negative = in_[i] == '-';
    if (negative) ++i;
    auto digit = [&](std::size_t k) { return k < n && json::is_digit(static_cast<unsigned char>(in_[k])); };
    if (digit(i) && !(in_[i] == '0' && digit(i + 1))) {
      uint64_t m = 0;
      unsigned digits = 0;
      unsigned fraction = 0;
      while (digit(i) && digits <= 18) {
        m = m * 10 + static_cast<unsigned>(in_[i] - '0');
        ++digits;
        ++i;
      }
      bool simple = digits <= 18;
      if (simple && i < n && in_[i] == '.') {
        ++i;
        if (!digit(i)) return false;
        while (digit(i) && digits <= 15) {
          m = m * 10 + static_cast<unsigned>(in_[i] - '0');
          ++digits;
          ++fraction;
          ++i;
        }
        simple = digits <= 15;
      }
      if (simple && !(i < n && (in_[i] == 'e' || in_[i] == 'E' || json::is_digit(static_cast<unsigned char>(in_[i]))))) {
        Tok t;
        if (fraction > 0 || (negative && m == 0)) {
          double v = fraction > 0 ? static_cast<double>(m) / kPow10[fraction] : 0.0;
          if (negative) v = -v;
          t = Tok::of(Tk::F64);
          std::memcpy(&t.bits, &v, sizeof v);
        } else if (negative) {
          t = Tok::of(Tk::I64);
          t.bits = static_cast<uint64_t>(-static_cast<int64_t>(m));
        } else {
          t = Tok::of(Tk::U64);
          t.bits = m;
        }
        at_ = i;
        tape_.push_back(t);
        return true;
      }
    }
    return scanned_number();
  }

  bool scanned_number() {
    json::Scanner s(in_, at_);
    auto token = s.scan_number();
    if (!token) return false;
    at_ = s.position();
    std::string_view text = in_.substr(token->start, token->end - token->start);
    Tok t = Tok::of(Tk::U64);
    if (token->fractional || text == "-0") {
      const double v = token->fractional ? json::number_to_double(text) : -0.0;
      if (v == std::numeric_limits<double>::infinity() || v == -std::numeric_limits<double>::infinity()) return false;
      t = Tok::of(Tk::F64);
      std::memcpy(&t.bits, &v, sizeof v);
    } else if (token->negative) {
      int64_t v;
      if (!json::integer_to_i64(text, v)) return false;
      t = Tok::of(Tk::I64);
      t.bits = static_cast<uint64_t>(v);
    } else {
      if (!json::integer_to_u64(text, t.bits)) return false;
    }
    tape_.push_back(t);
    return true;
  }

  // Where the run of plain bytes from `from` ends (at a quote or a
  // backslash), or npos when the text ends, a control byte comes first or the
  // run is not UTF-8.
  std::size_t plain_run(std::size_t from) const {
    const auto* p = reinterpret_cast<const unsigned char*>(in_.data());
    const std::size_t n = in_.size();
    std::size_t i = from;
    bool wide = false;
    while (i < n) {
      const unsigned char c = p[i];
      if (c == '"' || c == '\\' || c < 0x20) break;
      wide |= c >= 0x80;
      ++i;
    }
    if (i >= n || p[i] < 0x20) return std::string_view::npos;
    if (wide && valid_utf8_prefix(in_.substr(from, i - from)) != i - from) return std::string_view::npos;
    return i;
  }

  // The string whose quote is at the cursor, as a view of the input when it
  // holds no escape, else decoded into the arena. Anything but a string the
  // reader takes whole (a control character, a lone surrogate, bytes that are
  // not UTF-8, a missing quote) is left to the general road.
  bool string(Tok& t) {
    const auto* p = reinterpret_cast<const unsigned char*>(in_.data());
    const std::size_t n = in_.size();
    const std::size_t open = at_;
    std::size_t i = plain_run(open + 1);
    if (i == std::string_view::npos) return false;
    if (p[i] == '"') {
      if (i - open - 1 > Tok::kCountMax) return false;
      t = Tok::of(Tk::Str, static_cast<uint32_t>(i - open - 1));
      t.bits = reinterpret_cast<uintptr_t>(p + open + 1);
      at_ = i + 1;
      return true;
    }
    const std::size_t start = arena_.size();
    arena_.append(in_.data() + open + 1, i - open - 1);
    for (;;) {
      // At a backslash.
      if (i + 1 >= n) return false;
      const unsigned char e = p[i + 1];
      i += 2;
      switch (e) {
        case '"': arena_.push_back('"'); break;
        case '\\': arena_.push_back('\\'); break;
        case '/': arena_.push_back('/'); break;
        case 'b': arena_.push_back('\b'); break;
        case 'f': arena_.push_back('\f'); break;
        case 'n': arena_.push_back('\n'); break;
        case 'r': arena_.push_back('\r'); break;
        case 't': arena_.push_back('\t'); break;
        case 'u': {
          if (i + 4 > n) return false;
          const int unit = hex4(p + i);
          if (unit < 0) return false;
          i += 4;
          uint32_t cp = static_cast<uint32_t>(unit);
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 6 > n || p[i] != '\\' || p[i + 1] != 'u') return false;
            const int low = hex4(p + i + 2);
            if (low < 0xDC00 || low > 0xDFFF) return false;
            i += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
          }
          put_utf8(arena_, cp);
          break;
        }
        default: return false;
      }
      const std::size_t run = i;
      i = plain_run(run);
      if (i == std::string_view::npos) return false;
      arena_.append(in_.data() + run, i - run);
      if (p[i] == '"') break;
    }
    if (arena_.size() - start > Tok::kCountMax) return false;
    t = Tok::of(Tk::Str, static_cast<uint32_t>(arena_.size() - start));
    t.bits = reinterpret_cast<uintptr_t>(arena_.data() + start);
    at_ = i + 1;
    return true;
  }

  // One object or array: its token, then the members `member` reads,
  // separated by commas up to `close` (no trailing comma); the member count
  // and the container's end go back into its token.
  template <class Member>
  bool container(unsigned level, Tk kind, char close, Member member) {
    if (level > kDirectLevels) return false;
    const std::size_t self = tape_.size();
    tape_.push_back(Tok::of(kind));
    ++at_;
    skip();
    uint32_t count = 0;
    if (at_ < in_.size() && in_[at_] == close) {
      ++at_;
    } else {
      for (;;) {
        if (!member()) return false;
        ++count;
        skip();
        if (at_ >= in_.size()) return false;
        if (in_[at_] == close) {
          ++at_;
          break;
        }
        if (in_[at_] != ',') return false;
        ++at_;
        skip();
        if (at_ < in_.size() && in_[at_] == close) return false;
      }
    }
    if (count > Tok::kCountMax) return false;
    tape_[self].meta |= count;
    tape_[self].next = static_cast<uint32_t>(tape_.size());
    return tape_.size() <= UINT32_MAX;
  }

  bool object(unsigned level) {
    return container(level, Tk::Obj, '}', [&] {
      if (at_ >= in_.size() || in_[at_] != '"' || !count_node()) return false;
      Tok key;
      if (!string(key)) return false;
      tape_.push_back(key);
      skip();
      if (at_ >= in_.size() || in_[at_] != ':') return false;
      ++at_;
      return value(level);
    });
  }

  bool array(unsigned level) {
    return container(level, Tk::Arr, ']', [&] { return value(level); });
  }

  std::vector<Tok>& tape_;
  std::string& arena_;
  const json::DocumentLimits& limits_;
  std::string_view in_;
  std::size_t at_ = 0;
  uint64_t nodes_ = 0;
};

std::size_t after(const std::vector<Tok>& tape, std::size_t i) {
  const Tk k = tape[i].kind();
  return k == Tk::Arr || k == Tk::Obj ? tape[i].next : i + 1;
}

std::string_view text_of(const Tok& t) {
  return std::string_view(reinterpret_cast<const char*>(static_cast<uintptr_t>(t.bits)), t.count());
}

// ---- Inference ------------------------------------------------------------------

enum class Sk : uint8_t { Null, Bool, U64, I64, F64, Str, List, Struct };

constexpr uint32_t kNone = UINT32_MAX;

struct Child {
  std::string_view name;
  uint32_t shape;
  bool nullable;
  uint64_t stamp;
  uint32_t follower = kNone;  // the child the previous object spelled after this one
};

// The type inferred so far at one place of the rows.
struct Shape {
  Sk kind = Sk::Null;
  bool negative = false;  // an integer below zero was seen here
  uint64_t largest = 0;   // the largest integer at or above zero seen here
  uint32_t item = kNone;
  bool item_nullable = false;
  std::vector<Child> children;
  std::unordered_map<std::string_view, uint32_t> index;
  uint32_t first = kNone;  // the child the previous object spelled first
  uint64_t items = 0;      // a list's items, nulls included
  uint64_t bytes = 0;      // the text bytes of the strings seen here
  uint64_t slots = 0;      // what the builder of this place is given (see count_slots)
};

class Inference {
 public:
  // Each key's token learns the index of its child in its struct (in its
  // `next`), so that the builders need no look-up.
  Inference() { shapes_.emplace_back(); }

  // The row whose object opens at `at` of `tape`.
  bool row(std::vector<Tok>& tape, std::size_t at) {
    tape_ = &tape;
    return observe(at, 0);
  }
  bool saw_negative() const noexcept { return negative_; }
  std::vector<Shape>& shapes() noexcept { return shapes_; }

  // The child of struct `s` named `name`, the previous object's order tried
  // first.
  static uint32_t find(Shape& s, uint32_t previous, std::string_view name) {
    const uint32_t guess = previous == kNone ? s.first : s.children[previous].follower;
    if (guess != kNone && s.children[guess].name == name) return guess;
    auto it = s.index.find(name);
    return it == s.index.end() ? kNone : it->second;
  }

 private:
  uint32_t new_shape() {
    shapes_.emplace_back();
    return static_cast<uint32_t>(shapes_.size() - 1);
  }

  bool number(std::size_t at, uint32_t s) {
    const Tok& t = (*tape_)[at];
    Shape& shape = shapes_[s];
    const Sk k = t.kind() == Tk::U64 ? Sk::U64 : t.kind() == Tk::I64 ? Sk::I64 : Sk::F64;
    switch (shape.kind) {
      case Sk::Null: shape.kind = k; break;
      case Sk::U64:
      case Sk::I64:
        if (k == Sk::F64) shape.kind = Sk::F64;
        else if (k == Sk::U64) shape.kind = Sk::U64;
        break;
      case Sk::F64: break;
      default: return false;
    }
    if (t.kind() == Tk::I64) {
      shape.negative = true;
      negative_ = true;
    } else if (t.kind() == Tk::U64) {
      shape.largest = std::max(shape.largest, t.bits);
    }
    return true;
  }

  bool observe(std::size_t at, uint32_t s) {
    const Tok& t = (*tape_)[at];
    switch (t.kind()) {
      case Tk::Null: return true;
      case Tk::False:
      case Tk::True:
        if (shapes_[s].kind == Sk::Null) shapes_[s].kind = Sk::Bool;
        return shapes_[s].kind == Sk::Bool;
      case Tk::U64:
      case Tk::I64:
      case Tk::F64: return number(at, s);
      case Tk::Str:
        shapes_[s].bytes += t.count();
        if (shapes_[s].kind == Sk::Null) shapes_[s].kind = Sk::Str;
        return shapes_[s].kind == Sk::Str;
      case Tk::Arr: return list(at, s);
      case Tk::Obj: return object(at, s);
    }
    return false;
  }

  bool list(std::size_t at, uint32_t s) {
    if (shapes_[s].kind == Sk::Null) {
      shapes_[s].kind = Sk::List;
      const uint32_t item = new_shape();
      shapes_[s].item = item;
    }
    if (shapes_[s].kind != Sk::List) return false;
    const uint32_t item = shapes_[s].item;
    shapes_[s].items += (*tape_)[at].count();
    bool present = false;
    bool absent = false;
    for (std::size_t i = at + 1; i < (*tape_)[at].next; i = after(*tape_, i)) {
      if ((*tape_)[i].kind() == Tk::Null) {
        absent = true;
        continue;
      }
      present = true;
      if (!observe(i, item)) return false;
    }
    // No present item at all infers a null item type, which is nullable.
    if (absent || !present) shapes_[s].item_nullable = true;
    return true;
  }

  // A fresh struct takes the object's members in name order, each nullable
  // when null; a known one merges: its children in their order, then the
  // new names in name order, every child one side lacks nullable.
  bool object(std::size_t at, uint32_t s) {
    const Tok& t = (*tape_)[at];
    if (t.count() == 0) return false;
    if (shapes_[s].kind == Sk::Null) shapes_[s].kind = Sk::Struct;
    if (shapes_[s].kind != Sk::Struct) return false;
    const uint64_t stamp = ++stamp_;
    const bool fresh = shapes_[s].children.empty();
    const std::size_t known = shapes_[s].children.size();
    std::size_t matched = 0;
    std::vector<std::pair<std::string_view, std::size_t>> added;  // name, value index (its key just before)
    uint32_t previous = kNone;
    for (std::size_t k = at + 1; k < t.next;) {
      const std::string_view name = text_of((*tape_)[k]);
      const std::size_t v = k + 1;
      k = after(*tape_, v);
      const uint32_t c = fresh ? kNone : find(shapes_[s], previous, name);
      if (c == kNone) {
        added.emplace_back(name, v);
        continue;
      }
      (*tape_)[v - 1].next = c;
      Child& child = shapes_[s].children[c];
      if (child.stamp == stamp) return false;  // a repeated key
      child.stamp = stamp;
      if ((*tape_)[v].kind() == Tk::Null) child.nullable = true;
      if (previous == kNone) shapes_[s].first = c;
      else shapes_[s].children[previous].follower = c;
      previous = c;
      ++matched;
      const uint32_t shape = child.shape;
      if (!observe(v, shape)) return false;
    }
    if (matched < known) {
      for (Child& child : shapes_[s].children)
        if (child.stamp != stamp) child.nullable = true;
    }
    if (added.empty()) return true;
    std::stable_sort(added.begin(), added.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 1; i < added.size(); ++i)
      if (added[i].first == added[i - 1].first) return false;  // a repeated key
    for (const auto& [name, v] : added) {
      const uint32_t shape = new_shape();
      const bool nullable = !fresh || (*tape_)[v].kind() == Tk::Null;
      const auto c = static_cast<uint32_t>(shapes_[s].children.size());
      shapes_[s].children.push_back(Child{name, shape, nullable, stamp});
      shapes_[s].index.emplace(name, c);
      (*tape_)[v - 1].next = c;
      if (!observe(v, shape)) return false;
    }
    return true;
  }

  std::vector<Tok>* tape_ = nullptr;
  std::vector<Shape> shapes_;
  uint64_t stamp_ = 0;
  bool negative_ = false;
};

// Where an unsigned column holds a negative value it is signed, when every
// value fits 64 signed bits (a wider one is a decimal: not this road).
bool settle_signs(std::vector<Shape>& shapes) {
  for (Shape& s : shapes) {
    if (s.kind != Sk::U64 || !s.negative) continue;
    if (s.largest > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    s.kind = Sk::I64;
  }
  return true;
}

DataType datatype_of(const std::vector<Shape>& shapes, uint32_t s) {
  using Tag = datatype::DataTypeKindTag;
  const Shape& shape = shapes[s];
  switch (shape.kind) {
    case Sk::Null: return DataType::of(Tag::Null);
    case Sk::Bool: return DataType::of(Tag::Boolean);
    case Sk::U64: return DataType::of(Tag::UInt64);
    case Sk::I64: return DataType::of(Tag::Int64);
    case Sk::F64: return DataType::of(Tag::Float64);
    case Sk::Str: return DataType::of(Tag::Utf8String);
    case Sk::List:
      return datatype::serie_datatype(Tag::Serie,
                                      field::new_field("item", datatype_of(shapes, shape.item), shape.item_nullable));
    case Sk::Struct: {
      std::vector<Field> children;
      children.reserve(shape.children.size());
      for (const Child& c : shape.children) children.push_back(field::new_field(c.name, datatype_of(shapes, c.shape), c.nullable));
      return datatype::struct_datatype(std::move(children));
    }
  }
  return DataType::of(Tag::Null);
}

// ---- Building -------------------------------------------------------------------

// The slots each builder is given: one per row at the root, a struct's in
// each child (present or absent), a list's items in its item.
void count_slots(std::vector<Shape>& shapes, uint32_t s, uint64_t n) {
  shapes[s].slots = n;
  if (shapes[s].kind == Sk::Struct) {
    for (std::size_t i = 0; i < shapes[s].children.size(); ++i) count_slots(shapes, shapes[s].children[i].shape, n);
  } else if (shapes[s].kind == Sk::List) {
    count_slots(shapes, shapes[s].item, shapes[s].items);
  }
}

// The builder of one place and how it is written. The leaves reserve their
// slots and text bytes up front and append without a check of their own;
// the counts left guard every append, so a miscount ends the road, never
// the buffers.
struct Writer {
  arrow::ArrayBuilder* builder = nullptr;
  arrow::Type::type type = arrow::Type::NA;
  uint64_t slots_left = 0;
  uint64_t bytes_left = 0;
};

class Builder {
 public:
  // The children's stamps start afresh: those of the inference mark nothing here.
  explicit Builder(std::vector<Shape>& shapes) : shapes_(shapes) {
    for (Shape& shape : shapes_)
      for (Child& c : shape.children) c.stamp = 0;
  }

  bool bind(uint32_t s, arrow::ArrayBuilder* builder) {
    if (writers_.size() < shapes_.size()) writers_.resize(shapes_.size());
    const arrow::Type::type type = builder->type()->id();
    const Shape& shape = shapes_[s];
    if (shape.slots > INT32_MAX || shape.bytes > INT32_MAX) return false;
    writers_[s] = Writer{builder, type, shape.slots, 0};
    if (!builder->Reserve(static_cast<int64_t>(shape.slots)).ok()) return false;
    if (shape.kind == Sk::Str && type == arrow::Type::STRING) {
      if (!static_cast<arrow::StringBuilder*>(builder)->ReserveData(static_cast<int64_t>(shape.bytes)).ok()) return false;
      writers_[s].bytes_left = shape.bytes;
    }
    switch (shape.kind) {
      case Sk::Null: return type == arrow::Type::NA;
      case Sk::Bool: return type == arrow::Type::BOOL;
      case Sk::U64: return type == arrow::Type::UINT64;
      case Sk::I64: return type == arrow::Type::INT64;
      case Sk::F64: return type == arrow::Type::DOUBLE;
      case Sk::Str:
        return type == arrow::Type::STRING || type == arrow::Type::LARGE_STRING || type == arrow::Type::STRING_VIEW;
      case Sk::List:
        if (type == arrow::Type::LIST) return bind(shape.item, static_cast<arrow::ListBuilder*>(builder)->value_builder());
        if (type == arrow::Type::LARGE_LIST) {
          return bind(shape.item, static_cast<arrow::LargeListBuilder*>(builder)->value_builder());
        }
        return false;
      case Sk::Struct: {
        if (type != arrow::Type::STRUCT) return false;
        auto* sb = static_cast<arrow::StructBuilder*>(builder);
        if (sb->num_fields() != static_cast<int>(shape.children.size())) return false;
        for (std::size_t i = 0; i < shape.children.size(); ++i) {
          if (!bind(shape.children[i].shape, sb->field_builder(static_cast<int>(i)))) return false;
        }
        return true;
      }
    }
    return false;
  }

  // The row whose object opens at `at` of `tape`.
  bool row(const std::vector<Tok>& tape, std::size_t at) {
    tape_ = &tape;
    return value(at, 0);
  }

  bool value(std::size_t at, uint32_t s) {
    const Tok& t = (*tape_)[at];
    if (t.kind() == Tk::Null) return absent(s, true);
    Writer& w = writers_[s];
    switch (shapes_[s].kind) {
      case Sk::Null: return false;
      case Sk::Bool:
        if (!take_slot(w)) return false;
        static_cast<arrow::BooleanBuilder*>(w.builder)->UnsafeAppend(t.kind() == Tk::True);
        return true;
      case Sk::U64:
        if (!take_slot(w)) return false;
        static_cast<arrow::UInt64Builder*>(w.builder)->UnsafeAppend(t.bits);
        return true;
      case Sk::I64:
        if (!take_slot(w)) return false;
        static_cast<arrow::Int64Builder*>(w.builder)->UnsafeAppend(static_cast<int64_t>(t.bits));
        return true;
      case Sk::F64: {
        double v;
        if (t.kind() == Tk::U64) v = static_cast<double>(t.bits);
        else if (t.kind() == Tk::I64) v = static_cast<double>(static_cast<int64_t>(t.bits));
        else std::memcpy(&v, &t.bits, sizeof v);
        if (!take_slot(w)) return false;
        static_cast<arrow::DoubleBuilder*>(w.builder)->UnsafeAppend(v);
        return true;
      }
      case Sk::Str: return text(w, text_of(t));
      case Sk::List: {
        if (!list_open(w, true)) return false;
        for (std::size_t i = at + 1; i < t.next; i = after(*tape_, i))
          if (!value(i, shapes_[s].item)) return false;
        return true;
      }
      case Sk::Struct: return object(at, s);
    }
    return false;
  }

  // A slot with no value: null where nullable, else the type's default (a
  // struct of its children's defaults, an empty list, zero, false, "").
  bool absent(uint32_t s, bool nullable) {
    Writer& w = writers_[s];
    const Shape& shape = shapes_[s];
    if (shape.kind == Sk::Struct) {
      if (!static_cast<arrow::StructBuilder*>(w.builder)->Append(!nullable).ok()) return false;
      for (const Child& c : shape.children)
        if (!absent(c.shape, c.nullable)) return false;
      return true;
    }
    if (nullable || shape.kind == Sk::Null) {
      if (!take_slot(w)) return false;
      return w.builder->AppendNull().ok();
    }
    switch (shape.kind) {
      case Sk::List: return list_open(w, true);
      case Sk::Str: return text(w, std::string_view());
      default:
        if (!take_slot(w)) return false;
        return w.builder->AppendEmptyValue().ok();
    }
  }

 private:
  static bool take_slot(Writer& w) noexcept {
    if (w.slots_left == 0) return false;
    --w.slots_left;
    return true;
  }

  static bool text(Writer& w, std::string_view v) {
    switch (w.type) {
      case arrow::Type::STRING:
        if (w.slots_left == 0 || w.bytes_left < v.size()) return false;
        --w.slots_left;
        w.bytes_left -= v.size();
        static_cast<arrow::StringBuilder*>(w.builder)->UnsafeAppend(v);
        return true;
      case arrow::Type::LARGE_STRING: return static_cast<arrow::LargeStringBuilder*>(w.builder)->Append(v).ok();
      default: return static_cast<arrow::StringViewBuilder*>(w.builder)->Append(v).ok();
    }
  }
  static bool list_open(const Writer& w, bool valid) {
    if (w.type == arrow::Type::LIST) return static_cast<arrow::ListBuilder*>(w.builder)->Append(valid).ok();
    return static_cast<arrow::LargeListBuilder*>(w.builder)->Append(valid).ok();
  }

  bool object(std::size_t at, uint32_t s) {
    Shape& shape = shapes_[s];
    if (!static_cast<arrow::StructBuilder*>(writers_[s].builder)->Append(true).ok()) return false;
    const uint64_t stamp = ++stamp_;
    std::size_t written = 0;
    const Tok& t = (*tape_)[at];
    for (std::size_t k = at + 1; k < t.next;) {
      const std::size_t v = k + 1;
      const uint32_t c = (*tape_)[k].next;
      k = after(*tape_, v);
      shape.children[c].stamp = stamp;
      ++written;
      if (!value(v, shape.children[c].shape)) return false;
    }
    if (written < shape.children.size()) {
      for (const Child& c : shape.children)
        if (c.stamp != stamp && !absent(c.shape, c.nullable)) return false;
    }
    return true;
  }

  const std::vector<Tok>* tape_ = nullptr;
  std::vector<Shape>& shapes_;
  std::vector<Writer> writers_;
  uint64_t stamp_ = 0;
};

// The tapes of one run of whole lines.
struct Chunk {
  std::vector<Tok> tape;
  std::string arena;
  std::vector<uint32_t> rows;
  bool taken = false;
};

// Tokenizes every non-blank line of `text` (whole lines) into `chunk`.
bool tokenize_lines(std::string_view text, const json::DocumentLimits& limits, Chunk& chunk) {
  chunk.tape.reserve(text.size() / 6 + 16);
  chunk.arena.reserve(text.size());
  LineTokenizer tokenizer(chunk.tape, chunk.arena, limits);
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t feed = text.find('\n', start);
    const std::size_t end = feed == std::string_view::npos ? text.size() : feed;
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    bool blank = true;
    for (char c : line) {
      if (!json::is_json_whitespace(static_cast<unsigned char>(c))) {
        blank = false;
        break;
      }
    }
    if (!blank) {
      if (chunk.rows.size() >= limits.max_documents) return false;
      chunk.rows.push_back(static_cast<uint32_t>(chunk.tape.size()));
      if (!tokenizer.line(line)) return false;
    }
    if (feed == std::string_view::npos) break;
    start = feed + 1;
  }
  return true;
}

// Lines are tokenized apart from each other: a large text is cut at line
// feeds into runs of at least this many bytes, tokenized side by side.
constexpr std::size_t kRunBytes = 256 << 10;
constexpr uint64_t kMostRuns = 8;

}  // namespace json_lines_direct

std::optional<serie::Serie> json_lines_rows_direct(std::string_view text, const json::DocumentLimits& limits) {
  using namespace json_lines_direct;
  if (text.size() > limits.max_input_bytes || text.size() >= UINT32_MAX) return std::nullopt;
  const uint64_t runs =
      std::max<uint64_t>(1, std::min<uint64_t>({parallel::worker_count(std::nullopt), kMostRuns, text.size() / kRunBytes}));
  std::vector<std::size_t> cuts{0};
  for (uint64_t i = 1; i < runs; ++i) {
    const std::size_t feed = text.find('\n', std::max(cuts.back(), static_cast<std::size_t>(text.size() * i / runs)));
    if (feed == std::string_view::npos) break;
    cuts.push_back(feed + 1);
  }
  cuts.push_back(text.size());
  std::vector<Chunk> chunks(cuts.size() - 1);
  parallel::run_scoped_workers(chunks.size(), [&](uint64_t i) {
    chunks[i].taken = tokenize_lines(text.substr(cuts[i], cuts[i + 1] - cuts[i]), limits, chunks[i]);
  });
  uint64_t count = 0;
  for (const Chunk& chunk : chunks) {
    if (!chunk.taken) return std::nullopt;
    count += chunk.rows.size();
  }
  if (count == 0 || count > limits.max_documents) return std::nullopt;

  Inference inference;
  for (Chunk& chunk : chunks)
    for (uint32_t at : chunk.rows)
      if (!inference.row(chunk.tape, at)) return std::nullopt;
  std::vector<Shape>& shapes = inference.shapes();
  if (inference.saw_negative() && !settle_signs(shapes)) return std::nullopt;
  Field root = field::new_field("row", datatype_of(shapes, 0), false);
  if (!value::expect_non_null_struct_root(root)) return std::nullopt;

  Result<std::shared_ptr<arrow::DataType>> type = datatype::datatype_to_arrow(root.dtype());
  if (!type) return std::nullopt;
  std::unique_ptr<arrow::ArrayBuilder> top;
  if (!arrow::MakeBuilder(arrow::default_memory_pool(), *type, &top).ok()) return std::nullopt;
  count_slots(shapes, 0, count);
  Builder builder(shapes);
  if (!builder.bind(0, top.get())) return std::nullopt;
  for (const Chunk& chunk : chunks)
    for (uint32_t at : chunk.rows)
      if (!builder.row(chunk.tape, at)) return std::nullopt;
  std::shared_ptr<arrow::Array> array;
  if (!top->Finish(&array).ok()) return std::nullopt;
  // The buffers come from builders fed with text the tokenizer checked as
  // UTF-8: reading them once more proves nothing new.
  Result<serie::Serie> column = serie::serie_from_arrow(std::move(root), std::move(array), serie::BufferCheck::Done);
  if (!column) return std::nullopt;
  return std::move(*column);
}

}  // namespace kestrum::document
