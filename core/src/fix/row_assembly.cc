#include "kestrum/fix/codec.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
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
#include "kestrum/datatype/version.h"
#include "kestrum/error/rep.h"
#include "kestrum/error/try.h"
#include "kestrum/fix/derivations.h"
#include "kestrum/fix/latest_form.h"
#include "kestrum/fix/message_builder.h"
#include "kestrum/fix/message_internal.h"
#include "kestrum/fix/named_groups.h"
#include "kestrum/fix/pair_walks.h"
#include "kestrum/fix/fixml.h"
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

std::string group_count_reason(int64_t stated, std::size_t held) {
  return "states " + std::to_string(stated) + ", the group holds " + std::to_string(held);
}

std::optional<std::pair<int64_t, std::size_t>> read_group_count_reason(std::string_view reason) {
  constexpr std::string_view kStates = "states ", kHolds = ", the group holds ";
  if (!reason.starts_with(kStates)) return std::nullopt;
  reason.remove_prefix(kStates.size());
  const std::size_t cut = reason.find(kHolds);
  if (cut == std::string_view::npos) return std::nullopt;
  const std::string_view stated_text = reason.substr(0, cut), held_text = reason.substr(cut + kHolds.size());
  int64_t stated = 0;
  std::size_t held = 0;
  auto [s_end, s_ec] = std::from_chars(stated_text.data(), stated_text.data() + stated_text.size(), stated);
  auto [h_end, h_ec] = std::from_chars(held_text.data(), held_text.data() + held_text.size(), held);
  if (s_ec != std::errc() || s_end != stated_text.data() + stated_text.size() || h_ec != std::errc() ||
      h_end != held_text.data() + held_text.size())
    return std::nullopt;
  // A count stated "-0" is no count: it reads as one that did not read.
  if (stated == 0 && stated_text.starts_with('-')) return std::nullopt;
  return std::pair{stated, held};
}

namespace {

using datatype::DataTypeKindTag;
using datatype::TimeUnit;
using field::new_field;
using string::compare_names_loosely;
using string::equal_ignoring_ascii_case;
using scalar::ScalarKind;
using namespace codec_text;
using namespace message_build;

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
Error nested_too_deep(const Field& field) {
  return Error::invalid_record(owned_text("$." + field.name().to_string()),
                               Text::from_static("expected groups nested at most 64 deep"));
}

Result<std::pair<Field, Scalar>> assemble_slot(Slot& slot, std::vector<FixAnomaly>& anomalies, uint32_t depth,
                                               SlotPool* pool = nullptr) {
  if (depth > kMaxReferenceDepth) return std::unexpected(nested_too_deep(slot.field()));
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
    // A member read by itself: lent its field, holding at most one value.
    auto plain = [&](const MemberCell& member) {
      if (depth + 1 > kMaxReferenceDepth) return false;
      if (!member.in_slot()) return true;
      const Slot& own = *member.slot;
      return own.occurrences.empty() && !own.filled && own.values.size() <= 1;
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
    SlotOccurrences& held = slot.occurrences;
    // The fields of the members held in place.
    const std::span<const Field> member_fields = occurrence_members(slot.field());
    // A component within an occurrence holds its members as its one
    // occurrence: it becomes one struct of the members it stated, and null
    // when every one of them is null.
    const bool component = slot.field().dtype().tag() == DataTypeKindTag::Struct;
    auto finish = [&](Field list, std::vector<Scalar> values) -> std::pair<Field, Scalar> {
      if (!component) return std::pair{std::move(list), scalar::serie_scalar_from_values(std::move(values))};
      Field out = slot.field().with_dtype(list.dtype().item_field()->dtype());
      out.set_nullable(true);
      Scalar value = values.empty() ? Scalar::null() : std::move(values.front());
      if (!value.is_null()) {
        std::span<const Scalar> members = value.serie_items();
        if (std::all_of(members.begin(), members.end(), [](const Scalar& m) { return m.is_null(); }))
          value = Scalar::null();
      }
      return std::pair{std::move(out), std::move(value)};
    };
    auto field_of = [&](const MemberCell& cell) -> const Field& {
      return cell.in_slot() ? cell.slot->field() : member_fields[cell.member];
    };
    // The value of a member held in place, taken.
    auto take_value = [&](MemberCell& cell) {
      switch (cell.held) {
        case MemberCell::Held::Text:
          return Scalar::string(Text::copy_unchecked(std::string_view(cell.text, cell.size)));
        case MemberCell::Held::Value:
          return std::move(held.held(cell.value_at));
        default:
          return Scalar();
      }
    };
    bool one_shape = std::all_of(held.begin(), held.end(), [&](const Occurrence& occurrence) {
      for (const MemberCell& member : held.cells(occurrence))
        if (!plain(member)) return false;
      return true;
    });
    for (std::size_t o = 0; one_shape && o < held.size(); ++o)
      for (const MemberCell& member : held.cells(held[o])) {
        MemberField field;
        field.lent = &field_of(member);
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
      // A member's value into its place in the occurrence's struct.
      auto take_member = [&](MemberCell& cell, uint32_t at, std::vector<Scalar>& members) {
        if (!cell.in_slot()) {
          members[*place_of(field_of(cell).name().view())] = take_value(cell);
          if (large) held.spend(at);
          return;
        }
        Scalar value;
        Slot* member = cell.slot;
        if (!member->values.empty()) value = std::move(member->values[0]);
        members[*place_of(member->field().name().view())] = std::move(value);
        if (large) {
          // A member that lends a field the builder does not own is read
          // no more.
          if (pool != nullptr && !member->owned) pool->spend(*member);
          else member->values.release();
          held.spend(at);
        }
      };
      const std::size_t count = held.size();
      // A large group read in order (each occurrence's cells follow the
      // last one's, none empty), the common case, is read through its cells
      // alone: its occurrences go before the row is made.
      bool in_order = large;
      uint32_t expected = 0;
      for (std::size_t o = 0; in_order && o < count; ++o) {
        in_order = !held[o].empty();
        const SlotOccurrences::Cells cells = held.cells(held[o]);
        for (auto c = cells.begin(); in_order && c != cells.end(); ++c) in_order = c.place() == expected++;
      }
      in_order = in_order && expected == held.cell_count();
      std::vector<Scalar> values;
      if (in_order) {
        for (const Occurrence& occurrence : held) held.cell(occurrence.first).opens = true;
        held.drop_occurrences();
        values.reserve(count);
        const uint32_t cells = expected;
        for (uint32_t at = 0; at < cells;) {
          std::vector<Scalar> members(united.size(), Scalar::null());
          do {
            take_member(held.cell(at), at, members);
            ++at;
          } while (at < cells && !held.cell(at).opens);
          values.push_back(scalar::serie_scalar_from_values(std::move(members)));
        }
        return finish(std::move(list), std::move(values));
      }
      values.reserve(count);
      for (Occurrence& occurrence : held) {
        if (occurrence.empty()) {
          values.push_back(Scalar::null());
          continue;
        }
        std::vector<Scalar> members(united.size(), Scalar::null());
        const SlotOccurrences::Cells cells = held.cells(occurrence);
        for (auto c = cells.begin(); c != cells.end();) {
          MemberCell& cell = *c;
          const uint32_t at = c.place();
          ++c;
          take_member(cell, at, members);
        }
        values.push_back(scalar::serie_scalar_from_values(std::move(members)));
      }
      return finish(std::move(list), std::move(values));
    }
    // Members of nested shapes, or read in more than one: placed as met,
    // their values held as cells until every occurrence is read.
    rows.members.erase(rows.members.begin() + static_cast<std::ptrdiff_t>(mark.members_at), rows.members.end());
    position.clear();
    // Room for every cell and end at once (doubling still, so nested groups
    // appending in turn stay linear): a large group's rows hold no slack.
    {
      const std::size_t member_cells = held.cell_count();
      auto room = [](auto& items, std::size_t more) {
        std::size_t need = items.size() + more;
        if (need > items.capacity()) items.reserve(std::max(need, 2 * items.capacity()));
      };
      room(rows.cells, member_cells);
      room(rows.ends, slot.occurrences.size());
    }
    for (Occurrence& occurrence : held) {
      if (occurrence.empty()) {
        rows.ends.push_back(GroupRows::kMissing);
        missing = true;
        continue;
      }
      const SlotOccurrences::Cells cells = held.cells(occurrence);
      for (auto c = cells.begin(); c != cells.end();) {
        MemberCell& cell = *c;
        const uint32_t cell_at = c.place();
        ++c;
        // A plain member lends its field; nested groups and lists are built.
        MemberField field;
        Scalar value;
        if (!cell.in_slot()) {
          if (depth + 1 > kMaxReferenceDepth) return std::unexpected(nested_too_deep(field_of(cell)));
          field.lent = &field_of(cell);
          value = take_value(cell);
        } else if (Slot* member = cell.slot; plain(cell)) {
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
        if (large) held.spend(cell_at);
      }
      rows.ends.push_back(rows.cells.size());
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
    return finish(std::move(list), std::move(values));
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

// The item struct of a repeating group or component named `name` among
// `scope`'s members (the registry when there is no scope): the item of a
// serie, large serie, map or sorted map that is a Struct; null otherwise.
const Field* composed_item_struct(const CodecOptions& codec, const Field* scope, std::string_view name) {
  const Field* group = scope != nullptr ? datatype::child_field_by_name(scope->dtype(), name)
                                        : codec.registry->field_by_name(name);
  if (scope != nullptr && group == nullptr)
    for (std::size_t i = 0, n = datatype::child_count(*scope); i < n && group == nullptr; ++i)
      if (const Field* child = datatype::child_at(*scope, i); compare_names_loosely(child->name().view(), name))
        group = child;
  if (group == nullptr) return nullptr;
  const DataTypeKindTag kind = group->dtype().tag();
  if (kind != DataTypeKindTag::Serie && kind != DataTypeKindTag::LargeSerie && kind != DataTypeKindTag::Map &&
      kind != DataTypeKindTag::SortedMap)
    return nullptr;
  const Field* item = group->dtype().item_field();
  return item != nullptr && item->dtype().tag() == DataTypeKindTag::Struct ? item : nullptr;
}

bool is_key_byte(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool names_member(const Field& item, std::string_view key) {
  if (datatype::child_position_by_name(item.dtype(), key)) return true;
  for (std::size_t i = 0, n = datatype::child_count(item); i < n; ++i)
    if (compare_names_loosely(datatype::child_at(item, i)->name().view(), key)) return true;
  return false;
}

// `piece` cut again in front of each "name=" whose name is a member of
// `item`, where the byte before the name ends the previous member's value
// ("PartyID=A,PartyRole=1"): that one byte is dropped.
void cut_at_member_names(std::string_view piece, const Field& item, std::vector<std::string_view>& out) {
  std::size_t start = 0;
  for (std::size_t at = 1; at < piece.size(); ++at) {
    const char before = piece[at - 1];
    if (is_key_byte(before) || before == '=' || !is_key_byte(piece[at])) continue;
    std::size_t end = at;
    while (end < piece.size() && is_key_byte(piece[end])) ++end;
    const std::size_t name_end = end;
    // A nested group's occurrence: "name[position]=".
    if (end < piece.size() && piece[end] == '[')
      if (const std::size_t close = piece.find(']', end); close != std::string_view::npos) end = close + 1;
    if (end == piece.size() || piece[end] != '=') continue;
    // The part before must state a member of its own.
    const std::size_t eq = piece.find('=', start);
    if (eq == std::string_view::npos || eq + 1 >= at) continue;
    if (!names_member(item, piece.substr(at, name_end - at))) continue;
    if (std::string_view kept = trim_ascii(piece.substr(start, at - 1 - start)); !kept.empty()) out.push_back(kept);
    start = at;
    at = end;
  }
  if (std::string_view kept = trim_ascii(piece.substr(start)); !kept.empty()) out.push_back(kept);
}

// The items of a composed value: cut at the first of 0x04 0x03, SOH, two
// bullets or two white rectangles it holds; without any, at the blanks in
// front of each "name=", and, when the group's item struct is known (a text
// record's line), also in front of each member's "name=".
std::vector<std::string_view> composed_items(std::string_view value, const Field* item) {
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
  if (item == nullptr) return out;
  std::vector<std::string_view> cut;
  for (std::string_view piece : out) cut_at_member_names(piece, *item, cut);
  return cut;
}

bool is_composed(std::string_view key, std::string_view value) {
  std::size_t open = key.find('[');
  return open != std::string_view::npos && key.find(']', open) != std::string_view::npos &&
         value.find('=') != std::string_view::npos;
}

// A composed pair ("Parties[0]" stating "PartyID=X PartyRole=3") read flat:
// each member a pair keyed by its path; nested ones to 64 levels.
// `group_item` is the item struct of the group when the members decide
// where a value without separators is cut (a text record's line), else null.
void flatten_composed(const CodecOptions& codec, const Field* group_item, std::string_view path, std::string_view value,
                      uint32_t depth, std::deque<std::string>& keys, std::vector<FramePair>& out, std::size_t offset) {
  for (std::string_view item : composed_items(value, group_item)) {
    std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim_ascii(item.substr(0, eq)), member = item.substr(eq + 1);
    if (key.empty()) continue;
    std::string& full = keys.emplace_back(std::string(path) + "." + std::string(key));
    if (depth + 1 < kMaxReferenceDepth && is_composed(key, member)) {
      const Field* nested =
          group_item != nullptr ? composed_item_struct(codec, group_item, key.substr(0, key.find('['))) : nullptr;
      flatten_composed(codec, nested, full, member, depth + 1, keys, out, offset);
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

// The FIX version a frame's pairs state: its ApplVerID(1128) code, else the
// version a "FIX." BeginString(8) names (a FIXT transport states none of
// its own); none when neither reads.
std::optional<datatype::Version> stated_fix_version(std::span<const FramePair> pairs) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kApplVerIds = {{
      {"0", "2.7"}, {"1", "3.0"}, {"2", "4.0"}, {"3", "4.1"}, {"4", "4.2"}, {"5", "4.3"}, {"6", "4.4"},
      {"7", "5.0"}, {"8", "5.0.1"}, {"9", "5.0.2"}, {"FIX27", "2.7"}, {"FIX30", "3.0"}, {"FIX40", "4.0"},
      {"FIX41", "4.1"}, {"FIX42", "4.2"}, {"FIX43", "4.3"}, {"FIX44", "4.4"}, {"FIX50", "5.0"},
      {"FIX50SP1", "5.0.1"}, {"FIX50SP2", "5.0.2"}}};
  for (const FramePair& pair : pairs) {
    if (pair.key() != "1128") continue;
    for (const auto& [code, version] : kApplVerIds)
      if (pair.value() == code)
        if (Result<datatype::ParsedVersion> read = datatype::parse_version(version)) return read->version;
    break;
  }
  for (const FramePair& pair : pairs) {
    if (pair.key() != "8") continue;
    if (pair.value().size() >= 4 && pair.value().starts_with("FIX."))
      if (Result<datatype::ParsedVersion> read = datatype::parse_version(pair.value().substr(4))) return read->version;
    break;
  }
  return std::nullopt;
}

// The short text of a version: the major number, then the minor where the
// minor or the patch is not 0, then the patch where it is not 0.
std::string version_short_text(const datatype::Version& version) {
  std::string out = std::to_string(version.major);
  if (version.minor != 0 || version.patch != 0) out += "." + std::to_string(version.minor);
  if (version.patch != 0) out += "." + std::to_string(version.patch);
  return out;
}

// Pair storage of at least this many pairs is let go once the builder has
// read it; a smaller one is kept for the next line.
constexpr std::size_t kSpentPairs = 4096;

// Whether a key and tag may name a plain record: a key the row keeps as it
// stands, under no tag a holder takes.
bool plain_key_fits(std::string_view name, int32_t tag) {
  if (tag < 0 || (tag != 0 && is_schema_tag(tag)) || tag == 65026) return false;
  return !name.empty() && name.size() <= UINT16_MAX && name.find('.') == std::string_view::npos;
}

// A slot a message may keep as a plain record: one non-null text under a
// key no registry defines, in a nullable text column named by the key (and
// carrying its tag, where it has one), which the row keeps as it stands.
bool is_plain_child(const Slot& slot) {
  if (slot.known || !slot.occurrences.empty() || slot.filled || slot.values.size() != 1) return false;
  const Scalar& value = slot.values.front();
  if (value.is_null() || value.kind() != ScalarKind::Utf8String) return false;
  const std::string_view name = slot.name();
  if (!plain_key_fits(name, slot.tag)) return false;
  if (slot.pending()) return true;
  // A column of its own or one the thread shares: the very field a record makes again.
  const Field& field = slot.field();
  if (field.dtype().tag() != DataTypeKindTag::Utf8String || !field.nullable()) return false;
  std::optional<int32_t> tag = slot.tag != 0 ? std::optional<int32_t>(slot.tag) : std::nullopt;
  return field == utf8_field(name, tag);
}

// An entry of the builder's list a message may keep as a plain record.
bool is_plain_entry(const MessageBuilder& builder, const Slot* entry) {
  if (!MessageBuilder::is_key(entry)) return is_plain_child(*entry);
  const PendingKey& key = builder.key_of(entry);
  return plain_key_fits(key.name(), key.tag());
}

// Whether a slot that is no plain record states a fact a holder takes (or
// one assembly drops): a standard or own fact the row never keeps.
bool is_holder_slot(const Slot& slot) {
  return !slot.pending() && slot.tag > 0 && (is_schema_tag(slot.tag) || slot.tag == 65026);
}

// The field a slot stated once gives the row: widened to nullable where its
// value is null, as the row of slots widens it.
Field stated_once_field(const Slot& slot) {
  Field field = slot.field();
  if (slot.values.front().is_null()) field.set_nullable(true);
  return field;
}

// Whether every slot of a frame is a plain record, a fact stated once that
// a holder takes, or a leaf stated once the row keeps as its own field and
// value (a field the dictionary defines among unknown tags); the facts and
// leaves already in the latest form.
bool plain_children_fit(const CodecOptions& codec, const MessageBuilder& builder) {
  std::vector<Field> stated_fields;
  std::vector<Scalar> stated_values;
  std::vector<int32_t> held_tags;
  for (const Slot* s : builder.slots()) {
    if (is_plain_entry(builder, s)) {
      if (resolve_plain_definition(*codec.registry, builder.entry_name(s), builder.entry_tag(s)) != nullptr)
        return false;
      continue;
    }
    if (MessageBuilder::is_key(s)) return false;
    if (s->pending() || !s->occurrences.empty() || s->filled || s->values.size() != 1 ||
        scalar::is_serie_kind(s->values.front().kind()))
      return false;
    const std::optional<int32_t> defined = definition_tag(s->field());
    if (is_holder_slot(*s)) {
      if (std::find(held_tags.begin(), held_tags.end(), s->tag) != held_tags.end()) return false;
      if (defined != s->tag) return false;
      held_tags.push_back(s->tag);
      // Few facts are held: a frame of many is no plain one.
      if (held_tags.size() > 256) return false;
    } else {
      // A leaf the row keeps, however many a frame states (a dictionary
      // defines thousands of tags): under no tag a holder takes, and no
      // bridge key (an untagged dotted name) the metadata takes.
      if (s->field().dtype().is_nested()) return false;
      if (defined && (is_schema_tag(*defined) || *defined == 65026)) return false;
      if (!defined && s->name().find('.') != std::string_view::npos) return false;
    }
    stated_fields.push_back(stated_once_field(*s));
    stated_values.push_back(s->values.front());
  }
  std::vector<std::pair<const Field*, Scalar>> candidates;
  LatestContext latest{codec.registry.get(), std::nullopt};
  if (!is_latest_form(latest, stated_fields, stated_values, false, &candidates)) return false;
  if (candidates.empty()) return true;
  // Rules that might rewrite a stated fact or leaf (an instrument a bridge
  // names) read only what they name: where no plain record is one of those
  // columns, the stated children alone decide them as the whole row would,
  // and the frame stays plain when the rules leave those children as they are.
  std::optional<std::vector<Text>> read = rule_read_columns(candidates);
  if (!read) return false;
  if (!read->empty())
    for (const Slot* s : builder.slots())
      if (is_plain_entry(builder, s))
        for (const Text& column : *read)
          if (equal_ignoring_ascii_case(builder.entry_name(s), column.view())) return false;
  for (std::size_t i = 0; i < stated_fields.size(); ++i)
    if (definition_tag(stated_fields[i]) == 35) {
      latest.msgtype = message_internal::scalar_wire_text(stated_values[i]);
      break;
    }
  Result<std::optional<std::pair<std::vector<Field>, std::vector<Scalar>>>> rewritten =
      latest_form_row(latest, stated_fields, stated_values);
  // A refusal is the whole row's to report.
  if (!rewritten) return false;
  return !*rewritten || ((*rewritten)->first == stated_fields && (*rewritten)->second == stated_values);
}

Result<FixMsg> assemble_frame(const CodecOptions& codec, std::span<const FramePair> given, const LineFacts& facts,
                              std::vector<FixAnomaly> anomalies, std::vector<FramePair>* storage = nullptr) {
  std::optional<std::deque<std::string>> composed_keys;  // made only when needed: a deque allocates as it stands
  std::vector<FramePair> flat;
  // A decimal tag holds no '[': the cheap test goes first.
  bool any_composed = std::any_of(given.begin(), given.end(), [](const FramePair& p) {
    return std::find(p.key().begin(), p.key().end(), '[') != p.key().end() && is_composed(p.key(), p.value()) &&
           !decimal_tag(p.key());
  });
  if (any_composed) {
    composed_keys.emplace();
    for (const FramePair& p : given) {
      if (is_composed(p.key(), p.value()) && !decimal_tag(p.key())) {
        const Field* item =
            facts.text_record ? composed_item_struct(codec, nullptr, p.key().substr(0, p.key().find('['))) : nullptr;
        flatten_composed(codec, item, p.key(), p.value(), 0, *composed_keys, flat, p.key_offset());
      } else {
        flat.push_back(p);
      }
    }
    given = flat;
  }
  std::span<const FramePair> pairs = given;
  // The version the line states, else the one the frame states.
  std::optional<datatype::Version> version;
  if (facts.version) version = datatype::Version{facts.version->first, facts.version->second, 0};
  else version = stated_fix_version(pairs);
  // Held so that its slots are let go once the row is built, before the
  // message is assembled over it.
  std::optional<MessageBuilder> held;
  MessageBuilder& builder = held.emplace(codec, pairs.size());
  builder.anomalies() = std::move(anomalies);
  builder.set_record_instances(facts.text_record);
  const CodecIndex::TypeGroups* type_groups = nullptr;
  if (!codec.index->type_groups.empty())
    for (const FramePair& pair : pairs)
      if (!pair.marked() && (pair.tag() == 35 || pair.key() == "35" ||
                           (!all_digits(pair.key()) && compare_names_loosely(pair.key(), "MsgType")))) {
        type_groups = codec.index->groups_of_type(msgtype_code(codec, pair.value()));
        builder.set_type_groups(type_groups);
        break;
      }
  // A key stated by name reads as its tag where the codec reads one, so
  // named groups form their occurrences as tagged ones do.
  NamedKeyTags named(codec, type_groups);
  const NullScreen nulls(*codec.null_values);
  // The bare keys with their first values, gathered once when a marked twin
  // is met.
  std::optional<std::unordered_map<std::string_view, std::string_view>> bare_keys;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const FramePair& pair = pairs[i];
    if (pair.marked()) {
      // A marked twin stands in only for a bare key the frame lacks; one that
      // says otherwise than its bare key is noted, and the bare key holds.
      if (!bare_keys) {
        bare_keys.emplace();
        for (const FramePair& p : pairs)
          if (!p.marked()) bare_keys->try_emplace(p.key(), p.value());
      }
      if (auto bare = bare_keys->find(pair.key()); bare != bare_keys->end()) {
        const std::string_view twin = trim_ascii(pair.value());
        const std::string_view stated = trim_ascii(bare->second);
        if (twin != stated)
          builder.anomalies().push_back(FixAnomaly{std::string(pair.key()), "a #-marked twin states " + std::string(twin) +
                                                                               " where the bare key states " +
                                                                               std::string(stated)});
        continue;
      }
    }
    if (!pair.value().empty() && nulls.may_be_null(pair.value()) && is_codec_null(codec, pair)) continue;
    const bool named_key = pair.tag() == 0 && !pair.key().empty() && (pair.key().front() < '0' || pair.key().front() > '9');
    builder.apply(pair.key(), pair.value(), named_key ? named.tag_for(pair.key()) : pair.tag());
  }
  if (builder.first_error()) return std::unexpected(std::move(*builder.first_error()));
  if (auto& composed = builder.composed_clock_error()) {
    // Refused only where the message states no clock of that tag otherwise.
    bool stated = false;
    for (const Slot* s : builder.slots())
      if (builder.entry_tag(s) == composed->tag) {
        // A key stated once holds text.
        if (MessageBuilder::is_key(s)) stated = true;
        else
          for (std::size_t v = 0; v < s->values.size() && !stated; ++v) stated = !s->values[v].is_null();
      }
    if (!stated) return std::unexpected(std::move(composed->error));
  }
  // The fields stated more than once outside any group keep the order their
  // values arrived in, for the wire. A tag whose pairs the slot does not
  // hold one for one (a group's member too, a pair passed over) keeps the
  // row's order.
  std::vector<int32_t> repeat_order;
  {
    std::vector<std::pair<int32_t, std::size_t>> repeated;
    for (const Slot* s : builder.slots())
      if (!MessageBuilder::is_key(s) && s->tag > 0 && s->values.size() > 1 && s->occurrences.empty() && !s->filled)
        repeated.emplace_back(s->tag, s->values.size());
    if (!repeated.empty()) {
      std::vector<std::size_t> seen(repeated.size(), 0);
      for (const FramePair& pair : pairs) {
        if (pair.marked()) continue;
        int32_t tag = pair.tag();
        if (tag <= 0) tag = decimal_tag(pair.key()).value_or(0);
        if (tag <= 0) continue;
        for (std::size_t r = 0; r < repeated.size(); ++r)
          if (repeated[r].first == tag) {
            ++seen[r];
            repeat_order.push_back(tag);
            break;
          }
      }
      for (std::size_t r = 0; r < repeated.size(); ++r)
        if (seen[r] != repeated[r].second) std::erase(repeat_order, repeated[r].first);
    }
  }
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
  // A message naming another conversation than its line keeps its own,
  // recorded once the row is built.
  std::optional<FixAnomaly> other_conversation;
  if (facts.conversation) {
    for (const Slot* s : builder.slots()) {
      if (builder.entry_tag(s) != 65067 || (!MessageBuilder::is_key(s) && s->values.empty())) continue;
      if (std::optional<std::string_view> t = MessageBuilder::is_key(s)
                                                  ? std::optional<std::string_view>(builder.key_of(s).text())
                                                  : scalar::scalar_text(s->values.front());
          t && *t != *facts.conversation)
        other_conversation = FixAnomaly{"conversationid", "states " + std::string(*t) + " where its line names " +
                                                              *facts.conversation};
      break;
    }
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
      // A capture spelling one of the field's null spellings types as null.
      if (const TagDefinition* def = codec.index->field_of(*tag);
          def != nullptr && MessageBuilder::is_null_spelling(text, def->nulls)) {
        if (!builder.has_tag(*tag)) builder.slot_for_durable(*field, *tag, true).values.push_back(Scalar::null());
        continue;
      }
      if (!field->nullable()) state_durable_fact(*field, *tag, text);
      else state_fact(nonnull_copy(*field), *tag, text);
    }
  }
  if (!builder.has_tag(8)) {
    Scalar stated = version ? Scalar::string(owned_text("FIX." + version_short_text(*version)))
                            : Scalar::string(Text::from_static("FIX.4.4"));
    Result<Scalar> begin = value::coerce_to_field(codec.beginstring_field, std::move(stated));
    if (begin) builder.slot_for_durable(codec.beginstring_field, 8, true).values.push_back(std::move(*begin));
  }
  std::vector<FixAnomaly> found = std::move(builder.anomalies());
  std::vector<Slot*>& slots = builder.slots();
  std::vector<Field> fields;
  std::vector<Scalar> values;
  // The message type, copied out of its slot before the slot's value moves
  // on (a short one into a buffer here).
  std::string msgtype_kept;
  char msgtype_buffer[32];
  std::string_view msgtype = "unknown";
  for (const Slot* s : slots)
    if (builder.entry_tag(s) == 35 && (MessageBuilder::is_key(s) || !s->values.empty()))
      if (std::optional<std::string_view> t = MessageBuilder::is_key(s)
                                                  ? std::optional<std::string_view>(builder.key_of(s).text())
                                                  : scalar::scalar_text(s->values.front())) {
        if (t->size() <= sizeof msgtype_buffer) {
          if (!t->empty()) std::memcpy(msgtype_buffer, t->data(), t->size());
          msgtype = std::string_view(msgtype_buffer, t->size());
        } else {
          msgtype_kept = std::string(*t);
          msgtype = msgtype_kept;
        }
      }
  auto assembly_settings = [&] {
    AssemblySettings settings;
    if (facts.line_clock)
      settings.fallback_sending_time =
          Scalar::temporal(ScalarKind::DateTime64, *facts.line_clock, TimeUnit::Nanosecond, datatype::kUtcZoneId);
    else if (codec.default_sending_time)
      settings.fallback_sending_time = codec.default_sending_time;
    int64_t window = 0;
    if (codec.official_time_delay_ms > 0 &&
        __builtin_mul_overflow(codec.official_time_delay_ms, int64_t(1'000'000), &window))
      window = INT64_MAX;
    settings.official_window_ns = window;
    settings.source_line = facts.source_line;
    settings.settle = true;
    return settings;
  };
  // A very wide message made only of plain keys (beside the facts its
  // holders take) keeps them as records, never as fields.
  // A fact a holder takes, stated among the plain keys of a very wide frame
  // (a CheckSum closing it, a Text), takes its slot: the frame stays plain.
  if (slots.size() > kKeptMemoWidth)
    for (std::size_t i = 0; i < slots.size(); ++i)
      if (MessageBuilder::is_key(slots[i]))
        if (const int32_t tag = builder.key_of(slots[i]).tag(); tag > 0 && tag != 65026 && is_schema_tag(tag))
          builder.slot_at(i).make_field();
  if (slots.size() > kKeptMemoWidth && plain_children_fit(codec, builder)) {
    // Nothing is looked up by name any more.
    builder.drop_name_table();
    auto plain = std::make_shared<PlainChildren>();
    std::vector<Field> held_fields;
    std::size_t bytes = 0, count = 0;
    // The records go in row order: by rank, ties in the order met, which
    // is the order met where no record's rank falls below an earlier one's.
    bool ranked = true;
    int last_rank = INT_MIN;
    for (const Slot* s : slots) {
      if (!is_plain_entry(builder, s)) {
        // A leaf kept as its own field and value takes a record in its place.
        if (MessageBuilder::is_key(s) || is_holder_slot(*s)) continue;
        ++count;
        const int rank = row_rank(builder.entry_tag(s));
        ranked = ranked && rank >= last_rank;
        last_rank = rank;
        continue;
      }
      ++count;
      bytes += builder.entry_name(s).size() +
               (MessageBuilder::is_key(s) ? builder.key_of(s).text().size()
                                          : scalar::scalar_text(s->values.front())->size());
      const int rank = row_rank(builder.entry_tag(s));
      ranked = ranked && rank >= last_rank;
      last_rank = rank;
    }
    std::vector<std::size_t> by_rank;
    if (!ranked) {
      by_rank.resize(slots.size());
      for (std::size_t i = 0; i < slots.size(); ++i) by_rank[i] = i;
      std::stable_sort(by_rank.begin(), by_rank.end(), [&](std::size_t a, std::size_t b) {
        return row_rank(builder.entry_tag(slots[a])) < row_rank(builder.entry_tag(slots[b]));
      });
    }
    plain->bytes.reserve(bytes);
    plain->records.reserve(count);
    values.reserve(slots.size() - count);
    std::size_t spent = 0;
    for (std::size_t k = 0; k < slots.size(); ++k) {
      const std::size_t i = ranked ? k : by_rank[k];
      if (MessageBuilder::is_key(slots[i])) {
        const PendingKey& key = builder.key_of(slots[i]);
        plain->add(key.name(), key.tag(), key.text());
        continue;
      }
      Slot& slot = *slots[i];
      if (!is_plain_child(slot)) {
        slot.make_field();
        Field field = stated_once_field(slot);
        if (is_holder_slot(slot)) {
          held_fields.push_back(std::move(field));
          values.push_back(std::move(slot.values[0]));
        } else {
          const std::optional<int32_t> tag = definition_tag(field);
          plain->add_own(std::move(field), tag, std::move(slot.values[0]));
        }
        continue;
      }
      plain->add(slot.name(), slot.tag, *scalar::scalar_text(slot.values.front()));
      builder.slot_pool().spend(slot);
      if (++spent % kGiveBackChildren == 0) give_back_freed_memory(spent);
    }
    std::vector<std::size_t>().swap(by_rank);
    if (other_conversation) found.push_back(std::move(*other_conversation));
    const std::size_t children = slots.size();
    held.reset();
    give_back_freed_memory(children);
    KS_TRY(datatype::check_unique_child_names(held_fields, "StructType"));
    Field root = new_field(owned_text(msgtype), datatype::struct_datatype(std::move(held_fields)), false);
    return assemble_plain_message(codec.registry, root, std::move(values), std::move(plain), assembly_settings(),
                                  std::move(found));
  }
  // Every key stated once takes its slot: the row is built from slots.
  builder.settle_keys();
  std::vector<std::pair<int, std::size_t>>& order = builder.order();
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
  values.reserve(slots.size());
  // A plain slot lends its field (widened to nullable where its value is
  // null) and only a group's or list's field is built; a message whose
  // children have the very fields of an earlier one takes its root again.
  RootMemo& memo = RootMemo::of_thread();
  memo.key.clear();
  memo.lent.clear();
  memo.built.clear();
  const bool wide = order.size() > kKeptMemoWidth;
  if (wide) {
    fields.reserve(order.size());
  } else {
    memo.key.reserve(order.size());
    memo.lent.reserve(order.size());
  }
  // Only a wide message's row takes a pending slot's field as it goes.
  if (!wide)
    for (Slot* s : slots) s->make_field();
  // A very wide root is not kept for later messages: the memo stays small
  // whatever shapes a stream brings.
  bool memorable = !wide;
  // The slots let go so far: every so many, their room is handed back.
  std::size_t spent = 0;
  for (auto [rank, i] : order) {
    Slot& slot = *slots[i];
    slot.make_field();
    if (slot.occurrences.empty() && !slot.filled && slot.values.size() <= 1) {
      bool widen = slot.values.empty() || slot.values[0].is_null();
      if (slot.owned && slot.owned->is_sole_holder()) memorable = false;
      values.push_back(slot.values.empty() ? Scalar::null() : std::move(slot.values[0]));
      if (wide) {
        // A wide message's root is built here, slot by slot, and each slot
        // goes once its field and value moved on, so the slots and the row
        // are not held whole at once.
        fields.push_back(slot.owned ? std::move(*slot.owned) : *slot.borrowed);
        if (widen) fields.back().set_nullable(true);
        builder.slot_pool().spend(slot);
        if (++spent % kGiveBackChildren == 0) give_back_freed_memory(spent);
        continue;
      }
      memo.key.push_back({&slot.field().name(), widen && !slot.field().nullable()});
      memo.lent.push_back(&slot.field());
      continue;
    }
    KS_ASSIGN_OR_RETURN(auto child, assemble_slot(slot, found, 0, &builder.slot_pool()));
    if (slot.stated_count && scalar::is_serie_kind(child.second.kind())) {
      // A counter that disagrees with the occurrences read is recorded; the
      // group's count is what it holds. A count stated in a form no count
      // takes ("-0", " 1") disagrees with any group, an empty one too, and
      // is named as it was stated.
      const std::size_t held = child.second.serie_items().size();
      if (!slot.count_misstated.empty() ||
          *slot.stated_count != static_cast<int64_t>(std::min<std::size_t>(held, 2'147'483'647))) {
        const Field* counter = codec.registry->field_by_tag(slot.tag);
        found.push_back({counter ? counter->name().to_string() : std::to_string(slot.tag),
                         !slot.count_misstated.empty()
                             ? "states " + slot.count_misstated + ", the group holds " + std::to_string(held)
                             : group_count_reason(*slot.stated_count, held)});
      }
    }
    // A field built for this message alone will not come again.
    if (child.first.is_sole_holder()) memorable = false;
    values.push_back(std::move(child.second));
    if (wide) {
      fields.push_back(std::move(child.first));
      continue;
    }
    memo.key.push_back({&child.first.name(), false});
    memo.lent.push_back(nullptr);
    memo.built.push_back(std::move(child.first));
  }
  if (other_conversation) found.push_back(std::move(*other_conversation));
  std::optional<Field> root;
  if (memorable) root = memo.find(msgtype);
  if (!root) {
    if (!wide) fields.reserve(memo.key.size());
    std::size_t next_built = 0;
    for (std::size_t k = 0; !wide && k < memo.key.size(); ++k) {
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
  Result<FixMsg> message = assemble_message(codec.registry, *root, std::move(values), assembly_settings(), std::move(found));
  if (message && !repeat_order.empty()) message->set_repeat_order(std::move(repeat_order));
  return message;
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
  return message;
}

}  // namespace

Result<FixMsg> build_fix_message(const CodecOptions& codec, std::span<const FramePair> given, const LineFacts& facts,
                                 std::vector<FixAnomaly> anomalies) {
  return finish_fix_message(codec, given, facts, std::move(anomalies), nullptr);
}

Result<FixMsg> unknown_message(const CodecOptions& codec, const LineFacts& facts, const Error& failure) {
  std::vector<FixAnomaly> anomalies = facts.anomalies;
  // A value refused names its field; any other failure the line.
  if (const auto* record = error_as<errors::InvalidRecord>(failure)) {
    std::string_view path = record->path.view();
    if (path.starts_with("$.")) path.remove_prefix(2);
    anomalies.push_back({std::string(path), record->reason.to_string()});
  } else {
    anomalies.push_back({"line", failure.message()});
  }
  return build_fix_message(codec, {}, facts, std::move(anomalies));
}

Result<FixMsg> build_fix_message_spending(const CodecOptions& codec, std::vector<FramePair>& storage,
                                          std::span<const FramePair> pairs, const LineFacts& facts) {
  return finish_fix_message(codec, pairs, facts, {}, &storage);
}

}  // namespace kestrum::fix
