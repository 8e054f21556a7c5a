/*
 * Reads a field from text in three forms, field(...), field{...} and a short "name: datatype", and
 * writes the call form back. parse_field_text strips enclosing quotes and brackets, picks the form
 * and moves the error positions. The call and object forms collect FieldParts and finish in
 * build_field, while the short form makes its Field directly. Helpers report positions relative to
 * the substring they were given, and the caller adds that substring's offset, so each offset must
 * be added exactly once. The splitters share one quote-aware scan, which keeps separators inside
 * quotes from counting.
 */
#include "kestrum/datatype/field_text.h"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "kestrum/datatype/grammar.h"
#include "kestrum/datatype/text.h"
#include "kestrum/datatype/tree_text.h"
#include "kestrum/error/quoted.h"
#include "kestrum/error/rep.h"
#include "kestrum/error/try.h"
#include "kestrum/json/scanner.h"
#include "kestrum/metadata/validation.h"
#include "kestrum/string/fold.h"
#include "kestrum/string/unicode.h"

namespace kestrum::datatype {

namespace {

// Compares against the room left before adding, so the sum cannot wrap: with a at the limit minus
// 2 and b = 5 the result is the limit.
constexpr std::size_t saturating_add(std::size_t a, uint64_t b) noexcept {
  const uint64_t limit = std::numeric_limits<uint64_t>::max();
  return b > limit - a ? limit : a + b;
}

bool is_quote(char32_t c) noexcept { return c == '"' || c == '\'' || c == '`'; }
// Angle brackets nest like the others, so the comma in map<a,b> does not split a list of
// arguments.
bool is_opener(char32_t c) noexcept { return c == '(' || c == '[' || c == '{' || c == '<'; }
bool is_closer(char32_t c) noexcept { return c == ')' || c == ']' || c == '}' || c == '>'; }
// Expects one of the four closers; the default stands for ">", so callers test is_closer first.
char partner_of(char32_t closer) noexcept {
  switch (closer) {
    case ')': return '(';
    case ']': return '[';
    case '}': return '{';
    default: return '<';
  }
}


// The start of the character that ends just before `end`.
std::size_t prev_char_start(std::string_view text, std::size_t end) noexcept {
  // Needs `end` above 0. UTF-8 continuation bytes have the form 10xxxxxx, and the loop steps back
  // over them: for a two-byte character ending at 2 it passes byte 1 and stops at 0.
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  return i;
}

bool whitespace_before(std::string_view text, std::size_t end) noexcept {
  // Answering false at the start is what ends the callers' backward loops before prev_char_start
  // would be given 0.
  if (end == 0) return false;
  std::size_t at = prev_char_start(text, end);
  return unicode::is_whitespace(unicode::next_char(text, at));
}

// Trims white space at both ends; the offset is that of the first byte kept.
FieldPiece trim(std::string_view text, std::size_t base = 0) {
  // With base 10, "  ab " gives "ab" at offset 12. A blank text gives an empty piece whose offset
  // is just past the blanks.
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    // `begin` moves only after the character proved to be white space, so it stops at the start of
    // the first character kept.
    if (!unicode::is_whitespace(unicode::next_char(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin && whitespace_before(text, end)) end = prev_char_start(text, end);
  return FieldPiece{text.substr(begin, end - begin), base + begin};
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && whitespace_before(text, end)) end = prev_char_start(text, end);
  return text.substr(0, end);
}

// The same error moved by `offset`, when it is a Parse error.
Error shifted(Error e, uint64_t offset) {
  if (const auto* parse = error_as<errors::Parse>(e)) {
    return Error::parse(parse->target, saturating_add(parse->position, offset), parse->reason);
  }
  return e;
}

// Wraps a callee's result where it is used: a success passes through, and a failure's position
// moves from the callee's substring into the caller's text.
template <class T>
Result<T> shifted(Result<T> r, uint64_t offset) {
  if (!r) return shifted(std::move(r).error(), offset);
  return r;
}

std::string quoted_excerpt(std::string_view text) {
  // Cuts at 24 bytes, then backs up to a character boundary: if a three-byte character fills bytes
  // 23 to 25, the excerpt ends at 23. A shorter text is kept whole, and the size check stops the
  // loop from reading past it.
  std::size_t n = std::min<std::size_t>(text.size(), 24);
  while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return quoted(text.substr(0, n));
}

Error nesting_error(std::size_t position, std::string_view text) {
  return field_text_error(position, fmt::format("field nesting exceeds the limit of {}; near {}", kFieldNestingLimit,
                                                quoted_excerpt(text)));
}

// Walks a text with the quote rules of field text: a quote opens at one of
// the three quote characters and closes at the next unescaped one of the
// same; inside, a backslash escapes the next character. `visit` sees each
// character outside quotes with its offset and the offset after it, and
// answers false to stop. Answers whether the text ended inside a quote.
template <class Visit>
bool scan_outside_quotes(std::string_view text, Visit&& visit) {
  std::optional<char32_t> quote;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t at = i;
    const char32_t c = unicode::next_char(text, i);
    if (quote) {
      if (c == '\\') {
        // Skipping the escaped character keeps \" from closing the quote. A doubled quote needs no
        // case here: the first closes, the second reopens at once, and `visit` sees nothing in
        // between.
        if (i < text.size()) unicode::next_char(text, i);
      } else if (c == *quote) {
        quote.reset();
      }
      continue;
    }
    if (is_quote(c)) {
      quote = c;
      continue;
    }
    // A stop by the visitor also returns false, so a caller that stops early has to keep its own
    // record of why.
    if (!visit(c, at, i)) return false;
  }
  return quote.has_value();
}

Result<int64_t> parse_i64(std::string_view text, std::size_t position) {
  std::string_view s = trim(text).text;
  // Checking the digits by hand refuses "", a lone sign and "+-5", which from_chars would read as
  // -5 once the plus is gone. Values outside int64 fail in from_chars and get the same message.
  std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  bool digits = i < s.size();
  for (std::size_t k = i; k < s.size(); ++k) digits = digits && s[k] >= '0' && s[k] <= '9';
  int64_t value = 0;
  if (digits) {
    std::string_view d = s[0] == '+' ? s.substr(1) : s;
    auto [ptr, ec] = std::from_chars(d.data(), d.data() + d.size(), value);
    if (ec == std::errc() && ptr == d.data() + d.size()) return value;
  }
  return field_text_error(position, "expected a signed 64-bit integer");
}

// What every form collects before the field is built.
struct FieldParts {
  // Each slot stays empty until its argument is seen, which lets the parsers refuse duplicates and
  // lets build_field tell an absent value from a written one.
  std::optional<Text> name;
  std::optional<DataType> dtype;
  std::optional<bool> nullable;
  std::optional<metadata::Metadata> metadata;
  std::optional<int64_t> dictionary_id;
  std::optional<bool> ordered;
};

// The caller must have set name and dtype, since both are dereferenced unchecked.
// `default_nullable` applies only when the text did not mention nullability: the call form passes
// true, the object form false.
Result<Field> build_field(FieldParts parts, bool default_nullable) {
  Arc<field::MetadataEntries> entries;
  // Empty metadata leaves the block null, so metadata={} builds the same field as no metadata
  // argument.
  if (parts.metadata && !parts.metadata->empty()) {
    entries = Arc<field::MetadataEntries>::make();
    entries.make_mut().assign(parts.metadata->entries().begin(), parts.metadata->entries().end());
  }
  Field field(std::move(*parts.name), std::move(*parts.dtype), parts.nullable.value_or(default_nullable),
              std::move(entries));
  const int64_t id = parts.dictionary_id.value_or(0);
  const bool ordered = parts.ordered.value_or(false);
  // An id of 0 and unordered are the defaults, so writing them out equals leaving them out and
  // set_dictionary_options is not called.
  if (id != 0 || ordered) KS_TRY(set_dictionary_options(field, id, ordered));
  return field;
}

// field(name, datatype, key=value ...): `text` starts at the "(".
Result<Field> parse_call_form(std::string_view text) {
  KS_ASSIGN_OR_RETURN(FieldPiece inner, take_delimited(text, '(', ')'));
  KS_ASSIGN_OR_RETURN(std::vector<FieldPiece> pieces, shifted(split_top_level(inner.text, ','), inner.offset));
  // Makes the offsets relative to `text`. In "(a, int32, nullable=false)" the pieces then start at
  // 1, 4 and 11. The split's own errors were shifted a line earlier, so they are not moved twice.
  for (FieldPiece& piece : pieces) piece.offset += inner.offset;
  if (pieces.size() < 2) return field_text_error(inner.offset, "field(...) requires a name and datatype");
  FieldParts parts;
  KS_ASSIGN_OR_RETURN(Text name, shifted(unquote_field_name(pieces[0].text), pieces[0].offset));
  parts.name = std::move(name);
  KS_ASSIGN_OR_RETURN(DataType dtype, parse_field_datatype(pieces[1].text, pieces[1].offset));
  parts.dtype = std::move(dtype);
  // The first two pieces are positional and the rest must be key=value in any order. A trailing
  // comma leaves an empty piece, which split_pair refuses.
  for (std::size_t i = 2; i < pieces.size(); ++i) {
    const FieldPiece& piece = pieces[i];
    KS_ASSIGN_OR_RETURN(auto pair, split_pair(piece.text, piece.offset, '='));
    const std::string_view key = pair.first.text;
    // split_pair gives offsets within the piece, so the piece's own offset is added: for
    // nullable=false at 11, the value is at 11 + 9 = 20.
    const FieldPiece value{pair.second.text, piece.offset + pair.second.offset};
    if (kestrum::string::equal_ignoring_ascii_case(key, "metadata")) {
      if (parts.metadata) return field_text_error(piece.offset, "duplicate metadata argument");
      KS_ASSIGN_OR_RETURN(metadata::Metadata map, parse_field_metadata(value.text, value.offset));
      parts.metadata = std::move(map);
    } else if (kestrum::string::equal_ignoring_ascii_case(key, "nullable")) {
      if (parts.nullable) return field_text_error(piece.offset, "duplicate nullable argument");
      // Boolean and integer values report errors at the start of the whole argument, whereas
      // datatypes and metadata report from the value itself.
      KS_ASSIGN_OR_RETURN(bool nullable, parse_field_bool(value.text, piece.offset));
      parts.nullable = nullable;
    } else if (kestrum::string::equal_ignoring_ascii_case(key, "dictionary_id") || kestrum::string::equal_ignoring_ascii_case(key, "dict_id")) {
      // Both spellings fill the same slot, so giving dictionary_id and dict_id together counts as
      // a duplicate.
      if (parts.dictionary_id) return field_text_error(piece.offset, "duplicate dictionary id argument");
      KS_ASSIGN_OR_RETURN(int64_t id, parse_i64(value.text, piece.offset));
      parts.dictionary_id = id;
    } else if (kestrum::string::equal_ignoring_ascii_case(key, "dictionary_is_ordered") || kestrum::string::equal_ignoring_ascii_case(key, "dict_is_ordered")) {
      if (parts.ordered) return field_text_error(piece.offset, "duplicate dictionary ordering argument");
      KS_ASSIGN_OR_RETURN(bool ordered, parse_field_bool(value.text, piece.offset));
      parts.ordered = ordered;
    } else {
      return field_text_error(piece.offset, "unknown field argument " + quoted(key));
    }
  }
  return build_field(std::move(parts), true);
}

bool is_quoted_name(std::string_view text) noexcept {
  // Below two characters a lone quote would count as both its own opener and closer.
  if (text.size() < 2) return false;
  const char first = text.front(), last = text.back();
  return (is_quote(static_cast<unsigned char>(first)) && first == last) || (first == '[' && last == ']');
}

// field{key: value, ...}: `text` starts at the "{".
Result<Field> parse_field_object(std::string_view text) {
  KS_ASSIGN_OR_RETURN(FieldPiece inner, take_delimited(text, '{', '}'));
  KS_ASSIGN_OR_RETURN(std::vector<FieldPiece> pieces, shifted(split_top_level(inner.text, ','), inner.offset));
  FieldParts parts;
  bool first = true;
  for (FieldPiece piece : pieces) {
    // Skips empty pieces, so stray and trailing commas are accepted here, unlike in the call form.
    if (piece.text.empty()) continue;
    piece.offset += inner.offset;
    const bool positional_candidate = first;
    first = false;
    if (positional_candidate) {
      KS_ASSIGN_OR_RETURN(std::vector<FieldPiece> halves, shifted(split_top_level(piece.text, ':'), piece.offset));
      // Only the first non-empty piece may be written "id": Int64. A quoted first half is taken as
      // the field's name even when it spells a member key; an unquoted one such as name: "id" goes
      // on to the key tests.
      if (halves.size() == 2 && is_quoted_name(halves[0].text)) {
        KS_ASSIGN_OR_RETURN(Text name, shifted(unquote_field_name(halves[0].text), piece.offset + halves[0].offset));
        std::string_view type_text = halves[1].text;
        std::size_t type_offset = piece.offset + halves[1].offset;
        bool nullable = false;
        // The word counts as a prefix only with white space after it, so a datatype that merely
        // begins with these letters is left whole. For "nullable Int64" at offset 6 the datatype
        // becomes "Int64" at 15.
        if (type_text.size() > 8 && kestrum::string::equal_ignoring_ascii_case(type_text.substr(0, 8), "nullable")) {
          std::size_t after = 8;
          if (unicode::is_whitespace(unicode::next_char(type_text, after))) {
            FieldPiece rest = trim(type_text.substr(8), type_offset + 8);
            type_text = rest.text;
            type_offset = rest.offset;
            nullable = true;
          }
        }
        KS_ASSIGN_OR_RETURN(DataType dtype, parse_field_datatype(type_text, type_offset));
        parts.name = std::move(name);
        parts.dtype = std::move(dtype);
        // Set even when the prefix is absent, so a later nullable member is refused as a
        // duplicate.
        parts.nullable = nullable;
        continue;
      }
    }
    // This flag may stand without a value, so it is tested before split_pair, which would refuse
    // it for having no colon.
    if (kestrum::string::equal_ignoring_ascii_case(piece.text, "dict_is_ordered")) {
      if (parts.ordered) return field_text_error(piece.offset, "duplicate dictionary ordering flag");
      parts.ordered = true;
      continue;
    }
    KS_ASSIGN_OR_RETURN(auto pair, split_pair(piece.text, piece.offset, ':'));
    // The keys below are compared in folded form, so a new one has to be listed exactly as
    // fold_spelling returns it.
    const std::string key = string::fold_spelling(pair.first.text).to_string();
    const FieldPiece value{pair.second.text, piece.offset + pair.second.offset};
    if (key == "name") {
      if (parts.name) return field_text_error(piece.offset, "duplicate field name");
      KS_ASSIGN_OR_RETURN(Text name, shifted(unquote_field_name(value.text), value.offset));
      parts.name = std::move(name);
    } else if (key == "type" || key == "dtype" || key == "datatype") {
      if (parts.dtype) return field_text_error(piece.offset, "duplicate field datatype");
      KS_ASSIGN_OR_RETURN(DataType dtype, parse_field_datatype(value.text, value.offset));
      parts.dtype = std::move(dtype);
    } else if (key == "nullable" || key == "isnullable") {
      if (parts.nullable) return field_text_error(piece.offset, "duplicate nullability");
      KS_ASSIGN_OR_RETURN(bool nullable, parse_field_bool(value.text, piece.offset));
      parts.nullable = nullable;
    } else if (key == "metadata") {
      if (parts.metadata) return field_text_error(piece.offset, "duplicate field metadata");
      KS_ASSIGN_OR_RETURN(metadata::Metadata map, parse_field_metadata(value.text, value.offset));
      parts.metadata = std::move(map);
    } else if (key == "dictid" || key == "dictionaryid") {
      if (parts.dictionary_id) return field_text_error(piece.offset, "duplicate dictionary id");
      KS_ASSIGN_OR_RETURN(int64_t id, parse_i64(value.text, piece.offset));
      parts.dictionary_id = id;
    } else if (key == "dictisordered" || key == "dictionaryisordered") {
      if (parts.ordered) return field_text_error(piece.offset, "duplicate dictionary ordering flag");
      KS_ASSIGN_OR_RETURN(bool ordered, parse_field_bool(value.text, piece.offset));
      parts.ordered = ordered;
    } else {
      return field_text_error(piece.offset, "unknown Arrow field member " + quoted(pair.first.text));
    }
  }
  // Position 0 is the opening brace here; parse_field_text moves it to its place in the full text.
  if (!parts.name) return field_text_error(0, "Arrow field is missing name");
  if (!parts.dtype) return field_text_error(0, "Arrow field is missing dtype");
  return build_field(std::move(parts), false);
}

// name: datatype, name datatype, 'quoted name' datatype; a trailing
// nullability mark.
Result<Field> parse_short_form(std::string_view text) {
  static constexpr std::string_view kNotNull[] = {"not", "null"};
  static constexpr std::string_view kNullable[] = {"nullable"};
  static constexpr std::string_view kNull[] = {"null"};
  // Marks are cut from the end only, so an offset in `s` is also an offset in `text`.
  std::string_view s = text;
  bool nullable = true;
  // "not null" is tried before "null"; otherwise "x int32 not null" would lose only its last word
  // and leave "not" in the datatype.
  if (auto before = strip_trailing_words(s, kNotNull)) {
    s = trim_end(*before);
    nullable = false;
  } else if (auto before = strip_trailing_words(s, kNullable)) {
    s = trim_end(*before);
  } else if (auto before = strip_trailing_words(s, kNull)) {
    s = trim_end(*before);
  } else if (!s.empty() && (s.back() == '!' || s.back() == '?')) {
    nullable = s.back() == '?';
    s = trim_end(s.substr(0, s.size() - 1));
  }

  Text name;
  FieldPiece type_text;
  const char first = s.empty() ? '\0' : s.front();
  // A quoted name is decoded in place because the datatype follows it, while unquote_field_name
  // expects the name to be the whole text.
  if (first == '"' || first == '\'' || first == '`' || first == '[') {
    const char close = first == '[' ? ']' : first;
    std::string decoded;
    std::size_t i = 1;
    bool closed = false;
    while (i < s.size()) {
      const char c = s[i];
      if (c == close) {
        // A doubled closer stands for one: [a]]b] reads as a]b.
        if (i + 1 < s.size() && s[i + 1] == close) {
          decoded += close;
          i += 2;
          continue;
        }
        closed = true;
        ++i;
        break;
      }
      // The character after a backslash is kept as it is, so \n gives the letter n, unlike in
      // unescape_quoted. Between square brackets a backslash is an ordinary character.
      if (c == '\\' && first != '[' && i + 1 < s.size()) {
        std::size_t next = i + 1;
        unicode::next_char(s, next);
        decoded.append(s.substr(i + 1, next - i - 1));
        i = next;
        continue;
      }
      decoded += c;
      ++i;
    }
    if (!closed) return field_text_error(s.size(), "unterminated field name");
    name = Text::copy_unchecked(decoded);
    std::string_view rest = s.substr(i);
    std::size_t after = 0;
    if (!rest.empty() && rest.front() == ':') {
      type_text = trim(rest.substr(1), i + 1);
    } else if (!rest.empty() && unicode::is_whitespace(unicode::next_char(rest, after))) {
      type_text = trim(rest, i);
    } else {
      return field_text_error(i, "expected `:` or whitespace after field name");
    }
  } else {
    // Only colons outside brackets count. "a struct<x: int32>" is therefore one piece and is split
    // at its first top-level space, giving the name a and the datatype struct<x: int32>.
    KS_ASSIGN_OR_RETURN(std::vector<FieldPiece> pieces, split_top_level(s, ':'));
    FieldPiece name_piece;
    if (pieces.size() == 2) {
      name_piece = pieces[0];
      type_text = pieces[1];
    } else if (pieces.size() == 1) {
      auto space = find_top_level_space(s);
      if (!space) return field_text_error(0, "expected `name: datatype` or `name datatype`");
      name_piece = trim(s.substr(0, *space));
      type_text = trim(s.substr(*space), *space);
    } else {
      // Three or more pieces mean a second colon; the error points at the text after it.
      return field_text_error(pieces[2].offset, "unexpected top-level colon");
    }
    if (name_piece.text.empty()) return field_text_error(name_piece.offset, "field name must not be empty");
    KS_ASSIGN_OR_RETURN(name, shifted(unquote_field_name(name_piece.text), name_piece.offset));
  }
  if (type_text.text.empty()) return field_text_error(s.size(), "missing field datatype");
  KS_ASSIGN_OR_RETURN(DataType dtype, parse_field_datatype(type_text.text, type_text.offset));
  return Field(std::move(name), std::move(dtype), nullable);
}

}  // namespace

Error field_text_error(uint64_t position, std::string_view message) {
  return Error::parse("field", position, Text::copy_unchecked(message));
}

// ---- Scanning -----------------------------------------------------------------

Result<UnwrappedFieldText> unwrap_field_text(std::string_view text, uint32_t depth, std::size_t position) {
  // `depth` counts the quote and bracket layers already removed by outer calls, so alternating the
  // two kinds cannot get round the limit or recurse without end.
  if (depth > kFieldNestingLimit) return nesting_error(position, text);
  FieldPiece t = trim(text);
  uint32_t levels = 0;
  while (t.text.size() >= 2) {
    const char first = t.text.front(), last = t.text.back();
    if ((first == '"' || first == '\'') && first == last) {
      KS_ASSIGN_OR_RETURN(Text inner, shifted(unquote_field_name(t.text), saturating_add(position, t.offset)));
      // Removing quotes may reveal another wrapped text, so the result is unwrapped again, one
      // level deeper.
      KS_ASSIGN_OR_RETURN(UnwrappedFieldText unwrapped,
                          unwrap_field_text(inner.view(), depth + levels + 1, saturating_add(position, t.offset)));
      // Escapes may have changed lengths, so positions in the unquoted text no longer map onto the
      // source; an absent offset tells the caller so.
      unwrapped.offset.reset();
      return unwrapped;
    }
    if (first != '(' && first != '[' && first != '{') break;
    const char closer = first == '(' ? ')' : first == '[' ? ']' : '}';
    KS_ASSIGN_OR_RETURN(std::size_t close,
                        shifted(find_closing(t.text, first, closer), saturating_add(position, t.offset)));
    // The bracket is removed only if it encloses everything: in "[a] int32" it closes at 2,
    // belongs to the name and stays.
    if (close != t.text.size() - 1) break;
    ++levels;
    const std::string_view inside = t.text.substr(1, t.text.size() - 2);
    if (depth + levels > kFieldNestingLimit) return nesting_error(saturating_add(position, levels), inside);
    // Keeps the offset relative to the original text: " (a int32)" starts at 1 after trimming, and
    // its inside at 2.
    t = trim(inside, t.offset + 1);
  }
  // Returns an owned string, because in the recursive case the text viewed here belongs to the
  // caller's local `inner`.
  return UnwrappedFieldText{std::string(t.text), t.offset};
}

// Returns trimmed pieces with their offsets: "a, b<c,d>" splits at commas into "a" at 0 and
// "b<c,d>" at 3. There is at least one piece, even for an empty text, and a trailing separator
// adds an empty one.
Result<std::vector<FieldPiece>> split_top_level(std::string_view text, char separator) {
  std::vector<FieldPiece> pieces;
  // Keeps each open bracket with its position, both to match closers by kind and to point at one
  // that was left open.
  std::vector<std::pair<char32_t, std::size_t>> open;
  std::size_t piece_start = 0;
  std::optional<Error> failure;
  const bool in_quote = scan_outside_quotes(text, [&](char32_t c, std::size_t at, std::size_t after) {
    if (is_opener(c)) {
      open.emplace_back(c, at);
    } else if (is_closer(c)) {
      if (open.empty()) {
        failure = field_text_error(at, "unexpected closing delimiter");
        return false;
      }
      if (open.back().first != static_cast<char32_t>(partner_of(c))) {
        failure = field_text_error(at, "mismatched closing delimiter");
        return false;
      }
      open.pop_back();
    } else if (c == static_cast<unsigned char>(separator) && open.empty()) {
      pieces.push_back(trim(text.substr(piece_start, at - piece_start), piece_start));
      piece_start = after;
    }
    return true;
  });
  // The visitor can only answer a bool, so its error travels in `failure`. An unterminated quote
  // is reported before an open bracket, since the quote may have hidden the closer.
  if (failure) return std::move(*failure);
  if (in_quote) return field_text_error(text.size(), "unterminated quoted string");
  if (!open.empty()) {
    return field_text_error(open.back().second,
                            fmt::format("unclosed `{}` delimiter", static_cast<char>(open.back().first)));
  }
  pieces.push_back(trim(text.substr(piece_start), piece_start));
  return pieces;
}

// Counts only the given pair and ignores other brackets, so "(a])" closes at 3; a later
// split_top_level of the inside reports the stray one.
Result<std::size_t> find_closing(std::string_view text, char opener, char closer) {
  std::size_t count = 0;
  std::optional<std::size_t> match;
  scan_outside_quotes(text, [&](char32_t c, std::size_t at, std::size_t) {
    if (c == static_cast<unsigned char>(opener)) {
      ++count;
    } else if (c == static_cast<unsigned char>(closer) && count > 0 && --count == 0) {
      match = at;
      return false;
    }
    return true;
  });
  if (match) return *match;
  return field_text_error(text.size(), fmt::format("missing closing `{}`", closer));
}

// Only white space may surround the delimited part. " (a,b) " gives "a,b" at offset 2; the inside
// is not trimmed.
Result<FieldPiece> take_delimited(std::string_view text, char opener, char closer) {
  const FieldPiece t = trim(text);
  if (t.text.empty() || t.text.front() != opener)
    return field_text_error(0, fmt::format("expected opening `{}`", opener));
  KS_ASSIGN_OR_RETURN(std::size_t close, shifted(find_closing(t.text, opener, closer), t.offset));
  if (!trim(t.text.substr(close + 1)).text.empty())
    return field_text_error(t.offset + close + 1, "unexpected trailing input");
  return FieldPiece{t.text.substr(1, close - 1), t.offset + 1};
}

Result<std::pair<FieldPiece, FieldPiece>> split_pair(std::string_view text, std::size_t position, char separator) {
  // Errors are moved by `position`, but the returned offsets stay relative to `text`, so callers
  // add the base themselves.
  KS_ASSIGN_OR_RETURN(std::vector<FieldPiece> pieces, shifted(split_top_level(text, separator), position));
  // A second separator is refused too, so a value containing one has to be quoted or bracketed.
  if (pieces.size() != 2) return field_text_error(position, fmt::format("expected exactly one top-level `{}`", separator));
  if (pieces[0].text.empty() || pieces[1].text.empty())
    return field_text_error(position, "key and value must not be empty");
  return std::pair{pieces[0], pieces[1]};
}

// Brackets are counted without checking their kinds, and a closer with no opener is ignored;
// judging the brackets is left to the parsers that read the two halves.
std::optional<std::size_t> find_top_level_space(std::string_view text) {
  std::size_t depth = 0;
  std::optional<std::size_t> found;
  scan_outside_quotes(text, [&](char32_t c, std::size_t at, std::size_t) {
    if (is_opener(c)) {
      ++depth;
    } else if (is_closer(c)) {
      if (depth > 0) --depth;
    } else if (depth == 0 && unicode::is_whitespace(c)) {
      found = at;
      return false;
    }
    return true;
  });
  return found;
}

std::optional<std::string_view> strip_trailing_words(std::string_view text,
                                                     std::span<const std::string_view> words) {
  std::size_t end = text.size();
  std::size_t start = end;
  // Matches from the last word back to the first, each bounded by white space or the start of the
  // text, so "xnull" does not end in "null". "a int32 NOT NULL" gives "a int32 " with its blank,
  // which callers trim.
  for (std::size_t k = words.size(); k-- > 0;) {
    while (end > 0 && whitespace_before(text, end)) end = prev_char_start(text, end);
    start = end;
    while (start > 0 && !whitespace_before(text, start)) start = prev_char_start(text, start);
    if (start == end || !kestrum::string::equal_ignoring_ascii_case(text.substr(start, end - start), words[k])) return std::nullopt;
    end = start;
  }
  return text.substr(0, start);
}

Result<Text> unescape_quoted(std::string_view inside, char quote) {
  std::string out;
  out.reserve(inside.size());
  std::size_t i = 0;
  while (i < inside.size()) {
    const char c = inside[i];
    // `inside` comes without its outer quotes, so a quote found here must be doubled: it''s reads
    // as it's.
    if (c == quote) {
      if (i + 1 < inside.size() && inside[i + 1] == quote) {
        out += quote;
        i += 2;
        continue;
      }
      return field_text_error(0, "unescaped quote in string");
    }
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= inside.size()) return field_text_error(inside.size(), "unterminated escape");
    std::size_t next = i + 1;
    unicode::next_char(inside, next);
    const std::string_view escaped = inside.substr(i + 1, next - i - 1);
    // A multi-byte character maps to '\0' and so reaches the default case, where the message shows
    // it whole.
    switch (escaped.size() == 1 ? escaped[0] : '\0') {
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case '"': out += '"'; break;
      case '\'': out += '\''; break;
      default: return field_text_error(0, fmt::format("unsupported escape `\\{}`", escaped));
    }
    i = next;
  }
  return Text::copy_unchecked(out);
}

Result<Text> unquote_field_name(std::string_view text) {
  const std::string_view t = trim(text).text;
  if (t.size() >= 2) {
    const char first = t.front(), last = t.back();
    if (first == '\'' && last == '\'') return unescape_quoted(t.substr(1, t.size() - 2), '\'');
    if (first == '`' && last == '`') return unescape_quoted(t.substr(1, t.size() - 2), '`');
    if (first == '"' && last == '"') {
      std::size_t consumed = 0;
      auto decoded = json::decode_json_string(t, json::StringCheck::Full, consumed);
      if (decoded && trim(t.substr(consumed)).text.empty()) return Text::copy_unchecked(*decoded);
      return unescape_quoted(t.substr(1, t.size() - 2), '"');
    }
    if (first == '[' && last == ']') {
      std::string out;
      const std::string_view inside = t.substr(1, t.size() - 2);
      for (std::size_t i = 0; i < inside.size(); ++i) {
        out += inside[i];
        // Skips the second of two closing brackets, so ]] yields one; a single ] is kept.
        if (inside[i] == ']' && i + 1 < inside.size() && inside[i + 1] == ']') ++i;
      }
      return Text::copy_unchecked(out);
    }
  }
  // Bare names and mismatched pairs such as 'a" end up here, and a quote anywhere in them is
  // refused.
  for (char c : t)
    if (is_quote(static_cast<unsigned char>(c))) return field_text_error(0, "unmatched quote in string");
  return Text::copy_unchecked(t);
}

// ---- Values -------------------------------------------------------------------

Result<bool> parse_field_bool(std::string_view text, std::size_t position) {
  const std::string_view t = trim(text).text;
  if (kestrum::string::equal_ignoring_ascii_case(t, "true")) return true;
  if (kestrum::string::equal_ignoring_ascii_case(t, "false")) return false;
  return field_text_error(position, "expected `true` or `false`");
}

// Recasts parse_datatype's errors as field errors. A Parse error at 4 in a datatype that starts at
// 9 is reported at 13; unknown and invalid datatypes are reported at the start, and other errors
// pass unchanged.
Result<DataType> parse_field_datatype(std::string_view text, std::size_t position) {
  auto r = parse_datatype(text);
  if (r) return r;
  const Error& e = r.error();
  if (const auto* parse = error_as<errors::Parse>(e))
    return Error::parse("field", saturating_add(position, parse->position), parse->reason);
  if (const auto* unknown = error_as<errors::UnknownDataType>(e))
    return field_text_error(position, fmt::format("unknown datatype {}", unknown->name.view()));
  if (const auto* invalid = error_as<errors::InvalidDataType>(e))
    return field_text_error(position, fmt::format("invalid {} datatype: {}", invalid->kind.view(), invalid->reason.view()));
  return r;
}

Result<metadata::Metadata> parse_field_metadata(std::string_view text, std::size_t position) {
  // The reason take_delimited gives is dropped: a missing brace and text after the closing one get
  // the same message.
  auto inner = take_delimited(text, '{', '}');
  if (!inner) return field_text_error(position, "metadata must be an object enclosed by `{` and `}`");
  if (trim(inner->text).text.empty()) return metadata::Metadata();
  const std::size_t base = saturating_add(position, inner->offset);
  KS_ASSIGN_OR_RETURN(std::vector<FieldPiece> pieces, shifted(split_top_level(inner->text, ','), base));
  std::vector<std::pair<Text, Text>> pairs;
  pairs.reserve(pieces.size());
  for (const FieldPiece& piece : pieces) {
    // From here offsets are absolute, so they are added to `at` with no further shift by this
    // function.
    const std::size_t at = saturating_add(base, piece.offset);
    KS_ASSIGN_OR_RETURN(auto pair, split_pair(piece.text, at, ':'));
    KS_ASSIGN_OR_RETURN(Text key, shifted(unquote_field_name(pair.first.text), saturating_add(at, pair.first.offset)));
    KS_ASSIGN_OR_RETURN(Text value,
                        shifted(unquote_field_name(pair.second.text), saturating_add(at, pair.second.offset)));
    pairs.emplace_back(std::move(key), std::move(value));
  }
  // Validation sees decoded pairs without offsets, so its failures are reported at the start of
  // the metadata. A key written "" passes split_pair, whose check sees the quotes, and is caught
  // here.
  auto map = metadata::validate_metadata_map(pairs);
  if (map) return map;
  const Error& e = map.error();
  if (e.kind() == ErrorKind::EmptyMetadataKey) return field_text_error(position, "metadata key must not be empty");
  if (const auto* dup = error_as<errors::DuplicateMetadataKey>(e))
    return field_text_error(position, fmt::format("duplicate metadata key {}", dup->key.view()));
  if (const auto* bad = error_as<errors::InvalidMetadataValue>(e)) {
    return field_text_error(position,
                            fmt::format("invalid metadata value for {}: {}", bad->key.view(), bad->reason.view()));
  }
  if (const auto* parse = error_as<errors::Parse>(e)) return Error::parse("field", position, parse->reason);
  return map;
}

// ---- Fields -------------------------------------------------------------------

Result<Field> parse_field_text(std::string_view text) {
  KS_ASSIGN_OR_RETURN(UnwrappedFieldText unwrapped, unwrap_field_text(text, 0, 0));
  const FieldPiece t = trim(unwrapped.text);
  // When quotes were removed the offset is absent, and positions then count from the start of the
  // unquoted text.
  const std::size_t base = unwrapped.offset.value_or(0) + t.offset;
  // Running the forms inside a lambda lets one shift at the end cover every return path.
  auto parse = [&]() -> Result<Field> {
    if (t.text.empty()) return field_text_error(0, "expected a field expression");
    // "field" is special only when "(" or "{" follows, with optional white space between.
    // Otherwise it is an ordinary name, as in "field: int32".
    if (t.text.size() >= 5 && kestrum::string::equal_ignoring_ascii_case(t.text.substr(0, 5), "field")) {
      const FieldPiece rest = trim(t.text.substr(5), 5);
      if (!rest.text.empty() && rest.text.front() == '(') return shifted(parse_call_form(rest.text), rest.offset);
      if (!rest.text.empty() && rest.text.front() == '{') return shifted(parse_field_object(rest.text), rest.offset);
    }
    return parse_short_form(t.text);
  };
  return shifted(parse(), base);
}

// Writes the argument names parse_call_form accepts. Nullability and metadata are written even at
// their defaults, so a plain required field ends in ,nullable=false,metadata={}).
void write_field_text(std::string& out, const Field& field) {
  out += "field(";
  metadata::write_quoted_metadata_text(field.name().view(), out);
  out += ',';
  write_datatype_text(out, field.dtype());
  out += field.nullable() ? ",nullable=true" : ",nullable=false";
  // Dictionary options are written only for dictionary datatypes and only when they differ from
  // the defaults build_field assumes, id 0 and unordered.
  if (field.dtype().tag() == DataTypeKindTag::Dictionary) {
    const DictionaryOptions options = field_dictionary_options(field);
    if (options.id != 0) fmt::format_to(std::back_inserter(out), ",dictionary_id={}", options.id);
    if (options.ordered) out += ",dictionary_is_ordered=true";
  }
  out += ",metadata={";
  bool first = true;
  for (const auto& [key, value] : field.metadata()) {
    if (!first) out += ',';
    first = false;
    metadata::write_quoted_metadata_text(key.view(), out);
    out += ':';
    metadata::write_quoted_metadata_text(value.view(), out);
  }
  out += "})";
}

void field_to_text(std::string& out, const Field& field, bool alternate) {
  if (alternate) {
    write_field_line(out, field, 0);
  } else {
    write_field_text(out, field);
  }
}

std::string field_display(const Field& field, bool alternate) {
  std::string out;
  field_to_text(out, field, alternate);
  return out;
}

}  // namespace kestrum::datatype
