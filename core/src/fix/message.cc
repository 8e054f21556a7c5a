#include "kestrum/fix/message.h"
#include "kestrum/fix/instrument_codes.h"
#include "kestrum/fix/msgcat_defaults.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <chrono>
#include <cstring>

#include "kestrum/datatype/children.h"
#include "kestrum/datatype/field_path.h"
#include "kestrum/datatype/timezone_id.h"
#include "kestrum/fix/block_memo.h"
#include "kestrum/fix/codec.h"
#include "kestrum/fix/codeset.h"
#include "kestrum/fix/latest_form.h"
#include "kestrum/fix/market.h"
#include "kestrum/fix/observations.h"
#include "kestrum/error/try.h"
#include "kestrum/fix/properties.h"
#include "kestrum/fix/registry.h"
#include "kestrum/hash/hash_sink.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/security_code/cfi.h"
#include "kestrum/security_code/order_codes.h"
#include "kestrum/securityid/security_id.h"
#include "kestrum/string/fold.h"
#include "kestrum/string/trim.h"
#include "kestrum/timezone/calendar.h"
#include "kestrum/txhash/uuid.h"
#include "kestrum/uuid/uuid.h"
#include "kestrum/value/canonical/walk.h"
#include "kestrum/value/entry_points.h"
#include "kestrum/xxhash/once.h"
#include "kestrum/xxhash/scalar.h"
#include "kestrum/xxhash/scalar_feed.h"
#include "kestrum/xxhash/short_copy.h"
#include "kestrum/xxhash/state.h"

namespace kestrum::fix {
namespace {

using datatype::DataTypeKindTag;
using datatype::TimeUnit;
using field::new_field;
using scalar::ScalarKind;
using int256::int128;
using int256::uint128;

constexpr std::array<int32_t, 23> kLifted = {6,   11,  14,  17,  31,  32,  37,  38,  41,  44,  53,  117,
                                             131, 151, 188, 189, 190, 191, 194, 195, 198, 262, 1003};
constexpr std::array<int32_t, 14> kLiftedAmounts = {6, 14, 31, 32, 38, 44, 53, 151, 188, 189, 190, 191, 194, 195};
constexpr std::array<int32_t, 35> kSchemaTags = {6,   8,   10,  11,  14,  17,  31,  32,  34,  35,  37,  38,
                                                 41,  43,  44,  49,  52,  53,  56,  58,  89,  93,  117, 131,
                                                 151, 188, 189, 190, 191, 194, 195, 198, 262, 385, 1003};
constexpr std::array<int32_t, 6> kCaptureTags = {65008, 65009, 65032, 65065, 65066, 65067};
constexpr std::array<int32_t, 6> kCrossCodeTags = {37, 11, 41, 117, 131, 262};
constexpr int64_t kNanosPerDay = 86'400'000'000'000;

template <std::size_t N>
bool holds(const std::array<int32_t, N>& table, int32_t tag) noexcept {
  return std::find(table.begin(), table.end(), tag) != table.end();
}

// A table of tags below 1024 as one bit each.
template <std::size_t N>
constexpr std::array<uint64_t, 16> tag_bits(const std::array<int32_t, N>& table) {
  std::array<uint64_t, 16> bits{};
  for (int32_t t : table) bits[std::size_t(t) / 64] |= uint64_t(1) << (std::size_t(t) % 64);
  return bits;
}

bool holds_bit(const std::array<uint64_t, 16>& bits, int32_t tag) noexcept {
  if (tag < 0 || tag >= 1024) return false;
  return (bits[std::size_t(tag) / 64] >> (std::size_t(tag) % 64)) & 1;
}

// Whether kSchemaTags holds a tag.
bool is_standard_schema_tag(int32_t tag) noexcept {
  static constexpr std::array<uint64_t, 16> kBits = tag_bits(kSchemaTags);
  static_assert(*std::max_element(kSchemaTags.begin(), kSchemaTags.end()) < 1024);
  return holds_bit(kBits, tag);
}

// XXH3-64, seed 0, of the bytes in one piece.
uint64_t xxh3_of(std::string_view bytes) { return xxhash::xxh3_64_once(bytes); }

struct StateSink final : hash::HashSink {
  xxhash::HashState state = xxhash::HashState::seeded(digest::DigestAlgorithm::Xxh3_64, 0);
  void write(std::string_view bytes) override { state.write(bytes); }
};

// The same hash, the many small feeds gathered into blocks first: the state
// reads one stream however it is cut.
// A stream that fits the buffer is hashed in one shot, no state made.
struct BufferedStateSink final : hash::HashSink {
  std::optional<xxhash::HashState> state;
  std::array<char, 1024> buffer;
  std::size_t used = 0;
  // Kept in line where the sink's type is known: most feeds are a few bytes.
  [[gnu::always_inline]] void write(std::string_view bytes) override {
    if (bytes.size() > buffer.size() - used) [[unlikely]] {
      spill(bytes);
      return;
    }
    char* at = buffer.data() + used;
    const std::size_t n = bytes.size();
    xxhash::copy_short_bytes(at, bytes);
    used += n;
  }
  [[gnu::noinline]] void spill(std::string_view bytes) {
    flush();
    if (bytes.size() >= buffer.size()) {
      state->write(bytes);
      return;
    }
    std::memcpy(buffer.data(), bytes.data(), bytes.size());
    used = bytes.size();
  }
  void flush() {
    if (!state) state.emplace(xxhash::HashState::seeded(digest::DigestAlgorithm::Xxh3_64, 0));
    if (used != 0) state->write(std::string_view(buffer.data(), used));
    used = 0;
  }
  uint64_t finish64() {
    if (!state) return xxh3_of(std::string_view(buffer.data(), used));
    flush();
    return state->finish64();
  }
};

template <class Sink>
void put_u64(Sink& sink, uint64_t v) {
  char b[8];
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(b, &v, 8);
  } else {
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
  }
  sink.write(std::string_view(b, 8));
}

// std::stable_sort's order, without its buffer for the few items a message
// sorts: an insertion sort keeps equal items in their order.
template <class T, class Less>
void stable_sort_small(std::span<T> items, Less less) {
  if (items.size() > 32) {
    std::stable_sort(items.begin(), items.end(), less);
    return;
  }
  for (std::size_t i = 1; i < items.size(); ++i) {
    T item = std::move(items[i]);
    std::size_t j = i;
    for (; j > 0 && less(item, items[j - 1]); --j) items[j] = std::move(items[j - 1]);
    items[j] = std::move(item);
  }
}

// Room for `n` items of a trivial type: on the stack up to N, else on the heap.
template <class T, std::size_t N>
class ScratchList {
 public:
  explicit ScratchList(std::size_t n) {
    if (n > N) {
      spilled_.resize(n);
      slots_ = spilled_;
    }
  }
  void push_back(T item) { slots_[count_++] = item; }
  std::span<T> items() noexcept { return slots_.first(count_); }

 private:
  std::array<T, N> inline_;
  std::vector<T> spilled_;
  std::span<T> slots_{inline_};
  std::size_t count_ = 0;
};


int64_t unit_nanos(TimeUnit unit) noexcept {
  switch (unit) {
    case TimeUnit::Day: return kNanosPerDay;
    case TimeUnit::Second: return 1'000'000'000;
    case TimeUnit::Millisecond: return 1'000'000;
    case TimeUnit::Microsecond: return 1'000;
    default: return 1;
  }
}

bool is_temporal_instant(const Scalar& v) noexcept {
  return v.kind() == ScalarKind::DateTime64 || v.kind() == ScalarKind::Date32 || v.kind() == ScalarKind::Date64;
}

// The instant a temporal value states, in nanoseconds; nothing on overflow.
std::optional<int64_t> instant_nanos(const Scalar& v) {
  if (!is_temporal_instant(v)) return std::nullopt;
  scalar::TemporalValue t = v.temporal();
  int64_t out = 0;
  if (__builtin_mul_overflow(t.count, unit_nanos(t.unit), &out)) return std::nullopt;
  return out;
}

// Text::from_lossy's text: an ASCII one (valid as it stands) is copied
// without the UTF-8 walk.
Text lossy_text(std::string_view s) {
  uint64_t high = 0;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    high |= word;
  }
  for (; i < s.size(); ++i) high |= static_cast<unsigned char>(s[i]);
  if ((high & 0x8080808080808080ull) == 0) return Text::copy_unchecked(s);
  return Text::from_lossy(s);
}

Scalar utc_nanos(int64_t ns) { return Scalar::temporal(ScalarKind::DateTime64, ns, TimeUnit::Nanosecond, datatype::kUtcZoneId); }

std::optional<std::string> scalar_wire_text(const Scalar& v);

std::string two(uint32_t v) {
  char b[3] = {char('0' + v / 10 % 10), char('0' + v % 10), 0};
  return b;
}

// YYYYMMDD-HH:MM:SS with 3, 6 or 9 fraction digits, as the precision needs.
std::string fix_timestamp_text(int64_t ns) {
  int64_t days = ns >= 0 ? ns / kNanosPerDay : -((-ns + kNanosPerDay - 1) / kNanosPerDay);
  int64_t rem = ns - days * kNanosPerDay;
  temporal::CivilDate date = temporal::civil_from_days(days);
  int64_t secs = rem / 1'000'000'000, frac = rem % 1'000'000'000;
  std::string out = std::to_string(date.year);
  while (out.size() < 4) out.insert(out.begin(), '0');
  out += two(date.month) + two(date.day) + "-" + two(uint32_t(secs / 3600)) + ":" + two(uint32_t(secs / 60 % 60)) +
         ":" + two(uint32_t(secs % 60));
  char digits[10];
  std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(frac));
  std::string_view f(digits, 9);
  if (frac % 1'000'000 == 0) f = f.substr(0, 3);
  else if (frac % 1'000 == 0) f = f.substr(0, 6);
  out += ".";
  out += f;
  return out;
}

std::optional<std::string> scalar_wire_text(const Scalar& v) {
  if (v.is_null()) return std::nullopt;
  if (std::optional<std::string_view> t = scalar::scalar_text(v)) return std::optional<std::string>(std::in_place, *t);
  switch (v.kind()) {
    case ScalarKind::Boolean: return std::string(v.as_bool() ? "Y" : "N");
    case ScalarKind::DateTime64: {
      if (std::optional<int64_t> ns = instant_nanos(v)) return fix_timestamp_text(*ns);
      break;
    }
    case ScalarKind::Date32:
    case ScalarKind::Date64: {
      if (std::optional<int64_t> ns = instant_nanos(v)) return fix_timestamp_text(*ns).substr(0, 8);
      break;
    }
    case ScalarKind::Uuid: return uuid::format_uuid_text(v.uuid_bytes()).to_string();
    default: break;
  }
  if (scalar::scalar_kind_row(v.kind()).slot == scalar::PayloadSlot::Bytes)
    return std::string(v.byte_payload());
  return scalar::scalar_payload_display(v);
}

// An exact decimal of a value: decimals kept, integers at scale 0, texts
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
  std::optional<std::string> text = scalar_wire_text(v);
  if (!text) return std::nullopt;
  std::string_view s = *text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int128 coefficient = 0;
  int scale = -1, digits = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '.' && scale < 0) {
      scale = 0;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    if (++digits > 38) return std::nullopt;
    coefficient = coefficient * 10 + (c - '0');
    if (scale >= 0) ++scale;
  }
  if (digits == 0) return std::nullopt;
  return Scalar::d128(negative ? -coefficient : coefficient, static_cast<int8_t>(std::max(scale, 0)));
}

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
  if (ec != std::errc() || p != t->data() + t->size()) return std::nullopt;
  return out;
}

std::optional<int64_t> nanos_of(const Scalar& v) {
  if (std::optional<int64_t> ns = instant_nanos(v)) return ns;
  if (scalar::scalar_is_integer(v)) {
    int128 i = v.as_i128();
    if (i < INT64_MIN || i > INT64_MAX) return std::nullopt;
    return static_cast<int64_t>(i);
  }
  return std::nullopt;
}

std::optional<std::string> text_of(const Scalar& v) { return scalar_wire_text(v); }

// A clock stated as text (a dictionary typing it as text): read in any FIX
// timestamp spelling as a UTC instant.
std::optional<int64_t> clock_text_nanos(const Scalar& v) {
  std::optional<std::string_view> text = scalar::scalar_text(v);
  if (!text) return std::nullopt;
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
  std::size_t at = 0;
  for (char c : name) {
    if (c == ' ' || c == '-' || c == '_') continue;
    char lowered = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (at >= folded.size() || folded[at] != lowered) return false;
    ++at;
  }
  return at == folded.size();
}

}  // namespace

// A leaf's tag is read once per field block and thread (a stream's messages
// hold the registry's own leaf fields); a group or component, built afresh
// for each message, is read each time.
std::optional<int32_t> definition_tag(const Field& f) {
  auto read = [](const Field& field) -> std::optional<int32_t> {
    Result<std::optional<int32_t>> tag = fix_tag(field);
    return tag ? *tag : std::nullopt;
  };
  if (f.dtype().is_nested()) return read(f);
  return block_memo<std::optional<int32_t>>(f, read);
}

namespace {

bool is_group_field(const Field& f) {
  const DataType& t = f.dtype();
  if (t.tag() != DataTypeKindTag::Serie && t.tag() != DataTypeKindTag::LargeSerie) return false;
  const Field* item = t.item_field();
  return item != nullptr && item->dtype().tag() == DataTypeKindTag::Struct;
}

// Where a TrdRegTimestamps entry holds its type (770) and its time (769).
std::pair<std::optional<std::size_t>, std::optional<std::size_t>> timestamp_members(const Field& group) {
  std::span<const Field> members = group.dtype().item_field()->dtype().struct_fields();
  std::optional<std::size_t> type_at, time_at;
  for (std::size_t i = 0; i < members.size(); ++i) {
    std::optional<int32_t> t = definition_tag(members[i]);
    if (t == 770) type_at = i;
    if (t == 769) time_at = i;
  }
  return {type_at, time_at};
}

// The (name, value) items of one struct occurrence value.
std::span<const Scalar> occurrence_values(const Scalar& occurrence) { return occurrence.serie_items(); }

// The category identifier of a message type: the symbol its definition
// states, through the fixed table (UNKN, 0, for none).
int32_t msgcat_code(const FixRegistry& registry, std::string_view msgtype) {
  static constexpr std::array<std::string_view, 22> kSymbols = {
      "UNKN", "ACCT", "ALLO", "BOOK", "CERT", "COLL", "COMM", "CONF", "EXEC", "MKST", "ORDR",
      "PAYM", "POSN", "PRTY", "QUOT", "REGI", "RISK", "SECU", "SESS", "SETL", "STRM", "TRAD"};
  if (msgtype.empty()) return 0;
  const Field* definition = registry.find_msgtype(msgtype);
  std::optional<Text> stated = definition ? fix_entry(*definition, "msgcat") : std::nullopt;
  std::optional<std::string_view> symbol = stated ? std::optional<std::string_view>(stated->view())
                                                  : default_msgcat(msgtype);
  if (!symbol) return 0;
  for (std::size_t i = 0; i < kSymbols.size(); ++i)
    if (kSymbols[i] == *symbol) return static_cast<int32_t>(i);
  return 0;
}

}  // namespace

bool is_schema_tag(int32_t tag) noexcept {
  if (tag >= kOwnTagFirst && tag <= kOwnTagLast) return tag != 65026 && !(tag >= 65068 && tag <= 65077);
  return is_standard_schema_tag(tag);
}
std::span<const int32_t> lifted_tags() noexcept { return kLifted; }
bool is_lifted_tag(int32_t tag) noexcept { return holds(kLifted, tag); }
bool is_lifted_amount(int32_t tag) noexcept {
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
  for (auto ia = a.other.begin(), ib = b.other.begin(); ia != a.other.end(); ++ia, ++ib)
    if (ia->first != ib->first || (ia->second <=> ib->second) != 0) return false;
  return true;
}

uuid::UuidBytes cross_uuid_of(uint64_t crosshashcode) noexcept {
  uuid::UuidBytes out{};
  uint64_t high = 0x0000000000008000ull;
  uint64_t low = 0x8000000000000000ull | (crosshashcode & 0x3FFFFFFFFFFFFFFFull);
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<uint8_t>(high >> (56 - 8 * i));
    out[8 + i] = static_cast<uint8_t>(low >> (56 - 8 * i));
  }
  return out;
}

std::optional<std::string> entry_text(const Scalar& value) { return scalar_wire_text(value); }
bool is_byte_value(const Scalar& value) noexcept {
  return !value.is_null() && scalar::scalar_kind_row(value.kind()).slot == scalar::PayloadSlot::Bytes;
}

std::optional<std::size_t> column_of_tag(const Field& root, std::span<const std::pair<int32_t, std::size_t>> index,
                                         int32_t tag, const FixRegistry& registry) {
  auto at = std::lower_bound(index.begin(), index.end(), tag,
                             [](const std::pair<int32_t, std::size_t>& p, int32_t t) { return p.first < t; });
  if (at != index.end() && at->first == tag) return at->second;
  const Field* definition = registry.field_by_tag(tag);
  if (definition == nullptr || root.dtype().tag() != DataTypeKindTag::Struct) return std::nullopt;
  std::span<const Field> kids = root.dtype().struct_fields();
  for (std::size_t i = 0; i < kids.size(); ++i)
    if (kids[i].name().view() == definition->name().view()) return i;
  return std::nullopt;
}

std::string fix_checksum(std::string_view bytes) {
  unsigned sum = 0;
  for (unsigned char c : bytes) sum += c;
  char b[4];
  std::snprintf(b, sizeof b, "%03u", sum % 256);
  return b;
}

// One filter bit per name key.
static_assert(kNameKeys == 4 * 64);
std::size_t FixMsg::name_filter_bit(std::string_view name) noexcept { return name_key(name); }

std::span<const Field> FixMsg::children() const noexcept {
  if (root_.dtype().tag() != DataTypeKindTag::Struct) return {};
  return root_.dtype().struct_fields();
}

std::optional<Scalar> FixMsg::value_at(std::size_t position) const {
  std::span<const Scalar> items = row_.serie_items();
  if (position >= items.size()) return std::nullopt;
  return items[position];
}

std::string_view FixMsg::msgtype() const noexcept {
  auto it = facts_.find(35);
  if (it == facts_.end()) return {};
  std::optional<std::string_view> t = scalar::scalar_text(it->second);
  return t.value_or(std::string_view());
}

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
  auto refuse = [&](std::string_view what) -> Status {
    add_anomaly(std::to_string(tag), "expected " + std::string(what) + ", got " + text_of(value).value_or("a value"));
    return {};
  };
  if (tag == 65049) {
    // The bridge metadata: the text pairs of a map, by key, the last
    // statement of a key standing; entries that are no texts are passed over.
    if (!scalar::is_mapping_kind(value.kind())) return refuse("a map of texts");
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
    sendingtime_ = *ns;
    stated_sendingtime_ = true;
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
    std::optional<uint64_t> n = unsigned_of(value);
    if (!n) return refuse("a length");
    facts_.insert_or_assign(93, Scalar::u64(*n));
    return {};
  }
  if (is_lifted_amount(tag)) {
    std::optional<Scalar> d = exact_decimal(value);
    if (!d) return refuse("an exact decimal");
    facts_.insert_or_assign(tag, std::move(*d));
    return {};
  }
  if (is_standard_schema_tag(tag) || holds(kCaptureTags, tag)) {
    // A text value is already the text it would be rebuilt as.
    if (value.kind() == ScalarKind::Utf8String && !value.is_null()) {
      facts_.insert_or_assign(tag, value);
      return {};
    }
    std::optional<std::string> t = text_of(value);
    if (!t) return refuse("a text");
    Text text;
    if (!Text::try_copy(*t, text)) text = Text::from_lossy(*t);
    facts_.insert_or_assign(tag, Scalar::string(std::move(text)));
    return {};
  }
  switch (tag) {
    case 65003:
    case 65023: {
      std::optional<int64_t> ns = nanos_of(value);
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
      std::string_view code = string::trim_ascii_white_space(*t);
      if (code.empty()) {
        event_.securityids.erase(source);
        return {};
      }
      Result<securityid::SecurityId> id = securityid::build_security_id(source, code);
      if (!id) return refuse(tag == 65055 ? "an ISIN" : tag == 65059 ? "a Bloomberg code" : "a FIGI");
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
      std::vector<uuid::UuidBytes> ids;
      if (scalar::is_serie_kind(value.kind()))
        for (const Scalar& item : value.serie_items())
          if (item.kind() == ScalarKind::Uuid) ids.push_back(item.uuid_bytes());
      std::ranges::sort(ids);
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
      event_.srcuuids = std::move(ids);
      return {};
    }
    case 65039:
    case 65040:
    case 65022: {
      if (value.kind() != ScalarKind::Uuid) return refuse("a UUID");
      if (tag == 65039) event_.curruuid = value.uuid_bytes();
      else if (tag == 65040) event_.crossuuid = value.uuid_bytes();
      else event_.prevuuid = value.uuid_bytes();
      return {};
    }
    default: break;
  }
  if (tag == 65053) stated_marks_ |= kStatedExprtime;
  if (tag == 65062) stated_marks_ |= kStatedExecunix;
  if (tag == 65063) stated_marks_ |= kStatedRecdunix;
  static constexpr std::array<int32_t, 5> kKeptOwn = {65021, 65025, 65053, 65062, 65063};
  if (holds(kKeptOwn, tag)) event_.other[tag] = value;
  return {};
}

// Read from the holders' hot paths: kept in line there.
[[gnu::always_inline]] inline std::optional<Scalar> FixMsg::made_fact(int32_t tag) const {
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

std::optional<Scalar> FixMsg::typed_fact(int32_t tag) const {
  if (tag == 52) return utc_nanos(sendingtime_);
  if (tag == 58) {
    if (!text_) return std::nullopt;
    return Scalar::string(lossy_text(*text_));
  }
  if (auto it = facts_.find(tag); it != facts_.end()) return it->second;
  return made_fact(tag);
}


// ---- Assembly ----------------------------------------------------------------------------

void FixMsg::rebuild_tag_index() {
  tag_index_.clear();
  tag_index_.reserve(child_tags_.size());
  tag_filter_ = {};
  for (std::size_t i = 0; i < child_tags_.size(); ++i)
    if (child_tags_[i]) {
      tag_index_.emplace_back(*child_tags_[i], i);
      std::size_t bit = tag_filter_bit(*child_tags_[i]);
      tag_filter_[bit / 64] |= uint64_t(1) << (bit % 64);
    }
  // (tag, position) pairs are distinct: any sort gives the one order.
  stable_sort_small(std::span<std::pair<int32_t, std::size_t>>(tag_index_), std::less<>());
}

Status FixMsg::rebuild_from_children(std::vector<Field> fields, std::vector<Scalar> values) {
  std::vector<std::optional<int32_t>> tags;
  tags.reserve(fields.size());
  for (const Field& f : fields) tags.push_back(definition_tag(f));
  return rebuild_with_tags(std::move(fields), std::move(values), std::move(tags));
}

Status FixMsg::rebuild_with_tags(std::vector<Field> fields, std::vector<Scalar> values,
                                 std::vector<std::optional<int32_t>> tags) {
  child_tags_ = std::move(tags);
  KS_TRY(datatype::check_unique_child_names(fields, "StructType"));
  name_filter_ = {};
  for (const Field& f : fields) {
    std::size_t bit = name_filter_bit(f.name().view());
    name_filter_[bit / 64] |= uint64_t(1) << (bit % 64);
  }
  root_ = field::new_field_with_metadata(root_.name(), datatype::struct_datatype(std::move(fields)), root_.nullable(),
                                         root_.metadata_map());
  row_ = scalar::serie_scalar_from_values(std::move(values));
  rebuild_tag_index();
  return {};
}

void FixMsg::derive_currunix() {
  struct Candidate {
    int rank;
    int64_t distance;
    int64_t instant;
  };
  std::optional<Candidate> best;
  uint64_t window = official_window_ns_ == INT64_MIN ? uint64_t(INT64_MAX) + 1
                                                      : uint64_t(official_window_ns_ < 0 ? -official_window_ns_
                                                                                          : official_window_ns_);
  auto consider = [&](int rank, int64_t instant) {
    __int128 d = static_cast<__int128>(instant) - sendingtime_;
    if (d < 0) d = -d;
    if (d > static_cast<__int128>(window)) return;
    Candidate c{rank, static_cast<int64_t>(d), instant};
    if (!best || std::tie(c.rank, c.distance, c.instant) < std::tie(best->rank, best->distance, best->instant))
      best = c;
  };
  auto unique = [&](int32_t tag) -> std::optional<std::size_t> {
    auto lo = std::lower_bound(tag_index_.begin(), tag_index_.end(), std::pair<int32_t, std::size_t>(tag, 0));
    if (lo == tag_index_.end() || lo->first != tag) return std::nullopt;
    if (lo + 1 != tag_index_.end() && (lo + 1)->first == tag) return std::nullopt;
    return lo->second;
  };
  if (std::optional<std::size_t> p = unique(60)) {
    std::optional<Scalar> v = value_at(*p);
    if (v && v->kind() == ScalarKind::DateTime64)
      if (std::optional<int64_t> ns = instant_nanos(*v)) {
        int64_t mod = *ns % kNanosPerDay;
        if (mod < 0) mod += kNanosPerDay;
        if (mod != 0) consider(0, *ns);
      }
  }
  if (std::optional<std::size_t> p = unique(768); p && is_group_field(children()[*p])) {
    static constexpr std::array<std::pair<int, int>, 14> kRanks = {
        {{1, 1}, {2, 2}, {3, 2}, {4, 2}, {5, 1}, {6, 2}, {8, 1}, {9, 1}, {10, 1}, {29, 1}, {30, 1}, {31, 2}, {32, 1}, {33, 1}}};
    const auto [type_at, time_at] = timestamp_members(children()[*p]);
    std::optional<Scalar> occurrences = value_at(*p);
    if (type_at && time_at && occurrences)
      for (const Scalar& occ : occurrences->serie_items()) {
        std::span<const Scalar> vals = occurrence_values(occ);
        if (vals.size() <= std::max(*type_at, *time_at)) continue;
        std::optional<std::string> code = text_of(vals[*type_at]);
        std::optional<int64_t> ns = vals[*time_at].kind() == ScalarKind::DateTime64 ? instant_nanos(vals[*time_at])
                                                                                    : std::nullopt;
        if (!code || !ns) continue;
        int number = 0;
        auto [ptr, ec] = std::from_chars(code->data(), code->data() + code->size(), number);
        if (ec != std::errc() || ptr != code->data() + code->size()) continue;
        for (auto [c, r] : kRanks)
          if (c == number) consider(r, *ns);
      }
  }
  event_.currunix = best ? best->instant : sendingtime_;
}

void FixMsg::project_identities() {
  txhash::TxHash pair;
  pair.digest = digest::digest_from_int(digest::DigestAlgorithm::Xxh3_64, event_.currhashcode);
  pair.unix = event_.currunix;
  pair.unit = TimeUnit::Nanosecond;
  Result<uuid::UuidBytes> id = txhash::txhash_to_uuid_v7(pair, event_.seqnum, event_.crosshashcode);
  if (id) {
    event_.curruuid = *id;
  } else {
    // An instant outside the UUIDv7 range has no identity: a nil one, never
    // the identity of what the message stated before.
    event_.curruuid = uuid::UuidBytes{};
    add_anomaly("curruuid", "expected an instant within the UUIDv7 range, got " + std::to_string(event_.currunix) +
                                " ns since the epoch");
  }
  event_.crossuuid = event_.crosshashcode != 0 ? cross_uuid_of(event_.crosshashcode) : event_.curruuid;
}

Result<FixMsg> assemble_message(FixMsg::Registry registry, const Field& root, const Scalar& row,
                                const AssemblySettings& settings, std::vector<FixAnomaly> anomalies) {
  if (row.is_null() || (row.kind() != ScalarKind::Serie && row.kind() != ScalarKind::LargeSerie)) {
    Result<FixMsg> out = std::unexpected(Error::invalid_record(
        Text::from_lossy("$." + root.name().to_string()),
        Text::from_lossy(root.dtype().tag() != DataTypeKindTag::Struct
                             ? "expected a Struct field, got " + std::string(root.dtype().name())
                             : "expected a canonical Struct row, got " + std::string(scalar::scalar_kind_name(row)))));
    return out;
  }
  std::span<const Scalar> items = row.serie_items();
  return assemble_message(std::move(registry), root, std::vector<Scalar>(items.begin(), items.end()), settings,
                          std::move(anomalies));
}

Result<FixMsg> assemble_message(FixMsg::Registry registry, const Field& root, std::vector<Scalar>&& row,
                                const AssemblySettings& settings, std::vector<FixAnomaly> anomalies) {
  // The message is built where the answer lives, so no finished message is
  // moved on the way out: every path returns `out`.
  Result<FixMsg> out(std::in_place, FixMsg::AssemblyKey{}, root);
  if (root.dtype().tag() != DataTypeKindTag::Struct) {
    out = std::unexpected(Error::invalid_record(Text::from_lossy("$." + root.name().to_string()), Text::from_lossy("expected a Struct field, got " +
                                                                              std::string(root.dtype().name()))));
    return out;
  }
  auto fill = [&](FixMsg& msg) -> Status {
    msg.registry_ = std::move(registry);
    msg.official_window_ns_ = settings.official_window_ns;
    msg.anomalies_ = std::move(anomalies);
    if (settings.source_line) msg.event_.srcuuids = {*settings.source_line};

    std::span<const Field> children = root.dtype().struct_fields();
    std::span<const Scalar> values = row;
    // The content in the latest form of the standard: spelled, typed and
    // stated once as the registry defines it, retired statements rewritten.
    LatestContext latest{msg.registry_.get(), std::nullopt};
    // The children's tags, in scratch room on the stack for a message's usual width.
    using TagList = ScratchList<std::optional<int32_t>, 64>;
    TagList stated_tags(children.size());
    for (const Field& child : children) stated_tags.push_back(definition_tag(child));
    std::span<std::optional<int32_t>> tags = stated_tags.items();
    for (std::size_t i = 0; i < std::min(children.size(), values.size()); ++i)
      if (tags[i] == 35) {
        latest.msgtype = scalar_wire_text(values[i]);
        break;
      }
    KS_ASSIGN_OR_RETURN(auto rewritten, latest_form_row(latest, children, values));
    std::optional<TagList> rewritten_tags;
    if (rewritten) {
      children = rewritten->first;
      values = rewritten->second;
      rewritten_tags.emplace(children.size());
      for (const Field& child : children) rewritten_tags->push_back(definition_tag(child));
      tags = rewritten_tags->items();
    }
    std::size_t n = std::min(children.size(), values.size());
    tags = tags.first(n);
    // Whether the content states a typed tag once: one pass marks each
    // typed tag met once, and again when met twice.
    auto typed_slot = [](int32_t tag) -> std::size_t {
      return tag < 1024 ? static_cast<std::size_t>(tag) : 1024 + static_cast<std::size_t>(tag - kOwnTagFirst);
    };
    constexpr std::size_t kTypedSlots = 1024 + (kOwnTagLast - kOwnTagFirst + 1);
    std::array<uint64_t, (kTypedSlots + 63) / 64> met_once{}, met_again{};
    for (const std::optional<int32_t>& t : tags)
      if (t && is_schema_tag(*t)) {
        std::size_t slot = typed_slot(*t);
        uint64_t bit = uint64_t(1) << (slot % 64);
        if (met_once[slot / 64] & bit) met_again[slot / 64] |= bit;
        met_once[slot / 64] |= bit;
      }
    auto stated_once = [&](int32_t tag) {
      std::size_t slot = typed_slot(tag);
      uint64_t bit = uint64_t(1) << (slot % 64);
      return (met_once[slot / 64] & bit) != 0 && (met_again[slot / 64] & bit) == 0;
    };
    std::vector<Field> kept_fields;
    std::vector<Scalar> kept_values;
    std::vector<std::optional<int32_t>> kept_tags;
    kept_fields.reserve(n);
    kept_values.reserve(n);
    kept_tags.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const Field& child = children[i];
      const Scalar& value = values[i];
      std::optional<int32_t> tag = tags[i];
      // A standard field stated more than once (its values one serie) is
      // content like a tag met twice: no holder keeps one of its values.
      const bool repeated = tag && is_standard_schema_tag(*tag) && scalar::is_serie_kind(value.kind()) &&
                            (child.dtype().tag() == DataTypeKindTag::Serie || child.dtype().tag() == DataTypeKindTag::LargeSerie) &&
                            child.dtype().item_field() &&
                            !child.dtype().item_field()->dtype().is_nested();
      if (tag && is_schema_tag(*tag) && stated_once(*tag) && !repeated) {
        if (value.is_null()) continue;
        if (*tag == 58) {
          msg.text_ = text_of(value);
        } else if (*tag == 65049) {
          for (const auto& [k, v] : value.mapping_pairs())
            if (std::optional<std::string> key = text_of(k))
              if (std::optional<std::string> text = text_of(v)) msg.metadata_[*key] = *text;
        } else {
          KS_TRY(msg.fill_holder(*tag, value));
        }
        continue;
      }
      if (tag == 65026) continue;
      if (!tag && child.name().view().find('.') != std::string_view::npos) {
        if (std::optional<std::string> text = text_of(value); text && !text->empty())
          msg.metadata_[child.name().to_string()] = *text;
        continue;
      }
      if (rewritten) {
        // The rewritten row is this assembly's own: its cells move.
        kept_fields.push_back(std::move(rewritten->first[i]));
        kept_values.push_back(std::move(rewritten->second[i]));
      } else {
        kept_fields.push_back(child);
        // The row is this assembly's own: its cells move.
        kept_values.push_back(std::move(row[i]));
      }
      kept_tags.push_back(tag);
    }
    // Every value kept moved out of the row: its room goes before the
    // message's own row is built.
    if (!rewritten) std::vector<Scalar>().swap(row);
    if (!msg.stated_sendingtime_) {
      if (settings.fallback_sending_time && !settings.fallback_sending_time->is_null()) {
        const Scalar& fallback = *settings.fallback_sending_time;
        scalar::TemporalValue t = fallback.kind() == ScalarKind::DateTime64 ? fallback.temporal() : scalar::TemporalValue{};
        if (fallback.kind() != ScalarKind::DateTime64 || t.unit != TimeUnit::Nanosecond || t.timezone != datatype::kUtcZoneId)
          return std::unexpected(Error::invalid_record(Text::from_static("$.sendingtime"), Text::from_lossy("expected a timestamp with nanosecond unit in UTC, got " +
                                                                     std::string(scalar::scalar_kind_name(fallback)))));
        msg.sendingtime_ = t.count;
      } else {
        auto now = std::chrono::system_clock::now().time_since_epoch();
        msg.sendingtime_ = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
      }
      msg.facts_[52] = utc_nanos(msg.sendingtime_);
    }
    if (!(msg.stated_marks_ & kStatedMsgcat)) {
      msg.event_.msgcat = msgcat_code(*msg.registry_, msg.msgtype());
    }
    KS_TRY(msg.rebuild_with_tags(std::move(kept_fields), std::move(kept_values), std::move(kept_tags)));
    if (!msg.stated_currunix_) msg.derive_currunix();
    if (!msg.stated_creaunix_) msg.event_.creaunix = msg.event_.currunix;
    msg.kept_anomalies_ = msg.anomalies_.size();
    if (settings.settle) msg.refresh_event();
    else msg.project_identities();
    return {};
  };
  if (Status filled = fill(*out); !filled) out = std::unexpected(std::move(filled).error());
  return out;
}

// ---- Settling ---------------------------------------------------------------------------

uint64_t FixMsg::content_hashcode() const {
  BufferedStateSink sink;
  auto put_text = [&](std::string_view t) {
    sink.write(t);
    sink.write(std::string_view("\0", 1));
  };
  put_text("state");
  put_text(event_.state);
  put_text("seqnum");
  put_u64(sink, event_.seqnum);
  sink.write(std::string_view("\0", 1));
  if (event_.prevuuid) {
    put_text("prevuuid");
    sink.write(std::string_view(reinterpret_cast<const char*>(event_.prevuuid->data()), 16));
    sink.write(std::string_view("\0", 1));
  }
  // (name, value) by reference: the names the registry and the holders
  // keep, the values made here kept in `made` (reserved, so never moved).
  // Plain fields, so the scratch room is not cleared first.
  struct Item {
    const char* name_data;
    std::size_t name_size;
    const Scalar* value;
    std::string_view name() const noexcept { return std::string_view(name_data, name_size); }
  };
  auto item = [](std::string_view name, const Scalar* value) { return Item{name.data(), name.size(), value}; };
  ScratchList<Item, 64> items(metadata_.size() + kLifted.size() + 3);
  std::vector<Scalar> made;
  if (text_ || !metadata_.empty()) made.reserve(metadata_.size() + 1);
  std::array<std::array<char, 12>, kLifted.size() + 1> spelled;
  std::size_t spelled_count = 0;
  auto canonical_name = [&](int32_t tag) -> std::string_view {
    const Field* def = registry_ ? registry_->field_by_tag(tag) : nullptr;
    if (def) return def->name().view();
    std::array<char, 12>& digits = spelled[spelled_count++];
    char* end = std::to_chars(digits.data(), digits.data() + digits.size(), tag).ptr;
    return std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data()));
  };
  if (text_) items.push_back(item("text", &made.emplace_back(Scalar::string(lossy_text(*text_)))));
  if (std::string_view mt = msgtype(); !mt.empty()) items.push_back(item(canonical_name(35), &facts_.at(35)));
  for (const auto& [k, v] : metadata_)
    items.push_back(item(k, &made.emplace_back(Scalar::string(lossy_text(v)))));
  for (int32_t tag : kLifted)
    if (auto it = facts_.find(tag); it != facts_.end()) items.push_back(item(canonical_name(tag), &it->second));
  Scalar msgcat;
  if (event_.msgcat) {
    msgcat = Scalar::i32(*event_.msgcat);
    items.push_back(item("msgcat", &msgcat));
  }
  stable_sort_small(items.items(), [](const Item& a, const Item& b) { return a.name() < b.name(); });
  sink.write(std::string_view("\x96", 1));
  put_u64(sink, items.items().size());
  for (const Item& it : items.items()) {
    put_u64(sink, it.name_size);
    sink.write(it.name());
    xxhash::feed_scalar_into(*it.value, sink);
  }
  // The named content, in name order; the standard header and trailer and
  // the system's own tags left out, so the sending clock never enters.
  static constexpr std::array<int32_t, 10> kFraming = {8, 9, 10, 34, 35, 43, 49, 52, 56, 122};
  std::span<const Field> kids = children();
  std::span<const Scalar> values = row_.serie_items();
  ScratchList<std::size_t, 128> order(std::min(kids.size(), values.size()));
  for (std::size_t i = 0; i < kids.size() && i < values.size(); ++i) {
    std::optional<int32_t> t = child_tags_[i];
    if (t && (holds(kFraming, *t) || (*t >= kOwnTagFirst && *t <= kOwnTagLast))) continue;
    order.push_back(i);
  }
  stable_sort_small(order.items(),
                    [&](std::size_t a, std::size_t b) { return kids[a].name().view() < kids[b].name().view(); });
  put_u64(sink, order.items().size());
  for (std::size_t i : order.items()) {
    put_u64(sink, kids[i].name().size());
    sink.write(kids[i].name().view());
    xxhash::feed_scalar_into(values[i], sink);
  }
  return sink.finish64();
}

namespace {
std::optional<std::size_t> child_by_name(std::span<const Field> kids, const std::array<uint64_t, 4>& name_filter,
                                         std::string_view name, const std::string* given_fold);
}  // namespace

// The instrument and order facts the content states: side, currency, unit,
// time in force, classification, ticker, identifiers, market, tradability,
// state and expiry. A fact the content stated as its own tag keeps its value.
void FixMsg::derive_instrument_facts() {
  if (merged_) return;
  auto value_of = [&](int32_t tag, std::optional<Scalar>& keep) -> const Scalar* { return find_by_tag(tag, keep); };
  // A value's text (a value of another kind by its display text), blanks
  // and tabs trimmed; nothing for an empty one.
  auto trimmed_text = [](const Scalar* v) -> std::optional<std::string> {
    if (!v || v->is_null()) return std::nullopt;
    Text shown;
    std::optional<std::string_view> t = scalar::scalar_text(*v);
    if (!t) {
      // A group or other container has no text of its own.
      if (scalar::is_serie_kind(v->kind()) || scalar::is_mapping_kind(v->kind()) || v->kind() == ScalarKind::Struct)
        return std::nullopt;
      shown = value_display_text(*v);
      t = shown.view();
    }
    std::string_view s = *t;
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    if (s.empty()) return std::nullopt;
    return std::string(s);
  };
  auto tag_text = [&](int32_t tag) -> std::optional<std::string> {
    std::optional<Scalar> keep;
    return trimmed_text(value_of(tag, keep));
  };
  auto ascii_within = [](const std::optional<std::string>& t, std::size_t n) {
    return t && t->size() <= n && std::all_of(t->begin(), t->end(), [](char c) { return (unsigned char)c < 128; });
  };
  // Each fact is what the content states now: one a write took away goes.
  event_.side = 0;
  {
    std::optional<Scalar> keep;
    const Scalar* side = value_of(54, keep);
    if (side && side->kind() == ScalarKind::Side) {
      event_.side = side->side_code();
    } else if (std::optional<std::string> t = trimmed_text(side)) {
      if (Result<uint8_t> code = security_code::parse_side(*t)) event_.side = *code;
    }
  }
  // A quote that states no side, no price, no last price and no average
  // price takes the side of the one lane it states: a bid (BidPx, BidSize,
  // BidSpotRate, BidForwardPoints) buys, an offer sells.
  if (event_.side == 0) {
    auto states_decimal = [&](int32_t tag) {
      std::optional<Scalar> keep;
      const Scalar* v = value_of(tag, keep);
      return v && !v->is_null() && decimal18_of_scalar(*v).has_value();
    };
    auto states_any = [&](std::initializer_list<int32_t> tags) {
      return std::any_of(tags.begin(), tags.end(), states_decimal);
    };
    if (!states_any({44, 31, 6})) {
      bool bid = states_any({132, 134, 188, 189});
      bool offer = states_any({133, 135, 190, 191});
      if (bid != offer) event_.side = bid ? 1 : 2;
    }
  }
  std::optional<std::string> currency = tag_text(15);
  if (!currency) currency = tag_text(120);
  const bool stated_currency = ascii_within(currency, 3);
  event_.currency = stated_currency ? *currency : std::string("XXX");
  event_.unit = tag_text(996);
  event_.tif = tag_text(59);
  // The classification: CFICode, then the detailed code a bridge states,
  // merged.
  {
    const std::optional<char> put_or_call = put_or_call_group(get_by_tag(201));
    auto candidate = [&](std::optional<std::string> text) -> std::optional<std::string> {
      if (!text) return std::nullopt;
      for (char& c : *text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      return option_cfi_with_group(std::move(*text), put_or_call);
    };
    std::optional<std::string> cfi = candidate(tag_text(461));
    std::optional<std::size_t> detailed = root_child_by_name("detailedcficode");
    if (!detailed) detailed = root_child_by_name("#detailedcficode");
    if (detailed)
      if (std::optional<std::string> more = candidate(trimmed_text(&row_.serie_items()[*detailed]))) {
        if (!cfi) cfi = std::move(more);
        else cfi = security_code::merge_cfi_text(Text::from_lossy(*cfi), *more).to_string();
      }
    event_.cficode = ascii_within(cfi, 6) ? cfi : std::nullopt;
  }
  std::optional<std::string> ticker = tag_text(55);
  event_.ticker = ticker && *ticker != "[N/A]" && *ticker != "[N/A" ? ticker : std::nullopt;

  // The security identifiers: the first code per source stays; another code
  // for a source, or a code the source refuses, is recorded.
  std::map<std::string, std::string, std::less<>> ids;
  auto add_identifier = [&](std::string_view column, std::optional<std::string> source, std::optional<std::string> code) {
    if (!source || !code) return;
    Result<Text> name = securityid::parse_id_source(*source);
    if (!name) return;
    Result<securityid::SecurityId> id = securityid::build_security_id(name->view(), *code);
    if (!id) {
      add_anomaly(std::string(column), id.error().message());
      return;
    }
    std::string kept(securityid::id_code_text(*id));
    auto [at, fresh] = ids.emplace(name->to_string(), kept);
    if (!fresh && at->second != kept)
      add_anomaly(std::string(column), "states " + name->to_string() + ":" + kept + " where " + name->to_string() + ":" +
                                           at->second + " is already stated");
  };
  add_identifier("securityid", tag_text(22), tag_text(48));
  // The group's name folded once for the process.
  static const std::string kSecaltidsFolded = fold_name("secaltids");
  if (std::optional<std::size_t> at = child_by_name(children(), name_filter_, "secaltids", &kSecaltidsFolded);
      at && is_group_field(children()[*at])) {
    std::span<const Field> members = children()[*at].dtype().item_field()->dtype().struct_fields();
    std::optional<std::size_t> source_at, code_at;
    // Members by tag, else by the standard names.
    for (std::size_t i = 0; i < members.size(); ++i) {
      std::optional<int32_t> t = definition_tag(members[i]);
      if (t == 456 || (!t && members[i].name().view() == "securityaltidsource")) source_at = i;
      if (t == 455 || (!t && members[i].name().view() == "securityaltid")) code_at = i;
    }
    if (std::optional<Scalar> group = value_at(*at); group && source_at && code_at)
      for (const Scalar& occ : group->serie_items()) {
        std::span<const Scalar> vals = occ.is_null() ? std::span<const Scalar>() : occ.serie_items();
        if (vals.size() <= std::max(*source_at, *code_at)) continue;
        add_identifier("secaltids", text_of(vals[*source_at]), text_of(vals[*code_at]));
      }
  }
  for (auto [mark, source] : {std::pair<uint16_t, std::string_view>{kStatedIsin, "ISIN"}, {kStatedBloomberg, "BLOOMBERG"},
                              {kStatedFigi, "FIGI"}})
    if ((stated_marks_ & mark) != 0)
      if (auto it = event_.securityids.find(source); it != event_.securityids.end())
        add_identifier(source == "ISIN" ? "isincode" : source == "FIGI" ? "figicode" : "bloombergcode",
                       std::string(source), it->second);
  // A child no dictionary tags, named for a source (Cusip, isin_code),
  // states that source's code; the usual placeholders state nothing.
  {
    std::span<const Field> kids = children();
    std::span<const Scalar> values = row_.serie_items();
    for (std::size_t i = 0; i < kids.size() && i < values.size(); ++i) {
      if (i < child_tags_.size() && child_tags_[i]) continue;
      std::string_view name = kids[i].name().view();
      if (values[i].is_null() || name.find('.') != std::string_view::npos) continue;
      std::optional<std::string_view> source = securityid::source_from_field_name(name);
      if (!source) continue;
      std::optional<std::string> code = trimmed_text(&values[i]);
      if (!code) continue;
      for (char& c : *code)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (*code == "-" || *code == "NA" || *code == "N/A" || *code == "NULL" || *code == "NONE" || *code == "[N/A]")
        continue;
      add_identifier(name, std::string(*source), std::move(code));
    }
  }
  // The bridge's own instrument columns are checked, never added.
  for (auto [tag, column, source] : {std::tuple<int32_t, std::string_view, std::string_view>{65076, "omsinstrumentid",
                                                                                          "OMSINSTRUMENTID"},
                                     {65077, "ullinkinstrumentid", "ULLINKINSTRUMENTID"}}) {
    std::optional<Scalar> keep;
    const Scalar* v = value_of(tag, keep);
    if (!v || v->is_null()) continue;
    std::optional<std::string> code = text_of(*v);
    if (!code) continue;
    if (Result<securityid::SecurityId> id = securityid::build_security_id(source, *code); !id)
      add_anomaly(std::string(column), id.error().message());
  }
  // An instrument id (a source ending in INSTRUMENTID) spelled ISIN_MIC_CCY
  // states the ISIN when none is, a market and a currency.
  std::optional<std::string> instrument_mic;
  for (const auto& [source, code] : ids) {
    if (!std::string_view(source).ends_with("INSTRUMENTID")) continue;
    std::string_view spelled = std::string_view(code).substr(0, std::string_view(code).find(';'));
    std::array<std::string_view, 3> parts;
    std::size_t count = 0;
    bool shaped = true;
    for (std::size_t from = 0; shaped;) {
      std::size_t to = spelled.find('_', from);
      std::string_view part = spelled.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from);
      if (count == 3) shaped = false;
      else parts[count++] = part;
      if (to == std::string_view::npos) break;
      from = to + 1;
    }
    const std::array<std::size_t, 3> widths = {12, 4, 3};
    for (std::size_t k = 0; shaped && k < 3; ++k)
      shaped = count == 3 && parts[k].size() == widths[k] &&
               std::all_of(parts[k].begin(), parts[k].end(), [](char c) {
                 return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
               });
    if (!shaped) continue;
    if (!ids.contains("ISIN"))
      if (Result<securityid::SecurityId> isin = securityid::build_security_id("ISIN", parts[0]))
        ids.emplace("ISIN", std::string(securityid::id_code_text(*isin)));
    instrument_mic = std::string(parts[1]);
    if (!stated_currency) event_.currency = std::string(parts[2]);
    break;
  }
  event_.securityids = std::move(ids);

  if (!(stated_marks_ & kStatedMic)) {
    event_.miccode.reset();
    std::array<std::optional<std::string>, 4> candidates = {tag_text(30), tag_text(100), instrument_mic, tag_text(207)};
    for (const std::optional<std::string>& text : candidates) {
      if (std::optional<std::string> mic = text ? mic_code_from_text(*text) : std::nullopt) {
        event_.miccode = std::move(mic);
        break;
      }
    }
  }
  auto integer = [&](int32_t tag) -> std::optional<int64_t> {
    std::optional<Scalar> keep;
    const Scalar* v = value_of(tag, keep);
    if (!v || !scalar::scalar_is_integer(*v)) {
      std::optional<std::string> t = trimmed_text(v);
      int64_t n = 0;
      if (!t || std::from_chars(t->data(), t->data() + t->size(), n).ptr != t->data() + t->size()) return std::nullopt;
      return n;
    }
    return static_cast<int64_t>(v->as_i128());
  };
  event_.tradable.reset();
  if (std::optional<int64_t> status = integer(326); status && (*status == 3 || *status == 17)) event_.tradable = true;
  else if (status && (*status == 1 || *status == 2 || *status == 4 || *status == 18 || *status == 19 || *status == 21))
    event_.tradable = false;
  else if (std::optional<int64_t> session = integer(340); session && *session == 2) event_.tradable = true;
  else if (session && (*session == 1 || *session == 3 || *session == 4 || *session == 5 || *session == 7))
    event_.tradable = false;
  else if (std::optional<std::string> security = tag_text(965); security && (*security == "1" || *security == "3"))
    event_.tradable = true;
  else if (security && (*security == "2" || *security == "4" || *security == "5" || *security == "6" ||
                        *security == "9" || *security == "11"))
    event_.tradable = false;

  if (!(stated_marks_ & kStatedState)) {
    event_.state = "00UNKNOWN";
    std::optional<std::string> stated = tag_text(39);
    if (!stated) stated = tag_text(150);
    if (stated)
      if (Result<std::string_view> state = security_code::parse_state(*stated)) event_.state = std::string(*state);
  }
  if (!(stated_marks_ & kStatedExprtime)) {
    event_.other.erase(65053);
    for (int32_t tag : {126, 62, 432, 541}) {
      std::optional<Scalar> keep;
      const Scalar* v = value_of(tag, keep);
      if (!v || v->is_null()) continue;
      if (std::optional<int64_t> ns = instant_nanos(*v)) {
        event_.other[65053] = utc_nanos(*ns);
        break;
      }
    }
  }
  derive_execunix();
}

// The official transaction clock: the first statement within the official
// window of SendingTime, else (a trade not following another) the
// message's own instant.
void FixMsg::derive_execunix() {
  if (stated_marks_ & kStatedExecunix) return;
  const uint64_t window = official_window_ns_ == INT64_MIN ? uint64_t(INT64_MAX) + 1
                                                           : uint64_t(official_window_ns_ < 0 ? -official_window_ns_
                                                                                               : official_window_ns_);
  auto official = [&](const Scalar& v) -> std::optional<int64_t> {
    if (v.is_null()) return std::nullopt;
    std::optional<int64_t> ns = instant_nanos(v);
    if (!ns) return std::nullopt;
    __int128 d = static_cast<__int128>(*ns) - sendingtime_;
    if (d < 0) d = -d;
    if (d > static_cast<__int128>(window)) return std::nullopt;
    return ns;
  };
  auto unique = [&](int32_t tag) -> std::optional<std::size_t> {
    auto lo = std::lower_bound(tag_index_.begin(), tag_index_.end(), std::pair<int32_t, std::size_t>(tag, 0));
    if (lo == tag_index_.end() || lo->first != tag) return std::nullopt;
    if (lo + 1 != tag_index_.end() && (lo + 1)->first == tag) return std::nullopt;
    return lo->second;
  };
  std::optional<int64_t> chosen;
  {
    std::optional<Scalar> keep;
    if (const Scalar* v = find_by_tag(2749, keep)) chosen = official(*v);
  }
  // The group counted by 768, standing once.
  auto counted_once = [&](int32_t counter) -> std::optional<std::size_t> {
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < children().size(); ++i) {
      Result<std::optional<int32_t>> c = fix_counter(children()[i]);
      if (!c || *c != counter || !is_group_field(children()[i])) continue;
      if (found) return std::nullopt;
      found = i;
    }
    if (!found) found = unique(counter);
    return found && is_group_field(children()[*found]) ? found : std::nullopt;
  };
  if (!chosen)
    if (std::optional<std::size_t> p = counted_once(768)) {
      const auto [type_at, time_at] = timestamp_members(children()[*p]);
      std::optional<Scalar> occurrences = value_at(*p);
      if (type_at && time_at && occurrences && scalar::is_serie_kind(occurrences->kind()))
        for (const Scalar& occ : occurrences->serie_items()) {
          std::span<const Scalar> vals = occurrence_values(occ);
          if (vals.size() <= std::max(*type_at, *time_at)) continue;
          const Scalar& type = vals[*type_at];
          bool execution = scalar::scalar_is_integer(type) && type.as_i128() == 1;
          if (std::optional<std::string_view> t = scalar::scalar_text(type); !execution && t)
            execution = *t == "1" || string::compare_names_loosely(*t, "ExecutionTime");
          if (!execution) continue;
          if ((chosen = official(vals[*time_at]))) break;
        }
    }
  if (!chosen)
    if (std::optional<std::size_t> p = root_child_by_name("eventtimestamp"))
      if (std::optional<Scalar> v = value_at(*p)) chosen = official(*v);
  const bool trade = is_actual_execution(*this);
  if (!chosen && trade) {
    std::optional<Scalar> keep;
    if (const Scalar* v = find_by_tag(60, keep)) chosen = official(*v);
  }
  if (!chosen) {
    if (event_.prevuuid) return;  // a follower keeps the clock its chain gave it
    if (trade) chosen = event_.currunix;
  }
  if (chosen) event_.other[65062] = utc_nanos(*chosen);
  else event_.other.erase(65062);
}

void FixMsg::refresh_event() {
  if (anomalies_.size() > kept_anomalies_) anomalies_.resize(kept_anomalies_);
  derive_instrument_facts();
  std::optional<std::string> session, ctx, sessevent;
  if (auto it = facts_.find(65032); it != facts_.end()) session = text_of(it->second);
  if (auto it = facts_.find(65008); it != facts_.end()) ctx = text_of(it->second);
  auto seq = facts_.find(34);
  if (!msgtype().empty() && session && ctx && !session->empty() && !ctx->empty() && seq != facts_.end()) {
    std::string spelled = std::string(msgtype()) + ":" + *session + ":" + *ctx + ":" + text_of(seq->second).value_or("");
    facts_[65065] = Scalar::string(Text::from_lossy(spelled));
  } else {
    facts_.erase(65065);
  }
  if (!event_.crosscode) {
    for (int32_t tag : kCrossCodeTags) {
      // Read in place: the fact get_by_tag would copy out.
      std::optional<Scalar> made;
      const Scalar* v = find_by_tag(tag, made);
      if (!v) continue;
      std::optional<std::string> t = text_of(*v);
      if (t && !t->empty()) {
        event_.crosscode = *t;
        event_.crosshashcode = xxh3_of(*t);
        break;
      }
    }
  }
  event_.currhashcode = content_hashcode();
  project_identities();
}

// ---- Lookups ----------------------------------------------------------------------------

namespace {

// root_child_by_name with the name's fold given (or made when none is).
std::optional<std::size_t> child_by_name(std::span<const Field> kids, const std::array<uint64_t, 4>& name_filter,
                                         std::string_view name, const std::string* given_fold) {
  // No child's name falls on the name's bit: no child has the name exactly.
  if (std::size_t bit = name_key(name); (name_filter[bit / 64] >> (bit % 64)) & 1)
    for (std::size_t i = 0; i < kids.size(); ++i)
      if (kids[i].name().view() == name) return i;
  std::string made;
  if (!given_fold) made = fold_name(name);
  std::string_view folded = given_fold ? std::string_view(*given_fold) : std::string_view(made);
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < kids.size(); ++i)
    if (folds_to(kids[i].name().view(), folded)) {
      if (found) return std::nullopt;
      found = i;
    }
  return found;
}

}  // namespace

std::optional<std::size_t> FixMsg::root_child_by_name(std::string_view name) const {
  return child_by_name(children(), name_filter_, name, nullptr);
}

std::optional<std::size_t> FixMsg::row_position_of_tag(int32_t tag) const {
  // No child's tag falls on the tag's bit: no child carries the tag.
  if (std::size_t bit = tag_filter_bit(tag); (tag_filter_[bit / 64] >> (bit % 64)) & 1) {
    auto lo = std::lower_bound(tag_index_.begin(), tag_index_.end(), std::pair<int32_t, std::size_t>(tag, 0));
    if (lo != tag_index_.end() && lo->first == tag) return lo->second;
  }
  auto exact = [&](std::string_view name) -> std::optional<std::size_t> {
    // No child's name falls on the name's bit: no child has the name.
    std::size_t bit = name_filter_bit(name);
    if ((name_filter_[bit / 64] & (uint64_t(1) << (bit % 64))) == 0) return std::nullopt;
    std::span<const Field> kids = children();
    for (std::size_t i = 0; i < kids.size(); ++i)
      if (kids[i].name().view() == name) return i;
    return std::nullopt;
  };
  if (registry_) {
    // The key of the name the registry gives the tag, read off its slot:
    // a key no child's name has names no child.
    uint16_t key = registry_->tag_name_key(tag);
    if (key != FixRegistry::kNoFieldKey && key != FixRegistry::kUnkeyedTag &&
        (name_filter_[key / 64] & (uint64_t(1) << (key % 64))) == 0)
      return std::nullopt;
    if (key == FixRegistry::kNoFieldKey) {
      // field_by_tag answers none.
    } else if (const Field* def = registry_->field_by_tag(tag)) {
      return exact(def->name().view());
    }
    if (const Field* group = registry_->group_counted_by(tag)) {
      DataTypeKindTag k = group->dtype().tag();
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
    while (lead >= 10) {
      lead /= 10;
      ++digits;
    }
  }
  std::size_t size = digits + (tag < 0 ? 1 : 0);
  unsigned char front = tag < 0 ? '-' : static_cast<unsigned char>('0' + lead);
  unsigned char back = static_cast<unsigned char>('0' + magnitude % 10);
  std::size_t bit = name_key_of(size, front, back);
  if ((name_filter_[bit / 64] & (uint64_t(1) << (bit % 64))) == 0) return std::nullopt;
  char spelled[16];
  auto [end, ec] = std::to_chars(spelled, spelled + sizeof spelled, tag);
  return exact(std::string_view(spelled, static_cast<std::size_t>(end - spelled)));
}

std::optional<Scalar> FixMsg::get_by_tag(int32_t tag) const {
  if (is_schema_tag(tag)) return typed_fact(tag);
  std::optional<std::size_t> p = row_position_of_tag(tag);
  if (!p) return std::nullopt;
  return value_at(*p);
}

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
  std::span<const Scalar> items = row_.serie_items();
  return *p < items.size() ? &items[*p] : nullptr;
}

std::optional<Scalar> FixMsg::get_by_name(std::string_view name) const {
  const Field* def = registry_ ? registry_->member_by_name(name) : nullptr;
  if (def) {
    if (std::optional<int32_t> tag = definition_tag(*def); tag && is_schema_tag(*tag)) return typed_fact(*tag);
    std::span<const Field> kids = children();
    for (std::size_t i = 0; i < kids.size(); ++i)
      if (kids[i].name().view() == def->name().view()) return value_at(i);
  }
  std::optional<std::size_t> p = root_child_by_name(name);
  if (!p) return std::nullopt;
  return value_at(*p);
}

std::optional<Scalar> FixMsg::get_by_id(uint32_t id) const {
  const Field* def = registry_ ? registry_->field_by_id(id) : nullptr;
  if (!def) return std::nullopt;
  if (std::optional<int32_t> tag = definition_tag(*def); tag && is_schema_tag(*tag)) return typed_fact(*tag);
  std::span<const Field> kids = children();
  for (std::size_t i = 0; i < kids.size(); ++i)
    if (kids[i].name().view() == def->name().view()) return value_at(i);
  return std::nullopt;
}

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
      if (!current_field || current_field->dtype().tag() != DataTypeKindTag::Struct || !current || current->is_null())
        return std::nullopt;
      std::span<const Field> members = current_field->dtype().struct_fields();
      std::span<const Scalar> vals = current->serie_items();
      std::optional<std::size_t> found;
      for (std::size_t i = 0; i < members.size(); ++i)
        if (members[i].name().view() == name->name.view()) found = i;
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
    if (first || !position || !current_field || !current || current->is_null()) return std::nullopt;
    const Field* item = current_field->dtype().item_field();
    if (!item) return std::nullopt;
    std::span<const Scalar> items = current->serie_items();
    int64_t at = position->position < 0 ? int64_t(items.size()) + position->position : position->position;
    if (at < 0 || at >= int64_t(items.size())) return std::nullopt;
    current = items[static_cast<std::size_t>(at)];
    current_field = item;
  }
  return current;
}

std::optional<Scalar> FixMsg::get_by_text(std::string_view text) const {
  if (std::optional<Scalar> v = get_by_name(text)) return v;
  Result<datatype::FieldPath> path = datatype::parse_field_path(text);
  if (!path || path->segments.size() < 2) return std::nullopt;
  return get_by_path(text);
}

// ---- Writes -------------------------------------------------------------------------------

namespace {

Error capture_column_error(const Field& field) {
  return Error::invalid_record(Text::from_static("$"),
                               Text::from_lossy("expected a field a message states, got the capture's own column " +
                                                field.name().to_string() + " (65026), which whoever read the line "
                                                "states on the row"));
}

}  // namespace

namespace {

// The text of a UUID (hyphenated, or its 32 digits), the form a Python
// uuid.UUID arrives in, as the UUID it spells, and so the texts of a list;
// any other value as it is.
Scalar uuids_from_texts(Scalar value) {
  auto one = [](const Scalar& v) -> std::optional<Scalar> {
    std::optional<std::string_view> text = scalar::is_string_kind(v.kind()) ? scalar::scalar_text(v) : std::nullopt;
    if (!text || (text->size() != 36 && text->size() != 32)) return std::nullopt;
    Result<uuid::UuidBytes> id = uuid::parse_uuid(*text);
    if (!id) return std::nullopt;
    return Scalar::uuid(*id);
  };
  if (std::optional<Scalar> id = one(value)) return std::move(*id);
  if (!scalar::is_serie_kind(value.kind())) return value;
  std::vector<Scalar> items(value.serie_items().begin(), value.serie_items().end());
  bool changed = false;
  for (Scalar& item : items)
    if (std::optional<Scalar> id = one(item)) {
      item = std::move(*id);
      changed = true;
    }
  return changed ? scalar::serie_scalar_from_values(std::move(items)) : value;
}

}  // namespace

Status FixMsg::set_by_tag(int32_t tag, Scalar value) {
  if (tag == 65026) {
    const Field* def = registry_ ? registry_->field_by_tag(tag) : nullptr;
    return std::unexpected(capture_column_error(def ? *def : field::new_field("sourceurl", DataType(), true)));
  }
  if (is_schema_tag(tag)) {
    if (value.is_null()) {
      KS_TRY(remove_by_tag(tag));
      return {};
    }
    if (tag == 58) {
      text_ = text_of(value);
    } else {
      // A value read from the wire that its holder refuses is an anomaly of
      // the message; one a caller writes under a wire tag is the caller's
      // error, and the message keeps what it held. The system's own facts
      // (the security codes, the market code) settle a refused statement
      // themselves.
      if (tag == 65022 || tag == 65039 || tag == 65040 || tag == 65051) value = uuids_from_texts(std::move(value));
      const std::size_t kept = anomalies_.size();
      KS_TRY(fill_holder(tag, value));
      if (anomalies_.size() > kept && (tag < 65000 || tag > 65099)) {
        std::string reason = std::move(anomalies_.back().reason);
        anomalies_.resize(kept);
        const Field* def = registry_ ? registry_->field_by_tag(tag) : nullptr;
        return std::unexpected(Error::invalid_record(
            Text::from_lossy(def ? def->name().to_string() : std::to_string(tag)), Text::from_lossy(reason)));
      }
    }
    refresh_event();
    return {};
  }
  std::vector<Field> fields(children().begin(), children().end());
  std::vector<Scalar> values(row_.serie_items().begin(), row_.serie_items().end());
  std::optional<std::size_t> p = row_position_of_tag(tag);
  const Field* def = registry_ ? registry_->field_by_tag(tag) : nullptr;
  if (def == nullptr && registry_) def = registry_->group_counted_by(tag);
  Field field = def ? *def : p ? fields[*p] : new_field(std::to_string(tag), DataType::of(DataTypeKindTag::Utf8String), true);
  if (!def && !p) KS_TRY(set_fix_tag(field, tag));
  // A null is a stated null: the field becomes nullable to hold it.
  field.set_nullable(value.is_null());
  KS_ASSIGN_OR_RETURN(Scalar coerced, value::coerce_to_field(field, std::move(value)));
  if (p) {
    fields[*p] = std::move(field);
    values[*p] = std::move(coerced);
  } else {
    fields.push_back(std::move(field));
    values.push_back(std::move(coerced));
  }
  KS_TRY(rebuild_from_children(std::move(fields), std::move(values)));
  refresh_event();
  return {};
}

Status FixMsg::set_by_name(std::string_view name, Scalar value) {
  const Field* def = registry_ ? registry_->member_by_name(name) : nullptr;
  if (def)
    if (std::optional<int32_t> tag = definition_tag(*def)) return set_by_tag(*tag, std::move(value));
  std::optional<std::size_t> p = root_child_by_name(name);
  if (!p) return std::unexpected(Error::absent("fix value", Text::from_lossy("name " + std::string(name))));
  std::vector<Field> fields(children().begin(), children().end());
  std::vector<Scalar> values(row_.serie_items().begin(), row_.serie_items().end());
  Field field = fields[*p];
  if (value.is_null()) field.set_nullable(true);
  KS_ASSIGN_OR_RETURN(Scalar coerced, value::coerce_to_field(field, std::move(value)));
  fields[*p] = std::move(field);
  values[*p] = std::move(coerced);
  KS_TRY(rebuild_from_children(std::move(fields), std::move(values)));
  refresh_event();
  return {};
}

Status FixMsg::put_field_values(std::span<const std::pair<int32_t, Scalar>> values) {
  std::vector<Field> fields(children().begin(), children().end());
  std::vector<Scalar> row(row_.serie_items().begin(), row_.serie_items().end());
  for (const auto& [tag, value] : values) {
    // The capture's own column is stated by whoever read the line, never here.
    if (tag == 65026) continue;
    if (is_schema_tag(tag)) {
      // A stated null unsets the fact.
      if (value.is_null()) {
        KS_TRY(remove_by_tag(tag));
        continue;
      }
      if (tag == 58) text_ = text_of(value);
      else KS_TRY(fill_holder(tag, value));
      continue;
    }
    std::optional<std::size_t> at;
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (definition_tag(fields[i]) == tag) at = i;
    const Field* def = registry_ ? registry_->field_by_tag(tag) : nullptr;
    Field field = at ? fields[*at]
                  : def ? *def
                        : new_field(std::to_string(tag), DataType::of(DataTypeKindTag::Utf8String), true);
    if (!at && !def) KS_TRY(set_fix_tag(field, tag));
    // A null is a stated null, held by a nullable copy of the field.
    if (value.is_null() || !at) field.set_nullable(true);
    Result<Scalar> converted = value::coerce_to_field(field, value);
    if (!converted) {
      add_anomaly(field.name().to_string(), converted.error().message());
      continue;
    }
    if (at) {
      fields[*at] = std::move(field);
      row[*at] = std::move(*converted);
    } else {
      fields.push_back(std::move(field));
      row.push_back(std::move(*converted));
    }
  }
  KS_TRY(rebuild_from_children(std::move(fields), std::move(row)));
  kept_anomalies_ = anomalies_.size();
  refresh_event();
  return {};
}

Result<std::optional<Scalar>> FixMsg::remove_at(std::size_t position) {
  std::vector<Field> fields(children().begin(), children().end());
  std::vector<Scalar> values(row_.serie_items().begin(), row_.serie_items().end());
  if (position >= fields.size() || position >= values.size()) return std::optional<Scalar>();
  Scalar taken = values[position];
  fields.erase(fields.begin() + std::ptrdiff_t(position));
  values.erase(values.begin() + std::ptrdiff_t(position));
  KS_TRY(rebuild_from_children(std::move(fields), std::move(values)));
  refresh_event();
  return std::optional<Scalar>(std::move(taken));
}

Result<std::optional<Scalar>> FixMsg::remove_by_tag(int32_t tag) {
  if (tag == 65049) {
    std::optional<Scalar> held = lookup_fact(tag);
    if (!held) return std::optional<Scalar>();
    metadata_.clear();
    refresh_event();
    return held;
  }
  if (is_schema_tag(tag)) {
    std::optional<Scalar> held = tag == 52 && !stated_sendingtime_ ? std::nullopt : typed_fact(tag);
    if (!held || held->is_null()) return std::optional<Scalar>();
    if (tag == 58) {
      text_.reset();
    } else if (tag == 52) {
      stated_sendingtime_ = false;
    } else if (tag == 65048) {
      event_.crosscode.reset();
      event_.crosshashcode = 0;
    } else if (tag == 65051) {
      event_.srcuuids.clear();
    } else if (!facts_.erase(tag)) {
      event_.other.erase(tag);
    }
    refresh_event();
    return held;
  }
  std::optional<std::size_t> p = row_position_of_tag(tag);
  if (!p) return std::optional<Scalar>();
  return remove_at(*p);
}

Result<std::optional<Scalar>> FixMsg::remove_by_name(std::string_view name) {
  const Field* def = registry_ ? registry_->member_by_name(name) : nullptr;
  if (def)
    if (std::optional<int32_t> tag = definition_tag(*def)) return remove_by_tag(*tag);
  std::optional<std::size_t> p = root_child_by_name(name);
  if (!p) return std::optional<Scalar>();
  return remove_at(*p);
}

namespace {

// The data type a carried fact travels in.
Result<DataType> carried_type(const Scalar& v) {
  switch (v.kind()) {
    case ScalarKind::Boolean: return DataType::of(DataTypeKindTag::Boolean);
    case ScalarKind::Int32: return DataType::of(DataTypeKindTag::Int32);
    case ScalarKind::UInt64: return DataType::of(DataTypeKindTag::UInt64);
    case ScalarKind::Uuid: return DataType::of(DataTypeKindTag::Uuid);
    case ScalarKind::Binary: return DataType::of(DataTypeKindTag::Binary);
    case ScalarKind::DateTime64: return datatype::datetime64_datatype(TimeUnit::Nanosecond, datatype::kUtcZoneId);
    case ScalarKind::Decimal32:
    case ScalarKind::Decimal64:
    case ScalarKind::Decimal128:
    case ScalarKind::Decimal256: return datatype::decimal_datatype_by_width(38, v.decimal_scale());
    default: return DataType::of(DataTypeKindTag::Utf8String);
  }
}

}  // namespace

Result<std::pair<Field, Scalar>> FixMsg::carried_row() const {
  static constexpr std::array<int32_t, 35> kCarried = {8,   35,  49,  56,  34,  43,  52,  385, 6,   11,  14,  17,
                                                       31,  32,  37,  38,  41,  44,  53,  117, 131, 151, 188, 189,
                                                       190, 191, 194, 195, 198, 262, 1003, 93, 89,  10,  58};
  std::vector<Field> fields(children().begin(), children().end());
  std::vector<Scalar> values(row_.serie_items().begin(), row_.serie_items().end());
  auto carry = [&](int32_t tag) -> Status {
    std::optional<Scalar> v = typed_fact(tag);
    if (!v || v->is_null()) return {};
    if (v->kind() == ScalarKind::DateTime64 && tag == 52) *v = utc_nanos(sendingtime_);
    KS_ASSIGN_OR_RETURN(DataType type, carried_type(*v));
    if (type.tag() == DataTypeKindTag::Utf8String && !scalar::scalar_text(*v)) {
      std::optional<std::string> text = scalar_wire_text(*v);
      if (!text) return {};
      *v = Scalar::string(Text::from_lossy(*text));
    }
    Field field = field::new_field(Text::from_lossy("tag" + std::to_string(tag)), std::move(type), true);
    KS_TRY(set_fix_tag(field, tag));
    KS_ASSIGN_OR_RETURN(Scalar coerced, value::coerce_to_field(field, std::move(*v)));
    fields.push_back(std::move(field));
    values.push_back(std::move(coerced));
    return {};
  };
  for (int32_t tag : kCarried) KS_TRY(carry(tag));
  for (int32_t tag = kOwnTagFirst; tag <= kOwnTagLast; ++tag)
    if (tag != 65049 && is_schema_tag(tag)) KS_TRY(carry(tag));
  for (const auto& [key, value] : metadata_) {
    if (key.find('.') == std::string::npos) continue;
    fields.push_back(field::new_field(Text::from_lossy(key), DataType::of(DataTypeKindTag::Utf8String), true));
    values.push_back(Scalar::string(Text::from_lossy(value)));
  }
  KS_TRY(datatype::check_unique_child_names(fields, "StructType"));
  Field root = field::new_field_with_metadata(root_.name(), datatype::struct_datatype(std::move(fields)), false,
                                              root_.metadata_map());
  return std::pair{std::move(root), scalar::serie_scalar_from_values(std::move(values))};
}

namespace {

FixMsg::Entry child_entry(const Field& field, const Scalar& value, std::optional<int32_t> tag, uint32_t depth);

// The entries of sibling members (their tags by position, else each
// member's own). A member stating the counter of a sibling group is no entry
// of its own: the group's entry carries the count.
// Room for the counters of a struct's groups (at most one per member).
using CounterList = ScratchList<int32_t, 32>;

void sibling_counters(std::span<const Field> members, CounterList& counters) {
  for (const Field& m : members) {
    if (!is_group_field(m)) continue;
    if (Result<std::optional<int32_t>> c = fix_counter(m); c && *c) counters.push_back(**c);
  }
}

void push_member_entries_with(std::span<const Field> members, std::span<const Scalar> vals,
                              std::span<const std::optional<int32_t>> tags, std::span<const int32_t> counters,
                              std::vector<FixMsg::Entry>& out, uint32_t depth) {
  out.reserve(out.size() + std::min(members.size(), vals.size()));
  for (std::size_t i = 0; i < members.size() && i < vals.size(); ++i) {
    if (vals[i].is_null()) continue;
    std::optional<int32_t> tag = i < tags.size() ? tags[i] : definition_tag(members[i]);
    if (tag && !is_group_field(members[i]) && std::find(counters.begin(), counters.end(), *tag) != counters.end())
      continue;
    out.push_back(child_entry(members[i], vals[i], tag, depth));
  }
}

void push_member_entries(std::span<const Field> members, std::span<const Scalar> vals,
                         std::span<const std::optional<int32_t>> tags, std::vector<FixMsg::Entry>& out, uint32_t depth) {
  CounterList counters(members.size());
  sibling_counters(members, counters);
  push_member_entries_with(members, vals, tags, counters.items(), out, depth);
}

FixMsg::Entry child_entry(const Field& field, const Scalar& value, std::optional<int32_t> tag, uint32_t depth) {
  FixMsg::Entry entry;
  entry.tag = tag.value_or(0);
  entry.name = field.name().to_string();
  if (value.is_null() || depth > kMaxReferenceDepth) return entry;
  if (is_group_field(field)) {
    if (Result<std::optional<int32_t>> c = fix_counter(field); c && *c) entry.tag = **c;
    std::span<const Scalar> occurrences = value.serie_items();
    entry.value = std::to_string(occurrences.size());
    std::span<const Field> members = field.dtype().item_field()->dtype().struct_fields();
    // Every occurrence shares the members: their tags and counters are read once.
    std::size_t room = occurrences.empty() ? 0 : members.size();
    ScratchList<std::optional<int32_t>, 32> member_tags(room);
    CounterList counters(room);
    if (!occurrences.empty()) {
      for (const Field& m : members) member_tags.push_back(definition_tag(m));
      sibling_counters(members, counters);
    }
    entry.children.reserve(occurrences.size());
    for (const Scalar& occ : occurrences) {
      FixMsg::Entry& item = entry.children.emplace_back();
      item.name = field.dtype().item_field()->name().to_string();
      if (!occ.is_null())
        push_member_entries_with(members, occ.serie_items(), member_tags.items(), counters.items(), item.children,
                                 depth + 1);
    }
    return entry;
  }
  const DataType& t = field.dtype();
  if (t.tag() == DataTypeKindTag::Struct && scalar::is_serie_kind(value.kind())) {
    // A component: an entry without a value, its members nested under it.
    push_member_entries(t.struct_fields(), value.serie_items(), {}, entry.children, depth + 1);
    return entry;
  }
  if ((t.tag() == DataTypeKindTag::Serie || t.tag() == DataTypeKindTag::LargeSerie) && t.item_field() &&
      !datatype::is_nested_datatype(t.item_field()->dtype()) && scalar::is_serie_kind(value.kind())) {
    // A value stated several times: one nested entry per statement.
    std::string item = t.item_field()->name().to_string();
    entry.children.reserve(value.serie_items().size());
    for (const Scalar& v : value.serie_items()) {
      FixMsg::Entry& stated = entry.children.emplace_back();
      stated.name = item;
      stated.value = scalar_wire_text(v);
      stated.bytes = is_byte_value(v);
    }
    return entry;
  }
  entry.value = scalar_wire_text(value);
  entry.bytes = is_byte_value(value);
  return entry;
}

// The tags that say nothing about which message it is: the version and the framing.
constexpr std::array<int32_t, 3> kDigestExcluded = {8, 9, 10};

void feed_u32(hash::HashSink& sink, uint32_t v) {
  char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  sink.write(std::string_view(b, 4));
}

void feed_entries(hash::HashSink& sink, std::span<const FixMsg::Entry> entries) {
  for (const FixMsg::Entry& e : entries) {
    if (std::binary_search(kDigestExcluded.begin(), kDigestExcluded.end(), e.tag)) continue;
    feed_u32(sink, static_cast<uint32_t>(e.tag));
    auto feed_text = [&](std::string_view t) {
      feed_u32(sink, t.size() > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(t.size()));
      sink.write(t);
    };
    if (e.tag == 0) feed_text(e.name);
    if (e.value) feed_text(*e.value);
    else feed_u32(sink, 0);
    feed_u32(sink, static_cast<uint32_t>(e.children.size()));
    feed_entries(sink, e.children);
  }
}

}  // namespace

std::vector<FixMsg::Entry> FixMsg::content_entries() const {
  std::vector<Entry> out;
  push_member_entries(children(), row_.serie_items(), child_tags_, out, 0);
  return out;
}

std::array<uint8_t, 16> FixMsg::digest() const {
  struct Sink final : hash::HashSink {
    xxhash::HashState state = xxhash::HashState::seeded(digest::DigestAlgorithm::Xxh3_128, 0);
    void write(std::string_view bytes) override { state.write(bytes); }
  } sink;
  feed_entries(sink, content_entries());
  uint128 value = sink.state.digest().value;
  std::array<uint8_t, 16> out{};
  for (int i = 0; i < 16; ++i) out[i] = static_cast<uint8_t>(value >> (8 * (15 - i)));
  return out;
}

uint64_t FixMsg::stable_hash() const {
  StateSink sink;
  put_u64(sink, event_.currhashcode);
  sink.write(root_.name().view());
  std::span<const Field> kids = children();
  put_u64(sink, kids.size());
  for (const Field& f : kids) {
    put_u64(sink, f.name().size());
    sink.write(f.name().view());
    sink.write(f.dtype().name());
  }
  xxhash::hash_scalar(row_, sink);
  return sink.state.finish64();
}

bool operator==(const FixMsg& a, const FixMsg& b) {
  if (a.registry_ != b.registry_ && !(a.registry_ && b.registry_ && *a.registry_ == *b.registry_)) return false;
  if (!(a.facts_ == b.facts_)) return false;
  return a.sendingtime_ == b.sendingtime_ && a.text_ == b.text_ && a.metadata_ == b.metadata_ &&
         a.event_ == b.event_ && a.root_ == b.root_ && (a.row_ <=> b.row_) == 0;
}

}  // namespace kestrum::fix
