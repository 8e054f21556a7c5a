// The child fields written inside the parameter lists of nested kinds: item
// fields with a default name, named struct members, the explicit field(...)
// and field{...} forms, nullability words and marks, and metadata objects.
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "kestrum/datatype/children.h"
#include "kestrum/datatype/grammar.h"
#include "kestrum/datatype/errors.h"
#include "kestrum/datatype/params.h"
#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"
#include "kestrum/field/field.h"
#include "kestrum/metadata/validation.h"
#include "kestrum/string/fold.h"

namespace kestrum::datatype {

namespace {

using Tok = DatatypeToken::Kind;

// An absent token matches nothing, so callers can pass current() or peek() straight in, and the
// end of the text simply reads as "not this character".
bool is_punct(const MaybeToken& t, char c) noexcept { return t && t->kind == Tok::Punct && t->punct == c; }

bool is_key_separator(const MaybeToken& t) noexcept { return is_punct(t, ':') || is_punct(t, '='); }

// The set mixes true closers with the separators "," and ";", since after a lone name either kind
// shows that no type follows. An absent token answers false, so the end of the text needs its own
// test.
bool is_closing_punct(const MaybeToken& t) noexcept {
  return t && t->kind == Tok::Punct && std::string_view(")],;>}").find(t->punct) != std::string_view::npos;
}

// The offset is taken when this runs, so a caller that has already stepped past a token reports
// the one after it, or the end of the text.
Error at_current(const DatatypeParser& p, std::string_view message) { return error_near(p.text, p.here(), message); }

// The dictionary options and the other optional parts of the explicit form,
// each at most once.
struct FieldOptions {
  // Each option is optional so that an unset one differs from one given as false or 0. The
  // duplicate checks test presence, not value: two orderings are refused even when both are false.
  std::optional<bool> nullable;
  std::optional<int64_t> dictionary_id;
  std::optional<bool> ordered;
  std::optional<MetadataPairs> metadata;
};

// Both explicit forms end here. They differ in the nullability used when the text gives none: the
// positional form passes true, the property form false.
Result<Field> build_explicit(Text name, DataType dtype, bool default_nullable, FieldOptions options) {
  MetadataPairs none;
  const MetadataPairs& pairs = options.metadata ? *options.metadata : none;
  KS_ASSIGN_OR_RETURN(Field field,
                      field_from_parts(std::move(name), std::move(dtype), options.nullable.value_or(default_nullable), pairs));
  // Giving one dictionary option fills in the other, so an ordering alone goes with id 0 and an id
  // alone with false. With neither, the field keeps the state it was built with.
  if (options.dictionary_id || options.ordered) {
    KS_TRY(set_dictionary_options(field, options.dictionary_id.value_or(0), options.ordered.value_or(false)));
  }
  return field;
}

// field(name, type, options...), closed by `closer`; the opener is consumed.
Result<Field> parse_positional_field(DatatypeParser& p, char closer, uint32_t depth) {
  KS_ASSIGN_OR_RETURN(Text name, read_name(p, "field name"));
  if (!take_separator(p)) return at_current(p, "expected datatype after field name");
  KS_ASSIGN_OR_RETURN(DataType dtype, parse_datatype_at(p, depth));
  FieldOptions options;
  while (take_separator(p)) {
    // The presence test comes first so that the key is not consumed once nullability is set. A
    // second "nullable" then falls through to the last branch and is reported at the word itself,
    // whereas the other duplicates are reported after their key.
    if (!options.nullable && take_named_key(p, "nullable")) {
      KS_ASSIGN_OR_RETURN(bool nullable, read_boolean(p, "field nullability"));
      options.nullable = nullable;
    } else if (take_named_key(p, "dictionary_id") || take_named_key(p, "dict_id")) {
      if (options.dictionary_id) return at_current(p, "duplicate dictionary id");
      KS_ASSIGN_OR_RETURN(int64_t id, read_integer(p, "dictionary id"));
      options.dictionary_id = id;
    } else if (take_named_key(p, "dictionary_is_ordered") || take_named_key(p, "dict_is_ordered")) {
      if (options.ordered) return at_current(p, "duplicate dictionary ordering flag");
      KS_ASSIGN_OR_RETURN(bool ordered, read_boolean(p, "dictionary ordering"));
      options.ordered = ordered;
    } else if (take_named_key(p, "metadata")) {
      if (options.metadata) return at_current(p, "duplicate metadata");
      KS_ASSIGN_OR_RETURN(MetadataPairs pairs, parse_metadata_object(p));
      options.metadata = std::move(pairs);
    } else if (!options.nullable) {
      // A bare boolean is accepted in any option position while nullability is unset, as in
      // field(a, int8, false). An unrecognised argument lands here too, so it fails as a bad
      // boolean; only once nullability is known is it called unknown.
      KS_ASSIGN_OR_RETURN(bool nullable, read_boolean(p, "field nullability"));
      options.nullable = nullable;
    } else {
      return at_current(p, "unknown field argument");
    }
  }
  // The closer must pair with the bracket that opened the list.
  KS_TRY(error_expected(p, closer));
  return build_explicit(std::move(name), std::move(dtype), true, std::move(options));
}

// Skips the value of a property this grammar does not know: one token, or a
// bracketed run through its matching closer (only that bracket pair counts).
Status skip_property_value(DatatypeParser& p) {
  const MaybeToken t = p.current();
  if (!t) return error_near(p.text, p.text.size(), "expected Arrow field property value");
  auto closer = peek_open_bracket(p);
  if (!closer) {
    ++p.position;
    return ok();
  }
  const char opener = t->punct;
  ++p.position;
  // The count starts at 1 for the opener just consumed. For "[a, [b]]" it goes 1, 2, 1, 0 and the
  // run ends at the last bracket. Because this is a loop and not recursion, nesting inside a
  // skipped value does not use up the depth limit.
  std::size_t open = 1;
  while (const MaybeToken u = p.current()) {
    ++p.position;
    if (u->kind != Tok::Punct) continue;
    if (u->punct == opener) ++open;
    // The count drops only when the closer matches, as the test before && decides whether the
    // decrement runs.
    if (u->punct == *closer && --open == 0) return ok();
  }
  return error_near(p.text, p.text.size(), "unclosed Arrow field property");
}

// field{key: value, ...}; the "{" is consumed.
Result<Field> parse_property_field(DatatypeParser& p, uint32_t depth, std::optional<Text> default_name) {
  std::optional<Text> name;
  std::optional<DataType> dtype;
  FieldOptions options;
  while (true) {
    // Testing for the closer at the top of each round accepts an empty list and a separator right
    // before the closer. An empty list still needs a type, so it fails after the loop.
    if (is_punct(p.current(), '}')) {
      ++p.position;
      break;
    }
    KS_ASSIGN_OR_RETURN(Text key, read_name(p, "Arrow field property"));
    if (!is_key_separator(p.current())) return at_current(p, "expected ':' after Arrow field property");
    ++p.position;
    // Keys are matched only in folded form, so a key added to this chain must be written the way
    // fold_spelling spells it.
    const std::string folded = string::fold_spelling(key.view()).to_string();
    if (folded == "name") {
      // The key and its separator are already consumed here, so a duplicate is reported at the
      // second value: in "field{name: a, name: b}" the offset is 21, the "b", not 15, the second
      // "name". The other properties behave the same way.
      if (name) return at_current(p, "duplicate field name");
      KS_ASSIGN_OR_RETURN(Text value, read_name(p, "field name"));
      name = std::move(value);
    } else if (folded == "type" || folded == "dtype" || folded == "datatype") {
      if (dtype) return at_current(p, "duplicate field datatype");
      KS_ASSIGN_OR_RETURN(DataType value, parse_datatype_at(p, depth));
      dtype = std::move(value);
    } else if (folded == "nullable" || folded == "isnullable") {
      if (options.nullable) return at_current(p, "duplicate field nullability");
      KS_ASSIGN_OR_RETURN(bool value, read_boolean(p, "field nullability"));
      options.nullable = value;
    } else if (folded == "dictid" || folded == "dictionaryid") {
      if (options.dictionary_id) return at_current(p, "duplicate dictionary id");
      KS_ASSIGN_OR_RETURN(int64_t value, read_integer(p, "dictionary id"));
      options.dictionary_id = value;
    } else if (folded == "dictisordered" || folded == "dictionaryisordered") {
      if (options.ordered) return at_current(p, "duplicate dictionary ordering flag");
      KS_ASSIGN_OR_RETURN(bool value, read_boolean(p, "dictionary ordering"));
      options.ordered = value;
    } else if (folded == "metadata") {
      if (options.metadata) return at_current(p, "duplicate metadata");
      KS_ASSIGN_OR_RETURN(MetadataPairs pairs, parse_metadata_object(p));
      options.metadata = std::move(pairs);
    } else {
      // An unknown property is skipped and may repeat, while the positional form refuses an
      // unknown argument.
      KS_TRY(skip_property_value(p));
    }
    if (is_punct(p.current(), '}')) {
      ++p.position;
      break;
    }
    if (!take_separator(p)) return at_current(p, "expected ',' between Arrow field properties");
  }
  // The properties come in any order, so the default can be applied only after the loop; a name in
  // the text wins over it. A struct member arrives without a default and must name itself.
  if (!name) name = std::move(default_name);
  if (!name) return error_arrow_field_missing_name(p);
  if (!dtype) return error_arrow_field_missing_dtype(p);
  return build_explicit(std::move(*name), std::move(*dtype), false, std::move(options));
}

}  // namespace

// ---- Productions ------------------------------------------------------------

Result<Field> parse_item_field(DatatypeParser& p, Text default_name, bool default_nullable, uint32_t depth) {
  KS_TRY(check_datatype_depth(p, depth));
  // This word is claimed before the "name: type" test below, so an item that starts with it has to
  // be the explicit form. The depth is handed on unchanged here and in the other field
  // productions.
  if (peek_word_is(p, "field")) return parse_arrow_field(p, depth, std::move(default_name));
  const MaybeToken t = p.current();
  // One token of look-ahead tells "a: int8" from a plain type. Without the separator the first
  // word is read as the type, so "a int8" names a field only in parse_named_field. A named item
  // drops both defaults passed in: its own name is used and its nullability defaults to true.
  if (t && (t->kind == Tok::Word || t->kind == Tok::Quoted) && is_key_separator(p.peek(1)))
    return parse_named_field(p, depth);
  KS_ASSIGN_OR_RETURN(DataType dtype, parse_datatype_at(p, depth));
  KS_ASSIGN_OR_RETURN(bool nullable, parse_field_nullability(p, default_nullable));
  return Field(std::move(default_name), std::move(dtype), nullable);
}

Result<Field> parse_named_field(DatatypeParser& p, uint32_t depth) {
  KS_TRY(check_datatype_depth(p, depth));
  if (peek_word_is(p, "field")) return parse_arrow_field(p, depth, std::nullopt);
  KS_ASSIGN_OR_RETURN(Text name, read_name(p, "field name"));
  const MaybeToken t = p.current();
  // The separator is optional: in "a int8" the current token is already the type and stays for
  // parse_datatype_at. A name followed by a closer, a separator or the end of the text has no type
  // and is refused here.
  if (is_key_separator(t)) {
    ++p.position;
  } else if (!t || is_closing_punct(t)) {
    return at_current(p, "expected a datatype after the field name");
  }
  KS_ASSIGN_OR_RETURN(DataType dtype, parse_datatype_at(p, depth));
  KS_ASSIGN_OR_RETURN(bool nullable, parse_field_nullability(p, true));
  return Field(std::move(name), std::move(dtype), nullable);
}

// Consumes a token only when it belongs to a nullability mark or word. Anything else stays current
// for the caller, and the default is returned.
Result<bool> parse_field_nullability(DatatypeParser& p, bool default_nullable) {
  const MaybeToken t = p.current();
  if (is_punct(t, '?')) {
    ++p.position;
    return true;
  }
  if (is_punct(t, '!')) {
    ++p.position;
    return false;
  }
  // Only the words below say more.
  if (!t || t->kind != Tok::Word) return default_nullable;
  if (peek_word_is(p, "not")) {
    ++p.position;
    KS_TRY(expect_word(p, "null"));
    return false;
  }
  if (peek_word_is(p, "required")) {
    ++p.position;
    return false;
  }
  if (peek_word_is(p, "null") || peek_word_is(p, "nullable")) {
    ++p.position;
    // Only "=" introduces a value here, so "nullable=false" gives false and a bare "nullable"
    // gives true. A ":" is left unread.
    if (is_punct(p.current(), '=')) {
      ++p.position;
      return read_boolean(p, "field nullability");
    }
    return true;
  }
  return default_nullable;
}

Result<MetadataPairs> parse_metadata_object(DatatypeParser& p) {
  const MaybeToken t = p.current();
  if (!is_punct(t, '{')) {
    // Another kind of opening bracket is stepped over first, which places the error at the token
    // after it; any other token is reported where it stands.
    if (peek_open_bracket(p)) ++p.position;
    return at_current(p, "expected metadata object");
  }
  ++p.position;
  MetadataPairs pairs;
  while (true) {
    if (is_punct(p.current(), '}')) {
      ++p.position;
      return pairs;
    }
    KS_ASSIGN_OR_RETURN(Text key, read_name(p, "metadata key"));
    if (!is_key_separator(p.current())) return at_current(p, "expected ':' after metadata key");
    ++p.position;
    KS_ASSIGN_OR_RETURN(Text value, read_name(p, "metadata value"));
    // Pairs are collected as written, repeated keys included; field_from_parts has them validated
    // later. An empty object still counts as given, so a second metadata option is refused.
    pairs.emplace_back(std::move(key), std::move(value));
    if (is_punct(p.current(), '}')) {
      ++p.position;
      return pairs;
    }
    if (!take_separator(p)) return at_current(p, "expected ',' between metadata entries");
  }
}

Result<Field> parse_arrow_field(DatatypeParser& p, uint32_t depth, std::optional<Text> default_name) {
  KS_TRY(expect_word(p, "field"));
  auto closer = take_open_bracket(p);
  if (!closer) return at_current(p, "expected field(...)");
  // Braces select the property form and every other accepted bracket the positional one. The
  // default name goes only to the property form, because the positional form always reads a name.
  if (*closer == '}') return parse_property_field(p, depth, std::move(default_name));
  return parse_positional_field(p, *closer, depth);
}

// ---- Building ---------------------------------------------------------------

Result<Field> field_from_parts(Text name, DataType dtype, bool nullable,
                               std::span<const std::pair<Text, Text>> pairs) {
  // Without pairs the validation is skipped and the field is built with no metadata entries at
  // all.
  if (pairs.empty()) return Field(std::move(name), std::move(dtype), nullable);
  KS_ASSIGN_OR_RETURN(metadata::Metadata map, metadata::validate_metadata_map(pairs));
  auto entries = Arc<field::MetadataEntries>::make();
  entries.make_mut().assign(map.entries().begin(), map.entries().end());
  return Field(std::move(name), std::move(dtype), nullable, std::move(entries));
}

DictionaryOptions field_dictionary_options(const Field& field) {
  return {field.dictionary_id(), field.dictionary_ordered()};
}


Result<DataType> variant_from_members(std::vector<UnionMember> members) {
  // The limit follows from the int8_t type id: 128 members take ids 0 to 127, and a further one
  // would need 128, which does not fit. The check must therefore stay ahead of the numbering.
  if (members.size() > 128) {
    return Error::invalid_data_type("Variant", Text::from_static("a variant cannot contain more than 128 members"));
  }
  // Any type id a member already carries is overwritten by its position, so the order of the
  // vector decides the ids.
  for (std::size_t i = 0; i < members.size(); ++i) members[i].type_id = static_cast<int8_t>(i);
  return union_datatype(std::move(members), UnionMode::Dense);
}

}  // namespace kestrum::datatype
