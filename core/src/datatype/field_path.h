#pragma once
// Field paths: the addresses that name a field inside a nested schema
// ("a.b", "items[0].price", "\"odd name\".x", "m['key']", "x as y").
//
// A path is an optional alias and a list of segments: a name, an integer
// position, a key (a value in brackets), a range (optional start and end)
// or a predicate (any other bracketed text). This reader covers the forms a
// schema address takes; it does not evaluate keys or predicates.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/string/text.h"

namespace kestrum::datatype {

struct NameSegment {
  Text name;
};
struct PositionSegment {
  int64_t position;
};
// A key: a quoted text key carries its text; a numeric key carries none.
struct KeySegment {
  std::optional<Text> text;
  Text written;  // the key as it stood between the brackets
};
struct RangeSegment {
  std::optional<int64_t> start;
  std::optional<int64_t> end;
};
struct PredicateSegment {
  Text expression;
};

using PathSegment = std::variant<NameSegment, PositionSegment, KeySegment, RangeSegment, PredicateSegment>;

struct FieldPath {
  std::optional<Text> alias;
  std::vector<PathSegment> segments;
};

// Whether a text is one bare name: an ASCII letter or "_" first, then
// letters, digits or "_", and none of the reserved words of the expression
// language (compared without ASCII case).
bool is_plain_identifier(std::string_view text) noexcept;
// The 25 reserved words of the expression language, compared without ASCII
// case: a bare name is none of them.
bool is_reserved_word(std::string_view word) noexcept;

// Reads a path; Parse with target "field path" where the text stops being one.
Result<FieldPath> parse_field_path(std::string_view text);

// The written form of a segment, as messages quote it: ".name" (bare or in
// double quotes with inner quotes doubled), "[3]", "['k']", "[1:4]", "[expr]".
void write_path_segment(std::string& out, const PathSegment& segment);

}  // namespace kestrum::datatype
