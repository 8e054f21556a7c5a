/*
 * Decodes structured text into values, working out the format where the caller gives none.
 * Inference tries JSON, then TOML, and falls back to YAML; it keeps the value of the successful
 * attempt so that decode_inferred need not read the text twice. When the format is known, a single
 * document is read, its placeholders are resolved, and the result is then fitted to a field if one
 * is given. The reading of several documents skips the placeholder step.
 */
#include "kestrum/document/decode.h"

#include <string>

#include "kestrum/error/try.h"
#include "kestrum/messages/expected.h"
#include "kestrum/record_read/document_values.h"
#include "kestrum/toml/document.h"
#include "kestrum/yaml/document.h"

namespace kestrum::document {
namespace {

Error format_fault(uint64_t position, std::string_view reason) {
  return Error::codec(Word::from_static("format"), position, Text::copy_unchecked(reason));
}

// A line holding something besides blanks that is no '#' comment.
bool has_significant_line(std::string_view text) {
  std::size_t start = 0;
  // With no newline left, end is the text's size and the next start lies beyond it, which ends the
  // loop. "# a\n\n" has no significant line; "# a\nb" has one.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::size_t i = start;
    while (i < end && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r')) ++i;
    if (i < end && text[i] != '#') return true;
    start = end + 1;
  }
  return false;
}

// The size is tested first, so oversized input is not scanned for UTF-8. The error position is the
// limit itself, or the length of the valid prefix.
Status check_inference_input(std::string_view bytes, uint64_t limit) {
  if (bytes.size() > limit) return format_fault(limit, "input byte limit exceeded");
  const std::size_t valid = valid_utf8_prefix(bytes);
  if (valid != bytes.size()) return format_fault(valid, "structured-text content is not valid UTF-8");
  return {};
}

}  // namespace

std::optional<std::pair<Format, Scalar>> infer_document_format(std::string_view text, const DocumentLimits& limits) {
  if (Result<Scalar> json = json_document_value(text, limits)) return std::pair(Format::Json, std::move(*json));
  // Text made up of blanks and comments would also pass as an empty TOML document, so it is left
  // to the YAML fallback.
  if (!has_significant_line(text) || text.size() > limits.max_input_bytes) return std::nullopt;
  // The last argument says the bytes are already checked; both callers here run
  // check_inference_input first.
  if (Result<Scalar> toml = read_one_document(text, Format::Toml, limits, true)) {
    return std::pair(Format::Toml, std::move(*toml));
  }
  return std::nullopt;
}

Result<Format> infer_format(std::string_view bytes) {
  const DocumentLimits limits;
  KS_TRY(check_inference_input(bytes, limits.max_input_bytes));
  std::optional<std::pair<Format, Scalar>> found = infer_document_format(bytes, limits);
  // Yaml means that neither JSON nor TOML could be read; the text has not been tried as YAML here.
  return found ? found->first : Format::Yaml;
}

Result<std::pair<Format, Scalar>> decode_inferred(std::string_view bytes, const DocumentLimits& limits) {
  KS_TRY(check_inference_input(bytes, limits.max_input_bytes));
  if (std::optional<std::pair<Format, Scalar>> found = infer_document_format(bytes, limits)) return std::move(*found);
  KS_ASSIGN_OR_RETURN(Scalar value, read_one_document(bytes, Format::Yaml, limits, true));
  return std::pair(Format::Yaml, std::move(value));
}

Result<Scalar> finish_decoded_document(Scalar value, std::string_view input, Format format,
                                       const DecodeOptions& options) {
  if (options.placeholders) {
    // Refused as soon as placeholders are supplied, even if the input contains none.
    if (format == Format::Json || format == Format::JsonLines) {
      return Error::invalid_record(
          Text::from_static("$.placeholders"),
          messages::expected_got_message_text("a format with placeholder support (yaml, toml)", format_name(format)));
    }
    // Without "{{" in the raw input the walk over the value is skipped. Resolving comes before the
    // field conversion, so the field sees the substituted values.
    if (input.find("{{") != std::string_view::npos) {
      std::string path = "$";
      KS_ASSIGN_OR_RETURN(value, resolve_placeholders(value, *options.placeholders, path));
    }
  }
  if (!options.field) return value;
  return record_read::field_value_from_document(*options.field, std::move(value));
}

Result<Scalar> decode_document(std::string_view bytes, Format format, const DecodeOptions& options,
                               bool bytes_checked) {
  KS_ASSIGN_OR_RETURN(Scalar value, read_one_document(bytes, format, options.limits, bytes_checked));
  return finish_decoded_document(std::move(value), bytes, format, options);
}

Status documents_to_field_values(std::vector<Scalar>& values, const Field& field) {
  for (Scalar& value : values) {
    Result<Scalar> typed = record_read::field_value_from_document(field, std::move(value));
    if (!typed) {
      // Earlier elements are already converted and this one has been moved from, so the mixed list
      // is emptied rather than left to the caller.
      values.clear();
      return std::move(typed).error();
    }
    value = std::move(*typed);
  }
  return {};
}

Result<std::vector<Scalar>> decode_documents(std::string_view bytes, Format format, const Field* field,
                                             const DocumentLimits& limits, bool bytes_checked) {
  KS_ASSIGN_OR_RETURN(std::vector<Scalar> values, read_all_documents(bytes, format, limits, bytes_checked));
  if (field != nullptr) KS_TRY(documents_to_field_values(values, *field));
  return values;
}

}  // namespace kestrum::document
