#pragma once
// FIX dictionary documents stated as values rather than as document text:
// a list of entries (direction rules, replacements, identifier-map
// records), of names or of tags, read into the typed document. Each list is
// read item by item in order; the first item that does not read ends the
// reading with its Parse error at byte 0 of the document's target, and
// nothing read before it is kept.
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/fix/properties.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::fix {

// The five documents, in this order: "fix directions", "fix replacements",
// "fix idmap", "fix names", "fix tags".
enum class FixDocumentKind : uint8_t { Directions, Replacements, IdMap, Names, Tags };
// The Parse target of a kind's refusals.
std::string_view document_target(FixDocumentKind kind) noexcept;

// Items as words: a text, not empty, holding no control character (bytes 0
// to 31), no double quote and no backslash; each answered as a new string
// scalar. Refused: "expected a word, got {item}".
Result<std::vector<Scalar>> read_word_items(std::span<const Scalar> items, std::string_view target);
// Items as tags: an integer from 1 to 2147483647. Refused: "expected a
// positive tag, got {item}". `target` is a text that lives as long as the
// program (one of the document targets, "fields", "components", "groups").
Result<std::vector<int32_t>> read_tag_items(std::span<const Scalar> items, std::string_view target);

using FixDocument = std::variant<std::vector<DirectionRecord>, std::vector<ReplacementRecord>, std::vector<IdMapReading>,
                                 std::vector<Text>, std::vector<int32_t>>;

// The document a list value states: for the three entry kinds each item an
// entry object (a record or a map with text keys) of the kind's keys, kept
// in order and checked no further; names as words, each once under ASCII
// case folding; tags as positive tags, each once. A value of no list kind
// is refused naming its kind.
Result<FixDocument> document_from_value(FixDocumentKind kind, const Scalar& value);

}  // namespace kestrum::fix
