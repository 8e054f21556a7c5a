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

#include "kestrum/datatype/children.h"
#include "kestrum/datatype/timezone_id.h"
#include "kestrum/error/try.h"
#include "kestrum/fix/codec_text.h"
#include "kestrum/fix/derivations.h"
#include "kestrum/fix/latest_form.h"
#include "kestrum/fix/named_groups.h"
#include "kestrum/fix/pair_walks.h"
#include "kestrum/fix/fixml.h"
#include "kestrum/fix/occurrence_union.h"
#include "kestrum/fix/properties.h"
#include "kestrum/fix/registry.h"
#include "kestrum/mime_type/captured_line.h"
#include "kestrum/parallel/threads.h"
#include "kestrum/record_read/document_values.h"
#include "kestrum/security_code/order_codes.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/string/fold.h"
#include "kestrum/string/trim.h"
#include "kestrum/string/unicode.h"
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
using namespace codec_text;

constexpr std::array<int32_t, 21> kDataTags = {89,  91,  96,  213, 349, 351,  353,  355,  357,  359, 361,
                                               363, 365, 446, 619, 622, 1185, 1398, 1402, 1404, 1469};

}  // namespace

std::optional<int32_t> codec_text::decimal_tag(std::string_view key) noexcept {
  if (key.empty() || key.size() > 10) return std::nullopt;
  for (char c : key)
    if (c < '0' || c > '9') return std::nullopt;
  return parse_tag(key);
}

namespace {

std::optional<uint64_t> stated_length(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t out = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return out;
}

}  // namespace

std::string codec_text::key_column_name(std::string_view key) {
  // The loose spelling names and batch columns are compared under.
  std::string folded = string::fold_spelling(key).to_string();
  // A key that is no tag never becomes a column named like one ("_8" is not 8).
  if (folded.empty() || parse_tag(folded)) return std::string(key);
  return folded;
}

Text codec_text::owned_text(std::string_view s) {
  Text out;
  if (!Text::try_copy(s, out)) out = Text::from_lossy(s);
  return out;
}

Field codec_text::utf8_field(std::string_view name, std::optional<int32_t> tag) {
  Field f = new_field(owned_text(name), DataType::of(DataTypeKindTag::Utf8String), true);
  if (tag) (void)set_fix_tag(f, *tag);
  return f;
}

Field codec_text::nonnull_copy(const Field& f) {
  Field copy = f;
  copy.set_nullable(false);
  return copy;
}

bool codec_text::is_group_shape(const Field& f) {
  const DataType& t = f.dtype();
  if (t.tag() != DataTypeKindTag::Serie && t.tag() != DataTypeKindTag::LargeSerie) return false;
  const Field* item = t.item_field();
  return item != nullptr && item->dtype().tag() == DataTypeKindTag::Struct;
}

std::optional<int32_t> codec_text::tag_of(const Field& f) {
  Result<std::optional<int32_t>> t = fix_tag(f);
  return t ? *t : std::nullopt;
}

std::optional<int32_t> codec_text::counter_of(const Field& f) {
  Result<std::optional<int32_t>> t = fix_counter(f);
  return t ? *t : std::nullopt;
}

namespace {

bool is_map_counted_by_own_tag(const Field& f) {
  const DataTypeKindTag kind = f.dtype().tag();
  if (kind != DataTypeKindTag::Map && kind != DataTypeKindTag::SortedMap) return false;
  std::optional<int32_t> tag = codec_text::tag_of(f);
  return tag && codec_text::counter_of(f) == tag;
}

}  // namespace

GroupMembers codec_text::group_members_of(const Field& group) {
  // The group's compiled plan routes its tags: each leaf column its tag
  // reaches, a member of a component included, and each nested group its
  // counter. A tag two columns state (or a counter two groups state) names
  // neither: the group does not know it, so it ends the group. A group
  // whose plan does not compile reaches no member.
  GroupMembers out;
  Result<Field> layout = numeric_group_layout(group, false);
  if (!layout) return out;
  Result<std::shared_ptr<const GroupPlan>> compiled = compile_group_plan(*layout);
  if (!compiled) return out;
  const GroupPlan& plan = **compiled;
  for (std::size_t i = 0; i < plan.columns.size(); ++i) {
    const Field& column = plan.columns[i];
    const std::vector<std::size_t>& path = plan.column_paths[i];
    std::optional<int32_t> tag;
    if (is_group_shape(column)) {
      tag = counter_of(column);
      if (tag)
        if (auto at = plan.by_counter.find(*tag); at == plan.by_counter.end() || !at->second) tag.reset();
    } else {
      tag = tag_of(column);
      if (tag)
        if (auto at = plan.by_tag.find(*tag); at == plan.by_tag.end() || at->second != i) tag.reset();
    }
    if (!tag) continue;
    out.push_back(GroupMember{*tag, path.front(), std::vector<std::size_t>(path.begin() + 1, path.end())});
  }
  return out;
}

std::vector<std::string> null_spellings(const Field& field) {
  std::vector<std::string> out;
  if (std::optional<Text> nulls = fix_entry(field, "nulls"))
    for (const Text& spelling : split_pieces(nulls->view()))
      if (!spelling.empty()) out.push_back(spelling.to_string());
  return out;
}

namespace {

// The members of a group field and of the groups nested in it, to a depth.

void index_group_members(const Field& group, std::unordered_map<const Field*, GroupMembers>& out,
                         std::unordered_map<const Field*, std::vector<std::string>>& nulls, uint32_t depth);

// The groups nested in the members of an occurrence or of a component in it.
void index_nested_groups(std::span<const Field> members, std::unordered_map<const Field*, GroupMembers>& out,
                         std::unordered_map<const Field*, std::vector<std::string>>& nulls, uint32_t depth) {
  if (depth > kMaxReferenceDepth) return;
  for (const Field& member : members) {
    if (is_group_shape(member)) index_group_members(member, out, nulls, depth + 1);
    else if (member.dtype().tag() == DataTypeKindTag::Struct)
      index_nested_groups(member.dtype().struct_fields(), out, nulls, depth + 1);
    else nulls.emplace(&member, null_spellings(member));
  }
}

void index_group_members(const Field& group, std::unordered_map<const Field*, GroupMembers>& out,
                         std::unordered_map<const Field*, std::vector<std::string>>& nulls, uint32_t depth) {
  if (depth > kMaxReferenceDepth || out.contains(&group)) return;
  out.emplace(&group, group_members_of(group));
  index_nested_groups(group.dtype().item_field()->dtype().struct_fields(), out, nulls, depth);
}

// ---- Values from wire text --------------------------------------------------------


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

}  // namespace

// A value as it is read: decoded (a sequence that is not UTF-8 becomes
// U+FFFD), then every control character but tab (C0, DEL and C1) and every
// U+FFFD dropped.
std::string codec_text::cleaned_value(std::string_view value) {
  const Text decoded = Text::from_lossy(value);
  const std::string_view s = decoded.view();
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if ((c >= 32 && c != 127) || c == '\t') out += static_cast<char>(c);
      ++i;
      continue;
    }
    // The decoded text is UTF-8: the lead byte gives the sequence's length.
    const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    const std::string_view ch = s.substr(i, len);
    const bool c1 = c == 0xC2 && static_cast<unsigned char>(ch[1]) < 0xA0;  // U+0080 to U+009F
    if (!c1 && ch != "\xEF\xBF\xBD") out.append(ch);
    i += len;
  }
  return out;
}

namespace {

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

Field clock_read_definition(const Field& definition) {
  const DataType& t = definition.dtype();
  if (t.tag() != DataTypeKindTag::DateTime64 ||
      (t.unit() == TimeUnit::Nanosecond && t.timezone() == datatype::kUtcZoneId))
    return definition;
  std::optional<int32_t> tag = tag_of(definition);
  if (tag != 52 && tag != 60) return definition;
  Result<DataType> utc = datatype::datetime64_datatype(TimeUnit::Nanosecond, datatype::kUtcZoneId);
  return utc ? definition.with_dtype(std::move(*utc)) : definition;
}

Result<Scalar> read_wire_value(const Field& field, std::string_view text) {
  const DataType& t = field.dtype();
  if (t.tag() == DataTypeKindTag::DateTime64)
    if (std::optional<Scalar> clock = fix_utc_clock(t, text)) return std::move(*clock);
  return general_wire_value(field, text);
}

Result<Scalar> read_coded_wire_value(const FixRegistry& registry, const Field& field, std::string_view text) {
  std::optional<Text> set = fix_entry(field, "codeset");
  const std::string* codes = set ? registry.find_codeset(set->view()) : nullptr;
  if (codes == nullptr) return read_wire_value(field, text);
  std::optional<std::string> resolved = resolve_code_value(*codes, text);
  if (resolved) text = *resolved;
  const DataTypeKindTag kind = field.dtype().tag();
  if (kind == DataTypeKindTag::Side || kind == DataTypeKindTag::State)
    for (const CodeEntry& code : leading_code_entries(*codes)) {
      if (code.value.view() != text) continue;
      if (kind == DataTypeKindTag::Side) {
        if (Result<uint8_t> side = security_code::parse_side(code.name.view())) return Scalar::side(*side);
      } else if (Result<std::string_view> state = security_code::parse_state(code.name.view())) {
        return Scalar::code(ScalarKind::State, Text::copy_unchecked(*state));
      }
      break;
    }
  return read_wire_value(field, text);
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

// The hash the message builder keeps its slots by name with.
uint64_t codec_text::slot_name_hash(std::string_view name) noexcept {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : name) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h ^ (h >> 29);
}

namespace {

TagDefinition tag_definition(const FixRegistry& registry, const Field& definition) {
  TagDefinition out{nonnull_copy(definition), null_spellings(definition), {}};
  out.name_hash = slot_name_hash(out.field.name().view());
  std::optional<Text> set = fix_entry(definition, "codeset");
  const std::string* text = set ? registry.find_codeset(set->view()) : nullptr;
  if (text == nullptr) return out;
  out.codeset = text;
  std::vector<CodeEntry> codes = leading_code_entries(*text);
  for (const CodeEntry& code : codes) out.values.insert(code.value.to_string());
  DataTypeKindTag kind = definition.dtype().tag();
  if (kind != DataTypeKindTag::Side && kind != DataTypeKindTag::State) return out;
  for (const CodeEntry& code : codes) {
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
    index->fields.emplace(*tag, tag_definition(registry, clock_read_definition(*holder)));
  }
  std::unordered_map<int32_t, int> counted;
  for (const auto& [key, definition] : registry.catalog().definitions()) {
    // A map group counted by its own tag states its entries in that tag's
    // one value: the frame reads it as a field.
    if (key.first == DefinitionKind::Group && is_map_counted_by_own_tag(definition)) {
      index->fields.try_emplace(*tag_of(definition), tag_definition(registry, definition));
      continue;
    }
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
  // The members of components within occurrences that read by a code set,
  // found by their address alone.
  std::function<void(std::span<const Field>, uint32_t)> index_component_codes = [&](std::span<const Field> members,
                                                                                   uint32_t depth) {
    if (depth > kMaxReferenceDepth) return;
    for (const Field& member : members) {
      if (member.dtype().tag() == DataTypeKindTag::Struct) index_component_codes(member.dtype().struct_fields(), depth + 1);
      else if (depth > 0 && !is_group_shape(member) && fix_entry(member, "codeset"))
        index->member_codes.try_emplace(&member, tag_definition(registry, member));
    }
  };
  for (const auto& [group, members] : index->group_members)
    index_component_codes(group->dtype().item_field()->dtype().struct_fields(), 0);
  for (const auto& [group, members] : index->group_members) {
    std::vector<const TagDefinition*> places;
    bool coded = false;
    for (const Field& member : group->dtype().item_field()->dtype().struct_fields()) {
      const TagDefinition* code = nullptr;
      if (!is_group_shape(member) && fix_entry(member, "codeset")) {
        auto [at, added] = index->member_codes.try_emplace(&member, tag_definition(registry, member));
        if (at->second.codeset != nullptr) code = &at->second;
      }
      coded = coded || code != nullptr;
      places.push_back(code);
    }
    if (coded) index->member_codes_by_place.emplace(group, std::move(places));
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
  codec.threads = std::max<uint64_t>(parallel::worker_count(std::nullopt), 1);
  return codec;
}

Status set_codec_direction(CodecOptions& codec, std::optional<std::string_view> text) {
  std::string_view trimmed = text ? string::trim_unicode_white_space(*text) : std::string_view();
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
  std::string accepted;
  for (const std::string& code : codec.direction_rules->accepted_codes())
    accepted.append(accepted.empty() ? "" : ", ").append(code);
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

std::optional<std::string> capture_target(const CodecOptions& codec, std::string_view name) {
  static constexpr std::string_view kCarried[] = {"currunix", "creaunix", "execunix", "recdunix", "exprtime", "prevunix",
                                                  "snapunix", "curruuid", "crossuuid", "crosscode", "currhashcode",
                                                  "crosshashcode", "prevuuid", "seqnum", "srcuuids", "state"};
  if (compare_names_loosely(name, "beginstring")) return codec.beginstring_field.name().to_string();
  if (std::any_of(std::begin(kCarried), std::end(kCarried), [&](std::string_view c) { return compare_names_loosely(name, c); }))
    return std::nullopt;
  // A decimal tag, a field path or a name; the capture's own column
  // (sourceurl, 65026) is stated by whoever read the line, never captured.
  std::optional<int32_t> tag = parse_tag(name);
  const Field* field = tag ? codec.registry->field_by_tag(*tag) : codec.registry->field_by_name_or_path(name);
  if (field == nullptr) return std::nullopt;
  if (std::optional<Text> own = fix_entry(*field, "tag"); own && parse_tag(own->view()) == 65026) return std::nullopt;
  return field->name().to_string();
}

void set_capture_names(CodecOptions& codec, std::span<const std::string> names) {
  auto targets = std::make_shared<std::vector<std::optional<std::string>>>();
  auto spelled = std::make_shared<std::vector<std::pair<std::string, bool>>>();
  bool any_marked = false;
  for (const std::string& given : names) {
    const bool marked = given.starts_with('#');
    const std::string_view name = marked ? std::string_view(given).substr(1) : std::string_view(given);
    any_marked = any_marked || marked;
    targets->push_back(capture_target(codec, name));
    spelled->emplace_back(std::string(name), marked);
  }
  codec.capture_targets = std::move(targets);
  codec.marked_capture_names.reset();
  if (any_marked) codec.marked_capture_names = std::move(spelled);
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

bool is_codec_null(const CodecOptions& codec, const FramePair& pair) noexcept {
  std::string_view value = pair.value();
  if (!value.empty() && is_fix_data_tag(pair.tag())) return false;
  return is_codec_null(codec, value);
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

// Whether a trimmed key is XmlData(213), leading zeros allowed as for every
// data tag.
inline bool is_xml_data_key(std::string_view key) noexcept {
  while (key.size() > 3 && key.front() == '0') key.remove_prefix(1);
  return key == "213";
}

// XML text holds the separator often enough that XmlData(213) whose stated
// length does not settle its end runs to the separator in front of the
// frame's CheckSum(10) pair instead: where its value ends and where the
// CheckSum piece starts, or nothing when the frame ends (at a BeginString(8)
// pair or at the line's end) with no CheckSum. `pos` is where the piece after
// the XmlData piece starts and `value_end` where the XmlData piece ends.
// `bare_until` keeps where a run last found no CheckSum: a later XmlData
// piece before it has none either, so a line of many such pieces is walked
// once, not once per piece.
template <class Cut>
std::optional<std::pair<std::size_t, std::size_t>> xml_data_run(std::string_view line, std::size_t pos,
                                                                 std::size_t value_end, Cut cut,
                                                                 std::size_t& bare_until) {
  if (pos < bare_until) return std::nullopt;
  while (pos < line.size()) {
    auto [eq_at, at, next] = cut(pos);
    if (eq_at != std::string_view::npos) {
      std::string_view key = line.substr(pos, eq_at - pos);
      while (!key.empty() && is_ascii_space(key.front())) key.remove_prefix(1);
      if (key == "10") return std::pair{value_end, pos};
      if (key == "8") break;
    }
    value_end = at;
    pos = next;
  }
  bare_until = pos;
  return std::nullopt;
}

// A key's leading blanks are skipped and a leading '#' marks the pair;
// `key_start` follows the key's first byte.
inline void trim_pair_key(std::string_view& key, std::size_t& key_start, FramePair& pair) noexcept {
  while (!key.empty() && is_ascii_space(key.front())) {
    key.remove_prefix(1);
    ++key_start;
  }
  if (!key.empty() && key.front() == '#') {
    pair.set_marked();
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
  std::size_t bare_until = 0;  // see xml_data_run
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
    pair.set_key(key);
    pair.set_key_offset(key_start);
    std::size_t value_start = pos + eq + 1;
    pair.set_value(std::string_view(line.data() + value_start, at - value_start));
    // A data field takes exactly the bytes its length pair states when they
    // end at the line's end or at a separator; the length never sizes
    // anything, it only moves the cut.
    std::size_t resume = next;
    bool settled = false;
    if (is_data_tag_key(key) && !out.empty()) {
      if (std::optional<uint64_t> length = stated_length(out.back().value());
          length && *length <= n - value_start) {
        std::size_t end = value_start + static_cast<std::size_t>(*length);
        if (end == n) {
          pair.set_value(std::string_view(line.data() + value_start, end - value_start));
          resume = n;
          settled = true;
        } else if (std::optional<std::size_t> after = ends_at(end)) {
          pair.set_value(std::string_view(line.data() + value_start, end - value_start));
          resume = *after;
          settled = true;
        }
      }
    }
    if (!settled && is_xml_data_key(key)) {
      if (auto run = xml_data_run(line, next, at, cut, bare_until)) {
        pair.set_value(std::string_view(line.data() + value_start, run->first - value_start));
        resume = run->second;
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

// The longest field name a blank-separated line is searched for, in the
// characters it keeps once its spaces, "-" and "_" are left out.
constexpr std::size_t kLongestSpacedName = 64;

// The "=" that ends a dictionary field name written with blanks inside it
// ("Order Qty=6") from `pos`, where the piece up to the next blank holds
// no "=": the name's characters, with spaces, "-" and "_" anywhere between
// them, then "="; nothing when the text so read names no field of the
// registry under the loose comparison.
std::optional<std::size_t> spaced_name_end(const FixRegistry& registry, std::string_view line, std::size_t pos) {
  std::size_t kept = 0;
  std::size_t i = pos;
  for (; i < line.size() && line[i] != '='; ++i) {
    const char c = line[i];
    if (c == ' ' || c == '-' || c == '_') continue;
    const bool name_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.';
    if (!name_char || ++kept > kLongestSpacedName) return std::nullopt;
  }
  if (i == line.size() || kept == 0) return std::nullopt;
  const std::string_view name = trim_ascii(line.substr(pos, i - pos));
  const Field* def = registry.member_by_name(name);
  if (def == nullptr || datatype::is_nested_datatype(def->dtype()) || !compare_names_loosely(def->name().view(), name))
    return std::nullopt;
  return i;
}

// The pairs of a line from `start` cut at any kind of `separator`, appended
// to `out`. On a line whose fields are separated by blanks, a registry's
// field name written with blanks inside it is one key.
void split_general_pairs(mime_type::FieldSeparator separator, std::string_view line, std::size_t start,
                         std::vector<FramePair>& out, const FixRegistry* registry) {
  const bool blanks = separator.kind == mime_type::FieldSeparator::Kind::WhiteSpace && registry != nullptr;
  auto cut = [&](std::size_t pos) -> PieceCut {
    auto [at, next] = mime_type::next_field_separator(separator, line, pos);
    std::size_t eq = line.substr(pos, at - pos).find('=');
    if (eq == std::string_view::npos && blanks) [[unlikely]]
      if (std::optional<std::size_t> named = spaced_name_end(*registry, line, pos)) {
        auto [value_at, value_next] = mime_type::next_field_separator(separator, line, *named + 1);
        return {*named, value_at, value_next};
      }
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
  std::size_t bare_until = 0;  // see xml_data_run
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
      if (decimal && number >= 1 && number <= static_cast<uint64_t>(INT32_MAX)) pair.set_tag(static_cast<int32_t>(number));
    }
    pair.set_key(key);
    pair.set_key_offset(key_start);
    const std::size_t value_start = i + 1;
    pair.set_value(std::string_view(data + value_start, at - value_start));
    // A data field takes exactly the bytes its length pair states when they
    // end at the line's end or at a separator; the length never sizes
    // anything, it only moves the cut.
    std::size_t resume = next;
    if (data_tag) [[unlikely]] {
      bool settled = false;
      if (std::optional<uint64_t> length = out.empty() ? std::nullopt : stated_length(out.back().value());
          length && *length <= n - value_start) {
        std::size_t end = value_start + static_cast<std::size_t>(*length);
        if (end == n) {
          pair.set_value(std::string_view(data + value_start, end - value_start));
          resume = n;
          settled = true;
        } else if (data[end] == sep) {
          pair.set_value(std::string_view(data + value_start, end - value_start));
          resume = end + 1;
          settled = true;
        }
      }
      if (!settled && is_xml_data_key(key)) {
        auto cut = [&](std::size_t from) -> PieceCut {
          const void* found = std::memchr(data + from, sep, n - from);
          std::size_t piece_end = found ? static_cast<std::size_t>(static_cast<const char*>(found) - data) : n;
          const void* eq = std::memchr(data + from, '=', piece_end - from);
          return {eq ? static_cast<std::size_t>(static_cast<const char*>(eq) - data) : std::string_view::npos,
                  piece_end, found ? piece_end + 1 : n};
        };
        if (auto run = xml_data_run(line, next, at, cut, bare_until)) {
          pair.set_value(std::string_view(data + value_start, run->first - value_start));
          resume = run->second;
        }
      }
    }
    out.push_back(pair);
    pos = resume;
  }
}

// The pairs of a line from `start` cut at `separator`, appended to `out`.
void split_pairs_at(mime_type::FieldSeparator separator, std::string_view line, std::size_t start,
                    std::vector<FramePair>& out, const FixRegistry& registry) {
  if (separator.kind == mime_type::FieldSeparator::Kind::Byte && separator.byte != '=') {
    split_byte_pairs(separator.byte, line, start, out);
    return;
  }
  split_general_pairs(separator, line, start, out, &registry);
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
  split_general_pairs(separator, line, start, out, nullptr);
  return out;
}

}  // namespace pair_split_internal

std::vector<FramePair> split_frame_pairs(const CodecOptions& codec, std::string_view line, std::size_t start) {
  std::vector<FramePair> out;
  split_pairs_at(frame_separator(codec, line, start), line, start, out, *codec.registry);
  return out;
}

std::size_t frame_length(std::span<const FramePair> pairs) noexcept {
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const FramePair& pair = pairs[i];
    // Keys of one or two bytes only can be "8" or "10".
    if (pair.marked() || pair.key().size() > 2) continue;
    if (pair.key().size() == 2 && pair.key()[0] == '1' && pair.key()[1] == '0') return i + 1;
    if (i > 0 && pair.key().size() == 1 && pair.key()[0] == '8') return i;
  }
  return pairs.size();
}
// ---- Lines --------------------------------------------------------------------------------

namespace {

// A word of the prose: UTF-8 text, not empty, holding no white space (any
// Unicode White_Space character, the no-break spaces included).
bool valid_token(std::string_view t) {
  if (t.empty()) return false;
  Text out;
  if (!Text::try_copy(t, out)) return false;
  for (std::size_t at = 0; at < t.size();)
    if (unicode::is_whitespace(unicode::next_char(t, at))) return false;
  return true;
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

// A reading's places are 32-bit: a longer line is refused.
Error too_long_line(Word format) {
  return Error::parse(format, 0, Text::from_static("a line of more than 4294967295 bytes"));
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

// A FIXML row's pairs as frame pairs over one buffer holding their bytes,
// each placed as if the pairs stood one after another there. With
// `in_place` (the caller keeps the row's bytes alive while the pairs are
// read) an attribute is read where it stands in the row and only the pairs
// the row gained after the read go into the buffer.
std::pair<std::shared_ptr<const std::string>, std::vector<FramePair>> buffered_pairs(const FixmlRow& row,
                                                                                     bool in_place = false) {
  auto buffered = [&](const FixmlPair& p) { return !in_place || p.key_size == FixmlPair::kAddedPair; };
  auto buffer = std::make_shared<std::string>();
  std::size_t size = 0;
  for (const FixmlPair& p : row.pairs)
    if (buffered(p)) size += row.key(p).size() + row.value(p).size();
  buffer->reserve(size);
  for (const FixmlPair& p : row.pairs)
    if (buffered(p)) {
      buffer->append(row.key(p));
      buffer->append(row.value(p));
    }
  std::vector<FramePair> pairs;
  pairs.reserve(row.pairs.size());
  std::size_t at = 0, in_buffer = 0;
  std::string_view all = *buffer;
  for (const FixmlPair& p : row.pairs) {
    std::size_t k = row.key(p).size(), v = row.value(p).size();
    if (buffered(p)) {
      pairs.push_back(FramePair{all.substr(in_buffer, k), all.substr(in_buffer + k, v), at, false});
      in_buffer += k + v;
    } else {
      pairs.push_back(FramePair{row.key(p), row.value(p), at, false});
    }
    at += k + v;
  }
  return {std::move(buffer), std::move(pairs)};
}

std::optional<std::string_view> frame_msgtype(std::span<const FramePair> pairs) {
  for (const FramePair& p : pairs)
    // A key of digits only is never a spelling of the name.
    if (!p.marked() && (p.key() == "35" || (!all_digits(p.key()) && compare_names_loosely(p.key(), "MsgType")))) return p.value();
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
    // What naming the captures noted opens each message's anomalies.
    if (!facts.anomalies.empty()) return build_fix_message(codec, pairs, facts, facts.anomalies);
    return storage ? build_fix_message_spending(codec, *storage, pairs, facts) : build_fix_message(codec, pairs, facts);
  }
};

}  // namespace

template <class Put>
bool LineReading::answer_next(Put&& put) {
  if (ready_) {
    put(std::move(*ready_));
    ready_.reset();
    next_frame_ = frame_count_;
    return true;
  }
  if (next_frame_ >= frame_count_) return false;
  auto [begin, end] = frame(next_frame_++);
  // No frame reads the pairs after the last one.
  std::vector<FramePair>* storage = next_frame_ == frame_count_ ? &pairs_ : nullptr;
  put(FrameMessage{*codec_, std::span<const FramePair>(pairs_).subspan(begin, end - begin), facts_, storage});
  return true;
}

std::optional<Result<FixMsg>> LineReading::next() {
  // Each answer is built in place: a message made first and moved in after
  // would be moved whole.
  std::optional<Result<FixMsg>> out;
  answer_next([&out](auto&& made) { out.emplace(std::forward<decltype(made)>(made)); });
  return out;
}

void LineReading::read_rest_into(std::vector<Result<FixMsg>>& out) {
  while (answer_next([&out](auto&& made) { out.emplace_back(std::forward<decltype(made)>(made)); })) {
  }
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
  if (text.size() > kMaxPairBytes) return std::unexpected(too_long_line("fix"));
  LineReading reading;
  reading.codec_ = &codec;
  std::optional<mime_type::LineFrame> frame = mime_type::locate_line_frame(text);
  std::optional<std::size_t> xml;
  if (!frame || !frame->numeric) xml = find_xml_element(text);
  std::size_t payload = xml ? *xml : frame ? frame->start : text.size();
  std::string_view prose = text.substr(0, payload);
  if (!facts.direction)
    if (std::optional<std::string_view> d = codec.direction_rules->direction_of_prose(prose)) facts.direction = std::string(*d);
  if (!facts.direction) facts.direction = facts.pinned_direction;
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
    form_fixml_groups(codec, row);
    auto [buffer, pairs] = buffered_pairs(row);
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
      Result<FixMsg> unknown = build_fix_message(codec, {}, reading.facts_, reading.facts_.anomalies);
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
  split_pairs_at(separator, text, frame->start, reading.pairs_, *codec.registry);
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
  if (body.size() > kMaxPairBytes) return std::unexpected(too_long_line("fix"));
  std::optional<mime_type::LineFrame> frame = mime_type::locate_line_frame(body);
  std::size_t start = frame ? frame->start : 0;
  std::vector<FramePair> pairs = split_frame_pairs(codec, body, start);
  std::size_t length = frame_length(pairs);
  for (std::size_t i = length; i < pairs.size(); ++i)
    if (!pairs[i].marked() && (pairs[i].key() == "8" || pairs[i].key() == "35"))
      return std::unexpected(Error::parse("fix", pairs[i].key_offset(), Text::from_static("expected one frame, got a second")));
  LineFacts facts;
  if (std::optional<std::string_view> d = codec.direction_rules->direction_of_prose(body.substr(0, start)))
    facts.direction = std::string(*d);
  pairs.resize(length);
  return build_fix_message_spending(codec, pairs, pairs, facts);
}

Result<FixMsg> parse_ullink_line(const CodecOptions& codec, std::string_view body) {
  if (body.size() > kMaxPairBytes) return std::unexpected(too_long_line("ullink"));
  std::optional<mime_type::LineFrame> frame = mime_type::locate_line_frame(body);
  std::size_t start = frame ? frame->start : 0;
  std::vector<FramePair> pairs = split_frame_pairs(codec, body, 0);
  // Text in front of the frame is prose, not part of its first key: where it
  // ran into that key, the pairs from the frame's start are read again.
  if (start > 0 && std::ranges::none_of(pairs, [&](const FramePair& p) { return p.key_offset() == start; })) {
    std::erase_if(pairs, [&](const FramePair& p) {
      std::size_t ends = p.key_offset() + p.key().size();
      if (!p.value().empty()) ends = std::max(ends, static_cast<std::size_t>(p.value().data() + p.value().size() - body.data()));
      return ends > start;
    });
    std::vector<FramePair> framed = split_frame_pairs(codec, body, start);
    pairs.insert(pairs.end(), framed.begin(), framed.end());
  }
  // A second frame: after the first frame when it opens with a tag, else a
  // later BeginString(8), else a later MsgType(35).
  std::size_t from = !pairs.empty() && decimal_tag(pairs.front().key()) ? frame_length(pairs) : 1;
  std::optional<std::size_t> second;
  for (std::string_view opener : {"8", "35"}) {
    for (std::size_t i = from; i < pairs.size() && !second; ++i)
      if (!pairs[i].marked() && pairs[i].key() == opener) second = i;
    if (second) break;
  }
  if (second)
    return std::unexpected(Error::parse("ullink", pairs[*second].key_offset(), Text::from_static("expected one frame, got a second")));
  LineFacts facts;
  if (std::optional<std::string_view> d = codec.direction_rules->direction_of_prose(body.substr(0, start)))
    facts.direction = std::string(*d);
  return build_fix_message_spending(codec, pairs, pairs, facts);
}

Result<FixMsg> parse_fixml_line(const CodecOptions& codec, std::string_view body) {
  std::size_t start = find_xml_element(body).value_or(0);
  KS_ASSIGN_OR_RETURN(FixmlRow row, read_fixml(body.substr(start)));
  form_fixml_groups(codec, row);
  // The body outlives the message's build: the attributes are read where
  // they stand in it.
  auto [buffer, pairs] = buffered_pairs(row, true);
  // The pairs now stand in the body and the buffer: the read ones and the
  // elements go before the message is built over them.
  std::vector<FixmlPair>().swap(row.pairs);
  std::vector<std::pair<std::string, std::string>>().swap(row.added);
  std::vector<FixmlElement>().swap(row.elements);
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
    if (key.size() + value.size() > kMaxPairBytes - offset) return std::unexpected(too_long_line("fix"));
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
