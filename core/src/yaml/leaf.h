#pragma once
// The text of one leaf value as the YAML and TOML writers put it: the leaf's
// plain JSON form (numbers and booleans as literals; decimals, temporals,
// identifiers and media types as their text; bytes and geometries as base64
// text), with a string form unquoted so the writer can quote it its own way.
//
// Thread-safety: pure functions; the value is only read.
#include <optional>
#include <string>

#include "kestrum/error/error.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::yaml {

struct LeafText {
  std::string text;
  bool is_string = false;  // text to be quoted as a string; else a literal
};

// A value that is neither a container, a null, a boolean, an integer nor a
// float (those the writers spell themselves). Refusals are the JSON form's,
// named for the writer's `format` (a static text: "yaml", "toml").
Result<LeafText> leaf_text(const Scalar& value, std::string_view format);

// A variant stands for the value it decodes to: answers `value` itself when
// it is no variant, else the decoded value, kept in `decoded`. A variant that
// does not decode is the decoder's own error.
Result<const Scalar*> unwrap_variant(const Scalar& value, std::optional<Scalar>& decoded);

// A container value: a sequence, a map or a record.
bool is_sequence_value(const Scalar& value) noexcept;
bool is_table_value(const Scalar& value) noexcept;
// The number of entries of a sequence, map or record.
std::size_t container_size(const Scalar& value) noexcept;

}  // namespace kestrum::yaml
