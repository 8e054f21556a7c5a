/*
 * Turns a list value holding FIX dictionary data into one of five typed vectors, or refuses it
 * with a Parse error at byte 0. `document_from_value` checks that the value is a list, then hands
 * its items to the reader for the kind. The three entry readers share `read_entry_items`, which
 * walks the objects and passes key positions to a small local `Take` that fills the last element
 * of the output. Names and tags go through `read_word_items` and `read_tag_items` and are then
 * searched for repeats. A refusal returns at once, so a partly filled vector is dropped.
 */
#include "kestrum/fix/document_values.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>

#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"
#include "kestrum/fix/name_index.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/string/fold.h"
#include "kestrum/string/repeats.h"

namespace kestrum::fix {

using scalar::ScalarKind;

namespace {

// `target` goes through `from_static`, so it has to be a text that lives as long as the program;
// the literals answered by `document_target` meet this.
Error refusal(std::string_view target, std::string reason) {
  return Error::parse(Word::from_static(target), 0, Text::from_lossy(std::move(reason)));
}

std::string shown(const Scalar& item) { return value_display_text(item).to_string(); }

// One entry object's (key, value) pairs: a record's entries or a map's
// pairs under text keys; none for any other value.
std::optional<std::vector<std::pair<std::string_view, const Scalar*>>> entry_pairs(const Scalar& item) {
  // The pairs hold views and pointers into `item`, so they may be used no longer than `item`
  // lives. An object without members gives an empty vector, which differs from the `nullopt` for a
  // value that is no entry object.
  std::vector<std::pair<std::string_view, const Scalar*>> out;
  if (item.kind() == ScalarKind::Struct) {
    for (const auto& [name, value] : item.record_entries()) out.emplace_back(name.view(), &value);
    return out;
  }
  if (!scalar::is_mapping_kind(item.kind())) return std::nullopt;
  for (const auto& [key, value] : item.mapping_pairs()) {
    std::optional<std::string_view> text = scalar::scalar_text(key);
    // A single key that is not a text turns the entire map down, so the caller reports the item
    // itself instead of naming a key.
    if (!text) return std::nullopt;
    out.emplace_back(*text, &value);
  }
  return out;
}

// Reads every item as one entry object of `keys`: `take` receives each
// stated (key position, value); a key outside `keys` is refused.
template <std::size_t N, class Take>
Status read_entry_items(std::span<const Scalar> items, std::string_view target, const std::array<std::string_view, N>& keys,
                        Take take) {
  for (const Scalar& item : items) {
    std::optional<std::vector<std::pair<std::string_view, const Scalar*>>> pairs = entry_pairs(item);
    if (!pairs) return std::unexpected(refusal(target, "expected an entry object, got " + shown(item)));
    // `begin` runs before the keys are looked at, so an object without members still adds an entry
    // with its fields at their defaults. A key that is left out is not refused here.
    KS_TRY(take.begin());
    for (const auto& [key, value] : *pairs) {
      auto at = std::ranges::find(keys, key);
      if (at == keys.end()) return std::unexpected(refusal(target, "unknown key " + std::string(key)));
      // The index in `keys` stands in for the name: with "plan" and "doc" declared, "doc" arrives
      // as 1. The `Take::value` functions branch on these positions, so reordering a `kKeys` array
      // means reordering its branches too.
      KS_TRY(take.value(static_cast<std::size_t>(at - keys.begin()), *value));
    }
  }
  return {};
}

Result<Text> entry_text(std::string_view target, std::string_view key, const Scalar& value) {
  std::optional<std::string_view> text = scalar::scalar_text(value);
  if (!text) return std::unexpected(refusal(target, "expected a text for " + std::string(key) + ", got " + shown(value)));
  return Text::from_lossy(std::string(*text));
}

Result<std::vector<Text>> entry_texts(std::string_view target, std::string_view key, const Scalar& value) {
  if (!scalar::is_serie_kind(value.kind()))
    return std::unexpected(refusal(target, "expected a list of texts for " + std::string(key) + ", got " + shown(value)));
  std::vector<Text> out;
  for (const Scalar& item : value.serie_items()) {
    // Elements are read under the list's own key, so a number inside a patterns list is refused
    // with "expected a text for patterns".
    KS_ASSIGN_OR_RETURN(Text text, entry_text(target, key, item));
    out.push_back(std::move(text));
  }
  return out;
}

Result<std::vector<DirectionRecord>> direction_entries(std::span<const Scalar> items, std::string_view target) {
  std::vector<DirectionRecord> out;
  // `Take` is passed by value, but its `out` member is a reference, so the copy inside
  // `read_entry_items` still appends to the vector returned below. `value` writes to `out.back()`
  // and therefore relies on `begin` having run for the item.
  struct Take {
    std::vector<DirectionRecord>& out;
    std::string_view target;
    Status begin() {
      out.emplace_back();
      return {};
    }
    Status value(std::size_t key, const Scalar& v) {
      if (key == 0) {
        KS_ASSIGN_OR_RETURN(out.back().code, entry_text(target, "code", v));
      } else {
        KS_ASSIGN_OR_RETURN(out.back().patterns, entry_texts(target, "patterns", v));
      }
      return {};
    }
  };
  static constexpr std::array<std::string_view, 2> kKeys = {"code", "patterns"};
  KS_TRY(read_entry_items(items, target, kKeys, Take{out, target}));
  return out;
}

Result<std::vector<ReplacementRecord>> replacement_entries(std::span<const Scalar> items, std::string_view target) {
  std::vector<ReplacementRecord> out;
  struct Take {
    std::vector<ReplacementRecord>& out;
    std::string_view target;
    Status begin() {
      out.emplace_back();
      return {};
    }
    Status value(std::size_t key, const Scalar& v) {
      if (key == 0) {
        KS_ASSIGN_OR_RETURN(out.back().plan, entry_text(target, "plan", v));
      } else if (!v.is_null()) {
        // A null doc never gets here, so the field stays as it was, while a null plan has no such
        // exception and goes to `entry_text`.
        KS_ASSIGN_OR_RETURN(out.back().doc, entry_text(target, "doc", v));
      }
      return {};
    }
  };
  static constexpr std::array<std::string_view, 2> kKeys = {"plan", "doc"};
  KS_TRY(read_entry_items(items, target, kKeys, Take{out, target}));
  return out;
}

Result<std::vector<IdMapReading>> idmap_entries(std::span<const Scalar> items, std::string_view target) {
  std::vector<IdMapReading> out;
  struct Take {
    std::vector<IdMapReading>& out;
    std::string_view target;
    Status begin() {
      out.emplace_back();
      return {};
    }
    Status value(std::size_t key, const Scalar& v) {
      IdMapReading& entry = out.back();
      switch (key) {
        case 0: {
          // The map text is stored through `set_idmap_map`, which takes the whole reading; the
          // other keys are written straight into `entry.record`.
          KS_ASSIGN_OR_RETURN(Text map, entry_text(target, "map", v));
          set_idmap_map(entry, std::move(map));
          return {};
        }
        case 1: {
          KS_ASSIGN_OR_RETURN(entry.record.key, entry_text(target, "key", v));
          return {};
        }
        case 2:
          // Unlike role, follow has no null form: a null is refused just as a text or a number is.
          // Leaving the key out keeps the field's default.
          if (v.kind() != ScalarKind::Boolean)
            return std::unexpected(refusal(target, "expected a boolean for follow, got " + shown(v)));
          entry.record.follow = v.as_bool();
          return {};
        default:
          if (v.is_null()) {
            // A null role is a valid way to state that there is none, so it clears the field
            // instead of being refused as a non-text.
            entry.record.role.reset();
            return {};
          }
          KS_ASSIGN_OR_RETURN(Text role, entry_text(target, "role", v));
          entry.record.role = std::move(role);
          return {};
      }
    }
  };
  static constexpr std::array<std::string_view, 4> kKeys = {"map", "key", "follow", "role"};
  KS_TRY(read_entry_items(items, target, kKeys, Take{out, target}));
  return out;
}

}  // namespace

std::string_view document_target(FixDocumentKind kind) noexcept {
  switch (kind) {
    case FixDocumentKind::Directions: return "fix directions";
    case FixDocumentKind::Replacements: return "fix replacements";
    case FixDocumentKind::IdMap: return "fix idmap";
    case FixDocumentKind::Names: return "fix names";
    case FixDocumentKind::Tags: return "fix tags";
  }
  // Reached when `kind` holds a value outside the enumerators, which a cast can produce.
  return "fix tags";
}

Result<std::vector<Scalar>> read_word_items(std::span<const Scalar> items, std::string_view target) {
  std::vector<Scalar> out;
  out.reserve(items.size());
  for (const Scalar& item : items) {
    std::optional<std::string_view> text = scalar::scalar_text(item);
    // The test for a missing text comes first, so `*text` is not read from an empty optional.
    if (!text || !is_fix_word(*text)) return std::unexpected(refusal(target, "expected a word, got " + shown(item)));
    out.push_back(Scalar::string(Text::from_lossy(std::string(*text))));
  }
  return out;
}

Result<std::vector<int32_t>> read_tag_items(std::span<const Scalar> items, std::string_view target) {
  std::vector<int32_t> out;
  out.reserve(items.size());
  for (const Scalar& item : items) {
    // Kind, null and sign are settled before `as_u128` reads the number. The upper bound is the
    // largest `int32_t`, so the cast below cannot overflow: 1 and 2147483647 pass, while 0, -5 and
    // 2147483648 are refused.
    const bool fits = scalar::is_integer_kind(item.kind()) && !item.is_null() && !item.is_negative_integer() &&
                      item.as_u128() >= 1 && item.as_u128() <= 2147483647;
    if (!fits) return std::unexpected(refusal(target, "expected a positive tag, got " + shown(item)));
    out.push_back(static_cast<int32_t>(item.as_u128()));
  }
  return out;
}

Result<FixDocument> document_from_value(FixDocumentKind kind, const Scalar& value) {
  const std::string_view target = document_target(kind);
  // This has to precede `serie_items`, which is meant for list kinds. The refusal names the
  // value's kind, not its content.
  if (!scalar::is_serie_kind(value.kind())) {
    const std::string_view expected = kind == FixDocumentKind::Names  ? "an array of names"
                                      : kind == FixDocumentKind::Tags ? "an array of tags"
                                                                      : "an array of entries";
    return std::unexpected(refusal(target, "expected " + std::string(expected) + ", got " +
                                               std::string(scalar::scalar_kind_name(value))));
  }
  std::span<const Scalar> items = value.serie_items();
  switch (kind) {
    case FixDocumentKind::Directions: {
      KS_ASSIGN_OR_RETURN(std::vector<DirectionRecord> entries, direction_entries(items, target));
      return FixDocument(std::move(entries));
    }
    case FixDocumentKind::Replacements: {
      KS_ASSIGN_OR_RETURN(std::vector<ReplacementRecord> entries, replacement_entries(items, target));
      return FixDocument(std::move(entries));
    }
    case FixDocumentKind::IdMap: {
      KS_ASSIGN_OR_RETURN(std::vector<IdMapReading> entries, idmap_entries(items, target));
      return FixDocument(std::move(entries));
    }
    case FixDocumentKind::Names: {
      KS_ASSIGN_OR_RETURN(std::vector<Scalar> words, read_word_items(items, target));
      std::vector<std::string> folded;
      folded.reserve(words.size());
      // `folded` runs parallel to `words`, so an index found in one is good for the other. "Side"
      // and "SIDE" both fold to "side" and count as a repeat, yet the message quotes the spelling
      // that was given. Dereferencing `scalar_text` relies on `read_word_items` having built
      // string scalars.
      for (const Scalar& word : words) folded.push_back(string::ascii_lowercase(*scalar::scalar_text(word)));
      if (std::optional<std::size_t> repeat =
              first_repeated_name(folded.size(), [&](std::size_t i) { return std::string_view(folded[i]); }))
        return std::unexpected(refusal(
            target, "expected each name once, got " + quoted(*scalar::scalar_text(words[*repeat])) + " twice"));
      std::vector<Text> names;
      names.reserve(words.size());
      for (const Scalar& word : words) names.push_back(Text::from_lossy(std::string(*scalar::scalar_text(word))));
      return FixDocument(std::move(names));
    }
    case FixDocumentKind::Tags: {
      KS_ASSIGN_OR_RETURN(std::vector<int32_t> tags, read_tag_items(items, target));
      std::vector<std::string> spelled;
      spelled.reserve(tags.size());
      // Tags are spelled in decimal so that the repeat search for names serves them too. Equal
      // numbers have equal spellings, so 35 stated twice gives "35" twice and is refused.
      for (int32_t tag : tags) spelled.push_back(std::to_string(tag));
      if (std::optional<std::size_t> repeat =
              first_repeated_name(spelled.size(), [&](std::size_t i) { return std::string_view(spelled[i]); }))
        return std::unexpected(refusal(target, "expected each tag once, got " + spelled[*repeat] + " twice"));
      return FixDocument(std::move(tags));
    }
  }
  // The cases above all return, so this empty tag list answers just a `kind` outside the
  // enumerators.
  return FixDocument(std::vector<int32_t>());
}

}  // namespace kestrum::fix
