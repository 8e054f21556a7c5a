#pragma once
// The system's own FIX tables. The own fields: facts about a message that no
// dictionary publishes (its clocks, identities, chain code, state, category,
// what a bridge's log stated), at tags 65003 to 65077 of the own range;
// every new registry holds them and a stored copy never replaces them. The
// retired-code rules: how a tag or code older FIX versions used is stated
// the latest way.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/field/field.h"

namespace kestrum::fix {

// The forty definitions in ascending tag order, built once per process; a
// failed build answers InvalidRecord at "crate" every time after.
Result<std::span<const Field>> own_definitions();

// The tags a message's content digest leaves out: BeginString, the standard
// header but MsgType, the trailer and every own tag; sorted, each once.
std::span<const int32_t> digest_excluded_tags();

// ---- Retired code rules ----------------------------------------------------------------

enum class RetiredMatch : uint8_t { AnyValue, EqualsCode, ContainsCode };

struct RetiredAssignment {
  enum class Kind : uint8_t { Set, Move, Copy, Compose, Instance };
  Kind kind = Kind::Set;
  int32_t target = 0;
  std::string_view literal;                       // Set
  int32_t source = 0;                             // Copy
  std::vector<std::pair<bool, int32_t>> parts;    // Compose: (day part, source tag)
  std::string_view group;                         // Instance
  std::vector<RetiredAssignment> nested;          // Instance
};

struct RetiredRule {
  int32_t tag = 0;
  RetiredMatch match = RetiredMatch::AnyValue;
  std::string_view code;
  std::vector<std::string_view> msgtypes;  // empty: every message type
  std::string_view group;                  // empty: anywhere
  std::vector<RetiredAssignment> assignments;
};

// The built-in rules of a tag, in table order (empty for a tag without any).
std::span<const RetiredRule> retired_rules(int32_t tag);

// Whether a rule applies to a value stated as `text` (nothing: a value with
// no printable text, or a boolean, which matches only any-value rules).
bool rule_matches(const RetiredRule& rule, std::optional<std::string_view> msgtype, std::optional<std::string_view> text,
                  std::optional<std::string_view> group);

// Where a field's rewriting rules come from: its own replacement plans, the
// built-in rules of its tag, or neither.
struct RegistryRules {
  Text replacements;  // the field's "FIX:replacements" document
};
using RuleSource = std::variant<std::monostate, RegistryRules, std::span<const RetiredRule>>;
RuleSource replacement_rules(const Field& field, std::optional<int32_t> tag);

}  // namespace kestrum::fix
