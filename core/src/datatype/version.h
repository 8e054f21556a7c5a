#pragma once
// Version values: short version identifiers such as "4.4", "5.0SP2" or
// "1.2.3", held as major (8 bits), minor (8 bits) and patch (16 bits).
//
// The patch is 0 when the text ends after the minor part, the number after
// "." or "SP" (any case) when the rest is such a number of at most 65535,
// and otherwise a 16-bit fingerprint of the rest (never 0): XXH3-64 of the
// rest's bytes, its four 16-bit quarters XOR-ed, plus one. Stored versions
// keep these fingerprints, so the fold must never change.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kestrum/error/error.h"

namespace kestrum::datatype {

struct Version {
  uint8_t major = 0;
  uint8_t minor = 0;
  uint16_t patch = 0;
  friend auto operator<=>(const Version&, const Version&) = default;
};

struct ParsedVersion {
  Version version;
  std::size_t end;  // the byte position where reading stopped
};

// Parse "version" at the offending byte: "expected a decimal major version",
// "expected a major version in 0..=255", "expected a minor version in 0..=255".
Result<ParsedVersion> parse_version(std::string_view text);

// The patch fingerprint of a rest that is no plain patch number.
uint16_t version_patch_fingerprint(std::string_view rest) noexcept;

}  // namespace kestrum::datatype
