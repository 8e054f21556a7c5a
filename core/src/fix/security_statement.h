#pragma once
// Stating one security identifier in a message's content, where its wire
// form would carry it: the message's own SecurityID(48) when its
// SecurityIDSource(22) names the source, else the occurrence of the source
// in the registry's alternative identifiers group (454: 455 the code, 456
// the source), appended when there is none.
#include <optional>
#include <string_view>

#include "kestrum/error/error.h"
#include "kestrum/fix/message.h"

namespace kestrum::fix {

// `source` is a source name as `parse_id_source` answers it; no code clears
// the statement. Whether the content now states it: false where the
// registry has no alternative identifiers group to hold it (or, with no
// code, nothing stated it). A group whose counter does not read as a tag is
// its metadata error.
Result<bool> state_security_id(FixMsg& message, std::string_view source, std::optional<std::string_view> code);

}  // namespace kestrum::fix
