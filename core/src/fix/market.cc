/*
 * Turns decoded FIX messages into the operations, book records and trades of the market graph.
 * MarketOperationStream::next pulls messages, drops the ones is_market_admitted rejects, and
 * queues what classify_market_message makes of the rest, answering one item at a time and stopping
 * for good at the first error. Orders, quotes and executions copy one event out of the message
 * through market_event. Book messages are split per occurrence of the entries group, whose facts
 * come both from a walk over the content and from the typed values. Trade reports are split per
 * side. Prices and quantities share one form, a 128-bit integer counting units of 10^-18, and a
 * value that does not fit exactly is not rounded.
 */
#include "kestrum/fix/market.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <utility>

#include "kestrum/datatype/grammar.h"
#include "kestrum/digest/digest.h"
#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"
#include "kestrum/expression/cast_value.h"
#include "kestrum/fix/codec.h"
#include "kestrum/fix/content_walk.h"
#include "kestrum/fix/instants.h"
#include "kestrum/fix/message_access.h"
#include "kestrum/fix/name_index.h"
#include "kestrum/fix/observations.h"
#include "kestrum/fix/properties.h"
#include "kestrum/fix/registry.h"
#include "kestrum/hash/xxh3.h"
#include "kestrum/scalar/views.h"
#include "kestrum/security_code/order_codes.h"
#include "kestrum/string/trim.h"
#include "kestrum/xxhash/state.h"

namespace kestrum::fix {
namespace {

using graph::int128;
using graph::MarketItem;
using graph::MarketOperation;
using graph::OperationEventData;
using scalar::ScalarKind;

constexpr int64_t kNanosPerDay = 86'400'000'000'000;

Error invalid(std::string_view path, std::string reason) {
  return Error::invalid_record(Text::from_lossy(path), Text::from_lossy(reason));
}

// The code is an index into the table, so 10 gives ORDR and 21 gives TRAD. Code 0 and a code
// outside the table both give UNKN, so the symbol alone cannot tell them apart; known_msgcat does
// that, and its bound of 21 has to move with the size of this table.
std::string_view msgcat_symbol(std::optional<int32_t> code) {
  static constexpr std::array<std::string_view, 22> kSymbols = {
      "UNKN", "ACCT", "ALLO", "BOOK", "CERT", "COLL", "COMM", "CONF", "EXEC", "MKST", "ORDR",
      "PAYM", "POSN", "PRTY", "QUOT", "REGI", "RISK", "SECU", "SESS", "SETL", "STRM", "TRAD"};
  if (!code || *code < 0 || *code >= int32_t(kSymbols.size())) return "UNKN";
  return kSymbols[std::size_t(*code)];
}
bool known_msgcat(std::optional<int32_t> code) { return code && *code >= 0 && *code <= 21; }

// The largest magnitude a decimal128 of precision 38 holds, in units.
constexpr int128 kDecimal18Max = [] {
  // Ten is multiplied up 38 times to 10^38, which still fits a signed 128-bit integer, and one is
  // taken off to leave 38 nines. With 18 digits after the point, 20 remain before it.
  int128 v = 1;
  for (int i = 0; i < 38; ++i) v *= 10;
  return v - 1;
}();

// The bound is tighter than the 128-bit type, so a product that did not overflow can still be
// refused here.
std::optional<int128> within_decimal18(int128 v) {
  if (v > kDecimal18Max || v < -kDecimal18Max) return std::nullopt;
  return v;
}

// An exact decimal text at 18 fractional digits: an optional sign, digits,
// an optional point and fraction; nothing for anything else, a fraction
// that does not fit or a value past 38 digits.
std::optional<int128> decimal18_of_text(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  // The sign is kept aside and applied at the end, so the digits accumulate as a non-negative
  // number. Only one sign is taken: a second one fails the digit test in the loop.
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int128 value = 0;
  // -1 means no point has been seen; from 0 upward it counts the digits after the point. A second
  // point therefore misses the first test in the loop and is refused as a non-digit.
  int fraction = -1;
  bool any = false;
  for (char c : s) {
    if (c == '.' && fraction < 0) {
      fraction = 0;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    any = true;
    if (fraction >= 0) {
      // Digits past the eighteenth are accepted only when they are zero, and they are skipped
      // rather than accumulated. A long run of trailing zeros thus reads exactly, while a nonzero
      // nineteenth digit refuses the text.
      if (fraction == 18) {
        if (c != '0') return std::nullopt;
        continue;
      }
      ++fraction;
    }
    if (__builtin_mul_overflow(value, int128(10), &value) || __builtin_add_overflow(value, int128(c - '0'), &value))
      return std::nullopt;
  }
  // A lone point or a sign followed by a point reaches here without a digit and is refused. "5."
  // and ".5" both pass.
  if (!any) return std::nullopt;
  // Pads the value to 18 fractional digits. For "1.5" the loop above leaves 15 with a fraction of
  // 1, and 17 more multiplications give 1500000000000000000. A text without a point still holds
  // -1, which is raised to 0 so that it gets exactly 18.
  for (int i = std::max(fraction, 0); i < 18; ++i)
    if (__builtin_mul_overflow(value, int128(10), &value)) return std::nullopt;
  return within_decimal18(negative ? -value : value);
}

}  // namespace

// Brings a scalar of decimal, integer, float or text kind to 18 fractional digits. Null, a kind
// without a number, and a value that cannot be held exactly all give the same empty answer, so a
// caller that must report a bad value has to test for null first, as entry_exact_decimal does.
std::optional<int128> decimal18_of_scalar(const Scalar& v) {
  if (v.is_null()) return std::nullopt;
  if (scalar::is_decimal_kind(v.kind())) {
    std::optional<int128> c = v.decimal_coefficient().to_i128();
    if (!c) return std::nullopt;
    int scale = v.decimal_scale();
    int128 value = *c;
    // Raises a smaller scale by appending zeros: coefficient 15 at scale 1 becomes 15 followed by
    // 17 zeros. Only one of this loop and the next does any work for a given scale.
    for (; scale < 18; ++scale)
      if (__builtin_mul_overflow(value, int128(10), &value)) return std::nullopt;
    for (; scale > 18; --scale) {
      // Lowering the scale may only drop zeros. Coefficient 12300 at scale 20 becomes 123, while
      // 12345 at scale 20 is refused because a digit would be lost.
      if (value % 10 != 0) return std::nullopt;
      value /= 10;
    }
    return within_decimal18(value);
  }
  if (scalar::scalar_is_integer(v)) {
    int128 value = v.as_i128();
    if (__builtin_mul_overflow(value, int128(1'000'000'000'000'000'000LL), &value)) return std::nullopt;
    return within_decimal18(value);
  }
  // A float (a dictionary's Price or Qty) reads as the decimal its shortest
  // round-trip digits spell: 1.1 is 1.1, not the binary value nearest it.
  if (scalar::is_float_kind(v.kind())) {
    // The spelled decimal goes through this function again, so it gets the same scaling and range
    // check as a decimal stated directly.
    std::optional<Scalar> spelled = expression::float_as_spelled_decimal(v.float_value(), 18);
    return spelled ? decimal18_of_scalar(*spelled) : std::nullopt;
  }
  std::optional<std::string_view> text = scalar::scalar_text(v);
  if (!text) return std::nullopt;
  return decimal18_of_text(*text);
}

namespace {

// A missing tag and a value that is not an exact decimal both answer nothing. Event fields filled
// through this helper therefore stay empty on a malformed number instead of failing the message,
// unlike the book and side readers, which return an error.
std::optional<int128> decimal_tag(const FixMsg& m, int32_t tag) {
  std::optional<Scalar> made;
  const Scalar* v = MessageAccess::find_by_tag(m, tag, made);
  if (!v) return std::nullopt;
  return decimal18_of_scalar(*v);
}

std::optional<graph::Lane> lane_of(const FixMsg& m, int32_t px, int32_t size, int32_t spot, int32_t points) {
  graph::Lane lane;
  lane.price = decimal_tag(m, px);
  lane.quantity = decimal_tag(m, size);
  lane.spotrate = decimal_tag(m, spot);
  lane.forwardpoints = decimal_tag(m, points);
  return graph::lane_or_none(std::move(lane));
}

// ---- Wire entries -------------------------------------------------------------------

using Entry = FixMsg::Entry;

// The first non-empty value of `tag` in the entry or below it.
std::optional<std::string> entry_value(const Entry& entry, int32_t tag) {
  // A matching entry ends the search in its own branch even when its value is empty. The caller
  // one level up then goes on to the next sibling, so the result is the first non-empty match in
  // depth-first order.
  if (entry.tag == tag) {
    if (entry.value && !entry.value->empty()) return entry.value;
    return std::nullopt;
  }
  for (const Entry& child : entry.children)
    if (auto v = entry_value(child, tag)) return v;
  return std::nullopt;
}


const std::optional<std::string>& slot(const EntryFacts& s, int32_t tag) { return s.at(tag); }

// One occurrence of the entries group after its text and typed values have been joined. Date and
// time stay separate because either may be missing; book_entry_operations combines them into an
// instant. The index is the occurrence's position in the group and serves to spell the path in
// errors. With empty_snapshot set, the record stands for a snapshot without occurrences and has no
// entry type.
struct MarketDataEntry {
  std::optional<int128> px, size, spotrate, forwardpoints;
  std::optional<int64_t> date;  // days since 1970-01-01
  std::optional<int64_t> time;  // nanoseconds of the day
  EntryFacts slots;
  std::size_t index = 0;
  bool empty_snapshot = false;
};

// ---- Typed values of the entries group -----------------------------------------------

std::string value_debug(const Scalar& v) {
  std::string out(scalar::scalar_kind_name(v.kind()));
  if (std::optional<std::string> payload = scalar::scalar_payload_display(v)) out += "(" + *payload + ")";
  else if (std::optional<std::string_view> text = scalar::scalar_text(v)) out += "(" + quoted(*text) + ")";
  return out;
}

std::optional<int64_t> nanos_per(datatype::TimeUnit unit) {
  switch (unit) {
    case datatype::TimeUnit::Day: return kNanosPerDay;
    case datatype::TimeUnit::Second: return 1'000'000'000;
    case datatype::TimeUnit::Millisecond: return 1'000'000;
    case datatype::TimeUnit::Microsecond: return 1'000;
    case datatype::TimeUnit::Nanosecond: return 1;
    // A unit without a fixed entry above has no factor, and temporal_in_unit turns that into a
    // refusal.
    default: return std::nullopt;
  }
}

bool plain_sequence(const Scalar& v) { return scalar::is_serie_kind(v.kind()); }

// The entries group as the content row types it: the member paths of the
// dated and priced tags, and the typed occurrences.
using MemberPathList = std::array<std::optional<std::vector<std::size_t>>, 6>;  // 272, 273, 270, 271, 1026, 1027
// The occurrences are a view into the value held here, so the group must outlive the spans taken
// from it. The paths point into a cache of the current thread and must not be kept beyond the
// handling of one message.
struct TypedGroup {
  Scalar value;
  // The paths of the item's shape, held by the shapes this thread has seen
  // (good until the next group is typed).
  const MemberPathList* paths = nullptr;
  std::span<const Scalar> occurrences() const { return value.serie_items(); }
};
// The order is a contract: position k here is position k in MemberPathList, and
// market_data_entries asks for paths by these numbers, 0 for the date, 1 for the time, 2 for the
// price and so on. Reordering it means changing those calls too.
constexpr std::array<int32_t, 6> kTypedTags = {272, 273, 270, 271, 1026, 1027};

// Finds the single child that carries tag 268, looks up where the dated and priced members sit
// inside its item, and reads its value. The number of typed occurrences must equal wire_count,
// since the caller pairs typed occurrence i with walked occurrence i.
Result<TypedGroup> typed_group(const FixMsg& m, std::size_t wire_count) {
  const std::string_view at = "$.NoMDEntries(268)";
  if (!plain_sequence(m.row())) return std::unexpected(invalid("$", "expected the FIX message row to be a sequence"));
  // A group child carries its counter's tag.
  std::optional<std::size_t> position;
  std::size_t found = 0;
  std::span<const std::optional<int32_t>> tags = m.child_tags();
  std::span<const Field> children = m.children();
  for (std::size_t i = 0; i < tags.size(); ++i) {
    std::optional<int32_t> tag = tags[i];
    // The counter's tag, when the field has one, replaces the tag listed for the child. The length
    // test is needed because the tag list is indexed on its own and may run past the fields.
    if (i < children.size())
      if (Result<std::optional<int32_t>> counter = fix_counter(children[i]); counter && *counter) tag = *counter;
    if (tag == 268) {
      position = i;
      ++found;
    }
  }
  if (found != 1) return std::unexpected(invalid(at, "expected one typed repeating group, got none or multiple"));
  // The position came from the tag list, so it is checked against the fields before it is used as
  // an index.
  if (*position >= children.size()) return std::unexpected(invalid(at, "typed group field is absent"));
  const Field* item = children[*position].dtype().item_field();
  if (!item) return std::unexpected(invalid(at, "expected the typed group field to be a sequence"));
  TypedGroup group;
  // Messages of one registry share a few shapes of the group's item (equal
  // items, mostly the same fields): each shape's member paths are found once.
  struct MemberPaths {
    std::optional<Field> item;
    MemberPathList paths;
  };
  struct Shapes {
    std::array<MemberPaths, 8> slots;
    std::size_t next = 0;
  };
  // One cache per thread, allocated on first use, so lookups need no lock. It holds eight item
  // shapes; a pointer to a slot's paths stays valid, but its contents change when the slot is
  // reused.
  thread_local std::unique_ptr<Shapes> shapes;
  if (!shapes) shapes = std::make_unique<Shapes>();
  MemberPaths* hit = nullptr;
  for (MemberPaths& slot : shapes->slots)
    if (slot.item && *slot.item == *item) {
      hit = &slot;
      break;
    }
  if (!hit) {
    // On a miss the slots are replaced in rotation: the ninth distinct shape overwrites slot 0,
    // whether or not that shape was used recently.
    hit = &shapes->slots[shapes->next];
    shapes->next = (shapes->next + 1) % shapes->slots.size();
    std::span<const Field> members = item->dtype().struct_fields();
    for (std::size_t t = 0; t < kTypedTags.size(); ++t) hit->paths[t] = find_field_path_by_tag(members, kTypedTags[t]);
    hit->item = *item;
  }
  group.paths = &hit->paths;
  std::optional<Scalar> value = m.value_at(*position);
  if (!value || !plain_sequence(*value))
    return std::unexpected(invalid(at, "expected the typed group value to be a sequence"));
  group.value = std::move(*value);
  // A mismatch is an error rather than a truncation, because reading on would attach the prices of
  // one occurrence to the text facts of another.
  if (group.occurrences().size() != wire_count)
    return std::unexpected(invalid(at, "typed group has " + std::to_string(group.occurrences().size()) +
                                           " entries but the FIX tree has " + std::to_string(wire_count)));
  return group;
}

}  // namespace

// ---- Entry facts ------------------------------------------------------------------------

const std::optional<std::string>& EntryFacts::at(int32_t tag) const {
  // A tag outside the table needs something to refer to, since the result is a reference; one
  // shared empty value serves. For a tag in the table the reference points into this object and
  // lives only as long as it does.
  static const std::optional<std::string> kNone;
  std::optional<std::size_t> i = entry_fact_slot(tag);
  return i ? slots[*i] : kNone;
}

namespace {
// The slot of every tag up to the largest of the table (-1: none), so a
// lookup is one load rather than a scan.
constexpr int32_t kLargestFactTag = *std::max_element(kEntryFactTags.begin(), kEntryFactTags.end());
// Built at compile time from kEntryFactTags, so a tag added there gets its slot without a change
// here. Slots are stored as signed bytes with -1 for none, which limits the table to 128 tags.
constexpr auto kFactSlotOfTag = [] {
  std::array<int8_t, kLargestFactTag + 1> slots{};
  slots.fill(-1);
  for (std::size_t i = 0; i < kEntryFactTags.size(); ++i) slots[std::size_t(kEntryFactTags[i])] = int8_t(i);
  return slots;
}();
}  // namespace

std::optional<std::size_t> entry_fact_slot(int32_t tag) noexcept {
  // The range test comes before the load because tags arrive from messages and may be negative or
  // larger than the table.
  if (tag < 0 || tag > kLargestFactTag) return std::nullopt;
  const int8_t slot = kFactSlotOfTag[std::size_t(tag)];
  return slot < 0 ? std::nullopt : std::optional<std::size_t>(std::size_t(slot));
}

// Copies the inheritable slots even when the message's slot is empty, so it would erase a fact the
// entry already holds. It has to run before overlay_entry_facts, which then puts the entry's own
// facts on top.
void inherit_entry_facts(EntryFacts& entry, const EntryFacts& message) {
  for (std::size_t i = 0; i < kEntryFactTags.size(); ++i)
    if (kEntryFactInherited[i]) entry.slots[i] = message.slots[i];
}

// Only filled slots replace the base, so an absent fact leaves the inherited one in place. If the
// message states one symbol and the entry another, the entry's wins; if the entry states none, the
// message's stays.
void overlay_entry_facts(EntryFacts& base, EntryFacts own) {
  for (std::size_t i = 0; i < kEntryFactTags.size(); ++i)
    if (own.slots[i]) base.slots[i] = std::move(own.slots[i]);
}

// Searches depth first and returns the member indexes from the outside in: a tag on the second
// member of the third field gives {2, 1}. The first match wins, and a field whose own tag cannot
// be read is still searched inside.
std::optional<std::vector<std::size_t>> find_field_path_by_tag(std::span<const Field> fields, int32_t tag) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (Result<TagIdentity> t = require_fix_tag(fields[i]); t && t->tag == tag) return std::vector<std::size_t>{i};
    std::span<const Field> inner = fields[i].dtype().struct_fields();
    if (inner.empty()) continue;
    if (auto path = find_field_path_by_tag(inner, tag)) {
      // The recursive call returns a path relative to the inner struct, so the outer index goes in
      // front.
      path->insert(path->begin(), i);
      return path;
    }
  }
  return std::nullopt;
}

// Follows a path of member indexes through nested sequences. A missing path, an index past the end
// or a step into something that is not a sequence gives nothing, which readers treat like an
// unstated value, not like an error.
std::optional<Scalar> value_at_path(std::span<const Scalar> values, const std::optional<std::vector<std::size_t>>& path) {
  if (!path || path->empty() || (*path)[0] >= values.size()) return std::nullopt;
  const Scalar* at = &values[(*path)[0]];
  for (std::size_t k = 1; k < path->size(); ++k) {
    if (!plain_sequence(*at)) return std::nullopt;
    std::span<const Scalar> items = at->serie_items();
    if ((*path)[k] >= items.size()) return std::nullopt;
    at = &items[(*path)[k]];
  }
  return *at;
}

// Converts a date or time to a whole count of the asked unit. Absent and null values succeed with
// an empty result; a value that is present but cannot be expressed exactly is an error. The path
// only serves the error text, so it may be empty on a first try.
Result<std::optional<int64_t>> temporal_in_unit(const std::optional<Scalar>& value, datatype::TimeUnit unit,
                                                std::string_view path) {
  if (!value || value->is_null()) return std::optional<int64_t>();
  auto fail = [&]() -> Result<std::optional<int64_t>> {
    return std::unexpected(invalid(path, std::string("expected a temporal value exactly representable as ") +
                                             (unit == datatype::TimeUnit::Day ? "d" : "ns") + ", got " +
                                             value_debug(*value)));
  };
  if (!scalar::is_temporal_count_kind(value->kind())) {
    // A dictionary that types the field as text still states the FIX
    // spelling of a date (YYYYMMDD) or a time of day (HH:MM:SS[.fff]):
    // read it as such rather than refuse the message.
    std::optional<std::string_view> text = scalar::scalar_text(*value);
    if (!text) return fail();
    static const Field kDate = field::new_field("date", *datatype::parse_datatype("date"), true);
    static const Field kClock = field::new_field("time", *datatype::parse_datatype("time(9)"), true);
    Result<Scalar> read = read_wire_value(unit == datatype::TimeUnit::Day ? kDate : kClock, *text);
    if (!read || !scalar::is_temporal_count_kind(read->kind())) return fail();
    // The value read from the text is now of a temporal kind, so this call takes the branch below
    // and the recursion goes one level deep. Its error is replaced by fail() so that the message
    // quotes the original text.
    Result<std::optional<int64_t>> count = temporal_in_unit(std::move(*read), unit, path);
    if (!count) return fail();
    return count;
  }
  const scalar::TemporalValue t = value->temporal();
  if (t.unit == unit) return std::optional<int64_t>(t.count);
  std::optional<int64_t> from = nanos_per(t.unit), to = nanos_per(unit);
  if (!from || !to) return fail();
  // The product is formed in 128 bits because a 64-bit count times the nanoseconds of a day can
  // exceed 64 bits. For example, 34200000 milliseconds become 34200000000000 nanoseconds, and the
  // same value asked for in days is refused below, since it is not a multiple of a day.
  const int128 ns = int128(t.count) * *from;
  if (ns % *to != 0) return fail();
  const int128 q = ns / *to;
  if (q > INT64_MAX || q < INT64_MIN) return fail();
  return std::optional<int64_t>(int64_t(q));
}

Result<std::optional<int128>> entry_exact_decimal(const std::optional<Scalar>& typed,
                                                  const std::optional<std::string>& text, std::string_view path) {
  // A typed value decides alone: if it cannot be read exactly, the result is an error and the text
  // is not tried as a fallback. The text counts only when the typed value is absent or null, and
  // with neither the result is an empty success.
  if (typed && !typed->is_null()) {
    std::optional<int128> v = decimal18_of_scalar(*typed);
    if (!v) return std::unexpected(invalid(path, "expected an exact decimal, got " + value_debug(*typed)));
    return v;
  }
  if (!text) return std::optional<int128>();
  std::optional<int128> v = decimal18_of_text(*text);
  if (!v) return std::unexpected(invalid(path, "expected an exact decimal, got " + quoted(*text)));
  return v;
}

namespace {

Result<std::optional<int64_t>> message_level_temporal(const FixMsg& m, int32_t tag, datatype::TimeUnit unit) {
  const std::string_view path = tag == 272 ? "$.MDEntryDate(272)" : "$.MDEntryTime(273)";
  std::optional<std::size_t> position;
  for (const auto& [t, at] : m.tag_index()) {
    if (t != tag) continue;
    if (position) return std::optional<int64_t>();  // stated more than once: the index answers nothing
    position = at;
  }
  // A tag found nowhere passes an empty value on, which temporal_in_unit answers with an empty
  // success.
  return temporal_in_unit(position ? m.value_at(*position) : std::nullopt, unit, path);
}

// The market-data facts of a book message's content, read in one walk: the
// message's own (every entry but the entries group) and each occurrence's.
// A top-level entry carrying the group's counter tag that is no group
// (a count field, a value stated several times) still counts as the group:
// what it holds counts as its occurrences, stating no facts.
class MarketFactsSink {
 public:
  // Facts go to wherever into_ points: the message's slots at the top level, one occurrence's
  // slots inside the group, and nowhere while it is null. The sink keeps a pointer to the caller's
  // slots, which must outlive it.
  explicit MarketFactsSink(EntryFacts& message) : into_(&message), message_(&message) {}
  // The top-level entries carrying the group's tag.
  std::size_t groups = 0;
  std::vector<EntryFacts> occurrences;

  void reserve(std::size_t) {}
  void leaf(int32_t tag, const Field&, const Scalar& value) {
    if (level_ == 0 && tag == 268) {
      if (entry_text(value)) ++groups;
      return;
    }
    if (component_ && entry_text(value)) stated();
    std::optional<std::size_t> i = entry_fact_slot(tag);
    // The first value of a tag wins, so slots the caller filled before the walk are not
    // overwritten. A null into_ drops facts that belong neither to the message nor to an
    // occurrence.
    if (!i || !into_ || into_->slots[*i]) return;
    if (std::optional<std::string_view> text = scalar::scalar_text(value)) {
      if (!text->empty()) into_->slots[*i].emplace(*text);
    } else if (std::optional<std::string> wire = entry_text(value); wire && !wire->empty()) {
      into_->slots[*i] = std::move(wire);
    }
  }
  void repeated(int32_t tag, const Field&, std::span<const Scalar> values) {
    // Nulls are not counted, so a repeated field holding only nulls does not count as a group.
    const std::size_t n = std::ranges::count_if(values, [](const Scalar& v) { return !v.is_null(); });
    if (n == 0) return;
    stated();
    if (level_ == 0 && tag == 268) {
      ++groups;
      // Adds one empty record per stated value, which keeps the number of occurrences available
      // for the comparison in typed_group.
      occurrences.resize(occurrences.size() + n);
    }
  }
  void open_group(int32_t tag, const Field&, std::size_t count) {
    stated();
    if (level_ == 0 && tag == 268) {
      ++groups;
      in_group_ = true;
      occurrences.reserve(occurrences.size() + count);
      // Between the opening of the group and its first item there is no occurrence to fill, so
      // facts are dropped until open_item supplies one.
      into_ = nullptr;
    } else if (std::optional<std::size_t> i = entry_fact_slot(tag); i && into_ && !into_->slots[*i]) {
      // For a nested group whose counter tag is among the facts, the count itself is recorded as
      // text.
      into_->slots[*i] = std::to_string(count);
    }
    ++level_;
  }
  void close_group() {
    if (--level_ == 0) leave_top();
  }
  void open_item(const Field&) {
    // Level 1 within the entries group is the only depth at which an item is an occurrence.
    // Opening the group moves the level from 0 to 1 and opening its item from 1 to 2, so items of
    // nested groups start at level 3 or deeper and keep filling the same occurrence. The pointer
    // is taken anew for each item because adding a record can move the earlier ones.
    if (in_group_ && level_ == 1) into_ = &occurrences.emplace_back();
    ++level_;
  }
  void close_item() {
    // Back at level 1 the occurrence is finished, and into_ must not keep pointing at it when the
    // vector grows for the next one.
    if (--level_ == 1 && in_group_) into_ = nullptr;
  }
  void open_component(int32_t tag, const Field&) {
    if (level_ == 0 && tag == 268) {
      // The component is only remembered here; it counts as a group once something below it states
      // a value. An entirely empty component therefore leaves the group count alone.
      component_ = true;
      into_ = nullptr;
    }
    ++level_;
  }
  void close_component() {
    if (--level_ == 0) leave_top();
  }

 private:
  // Something below a top-level component of the group's tag states a
  // value: the component is an entry, and so counts as the group.
  void stated() {
    if (component_ && level_ > 0) {
      ++groups;
      // Clearing the flag makes the component count once, however many values follow below it.
      component_ = false;
    }
  }
  void leave_top() {
    in_group_ = component_ = false;
    // Facts after the group belong to the message again; without this step they would be dropped.
    into_ = message_;
  }
  EntryFacts* into_;
  EntryFacts* message_;
  uint32_t level_ = 0;
  bool in_group_ = false, component_ = false;
};

// Joins two readings of the entries group: the walk gives the text facts per occurrence and
// typed_group gives typed dates, times and decimals. Exactly one group must be stated.
// Message-level date and time are defaults for occurrences without their own, and a failure in one
// occurrence fails the whole message.
Result<std::vector<MarketDataEntry>> market_data_entries(const FixMsg& m, bool snapshot) {
  EntryFacts message_slots;
  // Tag 262 is filled from the stated facts before the walk starts. Because the sink keeps the
  // first value of a slot, this one takes precedence over what the walk meets at message level.
  if (auto it = m.stated_facts().find(262); it != m.stated_facts().end())
    if (auto t = scalar::scalar_text(it->second); t && !t->empty())
      message_slots.slots[*entry_fact_slot(262)] = std::string(*t);
  MarketFactsSink walked(message_slots);
  content_walk::walk_members(m.children(), m.row().serie_items(), m.child_tags(), walked, 0);
  if (walked.groups > 1)
    return std::unexpected(invalid("$.NoMDEntries(268)", "expected one repeating group, got multiple"));
  if (walked.groups == 0) return std::unexpected(invalid("$.NoMDEntries(268)", "expected a repeating group, got none"));
  const std::vector<EntryFacts>& occurrences = walked.occurrences;
  KS_ASSIGN_OR_RETURN(TypedGroup typed, typed_group(m, occurrences.size()));
  KS_ASSIGN_OR_RETURN(std::optional<int64_t> day, message_level_temporal(m, 272, datatype::TimeUnit::Day));
  KS_ASSIGN_OR_RETURN(std::optional<int64_t> clock, message_level_temporal(m, 273, datatype::TimeUnit::Nanosecond));
  std::vector<MarketDataEntry> out;
  if (occurrences.empty()) {
    // A snapshot without occurrences still says that the book is empty, so it yields one marker
    // carrying the message's facts. An incremental message without occurrences yields an empty
    // list, which is not an error.
    if (snapshot) {
      MarketDataEntry marker;
      marker.date = day;
      marker.time = clock;
      marker.slots = message_slots;
      marker.empty_snapshot = true;
      out.push_back(std::move(marker));
    }
    return out;
  }
  out.reserve(occurrences.size());
  for (std::size_t i = 0; i < occurrences.size(); ++i) {
    MarketDataEntry entry;
    inherit_entry_facts(entry.slots, message_slots);
    // Moving out of the walked records leaves the vector's size unchanged, so the loop bound, read
    // through a reference to the same vector, still holds.
    overlay_entry_facts(entry.slots, std::move(walked.occurrences[i]));
    auto at = [i](std::string_view name, int32_t tag) { return md_entry_member_path(i, name, tag); };
    const Scalar& occurrence = typed.occurrences()[i];
    if (!plain_sequence(occurrence)) return std::unexpected(error_md_entry_not_sequence(i));
    std::span<const Scalar> values = occurrence.serie_items();
    // An entry's paths are spelled only for a refusal: a read that fails is
    // read again with its path.
    auto temporal = [&](std::size_t k, datatype::TimeUnit unit, std::string_view name,
                        int32_t tag) -> Result<std::optional<int64_t>> {
      const std::optional<Scalar> value = value_at_path(values, (*typed.paths)[k]);
      Result<std::optional<int64_t>> read = temporal_in_unit(value, unit, {});
      if (read) return read;
      return temporal_in_unit(value, unit, at(name, tag));
    };
    auto exact = [&](std::size_t k, std::string_view name, int32_t tag) -> Result<std::optional<int128>> {
      const std::optional<Scalar> value = value_at_path(values, (*typed.paths)[k]);
      Result<std::optional<int128>> read = entry_exact_decimal(value, slot(entry.slots, tag), {});
      if (read) return read;
      return entry_exact_decimal(value, slot(entry.slots, tag), at(name, tag));
    };
    KS_ASSIGN_OR_RETURN(entry.date, temporal(0, datatype::TimeUnit::Day, "MDEntryDate", 272));
    // Date and time fall back separately: an entry that states only a time takes the message's
    // date, and the reverse.
    if (!entry.date) entry.date = day;
    KS_ASSIGN_OR_RETURN(entry.time, temporal(1, datatype::TimeUnit::Nanosecond, "MDEntryTime", 273));
    if (!entry.time) entry.time = clock;
    KS_ASSIGN_OR_RETURN(entry.px, exact(2, "MDEntryPx", 270));
    KS_ASSIGN_OR_RETURN(entry.size, exact(3, "MDEntrySize", 271));
    KS_ASSIGN_OR_RETURN(entry.spotrate, exact(4, "MDEntrySpotRate", 1026));
    KS_ASSIGN_OR_RETURN(entry.forwardpoints, exact(5, "MDEntryForwardPoints", 1027));
    entry.index = i;
    out.push_back(std::move(entry));
  }
  return out;
}

// Builds the text that separates one book from another. With symbol EURUSD, request r1 and depth 1
// it is "Symbol=EURUSD|MDReqID=r1|MarketDepth=1". The parts have a fixed order and absent ones are
// left out, so equal facts give equal text; the cross code of each entry begins with it, so
// changing names or order changes identities.
std::string book_scope_of(const EntryFacts& slots, const std::optional<std::string>& ticker) {
  std::string scope;
  const auto& symbol = slot(slots, 55);
  append_key_part(scope, "Symbol", symbol ? *symbol : ticker ? *ticker : std::string("GLOBAL"));
  static constexpr std::array<std::pair<int32_t, std::string_view>, 8> kParts = {{{1021, "MDBookType"},
                                                                                  {1173, "MDSubBookType"},
                                                                                  {1022, "MDFeedType"},
                                                                                  {1500, "MDStreamID"},
                                                                                  {1301, "MarketID"},
                                                                                  {1300, "MarketSegmentID"},
                                                                                  {262, "MDReqID"},
                                                                                  {264, "MarketDepth"}}};
  for (const auto& [tag, name] : kParts)
    if (const auto& v = slot(slots, tag)) append_key_part(scope, name, *v);
  return scope;
}

// Reads an unsigned 32-bit number with an optional plus sign: "+12" gives 12, while "4294967296",
// "-1" and an empty text give nothing. Testing the limit after each digit also keeps the 64-bit
// accumulator from overflowing on long input.
std::optional<uint32_t> position_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view s = *text;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return uint32_t(v);
}

// Three cases: no value leaves the held identifier alone, an empty value removes it, and another
// value replaces or adds it. Identifiers copied from the message or report thus survive unless the
// entry or side states its own.
void set_alt_id(OperationEventData& e, std::string_view key, const std::optional<std::string>& value) {
  if (!value) return;
  auto held = e.altids.find(key);
  if (value->empty()) {
    if (held != e.altids.end()) e.altids.erase(held);
  } else if (held != e.altids.end()) {
    held->second = *value;
  } else {
    e.altids.emplace(std::string(key), *value);
  }
}

// The cross code and its hash; the identities derive from them when the
// item is sealed (every sealing settles them last).
void set_identity_code(OperationEventData& e, std::string code) {
  e.crosscode = std::move(code);
  e.crosshashcode = graph::cross_hashcode(e.crosscode);
}

// Makes one item per entry from a copy of the message's event, then overrides side, state,
// instants, prices and identity from the entry's facts. The first entry that cannot be classified
// fails the whole batch, so no partial book update leaves this function.
Result<std::vector<MarketItem>> book_entry_operations(OperationEventData base, bool snapshot,
                                                      std::vector<MarketDataEntry> entries) {
  std::vector<MarketItem> out;
  out.reserve(entries.size());
  for (std::size_t n = 0; n < entries.size(); ++n) {
    MarketDataEntry& entry = entries[n];
    // Each entry starts from the message's event; the last takes it. The
    // event is made in the operation it becomes.
    MarketOperation op;
    OperationEventData& e = op.event;
    if (n + 1 == entries.size()) e = std::move(base);
    else e = base;
    auto at = [&entry](std::string_view name, int32_t tag) { return md_entry_member_path(entry.index, name, tag); };
    const EntryFacts& s = entry.slots;
    // Computed while the event still has the message's ticker, which stands in when the entry has
    // no symbol. The entry's own symbol replaces the ticker only further down.
    std::string scope = book_scope_of(s, e.ticker);
    if (entry.empty_snapshot) {
      if (const auto& symbol = slot(s, 55)) e.ticker = symbol;
      std::string code = scope;
      // Gives the empty snapshot a code of its own within its scope, such as
      // "Symbol=EURUSD|BookSnapshot=empty", so it does not share an identity with an entry of the
      // same book.
      append_key_part(code, "BookSnapshot", "empty");
      set_identity_code(e, std::move(code));
      e.state = "20NEW";
      graph::BookRecord reset{std::move(e), graph::BookFacts{}};
      reset.book.bookscope = std::move(scope);
      reset.book.mdupdateaction = graph::kSnapshotAction;
      graph::settle_book_record(reset);
      out.emplace_back(std::move(reset));
      continue;
    }
    const auto& type = slot(s, 269);
    uint8_t kind = graph::kQuote;
    if (!type)
      return std::unexpected(
          invalid(at("MDEntryType", 269), "expected 0 (bid), 1 (offer) or 2 (trade), got no value"));
    if (*type == "0" || *type == "1") {
      e.side = *type == "0" ? 1 : 2;
      // A bid or offer that names an OrderID (37) is a single order in the book; without one it is
      // treated as a quote.
      kind = slot(s, 37) ? graph::kOrder : graph::kQuote;
    } else if (*type == "2") {
      kind = graph::kExecution;
      // A trade entry has no side of its own, so it is 0 unless tag 54 holds a readable side. An
      // unreadable side is not an error here, unlike in sided_execution.
      e.side = 0;
      if (const auto& side = slot(s, 54))
        if (auto code = security_code::side_from_text(*side)) e.side = *code;
    } else {
      return std::unexpected(
          invalid(at("MDEntryType", 269), "expected 0 (bid), 1 (offer) or 2 (trade), got " + quoted(*type)));
    }
    uint8_t action = graph::kSnapshotAction;
    if (snapshot) {
      e.state = "20NEW";
    } else {
      const auto& text = slot(s, 279);
      if (!text)
        return std::unexpected(
            invalid(at("MDUpdateAction", 279), "expected an incremental action from 0 through 5, got no value"));
      const uint8_t read = parse_md_update_action(*text);
      // parse_md_update_action also knows the word "snapshot" and returns 6 for it; that is not
      // valid within an incremental message and is refused here.
      if (read > 5)
        return std::unexpected(invalid(at("MDUpdateAction", 279),
                                       "expected an incremental action from 0 through 5, got " + quoted(*text)));
      action = read;
      // Action 0 opens an entry, 1 and 5 replace one, and the remaining 2, 3 and 4 remove it.
      e.state = action == 0 ? "20NEW" : (action == 1 || action == 5) ? "70REPLACED" : "90CANCELED";
    }
    // An entry without a time keeps the message's instants, even if it states a date. With a time
    // but no date, the day is taken from the event's current instant.
    if (entry.time) {
      // The negative branch rounds down instead of toward zero. One nanosecond before the epoch
      // belongs to day -1, whereas plain division would give day 0 and shift the entry by a day.
      const int64_t day = entry.date ? *entry.date : (e.currunix >= 0 ? e.currunix / kNanosPerDay
                                                                       : -((-e.currunix + kNanosPerDay - 1) / kNanosPerDay));
      // Day and time are joined in 128 bits so that the range test below sees the true value
      // before it is narrowed to 64 bits.
      const int128 instant = int128(day) * kNanosPerDay + *entry.time;
      if (instant > INT64_MAX || instant < INT64_MIN)
        return std::unexpected(invalid(at("MDEntryTime", 273), "market-data entry instant exceeds nanosecond range"));
      const int64_t ns = int64_t(instant);
      // In a snapshot the entry's time says when the order was created or the trade executed, and
      // the event's current instant stays that of the message. In an incremental message the
      // entry's time is the event's current instant, which can put entries out of order and is why
      // the result is sorted at the end.
      if (snapshot) {
        (kind == graph::kExecution ? e.execunix : e.creaunix) = ns;
      } else {
        e.currunix = ns;
        if (kind == graph::kExecution) e.execunix = ns;
      }
    }
    // The key becomes the cross code that links updates of one entry. An identifier is preferred,
    // giving for example "Symbol=EURUSD|MDEntryID=A7"; otherwise entry type plus position or level
    // is used, as in "Symbol=EURUSD|MDEntryType=0|MDPriceLevel=2".
    std::string key = scope;
    const auto& entry_id = slot(s, 278);
    const auto& ref_id = slot(s, 280);
    if (entry_id || ref_id) {
      append_key_part(key, "MDEntryID", entry_id ? *entry_id : *ref_id);
    } else {
      append_key_part(key, "MDEntryType", *type);
      const auto& position = slot(s, 290);
      const auto& level = slot(s, 1023);
      if (position) append_key_part(key, "MDEntryPositionNo", *position);
      if (level) append_key_part(key, "MDPriceLevel", *level);
      if (!position && !level) {
        // Without an identifier, position or level there is nothing to tell which earlier entry a
        // change or delete refers to, so it is refused. Snapshot entries and new ones refer to
        // nothing earlier and may be keyed by price.
        if (!snapshot && action != 0)
          return std::unexpected(invalid(
              at("MDEntryID", 278),
              "expected MDEntryID, MDEntryRefID, MDEntryPositionNo or MDPriceLevel for an anonymous incremental update"));
        const auto& px = slot(s, 270);
        // The price enters the key as text, so "1.10" and "1.1" give different keys although they
        // are the same number. A missing price adds an empty part.
        append_key_part(key, "MDEntryPx", px ? *px : std::string());
      }
    }
    e.price = entry.px;
    e.quantity = entry.size;
    e.spotrate = entry.spotrate;
    e.forwardpoints = entry.forwardpoints;
    if (const auto& symbol = slot(s, 55)) e.ticker = symbol;
    set_identity_code(e, std::move(key));
    set_alt_id(e, "MDENTRYID", entry_id);
    set_alt_id(e, "MDENTRYREFID", ref_id);
    set_alt_id(e, "ORDERID", slot(s, 37));
    op.kind = kind;
    graph::BookFacts book;
    book.mdentrypx = entry.px;
    book.mdentrysize = entry.size;
    // A position that is not an unsigned number is left empty in the book facts, while the key
    // above still holds its text.
    book.mdentrypositionno = position_of(slot(s, 290));
    book.bookscope = std::move(scope);
    book.mdupdateaction = action;
    graph::set_operation_extension(op, std::move(book));
    // Settled in place: the operation moves once, into its item.
    graph::settle_operation(op);
    out.emplace_back(std::move(op));
  }
  auto earlier = [](const MarketItem& a, const MarketItem& b) {
    return graph::effective_instant(a) < graph::effective_instant(b);
  };
  // MarketOperationStream::next refuses an instant that falls, so entries must leave here in
  // order. The sort is stable, which keeps entries of the same instant in message order, and the
  // check first avoids moving items that are already sorted.
  if (!std::is_sorted(out.begin(), out.end(), earlier)) std::stable_sort(out.begin(), out.end(), earlier);
  return out;
}

// ---- Trades -------------------------------------------------------------------------

Result<std::optional<int128>> entry_decimal_of_tag(const Entry& entry, int32_t tag, const std::string& path) {
  std::optional<std::string> text = entry_value(entry, tag);
  if (!text) return std::optional<int128>();
  std::optional<int128> v = decimal18_of_text(*text);
  if (!v) return std::unexpected(invalid(path, "expected an exact decimal, got " + quoted(*text)));
  return v;
}

// An occurrence's digest as 32 lower-case hexadecimal digits: the digest of
// the one-entry list holding it, fed as a message's entries are.
std::string entry_digest_hex(const Entry& entry) {
  const std::array<uint8_t, 16> d = digest_entry_lists(std::array<std::span<const Entry>, 1>{std::span(&entry, 1)});
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (uint8_t b : d) {
    // The high half of the byte goes first, so 0x4b is written "4b".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

// Starts from a copy of the report's event and overrides what the side states for itself. The side
// is mandatory and must be on the bid or the ask; another readable side is refused too. Values and
// identifiers the side leaves out stay as the report has them.
Result<MarketOperation> sided_execution(const Entry& occ, std::size_t i, const OperationEventData& report) {
  auto at = [i](std::string_view name, int32_t tag) { return side_member_path(i, name, tag); };
  std::optional<std::string> side_text = entry_value(occ, 54);
  if (!side_text) return std::unexpected(invalid(at("Side", 54), "expected a bid or ask side, got no value"));
  std::optional<uint8_t> side = security_code::side_from_text(*side_text);
  if (!side) return std::unexpected(invalid(at("Side", 54), "expected a bid or ask side, got " + quoted(*side_text)));
  if (!graph::is_bid_side(*side) && !graph::is_ask_side(*side))
    return std::unexpected(invalid(at("Side", 54), "expected a bid or ask side, got " +
                                                         quoted(security_code::side_name(*side))));
  OperationEventData e = report;
  e.side = *side;
  KS_ASSIGN_OR_RETURN(std::optional<int128> lastqty, entry_decimal_of_tag(occ, 1009, at("SideLastQty", 1009)));
  if (lastqty) e.lastqty = lastqty;
  KS_ASSIGN_OR_RETURN(std::optional<int128> avgpx, entry_decimal_of_tag(occ, 1852, at("SideAvgPx", 1852)));
  if (avgpx) e.avgpx = avgpx;
  if (std::optional<std::string> ccy = entry_value(occ, 1154)) {
    // Accepts up to three visible ASCII characters, without checking them against a list of
    // currencies. Spaces and control characters are refused.
    const bool ok = ccy->size() <= 3 && std::all_of(ccy->begin(), ccy->end(), [](char c) {
                      return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F;
                    });
    if (!ok) return std::unexpected(invalid(at("SideCurrency", 1154), "expected a currency code, got " + quoted(*ccy)));
    e.currency = *ccy;
  }
  static constexpr std::array<std::pair<int32_t, std::string_view>, 9> kIds = {{{1427, "SIDEEXECID"},
                                                                               {1005, "SIDETRADEREPORTID"},
                                                                               {1506, "SIDETRADEID"},
                                                                               {1507, "SIDEORIGTRADEID"},
                                                                               {37, "ORDERID"},
                                                                               {198, "SECONDARYORDERID"},
                                                                               {11, "CLORDID"},
                                                                               {526, "SECONDARYCLORDID"},
                                                                               {41, "ORIGCLORDID"}}};
  for (const auto& [tag, key] : kIds) set_alt_id(e, key, entry_value(occ, tag));
  std::string token;
  // The first identifier found in this order names the execution. The tag keeps equal values of
  // different tags apart, and the length marks where the value ends even if it contains a colon or
  // a bar: execution id X9 gives "1427:2:X9".
  for (int32_t tag : {1427, 1506, 1005, 37, 11})
    if (auto v = entry_value(occ, tag)) {
      token = std::to_string(tag) + ":" + std::to_string(v->size()) + ":" + *v;
      break;
    }
  // A side without an identifier is named by a digest of its content. Two sides with identical
  // content and no identifiers therefore get the same token.
  if (token.empty()) token = "content:" + entry_digest_hex(occ);
  // The side's order identifiers are preferred, and the report's cross code is used only when
  // there are none. With OrderID O-1 the final code starts with "3:O-1|TradeSide=", followed by
  // the side's name and the token.
  std::string reference = report.crosscode;
  for (int32_t tag : {37, 11, 41})
    if (auto v = entry_value(occ, tag)) {
      reference = *v;
      break;
    }
  std::string code = std::to_string(reference.size()) + ":" + reference +
                     "|TradeSide=" + std::string(security_code::side_name(*side)) + "|" + token;
  set_identity_code(e, std::move(code));
  MarketOperation op;
  op.event = std::move(e);
  op.kind = graph::kExecution;
  return op;
}

// Requires exactly one top-level sides group, checks its stated count against the occurrences it
// holds, and makes one execution per occurrence. One bad side refuses the whole trade.
Result<graph::Trade> trade_of_report(const FixMsg& m, OperationEventData report) {
  // The group found below is a pointer into this vector, so the vector has to stay alive and
  // unchanged until the executions are made.
  std::vector<Entry> entries = m.content_entries();
  const Entry* group = nullptr;
  for (const Entry& e : entries)
    if (e.tag == 552) {
      if (group) return std::unexpected(invalid("$.NoSides(552)", "expected one repeating group, got multiple"));
      group = &e;
    }
  if (!group)
    return std::unexpected(invalid("$.NoSides(552)", "expected an actual trade to state its sided executions"));
  std::string_view count = group->value ? std::string_view(*group->value) : std::string_view();
  if (!count.empty() && count[0] == '+') count.remove_prefix(1);
  uint64_t n = 0;
  // An empty count is refused by this test, and a number too large for 64 bits by the conversion
  // that follows.
  const bool digits = !count.empty() && std::all_of(count.begin(), count.end(), [](char c) { return c >= '0' && c <= '9'; });
  const auto read = std::from_chars(count.data(), count.data() + count.size(), n);
  if (!digits || read.ec != std::errc() || read.ptr != count.data() + count.size())
    return std::unexpected(invalid("$.NoSides(552)", "expected a non-negative group count"));
  // The entries state the occurrences the group holds; a count the report
  // stated otherwise survives only as the anomaly its reading left.
  const Field* counter = m.registry() ? m.registry()->field_by_tag(552) : nullptr;
  // Anomalies are matched by field name, so the name must come from the message's registry; the
  // tag number as text stands in when there is no registry or the field is unknown to it.
  const std::string counter_name = counter ? counter->name().to_string() : std::string("552");
  for (const FixAnomaly& anomaly : m.anomalies()) {
    if (anomaly.name != counter_name) continue;
    if (std::optional<std::pair<int64_t, std::size_t>> counts = read_group_count_reason(anomaly.reason)) {
      if (counts->first < 0) return std::unexpected(invalid("$.NoSides(552)", "expected a non-negative group count"));
      // Replaces the count by the one originally stated. If a report stated 3 but held two
      // occurrences, the entry alone would say 2 and agree with itself; with 3 restored, the
      // comparison below refuses it.
      n = static_cast<uint64_t>(counts->first);
      break;
    }
    return std::unexpected(invalid("$.NoSides(552)", "expected a non-negative group count"));  // a count that did not read
  }
  if (n != group->children.size())
    return std::unexpected(invalid("$.NoSides(552)", "expected " + std::to_string(n) + " occurrences, got " +
                                                         std::to_string(group->children.size())));
  std::vector<MarketOperation> executions;
  executions.reserve(group->children.size());
  for (std::size_t i = 0; i < group->children.size(); ++i) {
    KS_ASSIGN_OR_RETURN(MarketOperation op, sided_execution(group->children[i], i, report));
    executions.push_back(std::move(op));
  }
  return graph::build_trade(std::move(report), std::move(executions));
}

}  // namespace

// Accepts one digit from 0 to 5 or an action's name in any ASCII letter case, after trimming white
// space. The position in the name table is the action's number, so its order matters: "Delete"
// gives 2 and "snapshot" gives 6. The digit 6 is not accepted, and other text gives
// kNoUpdateAction.
uint8_t parse_md_update_action(std::string_view text) {
  const std::string_view t = string::trim_unicode_white_space(text);
  if (t.size() == 1 && t[0] >= '0' && t[0] <= '5') return uint8_t(t[0] - '0');
  static constexpr std::array<std::string_view, 7> kNames = {"new",        "change",     "delete",  "deletethru",
                                                             "deletefrom", "overlay",    "snapshot"};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    const std::string_view name = kNames[i];
    if (name.size() != t.size()) continue;
    bool same = true;
    for (std::size_t j = 0; j < t.size() && same; ++j) {
      char c = t[j];
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
      same = c == name[j];
    }
    if (same) return uint8_t(i);
  }
  return kNoUpdateAction;
}

// Appends name=value, with a bar before it when the text already has a part. The three characters
// that carry meaning are escaped in the value, so "a|b=c" becomes "a%7Cb%3Dc" and cannot pass for
// two parts; escaping the percent sign as well keeps a literal "%7C" distinct from an escaped bar.
// The name is written as it is.
void append_key_part(std::string& text, std::string_view name, std::string_view value) {
  if (!text.empty()) text.push_back('|');
  text.append(name);
  text.push_back('=');
  for (char c : value) {
    if (c == '%') text += "%25";
    else if (c == '=') text += "%3D";
    else if (c == '|') text += "%7C";
    else text.push_back(c);
  }
}

std::optional<int128> event_price(const FixMsg& m) { return decimal_tag(m, 44); }

// Tag 38 is preferred, and tag 53 is read when 38 is absent or is not an exact decimal.
std::optional<int128> event_quantity(const FixMsg& m) {
  std::optional<int128> q = decimal_tag(m, 38);
  return q ? q : decimal_tag(m, 53);
}

// Copies the message's facts into a new event without changing the message. Numbers that do not
// read exactly stay empty, so this step does not refuse a message. Settling is left to the
// callers, because book entries and trade sides still change the copy first.
graph::OperationEventData market_event(const FixMsg& m) {
  const EventFacts& ev = m.event();
  OperationEventData e;
  e.currunix = ev.currunix;
  e.creaunix = ev.creaunix;
  e.execunix = instant_fact(m, 65062);
  e.recdunix = instant_fact(m, 65063);
  e.exprtime = instant_fact(m, 65053);
  e.prevunix = instant_fact(m, 65021);
  e.snapunix = instant_fact(m, 65025);
  e.curruuid = ev.curruuid;
  e.crossuuid = ev.crossuuid;
  e.crosscode = ev.crosscode.value_or("");
  e.currhashcode = ev.currhashcode;
  e.crosshashcode = ev.crosshashcode;
  e.prevuuid = ev.prevuuid;
  e.seqnum = ev.seqnum;
  e.srcuuids = ev.srcuuids;
  // Sorted after copying, so the order in which the message lists its sources does not carry over
  // to the event.
  graph::sort_identities(e.srcuuids);
  e.state = ev.state;
  // An unstated currency becomes XXX, the ISO 4217 code for no currency, rather than an empty
  // text.
  e.currency = ev.currency.empty() ? std::string("XXX") : ev.currency;
  e.unit = ev.unit.value_or("");
  e.side = ev.side;
  e.ticker = ev.ticker;
  graph::cache_cfi_code(e, ev.cficode ? std::optional<std::string_view>(*ev.cficode) : std::nullopt);
  e.miccode = ev.miccode;
  e.tif = ev.tif;
  e.tradable = ev.tradable;
  e.accountids = ev.accountids;
  e.userids = ev.userids;
  e.altids = ev.altids;
  for (const auto& [source, code] : ev.securityids) e.securityids.emplace_back(source, code);
  e.metadata = m.metadata();
  e.price = event_price(m);
  e.quantity = event_quantity(m);
  e.prevpx = ev.prevpx;
  e.prevqty = ev.prevqty;
  e.lastpx = decimal_tag(m, 31);
  e.lastqty = decimal_tag(m, 32);
  e.avgpx = decimal_tag(m, 6);
  e.cumqty = decimal_tag(m, 14);
  e.leavesqty = decimal_tag(m, 151);
  e.bid = lane_of(m, 132, 134, 188, 189);
  e.ask = lane_of(m, 133, 135, 190, 191);
  // A one-sided quote takes its side and its lane's facts; the lane of the
  // side is completed from the event's own.
  graph::price_from_quote_side(e);
  return e;
}

// Decides whether a message enters the stream at all; what is rejected here is skipped without an
// error. An AE report is admitted by its type alone, so one that is not an actual execution goes
// on to classify_market_message, which answers it with an error.
bool is_market_admitted(const FixMsg& m) {
  const std::optional<int32_t> cat = m.event().msgcat;
  if (!known_msgcat(cat)) return false;
  const std::string_view symbol = msgcat_symbol(cat);
  if (symbol == "ORDR" || symbol == "QUOT") return true;
  if (symbol == "EXEC") return is_actual_execution(m);
  if (symbol == "BOOK") return m.msgtype() == "W" || m.msgtype() == "X";
  if (symbol == "TRAD") return m.msgtype() == "AE";
  return false;
}

// Turns one message into its items: a trade, a single operation, or a list of book entries that
// may be empty. Called directly, it answers an unsuitable message with an error where the stream
// would skip most of them.
Result<std::vector<MarketItem>> classify_market_message(const FixMsg& m) {
  const std::optional<int32_t> cat = m.event().msgcat;
  if (!known_msgcat(cat))
    return std::unexpected(invalid("$.MsgType(35)", "expected a market message category, got " + quoted(m.msgtype())));
  const std::string_view symbol = msgcat_symbol(cat);
  std::vector<MarketItem> out;
  // Trades are handled first because they are built from their sides and do not take the
  // single-operation path below.
  if (symbol == "TRAD" && m.msgtype() == "AE" && is_actual_execution(m)) {
    KS_ASSIGN_OR_RETURN(graph::Trade trade, trade_of_report(m, market_event(m)));
    out.emplace_back(std::move(trade));
    return out;
  }
  const bool execution = symbol == "EXEC" && is_actual_execution(m);
  if (symbol == "ORDR" || symbol == "QUOT" || execution) {
    MarketOperation op;
    op.event = market_event(m);
    op.kind = symbol == "ORDR" ? graph::kOrder : symbol == "QUOT" ? graph::kQuote : graph::kExecution;
    graph::settle_operation(op);
    out.emplace_back(std::move(op));
    return out;
  }
  if (symbol == "BOOK" && (m.msgtype() == "W" || m.msgtype() == "X")) {
    const bool snapshot = m.msgtype() == "W";
    KS_ASSIGN_OR_RETURN(std::vector<MarketDataEntry> entries, market_data_entries(m, snapshot));
    return book_entry_operations(market_event(m), snapshot, std::move(entries));
  }
  return std::unexpected(invalid("$.MsgType(35)", "expected ORDR, QUOT, an actual EXEC/TRAD, W or X, got " +
                                                      quoted(m.msgtype()) + " (" + std::string(symbol) + ")"));
}

// Answers the next queued item, or pulls messages until one yields items. Nothing is answered at
// the end and on each call after it; an error is answered once, and later calls then find the
// stream stopped.
std::optional<Result<MarketItem>> MarketOperationStream::next() {
  for (;;) {
    if (stopped_) return std::nullopt;
    if (at_ < pending_.size()) {
      // Checked where it waits, then moved out once.
      MarketItem& item = pending_[at_++];
      const int64_t instant = graph::effective_instant(item);
      // Equal instants pass; only a step backwards is refused. The last instant is kept across
      // messages, so the order holds for the whole stream and not just within one batch.
      if (last_ && instant < *last_) {
        stopped_ = true;
        // This destroys the item being looked at, so the error text uses the instant copied
        // beforehand. The same holds for the second check below.
        pending_.clear();
        return Result<MarketItem>(std::unexpected(
            invalid("$.operations", "expected nondecreasing effective timestamps, got " + std::to_string(instant) +
                                        " after " + std::to_string(*last_))));
      }
      // An instant without a UUIDv7 leaves identities that other elements
      // share: the item is refused rather than stored under them.
      const int64_t currunix = graph::item_event(item).currunix;
      if (!graph::event_identity(currunix, 0, 0, 0)) {
        stopped_ = true;
        pending_.clear();
        return Result<MarketItem>(std::unexpected(
            invalid("$.operation.currunix", "expected an instant within the UUIDv7 range, got " +
                                                std::to_string(currunix) + " ns since the epoch")));
      }
      last_ = instant;
      return Result<MarketItem>(std::move(item));
    }
    // The queue is spent at this point, but its moved-out items are still in it; both it and the
    // cursor are reset before a new message is pulled.
    pending_.clear();
    at_ = 0;
    std::optional<Result<HeldMessage>> message = pull_();
    if (!message) {
      stopped_ = true;
      return std::nullopt;
    }
    if (!*message) {
      stopped_ = true;
      return Result<MarketItem>(std::unexpected(std::move(message->error())));
    }
    // Refers into the message held by this pass of the loop, so it must not be used after the pass
    // ends. The classified items are moved to the queue before that.
    const FixMsg& read = (*message)->get();
    if (!is_market_admitted(read)) continue;
    Result<std::vector<MarketItem>> items = classify_market_message(read);
    if (!items) {
      stopped_ = true;
      return Result<MarketItem>(std::unexpected(std::move(items.error())));
    }
    // An incremental message without entries leaves the queue empty, and the loop then simply
    // pulls the next message.
    pending_ = std::move(*items);
  }
}

}  // namespace kestrum::fix
