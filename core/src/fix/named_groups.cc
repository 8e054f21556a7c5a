#include "kestrum/fix/named_groups.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>

#include "kestrum/fix/codec_text.h"
#include "kestrum/fix/name_index.h"
#include "kestrum/fix/properties.h"
#include "kestrum/fix/registry.h"
#include "kestrum/string/fold.h"
#include "kestrum/string/text.h"

namespace kestrum::fix {
namespace {

using namespace codec_text;

// A frame rarely names more fields than this; past it, names are looked up
// afresh rather than searched among those kept.
constexpr std::size_t kKeptNames = 64;

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

const Field* nested_definition_by_name(const CodecOptions& codec, std::string_view name,
                                       const CodecIndex::TypeGroups* type_groups) {
  if (!is_valid_utf8(name)) return nullptr;
  const FixRegistry& registry = *codec.registry;
  const Field* found = registry.find_definition(DefinitionKind::Group, name);
  if (found == nullptr) {
    std::optional<int32_t> tag = parse_tag(name);
    const Field* field = tag ? registry.field_by_tag(*tag) : registry.field_by_name(name);
    if (field == nullptr) return nullptr;
    // The field's tag, taken as the counter of a group.
    std::optional<int32_t> counter = tag_of(*field);
    if (!counter) return nullptr;
    if (type_groups != nullptr)
      if (auto own = type_groups->by_counter.find(*counter); own != type_groups->by_counter.end()) found = &own->second.field;
    if (found == nullptr) found = registry.group_counted_by(*counter);
    if (found == nullptr) return nullptr;
  }
  return found->dtype().is_nested() ? found : nullptr;
}

bool NamedKeyTags::reads_tag(int32_t tag) const {
  if (type_groups_ != nullptr && type_groups_->by_counter.contains(tag)) return true;
  return codec_->index->group_of(tag) != nullptr || codec_->index->field_of(tag) != nullptr;
}

int32_t NamedKeyTags::resolve(std::string_view name) const {
  const CodecIndex& index = *codec_->index;
  const Field* def = codec_->registry->member_by_name(name);
  // A name of nothing the registry holds, group or field, stays a name.
  if (def == nullptr) return 0;
  if (!def->dtype().is_nested()) {
    std::optional<int32_t> tag = tag_of(*def);
    if (!tag) return 0;
    // The tag reads this very field, or opens the group the field counts;
    // a name of a field another one holds the tag for stays a name.
    if (const TagDefinition* held = index.field_of(*tag); held && held->field.name().view() == def->name().view())
      return *tag;
    if (index.group_of(*tag) != nullptr || (type_groups_ != nullptr && type_groups_->by_counter.contains(*tag)))
      return *tag;
    return 0;
  }
  // A group named by its own name reads as its count.
  const Field* group = nested_definition_by_name(*codec_, name, type_groups_);
  if (group == nullptr) return 0;
  std::optional<int32_t> counter = counter_of(*group);
  return counter && reads_tag(*counter) ? *counter : 0;
}

int32_t NamedKeyTags::tag_for(std::string_view key) {
  std::string_view name = trim_ascii(key);
  // Digits are the builder's to read; a path, an indexed key and a composed
  // name keep their own reading.
  if (name.empty() || is_digit(name.front()) || name.find_first_of("[].#") != std::string_view::npos) return 0;
  for (const auto& [kept, tag] : seen_)
    if (kept == name) return tag;
  int32_t tag = resolve(name);
  if (seen_.size() < kKeptNames) seen_.emplace_back(name, tag);
  return tag;
}

void form_fixml_groups(const CodecOptions& codec, FixmlRow& row) {
  if (row.elements.size() < 2) {
    row.elements.clear();
    return;
  }
  const CodecIndex::TypeGroups* type_groups = nullptr;
  if (!codec.index->type_groups.empty())
    for (const FixmlPair& pair : row.pairs)
      if (std::string_view key = row.key(pair); key == "35" || string::compare_names_loosely(key, "MsgType")) {
        type_groups = codec.index->groups_of_type(msgtype_code(codec, row.value(pair)));
        break;
      }
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // Per element, the first element of its run of like-named siblings, and
  // per run head, how many elements the run holds.
  std::vector<std::size_t> head(row.elements.size(), kNone);
  std::vector<std::size_t> count(row.elements.size(), 0);
  // The last element met at each depth under the current parent.
  std::vector<std::size_t> last;
  for (std::size_t i = 0; i < row.elements.size(); ++i) {
    const FixmlElement& element = row.elements[i];
    last.resize(static_cast<std::size_t>(element.depth) + 1, kNone);
    std::size_t previous = last[element.depth];
    head[i] = previous != kNone && row.elements[previous].name == element.name ? head[previous] : i;
    ++count[head[i]];
    last[element.depth] = i;
  }
  // Each name resolved once.
  std::unordered_map<std::string_view, std::optional<int32_t>> counters;
  auto counter_of_name = [&](std::string_view name) -> std::optional<int32_t> {
    auto [at, added] = counters.try_emplace(name);
    if (added)
      if (const Field* group = nested_definition_by_name(codec, name, type_groups); group && is_group_shape(*group))
        at->second = counter_of(*group);
    return at->second;
  };
  // (the pair each count goes in front of, the count's place among the added pairs)
  std::vector<std::pair<std::size_t, FixmlPair>> counts;
  for (std::size_t i = 0; i < row.elements.size(); ++i) {
    if (head[i] != i || row.elements[i].depth == 0) continue;
    if (std::optional<int32_t> counter = counter_of_name(row.elements[i].name)) {
      // A row of at most INT_MAX bytes holds fewer elements than that.
      counts.push_back({row.elements[i].first_pair,
                        FixmlPair{static_cast<uint32_t>(row.added.size()), FixmlPair::kAddedPair, 0, 0}});
      row.added.emplace_back(std::to_string(*counter), std::to_string(count[i]));
    }
  }
  // The elements are read: they go before the pairs are copied on.
  std::vector<FixmlElement>().swap(row.elements);
  if (counts.empty()) return;
  // Moved up in place from the back, each count landing in front of the
  // attributes of its element; the pairs in front of the first count stay.
  const std::size_t stated = row.pairs.size();
  row.pairs.resize(stated + counts.size());
  std::size_t to = row.pairs.size();
  std::size_t left = counts.size();
  for (std::size_t p = stated; left > 0; --p) {
    if (p < stated) row.pairs[--to] = row.pairs[p];
    while (left > 0 && counts[left - 1].first == p) row.pairs[--to] = counts[--left].second;
    if (p == 0) break;
  }
}

}  // namespace kestrum::fix
