// A message's facts: the tag tables, the holders of the typed facts, the value
// texts and the reads by tag, name, id and path.
#include "kestrum/fix/message.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>

#include "kestrum/datatype/field_path.h"
#include "kestrum/datatype/timezone_id.h"
#include "kestrum/fix/block_memo.h"
#include "kestrum/fix/codec.h"
#include "kestrum/fix/codec_text.h"
#include "kestrum/fix/message_internal.h"
#include "kestrum/error/try.h"
#include "kestrum/fix/properties.h"
#include "kestrum/fix/registry.h"
#include "kestrum/fix/row_tags.h"
#include "kestrum/graph/identities.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/security_code/order_codes.h"
#include "kestrum/securityid/security_id.h"
#include "kestrum/string/trim.h"
#include "kestrum/timezone/calendar.h"
#include "kestrum/uuid/uuid.h"

namespace kestrum::fix {
namespace {

using datatype::DataTypeKindTag;
using datatype::TimeUnit;
using field::new_field;
using scalar::ScalarKind;
using int256::int128;
using int256::uint128;
using namespace message_internal;

// Amounts that fill_holder keeps as exact decimals through exact_decimal, not as texts. Each tag
// has to stay below 1024, the reach of the bit table in is_lifted_amount.
constexpr std::array<int32_t, 14> kLiftedAmounts = {6, 14, 31, 32, 38, 44, 53, 151, 188, 189, 190, 191, 194, 195};
// Tags beside the standard schema that fill_holder also keeps as texts in facts_, and not in a
// member of event_.
constexpr std::array<int32_t, 6> kCaptureTags = {65008, 65009, 65032, 65065, 65066, 65067};

// Both digits are taken modulo 10, so 7 gives "07" and the buffer never needs more than two digits
// and the terminator.
std::string two(uint32_t v) {
  char b[3] = {char('0' + v / 10 % 10), char('0' + v % 10), 0};
  return b;
}

// The day an instant falls on, counted from the epoch (floored).
int64_t floor_days(int64_t ns) { return ns >= 0 ? ns / kNanosPerDay : -((-ns + kNanosPerDay - 1) / kNanosPerDay); }

// YYYYMMDD, the year in at least four digits.
std::string fix_date_text(int64_t days) {
  temporal::CivilDate date = temporal::civil_from_days(days);
  // The year is padded by hand because to_string gives no leading zeros: 987 becomes "0987".
  std::string out = std::to_string(date.year);
  while (out.size() < 4) out.insert(out.begin(), '0');
  return out + two(date.month) + two(date.day);
}

// YYYYMMDD-HH:MM:SS with 3, 6 or 9 fraction digits, as the precision needs.
std::string fix_timestamp_text(int64_t ns) {
  // Flooring keeps the remainder from going negative: for ns = -1 the day is -1 and rem is
  // 86399999999999, so the clock reads 23:59:59 of the day before the epoch.
  int64_t days = floor_days(ns);
  int64_t rem = ns - days * kNanosPerDay;
  int64_t secs = rem / 1'000'000'000, frac = rem % 1'000'000'000;
  std::string out = fix_date_text(days);
  out += "-" + two(uint32_t(secs / 3600)) + ":" + two(uint32_t(secs / 60 % 60)) +
         ":" + two(uint32_t(secs % 60));
  // Sized for any long long: frac is below 10^9, so nine digits are written.
  char digits[24];
  std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(frac));
  std::string_view f(digits, 9);
  // The cut is made on the zero-padded text, so leading zeros survive: 5'000'000 is "005000000"
  // and shortens to "005", while 1'500 keeps all nine digits. A whole second still gets ".000".
  if (frac % 1'000'000 == 0) f = f.substr(0, 3);
  else if (frac % 1'000 == 0) f = f.substr(0, 6);
  out += ".";
  out += f;
  return out;
}

}  // namespace

namespace message_internal {

// The spelling a value takes on the wire, or none for a null and for an instant out of range.
// Texts are tried first and copied as they are, then the kinds with a spelling of their own, then
// raw bytes, and last the display form.
std::optional<std::string> scalar_wire_text(const Scalar& v) {
  if (v.is_null()) return std::nullopt;
  if (std::optional<std::string_view> t = scalar::scalar_text(v)) return std::optional<std::string>(std::in_place, *t);
  switch (v.kind()) {
    case ScalarKind::Boolean: return std::string(v.as_bool() ? "Y" : "N");
    // An instant past what nanoseconds hold has no wire spelling: the
    // value is left out rather than written as its raw count.
    case ScalarKind::DateTime64: {
      if (std::optional<int64_t> ns = instant_nanos(v)) return fix_timestamp_text(*ns);
      return std::nullopt;
    }
    case ScalarKind::Date32:
      // A count of days is spelled directly, without a detour through nanoseconds, so days beyond
      // the nanosecond range still get a date. Other units go on to the instant path below.
      if (v.temporal().unit == TimeUnit::Day) return fix_date_text(v.temporal().count);
      [[fallthrough]];
    case ScalarKind::Date64: {
      if (std::optional<int64_t> ns = instant_nanos(v))
        return fix_date_text(floor_days(*ns));
      return std::nullopt;
    }
    case ScalarKind::Uuid: return uuid::format_uuid_text(v.uuid_bytes()).to_string();
    case ScalarKind::Version: {
      // 4, 4.4, 4.0.1: the minor number only when it or the patch is not zero.
      const scalar::Version version = v.version_value();
      std::string out = std::to_string(version.major);
      if (version.minor != 0 || version.patch != 0) out += "." + std::to_string(version.minor);
      if (version.patch != 0) out += "." + std::to_string(version.patch);
      return out;
    }
    default: break;
  }
  // Byte payloads leave unchanged. The test stands before the display fallback, which would
  // otherwise spell them in its own way.
  if (scalar::scalar_kind_row(v.kind()).slot == scalar::PayloadSlot::Bytes)
    return std::string(v.byte_payload());
  return scalar::scalar_payload_display(v);
}

// An exact decimal of a value: decimals kept, integers at scale 0, texts

}  // namespace message_internal

namespace {

// and floats read from their decimal spelling (at most 38 digits).
std::optional<Scalar> exact_decimal(const Scalar& v) {
  switch (v.kind()) {
    case ScalarKind::Decimal32:
    case ScalarKind::Decimal64:
    case ScalarKind::Decimal128:
    case ScalarKind::Decimal256: return v;
    default: break;
  }
  if (scalar::scalar_is_integer(v)) {
    int128 i = v.as_i128();
    return Scalar::d128(i, 0);
  }
  // The remaining kinds are judged by their wire spelling, so a boolean fails on its "Y" or "N"
  // and a spelling such as 1e5 fails on the "e".
  std::optional<std::string> text = scalar_wire_text(v);
  if (!text) return std::nullopt;
  std::string_view s = *text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int128 coefficient = 0;
  // A scale of -1 means no point has been met; from the point on it counts the digits read.
  // "12.50" ends with coefficient 1250 and scale 2, and ".5" with 5 and 1. A second point is no
  // digit and refuses the text.
  int scale = -1, digits = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '.' && scale < 0) {
      scale = 0;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    // Leading zeros count as digits too. The limit keeps the coefficient below 10^38, which a
    // signed 128-bit integer holds, so the multiplication below cannot overflow.
    if (++digits > 38) return std::nullopt;
    coefficient = coefficient * 10 + (c - '0');
    if (scale >= 0) ++scale;
  }
  // An empty text, a lone sign and a lone point all arrive here without a digit and are no number.
  if (digits == 0) return std::nullopt;
  // A text without a point still has scale -1 here, which max turns into 0.
  return Scalar::d128(negative ? -coefficient : coefficient, static_cast<int8_t>(std::max(scale, 0)));
}

// Reads an unsigned 64-bit number from an integer scalar or from a text of digits. A negative or
// too large number and the other kinds give none, so callers can refuse the value instead of
// wrapping it.
std::optional<uint64_t> unsigned_of(const Scalar& v) {
  if (scalar::scalar_is_integer(v)) {
    if (v.is_negative_integer()) return std::nullopt;
    uint128 u = v.as_u128();
    if (u > UINT64_MAX) return std::nullopt;
    return static_cast<uint64_t>(u);
  }
  std::optional<std::string_view> t = scalar::scalar_text(v);
  if (!t) return std::nullopt;
  uint64_t out = 0;
  auto [p, ec] = std::from_chars(t->data(), t->data() + t->size(), out);
  // The whole text has to be used up: "12a" stops at the "a" and is refused. So are blanks, a sign
  // and a number past 64 bits.
  if (ec != std::errc() || p != t->data() + t->size()) return std::nullopt;
  return out;
}

// The signed 32-bit counterpart of unsigned_of. The sign is looked at first, so each half of the
// range is compared in a type that can hold the value, and the cast happens only once the value is
// known to fit.
std::optional<int32_t> signed32_of(const Scalar& v) {
  if (scalar::scalar_is_integer(v)) {
    if (v.is_negative_integer()) {
      if (v.as_i128() < INT32_MIN) return std::nullopt;
    } else if (v.as_u128() > uint128(INT32_MAX)) {
      return std::nullopt;
    }
    return static_cast<int32_t>(v.as_i128());
  }
  std::optional<std::string_view> t = scalar::scalar_text(v);
  if (!t) return std::nullopt;
  int32_t out = 0;
  auto [p, ec] = std::from_chars(t->data(), t->data() + t->size(), out);
  // from_chars takes a leading minus but no plus, so "-5" reads as a number and "+5" gives none.
  if (ec != std::errc() || p != t->data() + t->size()) return std::nullopt;
  return out;
}

// An integer is taken as a count of nanoseconds as it stands, provided it fits in 64 bits. For tag
// 52, fill_holder goes on to clock_text_nanos when this gives none.
std::optional<int64_t> nanos_of(const Scalar& v) {
  if (std::optional<int64_t> ns = instant_nanos(v)) return ns;
  if (scalar::scalar_is_integer(v)) {
    int128 i = v.as_i128();
    if (i < INT64_MIN || i > INT64_MAX) return std::nullopt;
    return static_cast<int64_t>(i);
  }
  return std::nullopt;
}


// A clock stated as text (a dictionary typing it as text): read in any FIX
// timestamp spelling as a UTC instant.
std::optional<int64_t> clock_text_nanos(const Scalar& v) {
  std::optional<std::string_view> text = scalar::scalar_text(v);
  if (!text) return std::nullopt;
  // A function static, built on the first call and shared by the later ones, so each text costs
  // only its own reading.
  static const Field clock = [] {
    Result<DataType> t = datatype::datetime64_datatype(TimeUnit::Nanosecond, datatype::kUtcZoneId);
    return field::new_field("sendingtime", *t, false);
  }();
  Result<Scalar> read = read_wire_value(clock, *text);
  if (!read) return std::nullopt;
  return instant_nanos(*read);
}

// Whether fold_name(name) is `folded`, without building the fold.
bool folds_to(std::string_view name, std::string_view folded) noexcept {
  // Only `name` is lowered and stripped here, so `folded` must already be a fold: "Sending_Time"
  // matches "sendingtime" but would not match "SendingTime".
  std::size_t at = 0;
  for (char c : name) {
    if (c == ' ' || c == '-' || c == '_') continue;
    char lowered = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (at >= folded.size() || folded[at] != lowered) return false;
    ++at;
  }
  // A name that runs out early is no match: "Sending" stops at position 7 of the 11 in
  // "sendingtime".
  return at == folded.size();
}

}  // namespace

// A leaf's tag is read once per field block and thread (a stream's messages
// hold the registry's own leaf fields); a group or component, built afresh
// for each message, is read each time.
std::optional<int32_t> definition_tag(const Field& f) {
  auto read = [](const Field& field) -> std::optional<int32_t> {
    Result<std::optional<int32_t>> tag = fix_tag(field);
    // A tag that fails to read counts as no tag, so callers see one kind of absence.
    return tag ? *tag : std::nullopt;
  };
  if (f.dtype().is_nested()) return read(f);
  return block_memo<std::optional<int32_t>>(f, read);
}

// Decides where the lookups go: for a schema tag they answer from the typed facts, for another tag
// from the row. The own range counts as schema except for 65026 and 65068 to 65077, which are
// therefore looked up among the children.
bool is_schema_tag(int32_t tag) noexcept {
  if (tag >= kOwnTagFirst && tag <= kOwnTagLast) return tag != 65026 && !(tag >= 65068 && tag <= 65077);
  return is_standard_schema_tag(tag);
}
std::span<const int32_t> lifted_tags() noexcept { return kLifted; }
bool is_lifted_amount(int32_t tag) noexcept {
  // Sixteen words of 64 bits cover tags 0 to 1023. The assertion below stops the build if a listed
  // amount falls outside them.
  static constexpr std::array<uint64_t, 16> kBits = tag_bits(kLiftedAmounts);
  static_assert(*std::max_element(kLiftedAmounts.begin(), kLiftedAmounts.end()) < 1024);
  return holds_bit(kBits, tag);
}

bool operator==(const EventFacts& a, const EventFacts& b) {
  if (a.currunix != b.currunix || a.creaunix != b.creaunix || a.currhashcode != b.currhashcode ||
      a.crosshashcode != b.crosshashcode || a.seqnum != b.seqnum || a.curruuid != b.curruuid ||
      a.crossuuid != b.crossuuid || a.crosscode != b.crosscode || a.prevuuid != b.prevuuid || a.state != b.state ||
      a.currency != b.currency || a.srcuuids != b.srcuuids || a.msgcat != b.msgcat || a.miccode != b.miccode ||
      a.securityids != b.securityids || a.accountids != b.accountids || a.userids != b.userids ||
      a.altids != b.altids || a.side != b.side || a.unit != b.unit || a.tif != b.tif ||
      a.cficode != b.cficode || a.ticker != b.ticker || a.tradable != b.tradable || a.prevpx != b.prevpx ||
      a.prevqty != b.prevqty || a.other.size() != b.other.size())
    return false;
  // The sizes were found equal above, so both maps can be walked in step with only one end tested.
  for (auto ia = a.other.begin(), ib = b.other.begin(); ia != a.other.end(); ++ia, ++ib)
    if (ia->first != ib->first || (ia->second <=> ib->second) != 0) return false;
  return true;
}

// Packs a hash code into a UUID of version 8 with the standard variant bits. Those two bits take
// the place of the top two bits of the code, so codes that differ only there share a UUID. Code 1
// gives 00000000-0000-8000-8000-000000000001.
uuid::UuidBytes cross_uuid_of(uint64_t crosshashcode) noexcept {
  uuid::UuidBytes out{};
  uint64_t high = 0x0000000000008000ull;
  uint64_t low = 0x8000000000000000ull | (crosshashcode & 0x3FFFFFFFFFFFFFFFull);
  for (int i = 0; i < 8; ++i) {
    // The most significant byte goes first, so the bytes are the same on machines of either byte
    // order.
    out[i] = static_cast<uint8_t>(high >> (56 - 8 * i));
    out[8 + i] = static_cast<uint8_t>(low >> (56 - 8 * i));
  }
  return out;
}

std::optional<std::string> entry_text(const Scalar& value) { return scalar_wire_text(value); }
bool is_byte_value(const Scalar& value) noexcept {
  return !value.is_null() && scalar::scalar_kind_row(value.kind()).slot == scalar::PayloadSlot::Bytes;
}

// The byte sum modulo 256 in three digits: the single byte "A" (65) gives "065". The loop reads
// unsigned char because plain char may be signed, and bytes above 127 would then lower the sum.
std::string fix_checksum(std::string_view bytes) {
  unsigned sum = 0;
  for (unsigned char c : bytes) sum += c;
  // The remainder is at most 255, so three digits and the terminator fill the buffer exactly.
  char b[4];
  std::snprintf(b, sizeof b, "%03u", sum % 256);
  return b;
}

// One filter bit per name key.
static_assert(kNameKeys == 4 * 64);
std::size_t FixMsg::name_filter_bit(std::string_view name) noexcept { return name_key(name); }

// Goes through content(), so a message held as plain children gets its fields built here on first
// use. The span points into that content and must not outlive it. A root that is no struct has no
// children.
std::span<const Field> FixMsg::children() const {
  const Field& root = content().root;
  if (root.dtype().tag() != DataTypeKindTag::Struct) return {};
  return root.dtype().struct_fields();
}

std::size_t FixMsg::child_count() const noexcept {
  // Counts the plain records directly, so asking for the count does not make the content be built.
  if (const PlainChildren* p = plain()) return p->size();
  if (content_.root.dtype().tag() != DataTypeKindTag::Struct) return 0;
  return content_.root.dtype().struct_fields().size();
}

// The one door to fields and row in either form. A message with no plain children answers content_
// itself; one with them answers the content already made from them, or makes it now.
const FixContent& FixMsg::content() const {
  if (!plain()) [[likely]]
    return content_;
  if (const FixContent* made = plain_.made()) return *made;
  return make_content();
}

// The fields and row the plain children stand for, as a row of such
// children is built: a nullable text column per key, its tag with it.
const FixContent& FixMsg::make_content() const {
  // While the children are plain, content_.root supplies only the name, nullability and metadata
  // of the root made here; the fields and values come from the records.
  const PlainChildren& p = *plain();
  auto made = std::make_unique<FixContent>();
  std::vector<Field> fields;
  std::vector<Scalar> values;
  fields.reserve(p.size());
  values.reserve(p.size());
  made->child_tags.reserve(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    std::optional<int32_t> tag = p.tag(i);
    // An own child already has a field and a value, and both are copied as they are. The rest are
    // texts and get a text field made from name and tag.
    if (p.is_own(i)) {
      fields.push_back(p.own_child(i).first);
      values.push_back(p.own_child(i).second);
    } else {
      fields.push_back(codec_text::utf8_field(p.name(i), tag));
      values.push_back(Scalar::string(Text::copy_unchecked(p.value(i))));
    }
    made->child_tags.push_back(tag);
    if (tag) made->tag_index.emplace_back(*tag, i);
  }
  // Sorted by tag and then by position, as the binary search in first_with_tag needs. Children
  // tagged 55, 54, 55 give (54,1), (55,0), (55,2), so the first entry of a tag is its first child.
  std::sort(made->tag_index.begin(), made->tag_index.end());
  made->root = field::new_field_with_metadata(content_.root.name(), datatype::struct_datatype(std::move(fields)),
                                              content_.root.nullable(), content_.root.metadata_map());
  made->row = scalar::serie_scalar_from_values(std::move(values));
  return plain_.store(std::move(made));
}

// The filters are marked again with every new set of records. The lookups take a clear bit as
// proof of absence, so filters left from earlier children would hide present ones.
void FixMsg::hold_plain(std::shared_ptr<const PlainChildren> records) {
  plain_.hold(std::move(records));
  mark_names_and_tags();
}

// Sets one bit per child name and one per child tag. Different names may share a bit, so a set bit
// only means that a search is worthwhile, while a clear bit rules the name or tag out. It has to
// run again whenever the children change.
void FixMsg::mark_names_and_tags() {
  name_filter_ = {};
  tag_filter_ = {};
  const std::size_t n = child_count();
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t bit = name_filter_bit(child_name(i));
    // Bit 70, for example, is bit 6 of word 1.
    name_filter_[bit / 64] |= uint64_t(1) << (bit % 64);
    if (std::optional<int32_t> t = child_tag(i)) {
      bit = tag_filter_bit(*t);
      tag_filter_[bit / 64] |= uint64_t(1) << (bit % 64);
    }
  }
}

// The position must be below child_count(), since the field span is indexed without a check.
std::string_view FixMsg::child_name(std::size_t position) const {
  if (const PlainChildren* p = plain()) return p->name(position);
  return children()[position].name().view();
}

std::optional<int32_t> FixMsg::child_tag(std::size_t position) const {
  if (const PlainChildren* p = plain()) return p->tag(position);
  // The tag list may be shorter than the field list; a child past its end simply has no tag.
  return position < content_.child_tags.size() ? content_.child_tags[position] : std::nullopt;
}

// Among plain children only an own child has a field that could be a group. The others are texts,
// so they are answered without building the content.
bool FixMsg::child_is_group(std::size_t position) const {
  if (const PlainChildren* p = plain())
    return position < p->size() && p->is_own(position) && is_group_field(p->own_child(position).first);
  std::span<const Field> kids = children();
  return position < kids.size() && is_group_field(kids[position]);
}

// The position of the first child with the tag. With `only` set, a tag on two or more children
// answers none, for callers that need an unambiguous one.
std::optional<std::size_t> FixMsg::first_with_tag(int32_t tag, bool only) const {
  if (std::size_t bit = tag_filter_bit(tag); ((tag_filter_[bit / 64] >> (bit % 64)) & 1) == 0) return std::nullopt;
  if (const PlainChildren* p = plain()) {
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < p->size(); ++i)
      if (p->records[i].tag == tag) {
        if (!only) return i;
        if (found) return std::nullopt;
        found = i;
      }
    return found;
  }
  const auto& index = content_.tag_index;
  // The pair (tag, 0) sorts before or level with every entry of the tag, so the search lands on
  // its lowest position.
  auto lo = std::lower_bound(index.begin(), index.end(), std::pair<int32_t, std::size_t>(tag, 0));
  if (lo == index.end() || lo->first != tag) return std::nullopt;
  // Entries of one tag lie side by side, so looking at the next one is enough to see a repeat.
  if (only && lo + 1 != index.end() && (lo + 1)->first == tag) return std::nullopt;
  return lo->second;
}

// A plain text becomes a new string scalar on each call, while own children and row items are
// copied out. A position past the end gives none in both forms.
std::optional<Scalar> FixMsg::value_at(std::size_t position) const {
  if (const PlainChildren* p = plain()) {
    if (position >= p->size()) return std::nullopt;
    if (p->is_own(position)) return p->own_child(position).second;
    return Scalar::string(Text::copy_unchecked(p->value(position)));
  }
  std::span<const Scalar> items = content_.row.serie_items();
  if (position >= items.size()) return std::nullopt;
  return items[position];
}

// The view points into the text held in facts_, so it must not be used after fact 35 is replaced
// or erased. A fact that is unstated or no text reads as empty.
std::string_view FixMsg::msgtype() const noexcept {
  auto it = facts_.find(35);
  if (it == facts_.end()) return {};
  std::optional<std::string_view> t = scalar::scalar_text(it->second);
  return t.value_or(std::string_view());
}

// The same reading for fact 8, with the same limit on how long the view lives.
std::string_view FixMsg::beginstring() const noexcept {
  auto it = facts_.find(8);
  if (it == facts_.end()) return {};
  return scalar::scalar_text(it->second).value_or(std::string_view());
}

void FixMsg::add_anomaly(std::string name, std::string reason) {
  anomalies_.push_back(FixAnomaly{std::move(name), std::move(reason)});
}

// ---- Holders ---------------------------------------------------------------------------

Status FixMsg::fill_holder(int32_t tag, const Scalar& value) {
  // A value that does not fit is noted as an anomaly under the tag's number, and the status
  // returned is the one a filled holder returns, so the caller carries on. Except for 65060, the
  // branches refuse before they write, which leaves an earlier fact standing.
  auto refuse = [&](std::string_view what) -> Status {
    add_anomaly(std::to_string(tag), "expected " + std::string(what) + ", got " + text_of(value).value_or("a value"));
    return {};
  };
  if (tag == 65049) {
    // The bridge metadata: the text pairs of a map, by key, the last
    // statement of a key standing; entries that are no texts are passed over.
    if (!scalar::is_mapping_kind(value.kind())) return refuse("a map of texts");
    // Collected aside and then moved in, so a new statement replaces the former metadata as a
    // whole and is not merged with it.
    std::map<std::string, std::string, std::less<>> taken;
    for (const auto& [k, v] : value.mapping_pairs()) {
      std::optional<std::string_view> key = scalar::scalar_text(k), text = scalar::scalar_text(v);
      if (key && text) taken.insert_or_assign(std::string(*key), std::string(*text));
    }
    metadata_ = std::move(taken);
    return {};
  }
  if (tag == 52) {
    std::optional<int64_t> ns = nanos_of(value);
    if (!ns) ns = clock_text_nanos(value);
    if (!ns) return refuse("a timestamp");
    // typed_fact answers tag 52 from sendingtime_, not from facts_, so both are written together
    // with the flags that tell a stated clock from one taken from now.
    sendingtime_ = *ns;
    stated_sendingtime_ = true;
    sendingtime_of_now_ = false;
    facts_.insert_or_assign(52, utc_nanos(*ns));
    return {};
  }
  if (tag == 34) {
    std::optional<uint64_t> n = unsigned_of(value);
    if (!n) return refuse("an unsigned 64-bit sequence number");
    facts_.insert_or_assign(34, Scalar::u64(*n));
    return {};
  }
  if (tag == 43) {
    // Takes a boolean, or a text of exactly one letter in either case: "y" is true and "n" false,
    // while "YES" and an empty text are refused.
    if (value.kind() == ScalarKind::Boolean) facts_.insert_or_assign(43, value);
    else if (std::optional<std::string_view> t = scalar::scalar_text(value);
             t && t->size() == 1 && std::string_view("YyNn").find((*t)[0]) != std::string_view::npos)
      facts_.insert_or_assign(43, Scalar::boolean(*t == "Y" || *t == "y"));
    else return refuse("a boolean");
    return {};
  }
  if (tag == 89) {
    std::optional<std::string> t = text_of(value);
    if (!t) return refuse("bytes");
    facts_.insert_or_assign(89, Scalar::bytes(*t));
    return {};
  }
  if (tag == 93) {
    // Held as the signed 32-bit number the header gives it: a number past
    // that range is refused, never wrapped.
    std::optional<int32_t> n = signed32_of(value);
    if (!n) return refuse("a signed 32-bit length");
    facts_.insert_or_assign(93, Scalar::i32(*n));
    return {};
  }
  // The amounts are tested before the text branch, which would otherwise take those that are
  // schema tags too and hold them as texts.
  if (is_lifted_amount(tag)) {
    std::optional<Scalar> d = exact_decimal(value);
    if (!d) return refuse("an exact decimal");
    facts_.insert_or_assign(tag, std::move(*d));
    return {};
  }
  if (is_standard_schema_tag(tag) || holds(kCaptureTags, tag)) {
    // An empty text states nothing: the fact is left unstated (BeginString
    // and MsgType then read as empty texts).
    if (std::optional<std::string_view> t = scalar::scalar_text(value); t && t->empty()) {
      facts_.erase(tag);
      return {};
    }
    // A text value is already the text it would be rebuilt as.
    if (value.kind() == ScalarKind::Utf8String && !value.is_null()) {
      facts_.insert_or_assign(tag, value);
      return {};
    }
    std::optional<std::string> t = text_of(value);
    if (!t) return refuse("a text");
    Text text;
    // A text that try_copy turns down is held in its lossy form instead of being refused.
    if (!Text::try_copy(*t, text)) text = Text::from_lossy(*t);
    facts_.insert_or_assign(tag, Scalar::string(std::move(text)));
    return {};
  }
  switch (tag) {
    case 65003:
    case 65023: {
      std::optional<int64_t> ns = nanos_of(value);
      // The flag beside each clock records that it was stated, which the number alone cannot show.
      if (!ns) return refuse("an instant");
      (tag == 65003 ? event_.currunix : event_.creaunix) = *ns;
      (tag == 65003 ? stated_currunix_ : stated_creaunix_) = true;
      return {};
    }
    case 65017:
    case 65018: {
      std::optional<uint64_t> n = unsigned_of(value);
      if (!n) return refuse("a 64-bit hash code");
      (tag == 65017 ? event_.currhashcode : event_.crosshashcode) = *n;
      return {};
    }
    case 65042: {
      std::optional<uint64_t> n = unsigned_of(value);
      if (!n) return refuse("a sequence number");
      event_.seqnum = *n;
      return {};
    }
    case 65048: {
      std::optional<std::string> t = text_of(value);
      if (!t) return refuse("a cross code");
      event_.crosscode = *t;
      // The hash code follows the cross code, and an empty code gives 0. Tag 65018 writes the same
      // member, so whichever of the two is filled last decides the hash.
      event_.crosshashcode = t->empty() ? 0 : xxh3_of(*t);
      return {};
    }
    case 65052: {
      std::optional<std::string> t = text_of(value);
      if (!t) return refuse("an order state");
      // A state reads by its code, name or stored value; a text naming no
      // state is the unknown state, never a code of its own.
      event_.state = security_code::state_from_text(*t).value_or("00UNKNOWN");
      stated_marks_ |= kStatedState;
      return {};
    }
    case 65054: {
      // A number past the signed 32-bit range is no category: it is refused,
      // never wrapped into another one.
      if (!scalar::scalar_is_integer(value)) return refuse("a message category");
      // Each sign is compared in a type that holds it, as in signed32_of. Unlike there, a number
      // given as text is not accepted and was refused above.
      const bool fits = value.is_negative_integer() ? value.as_i128() >= INT32_MIN : value.as_u128() <= INT32_MAX;
      if (!fits) return refuse("a message category");
      event_.msgcat = static_cast<int32_t>(value.as_i128());
      stated_marks_ |= kStatedMsgcat;
      return {};
    }
    case 65055:
    case 65059:
    case 65061: {
      std::optional<std::string> t = text_of(value);
      if (!t) return refuse("a security code");
      const char* source = tag == 65055 ? "ISIN" : tag == 65059 ? "BLOOMBERG" : "FIGI";
      // A blank code states the source's absence; a code its source
      // refuses leaves the identifiers as they were.
      std::string_view code = string::trim_unicode_white_space(*t);
      if (code.empty()) {
        event_.securityids.erase(source);
        return {};
      }
      Result<securityid::SecurityId> id = securityid::build_security_id(source, code);
      if (!id) return refuse(tag == 65055 ? "an ISIN" : tag == 65059 ? "a Bloomberg code" : "a FIGI");
      // What is kept is the code text of the identifier that was built, not the text as it was
      // stated. The mark is set only here, so a blank or refused code leaves the marks alone.
      event_.securityids[source] = std::string(securityid::id_code_text(*id));
      stated_marks_ |= tag == 65055 ? kStatedIsin : tag == 65059 ? kStatedBloomberg : kStatedFigi;
      return {};
    }
    case 65060: {
      std::optional<std::string> t = text_of(value);
      // A market identifier code is ASCII text of at most four bytes; any
      // other statement leaves the message without one.
      const bool fits = t && t->size() <= 4 && std::ranges::all_of(*t, [](char c) {
        return c != '\0' && static_cast<unsigned char>(c) < 0x80;
      });
      if (!fits) {
        // Here a refusal also clears the code held before, so a bad statement never leaves an
        // older market code in place.
        event_.miccode.reset();
        return refuse("a market identifier code");
      }
      event_.miccode = *t;
      stated_marks_ |= kStatedMic;
      return {};
    }
    case 65051: {
      // The lines a message was read from: the UUIDs of a list, ascending,
      // each once; anything else leaves none.
      std::vector<uuid::UuidBytes> ids = graph::identities_of_value(value);
      graph::sort_identities(ids);
      event_.srcuuids = std::move(ids);
      return {};
    }
    case 65039:
    case 65040:
    case 65022: {
      // Only a UUID scalar counts; the same UUID spelled as text is refused.
      if (value.kind() != ScalarKind::Uuid) return refuse("a UUID");
      if (tag == 65039) event_.curruuid = value.uuid_bytes();
      else if (tag == 65040) event_.crossuuid = value.uuid_bytes();
      else event_.prevuuid = value.uuid_bytes();
      return {};
    }
    default: break;
  }
  // These tags have no branch of their own: their marks are set and the value is held whatever its
  // kind.
  if (tag == 65053) stated_marks_ |= kStatedExprtime;
  if (tag == 65062) stated_marks_ |= kStatedExecunix;
  if (tag == 65063) stated_marks_ |= kStatedRecdunix;
  static constexpr std::array<int32_t, 5> kKeptOwn = {65021, 65025, 65053, 65062, 65063};
  // made_fact finds these five again in `other`. A tag outside the list reaches this point without
  // changing the message.
  if (holds(kKeptOwn, tag)) event_.other[tag] = value;
  return {};
}

// Lifted tags are the ones first_repeated_statement will read from a list; a linear search of
// kLifted decides.
bool is_lifted_tag(int32_t tag) noexcept { return std::ranges::find(kLifted, tag) != kLifted.end(); }

// For a lifted tag whose first child holds a list, gives the first item that is not null in the
// form fill_holder would hold: an exact decimal for an amount, a text otherwise. For tag 38 a list
// of null, "5", "6" gives the decimal 5.
std::optional<Scalar> FixMsg::first_repeated_statement(int32_t tag) const {
  if (!is_lifted_tag(tag)) return std::nullopt;
  std::optional<std::size_t> at = first_with_tag(tag);
  if (!at) return std::nullopt;
  std::optional<Scalar> stated = value_at(*at);
  if (!stated || !scalar::is_serie_kind(stated->kind()) || stated->is_null()) return std::nullopt;
  for (const Scalar& item : stated->serie_items()) {
    if (item.is_null()) continue;
    // Only the first item that is not null is tried. If it is no decimal, or an empty text, the
    // answer is none and later items are not looked at.
    if (is_lifted_amount(tag)) return exact_decimal(item);
    std::optional<std::string> text = text_of(item);
    if (!text || text->empty()) return std::nullopt;
    return Scalar::string(Text::from_lossy(std::move(*text)));
  }
  return std::nullopt;
}

// Read from the holders' hot paths: kept in line there.
[[gnu::always_inline]] inline std::optional<Scalar> FixMsg::made_fact(int32_t tag) const {
  // Builds a scalar from event_ on each call. The clocks, hash codes, sequence number, state and
  // the UUIDs of 65039 and 65040 are answered whether or not they were stated; optional members
  // give none while unset.
  switch (tag) {
    case 65003: return utc_nanos(event_.currunix);
    case 65023: return utc_nanos(event_.creaunix);
    case 65017: return Scalar::u64(event_.currhashcode);
    case 65018: return Scalar::u64(event_.crosshashcode);
    case 65039: return Scalar::uuid(event_.curruuid);
    case 65040: return Scalar::uuid(event_.crossuuid);
    case 65042: return Scalar::u64(event_.seqnum);
    case 65052: return Scalar::string(lossy_text(event_.state));
    case 65048:
      if (!event_.crosscode) return std::nullopt;
      return Scalar::string(lossy_text(*event_.crosscode));
    case 65054:
      if (!event_.msgcat) return std::nullopt;
      return Scalar::i32(*event_.msgcat);
    case 65060:
      if (!event_.miccode) return std::nullopt;
      return Scalar::string(lossy_text(*event_.miccode));
    case 65022:
      if (!event_.prevuuid) return std::nullopt;
      return Scalar::uuid(*event_.prevuuid);
    case 65051: {
      // An empty list counts as unstated, so readers get none and not an empty list.
      if (event_.srcuuids.empty()) return std::nullopt;
      std::vector<Scalar> ids;
      ids.reserve(event_.srcuuids.size());
      for (const uuid::UuidBytes& id : event_.srcuuids) ids.push_back(Scalar::uuid(id));
      return scalar::serie_scalar_from_values(std::move(ids));
    }
    case 65055:
    case 65059:
    case 65061: {
      auto it = event_.securityids.find(tag == 65055 ? "ISIN" : tag == 65059 ? "BLOOMBERG" : "FIGI");
      if (it == event_.securityids.end()) return std::nullopt;
      return Scalar::string(lossy_text(it->second));
    }
    default: break;
  }
  if (auto it = event_.other.find(tag); it != event_.other.end()) return it->second;
  return std::nullopt;
}

// Tags 52 and 58 have members of their own and are read first, then the held facts, then those
// made from event_. Since 52 is always made from sendingtime_, it always has a value.
// find_typed_fact follows the same order and has to be kept in step.
std::optional<Scalar> FixMsg::typed_fact(int32_t tag) const {
  if (tag == 52) return utc_nanos(sendingtime_);
  if (tag == 58) {
    if (!text_) return std::nullopt;
    return Scalar::string(lossy_text(*text_));
  }
  if (auto it = facts_.find(tag); it != facts_.end()) return it->second;
  return made_fact(tag);
}

// ---- Lookups ----------------------------------------------------------------------------

namespace message_internal {

// root_child_by_name with the name's fold given (or made when none is).
template <class NameAt>
std::optional<std::size_t> child_by_name_of(std::size_t count, NameAt name_at,
                                            const std::array<uint64_t, 4>& name_filter, std::string_view name,
                                            const std::string* given_fold) {
  // No child's name falls on the name's bit: no child has the name exactly.
  if (std::size_t bit = name_key(name); (name_filter[bit / 64] >> (bit % 64)) & 1)
    for (std::size_t i = 0; i < count; ++i)
      if (name_at(i) == name) return i;
  // The fold is made only after the exact search failed. The name filter is no help from here on,
  // because its bits come from exact spellings, so every child is compared.
  std::string made;
  if (!given_fold) made = fold_name(name);
  std::string_view folded = given_fold ? std::string_view(*given_fold) : std::string_view(made);
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < count; ++i)
    if (folds_to(name_at(i), folded)) {
      // A folded match has to be the only one: with children "Order_ID" and "OrderID", the name
      // "orderid" gives none, while "OrderID" was already found by the exact search.
      if (found) return std::nullopt;
      found = i;
    }
  return found;
}

std::optional<std::size_t> child_by_name(std::span<const Field> kids, const std::array<uint64_t, 4>& name_filter,
                                         std::string_view name, const std::string* given_fold) {
  return child_by_name_of(
      kids.size(), [&](std::size_t i) { return kids[i].name().view(); }, name_filter, name, given_fold);
}

}  // namespace message_internal

std::optional<std::size_t> FixMsg::root_child_by_name(std::string_view name) const {
  return root_child_by_folded(name, nullptr);
}

std::optional<std::size_t> FixMsg::root_child_by_folded(std::string_view name, const std::string* fold) const {
  // Reads names from the plain records where it can, so a lookup by name does not make the content
  // be built.
  if (const PlainChildren* p = plain())
    return child_by_name_of(
        p->size(), [&](std::size_t i) { return p->name(i); }, name_filter_, name, fold);
  return child_by_name(children(), name_filter_, name, fold);
}

// Tries a child carrying the tag, then a child with the name the registry gives the tag, then one
// named by the tag's digits, such as "9001". Once the registry knows a field for the tag, its
// answer is final and the digits are not tried.
std::optional<std::size_t> FixMsg::row_position_of_tag(int32_t tag) const {
  // No child's tag falls on the tag's bit: no child carries the tag.
  if (std::optional<std::size_t> at = first_with_tag(tag)) return at;
  // The search answers a position or kNone, and the optional is made once at
  // the end: most lookups name no child, and one return path keeps that
  // answer in registers.
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::size_t found = [&]() -> std::size_t {
    auto exact = [&](std::string_view name) -> std::size_t {
      // No child's name falls on the name's bit: no child has the name.
      std::size_t bit = name_filter_bit(name);
      if ((name_filter_[bit / 64] & (uint64_t(1) << (bit % 64))) == 0) return kNone;
      const std::size_t n = child_count();
      for (std::size_t i = 0; i < n; ++i)
        if (child_name(i) == name) return i;
      return kNone;
    };
    if (registry_) {
      // The key of the name the registry gives the tag, read off its slot:
      // a key no child's name has names no child.
      uint16_t key = registry_->tag_name_key(tag);
      // The two special keys stand for no filter bit, so they are ruled out before the key is used
      // as an index into the filter.
      if (key != FixRegistry::kNoFieldKey && key != FixRegistry::kUnkeyedTag &&
          (name_filter_[key / 64] & (uint64_t(1) << (key % 64))) == 0)
        return kNone;
      if (key == FixRegistry::kNoFieldKey) {
        // field_by_tag answers none.
      } else if (const Field* def = registry_->field_by_tag(tag)) {
        // Plain children are matched by the exact registry name alone; a built row goes through
        // column_of_tag, which also gets the tag index and the registry.
        if (plain() != nullptr) return exact(def->name().view());
        return column_of_tag(root(), content_.tag_index, tag, registry_.get()).value_or(kNone);
      }
      if (const Field* group = registry_->group_counted_by(tag)) {
        DataTypeKindTag k = group->dtype().tag();
        // A tag that counts a group names a child only if the group is a map. For another group
        // type the search goes on to the decimal spelling.
        if (k == DataTypeKindTag::Map || k == DataTypeKindTag::SortedMap) return exact(group->name().view());
      }
    }
    // The decimal spelling's bit, read off the number (its length, first and
    // last character): most tags the registry does not know name no child.
    uint32_t magnitude = tag < 0 ? 0u - static_cast<uint32_t>(tag) : static_cast<uint32_t>(tag);
    std::size_t digits = 1;
    uint32_t lead = magnitude;
    // A tag's usual widths by comparison, one division for its lead digit.
    if (magnitude < 10) {
    } else if (magnitude < 100) {
      digits = 2, lead = magnitude / 10;
    } else if (magnitude < 1000) {
      digits = 3, lead = magnitude / 100;
    } else if (magnitude < 10000) {
      digits = 4, lead = magnitude / 1000;
    } else if (magnitude < 100000) {
      digits = 5, lead = magnitude / 10000;
    } else {
      // Six digits or more: 123456 is divided five times, ending with lead 1 and digits 6.
      while (lead >= 10) {
        lead /= 10;
        ++digits;
      }
    }
    // Tag -123 has size 4, front '-' and back '3'. These must be what name_key would see in the
    // spelled text, or the filter would rule out a child that is there.
    std::size_t size = digits + (tag < 0 ? 1 : 0);
    unsigned char front = tag < 0 ? '-' : static_cast<unsigned char>('0' + lead);
    unsigned char back = static_cast<unsigned char>('0' + magnitude % 10);
    std::size_t bit = name_key_of(size, front, back);
    if ((name_filter_[bit / 64] & (uint64_t(1) << (bit % 64))) == 0) return kNone;
    // The longest 32-bit number, with its sign, takes 11 characters, so to_chars cannot run out of
    // room and its error code needs no test.
    char spelled[16];
    auto [end, ec] = std::to_chars(spelled, spelled + sizeof spelled, tag);
    return exact(std::string_view(spelled, static_cast<std::size_t>(end - spelled)));
  }();
  if (found == kNone) return std::nullopt;
  return found;
}

std::optional<Scalar> FixMsg::get_by_tag(int32_t tag) const {
  // A schema tag is answered from the facts alone: if its fact is unstated the result is none,
  // even when a child carries the tag.
  if (is_schema_tag(tag)) return typed_fact(tag);
  std::optional<std::size_t> p = row_position_of_tag(tag);
  if (!p) return std::nullopt;
  return value_at(*p);
}

// Spares the copy typed_fact makes. The pointer leads either into facts_ or into the caller's
// `made`, so it holds only while both stay unchanged; a null pointer means the fact is absent.
const Scalar* FixMsg::find_typed_fact(int32_t tag, std::optional<Scalar>& made) const {
  // A held fact is read where it lies; the clocks and the free text are made.
  if (tag == 52 || tag == 58) {
    made = typed_fact(tag);
  } else if (auto it = facts_.find(tag); it != facts_.end()) {
    return &it->second;
  } else {
    made = made_fact(tag);
  }
  return made ? &*made : nullptr;
}

const Scalar* FixMsg::find_by_tag(int32_t tag, std::optional<Scalar>& made) const {
  if (is_schema_tag(tag)) return find_typed_fact(tag, made);
  std::optional<std::size_t> p = row_position_of_tag(tag);
  if (!p) return nullptr;
  // Plain texts have no scalar to point at, so one is made in the caller's `made`. A built row
  // already holds its scalars and is pointed into directly.
  if (plain()) {
    made = value_at(*p);
    return made ? &*made : nullptr;
  }
  std::span<const Scalar> items = content_.row.serie_items();
  return *p < items.size() ? &items[*p] : nullptr;
}

// The registry comes first, so a name it knows leads to its definition: a schema tag is answered
// from the facts, present or not, and another one by the child bearing the definition's name. Only
// then is the given name itself tried, exactly and then folded.
std::optional<Scalar> FixMsg::get_by_name(std::string_view name) const {
  const Field* def = registry_ ? registry_->member_by_name(name) : nullptr;
  if (def) {
    if (std::optional<int32_t> tag = definition_tag(*def); tag && is_schema_tag(*tag)) return typed_fact(*tag);
    const std::size_t n = child_count();
    for (std::size_t i = 0; i < n; ++i)
      if (child_name(i) == def->name().view()) return value_at(i);
  }
  std::optional<std::size_t> p = root_child_by_name(name);
  if (!p) return std::nullopt;
  return value_at(*p);
}

// An id has a meaning only through the registry, so without one, or for an id it does not know,
// the answer is none. There is no fallback to the children as in get_by_name.
std::optional<Scalar> FixMsg::get_by_id(uint32_t id) const {
  const Field* def = registry_ ? registry_->field_by_id(id) : nullptr;
  if (!def) return std::nullopt;
  if (std::optional<int32_t> tag = definition_tag(*def); tag && is_schema_tag(*tag)) return typed_fact(*tag);
  const std::size_t n = child_count();
  for (std::size_t i = 0; i < n; ++i)
    if (child_name(i) == def->name().view()) return value_at(i);
  return std::nullopt;
}

// Walks the path with a value and the field that types it, moved on together at each step. A name
// enters a struct and a position enters a list; a step that does not fit the current type ends the
// walk with none.
std::optional<Scalar> FixMsg::get_by_path(std::string_view text) const {
  Result<datatype::FieldPath> path = datatype::parse_field_path(text);
  if (!path || path->segments.empty()) return std::nullopt;
  std::span<const Field> fields = children();
  std::optional<Scalar> current;
  const Field* current_field = nullptr;
  bool first = true;
  for (const datatype::PathSegment& segment : path->segments) {
    if (const auto* name = std::get_if<datatype::NameSegment>(&segment)) {
      if (first) {
        std::optional<Scalar> top = get_by_name(name->name.view());
        if (!top) return std::nullopt;
        // get_by_name gives the value but not its field, so the field is looked up separately. A
        // fact that no child stands for has no field: it answers a path of one segment, but no
        // further step can be taken from it.
        std::optional<std::size_t> p = root_child_by_name(name->name.view());
        const Field* def = registry_ ? registry_->member_by_name(name->name.view()) : nullptr;
        if (def)
          for (std::size_t i = 0; i < fields.size(); ++i)
            if (fields[i].name().view() == def->name().view()) p = i;
        current = std::move(top);
        current_field = p ? &fields[*p] : nullptr;
        first = false;
        continue;
      }
      // Only a struct that is present has members to name, so a null on the way ends the walk.
      if (!current_field || current_field->dtype().tag() != DataTypeKindTag::Struct || !current || current->is_null())
        return std::nullopt;
      std::span<const Field> members = current_field->dtype().struct_fields();
      std::span<const Scalar> vals = current->serie_items();
      std::optional<std::size_t> found;
      for (std::size_t i = 0; i < members.size(); ++i)
        if (members[i].name().view() == name->name.view()) found = i;
      // The fold is tried only when no member has the exact name. In both loops the last match
      // stands, unlike at the root, where a folded name has to be unique.
      if (!found) {
        std::string folded = fold_name(name->name.view());
        for (std::size_t i = 0; i < members.size(); ++i)
          if (folds_to(members[i].name().view(), folded)) found = i;
      }
      if (!found || *found >= vals.size()) return std::nullopt;
      current = vals[*found];
      current_field = &members[*found];
      continue;
    }
    const auto* position = std::get_if<datatype::PositionSegment>(&segment);
    // A path cannot start with a position, since the root is entered by name only.
    if (first || !position || !current_field || !current || current->is_null()) return std::nullopt;
    const Field* item = current_field->dtype().item_field();
    if (!item) return std::nullopt;
    std::span<const Scalar> items = current->serie_items();
    // A negative position counts from the end: with three items, -1 becomes 2, while -4 becomes -1
    // and is refused by the range test below.
    int64_t at = position->position < 0 ? int64_t(items.size()) + position->position : position->position;
    if (at < 0 || at >= int64_t(items.size())) return std::nullopt;
    current = items[static_cast<std::size_t>(at)];
    current_field = item;
  }
  return current;
}

// The whole text is first tried as a name, so a child whose name looks like a path is still found.
// Only then is it parsed as a path.
std::optional<Scalar> FixMsg::get_by_text(std::string_view text) const {
  if (std::optional<Scalar> v = get_by_name(text)) return v;
  Result<datatype::FieldPath> path = datatype::parse_field_path(text);
  // A path of one segment would only repeat the lookup by name that has just failed.
  if (!path || path->segments.size() < 2) return std::nullopt;
  return get_by_path(text);
}

}  // namespace kestrum::fix
