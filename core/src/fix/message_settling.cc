// A message's assembly from a row and its settling: the clocks, the
// instrument and order facts, the content hash and the identities it derives.
#include "kestrum/fix/message.h"
#include "kestrum/fix/instrument_codes.h"
#include "kestrum/fix/msgcat_defaults.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>
#include <tuple>

#include "kestrum/datatype/children.h"
#include "kestrum/datatype/timezone_id.h"
#include "kestrum/fix/carry.h"
#include "kestrum/fix/codec.h"
#include "kestrum/fix/idmap_sources.h"
#include "kestrum/fix/latest_form.h"
#include "kestrum/fix/market.h"
#include "kestrum/fix/message_internal.h"
#include "kestrum/fix/observations.h"
#include "kestrum/error/try.h"
#include "kestrum/fix/properties.h"
#include "kestrum/fix/registry.h"
#include "kestrum/graph/element.h"
#include "kestrum/hash/hash_sink.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/security_code/cfi.h"
#include "kestrum/security_code/order_codes.h"
#include "kestrum/securityid/security_id.h"
#include "kestrum/string/fold.h"
#include "kestrum/txhash/uuid.h"
#include "kestrum/xxhash/scalar_feed.h"
#include "kestrum/xxhash/short_copy.h"
#include "kestrum/xxhash/state.h"

namespace kestrum::fix {
namespace {

using datatype::DataTypeKindTag;
using datatype::TimeUnit;
using scalar::ScalarKind;
using namespace message_internal;

constexpr std::array<int32_t, 6> kCrossCodeTags = {37, 11, 41, 117, 131, 262};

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

// ---- Assembly ----------------------------------------------------------------------------

void FixMsg::rebuild_tag_index() {
  std::vector<std::pair<int32_t, std::size_t>>& index = content_.tag_index;
  const std::vector<std::optional<int32_t>>& tags = content_.child_tags;
  index.clear();
  index.reserve(tags.size());
  tag_filter_ = {};
  for (std::size_t i = 0; i < tags.size(); ++i)
    if (tags[i]) {
      index.emplace_back(*tags[i], i);
      std::size_t bit = tag_filter_bit(*tags[i]);
      tag_filter_[bit / 64] |= uint64_t(1) << (bit % 64);
    }
  // (tag, position) pairs are distinct: any sort gives the one order.
  stable_sort_small(std::span<std::pair<int32_t, std::size_t>>(index), std::less<>());
}

Status FixMsg::rebuild_from_children(std::vector<Field> fields, std::vector<Scalar> values) {
  std::vector<std::optional<int32_t>> tags;
  tags.reserve(fields.size());
  for (const Field& f : fields) tags.push_back(definition_tag(f));
  return rebuild_with_tags(std::move(fields), std::move(values), std::move(tags));
}

Status FixMsg::rebuild_with_tags(std::vector<Field> fields, std::vector<Scalar> values,
                                 std::vector<std::optional<int32_t>> tags) {
  // The content is written whole: plain children held so far are let go
  // (the caller read them through the present form).
  plain_.clear();
  content_.child_tags = std::move(tags);
  KS_TRY(datatype::check_unique_child_names(fields, "StructType"));
  name_filter_ = {};
  for (const Field& f : fields) {
    std::size_t bit = name_filter_bit(f.name().view());
    name_filter_[bit / 64] |= uint64_t(1) << (bit % 64);
  }
  Field& root = content_.root;
  root = field::new_field_with_metadata(root.name(), datatype::struct_datatype(std::move(fields)), root.nullable(),
                                        root.metadata_map());
  content_.row = scalar::serie_scalar_from_values(std::move(values));
  rebuild_tag_index();
  return {};
}

std::optional<std::size_t> FixMsg::group_counted_once(int32_t counter) const {
  std::optional<std::size_t> found;
  // A plain child carries no counter.
  for (std::size_t i = 0; !plain() && i < children().size(); ++i) {
    // Only a group's counter is read: most children are no group.
    if (!is_group_field(children()[i])) continue;
    Result<std::optional<int32_t>> c = fix_counter(children()[i]);
    if (!c || *c != counter) continue;
    if (found) return std::nullopt;
    found = i;
  }
  if (!found) found = first_with_tag(counter, true);
  return found && child_is_group(*found) ? found : std::nullopt;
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
  auto unique = [&](int32_t tag) { return first_with_tag(tag, true); };
  if (std::optional<std::size_t> p = unique(60)) {
    std::optional<Scalar> v = value_at(*p);
    if (v && v->kind() == ScalarKind::DateTime64)
      if (std::optional<int64_t> ns = instant_nanos(*v)) {
        int64_t mod = *ns % kNanosPerDay;
        if (mod < 0) mod += kNanosPerDay;
        if (mod != 0) consider(0, *ns);
      }
  }
  if (std::optional<std::size_t> p = group_counted_once(768)) {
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
  return assemble_plain_message(std::move(registry), root, std::move(row), nullptr, settings, std::move(anomalies));
}

Result<FixMsg> assemble_plain_message(FixMsg::Registry registry, const Field& root, std::vector<Scalar>&& row,
                                      std::shared_ptr<const PlainChildren> plain, const AssemblySettings& settings,
                                      std::vector<FixAnomaly> anomalies) {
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
    // Both lists of tags go once the children are sorted.
    std::optional<TagList> stated_tags(std::in_place, children.size());
    for (const Field& child : children) stated_tags->push_back(definition_tag(child));
    std::span<std::optional<int32_t>> tags = stated_tags->items();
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
    // The values kept from the row this assembly owns close up in place (a
    // value moves only towards the front, past those already read), so a
    // very wide row is never held twice.
    std::vector<Scalar> kept_values;
    std::size_t kept_in_row = 0;
    std::vector<std::optional<int32_t>> kept_tags;
    kept_fields.reserve(n);
    if (rewritten) kept_values.reserve(n);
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
        // A key the bridge stated more than once keeps its last statement.
        const Scalar* stated = &value;
        if (scalar::is_serie_kind(value.kind()) && !value.is_null()) {
          std::span<const Scalar> items = value.serie_items();
          stated = items.empty() ? nullptr : &items.back();
        }
        if (stated && !scalar::is_serie_kind(stated->kind()))
          if (std::optional<std::string> text = text_of(*stated); text && !text->empty())
            msg.metadata_[child.name().to_string()] = *text;
        continue;
      }
      if (rewritten) {
        // The rewritten row is this assembly's own: its cells move.
        kept_fields.push_back(std::move(rewritten->first[i]));
        kept_values.push_back(std::move(rewritten->second[i]));
      } else {
        kept_fields.push_back(child);
        if (kept_in_row != i) row[kept_in_row] = std::move(row[i]);
        ++kept_in_row;
      }
      kept_tags.push_back(tag);
    }
    if (!rewritten) {
      row.resize(kept_in_row);
      kept_values = std::move(row);
    }
    stated_tags.reset();
    rewritten_tags.reset();
    if (!msg.stated_sendingtime_) {
      if (settings.fallback_sending_time && !settings.fallback_sending_time->is_null()) {
        const Scalar& fallback = *settings.fallback_sending_time;
        scalar::TemporalValue t = fallback.kind() == ScalarKind::DateTime64 ? fallback.temporal() : scalar::TemporalValue{};
        if (fallback.kind() != ScalarKind::DateTime64 || t.unit != TimeUnit::Nanosecond || t.timezone != datatype::kUtcZoneId)
          return std::unexpected(Error::invalid_record(Text::from_static("$.sendingtime"), Text::from_lossy("expected a timestamp with nanosecond unit in UTC, got " +
                                                                     std::string(scalar::scalar_kind_name(fallback)))));
        msg.sendingtime_ = t.count;
        msg.sendingtime_of_now_ = false;
      } else {
        auto now = std::chrono::system_clock::now().time_since_epoch();
        msg.sendingtime_ = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
        msg.sendingtime_of_now_ = true;
      }
      msg.facts_[52] = utc_nanos(msg.sendingtime_);
    }
    if (!(msg.stated_marks_ & kStatedMsgcat)) {
      msg.event_.msgcat = msgcat_code(*msg.registry_, msg.msgtype());
    }
    if (plain) {
      // Beside plain children the row holds only what the holders take.
      if (!kept_fields.empty() || rewritten)
        return std::unexpected(Error::invalid_record(
            Text::from_lossy("$." + root.name().to_string()),
            Text::from_static("expected plain children beside only the facts the holders take")));
      KS_TRY(msg.rebuild_with_tags({}, {}, {}));
      msg.hold_plain(std::move(plain));
    } else {
      KS_TRY(msg.rebuild_with_tags(std::move(kept_fields), std::move(kept_values), std::move(kept_tags)));
    }
    if (!msg.stated_currunix_) msg.derive_currunix();
    if (!msg.stated_creaunix_) msg.event_.creaunix = msg.event_.currunix;
    msg.kept_anomalies_ = msg.anomalies_.size();
    if (settings.settle) {
      msg.refresh_event();
    } else {
      // The row states the clocks and identities its message settled, and
      // they stay as stated; what the content implies (side, currency,
      // ticker, classification) is stated by no column of its own, so it is
      // read from the content again, and so are the identifier maps.
      msg.idmap_anomalies_ = static_cast<uint32_t>(rebuild_message_idmaps(msg));
      msg.derive_instrument_facts();
    }
    return {};
  };
  if (Status filled = fill(*out); !filled) out = std::unexpected(std::move(filled).error());
  return out;
}

// ---- Settling ---------------------------------------------------------------------------

uint64_t FixMsg::content_hashcode() const {
  BufferedStateSink sink;
  digest_chain_position(sink, event_);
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
  auto left_out = [](std::optional<int32_t> t) {
    return t && (holds(kFraming, *t) || (*t >= kOwnTagFirst && *t <= kOwnTagLast));
  };
  if (const PlainChildren* records = plain()) {
    // The same feed read off the records: their names are distinct, so
    // any sort by name gives the one order.
    std::vector<uint32_t> by_name;
    by_name.reserve(records->size());
    for (std::size_t i = 0; i < records->size(); ++i)
      if (!left_out(records->tag(i))) by_name.push_back(static_cast<uint32_t>(i));
    std::sort(by_name.begin(), by_name.end(),
              [&](uint32_t a, uint32_t b) { return records->name(a) < records->name(b); });
    put_u64(sink, by_name.size());
    for (uint32_t i : by_name) {
      const std::string_view name = records->name(i);
      put_u64(sink, name.size());
      sink.write(name);
      if (records->is_own(i)) xxhash::feed_scalar_into(records->own_child(i).second, sink);
      else xxhash::feed_scalar_into(Scalar::string(Text::copy_unchecked(records->value(i))), sink);
    }
    return sink.finish64();
  }
  std::span<const Field> kids = children();
  std::span<const Scalar> values = content_.row.serie_items();
  ScratchList<std::size_t, 128> order(std::min(kids.size(), values.size()));
  for (std::size_t i = 0; i < kids.size() && i < values.size(); ++i) {
    if (left_out(content_.child_tags[i])) continue;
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

// The instrument and order facts the content states: side, currency, unit,
// time in force, classification, ticker, identifiers, market, tradability,
// state and expiry. A fact the content stated as its own tag keeps its value.
void FixMsg::derive_instrument_facts() {
  if (merged_) return;
  auto value_of = [&](int32_t tag, std::optional<Scalar>& keep) -> const Scalar* { return find_by_tag(tag, keep); };
  // A value's text (a value of another kind by its display text), white
  // space trimmed; nothing for an empty one.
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
    auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    std::string_view s = *t;
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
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
    event_.side = graph::side_of_quoted_lanes(states_any({44, 31, 6}), states_any({132, 134, 188, 189}),
                                              states_any({133, 135, 190, 191}));
  }
  std::optional<std::string> currency = tag_text(15);
  if (!currency) currency = tag_text(120);
  const bool stated_currency = ascii_within(currency, 3);
  event_.currency = stated_currency ? *currency : std::string("XXX");
  event_.unit = tag_text(996);
  // TimeInForce(59) stands as its code: a spelled-out name reads as that code,
  // and a text the code kind cannot hold (over 8 bytes, not ASCII) states none.
  event_.tif.reset();
  if (std::optional<std::string> t = tag_text(59)) {
    if (std::optional<std::string_view> tif = security_code::time_in_force_from_text(*t)) event_.tif = std::string(*tif);
  }
  // The classification: CFICode, then the detailed code a bridge states,
  // merged; a code that classifies with no attribute known states nothing.
  {
    const std::optional<char> put_or_call = put_or_call_group(get_by_tag(201));
    auto candidate = [&](std::optional<std::string> text) -> std::optional<std::string> {
      if (!text) return std::nullopt;
      for (char& c : *text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      return option_cfi_with_group(std::move(*text), put_or_call);
    };
    std::optional<std::string> cfi = candidate(tag_text(461));
    // The names folded once for the process.
    static const std::string kDetailedFolded = fold_name("detailedcficode");
    static const std::string kOwnDetailedFolded = fold_name("#detailedcficode");
    std::optional<std::size_t> detailed = root_child_by_folded("detailedcficode", &kDetailedFolded);
    if (!detailed) detailed = root_child_by_folded("#detailedcficode", &kOwnDetailedFolded);
    std::optional<Scalar> detailed_value = detailed ? value_at(*detailed) : std::nullopt;
    if (detailed_value)
      if (std::optional<std::string> more = candidate(trimmed_text(&*detailed_value))) {
        if (!cfi) cfi = std::move(more);
        else cfi = security_code::merge_cfi_text(Text::from_lossy(*cfi), *more).to_string();
      }
    if (cfi)
      if (std::optional<security_code::CfiClass> known = security_code::lookup_cfi_category(*cfi))
        if (std::ranges::all_of(known->attributes, [](char c) { return c == 'X'; })) cfi.reset();
    event_.cficode = ascii_within(cfi, 6) ? cfi : std::nullopt;
  }
  std::optional<std::string> ticker = tag_text(55);
  event_.ticker = ticker && *ticker != "[N/A]" && *ticker != "[N/A" ? ticker : std::nullopt;
  // The previous close the message states (a lifecycle walk fills it from
  // the statement followed only where the message is merged, and then this
  // refresh leaves it be).
  {
    std::optional<Scalar> keep;
    const Scalar* close = value_of(140, keep);
    event_.prevpx = close && !close->is_null() ? decimal18_of_scalar(*close) : std::nullopt;
  }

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
  // SecurityID(48) and its SecurityIDSource(22) stated more than once
  // outside any group (lists of equal length) pair up in the order stated.
  {
    std::optional<Scalar> source_keep, code_keep;
    const Scalar* sources = value_of(22, source_keep);
    const Scalar* codes = value_of(48, code_keep);
    auto listed = [](const Scalar* v) { return v && !v->is_null() && scalar::is_serie_kind(v->kind()); };
    if (!listed(sources) && !listed(codes)) {
      add_identifier("securityid", trimmed_text(sources), trimmed_text(codes));
    } else if (listed(sources) && listed(codes) && sources->serie_items().size() == codes->serie_items().size()) {
      for (std::size_t i = 0; i < codes->serie_items().size(); ++i)
        add_identifier("securityid", trimmed_text(&sources->serie_items()[i]), trimmed_text(&codes->serie_items()[i]));
    } else {
      auto count = [&](const Scalar* v) -> std::size_t {
        if (listed(v)) return v->serie_items().size();
        return v && !v->is_null() ? 1 : 0;
      };
      add_anomaly("securityid", "expected a SecurityIDSource(22) for each SecurityID(48), got " +
                                    std::to_string(count(sources)) + " for " + std::to_string(count(codes)));
    }
  }
  // The group's name folded once for the process.
  static const std::string kSecaltidsFolded = fold_name("secaltids");
  if (std::optional<std::size_t> at = root_child_by_folded("secaltids", &kSecaltidsFolded);
      at && child_is_group(*at)) {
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
    const PlainChildren* records = plain();
    std::span<const Scalar> values = records ? std::span<const Scalar>() : content_.row.serie_items();
    const std::size_t n = records ? records->size() : std::min(children().size(), values.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (child_tag(i)) continue;
      std::string_view name = child_name(i);
      if ((records ? records->is_own(i) && records->own_child(i).second.is_null() : values[i].is_null()) ||
          name.find('.') != std::string_view::npos)
        continue;
      std::optional<std::string_view> source = securityid::source_from_field_name(name);
      if (!source) continue;
      std::optional<Scalar> plain_value;
      if (records) plain_value = value_at(i);
      std::optional<std::string> code = trimmed_text(records ? &*plain_value : &values[i]);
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
  // What the message noted itself stands until the content states its source.
  for (auto noted = noted_ids_.begin(); noted != noted_ids_.end();) {
    if (ids.emplace(noted->first, noted->second).second) ++noted;
    else noted = noted_ids_.erase(noted);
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
  std::optional<int64_t> chosen;
  {
    std::optional<Scalar> keep;
    if (const Scalar* v = find_by_tag(2749, keep)) chosen = official(*v);
  }
  if (!chosen)
    if (std::optional<std::size_t> p = group_counted_once(768)) {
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
  if (!chosen) {
    static const std::string kEventTimestampFolded = fold_name("eventtimestamp");
    if (std::optional<std::size_t> p = root_child_by_folded("eventtimestamp", &kEventTimestampFolded))
      if (std::optional<Scalar> v = value_at(*p)) chosen = official(*v);
  }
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
  // The identifier maps follow the content while the message derives its
  // facts; once it took facts from another observation they stand, and the
  // contradictions their rebuild said stand with them.
  const std::size_t held = kept_anomalies_ + (merged_ ? idmap_anomalies_ : 0);
  if (anomalies_.size() > held) anomalies_.resize(held);
  if (!merged_) idmap_anomalies_ = static_cast<uint32_t>(rebuild_message_idmaps(*this));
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

}  // namespace kestrum::fix
