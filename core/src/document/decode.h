#pragma once
// Decoding documents: the format of a text guessed (JSON when it reads as
// one JSON document, else TOML when it holds a significant line and reads
// as TOML, else YAML), placeholders resolved in YAML and TOML documents, and
// decoded values typed by a target field.
//
// Thread-safety: pure functions; placeholder resolution may read the
// process environment when the caller allows it.
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrum/document/format.h"
#include "kestrum/document/placeholders.h"
#include "kestrum/document/readers.h"
#include "kestrum/error/error.h"
#include "kestrum/field/field.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::document {

struct DecodeOptions {
  std::optional<Field> field;
  std::optional<PlaceholderVariables> placeholders;
  DocumentLimits limits;
};

// The format found for a text with the value it decoded to; nothing when
// neither JSON nor TOML reads it.
std::optional<std::pair<Format, Scalar>> infer_document_format(std::string_view text, const DocumentLimits& limits);

// json, toml or yaml for bytes under the default limits; refusals under
// "format": "input byte limit exceeded" at the limit, "structured-text
// content is not valid UTF-8" at the first bad byte.
Result<Format> infer_format(std::string_view bytes);

// The inferred format and its value; YAML read last, its failure the error.
Result<std::pair<Format, Scalar>> decode_inferred(std::string_view bytes, const DocumentLimits& limits);

// Placeholders (refused for JSON and JSON lines at "$.placeholders"; run
// only when the input holds "{{"), then the field's typing.
Result<Scalar> finish_decoded_document(Scalar value, std::string_view input, Format format,
                                       const DecodeOptions& options);

// One document of `format`, finished.
Result<Scalar> decode_document(std::string_view bytes, Format format, const DecodeOptions& options,
                               bool bytes_checked = false);

// Every document of `format`, each typed by `field` when one is given.
Result<std::vector<Scalar>> decode_documents(std::string_view bytes, Format format, const Field* field,
                                             const DocumentLimits& limits, bool bytes_checked = false);

// Values typed by `field` in place; the first failure drops them all.
Status documents_to_field_values(std::vector<Scalar>& values, const Field& field);

}  // namespace kestrum::document
