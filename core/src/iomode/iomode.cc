/*
 * Maps write modes to words and back through one table. A word's position in the table is the
 * numeric value of its mode, so the table must keep the order of the enum.
 */
#include "kestrum/iomode/iomode.h"

#include <array>
#include <string>

#include "kestrum/error/quoted.h"
#include "kestrum/string/fold.h"
#include "kestrum/string/trim.h"

namespace kestrum::iomode {
namespace {

constexpr std::array<Word, kWriteModeCount> kNames = {"overwrite", "append", "merge", "readonly", "random"};

}  // namespace

Word write_mode_name(WriteMode mode) noexcept { return kNames[static_cast<std::size_t>(mode)]; }

Result<WriteMode> parse_write_mode(std::string_view text) {
  // Only the comparison uses the trimmed name; the failure message quotes the text as given, with
  // its outer white space.
  std::string_view name = string::trim_unicode_white_space(text);
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (string::equal_ignoring_ascii_case(name, kNames[i].view())) return static_cast<WriteMode>(i);
  }
  std::string reason = "expected one of ";
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (i > 0) reason.append(", ");
    reason.append(kNames[i].view());
  }
  reason.append(", got ");
  write_quoted(reason, text);
  return Error::parse("mode", 0, Text::copy_unchecked(reason));
}

}  // namespace kestrum::iomode
