/*
 * Matches the words of data type and field documents against fixed tables, and reads the small
 * members of those documents from a WireReader. The lookups are pure: they give back a number or a
 * position, and leave it to the caller to act on it. The readers consume one JSON value each;
 * where a parser that knows nothing of JSON refuses the text, its error is turned into a JSON
 * reading error before it is returned. The tables also supply the lists of accepted names in the
 * messages.
 */
#include "kestrum/datatype/words.h"
#include "kestrum/wire/keywords.h"

#include <array>

#include <fmt/format.h>
#include <utility>
#include <vector>

#include "kestrum/error/quoted.h"
#include "kestrum/error/rep.h"
#include "kestrum/error/try.h"
#include "kestrum/field/field.h"
#include "kestrum/string/fold.h"
#include "kestrum/string/trim.h"

namespace kestrum::wire {

using datatype::EdgeAlgorithm;
using datatype::TimeUnit;
using datatype::UnionMode;
using json::WireKind;
using json::WireReader;

namespace {

// One accepted spelling of a tag and the number it stands for. Several spellings may share a
// number, as "list" and "serie" share 43.
struct TagName {
  std::string_view name;
  uint8_t variant;
};

// The 69 spellings cover the numbers 0 to 59. The size is written out and must match the entries:
// with too few, the rest would be filled with empty names of number 0, and an empty tag would then
// read as "null".
constexpr std::array<TagName, 69> kTagNames = {{
    {"null", 0}, {"boolean", 1}, {"int8", 2}, {"int16", 3}, {"int32", 4}, {"int64", 5},
    {"u_int8", 6}, {"uint8", 6}, {"u_int16", 7}, {"uint16", 7}, {"u_int32", 8}, {"uint32", 8},
    {"u_int64", 9}, {"uint64", 9}, {"float16", 10}, {"float32", 11}, {"float64", 12},
    {"datetime64", 13}, {"date32", 14}, {"date64", 15}, {"time32", 16}, {"time64", 17},
    {"duration32", 18}, {"duration64", 19}, {"interval", 20}, {"binary", 21}, {"string", 22},
    {"country", 23}, {"ccy", 24}, {"mic", 25}, {"cfi", 26}, {"isin", 27}, {"cusip", 28},
    {"sedol", 29}, {"bloomberg", 30}, {"figi", 31}, {"side", 32}, {"state", 33},
    {"timeinforce", 34}, {"unit", 35}, {"uuid", 36}, {"version", 37}, {"url", 38}, {"urn", 39},
    {"timezone", 40}, {"mimetype", 41}, {"mediatype", 42}, {"list", 43}, {"serie", 43},
    {"list_view", 44}, {"serie_view", 44}, {"fixed_size_list", 45}, {"fixed_size_serie", 45},
    {"large_list", 46}, {"large_serie", 46}, {"large_list_view", 47}, {"large_serie_view", 47},
    {"struct", 48}, {"union", 49}, {"dictionary", 50}, {"decimal32", 51}, {"decimal64", 52},
    {"decimal128", 53}, {"decimal256", 54}, {"map", 55}, {"run_end_encoded", 56}, {"variant", 57},
    {"geometry", 58}, {"geography", 59},
}};

// The names alone, in table order, built at compile time from the table above so that the message
// for an unknown tag cannot drift from what is accepted.
constexpr std::array<std::string_view, 69> kTagNameList = [] {
  std::array<std::string_view, 69> names{};
  for (std::size_t i = 0; i < kTagNames.size(); ++i) names[i] = kTagNames[i].name;
  return names;
}();

// The position in this array is what the key match returns, so reordering the names changes the
// meaning of each position for the callers.
constexpr std::array<std::string_view, 6> kFieldKeys = {
    "name", "dtype", "nullable", "dictionary_id", "dictionary_is_ordered", "metadata",
};
constexpr std::array<std::string_view, 2> kUnionMemberKeys = {"type_id", "field"};
constexpr std::array<std::string_view, 4> kIntervalKeys = {"months", "days", "nanoseconds", "unit"};
// Used only to list the choices in an error; read_union_mode compares the names itself, so a new
// mode has to be added in both places.
constexpr std::array<std::string_view, 2> kUnionModes = {"sparse", "dense"};

// Compares exact bytes, so case matters. With the field keys, "dtype" gives position 1 and "Dtype"
// gives no position. For Skip and Unknown the position is 0 and means nothing, so the kind has to
// be looked at first.
KeyMatch match_key(std::span<const std::string_view> table, std::string_view key, bool skip_others) noexcept {
  for (std::size_t i = 0; i < table.size(); ++i)
    if (table[i] == key) return KeyMatch{KeyMatch::Kind::Position, static_cast<uint8_t>(i)};
  return KeyMatch{skip_others ? KeyMatch::Kind::Skip : KeyMatch::Kind::Unknown, 0};
}

const JsonError* json_part(const Error& e) {
  const auto* j = error_as<errors::Json>(e);
  return j ? &j->error : nullptr;
}

// Passes a success through untouched and sends a failure through as_reading_error.
template <class T>
Result<T> reading(Result<T> r) {
  if (r) return r;
  return as_reading_error(std::move(r).error());
}

}  // namespace

// ---- Tags ------------------------------------------------------------------------------

std::optional<uint8_t> datatype_tag_of(std::string_view name) noexcept {
  for (const TagName& t : kTagNames)
    if (t.name == name) return t.variant;
  return std::nullopt;
}

std::string unknown_datatype_tag_message(std::string_view name) {
  return json::unknown_variant_message(name, kTagNameList);
}

Result<uint8_t> read_datatype_tag(WireReader& r) {
  // The kind is looked at before reading, so a value that is not a string is reported as a wrong
  // type for a variant identifier.
  KS_ASSIGN_OR_RETURN(WireKind kind, r.peek_kind());
  if (kind != WireKind::String) return r.invalid_type("variant identifier");
  KS_ASSIGN_OR_RETURN(Text name, r.read_string());
  if (auto variant = datatype_tag_of(name.view())) return *variant;
  return r.error(unknown_datatype_tag_message(name.view()));
}

// ---- Keys ------------------------------------------------------------------------------

std::span<const std::string_view> field_document_keys() noexcept { return kFieldKeys; }
std::span<const std::string_view> union_member_keys() noexcept { return kUnionMemberKeys; }

KeyMatch field_document_key(std::string_view key) noexcept { return match_key(kFieldKeys, key, false); }
KeyMatch union_member_key(std::string_view key) noexcept { return match_key(kUnionMemberKeys, key, false); }
// Unlike the two matches above, a key that is not in the table is reported as Skip and not as
// Unknown, which lets the caller pass over it.
KeyMatch interval_value_key(std::string_view key) noexcept { return match_key(kIntervalKeys, key, true); }

// ---- Member readers ----------------------------------------------------------------------

Error as_reading_error(Error e) {
  // An error that already has a JSON part is kept whole. Any other is rebuilt from its message
  // alone, so its kind is lost.
  if (json_part(e) != nullptr) return e;
  return json::json_error(e.message());
}

// Accepts the mode as a string, "dense", or as an object with that name as its single key and null
// as the value, {"dense": null}.
Result<UnionMode> read_union_mode(WireReader& r) {
  auto from_name = [&](const Text& name) -> Result<UnionMode> {
    if (name.view() == "sparse") return UnionMode::Sparse;
    if (name.view() == "dense") return UnionMode::Dense;
    return r.error(json::unknown_variant_message(name.view(), kUnionModes));
  };
  KS_ASSIGN_OR_RETURN(WireKind kind, r.peek_kind());
  if (kind == WireKind::String) {
    KS_ASSIGN_OR_RETURN(Text name, r.read_string());
    return from_name(name);
  }
  if (kind != WireKind::Object) return r.invalid_type("string or map");
  KS_TRY(r.begin_object("string or map"));
  std::optional<UnionMode> mode;
  int count = 0;
  while (true) {
    KS_ASSIGN_OR_RETURN(std::optional<Text> name, r.next_key());
    if (!name) break;
    ++count;
    if (count == 1) {
      KS_ASSIGN_OR_RETURN(bool is_null, r.read_null());
      // The value is tested before the name, so {"other": 1} is reported for its value and not for
      // the unknown name.
      if (!is_null) return r.invalid_type("unit variant");
      KS_ASSIGN_OR_RETURN(UnionMode m, from_name(*name));
      mode = m;
    } else {
      // Further keys are counted and skipped, not refused on the spot, so the object is read to
      // its end before the count is judged.
      KS_TRY(r.skip_value());
    }
  }
  KS_TRY(r.end_object());
  // This test also guards the dereference below: an empty object leaves the mode unset with a
  // count of 0, and a count of 1 means the first key has set it.
  if (count != 1) return r.error(json::invalid_value_message("map", "map with a single key"));
  return *mode;
}

namespace {

bool unit_text_separator(char c) noexcept {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '-' || c == '_';
}
bool unit_text_char(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

// The lookup in the first line decides the result; everything after it only finds the position for
// the error. That is the first character that cannot belong to a unit text, or the start of the
// trimmed text when each character could.
Result<TimeUnit> parse_temporal_unit(std::string_view text) {
  if (std::optional<TimeUnit> unit = datatype::time_unit_by_name(text)) return *unit;
  std::string_view trimmed = string::trim_unicode_white_space(text);
  // The trimmed view points into the original text, so the pointer difference is the number of
  // bytes trimmed in front. A text of white space alone reports its end.
  std::size_t start = trimmed.empty() ? text.size() : static_cast<std::size_t>(trimmed.data() - text.data());
  std::size_t position = start;
  for (std::size_t i = 0; i < trimmed.size();) {
    char c = trimmed[i];
    if (unit_text_char(c) || unit_text_separator(c)) {
      ++i;
      continue;
    }
    std::string_view rest = trimmed.substr(i);
    // The micro sign and the Greek letter mu, two bytes each in UTF-8, are allowed in a unit text.
    // Other characters outside ASCII stop the scan.
    if (rest.starts_with("\xC2\xB5") || rest.starts_with("\xCE\xBC")) {
      i += 2;
      continue;
    }
    // Counted in bytes of the untrimmed text: for two spaces followed by "m$" the start is 2 and
    // the index 1, so the position is 3.
    position = start + i;
    break;
  }
  return Error::parse("time unit", position, Text::from_static("unknown temporal resolution or interval layout"));
}


Result<TimeUnit> read_time_unit_member(WireReader& r) {
  KS_ASSIGN_OR_RETURN(WireKind kind, r.peek_kind());
  if (kind != WireKind::String) return r.invalid_type("a temporal resolution or interval layout string");
  KS_ASSIGN_OR_RETURN(Text name, r.read_string());
  // The parser's error is not a JSON one, so it is converted before it leaves the reader.
  return reading(parse_temporal_unit(name.view()));
}

Result<EdgeAlgorithm> parse_edge_algorithm(std::string_view name) {
  // The index is cast to the enum further down, so this order must be that of the EdgeAlgorithm
  // enumerators.
  static constexpr std::string_view kNames[] = {"spherical", "vincenty", "thomas", "andoyer", "karney"};
  for (int i = 0; i < 5; ++i) {
    // Equal lengths are required first, which keeps the index into the table name in range below.
    // Only ASCII letters are folded and nothing is trimmed: "Karney" gives index 4, while "
    // karney" is refused.
    if (kNames[i].size() != name.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < name.size() && same; ++k) {
      char c = name[k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == kNames[i][k];
    }
    if (same) return static_cast<EdgeAlgorithm>(i);
  }
  std::string message = "expected one of spherical, vincenty, thomas, andoyer, karney, got ";
  write_quoted(message, name);
  return Error::parse("edge algorithm", 0, Text::copy_unchecked(message));
}

Result<std::optional<EdgeAlgorithm>> read_optional_edge_algorithm(WireReader& r) {
  KS_ASSIGN_OR_RETURN(bool is_null, r.read_null());
  // A null is a valid value here and means that no algorithm was given; it is not an error.
  if (is_null) return std::optional<EdgeAlgorithm>();
  KS_ASSIGN_OR_RETURN(Text name, r.read_string());
  KS_ASSIGN_OR_RETURN(EdgeAlgorithm algorithm, reading(parse_edge_algorithm(name.view())));
  return std::optional<EdgeAlgorithm>(algorithm);
}

Result<std::optional<charset::Charset>> read_optional_charset(WireReader& r) {
  KS_ASSIGN_OR_RETURN(bool is_null, r.read_null());
  if (is_null) return std::optional<charset::Charset>();
  KS_ASSIGN_OR_RETURN(Text name, r.read_string());
  // The same pattern as for the edge algorithm: an unknown charset name comes back as a JSON
  // reading error.
  KS_ASSIGN_OR_RETURN(charset::Charset cs, reading(charset::parse_charset(name.view())));
  return std::optional<charset::Charset>(cs);
}

Result<metadata::Metadata> read_metadata_object(WireReader& r) {
  constexpr std::string_view kExpected = "an object with unique, non-empty string keys";
  KS_ASSIGN_OR_RETURN(WireKind kind, r.peek_kind());
  if (kind != WireKind::Object) return r.invalid_type(kExpected);
  KS_TRY(r.begin_object(kExpected));
  // Entries are gathered in document order, repeated keys included; nothing is judged until
  // metadata_core_from_entries gets the whole list.
  std::vector<std::pair<Text, Text>> pairs;
  while (true) {
    KS_ASSIGN_OR_RETURN(std::optional<Text> key, r.next_key());
    if (!key) break;
    // A value that is not a string fails here and ends the read at once.
    KS_ASSIGN_OR_RETURN(Text value, r.read_string());
    pairs.emplace_back(std::move(*key), std::move(value));
  }
  KS_TRY(r.end_object());
  // A refused entry is told where the object ended, as the framework tells
  // its own failures.
  Result<metadata::Metadata> m = field::metadata_core_from_entries(pairs);
  if (!m) return r.error(m.error().message());
  return m;
}

}  // namespace kestrum::wire
