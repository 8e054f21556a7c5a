#pragma once
// The members of eight core vocabularies by name: a vocabulary's name and a
// member text read into (vocabulary, member code), and a member's canonical
// text. Each member text is read by its vocabulary's own reader, so every
// spelling that reader accepts is accepted here. Pure; safe on any thread.
#include <cstdint>
#include <string_view>

#include "kestrum/error/error.h"

namespace kestrum::securityid {

// The vocabularies, by their fixed codes.
enum class EnumKind : uint8_t { Codec, DataTypeId, DataTypeKind, EdgeAlgorithm, IOKind, IOMode, TimeUnit, UnionMode };
inline constexpr int kEnumKindCount = 8;

// A member: its vocabulary and its code within it (the member's own enum
// code; for DataTypeId the id byte).
struct EnumMember {
  EnumKind kind;
  uint8_t member;
  friend bool operator==(const EnumMember&, const EnumMember&) = default;
};

// The vocabulary name, trimmed of Unicode white space, must be one of the
// eight names exactly ("Codec", "DataTypeId", "DataTypeKind",
// "EdgeAlgorithm", "IOKind", "IOMode", "TimeUnit", "UnionMode"); the member
// is read by that vocabulary's reader. Any failure is Parse "enum scalar" at 0 "unknown <kind> member <member>", both
// texts quoted as given; the reader's own error is dropped.
Result<EnumMember> parse_enum_member(std::string_view kind, std::string_view member);

// The canonical text of a member ("gzip", "directory", "us", "int64", ...).
// A member code outside its vocabulary is a broken invariant.
std::string_view enum_member_text(EnumMember member);

}  // namespace kestrum::securityid
