/*
 * Stores a computed column's term in its field's metadata and reads it back as a term. Writing
 * picks one of two forms: a call over plain columns becomes a function name beside an encoded path
 * list, and other terms become expression text. Reading tries the expression key first, then the
 * function key, then the partition pair; the last two meet in call_over_sources, which rebuilds
 * the call. Writing one form drops the keys of the other, since a leftover expression would win
 * over a newly written function.
 */
#include "kestrum/expression/transform.h"

#include <string>
#include <vector>

#include "kestrum/error/try.h"
#include "kestrum/expression/functions.h"
#include "kestrum/expression/parse.h"
#include "kestrum/expression/text.h"
#include "kestrum/metadata/field_path_list.h"
#include "kestrum/metadata/metadata.h"
#include "kestrum/metadata/validation.h"

namespace kestrum::expression {

namespace {

constexpr std::string_view kTransformExpressionKey = "TRANSFORM:expression";
constexpr std::string_view kTransformFunctionKey = "TRANSFORM:function";
constexpr std::string_view kTransformSourcesKey = "TRANSFORM:sources";

std::optional<Text> transform_key(const Field& field, std::string_view key) { return metadata::metadata_get(field.metadata_map(), key); }

// A call over the paths a list of source strings names ("a.b" reaches the
// child b of the column a).
Result<Term> call_over_sources(const FunctionRef& function, const Text& key, std::string_view sources) {
  KS_ASSIGN_OR_RETURN(std::vector<Text> paths, metadata::parse_field_path_list(key, sources));
  std::vector<Term> arguments;
  arguments.reserve(paths.size());
  for (const Text& path : paths) {
    // For "a.b" the first pass finds the dot at 1, adds the segment a and leaves "b"; the second
    // finds no dot, so substr(0, npos) takes the whole rest and the loop ends.
    std::vector<FieldSegment> segments;
    std::string_view rest = path.view();
    for (;;) {
      std::size_t dot = rest.find('.');
      segments.push_back(FieldSegment::field(Text::copy_unchecked(rest.substr(0, dot))));
      if (dot == std::string_view::npos) break;
      rest = rest.substr(dot + 1);
    }
    arguments.push_back(path_term(std::move(segments)));
  }
  return call_term(function, std::move(arguments));
}

}  // namespace

Status set_transform(Field& field, const Term& term) {
  KS_TRY(check_expression_limits(term));
  // The edits go to a copy that replaces the field at the end, so a failure between two metadata
  // writes cannot leave half a declaration behind.
  Field changed = field;
  // lower(name) over a plain column takes the function form; lower(trim(name)) fails as_column and
  // goes to the expression form, as does a call without arguments, which has no sources to list.
  bool function_form = term.kind() == TermKind::Function && !term->children().empty();
  std::vector<Text> sources;
  if (function_form) {
    for (const Term& argument : term->children()) {
      std::optional<Text> column = as_column(argument);
      if (!column) {
        function_form = false;
        break;
      }
      sources.push_back(std::move(*column));
    }
  }
  if (function_form) {
    KS_ASSIGN_OR_RETURN(Text encoded, metadata::encode_field_path_list(Text::from_static("TRANSFORM:sources"), sources));
    KS_TRY(field::set_metadata_entry(changed, kTransformFunctionKey, function_name(term->function())));
    KS_TRY(field::set_metadata_entry(changed, kTransformSourcesKey, encoded.view()));
    field::remove_field_metadata(changed, kTransformExpressionKey);
  } else {
    KS_TRY(field::set_metadata_entry(changed, kTransformExpressionKey, term_text(term)));
    field::remove_field_metadata(changed, kTransformFunctionKey);
    field::remove_field_metadata(changed, kTransformSourcesKey);
  }
  field = std::move(changed);
  return {};
}

Result<Term> transform_term(const Field& field) {
  if (std::optional<Text> text = transform_key(field, kTransformExpressionKey)) {
    Result<Term> t = parse_expression(text->view());
    // The parse error's message is rewrapped so that the refusal names the metadata key it came
    // from.
    if (!t) return metadata::invalid_metadata_value(Text::from_static("TRANSFORM:expression"), t.error().message());
    return t;
  }
  if (std::optional<Text> name = transform_key(field, kTransformFunctionKey)) {
    Result<FunctionRef> function = function_from_name(name->view());
    if (!function) {
      return metadata::invalid_metadata_value(Text::from_static("TRANSFORM:function"), function.error().message());
    }
    std::optional<Text> sources = transform_key(field, kTransformSourcesKey);
    if (!sources) {
      std::string reason = "expected the columns ";
      reason.append(function_name(*function)).append(" reads beside TRANSFORM:function, got none");
      return metadata::invalid_metadata_value(Text::from_static("TRANSFORM:sources"), reason);
    }
    return call_over_sources(*function, Text::from_static("TRANSFORM:sources"), sources->view());
  }
  // Both partition keys are needed: a field with just one of them satisfies declares_transform yet
  // ends in the error below.
  std::optional<Text> transform = transform_key(field, "PARTITION:transform");
  std::optional<Text> sources = transform_key(field, "PARTITION:sources");
  if (transform && sources) {
    KS_ASSIGN_OR_RETURN(Word name, metadata::partition_transform_name(transform->view()));
    KS_ASSIGN_OR_RETURN(FunctionRef function, function_from_name(name.view()));
    return call_over_sources(function, Text::from_static("PARTITION:sources"), sources->view());
  }
  return metadata::invalid_metadata_value(Text::from_static("TRANSFORM:expression"),
                                          "expected a transform declaration, got none");
}

bool declares_transform(const Field& field) {
  // The literals are wrapped in string_view because a braced list in a range for needs elements of
  // one type.
  for (std::string_view key : {kTransformExpressionKey, kTransformFunctionKey, kTransformSourcesKey, std::string_view("PARTITION:sources"),
                               std::string_view("PARTITION:transform")}) {
    if (transform_key(field, key)) return true;
  }
  return false;
}

}  // namespace kestrum::expression
