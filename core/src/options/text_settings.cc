/*
 * Parses and checks the settings that govern how text is split into lines and records, and turns
 * them into compiled patterns or terminator bytes. Every pattern, for a row header or a strip
 * side, passes through one compile step that bounds its size and cost, and each setter builds its
 * result in locals and stores it only after the last check. Escaped and raw terminators meet in
 * one function that refuses an empty one.
 */
#include "kestrum/options/text_settings.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "kestrum/ascii/ascii.h"
#include "kestrum/field/field.h"
#include "kestrum/messages/expected.h"
#include "kestrum/regex/compiled.h"
#include "kestrum/regex/pattern.h"
#include "kestrum/regex/typed_fields.h"
#include "kestrum/string/digits.h"
#include "kestrum/string/trim.h"

namespace kestrum::options {
namespace {

Error linesep_error(std::string_view expected, std::string_view got) {
  return Error::invalid_record(Text::from_static("$.linesep"), messages::expected_got_message_text(expected, got));
}

// Folds A to Z alone, so 'K' (75) becomes 'k' (107), while bytes above 127 must match exactly. The
// size check comes first because the loop indexes both views by the length of `a`.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The columns every text line derives itself; a capture may not take them.
constexpr std::array<std::string_view, 11> kReservedCaptureNames = {
    "body",         "dropped_byte_size", "currunix", "curruuid",    "crosscode", "crossuuid",
    "currhashcode", "crosshashcode",     "srcuuids", "identifiers", "seqnum"};

}  // namespace

TextOptions text_options_default() { return TextOptions(); }

Result<LeadingFragment> parse_leading_fragment(std::string_view text) {
  const std::string_view word = string::trim_unicode_white_space(text);
  if (ascii_iequal(word, "keep")) return LeadingFragment::Keep;
  if (ascii_iequal(word, "drop")) return LeadingFragment::Drop;
  if (ascii_iequal(word, "error")) return LeadingFragment::Error;
  std::string reason = "expected one of keep, drop, error, got ";
  // Reports the text untrimmed, as the caller wrote it.
  reason.append(text);
  return Error::parse(Word::from_static("leading fragment treatment"), 0, Text::copy_unchecked(reason));
}

std::string_view leading_fragment_name(LeadingFragment treatment) noexcept {
  switch (treatment) {
    case LeadingFragment::Keep: return "keep";
    case LeadingFragment::Drop: return "drop";
    case LeadingFragment::Error: return "error";
  }
  // Reached only by a value outside the enumerators. With no default case above, a compiler can
  // still warn when a new treatment is left out.
  return "keep";
}

Error byte_regex_error(std::string_view pattern, std::string_view path, std::string_view description) {
  std::string reason = "expected a valid byte regex, got ";
  reason.append(pattern);
  reason.append(": ");
  reason.append(description);
  return Error::invalid_record(Text::copy_unchecked(path), Text::copy_unchecked(reason));
}

// The checks run from cheapest to dearest: length, then shape, then the engine's own compile.
// Moving the compile up would spend its time and memory on patterns the earlier checks refuse.
Result<ByteRegex> compile_byte_regex(std::string_view pattern, std::string_view path) {
  if (pattern.size() > kByteRegexPatternBytes) {
    return byte_regex_error(pattern, path,
                            fmt::format("pattern of {} bytes is longer than the limit of {} bytes", pattern.size(),
                                        kByteRegexPatternBytes));
  }
  // The bounded parser reads any pattern in one pass; what it reads is
  // checked for the engine's costliest shape before the engine sees it.
  // A pattern it refuses is left to the engine, whose words describe it.
  if (Result<regex::Pattern> parsed = regex::parse_bounded_regex(pattern);
      parsed && regex::unrolled_optional_pieces(parsed->root) > regex::kOptionalPieceLimit) {
    return byte_regex_error(pattern, path, "pattern too large - compile failed");
  }
  RE2::Options settings;
  // Latin-1 makes each byte one character, so a pattern can match input that is not valid UTF-8,
  // and `.` takes a single byte.
  settings.set_encoding(RE2::Options::EncodingLatin1);
  // A bad pattern is reported through the returned error, so the engine need not log it as well.
  settings.set_log_errors(false);
  settings.set_max_mem(static_cast<int64_t>(kByteRegexMemoryBytes));
  // The explicit length keeps a NUL byte inside the pattern from ending it early.
  auto compiled = std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), settings);
  if (!compiled->ok()) return byte_regex_error(pattern, path, compiled->error());
  return ByteRegex{std::move(compiled), Text::copy_unchecked(pattern)};
}

// An upper estimate taken from the compiled program, without running a search. With a program of
// 1000 instructions, a last named group at index 2 and 8-byte pointers it gives 1000 * 3 * 2 * 8 =
// 48000 bytes. Unnamed groups before the last named one count too, since they take up indexes;
// group 0, the whole match, is the added one.
uint64_t rowheader_match_state_bytes(const RE2& compiled) {
  int highest = 0;
  for (const auto& [name, index] : compiled.NamedCapturingGroups()) highest = std::max(highest, index);
  // Each pending thread of a search keeps a start and an end per group up
  // to the last named one; a search may hold one thread per instruction.
  const auto groups = static_cast<uint64_t>(highest) + 1;
  // The engine reports a negative size when it has no program; without the clamp the unsigned cast
  // would make that a huge number.
  return static_cast<uint64_t>(std::max(compiled.ProgramSize(), 0)) * groups * 2 * sizeof(const char*);
}

// No pattern clears the header together with its capture fields; an empty string is still a
// pattern and is compiled. The two options describe one regex, so they must change together.
Status set_rowheader(TextOptions& options, std::optional<std::string_view> pattern) {
  if (!pattern) {
    options.rowheader.reset();
    options.capture_fields.clear();
    return ok();
  }
  KS_ASSIGN_OR_RETURN(ByteRegex compiled, compile_byte_regex(*pattern, "$.rowheader"));
  // This needs the compiled program, so it can't join the checks made before compiling.
  if (const uint64_t state = rowheader_match_state_bytes(*compiled.compiled); state > kRowHeaderMatchStateBytes) {
    return byte_regex_error(*pattern, "$.rowheader",
                            fmt::format("its capture groups need {} bytes of search state, over the limit of {} bytes",
                                        state, kRowHeaderMatchStateBytes));
  }
  KS_ASSIGN_OR_RETURN(datatype::DataType captures, regex::struct_from_regex(*pattern, true));
  // Must come before `struct_fields()` is read, which relies on the type being a Struct.
  if (captures.tag() != datatype::DataTypeKindTag::Struct) {
    return Error::invalid_record(Text::from_static("$.rowheader"),
                                 Text::from_static("expected regex capture inference to answer a Struct"));
  }
  std::vector<Field> fields(captures.struct_fields().begin(), captures.struct_fields().end());
  for (const Field& field : fields) {
    for (std::string_view reserved : kReservedCaptureNames) {
      // Case is ignored, so a capture named `SeqNum` collides with `seqnum`.
      if (!ascii_iequal(field.name().view(), reserved)) continue;
      std::string reason =
          "expected named captures distinct from body, dropped_byte_size and the event columns the line derives - "
          "currunix, curruuid, crosscode, crossuuid, currhashcode, crosshashcode, srcuuids, identifiers, seqnum - "
          "got ";
      reason.append(field.name().view());
      return Error::invalid_record(Text::from_static("$.rowheader"), Text::copy_unchecked(reason));
    }
  }
  // Nothing below can return an error, so the old header and fields stay in place on every failure
  // above.
  options.rowheader = std::move(compiled);
  options.capture_fields = std::move(fields);
  return ok();
}

// If the third pattern fails, the two already compiled are dropped and the side keeps its former
// list. An empty list clears the side, and the other side is never touched.
Status set_strip(TextOptions& options, StripSide side, const std::vector<std::string_view>& patterns) {
  const std::string_view path = side == StripSide::Front ? "$.lstrip" : "$.rstrip";
  std::vector<ByteRegex> compiled;
  compiled.reserve(patterns.size());
  for (std::string_view pattern : patterns) {
    KS_ASSIGN_OR_RETURN(ByteRegex one, compile_byte_regex(pattern, path));
    compiled.push_back(std::move(one));
  }
  (side == StripSide::Front ? options.lstrip : options.rstrip) = std::move(compiled);
  return ok();
}

// Walks the text once, copying plain bytes and decoding escapes: the six characters `\x0d\n` give
// the two bytes 13 and 10.
Result<std::shared_ptr<const std::string>> parse_linesep(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\\') {
      bytes.push_back(c);
      continue;
    }
    if (i + 1 >= text.size()) return linesep_error("a known escape (\\n, \\r, \\t, \\0, \\\\, \\xNN)", "\\ ");
    // Moves `i` onto the escape letter; the loop's own increment then steps past it.
    const char escape = text[++i];
    switch (escape) {
      case 'n': bytes.push_back('\n'); break;
      case 'r': bytes.push_back('\r'); break;
      case 't': bytes.push_back('\t'); break;
      // Takes a single digit, not an octal number: `\012` gives a NUL followed by the characters 1
      // and 2.
      case '0': bytes.push_back('\0'); break;
      case '\\': bytes.push_back('\\'); break;
      case 'x': {
        // `i + 1` is at most the text's size, which `substr` accepts, so a cut-off escape gives a
        // short view and is caught by the size test before either digit is read.
        const std::string_view digits = text.substr(i + 1, 2);
        if (digits.size() < 2 || string::hex_digit_value(digits[0]) < 0 || string::hex_digit_value(digits[1]) < 0) {
          return linesep_error("two hexadecimal digits after \\x", digits);
        }
        // For `\x1F` this is 1 * 16 + 15 = 31.
        bytes.push_back(static_cast<char>(string::hex_digit_value(digits[0]) * 16 + string::hex_digit_value(digits[1])));
        // Leaves `i` on the second digit, for the loop to step past.
        i += 2;
        break;
      }
      default: {
        // The finding is the backslash with the whole character after it.
        std::size_t end = i + 1;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
        // Continuation bytes were gathered above so that a character such as é, two bytes in
        // UTF-8, is not cut in half in the message.
        std::string got = "\\";
        got.append(text.substr(i, end - i));
        return linesep_error("a known escape (\\n, \\r, \\t, \\0, \\\\, \\xNN)", got);
      }
    }
  }
  // An empty text gets this far with no bytes and is refused there.
  return linesep_from_bytes(bytes);
}

Result<std::shared_ptr<const std::string>> linesep_from_bytes(std::string_view bytes) {
  if (bytes.empty()) {
    return linesep_error("a non-empty record terminator", "an empty one, which would match everywhere and terminate nothing");
  }
  // Copies the bytes, so the result doesn't depend on the caller's buffer, and holds them as const
  // because the pointer may be shared.
  return std::make_shared<const std::string>(bytes);
}

}  // namespace kestrum::options
