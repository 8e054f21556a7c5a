#pragma once
// The gate that every metadata entry from outside passes before a field
// stores it: the key is put in canonical form, an empty key is refused, the
// values of the well-known keys are checked and given back in their canonical
// form, and a map built through the gate holds each canonical key once.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/enums/string_enum.h"
#include "kestrum/metadata/metadata.h"

namespace kestrum::metadata {

// The canonical key and value of one entry, or the refusal:
// EmptyMetadataKey, InvalidMetadataValue naming the key, or the error of the
// check that a well-known key's value failed.
Result<std::pair<Text, Text>> validate_metadata_entry(Text key, Text value);

// A map of the canonical entries, in the pairs' order; the first failure
// wins, and two spellings of one canonical key fail with
// DuplicateMetadataKey. No entries give the shared empty metadata.
Result<Metadata> validate_metadata_map(std::span<const std::pair<Text, Text>> pairs);
// The same, taking the pairs' texts over instead of sharing them. With
// `rewritten`, it is set when the gate changed a key or value (a canonical
// spelling), so the map is no longer the pairs in another order. With
// `keep_given_order`, a map whose pairs all pass unchanged remembers the
// order they came in (Metadata::given_order).
Result<Metadata> validate_owned_metadata_map(std::vector<std::pair<Text, Text>>&& pairs, bool* rewritten = nullptr,
                                             bool keep_given_order = false);

// The check of the "TRANSFORM:expression" and "TRANSFORM:function" values,
// which the expression language supplies at start-up: the canonical value,
// or the refusal. Without one, those keys take the generic checks.
using TransformValueCheck = Result<Text> (*)(std::string_view key, Text value);
void set_transform_value_check(TransformValueCheck check) noexcept;

// The check of the "DIGEST:algorithm", "DIGEST:unit" and "DIGEST:time"
// values, which the digest area supplies at start-up: the canonical value
// (the algorithm's token, the unit's short word, the time path unchanged),
// or the refusal. Without one, those keys take the generic checks.
using DigestValueCheck = Result<Text> (*)(std::string_view key, Text value);
void set_digest_value_check(DigestValueCheck check) noexcept;

// InvalidMetadataValue {key, reason}.
Error invalid_metadata_value(Text key, std::string_view reason);

// A text that must be non-empty and free of control characters (C0, DEL,
// C1): "{label} must not be empty" / "{label} must not contain control
// characters".
Status check_metadata_text(const Text& key, std::string_view label, std::string_view text);

// An unsigned 64-bit decimal integer of ASCII digits only; leading zeros
// allowed.
Result<uint64_t> check_content_length(std::string_view value);

// A signed 32-bit decimal integer with an optional sign.
Result<int32_t> parse_field_id(std::string_view value);

// Exactly "true" or "false".
Result<bool> parse_metadata_bool(const Text& key, std::string_view value);

// A "FIELD:enum" document read as a string enum; a refusal of the enum
// reader becomes InvalidMetadataValue for "FIELD:enum" with the reader's
// message as the reason.
Result<enums::StringEnum> check_string_enum_value(std::string_view value);

// Whether `text` is an identifier as Python reads one (keywords excluded).
bool is_python_identifier(std::string_view text) noexcept;
// Dotted Python module paths and qualified names ("<locals>" allowed as a
// piece of a qualified name).
Status check_python_module(std::string_view value);
Status check_python_qualname(std::string_view value);
// One of the declaration kinds ("field", "dataclass", ...); the word itself.
Result<Word> check_python_kind_value(std::string_view value);

// The built-in expression functions a partition transform may name.
enum class TransformFunction : uint8_t {
  Lower, Upper, Length, Substring, Trim, StartsWith, EndsWith, Contains, Concat, Year, Month,
  Day, Hour, Truncate, Coalesce, IfNull, Size, Get, Slice,
};
// The canonical name of a function ("lower", "starts_with").
Word transform_function_name(TransformFunction function) noexcept;

// The function `value` names (any ASCII letter case, aliases too), when it can
// be called with exactly one argument.
Result<TransformFunction> check_partition_transform(const Text& key, std::string_view value);
// The canonical name of the function a "PARTITION:transform" value names.
Result<Word> partition_transform_name(std::string_view value);

}  // namespace kestrum::metadata
