/*
 * Turns the JSON text of a path list into texts and back, holding both directions to the same
 * rules: no empty path, no path twice, and the star check run last. Reading stops at the first
 * element that breaks a rule. check_sources_value chains the two directions, so what it returns is
 * the canonical text of a list that passed both sets of checks.
 */
#include "kestrum/json/parser.h"
#include "kestrum/json/writer.h"
#include "kestrum/string/unicode.h"
#include "kestrum/metadata/field_path_list.h"

#include <string>
#include <unordered_set>
#include <utility>

#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"
#include "kestrum/metadata/reasons_internal.h"
#include "kestrum/metadata/validation.h"

namespace kestrum::metadata {
namespace {

// A small JSON reader and writer for path list values, under the limits the
// lists are read with: 128 levels, 67,108,864 input bytes, 1,000,000 nodes.
constexpr std::string_view kWhat = "a JSON array of unique non-empty field path strings";

Error empty_path_error(const Text& key, std::size_t index) {
  std::string reason = "expected a non-empty field path string at index ";
  write_decimal(reason, index);
  return invalid_metadata_value(key, reason);
}

Error repeated_path_error(const Text& key, std::string_view path) {
  return invalid_metadata_value(key, "expected each field path once, got " + quoted(path) + " twice");
}

}  // namespace

Result<std::vector<Text>> parse_field_path_list(const Text& key, std::string_view value) {
  Result<json::DocumentNode> document = json::parse_json_document(value, json::DocumentLimits{});
  if (!document) {
    std::string reason = "expected ";
    reason.append(kWhat).append(", got invalid JSON: ").append(internal::cut_plain(document.error().message(), 64));
    return invalid_metadata_value(key, reason);
  }
  if (document->kind() != json::NodeKind::Array) {
    std::string reason = "expected ";
    reason.append(kWhat).append(", got ").append(internal::cut_quoted(value, 256));
    return invalid_metadata_value(key, reason);
  }
  const json::DocumentNode::Array& items = document->as_array();
  std::vector<Text> paths;
  // Holds views of the strings inside `document`, which outlives the set; they do not point at the
  // copies pushed to `paths`.
  std::unordered_set<std::string_view> seen;
  paths.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const json::DocumentNode& item = items[i];
    if (item.kind() != json::NodeKind::String) {
      std::string text;
      // An element the writer cannot encode still gets its index reported, with a fixed text in
      // place of its JSON.
      if (!json::write_document_json(text, item)) text = "<unencodable JSON value>";
      std::string reason = "expected a field path string at index ";
      write_decimal(reason, i);
      reason.append(", got ").append(internal::cut_quoted(text, 256));
      return invalid_metadata_value(key, reason);
    }
    const Text& path = item.as_string();
    if (path.empty()) return empty_path_error(key, i);
    if (!seen.insert(path.view()).second) return repeated_path_error(key, path.view());
    paths.push_back(path);
  }
  KS_TRY(check_lone_star(key, paths));
  return paths;
}

// A list of none or one passes at once, so a single star is accepted. The number reported is the
// size less one: a, *, b gives 2. That counts the named paths because both callers here refuse
// repeats first, which leaves at most one star.
Status check_lone_star(const Text& key, const std::vector<Text>& paths) {
  if (paths.size() < 2) return kestrum::ok();
  for (const Text& path : paths) {
    if (path.view() == "*") {
      std::string reason = "expected " + quoted("*") + " alone, got it beside ";
      write_decimal(reason, paths.size() - 1);
      reason.append(" named path(s)");
      return invalid_metadata_value(key, reason);
    }
  }
  return kestrum::ok();
}

Result<Text> encode_field_path_list(const Text& key, const std::vector<Text>& paths) {
  std::unordered_set<std::string_view> seen;
  // The checks cover the whole list before output is built; an empty list passes them and is
  // written as [].
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (paths[i].empty()) return empty_path_error(key, i);
    if (!seen.insert(paths[i].view()).second) return repeated_path_error(key, paths[i].view());
  }
  KS_TRY(check_lone_star(key, paths));
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::write_json_string(out, paths[i].view());
  }
  out.push_back(']');
  return Text::copy_unchecked(out);
}

Result<Text> check_sources_value(const Text& key, std::string_view value) {
  KS_ASSIGN_OR_RETURN(std::vector<Text> paths, parse_field_path_list(key, value));
  return encode_field_path_list(key, paths);
}

}  // namespace kestrum::metadata
