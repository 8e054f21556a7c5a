/*
 * Reads compact JSON lists of entries in place, handing out slices of the text instead of building
 * a tree. The entry readers share one path: next_entry steps past an opening brace, read_key gives
 * a member's index in a key table, a value reader takes the slice, and after_member tells whether
 * to go on. The closing brace is then stepped over, so the next call starts on a comma or bracket.
 * Progress lives in the cursor, and a stop finishes it. No white space is allowed between tokens.
 * Slices keep their escapes until read_document_text decodes them.
 */
#include "kestrum/fix/document_cursor.h"

#include <array>
#include <string>
#include <utility>

#include "kestrum/error/quoted.h"
#include "kestrum/json/parser.h"

namespace kestrum::fix {
namespace {

using Stop = std::unexpected<DocumentStop>;

// Every stop finishes the cursor, so a caller that keeps reading gets nothing more.
Stop stop_at(DocumentCursor& cursor, DocumentStop stop) {
  // The position is taken from the cursor, so a caller that wants the stop elsewhere must move the
  // cursor first. Of the readers here, only next_entry looks at finished.
  stop.position = cursor.position;
  cursor.finished = true;
  return Stop(stop);
}

Stop missing(DocumentCursor& cursor, char character) {
  return stop_at(cursor, DocumentStop{.kind = StopKind::MissingCharacter, .character = character});
}

Stop named(DocumentCursor& cursor, StopKind kind, std::string_view name, uint32_t count = 0) {
  return stop_at(cursor, DocumentStop{.kind = kind, .name = name, .count = count});
}

bool at(const DocumentCursor& cursor, char c) {
  return cursor.position < cursor.text.size() && cursor.text[cursor.position] == c;
}

// The end of the string that opens at `open`: the index of its closing
// quote, or the text's size when it never closes. A backslash steps over
// the byte after it.
std::size_t string_end(std::string_view text, std::size_t open) {
  // On "a\"b" the scan goes from 1 to 2, jumps to 4 and returns 5. A backslash as the last byte
  // takes i past the size, which is why the end returns text.size() and not i.
  std::size_t i = open + 1;
  while (i < text.size()) {
    if (text[i] == '\\') {
      i += 2;
    } else if (text[i] == '"') {
      return i;
    } else {
      ++i;
    }
  }
  return text.size();
}

// The raw body of the string at the cursor, the cursor moved past its
// closing quote.
DocumentRead<std::string_view> read_string(DocumentCursor& cursor) {
  if (!at(cursor, '"')) return missing(cursor, '"');
  const std::size_t open = cursor.position;
  const std::size_t close = string_end(cursor.text, open);
  if (close >= cursor.text.size()) {
    cursor.position = cursor.text.size();
    return named(cursor, StopKind::Unclosed, {});
  }
  cursor.position = close + 1;
  return cursor.text.substr(open + 1, close - open - 1);
}

// A word has no escapes, so its slice is already its value and needs no decoding.
bool is_word(std::string_view body) {
  if (body.empty()) return false;
  // The cast matters where char is signed: without it, bytes from 0x80 up, as in UTF-8 letters,
  // would be negative and be taken for control characters.
  for (char c : body)
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

// A string at the cursor that must be a word; otherwise the stop names
// `name`, the cursor back at the string's opening quote.
DocumentRead<std::string_view> read_word(DocumentCursor& cursor, std::string_view name) {
  const std::size_t open = cursor.position;
  DocumentRead<std::string_view> body = read_string(cursor);
  if (!body) return body;
  if (!is_word(*body)) {
    // Set back before the call to named, which copies the position into the stop.
    cursor.position = open;
    return named(cursor, StopKind::NotWord, name);
  }
  return body;
}

// The list's end test: nothing may follow the closing bracket.
DocumentRead<bool> end_of_list(DocumentCursor& cursor) {
  // Expects the cursor on the closing bracket. Even a newline after it is a stop, not an end.
  ++cursor.position;
  if (cursor.position < cursor.text.size()) return stop_at(cursor, DocumentStop{.kind = StopKind::Trailing});
  cursor.finished = true;
  return false;
}

// Moves to the next entry's "{": true when one follows, false when the list
// ended.
DocumentRead<bool> next_entry(DocumentCursor& cursor) {
  if (cursor.finished) return false;
  // The first call takes the opening bracket; later ones expect to stand just behind an entry's
  // closing brace. After a comma an entry must follow, so a comma before the closing bracket stops
  // for want of a brace.
  if (!cursor.started) {
    if (!at(cursor, '[')) return missing(cursor, '[');
    ++cursor.position;
    cursor.started = true;
    if (at(cursor, ']')) return end_of_list(cursor);
  } else if (at(cursor, ',')) {
    ++cursor.position;
  } else if (at(cursor, ']')) {
    return end_of_list(cursor);
  } else {
    return missing(cursor, ']');
  }
  if (!at(cursor, '{')) return missing(cursor, '{');
  ++cursor.position;
  return true;
}

// After a member's value: true when another member follows, false at the
// entry's "}" (the cursor left on it).
DocumentRead<bool> after_member(DocumentCursor& cursor) {
  // The comma is consumed without a look at what follows; read_key then demands a quote, so
  // {"plan":"x",} stops there.
  if (at(cursor, ',')) {
    ++cursor.position;
    return true;
  }
  if (at(cursor, '}')) return false;
  return missing(cursor, '}');
}

std::string character_quoted(char c) {
  std::string out = "'";
  if (c == '\'') out.push_back('\\');
  out.push_back(c);
  out.push_back('\'');
  return out;
}

// The key written at `position`: the text after a double quote up to the
// next one; empty when no key starts there.
std::string_view written_key(std::string_view text, std::size_t position) {
  if (position >= text.size() || text[position] != '"') return {};
  std::size_t close = text.find('"', position + 1);
  if (close == std::string_view::npos) return {};
  return text.substr(position + 1, close - position - 1);
}

// The order in these tables counts twice: documents must write their keys in it, and the readers
// below branch on the indexes. Inserting a key in the middle means renumbering those branches too.
constexpr std::array<std::string_view, 5> kCodeKeys = {"value", "name", "group", "aliases", "doc"};
constexpr std::array<std::string_view, 2> kDirectionKeys = {"code", "patterns"};
constexpr std::array<std::string_view, 2> kReplacementKeys = {"plan", "doc"};
constexpr std::array<std::string_view, 4> kIdMapKeys = {"map", "key", "follow", "role"};

// A bare true or false at the cursor.
DocumentRead<bool> read_bare_bool(DocumentCursor& cursor, std::string_view name) {
  // Only the word itself is matched. For truex the cursor ends on the x, and after_member stops
  // there for want of a closing brace.
  std::string_view rest = cursor.text.substr(cursor.position);
  for (bool value : {true, false}) {
    std::string_view word = value ? "true" : "false";
    if (rest.starts_with(word)) {
      cursor.position += word.size();
      return value;
    }
  }
  return named(cursor, StopKind::NotBoolean, name);
}

// The patterns list at the cursor: its interior, each element a string.
DocumentRead<std::string_view> read_patterns(DocumentCursor& cursor) {
  std::string_view text = cursor.text;
  if (!at(cursor, '[')) return missing(cursor, '[');
  const std::size_t open = cursor.position;
  // The first pass only finds the matching bracket. Strings are stepped over whole, so the
  // brackets inside a pattern such as "[a-z]" do not count, and the list's own bracket makes the
  // depth 1 before any decrement.
  std::size_t depth = 0;
  std::size_t i = open;
  std::size_t close = text.size();
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      i = string_end(text, i);
      if (i < text.size()) ++i;
      continue;
    }
    if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && --depth == 0) {
      close = i;
      break;
    }
    ++i;
  }
  if (close >= text.size()) {
    cursor.position = text.size();
    return named(cursor, StopKind::Unclosed, {});
  }
  if (close == open + 1) return named(cursor, StopKind::TooShort, "patterns", 1);
  // The interior: strings separated by ",".
  DocumentCursor inner(text.substr(0, close));
  // Cutting the text only at its end keeps inner positions equal to outer ones, so they can be
  // copied back. This pass refuses what the first let through: a nested list, or a comma before
  // the closing bracket, stops for want of a quote.
  inner.position = open + 1;
  while (true) {
    DocumentRead<std::string_view> element = read_string(inner);
    if (!element) {
      cursor.position = inner.position;
      // The inner stop finished only the inner cursor; stopping again finishes the outer one.
      return stop_at(cursor, element.error());
    }
    if (inner.position == close) break;
    if (!at(inner, ',')) {
      cursor.position = inner.position;
      return missing(cursor, ',');
    }
    ++inner.position;
  }
  cursor.position = close + 1;
  // For ["a","b"] this is "a","b" with its quotes, the form next_pattern_body walks.
  return text.substr(open + 1, close - open - 1);
}

}  // namespace

DocumentRead<std::size_t> read_key(DocumentCursor& cursor, std::span<const std::string_view> keys,
                                   std::size_t& next) {
  const std::size_t open = cursor.position;
  DocumentRead<std::string_view> body = read_string(cursor);
  if (!body) return std::unexpected(body.error());
  // next is the first index still allowed. With the code keys, "name" moves it from 0 to 2; a
  // "value" or a second "name" after that is found only by the later loop and is out of order.
  // Keys may be skipped here, so callers check for the ones they require.
  for (std::size_t i = next; i < keys.size(); ++i) {
    if (keys[i] != *body) continue;
    next = i + 1;
    if (!at(cursor, ':')) return missing(cursor, ':');
    ++cursor.position;
    return i;
  }
  // Back to the opening quote, where written_key looks for the key when the message is made.
  cursor.position = open;
  for (std::string_view key : keys)
    if (key == *body) return named(cursor, StopKind::OutOfOrder, key);
  return named(cursor, StopKind::UnknownKey, {});
}

DocumentRead<std::string_view> read_string_array(DocumentCursor& cursor, std::string_view name) {
  if (!at(cursor, '[')) return missing(cursor, '[');
  ++cursor.position;
  // For ["A","B"] at the start of a text, first is 1 and last ends at 8, so the slice is "A","B"
  // with its quotes. A comma before the closing bracket stops in read_word.
  const std::size_t first = cursor.position;
  if (cursor.position >= cursor.text.size()) return missing(cursor, '"');
  if (at(cursor, ']')) {
    ++cursor.position;
    return std::string_view();
  }
  while (true) {
    DocumentRead<std::string_view> element = read_word(cursor, name);
    if (!element) return element;
    const std::size_t last = cursor.position;
    if (at(cursor, ',')) {
      ++cursor.position;
      continue;
    }
    if (at(cursor, ']')) {
      ++cursor.position;
      return cursor.text.substr(first, last - first);
    }
    return missing(cursor, ']');
  }
}

// text and position must belong together, since two of the cases read the offending key out of the
// text there. The switch has no default: a kind without a case would give an empty message.
Error document_stop_error(const DocumentStop& stop, Word name, std::string_view text, std::size_t position) {
  std::string message;
  switch (stop.kind) {
    case StopKind::MissingCharacter: message = "expected " + character_quoted(stop.character); break;
    case StopKind::Unclosed: message = "expected a closing quote"; break;
    case StopKind::NotWord:
      message = "expected " + quoted(stop.name) +
                " to hold a word: non-empty, without a quote, a backslash or a control character";
      break;
    case StopKind::NotDecimal: message = "expected " + quoted(stop.name) + " to hold a decimal number"; break;
    case StopKind::TooWide: message = "expected " + quoted(stop.name) + " to fit in 32 bits"; break;
    case StopKind::OutOfOrder:
      message = "expected keys in their declared order, got " + quoted(written_key(text, position)) + " out of order";
      break;
    case StopKind::UnknownKey: message = "unknown key " + quoted(written_key(text, position)); break;
    case StopKind::MissingKey: message = "expected every entry to state " + quoted(stop.name); break;
    case StopKind::TooShort:
      message = "expected " + quoted(stop.name) + " to hold at least " + std::to_string(stop.count) + " elements";
      break;
    case StopKind::Trailing: message = "expected the document to end"; break;
    case StopKind::NotBoolean: message = "expected " + quoted(stop.name) + " to be true or false"; break;
  }
  return Error::parse(name, position, Text::copy_unchecked(message));
}

Result<Text> read_document_text(Word name, std::string_view key, std::string_view body) {
  // A body without backslashes or control bytes is its own value. Otherwise it is put back in
  // quotes for the JSON parser, so body must be the raw slice, not text decoded already: the four
  // bytes a\nb come out as three, with a line feed in the middle.
  bool plain = true;
  for (char c : body)
    if (c == '\\' || static_cast<unsigned char>(c) < 0x20) plain = false;
  if (plain) return Text::copy_unchecked(body);
  std::string whole;
  whole.reserve(body.size() + 2);
  whole.push_back('"');
  whole.append(body);
  whole.push_back('"');
  Result<json::DocumentNode> value = json::parse_json_document(whole, json::DocumentLimits{});
  if (!value) return std::move(value.error());
  if (value->kind() != json::NodeKind::String)
    return Error::parse(name, 0, Text::copy_unchecked("expected " + quoted(key) + " to hold text"));
  return value->as_string();
}

// Has three outcomes: a stop, an empty optional at the list's end, or an entry. An entry written
// {} stops in read_key, which wants a quote first.
DocumentRead<std::optional<DirectionSlices>> read_direction_entry(DocumentCursor& cursor) {
  DocumentRead<bool> more = next_entry(cursor);
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::optional<DirectionSlices>();
  std::optional<std::string_view> code;
  std::optional<std::string_view> patterns;
  std::size_t next = 0;
  while (true) {
    DocumentRead<std::size_t> key = read_key(cursor, kDirectionKeys, next);
    if (!key) return std::unexpected(key.error());
    DocumentRead<std::string_view> value = *key == 0 ? read_word(cursor, "code") : read_patterns(cursor);
    if (!value) return std::unexpected(value.error());
    (*key == 0 ? code : patterns) = *value;
    DocumentRead<bool> member = after_member(cursor);
    if (!member) return std::unexpected(member.error());
    if (!*member) break;
  }
  // after_member left the cursor on the closing brace, so a missing key is reported at the end of
  // its entry.
  if (!code) return named(cursor, StopKind::MissingKey, "code");
  if (!patterns) return named(cursor, StopKind::MissingKey, "patterns");
  ++cursor.position;
  return DirectionSlices{*code, *patterns};
}

DocumentRead<std::optional<IdMapSlices>> read_idmap_entry(DocumentCursor& cursor) {
  DocumentRead<bool> more = next_entry(cursor);
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::optional<IdMapSlices>();
  // No key is required here: a member left out keeps the value IdMapSlices starts with, so
  // checking for it falls to the caller.
  IdMapSlices entry;
  std::size_t next = 0;
  while (true) {
    DocumentRead<std::size_t> key = read_key(cursor, kIdMapKeys, next);
    if (!key) return std::unexpected(key.error());
    if (*key == 2) {
      DocumentRead<bool> follow = read_bare_bool(cursor, "follow");
      if (!follow) return std::unexpected(follow.error());
      entry.follow = *follow;
    } else {
      DocumentRead<std::string_view> word = read_word(cursor, kIdMapKeys[*key]);
      if (!word) return std::unexpected(word.error());
      (*key == 0 ? entry.map : *key == 1 ? entry.key : entry.role) = *word;
    }
    DocumentRead<bool> member = after_member(cursor);
    if (!member) return std::unexpected(member.error());
    if (!*member) break;
  }
  ++cursor.position;
  return entry;
}

std::optional<std::string_view> next_pattern_body(std::string_view interior, std::size_t& at) {
  // A list that has ended stays ended.
  auto ended = [&] {
    at = interior.size();
    return std::nullopt;
  };
  // at is 0 for the first body and afterwards the index just behind the last closing quote. On
  // "a","b" it goes 0, 3, 7, and the call at 7 ends the list. An empty body is still a result,
  // distinct from the end.
  if (at > 0) {
    if (at >= interior.size() || interior[at] != ',') return ended();
    ++at;
  }
  if (at >= interior.size() || interior[at] != '"') return ended();
  const std::size_t close = string_end(interior, at);
  if (close >= interior.size()) return ended();
  std::string_view body = interior.substr(at + 1, close - at - 1);
  at = close + 1;
  return body;
}

Result<std::optional<ReplacementSlices>> read_fix_replacements(DocumentCursor& cursor) {
  // Turns a stop into an Error at once, so unlike the other entry readers this one returns
  // finished messages.
  auto fail = [&](const DocumentStop& stop) {
    return document_stop_error(stop, "fix replacements", cursor.text, stop.position);
  };
  DocumentRead<bool> more = next_entry(cursor);
  if (!more) return fail(more.error());
  if (!*more) return std::optional<ReplacementSlices>();
  std::optional<std::string_view> plan;
  ReplacementSlices entry;
  std::size_t next = 0;
  while (true) {
    DocumentRead<std::size_t> key = read_key(cursor, kReplacementKeys, next);
    if (!key) return fail(key.error());
    DocumentRead<std::string_view> value = read_string(cursor);
    if (!value) return fail(value.error());
    if (*key == 0) {
      plan = *value;
    } else {
      entry.doc = *value;
      entry.has_doc = true;
    }
    DocumentRead<bool> member = after_member(cursor);
    if (!member) return fail(member.error());
    if (!*member) break;
  }
  // named is needed for its effect on the cursor too: it stamps the position and finishes the
  // reading.
  if (!plan) return fail(named(cursor, StopKind::MissingKey, "plan").error());
  ++cursor.position;
  entry.plan = *plan;
  return std::optional<ReplacementSlices>(entry);
}

DocumentRead<CodeSlices> read_code_entry(DocumentCursor& cursor) {
  // Starts on the opening brace itself and leaves started alone, so it can also read an entry that
  // stands outside a list.
  if (!at(cursor, '{')) return missing(cursor, '{');
  ++cursor.position;
  std::optional<std::string_view> value;
  std::optional<std::string_view> name;
  CodeSlices entry;
  std::size_t next = 0;
  while (true) {
    DocumentRead<std::size_t> key = read_key(cursor, kCodeKeys, next);
    if (!key) return std::unexpected(key.error());
    DocumentRead<std::string_view> read;
    switch (*key) {
      case 0: read = read_word(cursor, "value"); break;
      case 1: read = read_word(cursor, "name"); break;
      case 3: read = read_string_array(cursor, "aliases"); break;
      // Group and doc may be empty or hold escapes, while value, name and the aliases must be
      // words. A new key needs a case in both switches, since the default below means doc alone.
      default: read = read_string(cursor); break;
    }
    if (!read) return std::unexpected(read.error());
    switch (*key) {
      case 0: value = *read; break;
      case 1: name = *read; break;
      case 2: entry.group = *read; break;
      case 3: entry.aliases = *read; break;
      default:
        entry.doc = *read;
        entry.has_doc = true;
        break;
    }
    DocumentRead<bool> member = after_member(cursor);
    if (!member) return std::unexpected(member.error());
    if (!*member) break;
  }
  if (!value) return named(cursor, StopKind::MissingKey, "value");
  if (!name) return named(cursor, StopKind::MissingKey, "name");
  ++cursor.position;
  entry.value = *value;
  entry.name = *name;
  return entry;
}

DocumentRead<std::optional<CodeSlices>> next_code_entry(DocumentCursor& cursor) {
  DocumentRead<bool> more = next_entry(cursor);
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::optional<CodeSlices>();
  // The entry is read from its "{".
  --cursor.position;
  DocumentRead<CodeSlices> entry = read_code_entry(cursor);
  if (!entry) {
    cursor.finished = true;
    return std::unexpected(entry.error());
  }
  return std::optional<CodeSlices>(*entry);
}

// Walks the interior that read_string_array returns. Start with at 0 and pass the same variable
// until nothing comes back.
std::optional<std::string_view> next_word(std::string_view interior, std::size_t& at) {
  // Words hold no quote: each runs to the next one.
  return next_pattern_body(interior, at);
}

}  // namespace kestrum::fix
