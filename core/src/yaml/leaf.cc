/*
 * Spells a leaf scalar by letting the JSON writer produce its text and then undoing what belongs
 * to JSON alone, such as the quotes and escapes of a string. Errors are passed on under the
 * caller's format name. The small predicates sort sequences, tables and leaves from one another.
 */
#include "kestrum/yaml/leaf.h"

#include "kestrum/error/rep.h"
#include "kestrum/error/try.h"
#include "kestrum/json/parser.h"
#include "kestrum/variant/decode.h"
#include "kestrum/wire/json_value.h"

namespace kestrum::yaml {

Result<LeafText> leaf_text(const Scalar& value, std::string_view format) {
  Result<std::string> json = wire::to_json_string(value);
  if (!json) {
    // The refusal is the writer's own: it names the writer's format.
    if (const errors::Codec* codec = error_as<errors::Codec>(json.error())) {
      return Error::codec(Word::from_static(format), codec->position, Text::copy_unchecked(codec->reason.view()));
    }
    return std::move(json.error());
  }
  if (value.kind() == scalar::ScalarKind::Interval && !json->empty() && json->front() == '[') {
    // An interval's numbers are separated by ", " as every written array is.
    std::string spaced;
    for (char c : *json) {
      spaced.push_back(c);
      // An interval written as [1,2,3] comes out as [1, 2, 3].
      if (c == ',') spaced.push_back(' ');
    }
    return LeafText{std::move(spaced), false};
  }
  if (json->empty() || json->front() != '"') return LeafText{std::move(*json), false};
  // The writer's own string text, read back to its characters.
  Result<json::DocumentNode> node = json::parse_json_document(*json, json::DocumentLimits{});
  if (!node) return std::move(node.error());
  return LeafText{std::string(node->as_string().view()), true};
}

Result<const Scalar*> unwrap_variant(const Scalar& value, std::optional<Scalar>& decoded) {
  if (value.kind() != scalar::ScalarKind::Variant) return &value;
  KS_ASSIGN_OR_RETURN(Scalar inner, variant::decode_variant_exact(value.variant_metadata(), value.variant_value()));
  decoded = std::move(inner);
  // The pointer aims into `decoded`, so it holds only while the caller keeps that optional alive
  // and unchanged.
  return &*decoded;
}

bool is_sequence_value(const Scalar& value) noexcept { return scalar::is_serie_kind(value.kind()); }

bool is_table_value(const Scalar& value) noexcept {
  return scalar::is_mapping_kind(value.kind()) || value.kind() == scalar::ScalarKind::Struct;
}

std::size_t container_size(const Scalar& value) noexcept {
  if (is_sequence_value(value)) return value.serie_items().size();
  if (scalar::is_mapping_kind(value.kind())) return value.mapping_pairs().size();
  if (value.kind() == scalar::ScalarKind::Struct) return value.record_entries().size();
  // A leaf counts 0 entries, just as an empty container does, so the kind has to be asked
  // separately.
  return 0;
}

}  // namespace kestrum::yaml
