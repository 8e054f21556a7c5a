#include "kestrum/fix/text_lines.h"

#include "kestrum/datatype/version.h"
#include "kestrum/error/try.h"
#include "kestrum/text/line.h"

namespace kestrum::fix {

namespace {

// "FIX.4.4" or "4.4": major and minor; none for any other text.
std::optional<std::pair<uint8_t, uint8_t>> stated_version(std::string_view text) {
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
    text::ensure_line_captures(*found);
  }
  const text::TextLine& line = found ? *found : given;
  LineFacts facts;
  facts.text_record = true;
  if (codec.capture_targets) {
    const std::vector<std::optional<std::string>>& targets = *codec.capture_targets;
    for (std::size_t slot = 0; slot < targets.size(); ++slot) {
      if (!targets[slot]) continue;
      std::optional<std::string_view> text = text::line_capture(line, slot);
      if (!text) continue;
      if (*targets[slot] == codec.beginstring_field.name().view() && !facts.version)
        facts.version = stated_version(*text);
      facts.captured.emplace_back(*targets[slot], std::string(*text));
    }
  }
  if (line.options) {
    text::EventDeriver deriver(*line.options);
    text::Derived<std::optional<int64_t>> clock = deriver.mtime(line);
    if (clock.failure) return std::unexpected(text::line_failure_error(line, *clock.failure));
    facts.line_clock = line.stated_mtime ? line.stated_mtime : clock.value;
    if (line.stated_curruuid) {
      facts.source_line = line.stated_curruuid;
    } else if (Result<uuid::UuidBytes> id = deriver.curruuid(line)) {
      facts.source_line = *id;
    }
  } else {
    facts.line_clock = line.stated_mtime ? line.stated_mtime : line.handle_mtime;
    facts.source_line = line.stated_curruuid;
  }
  return facts;
}

Result<std::optional<LineReading>> parse_text_line(const CodecOptions& codec, const text::TextLine& line) {
  KS_ASSIGN_OR_RETURN(LineFacts facts, text_line_facts(codec, line));
  std::string_view body = line.body.bytes();
  if (body.empty()) return std::optional<LineReading>();
  Result<LineReading> reading = read_captured_line(codec, std::string(body), facts);
  if (reading) return std::optional<LineReading>(std::move(*reading));
  KS_ASSIGN_OR_RETURN(FixMsg unknown, build_fix_message(codec, {}, facts));
  return std::optional<LineReading>(LineReading::of_message(std::move(unknown)));
}

}  // namespace kestrum::fix
