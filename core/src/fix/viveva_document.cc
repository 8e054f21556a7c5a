// The one-pass reader of a VIveva document: the top-level dispatch, the
// containers (vocabulary, grammar bindings, maps, message types and their
// mappings, tag normalizations), the vocabulary-tag and grammar handlers,
// and the fix-ups run at the end of the document.
#include <algorithm>
#include <array>
#include <charconv>
#include <unordered_set>

#include "kestrum/datatype/children.h"
#include "kestrum/datatype/datatype.h"
#include "kestrum/datatype/grammar.h"
#include "kestrum/error/try.h"
#include "kestrum/fix/name_index.h"
#include "kestrum/fix/properties.h"
#include "kestrum/fix/viveva.h"
#include "kestrum/string/fold.h"
#include "kestrum/string/trim.h"
#include "kestrum/string/unicode.h"

namespace kestrum::fix {

namespace {

using datatype::DataTypeKindTag;

// Matched byte for byte, so "String" is refused. The warning in read_vocabulary_tag spells out the
// count as "eight", so a change to this list needs that text changed too.
constexpr std::array<std::string_view, 8> kVivevaTypes = {
    "string", "char", "integer", "float", "boolean", "utc-date", "utc-timestamp", "utc-time-only"};

std::string_view vtrim(std::string_view text) { return string::trim_unicode_white_space(text); }

// The first word of a trimmed text (split at Unicode white space).
std::string_view first_word(std::string_view trimmed) {
  // Returns a view into the argument, so the text behind it must outlive the result. For "D
  // NewOrder" the loop stops at index 1 and gives "D"; a text without white space comes back
  // whole, and an empty one stays empty.
  std::size_t pos = 0;
  while (pos < trimmed.size()) {
    // next_char moves pos past the character it reads, so the start is saved first; cutting at pos
    // would leave the white space on the word.
    std::size_t at = pos;
    if (unicode::is_whitespace(unicode::next_char(trimmed, pos))) return trimmed.substr(0, at);
  }
  return trimmed;
}

// An optional sign then decimal digits only, within a signed 32-bit integer.
std::optional<int32_t> parse_signed_decimal(std::string_view text) {
  // "+44" and "044" both give 44, and "-5" gives -5. An empty text, a bare sign or any other
  // character, white space included, gives nothing.
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  int64_t value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    // Tested after each digit, so the 64-bit value cannot overflow however long the text is. The
    // bound is one above INT32_MAX because "-2147483648" is valid; the unsigned form of that
    // number passes here and is refused by the range test after the sign is applied.
    if (value > int64_t{2147483648}) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
  return static_cast<int32_t>(value);
}

bool is_true_word(std::string_view text) { return string::equal_ignoring_ascii_case(text, "true"); }

// The display text of a field: its "display" entry, else its name, trimmed.
std::string display_text(const Field& field) {
  auto at = field.metadata().find(Text::from_static("display"));
  std::string_view text = at != field.metadata().end() ? at->second.view() : field.name().view();
  return std::string(vtrim(text));
}

// Logs and returns, so the caller decides what is dropped. Handlers use this to give up one
// element while the rest of the document is still read.
void warn_element(const CfbReader& reader, const XmlEvent& element, std::string_view expectation, std::string_view got) {
  log_cfb_warning(cfb_expected_error(reader.position(), element.raw, expectation, got));
}

void warn_at(uint64_t position, std::string reason) { log_cfb_warning(cfb_error_at(position, std::move(reason))); }

// Brings the lookups up to date with the entries read so far.
void index_new_entries(CfbReader& reader) {
  // lookups.indexed marks how far earlier calls got, so each entry is indexed once and repeated
  // calls cost little. This relies on entries only being appended: an entry whose name or display
  // text changes after it was indexed keeps its old keys. Callers run this just before they use a
  // lookup.
  CfbLookups& lookups = reader.lookups;
  // Records one spelling. Entries 4 and 9 that both declare tag 54 as "side" leave last at 9 and
  // the spelling usable; an entry for tag 55 with the same spelling sets several_tags, and nothing
  // clears it again.
  auto note = [](std::unordered_map<std::string, CfbLookups::Spelled>& map, std::string key, std::size_t at, int32_t tag) {
    auto [slot, fresh] = map.try_emplace(std::move(key));
    if (fresh) {
      slot->second.first_tag = tag;
    } else if (slot->second.first_tag != tag) {
      slot->second.several_tags = true;
    }
    slot->second.last = at;
  };
  for (; lookups.indexed < reader.entries.size(); ++lookups.indexed) {
    const VocabularyEntry& entry = reader.entries[lookups.indexed];
    note(lookups.by_display, display_text(entry.field), lookups.indexed, entry.tag);
    note(lookups.by_loose_name, string::fold_spelling(entry.field.name().view()).to_string(), lookups.indexed, entry.tag);
    lookups.by_lower_name[string::ascii_lowercase(entry.field.name().view())] = lookups.indexed;
  }
}

// ---- Event loops -------------------------------------------------------------------------

// Reads the events of a container up to its own end tag at depth 0, handing
// every other event, with its depth, to `each` (which may read further).
template <class Each>
Status read_container(CfbReader& reader, std::string_view container, Each&& each) {
  // Counts the open elements that `each` left unread. It must match the stream exactly, because an
  // inner element may carry the container's own name and only the end tag met at depth 0 closes
  // the container.
  uint64_t depth = 0;
  while (true) {
    KS_ASSIGN_OR_RETURN(XmlEvent event, reader.next());
    switch (event.kind) {
      case XmlEventKind::Eof:
        return cfb_unclosed_error(reader, container);
      case XmlEventKind::End:
        if (depth == 0 && event.name == container) return ok();
        // An end tag at depth 0 with another name is passed over without lowering the depth, which
        // is unsigned and would wrap.
        if (depth > 0) --depth;
        break;
      case XmlEventKind::Start: {
        // `each` returns true when it has read on past the element's own end tag. Returning true
        // without doing so, or false after doing so, puts the depth out of step and the container
        // ends in the wrong place.
        KS_ASSIGN_OR_RETURN(bool consumed, each(event, depth));
        if (!consumed) ++depth;
        break;
      }
      // These events have no end tag to wait for, so the answer of `each` does not touch the
      // depth.
      default: {
        KS_ASSIGN_OR_RETURN(bool consumed, each(event, depth));
        (void)consumed;
        break;
      }
    }
  }
}

// ---- Vocabulary ------------------------------------------------------------------------------

// The description text of the "vocabulary-tag" just opened, read up to its end tag.
Result<std::optional<std::string>> collect_description(CfbReader& reader) {
  // Only a "description" that is a direct child counts, but text of elements inside it is gathered
  // too, since collecting lasts until the depth is back at 0.
  std::string buffer;
  uint64_t depth = 0;
  bool collecting = false;
  while (true) {
    KS_ASSIGN_OR_RETURN(XmlEvent event, reader.next());
    switch (event.kind) {
      case XmlEventKind::Eof:
        return cfb_unclosed_error(reader, "vocabulary-tag");
      case XmlEventKind::Start:
        if (depth == 0 && event.name == "description") {
          // Keeps the texts of several descriptions apart: "a" and "b" fill the buffer with " a
          // b", and the spaces are tidied by collapse_spaces at the end.
          buffer.push_back(' ');
          collecting = true;
        }
        ++depth;
        break;
      case XmlEventKind::Text:
        if (collecting) buffer += event.text;
        break;
      case XmlEventKind::End:
        // At depth 0 every child has been closed, so this end tag is the vocabulary-tag's own. A
        // description that collapses to nothing is reported as absent, so no empty description is
        // set on the field.
        if (depth == 0) {
          std::string collapsed = collapse_spaces(buffer);
          if (collapsed.empty()) return std::optional<std::string>();
          return std::optional<std::string>(std::move(collapsed));
        }
        if (--depth == 0) collecting = false;
        break;
      default:
        break;
    }
  }
}

// The body is read before the tag is handled, because the description lies after the start tag and
// the document is read only once. By then the end tag is consumed, even for a tag that
// read_vocabulary_tag goes on to refuse, hence the true.
Status read_vocabulary(CfbReader& reader) {
  return read_container(reader, "vocabulary", [&](const XmlEvent& event, uint64_t) -> Result<bool> {
    if (event.name != "vocabulary-tag") return false;
    if (event.kind == XmlEventKind::Empty) {
      KS_TRY(read_vocabulary_tag(reader, event, std::nullopt));
      return true;
    }
    if (event.kind != XmlEventKind::Start) return false;
    KS_ASSIGN_OR_RETURN(std::optional<std::string> description, collect_description(reader));
    KS_TRY(read_vocabulary_tag(reader, event, std::move(description)));
    return true;
  });
}

// ---- Message-type listing ------------------------------------------------------------------

void add_msgtype_alias(CfbReader& reader, std::size_t entry, std::string_view text) {
  // Aliases are claimed across all message types by folded spelling, and the first claimant keeps
  // one; a later claim is dropped without a warning. The test against the entry's own code is
  // exact.
  std::string_view trimmed = vtrim(text);
  if (trimmed.empty() || trimmed == reader.msgtypes[entry].value.view()) return;
  std::string folded = fold_name(trimmed);
  if (reader.msgtype_aliases.contains(folded)) return;
  reader.msgtypes[entry].aliases.push_back(Text::copy_unchecked(trimmed));
  reader.msgtype_aliases.emplace(std::move(folded), entry);
}

void declare_msgtype(CfbReader& reader, std::string_view spelling, std::optional<std::string_view> description) {
  // The code is the first word and the whole trimmed spelling becomes an alias: "D NewOrder"
  // declares code "D" with the alias "D NewOrder". Callers pass a spelling that is not blank, so
  // the code is not empty.
  std::string_view code = first_word(vtrim(spelling));
  std::optional<std::string> doc;
  if (description) {
    std::string collapsed = collapse_spaces(*description);
    if (!collapsed.empty()) doc = std::move(collapsed);
  }
  // A repeated code adds its spelling to the entry already held and fills in a description only if
  // none is there, so the first description wins.
  if (auto at = reader.msgtype_index.find(std::string(code)); at != reader.msgtype_index.end()) {
    CodeEntry& held = reader.msgtypes[at->second];
    if (!held.doc && doc) held.doc = Text::copy_unchecked(*doc);
    add_msgtype_alias(reader, at->second, spelling);
    return;
  }
  CodeEntry entry;
  entry.value = Text::copy_unchecked(code);
  entry.name = entry.value;
  if (doc) entry.doc = Text::copy_unchecked(*doc);
  // The entry must be in the list before its alias is added, because add_msgtype_alias reaches it
  // by index. Indexes are kept in the maps instead of references, as the vector may move its
  // entries when it grows.
  reader.msgtypes.push_back(std::move(entry));
  reader.msgtype_index.emplace(std::string(code), reader.msgtypes.size() - 1);
  add_msgtype_alias(reader, reader.msgtypes.size() - 1, spelling);
}

// The callback returns false even for a start tag it has used, because it reads only the
// attributes; read_container then counts the element and waits for its end tag.
Status read_message_types(CfbReader& reader) {
  return read_container(reader, "message-types", [&](const XmlEvent& event, uint64_t) -> Result<bool> {
    if ((event.kind == XmlEventKind::Start || event.kind == XmlEventKind::Empty) && event.name == "message-type") {
      std::optional<std::string_view> value = attribute_value(event, "value");
      if (value && !vtrim(*value).empty()) declare_msgtype(reader, *value, attribute_value(event, "description"));
    }
    return false;
  });
}

Status read_msgtype_mappings(CfbReader& reader, std::string_view container) {
  // A mapping can add spellings to a message type but cannot declare one. The type must already be
  // known from a listing or a grammar binding earlier in the document, since the lookup is made as
  // the entry is read.
  return read_container(reader, container, [&](const XmlEvent& event, uint64_t) -> Result<bool> {
    if ((event.kind != XmlEventKind::Start && event.kind != XmlEventKind::Empty) || event.name != "entry") return false;
    std::optional<std::string_view> key = attribute_value(event, "key");
    std::optional<std::string_view> value = attribute_value(event, "value");
    if (!value || vtrim(*value).empty()) return false;
    std::string_view trimmed = vtrim(*value);
    auto at = reader.msgtype_index.find(std::string(first_word(trimmed)));
    if (at == reader.msgtype_index.end()) {
      warn_at(reader.position(), "expected a message type this file's listing declares, got " + std::string(trimmed) +
                                     " in <" + std::string(container) + ">");
      return false;
    }
    // Both sides become aliases. With value "D Order" and key "NewOrder", code "D" gains "D Order"
    // and "NewOrder", unless another type has claimed one of them. A missing or blank key adds
    // nothing.
    add_msgtype_alias(reader, at->second, *value);
    if (key && !vtrim(*key).empty()) add_msgtype_alias(reader, at->second, *key);
    return false;
  });
}

// ---- Grammar bindings ------------------------------------------------------------------------

Status read_grammar_binding(CfbReader& reader, const XmlEvent& binding) {
  std::optional<std::string_view> type = attribute_value(binding, "type");
  // A binding declares its message type as a listing would, so a document without a listing still
  // yields types for join_message_types.
  if (type && !vtrim(*type).empty()) declare_msgtype(reader, *type, std::nullopt);
  // The root takes the attribute as written, untrimmed, and "unknown" stands in only when the
  // attribute is absent. Each grammar in the binding gives its own root under this name.
  std::string root_name = type ? std::string(*type) : std::string("unknown");
  while (true) {
    KS_ASSIGN_OR_RETURN(XmlEvent event, reader.next());
    if (event.kind == XmlEventKind::Eof) return cfb_unclosed_error(reader, "grammar-binding");
    if (event.kind == XmlEventKind::End && event.name == "grammar-binding") return ok();
    // Other elements are not skipped whole: their tags are passed over one at a time, so a grammar
    // wrapped in another element is still found.
    if (event.name != "grammar") continue;
    // An empty grammar still gives a root, with no members.
    if (event.kind == XmlEventKind::Empty) {
      reader.roots.push_back(field::new_field(root_name, datatype::struct_datatype({}), false));
    } else if (event.kind == XmlEventKind::Start) {
      KS_ASSIGN_OR_RETURN(std::vector<Field> members, read_grammar(reader, 1, root_name));
      Result<DataType> shape = datatype::struct_type_from_fields(std::move(members));
      // Members that do not form a struct cost only this message. read_grammar has already
      // consumed the grammar's end tag, so the loop can carry on with the next event.
      if (!shape) {
        warn_at(reader.position(), "message " + root_name + ": " + shape.error().message());
        continue;
      }
      reader.roots.push_back(field::new_field(root_name, std::move(*shape), false));
    }
  }
}

// ---- Maps -------------------------------------------------------------------------------------

struct MapCollector {
  // Codes stay in the order they were first met; by_value holds indexes into this list. The two
  // sets hold every spelling accepted so far, whichever code it belongs to.
  std::vector<CodeEntry> codes;
  std::unordered_map<std::string, std::size_t> by_value;
  std::unordered_set<std::string> exact;  // placeholder spellings: a code's own value
  std::unordered_set<std::string> loose;  // every other spelling, folded

  // A spelling equal to its value is kept apart from the folded ones so that codes differing only
  // in case can coexist: the pairs "a"/"a" and "A"/"A" make two codes, where one folded set could
  // take the second for a repeat.
  void note(std::string_view spelling, std::string_view value) {
    if (spelling == value) {
      exact.emplace(spelling);
    } else {
      loose.emplace(string::fold_spelling(spelling).to_string());
    }
  }
  bool answers_to(std::string_view spelling) const {
    return exact.contains(std::string(spelling)) || loose.contains(string::fold_spelling(spelling).to_string());
  }
  // The first spelling of a code becomes its name and later ones its aliases: "1"/"Buy" then
  // "1"/"B" gives code "1" named "Buy" with the alias "B". A spelling already taken is dropped
  // first, even when it comes with another code, so a spelling leads to one code only.
  void collect(std::string_view code, std::string_view spelling) {
    if (answers_to(spelling)) return;
    if (auto at = by_value.find(std::string(code)); at != by_value.end()) {
      codes[at->second].aliases.push_back(Text::copy_unchecked(spelling));
      note(spelling, code);
      return;
    }
    CodeEntry entry;
    entry.value = Text::copy_unchecked(code);
    entry.name = Text::copy_unchecked(spelling);
    codes.push_back(std::move(entry));
    by_value.emplace(std::string(code), codes.size() - 1);
    note(spelling, code);
  }
};

// The entry a map's name chooses, and whether it was chosen by display text.
std::optional<std::pair<std::size_t, bool>> resolve_map(CfbReader& reader, std::string_view name) {
  // Display text is tried first, exactly, then the field name in folded form. A spelling shared by
  // several tags is no answer, so a shared display text still falls through to the name. Where one
  // tag was declared more than once, its latest entry is chosen.
  index_new_entries(reader);
  if (auto at = reader.lookups.by_display.find(std::string(name));
      at != reader.lookups.by_display.end() && !at->second.several_tags)
    return std::make_pair(at->second.last, true);
  if (auto at = reader.lookups.by_loose_name.find(string::fold_spelling(name).to_string());
      at != reader.lookups.by_loose_name.end() && !at->second.several_tags)
    return std::make_pair(at->second.last, false);
  return std::nullopt;
}

Status read_map(CfbReader& reader, const XmlEvent& map) {
  std::optional<std::string_view> stated = attribute_value(map, "name");
  std::string name = stated ? std::string(vtrim(*stated)) : std::string();
  std::optional<std::pair<std::size_t, bool>> chosen;
  if (stated) chosen = resolve_map(reader, name);
  // The way the name was resolved sets the direction of the map: matched by display text, each key
  // is a code and its value a spelling; matched by field name, each key is the spelling and the
  // value the code. It has to be known before the entries are read, so the target is resolved from
  // the attributes alone.
  bool key_is_code = chosen && chosen->second;
  MapCollector collector;
  // The entries are read even when no target was found, because the stream must be moved past the
  // map's end tag.
  KS_TRY(read_container(reader, "map", [&](const XmlEvent& event, uint64_t) -> Result<bool> {
    if ((event.kind != XmlEventKind::Start && event.kind != XmlEventKind::Empty) || event.name != "entry") return false;
    std::optional<std::string_view> key = attribute_value(event, "key");
    std::optional<std::string_view> value = attribute_value(event, "value");
    if (!key || !value) return false;
    if (key_is_code) {
      collector.collect(*key, *value);
    } else {
      collector.collect(*value, *key);
    }
    return false;
  }));
  if (!chosen || collector.codes.empty()) return ok();
  // Taken only after the map is read, and by index. A map sees only the vocabulary entries read
  // before it.
  VocabularyEntry& entry = reader.entries[chosen->first];
  // A list that fails the check is dropped as a whole and the entry keeps the codes it had.
  if (Status checked = check_code_entries(collector.codes); !checked) {
    warn_at(reader.position(), "map " + name + " on tag " + std::to_string(entry.tag) + ": " + checked.error().message());
    return ok();
  }
  // Replaces the entry's codes instead of adding to them, so when several maps resolve to one
  // entry the last one accepted stands.
  entry.codes = std::move(collector.codes);
  return ok();
}

Status read_maps(CfbReader& reader) {
  return read_container(reader, "maps", [&](const XmlEvent& event, uint64_t) -> Result<bool> {
    // Only an open map is read; one written as an empty element has no entries to give.
    if (event.kind != XmlEventKind::Start || event.name != "map") return false;
    KS_TRY(read_map(reader, event));
    return true;
  });
}

// ---- Tag normalizations ---------------------------------------------------------------------

Status read_tag_normalization(CfbReader& reader, const XmlEvent& start) {
  // Only a plain renaming is kept: exactly one expression, of the form "$35", and no condition.
  // The flags are gathered over the whole element and judged at its end tag, since a condition or
  // a second expression may follow the first.
  bool conditional = false;
  std::optional<uint64_t> container;  // depth of the open expression container's children
  uint64_t expressions = 0;
  std::optional<int32_t> reference;
  uint64_t depth = 0;
  auto expression = [&](const XmlEvent& event) {
    // Only direct children of the expression container count. The count is not reset when a
    // container closes, so expressions in two containers add up to two and rule the normalization
    // out.
    if (!container || depth != *container || event.name != "expression") return;
    if (++expressions != 1) return;
    std::optional<std::string_view> value = attribute_value(event, "value");
    if (!value) return;
    std::string_view text = vtrim(*value);
    if (text.size() < 2 || text[0] != '$') return;
    std::string_view digits = text.substr(1);
    // parse_signed_decimal would accept a sign, so "$-5" and "$+5" are turned away here. A number
    // too large for 32 bits leaves the reference unset.
    if (!std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return;
    reference = parse_signed_decimal(digits);
  };
  while (true) {
    KS_ASSIGN_OR_RETURN(XmlEvent event, reader.next());
    switch (event.kind) {
      case XmlEventKind::Eof:
        return cfb_unclosed_error(reader, "tag-normalization");
      case XmlEventKind::Start:
        if (event.name == "mapping-condition") conditional = true;
        // Runs before the depth is raised, so it compares the depth of the element itself. A
        // mapping-expression at depth 0 sets the container to 1, and its children then arrive at
        // depth 1 and match.
        expression(event);
        if (event.name == "mapping-expression" && !container) container = depth + 1;
        ++depth;
        break;
      case XmlEventKind::Empty:
        expression(event);
        break;
      case XmlEventKind::End:
        if (depth == 0) {
          if (expressions == 1 && reference && !conditional) {
            std::optional<std::string_view> name = attribute_value(start, "tag-name");
            std::string_view trimmed = name ? vtrim(*name) : std::string_view();
            if (!trimmed.empty())
              reader.normalizations.push_back(TagNormalization{std::string(trimmed), reader.position(), *reference});
          }
          return ok();
        }
        --depth;
        // The depth was just lowered, so this is true only for the end of the container itself:
        // with container 1, closing a child goes from 2 to 1 and keeps it, while closing the
        // container goes from 1 to 0 and clears it.
        if (container && depth + 1 == *container) container.reset();
        break;
      default:
        break;
    }
  }
}

Status read_normalizations(CfbReader& reader) {
  return read_container(reader, "normalization-binding", [&](const XmlEvent& event, uint64_t) -> Result<bool> {
    if (event.kind != XmlEventKind::Start || event.name != "tag-normalization") return false;
    KS_TRY(read_tag_normalization(reader, event));
    return true;
  });
}

// ---- End of the document ---------------------------------------------------------------------

void settle_ambiguous_names(CfbReader& reader) {
  // Works in two passes: both tables are filled from all names first, and only then are fields
  // renamed. Doing both in one pass would mix original names with replaced ones, and the outcome
  // would depend on the order of the entries.
  std::unordered_map<uint64_t, std::vector<int32_t>> tags_by_name;
  std::unordered_map<uint64_t, int32_t> tag_texts;
  for (const VocabularyEntry& entry : reader.entries) {
    std::vector<int32_t>& tags = tags_by_name[name_hash(entry.field.name().view(), kNameSeed)];
    // A tag declared twice under one name counts once, so a repeated declaration alone makes
    // nothing ambiguous.
    if (std::ranges::find(tags, entry.tag) == tags.end()) tags.push_back(entry.tag);
    tag_texts.emplace(name_hash(std::to_string(entry.tag), kNameSeed), entry.tag);
  }
  for (VocabularyEntry& entry : reader.entries) {
    uint64_t hash = name_hash(entry.field.name().view(), kNameSeed);
    const std::vector<int32_t>& tags = tags_by_name[hash];
    auto text = tag_texts.find(hash);
    // A name is also ambiguous when it reads like the number of another tag: a field named "44" on
    // tag 55 clashes if tag 44 exists. A field named after its own number does not.
    bool ambiguous = tags.size() > 1 || (text != tag_texts.end() && text->second != entry.tag);
    if (!ambiguous) continue;
    std::vector<Error> queued;
    // Must be taken before the rename, because display_text falls back on the field name. Setting
    // it as the display keeps the spelling readable once the name is a number.
    std::string display = display_text(entry.field);
    std::string own = std::to_string(entry.tag);
    if (display != own)
      if (Status set = field::set_display(entry.field, display); !set)
        queued.push_back(cfb_error_at(entry.position, "tag " + own + " spelling " + display + ": " + set.error().message()));
    entry.field.set_name(std::string_view(own));
    // With tags 100 and 200 both named "price", the fields become "100" and "200" and each records
    // the other tag. With three or more there is no single other tag to record, and with one the
    // clash is only with a number.
    if (tags.size() == 2) {
      int32_t other = tags[0] == entry.tag ? tags[1] : tags[0];
      std::array<int32_t, 1> beside{other};
      if (Status set = set_fix_tags(entry.field, beside); !set)
        queued.push_back(cfb_error_at(entry.position, "tag " + own + " beside tag " + std::to_string(other) + ": " +
                                                          set.error().message()));
    }
    for (const Error& warning : queued) log_cfb_warning(warning);
  }
}

void join_message_types(CfbReader& reader) {
  if (reader.msgtypes.empty()) return;
  // Tag 35 carries the message type in FIX, so the listed types serve as its codes. A vocabulary
  // without that tag leaves the listing unjoined; where the tag is declared more than once, the
  // latest entry takes the codes.
  auto at = reader.tag_index.find(35);
  if (at == reader.tag_index.end()) return;
  VocabularyEntry& entry = reader.entries[at->second];
  // Codes that a map gave the tag come first and win: a listed type is left out when one of them
  // has its value or answers to it.
  std::vector<CodeEntry> combined = entry.codes;
  for (const CodeEntry& listed : reader.msgtypes) {
    bool covered = std::ranges::any_of(entry.codes, [&](const CodeEntry& own) {
      return own.value.view() == listed.value.view() || code_answers_to(own, listed.value.view());
    });
    if (!covered) combined.push_back(listed);
  }
  if (Status checked = check_code_entries(combined); !checked) {
    warn_at(entry.position, "the message types tag 35 carries: " + checked.error().message());
    // Unlike a refused map, a refused join leaves the tag with no codes at all, those from its map
    // included.
    entry.codes.clear();
    return;
  }
  entry.codes = std::move(combined);
}

// The checked list of names with `name` appended.
Status check_added_name(std::span<const Text> names, std::string_view name) {
  bool bad = name.empty() || std::ranges::any_of(name, [](char c) {
    // Plain char may be signed; without the cast, bytes of 0x80 and up could compare as negative,
    // fall below 0x20 and make non-ASCII names look like control characters.
    auto b = static_cast<unsigned char>(c);
    return c == '"' || c == '\\' || b < 0x20 || b == 0x7F;
  });
  if (bad)
    return invalid_protocol_value("names", "expected a non-empty name without a quote, a backslash or a control character, got " +
                                               std::string(name));
  for (const Text& held : names)
    if (string::equal_ignoring_ascii_case(held.view(), name))
      return invalid_protocol_value("names", "expected each name once, got " + std::string(name) + " twice");
  return ok();
}

void attach_normalizations(CfbReader& reader) {
  // Done at the end of the document because a normalization may come before the vocabulary that
  // declares its tag. One whose tag was not declared is passed over without a warning.
  for (const TagNormalization& normalization : reader.normalizations) {
    auto at = reader.tag_index.find(normalization.tag);
    if (at == reader.tag_index.end()) continue;
    Field& field = reader.entries[at->second].field;
    std::string_view name = normalization.name;
    std::vector<Text> names = fix_names(field);
    auto same = [&](std::string_view other) { return string::equal_ignoring_ascii_case(other, name); };
    // A name the field already goes by, as its name, display text or earlier added name, is
    // skipped silently, ignoring ASCII case. A name with a comma is skipped too, so
    // check_added_name need not look for one.
    if (same(field.name().view()) || same(display_text(field)) ||
        std::ranges::any_of(names, [&](const Text& held) { return same(held.view()); }) ||
        name.find(',') != std::string_view::npos)
      continue;
    Status done = check_added_name(names, name);
    if (done) {
      names.push_back(Text::copy_unchecked(name));
      done = set_fix_names(field, names);
    }
    if (!done)
      warn_at(normalization.position, "tag " + std::to_string(normalization.tag) + " spelled " + std::string(name) + ": " +
                                          done.error().message());
  }
}

Status finish_document(CfbReader& reader) {
  // Names are settled before normalizations are attached, because attach_normalizations compares
  // each new name with the field's name and display text and should see the final ones.
  settle_ambiguous_names(reader);
  join_message_types(reader);
  attach_normalizations(reader);
  return ok();
}

// ---- Tag constraints ------------------------------------------------------------------------

Status check_domain(CfbReader& reader, const XmlEvent& element) {
  // An unexpected domain is only warned about and the status is ok in every case. An element
  // without the attribute passes.
  std::optional<std::string_view> domain = attribute_value(element, "domain");
  if (!domain || *domain == "all-values" || *domain == "ranges") return ok();
  warn_element(reader, element, "a domain of all-values or ranges", quoted_excerpt(*domain));
  return ok();
}

Status read_constraint_body(CfbReader& reader, bool empty) {
  // An empty element has no end tag, so reading on would swallow the events that follow it.
  if (empty) return ok();
  // Nothing in the body is kept: it is read for the domain check and to leave the stream just
  // after the constraint's end tag, where the grammar loop expects it.
  uint64_t depth = 0;
  while (true) {
    KS_ASSIGN_OR_RETURN(XmlEvent event, reader.next());
    switch (event.kind) {
      case XmlEventKind::Eof:
        return cfb_unclosed_error(reader, "tag-constraint");
      case XmlEventKind::Start:
        KS_TRY(check_domain(reader, event));
        ++depth;
        break;
      case XmlEventKind::Empty:
        KS_TRY(check_domain(reader, event));
        break;
      case XmlEventKind::End:
        if (depth == 0 && event.name == "tag-constraint") return ok();
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
}

// Tells a repeating group or a map from a plain value. A counter must be a plain value, since
// close_nested_grammar gives it an integer type.
bool is_group_shaped(const Field& field) {
  DataTypeKindTag tag = field.dtype().tag();
  return field.dtype().item_field() != nullptr || tag == DataTypeKindTag::Map || tag == DataTypeKindTag::SortedMap;
}

}  // namespace

// ---- Handlers ---------------------------------------------------------------------------------

Status stamp_dialect(const CfbReader& reader, Field& definition) {
  // A reader without a dialect leaves the definition as it is, so callers can use this
  // unconditionally.
  if (!reader.dialect()) return ok();
  return add_dialect(definition, *reader.dialect());
}

Status read_vocabulary_tag(CfbReader& reader, const XmlEvent& element, std::optional<std::string> description) {
  // Every refusal here is a warning and an ok status, so one bad tag is dropped and the document
  // goes on. Nothing is added to the reader until all the checks that can refuse the tag have
  // passed.
  std::optional<std::string_view> name = attribute_value(element, "name");
  if (!name) {
    warn_element(reader, element, "a vocabulary-tag naming its tag", "one without");
    return ok();
  }
  std::optional<int32_t> tag = parse_signed_decimal(*name);
  if (!tag) {
    warn_element(reader, element, "a decimal tag", quoted_excerpt(*name));
    return ok();
  }
  std::string tag_text = std::to_string(*tag);
  // A tag that states no type is a string. Only the listed types go on to parse_datatype, whatever
  // else it may be able to read.
  std::string_view type = attribute_value(element, "type").value_or("string");
  if (std::ranges::find(kVivevaTypes, type) == kVivevaTypes.end()) {
    std::string expectation = "one of the eight VIveva types (";
    for (std::size_t i = 0; i < kVivevaTypes.size(); ++i) expectation.append(i ? ", " : "").append(kVivevaTypes[i]);
    expectation += ")";
    warn_element(reader, element, expectation, quoted_excerpt(type));
    return ok();
  }
  Result<DataType> dtype = datatype::parse_datatype(type);
  if (!dtype) {
    warn_at(reader.position(), "tag " + tag_text + " type " + std::string(type) + ": " + dtype.error().message());
    return ok();
  }
  std::optional<std::string_view> alt = attribute_value(element, "alt");
  // Without an alt the name attribute serves as the field name just as written, so "044" names the
  // field "044" while its tag is 44.
  std::string field_name = string::ascii_lowercase(alt ? *alt : *name);
  Field field = field::new_field(std::string_view(field_name), std::move(*dtype), true);
  if (alt)
    if (Status set = field::set_display(field, field_name); !set) {
      warn_at(reader.position(), "tag " + tag_text + " spelling " + quoted_excerpt(field_name) + ": " + set.error().message());
      return ok();
    }
  Status stamped = set_fix_tag(field, *tag);
  if (stamped) stamped = stamp_dialect(reader, field);
  if (!stamped) {
    warn_at(reader.position(), "tag " + tag_text + ": " + stamped.error().message());
    return ok();
  }
  // A description that cannot be set costs only the description; the tag itself is still declared.
  if (description)
    if (Status set = field::set_description(field, *description); !set)
      warn_at(reader.position(),
              "tag " + tag_text + " description " + quoted_excerpt(*description) + ": " + set.error().message());
  // Set before the push, when the size is the index the new entry is about to take. A tag declared
  // again points to its newest entry, while the older one stays in the list and still counts in
  // the name lookups.
  reader.tag_index[*tag] = reader.entries.size();
  reader.entries.push_back(VocabularyEntry{std::move(field), {}, reader.position(), *tag});
  return ok();
}

Result<std::optional<Field>> read_tag_constraint(CfbReader& reader, const XmlEvent& element, bool empty,
                                                 std::string_view message) {
  std::optional<std::string_view> name = attribute_value(element, "name");
  if (!name) {
    warn_element(reader, element, "a tag-constraint naming its tag", "one without in message " + quoted_excerpt(message));
    // Each early return reads the body first. Left unread, its events would reach the grammar loop
    // as if they belonged to the grammar.
    KS_TRY(read_constraint_body(reader, empty));
    return std::optional<Field>();
  }
  std::optional<int32_t> tag = parse_signed_decimal(*name);
  if (!tag) {
    warn_element(reader, element, "a decimal tag", quoted_excerpt(*name) + " in message " + quoted_excerpt(message));
    KS_TRY(read_constraint_body(reader, empty));
    return std::optional<Field>();
  }
  // Constraints resolve against the tags read so far, so the vocabulary has to come before the
  // grammars that use it.
  auto at = reader.tag_index.find(*tag);
  if (at == reader.tag_index.end()) {
    warn_element(reader, element, "a tag this file's vocabulary declares",
                 "tag " + std::to_string(*tag) + " in message " + quoted_excerpt(message));
    KS_TRY(read_constraint_body(reader, empty));
    return std::optional<Field>();
  }
  // Each message starts from the vocabulary's definition and then sets its own nullability, so one
  // tag can be required in one message and optional in another.
  Field member = reader.entries[at->second].field;
  std::optional<std::string_view> required = attribute_value(element, "required");
  // Only "true", in any case, makes the member required. An absent attribute, "1" or " true" with
  // a space all leave it nullable.
  member.set_nullable(!(required && is_true_word(*required)));
  KS_TRY(read_constraint_body(reader, empty));
  return std::optional<Field>(std::move(member));
}

namespace {

// The members of the grammar whose start tag was just read; `opens_with_group`
// tells whether its first members are the counter and group of a nested
// grammar rather than a tag of its own.
Result<std::vector<Field>> read_grammar_members(CfbReader& reader, uint32_t depth, std::string_view message,
                                                bool& opens_with_group) {
  // Set for every way out, the early return for depth included, so the caller can test it whatever
  // happened.
  opens_with_group = false;
  if (depth > kMaxGrammarDepth) {
    warn_at(reader.position(), "expected a grammar nested at most " + std::to_string(kMaxGrammarDepth) +
                                   " deep, got a deeper one in message " + quoted_excerpt(message));
    // The start tag is already consumed, so the grammar must still be read to its end; otherwise
    // its constraints would be taken as members of the enclosing grammar.
    KS_TRY(skip_element(reader, "grammar"));
    return std::vector<Field>();
  }
  std::vector<Field> members;
  while (true) {
    KS_ASSIGN_OR_RETURN(XmlEvent event, reader.next());
    switch (event.kind) {
      case XmlEventKind::Eof:
        return cfb_unclosed_error(reader, "grammar");
      case XmlEventKind::End:
        if (event.name == "grammar") return members;
        break;
      case XmlEventKind::Start:
      case XmlEventKind::Empty: {
        bool empty = event.kind == XmlEventKind::Empty;
        if (event.name == "tag-constraint") {
          // A refused constraint gives no member, so "first member" below means the first one
          // kept, not the first one written.
          KS_ASSIGN_OR_RETURN(std::optional<Field> member, read_tag_constraint(reader, event, empty, message));
          if (member) members.push_back(std::move(*member));
        } else if (event.name == "grammar" && empty) {
          warn_at(reader.position(), "expected a nested grammar with a counter, got an empty one in message " +
                                         quoted_excerpt(message));
        } else if (event.name == "grammar") {
          std::optional<std::string> rg_name;
          if (std::optional<std::string_view> stated = attribute_value(event, "rg-name")) rg_name = std::string(*stated);
          bool nested_opens_with_group = false;
          KS_ASSIGN_OR_RETURN(std::vector<Field> nested,
                              read_grammar_members(reader, depth + 1, message, nested_opens_with_group));
          // A grammar nested too deep was warned about and read past whole.
          if (depth + 1 > kMaxGrammarDepth) break;
          // A repeating group opens with its own counter: one that opens with
          // another group's counter and group has none, and gives nothing.
          if (nested_opens_with_group) {
            // nested[1] exists here: the flag is set only when a counter and its group are pushed
            // together onto an empty list, so there are at least two members and the second is the
            // group.
            warn_at(reader.position(), "expected a nested grammar opening with its counter, got one opening with the group " +
                                           quoted_excerpt(nested[1].name().view()) + " in message " +
                                           quoted_excerpt(message));
            break;
          }
          if (auto pair = close_nested_grammar(reader, std::move(nested), message, rg_name)) {
            // Must be tested before the pushes. The counter goes in just ahead of its group, so
            // the enclosing grammar holds the two side by side.
            if (members.empty()) opens_with_group = true;
            members.push_back(std::move(pair->first));
            members.push_back(std::move(pair->second));
          }
        }
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace

Result<std::vector<Field>> read_grammar(CfbReader& reader, uint32_t depth, std::string_view message) {
  // The flag matters only to an enclosing grammar. A message itself may open with a group, so it
  // is dropped here.
  bool opens_with_group = false;
  return read_grammar_members(reader, depth, message, opens_with_group);
}

GroupNames group_names_for_counter(const Field& counter, std::optional<std::string_view> rg_name) {
  // An rg-name padded with white space names what it holds; a blank one names nothing.
  std::optional<std::string_view> component;
  if (rg_name && !vtrim(*rg_name).empty()) component = vtrim(*rg_name);
  return group_names(counter, component);
}

std::optional<std::pair<Field, Field>> close_nested_grammar(CfbReader& reader, std::vector<Field> members,
                                                           std::string_view message,
                                                           std::optional<std::string_view> rg_name) {
  // The first member is the counter and the rest become the struct of one group entry. On success
  // the caller gets the counter and a list field of that struct; on any failure it gets nothing,
  // after one warning, and the message simply lacks the group.
  if (members.empty()) {
    warn_at(reader.position(), "expected a nested grammar with a counter, got an empty one in message " +
                                   quoted_excerpt(message));
    return std::nullopt;
  }
  Field counter = members.front();
  if (is_group_shaped(counter)) {
    warn_at(reader.position(), "expected a nested grammar opening with its counter, got one opening with the group " +
                                   quoted_excerpt(counter.name().view()) + " in message " + quoted_excerpt(message));
    return std::nullopt;
  }
  // Gathers the many steps that can fail into one result, so that a single warning below names the
  // group and the message for all of them.
  auto build = [&]() -> Result<std::pair<Field, Field>> {
    KS_TRY(field::set_field_dtype(counter, DataType::of(DataTypeKindTag::Int32)));
    KS_ASSIGN_OR_RETURN(std::optional<int32_t> tag, fix_tag(counter));
    if (!tag) return Error::absent(Word::from_static("FIX:tag"), counter.name());
    // The vocabulary's entry is retyped along with this copy, so constraints read later that copy
    // the same tag also get an integer counter.
    if (auto at = reader.tag_index.find(*tag); at != reader.tag_index.end())
      KS_TRY(field::set_field_dtype(reader.entries[at->second].field, DataType::of(DataTypeKindTag::Int32)));
    GroupNames names = group_names_for_counter(counter, rg_name);
    // The lookup must cover every entry read so far, or a clash with a recently declared tag would
    // be missed.
    index_new_entries(reader);
    const auto& lower = reader.lookups.by_lower_name;
    // A group must not share its name with a vocabulary field. If "legs" is taken, the list
    // becomes "legsgrp" and a display of "Legs" becomes "LegsGrp"; a display that already ends so
    // is left alone. The new name is not tested again.
    if (lower.contains(string::ascii_lowercase(names.list))) {
      names.list += "grp";
      if (!names.list_display.ends_with("Grp")) names.list_display += "Grp";
    }
    if (lower.contains(string::ascii_lowercase(names.entry))) {
      names.entry += "component";
      if (!names.entry_display.ends_with("Component")) names.entry_display += "Component";
    }
    // Starts at the second member, which leaves the counter out of the entry's struct. The items
    // are moved, so members must not be read after this.
    std::vector<Field> items(std::make_move_iterator(members.begin() + 1), std::make_move_iterator(members.end()));
    KS_ASSIGN_OR_RETURN(DataType shape, datatype::struct_type_from_fields(std::move(items)));
    Field component = field::new_field(std::string_view(names.entry), std::move(shape), false);
    KS_TRY(field::set_display(component, names.entry_display));
    KS_TRY(stamp_dialect(reader, component));
    Field group = field::new_field(std::string_view(names.list),
                                   datatype::serie_datatype(DataTypeKindTag::Serie, component), true);
    KS_TRY(field::set_display(group, names.list_display));
    // The group is as optional as its counter: a counter the message requires makes the group
    // required too.
    group.set_nullable(counter.nullable());
    KS_TRY(stamp_dialect(reader, group));
    // The tag and the component name are kept on the group so that the list can be traced to its
    // counter and its entry definition.
    KS_TRY(set_fix_counter(group, *tag));
    KS_TRY(set_catalog_name_key(group, "component", names.entry));
    return std::make_pair(counter, std::move(group));
  };
  Result<std::pair<Field, Field>> built = build();
  if (!built) {
    warn_at(reader.position(), "group " + quoted_excerpt(counter.name().view()) + " in message " + quoted_excerpt(message) +
                                   ": " + built.error().message());
    return std::nullopt;
  }
  return std::move(*built);
}

Status read_cfb_document(CfbReader& reader) {
  while (true) {
    KS_ASSIGN_OR_RETURN(XmlEvent event, reader.next());
    // Between containers the end of the input is the normal finish and starts the fix-ups. The
    // container loops treat the same event as an error.
    if (event.kind == XmlEventKind::Eof) return finish_document(reader);
    if (event.kind != XmlEventKind::Start) continue;
    const std::string& name = event.name;
    // The wrapping element is stepped into, not read as a container, so its children reach this
    // same loop. Its end tag is passed over by the test for start events.
    if (name == "cplugin-configuration") continue;
    // Each handler reads to its container's end tag, so this loop meets only top-level elements.
    // Order in the document matters: maps and grammars look up tags declared before them, and
    // mappings look up message types, while normalizations wait until the end.
    if (name == "vocabulary") {
      KS_TRY(read_vocabulary(reader));
    } else if (name == "grammar-binding") {
      KS_TRY(read_grammar_binding(reader, event));
    } else if (name == "maps") {
      KS_TRY(read_maps(reader));
    } else if (name == "message-types") {
      KS_TRY(read_message_types(reader));
    } else if (name == "inbound-message-type-mappings" || name == "outbound-message-type-mappings") {
      KS_TRY(read_msgtype_mappings(reader, name));
    } else if (name == "normalization-binding") {
      KS_TRY(read_normalizations(reader));
    } else {
      // An unknown element is skipped whole, so a "vocabulary" or "maps" nested inside it is not
      // taken for a top-level one.
      KS_TRY(skip_element(reader, name));
    }
  }
}

}  // namespace kestrum::fix
