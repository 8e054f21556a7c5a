#pragma once
// The codes of a string enumeration's members: each member's value packed
// into an integer under the width its data type fixes (a fixed_ascii of at
// most 16 bytes, or a registered code). A code is the value, never the
// member's position, so it stays put when members are added or removed.
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "kestrum/datatype/datatype.h"
#include "kestrum/enums/string_enum.h"
#include "kestrum/error/error.h"

namespace kestrum::py {

struct MemberCode {
  Text name;
  __int128 code;
};

// Walks the members in byte order of their names. Each step checks the
// value as US-ASCII of at most the width with no NUL and answers the value's
// bytes padded with NUL to the width, read big-endian.
class MemberCodeWalk {
 public:
  MemberCodeWalk(const enums::StringEnum& members, const DataType& width_type) noexcept
      : at_(members.members.begin()), end_(members.members.end()), width_type_(&width_type) {}

  // The next (name, code) pair, nullopt when the members are exhausted, or
  // the first refusal: the width's InvalidDataType of kind "ascii", or the
  // ASCII check's InvalidRecord.
  Result<std::optional<MemberCode>> next_member_code();

 private:
  std::map<Text, Text>::const_iterator at_;
  std::map<Text, Text>::const_iterator end_;
  const DataType* width_type_;
  std::optional<uint32_t> width_;
};

// Every pair in member order; the first refusal ends the listing.
Result<std::vector<MemberCode>> member_codes(const enums::StringEnum& members, const DataType& width_type);

}  // namespace kestrum::py
