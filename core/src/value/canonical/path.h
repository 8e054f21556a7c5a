#pragma once
// Where a refusal happened inside a nested value, and how it is written.
//
// A validation walk answers a PathError: the steps from the checked value
// down to the refused one (outermost first) and the reason. Each enclosing
// level puts its own steps in front on the way out. The canonicalization
// walk answers an Error instead; its refusals are InvalidRecord, and the
// enclosing levels re-root them one or two steps deeper.
//
// Path text: "$", then each step: a name as "." and the name when it is a
// plain identifier of at most 32 bytes (an ASCII letter or "_", then ASCII
// letters, digits or "_"), otherwise as "[", the name quoted (cut at 32
// bytes and ended with "…" when cut) and "]"; a position as "[3]".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/datatype/datatype.h"
#include "kestrum/error/error.h"
#include "kestrum/string/text.h"

namespace kestrum::value {

struct PathStep {
  static PathStep name(Text name) { return PathStep{true, std::move(name), 0}; }
  static PathStep position(int64_t position) { return PathStep{false, Text(), position}; }
  bool is_name = true;
  Text text;
  int64_t index = 0;
};

struct PathError {
  std::vector<PathStep> steps;  // outermost first
  std::string reason;
};

// A PathError without steps.
inline PathError path_error(std::string reason) { return PathError{{}, std::move(reason)}; }

// Writes one name the way a path writes it.
void append_name_segment(std::string& out, std::string_view name);
void append_path_step(std::string& out, const PathStep& step);
// "$" followed by the steps.
std::string path_text(const std::vector<PathStep>& steps);

// Puts a step (or two, the first outermost) in front of a PathError's steps.
PathError path_error_at_field(PathError error, const Text& field_name);
PathError prefix_path_steps(PathError error, PathStep first, PathStep second);

// InvalidRecord at "$" and the steps, with the PathError's reason.
Error path_error_into_error(PathError error);
// InvalidRecord at "$", the root's name, then the steps.
Error path_error_into_root_error(const Text& root_name, PathError error);
// A PathError without steps: an InvalidRecord gives its reason (its path is
// dropped), any other error its display text.
PathError error_into_path_error(const Error& error);

// Re-roots an error one or two steps deeper. An InvalidRecord keeps its
// reason and its path follows the new steps; any other error becomes an
// InvalidRecord whose reason is its display text, at "$" and the steps.
Error error_under_step(Error error, const PathStep& step);
Error error_under_steps(Error error, const PathStep& first, const PathStep& second);
// The same with optional slots; an empty slot adds nothing.
Error error_at_segment(Error error, const std::optional<PathStep>& step);

// InvalidRecord at "$": "validated {kind name} value could not be
// canonicalized".
Error validated_value_error(const DataType& type);
// InvalidRecord at "$" with the reason.
Error record_value_error(std::string_view reason);

// The reason a parser's error gives a PathError: an InvalidRecord's reason,
// for Parse "expected an ISO {what}: {message} at byte {position}", else the
// display text.
std::string error_reason_text(const Error& error);

}  // namespace kestrum::value
