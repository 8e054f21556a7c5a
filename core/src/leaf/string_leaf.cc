/*
 * Turns layout spellings, charsets and numbers into StringParameters, and writes them back as type
 * text or JSON. The layout is settled first, by string_layout_datatype unless the caller already
 * has it; string_charset_datatype then moves it to another family. The number comes last, because
 * it can turn a plain leaf into a sized one: string_width_datatype and check_string_bound apply
 * it, except in read_string_parameters_json, which has its own rules for "fixed" and "max". The
 * lookup tables depend on the numeric order of StringLayout.
 */
#include "kestrum/leaf/string_leaf.h"

#include <array>

#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"
#include "kestrum/string/fold.h"
#include "kestrum/leaf/parameter_document.h"

namespace kestrum::string {

namespace {

using charset::Charset;

// Indexed by StringLayout, so the order must match the enum: six shapes for UTF-8, then for ASCII,
// then for cp1252.
constexpr std::array<Word, kStringLayoutCount> kNames = {
    "utf8",       "large_utf8",       "utf8_view",       "large_utf8_view",
    "fixed_utf8", "sized_utf8",       "ascii",           "large_ascii",
    "ascii_view", "large_ascii_view", "fixed_ascii",     "sized_ascii",
    "cp1252",     "large_cp1252",     "cp1252_view",     "large_cp1252_view",
    "fixed_cp1252", "sized_cp1252",
};

// `index` is a StringShape in kCharsetFree and a StringLayout in kNamed; the two lookups cast it
// accordingly.
struct Spelling {
  std::string_view folded;
  uint8_t index;
};

// Being in this table also decides whether a spelling may be combined with a charset, so a
// spelling that names a charset belongs in kNamed.
constexpr Spelling kCharsetFree[] = {
    {"str", 0},           {"text", 0},       {"char", 0},          {"nchar", 0},
    {"string", 0},        {"varchar", 0},    {"nvarchar", 0},      {"character", 0},
    {"charactervarying", 0}, {"largestring", 1}, {"stringview", 2},
    {"largestringview", 3}, {"fixedstring", 4}, {"sizedstring", 5},
};

// The JSON reader looks up the canonical names through this table too, so a leaf without its
// canonical name here could be written but not read back.
constexpr Spelling kNamed[] = {
    {"utf8", 0},
    {"utf8string", 0},
    {"largeutf8", 1},
    {"largeutf8string", 1},
    {"utf8view", 2},
    {"utf8stringview", 2},
    {"largeutf8view", 3},
    {"largeutf8stringview", 3},
    {"fixedutf8", 4},
    {"fixedutf8string", 4},
    {"sizedutf8", 5},
    {"sizedutf8string", 5},
    {"ascii", 6},
    {"usascii", 6},
    {"asciistring", 6},
    {"largeascii", 7},
    {"largeasciistring", 7},
    {"asciiview", 8},
    {"asciistringview", 8},
    {"largeasciiview", 9},
    {"largeasciistringview", 9},
    {"fixedascii", 10},
    {"fixedasciistring", 10},
    {"sizedascii", 11},
    {"sizedasciistring", 11},
    {"cp1252", 12},
    {"windows1252", 12},
    {"cp1252string", 12},
    {"windows1252string", 12},
    {"largecp1252", 13},
    {"largewindows1252", 13},
    {"largecp1252string", 13},
    {"cp1252view", 14},
    {"windows1252view", 14},
    {"cp1252stringview", 14},
    {"largecp1252view", 15},
    {"largewindows1252view", 15},
    {"largecp1252stringview", 15},
    {"fixedcp1252", 16},
    {"fixedwindows1252", 16},
    {"fixedcp1252string", 16},
    {"sizedcp1252", 17},
    {"sizedwindows1252", 17},
    {"sizedcp1252string", 17},
};

// The reason can contain text from the caller, such as a misspelt layout, hence the lossy
// conversion to Text.
Error string_error(std::string reason) {
  return Error::invalid_data_type("string", Text::from_lossy(reason));
}

std::string_view name_of(StringLayout layout) { return string_layout_name(layout).view(); }

Error no_charset_error(std::string_view layout, std::string_view charset) {
  std::string reason = "expected no charset on ";
  reason.append(layout).append(", got ");
  write_quoted(reason, charset);
  reason.append("; string is the spelling that takes one");
  return string_error(std::move(reason));
}

Error zero_width_error() { return string_error("expected a width of at least one byte, got 0"); }

// Used where a refusal shows both numbers: {"layout":"fixed_utf8","max":8} gives "got fixed=None
// max=Some(8)".
void write_option(std::string& out, std::optional<uint32_t> value) {
  if (!value) {
    out.append("None");
    return;
  }
  out.append("Some(");
  write_decimal(out, *value);
  out.push_back(')');
}

}  // namespace

Word string_layout_name(StringLayout layout) noexcept {
  return kNames[static_cast<std::size_t>(layout)];
}

charset::Charset string_family_charset(StringFamily family) noexcept {
  switch (family) {
    case StringFamily::Utf8: return Charset::Utf8;
    case StringFamily::Ascii: return Charset::Ascii;
    case StringFamily::Cp1252: return Charset::Cp1252;
  }
  // Reached only by a value outside the enum; the switch covers the three families.
  return Charset::Utf8;
}

std::optional<StringFamily> string_family_of_charset(charset::Charset charset) noexcept {
  switch (charset) {
    case Charset::Utf8: return StringFamily::Utf8;
    case Charset::Ascii: return StringFamily::Ascii;
    case Charset::Cp1252: return StringFamily::Cp1252;
    default: return std::nullopt;
  }
}

std::optional<StringShape> charset_free_string_layout(std::string_view folded) noexcept {
  for (const Spelling& s : kCharsetFree) {
    if (s.folded == folded) return static_cast<StringShape>(s.index);
  }
  return std::nullopt;
}

// For example "largestring" has shape 1 and becomes 0 * 6 + 1, LargeUtf8String, while "largeascii"
// is found in kNamed as 7.
std::optional<StringLayout> string_layout_of_spelling(std::string_view folded) noexcept {
  if (auto shape = charset_free_string_layout(folded)) {
    return string_layout_of(StringFamily::Utf8, *shape);
  }
  for (const Spelling& s : kNamed) {
    if (s.folded == folded) return static_cast<StringLayout>(s.index);
  }
  return std::nullopt;
}

Result<StringParameters> string_layout_datatype(std::string_view spelling) {
  Text folded = fold_spelling(spelling);
  if (auto layout = string_layout_of_spelling(folded.view())) {
    return StringParameters{*layout, kPlaceholderBound};
  }
  // The refusal quotes the spelling as the caller wrote it, not the folded form used for the
  // lookup.
  std::string reason = "expected a string layout, got ";
  write_quoted(reason, spelling);
  return string_error(std::move(reason));
}

// Keeps the shape and swaps the family: SizedUtf8String (5) restated in windows-1252 is 2 * 6 + 5
// = 17, SizedCp1252String. For a shape without a bound, `bound` is ignored, even 0, and the
// placeholder is answered.
Result<StringParameters> string_charset_datatype(StringLayout layout, uint32_t bound,
                                                 charset::Charset charset) {
  std::optional<StringFamily> family = string_family_of_charset(charset);
  if (!family) {
    std::string reason =
        "expected a charset with a string datatype - utf-8, us-ascii or windows-1252 - got ";
    reason.append(charset::charset_name(charset).view());
    return string_error(std::move(reason));
  }
  StringLayout restated = string_layout_of(*family, string_shape(layout));
  if (is_bounded_shape(string_shape(restated))) return check_string_bound(restated, bound);
  return StringParameters{restated, kPlaceholderBound};
}

Result<StringParameters> check_string_bound(StringLayout layout, uint32_t bound) {
  // Zero is tested before the shape, so a large or view leaf given 0 reports the zero width and
  // not that it takes no maximum.
  if (bound == 0) return zero_width_error();
  StringFamily family = string_family(layout);
  switch (string_shape(layout)) {
    case StringShape::Plain:
      // A number on a plain leaf is a maximum: AsciiString (6) with 20 becomes SizedAsciiString
      // (11) with bound 20.
      return StringParameters{string_layout_of(family, StringShape::Sized), bound};
    case StringShape::Fixed:
    case StringShape::Sized:
      return StringParameters{layout, bound};
    case StringShape::Large:
    case StringShape::View:
    case StringShape::LargeView:
      break;
  }
  std::string reason = "expected no maximum on this layout; a bounded column is ";
  reason.append(name_of(string_layout_of(family, StringShape::Sized))).append("(maximum)");
  return string_error(std::move(reason));
}

// `placeholder` is answered only when an unbounded leaf comes without a number. A fixed or sized
// leaf without one is refused, so the placeholder can't pass for a real width.
Result<StringParameters> string_width_datatype(StringLayout layout, uint32_t placeholder,
                                               std::optional<uint32_t> bound) {
  if (bound) return check_string_bound(layout, *bound);
  if (is_bounded_shape(string_shape(layout))) {
    std::string reason = "expected ";
    reason.append(name_of(layout)).append("(number), got none");
    return string_error(std::move(reason));
  }
  return StringParameters{layout, placeholder};
}

// The layout is looked up before the charset is parsed, so an unknown layout is the error reported
// when both are wrong. Example: "varchar" with charset "windows-1252" and bound 20 goes from
// Utf8String to Cp1252String and ends as SizedCp1252String with 20.
Result<StringParameters> string_parameters_from_spelling(std::string_view layout,
                                                         std::optional<std::string_view> charset,
                                                         std::optional<uint32_t> bound) {
  KS_ASSIGN_OR_RETURN(StringParameters found, string_layout_datatype(layout));
  if (charset) {
    Text folded = fold_spelling(layout);
    if (!charset_free_string_layout(folded.view())) return no_charset_error(layout, *charset);
    KS_ASSIGN_OR_RETURN(Charset parsed, charset::parse_charset(*charset));
    // The 1 only gets a fixed or sized leaf past the zero check. The real bound is applied by the
    // last call, which still refuses such a leaf when `bound` is absent.
    KS_ASSIGN_OR_RETURN(found, string_charset_datatype(found.layout, 1, parsed));
  }
  return string_width_datatype(found.layout, found.bound, bound);
}

Result<StringParameters> string_type_parameters(StringLayout layout, bool charset_free,
                                                std::optional<std::string_view> charset,
                                                std::optional<uint64_t> number) {
  if (charset) {
    // The layout alone can't answer this: "string" and "utf8" both arrive as Utf8String, and only
    // the first may take a charset. That is why the caller passes `charset_free`.
    if (!charset_free) return no_charset_error(name_of(layout), *charset);
    auto parsed = charset::parse_charset(*charset);
    if (!parsed) return std::move(parsed).error();
    KS_ASSIGN_OR_RETURN(StringParameters restated, string_charset_datatype(layout, 1, *parsed));
    layout = restated.layout;
  }
  std::optional<uint32_t> bound;
  if (number) {
    // The range check must precede the cast: 4294967297 would narrow to 1 and be accepted as a
    // width of one byte.
    if (*number > UINT32_MAX) {
      std::string reason = "expected ";
      reason.append(string_shape(layout) == StringShape::Fixed ? "a byte width"
                                                               : "a maximum byte length");
      reason.append(" inside u32, got ");
      write_decimal(reason, *number);
      return string_error(std::move(reason));
    }
    bound = static_cast<uint32_t>(*number);
  }
  return string_width_datatype(layout, kPlaceholderBound, bound);
}

std::string string_parameters_text(const StringParameters& parameters) {
  std::string out(name_of(parameters.layout));
  if (is_bounded_shape(string_shape(parameters.layout))) {
    out.push_back('(');
    write_decimal(out, parameters.bound);
    out.push_back(')');
  }
  return out;
}

// The number's key follows the shape, because the reader refuses "fixed" on a sized leaf and "max"
// on a fixed one. A sized ASCII leaf of 20 gives
// {"layout":"sized_ascii","charset":"us-ascii","max":20}.
std::string write_string_parameters_json(const StringParameters& parameters) {
  std::string out = "{\"layout\":\"";
  out.append(name_of(parameters.layout));
  out.append("\",\"charset\":\"");
  out.append(charset::charset_name(string_family_charset(string_family(parameters.layout))).view());
  out.push_back('"');
  switch (string_shape(parameters.layout)) {
    case StringShape::Fixed:
      out.append(",\"fixed\":");
      write_decimal(out, parameters.bound);
      break;
    case StringShape::Sized:
      out.append(",\"max\":");
      write_decimal(out, parameters.bound);
      break;
    default:
      break;
  }
  out.push_back('}');
  return out;
}

Result<StringParameters> read_string_parameters_json(std::string_view text) {
  auto document = read_parameter_document(text, ParameterDocumentShape::String);
  if (!document) return string_error("expected string parameters, got " + document.error());
  KS_ASSIGN_OR_RETURN(StringParameters found, string_layout_datatype(document->layout));
  // Unlike string_parameters_from_spelling, this accepts a charset next to a layout that names
  // one, which it must, since the writer puts out both. If the two disagree, the charset decides
  // the family.
  if (document->charset) {
    auto parsed = charset::parse_charset(*document->charset);
    // The charset parser's error is reworded as a "string" data type error here; the other two
    // entry points pass it on unchanged.
    if (!parsed) return string_error(parsed.error().message());
    KS_ASSIGN_OR_RETURN(found, string_charset_datatype(found.layout, 1, *parsed));
  }
  const StringLayout layout = found.layout;
  const StringShape shape = string_shape(layout);
  if (shape == StringShape::Fixed) {
    // A fixed leaf needs "fixed" and no "max". A member given as null arrives as absent, so
    // "max":null is accepted.
    if (!document->fixed || document->max) {
      std::string reason = "expected one width on ";
      reason.append(name_of(layout)).append(", got fixed=");
      write_option(reason, document->fixed);
      reason.append(" max=");
      write_option(reason, document->max);
      return string_error(std::move(reason));
    }
    if (*document->fixed == 0) return zero_width_error();
    return StringParameters{layout, *document->fixed};
  }
  // The shape is not Fixed from here on, so an exact width has nothing to apply to.
  if (document->fixed) {
    std::string reason = "expected a maximum on ";
    reason.append(name_of(layout)).append(", got fixed=");
    write_decimal(reason, *document->fixed);
    return string_error(std::move(reason));
  }
  if (document->max) {
    if (*document->max == 0) return zero_width_error();
    return StringParameters{string_layout_of(string_family(layout), StringShape::Sized),
                            *document->max};
  }
  // No number was given at this point, which a sized leaf can't do without; the remaining shapes
  // get the placeholder.
  if (shape == StringShape::Sized) {
    std::string reason = "expected a maximum on ";
    reason.append(name_of(layout)).append(", got none");
    return string_error(std::move(reason));
  }
  return StringParameters{layout, kPlaceholderBound};
}

}  // namespace kestrum::string
