#pragma once
// Column names of a row header's captures. A capture may be "#-marked" (its
// name written after a "#" in the pattern) to say it restates a key the line
// may also state bare. A bare capture keeps its name; a marked one keeps its
// name, is renumbered after the indexed entries of the key it joins, or
// yields to the bare capture of its key, with a diagnostic when the two
// values disagree. Names are matched loosely on their bases: ASCII letters
// without case, the bytes space, "-" and "_" skipped, a trailing "[n]" index
// set aside.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::text {

struct Capture {
  std::string_view value;
  std::string_view name;  // without the mark
  bool marked = false;
};

// A marked capture that disagrees with the bare capture of its key: `name`
// is the bare capture's.
struct CaptureDiagnostic {
  std::string name;
  std::string message;
};

// One entry per capture, in order: the column name it takes, or none when it
// yields to its bare twin. `null_values` are the values that state nothing
// (compared trimmed, without ASCII case); such a bare capture hides no twin.
// Diagnostics are appended to `diagnostics`. Never fails.
std::vector<std::optional<std::string>> capture_column_names(std::span<const Capture> captures,
                                                             std::span<const std::string> null_values,
                                                             std::vector<CaptureDiagnostic>& diagnostics);

}  // namespace kestrum::text
