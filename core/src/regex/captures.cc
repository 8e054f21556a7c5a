/*
 * Finds the named groups of a pattern tree and picks a value type for one of them by trying sample
 * texts in a fixed order. named_captures collects the groups, and infer_capture_type takes one
 * group at a time through booleans, temporal types, floats and integers, with text as the
 * fallback. The first hit wins, so the order of the steps and of the sample tables is part of the
 * result. A temporal sample has to pass twice: the compiled sub-pattern must match it and the
 * caller's probe must read it.
 */
#include "kestrum/regex/captures.h"

#include <algorithm>

#include "kestrum/error/try.h"
#include "kestrum/regex/compiled.h"

namespace kestrum::regex {

// Longer fractions come first and the empty one last, so a pattern of variable precision is judged
// by the finest sample it accepts: `\.\d{1,9}` meets .123456789 before .1.
const std::string_view kFractionSamples[23] = {
    ".123456789", ".123_456_789", ",123456789", ",123_456_789", ".12345678", ",12345678",
    ".1234567",   ",1234567",     ".123456",    ".123_456",     ",123456",   ",123_456",
    ".12345",     ",12345",       ".1234",      ",1234",        ".123",      ",123",
    ".12",        ",12",          ".1",         ",1",           "",
};
const std::string_view kSeparatorSamples[2] = {"T", " "};
const std::string_view kZoneSamples[4] = {"Z", "+00:00", "+02:00", "-05:00"};
const std::string_view kFloatSamples[6] = {"0.123456789", "-1.5", "+1.5", "1e3", "1.0e-3", "1234.56"};
const std::string_view kIntegerSamples[10] = {"0",   "1",    "-1",       "+1",         "12",
                                              "123", "1234", "12345678", "1234567890", "123456789012345678"};

namespace {

// Coarse to fine, so the probe is offered nanoseconds only after it has refused the three coarser
// units.
constexpr CaptureUnit kUnits[] = {CaptureUnit::Second, CaptureUnit::Millisecond, CaptureUnit::Microsecond,
                                  CaptureUnit::Nanosecond};

// Returns the probe's own answer, which may differ from the candidate it was offered.
std::optional<CaptureType> try_units(std::string_view sample, CaptureKind kind, bool utc,
                                     const TemporalProbe& probe) {
  for (CaptureUnit unit : kUnits) {
    if (auto t = probe(sample, CaptureType{kind, unit, utc})) return t;
  }
  return std::nullopt;
}

std::optional<CaptureType> temporal_type(const Node& sub, const CompiledRegex& test, const TemporalProbe& probe) {
  const bool colon = pattern_can_match_byte(sub, ':');
  const bool dash = pattern_can_match_byte(sub, '-');
  const bool point = pattern_can_match_byte(sub, '.');
  const bool comma = pattern_can_match_byte(sub, ',');
  const bool underscore = pattern_can_match_byte(sub, '_');

  std::vector<std::string_view> fractions;
  if (!point && !comma) {
    fractions.push_back("");
  } else {
    for (std::string_view f : kFractionSamples) {
      // Samples with digit separators are pointless for a pattern that has no node matching an
      // underscore.
      if (underscore || f.find('_') == std::string_view::npos) fractions.push_back(f);
    }
  }

  if (colon && dash) {
    for (std::string_view fraction : fractions) {
      for (std::string_view sep : kSeparatorSamples) {
        std::string base = "2024-02-01";
        base += sep;
        base += "12:34:56";
        base += fraction;
        // Zoned texts go before the bare one, so a pattern with an optional zone becomes a UTC
        // timestamp rather than a naive one.
        for (std::string_view zone : kZoneSamples) {
          std::string sample = base + std::string(zone);
          if (!test.matches(sample)) continue;
          if (auto t = try_units(sample, CaptureKind::Timestamp, true, probe)) return t;
        }
        if (test.matches(base)) {
          if (auto t = try_units(base, CaptureKind::Timestamp, false, probe)) return t;
        }
      }
    }
  }
  if (dash && test.matches("2024-02-01")) {
    if (auto t = probe("2024-02-01", CaptureType{CaptureKind::Date32, CaptureUnit::Second, false})) return t;
  }
  if (colon) {
    static constexpr CaptureType kTimes[] = {
        {CaptureKind::Time32, CaptureUnit::Second, false},
        {CaptureKind::Time32, CaptureUnit::Millisecond, false},
        {CaptureKind::Time64, CaptureUnit::Microsecond, false},
        {CaptureKind::Time64, CaptureUnit::Nanosecond, false},
    };
    for (std::string_view fraction : fractions) {
      std::string sample = "12:34:56";
      sample += fraction;
      if (!test.matches(sample)) continue;
      for (const CaptureType& candidate : kTimes) {
        if (auto t = probe(sample, candidate)) return t;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

// The stack visits children right to left, hence the final sort by index. The stored pointers
// refer into `tree` and dangle once it is moved or changed.
std::vector<RegexCapture> named_captures(const Node& tree) {
  std::vector<RegexCapture> out;
  std::vector<const Node*> stack{&tree};
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    if (n->kind == NodeKind::Capture && n->named) out.push_back({n->name, n->index, &n->children.front()});
    for (const Node& c : n->children) stack.push_back(&c);
  }
  std::sort(out.begin(), out.end(), [](const RegexCapture& a, const RegexCapture& b) { return a.index < b.index; });
  return out;
}

Result<CaptureType> infer_capture_type(const RegexCapture& capture, bool autotype, const Node& digit_class,
                                       const TemporalProbe& probe) {
  constexpr CaptureType kText{CaptureKind::Utf8, CaptureUnit::Second, false};
  if (!autotype) return kText;
  const Node& sub = *capture.pattern;

  // `true|false` and `^true$` end here, before anything is compiled. `(?i)true` does not, because
  // its letters are classes and have no finite list of texts.
  if (auto texts = pattern_finite_texts(sub)) {
    const bool all_bool =
        std::all_of(texts->begin(), texts->end(), [](const std::string& t) { return t == "true" || t == "false"; });
    if (all_bool) return CaptureType{CaptureKind::Boolean, CaptureUnit::Second, false};
  }

  KS_ASSIGN_OR_RETURN(CompiledRegex test, compile_anchored(sub));

  const bool can_digit = pattern_can_match_digit(sub, digit_class);
  // One node that can match a character outside the permitted set rules out this whole step, even
  // if the samples would match.
  if (can_digit && pattern_chars_within(sub, digit_class, is_typed_text_char)) {
    if (auto t = temporal_type(sub, test, probe)) return *t;
  }
  if (can_digit && pattern_chars_within(sub, digit_class, is_number_char)) {
    // Floats precede integers: `\d+(\.\d+)?` matches both 0.123456789 and 1, and must become
    // Float64 to hold its fractions.
    for (std::string_view s : kFloatSamples) {
      if (test.matches(s)) return CaptureType{CaptureKind::Float64, CaptureUnit::Second, false};
    }
    for (std::string_view s : kIntegerSamples) {
      if (test.matches(s)) return CaptureType{CaptureKind::Int64, CaptureUnit::Second, false};
    }
  }
  return kText;
}

}  // namespace kestrum::regex
