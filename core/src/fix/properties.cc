/*
 * Reads, checks and writes the "FIX:" metadata entries of a Field, from single tags to JSON lists
 * of identifier maps and direction rules. Setters that check their input finish doing so before
 * they call store, so a refused value leaves the earlier entry as it was, and an empty list
 * removes the entry. Readers find an entry by its exact key and parse its text anew on each call.
 * For component identifiers, resolve_identifiers turns spellings into child positions, and
 * set_identifiers turns positions into stored names.
 */
#include "kestrum/fix/properties.h"

#include <algorithm>
#include <array>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "kestrum/error/quoted.h"
#include "kestrum/error/rep.h"
#include "kestrum/error/try.h"
#include "kestrum/fix/document_cursor.h"
#include "kestrum/json/parser.h"
#include "kestrum/json/writer.h"
#include "kestrum/metadata/metadata.h"
#include "kestrum/regex/compiled.h"
#include "kestrum/regex/pattern.h"
#include "kestrum/string/expected_got.h"
#include "kestrum/string/fold.h"
#include "kestrum/string/trim.h"
#include "kestrum/xxhash/state.h"

namespace kestrum::fix {
namespace {

// Part of what defines an id: with another seed the same tag and name hash differently, so ids
// computed before a change would no longer match.
constexpr uint32_t kFixIdSeed = 0x4B454649;  // "KEFI"
constexpr std::size_t kMaxIdMapKey = 32;

std::string fix_key(std::string_view name) {
  std::string key = "FIX:";
  key.append(name);
  return key;
}

Text owned(std::string_view text) { return Text::copy_unchecked(text); }

// The setters write through here, which keeps the key prefix in one place. The value is not
// examined, so each caller has to finish its checks first.
Status store(Field& field, std::string_view name, std::string_view value) {
  KS_TRY(field::set_metadata_entry(field, fix_key(name), value));
  return ok();
}

// The result is discarded, so clearing a property succeeds whether or not an entry was there.
void remove(Field& field, std::string_view name) { (void)field::remove_field_metadata(field, fix_key(name)); }

std::string decimal(int64_t value) { return std::to_string(value); }

// Needs only a lower bound, because int32_t already limits the top. What passes is the same range,
// 1 to INT32_MAX, that parse_tag accepts when the entry is read back.
Status check_tag_value(std::string_view name, int32_t tag) {
  if (tag >= 1) return ok();
  return invalid_protocol_value(name, string::expected_got_message(kTagExpectation, decimal(tag)));
}

// The tag a "FIX:" key states, read in place: the key is canonical as
// built, so the entry is found by its exact bytes without a copy.
Result<std::optional<int32_t>> read_tag_entry(const Field& field, std::string_view name, bool signed_ok = false) {
  // A name may hold at most 28 bytes, the 32 of the buffer less four for the prefix; the callers
  // pass "tag" and "counter".
  char key[32] = {'F', 'I', 'X', ':'};
  std::copy(name.begin(), name.end(), key + 4);
  const metadata::MetadataEntries& entries = field.metadata_map().entries();
  auto at = entries.find(std::string_view(key, 4 + name.size()));
  if (at == entries.end()) return std::optional<int32_t>();
  std::string_view stored = at->second.view();
  // A counter taken away may have been written by hand with a sign: the
  // sign must be followed by digits, and a minus never leaves a tag of 1 or
  // more. Every other reading, like the registry's and the wire's, takes
  // digits only.
  std::string_view digits = stored;
  if (signed_ok && (digits.starts_with('+') || digits.starts_with('-'))) digits.remove_prefix(1);
  // With signed_ok, "+7" gives 7, while "-7" ends as nullopt and so as an error. A bare "+" fails
  // too, because parse_tag is then handed empty text.
  std::optional<int32_t> tag = signed_ok && stored.starts_with('-') ? std::nullopt : parse_tag(digits);
  if (!tag) return expected_error(name, kTagExpectation, stored);
  return tag;
}

bool is_catalog_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

// "." and ".." consist of allowed characters but have a special meaning in paths, so they need a
// test of their own.
bool is_catalog_name(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return false;
  return std::ranges::all_of(text, is_catalog_char);
}

// Nothing is escaped, so an item holding the separator would later split in two. The nulls and
// branches setters refuse a comma in any item before they join.
std::string join(std::span<const Text> items, char separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(separator);
    out.append(items[i].view());
  }
  return out;
}

Error idmap_error(std::string reason) {
  return Error::parse("fix idmap", 0, owned(reason));
}

Error directions_error(std::string reason) {
  return Error::parse("fix directions", 0, owned(reason));
}

}  // namespace

std::string fold_name(std::string_view name) { return string::fold_ascii_spelling(name); }

// The range test runs after every digit, so the int64_t cannot overflow however long the text is.
// Leading zeros are accepted: "007" gives 7, while "0" and "2147483648" give nullopt.
std::optional<int32_t> parse_tag(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > INT32_MAX) return std::nullopt;
  }
  if (value < 1) return std::nullopt;
  return static_cast<int32_t>(value);
}

Error invalid_protocol_value(std::string_view name, std::string_view reason) {
  return Error::invalid_metadata_value(owned(fix_key(name)), owned(reason));
}

Error expected_error(std::string_view name, std::string_view expectation, std::string_view offending) {
  return invalid_protocol_value(name, string::expected_got_message(expectation, quoted(offending)));
}

// Begins with a comma, so it can only follow an earlier member of an object still open in out, as
// "patterns" follows "code" in set_fix_directions. The name is written without escaping and must
// not need any.
void write_string_list_member(std::string& out, std::string_view name, std::span<const Text> texts) {
  out.append(",\"").append(name).append("\":[");
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::write_json_string(out, texts[i].view());
  }
  out.push_back(']');
}

std::optional<Text> fix_entry(const Field& field, std::string_view name) {
  // The key "FIX:" + name is canonical as built: read in place.
  const metadata::MetadataEntries& entries = field.metadata_map().entries();
  if (entries.empty()) return std::nullopt;
  char key[64] = {'F', 'I', 'X', ':'};
  // The buffer leaves 60 bytes for the name. A longer one goes through metadata_get_text, since
  // copying it would run past the end of key.
  if (name.size() > sizeof key - 4)
    return metadata::metadata_get_text(field.metadata_map(), metadata::UriScheme(metadata::KnownScheme::Fix), name);
  std::copy(name.begin(), name.end(), key + 4);
  auto at = entries.find(std::string_view(key, 4 + name.size()));
  if (at == entries.end()) return std::nullopt;
  return at->second;
}

Result<std::optional<int32_t>> fix_tag(const Field& field) { return read_tag_entry(field, "tag"); }
// Signs are not accepted here, so a counter stored as "+7" is an error to read, yet
// remove_fix_counter can still take it away.
Result<std::optional<int32_t>> fix_counter(const Field& field) { return read_tag_entry(field, "counter"); }

// Hashes the tag and then the folded name with 32-bit xxHash, so spellings that fold alike share
// one id under the same tag. The order and width of the hashed bytes are part of the result and
// must stay fixed.
Result<uint32_t> fix_id(int32_t tag, std::string_view name) {
  if (tag < 1) return invalid_protocol_value("tag", string::expected_got_message("a positive FIX tag", decimal(tag)));
  xxhash::Xxh32State state(kFixIdSeed);
  auto bits = static_cast<uint32_t>(tag);
  // Lowest byte first, shifted out by hand so that the id does not depend on the machine's byte
  // order: tag 263 is hashed as 07 01 00 00.
  std::array<char, 4> bytes{static_cast<char>(bits & 0xFF), static_cast<char>((bits >> 8) & 0xFF),
                            static_cast<char>((bits >> 16) & 0xFF), static_cast<char>(bits >> 24)};
  state.write(std::string_view(bytes.data(), bytes.size()));
  state.write(fold_name(name));
  return state.finish();
}

Result<std::optional<int32_t>> fix_field_id(const Field& field) {
  KS_ASSIGN_OR_RETURN(std::optional<int32_t> tag, fix_tag(field));
  // A field without a tag has no id, which is not a failure; a malformed tag has already returned
  // its error above.
  if (!tag) return std::optional<int32_t>();
  KS_ASSIGN_OR_RETURN(uint32_t id, fix_id(*tag, field.name().view()));
  // The same 32 bits read as signed, so ids from 2^31 up come out negative: 4294967295 becomes -1.
  return std::optional<int32_t>(static_cast<int32_t>(id));
}

Status set_fix_tag(Field& field, int32_t tag) {
  KS_TRY(check_tag_value("tag", tag));
  return store(field, "tag", decimal(tag));
}

Status set_fix_counter(Field& field, int32_t counter) {
  KS_TRY(check_tag_value("counter", counter));
  return store(field, "counter", decimal(counter));
}

// Reads before it removes, so that the old value can be returned. A counter that cannot be read
// gives an error and stays in the metadata.
Result<std::optional<int32_t>> remove_fix_counter(Field& field) {
  KS_ASSIGN_OR_RETURN(std::optional<int32_t> counter, read_tag_entry(field, "counter", true));
  if (counter) remove(field, "counter");
  return counter;
}

// The check sees the text as given, but the stored form is lower case: "Trade_Core" is kept as
// "trade_core".
Status set_catalog_name_key(Field& field, std::string_view name, std::string_view text) {
  if (!is_catalog_name(text))
    return expected_error(name, "a nonempty catalog name of ASCII letters, digits, underscore, hyphen or dot", text);
  return store(field, name, string::ascii_lowercase(text));
}

Status set_fix_msgtype(Field& field, std::string_view text) {
  bool control = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The test for the C1 controls looks only at the upper limit of the second byte, because in
    // valid UTF-8 a byte after C2 is at least 0x80. So C2 85 is refused and C2 A0, the no-break
    // space, passes.
    auto b = static_cast<unsigned char>(text[i]);
    // U+0080 to U+009F are the two bytes C2 80 to C2 9F in UTF-8.
    if (b < 0x20 || b == 0x7F ||
        (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F)) {
      control = true;
      break;
    }
  }
  if (text.empty() || control)
    return invalid_protocol_value("msgtype", "expected nonempty message-code text without control characters");
  return store(field, "msgtype", text);
}

bool is_message_category(std::string_view text) noexcept {
  // Must stay in ascending byte order, since binary_search can miss an entry that is out of place.
  // The size must equal the number of names: a larger one would leave empty views at the end and
  // break that order. Matching is exact, so "trad" is not a category.
  static constexpr std::array<std::string_view, 22> kCategories = {
      "ACCT", "ALLO", "BOOK", "CERT", "COLL", "COMM", "CONF", "EXEC", "MKST", "ORDR", "PAYM",
      "POSN", "PRTY", "QUOT", "REGI", "RISK", "SECU", "SESS", "SETL", "STRM", "TRAD", "UNKN"};
  return std::ranges::binary_search(kCategories, text);
}

Status set_fix_msgcat(Field& field, std::string_view text) {
  if (!is_message_category(text)) return expected_error("msgcat", "one fixed FIX message category", text);
  return store(field, "msgcat", text);
}

// True is expressed by the absence of the entry, and the only value written is "false". A reader
// therefore has to take a missing "transient" as true.
Status set_fix_transient(Field& field, bool transient) {
  if (transient) {
    remove(field, "transient");
    return ok();
  }
  return store(field, "transient", "false");
}

Status check_definition_name(std::string_view text) {
  if (is_catalog_name(text)) return ok();
  return Error::invalid_record(
      owned(text),
      Text::from_static("expected a nonempty ASCII definition name containing letters, digits, underscore, hyphen, or dot"));
}

// Empty text clears the entry instead of failing the name check. Unlike set_catalog_name_key, this
// keeps the letter case it was given.
Status set_fix_codeset(Field& field, std::string_view text) {
  if (text.empty()) {
    remove(field, "codeset");
    return ok();
  }
  KS_TRY(check_definition_name(text));
  return store(field, "codeset", text);
}

// ---- Lists -----------------------------------------------------------------------------

Result<std::vector<int32_t>> fix_alternate_tags(const Field& field) {
  std::vector<int32_t> tags;
  std::optional<Text> stored = fix_entry(field, "tags");
  if (!stored) return tags;
  std::string_view text = stored->view();
  auto malformed = [&] { return expected_error("tags", "a JSON array of FIX tags", text); };
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return malformed();
  std::string_view body = text.substr(1, text.size() - 2);
  std::unordered_set<int32_t> seen;
  // Zeros and repeats are only noted during the loop, so that a syntax fault further on takes
  // precedence: "[0,x]" is reported as malformed, "[0]" as a bad tag. When both are noted, as in
  // "[0,0]", the zero is reported.
  bool zero = false;
  std::optional<int32_t> repeat;
  // "[]" skips the loop and gives no tags, the same result as a missing entry, although
  // set_fix_tags removes the entry rather than writing "[]".
  while (!body.empty()) {
    std::size_t comma = body.find(',');
    std::string_view number = body.substr(0, comma);
    // JSON numbers have no leading zeros, so "07" is malformed here although parse_tag would read
    // it as 7. An empty number catches "[,7]" and "[7,,8]".
    if (number.empty() || (number.size() > 1 && number.front() == '0')) return malformed();
    int64_t value = 0;
    for (char c : number) {
      // Spaces are refused along with everything else that is not a digit, so "[7, 8]" fails while
      // "[7,8]" is read.
      if (c < '0' || c > '9') return malformed();
      value = value * 10 + (c - '0');
      if (value > INT32_MAX) return malformed();
    }
    if (value == 0) zero = true;
    auto tag = static_cast<int32_t>(value);
    if (!seen.insert(tag).second && !repeat) repeat = tag;
    tags.push_back(tag);
    if (comma == std::string_view::npos) break;
    body.remove_prefix(comma + 1);
    // A comma was just removed, so an empty body means a trailing one, as in "[7,]". Without this
    // test the loop would simply end and accept it.
    if (body.empty()) return malformed();
  }
  if (zero) return expected_error("tags", kTagExpectation, text);
  if (repeat) return expected_error("tags", "each tag once", text);
  return tags;
}

Status set_fix_tags(Field& field, std::span<const int32_t> tags) {
  if (tags.empty()) {
    remove(field, "tags");
    return ok();
  }
  for (int32_t tag : tags) KS_TRY(check_tag_value("tags", tag));
  std::unordered_set<int32_t> seen;
  // Written without spaces, the only form fix_alternate_tags reads back: tags 5 and 12 become
  // "[5,12]". The caller's order is kept.
  std::string out = "[";
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (!seen.insert(tags[i]).second)
      return invalid_protocol_value("tags", "expected each tag once, got " + decimal(tags[i]) + " twice");
    if (i > 0) out.push_back(',');
    out.append(decimal(tags[i]));
  }
  out.push_back(']');
  return store(field, "tags", out);
}

// The call inside goes to the overload that takes a cursor, so this is not recursion. That
// overload yields the interior of the array, which next_word then walks word by word.
std::optional<std::vector<Text>> read_string_array(std::string_view text) {
  DocumentCursor cursor(text);
  DocumentRead<std::string_view> interior = read_string_array(cursor, "names");
  // The array has to reach the end of the text; anything the cursor has not consumed makes the
  // whole value unreadable instead of being dropped.
  if (!interior || cursor.position != text.size()) return std::nullopt;
  std::vector<Text> items;
  std::size_t at = 0;
  while (std::optional<std::string_view> word = next_word(*interior, at)) items.push_back(Text::copy_unchecked(*word));
  return items;
}

// A malformed entry gives an empty list, just like a missing one. Code that must tell the two
// apart has to call check_fix_names.
std::vector<Text> fix_names(const Field& field) {
  std::optional<Text> stored = fix_entry(field, "names");
  if (!stored) return {};
  return read_string_array(stored->view()).value_or(std::vector<Text>());
}

// Applies the repeat rule of set_fix_names to text that is already stored: names are compared in
// ASCII lower case, so "Side" and "SIDE" count as one name given twice.
Status check_fix_names(const Field& field) {
  std::optional<Text> stored = fix_entry(field, "names");
  if (!stored) return ok();
  std::optional<std::vector<Text>> names = read_string_array(stored->view());
  if (!names) return expected_error("names", "a JSON array of names", stored->view());
  std::unordered_set<std::string> seen;
  for (const Text& name : *names)
    if (!seen.insert(string::ascii_lowercase(name.view())).second)
      return expected_error("names", "each name once", stored->view());
  return ok();
}

// Text that passes can stand between JSON quotes unchanged, which is what lets set_fix_names
// append names without escaping. The cast to unsigned char keeps bytes from 0x80 up, as in UTF-8
// names, from looking like control characters where char is signed.
bool is_fix_word(std::string_view text) noexcept {
  return !text.empty() && std::ranges::none_of(text, [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\';
  });
}

Status set_fix_names(Field& field, std::span<const Text> names) {
  if (names.empty()) {
    remove(field, "names");
    return ok();
  }
  for (const Text& name : names) {
    std::string_view text = name.view();
    if (!is_fix_word(text))
      return expected_error("names", "a non-empty name without a quote, a backslash or a control character", text);
  }
  std::unordered_set<std::string> seen;
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!seen.insert(string::ascii_lowercase(names[i].view())).second)
      return invalid_protocol_value("names", "expected each name once, got " + quoted(names[i].view()) + " twice");
    if (i > 0) out.push_back(',');
    out.push_back('"');
    out.append(names[i].view());
    out.push_back('"');
  }
  out.push_back(']');
  return store(field, "names", out);
}

// Empty pieces are dropped: "a,,b," gives "a" and "b", and empty text gives nothing.
std::vector<Text> split_pieces(std::string_view text) {
  std::vector<Text> pieces;
  while (true) {
    std::size_t comma = text.find(',');
    // When no comma is left, comma is npos and substr takes the whole rest, so the last piece is
    // handled before the loop breaks.
    std::string_view piece = text.substr(0, comma);
    if (!piece.empty()) pieces.push_back(owned(piece));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return pieces;
}

// Keeps the empty pieces that split_pieces drops: "a,,b," gives "a", "", "b" and "", and empty
// text gives one empty piece.
std::vector<Text> split_every_piece(std::string_view text) {
  std::vector<Text> pieces;
  while (true) {
    std::size_t comma = text.find(',');
    pieces.push_back(owned(text.substr(0, comma)));
    if (comma == std::string_view::npos) return pieces;
    text.remove_prefix(comma + 1);
  }
}

// An empty spelling is allowed, unlike an empty dialect. The spellings "" and "NA" are joined as
// ",NA", which split_every_piece takes apart correctly while split_pieces would lose the first.
Status set_fix_nulls(Field& field, std::span<const Text> spellings) {
  if (spellings.empty()) {
    remove(field, "nulls");
    return ok();
  }
  std::unordered_set<std::string> seen;
  for (const Text& spelling : spellings) {
    std::string_view text = spelling.view();
    if (text.find(',') != std::string_view::npos) return expected_error("nulls", "a spelling without ','", text);
    if (!seen.insert(string::ascii_lowercase(text)).second)
      return invalid_protocol_value("nulls", "expected each spelling once, got " + quoted(text) + " twice");
  }
  return store(field, "nulls", join(spellings, ','));
}

Status set_fix_branches(Field& field, std::span<const Text> dialects) {
  if (dialects.empty()) {
    remove(field, "branches");
    return ok();
  }
  std::unordered_set<std::string_view> seen;
  std::vector<Text> folded_names;  // keeps the folded keys alive
  std::vector<Text> accepted;
  for (const Text& dialect : dialects) {
    std::string_view text = dialect.view();
    if (text.empty()) return invalid_protocol_value("branches", "expected a non-empty dialect, got \"\"");
    if (text.find(',') != std::string_view::npos) return expected_error("branches", "a dialect without ','", text);
    folded_names.push_back(string::fold_spelling(text));
  }
  // A separate pass, because seen holds views into folded_names: they are taken only once that
  // vector has stopped growing, so no reallocation can move the text under them.
  for (std::size_t i = 0; i < dialects.size(); ++i) {
    // Dialects that fold alike are merged without an error, unlike repeated names or null
    // spellings. The first one wins, and it is stored in lower case rather than in its folded
    // form.
    if (seen.insert(folded_names[i].view()).second) accepted.push_back(owned(string::ascii_lowercase(dialects[i].view())));
  }
  // Sorting makes the stored text independent of the order given: "B" and "a" are stored as "a,b".
  std::ranges::sort(accepted, [](const Text& a, const Text& b) { return a.view() < b.view(); });
  return store(field, "branches", join(accepted, ','));
}

bool has_dialect(const Field& field, std::string_view dialect) {
  std::optional<Text> stored = fix_entry(field, "branches");
  if (!stored) return false;
  return std::ranges::any_of(split_pieces(stored->view()),
                             [&](const Text& piece) { return string::compare_names_loosely(piece.view(), dialect); });
}

// A dialect already present under the loose comparison leaves the entry untouched. Otherwise the
// whole list is rebuilt through set_fix_branches, which checks the newcomer and sorts again, so
// adding "B" to "a,c" stores "a,b,c".
Status add_dialect(Field& field, std::string_view dialect) {
  if (has_dialect(field, dialect)) return ok();
  std::optional<Text> stored = fix_entry(field, "branches");
  std::vector<Text> names = stored ? split_pieces(stored->view()) : std::vector<Text>();
  names.push_back(owned(dialect));
  return set_fix_branches(field, names);
}

// ---- Identifier maps ---------------------------------------------------------------------

std::string_view idmap_name_text(IdMapName name) noexcept {
  // There is no default label, so a compiler can warn about an enumerator without a case. The
  // return after the switch serves only values outside the three.
  switch (name) {
    case IdMapName::AccountIds: return "accountids";
    case IdMapName::UserIds: return "userids";
    case IdMapName::AltIds: return "altids";
  }
  return "accountids";
}

// Surrounding white space and ASCII case are ignored, so " UserIDs " is accepted. The error quotes
// the text as it was given, before trimming.
Result<IdMapName> parse_idmap_name(std::string_view text) {
  std::string_view trimmed = string::trim_unicode_white_space(text);
  for (IdMapName name : {IdMapName::AccountIds, IdMapName::UserIds, IdMapName::AltIds}) {
    if (string::equal_ignoring_ascii_case(trimmed, idmap_name_text(name))) return name;
  }
  return idmap_error("expected \"map\" to be accountids, userids or altids, got " + quoted(text));
}

// Runs both when records are written and when they are read, so both directions keep the same
// rules. Keys are not converted: "ab1" is refused, not raised to "AB1".
Status check_idmap_record(const IdMapRecord& record) {
  std::string_view key = record.key.view();
  bool key_ok = !key.empty() && key.size() <= kMaxIdMapKey &&
                std::ranges::all_of(key, [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
  if (!key_ok)
    return idmap_error("expected \"key\" to be 1 to " + decimal(kMaxIdMapKey) +
                       " upper-case ASCII letters or digits, got " + quoted(key));
  // The other two maps follow in any case, so stating it there is refused instead of ignored. A
  // false follow passes for every map.
  if (record.follow && record.map != IdMapName::AltIds)
    return idmap_error(std::string("expected \"follow\" on altids only, ")
                           .append(idmap_name_text(record.map))
                           .append(" always follows"));
  if (record.role) {
    std::string_view role = record.role->view();
    bool role_ok = !role.empty() && std::ranges::all_of(role, [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
    if (!role_ok) return idmap_error("expected \"role\" to be a PartyRole code, got " + quoted(role));
  }
  return ok();
}

Status set_fix_idmap(Field& field, std::span<const IdMapRecord> records) {
  if (records.empty()) {
    remove(field, "idmap");
    return ok();
  }
  for (const IdMapRecord& record : records) KS_TRY(check_idmap_record(record));
  std::unordered_set<std::string> seen;
  std::string out = "[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    const IdMapRecord& record = records[i];
    // Repeats are judged by map and key together, so "userids:A1" and "altids:A1" can stand side
    // by side. The joined form is unambiguous because a checked key cannot hold a colon.
    std::string stated = std::string(idmap_name_text(record.map)).append(":").append(record.key.view());
    if (!seen.insert(stated).second) return idmap_error("expected each key once, " + stated + " is stated twice");
    if (i > 0) out.push_back(',');
    out.append("{\"map\":");
    json::write_json_string(out, idmap_name_text(record.map));
    out.append(",\"key\":");
    json::write_json_string(out, record.key.view());
    // A false follow is written by leaving the member out, which read_idmap_record turns back into
    // false.
    if (record.follow) out.append(",\"follow\":true");
    if (record.role) {
      out.append(",\"role\":");
      json::write_json_string(out, record.role->view());
    }
    out.push_back('}');
  }
  out.push_back(']');
  return store(field, "idmap", out);
}

IdMapReading& set_idmap_map(IdMapReading& entry, Text map) {
  entry.map = std::move(map);
  return entry;
}

Result<std::optional<IdMapRecord>> read_idmap_record(DocumentCursor& cursor) {
  DocumentRead<std::optional<IdMapSlices>> entry = read_idmap_entry(cursor);
  if (!entry) return document_stop_error(entry.error(), "fix idmap", cursor.text, entry.error().position);
  // No entry and no error means that the array has ended; read_fix_idmap stops its loop on this.
  if (!*entry) return std::optional<IdMapRecord>();
  // A refused record finishes the reader as a syntax fault does.
  cursor.finished = true;
  const IdMapSlices& slices = **entry;
  // Map and key are both required, and map is tested first, so an entry lacking both is reported
  // for its map.
  for (auto [stated, name] : {std::pair{slices.map.has_value(), "map"}, std::pair{slices.key.has_value(), "key"}}) {
    if (!stated) return idmap_error(std::string("expected every entry to state ").append(name));
  }
  IdMapReading reading;
  set_idmap_map(reading, owned(*slices.map));
  IdMapRecord& record = reading.record;
  KS_ASSIGN_OR_RETURN(record.map, parse_idmap_name(reading.map->view()));
  record.key = owned(*slices.key);
  record.follow = slices.follow.value_or(false);
  if (slices.role) record.role = owned(*slices.role);
  KS_TRY(check_idmap_record(record));
  // Reached only when every check has passed. The early returns above leave the cursor marked as
  // finished, so clearing the mark any sooner would undo that for a refused record.
  cursor.finished = false;
  return std::optional<IdMapRecord>(std::move(record));
}

// All or nothing: the first error discards the records read so far.
Result<std::vector<IdMapRecord>> read_fix_idmap(std::string_view text) {
  DocumentCursor cursor(text);
  std::vector<IdMapRecord> records;
  while (true) {
    KS_ASSIGN_OR_RETURN(std::optional<IdMapRecord> record, read_idmap_record(cursor));
    if (!record) return records;
    records.push_back(std::move(*record));
  }
}

// ---- Direction rules ---------------------------------------------------------------------

Status compile_direction_pattern(std::string_view pattern) {
  if (pattern.empty()) return directions_error("expected every pattern to hold a byte regex, got an empty one");
  auto refused = [&](std::string_view message) {
    return directions_error("expected a valid byte regex, got " + quoted(pattern) + ": " + std::string(message));
  };
  // Three stages run in turn, the syntax check, the parse into a tree and the compilation, and
  // each can refuse a pattern that the one before let through. The compiled regex is then dropped,
  // since only the verdict is wanted.
  if (std::optional<std::string> problem = regex::regex_syntax_problem(pattern)) return refused(*problem);
  Result<regex::Pattern> tree = regex::parse_bounded_regex(pattern);
  if (!tree) return refused(tree.error().message());
  Result<regex::CompiledRegex> compiled = regex::compile_anchored(tree->root);
  if (!compiled) {
    const auto* invalid = error_as<errors::InvalidDataType>(compiled.error());
    return refused(invalid ? std::string(invalid->reason.view()) : compiled.error().message());
  }
  return ok();
}

Status set_fix_directions(Field& field, std::span<const DirectionRecord> records) {
  if (records.empty()) {
    remove(field, "directions");
    return ok();
  }
  std::unordered_map<std::string, std::string_view> earlier;  // folded code -> trimmed code
  // Repeats are looked for across the whole list first, so a repeated code is reported before a
  // bad code or pattern in any record.
  for (const DirectionRecord& record : records) {
    std::string_view trimmed = string::trim_unicode_white_space(record.code.view());
    // emplace leaves an existing entry alone, so on a repeat at->second is still the first code.
    // With "B" and then " B ", trimming makes both keys equal and the message names the two
    // spellings.
    auto [at, fresh] = earlier.emplace(string::fold_spelling(trimmed).to_string(), trimmed);
    if (!fresh)
      return directions_error("expected each code once, got " + quoted(record.code.view()) + " naming " +
                              quoted(at->second) + " twice");
  }
  std::string out = "[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    const DirectionRecord& record = records[i];
    std::string_view code = record.code.view();
    bool code_ok = !code.empty() && std::ranges::none_of(code, [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\';
    });
    if (!code_ok)
      return directions_error(
          "expected \"code\" to hold a non-empty word without quote, backslash or control character, got " +
          quoted(code));
    if (record.patterns.empty())
      return directions_error("expected every entry to state at least one pattern, " + quoted(code) + " states none");
    for (const Text& pattern : record.patterns) KS_TRY(compile_direction_pattern(pattern.view()));
    if (i > 0) out.push_back(',');
    out.append("{\"code\":");
    // The code is written as given, surrounding spaces included; trimming served only the
    // comparison above.
    json::write_json_string(out, code);
    write_string_list_member(out, "patterns", record.patterns);
    out.push_back('}');
  }
  out.push_back(']');
  return store(field, "directions", out);
}

// One faulty entry fails the whole read and discards the records collected before it.
Result<std::vector<DirectionRecord>> read_fix_directions(std::string_view text) {
  DocumentCursor cursor(text);
  std::vector<DirectionRecord> records;
  while (true) {
    DocumentRead<std::optional<DirectionSlices>> entry = read_direction_entry(cursor);
    if (!entry) return document_stop_error(entry.error(), "fix directions", text, entry.error().position);
    if (!*entry) return records;
    records.push_back(direction_record(**entry));
  }
}

DirectionRecord direction_record(const DirectionSlices& entry) {
  DirectionRecord record{owned(entry.code), {}};
  std::size_t at = 0;
  while (std::optional<std::string_view> body = next_pattern_body(entry.patterns, at)) {
    Result<Text> pattern = read_document_text("fix directions", "patterns", *body);
    // A pattern that cannot be decoded is kept as its raw body, so this conversion cannot fail and
    // the record has as many patterns as the entry.
    record.patterns.push_back(pattern ? std::move(*pattern) : owned(*body));
  }
  return record;
}

Result<std::vector<ReplacementRecord>> read_fix_replacement_records(std::string_view text) {
  DocumentCursor cursor(text);
  std::vector<ReplacementRecord> records;
  while (true) {
    KS_ASSIGN_OR_RETURN(std::optional<ReplacementSlices> entry, read_fix_replacements(cursor));
    if (!entry) return records;
    ReplacementRecord record;
    KS_ASSIGN_OR_RETURN(record.plan, read_document_text("fix replacements", "plan", entry->plan));
    // Without has_doc the slice is not read and the record keeps its default doc, so a missing doc
    // is not decoded as if it were empty text.
    if (entry->has_doc) {
      KS_ASSIGN_OR_RETURN(Text doc, read_document_text("fix replacements", "doc", entry->doc));
      record.doc = std::move(doc);
    }
    records.push_back(std::move(record));
  }
}

// ---- Component identifiers -----------------------------------------------------------

namespace {

// Names the place as an index into the caller's spellings, counted from zero: the third one for a
// field named Parties is reported at Parties.fix:identifiers[2].
Error identifier_error(const Field& field, std::string_view description, std::size_t position,
                       std::string_view spelling) {
  std::string expectation(description);
  expectation.append(" at ").append(field.name().view()).append(".fix:identifiers[").append(decimal(position));
  expectation.push_back(']');
  return expected_error("identifiers", expectation, spelling);
}

// The children by folded name and alternate name, and, once a spelling is a
// tag, by tag and alternate tag.
struct MemberIndex {
  // Borrowed, not copied, so the field that owns these children has to outlive the index.
  std::span<const Field> children;
  // A child is listed twice under one key when an alternate name folds to the same text as its
  // name; matches removes such repeats.
  std::unordered_map<std::string, std::vector<std::size_t>> by_name;
  // Unset means not built yet, which differs from a built map that is empty because no child has a
  // tag.
  std::optional<std::unordered_map<int32_t, std::vector<std::size_t>>> by_tag;

  explicit MemberIndex(std::span<const Field> members) : children(members) {
    for (std::size_t i = 0; i < children.size(); ++i) {
      by_name[string::fold_spelling(children[i].name().view()).to_string()].push_back(i);
      // An unreadable "names" entry adds no aliases and raises no error here, whereas an
      // unreadable tag makes index_tags fail.
      for (const Text& alias : fix_names(children[i])) by_name[string::fold_spelling(alias.view()).to_string()].push_back(i);
    }
  }

  Status index_tags() {
    if (by_tag) return ok();
    // Filled locally and moved into by_tag only at the end, so an error halfway leaves by_tag
    // unset instead of partly filled.
    std::unordered_map<int32_t, std::vector<std::size_t>> tags;
    for (std::size_t i = 0; i < children.size(); ++i) {
      KS_ASSIGN_OR_RETURN(std::optional<int32_t> tag, fix_tag(children[i]));
      if (tag) tags[*tag].push_back(i);
      KS_ASSIGN_OR_RETURN(std::vector<int32_t> alternates, fix_alternate_tags(children[i]));
      for (int32_t alternate : alternates) tags[alternate].push_back(i);
    }
    by_tag = std::move(tags);
    return ok();
  }

  // The distinct children a spelling names, in child order.
  Result<std::vector<std::size_t>> matches(std::string_view spelling) {
    std::vector<std::size_t> found;
    if (auto at = by_name.find(string::fold_spelling(spelling).to_string()); at != by_name.end()) found = at->second;
    // Tag hits are added to the name hits, not used in their place. The spelling "35" finds both a
    // child named "35" and a child with tag 35, and if those are two children the caller reports
    // it as ambiguous.
    if (std::optional<int32_t> tag = parse_tag(spelling)) {
      KS_TRY(index_tags());
      if (auto at = by_tag->find(*tag); at != by_tag->end()) found.insert(found.end(), at->second.begin(), at->second.end());
    }
    // unique removes only neighbouring repeats, so sorting has to come first: {2, 0, 2} becomes
    // {0, 2, 2} and then {0, 2}.
    std::ranges::sort(found);
    auto [first, last] = std::ranges::unique(found);
    found.erase(first, last);
    return found;
  }
};

}  // namespace

Result<std::vector<std::size_t>> resolve_identifiers(const Field& field, std::span<const Text> spellings) {
  std::vector<std::size_t> chosen;
  // No spellings means no members, whatever the field's type; the Struct requirement applies only
  // once a spelling is given.
  if (spellings.empty()) return chosen;
  bool is_struct = field.dtype().tag() == datatype::DataTypeKindTag::Struct;
  std::optional<MemberIndex> index;
  std::unordered_set<std::size_t> taken;
  for (std::size_t i = 0; i < spellings.size(); ++i) {
    std::string_view spelling = spellings[i].view();
    if (spelling.empty() || spelling.find(',') != std::string_view::npos)
      return identifier_error(field, "a nonempty member spelling without a comma", i, spelling);
    if (!is_struct) return identifier_error(field, "a Struct component declaring its own scalar members", i, spelling);
    // Built for the first spelling that gets this far and shared by the rest, so the children's
    // names are folded only once.
    if (!index) index.emplace(field.dtype().struct_fields());
    KS_ASSIGN_OR_RETURN(std::vector<std::size_t> found, index->matches(spelling));
    if (found.empty()) return identifier_error(field, "an existing direct scalar member", i, spelling);
    const Field& member = index->children[found.front()];
    // This test and the name test below look at the first match only and come before the test for
    // several matches, so an ambiguous spelling whose first match is nested is reported as nested.
    if (member.dtype().is_nested())
      return identifier_error(field, "a direct scalar member, not a nested member", i, spelling);
    // The name ends up in the comma-separated text of set_identifiers, where an empty name or one
    // with a comma could not be told apart again.
    std::string_view name = member.name().view();
    if (name.empty() || name.find(',') != std::string_view::npos)
      return identifier_error(field, "a canonical member name without an empty element or comma", i, spelling);
    if (found.size() > 1) return identifier_error(field, "one unambiguous direct scalar member", i, spelling);
    // Compares positions rather than spellings, so naming one member by its name and again by its
    // tag, such as "Side" and "54", counts as a repeat.
    if (!taken.insert(found.front()).second)
      return identifier_error(field, "each identifier member exactly once", i, spelling);
    chosen.push_back(found.front());
  }
  // Puts the result in child order whatever order the spellings came in: matches at 3 and then 1
  // are returned as {1, 3}.
  std::ranges::sort(chosen);
  return chosen;
}

Status set_identifiers(Field& field, std::span<const std::size_t> positions) {
  if (positions.empty()) {
    remove(field, "identifiers");
    return ok();
  }
  // Positions are used as direct indexes into these children, so they must come from this same
  // field with its children unchanged, as resolve_identifiers returns them.
  std::span<const Field> children = field.dtype().struct_fields();
  std::string out;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    if (i > 0) out.push_back(',');
    // Stores the member's own name, so a member chosen by an alias or a tag is recorded under its
    // name.
    out.append(children[positions[i]].name().view());
  }
  return store(field, "identifiers", out);
}

}  // namespace kestrum::fix
