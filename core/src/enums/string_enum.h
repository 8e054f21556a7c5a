#pragma once
// String enumerations: the vocabulary a string field declares for its values,
// a name and members (member name -> ASCII value), carried as the field's
// "FIELD:enum" metadata document. Also the prebuilt vocabularies the system
// ships for some logical names, and the member name a value takes by
// convention. Every refusal is InvalidDataType of kind "string-enum".
// Pure functions; safe on any thread.
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "kestrum/error/error.h"
#include "kestrum/string/text.h"

namespace kestrum::enums {

struct StringEnum {
  Text name;
  // Ascending byte order of the member names; each name once.
  std::map<Text, Text> members;
  friend bool operator==(const StringEnum&, const StringEnum&) = default;
};

// The name rule of enum and member names: non-empty and free of control
// characters (U+0000 to U+001F, U+007F to U+009F). `label` names what is
// checked ("enum name", "member name"); the position of a control character
// counts characters, not bytes.
Status check_enum_text(std::string_view label, std::string_view text);

// The member name a value takes: a-z upper-cased, A-Z and 0-9 kept, every
// other byte "_"; a leading digit gets "_" in front; a name then starting
// with "_" loses its trailing "_" unless nothing would remain; an empty value
// gives "_".
std::string member_name_of_value(std::string_view value);

// The registered logical names in registration order.
std::span<const std::string_view> registered_logical_names() noexcept;
// The folded logical name when it is registered; otherwise InvalidDataType of
// kind "logical" listing the registered names.
Result<Text> check_logical_name(std::string_view name);

// The prebuilt values of a logical name (trimmed and folded first); an empty
// list for a name without one. Never fails.
std::span<const std::string_view> prebuilt_vocabulary(std::string_view logical_name);

Result<StringEnum> string_enum_from_logical_name(std::string_view logical_name);

// Reads a "FIELD:enum" document: {"name": "...", "members": {"M": "v", ...}}.
Result<StringEnum> string_enum_from_json(std::string_view text);
// Writes the document string_enum_from_json reads back as an equal enum:
// compact, "members" (in name order) first, then "name"; files keep these
// bytes.
std::string string_enum_to_json(const StringEnum& value);

}  // namespace kestrum::enums
