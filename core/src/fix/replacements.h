#pragma once
// The replacement plans of a definition ("FIX:replacements"): plans of the
// expression language, each filling named columns of a message, with an
// optional note. The setter checks every plan before it stores anything, so
// a refusal leaves the field as it was.
#include <optional>
#include <span>

#include "kestrum/error/error.h"
#include "kestrum/expression/plan.h"
#include "kestrum/field/field.h"
#include "kestrum/string/text.h"

namespace kestrum::fix {

struct ReplacementPlan {
  expression::Plan plan;
  std::optional<Text> doc;
};

// Each plan must keep within the expression limits and fill at least one
// named column; refusals are Parse for "fix replacements" at byte 0. The
// plans are stored in their canonical text; an empty list removes
// "FIX:replacements".
Status set_fix_replacements(Field& field, std::span<const ReplacementPlan> entries);

}  // namespace kestrum::fix
