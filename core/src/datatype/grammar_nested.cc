// The parameter lists of the nested kinds: series, unions and variants,
// structs, run-end types, dictionaries, fixed-size series and maps. Each
// production reads one bracketed list (any of the four bracket pairs) and
// hands its children the depth it was given, so every child level is
// checked against the nesting limit before it is read.
#include <string>

#include <fmt/format.h>

#include "kestrum/datatype/children.h"
#include "kestrum/datatype/grammar.h"
#include "kestrum/datatype/grammar_nested.h"
#include "kestrum/datatype/params.h"
#include "kestrum/error/panic.h"
#include "kestrum/error/try.h"
#include "kestrum/field/field.h"
#include "kestrum/string/fold.h"

namespace kestrum::datatype {

namespace {

using Tok = DatatypeToken::Kind;
using Tag = DataTypeKindTag;

// An absent token answers false, so at the end of the text the member loops below do not take the
// missing token for a closer.
bool is_punct(const MaybeToken& t, char c) noexcept { return t && t->kind == Tok::Punct && t->punct == c; }

Error at_current(const DatatypeParser& p, std::string_view message) { return error_near(p.text, p.here(), message); }

// Consumes the opener of a parameter list and answers its closer.
Result<char> open_list(DatatypeParser& p, std::string_view message) {
  auto closer = take_open_bracket(p);
  if (!closer) return at_current(p, message);
  return *closer;
}

}  // namespace

Result<DataType> parse_serie_item(DatatypeParser& p, int selector, uint32_t depth) {
  static constexpr Tag kTags[] = {Tag::Serie, Tag::SerieView, Tag::LargeSerie, Tag::LargeSerieView};
  // The selector indexes kTags unchecked further down, so it must be proven in range first; the
  // array order has to match the numbering given in the header.
  KS_ASSERT(selector >= 0 && selector < 4, "a serie layout selector lies between 0 and 3");
  KS_ASSIGN_OR_RETURN(char closer, open_list(p, "expected a serie item in (), [], {}, or <>"));
  KS_ASSIGN_OR_RETURN(Field item, parse_item_field(p, Text::from_static("item"), true, depth));
  KS_TRY(error_expected(p, closer));
  return serie_datatype(kTags[selector], std::move(item));
}

Result<UnionMode> parse_union_mode(DatatypeParser& p) {
  KS_ASSIGN_OR_RETURN(Text word, read_name(p, "union mode"));
  // Only the folded spelling is compared, so the two names here must stay in their folded form.
  const Text folded = string::fold_spelling(word.view());
  if (folded.view() == "dense") return UnionMode::Dense;
  if (folded.view() == "sparse") return UnionMode::Sparse;
  return at_current(p, "union mode must be dense or sparse");
}

// Takes an optional leading mode, then the members either directly in the outer list or in an
// inner [] list; only the inner form may be followed by a mode. The folded name sets the default:
// variant and denseunion start dense, any other name starts sparse.
Result<DataType> parse_union_members(DatatypeParser& p, std::string_view folded_name, uint32_t depth) {
  const bool variant = folded_name == "variant";
  UnionMode mode = (variant || folded_name == "denseunion") ? UnionMode::Dense : UnionMode::Sparse;
  KS_ASSIGN_OR_RETURN(char closer, open_list(p, "expected union or variant members"));

  // A mode read where the text may give one; a variant is dense only.
  auto read_mode = [&]() -> Status {
    // Taken before the word is read, so that the refusal points at the mode itself and not at what
    // follows it.
    const std::size_t at = p.here();
    KS_ASSIGN_OR_RETURN(UnionMode read, parse_union_mode(p));
    if (variant && read == UnionMode::Sparse) return error_near(p.text, at, "variant layout must be dense");
    mode = read;
    return ok();
  };

  if (peek_word_is(p, "dense") || peek_word_is(p, "sparse")) {
    // The word alone does not settle it, since a member may start with the same word. In "(dense,
    // int32)" the comma makes it a mode; in "(dense: int32)" the colon leaves it unread for the
    // member parser.
    const MaybeToken next = p.peek(1);
    if (is_punct(next, closer) || is_punct(next, ',') || is_punct(next, ';')) {
      KS_TRY(read_mode());
      // The closer may follow the mode at once, as in "(dense)"; the loop below then reads no
      // members and the empty list goes on to the constructor.
      if (!is_punct(p.current(), closer) && !take_separator(p)) return at_current(p, "expected ',' after union mode");
    }
  }

  bool bracketed = false;
  // Two closers are tracked because the inner list ends in ']' whatever bracket opened the outer
  // one. In "[[...]]" both are ']' and each is consumed on its own.
  char members_closer = closer;
  if (is_punct(p.current(), '[')) {
    ++p.position;
    bracketed = true;
    members_closer = ']';
  }

  std::vector<UnionMember> members;
  int next_id = 0;  // wider than a type id: after 127 comes 128
  while (!is_punct(p.current(), members_closer)) {
    bool parenthesised = false;
    if (is_punct(p.current(), '(')) {
      ++p.position;
      parenthesised = true;
    }
    int id;
    const MaybeToken t = p.current();
    if (t && t->kind == Tok::Integer) {
      const std::size_t at = t->start;
      // Kept in 64 bits until the range test has passed; narrowing first would let an id such as
      // 256 turn into 0.
      const int64_t value = t->integer;
      ++p.position;
      if (value < -128 || value > 127) return error_near(p.text, at, "union type id must fit in i8");
      // A variant may spell its ids out, but they must be the ones it would get anyway: 0, 1, 2
      // and so on.
      if (variant && value != next_id) return error_near(p.text, at, "variant type ids must be sequential from zero");
      const MaybeToken s = p.current();
      if (!(is_punct(s, '=') || is_punct(s, ':') || is_punct(s, ','))) {
        return at_current(p, "expected '=', ':', or ',' after union type id");
      }
      ++p.position;
      id = static_cast<int>(value);
    } else {
      // Reached only by a member without a written id. Id 128 would wrap to -128 in the int8_t
      // cast below.
      if (next_id > 127) {
        return at_current(p, variant ? "a variant cannot contain more than 128 members"
                                     : "a union cannot contain more than 128 members");
      }
      id = next_id;
    }
    // The name handed down is built from the final id, so id 5 gives "member_5".
    KS_ASSIGN_OR_RETURN(Field field,
                        parse_item_field(p, Text::copy_unchecked(fmt::format("member_{}", id)), true, depth));
    if (parenthesised) KS_TRY(error_expected(p, ')'));
    members.push_back(UnionMember{static_cast<int8_t>(id), std::move(field)});
    // Numbering continues from the last id, written or not: "5=int32, utf8" gives ids 5 and 6.
    next_id = id + 1;
    if (is_punct(p.current(), members_closer)) break;
    // After a separator the loop tests for the closer again, so a trailing separator before it is
    // accepted.
    if (!take_separator(p)) return at_current(p, "expected ',' between union members");
  }
  // Both ways out of the loop leave the closer as the current token, so it can be skipped without
  // a test.
  ++p.position;  // the members' closer
  if (bracketed) {
    // A separator here commits to a mode, and that mode replaces a leading one: "(dense, [...],
    // sparse)" ends up sparse.
    if (take_separator(p)) KS_TRY(read_mode());
    KS_TRY(error_expected(p, closer));
  }
  // No mode is passed on, because read_mode has already refused a sparse variant.
  if (variant) return variant_from_members(std::move(members));
  return union_datatype(std::move(members), mode);
}

Result<DataType> parse_struct_fields(DatatypeParser& p, uint32_t depth) {
  KS_ASSIGN_OR_RETURN(char closer, open_list(p, "expected struct fields"));
  bool bracketed = false;
  char fields_closer = closer;
  if (is_punct(p.current(), '[')) {
    ++p.position;
    bracketed = true;
    fields_closer = ']';
  }
  std::vector<Field> fields;
  // An empty list skips the body and gives a struct without fields to the constructor.
  while (!is_punct(p.current(), fields_closer)) {
    KS_ASSIGN_OR_RETURN(Field field, parse_named_field(p, depth));
    fields.push_back(std::move(field));
    if (is_punct(p.current(), fields_closer)) break;
    if (!take_separator(p)) return at_current(p, "expected ',' between struct fields");
  }
  ++p.position;  // the fields' closer
  // With an inner [] list the outer closer is still due; without one, the step above has already
  // consumed it.
  if (bracketed) KS_TRY(error_expected(p, closer));
  return struct_type_from_fields(std::move(fields));
}

Result<DataType> parse_run_end_fields(DatatypeParser& p, uint32_t depth) {
  KS_ASSIGN_OR_RETURN(char closer, open_list(p, "expected run-end and value fields"));
  KS_ASSIGN_OR_RETURN(Field run_ends, parse_item_field(p, Text::from_static("run_ends"), false, depth));
  // Exactly two fields are read, run ends first, so the separator is required and a trailing one
  // is not taken.
  if (!take_separator(p)) return at_current(p, "expected encoded values field");
  KS_ASSIGN_OR_RETURN(Field values, parse_item_field(p, Text::from_static("values"), true, depth));
  KS_TRY(error_expected(p, closer));
  return run_end_datatype(std::move(run_ends), std::move(values));
}

Result<DataType> parse_dictionary_types(DatatypeParser& p, uint32_t depth) {
  KS_ASSIGN_OR_RETURN(char closer, open_list(p, "expected dictionary key and value types"));
  // The result is not looked at, so the label is optional: the key type may stand with or without
  // it.
  take_named_key(p, "key");
  KS_ASSIGN_OR_RETURN(DataType key, parse_datatype_at(p, depth));
  if (!take_separator(p)) return at_current(p, "expected dictionary value type");
  take_named_key(p, "value");
  KS_ASSIGN_OR_RETURN(DataType value, parse_datatype_at(p, depth));
  KS_TRY(error_expected(p, closer));
  return dictionary_datatype(std::move(key), std::move(value));
}

Result<DataType> parse_fixed_size_serie(DatatypeParser& p, uint32_t depth) {
  KS_ASSIGN_OR_RETURN(char closer, open_list(p, "expected fixed-size-serie parameters"));
  KS_ASSIGN_OR_RETURN(Field item, parse_item_field(p, Text::from_static("item"), true, depth));
  if (!take_separator(p)) return at_current(p, "expected a serie length after the item");
  take_named_key(p, "length");
  // Taken after the optional label, so a range error points at the number.
  const std::size_t at = p.here();
  KS_ASSIGN_OR_RETURN(int64_t length, read_integer(p, "serie length"));
  // Guards the narrowing cast below: 2147483648 is refused here, while a negative length such as
  // -1 fits and goes on to the constructor.
  if (length < INT32_MIN || length > INT32_MAX)
    return error_near(p.text, at, "serie length must fit in a signed 32-bit integer");
  KS_TRY(error_expected(p, closer));
  return fixed_size_serie_datatype(std::move(item), static_cast<int32_t>(length));
}

Result<DataType> parse_map_params(DatatypeParser& p, uint32_t depth) {
  KS_ASSIGN_OR_RETURN(char closer, open_list(p, "expected map parameters"));
  // Shared by both map forms. Without a separator the flag is false; once one is taken a boolean
  // must follow.
  auto read_keys_sorted = [&]() -> Result<bool> {
    if (!take_separator(p)) return false;
    take_named_key(p, "keys_sorted");
    return read_boolean(p, "keys_sorted");
  };
  if (peek_word_is(p, "field")) {
    // The entries field is written out whole, so it takes the given depth itself. At depth 3 the
    // entries are read at 3, just as the short form below reads key and value at 4.
    KS_ASSIGN_OR_RETURN(Field entries, parse_arrow_field(p, depth, Text::from_static("entries")));
    KS_ASSIGN_OR_RETURN(bool sorted, read_keys_sorted());
    KS_TRY(error_expected(p, closer));
    return map_datatype(std::move(entries), sorted);
  }
  // The key and value sit inside the entries struct the map holds, one level
  // further down: a map costs two levels in every form it is written in.
  take_named_key(p, "key");
  KS_ASSIGN_OR_RETURN(DataType key, parse_datatype_at(p, depth + 1));
  if (!take_separator(p)) return at_current(p, "expected map value type");
  take_named_key(p, "value");
  KS_ASSIGN_OR_RETURN(DataType value, parse_datatype_at(p, depth + 1));
  KS_ASSIGN_OR_RETURN(bool sorted, read_keys_sorted());
  KS_TRY(error_expected(p, closer));
  return map_entries_field(std::move(key), std::move(value), sorted);
}

}  // namespace kestrum::datatype
