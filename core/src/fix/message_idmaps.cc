#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrum/fix/idmap_sources.h"
#include "kestrum/fix/message.h"
#include "kestrum/fix/message_access.h"
#include "kestrum/fix/registry.h"
#include "kestrum/idmap/idmap.h"
#include "kestrum/scalar/containers.h"

namespace kestrum::fix {
namespace {

using IdMap = std::map<std::string, std::string, std::less<>>;

// Whether the value a tag answers is its field stated several times: a list
// of plain values where the registry's field for the tag is no list itself.
bool stated_several_times(const FixRegistry* registry, int32_t tag, const Scalar& value) {
  if (!scalar::is_serie_kind(value.kind())) return false;
  const Field* declared = registry != nullptr ? registry->field_by_tag(tag) : nullptr;
  if (declared == nullptr) return true;
  const datatype::DataTypeKindTag kind = declared->dtype().tag();
  return kind != datatype::DataTypeKindTag::Serie && kind != datatype::DataTypeKindTag::LargeSerie;
}

void add_candidate_text(const Scalar& value, std::vector<std::string>& out) {
  if (value.is_null()) return;
  if (std::optional<std::string_view> t = scalar::scalar_text(value)) out.emplace_back(*t);
}

// The texts a source reads off the message, in order: its tag's value (each
// statement of a field stated several times, in arrival order), or (with a
// role) the PartyID of each Parties occurrence of that PartyRole.
void source_candidates(const FixMsg& message, const IdMapSource& source,
                       std::optional<std::optional<Scalar>>& parties_read, std::vector<std::string>& out) {
  out.clear();
  const IdMapRecord& record = source.record;
  if (!record.role) {
    // Read in place: the value get_by_tag would copy out.
    std::optional<Scalar> made;
    const Scalar* v = MessageAccess::find_by_tag(message, source.tag, made);
    if ((v == nullptr || v->is_null()) && is_schema_tag(source.tag)) {
      // A tag whose holder takes one statement keeps several in the row.
      if (std::optional<std::size_t> at = message.row_position_of_tag(source.tag)) {
        made = message.value_at(*at);
        v = made ? &*made : nullptr;
      }
      if (v != nullptr && !stated_several_times(message.registry().get(), source.tag, *v)) return;
    }
    if (v == nullptr || v->is_null()) return;
    if (stated_several_times(message.registry().get(), source.tag, *v)) {
      for (const Scalar& statement : v->serie_items()) add_candidate_text(statement, out);
      return;
    }
    add_candidate_text(*v, out);
    return;
  }
  if (!parties_read) parties_read = message.get_by_name("Parties");
  const std::optional<Scalar>& parties = *parties_read;
  std::size_t count = parties && !parties->is_null() ? parties->serie_items().size() : 0;
  const std::string_view role_wanted = record.role->view();
  for (std::size_t i = 0; i < count; ++i) {
    std::string at = "Parties[" + std::to_string(i) + "].";
    std::optional<Scalar> role = message.get_by_path(at + "PartyRole");
    std::optional<std::string_view> role_text = role ? scalar::scalar_text(*role) : std::nullopt;
    std::string role_written = role && !role_text ? scalar::scalar_payload_display(*role).value_or("") : "";
    if ((role_text && *role_text == role_wanted) || role_written == role_wanted) {
      std::optional<Scalar> id = message.get_by_path(at + "PartyID");
      if (std::optional<std::string_view> t = id ? scalar::scalar_text(*id) : std::nullopt) out.emplace_back(*t);
    }
  }
}

}  // namespace

// Each identifier-map key of the registry, in tag order, takes the first
// usable value its sources state; a later value that differs is not stored
// but said as an anomaly. Values are compared as the map holds them: trimmed
// and checked, so padding alone contradicts nothing.
std::size_t rebuild_message_idmaps(FixMsg& message) {
  IdMap maps[3];
  std::vector<FixAnomaly> found;
  const FixRegistry* registry = message.registry().get();
  if (registry != nullptr) {
    std::optional<std::optional<Scalar>> parties_read;  // read once, by the first source with a role
    std::vector<std::string> candidates;
    for (const IdMapSource& source : registry->idmap_sources()) {
      source_candidates(message, source, parties_read, candidates);
      const std::string_view key = source.record.key.view();
      IdMap& map = maps[static_cast<int>(source.record.map)];
      for (const std::string& candidate : candidates) {
        // A value that fails its checks has no checked text: it is stored
        // nowhere and compared as read.
        Result<std::optional<std::string_view>> checked = idmap::idmap_value_text(key, candidate);
        if (checked && !*checked) continue;  // blank, or a null marker
        auto stored = map.find(key);
        if (stored == map.end()) {
          if (checked) map.emplace(std::string(key), std::string(**checked));
          continue;
        }
        if ((checked ? **checked : std::string_view(candidate)) == stored->second) continue;
        std::string field;
        if (source.record.role) field = "parties";
        else if (const Field* declared = registry->field_by_tag(source.tag)) field = declared->name().to_string();
        std::string k(key);
        found.push_back(FixAnomaly{std::move(field), "states " + k + ":" + candidate + " where " + k + ":" +
                                                         stored->second + " is already stated"});
      }
    }
  }
  message.set_identifier_maps(std::move(maps[0]), std::move(maps[1]), std::move(maps[2]));
  for (FixAnomaly& anomaly : found) message.add_anomaly(std::move(anomaly.name), std::move(anomaly.reason));
  return found.size();
}

}  // namespace kestrum::fix
