#include "kestrum/fix/rows.h"

#include "kestrum/fix/block_memo.h"
#include "kestrum/fix/message_access.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <charconv>
#include <memory>
#include <tuple>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "kestrum/datatype/merge.h"
#include "kestrum/datatype/grammar.h"
#include "kestrum/datatype/params.h"
#include "kestrum/datatype/text.h"
#include "kestrum/datatype/children.h"
#include "kestrum/document/readers.h"
#include "kestrum/error/try.h"
#include "kestrum/field/accessors.h"
#include "kestrum/fix/codec.h"
#include "kestrum/fix/instants.h"
#include "kestrum/fix/occurrence_union.h"
#include "kestrum/fix/properties.h"
#include "kestrum/fix/row_tags.h"
#include "kestrum/fix/registry.h"
#include "kestrum/fix/stored_rows.h"
#include "kestrum/json/parser.h"
#include "kestrum/json/writer.h"
#include "kestrum/log/log.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/scalar/render.h"
#include "kestrum/string/fold.h"
#include "kestrum/value/canonical/walk.h"
#include "kestrum/value/entry_points.h"

namespace kestrum::fix {
namespace {

using datatype::DataTypeKindTag;
using scalar::ScalarKind;
using string::compare_names_loosely;

constexpr int32_t kMaxCount = 2'147'483'647;
constexpr uint32_t kEntryLevels = 3;
constexpr int32_t kSourceUrl = 65026;

bool is_named(const Field& f, std::string_view name) { return f.name().view() == name; }

struct ColumnTags {
  std::optional<int32_t> tag;
  std::optional<int32_t> counter;
  bool shared = false;  // another column carries the same tag
  bool residual = false;  // fixentries
  bool residual_count = false;  // nofixentries
  bool null_as_is = false;  // a null fits the column as it is
  bool schema_tag = false;  // the tag is one the message holds typed
  bool group = false;  // a serie of structs: a stated group is reshaped to it
  // A leaf column whose stored form is exactly its own scalar kind (a
  // boolean, integer, UUID or plain text): a non-null value of that kind
  // needs no fitting.
  bool plain_leaf = false;
  // A column of plain UTF-8 text: a number fits it as its text form.
  bool plain_text = false;
  // An instant column of a resolution unit: an instant in its own unit and
  // zone is in its stored form.
  bool instant = false;
  datatype::TimeUnit instant_unit = datatype::TimeUnit::Nanosecond;
  uint32_t instant_zone = 0;
  // A group or struct column's members' own tag and counter, read with the
  // layout; empty for any other column and for members met deeper down.
  std::vector<ColumnTags> members;
  bool members_read = false;
  // Another column counts the same group: neither represents its entry.
  bool counter_shared = false;
  // A group column whose members are each a leaf with a tag of its own (no
  // counter, no two alike): a member entry finds its member by tag alone.
  bool plain_members = false;
  // A group column no two of whose members are named alike loosely.
  bool distinct_members = false;
  std::optional<int32_t> effective() const { return counter ? counter : tag; }
};

// Whether a column of this kind compares an entry as a leaf: its text.
bool compares_as_leaf(DataTypeKindTag kind) {
  switch (kind) {
    case DataTypeKindTag::Serie:
    case DataTypeKindTag::LargeSerie:
    case DataTypeKindTag::Struct:
    case DataTypeKindTag::SerieView:
    case DataTypeKindTag::FixedSizeSerie:
    case DataTypeKindTag::LargeSerieView:
    case DataTypeKindTag::Map:
    case DataTypeKindTag::SortedMap:
      return false;
    default:
      return true;
  }
}

bool loosely_distinct(std::span<const Field> members) {
  for (std::size_t i = 0; i < members.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (members[i].name().view() == members[j].name().view() ||
          compare_names_loosely(members[i].name().view(), members[j].name().view()))
        return false;
  return true;
}

bool plain_tagged_members(std::span<const Field> members, std::span<const ColumnTags> facts) {
  if (members.size() != facts.size()) return false;
  for (std::size_t i = 0; i < facts.size(); ++i) {
    if (!facts[i].tag || *facts[i].tag == 0 || facts[i].counter || !compares_as_leaf(members[i].dtype().tag()))
      return false;
    for (std::size_t j = 0; j < i; ++j)
      if (facts[j].tag == facts[i].tag) return false;
  }
  return true;
}

std::vector<ColumnTags> member_facts(const FixRegistry* registry, std::span<const Field> members);
const Field* group_element(const Field& f);

// SendingTime(52) and TransactTime(60) fill the message's clocks: their
// columns hold nanoseconds in UTC and count no group, so a clock never
// loses digits (or disappears) on its way into a row and back.
Status check_clock_column(const Field& column, std::optional<int32_t> tag, std::optional<int32_t> counter) {
  if (tag != 52 && tag != 60) return ok();
  static const DataType kClock = *datatype::parse_datatype("timestamp(9, timezone = UTC)");
  if (column.dtype() == kClock && !counter) return ok();
  std::string reason = "expected ";
  datatype::write_datatype_text(reason, kClock);
  reason += ", got ";
  datatype::write_datatype_text(reason, column.dtype());
  return Error::invalid_record(Text::from_lossy("$." + column.name().to_string()), Text::from_lossy(reason));
}

// A clock a dictionary types otherwise (text, another unit, no zone) in the
// clock column's form: FIX clocks are UTC. Nothing for what reads as none.
std::optional<Scalar> clock_column_value(const Field& column, const Scalar& value) {
  if (value.is_null()) return std::nullopt;
  if (value.kind() == ScalarKind::DateTime64) {
    scalar::TemporalValue t = value.temporal();
    std::optional<int64_t> ns = instant_ns(value);
    if (!ns || !datatype::is_resolution(t.unit)) return std::nullopt;
    return utc_instant(*ns);
  }
  std::optional<std::string_view> text = scalar::scalar_text(value);
  if (!text) return std::nullopt;
  Result<Scalar> read = read_wire_value(column, *text);
  if (!read || read->kind() != ScalarKind::DateTime64) return std::nullopt;
  return std::move(*read);
}

Result<std::vector<ColumnTags>> column_layout(const FixRegistry* registry, std::span<const Field> columns) {
  std::vector<ColumnTags> layout(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    KS_ASSIGN_OR_RETURN(layout[i].tag, row_child_tag(registry, columns[i]));
    KS_ASSIGN_OR_RETURN(layout[i].counter, row_child_counter(registry, columns[i]));
    KS_TRY(check_clock_column(columns[i], layout[i].tag, layout[i].counter));
    layout[i].residual = is_named(columns[i], "fixentries");
    layout[i].residual_count = is_named(columns[i], "nofixentries");
    layout[i].schema_tag = layout[i].tag && is_schema_tag(*layout[i].tag);
    DataTypeKindTag kind = columns[i].dtype().tag();
    layout[i].plain_leaf = value::is_plain_stored_kind(kind);
    layout[i].plain_text = value::is_plain_text_type(columns[i].dtype());
    if (kind == DataTypeKindTag::DateTime64 && datatype::is_resolution(columns[i].dtype().unit())) {
      layout[i].instant = true;
      layout[i].instant_unit = columns[i].dtype().unit();
      layout[i].instant_zone = columns[i].dtype().timezone();
    }
    layout[i].null_as_is = columns[i].nullable() && kind != DataTypeKindTag::Union &&
                           kind != DataTypeKindTag::RunEndEncoded && kind != DataTypeKindTag::Variant;
    if (kind == DataTypeKindTag::Serie || kind == DataTypeKindTag::LargeSerie) {
      if (const Field* element = group_element(columns[i])) {
        layout[i].group = true;
        layout[i].members = member_facts(registry, element->dtype().struct_fields());
        layout[i].members_read = true;
        layout[i].plain_members = plain_tagged_members(element->dtype().struct_fields(), layout[i].members);
        layout[i].distinct_members = loosely_distinct(element->dtype().struct_fields());
      }
    } else if (kind == DataTypeKindTag::Struct) {
      layout[i].members = member_facts(registry, columns[i].dtype().struct_fields());
      layout[i].members_read = true;
    }
  }
  for (std::size_t i = 0; i < layout.size(); ++i)
    for (std::size_t j = 0; j < layout.size(); ++j)
      if (i != j) {
        if (layout[i].tag && layout[i].tag == layout[j].tag) layout[i].shared = true;
        if (layout[i].counter && layout[i].counter == layout[j].counter) layout[i].counter_shared = true;
      }
  return layout;
}

// A schema's column layout and what a row of it reads by tag.
struct SchemaLayout {
  std::vector<ColumnTags> columns;
  // (tag or counter, column) sorted, for the columns that may represent an
  // entry: their tag or counter their own.
  std::vector<std::pair<int32_t, std::size_t>> by_entry_tag;
  // Per leaf column, the last value fitted to it on this thread and its
  // fitted form: a stream states the same value row after row.
  std::vector<std::pair<Scalar, Scalar>> last_fit;
  // The residual columns (fixentries, nofixentries), in column order.
  std::vector<std::size_t> residual;
  // (a column counting a group, the first plain column of its counter's
  // tag; none when there is none), in column order.
  std::vector<std::pair<std::size_t, std::optional<std::size_t>>> counter_columns;
};

// The layout of a schema's columns, kept per thread for the last schema
// seen: a stream asks for the same schema row after row.
// A column's tag may come from the registry's names, so the registry is
// part of the key (held weakly: the layout never keeps a registry alive).
Result<SchemaLayout*> schema_layout(const FixMsg::Registry& registry, const Field& schema,
                                    std::span<const Field> columns) {
  struct Kept {
    Field schema;
    std::weak_ptr<const FixRegistry> registry;
    const FixRegistry* identity = nullptr;
    SchemaLayout layout;
  };
  // Held through a pointer: the module's thread-local block is small.
  thread_local std::unique_ptr<Kept> kept;
  if (kept && kept->schema.shares_rep(schema) && kept->identity == registry.get() &&
      (registry == nullptr || kept->registry.lock() == registry))
    return &kept->layout;
  KS_ASSIGN_OR_RETURN(std::vector<ColumnTags> layout, column_layout(registry.get(), columns));
  SchemaLayout made;
  for (std::size_t c = 0; c < layout.size(); ++c) {
    std::optional<int32_t> eff = layout[c].effective();
    if (eff && !layout[c].shared && !layout[c].counter_shared && !layout[c].residual && !layout[c].residual_count)
      made.by_entry_tag.emplace_back(*eff, c);
  }
  std::ranges::sort(made.by_entry_tag);
  made.last_fit.resize(layout.size());
  for (std::size_t i = 0; i < layout.size(); ++i) {
    if (layout[i].residual || layout[i].residual_count) made.residual.push_back(i);
    if (!layout[i].counter) continue;
    std::optional<std::size_t> plain;
    for (std::size_t j = 0; j < layout.size() && !plain; ++j)
      if (layout[j].tag == layout[i].counter && !layout[j].counter) plain = j;
    made.counter_columns.emplace_back(i, plain);
  }
  made.columns = std::move(layout);
  kept.reset();
  kept = std::make_unique<Kept>(Kept{schema, registry, registry.get(), std::move(made)});
  return &kept->layout;
}

const Field* group_element(const Field& f) {
  const DataType& t = f.dtype();
  if (t.tag() != DataTypeKindTag::Serie && t.tag() != DataTypeKindTag::LargeSerie) return nullptr;
  const Field* item = t.item_field();
  if (item == nullptr || item->dtype().tag() != DataTypeKindTag::Struct) return nullptr;
  return item;
}

bool is_nested_type(const DataType& t) {
  switch (t.tag()) {
    case DataTypeKindTag::Serie:
    case DataTypeKindTag::LargeSerie:
    case DataTypeKindTag::Struct:
      return true;
    default:
      return false;
  }
}

// The counter a content child states. A leaf's is read once per field block
// and thread (a stream's messages hold the registry's own leaf fields; the
// kept copy holds the block, so no other field takes its address); a group,
// built afresh for each message, once per metadata map while its
// definition's map comes back.
std::optional<int32_t> child_counter(const Field& child) {
  auto read = [](const Field& f) -> std::optional<int32_t> {
    Result<std::optional<int32_t>> c = fix_counter(f);
    return c ? *c : std::nullopt;
  };
  if (child.dtype().is_nested()) return map_memo<std::optional<int32_t>>(child, read);
  return block_memo<std::optional<int32_t>>(child, read);
}

// The counter each content child states, read once per message while a row
// of it is made (a row asks for them column after column).
using CountedList = std::vector<std::pair<int32_t, std::optional<std::size_t>>>;
struct ChildCounters {
  const FixMsg* message = nullptr;
  // (counter, the only child counting it; nothing when several do), in
  // order of first appearance.
  CountedList counted;
};
thread_local ChildCounters* current_counters = nullptr;
// Lists a scope gave back, kept for the next message's scope.
// Held through a pointer: the module's thread-local block is small.
thread_local std::unique_ptr<std::vector<CountedList>> spare_counted;

class CountersScope {
 public:
  explicit CountersScope(const FixMsg& m) : previous_(current_counters) {
    own_.message = &m;
    if (spare_counted && !spare_counted->empty()) {
      own_.counted = std::move(spare_counted->back());
      spare_counted->pop_back();
      own_.counted.clear();
    }
    std::span<const Field> children = m.children();
    for (std::size_t i = 0; i < children.size(); ++i) {
      std::optional<int32_t> c = child_counter(children[i]);
      if (!c) continue;
      auto known = std::ranges::find(own_.counted, *c, &std::pair<int32_t, std::optional<std::size_t>>::first);
      if (known == own_.counted.end()) own_.counted.emplace_back(*c, i);
      else known->second.reset();
    }
    current_counters = &own_;
  }
  ~CountersScope() {
    current_counters = previous_;
    if (!spare_counted) spare_counted = std::make_unique<std::vector<CountedList>>();
    if (spare_counted->size() < 8) spare_counted->push_back(std::move(own_.counted));
  }
  CountersScope(const CountersScope&) = delete;
  CountersScope& operator=(const CountersScope&) = delete;

  const CountedList& counted() const noexcept { return own_.counted; }

 private:
  ChildCounters own_;
  ChildCounters* previous_;
};

// The only child of a counted list counting `counter`; nothing when none or several.
std::optional<std::size_t> counted_child(const CountedList& counted, int32_t counter) {
  for (const auto& [c, only] : counted)
    if (c == counter) return only;
  return std::nullopt;
}

// The only content child counting `counter`; nothing when none or several.
std::optional<std::size_t> child_by_counter(const FixMsg& m, int32_t counter) {
  std::optional<std::size_t> found;
  if (current_counters != nullptr && current_counters->message == &m) return counted_child(current_counters->counted, counter);
  std::span<const Field> children = m.children();
  for (std::size_t i = 0; i < children.size(); ++i) {
    Result<std::optional<int32_t>> c = fix_counter(children[i]);
    if (!c || *c != counter) continue;
    if (found) return std::nullopt;
    found = i;
  }
  return found;
}


// Names equal loosely, the same bytes taken at a glance.
bool same_name_loosely(std::string_view a, std::string_view b) { return a == b || compare_names_loosely(a, b); }

// A stated group shaped to a group column's members: each member by loose
// name, else (a plain tagged member) by the one stated member of its tag.
// `distinct_members`: no two of the column's members are named alike loosely.
Scalar reshape_group_value(const FixMsg& m, int32_t counter, const Field& column, Scalar stated,
                           bool distinct_members = false) {
  const Field* element = group_element(column);
  if (element == nullptr || stated.is_null() || stated.kind() != ScalarKind::Serie) return stated;
  std::span<const Field> stated_members;
  if (std::optional<std::size_t> p = child_by_counter(m, counter))
    if (const Field* e = group_element(m.children()[*p])) stated_members = e->dtype().struct_fields();
  std::span<const Field> members = element->dtype().struct_fields();
  std::array<std::optional<std::size_t>, 16> few_plan;
  std::vector<std::optional<std::size_t>> many_plan;
  std::span<std::optional<std::size_t>> plan;
  if (members.size() <= few_plan.size()) {
    plan = std::span<std::optional<std::size_t>>(few_plan.data(), members.size());
  } else {
    many_plan.resize(members.size());
    plan = many_plan;
  }
  // The column's own member names stated in its order: each finds its own.
  bool same_members = distinct_members && stated_members.size() == members.size();
  for (std::size_t i = 0; i < members.size() && same_members; ++i)
    same_members = members[i].name().view() == stated_members[i].name().view();
  if (same_members)
    for (std::size_t i = 0; i < members.size(); ++i) plan[i] = i;
  bool any = same_members && !members.empty();
  for (std::size_t i = 0; i < members.size() && !same_members; ++i) {
    for (std::size_t j = 0; j < stated_members.size() && !plan[i]; ++j)
      if (same_name_loosely(members[i].name().view(), stated_members[j].name().view())) plan[i] = j;
    if (!plan[i] && !is_nested_type(members[i].dtype())) {
      Result<std::optional<int32_t>> tag = row_child_tag(m.registry().get(), members[i]);
      Result<std::optional<int32_t>> ctr = fix_counter(members[i]);
      if (tag && *tag && ctr && !*ctr) {
        std::optional<std::size_t> only;
        bool twice = false;
        for (std::size_t j = 0; j < stated_members.size(); ++j) {
          Result<std::optional<int32_t>> st = fix_tag(stated_members[j]);
          if (st && *st == *tag) {
            twice = twice || only.has_value();
            only = j;
          }
        }
        if (!twice) plan[i] = only;
      }
    }
    any = any || plan[i].has_value();
  }
  std::span<const Scalar> occurrences = stated.serie_items();
  if (!occurrences.empty() && !any) return Scalar::null();
  // Members stated in the column's own order, each occurrence a record of
  // them all: the group is already in the column's shape.
  bool same_order = !occurrences.empty();
  for (std::size_t i = 0; i < members.size() && same_order; ++i) same_order = plan[i] == i;
  for (std::size_t k = 0; k < occurrences.size() && same_order; ++k)
    same_order = occurrences[k].kind() == ScalarKind::Serie && occurrences[k].serie_items().size() == members.size();
  if (same_order) return stated;
  std::vector<Scalar> rebuilt;
  rebuilt.reserve(occurrences.size());
  for (const Scalar& occ : occurrences) {
    std::span<const Scalar> vals = occ.is_null() ? std::span<const Scalar>{} : occ.serie_items();
    std::vector<Scalar> out(members.size());
    for (std::size_t i = 0; i < members.size(); ++i)
      if (plan[i] && *plan[i] < vals.size()) out[i] = vals[*plan[i]];
    rebuilt.push_back(scalar::serie_scalar_from_values(std::move(out)));
  }
  return scalar::serie_scalar_from_values(std::move(rebuilt));
}

// `counted`: the message's counted children, read once for its row.
Scalar fixed_tag_value(const FixMsg& m, int32_t tag, bool schema_tag, const CountedList& counted) {
  if (tag == 52 && !m.stated_sendingtime()) return Scalar::null();
  if (schema_tag) {
    if (std::optional<Scalar> v = m.typed_fact(tag); v && !v->is_null()) return std::move(*v);
  } else {
    std::optional<Scalar> made;
    if (const Scalar* v = MessageAccess::find_by_tag(m, tag, made); v && !v->is_null()) return *v;
  }
  if (std::optional<std::size_t> p = counted_child(counted, tag)) {
    std::optional<Scalar> group = m.value_at(*p);
    if (group && group->kind() == ScalarKind::Serie)
      return Scalar::i32(int32_t(std::min<std::size_t>(group->serie_items().size(), kMaxCount)));
  }
  if (tag == 8) return Scalar::string(Text::from_static("FIX.4.4"));
  if (tag == 461 && m.event().cficode) return Scalar::string(Text::from_lossy(*m.event().cficode));
  return Scalar::null();
}

// The carried cell a capture column names (loosely), null when none does.
Scalar carried_cell(const FixMsg& m, std::string_view column) {
  for (const auto& [name, value] : m.carried())
    if (compare_names_loosely(name, column)) return value;
  return Scalar::null();
}

// A value fitted to its column; one already in the column's stored form as it is.
Result<Scalar> fit_to_column(const Field& column, Scalar value) {
  if (value::is_settled_for_field(column, value)) return value;
  return fit_column_value(column, std::move(value));
}

// What the message states for a column, before it is fitted to it.
Scalar stated_column_value(const FixMsg& m, const Field& column, const ColumnTags& tags, const CountedList& counted) {
  if (!tags.tag && !tags.counter) {
    Scalar value = carried_cell(m, column.name().view());
    if (value.is_null())
      if (std::optional<std::size_t> p = m.root_child_by_name(column.name().view()))
        return m.value_at(*p).value_or(Scalar::null());
    return value;
  }
  if (tags.schema_tag) return fixed_tag_value(m, *tags.tag, true, counted);
  // The capture's own column: carried beside the message.
  if (tags.tag == kSourceUrl) return carried_cell(m, column.name().view());
  if (tags.tag && !tags.counter) {
    if (!tags.group) return fixed_tag_value(m, *tags.tag, false, counted);  // nothing to reshape
    return reshape_group_value(m, *tags.tag, column, fixed_tag_value(m, *tags.tag, false, counted),
                               tags.distinct_members);
  }
  Scalar stated;
  if (std::optional<std::size_t> p = counted_child(counted, *tags.counter)) stated = m.value_at(*p).value_or(Scalar());
  return reshape_group_value(m, *tags.counter, column, std::move(stated), tags.distinct_members);
}


// The one column of `columns` an entry belongs to: the group counted by its
// tag, else the only plain column of its tag; a tagless entry by its name.
// Nothing when that is ambiguous.
std::optional<std::size_t> column_for_entry(std::span<const Field> columns, std::span<const ColumnTags> facts,
                                            const ArrivalEntry& e) {
  std::size_t n = std::min(columns.size(), facts.size());
  std::optional<std::size_t> found;
  if (e.tag != 0) {
    std::size_t counted = 0;
    for (std::size_t i = 0; i < n; ++i)
      if (facts[i].counter == e.tag) {
        ++counted;
        found = i;
      }
    if (counted == 1) return found;
    found.reset();
    for (std::size_t i = 0; i < n; ++i) {
      if (facts[i].tag != e.tag || facts[i].counter) continue;
      if (found) return std::nullopt;
      found = i;
    }
    return found;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!compare_names_loosely(columns[i].name().view(), e.name)) continue;
    if (found) return std::nullopt;
    found = i;
  }
  return found;
}

// A count written in decimal (an optional "+" in front) equal to `n`.
bool states_count(const std::optional<std::string>& text, std::size_t n) {
  if (!text) return false;
  std::string_view digits = *text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return false;
  uint64_t count = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  return ec == std::errc() && end == digits.data() + digits.size() && count == n;
}

// A member's tag as a column's: what it states, else what its name stands for.
std::vector<ColumnTags> member_facts(const FixRegistry* registry, std::span<const Field> members) {
  std::vector<ColumnTags> facts(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    Result<std::optional<int32_t>> t = row_child_tag(registry, members[i]);
    Result<std::optional<int32_t>> c = row_child_counter(registry, members[i]);
    if (t) facts[i].tag = *t;
    if (c) facts[i].counter = *c;
  }
  return facts;
}

bool entry_is_represented(const FixRegistry* registry, const Field& column, const ColumnTags& tags,
                          const Scalar& value, const ArrivalEntry& e, uint32_t depth);

// Whether a component's (or an occurrence's) members say all the entry
// says and nothing more: each child entry matched to one member that
// represents it, every stated member matched, but for a counter member
// equal to its group's count.
bool component_represented(const FixRegistry* registry, std::span<const Field> members,
                           std::span<const ColumnTags> facts, const Scalar& value, const ArrivalEntry& e,
                           uint32_t depth) {
  if (e.value || !scalar::is_serie_kind(value.kind())) return false;
  std::span<const Scalar> vals = value.serie_items();
  if (vals.size() != members.size()) return false;
  std::vector<bool> matched(members.size(), false);
  for (const ArrivalEntry& child : e.children) {
    std::optional<std::size_t> at = column_for_entry(members, facts, child);
    if (!at || matched[*at] || !entry_is_represented(registry, members[*at], facts[*at], vals[*at], child, depth + 1))
      return false;
    matched[*at] = true;
  }
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (matched[i] || vals[i].is_null()) continue;
    bool counts_a_group = false;
    for (std::size_t j = 0; j < members.size() && !counts_a_group; ++j)
      counts_a_group = j != i && facts[i].tag && facts[j].counter == facts[i].tag && group_element(members[j]) &&
                       scalar::scalar_is_integer(vals[i]) && scalar::is_serie_kind(vals[j].kind()) &&
                       vals[i].as_i128() == static_cast<__int128>(vals[j].serie_items().size());
    if (!counts_a_group) return false;
  }
  return true;
}

// Whether a column's value says all an arrival entry says and nothing more,
// so the entry needs no place in the residual column. A value that cannot
// be compared does not represent it: the entry stays residual.
// `tags` are the column's own tag and counter (nothing where either does not read).
bool entry_is_represented(const FixRegistry* registry, const Field& column, const ColumnTags& tags,
                          const Scalar& value, const ArrivalEntry& e, uint32_t depth) {
  if (value.is_null() || depth > 64) return false;
  if (e.tag != 0) {
    if (!(tags.tag == e.tag || tags.counter == e.tag)) return false;
  } else if (!compare_names_loosely(column.name().view(), e.name)) {
    return false;
  }
  switch (column.dtype().tag()) {
    case DataTypeKindTag::Serie:
    case DataTypeKindTag::LargeSerie: {
      const Field* element = group_element(column);
      if (element == nullptr || !scalar::is_serie_kind(value.kind())) return false;
      std::span<const Scalar> occurrences = value.serie_items();
      if (!states_count(e.value, occurrences.size()) || e.children.size() != occurrences.size()) return false;
      std::span<const Field> members = element->dtype().struct_fields();
      std::vector<ColumnTags> read;
      if (!tags.members_read) read = member_facts(registry, members);
      std::span<const ColumnTags> facts = tags.members_read ? std::span<const ColumnTags>(tags.members) : read;
      for (std::size_t i = 0; i < occurrences.size(); ++i)
        if (!component_represented(registry, members, facts, occurrences[i], e.children[i], depth + 1)) return false;
      return true;
    }
    case DataTypeKindTag::Struct: {
      std::span<const Field> members = column.dtype().struct_fields();
      if (tags.members_read) return component_represented(registry, members, tags.members, value, e, depth);
      return component_represented(registry, members, member_facts(registry, members), value, e, depth);
    }
    case DataTypeKindTag::SerieView:
    case DataTypeKindTag::FixedSizeSerie:
    case DataTypeKindTag::LargeSerieView:
    case DataTypeKindTag::Map:
    case DataTypeKindTag::SortedMap:
      return false;
    default: {
      if (!e.children.empty()) return false;
      std::optional<std::string> text = entry_text(value);
      return text ? e.value == text : !e.value;
    }
  }
}

// Whether the top-level entry says no more than the column's value.
bool represents(const FixRegistry* registry, std::span<const ColumnTags> layout, std::size_t c, const Field& column,
                const Scalar& kept, const ArrivalEntry& entry) {
  const ColumnTags& tags = layout[c];
  if (tags.counter) {
    for (std::size_t j = 0; j < layout.size(); ++j)
      if (j != c && layout[j].counter == tags.counter) return false;
  }
  return entry_is_represented(registry, column, tags, kept, entry, 0);
}

// An entry a field states at a glance: a leaf's (its value's text, nothing
// nested under it), a group's, or one this reading does not tell apart.
enum class EntryShape { Leaf, Group, Other };

EntryShape entry_shape(const Field& f) {
  switch (f.dtype().tag()) {
    case DataTypeKindTag::Struct:
      return EntryShape::Other;
    case DataTypeKindTag::Serie:
    case DataTypeKindTag::LargeSerie:
      return group_element(f) != nullptr ? EntryShape::Group : EntryShape::Other;
    default:
      return EntryShape::Leaf;
  }
}

// Whether a group column holding the very group a content child states
// (the same value) represents the child's entry: every member of the
// child's occurrences a leaf with the tag of the column's member at its
// place, every occurrence a record of all the members.
bool holds_the_stated_group(const Field& column, const ColumnTags& tags, const Field& child, const Scalar& stated) {
  if (!tags.plain_members) return false;
  const Field* element = group_element(column);
  const Field* child_element = group_element(child);
  if (element == nullptr || child_element == nullptr || !scalar::is_serie_kind(stated.kind())) return false;
  std::span<const Field> members = child_element->dtype().struct_fields();
  if (members.size() != tags.members.size()) return false;
  for (std::size_t j = 0; j < members.size(); ++j)
    if (entry_shape(members[j]) != EntryShape::Leaf || definition_tag(members[j]) != tags.members[j].tag) return false;
  for (const Scalar& occurrence : stated.serie_items())
    if (!scalar::is_serie_kind(occurrence.kind()) || occurrence.serie_items().size() != members.size()) return false;
  return true;
}

// Whether every entry of the message's content is represented by a column
// of the row, told without building the entries: each entry's tag stated
// once, and a column of that tag holding the very value the entry is read
// from (a leaf's, or a group of plain tagged leaves). False says nothing:
// the entries are then built and compared one by one.
bool every_entry_plainly_represented(const FixMsg& m, const SchemaLayout& layout, std::span<const Field> columns,
                                     std::span<const Scalar> values, const CountedList& counted) {
  std::span<const Field> children = m.children();
  std::span<const std::optional<int32_t>> child_tags = m.child_tags();
  std::span<const Scalar> stated = m.row().serie_items();
  std::size_t n = std::min(children.size(), stated.size());
  if (child_tags.size() < n) return false;
  // The counters of the groups among the children: a sibling stating one
  // is no entry of its own.
  std::array<int32_t, 16> group_counters;
  std::size_t group_count = 0;
  for (const auto& [c, only] : counted) {
    if (!only) return false;
    if (*only < children.size() && group_element(children[*only]) != nullptr) {
      if (group_count == group_counters.size()) return false;
      group_counters[group_count++] = c;
    }
  }
  std::span<const int32_t> siblings(group_counters.data(), group_count);
  std::array<int32_t, 64> entry_tags;
  std::size_t entry_count = 0;
  std::span<const std::pair<int32_t, std::size_t>> by_tag = layout.by_entry_tag;
  for (std::size_t i = 0; i < n; ++i) {
    if (stated[i].is_null()) continue;
    EntryShape shape = entry_shape(children[i]);
    std::optional<int32_t> tag = child_tags[i];
    if (shape != EntryShape::Group && tag && std::ranges::find(siblings, *tag) != siblings.end()) continue;
    int32_t entry_tag = tag.value_or(0);
    if (shape == EntryShape::Group)
      for (const auto& [c, only] : counted)
        if (only == i) entry_tag = c;
    if (entry_tag == 0 || shape == EntryShape::Other || entry_count == entry_tags.size()) return false;
    entry_tags[entry_count++] = entry_tag;
    bool represented = false;
    auto at = std::ranges::lower_bound(by_tag, std::pair<int32_t, std::size_t>(entry_tag, 0));
    for (; at != by_tag.end() && at->first == entry_tag && !represented; ++at) {
      std::size_t c = at->second;
      if (values[c].is_null()) continue;
      DataTypeKindTag kind = columns[c].dtype().tag();
      if (shape == EntryShape::Leaf)
        represented = compares_as_leaf(kind) && values[c].same_representation(stated[i]);
      else
        represented = (kind == DataTypeKindTag::Serie || kind == DataTypeKindTag::LargeSerie) &&
                      values[c].same_representation(stated[i]) &&
                      holds_the_stated_group(columns[c], layout.columns[c], children[i], stated[i]);
    }
    if (!represented) return false;
  }
  std::sort(entry_tags.begin(), entry_tags.begin() + entry_count);
  return std::adjacent_find(entry_tags.begin(), entry_tags.begin() + entry_count) == entry_tags.begin() + entry_count;
}

// A value that is UTF-8 is written as a JSON string; bytes that are not
// (a data field's) as an array of their byte numbers, which a JSON string
// could not carry unaltered.
void write_entry_value_json(std::string& out, std::string_view value) {
  if (is_valid_utf8(value)) return json::write_json_string(out, value);
  out += '[';
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(static_cast<unsigned char>(value[i]));
  }
  out += ']';
}

void write_entry_json(std::string& out, const ArrivalEntry& e) {
  out += '[';
  out += std::to_string(e.tag);
  out += ',';
  json::write_json_string(out, e.name);
  out += ',';
  if (e.value) write_entry_value_json(out, *e.value);
  else out += "null";
  out += ",[";
  for (std::size_t i = 0; i < e.children.size(); ++i) {
    if (i) out += ',';
    write_entry_json(out, e.children[i]);
  }
  out += "]]";
}

Error entries_error(std::string path, std::string_view reason) {
  return Error::invalid_record(Text::from_lossy(path), Text::from_lossy(reason));
}

Result<std::vector<ArrivalEntry>> entries_from_scalar(const Scalar& value, const std::string& path, uint32_t depth);

// A value that is not UTF-8 is written in JSON as the sequence of its byte
// numbers; anything else in a sequence is no value.
std::optional<std::string> byte_numbers(const Scalar& value) {
  if (!scalar::is_serie_kind(value.kind())) return std::nullopt;
  std::string bytes;
  for (const Scalar& b : value.serie_items()) {
    if (!scalar::scalar_is_integer(b) || b.as_i128() < 0 || b.as_i128() > 255) return std::nullopt;
    bytes.push_back(static_cast<char>(static_cast<uint8_t>(b.as_i128())));
  }
  return bytes;
}

// One entry: a sequence of four members (a `fixentry` record arrives as its
// members in order, a JSON entry as its array).
Result<ArrivalEntry> entry_from_struct(const Scalar& value, const std::string& path, uint32_t depth) {
  if (!scalar::is_serie_kind(value.kind()))
    return std::unexpected(
        entries_error(path, "expected a four-member entry, got " + std::string(scalar::scalar_kind_name(value))));
  std::span<const Scalar> m = value.serie_items();
  if (m.size() != 4)
    return std::unexpected(entries_error(path, "expected four entry members, got " + std::to_string(m.size())));
  ArrivalEntry e;
  if (!m[0].is_null()) {
    if (!scalar::scalar_is_integer(m[0]) || m[0].as_i128() < 0 || m[0].as_i128() > kMaxCount)
      return std::unexpected(entries_error(
          path + ".tag", "expected a nonnegative i32 tag or null, got " + scalar::scalar_compact_text(m[0])));
    e.tag = int32_t(m[0].as_i128());
  }
  std::optional<std::string_view> name = scalar::scalar_text(m[1]);
  if (!name)
    return std::unexpected(
        entries_error(path + ".name", "expected text, got " + std::string(scalar::scalar_kind_name(m[1]))));
  e.name = std::string(*name);
  if (!m[2].is_null()) {
    std::optional<std::string_view> v = scalar::scalar_text(m[2]);
    if (!v && is_byte_value(m[2])) v = m[2].byte_payload();
    if (v) {
      e.value = std::string(*v);
    } else if (std::optional<std::string> bytes = byte_numbers(m[2])) {
      e.value = std::move(*bytes);
    } else {
      return std::unexpected(
          entries_error(path + ".value", "expected text or null, got " + std::string(scalar::scalar_kind_name(m[2]))));
    }
  }
  KS_ASSIGN_OR_RETURN(e.children, entries_from_scalar(m[3], path + ".fixentries", depth + 1));
  return e;
}

// Null and the empty text hold no entries; other text is one JSON document
// read under the document limits, then taken as the sequence it holds.
Result<std::vector<ArrivalEntry>> entries_from_scalar(const Scalar& value, const std::string& path, uint32_t depth) {
  if (value.is_null()) return std::vector<ArrivalEntry>{};
  if (depth > 64) return std::unexpected(entries_error(path, "arrival entries nest too deep"));
  if (std::optional<std::string_view> text = scalar::scalar_text(value)) {
    if (text->empty()) return std::vector<ArrivalEntry>{};
    json::DocumentLimits limits;
    Result<Scalar> parsed = document::json_document_value(*text, limits);
    if (!parsed)
      return std::unexpected(
          entries_error(path, "expected a JSON sequence of arrival entries, got " + parsed.error().message()));
    return entries_from_scalar(*parsed, path, depth);
  }
  if (!scalar::is_serie_kind(value.kind()))
    return std::unexpected(
        entries_error(path, "expected a sequence of arrival entries, got " + std::string(scalar::scalar_kind_name(value))));
  std::vector<ArrivalEntry> out;
  std::span<const Scalar> items = value.serie_items();
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    KS_ASSIGN_OR_RETURN(ArrivalEntry e, entry_from_struct(items[i], path + "[" + std::to_string(i) + "]", depth));
    out.push_back(std::move(e));
  }
  return out;
}

// ---- Entries back to content ------------------------------------------------------------------

struct Member {
  Field field;
  Scalar value;
};

Field nullable_copy(Field f) {
  field::set_field_nullable(f, true);
  return f;
}

Field text_field(std::string_view name, int32_t tag) {
  Field f = field::new_field(Text::from_lossy(name), DataType::of(DataTypeKindTag::Utf8String), true);
  if (tag > 0) (void)set_fix_tag(f, tag);
  return f;
}

// An entry's text read through its definition, the code set it reads by
// included, so content rebuilt from entries holds what reading the wire did.
Scalar wire_value_or_null(const FixRegistry& registry, const Field& def, const std::optional<std::string>& text) {
  if (!text) return Scalar::null();
  Result<Scalar> v = read_coded_wire_value(registry, def, *text);
  return v ? std::move(*v) : Scalar::null();
}

const Field* member_for_entry(std::span<const Field> members, const ArrivalEntry& e) {
  for (const Field& m : members) {
    Result<std::optional<int32_t>> c = fix_counter(m);
    Result<std::optional<int32_t>> t = fix_tag(m);
    if (e.tag != 0 && ((c && *c == e.tag) || (t && *t == e.tag))) return &m;
  }
  for (const Field& m : members)
    if (compare_names_loosely(m.name().view(), e.name)) return &m;
  return nullptr;
}

Result<Member> entry_member(const FixRegistry& registry, const ArrivalEntry& e, const Field* expected, uint32_t depth);

// The group a message definition declares under a counter: its own members
// first, then those of the components it nests (groups are not entered).
const Field* declared_group(const Field& shape, int32_t counter, uint32_t depth) {
  if (shape.dtype().tag() != DataTypeKindTag::Struct || depth > 64) return nullptr;
  for (const Field& m : shape.dtype().struct_fields())
    if (group_element(m) != nullptr)
      if (Result<std::optional<int32_t>> c = fix_counter(m); c && *c == counter) return &m;
  for (const Field& m : shape.dtype().struct_fields())
    if (const Field* found = declared_group(m, counter, depth + 1)) return found;
  return nullptr;
}

// Entries sharing a tag under one parent keep their own spellings: the field
// built for one of them takes the entry's name when the two differ.
// Which tags a list of sibling entries states more than once: a short list
// is walked, a long one counted once.
class SiblingTags {
 public:
  explicit SiblingTags(std::span<const ArrivalEntry> siblings) : siblings_(siblings) {
    if (siblings.size() <= kWalked) return;
    for (const ArrivalEntry& e : siblings)
      if (e.tag != 0) ++counts_[e.tag];
  }
  bool repeated(int32_t tag) const {
    if (siblings_.size() <= kWalked)
      return std::ranges::count_if(siblings_, [&](const ArrivalEntry& o) { return o.tag == tag; }) >= 2;
    auto at = counts_.find(tag);
    return at != counts_.end() && at->second >= 2;
  }

 private:
  static constexpr std::size_t kWalked = 32;
  std::span<const ArrivalEntry> siblings_;
  std::unordered_map<int32_t, uint32_t> counts_;
};

void rename_for_repeated_tag(const SiblingTags& siblings, const ArrivalEntry& e, Field& field) {
  if (e.tag == 0) return;
  if (!siblings.repeated(e.tag)) return;
  if (!compare_names_loosely(field.name().view(), e.name)) field = field.with_name(Text::from_lossy(e.name));
}

bool is_map_type(const DataType& t) {
  return t.tag() == DataTypeKindTag::Map || t.tag() == DataTypeKindTag::SortedMap;
}

// The type a value of `t` is stored as, through dictionary and run-end layers.
const DataType& stored_type(const DataType& t) {
  const DataType* at = &t;
  for (uint32_t depth = 0; depth < 64; ++depth) {
    if (const datatype::DictionaryType* d = at->dictionary_type()) at = &d->value;
    else if (const datatype::RunEndEncodedType* r = at->run_end_type()) at = &r->values.dtype();
    else break;
  }
  return *at;
}

// A repeating group, a component, or another kind holding nested values.
bool holds_members(const DataType& t) { return datatype::is_nested_datatype(t); }

// The record each instance of a group definition fills: the element of a
// serie, the entries of a map.
const Field* instance_element(const Field& def) {
  if (!is_map_type(def.dtype())) return group_element(def);
  const Field& entries = def.dtype().map_type()->entries;
  return entries.dtype().tag() == DataTypeKindTag::Struct ? &entries : nullptr;
}

// A member list in content order, no two names loosely equal.
struct MemberList {
  std::vector<Field> fields;
  std::vector<Scalar> values;
  // Whether a member's name equals `name` loosely. A short list is walked;
  // a long one (a row of very many entries) keeps its members' folded names
  // in a set, brought up to date with the members added since.
  bool holds_loosely(std::string_view name) {
    if (fields.size() <= kWalked)
      return std::ranges::any_of(fields, [&](const Field& f) { return compare_names_loosely(f.name().view(), name); });
    for (; indexed < fields.size(); ++indexed) folded.insert(string::fold_spelling(fields[indexed].name().view()).to_string());
    return folded.contains(string::fold_spelling(name).to_string());
  }
  // A member renamed in place: the set is built again when next needed.
  void forget_names() {
    folded.clear();
    indexed = 0;
  }

 private:
  static constexpr std::size_t kWalked = 32;
  std::unordered_set<std::string> folded;
  std::size_t indexed = 0;
};

// Appends a member unless one of a loosely equal name is there (the first
// statement wins). Inside a component or an instance (`counted`), a group
// brings its counter just before it unless the list holds it.
void push_member(const FixRegistry& registry, MemberList& list, Field field, Scalar value);

// The order every instance's record lists the group's members in: the
// schema order where the instances agree with it, else the order their
// statements imply (the schema order preferred among the free members);
// instances whose orders contradict each other are refused.
Result<std::vector<std::size_t>> member_order(std::span<const Field> schema,
                                              std::span<const std::vector<std::size_t>> stated,
                                              const std::string& path) {
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (const std::vector<std::size_t>& order : stated)
    for (std::size_t i = 1; i < order.size(); ++i)
      if (order[i - 1] != order[i]) pairs.emplace_back(order[i - 1], order[i]);
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  std::vector<std::size_t> order(schema.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (std::all_of(pairs.begin(), pairs.end(), [](const auto& p) { return p.first < p.second; })) return order;
  std::vector<std::size_t> waiting(schema.size(), 0);
  for (const auto& [before, after] : pairs) ++waiting[after];
  std::vector<bool> placed(schema.size(), false);
  order.clear();
  while (order.size() < schema.size()) {
    std::optional<std::size_t> next;
    for (std::size_t i = 0; i < schema.size() && !next; ++i)
      if (!placed[i] && waiting[i] == 0) next = i;
    if (!next) {
      std::string names;
      for (std::size_t i = 0; i < schema.size(); ++i)
        if (!placed[i]) names += (names.empty() ? "" : ", ") + schema[i].name().to_string();
      return std::unexpected(entries_error(path, "contradictory member order among " + names));
    }
    placed[*next] = true;
    order.push_back(*next);
    for (const auto& [before, after] : pairs)
      if (before == *next) --waiting[after];
  }
  return order;
}

// The members of one component or instance: each child entry built against
// the member of `members` it fills (none when it fills none).
Result<MemberList> members_of(const FixRegistry& registry, std::span<const ArrivalEntry> children,
                              std::span<const Field> members, uint32_t depth) {
  MemberList list;
  const SiblingTags siblings(children);
  for (const ArrivalEntry& child : children) {
    KS_ASSIGN_OR_RETURN(Member built, entry_member(registry, child, member_for_entry(members, child), depth + 1));
    rename_for_repeated_tag(siblings, child, built.field);
    push_member(registry, list, std::move(built.field), std::move(built.value));
  }
  return list;
}

// A group from its instances: the members they state, united by name, in the
// order the instances state them.
Result<Member> group_member(const FixRegistry& registry, const ArrivalEntry& e, const Field& def, uint32_t depth) {
  const Field* element = instance_element(def);
  std::span<const Field> members = element != nullptr ? element->dtype().struct_fields() : std::span<const Field>();
  const std::string path = "$.fixentries." + e.name;
  const bool as_map = is_map_type(def.dtype());
  std::vector<MemberList> instances;
  instances.reserve(e.children.size());
  for (const ArrivalEntry& instance : e.children) {
    KS_ASSIGN_OR_RETURN(MemberList list, members_of(registry, instance.children, members, depth));
    instances.push_back(std::move(list));
  }
  // The group schema: every member any instance states, by loose name, each
  // nullable and of a type that holds every instance's value.
  std::vector<Field> schema;
  std::vector<std::vector<std::size_t>> stated(instances.size());
  for (std::size_t k = 0; k < instances.size(); ++k)
    for (const Field& f : instances[k].fields) {
      std::size_t at = 0;
      while (at < schema.size() && !compare_names_loosely(schema[at].name().view(), f.name().view())) ++at;
      if (at == schema.size()) {
        schema.push_back(nullable_copy(f));
      } else if (!(schema[at].dtype() == f.dtype())) {
        KS_ASSIGN_OR_RETURN(Field merged, datatype::merge_fields(schema[at], f, true, false));
        schema[at] = nullable_copy(std::move(merged));
      }
      stated[k].push_back(at);
    }
  KS_ASSIGN_OR_RETURN(std::vector<std::size_t> order, member_order(schema, stated, path));
  std::vector<Field> ordered;
  ordered.reserve(order.size());
  for (std::size_t i : order) ordered.push_back(schema[i]);
  // A map's key member goes first and every instance states it.
  if (as_map) {
    std::string_view key = members.empty() ? std::string_view() : members.front().name().view();
    auto at = std::ranges::find_if(ordered, [&](const Field& f) { return compare_names_loosely(f.name().view(), key); });
    if (at == ordered.end())
      return std::unexpected(entries_error(path, "instance 0 states no " + std::string(key) + " key"));
    std::size_t from = std::size_t(at - ordered.begin());
    std::rotate(ordered.begin(), at, at + 1);
    std::rotate(order.begin(), order.begin() + from, order.begin() + from + 1);
    field::set_field_nullable(ordered.front(), false);
  }
  std::vector<Scalar> occurrences;
  occurrences.reserve(instances.size());
  for (std::size_t k = 0; k < instances.size(); ++k) {
    std::vector<Scalar> record(ordered.size(), Scalar::null());
    for (std::size_t m = 0; m < instances[k].fields.size(); ++m) {
      std::size_t slot = std::size_t(std::find(order.begin(), order.end(), stated[k][m]) - order.begin());
      // An instance that states a nested group with fewer members than
      // another is carried into the united shape member by member.
      Result<Scalar> held = value::coerce_to_field(
          ordered[slot], carry_into_united(instances[k].values[m], instances[k].fields[m], ordered[slot]));
      record[slot] = held ? std::move(*held) : Scalar::null();
    }
    if (as_map && !ordered.empty() && record.front().is_null())
      return std::unexpected(entries_error(path, "instance " + std::to_string(k) + " states no " +
                                                     ordered.front().name().to_string() + " key"));
    occurrences.push_back(scalar::serie_scalar_from_values(std::move(record)));
  }
  std::string_view element_name = element != nullptr ? element->name().view() : def.name().view();
  KS_ASSIGN_OR_RETURN(DataType record_type, datatype::struct_type_from_fields(std::move(ordered)));
  Field element_field = field::new_field(element_name, std::move(record_type), false);
  if (as_map) {
    Result<DataType> map = datatype::map_datatype(std::move(element_field), def.dtype().tag() == DataTypeKindTag::SortedMap);
    if (!map) return std::unexpected(entries_error(path, map.error().message()));
    std::vector<std::pair<Scalar, Scalar>> pairs;
    pairs.reserve(occurrences.size());
    for (const Scalar& record : occurrences) pairs.emplace_back(record.serie_items()[0], record.serie_items()[1]);
    Result<Scalar> value = scalar::mapping_scalar_from_pairs(std::move(pairs));
    if (!value) return std::unexpected(entries_error(path, value.error().message()));
    return Member{nullable_copy(def.with_dtype(std::move(*map))), std::move(*value)};
  }
  DataTypeKindTag kind = def.dtype().tag() == DataTypeKindTag::LargeSerie ? DataTypeKindTag::LargeSerie
                                                                          : DataTypeKindTag::Serie;
  Field group = def.with_dtype(datatype::serie_datatype(kind, std::move(element_field)));
  return Member{nullable_copy(std::move(group)), scalar::serie_scalar_from_values(std::move(occurrences))};
}

// One value stated several times (children that each state it): a serie of
// the definition's values, or of the texts as written when one of them does
// not read as the definition's type.
Member repeated_leaf_member(const FixRegistry& registry, const ArrivalEntry& e, const Field& def) {
  std::vector<Scalar> values;
  values.reserve(e.children.size());
  bool all_read = true;
  for (const ArrivalEntry& child : e.children) {
    values.push_back(wire_value_or_null(registry, def, child.value));
    all_read = all_read && (!child.value || !values.back().is_null());
  }
  Field element = def;
  if (!all_read) {
    element = field::new_field_with_metadata(def.name(), DataType::of(DataTypeKindTag::Utf8String), true,
                                             def.metadata_map());
    values.clear();
    for (const ArrivalEntry& child : e.children)
      values.push_back(child.value ? Scalar::string(Text::from_lossy(*child.value)) : Scalar::null());
  }
  if (!e.children.empty()) element = element.with_name(Text::from_lossy(e.children.front().name));
  Field member = field::new_field_with_metadata(Text::from_lossy(e.name),
                                                datatype::serie_datatype(DataTypeKindTag::Serie, std::move(element)),
                                                true, def.metadata_map());
  return Member{std::move(member), scalar::serie_scalar_from_values(std::move(values))};
}

// An entry with children that no definition describes: repetitions of one
// member (children all tagless and named alike), else a component of its own.
Result<Member> undefined_entry_member(const FixRegistry& registry, const ArrivalEntry& e, uint32_t depth) {
  const std::vector<ArrivalEntry>& kids = e.children;
  bool repeated = kids.size() >= 2 && std::ranges::all_of(kids, [&](const ArrivalEntry& c) {
                    return c.tag == 0 && compare_names_loosely(c.name, kids.front().name);
                  });
  if (repeated) {
    Field def = text_field(e.name, e.tag);
    bool nested = std::ranges::any_of(kids, [](const ArrivalEntry& c) { return !c.children.empty(); });
    if (nested) return group_member(registry, e, def, depth);
    return repeated_leaf_member(registry, e, def);
  }
  KS_ASSIGN_OR_RETURN(MemberList list, members_of(registry, kids, {}, depth));
  KS_ASSIGN_OR_RETURN(DataType record_type, datatype::struct_type_from_fields(std::move(list.fields)));
  Field f = field::new_field(Text::from_lossy(e.name), std::move(record_type), true);
  if (e.tag > 0) KS_TRY(set_fix_tag(f, e.tag));
  return Member{std::move(f), scalar::serie_scalar_from_values(std::move(list.values))};
}

// Whether `name` is one of the definition's other spellings (FIX:names).
bool is_alias_of(const Field& def, std::string_view name) {
  for (const Text& alias : fix_names(def))
    if (compare_names_loosely(alias.view(), name)) return true;
  return false;
}

// The content member an arrival entry makes: its definition (the expected
// member, the registry's, else an invented text field keeping its tag) and
// its value read through that definition; components and groups are rebuilt
// from the nested entries with their members' types.
Result<Member> entry_member(const FixRegistry& registry, const ArrivalEntry& e, const Field* expected, uint32_t depth) {
  if (depth > 64) return std::unexpected(entries_error("$.fixentries", "arrival entries nest too deep"));
  const Field* def = expected;
  if (def != nullptr) {
    if (!holds_members(stored_type(def->dtype()))) {
      Result<std::optional<int32_t>> tag = fix_tag(*def);
      if (tag && *tag)
        if (const Field* known = registry.field_by_tag(**tag)) def = known;
    }
  } else {
    if (e.tag == 0) {
      const Field* named = registry.field_by_name(e.name);
      if (named != nullptr && !holds_members(stored_type(named->dtype())) &&
          !compare_names_loosely(named->name().view(), e.name) && is_alias_of(*named, e.name)) {
        Field f = field::new_field(Text::from_lossy(e.name), DataType::of(DataTypeKindTag::Utf8String), true);
        KS_TRY(field::set_metadata_entry(f, "FIX:alias", named->name().view()));
        return Member{std::move(f), e.value ? Scalar::string(Text::from_lossy(*e.value)) : Scalar::null()};
      }
    }
    def = registry.field_by_name(e.name);
    if (def == nullptr && e.tag != 0) def = registry.field_by_tag(e.tag);
    // An entry spelled as a group's counter (NoPartyIDs) whose children are
    // occurrences is that group: read through the counter's own scalar
    // definition, its occurrences' members would all be lost.
    if (def != nullptr && e.tag != 0 && !e.children.empty() && !holds_members(stored_type(def->dtype())) &&
        std::ranges::all_of(e.children, [](const ArrivalEntry& c) { return !c.value && !c.children.empty(); }))
      if (const Field* group = registry.group_counted_by(e.tag)) def = group;
    if (def == nullptr) {
      if (!e.children.empty()) return undefined_entry_member(registry, e, depth);
      if (is_fix_data_tag(e.tag))  // a data field no dictionary explains keeps its bytes
        return Member{text_field(e.name, e.tag).with_dtype(DataType::of(DataTypeKindTag::Binary)),
                      e.value ? Scalar::bytes(*e.value) : Scalar::null()};
      return Member{text_field(e.name, e.tag), e.value ? Scalar::string(Text::from_lossy(*e.value)) : Scalar::null()};
    }
  }
  switch (def->dtype().tag()) {
    case DataTypeKindTag::Serie:
    case DataTypeKindTag::LargeSerie:
    case DataTypeKindTag::Map:
    case DataTypeKindTag::SortedMap:
      if (instance_element(*def) != nullptr) return group_member(registry, e, *def, depth);
      if (!e.children.empty()) return repeated_leaf_member(registry, e, *def->dtype().item_field());
      break;
    case DataTypeKindTag::Struct: {
      KS_ASSIGN_OR_RETURN(MemberList list, members_of(registry, e.children, def->dtype().struct_fields(), depth));
      KS_ASSIGN_OR_RETURN(DataType record_type, datatype::struct_type_from_fields(std::move(list.fields)));
      return Member{nullable_copy(def->with_dtype(std::move(record_type))),
                    scalar::serie_scalar_from_values(std::move(list.values))};
    }
    default:
      if (!holds_members(stored_type(def->dtype()))) {
        if (!e.children.empty()) return repeated_leaf_member(registry, e, *def);
        return Member{nullable_copy(*def), wire_value_or_null(registry, *def, e.value)};
      }
      break;
  }
  // A kind the entries cannot fill (a union, a variant, a serie of scalars
  // stated once): the text as written.
  return Member{text_field(e.name, e.tag), e.value ? Scalar::string(Text::from_lossy(*e.value)) : Scalar::null()};
}

void push_member(const FixRegistry& registry, MemberList& list, Field field, Scalar value) {
  auto named = [&](std::string_view name) { return list.holds_loosely(name); };
  // A group's counter goes just before it, unless the entries stated it.
  Result<std::optional<int32_t>> counter = fix_counter(field);
  if (counter && *counter && holds_members(field.dtype()))
    if (const Field* def = registry.field_by_tag(**counter);
        def != nullptr && !holds_members(stored_type(def->dtype())) && !named(def->name().view()) &&
        !compare_names_loosely(def->name().view(), field.name().view())) {
      std::size_t n = scalar::is_serie_kind(value.kind()) ? value.serie_items().size()
                      : scalar::is_mapping_kind(value.kind()) ? value.mapping_pairs().size()
                                                              : 0;
      Scalar count = wire_value_or_null(registry, *def, std::to_string(n));
      Field counter_field = *def;
      field::set_field_nullable(counter_field, count.is_null());
      list.fields.push_back(std::move(counter_field));
      list.values.push_back(std::move(count));
    }
  if (named(field.name().view())) return;
  list.fields.push_back(std::move(field));
  list.values.push_back(std::move(value));
}

}  // namespace

Scalar entry_scalar(const ArrivalEntry& entry, uint32_t level) {
  std::vector<Scalar> members;
  members.reserve(4);
  members.push_back(Scalar::i32(entry.tag));
  members.push_back(Scalar::string(Text::from_lossy(entry.name)));
  members.push_back(entry.value ? Scalar::bytes(*entry.value) : Scalar::null());
  if (level >= kEntryLevels) {
    // The JSON text is UTF-8 as written: bytes that are not travel as numbers.
    members.push_back(entry.children.empty() ? Scalar::null()
                                             : Scalar::string(Text::from_lossy(arrival_entries_json(entry.children))));
  } else {
    std::vector<Scalar> children;
    children.reserve(entry.children.size());
    for (const ArrivalEntry& c : entry.children) children.push_back(entry_scalar(c, level + 1));
    members.push_back(scalar::serie_scalar_from_values(std::move(children)));
  }
  return scalar::serie_scalar_from_values(std::move(members));
}

std::string arrival_entries_json(std::span<const ArrivalEntry> entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ',';
    write_entry_json(out, entries[i]);
  }
  out += ']';
  return out;
}

Result<std::vector<ArrivalEntry>> read_arrival_entries(const Scalar& value) {
  return entries_from_scalar(value, "$.fixentries", 0);
}

Result<Scalar> into_schema_row(const FixMsg& message, const Field& schema) {
  std::vector<Scalar> values;
  KS_TRY(append_schema_row(message, schema, values));
  return scalar::serie_scalar_from_values(std::move(values));
}

namespace {

// The residual entries of a row, built and compared one by one: (how many,
// the entries no column represents).
// `content_represented`: every entry of the message's content is known to
// be represented, so only the held facts no column carries remain.
std::pair<Scalar, Scalar> residual_entries(const FixMsg& message, std::span<const ColumnTags> layout,
                                           std::span<const Field> columns, std::span<const Scalar> values,
                                           bool content_represented) {
  std::vector<ArrivalEntry> entries;
  if (!content_represented) entries = message.content_entries();
  std::vector<bool> represented(entries.size(), false);
  // (tag, entry) by tag then entry: a column finds the entries of its tag
  // without a pass over them all.
  using TagEntry = std::pair<int32_t, std::size_t>;
  std::array<TagEntry, 64> few;
  std::vector<TagEntry> many;
  std::span<TagEntry> by_tag;
  if (entries.size() <= few.size()) {
    by_tag = std::span<TagEntry>(few.data(), entries.size());
  } else {
    many.resize(entries.size());
    by_tag = many;
  }
  for (std::size_t e = 0; e < entries.size(); ++e) by_tag[e] = TagEntry(entries[e].tag, e);
  std::ranges::sort(by_tag);
  for (std::size_t c = 0; c < columns.size(); ++c) {
    std::optional<int32_t> eff = layout[c].effective();
    if (!eff || layout[c].shared || values[c].is_null()) continue;
    auto at = std::ranges::lower_bound(by_tag, TagEntry(*eff, 0));
    if (at == by_tag.end() || at->first != *eff) continue;
    if (at + 1 != by_tag.end() && (at + 1)->first == *eff) continue;  // stated more than once
    std::size_t first = at->second;
    if (represents(message.registry().get(), layout, c, columns[c], values[c], entries[first])) represented[first] = true;
  }
  // A held fact (header, lifted field, trailer) that no column carries
  // stays among the residual entries: a schema built over a dictionary
  // without that field still keeps it.
  // Every held tag is below 2048: one pass marks those a column carries.
  std::bitset<2048> carried;
  for (std::size_t c = 0; c < columns.size(); ++c)
    if (layout[c].tag && *layout[c].tag >= 0 && *layout[c].tag < 2048 && !values[c].is_null())
      carried.set(static_cast<std::size_t>(*layout[c].tag));
  FixMsg::HeldEntries held = message.held_entries(
      [](const void* context, int32_t tag) {
        const auto& marks = *static_cast<const std::bitset<2048>*>(context);
        return tag < 0 || tag >= 2048 || marks.test(static_cast<std::size_t>(tag));
      },
      &carried);
  std::vector<Scalar> rest;
  for (const ArrivalEntry& e : held.leading) rest.push_back(entry_scalar(e));
  for (std::size_t e = 0; e < entries.size(); ++e)
    if (!represented[e]) rest.push_back(entry_scalar(entries[e]));
  for (const ArrivalEntry& e : held.trailing) rest.push_back(entry_scalar(e));
  Scalar count = Scalar::i32(int32_t(std::min<std::size_t>(rest.size(), kMaxCount)));
  return {std::move(count), scalar::serie_scalar_from_values(std::move(rest))};
}

}  // namespace

Status append_schema_row(const FixMsg& message, const Field& schema, std::vector<Scalar>& out) {
  if (schema.dtype().tag() != DataTypeKindTag::Struct) return ok();
  std::span<const Field> columns = schema.dtype().struct_fields();
  KS_ASSIGN_OR_RETURN(SchemaLayout* kept, schema_layout(message.registry(), schema, columns));
  std::span<const ColumnTags> layout = kept->columns;
  CountersScope counters(message);
  const std::size_t base = out.size();
  out.resize(base + columns.size());
  std::span<Scalar> values(out.data() + base, columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (layout[i].residual || layout[i].residual_count) continue;
    Scalar value = stated_column_value(message, columns[i], layout[i], counters.counted());
    if (value.is_null() && layout[i].null_as_is) continue;  // the slot holds a null already
    bool settled;
    if (layout[i].plain_leaf) {
      settled = !value.is_null() && scalar::scalar_datatype_id(value) == columns[i].dtype().id();
    } else if (layout[i].instant) {
      scalar::TemporalValue t = value.temporal();
      settled = value.kind() == ScalarKind::DateTime64 && t.unit == layout[i].instant_unit &&
                t.timezone == layout[i].instant_zone;
    } else {
      settled = value::is_settled_for_field(columns[i], value);
    }
    if (settled) {
      values[i] = std::move(value);  // already in the column's stored form
      continue;
    }
    if ((layout[i].tag == 52 || layout[i].tag == 60) && !layout[i].counter)
      if (std::optional<Scalar> clock = clock_column_value(columns[i], value)) {
        values[i] = std::move(*clock);
        continue;
      }
    if (!value.is_null() && !columns[i].dtype().is_floating() && !is_nested_type(columns[i].dtype())) {
      // A value the field takes as the gate answers it fits so; the last
      // one fitted here, stated again, fits as it did.
      std::pair<Scalar, Scalar>& last = kept->last_fit[i];
      if (!last.first.is_null() && last.first.same_representation(value)) {
        values[i] = Scalar(last.second);
        continue;
      }
      if (layout[i].plain_text)
        if (std::optional<Scalar> text = value::number_as_plain_text(value)) {
          last = {std::move(value), *text};
          values[i] = std::move(*text);
          continue;
        }
      if (Result<Scalar> fitted = value::coerce_to_field(columns[i], value)) {
        last = {std::move(value), *fitted};
        values[i] = std::move(*fitted);
        continue;
      }
    }
    KS_ASSIGN_OR_RETURN(values[i], fit_column_value(columns[i], std::move(value)));
  }
  if (kept->residual.empty()) return ok();

  // Groups that did not project take their counters with them.
  for (const auto& [i, plain] : kept->counter_columns)
    if (plain && values[i].is_null() && child_by_counter(message, *layout[i].counter)) values[*plain] = Scalar::null();

  const bool plainly = every_entry_plainly_represented(message, *kept, columns, values, counters.counted());
  auto [count, residual_value] = residual_entries(message, layout, columns, values, plainly);
  for (std::size_t i : kept->residual) {
    if (layout[i].residual) {
      KS_ASSIGN_OR_RETURN(values[i], fit_to_column(columns[i], residual_value));
    } else {
      KS_ASSIGN_OR_RETURN(values[i], fit_to_column(columns[i], count));
    }
  }
  return ok();
}

Scalar stated_value_for(const Field& definition, const FixMsg& message) {
  Result<std::optional<int32_t>> counter = fix_counter(definition);
  if (counter && *counter && group_element(definition) != nullptr) {
    std::optional<std::size_t> p = child_by_counter(message, **counter);
    if (!p) return Scalar::null();
    std::optional<Scalar> stated = message.value_at(*p);
    if (!stated || !scalar::is_serie_kind(stated->kind())) return Scalar::null();
    return reshape_group_value(message, **counter, definition, std::move(*stated));
  }
  Result<std::optional<int32_t>> tag = fix_tag(definition);
  if (!tag || !*tag) return Scalar::null();
  return message.get_by_tag(**tag).value_or(Scalar::null());
}

namespace {

// The members of a group or component column whose tags come from their
// names, each as the definition stating it; nothing when none does.
std::optional<Field> stated_tag_members(const FixRegistry* registry, const Field& column, uint32_t depth);

// A column whose tag comes from its name, as the definition stating it (the
// message's members are read by the tag they state), and so its members;
// any other as it is.
Field stated_tag_column(const FixRegistry* registry, const Field& column, std::optional<int32_t> tag,
                        uint32_t depth = 0) {
  std::optional<Field> members = stated_tag_members(registry, column, depth);
  const Field& shaped = members ? *members : column;
  Result<std::optional<int32_t>> own = fix_tag(shaped);
  if (!tag || (own && *own)) {
    // A group column known only by its name counts under its group's counter.
    Result<std::optional<int32_t>> counter = row_child_counter(registry, shaped);
    Result<std::optional<int32_t>> stated = fix_counter(shaped);
    if (!counter || !*counter || !stated || *stated || group_element(shaped) == nullptr) return shaped;
    Field counted = shaped;
    (void)set_fix_counter(counted, **counter);
    return counted;
  }
  Field stated = shaped;
  (void)set_fix_tag(stated, *tag);
  return stated;
}

std::optional<Field> stated_tag_members(const FixRegistry* registry, const Field& column, uint32_t depth) {
  const Field* element = group_element(column);
  const Field& record = element ? *element : column;
  if (depth > kEntryLevels || record.dtype().tag() != DataTypeKindTag::Struct) return std::nullopt;
  std::span<const Field> members = record.dtype().struct_fields();
  // The dictionary's own group of the column's name, when the column says
  // nothing of itself: a member no other definition names is found among
  // that group's members by name.
  std::span<const Field> defined;
  if (registry != nullptr && element != nullptr) {
    Result<std::optional<int32_t>> own_tag = fix_tag(column);
    Result<std::optional<int32_t>> own_counter = fix_counter(column);
    if (own_tag && !*own_tag && own_counter && !*own_counter)
      if (const Field* group = registry->member_by_name(column.name().view()); group != nullptr && group_element(*group))
        defined = group_element(*group)->dtype().struct_fields();
  }
  std::optional<std::vector<Field>> stated;
  for (std::size_t i = 0; i < members.size(); ++i) {
    Result<std::optional<int32_t>> tag = row_child_tag(registry, members[i]);
    if (tag && !*tag && !defined.empty() && !is_nested_type(members[i].dtype()))
      for (const Field& d : defined)
        if (compare_names_loosely(d.name().view(), members[i].name().view())) {
          tag = definition_tag(d);
          break;
        }
    Field member = stated_tag_column(registry, members[i], tag ? *tag : std::nullopt, depth + 1);
    bool same = member.dtype() == members[i].dtype() && member.metadata_map().same_map(members[i].metadata_map());
    if (!same && !stated) stated.emplace(members.begin(), members.begin() + static_cast<std::ptrdiff_t>(i));
    if (stated) stated->push_back(std::move(member));
  }
  if (!stated) return std::nullopt;
  DataType shaped = datatype::struct_datatype(std::move(*stated));
  if (element == nullptr) return column.with_dtype(std::move(shaped));
  return column.with_dtype(datatype::serie_datatype(column.dtype().tag(), element->with_dtype(std::move(shaped))));
}


// The text definition of a clock a row states as an instant: a dictionary
// typing the clock as text holds it as the text a frame spells, so it goes
// back on the wire so. None for any other column or value.
const Field* clock_text_definition(const FixRegistry& registry, const ColumnTags& tags, const Scalar& value) {
  if ((tags.tag != 52 && tags.tag != 60) || tags.schema_tag || tags.counter || value.kind() != ScalarKind::DateTime64)
    return nullptr;
  const Field* definition = registry.field_by_tag(*tags.tag);
  if (definition == nullptr || !value::is_plain_text_type(definition->dtype())) return nullptr;
  return definition;
}

}  // namespace

Result<FixMsg> message_from_columns(FixMsg::Registry registry, const Field& schema, std::span<const Scalar> values) {
  std::span<const Field> columns;
  if (schema.dtype().tag() == DataTypeKindTag::Struct) columns = schema.dtype().struct_fields();
  KS_ASSIGN_OR_RETURN(std::vector<ColumnTags> layout, column_layout(registry.get(), columns));
  std::size_t n = std::min(columns.size(), values.size());
  MemberList built;
  std::vector<Field>& fields = built.fields;
  std::vector<Scalar>& row = built.values;
  struct Content {
    int32_t tag;
    Field field;
    Scalar value;
  };
  std::vector<Content> content;
  std::optional<std::vector<ArrivalEntry>> entries;
  std::vector<std::pair<std::string, Scalar>> carried;
  for (std::size_t i = 0; i < n; ++i) {
    Field column = stated_tag_column(registry.get(), columns[i], layout[i].tag);
    const ColumnTags& tags = layout[i];
    Scalar clock_text;
    if (const Field* text = clock_text_definition(*registry, tags, values[i])) {
      if (std::optional<std::string> spelled = entry_text(values[i])) {
        clock_text = Scalar::string(Text::from_lossy(*spelled));
        column = column.with_dtype(text->dtype());
      }
    }
    const Scalar& value = clock_text.is_null() ? values[i] : clock_text;
    if (is_named(column, "nofixentries")) continue;
    if (is_named(column, "fixentries")) {
      KS_ASSIGN_OR_RETURN(entries, read_arrival_entries(value));
      continue;
    }
    if (tags.tag) {
      if (is_schema_tag(*tags.tag)) {
        fields.push_back(column);
        row.push_back(value);
      } else if (*tags.tag == kSourceUrl) {
        if (!value.is_null()) carried.emplace_back(column.name().to_string(), value);
      } else if (!value.is_null()) {
        content.push_back(Content{tags.counter.value_or(*tags.tag), column, value});
      }
      continue;
    }
    if (tags.counter) {
      if (!value.is_null()) content.push_back(Content{*tags.counter, column, value});
      continue;
    }
    if (column.name().view().find('.') != std::string_view::npos) {
      fields.push_back(column);
      row.push_back(value);
    } else if (!value.is_null()) {
      // Any other untagged column is a capture's own cell: carried beside the message, never part of it.
      carried.emplace_back(column.name().to_string(), value);
    }
  }
  if (entries) {
    // The message type's own definition answers first for the groups it declares.
    const Field* own_definition = nullptr;
    for (std::size_t i = 0; i < n && own_definition == nullptr; ++i)
      if (layout[i].tag == 35)
        if (std::optional<std::string_view> code = scalar::scalar_text(values[i]))
          own_definition = registry->find_msgtype(*code);
    const SiblingTags siblings(*entries);
    // The fixed columns the row left null, by tag: an entry of such a tag
    // takes the column's place rather than losing to its name.
    std::vector<std::pair<int32_t, std::size_t>> open;
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (row[i].is_null())
        if (Result<std::optional<int32_t>> t = fix_tag(fields[i]); t && *t) open.emplace_back(**t, i);
    for (const ArrivalEntry& e : *entries) {
      const Field* expected = own_definition != nullptr && e.tag != 0 ? declared_group(*own_definition, e.tag, 0) : nullptr;
      KS_ASSIGN_OR_RETURN(Member m, entry_member(*registry, e, expected, 0));
      rename_for_repeated_tag(siblings, e, m.field);
      auto column = e.tag != 0 && is_schema_tag(e.tag)
                        ? std::ranges::find(open, e.tag, &std::pair<int32_t, std::size_t>::first)
                        : open.end();
      if (column == open.end()) {
        push_member(*registry, built, std::move(m.field), std::move(m.value));
        continue;
      }
      const std::size_t i = column->second;
      // A column filled with a value is open no more.
      if (!m.value.is_null()) open.erase(column);
      fields[i] = std::move(m.field);
      row[i] = std::move(m.value);
      built.forget_names();
    }
  }
  for (Content& c : content) {
    bool counted_by_group = false;
    for (const Content& o : content)
      counted_by_group = counted_by_group || (&o != &c && o.tag == c.tag && group_element(o.field) != nullptr &&
                                              group_element(c.field) == nullptr);
    if (counted_by_group) continue;
    const ArrivalEntry* entry = nullptr;
    if (entries)
      for (const ArrivalEntry& e : *entries)
        if (e.tag == c.tag) {
          entry = &e;
          break;
        }
    if (entry == nullptr) {
      push_member(*registry, built, nullable_copy(c.field), std::move(c.value));
      continue;
    }
    if (entry->children.empty() || is_nested_type(c.field.dtype())) continue;
    bool replaced = false;
    for (std::size_t i = 0; i < fields.size() && !replaced; ++i) {
      Result<std::optional<int32_t>> t = fix_tag(fields[i]);
      if (t && *t == c.tag && !is_nested_type(fields[i].dtype())) {
        fields[i] = nullable_copy(c.field);
        row[i] = std::move(c.value);
        built.forget_names();
        replaced = true;
      }
    }
    if (!replaced) push_member(*registry, built, nullable_copy(c.field), std::move(c.value));
  }
  Field root = field::new_field_with_metadata(schema.name(), datatype::struct_datatype(std::move(fields)),
                                              schema.nullable(), schema.metadata_map());
  KS_ASSIGN_OR_RETURN(Scalar root_value,
                      value::coerce_to_field(root, scalar::serie_scalar_from_values(std::move(row))));
  // A row that states every settled clock and identity keeps them; any other
  // row has its event derived afresh from what it states.
  bool settled = true;
  for (int32_t tag : {65003, 65023, 65017, 65018, 65039, 65040}) {
    bool found = false;
    for (std::size_t i = 0; i < n && !found; ++i)
      found = layout[i].tag == tag && !layout[i].shared && !values[i].is_null();
    settled = settled && found;
  }
  AssemblySettings settings;
  settings.settle = !settled;
  KS_ASSIGN_OR_RETURN(FixMsg message, assemble_message(std::move(registry), root, root_value, settings));
  message.set_carried(std::move(carried));
  return message;
}

Result<std::optional<std::pair<Text, Scalar>>> fix_row_entry(std::span<const Field> fields, const Scalar& key,
                                                             Scalar value) {
  using Entry = std::pair<Text, Scalar>;
  if (!scalar::is_string_kind(key.kind())) return std::optional<Entry>();
  Text name = key.text_payload();
  for (const Field& f : fields)
    if (f.name().view() == name.view()) {
      KS_ASSIGN_OR_RETURN(Scalar shaped, fix_row_value(f, std::move(value)));
      return std::optional<Entry>(Entry{std::move(name), std::move(shaped)});
    }
  return std::optional<Entry>(Entry{std::move(name), std::move(value)});
}

Result<Scalar> fix_row_value(const Field& field, Scalar value) {
  const DataType& t = field.dtype();
  if (t.tag() == DataTypeKindTag::Struct && (value.kind() == ScalarKind::Struct || scalar::is_mapping_kind(value.kind()))) {
    std::span<const Field> children = t.struct_fields();
    std::vector<std::pair<Scalar, Scalar>> pairs;
    auto take = [&](const Scalar& key, const Scalar& v) -> Status {
      KS_ASSIGN_OR_RETURN(auto entry, fix_row_entry(children, key, v));
      if (entry) pairs.emplace_back(Scalar::string(std::move(entry->first)), std::move(entry->second));
      return {};
    };
    if (value.kind() == ScalarKind::Struct) {
      for (const auto& [name, v] : value.record_entries()) KS_TRY(take(Scalar::string(name), v));
    } else {
      for (const auto& [key, v] : value.mapping_pairs()) KS_TRY(take(key, v));
    }
    return scalar::record_scalar_from_map_entries(std::move(pairs));
  }
  const Field* item = nullptr;
  if (t.tag() == DataTypeKindTag::Serie || t.tag() == DataTypeKindTag::LargeSerie) item = t.item_field();
  else if (is_map_type(t)) item = &t.map_type()->entries;
  if (item == nullptr || !scalar::is_serie_kind(value.kind())) return value;
  std::vector<Scalar> items;
  items.reserve(value.serie_items().size());
  for (const Scalar& v : value.serie_items()) {
    KS_ASSIGN_OR_RETURN(Scalar shaped, fix_row_value(*item, v));
    items.push_back(std::move(shaped));
  }
  return scalar::serie_scalar_from_values(std::move(items));
}

Result<FixMsg> message_from_row(FixMsg::Registry registry, const Field& schema, const Scalar& row) {
  std::span<const Scalar> values;
  if (row.kind() == ScalarKind::Serie) values = row.serie_items();
  return message_from_columns(std::move(registry), schema, values);
}

}  // namespace kestrum::fix
