/*
 * Turns the place of a refusal into path text and carries it outwards through nested values. A
 * PathError collects its steps in front, level by level, and is written out once at the end. An
 * Error already holds its path as text, so reroot writes the new steps and splices the old path
 * behind them. Both routes write through append_path_step, which keeps their output alike.
 */
#include "kestrum/value/canonical/path.h"

#include <fmt/format.h>

#include <iterator>

#include "kestrum/error/quoted.h"
#include "kestrum/error/rep.h"

namespace kestrum::value {

namespace {

// Counts bytes, not characters, and serves twice: as the longest plain name and as the length at
// which a quoted name is cut.
constexpr std::size_t kPlainNameLimit = 32;

// An empty name is not plain and takes the bracketed form. Digits may follow but not lead: "a1" is
// plain, "1a" is not.
bool is_plain_name(std::string_view name) noexcept {
  if (name.empty() || name.size() > kPlainNameLimit) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// The longest prefix of at most `limit` bytes that ends on a character
// boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) noexcept {
  // This return also keeps the loop below in bounds, since text[limit] exists only in a longer
  // text. With 31 ASCII bytes followed by a two-byte character, the end moves back from 32 to 31
  // and the whole character is dropped.
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// A null pointer stands for an unused step. An error at "$.a[3]" placed under the name "row" ends
// up at "$.row.a[3]".
Error reroot(Error error, const PathStep* first, const PathStep* second) {
  std::string path = "$";
  if (first) append_path_step(path, *first);
  if (second) append_path_step(path, *second);
  if (const auto* record = error_as<errors::InvalidRecord>(error)) {
    std::string_view inner = record->path.view();
    // Without this the old root sign would land in the middle of the path, as in "$.row$.a".
    if (!inner.empty() && inner.front() == '$') inner.remove_prefix(1);
    path.append(inner);
    return Error::invalid_record(Text::copy_unchecked(path), record->reason);
  }
  return Error::invalid_record(Text::copy_unchecked(path), Text::from_lossy(error.message()));
}

}  // namespace

void append_name_segment(std::string& out, std::string_view name) {
  if (is_plain_name(name)) {
    out.push_back('.');
    out.append(name);
    return;
  }
  out.push_back('[');
  std::string_view kept = utf8_prefix(name, kPlainNameLimit);
  // Equal sizes mean that nothing was cut. Long names sharing their first 32 bytes can come out
  // identical, so a path is for reading and not for looking a field up.
  if (kept.size() == name.size()) {
    write_quoted(out, name);
  } else {
    std::string cut(kept);
    cut.append("…");
    write_quoted(out, cut);
  }
  out.push_back(']');
}

void append_path_step(std::string& out, const PathStep& step) {
  if (step.is_name) {
    append_name_segment(out, step.text.view());
    return;
  }
  fmt::format_to(std::back_inserter(out), "[{}]", step.index);
}

std::string path_text(const std::vector<PathStep>& steps) {
  std::string out = "$";
  for (const PathStep& step : steps) append_path_step(out, step);
  return out;
}

// Levels call this from the innermost outwards, so inserting at the front keeps the outermost step
// first.
PathError path_error_at_field(PathError error, const Text& field_name) {
  error.steps.insert(error.steps.begin(), PathStep::name(field_name));
  return error;
}

PathError prefix_path_steps(PathError error, PathStep first, PathStep second) {
  error.steps.insert(error.steps.begin(), {std::move(first), std::move(second)});
  return error;
}

Error path_error_into_error(PathError error) {
  return Error::invalid_record(Text::copy_unchecked(path_text(error.steps)), Text::from_lossy(error.reason));
}

// The steps are relative to the root field, so its name is written ahead of them: root "t" with
// step "a" gives "$.t.a".
Error path_error_into_root_error(const Text& root_name, PathError error) {
  std::string path = "$";
  append_name_segment(path, root_name.view());
  for (const PathStep& step : error.steps) append_path_step(path, step);
  return Error::invalid_record(Text::copy_unchecked(path), Text::from_lossy(error.reason));
}

PathError error_into_path_error(const Error& error) {
  if (const auto* record = error_as<errors::InvalidRecord>(error)) return path_error(record->reason.to_string());
  return path_error(error.message());
}

Error error_under_step(Error error, const PathStep& step) { return reroot(std::move(error), &step, nullptr); }

Error error_under_steps(Error error, const PathStep& first, const PathStep& second) {
  return reroot(std::move(error), &first, &second);
}

Error error_at_segment(Error error, const std::optional<PathStep>& step) {
  return reroot(std::move(error), step ? &*step : nullptr, nullptr);
}

Error validated_value_error(const DataType& type) {
  return record_value_error(fmt::format("validated {} value could not be canonicalized", type.name()));
}

Error record_value_error(std::string_view reason) {
  return Error::invalid_record(Text::from_static("$"), Text::from_lossy(reason));
}

// Differs from error_into_path_error in giving a Parse error its own wording with the byte
// position.
std::string error_reason_text(const Error& error) {
  if (const auto* record = error_as<errors::InvalidRecord>(error)) return record->reason.to_string();
  if (const auto* parse = error_as<errors::Parse>(error)) {
    return fmt::format("expected an ISO {}: {} at byte {}", parse->target.view(), parse->reason.view(),
                       parse->position);
  }
  return error.message();
}

}  // namespace kestrum::value
