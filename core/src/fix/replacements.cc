/*
 * Turns a list of plans into one JSON array, kept as a metadata text of the field. The array grows
 * in a local string that reaches the field only after the last entry has passed its checks.
 */
#include "kestrum/fix/replacements.h"

#include <string>

#include "kestrum/error/try.h"
#include "kestrum/json/writer.h"

namespace kestrum::fix {
namespace {

Error replacements_error(std::string reason) {
  return Error::parse("fix replacements", 0, Text::copy_unchecked(reason));
}

}  // namespace

Status set_fix_replacements(Field& field, std::span<const ReplacementPlan> entries) {
  if (entries.empty()) {
    (void)field::remove_field_metadata(field, "FIX:replacements");
    return ok();
  }
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ReplacementPlan& entry = entries[i];
    if (Status limits = entry.plan.selector.check_budget(); !limits) return replacements_error(limits.error().message());
    // Rendered before the projection check because that refusal quotes the plan.
    std::string text;
    expression::write_plan_text(text, entry.plan);
    if (entry.plan.selector.projections().empty())
      return replacements_error("expected every entry to fill at least one named column, " + text + " names none");
    if (i > 0) out.push_back(',');
    out.append("{\"plan\":");
    json::write_json_string(out, text);
    // An entry without a note leaves the key out instead of writing null, giving just
    // {"plan":"..."}.
    if (entry.doc) {
      out.append(",\"doc\":");
      json::write_json_string(out, entry.doc->view());
    }
    out.push_back('}');
  }
  out.push_back(']');
  KS_TRY(field::set_metadata_entry(field, "FIX:replacements", out));
  return ok();
}

}  // namespace kestrum::fix
