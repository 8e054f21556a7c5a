/*
 * Locates the key=value frame inside a captured line, walks its fields to collect evidence, and
 * turns that into one MIME type or message type. Both public answers start from
 * analyse_captured_line, which scans the whole line for a msgtype key, then takes the frame's
 * start and separator from locate_line_frame and reads field by field. Keys are recognised in two
 * ways: backwards from a "=", over a narrow set of key bytes, and forwards from a field's start,
 * where blanks and square brackets may stand in a name too. Results are offsets or views into the
 * caller's line, which must outlive them.
 */
#include "kestrum/mime_type/captured_line.h"

#include <array>
#include <cstdint>
#include <utility>

namespace kestrum::mime_type {
namespace {

constexpr char kSoh = '\x01';

bool is_white(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Bytes a key is made of, walking back from its "=".
bool is_key_byte(char c) noexcept { return is_letter(c) || is_digit(c) || c == '-' || c == '.' || c == '_'; }

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A tag: decimal digits whose value fits a signed 32-bit integer.
std::optional<int32_t> read_tag(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
    // Checked after each digit, so `value` is at most INT32_MAX before the next multiplication and
    // the 64-bit sum cannot overflow. "2147483647" is a tag, "2147483648" is not, and "035" reads
    // as 35.
    if (value > INT32_MAX) return std::nullopt;
  }
  return static_cast<int32_t>(value);
}

// The key [start, end) when it is a tag or a name and may start there.
std::optional<LineKey> key_at(std::string_view line, std::size_t start, std::size_t end, bool marked) noexcept {
  if (start >= end) return std::nullopt;
  // A marked key is judged by what stands before its "#": in "|#35=D" the "|" is what allows the
  // key.
  std::size_t lead = marked ? start - 1 : start;
  if (!is_key_start(line, lead)) return std::nullopt;
  // The key lies within the line: its "=" is one of the line's bytes.
  std::string_view text(line.data() + start, end - start);
  LineKey key{.start = start, .end = end, .marked = marked};
  if (auto tag = read_tag(text)) {
    key.is_tag = true;
    key.tag = *tag;
    return key;
  }
  // Text that begins with a digit but is no tag, such as "35a" or a number too large, is refused
  // here rather than taken as a name.
  if (!is_letter(text.front()) && text.front() != '_') return std::nullopt;
  return key;
}

// The key at the "=" when the byte after it can start a value.
std::optional<LineKey> pair_key_at(std::string_view line, std::size_t equals) noexcept {
  std::size_t after = equals + 1;
  if (after >= line.size()) return std::nullopt;
  char c = line[after];
  // Quoted and empty values do not count as pairs when a frame is sought, so a markup attribute
  // such as v="4" cannot start one.
  if (c == '"' || c == '\'' || is_field_end(line, after)) return std::nullopt;
  return find_key_before_equals(line, equals);
}

std::size_t key_lead(const LineKey& key) noexcept { return key.marked ? key.start - 1 : key.start; }

bool is_name(const LineKey& key, std::string_view line, std::string_view name) noexcept {
  return !key.is_tag && ascii_iequals(key.text(line), name);
}

// Whether a key followed by its "=" starts exactly at `at`.
bool key_starts_at(std::string_view line, std::size_t at) noexcept {
  std::size_t i = at;
  if (i < line.size() && line[i] == '#') ++i;
  while (i < line.size() && is_key_byte(line[i])) ++i;
  if (i >= line.size() || line[i] != '=') return false;
  // The forward run must agree with the backward reading: the key found from the "=" has to begin
  // exactly at `at`, its "#" included.
  auto key = find_key_before_equals(line, i);
  return key && key_lead(*key) == at;
}

// The value of a "msgtype" key found by the pre-scan.
std::string_view msgtype_value(std::string_view line, std::size_t from) noexcept {
  static constexpr std::string_view kStops = "\x01\n\r),;<\\]^{|}";
  std::size_t j = from;
  while (j < line.size()) {
    char c = line[j];
    if (kStops.find(c) != std::string_view::npos) break;
    if (c == ' ' || c == '\t') {
      std::size_t k = j;
      while (k < line.size() && (line[k] == ' ' || line[k] == '\t')) ++k;
      // Blanks belong to the value unless a key follows them: "msgtype=New Order side=1" passes
      // the blank before "Order", stops at the one before "side=", and gives "New Order".
      if (k < line.size() && key_starts_at(line, k)) break;
      j = k;
      continue;
    }
    ++j;
  }
  while (j > from && (line[j - 1] == ' ' || line[j - 1] == '\t')) --j;
  return line.substr(from, j - from);
}

// Whether the line holds a JSON object or array: the first "{" before a
// double quote or "[" before a "{" (white space between allowed), with no
// "=" before it, whose bracket closes before the line ends.
bool holds_json(std::string_view line) noexcept {
  const std::size_t n = line.size();
  std::size_t open = n;
  for (std::size_t i = 0; i < n && open == n; ++i) {
    char c = line[i];
    if (c != '{' && c != '[') continue;
    std::size_t k = i + 1;
    while (k < n && is_white(line[k])) ++k;
    // A bracket that fails this test is passed over, so in "[12:00] {"a":1}" the "[" is skipped
    // and the "{" becomes the opening.
    if (k < n && line[k] == (c == '{' ? '"' : '{')) open = i;
  }
  if (open == n || line.substr(0, open).find('=') != std::string_view::npos) return false;
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = open; i < n; ++i) {
    char c = line[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped byte, so that an escaped quote does not end the string and expose
        // brackets inside it to the count.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // The scan began on the opening bracket, so the depth is at least one here and cannot wrap
      // below zero. Both bracket kinds share the one count.
      if (--depth == 0) return true;
    }
  }
  return false;
}

// What the scan for one separator kind found. `first` is the kind's earliest occurrence, even when
// a later one does the confirming, and it is set whenever `confirmed` is.
struct KindScan {
  FieldSeparator separator;
  std::optional<std::size_t> first;
  bool confirmed = false;
};

// Whether a separator of the kind starts in [from, limit).
bool separator_before(FieldSeparator separator, std::string_view line, std::size_t from, std::size_t limit) noexcept {
  // Clamped because the byte search below reads the line's memory directly.
  limit = std::min(limit, line.size());
  if (from >= limit) return false;
  switch (separator.kind) {
    case FieldSeparator::Kind::Byte:
      return __builtin_memchr(line.data() + from, separator.byte, limit - from) != nullptr;
    case FieldSeparator::Kind::SpelledSoh:
      for (std::size_t at = next_soh_lead(line, from, limit); at != std::string_view::npos;
           at = next_soh_lead(line, at + 1, limit)) {
        for (std::string_view spelling : kSohSpellings) {
          // Compared against the whole rest of the line, so a spelling that starts before `limit`
          // counts even if it runs past it.
          if (line.substr(at).starts_with(spelling)) return true;
        }
      }
      return false;
    case FieldSeparator::Kind::WhiteSpace:
      for (std::size_t at = from; at < limit; ++at)
        if (is_white(line[at])) return true;
      return false;
  }
  return true;
}

// Scans for the kind's first separator and a pair confirming it; a kind
// whose first separator cannot come before `limit` is left unscanned.
void scan_kind(std::string_view line, std::size_t from, KindScan& scan, std::size_t limit) noexcept {
  const std::size_t n = line.size();
  if (limit < n && !separator_before(scan.separator, line, from, limit)) return;
  std::size_t pos = from;
  while (pos < n) {
    auto [at, end] = next_field_separator(scan.separator, line, pos);
    if (at >= n) return;
    if (!scan.first) scan.first = at;
    // A separator that ends the line needs no pair after it: in "35=D|" the "|" at offset 4 ends
    // at the line's length of 5 and is confirmed.
    if (end >= n) {
      scan.confirmed = true;
      return;
    }
    std::size_t next = next_field_separator(scan.separator, line, end).first;
    if (read_line_pair(line, end, next)) {
      scan.confirmed = true;
      return;
    }
    // This occurrence was followed by no pair, so the next one is tried, while `first` keeps the
    // earliest offset.
    pos = end;
  }
}

// False for a field with no "=" at all. The field is passed as a view of its own, so its first
// byte counts as a place where a key may start.
bool field_has_unkeyed_equals_only(std::string_view field) noexcept {
  bool any = false;
  for (std::size_t i = field.find('='); i != std::string_view::npos; i = field.find('=', i + 1)) {
    any = true;
    if (find_key_before_equals(field, i)) return false;
  }
  return any;
}

}  // namespace

// The bytes the quick screens below read the spellings by.
static_assert([] {
  // A new spelling with another opening or closing byte stops the build here, because
  // spelled_soh_at and is_key_start would otherwise reject it before comparing it.
  for (std::string_view spelling : kSohSpellings) {
    char first = spelling.front(), last = spelling.back();
    if (first != '^' && first != '\\' && first != '<' && first != '{' && first != '\x04' && first != '\xE2')
      return false;
    if (last != 'A' && last != '1' && last != '>' && last != '}' && last != '\x03' && last != '\xA2' &&
        last != '\xAF')
      return false;
  }
  return true;
}());

std::size_t spelled_soh_at(std::string_view line, std::size_t at) noexcept {
  if (at >= line.size()) return 0;
  // Every spelling opens with "^", "\\", "<", "{", EOT or 0xE2: any other byte starts none.
  if (char c = line[at]; c != '^' && c != '\\' && c != '<' && c != '{' && c != '\x04' && c != '\xE2') return 0;
  std::string_view rest = line.substr(at);
  // The first match in table order gives the length, so the order matters if one spelling is a
  // prefix of another.
  for (std::string_view spelling : kSohSpellings) {
    if (rest.starts_with(spelling)) return spelling.size();
  }
  return 0;
}

bool is_field_end(std::string_view line, std::size_t at) noexcept {
  // The end of the line is not reported as a field end, so callers that walk a value test the
  // length themselves.
  if (at >= line.size()) return false;
  switch (line[at]) {
    case kSoh: case '\t': case '\n': case '\r': case ' ': case ')': case ',': case ';': case ']': case '|':
    case '}':
      return true;
    default:
      return spelled_soh_at(line, at) != 0;
  }
}

bool is_key_start(std::string_view line, std::size_t at) noexcept {
  if (at == 0) return true;
  if (at > line.size()) return false;
  switch (line[at - 1]) {
    case kSoh: case '\t': case ' ': case '(': case '>': case '[': case '{': case '|':
      return true;
    // These bytes may close a spelled-out SOH but are also ordinary text, so the full spelling is
    // compared below: "^A35=" allows a key at offset 2, "MA35=" does not.
    case 'A': case '1': case '}': case '\x03': case '\xA2': case '\xAF':
      break;
    default:
      // Every spelling closes with "A", "1", ">", "}", ETX, 0xA2 or 0xAF
      // (">" answered above).
      return false;
  }
  for (std::string_view spelling : kSohSpellings) {
    // The size test comes first because `at` minus a longer spelling would wrap around.
    if (at >= spelling.size() && line.substr(at - spelling.size(), spelling.size()) == spelling) return true;
  }
  return false;
}

std::optional<LineKey> find_key_before_equals(std::string_view line, std::size_t equals) noexcept {
  if (equals >= line.size() || line[equals] != '=') return std::nullopt;
  std::size_t i = equals;
  while (i > 0 && is_key_byte(line[i - 1])) --i;
  if (auto key = key_at(line, i, equals, false)) return key;
  if (i == 0) return std::nullopt;
  char stop = line[i - 1];
  if (stop == '#') return key_at(line, i, equals, true);
  // The walk back swallows the tail of a spelling made of key bytes. For "^A35=D" it stops at the
  // "^" with "A35", which may not start there, so the "A" is dropped and tag 35 remains. The next
  // line does the same for the three bytes "x01".
  if (stop == '^' && line[i] == 'A') return key_at(line, i + 1, equals, false);
  if (stop == '\\' && line.substr(i).starts_with("x01")) return key_at(line, i + 3, equals, false);
  return std::nullopt;
}

std::optional<LinePair> read_line_pair(std::string_view line, std::size_t start, std::size_t end) noexcept {
  end = std::min(end, line.size());
  std::size_t i = start;
  while (i < end && is_white(line[i])) ++i;
  bool marked = false;
  if (i < end && line[i] == '#') {
    marked = true;
    ++i;
  }
  // The search is cut at `end`, so a field without a "=" cannot borrow one from the field after
  // it.
  std::size_t equals = line.substr(0, end).find('=', i);
  if (equals == std::string_view::npos || equals == i) return std::nullopt;
  char first = line[i];
  if (!is_letter(first) && !is_digit(first) && first != '_') return std::nullopt;
  for (std::size_t k = i + 1; k < equals; ++k) {
    char c = line[k];
    if (!is_letter(c) && !is_digit(c) && c != ' ' && c != '-' && c != '.' && c != '[' && c != ']' && c != '_') {
      return std::nullopt;
    }
  }
  LinePair pair;
  pair.key.start = i;
  pair.key.end = equals;
  pair.key.marked = marked;
  // Only digits right up to the "=" make a tag: "35=D" has tag 35, while "35 =D" keeps a name key,
  // blank included.
  if (auto tag = read_tag(line.substr(i, equals - i))) {
    pair.key.is_tag = true;
    pair.key.tag = *tag;
  }
  // The value loses trailing blanks, "," and ";", and closing brackets that
  // close nothing opened inside it.
  std::size_t value_start = equals + 1;
  // `kept` is the end of the last bracket that closed one opened in the value, and trimming stops
  // there. For "f(x));" it is 4, so ";" and the second ")" go and "f(x)" stays. A value may be
  // trimmed to nothing and still give a pair.
  std::size_t kept = value_start;
  std::array<int, 3> depth{};  // (), [], {}
  for (std::size_t k = value_start; k < end; ++k) {
    switch (line[k]) {
      case '(': ++depth[0]; break;
      case '[': ++depth[1]; break;
      case '{': ++depth[2]; break;
      case ')': if (depth[0] > 0) { --depth[0]; kept = k + 1; } break;
      case ']': if (depth[1] > 0) { --depth[1]; kept = k + 1; } break;
      case '}': if (depth[2] > 0) { --depth[2]; kept = k + 1; } break;
      default: break;
    }
  }
  std::size_t value_end = end;
  while (value_end > kept) {
    char c = line[value_end - 1];
    if (c != '\t' && c != '\n' && c != '\r' && c != ' ' && c != ',' && c != ';' && c != ')' && c != ']' &&
        c != '}') {
      break;
    }
    --value_end;
  }
  pair.value_start = value_start;
  pair.value_end = value_end;
  return pair;
}

std::optional<LineFrame> locate_line_frame(std::string_view line) noexcept {
  std::optional<LineFrame> frame;
  bool moved_to_35 = false;
  for (std::size_t eq = line.find('='); eq != std::string_view::npos; eq = line.find('=', eq + 1)) {
    auto key = pair_key_at(line, eq);
    if (!key) continue;
    // Tag 8 overrides every earlier choice and ends the search: "seq=7 8=FIX.4.4|35=D|" first puts
    // the start at 0 for "seq", then moves it to 6.
    if (key->is_tag && key->tag == 8) {
      frame = LineFrame{.start = key_lead(*key), .separator = {}, .numeric = true, .at_begin_string = true};
      break;
    }
    if (!frame) frame = LineFrame{.start = key_lead(*key), .separator = {}, .numeric = key->is_tag};
    // Without a tag 8, the first tag 35 takes the start from whatever key came earlier. Later ones
    // leave it alone.
    if (key->is_tag && key->tag == 35 && !moved_to_35) {
      moved_to_35 = true;
      frame->start = key_lead(*key);
      frame->numeric = true;
    }
  }
  if (!frame) return std::nullopt;

  // The separator: of the kinds confirmed by a pair after one of their
  // occurrences, the one met first.
  std::array<KindScan, 4> kinds = {
      KindScan{.separator = {FieldSeparator::Kind::Byte, kSoh}, .first = std::nullopt, .confirmed = false},
      KindScan{.separator = {FieldSeparator::Kind::Byte, '|'}, .first = std::nullopt, .confirmed = false},
      KindScan{.separator = {FieldSeparator::Kind::SpelledSoh, kSoh}, .first = std::nullopt, .confirmed = false},
      KindScan{.separator = {FieldSeparator::Kind::WhiteSpace, kSoh}, .first = std::nullopt, .confirmed = false},
  };
  const KindScan* best = nullptr;
  for (KindScan& kind : kinds) {
    // Only a kind met strictly before the best so far can replace it.
    scan_kind(line, frame->start, kind, best ? *best->first : line.size());
    // On "8=FIX.4.4|58=a b|" the pipe is confirmed at offset 9, so the blank further on, inside a
    // value, cannot win. A tie would leave the earlier kind in the array.
    if (kind.confirmed && (!best || *kind.first < *best->first)) best = &kind;
  }
  frame->separator = best ? best->separator : FieldSeparator{FieldSeparator::Kind::WhiteSpace, kSoh};

  // A frame may start earlier: fields whose "=" carry no key belong to it.
  if (frame->separator.kind != FieldSeparator::Kind::WhiteSpace) {
    while (frame->start > 0) {
      auto sep = last_field_separator(frame->separator, line, frame->start);
      // The separator must touch the frame's start, otherwise other text lies between and the
      // frame is not extended. Each turn moves the start to a lower offset, so the loop ends.
      if (!sep || sep->first + sep->second != frame->start) break;
      auto before = last_field_separator(frame->separator, line, sep->first);
      std::size_t field_start = before ? before->first + before->second : 0;
      if (!field_has_unkeyed_equals_only(line.substr(field_start, sep->first - field_start))) break;
      frame->start = field_start;
      // The frame now opens with an earlier field, so it no longer starts at its tag 8 key.
      frame->at_begin_string = false;
    }
  }
  return frame;
}

LineAnalysis analyse_captured_line(std::string_view line) noexcept {
  LineAnalysis out;
  bool prescan_msgtype = false;
  for (std::size_t eq = line.find('='); eq != std::string_view::npos; eq = line.find('=', eq + 1)) {
    // This scan covers text outside the frame too and uses the looser key test, so a msgtype with
    // a quoted or empty value is found as well.
    auto key = find_key_before_equals(line, eq);
    if (key && is_name(*key, line, "msgtype")) {
      out.msgtype = msgtype_value(line, eq + 1);
      prescan_msgtype = true;
      break;
    }
  }

  auto frame = locate_line_frame(line);
  if (!frame) {
    bool named_pair = false;
    for (std::size_t eq = line.find('='); eq != std::string_view::npos && !named_pair; eq = line.find('=', eq + 1)) {
      auto key = pair_key_at(line, eq);
      named_pair = key && !key->is_tag;
    }
    out.pairs = named_pair || prescan_msgtype;
    // A msgtype key marks the line even where no frame was found, as in msgtype="D", whose quoted
    // value cannot start one.
    out.marked = prescan_msgtype;
    if (!prescan_msgtype) out.json = holds_json(line);
    return out;
  }

  const std::size_t n = line.size();
  bool msgtype_seen = prescan_msgtype;
  std::size_t pos = frame->start;
  while (pos < n) {
    auto [at, next] = next_field_separator(frame->separator, line, pos);
    auto pair = read_line_pair(line, pos, at);
    // An empty value is no evidence. The check also lets value.front() below be read.
    if (pair && pair->value_end > pair->value_start) {
      std::string_view value = pair->value(line);
      out.pairs = true;
      if (pair->key.is_tag) {
        out.numeric = true;
        out.marked = out.marked || pair->key.marked;
        switch (pair->key.tag) {
          case 213:
            if (value.front() == '<') {
              out.fixml = true;
            } else if (value.find('=') != std::string_view::npos) {
              out.marked = true;
            }
            break;
          case 35:
            if (!out.tag35) out.tag35 = value;
            break;
          // Tag 10 ends the frame, so text after it sets no flags. `numeric` is already set, which
          // rules out the JSON test as well.
          case 10:
            return out;
          default:
            break;
        }
      } else {
        // A name inside a frame that starts at a tag marks the line: "35=D|side=1" becomes both
        // numeric and marked, which classifies as FIXUL.
        if (pair->key.marked || frame->numeric) out.marked = true;
        if (ascii_iequals(pair->key.text(line), "msgtype")) {
          if (!msgtype_seen) out.msgtype = value;
          msgtype_seen = true;
          out.marked = true;
        }
      }
    }
    if (at >= n) break;
    pos = next;
  }
  if (!out.numeric && !out.marked && !out.fixml) out.json = holds_json(line);
  return out;
}

MimeType classify_captured_line(std::string_view line) noexcept {
  LineAnalysis a = analyse_captured_line(line);
  KnownMime first = KnownMime::OctetStream;
  // The order decides: FIXML outranks the rest, and numeric with marked has to be tested before
  // either flag alone.
  if (a.fixml) {
    first = KnownMime::FixMl;
  } else if (a.numeric && a.marked) {
    first = KnownMime::FixUl;
  } else if (a.numeric) {
    first = KnownMime::Fix;
  } else if (a.marked) {
    first = KnownMime::Ullink;
  } else if (a.json) {
    first = KnownMime::Json;
  } else if (a.pairs) {
    first = KnownMime::KeyValue;
  }
  // Loose pairs are weak evidence that the shape may overrule: "<a b=c>" holds a pair but is
  // returned as XML.
  if (first != KnownMime::OctetStream && first != KnownMime::KeyValue) return first;

  // The shape of the line may still decide.
  std::size_t b = 0, e = line.size();
  while (b < e && is_white(line[b])) ++b;
  while (e > b && is_white(line[e - 1])) --e;
  std::string_view t = line.substr(b, e - b);
  if (t.empty()) return first;
  if ((t.front() == '{' || t.front() == '[') && (t.back() == '}' || t.back() == ']')) return KnownMime::Json;
  if (t.size() > 1 && t.front() == '<' && (is_letter(t[1]) || t[1] == '!' || t[1] == '/' || t[1] == '?')) {
    return KnownMime::Xml;
  }
  std::size_t lt = t.find('<');
  // Markup after a log prefix, provided no "=" comes before it: "12:00 recv <FIXML v="4">" gives
  // FIXML.
  if (lt != std::string_view::npos && t.substr(0, lt).find('=') == std::string_view::npos && t.back() == '>' &&
      lt + 1 < t.size() && is_letter(t[lt + 1])) {
    return t.substr(lt).starts_with("<FIXML") ? KnownMime::FixMl : KnownMime::Xml;
  }
  return first;
}

std::optional<std::string_view> infer_line_msgtype(std::string_view line) noexcept {
  LineAnalysis a = analyse_captured_line(line);
  // Presence decides, not content: an empty msgtype value still hides the tag-35 value.
  return a.msgtype ? a.msgtype : a.tag35;
}

// Repeated calls return the same pair without scanning again. The reference is to the look-ahead
// slot, which next() empties, so copy the pair if it must last longer.
const std::optional<LinePair>& LinePairs::peek() noexcept {
  if (looked_) return ahead_;
  looked_ = true;
  ahead_.reset();
  for (std::size_t eq = line_.find('=', scan_); eq != std::string_view::npos; eq = line_.find('=', eq + 1)) {
    auto key = find_key_before_equals(line_, eq);
    if (!key) continue;
    std::size_t end = eq + 1;
    while (end < line_.size() && !is_field_end(line_, end)) ++end;
    ahead_ = LinePair{.key = *key, .value_start = eq + 1, .value_end = end};
    // Scanning resumes after the "=", not after the value, so pairs may overlap: "a=x(b=1" gives
    // "a" with "x(b=1", then "b" with "1".
    scan_ = eq + 1;
    return ahead_;
  }
  scan_ = line_.size();
  return ahead_;
}

std::optional<LinePair> LinePairs::next() noexcept {
  peek();
  // Clearing the flag makes the next peek() scan on from `scan_`. Once the line is used up, each
  // further call gives nothing.
  looked_ = false;
  return std::exchange(ahead_, std::nullopt);
}

}  // namespace kestrum::mime_type
