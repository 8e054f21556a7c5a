#pragma once
// A reference to a FIX field definition: by tag, by identifier or by name.
// Its text is the location that lookups name when nothing answers.
#include <cstdint>
#include <string>

#include "kestrum/error/error.h"

namespace kestrum::fix {

struct FixFieldRef {
  enum class By : uint8_t { Tag, Identifier, Name };
  By by = By::Tag;
  uint64_t number = 0;  // tag or identifier
  Text name;            // by name

  static FixFieldRef tag(uint64_t tag) { return {By::Tag, tag, Text()}; }
  static FixFieldRef identifier(uint64_t id) { return {By::Identifier, id, Text()}; }
  static FixFieldRef named(Text name) { return {By::Name, 0, std::move(name)}; }

  // "tag 35", "identifier 7" or "name \"MsgType\"" (the name quoted).
  std::string text() const;
};

// Absent at a FIX field reference; the caller names what was looked for
// (the lookups pass "fix field").
Error error_expected_at(Word expected, const FixFieldRef& ref);

}  // namespace kestrum::fix
