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
#include "kestrum/fix/row_columns.h"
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

using namespace row_columns;

namespace {

using datatype::DataTypeKindTag;
using scalar::ScalarKind;
using string::compare_names_loosely;

// The own tag of the bridge metadata map.
constexpr int32_t kBridgeMetadata = 65049;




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

}  // namespace

Result<std::vector<ColumnTags>> row_columns::column_layout(const FixRegistry* registry, std::span<const Field> columns) {
  std::vector<ColumnTags> layout(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    KS_ASSIGN_OR_RETURN(layout[i].tag, row_child_tag(registry, columns[i]));
    KS_ASSIGN_OR_RETURN(layout[i].counter, row_child_counter(registry, columns[i]));
    // A map of the system's own (the bridge metadata) counts under its own
    // tag: known only by its name, as a peer that drops field metadata
    // leaves it, it is still that fact's column.
    if (!layout[i].tag && layout[i].counter && is_schema_tag(*layout[i].counter)) layout[i].tag = layout[i].counter;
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

namespace {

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

}  // namespace

const Field* row_columns::group_element(const Field& f) {
  const DataType& t = f.dtype();
  if (t.tag() != DataTypeKindTag::Serie && t.tag() != DataTypeKindTag::LargeSerie) return nullptr;
  const Field* item = t.item_field();
  if (item == nullptr || item->dtype().tag() != DataTypeKindTag::Struct) return nullptr;
  return item;
}

namespace {

}  // namespace

bool row_columns::is_nested_type(const DataType& t) {
  switch (t.tag()) {
    case DataTypeKindTag::Serie:
    case DataTypeKindTag::LargeSerie:
    case DataTypeKindTag::Struct:
      return true;
    default:
      return false;
  }
}

namespace {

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
    // The bridge metadata is no holder's fact: its column takes the map a
    // lookup answers, keys in order, so the row carries what the bridge said.
    std::optional<Scalar> v = tag == kBridgeMetadata ? m.lookup_fact(tag) : m.typed_fact(tag);
    if (v && !v->is_null()) return std::move(*v);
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

// The bridge's statement a dotted column names: the metadata key spelled as
// the column is, else the only key equal to it loosely (a parse folds the
// keys it reads); null when none or several are.
Scalar metadata_cell(const FixMsg& m, std::string_view column) {
  const auto& metadata = m.metadata();
  if (auto it = metadata.find(column); it != metadata.end()) return Scalar::string(Text::from_lossy(it->second));
  const std::string* found = nullptr;
  for (const auto& [key, value] : metadata)
    if (compare_names_loosely(key, column)) {
      if (found) return Scalar::null();
      found = &value;
    }
  return found ? Scalar::string(Text::from_lossy(*found)) : Scalar::null();
}

// A value fitted to its column; one already in the column's stored form as it is.
Result<Scalar> fit_to_column(const Field& column, Scalar value) {
  if (value::is_settled_for_field(column, value)) return value;
  return fit_column_value(column, std::move(value));
}

// What the message states for a column, before it is fitted to it.
Scalar stated_column_value(const FixMsg& m, const Field& column, const ColumnTags& tags, const CountedList& counted) {
  if (!tags.tag && !tags.counter) {
    const std::string_view name = column.name().view();
    Scalar value = carried_cell(m, name);
    if (value.is_null())
      if (std::optional<std::size_t> p = m.root_child_by_name(name)) value = m.value_at(*p).value_or(Scalar::null());
    // A dotted name is a bridge's own key: a row read back put it in the
    // metadata, which gives it back to the same column.
    if (value.is_null() && name.find('.') != std::string_view::npos) return metadata_cell(m, name);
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

}  // namespace

bool row_columns::states_count(const std::optional<std::string>& text, std::size_t n) {
  if (!text) return false;
  std::string_view digits = *text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return false;
  uint64_t count = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  return ec == std::errc() && end == digits.data() + digits.size() && count == n;
}

namespace {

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
}  // namespace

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
// The fields a frame stated more than once outside any group are held as
// one list per tag (an entry per tag, a child per value); `order` names
// their tags in the order the values arrived. Lays those entries out again
// as the pairs that arrived, one entry per value, where the first of them
// stood, the entries between them kept before the value they preceded (as
// the wire writes them), so the values that went together in the frame (the
// occurrences of a group no dictionary explains) stay together in the row.
// A tag whose list no longer holds one value per statement keeps its list.
// Answers the position of the first pair laid out, none when none was.
std::optional<std::size_t> spread_repeats(std::vector<ArrivalEntry>& entries, std::span<const int32_t> order) {
  if (order.empty()) return std::nullopt;
  // Per repeated tag: how many values the order names, its one list entry
  // (each child one stated value), and the next value to lay out.
  struct Run {
    std::size_t wanted = 0;
    std::optional<std::size_t> entry;
    bool usable = true;
    std::size_t next = 0;
  };
  std::unordered_map<int32_t, Run> runs;
  for (int32_t tag : order) ++runs[tag].wanted;
  for (std::size_t e = 0; e < entries.size(); ++e) {
    auto run = runs.find(entries[e].tag);
    if (run == runs.end()) continue;
    if (run->second.entry) run->second.usable = false;  // the tag stated by two entries
    run->second.entry = e;
  }
  std::vector<bool> in_run(entries.size(), false);
  bool any = false;
  for (auto& [tag, run] : runs) {
    if (!run.entry) run.usable = false;
    if (!run.usable) continue;
    const ArrivalEntry& list = entries[*run.entry];
    run.usable = !list.value && list.children.size() == run.wanted &&
                 std::ranges::all_of(list.children, [](const ArrivalEntry& v) {
                   return v.tag == 0 && v.value && v.children.empty();
                 });
    if (run.usable) in_run[*run.entry] = any = true;
  }
  if (!any) return std::nullopt;
  std::vector<ArrivalEntry> out;
  out.reserve(entries.size() + order.size());
  std::size_t flushed = 0;
  std::optional<std::size_t> first;
  for (int32_t tag : order) {
    Run& run = runs.find(tag)->second;
    if (!run.usable) continue;
    for (; flushed < *run.entry; ++flushed)
      if (!in_run[flushed]) out.push_back(std::move(entries[flushed]));
    ArrivalEntry& list = entries[*run.entry];
    ArrivalEntry& value = list.children[run.next++];
    if (!first) first = out.size();
    out.push_back(ArrivalEntry{list.tag, list.name, std::move(value.value), {}, value.bytes});
  }
  for (; flushed < entries.size(); ++flushed)
    if (!in_run[flushed]) out.push_back(std::move(entries[flushed]));
  entries = std::move(out);
  return first;
}

std::pair<Scalar, Scalar> residual_entries(const FixMsg& message, std::span<const ColumnTags> layout,
                                           std::span<const Field> columns, std::span<const Scalar> values,
                                           bool content_represented) {
  std::vector<ArrivalEntry> entries;
  std::optional<std::size_t> spread;
  if (!content_represented) {
    entries = message.content_entries();
    spread = spread_repeats(entries, MessageAccess::repeat_order(message));
  }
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
  // The pair the repeated values followed in the frame (a group's counter,
  // or what stood before the unknown fields ahead of them) stays beside them
  // even where a column holds it: read back, the values go on the wire
  // behind it again, not behind every column's field.
  // The frame's own fields (BeginString, BodyLength, CheckSum) the wire
  // writes in their places whatever the content says.
  if (spread) {
    std::size_t lead = *spread;
    while (lead > 0 && !represented[lead - 1]) --lead;
    if (lead > 0 && entries[lead - 1].tag != 8 && entries[lead - 1].tag != 9 && entries[lead - 1].tag != 10)
      represented[lead - 1] = false;
  }
  // A count a column holds (a NumInGroup field) stated just before fields
  // no column holds stays beside them too: it may count them, as a group
  // the dictionary states only as fields, whose occurrences must follow it
  // on the wire.
  const FixRegistry* registry = message.registry().get();
  for (std::size_t e = 1; e < entries.size() && registry != nullptr; ++e) {
    const ArrivalEntry& lead = entries[e - 1];
    if (!represented[e - 1] || represented[e] || lead.tag == 9 || !lead.children.empty() || !lead.value ||
        lead.value->empty() ||
        lead.value->front() == '0' || !std::ranges::all_of(*lead.value, [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    if (const Field* def = registry->field_by_tag(lead.tag); def != nullptr && def->dtype().is_integer())
      represented[e - 1] = false;
  }
  // A held fact (header, lifted field, trailer) that no column carries
  // stays among the residual entries: a schema built over a dictionary
  // without that field still keeps it.
  // Every held tag is below 2048: one pass marks those a column carries.
  // Two columns of one tag both show the fact, but neither stands for it:
  // it stays residual, as a content entry does.
  std::bitset<2048> carried;
  for (std::size_t c = 0; c < columns.size(); ++c)
    if (layout[c].tag && !layout[c].shared && *layout[c].tag >= 0 && *layout[c].tag < 2048 && !values[c].is_null())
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

}  // namespace kestrum::fix
