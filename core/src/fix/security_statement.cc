/*
 * Puts security identifiers and id-map entries into a message, keeping its FIX fields and the
 * event facts held beside them in step. write_security_id chooses the place in the fields: tags 22
 * and 48 if 22 already names the source, then the alternate-id group, and the pair again when the
 * group cannot be used. An id can first be noted, which touches the facts alone, and later be
 * stated, which writes fields and may replace the noted code. An entry that came from anywhere but
 * a note is not overwritten by the noting, stating and id-map functions; they answer false
 * instead.
 */
#include "kestrum/fix/security_statement.h"

#include <string>
#include <vector>

#include "kestrum/error/try.h"
#include "kestrum/fix/carry.h"
#include "kestrum/fix/message_access.h"
#include "kestrum/fix/properties.h"
#include "kestrum/fix/registry.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/securityid/security_id.h"

namespace kestrum::fix {

using scalar::ScalarKind;

namespace {

Scalar text_scalar(std::string_view text) { return Scalar::string(Text::copy_unchecked(std::string(text))); }

// Whether a stated source text names `source` (by its FIX code, its name or
// a spelling of it).
bool names_source(const Scalar& stated, std::string_view source) {
  // Both sides are compared as parsed names, so `source` must be the name the parser yields. A
  // value without text, or text that does not parse, matches nothing.
  std::optional<std::string_view> text = scalar::scalar_text(stated);
  if (!text) return false;
  Result<Text> named = securityid::parse_id_source(*text);
  return named && named->view() == source;
}

}  // namespace

// An absent `code` clears what is stated for the source. False means no field was written: there
// was nothing to clear, or no place for the code.
Result<bool> write_security_id(FixMsg& message, std::string_view source, std::optional<std::string_view> code) {
  // A standard source is written as its one-character code, any other as its name.
  const std::optional<int> row = securityid::source_row(source);
  const std::string wire_source = row ? std::string(1, securityid::source_fix_code(*row)) : std::string(source);
  if (std::optional<Scalar> stated = message.get_by_tag(22); stated && !stated->is_null() && names_source(*stated, source)) {
    if (code) {
      KS_TRY(message.set_by_tag(48, text_scalar(*code)));
    } else {
      // Both tags are cleared together, so no source is left standing without its code.
      KS_TRY(message.set_by_tag(48, Scalar::null()));
      KS_TRY(message.set_by_tag(22, Scalar::null()));
    }
    return true;
  }
  // Without the group, the message's own SecurityID pair while it states
  // none; a source without a FIX code has no spelling there.
  auto own_pair = [&]() -> Result<bool> {
    // A SecurityID already present may belong to another source, so it is left alone.
    if (!code || !row || message.get_by_tag(48).has_value()) return false;
    KS_TRY(message.set_by_tag(48, text_scalar(*code)));
    KS_TRY(message.set_by_tag(22, text_scalar(wire_source)));
    return true;
  };
  const FixMsg::Registry& registry = message.registry();
  const Field* group = registry ? registry->find_definition(DefinitionKind::Group, "secaltids") : nullptr;
  if (group == nullptr) return own_pair();
  KS_ASSIGN_OR_RETURN(std::optional<int32_t> counter, fix_counter(*group));
  const Field* item = group->dtype().item_field();
  if (!counter || item == nullptr || item->dtype().tag() != datatype::DataTypeKindTag::Struct) return own_pair();
  std::span<const Field> members = item->dtype().struct_fields();
  std::optional<std::size_t> code_at, source_at;
  for (std::size_t i = 0; i < members.size(); ++i) {
    std::optional<int32_t> tag = definition_tag(members[i]);
    if (tag == 455) code_at = i;
    if (tag == 456) source_at = i;
  }
  if (!code_at || !source_at) return own_pair();

  std::vector<Scalar> occurrences;
  // The group is written back whole, so the occurrences it holds are copied first; otherwise those
  // of other sources would be lost.
  if (std::optional<Scalar> held = message.get_by_name(group->name().view()); held && scalar::is_serie_kind(held->kind()))
    occurrences.assign(held->serie_items().begin(), held->serie_items().end());
  bool found = false;
  for (Scalar& occurrence : occurrences) {
    std::span<const Scalar> values = occurrence.serie_items();
    // The positions found above index the members, so an occurrence of another length cannot be
    // read with them.
    if (!scalar::is_serie_kind(occurrence.kind()) || values.size() != members.size() ||
        !names_source(values[*source_at], source))
      continue;
    std::vector<Scalar> changed(values.begin(), values.end());
    // Clearing nulls the code member alone: the occurrence keeps its source and its place in the
    // list.
    changed[*code_at] = code ? text_scalar(*code) : Scalar::null();
    occurrence = Scalar::serie_of(occurrence.kind(), Arc<scalar::Run>::make(std::move(changed)));
    found = true;
    break;
  }
  if (!found) {
    if (!code) return false;
    // With members 455, 456 and one more, the new occurrence is code, source, null.
    std::vector<Scalar> fresh(members.size(), Scalar::null());
    fresh[*code_at] = text_scalar(*code);
    fresh[*source_at] = text_scalar(wire_source);
    // An occurrence is its members' values in order.
    occurrences.push_back(Scalar::serie_of(ScalarKind::Serie, Arc<scalar::Run>::make(std::move(fresh))));
  }
  Scalar value = Scalar::serie_of(ScalarKind::Serie, Arc<scalar::Run>::make(std::move(occurrences)));
  if (std::optional<int32_t> own = definition_tag(*group)) KS_TRY(message.set_by_tag(*own, std::move(value)));
  else KS_TRY(message.set_by_name(group->name().view(), std::move(value)));
  return true;
}

// The first id of a source wins. The entry in `noted` is what later lets state_security_id replace
// this code.
bool note_security_id(FixMsg& message, const securityid::SecurityId& id) {
  const std::string source(securityid::id_source_text(id));
  auto& ids = MessageAccess::event(message).securityids;
  if (ids.contains(source)) return false;
  const std::string code(securityid::id_code_text(id));
  ids.emplace(source, code);
  MessageAccess::noted(message).insert_or_assign(source, code);
  return true;
}

Result<bool> state_security_id(FixMsg& message, const securityid::SecurityId& id) {
  const std::string source(securityid::id_source_text(id));
  const std::string code(securityid::id_code_text(id));
  auto& noted = MessageAccess::noted(message);
  // If a note put code A under a source, stating B writes B and replaces A. If A came from
  // elsewhere, the call answers false before writing.
  const bool replaces_noted = noted.erase(source) > 0;
  if (!replaces_noted && message.event().securityids.contains(source)) return false;
  KS_TRY(write_security_id(message, source, code));
  uint16_t& marks = MessageAccess::marks(message);
  if (source == "ISIN") marks |= kStatedIsin;
  else if (source == "BLOOMBERG") marks |= kStatedBloomberg;
  else if (source == "FIGI") marks |= kStatedFigi;
  // The map is fetched after the write, since writing can change the event facts.
  auto& ids = MessageAccess::event(message).securityids;
  if (replaces_noted) {
    ids.insert_or_assign(source, code);
    return true;
  }
  // Writing settled the message: the content may state the code already.
  auto [at, inserted] = ids.emplace(source, code);
  // True when the map ends up with the requested code; a different code found there is kept and
  // gives false.
  return inserted || at->second == code;
}

Result<bool> set_id_entry(FixMsg& message, IdMapName map, std::string_view key, std::string_view id) {
  auto held = [&]() -> std::map<std::string, std::string, std::less<>>& {
    EventFacts& event = MessageAccess::event(message);
    return map == IdMapName::AccountIds ? event.accountids : map == IdMapName::UserIds ? event.userids : event.altids;
  };
  // Checked before the registry, so an existing key gives false, not an error, even when the
  // message has no registry.
  if (held().contains(key)) return false;
  if (!message.registry())
    return std::unexpected(Error::invalid_record(
        Text::from_lossy("$." + std::string(idmap_name_text(map)) + "." + std::string(key)),
        Text::from_static("no FIX field states this key; it cannot be written")));
  KS_ASSIGN_OR_RETURN(int32_t tag, resolve_idmap_field(*message.registry(), map, key));
  std::pair<int32_t, Scalar> write{tag, Scalar::string(Text::from_lossy(std::string(id)))};
  KS_TRY(message.put_field_values(std::span(&write, 1)));
  // Writing settled the message: its maps may hold the entry already.
  auto [at, inserted] = held().emplace(std::string(key), std::string(id));
  return inserted || at->second == id;
}

}  // namespace kestrum::fix
