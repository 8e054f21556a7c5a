/*
 * Turns a text line into a FIX reading in two steps: the facts stated beside the body are gathered
 * first, then the body is read with them. Captures go to the codec's targets slot by slot, unless
 * the codec holds marked names; then capture_columns first decides which captures keep their name,
 * get a new index or give way to a bare twin. The same facts serve a readable body and the unknown
 * message that replaces an unreadable one.
 */
#include "kestrum/fix/text_lines.h"

#include <algorithm>

#include "kestrum/datatype/version.h"
#include "kestrum/error/try.h"
#include "kestrum/string/digits.h"
#include "kestrum/string/fold.h"
#include "kestrum/string/trim.h"
#include "kestrum/text/line.h"

namespace kestrum::fix {

namespace {

// "FIX.4.4" or "4.4": major and minor; none for any other text.
std::optional<std::pair<uint8_t, uint8_t>> stated_version(std::string_view text) {
  // The prefix is optional: "FIX.4.4" and "4.4" both give the pair 4 and 4, and anything the
  // version parser refuses gives none.
  if (text.starts_with("FIX.")) text.remove_prefix(4);
  Result<datatype::ParsedVersion> parsed = datatype::parse_version(text);
  if (!parsed) return std::nullopt;
  return std::pair{parsed->version.major, parsed->version.minor};
}

}  // namespace

Result<LineFacts> text_line_facts(const CodecOptions& codec, const text::TextLine& given) {
  // The captures are found in the body when none were found yet.
  std::optional<text::TextLine> found;
  if (!given.capture_ranges && given.options) {
    found = given;
    // The captures are filled into a copy because the caller's line is const; everything below
    // reads through `line`, whichever of the two it names.
    text::ensure_line_captures(*found);
  }
  const text::TextLine& line = found ? *found : given;
  LineFacts facts;
  facts.text_record = true;
  if (codec.capture_targets) {
    const std::vector<std::optional<std::string>>& targets = *codec.capture_targets;
    auto state = [&](const std::string& target, std::string_view text) {
      // The first beginstring capture that parses sets the version; one that does not parse leaves
      // it open for a later one. The text is recorded as a capture in either case.
      if (target == codec.beginstring_field.name().view() && !facts.version) facts.version = stated_version(text);
      facts.captured.emplace_back(target, std::string(text));
    };
    if (!codec.marked_capture_names) {
      for (std::size_t slot = 0; slot < targets.size(); ++slot) {
        // A slot without a target states nothing.
        if (!targets[slot]) continue;
        if (std::optional<std::string_view> text = text::line_capture(line, slot)) state(*targets[slot], *text);
      }
    } else {
      // A #-marked capture is named against the line's bare ones first.
      const std::vector<std::pair<std::string, bool>>& names = *codec.marked_capture_names;
      std::vector<LineCapture> captures;
      std::vector<std::size_t> slots;
      // Slots without text are skipped, so positions in `captures` and slot numbers drift apart;
      // `slots` keeps the way back to each capture's target.
      for (std::size_t slot = 0; slot < names.size(); ++slot)
        if (std::optional<std::string_view> text = text::line_capture(line, slot)) {
          captures.push_back(LineCapture{names[slot].first, *text, names[slot].second});
          slots.push_back(slot);
        }
      const std::vector<CaptureColumn> columns = capture_columns(codec, captures, facts.anomalies);
      for (std::size_t i = 0; i < captures.size(); ++i) {
        if (columns[i].kind == CaptureColumn::Kind::None) continue;
        // A renamed capture no longer fits the target prepared for its slot, so the target is
        // looked up again from the new name.
        std::optional<std::string> target = columns[i].kind == CaptureColumn::Kind::Renamed
                                                ? capture_target(codec, columns[i].renamed)
                                                : targets[slots[i]];
        if (target) state(*target, captures[i].value);
      }
    }
  }
  if (line.options) {
    text::EventDeriver deriver(*line.options);
    text::Derived<std::optional<int64_t>> clock = deriver.mtime(line);
    // An unreadable clock ends the whole line, whereas an identity that cannot be derived further
    // down merely leaves `source_line` unset.
    if (clock.failure) return std::unexpected(text::line_failure_error(line, *clock.failure));
    facts.line_clock = line.stated_mtime ? line.stated_mtime : clock.value;
    if (line.stated_curruuid) {
      facts.source_line = line.stated_curruuid;
    } else if (Result<uuid::UuidBytes> id = deriver.curruuid(line)) {
      facts.source_line = *id;
    }
  } else {
    // Without options nothing can be derived, so the clock falls back to the handle's and the
    // identity is whatever the line states.
    facts.line_clock = line.stated_mtime ? line.stated_mtime : line.handle_mtime;
    facts.source_line = line.stated_curruuid;
  }
  return facts;
}

Result<std::optional<LineReading>> parse_text_line(const CodecOptions& codec, const text::TextLine& line) {
  // The facts come before the check for an empty body, so a clock failure is reported even for a
  // line that has no body.
  KS_ASSIGN_OR_RETURN(LineFacts facts, text_line_facts(codec, line));
  std::string_view body = line.body.bytes();
  if (body.empty()) return std::optional<LineReading>();
  Result<LineReading> reading = read_captured_line(codec, std::string(body), facts);
  if (reading) return std::optional<LineReading>(std::move(*reading));
  // The reading's error travels into the unknown message instead of failing the call; only a
  // failure to build that message is returned.
  KS_ASSIGN_OR_RETURN(FixMsg unknown, unknown_message(codec, facts, reading.error()));
  return std::optional<LineReading>(LineReading::of_message(std::move(unknown)));
}

namespace {

// "Name[12]": the base before "[" and the index; a name without a trailing
// index of decimal digits is all base.
struct IndexedName {
  std::string_view base;
  std::optional<uint64_t> index;
};

// "Party[12]" splits into base "Party" and index 12, while "Party[]", "Party[x]" and "Party]" stay
// whole.
IndexedName indexed_name(std::string_view name) {
  if (!name.ends_with(']')) return {name, std::nullopt};
  const std::size_t open = name.rfind('[');
  if (open == std::string_view::npos) return {name, std::nullopt};
  const std::string_view digits = name.substr(open + 1, name.size() - open - 2);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return {name, std::nullopt};
  // Digits the 64-bit reader refuses leave the name without an index, brackets included in its
  // base.
  std::optional<uint64_t> index = string::read_decimal_u64(digits);
  if (!index) return {name, std::nullopt};
  return {name.substr(0, open), index};
}

// A capture that can hide a twin: its name as the table spells it, its
// value and the folded base of its name.
struct Entry {
  std::string name;
  // A view into the capture's text, so an entry must not outlive the captures it was made from.
  std::string_view value;
  std::string base;
  std::optional<uint64_t> index;
};

Entry entry_of(std::string name, std::string_view value) {
  IndexedName parts = indexed_name(name);
  // `parts.base` views `name`, so the base has to be folded before the name is moved away on the
  // next line.
  std::string base = string::fold_ascii_spelling(parts.base);
  return Entry{std::move(name), value, std::move(base), parts.index};
}

// The decimal text of a number that may pass 2^64.
std::string decimal_text(unsigned __int128 sum) {
  std::string digits;
  // The body runs at least once, so zero gives "0" rather than an empty text.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(sum % 10)));
    sum /= 10;
  } while (sum != 0);
  return digits;
}

}  // namespace

std::vector<CaptureColumn> capture_columns(const CodecOptions& codec, std::span<const LineCapture> captures,
                                           std::vector<FixAnomaly>& anomalies) {
  std::vector<CaptureColumn> out(captures.size());
  bool any_marked = false;
  for (const LineCapture& capture : captures) any_marked = any_marked || capture.marked;
  // Without a marked capture there is nothing to settle, and every capture keeps its own name.
  if (!any_marked) return out;
  std::vector<Entry> bare;
  for (const LineCapture& capture : captures)
    if (!capture.marked && !is_codec_null(codec, capture.value))
      bare.push_back(entry_of(std::string(capture.name), capture.value));
  // Every stated capture, twins spelled with their "#": made for the first
  // twin whose own name begins with "#".
  std::optional<std::vector<Entry>> stated;
  for (std::size_t i = 0; i < captures.size(); ++i) {
    const LineCapture& capture = captures[i];
    if (!capture.marked) continue;
    const std::string_view name = string::trim_ascii_white_space(capture.name);
    // A capture written "##Party" arrives as "#Party" and marked, so its counterpart is the one
    // written "#Party". The bare table leaves marked captures out, hence this second table, which
    // puts their "#" back.
    if (name.starts_with('#') && !stated) {
      stated.emplace();
      for (const LineCapture& c : captures)
        if (!is_codec_null(codec, c.value))
          stated->push_back(entry_of(c.marked ? "#" + std::string(c.name) : std::string(c.name), c.value));
    }
    const std::vector<Entry>& table = name.starts_with('#') ? *stated : bare;
    const IndexedName own = indexed_name(name);
    const std::string base = string::fold_ascii_spelling(own.base);
    const Entry* first = nullptr;
    // One past the largest index the matching entries carry, 0 when none does.
    unsigned __int128 next_index = 0;
    for (const Entry& entry : table) {
      if (entry.base != base) continue;
      if (!first) first = &entry;
      // The sum is taken in 128 bits because one past the largest 64-bit index would wrap to 0.
      if (entry.index) next_index = std::max(next_index, static_cast<unsigned __int128>(*entry.index) + 1);
    }
    // No counterpart holds the key, so the capture stays under its own name.
    if (!first) continue;
    if (own.index) {
      out[i].kind = CaptureColumn::Kind::Renamed;
      // The twin's index is shifted past the held ones: beside "Party[0]" and "Party[1]", the twin
      // "Party[1]" becomes "Party[3]". Where no match has an index the shift is 0 and the number
      // stays.
      out[i].renamed = std::string(own.base) + "[" + decimal_text(*own.index + next_index) + "]";
      continue;
    }
    // A twin without an index makes no column even when the values differ; it is compared with the
    // first match only, surrounding white space aside.
    out[i].kind = CaptureColumn::Kind::None;
    const std::string_view twin = string::trim_ascii_white_space(capture.value);
    const std::string_view held = string::trim_ascii_white_space(first->value);
    if (twin != held)
      anomalies.push_back(FixAnomaly{first->name, "a #-marked twin states " + std::string(twin) +
                                                      " where the bare key states " + std::string(held)});
  }
  return out;
}

}  // namespace kestrum::fix
