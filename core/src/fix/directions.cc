/*
 * Compiles a registry's direction patterns into one RE2::Set per code and answers which single
 * code a piece of prose belongs to. build works in a fixed order: the field of tag 385, its code
 * set, the send and receive codes taken from that set, the entries to use, then one checked rule
 * per usable entry. rules_ and sets_->sets run in parallel, index for index, and both matching and
 * empty_rule_ rest on that. An entry or pattern that is refused is logged and skipped, and
 * building goes on with the rest.
 */
#include "kestrum/fix/directions.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>

#include "kestrum/datatype/grammar.h"
#include "kestrum/error/quoted.h"
#include "kestrum/fix/document_cursor.h"
#include "kestrum/fix/properties.h"
#include "kestrum/fix/registry.h"
#include "kestrum/log/log.h"
#include "kestrum/string/fold.h"
#include "kestrum/string/trim.h"

namespace kestrum::fix {
namespace {

constexpr std::string_view kTarget = "kestrum::fix::direction";
constexpr int64_t kMaxCompiledBytes = 10 << 20;  // the engine's default program budget

// Used when the field states no directions of its own. A long word needs the start, white space or
// an opening bracket before it, so "resent" does not count. The short "out" is stricter about what
// follows: "[out]" and "out:" match, "out of band" does not.
const char* const kSendPatterns[] = {R"((?i)(?:^|[\s\[(<])(?:sending|sent|send|outbound|outgoing)(?:[\s\])>:,]|$))",
                                     R"((?i)(?:^|[\[(])out(?:[\]):]|$))", R"((?i)(?:^|\s)request:)"};
// The same shapes for the other direction. "sent (inbound)" matches both here and in the send
// list, so direction_of_prose gives it no direction.
const char* const kReceivePatterns[] = {
    R"((?i)(?:^|[\s\[(<])(?:receiving|received|receive|recv|inbound|incoming)(?:[\s\])>:,]|$))",
    R"((?i)(?:^|[\[(])in(?:[\]):]|$))", R"((?i)(?:^|\s)response:)"};

// check_direction_pattern spells this number out in its error text, so the two must change
// together.
constexpr int kMaxNesting = 250;

// The deepest group nesting of a pattern, escapes and classes skipped: the
// engine is asked to compile nothing nested deeper than the limit.
int nesting_of(std::string_view pattern) {
  // The escape test comes first so that an escaped bracket neither opens nor closes anything,
  // inside a class too. In (a(b)[(]) the depth goes 1, 2, 1, the parenthesis in the class is
  // passed over, and the result is 2.
  int depth = 0;
  int deepest = 0;
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      ++i;
    } else if (in_class) {
      if (c == ']') in_class = false;
    } else if (c == '[') {
      in_class = true;
    } else if (c == '(') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ')' && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

Error directions_error(std::string reason) { return Error::parse("fix directions", 0, Text::copy_unchecked(reason)); }

RE2::Options byte_options() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);  // bytes, not UTF-8
  options.set_log_errors(false);
  options.set_max_mem(kMaxCompiledBytes);
  return options;
}

void warn(const Error& error) { KS_LOG(log::Level::Warn, kTarget, "tag 385 FIX:directions: {}", error.message()); }

// The records of a stored document in order (a pattern body that does not
// decode is kept as written); the first fault of the document ends the
// reading, the entries before it kept.
std::vector<DirectionRecord> direction_entries(std::string_view text) {
  std::vector<DirectionRecord> out;
  DocumentCursor cursor(text);
  while (true) {
    DocumentRead<std::optional<DirectionSlices>> entry = read_direction_entry(cursor);
    if (!entry) {
      warn(document_stop_error(entry.error(), "fix directions", text, entry.error().position));
      return out;
    }
    if (!*entry) return out;
    out.push_back(direction_record(**entry));
  }
}

}  // namespace

struct DirectionRules::Sets {
  std::vector<std::unique_ptr<RE2::Set>> sets;  // null: a set that did not compile and matches nothing
};

// The constructor, moves and destructor are defined here because the unique_ptr needs the complete
// Sets to destroy it, and the header only declares that type.
DirectionRules::DirectionRules(Field field) : field_(std::move(field)), sets_(std::make_unique<Sets>()) {}
DirectionRules::DirectionRules(DirectionRules&&) noexcept = default;
DirectionRules& DirectionRules::operator=(DirectionRules&&) noexcept = default;
DirectionRules::~DirectionRules() = default;

Status check_direction_pattern(std::string_view pattern) {
  if (pattern.empty()) return directions_error("expected every pattern to hold a byte regex, got an empty one");
  // Measured before RE2 is given the pattern: 250 nested groups go on to the engine, 251 are
  // refused here.
  if (nesting_of(pattern) > kMaxNesting)
    return directions_error("expected a valid byte regex, got " + quoted(pattern) + ": groups nested deeper than 250 levels");
  RE2 compiled(pattern, byte_options());
  if (!compiled.ok())
    return directions_error("expected a valid byte regex, got " + quoted(pattern) + ": " + compiled.error());
  return ok();
}

Error duplicate_direction_code_error(std::string_view written, std::string_view canonical) {
  return directions_error("expected each code once, got " + quoted(written) + " naming " + quoted(canonical) + " twice");
}

std::optional<std::string> DirectionRules::direction_code_of(std::string_view spelling) const {
  std::string_view trimmed = string::trim_unicode_white_space(spelling);
  if (trimmed.empty()) return std::nullopt;
  // The code set has the first say; the send and receive spellings are tried only when it resolves
  // nothing.
  if (!codeset_text_.empty())
    if (std::optional<std::string> code = resolve_code_value(codeset_text_, trimmed)) return code;
  if (string::equal_ignoring_ascii_case(trimmed, send_) || string::equal_ignoring_ascii_case(trimmed, "send")) return send_;
  if (string::equal_ignoring_ascii_case(trimmed, receive_) || string::equal_ignoring_ascii_case(trimmed, "receive"))
    return receive_;
  return std::nullopt;
}

std::vector<std::string> DirectionRules::accepted_codes() const {
  if (codes_.empty()) return {send_, receive_};
  std::vector<std::string> out;
  out.reserve(codes_.size());
  for (const CodeEntry& code : codes_) out.push_back(code.value.to_string());
  return out;
}

std::optional<std::string_view> DirectionRules::direction_of_prose(std::string_view prose) const {
  if (prose.empty()) {
    if (empty_rule_ < 0) return std::nullopt;
    // The view points into rules_, so it lasts only as long as this object keeps its rules.
    return std::string_view(rules_[static_cast<std::size_t>(empty_rule_)].code);
  }
  // A line two directions claim has no direction.
  std::optional<std::string_view> found;
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    const RE2::Set* set = sets_->sets[i].get();
    if (set == nullptr || !set->Match(prose, nullptr)) continue;
    if (found) return std::nullopt;
    found = rules_[i].code;
  }
  return found;
}

DirectionRules DirectionRules::build(const FixRegistry& registry) {
  Field field = field::new_field("msgdirection", *datatype::parse_datatype("utf8"), false);
  if (const Field* held = registry.field_by_tag(385)) {
    field = *held;
    field.set_nullable(false);
  } else {
    (void)set_fix_tag(field, 385);
  }
  DirectionRules rules(field);
  if (std::optional<Text> set_name = fix_entry(field, "codeset")) {
    if (const std::string* text = registry.find_codeset(set_name->view()))
      if (Result<std::vector<CodeEntry>> codes = read_code_entries(*text)) {
        rules.codes_ = std::move(*codes);
        rules.codeset_text_ = *text;
      }
  }
  // Must come before any entry is resolved: direction_code_of answers with send_ and receive_, and
  // the built-in entries are written under them. A set in which Send resolves to nothing leaves S.
  if (!rules.codes_.empty()) {
    rules.send_ = resolve_code_value(rules.codeset_text_, "Send").value_or("S");
    rules.receive_ = resolve_code_value(rules.codeset_text_, "Receive").value_or("R");
  }
  std::vector<DirectionRecord> entries;
  // A stated document replaces the built-in patterns whole, even when none of its entries can be
  // used; the two are not merged.
  if (std::optional<Text> stated = fix_entry(field, "directions")) {
    entries = direction_entries(stated->view());
  } else {
    DirectionRecord send{Text::copy_unchecked(rules.send_), {}};
    for (const char* pattern : kSendPatterns) send.patterns.push_back(Text::copy_unchecked(pattern));
    DirectionRecord receive{Text::copy_unchecked(rules.receive_), {}};
    for (const char* pattern : kReceivePatterns) receive.patterns.push_back(Text::copy_unchecked(pattern));
    entries = {std::move(send), std::move(receive)};
  }
  for (const DirectionRecord& entry : entries) {
    std::optional<std::string> code = rules.direction_code_of(entry.code.view());
    if (!code) {
      std::string allowed;
      for (const std::string& c : rules.accepted_codes()) allowed.append(allowed.empty() ? "" : ", ").append(c);
      warn(directions_error("expected a code of the set, one of " + allowed + ", got " + quoted(entry.code.view())));
      continue;
    }
    // Only codes that already have a rule count as taken. An entry dropped for having no usable
    // pattern leaves its code free for a later entry.
    if (std::ranges::any_of(rules.rules_, [&](const DirectionRule& r) { return r.code == *code; })) {
      warn(duplicate_direction_code_error(entry.code.view(), *code));
      continue;
    }
    DirectionRule rule{*code, {}};
    for (const Text& pattern : entry.patterns) {
      if (Status checked = check_direction_pattern(pattern.view()); !checked) {
        warn(checked.error());
        continue;
      }
      rule.patterns.push_back(pattern.to_string());
    }
    if (rule.patterns.empty()) continue;
    auto set = std::make_unique<RE2::Set>(byte_options(), RE2::UNANCHORED);
    bool added = true;
    for (const std::string& pattern : rule.patterns) added = added && set->Add(pattern, nullptr) >= 0;
    if (!added || !set->Compile()) {
      KS_LOG(log::Level::Warn, kTarget, "compiling the FIX direction patterns of {} as one set: {}", *code,
             "the pattern set does not compile");
      // The rule is still kept, with a null set, so the indexes stay in step and its code counts
      // as taken.
      set.reset();
    }
    rules.rules_.push_back(std::move(rule));
    rules.sets_->sets.push_back(std::move(set));
  }
  // Settles the answer for empty prose once, so direction_of_prose need not run the sets for it.
  // If rules 0 and 2 match no bytes, 0 is stored and rule 2 resets it to -1; without the break, a
  // third such rule would store its own index.
  for (std::size_t i = 0; i < rules.rules_.size(); ++i) {
    const RE2::Set* set = rules.sets_->sets[i].get();
    if (set == nullptr || !set->Match(std::string_view(), nullptr)) continue;
    if (rules.empty_rule_ >= 0) {
      rules.empty_rule_ = -1;  // two directions claim empty prose: it names none
      break;
    }
    rules.empty_rule_ = static_cast<int>(i);
  }
  return rules;
}

}  // namespace kestrum::fix
