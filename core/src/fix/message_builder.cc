#include "kestrum/fix/message_builder.h"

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
#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"
#include "kestrum/fix/derivations.h"
#include "kestrum/fix/directions.h"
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
#include "kestrum/string/expected_got.h"
#include "kestrum/string/fold.h"
#include "kestrum/value/canonical/walk.h"
#include "kestrum/value/entry_points.h"

namespace kestrum::fix::message_build {

using datatype::TimeUnit;
using field::new_field;
using string::compare_names_loosely;
using scalar::ScalarKind;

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
    if (entry_name(s) == name) {
      s = &slot_at(entry - 1);
      s->make_field();
      return s;
    }
  }
}

Slot& MessageBuilder::slot_at(std::size_t i) {
  MessageBuilderStore& store = store_.get();
  Slot* entry = store.slots[i];
  if (!is_key(entry)) return *entry;
  const PendingKey& key = key_of(entry);
  Slot& slot = pool().take();
  slot.pending_key = key.key;
  slot.pending_size = static_cast<uint8_t>(key.key_size);
  slot.tag = key.tag();
  slot.known = false;
  slot.values.push_back(Scalar::string(Text::copy_unchecked(key.text())));
  store.slots[i] = &slot;
  return slot;
}

void MessageBuilder::settle_keys() {
  MessageBuilderStore& store = store_.get();
  if (store.keys.empty()) return;
  for (std::size_t i = 0; i < store.slots.size(); ++i)
    if (is_key(store.slots[i])) slot_at(i);
  store.keys.clear();
}

void MessageBuilder::pend(std::string_view key, int32_t tag, std::string_view value) {
  MessageBuilderStore& store = store_.get();
  const std::size_t mask = store.table.size() - 1;
  std::size_t empty_at = slot_name_hash(key) & mask;
  for (;; empty_at = (empty_at + 1) & mask) {
    uint32_t entry = store.table[empty_at];
    if (entry == 0) break;
    if (entry_name(store.slots[entry - 1]) == key) {
      slot_at(entry - 1).values.push_back(Scalar::string(Text::copy_unchecked(value)));
      return;
    }
  }
  // A key stated once whose value lies within reach after it and whose tag
  // is the one it spells (as every bare tag's is).
  const std::ptrdiff_t value_at = value.data() - key.data();
  if (value.size() < (std::size_t(1) << 24) && value_at >= 0 && value_at <= INT32_MAX &&
      PendingKey::tag_of_key(key) == tag) [[likely]] {
    // A frame that states such keys is mostly made of them: room for each
    // pair comes at once, never regrown.
    if (store.keys.empty()) {
      store.keys.reserve(pair_budget_);
      store.slots.reserve(pair_budget_ + 8);
    }
    const std::uintptr_t index = store.keys.size();
    store.keys.push_back(PendingKey{key.data(), static_cast<uint32_t>(value_at), static_cast<uint32_t>(key.size()),
                                    static_cast<uint32_t>(value.size())});
    store.slots.push_back(reinterpret_cast<Slot*>((index << 1) | 1));
    if (store.slots.size() * 2 > store.table.size()) [[unlikely]]
      grow_table();
    else
      store.table[empty_at] = static_cast<uint32_t>(store.slots.size());
    return;
  }
  Slot& slot = pool().take();
  slot.pending_key = key.data();
  slot.pending_size = static_cast<uint8_t>(key.size());
  slot.tag = tag;
  slot.known = false;
  add_slot(slot, empty_at).values.push_back(Scalar::string(Text::copy_unchecked(value)));
}

bool MessageBuilder::may_pend(std::string_view key, std::string_view value) const noexcept {
  if (!pending_fields_ || value.empty() || !is_plain_value(value) || key.empty() || key.size() > 64) return false;
  for (char c : key) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= ' ' || u >= 0x7f || c == '-' || c == '_' || (c >= 'A' && c <= 'Z')) return false;
  }
  return true;
}

void MessageBuilder::grow_table() {
  MessageBuilderStore& store = store_.get();
  auto place = [&](std::size_t index, uint64_t h) {
    const std::size_t mask = store.table.size() - 1;
    std::size_t i = h & mask;
    while (store.table[i] != 0) i = (i + 1) & mask;
    store.table[i] = static_cast<uint32_t>(index + 1);
  };
  // The table is placed again from the slot list: the old one goes first,
  // so the two are never held at once.
  const std::size_t size = store.table.size() * 2;
  std::vector<uint32_t>().swap(store.table);
  store.table.assign(size, 0u);
  for (std::size_t i = 0; i < store.slots.size(); ++i) place(i, slot_name_hash(entry_name(store.slots[i])));
}

Slot& MessageBuilder::slot_for_durable(const Field& field, int32_t tag, bool known) {
  return slot_for_durable(field, slot_name_hash(field.name().view()), tag, known);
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

MemberCell& MessageBuilder::member_cell(Slot& group, Occurrence& occurrence, const Field& field, uint32_t member) {
  for (MemberCell& c : group.occurrences.cells(occurrence))
    if (member_field(group, c).name().view() == field.name().view()) return c;
  MemberCell made;
  made.member = member;
  return group.occurrences.append(occurrence, made);
}

void MessageBuilder::put_member_value(Slot& group, MemberCell& cell, int32_t tag, Scalar value) {
  if (cell.held == MemberCell::Held::Nothing) {
    if (value.is_null()) {
      cell.held = MemberCell::Held::Null;
    } else {
      cell.value_at = group.occurrences.hold(std::move(value));
      cell.held = MemberCell::Held::Value;
    }
    return;
  }
  slot_of_cell(group, cell, tag, true).values.push_back(std::move(value));
}

void MessageBuilder::put_member_text(Slot& group, MemberCell& cell, int32_t tag, std::string_view value,
                                     const std::vector<std::string>& nulls) {
  if (cell.held == MemberCell::Held::Nothing) {
    if (is_null_spelling(value, nulls)) {
      cell.held = MemberCell::Held::Null;
    } else {
      cell.text = value.data();
      cell.size = static_cast<uint32_t>(value.size());
      cell.held = MemberCell::Held::Text;
    }
    return;
  }
  slot_of_cell(group, cell, tag, true).values.push_back(plain_text(value, nulls));
}

Slot& MessageBuilder::slot_of_cell(Slot& group, MemberCell& cell, int32_t tag, bool known) {
  if (cell.in_slot()) return *cell.slot;
  Slot& slot = pool().take();
  slot.borrowed = &member_field(group, cell);
  slot.tag = tag;
  slot.known = known;
  switch (cell.held) {
    case MemberCell::Held::Null:
      slot.values.push_back(Scalar::null());
      break;
    case MemberCell::Held::Text:
      slot.values.push_back(Scalar::string(Text::copy_unchecked(std::string_view(cell.text, cell.size))));
      break;
    case MemberCell::Held::Value:
      slot.values.push_back(std::move(group.occurrences.held(cell.value_at)));
      break;
    default:
      break;
  }
  cell.slot = &slot;
  cell.size = 0;
  cell.held = MemberCell::Held::InSlot;
  return slot;
}

Slot& MessageBuilder::member_slot_durable(Slot& group, Occurrence& occurrence, const Field& field, int32_t tag,
                                          bool known) {
  for (MemberCell& c : group.occurrences.cells(occurrence))
    if (member_field(group, c).name().view() == field.name().view()) return slot_of_cell(group, c, tag, known);
  Slot& slot = pool().take();
  slot.borrowed = &field;
  slot.tag = tag;
  slot.known = known;
  MemberCell made;
  made.slot = &slot;
  made.held = MemberCell::Held::InSlot;
  group.occurrences.append(occurrence, made);
  return slot;
}

Slot& MessageBuilder::member_slot(Slot& group, Occurrence& occurrence, Field field, int32_t tag, bool known) {
  for (MemberCell& c : group.occurrences.cells(occurrence))
    if (member_field(group, c).name().view() == field.name().view()) return slot_of_cell(group, c, tag, known);
  Slot& slot = pool().take();
  slot.owned = std::move(field);
  slot.tag = tag;
  slot.known = known;
  MemberCell made;
  made.slot = &slot;
  made.held = MemberCell::Held::InSlot;
  group.occurrences.append(occurrence, made);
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
      if (auto codes = codec_.index->member_codes_by_place.find(group.borrowed);
          codes != codec_.index->member_codes_by_place.end())
        level.member_codes = &codes->second;
      return;
    }
  level.own_members = group_members_of(group.field());
}

std::optional<Scalar> MessageBuilder::convert_general(const Field& field, int32_t tag, std::string_view value,
                                                      const std::vector<std::string>* nulls) {
  bool clock = tag == 52 || tag == 60;
  if (value.empty() && !clock) return std::nullopt;
  const DataType& t = field.dtype();
  auto null_spelled = [&](std::string_view text) {
    const std::string_view trimmed = trim_ascii(text);
    if (nulls != nullptr) {
      for (const std::string& spelling : *nulls)
        if (spelling.size() == trimmed.size() && equal_ignoring_ascii_case(trimmed, spelling)) return true;
    } else if (std::optional<Text> stated = fix_entry(field, "nulls")) {
      for (const Text& spelling : split_pieces(stated->view()))
        if (!spelling.empty() && equal_ignoring_ascii_case(trimmed, spelling.view())) return true;
    }
    return false;
  };
  if (t.is_binary()) {
    // Bytes are kept as received, unless they spell nothing sent.
    if (null_spelled(value)) return Scalar::null();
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
    // A clock is read as stated (a sequence that is not UTF-8 fails it);
    // any other value is read with its control and replacement characters
    // dropped.
    cleaned_text = clock ? Text::from_lossy(value).to_string() : cleaned_value(value);
    cleaned = cleaned_text;
  }
  // A value read otherwise than stated is named with what was read.
  const bool was_cleaned = !plain && !clock && cleaned != value;
  auto note_cleaned = [&] {
    if (was_cleaned)
      anomalies_.push_back({field.name().to_string(), std::string(kCleanedReason) + std::string(cleaned)});
  };
  if (null_spelled(cleaned)) {
    note_cleaned();
    return Scalar::null();
  }
  // Printable ASCII is valid text: a text field takes it as it stands.
  if (plain && t.tag() == DataTypeKindTag::Utf8String) return Scalar::string(Text::copy_unchecked(cleaned));
  Result<Scalar> read = read_wire_value(field, cleaned);
  if (read) {
    note_cleaned();
    return std::move(*read);
  }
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

bool MessageBuilder::level_route(int32_t tag, std::string_view value) {
  // An open level holding the tag, innermost first; those passed are closed.
  while (!no_level()) {
    Level& level = innermost();
    const GroupMembers& members = level.members();
    auto member = std::find_if(members.begin(), members.end(), [&](const GroupMember& m) { return m.tag == tag; });
    if (member == members.end()) {
      close_level();
      continue;
    }
    Slot& group = *level.group;
    bool delimiter = !members.empty() && members.front().tag == tag;
    bool again = std::find(level.seen.begin(), level.seen.end(), tag) != level.seen.end();
    // A member stated again opens a new occurrence, except in a text
    // record, where the later statement takes the member's place.
    const bool restated = again && record_instances_ && level.occurrence && !delimiter;
    if (!level.occurrence || delimiter || (again && !restated)) {
      level.occurrence = group.occurrences.size();
      group.occurrences.add();
      level.seen.clear();
    }
    if (!restated) level.seen.push_back(tag);
    const Field* member_field = &level.fields[member->member];
    Slot* holder = &group;
    Occurrence* occurrence = &group.occurrences[*level.occurrence];
    std::size_t place = member->member;
    // A member of a component: the component's slot in the occurrence holds
    // its members as its one occurrence, components within it likewise.
    for (std::size_t below : member->within) {
      Slot& component = member_slot_durable(*holder, *occurrence, *member_field, tag_of(*member_field).value_or(0), true);
      if (component.occurrences.empty()) component.occurrences.add();
      holder = &component;
      occurrence = &component.occurrences[0];
      member_field = &occurrence_members(component.field())[below];
      place = below;
    }
    if (is_group_shape(*member_field)) {
      Slot& nested = member_slot_durable(*holder, *occurrence, *member_field, tag, true);
      if (restated) nested.occurrences.clear();
      nested.filled = true;
      open_level(nested);
      return true;
    }
    const std::vector<std::string>* nulls = nullptr;
    const TagDefinition* coded = nullptr;
    if (member->within.empty()) {
      if (level.member_nulls != nullptr) nulls = (*level.member_nulls)[place];
      if (level.member_codes != nullptr) coded = (*level.member_codes)[place];
    } else if (level.shared != nullptr) {
      // A component's member of a group the codec indexed: its spellings
      // and code set by its address.
      if (auto known = codec_.index->member_nulls.find(member_field); known != codec_.index->member_nulls.end())
        nulls = &known->second;
      if (auto known = codec_.index->member_codes.find(member_field);
          known != codec_.index->member_codes.end() && known->second.codeset != nullptr)
        coded = &known->second;
    }
    store_member(*holder, *occurrence, *member_field, static_cast<uint32_t>(place), tag, value, nulls, coded, restated);
    return true;
  }
  return false;
}

void MessageBuilder::store_member(Slot& holder, Occurrence& occurrence, const Field& field, uint32_t place, int32_t tag,
                                  std::string_view value, const std::vector<std::string>* nulls,
                                  const TagDefinition* coded, bool restated) {
  MemberCell& cell = member_cell(holder, occurrence, field, place);
  if (restated) [[unlikely]] {
    if (cell.in_slot()) {
      cell.slot->values.clear();
    } else {
      if (cell.held == MemberCell::Held::Value) holder.occurrences.held(cell.value_at) = Scalar();
      cell.held = MemberCell::Held::Nothing;
    }
  }
  if (coded != nullptr) [[unlikely]] {
    if (std::optional<Scalar> v = read_coded(*coded, field, tag, value, nulls))
      put_member_value(holder, cell, tag, std::move(*v));
  } else if (is_plain_text(field, value, nulls)) [[likely]]
    put_member_text(holder, cell, tag, value, *nulls);
  else if (std::optional<Scalar> v = convert_general(field, tag, value, nulls))
    put_member_value(holder, cell, tag, std::move(*v));
}

void MessageBuilder::open_group(const TagDefinition& group, int32_t tag, std::string_view count) {
  Slot& slot = slot_for_durable(group.field, group.name_hash, tag, true);
  // The count is compared with the occurrences read once the row is built.
  if (slot.filled || slot.count_restated) {
    slot.count_restated = true;
    slot.stated_count.reset();
    slot.count_misstated.clear();
  } else {
    // A decimal count: one sign at most ('+' or '-'), then digits only.
    const bool plus = count.starts_with('+'), minus = count.starts_with('-');
    const std::string_view digits = plus ? count.substr(1) : count;
    const std::size_t first_digit = minus ? 1 : 0;
    int64_t stated = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), stated);
    if (digits.size() > first_digit && digits[first_digit] >= '0' && digits[first_digit] <= '9' &&
        ec == std::errc() && end == digits.data() + digits.size()) [[likely]] {
      slot.stated_count = stated;
      if (minus && stated == 0) slot.count_misstated.assign(count);
    } else {
      read_undecimal_count(slot, tag, count);
    }
    // A large group gets room for the occurrences its decimal count states
    // at once rather than by doubling; each occurrence takes a pair of the
    // frame, so a count past the frame's pairs reserves nothing.
    constexpr int64_t kReservedFrom = 64;
    if (slot.stated_count && stated >= kReservedFrom && static_cast<uint64_t>(stated) <= pair_budget_ &&
        slot.occurrences.empty())
      slot.occurrences.reserve(static_cast<std::size_t>(stated));
  }
  slot.filled = true;
  open_level(slot);
}

std::optional<Scalar> MessageBuilder::read_coded(const TagDefinition& def, const Field& field, int32_t tag,
                                                std::string_view value, const std::vector<std::string>* nulls) {
  // A side or state code the field's code set names reads as that name.
  if (auto coded = def.coded.find(value); coded != def.coded.end()) return coded->second;
  // A name, alias or described name of a code stands for that code.
  CodeAnswer resolved;
  if (!def.values.contains(value)) {
    resolved = codec_.index->code_memo->memo_code_value(&def, def.codeset, value);
    if (resolved) value = *resolved;
    if (auto coded = def.coded.find(value); coded != def.coded.end()) return coded->second;
  }
  return convert(field, tag, value, nulls);
}

void MessageBuilder::coded_or_converted(const TagDefinition& def, int32_t tag, std::string_view value) {
  if (std::optional<Scalar> v = read_coded(def, def.field, tag, value, &def.nulls))
    stated_by_tag(slot_for_durable(def.field, def.name_hash, tag, true)).values.push_back(std::move(*v));
}

namespace {

// The package's own market identifier field (MicCode).
constexpr int32_t kMicCodeTag = 65060;

// Whether a value stated for the market identifier under an alias is an
// ISO 10383 MIC as written: four ASCII capitals or digits, blanks around
// them aside.
bool is_mic_as_written(std::string_view value) noexcept {
  const std::string_view t = trim_ascii(value);
  return t.size() == 4 &&
         std::all_of(t.begin(), t.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

// The value a market identifier stated under an alias reads as: the MIC
// its check found, without the blanks around it.
std::string_view mic_under_alias(int32_t tag, bool aliased, std::string_view value) noexcept {
  return tag == kMicCodeTag && aliased ? trim_ascii(value) : value;
}

// A value as the text of an alias column.
Scalar alias_text(const Scalar& value) {
  if (value.is_null()) return Scalar::null();
  if (scalar::is_string_kind(value.kind())) return value;
  std::optional<std::string> text = entry_text(value);
  return text ? Scalar::string(owned_text(*text)) : Scalar::null();
}

}  // namespace

std::optional<MessageBuilder::KeySpelling> MessageBuilder::key_spelling(const Field& field, std::string_view key) {
  key = trim_ascii(key);
  if (compare_names_loosely(key, field.name().view())) return std::nullopt;
  const std::vector<Text> aliases = fix_names(field);
  for (std::size_t i = 0; i < aliases.size(); ++i)
    if (compare_names_loosely(aliases[i].view(), key)) return KeySpelling{key_column_name(key), static_cast<int32_t>(i)};
  return std::nullopt;
}

Slot& MessageBuilder::alias_column(std::string_view alias, std::string_view field_name) {
  Field column = utf8_field(alias);
  // A name the metadata refuses leaves the column unmarked.
  (void)field::set_metadata_entry(column, "FIX:alias", field_name);
  return slot_for(std::move(column), 0, false);
}

void MessageBuilder::set_aside_spelled(Slot& slot) {
  const std::string alias = std::move(slot.spelling);
  slot.spelling.clear();
  slot.spelling_at = -1;
  std::vector<Scalar> moved = std::move(slot.values).take();
  // Slots keep their places while others are added.
  Slot& column = alias_column(alias, slot.name());
  for (const Scalar& v : moved) column.values.push_back(alias_text(v));
}

bool MessageBuilder::refused_mic(int32_t tag, const std::optional<KeySpelling>& spelling, std::string_view field_name,
                                 std::string_view value) {
  if (tag != kMicCodeTag || !spelling || is_mic_as_written(value)) return false;
  // A market identifier stated under an alias must be a MIC as written;
  // what it states otherwise is kept as text beside the field.
  const std::string stated = Text::from_lossy(value).to_string();
  anomalies_.push_back({spelling->name, "expected an ISO 10383 MIC, got " + stated});
  alias_column(spelling->name, field_name).values.push_back(Scalar::string(owned_text(stated)));
  return true;
}

void MessageBuilder::named_field(const TagDefinition& def, int32_t tag, std::string_view key, std::string_view value) {
  const std::optional<KeySpelling> spelling = key_spelling(def.field, key);
  if (refused_mic(tag, spelling, def.field.name().view(), value)) return;
  value = mic_under_alias(tag, spelling.has_value(), value);
  std::optional<Scalar> v = def.codeset != nullptr ? read_coded(def, def.field, tag, value, &def.nulls)
                                                   : convert(def.field, tag, value, &def.nulls);
  if (v) store_named(slot_for_durable(def.field, def.name_hash, tag, true), def.field, spelling, std::move(*v));
}

void MessageBuilder::store_named(Slot& slot, const Field& field, const std::optional<KeySpelling>& spelling,
                                 Scalar value) {
  const int32_t at = spelling ? spelling->at : -1;
  if (slot.values.empty()) {
    slot.spelling_at = at;
    slot.spelling = spelling ? spelling->name : std::string();
    slot.values.push_back(std::move(value));
    return;
  }
  if (at == slot.spelling_at) {
    slot.values.push_back(std::move(value));
    return;
  }
  if (at < slot.spelling_at) {
    // The field's own name (at -1) or an earlier alias takes the slot.
    set_aside_spelled(slot);
    slot.spelling_at = at;
    slot.spelling = spelling ? spelling->name : std::string();
    slot.values.push_back(std::move(value));
    return;
  }
  alias_column(spelling->name, field.name().view()).values.push_back(alias_text(value));
}


void MessageBuilder::unknown_tag(int32_t tag, std::string_view key, std::string_view value) {
  // A tag the dictionary does not explain is a text column named by its
  // digits, still carrying the tag so lookups and the wire reach it; a data
  // field keeps its bytes.
  auto make = [&] {
    Field field = utf8_field(key_column_name(key), tag);
    if (is_fix_data_tag(tag)) field = field.with_dtype(DataType::of(DataTypeKindTag::Binary));
    return field;
  };
  if (const Field* shared = shared_column(key, tag, make)) {
    if (std::optional<Scalar> v = convert(*shared, tag, value))
      slot_for_durable(*shared, tag, false).values.push_back(std::move(*v));
    return;
  }
  // Printable text under a key of digits reads as it stands.
  if (!is_fix_data_tag(tag) && all_digits(key) && may_pend(key, value)) {
    pend(key, tag, value);
    return;
  }
  Field field = make();
  if (std::optional<Scalar> v = convert(field, tag, value))
    slot_for(std::move(field), tag, false).values.push_back(std::move(*v));
}

void MessageBuilder::name_route(std::string_view key, std::string_view value) {
  close_levels();
  const Field* def = key.find('.') != std::string_view::npos ? codec_.registry->field_by_name_or_path(key)
                                                              : codec_.registry->member_by_name(key);
  if (def && !datatype::is_nested_datatype(def->dtype())) {
    std::optional<int32_t> tag = tag_of(*def);
    if ((tag == 52 || tag == 60) && key.find('.') != std::string_view::npos && !is_valid_utf8(value)) [[unlikely]] {
      // A clock stated under a composed name is taken only where the message
      // states no clock of that tag itself; one that is no text then fails
      // the message (see composed_clock_error).
      if (!composed_clock_error_)
        composed_clock_error_ = ComposedClockError{
            *tag, Error::invalid_record(owned_text("$." + def->name().to_string()),
                                        Text::from_static("expected valid UTF-8 in the composed value"))};
      return;
    }
    const std::optional<KeySpelling> spelling = key_spelling(*def, key);
    if (refused_mic(tag.value_or(0), spelling, def->name().view(), value)) return;
    value = mic_under_alias(tag.value_or(0), spelling.has_value(), value);
    Field field = nonnull_copy(*def);
    // A field reading by a code set reads a name as it does under its tag.
    auto held = tag ? codec_.index->fields.find(*tag) : codec_.index->fields.end();
    const bool coded = held != codec_.index->fields.end() && held->second.codeset != nullptr &&
                       held->second.field.name().view() == def->name().view();
    if (std::optional<Scalar> v = coded ? read_coded(held->second, field, *tag, value, nullptr)
                                        : convert(field, tag.value_or(0), value)) {
      store_named(slot_for(std::move(field), tag.value_or(0), true), *def, spelling, std::move(*v));
    }
    return;
  }
  // BeginString and MsgDirection under their names, where the dictionary
  // has no field of that name, are still tags 8 and 385: the codec's own
  // definitions type them, as they type the facts the line states.
  if (!def && compare_names_loosely(key, codec_.beginstring_field.name().view())) {
    if (std::optional<Scalar> v = convert(codec_.beginstring_field, 8, value))
      slot_for_durable(codec_.beginstring_field, 8, true).values.push_back(std::move(*v));
    return;
  }
  if (const Field& rules = codec_.direction_rules->field();
      !def && (compare_names_loosely(key, rules.name().view()) || compare_names_loosely(key, "msgdirection"))) {
    Field direction = tag_of(rules) == 385 ? nonnull_copy(rules) : nonnull_copy(utf8_field("msgdirection", 385));
    if (std::optional<Scalar> v = convert(direction, 385, value))
      slot_for(std::move(direction), 385, true).values.push_back(std::move(*v));
    return;
  }
  auto make = [&] { return utf8_field(key_column_name(key)); };
  if (const Field* shared = shared_column(key, 0, make)) {
    if (std::optional<Scalar> v = convert(*shared, 0, value))
      slot_for_durable(*shared, 0, false).values.push_back(std::move(*v));
    return;
  }
  // A key that folding leaves as it stands names its column itself;
  // printable text reads as it stands.
  if (may_pend(key, value)) {
    pend(key, 0, value);
    return;
  }
  Field field = make();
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
  auto held = tag != 0 ? codec_.index->fields.find(tag) : codec_.index->fields.end();
  const bool coded = held != codec_.index->fields.end() && held->second.codeset != nullptr &&
                     held->second.field.name().view() == field.name().view();
  std::optional<Scalar> v = coded ? read_coded(held->second, field, tag, value, nullptr) : convert(field, tag, value);
  if (!v) return;
  Slot& slot = slot_for(std::move(field), tag, def != nullptr);
  if (!index_allowed(name, index, slot.values.size())) return;
  while (slot.values.size() <= index) slot.values.push_back(Scalar::null());
  slot.values[index] = std::move(*v);
}

namespace {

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

// What stands between "[" and the next "]" of a path key (Name[...].Member)
// whose bracketed text reads as no occurrence index; none for any other key.
std::optional<std::string_view> unreadable_index(std::string_view key) {
  const std::size_t open = key.find('[');
  if (open == 0 || open == std::string_view::npos) return std::nullopt;
  const std::size_t close = key.find(']', open + 1);
  if (close == std::string_view::npos || close + 2 > key.size() || key[close + 1] != '.') return std::nullopt;
  if (bracketed_number(key)) return std::nullopt;
  return key.substr(open + 1, close - open - 1);
}

// The column of a path key no group takes: its names folded, what stands in
// its brackets kept as stated, so "Parties[-1].PartyID" is never filed as
// the readable "parties[1].partyid".
std::string path_key_column_name(std::string_view stated) {
  std::string out;
  for (std::string_view key = stated; !key.empty();) {
    const std::size_t open = key.find('[');
    const std::size_t close = open == std::string_view::npos ? open : key.find(']', open + 1);
    if (close == std::string_view::npos) {
      out += fold_name(key);
      break;
    }
    out += fold_name(key.substr(0, open));
    out += key.substr(open, close - open + 1);
    key.remove_prefix(close + 1);
  }
  // As for any key: one folding leaves empty, or folds into a tag, names
  // its column as stated.
  if (out.empty() || parse_tag(out)) return std::string(stated);
  return out;
}

std::string index_reason(std::string_view stated) {
  return string::expected_got_message("an occurrence index, a decimal integer from 0 to 18446744073709551615",
                                      quoted(stated));
}

}  // namespace

void MessageBuilder::kept_whole(std::string_view key, std::string reason, std::string_view value) {
  std::string column = path_key_column_name(key);
  anomalies_.push_back({column, std::move(reason)});
  Field field = utf8_field(column);
  if (std::optional<Scalar> v = convert(field, 0, value)) slot_for(std::move(field), 0, false).values.push_back(std::move(*v));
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
  auto whole = [whole_name = name, whole_index = index, whole_rest = rest] {
    return std::string(whole_name) + "[" + std::to_string(whole_index) + "]." + std::string(whole_rest);
  };
  // A path no group of the dictionary takes is kept whole as a text column
  // (a bridge's own statement, for its dot) and named among the anomalies.
  auto unplaced = [&](std::string_view group_name) {
    kept_whole(whole(), string::expected_got_message("a repeating group the dictionary defines", quoted(group_name)),
               value);
  };
  if (!def) {
    unplaced(name);
    return;
  }
  auto member_of = [](const Field& group_field, std::string_view member) -> const Field* {
    std::span<const Field> members = group_field.dtype().item_field()->dtype().struct_fields();
    for (const Field& m : members)
      if (m.name().view() == member) return &m;
    for (const Field& m : members)
      if (compare_names_loosely(m.name().view(), member)) return &m;
    return nullptr;
  };
  // Every nested group the path names is checked before any occurrence is
  // made, so a path that cannot be placed leaves the groups as they were.
  {
    const Field* at = def;
    std::string_view left = rest;
    for (uint32_t depth = 0;; ++depth) {
      if (std::optional<std::string_view> unread = unreadable_index(left)) {
        // A nested step whose index does not read places nothing: the
        // whole key is kept, as at the front of a key.
        kept_whole(whole(), index_reason(*unread), value);
        return;
      }
      std::optional<OccurrenceKey> next = occurrence_key(left);
      if (!next || next->after.size() <= 1 || next->after.front() != '.') break;
      const Field* nested = depth < kMaxReferenceDepth ? member_of(*at, next->name) : nullptr;
      if (!nested || !is_group_shape(*nested)) {
        unplaced(next->name);
        return;
      }
      at = nested;
      left = next->after.substr(1);
    }
  }
  Slot* group = &slot_for(nonnull_copy(*def), counter_of(*def).value_or(0), true);
  for (uint32_t depth = 0;; ++depth) {
    if (depth > kMaxReferenceDepth || !index_allowed(name, index, group->occurrences.size())) return;
    group->filled = true;
    while (group->occurrences.size() <= index) group->occurrences.add();
    Occurrence& occurrence = group->occurrences[index];
    auto find_member = [&](std::string_view member) { return member_of(group->field(), member); };
    std::optional<OccurrenceKey> next = occurrence_key(rest);
    if (next && next->after.size() > 1 && next->after.front() == '.') {
      const Field* nested = find_member(next->name);
      if (!nested || !is_group_shape(*nested)) {
        unplaced(next->name);
        return;
      }
      group = &member_slot_durable(*group, occurrence, *nested, counter_of(*nested).value_or(0), true);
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
      member_slot(*group, occurrence, std::move(field), tag, member != nullptr).values.push_back(std::move(*v));
    return;
  }
}

void MessageBuilder::apply_keyed(std::string_view raw_key, std::string_view raw_value) {
  Text key_text = Text::from_lossy(raw_key);
  std::string_view key = key_text.view();
  while (!key.empty() && is_ascii_space(key.front())) key.remove_prefix(1);
  while (!key.empty() && is_ascii_space(key.back())) key.remove_suffix(1);
  if (key.empty()) return;
  // A key the reading left as stated stays in the frame's bytes, which a
  // pending slot names.
  if (key_text.view() == raw_key) key = raw_key.substr(static_cast<std::size_t>(key.data() - key_text.view().data()), key.size());
  if (std::optional<OccurrenceKey> occ = occurrence_key(key)) {
    if (occ->after.size() > 1 && occ->after.front() == '.') path_store(occ->name, occ->index, occ->after.substr(1), raw_value);
    else indexed(occ->name, occ->index, raw_value);
    return;
  }
  if (std::optional<std::string_view> index = unreadable_index(key)) {
    // Name[x].Member names no occurrence: the key is kept whole as a text
    // column (a bridge's own statement, for its dot), and said so. Read as
    // a name, its path would reach the member and state it outside its group.
    kept_whole(key, index_reason(*index), raw_value);
    return;
  }
  if (std::optional<int32_t> tag = parse_tag(key); tag && decimal_tag(key)) {
    tag_route(*tag, key, raw_value);
    return;
  }
  name_route(key, raw_value);
}

void MessageBuilder::read_undecimal_count(Slot& slot, int32_t tag, std::string_view count) {
  const TagDefinition* counter = codec_.index->field_of(tag);
  if (counter == nullptr || datatype::is_nested_datatype(counter->field.dtype())) return;
  // A count that is no decimal is read as its counter field reads any
  // value: one that does not read is named among the anomalies (the
  // group's count is then what it holds); one that reads as an integer
  // (" 3") is named as stated, since a group count is digits alone.
  std::optional<Scalar> read = convert_general(counter->field, tag, count, &counter->nulls);
  if (!read || !scalar::is_integer_kind(read->kind()) || read->kind() == ScalarKind::UInt128) return;
  const auto value = read->as_i128();
  if (value < INT64_MIN || value > INT64_MAX) return;
  slot.stated_count = static_cast<int64_t>(value);
  slot.count_misstated.assign(count);
}

}  // namespace kestrum::fix::message_build
