/*
 * Checks the authority of a URI and cuts its host and port out. check_uri_authority scans the
 * characters of the whole text, splits off user information, then passes a bracketed literal to
 * check_ip_literal and a port to read_authority_port. It gives them the offset at which their
 * piece starts, so that errors point into the whole authority. authority_host and authority_port
 * run none of these checks and report no errors.
 */
#include "kestrum/string/digits.h"
#include "kestrum/uri/authority.h"

#include "kestrum/uri/escape.h"

namespace kestrum::uri {
namespace {

Error fail(uint64_t position, Word reason) {
  return Error::parse("authority", position, Text::from_static_unchecked(reason.view()));
}

bool is_future_address_char(uint8_t b) noexcept {
  return is_authority_char(b) && b != '@' && b != '[' && b != ']';
}

}  // namespace

// A dotted IPv4 address of four decimal octets (no leading zeros).
bool is_ipv4_address(std::string_view text) noexcept {
  int octets = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    int value = 0;
    // Stopping after three digits keeps value at 999 or less. A fourth digit then fails the test
    // for a dot: "1234.0.0.1" is refused at the '4'.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + (text[i] - '0');
      ++i;
    }
    std::size_t digits = i - start;
    // A lone "0" passes while "01" does not.
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
    ++octets;
    if (octets == 4) return i == text.size();
    if (i >= text.size() || text[i] != '.') return false;
    ++i;
  }
}

std::string_view authority_host(std::string_view a) noexcept {
  if (std::size_t at = a.rfind('@'); at != std::string_view::npos) a = a.substr(at + 1);
  if (a.starts_with("[")) {
    std::size_t close = a.find(']');
    // For "[::1]:80" the bracket closes at 4, so the host is the 3 characters from index 1.
    return a.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  }
  // Without a colon rfind gives npos, and substr then keeps the whole text.
  return a.substr(0, a.rfind(':'));
}

std::optional<uint16_t> authority_port(std::string_view a) noexcept {
  if (std::size_t at = a.rfind('@'); at != std::string_view::npos) a = a.substr(at + 1);
  std::string_view digits;
  if (a.starts_with("[")) {
    std::size_t close = a.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    digits = a.substr(close + 2);
  } else {
    std::size_t colon = a.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    digits = a.substr(colon + 1);
  }
  // One leading "+" is skipped here, whereas read_authority_port refuses it.
  if (digits.starts_with("+")) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Tested after each digit, so value stays at or below 655359 and cannot wrap, however long the
    // text; leading zeros do no harm.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

bool is_ipv6_address(std::string_view text) noexcept {
  int groups = 0;
  bool elided = false;
  std::size_t i = 0;
  if (text.starts_with("::")) {
    elided = true;
    i = 2;
    if (i == text.size()) return true;
  } else if (text.starts_with(":")) {
    return false;
  }
  while (i < text.size()) {
    std::size_t start = i;
    while (i < text.size() && string::is_hex_digit(text[i]) && i - start < 5) ++i;
    // The scan takes up to five digits so that an overlong group shows up as 5 and is refused
    // below.
    std::size_t digits = i - start;
    if (i < text.size() && text[i] == '.') {
      // A trailing IPv4 part takes the place of two groups.
      if (!is_ipv4_address(text.substr(start))) return false;
      groups += 2;
      i = text.size();
      break;
    }
    if (digits == 0 || digits > 4) return false;
    ++groups;
    if (i == text.size()) break;
    if (text[i] != ':') return false;
    ++i;
    if (i < text.size() && text[i] == ':') {
      // A second "::" would leave open how many groups each one replaces.
      if (elided) return false;
      elided = true;
      ++i;
      if (i == text.size()) break;
    } else if (i == text.size()) {
      return false;  // a single trailing colon
    }
  }
  // The elision must stand for at least one group, so 7 written groups are the most beside it;
  // "1::8" has 2 and passes.
  return elided ? groups <= 7 : groups == 8;
}

Status read_authority_port(std::string_view port, uint64_t base) {
  if (port.empty()) return fail(base, "authority port must contain one or more decimal digits");
  uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return fail(base, "authority port must contain one or more decimal digits");
    // The sum stops growing once it is past 65535, so a long port cannot wrap back into range. The
    // loop still reads on: "99999x" is refused for its character, not its range.
    if (value <= 65535) value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 65535) return fail(base, "authority port must be between 0 and 65535");
  return ok();
}

Status check_ip_literal(std::string_view l, uint64_t base) {
  if (!l.empty() && (l[0] == 'v' || l[0] == 'V')) {
    std::size_t dot = l.find('.', 1);
    if (dot == std::string_view::npos) return fail(base, "IPvFuture literal requires a hexadecimal version and address");
    // "v1.fe" has version "1" and address "fe".
    std::string_view version = l.substr(1, dot - 1);
    std::string_view address = l.substr(dot + 1);
    bool good = !version.empty() && !address.empty();
    for (char c : version) good &= string::is_hex_digit(c);
    for (char c : address) good &= is_future_address_char(static_cast<uint8_t>(c));
    if (!good) return fail(base, "IPvFuture literal contains an invalid version or address");
    return ok();
  }
  // The zone follows an encoded percent sign: "fe80::1%25eth0" splits at 7 into address "fe80::1"
  // and zone "eth0", whose errors are placed from base + 10.
  std::size_t zone_at = l.find("%25");
  std::string_view address = l.substr(0, zone_at);
  if (!is_ipv6_address(address)) return fail(base, "bracketed host must contain a valid IPv6 or IPvFuture literal");
  if (zone_at == std::string_view::npos) return ok();
  std::string_view zone = l.substr(zone_at + 3);
  uint64_t zone_base = base + zone_at + 3;
  if (zone.empty()) return fail(zone_base, "IPv6 zone identifier must not be empty");
  return scan_component(zone, is_unreserved_char, "authority", zone_base);
}

Status check_uri_authority(std::string_view a) {
  const std::size_t n = a.size();
  // Run over the whole text first, so a character that is not allowed is reported ahead of any
  // fault in the structure.
  if (Status chars = scan_component(a, is_authority_char, "authority", 0); !chars) return chars;
  std::size_t at = a.find('@');
  std::size_t s = 0;
  if (at != std::string_view::npos) {
    if (a.find('@', at + 1) != std::string_view::npos) {
      return fail(at, "authority may contain at most one user-information delimiter");
    }
    std::size_t bracket = a.substr(0, at).find_first_of("[]");
    if (bracket != std::string_view::npos) return fail(bracket, "brackets are permitted only around an IP literal host");
    if (at + 1 == n) return fail(n, "non-empty authority must contain a host");
    s = at + 1;
  }
  std::string_view h = a.substr(s);
  // Empty here means that the authority itself is empty, which is accepted; "user@" was refused
  // above.
  if (h.empty()) return ok();
  if (h[0] == '[') {
    std::size_t close = h.find(']');
    if (close == std::string_view::npos) return fail(n, "bracketed host is missing its closing bracket");
    if (close == 1) return fail(s + 1, "bracketed host must not be empty");
    // In "u@[::1]:80" s is 2, so the literal is reported from 3 and the port from 8.
    if (Status literal = check_ip_literal(h.substr(1, close - 1), s + 1); !literal) return literal;
    if (close + 1 == h.size()) return ok();
    if (h[close + 1] != ':') return fail(s + close + 1, "characters after a bracketed host must form a numeric port");
    return read_authority_port(h.substr(close + 2), s + close + 2);
  }
  std::size_t bracket = h.find_first_of("[]");
  if (bracket != std::string_view::npos) return fail(s + bracket, "brackets are permitted only around an IP literal host");
  std::size_t colon = h.find(':');
  if (colon == std::string_view::npos) return ok();
  // Tested before the empty host, so "::1" is told about the missing brackets.
  if (h.find(':', colon + 1) != std::string_view::npos) return fail(s, "IPv6 hosts must be enclosed in brackets");
  if (colon == 0) return fail(s, "authority host must not be empty");
  // A colon with nothing after it is refused there as a port without digits.
  return read_authority_port(h.substr(colon + 1), s + colon + 1);
}

}  // namespace kestrum::uri
