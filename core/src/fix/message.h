#pragma once
// FixMsg: one FIX message, a typed market event plus a content row, resolved
// against one shared registry.
//
// A child of the row that states a typed fact (a header or trailer tag, a
// capture fact, one of the lifted fields, an event fact of the system's own
// tags) leaves the row and fills the holder that owns the fact; everything
// else the message states stays in the row, in its order. A lookup by a
// typed tag answers the holder, every other key reaches the row.
//
// A message is a value: assembled once, then changed only through its
// writes, each of which settles it again. It shares its registry read-only
// and touches nothing else, so messages may be built and read on any thread.
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/field/field.h"
#include "kestrum/scalar/scalar.h"
#include "kestrum/uuid/uuid.h"

namespace kestrum::fix {

class FixRegistry;

// What a reading did not take as stated: the field's name and why.
struct FixAnomaly {
  std::string name;
  std::string reason;
  friend bool operator==(const FixAnomaly&, const FixAnomaly&) = default;
};

// The reason a repeating group's counter leaves when it states another count
// than the occurrences read ("states 2, the group holds 1"), and the two
// counts read back from such a reason.
std::string group_count_reason(int64_t stated, std::size_t held);
std::optional<std::pair<int64_t, std::size_t>> read_group_count_reason(std::string_view reason);

// The tags the typed holders own; the row never answers them.
bool is_schema_tag(int32_t tag) noexcept;
// The 23 lifted FIX fields, in the order their values are hashed.
std::span<const int32_t> lifted_tags() noexcept;
// Lifted amounts and rates: held as exact decimals.
bool is_lifted_amount(int32_t tag) noexcept;
bool is_lifted_tag(int32_t tag) noexcept;

// The facts of the event a message records (the graph's vocabulary).
struct EventFacts {
  int64_t currunix = 0;
  int64_t creaunix = 0;
  uint64_t currhashcode = 0;
  uint64_t crosshashcode = 0;
  uint64_t seqnum = 0;
  uuid::UuidBytes curruuid{};
  uuid::UuidBytes crossuuid{};
  std::optional<std::string> crosscode;
  std::optional<uuid::UuidBytes> prevuuid;
  std::string state = "00UNKNOWN";
  std::string currency = "XXX";
  std::vector<uuid::UuidBytes> srcuuids;
  std::optional<int32_t> msgcat;
  std::optional<std::string> miccode;
  // The accounts, users and alternative names the message states, by the
  // registry's identifier-map keys.
  std::map<std::string, std::string, std::less<>> accountids;
  std::map<std::string, std::string, std::less<>> userids;
  std::map<std::string, std::string, std::less<>> altids;
  uint8_t side = 0;  // the unknown side
  std::optional<std::string> unit;
  std::optional<std::string> tif;
  std::optional<std::string> cficode;
  std::optional<std::string> ticker;
  std::optional<bool> tradable;
  // Security identifier source name -> code (ISIN, BLOOMBERG, FIGI).
  std::map<std::string, std::string, std::less<>> securityids;
  // The other own clocks and facts by tag (prevunix, snapunix, exprtime, ...).
  std::map<int32_t, Scalar> other;
  // The price and quantity the event this one follows stated (counts of
  // 10^-18 units); no field states them, following and folding fill them.
  std::optional<__int128> prevpx;
  std::optional<__int128> prevqty;
  friend bool operator==(const EventFacts&, const EventFacts&);
};

// The stated facts of a message by tag, in the order they were first
// written: the few a message states kept in one block, with one bit per tag
// (a 7-bit hash of the tag, so the own tags and the standard ones spread
// apart) set by every write, so a tag whose bit is clear is answered absent
// at once.
class FactTable {
 public:
  using value_type = std::pair<int32_t, Scalar>;
  using iterator = value_type*;
  using const_iterator = const value_type*;

  const_iterator begin() const noexcept { return items_.data(); }
  const_iterator end() const noexcept { return items_.data() + items_.size(); }
  iterator begin() noexcept { return items_.data(); }
  iterator end() noexcept { return items_.data() + items_.size(); }
  std::size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }

  // Whether a tag may be held: false means it is not.
  bool may_hold(int32_t tag) const noexcept { return (filter_[bit_word(tag)] >> bit_of(tag)) & 1; }
  const_iterator find(int32_t tag) const noexcept { return const_cast<FactTable*>(this)->find(tag); }
  iterator find(int32_t tag) noexcept {
    if (!may_hold(tag)) return end();
    iterator at = begin();
    while (at != end() && at->first != tag) ++at;
    return at;
  }
  bool contains(int32_t tag) const noexcept { return find(tag) != end(); }
  // The fact held for a tag the table holds.
  const Scalar& at(int32_t tag) const noexcept { return find(tag)->second; }
  // The fact held for a tag, a null one made first when none is.
  Scalar& operator[](int32_t tag) { return slot(tag)->second; }
  void insert_or_assign(int32_t tag, const Scalar& value) { put(tag, value); }
  void insert_or_assign(int32_t tag, Scalar&& value) { put(tag, std::move(value)); }
  // How many facts went (0 or 1).
  std::size_t erase(int32_t tag) noexcept {
    iterator at = find(tag);
    if (at == end()) return 0;
    items_.erase(items_.begin() + (at - begin()));
    filter_ = {};
    for (const value_type& item : items_) mark(item.first);
    return 1;
  }
  // The same facts by tag, whatever order they were written in.
  friend bool operator==(const FactTable& a, const FactTable& b) {
    if (a.size() != b.size()) return false;
    for (const value_type& item : a) {
      const_iterator other = b.find(item.first);
      if (other == b.end() || (item.second <=> other->second) != 0) return false;
    }
    return true;
  }

 private:
  static std::size_t bit_index(int32_t tag) noexcept { return (static_cast<uint32_t>(tag) * 0x9E3779B1u) >> 25; }
  static std::size_t bit_word(int32_t tag) noexcept { return bit_index(tag) / 64; }
  static std::size_t bit_of(int32_t tag) noexcept { return bit_index(tag) % 64; }
  void mark(int32_t tag) noexcept { filter_[bit_word(tag)] |= uint64_t(1) << bit_of(tag); }
  iterator slot(int32_t tag) {
    if (iterator at = find(tag); at != end()) return at;
    // Room for a message's usual facts in the first block.
    if (items_.capacity() == 0) items_.reserve(kUsualFacts);
    mark(tag);
    return &items_.emplace_back(tag, Scalar());
  }
  // A new fact is made from the value in place, a held one takes it.
  template <class V>
  void put(int32_t tag, V&& value) {
    if (iterator at = find(tag); at != end()) {
      at->second = std::forward<V>(value);
      return;
    }
    if (items_.capacity() == 0) items_.reserve(kUsualFacts);
    mark(tag);
    items_.emplace_back(tag, std::forward<V>(value));
  }
  static constexpr std::size_t kUsualFacts = 16;
  std::vector<value_type> items_;
  std::array<uint64_t, 2> filter_{};
};

// The stated marks: derived facts the content stated itself.
inline constexpr uint16_t kStatedState = 0x0001;
inline constexpr uint16_t kStatedExprtime = 0x0002;
inline constexpr uint16_t kStatedIsin = 0x0004;
inline constexpr uint16_t kStatedBloomberg = 0x0020;
inline constexpr uint16_t kStatedMic = 0x0040;
inline constexpr uint16_t kStatedFigi = 0x0080;
inline constexpr uint16_t kStatedExecunix = 0x0100;
inline constexpr uint16_t kStatedRecdunix = 0x0200;
inline constexpr uint16_t kStatedMsgcat = 0x0400;

// What a door passes to assembly beside the row.
struct AssemblySettings {
  // The SendingTime a message takes when its content states none (a UTC
  // nanosecond timestamp); none reads the wall clock once.
  std::optional<Scalar> fallback_sending_time;
  // How far (ns) an official transaction clock may stand from SendingTime.
  int64_t official_window_ns = 1'000'000'000;
  std::optional<uuid::UuidBytes> source_line;
  bool settle = true;
};

// A run of a wide message's plain children held as records over one byte
// buffer rather than as fields and values: each a nullable text column
// named by its key (carrying its tag, where it has one) holding the non-null
// text it states. The few other children such a frame states (a field the
// dictionary defines, a fact of the system's own the holders leave in the
// row) stand among them as a field and value of their own. The message
// makes its fields and row from them on first need.
struct PlainChildren {
  // 16 bytes: a frame of a million children holds a million of them.
  struct Record {
    uint64_t name_at : 48 = 0;  // for a child of its own: its place in `own`
    uint64_t name_size : 16 = 0;
    uint32_t value_size = 0;
    int32_t tag = 0;  // 0: a name, no tag
  };
  static_assert(sizeof(Record) == 16);
  // A record's value size marking a child held as its field and value.
  static constexpr uint32_t kOwnChild = UINT32_MAX;
  std::string bytes;
  std::vector<Record> records;
  std::vector<std::pair<Field, Scalar>> own;
  std::size_t size() const noexcept { return records.size(); }
  // Whether the child at `i` is held as its field and value, not as text.
  bool is_own(std::size_t i) const noexcept { return records[i].value_size == kOwnChild; }
  const std::pair<Field, Scalar>& own_child(std::size_t i) const noexcept { return own[records[i].name_at]; }
  std::string_view name(std::size_t i) const noexcept {
    if (is_own(i)) [[unlikely]]
      return own_child(i).first.name().view();
    return std::string_view(bytes.data() + records[i].name_at, records[i].name_size);
  }
  // The value's bytes follow the name's (a text record only).
  std::string_view value(std::size_t i) const noexcept {
    return std::string_view(bytes.data() + records[i].name_at + records[i].name_size, records[i].value_size);
  }
  std::optional<int32_t> tag(std::size_t i) const noexcept {
    return records[i].tag != 0 ? std::optional<int32_t>(records[i].tag) : std::nullopt;
  }
  void add(std::string_view name, int32_t tag, std::string_view value) {
    records.push_back(Record{bytes.size(), name.size(), static_cast<uint32_t>(value.size()), tag});
    bytes.append(name);
    bytes.append(value);
  }
  void add_own(Field field, std::optional<int32_t> tag, Scalar value) {
    records.push_back(Record{own.size(), 0, kOwnChild, tag.value_or(0)});
    own.emplace_back(std::move(field), std::move(value));
  }
};

// The content in its present form: the root struct, one value per child,
// each child's tag and the (tag, position) index.
struct FixContent {
  Field root = field::new_field("fixmsg", datatype::struct_datatype({}), false);
  Scalar row;
  std::vector<std::optional<int32_t>> child_tags;
  std::vector<std::pair<int32_t, std::size_t>> tag_index;
};

// A message's plain children and, once a reader needed it, the present form
// made from them. Readers on several threads may each make it; the first
// stored stands and the others are dropped, none waits. A copy shares the
// records and makes its own present form when asked.
class PlainChildrenCell {
 public:
  PlainChildrenCell() noexcept = default;
  PlainChildrenCell(const PlainChildrenCell& other) : records_(other.records_) {}
  PlainChildrenCell(PlainChildrenCell&& other) noexcept
      : records_(std::move(other.records_)), made_(other.made_.exchange(nullptr, std::memory_order_acq_rel)) {}
  PlainChildrenCell& operator=(const PlainChildrenCell& other) {
    if (this != &other) {
      clear();
      records_ = other.records_;
    }
    return *this;
  }
  PlainChildrenCell& operator=(PlainChildrenCell&& other) noexcept {
    if (this != &other) {
      clear();
      records_ = std::move(other.records_);
      made_.store(other.made_.exchange(nullptr, std::memory_order_acq_rel), std::memory_order_release);
    }
    return *this;
  }
  ~PlainChildrenCell() { delete made_.load(std::memory_order_acquire); }

  const PlainChildren* records() const noexcept { return records_.get(); }
  void hold(std::shared_ptr<const PlainChildren> records) {
    clear();
    records_ = std::move(records);
  }
  // The present form made already; null when none is.
  const FixContent* made() const noexcept { return made_.load(std::memory_order_acquire); }
  // Stores `made` unless another reader stored one first; answers the stored one.
  const FixContent& store(std::unique_ptr<FixContent> made) const {
    FixContent* expected = nullptr;
    if (made_.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel, std::memory_order_acquire))
      return *made.release();
    return *expected;
  }
  void clear() noexcept {
    records_.reset();
    delete made_.exchange(nullptr, std::memory_order_acq_rel);
  }

 private:
  std::shared_ptr<const PlainChildren> records_;
  mutable std::atomic<FixContent*> made_{nullptr};
};

class FixMsg {
 public:
  using Registry = std::shared_ptr<const FixRegistry>;

  // ---- Content -------------------------------------------------------------------
  const Registry& registry() const noexcept { return registry_; }
  const Field& root() const { return content().root; }
  // One value per root child, in child order (the canonical struct form).
  const Scalar& row() const { return content().row; }
  std::size_t child_count() const noexcept;
  std::span<const Field> children() const;
  // The tag each child carries, by position.
  std::span<const std::optional<int32_t>> child_tags() const { return content().child_tags; }
  // (tag, position) sorted by tag then position.
  std::span<const std::pair<int32_t, std::size_t>> tag_index() const { return content().tag_index; }
  // The value at a row position; nothing past the end.
  std::optional<Scalar> value_at(std::size_t position) const;

  // ---- Holders -------------------------------------------------------------------
  // The fact a typed holder keeps for a schema tag; nothing when unset.
  std::optional<Scalar> typed_fact(int32_t tag) const;
  // The fact a lookup answers for a schema tag, typed as its column: the
  // bridge metadata as a map, the codes as code values, a first event's
  // sequence number 0 as none, and a decimal as a float64 where the
  // registry types the tag as a floating-point number.
  std::optional<Scalar> lookup_fact(int32_t tag) const;
  // What a caller's lookup answers: get_by_tag, get_by_name and get_by_id
  // with a schema tag's fact as lookup_fact types it.
  std::optional<Scalar> answer_by_tag(int32_t tag) const;
  std::optional<Scalar> answer_by_name(std::string_view name) const;
  std::optional<Scalar> answer_by_id(uint32_t id) const;
  // The header, capture and lifted facts as stated, by tag.
  const FactTable& stated_facts() const noexcept { return facts_; }
  int64_t sendingtime() const noexcept { return sendingtime_; }
  bool stated_sendingtime() const noexcept { return stated_sendingtime_; }
  std::string_view msgtype() const noexcept;
  std::string_view beginstring() const noexcept;
  const std::optional<std::string>& text() const noexcept { return text_; }
  const std::map<std::string, std::string, std::less<>>& metadata() const noexcept { return metadata_; }
  const EventFacts& event() const noexcept { return event_; }
  const std::vector<FixAnomaly>& anomalies() const noexcept { return anomalies_; }
  // The capture's own cells a row put beside the message (where the line
  // was read from, when it was recorded): (column name, value), in the
  // order the row stated them. Provenance, never content: no entry, no
  // wire field and no hash code takes them.
  const std::vector<std::pair<std::string, Scalar>>& carried() const noexcept { return carried_; }
  void set_carried(std::vector<std::pair<std::string, Scalar>> cells) { carried_ = std::move(cells); }
  // Replaces the three identifier maps (they do not enter the content code).
  void set_identifier_maps(std::map<std::string, std::string, std::less<>> accounts,
                           std::map<std::string, std::string, std::less<>> users,
                           std::map<std::string, std::string, std::less<>> alternatives) {
    event_.accountids = std::move(accounts);
    event_.userids = std::move(users);
    event_.altids = std::move(alternatives);
  }

  // ---- Lookups (absence is nothing, never an error) ---------------------------------
  // The row child holding a tag: its canonical holder, then the child named
  // as the registry names the tag, then (a tag the registry does not know)
  // the child named by its decimal spelling.
  std::optional<std::size_t> row_position_of_tag(int32_t tag) const;
  std::optional<Scalar> get_by_tag(int32_t tag) const;
  std::optional<Scalar> get_by_name(std::string_view name) const;
  std::optional<Scalar> get_by_id(uint32_t id) const;
  // A dotted path of two or more segments ("Parties[0].PartyID").
  std::optional<Scalar> get_by_path(std::string_view path) const;
  // The name first, then a path of two or more segments.
  std::optional<Scalar> get_by_text(std::string_view text) const;
  // The position of the first child named exactly so, else of the only one
  // equal to it loosely.
  std::optional<std::size_t> root_child_by_name(std::string_view name) const;

  // ---- Writes ----------------------------------------------------------------------
  // A typed tag fills its holder; any other key replaces (or appends) the
  // row child. The message is settled again.
  Status set_by_tag(int32_t tag, Scalar value);
  Status set_by_name(std::string_view name, Scalar value);
  // Stores values by tag where each tag's definition puts them (a holder or
  // the row), converted to the field; the message settles once after. A
  // value that cannot be stored is recorded as an anomaly, never dropped
  // silently.
  Status put_field_values(std::span<const std::pair<int32_t, Scalar>> values);
  // Answers the value taken away, nothing when the key reaches nothing.
  Result<std::optional<Scalar>> remove_by_tag(int32_t tag);
  Result<std::optional<Scalar>> remove_by_name(std::string_view name);

  // The tags of the fields the frame stated more than once outside any
  // group, in the order their values arrived: the wire writes those values
  // in that order again, so values that went together in the frame (the
  // occurrences of a group no dictionary explains) stay together.
  void set_repeat_order(std::vector<int32_t> tags) { repeat_order_ = std::move(tags); }

  // ---- Settling --------------------------------------------------------------------
  void refresh_event();
  void add_anomaly(std::string name, std::string reason);

  // ---- Wire forms ------------------------------------------------------------------
  // What no frame carries, as anomalies: content members that carry no tag
  // and whose names spell none, and texts holding SOH where no length
  // covers them. The wire forms leave them out.
  std::vector<FixAnomaly> unwritable_fields() const;
  // Every stated field as (tag, value text) in wire order: the header facts
  // (8, 35, 49, 56, 34, 43, 52), the lifted fields, the free text, the
  // content in row order with group occurrences flattened behind their
  // counters and each data field's value behind its length, the trailer (93,
  // 89, 10) last. A content member that carries no tag and whose name spells
  // none is left out (untagged_wire_keys names it).
  Result<std::vector<std::pair<int32_t, std::string>>> wire_entries() const;
  // The fields of `wire_entries`, each written as tag "=" value and
  // `separator`. When the message states its BeginString the fields are
  // framed: 8, 9 and 35 first and 10 last, BodyLength and CheckSum computed
  // over the bytes written (the held ones stay readable on the message).
  Result<std::string> into_bytes(char separator = '\x01') const;
  // The same frame with `separator` after each field, as one text; a value
  // that is not printable UTF-8 (a control character below U+0020 or from
  // U+007F to U+009F, or bytes that are no UTF-8) refuses the whole text
  // with InvalidRecord at the field's name.
  Result<std::string> into_text(std::string_view separator = "\x01") const;

  // The content with every typed fact carried as one more tagged child (the
  // header, lifted and free-text tags, then the system's own tags): what a
  // rebuild by assembly lifts back onto the holders.
  Result<std::pair<Field, Scalar>> carried_row() const;

  // What the content states as a tree of entries: each child a (tag, name,
  // value as the wire spells it) entry; a group an entry under its counter
  // with the count as value and one child per occurrence.
  struct Entry {
    int32_t tag = 0;
    std::string name;
    std::optional<std::string> value;
    std::vector<Entry> children;
    // The value is a data field's bytes, not text.
    bool bytes = false;
  };
  std::vector<Entry> content_entries() const;
  // The stated facts held apart from the content, as entries in wire order:
  // the header facts, the lifted fields and the free text lead, the trailer
  // follows. A row with no column for one of them keeps it as a residual
  // entry, so the row still holds everything the message states.
  struct HeldEntries {
    std::vector<Entry> leading, trailing;
  };
  // `skip` (may be null) names the tags left out, before any is written.
  HeldEntries held_entries(bool (*skip)(const void* context, int32_t tag) = nullptr,
                           const void* context = nullptr) const;
  // The XXH3-128 of the held leading entries, the content entries and the
  // held trailing entries in that order, the tags that say nothing about
  // which message it is left out; big-endian: two captures of one message
  // share it, a resend included.
  std::array<uint8_t, 16> digest() const;

  // A deterministic hash of the content hash code, the root and the row.
  uint64_t stable_hash() const;

  friend bool operator==(const FixMsg& a, const FixMsg& b);

  // Built only by assembly.
  FixMsg() = default;
  // What only assembly holds: a message over a given root, its holders
  // empty (assembly's start: no empty root is made only to be replaced),
  // built in place of the answer.
  class AssemblyKey {
    AssemblyKey() = default;
    friend Result<FixMsg> assemble_message(Registry registry, const Field& root, const Scalar& row,
                                           const AssemblySettings& settings, std::vector<FixAnomaly> anomalies);
    friend Result<FixMsg> assemble_message(Registry registry, const Field& root, std::vector<Scalar>&& values,
                                           const AssemblySettings& settings, std::vector<FixAnomaly> anomalies);
    friend Result<FixMsg> assemble_plain_message(Registry registry, const Field& root, std::vector<Scalar>&& values,
                                                 std::shared_ptr<const PlainChildren> plain,
                                                 const AssemblySettings& settings, std::vector<FixAnomaly> anomalies);
  };
  FixMsg(AssemblyKey, Field root) { content_.root = std::move(root); }

 private:
  friend Result<FixMsg> assemble_message(Registry registry, const Field& root, const Scalar& row,
                                         const AssemblySettings& settings, std::vector<FixAnomaly> anomalies);
  friend Result<FixMsg> assemble_message(Registry registry, const Field& root, std::vector<Scalar>&& values,
                                         const AssemblySettings& settings, std::vector<FixAnomaly> anomalies);
  friend Result<FixMsg> assemble_plain_message(Registry registry, const Field& root, std::vector<Scalar>&& values,
                                               std::shared_ptr<const PlainChildren> plain,
                                               const AssemblySettings& settings, std::vector<FixAnomaly> anomalies);
  friend struct MessageAccess;


  void rebuild_tag_index();
  // The (tag, value text) pairs of the held facts, the trailer apart.
  void held_pairs(std::vector<std::pair<int32_t, std::string>>& leading,
                  std::vector<std::pair<int32_t, std::string>>& trailing,
                  bool (*skip)(const void* context, int32_t tag) = nullptr, const void* context = nullptr) const;
  Result<std::optional<Scalar>> remove_at(std::size_t position);
  Status fill_holder(int32_t tag, const Scalar& value);
  void clear_fact(int32_t tag);
  // The fact typed_fact answers, read where the message holds it; one it makes
  // (the clocks, the free text, the event's facts) is made into `made` and
  // pointed to there. Null pointer when unset.
  const Scalar* find_typed_fact(int32_t tag, std::optional<Scalar>& made) const;
  // The value get_by_tag answers, read in place as find_typed_fact reads.
  const Scalar* find_by_tag(int32_t tag, std::optional<Scalar>& made) const;
  // A lifted field the content states more than once (its statements kept
  // there, in arrival order, for the wire): its first statement, read as
  // its holder reads it; nothing for any other tag.
  std::optional<Scalar> first_repeated_statement(int32_t tag) const;
  // Takes the content's statements of a lifted field away; whether any was.
  Status drop_repeated_statements(int32_t tag, bool& dropped);
  // The fact of a schema tag not held among the stated facts: made from
  // the event's facts, or kept beside them; nothing when unset.
  std::optional<Scalar> made_fact(int32_t tag) const;
  void derive_currunix();
  void derive_instrument_facts();
  void derive_execunix();
  void project_identities();
  uint64_t content_hashcode() const;
  Status rebuild_from_children(std::vector<Field> fields, std::vector<Scalar> values);
  // The same, the children's tags already read (one per field).
  Status rebuild_with_tags(std::vector<Field> fields, std::vector<Scalar> values,
                           std::vector<std::optional<int32_t>> tags);

  // The content in its present form, made from the plain children first
  // where the message holds them.
  const FixContent& content() const;
  [[gnu::noinline]] const FixContent& make_content() const;
  const PlainChildren* plain() const noexcept { return plain_.records(); }
  // The name, tag and value of a child by position, read without the
  // present form where the message holds plain children.
  std::string_view child_name(std::size_t position) const;
  std::optional<int32_t> child_tag(std::size_t position) const;
  // Whether a child holds a group (a plain child never does).
  bool child_is_group(std::size_t position) const;
  // The first position of a child carrying a tag, and whether no other carries it.
  std::optional<std::size_t> first_with_tag(int32_t tag, bool only = false) const;
  // The one group a counter tag counts: the child whose `FIX:counter` it is,
  // else a group stated under that tag; nothing when none or more than one.
  std::optional<std::size_t> group_counted_once(int32_t counter) const;
  // root_child_by_name with the name's fold given (or made when none is).
  std::optional<std::size_t> root_child_by_folded(std::string_view name, const std::string* fold) const;
  // Takes the plain children as the content (the present form is empty).
  void hold_plain(std::shared_ptr<const PlainChildren> records);
  void mark_names_and_tags();

  Registry registry_;
  FixContent content_;
  PlainChildrenCell plain_;
  // One bit per child name (name_filter_bit): a name whose bit is clear
  // names no child.
  static std::size_t name_filter_bit(std::string_view name) noexcept;
  std::array<uint64_t, 4> name_filter_{};
  // One bit per child tag, the same way.
  static std::size_t tag_filter_bit(int32_t tag) noexcept { return static_cast<uint32_t>(tag) % 256; }
  std::array<uint64_t, 4> tag_filter_{};
  FactTable facts_;
  int64_t sendingtime_ = 0;
  bool stated_sendingtime_ = false;
  // The sending time is the clock read when the message was settled (it
  // stated none and nothing stood in): no part of what the message says.
  bool sendingtime_of_now_ = false;
  bool stated_currunix_ = false;
  bool stated_creaunix_ = false;
  int64_t official_window_ns_ = 1'000'000'000;
  std::optional<std::string> text_;
  std::map<std::string, std::string, std::less<>> metadata_;
  EventFacts event_;
  uint16_t stated_marks_ = 0;
  // Security identifiers the message derived rather than read, by source:
  // each stands beside the stated ones until a statement of its source
  // replaces it.
  std::map<std::string, std::string, std::less<>> noted_ids_;
  std::vector<FixAnomaly> anomalies_;
  std::vector<int32_t> repeat_order_;
  std::vector<std::pair<std::string, Scalar>> carried_;
  std::size_t kept_anomalies_ = 0;
  // How many anomalies after the kept ones the identifier maps' rebuild
  // said: a message that no longer derives its maps holds them with the maps.
  uint32_t idmap_anomalies_ = 0;
  // The message took facts from another observation: they are no longer
  // derived from its content alone.
  bool merged_ = false;
};

// Builds a message from a root struct field and its row (one value per
// child, in child order): typed children fill their holders, the sending
// time, category, currunix and creaunix are settled, and with `settle` the
// identities are computed. `anomalies` are what the reading recorded.
Result<FixMsg> assemble_message(FixMsg::Registry registry, const Field& root, const Scalar& row,
                                const AssemblySettings& settings, std::vector<FixAnomaly> anomalies = {});
// The same over the row's values, which the message takes (none is copied).
Result<FixMsg> assemble_message(FixMsg::Registry registry, const Field& root, std::vector<Scalar>&& values,
                                const AssemblySettings& settings, std::vector<FixAnomaly> anomalies = {});

// The same where the row's children past those of `root` are plain ones held
// as records (`root` and `values` then hold only children the holders take;
// any other is refused).
Result<FixMsg> assemble_plain_message(FixMsg::Registry registry, const Field& root, std::vector<Scalar>&& values,
                                      std::shared_ptr<const PlainChildren> plain, const AssemblySettings& settings,
                                      std::vector<FixAnomaly> anomalies = {});

// The 128-bit identity of a cross hash: a version 8 UUID carrying its low 62 bits.
uuid::UuidBytes cross_uuid_of(uint64_t crosshashcode) noexcept;

// The sum of the bytes modulo 256, as the three digits CheckSum(10) carries.
std::string fix_checksum(std::string_view bytes);

// A value as the wire spells it (Y/N, FIX timestamps, codes as their text);
// nothing for a null value.
std::optional<std::string> entry_text(const Scalar& value);
// Whether a value is bytes (a data field's value) rather than text.
bool is_byte_value(const Scalar& value) noexcept;

// The XXH3-128 (seed 0) of entry lists fed one after another, each walked in
// pre-order as `FixMsg::digest` walks a message's entries (the tags that say
// nothing about which message it is left out), big-endian.
std::array<uint8_t, 16> digest_entry_lists(std::span<const std::span<const FixMsg::Entry>> lists);

}  // namespace kestrum::fix
