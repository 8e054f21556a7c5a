/*
 * Checks metadata entries before they become a Metadata map and rewrites keys and values to
 * canonical form. A whole map runs through canonical_entries, which checks the entries one by one,
 * then finds the key order, refuses a repeated key and sorts in place. A plain key that is not
 * well known skips all checks; any other key is canonicalised and its value goes to the check of
 * that key, or to the HTTP and property name rules. The two atomic hooks are the only shared state
 * that changes; while one is null, its keys fall through to those general rules.
 */
#include "kestrum/metadata/validation.h"

#include <atomic>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>

#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"
#include "kestrum/metadata/field_path_list.h"
#include "kestrum/uri/uri.h"
#include "kestrum/metadata/order_internal.h"
#include "kestrum/metadata/reasons_internal.h"
#include "kestrum/string/unicode.h"

namespace kestrum::metadata {
namespace {

// Null until a check is installed. Atomic, so a setter may run while other threads validate
// entries.
std::atomic<TransformValueCheck> g_transform_value_check{nullptr};
std::atomic<DigestValueCheck> g_digest_value_check{nullptr};

}  // namespace

// Storing null takes the check out again.
void set_transform_value_check(TransformValueCheck check) noexcept { g_transform_value_check.store(check); }
void set_digest_value_check(DigestValueCheck check) noexcept { g_digest_value_check.store(check); }

namespace {

// Both ends belong to the range, so a single character has `first` equal to `last`.
struct IdentifierRange {
  char32_t first;
  char32_t last;
};
#include "kestrum/metadata/identifier_tables.inc"

template <std::size_t N>
bool in_ranges(const IdentifierRange (&ranges)[N], char32_t c) noexcept {
  // Binary search over [lo, hi), which needs the ranges ascending and disjoint. With 10-20, 30-40
  // and 50-60, c = 25 moves hi to 1, then lo to 1, and the empty interval answers false.
  std::size_t lo = 0, hi = N;
  while (lo < hi) {
    std::size_t mid = (lo + hi) / 2;
    if (c < ranges[mid].first) {
      hi = mid;
    } else if (c > ranges[mid].last) {
      lo = mid + 1;
    } else {
      return true;
    }
  }
  return false;
}

bool is_ascii_alnum(char32_t c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The colon is not in the set, which is what refuses a second colon in a key such as "HTTP:a:b".
// Bytes from 0x80 up are refused too.
bool is_http_token_char(char c) noexcept {
  if (is_ascii_alnum(static_cast<unsigned char>(c))) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
    case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Only `a` is folded: `lower` must already be in lower case, since an upper-case letter in it
// could never match.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view lower) noexcept {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    if (x != lower[i]) return false;
  }
  return true;
}

Text text_of(std::string_view ascii) { return Text::copy_unchecked(ascii); }

Text decimal_text(int64_t value) {
  // An int64_t takes at most 20 characters with its sign, so to_chars cannot run out of room and
  // `ec` needs no look.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return text_of(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

// Keeps the value when the canonical text is the same bytes.
Text keep_or(Text value, Text canonical) {
  return value.view() == canonical.view() ? std::move(value) : std::move(canonical);
}

constexpr std::array<std::string_view, 35> kPythonKeywords = {
    "False", "None",     "True",   "and",   "as",     "assert",   "async", "await", "break",
    "class", "continue", "def",    "del",   "elif",   "else",     "except", "finally", "for",
    "from",  "global",   "if",     "import", "in",    "is",       "lambda", "nonlocal", "not",
    "or",    "pass",     "raise",  "return", "try",   "while",    "with",  "yield",
};

bool is_python_identifier_char(char32_t c) noexcept {
  if (c == '_' || is_ascii_alnum(c)) return true;
  if (c < 0xAA) return false;  // controls, ASCII punctuation, DEL to U+00A9
  if (unicode::is_whitespace(c)) return false;
  return in_ranges(kAlphabeticRanges, c) || in_ranges(kNumericRanges, c);
}

// Every piece between dots must be an identifier that is no keyword. With `allow_locals` a piece
// may also be "<locals>", so "outer.<locals>.Inner" passes as a qualified name but not as a module
// path.
Status check_dotted_python_path(std::string_view value, bool allow_locals, const Text& key,
                                std::string_view what) {
  // This local hides the function ok(), hence the qualified kestrum::ok() below.
  bool ok = !value.empty();
  std::size_t start = 0;
  while (ok) {
    std::size_t dot = value.find('.', start);
    // Empty pieces are refused, so "a..b" and "a." both fail. For "a." the last start is 2, the
    // size of the text, where substr still gives an empty piece instead of throwing.
    std::string_view piece = value.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (!(is_python_identifier(piece) || (allow_locals && piece == "<locals>"))) ok = false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (ok) return kestrum::ok();
  std::string reason("expected ");
  reason.append(what).append(", got ").append(internal::cut_quoted(value, 256));
  return invalid_metadata_value(key, reason);
}

constexpr std::array<Word, 8> kPythonKinds = {"field",   "dataclass", "typed_dict", "named_tuple",
                                              "enum",    "newtype",   "type_alias", "class"};

// `least` and `most` bound the argument count, both inclusive. Name and aliases must be in lower
// case because find_transform folds only the caller's text. Alias slots without a name are empty
// strings.
struct TransformEntry {
  TransformFunction function;
  Word name;
  std::array<std::string_view, 3> aliases;
  uint32_t least;
  uint32_t most;  // kAnyCount: no upper bound
};
constexpr uint32_t kAnyCount = std::numeric_limits<uint32_t>::max();

// In the order the refusal lists the names.
constexpr std::array<TransformEntry, 19> kTransforms = {{
    {TransformFunction::Lower, "lower", {"lcase"}, 1, 1},
    {TransformFunction::Upper, "upper", {"ucase"}, 1, 1},
    {TransformFunction::Length, "length", {"len", "char_length", "character_length"}, 1, 1},
    {TransformFunction::Substring, "substring", {"substr"}, 2, 3},
    {TransformFunction::Trim, "trim", {"btrim"}, 1, 1},
    {TransformFunction::StartsWith, "starts_with", {"startswith"}, 2, 2},
    {TransformFunction::EndsWith, "ends_with", {"endswith"}, 2, 2},
    {TransformFunction::Contains, "contains", {"strpos_contains"}, 2, 2},
    {TransformFunction::Concat, "concat", {}, 1, kAnyCount},
    {TransformFunction::Year, "year", {}, 1, 1},
    {TransformFunction::Month, "month", {}, 1, 1},
    {TransformFunction::Day, "day", {"dayofmonth"}, 1, 1},
    {TransformFunction::Hour, "hour", {}, 1, 1},
    {TransformFunction::Truncate, "truncate", {"trunc", "date_trunc"}, 2, 2},
    {TransformFunction::Coalesce, "coalesce", {}, 1, kAnyCount},
    {TransformFunction::IfNull, "if_null", {"ifnull", "isnull", "nvl"}, 2, 2},
    {TransformFunction::Size, "size", {"cardinality"}, 1, 1},
    {TransformFunction::Get, "get", {}, 2, 2},
    {TransformFunction::Slice, "slice", {"array_slice"}, 2, 3},
}};

// Matches the name or an alias in any ASCII case, so "NVL" finds the entry of "if_null". The
// result points into the static table and is null when nothing matches.
const TransformEntry* find_transform(std::string_view value) noexcept {
  for (const TransformEntry& entry : kTransforms) {
    if (equals_ignoring_ascii_case(value, entry.name.view())) return &entry;
    for (std::string_view alias : entry.aliases) {
      // Without the empty test an empty value would equal the first unfilled alias slot and be
      // taken for "lower".
      if (!alias.empty() && equals_ignoring_ascii_case(value, alias)) return &entry;
    }
  }
  return nullptr;
}

bool is_one_of(std::string_view key, std::initializer_list<std::string_view> keys) noexcept {
  // The first byte settles most misses without a call to compare the rest.
  for (std::string_view k : keys) {
    // Equal sizes and a non-empty `k` come first, so that reading the first byte of both is valid.
    if (k.size() == key.size() && !k.empty() && k[0] == key[0] && k == key) return true;
  }
  return false;
}

// The checks of the well-known keys; nothing when `key` is not one of them.
std::optional<Result<Text>> check_known_value(const Text& key, Text value) {
  std::string_view k = key.view();
  if (is_one_of(k, {"alias", "comment", "display", "description"})) {
    // The text is checked but not rewritten: it comes back exactly as given.
    if (auto st = check_metadata_text(key, "value", value); !st) return Result<Text>(std::move(st).error());
    return Result<Text>(std::move(value));
  }
  if (k == "location") {
    // The URL reader's own error goes back unchanged.
    auto url = uri::Url::from_str(value.view());
    if (!url) return Result<Text>(std::move(url).error());
    return Result<Text>(keep_or(std::move(value), Text::copy_unchecked(url->to_string())));
  }
  if (k == "FIELD:enum") {
    auto members = check_string_enum_value(value);
    if (!members) return Result<Text>(std::move(members).error());
    return Result<Text>(keep_or(std::move(value), Text::from_lossy(enums::string_enum_to_json(*members))));
  }
  if (k == "FIELD:init" || k == "FIELD:partition") {
    // The parsed flag is dropped. Only the exact spellings "true" and "false" pass, so the value
    // is already canonical.
    auto flag = parse_metadata_bool(key, value);
    if (!flag) return Result<Text>(std::move(flag).error());
    return Result<Text>(std::move(value));
  }
  if (k == "PARQUET:field_id") {
    auto id = parse_field_id(value);
    if (!id) return Result<Text>(std::move(id).error());
    // The number is written out afresh, so "+07" is stored as "7".
    return Result<Text>(keep_or(std::move(value), decimal_text(*id)));
  }
  if (k == "DIGEST:role") {
    if (value.view() == "holder") return Result<Text>(std::move(value));
    return Result<Text>(invalid_metadata_value(key, "expected holder, got " + quoted(value)));
  }
  if (is_one_of(k, {"DIGEST:sources", "PARTITION:sources", "TRANSFORM:sources"})) {
    return Result<Text>(check_sources_value(key, value));
  }
  if (k == "PYTHON:module" || k == "PYTHON:qualname") {
    Status st = k == "PYTHON:module" ? check_python_module(value) : check_python_qualname(value);
    if (!st) return Result<Text>(std::move(st).error());
    return Result<Text>(std::move(value));
  }
  if (k == "PYTHON:kind") {
    auto kind = check_python_kind_value(value);
    if (!kind) return Result<Text>(std::move(kind).error());
    return Result<Text>(std::move(value));
  }
  if (k == "PARTITION:transform") {
    auto name = partition_transform_name(value);
    if (!name) return Result<Text>(std::move(name).error());
    // The name comes from the static transform table, so the text may point at it without a copy.
    // "LCASE" is stored as "lower".
    return Result<Text>(keep_or(std::move(value), Text::from_static_unchecked(name->view())));
  }
  if (k == "TRANSFORM:expression" || k == "TRANSFORM:function") {
    // The hook is loaded once into a local: a second load for the call could find null if a setter
    // ran in between. The value is moved only when there is a hook to take it.
    if (TransformValueCheck check = g_transform_value_check.load()) return check(k, std::move(value));
  }
  if (is_one_of(k, {"DIGEST:algorithm", "DIGEST:unit", "DIGEST:time"})) {
    if (DigestValueCheck check = g_digest_value_check.load()) return check(k, std::move(value));
  }
  // Without the digest area or the expression language linked into the
  // gate, their keys take the generic checks below.
  return std::nullopt;
}

}  // namespace

Error invalid_metadata_value(Text key, std::string_view reason) {
  return Error::invalid_metadata_value(std::move(key), Text::from_lossy(reason));
}

// The JSON reader's error is not passed on as it is; its message becomes the reason of a refusal
// that names the key FIELD:enum.
Result<enums::StringEnum> check_string_enum_value(std::string_view value) {
  auto read = enums::string_enum_from_json(value);
  if (read) return std::move(*read);
  return invalid_metadata_value(Text::from_static("FIELD:enum"), read.error().message());
}

// `label` only opens the message, so the same rule serves values and property names.
Status check_metadata_text(const Text& key, std::string_view label, std::string_view text) {
  if (text.empty()) return invalid_metadata_value(key, std::string(label) + " must not be empty");
  std::size_t pos = 0;
  while (pos < text.size()) {
    // The test runs on decoded characters, not bytes. The controls 128 to 159 share their numbers
    // with UTF-8 continuation bytes, so a byte test would refuse ordinary letters such as "À" (C3
    // 80).
    char32_t c = unicode::next_char(text, pos);
    if (c < 32 || (c >= 127 && c <= 159)) {
      return invalid_metadata_value(key, std::string(label) + " must not contain control characters");
    }
  }
  return kestrum::ok();
}

// Only digits pass: a sign, a space or an empty text is refused, while leading zeros are accepted.
Result<uint64_t> check_content_length(std::string_view value) {
  uint64_t n = 0;
  bool ok = !value.empty();
  for (char c : value) {
    // The overflow built-ins catch the first digit that no longer fits. 18446744073709551615
    // passes; with a final 6 instead, the multiplication still fits and the addition overflows.
    if (c < '0' || c > '9' || __builtin_mul_overflow(n, uint64_t{10}, &n) ||
        __builtin_add_overflow(n, static_cast<uint64_t>(c - '0'), &n)) {
      ok = false;
      break;
    }
  }
  if (ok) return n;
  return invalid_metadata_value(Text::from_static("HTTP:content-length"),
                                "must be an unsigned 64-bit decimal integer");
}

// Accepts one optional sign and then at least one digit, so a lone "-" is refused. Leading zeros
// are allowed, and "-0" reads as 0.
Result<int32_t> parse_field_id(std::string_view value) {
  std::string_view digits = value;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int64_t magnitude = 0;
  bool ok = !digits.empty();
  for (char c : digits) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    magnitude = magnitude * 10 + (c - '0');
    // Stopping past 2^31 keeps the int64_t from overflowing on a long run of digits. 2^31 itself
    // must get through, because it is the magnitude of the smallest int32_t.
    if (magnitude > int64_t{1} << 31) {
      ok = false;
      break;
    }
  }
  int64_t v = negative ? -magnitude : magnitude;
  // This settles the one magnitude the loop leaves open: "-2147483648" is in range and
  // "2147483648" is not.
  if (ok && v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()) {
    return static_cast<int32_t>(v);
  }
  return invalid_metadata_value(Text::from_static("PARQUET:field_id"),
                                "must be a signed 32-bit decimal integer");
}

Result<bool> parse_metadata_bool(const Text& key, std::string_view value) {
  if (value == "true") return true;
  if (value == "false") return false;
  return invalid_metadata_value(key, "expected true or false, got " + quoted(value));
}

// Judges one piece without dots. Keywords are compared with their exact case, so "class" is
// refused and "Class" passes.
bool is_python_identifier(std::string_view text) noexcept {
  if (text.empty() || (text[0] >= '0' && text[0] <= '9')) return false;
  for (std::string_view keyword : kPythonKeywords) {
    if (text == keyword) return false;
  }
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!is_python_identifier_char(unicode::next_char(text, pos))) return false;
  }
  return true;
}

Status check_python_module(std::string_view value) {
  return check_dotted_python_path(value, false, Text::from_static("PYTHON:module"),
                                  "a dotted Python module path");
}

Status check_python_qualname(std::string_view value) {
  return check_dotted_python_path(value, true, Text::from_static("PYTHON:qualname"),
                                  "a dotted Python qualified name");
}

// The refusal spells the kinds out by hand, so a new kind belongs both in kPythonKinds and in that
// text.
Result<Word> check_python_kind_value(std::string_view value) {
  for (Word kind : kPythonKinds) {
    if (kind == value) return kind;
  }
  return invalid_metadata_value(
      Text::from_static("PYTHON:kind"),
      "expected one of field, dataclass, typed_dict, named_tuple, enum, newtype, type_alias, "
      "class, got " + quoted(value));
}

Word transform_function_name(TransformFunction function) noexcept {
  // The enum value is the index, so kTransforms must hold one entry for each TransformFunction in
  // the order of the enum, even though find_transform would work in any order.
  return kTransforms[static_cast<std::size_t>(function)].name;
}

// Two refusals are possible: an unknown name, answered with the list of all names and the value
// cut to 64 bytes, and a known transform that cannot take exactly one argument.
Result<TransformFunction> check_partition_transform(const Text& key, std::string_view value) {
  const TransformEntry* entry = find_transform(value);
  if (entry == nullptr) {
    std::string reason = "expected one of ";
    for (std::size_t i = 0; i < kTransforms.size(); ++i) {
      if (i > 0) reason.append(", ");
      reason.append(kTransforms[i].name.view());
    }
    reason.append(", got ").append(internal::cut_quoted(value, 64));
    return invalid_metadata_value(key, reason);
  }
  // One argument must lie within the entry's bounds: "concat" (1 or more) passes and "substr" (2
  // to 3) is refused. Every entry without an upper bound starts at 1 and passes here, so kAnyCount
  // is never printed below.
  if (entry->least <= 1 && entry->most != 0 && entry->most >= 1) return entry->function;
  std::string reason = "expected a transform of one argument, got ";
  reason.append(value).append(" taking ");
  write_decimal(reason, entry->least);
  reason.append(" to ");
  write_decimal(reason, entry->most);
  return invalid_metadata_value(key, reason);
}

Result<Word> partition_transform_name(std::string_view value) {
  KS_ASSIGN_OR_RETURN(TransformFunction function,
                      check_partition_transform(Text::from_static("PARTITION:transform"), value));
  return transform_function_name(function);
}

namespace {

// A key without a colon is already canonical and names no protocol: only
// five such keys are well known, and every other one (but the empty key)
// passes as it is, with its value.
bool passes_as_it_is(std::string_view key) noexcept {
  // The empty key must not pass here, since validate_metadata_entry has an error of its own for
  // it.
  if (key.empty() || key.find(':') != std::string_view::npos) return false;
  // By length first: most keys are settled without a compare.
  switch (key.size()) {
    // These names must match the plain keys in check_known_value. A plain key added there but not
    // here would be let through before its check is reached.
    case 5: return key != "alias";
    case 7: return key != "comment" && key != "display";
    case 8: return key != "location";
    case 11: return key != "description";
    default: return true;
  }
}

}  // namespace

// Answers the canonical key with its canonical value, or the first refusal. The order matters: the
// HTTP name is checked on the key as given, then the key is canonicalised, and all value checks
// look at the canonical key.
Result<std::pair<Text, Text>> validate_metadata_entry(Text key, Text value) {
  if (passes_as_it_is(key.view())) return std::pair(std::move(key), std::move(value));
  if (key.empty()) return Error::empty_metadata_key();
  {
    std::string_view k = key.view();
    std::size_t colon = k.find(':');
    if (colon != std::string_view::npos) {
      std::string_view prefix = k.substr(0, colon);
      // Checked before canonicalisation, so the refusal shows the key in the caller's own
      // spelling. Both prefixes count because both become "HTTP:".
      if (equals_ignoring_ascii_case(prefix, "http") || equals_ignoring_ascii_case(prefix, "https")) {
        std::string_view name = k.substr(colon + 1);
        bool token = !name.empty();
        for (char c : name) token = token && is_http_token_char(c);
        if (!token) {
          return invalid_metadata_value(
              std::move(key), "HTTP field name must be a non-empty ASCII token without a colon");
        }
      }
    }
  }
  // The views into the old key ended with the block above; the key may be replaced only now, and
  // new views are taken from the new one.
  key = canonical_metadata_key(key);
  if (key.empty()) return Error::empty_metadata_key();

  // The value is passed as a copy because the rules below still need it when the key is not a
  // well-known one.
  if (auto known = check_known_value(key, value)) {
    if (!*known) return std::move(*known).error();
    return std::pair(std::move(key), std::move(**known));
  }

  std::string_view k = key.view();
  if (k.starts_with("HTTP:")) {
    // Bytes from 0x80 up pass, so UTF-8 text is accepted, and so is an empty value for any header
    // but content-length.
    for (char ch : value.view()) {
      auto b = static_cast<unsigned char>(ch);
      if ((b < 32 && b != 9) || b == 127) {
        return invalid_metadata_value(
            key, "HTTP field value must not contain CR, LF, NUL, DEL, or controls other than HTAB");
      }
    }
    if (k == "HTTP:content-length") {
      // The number is written back without leading zeros, so "007" is stored as "7". The 20 digits
      // of the largest uint64_t fit the buffer.
      KS_ASSIGN_OR_RETURN(uint64_t length, check_content_length(value));
      char buf[24];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, length);
      Text canonical = text_of(std::string_view(buf, static_cast<std::size_t>(end - buf)));
      return std::pair(std::move(key), keep_or(std::move(value), std::move(canonical)));
    }
  }

  std::size_t colon = k.find(':');
  if (colon != std::string_view::npos) {
    std::string_view prefix = k.substr(0, colon);
    // The name rule holds only when the prefix is exactly the key word of the scheme it reads as.
    // The name must then be non-empty and free of control characters; the value gets no check
    // here.
    if (auto scheme = read_uri_scheme(prefix); scheme && scheme_prefix_word(*scheme).view() == prefix) {
      KS_TRY(check_metadata_text(key, "property name", k.substr(colon + 1)));
    }
  }
  return std::pair(std::move(key), std::move(value));
}

namespace {

using Entries = std::vector<std::pair<Text, Text>>;

// The canonical entries of `entries` (checked and rewritten in place) in
// key order. Every entry is checked in order up to the first refused one;
// then the key order, where two spellings of one key stand side by side. A
// key met again before the refused entry fails first, as a walk in order
// would find it. On success the entries stand in key order. With
// `rewritten`, it is set when the check changed a key or value.
Status canonical_entries(Entries& entries, bool* rewritten, EntryOrder* applied = nullptr) {
  // A refusal is held back because a repeat among the entries before it goes first. With keys a,
  // b, a and a refused fourth entry, the answer is the duplicate at position 2.
  std::optional<Error> refused;
  std::size_t checked = 0;
  for (; checked < entries.size(); ++checked) {
    auto& [key, value] = entries[checked];
    if (passes_as_it_is(key.view())) continue;
    std::optional<std::pair<Text, Text>> given;
    // Validation consumes the entry, so a copy is kept to compare with, but only when the caller
    // asks about rewrites.
    if (rewritten != nullptr) given.emplace(key, value);
    Result<std::pair<Text, Text>> entry = validate_metadata_entry(std::move(key), std::move(value));
    if (!entry) {
      refused = std::move(entry).error();
      break;
    }
    if (given && (given->first.view() != entry->first.view() || given->second.view() != entry->second.view())) {
      *rewritten = true;
    }
    entries[checked] = std::move(*entry);
  }
  // Drops the refused entry, whose key and value were moved out, and everything after it, so that
  // no repeat is looked for there. Without a refusal nothing is dropped.
  entries.resize(checked);
  // The key order, in which equal keys keep their positions' order; entries
  // already in strictly ascending key order (as every map this system writes
  // is) need no sort and hold no key twice.
  KeyOrder order = key_order(entries);
  // Keys are compared in canonical form by now, so "http:Accept" and "HTTP:accept" count as a
  // repeat. This return must stay ahead of the held refusal.
  if (order.first_repeat < entries.size()) return Error::duplicate_metadata_key(std::move(entries[order.first_repeat].first));
  if (refused) return std::move(*refused);
  if (!order.order.empty()) put_in_order(entries, order.order);
  // Stays empty when the entries already stood in key order.
  if (applied != nullptr) *applied = std::move(order.order);
  return ok();
}

}  // namespace

Result<Metadata> validate_metadata_map(std::span<const std::pair<Text, Text>> pairs) {
  // The check rewrites its entries in place, so the caller's pairs are copied first.
  return validate_owned_metadata_map(Entries(pairs.begin(), pairs.end()));
}

// Consumes `pairs` even on failure: after a refusal the vector may be cut short and partly moved
// from. `rewritten` may be null.
Result<Metadata> validate_owned_metadata_map(std::vector<std::pair<Text, Text>>&& pairs, bool* rewritten,
                                             bool keep_given_order) {
  if (!keep_given_order) {
    // On this path `rewritten` is only ever set to true, so the caller has to start it at false.
    KS_TRY(canonical_entries(pairs, rewritten));
    return Metadata(MetadataEntries::from_sorted(std::move(pairs)));
  }
  bool changed = false;
  EntryOrder applied;
  KS_TRY(canonical_entries(pairs, &changed, &applied));
  if (rewritten != nullptr) *rewritten = changed;
  std::vector<uint32_t> given;
  // The given order is kept only when no key or value was rewritten and the entries really had to
  // be moved; otherwise `given` stays empty.
  if (!changed && !applied.empty()) {
    // Entry i in key order was given at applied[i]; the way back out walks
    // the given positions.
    given.resize(applied.size());
    // Inverts the permutation. Keys given as c, a, b have applied = [1, 2, 0], which yields given
    // = [2, 0, 1]: the first entry given, c, stands at position 2 in key order.
    for (std::size_t i = 0; i < applied.size(); ++i) given[applied[i]] = static_cast<uint32_t>(i);
  }
  return Metadata(MetadataEntries::from_sorted(std::move(pairs)), std::move(given));
}

}  // namespace kestrum::metadata
