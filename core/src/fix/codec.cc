#include "kestrum/fix/codec.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "kestrum/datatype/children.h"
#include "kestrum/datatype/timezone_id.h"
#include "kestrum/error/try.h"
#include "kestrum/fix/derivations.h"
#include "kestrum/fix/latest_form.h"
#include "kestrum/fix/pair_walks.h"
#include "kestrum/fix/fixml.h"
#include "kestrum/fix/idmap_sources.h"
#include "kestrum/fix/occurrence_union.h"
#include "kestrum/fix/properties.h"
#include "kestrum/fix/registry.h"
#include "kestrum/mime_type/captured_line.h"
#include "kestrum/record_read/document_values.h"
#include "kestrum/security_code/order_codes.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/string/fold.h"
#include "kestrum/value/canonical/walk.h"
#include "kestrum/value/entry_points.h"

namespace kestrum::fix {
namespace {

using datatype::DataTypeKindTag;
using datatype::TimeUnit;
using field::new_field;
using field::try_new_field;
using string::compare_names_loosely;
using string::equal_ignoring_ascii_case;
using scalar::ScalarKind;

constexpr std::array<int32_t, 21> kDataTags = {89,  91,  96,  213, 349, 351,  353,  355,  357,  359, 361,
                                               363, 365, 446, 619, 622, 1185, 1398, 1402, 1404, 1469};

// A blank: space, tab, line feed, form feed or carriage return (one test
// of a bit set).
[[gnu::always_inline]] inline bool is_ascii_space(char c) noexcept {
  constexpr uint64_t kBlanks = uint64_t(1) << ' ' | uint64_t(1) << '\t' | uint64_t(1) << '\n' | uint64_t(1) << '\f' |
                               uint64_t(1) << '\r';
  const auto u = static_cast<unsigned char>(c);
  return u <= ' ' && ((kBlanks >> u) & 1) != 0;
}

[[gnu::always_inline]] inline std::string_view trim_ascii(std::string_view s) noexcept {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<int32_t> decimal_tag(std::string_view key) noexcept {
  if (key.empty() || key.size() > 10) return std::nullopt;
  for (char c : key)
    if (c < '0' || c > '9') return std::nullopt;
  return parse_tag(key);
}

std::optional<uint64_t> stated_length(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t out = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return out;
}

std::string key_column_name(std::string_view key) {
  std::string folded = fold_name(key);
  // A key that is no tag never becomes a column named like one ("_8" is not 8).
  if (folded.empty() || parse_tag(folded)) return std::string(key);
  return folded;
}

Text owned_text(std::string_view s) {
  Text out;
  if (!Text::try_copy(s, out)) out = Text::from_lossy(s);
  return out;
}

Field utf8_field(std::string_view name, std::optional<int32_t> tag = std::nullopt) {
  Field f = new_field(owned_text(name), DataType::of(DataTypeKindTag::Utf8String), true);
  if (tag) (void)set_fix_tag(f, *tag);
  return f;
}

Field nonnull_copy(const Field& f) {
  Field copy = f;
  copy.set_nullable(false);
  return copy;
}

bool is_group_shape(const Field& f) {
  const DataType& t = f.dtype();
  if (t.tag() != DataTypeKindTag::Serie && t.tag() != DataTypeKindTag::LargeSerie) return false;
  const Field* item = t.item_field();
  return item != nullptr && item->dtype().tag() == DataTypeKindTag::Struct;
}

std::optional<int32_t> tag_of(const Field& f) {
  Result<std::optional<int32_t>> t = fix_tag(f);
  return t ? *t : std::nullopt;
}

std::optional<int32_t> counter_of(const Field& f) {
  Result<std::optional<int32_t>> t = fix_counter(f);
  return t ? *t : std::nullopt;
}

GroupMembers group_members_of(const Field& group) {
  GroupMembers out;
  std::span<const Field> members = group.dtype().item_field()->dtype().struct_fields();
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (is_group_shape(members[i])) {
      if (std::optional<int32_t> c = counter_of(members[i])) out.emplace_back(*c, i);
    } else if (std::optional<int32_t> t = tag_of(members[i])) {
      out.emplace_back(*t, i);
    }
  }
  return out;
}

// The members of a group field and of the groups nested in it, to a depth.
// The null spellings a field states, empty ones left out.
std::vector<std::string> null_spellings(const Field& field) {
  std::vector<std::string> out;
  if (std::optional<Text> nulls = fix_entry(field, "nulls"))
    for (const Text& spelling : split_pieces(nulls->view()))
      if (!spelling.empty()) out.push_back(spelling.to_string());
  return out;
}

void index_group_members(const Field& group, std::unordered_map<const Field*, GroupMembers>& out,
                         std::unordered_map<const Field*, std::vector<std::string>>& nulls, uint32_t depth) {
  if (depth > kMaxReferenceDepth || out.contains(&group)) return;
  out.emplace(&group, group_members_of(group));
  for (const Field& member : group.dtype().item_field()->dtype().struct_fields()) {
    if (is_group_shape(member)) index_group_members(member, out, nulls, depth + 1);
    else nulls.emplace(&member, null_spellings(member));
  }
}

// ---- Values from wire text --------------------------------------------------------

[[gnu::always_inline]] inline bool all_digits(std::string_view s) noexcept {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int two_digits(std::string_view s, std::size_t at) {
  if (at + 2 > s.size() || s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9') return -1;
  return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

// YYYY-MM-DD naming a day of the civil calendar.
bool valid_civil_date(std::string_view d) {
  int year = 0;
  for (char c : d.substr(0, 4)) year = year * 10 + (c - '0');  // four digits, checked by the caller
  int month = two_digits(d, 5), day = two_digits(d, 8);
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

// HH:MM[:SS[.fraction]] within the day (a leap second allowed).
bool valid_time_of_day(std::string_view t) {
  if (t.size() < 5 || t[2] != ':') return false;
  int hour = two_digits(t, 0), minute = two_digits(t, 3);
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59) return false;
  if (t.size() == 5) return true;
  if (t[5] != ':') return false;
  int second = two_digits(t, 6);
  if (second < 0 || second > 60) return false;
  if (t.size() == 8) return true;
  if (t[8] != '.' || t.size() == 9 || t.size() > 18) return false;
  return all_digits(t.substr(9));
}

// The FIX timestamp spellings as ISO 8601 text, or nothing when no rule
// applies. `zone` is the suffix a stated date without a zone takes.
std::optional<std::string> rewrite_fix_timestamp(std::string_view text, std::string_view zone) {
  if (text.size() == 8 && all_digits(text)) {
    if (zone.empty()) return std::nullopt;
    return std::string(text) + "Z";
  }
  if (all_digits(text) && (text.size() == 14 || text.size() == 17 || text.size() == 20 || text.size() == 23)) {
    std::string out;
    out.reserve(text.size() + 6 + zone.size());
    out.append(text.substr(0, 4)).append("-").append(text.substr(4, 2)).append("-").append(text.substr(6, 2));
    out.append("T").append(text.substr(8, 2)).append(":").append(text.substr(10, 2)).append(":").append(text.substr(12, 2));
    if (text.size() > 14) out.append(".").append(text.substr(14));
    return out.append(zone);
  }
  std::optional<std::string> date;
  std::string_view time = text;
  if (text.find('-') == 8 && all_digits(text.substr(0, 8))) {
    date.emplace();
    date->reserve(10);
    date->append(text.substr(0, 4)).append("-").append(text.substr(4, 2)).append("-").append(text.substr(6, 2));
    time = text.substr(9);
  }
  std::optional<std::string> stated_zone;
  if (!time.empty() && (time.back() == 'Z' || time.back() == 'z')) {
    time.remove_suffix(1);
    stated_zone = "Z";
  } else if (std::size_t cut = time.find_first_of("+-"); cut != std::string_view::npos) {
    stated_zone = std::string(time.substr(cut));
    time = time.substr(0, cut);
  }
  if (!date && !stated_zone) return std::nullopt;
  if (date && !valid_civil_date(*date)) return std::nullopt;
  if (!valid_time_of_day(time)) return std::nullopt;
  std::string out;
  out.reserve(10 + 1 + time.size() + 3 + (stated_zone ? stated_zone->size() : zone.size()));
  out.append(date ? std::string_view(*date) : std::string_view("1970-01-01")).append("T").append(time);
  if (time.size() == 5) out.append(":00");
  if (stated_zone) return out.append(*stated_zone);
  return out.append(zone);
}

// Where the hour of the clock a text states stands, in the shapes the value
// readers take: HH:MM..., HHMMSS for a time of day; YYYYMMDD[-T ]HH...,
// YYYYMMDDHH... and YYYY-MM-DD[T ]HH... for a timestamp. Nothing when the
// text states no clock there.
std::optional<std::size_t> clock_hour_at(std::string_view text, bool dated) noexcept {
  auto digits_at = [&](std::size_t from, std::size_t n) {
    return from + n <= text.size() && all_digits(text.substr(from, n));
  };
  auto clock_mark = [&](std::size_t at) {
    return at < text.size() && (text[at] == '-' || text[at] == 'T' || text[at] == 't' || text[at] == ' ');
  };
  if (!dated) return digits_at(0, 2) ? std::optional<std::size_t>(0) : std::nullopt;
  if (text.size() > 10 && text[4] == '-' && text[7] == '-' && digits_at(0, 4)) {
    if (text[10] != '-' && clock_mark(10) && digits_at(11, 2)) return 11;
    return std::nullopt;
  }
  if (!digits_at(0, 8)) return std::nullopt;
  if (digits_at(8, 2)) return 8;
  if (clock_mark(8) && digits_at(9, 2)) return 9;
  return std::nullopt;
}

// The general readers take an hour past 23 as a later day (25:00:00 as
// 01:00:00 of the next); a FIX clock runs from 00 to 23, so such a text
// is refused before it reaches them.
Status check_clock_hour(const Field& field, std::string_view text, bool dated) {
  std::optional<std::size_t> at = clock_hour_at(text, dated);
  if (!at || two_digits(text, *at) <= 23) return {};
  std::string path = "$.";
  path.append(field.name().view());
  return Error::invalid_record(owned_text(path),
                               owned_text("expected a clock hour from 00 to 23 at byte " + std::to_string(*at)));
}

// Whether a value holds only printable ASCII and tabs.
[[gnu::always_inline]] inline bool is_plain_value(std::string_view value) noexcept {
  for (char c : value) {
    unsigned char u = static_cast<unsigned char>(c);
    if (static_cast<unsigned char>(u - 32) >= 95 && u != '\t') return false;
  }
  return true;
}

// The length of the well-formed UTF-8 sequence `s` starts with; 0 when it
// starts with none.
std::size_t utf8_sequence_length(std::string_view s) noexcept {
  if (s.empty()) return 0;
  auto at = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  auto tail = [&](std::size_t i) { return at(i) >= 0x80 && at(i) <= 0xBF; };
  const unsigned c = at(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return tail(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return at(1) >= lo && at(1) <= hi && tail(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return at(1) >= lo && at(1) <= hi && tail(2) && tail(3) ? 4 : 0;
  }
  return 0;
}

// A value as text: every byte it states is kept, control characters
// included; only a sequence that is not UTF-8 becomes U+FFFD, and then
// `replaced` is set.
std::string readable_value(std::string_view value, bool& replaced) {
  replaced = false;
  if (is_plain_value(value) || is_valid_utf8(value)) return std::string(value);
  replaced = true;
  return Text::from_lossy(value).to_string();
}

// What a value that is not UTF-8 stated, for its anomaly: the value in
// double quotes, every byte outside a UTF-8 sequence written as \xHH.
std::string not_utf8_reason(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "expected valid UTF-8, got \"";
  out.reserve(out.size() + value.size() * 2 + 1);
  for (std::size_t i = 0; i < value.size();) {
    std::size_t len = utf8_sequence_length(value.substr(i));
    if (len == 0) {
      unsigned char c = static_cast<unsigned char>(value[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      ++i;
      continue;
    }
    out.append(value.substr(i, len));
    i += len;
  }
  out += '"';
  return out;
}

// A FIX UTC clock, YYYYMMDD-HH:MM:SS[.fraction], read straight into the
// count of a UTC timestamp field: the shape nearly every SendingTime and
// TransactTime takes. Nothing for any other text, a year outside
// 1970..2199, a leap second, or a fraction finer than the field's unit:
// the general reading answers those.
std::optional<Scalar> fix_utc_clock(const DataType& t, std::string_view text) noexcept {
  if (t.timezone() != datatype::kUtcZoneId) return std::nullopt;
  const std::size_t n = text.size();
  if (n < 17 || n == 18 || n > 27 || text[8] != '-' || text[11] != ':' || text[14] != ':') return std::nullopt;
  if (n > 17 && text[17] != '.') return std::nullopt;
  auto digits = [&](std::size_t from, std::size_t count, int64_t& out) {
    out = 0;
    for (std::size_t i = from; i < from + count; ++i) {
      char c = text[i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    return true;
  };
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, fraction = 0;
  if (!digits(0, 4, year) || !digits(4, 2, month) || !digits(6, 2, day) || !digits(9, 2, hour) ||
      !digits(12, 2, minute) || !digits(15, 2, second))
    return std::nullopt;
  const std::size_t fraction_digits = n > 17 ? n - 18 : 0;
  if (fraction_digits > 0 && !digits(18, fraction_digits, fraction)) return std::nullopt;
  if (year < 1970 || year > 2199 || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return std::nullopt;
  std::size_t unit_digits = 0;
  switch (t.unit()) {
    case TimeUnit::Second: unit_digits = 0; break;
    case TimeUnit::Millisecond: unit_digits = 3; break;
    case TimeUnit::Microsecond: unit_digits = 6; break;
    case TimeUnit::Nanosecond: unit_digits = 9; break;
    default: return std::nullopt;
  }
  if (fraction_digits > unit_digits) return std::nullopt;
  // Days since 1970-01-01 of the civil date (March-based years).
  const int64_t y = month <= 2 ? year - 1 : year;
  const int64_t era = y / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = era * 146097 + doe - 719468;
  int64_t scale = 1;
  for (std::size_t i = 0; i < unit_digits; ++i) scale *= 10;
  int64_t fraction_scale = 1;
  for (std::size_t i = fraction_digits; i < unit_digits; ++i) fraction_scale *= 10;
  const int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second;
  return Scalar::temporal(ScalarKind::DateTime64, seconds * scale + fraction * fraction_scale, t.unit(),
                          datatype::kUtcZoneId);
}

Result<Scalar> general_wire_value(const Field& field, std::string_view text);

}  // namespace

namespace wire_value_internal {

// The reading without its quick shapes: the reference they must agree with.
Result<Scalar> general_value(const Field& field, std::string_view text) { return general_wire_value(field, text); }

}  // namespace wire_value_internal

bool is_fix_data_tag(int32_t tag) noexcept { return std::binary_search(kDataTags.begin(), kDataTags.end(), tag); }

Result<Scalar> read_wire_value(const Field& field, std::string_view text) {
  const DataType& t = field.dtype();
  if (t.tag() == DataTypeKindTag::DateTime64)
    if (std::optional<Scalar> clock = fix_utc_clock(t, text)) return std::move(*clock);
  return general_wire_value(field, text);
}

namespace {

Result<Scalar> general_wire_value(const Field& field, std::string_view text) {
  const DataType& t = field.dtype();
  // A data field's value is the bytes as written, whatever they spell.
  if (t.is_binary()) return value::coerce_to_field(field, Scalar::bytes(text));
  if (t.tag() == DataTypeKindTag::Utf8String) {
    Text checked;
    if (Text::try_copy(text, checked)) return Scalar::string(std::move(checked));
  }
  std::optional<Scalar> prepared;
  if (t.tag() == DataTypeKindTag::Boolean && text.size() == 1) {
    if (text == "Y" || text == "y") prepared = Scalar::boolean(true);
    if (text == "N" || text == "n") prepared = Scalar::boolean(false);
  } else if (t.tag() == DataTypeKindTag::Time32 || t.tag() == DataTypeKindTag::Time64) {
    KS_TRY(check_clock_hour(field, text, false));
  } else if (t.tag() == DataTypeKindTag::DateTime64) {
    KS_TRY(check_clock_hour(field, text, true));
    std::string_view zone = t.timezone() == datatype::kNaiveZoneId ? "" : "Z";
    if (std::optional<std::string> iso = rewrite_fix_timestamp(text, zone)) prepared = Scalar::string(owned_text(*iso));
  }
  if (!prepared) prepared = Scalar::string(owned_text(text));
  if (Result<Scalar> read = record_read::field_value_from_document(field, *prepared)) return read;
  return value::coerce_to_field(field, Scalar::string(owned_text(text)));
}

}  // namespace

// ---- Codec options -------------------------------------------------------------------

namespace {

// The hash the message builder keeps its slots by name with.
uint64_t slot_name_hash(std::string_view name) noexcept {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : name) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h ^ (h >> 29);
}

TagDefinition tag_definition(const FixRegistry& registry, const Field& definition) {
  TagDefinition out{nonnull_copy(definition), null_spellings(definition), {}};
  out.name_hash = slot_name_hash(out.field.name().view());
  DataTypeKindTag kind = definition.dtype().tag();
  if (kind != DataTypeKindTag::Side && kind != DataTypeKindTag::State) return out;
  std::optional<Text> set = fix_entry(definition, "codeset");
  const std::string* text = set ? registry.find_codeset(set->view()) : nullptr;
  if (text == nullptr) return out;
  for (const CodeEntry& code : leading_code_entries(*text)) {
    if (kind == DataTypeKindTag::Side) {
      if (Result<uint8_t> side = security_code::parse_side(code.name.view()))
        out.coded.emplace(code.value.to_string(), Scalar::side(*side));
    } else if (Result<std::string_view> state = security_code::parse_state(code.name.view())) {
      out.coded.emplace(code.value.to_string(), Scalar::code(ScalarKind::State, Text::copy_unchecked(*state)));
    }
  }
  return out;
}

// The groups a message definition declares, as the type's own reading
// finds them (its own members first, then those of the components it
// nests; groups are not entered), kept where they differ from the groups
// the registry opens by counter.
void collect_type_groups(const FixRegistry& registry, const Field& shape, const CodecIndex& index,
                         std::unordered_set<int32_t>& seen, std::unordered_map<int32_t, TagDefinition>& out,
                         uint32_t depth) {
  if (shape.dtype().tag() != DataTypeKindTag::Struct || depth > kMaxReferenceDepth) return;
  std::span<const Field> members = shape.dtype().struct_fields();
  for (const Field& member : members) {
    if (!is_group_shape(member)) continue;
    std::optional<int32_t> counter = counter_of(member);
    if (!counter || !seen.insert(*counter).second) continue;
    Field latest = latest_group_field(registry, member);
    auto shared = index.groups.find(*counter);
    if (shared != index.groups.end() && shared->second.field.name().view() == latest.name().view() &&
        shared->second.field.dtype() == latest.dtype())
      continue;
    out.emplace(*counter, tag_definition(registry, latest));
  }
  for (const Field& member : members)
    if (member.dtype().tag() == DataTypeKindTag::Struct)
      collect_type_groups(registry, member, index, seen, out, depth + 1);
}

std::shared_ptr<const CodecIndex> build_codec_index(const FixRegistry& registry) {
  auto index = std::make_shared<CodecIndex>();
  for (const Field& field : registry.stored_fields()) {
    std::optional<int32_t> tag = tag_of(field);
    if (!tag || index->fields.contains(*tag)) continue;
    const Field* holder = registry.field_by_tag(*tag);
    if (holder == nullptr || datatype::is_nested_datatype(holder->dtype())) continue;
    index->fields.emplace(*tag, tag_definition(registry, *holder));
  }
  for (const IdMapSource& source : idmap_sources(registry)) {
    const IdMapRecord& r = source.record;
    index->idmaps.push_back(CodecIndex::IdMapKey{source.tag, r.map, r.key.to_string(),
                                                 r.role ? std::optional<std::string>(r.role->to_string()) : std::nullopt});
  }
  std::unordered_map<int32_t, int> counted;
  for (const auto& [key, definition] : registry.catalog().definitions()) {
    if (key.first != DefinitionKind::Group || !is_group_shape(definition)) continue;
    if (std::optional<int32_t> counter = counter_of(definition)) {
      if (++counted[*counter] == 1)
        index->groups.emplace(*counter, tag_definition(registry, latest_group_field(registry, definition)));
      else index->groups.erase(*counter);  // two groups on one counter open neither
    }
  }
  for (const auto& [key, definition] : registry.catalog().definitions()) {
    if (key.first != DefinitionKind::Component) continue;
    std::optional<Text> code = fix_entry(definition, "msgtype");
    if (!code || index->type_groups.contains(code->view()) || registry.find_msgtype(code->view()) != &definition) continue;
    CodecIndex::TypeGroups own;
    std::unordered_set<int32_t> seen;
    collect_type_groups(registry, definition, *index, seen, own.by_counter, 0);
    if (!own.by_counter.empty()) index->type_groups.emplace(code->to_string(), std::move(own));
  }
  for (const auto& [counter, group] : index->groups)
    if (is_group_shape(group.field)) index_group_members(group.field, index->group_members, index->member_nulls, 0);
  for (const auto& [code, own] : index->type_groups)
    for (const auto& [counter, group] : own.by_counter)
      index_group_members(group.field, index->group_members, index->member_nulls, 0);
  for (const auto& [group, members] : index->group_members) {
    std::vector<const std::vector<std::string>*>& places = index->member_nulls_by_place[group];
    for (const Field& member : group->dtype().item_field()->dtype().struct_fields()) {
      auto known = index->member_nulls.find(&member);
      places.push_back(known == index->member_nulls.end() ? nullptr : &known->second);
    }
  }
  index->small_tags.resize(CodecIndex::kSmallTags);
  for (const auto& [tag, group] : index->groups)
    if (tag >= 0 && tag < CodecIndex::kSmallTags) index->small_tags[static_cast<std::size_t>(tag)].group = &group;
  for (const auto& [tag, field] : index->fields)
    if (tag >= 0 && tag < CodecIndex::kSmallTags) index->small_tags[static_cast<std::size_t>(tag)].field = &field;
  return index;
}

}  // namespace

CodecOptions new_codec_options(std::shared_ptr<const FixRegistry> registry) {
  CodecOptions codec;
  codec.registry = registry;
  codec.index = build_codec_index(*registry);
  codec.standard_derivations = has_standard_derivations(*registry);
  codec.derivations = codec.standard_derivations || has_derivations(*registry);
  codec.direction_rules = std::make_shared<DirectionRules>(DirectionRules::build(*registry));
  if (const Field* begin = registry->field_by_tag(8)) codec.beginstring_field = nonnull_copy(*begin);
  else codec.beginstring_field = nonnull_copy(utf8_field("beginstring", 8));
  codec.null_values =
      std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"", "null", "<null>", "none", "n/a", "[n/a]"});
  codec.include_msgtypes = std::make_shared<const std::vector<std::string>>();
  codec.exclude_msgtypes = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"0", "1", "unknown"});
  codec.direction = codec.direction_rules->send();
  unsigned hw = std::thread::hardware_concurrency();
  codec.threads = hw == 0 ? 1 : hw;
  return codec;
}

Status set_codec_direction(CodecOptions& codec, std::optional<std::string_view> text) {
  std::string_view trimmed = text ? trim_ascii(*text) : std::string_view();
  if (trimmed.empty()) {
    codec.direction.reset();
    return {};
  }
  if (std::optional<std::string> code = codec.direction_rules->direction_code_of(trimmed)) {
    codec.direction = *code;
    return {};
  }
  if (equal_ignoring_ascii_case(trimmed, codec.direction_rules->send()) || equal_ignoring_ascii_case(trimmed, "send")) {
    codec.direction = codec.direction_rules->send();
    return {};
  }
  if (equal_ignoring_ascii_case(trimmed, codec.direction_rules->receive()) || equal_ignoring_ascii_case(trimmed, "receive")) {
    codec.direction = codec.direction_rules->receive();
    return {};
  }
  std::string accepted = codec.direction_rules->send() + ", " + codec.direction_rules->receive();
  std::string quoted = "\"";
  for (char c : trimmed) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return std::unexpected(
      Error::parse("msgdirection", 0, owned_text("expected one of " + accepted + ", got " + quoted)));
}

Status set_default_sending_time(CodecOptions& codec, const Scalar& value) {
  if (value.is_null()) {
    codec.default_sending_time.reset();
    return {};
  }
  scalar::TemporalValue t = value.kind() == ScalarKind::DateTime64 ? value.temporal() : scalar::TemporalValue{};
  if (value.kind() != ScalarKind::DateTime64 || t.unit != TimeUnit::Nanosecond || t.timezone != datatype::kUtcZoneId)
    return std::unexpected(Error::invalid_record(
        Text::from_static("$.default_sending_time"),
        owned_text("expected a timestamp with nanosecond unit in UTC, got " +
                   std::string(scalar::scalar_kind_name(value)))));
  codec.default_sending_time = value;
  return {};
}

std::string msgtype_code(const CodecOptions& codec, std::string_view spelling) {
  if (spelling.empty() || compare_names_loosely(spelling, "unknown")) return "unknown";
  if (const Field* def = codec.registry->find_msgtype(spelling))
    if (std::optional<Text> code = fix_entry(*def, "msgtype")) return code->to_string();
  return std::string(spelling);
}

void set_capture_names(CodecOptions& codec, std::span<const std::string> names) {
  static constexpr std::string_view kCarried[] = {"currunix", "creaunix", "execunix", "recdunix", "exprtime", "prevunix",
                                                  "snapunix", "curruuid", "crossuuid", "crosscode", "currhashcode",
                                                  "crosshashcode", "prevuuid", "seqnum", "srcuuids", "state"};
  auto targets = std::make_shared<std::vector<std::optional<std::string>>>();
  for (const std::string& name : names) {
    if (compare_names_loosely(name, "beginstring")) {
      targets->push_back(codec.beginstring_field.name().to_string());
      continue;
    }
    bool carried = std::any_of(std::begin(kCarried), std::end(kCarried),
                               [&](std::string_view c) { return compare_names_loosely(name, c); });
    const Field* field = carried ? nullptr : codec.registry->field_by_name(name);
    targets->push_back(field ? std::optional<std::string>(field->name().to_string()) : std::nullopt);
  }
  codec.capture_targets = std::move(targets);
}

std::vector<std::string> normalise_msgtypes(const CodecOptions& codec, std::span<const std::string> spellings) {
  std::vector<std::string> out;
  for (const std::string& s : spellings) {
    std::string code = msgtype_code(codec, s);
    if (std::find(out.begin(), out.end(), code) == out.end()) out.push_back(std::move(code));
  }
  return out;
}

void set_include_msgtypes(CodecOptions& codec, std::vector<std::string> codes) {
  codec.include_msgtypes = std::make_shared<const std::vector<std::string>>(std::move(codes));
  if (!codec.exclude_stated) codec.exclude_msgtypes = std::make_shared<const std::vector<std::string>>();
}

void set_exclude_msgtypes(CodecOptions& codec, std::vector<std::string> codes) {
  codec.exclude_msgtypes = std::make_shared<const std::vector<std::string>>(std::move(codes));
  codec.exclude_stated = true;
}

namespace {

// The codes of the message-type spellings lines stated, per thread, for the
// codec last asked about: a stream's lines state few spellings. The codec is
// known by the ownership of its index and registry (weak references): while
// its index stands, a codec holding both stands, and a registry a codec
// shares is never changed; another codec at the same addresses never reads
// these codes.
struct MsgtypeCodes {
  static constexpr std::size_t kKept = 64;
  std::weak_ptr<const CodecIndex> index;
  std::weak_ptr<const FixRegistry> registry;
  std::vector<std::pair<std::string, std::string>> codes;  // (spelling, code)

  template <class A, class B>
  static bool same_owner(const A& a, const B& b) {
    return !a.owner_before(b) && !b.owner_before(a);
  }
  const std::string& code_of(const CodecOptions& codec, std::string_view spelling) {
    if (!codec.index || !same_owner(index, codec.index) || !same_owner(registry, codec.registry) || index.expired()) {
      index = codec.index;
      registry = codec.registry;
      codes.clear();
    }
    for (const auto& [s, code] : codes)
      if (s == spelling) return code;
    if (codes.size() >= kKept) codes.clear();
    return codes.emplace_back(std::string(spelling), msgtype_code(codec, spelling)).second;
  }
  // Held through a pointer: the module's thread-local block is small.
  static MsgtypeCodes& of_thread() {
    thread_local std::unique_ptr<MsgtypeCodes> memo;
    if (!memo) memo = std::make_unique<MsgtypeCodes>();
    return *memo;
  }
};

}  // namespace

bool keeps_msgtype(const CodecOptions& codec, std::optional<std::string_view> stated) {
  const auto& include = *codec.include_msgtypes;
  const auto& exclude = *codec.exclude_msgtypes;
  if (include.empty() && exclude.empty()) return true;
  static const std::string kUnknown = "unknown";
  const std::string& code = stated ? MsgtypeCodes::of_thread().code_of(codec, *stated) : kUnknown;
  if (std::find(exclude.begin(), exclude.end(), code) != exclude.end()) return false;
  return include.empty() || std::find(include.begin(), include.end(), code) != include.end();
}

bool is_codec_null(const CodecOptions& codec, std::string_view value) noexcept {
  std::string_view trimmed = trim_ascii(value);
  for (const std::string& spelling : *codec.null_values)
    if (spelling.size() == trimmed.size() && equal_ignoring_ascii_case(trimmed, spelling)) return true;
  return false;
}

// ---- Frames and pairs --------------------------------------------------------------------

namespace {

// Whether a key is a decimal tag of a data field: at most ten digits naming
// one of the data tags, which all lie below 1470.
constexpr std::array<bool, 1470> kIsDataTag = [] {
  std::array<bool, 1470> out{};
  for (int32_t tag : kDataTags) out[static_cast<std::size_t>(tag)] = true;
  return out;
}();
static_assert(kDataTags.back() < 1470);

[[gnu::always_inline]] inline bool is_data_tag_key(std::string_view key) noexcept {
  if (key.empty() || key.size() > 10) return false;
  uint32_t value = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Longer digit runs only grow: no data tag beyond this.
    if (value >= kIsDataTag.size()) return false;
  }
  return kIsDataTag[value];
}

// A key's leading blanks are skipped and a leading '#' marks the pair;
// `key_start` follows the key's first byte.
inline void trim_pair_key(std::string_view& key, std::size_t& key_start, FramePair& pair) noexcept {
  while (!key.empty() && is_ascii_space(key.front())) {
    key.remove_prefix(1);
    ++key_start;
  }
  if (!key.empty() && key.front() == '#') {
    pair.marked = true;
    key.remove_prefix(1);
    ++key_start;
  }
}

// The pairs of a line from `start`, appended to `out`. `cut(pos)` gives the
// first '=' of the piece starting at `pos` (npos when it holds none), where
// the piece ends and where the next one starts; `ends_at(end)` whether a
// separator starts exactly at `end` and where the piece after it starts.
template <class Cut, class EndsAt>
void split_pairs_with(std::string_view line, std::size_t start, std::vector<FramePair>& out, Cut cut,
                      EndsAt ends_at) {
  // Storage passed on from line to line is mostly large enough already:
  // once it holds 64 pairs no line counts its '=' again.
  if (start < line.size() && out.capacity() < 64)
    out.reserve(std::max<std::size_t>(64, static_cast<std::size_t>(std::count(line.begin() + start, line.end(), '='))));
  std::size_t pos = start;
  const std::size_t n = line.size();
  while (pos < n) {
    auto [eq_at, at, next] = cut(pos);
    if (eq_at == std::string_view::npos) {
      pos = next;
      continue;
    }
    // Every cut lies within the line: the views are taken without checks.
    std::size_t eq = eq_at - pos;
    FramePair pair;
    std::size_t key_start = pos;
    std::string_view key(line.data() + pos, eq);
    trim_pair_key(key, key_start, pair);
    pair.key = key;
    pair.key_offset = key_start;
    std::size_t value_start = pos + eq + 1;
    pair.value = std::string_view(line.data() + value_start, at - value_start);
    // A data field takes exactly the bytes its length pair states when they
    // end at the line's end or at a separator; the length never sizes
    // anything, it only moves the cut.
    std::size_t resume = next;
    if (is_data_tag_key(key) && !out.empty()) {
      if (std::optional<uint64_t> length = stated_length(out.back().value);
          length && *length <= n - value_start) {
        std::size_t end = value_start + static_cast<std::size_t>(*length);
        if (end == n) {
          pair.value = std::string_view(line.data() + value_start, end - value_start);
          resume = n;
        } else if (std::optional<std::size_t> after = ends_at(end)) {
          pair.value = std::string_view(line.data() + value_start, end - value_start);
          resume = *after;
        }
      }
    }
    out.push_back(pair);
    pos = resume;
  }
}

struct PieceCut {
  std::size_t eq;    // the piece's first '=', npos when none
  std::size_t at;    // where the piece ends
  std::size_t next;  // where the next piece starts
};

// The pairs of a line from `start` cut at any kind of `separator`, appended to `out`.
void split_general_pairs(mime_type::FieldSeparator separator, std::string_view line, std::size_t start,
                         std::vector<FramePair>& out) {
  auto cut = [&](std::size_t pos) -> PieceCut {
    auto [at, next] = mime_type::next_field_separator(separator, line, pos);
    std::size_t eq = line.substr(pos, at - pos).find('=');
    return {eq == std::string_view::npos ? eq : pos + eq, at, next};
  };
  auto ends_at = [&](std::size_t end) -> std::optional<std::size_t> {
    auto [sep_at, sep_next] = mime_type::next_field_separator(separator, line, end);
    if (sep_at == end) return sep_next;
    return std::nullopt;
  };
  split_pairs_with(line, start, out, cut, ends_at);
}

// The pairs of a line from `start` cut at the single byte `sep` (not '='),
// appended to `out`: the pairs `split_pairs_with` finds, in one pass over
// each piece (its key up to '=', or the separator when it holds none, then
// its value up to the separator), the key's digits read on the way.
[[gnu::flatten]] void split_byte_pairs(char sep, std::string_view line, std::size_t start, std::vector<FramePair>& out) {
  const char* data = line.data();
  const std::size_t n = line.size();
  if (start < n && out.capacity() < 64)
    out.reserve(std::max<std::size_t>(64, static_cast<std::size_t>(std::count(line.begin() + start, line.end(), '='))));
  std::size_t pos = start;
  while (pos < n) {
    // The key: its digits' value while it holds only digits (no longer
    // followed once past any tag, so it stays past them).
    constexpr uint64_t kPastTags = uint64_t(1) << 40;
    std::size_t i = pos;
    uint64_t number = 0;
    bool digits = true;
    for (; i < n; ++i) {
      const char c = data[i];
      if (c == '=' || c == sep) break;
      const uint32_t d = static_cast<uint32_t>(static_cast<unsigned char>(c)) - '0';
      if (d > 9) digits = false;
      else if (number < kPastTags) number = number * 10 + d;
    }
    if (i == n) break;
    if (data[i] == sep) {
      pos = i + 1;
      continue;
    }
    std::size_t at = n, next = n;
    if (const void* found = std::memchr(data + i + 1, sep, n - i - 1)) {
      at = static_cast<std::size_t>(static_cast<const char*>(found) - data);
      next = at + 1;
    }
    FramePair pair;
    std::size_t key_start = pos;
    std::string_view key(data + pos, i - pos);
    bool data_tag;
    if (!key.empty() && (is_ascii_space(key.front()) || key.front() == '#')) [[unlikely]] {
      trim_pair_key(key, key_start, pair);
      data_tag = is_data_tag_key(key);
    } else {
      const bool decimal = digits && !key.empty() && key.size() <= 10;
      data_tag = decimal && number < kIsDataTag.size() && kIsDataTag[number];
      if (decimal && number >= 1 && number <= static_cast<uint64_t>(INT32_MAX)) pair.tag = static_cast<int32_t>(number);
    }
    pair.key = key;
    pair.key_offset = key_start;
    const std::size_t value_start = i + 1;
    pair.value = std::string_view(data + value_start, at - value_start);
    // A data field takes exactly the bytes its length pair states when they
    // end at the line's end or at a separator; the length never sizes
    // anything, it only moves the cut.
    std::size_t resume = next;
    if (data_tag && !out.empty()) [[unlikely]] {
      if (std::optional<uint64_t> length = stated_length(out.back().value); length && *length <= n - value_start) {
        std::size_t end = value_start + static_cast<std::size_t>(*length);
        if (end == n) {
          pair.value = std::string_view(data + value_start, end - value_start);
          resume = n;
        } else if (data[end] == sep) {
          pair.value = std::string_view(data + value_start, end - value_start);
          resume = end + 1;
        }
      }
    }
    out.push_back(pair);
    pos = resume;
  }
}

// The pairs of a line from `start` cut at `separator`, appended to `out`.
void split_pairs_at(mime_type::FieldSeparator separator, std::string_view line, std::size_t start,
                    std::vector<FramePair>& out) {
  if (separator.kind == mime_type::FieldSeparator::Kind::Byte && separator.byte != '=') {
    split_byte_pairs(separator.byte, line, start, out);
    return;
  }
  split_general_pairs(separator, line, start, out);
}

mime_type::FieldSeparator frame_separator(const CodecOptions& codec, std::string_view line, std::size_t start) {
  if (codec.separator) return {mime_type::FieldSeparator::Kind::Byte, static_cast<char>(*codec.separator)};
  if (std::optional<mime_type::LineFrame> frame = mime_type::locate_line_frame(line.substr(start))) return frame->separator;
  return {};
}

}  // namespace

namespace pair_split_internal {

// The pairs the separator-general splitter finds, whatever the separator's
// kind: the reference the single-byte splitter must agree with.
std::vector<FramePair> general_pairs(mime_type::FieldSeparator separator, std::string_view line, std::size_t start) {
  std::vector<FramePair> out;
  split_general_pairs(separator, line, start, out);
  return out;
}

std::vector<FramePair> pairs_at(mime_type::FieldSeparator separator, std::string_view line, std::size_t start) {
  std::vector<FramePair> out;
  split_pairs_at(separator, line, start, out);
  return out;
}

}  // namespace pair_split_internal

std::vector<FramePair> split_frame_pairs(const CodecOptions& codec, std::string_view line, std::size_t start) {
  std::vector<FramePair> out;
  split_pairs_at(frame_separator(codec, line, start), line, start, out);
  return out;
}

std::size_t frame_length(std::span<const FramePair> pairs) noexcept {
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const FramePair& pair = pairs[i];
    // Keys of one or two bytes only can be "8" or "10".
    if (pair.marked || pair.key.size() > 2) continue;
    if (pair.key.size() == 2 && pair.key[0] == '1' && pair.key[1] == '0') return i + 1;
    if (i > 0 && pair.key.size() == 1 && pair.key[0] == '8') return i;
  }
  return pairs.size();
}

// ---- The message builder -----------------------------------------------------------------

namespace {

struct Slot;
// The member slots of one group occurrence, in the order they were met.
using Occurrence = std::vector<Slot*>;

// A slot's values: the first held in place (a slot mostly holds one), the
// others apart, made only for a second.
class SlotValues {
 public:
  std::size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  Scalar& operator[](std::size_t i) noexcept { return i == 0 ? first_ : (*more_)[i - 1]; }
  const Scalar& operator[](std::size_t i) const noexcept { return i == 0 ? first_ : (*more_)[i - 1]; }
  Scalar& front() noexcept { return first_; }
  const Scalar& front() const noexcept { return first_; }
  void push_back(Scalar value) {
    if (count_ == 0) {
      first_ = std::move(value);
    } else {
      if (!more_) more_ = std::make_unique<std::vector<Scalar>>();
      more_->push_back(std::move(value));
    }
    ++count_;
  }
  bool any_null() const noexcept {
    for (std::size_t i = 0; i < count_; ++i)
      if ((*this)[i].is_null()) return true;
    return false;
  }
  // Empties the values, keeping the room of the others for a later message.
  void clear() noexcept {
    first_ = Scalar();
    if (more_) more_->clear();
    count_ = 0;
  }
  // Empties the values and lets their room go.
  void release() noexcept {
    first_ = Scalar();
    more_.reset();
    count_ = 0;
  }
  // The values, in order, taken.
  std::vector<Scalar> take() && {
    std::vector<Scalar> out;
    out.reserve(count_);
    for (std::size_t i = 0; i < count_; ++i) out.push_back(std::move((*this)[i]));
    release();
    return out;
  }

 private:
  Scalar first_;
  std::unique_ptr<std::vector<Scalar>> more_;
  uint32_t count_ = 0;
};

// A group slot's occurrences, made only for a group.
class SlotOccurrences {
 public:
  bool empty() const noexcept { return !items_ || items_->empty(); }
  std::size_t size() const noexcept { return items_ ? items_->size() : 0; }
  Occurrence* begin() noexcept { return items_ ? items_->data() : nullptr; }
  Occurrence* end() noexcept { return items_ ? items_->data() + items_->size() : nullptr; }
  const Occurrence* begin() const noexcept { return items_ ? items_->data() : nullptr; }
  const Occurrence* end() const noexcept { return items_ ? items_->data() + items_->size() : nullptr; }
  Occurrence& operator[](std::size_t i) noexcept { return (*items_)[i]; }
  const Occurrence& operator[](std::size_t i) const noexcept { return (*items_)[i]; }
  template <class... A>
  Occurrence& emplace_back(A&&... args) {
    if (!items_) items_ = std::make_unique<std::vector<Occurrence>>();
    return items_->emplace_back(std::forward<A>(args)...);
  }
  void clear() noexcept {
    if (items_) items_->clear();
  }

 private:
  std::unique_ptr<std::vector<Occurrence>> items_;
};

struct Slot {
  // The row field: one that outlives the builder (the codec's index, the
  // registry, the codec, or a member of an enclosing group's field), or one
  // the slot owns.
  const Field& field() const noexcept { return owned ? *owned : *borrowed; }
  const Field* borrowed = nullptr;
  std::optional<Field> owned;
  int32_t tag = 0;
  bool known = false;
  bool filled = false;
  SlotValues values;
  SlotOccurrences occurrences;
};

// Slots at stable addresses: a first run held in place, then chunks. A
// pool is reused message after message: `reset` empties the slots taken
// and keeps their storage.
class SlotPool {
 public:
  [[gnu::always_inline]] Slot& take() {
    std::size_t i = used_++;
    if (i < first_.size()) [[likely]]
      return first_[i];
    return take_beyond(i - first_.size());
  }
  // A new empty occurrence at the end of a group's.
  Occurrence& add_occurrence(Slot& group) {
    if (spare_.empty()) return group.occurrences.emplace_back();
    Occurrence& out = group.occurrences.emplace_back(std::move(spare_.back()));
    spare_.pop_back();
    return out;
  }
  // A slot read for the last time (a large group's plain member whose
  // value was taken): a chunk all of whose slots are spent goes at once.
  void spend(Slot& slot) {
    if (&slot >= first_.data() && &slot < first_.data() + first_.size()) return;
    auto at = chunk_at_.upper_bound(&slot);
    if (at == chunk_at_.begin()) return;
    --at;
    const std::size_t k = at->second;
    slot.values.release();
    slot.occurrences.clear();
    // The chunk being filled may take more slots.
    const std::size_t filling = (used_ - 1 - first_.size()) / kChunk;
    if (--live_[k] == 0 && k < filling) {
      chunk_at_.erase(at);
      more_[k].reset();
    }
  }
  void reset() {
    for (std::size_t i = 0; i < used_; ++i) {
      if (i >= first_.size() && !more_[(i - first_.size()) / kChunk]) {
        // A spent chunk: its slots went with it.
        i = first_.size() + ((i - first_.size()) / kChunk + 1) * kChunk - 1;
        continue;
      }
      Slot& s = i < first_.size() ? first_[i] : more_[(i - first_.size()) / kChunk][(i - first_.size()) % kChunk];
      s.borrowed = nullptr;
      s.owned.reset();
      s.tag = 0;
      s.known = false;
      s.filled = false;
      s.values.clear();
      // An occurrence's storage serves a later one.
      for (Occurrence& o : s.occurrences)
        if (spare_.size() < kKeptOccurrences && o.capacity() <= 256) {
          o.clear();
          spare_.push_back(std::move(o));
        }
      s.occurrences.clear();
    }
    used_ = 0;
    // A very large message's chunks are not kept.
    if (more_.size() > kKeptChunks) more_.resize(kKeptChunks);
    live_.assign(more_.size(), 0);
    chunk_at_.clear();
    for (std::size_t k = 0; k < more_.size(); ++k)
      if (more_[k]) chunk_at_.emplace(more_[k].get(), k);
  }

 private:
  [[gnu::noinline]] Slot& take_beyond(std::size_t i) {
    const std::size_t k = i / kChunk;
    if (k >= more_.size()) {
      more_.push_back(nullptr);
      live_.push_back(0);
    }
    if (!more_[k]) {
      more_[k] = std::make_unique<Slot[]>(kChunk);
      chunk_at_.emplace(more_[k].get(), k);
    }
    ++live_[k];
    return more_[k][i % kChunk];
  }

  static constexpr std::size_t kChunk = 64;
  static constexpr std::size_t kKeptChunks = 16;
  static constexpr std::size_t kKeptOccurrences = 256;
  std::array<Slot, 24> first_;
  std::vector<Occurrence> spare_;
  std::vector<std::unique_ptr<Slot[]>> more_;
  // The slots taken and not spent, by chunk; the chunks by address.
  std::vector<uint32_t> live_;
  std::map<const Slot*, std::size_t> chunk_at_;
  std::size_t used_ = 0;
};

// One open group of the builder: the group's slot, its members and the
// occurrence being filled.
struct Level {
  Slot* group = nullptr;
  // member tag (or counter) -> member index
  const GroupMembers* shared = nullptr;  // the codec's, for a group it indexed
  GroupMembers own_members;
  const GroupMembers& members() const noexcept { return shared ? *shared : own_members; }
  // The fields of the group's element, read once when the level opens.
  std::span<const Field> fields;
  // The null spellings of the members by place, for a group the codec indexed.
  const std::vector<const std::vector<std::string>*>* member_nulls = nullptr;
  std::optional<std::size_t> occurrence;
  std::vector<int32_t> seen;
};

// What message builders keep between messages on one thread: the slot pool,
// the slot list and the table of slots by name (open addressing; slot index
// plus one, zero for an empty place; a power-of-two size).
struct MessageBuilderStore {
  static constexpr std::size_t kTableStart = 64;
  SlotPool pool;
  std::vector<Slot*> slots;
  std::vector<uint32_t> table = std::vector<uint32_t>(kTableStart, 0);
  // (row rank, slot index) of the slots, for the row order.
  std::vector<std::pair<int, std::size_t>> order;
  // The open groups, innermost last: the first `open` of `levels` (those
  // past it keep their storage for later).
  std::vector<Level> levels;
  std::size_t open = 0;
  bool in_use = false;

  void reset() {
    pool.reset();
    slots.clear();
    if (slots.capacity() > 4096) slots.shrink_to_fit();
    order.clear();
    if (order.capacity() > 4096) order.shrink_to_fit();
    open = 0;
    if (levels.size() > 64) levels.resize(64);
    if (table.size() > kTableStart) {
      table.resize(kTableStart);
      if (table.capacity() > 8192) table.shrink_to_fit();
    }
    std::fill(table.begin(), table.end(), 0u);
  }
};

class MessageBuilder {
 public:
  MessageBuilder(const CodecOptions& codec, std::size_t pair_count)
      : codec_(codec), pair_budget_(pair_count), store_(thread_store()) {
    if (store_.get().in_use) {
      // A builder already holds this thread's store: this one keeps its own.
      own_store_ = std::make_unique<MessageBuilderStore>();
      store_ = std::ref(*own_store_);
    }
    store_.get().in_use = true;
    store_.get().slots.reserve(std::min<std::size_t>(pair_count + 4, 256));
  }
  ~MessageBuilder() {
    store_.get().reset();
    store_.get().in_use = false;
  }
  MessageBuilder(const MessageBuilder&) = delete;
  MessageBuilder& operator=(const MessageBuilder&) = delete;

  // One pair: a bare tag, the common case, is routed here; any other key
  // takes the general reading.
  // `tag_read` is the key's tag where the splitter read one, else 0.
  [[gnu::always_inline]] void apply(std::string_view raw_key, std::string_view raw_value, int32_t tag_read = 0) {
    if (tag_read > 0) [[likely]] {
      tag_route(tag_read, raw_key, raw_value);
      return;
    }
    if (!raw_key.empty() && raw_key.size() <= 10) {
      int64_t tag = 0;
      bool digits = true;
      for (char c : raw_key) {
        if (c < '0' || c > '9') {
          digits = false;
          break;
        }
        tag = tag * 10 + (c - '0');
      }
      if (digits && tag >= 1 && tag <= INT32_MAX) [[likely]] {
        tag_route(static_cast<int32_t>(tag), raw_key, raw_value);
        return;
      }
    }
    apply_keyed(raw_key, raw_value);
  }

  // The groups the frame's message type declares in its own shape, opened
  // before the registry's.
  void set_type_groups(const CodecIndex::TypeGroups* groups) noexcept { type_groups_ = groups; }
  std::vector<Slot*>& slots() { return store_.get().slots; }
  SlotPool& slot_pool() noexcept { return store_.get().pool; }
  std::vector<std::pair<int, std::size_t>>& order() { return store_.get().order; }
  std::vector<FixAnomaly>& anomalies() { return anomalies_; }
  std::optional<Error>& first_error() { return first_error_; }
  // The slot of the field's name; a new one refers to `field`, which must
  // outlive the builder.
  Slot& slot_for_durable(const Field& field, int32_t tag, bool known);
  // The same for a name whose `slot_name_hash` is known.
  [[gnu::always_inline]] Slot& slot_for_durable(const Field& field, uint64_t hash, int32_t tag, bool known);
  // The slot of the field's name; a new one keeps `field`.
  Slot& slot_for(Field field, int32_t tag, bool known);
  bool has_tag(int32_t tag) const {
    for (const Slot* s : store_.get().slots)
      if (s->tag == tag) return true;
    return false;
  }

 private:
  // A key that is not a bare tag: the general reading (a key that still
  // reads as a tag is routed as one).
  [[gnu::noinline]] void apply_keyed(std::string_view raw_key, std::string_view raw_value);
  [[gnu::always_inline]] void tag_route(int32_t tag, std::string_view key, std::string_view value);
  // The tag within the open levels: whether one of them holds it (those
  // passed are closed; none is left open when none holds it).
  [[gnu::noinline]] bool level_route(int32_t tag, std::string_view value);
  [[gnu::noinline]] void open_group(const TagDefinition& group, int32_t tag);
  [[gnu::noinline]] void coded_or_converted(const TagDefinition& def, int32_t tag, std::string_view value);
  [[gnu::noinline]] void unknown_tag(int32_t tag, std::string_view key, std::string_view value);
  void name_route(std::string_view key, std::string_view value);
  void indexed(std::string_view name, uint64_t index, std::string_view value);
  void path_store(std::string_view name, uint64_t index, std::string_view rest, std::string_view value);
  // A value read by its field; nothing for an empty one (the clocks read
  // even an empty one). Printable text for a text field whose null
  // spellings are known, the common case, is read here; the rest by
  // `convert_general`.
  [[gnu::always_inline]] std::optional<Scalar> convert(const Field& field, int32_t tag, std::string_view value,
                                                       const std::vector<std::string>* nulls = nullptr) {
    if (is_plain_text(field, value, nulls)) [[likely]]
      return plain_text(value, *nulls);
    return convert_general(field, tag, value, nulls);
  }
  // Whether a value is the common case `convert` reads at once: printable
  // ASCII (not empty) for a text field whose null spellings are known.
  [[gnu::always_inline]] static bool is_plain_text(const Field& field, std::string_view value,
                                                   const std::vector<std::string>* nulls) noexcept {
    return nulls != nullptr && !value.empty() && field.dtype().tag() == DataTypeKindTag::Utf8String &&
           is_plain_value(value);
  }
  // That case's value: null for a null spelling, else the text as it stands
  // (a field with no null spellings never trims its text).
  [[gnu::always_inline]] static Scalar plain_text(std::string_view value, const std::vector<std::string>& nulls) {
    if (!nulls.empty()) [[unlikely]] {
      const std::string_view trimmed = trim_ascii(value);
      for (const std::string& spelling : nulls)
        if (spelling.size() == trimmed.size() && equal_ignoring_ascii_case(trimmed, spelling)) return Scalar::null();
    }
    return Scalar::string(Text::copy_unchecked(value));
  }
  [[gnu::noinline]] std::optional<Scalar> convert_general(const Field& field, int32_t tag, std::string_view value,
                                                          const std::vector<std::string>* nulls);
  bool index_allowed(std::string_view name, uint64_t index, std::size_t present);
  void open_level(Slot& group);
  // `hash` is the name's `slot_name_hash`; a name with no slot leaves in
  // `empty_at` the place of the table its slot takes.
  Slot* find_slot(std::string_view name, uint64_t hash, std::size_t& empty_at);
  [[gnu::always_inline]] Slot& add_slot(Slot& slot, std::size_t empty_at);
  [[gnu::noinline]] void grow_table();
  Slot& member_slot_durable(Occurrence& occurrence, const Field& field, int32_t tag, bool known);
  Slot& member_slot(Occurrence& occurrence, Field field, int32_t tag, bool known);

  const CodecOptions& codec_;
  std::size_t pair_budget_;
  static MessageBuilderStore& thread_store() {
    // Held through a pointer: the module's static thread storage is small.
    thread_local std::unique_ptr<MessageBuilderStore> store;
    if (!store) store = std::make_unique<MessageBuilderStore>();
    return *store;
  }
  SlotPool& pool() noexcept { return store_.get().pool; }
  bool no_level() const noexcept { return store_.get().open == 0; }
  Level& innermost() noexcept { return store_.get().levels[store_.get().open - 1]; }
  void close_level() noexcept { --store_.get().open; }
  void close_levels() noexcept { store_.get().open = 0; }
  Level& new_level() {
    MessageBuilderStore& store = store_.get();
    if (store.open == store.levels.size()) {
      ++store.open;
      return store.levels.emplace_back();
    }
    Level& level = store.levels[store.open++];
    level.group = nullptr;
    level.shared = nullptr;
    level.own_members.clear();
    level.fields = {};
    level.member_nulls = nullptr;
    level.occurrence.reset();
    level.seen.clear();
    return level;
  }

  std::reference_wrapper<MessageBuilderStore> store_;
  std::unique_ptr<MessageBuilderStore> own_store_;
  std::vector<FixAnomaly> anomalies_;
  std::optional<Error> first_error_;
  const CodecIndex::TypeGroups* type_groups_ = nullptr;
};

Slot* MessageBuilder::find_slot(std::string_view name, uint64_t hash, std::size_t& empty_at) {
  MessageBuilderStore& store = store_.get();
  const std::size_t mask = store.table.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    uint32_t entry = store.table[i];
    if (entry == 0) {
      empty_at = i;
      return nullptr;
    }
    Slot* s = store.slots[entry - 1];
    if (s->field().name().view() == name) return s;
  }
}

Slot& MessageBuilder::add_slot(Slot& slot, std::size_t empty_at) {
  MessageBuilderStore& store = store_.get();
  store.slots.push_back(&slot);
  if (store.slots.size() * 2 > store.table.size()) [[unlikely]] {
    grow_table();
  } else {
    // The table is as the search left it: the first free place of the name's probe.
    store.table[empty_at] = static_cast<uint32_t>(store.slots.size());
  }
  return slot;
}

void MessageBuilder::grow_table() {
  MessageBuilderStore& store = store_.get();
  auto place = [&](std::size_t index, uint64_t h) {
    const std::size_t mask = store.table.size() - 1;
    std::size_t i = h & mask;
    while (store.table[i] != 0) i = (i + 1) & mask;
    store.table[i] = static_cast<uint32_t>(index + 1);
  };
  store.table.assign(store.table.size() * 2, 0u);
  for (std::size_t i = 0; i < store.slots.size(); ++i) place(i, slot_name_hash(store.slots[i]->field().name().view()));
}

Slot& MessageBuilder::slot_for_durable(const Field& field, int32_t tag, bool known) {
  return slot_for_durable(field, slot_name_hash(field.name().view()), tag, known);
}

Slot& MessageBuilder::slot_for_durable(const Field& field, uint64_t hash, int32_t tag, bool known) {
  MessageBuilderStore& store = store_.get();
  const std::string_view name = field.name().view();
  const std::size_t mask = store.table.size() - 1;
  std::size_t empty_at = hash & mask;
  for (;; empty_at = (empty_at + 1) & mask) {
    uint32_t entry = store.table[empty_at];
    if (entry == 0) break;
    Slot* s = store.slots[entry - 1];
    // A slot lent this very field has its name.
    if (s->borrowed == &field || s->field().name().view() == name) return *s;
  }
  Slot& slot = pool().take();
  slot.borrowed = &field;
  slot.tag = tag;
  slot.known = known;
  return add_slot(slot, empty_at);
}

Slot& MessageBuilder::slot_for(Field field, int32_t tag, bool known) {
  const uint64_t hash = slot_name_hash(field.name().view());
  std::size_t empty_at = 0;
  if (Slot* found = find_slot(field.name().view(), hash, empty_at)) return *found;
  Slot& slot = pool().take();
  slot.owned = std::move(field);
  slot.tag = tag;
  slot.known = known;
  return add_slot(slot, empty_at);
}

Slot& MessageBuilder::member_slot_durable(Occurrence& occurrence, const Field& field, int32_t tag, bool known) {
  for (Slot* s : occurrence)
    if (s->field().name().view() == field.name().view()) return *s;
  Slot& slot = pool().take();
  slot.borrowed = &field;
  slot.tag = tag;
  slot.known = known;
  occurrence.push_back(&slot);
  return slot;
}

Slot& MessageBuilder::member_slot(Occurrence& occurrence, Field field, int32_t tag, bool known) {
  for (Slot* s : occurrence)
    if (s->field().name().view() == field.name().view()) return *s;
  Slot& slot = pool().take();
  slot.owned = std::move(field);
  slot.tag = tag;
  slot.known = known;
  occurrence.push_back(&slot);
  return slot;
}

void MessageBuilder::open_level(Slot& group) {
  Level& level = new_level();
  level.group = &group;
  level.fields = group.field().dtype().item_field()->dtype().struct_fields();
  if (group.borrowed != nullptr)
    if (auto known = codec_.index->group_members.find(group.borrowed); known != codec_.index->group_members.end()) {
      level.shared = &known->second;
      if (auto nulls = codec_.index->member_nulls_by_place.find(group.borrowed);
          nulls != codec_.index->member_nulls_by_place.end())
        level.member_nulls = &nulls->second;
      return;
    }
  level.own_members = group_members_of(group.field());
}

std::optional<Scalar> MessageBuilder::convert_general(const Field& field, int32_t tag, std::string_view value,
                                                      const std::vector<std::string>* nulls) {
  bool clock = tag == 52 || tag == 60;
  if (value.empty() && !clock) return std::nullopt;
  const DataType& t = field.dtype();
  if (t.is_binary()) {
    Result<Scalar> bytes = value::coerce_to_field(field, Scalar::bytes(value));
    if (bytes) return std::move(*bytes);
    anomalies_.push_back({field.name().to_string(), bytes.error().message() + ", got " + Text::from_lossy(value).to_string()});
    return Scalar::null();
  }
  const bool plain = is_plain_value(value);
  if (plain && nulls != nullptr && t.tag() == DataTypeKindTag::Utf8String) {
    // Printable ASCII text with its null spellings known: the common case.
    // A field with no null spellings never trims its text.
    if (!nulls->empty()) {
      const std::string_view trimmed = trim_ascii(value);
      for (const std::string& spelling : *nulls)
        if (spelling.size() == trimmed.size() && equal_ignoring_ascii_case(trimmed, spelling)) return Scalar::null();
    }
    return Scalar::string(Text::copy_unchecked(value));
  }
  std::string cleaned_text;
  std::string_view cleaned = value;
  if (!plain) {
    bool replaced = false;
    cleaned = cleaned_text = readable_value(value, replaced);
    // A value that is not UTF-8 is read with U+FFFD in place of what it
    // stated, and what it stated is recorded.
    if (replaced && !clock) anomalies_.push_back({field.name().to_string(), not_utf8_reason(value)});
  }
  const std::string_view trimmed = trim_ascii(cleaned);
  if (nulls != nullptr) {
    for (const std::string& spelling : *nulls)
      if (spelling.size() == trimmed.size() && equal_ignoring_ascii_case(trimmed, spelling)) return Scalar::null();
  } else if (std::optional<Text> stated = fix_entry(field, "nulls")) {
    for (const Text& spelling : split_pieces(stated->view()))
      if (!spelling.empty() && equal_ignoring_ascii_case(trimmed, spelling.view())) return Scalar::null();
  }
  // Printable ASCII is valid text: a text field takes it as it stands.
  if (plain && t.tag() == DataTypeKindTag::Utf8String) return Scalar::string(Text::copy_unchecked(cleaned));
  Result<Scalar> read = read_wire_value(field, cleaned);
  if (read) return std::move(*read);
  if (clock) {
    // The reader's refusal already names the field.
    if (!first_error_) first_error_ = std::move(read.error());
    return Scalar::null();
  }
  anomalies_.push_back({field.name().to_string(), read.error().message() + ", got " + std::string(cleaned)});
  return Scalar::null();
}

bool MessageBuilder::index_allowed(std::string_view name, uint64_t index, std::size_t present) {
  // An occurrence index never sizes memory by itself: at most as many new
  // occurrences as the frame has pairs, within the slot budget.
  const uint64_t bound = std::min<uint64_t>(present + pair_budget_ + 1, kMaxOccurrenceSlots);
  if (index < bound) return true;
  anomalies_.push_back({std::string(name), "expected an occurrence index below " + std::to_string(bound) + ", got " +
                                               std::to_string(index)});
  return false;
}

void MessageBuilder::tag_route(int32_t tag, std::string_view key, std::string_view value) {
  if (!no_level() && level_route(tag, value)) return;
  if (type_groups_ != nullptr) [[unlikely]]
    if (auto own = type_groups_->by_counter.find(tag); own != type_groups_->by_counter.end())
      return open_group(own->second, tag);
  const CodecIndex& index = *codec_.index;
  const TagDefinition* group;
  const TagDefinition* def;
  if (tag >= 0 && tag < static_cast<int32_t>(index.small_tags.size())) [[likely]] {
    const CodecIndex::SmallTag& small = index.small_tags[static_cast<std::size_t>(tag)];
    group = small.group;
    def = small.field;
  } else {
    group = index.group_of(tag);
    def = group ? nullptr : index.field_of(tag);
  }
  if (group) return open_group(*group, tag);
  if (!def) return unknown_tag(tag, key, value);
  if (!def->coded.empty()) return coded_or_converted(*def, tag, value);
  if (is_plain_text(def->field, value, &def->nulls)) [[likely]] {
    Scalar v = plain_text(value, def->nulls);
    slot_for_durable(def->field, def->name_hash, tag, true).values.push_back(std::move(v));
    return;
  }
  if (std::optional<Scalar> v = convert_general(def->field, tag, value, &def->nulls))
    slot_for_durable(def->field, def->name_hash, tag, true).values.push_back(std::move(*v));
}

bool MessageBuilder::level_route(int32_t tag, std::string_view value) {
  // An open level holding the tag, innermost first; those passed are closed.
  while (!no_level()) {
    Level& level = innermost();
    const GroupMembers& members = level.members();
    auto member = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == tag; });
    if (member == members.end()) {
      close_level();
      continue;
    }
    Slot& group = *level.group;
    bool delimiter = !members.empty() && members.front().first == tag;
    bool again = std::find(level.seen.begin(), level.seen.end(), tag) != level.seen.end();
    if (!level.occurrence || delimiter || again) {
      level.occurrence = group.occurrences.size();
      pool().add_occurrence(group);
      level.seen.clear();
    }
    level.seen.push_back(tag);
    const Field& member_field = level.fields[member->second];
    Occurrence& occurrence = group.occurrences[*level.occurrence];
    if (is_group_shape(member_field)) {
      Slot& nested = member_slot_durable(occurrence, member_field, tag, true);
      nested.filled = true;
      open_level(nested);
      return true;
    }
    Slot& slot = member_slot_durable(occurrence, member_field, tag, true);
    const std::vector<std::string>* nulls = nullptr;
    if (level.member_nulls != nullptr) nulls = (*level.member_nulls)[member->second];
    if (is_plain_text(member_field, value, nulls)) [[likely]]
      slot.values.push_back(plain_text(value, *nulls));
    else if (std::optional<Scalar> v = convert_general(member_field, tag, value, nulls))
      slot.values.push_back(std::move(*v));
    return true;
  }
  return false;
}

void MessageBuilder::open_group(const TagDefinition& group, int32_t tag) {
  Slot& slot = slot_for_durable(group.field, group.name_hash, tag, true);
  slot.filled = true;
  open_level(slot);
}

void MessageBuilder::coded_or_converted(const TagDefinition& def, int32_t tag, std::string_view value) {
  // A side or state code the field's code set names reads as that name.
  if (auto coded = def.coded.find(value); coded != def.coded.end()) {
    slot_for_durable(def.field, def.name_hash, tag, true).values.push_back(coded->second);
    return;
  }
  if (std::optional<Scalar> v = convert(def.field, tag, value, &def.nulls))
    slot_for_durable(def.field, def.name_hash, tag, true).values.push_back(std::move(*v));
}

void MessageBuilder::unknown_tag(int32_t tag, std::string_view key, std::string_view value) {
  // A tag the dictionary does not explain is a text column named by its
  // digits, still carrying the tag so lookups and the wire reach it; a data
  // field keeps its bytes.
  Field field = utf8_field(key_column_name(key), tag);
  if (is_fix_data_tag(tag)) field = field.with_dtype(DataType::of(DataTypeKindTag::Binary));
  if (std::optional<Scalar> v = convert(field, tag, value))
    slot_for(std::move(field), tag, false).values.push_back(std::move(*v));
}

void MessageBuilder::name_route(std::string_view key, std::string_view value) {
  close_levels();
  const Field* def = key.find('.') != std::string_view::npos ? codec_.registry->field_by_name_or_path(key)
                                                              : codec_.registry->member_by_name(key);
  if (def && !datatype::is_nested_datatype(def->dtype())) {
    std::optional<int32_t> tag = tag_of(*def);
    Field field = nonnull_copy(*def);
    if (std::optional<Scalar> v = convert(field, tag.value_or(0), value))
      slot_for(std::move(field), tag.value_or(0), true).values.push_back(std::move(*v));
    return;
  }
  Field field = utf8_field(key_column_name(key));
  if (std::optional<Scalar> v = convert(field, 0, value)) slot_for(std::move(field), 0, false).values.push_back(std::move(*v));
}

void MessageBuilder::indexed(std::string_view name, uint64_t index, std::string_view value) {
  close_levels();
  const Field* def = codec_.registry->member_by_name(name);
  if (def && is_group_shape(*def)) {
    Slot& slot = slot_for(nonnull_copy(*def), counter_of(*def).value_or(0), true);
    if (!index_allowed(name, index, slot.values.size())) return;
    slot.filled = true;
    while (slot.values.size() <= index) slot.values.push_back(Scalar::null());
    slot.values[index] = Scalar::string(Text::from_lossy(value));
    return;
  }
  Field field = def && !datatype::is_nested_datatype(def->dtype()) ? nonnull_copy(*def) : utf8_field(key_column_name(name));
  int32_t tag = def ? tag_of(*def).value_or(0) : 0;
  std::optional<Scalar> v = convert(field, tag, value);
  if (!v) return;
  Slot& slot = slot_for(std::move(field), tag, def != nullptr);
  if (!index_allowed(name, index, slot.values.size())) return;
  while (slot.values.size() <= index) slot.values.push_back(Scalar::null());
  slot.values[index] = std::move(*v);
}

// "Name[i]" at the front of a key: the name, the index and what follows "]".
struct OccurrenceKey {
  std::string_view name;
  uint64_t index = 0;
  std::string_view after;
};

std::optional<OccurrenceKey> occurrence_key(std::string_view key) {
  std::optional<BracketedNumber> bracketed = bracketed_number(key);
  if (!bracketed || bracketed->base.empty()) return std::nullopt;
  std::size_t close = key.find(']', bracketed->base.size() + 1);
  return OccurrenceKey{bracketed->base, bracketed->number, key.substr(close + 1)};
}

void MessageBuilder::path_store(std::string_view name, uint64_t index, std::string_view rest, std::string_view value) {
  close_levels();
  const Field* def = nullptr;
  if (type_groups_ != nullptr)
    for (const auto& [counter, own] : type_groups_->by_counter)
      if (compare_names_loosely(own.field.name().view(), name)) {
        def = &own.field;
        break;
      }
  if (def == nullptr) def = codec_.registry->member_by_name(name);
  if (!def || !is_group_shape(*def)) {
    def = codec_.registry->find_definition(DefinitionKind::Group, name);
    if (def && !is_group_shape(*def)) def = nullptr;
  }
  if (!def) {
    // A group the dictionary does not explain: the whole key is a text column.
    Field field = utf8_field(key_column_name(std::string(name) + "[" + std::to_string(index) + "]." + std::string(rest)));
    if (std::optional<Scalar> v = convert(field, 0, value)) slot_for(std::move(field), 0, false).values.push_back(std::move(*v));
    return;
  }
  Slot* group = &slot_for(nonnull_copy(*def), counter_of(*def).value_or(0), true);
  for (uint32_t depth = 0;; ++depth) {
    if (depth > kMaxReferenceDepth || !index_allowed(name, index, group->occurrences.size())) return;
    group->filled = true;
    while (group->occurrences.size() <= index) group->occurrences.emplace_back();
    Occurrence& occurrence = group->occurrences[index];
    std::span<const Field> members = group->field().dtype().item_field()->dtype().struct_fields();
    auto find_member = [&](std::string_view member) -> const Field* {
      for (const Field& m : members)
        if (m.name().view() == member) return &m;
      for (const Field& m : members)
        if (compare_names_loosely(m.name().view(), member)) return &m;
      return nullptr;
    };
    std::optional<OccurrenceKey> next = occurrence_key(rest);
    if (next && next->after.size() > 1 && next->after.front() == '.') {
      const Field* nested = find_member(next->name);
      if (!nested || !is_group_shape(*nested)) return;
      group = &member_slot_durable(occurrence, *nested, counter_of(*nested).value_or(0), true);
      name = next->name;
      index = next->index;
      rest = next->after.substr(1);
      continue;
    }
    const Field* member = find_member(rest);
    if (!member) {
      const Field* registered = codec_.registry->member_by_name(rest);
      if (registered && !datatype::is_nested_datatype(registered->dtype())) member = registered;
    }
    Field field = member ? *member : utf8_field(key_column_name(rest));
    int32_t tag = member ? tag_of(*member).value_or(0) : 0;
    if (std::optional<Scalar> v = convert(field, tag, value))
      member_slot(occurrence, std::move(field), tag, member != nullptr).values.push_back(std::move(*v));
    return;
  }
}

void MessageBuilder::apply_keyed(std::string_view raw_key, std::string_view raw_value) {
  Text key_text = Text::from_lossy(raw_key);
  std::string_view key = key_text.view();
  while (!key.empty() && is_ascii_space(key.front())) key.remove_prefix(1);
  while (!key.empty() && is_ascii_space(key.back())) key.remove_suffix(1);
  if (key.empty()) return;
  if (std::optional<OccurrenceKey> occ = occurrence_key(key)) {
    if (occ->after.size() > 1 && occ->after.front() == '.') path_store(occ->name, occ->index, occ->after.substr(1), raw_value);
    else indexed(occ->name, occ->index, raw_value);
    return;
  }
  if (std::optional<int32_t> tag = parse_tag(key); tag && decimal_tag(key)) {
    tag_route(*tag, key, raw_value);
    return;
  }
  name_route(key, raw_value);
}

// ---- Row assembly ------------------------------------------------------------------------

Field list_field_of(const Field& carrier, Field element) {
  Field out = carrier.with_dtype(datatype::serie_datatype(DataTypeKindTag::Serie, std::move(element)));
  return out;
}

// A group member's field in a message: lent by its slot (and made nullable
// where it is not) or built for the message (nested groups and lists).
struct MemberField {
  const Field* lent = nullptr;
  std::optional<Field> built;
  const Field& field() const { return lent ? *lent : *built; }
  // The identity of the member's field as the list field takes it.
  std::pair<const void*, bool> identity() const {
    return {&field().name(), lent != nullptr && !lent->nullable()};
  }
  Field nullable_copy() const {
    Field f = field();
    f.set_nullable(true);
    return f;
  }
  // The same field, held by this copy (a lent one outlives the assembly).
  MemberField owned_copy() const { return lent ? MemberField{lent, std::nullopt} : MemberField{nullptr, *built}; }
};

// Whether two reads of a member share one data type.
bool same_member_shape(const MemberField& a, const MemberField& b) {
  const Field& x = a.field();
  const Field& y = b.field();
  return &x == &y || x.shares_rep(y) || x.dtype() == y.dtype();
}

// List fields made earlier on this thread, by the identity of the fields
// they were made of: a stream's groups repeat message after message, and
// the list field of an earlier one serves whenever it has the very same
// carrier and members. An entry keeps those fields, so no other field can
// take their addresses while it stands.
struct ListFieldMemo {
  struct Entry {
    Field carrier;
    std::vector<std::pair<const void*, bool>> members;  // a group's members; none for repeated values
    std::vector<Field> kept;                             // the fields the members were taken from
    Text element_name;
    bool flag = false;  // a group's missing occurrences; repeated values' nulls
    bool group = false;
    Field list;
  };
  static constexpr std::size_t kEntries = 32;
  std::vector<Entry> entries;
  std::size_t next = 0;

  Entry* find(const Field& carrier, std::span<const MemberField> members, const Text* element_name, bool flag,
              bool group) {
    for (Entry& e : entries) {
      if (!e.carrier.shares_rep(carrier) || e.group != group || e.flag != flag || e.members.size() != members.size())
        continue;
      if (group && !(e.element_name == *element_name)) continue;
      bool same = true;
      for (std::size_t i = 0; same && i < members.size(); ++i) same = e.members[i] == members[i].identity();
      if (same) return &e;
    }
    return nullptr;
  }
  const Field& keep(Entry entry) {
    if (entries.size() < kEntries) return entries.emplace_back(std::move(entry)).list;
    Entry& slot = entries[next];
    next = (next + 1) % kEntries;
    slot = std::move(entry);
    return slot.list;
  }
  // Held through a pointer: the module's thread-local block is small and
  // fixed at load.
  static ListFieldMemo& of_thread() {
    thread_local std::unique_ptr<ListFieldMemo> memo;
    if (!memo) memo = std::make_unique<ListFieldMemo>();
    return *memo;
  }
};

// A group's list field: `carrier` over a struct of its members (each made
// nullable) named `element_name`, nullable where occurrences are missing.
Field group_list_field(const Field& carrier, std::span<const MemberField> members, const Text& element_name,
                       bool missing) {
  ListFieldMemo& memo = ListFieldMemo::of_thread();
  if (ListFieldMemo::Entry* e = memo.find(carrier, members, &element_name, missing, true)) return e->list;
  std::vector<Field> united;
  std::vector<std::pair<const void*, bool>> identities;
  std::vector<Field> kept;
  united.reserve(members.size());
  identities.reserve(members.size());
  kept.reserve(members.size());
  for (const MemberField& m : members) {
    united.push_back(m.nullable_copy());
    identities.push_back(m.identity());
    kept.push_back(m.field());
  }
  Field item = new_field(element_name, datatype::struct_datatype(std::move(united)), missing);
  Field list = list_field_of(carrier, std::move(item));
  return memo.keep(ListFieldMemo::Entry{carrier, std::move(identities), std::move(kept), element_name, missing, true,
                                        list});
}

// Repeated values' list field: `carrier` over itself, nullable where a value is null.
Field repeated_list_field(const Field& carrier, bool nulls) {
  ListFieldMemo& memo = ListFieldMemo::of_thread();
  if (ListFieldMemo::Entry* e = memo.find(carrier, {}, nullptr, nulls, false)) return e->list;
  Field element = carrier;
  element.set_nullable(nulls);
  Field list = list_field_of(carrier, std::move(element));
  return memo.keep(ListFieldMemo::Entry{carrier, {}, {}, Text(), nulls, false, list});
}

// The rows of the groups being assembled on one thread, flat: each
// assembly appends its members' fields, its cells (member place, value)
// and the end of each occurrence's cells, and takes back what it appended
// when it returns, so nested groups stack on the same storage.
struct GroupRows {
  static constexpr std::size_t kMissing = static_cast<std::size_t>(-1);  // an occurrence with no members
  std::vector<MemberField> members;
  std::vector<std::pair<std::size_t, Scalar>> cells;
  std::vector<std::size_t> ends;
  // Held through a pointer: the module's thread-local block is small.
  static GroupRows& of_thread() {
    thread_local std::unique_ptr<GroupRows> rows;
    if (!rows) rows = std::make_unique<GroupRows>();
    return *rows;
  }
  // What one assembly appended, taken back when it ends.
  struct Mark {
    GroupRows& rows;
    std::size_t members_at, cells_at, ends_at;
    explicit Mark(GroupRows& r)
        : rows(r), members_at(r.members.size()), cells_at(r.cells.size()), ends_at(r.ends.size()) {}
    ~Mark() {
      rows.members.erase(rows.members.begin() + static_cast<std::ptrdiff_t>(members_at), rows.members.end());
      rows.cells.erase(rows.cells.begin() + static_cast<std::ptrdiff_t>(cells_at), rows.cells.end());
      rows.ends.erase(rows.ends.begin() + static_cast<std::ptrdiff_t>(ends_at), rows.ends.end());
      if (cells_at == 0 && rows.cells.capacity() > 4096) rows.cells.shrink_to_fit();
      if (ends_at == 0 && rows.ends.capacity() > 4096) rows.ends.shrink_to_fit();
      if (members_at == 0 && rows.members.capacity() > 4096) rows.members.shrink_to_fit();
    }
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;
  };
};

// A group of at least this many occurrences is large.
constexpr std::size_t kLargeGroup = 1024;

// `pool` (may be null) is the pool the slots came from: a large group's
// plain members are spent in it as their values are taken.
Result<std::pair<Field, Scalar>> assemble_slot(Slot& slot, std::vector<FixAnomaly>& anomalies, uint32_t depth,
                                               SlotPool* pool = nullptr) {
  if (depth > kMaxReferenceDepth)
    return std::unexpected(Error::invalid_record(owned_text("$." + slot.field().name().to_string()),
                                                 Text::from_static("expected groups nested at most 64 deep")));
  // Texts a group received by indexed keys only count its elements; what
  // they said is recorded, never silently dropped.
  auto record_texts = [&] {
    for (std::size_t i = 0; i < slot.values.size(); ++i)
      if (std::optional<std::string_view> t = scalar::scalar_text(slot.values[i]))
        anomalies.push_back({slot.field().name().to_string() + "[" + std::to_string(i) + "]",
                             "expected a group occurrence, got the text " + std::string(*t)});
  };
  if (!slot.occurrences.empty()) {
    record_texts();
    GroupRows& rows = GroupRows::of_thread();
    const GroupRows::Mark mark(rows);
    // The members met, in order: those this assembly appended.
    struct United {
      std::vector<MemberField>& all;
      std::size_t base;
      std::size_t size() const noexcept { return all.size() - base; }
      MemberField& operator[](std::size_t i) noexcept { return all[base + i]; }
      MemberField& back() noexcept { return all.back(); }
      void push_back(MemberField&& m) { all.push_back(std::move(m)); }
      std::span<const MemberField> view() const noexcept { return std::span<const MemberField>(all).subspan(base); }
    } united{rows.members, mark.members_at};
    // Member names to their place in `united`, walked while they are few.
    std::unordered_map<std::string_view, std::size_t> position;
    auto place_of = [&](std::string_view name) -> std::optional<std::size_t> {
      if (position.empty()) {
        for (std::size_t i = 0; i < united.size(); ++i)
          if (united[i].field().name().view() == name) return i;
        return std::nullopt;
      }
      auto it = position.find(name);
      return it == position.end() ? std::nullopt : std::optional<std::size_t>(it->second);
    };
    // Members whose occurrences were read in more than one shape: the first
    // field of each such place, and the cells read under another field.
    struct Reshaped {
      std::unordered_map<std::size_t, MemberField> firsts;
      std::vector<std::pair<std::size_t, MemberField>> cells;
    } reshaped;
    // A value whose data type no column can share with the others is
    // recorded, not kept.
    auto refuse_shape = [&](const MemberField& column, const MemberField& read, Scalar& value) {
      anomalies.push_back({slot.field().name().to_string() + "[" + std::to_string(rows.ends.size() - mark.ends_at) +
                               "]." + read.field().name().to_string(),
                           "expected one data type in every occurrence, got " +
                               std::string(read.field().dtype().to_string()) + " after " +
                               std::string(column.field().dtype().to_string())});
      value = Scalar::null();
    };
    bool missing = false;
    // A member read by its slot alone: lent its field, holding at most one value.
    auto plain = [&](const Slot& member) {
      return depth + 1 <= kMaxReferenceDepth && member.occurrences.empty() && !member.filled &&
             member.values.size() <= 1;
    };
    auto add_member = [&](MemberField field) {
      const std::size_t at = united.size();
      united.push_back(std::move(field));
      if (!position.empty()) {
        position.emplace(united.back().field().name().view(), at);
      } else if (united.size() > 16) {
        for (std::size_t i = 0; i < united.size(); ++i) position.emplace(united[i].field().name().view(), i);
      }
      return at;
    };
    // A large group's member slots give their storage back as the row
    // takes their values, so the two are not held whole at once.
    const bool large = slot.occurrences.size() >= kLargeGroup;
    // Plain members only, each read in one shape (the common case): a first
    // walk places the members, a second makes each occurrence's struct
    // straight from its slots.
    bool one_shape = std::all_of(slot.occurrences.begin(), slot.occurrences.end(), [&](const Occurrence& occurrence) {
      return std::all_of(occurrence.begin(), occurrence.end(), [&](const Slot* member) { return plain(*member); });
    });
    for (std::size_t o = 0; one_shape && o < slot.occurrences.size(); ++o)
      for (const Slot* member : slot.occurrences[o]) {
        MemberField field;
        field.lent = &member->field();
        std::optional<std::size_t> at = place_of(field.field().name().view());
        if (!at) {
          add_member(std::move(field));
        } else if (!same_member_shape(united[*at], field)) {
          one_shape = false;
          break;
        }
      }
    if (one_shape) {
      for (const Occurrence& occurrence : slot.occurrences) missing = missing || occurrence.empty();
      const Field* element = slot.field().dtype().item_field();
      Field list = group_list_field(slot.field(), united.view(), element ? element->name() : Text::from_static("item"),
                                    missing);
      std::vector<Scalar> values;
      values.reserve(slot.occurrences.size());
      for (Occurrence& occurrence : slot.occurrences) {
        if (occurrence.empty()) {
          values.push_back(Scalar::null());
          continue;
        }
        std::vector<Scalar> members(united.size(), Scalar::null());
        for (Slot* member : occurrence) {
          Scalar value;
          if (!member->values.empty()) value = std::move(member->values[0]);
          members[*place_of(member->field().name().view())] = std::move(value);
          if (large) {
            // A member that lends a field the builder does not own is read
            // no more.
            if (pool != nullptr && !member->owned) pool->spend(*member);
            else member->values.release();
          }
        }
        values.push_back(scalar::serie_scalar_from_values(std::move(members)));
        if (large) Occurrence().swap(occurrence);
      }
      return std::pair{std::move(list), scalar::serie_scalar_from_values(std::move(values))};
    }
    // Members of nested shapes, or read in more than one: placed as met,
    // their values held as cells until every occurrence is read.
    rows.members.erase(rows.members.begin() + static_cast<std::ptrdiff_t>(mark.members_at), rows.members.end());
    position.clear();
    // Room for every cell and end at once (doubling still, so nested groups
    // appending in turn stay linear): a large group's rows hold no slack.
    {
      std::size_t member_cells = 0;
      for (const Occurrence& occurrence : slot.occurrences) member_cells += occurrence.size();
      auto room = [](auto& items, std::size_t more) {
        std::size_t need = items.size() + more;
        if (need > items.capacity()) items.reserve(std::max(need, 2 * items.capacity()));
      };
      room(rows.cells, member_cells);
      room(rows.ends, slot.occurrences.size());
    }
    for (Occurrence& occurrence : slot.occurrences) {
      if (occurrence.empty()) {
        rows.ends.push_back(GroupRows::kMissing);
        missing = true;
        continue;
      }
      for (Slot* member : occurrence) {
        // A plain member lends its slot's field; nested groups and lists
        // are built.
        MemberField field;
        Scalar value;
        if (depth + 1 <= kMaxReferenceDepth && member->occurrences.empty() && !member->filled &&
            member->values.size() <= 1) {
          field.lent = &member->field();
          if (!member->values.empty()) value = std::move(member->values[0]);
          if (large) member->values.release();
        } else {
          KS_ASSIGN_OR_RETURN(auto assembled, assemble_slot(*member, anomalies, depth + 1, pool));
          field.built = std::move(assembled.first);
          value = std::move(assembled.second);
        }
        std::optional<std::size_t> at = place_of(field.field().name().view());
        if (!at) {
          at = add_member(std::move(field));
        } else if (!reshaped.firsts.empty() && reshaped.firsts.contains(*at)) {
          // A member read in more than one shape already: each later value
          // keeps the field it was read under.
          if (!same_member_shape(united[*at], field)) {
            if (std::optional<Field> both = unite_member_fields(united[*at].field(), field.field()))
              united[*at] = MemberField{nullptr, std::move(*both)};
            else refuse_shape(united[*at], field, value);
          }
          if (!value.is_null()) reshaped.cells.emplace_back(rows.cells.size(), field.owned_copy());
        } else if (!same_member_shape(united[*at], field)) {
          // Each occurrence states its own nesting: the column takes the
          // union, and this value is carried into it once all are met.
          std::optional<Field> both = unite_member_fields(united[*at].field(), field.field());
          if (!both) {
            refuse_shape(united[*at], field, value);
          } else {
            reshaped.firsts.emplace(*at, united[*at].owned_copy());
            united[*at] = MemberField{nullptr, std::move(*both)};
            reshaped.cells.emplace_back(rows.cells.size(), field.owned_copy());
          }
        }
        rows.cells.emplace_back(*at, std::move(value));
      }
      rows.ends.push_back(rows.cells.size());
      if (large) Occurrence().swap(occurrence);
    }
    if (!reshaped.firsts.empty()) {
      // Carry every value read under another field than its column's.
      std::size_t odd = 0;
      for (std::size_t c = mark.cells_at; c < rows.cells.size(); ++c) {
        auto& [at, value] = rows.cells[c];
        const MemberField* from = nullptr;
        if (odd < reshaped.cells.size() && reshaped.cells[odd].first == c) {
          from = &reshaped.cells[odd++].second;
        } else if (auto first = reshaped.firsts.find(at); first != reshaped.firsts.end()) {
          from = &first->second;
        }
        if (from != nullptr) value = carry_into_united(std::move(value), from->field(), united[at].field());
      }
    }
    const Field* element = slot.field().dtype().item_field();
    Field list = group_list_field(slot.field(), united.view(), element ? element->name() : Text::from_static("item"), missing);
    std::vector<Scalar> values;
    values.reserve(rows.ends.size() - mark.ends_at);
    std::size_t begin = mark.cells_at;
    for (std::size_t r = mark.ends_at; r < rows.ends.size(); ++r) {
      const std::size_t end = rows.ends[r];
      if (end == GroupRows::kMissing) {
        values.push_back(Scalar::null());
        continue;
      }
      std::vector<Scalar> members(united.size(), Scalar::null());
      for (std::size_t c = begin; c < end; ++c) members[rows.cells[c].first] = std::move(rows.cells[c].second);
      values.push_back(scalar::serie_scalar_from_values(std::move(members)));
      begin = end;
    }
    return std::pair{std::move(list), scalar::serie_scalar_from_values(std::move(values))};
  }
  if (slot.filled) {
    if (slot.values.empty()) {
      Field f = slot.field();
      return std::pair{std::move(f), scalar::empty_serie_scalar()};
    }
    record_texts();
    const Field* element = slot.field().dtype().item_field();
    Field item = element ? *element : new_field(Text::from_static("item"), DataType::of(DataTypeKindTag::Null), true);
    item.set_nullable(true);
    std::vector<Scalar> nulls(slot.values.size(), Scalar::null());
    return std::pair{list_field_of(slot.field(), std::move(item)), scalar::serie_scalar_from_values(std::move(nulls))};
  }
  if (slot.values.empty()) {
    Field f = slot.field();
    f.set_nullable(true);
    return std::pair{std::move(f), Scalar::null()};
  }
  if (slot.values.size() == 1) {
    Field f = slot.field();
    if (slot.values[0].is_null()) f.set_nullable(true);
    return std::pair{std::move(f), std::move(slot.values[0])};
  }
  bool nulls = slot.values.any_null();
  return std::pair{repeated_list_field(slot.field(), nulls), scalar::serie_scalar_from_values(std::move(slot.values).take())};
}

constexpr std::array<int32_t, 29> kHeaderRank = {8,   9,   35,  1128, 1156, 1129, 49,  56,  115, 128,
                                                 90,  91,  34,  50,   142,  57,   143, 116, 144, 129,
                                                 145, 43,  97,  52,   122,  212,  213, 347, 369};
constexpr std::array<int32_t, 3> kTrailer = {93, 89, 10};

// The rank of every tag below the largest ranked one: a header tag its
// place, a trailer tag 1000 and on, any other 500.
constexpr std::size_t kRankedTags = 1157;
constexpr std::array<int16_t, kRankedTags> kRowRanks = [] {
  std::array<int16_t, kRankedTags> out{};
  out.fill(500);
  for (std::size_t i = kTrailer.size(); i-- > 0;) out[static_cast<std::size_t>(kTrailer[i])] = static_cast<int16_t>(1000 + i);
  for (std::size_t i = kHeaderRank.size(); i-- > 0;) out[static_cast<std::size_t>(kHeaderRank[i])] = static_cast<int16_t>(i);
  return out;
}();
static_assert(*std::max_element(kHeaderRank.begin(), kHeaderRank.end()) < static_cast<int32_t>(kRankedTags));

int row_rank(int32_t tag) {
  if (tag >= 0 && static_cast<std::size_t>(tag) < kRankedTags) return kRowRanks[static_cast<std::size_t>(tag)];
  return 500;
}

Field own_text_field(std::string_view name, int32_t tag) { return nonnull_copy(utf8_field(name, tag)); }

// The items of a composed value: cut at the first of 0x04 0x03, SOH, two
// bullets or two white rectangles it holds; without any, at the blanks in
// front of each "name=".
std::vector<std::string_view> composed_items(std::string_view value) {
  static constexpr std::string_view kSeparators[] = {"\x04\x03", "\x01", "\xE2\x80\xA2\xE2\x80\xA2",
                                                     "\xE2\x96\xAF\xE2\x96\xAF"};
  std::vector<std::string_view> out;
  for (std::string_view sep : kSeparators) {
    if (value.find(sep) == std::string_view::npos) continue;
    for (std::size_t at = 0;;) {
      std::size_t cut = value.find(sep, at);
      std::string_view item = value.substr(at, cut == std::string_view::npos ? std::string_view::npos : cut - at);
      if (!trim_ascii(item).empty()) out.push_back(trim_ascii(item));
      if (cut == std::string_view::npos) return out;
      at = cut + sep.size();
    }
  }
  std::size_t start = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (!is_ascii_space(value[i])) continue;
    std::size_t next = i;
    while (next < value.size() && is_ascii_space(value[next])) ++next;
    std::size_t eq = value.find('=', next);
    std::size_t blank = value.find_first_of(" \t", next);
    if (eq != std::string_view::npos && (blank == std::string_view::npos || eq < blank)) {
      if (!trim_ascii(value.substr(start, i - start)).empty()) out.push_back(trim_ascii(value.substr(start, i - start)));
      start = next;
    }
    i = next - 1;
  }
  if (!trim_ascii(value.substr(start)).empty()) out.push_back(trim_ascii(value.substr(start)));
  return out;
}

bool is_composed(std::string_view key, std::string_view value) {
  std::size_t open = key.find('[');
  return open != std::string_view::npos && key.find(']', open) != std::string_view::npos &&
         value.find('=') != std::string_view::npos;
}

// A composed pair ("Parties[0]" stating "PartyID=X PartyRole=3") read flat:
// each member a pair keyed by its path; nested ones to 64 levels.
void flatten_composed(std::string_view path, std::string_view value, uint32_t depth, std::deque<std::string>& keys,
                      std::vector<FramePair>& out, std::size_t offset) {
  for (std::string_view item : composed_items(value)) {
    std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim_ascii(item.substr(0, eq)), member = item.substr(eq + 1);
    if (key.empty()) continue;
    std::string& full = keys.emplace_back(std::string(path) + "." + std::string(key));
    if (depth + 1 < kMaxReferenceDepth && is_composed(key, member)) {
      flatten_composed(full, member, depth + 1, keys, out, offset);
      continue;
    }
    out.push_back(FramePair{full, member, offset, false});
  }
}

// The roots of earlier messages, per thread, by the identity of their
// children's fields in row order (and whether a lent field was widened to
// nullable) and the message type. An entry keeps the fields it was made of,
// so no other field can take their addresses while it stands.
// The widest message whose root-memo room is kept for the next one.
constexpr std::size_t kKeptMemoWidth = 4096;

struct RootMemo {
  struct KeyPart {
    const void* field;
    bool widen;
    friend bool operator==(const KeyPart&, const KeyPart&) = default;
  };
  struct Entry {
    std::string msgtype;
    std::vector<KeyPart> key;
    std::vector<Field> made_of;
    Field root;
  };
  static constexpr std::size_t kEntries = 256;
  // The message being assembled: its key, the lent field of each plain
  // child (null for a built one) and the built fields in order.
  std::vector<KeyPart> key;
  std::vector<const Field*> lent;
  std::vector<Field> built;
  std::unordered_map<uint64_t, Entry> entries;
  // The entry last found or kept (entries stand where they were put until
  // the map is cleared): a stream's messages mostly repeat their
  // predecessor's root, and an entry holding the very message type and key
  // is the one the search finds.
  mutable const Entry* last = nullptr;

  uint64_t hash_of(std::string_view msgtype) const {
    uint64_t h = std::hash<std::string_view>{}(msgtype);
    for (const KeyPart& part : key) {
      h ^= reinterpret_cast<uintptr_t>(part.field) + (part.widen ? 0x9e3779b97f4a7c15ull : 0) + (h << 6) + (h >> 2);
      h *= 0xff51afd7ed558ccdull;
    }
    return h;
  }
  std::optional<Field> find(std::string_view msgtype) const {
    if (last != nullptr && last->msgtype == msgtype && last->key == key) return last->root;
    auto it = entries.find(hash_of(msgtype));
    if (it == entries.end() || it->second.msgtype != msgtype || it->second.key != key) return std::nullopt;
    last = &it->second;
    return it->second.root;
  }
  void keep(std::string_view msgtype, const Field& root) {
    if (entries.size() >= kEntries) {
      entries.clear();
      last = nullptr;
    }
    Entry entry{std::string(msgtype), key, {}, root};
    entry.made_of.reserve(key.size());
    std::size_t next_built = 0;
    for (const Field* f : lent) entry.made_of.push_back(f ? *f : built[next_built++]);
    last = &entries.insert_or_assign(hash_of(msgtype), std::move(entry)).first->second;
  }
  // Held through a pointer: the module's thread-local block is small and
  // fixed at load.
  static RootMemo& of_thread() {
    thread_local std::unique_ptr<RootMemo> memo;
    if (!memo) memo = std::make_unique<RootMemo>();
    return *memo;
  }
};

// A quick screen for the codec's null spellings: a value with no blank at
// either end can only be one of them when a spelling has its length and
// its first letter (in either case).
class NullScreen {
 public:
  explicit NullScreen(const std::vector<std::string>& spellings) {
    for (const std::string& s : spellings) {
      if (s.size() < 64) lengths_ |= uint64_t(1) << s.size();
      else long_ = true;
      if (!s.empty()) {
        unsigned char c = static_cast<unsigned char>(fold(s.front()));
        firsts_[c >> 6] |= uint64_t(1) << (c & 63);
      }
    }
  }
  // False only where `is_codec_null` is surely false; `value` is not empty.
  bool may_be_null(std::string_view value) const noexcept {
    if (is_ascii_space(value.front()) || is_ascii_space(value.back())) return true;
    if (value.size() < 64 ? !(lengths_ >> value.size() & 1) : !long_) return false;
    unsigned char c = static_cast<unsigned char>(fold(value.front()));
    return (firsts_[c >> 6] >> (c & 63) & 1) != 0;
  }

 private:
  static char fold(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
  uint64_t lengths_ = 0;
  bool long_ = false;
  uint64_t firsts_[4] = {0, 0, 0, 0};
};

// The identifier maps a message states: each identifier-map key of the
// registry takes the value of its tag (with a role, the PartyID of the
// Parties occurrence of that PartyRole); the first value of a key stays.
void state_identifier_maps(const CodecOptions& codec, FixMsg& message) {
  std::map<std::string, std::string, std::less<>> maps[3];
  std::optional<std::optional<Scalar>> parties_read;  // read once, by the first key with a role
  for (const CodecIndex::IdMapKey& key : codec.index->idmaps) {
    std::optional<std::string> value;
    if (key.role) {
      if (!parties_read) parties_read = message.get_by_name("Parties");
      const std::optional<Scalar>& parties = *parties_read;
      std::size_t count = parties && !parties->is_null() ? parties->serie_items().size() : 0;
      for (std::size_t i = 0; i < count && !value; ++i) {
        std::string at = "Parties[" + std::to_string(i) + "].";
        std::optional<Scalar> role = message.get_by_path(at + "PartyRole");
        std::optional<std::string_view> role_text = role ? scalar::scalar_text(*role) : std::nullopt;
        std::string role_written = role && !role_text ? scalar::scalar_payload_display(*role).value_or("") : "";
        if ((role_text && *role_text == *key.role) || role_written == *key.role) {
          std::optional<Scalar> id = message.get_by_path(at + "PartyID");
          if (std::optional<std::string_view> t = id ? scalar::scalar_text(*id) : std::nullopt) value = std::string(*t);
        }
      }
    } else if (std::optional<Scalar> v = message.get_by_tag(key.tag); v && !v->is_null()) {
      if (std::optional<std::string_view> t = scalar::scalar_text(*v)) value = std::string(*t);
    }
    if (value && !value->empty()) maps[static_cast<int>(key.map)].emplace(key.key, *value);
  }
  message.set_identifier_maps(std::move(maps[0]), std::move(maps[1]), std::move(maps[2]));
}

// The message one frame's pairs state, as assembled (not yet enriched).
// A very wide message's builder frees its slots in many small blocks amid
// the fields it keeps; the C allocator holds such blocks for later ones,
// while the message is assembled over large new ones. Only past this many
// children is the memory handed back, so a stream of usual messages pays
// nothing.
constexpr std::size_t kGiveBackChildren = 65536;
void give_back_freed_memory(std::size_t children) {
#if defined(__GLIBC__)
  if (children >= kGiveBackChildren) malloc_trim(0);
#else
  (void)children;
#endif
}

// Pair storage of at least this many pairs is let go once the builder has
// read it; a smaller one is kept for the next line.
constexpr std::size_t kSpentPairs = 4096;

Result<FixMsg> assemble_frame(const CodecOptions& codec, std::span<const FramePair> given, const LineFacts& facts,
                              std::vector<FixAnomaly> anomalies, std::vector<FramePair>* storage = nullptr) {
  std::optional<std::deque<std::string>> composed_keys;  // made only when needed: a deque allocates as it stands
  std::vector<FramePair> flat;
  // A decimal tag holds no '[': the cheap test goes first.
  bool any_composed = std::any_of(given.begin(), given.end(), [](const FramePair& p) {
    return std::find(p.key.begin(), p.key.end(), '[') != p.key.end() && is_composed(p.key, p.value) &&
           !decimal_tag(p.key);
  });
  if (any_composed) {
    composed_keys.emplace();
    for (const FramePair& p : given) {
      if (is_composed(p.key, p.value) && !decimal_tag(p.key)) flatten_composed(p.key, p.value, 0, *composed_keys, flat, p.key_offset);
      else flat.push_back(p);
    }
    given = flat;
  }
  std::span<const FramePair> pairs = given;
  // Held so that its slots are let go once the row is built, before the
  // message is assembled over it.
  std::optional<MessageBuilder> held;
  MessageBuilder& builder = held.emplace(codec, pairs.size());
  builder.anomalies() = std::move(anomalies);
  if (!codec.index->type_groups.empty())
    for (const FramePair& pair : pairs)
      if (!pair.marked && (pair.tag == 35 || pair.key == "35" ||
                           (!all_digits(pair.key) && compare_names_loosely(pair.key, "MsgType")))) {
        builder.set_type_groups(codec.index->groups_of_type(msgtype_code(codec, pair.value)));
        break;
      }
  const NullScreen nulls(*codec.null_values);
  // The bare keys, gathered once when a marked twin is met.
  std::optional<std::unordered_set<std::string_view>> bare_keys;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const FramePair& pair = pairs[i];
    if (pair.marked) {
      // A marked twin stands in only for a bare key the frame lacks.
      if (!bare_keys) {
        bare_keys.emplace();
        for (const FramePair& p : pairs)
          if (!p.marked) bare_keys->insert(p.key);
      }
      if (bare_keys->contains(pair.key)) continue;
    }
    if (!pair.value.empty() && nulls.may_be_null(pair.value) && is_codec_null(codec, pair.value)) continue;
    builder.apply(pair.key, pair.value, pair.tag);
  }
  if (builder.first_error()) return std::unexpected(std::move(*builder.first_error()));
  // The builder copied what it keeps of the pairs: a large frame's pair
  // storage goes before the row is assembled.
  if (pairs.size() >= kSpentPairs) {
    if (storage != nullptr) std::vector<FramePair>().swap(*storage);
    std::vector<FramePair>().swap(flat);
    pairs = {};
    given = {};
  }
  auto state_fact = [&](Field field, int32_t tag, std::string_view text) {
    if (builder.has_tag(tag)) return;
    builder.slot_for(std::move(field), tag, true).values.push_back(Scalar::string(owned_text(text)));
  };
  auto state_durable_fact = [&](const Field& field, int32_t tag, std::string_view text) {
    if (builder.has_tag(tag)) return;
    builder.slot_for_durable(field, tag, true).values.push_back(Scalar::string(owned_text(text)));
  };
  if (facts.direction) {
    const Field& rules_field = codec.direction_rules->field();
    if (!tag_of(rules_field)) {
      static const Field kDirection = own_text_field("msgdirection", 385);
      state_durable_fact(kDirection, 385, *facts.direction);
    } else if (!rules_field.nullable()) {
      state_durable_fact(rules_field, 385, *facts.direction);
    } else {
      state_fact(nonnull_copy(rules_field), 385, *facts.direction);
    }
  }
  if (facts.originator) {
    static const Field kOriginator = own_text_field("msgoriginator", 65066);
    state_durable_fact(kOriginator, 65066, *facts.originator);
  }
  if (facts.conversation) {
    static const Field kConversation = own_text_field("conversationid", 65067);
    state_durable_fact(kConversation, 65067, *facts.conversation);
  }
  for (const auto& [target, text] : facts.captured) {
    if (target == codec.beginstring_field.name().view()) {
      if (!builder.has_tag(8))
        builder.slot_for_durable(codec.beginstring_field, 8, true).values.push_back(Scalar::string(owned_text(text)));
      continue;
    }
    const Field* field = codec.registry->field_by_name(target);
    if (!field) continue;
    if (std::optional<int32_t> tag = tag_of(*field)) {
      if (!field->nullable()) state_durable_fact(*field, *tag, text);
      else state_fact(nonnull_copy(*field), *tag, text);
    }
  }
  if (!builder.has_tag(8)) {
    Result<Scalar> begin = value::coerce_to_field(codec.beginstring_field, Scalar::string(Text::from_static("FIX.4.4")));
    if (begin) builder.slot_for_durable(codec.beginstring_field, 8, true).values.push_back(std::move(*begin));
  }
  std::vector<FixAnomaly> found = std::move(builder.anomalies());
  std::vector<std::pair<int, std::size_t>>& order = builder.order();
  std::vector<Slot*>& slots = builder.slots();
  order.reserve(slots.size());
  // Whether the slots were met in rank order already, as a frame mostly
  // writes them: nothing to sort then.
  bool in_order = true;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const int rank = row_rank(slots[i]->tag);
    if (!order.empty() && order.back().first > rank) in_order = false;
    order.emplace_back(rank, i);
  }
  // By rank, ties in the order met: a short list, mostly in order already,
  // is sorted in place.
  if (!in_order && order.size() <= 64) {
    for (std::size_t i = 1; i < order.size(); ++i) {
      std::pair<int, std::size_t> moving = order[i];
      std::size_t j = i;
      for (; j > 0 && order[j - 1].first > moving.first; --j) order[j] = order[j - 1];
      order[j] = moving;
    }
  } else if (!in_order) {
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  std::vector<Field> fields;
  std::vector<Scalar> values;
  values.reserve(slots.size());
  // The message type, copied out of its slot before the slot's value moves
  // on (a short one into a buffer here).
  std::string msgtype_kept;
  char msgtype_buffer[32];
  std::string_view msgtype = "unknown";
  for (const Slot* s : slots)
    if (s->tag == 35 && !s->values.empty())
      if (std::optional<std::string_view> t = scalar::scalar_text(s->values.front())) {
        if (t->size() <= sizeof msgtype_buffer) {
          if (!t->empty()) std::memcpy(msgtype_buffer, t->data(), t->size());
          msgtype = std::string_view(msgtype_buffer, t->size());
        } else {
          msgtype_kept = std::string(*t);
          msgtype = msgtype_kept;
        }
      }
  // A plain slot lends its field (widened to nullable where its value is
  // null) and only a group's or list's field is built; a message whose
  // children have the very fields of an earlier one takes its root again.
  RootMemo& memo = RootMemo::of_thread();
  memo.key.clear();
  memo.lent.clear();
  memo.built.clear();
  memo.key.reserve(order.size());
  memo.lent.reserve(order.size());
  bool memorable = true;
  const bool wide = order.size() > kKeptMemoWidth;
  for (auto [rank, i] : order) {
    Slot& slot = *slots[i];
    if (slot.occurrences.empty() && !slot.filled && slot.values.size() <= 1) {
      bool widen = slot.values.empty() || slot.values[0].is_null();
      if (slot.owned && slot.owned->is_sole_holder()) memorable = false;
      memo.key.push_back({&slot.field().name(), widen && !slot.field().nullable()});
      memo.lent.push_back(&slot.field());
      values.push_back(slot.values.empty() ? Scalar::null() : std::move(slot.values[0]));
      // A wide message's slots give their value room back as the row takes
      // the values, so the two are not held whole at once.
      if (wide) slot.values.release();
      continue;
    }
    KS_ASSIGN_OR_RETURN(auto child, assemble_slot(slot, found, 0, &builder.slot_pool()));
    // A field built for this message alone will not come again.
    if (child.first.is_sole_holder()) memorable = false;
    memo.key.push_back({&child.first.name(), false});
    memo.lent.push_back(nullptr);
    memo.built.push_back(std::move(child.first));
    values.push_back(std::move(child.second));
  }
  std::optional<Field> root;
  if (memorable) root = memo.find(msgtype);
  if (!root) {
    fields.reserve(memo.key.size());
    std::size_t next_built = 0;
    for (std::size_t k = 0; k < memo.key.size(); ++k) {
      if (const Field* lent = memo.lent[k]) {
        fields.push_back(*lent);
        if (memo.key[k].widen) fields.back().set_nullable(true);
      } else {
        fields.push_back(memo.built[next_built++]);
      }
    }
    // A root kept for no later message names no slot again: the slots (and
    // the values' storage they keep) go before the root is built over the
    // fields, so a very wide message does not hold both at once.
    if (!memorable) {
      memo.key.clear();
      memo.lent.clear();
      memo.built.clear();
      held.reset();
      give_back_freed_memory(fields.size());
    }
    // Slots are kept by name, so the names are unique; the full check runs
    // whenever a quick walk of a short list cannot show it.
    bool surely_unique = fields.size() <= 32;
    for (std::size_t i = 0; surely_unique && i < fields.size(); ++i)
      for (std::size_t j = i + 1; j < fields.size(); ++j)
        if (fields[i].name().view() == fields[j].name().view()) {
          surely_unique = false;
          break;
        }
    if (!surely_unique) {
      Status unique = datatype::check_unique_child_names(fields, "StructType");
      if (!unique) return std::unexpected(std::move(unique.error()));
    }
    root = new_field(owned_text(msgtype), datatype::struct_datatype(std::move(fields)), false);
    if (memorable) memo.keep(msgtype, *root);
  }
  memo.lent.clear();
  memo.built.clear();
  // A very wide message's room is not kept for the next one.
  if (memo.key.capacity() > kKeptMemoWidth) {
    memo.key = {};
    memo.lent = {};
    memo.built = {};
  }
  held.reset();
  AssemblySettings settings;
  if (facts.line_clock)
    settings.fallback_sending_time =
        Scalar::temporal(ScalarKind::DateTime64, *facts.line_clock, TimeUnit::Nanosecond, datatype::kUtcZoneId);
  else if (codec.default_sending_time)
    settings.fallback_sending_time = codec.default_sending_time;
  int64_t window = 0;
  if (codec.official_time_delay_ms > 0 && __builtin_mul_overflow(codec.official_time_delay_ms, int64_t(1'000'000), &window))
    window = INT64_MAX;
  settings.official_window_ns = window;
  settings.source_line = facts.source_line;
  settings.settle = true;
  return assemble_message(codec.registry, *root, std::move(values), settings, std::move(found));
}

}  // namespace

namespace {

Result<FixMsg> finish_fix_message(const CodecOptions& codec, std::span<const FramePair> given, const LineFacts& facts,
                                  std::vector<FixAnomaly> anomalies, std::vector<FramePair>* storage) {
  // The message is finished where it was assembled, every path answering
  // that one object: a message is costly to move.
  Result<FixMsg> message = assemble_frame(codec, given, facts, std::move(anomalies), storage);
  if (!message) [[unlikely]]
    return message;
  if (codec.derivations)
    if (Status enriched = enrich_message(*message); !enriched) [[unlikely]] {
      message = std::unexpected(std::move(enriched.error()));
      return message;
    }
  if (!codec.index->idmaps.empty()) state_identifier_maps(codec, *message);
  return message;
}

}  // namespace

Result<FixMsg> build_fix_message(const CodecOptions& codec, std::span<const FramePair> given, const LineFacts& facts,
                                 std::vector<FixAnomaly> anomalies) {
  return finish_fix_message(codec, given, facts, std::move(anomalies), nullptr);
}

Result<FixMsg> build_fix_message_spending(const CodecOptions& codec, std::vector<FramePair>& storage,
                                          std::span<const FramePair> pairs, const LineFacts& facts) {
  return finish_fix_message(codec, pairs, facts, {}, &storage);
}

// ---- Lines --------------------------------------------------------------------------------

namespace {

bool valid_token(std::string_view t) {
  if (t.empty()) return false;
  Text out;
  if (!Text::try_copy(t, out)) return false;
  return std::none_of(t.begin(), t.end(), [](char c) { return is_ascii_space(c) || c == '\v'; });
}

std::optional<std::string> token_between(std::string_view prose, std::string_view open, std::string_view close) {
  std::size_t at = prose.find(open);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view after = prose.substr(at + open.size());
  std::size_t end = after.find(close);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view token = after.substr(0, end);
  if (!valid_token(token)) return std::nullopt;
  return std::string(token);
}

std::optional<std::string> prose_originator(std::string_view prose) {
  if (std::size_t at = prose.find("Message received: "); at != std::string_view::npos) {
    std::string_view rest = prose.substr(at);
    if (rest.find(" from (") != std::string_view::npos)
      if (std::optional<std::string> t = token_between(rest, " from (", " as ")) return t;
  }
  if (std::optional<std::string> t = token_between(prose, "Execution report from ", " type")) return t;
  return std::nullopt;
}

std::optional<std::string> prose_conversation(std::string_view prose) {
  std::size_t at = prose.find("{conversationId:");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view after = prose.substr(at + 16);
  std::size_t end = after.find('}');
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view text = trim_ascii(after.substr(0, end));
  Text checked;
  if (text.empty() || !Text::try_copy(text, checked)) return std::nullopt;
  for (std::string_view null : {"", "n/a", "null", "none", "[n/a]"})
    if (equal_ignoring_ascii_case(text, null)) return std::nullopt;
  return std::string(text);
}

// Where an XML element starts: a "<" followed by a letter, "_" or "?".
std::optional<std::size_t> find_xml_element(std::string_view line) {
  for (std::size_t at = line.find('<'); at != std::string_view::npos; at = line.find('<', at + 1)) {
    if (at + 1 >= line.size()) return std::nullopt;
    char c = line[at + 1];
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '?') return at;
  }
  return std::nullopt;
}

// Named pairs copied into one buffer, with their views into it.
std::pair<std::shared_ptr<const std::string>, std::vector<FramePair>> buffered_pairs(
    const std::vector<std::pair<std::string, std::string>>& named) {
  auto buffer = std::make_shared<std::string>();
  std::size_t size = 0;
  for (const auto& [k, v] : named) size += k.size() + v.size();
  buffer->reserve(size);
  for (const auto& [k, v] : named) {
    buffer->append(k);
    buffer->append(v);
  }
  std::vector<FramePair> pairs;
  pairs.reserve(named.size());
  std::size_t at = 0;
  std::string_view all = *buffer;
  for (const auto& [k, v] : named) {
    pairs.push_back(FramePair{all.substr(at, k.size()), all.substr(at + k.size(), v.size()), at, false});
    at += k.size() + v.size();
  }
  return {std::move(buffer), std::move(pairs)};
}

std::optional<std::string_view> frame_msgtype(std::span<const FramePair> pairs) {
  for (const FramePair& p : pairs)
    // A key of digits only is never a spelling of the name.
    if (!p.marked && (p.key == "35" || (!all_digits(p.key) && compare_names_loosely(p.key, "MsgType")))) return p.value;
  return std::nullopt;
}

}  // namespace

namespace {

// A frame's message built straight into the place that receives it.
struct FrameMessage {
  const CodecOptions& codec;
  std::span<const FramePair> pairs;
  const LineFacts& facts;
  // The reading's pair storage, when this is its last frame.
  std::vector<FramePair>* storage = nullptr;
  operator Result<FixMsg>() const {
    return storage ? build_fix_message_spending(codec, *storage, pairs, facts) : build_fix_message(codec, pairs, facts);
  }
};

}  // namespace

std::optional<Result<FixMsg>> LineReading::next() {
  // Each answer is built in place: an empty answer made first and filled
  // after would clear the whole of its storage.
  using Answer = std::optional<Result<FixMsg>>;
  if (ready_) {
    Answer out(std::in_place, std::move(*ready_));
    ready_.reset();
    next_frame_ = frame_count_;
    return out;
  }
  if (next_frame_ < frame_count_) {
    auto [begin, end] = frame(next_frame_++);
    // No frame reads the pairs after the last one.
    std::vector<FramePair>* storage = next_frame_ == frame_count_ ? &pairs_ : nullptr;
    return Answer(std::in_place, FrameMessage{*codec_, std::span<const FramePair>(pairs_).subspan(begin, end - begin),
                                              facts_, storage});
  }
  return std::nullopt;
}

LineReading LineReading::of_message(FixMsg message) {
  LineReading reading;
  reading.ready_ = std::make_unique<FixMsg>(std::move(message));
  reading.add_frame(0, 0);
  return reading;
}

Result<LineReading> read_captured_line(const CodecOptions& codec, std::string line, LineFacts facts) {
  if (line.empty())
    return std::unexpected(Error::parse("fix", 0, Text::from_static("expected a captured row, got no bytes")));
  auto owned = std::make_shared<const std::string>(std::move(line));
  Result<LineReading> reading = read_captured_bytes(codec, *owned, std::move(facts));
  if (reading && !reading->line_) reading->line_ = std::move(owned);
  return reading;
}

Result<LineReading> read_captured_bytes(const CodecOptions& codec, std::string_view text, LineFacts facts,
                                        std::vector<FramePair> scratch) {
  if (text.empty())
    return std::unexpected(Error::parse("fix", 0, Text::from_static("expected a captured row, got no bytes")));
  LineReading reading;
  reading.codec_ = &codec;
  std::optional<mime_type::LineFrame> frame = mime_type::locate_line_frame(text);
  std::optional<std::size_t> xml;
  if (!frame || !frame->numeric) xml = find_xml_element(text);
  std::size_t payload = xml ? *xml : frame ? frame->start : text.size();
  std::string_view prose = text.substr(0, payload);
  if (!facts.direction)
    if (std::optional<std::string_view> d = codec.direction_rules->direction_of_prose(prose)) facts.direction = std::string(*d);
  if (!facts.originator) facts.originator = prose_originator(prose);
  if (!facts.originator && (prose.find("Receiving :") != std::string_view::npos ||
                            prose.find("Receiving:") != std::string_view::npos))
    for (const auto& [target, value] : facts.captured)
      if (target == "msgpluginid" && !value.empty()) {
        facts.originator = value;
        break;
      }
  if (!facts.conversation) facts.conversation = prose_conversation(prose);
  if (xml) {
    reading.facts_ = std::move(facts);
    KS_ASSIGN_OR_RETURN(FixmlRow row, read_fixml(text.substr(*xml)));
    auto [buffer, pairs] = buffered_pairs(row.pairs);
    reading.line_ = std::move(buffer);
    reading.pairs_ = std::move(pairs);
    if (keeps_msgtype(codec, frame_msgtype(reading.pairs_))) reading.add_frame(0, reading.pairs_.size());
    return reading;
  }
  reading.facts_ = std::move(facts);
  if (!frame) {
    // No pairs: a JSON-only or prose line reads as an unknown message only
    // where the filters keep unknown ones.
    if (text.find('{') != std::string_view::npos && keeps_msgtype(codec, std::nullopt)) {
      Result<FixMsg> unknown = build_fix_message(codec, {}, reading.facts_);
      if (!unknown) return std::unexpected(std::move(unknown.error()));
      reading.ready_ = std::make_unique<FixMsg>(std::move(*unknown));
      reading.add_frame(0, 0);
    }
    return reading;
  }
  // A frame opening at its BeginString has the separator the whole line's
  // search found; any other is searched again from its start.
  reading.pairs_ = std::move(scratch);
  reading.pairs_.clear();
  mime_type::FieldSeparator separator = !codec.separator && frame->at_begin_string
                                            ? frame->separator
                                            : frame_separator(codec, text, frame->start);
  split_pairs_at(separator, text, frame->start, reading.pairs_);
  std::span<const FramePair> pairs = reading.pairs_;
  if (!frame->numeric) {
    if (keeps_msgtype(codec, frame_msgtype(pairs))) reading.add_frame(0, pairs.size());
    return reading;
  }
  for (std::size_t at = 0; at < pairs.size();) {
    std::size_t length = frame_length(pairs.subspan(at));
    if (length == 0) length = 1;
    if (keeps_msgtype(codec, frame_msgtype(pairs.subspan(at, length)))) reading.add_frame(at, at + length);
    at += length;
  }
  return reading;
}

Result<LineReading> parse_line(const CodecOptions& codec, std::string_view row) {
  return read_captured_line(codec, std::string(row), {});
}

Result<FixMsg> parse_fix_line(const CodecOptions& codec, std::string_view body) {
  std::optional<mime_type::LineFrame> frame = mime_type::locate_line_frame(body);
  std::size_t start = frame ? frame->start : 0;
  std::vector<FramePair> pairs = split_frame_pairs(codec, body, start);
  std::size_t length = frame_length(pairs);
  for (std::size_t i = length; i < pairs.size(); ++i)
    if (!pairs[i].marked && (pairs[i].key == "8" || pairs[i].key == "35"))
      return std::unexpected(Error::parse("fix", pairs[i].key_offset, Text::from_static("expected one frame, got a second")));
  LineFacts facts;
  if (std::optional<std::string_view> d = codec.direction_rules->direction_of_prose(body.substr(0, start)))
    facts.direction = std::string(*d);
  pairs.resize(length);
  return build_fix_message_spending(codec, pairs, pairs, facts);
}

Result<FixMsg> parse_ullink_line(const CodecOptions& codec, std::string_view body) {
  std::optional<mime_type::LineFrame> frame = mime_type::locate_line_frame(body);
  std::size_t start = frame ? frame->start : 0;
  std::vector<FramePair> pairs = split_frame_pairs(codec, body, 0);
  // A second frame: after the first frame when it opens with a tag, else a
  // later BeginString(8), else a later MsgType(35).
  std::size_t from = !pairs.empty() && decimal_tag(pairs.front().key) ? frame_length(pairs) : 1;
  std::optional<std::size_t> second;
  for (std::string_view opener : {"8", "35"}) {
    for (std::size_t i = from; i < pairs.size() && !second; ++i)
      if (!pairs[i].marked && pairs[i].key == opener) second = i;
    if (second) break;
  }
  if (second)
    return std::unexpected(Error::parse("ullink", pairs[*second].key_offset, Text::from_static("expected one frame, got a second")));
  LineFacts facts;
  if (std::optional<std::string_view> d = codec.direction_rules->direction_of_prose(body.substr(0, start)))
    facts.direction = std::string(*d);
  return build_fix_message_spending(codec, pairs, pairs, facts);
}

Result<FixMsg> parse_fixml_line(const CodecOptions& codec, std::string_view body) {
  std::size_t start = find_xml_element(body).value_or(0);
  KS_ASSIGN_OR_RETURN(FixmlRow row, read_fixml(body.substr(start)));
  auto [buffer, pairs] = buffered_pairs(row.pairs);
  // The pairs now stand in the buffer: the read ones go before the message
  // is built over it.
  std::vector<std::pair<std::string, std::string>>().swap(row.pairs);
  LineFacts facts;
  if (std::optional<std::string_view> d = codec.direction_rules->direction_of_prose(body.substr(0, start)))
    facts.direction = std::string(*d);
  return build_fix_message_spending(codec, pairs, pairs, facts);
}

Result<FixMsg> parse_pairs(const CodecOptions& codec, std::span<const std::pair<std::string, std::string>> given) {
  std::vector<FramePair> pairs;
  pairs.reserve(given.size());
  std::size_t offset = 0;
  bool digit_key_seen = false, checksum_seen = false;
  for (const auto& [key, value] : given) {
    bool digits = all_digits(key);
    if (digits && ((key == "8" && digit_key_seen) || (key == "35" && checksum_seen)))
      return std::unexpected(Error::parse("fix", offset, Text::from_static("expected one frame, got a second")));
    if (digits) digit_key_seen = true;
    if (key == "10") checksum_seen = true;
    pairs.push_back(FramePair{key, value, offset, false});
    offset += key.size() + value.size();
  }
  return build_fix_message(codec, pairs, {});
}

}  // namespace kestrum::fix
