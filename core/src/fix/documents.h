#pragma once
// The small documents of a FIX definition (direction rules, replacements of
// a code, the identifier map, alternate names and tags) read from a
// structured value rather than from document text. Reading checks only the
// shape of the value and the repeats the document forbids; the rules of
// each entry apply when the document is used or stored.
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/scalar/scalar.h"
#include "kestrum/string/text.h"

namespace kestrum::fix {

enum class FixDocumentKind : uint8_t { Directions, Replacements, IdMap, Names, Tags };

struct DirectionEntry {
  Text code;
  std::vector<Text> patterns;
};

struct ReplacementEntry {
  Text plan;
  Text doc;
};

// The identifier-map entry as given: the map name is not resolved here.
struct IdMapEntry {
  Text map;
  Text key;
  bool follow = false;
  std::optional<Text> role;
};

using FixDocument = std::variant<std::vector<DirectionEntry>, std::vector<ReplacementEntry>,
                                 std::vector<IdMapEntry>, std::vector<Text>, std::vector<int32_t>>;

// The typed document of `kind` from a list value; every refusal is Parse for
// the kind's target ("fix directions", "fix replacements", "fix idmap", "fix
// names", "fix tags") at byte 0, and the first one ends the reading.
Result<FixDocument> document_from_value(FixDocumentKind kind, const scalar::Scalar& value);

// The metadata key a document kind is stored under ("FIX:directions", ...).
std::string_view document_key(FixDocumentKind kind) noexcept;

// The document a stored text value holds: a JSON text read under the
// registry's document limits, then checked as the kind's document. A value
// that is no text, or text that is no JSON, is InvalidMetadataValue for the
// kind's key.
Result<scalar::Scalar> fix_document_from_text(FixDocumentKind kind, const scalar::Scalar& text);
// The compact JSON text to store for a document value, after the same check.
Result<scalar::Scalar> fix_document_to_text(FixDocumentKind kind, const scalar::Scalar& document);

}  // namespace kestrum::fix
