#pragma once
// The identifiers a message names beside its fields: its security
// identifiers, one code per source, and the accounts, users and other
// names it goes by. Each operation keeps the fields and the identifiers in
// step: a stated identifier is written where the wire form carries it, a
// noted one (an identifier the message derived rather than read) stands
// with the message until a statement of its source replaces it.
#include <optional>
#include <string_view>

#include "kestrum/error/error.h"
#include "kestrum/fix/message.h"
#include "kestrum/fix/properties.h"
#include "kestrum/securityid/security_id.h"

namespace kestrum::fix {

// Writes one security identifier into the message's fields: its own
// SecurityID(48) when its SecurityIDSource(22) names the source, else the
// occurrence of the source in the registry's alternative identifiers group
// (454: 455 the code, 456 the source), appended when there is none, else
// SecurityID and SecurityIDSource while the message states neither.
// `source` is a source name as `parse_id_source` answers it; no code clears
// the statement. Whether the fields now state it: false where there is no
// room for it (or, with no code, nothing stated it). A group whose counter
// does not read as a tag is its metadata error.
Result<bool> write_security_id(FixMsg& message, std::string_view source, std::optional<std::string_view> code);

// Adds an identifier the message derived itself, unless one of its source
// is there; whether it was added.
bool note_security_id(FixMsg& message, const securityid::SecurityId& id);

// States an identifier: it replaces a noted one of its source; otherwise
// the first identifier of a source stands and the call answers false,
// changing nothing. The identifier is written into the fields first (a
// failure is the answer); an ISIN, a Bloomberg code or a FIGI is marked as
// stated. Whether the identifiers took it.
Result<bool> state_security_id(FixMsg& message, const securityid::SecurityId& id);

// Sets an entry of `accountids`, `userids` or `altids`: false, writing
// nothing, when the map holds the key already; otherwise the identifier is
// written as text under the field stating the key (InvalidRecord at
// "$.<map>.<key>" when no field of the registry states it) and the map
// holds it. Whether the map now holds the identifier under the key.
Result<bool> set_id_entry(FixMsg& message, IdMapName map, std::string_view key, std::string_view id);
inline Result<bool> set_account_id(FixMsg& message, std::string_view key, std::string_view id) {
  return set_id_entry(message, IdMapName::AccountIds, key, id);
}
inline Result<bool> set_user_id(FixMsg& message, std::string_view key, std::string_view id) {
  return set_id_entry(message, IdMapName::UserIds, key, id);
}
inline Result<bool> set_alt_id(FixMsg& message, std::string_view key, std::string_view id) {
  return set_id_entry(message, IdMapName::AltIds, key, id);
}

}  // namespace kestrum::fix
