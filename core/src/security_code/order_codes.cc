#include "kestrum/security_code/order_codes.h"

#include <array>
#include <string>

#include "kestrum/ascii/ascii.h"
#include "kestrum/error/quoted.h"
#include "kestrum/scalar/scalar.h"
#include "kestrum/string/fold.h"

namespace kestrum::security_code {
namespace {

// Side rows: the FIX code ('\0' for none) and the folded aliases; the stored
// names are the scalar's side names.
struct SideRow {
  char fix;
  std::array<std::string_view, 2> aliases;
};
constexpr std::array<SideRow, kSideCount> kSides = {{
    {'\0', {"unknown", ""}},
    {'1', {"buy", ""}},
    {'2', {"sell", ""}},
    {'3', {"buyminus", ""}},
    {'4', {"sellplus", ""}},
    {'5', {"sellshort", "sshort"}},
    {'6', {"sellshortexempt", "sshortex"}},
    {'7', {"undisclosed", "undisc"}},
    {'8', {"cross", ""}},
    {'9', {"crossshort", "crosssh"}},
    {'A', {"crossshortexempt", "crossshx"}},
    {'B', {"asdefined", "asdef"}},
    {'C', {"opposite", ""}},
    {'D', {"subscribe", "subscr"}},
    {'E', {"redeem", ""}},
    {'F', {"lend", ""}},
    {'G', {"borrow", ""}},
    {'H', {"sellundisclosed", "sellund"}},
}};

struct StateRow {
  std::string_view code;
  char fix;
  std::array<std::string_view, 3> aliases;
};
constexpr std::array<StateRow, kStateCount> kStates = {{
    {"00UNKNOWN", '\0', {"unknown"}},
    {"10PENDING", '\0', {"pending"}},
    {"10PENDNEW", 'A', {"pendingnew", "pendnew"}},
    {"10QUEUED", '\0', {"queued"}},
    {"20ACCEPTED", 'D', {"accepted", "acceptedforbidding"}},
    {"20NEW", '0', {"new"}},
    {"20STARTING", '\0', {"starting"}},
    {"20SUBMITTD", '\0', {"submitted"}},
    {"30RUNNING", '\0', {"running"}},
    {"30STATUS", 'I', {"orderstatus"}},
    {"30TRIGGER", 'L', {"triggeredoractivatedbysystem"}},
    {"40INPROGR", '\0', {"inprogress"}},
    {"40PARTFILL", '1', {"partfill", "partfilled", "partiallyfilled"}},
    {"40TRADE", 'F', {"trade"}},
    {"40TRDCORR", 'G', {"tradecorrect"}},
    {"40TRDCXL", 'H', {"tradecancel"}},
    {"40TRDHOLD", 'J', {"tradeinaclearinghold"}},
    {"50PAUSED", '\0', {"paused"}},
    {"50STOPPED", '7', {"stopped"}},
    {"50SUSPEND", '9', {"suspended"}},
    {"60PENDCXL", '6', {"pendcancel", "pendingcancel"}},
    {"60PENDRPL", 'E', {"pendingreplace", "pendreplace"}},
    {"70REPLACED", '5', {"replaced"}},
    {"70RESTATED", '\0', {"restated"}},
    {"80CALCULAT", 'B', {"calculated"}},
    {"80COMPLETE", '\0', {"complete", "completed"}},
    {"80DONEDAY", '3', {"doneday", "doneforday"}},
    {"80FILLED", '2', {"filled"}},
    {"80SUCCESS", '\0', {"succeeded", "success"}},
    {"80TRDRELS", 'K', {"tradehasbeenreleasedtoclearing"}},
    {"90CANCELED", '4', {"cancel", "canceled", "cancelled"}},
    {"95EXPIRED", 'C', {"expired"}},
    {"95FAILED", '\0', {"failed", "failure"}},
    {"95REJECTED", '8', {"reject", "rejected"}},
    {"95TIMEOUT", '\0', {"timedout", "timeout"}},
}};
// The codes sort as text in lifecycle order.
static_assert([] {
  for (std::size_t row = 1; row < kStates.size(); ++row) {
    if (kStates[row].code < kStates[row - 1].code) return false;
  }
  return true;
}());

// The code and its folded name ("GoodTillCancel" folds to "goodtillcancel").
struct TimeInForceRow {
  std::string_view code;
  std::string_view folded;
};
constexpr std::array<TimeInForceRow, kTimeInForceCount> kTimesInForce = {{
    {"0", "day"},
    {"1", "goodtillcancel"},
    {"2", "attheopening"},
    {"3", "immediateorcancel"},
    {"4", "fillorkill"},
    {"5", "goodtillcrossing"},
    {"6", "goodtilldate"},
    {"7", "attheclose"},
    {"8", "goodthroughcrossing"},
    {"9", "atcrossing"},
    {"A", "goodfortime"},
    {"B", "goodforauction"},
    {"C", "goodformonth"},
}};

// The alias fold is ASCII only: a text holding a non-ASCII byte never meets
// an alias (a Kelvin sign is not a "k").
std::string fold_alias(std::string_view text) { return string::fold_ascii_spelling(text); }

Error refusal(Word kind, std::string_view sentence, std::string_view text) {
  std::string reason(sentence);
  write_quoted(reason, text);
  return Error::invalid_data_type(kind, Text::copy_unchecked(reason));
}

}  // namespace

std::string_view side_name(uint8_t side) noexcept { return scalar::kSideNames[side]; }

std::optional<char> side_fix_code(uint8_t side) noexcept {
  if (side >= kSideCount || kSides[side].fix == '\0') return std::nullopt;
  return kSides[side].fix;
}

std::optional<uint8_t> side_from_text(std::string_view text) {
  for (uint8_t s = 0; s < kSideCount; ++s) {
    if (scalar::kSideNames[s] == text) return s;
  }
  if (text.size() == 1) {
    for (uint8_t s = 0; s < kSideCount; ++s) {
      if (kSides[s].fix != '\0' && kSides[s].fix == text[0]) return s;
    }
  }
  if (text.empty()) return std::nullopt;
  const std::string folded = fold_alias(text);
  for (uint8_t s = 0; s < kSideCount; ++s) {
    for (std::string_view alias : kSides[s].aliases) {
      if (!alias.empty() && alias == folded) return s;
    }
  }
  return std::nullopt;
}

Result<uint8_t> parse_side(std::string_view text) {
  if (std::optional<uint8_t> side = side_from_text(text)) return *side;
  return refusal("side", "expected a side code, name or stored value, got ", text);
}

std::optional<std::string_view> state_from_text(std::string_view text) {
  for (const StateRow& row : kStates) {
    if (row.code == text) return row.code;
  }
  if (text.size() == 1) {
    for (const StateRow& row : kStates) {
      if (row.fix != '\0' && row.fix == text[0]) return row.code;
    }
    return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  const std::string folded = fold_alias(text);
  for (const StateRow& row : kStates) {
    for (std::string_view alias : row.aliases) {
      if (!alias.empty() && alias == folded) return row.code;
    }
  }
  return std::nullopt;
}

Result<std::string_view> parse_state(std::string_view text) {
  if (std::optional<std::string_view> code = state_from_text(text)) return *code;
  return refusal("state", "expected a state code, name or stored value, got ", text);
}

std::optional<std::string_view> time_in_force_from_text(std::string_view text) {
  if (text.size() == 1) {
    for (const TimeInForceRow& row : kTimesInForce) {
      if (row.code[0] == text[0]) return row.code;
    }
  }
  if (!text.empty()) {
    const std::string folded = fold_alias(text);
    for (const TimeInForceRow& row : kTimesInForce) {
      if (row.folded == folded) return row.code;
    }
  }
  Result<std::string_view> accepted = ascii::check_ascii_text(8, text);
  if (!accepted) return std::nullopt;
  return *accepted;
}

}  // namespace kestrum::security_code
