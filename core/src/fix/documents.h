#pragma once
// The small documents of a FIX definition (direction rules, replacements of
// a code, the identifier map, alternate names and tags) read from a
// structured value rather than from document text. Reading checks only the
// shape of the value and the repeats the document forbids; the rules of
// each entry apply when the document is used or stored.
#include <cstdint>
#include <optional>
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

}  // namespace kestrum::fix
