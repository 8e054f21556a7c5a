#pragma once
// The eighteen string leaves: six layouts (plain, large, view, large view,
// fixed, sized) in each of three charsets (utf-8, us-ascii, windows-1252),
// every spelling that names a leaf, the rules for a leaf's one number (the
// exact width of a fixed leaf, the maximum of a sized one), and the JSON
// document that carries a leaf through Arrow extension metadata.
//
// Leaves are plain values: a StringLayout index and a 32-bit bound. The index
// order is fixed (layout = index mod 6, family = index div 6) and is the
// order of the string kinds of the data type model.
//
// Every refusal is InvalidDataType of kind "string" unless said otherwise.
// All functions are pure and may run on any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrum/charset/charset.h"
#include "kestrum/error/error.h"
#include "kestrum/string/word.h"

namespace kestrum::string {

enum class StringLayout : uint8_t {
  Utf8String,
  LargeUtf8String,
  Utf8StringView,
  LargeUtf8StringView,
  FixedUtf8String,
  SizedUtf8String,
  AsciiString,
  LargeAsciiString,
  AsciiStringView,
  LargeAsciiStringView,
  FixedAsciiString,
  SizedAsciiString,
  Cp1252String,
  LargeCp1252String,
  Cp1252StringView,
  LargeCp1252StringView,
  FixedCp1252String,
  SizedCp1252String,
};
inline constexpr int kStringLayoutCount = 18;

// The layout of a leaf within its family (index mod 6).
enum class StringShape : uint8_t { Plain, Large, View, LargeView, Fixed, Sized };
// The charset family of a leaf (index div 6).
enum class StringFamily : uint8_t { Utf8, Ascii, Cp1252 };

// A leaf and its bound. On fixed leaves the bound is the exact number of
// stored bytes (values are padded with trailing NUL), on sized leaves the most
// bytes a value may hold; both at least 1. On the other twelve leaves the
// bound is the placeholder 1, which nothing reads.
struct StringParameters {
  StringLayout layout = StringLayout::Utf8String;
  uint32_t bound = 1;
  friend bool operator==(const StringParameters&, const StringParameters&) = default;
};

inline constexpr uint32_t kPlaceholderBound = 1;

constexpr StringShape string_shape(StringLayout layout) noexcept {
  return static_cast<StringShape>(static_cast<uint8_t>(layout) % 6);
}
constexpr StringFamily string_family(StringLayout layout) noexcept {
  return static_cast<StringFamily>(static_cast<uint8_t>(layout) / 6);
}
constexpr StringLayout string_layout_of(StringFamily family, StringShape shape) noexcept {
  return static_cast<StringLayout>(static_cast<uint8_t>(family) * 6 + static_cast<uint8_t>(shape));
}
constexpr bool is_bounded_shape(StringShape shape) noexcept {
  return shape == StringShape::Fixed || shape == StringShape::Sized;
}

// The canonical name of a leaf ("utf8", "large_ascii_view", "sized_cp1252").
Word string_layout_name(StringLayout layout) noexcept;
// The charset of a family, and its canonical name ("utf-8", "us-ascii",
// "windows-1252").
charset::Charset string_family_charset(StringFamily family) noexcept;
// The family of a charset, when the charset is one of the three.
std::optional<StringFamily> string_family_of_charset(charset::Charset charset) noexcept;

// The layout named by a folded charset-free spelling ("string", "varchar",
// "largestringview"), or nothing.
std::optional<StringShape> charset_free_string_layout(std::string_view folded) noexcept;
// The leaf named by a folded spelling: a charset-free spelling names the
// UTF-8 leaf of its layout; otherwise the spellings that name a charset.
std::optional<StringLayout> string_layout_of_spelling(std::string_view folded) noexcept;

// Folds and looks a spelling up; answers the leaf with the placeholder bound.
Result<StringParameters> string_layout_datatype(std::string_view spelling);

// Restates a leaf in the family of `charset`, keeping its layout; on a fixed
// or sized result the bound goes through check_string_bound (callers that
// only want the family pass 1). A charset that is not one of the three
// families is refused.
Result<StringParameters> string_charset_datatype(StringLayout layout, uint32_t bound,
                                                 charset::Charset charset);

// Applies a bound that is present: 0 is refused; a plain leaf becomes the
// sized leaf of its family; fixed and sized leaves take it; large and view
// leaves refuse it.
Result<StringParameters> check_string_bound(StringLayout layout, uint32_t bound);

// Applies an optional bound: fixed and sized leaves need one; the others take
// one through check_string_bound and are answered unchanged without.
Result<StringParameters> string_width_datatype(StringLayout layout, uint32_t placeholder,
                                               std::optional<uint32_t> bound);

// The constructor from a layout spelling, an optional charset text and an
// optional bound. A charset is accepted only with a charset-free spelling;
// the charset parser's refusal is answered unchanged (a Parse error).
Result<StringParameters> string_parameters_from_spelling(std::string_view layout,
                                                         std::optional<std::string_view> charset,
                                                         std::optional<uint32_t> bound);

// The bracketed parameters of a string leaf in type text, once the grammar
// has read them: `charset` is the name inside the brackets (if any) and
// `number` the unsigned integer (if any), not yet checked against 32 bits.
// `charset_free` says whether the leaf's word named no charset. The grammar
// turns a refusal into its own error at the token's position.
Result<StringParameters> string_type_parameters(StringLayout layout, bool charset_free,
                                                std::optional<std::string_view> charset,
                                                std::optional<uint64_t> number);

// The leaf's spelling in type text: the canonical name, followed on fixed and
// sized leaves by the bound in parentheses ("fixed_ascii(8)").
std::string string_parameters_text(const StringParameters& parameters);

// The string parameters document, written without white space:
// {"layout":NAME,"charset":CHARSET} plus "fixed" or "max" on bounded leaves.
std::string write_string_parameters_json(const StringParameters& parameters);

// Reads the string parameters document (an object, or an array of layout,
// charset, max, fixed). JSON faults, a repeated member and a missing layout
// are "expected string parameters, got {}" with the reader's description.
Result<StringParameters> read_string_parameters_json(std::string_view text);

}  // namespace kestrum::string
