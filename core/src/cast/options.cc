/*
 * Converts the two cast option enums to their words and back. Each word table is ordered like its
 * enum, so an enumerator's number is also the index of its word: naming is a plain lookup, and
 * parsing searches the table and casts the index it finds. Both parsers share that search and its
 * error text.
 */
#include "kestrum/cast/options.h"

#include <array>
#include <span>
#include <string>

#include "kestrum/error/quoted.h"
#include "kestrum/string/fold.h"
#include "kestrum/string/trim.h"

namespace kestrum::cast {
namespace {

// CastNullability::Strict is 1 and finds "strict" at index 1; reordering this table or the enum
// alone would silently swap meanings in both directions.
constexpr std::array<Word, 2> kNullabilityNames{Word("default"), Word("strict")};
constexpr std::array<Word, 2> kRepresentationNames{Word("value"), Word("bits")};

// The index of the word `text` names, or the option's parse error.
Result<std::size_t> parse_word(Word option, std::span<const Word> names, std::string_view text) {
  std::string_view name = string::trim_unicode_white_space(text);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (string::equal_ignoring_ascii_case(name, names[i].view())) return i;
  }
  std::string reason = "expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) reason.append(", ");
    reason.append(names[i].view());
  }
  reason.append(", got ");
  // The message quotes the text as given, before trimming, although matching used the trimmed
  // name.
  write_quoted(reason, text);
  return Error::parse(option, 0, Text::copy_unchecked(reason));
}

}  // namespace

std::string_view nullability_name(CastNullability n) noexcept {
  return kNullabilityNames[static_cast<std::size_t>(n)].view();
}

std::string_view representation_name(CastRepresentation r) noexcept {
  return kRepresentationNames[static_cast<std::size_t>(r)].view();
}

Result<CastNullability> parse_nullability(std::string_view text) {
  KS_ASSIGN_OR_RETURN(std::size_t i, parse_word("nullability", kNullabilityNames, text));
  return static_cast<CastNullability>(i);
}

Result<CastRepresentation> parse_representation(std::string_view text) {
  KS_ASSIGN_OR_RETURN(std::size_t i, parse_word("representation", kRepresentationNames, text));
  return static_cast<CastRepresentation>(i);
}

}  // namespace kestrum::cast
