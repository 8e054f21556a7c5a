#pragma once
// The grammar of a URI authority: [user-information "@"] host [":" port],
// the host a registered name or an IP literal in brackets. The check only
// accepts or refuses; it splits and changes nothing. Pure functions.
#include <cstdint>
#include <optional>
#include <string_view>

#include "kestrum/error/error.h"

namespace kestrum::uri {

// Parse errors of target "authority", positions counted from the start of
// `authority`.
Status check_uri_authority(std::string_view authority);

// A port: one or more decimal digits, value at most 65535; errors at `base`.
Status read_authority_port(std::string_view port, uint64_t base);

// The text between "[" and "]": IPvFuture, or IPv6 with an optional "%25"
// zone; errors at `base` (zone errors at their place in the zone).
Status check_ip_literal(std::string_view literal, uint64_t base);

// A dotted IPv4 address of four decimal octets.
bool is_ipv4_address(std::string_view text) noexcept;

// The host of an accepted authority: after the last "@", the text inside
// the brackets of an IP literal, else the text before the last ":".
std::string_view authority_host(std::string_view authority) noexcept;
// The port: the digits after "]:" or after the last ":" (one leading "+"
// allowed) as a 16-bit number; nothing when there is none.
std::optional<uint16_t> authority_port(std::string_view authority) noexcept;

// Whether `text` is an IPv6 address in its standard textual forms, a trailing
// dotted IPv4 part included.
bool is_ipv6_address(std::string_view text) noexcept;

}  // namespace kestrum::uri
