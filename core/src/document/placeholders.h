#pragma once
// Placeholders in decoded YAML and TOML documents: a string that is exactly
// "{{ name }}" takes the variable's value of whatever kind; placeholders in
// a longer string are written into it as text; "{{ name | default(LITERAL) }}"
// falls back on a JSON scalar literal; "{{{{" stands for a literal "{{".
// Variables come from the caller, then, only when the caller allows it, the
// process environment; nothing inside a document can turn the environment
// on.
//
// Every refusal is InvalidRecord at the path of the value being resolved,
// "expected {reason}, at byte {offset} of the value".
//
// Thread-safety: pure functions; the environment is only read.
#include <string>
#include <utility>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/scalar/scalar.h"
#include "kestrum/string/text.h"

namespace kestrum::document {

struct PlaceholderVariables {
  std::vector<std::pair<Text, Scalar>> entries;
  bool environment = false;
};

// The variables of a record (its fields by name) or of a mapping with text
// keys (in entry order); anything else is InvalidRecord at "$".
Result<std::vector<std::pair<Text, Scalar>>> placeholder_variables(const Scalar& value);

// The tree with its placeholders resolved; `path` names the tree ("$").
Result<Scalar> resolve_placeholders(const Scalar& value, const PlaceholderVariables& variables, std::string& path);

}  // namespace kestrum::document
