#pragma once
// Direction rules: the prose a capture writes in front of a payload (a word
// such as Sending, a bracketed in or out, a request or response label) read
// as a code of MsgDirection (385). The rules are compiled once from a
// registry (the field of tag 385, its code set and its "FIX:directions", or
// built-in patterns) and then only read, by any number of threads.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/field/field.h"
#include "kestrum/fix/codeset.h"

namespace kestrum::fix {

class FixRegistry;

struct DirectionRule {
  std::string code;
  std::vector<std::string> patterns;
};

class DirectionRules {
 public:
  // Never fails: refused entries and patterns are logged on
  // kestrum::fix::direction and left out.
  static DirectionRules build(const FixRegistry& registry);
  DirectionRules(DirectionRules&&) noexcept;
  DirectionRules& operator=(DirectionRules&&) noexcept;
  ~DirectionRules();

  // The code of the one rule a pattern of which matches anywhere in the
  // bytes; nothing when no rule matches or two do.
  std::optional<std::string_view> direction_of_prose(std::string_view prose) const;
  // A spelling of a direction as its code, white space trimmed: the code the
  // set resolves it to (by value, the one code answering by name or alias,
  // the one description naming it in parentheses), else the send or receive
  // code, or the word send or receive, in any ASCII case.
  std::optional<std::string> direction_code_of(std::string_view spelling) const;

  const Field& field() const noexcept { return field_; }
  const std::vector<DirectionRule>& rules() const noexcept { return rules_; }
  const std::string& send() const noexcept { return send_; }
  const std::string& receive() const noexcept { return receive_; }
  // The codes a direction may take, in the set's own order; the send and
  // receive codes when the registry states no set (or an empty one).
  std::vector<std::string> accepted_codes() const;

 private:
  struct Sets;
  DirectionRules(Field field);
  Field field_;
  std::vector<CodeEntry> codes_;
  std::string codeset_text_;  // the canonical text of codes_, empty without a set
  std::string send_ = "S";
  std::string receive_ = "R";
  std::vector<DirectionRule> rules_;
  std::unique_ptr<Sets> sets_;  // one compiled set per rule, in rule order
  // The one rule matching no bytes at all (most lines carry no prose), or -1.
  int empty_rule_ = -1;
};

// A byte pattern checked alone: empty or refused texts are Parse errors of
// "fix directions".
Status check_direction_pattern(std::string_view pattern);
Error duplicate_direction_code_error(std::string_view written, std::string_view canonical);

}  // namespace kestrum::fix
