#pragma once
// Field text: the text forms of a field and their reading and writing.
//
// Reading accepts three forms: the call form field(name, datatype, key=value
// ...), the object form field{key: value, ...} and the short form
// "name: datatype" with an optional nullability mark. Unlike data type text,
// field text is not tokenised: it is cut into pieces by scanning characters,
// quotes and brackets protecting what lies inside them. Failures are Parse
// errors with the target "field" and a byte offset into the whole text;
// data type failures inside it are moved to their place in the field text.
//
// Writing gives the one-line display form, field("a",int64,nullable=true,
// metadata={"k":"v"}), which is also how nested data types spell their
// children in compact text.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrum/datatype/datatype.h"
#include "kestrum/error/error.h"
#include "kestrum/field/field.h"
#include "kestrum/metadata/metadata.h"
#include "kestrum/string/text.h"

namespace kestrum::datatype {

inline constexpr uint32_t kFieldNestingLimit = 64;

// The Parse error of field text: target "field", the position and the reason.
Error field_text_error(uint64_t position, std::string_view message);

// A trimmed part of a text and the byte offset of its first byte there.
struct FieldPiece {
  std::string_view text;
  std::size_t offset = 0;
};

// Field text without its enclosing brackets and quotes: `offset` is where it
// lies in the given text, or none when unquoting made new text.
struct UnwrappedFieldText {
  std::string text;
  std::optional<std::size_t> offset;
};

// ---- Scanning -----------------------------------------------------------------

// Removes enclosing "(...)", "[...]", "{...}" and one level of '...' or
// "..." at a time, at most 64 levels in all.
Result<UnwrappedFieldText> unwrap_field_text(std::string_view text, uint32_t depth, std::size_t position);
// Splits at `separator` outside quotes and brackets (all four pairs).
Result<std::vector<FieldPiece>> split_top_level(std::string_view text, char separator);
// The offset of the closer matching the opener at the start of `text`,
// counting only that pair.
Result<std::size_t> find_closing(std::string_view text, char opener, char closer);
// The text between the leading opener and its matching closer; nothing but
// white space may follow the closer.
Result<FieldPiece> take_delimited(std::string_view text, char opener, char closer);
// A key and a value around exactly one top-level separator; failures at
// `position`.
Result<std::pair<FieldPiece, FieldPiece>> split_pair(std::string_view text, std::size_t position, char separator);
// The first white space outside quotes and brackets.
std::optional<std::size_t> find_top_level_space(std::string_view text);
// The text before the trailing words (ASCII case ignored), or none when the
// text does not end in them.
std::optional<std::string_view> strip_trailing_words(std::string_view text,
                                                     std::span<const std::string_view> words);
// A name with its quotes ('...', `...`, "...", [...]) removed.
Result<Text> unquote_field_name(std::string_view text);
// The inside of a quoted name with its escapes resolved.
Result<Text> unescape_quoted(std::string_view inside, char quote);

// ---- Values -------------------------------------------------------------------

Result<bool> parse_field_bool(std::string_view text, std::size_t position);
Result<DataType> parse_field_datatype(std::string_view text, std::size_t position);
Result<metadata::Metadata> parse_field_metadata(std::string_view text, std::size_t position);

// ---- Fields -------------------------------------------------------------------

// A field from its call, object or short text form.
Result<Field> parse_field_text(std::string_view text);

// The one-line display form; a dictionary field adds its dictionary options.
void write_field_text(std::string& out, const Field& field);
// The display of a field: the one-line form, or with `alternate` the
// indented tree of the field and its children.
void field_to_text(std::string& out, const Field& field, bool alternate);
std::string field_display(const Field& field, bool alternate = false);

}  // namespace kestrum::datatype
