/*
 * Writes terms, paths and literal values as expression text. write_term_text recurses over the
 * term, each call carrying the lowest binding level its place accepts, and adds parentheses only
 * where the operand binds more loosely. Literals go through write_literal_text, which picks a
 * bare, typed or cast form from the data type; composite values take the cast form and are spelled
 * by the nested value writers, which come back to write_literal_text for their leaves. Everything
 * appends to one string owned by the caller.
 */
#include "kestrum/error/try.h"
#include "kestrum/expression/text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "kestrum/datatype/params.h"
#include "kestrum/datatype/words.h"
#include "kestrum/expression/errors.h"
#include "kestrum/expression/tokens.h"
#include "kestrum/json/writer.h"
#include "kestrum/string/unicode.h"
#include "kestrum/serie/infer.h"
#include "kestrum/value/canonical/coerce.h"
#include "kestrum/wire/variant_text.h"

namespace kestrum::expression {

using scalar::ScalarKind;
using scalar::is_float_kind;
using scalar::is_integer_kind;
using scalar::is_serie_kind;
using scalar::is_mapping_kind;
using scalar::is_byte_kind;
using scalar::scalar_text;

namespace {

using datatype::DataTypeKindTag;

// A higher number binds tighter. Terms that carry their own delimiters or are single tokens fall
// to 7 and are not parenthesised by the calls here, which ask for 6 at most. The numbers are used
// directly as arguments in write_term_text, so a new level means revisiting those calls.
int binding_level(const Term& t) noexcept {
  switch (t.kind()) {
    case TermKind::Or:
      return 0;
    case TermKind::And:
      return 1;
    case TermKind::Not:
      return 2;
    case TermKind::Compare:
    case TermKind::In:
    case TermKind::Between:
    case TermKind::IsNull:
    case TermKind::IsNotNull:
    case TermKind::Like:
    case TermKind::Glob:
      return 3;
    case TermKind::Arithmetic:
      // Add and subtract are 4, the other arithmetic operators 5, so a + b * c needs no
      // parentheses and (a + b) * c keeps them.
      return t->arithmetic() == ArithmeticOperator::Add || t->arithmetic() == ArithmeticOperator::Sub ? 4 : 5;
    case TermKind::Negate:
      return 6;
    default:
      return 7;
  }
}

void write_type(std::string& out, const DataType& d) { datatype::datatype_to_text(out, d); }

// The level applies to each item: 0 suits places closed by brackets and commas, a higher one joins
// operands of and/or.
void write_list(std::string& out, std::span<const Term> terms, std::string_view separator, int level) {
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (i) out += separator;
    write_term_text(out, terms[i], level);
  }
}

// Declared ahead because it and write_composite_value call each other, one level of nesting at a
// time.
void write_nested_value(std::string& out, const Scalar& value);

void write_record(std::string& out, const Scalar& value) {
  out += "struct(";
  bool first = true;
  // Value first, then name, as in struct(1 as a, 'x' as b), the same shape that a struct term
  // gets.
  for (const auto& [name, v] : value.record_entries()) {
    if (!first) out += ", ";
    first = false;
    write_nested_value(out, v);
    out += " as ";
    write_identifier(out, name.view());
  }
  out += ')';
}

void write_composite_value(std::string& out, const Scalar& value) {
  if (is_serie_kind(value.kind())) {
    out += '[';
    bool first = true;
    for (const Scalar& item : value.serie_items()) {
      if (!first) out += ", ";
      first = false;
      write_nested_value(out, item);
    }
    out += ']';
  } else if (is_mapping_kind(value.kind())) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : value.mapping_pairs()) {
      if (!first) out += ", ";
      first = false;
      write_nested_value(out, k);
      out += ": ";
      write_nested_value(out, v);
    }
    out += '}';
  } else if (value.kind() == ScalarKind::Struct) {
    // A struct value writes its members by name: this form ends, where
    // handing the value back to the nested writer would not.
    write_record(out, value);
  } else {
    write_nested_value(out, value);
  }
}

void write_nested_value(std::string& out, const Scalar& value) {
  if (is_serie_kind(value.kind()) || is_mapping_kind(value.kind())) return write_composite_value(out, value);
  if (value.kind() == ScalarKind::Struct) return write_record(out, value);
  // No declared type is at hand in this place, so the type is inferred from the value and decides
  // how the leaf is spelled.
  auto dtype = serie::infer_field_from_value(value);
  if (!dtype) {
    out += "null";
    return;
  }
  write_literal_text(out, value, *dtype);
}

// A value inside a composite literal, written under the data type declared
// for its place: a struct member list (held as a serie of its members) is
// written as struct(...) with its member names, so a struct inside a serie
// or a map reads back as the struct it is and not as a serie. Places
// without a declared type fall to the value's own form.
void write_typed_value(std::string& out, const Scalar& value, const DataType* dtype) {
  // The struct test has to come before the serie test, because struct members are held as a serie
  // and only the declared type tells the two apart.
  const bool serie = is_serie_kind(value.kind());
  if (dtype != nullptr && dtype->tag() == DataTypeKindTag::Struct && !dtype->struct_fields().empty() && serie) {
    out += "struct(";
    auto fields = dtype->struct_fields();
    auto items = value.serie_items();
    // Names and members are paired by position, and the shorter side sets the number written. With
    // fields a and b over the members 1 and 'x' this gives struct(1 as a, 'x' as b).
    const std::size_t n = std::min(fields.size(), items.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (i) out += ", ";
      write_typed_value(out, items[i], &fields[i].dtype());
      out += " as ";
      write_identifier(out, fields[i].name().view());
    }
    out += ')';
    return;
  }
  if (dtype != nullptr && serie && dtype->item_field() != nullptr) {
    // The same item type goes down to every element, so structs at any depth of nested series
    // still find their field names.
    const DataType& item = dtype->item_field()->dtype();
    out += '[';
    bool first = true;
    for (const Scalar& v : value.serie_items()) {
      if (!first) out += ", ";
      first = false;
      write_typed_value(out, v, &item);
    }
    out += ']';
    return;
  }
  if (dtype != nullptr && is_mapping_kind(value.kind()) && dtype->map_type() != nullptr) {
    // The entries type of a map is a struct of two fields, key then value. With another number of
    // fields both pointers stay null, and keys and values are written in their own form.
    auto parts = dtype->map_type()->entries.dtype().struct_fields();
    const DataType* key = parts.size() == 2 ? &parts[0].dtype() : nullptr;
    const DataType* item = parts.size() == 2 ? &parts[1].dtype() : nullptr;
    out += '{';
    bool first = true;
    for (const auto& [k, v] : value.mapping_pairs()) {
      if (!first) out += ", ";
      first = false;
      write_typed_value(out, k, key);
      out += ": ";
      write_typed_value(out, v, item);
    }
    out += '}';
    return;
  }
  if (serie || is_mapping_kind(value.kind()) || value.kind() == ScalarKind::Struct) return write_composite_value(out, value);
  // A leaf is spelled under its inferred type, not the declared one; the cast that
  // write_literal_text puts around the whole composite names the declared type.
  write_nested_value(out, value);
}

}  // namespace

void write_identifier(std::string& out, std::string_view name) {
  // Names that do not pass as bare are quoted, so the text cannot be taken for several tokens.
  if (is_bare_name(name)) {
    out += name;
    return;
  }
  write_quoted_identifier(out, name);
}

void write_quoted_identifier(std::string& out, std::string_view name) {
  out += '"';
  for (char c : name) {
    // An embedded quote is doubled, so a"b becomes "a""b". It is the only character treated
    // specially; backslashes and line breaks go out as they are.
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void write_string_literal(std::string& out, std::string_view text) {
  out += '\'';
  for (char c : text) {
    // Doubling again: it's becomes 'it''s'.
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
}

void write_float_text(std::string& out, double value) {
  // Neither nan nor the infinities have digits, so they are settled before the range test and the
  // digit handling below.
  if (std::isnan(value)) {
    out += "nan";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "inf" : "-inf";
    return;
  }
  double magnitude = std::fabs(value);
  // Zero is named separately because it lies below the lower bound. Both bounds work on the
  // magnitude, so -2.5 is written in the fixed form like 2.5, and negative zero keeps its sign as
  // -0.0.
  if (magnitude == 0 || (magnitude >= 1e-4 && magnitude < 1e16)) {
    // The search for a point starts here, since the caller's string may already hold one, as in
    // a.b = 3.0. Without the offset that earlier point would suppress the .0, and the number would
    // look like an integer.
    std::size_t before = out.size();
    char buf[64];
    // Without a precision, to_chars gives the shortest digits that read back as the same double.
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    out.append(buf, p);
    if (out.find('.', before) == std::string::npos) out += ".0";
    return;
  }
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(p - buf));
  // The exponent is rewritten without a plus sign or leading zeros: 1e+16 becomes 1e16 and 1e-05
  // becomes 1e-5. The mantissa is kept as produced.
  std::size_t e = s.find('e');
  out += s.substr(0, e);
  out += 'e';
  std::string_view exponent = s.substr(e + 1);
  if (!exponent.empty() && exponent[0] == '-') {
    out += '-';
    exponent.remove_prefix(1);
  } else if (!exponent.empty() && exponent[0] == '+') {
    exponent.remove_prefix(1);
  }
  while (exponent.size() > 1 && exponent[0] == '0') exponent.remove_prefix(1);
  out += exponent;
}

std::string bytes_to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: with a signed char, bytes from 80 up would be negative and the
  // shift would index before the table.
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Gives the plain text of a value without quotes or type, or nothing for series, mappings and
// structs, which have no single text. The flag chooses whether a null also gives nothing or the
// word null.
std::optional<std::string> value_text(const Scalar& value, bool null_is_nothing) {
  ScalarKind k = value.kind();
  if (k == ScalarKind::Null) return null_is_nothing ? std::nullopt : std::optional<std::string>("null");
  if (k == ScalarKind::Boolean) return std::string(value.as_bool() ? "true" : "false");
  if (is_integer_kind(k)) {
    std::string out;
    // Unsigned kinds take the unsigned route because the upper half of the UInt128 range does not
    // fit a signed 128-bit number.
    if (k == ScalarKind::UInt64 || k == ScalarKind::UInt128 || k == ScalarKind::UInt32 || k == ScalarKind::UInt16 ||
        k == ScalarKind::UInt8) {
      json::write_u128(out, value.as_u128());
    } else {
      json::write_i128(out, value.as_i128());
    }
    return out;
  }
  if (is_float_kind(k)) {
    std::string out;
    write_float_text(out, value.float_value());
    return out;
  }
  if (is_serie_kind(k) || is_mapping_kind(k) || k == ScalarKind::Struct) return std::nullopt;
  // Asked before the byte branch, so a value that has text is returned as that text and not as
  // hex.
  if (auto text = scalar_text(value)) return std::string(*text);
  if (is_byte_kind(k) || k == ScalarKind::Geometry || k == ScalarKind::Geography) {
    return bytes_to_hex(value.byte_payload());
  }
  if (k == ScalarKind::Variant) {
    std::string out;
    wire::write_variant_value_text(out, value);
    return out;
  }
  // The remaining kinds use their canonical text where they have one, and the payload display
  // otherwise.
  if (auto text = value::scalar_text_form(value)) return text;
  return scalar_payload_display(value);
}

void write_literal_text(std::string& out, const Scalar& value, const DataType& dtype) {
  DataTypeKindTag tag = dtype.tag();
  // Utf8String, Null, Boolean, Int64 and Float64 have a bare spelling, used only when the value
  // fits the type. Any mismatch falls through to the typed forms, so an integer under another
  // integer type is written as the type followed by '5', not as a bare 5.
  if (tag == DataTypeKindTag::Utf8String) {
    if (auto text = scalar_text(value)) {
      write_string_literal(out, *text);
      return;
    }
  }
  if (tag == DataTypeKindTag::Null && value.is_null()) {
    out += "null";
    return;
  }
  if (tag == DataTypeKindTag::Boolean && value.kind() == ScalarKind::Boolean) {
    out += value.as_bool() ? "true" : "false";
    return;
  }
  // The most negative int64 has no unary-minus spelling (its magnitude does
  // not fit), so it keeps the typed form below.
  if (tag == DataTypeKindTag::Int64 && value.kind() == ScalarKind::Int64 && value.as_i128() != INT64_MIN) {
    json::write_i128(out, value.as_i128());
    return;
  }
  // Only finite numbers are written bare; nan and the infinities go on to the typed form, as the
  // type followed by 'nan'.
  if (tag == DataTypeKindTag::Float64 && value.kind() == ScalarKind::Float64 && std::isfinite(value.as_f64())) {
    write_float_text(out, value.as_f64());
    return;
  }
  // Has to come before the value_text call, which with false returns the word null; that would
  // then be quoted as a string.
  if (value.is_null()) {
    write_type(out, dtype);
    out += " null";
    return;
  }
  if (auto text = value_text(value, false)) {
    write_type(out, dtype);
    out += ' ';
    write_string_literal(out, *text);
    return;
  }
  // Reached when the value has no single text, as with series, maps and structs. The declared type
  // is used twice: to guide the spelling of the members and as the target of the cast.
  out += "cast(";
  write_typed_value(out, value, &dtype);
  out += " as ";
  write_type(out, dtype);
  out += ')';
}

void write_segment_text(std::string& out, const FieldSegment& s) {
  switch (s.kind()) {
    case SegmentKind::Field:
      // The dot belongs to the segment, and write_segments_text leaves it out for a leading field.
      out += '.';
      write_identifier(out, s.name.view());
      break;
    case SegmentKind::Index:
      out += '[';
      json::write_i128(out, s.index());
      out += ']';
      break;
    case SegmentKind::Key:
      // A utf8 key is a plain string literal; a key of another data type
      // keeps its type.
      out += '[';
      write_literal_text(out, s.key(), s.key_dtype());
      out += ']';
      break;
    case SegmentKind::Range:
      out += '[';
      // The colon is written even when both ends are absent, giving [1:], [:3] or [:].
      if (s.start()) json::write_i128(out, *s.start());
      out += ':';
      if (s.end()) json::write_i128(out, *s.end());
      out += ']';
      break;
    case SegmentKind::Where:
      out += '[';
      // The brackets already delimit the predicate, so level 0 lets even an or stand without
      // parentheses.
      write_term_text(out, *s.predicate(), 0);
      out += ']';
      break;
  }
}

void write_segments_text(std::string& out, std::span<const FieldSegment> segments) {
  for (std::size_t i = 0; i < segments.size(); ++i) {
    // Only a field in first place loses its dot, as in a.b[0]; a path that begins with another
    // kind of segment starts directly with its bracket.
    if (i == 0 && segments[i].kind() == SegmentKind::Field) {
      write_identifier(out, segments[i].name.view());
    } else {
      write_segment_text(out, segments[i]);
    }
  }
}

std::string field_path_text(const FieldPath& path) {
  std::string out;
  // A path without a segment vector writes nothing for its segments, so an alias alone still comes
  // out, after " as ".
  if (path.segments) write_segments_text(out, *path.segments);
  if (path.alias) {
    out += " as ";
    write_identifier(out, path.alias->view());
  }
  return out;
}

void write_term_text(std::string& out, const Term& t, int min_level) {
  int level = binding_level(t);
  // The inner call asks for level 0, which every term meets, so at most one pair of parentheses is
  // added and the recursion goes on to the switch.
  if (level < min_level) {
    out += '(';
    write_term_text(out, t, 0);
    out += ')';
    return;
  }
  const TermNode& n = t.node();
  auto kids = n.kids();
  switch (n.kind) {
    case TermKind::Literal:
      write_literal_text(out, n.value(), n.dtype());
      break;
    case TermKind::Path:
      write_segments_text(out, n.segments());
      break;
    case TermKind::Parameter:
      out += ':';
      write_identifier(out, n.name().view());
      break;
    case TermKind::And:
      // An empty conjunction is written as its neutral value, since write_list adds nothing for
      // it. Level 2 puts parentheses round an or, and also round a nested and, so that the nesting
      // shows in the text: (a and b) and c.
      if (kids.empty()) out += "true";
      write_list(out, kids, " and ", 2);
      break;
    case TermKind::Or:
      // An empty disjunction is false. Level 1 lets an and stand bare, as in a and b or c, while a
      // nested or is parenthesised.
      if (kids.empty()) out += "false";
      write_list(out, kids, " or ", 1);
      break;
    case TermKind::Not:
      out += "not ";
      // The operand may be another not or a comparison, as in not a = 1; an and or an or gets
      // parentheses, since not would otherwise take only its first part.
      write_term_text(out, kids[0], 2);
      break;
    case TermKind::Compare:
      // Both sides ask for level 4, so a comparison inside a comparison is parenthesised: (a = b)
      // = c.
      write_term_text(out, kids[0], 4);
      out += ' ';
      out += comparison_symbol(n.comparison());
      out += ' ';
      write_term_text(out, kids[1], 4);
      break;
    case TermKind::In:
      write_term_text(out, kids[0], 4);
      out += " in (";
      // The first child is the tested operand and the rest are the candidates, which commas
      // separate and which therefore need no parentheses of their own.
      write_list(out, kids.subspan(1), ", ", 0);
      out += ')';
      break;
    case TermKind::Between:
      write_term_text(out, kids[0], 4);
      out += " between ";
      // Level 4 also guards the word and: a bound that is itself a conjunction is parenthesised,
      // so its and cannot be mistaken for the one between the bounds.
      write_term_text(out, kids[1], 4);
      out += " and ";
      write_term_text(out, kids[2], 4);
      break;
    case TermKind::IsNull:
      write_term_text(out, kids[0], 4);
      out += " is null";
      break;
    case TermKind::IsNotNull:
      write_term_text(out, kids[0], 4);
      out += " is not null";
      break;
    case TermKind::Like:
      write_term_text(out, kids[0], 4);
      out += n.case_insensitive() ? " ilike " : " like ";
      write_term_text(out, kids[1], 4);
      if (n.escape()) {
        out += " escape ";
        std::string ch;
        // The escape is held as a code point and encoded as UTF-8 first; quoting then doubles it
        // if it is a single quote.
        unicode::append_utf8(ch, *n.escape());
        write_string_literal(out, ch);
      }
      break;
    case TermKind::Glob:
      write_term_text(out, kids[0], 4);
      out += " glob ";
      write_term_text(out, kids[1], 4);
      break;
    case TermKind::Arithmetic:
      // The left operand may have the same level but the right one must bind tighter, which
      // matches grouping from the left: (a - b) - c is written a - b - c, while a - (b - c) keeps
      // its parentheses.
      write_term_text(out, kids[0], level);
      out += ' ';
      out += arithmetic_symbol(n.arithmetic());
      out += ' ';
      write_term_text(out, kids[1], level + 1);
      break;
    case TermKind::Negate: {
      // Two minus signs in a row would start a comment: an operand whose
      // text begins with one is parenthesised.
      out += '-';
      // An index, not a pointer, because the string may reallocate while the operand is written.
      // The level cannot catch this case: a negative literal is level 7 yet begins with a minus,
      // so negating -5 gives -(-5).
      std::size_t at = out.size();
      write_term_text(out, kids[0], 6);
      if (out.size() > at && out[at] == '-') {
        out.insert(at, 1, '(');
        out += ')';
      }
      break;
    }
    case TermKind::Function:
      out += function_name(n.function());
      out += '(';
      write_list(out, kids, ", ", 0);
      out += ')';
      break;
    case TermKind::Cast:
      out += n.is_try() ? "try_cast(" : "cast(";
      write_term_text(out, kids[0], 0);
      out += " as ";
      write_type(out, n.dtype());
      out += ')';
      break;
    case TermKind::Case:
      out += "case";
      // The children alternate between condition and result, with the else term after the last
      // pair. The keywords delimit each part, so level 0 is enough throughout.
      for (std::size_t i = 0; i < n.branch_count(); ++i) {
        out += " when ";
        write_term_text(out, kids[2 * i], 0);
        out += " then ";
        write_term_text(out, kids[2 * i + 1], 0);
      }
      if (n.has_otherwise) {
        out += " else ";
        write_term_text(out, kids.back(), 0);
      }
      out += " end";
      break;
    case TermKind::Struct:
      out += "struct(";
      for (std::size_t i = 0; i < kids.size(); ++i) {
        if (i) out += ", ";
        // Children and names run in parallel, so each child needs a name at the same index.
        write_term_text(out, kids[i], 0);
        out += " as ";
        write_identifier(out, n.names()[i].view());
      }
      out += ')';
      break;
    case TermKind::Serie:
      out += '[';
      write_list(out, kids, ", ", 0);
      out += ']';
      break;
    case TermKind::Map:
      out += '{';
      // Children are taken two at a time as key and value, so i is 0 only for the first pair and
      // the separator test stays correct.
      for (std::size_t i = 0; i + 1 < kids.size(); i += 2) {
        if (i) out += ", ";
        write_term_text(out, kids[i], 0);
        out += ": ";
        write_term_text(out, kids[i + 1], 0);
      }
      out += '}';
      break;
  }
}

std::string term_text(const Term& t) {
  std::string out;
  write_term_text(out, t, 0);
  return out;
}

Error where_on_computed_error(const Term& predicate, const Term& term) {
  // Both terms are rendered in full, so the message shows the predicate in its brackets beside the
  // computed value it was applied to. The position passed is 0.
  return expression_error(0, "expected a column path to keep elements of by [" + term_text(predicate) +
                                 "], got the computed value " + term_text(term) +
                                 "; a predicate segment reads the serie a column holds");
}

}  // namespace kestrum::expression
