/*
 * Converts FIX dictionary documents between JSON text and generic values, and reads such values
 * into typed entry vectors. `fix_document_from_text` parses the JSON, rebuilds the tree as a
 * `Scalar` and runs `document_from_value` on it as a check; `fix_document_to_text` runs the same
 * check before it writes JSON. The checking sits in `Reader`, which carries the target name for
 * its errors: `members` collects an object's keys, and `text`, `texts` and `optional_text` pick
 * fields out of them. Both text functions drop the typed result and answer a `Scalar`.
 */
#include "kestrum/fix/documents.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>

#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"
#include "kestrum/json/parser.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/scalar/render.h"
#include "kestrum/wire/json_value.h"
#include "kestrum/string/fold.h"

namespace kestrum::fix {
namespace {

using scalar::Scalar;
using scalar::ScalarKind;

// Pairs the target that errors are filed under with the phrase used when the value is not a list
// at all.
struct KindRow {
  Word target;
  std::string_view expected;
};

KindRow row_of(FixDocumentKind kind) {
  switch (kind) {
    case FixDocumentKind::Directions: return {"fix directions", "an array of entries"};
    case FixDocumentKind::Replacements: return {"fix replacements", "an array of entries"};
    case FixDocumentKind::IdMap: return {"fix idmap", "an array of entries"};
    case FixDocumentKind::Names: return {"fix names", "an array of names"};
    case FixDocumentKind::Tags: return {"fix tags", "an array of tags"};
  }
  return {"fix names", "an array of names"};
}

// The reading of one document: its target names every refusal.
struct Reader {
  Word target;

  // The offset is 0 because the reader works on values, which carry no position in a text.
  Error refuse(std::string reason) const { return Error::parse(target, 0, Text::copy_unchecked(reason)); }

  // Shows the offending value itself in compact form, so this suits fields and list elements;
  // whole entries are reported by `not_an_entry_object`.
  Error expected(std::string_view what, const Scalar& got) const {
    return refuse(std::string("expected ").append(what).append(", got ").append(scalar::scalar_compact_text(got)));
  }

  // An element that is no entry object is named by its kind, not its value.
  Error not_an_entry_object(const Scalar& got) const {
    return refuse(std::string("expected an entry object, got ").append(scalar::scalar_kind_name(got)));
  }

  // The (key, value) members of an entry object: a struct, or a map whose
  // keys are texts; every key must be one of `keys`.
  Result<std::vector<std::pair<std::string_view, const Scalar*>>> members(
      const Scalar& element, std::span<const std::string_view> keys) const {
    // The views and pointers collected here refer into `element`, so they must not outlive it.
    // Collecting comes first and the key check second: a map with both a non-text key and an
    // unknown key is refused as no entry object.
    std::vector<std::pair<std::string_view, const Scalar*>> out;
    if (element.kind() == ScalarKind::Struct) {
      for (const auto& [name, value] : element.record_entries()) out.emplace_back(name.view(), &value);
    } else if (scalar::is_mapping_kind(element.kind())) {
      for (const auto& [key, value] : element.mapping_pairs()) {
        if (!scalar::is_string_kind(key.kind())) return not_an_entry_object(element);
        out.emplace_back(key.text_payload().view(), &value);
      }
    } else {
      return not_an_entry_object(element);
    }
    for (const auto& member : out) {
      if (std::ranges::find(keys, member.first) == keys.end())
        return refuse(std::string("unknown key ").append(member.first));
    }
    return out;
  }

  // A null member counts as absent. The field readers build on this: a null code is refused as
  // "missing key code", and a null role reads as no role. Should a key occur more than once, the
  // first value that is not null wins.
  static const Scalar* find(std::span<const std::pair<std::string_view, const Scalar*>> members,
                            std::string_view key) {
    for (const auto& member : members)
      if (member.first == key && !member.second->is_null()) return member.second;
    return nullptr;
  }

  // Tells two failures apart: an absent or null member is a missing key, while a value of another
  // kind is shown in the message, as in "expected a text for code, got 5".
  Result<Text> text(std::span<const std::pair<std::string_view, const Scalar*>> members, std::string_view key) const {
    const Scalar* value = find(members, key);
    if (value == nullptr) return refuse(std::string("missing key ").append(key));
    if (!scalar::is_string_kind(value->kind())) return expected(std::string("a text for ").append(key), *value);
    return value->text_payload();
  }

  Result<std::optional<Text>> optional_text(std::span<const std::pair<std::string_view, const Scalar*>> members,
                                            std::string_view key) const {
    // Absence is the one case let through. A role that is present but not a text still goes to
    // `text` and is refused there.
    if (find(members, key) == nullptr) return std::optional<Text>();
    KS_ASSIGN_OR_RETURN(Text value, text(members, key));
    return std::optional<Text>(std::move(value));
  }

  Result<std::vector<Text>> texts(std::span<const std::pair<std::string_view, const Scalar*>> members,
                                  std::string_view key) const {
    const Scalar* value = find(members, key);
    if (value == nullptr) return refuse(std::string("missing key ").append(key));
    // An empty list passes and gives an empty vector; it is not treated as a missing key.
    if (!scalar::is_serie_kind(value->kind())) return expected(std::string("an array of texts for ").append(key), *value);
    std::vector<Text> out;
    for (const Scalar& item : value->serie_items()) {
      if (!scalar::is_string_kind(item.kind())) return expected(std::string("a text in ").append(key), item);
      out.push_back(item.text_payload());
    }
    return out;
  }

  using Members = std::vector<std::pair<std::string_view, const Scalar*>>;

  // Every element read as one entry object with `keys`, then filled by `fill`.
  template <class Entry, class Fill>
  Result<std::vector<Entry>> entries(std::span<const Scalar> items, std::span<const std::string_view> keys,
                                     Fill&& fill) const {
    std::vector<Entry> out;
    for (const Scalar& item : items) {
      KS_ASSIGN_OR_RETURN(Members entry, members(item, keys));
      // A fresh entry is made for each item, so nothing carries over from the one before, and a
      // field that `fill` leaves alone keeps the default of its type. The entry joins `out` once
      // `fill` has succeeded.
      Entry read;
      KS_TRY(fill(entry, read));
      out.push_back(std::move(read));
    }
    return out;
  }

  // Both keys are required, and code is read first, so an entry lacking both is refused for its
  // code.
  Result<std::vector<DirectionEntry>> directions(std::span<const Scalar> items) const {
    static constexpr std::string_view kKeys[] = {"code", "patterns"};
    return entries<DirectionEntry>(items, kKeys, [&](const Members& entry, DirectionEntry& direction) -> Status {
      KS_ASSIGN_OR_RETURN(direction.code, text(entry, "code"));
      KS_ASSIGN_OR_RETURN(direction.patterns, texts(entry, "patterns"));
      return ok();
    });
  }

  Result<std::vector<ReplacementEntry>> replacements(std::span<const Scalar> items) const {
    static constexpr std::string_view kKeys[] = {"plan", "doc"};
    return entries<ReplacementEntry>(items, kKeys, [&](const Members& entry, ReplacementEntry& replacement) -> Status {
      KS_ASSIGN_OR_RETURN(replacement.plan, text(entry, "plan"));
      KS_ASSIGN_OR_RETURN(replacement.doc, text(entry, "doc"));
      return ok();
    });
  }

  Result<std::vector<IdMapEntry>> idmap(std::span<const Scalar> items) const {
    static constexpr std::string_view kKeys[] = {"map", "key", "follow", "role"};
    return entries<IdMapEntry>(items, kKeys, [&](const Members& entry, IdMapEntry& record) -> Status {
      KS_ASSIGN_OR_RETURN(record.map, text(entry, "map"));
      KS_ASSIGN_OR_RETURN(record.key, text(entry, "key"));
      // `find` skips null but not false, so an explicit false is stored. When follow is absent or
      // null, the record keeps its default.
      if (const Scalar* follow = find(entry, "follow")) {
        if (follow->kind() != ScalarKind::Boolean) return expected("a boolean for follow", *follow);
        record.follow = follow->as_bool();
      }
      KS_ASSIGN_OR_RETURN(record.role, optional_text(entry, "role"));
      return ok();
    });
  }

  Result<std::vector<Text>> names(std::span<const Scalar> items) const {
    std::vector<Text> out;
    std::unordered_set<std::string> seen;
    for (const Scalar& item : items) {
      if (!scalar::is_string_kind(item.kind()) || item.text_payload().view().empty()) return expected("a word", item);
      std::string_view name = item.text_payload().view();
      // The set holds the lowercase form while the result keeps the given spelling. After "Price",
      // a later "PRICE" folds to "price", the insert fails, and the message quotes "PRICE", the
      // second of the two.
      if (!seen.insert(string::ascii_lowercase(name)).second)
        return refuse("expected each name once, got " + quoted(name) + " twice");
      out.push_back(item.text_payload());
    }
    return out;
  }

  Result<std::vector<int32_t>> tags(std::span<const Scalar> items) const {
    std::vector<int32_t> out;
    std::unordered_set<int32_t> seen;
    for (const Scalar& item : items) {
      // The sign is tested before `as_u128`, so the comparisons see a non-negative number. Values
      // from 1 to `INT32_MAX` remain, which makes the narrowing cast below exact.
      if (!scalar::is_integer_kind(item.kind()) || item.is_negative_integer() || item.as_u128() == 0 ||
          item.as_u128() > INT32_MAX)
        return expected("a positive tag", item);
      auto tag = static_cast<int32_t>(item.as_u128());
      // Repeats are found while reading, so in the list 35, 35, 0 the second 35 is refused before
      // the 0 is looked at.
      if (!seen.insert(tag).second) return refuse("expected each tag once, got " + std::to_string(tag) + " twice");
      out.push_back(tag);
    }
    return out;
  }
};

// A parsed JSON value as the value the document checks read.
Scalar scalar_from_node(const json::DocumentNode& node) {
  // Calls itself for array items and object members, so its stack depth follows the nesting of the
  // parsed document, which the parser's depth limit bounds. Integers keep the width the parser
  // chose, and the tag check later accepts them by value.
  switch (node.kind()) {
    case json::NodeKind::Null: return Scalar::null();
    case json::NodeKind::Bool: return Scalar::boolean(node.as_bool());
    case json::NodeKind::I64: return Scalar::i64(node.as_i64());
    case json::NodeKind::U64: return Scalar::u64(node.as_u64());
    case json::NodeKind::I128: return Scalar::i128(node.as_i128());
    case json::NodeKind::U128: return Scalar::u128(node.as_u128());
    case json::NodeKind::F64: return Scalar::f64(node.as_f64());
    case json::NodeKind::String: return Scalar::string(node.as_string());
    case json::NodeKind::Array: {
      std::vector<Scalar> items;
      for (const json::DocumentNode& item : node.as_array()) items.push_back(scalar_from_node(item));
      return scalar::serie_scalar_from_values(std::move(items));
    }
    case json::NodeKind::Object: {
      scalar::RecordEntries entries;
      // Members are added in document order under their own keys. No key is checked here;
      // `Reader::members` does that once the tree is complete.
      for (const json::DocumentMember& member : node.as_object()) entries.emplace_back(member.key, scalar_from_node(member.value));
      return Scalar::record_of(Arc<scalar::RecordEntries>::make(std::move(entries)));
    }
  }
  return Scalar::null();
}

// Files the reason under the metadata key, such as "FIX:idmap", whereas `Reader` errors are filed
// under a target such as "fix idmap".
Error metadata_error(FixDocumentKind kind, std::string reason) {
  return Error::invalid_metadata_value(Text::copy_unchecked(document_key(kind)), Text::copy_unchecked(reason));
}

}  // namespace

// These are the metadata keys, spelled differently from the targets in `row_of`. A new kind needs
// a row in both switches, or it falls through to the names row.
std::string_view document_key(FixDocumentKind kind) noexcept {
  switch (kind) {
    case FixDocumentKind::Directions: return "FIX:directions";
    case FixDocumentKind::Replacements: return "FIX:replacements";
    case FixDocumentKind::IdMap: return "FIX:idmap";
    case FixDocumentKind::Names: return "FIX:names";
    case FixDocumentKind::Tags: return "FIX:tags";
  }
  return "FIX:names";
}

// Takes the stored text and answers the parsed document as a generic value. A wrong kind of input
// or broken JSON is reported as a metadata error.
Result<Scalar> fix_document_from_text(FixDocumentKind kind, const Scalar& text) {
  if (!scalar::is_string_kind(text.kind()))
    return metadata_error(kind, "expected its text, got " + std::string(scalar::scalar_kind_name(text)));
  json::DocumentLimits limits;  // depth 128, 64 MiB, 1,000,000 nodes, 1,024 documents
  Result<json::DocumentNode> node = json::parse_json_document(text.text_payload().view(), limits);
  // The parser's message is wrapped twice: first as a Parse error under the document's target,
  // then its text becomes the reason of the metadata error, so the reader sees both the key and
  // the target.
  if (!node)
    return metadata_error(kind, Error::parse(row_of(kind).target, 0, Text::copy_unchecked(node.error().message())).message());
  Scalar document = scalar_from_node(*node);
  // Run for its refusals alone; the typed entries are discarded. JSON that parses but states the
  // wrong shape, such as an object in place of the list, ends here with the Parse error from
  // `Reader`, not with a metadata error.
  KS_TRY(document_from_value(kind, document));
  return document;
}

// The reverse of `fix_document_from_text`. A text is turned away first with a message of its own,
// which catches a caller passing a document that is already in stored form; other values that are
// not lists are left to the check below.
Result<Scalar> fix_document_to_text(FixDocumentKind kind, const Scalar& document) {
  if (scalar::is_string_kind(document.kind()))
    return metadata_error(kind, "expected the document itself, got the text " + document.text_payload().to_string());
  // Checking before writing means that a document the reader refuses is never turned into text.
  KS_TRY(document_from_value(kind, document));
  KS_ASSIGN_OR_RETURN(std::string text, wire::to_json_string(document));
  return Scalar::string(Text::copy_unchecked(text));
}

// Makes sure the value is a list before `serie_items` is called, then lets the reader for the kind
// build its vector. The vector's element type selects the alternative of `FixDocument`, so each
// kind needs an entry type of its own.
Result<FixDocument> document_from_value(FixDocumentKind kind, const Scalar& value) {
  KindRow row = row_of(kind);
  Reader reader{row.target};
  if (!scalar::is_serie_kind(value.kind()))
    return reader.refuse(std::string("expected ")
                             .append(row.expected)
                             .append(", got ")
                             .append(scalar::scalar_kind_name(value)));
  std::span<const Scalar> items = value.serie_items();
  switch (kind) {
    case FixDocumentKind::Directions: {
      KS_ASSIGN_OR_RETURN(auto entries, reader.directions(items));
      return FixDocument(std::move(entries));
    }
    case FixDocumentKind::Replacements: {
      KS_ASSIGN_OR_RETURN(auto entries, reader.replacements(items));
      return FixDocument(std::move(entries));
    }
    case FixDocumentKind::IdMap: {
      KS_ASSIGN_OR_RETURN(auto entries, reader.idmap(items));
      return FixDocument(std::move(entries));
    }
    case FixDocumentKind::Names: {
      KS_ASSIGN_OR_RETURN(auto names, reader.names(items));
      return FixDocument(std::move(names));
    }
    case FixDocumentKind::Tags: {
      KS_ASSIGN_OR_RETURN(auto tags, reader.tags(items));
      return FixDocument(std::move(tags));
    }
  }
  // Reached when `kind` is none of the enumerators. `row_of` has then fallen back to its names
  // row, so the refusal carries the target "fix names".
  return reader.refuse("expected a FIX document kind");
}

}  // namespace kestrum::fix
